// History replay: the router's record of a chat (listed messages, agent
// events, listed tool calls) as flat items and bubble rows, the preference
// for a richer local bubble, the enrichment of stored bubbles and the nudge
// cut points of the polish.
#include "quorv_ai_agent_vyn/control/replay/hydrate.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/bubble_rows.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/row_edit.hpp"
#include "quorv_ai_agent_vyn/control/os_tool_prefix.hpp"

namespace quorv_ai_agent_vyn::control {

namespace bj = boost::json;

namespace {

// Flattens single messages and agent events into small rows, and rebuilds a whole chat from both.
// merge_cloud_history groups events and assistant messages by run id, has the bubble builder
// replay each group, then walks the messages in seq order to emit user rows and bubbles before a
// final sort. The remaining operations work on finished bubble rows: they choose between a cloud
// and a local one, or add tool cards and thinking durations to a copy. Nothing is remembered
// between calls; the set of seen tool ids belongs to the caller of event_to_items.
constexpr std::size_t CLOUD_TOOL_TEXT_CHARS = 2000;
constexpr std::size_t TOOL_PATH_CHARS = 200;

// Earlier keys win, but a key whose value is empty falls through to the next one, so the order of
// `keys` is a ranking. The pointer leads into `o` and is valid only as long as `o` is.
const bj::value* cloud_first_filled(const bj::object& o, std::initializer_list<std::string_view> keys)
{
    for (std::string_view key : keys) {
        const auto* v = o.if_contains(key);
        if (!is_empty_value(v))
            return v;
    }
    return nullptr;
}

// Matches anywhere in the text, so a longer type name such as X_TEXT_DELTA is still recognised.
// Callers must therefore test overlapping names in a deliberate order.
bool has_part(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

// Removes the prefix wherever it occurs, not just at the front: "mcp__os__read" gives "read". Text
// that joins up through a removal is not searched again.
std::string without_os_prefix(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    std::size_t pos = 0;
    for (std::size_t at = name.find(OS_TOOL_PREFIX); at != std::string_view::npos;
         at = name.find(OS_TOOL_PREFIX, pos)) {
        out.append(name.substr(pos, at - pos));
        pos = at + OS_TOOL_PREFIX.size();
    }
    out.append(name.substr(pos));
    return out;
}

// Line feeds become blanks before the trim, so "ls\npwd\n" gives "ls pwd" without a trailing
// blank. The cut comes last and so counts trimmed text.
std::string path_of(const bj::object& args)
{
    std::string text = text_form(cloud_first_filled(args, {"path", "command", "file"}));
    std::replace(text.begin(), text.end(), '\n', ' ');
    return common::cp_truncate(common::strip_view(text), TOOL_PATH_CHARS);
}

// Built from the seq alone, so replaying the same event gives the same id, for instance
// "ev-7-text"; the suffix keeps the kinds apart.
std::string ev_id(std::int64_t seq, std::string_view suffix)
{
    return "ev-" + std::to_string(seq) + std::string(suffix);
}

/// The text of a payload with nothing under its own key: the whole payload.
std::string payload_text(const bj::object& p, std::string_view key)
{
    std::string text = control::field_text(p, key);
    if (text.empty()) {
        // text_form reads a JSON value, not an object, hence this copy, which is made only when
        // the key gave no text.
        const bj::value whole(p);
        text = text_form(&whole);
    }
    return text;
}

// Writes run_id and seq even when they are empty or 0, so code that reads these rows finds both
// fields present.
Row item_head(std::string id, std::string_view kind, const std::string& run_id, std::int64_t seq)
{
    return Row{{"id", std::move(id)}, {"kind", kind}, {"run_id", run_id}, {"seq", seq}};
}

// Gives positions instead of rows, so that one order can serve several passes over the same list.
// Seqs 5, 2, 5 give 1, 0, 2: equal seqs keep their listed order. It also checks the list, as a
// null entry or a bad seq throws here.
std::vector<std::size_t> stable_seq_order(const Rows& rows, std::string_view op)
{
    std::vector<std::pair<std::int64_t, std::size_t>> keyed;
    keyed.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        keyed.emplace_back(row_seq(row_at(rows, i, op), op), i);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::size_t> order;
    order.reserve(keyed.size());
    for (const auto& [seq, i] : keyed)
        order.push_back(i);
    return order;
}

/// Rows put in display order; the keys are read once each.
Rows sorted_for_display(Rows rows)
{
    // Entries are dereferenced without a check, so callers must hand in a list free of null rows.
    std::vector<std::pair<ItemSortKey, std::size_t>> keyed;
    keyed.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        keyed.emplace_back(item_sort_key(*rows[i]), i);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Rows out;
    out.reserve(rows.size());
    // Each index occurs once in `keyed`, so moving the pointer out of `rows` cannot hit the same
    // entry twice.
    for (const auto& [key, i] : keyed)
        out.push_back(std::move(rows[i]));
    return out;
}

// Trimmed, so that the nudge test and the test for an empty message see the same text in each pass
// of merge_cloud_history.
std::string message_text(const Row& msg)
{
    return common::strip(control::field_text(content_dict(msg.if_contains("content")), "text"));
}

bool has_duration(const bj::value& block)
{
    const auto* obj = block.if_object();
    return obj != nullptr && !is_empty_value(obj->if_contains("durationMs"));
}

// Gives a reference into the record that `item` holds, or an error that names the calling
// operation.
const Row& row_of(const RowPtr& item, std::string_view op)
{
    if (!item)
        throw TranscriptRowError(std::string(op) + ": the row is not an object");
    return *item;
}

} // namespace

std::string role_name(const bj::value* role)
{
    // Upper-casing first makes the tests below ignore case: both "user" and "ROLE_USER" give
    // "user".
    const std::string up = common::upper(text_form(role));
    if (has_part(up, "USER"))
        return "user";
    if (has_part(up, "ASSISTANT"))
        return "assistant";
    if (has_part(up, "TOOL"))
        return "tool";
    if (has_part(up, "SYSTEM"))
        return "system";
    std::string low = common::lower(up);
    return low.empty() ? std::string("unknown") : low;
}

const bj::object& content_dict(const bj::value* content)
{
    // A static object, so that the returned reference stays valid after the call when there is no
    // map to refer to.
    static const bj::object empty;
    return content != nullptr && content->is_object() ? content->get_object() : empty;
}

std::string tool_path(const bj::value* args)
{
    if (args == nullptr || !args->is_object())
        return {};
    return path_of(args->get_object());
}

Rows message_to_items(const Row& msg)
{
    constexpr std::string_view OP = "message_to_items";
    const std::string role = role_name(msg.if_contains("role"));
    const bj::object& body = content_dict(msg.if_contains("content"));
    const std::int64_t seq = row_seq(msg, OP);
    const std::string run_id = control::field_text(msg, "run_id");
    std::string row_id = control::field_text(msg, "id");
    // The random id differs from call to call, so two conversions of the same message without an
    // id cannot be matched by their rows.
    if (row_id.empty())
        row_id = common::uuid4();
    const std::string ts = control::field_text(msg, "created_at");
    // All rows of one message share its run id, seq and timestamp; their ids differ by suffix, and
    // their kind decides the order among them later.
    const auto head = [&](std::string id, std::string_view kind) {
        Row item = item_head(std::move(id), kind, run_id, seq);
        item.emplace("ts", ts);
        return item;
    };

    Rows items;
    if (role == "user") {
        std::string text = common::strip(control::field_text(body, "text"));
        // Tested before the tail is cut: a text that starts with the notice is dropped whole,
        // while one with the notice glued behind it goes on to the cut.
        if (text.empty() || is_system_nudge(text) || is_prior_actions_noise(text))
            return items;
        if (std::string cut = strip_prior_actions_tail(text); !cut.empty())
            text = std::move(cut);
        Row item = head(row_id, "user");
        item.emplace("text", std::move(text));
        items.push_back(make_row(std::move(item)));
    } else if (role == "assistant") {
        const auto* calls = body.if_contains("tool_calls");
        // A missing or empty "tool_calls" is accepted. A filled string or map does not throw
        // either; it is no list, so the loop below gives no tool rows.
        if (!is_empty_value(calls) && (calls->is_number() || calls->is_bool()))
            throw TranscriptRowError(std::string(OP) + ": \"tool_calls\" of message " + common::py_repr(row_id) +
                                     " is " + text_form(calls) + ", not a list");
        if (std::string reasoning = common::strip(control::field_text(body, "reasoning")); !reasoning.empty()) {
            Row item = head(row_id + "-thinking", "thinking");
            item.emplace("text", std::move(reasoning));
            items.push_back(make_row(std::move(item)));
        }
        if (std::string text = common::strip(control::field_text(body, "text")); !text.empty()) {
            Row item = head(row_id, "assistant");
            item.emplace("text", std::move(text));
            items.push_back(make_row(std::move(item)));
        }
        const bj::array* list = calls != nullptr ? calls->if_array() : nullptr;
        // `i` also counts the entries that are skipped, so the id suffix "-tool-2" names the
        // position in the stored list, whatever was hidden before it.
        for (std::size_t i = 0; list != nullptr && i < list->size(); ++i) {
            const auto* call = (*list)[i].if_object();
            if (call == nullptr)
                continue;
            const std::string name = text_form(cloud_first_filled(*call, {"name", "tool_name"}));
            // The hidden test gets the name with its prefix still on; the prefix is taken off
            // afterwards, for display.
            if (is_hidden_tool(name))
                continue;
            std::string shown = common::strip(without_os_prefix(name));
            const auto* args = call->if_contains("arguments");
            // "input" is read only when "arguments" is missing or empty.
            std::string path = tool_path(is_empty_value(args) ? call->if_contains("input") : args);
            if (shown.empty() && path.empty())
                continue;
            // Without an id of its own a call of message "m1" at position 0 gets "m1-0".
            std::string call_id = text_form(cloud_first_filled(*call, {"tool_call_id", "id"}));
            if (call_id.empty())
                call_id = row_id + "-" + std::to_string(i);
            Row item = head(row_id + "-tool-" + std::to_string(i), "tool");
            item.emplace("tool_call_id", std::move(call_id));
            item.emplace("tool_name", std::move(shown));
            item.emplace("path", std::move(path));
            item.emplace("ok", true);
            items.push_back(make_row(std::move(item)));
        }
    } else if (role == "tool") {
        // The call id is the last resort for a name, before the plain word "tool" below.
        std::string name = text_form(cloud_first_filled(body, {"tool_name", "name", "tool_call_id"}));
        if (name.empty())
            name = "tool";
        // Cut before the hidden test, which thus sees at most 2000 code points of the result.
        std::string result = common::cp_truncate(control::field_text(body, "text"), CLOUD_TOOL_TEXT_CHARS);
        if (is_hidden_tool(name, result))
            return items;
        std::string shown = common::strip(without_os_prefix(name));
        // The target is looked up directly in the message body, which holds no separate argument
        // map at this point.
        std::string path = path_of(body);
        if (shown.empty() && result.empty() && path.empty())
            return items;
        Row item = head(row_id, "tool");
        item.emplace("tool_name", shown.empty() ? std::string("tool") : std::move(shown));
        item.emplace("path", std::move(path));
        item.emplace("text", std::move(result));
        // A missing or empty "is_error" counts as success.
        item.emplace("ok", is_empty_value(body.if_contains("is_error")));
        items.push_back(make_row(std::move(item)));
    }
    return items;
}

Rows event_to_items(const Row& event, SeenToolIds& seen_tool_ids)
{
    constexpr std::string_view OP = "event_to_items";
    // The type is upper-cased once and then tested for name parts, and the first branch that
    // matches decides. The order of the branches below is therefore part of the result.
    const std::string type = common::upper(control::field_text(event, "type"));
    const bj::object& p = common::member_object_or_empty(event, "payload");
    const std::int64_t seq = row_seq(event, OP);
    std::string run_id = control::field_text(event, "run_id");
    if (run_id.empty())
        run_id = control::field_text(p, "run_id");

    Rows items;
    const auto add = [&](Row item) { items.push_back(make_row(std::move(item))); };
    // Has to come first: a type such as SUBAGENT_TOOL_STARTED would otherwise match the tool
    // branch and add a card.
    if (has_part(type, "SUBAGENT") || has_part(type, "MEMORY"))
        return items;
    if (has_part(type, "THINKING_DELTA") || has_part(type, "TEXT_DELTA")) {
        const bool thinking = has_part(type, "THINKING_DELTA");
        // The piece is not trimmed, because pieces are joined later: "Hello" and " world" need
        // that blank, and a piece of white space alone counts as text too.
        std::string text = thinking ? text_form(cloud_first_filled(p, {"text", "delta"})) : control::field_text(p, "text");
        if (text.empty())
            return items;
        Row item = item_head(ev_id(seq, thinking ? "-thinking" : "-text"), thinking ? "thinking" : "assistant",
                             run_id, seq);
        item.emplace("text", std::move(text));
        item.emplace("delta", true);
        add(std::move(item));
        return items;
    }
    if (has_part(type, "TOOL_STARTED") || has_part(type, "TOOL_FINISHED")) {
        const bool finished = has_part(type, "TOOL_FINISHED");
        const std::string name = text_form(cloud_first_filled(p, {"tool_name", "name"}));
        // A start carries no result, so the hidden test below judges it by name alone.
        std::string result = finished ? common::cp_truncate(text_form(cloud_first_filled(p, {"result", "text", "output"})),
                                                            CLOUD_TOOL_TEXT_CHARS)
                                      : std::string();
        if (is_hidden_tool(name, result))
            return items;
        std::string tool_id = text_form(cloud_first_filled(p, {"tool_call_id", "id"}));
        // With this fallback the id depends on the event's own seq, so a start and its finish
        // share a row id only when the payload names the call.
        if (tool_id.empty())
            tool_id = "seq-" + std::to_string(seq);
        // Only starts are checked and recorded. A finish gives a row even for a known id, under
        // the same "tool-" id as its start, which lets dedupe_tools bring the two together. A
        // hidden start has already left and is not recorded.
        if (has_part(type, "TOOL_STARTED")) {
            if (seen_tool_ids.contains(tool_id))
                return items;
            seen_tool_ids.insert(tool_id);
        }
        const auto* args = cloud_first_filled(p, {"arguments", "input"});
        std::string path = tool_path(args);
        // Some payloads have no argument map with a target; then path, command or file of the
        // payload itself is used.
        if (path.empty())
            path = path_of(p);
        Row item = item_head("tool-" + tool_id, "tool", run_id, seq);
        item.emplace("tool_call_id", tool_id);
        item.emplace("tool_name", without_os_prefix(name));
        item.emplace("path", std::move(path));
        item.emplace("text", std::move(result));
        // A start counts as ok; a finish does so unless "is_error" or "error" is filled.
        item.emplace("ok", !finished || cloud_first_filled(p, {"is_error", "error"}) == nullptr);
        item.emplace("finished", finished);
        add(std::move(item));
        return items;
    }
    const bool request = has_part(type, "PERMISSION_REQUEST");
    if (request || has_part(type, "PERMISSION_RESOLVED")) {
        // Request and answer use the same ranking of keys, so both arrive at the same request id
        // and coalesce_permissions can pair them.
        std::string request_id = text_form(
            cloud_first_filled(p, {"permission_request_id", "permissionRequestId", "tool_call_id", "toolCallId"}));
        Row item = item_head(ev_id(seq, request ? "-perm" : "-perm-done"), "permission", run_id, seq);
        if (request) {
            std::string call_id = text_form(cloud_first_filled(p, {"tool_call_id", "toolCallId"}));
            item.emplace("permission_request_id", request_id);
            // Without a call id the request id takes its place, so a card still has something to
            // be matched by.
            item.emplace("tool_call_id", call_id.empty() ? request_id : call_id);
            item.emplace("tool_name", text_form(cloud_first_filled(p, {"tool_name", "toolName", "title"})));
            item.emplace("text", text_form(cloud_first_filled(p, {"description", "title"})));
            item.emplace("pending", true);
        } else {
            item.emplace("permission_request_id", std::move(request_id));
            item.emplace("pending", false);
            // "approved" and "DECISION_APPROVE" both pass; a missing decision counts as not
            // approved.
            item.emplace("ok", has_part(common::upper(control::field_text(p, "decision")), "APPROVE"));
        }
        add(std::move(item));
        return items;
    }
    if (has_part(type, "RUN_STATUS")) {
        const std::string status = payload_text(p, "status");
        // Only final states give a row. The status is compared as written, in upper case, and a
        // payload without "status" is searched as a whole.
        if (!has_part(status, "SUCCEEDED") && !has_part(status, "FAILED") && !has_part(status, "CANCELLED"))
            return items;
        // Keeps what follows the last underscore: "RUN_STATUS_SUCCEEDED" becomes "succeeded", and
        // a status without an underscore is used whole.
        const std::size_t cut = status.rfind('_');
        Row item = item_head(ev_id(seq, "-status"), has_part(status, "FAILED") ? "error" : "status", run_id, seq);
        item.emplace("text", common::lower(cut == std::string::npos ? std::string_view(status)
                                                                    : std::string_view(status).substr(cut + 1)));
        add(std::move(item));
        return items;
    }
    // Reached only by types that none of the tool, permission and run status branches has taken,
    // so a failed run keeps its own short text.
    if (has_part(type, "ERROR")) {
        Row item = item_head(ev_id(seq, "-error"), "error", run_id, seq);
        item.emplace("text", payload_text(p, "message"));
        add(std::move(item));
        return items;
    }
    if (has_part(type, "COMPACTION")) {
        Row item = item_head(ev_id(seq, "-compaction"), "status", run_id, seq);
        item.emplace("text", "context compacted");
        add(std::move(item));
    }
    return items;
}

CloudHistory merge_cloud_history(const Rows& messages, const Rows& events)
{
    constexpr std::string_view OP = "merge_cloud_history";
    // Every message is checked here, which is why the later passes dereference messages[i]
    // directly. Those passes depend on ascending seq, since the first message seen for a run has
    // to be its earliest.
    const std::vector<std::size_t> message_order = stable_seq_order(messages, OP);

    std::int64_t max_seq = 0;
    std::unordered_map<std::string, Rows> runs_events;
    std::set<std::string, std::less<>> event_run_ids;
    Rows orphan_errors;
    // Events keep the order in which they were handed in within each run; they are not sorted
    // here.
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Row& event = row_at(events, i, OP);
        max_seq = std::max(max_seq, row_seq(event, OP));
        std::string rid = control::field_text(event, "run_id");
        if (rid.empty())
            rid = control::field_text(common::member_object_or_empty(event, "payload"), "run_id");
        if (!rid.empty()) {
            event_run_ids.insert(rid);
            runs_events[rid].push_back(events[i]);
        } else if (has_part(common::upper(control::field_text(event, "type")), "ERROR")) {
            // A type that merely contains ERROR can be taken by an earlier branch, as
            // TOOL_FINISHED_ERROR is, so the kind of the row is checked again.
            SeenToolIds seen;
            for (auto& item : event_to_items(event, seen))
                if (row_kind(*item) == "error")
                    orphan_errors.push_back(std::move(item));
        }
    }

