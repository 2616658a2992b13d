// The chat session of one workspace: its connection to the router, the
// active chat, the lifecycle, the run commands, the UI emission and the
// handles of its background work. The rest is its components', each in its
// own header beside this one: the run state (run_state.hpp), the send queue
// (send/), the router event watch (watch/), the live run (live/), the
// history (history/), the side panels and the chat list (panels/). They
// reach the session through SessionContext, which it implements. The
// workspace hub builds one session per enabled workspace.
//
// Threads: every member runs on the event loop unless its comment says
// otherwise; the fields carry no locks but the two mutexes named below.
// Blocking storage work runs on the worker pool.
#pragma once

#include <cstdint>
#include <filesystem>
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

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/file_watch.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller_options.hpp"
#include "quorv_ai_agent_vyn/control/session/history/history.hpp"
#include "quorv_ai_agent_vyn/control/session/live/live_run.hpp"
#include "quorv_ai_agent_vyn/control/session/panels/chat_list.hpp"
#include "quorv_ai_agent_vyn/control/session/panels/side_panels.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/run_state.hpp"
#include "quorv_ai_agent_vyn/control/session/send/send_queue.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_context.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_types.hpp"
#include "quorv_ai_agent_vyn/control/session/watch/event_watch.hpp"

namespace quorv_ai_agent_vyn::control {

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
    [[nodiscard]] const std::optional<std::filesystem::path>& root() const noexcept override { return root_; }
    /// Replaces the session's start error (nullopt: none); nothing else changes.
    void set_error(std::optional<std::string> error) noexcept { error_ = std::move(error); }
    /// Replaces the signed-in user's tunnel (null: signed out); nothing else changes.
    void set_shared_tunnel(std::shared_ptr<SharedTunnel> shared) noexcept { shared_ = std::move(shared); }
    /// The meta store given or built so far; null until store() first builds one.
    [[nodiscard]] MetaStorePtr built_store() const override;
    [[nodiscard]] const std::string& workspace_registry_id() const noexcept { return workspace_registry_id_; }
    [[nodiscard]] const std::set<std::string>& known_task_ids() const noexcept { return chats_.known(); }
    [[nodiscard]] bool busy() const noexcept { return run_.busy(); }
    [[nodiscard]] const std::string& active_run_id() const noexcept { return run_.active_run(); }
    /// The router event watch's figures (EventWatch; loop only).
    [[nodiscard]] std::int64_t seq_gaps() const noexcept { return watch_.seq_gaps(); }
    [[nodiscard]] std::int64_t seq_gap_events() const noexcept { return watch_.seq_gap_events(); }
    [[nodiscard]] std::string watch_transport() const { return std::string(to_text(watch_.transport())); }
    [[nodiscard]] std::int64_t watch_reconnects() const noexcept { return watch_.watch_reconnects(); }
    [[nodiscard]] std::int64_t after_seq() const noexcept { return watch_.after_seq(); }

    [[nodiscard]] MetaStorePtr store() override;

    // --- The session's parts and the work it holds ------------------------------------------
    [[nodiscard]] RunState& run_state() noexcept { return run_; }
    [[nodiscard]] SidePanels& panels() noexcept { return panels_; }
    [[nodiscard]] ChatList& chats() noexcept { return chats_; }
    /// The file watch and the refresh started by the last chat switch; null when none.
    [[nodiscard]] const common::TaskPtr& fs_watch_task() const noexcept { return fs_watcher_task_; }
    [[nodiscard]] const common::TaskPtr& post_refresh_task() const noexcept { return post_refresh_task_; }
    /// The chat preferences as cached; after forget_prefs() the next read goes to storage.
    [[nodiscard]] const std::optional<ChatPrefs>& cached_prefs() const noexcept { return prefs_cache_; }
    void forget_prefs() noexcept { prefs_cache_.reset(); }

