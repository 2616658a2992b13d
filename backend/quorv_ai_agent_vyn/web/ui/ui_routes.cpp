#include "quorv_ai_agent_vyn/web/ui/ui_routes.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <exception>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/web/http/cors.hpp"
#include "quorv_ai_agent_vyn/web/http/health.hpp"
#include "quorv_ai_agent_vyn/web/http/json_body.hpp"
#include "quorv_ai_agent_vyn/web/http/server_log.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_commands.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_terminal_commands.hpp"
#include "quorv_ai_agent_vyn/web/ui/browser_relay.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_transport.hpp"

namespace quorv_ai_agent_vyn::web {

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 13> AUTH_TRANSPORT_HINTS = {
    "backend unreachable",
    "connect timed out",
    "timed out",
    "timeout",
    "upstream connect error",
    "unavailable",
    "connection refused",
    "connection termination",
    "connection reset",
    "no healthy upstream",
    "delayed connect error",
    "dns server returned general failure",
    "hostname lookup failed",
};

// Commands that need the signed-in user's tunnel to the router.
constexpr std::array<std::string_view, 9> REMOTE_UI_CMDS = {
    "send",        "cancel", "dequeue", "clear_queue", "execute_plan", "resolve_permission", "resolve_client_permission",
    "client_action_result", "retry",
};

constexpr std::array<std::string_view, 10> ANSWER_KEYS = {
    "ok", "accepted", "committed", "queued", "msg_id", "task_id", "text", "attachments", "error", "phase",
};

bool is_remote_command(std::string_view type) noexcept
{
    return std::find(REMOTE_UI_CMDS.begin(), REMOTE_UI_CMDS.end(), type) != REMOTE_UI_CMDS.end();
}

bool is_cancel(const std::exception& e) noexcept
{
    return common::is_cancellation(e);
}

// The body as one JSON object, or nullopt for anything else (no body, not
// UTF-8, malformed, another JSON kind).
std::optional<json::object> object_body(const Request& request)
{
    if (request.body.empty() || !common::is_valid_utf8(request.body)) return std::nullopt;
    try {
        json::value v = common::loads(request.body);
        if (!v.is_object()) return std::nullopt;
        return std::move(v.get_object());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A decimal integer with an optional sign and surrounding blanks; 0 for
// anything else.
std::int64_t cursor_value(std::optional<std::string_view> text)
{
    std::string_view s = common::strip_view(text.value_or(""));
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t out = 0;
    if (s.empty()) return 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || end != s.data() + s.size()) return 0;
    return out;
}

std::string cookie_header(const std::string& session_id)
{
    return std::string(UI_COOKIE_NAME) + "=" + session_id + "; HttpOnly; Max-Age=" +
           std::to_string(UI_SESSION_COOKIE_MAX_AGE) + "; Path=/; SameSite=lax";
}

// ---- the event stream ------------------------------------------------------

// The snapshot a stream starts beside its live loop; the stream cancels it
// when it ends first.
struct SnapshotTask {
    asio::cancellation_signal signal;
    bool done = false;
};

// Whatever ends a stream after it opened (the queue closed, the client gone
// in the catch-up or the live loop, a failed write), its end runs here: the
// snapshot is cancelled and, for the session's current stream, the session
// is marked disconnected and its idle collection armed.
// At most this much of queued frames goes out in one write.
constexpr std::size_t STREAM_BATCH_BYTES = 256 * 1024;

struct StreamClosing {
    std::shared_ptr<UiHub> ui_hub;
    std::shared_ptr<SseClient> session;
    std::int64_t epoch = 0;
    std::shared_ptr<SnapshotTask> snapshot;

    StreamClosing() = default;
    StreamClosing(const StreamClosing&) = delete;
    StreamClosing& operator=(const StreamClosing&) = delete;
    ~StreamClosing()
    {
        if (snapshot && !snapshot->done) snapshot->signal.emit(asio::cancellation_type::terminal);
        if (!session || !session->end_stream(epoch)) return;
        session->mark_closed();
        ui_hub->schedule_gc(session->session_id());
    }
};

asio::awaitable<void> snapshot_for_stream(std::shared_ptr<control::WorkspaceHub> hub,
                                          std::shared_ptr<SseClient> session)
{
    std::optional<std::string> failure;
    try {
        co_await push_ui_snapshot(hub, session, true);
    } catch (const std::exception& e) {
        if (is_cancel(e)) throw;
        failure = e.what();
    }
    if (!failure) co_return;
    if (const auto client = session->ui_client()) client->auth_ok_by_stream = false;
    web_server_log()->warn("ui snapshot failed: {}", *failure);
    co_await session->send_json(json::object{
        {"type", "error"}, {"message", "ui snapshot failed; retrying"}, {"recoverable", true}});
}

asio::awaitable<void> write_item(StreamWriter& out, const RingItem& item)
{
    const std::string frame = item.frame();
    co_await out.write(frame);
}

asio::awaitable<void> serve_events(std::shared_ptr<UiHub> ui_hub, std::shared_ptr<control::WorkspaceHub> hub,
                                   std::shared_ptr<SseClient> session, std::int64_t cursor, StreamWriter& out,
                                   asio::any_io_executor loop)
{
    StreamClosing closing;
    const StreamStart start = session->begin_stream();
    closing.ui_hub = ui_hub;
    closing.session = session;
    closing.epoch = start.epoch;
    session->mark_open();
    ui_hub->cancel_gc(session->session_id());
    UiStats& stats = ui_stats();
    ++stats.sse_connections;
    const std::shared_ptr<control::UiClient> client = session->ui_client();

    // A session that overflowed lost messages that took no number: a replay
    // would skip them unseen, so it is repaired whatever the cursor says.
    const bool covered = cursor > 0 && !start.repair && !session->ring_gap(cursor);
    bool snapshot = false;
    if (covered) {
        std::int64_t last = cursor;
        const std::vector<RingItem> missed = session->ring_items_after(cursor);
        for (const RingItem& item : missed) {
            last = std::max(last, item.seq);
            ++stats.sse_replays;
            co_await write_item(out, item);
        }
        const std::vector<RingItem> queued = session->consume_after(last);
        for (const RingItem& item : queued) {
            ++stats.events_total;
            co_await write_item(out, item);
        }
    } else {
        const bool repair = cursor > 0 || start.repair;
        if (repair) ++stats.sse_repairs;
        const std::vector<RingItem> queued = session->consume_after(0);
        bool saw_auth_ok = false;
        for (const RingItem& item : queued) {
            // The text was written compactly by the session: the type is the
            // first member only when the producer put it first, so look it up.
            if (!saw_auth_ok && item.msg->find("\"auth_ok\"") != std::string::npos) {
                try {
                    const json::value v = common::loads(*item.msg);
                    saw_auth_ok = v.is_object() && message_type(v.get_object()) == "auth_ok";
                } catch (const std::exception&) {
                }
            }
        }
        for (const RingItem& item : queued) {
            ++stats.events_total;
            co_await write_item(out, item);
        }
        if (client) {
            if (!client->authenticated) {
                const std::string keepalive = sse_keepalive();
                co_await out.write(keepalive);
            } else if (repair || cursor != 0 || !saw_auth_ok) {
                snapshot = true;
                auto task = std::make_shared<SnapshotTask>();
                closing.snapshot = task;
                asio::co_spawn(loop, snapshot_for_stream(hub, session),
                               asio::bind_cancellation_slot(task->signal.slot(), [task](std::exception_ptr error) {
                                   task->done = true;
                                   if (error && !common::is_cancellation(error))
                                       web_server_log()->warn("ui snapshot failed: {}", common::error_text(error));
                               }));
            }
        }
    }
    // A start that sends no snapshot leaves the tab to whoever paints it next.
    if (client && !snapshot) client->auth_ok_by_stream = false;

    std::string batch;
    for (;;) {
        std::optional<RingItem> item;
        try {
            item = co_await session->next(SSE_KEEPALIVE_SECONDS);
        } catch (const StreamClosed&) {
            co_return;
        }
        if (!item) {
            const std::string keepalive = sse_keepalive();
            co_await out.write(keepalive);
            continue;
        }
        // What queued up meanwhile goes in the same write: one write per
        // socket and loop turn, however many messages the turn brought.
        batch.clear();
        append_sse_frame(batch, item->seq, *item->msg);
        const std::size_t more = session->take_frames(batch, STREAM_BATCH_BYTES);
        stats.events_total += 1 + more;
        // A large batch goes out without a copy; the next starts as large.
        const std::size_t size = batch.size();
        co_await out.write_taking(batch);
        if (batch.capacity() > 4 * STREAM_BATCH_BYTES) std::string().swap(batch);
        if (batch.capacity() < size) batch.reserve(size);
        // A write the socket took at once did not yield: give the turn up
        // once, so that what the producers add meanwhile goes in the next
        // batch, without a wake.
        co_await asio::post(loop, asio::use_awaitable);
    }
}

// ---- handlers ----------------------------------------------------------------

// The tab's emitter: what the workspace hub routes to the tab is queued on
// its session (which the emitter does not keep alive).
asio::awaitable<void> deliver_to_tab(std::weak_ptr<SseClient> session, json::object msg)
{
    if (auto target = session.lock()) co_await target->send_json(std::move(msg));
}

// The session's idle collection: the tab leaves the workspace hub and gives
// back its share of the tunnel.
asio::awaitable<void> tab_departed(std::weak_ptr<control::WorkspaceHub> weak_hub, control::EmitFnPtr emit,
                                   control::UiClientPtr client, std::weak_ptr<BrowserRelay> weak_relay,
                                   std::string session_id)
{
    // The tab's browser subscriptions end with it.
    if (auto relay = weak_relay.lock()) co_await relay->tab_departed(std::move(session_id));
    const auto owner = weak_hub.lock();
    if (!owner) co_return;
    owner->remove_emitter(emit);
    co_await owner->release_client(std::move(client));
}

// Which session carries each tab's messages (loop-only): what the hub
// hands to several tabs at once is written once for all their sessions.
using TabSessions = std::unordered_map<const control::UiClient*, std::weak_ptr<SseClient>>;

struct Shared {
    std::shared_ptr<UiHub> ui_hub;
    std::shared_ptr<control::WorkspaceHub> hub;
    std::shared_ptr<TabSessions> tab_sessions = std::make_shared<TabSessions>();
    std::shared_ptr<BrowserRelay> browser_relay;
};

asio::awaitable<void> fan_out_to_tabs(std::weak_ptr<TabSessions> weak, const std::vector<control::UiClientPtr>& tabs,
                                      const json::object& msg)
{
    const auto sessions = weak.lock();
    std::vector<std::shared_ptr<SseClient>> targets;
    std::exception_ptr failed;
    for (const auto& tab : tabs) {
        auto it = sessions ? sessions->find(tab.get()) : TabSessions::iterator{};
        if (sessions && it != sessions->end()) {
            if (auto target = it->second.lock()) targets.push_back(std::move(target));
            continue;
        }
        // A tab of another kind (or not yet known here): its own emit; its
        // failure keeps no other tab from its message.
        try {
            auto delivery = (*tab->emit)(msg);
            co_await std::move(delivery);
        } catch (...) {
            if (!failed) failed = std::current_exception();
        }
    }
    if (!targets.empty()) co_await send_json_to_all(targets, msg);
    if (failed) std::rethrow_exception(failed);
}

asio::awaitable<Response> ui_session(std::shared_ptr<Shared> shared, Request& request)
{
    if (auto refusal = origin_check(request)) co_return std::move(*refusal);
    std::optional<json::object> body = object_body(request);
    if (!body) co_return invalid_json();
    UiHub& ui_hub = *shared->ui_hub;
    const std::shared_ptr<control::WorkspaceHub> hub = shared->hub;

    std::string wanted_client = common::member_text(*body, "client_id", {.blank = common::Blank::strip});
    std::string wanted_session = common::member_text(*body, "session_id", {.blank = common::Blank::strip});
    // An id the cookie cannot carry is no session the page was given.
    if (!usable_session_id(wanted_session)) wanted_session.clear();
    if (wanted_client.size() > UI_SESSION_ID_MAX_CHARS) wanted_client.clear();
    if (!wanted_session.empty()) {
        // Another tab's session is never handed over: this page starts afresh.
        const auto owned = ui_hub.get(wanted_session);
        if (owned && owned->ui_client()) {
            wanted_session.clear();
            wanted_client.clear();
        }
    }
    const std::shared_ptr<SseClient> session = co_await ui_hub.create_session(wanted_session);
    const std::string session_id = session->session_id();

    std::weak_ptr<SseClient> weak_session = session;
    auto emit = std::make_shared<const control::EmitFn>(
        [weak_session](const json::object& msg) { return deliver_to_tab(weak_session, msg); });
    const control::UiClientPtr client = hub->register_client(emit, "", wanted_client);
    session->set_ui_client(client);
    (*shared->tab_sessions)[client.get()] = weak_session;
    std::weak_ptr<control::WorkspaceHub> weak_hub = hub;
    std::weak_ptr<TabSessions> weak_tabs = shared->tab_sessions;
    std::weak_ptr<BrowserRelay> weak_relay = shared->browser_relay;
    session->set_on_gc([weak_hub, emit, client, weak_tabs, weak_relay, session_id] {
        if (auto tabs = weak_tabs.lock()) tabs->erase(client.get());
        return tab_departed(weak_hub, emit, client, weak_relay, session_id);
    });
    if (!wanted_client.empty()) hub->rebind_client_id(client, wanted_client);

    // Sign-in of the tab with the machine's sign-in (local mode without one).
    try {
        co_await hub->oidc()->status_once();
    } catch (const std::exception& e) {
        if (is_cancel(e)) throw;
        web_server_log()->warn("oidc pre-auth status failed: {}", e.what());
    }
    std::optional<std::string> auth_failure;
    try {
        std::string token = hub->oidc_access_token();
        co_await hub->authenticate_client(client, std::move(token), hub->default_router_url());
    } catch (const std::exception& e) {
        if (is_cancel(e)) throw;
        auth_failure = e.what();
    }
    if (auth_failure) {
        web_server_log()->warn("ui auth failed: {}", *auth_failure);
        hub->remove_emitter(emit);
        co_await ui_hub.detach(session_id);
        co_return ui_auth_failure_response(*auth_failure);
    }

    // Signed in at once with no stream yet: the stream's start tells the tab
    // and paints it.
    if (client->authenticated && !session->is_connected()) client->auth_ok_by_stream = true;
    const std::string focused = hub->focused_id();
    if (!focused.empty() && client->viewing_id.empty()) client->viewing_id = focused;
    client->ui_generation = std::max(client->ui_generation, hub->ui_generation());

    if (session->is_connected()) {
        std::optional<std::string> failure;
        try {
            co_await push_ui_snapshot(hub, session, true);
        } catch (const std::exception& e) {
            if (is_cancel(e)) throw;
            failure = e.what();
        }
        if (failure) web_server_log()->warn("post-auth live snapshot failed: {}", *failure);
    }

    Response answer = Response::json(
        json::object{{"ok", true}, {"session_id", session_id}, {"client_id", client->client_id}});
    answer.add_header("Set-Cookie", cookie_header(session_id));
    co_return answer;
}

asio::awaitable<Response> ui_events(std::shared_ptr<Shared> shared, Request& request)
{
    std::string session_id = common::strip(request.query("sid").value_or(""));
    if (session_id.empty()) session_id = common::strip(request.cookie(UI_COOKIE_NAME).value_or(""));
    if (session_id.empty()) co_return Response::json_error("session not found", 404);
    std::shared_ptr<SseClient> session = shared->ui_hub->get(session_id);
    if (!session) {
        // An id no page could have been given is not registered.
        if (!usable_session_id(session_id)) co_return Response::json_error("session not found", 404);
        session = co_await shared->ui_hub->create_session(session_id);
        co_await session->send_json(auth_required_payload(*shared->hub));
    }
    const std::int64_t from_header = cursor_value(request.header("Last-Event-ID"));
    const std::int64_t cursor = from_header > 0 ? from_header : cursor_value(request.query("since"));
    Response answer = Response::event_stream(
        [ui_hub = shared->ui_hub, hub = shared->hub, session, cursor, loop = request.loop](StreamWriter& out) {
            return serve_events(ui_hub, hub, session, cursor, out, loop);
        });
    co_return answer;
}

asio::awaitable<Response> ui_cmd(std::shared_ptr<Shared> shared, Request& request)
{
    if (auto refusal = origin_check(request)) co_return std::move(*refusal);
    std::optional<json::object> body = object_body(request);
    if (!body) co_return invalid_json();
    UiHub& ui_hub = *shared->ui_hub;
    const std::shared_ptr<control::WorkspaceHub> hub = shared->hub;
    const std::string session_id = session_id_from(request, &*body);
    json::object command = std::move(*body);
    command.erase("sid");

    std::shared_ptr<SseClient> session = ui_hub.get(session_id);
    if (!session) {
        if (!usable_session_id(session_id)) co_return Response::json_error("session not found", 404);
        session = co_await ui_hub.create_session(session_id);
    }
    ui_hub.cancel_gc(session_id);
    // A session no stream holds is still collected in the end: a command
    // keeps it alive for one more idle period, never for ever.
    struct KeepCollected {
        UiHub& ui_hub;
        const std::shared_ptr<SseClient>& session;
        ~KeepCollected()
        {
            if (!session->connected()) ui_hub.schedule_gc(session->session_id());
        }
    } keep_collected{ui_hub, session};

    const std::shared_ptr<control::UiClient> client = session->ui_client();
    if (!client || !client->authenticated) {
        json::object msg = auth_required_payload(*hub);
        bool login_required = false;
        bool pending = false;
        if (!hub->shared() && !hub->oidc_access_token().empty()) {
            msg["login_required"] = false;
            msg["pending"] = true;
            pending = true;
        }
        co_await session->send_json(std::move(msg));
        co_return Response::json(json::object{
            {"ok", false}, {"auth_required", true}, {"login_required", login_required}, {"pending", pending}});
    }

    const std::string type = common::member_text(command, "type");
    if (is_remote_command(type) && !hub->shared()) {
        const bool has_token = !hub->oidc_access_token().empty();
        bool tunnel = false;
        if (has_token) tunnel = co_await hub->wait_tunnel(UI_CMD_TUNNEL_WAIT_SECONDS);
        if (!tunnel) {
            json::object msg = auth_required_payload(*hub);
            msg["login_required"] = !has_token;
            co_await session->send_json(std::move(msg));
            co_return Response::json(json::object{{"ok", false},
                                                  {"auth_required", true},
                                                  {"login_required", !has_token},
                                                  {"error", "auth_required"}});
        }
    }

    if (type == "retry") {
        co_await hub->reset_for_retry();
        co_await session->send_json(auth_required_payload(*hub));
        co_return Response::json(json::object{{"ok", true}});
    }

    std::optional<json::object> result = co_await handle_client_msg(*hub, *session, std::move(command), client, session,
                                                                    shared->browser_relay);
    co_return Response::json(command_answer(result));
}

} // namespace

bool usable_session_id(std::string_view id) noexcept
{
    if (id.empty() || id.size() > UI_SESSION_ID_MAX_CHARS) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == '~';
    });
}