    std::unordered_map<std::string, Rows> runs_messages;
    // Bubbles are built for the runs in this set, which the messages alone fill. Events of a run
    // that no message belongs to raise max_seq but give no row.
    std::set<std::string, std::less<>> chat_run_ids;
    for (std::size_t i : message_order) {
        const Row& msg = *messages[i];
        const std::int64_t seq = row_seq(msg, OP);
        max_seq = std::max(max_seq, seq);
        std::string rid = control::field_text(msg, "run_id");
        if (!rid.empty())
            chat_run_ids.insert(rid);
        if (role_name(msg.if_contains("role")) != "assistant")
            continue;
        // An assistant message without a run id joins the one run the events name, if there is
        // exactly one. Otherwise it forms a run of its own under its message id, or under "run-12"
        // for seq 12 when it has no id either.
        if (rid.empty()) {
            if (event_run_ids.size() == 1)
                rid = *event_run_ids.begin();
            else if (rid = control::field_text(msg, "id"); rid.empty())
                rid = "run-" + std::to_string(seq);
        }
        chat_run_ids.insert(rid);
        // The builder gets a copy that carries the resolved run id; the caller's message keeps its
        // empty one.
        runs_messages[rid].push_back(hydrate_detail::with_fields(msg, {{"run_id", bj::value(rid)}}));
    }

