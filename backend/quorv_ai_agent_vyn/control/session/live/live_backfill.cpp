// The tool-body backfill: the router slims the tool cards of a run's bubble
// (long arguments cut with "…", edit texts left out, results reduced to a
// preview). Three steps put back what can be put back: the edited line from
// the result preview, the full arguments from this backend's own tool-call
// ledger, and the full result bodies from the router's tool-call list.

#include "quorv_ai_agent_vyn/control/session/live/live_run.hpp"

#include <utf8proc.h>

#include <exception>
#include <map>
#include <utility>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/session/live/live_run_detail.hpp"
#include "quorv_ai_agent_vyn/control/bootstrap/tool_call_ledger.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

namespace live_bubble {

namespace {

// Compared as raw UTF-8 bytes at the end of a string argument. A text that ends in this character
// by itself counts as cut too, and then takes the recorded value.
constexpr std::string_view ELLIPSIS = "…";

// The decimal digits (any script, as a regular expression's \d) at the
// start of `s`; their byte length.
std::size_t decimal_prefix(std::string_view s)
{
    std::size_t at = 0;
    while (at < s.size()) {
        utf8proc_int32_t cp = -1;
        const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at),
                                        static_cast<utf8proc_ssize_t>(s.size() - at), &cp);
        // A negative n means invalid UTF-8 and zero means no input. Testing n first keeps the
        // category lookup away from a code point that was never decoded. The sum in `at` counts
        // bytes, not characters, so callers can use it directly as an offset.
        if (n <= 0 || utf8proc_category(cp) != UTF8PROC_CATEGORY_ND)
            break;
        at += static_cast<std::size_t>(n);
    }
    return at;
}

// The number of the first "(line N)" in `text`.
std::optional<std::int64_t> edited_line(std::string_view text)
{
    constexpr std::string_view open = "(line ";
    for (std::size_t at = text.find(open); at != std::string_view::npos; at = text.find(open, at + 1)) {
        std::string_view rest = text.substr(at + open.size());
        const std::size_t digits = decimal_prefix(rest);
        if (digits > 0 && digits < rest.size() && rest[digits] == ')') {
            try {
                return common::py_int_from_str(rest.substr(0, digits));
            } catch (const std::exception&) {
                return std::nullopt;  // more digits than a line number has
            }
        }
    }
    return std::nullopt;
}

std::string card_name(const json::object& card)
{
    // "toolName" comes first, and "tool" is only its fallback.
    return common::member_text(card, "toolName", {.fallback = common::member_text(card, "tool")});
}

// The text of a result: the preview of an object, a text itself, else "".
std::string result_text(const json::value* result)
{
    if (result == nullptr)
        return {};
    if (result->is_object())
        return common::member_text(result->get_object(), "preview");
    if (result->is_string())
        return std::string(result->get_string());
    return {};
}

// The full result text of a router tool-call row.
std::string row_result_text(const json::object& row)
{
    const json::value* result = row.if_contains("result");
    if (result == nullptr || result->is_null())
        return {};
    if (result->is_object()) {
        // The first non-empty text wins, in this order: {"text": "", "output": "ok"} gives "ok".
        // An object with none of the three gives "", which the caller takes as nothing to restore.
        for (std::string_view key : {"text", "output", "body"}) {
            if (std::string text = common::member_text(result->get_object(), key); !text.empty())
                return text;
        }
        return {};
    }
    if (result->is_string())
        return std::string(result->get_string());
    // Numbers, booleans and arrays are shown as their JSON text.
    return common::dumps(*result);
}

// Builds the changed copy of a bubble once, on the first changed card.
class CardEdits {
public:
    // Holds a reference to the caller's pointer, not a share in the bubble, so that BubblePtr must
    // outlive this object and must not be reassigned meanwhile.
    explicit CardEdits(const BubblePtr& bubble) : bubble_(bubble) {}

    // The index must be that of an object card in the original's "toolCalls"; nothing is checked
    // here. Later calls return cards of the same copy, so several edits add up, while pointers the
    // callers took into the original bubble stay valid.
    json::object& card(std::size_t index)
    {
        if (!copy_) {
            copy_.emplace(*bubble_);
        }
        return (*copy_)["toolCalls"].get_array()[index].get_object();
    }
    // Call it once, as the last step: it moves the copy out. With no card edited, the original
    // pointer itself comes back and nothing is copied.
    [[nodiscard]] BubblePtr result() { return copy_ ? share(std::move(*copy_)) : bubble_; }

private:
    const BubblePtr& bubble_;
    std::optional<json::object> copy_;
};

