// History replay: the polish steps (delta merge, permission coalescing, tool
// de-duplication, stray event-tool drop), the display order and the local
// transcript clean-up that runs them all.
#include "quorv_ai_agent_vyn/control/replay/hydrate.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/bubble_rows.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/row_edit.hpp"

namespace quorv_ai_agent_vyn::control {

namespace bj = boost::json;

namespace hydrate_detail {

// The whole text must match, ignoring case: "Running" is noise, but a status such as "Running
// tests" is not.
bool is_run_status_noise(const Row& row)
{
    if (row_kind(row) != "status")
        return false;
    std::string text = common::lower(field_text(row, "text"));
    return text == "succeeded" || text == "cancelled" || text == "running";
}

// Keeps the key order of src: replaced values stay in their old place and new fields go at the
// end. If a name occurs twice in fields, the first value wins, because emplace does not overwrite
// an existing key. The values are moved out of fields, so they can't be read afterwards.
bj::object copy_with(const bj::object& src, FieldSet fields)
{
    bj::object out;
    out.reserve(src.size() + fields.size());
    std::vector<bool> used(fields.size(), false);
    for (const auto& kv : src) {
        auto it = std::find_if(fields.begin(), fields.end(),
                               [&](const auto& f) { return f.first == kv.key(); });
        if (it == fields.end()) {
            out.emplace(kv.key(), kv.value());
        } else {
            used[static_cast<std::size_t>(it - fields.begin())] = true;
            out.emplace(kv.key(), std::move(it->second));
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!used[i])
            out.emplace(fields[i].first, std::move(fields[i].second));
    return out;
}

} // namespace hydrate_detail

namespace {

// Kinds that make a run worth showing. Thinking, status and error are left out, so a run with
// nothing else is hidden by order_for_display.
bool is_chat_kind_for_display(std::string_view kind) noexcept
{
    return kind == "user" || kind == "assistant" || kind == "bubble" || kind == "permission" || kind == "tool";
}

/// Equality of two fields "as stored": both absent is equal, absent and
/// present differ.
bool same_stored(const bj::value* a, const bj::value* b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return *a == *b;
}

} // namespace

// --- Delta merge -----------------------------------------------------------------------

Rows coalesce_deltas(const Rows& items)
{
    constexpr std::string_view OP = "coalesce_deltas";
    // One output slot per row that is not joined into its predecessor. A slot
    // whose row joins nothing and has no "delta" key keeps the given record
    // (a copy would be equal in every field); a joining slot collects its
    // text in one buffer, so a long stream of pieces costs linear time.
    struct Slot {
        // The first row of the slot, which supplies the fields other than text and seq when
        // further rows are joined to it.
        RowPtr given;
        bool joined = false;
        std::string text;
        std::int64_t seq = 0;
    };
    std::vector<Slot> slots;
    slots.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Row& row = row_at(items, i, OP);
        std::string_view kind = row_kind(row);
        const auto* delta = row.if_contains("delta");
        // Only a JSON boolean true marks a chunk; a number or the string "true" leaves the row on
        // its own.
        bool chunk = delta != nullptr && delta->is_bool() && delta->get_bool() &&
                     (kind == "assistant" || kind == "thinking");
        if (chunk && !slots.empty()) {
            Slot& last = slots.back();
            const Row& prev = *last.given;
            // Only the slot directly before is considered, so a row of another kind or run breaks
            // the stream. That slot need not be a chunk itself: a full row "Hel" at seq 3 followed
            // by the chunk "lo" at seq 4 gives "Hello" at seq 4.
            if (row_kind(prev) == kind && same_stored(prev.if_contains("run_id"), row.if_contains("run_id"))) {
                if (!last.joined) {
                    last.joined = true;
                    last.text = field_text(prev, "text");
                    last.seq = row_seq(prev, OP);
                }
                last.text += field_text(row, "text");
                last.seq = std::max(last.seq, row_seq(row, OP));
                continue;
            }
        }
        slots.push_back({.given = items[i]});
    }
    Rows out;
    out.reserve(slots.size());
    for (auto& slot : slots) {
        const Row& given = *slot.given;
        // A row that still carries the key is rebuilt even if it joined nothing, so "delta"
        // doesn't reach the later steps, whatever its value.
        if (!slot.joined && !given.contains("delta")) {
            out.push_back(std::move(slot.given));
            continue;
        }
        Row copy;
        copy.reserve(given.size());
        for (const auto& kv : given) {
            if (kv.key() == "delta")
                continue;
            if (slot.joined && kv.key() == "text")
                copy.emplace(kv.key(), std::move(slot.text));
            else if (slot.joined && kv.key() == "seq")
                copy.emplace(kv.key(), slot.seq);
            else
                copy.emplace(kv.key(), kv.value());
        }
        // The first row may have lacked text or seq, in which case the loop above had no key to
        // replace and the collected values must be added here.
        if (slot.joined) {
            if (!copy.contains("text"))
                copy.emplace("text", std::move(slot.text));
            if (!copy.contains("seq"))
                copy.emplace("seq", slot.seq);
        }
        out.push_back(make_row(std::move(copy)));
    }
    return out;
}

// --- Permission coalescing ---------------------------------------------------------

namespace {

// The result can be empty when neither field holds anything usable; coalesce_permissions then
// can't match the row with others.
std::string permission_request_id(const Row& row)
{
    const auto* id = row.if_contains("permission_request_id");
    if (is_empty_value(id))
        id = row.if_contains("tool_call_id");
    return common::strip(text_form(id));
}

bool is_pending(const Row& row)
{
    return !is_empty_value(row.if_contains("pending"));
}

} // namespace

// Leaves only open requests, one row per id. The resolved ids are gathered first, so an answer
// cancels its request wherever it stands in the list. Two pending rows for p1 and a resolved one
// leave nothing; two pending rows for p2 leave the first.
Rows coalesce_permissions(const Rows& items)
{
    constexpr std::string_view OP = "coalesce_permissions";
    std::unordered_set<std::string> resolved;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Row& row = row_at(items, i, OP);
        if (row_kind(row) == "permission" && !is_pending(row))
            if (std::string id = permission_request_id(row); !id.empty())
                resolved.insert(std::move(id));
    }
    Rows out;
    out.reserve(items.size());
    std::unordered_set<std::string> seen_pending;
    for (const auto& row : items) {
        if (row_kind(*row) != "permission") {
            out.push_back(row);
            continue;
        }
        // A resolved row has done its work in the first pass and is not shown itself.
        if (!is_pending(*row))
            continue;
        std::string id = permission_request_id(*row);
        // The order of the tests matters little for the result, but the insert comes last because
        // it both checks for and records the id. A pending row without an id is dropped too.
        if (id.empty() || resolved.contains(id) || !seen_pending.insert(id).second)
            continue;
        out.push_back(row);
    }
    return out;
}

