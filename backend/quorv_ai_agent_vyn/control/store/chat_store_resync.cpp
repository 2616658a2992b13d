// Chat store: the resynchronisation's merge applied to the transcript's tail
// only, as an append or an in-place splice of the last lines, where the rows
// allow it; the whole-file rewrite otherwise.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/transcript_identities.hpp"

namespace quorv_ai_agent_vyn::control {

namespace store_detail = chat_store_detail;
namespace bj = boost::json;

namespace {

/// The place the merge sorts a row into: (seq, bubble rows last, id).
using ResyncKey = std::tuple<std::int64_t, bool, std::string>;

ResyncKey resync_key_of(const Row& row)
{
    std::int64_t seq = 0;
    if (const auto* v = row.if_contains("seq"); v != nullptr && common::py_truthy(*v))
        seq = common::py_int(*v);  // a seq that is no number sends the merge to the whole file
    return {seq, store_detail::kind_of(row) == "bubble", store_detail::text_of_field(row, "id")};
}

/// The slot the merge matches a row by ("bubble|run", "item|id"), or "" for
/// a row that never merges.
std::string resync_identity_of(const Row& row)
{
    if (store_detail::text_of_field(row, "kind") == "bubble") {
        std::string rid = store_detail::text_of_field(row, "run_id");
        return "bubble|" + (rid.empty() ? store_detail::text_of_field(row, "id") : rid);
    }
    std::string id = store_detail::text_of_field(row, "id");
    return id.empty() ? std::string() : "item|" + id;
}

/// The raw values an identity is found by in a line's bytes.
std::string_view identity_value(std::string_view identity)
{
    return identity.substr(identity.find('|') + 1);
}

/// True when the row's identity is spelt by its bytes in a stored line: a
/// plain string holding nothing a line escapes.
bool plainly_spelt(const Row& row)
{
    const bool bubble = store_detail::text_of_field(row, "kind") == "bubble";
    for (std::string_view key : {std::string_view("id"), std::string_view("run_id")}) {
        if (key == "run_id" && !bubble)
            continue;
        const auto* v = row.if_contains(key);
        if (v == nullptr || !common::py_truthy(*v))
            continue;
        if (!v->is_string())
            return false;
        const std::string_view s = v->get_string();
        if (std::any_of(s.begin(), s.end(), [](char c) {
                return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
            }))
            return false;
    }
    return true;
}

bool resync_flat_kind(const Row& row)
{
    const std::string_view kind = store_detail::kind_of(row);
    return kind == "thinking" || kind == "tool" || kind == "assistant";
}

/// One whole line of the window: bytes [start, end) of the window, the line
/// break excluded.
struct WindowLine {
    std::size_t start = 0;
    std::size_t end = 0;
    bool terminated = true;
};

/// What the imported rows ask of the stored ones: the lowest place any of
/// them sorts into, and the identities they merge by (the region's rows
/// add theirs as the walk takes them).
struct ImportAsk {
    std::optional<ResyncKey> lowest;
    std::unordered_set<std::string> identities;  // "bubble|run", "item|id"
    std::unordered_set<std::string> spelt;       // their raw values, as lines spell them

