// Make directory, delete and rename, on a local workspace beneath a
// descriptor of the root and on an SSH workspace through its master.
#include "quorv_ai_agent_vyn/web/fs/fs_write_api.hpp"
#include "quorv_ai_agent_vyn/web/fs/fs_write_api_detail.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace quorv_ai_agent_vyn::web {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace fs_write_detail;

namespace {

// --- Local side --------------------------------------------------------------------

// A directory entry reached through a descriptor of its directory, opened
// beneath the root: nothing below acts on a name the check approved.
struct Entry {
    common::UniqueFd dir;
    std::string name;
    fs::path path; // for messages
};

// The entry `target` names (a resolved path inside the root, not the root),
// or none when its directory is missing.
std::optional<Entry> open_entry(const fs::path& target, mcp_os::CreateDirs create = mcp_os::CreateDirs::No)
{
    try {
        return Entry{mcp_os::open_workspace_dir(target.parent_path().native(), create), target.filename().native(),
                     target};
    } catch (const common::FileError& e) {
        if (create == mcp_os::CreateDirs::No && (e.code().value() == ENOENT || e.code().value() == ENOTDIR))
            return std::nullopt;
        throw;
    }
}

// lstat of the entry; none when it does not exist.
std::optional<struct stat> entry_status(const Entry& entry)
{
    struct stat st {};
    if (::fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return st;
    if (errno == ENOENT || errno == ENOTDIR)
        return std::nullopt;
    throw common::FileError(errno, "stat", entry.path);
}

json::object mkdir_local(std::string_view path)
{
    WritableCheck check = check_writable(path);
    if (!check.target)
        return std::move(check.refusal);
    const WritableTarget& target = *check.target;
    try {
        const common::UniqueFd existing = mcp_os::open_workspace_path(target.resolved.native(), O_PATH);
        struct stat st {};
        if (::fstat(existing.get(), &st) != 0)
            throw common::FileError(errno, "stat", target.resolved);
        if (S_ISDIR(st.st_mode))
            return ok_path(target.rel);
        return write_refusal("exists and is not a directory: " + target.rel, "exists");
    } catch (const common::FileError& e) {
        if (e.code().value() == ENAMETOOLONG)
            return *os_refusal(e, target.rel);
        if (e.code().value() != ENOENT)
            throw;
    }
    try {
        (void)mcp_os::open_workspace_dir(target.resolved.native(), mcp_os::CreateDirs::Yes);
    } catch (const common::FileError& e) {
        // A folder on the way removed while the missing ones were made.
        if (std::optional<json::object> refusal = os_refusal(e, target.rel))
            return std::move(*refusal);
        throw;
    }
    return ok_path(target.rel);
}

json::object delete_local(std::string_view path, bool recursive)
{
    WritableCheck check = check_entry(path);
    if (!check.target)
        return std::move(check.refusal);
    const WritableTarget& target = *check.target;
    if (target.rel == ".")
        return write_refusal(ROOT_REFUSAL, "protected");
    const json::object not_found = write_refusal("not found: " + target.rel, "not_found");
    const std::optional<Entry> entry = open_entry(target.resolved);
    if (!entry)
        return not_found;
    const std::optional<struct stat> st = entry_status(*entry);
    if (!st)
        return not_found;
    if (S_ISDIR(st->st_mode)) {
        if (recursive) {
            (void)common::remove_tree_at(entry->dir.get(), entry->name, target.resolved);
        } else if (::unlinkat(entry->dir.get(), entry->name.c_str(), AT_REMOVEDIR) != 0) {
            return write_refusal("directory not empty: " + target.rel, "bad_request");
        }
    } else if (::unlinkat(entry->dir.get(), entry->name.c_str(), 0) != 0) {
        throw common::FileError(errno, "remove", target.resolved);
    }
    return ok_path(target.rel);
}

json::object rename_local(std::string_view from_path, std::string_view to_path)
{
    WritableCheck from_check = check_entry(from_path);
    if (!from_check.target)
        return std::move(from_check.refusal);
    WritableCheck to_check = check_entry(to_path);
    if (!to_check.target)
        return std::move(to_check.refusal);
    const WritableTarget& from = *from_check.target;
    const WritableTarget& to = *to_check.target;
    if (from.rel == ".")
        return write_refusal(ROOT_REFUSAL, "protected");

    std::optional<Entry> source = open_entry(from.resolved);
    if (!source || !entry_status(*source))
        return write_refusal("not found: " + from.rel, "not_found");
    const json::object exists = write_refusal("destination exists: " + to.rel, "exists");
    if (to.rel == ".")
        return exists;
    if (const std::optional<Entry> probe = open_entry(to.resolved); probe && entry_status(*probe))
        return exists;
    const std::optional<Entry> dest = open_entry(to.resolved, mcp_os::CreateDirs::Yes);
    // The kernel refuses an existing destination itself, so one that appears
    // after the test above is still never replaced.
    if (::renameat2(source->dir.get(), source->name.c_str(), dest->dir.get(), dest->name.c_str(),
                    RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST)
            return exists;
        throw common::FileError(errno, "rename " + from.resolved.native() + " ->", to.resolved);
    }
    return ok_paths(from.rel, to.rel);
}

// --- SSH side ----------------------------------------------------------------------

// What a probe of a remote path found: the entry itself is a link, the path
// (links followed) exists, is a directory.
struct RemoteKind {
    bool link = false;
    bool exists = false;
    bool dir = false;

    [[nodiscard]] bool present() const noexcept { return link || exists; }
    [[nodiscard]] bool real_dir() const noexcept { return dir && !link; }
};

// The shell function every remote probe uses: `test` whose failure as a
// command (a status above 1) ends the whole command with status 90, so a
// test that could not be made is never read as "no".
constexpr std::string_view REMOTE_TEST_FN = "t() { test \"$@\"; r=$?; [ $r -le 1 ] || exit 90; return $r; }; ";

// One round trip that asks all three questions. A failure of the transport
// or of a test throws mcp_os::SshError (SshNotConnectedError for a master
// that is down).
RemoteKind probe_remote(const mcp_os::SshConnection& conn, const std::string& path)
{
    const std::string q = common::shlex_quote(path);
    const std::string command = std::string(REMOTE_TEST_FN) + "l=0; e=0; d=0; t -L " + q + " && l=1; t -e " + q +
                                " && e=1; t -d " + q + " && d=1; echo \"$l$e$d\"";
    const mcp_os::RemoteResult r = conn.run(command);
    const std::string_view out = common::strip_view(r.out);
    if (r.returncode != 0 || out.size() != 3 || out.find_first_not_of("01") != std::string_view::npos) {
        const std::string err = common::strip(r.err);
        throw mcp_os::SshError("remote test failed for " + path + (err.empty() ? std::string() : ": " + err));
    }
    return RemoteKind{.link = out[0] == '1', .exists = out[1] == '1', .dir = out[2] == '1'};
}

json::object mkdir_remote(const RemoteSide& side, std::string_view path)
{
    RemoteCheck check = check_remote(side, path);
    if (!check.target)
        return std::move(check.refusal);
    const RemoteTarget& target = *check.target;
    const RemoteKind kind = probe_remote(side.conn, target.path);
    if (kind.present()) {
        if (kind.dir)
            return ok_path(target.rel);
        return write_refusal("exists and is not a directory: " + target.rel, "exists");
    }
    side.conn.mkdir_p(target.path);
    return ok_path(target.rel);
}

json::object delete_remote(const RemoteSide& side, std::string_view path, bool recursive)
{
    RemoteCheck check = check_remote(side, path);
    if (!check.target)
        return std::move(check.refusal);
    const RemoteTarget& target = *check.target;
    if (target.rel.empty())
        return write_refusal(ROOT_REFUSAL, "protected");
    const RemoteKind kind = probe_remote(side.conn, target.path);
    if (!kind.present())
        return write_refusal("not found: " + target.rel, "not_found");
    if (kind.real_dir() && !recursive) {
        try {
            side.conn.rmdir(target.path);
        } catch (const std::exception& e) {
            const std::string message = e.what();
            return write_refusal(message.empty() ? "directory not empty: " + target.rel : message, "bad_request");
        }
    } else {
        // rm never follows the link it is given: a link goes, its target stays.
        side.conn.rm(target.path, kind.real_dir() ? mcp_os::Recursive::Yes : mcp_os::Recursive::No);
    }
    return ok_path(target.rel);
}

// Status of the move command when the destination exists after all.
constexpr int DESTINATION_EXISTS = 17;

json::object rename_remote(const RemoteSide& side, std::string_view from_path, std::string_view to_path)
{
    RemoteCheck from_check = check_remote(side, from_path);
    if (!from_check.target)
        return std::move(from_check.refusal);
    RemoteCheck to_check = check_remote(side, to_path);
    if (!to_check.target)
        return std::move(to_check.refusal);
    const RemoteTarget& from = *from_check.target;
    const RemoteTarget& to = *to_check.target;
    if (from.rel.empty())
        return write_refusal(ROOT_REFUSAL, "protected");
    if (!probe_remote(side.conn, from.path).present())
        return write_refusal("not found: " + from.rel, "not_found");
    const json::object exists = write_refusal("destination exists: " + to.rel, "exists");
    if (probe_remote(side.conn, to.path).present())
        return exists;
    side.conn.mkdir_p(mcp_os::SshConnection::join(to.path, ".."));
    // The destination test and the move are one command, and the move
    // itself never overwrites (-n); a source still in place afterwards
    // means a destination appeared in between.
    const std::string src = common::shlex_quote(from.path);
    const std::string dst = common::shlex_quote(to.path);
    const std::string exit_exists = "exit " + std::to_string(DESTINATION_EXISTS);
    const std::string command = std::string(REMOTE_TEST_FN) + "if t -e " + dst + " || t -L " + dst + "; then " +
                                exit_exists + "; fi; mv -n -- " + src + " " + dst + " || exit $?; if t -e " + src +
                                " || t -L " + src + "; then " + exit_exists + "; fi";
    const mcp_os::RemoteResult r = side.conn.run(command);
    if (r.returncode == DESTINATION_EXISTS)
        return exists;
    if (r.returncode != 0) {
        const std::string err = common::strip(r.err);
        throw mcp_os::SshError(err.empty() ? "mv failed" : err);
    }
    return ok_paths(from.rel, to.rel);
}

} // namespace

json::object mkdir_path(std::string_view path)
{
    if (const std::optional<RemoteSide> side = remote_side())
        return mkdir_remote(*side, path);
    return mkdir_local(path);
}

json::object delete_path(std::string_view path, bool recursive)
{
    if (const std::optional<RemoteSide> side = remote_side())
        return delete_remote(*side, path, recursive);
    return delete_local(path, recursive);
}

json::object rename_path(std::string_view from_path, std::string_view to_path)
{
    if (const std::optional<RemoteSide> side = remote_side())
        return rename_remote(*side, from_path, to_path);
    return rename_local(from_path, to_path);
}

} // namespace quorv_ai_agent_vyn::web
