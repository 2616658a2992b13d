// The workspace hub's tabs, as a role of its own: the registry of the tabs
// (one UiClient each, found by client id or emitter), the tagging of a
// message with its workspace and UI generation, its routing to exactly the
// tabs that should see it, from the loop or handed over from other threads,
// and the requests a UI tool opens for one tab's answer.
//
// The hub derives from it (through its sign-in) and holds its fields (in
// hub_state.hpp); the one thing it asks of the rest of the hub, the focus,
// and its hold on the hub come through HubTabsHost, which the hub
// implements, never through the hub's header.
//
// Threads: the event loop, but what is marked safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/control/hub/hub_state.hpp"
#include "quorv_ai_agent_vyn/control/hub/hub_types.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"

namespace quorv_ai_agent_vyn::control {

class HubTabs;

/// What the tabs ask of the rest of the hub. The workspace hub implements
/// it; each member does what the hub's member of the same name does (see
/// workspace_manager.hpp).
class HubTabsHost {
public:
    /// The hub's focused workspace ("" when none). Safe from any thread.
    [[nodiscard]] virtual std::string focused_id() const = 0;
    /// The hub as its tabs, held for the length of a delivery (the hub
    /// lives in a shared pointer).
    [[nodiscard]] virtual std::shared_ptr<HubTabs> tabs_self() = 0;
    /// The same, held weakly (for what may outlive the hub); never throws.
    [[nodiscard]] virtual std::weak_ptr<HubTabs> tabs_weak() noexcept = 0;

protected:
    HubTabsHost() = default;
    ~HubTabsHost() = default;
    HubTabsHost(const HubTabsHost&) = default;
    HubTabsHost& operator=(const HubTabsHost&) = default;
};

class HubTabs : public HubTabsHost, protected HubState {
public:
    // --- Tabs: the registry ----------------------------------------------------------------------

    [[nodiscard]] const std::vector<UiClientPtr>& clients() const noexcept { return clients_; }
    [[nodiscard]] std::int64_t ui_generation() const noexcept { return ui_generation_; }
    void set_ui_generation(std::int64_t generation) noexcept { ui_generation_ = generation; }
    /// Registers a tab, or finds it again by its (trimmed) client id (then
    /// only its emitter changes) or by its emitter. A new record gets every
    /// session's routing emitter re-attached.
    UiClientPtr add_emitter(EmitFnPtr emit, std::string_view client_id = {});
    /// add_emitter, then the view: the first non-empty of `viewing_id` and
    /// the focus, when there is one.
    UiClientPtr register_client(EmitFnPtr emit, std::string_view viewing_id = {}, std::string_view client_id = {});
    [[nodiscard]] UiClientPtr client_by_id(std::string_view client_id) const;
    /// Adopts the (trimmed) id when no other tab holds it; else nothing.
    void rebind_client_id(const UiClientPtr& client, std::string_view preferred_client_id);
    /// Drops every tab with this emitter, its pending focus refresh
    /// (cancelled when unfinished) and its refresh lock.
    void remove_emitter(const EmitFnPtr& emit);
    /// The tab's view, else the focus, trimmed.
    [[nodiscard]] std::string effective_viewing(const UiClient& client) const;
    /// The authenticated tabs whose effective view is the (trimmed) id, in
    /// registration order.
    [[nodiscard]] std::vector<UiClientPtr> clients_viewing(std::string_view workspace_id) const;

    // --- Tabs: tagging and routing ---------------------------------------------------------------