    // First seq per run, taken from real user prompts and assistant messages. try_emplace keeps
    // the first entry, which is the smallest because the order ascends; nudges are passed over. A
    // message without its own run id adds nothing here, even if a run was assigned to it above.
    std::unordered_map<std::string, std::int64_t> run_order_seq;
    for (std::size_t i : message_order) {
        const Row& msg = *messages[i];
        const std::string rid = control::field_text(msg, "run_id");
        if (rid.empty())
            continue;
        const std::string role = role_name(msg.if_contains("role"));
        if (role == "user") {
            const std::string text = message_text(msg);
            if (!text.empty() && !is_system_nudge(text))
                run_order_seq.try_emplace(rid, row_seq(msg, OP));
        } else if (role == "assistant") {
            run_order_seq.try_emplace(rid, row_seq(msg, OP));
        }
    }

    // A run's bubble row is shared between `items` and this map until the
    // final sort: a later user message of the run still moves its "seq".
    std::unordered_map<std::string, std::shared_ptr<Row>> run_bubbles;
    // Lets the conditionals below yield a reference in both cases, so the lists of a run are not
    // copied.
    static const Rows no_rows;
    for (const auto& rid : chat_run_ids) {
        const auto ev = runs_events.find(rid);
        const auto ms = runs_messages.find(rid);
        const Rows& run_messages = ms != runs_messages.end() ? ms->second : no_rows;
        const AiBubbleState state =
            build_bubble_for_run(rid, ev != runs_events.end() ? ev->second : no_rows, run_messages);
        if (!bubble_has_content(state))
            continue;
        std::int64_t seq = 0;
        // A recorded seq of 0 counts as none. The smallest seq among the run's assistant messages
        // then serves, or 0 when it has none.
        if (auto it = run_order_seq.find(rid); it != run_order_seq.end() && it->second != 0) {
            seq = it->second;
        } else {
            for (std::size_t i = 0; i < run_messages.size(); ++i) {
                const std::int64_t s = row_seq(*run_messages[i], OP);
                seq = i == 0 ? s : std::min(seq, s);
            }
        }
        run_bubbles.emplace(rid, std::make_shared<Row>(*bubble_item(rid, state, seq)));
    }

