// Bubble model: router event payload accessors, stopped tool cards and the
// folding of subagent start and finish events into a bubble.
#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder.hpp"

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace {

// Compared exactly, letter case included. mark_tools_stopped also looks for RUNNING and WAITING
// inside the upper-cased status, so "pending" and the Russian word are the two entries that only
// this list catches.
constexpr std::array<std::string_view, 4> IN_PROGRESS_TOOL_STATUSES = {"running", "Выполняется", "pending",
                                                                       "WAITING_PERMISSION"};
constexpr std::size_t TASK_PROMPT_CHARS = 500;

// Null counts as absent, so a later spelling of the key still gets its turn; an empty text counts
// as present and ends the search. The pointer leads into `payload` and is good only while that
// object lives unchanged.
const boost::json::value* first_present(const boost::json::object& payload,
                                        std::initializer_list<std::string_view> keys)
{
    for (std::string_view key : keys) {
        const auto* v = payload.if_contains(key);
        if (v != nullptr && !v->is_null())
            return v;
    }
    return nullptr;
}

/// The hidden-card test over a card made of the given texts only.
bool hidden_card_of(std::string_view prompt, std::optional<std::string_view> summary = std::nullopt)
{
    // Wrapping loose event texts in a card puts them through the same hint test as stored cards,
    // so an event and the card it would make are judged alike.
    boost::json::object card;
    card.emplace("prompt", prompt);
    if (summary)
        card.emplace("summary", *summary);
    return is_hidden_subagent_card(card);
}

// Any accepts a running card whether or not it has a child run id; Missing passes over cards
// already tied to a child, so that an event cannot take over another child's card.
enum class ChildId { Any, Missing };

/// The first running card of `profile` (when given); with ChildId::Missing
/// only a card still waiting for its child run id.
boost::json::object* running_card_for(AiBubbleState& state, ChildId child_id, std::string_view profile)
{
    // Record order decides: when two running cards of one profile both qualify, the one added
    // earlier is taken.
    for (auto& card : state.subagents) {
        if (!is_subagent_running(card))
            continue;
        if (child_id == ChildId::Missing && !common::member_text(card, "childRunId").empty())
            continue;
        if (!profile.empty() && common::member_text(card, "profile") != profile)
            continue;
        return &card;
    }
    return nullptr;
}

// The result points into `state.subagents`, so it must not be used after a card is added to or
// removed from that list.
boost::json::object* card_of_child(AiBubbleState& state, std::string_view child)
{
    // Cards waiting for their child hold an empty id; without this test an empty `child` would
    // match the first of them.
    if (child.empty())
        return nullptr;
    for (auto& card : state.subagents)
        if (common::member_text(card, "childRunId") == child)
            return &card;
    return nullptr;
}

// Words are found anywhere in the text and the first test that fits wins, while digits must be the
// whole trimmed text: "run_failed" gives "failed", "4" gives "failed", but "14" matches nothing
// and ends as "finished". An unknown word therefore closes the card instead of leaving it running.
std::string finished_status(std::string_view raw)
{
    const std::string up = common::upper(raw);
    const std::string_view trimmed = common::strip_view(raw);
    const auto has = [&](std::string_view word) { return up.find(word) != std::string::npos; };
    if (has("FAILED") || trimmed == "4")
        return "failed";
    if (has("CANCELLED") || has("CANCELED") || trimmed == "5")
        return "cancelled";
    if (has("SUCCEEDED") || has("FINISHED") || trimmed == "3")
        return "finished";
    if (has("RUNNING"))
        return "running";
    return "finished";
}

/// The reply is done once its own run has ended and no visible subagent
/// still runs.
bool settle_done(AiBubbleState& state)
{
    // Reads the cards as they are now, so callers change them first. It only ever raises
    // `is_done`; a false return leaves the flag as it was.
    if (state.root_terminal && !has_visible_running_subagents(state)) {
        state.is_done = true;
        return true;
    }
    return false;
}

} // namespace