    // --- UI emission and mode guards ------------------------------------------------------
    /// Whether the periodic context poll fetches (EventWatch).
    void set_context_poll_enabled(bool enabled) noexcept { watch_.set_context_poll_enabled(enabled); }
    /// Registers a UI sink once (a second registration of the same pointer
    /// changes nothing).
    void add_emitter(EmitFnPtr emit);
    /// Drops the sink (compared by pointer); unknown ones are no error.
    void remove_emitter(const EmitFnPtr& emit);
    boost::asio::awaitable<void> emit(boost::json::object& msg, std::string task_id) override;
    boost::asio::awaitable<void> emit(boost::json::object& msg) override;

    /// A state and no error.
    [[nodiscard]] bool ready() const noexcept;
    /// Signed out: no shared tunnel, and no agent and no tunnel client in the state.
    [[nodiscard]] bool is_local_mode() const noexcept override;

    // --- Workspace file watch -------------------------------------------------------------
    /// Records a changed path (a non-empty one) and makes sure one
    /// "fs_changed" notice is pending. Never waits.
    void notify_fs_changed(std::string_view path);
    void start_fs_watcher() override;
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
    boost::asio::awaitable<boost::json::object> snapshot_ready(std::string task_id);
    boost::asio::awaitable<boost::json::object> snapshot_ready() override;

    // --- Run state and the tabs that started runs: RunState answers these ---------------------
    void note_originating_client(std::string_view client_id);
    void bind_run_client(std::string_view run_id);
    [[nodiscard]] std::string resolve_ui_client_id(std::string_view run_id = {}) const;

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

    // --- Chat list and side panels: ChatList and SidePanels (panels/) answer these -----------
    void invalidate_chats_cache() noexcept;
    boost::asio::awaitable<void> emit_chats(bool force, std::string active_task_id);
    boost::asio::awaitable<void> refresh_todos(std::string task_id);
    boost::asio::awaitable<void> refresh_plan(std::string task_id);
    boost::asio::awaitable<void> refresh_context(bool force);
    /// Re-sends from memory what the side panels show: "todos", "plan", the
    /// chat's cached "context", then the cached chat list, or, without one,
    /// a placeholder list ("chats_partial") holding just the current chat,
    /// titled from its transcript head. Never asks the router; reads at most
    /// one bounded transcript head, on the worker pool. Catches nothing:
    /// messages sent before a failure stay sent.
    /// With `chats_shown`, the chat list is left out (emit_known_chats sent
    /// one).
    boost::asio::awaitable<void> emit_cached_panels(bool chats_shown = false);
    /// On a store whose every read is a round trip (an SSH host), sends the
    /// chat list as this session last built it, the current chat marked
    /// active: a focus paints it at once, and the build the focus starts
    /// behind it (the cache is dropped, so that it asks the host) replaces
    /// it with what the host holds now. False, nothing
    /// sent, on another store. Before a first build, the placeholder list
    /// emit_cached_panels would send.
    boost::asio::awaitable<bool> emit_known_chats();

    // --- Send road and queue: SendQueue (send/) answers these --------------------------------
    [[nodiscard]] SendQueue& sends() noexcept { return sends_; }
    using SendCommand = control::SendCommand;
    [[nodiscard]] boost::json::object queue_envelope() const { return sends_.queue_envelope(); }
    boost::asio::awaitable<void> emit_queue_updated() { return sends_.emit_queue_updated(); }
    void clear_send_queue() { sends_.clear_send_queue(); }
    boost::asio::awaitable<boost::json::object> send(SendCommand command) { return sends_.send(std::move(command)); }
    boost::asio::awaitable<bool> dequeue_send(std::string item_id, RestoreReply reply = {})
    {
        return sends_.dequeue_send(std::move(item_id), std::move(reply));
    }
    boost::asio::awaitable<boost::json::object> get_billing_summary() { return sends_.get_billing_summary(); }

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

    /// Binds the chat `task_id` to the session's workspace as a start does
    /// (the process-wide active chat and store, the task's sandbox entry, a
    /// legacy transcript converted), on the worker pool. Once started it runs
    /// to its end; what it raises reaches the caller.
    boost::asio::awaitable<void> bind_active_task_on_pool(std::string task_id);