    std::vector<std::pair<std::int64_t, std::string>> run_order;
    for (const auto& rid : chat_run_ids) {
        auto it = run_bubbles.find(rid);
        run_order.emplace_back(it != run_bubbles.end() ? row_seq(*it->second, OP) : 0, rid);
    }
    // Sorted by seq and then by run id, which keeps the order stable across calls. The seqs are
    // read before the message pass below moves some of them.
    std::sort(run_order.begin(), run_order.end());
    // Set only when the chat has exactly one run, since only then is it clear which bubble a user
    // message without a run id belongs to.
    const std::string default_run = chat_run_ids.size() == 1 ? *chat_run_ids.begin() : std::string();

    Rows items;
    std::unordered_set<std::string> emitted_runs;
    // Called from three places for the same run, yet a bubble is added once: the insert into
    // emitted_runs succeeds only the first time. Runs without a bubble are ignored.
    const auto emit_run_bubble = [&](const std::string& rid) {
        if (rid.empty())
            return;
        auto it = run_bubbles.find(rid);
        if (it != run_bubbles.end() && emitted_runs.insert(rid).second)
            items.push_back(it->second);
    };
    for (std::size_t i : message_order) {
        const Row& msg = *messages[i];
        const std::string role = role_name(msg.if_contains("role"));
        const std::string rid = control::field_text(msg, "run_id");
        if (role == "user") {
            std::string text = message_text(msg);
            if (text.empty() || is_system_nudge(text))
                continue;
            const std::int64_t seq = row_seq(msg, OP);
            std::string id = control::field_text(msg, "id");
            Row user{{"id", id.empty() ? common::uuid4() : std::move(id)},
                     {"kind", "user"},
                     {"run_id", rid},
                     {"seq", seq},
                     {"ts", control::field_text(msg, "created_at")},
                     {"text", std::move(text)}};
            items.push_back(make_row(std::move(user)));
            // Also reaches a bubble that is already in `items`, as both hold the same record. With
            // prompts at seq 10 and 20 in one run the bubble ends at 20, and the final sort puts
            // it behind the second prompt, because a user row ranks before a bubble.
            if (auto it = rid.empty() ? run_bubbles.end() : run_bubbles.find(rid); it != run_bubbles.end())
                it->second->insert_or_assign("seq", seq);
            emit_run_bubble(rid.empty() ? default_run : rid);
        } else if (role == "assistant") {
            // The message id is tried because the grouping above may have used it as the run id.
            emit_run_bubble(rid.empty() ? control::field_text(msg, "id") : rid);
        }
    }
    // Picks up bubbles the message pass could not name, such as those of "run-<seq>" runs or of a
    // sole event run that a message without a run id was assigned to.
    for (const auto& [seq, rid] : run_order)
        emit_run_bubble(rid);

