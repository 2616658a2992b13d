// Full thinking and tool detail on demand: the page shows thinking blocks
// and tool payloads clipped and asks for the whole of one when the user
// expands it. The run's blob file answers first (one small file per run);
// the chat's transcript, rebuilt into display turns, serves what has no blob
// row. Neither operation changes the session or sends anything: the caller
// hands the answer to the tab that asked.

#include "quorv_ai_agent_vyn/control/session/history/history.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/bubble_rows.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

namespace {

// A stored value as text: missing and null are empty, anything else its
// text form (an id stored as a number still matches its digits).
std::string stored_text(const json::value* v)
{
    if (v == nullptr || v->is_null())
        return {};
    if (const json::string* s = v->if_string())
        return std::string(*s);
    return common::py_str(*v);
}

json::object thinking_reply(const std::string& run_id, std::int64_t block_index, std::string content)
{
    json::object reply;
    reply["type"] = "thinking_full";
    reply["run_id"] = run_id;
    reply["block_index"] = block_index;
    reply["content"] = std::move(content);
    return reply;
}

json::object tool_reply(const std::string& run_id, const std::string& tool_call_id, json::object args,
                        json::value result)
{
    json::object reply;
    reply["type"] = "tool_full";
    reply["run_id"] = run_id;
    reply["tool_call_id"] = tool_call_id;
    reply["args"] = std::move(args);
    reply["result"] = std::move(result);
    return reply;
}

// The chat's display turns, as the history replay builds them from the whole
// transcript (through the parse cache).
Rows display_turns(const std::string& tid, const MetaStorePtr& store)
{
    return items_to_bubble_turns(drop_harness_noise(load_transcript(tid, MetaRoot(store))));
}

// The bubble of the first bubble turn of `run_id`; later turns of the same
// run are not looked at.
const json::object* first_run_bubble(const Rows& turns, const std::string& run_id)
{
    for (const RowPtr& turn : turns) {
        if (!turn || row_kind(*turn) != "bubble" || stored_text(turn->if_contains("run_id")) != run_id)
            continue;
        if (const json::value* bubble = turn->if_contains("bubble"); bubble && bubble->is_object())
            return &bubble->get_object();
    }
    return nullptr;
}

// The `index`-th thinking block with non-blank content, as the page numbers
// them; "" when there is no such block.
std::string thinking_block_text(const json::object* bubble, std::int64_t index)
{
    const json::value* thinking = bubble ? bubble->if_contains("thinking") : nullptr;
    if (thinking == nullptr || !thinking->is_array() || index < 0)
        return {};
    std::int64_t seen = 0;
    for (const json::value& block : thinking->get_array()) {
        if (!block.is_object())
            continue;
        std::string content = stored_text(block.get_object().if_contains("content"));
        if (common::strip_view(content).empty())
            continue;
        if (seen++ == index)
            return content;
    }
    return {};
}

// Runs `fn` on the pool. A failure other than cancellation is logged at
// debug level as "<failed>: <error>" and gives nullopt.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> try_on_pool(common::WorkerPool& pool, F fn,
                                                                             std::string_view failed)
{
    std::optional<std::invoke_result_t<F&>> out;
    std::exception_ptr failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
        out = co_await common::run_on_pool(pool, std::move(fn));
    }());
    if (failure)
        log().debug("{}: {}", failed, chat_controller_detail::error_text(failure));
    co_return out;
}

} // namespace

std::string History::detail_chat_id(const std::string& task_id) const
{
    // A blank given id stays blank: it never falls back to the active chat.
    if (!task_id.empty())
        return common::strip(task_id);
    return session_.state() ? common::strip(session_.state()->task_id) : std::string();
}

boost::asio::awaitable<json::object> History::get_thinking_full(std::string task_id, std::string run_id,
                                                                std::int64_t block_index)
{
    auto self = session_.keep_alive();
    const std::string rid = common::strip(run_id);
    const std::string tid = detail_chat_id(task_id);
    if (rid.empty() || tid.empty())
        co_return thinking_reply(rid, block_index, {});
    // Ids from the page become file names: one that cannot be one is refused
    // here, before any store is touched.
    try {
        (void)run_blob_rel(tid, rid);
    } catch (const common::UnsafeIdError& e) {
        log().debug("get_thinking_full refused: {}", e.what());
        co_return thinking_reply(rid, block_index, {});
    }

    auto read_blob = [this, tid, rid, block_index] {
        return load_thinking_blob(*session_.store(), tid, rid, block_index);
    };
    std::optional<std::optional<std::string>> blob =
        co_await try_on_pool(session_.pool(), std::move(read_blob), "get_thinking_full blob failed");
    if (blob && *blob)
        co_return thinking_reply(rid, block_index, std::move(**blob));

    // The whole parse, the rebuild and the freeing of both stay off the loop.
    auto look_up = [this, tid, rid, block_index] {
        const Rows turns = display_turns(tid, session_.store());
        return thinking_block_text(first_run_bubble(turns, rid), block_index);
    };
    std::optional<std::string> content =
        co_await try_on_pool(session_.pool(), std::move(look_up), "get_thinking_full failed to load");
    co_return thinking_reply(rid, block_index, content.value_or(std::string()));
}

boost::asio::awaitable<json::object> History::get_tool_full(std::string task_id, std::string run_id,
                                                            std::string tool_call_id)
{
    auto self = session_.keep_alive();
    const std::string rid = common::strip(run_id);
    const std::string call_id = common::strip(tool_call_id);
    const std::string tid = detail_chat_id(task_id);
    if (rid.empty() || call_id.empty() || tid.empty())
        co_return tool_reply(rid, call_id, {}, nullptr);
    try {
        (void)run_blob_rel(tid, rid);
    } catch (const common::UnsafeIdError& e) {
        log().debug("get_tool_full refused: {}", e.what());
        co_return tool_reply(rid, call_id, {}, nullptr);
    }

    auto read_blob = [this, tid, rid, call_id] { return load_tool_blob(*session_.store(), tid, rid, call_id); };
    std::optional<std::optional<ToolBlob>> blob =
        co_await try_on_pool(session_.pool(), std::move(read_blob), "get_tool_full blob failed");
    if (blob && *blob)
        co_return tool_reply(rid, call_id, std::move((*blob)->args), (*blob)->result.value_or(nullptr));

    struct Found {
        json::object args;
        json::value result;
    };
    auto look_up = [this, tid, rid, call_id]() -> std::optional<Found> {
        const Rows turns = display_turns(tid, session_.store());
        const json::object* bubble = first_run_bubble(turns, rid);
        const json::value* calls = bubble ? bubble->if_contains("toolCalls") : nullptr;
        if (calls == nullptr || !calls->is_array())
            return std::nullopt;
        for (const json::value& call : calls->get_array()) {
            if (!call.is_object() || stored_text(call.get_object().if_contains("toolCallId")) != call_id)
                continue;
            const json::object& c = call.get_object();
            Found hit;
            if (const json::value* args = c.if_contains("args"); args && args->is_object())
                hit.args = args->get_object();
            if (const json::value* result = c.if_contains("result"))
                hit.result = *result;
            return hit;
        }
        return std::nullopt;
    };
    std::optional<std::optional<Found>> looked =
        co_await try_on_pool(session_.pool(), std::move(look_up), "get_tool_full failed to load");
    std::optional<Found> found = looked ? std::move(*looked) : std::nullopt;
    if (!found)
        co_return tool_reply(rid, call_id, {}, nullptr);
    co_return tool_reply(rid, call_id, std::move(found->args), std::move(found->result));
}

} // namespace quorv_ai_agent_vyn::control
