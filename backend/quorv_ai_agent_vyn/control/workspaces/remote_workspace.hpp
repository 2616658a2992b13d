// SSH workspaces: the local stub directory that stands in for the
// workspace's root on this machine (named after the workspace id inside the
// state directory's "ssh-roots"), the stub's identity marker, and the move of
// metadata once kept in a stub to the remote host.
//
// The stub holds only this machine's runtime state of the workspace; the
// identity marker and the chat metadata live on the remote host, reached
// through a remote meta store. No operation takes a lock; all may block on
// file I/O (and, through the store, on the host) and are safe from any thread.
#pragma once

#include <chrono>
#include <stdexcept>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_path.hpp"

namespace quorv_ai_agent_vyn::control {

/// <state dir>/ssh-roots; nothing is created.
[[nodiscard]] std::filesystem::path ssh_stubs_root();

/// The stub of a workspace id (trimmed; "unnamed" when empty), created with
/// its parents. An id that is not a safe directory name is refused with
/// common::UnsafeIdError before anything is created; a failure to create
/// throws common::FileError.
std::filesystem::path ssh_stub_dir(std::string_view workspace_id);

inline constexpr std::chrono::seconds STUB_MAX_AGE{14 * 24 * 3600};

/// Removes the stubs that neither `keep_ids` nor any registry row names and
/// that were not modified for `max_age`; returns their names. A missing
/// stubs directory gives an empty list.
std::vector<std::string> gc_ssh_stubs(const std::vector<std::string>& keep_ids,
                                      std::chrono::seconds max_age = STUB_MAX_AGE);

/// Rewrites the stub's identity marker to carry `workspace_id` (trimmed; an
/// empty id writes nothing) and a fresh created_at. Never throws: a failed
/// write leaves the previous marker.
void sync_stub_marker(const std::filesystem::path& stub, std::string_view workspace_id) noexcept;

/// Name of the folder, beside the stub's meta folder, that keeps local files
/// whose remote copy differs.
inline constexpr std::string_view STUB_BACKUP_DIR = "meta-backup";

/// Moves every regular file below the stub's .plimo/meta to `remote` under
/// the key "meta/<relative path>", then removes the emptied directories. The
/// session state file stays: it is this machine's, and read from the stub.
/// - missing remotely: uploaded, then deleted here; a blank file stays here;
/// - present remotely and holding at least this file's content (equal, or
///   this content followed by more, as an append-only log grows), or the
///   stub's identity marker (which always follows the registry id): deleted
///   here;
/// - present remotely with other content: moved to .plimo/meta-backup, so
///   that nothing kept only here is lost.
/// A failure with one file is logged at debug level and leaves it for the
/// next call; a failure to list the stub's meta folder throws.
void migrate_stub_chats_to_remote(const std::filesystem::path& stub, MetaStore& remote);

// --- Remote paths --------------------------------------------------------------------

/// Remote path resolution lives with the transport's path arithmetic; the
/// tool handlers below this layer use it too.
using mcp_os::RemotePathError;
using mcp_os::resolve_remote_path;
using mcp_os::is_remote_meta_protected;

/// <remote root>/.plimo/meta, normalized. Pure.
[[nodiscard]] std::string remote_meta_dir(std::string_view remote_root);

// --- Remote identity ----------------------------------------------------------------

/// Creates the remote meta directory (mkdir -p). Throws mcp_os::SshError,
/// mcp_os::SshNotConnectedError.
void remote_ensure_layout(const mcp_os::SshConnection& conn, std::string_view remote_root);

/// Writes <remote root>/.plimo/.gitignore holding CONTROL_IGNORE_TEXT when
/// the control directory exists and no entry has that name; an existing one
/// is kept. A failure (the host out of reach included) is logged, never
/// thrown.
void remote_ensure_control_ignore(const mcp_os::SshConnection& conn, std::string_view remote_root) noexcept;
/// remote_ensure_control_ignore, false only when the host answered that the
/// control directory is not there (nothing was written); a failure is
/// logged and answers true.
[[nodiscard]] bool remote_ensure_control_ignore_seen(const mcp_os::SshConnection& conn,
                                                     std::string_view remote_root) noexcept;

/// The remote folder's id, so one folder keeps one id whichever machine adds
/// it: the marker's workspace_id (trimmed) when it has one; otherwise
/// (missing, blank, not UTF-8, not JSON, not an object, no usable id) a new
/// UUID in a new marker, which replaces the old file in one step. Transport
/// errors propagate; when the read fails nothing is written.
[[nodiscard]] WorkspaceIdResult remote_load_or_create_workspace_id(const mcp_os::SshConnection& conn,
                                                                   std::string_view remote_root);

} // namespace quorv_ai_agent_vyn::control
