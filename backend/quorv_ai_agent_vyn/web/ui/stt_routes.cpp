/*
 * Keeps each dictation as a row in the hub, looked up by session id, with a session for the audio,
 * a stream of events and an event that ends polling. A start attaches these and either begins
 * polling at once or spawns the model's initialization, which begins polling when it succeeds. The
 * poller queues partials on the same stream that the events route writes out to the page. Stop and
 * cancel set the end event first, then queue their closing message, then remove the row. The end
 * event's pointer also tells one start from a later one under the same id.
 */
#include "quorv_ai_agent_vyn/web/ui/stt_routes.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/dictation/stt.hpp"
#include "quorv_ai_agent_vyn/web/http/health.hpp"
#include "quorv_ai_agent_vyn/web/http/server_log.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_routes.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_transport.hpp"

namespace quorv_ai_agent_vyn::web {

namespace json = boost::json;

namespace {

// Copied by value into stt_initialize, so that the spawned task holds its own references to the
// hub and the service after the request is answered.
struct SttShared {
    std::shared_ptr<SttHub> hub;
    std::shared_ptr<stt::SttService> service;
};

// The body as one JSON object; {} for anything else.
json::object stt_body(const Request& request)
{
    // Bad UTF-8 and a failed parse end in the same {} as an empty body, so callers need no error
    // path. A start with a broken body therefore opens a new dictation without starting it.
    if (request.body.empty() || !common::is_valid_utf8(request.body)) return {};
    try {
        json::value v = common::loads(request.body);
        if (v.is_object()) return std::move(v.get_object());
    } catch (const std::exception&) {
    }
    return {};
}

// A missing sid and a blank one both come out empty, which stt_named_id takes as no id given.
std::string stt_query_id(const Request& request)
{
    return common::strip(request.query("sid").value_or(""));
}

// The query's id, else the body's.
std::string stt_named_id(const Request& request)
{
    // The body is parsed only when the query names no id. With ?sid=A and a body of {"sid":"B"}
    // the answer is A.
    std::string id = stt_query_id(request);
    if (!id.empty()) return id;
    const json::object body = stt_body(request);
    return common::text_or_empty(body.if_contains("sid"));
}

Response stt_not_found()
{
    return Response::json_error("stt session not found", 404);
}

// Stores a snapshot of the hub's size, so the call has to come after the create or remove it is
// meant to show.
void stt_count(const SttHub& hub)
{
    ui_stats().stt_sessions = hub.size();
}

// Owns the session, stream and event through its own pointers, so they stay valid after the hub
// has dropped the row. The clock is only a reference and has to outlive the coroutine.
asio::awaitable<void> stt_poll_partials(std::shared_ptr<stt::SttSession> session, std::shared_ptr<SttStream> stream,
                                        std::shared_ptr<common::AsyncEvent> end_polling, double interval,
                                        common::Clock& clock)
{
    // The interval is in seconds: 0.05 becomes 50 ms in the clock's own unit.
    const auto pause = std::chrono::duration_cast<common::Clock::Duration>(std::chrono::duration<double>(interval));
    while (!end_polling->is_set()) {
        // Racing the event against the sleep lets a stop wake the poller at once instead of after
        // a full pause. The pause begins when the last decode has ended, so this poller's decodes
        // never overlap.
        const std::size_t first = co_await common::race(end_polling->wait(), clock.sleep_for(pause));
        // Index 0 is the end event. It may also have been set although the sleep came first, so it
        // is looked at again before a decode is begun.
        if (first == 0 || end_polling->is_set()) co_return;
        try {
            std::optional<std::string> text = co_await session->partial_text();
            // A decode that finished after the dictation stopped, went or was
            // replaced tells nobody.
            if (text && !text->empty() && !end_polling->is_set())
                stream->put(json::object{{"type", "partial"}, {"text", *text}});
        } catch (const std::exception& e) {
            // Cancellation has to pass through so that the task ends. Any other failure costs one
            // partial and the loop goes on.
            if (common::is_cancellation(e)) throw;
            web_server_log()->warn("stt partial failed: {}", e.what());
        }
    }
}

void stt_start_poller(const SttShared& shared, std::shared_ptr<stt::SttSession> session,
                      std::shared_ptr<SttStream> stream, std::shared_ptr<common::AsyncEvent> end_polling,
                      const asio::any_io_executor& loop)
{
    common::spawn(loop,
                  stt_poll_partials(std::move(session), std::move(stream), std::move(end_polling),
                                    shared.service->settings().partial_interval, shared.hub->clock()),
                  "stt partial poller");
}

// Brings up the engine, then turns the waiting dictation live. The wait can be long, so the row is
// checked again before anything is done to it.
asio::awaitable<void> stt_initialize(SttShared shared, std::string id, std::shared_ptr<stt::SttSession> session,
                                     std::shared_ptr<SttStream> stream, std::shared_ptr<common::AsyncEvent> end_polling,
                                     asio::any_io_executor loop)
{
    // The dictation is still the one this start made.
    auto ours = [&] {
        // The id alone is not enough: a restart under the same id attaches a new event, so the row
        // would be found but would belong to the later start.
        auto row = shared.hub->get_row(id);
        return row && row->end_polling == end_polling;
    };
    std::exception_ptr failure;
    try {
        // The engine may have become ready between the spawn and this step; then no progress is
        // sent and "ready" follows directly.
        if (!shared.service->is_ready()) {
            // Each report counts as use: a download may outlast the idle
            // limit, and the dictation waiting for it must still get "ready".
            stt::Progress progress = [hub = shared.hub, stream, id](std::int64_t done,
                                                                    std::int64_t total) -> asio::awaitable<void> {
                stream->put(stt_progress_event(done, total));
                hub->touch(id);
                co_return;
            };
            co_await shared.service->initialize(std::move(progress));
        }
        if (!ours()) co_return;
        shared.hub->touch(id);
        // Queued before the poller starts, so "ready" comes ahead of the first partial. Audio may
        // have been posted during the wait, hence the clear before the poller first looks at the
        // session. The end event has to be unset, or the poller's loop would end at once.
        stream->put(json::object{{"type", "ready"}});
        session->clear();
        end_polling->clear();
        stt_start_poller(shared, session, stream, end_polling, loop);
    } catch (const std::exception& e) {
        if (common::is_cancellation(e)) throw;
        failure = std::current_exception();
    }
    if (!failure) co_return;
    const std::string text = common::error_text(failure);
    web_server_log()->warn("stt initialize failed: {}", text);
    // The failure is logged in any case, but a dictation that has since replaced this one must not
    // get its error or be removed by it.
    if (!ours()) co_return;
    stream->put(json::object{{"type", "error"}, {"message", text}});
    shared.hub->remove(id);
}

// Opens a dictation, or reopens a named one, and starts it only if the body asks. The plain open
// gives a page its id, so it can connect to the events before it starts.
asio::awaitable<Response> stt_start(std::shared_ptr<SttShared> shared, Request& request)
{
    const json::object body = stt_body(request);
    const std::string body_id = common::text_or_empty(body.if_contains("sid"));
    // Ids are the hub's own UUIDs handed back; anything else (a megabyte, a
    // line break) is never registered.
    if (!body_id.empty() && !usable_session_id(body_id)) co_return Response::json_error("invalid session id", 400);
    auto [id, stream] = shared->hub->create(body_id);
    // The type has to match exactly, so "START" only opens; a truthy "start" field works as well.
    const bool start = common::text_or_empty(body.if_contains("type")) == "start" ||
                       (body.contains("start") && common::py_truthy(body.at("start")));
    stt_count(*shared->hub);
    // Made anew on every call, also for an id already in use, so tasks left from an earlier start
    // do not share this start's session or event.
    auto session = std::make_shared<stt::SttSession>(shared->service);
    auto end_polling = std::make_shared<common::AsyncEvent>();
    // Must come before the spawn below, because stt_initialize compares its event with the one in
    // the row.
    shared->hub->attach(id, session, end_polling);
    if (!start) co_return Response::json(json::object{{"ok", true}, {"session_id", id}, {"ready", false}});
    if (shared->service->is_ready()) {
        stream->put(json::object{{"type", "ready"}});
        session->clear();
        end_polling->clear();
        stt_start_poller(*shared, session, stream, end_polling, request.loop);
        co_return Response::json(json::object{{"ok", true}, {"session_id", id}, {"ready", true}});
    }
    // The reply does not wait for the model; progress, "ready" or an error arrive over the event
    // stream. The task gets copies because it outlives the request.
    common::spawn(request.loop, stt_initialize(*shared, id, session, stream, end_polling, request.loop),
                  "stt initialize");
    co_return Response::json(
        json::object{{"ok", true}, {"session_id", id}, {"ready", false}, {"initializing", true}});
}

asio::awaitable<Response> stt_audio(std::shared_ptr<SttShared> shared, Request& request)
{
    const std::string id = stt_query_id(request);
    const std::shared_ptr<SttRow> row = shared->hub->get_row(id);
    if (!row || !row->session) co_return stt_not_found();
    // A sample is 4 bytes: 8 bytes are two samples, 6 are refused, and an empty body passes as no
    // samples. The id is checked first, so an unknown dictation gets 404 whatever its size.
    if (request.body.size() % 4 != 0) co_return Response::json_error("invalid pcm size", 400);
    const std::vector<float> samples = stt::bytes_to_float32(request.body);
    row->session->push(samples);
    // Posted audio counts as use against the idle limit.
    shared->hub->touch(id);
    co_return Response::json(json::object{{"accepted", true}}, 202);
}

// Holds the row by pointer across the final decode, so it stays usable even if a cancel removes it
// from the hub meanwhile.
asio::awaitable<Response> stt_stop(std::shared_ptr<SttShared> shared, Request& request)
{
    const std::string id = stt_named_id(request);
    const std::shared_ptr<SttRow> row = shared->hub->get_row(id);
    if (!row || !row->session) co_return stt_not_found();
    // Set before the final decode, so that the poller wakes and ends instead of decoding the same
    // audio beside it.
    if (row->end_polling) row->end_polling->set();
    std::optional<std::string> text;
    std::exception_ptr failure;
    try {
        text = co_await row->session->final_text();
    } catch (const std::exception& e) {
        if (common::is_cancellation(e)) throw;
        failure = std::current_exception();
    }
    if (failure) {
        const std::string message = common::error_text(failure);
        web_server_log()->warn("stt final failed: {}", message);
        row->stream->put(json::object{{"type", "error"}, {"message", message}});
        // A failed final ends the dictation too, so a second stop gets 404 rather than another
        // try.
        shared->hub->remove(id);
        stt_count(*shared->hub);
        co_return Response::json(json::object{{"ok", false}, {"error", message}});
    }
    row->stream->put(json::object{{"type", "final"}, {"text", *text}});
    shared->hub->remove(id);
    stt_count(*shared->hub);
    co_return Response::json(json::object{{"ok", true}, {"final", *text}});
}

asio::awaitable<Response> stt_cancel(std::shared_ptr<SttShared> shared, Request& request)
{
    const std::string id = stt_named_id(request);
    const std::shared_ptr<SttRow> row = shared->hub->get_row(id);
    // Cancelling an unknown id succeeds, so a page may cancel twice or after a stop. A row with no
    // session is cancelled like any other.
    if (!row) co_return Response::json(json::object{{"ok", true}});
    if (row->end_polling) row->end_polling->set();
    row->stream->put(json::object{{"type", "cancelled"}});
    shared->hub->remove(id);
    stt_count(*shared->hub);
    co_return Response::json(json::object{{"ok", true}});
}

// A new kind of message that ends a dictation has to be added here, or its stream stays open on
// keep-alives.
bool stt_closing_event(const json::object& msg)
{
    const std::string type = message_type(msg);
    return type == "final" || type == "cancelled" || type == "error";
}

asio::awaitable<void> stt_serve_events(std::shared_ptr<SttStream> stream, StreamWriter& out)
{
    const json::object status{{"type", "model_status"},
                              {"present", stt::is_model_present()},
                              {"size_hint", stt::model_download_size_hint()}};
    // Written straight to the connection and not queued, so each connection begins with the
    // model's state at that moment.
    co_await out.write(sse_format(0, status));
    for (;;) {
        // No message within the keep-alive time gives an empty result, and a comment is sent to
        // keep the connection in use.
        std::optional<json::object> msg = co_await stream->next(SSE_KEEPALIVE_SECONDS);
        if (!msg) {
            co_await out.write(sse_keepalive());
            continue;
        }
        co_await out.write(sse_format(0, *msg));
        if (stt_closing_event(*msg)) co_return;
    }
}

asio::awaitable<Response> stt_events(std::shared_ptr<SttShared> shared, Request& request)
{
    // Takes the stream and not the row, so a closing message can still be written after the row
    // has been removed.
    std::shared_ptr<SttStream> stream = shared->hub->get(stt_query_id(request));
    if (!stream) co_return stt_not_found();
    Response answer =
        Response::event_stream([stream](StreamWriter& out) { return stt_serve_events(stream, out); });
    co_return answer;
}

} // namespace

json::object stt_progress_event(std::int64_t done, std::int64_t total)
{
    std::int64_t percent = 0;
    // Multiplying as double keeps a large byte count from overflowing, and the cast cuts toward
    // zero: 2 of 3 is 66.67 and gives 66.
    if (total != 0) percent = static_cast<std::int64_t>(static_cast<double>(done) * 100.0 / static_cast<double>(total));
    return json::object{{"type", "download_progress"}, {"percent", percent}, {"downloaded", done}, {"total", total}};
}

void add_stt_routes(App& app, std::shared_ptr<SttHub> hub, std::shared_ptr<stt::SttService> service)
{
    auto shared = std::make_shared<SttShared>(SttShared{std::move(hub), std::move(service)});
    const RouteOptions post{.access = Access::Token, .check_origin = true};
    app.add_route(Method::Post, "/api/stt/start", [shared](Request& r) { return stt_start(shared, r); }, post);
    app.add_route(Method::Post, "/api/stt/audio", [shared](Request& r) { return stt_audio(shared, r); }, post);
    app.add_route(Method::Post, "/api/stt/stop", [shared](Request& r) { return stt_stop(shared, r); }, post);
    app.add_route(Method::Post, "/api/stt/cancel", [shared](Request& r) { return stt_cancel(shared, r); }, post);
    // A browser's EventSource cannot set request headers, so this route also takes the token in
    // the query.
    app.add_route(
        Method::Get, "/api/stt/events", [shared](Request& r) { return stt_events(shared, r); },
        RouteOptions{.access = Access::TokenHeaderOrQuery});
}

} // namespace quorv_ai_agent_vyn::web