// --- Tool de-duplication ------------------------------------------------------------

namespace {

// Gives the keys in the order they are tried. A tool_call_id stands alone, so two calls of the
// same tool on the same path stay apart when their call ids differ. Without one, run, name and
// path are tried before the row id.
std::vector<std::string> tool_keys(const Row& row, std::size_t out_size)
{
    std::vector<std::string> keys;
    if (std::string tc = common::strip(field_text(row, "tool_call_id")); !tc.empty()) {
        keys.push_back("tc:" + tc);
        return keys;
    }
    if (std::string name = common::strip(field_text(row, "tool_name")); !name.empty())
        keys.push_back("np:" + common::strip(field_text(row, "run_id")) + "|" + name + "|" +
                       common::strip(field_text(row, "path")));
    if (std::string id = common::strip(field_text(row, "id")); !id.empty())
        keys.push_back("id:" + id);
    // A row with nothing to identify it gets a key from its output position. Since the output
    // grows with each such row, the key is not met again and the row is not merged.
    if (keys.empty())
        keys.push_back("row:" + std::to_string(out_size));
    return keys;
}

bool is_finished(const Row& row)
{
    return !is_empty_value(row.if_contains("finished"));
}

// The old row is the base and the new one fills its empty fields; a finished new row also replaces
// ok and text. Old text "reading" at seq 7 and a finished row "42 lines" at seq 9 give "42 lines",
// still at seq 7.
Row merge_tool_rows(const Row& old_row, const Row& new_row)
{
    Row merged = old_row;
    bool new_finished = is_finished(new_row);
    for (const auto& kv : new_row) {
        const bj::value& v = kv.value();
        // Null and empty strings are passed over, so a finished row without text does not wipe out
        // the text already there.
        if (v.is_null() || (v.is_string() && v.get_string().empty()))
            continue;
        std::string_view key = kv.key();
        bool take = false;
        if (key == "ok" && new_finished)
            take = true;
        else if (key == "text" && (new_finished || is_empty_value(merged.if_contains("text"))))
            take = true;
        else
            take = is_empty_value(merged.if_contains(key));
        if (take)
            merged[key] = v;
    }
    // Once either row is finished the result stays finished, so a late progress row can't reopen
    // the call.
    merged["finished"] = is_finished(old_row) || new_finished;
    return merged;
}

} // namespace

