// Bubble rows: the flat-run fold and the replay passes that build bubble
// rows from bubble records. Needs the bubble model (bubble_builder.hpp);
// joins the vyn_control sources once that header is on this branch.
#include "quorv_ai_agent_vyn/control/bubbles/bubble_rows.hpp"

#include <algorithm>
#include <unordered_map>

#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/row_edit.hpp"

namespace quorv_ai_agent_vyn::control {

namespace bj = boost::json;

namespace {

constexpr std::size_t TOOL_PREVIEW_CHARS = 2000;
constexpr std::size_t BODY_PREVIEW_CHARS = 500;

} // namespace

// Wraps the record as a bubble row. Without an item_id the id comes from the run, so run "r1"
// gives "bubble-r1" each time it is folded.
RowPtr bubble_item(std::string_view run_id, const AiBubbleState& state, std::int64_t seq, std::string_view item_id)
{
    std::string id = item_id.empty() ? "bubble-" + std::string(run_id) : std::string(item_id);
    return make_row(Row{{"id", id}, {"kind", "bubble"}, {"run_id", run_id}, {"seq", seq},
                        {"ts", bubble_ts_for_emit(state)}, {"bubble", build_bubble_dict(state)}});
}

// A segment counts even when its text is blank, while content and thinking must hold more than
// whitespace. That matters because the flat fold adds an empty thinking block after each new tool
// card.
bool bubble_has_content(const AiBubbleState& state)
{
    if (!common::strip_view(state.content).empty() || !state.content_segments.empty() || !state.tool_calls.empty())
        return true;
    for (const auto& block : state.thinking_blocks)
        if (!common::strip_view(block.content).empty())
            return true;
    return !state.pending_permissions.empty();
}

// Folds one run's flat rows, in sequence order, into a record that is marked done from the start,
// whatever state its tools are in. Tool rows sharing an id fold into one card, and anchor carries
// the latest tool id to the thinking that follows.
AiBubbleState flat_run_to_bubble(const Rows& items)
{
    constexpr std::string_view OP = "flat_run_to_bubble";
    AiBubbleState state;
    state.is_done = true;
    state.root_terminal = true;
    std::vector<std::pair<std::int64_t, std::size_t>> order;
    order.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        order.emplace_back(row_seq(row_at(items, i, OP), OP), i);
    // Stability matters for streamed pieces that share a number: two thinking rows at 2, "Look at
    // the " and "makefile", must join in the given order.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::optional<std::string> anchor;
    for (const auto& [key, index] : order) {
        const Row& row = *items[index];
        // Runs before the kind is looked at, so status and hidden tool rows also move the time.
        // The latest readable time wins, and a held time of zero or less gives way to any other.
        if (const auto* ts = row.if_contains("ts"); ts != nullptr && !ts->is_null())
            if (std::optional<double> t = common::parse_ts_ms(*ts); t && (!state.ts_ms || *state.ts_ms <= 0 || *t > *state.ts_ms))
                state.ts_ms = t;
        std::string_view kind = row_kind(row);
        if (kind == "thinking") {
            std::string text = field_text(row, "text");
            // Pieces join when they have the same number and the phase is still thinking. A tool
            // row in between, even a hidden one, changes the phase and so makes the next piece a
            // new block.
            if (!state.thinking_blocks.empty() && state.thinking_blocks.back().order == key && state.last_kind == "thinking") {
                state.thinking_blocks.back().content += text;
                mark_phase(state, "thinking", state.thinking_blocks.back().order);
            } else {
                std::int64_t o = key != 0 ? key : alloc_order(state);
                state.thinking_blocks.push_back(AiThinkingBlock{.content = std::move(text), .after_tool_call_id = anchor, .order = o});
                mark_phase(state, "thinking", o);
            }
        } else if (kind == "tool") {
            std::string name = field_text(row, "tool_name");
            if (name.empty())
                name = field_text(row, "tool");
            std::string id = field_text(row, "tool_call_id");
            if (id.empty())
                id = field_text(row, "id");
            std::string text = field_text(row, "text");
            if (is_hidden_tool(name, text)) {
                if (state.last_kind != "tool")
                    mark_phase(state, "tool", alloc_order(state));
                continue;
            }
            const auto* finished = row.if_contains("finished");
            // No finished field means done; a present but empty one means still running. An ok
            // that is the boolean false overrides both, while an ok of another kind is ignored.
            std::string status = finished == nullptr || !is_empty_value(finished) ? "Завершено" : "Выполняется";
            if (const auto* ok = row.if_contains("ok"); ok != nullptr && ok->is_bool() && !ok->get_bool())
                status = "Ошибка";
            auto card = std::find_if(state.tool_calls.begin(), state.tool_calls.end(),
                                     [&](const AiToolCall& c) { return c.tool_call_id == id; });
            const auto* body = row.if_contains("body");
            if (card == state.tool_calls.end()) {
                bj::object args;
                // The first filled key ends the search even if its value is not a map, in which
                // case args stay empty.
                for (std::string_view k : {"args", "arguments"}) {
                    const auto* a = row.if_contains(k);
                    if (is_empty_value(a))
                        continue;
                    if (a->is_object())
                        args = a->get_object();
                    break;
                }
                if (const auto* path = row.if_contains("path"); !is_empty_value(path) && !args.contains("path"))
                    args["path"] = *path;
                bj::value result = nullptr;
                if (!text.empty())
                    result = bj::object{{"preview", common::cp_truncate(text, TOOL_PREVIEW_CHARS)}};
                if (!is_empty_value(body)) {
                    bj::object r = apply_result_body(result, *body);
                    if (is_empty_value(r.if_contains("preview")))
                        r["preview"] = common::cp_truncate(text_form(body), BODY_PREVIEW_CHARS);
                    result = std::move(r);
                }
                std::int64_t o = alloc_order(state);
                state.tool_calls.push_back(AiToolCall{.tool_call_id = id, .tool = name, .tool_name = name,
                                                      .title = tool_display_name(name), .status = status,
                                                      .args = std::move(args), .result = std::move(result), .order = o});
                std::optional<std::string> after = id.empty() ? std::nullopt : std::optional<std::string>(id);
                state.thinking_blocks.push_back(AiThinkingBlock{.after_tool_call_id = after, .order = alloc_order(state)});
                // The phase is set to tool after the empty block is added, so the next thinking
                // row opens a block of its own instead of joining that one.
                mark_phase(state, "tool", o);
            } else {
                // A later row for a known card sets its status unconditionally but fills the
                // preview just when it is missing, and its arguments are not read. So an
                // unfinished call row and the result row after it end as one finished card with
                // the first row's arguments.
                card->status = status;
                if (!text.empty() || !is_empty_value(body)) {
                    bj::object work = card->result.is_object() ? card->result.get_object() : bj::object{};
                    if (is_empty_value(work.if_contains("preview")))
                        work["preview"] = common::cp_truncate(text, TOOL_PREVIEW_CHARS);
                    card->result = apply_result_body(work, body == nullptr ? bj::value("") : *body);
                }
            }
            if (!id.empty()) {
                anchor = id;
                state.content_anchor = id;
            }
        } else if (kind == "assistant") {
            (void)append_text_segment(state, field_text(row, "text"), key);
        } else if (kind == "permission" && !is_empty_value(row.if_contains("pending"))) {
            // The two ids stand in for each other: a request "P2" without a tool call id gets "P2"
            // as both.
            std::string id = field_text(row, "permission_request_id");
            if (id.empty())
                id = field_text(row, "tool_call_id");
            std::string tc = field_text(row, "tool_call_id");
            std::string tool_name = field_text(row, "tool_name");
            state.pending_permissions.push_back(AiPendingPermission{
                .permission_request_id = id, .tool_call_id = tc.empty() ? id : tc, .tool_name = tool_name,
                .title = tool_name, .description = field_text(row, "text")});
        }
    }
    return state;
}

// Gives the one bubble row for a run's rows, or nullptr when none of them is a stored bubble and
// the caller has to fold. With two or more stored bubbles the flat rows take no part. With one,
// flat rows that fold to visible content are merged with it; otherwise the stored row itself is
// returned.
RowPtr merge_bubble_run(const Rows& chunk, std::string_view rid)
{
    constexpr std::string_view OP = "merge_bubble_run";
    Rows stored;
    Rows flat;
    for (std::size_t i = 0; i < chunk.size(); ++i)
        (row_kind(row_at(chunk, i, OP)) == "bubble" ? stored : flat).push_back(chunk[i]);
    if (stored.empty())
        return nullptr;
    if (stored.size() >= 2)
        return merge_whole_bubble_rows(stored, rid);
    if (flat.empty())
        return stored.front();
    AiBubbleState folded = flat_run_to_bubble(flat);
    if (!bubble_has_content(folded))
        return stored.front();
    Rows pair{bubble_item(rid, folded, hydrate_detail::max_row_seq(flat, OP)), stored.front()};
    return merge_whole_bubble_rows(pair, rid);
}

// Rebuilds the list stretch by stretch: user rows pass through as the same pointers, and the rows
// between two of them are grouped by run. A run split by a user row can leave a bubble on each
// side; joining those is the work of coalesce_run_bubbles.
Rows run_chunks_to_bubbles(const Rows& items)
{
    Rows out;
    out.reserve(items.size());
    std::size_t i = 0;
    while (i < items.size()) {
        if (row_kind(row_at(items, i, hydrate_detail::REPLAY_OP)) == "user") {
            out.push_back(items[i++]);
            continue;
        }
        // Rows without a run id share one id per stretch, made from the count of rows output so
        // far: after a single user row it is "local-1".
        const std::string fallback_rid = "local-" + std::to_string(out.size());
        // Remembers the order in which runs first appear, which the unordered map does not keep.
        std::vector<std::string> order;
        std::unordered_map<std::string, Rows> runs;
        for (; i < items.size() && row_kind(row_at(items, i, hydrate_detail::REPLAY_OP)) != "user"; ++i) {
            std::string rid = field_text(*items[i], "run_id");
            if (rid.empty())
                rid = fallback_rid;
            auto [it, fresh] = runs.try_emplace(rid);
            if (fresh)
                order.push_back(std::move(rid));
            it->second.push_back(items[i]);
        }
        for (const auto& rid : order) {
            const Rows& group = runs[rid];
            RowPtr bubble = merge_bubble_run(group, rid);
            if (!bubble) {
                AiBubbleState folded = flat_run_to_bubble(group);
                if (!bubble_has_content(folded))
                    continue;  // nothing worth a row, its pending permissions go with it
                bubble = bubble_item(rid, folded, hydrate_detail::max_row_seq(group, hydrate_detail::REPLAY_OP));
            }
            out.push_back(std::move(bubble));
            // Pending permission rows come out again right after their bubble, also when that
            // bubble was a stored one.
            for (const auto& row : group)
                if (row_kind(*row) == "permission" && !is_empty_value(row->if_contains("pending")))
                    out.push_back(row);
        }
    }
    return out;
}

Rows items_to_bubble_turns(const Rows& items)
{
    // The order of the passes counts: coalescing has to come after the chunk pass, since it joins
    // the bubbles that pass makes for one run on either side of a user row.
    return coalesce_run_bubbles(run_chunks_to_bubbles(merge_dangling_bubble_rows(items)));
}

} // namespace quorv_ai_agent_vyn::control
