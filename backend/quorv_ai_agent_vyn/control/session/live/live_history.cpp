// The live bubble in a history paint: the paint is read from disk, where a
// streaming run's row lags behind (or is not there yet), so the owner chat's
// paint gets the cached live bubble merged in. Another chat's partial bubble
// is never painted into the chat on screen.

#include "quorv_ai_agent_vyn/control/session/live/live_run.hpp"

#include <utility>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/session/live/live_run_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;

Rows LiveRun::merge_live_bubble_into_items(const Rows& items, std::string_view tid) const
{
    std::string rid = run_.bubble_run();
    if (rid.empty()) {
        for (const std::string& live : run_.live_runs()) {
            if (last_bubble_by_run_.contains(live)) {
                rid = live;
                break;
            }
        }
    }
    BubblePtr bubble = rid.empty() ? nullptr : live_bubble(rid);
    const std::string owner = live_bubble::first_chat({cursor_.watch_task_id(), tid});
    if (!bubble || owner != tid)
        return items;

    Rows merged = items;
    std::size_t at = merged.size();
    for (std::size_t i = 0; i < merged.size(); ++i) {
        const RowPtr& row = merged[i];
        if (row && row_kind(*row) == "bubble" && common::member_text(*row, "run_id") == rid) {
            at = i;
            break;
        }
    }
    if (at < merged.size()) {
        Row replaced = *merged[at];
        replaced["bubble"] = *bubble;
        merged[at] = make_row(std::move(replaced));
    } else {
        merged.push_back(
            make_row(Row{{"kind", "bubble"}, {"run_id", rid}, {"seq", cursor_.after_seq()}, {"bubble", *bubble}}));
    }
    // The prompt that started the run: the nearest user row before it,
    // stamped with the run when it carries none.
    for (std::size_t i = at; i > 0; --i) {
        const RowPtr& row = merged[i - 1];
        if (!row || row_kind(*row) != "user")
            continue;
        if (common::strip(common::member_text(*row, "run_id")).empty()) {
            Row stamped = *row;
            stamped["run_id"] = rid;
            merged[i - 1] = make_row(std::move(stamped));
        }
        break;
    }
    return merged;
}

} // namespace quorv_ai_agent_vyn::control
