// Chat store: bubble measures, the bubble and row merges, the upsert of one
// row and the locked resynchronisation.
#include "quorv_ai_agent_vyn/control/chat_store.hpp"

#include <algorithm>
#include <unordered_map>

#include "quorv_ai_agent_vyn/common/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/control/chat_store_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace detail = chat_store_detail;
namespace bj = boost::json;

namespace {

std::int64_t text_len_of(const bj::value* v)
{
    return static_cast<std::int64_t>(common::cp_len(detail::text_of(v)));
}

std::int64_t list_size(const bj::object& obj, std::string_view key)
{
    const auto* v = obj.if_contains(key);
    return v != nullptr && v->is_array() ? static_cast<std::int64_t>(v->get_array().size()) : 0;
}

/// True when the element's `key` holds a non-blank character. Unset values
/// are blank; a set value that is no text cannot be judged.
bool has_visible_text(const bj::object& element, std::string_view key, std::string_view what)
{
    const auto* v = element.if_contains(key);
    if (v == nullptr || !common::py_truthy(*v))
        return false;
    if (!v->is_string())
        throw ChatDataError("merge bubble: " + std::string(what) + " " + std::string(key) + " " +
                            common::dumps(*v, {.ensure_ascii = false}) + ": not text");
    return !common::strip_view(v->get_string()).empty();
}

std::int64_t visible_elements(const bj::value* list, std::string_view key, std::string_view what)
{
    if (list == nullptr || !list->is_array())
        return 0;
    std::int64_t n = 0;
    for (const auto& e : list->get_array())
        if (const auto* obj = e.if_object(); obj != nullptr && has_visible_text(*obj, key, what))
            ++n;
    return n;
}

struct Structure {
    std::int64_t segments = 0;
    std::int64_t thinking = 0;
    std::int64_t tool_calls = 0;
};

Structure structure_of(const bj::object& b)
{
    Structure s;
    s.segments = visible_elements(b.if_contains("contentSegments"), "text", "segment");
    s.thinking = visible_elements(b.if_contains("thinking"), "content", "thinking block");
    if (const auto* tools = b.if_contains("toolCalls"); tools != nullptr && tools->is_array())
        for (const auto& t : tools->get_array())
            s.tool_calls += t.is_object() ? 1 : 0;
    return s;
}

bool richer(const Structure& a, const Structure& b) noexcept
{
    return a.segments > b.segments || a.thinking > b.thinking || a.tool_calls > b.tool_calls;
}

bool is_set(const bj::object& obj, std::string_view key) noexcept
{
    const auto* v = obj.if_contains(key);
    return v != nullptr && common::py_truthy(*v);
}

const bj::object& bubble_or_empty(const Row& row)
{
    static const bj::object empty;
    const auto* b = row.if_contains("bubble");
    return b != nullptr && b->is_object() ? b->get_object() : empty;
}

void overlay(Row& base, const Row& top)
{
    for (const auto& [k, v] : top)
        base.insert_or_assign(k, v);
}

/// The stored row overlaid with the new one, its bubble the bubble merge of
/// both; nullopt when the new bubble is an empty shell and the stored one is
/// not (the stored row stays as it is).
std::optional<Row> merged_bubble_row(const Row& stored, const Row& incoming)
{
    const bj::object& pb = bubble_or_empty(stored);
    const bj::object& nb = bubble_or_empty(incoming);
    if (bubble_substance(pb).total() > 0 && bubble_substance(nb).total() == 0)
        return std::nullopt;
    bj::object merged_bubble = prefer_longer_answer(pb, nb);
    Row merged = stored;
    overlay(merged, incoming);
    merged["bubble"] = std::move(merged_bubble);
    return merged;
}

std::int64_t seq_of(const Row& row)
{
    const auto* v = row.if_contains("seq");
    if (v == nullptr || !common::py_truthy(*v))
        return 0;
    try {
        return common::py_int(*v);
    } catch (const std::exception& e) {
        throw ChatDataError("merge transcript rows: seq " + common::dumps(*v, {.ensure_ascii = false}) +
                            " of row " + common::py_repr(detail::text_of_field(row, "id")) + ": " + e.what());
    }
}

/// True when `merged` differs from `stored` only in "id" and "ts" that the
/// upsert stamped itself (the caller gave none).
bool changes_nothing_given(const Row& stored, Row merged, const Row& given)
{
    for (std::string_view key : {"id", "ts"}) {
        if (is_set(given, key))
            continue;
        if (const auto* old = stored.if_contains(key))
            merged.insert_or_assign(key, *old);
        else
            merged.erase(key);
    }
    return merged == stored;
}

} // namespace

std::int64_t bubble_text_len(const bj::value& bubble)
{
    const auto* b = bubble.if_object();
    if (b == nullptr)
        return 0;
    std::int64_t content = text_len_of(b->if_contains("content"));
    std::int64_t segments = 0;
    if (const auto* segs = b->if_contains("contentSegments"); segs != nullptr && segs->is_array())
        for (const auto& seg : segs->get_array())
            if (const auto* obj = seg.if_object())
                segments += text_len_of(obj->if_contains("text"));
    return std::max(content, segments);
}

BubbleSubstance bubble_substance(const bj::value& bubble)
{
    const auto* b = bubble.if_object();
    if (b == nullptr)
        return {};
    return {.text_len = bubble_text_len(bubble),
            .thinking = list_size(*b, "thinking"),
            .tool_calls = list_size(*b, "toolCalls")};
}

std::int64_t content_rows(const bj::value& rows)
{
    return visible_elements(&rows, "content", "thinking block");
}

