// Bubble rows: one run's bubble rebuilt from the router's record of it (its
// agent events, listed messages and listed tool calls).
#include "quorv_ai_agent_vyn/control/bubbles/bubble_rows.hpp"

#include <algorithm>
#include <utility>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/bubble_fold_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace bj = boost::json;

namespace {

constexpr std::string_view RUN_REPLAY_OP = "build_bubble_for_run";

/// The first of `keys` whose value is not empty, or nullptr.
const bj::value* first_filled(const bj::object& o, std::initializer_list<std::string_view> keys)
{
    // Key order is priority, and a key that is present but empty does not end the search: the next
    // spelling still gets its turn.
    for (std::string_view key : keys) {
        const auto* v = o.if_contains(key);
        if (!is_empty_value(v))
            return v;
    }
    return nullptr;
}

bool holds(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

// Zero, false and an empty list are not blank here, and neither is a map that holds a key with an
// empty value, so complete_card does not replace such a result whole.
bool result_is_blank(const bj::value& result)
{
    return result.is_null() || (result.is_string() && result.get_string().empty()) ||
           (result.is_object() && result.get_object().empty());
}

/// What one listed tool-call row says, read once.
struct ListedCall {
    std::string name;
    std::string id;
    std::string error;
    std::string body_text;
};

// Reads the row under each of its key spellings into plain text, so the merge works with one
// shape. Rows written by tool_row_from_event use the same keys, which lets held-back events go
// through this reader too.
ListedCall read_listed_call(const Row& row)
{
    ListedCall call;
    call.name = text_form(first_filled(row, {"tool_name", "toolName", "name"}));
    call.id = text_form(first_filled(row, {"tool_call_id", "toolCallId", "id"}));
    call.error = control::field_text(row, "error");
    const auto* result = row.if_contains("result");
    if (result != nullptr && result->is_object())
        call.body_text = text_form(first_filled(result->get_object(), {"text", "preview", "output"}));
    else if (result != nullptr && !result->is_null())
        call.body_text = text_form(result);
    // Done before the hidden-tool test and the preview, which therefore see the rewritten text.
    // The body in listed_card_result is read again from the raw row and does not pass through
    // this.
    if (call.name.starts_with("macro_"))
        call.body_text = macro_report_preview(bj::value(call.body_text));
    return call;
}

/// The card result a listed row gives: null when it has neither body nor
/// error; a preview and the error, with the raw result's body attached when
/// the result is a map.
bj::value listed_card_result(const Row& row, const ListedCall& call)
{
    // Null rather than a map of empty fields keeps result_is_blank true for the new card, so a
    // later row can still fill it whole.
    if (call.body_text.empty() && call.error.empty())
        return nullptr;
    bj::object result;
    result.emplace("preview", common::cp_truncate(call.body_text, RESULT_PREVIEW_CHARS));
    result.emplace("error", call.error.empty() ? bj::value() : bj::value(call.error));
    if (const auto* raw = row.if_contains("result"); raw != nullptr && raw->is_object()) {
        // The body has its own key order, apart from the preview's: for {"preview": "p", "output":
        // "o"} the preview is "p" and the body comes from "o".
        const auto* body = first_filled(raw->get_object(), {"text", "output", "body"});
        result = apply_result_body(result, body != nullptr ? *body : bj::value(""));
    }
    return result;
}

/// A card the listing completes: only what the card still lacks.
void complete_card(AiToolCall& card, const ListedCall& call, std::string_view status, const bj::value& derived,
                   bj::value args)
{
    // A blank result takes the derived one whole; a map without a body takes just the body and its
    // truncation marks, so the preview and error it already holds survive.
    if (result_is_blank(card.result)) {
        if (!call.body_text.empty() || !call.error.empty())
            card.result = derived;
    } else if (auto* held = card.result.if_object(); held != nullptr && is_empty_value(held->if_contains("body"))) {
        const auto* fresh = derived.if_object();
        const auto* body = fresh != nullptr ? fresh->if_contains("body") : nullptr;
        if (fresh != nullptr && !fresh->empty() && !is_empty_value(body)) {
            held->insert_or_assign("body", *body);
            if (!is_empty_value(fresh->if_contains("bodyTruncated"))) {
                held->insert_or_assign("bodyTruncated", true);
                const auto* lines = fresh->if_contains("bodyLines");
                held->insert_or_assign("bodyLines", lines != nullptr ? *lines : bj::value());
            }
        }
    }
    // Status moves one way, from empty or running to something else. A card already failed,
    // finished or waiting keeps its status even when a later row says otherwise.
    if ((card.status.empty() || card.status == RUNNING_TOOL_STATUS) && status != RUNNING_TOOL_STATUS)
        card.status = std::string(status);
    const auto* held_args = card.args.if_object();
    if ((card.args.is_null() || (held_args != nullptr && held_args->empty())) && !is_empty_value(&args))
        card.args = std::move(args);
}

// Tells whether a finish event reports success. Without an ok value the absence of an error
// decides; an ok text counts when, trimmed and lowercased, it is one of four words, so " TRUE "
// passes and "false" or "0" does not.
bool listed_ok_word(const bj::object& p, std::string_view error)
{
    const auto* ok = p.if_contains("ok");
    if (ok == nullptr || ok->is_null())
        return error.empty();
    if (ok->is_string()) {
        const std::string word = common::lower(common::strip_view(ok->get_string()));
        return word == "1" || word == "true" || word == "yes" || word == "ok";
    }
    return common::py_truthy(*ok);
}

} // namespace

// Matches parts of the upper-cased status, so the order of the tests decides mixed texts:
// "PERMISSION_DENIED" fails on DENIED before PERMISSION can make it waiting. The codes "3" and "1"
// must match whole, or any text holding the digit would hit. An unrecognised status counts as
// finished.
std::string_view status_from_listed_tool(const bj::value* raw, std::string_view error)
{
    const std::string s = common::upper(text_form(raw));
    if (!error.empty() || holds(s, "FAIL") || holds(s, "DENIED") || holds(s, "CANCEL"))
        return FAILED_TOOL_STATUS;
    if (holds(s, "SUCCEED") || holds(s, "COMPLETE") || s == "3")
        return FINISHED_TOOL_STATUS;
    if (holds(s, "WAIT") || holds(s, "PERMISSION"))
        return WAITING_TOOL_STATUS;
    if (holds(s, "START") || holds(s, "RUN") || s == "1")
        return RUNNING_TOOL_STATUS;
    return FINISHED_TOOL_STATUS;
}

namespace bubble_fold {

// Each row either completes the card that has its id or adds a card at the end. Successive merges
// over one state share the caller's index.
void merge_listed_rows(AiBubbleState& state, const Rows& tool_calls, ToolCardIndex& cards)
{
    for (const RowPtr& ptr : tool_calls) {
        if (!ptr)
            continue;
        const Row& row = *ptr;
        const ListedCall call = read_listed_call(row);
        if (call.name.empty() && call.id.empty())
            continue;
        // A hidden call gets no card, yet it still ends a text or thinking phase. An order number
        // is taken just when the phase changes, so a row of hidden calls does not use up one each.
        if (is_hidden_tool(call.name, call.body_text.empty() ? call.error : call.body_text)) {
            if (state.last_kind != PHASE_TOOL)
                mark_phase(state, PHASE_TOOL, alloc_order(state));
            continue;
        }
        const std::string_view status = status_from_listed_tool(row.if_contains("status"), call.error);
        const auto* raw_args = first_filled(row, {"arguments", "args", "input"});
        bj::value args = slim_tool_args(raw_args != nullptr ? *raw_args : bj::value(bj::object()));
        bj::value result = listed_card_result(row, call);

        AiToolCall* existing = call.id.empty() ? nullptr : cards.find(state, call.id);
        if (existing != nullptr) {
            complete_card(*existing, call, status, result, std::move(args));
            continue;
        }
        AiToolCall card;
        // A row without an id skips the lookup above and is named by the count of cards so far:
        // with two cards held it becomes "listed-2".
        card.tool_call_id = call.id.empty() ? "listed-" + std::to_string(state.tool_calls.size()) : call.id;
        card.tool = call.name;
        card.tool_name = call.name;
        card.title = tool_display_name(call.name);
        card.status = std::string(status);
        card.args = std::move(args);
        card.result = std::move(result);
        card.order = alloc_order(state);
        const std::int64_t order = card.order;
        state.tool_calls.push_back(std::move(card));
        // A card without an id of its own stands apart from the timeline.
        if (!call.id.empty()) {
            state.content_anchor = call.id;
            mark_phase(state, PHASE_TOOL, order);
        }
    }
}

} // namespace bubble_fold

void merge_listed_tool_calls(AiBubbleState& state, const Rows& tool_calls)
{
    bubble_fold::ToolCardIndex cards;
    bubble_fold::merge_listed_rows(state, tool_calls, cards);
}

// Rewrites a tool event as a listed tool-call row so that merge_listed_rows can take it. A type
// holding STARTED gives a row with arguments and returns early; any other type is read as a
// finish.
RowPtr tool_row_from_event(const Row& event)
{
    const bj::object& p = common::member_object_or_empty(event, "payload");
    const std::string type = common::upper(control::field_text(event, "type"));
    Row row;
    row.emplace("tool_call_id", get_string(p, {"tool_call_id", "toolCallId", "id"}));
    row.emplace("tool_name", get_string(p, {"tool_name", "toolName", "name"}));
    if (holds(type, "STARTED")) {
        // The status texts written here are ones status_from_listed_tool knows: STARTED reads back
        // as running, FAILED as failed, SUCCEEDED as finished.
        row.emplace("status", "TOOL_CALL_STATUS_STARTED");
        const auto* args = first_filled(p, {"arguments", "args"});
        if (args == nullptr)
            args = p.if_contains("input");
        if (args != nullptr && !args->is_null())
            row.emplace("arguments", *args);
        return make_row(std::move(row));
    }
    const std::string error = get_string(p, {"error"});
    // Any one of three signs means failure: a filled is_error, an error text or a negative ok. A
    // finish with none of these fields succeeds.
    const bool failed = !is_empty_value(p.if_contains("is_error")) || !error.empty() || !listed_ok_word(p, error);
    row.emplace("status", failed ? "TOOL_CALL_STATUS_FAILED" : "TOOL_CALL_STATUS_SUCCEEDED");
    if (!error.empty())
        row.emplace("error", error);
    const std::string result = get_string(p, {"result", "text", "output", "result_preview", "resultPreview"});
    if (!result.empty())
        row.emplace("result", bj::object{{"text", result}});
    return make_row(std::move(row));
}

// True for a tool start or finish whose call id an assistant message also lists and whose tool is
// not hidden. Such events wait until the messages are folded; the others, hidden ones included,
// are folded in their own place.
bool is_deferred_tool_event(const Row& event, const ToolCallIds& msg_tool_ids)
{
    const std::string type = common::upper(control::field_text(event, "type"));
    if (!holds(type, "TOOL_STARTED") && !holds(type, "TOOL_FINISHED"))
        return false;
    const bj::object& p = common::member_object_or_empty(event, "payload");
    const std::string id = get_string(p, {"tool_call_id", "toolCallId", "id"});
    if (id.empty() || !msg_tool_ids.contains(id))
        return false;
    const std::string name = get_string(p, {"tool_name", "toolName", "name"});
    if (is_hidden_tool(name, get_string(p, {"result", "text", "output", "result_preview", "resultPreview"})))
        return false;
    const auto* args = first_filled(p, {"arguments", "args", "input"});
    return !is_hidden_task_tool(name, args != nullptr ? *args : bj::value(bj::object()));
}

AiBubbleState build_bubble_for_run(std::string_view run_id, const Rows& events, const Rows& messages,
                                   const Rows& listed_tool_calls, RunEnd end)
{
    std::vector<std::pair<std::int64_t, std::size_t>> event_order;
    event_order.reserve(events.size());
    // Reads every sequence number up front and sorts positions rather than rows, leaving the input
    // untouched. The sort is stable, so events with equal numbers keep their given order.
    for (std::size_t i = 0; i < events.size(); ++i)
        event_order.emplace_back(row_seq(row_at(events, i, RUN_REPLAY_OP), RUN_REPLAY_OP), i);
    std::stable_sort(event_order.begin(), event_order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    // The messages are scanned before any event is folded, because the event loop must already
    // know whether they carry text, reasoning or tool call ids.
    std::vector<std::pair<std::int64_t, std::size_t>> assistant_order;
    bool message_text = false;
    bool message_reasoning = false;
    ToolCallIds msg_tool_ids;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Row& msg = row_at(messages, i, RUN_REPLAY_OP);
        if (!holds(common::upper(control::field_text(msg, "role")), "ASSISTANT"))
            continue;
        assistant_order.emplace_back(row_seq(msg, RUN_REPLAY_OP), i);
        const auto* content = common::member_object(msg, "content");
        if (content == nullptr)
            continue;
        message_text = message_text || !common::strip_view(control::field_text(*content, "text")).empty();
        message_reasoning = message_reasoning || !common::strip_view(control::field_text(*content, "reasoning")).empty();
        if (const auto* calls = common::member_list(*content, "tool_calls"))
            for (const auto& entry : *calls)
                if (const auto* call = entry.if_object()) {
                    std::string id = text_form(first_filled(*call, {"tool_call_id", "id"}));
                    if (!id.empty())
                        msg_tool_ids.insert(std::move(id));
                }
    }

    AiBubbleState state;
    bubble_fold::ToolCardIndex cards;
    Rows held_back;
    for (const auto& [seq, index] : event_order) {
        const Row& event = *events[index];
        if (message_text) {
            // The messages carry the answer: the streamed pieces of it would
            // only repeat it.
            const std::string type = common::upper(control::field_text(event, "type"));
            // Thinking deltas are dropped just when some message has reasoning of its own; with
            // answer text but no reasoning, dropping them would lose the thinking.
            if (holds(type, "TEXT_DELTA") || (holds(type, "THINKING_DELTA") && message_reasoning))
                continue;
        }
        if (!msg_tool_ids.empty() && is_deferred_tool_event(event, msg_tool_ids)) {
            held_back.push_back(tool_row_from_event(event));
            continue;
        }
        (void)bubble_fold::fold_agent_event(state, event, run_id, cards);
    }
    std::stable_sort(assistant_order.begin(), assistant_order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [seq, index] : assistant_order)
        bubble_fold::fold_message_assistant(state, *messages[index], cards);
    // Held events go before the listing, and complete_card fills only gaps, so the outcome an
    // event gave for a call stands over the listed one. Within the held rows, a start followed by
    // its finish moves the card from running to finished or failed.
    bubble_fold::merge_listed_rows(state, held_back, cards);
    bubble_fold::merge_listed_rows(state, listed_tool_calls, cards);
    if (end == RunEnd::Terminal) {
        state.root_terminal = true;
        state.is_done = true;
    }
    return state;
}

} // namespace quorv_ai_agent_vyn::control