    // Highest seq among the messages, starting from the first one rather than from 0.
    std::int64_t high_mark = 0;
    for (std::size_t n = 0; n < message_order.size(); ++n) {
        const std::int64_t s = row_seq(*messages[message_order[n]], OP);
        high_mark = n == 0 ? s : std::max(high_mark, s);
    }
    // Errors of no run take the last message's seq instead of their own. An error at event seq 950
    // in a chat that ends at 40 is listed at 40, and its kind rank puts it after the user row and
    // bubble there.
    for (const auto& error : orphan_errors)
        items.push_back(hydrate_detail::with_fields(*error, {{"seq", bj::value(high_mark)}}));

    return {.items = sorted_for_display(std::move(items)), .max_seq = max_seq};
}

BubbleRichness bubble_richness(const Row& item)
{
    const bj::object& bubble = common::member_object_or_empty(item, "bubble");
    BubbleRichness score;
    // Plain content and segment texts are added up, so a content of 100 with segments of 60 and 40
    // scores 200. Both sides of a comparison are counted this way.
    score.text = common::cp_len(control::field_text(bubble, "content"));
    if (const auto* segments = common::member_list(bubble, "contentSegments")) {
        score.segments = segments->size();
        for (const auto& segment : *segments)
            if (const auto* obj = segment.if_object())
                score.text += common::cp_len(control::field_text(*obj, "text"));
    }
    if (const auto* tools = common::member_list(bubble, "toolCalls"))
        score.tools = tools->size();
    if (const auto* thinking = common::member_list(bubble, "thinking"))
        score.thinking = thinking->size();
    return score;
}

bool is_richer_bubble(const BubbleRichness& a, const BubbleRichness& b)
{
    const std::size_t meta_a = a.tools + a.thinking;
    const std::size_t meta_b = b.tools + b.thinking;
    // Equal texts are settled here, including two empty ones. The comparison is strict throughout:
    // for identical scores neither bubble is richer, and prefer_richer_local_bubbles keeps the
    // cloud row.
    if (a.text == b.text) {
        if (meta_a != meta_b)
            return meta_a > meta_b;
        return std::tie(a.segments, a.tools, a.thinking) > std::tie(b.segments, b.tools, b.thinking);
    }
    const std::size_t small = std::min(a.text, b.text);
    const std::size_t big = std::max(a.text, b.text);
    // Whole-number form of "under 40 %", without rounding: 39 against 100 gives 3900 < 4000 and
    // loses outright, while 40 against 100 goes on to the count of cards and thinking blocks.
    if (small * 100 < big * 40)
        return a.text > b.text;
    if (meta_a != meta_b)
        return meta_a > meta_b;
    return a.text > b.text;
}

Rows prefer_richer_local_bubbles(const Rows& cloud_items, const Rows& local_items)
{
    constexpr std::string_view OP = "prefer_richer_local_bubbles";
    std::unordered_map<std::string, RowPtr> local;
    std::vector<std::string> local_order;
    for (std::size_t i = 0; i < local_items.size(); ++i) {
        const Row& row = row_at(local_items, i, OP);
        if (row_kind(row) != "bubble")
            continue;
        std::string rid = control::field_text(row, "run_id");
        if (rid.empty())
            continue;
        // Of several local bubbles for one run the last one wins, while local_order keeps the
        // place of the first. `rid` may be moved away only after the map has taken its copy.
        auto [it, fresh] = local.insert_or_assign(rid, local_items[i]);
        if (fresh)
            local_order.push_back(std::move(rid));
    }
    // Leaves before the cloud list is read, so in this case it is neither checked for null entries
    // nor sorted.
    if (local.empty())
        return cloud_items;

    Rows out;
    out.reserve(cloud_items.size() + local.size());
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < cloud_items.size(); ++i) {
        const Row& row = row_at(cloud_items, i, OP);
        if (row_kind(row) != "bubble") {
            out.push_back(cloud_items[i]);
            continue;
        }
        std::string rid = control::field_text(row, "run_id");
        // Recorded whether or not the row gets replaced, so that the loop at the end adds only
        // local bubbles of runs the cloud does not have.
        seen.insert(rid);
        auto it = local.find(rid);
        if (it == local.end() || !is_richer_bubble(bubble_richness(*it->second), bubble_richness(row))) {
            out.push_back(cloud_items[i]);
            continue;
        }
        const auto* seq = row.if_contains("seq");
        // The cloud seq is kept so that the replacement sorts among the cloud's user rows. When
        // the cloud row has none, the local record goes in as it is, with its own seq.
        out.push_back(is_empty_value(seq) ? it->second : hydrate_detail::with_fields(*it->second, {{"seq", *seq}}));
    }
    for (const auto& rid : local_order)
        if (!seen.contains(rid))
            out.push_back(local.at(rid));
    return sorted_for_display(std::move(out));
}