    void note_identity(const Row& row)
    {
        std::string identity = resync_identity_of(row);
        if (identity.empty())
            return;
        spelt.emplace(identity_value(identity));
        identities.insert(std::move(identity));
    }
};

/// The imported rows' ask; nullopt when one's identity is not spelt plainly
/// (the whole file merges them). A row the merge cannot place throws.
std::optional<ImportAsk> import_ask(const Rows& incoming)
{
    ImportAsk ask;
    for (const RowPtr& row : incoming) {
        if (!row)
            continue;
        if (!plainly_spelt(*row))
            return std::nullopt;
        ResyncKey key = resync_key_of(*row);
        if (!ask.lowest || key < *ask.lowest)
            ask.lowest = std::move(key);
        ask.note_identity(*row);
    }
    return ask;
}

/// The size of the file at `rel`; 0 when there is none.
std::int64_t size_or_zero(MetaStore& store, const std::string& rel)
{
    try {
        const std::optional<StatPair> stat = store.stat(rel);
        return stat ? stat->size : 0;
    } catch (const std::exception& e) {
        if (!is_meta_not_found(e))
            throw;
    }
    return 0;
}

/// The whole lines of `window` from its byte `first` on, the last one
/// unterminated when the window does not end with a line break.
std::vector<WindowLine> window_lines(std::string_view window, std::size_t first)
{
    std::vector<WindowLine> lines;
    for (std::size_t at = first; at < window.size();) {
        const std::size_t nl = window.find('\n', at);
        if (nl == std::string::npos) {
            lines.push_back({at, window.size(), false});
            break;
        }
        lines.push_back({at, nl, true});
        at = nl + 1;
    }
    return lines;
}

/// The last of the lines before `before` that a row the ask names stands
/// in, if any.
std::optional<std::size_t> last_named_line(std::string_view window, const std::vector<WindowLine>& lines,
                                           std::size_t before, const ImportAsk& ask)
{
    for (std::size_t i = before; i-- > 0;) {
        const std::string_view bytes = window.substr(lines[i].start, lines[i].end - lines[i].start);
        if (!transcript_identities::may_name_any(bytes, ask.spelt))
            continue;
        ParsedLine parsed = parse_json_line(bytes);
        if (parsed.row && ask.identities.contains(resync_identity_of(*parsed.row)))
            return i;
    }
    return std::nullopt;
}

/// How many of the merged rows take the region's place: up to the last one
/// the region gave or a merge changed (the imported rows after it are new).
std::size_t spliced_count(const Rows& merged, const Rows& incoming)
{
    std::unordered_set<const Row*> imported;
    for (const RowPtr& row : incoming)
        imported.insert(row.get());
    std::size_t spliced = 0;
    for (std::size_t i = 0; i < merged.size(); ++i)
        if (!imported.contains(merged[i].get()))
            spliced = i + 1;
    return spliced;
}

/// The merged rows [from, to) as the transcript stores them, stamped.
std::string stored_lines(const Rows& merged, std::size_t from, std::size_t to)
{
    std::string text;
    for (std::size_t i = from; i < to; ++i)
        text += store_detail::has_stamps(*merged[i]) ? serialise_row(*merged[i])
                                                     : serialise_row(store_detail::filled_row(*merged[i]));
    return text;
}

} // namespace

ResyncWrite resync_transcript_in_tail(const Rows& incoming, std::int64_t max_bytes, std::string_view task_id,
                                      const MetaRoot& root, common::WorkerPool* pool)
{
    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, root);
    MetaStore& store = *chat.store;
    const std::string rel = chat.transcript_rel();
    std::lock_guard lock(file_lock_for(file_lock_key(store, rel)));
    // The whole-file merge, on the chat resolved above (the lock is re-entrant).
    auto whole = [&] {
        (void)store_detail::merge_into_transcript(chat, incoming);
        return ResyncWrite::Rewritten;
    };
    auto* local = dynamic_cast<LocalMetaStore*>(&store);
    if (local == nullptr || max_bytes <= 0)
        return whole();

    std::optional<ImportAsk> ask;
    try {
        ask = import_ask(incoming);
    } catch (const std::exception&) {
        return whole();  // reports the row the merge cannot place
    }
    if (!ask)
        return whole();

    const std::int64_t size = size_or_zero(store, rel);
    // The window is read into this thread's kept buffer: a fresh one would
    // cost a page fault for each of its pages on every resync, more than the
    // read itself. Only views into it outlive this function's reads, and none
    // outlives the function.
    thread_local std::string window;
    std::int64_t base = 0;  // the file offset of window[0]
    window.clear();
    if (size > 0) {
        base = std::max<std::int64_t>(0, size - max_bytes);
        local->read_range_into(rel, base, size, window);
    }
    std::size_t first = 0;
    if (base > 0) {
        // The window's first line may begin before it: it is not looked at.
        const std::size_t nl = window.find('\n');
        if (nl == std::string::npos)
            return whole();
        first = nl + 1;
    }
    const std::vector<WindowLine> lines = window_lines(window, first);
    if (lines.empty() && base > 0)
        return whole();  // the last row is longer than the window
    auto bytes_of = [&](const WindowLine& l) {
        return std::string_view(window).substr(l.start, l.end - l.start);
    };

