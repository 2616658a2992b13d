// The context gauge (how full the agent's context window is, per chat:
// fetched from the router, reduced to a small payload, sent as "context"
// only when it changed or a caller insists) and the re-push of every side
// panel from memory for a tab that is shown the workspace.

#include "quorv_ai_agent_vyn/control/session/panels/side_panels.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/cloud/plan.hpp"
#include "quorv_ai_agent_vyn/control/cloud/todos.hpp"
#include "quorv_ai_agent_vyn/control/store/draft_ids.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

namespace {

json::value count_or_zero(const json::value* v)
{
    return v ? *v : json::value(0);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept
{
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

} // namespace

json::object context_ui_payload(const json::value& ctx)
{
    if (!ctx.is_object())
        return {};
    const json::object& answer = ctx.get_object();
    json::array parts;
    if (const json::value* listed = common::member_filled(answer, "parts"); listed && listed->is_array()) {
        const json::array& elements = listed->get_array();
        const std::size_t objects = static_cast<std::size_t>(
            std::count_if(elements.begin(), elements.end(), [](const json::value& e) { return e.is_object(); }));
        const std::size_t folded = objects > CONTEXT_PARTS_MAX ? objects - (CONTEXT_PARTS_MAX - 1) : 0;
        parts.reserve(std::min(objects, CONTEXT_PARTS_MAX));
        std::size_t seen = 0;
        std::int64_t folded_tokens = 0;
        for (const json::value& element : elements) {
            if (!element.is_object())
                continue;
            const json::object& part = element.get_object();
            const json::value* tokens = common::member_filled(part, "approx_tokens");
            const std::int64_t approx = tokens ? common::py_int(*tokens) : 0;
            if (seen++ < folded) {
                folded_tokens = saturating_add(folded_tokens, approx);
                // The page words the part from its kind and count, in its
                // own language; the title serves any other reader.
                if (seen == folded)
                    parts.push_back(json::object{{"title", std::to_string(folded) + " earlier parts"},
                                                 {"kind", "earlier"},
                                                 {"id", ""},
                                                 {"approx_tokens", folded_tokens},
                                                 {"count", folded}});
                continue;
            }
            parts.push_back(json::object{{"title", common::member_text(part, "title")},
                                         {"kind", common::member_text(part, "kind")},
                                         {"id", common::member_text(part, "id")},
                                         {"approx_tokens", approx}});
        }
    }
    const json::value* total = common::member_filled(answer, "total_tokens");
    const json::value* llm = common::member_filled(answer, "llm_tokens");
    json::object payload;
    payload["llm_tokens"] = count_or_zero(llm ? llm : total);
    payload["total_tokens"] = count_or_zero(total);
    payload["threshold_tokens"] = count_or_zero(common::member_filled(answer, "threshold_tokens"));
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

boost::asio::awaitable<void> SidePanels::refresh_context(bool force)
{
    if (!session_.state() || is_draft_task_id(session_.state()->task_id) || session_.is_local_mode())
        co_return;
    const std::string tid = common::strip(session_.state()->task_id);
    const double now = session_.clock().monotonic_seconds();
    auto cached = last_context_payload_by_tid_.find(tid);
    auto last = last_context_fetch_by_tid_.find(tid);
    // While a run is active the gauge grows with it: no throttle then.
    if (!session_.run().busy() && cached != last_context_payload_by_tid_.end() && last != last_context_fetch_by_tid_.end() &&
        now - last->second < IDLE_RPC_TTL_S) {
        if (force) {
            json::object msg{{"type", "context"}, {"context", cached->second}};
            co_await session_.emit(msg, tid);
        }
        co_return;
    }

    std::optional<json::value> answer;
    std::exception_ptr failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
        std::shared_ptr<AgentClient> agent = session_.agent_required();
        answer = co_await agent->get_task_context(tid);
    }());
    if (failure) {
        log().debug("get_task_context({}) failed: {}", tid, chat_controller_detail::error_text(failure));
        co_return;
    }
    // The user switched chats while the answer was on its way: it is not
    // this chat's any more, and the new chat's caches stay as they are.
    if (!session_.state() || common::strip(session_.state()->task_id) != tid)
        co_return;
    last_context_fetch_by_tid_[tid] = session_.clock().monotonic_seconds();
    json::object payload = context_ui_payload(*answer);
    // The answer (a long chat's is large) goes before anything is sent.
    answer.reset();
    std::string sig = context_payload_signature(payload);
    if (!force) {
        auto held = last_context_sig_by_tid_.find(tid);
        if (held != last_context_sig_by_tid_.end() && held->second == sig)
            co_return;
    }
    last_context_sig_by_tid_[tid] = std::move(sig);
    last_context_payload_by_tid_[tid] = payload;
    json::object msg{{"type", "context"}, {"context", std::move(payload)}};
    co_await session_.emit(msg, tid);
}

boost::asio::awaitable<void> SidePanels::emit_cached()
{
    json::object todos = todos_envelope(todos_);
    co_await session_.emit(todos, std::string());
    json::object plan = plan_envelope(plan_);
    co_await session_.emit(plan, std::string());

    // The current chat is read anew after every wait: a switch meanwhile
    // shows in what follows.
    if (!last_context_payload_by_tid_.empty()) {
        const std::string tid = active_chat_id();
        if (auto held = last_context_payload_by_tid_.find(tid); held != last_context_payload_by_tid_.end()) {
            json::object msg{{"type", "context"}, {"context", held->second}};
            co_await session_.emit(msg, tid);
        }
    }
}

const json::object* SidePanels::context_of(const std::string& chat) const
{
    auto held = last_context_payload_by_tid_.find(chat);
    return held != last_context_payload_by_tid_.end() ? &held->second : nullptr;
}

void SidePanels::clear_active() noexcept
{
    todos_ = json::array();
    plan_ = json::object();
}

} // namespace quorv_ai_agent_vyn::control
