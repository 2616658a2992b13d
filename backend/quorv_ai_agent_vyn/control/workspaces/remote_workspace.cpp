/*
 * Keeps the local stub directories that stand in for SSH workspaces, and the matching metadata on
 * the remote host. A stub is made on demand from a workspace id, marked with that id and collected
 * once it is old and no longer named. Metadata found in a stub travels file by file through a
 * MetaStore, and the local copy is given up only once the remote copy covers it or a backup holds
 * it. The remote half works over an SshConnection in a fixed order: directory layout, ignore file,
 * then identity marker. Marker and ignore-file upkeep swallows or logs its failures, while
 * creating the remote identity lets transport errors through.
 */
#include "quorv_ai_agent_vyn/control/workspaces/remote_workspace.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/text/ascii.hpp"
#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/store/local_files.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_path.hpp"
#include "quorv_ai_agent_vyn/paths/paths.hpp"

namespace quorv_ai_agent_vyn::control {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The logger is fetched on the first call and held in a static for the rest of the process, so the
// returned reference stays valid.
spdlog::logger& remote_workspace_log()
{
    static const auto logger = common::get_logger("quorv_ai_agent_vyn.remote_workspace");
    return *logger;
}

// `from` moved to a free name below `backup_root`; false when none is free.
bool move_to_backup(const fs::path& from, const fs::path& backup_root, const fs::path& rel)
{
    fs::path target = backup_root / rel;
    // rel may carry subdirectories such as chats/, and rename does not create missing parents.
    fs::create_directories(target.parent_path());
    // The plain name comes first, then the suffixes .1 to .99: with chats/a.jsonl and
    // chats/a.jsonl.1 taken, the file becomes chats/a.jsonl.2.
    for (int n = 0; n < 100; ++n) {
        fs::path candidate = n == 0 ? target : fs::path(target.string() + "." + std::to_string(n));
        // rename replaces an existing file without a word, so a taken name has to be passed over
        // here or an earlier backup would be lost.
        if (file_kind(candidate) != FileKind::Missing)
            continue;
        fs::rename(from, candidate);
        remote_workspace_log().warn("stub file {} differs from the remote copy; kept as {}", from.string(),
                                    candidate.string());
        return true;
    }
    return false;
}

void unlink_if_present(const fs::path& p)
{
    // A file that is already gone is the state wanted, so ENOENT counts as success; other errors
    // throw and, during a migration, end only that file's turn.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
        throw common::FileError(errno, "unlink", p);
}

} // namespace

fs::path ssh_stubs_root()
{
    return paths::state_dir() / "ssh-roots";
}

fs::path ssh_stub_dir(std::string_view workspace_id)
{
    std::string name = common::strip(workspace_id);
    if (name.empty())
        name = "unnamed";
    // The check runs before the id is joined to the root, so an id like "../x" cannot name a
    // directory outside ssh-roots.
    common::check_safe_id(name, "workspace id");
    fs::path stub = ssh_stubs_root() / name;
    try {
        // Creation errors are turned into common::FileError with the same error number, so a
        // caller need not handle filesystem_error as well.
        paths::create_private_directories(stub);
    } catch (const fs::filesystem_error& e) {
        throw common::FileError(e.code().value(), "mkdir", stub);
    }
    return stub;
}

std::vector<std::string> gc_ssh_stubs(const std::vector<std::string>& keep_ids,
                                      std::chrono::seconds max_age)
{
    // Ids are trimmed the way ssh_stub_dir trims them, since the set is compared with directory
    // names: " kept " has to protect the directory "kept".
    std::set<std::string> keep;
    for (const auto& id : keep_ids)
        keep.insert(common::strip(id));
    // Disabled rows count too. A workspace that is switched off can be switched on again and still
    // owns its stub.
    for (const auto& row : list_workspaces(RowFilter::All))
        keep.insert(common::strip(row.id));

    std::vector<std::string> removed;
    const fs::path root = ssh_stubs_root();
    // directory_iterator would throw on a missing root, which is the normal state before the first
    // SSH workspace.
    if (file_kind(root) != FileKind::Directory)
        return removed;
    const double now = common::time_seconds();
    for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        struct stat st {};
        // Entries that cannot be examined, plain files and kept names are passed over before the
        // age matters.
        if (::stat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || keep.count(name))
            continue;
        const double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
        // With the default of 14 days (1209600 seconds), a stub 13 days old (1123200) stays and
        // one 15 days old (1296000) goes.
        if (now - mtime < static_cast<double>(max_age.count()))
            continue;
        std::error_code ignored;
        // The error_code overload reports a failure instead of throwing, so one stubborn stub does
        // not stop the sweep.
        fs::remove_all(entry.path(), ignored);
        removed.push_back(name);
    }
    return removed;
}