    // --- Live run bubble: LiveRun (live/) answers these --------------------------------------
    using BubblePtr = control::BubblePtr;
    boost::asio::awaitable<bool> reemit_live_run() { return live_.reemit_live_run(); }
    boost::asio::awaitable<boost::json::object> peek_run_bubble(std::string run_id);
    boost::asio::awaitable<void> open_subagent_view(std::string child_run_id);
    boost::asio::awaitable<void> close_subagent_view(std::string child_run_id);
    boost::asio::awaitable<void> close_subagent_view() { return live_.subagent_view().close_subagent_view(); }
    [[nodiscard]] LiveRun& live() noexcept { return live_; }

    // --- Event watch (cursor, loop, adoption, background work): EventWatch answers these ----
    EventWatch& watch() noexcept { return watch_; }
    boost::asio::awaitable<void> stop_background() { return watch_.stop_background(); }
    using UiEventApplication = control::UiEventApplication;
    void set_ui_event_application(UiEventApplication application);
    boost::asio::awaitable<void> start_watch() { return watch_.start_watch(); }
    void wake_watch() { watch_.wake_watch(); }
    boost::asio::awaitable<void> adopt_active_run(std::string task_id, bool allow_awaiting);
    boost::asio::awaitable<void> adopt_active_run() { return watch_.adopt_active_run(); }

    // --- History: History (history/) answers these ------------------------------------------
    History& history() noexcept { return history_; }
    [[nodiscard]] boost::json::object history_envelope(const Rows& items, std::string_view task_id = {},
                                                       std::size_t limit = INITIAL_HISTORY_WINDOW,
                                                       bool replace_older = true);
    boost::asio::awaitable<boost::json::object> take_older_history(std::size_t limit);
    boost::asio::awaitable<boost::json::object> take_older_history() { return history_.take_older_history(); }
    [[nodiscard]] Rows peek_local_history(std::string_view task_id) { return history_.peek_local_history(task_id); }
    boost::asio::awaitable<void> repair_and_reemit_history() { return history_.repair_and_reemit_history(); }
    boost::asio::awaitable<Rows> hydrate(std::string task_id) { return history_.hydrate(std::move(task_id)); }
    boost::asio::awaitable<Rows> hydrate() { return history_.hydrate(); }
    boost::asio::awaitable<boost::json::object> get_thinking_full(std::string task_id, std::string run_id,
                                                                  std::int64_t block_index);
    boost::asio::awaitable<boost::json::object> get_tool_full(std::string task_id, std::string run_id,
                                                              std::string tool_call_id);

private:
    explicit ChatController(ChatControllerOptions options);

    // The placeholder chat list ("chats_partial"): the current chat alone,
    // titled from its transcript head.
    boost::asio::awaitable<void> emit_chats_placeholder();

    common::TaskPtr start_task(boost::asio::awaitable<void> task, std::string_view name) override;
    [[nodiscard]] bool has_shared_tunnel() const noexcept override { return shared_ != nullptr; }
    [[nodiscard]] const std::shared_ptr<SharedTunnel>& shared_tunnel() const noexcept override { return shared_; }
    [[nodiscard]] const boost::asio::any_io_executor& executor() const noexcept override { return executor_; }
    [[nodiscard]] std::shared_ptr<void> keep_alive() override { return shared_from_this(); }
    [[nodiscard]] std::weak_ptr<void> weak_keep_alive() noexcept override { return weak_from_this(); }
    [[nodiscard]] common::AsyncMutex& lock() noexcept override { return lock_; }
    [[nodiscard]] common::AsyncMutex& switch_lock() noexcept override { return switch_lock_; }
    [[nodiscard]] const std::string& bound_chat() const noexcept override { return bound_task_id_; }
    void set_bound_chat(std::string task_id) override { bound_task_id_ = std::move(task_id); }

