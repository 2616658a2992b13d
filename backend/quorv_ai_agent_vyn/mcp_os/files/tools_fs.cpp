// Write and Edit, and the path texts the file tools share.
#include "quorv_ai_agent_vyn/mcp_os/files/tools_fs.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "quorv_ai_agent_vyn/common/text/encodings.hpp"
#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/mcp_os/files/structured_write.hpp"
#include "quorv_ai_agent_vyn/mcp_os/files/tools_fs_detail.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace tools_fs_detail {

std::string rel_to_root(const fs::path& resolved, const fs::path& root)
{
    // Expects a path at or beneath the root, and cuts by length without comparing the prefix. With
    // root "/w", the path "/w/a/b.txt" loses 3 characters and gives "a/b.txt"; the root "/"
    // already ends in its slash, so only 1 is cut.
    if (resolved == root)
        return ".";
    const std::string& r = root.native();
    const std::string& p = resolved.native();
    return p.substr(r == "/" ? 1 : r.size() + 1);
}

std::string remote_rel(std::string_view path, std::string_view root)
{
    std::optional<std::string> rel = SshConnection::relpath(path, root);
    // The root itself, and a path for which there is no relative form, both read as ".".
    return rel && !rel->empty() ? *rel : std::string(".");
}

} // namespace tools_fs_detail

using namespace tools_fs_detail;

namespace {

constexpr std::string_view DEFAULT_ENCODING = "utf-8";

// The refusals Write and Edit share, in their order: the control folder
// (judged against the local root, also for an SSH workspace), then
// structured documents.
std::optional<std::string> text_write_refusal(const std::string& path_text)
{
    if (is_meta_protected(path_text))
        return std::string(PROTECTED_META);
    return structured_write_error(path_text);
}

std::string encoding_arg(const json::object& args)
{
    // An absent or empty name means the default. Any other name is passed on unchecked, to be
    // judged when the text is encoded or decoded.
    std::string encoding = common::member_text(args, "encoding");
    return encoding.empty() ? std::string(DEFAULT_ENCODING) : encoding;
}

// The file's first `size` bytes (fewer when it is shorter), read into
// private memory asked to be backed by huge pages: a large file is read once
// and its buffer costs few page faults. (A mapping of the file itself would
// fault on a file another process truncates meanwhile.)
class HugePageFileBytes {
public:
    HugePageFileBytes(int fd, std::size_t size, const fs::path& path)
    {
        // One byte more than asked for, because mmap refuses a length of 0 and an empty file must
        // still work.
        capacity_ = size + 1;
        void* p = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw common::FileError(errno, "mmap", path);
        data_ = static_cast<char*>(p);
        (void)::madvise(p, capacity_, MADV_HUGEPAGE); // a hint; refused where huge pages are off
        // One read may return less than was asked, so it goes on until size bytes are in or the
        // file ends. Bytes appended to the file after its size was taken are not read.
        while (size_ < size) {
            const ssize_t n = ::read(fd, data_ + size_, size - size_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                // Saved first, as munmap may overwrite errno. The unmapping is done by hand
                // because the destructor does not run when a constructor throws.
                const int err = errno;
                ::munmap(data_, capacity_);
                throw common::FileError(err, "read", path);
            }
            if (n == 0)
                break;
            size_ += static_cast<std::size_t>(n);
        }
    }
    ~HugePageFileBytes() { ::munmap(data_, capacity_); }
    // Copying would leave two owners unmapping the same memory.
    HugePageFileBytes(const HugePageFileBytes&) = delete;
    HugePageFileBytes& operator=(const HugePageFileBytes&) = delete;

