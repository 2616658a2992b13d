// The router event watch of a chat session. It holds the event cursor of
// each chat (event_cursor.hpp), the echo guard of the user messages the
// send path has just shown (echo_guard.hpp), the gap resync
// (event_resync.hpp), the reconciliation of finished runs
// (finished_runs.hpp) and the context poll (context_poll.hpp), and owns the
// chat the watch follows with its cursor, the watch loop with its transport
// and back-off, each run's start time on the router, and the adoption of a
// running run. Its cursor and echo members answer for those two parts,
// under the names callers know.
//
// Threads: the session's event loop only (the cursor's saves run on the
// worker pool).
//
// Order: the loop reads one event and has it applied before it reads the
// next; a cursor only moves forward (a gap is counted, then resynced from
// the router, and the cursor ends past it either way); one window of
// cursor notes leads to one debounced save.
//
// Ends: an EventWatch lives inside its session and never outlives it; it
// reaches the session through SessionContext and its siblings through the
// small interfaces they implement (LiveFeed, HistoryUpkeep, RunEndSends,
// ContextRefresh), by reference.
// Its loops run as the session's tasks (start_task holds the session),
// stop_background cancels them, and every entry point holds the session's
// guard (keep_alive); the adoption retries sleep holding nothing and end
// with the session (detached_ cancels them).
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"
#include "quorv_ai_agent_vyn/control/cloud/api_client.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_context.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_types.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/history_upkeep.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/live_feed.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/context_refresh.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/run_end_sends.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/cloud_import.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/echo_guard.hpp"
#include "quorv_ai_agent_vyn/control/session/watch/event_cursor.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/run_watch.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/send_watch.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/watch_cursor.hpp"
#include "quorv_ai_agent_vyn/control/session/watch/context_poll.hpp"
#include "quorv_ai_agent_vyn/control/session/watch/event_resync.hpp"
#include "quorv_ai_agent_vyn/control/session/watch/finished_runs.hpp"

