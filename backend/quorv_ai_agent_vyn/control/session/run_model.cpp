// The workspace's model and agent mode: checked, stored in the chat
// preferences, cached and announced to the UI. A change applies from the
// next send on; a run under way keeps what it started with.

#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"

#include <algorithm>
#include <utility>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;

namespace {

constexpr std::string_view AGENT_MODES[] = {"agent", "ask", "plan"};

} // namespace

boost::asio::awaitable<json::array> ChatController::list_models()
{
    auto self = shared_from_this();
    if (!state_ || is_local_mode())
        co_return json::array{};
    std::shared_ptr<AgentClient> agent = agent_required();
    json::array models = co_await agent->list_models();
    co_return models;
}

boost::asio::awaitable<void> ChatController::set_model(std::string model_id)
{
    auto self = shared_from_this();
    const std::string id = common::strip(model_id);
    if (id.empty())
        co_return;
    const json::array models = co_await list_models();
    const bool offered = std::any_of(models.begin(), models.end(),
                                     [&id](const json::value& m) { return m.is_string() && m.get_string() == id; });
    // An empty list (signed out, or a router without models) checks nothing.
    if (!models.empty() && !offered) {
        json::object msg;
        msg["type"] = "error";
        msg["message"] = "unknown model " + id;
        co_await emit(msg);
        co_return;
    }
    auto save = [this, &id] { (void)save_prefs(PrefsUpdate{.model_id = id, .agent_mode = std::nullopt}, MetaRoot(store())); };
    co_await common::run_on_pool(pool_, std::move(save));
    if (prefs_cache_) {
        ChatPrefs changed = *prefs_cache_;
        changed.model_id = id;
        prefs_cache_ = std::move(changed);
    }
    if (state_)
        state_->model_id = id;
    json::object msg;
    msg["type"] = "ready_patch";
    msg["model_id"] = id;
    co_await emit(msg);
}

boost::asio::awaitable<void> ChatController::set_mode(std::string mode)
{
    auto self = shared_from_this();
    const std::string given = common::strip(mode);
    const std::string m = given.empty() ? std::string("agent") : common::lower(given);
    // Storing an unknown word as "agent" would quietly allow every tool; the
    // user gets to choose again instead.
    if (std::find(std::begin(AGENT_MODES), std::end(AGENT_MODES), m) == std::end(AGENT_MODES)) {
        json::object msg;
        msg["type"] = "error";
        msg["message"] = "unknown mode " + given;
        co_await emit(msg);
        co_return;
    }
    co_await store_agent_mode(m);
}

boost::asio::awaitable<void> ChatController::store_agent_mode(std::string mode)
{
    auto self = shared_from_this();
    auto save = [this, &mode] { (void)save_prefs(PrefsUpdate{.model_id = std::nullopt, .agent_mode = mode}, MetaRoot(store())); };
    co_await common::run_on_pool(pool_, std::move(save));
    if (prefs_cache_) {
        ChatPrefs changed = *prefs_cache_;
        changed.agent_mode = mode;
        prefs_cache_ = std::move(changed);
    }
    json::object msg;
    msg["type"] = "ready_patch";
    msg["agent_mode"] = mode;
    co_await emit(msg);
}

} // namespace quorv_ai_agent_vyn::control