// Merges each repeated tool row into the place of its first sighting, so positions in out never
// shift and the indexes in index_by_key stay valid.
Rows dedupe_tools(const Rows& items)
{
    constexpr std::string_view OP = "dedupe_tools";
    Rows out;
    out.reserve(items.size());
    std::unordered_map<std::string, std::size_t> index_by_key;
    index_by_key.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Row& row = row_at(items, i, OP);
        if (row_kind(row) != "tool") {
            out.push_back(items[i]);
            continue;
        }
        std::vector<std::string> keys = tool_keys(row, out.size());
        std::optional<std::size_t> hit;
        for (const auto& key : keys) {
            if (auto it = index_by_key.find(key); it != index_by_key.end()) {
                hit = it->second;
                break;
            }
        }
        if (!hit) {
            // The size is read before the push below, so it is the index this row is about to get.
            for (auto& key : keys)
                index_by_key[std::move(key)] = out.size();
            out.push_back(items[i]);
            continue;
        }
        RowPtr merged = make_row(merge_tool_rows(*out[*hit], row));
        // Merging can add identity. If the first row had only id "x" and the second has "x" and a
        // tool name, a third row with just the same run, name and path is now found too. The older
        // keys stay registered.
        for (auto& key : tool_keys(*merged, out.size()))
            index_by_key[std::move(key)] = *hit;
        out[*hit] = std::move(merged);
    }
    return out;
}

// --- Stray event-tool drop ------------------------------------------------------------

Rows drop_stray_event_tools(const Rows& items)
{
    constexpr std::string_view OP = "drop_stray_event_tools";
    constexpr std::int64_t STRAY_MARGIN = 200;
    // Highest seq per run among assistant rows and real user messages. Nudges are left out, as
    // they would push the limit further and let stray rows through.
    std::unordered_map<std::string, std::int64_t> anchor;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Row& row = row_at(items, i, OP);
        std::string rid = field_text(row, "run_id");
        if (rid.empty())
            continue;
        std::int64_t seq = row_seq(row, OP);
        std::string_view kind = row_kind(row);
        if (kind == "assistant" || (kind == "user" && !is_system_nudge(field_text(row, "text")))) {
            auto [it, fresh] = anchor.try_emplace(std::move(rid), 0);
            it->second = std::max(it->second, seq);
        }
    }
    Rows out;
    out.reserve(items.size());
    for (const auto& row : items) {
        if (row_kind(*row) == "tool") {
            auto it = anchor.find(field_text(*row, "run_id"));
            std::int64_t a = it == anchor.end() ? 0 : it->second;
            // With an anchor at 100, a tool row at seq 300 stays and a blank one at 301 goes. Rows
            // with text stay at any distance, as do those of a run without an anchor.
            if (a != 0 && row_seq(*row, OP) > a + STRAY_MARGIN &&
                common::strip_view(field_text(*row, "text")).empty())
                continue;
        }
        out.push_back(row);
    }
    return out;
}

// --- Display order ---------------------------------------------------------------------

int kind_rank(std::string_view kind) noexcept
{
    // The rank goes into item_sort_key beside the seq. A bubble counts as an assistant row, and
    // unlisted kinds get a higher number than the listed ones.
    if (kind == "user")
        return 0;
    if (kind == "thinking")
        return 1;
    if (kind == "tool")
        return 2;
    if (kind == "permission")
        return 3;
    if (kind == "assistant" || kind == "bubble")
        return 4;
    if (kind == "status")
        return 5;
    if (kind == "error")
        return 6;
    return 9;
}

ItemSortKey item_sort_key(const Row& row)
{
    return {.seq = row_seq(row, "item_sort_key"), .rank = kind_rank(field_text(row, "kind")),
            .id = field_text(row, "id")};
}

namespace {

// Builds each key once instead of at each comparison. The index beside it finds the row after
// sorting, and rows with equal keys keep their input order.
void append_sorted(Rows& out, std::vector<RowPtr> rows)
{
    std::vector<std::pair<ItemSortKey, std::size_t>> keyed;
    keyed.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        keyed.emplace_back(item_sort_key(*rows[i]), i);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, i] : keyed)
        out.push_back(std::move(rows[i]));
}

} // namespace

