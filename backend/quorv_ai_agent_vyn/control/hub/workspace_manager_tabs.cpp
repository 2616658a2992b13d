// The workspace hub's tabs: the registry of the tabs (one UiClient per
// browser tab, found again by client id or emitter), the tagging of a
// message with its workspace and UI generation, and the routing of every
// session message to the tabs that view its workspace, by one emit each or
// through the tabs' layer's fan-out. Messages handed over from other threads
// are delivered on the loop in arrival order.
#include "quorv_ai_agent_vyn/control/hub/hub_tabs.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/hub/hub_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using hub_detail::nothing;

// True on a thread that is running the execution context of `ex`. An
// io_context and a thread pool run their handlers through one scheduler,
// which knows the threads inside it.
bool running_in(const asio::any_io_executor& ex)
{
    auto& context = asio::query(ex, asio::execution::context);
    return asio::has_service<asio::detail::scheduler>(context) &&
           asio::use_service<asio::detail::scheduler>(context).can_dispatch();
}

// Logs one failed delivery at debug level and goes on; a cancellation is
// passed on. Call inside a catch handler only.
void note_delivery_failure(std::string_view what)
{
    auto failure = std::current_exception();
    if (common::is_cancellation(failure)) throw;
    try {
        throw;
    } catch (const std::exception& e) {
        hub_detail::hub_logger()->debug("{}: {}", what, e.what());
    } catch (...) {
        hub_detail::hub_logger()->debug("{}: unknown error", what);
    }
}

bool is_status_bearing(std::string_view type) noexcept
{
    return type == "ready" || type == "ready_patch" || type == "status";
}

} // namespace

// --- Tab registry -----------------------------------------------------------------------------

UiClientPtr HubTabs::add_emitter(EmitFnPtr emit, std::string_view client_id)
{
    const std::string wanted(common::strip_view(client_id));
    if (!wanted.empty()) {
        if (auto it = clients_by_id_.find(wanted); it != clients_by_id_.end()) {
            it->second->emit = std::move(emit);
            return it->second;
        }
    }
    for (const auto& client : clients_)
        if (client->emit == emit) return client;
    auto client = std::make_shared<UiClient>(std::move(emit), std::string(), 0, wanted);
    clients_.push_back(client);
    clients_by_id_[client->client_id] = client;
    reattach_session_emitters();
    return client;
}

UiClientPtr HubTabs::register_client(EmitFnPtr emit, std::string_view viewing_id, std::string_view client_id)
{
    auto client = add_emitter(std::move(emit), client_id);
    const std::string focus = focused_id();
    std::string view(common::strip_view(viewing_id.empty() ? std::string_view(focus) : viewing_id));
    if (!view.empty()) client->viewing_id = std::move(view);
    return client;
}

UiClientPtr HubTabs::client_by_id(std::string_view client_id) const
{
    auto it = clients_by_id_.find(common::strip_view(client_id));
    return it == clients_by_id_.end() ? nullptr : it->second;
}

void HubTabs::rebind_client_id(const UiClientPtr& client, std::string_view preferred_client_id)
{
    const std::string wanted(common::strip_view(preferred_client_id));
    if (!client || wanted.empty() || wanted == client->client_id) return;
    if (auto it = clients_by_id_.find(wanted); it != clients_by_id_.end() && it->second != client) return;
    if (auto it = clients_by_id_.find(client->client_id); it != clients_by_id_.end() && it->second == client)
        clients_by_id_.erase(it);
    client->client_id = wanted;
    clients_by_id_[wanted] = client;
}

void HubTabs::remove_emitter(const EmitFnPtr& emit)
{
    // A new list: a delivery loop part-way through the former one finishes
    // over the tabs it started with.
    std::vector<UiClientPtr> kept;
    kept.reserve(clients_.size());
    for (const auto& client : clients_) {
        if (client->emit != emit) {
            kept.push_back(client);
            continue;
        }
        if (auto it = clients_by_id_.find(client->client_id); it != clients_by_id_.end() && it->second == client)
            clients_by_id_.erase(it);
    }
    clients_ = std::move(kept);
    if (auto it = focus_refresh_tasks_.find(emit); it != focus_refresh_tasks_.end()) {
        auto task = std::move(it->second);
        focus_refresh_tasks_.erase(it);
        if (common::is_running(task)) task->cancel();
    }
    client_refresh_locks_.erase(emit);
}

