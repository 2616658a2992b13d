// The terminal commands of the UI command channel: a tab lists, opens,
// types into, resizes and closes the terminals of the workspace it works in.
//
// The handler answers only the commanding tab, and only with the terminal
// list ("terminal_subscribe"), the dismissal of a session that is already
// gone ("terminal_kill"), and "terminal_error" for a refusal or a failed
// terminal operation. Everything else the tabs learn from the terminal
// manager's change notices, which the change relay (relays.hpp) hands to
// every tab viewing the session's workspace.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/forward.hpp"
#include "quorv_ai_agent_vyn/control/forward.hpp"
#include "quorv_ai_agent_vyn/mcp_os/forward.hpp"
#include "quorv_ai_agent_vyn/web/ui/forward.hpp"

namespace quorv_ai_agent_vyn::web {

/// Whether the session may be driven from the workspace `workspace_id`
/// (trimmed). An unknown session gives `missing_ok`; an empty workspace id
/// may drive every session. An untagged session is claimed by the workspace
/// (tagged with its id); a session tagged with another workspace moves to
/// this one when its folder lies in this workspace's root (`workspace_root`
/// trimmed, else the registry row's path, disabled rows included), and is
/// refused otherwise. Each tag change is one write under the session's lock.
/// Resolves paths: blocking only as far as a path lookup is.
[[nodiscard]] bool terminal_belongs_to_workspace(mcp_os::PtySessionManager& manager, std::string_view session_id,
                                                 std::string_view workspace_id, std::string_view workspace_root = {},
                                                 bool missing_ok = false);

/// Carries out one UI command whose type begins with "terminal_" for the tab
/// whose sink is `sink`: "terminal_subscribe", "terminal_start",
/// "terminal_input", "terminal_resize" and "terminal_kill"; any other such
/// type does nothing. The workspace is the command's "workspace_id", else
/// `viewing_id`, else the hub's focus; its root the hub's path for it.
/// Spawning, writing, resizing and killing run on `pool`. Loop only; throws
/// what it does not answer itself (a "cols" or "rows" that is no integer, an
/// SSH row without a usable host), for the dispatcher's failure reply.
/// `hub` may be null.
boost::asio::awaitable<void> handle_terminal_msg(UiSink& sink, boost::json::object msg, control::WorkspaceHub* hub,
                                                 common::WorkerPool& pool, std::string viewing_id,
                                                 mcp_os::PtySessionManager& manager);
/// The same with the process-wide terminal manager.
boost::asio::awaitable<void> handle_terminal_msg(UiSink& sink, boost::json::object msg, control::WorkspaceHub* hub,
                                                 common::WorkerPool& pool, std::string viewing_id);

/// The terminal list a tab gets with its snapshot, after "hello" and after a
/// workspace change: the process-wide manager's list for `viewing_id` and
/// its enabled root (none for a disabled or unknown workspace), with the
/// tab's ui_generation, read now, when there is a tab.
[[nodiscard]] boost::json::object tab_terminal_list(std::string_view viewing_id, const control::UiClient* client);

} // namespace quorv_ai_agent_vyn::web
