// Task bootstrap: how each workspace's chat session reaches the cloud router.
// The vocabulary every session leans on (draft task ids from the store, the
// resumable task statuses, the signed-out error, a session's connection
// state), and the tunnel that all workspaces of one signed-in user share with its agent
// client, which keeps every tracked task pointed at the tool server of the
// router instance that holds the tunnel.
//
// Threads: everything runs on the backend's event loop; the records carry no
// locks.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/net/http_client.hpp"
#include "quorv_ai_agent_vyn/control/store/draft_ids.hpp"

namespace quorv_ai_agent_vyn::tunnel {
class TunnelClient;
}

namespace quorv_ai_agent_vyn::control {

class AgentClient;

/// The router task statuses whose saved task a starting workspace resumes
/// (exact match).
inline const std::set<std::string, std::less<>> RESUMABLE_STATUSES = {
    "TASK_STATUS_SUCCEEDED", "TASK_STATUS_RUNNING", "TASK_STATUS_QUEUED"};

/// Needs a signed-in cloud connection; every message starts with
/// "auth_required: ".
class AuthRequiredError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// One workspace session's connection state. Shared by reference between
/// the session and the shared tunnel's task map; both tunnel and agent are
/// null in local mode.
struct BootstrapState {
    std::string workspace_id;
    std::string task_id;
    std::string model_id;
    std::shared_ptr<tunnel::TunnelClient> tunnel;
    std::shared_ptr<AgentClient> agent;
    std::string mcp_router_os_url;
    std::string worker_mcp_os_url;
    std::filesystem::path root = ".";
};

// --- Rebinding a task's tool server --------------------------------------------------

inline constexpr double REBIND_RETRY_BASE_DELAY_SECONDS = 5.0;
inline constexpr double REBIND_RETRY_MAX_DELAY_SECONDS = 30.0;
/// Rounds of a deferred rebind episode after which the retry loop says once
/// that it is still failing; it goes on until the rebind is applied.
inline constexpr int REBIND_RETRY_STILL_FAILING_ROUNDS = 20;

/// Called with a task id and URL whose rebind the router refused while a
/// run was active.
using DeferRebind = std::function<void(const std::string& task_id, const std::string& mcp_os_url)>;

/// True when the router's refusal means a root run of the task is active
/// (the text holds "active root run in progress", in any letter case).
[[nodiscard]] bool is_busy_rebind_refusal(std::string_view error_text);

/// Points the router task at `mcp_os_url` (trimmed); nothing for a blank id
/// or URL. On success writes the URL into `state` (when given) and answers
/// true. A refusal naming an active root run is handed to `on_deferred` when
/// `retry_if_busy`; every other failure is logged. Never throws but for
/// cancellation.
boost::asio::awaitable<bool> rebind_task_mcp(std::shared_ptr<AgentClient> agent, std::string task_id,
                                             std::string mcp_os_url, std::shared_ptr<BootstrapState> state = {},
                                             bool retry_if_busy = false, DeferRebind on_deferred = {});

// --- The shared tunnel ---------------------------------------------------------------

/// "<router_base without trailing slashes>/mcp/os".
[[nodiscard]] std::string external_mcp_os_url(std::string_view router_base);

/// One tunnel and agent client shared by all workspace sessions of one
/// signed-in user and router. Built only by open_shared_tunnel; every
/// member is loop-only.
class SharedTunnel : public std::enable_shared_from_this<SharedTunnel> {
public:
    std::shared_ptr<tunnel::TunnelClient> tunnel;
    std::shared_ptr<AgentClient> agent;
    std::string model_id;
    std::string mcp_router_os_url;
    /// Serialises re-pointing tasks at the worker URL (hello sweep and
    /// workspace bootstrap). The deferred-rebind retries do not take it.
    std::shared_ptr<common::AsyncMutex> rebind_lock;
    /// The tracked sessions' states by task id.
    std::map<std::string, std::shared_ptr<BootstrapState>> task_states;