RowPtr enrich_bubble_item_tools(const RowPtr& item, const Rows& listed_tool_calls)
{
    const Row& row = row_of(item, "enrich_bubble_item_tools");
    if (row_kind(row) != "bubble" || listed_tool_calls.empty())
        return item;
    const bj::object& bubble = common::member_object_or_empty(row, "bubble");
    // The bubble model reads text, so the stored bubble is written out as JSON and parsed back. If
    // it cannot be read, merging starts from an empty state.
    AiBubbleState state = try_parse_bubble(common::dumps(bj::value(bubble), {.ensure_ascii = false}))
                              .value_or(AiBubbleState{});
    // The reader does not carry the order counter on: without it a listed
    // card would take order 1 and be drawn above the stored reply.
    for (const std::int64_t order : stream_orders(state))
        state.next_order = std::max(state.next_order, order);
    // Subagent cards are counted as well. With 6 as the highest stream order and a subagent card
    // at 7 the counter ends at 7, and newly listed cards land below both.
    for (const auto& card : state.subagents)
        state.next_order = std::max(
            state.next_order, common::member_int(card, "order", {.unreadable = common::Unreadable::fallback}));
    merge_listed_tool_calls(state, listed_tool_calls);
    return hydrate_detail::with_fields(row, {{"bubble", bj::value(build_bubble_dict(state))}});
}

