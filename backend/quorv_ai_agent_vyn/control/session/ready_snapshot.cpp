// The "ready" message and the preferences cache it reads.

#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"

#include <exception>
#include <utility>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/plan.hpp"
#include "quorv_ai_agent_vyn/control/cloud/todos.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;

boost::asio::awaitable<ChatPrefs> ChatController::load_prefs_cached()
{
    // The coroutine frame keeps the controller alive across the suspension below, because the pool
    // job uses a bare this.
    auto self = shared_from_this();
    if (prefs_cache_)
        co_return *prefs_cache_;
    // Read on the worker pool, never on the loop: for an SSH workspace the
    // read is a command on the host.
    std::optional<ChatPrefs> loaded;
    // The result is captured by reference: it lives in this coroutine's frame, which waits for the
    // job. A missing backend leaves it empty, while other exceptions are thrown on.
    auto read = [this, &loaded] {
        try {
            loaded = load_prefs(MetaRoot(store()));
        } catch (const std::exception& e) {
            if (!is_backend_missing(e))
                throw;
        }
    };
    co_await common::run_on_pool(pool_, std::move(read));
    if (!loaded) {
        ChatPrefs none{.model_id = "", .agent_mode = ""};  // not cached: the next call reads again
        co_return none;
    }
    // Another call may have filled the cache while this one waited. If two calls both start with
    // an empty cache, both read; the first to resume stores its result and the second returns that
    // one too.
    if (!prefs_cache_)
        prefs_cache_ = std::move(loaded);
    co_return *prefs_cache_;
}

boost::asio::awaitable<json::object> ChatController::snapshot_ready()
{
    std::string no_task;
    co_return co_await snapshot_ready(std::move(no_task));
}

boost::asio::awaitable<json::object> ChatController::snapshot_ready(std::string task_id)
{
    auto self = shared_from_this();
    const ChatPrefs prefs = co_await load_prefs_cached();
    std::string model_id = prefs.model_id;
    if (state_) {
        if (task_id.empty())
            task_id = state_->task_id;
        // The session's own model wins over the stored preference, which remains only when the
        // session has none.
        if (!state_->model_id.empty())
            model_id = state_->model_id;
    }
    std::string busy_task_id;
    if (run_.busy()) {
        // The busy chat can differ from task_id: with "A" watched and "B" asked for, the message
        // carries busy_task_id "A" and task_id "B".
        busy_task_id = common::strip(!watch_.watch_task_id().empty()          ? watch_.watch_task_id()
                                     : !run_.awaited_chat().empty() ? run_.awaited_chat()
                                                                      : task_id);
    }
    const std::int64_t started = watch_.run_started_at(run_.active_run());
    // May be null. It points at an object held elsewhere, and nothing suspends between this lookup
    // and the copy into msg.
    const json::object* context = panels_.context_of(task_id);

    json::object msg;
    msg["type"] = "ready";
    msg["ok"] = ready();
    msg["error"] = error_ ? json::value(*error_) : json::value(nullptr);
    msg["task_id"] = task_id;
    msg["model_id"] = model_id;
    msg["agent_mode"] = prefs.agent_mode.empty() ? std::string("agent") : prefs.agent_mode;
    msg["models"] = json::array{};
    msg["busy"] = run_.busy();
    msg["busy_task_id"] = busy_task_id;
    msg["active_run_id"] = run_.active_run();
    msg["run_started_at"] = started;
    msg["todos"] = todos_envelope(panels_.todos());
    msg["plan"] = plan_envelope(panels_.plan());
    msg["context"] = context ? *context : json::object{};
    co_return msg;
}

} // namespace quorv_ai_agent_vyn::control
