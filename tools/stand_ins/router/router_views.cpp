// The router stand-in's reads that follow from what a task streamed: the run
// bubble peek, the UI transcript, the todo list, the tool calls and the
// context gauge. Fixtures set by tests still win over these (router.cpp).
#include <map>

#include <boost/json/array.hpp>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "stand_ins/json_fields.hpp"
#include "stand_ins/router/router.hpp"

namespace plimo::stand_ins {

namespace common = quorv_ai_agent_vyn::common;
namespace json = boost::json;

namespace {

// The context gauge's rough measure: four characters a token.
std::int64_t approx_tokens(std::string_view text)
{
    // The division drops the remainder and the 1 is added afterwards: a length of 8 gives 3, and
    // an empty text still counts as 1.
    return static_cast<std::int64_t>(common::cp_len(text) / 4 + 1);
}

// Added once to each context that is not empty, before any message is counted.
constexpr std::int64_t SYSTEM_PROMPT_TOKENS = 1200;
constexpr std::int64_t CONTEXT_THRESHOLD_TOKENS = 200000;

} // namespace

// Gives the newest bubble of one run, or nullopt when the task has no log or the run has streamed
// no bubble.
std::optional<json::object> RouterStandIn::bubble_answer(const std::string& task_id, const std::string& run_id) const
{
    auto it = logs_.find(task_id);
    if (it == logs_.end()) return std::nullopt;
    for (auto e = it->second.events.rbegin(); e != it->second.events.rend(); ++e) {
        // The flag and the run id are tested first, so value() is called only for the event that
        // is returned.
        if (!e->bubble || e->run_id != run_id) continue;
        const json::value event = e->value();
        return json::object{{"bubble", event.at("bubble")}, {"item", json::object{{"seq", e->seq}}}};
    }
    return std::nullopt;
}

json::object RouterStandIn::transcript_answer(const std::string& task_id, std::int64_t after_seq) const
{
    // User rows where their events stand; one bubble row per run, where the
    // run's first bubble stood, holding its last bubble.
    struct Row {
        std::int64_t seq;
        json::object item;
    };
    std::vector<Row> rows;
    std::map<std::string, std::size_t> bubble_row;
    std::int64_t last_seq = 0;
    if (auto it = logs_.find(task_id); it != logs_.end()) {
        // max_seq is the log's last number, not that of the last item returned, so a client can
        // move its cursor past events that produce no row. It is 0 for a task without a log.
        last_seq = it->second.last_seq;
        for (const auto& logged : it->second.events) {
            if (logged.user) {
                rows.push_back({logged.seq, logged.value().as_object().at("item").as_object()});
                continue;
            }
            if (!logged.bubble) continue;
            const json::value parsed = logged.value();
            const json::object& event = parsed.as_object();
            const std::string& run_id = logged.run_id;
            json::object row{{"kind", "bubble"}, {"run_id", run_id}, {"seq", logged.seq}, {"bubble", event.at("bubble")}};
            if (auto at = bubble_row.find(run_id); at != bubble_row.end()) {
                // The row keeps its place but takes the seq of the newer bubble. With a user row
                // at 1, bubbles of one run at 2 and 4 and a user row at 3, the rows carry 1, 4, 3
                // in that order.
                rows[at->second] = {logged.seq, std::move(row)};
            } else {
                // The index is noted before the push, when size() is the place the row will take.
                // Indexes stay valid while the vector grows; pointers to its rows would not.
                bubble_row[run_id] = rows.size();
                rows.push_back({logged.seq, std::move(row)});
            }
        }
    }
    json::array items;
    for (auto& row : rows) {
        // Filtering happens after the rows are merged. In the example above, after_seq 2 still
        // returns the bubble row, because its latest seq is 4.
        if (row.seq > after_seq) items.push_back(std::move(row.item));
    }
    return json::object{{"items", std::move(items)}, {"max_seq", last_seq}, {"ui_schema_version", 1}};
}

json::object RouterStandIn::todo_answer(const std::string& task_id) const
{
    if (auto it = logs_.find(task_id); it != logs_.end()) {
        // Searches from the newest event back. An event without a payload object or without items
        // is passed over, but the first one that has items decides, and items that are not an
        // array then count as an empty list.
        for (auto e = it->second.events.rbegin(); e != it->second.events.rend(); ++e) {
            if (!e->todo) continue;
            const json::value event = e->value();
            const auto* payload = event.as_object().if_contains("payload");
            if (!payload || !payload->is_object()) continue;
            const auto* items = payload->as_object().if_contains("items");
            if (!items) continue;
            return json::object{{"items", items->is_array() ? *items : json::array{}}};
        }
    }
    return json::object{{"items", json::array{}}};
}

json::object RouterStandIn::tool_calls_answer(const std::string& task_id, const std::string& run_id) const
{
    json::array out;
    if (auto it = tool_calls_.find(task_id); it != tool_calls_.end()) {
        // An empty run id asks for the tool calls of the whole task.
        if (run_id.empty()) {
            for (const auto& row : it->second) out.push_back(row);
        } else if (auto by_run = tool_calls_by_run_.find(task_id); by_run != tool_calls_by_run_.end()) {
            if (auto rows = by_run->second.find(run_id); rows != by_run->second.end()) {
                // The per-run table holds positions in the task's list, not copies. Removing or
                // reordering rows of that list without rebuilding the table would make the
                // positions point to wrong rows.
                for (std::size_t at : rows->second) out.push_back(it->second[at]);
            }
        }
    }
    return json::object{{"tool_calls", std::move(out)}};
}

json::object RouterStandIn::context_answer(const std::string& task_id) const
{
    auto messages = messages_.find(task_id);
    // A task without messages gets an empty object, not a gauge that shows the system prompt
    // alone.
    if (messages == messages_.end() || messages->second.empty()) return {};
    json::array parts{json::object{
        {"title", "System prompt"}, {"kind", "system"}, {"id", "system"}, {"approx_tokens", SYSTEM_PROMPT_TOKENS}}};
    std::int64_t total = SYSTEM_PROMPT_TOKENS;
    // Appends a part and raises the total in one step, so that the total stays the sum of the
    // parts. A single message of length 8 gives 1200 + 3 = 1203.
    auto add = [&](std::string title, std::string kind, std::string id, std::int64_t tokens) {
        parts.push_back(json::object{{"title", title}, {"kind", kind}, {"id", id}, {"approx_tokens", tokens}});
        total += tokens;
    };
    for (const auto& m : messages->second)
        add("User message", "message", text_of(m, "message_id"), approx_tokens(text_of(m, "text")));
    if (auto calls = tool_calls_.find(task_id); calls != tool_calls_.end()) {
        for (const auto& call : calls->second) {
            // A call that has no result yet is listed too and counts as an empty text, which is 1
            // token.
            const auto* result = call.if_contains("result");
            add(text_of(call, "tool_name"), "tool_result", text_of(call, "tool_call_id"),
                approx_tokens(result ? common::dumps(*result) : std::string()));
        }
    }
    return json::object{{"parts", std::move(parts)},
                        {"llm_tokens", total},
                        {"total_tokens", total},
                        {"threshold_tokens", CONTEXT_THRESHOLD_TOKENS}};
}


// Estimates the memory held by the history. Event strings count with their capacity, which is what
// they occupy, while messages and tool calls count with the length of their JSON text. Each of
// those rows is serialised for this, so the cost grows with the history.
std::size_t RouterStandIn::history_bytes() const
{
    std::size_t bytes = 0;
    for (const auto& [task_id, log] : logs_) {
        for (const LoggedEvent& e : log.events)
            bytes += sizeof(LoggedEvent) + e.text.capacity() + e.run_id.capacity();
        for (const auto& [run_id, at] : log.final_bubbles)
            bytes += run_id.size() + at.capacity() * sizeof(std::size_t);
    }
    for (const auto& [task_id, rows] : messages_)
        for (const auto& row : rows)
            bytes += json::serialize(row).size();
    for (const auto& [task_id, rows] : tool_calls_)
        for (const auto& row : rows)
            bytes += json::serialize(row).size();
    return bytes;
}

} // namespace plimo::stand_ins
