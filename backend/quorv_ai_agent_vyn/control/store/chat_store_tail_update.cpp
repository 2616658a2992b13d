// Chat store: the lookup and the update of one row found by its id near the end of the
// transcript, reading and rewriting only a bounded window of the file.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include <string.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <boost/unordered/unordered_flat_set.hpp>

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

// Only these bytes in the id: no JSON writer spells any of them as an
// escape, so a line holds the id only where its bytes stand.
bool plain_id(std::string_view id)
{
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == ':';
    });
}

// The newest row of `id` whose line lies whole in `window`, the file's
// bytes from `from` to its end.
std::optional<Found> find_in_window(std::string_view window, std::int64_t from, const std::string& id)
{
    // A plain id that the window does not hold at all (a new message, the
    // usual case) is settled by one search of the bytes.
    const bool plain = plain_id(id);
    if (plain && !store_detail::contains_bytes(window, id))
        return std::nullopt;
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
        if (literal && !store_detail::contains_bytes(line, id) && (plain || !store_detail::contains_bytes(line, "\\u")))
            continue;
        ParsedLine parsed = parse_json_line(line);
        if (!parsed.row || store_detail::text_of_field(*parsed.row, "id") != id)
            continue;
        return Found{std::move(parsed.row), from + static_cast<std::int64_t>(start),
                     from + static_cast<std::int64_t>(end)};
    }
    return std::nullopt;
}

// Where a row just written is looked for first, in turn: the newest lines
// (a short message, with a row or two of its run after it), then further.
constexpr std::int64_t NEAR_END_BYTES[] = {16 * 1024, 256 * 1024};

// The newest row of `id` in the last `max_bytes` of the transcript `rel`.
std::optional<Found> find_in_tail(MetaStore& store, const std::string& rel, std::int64_t max_bytes,
                                  const std::string& id)
{
    // The stat and the window in one read (one round trip on a host), the
    // window cut where the stat says the file ends.
    auto both = store.stat_and_tail(rel, max_bytes);
    if (!both || both->first.size <= 0)
        return std::nullopt;
    const std::int64_t size = both->first.size;
    const std::int64_t from = std::max<std::int64_t>(0, size - max_bytes);
    if (static_cast<std::int64_t>(both->second.size()) != size - from)
        return std::nullopt;
    return find_in_window(both->second, from, id);
}

// The digest an id is held by: a collision only makes the check read the
// window, as for an id that is there.
std::uint64_t id_digest(std::string_view id) noexcept
{
    return std::hash<std::string_view>{}(id);
}

// The digests of the values of every "id" member (at any depth) in
// `bytes`, as written.
void collect_ids(std::string_view bytes, boost::unordered_flat_set<std::uint64_t>& out)
{
    for (std::string_view key : {std::string_view("\"id\":\""), std::string_view("\"id\": \"")}) {
        for (std::size_t at = bytes.find(key); at != std::string_view::npos; at = bytes.find(key, at + 1)) {
            const std::size_t begin = at + key.size();
            const std::size_t end = bytes.find('"', begin);
            if (end == std::string_view::npos)
                break;
            out.insert(id_digest(bytes.substr(begin, end - begin)));
        }
    }
}

