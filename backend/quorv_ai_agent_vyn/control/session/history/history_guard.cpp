// The live-run guard of a history paint: a transcript holds what a run wrote
// so far, and a page that sees a run's bubble marked done drops every later
// live event of it. So the bubble of a run that still streams is painted as
// pending. Also the test for a bubble row that holds nothing yet.

#include "quorv_ai_agent_vyn/control/session/history/history.hpp"

#include <set>
#include <string>
#include <utility>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;

namespace {

// The row with its bubble marked not done; the other keys of both kept.
RowPtr flipped(const Row& row)
{
    Row copy = row;
    json::object bubble = row.at("bubble").as_object();
    bubble["isDone"] = false;
    copy["bubble"] = std::move(bubble);
    return make_row(std::move(copy));
}

} // namespace

Rows History::mark_live_run_pending(const Rows& items) const
{
    if (items.empty())
        return items;
    std::set<std::string> candidates = run_.live_runs();
    if (!run_.active_run().empty())
        candidates.insert(run_.active_run());
    else if (!run_.bubble_run().empty())
        candidates.insert(run_.bubble_run());

    if (candidates.empty()) {
        if (run_.awaited_chat().empty())
            return items;
        // A send that has not learned its run yet: its run is the newest
        // finished-looking bubble.
        Rows copy = items;
        for (std::size_t i = copy.size(); i > 0; --i) {
            const RowPtr& row = copy[i - 1];
            if (!row || row_kind(*row) != "bubble")
                continue;
            const json::object* bubble = common::member_object(*row, "bubble");
            if (bubble && common::member_flag(*bubble, "isDone")) {
                copy[i - 1] = flipped(*row);
                break;
            }
        }
        return copy;
    }

    Rows copy = items;
    for (std::size_t i = copy.size(); i > 0; --i) {
        const RowPtr& row = copy[i - 1];
        if (!row || row_kind(*row) != "bubble")
            continue;
        if (!candidates.contains(common::member_text(*row, "run_id")))
            continue;
        const json::object* bubble = common::member_object(*row, "bubble");
        if (!bubble)
            continue;
        if (common::member_flag(*bubble, "isDone"))
            copy[i - 1] = flipped(*row);
        break;
    }
    return copy;
}

bool History::bubble_is_empty_shell(const Row& item)
{
    if (row_kind(item) != "bubble")
        return false;
    static const json::object none;
    const json::object* found = common::member_object(item, "bubble");
    const json::object& bubble = found ? *found : none;
    if (!common::member_text(bubble, "content", {.blank = common::Blank::strip}).empty())
        return false;
    for (std::string_view key : {"thinking", "toolCalls", "contentSegments"}) {
        if (!is_empty_value(bubble.if_contains(key)))
            return false;
    }
    return true;
}

} // namespace quorv_ai_agent_vyn::control