std::string get_string(const boost::json::object& payload, std::initializer_list<std::string_view> keys)
{
    const auto* v = first_present(payload, keys);
    return v != nullptr ? bubble_detail::py_str(*v) : std::string();
}

bool get_bool(const boost::json::object& payload, std::initializer_list<std::string_view> keys)
{
    for (std::string_view key : keys) {
        const auto* v = payload.if_contains(key);
        if (v == nullptr || v->is_null())
            continue;
        // Only a real boolean can decide for false. {"a": false, "b": true} asked for a, b gives
        // false, but {"a": "no", "b": true} gives true because "no" lets the search go on.
        if (v->is_bool())
            return v->get_bool();
        const std::string text = common::lower(bubble_detail::py_str(*v));
        if (text == "true" || text == "1" || text == "yes")
            return true;
    }
    return false;
}

boost::json::value get_object(const boost::json::object& payload, std::initializer_list<std::string_view> keys)
{
    const auto* v = first_present(payload, keys);
    return v != nullptr ? *v : boost::json::value();
}

std::vector<AiToolCall> mark_tools_stopped(const std::vector<AiToolCall>& calls)
{
    std::vector<AiToolCall> out = calls;
    for (auto& call : out) {
        const std::string up = common::upper(call.status);
        bool in_progress = up.find("RUNNING") != std::string::npos || up.find("WAITING") != std::string::npos;
        for (std::string_view status : IN_PROGRESS_TOOL_STATUSES)
            in_progress = in_progress || call.status == status;
        if (in_progress)
            call.status = std::string(STOPPED_TOOL_STATUS);
    }
    return out;
}

bool has_running_subagents(const AiBubbleState& state)
{
    for (const auto& card : state.subagents)
        if (is_subagent_running(card))
            return true;
    return false;
}

std::string prompt_from_task_tools(const AiBubbleState& state)
{
    for (auto it = state.tool_calls.rbegin(); it != state.tool_calls.rend(); ++it) {
        const std::string& name = it->tool_name.empty() ? it->tool : it->tool_name;
        if (common::lower(tool_display_name(name)) != "task")
            continue;
        const auto* args = it->args.if_object();
        // A task card without an argument object, or with both texts blank, is passed over, so an
        // older card can still supply the prompt.
        if (args == nullptr)
            continue;
        std::string text = common::strip(common::member_text(*args, "prompt"));
        if (text.empty())
            text = common::strip(common::member_text(*args, "description"));
        if (!text.empty())
            return common::cp_truncate(text, TASK_PROMPT_CHARS);
    }
    return {};
}

bool is_subagent_event_for_root(const boost::json::object& event, const boost::json::object& payload,
                                std::string_view root_run_id)
{
    if (root_run_id.empty())
        return true;
    // The payload's run id is read only when the event itself has none.
    std::string run_id = common::member_text(event, "run_id");
    if (run_id.empty())
        run_id = common::member_text(payload, "run_id");
    if (!run_id.empty() && run_id == root_run_id)
        return true;
    // A child's event carries its own run id, so it reaches the root through the parent it names.
    // Only the first non-null key of the four is compared.
    const std::string parent = get_string(payload, {"parent_run_id", "parentRunId", "root_run_id", "rootRunId"});
    return !parent.empty() && parent == root_run_id;
}

