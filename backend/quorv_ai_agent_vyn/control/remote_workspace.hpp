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

#include "quorv_ai_agent_vyn/control/meta_store.hpp"
#include "quorv_ai_agent_vyn/control/workspace.hpp"
#include "quorv_ai_agent_vyn/mcp_os/sandbox.hpp"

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
/// the key "meta/<relative path>", then removes the emptied directories.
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

/// A tool or UI path refused on an SSH workspace: "empty path", "path
/// outside workspace: <path as given>" or "protected path: <relative path>".
class RemotePathError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// <remote root>/.plimo/meta, normalized. Pure.
[[nodiscard]] std::string remote_meta_dir(std::string_view remote_root);

// --- Remote identity ----------------------------------------------------------------

/// Creates the remote meta directory (mkdir -p). Throws mcp_os::SshError,
/// mcp_os::SshNotConnectedError.
void remote_ensure_layout(const mcp_os::SshConnection& conn, std::string_view remote_root);

/// The remote folder's id, so one folder keeps one id whichever machine adds
/// it: the marker's workspace_id (trimmed) when it has one; otherwise
/// (missing, blank, not UTF-8, not JSON, not an object, no usable id) a new
/// UUID in a new marker, which replaces the old file in one step. Transport
/// errors propagate; when the read fails nothing is written.
[[nodiscard]] WorkspaceIdResult remote_load_or_create_workspace_id(const mcp_os::SshConnection& conn,
                                                                   std::string_view remote_root);

/// The absolute remote path that `path` (relative to the root, or absolute)
/// names inside the remote root, decided on the text alone: links on the
/// host are not followed, so tools resolve paths without a round trip. The
/// control directory directly in the root is refused, except its meta
/// subtree with MetaRead::Allow. Throws RemotePathError.
[[nodiscard]] std::string resolve_remote_path(std::string_view remote_root, std::string_view path,
                                              mcp_os::MetaRead meta = mcp_os::MetaRead::Refuse);

/// True when resolve_remote_path (with MetaRead::Refuse) refuses `path` for
/// any reason.
[[nodiscard]] bool is_remote_meta_protected(std::string_view remote_root, std::string_view path);

} // namespace quorv_ai_agent_vyn::control
