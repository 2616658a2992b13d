// The dispatcher of the UI command channel: one command of one tab becomes
// a call on the workspace hub, a reply to that tab, or a hand-off to the
// SSH probes.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/control/forward.hpp"
#include "quorv_ai_agent_vyn/mcp_os/forward.hpp"
#include "quorv_ai_agent_vyn/web/ui/forward.hpp"

namespace quorv_ai_agent_vyn::web {

/// Carries out one UI command `msg` (an object, without `sid`) of the tab
/// whose answers go to `sink`; `client` is that tab's registered client, or
/// null. Returns the send record for `send` (its result, or its failure
/// record when the hub's send raised); nullopt for every other command. A
/// failing command answers the tab {"type": "error", "message": "command
/// failed", "recoverable": true} and returns nullopt. An unknown or empty
/// type does nothing at all. The "browser_" types go to the browser
/// commands of `browser_relay`, with `sink_owner` (the shared pointer that
/// owns `sink`) for their subscriptions; without a relay they do nothing.
/// Runs on the hub's loop.
boost::asio::awaitable<std::optional<boost::json::object>> handle_client_msg(
    control::WorkspaceHub& hub, UiSink& sink, boost::json::object msg, std::shared_ptr<control::UiClient> client,
    std::shared_ptr<UiSink> sink_owner = {}, std::shared_ptr<BrowserRelay> browser_relay = {});

// --- SSH probes ------------------------------------------------------------------------------
// Blocking (each runs ssh at most once, within its time limit): the
// dispatcher runs them on the worker pool. None prompts or logs.

/// The host a probe command names: "host" and "user" as text, "port" as an
/// integer (missing or empty: 22); configuration mode when there is no user
/// and the port is 22 or 0. Throws for a blank or option-like host or user
/// and for a port that is not an integer.
[[nodiscard]] mcp_os::SshHost ssh_host_from_msg(const boost::json::object& msg);
/// {"type": "ssh_master_status", host, user, port, connected, login_command}
/// and, when not connected, the hint as "error".
[[nodiscard]] boost::json::object ssh_master_status_sync(const boost::json::object& msg);
/// {"type": "ssh_config_aliases", "aliases": [...]} from ~/.ssh/config.
[[nodiscard]] boost::json::object ssh_config_aliases_sync();
/// {"type": "ssh_config_info", "host": the alias as received, "info": what
/// ssh resolves it to ({} when nothing)}.
[[nodiscard]] boost::json::object ssh_config_info_sync(const boost::json::object& msg);
/// {"type": "ssh_listdir", "path", "names"} or, failing, {"type":
/// "ssh_listdir", "isError": true, "error", and "login_command" when the
/// master is down}.
[[nodiscard]] boost::json::object ssh_listdir_sync(const boost::json::object& msg);

} // namespace quorv_ai_agent_vyn::web
