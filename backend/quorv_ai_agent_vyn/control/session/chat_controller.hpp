// The chat session of one workspace: its connection to the router, the
// active chat, the run that streams, the outbound send queue, the event
// cursors, the live answer bubble, the history pager, the side-panel caches
// and the handles of its background work. The workspace hub builds one per
// enabled workspace.
//
// The class is large; its source is split by area beside this header: the
// send road (send/), the router event watch (watch/), the live run (live/),
// the history (history/), the side panels and chat list (panels/), and at
// the top the lifecycle, the run commands and the UI emission. The run
// state is a component of its own (RunState, run_state.hpp): every change
// of it is one of its named transitions.
//
// Threads: every member runs on the event loop unless its comment says
// otherwise; the fields carry no locks but the two mutexes named below.
// Blocking storage work runs on the worker pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/background_task.hpp"
#include "quorv_ai_agent_vyn/common/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/clock.hpp"
#include "quorv_ai_agent_vyn/common/event_loop.hpp"
#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/file_watch.hpp"
#include "quorv_ai_agent_vyn/control/replay/hydrate.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"
#include "quorv_ai_agent_vyn/control/session/history/history.hpp"
#include "quorv_ai_agent_vyn/control/session/panels/chat_list.hpp"
#include "quorv_ai_agent_vyn/control/session/panels/side_panels.hpp"
#include "quorv_ai_agent_vyn/control/session/run_state.hpp"
#include "quorv_ai_agent_vyn/control/session/session_context.hpp"
#include "quorv_ai_agent_vyn/control/session/session_types.hpp"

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

/// What the hub builds a session from. Aggregate: name the fields.
struct ChatControllerOptions {
    /// The router origin; used only when the session has neither a shared
    /// tunnel nor a root.
    std::string router_url;
    /// The signed-in user's tunnel; null while signed out (local mode).
    std::shared_ptr<SharedTunnel> shared;
    /// The workspace folder (the stub folder of an SSH workspace).
    std::optional<std::filesystem::path> root;
    std::string workspace_registry_id;
    /// Given for SSH workspaces; else a local store is made on first use.
    MetaStorePtr meta_store;
    /// The event loop, the worker pool and the clock the session runs on.
    boost::asio::any_io_executor executor;
    common::WorkerPool* pool = nullptr;
    common::Clock* clock = nullptr;
    /// The folder of the kept records of passes over giant local transcripts
    /// (the backend's cache); unset: every first paint reads the whole file.
    std::optional<std::filesystem::path> scan_record_dir;
};

class ChatController final : public std::enable_shared_from_this<ChatController>, public SessionContext {
public:
    /// Stores the inputs and gives every other field its initial value;
    /// does no I/O, starts nothing, logs nothing. `root` is made absolute
    /// with links resolved (it need not exist). Throws std::invalid_argument
    /// without an executor or a pool.
    [[nodiscard]] static std::shared_ptr<ChatController> create(ChatControllerOptions options);
    ~ChatController();
    ChatController(const ChatController&) = delete;
    ChatController& operator=(const ChatController&) = delete;

    // --- What the hub reads ---------------------------------------------------------

    [[nodiscard]] const std::string& router_url() const noexcept { return router_url_; }
    [[nodiscard]] const std::shared_ptr<BootstrapState>& state() const noexcept override { return state_; }
    /// Replaces the session's bootstrap state (null: none); nothing else changes.
    void set_state(std::shared_ptr<BootstrapState> state) noexcept { state_ = std::move(state); }
    [[nodiscard]] const std::optional<std::string>& error() const noexcept { return error_; }
    [[nodiscard]] const std::optional<std::filesystem::path>& root() const noexcept { return root_; }
    [[nodiscard]] const std::string& workspace_registry_id() const noexcept { return workspace_registry_id_; }
    [[nodiscard]] const std::set<std::string>& known_task_ids() const noexcept { return chats_.known(); }
    [[nodiscard]] bool busy() const noexcept { return run_.busy(); }
    [[nodiscard]] const std::string& active_run_id() const noexcept { return run_.active_run(); }
    /// The router event watch's figures (loop only): gaps its cursor met,
    /// the events those gaps skipped, its transport ("sse" or "ws"), its
    /// reconnects, and the cursor itself.
    [[nodiscard]] std::int64_t seq_gaps() const noexcept { return seq_gaps_; }
    [[nodiscard]] std::int64_t seq_gap_events() const noexcept { return seq_gap_events_; }
    [[nodiscard]] const std::string& watch_transport() const noexcept { return watch_transport_; }
    [[nodiscard]] std::int64_t watch_reconnects() const noexcept { return watch_reconnects_; }
    [[nodiscard]] std::int64_t after_seq() const noexcept { return after_seq_; }

    /// The meta store every disk access of the session goes through: the
    /// given one, else a local store over the root (over the sandbox's
    /// active root when there is none), built on first use (creating
    /// ".plimo") and kept. A failed build throws and the next call tries
    /// again. Also called on worker threads.
    [[nodiscard]] MetaStorePtr store() override;

    // --- UI emission and mode guards ------------------------------------------------------

