// Pieces the folds of the router's record share with the run replay; not for
// other modules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"

namespace quorv_ai_agent_vyn::control::bubble_fold {

/// The first card of a record per tool call id, so that a run with
/// thousands of tool calls finds each card without a walk over all of them.
/// It follows the record's cards as they are appended; a list that shrank,
/// or a position that no longer holds the id, makes it index afresh. The
/// folds only append cards or rewrite their statuses, so within one replay
/// it never does.
class ToolCardIndex {
public:
    /// The first card of `state` whose id is exactly `id` (an empty id finds
    /// a card with an empty id), or nullptr.
    [[nodiscard]] AiToolCall* find(AiBubbleState& state, std::string_view id);

private:
    void follow(const AiBubbleState& state);

    std::unordered_map<std::string, std::size_t> first_;
    std::size_t indexed_ = 0;
};

AiEventApplyResult fold_agent_event(AiBubbleState& state, const boost::json::object& event,
                                    std::string_view root_run_id, ToolCardIndex& cards);
void fold_message_assistant(AiBubbleState& state, const boost::json::object& msg, ToolCardIndex& cards);
void merge_listed_rows(AiBubbleState& state, const Rows& tool_calls, ToolCardIndex& cards);

} // namespace quorv_ai_agent_vyn::control::bubble_fold