void sync_stub_marker(const fs::path& stub, std::string_view workspace_id) noexcept
{
    // The function is noexcept, so an exception that got past the catch-all would end the process.
    try {
        const std::string id = common::strip(workspace_id);
        // Returns before ensure_layout, so a blank id does not even create the control directory.
        if (id.empty())
            return;
        ensure_layout(stub);
        json::object doc;
        // The JSON object keeps insertion order, which puts workspace_id ahead of created_at in
        // the written marker.
        doc["workspace_id"] = id;
        doc["created_at"] = common::now_iso();
        common::atomic_write_json(meta_dir(stub) / WORKSPACE_ID_FILE, doc,
                                  {.temp_prefix = ".plimo-meta.",
                                   .keep_mode = common::KeepMode::No,
                                   .new_file_mode = 0600});
    } catch (...) {
        // The marker is a convenience copy of the registry id; the row stands
        // without it.
    }
}

void migrate_stub_chats_to_remote(const fs::path& stub, MetaStore& remote)
{
    const fs::path control = expand_user(stub) / DATA_DIR_NAME;
    const fs::path local_meta = control / "meta";
    if (file_kind(local_meta) != FileKind::Directory)
        return;

    // The tree is listed in full before anything is touched, because moving and deleting files
    // during a recursive walk would leave it unspecified what the iterator still visits.
    std::vector<fs::path> files;
    std::vector<fs::path> dirs;
    for (const auto& entry : fs::recursive_directory_iterator(local_meta)) {
        std::error_code ec;
        // A link to a directory is neither descended into nor listed for removal; a link to a
        // regular file is taken as a file.
        if (entry.is_directory(ec) && !entry.is_symlink(ec))
            dirs.push_back(entry.path());
        else if (entry.is_regular_file(ec))
            files.push_back(entry.path().lexically_relative(local_meta));
    }
    // Directory order is unspecified; sorting makes uploads, backups and log lines come in a
    // repeatable order.
    std::sort(files.begin(), files.end());

    for (const fs::path& rel : files) {
        // The session state is this machine's record of its last chat, read
        // from the stub at every start: moved away, the workspace would
        // open a new chat each time instead of the one it had open.
        if (rel.empty() || rel == SESSION_STATE_FILE)
            continue;
        // Store keys use forward slashes: chats/t1.jsonl becomes meta/chats/t1.jsonl.
        const std::string key = "meta/" + rel.generic_string();
        const fs::path local = local_meta / rel;
        // Each file has its own try block, so a refused upload or unreadable file leaves the rest
        // of the migration running.
        try {
            const std::string data = read_file(local);
            bool there = false;
            if (rel == WORKSPACE_ID_FILE) {
                // Found there, the identity copy is only dropped here, so
                // what a read a moment ago learned is enough; not found, it
                // is written, and the host is asked again first.
                const MetaReadScope scope;
                there = remote.exists(key);
            }
            // Chat files get their only existence check here, outside the read scope, because the
            // answer decides whether the remote copy may be written.
            if (!there)
                there = remote.exists(key);
            if (there) {
                // The stub's marker counts as held without a comparison: its content may differ
                // from the host's, and the host's is the one that stands.
                bool held = rel == WORKSPACE_ID_FILE;
                if (!held) {
                    const std::string there = remote.read_bytes(key);
                    // Only the first data.size() bytes are compared. Local "a\n" is held by remote
                    // "a\nb\n", while "mine\n" against "theirs\n" is not. A remote copy shorter
                    // than the local one never matches, so a truncated upload cannot cause the
                    // local file to be deleted.
                    held = there.compare(0, data.size(), data) == 0;
                }
                if (held)
                    unlink_if_present(local);
                else if (!move_to_backup(local, control / STUB_BACKUP_DIR, rel))
                    remote_workspace_log().warn("stub file {} differs from the remote copy; no backup name free, "
                                                "left in place",
                                                local.string());
                continue;
            }
            // This comes after the remote check, so a blank file stays only when the host has no
            // copy of it.
            if (common::all_c_space(data))
                continue;
            // The upload has to come before the unlink: if it throws, the local file is still
            // there for the next call.
            remote.write_bytes(key, data);
            unlink_if_present(local);
        } catch (const std::exception& e) {
            remote_workspace_log().debug("migrate {} failed: {}", rel.generic_string(), e.what());
        }
    }

    // Deepest first, so a parent is tried after its children are gone.
    std::stable_sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
        // A parent's path is always shorter than its children's, so sorting by length is enough;
        // the order among unrelated directories does not matter.
        return a.native().size() > b.native().size();
    });
    // rmdir refuses a directory that is not empty, and that result is ignored on purpose: folders
    // with files left in them stay. The meta folder itself is not in the list and stays too.
    for (const fs::path& dir : dirs)
        ::rmdir(dir.c_str());
}

