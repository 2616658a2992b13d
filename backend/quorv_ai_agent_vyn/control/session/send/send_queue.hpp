// The send road of a chat session: one message of a tab refused, queued
// behind a busy session or sent at once; its execution under the busy claim
// (a draft turned into a router task, the tunnel bound, the user row
// written, the message posted, its run recorded); the queue of messages
// that wait while a run is busy, how the tabs see it, its removal by the
// user and the drain that sends it one message per run, retrying a refusal
// before the commit after a back-off; and the footer's billing summary.
//
// Owns the queue, the drain's flag and its two tasks (the drain, the
// back-off timer), the ids of the messages in flight (committed, removed
// by the user, stopped by the user, the one being sent), the time of the
// last accepted post (the first-event probe of the live run reads it) and
// the kept billing summary.
//
// Threads: the session's event loop only; storage work runs on the
// session's worker pool.
//
// Order: the queue is changed only under the session's lock or in one step
// between two waits; a chat switch waits for a draft's whole turn (the
// switch lock). One drain at a time: it runs while no run, send or
// back-off holds the session, and schedules the next once its message is
// through. A message the user removed or stopped is never put back.
//
// Lifetime: a SendQueue lives inside its session and never outlives it; it
// reaches the session through SessionContext and its siblings through the
// small interfaces they implement (SendWatch and the echo guard of the watch,
// LiveClaim, TailLimit, KnownChats), by reference.
// Its entry points hold the session's guard (keep_alive), and the drain and
// the back-off run as the session's tasks (start_task), which keep it alive
// until they end; a chat switch with nothing in flight cancels the
// drain (leave_chat), a dequeue or a clear the back-off.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_context.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/tail_limit.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/live_claim.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/known_chats.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/next_turn.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/run_end_sends.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/echo_guard.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/send_watch.hpp"

namespace quorv_ai_agent_vyn::control {

/// One outbound user message waiting in the send queue.
struct SendQueueEntry {
    std::string id;
    std::string msg_id;
    std::string text;
    boost::json::array attachments;
    std::string originating_client_id;
    std::string task_id;
    std::int64_t attempts = 0;
};

/// What the tabs are shown of a message's attachments: per record its
/// "name", "content_type" and "size" (bytes of the decoded body), never the
/// body, which stays in the queue entry until the message goes out or back.
[[nodiscard]] boost::json::array attachment_views(const boost::json::array& attachments);

/// The drain's waits after a refused send, by the message's attempts: the
/// first refusal waits the first delay, each further one the next, the last
/// for every refusal after it.
inline constexpr std::array<double, 4> DRAIN_BACKOFF_DELAYS{5.0, 15.0, 30.0, 60.0};

/// The back-off before the drain tries a message refused `attempts` times
/// again (none yet counts as one).
[[nodiscard]] double drain_backoff_delay(std::int64_t attempts) noexcept;

/// Hands one "dequeue_restore", bodies and all, to the tab that asked for it.
using RestoreReply = std::function<boost::asio::awaitable<void>(boost::json::object)>;

/// One message a tab sends.
struct SendCommand {
    std::string text;
    /// The attachment records; null for none. Anything but a list is
    /// refused.
    boost::json::value attachments;
    std::string originating_client_id;
    /// The chat the tab shows; blank: the session's chat.
    std::string task_id;
    /// The tab's id of the message; blank: a new one is made.
    std::string msg_id;
};

/// Where one send stopped: "pre_commit" (nothing stored, may be offered
/// again), "committed" (the user row is stored) or "consumed" (refused for
/// good).
/// The refusal code of a send to a workspace whose folder is gone.
inline constexpr std::string_view WORKSPACE_MISSING = "workspace_missing";

struct SendOutcome {
    bool accepted = false;
    std::string phase;
    /// The answer's error code when it is not the usual one ("send_failed").
    std::string error = {};
    /// The service's own words for a refusal.
    std::string detail = {};
};

class SendQueue final : public RunEndSends, public NextTurn {
public:
    SendQueue(SessionContext& session, RunState& run, SendWatch& watch, EchoGuard& echo, LiveClaim& live,
              TailLimit& tail, KnownChats& chats) noexcept
        : session_(session), run_(run), watch_(watch), echo_(echo), live_(live), tail_(tail), chats_(chats) {}
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    /// The "queue_updated" message of the queue as it stands (no "task_id").
    [[nodiscard]] boost::json::object queue_envelope() const;
    /// Sends queue_envelope() to the tabs, stamped with the current chat.
    boost::asio::awaitable<void> emit_queue_updated();
    /// Empties the queue (its messages are never retried) and stops a
    /// pending drain back-off; sends nothing.
    void clear_send_queue();
    /// Takes one message of a tab: refuses it (empty, an unusable chat id or
    /// attachments, no state, signed out, a full queue), queues it while a
    /// run, a send or older messages are under way, or claims the session
    /// and sends it at once. Answers the send result record the tab's
    /// "send_ack" is built from. An error of the send after the claim gives
    /// the claim back (idle status) and then reaches the caller.
    boost::asio::awaitable<boost::json::object> send(SendCommand command);
    /// Takes the queued entry `item_id` (trimmed) back out of the queue: one
    /// "dequeue_restore" per removed entry, then "queue_updated"; a pending
    /// drain back-off is stopped. False, and nothing sent, when no entry
    /// has that id (also for the message the drain is sending). With a
    /// `reply` the restore, which alone carries the attachment bodies, goes
    /// to the asking tab only; without one to every tab.
    boost::asio::awaitable<bool> dequeue_send(std::string item_id, RestoreReply reply = {});
    /// The signed-in user's billing summary from the router, kept when it
    /// holds anything; a failed or empty answer gives the kept one, else {}.
    /// Never fails but for cancellation.
    boost::asio::awaitable<boost::json::object> get_billing_summary();
    /// Sends the billing summary ("billing") when there is one; a failed
    /// read is logged at debug level.
    boost::asio::awaitable<void> emit_billing_snapshot() override;

