// Chat store: the process-wide parse cache and the full load.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include <list>
#include <unordered_map>

#include "quorv_ai_agent_vyn/control/store/chat_store_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace store_detail = chat_store_detail;

namespace {

struct CacheEntry {
    StatPair stat;
    Rows rows;
    std::list<std::string>::iterator place;
};

// Least recently used at the front of `order`. The mutex is held only for
// map work: no store call and no other lock is ever taken under it.
std::mutex cache_mutex;
std::list<std::string> order;
std::unordered_map<std::string, CacheEntry> entries;

} // namespace

CacheLookup transcript_cache_get(MetaStore& store, std::string_view rel, std::optional<StatPair> stat)
{
    CacheLookup out;
    out.key = file_lock_key(store, rel);
    if (!stat) {
        stat = store.stat(rel);
        if (!stat)
            return out;
    }
    out.stat = stat;
    std::lock_guard lock(cache_mutex);
    auto it = entries.find(out.key);
    // The whole pair decides: stores whose times have one-second resolution
    // still see an append through the size.
    if (it != entries.end() && it->second.stat == *stat) {
        order.splice(order.end(), order, it->second.place);
        out.rows = it->second.rows;
    }
    return out;
}

std::vector<std::string> cached_transcript_rels(const MetaStore& store)
{
    const std::string prefix = file_lock_key(store, "");
    std::vector<std::string> rels;
    std::lock_guard lock(cache_mutex);
    for (const auto& [key, entry] : entries)
        if (key.starts_with(prefix))
            rels.push_back(key.substr(prefix.size()));
    return rels;
}

void transcript_cache_put(const std::string& key, const std::optional<StatPair>& stat, const Rows& items)
{
    if (key.empty() || !stat || stat->size > TRANSCRIPT_CACHE_MAX_FILE_BYTES)
        return;
    Rows evicted;  // released after the mutex, so freeing rows never holds it
    {
        std::lock_guard lock(cache_mutex);
        auto it = entries.find(key);
        if (it == entries.end()) {
            order.push_back(key);
            it = entries.emplace(key, CacheEntry{*stat, items, std::prev(order.end())}).first;
        } else {
            evicted = std::move(it->second.rows);
            it->second.stat = *stat;
            it->second.rows = items;
            order.splice(order.end(), order, it->second.place);
        }
        std::int64_t total = 0;
        for (const auto& [k, e] : entries)
            total += e.stat.size;
        while (!entries.empty() &&
               (entries.size() > TRANSCRIPT_CACHE_MAX_ENTRIES || total > TRANSCRIPT_CACHE_MAX_BYTES)) {
            auto oldest = entries.find(order.front());
            total -= oldest->second.stat.size;
            for (auto& r : oldest->second.rows)
                evicted.push_back(std::move(r));
            entries.erase(oldest);
            order.pop_front();
        }
    }
}

Rows load_transcript(std::string_view task_id, const MetaRoot& root, std::optional<StatPair> stat)
{
    return store_detail::load_transcript_of(store_detail::resolve_chat(task_id, root), stat);
}

Rows store_detail::load_transcript_of(const ChatTarget& chat, std::optional<StatPair> stat)
{
    MetaStorePtr store = chat.store;
    std::string rel = chat.transcript_rel();
    if (!stat) {
        if (!store->exists(rel))
            return {};
    } else if (stat->size <= 0) {
        return {};
    }
    CacheLookup lookup = transcript_cache_get(*store, rel, stat);
    if (lookup.rows)
        return std::move(*lookup.rows);

    Rows rows;
    int broken = 0;
    {
        auto reader = store->iter_lines(rel);
        MetaLine line;
        while (reader->next(line)) {
            ParsedLine parsed = parse_json_line(line.bytes);
            if (parsed.broken)
                ++broken;
            else if (parsed.row)
                rows.push_back(std::move(parsed.row));
        }
    }
    if (broken > 0)
        store_detail::log().debug("transcript {}: skipped {} broken jsonl line(s) (torn tail?)", rel, broken);
    if (!is_v2_transcript(rows))
        rows = migrate_transcript_of(rows, chat, lookup.stat);
    // The pair from before the read: rows appended during the read leave the
    // entry stale, so the next load reads the file again.
    transcript_cache_put(lookup.key, lookup.stat, rows);
    if (lookup.stat && lookup.stat->size > TRANSCRIPT_CACHE_MAX_FILE_BYTES)
        release_heap();
    return rows;
}

std::optional<Rows> peek_transcript_cache(std::string_view task_id, const MetaRoot& root,
                                          std::optional<StatPair> stat)
{
    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, root);
    MetaStorePtr store = chat.store;
    std::string rel = chat.transcript_rel();
    if (!stat) {
        if (!store->exists(rel))
            return std::nullopt;
    } else if (stat->size <= 0) {
        return std::nullopt;
    }
    return transcript_cache_get(*store, rel, stat).rows;
}

} // namespace quorv_ai_agent_vyn::control
