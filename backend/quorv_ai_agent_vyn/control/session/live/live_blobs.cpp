// The run blobs: the full text of each closed thinking block and the full
// arguments and result of each finished tool call, appended once per unit to
// the run's blob file, so that transcript rows stay slim and a clipped block
// or card can still be expanded.
//
// Which units a bubble closes is decided on the loop, against the run's
// record of units written or on their way; the rows then wait in the
// session's blob queue for its one background writer, which appends all
// queued rows of a run in one store call (one round trip on an SSH store).
// The event application never waits for a blob write, except that a run's
// final bubble waits for a write of the run's rows under way before its row
// is written final (the rows still queued go out with the run's end, ahead
// of its own), so every unit of a finished run has its blob.

#include "quorv_ai_agent_vyn/control/session/live/run_blobs.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/session/live/live_run_detail.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"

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
        if (std::string id = common::member_text(call, key); !id.empty())
            return id;
    }
    return {};
}

bool tc_finished(const json::object& call)
{
    const std::string status = common::strip(
        common::member_text(call, "status", {.fallback = common::member_text(call, "toolStatus")}));
    const std::string upper = common::upper(status);
    for (std::string_view word : {"ОШИБК", "ERROR", "FAILED", "ОСТАНОВЛЕН", "CANCELLED", "STOPPED"}) {
        if (contains(upper, word))
            return true;
    }
    static constexpr std::string_view running[] = {"Выполняется", "WAITING_PERMISSION", "running", "pending"};
    if (!status.empty() && std::find(std::begin(running), std::end(running), status) == std::end(running) &&
        !contains(status, "ТАНОВЛ") && !contains(status, "ВЫПОЛНЯ"))
        return true;
    return common::member_flag(call, "ok") || contains(status, "Завершено");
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
    return common::member_int(element, "order");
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

boost::asio::awaitable<void> RunBlobs::persist(BubblePtr prev_bubble, BubblePtr bubble, std::string run_id,
                                              std::string task_id, bool done, std::vector<Unit>* take)
{
    using namespace live_bubble;
    auto self = tasks_.keep_alive();
    if (run_id.empty() || task_id.empty() || !bubble)
        co_return;
    // Resolving the store (which may build it) is no blob failure: it
    // reaches the caller. A store built already needs no worker: the run's
    // events that follow this bubble wait for none, while the pool's
    // workers may all be held by the host's writes (on an SSH host each a
    // round trip or more, or a wait for the transcript's lock).
    if (!storage_.built_store()) {
        auto resolve = [this] { return storage_.store(); };
        (void)co_await common::run_on_pool(storage_.pool(), std::move(resolve));
    }

    std::map<std::string, const json::object*> previous;
    if (prev_bubble) {
        if (const json::value* calls = prev_bubble->if_contains("toolCalls"); calls && calls->is_array()) {
            for (const json::value& call : calls->get_array()) {
                if (call.is_object())
                    previous.insert_or_assign(tc_identity(call.get_object()), &call.get_object());
            }
        }
    }
    // Keys enter the record when their row is queued; a failed write takes
    // them out again (writer_loop).
    std::set<std::string>& written = written_[run_id];
    const auto failed = failed_.find(run_id);
    std::vector<Unit> units;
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
            std::string key = "think:" + run_id + ":" + think_id(*block);
            const json::value* closed = block->if_contains("closed");
            const bool is_closed = (closed != nullptr && closed->is_bool() && closed->get_bool()) || done;
            if (is_closed && !written.contains(key)) {
                Row row = thinking_blob_row(block_index, common::member_text(*block, "afterToolCallId"),
                                            order_of(*block), content);
                written.insert(key);
                units.push_back(Unit{.key = std::move(key), .tool = false, .row = std::move(row)});
            }
            ++block_index;
        }

        const std::vector<const json::object*> calls = by_order(bubble->if_contains("toolCalls"));
        for (const json::object* call : calls) {
            const std::string identity = tc_identity(*call);
            if (identity.empty())
                continue;
            std::string key = "tool:" + run_id + ":" + identity;
            if (written.contains(key))
                continue;
            auto before = previous.find(identity);
            const bool finished_before = before != previous.end() && tc_finished(*before->second);
            const bool finished_now = tc_finished(*call) || done;
            // A call whose write failed is written again with the run's next
            // bubble; its finished state alone would never bring it back.
            const bool retry = failed != failed_.end() && failed->second.contains(key);
            if (!finished_now || (finished_before && !retry))
                continue;
            const json::value* args = call->if_contains("args");
            const json::value* result = call->if_contains("result");
            Row row = tool_blob_row(identity, args ? *args : json::value(), result ? *result : json::value());
            written.insert(key);
            units.push_back(Unit{.key = std::move(key), .tool = true, .row = std::move(row)});
        }
    } catch (const std::exception& e) {
        // The units found before the error are still written.
        log().debug("persist bubble blobs failed run={}: {}", run_id, e.what());
    }
    if (take != nullptr) {
        *take = std::move(units);
        co_return;
    }
    queue(task_id, run_id, std::move(units));
}