    /// Whether the periodic context poll fetches; starts or stops nothing.
    void set_context_poll_enabled(bool enabled) noexcept { context_poll_enabled_ = enabled; }
    /// Registers a UI sink once (a second registration of the same pointer
    /// changes nothing).
    void add_emitter(EmitFnPtr emit);
    /// Drops the sink (compared by pointer); unknown ones are no error.
    void remove_emitter(const EmitFnPtr& emit);
    /// With a state, a message without a "task_id" key gets the first
    /// non-empty of `task_id`, the active chat, "" (the caller's object is
    /// changed). Then hands the message to every sink registered at the
    /// start, one after another. A sink's failure is logged and the next
    /// sink still gets the message; only cancellation leaves.
    boost::asio::awaitable<void> emit(boost::json::object& msg, std::string task_id) override;
    boost::asio::awaitable<void> emit(boost::json::object& msg);

    /// A state and no error.
    [[nodiscard]] bool ready() const noexcept;
    /// Signed out: no shared tunnel, and no agent and no tunnel client in the state.
    [[nodiscard]] bool is_local_mode() const noexcept override;

    // --- Workspace file watch -------------------------------------------------------------

    /// Records a changed path (a non-empty one) and makes sure one
    /// "fs_changed" notice is pending. Never waits.
    void notify_fs_changed(std::string_view path);
    /// Starts the watch of the root's files unless one runs or there is no root.
    void start_fs_watcher();
    /// Keeps a watch change: kind 1-3, no path component (backslashes read
    /// as "/") in FS_WATCH_IGNORE_DIRS, no ignored suffix, no "~" in the
    /// last component. The session hands it the path relative to its root.
    [[nodiscard]] static bool fs_watcher_filter(int change, std::string_view path);

    // --- Start and the ready snapshot ------------------------------------------------------

    /// Brings the session to ready once (one bootstrap even for concurrent
    /// callers; later calls re-bind the chat). A failed bootstrap is kept
    /// in error() with no state; only a re-bind error of a started session
    /// and cancellation leave.
    boost::asio::awaitable<void> ensure_started();
    /// The "ready" message (14 keys). Reads storage only while the
    /// preferences are not cached, and then on the worker pool.
    boost::asio::awaitable<boost::json::object> snapshot_ready(std::string task_id);
    boost::asio::awaitable<boost::json::object> snapshot_ready();

    // --- Run state and the tabs that started runs --------------------------------------------

    void note_originating_client(std::string_view client_id);
    void bind_run_client(std::string_view run_id);
    /// The tab bound to the run (given, else active, else the live bubble's),
    /// else the tab that sent the last message; "" when none is known.
    [[nodiscard]] std::string resolve_ui_client_id(std::string_view run_id = {}) const;

    // --- Background work ------------------------------------------------------------------

    /// Cancels the event watch, the context poll and the file watch (not
    /// waiting) and forgets the watched chat.
    boost::asio::awaitable<void> stop_background();

    // --- Run commands ---------------------------------------------------------------------

    /// The user's stop of the watched chat's run: asks the router (two
    /// attempts of at most 10 s, 0.5 s apart; "not found" counts as stopped)
    /// and then finalizes the run's cached bubble, reports "stopped", stores
    /// the chat as idle and lets the queue go on. A cached bubble already done
    /// skips the router and reports "idle". An unconfirmed stop changes
    /// nothing and sends "stop request failed; run continues, retry". The run
    /// state is reset only while no newer claim took it during the wait; a
    /// failed transcript or task-state write is logged and the status still
    /// goes out.
    boost::asio::awaitable<void> cancel();
    /// Sends one answer to a permission card (the request id, else the tool
    /// call id, serves for both) and, once the router took it, drops the
    /// card from the live run's cached bubble and reports it settled. A
    /// failed answer sends "permission resolve failed".
    boost::asio::awaitable<void> resolve_permission(std::string permission_request_id, std::int64_t decision,
                                                    std::int64_t scope, std::string tool_call_id);
    /// Denies, once and one after another in text order, every card seen
    /// pending; for when no tab is left to answer them.
    boost::asio::awaitable<void> auto_deny_pending_permissions();
    /// The router's model ids, its default first; empty without a state or
    /// signed out. Router failures reach the caller.
    boost::asio::awaitable<boost::json::array> list_models();
    /// Stores a model the router offers (any model while the list is empty)
    /// as the workspace's choice for the next send; "unknown model <id>"
    /// otherwise. A blank id is ignored.
    boost::asio::awaitable<void> set_model(std::string model_id);
    /// Stores the agent mode "agent", "ask" or "plan" (trimmed, any case; a
    /// blank one is "agent"); any other word is refused with
    /// "unknown mode <mode>" and changes nothing.
    boost::asio::awaitable<void> set_mode(std::string mode);
    /// Runs the chat's approved plan as a new run with every tool allowed,
    /// under the same claim as a send; refusals and failures reach the UI as
    /// messages, and every failure after the claim gives it back. Only a
    /// refused start request (after the release) reaches the caller.
    boost::asio::awaitable<void> execute_plan(std::string originating_client_id);
    /// Forgets the cached chat list.
    void invalidate_chats_cache() noexcept;
    /// Sends the chat list: the cached one unless `force`, and with `force`
    /// still the cached one while it is younger than CHATS_TTL_S.
    boost::asio::awaitable<void> emit_chats(bool force, std::string active_task_id);

