// TunnelClient: the connection loop with its back-off, the affinity warm-up
// and the per-connection receive and send loops.
#include <vector>

#include <boost/asio/error.hpp>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/tunnel/client_state.hpp"

namespace quorv_ai_agent_vyn::tunnel {

namespace json = boost::json;
namespace asio = boost::asio;
using common::error_text;

namespace {

std::optional<int> error_close_code(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const common::WsClosedError& e) {
        return e.code();
    } catch (...) {
        return std::nullopt;
    }
}

bool is_cookie_conflict(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const common::CookieConflictError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Frames whose text stays under this many bytes are encoded on the loop: a
// hop to the pool and back costs more than encoding them.
constexpr std::size_t INLINE_ENCODE_BYTES = 16384;

// True when the frame's text is surely at most `budget` bytes: strings
// counted at six bytes a character (the longest escape), every other value
// and separator at a generous fixed size. Stops as soon as the budget is
// spent, so a large frame costs the loop only a glance.
bool surely_small(const json::value& frame, std::size_t budget)
{
    std::vector<const json::value*> todo{&frame};
    std::size_t total = 0;
    const auto add = [&](std::size_t n) {
        total += n;
        return total <= budget;
    };
    while (!todo.empty()) {
        const json::value* v = todo.back();
        todo.pop_back();
        switch (v->kind()) {
        case json::kind::string:
            if (!add(6 * v->get_string().size() + 2))
                return false;
            break;
        case json::kind::array:
            for (const auto& item : v->get_array()) {
                if (!add(2))
                    return false;
                todo.push_back(&item);
            }
            break;
        case json::kind::object:
            for (const auto& kv : v->get_object()) {
                if (!add(6 * kv.key().size() + 6))
                    return false;
                todo.push_back(&kv.value());
            }
            break;
        default:
            if (!add(32))
                return false;
        }
    }
    return true;
}

std::string conn_or_unknown(const std::optional<std::string>& id)
{
    return id && !id->empty() ? *id : std::string("?");
}

} // namespace

asio::awaitable<void> TunnelClient::run_forever()
{
    auto self = shared_from_this();
    State& s = *s_;
    double delay = RECONNECT_BASE_DELAY_SECONDS;
    while (!s.stop.is_set()) {
        const std::int64_t attempt = ++s.active_attempt;
        const std::exception_ptr failure = co_await common::caught(connect_once(attempt, delay));
        if (!failure) {
            // Both loops end without an error only once the client stopped.
            ++s.reconnects;
            continue;
        }
        ++s.reconnects;
        const CloseDisposition disposition = classify_close(failure);
        const std::string text = error_text(failure);
        std::optional<std::int64_t> code = s.last_close_code;
        if (!code) {
            if (auto own = error_close_code(failure))
                code = *own;
        }
        if (disposition == CloseDisposition::Normal) {
            tunnel_log()->info("tunnel closed (code={} reason={}) attempt={}; reconnect in {:.1f}s",
                               code ? std::to_string(*code) : "None",
                               s.last_close_reason.empty() ? common::cp_truncate(text, 120) : s.last_close_reason,
                               attempt, delay);
        } else {
            tunnel_log()->warn("tunnel error {} attempt={} conn={}; reconnect in {:.1f}s", text, attempt,
                               conn_or_unknown(s.connection_id), delay);
        }
        // Wakes what started waiting since, but keeps the frames queued
        // since: a connection that opened dropped its own frames in its
        // teardown, and whatever was queued after that is for the next one.
        teardown(false);
        const bool conflict = is_cookie_conflict(failure);
        if (disposition == CloseDisposition::Affinity || conflict) {
            ++s.affinity_failures;
            if (s.affinity_failures >= AFFINITY_POISON_THRESHOLD || conflict) {
                clear_affinity_cookies(s.http->cookies(), s.router_url, s.registry_dir);
                s.affinity_failures = 0;
                ++s.poison_clears;
            }
        }
        delay = co_await reconnect_wait(delay);
    }
}

asio::awaitable<double> TunnelClient::reconnect_wait(double delay)
{
    auto self = shared_from_this();
    State& s = *s_;
    co_await s.clock.sleep_for(seconds_of(delay));
    std::uniform_real_distribution<double> jitter(0.0, RECONNECT_JITTER_SECONDS);
    co_await s.clock.sleep_for(seconds_of(jitter(s.rng)));
    co_return std::min(2 * delay, RECONNECT_MAX_DELAY_SECONDS);
}

asio::awaitable<void> TunnelClient::connect_once(std::int64_t attempt, double& delay)
{
    State& s = *s_;
    common::HttpHeaders headers = co_await warm_affinity();
    common::WsConnectOptions options;
    options.headers = std::move(headers);
    options.ping_interval = std::chrono::seconds(WS_PING_INTERVAL);
    options.ping_timeout = std::chrono::seconds(WS_PING_TIMEOUT);
    options.max_message_bytes = WS_MAX_FRAME_BYTES;
    options.tls = s.tls;
    common::WsConnection ws = co_await common::ws_connect(s.ex, s.ws_url, std::move(options));

    s.ws = &ws;
    s.conn_ended.clear();
    s.last_pong_ts = 0.0;
    s.pong_pending = false;
    tunnel_log()->info("tunnel connected {} attempt={} conn={}", s.ws_url, attempt, conn_or_unknown(s.connection_id));
    delay = RECONNECT_BASE_DELAY_SECONDS;
    s.affinity_failures = 0;
    s.last_conn_ts = s.clock.wall_seconds();

    std::exception_ptr failure;
    try {
        // The connection lasts while both loops run; the keep-alive ends
        // only with the client, so its own end never ends the connection.
        auto transport = until_first(recv_loop(ws), send_loop(ws));
        std::size_t first = co_await common::race(std::move(transport), keepalive());
        (void)first;
    } catch (...) {
        failure = std::current_exception();
    }
    teardown(true);
    bool cancelled = false;
    try {
        co_await ws.close(1000);
    } catch (const boost::system::system_error& e) {
        cancelled = is_cancellation(e);
    } catch (const std::exception&) {
    }
    if (failure)
        std::rethrow_exception(failure);
    if (cancelled)
        throw boost::system::system_error(asio::error::operation_aborted);
}

void TunnelClient::teardown(bool drop_queued)
{
    State& s = *s_;
    // A connection that was ready is news; one that never got there, or the
    // end of a stopped client, is not.
    const bool was_ready = s.ready.is_set() && !s.stop.is_set();
    s.ready.clear();
    s.hello.clear();
    s.connection_id.reset();
    ++s.hello_gen;
    s.ws = nullptr;
    s.conn_ended.set();
    s.pong_pending = false;
    s.last_pong_ts = 0.0;
    if (drop_queued)
        s.fail_pending();
    else
        s.fail_waiters();
    if (was_ready)
        s.tell_ready(false);
}

asio::awaitable<common::HttpHeaders> TunnelClient::warm_affinity()
{
    State& s = *s_;
    common::HttpRequest request;
    request.url = s.http_base + "/health";
    // Short limits: a router that is down must not hold every attempt for
    // the client's general 30 s.
    request.timeouts = common::HttpTimeouts{.connect = std::chrono::seconds(5),
                                            .write = std::chrono::seconds(5),
                                            .read = std::chrono::seconds(10),
                                            .pool = std::chrono::seconds(5)};
    std::exception_ptr failure;
    try {
        common::HttpResponse response = co_await s.http->request(std::move(request));
        response.raise_for_status();
    } catch (const boost::system::system_error& e) {
        if (is_cancellation(e))
            throw;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        ++s.affinity_failures;
        if (s.affinity_failures >= AFFINITY_POISON_THRESHOLD || looks_like_affinity_poison(error_text(failure))
            || is_cookie_conflict(failure)) {
            clear_affinity_cookies(s.http->cookies(), s.router_url, s.registry_dir);
            s.affinity_failures = 0;
        }
        std::rethrow_exception(failure);
    }
    s.affinity_failures = 0;
    save_affinity_cookies(s.http->cookies(), s.router_url, s.registry_dir);
    common::HttpHeaders headers = auth_headers();
    // Only the cookies the jar holds for the router's host go with the
    // upgrade, as they would with any request to it.
    const RouterHost where = router_host(s.router_url);
    const bool secure = s.ws_url.starts_with("wss:");
    std::string path = s.ws_url.substr(s.ws_url.find("://") + 3);
    path = path.find('/') == std::string::npos ? "/" : path.substr(path.find('/'));
    std::string cookie = s.http->cookies().header_for(where.host, path, secure);
    if (!cookie.empty())
        headers.add("Cookie", std::move(cookie));
    co_return headers;
}

asio::awaitable<void> TunnelClient::recv_loop(common::WsConnection& ws)
{
    auto self = shared_from_this();
    State& s = *s_;
    while (!s.stop.is_set()) {
        common::WsMessage message;
        try {
            message = co_await ws.read();
        } catch (const common::WsClosedError& e) {
            s.last_close_code = e.code();
            s.last_close_reason = close_reason_text(e.reason());
            throw;
        }
        s.bytes_recv += static_cast<std::int64_t>(
            message.kind == common::WsMessageKind::Text ? common::cp_len(message.data) : message.data.size());
        std::optional<std::string> failed = co_await failure_of(handle_message(message.data));
        if (failed) {
            ++s.dropped_frames;
            tunnel_log()->warn("tunnel recv: dropped malformed frame: {}", *failed);
        }
    }
}

asio::awaitable<void> TunnelClient::send_loop(common::WsConnection& ws)
{
    auto self = shared_from_this();
    State& s = *s_;
    while (!s.stop.is_set()) {
        // Moved, not copied: a tool result can be tens of megabytes.
        json::object taken = co_await s.outbound.get();
        json::value frame(std::move(taken));
        std::string text;
        bool dropped = false;
        std::string why;
        try {
            const json::value* type = frame.get_object().if_contains("type");
            if (type && type->is_string() && type->get_string() == "rpc_response"
                && !surely_small(frame, INLINE_ENCODE_BYTES)) {
                // Tool results can be many megabytes: the loop stays free.
                auto encode = [&frame] { return encode_frame(frame); };
                text = co_await common::run_on_pool(s.pool, std::move(encode));
            } else {
                text = encode_frame(frame);
            }
        } catch (const std::exception& e) {
            dropped = true;
            why = e.what();
        }
        if (dropped) {
            ++s.dropped_frames;
            tunnel_log()->warn("tunnel send: dropped unstorable frame: {}", why);
            continue;
        }
        {
            auto guard = co_await s.send_lock.lock();
            co_await ws.write_text(text);
        }
        s.bytes_sent += static_cast<std::int64_t>(text.size());
    }
}

asio::awaitable<void> TunnelClient::keepalive()
{
    auto self = shared_from_this();
    // The ping loop may end early (a pong timeout, a failed ping); the
    // connection then goes on until the receive loop sees it end.
    auto pings = app_ping_loop();
    std::size_t first = co_await common::race(std::move(pings), s_->stop.wait());
    if (first == 0)
        co_await s_->stop.wait();
}

} // namespace quorv_ai_agent_vyn::tunnel
