// The context gauge (how full the agent's context window is, per chat:
// fetched from the router, reduced to a small payload, sent as "context"
// only when it changed or a caller insists) and the re-push of every side
// panel from memory for a tab that is shown the workspace.

#include "quorv_ai_agent_vyn/control/session/panels/side_panels.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "quorv_ai_agent_vyn/common/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/session/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/cloud/plan.hpp"
#include "quorv_ai_agent_vyn/control/cloud/todos.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

namespace {

// The member when present and non-empty, else null.
const json::value* truthy_member(const json::object& o, std::string_view key)
{
    const json::value* v = o.if_contains(key);
    return v && common::py_truthy(*v) ? v : nullptr;
}

json::value count_or_zero(const json::value* v)
{
    return v ? *v : json::value(0);
}

} // namespace

json::object context_ui_payload(const json::value& ctx)
{
    if (!ctx.is_object())
        return {};
    const json::object& answer = ctx.get_object();
    json::array parts;
    if (const json::value* listed = truthy_member(answer, "parts"); listed && listed->is_array()) {
        for (const json::value& element : listed->get_array()) {
            if (!element.is_object())
                continue;
            const json::object& part = element.get_object();
            const json::value* tokens = truthy_member(part, "approx_tokens");
            parts.push_back(json::object{{"title", common::member_text(part, "title")},
                                         {"kind", common::member_text(part, "kind")},
                                         {"id", common::member_text(part, "id")},
                                         {"approx_tokens", tokens ? common::py_int(*tokens) : 0}});
        }
    }
    const json::value* total = truthy_member(answer, "total_tokens");
    const json::value* llm = truthy_member(answer, "llm_tokens");
    json::object payload;
    payload["llm_tokens"] = count_or_zero(llm ? llm : total);
    payload["total_tokens"] = count_or_zero(total);
    payload["threshold_tokens"] = count_or_zero(truthy_member(answer, "threshold_tokens"));
    payload["parts"] = std::move(parts);
    return payload;
}

std::string context_payload_signature(const json::object& payload)
{
    common::DumpOptions options;
    options.ensure_ascii = false;
    options.sort_keys = true;
    std::string text;
    common::dump_to(text, payload, options);
    return text;
}

boost::asio::awaitable<void> ChatController::refresh_context(bool force)
{
    auto self = shared_from_this();
    if (!state_ || is_draft_task_id(state_->task_id) || is_local_mode())
        co_return;
    const std::string tid = common::strip(state_->task_id);
    const double now = clock_.monotonic_seconds();
    auto cached = last_context_payload_by_tid_.find(tid);
    auto last = last_context_fetch_by_tid_.find(tid);
    // While a run is active the gauge grows with it: no throttle then.
    if (!run_.busy() && cached != last_context_payload_by_tid_.end() && last != last_context_fetch_by_tid_.end() &&
        now - last->second < IDLE_RPC_TTL_S) {
        if (force) {
            json::object msg{{"type", "context"}, {"context", cached->second}};
            co_await emit(msg, tid);
        }
        co_return;
    }

    std::optional<json::value> answer;
    std::exception_ptr failure;
    try {
        std::shared_ptr<AgentClient> agent = agent_required();
        answer = co_await agent->get_task_context(tid);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (common::is_cancellation(failure))
            std::rethrow_exception(failure);
        log().debug("get_task_context({}) failed: {}", tid, chat_controller_detail::error_text(failure));
        co_return;
    }
    // The user switched chats while the answer was on its way: it is not
    // this chat's any more, and the new chat's caches stay as they are.
    if (!state_ || common::strip(state_->task_id) != tid)
        co_return;
    last_context_fetch_by_tid_[tid] = clock_.monotonic_seconds();
    json::object payload = context_ui_payload(*answer);
    std::string sig = context_payload_signature(payload);
    if (!force) {
        auto held = last_context_sig_by_tid_.find(tid);
        if (held != last_context_sig_by_tid_.end() && held->second == sig)
            co_return;
    }
    last_context_sig_by_tid_[tid] = std::move(sig);
    last_context_payload_by_tid_[tid] = payload;
    json::object msg{{"type", "context"}, {"context", std::move(payload)}};
    co_await emit(msg, tid);
}

boost::asio::awaitable<void> ChatController::emit_cached_panels()
{
    auto self = shared_from_this();
    json::object todos = todos_envelope(todos_);
    co_await emit(todos);
    json::object plan = plan_envelope(plan_);
    co_await emit(plan);

    // The current chat is read anew after every wait: a switch meanwhile
    // shows in what follows.
    if (!last_context_payload_by_tid_.empty()) {
        const std::string tid = active_chat_id();
        if (auto held = last_context_payload_by_tid_.find(tid); held != last_context_payload_by_tid_.end()) {
            json::object msg{{"type", "context"}, {"context", held->second}};
            co_await emit(msg, tid);
        }
    }

    if (chats_cache_) {
        json::object copy = *chats_cache_;
        co_await emit(copy);
        co_return;
    }

    const std::string active = active_chat_id();
    std::string title = "Chat";
    if (!active.empty()) {
        auto read = [this, active] { return chat_meta_head(active, MetaRoot(store())); };
        const ChatHeadMeta head = co_await common::run_on_pool(pool_, std::move(read));
        // An unsettled head (a first user message beyond the window, an
        // unreachable store) says nothing about the title.
        if (head.confirmed && !head.title.empty())
            title = head.title;
    }
    json::array chats;
    if (!active.empty())
        chats.push_back(json::object{{"task_id", active}, {"title", title}, {"updated_at", ""}, {"status", ""}});
    json::object placeholder{
        {"type", "chats"}, {"chats", std::move(chats)}, {"active_task_id", active}, {"chats_partial", true}};
    co_await emit(placeholder);
}

} // namespace quorv_ai_agent_vyn::control
