// Multi-workspace hub: shared tunnel, warm sessions, UI focus.
//
// The one process-wide object between the UI tabs and the chat sessions of
// the workspaces: it keeps a record per tab (UiClient), one chat session per
// running workspace, the pool of shared tunnels and the sign-in service, and
// routes every session message to exactly the tabs that view its workspace
// (the other authenticated tabs get only the workspace's busy summary).
//
// Threads: everything runs on the event loop given at creation, and the
// fields carry no guard against other threads, except what is marked "safe
// from any thread": focused_id() (the terminal relay reads it from its own
// threads), path_for_workspace() (it reads the registry alone) and the
// members whose names end in _threadsafe, which hand their work to the loop.
//
// Locks: lock_ (the hub lock) guards the tunnel pool, the tabs'
// authentication fields and the idle-close state; auth_op_lock_ serialises
// whole sign-in swaps and is always taken before lock_.
//
// Its public face comes by role: the hub itself, the tabs (refresh and the
// model list), the sessions of the workspaces (lookups, construction,
// focus, boot, start and reset), the chat and workspace commands, the SSH
// workspaces; the private helpers follow the same order. The values it
// hands out are in hub_types.hpp, the fields it holds in hub_state.hpp.
// Three roles live apart, each seeing the rest of the hub only through a
// narrow interface the hub implements: the chat commands, a part the hub
// owns (hub_chat.hpp, reached as chat()); the tabs' registry, routing and
// UI requests (hub_tabs.hpp) and, on it, the sign-in with the tunnel pool,
// the departure and the idle close (hub_signin.hpp): roles the hub derives
// from, whose members are the hub's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/auth/provider.hpp"
#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap.hpp"
#include "quorv_ai_agent_vyn/control/hub/hub_chat.hpp"
#include "quorv_ai_agent_vyn/control/hub/hub_signin.hpp"
#include "quorv_ai_agent_vyn/control/hub/hub_tabs.hpp"
#include "quorv_ai_agent_vyn/control/hub/hub_state.hpp"
#include "quorv_ai_agent_vyn/control/hub/hub_types.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/ui_tools.hpp"