std::string remote_meta_dir(std::string_view remote_root)
{
    return mcp_os::remote_join(remote_root, ".plimo/meta");
}

void remote_ensure_layout(const mcp_os::SshConnection& conn, std::string_view remote_root)
{
    // mkdir -p also creates the control directory, which the ignore step requires; in the reverse
    // order a fresh folder would get no ignore file.
    conn.mkdir_p(remote_meta_dir(remote_root));
    remote_ensure_control_ignore(conn, remote_root);
}

void remote_ensure_control_ignore(const mcp_os::SshConnection& conn, std::string_view remote_root) noexcept
{
    (void)remote_ensure_control_ignore_seen(conn, remote_root);
}

bool remote_ensure_control_ignore_seen(const mcp_os::SshConnection& conn, std::string_view remote_root) noexcept
{
    // The host's answer when the control directory is not there.
    constexpr int NO_CONTROL_DIR = 93;
    // One shell command does both the checks and the write, with three outcomes: exit 93 without a
    // control directory, 0 when an entry has the name already, otherwise the status of the write.
    // The -L test is there for a dangling link, which -e reports as absent.
    try {
        const std::string dir = mcp_os::remote_join(remote_root, mcp_os::DATA_DIR_NAME);
        const std::string file = common::shlex_quote(mcp_os::remote_join(dir, CONTROL_IGNORE_FILE));
        // noclobber creates the file exclusively: one the user made, or a
        // link, keeps its content.
        const mcp_os::RemoteResult result =
            conn.run("[ -d " + common::shlex_quote(dir) + " ] || exit " + std::to_string(NO_CONTROL_DIR) + "; [ -e " +
                     file + " ] || [ -L " + file + " ] || { set -C; printf '*\\n' > " + file + "; }");
        // Tested before the general failure branch, since this status is an answer from the host
        // and not an error to log.
        if (result.returncode == NO_CONTROL_DIR)
            return false;
        if (result.returncode != 0)
            remote_workspace_log().debug("cannot write the control ignore file under {}: {}", remote_root,
                            common::strip(result.err));
    } catch (const std::exception& e) {
        remote_workspace_log().debug("cannot write the control ignore file under {}: {}", remote_root, e.what());
    }
    return true;
}

WorkspaceIdResult remote_load_or_create_workspace_id(const mcp_os::SshConnection& conn,
                                                     std::string_view remote_root)
{
    // The marker's directory has to exist before the marker can be written. With the connection
    // down this step throws, and nothing after it runs.
    remote_ensure_layout(conn, remote_root);
    const std::string marker = mcp_os::remote_join(remote_meta_dir(remote_root), WORKSPACE_ID_FILE);
    std::string content;
    // Only "not found" is taken as an empty marker. Any other read error leaves the function,
    // because treating it as empty would replace a good marker and change the folder's identity.
    try {
        content = conn.read_bytes(marker);
    } catch (const mcp_os::RemoteNotFoundError&) {
    }
    if (!common::all_c_space(content)) {
        // Stays null when the content does not parse, so if_object gives null and control falls
        // through to the new id.
        json::value doc;
        try {
            doc = common::loads(content);
        } catch (const common::JsonDecodeError&) {
        }
        if (const auto* obj = doc.if_object()) {
            const json::value* id = obj->if_contains("workspace_id");
            // Null and "" are refused here, while a number such as 42 is accepted as the text
            // "42". The trimmed text is tested again because a string of blanks leaves no id.
            if (id && common::py_truthy(*id)) {
                std::string text = common::strip(value_text(*id));
                if (!text.empty())
                    return {std::move(text), false};
            }
        }
    }
    std::string id = common::uuid4();
    json::object doc;
    doc["workspace_id"] = id;
    doc["created_at"] = common::now_iso();
    // Replaced in one step: an interrupted upload leaves the previous marker,
    // never a torn one that the next add would take for no marker and so
    // give the folder a new identity.
    conn.replace_bytes(marker, common::dumps_document(doc));
    // The flag tells the caller that the id is new and was not read from the host.
    return {std::move(id), true};
}

} // namespace quorv_ai_agent_vyn::control
