// Chat store: the lookup and the update of one row found by its id near the end of the
// transcript, reading and rewriting only a bounded window of the file.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include <string.h>

#include <algorithm>
#include <mutex>

#include "quorv_ai_agent_vyn/control/store/chat_store_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace store_detail = chat_store_detail;

namespace {

// The id can be found by its own bytes: nothing in it that the stored line
// spells as an escape.
bool literal_in_line(std::string_view id)
{
    return std::none_of(id.begin(), id.end(),
                        [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; });
}

struct Found {
    RowPtr row;
    std::int64_t start = 0;  // the line's first byte in the file
    std::int64_t end = 0;    // past its last byte, line break excluded
};

// The newest row of `id` whose line lies whole in `window`, the file's
// bytes from `from` to its end.
std::optional<Found> find_in_window(std::string_view window, std::int64_t from, const std::string& id)
{
    const bool literal = literal_in_line(id);
    std::size_t next = window.size();  // where the line after the current one begins
    while (next > 0) {
        std::size_t stop = next;
        const bool terminated = window[stop - 1] == '\n';
        if (terminated)
            --stop;
        const void* nl = ::memrchr(window.data(), '\n', stop);
        if (nl == nullptr && from > 0)
            return std::nullopt;  // the window's first line may begin before it
        const std::size_t start = nl == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(nl) - window.data()) + 1;
        next = start;
        std::size_t end = stop;
        if (terminated && end > start && window[end - 1] == '\r')
            --end;
        const std::string_view line = window.substr(start, end - start);
        if (literal && !store_detail::contains_bytes(line, id) && !store_detail::contains_bytes(line, "\\u"))
            continue;
        ParsedLine parsed = parse_json_line(line);
        if (!parsed.row || store_detail::text_of_field(*parsed.row, "id") != id)
            continue;
        return Found{std::move(parsed.row), from + static_cast<std::int64_t>(start),
                     from + static_cast<std::int64_t>(end)};
    }
    return std::nullopt;
}

// The newest row of `id` in the last `max_bytes` of the transcript `rel`.
std::optional<Found> find_in_tail(MetaStore& store, const std::string& rel, std::int64_t max_bytes,
                                  const std::string& id)
{
    const std::optional<StatPair> stat = store.stat(rel);
    if (!stat || stat->size <= 0)
        return std::nullopt;
    const std::int64_t from = std::max<std::int64_t>(0, stat->size - max_bytes);
    const std::string window = store.read_range(rel, from, stat->size);
    return find_in_window(window, from, id);
}

} // namespace

std::optional<Row> find_transcript_item_in_tail(std::string_view id, std::int64_t max_bytes, std::string_view task_id,
                                                const MetaRoot& root)
{
    const std::string wanted(id);
    if (wanted.empty() || max_bytes <= 0)
        return std::nullopt;
    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, root);
    std::optional<Found> found = find_in_tail(*chat.store, chat.transcript_rel(), max_bytes, wanted);
    if (!found)
        return std::nullopt;
    return *found->row;
}

std::optional<Row> update_transcript_item_in_tail(const Row& item, std::int64_t max_bytes, std::string_view task_id,
                                                  const MetaRoot& root)
{
    const std::string id = store_detail::text_of_field(item, "id");
    if (id.empty() || max_bytes <= 0)
        return std::nullopt;
    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, root);
    MetaStore& store = *chat.store;
    const std::string rel = chat.transcript_rel();

    std::lock_guard lock(file_lock_for(file_lock_key(store, rel)));
    std::optional<Found> found = find_in_tail(store, rel, max_bytes, id);
    if (!found)
        return std::nullopt;

    Row merged = *found->row;
    for (const auto& [key, value] : item)
        merged.insert_or_assign(key, value);
    if (merged == *found->row)
        return merged;
    std::string line = serialise_row(merged);
    line.pop_back();  // the stored line keeps its own line break
    if (auto* local = dynamic_cast<LocalMetaStore*>(&store)) {
        if (local->rewrite_line(rel, found->start, found->end, line))
            return merged;
    }
    store.replace_range(rel, found->start, found->end, line);
    return merged;
}

} // namespace quorv_ai_agent_vyn::control
