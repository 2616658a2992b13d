// LocalMetaStore: the meta tree as plain files on this machine.
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <stdexcept>
#include <utility>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/control/store/local_files.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/rewrite_intent.hpp"
#include "quorv_ai_agent_vyn/control/store/transcript_identities.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace quorv_ai_agent_vyn::control {

namespace fs = std::filesystem;
using meta_detail::throw_not_found;
using meta_detail::throw_not_found_nested;

namespace {

constexpr std::size_t READ_BLOCK = 65536;

StatPair pair_of(const struct stat& st)
{
    return {.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000
                        + static_cast<std::int64_t>(st.st_mtim.tv_nsec),
            .size = static_cast<std::int64_t>(st.st_size)};
}

/// A read-only descriptor, closed when dropped.
class ReadFd {
public:
    ReadFd() = default;
    explicit ReadFd(int fd) noexcept : fd_(fd) {}
    ReadFd(ReadFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ReadFd(const ReadFd&) = delete;
    ReadFd& operator=(const ReadFd&) = delete;
    ReadFd& operator=(ReadFd&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~ReadFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    [[nodiscard]] int get() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

/// The not-found error of `rel` for operation `op`, with the failed system
/// call (`what` on `path`, errno `err`) as its cause.
[[noreturn]] void throw_not_found_from(int err, const char* what, const fs::path& path, std::string_view op,
                                       std::string_view rel)
{
    try {
        throw common::FileError(err, what, path);
    } catch (const common::FileError&) {
        throw_not_found_nested(op, rel);
    }
}

/// Opens `path` for reading when it names a regular file; every failure is
/// the not-found error of `rel` (I/O failures carried as the cause).
ReadFd open_regular(std::string_view op, const fs::path& path, std::string_view rel)
{
    FileKind kind = FileKind::Missing;
    try {
        kind = file_kind(path);
    } catch (const common::FileError&) {
        throw_not_found_nested(op, rel);
    }
    if (kind != FileKind::Regular)
        throw_not_found(op, rel);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw_not_found_from(errno, "open", path, op, rel);
    return ReadFd(fd);
}

/// Reads up to `max_bytes` from the descriptor's offset; stops early only at
/// the end of the file. The buffer grows with what was read, starting at
/// `first_read` bytes: a generous limit (a tail read to the end) must not
/// cost a large zero-filled buffer when the file holds a few bytes.
std::string read_up_to(int fd, std::int64_t max_bytes, std::string_view op, const fs::path& path,
                       std::string_view rel, std::size_t first_read = READ_BLOCK)
{
    std::string data;
    if (max_bytes <= 0)
        return data;
    const auto limit = static_cast<std::size_t>(max_bytes);
    while (data.size() < limit) {
        const std::size_t step =
            data.empty() ? std::max<std::size_t>(first_read, 1) : std::clamp(data.size(), READ_BLOCK, READ_BLOCK * 16);
        const std::size_t want = std::min(limit - data.size(), step);
        const std::size_t old = data.size();
        data.resize(old + want);
        ssize_t n = ::read(fd, data.data() + old, want);
        if (n < 0 && errno == EINTR) {
            data.resize(old);
            continue;
        }
        if (n < 0)
            throw_not_found_from(errno, "read", path, op, rel);
        data.resize(old + static_cast<std::size_t>(n));
        if (n == 0)
            break;
    }
    return data;
}

void seek_to(int fd, std::int64_t offset, std::string_view op, const fs::path& path, std::string_view rel)
{
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        throw_not_found_from(errno, "seek", path, op, rel);
}

/// Streams the physical lines of one file; see LocalMetaStore::iter_lines.
class LocalLineReader final : public MetaLineReader {
public:
    LocalLineReader(const LocalMetaStore& store, std::string rel, IterLinesOptions opts)
        : store_(store), rel_(std::move(rel)), opts_(opts)
    {
    }

    bool next(MetaLine& out) override
    {
        if (done_)
            return false;
        if (!opened_)
            open();
        for (;;) {
            if (budget_ && *budget_ <= 0)
                return finish();
            const std::int64_t pos = offset_;
            std::string line = read_line(budget_ ? *budget_ : std::numeric_limits<std::int64_t>::max());
            if (line.empty())
                return finish();
            const std::int64_t end = offset_;
            if (budget_) {
                *budget_ -= static_cast<std::int64_t>(line.size());
                if (*budget_ <= 0) {
                    strip_terminators(line);
                    done_ = true;
                    if (line.empty())
                        return finish();
                    out.start = pos;
                    out.end = pos + static_cast<std::int64_t>(line.size());
                    out.bytes = std::move(line);
                    return true;
                }
            }
            strip_terminators(line);
            if (line.empty())
                continue;
            out.start = pos;
            out.bytes = std::move(line);
            out.end = end;
            return true;
        }
    }

private:
    static void strip_terminators(std::string& line)
    {
        std::size_t keep = line.find_last_not_of("\r\n");
        line.resize(keep == std::string::npos ? 0 : keep + 1);
    }

    bool finish()
    {
        done_ = true;
        fd_ = ReadFd();
        return false;
    }

    void open()
    {
        opened_ = true;
        path_ = store_.map(rel_);
        fd_ = open_regular("iter_lines", path_, rel_);
        if (opts_.start_byte > 0) {
            seek_to(fd_.get(), opts_.start_byte, "iter_lines", path_, rel_);
            offset_ = opts_.start_byte;
        }
        if (opts_.end_byte)
            budget_ = std::max<std::int64_t>(0, *opts_.end_byte - opts_.start_byte);
    }

    /// Up to and including the next "\n", at most `limit` bytes, or what is
    /// left before the end of the file; empty at the end.
    std::string read_line(std::int64_t limit)
    {
        std::string line;
        while (static_cast<std::int64_t>(line.size()) < limit) {
            if (at_ == buffer_.size() && !fill())
                break;
            const std::size_t room = static_cast<std::size_t>(
                std::min<std::int64_t>(limit - static_cast<std::int64_t>(line.size()),
                                       static_cast<std::int64_t>(buffer_.size() - at_)));
            const std::size_t nl = buffer_.find('\n', at_);
            const bool ends = nl != std::string::npos && nl - at_ < room;
            const std::size_t take = ends ? nl - at_ + 1 : room;
            line.append(buffer_, at_, take);
            at_ += take;
            offset_ += static_cast<std::int64_t>(take);
            if (ends)
                break;
        }
        return line;
    }

    bool fill()
    {
        buffer_.resize(READ_BLOCK);
        at_ = 0;
        for (;;) {
            ssize_t n = ::read(fd_.get(), buffer_.data(), buffer_.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                const int err = errno;
                buffer_.clear();
                throw_not_found_from(err, "read", path_, "iter_lines", rel_);
            }
            buffer_.resize(static_cast<std::size_t>(n));
            return n > 0;
        }
    }

    const LocalMetaStore& store_;
    std::string rel_;
    IterLinesOptions opts_;
    bool opened_ = false;
    bool done_ = false;
    fs::path path_;
    ReadFd fd_;
    std::optional<std::int64_t> budget_;
    std::int64_t offset_ = 0;
    std::string buffer_;
    std::size_t at_ = 0;
};

// Once the store is made, its writes go inside the workspace folder, never
// make the folder itself again: a workspace whose folder was removed stays
// removed until the user brings it back, rather than coming back holding
// only the control directory.
void require_store_parent(const fs::path& store_root)
{
    const fs::path folder = store_root.parent_path();
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        throw common::FileError(ENOENT, "mkdir", folder);
}

} // namespace

LocalMetaStore::LocalMetaStore(const fs::path& root)
{
    fs::path resolved = mcp_os::resolve_nonstrict(root);
    root_ = resolved.filename() == mcp_os::DATA_DIR_NAME ? resolved
                                                         : resolved / mcp_os::DATA_DIR_NAME;
    std::error_code ec;
    fs::create_directories(root_, ec);
    if (ec)
        throw common::FileError(ec.value(), "mkdir", root_);
}

fs::path LocalMetaStore::map(std::string_view rel) const
{
    meta_detail::refuse_unsafe_key(rel);
    const fs::path target = mcp_os::resolve_nonstrict(root_ / fs::path(rel));
    // A text prefix with the separator: the root itself and a sibling whose
    // name merely begins with the root's name stay out.
    const std::string& text = target.native();
    const std::string& root = root_.native();
    if (text.size() <= root.size() + 1 || text.compare(0, root.size(), root) != 0 || text[root.size()] != '/')
        meta_detail::throw_outside_root(rel);
    return target;
}

std::string LocalMetaStore::id() const
{
    return "local:" + root_.string();
}

std::optional<fs::path> LocalMetaStore::root_path() const
{
    return root_;
}

bool LocalMetaStore::exists(std::string_view rel)
{
    return file_kind(map(rel)) == FileKind::Regular;
}

std::string LocalMetaStore::read_bytes(std::string_view rel)
{
    return read_file(map(rel));
}

void LocalMetaStore::write_bytes(std::string_view rel, std::string_view data, WriteMode mode)
{
    const fs::path target = map(rel);
    require_store_parent(root_);
    if (mode == WriteMode::Replace) {
        common::atomic_write(target, data,
                             {.temp_prefix = META_TEMP_PREFIX,
                              .keep_mode = common::KeepMode::No,
                              .new_file_mode = 0600});
        return;
    }
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec)
        throw common::FileError(ec.value(), "mkdir", target.parent_path());
    int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw common::FileError(errno, "open", target);
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            throw common::FileError(err, "append", target);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0 && errno != EINTR)
        throw common::FileError(errno, "close", target);
}

namespace {

/// Opens an existing file for a change of bytes [start, end) and sets
/// `size`; a range outside the file throws std::out_of_range naming `op`.
ReadFd open_for_range(const fs::path& target, int flags, std::int64_t start, std::int64_t end, std::string_view op,
                      std::int64_t& size)
{
    ReadFd fd(::open(target.c_str(), flags | O_CLOEXEC));
    if (fd.get() < 0)
        throw common::FileError(errno, "open", target);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw common::FileError(errno, "stat", target);
    size = static_cast<std::int64_t>(st.st_size);
    if (start < 0 || end < start || end > size)
        throw std::out_of_range(std::string(op) + " of " + target.string() + ": [" + std::to_string(start) + ", " +
                                std::to_string(end) + ") outside a file of " + std::to_string(size) + " bytes");
    return fd;
}

} // namespace

void LocalMetaStore::replace_range(std::string_view rel, std::int64_t start_byte, std::int64_t end_byte,
                                   std::string_view replacement)
{
    const fs::path target = map(rel);
    std::int64_t size = 0;
    ReadFd src = open_for_range(target, O_RDONLY, start_byte, end_byte, "replace range", size);

    // The splice keeps the file's permission bits: it is the same file with
    // one stretch changed.
    common::atomic_write_with(
        target,
        [&](int fd, const fs::path& tmp) {
            common::copy_fd_range(src.get(), 0, start_byte, fd, tmp);
            common::write_all_fd(fd, replacement, tmp);
            common::copy_fd_range(src.get(), end_byte, size - end_byte, fd, tmp);
            // A transcript's record of identities goes to the new file (the
            // run's end rewrites a long chat this way), before the rename:
            // once it is done no writer of this process meets the old file.
            transcript_identities::note_replaced(src.get(), fd, start_byte, end_byte, replacement);
        },
        {.temp_prefix = META_TEMP_PREFIX, .keep_mode = common::KeepMode::Yes, .new_file_mode = 0600});
}

namespace {

/// Writes `parts` one after another at `offset`, in as few calls as the
/// kernel allows: the row is written from where it lies, not copied first.
void pwrite_parts(int fd, std::initializer_list<std::string_view> parts, std::int64_t offset, const fs::path& path)
{
    constexpr std::size_t MAX_PARTS = 4;
    std::array<std::string_view, MAX_PARTS> rest{};
    std::size_t count = 0;
    for (std::string_view part : parts)
        if (!part.empty())
            rest.at(count++) = part;
    std::size_t first = 0;
    while (first < count) {
        std::array<struct iovec, MAX_PARTS> iov{};
        for (std::size_t i = first; i < count; ++i)
            iov[i - first] = {.iov_base = const_cast<char*>(rest[i].data()), .iov_len = rest[i].size()};
        const ssize_t n =
            ::pwritev(fd, iov.data(), static_cast<int>(count - first), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw common::FileError(errno, "write", path);
        if (n == 0)
            throw common::FileError(EIO, "write (nothing written)", path);
        offset += n;
        for (auto left = static_cast<std::size_t>(n); left > 0 && first < count;) {
            const std::size_t take = std::min(left, rest[first].size());
            rest[first].remove_prefix(take);
            left -= take;
            if (rest[first].empty())
                ++first;
        }
    }
}

} // namespace

bool LocalMetaStore::rewrite_line(std::string_view rel, std::int64_t start, std::int64_t end, std::string_view text)
{
    const fs::path target = map(rel);
    std::int64_t size = 0;
    ReadFd fd = open_for_range(target, O_RDWR, start, end, "rewrite line", size);
    return rewrite_line_open(fd.get(), target, start, end, text);
}

bool LocalMetaStore::rewrite_line_open(int fd, const fs::path& path, std::int64_t start, std::int64_t end,
                                       std::string_view text)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw common::FileError(errno, "stat", path);
    const auto size = static_cast<std::int64_t>(st.st_size);
    if (start < 0 || end < start || end > size)
        throw std::out_of_range("rewrite line of " + path.string() + ": [" + std::to_string(start) + ", " +
                                std::to_string(end) + ") outside a file of " + std::to_string(size) + " bytes");
    // The (up to) two bytes after the line, and the file's last byte: one
    // read when the line ends the file or nearly (the live row).
    std::string after;
    bool ends_in_break = false;
    if (size - end <= 2) {
        const std::int64_t from = std::max<std::int64_t>(0, std::min(end, size - 1));
        const std::string probe = common::pread_some(fd, from, static_cast<std::size_t>(size - from), path);
        after = probe.substr(static_cast<std::size_t>(end - from));
        ends_in_break = !probe.empty() && probe.back() == '\n';
    } else {
        after = common::pread_some(fd, end, 2, path);
        ends_in_break = common::pread_some(fd, size - 1, 1, path) == "\n";
    }
    const bool last = after.empty() || after == "\n" || after == "\r\n";
    const auto text_len = static_cast<std::int64_t>(text.size());
    if (last || text_len <= end - start)
        transcript_identities::note_rewrite(fd, start, text);  // before any byte of it lands
    // A last line without its break keeps its own line.
    const std::string_view lead = ends_in_break ? "" : "\n";