std::string HubTabs::effective_viewing(const UiClient& client) const
{
    if (!client.viewing_id.empty()) return common::strip(client.viewing_id);
    return common::strip(focused_id());
}

std::vector<UiClientPtr> HubTabs::clients_viewing(std::string_view workspace_id) const
{
    const std::string_view id = common::strip_view(workspace_id);
    std::vector<UiClientPtr> viewers;
    for (const auto& client : clients_)
        if (client->authenticated && effective_viewing(*client) == id) viewers.push_back(client);
    return viewers;
}

// --- Tagging and routing ------------------------------------------------------------------------

json::object HubTabs::tag(const json::object& msg, std::string_view workspace_id,
                               std::optional<std::int64_t> ui_generation) const
{
    json::object out = msg;
    const std::string focus = workspace_id.empty() ? focused_id() : std::string();
    std::string_view id = common::strip_view(workspace_id.empty() ? std::string_view(focus) : workspace_id);
    if (!id.empty()) out["workspace_id"] = id;
    out["ui_generation"] = ui_generation ? *ui_generation : ui_generation_;
    return out;
}

std::int64_t HubTabs::tag_gen_for(const UiClient& client) const noexcept
{
    return std::max(client.ui_generation, ui_generation_);
}

void HubTabs::detach_session_emitter(const std::shared_ptr<ChatController>& session)
{
    auto it = hub_emits_.find(session.get());
    if (it == hub_emits_.end()) return;
    session->remove_emitter(it->second);
    hub_emits_.erase(it);
}

void HubTabs::reattach_session_emitters()
{
    const SessionList sessions = sessions_;
    for (const auto& [key, session] : sessions) {
        detach_session_emitter(session);
        auto routed = std::make_shared<const EmitFn>(
            [weak_hub = tabs_weak(), weak_session = std::weak_ptr<ChatController>(session),
             workspace_id = session->workspace_registry_id()](const json::object& msg) -> asio::awaitable<void> {
                auto hub = weak_hub.lock();
                auto owner = weak_session.lock();
                if (!hub || !owner) return nothing();
                return hub->route_workspace_event(workspace_id, msg, std::move(owner));
            });
        hub_emits_[session.get()] = routed;
        session->add_emitter(std::move(routed));
    }
}

asio::awaitable<void> HubTabs::route_workspace_event(std::string workspace_id, json::object msg,
                                                          std::shared_ptr<ChatController> session)
{
    auto self = tabs_self();
    const std::string id(common::strip_view(workspace_id));
    std::string type;
    if (auto* t = msg.if_contains("type"); t && t->is_string()) type = t->get_string();
    const json::value* busy = msg.if_contains("busy");
    const auto viewers = clients_viewing(id);
    co_await deliver_tagged(viewers, msg, id, "viewer emit failed");
    if (!is_status_bearing(type) || busy == nullptr || busy->is_null()) co_return;

    std::string task_id;
    if (auto* t = msg.if_contains("task_id"); t && t->is_string()) task_id = t->get_string();
    if (task_id.empty() && session && session->state()) task_id = session->state()->task_id;
    const json::object summary{{"type", "workspace_status"}, {"busy", common::py_truthy(*busy)}, {"task_id", task_id}};
    std::vector<UiClientPtr> others;
    for (const auto& client : clients_) {
        bool is_viewer = false;
        for (const auto& viewer : viewers) is_viewer = is_viewer || viewer == client;
        if (client->authenticated && !is_viewer) others.push_back(client);
    }
    co_await deliver_tagged(std::move(others), summary, id, "status emit failed");
}

asio::awaitable<void> HubTabs::emit_to_client(UiClientPtr client, json::object msg)
{
    auto self = tabs_self();
    try {
        auto tagged = tag(msg, effective_viewing(*client), tag_gen_for(*client));
        auto delivery = (*client->emit)(tagged);
        co_await std::move(delivery);
    } catch (...) {
        note_delivery_failure("client emit failed");
    }
}

