// The file tree: one folder of a local or SSH workspace per call.
#include "quorv_ai_agent_vyn/web/fs/fs_api.hpp"
#include "quorv_ai_agent_vyn/web/fs/fs_api_detail.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/system/dir_walk.hpp"
#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_path.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools.hpp"

namespace quorv_ai_agent_vyn::web {

namespace {

namespace json = boost::json;

struct Listed {
    std::string name;
    bool dir = false;
    std::int64_t size = 0;
    std::string key; // the lower-cased name
};

// A folder's failure while it is read: a refusal of the system is 403, a
// vanished folder 404, anything else passes on (the server's 500).
[[noreturn]] void fail_reading(int err, std::string_view op, const std::string& path)
{
    const common::FileError e(err, op, path);
    if (err == EACCES || err == EPERM)
        throw FsApiError(FsFailure::Refused, e.what());
    if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG)
        throw FsApiError(FsFailure::NotFound, e.what());
    throw e;
}

// Every entry of the folder `dir` (open with O_PATH) with its kind and
// size, from one status read each (following links; the link's own status
// only for one whose target is missing or loops). The entries are read from
// the descriptor itself, so they are those of the folder that was checked
// and opened, whatever has been renamed into its place since. An entry gone
// between the read and its status is left out.
std::vector<Listed> read_entries(int dir, const std::string& shown)
{
    const common::UniqueFd fd = common::open_beneath(dir, ".", O_RDONLY | O_DIRECTORY);
    if (!fd)
        fail_reading(errno, "list", shown);
    std::vector<Listed> out;
    common::DirReader reader(fd.get());
    while (const common::DirReader::Entry* entry = reader.next()) {
        const std::string_view name = entry->name;
        struct stat st {};
        if (::fstatat(fd.get(), entry->name, &st, 0) != 0) {
            const int stat_err = errno;
            if (stat_err != ENOENT && stat_err != ELOOP)
                fail_reading(stat_err, "stat", shown + "/" + std::string(name));
            if (::fstatat(fd.get(), entry->name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
        }
        Listed item;
        item.name = name;
        item.dir = S_ISDIR(st.st_mode);
        item.size = item.dir ? 0 : static_cast<std::int64_t>(st.st_size);
        item.key = common::lower(item.name);
        out.push_back(std::move(item));
    }
    if (reader.error() != 0)
        fail_reading(reader.error(), "list", shown);
    std::stable_sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) {
        if (a.dir != b.dir)
            return a.dir;
        return a.key < b.key;
    });
    return out;
}

json::object file_entry(std::string name, std::string path, std::int64_t size)
{
    return json::object{{"name", std::move(name)}, {"path", std::move(path)}, {"type", "file"}, {"size", size}};
}

json::object listing(const std::string& rel, json::array entries)
{
    return json::object{{"path", rel.empty() ? std::string(".") : rel}, {"entries", std::move(entries)}};
}

json::object list_local(std::string_view path, bool show_hidden)
{
    const detail::LocalTarget target = detail::resolve_local(path);
    const std::string& rel = target.rel;
    const std::string shown = rel.empty() ? std::string(".") : rel;

    common::UniqueFd fd;
    try {
        fd = mcp_os::open_workspace_path(target.resolved.native(), O_PATH);
    } catch (const mcp_os::PathSandboxError& e) {
        throw FsApiError(FsFailure::Refused, e.what());
    } catch (const common::FileError& e) {
        // A link found on the way now was swapped in after the check: the
        // folder that was asked for is not there any more.
        if (e.code().value() == ENOENT || e.code().value() == ENAMETOOLONG || e.code().value() == ELOOP)
            throw FsApiError(FsFailure::NotFound, shown);
        fail_reading(e.code().value(), "open", target.resolved.native());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        fail_reading(errno, "stat", target.resolved.native());
    if (!S_ISDIR(st.st_mode)) {
        // No hiding rule applies to a file asked for by name.
        json::array one;
        one.push_back(file_entry(target.resolved.filename().native(), rel,
                                 static_cast<std::int64_t>(st.st_size)));
        return listing(rel, std::move(one));
    }

    json::array entries;
    for (Listed& item : read_entries(fd.get(), target.resolved.native())) {
        if (should_hide(item.name, show_hidden))
            continue;
        std::string child = rel.empty() ? item.name : rel + "/" + item.name;
        if (is_meta_path(child))
            continue;
        if (item.dir)
            entries.push_back(json::object{{"name", std::move(item.name)}, {"path", std::move(child)}, {"type", "dir"}});
        else
            entries.push_back(file_entry(std::move(item.name), std::move(child), item.size));
    }
    return listing(rel, std::move(entries));
}

json::object list_remote(const mcp_os::RemoteFs& remote, std::string_view path, bool show_hidden)
{
    const std::string target = detail::resolve_remote(remote.root, path);
    const std::string rel = mcp_os::SshConnection::relpath(target, remote.root).value_or(std::string());
    std::vector<mcp_os::RemoteEntry> items;
    try {
        items = remote.conn.listdir_full(target);
    } catch (const mcp_os::RemoteNotFoundError&) {
        throw FsApiError(FsFailure::NotFound, rel.empty() ? std::string(".") : rel);
    }
    json::array entries;
    for (const mcp_os::RemoteEntry& item : items) {
        if (should_hide(item.name, show_hidden))
            continue;
        std::string name = item.name;
        std::string child = rel.empty() ? name : rel + "/" + name;
        if (is_meta_path(child))
            continue;
        if (item.type == mcp_os::RemoteEntry::Type::Dir)
            entries.push_back(json::object{{"name", std::move(name)}, {"path", std::move(child)}, {"type", "dir"}});
        else
            entries.push_back(file_entry(std::move(name), std::move(child), item.size));
    }
    return listing(rel, std::move(entries));
}

} // namespace

json::object list_tree(std::string_view path, bool show_hidden)
{
    const std::string_view asked = path.empty() ? std::string_view(".") : path;
    if (std::optional<mcp_os::RemoteFs> remote = mcp_os::remote_fs())
        return list_remote(*remote, asked, show_hidden);
    return list_local(asked, show_hidden);
}

} // namespace quorv_ai_agent_vyn::web
