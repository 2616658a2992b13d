// Bubble model: folding the router's record of a run into a bubble, one
// agent event or one listed assistant message at a time.
#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder.hpp"

#include <algorithm>

#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/bubble_fold_detail.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"

namespace quorv_ai_agent_vyn::control {

namespace bj = boost::json;

namespace {

// Handed to field_whole with the key it reads, so a call on "seq" names the operation it belongs
// to.
constexpr std::string_view EVENT_OP = "apply_agent_event";
constexpr std::string_view MESSAGE_OP = "apply_message_assistant";
// Stands in when an error event carries neither a message nor an error text, so that the bubble
// still shows that something failed.
constexpr std::string_view AGENT_ERROR_TEXT = "Agent error";

// The marker may stand anywhere in the type, so a prefixed type such as "AGENT_TOOL_STARTED" still
// matches "TOOL_STARTED". Case counts, which is why callers upper-case the text first.
bool type_has(std::string_view type, std::string_view marker)
{
    return type.find(marker) != std::string_view::npos;
}

// Compares with the last kind recorded in the state. The folds use it to tell going on with a run
// of the same kind from starting a new one.
bool phase_is(const AiBubbleState& state, std::string_view kind)
{
    return state.last_kind == kind;
}

/// A hidden tool gets no card, but a tool phase all the same, so that the
/// answer text after it opens a segment of its own; one order number per
/// run of hidden tools.
void mark_hidden_tool_phase(AiBubbleState& state)
{
    // With the tool phase already open, be it from a hidden tool or a visible card, no number is
    // taken. Three hidden tools in a row after some text thus use up one number, not three.
    if (!phase_is(state, PHASE_TOOL))
        mark_phase(state, PHASE_TOOL, alloc_order(state));
}

// Keeps one form for "nothing there": an optional field filled through this holds a non-empty text
// or no value.
std::optional<std::string> text_or_absent(std::string text)
{
    if (text.empty())
        return std::nullopt;
    return text;
}

/// A finish event's "ok" as the router sends it: a text of success words, a
/// truth value, or nothing (success unless an error came with it).
bool finish_succeeded(const bj::object& p, std::string_view error)
{
    // For example, " Yes " is stripped and lowered to "yes" and succeeds, "done" is none of the
    // four words and fails, and a missing "ok" with an empty error succeeds.
    const auto* ok = p.if_contains("ok");
    bool success = false;
    if (ok == nullptr || ok->is_null()) {
        success = error.empty();
    } else if (ok->is_string()) {
        const std::string word = common::lower(common::strip_view(ok->get_string()));
        success = word == "1" || word == "true" || word == "yes" || word == "ok";
    } else {
        success = common::py_truthy(*ok);
    }
    // Runs last so that it overrules "ok": a finish with "ok" true and the error "timeout" has
    // failed.
    if (!is_empty_value(p.if_contains("is_error")) || !error.empty())
        success = false;
    return success;
}

// Leaves the order unset. Each caller takes a number from alloc_order before it pushes the card,
// since the position among text and thinking depends on it.
AiToolCall new_card(std::string id, const std::string& name, std::string title, std::string_view status)
{
    AiToolCall card;
    card.tool_call_id = std::move(id);
    card.tool = name;
    card.tool_name = name;
    card.title = std::move(title);
    card.status = std::string(status);
    return card;
}

// Reasoning arrives in pieces; a piece either grows the last block or opens a new one, which then
// becomes the current phase.
void fold_thinking_delta(AiBubbleState& state, const bj::object& event, const bj::object& p)
{
    std::string piece = get_string(p, {"text", "delta"});
    // Leaves before a number is allocated, so an empty piece neither opens a block nor breaks the
    // current phase.
    if (piece.empty())
        return;
    // Text or a tool since the last piece has changed the phase, and the reasoning after it then
    // needs a block of its own to keep the order of events.
    if (!state.thinking_blocks.empty() && phase_is(state, PHASE_THINKING)) {
        AiThinkingBlock& last = state.thinking_blocks.back();
        // The last block in the list must also be the one the phase was marked with. A blank
        // block, such as the one fold_tool_started adds beside a card, is not continued.
        if (last.order == state.last_order && !common::strip_view(last.content).empty()) {
            last.content.append(piece);
            touch_thinking_block_time(last, event, ThinkingTouch::Continued);
            return;
        }
    }
    AiThinkingBlock block;
    block.content = std::move(piece);
    block.after_tool_call_id = state.content_anchor;
    block.order = alloc_order(state);
    touch_thinking_block_time(block, event, ThinkingTouch::New);
    // Read before the move below, because mark_phase needs the number after the block has been
    // handed to the list.
    const std::int64_t order = block.order;
    state.thinking_blocks.push_back(std::move(block));
    mark_phase(state, PHASE_THINKING, order);
}

// Takes order numbers in a fixed sequence, card first and its thinking block second, then points
// the anchor at the new call.
void fold_tool_started(AiBubbleState& state, const bj::object& p)
{
    const std::string name = get_string(p, {"tool_name", "toolName", "name"});
    std::string id = get_string(p, {"tool_call_id", "toolCallId", "id"});
    bj::value args = get_object(p, {"arguments", "args", "input"});
    // Missing or empty arguments become an empty object, so the hidden-task check below gets an
    // object to look into.
    if (is_empty_value(&args))
        args = bj::object();
    // Checked before anything is allocated for a card. A hidden call also leaves the content
    // anchor where it was, so later text stays tied to the last visible call.
    if (is_hidden_tool(name) || is_hidden_task_tool(name, args)) {
        mark_hidden_tool_phase(state);
        return;
    }
    std::string title = get_string(p, {"title"});
    if (title.empty())
        title = tool_display_name(name);
    // The id is copied, not moved, as the thinking block and the anchor below still need it.
    AiToolCall card = new_card(id, name, std::move(title), RUNNING_TOOL_STATUS);
    card.description = text_or_absent(get_string(p, {"description"}));
    // Null when no kept argument is left, so a call without arguments has null args here, while
    // fold_message_assistant stores an empty object for one.
    card.args = slim_tool_args(args);
    card.order = alloc_order(state);
    // The phase is marked with this number, not with that of the block that follows. If the card
    // gets 5 and the block 6, the phase is recorded as 5.
    const std::int64_t card_order = card.order;
    state.tool_calls.push_back(std::move(card));
    // The card's own thinking block, for reasoning that follows the call.
    AiThinkingBlock block;
    block.after_tool_call_id = text_or_absent(id);
    block.order = alloc_order(state);
    state.thinking_blocks.push_back(std::move(block));
    // A call without an id cannot be pointed at, so the anchor stays on the previous one.
    if (!id.empty())
        state.content_anchor = std::move(id);
    mark_phase(state, PHASE_TOOL, card_order);
}

// Looks up the card by id, sets its final status and result, then moves the anchor and the phase
// to it. A finish that matches no card can still produce one.
void fold_tool_finished(AiBubbleState& state, const bj::object& p, bubble_fold::ToolCardIndex& cards)
{
    const std::string name = get_string(p, {"tool_name", "toolName", "name"});
    // Read ahead of the hidden check, which judges by the result text as well as by the name.
    const std::string result_text = get_string(p, {"result", "text", "output", "result_preview", "resultPreview"});
    std::string id = get_string(p, {"tool_call_id", "toolCallId", "id"});
    if (is_hidden_tool(name, result_text)) {
        mark_hidden_tool_phase(state);
        return;
    }
    AiToolCall* card = cards.find(state, id);
    const std::string error = get_string(p, {"error"});
    const bool success = finish_succeeded(p, error);
    // A finish whose start was not folded still gets a card if it names its tool. The running
    // status is a placeholder that the next block overwrites. Without a name there is nothing to
    // show, and no card is made.
    if (card == nullptr && !name.empty()) {
        AiToolCall made = new_card(id, name, tool_display_name(name), RUNNING_TOOL_STATUS);
        made.order = alloc_order(state);
        state.tool_calls.push_back(std::move(made));
        // Points into the vector, so no card may be pushed between here and the last use of the
        // pointer below. The index picks the new card up by itself at its next lookup.
        card = &state.tool_calls.back();
    }
    if (card != nullptr) {
        card->status = std::string(success ? FINISHED_TOOL_STATUS : FAILED_TOOL_STATUS);
        bj::object result;
        // The preview is cut by code points, so a multi-byte character is not split. The full
        // output goes separately through apply_result_body, which has limits of its own.
        result.emplace("preview", common::cp_truncate(result_text, RESULT_PREVIEW_CHARS));
        result.emplace("error", error.empty() ? bj::value() : bj::value(error));
        const std::string artifact = get_string(p, {"artifact_id", "artifactId"});
        result.emplace("artifact_id", artifact.empty() ? bj::value() : bj::value(artifact));
        const std::string body = get_string(p, {"result_full", "resultBody", "body"});
        if (!body.empty())
            result = apply_result_body(result, bj::value(body));
        card->result = std::move(result);
    }
    // Done even when no card was found or made, so text that follows is still tied to this call's
    // id.
    if (!id.empty())
        state.content_anchor = std::move(id);
    // Uses the card's own number rather than a new one: a card opened as 5 and finished after text
    // numbered 7 marks the phase with 5 again and keeps its place in the bubble.
    if (card != nullptr)
        mark_phase(state, PHASE_TOOL, card->order);
}

// Queues the request, marks the matching card as waiting and reports the run as waiting. No order
// number is taken and the phase does not change.
AiEventApplyResult fold_permission_request(AiBubbleState& state, const bj::object& p,
                                           bubble_fold::ToolCardIndex& cards)
{
    AiPendingPermission request;
    // The tool call's id serves as the request's id when the payload has none, so the request can
    // still be found when it is resolved.
    request.permission_request_id =
        get_string(p, {"permission_request_id", "permissionRequestId", "tool_call_id", "toolCallId"});
    request.tool_call_id = get_string(p, {"tool_call_id", "toolCallId"});
    request.tool_name = get_string(p, {"tool_name", "toolName"});
    request.title = get_string(p, {"title"});
    request.description = get_string(p, {"description"});
    request.arguments = get_object(p, {"arguments", "args"});
    if (is_empty_value(&request.arguments))
        request.arguments = bj::object();
    request.destructive_hint = get_bool(p, {"destructive_hint", "destructiveHint"});
    request.read_only = get_bool(p, {"read_only", "readOnly"});
    request.server_id = get_string(p, {"server_id", "serverId"});

    // The same request may be delivered more than once. An equal request id or an equal, non-empty
    // tool call id counts as known; the empty check keeps two requests without a call id from
    // matching on that ground.
    const bool repeat = std::any_of(state.pending_permissions.begin(), state.pending_permissions.end(),
                                    [&](const AiPendingPermission& known) {
                                        return known.permission_request_id == request.permission_request_id ||
                                               (!request.tool_call_id.empty() &&
                                                known.tool_call_id == request.tool_call_id);
                                    });
    // Copied out because the request may be moved into the list on the next step, and the card
    // lookup still needs the id.
    const std::string tool_call_id = request.tool_call_id;
    if (!repeat)
        state.pending_permissions.push_back(std::move(request));
    // Also runs for a repeated request, so the card shows as waiting either way.
    if (AiToolCall* card = cards.find(state, tool_call_id))
        card->status = std::string(WAITING_PERMISSION_STATUS);
    return {.done = false, .waiting = true, .structure_changed = false};
}

// Drops the answered request from the pending list, then turns the decision into the card's
// status.
AiEventApplyResult fold_permission_resolved(AiBubbleState& state, const bj::object& p,
                                            bubble_fold::ToolCardIndex& cards)
{
    const std::string tool_call_id = get_string(p, {"tool_call_id", "toolCallId"});
    const std::string request_id = get_string(p, {"permission_request_id", "permissionRequestId"});
    std::erase_if(state.pending_permissions, [&](const AiPendingPermission& known) {
        return known.tool_call_id == tool_call_id || known.permission_request_id == request_id ||
               (!tool_call_id.empty() && known.permission_request_id == tool_call_id);
    });
    if (AiToolCall* card = cards.find(state, tool_call_id)) {
        const std::string decision = get_string(p, {"decision"});
        const std::string up = common::upper(decision);
        // Approval can come as a flag, as a word containing "APPROVE" in any case, or as the
        // choice "1"; "approve_once" is upper-cased and matches.
        const bool approved = get_bool(p, {"approved"}) || type_has(up, "APPROVE") || decision == "1";
        // The raw member is looked at so that an explicit false can be told from a missing flag.
        // Only the explicit false denies; a missing one leaves it to the decision text.
        const auto* flag = p.if_contains("approved");
        const bool denied = (flag != nullptr && flag->is_bool() && !flag->get_bool()) || type_has(up, "DENY") ||
                            decision == "2";
        // Denial is tested first and wins over contradictory input, such as "approved" false with
        // the decision "APPROVE". If neither holds, the card keeps its status.
        if (denied)
            card->status = std::string(FAILED_TOOL_STATUS);
        else if (approved)
            card->status = std::string(RUNNING_TOOL_STATUS);
    }
    return {.done = false, .waiting = false, .structure_changed = false};
}

/// The run is over: cards still in progress stop and nothing waits any more.
void stop_run(AiBubbleState& state)
{
    state.tool_calls = mark_tools_stopped(state.tool_calls);
    state.pending_permissions.clear();
}

// Has two outcomes: a lost lease or missing run ends the bubble without adding text, while other
// errors are written into the answer and leave is_done as it was.
AiEventApplyResult fold_error(AiBubbleState& state, const bj::object& p)
{
    std::string message = get_string(p, {"message", "error"});
    if (message.empty())
        message = AGENT_ERROR_TEXT;
    if (is_lost_lease_or_not_found(message)) {
        stop_run(state);
        state.root_terminal = true;
        state.is_done = true;
        return {.done = true, .waiting = std::nullopt, .structure_changed = false};
    }
    // A blank line parts the error from earlier text. With "Hi" in the bubble, "\n\nError: Agent
    // error" is appended; with blank content it is just "Error: Agent error".
    std::string text = common::strip_view(state.content).empty() ? std::string() : std::string("\n\n");
    text += "Error: ";
    text += message;
    (void)append_text_segment(state, text);
    return {};
}

// Acts on the three final statuses and ignores others, so "RUNNING" changes nothing here.
AiEventApplyResult fold_run_status(AiBubbleState& state, const bj::object& p)
{
    const std::string up = common::upper(get_string(p, {"status", "run_status"}));
    const bool cancelled = type_has(up, "CANCELLED");
    if (!cancelled && !type_has(up, "SUCCEEDED") && !type_has(up, "FAILED"))
        return {};
    // Only a cancelled run has its open cards stopped and its requests dropped here; success and
    // failure leave both as they are.
    if (cancelled)
        stop_run(state);
    // Set ahead of the subagent check, so the state remembers that the root has ended even while
    // the bubble has to stay open.
    state.root_terminal = true;
    // A visible subagent still at work keeps the bubble from being done, although the root run
    // itself is over.
    if (has_visible_running_subagents(state))
        return {.done = false, .waiting = std::nullopt, .structure_changed = true};
    state.is_done = true;
    return {.done = true, .waiting = std::nullopt, .structure_changed = false};
}

/// The message's "tool_calls" as a list of calls; a text or a map names
/// none. A number or true is refused before the fold changes anything.
const bj::array* message_tool_calls(const bj::object& msg, const bj::object& content)
{
    const auto* calls = content.if_contains("tool_calls");
    if (is_empty_value(calls))
        return nullptr;
    if (calls->is_number() || calls->is_bool()) {
        std::string id = control::field_text(msg, "id");
        throw TranscriptRowError(std::string(MESSAGE_OP) + ": \"tool_calls\" of message " +
                                 (id.empty() ? std::string("without id") : common::py_repr(id)) +
                                 " is " + text_form(calls) + ", not a list");
    }
    // Gives null for a text or an object, which the caller treats just like a message without
    // calls.
    return calls->if_array();
}

// The second key counts only when the first is missing or empty, so {"name": "", "tool_name":
// "grep"} yields "grep". Null means that neither holds anything.
const bj::value* first_nonempty_member(const bj::object& o, std::string_view first, std::string_view second)
{
    const auto* v = o.if_contains(first);
    if (!is_empty_value(v))
        return v;
    v = o.if_contains(second);
    return is_empty_value(v) ? nullptr : v;
}

} // namespace

namespace bubble_fold {

// Brings the index up to date by adding just the cards appended since the last call: with 2
// indexed and 5 present, it visits positions 2, 3 and 4. A shorter list means cards were removed,
// so it starts over.
void ToolCardIndex::follow(const AiBubbleState& state)
{
    if (state.tool_calls.size() < indexed_) {
        first_.clear();
        indexed_ = 0;
    }
    // try_emplace leaves an existing entry alone, so when two cards share an id the earlier one is
    // found.
    for (; indexed_ < state.tool_calls.size(); ++indexed_)
        first_.try_emplace(state.tool_calls[indexed_].tool_call_id, indexed_);
}

AiToolCall* ToolCardIndex::find(AiBubbleState& state, std::string_view id)
{
    follow(state);
    auto it = first_.find(std::string(id));
    // A hit is checked against the card itself, because a list replaced by one of the same or a
    // greater length would pass the size test in follow while its positions no longer fit.
    if (it != first_.end() && (it->second >= state.tool_calls.size() || state.tool_calls[it->second].tool_call_id != id)) {
        // The cards changed behind the index's back: index them afresh.
        first_.clear();
        indexed_ = 0;
        follow(state);
        it = first_.find(std::string(id));
    }
    // The pointer goes into tool_calls and is valid until that vector grows or is replaced;
    // callers must use it before pushing another card.
    return it == first_.end() ? nullptr : &state.tool_calls[it->second];
}

// Updates the sequence first, then handles subagent events, then filters by run, then updates the
// time and passes the event to one fold by its type. At most one fold runs per event.
AiEventApplyResult fold_agent_event(AiBubbleState& state, const bj::object& event, std::string_view root_run_id,
                                    ToolCardIndex& cards)
{
    const std::string type = common::upper(control::field_text(event, "type"));
    const bj::object& p = common::member_object_or_empty(event, "payload");
    const std::int64_t seq = field_whole(event, "seq", EVENT_OP);
    // The event's own run id comes first; the payload's is a fallback for events that carry it
    // there.
    std::string run_id = control::field_text(event, "run_id");
    if (run_id.empty())
        run_id = control::field_text(p, "run_id");
    // Raised before the run filter, so skipped events count as seen too. It does not go back: a
    // replayed 7 after 9 leaves 9.
    if (seq > state.last_sequence)
        state.last_sequence = seq;

    // Subagent events are settled before the root filter below, as they have a check of their own
    // for belonging to this root.
    if (type_has(type, "SUBAGENT_STARTED"))
        return is_subagent_event_for_root(event, p, root_run_id) ? apply_subagent_started(state, p)
                                                                 : AiEventApplyResult{};
    if (type_has(type, "SUBAGENT_FINISHED"))
        return is_subagent_event_for_root(event, p, root_run_id) ? apply_subagent_finished(state, p)
                                                                 : AiEventApplyResult{};
    // Events of other runs stop here, before they can touch the bubble's time or content.
    if (!is_root_scoped(run_id, root_run_id))
        return {};
    // The bubble's time follows the times its events carry; an event without
    // one (nothing says when it happened) dates only a bubble that has none.
    const auto* created = event.if_contains("created_at");
    const std::optional<double> t = created != nullptr ? common::parse_ts_ms(*created) : std::nullopt;
    // The time moves forward only: at 1000, an event from 1500 sets 1500 and one from 900 changes
    // nothing. A stored time of zero or less counts as none.
    if (t ? (!state.ts_ms || !(*state.ts_ms > 0) || *state.ts_ms < *t) : (!state.ts_ms || !(*state.ts_ms > 0)))
        state.ts_ms = t ? *t : event_time_ms(event);

    if (type_has(type, "THINKING_DELTA")) {
        fold_thinking_delta(state, event, p);
        return {};
    }
    if (type_has(type, "TEXT_DELTA")) {
        const bool opened = append_text_segment(state, get_string(p, {"text"}));
        return {.done = false, .waiting = std::nullopt, .structure_changed = opened};
    }
    if (type_has(type, "TOOL_STARTED")) {
        fold_tool_started(state, p);
        return {};
    }
    if (type_has(type, "TOOL_FINISHED")) {
        fold_tool_finished(state, p, cards);
        return {};
    }
    if (type_has(type, "PERMISSION_REQUEST"))
        return fold_permission_request(state, p, cards);
    if (type_has(type, "PERMISSION_RESOLVED"))
        return fold_permission_resolved(state, p, cards);
    // Tested after the tool and permission markers, so a type that holds one of those as well as
    // "ERROR" goes to the more specific fold.
    if (type_has(type, "ERROR"))
        return fold_error(state, p);
    if (type_has(type, "RUN_STATUS"))
        return fold_run_status(state, p);
    return {};
}

// Folds a whole message in the order reasoning, text, calls, so that the order numbers taken along
// the way put them in that order in the bubble.
void fold_message_assistant(AiBubbleState& state, const bj::object& msg, ToolCardIndex& cards)
{
    const bj::object& content = common::member_object_or_empty(msg, "content");
    const bj::array* calls = message_tool_calls(msg, content);
    const std::string reasoning = common::strip(control::field_text(content, "reasoning"));
    const std::optional<std::string> anchor = state.content_anchor;

    if (!reasoning.empty()) {
        // Reasoning already received in pieces comes again with the message. If the last block
        // reads "Look first. Then edit\n" and the message says "Then edit", nothing is added. The
        // block's trailing whitespace is ignored because the message's text was stripped.
        const bool repeat = !state.thinking_blocks.empty() &&
                            common::rstrip_view(state.thinking_blocks.back().content).ends_with(reasoning) &&
                            phase_is(state, PHASE_THINKING);
        if (!repeat) {
            AiThinkingBlock block;
            block.content = reasoning;
            block.after_tool_call_id = anchor;
            block.order = alloc_order(state);
            const std::int64_t order = block.order;
            state.thinking_blocks.push_back(std::move(block));
            mark_phase(state, PHASE_THINKING, order);
        }
    }

    const std::string text = common::strip(control::field_text(content, "text"));
    if (!text.empty()) {
        // Each message's text stands in a segment of its own, even right
        // after another message's text.
        if (phase_is(state, PHASE_TEXT) && !state.content_segments.empty() &&
            !common::strip_view(state.content_segments.back().text).empty()) {
            AiContentSegment gap;
            gap.after_tool_call_id = state.content_anchor;
            gap.order = alloc_order(state);
            state.content_segments.push_back(std::move(gap));
        }
        (void)append_text_segment(state, text);
    }

    if (calls == nullptr)
        return;
    for (std::size_t i = 0; i < calls->size(); ++i) {
        // Entries that are not objects are passed over, but they still count in i, and so in the
        // ids made below.
        const auto* entry = (*calls)[i].if_object();
        if (entry == nullptr)
            continue;
        const std::string name = text_form(first_nonempty_member(*entry, "name", "tool_name"));
        if (is_hidden_tool(name)) {
            mark_hidden_tool_phase(state);
            continue;
        }
        std::string id = text_form(first_nonempty_member(*entry, "tool_call_id", "id"));
        // A call without an id is named after its place in the list: the second entry becomes
        // "msg-1", even if the first was hidden or skipped.
        if (id.empty())
            id = "msg-" + std::to_string(i);
        // A card made earlier from events keeps its status, arguments and result; phase and anchor
        // stay as they were too.
        if (cards.find(state, id) != nullptr)
            continue;
        // A listed call is entered as finished at once, since no finish event is awaited here.
        AiToolCall card = new_card(id, name, tool_display_name(name), FINISHED_TOOL_STATUS);
        const auto* args = first_nonempty_member(*entry, "arguments", "input");
        // Stored whole, without the slimming that fold_tool_started applies.
        card.args = args != nullptr ? *args : bj::value(bj::object());
        card.order = alloc_order(state);
        const std::int64_t order = card.order;
        state.tool_calls.push_back(std::move(card));
        mark_phase(state, PHASE_TOOL, order);
        // Moved last, after the lookup and the card have used the id; text that follows is tied to
        // this call.
        state.content_anchor = std::move(id);
    }
}

} // namespace bubble_fold

// Builds a fresh index for the one event. Code folding many events should call fold_agent_event
// with a shared ToolCardIndex, which then indexes each new card once instead of all cards every
// time.
AiEventApplyResult apply_agent_event(AiBubbleState& state, const bj::object& event, std::string_view root_run_id)
{
    bubble_fold::ToolCardIndex cards;
    return bubble_fold::fold_agent_event(state, event, root_run_id, cards);
}

// As with single events, the index lives for this one message; it is still shared by all the calls
// the message lists.
void apply_message_assistant(AiBubbleState& state, const bj::object& msg)
{
    bubble_fold::ToolCardIndex cards;
    bubble_fold::fold_message_assistant(state, msg, cards);
}

} // namespace quorv_ai_agent_vyn::control