    // --- Side panels ------------------------------------------------------------------------

    /// Loads the todo list of `task_id` (blank: the active chat) from the
    /// router unless a skip rule applies, stores it and sends "todos"; every
    /// skip and failure sends the cached list instead.
    boost::asio::awaitable<void> refresh_todos(std::string task_id);
    /// The same for the chat's plan ("plan").
    boost::asio::awaitable<void> refresh_plan(std::string task_id);
    /// Fetches the active chat's context gauge unless a fresh one is held,
    /// and sends "context" when it changed (with `force`, also unchanged).
    boost::asio::awaitable<void> refresh_context(bool force);
    /// Re-sends from memory what the side panels show: "todos", "plan", the
    /// chat's cached "context", then the cached chat list, or, without one,
    /// a placeholder list ("chats_partial") holding just the current chat,
    /// titled from its transcript head. Never asks the router; reads at most
    /// one bounded transcript head, on the worker pool. Catches nothing:
    /// messages sent before a failure stay sent.
    boost::asio::awaitable<void> emit_cached_panels();
    friend struct ChatControllerPanelsPeer;

    // --- Send queue ---------------------------------------------------------------------------

    /// The "queue_updated" message of the queue as it stands (no "task_id").
    [[nodiscard]] boost::json::object queue_envelope() const;
    /// Sends queue_envelope() to the tabs, stamped with the current chat.
    boost::asio::awaitable<void> emit_queue_updated();
    /// Empties the queue (its messages are never retried) and stops a
    /// pending drain back-off; sends nothing.
    void clear_send_queue();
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
    /// has that id (also for the message the drain is sending).
    boost::asio::awaitable<bool> dequeue_send(std::string item_id);
    /// The signed-in user's billing summary from the router, kept when it
    /// holds anything; a failed or empty answer gives the kept one, else {}.
    /// Never fails but for cancellation.
    boost::asio::awaitable<boost::json::object> get_billing_summary();
    friend struct ChatControllerSendPeer;

    // --- Chat lifecycle -------------------------------------------------------------------------

    /// The tab's "new chat": drops the chat it leaves (`abandon_task_id`,
    /// trimmed) when that chat is empty, then opens a fresh draft chat and
    /// repaints the tab. Under switch_lock_. An id that cannot name a chat
    /// is refused with an error message and nothing changes.
    boost::asio::awaitable<void> new_chat(std::string abandon_task_id);
    /// Makes the chat (trimmed) the active one and repaints the tab; for the
    /// active chat only the chat list is sent again. Under switch_lock_.
    /// Ids are refused as new_chat's.
    boost::asio::awaitable<void> switch_chat(std::string task_id);
    /// A closed chat tab: drops its chat when empty and not the active one,
    /// then sends the chat list rebuilt. Ids are refused as new_chat's.
    boost::asio::awaitable<void> abandon_chat(std::string task_id);
    /// Deletes nothing: logs the request and sends the chat list rebuilt,
    /// so a page that hid the chat gets it back.
    boost::asio::awaitable<void> delete_chat(std::string task_id);
    /// Opens a new draft chat; the chat left stays as it is.
    boost::asio::awaitable<void> reset_context();

    friend struct ChatControllerLifecyclePeer;

    /// Binds the chat `task_id` to the session's workspace as a start does
    /// (the process-wide active chat and store, the task's sandbox entry, a
    /// legacy transcript converted), on the worker pool. Once started it runs
    /// to its end; what it raises reaches the caller.
    boost::asio::awaitable<void> bind_active_task_on_pool(std::string task_id);

    friend struct ChatControllerTestPeer;
    friend struct ChatControllerCommandsPeer;

    // --- Live run bubble ---------------------------------------------------------------------
    //
    // Bubbles are immutable shared values: a change makes a new bubble, the
    // cache and the writers share one, and a worker thread is only ever
    // handed such a value, never the session's fields. The one exception is
    // a streamed piece joined onto a bubble that only the cache holds, in
    // place; every bubble is therefore made mutable (live_bubble::share).

    using BubblePtr = control::BubblePtr;

    /// Re-sends the running run's "status" (running, silent, its start time)
    /// and its cached bubble (not done) to the tabs, from memory. False, and
    /// nothing sent, when the session is not busy, names no run or holds no
    /// bubble for it.
    boost::asio::awaitable<bool> reemit_live_run();
    /// The current bubble of one run, shaped as a "subagent_view" body
    /// {type, run_id, prompt, bubble, is_done}: from the live cache, else the
    /// chat's stored subagent record, else the router (what disk or router
    /// gave is cached). Never fails: an empty finished view when nothing is
    /// found, the session has no state or is signed out.
    boost::asio::awaitable<boost::json::object> peek_run_bubble(std::string run_id);
    /// Opens the read-only view of a child run (one per session) and sends
    /// one "subagent_view"; a blank id does nothing. A failed store of the
    /// found record reaches the caller, before anything is sent.
    boost::asio::awaitable<void> open_subagent_view(std::string child_run_id);
    /// Closes the view and sends "subagent_view_closed", unless the id names
    /// another run than the one viewed.
    boost::asio::awaitable<void> close_subagent_view(std::string child_run_id);
    boost::asio::awaitable<void> close_subagent_view();