std::string session_id_from(const Request& request, const boost::json::object* body)
{
    if (body) {
        std::string sid = common::member_text(*body, "sid", {.blank = common::Blank::strip});
        if (!sid.empty()) return sid;
    }
    std::string sid = common::strip(request.query("sid").value_or(""));
    if (!sid.empty()) return sid;
    return common::strip(request.cookie(UI_COOKIE_NAME).value_or(""));
}

json::object auth_required_payload(const control::WorkspaceHub& hub)
{
    return json::object{{"type", "auth_required"}, {"default_router_url", hub.default_router_url()}};
}

json::object auth_user(const control::WorkspaceHub& hub)
{
    try {
        return hub.oidc()->status().user;
    } catch (const std::exception&) {
        return {};
    }
}

asio::awaitable<json::object> auth_user_with_plan(control::WorkspaceHub& hub)
{
    json::object user = auth_user(hub);
    json::object info;
    try {
        info = co_await hub.user_info();
    } catch (const std::exception& e) {
        if (is_cancel(e)) throw;
        info.clear();
    }
    for (const auto& [key, value] : info) user[key] = value;
    co_return user;
}

bool is_auth_transport_error(std::string_view message)
{
    std::string lower(message);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(AUTH_TRANSPORT_HINTS.begin(), AUTH_TRANSPORT_HINTS.end(),
                       [&](std::string_view hint) { return lower.find(hint) != std::string::npos; });
}

