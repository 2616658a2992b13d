// The UI command channel's HTTP side: how a page becomes a tab (its session
// and cookie), the one event stream that carries everything the backend says
// to the tab, the door every user action comes through, and the sign-in
// routes the page drives the device flow with.
//
// A page first posts POST /api/ui/session, which makes (or adopts) its event
// session, registers the tab with the workspace hub and signs it in with the
// machine's sign-in; it then holds GET /api/ui/events, which replays what a
// reconnecting tab missed or repairs it with a fresh snapshot; and it posts
// each command to POST /api/ui/cmd, which gates it on the tab's sign-in and
// on the shared tunnel and hands it to the dispatcher (ui_commands.hpp).
//
// Everything here runs on the application's event loop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/control/forward.hpp"
#include "quorv_ai_agent_vyn/web/http/app.hpp"
#include "quorv_ai_agent_vyn/web/ui/forward.hpp"

namespace quorv_ai_agent_vyn::web {

/// The cookie that names a tab's event session.
inline constexpr std::string_view UI_COOKIE_NAME = "vyn_ui_session";
/// Longest session id a request may name. Ids are UUIDs when the backend
/// makes them; a page only hands back what it was given.
inline constexpr std::size_t UI_SESSION_ID_MAX_CHARS = 128;
/// How long a remote command waits for a signed-in user's tunnel, in seconds.
inline constexpr double UI_CMD_TUNNEL_WAIT_SECONDS = 45.0;

/// True when `id` can name a session: 1 to UI_SESSION_ID_MAX_CHARS
/// characters, each a letter, a digit or one of "-_.~". Anything else would
/// be unsafe in the session cookie (";", quotes, line breaks) and is never
/// registered.
[[nodiscard]] bool usable_session_id(std::string_view id) noexcept;

/// The session id a request names: the first non-empty of the body's "sid"
/// (when `body` is given), the query parameter "sid" and the cookie
/// vyn_ui_session, each read as text (missing, null, false, 0 and "" are
/// empty) and trimmed; "" when none gives one.
[[nodiscard]] std::string session_id_from(const Request& request, const boost::json::object* body);

/// {"type": "auth_required", "default_router_url": the hub's router}.
[[nodiscard]] boost::json::object auth_required_payload(const control::WorkspaceHub& hub);
/// The signed-in user's identity claims; {} when nobody is signed in or the
/// sign-in cannot say. No network.
[[nodiscard]] boost::json::object auth_user(const control::WorkspaceHub& hub);
/// auth_user with the hub's user profile (the router's plan) laid over it
/// when that is a non-empty object; best effort, never fails but for a
/// cancellation.
boost::asio::awaitable<boost::json::object> auth_user_with_plan(control::WorkspaceHub& hub);
/// True when the lower-cased `message` holds one of the thirteen phrases
/// that mark an unreachable or timed-out backend rather than a refusal.
[[nodiscard]] bool is_auth_transport_error(std::string_view message);
/// The session route's answer to a tab whose sign-in failed with `message`:
/// 503 backend_unavailable for a transport failure, else 403 auth_error
/// carrying the message.
[[nodiscard]] Response ui_auth_failure_response(std::string_view message);

/// Sends the tab of `session` what it needs to draw itself from nothing:
/// auth_required for a session without a tab; nothing for a tab still
/// waiting for its tunnel or whose auth_ok its sign-in is delivering (that
/// sign-in paints it); else auth_ok (user and billing only with a shared
/// tunnel), the hub's full refresh of the tab's view (a failed refresh is
/// logged and answered "ui snapshot failed; retrying"), and the workspace
/// list. Other failures reach the caller.
boost::asio::awaitable<void> push_ui_snapshot(std::shared_ptr<control::WorkspaceHub> hub,
                                              std::shared_ptr<SseClient> session, bool terminal = true);

/// The command route's answer from the dispatcher's result: {"ok": true},
/// with ok, accepted, committed, queued, msg_id, task_id, text, attachments,
/// error and phase copied in that order from `result` where it has them.
[[nodiscard]] boost::json::object command_answer(const std::optional<boost::json::object>& result);

/// Adds POST /api/ui/session, GET /api/ui/events and POST /api/ui/cmd.
void add_ui_routes(App& app, std::shared_ptr<UiHub> ui_hub, std::shared_ptr<control::WorkspaceHub> hub,
                   std::shared_ptr<BrowserRelay> browser_relay = {});

/// Adds POST /api/auth/login, GET /api/auth/status and POST /api/auth/logout,
/// and the sign-in's start step (the persisted sign-in restored). The stop
/// step that closes the sign-in is add_auth_stop_step: it must come first.
void add_auth_routes(App& app, std::shared_ptr<control::WorkspaceHub> hub);
/// The stop step that closes the hub's sign-in.
void add_auth_stop_step(App& app, std::shared_ptr<control::WorkspaceHub> hub);

} // namespace quorv_ai_agent_vyn::web