asio::awaitable<bool> HubTabs::emit_to_client_id(std::string client_id, json::object msg)
{
    auto client = client_by_id(client_id);
    if (!client) co_return false;
    co_await emit_to_client(std::move(client), std::move(msg));
    co_return true;
}

asio::awaitable<void> HubTabs::broadcast(json::object msg)
{
    auto self = tabs_self();
    const auto everyone = clients_;
    if (fanout_) {
        std::vector<UiClientPtr> tabs;
        for (const auto& client : everyone)
            if (client->authenticated) tabs.push_back(client);
        co_await fan_out(std::move(tabs), std::move(msg), [](json::object& m, std::int64_t gen) {
            m["ui_generation"] = gen;
        }, "hub emit failed");
        co_return;
    }
    for (const auto& client : everyone) {
        if (!client->authenticated) continue;
        try {
            json::object copy = msg;
            copy["ui_generation"] = tag_gen_for(*client);
            auto delivery = (*client->emit)(copy);
            co_await std::move(delivery);
        } catch (...) {
            note_delivery_failure("hub emit failed");
        }
    }
}

asio::awaitable<void> HubTabs::fan_out(std::vector<UiClientPtr> tabs, json::object msg,
                                            std::function<void(json::object&, std::int64_t)> tag_for,
                                            const char* failure)
{
    // The tabs of one generation get the same message: one copy, tagged
    // once, handed over for all of them, in the order of the tabs' first
    // appearance.
    while (!tabs.empty()) {
        const std::int64_t gen = tag_gen_for(*tabs.front());
        std::vector<UiClientPtr> group;
        std::vector<UiClientPtr> rest;
        for (auto& tab : tabs) (tag_gen_for(*tab) == gen ? group : rest).push_back(std::move(tab));
        tabs = std::move(rest);
        try {
            json::object copy = tabs.empty() ? std::move(msg) : msg;
            tag_for(copy, gen);
            auto delivery = fanout_(group, copy);
            co_await std::move(delivery);
        } catch (...) {
            note_delivery_failure(failure);
        }
    }
}

asio::awaitable<void> HubTabs::emit(json::object msg)
{
    auto tagged = tag(msg);
    co_await broadcast(std::move(tagged));
}

asio::awaitable<void> HubTabs::emit_to_workspace_viewers(std::string workspace_id, json::object msg)
{
    auto self = tabs_self();
    const std::string id(common::strip_view(workspace_id));
    co_await deliver_tagged(clients_viewing(id), std::move(msg), id, "pty viewer emit failed");
}

asio::awaitable<void> HubTabs::deliver_tagged(std::vector<UiClientPtr> tabs, json::object msg,
                                                   std::string workspace_id, const char* failure)
{
    auto self = tabs_self();
    if (fanout_) {
        co_await fan_out(std::move(tabs), std::move(msg), [this, &workspace_id](json::object& m, std::int64_t gen) {
            m = tag(m, workspace_id, gen);
        }, failure);
        co_return;
    }
    for (const auto& tab : tabs) {
        try {
            auto tagged = tag(msg, workspace_id, tag_gen_for(*tab));
            auto delivery = (*tab->emit)(tagged);
            co_await std::move(delivery);
        } catch (...) {
            note_delivery_failure(failure);
        }
    }
}

