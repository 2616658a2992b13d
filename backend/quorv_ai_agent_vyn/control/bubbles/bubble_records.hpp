// The records of the bubble model: one agent reply's segments, thinking
// blocks, tool calls and pending permission, the state that holds them,
// and the error the bubble operations raise. The rules they follow:
// bubble_builder.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quorv_ai_agent_vyn::control {

/// Raised when a caller hands a bubble operation a value of a kind it does
/// not take (for instance a tool result that is neither an object nor
/// empty). Errors of the integer and float conversions (common::py_int,
/// bubble_detail::py_float) surface as common::PyValueError / PyTypeError /
/// PyOverflowError instead.
class BubbleValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// --- Records -----------------------------------------------------------------------

/// One stretch of answer text. `after_tool_call_id` is the tool call it
/// follows (absent: before any tool call).
struct AiContentSegment {
    std::optional<std::string> after_tool_call_id;
    std::string text;
    std::int64_t order = 0;
    /// Kept with the element only; the writer works the written flag out
    /// afresh from the record.
    bool closed = false;
};

/// One reasoning block. The three times are epoch milliseconds.
struct AiThinkingBlock {
    std::string content;
    std::optional<std::string> after_tool_call_id;
    std::int64_t order = 0;
    std::optional<double> started_at_ms;
    std::optional<double> ended_at_ms;
    /// A known duration in ms; a fraction is cut off where it is read.
    std::optional<double> duration_ms;
    bool closed = false;
};

/// One tool card. `status` is passed on unchanged (the UI's status words).
struct AiToolCall {
    std::string tool_call_id;
    std::string tool;
    std::string tool_name;
    std::string title;
    std::string status;
    std::optional<std::string> description;
    boost::json::value args;
    boost::json::value result;
    std::int64_t order = 0;
};

/// One permission request waiting for the user's answer.
struct AiPendingPermission {
    std::string permission_request_id;
    std::string tool_call_id;
    std::string tool_name;
    std::string title;
    std::string description;
    boost::json::value arguments;
    bool destructive_hint = false;
    bool read_only = false;
    std::string server_id;
};

/// Phase kinds recorded in AiBubbleState::last_kind.
inline constexpr std::string_view PHASE_EMPTY = "empty";
inline constexpr std::string_view PHASE_TEXT = "text";
inline constexpr std::string_view PHASE_THINKING = "thinking";
inline constexpr std::string_view PHASE_TOOL = "tool";

/// What the streamed-text join noted about the last piece the answer took
/// whole: its last eight bytes and what the join's quick test read from
/// them. Not part of the bubble: a text whose last eight bytes differ from
/// the note is read afresh, so a text changed elsewhere costs only that.
struct AiStreamTail {
    std::uint64_t last8 = 0;
    std::uint64_t last6 = 0;
    bool usable = false;
};

/// One agent reply of one run. Lists keep the order in which elements were
/// added; element orders come from `next_order` (alloc_order) or from the
/// caller, and 0 means "no order of its own".
struct AiBubbleState {
    std::string content;
    std::vector<AiContentSegment> content_segments;
    /// The tool call after which new answer text goes; absent before the
    /// first tool call.
    std::optional<std::string> content_anchor;
    std::vector<AiThinkingBlock> thinking_blocks;
    std::vector<AiToolCall> tool_calls;
    boost::json::value plan;
    bool is_done = false;
    /// The reply's own run has ended (its subagents may still run).
    bool root_terminal = false;
    std::int64_t last_sequence = 0;
    std::vector<AiPendingPermission> pending_permissions;
    /// Subagent cards as the router made them; carried unchanged.
    std::vector<boost::json::object> subagents;
    /// The last order handed out.
    std::int64_t next_order = 0;
    /// Wall time of the reply in epoch milliseconds.
    std::optional<double> ts_ms;
    std::string last_kind = std::string(PHASE_EMPTY);
    std::int64_t last_order = 0;
    /// Kept by append_text_segment between pieces.
    AiStreamTail stream_tail;
};

/// What one folded router event changed in a bubble.
struct AiEventApplyResult {
    bool done = false;
    /// true: a permission request arrived; false: one was resolved.
    std::optional<bool> waiting;
    bool structure_changed = false;
};

} // namespace quorv_ai_agent_vyn::control