    // Each rewrite leaves a note first (rewrite_intent): a process killed
    // between its writes leaves the file for the next opener to finish from
    // the copy, or to cut back, instead of a line twice or half overwritten.
    rewrite_intent::Intent intent{.start = start,
                                  .end = end,
                                  .size = size,
                                  .len = text_len,
                                  .print = rewrite_intent::fingerprint(text),
                                  .inode = static_cast<std::uint64_t>(st.st_ino)};
    if (last) {
        // The appended copy must start at or after the end of the new line's
        // place, so copying it there never touches the copy itself.
        const std::int64_t gap = start + text_len + 1 - (size + static_cast<std::int64_t>(lead.size()));
        std::string blank;
        if (gap > 0) {
            blank.assign(static_cast<std::size_t>(gap - 1), ' ');
            blank += '\n';
        }
        intent.shape = rewrite_intent::Shape::Last;
        intent.copy_at = size + static_cast<std::int64_t>(lead.size() + blank.size());
        intent.head = text.substr(0, rewrite_intent::HEAD_BYTES);
        rewrite_intent::Note note(path, intent);
        pwrite_parts(fd, {lead, blank, text, "\n"}, size, path);
        pwrite_parts(fd, {text, "\n"}, start, path);
        if (::ftruncate(fd, static_cast<off_t>(start + text_len + 1)) != 0)
            throw common::FileError(errno, "truncate", path);
        note.done();
        return true;
    }
    if (text_len > end - start)
        return false;
    intent.shape = rewrite_intent::Shape::Middle;
    intent.copy_at = size + static_cast<std::int64_t>(lead.size());
    intent.head = text.substr(0, rewrite_intent::HEAD_BYTES);
    rewrite_intent::Note note(path, intent);
    pwrite_parts(fd, {lead, text, "\n"}, size, path);
    const std::string padding(static_cast<std::size_t>(end - start - text_len), ' ');
    pwrite_parts(fd, {text, padding}, start, path);
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
        throw common::FileError(errno, "truncate", path);
    note.done();
    return true;
}

void LocalMetaStore::recover_after_crash(std::string_view rel)
{
    (void)rewrite_intent::recover(map(rel));
}

void LocalMetaStore::append_row(std::string_view rel, std::string_view line)
{
    const fs::path target = map(rel);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec)
        throw common::FileError(ec.value(), "mkdir", target.parent_path());
    ReadFd fd(::open(target.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        throw common::FileError(errno, "open", target);
    // A torn row at the end (a write that failed part way) goes first, so
    // that it never becomes a broken line between two rows; a whole row
    // without its break (an older file) gets one.
    const std::int64_t size = rewrite_intent::cut_torn_last_line(fd.get(), target);
    const bool needs_break = size > 0 && common::pread_some(fd.get(), size - 1, 1, target) != "\n";
    // The break and the row in one call.
    pwrite_parts(fd.get(), {needs_break ? "\n" : "", line}, size, target);
}

std::optional<StatPair> LocalMetaStore::stat(std::string_view rel)
{
    const fs::path path = map(rel);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return pair_of(st);
}

std::string LocalMetaStore::read_head(std::string_view rel, std::int64_t max_bytes)
{
    const fs::path path = map(rel);
    ReadFd fd = open_regular("read_head", path, rel);
    return read_up_to(fd.get(), max_bytes, "read_head", path, rel);
}

std::string LocalMetaStore::read_tail(std::string_view rel, std::int64_t max_bytes)
{
    const fs::path path = map(rel);
    ReadFd fd = open_regular("read_tail", path, rel);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        try {
            throw common::FileError(errno, "stat", path);
        } catch (const common::FileError&) {
            throw_not_found_nested("read_tail", rel);
        }
    }
    const std::int64_t start = std::max<std::int64_t>(0, static_cast<std::int64_t>(st.st_size) - max_bytes);
    seek_to(fd.get(), start, "read_tail", path, rel);
    // To the end of the file, which may have grown since the stat; the first
    // read is sized to what the stat found.
    const auto expected = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(st.st_size) - start + 1, static_cast<std::int64_t>(READ_BLOCK * 16)));
    return read_up_to(fd.get(), std::numeric_limits<std::int64_t>::max(), "read_tail", path, rel, expected);
}

