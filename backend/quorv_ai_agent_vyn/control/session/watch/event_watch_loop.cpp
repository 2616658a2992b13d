// The router event watch: one loop per session that follows the watched
// chat's UI events over the agent client's event stream (the tunnel's watch
// after repeated stream failures), hands them one at a time to the event
// application, and decides after each subscription what comes next; its
// start (with the context poll alongside), gates, wake and stop.

#include "quorv_ai_agent_vyn/control/session/watch/event_watch.hpp"

#include <exception>
#include <optional>
#include <random>
#include <span>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/net/http_errors.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;
using chat_controller_detail::seconds;

namespace {

// Bounds both waits for the tunnel: the one right after a failure and the one before the next
// subscription. Running out ends the wait, not the watch, which then tries to subscribe anyway.
constexpr double TUNNEL_READY_WAIT_S = 90.0;
// Generic failures double the delay from here up to BACKOFF_MAX_S: 0.5, 1, 2, 4, 8, then min(16,
// 15) = 15 s for each further one. A tunnel or backend error sets it back to this value.
constexpr double BACKOFF_START_S = 0.5;
constexpr double BACKOFF_MAX_S = 15.0;
// An event whose application fails this often in a row is passed over.
constexpr int POISON_EVENT_FAILURES = 3;

// Adds 0 to 0.25 s to a retry wait, so that sessions cut off at the same moment do not all come
// back at the same moment.
double jitter()
{
    // One generator per thread, seeded at its first use: drawing a number changes the generator's
    // state, and this way no lock is needed for it.
    thread_local std::minstd_rand rng{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 0.25)(rng);
}

// Only the text is lowered, so a hint has to be written in lower case to match: "Service
// UNAVAILABLE" is found by "unavailable", not by "Unavailable".
bool has_hint(std::string_view text, std::span<const std::string_view> hints)
{
    const std::string lowered = common::lower(text);
    for (std::string_view hint : hints) {
        if (lowered.find(hint) != std::string::npos)
            return true;
    }
    return false;
}

// The transport failure the chat API clients kept, if any.
std::optional<common::HttpErrorKind> transport_kind_of(const std::exception_ptr& error)
{
    // Rethrowing is how the stored exception's type is found out. The pointer must not be null,
    // since rethrowing a null one is undefined; both classifiers check that before they call this.
    try {
        std::rethrow_exception(error);
    } catch (const ApiStreamError& e) {
        return e.transport_kind();
    } catch (const ApiError& e) {
        return e.transport_kind();
    } catch (const common::HttpError& e) {
        return e.kind();
    } catch (...) {
    }
    return std::nullopt;
}

// How a subscription ended.
struct StreamEnd {
    // Generic is the default, so an error that no handler in classify_end singles out ends in the
    // back-off path of the loop.
    enum class Kind { Evicted, Resync, Done, NonRetryable, Generic } kind = Kind::Generic;
    std::string task_id;
    std::int64_t seq = 0;
    std::string reason;
    // The seq the router named as its last when it ended the stream. The loop compares it with the
    // chat's own cursor; 0 moves nothing.
    std::int64_t last_seq = 0;
    int status = 0;
    std::string text;
};

// Turns the exception that ended a subscription into plain data, so that the loop can switch on
// the kind and co_await in each branch, which a catch handler does not allow. The error must not
// be null. Handlers are tried from top to bottom, so a type derived from another one listed here
// has to stand before it.
StreamEnd classify_end(const std::exception_ptr& error)
{
    StreamEnd end;
    end.text = common::error_text(error);
    try {
        std::rethrow_exception(error);
    } catch (const tunnel::TaskEvictedError& e) {
        end.kind = StreamEnd::Kind::Evicted;
        end.task_id = e.task_id();
    } catch (const SseResyncRequested& e) {
        end.kind = StreamEnd::Kind::Resync;
        end.task_id = e.task_id();
        end.seq = e.seq();
    } catch (const SseDoneError& e) {
        end.kind = StreamEnd::Kind::Done;
        end.task_id = e.task_id();
        // An end without a reason becomes "done", which is not among the calm reasons: the loop
        // subscribes again after 0.2 s and does not treat the chat as idle.
        end.reason = e.reason().empty() ? std::string("done") : e.reason();
        end.last_seq = e.last_seq();
    } catch (const ApiError& e) {
        end.status = e.status();
        // A retryable API error keeps the kind Generic and is retried with back-off; only the
        // others stop the watch. The status is kept in both cases.
        if (!e.retryable())
            end.kind = StreamEnd::Kind::NonRetryable;
    } catch (const common::UnsafeIdError&) {
        // A chat id that cannot travel as a path segment never will.
        end.kind = StreamEnd::Kind::NonRetryable;
    } catch (...) {
    }
    return end;
}

// Reasons by which the router says that nothing is running for the task. They lead to the longer
// wait and to a check of the held run; any other reason means a quick new subscription.
bool is_calm_reason(std::string_view reason)
{
    return reason == "terminal" || reason == "gate" || reason == "absent";
}

// The text that identifies an event's seq for the poison count.
std::string seq_text(const json::value& event)
{
    // The value is written as JSON, so the string "4" and the number 4 count as different events.
    // Events without a seq all give "none" and therefore share one failure count within a chat.
    const json::value* seq = event.is_object() ? event.as_object().if_contains("seq") : nullptr;
    return seq ? common::dumps(*seq) : std::string("none");
}

} // namespace