    /// A copy with `workspace_id` (the first non-empty of the argument and
    /// the focus, trimmed; left as it is when that is empty) and
    /// `ui_generation` (the argument, else the hub's).
    [[nodiscard]] boost::json::object tag(const boost::json::object& msg, std::string_view workspace_id = {},
                                          std::optional<std::int64_t> ui_generation = std::nullopt) const;
    /// The larger of the tab's and the hub's generation.
    [[nodiscard]] std::int64_t tag_gen_for(const UiClient& client) const noexcept;
    /// Gives every session a fresh routing emitter (removing the one the
    /// hub gave it before), so each message is routed exactly once.
    void reattach_session_emitters();
    /// Removes the hub's routing emitter from the session, if it has one.
    void detach_session_emitter(const std::shared_ptr<ChatController>& session);
    /// Delivers a session's message: tagged to the viewers of its workspace,
    /// and for "ready", "ready_patch" and "status" with a non-null `busy`,
    /// a "workspace_status" summary to every other authenticated tab.
    boost::asio::awaitable<void> route_workspace_event(std::string workspace_id, boost::json::object msg,
                                                       std::shared_ptr<ChatController> session);
    /// Tagged for the tab's effective view and generation; a failure is logged.
    boost::asio::awaitable<void> emit_to_client(UiClientPtr client, boost::json::object msg);
    /// False when no tab has the (trimmed) id; true otherwise, also when the
    /// delivery failed.
    boost::asio::awaitable<bool> emit_to_client_id(std::string client_id, boost::json::object msg);
    /// To every authenticated tab with its own generation; the message keeps
    /// its workspace id.
    boost::asio::awaitable<void> broadcast(boost::json::object msg);
    /// Tagged with the focus, then broadcast.
    boost::asio::awaitable<void> emit(boost::json::object msg);
    /// Tagged to the authenticated tabs whose effective view is the id.
    boost::asio::awaitable<void> emit_to_workspace_viewers(std::string workspace_id, boost::json::object msg);
    /// emit_to_workspace_viewers on the loop `loop`, in the order of the
    /// calls of each thread; returns at once. Safe from any thread; never
    /// throws (a failed hand-over is logged and the message dropped).
    void emit_to_workspace_viewers_threadsafe(std::string workspace_id, boost::json::object msg,
                                              const boost::asio::any_io_executor& loop) noexcept;
    /// Hands one message to several tabs at once, so that the tabs' layer
    /// writes it once for all of them; it delivers to each tab as its emit
    /// would.
    using FanoutFn = HubState::FanoutFn;
    /// Set once by the tabs' layer; unset, every tab gets its own emit.
    void set_fanout(FanoutFn fanout) { fanout_ = std::move(fanout); }

    /// `msg` tagged with the workspace (not the tab's view) to the tab, or
    /// broadcast without one.
    boost::asio::awaitable<void> deliver_for_workspace(UiClientPtr client, std::string workspace_id,
                                                       boost::json::object msg);

    // --- UI requests -----------------------------------------------------------------------------

    /// An open request a UI tool waits on for one tab's answer.
    using UiPending = HubState::UiPending;
    /// Opens a request under `request_id` (untrimmed; an open one under the
    /// same id is replaced and never settled by the hub) owned by the tab
    /// `client_id` (trimmed; blank: no owner, and then no answer completes
    /// it). Loop only: std::logic_error elsewhere, before anything is stored.
    UiPending create_ui_pending(std::string request_id, std::string_view client_id);
    /// Completes the open request with `payload`, unchanged, when the
    /// answering tab `client_id` (trimmed) is the one that was asked; true
    /// then. Any other answer (another tab, no tab, no owner, a request that
    /// is not open) returns false and leaves the request as it is.
    bool resolve_ui_pending(std::string_view request_id, std::string_view client_id, boost::json::value payload);
    /// Completes the open request with {"ok": false, "error": error} and
    /// closes it; false when it was not open or already settled.
    bool fail_ui_pending(std::string_view request_id, std::string error);
    /// Closes the request; cancels its future unless it has settled. The
    /// hub settles it no more.
    void pop_ui_pending(std::string_view request_id);
    /// Fails every open UI acknowledgement sent to that tab ("sender tab
    /// closed"), in the order they were opened; returns how many. A blank
    /// id fails nothing.
    std::size_t fail_ui_pending_for_client(std::string_view client_id);

protected:
    using HubState::HubState;
    ~HubTabs() = default;
    HubTabs(const HubTabs&) = delete;
    HubTabs& operator=(const HubTabs&) = delete;

private:
    /// Removes the request's entries; its future, or null.
    UiPending take_ui_pending(std::string_view request_id);
    /// Each tab gets its own copy tagged with `workspace_id` and its
    /// generation; a failed delivery is logged as `failure` and skipped.
    boost::asio::awaitable<void> deliver_tagged(std::vector<UiClientPtr> tabs, boost::json::object msg,
                                                std::string workspace_id, const char* failure);
    /// Through the fan-out: the tabs grouped by generation, each group's
    /// copy tagged by `tag_for` and handed over once.
    boost::asio::awaitable<void> fan_out(std::vector<UiClientPtr> tabs, boost::json::object msg,
                                         std::function<void(boost::json::object&, std::int64_t)> tag_for,
                                         const char* failure);
    boost::asio::awaitable<void> drain_threadsafe_emits();
};

} // namespace quorv_ai_agent_vyn::control