    /// Starts the drain unless one runs, a back-off waits, a run or a send
    /// holds the session or the queue is empty.
    void schedule_drain_queue() override;
    /// A drain is under way or messages wait: they survive a chat switch.
    [[nodiscard]] bool has_pending() const noexcept { return draining_queue_ || !send_queue_.empty(); }
    /// The messages that wait, oldest first (what queue_envelope shows).
    [[nodiscard]] const std::deque<SendQueueEntry>& queued() const noexcept { return send_queue_; }
    /// The drain has taken a message off the queue and sends it now.
    [[nodiscard]] bool draining() const noexcept { return draining_queue_; }
    /// The messages the user stopped while they were being sent, each kept
    /// until its send has ended.
    [[nodiscard]] const std::set<std::string>& stopped_messages() const noexcept { return send_cancelled_msg_ids_; }
    /// The session points at another chat with nothing in flight: the drain
    /// task is cancelled and the queue emptied (see clear_send_queue).
    void leave_chat();
    /// The user stopped the run: the message being sent, if any, is never
    /// queued again, and not posted when its user row is not written yet.
    void cancel_current_message();
    /// When the last accepted post was answered with a run (monotonic
    /// seconds; 0 when none waits for its first event), and its clearing
    /// once the first event was timed.
    [[nodiscard]] double send_probe_ts() const noexcept override { return send_probe_ts_; }
    void clear_send_probe() noexcept override { send_probe_ts_ = 0.0; }
    /// The task of the drain and of its back-off wait, running or ended;
    /// null before the first.
    [[nodiscard]] const common::TaskPtr& drain_task() const noexcept { return drain_task_; }
    [[nodiscard]] const common::TaskPtr& drain_waiter_task() const noexcept { return drain_waiter_task_; }
    /// A send is over: the busy claim goes back (the run `status_extra`
    /// names, if any, ends), the status `status_text` goes to the tabs of
    /// `task_id` when `emit_status` (`status_extra` holds its further keys,
    /// "run_id" and "silent") and the queue goes on.
    boost::asio::awaitable<void> set_idle_and_drain(bool emit_status, std::string status_text, std::string task_id,
                                                     boost::json::object status_extra);

private:
    // One send of one message under the caller's busy claim: the chat made
    // current, a draft turned into a router task, the watch readied, the
    // tunnel awaited and bound, the user row written, the message posted
    // and its run recorded. Refusals answer their phase; errors before the
    // commit, and an append failure after its own report, reach the caller.
    boost::asio::awaitable<SendOutcome> execute_send_phase(std::string text, boost::json::array attachments,
                                                           std::string originating_client_id, std::string task_id,
                                                           std::string msg_id);
    // execute_send_phase's steps. The chat the message is for made current
    // (a draft turned into a router task); an outcome when the message is
    // refused there (its workspace folder gone, its chat unknown).
    boost::asio::awaitable<std::optional<SendOutcome>> enter_send_chat(std::string task_id, std::string msg_id);
    // The watch following `send_tid` and the tunnel ready and bound to it;
    // an outcome when the tunnel is not. `started` is the send's start on
    // the session's clock, for the timing lines.
    boost::asio::awaitable<std::optional<SendOutcome>> ready_send_path(std::string send_tid, double started);
    // The row of `mid` in the newest window of `send_tid`'s transcript, if
    // it is there; nullopt too when the window cannot be read.
    boost::asio::awaitable<std::optional<boost::json::object>> stored_copy_in_tail(std::string mid,
                                                                                   std::string send_tid);
    // The post of the message to the agent service, answered within its
    // limit (nullopt past it).
    boost::asio::awaitable<std::optional<boost::json::value>> post_user_message(std::string text,
                                                                                boost::json::array attachments,
                                                                                std::string agent_mode,
                                                                                std::string send_tid);
    // A post that failed or went unanswered, its row `row_id` written: a
    // message the service refused is withdrawn and handed back with the
    // reason, anything else reported as a failed send (the failure, if
    // any, rethrown after its report).
    boost::asio::awaitable<SendOutcome> answer_failed_post(std::exception_ptr append_failure, std::string mid,
                                                           std::string row_id, std::string send_tid);
    // The run `run_id` the post started (none when empty) bound to the
    // message's row `user_item`, the row shown, and the chat marked running
    // or, when the run has finished already, idle.
    boost::asio::awaitable<void> record_send_run(std::string run_id, boost::json::object user_item, std::string mid,
                                                 std::string send_tid);
    // Turns the active draft chat into a router task on its first message
    // and answers the new id; the current id when the chat is no draft; ""
    // without a state or signed out. Holds the switch lock across the turn, so
    // no chat switch lands in the middle. Failures reach the caller.
    boost::asio::awaitable<std::string> materialize_draft_task();
    // The answer to a message id the session holds already (queued, being
    // sent, or stored in the newest part of `task_id`'s transcript), given
    // instead of queueing the message again; nullopt for a new id.
    // `named_chat` is the chat the tab named.
    boost::asio::awaitable<std::optional<boost::json::object>> repeated_send_record(
        std::string msg_id, std::string named_chat, std::string task_id, std::string text,
        boost::json::array attachments);
    // Stores the chat's busy flag and run in its task state (worker pool).
    boost::asio::awaitable<void> save_send_task_state(std::string task_id, bool busy, std::string run_id);
    // Emits "send_failed" for the message, tagged with `task_id`.
    boost::asio::awaitable<void> emit_send_failed(std::string msg_id, std::string phase, std::string error,
                                                  std::string task_id);
    // The outcome of a message whose row `existing` the transcript of
    // `task_id` holds already: committed when a run took it (the claim
    // left to that run while it streams), else a failed send.
    boost::asio::awaitable<SendOutcome> answer_stored_row(boost::json::object existing, std::string msg_id,
                                                          std::string task_id);
    // Gives the busy claim back with an idle status for `task_id`.
    boost::asio::awaitable<void> release_send_claim(std::string task_id);
    // The workspace folder when it is no longer a directory (removed or
    // replaced while the session lives), else nullopt. A stat, no more.
    [[nodiscard]] std::optional<std::string> missing_root() const;
    // missing_root, except that an SSH workspace's folder marked gone is
    // looked for on the host again first (on the pool): a folder brought
    // back is used at once. Nothing is asked of the host while it is there.
    boost::asio::awaitable<std::optional<std::string>> missing_root_now();
    // Tells the tabs that the message `msg_id` of `task_id` was refused
    // because the workspace folder `root` is gone.
    boost::asio::awaitable<void> refuse_missing_root(std::string msg_id, std::string root, std::string task_id);
    // A run that has not finished holds the busy claim: the active run,
    // unless its last bubble is done (a finished run the event watch
    // attached again, as when a re-subscription replays its final bubble).
    [[nodiscard]] bool live_run_holds_claim() const;
    // Points the session at `task_id` for a send, without a repaint; the
    // caller holds the switch lock.
    boost::asio::awaitable<void> activate_for_send(std::string task_id);

    // The drain: sends the queue's first message under a claim of its own.
    boost::asio::awaitable<void> drain_queue();
    // Stops a pending drain back-off and forgets its task.
    void cancel_drain_waiter();
    // Starts the back-off timer after a refused drain unless one waits; its
    // delay grows with the first entry's attempts.
    void arm_drain_backoff();
    boost::asio::awaitable<void> drain_backoff_wait(double delay);

    SessionContext& session_;
    RunState& run_;
    SendWatch& watch_;
    EchoGuard& echo_;
    LiveClaim& live_;
    TailLimit& tail_;
    KnownChats& chats_;
    std::optional<boost::json::object> billing_summary_;
    double billing_summary_at_ = 0.0;
    std::deque<SendQueueEntry> send_queue_;
    bool draining_queue_ = false;
    common::TaskPtr drain_task_;
    common::TaskPtr drain_waiter_task_;
    std::set<std::string> send_cancelled_msg_ids_;
    std::set<std::string> inflight_committed_;
    std::set<std::string> inflight_removed_;
    std::string drain_current_msg_id_;
    double send_probe_ts_ = 0.0;
};

} // namespace quorv_ai_agent_vyn::control