// --- Classifiers ------------------------------------------------------------------

bool EventWatch::is_backend_restart_error(const std::exception_ptr& error)
{
    if (!error)
        return false;
    // A kept kind outside these three, a time-out for example, does not settle the matter: the
    // error's text is still searched for the hints below.
    if (auto kind = transport_kind_of(error)) {
        // The router's side went away: refused, unresolvable, or cut short.
        if (*kind == common::HttpErrorKind::Connect || *kind == common::HttpErrorKind::Resolve ||
            *kind == common::HttpErrorKind::EarlyEnd)
            return true;
    }
    return has_hint(common::error_text(error), BACKEND_RESTART_HINTS);
}

// A stream cut short (EarlyEnd) satisfies this test and is_backend_restart_error alike.
// after_stream_failure therefore looks at this one first, so that a plain cut on SSE does not
// announce a reconnect to the tabs.
bool EventWatch::is_sse_transport_error(const std::exception_ptr& error)
{
    if (!error)
        return false;
    if (auto kind = transport_kind_of(error); kind && *kind == common::HttpErrorKind::EarlyEnd)
        return true;
    return has_hint(common::error_text(error), SSE_TRANSPORT_HINTS);
}

// --- Start, wake, waits and gates ------------------------------------------------

void EventWatch::set_ui_event_application(UiEventApplication application)
{
    ui_event_application_ = std::move(application);
}

boost::asio::awaitable<void> EventWatch::start_watch()
{
    if (!session_.state() || session_.is_local_mode() || is_draft_task_id(session_.state()->task_id))
        co_return;
    // Makes the call repeatable: while a loop runs, a second start opens no second subscription
    // that would apply the same events twice.
    if (common::is_running(watch_task_))
        co_return;
    // Created before the loop's task, and kept when the loop is started again, so that wake_watch
    // and the waits share one signal.
    if (!watch_wake_)
        watch_wake_ = std::make_shared<common::AsyncEvent>();
    watch_task_ = session_.start_task(watch_loop(), "watch loop");
    context_poll_.start();
    session_.start_fs_watcher();
}

void EventWatch::wake_watch()
{
    // A wake means that something is expected to happen, so the hold-off after two empty ends must
    // not delay the next stream.
    instant_done_streak_ = 0;
    if (watch_wake_)
        watch_wake_->set();
}

boost::asio::awaitable<void> EventWatch::watch_wait(double timeout)
{
    // Held: the signal must outlive the race even if it were replaced.
    std::shared_ptr<common::AsyncEvent> wake = watch_wake_;
    // Without a wake signal this is a plain sleep. With one, whichever comes first ends the wait,
    // and the caller is not told which it was. The signal is not cleared here, so a wake that came
    // earlier also ends the wait.
    if (!wake) {
        co_await session_.clock().sleep_for(seconds(timeout));
        co_return;
    }
    auto woken = wake->wait();
    auto slept = session_.clock().sleep_for(seconds(timeout));
    co_await common::race(std::move(woken), std::move(slept));
}