    friend struct ChatControllerLivePeer;

    // --- Event watch (cursor, loop, adoption) ---------------------------------------------

    /// What the watch loop hands each router UI event to, with the chat it
    /// watches; it returns once the event is applied (bubble, messages,
    /// rows). Until one is set the session's own event application runs
    /// (the live run bubble); tests put a recording one in its place.
    using UiEventApplication =
        std::function<boost::asio::awaitable<void>(boost::json::value event, std::string watch_tid)>;
    void set_ui_event_application(UiEventApplication application);

    /// Starts the event watch, the context poll and the file watch, each
    /// unless it runs; nothing without a state, signed out or on a draft
    /// chat. Never suspends.
    boost::asio::awaitable<void> start_watch();
    /// Ends the current wait of the watch loop (and the next, until a
    /// subscription or an idle wait takes the signal).
    void wake_watch();
    /// Brings the run state in line with the router's task record: attaches
    /// the UI to a running run, or finalizes what the session still shows.
    /// `allow_awaiting` lets it act while a send awaits its run and retries
    /// a failed lookup in the background. Errors of the task-state write
    /// and of the reconciliation reach the caller.
    boost::asio::awaitable<void> adopt_active_run(std::string task_id, bool allow_awaiting);
    boost::asio::awaitable<void> adopt_active_run();

    friend struct ChatControllerWatchPeer;

    // --- History -------------------------------------------------------------------------

    /// The rows of every paint, the Load-Older pager, the memo, the repair
    /// and the detail replies (history/history.hpp).
    History& history() noexcept { return history_; }
    // What the hub, the web layer and the benchmarks ask of the history.
    [[nodiscard]] boost::json::object history_envelope(const Rows& items, std::string_view task_id = {},
                                                       std::size_t limit = INITIAL_HISTORY_WINDOW,
                                                       bool replace_older = true)
    {
        return history_.history_envelope(items, task_id, limit, replace_older);
    }
    boost::asio::awaitable<boost::json::object> take_older_history(std::size_t limit)
    {
        return history_.take_older_history(limit);
    }
    boost::asio::awaitable<boost::json::object> take_older_history() { return history_.take_older_history(); }
    [[nodiscard]] Rows peek_local_history(std::string_view task_id) { return history_.peek_local_history(task_id); }
    boost::asio::awaitable<void> repair_and_reemit_history() { return history_.repair_and_reemit_history(); }
    boost::asio::awaitable<Rows> hydrate(std::string task_id) { return history_.hydrate(std::move(task_id)); }
    boost::asio::awaitable<Rows> hydrate() { return history_.hydrate(); }
    boost::asio::awaitable<boost::json::object> get_thinking_full(std::string task_id, std::string run_id,
                                                                  std::int64_t block_index)
    {
        return history_.get_thinking_full(std::move(task_id), std::move(run_id), block_index);
    }
    boost::asio::awaitable<boost::json::object> get_tool_full(std::string task_id, std::string run_id,
                                                              std::string tool_call_id)
    {
        return history_.get_tool_full(std::move(task_id), std::move(run_id), std::move(tool_call_id));
    }

    friend struct ChatControllerHistoryMemoPeer;
    friend struct ChatControllerHistoryRepairPeer;
    friend struct ChatControllerHydratePeer;
    friend class History;

private:
    explicit ChatController(ChatControllerOptions options);

    /// Starts `task` in the background with the session kept alive until it
    /// ends (a member coroutine only runs once started, too late to take a
    /// reference of its own).
    common::TaskPtr start_task(boost::asio::awaitable<void> task, std::string_view name) override;
    [[nodiscard]] bool has_shared_tunnel() const noexcept override { return shared_ != nullptr; }

    // emit
    [[nodiscard]] std::shared_ptr<AgentClient> agent_required() const override;
    [[nodiscard]] common::WorkerPool& pool() noexcept override { return pool_; }
    [[nodiscard]] common::Clock& clock() noexcept override { return clock_; }
    [[nodiscard]] const RunState& run() const noexcept override { return run_; }
    [[nodiscard]] std::shared_ptr<tunnel::TunnelClient> tunnel_required() const;

    // file watch
    void schedule_fs_changed(std::string_view path);
    boost::asio::awaitable<void> flush_fs_changed();
    boost::asio::awaitable<void> fs_watcher_loop();
    void consume(const ChangeBatch& changes, const std::filesystem::path& root);

    // start
    boost::asio::awaitable<ChatPrefs> load_prefs_cached();
    boost::asio::awaitable<void> rebind_started(std::string task_id, std::string workspace_id);

