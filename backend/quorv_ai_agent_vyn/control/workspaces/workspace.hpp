// A workspace's control directory ".plimo" and what it keeps: the durable
// workspace id (meta/workspace-id.json), the last active chat
// (meta/session-state.json), the per-chat event cursors of the meta store,
// and the shell environment files env.sh and env.ps1.
//
// Operations that take a root use the sandbox's active workspace root when
// the root is empty. No state is kept in memory and no lock is taken; every
// operation may block on file I/O and is safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/system/environ.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/host/workspace_env.hpp"

namespace quorv_ai_agent_vyn::control {

using common::getenv_pref;
using mcp_os::DATA_DIR_NAME;

/// The text of a JSON value where a document's member is taken as text: a
/// string as it stands, any other value in its JSON form ("7", "true").
[[nodiscard]] std::string value_text(const boost::json::value& v);

/// File name of the identity marker inside meta_dir.
inline constexpr std::string_view WORKSPACE_ID_FILE = "workspace-id.json";
/// File name, inside meta_dir, of the chat a root last had open on this
/// machine. Always on the local disk: an SSH workspace keeps it in its stub.
inline constexpr std::string_view SESSION_STATE_FILE = "session-state.json";

/// The sandbox's active root: the call's bound root, else the focused root,
/// else the environment's (WORKSPACE, PLIMO_WORKSPACE, "/workspace").
[[nodiscard]] std::filesystem::path workspace_root();

/// <root>/.plimo and <root>/.plimo/meta; nothing is touched on disk.
[[nodiscard]] std::filesystem::path data_dir(const std::filesystem::path& root = {});
[[nodiscard]] std::filesystem::path meta_dir(const std::filesystem::path& root = {});

/// The control directory's own ignore file and its text: every git client
/// leaves the directory (chats, blobs, env.sh with local paths) alone.
inline constexpr std::string_view CONTROL_IGNORE_FILE = ".gitignore";
inline constexpr std::string_view CONTROL_IGNORE_TEXT = "*\n";

/// Creates <root>/.plimo/meta inside the existing folder <root>, and the
/// ignore file when it is missing (ensure_control_ignore). Throws
/// common::FileError, with ENOENT when <root> is not a directory.
void ensure_layout(const std::filesystem::path& root = {});

/// Writes <root>/.plimo/.gitignore holding CONTROL_IGNORE_TEXT when no entry
/// has that name; an existing one, the user's own or a link, is kept. A
/// failure is logged, never thrown: the workspace works without it.
void ensure_control_ignore(const std::filesystem::path& root) noexcept;

// --- Identity ------------------------------------------------------------------

struct WorkspaceIdResult {
    std::string workspace_id;
    bool created = false; ///< a new marker was written by this call
};

/// The root's id: the marker's `workspace_id` as it stands; else, when there
/// is no marker, a new UUID written to a new marker (mode 0600); else (a
/// marker without a usable id, which is left untouched) the fallback id.
/// Throws common::FileError when the layout or a new marker cannot be written.
[[nodiscard]] WorkspaceIdResult load_or_create_workspace_id(const std::filesystem::path& root = {});

/// 32 lower-case hex digits of the SHA-256 of the root's normal path text.
[[nodiscard]] std::string fallback_workspace_id(const std::filesystem::path& root = {});

// --- Session state and event cursors ---------------------------------------------

/// The object in meta/session-state.json; empty when missing, corrupt or not
/// an object. Creates nothing.
[[nodiscard]] boost::json::object load_session_state(const std::filesystem::path& root = {});

/// Sets `task_id` (trimmed) and `last_seen_at` in meta/session-state.json,
/// keeping every other member in place.
void save_session_state(std::string_view task_id, const std::filesystem::path& root = {});

/// The cursor file's key in the meta store: "meta/chats/<id>.seq.json" for a
/// task id (trimmed), "meta/events-seq.json" for none. A task id that is not
/// a safe file name (common::check_safe_id) throws common::UnsafeIdError.
[[nodiscard]] std::string events_seq_rel(std::string_view task_id = {});

/// The chat's event cursor; 0 when there is none or it is unusable. The
/// store is the given one, else the given root's, else the active store,
/// else the active root's. Store failures other than file errors propagate.
[[nodiscard]] std::int64_t load_events_seq(std::string_view task_id = {}, const MetaRoot& root = {});

/// The cursor file's content: {after_seq, updated_at} with its final "\n".
[[nodiscard]] std::string events_seq_text(std::int64_t after_seq);

/// Replaces the chat's cursor file with events_seq_text.
void save_events_seq(std::int64_t after_seq, std::string_view task_id = {},
                     const MetaRoot& root = {});

/// Removes the chat's cursor file when it exists; an empty task id does
/// nothing (the workspace-wide cursor is never deleted).
void delete_events_seq(std::string_view task_id, const MetaRoot& root = {});

// --- Shell environment files and focus ---------------------------------------------

/// Writes <resolved root>/.plimo/env.sh (exports WORKSPACE, PLIMO_WORKSPACE,
/// puts /usr/local/bin first on PATH, sources the project's virtual
/// environment when there is one) and returns its path. Replaced atomically,
/// so a shell never sources half a file.
std::filesystem::path write_env_sh(const std::filesystem::path& root = {});

/// The same for PowerShell: <resolved root>/.plimo/env.ps1.
std::filesystem::path write_env_ps1(const std::filesystem::path& root = {});

/// PowerShell single-quoted literal of a path ('it''s').
[[nodiscard]] std::string ps_quote(const std::filesystem::path& p);

/// Makes the resolved root the sandbox's focused root and returns it.
std::filesystem::path focus_workspace(const std::filesystem::path& root);

/// True when <root>/.plimo is a directory.
[[nodiscard]] bool has_control_dir(const std::filesystem::path& root);

/// <root>/.plimo/env.sh (env.ps1) when it is a regular file.
using mcp_os::resolve_env_sh;
[[nodiscard]] std::optional<std::filesystem::path> resolve_env_ps1(const std::filesystem::path& root = {});

} // namespace quorv_ai_agent_vyn::control