    // The spliced region is the file's last lines, from the first line the
    // merge may change or must place a row before. The line before it (the
    // anchor) stays, as every line before: it must be a row the whole-file
    // rewrite writes back as it is (parsed and written again to the same
    // bytes, stamped, not named by any row of the region or the import) and
    // sort no later than the rows the import brings.
    Rows region_rows;  // newest first while the walk goes back
    std::size_t region = lines.size();  // index of the region's first line
    std::optional<ResyncKey> anchor_key;
    auto take = [&](ParsedLine parsed) {
        --region;
        if (parsed.row) {
            ask->note_identity(*parsed.row);
            region_rows.push_back(std::move(parsed.row));
        }
    };
    try {
        while (!lines.empty()) {
            // Back from the region's first line to the anchor.
            anchor_key.reset();
            while (region > 0) {
                const WindowLine& l = lines[region - 1];
                ParsedLine parsed = parse_json_line(bytes_of(l));
                if (parsed.row && resync_flat_kind(*parsed.row))
                    return whole();  // the full load converts the file
                if (parsed.row && l.terminated && store_detail::has_stamps(*parsed.row) &&
                    !ask->identities.contains(resync_identity_of(*parsed.row))) {
                    ResyncKey key = resync_key_of(*parsed.row);
                    if (!ask->lowest || key <= *ask->lowest) {
                        const std::string again = serialise_row(*parsed.row);
                        if (std::string_view(again).substr(0, again.size() - 1) == bytes_of(l)) {
                            anchor_key = std::move(key);
                            break;
                        }
                    }
                }
                take(std::move(parsed));
            }
            if (!anchor_key)
                return whole();  // no anchor in the window: the rows reach further back
            // A line before the anchor that a row of the region or the
            // import names joins the region, with every line after it.
            const std::optional<std::size_t> named = last_named_line(window, lines, region - 1, *ask);
            if (!named)
                break;
            while (region > *named)
                take(parse_json_line(bytes_of(lines[region - 1])));
        }
    } catch (const std::exception&) {
        return whole();  // a row the merge cannot place: the whole file reports it
    }
    std::reverse(region_rows.begin(), region_rows.end());
    // A row before the window that the import or the region names would be
    // left where it is and stored twice: the whole file merges it.
    if (base + static_cast<std::int64_t>(first) > 0 &&
        transcript_identities::prefix_may_name_any(local->map(rel), base + static_cast<std::int64_t>(first), ask->spelt,
                                                   pool))
        return whole();

    Rows merged = merge_transcript_items(region_rows, incoming);
    for (const RowPtr& row : merged)
        if (anchor_key && resync_key_of(*row) < *anchor_key)
            return whole();  // a merged row moved before the anchor
    // The merged rows that take the region's place run to the last one the
    // region gave or a merge changed; the imported rows after it are new and
    // only appended, so the splice rewrites no more than the region.
    const std::size_t spliced = spliced_count(merged, incoming);
    std::string replacement = stored_lines(merged, 0, spliced);  // before any write: serialising may fail
    std::string appended = stored_lines(merged, spliced, merged.size());

    const std::int64_t region_start =
        base + static_cast<std::int64_t>(region < lines.size() ? lines[region].start : window.size());
    if (region_start == size) {
        // No region: every merged row is new (two imported rows of one run
        // merged count as changed above) and all of them are appended.
        replacement += appended;
        if (replacement.empty())
            return ResyncWrite::Unchanged;
        store_detail::append_line_locked(store, rel, replacement);
        return ResyncWrite::Appended;
    }
    if (replacement.empty())
        replacement.swap(appended);  // the region held no rows (a torn one): the new rows take its place
    if (replacement.empty())
        return whole();
    // The region ends the file: its new lines are written after the old ones
    // first and only then over them, so a writer killed at any moment leaves
    // every row whole at least once; a kill before the new rows' append
    // leaves the file as a resync that had not fetched them yet.
    replacement.pop_back();
    const std::int64_t end = window.back() == '\n' ? size - 1 : size;
    if (!local->rewrite_line(rel, region_start, end, replacement))
        return whole();
    if (!appended.empty())
        store_detail::append_line_locked(store, rel, appended);
    return ResyncWrite::Spliced;
}

} // namespace quorv_ai_agent_vyn::control
