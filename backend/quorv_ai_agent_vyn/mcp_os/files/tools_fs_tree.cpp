// Delete and LS: removing and listing entries of the workspace.
#include "quorv_ai_agent_vyn/mcp_os/files/tools_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/files/tools_fs_detail.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace tools_fs_detail;

namespace {

constexpr std::string_view ROOT_REFUSAL = "refusing to delete the workspace root";

// `recursive` written as a text counts only when it says yes: the agent
// that writes "false" means false, and a whole tree is at stake.
bool recursive_arg(const json::object& args)
{
    const json::value* v = args.if_contains("recursive");
    if (v != nullptr && v->is_string()) {
        const std::string text = common::lower(common::strip_view(v->as_string()));
        return text == "1" || text == "true" || text == "yes";
    }
    return common::member_flag(args, "recursive");
}

struct Entry {
    std::string name;
    bool is_dir = false;  ///< a directory, or a link to one
    bool is_link = false; ///< a link, or of a kind that could not be read
};

// The entries of the directory open as `dir_fd` (any flags), in the order
// the directory gives them. Throws FileError when it cannot be read.
std::vector<Entry> read_entries(int dir_fd, const fs::path& path)
{
    const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw common::FileError(errno, "open", path);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(fd);
        throw common::FileError(err, "opendir", path);
    }
    std::vector<Entry> entries;
    errno = 0;
    while (const dirent* d = ::readdir(dir)) {
        const std::string_view name = d->d_name;
        if (name == "." || name == "..")
            continue;
        Entry e{.name = std::string(name)};
        if (d->d_type == DT_DIR) {
            e.is_dir = true;
        } else if (d->d_type == DT_LNK || d->d_type == DT_UNKNOWN) {
            struct stat st {};
            e.is_link = d->d_type == DT_LNK ||
                        ::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode);
            e.is_dir = ::fstatat(fd, d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back(std::move(e));
        errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0)
        throw common::FileError(err, "readdir", path);
    return entries;
}

json::object delete_local(const json::object& args, const std::string& path_text)
{
    fs::path entry;
    try {
        entry = resolve_workspace_entry(path_text);
    } catch (const PathSandboxError& e) {
        return tool_result(e.what(), true);
    }
    const fs::path root = workspace_root();
    if (entry == root)
        return tool_result(ROOT_REFUSAL, true);
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return tool_result("not found: " + entry.native(), true);
        throw common::FileError(errno, "stat", entry);
    }
    if (S_ISLNK(st.st_mode)) {
        // A link that leads to the root stands for the root.
        try {
            if (resolve_nonstrict(entry) == root)
                return tool_result(ROOT_REFUSAL, true);
        } catch (const fs::filesystem_error&) {
            // A looping link leads nowhere; removing it is fine.
        }
    }
    const bool recursive = recursive_arg(args);
    const common::UniqueFd parent = open_workspace_dir(entry.parent_path().native());
    const std::string name = entry.filename().native();
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw common::FileError(errno, "stat", entry);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent.get(), name.c_str(), 0) != 0)
            throw common::FileError(errno, "unlink", entry);
    } else if (recursive) {
        (void)common::remove_tree_at(parent.get(), name, entry);
    } else if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) {
        throw common::FileError(errno, "rmdir", entry);
    }
    return tool_result("deleted " + rel_to_root(entry, root));
}

void sort_by_name(std::vector<const Entry*>& entries)
{
    std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->name < b->name; });
}

// Appends one listing line to `text`.
void add_line(std::string& text, std::string_view prefix, std::string_view name, std::string_view mark = {})
{
    if (!text.empty())
        text += '\n';
    text.append(prefix).append(name).append(mark);
}