    // Binding (blocking: worker threads). `workspace_id` is the state's,
    // read on the loop by the caller.
    void bind_active_task(std::string_view task_id, std::string_view workspace_id);
    void bind_remote_workspace(std::string_view task_id, std::string_view workspace_id) const;

    // run state
    [[nodiscard]] bool is_run_active() const noexcept;
    boost::asio::awaitable<void> emit_busy_state();
    void schedule_drain_queue();
    void arm_drain_backoff();
    boost::asio::awaitable<void> drain_backoff_wait(double delay);
    /// `status_extra` holds the further keys of the status message
    /// ("run_id", "silent").
    boost::asio::awaitable<void> set_idle_and_drain(bool emit_status, std::string status_text, std::string task_id,
                                                     boost::json::object status_extra);

    // Members filled by the send, event-watch and live-bubble work.
    boost::asio::awaitable<void> drain_queue();
    boost::asio::awaitable<std::int64_t> load_run_started_at(std::string run_id);
    void note_run_terminal(std::string_view run_id);

    // live run
    /// Deletes the stored live-run snapshot of `task_id` (else the watched
    /// chat, else the active one; nothing without one) and drops a pending
    /// debounced save. A failed deletion is logged, not raised.
    boost::asio::awaitable<void> clear_live_run_snapshot(std::string task_id);

    // live run bubble
    /// The record a debounced snapshot save writes, with the run's cached
    /// bubble as it stands when the save runs.
    struct LiveSnapshotRecord {
        std::string task_id;
        std::string run_id;
        double started_at_ms = 0.0;
    };
    /// A child-run item on its way to the store, with its chat.
    struct SubagentWrite {
        boost::json::object item;
        std::string task_id;
    };
    // The cached bubble of a run, or null.
    [[nodiscard]] BubblePtr live_bubble(const std::string& run_id) const;
    // Folds one streamed answer ("delta") or thinking chunk into the run's
    // cached bubble (a new bubble; an empty live one when none is cached).
    void merge_delta_into_live_bubble(std::string_view run_id, std::string_view chunk, std::string_view kind);
    // Waits at most 0.15 s (`limit_s`) for a pending bubble-row write, never
    // cancelling it.
    boost::asio::awaitable<void> await_pending_bubble_flush();
    boost::asio::awaitable<void> await_pending_bubble_flush(double limit_s);
    // Snapshot of the live run: debounced single-flight save, its end, the
    // restore after a restart.
    void note_live_run_snapshot(std::string_view task_id = {});
    boost::asio::awaitable<void> live_snapshot_save(std::uint64_t generation);
    void live_snapshot_done_cb(std::uint64_t generation);
    boost::asio::awaitable<void> restore_live_run_snapshot(std::string tid);
    // The run's transcript row: debounced while it streams, at once when it
    // ends or before a paint, and the stored finished run of another run.
    void schedule_v2_bubble_upsert(std::string_view run_id, std::int64_t seq, std::string_view task_id);
    boost::asio::awaitable<void> flush_v2_bubble_later();
    boost::asio::awaitable<void> persist_live_bubble_to_owner(std::string tid, bool final);
    boost::asio::awaitable<void> persist_seeded_done_bubble(std::string run_id, BubblePtr bubble, std::string tid,
                                                            std::int64_t seq);
    enum class GiantTranscript { Write, Skip };
    // Upserts the row {kind "bubble", run_id, seq, bubble} into `owner`'s
    // transcript on a worker thread and notes the file's size after it; with
    // Skip nothing is written into a transcript over fast_tail_bytes_. True
    // when written.
    boost::asio::awaitable<bool> write_bubble_row(std::string owner, std::string run_id, std::int64_t seq,
                                                  BubblePtr bubble, GiantTranscript giant);
    // The size this session last saw of `tid`'s transcript is over the limit.
    [[nodiscard]] bool known_giant(const std::string& tid) const;
    // Queues the rows of the thinking blocks the bubble closes and the tool
    // calls it finishes for the run's blob file; the background writer
    // appends them.
    boost::asio::awaitable<void> persist_bubble_blobs(BubblePtr prev_bubble, BubblePtr bubble, std::string run_id,
                                                      std::string task_id, bool done);
    // One blob row on its way, with its unit key.
    struct BlobUnit {
        std::string key;
        bool tool = false;
        Row row;
    };
    // The queued rows of one run of one chat.
    struct BlobBatch {
        std::string task_id;
        std::string run_id;
        std::vector<BlobUnit> units;
    };
    // Adds rows to the run's queued batch and starts the writer when none runs.
    void queue_blob_units(const std::string& task_id, const std::string& run_id, std::vector<BlobUnit> units);
    // The single-flight writer: one store call per batch until the queue is empty.
    boost::asio::awaitable<void> blob_writer_loop();
    // Rows of the run are queued or being written.
    [[nodiscard]] bool blob_writes_pending(const std::string& run_id) const;
    // Returns once no row of the run is queued or being written.
    boost::asio::awaitable<void> await_blob_writes(std::string run_id);
    // Finished runs: the order in which they ended and the bound on what
    // the session keeps of them.
    void note_run_finished(const std::string& run_id);
    void trim_finished_runs();
    [[nodiscard]] bool run_still_needed(const std::string& run_id) const;
    // Fills the result bodies and edit arguments of finished cards from the
    // router's tool-call list (at most TOOL_BODY_MAX_ATTEMPTS failed
    // requests per run); the same bubble when nothing changed.
    boost::asio::awaitable<BubblePtr> enrich_tool_bodies(BubblePtr bubble, std::string run_id, std::string task_id);
    // Logs the time from an accepted message to its run's first event.
    void probe_first_event(std::string_view run_id);
    // The painted rows with the owner chat's live bubble merged in; `items`
    // itself when nothing merges.
    [[nodiscard]] Rows merge_live_bubble_into_items(const Rows& items, std::string_view tid) const;
    // Subagent records: the debounced single-slot writer.
    void schedule_subagent_disk(boost::json::object item, bool final, std::string_view task_id);
    boost::asio::awaitable<void> flush_subagent_disk(double delay, std::optional<SubagentWrite> given);
    struct RunLookup {
        boost::json::object view;
        bool found = false;
    };
    boost::asio::awaitable<RunLookup> lookup_run_bubble(std::string run_id);

