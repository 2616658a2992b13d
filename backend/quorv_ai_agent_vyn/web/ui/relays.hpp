// What the web application relays from the backend's own workers: file
// changes made through the file write routes to the chat sessions, and every
// change of a terminal session to the tabs that view its workspace.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/control/forward.hpp"
#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session.hpp"
#include "quorv_ai_agent_vyn/web/ui/forward.hpp"

namespace quorv_ai_agent_vyn::web {

/// Hands one changed path to one session; ChatController::notify_fs_changed
/// unless a test puts another in its place.
using FsChangeNotify = std::function<void(control::ChatController&, std::string_view path)>;

/// The file-change hook of the file write routes: every chat session the hub
/// holds (all workspaces, not only the file's, in the hub's order) is told
/// of `path`, each coalescing what it hears into one "fs_changed" message.
/// A session that throws is skipped without a log line and the next one is
/// still told; the hook never throws. Loop only.
std::function<void(std::string_view path)> fs_changed_relay(std::shared_ptr<control::WorkspaceHub> hub,
                                                            FsChangeNotify notify = {});

/// The "terminal_status" message of one session. A known session gives
/// {type, session_id, running, title, pid, exit_code, seq, cols, rows,
/// workspace_id, reason}, read in one hold of its lock; an unknown one
/// (never started, or removed) gives {type, session_id, running: false,
/// reason (or "dismissed" when `reason` is empty), dismissed: true}. Any
/// thread.
[[nodiscard]] boost::json::object session_status_payload(mcp_os::PtySessionManager& manager,
                                                         std::string_view session_id, std::string_view reason);

/// The "terminal_list" message of one workspace: {type, sessions,
/// scrollback_b64, workspace_id (unchanged)} from the manager's UI snapshot
/// for `workspace_id` and a root: `workspace_root` when not empty, else the
/// focused UI root, else the active root, else (a lookup failed) none.
/// Listing tags the untagged sessions found under that root. Any thread.
[[nodiscard]] boost::json::object terminal_list_payload(mcp_os::PtySessionManager& manager,
                                                        std::string_view workspace_id,
                                                        std::string_view workspace_root);

/// Largest "terminal_out" message the relay sends, in bytes of output before
/// encoding.
inline constexpr std::size_t TERMINAL_OUT_MESSAGE_BYTES = 64 * 1024;
/// Most output one terminal holds for its viewers while the loop has not yet
/// taken it; beyond it the oldest bytes are dropped.
inline constexpr std::size_t TERMINAL_PENDING_OUTPUT_BYTES = 1024 * 1024;
/// Output that follows a terminal's last send by less than this waits out
/// the rest of it and leaves with whatever gathered meanwhile: a streaming
/// terminal sends a few large messages per window instead of one per read of
/// its pty (each message costs a tab as much as kilobytes of output), while
/// output after a quiet spell, a typed key's echo, leaves at once.
inline constexpr std::chrono::milliseconds TERMINAL_OUTPUT_GATHER{8};

/// How long output of a terminal whose last send was at `last_send` waits at
/// `now`: the rest of TERMINAL_OUTPUT_GATHER, or nothing.
[[nodiscard]] std::chrono::steady_clock::duration terminal_output_wait(std::chrono::steady_clock::time_point last_send,
                                                                       std::chrono::steady_clock::time_point now);

/// The terminal manager's change callback that turns each change into
/// messages for the tabs that view the session's workspace: "terminal_out"
/// for a chunk of output, "terminal_status" for everything else, followed by
/// a fresh "terminal_list" for "created", "exited", "killed" and
/// "dismissed". The workspace is resolved per notice: the session's tag, the
/// notice's workspace id, the focused workspace when the session's folder
/// lies in the focused root (the session is then tagged with it for good),
/// and for a dismissal the focused workspace. A notice with no workspace,
/// or before the UI hub has a loop, reaches nobody.
///
/// Runs on whatever thread reports the change and never waits for delivery.
/// Each terminal's notices gather in a queue of its own (per workspace), and
/// only its first notice posts a flush to the UI hub's loop (output within
/// TERMINAL_OUTPUT_GATHER of the terminal's last send starts it when that
/// window ends); the flush sends
/// all that gathered, in order, through the hub's
/// emit_to_workspace_viewers_threadsafe. Consecutive output chunks become one
/// "terminal_out" (several when over TERMINAL_OUT_MESSAGE_BYTES) with the
/// sequence number of the newest chunk it holds. Unsent output beyond
/// TERMINAL_PENDING_OUTPUT_BYTES loses its oldest bytes; status and list
/// messages are never dropped and follow the output reported before them. Both hubs are held weakly, so a notice after the
/// application is gone reaches nobody. What building a message throws passes
/// to the manager, which logs it.
[[nodiscard]] mcp_os::OnChangeFn pty_change_relay(std::weak_ptr<control::WorkspaceHub> hub,
                                                  std::weak_ptr<UiHub> ui_hub, mcp_os::PtySessionManager& manager);

} // namespace quorv_ai_agent_vyn::web