boost::asio::awaitable<void> EventWatch::watch_idle_gate(std::string /*task_id*/)
{
    // The signal is cleared only after the wait, which uses it up: the loop goes back to its gate
    // once for this wake, and the next idle wait lasts its full time again unless another wake
    // comes.
    co_await watch_wait(watch_idle_poll_s_);
    if (watch_wake_)
        watch_wake_->clear();
}

boost::asio::awaitable<bool> EventWatch::watch_stream_wanted(std::string task_id)
{
    auto self = session_.keep_alive();
    // A run in flight settles the question without asking the router, and comes before the
    // hold-off below, so a send does not wait behind the streak of empty ends.
    if (run_.in_flight())
        co_return true;
    // Two calm ends in a row without an event mean that the router closes each stream at once.
    // Answering false a single time puts one idle wait in between; the streak starts again from 0,
    // so the next pass asks normally.
    if (instant_done_streak_ >= 2) {
        instant_done_streak_ = 0;
        log().debug("watch hot-done hold off task={}; next poll after idle", task_id);
        co_return false;
    }
    const std::string tid = common::strip(task_id);
    if (tid.empty() || is_draft_task_id(tid))
        co_return false;
    // A chat whose stored state still says a run was under way (the process
    // that ran it ended before the run did) gets one stream in this process
    // whatever the task record says: the run's events past the stored
    // cursor, or the router's replay of its final bubble, are what finish
    // its row. A caught-up chat's stream ends at once.
    if (caught_up_chats_.insert(tid).second) {
        bool left_running = false;
        auto read = [this, &tid, &left_running] {
            left_running = common::member_flag(load_task_state(tid, MetaRoot(session_.store())), "busy");
        };
        // The state is read on the pool to keep the blocking read off the session's loop. The
        // lambda refers to locals of this coroutine, which stay alive because the result is
        // awaited before they go.
        auto reading = common::run_on_pool(session_.pool(), std::move(read));
        // A failed read is only logged and counts as not left running. The chat is already in
        // caught_up_chats_, so the read is not tried again; the task lookup below decides instead.
        if (std::optional<std::string> unreadable = co_await common::failure_of(std::move(reading)))
            log().debug("watch state read failed task={}: {}", tid, *unreadable);
        if (left_running)
            co_return true;
    }
    std::optional<json::object> task;
    std::exception_ptr failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
        std::shared_ptr<AgentClient> agent = session_.agent_required();
        task = co_await agent->get_task(tid);
    }());
    // A failed lookup means "not wanted" and no error message: the loop waits out the idle time
    // and asks again.
    if (failure) {
        log().debug("watch idle poll get_task failed task={}: {}", tid, chat_controller_detail::error_text(failure));
        co_return false;
    }
    // A missing task, a missing field and a blank run id all mean that no run is active.
    const json::value* active = task ? task->if_contains("active_run_id") : nullptr;
    co_return active && !common::strip(common::text_or_empty(active)).empty();
}

void EventWatch::follow_chat_switch(const std::string& task_id)
{
    const std::string shown = session_.state() ? session_.state()->task_id : std::string();
    // The watch stays with its chat while the session is busy or still awaits an answer for a
    // chat, because the events of that run arrive on the chat watched now.
    if (run_.busy() || !run_.awaited_chat().empty() || shown == task_id || is_draft_task_id(shown))
        return;
    watch_task_id_ = shown;
    // Setting the signal ends the caller's next watch_wait at once, so the newly shown chat need
    // not wait out the old one's pause.
    if (watch_wake_)
        watch_wake_->set();
}

// --- Event application -------------------------------------------------------------

