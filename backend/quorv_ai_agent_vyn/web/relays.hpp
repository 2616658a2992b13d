// What the web application relays from the backend's own workers to the
// chat sessions: file changes made through the file write routes.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace quorv_ai_agent_vyn::control {
class ChatController;
class WorkspaceHub;
} // namespace quorv_ai_agent_vyn::control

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

} // namespace quorv_ai_agent_vyn::web
