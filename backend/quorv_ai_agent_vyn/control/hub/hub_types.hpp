// The values the workspace hub hands out and is built with: a tab's record
// (UiClient), a pooled shared tunnel (TunnelPoolEntry), the hub's options,
// and the hub's constants.
#pragma once

#include <chrono>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/credential_store.hpp"
#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller_options.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_types.hpp"

namespace quorv_ai_agent_vyn::mcp_os::browser {
class BrowserPool;
}

namespace quorv_ai_agent_vyn::control {

class ChatController;

/// Path, below the router address, of the user-information request.
inline constexpr std::string_view USER_INFO_PATH = "/api/v1/user/info";
/// Default cache lifetime of the user information, in seconds.
inline constexpr double USER_INFO_TTL = 300.0;
/// Grace after a tab leaves before its departure is finished, in seconds.
inline constexpr double UI_CLIENT_GRACE_SECONDS = 4.0;
/// Period of the background model-list refresh, in seconds.
inline constexpr double MODELS_REFRESH_S = 30.0;
/// A focus of an SSH workspace that has not ended after this long tells its
/// tab that the host is not answering, and paints what is known meanwhile.
inline constexpr std::chrono::seconds SSH_SILENT_AFTER{4};

/// An SSH add the hub refused before it registered anything: `code` names
/// the reason for the page (which words it in the user's language), the
/// message says it in full for the log.
class SshAddRefused : public std::invalid_argument {
public:
    SshAddRefused(std::string code, const std::string& reason)
        : std::invalid_argument(reason), code_(std::move(code))
    {
    }
    [[nodiscard]] const std::string& code() const noexcept { return code_; }

private:
    std::string code_;
};

/// PLIMO_TUNNEL_IDLE_CLOSE_SECONDS (no other name) in seconds: how long a
/// tunnel that nobody needs stays open. 0 (never close) when unset, not a
/// number, not finite, zero or negative.
[[nodiscard]] double tunnel_idle_close_seconds();

/// One pooled shared tunnel of a (router, signed-in user) pair.
struct TunnelPoolEntry {
    std::string key;
    std::string router_url;
    std::shared_ptr<SharedTunnel> shared;
    /// Tabs currently bound to this tunnel.
    std::int64_t refcount = 0;
};

/// One browser tab, the subscriber of one UI event stream. Shared between
/// the hub's tab list and id map and the tab's connection handler.
struct UiClient {
    /// An empty `client_id` is replaced by a new random version-4 UUID; a
    /// non-empty one is kept unchanged (blanks included).
    explicit UiClient(EmitFnPtr emit, std::string viewing_id = {}, std::int64_t ui_generation = 0,
                      std::string client_id = {});

    /// Delivers one UI message to this tab; its pointer is the tab's identity.
    EmitFnPtr emit;
    std::string client_id;
    /// The workspace this tab views; empty: it follows the hub's focus.
    std::string viewing_id;
    std::int64_t ui_generation = 0;
    /// Authenticated and bound to a tunnel or to local mode.
    bool authenticated = false;
    /// A tab that waited for its tunnel: authenticated, its auth_ok not yet
    /// delivered. The page waits for a history after its auth_ok, so the
    /// workspaces' first paint of such a tab comes after it, from the sign-in
    /// that delivers it, never from the boot as well.
    bool auth_ok_pending = false;
    /// A tab signed in at once (its user's tunnel was up, or local mode)
    /// whose stream has yet to start: that start tells it its auth_ok and
    /// paints it, so the workspaces' boot leaves it to that start. Set and
    /// cleared by the UI transport.
    bool auth_ok_by_stream = false;
    /// What this tab's last paint showed, as it stood when that paint began:
    /// the workspace it viewed, that workspace's session and its chat, the
    /// tab's generation, and whether the session had ended its start. A boot
    /// whose sessions would paint the tab just so leaves it as it is.
    struct Painted {
        std::string view;
        std::weak_ptr<const void> session;
        std::string task_id;
        std::int64_t generation = -1;
        bool started = false;
    } painted;
    /// Pool key of the tunnel this tab holds a reference on; empty: none.
    std::string tunnel_key;
    std::string router_url;
};

using UiClientPtr = std::shared_ptr<UiClient>;

/// Threads of the SSH sessions' store pool: a read can go beside a write
/// and one hung host does not hold every other SSH workspace.
inline constexpr std::size_t SSH_STORE_WORKERS = 3;

/// Builds a workspace's session from the options the hub made for it; the
/// hub then stores and starts what it returns. Runs on the hub's loop.
using SessionFactory =
    std::function<boost::asio::awaitable<std::shared_ptr<ChatController>>(ChatControllerOptions options)>;

/// What the hub runs on. Aggregate: name the fields.
struct HubOptions {
    /// The router address; blank: DEFAULT_MCP_ROUTER_URL.
    std::string router_url;
    /// The event loop every member runs on.
    boost::asio::any_io_executor executor;
    /// Blocking work (storage, migrations, the sign-in's credential store).
    common::WorkerPool* pool = nullptr;
    /// The store work of SSH workspaces' sessions (host reads and writes
    /// over the master), apart from `pool` so that a run's tool calls never
    /// queue behind a slow or hung host; null: `pool`. Must outlive the hub.
    common::WorkerPool* ssh_store_pool = nullptr;
    /// Null: common::system_clock(). Must outlive the hub.
    common::Clock* clock = nullptr;
    /// Where the sign-in keeps its refresh token; null: the Secret Service.
    std::shared_ptr<common::CredentialStore> credentials;
    /// The browsers a disabled workspace's browser is closed in; null: the
    /// process's pool.
    std::shared_ptr<mcp_os::browser::BrowserPool> browsers;
    /// How the workspaces' sessions are built; null: ChatController::create.
    SessionFactory session_factory;
};

} // namespace quorv_ai_agent_vyn::control