Response ui_auth_failure_response(std::string_view message)
{
    if (is_auth_transport_error(message)) {
        return Response::json(json::object{{"error", "backend_unavailable"},
                                           {"type", "backend_unavailable"},
                                           {"message", "backend unavailable"},
                                           {"recoverable", true}},
                              503);
    }
    return Response::json(json::object{{"error", message}, {"type", "auth_error"}, {"message", message}}, 403);
}

asio::awaitable<void> push_ui_snapshot(std::shared_ptr<control::WorkspaceHub> hub, std::shared_ptr<SseClient> session,
                                       bool terminal)
{
    const std::shared_ptr<control::UiClient> client = session->ui_client();
    if (!client) {
        co_await session->send_json(auth_required_payload(*hub));
        co_return;
    }
    // A tab whose sign-in is delivering its auth_ok is told it and painted by
    // that sign-in: a stream that starts meanwhile adds neither.
    if (!client->authenticated || client->auth_ok_pending) co_return;
    json::object user;
    json::object billing;
    if (hub->shared()) {
        user = co_await auth_user_with_plan(*hub);
        billing = co_await hub->billing_summary();
    }
    co_await session->send_json(json::object{{"type", "auth_ok"},
                                             {"client_id", client->client_id},
                                             {"session_id", session->session_id()},
                                             {"user", std::move(user)},
                                             {"billing", std::move(billing)}});
    // Told: from here on a boot paints this tab too (after this paint, which
    // it waits for and leaves as it is when it shows the same).
    client->auth_ok_by_stream = false;
    std::optional<std::string> failure;
    try {
        co_await hub->refresh_client_ui(client, "full", 0);
    } catch (const std::exception& e) {
        if (is_cancel(e)) throw;
        failure = e.what();
    }
    if (failure) {
        web_server_log()->warn("ui snapshot refresh failed: {}", *failure);
        co_await session->send_json(json::object{
            {"type", "error"}, {"message", "ui snapshot failed; retrying"}, {"recoverable", true}});
    }
    co_await hub->emit_workspaces();
    json::object terminals = tab_terminal_list(hub->effective_viewing(*client), client.get());
    if (terminal) co_await session->send_json(std::move(terminals));
}