std::string LocalMetaStore::read_range(std::string_view rel, std::int64_t start_byte, std::int64_t end_byte)
{
    std::string out;
    read_range_into(rel, start_byte, end_byte, out);
    return out;
}

void LocalMetaStore::read_range_into(std::string_view rel, std::int64_t start_byte, std::int64_t end_byte,
                                     std::string& out)
{
    const fs::path path = map(rel);
    out.clear();
    if (end_byte <= start_byte)
        return;
    ReadFd fd = open_regular("read_range", path, rel);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || start_byte >= static_cast<std::int64_t>(st.st_size))
        return;
    out.resize(static_cast<std::size_t>(std::min<std::int64_t>(end_byte, st.st_size) - start_byte));
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got,
                                  static_cast<off_t>(start_byte + static_cast<std::int64_t>(got)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            out.clear();
            throw_not_found_from(err, "read", path, "read_range", rel);
        }
        if (n == 0)
            break;  // the file was cut meanwhile
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
}

std::unique_ptr<MetaLineReader> LocalMetaStore::iter_lines(std::string_view rel, IterLinesOptions opts)
{
    return std::make_unique<LocalLineReader>(*this, std::string(rel), opts);
}

std::vector<std::string> LocalMetaStore::listdir(std::string_view rel)
{
    const fs::path path = map(rel);
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec)
        return {};
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::string, StatPair> LocalMetaStore::list_stat(std::string_view rel)
{
    const fs::path path = map(rel);
    std::map<std::string, StatPair> stats;
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        stats[it->path().filename().string()] = pair_of(st);
    }
    if (ec)
        return {};
    return stats;
}

void LocalMetaStore::remove(std::string_view rel)
{
    const fs::path target = map(rel);
    if (::unlink(target.c_str()) != 0 && errno != ENOENT)
        throw common::FileError(errno, "unlink", target);
}

} // namespace quorv_ai_agent_vyn::control
