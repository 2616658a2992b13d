// The run blobs: the full text of each closed thinking block and the full
// arguments and result of each finished tool call, appended once per unit to
// the run's blob file, so that transcript rows stay slim and a clipped block
// or card can still be expanded.

#include "quorv_ai_agent_vyn/control/chat_controller.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/control/chat_controller_detail.hpp"
#include "quorv_ai_agent_vyn/control/chat_controller_live_detail.hpp"
#include "quorv_ai_agent_vyn/control/transcript_rows.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

namespace live_bubble {

namespace {

// Stands for a thinking block that follows no tool call; no tool-call id
// holds "<".
constexpr std::string_view NO_TOOL_CALL = "<none>";

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

} // namespace

std::string tc_identity(const json::object& call)
{
    for (std::string_view key : {"toolCallId", "tool_call_id", "id"}) {
        if (is_set(call, key))
            return text_of(call, key);
    }
    return {};
}

bool tc_finished(const json::object& call)
{
    const std::string status = common::strip(is_set(call, "status")       ? text_of(call, "status")
                                             : is_set(call, "toolStatus") ? text_of(call, "toolStatus")
                                                                          : std::string());
    const std::string upper = common::upper(status);
    for (std::string_view word : {"ОШИБК", "ERROR", "FAILED", "ОСТАНОВЛЕН", "CANCELLED", "STOPPED"}) {
        if (contains(upper, word))
            return true;
    }
    static constexpr std::string_view running[] = {"Выполняется", "WAITING_PERMISSION", "running", "pending"};
    if (!status.empty() && std::find(std::begin(running), std::end(running), status) == std::end(running) &&
        !contains(status, "ТАНОВЛ") && !contains(status, "ВЫПОЛНЯ"))
        return true;
    return is_set(call, "ok") || contains(status, "Завершено");
}

std::string think_id(const json::object& block)
{
    const json::value* after = block.if_contains("afterToolCallId");
    std::string id = after == nullptr || after->is_null() ? std::string(NO_TOOL_CALL)
                                                          : (after->is_string() ? std::string(after->get_string())
                                                                                : common::py_str(*after));
    return id + ":" + std::to_string(order_of(block));
}

std::int64_t order_of(const json::object& element)
{
    const json::value* order = element.if_contains("order");
    return is_empty_value(order) ? 0 : common::py_int(*order);
}

std::vector<const json::object*> by_order(const json::value* list)
{
    std::vector<const json::object*> out;
    if (is_empty_value(list))
        return out;
    if (!list->is_array())
        throw std::invalid_argument("a bubble list is " + common::py_str(*list) + ", not a list");
    std::vector<std::pair<std::int64_t, const json::object*>> keyed;
    for (const json::value& v : list->get_array()) {
        if (v.is_object())
            keyed.emplace_back(order_of(v.get_object()), &v.get_object());
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.reserve(keyed.size());
    for (const auto& [order, element] : keyed)
        out.push_back(element);
    return out;
}

} // namespace live_bubble

boost::asio::awaitable<void> ChatController::persist_bubble_blobs(BubblePtr prev_bubble, BubblePtr bubble,
                                                                  std::string run_id, std::string task_id, bool done)
{
    using namespace live_bubble;
    auto self = shared_from_this();
    if (run_id.empty() || task_id.empty() || !bubble)
        co_return;
    // Resolving the store (which may build it) is no blob failure: it
    // reaches the caller.
    auto resolve = [this] { return store(); };
    MetaStorePtr meta = co_await common::run_on_pool(pool_, std::move(resolve));

    std::map<std::string, const json::object*> previous;
    if (prev_bubble) {
        if (const json::value* calls = prev_bubble->if_contains("toolCalls"); calls && calls->is_array()) {
            for (const json::value& call : calls->get_array()) {
                if (call.is_object())
                    previous.insert_or_assign(tc_identity(call.get_object()), &call.get_object());
            }
        }
    }
    std::set<std::string>& written = blob_written_[run_id];
    std::set<std::string>& failed = blob_failed_[run_id];
    try {
        std::int64_t block_index = 0;
        const std::vector<const json::object*> blocks = by_order(bubble->if_contains("thinking"));
        for (const json::object* block : blocks) {
            const json::value* raw = block->if_contains("content");
            std::string content = raw == nullptr || raw->is_null() ? std::string()
                                  : raw->is_string()               ? std::string(raw->get_string())
                                                                   : common::py_str(*raw);
            if (common::strip(content).empty())
                continue;
            const std::string key = "think:" + run_id + ":" + think_id(*block);
            const json::value* closed = block->if_contains("closed");
            const bool is_closed = (closed != nullptr && closed->is_bool() && closed->get_bool()) || done;
            if (is_closed && !written.contains(key)) {
                const std::string after = text_of(*block, "afterToolCallId");
                const std::int64_t order = order_of(*block);
                auto write = [meta, &task_id, &run_id, block_index, &after, order, &content] {
                    save_thinking_blob(*meta, task_id, run_id, block_index, after, order, content);
                };
                std::exception_ptr failure;
                try {
                    co_await common::run_on_pool(pool_, std::move(write));
                } catch (...) {
                    failure = std::current_exception();
                }
                if (!failure)
                    written.insert(key);
                else if (common::is_cancellation(failure))
                    std::rethrow_exception(failure);
                else
                    log().debug("blob think failed: {}", common::error_text(failure));
            }
            ++block_index;
        }

        const std::vector<const json::object*> calls = by_order(bubble->if_contains("toolCalls"));
        for (const json::object* call : calls) {
            const std::string identity = tc_identity(*call);
            if (identity.empty())
                continue;
            const std::string key = "tool:" + run_id + ":" + identity;
            if (written.contains(key))
                continue;
            auto before = previous.find(identity);
            const bool finished_before = before != previous.end() && tc_finished(*before->second);
            const bool finished_now = tc_finished(*call) || done;
            // A call whose write failed is written again with the run's next
            // bubble; its finished state alone would never bring it back.
            if (!finished_now || (finished_before && !failed.contains(key)))
                continue;
            const json::value* args = call->if_contains("args");
            const json::value* result = call->if_contains("result");
            auto write = [meta, &task_id, &run_id, &identity, args = args ? *args : json::value(),
                          result = result ? *result : json::value()] {
                save_tool_blob(*meta, task_id, run_id, identity, args, result);
            };
            std::exception_ptr failure;
            try {
                co_await common::run_on_pool(pool_, std::move(write));
            } catch (...) {
                failure = std::current_exception();
            }
            if (!failure) {
                written.insert(key);
                failed.erase(key);
            } else if (common::is_cancellation(failure)) {
                std::rethrow_exception(failure);
            } else {
                failed.insert(key);
                log().debug("blob tool failed: {}", common::error_text(failure));
            }
        }
    } catch (const std::exception& e) {
        if (common::is_cancellation(e))
            throw;
        log().debug("persist bubble blobs failed run={}: {}", run_id, e.what());
    }
}

} // namespace quorv_ai_agent_vyn::control
