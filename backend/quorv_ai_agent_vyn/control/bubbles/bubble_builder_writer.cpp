// Bubble model: the bubble object writer and the reader of stored bubble
// objects.
#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder.hpp"

#include <algorithm>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace {

constexpr std::size_t PERMISSION_DESCRIPTION_CHARS = 500;

bool is_blank(std::string_view text)
{
    return common::strip_view(text).empty();
}

boost::json::value optional_text(const std::optional<std::string>& text)
{
    if (text)
        return boost::json::string(*text);
    return nullptr;
}

const std::string& first_non_empty(const std::string& a, const std::string& b)
{
    return a.empty() ? b : a;
}

// Reading a stored bubble back: a value of the wrong kind is read the way the
// store reads fields (text form, truthiness, 0 for an unreadable order)
// rather than failing the whole bubble.

std::optional<std::string> read_optional_text(const boost::json::object& obj, std::string_view key)
{
    const auto* v = obj.if_contains(key);
    if (v == nullptr || v->is_null())
        return std::nullopt;
    if (const auto* s = v->if_string())
        return std::string(*s);
    return bubble_detail::text_or_empty(v);
}

std::int64_t read_order(const boost::json::object& obj)
{
    return common::member_int(obj, "order", {.unreadable = common::Unreadable::fallback});
}

/// The objects of a list member; other entries and a member that is not a
/// list are passed over.
std::vector<const boost::json::object*> objects_of(const boost::json::object& obj, std::string_view key)
{
    std::vector<const boost::json::object*> out;
    for (const auto& entry : common::member_list_or_empty(obj, key))
        if (const auto* o = entry.if_object())
            out.push_back(o);
    return out;
}

} // namespace

boost::json::object build_bubble_dict(const AiBubbleState& state)
{
    const bool ended = state.is_done || state.root_terminal;
    const std::vector<boost::json::object> visible = visible_subagents(state);

    // The closed rule asks whether any element has a larger order; the
    // largest order answers that for every element at once, which keeps the
    // writer linear in bubbles with thousands of tool calls.
    std::optional<std::int64_t> max_order;
    for (std::int64_t order : stream_orders(state))
        max_order = std::max(max_order.value_or(order), order);
    const auto closed = [&](std::int64_t order) { return ended || (max_order && *max_order > order); };

    // Step 1: a finished reply still counts as running while a visible
    // subagent runs.
    const bool is_done = ended && !has_visible_running_subagents(state);

    boost::json::array segments;
    for (const auto& segment : state.content_segments) {
        if (is_blank(segment.text))
            continue;
        boost::json::object out;
        out.emplace("afterToolCallId", optional_text(segment.after_tool_call_id));
        out.emplace("text", segment.text);
        out.emplace("order", segment.order);
        out.emplace("closed", closed(segment.order));
        segments.push_back(std::move(out));
    }
    if (segments.empty() && !is_blank(state.content)) {
        // The bare-content segment ignores later elements: it stays open until
        // the run ends.
        boost::json::object out;
        out.emplace("afterToolCallId", optional_text(state.content_anchor));
        out.emplace("text", state.content);
        out.emplace("order", 0);
        out.emplace("closed", ended);
        segments.push_back(std::move(out));
    }

    boost::json::array thinking;
    for (const auto& block : state.thinking_blocks) {
        if (is_blank(block.content))
            continue;
        boost::json::object out;
        out.emplace("content", block.content);
        out.emplace("afterToolCallId", optional_text(block.after_tool_call_id));
        out.emplace("order", block.order);
        out.emplace("closed", closed(block.order));
        if (const auto duration = thinking_duration_ms(block))
            out.emplace("durationMs", *duration);
        thinking.push_back(std::move(out));
    }

    boost::json::array tool_calls;
    for (const auto& call : state.tool_calls) {
        const std::string& name = first_non_empty(call.tool_name, first_non_empty(call.tool, call.title));
        if (is_blank(name))
            continue;
        const std::string display = tool_display_name(first_non_empty(call.tool_name, call.tool));
        // The subagent cards stand in for the builtin task tool's cards.
        if (!visible.empty() && common::lower(display) == "task")
            continue;
        boost::json::object out;
        out.emplace("toolCallId", call.tool_call_id);
        out.emplace("tool", call.tool);
        out.emplace("toolName", call.tool_name);
        out.emplace("title", call.title.empty() ? display : call.title);
        out.emplace("status", call.status);
        out.emplace("description", optional_text(call.description));
        out.emplace("args", slim_tool_args(call.args));
        out.emplace("result", slim_tool_result(call.result));
        out.emplace("order", call.order);
        tool_calls.push_back(std::move(out));
    }

    boost::json::array permissions;
    for (const auto& permission : state.pending_permissions) {
        boost::json::object out;
        out.emplace("permissionRequestId", permission.permission_request_id);
        out.emplace("toolCallId", permission.tool_call_id);
        out.emplace("toolName", permission.tool_name);
        out.emplace("title", permission.title);
        out.emplace("description", common::cp_truncate(permission.description, PERMISSION_DESCRIPTION_CHARS));
        out.emplace("arguments", slim_tool_args(permission.arguments));
        out.emplace("destructiveHint", permission.destructive_hint);
        out.emplace("readOnly", permission.read_only);
        out.emplace("serverId", permission.server_id);
        permissions.push_back(std::move(out));
    }

    boost::json::array subagents;
    for (const auto& card : visible)
        subagents.push_back(card);

    boost::json::object bubble;
    bubble.reserve(10);
    bubble.emplace("type", "ai");
    bubble.emplace("content", state.content);
    bubble.emplace("contentSegments", std::move(segments));
    bubble.emplace("thinking", thinking.empty() ? boost::json::value() : boost::json::value(std::move(thinking)));
    bubble.emplace("toolCalls", std::move(tool_calls));
    bubble.emplace("plan", state.plan);
    bubble.emplace("isDone", is_done);
    bubble.emplace("pendingPermissions", std::move(permissions));
    bubble.emplace("subagents", std::move(subagents));
    const auto ts = bubble_ts_ms(state);
    bubble.emplace("tsMs", ts ? boost::json::value(*ts) : boost::json::value());
    return bubble;
}