    // Valid only as long as this object lives; edit_local keeps it until the last span is written.
    [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The directory of `target` (resolved, inside the root), opened beneath
// the root; with CreateDirs::Yes missing directories are made first.
common::UniqueFd open_parent(const fs::path& target, CreateDirs create)
{
    // The root's parent lies outside the workspace, so a write aimed at the root itself is refused
    // as one to a directory before that parent is opened.
    if (target == workspace_root())
        throw common::FileError(EISDIR, "write", target);
    return open_workspace_dir(target.parent_path().native(), create);
}

// Replaces `target` with `data` in one step; a replaced file keeps its mode.
void replace_in(const common::UniqueFd& dir_fd, const fs::path& target, std::string_view data)
{
    // The lambda holds a view, so the bytes must stay alive until this call returns. A temporary
    // passed as the argument does, since it lives to the end of the caller's full expression.
    common::atomic_write_at(dir_fd.get(), target.parent_path(), target.filename().native(),
                            [data](int fd, const fs::path& tmp) { common::write_all_fd(fd, data, tmp); });
}

json::object write_local(const std::string& path_text, const std::string& content, const std::string& encoding)
{
    fs::path target;
    try {
        target = resolve_workspace_path(path_text);
    } catch (const PathSandboxError& e) {
        return tool_result(e.what(), true);
    }
    // Missing folders are made whatever create_dirs says: the write that
    // follows needs them.
    const common::UniqueFd dir_fd = open_parent(target, CreateDirs::Yes);
    // The text is encoded before the replacement starts, so a failure there leaves an existing
    // file as it was, although missing folders may have been made by then.
    replace_in(dir_fd, target, common::encode_text(content, encoding));
    return tool_result("wrote " + rel_to_root(target, workspace_root()));
}

// Edits the file's own bytes and takes no encoding: a local file has to be UTF-8. Matching gives
// spans of the original, which are then copied around the new text.
json::object edit_local(const std::string& path_text, const std::string& old_string, const std::string& new_string,
                        bool replace_all)
{
    fs::path target;
    try {
        target = resolve_workspace_path(path_text);
    } catch (const PathSandboxError& e) {
        return tool_result(e.what(), true);
    }
    // Taken before the file is opened and held past the replacement. Otherwise two edits could
    // both start from the same old bytes, and the later save would drop the earlier change.
    const FileEditLock edit_lock(target.native());

    // Built once for two cases: nothing at the path, and something there that is not a regular
    // file.
    const json::object not_found = tool_result("file not found: " + target.native(), true);
    common::UniqueFd fd;
    try {
        // Non-blocking, so that a FIFO at the path answers at once.
        fd = open_workspace_path(target.native(), O_RDONLY | O_NONBLOCK);
    } catch (const common::FileError& e) {
        if (e.code().value() == ENOENT || e.code().value() == ENOTDIR)
            return not_found;
        throw;
    }
    // Asks the open descriptor, not the path, so type and size belong to the very file that is
    // read next, even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw common::FileError(errno, "stat", target);
    if (!S_ISREG(st.st_mode))
        return not_found;
    const HugePageFileBytes read(fd.get(), static_cast<std::size_t>(st.st_size), target);
    // The contents are in private memory now, so the descriptor is no longer needed; the buffer
    // behind original still is.
    fd.reset();
    const std::string_view original = read.view();
    if (!common::is_valid_utf8(original))
        (void)common::decode_text(original, DEFAULT_ENCODING); // throws the decoder's message

    std::optional<TextEdit> edit = apply_text_edit(original, old_string, new_string, replace_all);
    if (!edit)
        return tool_result("old_string not found in file", true);
    // Written span by span: the new text is never built whole.
    const common::UniqueFd dir_fd = open_parent(target, CreateDirs::No);
    common::atomic_write_at(dir_fd.get(), target.parent_path(), target.filename().native(),
                            [&](int out, const fs::path& tmp) {
                                // N kept spans have N-1 replacements between them, so the new text
                                // goes before each span but the first. Kept spans 0-5 and 8-20
                                // write bytes 0 to 4, the new text, then bytes 8 to 19.
                                for (std::size_t i = 0; i < edit->kept.size(); ++i) {
                                    if (i > 0)
                                        common::write_all_fd(out, edit->inserted, tmp);
                                    const auto [begin, end] = edit->kept[i];
                                    common::write_all_fd(out, original.substr(begin, end - begin), tmp);
                                }
                            });
    return tool_result("edited " + rel_to_root(target, workspace_root()) + " (line " + std::to_string(edit->line) +
                       ")");
}

json::object write_remote(const RemoteFs& remote, const std::string& path_text, const std::string& content,
                          const std::string& encoding, bool create_dirs)
{
    const RemoteResolution resolved = remote_resolve(remote.root, path_text);
    if (!resolved.ok())
        return tool_result(resolved.error, true);
    const std::string& target = *resolved.path;
    // Here the flag counts, unlike in a local write. Without it no folder is made, and a missing
    // one is left for the write itself to report.
    if (create_dirs) {
        try {
            // Joining ".." to the target names the folder that holds it.
            remote.conn.mkdir_p(SshConnection::join(target, ".."));
        } catch (const std::exception& e) {
            return tool_result(std::string("mkdir failed: ") + e.what(), true);
        }
    }
    // The directory error has its own handler ahead of the general one, so its text goes out
    // without the "write failed:" prefix.
    try {
        remote.conn.replace_bytes(target, common::encode_text(content, encoding));
    } catch (const RemoteIsDirectoryError& e) {
        return tool_result(e.what(), true);
    } catch (const std::exception& e) {
        return tool_result(std::string("write failed: ") + e.what(), true);
    }
    return tool_result("wrote " + remote_rel(target, remote.root));
}

json::object edit_remote(const RemoteFs& remote, const std::string& path_text, const std::string& old_string,
                         const std::string& new_string, bool replace_all, const std::string& encoding)
{
    const RemoteResolution resolved = remote_resolve(remote.root, path_text);
    if (!resolved.ok())
        return tool_result(resolved.error, true);
    const std::string& target = *resolved.path;
    const SshHost& host = remote.conn.host_cfg();
    // Locks per host, port and remote path, so workspaces with different roots on one host still
    // share the lock for one file. The "ssh:" prefix keeps these keys apart from local ones, which
    // are absolute paths.
    const FileEditLock edit_lock("ssh:" + host.destination() + ":" + std::to_string(host.port()) + ":" + target);

    std::string bytes;
    // Only a missing file is answered here; other read errors go on to the caller.
    try {
        bytes = remote.conn.read_bytes(target);
    } catch (const RemoteNotFoundError&) {
        return tool_result("file not found: " + target, true);
    }
    std::string text;
    try {
        // Matching runs on the decoded text, so the spans found are offsets into text, not into
        // the remote bytes. The whole text is therefore rebuilt and encoded again below.
        text = common::decode_text(bytes, encoding);
    } catch (const common::CodecError&) {
        return tool_result("cannot decode " + target + " as " + encoding, true);
    }
    // With AsIs, line ends are neither folded for matching nor adapted in the new text: an
    // old_string with a bare line feed does not match across a CR LF pair.
    std::optional<TextEdit> edit = apply_text_edit(text, old_string, new_string, replace_all, LineEnds::AsIs);
    if (!edit)
        return tool_result("old_string not found in file", true);
    try {
        remote.conn.replace_bytes(target, common::encode_text(edit->bytes(text), encoding));
    } catch (const std::exception& e) {
        return tool_result(std::string("write failed: ") + e.what(), true);
    }
    return tool_result("edited " + remote_rel(target, remote.root) + " (line " + std::to_string(edit->line) + ")");
}

} // namespace

std::optional<TextEdit> apply_text_edit(std::string_view original, std::string_view old_string,
                                        std::string_view new_string, bool replace_all, LineEnds ends)
{
    // Matching sees the text with CR LF and lone CR read as line feeds; the
    // output keeps every byte outside the replaced spans. `collapsed` holds
    // the positions, in the read text, of the line feeds that stood for a
    // CR LF pair: read position t is byte t + (collapses before t).
    const bool has_cr = ends == LineEnds::Read && original.find('\r') != std::string_view::npos;
    // Filled only when there is a carriage return to fold. Otherwise text stays a view of the
    // original and every position maps to itself.
    std::string read_text;
    std::vector<std::size_t> collapsed;
    std::string_view text = original;
    std::string inserted(new_string);
    if (has_cr) {
        read_text.reserve(original.size());
        for (std::size_t i = 0; i < original.size(); ++i) {
            const char c = original[i];
            if (c == '\r') {
                if (i + 1 < original.size() && original[i + 1] == '\n') {
                    // For "a\r\nb\r\nc" the read text is "a\nb\nc" and collapsed becomes 1 and 3.
                    // Positions are added in rising order, which the binary search in byte_at
                    // relies on.
                    collapsed.push_back(read_text.size());
                    ++i;
                }
                read_text += '\n';
            } else {
                read_text += c;
            }
        }
        text = read_text;
        // Always found, as has_cr guarantees a carriage return. The first line end decides for the
        // whole file: if it is CR LF, the new text gets CR LF too, even where later lines differ.
        const std::size_t first_end = original.find_first_of("\r\n");
        const bool crlf = original[first_end] == '\r' && first_end + 1 < original.size() &&
                          original[first_end + 1] == '\n';
        if (crlf) {
            inserted.clear();
            for (std::size_t i = 0; i < new_string.size(); ++i) {
                // A line feed that already follows a carriage return is left alone, so "a\nb\r\nc"
                // becomes "a\r\nb\r\nc" and no return is doubled.
                if (new_string[i] == '\n' && (i == 0 || new_string[i - 1] != '\r'))
                    inserted += '\r';
                inserted += new_string[i];
            }
        }
    }
    // Counts only the collapses strictly before t. In the example above, position 1 maps to byte
    // 1, the carriage return, and position 2 to byte 3, the "b"; a match on that line feed thus
    // covers both bytes of the pair.
    const auto byte_at = [&](std::size_t t) {
        return t + static_cast<std::size_t>(std::lower_bound(collapsed.begin(), collapsed.end(), t) -
                                            collapsed.begin());
    };
    const auto find_from = [&](std::size_t from) -> std::size_t {
        if (old_string.empty())
            return from <= text.size() ? from : std::string_view::npos;
        // Keeps the unsigned subtraction below from wrapping around.
        if (from > text.size())
            return std::string_view::npos;
        const void* hit = ::memmem(text.data() + from, text.size() - from, old_string.data(), old_string.size());
        return hit == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    };

    std::size_t pos = find_from(0);
    if (pos == std::string_view::npos)
        return std::nullopt;
    TextEdit edit;
    // The line of the first match, counted from 1 in the read text, also when more matches are
    // replaced.
    edit.line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
    std::size_t copied = 0; // bytes of `original` already handled
    // Each match closes one kept span and starts the next after it, so matches never overlap.
    // Replacing all "ab" in "ab ab" keeps 0-0, 2-3 and 5-5, which with "x" inserted between them
    // gives "x x".
    while (pos != std::string_view::npos) {
        edit.kept.emplace_back(copied, byte_at(pos));
        copied = byte_at(pos + old_string.size());
        // An empty pattern has to stop here, since the search would find the same position again
        // without end.
        if (!replace_all || old_string.empty())
            break;
        pos = find_from(pos + old_string.size());
    }
    // The tail is added even when empty, so there is one span more than there are replacements.
    edit.kept.emplace_back(copied, original.size());
    edit.inserted = std::move(inserted);
    return edit;
}

std::string TextEdit::bytes(std::string_view original) const
{
    // Needs the same text that the edit was computed from, because the spans are plain offsets
    // into it.
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0)
            out += inserted;
        out.append(original.substr(kept[i].first, kept[i].second - kept[i].first));
    }
    return out;
}