// What the duplicate check of a send knows of a local transcript's newest
// window: the ids it holds, read once, then only what was appended since.
// A plain id that is not among them is in no row of the window, so a new
// message costs the bytes added since the last check, not the window. A
// file that shrank, or whose bytes at the window's start changed (a
// rewritten or replaced file), is read afresh; so is one that grew by a
// window since it was read, so that the ids held are those of at most two
// windows, not of every message sent since. The ids are held by digest,
// some bytes each.
class TailIds {
public:
    // False when `id` is surely in no row of the last `max_bytes` of `rel`.
    bool may_hold(LocalMetaStore& store, const std::string& key, const std::string& rel, std::int64_t max_bytes,
                  const std::string& id)
    {
        std::lock_guard lock(mutex_);
        const std::optional<StatPair> stat = store.stat(rel);
        if (!stat || stat->size <= 0)
            return false;
        Entry& e = entries_[key];
        bool fresh = e.to == 0 || stat->size < e.to || e.max_bytes != max_bytes ||
                     stat->size - e.from > 2 * max_bytes;
        if (!fresh && !e.mark.empty())
            fresh = store.read_range(rel, e.from, e.from + static_cast<std::int64_t>(e.mark.size())) != e.mark;
        if (fresh) {
            if (entries_.size() > MAX_FILES) {
                entries_.clear();
                Entry& again = entries_[key];
                return rebuild(store, rel, max_bytes, stat->size, again, id);
            }
            return rebuild(store, rel, max_bytes, stat->size, e, id);
        }
        if (stat->size > e.to) {
            // A rewritten row just before the old end may have moved a little.
            const std::int64_t from = std::max(e.from, e.to - REWRITE_SLACK);
            collect_ids(store.read_range(rel, from, stat->size), e.ids);
            e.to = stat->size;
        }
        return e.ids.contains(id_digest(id));
    }

private:
    struct Entry {
        std::int64_t from = 0;
        std::int64_t to = 0;
        std::int64_t max_bytes = 0;
        std::string mark;
        boost::unordered_flat_set<std::uint64_t> ids;
    };
    static constexpr std::size_t MAX_FILES = 64;
    static constexpr std::int64_t REWRITE_SLACK = 64 * 1024;
    static constexpr std::int64_t MARK_BYTES = 256;
    /// The window is read in steps of this many bytes: a buffer the size of
    /// the window, freed at once, would leave the allocator holding as
    /// much for later, smaller ones.
    static constexpr std::int64_t READ_STEP = 65536;

    static bool rebuild(LocalMetaStore& store, const std::string& rel, std::int64_t max_bytes, std::int64_t size,
                        Entry& e, const std::string& id)
    {
        e = Entry{};
        e.from = std::max<std::int64_t>(0, size - max_bytes);
        e.to = size;
        e.max_bytes = max_bytes;
        // A value never holds a line break (the rows are JSON lines), so
        // each step's bytes are searched up to their last break and the
        // rest goes on with the next step.
        std::string bytes;
        for (std::int64_t at = e.from; at < size;) {
            const std::int64_t to = std::min(size, at + READ_STEP);
            bytes += store.read_range(rel, at, to);
            if (at == e.from)
                e.mark = bytes.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(MARK_BYTES, size - e.from)));
            at = to;
            if (at >= size)
                break;
            const std::size_t cut = bytes.rfind('\n');
            if (cut == std::string::npos)
                continue;
            collect_ids(std::string_view(bytes).substr(0, cut + 1), e.ids);
            bytes.erase(0, cut + 1);
        }
        collect_ids(bytes, e.ids);
        return e.ids.contains(id_digest(id));
    }

    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

TailIds& tail_ids()
{
    static TailIds ids;
    return ids;
}

} // namespace

std::optional<Row> find_transcript_item_in_tail(std::string_view id, std::int64_t max_bytes, std::string_view task_id,
                                                const MetaRoot& root)
{
    const std::string wanted(id);
    if (wanted.empty() || max_bytes <= 0)
        return std::nullopt;
    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, root);
    if (auto* local = dynamic_cast<LocalMetaStore*>(chat.store.get()); local && plain_id(wanted)) {
        const std::string rel = chat.transcript_rel();
        if (!tail_ids().may_hold(*local, file_lock_key(*local, rel), rel, max_bytes, wanted))
            return std::nullopt;
    }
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
    // The row is nearly always one just appended: the end of the file is
    // looked at first, the whole window only when it is not there.
    std::optional<Found> found;
    for (const std::int64_t near : NEAR_END_BYTES) {
        const std::int64_t near_end = near + static_cast<std::int64_t>(id.size());
        if (near_end >= max_bytes)
            break;
        if ((found = find_in_tail(store, rel, near_end, id)))
            break;
    }
    if (!found)
        found = find_in_tail(store, rel, max_bytes, id);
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
        // A row that rewrite_line does not take has rows after it, so its
        // line ends in a break.
        if (!local->rewrite_line(rel, found->start, found->end, line))
            (void)store_detail::rewrite_from_row(*local, rel, found->start, found->end, line, true,
                                                 store_detail::RowRoom::None);
        return merged;
    }
    store.replace_range(rel, found->start, found->end, line);
    return merged;
}

} // namespace quorv_ai_agent_vyn::control