const json::array* tool_calls(const BubblePtr& bubble)
{
    return bubble ? common::member_list(*bubble, "toolCalls") : nullptr;
}

} // namespace

// Only the presence of a key counts. A delta key whose value is null or cut still makes the
// arguments not thin.
bool edit_args_thin(const json::value* args) noexcept
{
    if (args == nullptr || !args->is_object())
        return true;
    for (std::string_view key : EDIT_DELTA_KEYS) {
        if (args->get_object().contains(key))
            return false;
    }
    return true;
}

BubblePtr enrich_edit_tool_lines(const BubblePtr& bubble)
{
    const json::array* calls = tool_calls(bubble);
    if (calls == nullptr)
        return bubble;
    CardEdits edits(bubble);
    for (std::size_t i = 0; i < calls->size(); ++i) {
        if (!(*calls)[i].is_object())
            continue;
        const json::object& card = (*calls)[i].get_object();
        // Matches "edit" anywhere in the name, in any case.
        if (common::lower(card_name(card)).find("edit") == std::string::npos)
            continue;
        const json::value* args = card.if_contains("args");
        if (args == nullptr || !args->is_object())
            continue;
        // A line already present is kept; a null one counts as absent.
        if (const json::value* line = args->get_object().if_contains("line"); line != nullptr && !line->is_null())
            continue;
        const std::optional<std::int64_t> line = edited_line(result_text(card.if_contains("result")));
        if (!line)
            continue;
        // `card` is a const view of the original, so the write goes through `edits`. "args" was
        // just found to be an object there, and the copy has the same shape.
        edits.card(i)["args"].get_object()["line"] = *line;
    }
    return edits.result();
}

BubblePtr full_tool_args_from_ledger(const BubblePtr& bubble, std::string_view run_id, std::string_view task_id)
{
    const json::array* calls = tool_calls(bubble);
    if (calls == nullptr || run_id.empty())
        return bubble;
    CardEdits edits(bubble);
    std::map<std::string, std::int64_t> seen;
    for (std::size_t i = 0; i < calls->size(); ++i) {
        if (!(*calls)[i].is_object())
            continue;
        const json::object& card = (*calls)[i].get_object();
        const std::string name = common::strip(card_name(card));
        if (name.empty())
            continue;
        // Numbers the calls of one name from 0, ignoring case: the cards Edit, Read, edit get 0,
        // 0, 1. The count must go up before the checks below, or a card skipped there would shift
        // the number of each later card of that name.
        const std::int64_t occurrence = seen[common::lower(name)]++;
        const std::string id =
            common::member_text(card, "toolCallId", {.fallback = common::member_text(card, "tool_call_id")});
        const std::shared_ptr<const json::object> full = full_args_for(task_id, run_id, name, occurrence, id);
        const json::value* args = card.if_contains("args");
        if (!full || args == nullptr || !args->is_object())
            continue;
        // Collected first, so that a card with nothing to restore does not cause a copy of the
        // bubble.
        json::object taken;
        for (std::string_view key : EDIT_DELTA_KEYS) {
            const json::value* recorded = full->if_contains(key);
            if (recorded == nullptr || recorded->is_null())
                continue;
            const json::value* have = args->get_object().if_contains(key);
            const bool cut = have != nullptr && have->is_string() && std::string_view(have->get_string()).ends_with(ELLIPSIS);
            // Only gaps are filled: "let x = …" is replaced by the recorded text, while "let x =
            // 1" stays even if the ledger differs.
            if (have == nullptr || have->is_null() || cut)
                taken[key] = *recorded;
        }
        if (taken.empty())
            continue;
        json::object& target = edits.card(i)["args"].get_object();
        for (auto& [key, value] : taken)
            target[key] = std::move(value);
    }
    return edits.result();
}

} // namespace live_bubble