bj::object prefer_longer_answer(const bj::object& old_b, const bj::object& new_b)
{
    bj::object result = old_b;
    Structure old_s = structure_of(old_b);
    Structure new_s = structure_of(new_b);
    bool new_richer = richer(new_s, old_s);
    bool old_richer = richer(old_s, new_s);

    for (const auto& [key, value] : new_b) {
        if (key == "content" || key == "contentSegments" || key == "isDone")
            continue;
        if (key == "thinking" && old_s.thinking > 0 && new_s.thinking == 0)
            continue;
        if (key == "toolCalls" && old_s.tool_calls > 0 && new_s.tool_calls == 0)
            continue;
        result.insert_or_assign(key, value);
    }

    std::int64_t old_len = bubble_text_len(old_b);
    std::int64_t new_len = bubble_text_len(new_b);
    bool take_new = true;
    if (new_richer && new_len > 0)
        take_new = true;
    else if ((old_richer && old_len > 0) || old_len > new_len)
        take_new = false;
    if (take_new) {
        for (std::string_view key : {"content", "contentSegments"})
            if (const auto* v = new_b.if_contains(key))
                result.insert_or_assign(key, *v);
    }

    if (is_set(old_b, "isDone") || is_set(new_b, "isDone"))
        result.insert_or_assign("isDone", true);
    else if (new_b.contains("isDone"))
        result.insert_or_assign("isDone", false);

    if (auto scrubbed = scrub_bubble_subagents(result))
        return std::move(*scrubbed);
    return result;
}

Rows merge_transcript_items(const Rows& local, const Rows& incoming)
{
    std::unordered_map<std::string, std::size_t> slot_of;
    Rows table;
    std::size_t unique = 0;
    auto put = [&](const RowPtr& row) {
        std::string kind = detail::text_of_field(*row, "kind");
        std::string key;
        if (kind == "bubble") {
            std::string rid = detail::text_of_field(*row, "run_id");
            key = "bubble|" + (rid.empty() ? detail::text_of_field(*row, "id") : rid);
        } else if (std::string id = detail::text_of_field(*row, "id"); !id.empty()) {
            key = "item|" + id;
        } else {
            // Rows without an identity never merge; the counter alone keeps them apart.
            key = "pos|" + std::to_string(unique++);
        }
        auto [it, inserted] = slot_of.try_emplace(std::move(key), table.size());
        if (inserted) {
            table.push_back(row);
            return;
        }
        RowPtr& stored = table[it->second];
        if (kind == "bubble") {
            if (auto merged = merged_bubble_row(*stored, *row))
                stored = make_row(std::move(*merged));
            return;
        }
        Row merged = *stored;
        overlay(merged, *row);
        stored = make_row(std::move(merged));
    };
    for (const auto& row : local)
        if (row)
            put(row);
    for (const auto& row : incoming)
        if (row)
            put(row);

    struct Keyed {
        std::int64_t seq;
        bool bubble;
        std::string id;
        RowPtr row;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(table.size());
    for (auto& row : table)
        keyed.push_back({seq_of(*row), detail::text_of_field(*row, "kind") == "bubble",
                         detail::text_of_field(*row, "id"), std::move(row)});
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.seq != b.seq)
            return a.seq < b.seq;
        if (a.bubble != b.bubble)
            return !a.bubble;
        return a.id < b.id;  // byte order of UTF-8 is code point order
    });
    Rows out;
    out.reserve(keyed.size());
    for (auto& k : keyed)
        out.push_back(std::move(k.row));
    return out;
}

Row upsert_transcript_item(const Row& item, std::string_view task_id, const MetaRoot& root)
{
    Row row = detail::filled_row(item);
    bool is_bubble = detail::kind_of(row) == "bubble";
    if (is_bubble) {
        if (auto* b = row.if_contains("bubble"); b != nullptr && b->is_object())
            if (auto scrubbed = scrub_bubble_subagents(b->get_object()))
                *b = std::move(*scrubbed);
    }
    std::string tid = common::strip(task_id.empty() ? std::string_view(get_active_task_id()) : task_id);
    MetaStorePtr store = resolve_chat_store(root);
    std::string rel = transcript_rel(tid);

    std::lock_guard lock(file_lock_for(file_lock_key(*store, rel)));
    const bool by_run = is_bubble && is_set(row, "run_id");
    Rows rows = load_transcript(tid, store);
    std::string wanted = detail::text_of_field(row, by_run ? "run_id" : "id");
    for (auto& stored : rows) {
        if (by_run) {
            if (detail::text_of_field(*stored, "kind") != "bubble" ||
                detail::text_of_field(*stored, "run_id") != wanted)
                continue;
        } else if (is_bubble || detail::text_of_field(*stored, "id") != wanted) {
            continue;  // a bubble row without a run never merges
        }
        std::optional<Row> merged;
        if (by_run) {
            merged = merged_bubble_row(*stored, row);
        } else {
            merged = *stored;
            overlay(*merged, row);
        }
        if (!merged || changes_nothing_given(*stored, *merged, item))
            return *stored;
        stored = make_row(*merged);
        replace_transcript(rows, tid, store);
        return std::move(*merged);
    }
    if (by_run) {
        rows.push_back(make_row(row));
        replace_transcript(rows, tid, store);
        return row;
    }
    return append_transcript_item(row, tid, store);
}

Rows resync_transcript(const Rows& incoming, std::string_view task_id, const MetaRoot& root)
{
    std::string tid = common::strip(task_id.empty() ? std::string_view(get_active_task_id()) : task_id);
    MetaStorePtr store = resolve_chat_store(root);
    std::string rel = transcript_rel(tid);
    std::lock_guard lock(file_lock_for(file_lock_key(*store, rel)));
    Rows merged = merge_transcript_items(load_transcript(tid, store), incoming);
    replace_transcript(merged, tid, store);
    return merged;
}

} // namespace quorv_ai_agent_vyn::control