namespace quorv_ai_agent_vyn::control {

/// What the watch loop hands each router UI event to, with the chat it
/// watches; it returns once the event is applied (bubble, messages, rows).
/// Until one is set the session's own event application runs (the live run
/// bubble); tests put a recording one in its place.
using UiEventApplication = std::function<boost::asio::awaitable<void>(boost::json::value event, std::string watch_tid)>;

/// How the watch reads the router's events: its event stream, or the
/// tunnel's watch after repeated stream failures.
enum class WatchTransport { Sse, Ws };

/// "sse" or "ws".
[[nodiscard]] std::string_view to_text(WatchTransport transport) noexcept;

class EventWatch final : public CloudImport,
                         public WatchCursor,
                         public RunWatch,
                         public SendWatch,
                         private WatchedSeq {
public:
    EventWatch(SessionContext& session, RunState& run, LiveFeed& live, HistoryUpkeep& history, RunEndSends& sends,
               ContextRefresh& panels) noexcept
        : session_(session), run_(run), live_(live), history_(history), sends_(sends), cursor_(session, session),
          echo_(session), resync_(session, live, history, cursor_, *this, *this),
          finished_(session, run, live, *this, *this), context_poll_(session, panels) {}
    EventWatch(const EventWatch&) = delete;
    EventWatch& operator=(const EventWatch&) = delete;

    // --- Figures ----------------------------------------------------------------------------

    /// The gaps the cursor met and the events they skipped, the transport,
    /// the reconnects, the streams opened (every one of them re-sends the
    /// chat's finished runs), and the cursor of the watched chat.
    [[nodiscard]] std::int64_t seq_gaps() const noexcept { return cursor_.gaps(); }
    [[nodiscard]] std::int64_t seq_gap_events() const noexcept { return cursor_.gap_events(); }
    [[nodiscard]] WatchTransport transport() const noexcept { return watch_transport_; }
    [[nodiscard]] std::int64_t watch_reconnects() const noexcept { return watch_reconnects_; }
    [[nodiscard]] std::uint64_t streams_opened() const noexcept { return streams_opened_; }
    [[nodiscard]] std::int64_t after_seq() const noexcept override { return after_seq_; }
    [[nodiscard]] bool context_poll_enabled() const noexcept { return context_poll_.enabled(); }
    /// The task of the event watch and of the context poll, running or
    /// ended; null before the first start.
    [[nodiscard]] const common::TaskPtr& watch_task() const noexcept { return watch_task_; }
    [[nodiscard]] const common::TaskPtr& context_task() const noexcept { return context_poll_.task(); }
    /// The repaint of a fast-tail chat's whole history, running or ended;
    /// null before the first.
    [[nodiscard]] const common::TaskPtr& full_repaint_task() const noexcept { return full_repaint_task_; }
    /// The stream failures in a row since the last good stream (the third
    /// moves the watch to the WebSocket), and how long an idle wait of the
    /// watch lasts, in seconds.
    [[nodiscard]] int sse_fail_streak() const noexcept { return sse_fail_streak_; }
    [[nodiscard]] double idle_poll_s() const noexcept { return watch_idle_poll_s_; }

    // --- The watched chat and the cursors ---------------------------------------------------

    /// The chat the watch was pointed at; "" when none is named.
    [[nodiscard]] const std::string& watch_task_id() const noexcept override { return watch_task_id_; }
    /// The chat the watch follows: the one named, else the state's chat, else "".
    [[nodiscard]] std::string watched_chat() const;
    /// The watch follows `chat` from its next subscription.
    void set_watched_chat(std::string chat) override { watch_task_id_ = std::move(chat); }
    /// No chat is named (the session leaves the chat it watched).
    void leave_chat() noexcept { watch_task_id_.clear(); }
    /// The cursors (EventCursor): the cursor of `tid`; 0 without an entry.
    [[nodiscard]] std::int64_t cursor_of(const std::string& tid) const override { return cursor_.of(tid); }
    [[nodiscard]] bool has_cursor(const std::string& tid) const override { return cursor_.has(tid); }
    /// The event number of the gap marked for a resync of `tid`, if one is.
    [[nodiscard]] std::optional<std::int64_t> gap_marked(const std::string& tid) const
    {
        return cursor_.gap_marked(tid);
    }
    /// The stored cursor of the started chat: `tid`'s cursor and the watch's are `seq`.
    void reset_cursor(const std::string& tid, std::int64_t seq);
    /// `tid`'s cursor is not known (its file could not be read): the watch
    /// reads it before it subscribes.
    void forget_cursor(const std::string& tid);
    void keep_cursor(const std::string& tid, std::int64_t seq) override { cursor_.keep(tid, seq); }
    /// The session points at `task_id`: its cursor is read from storage
    /// (worker pool) when it has none, and becomes the watch's cursor.
    boost::asio::awaitable<void> enter_chat(std::string task_id);
    /// Moves the cursor of `task_id` (blank: the watched chat) to `seq`
    /// (numbers of 0 and below move nothing; see EventCursor::note).
    void note_event_seq(std::int64_t seq, std::string task_id = {}) override;
    /// Saves the cursor of `task_id` (blank: the watched chat) at once; a
    /// failed write is logged.
    boost::asio::awaitable<void> flush_seq_now(std::string task_id) override;
    void note_seq_stored(const std::string& tid, std::int64_t value) override { cursor_.note_stored(tid, value); }

    // --- The echo of the user's messages: EchoGuard answers these -----------------------------

    [[nodiscard]] EchoGuard& echo() noexcept { return echo_; }
    void note_sent_user_item(std::string_view item_id) { echo_.note_sent_user_item(item_id); }
    [[nodiscard]] bool user_item_just_sent(std::string_view item_id) { return echo_.user_item_just_sent(item_id); }
    void note_posted_user_row(std::string task_id, std::string text, std::string row_id)
    {
        echo_.note_posted_user_row(std::move(task_id), std::move(text), std::move(row_id));
    }
    void note_posted_run(std::string_view row_id, std::string_view run_id) { echo_.note_posted_run(row_id, run_id); }
    [[nodiscard]] bool copy_awaits_answer(std::string_view task_id, std::string_view router_id, std::string_view run_id)
    {
        return echo_.copy_awaits_answer(task_id, router_id, run_id);
    }
    void forget_posted_user_row(std::string_view row_id) { echo_.forget_posted_user_row(row_id); }
    boost::asio::awaitable<std::optional<std::string>> posted_user_row_of(std::string task_id, std::string text,
                                                                          std::string router_id, std::string run_id)
    {
        return echo_.posted_user_row_of(std::move(task_id), std::move(text), std::move(router_id), std::move(run_id));
    }
    class PostedRowAnswer : public EchoGuard::PostedRowAnswer {
    public:
        PostedRowAnswer(EventWatch& watch, std::string row_id) noexcept
            : EchoGuard::PostedRowAnswer(watch.echo_, std::move(row_id)) {}
    };
    [[nodiscard]] std::set<std::string> posted_row_ids() const { return echo_.posted_row_ids(); }
    [[nodiscard]] std::set<std::string> unconfirmed_posted_rows() const { return echo_.unconfirmed_posted_rows(); }

    // --- The parts the watch owns and hands its cases to ----------------------------------

    /// The gap resync, which the watch hands the gaps its stream meets and
    /// the resyncs the router asks for.
    [[nodiscard]] GapResync& gap_resync() noexcept { return resync_; }
    /// The reconciliation of finished runs, which the adoption runs when the
    /// router's task runs nothing.
    [[nodiscard]] FinishedRunReconciler& finished_runs() noexcept { return finished_; }
    /// The context poll, started with the watch and stopped with its
    /// background work.
    [[nodiscard]] ContextPoll& context_poll() noexcept { return context_poll_; }

    // --- Runs ---------------------------------------------------------------------------------

    /// The run (trimmed; blank: nothing) streamed now: live in the run state.
    void note_live_run(std::string_view run_id) override;
    /// The run (trimmed) is live and streamed within LIVE_RUN_TTL_S.
    [[nodiscard]] bool run_recently_live(std::string_view run_id) const override;
    /// The run's start time on the router (ms since the epoch); 0 when not known.
    [[nodiscard]] std::int64_t run_started_at(const std::string& run_id) const override;
    void set_run_started_at(const std::string& run_id, std::int64_t ms) override { run_started_at_[run_id] = ms; }
    /// The start time recorded, else asked of the router and recorded; 0
    /// when none is known or the answer fails.
    boost::asio::awaitable<std::int64_t> load_run_started_at(std::string run_id);
    /// Unless recorded, fetches the run's start time in the background and
    /// sends it as a "ready_patch" while the run is still the session's.
    void sync_run_started_at(std::string_view run_id, std::string_view task_id = {}) override;
    /// The bookkeeping of a run's end: not live, its start time and
    /// snapshot gone (ByCaller: the caller removes it with the run's own
    /// writes), the billing snapshot sent when it was live, the full
    /// repaint of a fast-tail chat started once idle.
    void note_run_terminal(std::string_view run_id, SnapshotClear clear = SnapshotClear::Now) override;
    /// The run's finished row is in `task_id`'s transcript already (its
    /// replay is dropped); false for a run that still streams.
    boost::asio::awaitable<bool> run_already_shown(std::string run_id, std::string task_id) override;
    /// True when the re-sent final bubble `replay` on `task_id`'s stream
    /// would change nothing if applied: the session holds its run finished
    /// (marked, not streaming), the chat is the bound one, the event would
    /// not be timed as a send's first event and it lies behind the cursor. Such a
    /// replay is dropped unparsed; a chat with a long history gets one per
    /// finished run on every subscription.
    [[nodiscard]] bool replay_changes_nothing(const SseReplayCandidate& replay, const std::string& task_id) const;
    /// CloudImport: the router's UI transcript of the chat after `after_seq`.
    boost::asio::awaitable<Rows> import_from_cloud(std::string task_id, std::int64_t after_seq) override;

    // --- The watch ----------------------------------------------------------------------------

    void set_ui_event_application(UiEventApplication application);
    /// Whether the periodic context poll fetches; starts or stops nothing.
    void set_context_poll_enabled(bool enabled) noexcept { context_poll_.set_enabled(enabled); }
    /// Starts the event watch, the context poll and the file watch, each
    /// unless it runs; nothing without a state, signed out or on a draft
    /// chat. Never suspends.
    boost::asio::awaitable<void> start_watch() override;
    /// Ends the current wait of the watch loop (and the next, until a
    /// subscription or an idle wait takes the signal).
    void wake_watch() override;
    /// Brings the run state in line with the router's task record: attaches
    /// the UI to a running run, or finalizes what the session still shows.
    /// `allow_awaiting` lets it act while a send awaits its run and retries
    /// a failed lookup in the background. Errors of the task-state write
    /// and of the reconciliation reach the caller.
    boost::asio::awaitable<void> adopt_active_run(std::string task_id, bool allow_awaiting);
    boost::asio::awaitable<void> adopt_active_run();
    /// Cancels the event watch, the context poll and the file watch (not
    /// waiting) and forgets the watched chat.
    boost::asio::awaitable<void> stop_background();

    /// The router's side went away (refused, unresolvable, cut short, or
    /// one of BACKEND_RESTART_HINTS in the text).
    [[nodiscard]] static bool is_backend_restart_error(const std::exception_ptr& error);
    /// The event stream broke off (cut short, or one of SSE_TRANSPORT_HINTS).
    [[nodiscard]] static bool is_sse_transport_error(const std::exception_ptr& error);

private:
    // WatchedSeq: the gap resync moves the watched chat's cursor with the chat's.
    void raise_watched_seq(std::int64_t seq) noexcept override { after_seq_ = std::max(after_seq_, seq); }
    void restart_watched_seq() noexcept override { after_seq_ = 0; }

    boost::asio::awaitable<void> watch_loop();
    // watch_loop's steps. The tunnel awaited after a break that took it
    // down, announced ready when it is.
    boost::asio::awaitable<void> await_tunnel_back();
    // One subscription to `task_id`'s events after `after_seq`, each event
    // applied before the next is read, counted in `event_count`.
    boost::asio::awaitable<void> read_ui_events(std::string task_id, std::int64_t after_seq,
                                                std::int64_t& event_count);
    // The router says the chat runs nothing: the held run rechecked, a busy
    // session's run adopted, the chat switch followed (`what` names the
    // case in the log).
    boost::asio::awaitable<void> follow_quiet_router(std::string task_id, std::string_view what);
    // After a stream that ended without an error: true when the back-off
    // starts again.
    boost::asio::awaitable<bool> after_stream_end(std::string task_id, std::int64_t after_seq,
                                                  std::int64_t event_count);
    // After a stream that broke with `failure` (`text` in words): the
    // transport chosen, the tabs told, the wait; answers the next delay.
    boost::asio::awaitable<double> after_stream_failure(std::exception_ptr failure, std::string text,
                                                        std::string task_id, double delay);
    boost::asio::awaitable<void> watch_wait(double timeout);
    boost::asio::awaitable<bool> watch_stream_wanted(std::string task_id);
    boost::asio::awaitable<void> watch_idle_gate(std::string task_id);
    void follow_chat_switch(const std::string& task_id);
    boost::asio::awaitable<void> handle_ui_event(boost::json::value event, std::string watch_tid);
    // After a stream broke, or ended with nothing or with the router's word
    // that the task runs nothing: asks the router for the run the session
    // holds.
    // A run the router no longer has (its task names another or none, the
    // run answers 404) ends as failed, with its reply as far as it came, and
    // the queue goes on. Router failures reach the caller, and the check is
    // then still due.
    boost::asio::awaitable<void> recheck_held_run(std::string task_id);
    boost::asio::awaitable<void> release_lost_run(std::string run_id, std::string task_id);
    boost::asio::awaitable<void> push_run_started_at(std::string run_id, std::string task_id);
    void maybe_repaint_fast_tail();
    void schedule_adopt_retry(std::string_view task_id);

    SessionContext& session_;
    RunState& run_;
    LiveFeed& live_;
    HistoryUpkeep& history_;
    RunEndSends& sends_;

    EventCursor cursor_;
    EchoGuard echo_;
    GapResync resync_;
    FinishedRunReconciler finished_;
    ContextPoll context_poll_;
    std::int64_t after_seq_ = 0;  // the cursor of the watched chat
    common::TaskPtr watch_task_;
    std::shared_ptr<common::AsyncEvent> watch_wake_;  // made when the watch starts
    bool awaiting_tunnel_reconnect_ = false;
    bool recheck_run_ = false;  // a stream broke or came up empty while a run was held
    WatchTransport watch_transport_ = WatchTransport::Sse;
    std::int64_t watch_reconnects_ = 0;
    int sse_fail_streak_ = 0;
    double watch_idle_poll_s_ = WATCH_IDLE_POLL_S;
    int instant_done_streak_ = 0;
    std::string watch_task_id_;
    // The chats whose stored state this process has looked at for a run
    // left under way (such a chat gets one stream whatever the task record
    // says: it brings the run's end).
    std::set<std::string> caught_up_chats_;
    // Streams opened so far, and the held run last left to the stream with
    // the count then: a run the router finished whose end lies past the
    // cursor is ended by a stream, and by the adoption only once a stream
    // opened since has not brought it.
    std::uint64_t streams_opened_ = 0;
    std::pair<std::string, std::uint64_t> left_to_stream_;
    std::map<std::string, std::int64_t> run_started_at_;  // ms since the epoch
    UiEventApplication ui_event_application_;
    // The event that failed last (chat and seq) and how often in a row.
    std::string failing_event_key_;
    int failing_event_count_ = 0;
    common::TaskPtr full_repaint_task_;  // the repaint of a fast tail chat once the session is idle
    // Detached work (adoption retries) that ends with the session.
    common::CancellationScope detached_;
};

} // namespace quorv_ai_agent_vyn::control