boost::asio::awaitable<void> EventWatch::handle_ui_event(json::value event, std::string watch_tid)
{
    // The chat is part of the key because seqs are counted per chat: seq 2 of one chat must not
    // add to the failures of seq 2 of another.
    const std::string key = watch_tid + "\n" + seq_text(event);
    // A copy: the application may be replaced while this event is applied.
    UiEventApplication application = ui_event_application_;
    std::exception_ptr failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
        if (application) {
            auto applying = application(event, watch_tid);
            co_await std::move(applying);
        } else {
            auto applying = live_.apply_ui_event(event, watch_tid);
            co_await std::move(applying);
        }
    }());
    if (!failure) {
        // Only the failing event's own success clears the count. Another event applied in between,
        // a replayed one for example, leaves it, so the count still reaches its limit.
        if (key == failing_event_key_) {
            failing_event_key_.clear();
            failing_event_count_ = 0;
        }
        co_return;
    }
    if (key == failing_event_key_) {
        ++failing_event_count_;
    } else {
        failing_event_key_ = key;
        failing_event_count_ = 1;
    }
    // The first two failures go on to the loop, which backs off and subscribes again from the
    // unmoved cursor, so the same event returns. The third falls through and reading goes on in
    // the same stream.
    if (failing_event_count_ < POISON_EVENT_FAILURES)
        std::rethrow_exception(failure);
    // Subscribing again from the same cursor would meet the same event for
    // ever: it is passed over and the cursor moves past it.
    log().warn("watch passed over an event that failed {} times task={} seq={}: {}", failing_event_count_, watch_tid,
               seq_text(event), chat_controller_detail::error_text(failure));
    failing_event_key_.clear();
    failing_event_count_ = 0;
    // Only a positive number can move the cursor. For a seq such as "abc" it stays, and the next
    // numbered event of the stream carries it past.
    const json::value* seq = event.is_object() ? event.as_object().if_contains("seq") : nullptr;
    if (auto number = seq ? common::py_int_or_none(*seq) : std::nullopt; number && *number > 0)
        note_event_seq(*number, watch_tid);
}

// --- The loop ------------------------------------------------------------------------

boost::asio::awaitable<void> EventWatch::await_tunnel_back()
{
    // Stays true when there is no tunnel at all: nothing is waited for, and the "ready" that
    // answers the earlier "reconnecting" is still sent.
    bool ready_now = true;
    if (session_.shared_tunnel() && session_.shared_tunnel()->tunnel) {
        // The copy keeps the client alive during the wait, even if the session's shared tunnel is
        // replaced meanwhile.
        std::shared_ptr<tunnel::TunnelClient> tunnel = session_.shared_tunnel()->tunnel;
        try {
            co_await tunnel->wait_ready(TUNNEL_READY_WAIT_S);
        } catch (const tunnel::TunnelReadyTimeout&) {
            ready_now = false;
        }
    }
    // Cleared after a time-out too, so the subscription is tried and its own failure sets the flag
    // again. An exception other than the time-out leaves before this line and keeps the flag set.
    awaiting_tunnel_reconnect_ = false;
    // A tunnel still down is not announced ready: the tabs would
    // show Online while it is not. The hub tells them once it
    // opens.
    if (ready_now) {
        json::object ready{{"type", "tunnel"}, {"state", "ready"}};
        co_await session_.emit(ready);
    }
}

// Opens one subscription and applies its events until it ends. A normal end returns; a failure of
// the stream or of an event throws. event_count is a reference, so the loop still knows how many
// events came when this ends by an exception.
boost::asio::awaitable<void> EventWatch::read_ui_events(std::string task_id, std::int64_t after_seq,
                                                      std::int64_t& event_count)
{
    const bool tunnel_available = session_.shared_tunnel() && session_.shared_tunnel()->tunnel;
    ++streams_opened_;
    std::optional<UiEventStream> sse;
    std::optional<tunnel::TunnelWatch> ws;
    // The fallback holds only while a tunnel exists. Without one this stream is opened over SSE,
    // and watch_transport_ itself is left as it is.
    if (watch_transport_ == WatchTransport::Ws && tunnel_available)
        ws.emplace(session_.shared_tunnel()->tunnel->watch_ui_events(task_id, after_seq));
    else
        sse.emplace(session_.agent_required()->watch_ui_events(task_id, after_seq));
    // Replays of runs held finished go unparsed; they still count as
    // events the stream delivered.
    if (sse && !ui_event_application_) {
        // The filter is set only when no replacement application is in place, since such an
        // application is to see each event. Returning true skips the replay; counting it keeps a
        // stream of nothing but skipped replays from looking like an idle one.
        sse->set_replay_filter([this, task_id, &event_count](const SseReplayCandidate& replay) {
            if (!replay_changes_nothing(replay, task_id))
                return false;
            ++event_count;
            return true;
        });
    }
    while (true) {
        std::optional<json::value> event;
        if (sse)
            event = co_await sse->next();
        else
            event = co_await ws->next();
        if (!event)
            break;
        ++event_count;
        // Awaited before the next event is read: events take effect in stream order, and a failing
        // event stops the reading before a later one can move the cursor past it.
        auto applying = handle_ui_event(std::move(*event), task_id);
        co_await std::move(applying);
    }
}