json::object tool_fs_write(json::object& args)
{
    const std::string path_text = common::member_text(args, "path");
    if (std::optional<std::string> refusal = text_write_refusal(path_text))
        return tool_result(*refusal, true);
    const std::string content = common::member_text(args, "content");
    // Measured before encoding, so a wider target encoding may put more bytes on disk than this
    // limit; content of exactly the limit is accepted.
    if (content.size() > MAX_WRITE_BYTES)
        return tool_result("content exceeds " + std::to_string(MAX_WRITE_BYTES) + " bytes; use shell heredoc", true);
    const std::string encoding = encoding_arg(args);
    // A remote file system is present for an SSH workspace and takes the write; otherwise it is
    // local. An absent create_dirs counts as true.
    if (const std::optional<RemoteFs> remote = remote_fs()) {
        return write_remote(*remote, path_text, content, encoding,
                            common::member_flag(args, "create_dirs", common::Absent::is_true));
    }
    return write_local(path_text, content, encoding);
}

json::object tool_fs_edit(json::object& args)
{
    const std::string path_text = common::member_text(args, "path");
    if (std::optional<std::string> refusal = text_write_refusal(path_text))
        return tool_result(*refusal, true);
    const std::string old_string = common::member_text(args, "old_string");
    const std::string new_string = common::member_text(args, "new_string");
    // The limit applies to both texts together, not to the size of the edited file.
    if (old_string.size() + new_string.size() > MAX_WRITE_BYTES)
        return tool_result("patch too large", true);
    const bool replace_all = common::member_flag(args, "replace_all");
    // An empty pattern with replace_all would put the new text between
    // every two characters of the file.
    if (replace_all && old_string.empty())
        return tool_result("old_string must not be empty with replace_all", true);
    // The encoding argument is read for the remote edit alone.
    if (const std::optional<RemoteFs> remote = remote_fs()) {
        return edit_remote(*remote, path_text, old_string, new_string, replace_all, encoding_arg(args));
    }
    return edit_local(path_text, old_string, new_string, replace_all);
}

} // namespace quorv_ai_agent_vyn::mcp_os