    // The application of one router UI event (the watch loop's default) and
    // its kinds.
    boost::asio::awaitable<void> apply_ui_event(boost::json::value event, std::string watch_tid);
    boost::asio::awaitable<void> apply_user_event(const boost::json::object& e, std::string tid, std::int64_t seq);
    boost::asio::awaitable<void> apply_text_event(const boost::json::object& e, std::string kind, std::string run_id,
                                                  std::string tid, std::int64_t seq);
    boost::asio::awaitable<void> apply_status_event(const boost::json::object& e, std::string run_id, std::string tid,
                                                    std::int64_t seq);
    boost::asio::awaitable<void> apply_subagent_bubble_event(const boost::json::object& e, std::string run_id,
                                                             std::string tid, std::int64_t seq);
    boost::asio::awaitable<void> apply_bubble_event(const boost::json::value& event, std::string kind,
                                                    std::string run_id, std::string tid, std::int64_t seq);

    std::uint64_t live_snapshot_generation_ = 0;       // which save task is the current one
    std::map<std::string, std::int64_t> transcript_bytes_;  // chat id → size after this session's last write
    std::map<std::string, std::set<std::string>> blob_failed_;  // run id → tool keys whose blob write failed
    std::deque<BlobBatch> blob_queue_;                      // oldest first, one batch per chat and run
    std::string blob_inflight_run_;                         // the run whose batch the writer holds
    common::TaskPtr blob_writer_task_;
    std::deque<std::string> finished_runs_;                 // runs that ended, oldest first, each once
    std::set<std::string> finished_run_set_;                // the same ids

    // event watch
    // The cursor of `tid` (0 without an entry) and the chat the watch follows.
    [[nodiscard]] std::int64_t cursor_of(const std::string& tid) const;
    [[nodiscard]] std::string watched_chat() const;
    void note_event_seq(std::int64_t seq, std::string task_id = {});
    void schedule_seq_save(const std::string& tid);
    boost::asio::awaitable<void> flush_seq_batch(std::string tid);
    boost::asio::awaitable<void> write_seq_batch(std::string tid);
    boost::asio::awaitable<void> flush_seq_now(std::string task_id);
    void note_sent_user_item(std::string_view item_id);
    [[nodiscard]] bool user_item_just_sent(std::string_view item_id);
    // The router stores a posted message under an id of its own and sends
    // it back as a user event. A send notes the row it wrote before the
    // post; the event of the same chat and text (or, replayed, of the same
    // router id) is then recognised as that message's copy: the id of the
    // row the send wrote, or nullopt.
    void note_posted_user_row(std::string task_id, std::string text, std::string row_id);
    void forget_posted_user_row(std::string_view row_id);
    [[nodiscard]] std::optional<std::string> posted_user_row_of(std::string_view task_id, std::string_view text,
                                                                std::string_view router_id);
    [[nodiscard]] static bool is_backend_restart_error(const std::exception_ptr& error);
    [[nodiscard]] static bool is_sse_transport_error(const std::exception_ptr& error);
    boost::asio::awaitable<void> watch_loop();
    boost::asio::awaitable<void> context_loop();
    boost::asio::awaitable<void> watch_wait(double timeout);
    boost::asio::awaitable<bool> watch_stream_wanted(std::string task_id);
    boost::asio::awaitable<void> watch_idle_gate(std::string task_id);
    void follow_chat_switch(const std::string& task_id);
    boost::asio::awaitable<void> handle_ui_event(boost::json::value event, std::string watch_tid);
    boost::asio::awaitable<void> resync_after_gap(std::string task_id, std::int64_t fallback_seq);
    boost::asio::awaitable<Rows> import_from_cloud(std::string task_id, std::int64_t after_seq);
    void note_live_run(std::string_view run_id);
    [[nodiscard]] bool run_recently_live(std::string_view run_id) const;
    void sync_run_started_at(std::string_view run_id, std::string_view task_id = {});
    boost::asio::awaitable<void> push_run_started_at(std::string run_id, std::string task_id);
    boost::asio::awaitable<void> emit_billing_snapshot();
    void maybe_repaint_fast_tail();
    boost::asio::awaitable<bool> run_already_shown(std::string run_id, std::string task_id);
    void schedule_adopt_retry(std::string_view task_id);
    boost::asio::awaitable<void> reconcile_finished_runs(std::string task_id);
    /// Caches a run's live bubble with the chat it belongs to.
    void cache_run_bubble(const std::string& run_id, boost::json::object bubble, const std::string& task_id);