RowPtr enrich_bubble_thinking_durations(const RowPtr& item, const Rows& events)
{
    const Row& row = row_of(item, "enrich_bubble_thinking_durations");
    if (row_kind(row) != "bubble" || events.empty())
        return item;
    const bj::object& bubble = common::member_object_or_empty(row, "bubble");
    const bj::array* stored = common::member_list(bubble, "thinking");
    // One stored duration is enough to leave the bubble alone, so measured and replayed values are
    // never mixed in a bubble.
    if (stored == nullptr || stored->empty() || std::any_of(stored->begin(), stored->end(), has_duration))
        return item;
    const std::string rid = control::field_text(row, "run_id");
    if (rid.empty())
        return item;
    // Only the thinking blocks of this replay are used; everything else in the replayed bubble is
    // thrown away.
    const bj::object replayed_bubble = build_bubble_dict(build_bubble_for_run(rid, events, {}, {}, RunEnd::Open));
    const bj::array& replayed = common::member_list_or_empty(replayed_bubble, "thinking");
    // Blocks are matched by position alone, so with differing counts a duration could end up on
    // the wrong block, and nothing is filled in.
    if (replayed.size() != stored->size())
        return item;
    bj::array thinking;
    thinking.reserve(stored->size());
    bool changed = false;
    for (std::size_t i = 0; i < stored->size(); ++i) {
        const auto* block = (*stored)[i].if_object();
        // An entry that is not an object is carried over unchanged, which keeps the positions in
        // step with the replayed list.
        if (block == nullptr) {
            thinking.push_back((*stored)[i]);
            continue;
        }
        bj::object copy = *block;
        // The test also proves that replayed[i] is an object holding the key, so the at() below
        // cannot throw.
        if (has_duration(replayed[i])) {
            copy.insert_or_assign("durationMs", replayed[i].at("durationMs"));
            changed = true;
        }
        thinking.push_back(std::move(copy));
    }
    // With no duration found the copy is dropped and the given record returned, so callers can
    // tell by the pointer that nothing changed.
    if (!changed)
        return item;
    bj::object new_bubble = hydrate_detail::copy_with(bubble, {{"thinking", bj::value(std::move(thinking))}});
    return hydrate_detail::with_fields(row, {{"bubble", bj::value(std::move(new_bubble))}});
}

NudgeCuts nudge_cut_from_messages(const Rows& messages)
{
    constexpr std::string_view OP = "nudge_cut_from_messages";
    NudgeCuts cuts;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Row& msg = row_at(messages, i, OP);
        if (role_name(msg.if_contains("role")) != "user" || !is_system_nudge(message_text(msg)))
            continue;
        std::string rid = control::field_text(msg, "run_id");
        const std::int64_t seq = row_seq(msg, OP);
        // These messages give no cut, as there is either no run to apply it to or no usable
        // position in it.
        if (rid.empty() || seq == 0)
            continue;
        // The messages are not sorted here, so the smaller seq is kept explicitly: nudges at 40
        // and then 25 in one run leave a cut at 25. The result fits PolishOptions::nudge_cut_at.
        auto [it, fresh] = cuts.try_emplace(std::move(rid), seq);
        if (!fresh && seq < it->second)
            it->second = seq;
    }
    return cuts;
}

} // namespace quorv_ai_agent_vyn::control