// Run when the router has nothing to send for the task. The order matters: adoption may find the
// held run finished and release the session, and only a session that is no longer busy lets
// follow_chat_switch move on.
boost::asio::awaitable<void> EventWatch::follow_quiet_router(std::string task_id, std::string_view what)
{
    if (!run_.active_run().empty())
        recheck_run_ = true;
    // Adoption is tried only while this is still the watched chat. Its failure is logged and
    // dropped, since a later quiet stream leads here again.
    if (run_.busy() && common::strip(watch_task_id_) == task_id) {
        auto adopting = adopt_active_run(task_id, true);
        std::optional<std::string> adopt_failed = co_await common::failure_of(std::move(adopting));
        if (adopt_failed)
            log().debug("{} adopt failed: {}", what, *adopt_failed);
    }
    follow_chat_switch(task_id);
}

// Returns whether the retry delay goes back to its start. Only the case where the stream is no
// longer wanted gives false.
boost::asio::awaitable<bool> EventWatch::after_stream_end(std::string task_id, std::int64_t after_seq,
                                                        std::int64_t event_count)
{
    // A gap noticed while events were applied is handled before anything else, and without a wait:
    // the resync fetches what the stream skipped, then the loop subscribes again.
    if (const std::optional<std::int64_t> gap = cursor_.take_gap(task_id)) {
        const std::int64_t gap_seq = *gap;
        log().warn("watch local gap resync task={} seq={}", task_id, gap_seq);
        auto resync = resync_.resync_after_gap(task_id, gap_seq);
        std::optional<std::string> resync_failed = co_await common::failure_of(std::move(resync));
        if (resync_failed)
            log().debug("watch gap resync failed; will retry: {}", *resync_failed);
        co_return true;
    }
    const bool still_wanted = co_await watch_stream_wanted(task_id);
    if (!still_wanted) {
        co_await watch_idle_gate(task_id);
        co_return false;
    }
    if (watch_transport_ == WatchTransport::Ws)
        log().info("watch ws stream ended normally task={}; trying sse again", task_id);
    // A normal end with the stream still wanted leads back to SSE, also from the tunnel's watch,
    // with a fresh count of three failures before the next fallback.
    watch_transport_ = WatchTransport::Sse;
    sse_fail_streak_ = 0;
    // Nothing came and nobody else moved the cursor. Subscribed after 40 with the cursor still at
    // 40, for example, the loop pauses 0.8 s when busy and 2 s when not, or it would open streams
    // in a tight circle.
    const bool idle_tip = event_count == 0 && after_seq == cursor_of(task_id);
    if (idle_tip) {
        log().debug("watch_ui_events idle tip task={} after_seq={}; backoff", task_id, after_seq);
        co_await follow_quiet_router(task_id, "idle-tip");
        co_await watch_wait(run_.busy() ? 0.8 : 2.0);
        co_return true;
    }
    log().debug("watch_ui_events ended task={} after_seq={} events={}; restarting", task_id,
                cursor_of(task_id), event_count);
    co_await watch_wait(0.2);
    co_return true;
}