// One block per directory, top-down: its subdirectories (with "/"), then its
// other entries, each group sorted; then the blocks of the subdirectories it
// holds, in the order the directory gave them. Links are listed, not
// entered; a directory that cannot be read contributes no block. The lines
// go straight into `text`, and the groups are sorted as pointers: a large
// tree's names are never copied on the way.
void walk(int dir_fd, const std::string& prefix, const fs::path& path, std::string& text)
{
    std::vector<Entry> entries;
    try {
        entries = read_entries(dir_fd, path);
    } catch (const common::FileError&) {
        return;
    }
    std::vector<const Entry*> dirs;
    std::vector<const Entry*> others;
    others.reserve(entries.size());
    for (const Entry& e : entries)
        (e.is_dir ? dirs : others).push_back(&e);
    std::vector<const Entry*> sorted_dirs = dirs;
    sort_by_name(sorted_dirs);
    sort_by_name(others);
    for (const Entry* e : sorted_dirs)
        add_line(text, prefix, e->name, "/");
    for (const Entry* e : others)
        add_line(text, prefix, e->name);
    for (const Entry* e : dirs) {
        if (e->is_link)
            continue;
        const common::UniqueFd sub(::openat(dir_fd, e->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub)
            walk(sub.get(), prefix + e->name + "/", path / e->name, text);
    }
}

// The listing of the directory open as `dir_fd`, whose path relative to
// the root is `rel`, one line per entry; empty when it has none.
std::string list_dir(int dir_fd, const std::string& rel, const fs::path& path, bool recursive)
{
    const std::string prefix = rel == "." ? std::string() : rel + "/";
    std::string text;
    if (recursive) {
        walk(dir_fd, prefix, path, text);
        return text;
    }
    const std::vector<Entry> entries = read_entries(dir_fd, path);
    std::vector<const Entry*> sorted;
    sorted.reserve(entries.size());
    for (const Entry& e : entries)
        sorted.push_back(&e);
    sort_by_name(sorted);
    for (const Entry* e : sorted)
        add_line(text, prefix, e->name, e->is_dir ? "/" : "");
    return text;
}

json::object list_local(const std::string& path_text, bool recursive)
{
    fs::path target;
    try {
        target = resolve_workspace_path(path_text, MetaRead::Allow);
    } catch (const PathSandboxError& e) {
        return tool_result(e.what(), true);
    }
    common::UniqueFd fd;
    try {
        fd = open_workspace_path(target.native(), O_PATH, 0, MetaRead::Allow);
    } catch (const common::FileError& e) {
        if (e.code().value() == ENOENT || e.code().value() == ENOTDIR)
            return tool_result("not found: " + target.native(), true);
        throw;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw common::FileError(errno, "stat", target);
    const std::string rel = rel_to_root(target, workspace_root());
    if (!S_ISDIR(st.st_mode))
        return tool_result(rel);
    const std::string text = list_dir(fd.get(), rel, target, recursive);
    return tool_result(text.empty() ? std::string_view("(empty)") : std::string_view(text));
}

json::object delete_remote(const json::object& args, const RemoteFs& remote, const std::string& path_text)
{
    const RemoteResolution resolved = remote_resolve(remote.root, path_text);
    if (!resolved.ok())
        return tool_result(resolved.error, true);
    const std::string& target = *resolved.path;
    if (target == SshConnection::normpath(remote.root))
        return tool_result(ROOT_REFUSAL, true);
    if (!remote.conn.test(target, RemoteTest::Exists))
        return tool_result("not found: " + target, true);
    const bool recursive = recursive_arg(args);
    const bool is_dir = remote.conn.test(target, RemoteTest::Directory);
    if (is_dir && !recursive)
        return tool_result("is a directory; use recursive=true", true);
    try {
        // rm removes a link itself, never what it points at.
        remote.conn.rm(target, is_dir ? Recursive::Yes : Recursive::No);
    } catch (const std::exception& e) {
        return tool_result(std::string("delete failed: ") + e.what(), true);
    }
    return tool_result("deleted " + remote_rel(target, remote.root));
}

json::object list_remote(const RemoteFs& remote, const std::string& path_text, bool recursive)
{
    const RemoteResolution resolved = remote_resolve(remote.root, path_text, MetaRead::Allow);
    if (!resolved.ok())
        return tool_result(resolved.error, true);
    if (recursive)
        return tool_result("recursive listing is not supported for SSH workspaces yet; use Bash with find/ls", true);
    const std::string& target = *resolved.path;
    std::vector<std::string> names;
    try {
        names = remote.conn.listdir(target);
    } catch (const RemoteNotFoundError&) {
        return tool_result("not found: " + target, true);
    }
    const std::string rel = remote_rel(target, remote.root);
    // ls names a file by the path it was given; an entry name never holds "/".
    if (names.size() == 1 && names.front().find('/') != std::string::npos)
        return tool_result(rel);
    if (names.empty())
        return tool_result("(empty)");
    const std::string prefix = rel == "." ? std::string() : SshConnection::normpath(rel).substr(1) + "/";
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty())
            text += '\n';
        text += prefix + name;
    }
    return tool_result(text);
}

} // namespace

json::object tool_fs_delete(json::object& args)
{
    const std::string path_text = common::member_text(args, "path");
    if (is_meta_protected(path_text))
        return tool_result(PROTECTED_META, true);
    if (const std::optional<RemoteFs> remote = remote_fs())
        return delete_remote(args, *remote, path_text);
    return delete_local(args, path_text);
}

json::object tool_fs_list(json::object& args)
{
    std::string path_text = common::member_text(args, "path");
    if (path_text.empty())
        path_text = ".";
    const bool recursive = common::member_flag(args, "recursive");
    if (const std::optional<RemoteFs> remote = remote_fs())
        return list_remote(*remote, path_text, recursive);
    return list_local(path_text, recursive);
}

} // namespace quorv_ai_agent_vyn::mcp_os