    UiEventApplication ui_event_application_;
    // The chat each cached live bubble belongs to (run id → chat id).
    std::map<std::string, std::string> run_owner_chat_;
    // The event that failed last (chat and seq) and how often in a row.
    std::string failing_event_key_;
    int failing_event_count_ = 0;
    // Detached work (adoption retries) that ends with the session.
    common::CancellationScope detached_;

    // run commands
    /// Asks the router to stop `chat`; true once it confirmed or has
    /// nothing to stop.
    boost::asio::awaitable<bool> request_stop(std::string chat);
    /// Stores `mode`, updates the cached preferences and tells the UI.
    boost::asio::awaitable<void> store_agent_mode(std::string mode);
    /// Gives a plan execution's claim back and stores the chat as idle;
    /// `start_failed` also forgets the active run.
    boost::asio::awaitable<void> release_plan_claim(bool start_failed);

    // send queue
    /// Stops a pending drain back-off and forgets its task.
    void cancel_drain_waiter();
    /// Binds `task_id` on the state's tunnel client when there is one; a
    /// failed bind is logged, never raised.
    boost::asio::awaitable<void> register_task_local_or_remote(std::string task_id);

    friend struct ChatControllerChatsPeer;

    // Where one send stopped: "pre_commit" (nothing stored, may be offered
    // again), "committed" (the user row is stored) or "consumed" (refused
    // for good).
    struct SendOutcome {
        bool accepted = false;
        std::string phase;
    };
    // One send of one message under the caller's busy claim: the chat made
    // current, a draft turned into a router task, the watch readied, the
    // tunnel awaited and bound, the user row written, the message posted
    // and its run recorded. Refusals answer their phase; errors before the
    // commit, and an append failure after its own report, reach the caller.
    boost::asio::awaitable<SendOutcome> execute_send_phase(std::string text, boost::json::array attachments,
                                                           std::string originating_client_id, std::string task_id,
                                                           std::string msg_id);
    // Turns the active draft chat into a router task on its first message
    // and answers the new id; the current id when the chat is no draft; ""
    // without a state or signed out. Holds switch_lock_ across the turn, so
    // no chat switch lands in the middle. Failures reach the caller.
    boost::asio::awaitable<std::string> materialize_draft_task();
    // Stores the chat's busy flag and run in its task state (worker pool).
    boost::asio::awaitable<void> save_send_task_state(std::string task_id, bool busy, std::string run_id);
    // Emits "send_failed" for the message, tagged with `task_id`.
    boost::asio::awaitable<void> emit_send_failed(std::string msg_id, std::string phase, std::string error,
                                                  std::string task_id);
    // Gives the busy claim back with an idle status for `task_id`.
    boost::asio::awaitable<void> release_send_claim(std::string task_id);
    // A run that has not finished holds the busy claim: the active run,
    // unless its last bubble is done (a finished run the event watch
    // attached again, as when a re-subscription replays its final bubble).
    [[nodiscard]] bool live_run_holds_claim() const;
    // Points the session at `task_id` for a send, without a repaint; the
    // caller holds switch_lock_.
    boost::asio::awaitable<void> activate_for_send(std::string task_id);

    /// Points the session at `task_id` (used as given): the state, the
    /// process-wide bindings, the remembered last chat, the tunnel bind, the
    /// event cursor and run bookkeeping, the watch. With nothing in flight it
    /// also resets the queue, the run state and the panels of the chat left.
    /// With `clear_ui` it repaints the tab (ready, history) and starts the
    /// background refresh of the panels and the chat list. Callers hold
    /// switch_lock_. Errors of the unguarded steps reach the caller, with
    /// the steps done so far kept.
    boost::asio::awaitable<void> activate_task(std::string task_id, bool clear_ui);
    /// Todos, plan and context gauge of the active chat, then the chat list
    /// rebuilt; failures are logged, only cancellation ends it early.
    boost::asio::awaitable<void> post_activate_refresh();
    /// Drops a chat that holds no user message: its router task (only when
    /// the local transcript exists), its transcript with side files, its
    /// event cursor, and its entry among the known chats and on the shared
    /// tunnel. Only chats this session knows (known or active) are touched;
    /// the active one only with `allow_active`. True when dropped.
    boost::asio::awaitable<bool> abandon_empty_chat(std::string task_id, bool allow_active);
    /// Fills the per-run sequence offsets and high marks from a task
    /// state's "run_seq_meta" (run id → [offset, high] or {offset, high});
    /// anything else is ignored.
    void load_run_seq_meta(const boost::json::value* meta);
    /// False, after an "error" message to the tabs, when a chat id from a
    /// command cannot name a chat (a file name or URL segment).
    boost::asio::awaitable<bool> command_chat_id_ok(std::string task_id);