// The parameters are taken by value because the coroutine suspends: `calls` points into `bubble`
// and is used again after the co_await.
boost::asio::awaitable<BubblePtr> LiveRun::enrich_tool_bodies(BubblePtr bubble, std::string run_id,
                                                              std::string task_id)
{
    using namespace live_bubble;
    // Held until the coroutine ends, since session_ and tool_body_attempts_ are used on both sides
    // of the co_await.
    auto self = session_.keep_alive();
    const json::array* calls = bubble ? tool_calls(bubble) : nullptr;
    if (calls == nullptr)
        co_return bubble;
    std::vector<std::size_t> selected;
    for (std::size_t i = 0; i < calls->size(); ++i) {
        if (!(*calls)[i].is_object())
            continue;
        const json::object& card = (*calls)[i].get_object();
        const json::value* result = card.if_contains("result");
        const bool no_body =
            result == nullptr || !result->is_object() || !common::member_flag(result->get_object(), "body");
        const std::string status = common::member_text(card, "status");
        // Either gap is enough to select a card, a missing body or thin arguments. The status must
        // be empty, "completed" or "error", so a card with any other status is left alone.
        if ((no_body || edit_args_thin(card.if_contains("args"))) &&
            (status.empty() || status == "Завершено" || status == "Ошибка"))
            selected.push_back(i);
    }
    if (selected.empty())
        co_return bubble;
    if (!tool_body_attempts_)
        tool_body_attempts_.emplace();
    // The count is kept per run and starts at 0 on first access. A failed request adds one. An
    // answer that changes nothing adds none, so a later call asks again.
    if ((*tool_body_attempts_)[run_id] >= TOOL_BODY_MAX_ATTEMPTS)
        co_return bubble;
    std::shared_ptr<AgentClient> agent = session_.state() ? session_.state()->agent : nullptr;
    if (!agent)
        co_return bubble;
    std::string chat = !task_id.empty() ? task_id : (session_.state() ? session_.state()->task_id : std::string());
    json::value answer;
    try {
        answer = co_await agent->list_tool_calls(chat, run_id);
    } catch (const std::exception& e) {
        // Cancellation must reach the awaiting code, so it is rethrown before it could be counted
        // or logged as a failed attempt.
        if (common::is_cancellation(e))
            throw;
        ++(*tool_body_attempts_)[run_id];
        log().debug("tool body enrich failed run={}: {}", run_id, e.what());
        co_return bubble;
    }
    // The pointers lead into `answer`, which must stay unchanged while they are used. If two rows
    // share an id, the later one wins. An answer of another shape leaves the map empty, and the
    // bubble comes back as it was.
    std::map<std::string, const json::object*> rows;
    const json::value* listed = answer.is_object() ? answer.get_object().if_contains("tool_calls") : nullptr;
    if (listed != nullptr && listed->is_array()) {
        for (const json::value& row : listed->get_array()) {
            if (row.is_object())
                rows.insert_or_assign(common::member_text(row.get_object(), "tool_call_id"), &row.get_object());
        }
    }
    CardEdits edits(bubble);
    bool changed = false;
    for (std::size_t i : selected) {
        const json::object& card = (*calls)[i].get_object();
        const std::string id =
            common::member_text(card, "toolCallId", {.fallback = common::member_text(card, "tool_call_id")});
        auto found = rows.find(id);
        if (found == rows.end())
            continue;
        const json::object& row = *found->second;
        if (const json::value* full = row.if_contains("args"); full != nullptr && full->is_object()) {
            const json::value* args = card.if_contains("args");
            for (std::string_view key : EDIT_DELTA_KEYS) {
                const json::value* recorded = full->get_object().if_contains(key);
                if (recorded == nullptr || recorded->is_null())
                    continue;
                // Unlike the ledger step, this one adds only missing keys: a value that is present
                // stays, even if null or cut.
                if (args != nullptr && args->is_object() && args->get_object().contains(key))
                    continue;
                // A card without "args" gets a null here, which is then turned into an object. For
                // the next key it already is one, so keys added earlier are kept.
                json::value& target = edits.card(i)["args"];
                if (!target.is_object())
                    target = json::object();
                target.get_object()[key] = *recorded;
                changed = true;
            }
        }
        const json::value* result = card.if_contains("result");
        // Checked again because the card may have been selected for its thin arguments alone; a
        // body it already has is not replaced.
        if (result != nullptr && result->is_object() && common::member_flag(result->get_object(), "body"))
            continue;
        const std::string text = row_result_text(row);
        if (text.empty())
            continue;
        json::value& target = edits.card(i)["result"];
        // An existing result object is passed on as the base for the full text. Any other kind,
        // such as a plain string, is replaced by null first.
        target = apply_result_body(target.is_object() ? target : json::value(), json::value(text));
        changed = true;
    }
    // One successful change uses up the run's attempts, so later calls for it return before asking
    // the router.
    if (changed)
        (*tool_body_attempts_)[run_id] = TOOL_BODY_MAX_ATTEMPTS;
    co_return edits.result();
}

} // namespace quorv_ai_agent_vyn::control