    /// Registers a session's task (replacing a state under the same id).
    void track_task(std::shared_ptr<BootstrapState> state);
    /// Forgets a task here, in the deferred rebinds and on the tunnel.
    void untrack_task(std::string_view task_id);
    [[nodiscard]] std::set<std::string> all_task_ids() const;

    /// rebind_task_mcp with this record's agent client; busy refusals are
    /// deferred when `retry_if_busy`. A success also drops any deferred
    /// rebind of the task, so the retry loop never moves it back to an
    /// older tool-server URL. Callers hold rebind_lock (the hello sweep,
    /// the workspace bootstrap with `retry_if_busy` false).
    boost::asio::awaitable<bool> rebind_task(std::string task_id, std::string mcp_os_url,
                                             std::shared_ptr<BootstrapState> state, bool retry_if_busy);
    /// Remembers a busy task's rebind (the latest URL wins) and starts the
    /// retry loop when none runs.
    void defer_rebind(const std::string& task_id, const std::string& mcp_os_url);
    /// The deferred rebinds in the order they were first deferred.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> deferred_rebinds() const;
    /// Stops the tunnel, closes both clients and the retry loop; never
    /// throws, may be called again.
    boost::asio::awaitable<void> close();

    struct Internals;
    std::shared_ptr<Internals> internals;
};

struct SharedTunnelOptions {
    /// The router's origin.
    std::string router_url;
    /// The signed-in user's access token, passed on untrimmed.
    std::string bearer_token;
    /// Where the tunnel keeps its task list and affinity cookie.
    std::filesystem::path registry_dir;
    /// Trust of the router's certificate, for the tunnel and the API client.
    common::TlsOptions tls;
    /// Time of every wait; null: the system clock.
    common::Clock* clock = nullptr;
    /// The workspace id of the chat session that owns a task, "" when none
    /// does (the workspace hub's lookup). Without it, and when it finds
    /// none, a browser tool call works in the workspace id kept in its
    /// root's control directory.
    std::function<std::string(const std::string& task_id)> session_workspace_id;
};

/// Opens the user's tunnel on `executor` and waits for its first hello,
/// then chooses the model ("auto" when listed, else the first). A blank
/// token throws AuthRequiredError before anything starts; every other
/// failure (and cancellation) stops the tunnel and closes the clients before
/// it goes on. The open has no time limit of its own: the caller bounds it.
boost::asio::awaitable<std::shared_ptr<SharedTunnel>> open_shared_tunnel(boost::asio::any_io_executor executor,
                                                                         common::WorkerPool& pool,
                                                                         SharedTunnelOptions options);

// --- Giving a workspace's session its chat ------------------------------------------

/// Signed in: writes the root's env files, takes its workspace id, resumes
/// the saved task when the router still has it (else opens a draft that
/// inherits its transcript), binds a router task to the tunnel, tracks the
/// state on `shared`, and re-points a resumable task at the tunnel's tool
/// server. The model is `model_id`, else the tunnel's, else "auto"
/// (trimmed). A saved id that is no safe id counts as none. File work runs
/// on `pool`. Errors propagate, but for the router's task lookup (logged,
/// task kept) and the re-point (logged by rebind_task_mcp).
boost::asio::awaitable<std::shared_ptr<BootstrapState>> bootstrap_workspace(common::WorkerPool& pool,
                                                                             std::filesystem::path root,
                                                                             std::shared_ptr<SharedTunnel> shared,
                                                                             std::string model_id);

/// Signed out: the same files, the saved chat kept as it is (or a new
/// draft), model "auto", no tunnel and no agent; no network.
boost::asio::awaitable<std::shared_ptr<BootstrapState>> bootstrap_local(common::WorkerPool& pool,
                                                                         std::filesystem::path root);

/// The single-workspace entry: opens a shared tunnel (AuthRequiredError
/// without a token, before anything else) and bootstraps the root the
/// environment names, which becomes the focused workspace.
boost::asio::awaitable<std::shared_ptr<BootstrapState>> bootstrap(boost::asio::any_io_executor executor,
                                                                   common::WorkerPool& pool,
                                                                   SharedTunnelOptions options);

} // namespace quorv_ai_agent_vyn::control