// Decides how to go on after an error with no special meaning: which transport comes next, what
// the tabs are told and how long to wait. Returns the delay for the next failure, which the loop
// keeps between calls.
boost::asio::awaitable<double> EventWatch::after_stream_failure(std::exception_ptr failure, std::string text,
                                                              std::string task_id, double delay)
{
    log().warn("watch loop error: {}; retry in {:.1f}s", text, delay);
    // Only a named run can be asked about, so the recheck is requested only then; the loop does it
    // before its next subscription.
    if (!run_.active_run().empty())
        recheck_run_ = true;
    const bool tunnel_err = common::lower(text).find("tunnel disconnected") != std::string::npos;
    const bool backend_err = is_backend_restart_error(failure);
    const bool sse_transport_err = watch_transport_ == WatchTransport::Sse && is_sse_transport_error(failure);
    ++watch_reconnects_;
    const bool tunnel_available = session_.shared_tunnel() && session_.shared_tunnel()->tunnel;
    // A cut SSE stream is ordinary: no message goes to the tabs, the wait is 0.5 to 0.75 s and the
    // back-off stays unchanged. The third one in a row moves the watch to the tunnel, if there is
    // one.
    if (sse_transport_err) {
        ++sse_fail_streak_;
        if (tunnel_available && sse_fail_streak_ >= 3) {
            log().warn("watch: {} SSE failures -> WS fallback task={}", sse_fail_streak_, task_id);
            watch_transport_ = WatchTransport::Ws;
            sse_fail_streak_ = 0;
        }
        co_await watch_wait(0.5 + jitter());
        co_return delay;
    }
    // Other SSE errors count towards the same three. Tunnel and backend errors do not, because the
    // tunnel's watch would meet the same outage.
    if (watch_transport_ == WatchTransport::Sse && tunnel_available && !tunnel_err && !backend_err) {
        ++sse_fail_streak_;
        if (sse_fail_streak_ >= 3) {
            log().warn("watch: {} SSE failures -> WS fallback task={}", sse_fail_streak_, task_id);
            watch_transport_ = WatchTransport::Ws;
            sse_fail_streak_ = 0;
        }
    } else {
        sse_fail_streak_ = 0;
    }
    if (tunnel_err || backend_err) {
        // Makes the next pass of the loop go through await_tunnel_back, which sends the "ready"
        // belonging to the "reconnecting" below.
        awaiting_tunnel_reconnect_ = true;
        json::object notice{{"type", "tunnel"},
                            {"state", "reconnecting"},
                            {"message", backend_err ? "Cloud connection reconnecting…" : "Cloud tunnel reconnecting…"}};
        co_await session_.emit(notice);
        delay = BACKOFF_START_S;
        if (session_.shared_tunnel() && session_.shared_tunnel()->tunnel) {
            std::shared_ptr<tunnel::TunnelClient> tunnel = session_.shared_tunnel()->tunnel;
            auto ready = tunnel->wait_ready(TUNNEL_READY_WAIT_S);
            // A time-out here is dropped on purpose: the loop goes on, and await_tunnel_back waits
            // once more before it subscribes.
            std::optional<std::string> ignored = co_await common::failure_of(std::move(ready));
            (void)ignored;
        }
    } else {
        json::object error{{"type", "error"}, {"message", "event stream interrupted; retrying"}, {"recoverable", true}};
        co_await session_.emit(error);
    }
    // The wait uses the delay handed in; the doubled one applies to the next failure. With 8 s in,
    // it waits 8 to 8.25 s and returns 15.
    co_await watch_wait(delay + jitter());
    co_return tunnel_err || backend_err ? delay : std::min(delay * 2, BACKOFF_MAX_S);
}

