// The browser commands of the UI command channel: a tab watches a
// workspace's headless Chromium (subscribe, unsubscribe) and drives it
// (pointer, click, scroll, key, type, paste, resize, navigate, back,
// forward, reload).
//
// The handler answers only the commanding tab: its errors, the last known
// frame or a ready status on subscribe, the ready status after a navigation.
// Frames and status changes reach the watching tabs through the relay
// (browser_relay.hpp).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/control/forward.hpp"
#include "quorv_ai_agent_vyn/web/ui/forward.hpp"

namespace quorv_ai_agent_vyn::web {

/// Carries out one command whose type begins with "browser_" for the tab
/// answered through `sink` (held weakly by its subscriptions). Throws what
/// it does not answer itself (a field that is no integer, a failing pool
/// call) for the dispatcher's failure reply. Loop only.
boost::asio::awaitable<void> handle_browser_msg(std::shared_ptr<UiSink> sink, boost::json::object msg,
                                                control::WorkspaceHub& hub, const control::UiClient* client,
                                                BrowserRelay& relay);

} // namespace quorv_ai_agent_vyn::web