    // emit
    [[nodiscard]] std::shared_ptr<AgentClient> agent_required() const override;
    [[nodiscard]] common::WorkerPool& pool() noexcept override { return pool_; }
    [[nodiscard]] common::Clock& clock() noexcept override { return clock_; }
    [[nodiscard]] const RunState& run() const noexcept override { return run_; }
    [[nodiscard]] std::shared_ptr<tunnel::TunnelClient> tunnel_required() const override;

    // file watch
    void schedule_fs_changed(std::string_view path) override;
    void stop_fs_watcher() override;
    boost::asio::awaitable<void> flush_fs_changed();
    boost::asio::awaitable<void> fs_watcher_loop();
    void consume(const ChangeBatch& changes, const std::filesystem::path& root);

    // start
    boost::asio::awaitable<ChatPrefs> load_prefs_cached();
    boost::asio::awaitable<void> rebind_started(std::string task_id, std::string workspace_id);

    void bind_active_task(std::string_view task_id, std::string_view workspace_id) override;
    void bind_remote_workspace(std::string_view task_id, std::string_view workspace_id) const override;

    // run state
    [[nodiscard]] bool is_run_active() const noexcept;
    boost::asio::awaitable<void> emit_busy_state() override;

    // run commands
    /// How the router answered a stop.
    enum class StopAnswer {
        Stopped,        ///< it confirmed the stop
        NothingToStop,  ///< the chat had no run to stop ("not found")
        Unconfirmed,    ///< both attempts failed or timed out
    };
    /// Asks the router to stop `chat`, at most twice.
    boost::asio::awaitable<StopAnswer> request_stop(std::string chat);
    /// Stores `mode`, updates the cached preferences and tells the UI.
    boost::asio::awaitable<void> store_agent_mode(std::string mode);
    /// Gives a plan execution's claim back and stores the chat as idle;
    /// `start_failed` also forgets the active run.
    boost::asio::awaitable<void> release_plan_claim(bool start_failed);
    /// Binds the plan's run `run_id` (none when empty) to user row `row`: both shown, the run running.
    boost::asio::awaitable<void> show_plan_run(std::string run_id, boost::json::object row);

    // chat binding
    /// Binds `task_id` on the state's tunnel client when there is one; a
    /// failed bind is logged, never raised.
    boost::asio::awaitable<void> register_task_local_or_remote(std::string task_id);

    boost::asio::awaitable<void> activate_task(std::string task_id, bool clear_ui) override;
    /// Todos, plan and context gauge of the active chat, then the chat list
    /// rebuilt; failures are logged, only cancellation ends it early.
    boost::asio::awaitable<void> post_activate_refresh();
    /// Drops a chat that holds no user message: its router task (only when
    /// the local transcript exists), its transcript with side files, its
    /// event cursor, and its entry among the known chats and on the shared
    /// tunnel. Only chats this session knows (known or active) are touched;
    /// the active one only with `allow_active`. True when dropped.
    boost::asio::awaitable<bool> abandon_empty_chat(std::string task_id, bool allow_active);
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

    // --- The components ---
    // Each is given the session and, of each sibling it uses, the small
    // interface of that use, which the sibling implements; a sibling declared
    // later is only bound during construction, never used.
    RunState run_;
    EventWatch watch_{*this, run_, live_, history_, sends_, panels_};
    SendQueue sends_{*this, run_, watch_, watch_.echo(), live_, history_, chats_};
    LiveRun live_{*this, run_, watch_, watch_, watch_.echo(), sends_, history_, history_, panels_};
    History history_;  // given the scan record dir too
    SidePanels panels_{*this};
    ChatList chats_{*this};

    // --- Workspace file watch ---
    common::TaskPtr fs_changed_task_;
    std::set<std::string> fs_changed_paths_;
    common::TaskPtr fs_watcher_task_;

    // Guards meta_store_, which history reads on worker threads build too.
    mutable std::mutex meta_store_mutex_;

    // The id of a store this session found without a legacy transcript:
    // the older layout is looked for once per session and store, not at
    // every bind (on a host each look is a round trip).
    std::mutex legacy_mutex_;
    std::string legacy_absent_in_;
};

} // namespace quorv_ai_agent_vyn::control