namespace quorv_ai_agent_vyn::control {

class WorkspaceHub : public std::enable_shared_from_this<WorkspaceHub>,
                     public mcp_os::UiToolHost,
                     public HubSignin,
                     private HubChatContext {
public:
    /// Sets every field and builds the sign-in service; opens no tunnel,
    /// creates no session, starts no task and reads nothing but the
    /// idle-close variable. Throws std::invalid_argument without an
    /// executor or a pool.
    [[nodiscard]] static std::shared_ptr<WorkspaceHub> create(HubOptions options);
    ~WorkspaceHub();
    WorkspaceHub(const WorkspaceHub&) = delete;
    WorkspaceHub& operator=(const WorkspaceHub&) = delete;

    // --- The hub: its address, start and failure, its pool (its locks in hub_signin.hpp) ---------

    [[nodiscard]] const std::string& default_router_url() const noexcept { return default_router_url_; }
    [[nodiscard]] const std::string& router_url() const noexcept { return router_url_; }
    /// Trimmed, trailing "/" removed; default_router_url() when nothing is left.
    [[nodiscard]] std::string normalize_router_url(std::string_view router_url) const override;
    [[nodiscard]] double started_at() const noexcept { return started_at_; }
    /// The last start, tunnel-open, boot or migration failure; while it holds
    /// a non-empty text the hub is not ready.
    [[nodiscard]] const std::optional<std::string>& error() const noexcept { return error_; }
    void set_error(std::optional<std::string> error) { error_ = std::move(error); }
    [[nodiscard]] bool started() const noexcept { return started_; }
    /// No error, and: without sessions, whether the hub has started; with
    /// sessions, whether the focused one is ready.
    [[nodiscard]] bool ready() const;
    /// The pool the hub runs blocking work on.
    [[nodiscard]] common::WorkerPool& workers() const noexcept override { return *workers_; }
    /// True when this hub runs on the loop and the pools `options` name.
    [[nodiscard]] bool runs_on(const HubOptions& options) const noexcept;

    // --- Tabs: refresh, the model list, the ui tools' road (the rest in hub_tabs.hpp) ------------

    /// The ui tools' road to one tab (HubTabs::emit_to_client_id).
    boost::asio::awaitable<bool> emit_to_client_id(std::string client_id, boost::json::object msg) override
    {
        return HubTabs::emit_to_client_id(std::move(client_id), std::move(msg));
    }

    /// Pushes one tab the whole picture of the workspace it views; the
    /// refreshes of one tab never interleave. `mode` is "full" or "focus".
    /// Without a session for the view: the four placeholders ("ready" with
    /// `needs_workspace`, empty "history", "chats" and "queue_updated").
    /// Otherwise the ready snapshot (never waiting for the model list), the
    /// history, the queue, the cached panels and live run, an "fs_changed"
    /// nudge, then the router-backed refreshes in a background task of the
    /// tab's own (the previous one cancelled). A view or generation changed
    /// while the history loaded starts it over once; a second change sends
    /// "ui snapshot failed; retrying". What a step raises reaches the caller.
    boost::asio::awaitable<void> refresh_client_ui(UiClientPtr client, std::string mode = "full",
                                                   int retry_depth = 0) override;
    /// refresh_client_ui for every tab whose effective view is the focused
    /// workspace, one after the other: a tab without a view is pinned to it
    /// and no tab's generation stays below the hub's. The first failure
    /// ends the walk.
    boost::asio::awaitable<void> refresh_focused_ui(std::string mode = "full");

    /// The one model list every tab's menu shows; unset until a fetch landed.
    [[nodiscard]] const std::optional<std::vector<std::string>>& models_cache() const noexcept
    {
        return models_cache_;
    }
    [[nodiscard]] const common::TaskPtr& models_task() const noexcept { return models_task_; }

    /// The ui tools' requests to one tab (HubTabs::create_ui_pending, pop_ui_pending).
    UiPending create_ui_pending(std::string request_id, std::string_view client_id) override
    {
        return HubTabs::create_ui_pending(std::move(request_id), client_id);
    }
    void pop_ui_pending(std::string_view request_id) override { HubTabs::pop_ui_pending(request_id); }
    /// The tab the ui tools act in for a task's run: the sender tab the
    /// session that knows the task recorded for the run; "" when no session
    /// knows the task or no tab is recorded.
    [[nodiscard]] std::string sender_client_id(std::string_view task_id, std::string_view run_id) const override;

    // --- Sessions: lookups -----------------------------------------------------------------------

    /// The running sessions by workspace id, in insertion order.
    [[nodiscard]] const std::vector<std::pair<std::string, std::shared_ptr<ChatController>>>& sessions() const noexcept
    {
        return sessions_;
    }
    /// Workspaces whose session failed to start, with the error, in the
    /// order they failed.
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& broken_sessions() const noexcept
    {
        return broken_sessions_;
    }
    /// The hub's focused workspace ("" when none). Safe from any thread.
    [[nodiscard]] std::string focused_id() const override;
    /// Loop only (the reads from other threads take the same guard).
    void set_focused_id(std::string workspace_id);
    /// The focused session's bootstrap state, or null.
    [[nodiscard]] std::shared_ptr<BootstrapState> state() const;
    /// Sets the focused session's state; dropped when there is no session.
    void set_state(std::shared_ptr<BootstrapState> state);
    /// The session of the focused workspace, else the oldest session, else null.
    [[nodiscard]] std::shared_ptr<ChatController> focused_session() const override;
    /// The session of the (trimmed) id; the focused session for a blank id;
    /// null for an id without a session.
    [[nodiscard]] std::shared_ptr<ChatController> session_for(std::string_view workspace_id) const override;
    /// The first session, in insertion order, that is bound to the task or
    /// has shown it; null when none.
    [[nodiscard]] std::shared_ptr<ChatController> session_for_task(std::string_view task_id) const override;
    /// The workspace id of the session that owns a task ("" when none); the
    /// lookup the tunnel's tool-call execution is given. Loop only.
    [[nodiscard]] std::string workspace_id_for_task(std::string_view task_id) const;
    /// workspace_id_for_task as the callback a shared tunnel is opened with
    /// (SharedTunnelOptions::session_workspace_id); holds the hub weakly and
    /// answers "" once it is gone. Runs on the loop, as the tunnel calls it.
    [[nodiscard]] std::function<std::string(const std::string&)> session_workspace_lookup() const override;
    /// The resolved absolute folder of an enabled registry row (it need not
    /// exist), or nullopt. Reads the registry alone: safe from any thread.
    [[nodiscard]] static std::optional<std::filesystem::path> path_for_workspace(std::string_view workspace_id);

    // --- Sessions: construction, focus, the list, boot and sync ----------------------------------

    /// The session stored under the (trimmed) id when it fits (session_fits);
    /// otherwise a new one built over `root` (resolved; by the options'
    /// session factory when they name one) and started: for an
    /// SSH row with its chats kept on the host (what the stub still holds is
    /// moved there first), for a local one with a file watch. Its tasks are registered with `root` and
    /// every session gets a fresh routing emitter. One construction per
    /// workspace at a time: an overlapping call waits for the one in progress
    /// and then finds its session. A start that raises leaves no entry and its
    /// session stopped; so does a failure after the start, and a session whose
    /// entry was taken away during its start is stopped and the call fails.
    boost::asio::awaitable<std::shared_ptr<ChatController>> ensure_session(std::string workspace_id,
                                                                           std::filesystem::path root);
    /// Whether a stored session serves its workspace as the hub stands: built
    /// for the hub's mode (signed in or local), and with its chats on the host
    /// exactly when the registry row is an SSH one. A session built on an SSH
    /// workspace's local stub never serves the row.
    [[nodiscard]] bool session_fits(std::string_view workspace_id, const ChatController& session) const;
    /// Moves the focus to a workspace that has a session (raising the UI
    /// generation when it changes), makes its root the sandbox's focused
    /// root, re-attaches the routing emitters and, with `persist`, records
    /// the focus in the registry (a refusal there is ignored).
    /// std::invalid_argument "unknown workspace: <id>" without a session.
    boost::asio::awaitable<void> focus(std::string workspace_id, bool persist);
    /// The "workspaces" message as the hub stands: the registry, one status
    /// per session, then per broken workspace, the hub's generation, and the
    /// focus as `workspace_id`.
    [[nodiscard]] boost::json::object workspaces_message() const;
    /// workspaces_message() to every authenticated tab.
    boost::asio::awaitable<void> emit_workspaces() override;
    /// Starts the background boot of the enabled local workspaces unless one runs.
    void ensure_bootstrap_task() override;
    [[nodiscard]] const common::TaskPtr& bootstrap_task() const noexcept { return bootstrap_task_; }
    /// Starts every enabled local workspace at once, and rebuilds every SSH
    /// workspace's session that no longer fits (session_fits); one that
    /// raises, or whose start outlasts the start limit, is recorded as broken
    /// and the others go on. Then restores the focus. Raises what reading the registry or the
    /// focus raises.
    boost::asio::awaitable<void> load_enabled_sessions() override;
    /// Starts the background conversion of old transcripts of the enabled
    /// local roots not yet converted, unless one runs.
    void ensure_legacy_migration_task();
    [[nodiscard]] const common::TaskPtr& migration_task() const noexcept { return migration_task_; }
    /// Makes the tab's list the registry's, stops the sessions of the
    /// workspaces no longer listed, boots new enabled local ones (and
    /// rebuilds sessions that no longer fit) and their transcript conversion
    /// in the background and sends every tab the list.
    boost::asio::awaitable<void> workspace_sync(boost::json::array rows);
    boost::asio::awaitable<void> workspace_set_collapsed(bool collapsed);
    /// How long one workspace's start may take before the load gives up on it.
    void set_session_start_limit(std::chrono::steady_clock::duration limit) noexcept { start_limit_ = limit; }

    // --- Sessions: start, stop, reset and mode swaps ---------------------------------------------

    /// The first successful call loads every enabled workspace's session under
    /// the hub lock and marks the hub started (a failure is kept in error()
    /// and raised); later calls only start the focused session.
    boost::asio::awaitable<void> ensure_started();
    /// Stops every session's background work; the first error propagates.
    boost::asio::awaitable<void> stop_background();
    /// Stops and forgets every session and every pooled tunnel, forgets the
    /// start and the error, cancels a running boot, marks every tab
    /// unauthenticated and sends each one {"type": "auth_required",
    /// "needs_auth": true}.
    boost::asio::awaitable<void> reset_for_retry();
    /// Rebuilds the sessions against the tunnel just made active (the caller
    /// set it and does not hold the hub lock).
    boost::asio::awaitable<void> upgrade_sessions() override;
    /// Rebuilds the sessions in local mode after the active tunnel was
    /// cleared; the caller holds the hub lock.
    boost::asio::awaitable<void> downgrade_sessions_locked() override;

    // --- Chat commands ---------------------------------------------------------------------------

    /// The chat commands of the tabs, each addressed to the session of the
    /// workspace the tab views (hub_chat.hpp).
    [[nodiscard]] HubChatCommands& chat() noexcept { return chat_; }

    // --- Workspace commands ----------------------------------------------------------------------

    /// Focuses an enabled registry row (std::invalid_argument "workspace not
    /// available: <id>" otherwise): starts its session when it has none (a
    /// failed start is recorded as broken, the list broadcast, the error
    /// raised), asks for the SSH login when its master is down, focuses and
    /// persists it, then refreshes `client` (now viewing it, one
    /// generation up) or, without one, the tabs of the focus, and
    /// broadcasts the list.
    boost::asio::awaitable<void> workspace_focus(std::string workspace_id, UiClientPtr client);
    /// Adds a local folder ("~" expanded, made absolute, resolved;
    /// std::invalid_argument "not a directory: <folder>" when it is none):
    /// writes its environment file and identity, starts its session,
    /// registers, focuses and persists it, refreshes as workspace_focus does
    /// and broadcasts the list.
    boost::asio::awaitable<void> workspace_add(std::string path, UiClientPtr client);
    /// Stops and drops the workspace's session and its task bindings,
    /// disables its row (the registry's "workspace not found: <id>" passes
    /// on), moves the focus to the registry's next one (else the first
    /// session, else none: generation raised), moves the tabs that viewed it
    /// to the new focus, and broadcasts the list.
    boost::asio::awaitable<void> workspace_disable(std::string workspace_id);

    // --- SSH workspaces --------------------------------------------------------------------------

    /// Adds the folder `remote_path` on the configured Host alias `host` and
    /// returns its id. Refused (SshAddRefused, with the code the page words
    /// it by) when the alias resolves to nothing or could be read as an
    /// option, the path is not absolute (a leading "~" is not expanded),
    /// the master connection is down, the folder is not a directory on the
    /// host, or its identity is registered for another connection; nothing
    /// is registered then. The identity marker there gives the id (created
    /// when missing). The row is registered before the session is built, so the
    /// session keeps its chats on the host from the first message; a start
    /// that fails then leaves the row listed as broken, as a failed focus
    /// does. Then as workspace_add, with the session's chats bound to the
    /// host for tool calls. Every ssh call runs on the worker pool.
    boost::asio::awaitable<std::string> workspace_add_ssh(std::string host, std::string remote_path,
                                                          UiClientPtr client);
    /// For an SSH workspace whose master connection is down (checked on the
    /// worker pool): one "ssh_master_status" (connected false, focus true,
    /// the login command and hint) to every authenticated tab. Failures are
    /// logged at debug level and dropped.
    boost::asio::awaitable<void> maybe_emit_ssh_login(std::string workspace_id);
    /// The focus itself, once workspace_focus has checked the row: builds a
    /// missing session, focuses it and repaints the tab.
    boost::asio::awaitable<void> focus_workspace_command(std::string workspace_id, UiClientPtr client, bool ssh);
    /// Tells every authenticated tab that the master behind `control_socket`
    /// was lost or is back: one `ssh_master_status` with "change" ("lost" or
    /// "back") per enabled SSH workspace that rides it.
    boost::asio::awaitable<void> announce_master_state(std::filesystem::path control_socket, bool alive);
    /// After SSH_SILENT_AFTER of a focus of an SSH workspace that has not
    /// ended: tells the tab (every tab without one) "ssh_host_status" with
    /// answering false, sets `told`, and paints the chat list from what this
    /// process knows (the session's last list, else an empty one).
    boost::asio::awaitable<void> notice_silent_host(std::string workspace_id, UiClientPtr client,
                                                    std::shared_ptr<bool> told);
    /// One "ssh_host_status" of the workspace to the tab (every tab without
    /// one).
    boost::asio::awaitable<void> tell_host_status(std::string workspace_id, UiClientPtr client, bool answering);

private:
    explicit WorkspaceHub(HubOptions options);

    /// The chat commands' and the sign-in's hold on the hub while they run.
    [[nodiscard]] std::shared_ptr<const void> hold_hub() const override { return shared_from_this(); }
    [[nodiscard]] std::shared_ptr<HubSignin> signin_self() override { return shared_from_this(); }
    [[nodiscard]] std::shared_ptr<HubTabs> tabs_self() override { return shared_from_this(); }
    [[nodiscard]] std::weak_ptr<HubTabs> tabs_weak() noexcept override { return weak_from_this(); }
    /// The chat commands, reaching the hub through HubChatContext.
    HubChatCommands chat_{*this, *this};

    // Tabs
    /// The boot's paint of a tab: refresh_client_ui("full") unless, once the
    /// tab's refresh lock is held, its last paint already showed the started
    /// session of its view with that session's chat at its generation (one
    /// under way when this is called is waited for and counts). True when it
    /// painted.
    boost::asio::awaitable<bool> refresh_client_ui_unless_shown(UiClientPtr client);
    /// The foreground refresh, under the tab's refresh lock (held by the caller).
    boost::asio::awaitable<void> refresh_client_ui_inner(UiClientPtr client, std::string mode, int retry_depth);
    /// The router-backed part of a refresh, as its own task; ends quietly at
    /// the first check that finds the tab's view or generation moved.
    /// `chats_build`, when set, is the chat list's build the foreground
    /// already started: awaited in place of a new one, cancelled with this.
    boost::asio::awaitable<void> refresh_client_ui_secondary(UiClientPtr client, std::shared_ptr<ChatController> session,
                                                             std::string workspace_id, std::int64_t generation,
                                                             std::string mode, common::TaskPtr chats_build = nullptr);
    /// After a workspace command: the commanding tab (null: the tabs of the
    /// focus) moves to `workspace_id` with a new generation and is repainted
    /// in `mode`, then every tab gets the workspace list.
    boost::asio::awaitable<void> show_workspace_after_command(UiClientPtr client, std::string workspace_id,
                                                              std::string mode);
    /// Starts the background model fetch unless it runs. Never waits.
    void ensure_models_warm();
    boost::asio::awaitable<void> warm_models_loop(std::uint64_t run);

    // Sessions
    boost::asio::awaitable<void> run_bootstrap(std::uint64_t run);
    /// The boot's paint of the signed-in tabs whose auth_ok has been
    /// delivered, each unless it already shows what the sessions would.
    boost::asio::awaitable<void> paint_tabs_after_boot();
    /// Expects lock_ held.
    boost::asio::awaitable<void> teardown_sessions_locked();
    [[nodiscard]] std::vector<std::filesystem::path> legacy_migration_roots() const;
    boost::asio::awaitable<void> run_legacy_migration(std::vector<std::filesystem::path> roots);
    /// Removes the id's entry when it holds `session` (any session when null)
    /// and takes the hub's routing emitter off it; the removed session or null.
    std::shared_ptr<ChatController> erase_session(std::string_view workspace_id,
                                                  const std::shared_ptr<ChatController>& session = nullptr);
    /// erase_session, then the session's background work stopped (failures ignored).
    boost::asio::awaitable<void> discard_session(std::string workspace_id, std::shared_ptr<ChatController> session);
    /// Drops the workspace's entry in the broken list, if any.
    void drop_broken(std::string_view workspace_id);
    /// A session start that failed (not a cancellation): the workspace is
    /// listed as broken with the failure's text, replacing an earlier entry,
    /// and every tab is sent the list. The caller passes the failure on.
    boost::asio::awaitable<void> list_failed_start(std::string workspace_id, std::exception_ptr failure);
};

using WorkspaceHubPtr = std::shared_ptr<WorkspaceHub>;

/// The process-wide hub. `router_url` trimmed, trailing "/" removed, blank:
/// DEFAULT_MCP_ROUTER_URL. Builds the hub on the first call; later replaces
/// it by a new one only when `router_url` is non-empty, names another
/// address and the hub holds no tunnel (no active one, an empty pool), or
/// when `options` name another loop or pool than the hub's: those of an
/// earlier application, which may be gone. A replaced hub stays valid for
/// those who hold it. `options` give the loop and pool of a hub built here
/// (their router_url is ignored).
WorkspaceHubPtr get_hub(std::string_view router_url, const HubOptions& options);
/// The process-wide hub, or null before the first get_hub.
[[nodiscard]] WorkspaceHubPtr current_hub();
/// Forgets the process-wide hub (tests).
void reset_hub_for_test();

} // namespace quorv_ai_agent_vyn::control