boost::asio::awaitable<void> EventWatch::watch_loop()
{
    // Holds the session for as long as this coroutine exists, since it uses the session's members
    // after each suspension.
    auto self = session_.keep_alive();
    double delay = BACKOFF_START_S;
    while (true) {
        // 1. The chat.
        if (!session_.state())
            co_return;
        // The watched chat takes precedence over the one the session shows, so a change of chat in
        // the session does not redirect the watch by itself; follow_chat_switch does that when
        // nothing is running.
        const std::string task_id = !watch_task_id_.empty() ? watch_task_id_ : session_.state()->task_id;
        watch_task_id_ = task_id;
        if (is_draft_task_id(task_id))
            co_return;
        // 2. The gate.
        const bool wanted = co_await watch_stream_wanted(task_id);
        if (!wanted) {
            co_await watch_idle_gate(task_id);
            continue;
        }

        std::int64_t after_seq = cursor_of(task_id);
        std::int64_t event_count = 0;
        // Everything from the preparation to the last event is caught together, so a failed cursor
        // read or recheck is classified like a broken stream and does not end the task. The wake
        // signal is cleared before subscribing: a wake that arrives during the stream still
        // shortens the wait after it.
        std::exception_ptr failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
            // 3. Prepare.
            if (watch_wake_)
                watch_wake_->clear();
            // A cursor not read yet (its host could not be reached) is read
            // first; failing, the loop retries as after a broken stream.
            if (!cursor_.has(task_id)) {
                // The local copy has to follow the loaded cursor, because it is what the
                // subscription starts from and what the idle test compares later.
                after_seq = co_await cursor_.load(task_id);
                after_seq_ = after_seq;
            }
            if (awaiting_tunnel_reconnect_)
                co_await await_tunnel_back();
            // A broken stream may mean the router restarted and lost the run.
            if (recheck_run_) {
                auto rechecking = recheck_held_run(task_id);
                co_await std::move(rechecking);
            }
            // 4. Subscribe; 5. read, one event applied before the next is read.
            co_await read_ui_events(task_id, after_seq, event_count);
        }());

        if (!failure) {
            // 6. Normal end.
            if (co_await after_stream_end(task_id, after_seq, event_count))
                delay = BACKOFF_START_S;
            continue;
        }

        // 7. Error end.
        const StreamEnd end = classify_end(failure);
        // Each kind but Generic either ends the loop or starts its next pass from within the
        // switch; only Generic reaches the back-off below it.
        switch (end.kind) {
        case StreamEnd::Kind::Evicted:
            log().info("watch stopped: task evicted by another client task={}", end.task_id);
            // Clearing the watched chat before leaving lets a later start_watch begin with the
            // chat the session shows at that time.
            watch_task_id_.clear();
            co_return;
        case StreamEnd::Kind::Resync: {
            log().warn("watch sse resync requested task={} seq={}", end.task_id, end.seq);
            auto resync = resync_.resync_after_gap(end.task_id, end.seq);
            std::optional<std::string> resync_failed = co_await common::failure_of(std::move(resync));
            if (resync_failed)
                log().debug("sse resync failed; will retry on next loop: {}", *resync_failed);
            delay = BACKOFF_START_S;
            continue;
        }
        case StreamEnd::Kind::Done: {
            // The router's last seq is compared in both directions. With the cursor at 40, a last
            // seq of 57 moves it to 57 and saves it at once, while 25 means that the router's
            // count is behind, and the chat is reset to it.
            if (end.last_seq > cursor_of(task_id)) {
                note_event_seq(end.last_seq, task_id);
                co_await flush_seq_now(task_id);
            } else if (end.last_seq > 0 && end.last_seq < cursor_of(task_id)) {
                auto resetting = resync_.resync_behind_router(task_id, end.last_seq);
                co_await std::move(resetting);
            }
            const bool calm = is_calm_reason(end.reason);
            // Only calm ends without a single event add to the streak; any other end starts it
            // from 0. At 2 the next gate holds the stream back once, unless a run is in flight.
            instant_done_streak_ = event_count == 0 && calm ? instant_done_streak_ + 1 : 0;
            if (calm) {
                log().debug("watch sse done task={} reason={} last_seq={} events={}", task_id, end.reason,
                            end.last_seq, event_count);
                // The router says the task runs nothing: the held run may be
                // one it lost.
                co_await follow_quiet_router(task_id, "done-follow");
                if (instant_done_streak_ >= 2 && !run_.busy())
                    log().debug("watch hot-done streak={} task={}; hold next stream", instant_done_streak_, task_id);
                co_await watch_wait(run_.busy() ? 0.8 : 2.0);
                continue;
            }
            log().debug("watch sse done task={} reason={} events={}; restarting", task_id, end.reason, event_count);
            co_await watch_wait(0.2);
            continue;
        }
        case StreamEnd::Kind::NonRetryable:
            log().warn("watch stopped: api.chat non-retryable error {} task={}", end.status, task_id);
            watch_task_id_.clear();
            co_return;
        case StreamEnd::Kind::Generic:
            break;
        }

        // 9. Generic error.
        delay = co_await after_stream_failure(failure, end.text, task_id, delay);
    }
}

} // namespace quorv_ai_agent_vyn::control