void RunBlobs::queue(const std::string& task_id, const std::string& run_id, std::vector<Unit> units)
{
    if (units.empty())
        return;
    auto same = std::find_if(queue_.begin(), queue_.end(), [&](const Batch& batch) {
        return batch.run_id == run_id && batch.task_id == task_id;
    });
    if (same != queue_.end()) {
        for (Unit& unit : units)
            same->units.push_back(std::move(unit));
    } else {
        queue_.push_back(Batch{.task_id = task_id, .run_id = run_id, .units = std::move(units)});
    }
    // A writer that is still running looks at the queue again before it ends.
    if (!common::is_running(writer_task_))
        writer_task_ = tasks_.start_task(writer_loop(), "run blobs");
}

boost::asio::awaitable<void> RunBlobs::writer_loop()
{
    while (!queue_.empty()) {
        Batch batch = std::move(queue_.front());
        queue_.pop_front();
        inflight_run_ = batch.run_id;
        // The rows move to the worker; the keys stay here for the outcome.
        std::vector<Row> rows;
        rows.reserve(batch.units.size());
        for (Unit& unit : batch.units)
            rows.push_back(std::move(unit.row));
        std::exception_ptr failure;
        try {
            auto write = [this, &batch, &rows] { save_blob_rows(*storage_.store(), batch.task_id, batch.run_id, rows); };
            co_await common::run_on_pool(storage_.pool(), std::move(write));
        } catch (...) {
            failure = std::current_exception();
        }
        inflight_run_.clear();
        if (failure && common::is_cancellation(failure))
            std::rethrow_exception(failure);
        note_outcome(batch, failure);
    }
}

void RunBlobs::note_outcome(const Batch& batch, const std::exception_ptr& failure)
{
    auto failed = failed_.find(batch.run_id);
    if (!failure) {
        if (failed != failed_.end()) {
            for (const Unit& unit : batch.units)
                failed->second.erase(unit.key);
            if (failed->second.empty())
                failed_.erase(failed);
        }
        return;
    }
    // Nothing of the batch counts as written: a thinking block is queued
    // again by the next bubble that shows it closed, a tool call by the
    // run's next bubble.
    const std::string why = common::error_text(failure);
    bool think_failed = false;
    bool tool_failed = false;
    auto written = written_.find(batch.run_id);
    for (const Unit& unit : batch.units) {
        if (written != written_.end())
            written->second.erase(unit.key);
        if (unit.tool)
            failed_[batch.run_id].insert(unit.key);
        (unit.tool ? tool_failed : think_failed) = true;
    }
    if (think_failed)
        log().debug("blob think failed: {}", why);
    if (tool_failed)
        log().debug("blob tool failed: {}", why);
}

std::vector<RunBlobs::Unit> RunBlobs::take_queued(const std::string& task_id, const std::string& run_id)
{
    std::vector<Unit> taken;
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->run_id != run_id || it->task_id != task_id) {
            ++it;
            continue;
        }
        std::move(it->units.begin(), it->units.end(), std::back_inserter(taken));
        it = queue_.erase(it);
    }
    return taken;
}

bool RunBlobs::pending(const std::string& run_id) const
{
    if (!run_id.empty() && inflight_run_ == run_id)
        return true;
    return std::any_of(queue_.begin(), queue_.end(),
                       [&run_id](const Batch& batch) { return batch.run_id == run_id; });
}

boost::asio::awaitable<void> RunBlobs::await_written(std::string run_id)
{
    auto self = tasks_.keep_alive();
    // The writer ends only with an empty queue, so each wait settles what
    // was queued before it; a bounded number of rounds even while other
    // runs keep queueing.
    while (pending(run_id)) {
        common::TaskPtr writer = writer_task_;
        if (!common::is_running(writer))
            co_return;  // a cancelled writer: nothing will write the rest
        co_await writer->wait();
    }
}

void RunBlobs::forget(const std::string& run_id)
{
    written_.erase(run_id);
    failed_.erase(run_id);
}

} // namespace quorv_ai_agent_vyn::control