std::optional<AiBubbleState> try_parse_bubble(std::string_view raw)
{
    const std::string_view text = common::strip_view(raw);
    if (!text.starts_with('{'))
        return std::nullopt;
    boost::json::value parsed;
    try {
        parsed = common::loads(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto* obj = parsed.if_object();
    if (obj == nullptr)
        return std::nullopt;
    const auto* type = obj->if_contains("type");
    if (type == nullptr || !type->is_string() || type->get_string() != "ai")
        return std::nullopt;

    AiBubbleState state;
    state.content = common::member_text(*obj, "content");
    state.is_done = common::member_flag(*obj, "isDone");
    state.ts_ms = common::member_number(*obj, "tsMs");
    for (const auto* seg : objects_of(*obj, "contentSegments"))
        state.content_segments.push_back({.after_tool_call_id = read_optional_text(*seg, "afterToolCallId"),
                                          .text = common::member_text(*seg, "text"),
                                          .order = read_order(*seg),
                                          .closed = common::member_flag(*seg, "closed")});
    for (const auto* block : objects_of(*obj, "thinking"))
        state.thinking_blocks.push_back({.content = common::member_text(*block, "content"),
                                         .after_tool_call_id = read_optional_text(*block, "afterToolCallId"),
                                         .order = read_order(*block),
                                         .started_at_ms = std::nullopt,
                                         .ended_at_ms = std::nullopt,
                                         .duration_ms = common::member_number(*block, "durationMs"),
                                         .closed = common::member_flag(*block, "closed")});
    for (const auto* call : objects_of(*obj, "toolCalls"))
        state.tool_calls.push_back({.tool_call_id = common::member_text(*call, "toolCallId"),
                                    .tool = common::member_text(*call, "tool"),
                                    .tool_name = common::member_text(*call, "toolName"),
                                    .title = common::member_text(*call, "title"),
                                    .status = common::member_text(*call, "status"),
                                    .description = read_optional_text(*call, "description"),
                                    .args = common::member_or_null(*call, "args"),
                                    .result = common::member_or_null(*call, "result"),
                                    .order = read_order(*call)});
    for (const auto* permission : objects_of(*obj, "pendingPermissions"))
        state.pending_permissions.push_back(
            {.permission_request_id = common::member_text(*permission, "permissionRequestId"),
             .tool_call_id = common::member_text(*permission, "toolCallId"),
             .tool_name = common::member_text(*permission, "toolName"),
             .title = common::member_text(*permission, "title"),
             .description = common::member_text(*permission, "description"),
             .arguments = common::member_or_null(*permission, "arguments"),
             .destructive_hint = common::member_flag(*permission, "destructiveHint"),
             .read_only = common::member_flag(*permission, "readOnly"),
             .server_id = common::member_text(*permission, "serverId")});
    for (const auto* card : objects_of(*obj, "subagents"))
        state.subagents.push_back(*card);
    return state;
}

} // namespace quorv_ai_agent_vyn::control