// User rows are fixed points: they keep their place and nothing moves across them. Between two of
// them, runs follow in order of first appearance and rows without a run come last. User, r1 at 5,
// r2 at 3, r1 at 4 becomes user, r1 at 4, r1 at 5, r2 at 3.
Rows order_for_display(const Rows& items)
{
    constexpr std::string_view OP = "order_for_display";
    Rows out;
    out.reserve(items.size());
    std::size_t i = 0;
    while (i < items.size()) {
        if (row_kind(row_at(items, i, OP)) == "user") {
            out.push_back(items[i++]);
            continue;
        }
        std::vector<std::string> run_order;
        std::unordered_map<std::string, std::vector<RowPtr>> runs;
        std::vector<RowPtr> loose;
        for (; i < items.size() && row_kind(row_at(items, i, OP)) != "user"; ++i) {
            std::string rid = field_text(*items[i], "run_id");
            if (rid.empty()) {
                loose.push_back(items[i]);
                continue;
            }
            auto [it, fresh] = runs.try_emplace(rid);
            if (fresh)
                run_order.push_back(std::move(rid));
            it->second.push_back(items[i]);
        }
        for (const auto& rid : run_order) {
            auto& rows = runs[rid];
            // Judged per stretch between user rows, so a run may be hidden in one stretch and
            // shown in another. An error or thinking row alone does not bring a run up.
            bool shown = std::any_of(rows.begin(), rows.end(),
                                     [](const RowPtr& r) { return is_chat_kind_for_display(row_kind(*r)); });
            if (!shown)
                continue;
            std::erase_if(rows, [](const RowPtr& r) { return hydrate_detail::is_run_status_noise(*r); });
            append_sorted(out, std::move(rows));
        }
        // Loose rows belong to no run and skip the test above, so an error without a run id is
        // still displayed.
        std::erase_if(loose, [](const RowPtr& r) { return hydrate_detail::is_run_status_noise(*r); });
        append_sorted(out, std::move(loose));
    }
    return out;
}

// --- The pipelines ---------------------------------------------------------------------

Rows polish_transcript(const Rows& items, const PolishOptions& options)
{
    // Chunks are joined first because the later steps judge whole texts: a nudge or DONE reply
    // still in pieces would not be recognised.
    Rows rows = coalesce_deltas(items);
    rows = coalesce_permissions(rows);
    rows = dedupe_tools(rows);
    // Comes after the de-duplication, so a late repeat of a tool call has already been folded into
    // its earlier row and is judged by the merged text and the seq kept there.
    rows = drop_stray_event_tools(rows);
    // Must run before drop_harness_noise, which removes the nudge rows that this step reads its
    // cuts from.
    rows = truncate_post_nudge_phase(rows, options.nudge_cut_at);
    rows = drop_harness_noise(rows);
    rows = order_for_display(rows);
    if (options.form == TurnForm::BubbleTurns)
        return items_to_bubble_turns(rows);
    return rows;
}

// Removes nudges and leftover statuses before the shared steps run. As the nudge rows are gone by
// then, the truncation in polish_transcript finds none in the list to cut at.
Rows sanitize_local_transcript(const Rows& items)
{
    constexpr std::string_view OP = "sanitize_local_transcript";
    std::unordered_set<std::string> content_runs;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Row& row = row_at(items, i, OP);
        std::string_view kind = row_kind(row);
        // Only these kinds count as content; a permission or error row alone does not keep its
        // run's status rows.
        if (kind != "user" && kind != "assistant" && kind != "thinking" && kind != "tool")
            continue;
        std::string rid = field_text(row, "run_id");
        if (rid.empty() || (kind == "user" && is_system_nudge(field_text(row, "text"))))
            continue;
        content_runs.insert(std::move(rid));
    }
    Rows kept;
    kept.reserve(items.size());
    for (const auto& row : items) {
        std::string_view kind = row_kind(*row);
        if (kind == "user" && is_system_nudge(field_text(*row, "text")))
            continue;
        if (kind == "status") {
            if (hydrate_detail::is_run_status_noise(*row))
                continue;
            std::string rid = field_text(*row, "run_id");
            // Drops a status whose run left no content, but only if some other run did. A list
            // without content keeps such rows at this point, as does a status without a run id.
            if (!rid.empty() && !content_runs.empty() && !content_runs.contains(rid))
                continue;
        }
        kept.push_back(row);
    }
    // Asking for plain rows keeps polish_transcript from building the turns itself, so the
    // conversion below happens once.
    Rows polished = polish_transcript(kept, {.form = TurnForm::PolishedRows});
    return items_to_bubble_turns(polished);
}

} // namespace quorv_ai_agent_vyn::control