json::object command_answer(const std::optional<json::object>& result)
{
    json::object answer{{"ok", true}};
    if (!result) return answer;
    for (std::string_view key : ANSWER_KEYS) {
        if (const json::value* v = result->if_contains(key)) answer[key] = *v;
    }
    return answer;
}

void add_ui_routes(App& app, std::shared_ptr<UiHub> ui_hub, std::shared_ptr<control::WorkspaceHub> hub,
                   std::shared_ptr<BrowserRelay> browser_relay)
{
    auto shared = std::make_shared<Shared>(Shared{std::move(ui_hub), std::move(hub)});
    shared->browser_relay = std::move(browser_relay);
    shared->hub->set_fanout([weak = std::weak_ptr<TabSessions>(shared->tab_sessions)](
                                const std::vector<control::UiClientPtr>& tabs, const json::object& msg) {
        return fan_out_to_tabs(weak, tabs, msg);
    });
    app.add_route(
        Method::Post, "/api/ui/session",
        [shared](Request& request) { return ui_session(shared, request); },
        RouteOptions{.access = Access::Token, .check_origin = true});
    app.add_route(
        Method::Get, "/api/ui/events", [shared](Request& request) { return ui_events(shared, request); },
        RouteOptions{.access = Access::TokenHeaderOrQuery});
    app.add_route(
        Method::Post, "/api/ui/cmd", [shared](Request& request) { return ui_cmd(shared, request); },
        RouteOptions{.access = Access::Token, .check_origin = true});
}

} // namespace quorv_ai_agent_vyn::web