void HubTabs::emit_to_workspace_viewers_threadsafe(std::string workspace_id, json::object msg,
                                                       const asio::any_io_executor& loop) noexcept
{
    try {
        // Each hand-over joins one queue on the loop, drained by one task at a
        // time, so the messages of one thread arrive in the order sent even
        // when a tab's delivery suspends.
        asio::post(loop, [weak = tabs_weak(), loop, id = std::move(workspace_id), m = std::move(msg)]() mutable {
            auto hub = weak.lock();
            if (!hub) return;
            hub->threadsafe_emits_.emplace_back(std::move(id), std::move(m));
            if (hub->draining_threadsafe_emits_) return;
            hub->draining_threadsafe_emits_ = true;
            common::spawn(loop, hub->drain_threadsafe_emits(), "workspace viewers emit");
        });
    } catch (const std::exception& e) {
        try {
            hub_detail::hub_logger()->debug("emit_to_workspace_viewers_threadsafe failed: {}", e.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

asio::awaitable<void> HubTabs::drain_threadsafe_emits()
{
    auto self = tabs_self();
    struct Done {
        bool& draining;
        ~Done() { draining = false; }
    } done{draining_threadsafe_emits_};
    while (!threadsafe_emits_.empty()) {
        auto [id, msg] = std::move(threadsafe_emits_.front());
        threadsafe_emits_.pop_front();
        co_await emit_to_workspace_viewers(std::move(id), std::move(msg));
    }
}

asio::awaitable<void> HubTabs::deliver_for_workspace(UiClientPtr client, std::string workspace_id, json::object msg)
{
    auto self = tabs_self();
    if (!client) {
        msg["workspace_id"] = workspace_id;
        co_await broadcast(std::move(msg));
        co_return;
    }
    try {
        auto tagged = tag(msg, workspace_id, tag_gen_for(*client));
        auto delivery = (*client->emit)(tagged);
        co_await std::move(delivery);
    } catch (...) {
        if (common::is_cancellation(std::current_exception())) throw;
        hub_detail::hub_logger()->debug("ssh host status emit failed: {}", common::error_text(std::current_exception()));
    }
}

// --- UI acknowledgement requests -----------------------------------------------------------------

HubTabs::UiPending HubTabs::create_ui_pending(std::string request_id, std::string_view client_id)
{
    if (!running_in(executor_)) throw std::logic_error("create_ui_pending: not on the hub's event loop");
    auto future = std::make_shared<common::AsyncFuture<json::value>>();
    ui_pending_.insert_or_assign(request_id, future);
    const std::string owner = common::strip(client_id);
    if (!owner.empty()) {
        auto it = std::find_if(ui_pending_clients_.begin(), ui_pending_clients_.end(),
                               [&](const auto& entry) { return entry.first == request_id; });
        if (it != ui_pending_clients_.end())
            it->second = owner;
        else
            ui_pending_clients_.emplace_back(std::move(request_id), owner);
    }
    return future;
}

HubTabs::UiPending HubTabs::take_ui_pending(std::string_view request_id)
{
    std::erase_if(ui_pending_clients_, [&](const auto& entry) { return entry.first == request_id; });
    auto it = ui_pending_.find(request_id);
    if (it == ui_pending_.end()) return nullptr;
    auto future = std::move(it->second);
    ui_pending_.erase(it);
    return future;
}

bool HubTabs::resolve_ui_pending(std::string_view request_id, std::string_view client_id, json::value payload)
{
    // Only the tab that was asked may answer: an answer from any other tab,
    // or from none, would let one tab approve what another was shown.
    const std::string_view sender = common::strip_view(client_id);
    auto owner = std::find_if(ui_pending_clients_.begin(), ui_pending_clients_.end(),
                              [&](const auto& entry) { return entry.first == request_id; });
    if (owner == ui_pending_clients_.end() || sender.empty() || owner->second != sender) return false;
    auto future = take_ui_pending(request_id);
    if (!future || future->done()) return false;
    return future->set_value(std::move(payload));
}

bool HubTabs::fail_ui_pending(std::string_view request_id, std::string error)
{
    auto future = take_ui_pending(request_id);
    if (!future || future->done()) return false;
    return future->set_value(json::object{{"ok", false}, {"error", std::move(error)}});
}

void HubTabs::pop_ui_pending(std::string_view request_id)
{
    auto future = take_ui_pending(request_id);
    if (future && !future->done()) future->cancel();
}

std::size_t HubTabs::fail_ui_pending_for_client(std::string_view client_id)
{
    const std::string_view owner = common::strip_view(client_id);
    if (owner.empty()) return 0;
    // A snapshot: each failure removes its entry.
    std::vector<std::string> owned;
    for (const auto& [request_id, holder] : ui_pending_clients_)
        if (holder == owner) owned.push_back(request_id);
    std::size_t failed = 0;
    for (const auto& request_id : owned)
        if (fail_ui_pending(request_id, "sender tab closed")) ++failed;
    return failed;
}

} // namespace quorv_ai_agent_vyn::control
