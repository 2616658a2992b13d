// What the parts of the write API share: the success results, the entry
// rules of delete and rename, and the SSH side of the bound workspace.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/web/fs/fs_write_api.hpp"

namespace quorv_ai_agent_vyn::web::fs_write_detail {

/// {"ok": true, "path": rel}.
[[nodiscard]] boost::json::object ok_path(std::string_view rel);
/// {"ok": true, "paths": [from, to]}.
[[nodiscard]] boost::json::object ok_paths(std::string_view from, std::string_view to);

/// check_writable for an operation on the directory entry itself (delete,
/// rename): a path whose last component is a symbolic link names the link,
/// and then the rules apply both to what the link leads to and to where it
/// lies. `resolved` is the entry (the link, not its target).
[[nodiscard]] WritableCheck check_entry(std::string_view path);

/// The refusal of a local change the file system turned down for what it
/// was given or for a change made meanwhile: a name too long for it
/// (ENAMETOOLONG, bad_request) or a folder removed while the change was
/// made (ENOENT, gone); none for any other failure. The message is the
/// system's text and the workspace-relative path `rel`.
[[nodiscard]] std::optional<boost::json::object> os_refusal(const common::FileError& e, std::string_view rel);

/// Test seam: runs in a local text write or upload once the temporary file
/// holds the content, before it replaces the target; `tmp` names it. The
/// default, an empty hook, does nothing. Set it only while no write runs.
void set_before_replace_for_test(std::function<void(const std::filesystem::path& tmp)> hook);

/// The SSH workspace bound to the call: a connection (opening nothing) and
/// its remote root; none for a local workspace.
struct RemoteSide {
    mcp_os::SshConnection conn;
    std::string root;
};
[[nodiscard]] std::optional<RemoteSide> remote_side();

/// A remote path that passed the text rules, with its root-relative form
/// ("" for the root).
struct RemoteTarget {
    std::string path;
    std::string rel;
};
struct RemoteCheck {
    std::optional<RemoteTarget> target;
    boost::json::object refusal; ///< set exactly when `target` is not
};
/// The remote rules: resolve_remote_path's refusals (sandbox), a NUL byte or
/// line break, which no remote command can carry (bad_request).
[[nodiscard]] RemoteCheck check_remote(const RemoteSide& side, std::string_view path);

} // namespace quorv_ai_agent_vyn::web::fs_write_detail