AiEventApplyResult apply_subagent_started(AiBubbleState& state, const boost::json::object& payload)
{
    const std::string child = get_string(payload, {"child_run_id", "childRunId"});
    const std::string profile = get_string(payload, {"profile"});
    std::string prompt = get_string(payload, {"prompt"});
    // The borrowed prompt is filled in before the hidden test, so a start that brings no prompt is
    // still judged by the task that launched it.
    if (prompt.empty())
        prompt = prompt_from_task_tools(state);
    if (hidden_card_of(prompt))
        return {};
    // Both number reads, this one and the card's "order" below, can throw; they come before
    // alloc_order so that a bad number leaves the record and its counter untouched.
    const std::int64_t depth = common::member_int(payload, "depth");

    // Looking up the child id first makes a repeated start refresh its card instead of adding a
    // second one.
    boost::json::object* found = card_of_child(state, child);
    if (found == nullptr)
        found = running_card_for(state, ChildId::Missing, profile);
    std::int64_t order = found != nullptr ? common::member_int(*found, "order") : 0;
    // Zero stands for no order yet. A card with order 3 keeps 3 and so its place in the reply;
    // otherwise the next number is drawn.
    if (order == 0)
        order = alloc_order(state);

    // Texts the event leaves empty fall back to the stored ones, so a sparse start does not erase
    // them. The new values are gathered in a separate card before `found` is written.
    const auto from_found = [&](std::string given, std::string_view key) {
        if (given.empty() && found != nullptr)
            given = common::member_text(*found, key);
        return given;
    };
    boost::json::object card;
    card.emplace("childRunId", from_found(child, "childRunId"));
    card.emplace("depth", depth);
    card.emplace("profile", from_found(profile, "profile"));
    card.emplace("status", "running");
    card.emplace("summary", from_found({}, "summary"));
    card.emplace("promptPreview", from_found(prompt, "promptPreview"));
    card.emplace("order", order);
    if (found == nullptr) {
        state.subagents.push_back(std::move(card));
    } else {
        // The card keeps its other keys and their places.
        for (auto& member : card)
            found->insert_or_assign(member.key(), std::move(member.value()));
    }
    return {.done = false, .waiting = std::nullopt, .structure_changed = true};
}

AiEventApplyResult apply_subagent_finished(AiBubbleState& state, const boost::json::object& payload)
{
    const std::string child = get_string(payload, {"child_run_id", "childRunId"});
    const std::string profile = get_string(payload, {"profile"});
    const std::string summary = get_string(payload, {"summary", "compact_summary", "compactSummary"});
    const std::string prompt = get_string(payload, {"prompt"});

    // For events that touch no card: the reply may still become done here, if its run has ended
    // and no visible card is running.
    const auto settle_only = [&]() {
        AiEventApplyResult result;
        result.done = settle_done(state);
        return result;
    };
    if (hidden_card_of(prompt, summary))
        return settle_only();

    std::string raw_status = get_string(payload, {"status"});
    if (raw_status.empty())
        raw_status = "finished";
    const std::string status = finished_status(raw_status);

    boost::json::object* target = card_of_child(state, child);
    // A finish without a child id may close any running card of the profile.
    if (target == nullptr)
        target = running_card_for(state, child.empty() ? ChildId::Any : ChildId::Missing, profile);
    if (target != nullptr) {
        target->insert_or_assign("status", status);
        target->insert_or_assign("summary", summary);
        // Status and summary are replaced outright, but an id or profile only by a non-empty one,
        // so the card keeps what identifies it.
        if (!child.empty())
            target->insert_or_assign("childRunId", child);
        if (!profile.empty())
            target->insert_or_assign("profile", profile);
    } else if (!profile.empty() && !hidden_card_of(prompt)) {
        // Read before alloc_order, so a bad depth throws with no order spent and no card added.
        const std::int64_t depth = common::member_int(payload, "depth");
        boost::json::object card;
        card.emplace("childRunId", child);
        card.emplace("depth", depth);
        card.emplace("profile", profile);
        card.emplace("status", status);
        card.emplace("summary", summary);
        card.emplace("promptPreview", "");
        card.emplace("order", alloc_order(state));
        state.subagents.push_back(std::move(card));
    } else {
        return settle_only();
    }
    // Must follow the status change: until then the card being closed would still count as running
    // and hold the reply open.
    const bool done = settle_done(state);
    return {.done = done, .waiting = std::nullopt, .structure_changed = true};
}

} // namespace quorv_ai_agent_vyn::control