    // --- Running ---
    boost::asio::any_io_executor executor_;
    common::WorkerPool& pool_;
    common::Clock& clock_;

    // --- Session core and chat binding ---
    std::string router_url_;
    std::shared_ptr<SharedTunnel> shared_;
    std::optional<std::filesystem::path> root_;
    MetaStorePtr meta_store_;  // guarded by meta_store_mutex_
    std::string workspace_registry_id_;
    std::shared_ptr<BootstrapState> state_;
    std::optional<std::string> error_;
    std::vector<EmitFnPtr> emitters_;
    std::string bound_task_id_;
    std::optional<ChatPrefs> prefs_cache_;
    common::AsyncMutex lock_;
    common::AsyncMutex switch_lock_;
    common::TaskPtr post_refresh_task_;
    EmitFnPtr hub_emit_;  // set by the hub when it attaches the session

    // --- Event cursor, watch and run liveness ---
    std::int64_t after_seq_ = 0;
    common::TaskPtr watch_task_;
    std::shared_ptr<common::AsyncEvent> watch_wake_;  // made when the watch starts
    common::TaskPtr context_task_;
    bool awaiting_tunnel_reconnect_ = false;
    std::set<std::string> live_run_ids_;
    std::map<std::string, common::Clock::MonotonicTime> live_run_stamp_;
    common::TaskPtr seq_save_task_;
    std::mutex seq_save_lock_;
    std::map<std::string, std::int64_t> pending_seq_save_tids_;  // guarded by seq_save_lock_
    std::int64_t seq_gaps_ = 0;
    std::int64_t seq_gap_events_ = 0;
    std::string watch_transport_ = "sse";
    std::int64_t watch_reconnects_ = 0;
    int sse_fail_streak_ = 0;
    std::map<std::string, std::int64_t> gap_resync_seq_;
    double watch_idle_poll_s_ = WATCH_IDLE_POLL_S;
    int instant_done_streak_ = 0;
    std::string watch_task_id_;
    std::map<std::string, std::int64_t> seq_by_task_;
    std::deque<std::pair<std::string, common::Clock::MonotonicTime>> recent_user_item_ids_;  // oldest first, at most 200
    struct PostedUserRow {
        std::string task_id;
        std::string text;
        std::string row_id;     // the row the send wrote
        std::string router_id;  // the router's id of its copy, once seen
        common::Clock::MonotonicTime at;
    };
    std::deque<PostedUserRow> posted_user_rows_;  // oldest first, at most 200, each kept 30 s

    // --- Send queue and run state ---
    RunState run_;
    std::map<std::string, std::int64_t> run_started_at_;  // ms since the epoch
    std::optional<boost::json::object> billing_summary_;
    double billing_summary_at_ = 0.0;
    std::set<std::string> pending_permission_ids_;
    std::deque<SendQueueEntry> send_queue_;
    bool draining_queue_ = false;
    common::TaskPtr drain_task_;
    common::TaskPtr drain_waiter_task_;
    const std::vector<double> drain_backoff_delays_{5.0, 15.0, 30.0, 60.0};
    std::set<std::string> send_cancelled_msg_ids_;
    std::set<std::string> inflight_committed_;
    std::set<std::string> inflight_removed_;
    std::string drain_current_msg_id_;
    double send_probe_ts_ = 0.0;
    std::set<std::string> probed_runs_;

    // --- Live run bubble ---
    common::TaskPtr bubble_disk_task_;
    common::TaskPtr subagent_disk_task_;
    std::optional<boost::json::object> pending_subagent_disk_;
    std::map<std::string, std::set<std::string>> blob_written_;
    std::map<std::string, std::int64_t> run_seq_offset_;
    std::map<std::string, std::int64_t> run_eff_high_;
    std::string pending_v2_bubble_run_;
    std::string pending_v2_bubble_tid_;
    std::map<std::string, BubblePtr> last_bubble_by_run_;
    common::TaskPtr live_snapshot_task_;
    std::optional<LiveSnapshotRecord> live_snapshot_pending_;
    std::set<std::string> finalized_runs_done_;
    std::set<std::string> finalized_run_ids_file_;
    std::string view_child_run_id_;
    std::string view_prompt_;
    std::string pending_subagent_tid_;
    std::optional<std::map<std::string, int>> tool_body_attempts_;  // made at the first tool-body fetch

    // --- History ---
    History history_;
    common::TaskPtr full_repaint_task_;  // the repaint of a fast tail chat once the session is idle

    // --- Chat list and side panels ---
    SidePanels panels_{*this};
    ChatList chats_{*this};
    bool context_poll_enabled_ = false;

    // --- Workspace file watch ---
    common::TaskPtr fs_changed_task_;
    std::set<std::string> fs_changed_paths_;
    common::TaskPtr fs_watcher_task_;

    // Guards meta_store_, which history reads on worker threads build too.
    std::mutex meta_store_mutex_;
};

} // namespace quorv_ai_agent_vyn::control
