// Chat store: bubble measures, the bubble and row merges, the upsert of one
// row and the locked resynchronisation.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/local_files.hpp"
#include "quorv_ai_agent_vyn/control/store/transcript_identities.hpp"

namespace quorv_ai_agent_vyn::control {

namespace store_detail = chat_store_detail;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

std::int64_t text_len_of(const bj::value* v)
{
    // Text, the common case, is measured where it lies.
    if (const auto* s = v != nullptr ? v->if_string() : nullptr)
        return static_cast<std::int64_t>(common::cp_len(*s));
    return static_cast<std::int64_t>(common::cp_len(store_detail::text_of(v)));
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

void overlay(Row& base, const Row& top)
{
    for (const auto& [k, v] : top)
        base.insert_or_assign(k, v);
}

/// A row's time and id, once stored, stay: a copy that brings none of its
/// own (the upsert stamps one in its place; a re-import may bring an empty
/// one, to be stamped when written) never replaces them. Otherwise a repair
/// or a re-import after an unclean end would date every reply to that moment.
void keep_stored_stamps(Row& merged, const Row& stored, const Row& given)
{
    for (std::string_view key : {"ts", "id"}) {
        if (common::member_flag(given, key))
            continue;
        const bj::value* kept = stored.if_contains(key);
        if (kept != nullptr && common::py_truthy(*kept))
            merged.insert_or_assign(key, *kept);
    }
}

std::int64_t text_len_of_bubble(const bj::object& b)
{
    std::int64_t content = text_len_of(b.if_contains("content"));
    std::int64_t segments = 0;
    if (const auto* segs = b.if_contains("contentSegments"); segs != nullptr && segs->is_array())
        for (const auto& seg : segs->get_array())
            if (const auto* obj = seg.if_object())
                segments += text_len_of(obj->if_contains("text"));
    return std::max(content, segments);
}

/// The bubble merge (prefer_longer_answer) of `old_b` and `new_b`, whose
/// text lengths the caller has measured; `new_b` is the caller's to give up,
/// so the values it wins move into the result, and of `old_b` only what it
/// keeps is copied. Keys keep the order the merge gives them: old keys in
/// place, then new keys in their order, content, contentSegments, isDone.
bj::object merge_bubbles(const bj::object& old_b, bj::object new_b, std::int64_t old_len, std::int64_t new_len)
{
    const Structure old_s = structure_of(old_b);
    const Structure new_s = structure_of(new_b);
    const bool new_richer = richer(new_s, old_s);
    const bool old_richer = richer(old_s, new_s);
    bool take_new = true;
    if (new_richer && new_len > 0)
        take_new = true;
    else if ((old_richer && old_len > 0) || old_len > new_len)
        take_new = false;

    auto text_key = [](std::string_view key) { return key == "content" || key == "contentSegments"; };
    // True when the new bubble's value under `key` replaces the old one.
    auto new_wins = [&](std::string_view key) {
        if (key == "isDone" || !new_b.contains(key))
            return false;
        if (text_key(key))
            return take_new;
        if (key == "thinking" && old_s.thinking > 0 && new_s.thinking == 0)
            return false;
        return !(key == "toolCalls" && old_s.tool_calls > 0 && new_s.tool_calls == 0);
    };

    bj::object result;
    result.reserve(old_b.size() + new_b.size());
    for (const auto& kv : old_b)
        result.emplace(kv.key(), new_wins(kv.key()) ? bj::value() : kv.value());
    for (auto& kv : new_b)
        if (!text_key(kv.key()) && new_wins(kv.key()))
            result.insert_or_assign(kv.key(), std::move(kv.value()));
    if (take_new) {
        for (std::string_view key : {"content", "contentSegments"})
            if (auto* v = new_b.if_contains(key))
                result.insert_or_assign(key, std::move(*v));
    }

    if (common::member_flag(old_b, "isDone") || common::member_flag(new_b, "isDone"))
        result.insert_or_assign("isDone", true);
    else if (new_b.contains("isDone"))
        result.insert_or_assign("isDone", false);

    if (auto scrubbed = scrub_bubble_subagents(result))
        return std::move(*scrubbed);
    return result;
}

/// The stored row overlaid with the new one, its bubble the bubble merge of
/// both; nullopt when the new bubble is an empty shell and the stored one is
/// not (the stored row stays as it is). `incoming` is given up: its values
/// move into the result, and of the stored row only what stays is copied.
std::optional<Row> merged_bubble_row(const Row& stored, Row incoming)
{
    const bj::object& pb = common::member_object_or_empty(stored, "bubble");
    const std::int64_t old_len = text_len_of_bubble(pb);
    bj::object nb;
    if (auto* b = incoming.if_contains("bubble"); b != nullptr && b->is_object())
        nb = std::move(b->get_object());
    const std::int64_t new_len = text_len_of_bubble(nb);
    auto substance = [](const bj::object& b, std::int64_t len) {
        return len + std::ssize(common::member_list_or_empty(b, "thinking")) +
               std::ssize(common::member_list_or_empty(b, "toolCalls"));
    };
    if (substance(pb, old_len) > 0 && substance(nb, new_len) == 0)
        return std::nullopt;
    bj::object merged_bubble = merge_bubbles(pb, std::move(nb), old_len, new_len);
    // The stored keys in place, the new ones after them; the bubble's place
    // is held by a null until the merged bubble fills it.
    Row merged;
    merged.reserve(stored.size() + incoming.size());
    for (const auto& kv : stored)
        merged.emplace(kv.key(), kv.key() == "bubble" || incoming.contains(kv.key()) ? bj::value() : kv.value());
    for (auto& kv : incoming)
        merged.insert_or_assign(kv.key(), kv.key() == "bubble" ? bj::value() : std::move(kv.value()));
    merged.insert_or_assign("bubble", std::move(merged_bubble));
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
                            " of row " + common::py_repr(store_detail::text_of_field(row, "id")) + ": " + e.what());
    }
}

/// JSON equality by the library's rules (numbers of the two integer kinds
/// compare by value, objects regardless of key order) without its cost:
/// the library's object comparison copies each member it visits, so a
/// comparison of two bubbles copied the whole answer.
bool same_value(const bj::value& a, const bj::value& b) noexcept
{
    if (const auto* obj = a.if_object()) {
        const auto* other = b.if_object();
        if (other == nullptr || other->size() != obj->size())
            return false;
        for (const auto& kv : *obj) {
            const auto* v = other->if_contains(kv.key());
            if (v == nullptr || !same_value(kv.value(), *v))
                return false;
        }
        return true;
    }
    if (const auto* arr = a.if_array()) {
        const auto* other = b.if_array();
        if (other == nullptr || other->size() != arr->size())
            return false;
        for (std::size_t i = 0; i < arr->size(); ++i)
            if (!same_value((*arr)[i], (*other)[i]))
                return false;
        return true;
    }
    return a == b;  // a scalar or a string: nothing is copied
}

/// True when `merged` differs from `stored` only in "id" and "ts" that the
/// upsert stamped itself (the caller gave none).
bool changes_nothing_given(const Row& stored, const Row& merged, const Row& given)
{
    auto stamped = [&](std::string_view key) {
        return (key == "id" || key == "ts") && !common::member_flag(given, key);
    };
    for (const auto& kv : merged) {
        if (stamped(kv.key()))
            continue;
        const auto* old = stored.if_contains(kv.key());
        if (old == nullptr || !same_value(*old, kv.value()))
            return false;
    }
    for (const auto& kv : stored)
        if (!stamped(kv.key()) && !merged.contains(kv.key()))
            return false;
    return true;
}

/// Where a row sits in the raw transcript: its line's bytes [start, end)
/// without the line break, and whether a break follows.
struct StoredLine {
    RowPtr row;
    std::size_t start = 0;
    std::size_t end = 0;
    bool terminated = true;
};

struct Scan {
    bool format1 = false;  ///< flat rows seen: the full load must convert the file first
    std::optional<StoredLine> match;
    bool whole_file = false;  ///< no match: none in the whole file either
};

// How many bytes the last upsert of each transcript wrote at its place:
// the next upsert of a live row reads that much of the file's end first
// (plus a little), which holds the row when nothing was appended since.
// Only a first guess: a wrong one costs another read, never a wrong row.
std::mutex tail_hint_mutex;
std::unordered_map<std::string, std::int64_t> tail_hints;
constexpr std::size_t MAX_TAIL_HINTS = 256;
constexpr std::int64_t TAIL_HINT_SLACK = 4096;
constexpr std::int64_t DEFAULT_TAIL_READ = 64 * 1024;

std::int64_t first_tail_read(const std::string& key)
{
    std::lock_guard lock(tail_hint_mutex);
    auto it = tail_hints.find(key);
    return it == tail_hints.end() ? DEFAULT_TAIL_READ : it->second + TAIL_HINT_SLACK;
}

void remember_tail(const std::string& key, std::size_t written)
{
    std::lock_guard lock(tail_hint_mutex);
    if (tail_hints.size() >= MAX_TAIL_HINTS && !tail_hints.contains(key))
        tail_hints.clear();
    tail_hints.insert_or_assign(key, static_cast<std::int64_t>(written));
}

// Where the last upsert of a live run's row left it in a transcript on an
// SSH host: its line's bytes and offset and the file's size then.
// The next upsert of that run sends its new line with these, and the host
// splices it only while the file still holds them, so a streaming run costs
// one command per write instead of a stat, a read of the tail window and a
// splice. Anything else writing the file changes its size or the row's
// bytes, and the upsert then takes the reading way. Guarded by the file's
// lock for its own entry; the map itself by its mutex.
struct KnownRow {
    std::string wanted;
    std::int64_t start = 0;
    std::string line;  ///< the stored line without its break
    std::int64_t file_size = 0;
    Row row;
};
std::mutex known_rows_mutex;
std::unordered_map<std::string, KnownRow> known_rows;
constexpr std::size_t MAX_KNOWN_ROWS = 64;

std::optional<KnownRow> take_known_row(const std::string& key, std::string_view wanted)
{
    std::lock_guard lock(known_rows_mutex);
    auto it = known_rows.find(key);
    if (it == known_rows.end())
        return std::nullopt;
    std::optional<KnownRow> known;
    if (it->second.wanted == wanted)
        known = std::move(it->second);
    known_rows.erase(it);
    return known;
}

void remember_known_row(const std::string& key, KnownRow known)
{
    std::lock_guard lock(known_rows_mutex);
    if (known_rows.size() >= MAX_KNOWN_ROWS && !known_rows.contains(key))
        known_rows.clear();
    known_rows.insert_or_assign(key, std::move(known));
}

/// The bytes a scan reads: a local file's tail read as far back as needed,
/// or the whole content another store gave.
class ScanSource {
public:
    explicit ScanSource(std::string_view whole) : whole_(whole) {}
    /// The file is opened for writing too where it allows it: the upsert
    /// rewrites its row through the same descriptor.
    ScanSource(const fs::path& local, std::int64_t first_read)
        : tail_(std::in_place, local, first_read, FileTail::Access::ReadWrite)
    {
    }

    [[nodiscard]] std::int64_t size() const noexcept
    {
        return tail_ ? tail_->size() : static_cast<std::int64_t>(whole_.size());
    }
    [[nodiscard]] std::int64_t start() const noexcept { return tail_ ? tail_->start() : 0; }
    /// Bytes [from, to) of the file; both within what is held.
    [[nodiscard]] std::string_view bytes(std::int64_t from, std::int64_t to) const noexcept
    {
        const std::string_view held = tail_ ? tail_->held() : whole_;
        return held.substr(static_cast<std::size_t>(from - start()), static_cast<std::size_t>(to - from));
    }
    bool extend(std::int64_t keep_end) { return tail_ && tail_->extend(keep_end); }
    /// The start of the line after the one holding `at`, found by reading
    /// forward from `at` up to `limit` (a line start after it); `limit`
    /// when the bytes cannot be read.
    [[nodiscard]] std::int64_t line_after(std::int64_t at, std::int64_t limit) const
    {
        if (!tail_)
            return limit;
        constexpr std::size_t STEP = 16384;
        char buffer[STEP];
        while (at < limit) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(STEP), limit - at));
            const ssize_t got = ::pread(tail_->fd(), buffer, want, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return limit;
            if (const void* nl = std::memchr(buffer, '\n', static_cast<std::size_t>(got)))
                return std::min(limit, at + (static_cast<const char*>(nl) - buffer) + 1);
            at += got;
        }
        return limit;
    }
    /// Holds the bytes just before `end` instead of those held.
    void hold_before(std::int64_t end)
    {
        if (tail_)
            (void)tail_->hold_before(end);
    }
    /// The local file open for writing, or null.
    [[nodiscard]] const FileTail* writable_file() const noexcept
    {
        return tail_ && tail_->writable() ? &*tail_ : nullptr;
    }
    /// The local file, or -1 for bytes another store gave.
    [[nodiscard]] int fd() const noexcept { return tail_ ? tail_->fd() : -1; }

private:
    std::string_view whole_;
    std::optional<FileTail> tail_;
};

/// Finds the newest row that `wanted` names (a bubble row's run, or any
/// row's id), reading lines from the end of the file: the live row of a
/// streaming run is at or near the end, so a debounced upsert reads only
/// the file's tail. A line is parsed only when it can name the key (its
/// bytes contain the text itself or a "\u" escape) or may hold a flat row,
/// all tested in the one pass. A flat row among the lines read marks the
/// file format 1; lines before the match are not read, because the key's
/// stored row was written by an upsert that checked the whole file then.
/// On a local file the lines before those the first read holds are read
/// only when the file's kept record of identities (transcript_identities)
/// says one of them may name the key or hold a flat row: a new row is found
/// missing at a cost in proportion to what was appended since the last
/// upsert, not to the file. When the record also knows the newest line that
/// may, the scan goes on from that line, the lines after it unread: a row
/// halfway through a long chat costs the reads of its own lines, not of the
/// half after it. The caller holds the file's write lock.
/// With `floor` above 0 only the lines that begin after it are looked at.
/// nullopt when `wanted` holds bytes a stored row may spell otherwise.
std::optional<Scan> scan_transcript(ScanSource& source, bool by_run, std::string_view wanted,
                                    std::int64_t floor = 0, common::WorkerPool* pool = nullptr)
{
    if (wanted.empty() || wanted.find_first_of("\"\\") != std::string_view::npos ||
        std::any_of(wanted.begin(), wanted.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }) ||
        wanted.find("\xEF\xBF\xBD") != std::string_view::npos)
        return std::nullopt;
    Scan scan;
    std::int64_t next = source.size();  // where the line after the current one begins
    bool asked = false;
    enum class Before { Unknown, Absent, Jumped };
    // Asked once the bytes held run out, and again after each jump: what
    // the file's record says of the lines before `next` (a line start;
    // every line from it on has been looked at). Absent: none may name the
    // key or be a flat row. Jumped: only the line holding the newest offset
    // the record knows of may, and lines after it: the scan goes on from
    // the line after that one, the lines between left unread.
    auto look_before_next = [&] {
        if (asked || source.fd() < 0 || next >= source.size())
            return Before::Unknown;
        asked = true;
        const transcript_identities::PrefixLook look =
            transcript_identities::look_before(source.fd(), next, {std::string(wanted)}, true, pool);
        if (!look.may) {
            scan.whole_file = true;
            return Before::Absent;
        }
        if (look.newest < 0 || look.newest >= next)
            return Before::Unknown;
        const std::int64_t after = source.line_after(look.newest, next);
        if (after >= next)
            return Before::Unknown;  // it is in the line being read
        next = after;
        source.hold_before(next);
        asked = false;
        return Before::Jumped;
    };
    while (next > 0) {
        if (floor > 0 && next <= floor + 1)
            return scan;  // the next line begins at or before the floor
        if (source.start() >= next) {
            const Before before = look_before_next();
            if (before == Before::Absent)
                return scan;
            if (before == Before::Jumped)
                continue;
            source.extend(next);
        }
        // Lines end at "\n" only, as the full load reads them.
        std::int64_t stop = next;
        const bool terminated = source.bytes(stop - 1, stop)[0] == '\n';
        if (terminated)
            --stop;
        std::int64_t start = 0;
        bool jumped = false;
        for (;;) {
            const std::string_view held = source.bytes(source.start(), stop);
            if (const void* nl = ::memrchr(held.data(), '\n', held.size())) {
                start = source.start() + (static_cast<const char*>(nl) - held.data()) + 1;
                break;
            }
            if (floor > 0 && source.start() <= floor)
                return scan;  // the line begins at or before the floor
            const Before before = look_before_next();
            if (before == Before::Absent)
                return scan;
            if (before == Before::Jumped) {
                jumped = true;
                break;
            }
            if (!source.extend(stop))
                break;  // the file's first line
        }
        if (jumped)
            continue;
        if (floor > 0 && start <= floor)
            return scan;
        next = start;
        std::int64_t end = stop;
        if (terminated && end > start && source.bytes(end - 1, end)[0] == '\r')
            --end;  // "\r\n" stays the line's break
        std::string_view line = source.bytes(start, end);
        if (!store_detail::contains_bytes(line, wanted) && !store_detail::contains_bytes(line, "\\u") &&
            !transcript_identities::may_hold_flat_row(line))
            continue;
        ParsedLine parsed = parse_json_line(line);
        if (!parsed.row)
            continue;
        std::string_view kind = store_detail::kind_of(*parsed.row);
        if (kind == "thinking" || kind == "tool" || kind == "assistant") {
            scan.format1 = true;
            return scan;
        }
        bool hit = by_run ? (store_detail::text_of_field(*parsed.row, "kind") == "bubble" &&
                             store_detail::text_of_field(*parsed.row, "run_id") == wanted)
                          : store_detail::text_of_field(*parsed.row, "id") == wanted;
        if (hit) {
            scan.match = StoredLine{std::move(parsed.row), static_cast<std::size_t>(start),
                                    static_cast<std::size_t>(end), terminated};
            return scan;
        }
    }
    scan.whole_file = floor <= 0;
    return scan;
}

} // namespace

std::int64_t bubble_text_len(const bj::value& bubble)
{
    const auto* b = bubble.if_object();
    return b == nullptr ? 0 : text_len_of_bubble(*b);
}

BubbleSubstance bubble_substance(const bj::value& bubble)
{
    const auto* b = bubble.if_object();
    if (b == nullptr)
        return {};
    return {.text_len = text_len_of_bubble(*b),
            .thinking = std::ssize(common::member_list_or_empty(*b, "thinking")),
            .tool_calls = std::ssize(common::member_list_or_empty(*b, "toolCalls"))};
}

std::int64_t content_rows(const bj::value& rows)
{
    return visible_elements(&rows, "content", "thinking block");
}

bj::object prefer_longer_answer(const bj::object& old_b, const bj::object& new_b)
{
    return merge_bubbles(old_b, new_b, text_len_of_bubble(old_b), text_len_of_bubble(new_b));
}

Rows merge_transcript_items(const Rows& local, const Rows& incoming)
{
    std::unordered_map<std::string, std::size_t> slot_of;
    Rows table;
    std::size_t unique = 0;
    auto put = [&](const RowPtr& row) {
        std::string kind = store_detail::text_of_field(*row, "kind");
        std::string key;
        if (kind == "bubble") {
            std::string rid = store_detail::text_of_field(*row, "run_id");
            key = "bubble|" + (rid.empty() ? store_detail::text_of_field(*row, "id") : rid);
        } else if (std::string id = store_detail::text_of_field(*row, "id"); !id.empty()) {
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
            if (auto merged = merged_bubble_row(*stored, *row)) {
                keep_stored_stamps(*merged, *stored, *row);
                stored = make_row(std::move(*merged));
            }
            return;
        }
        Row merged = *stored;
        overlay(merged, *row);
        keep_stored_stamps(merged, *stored, *row);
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
        keyed.push_back({seq_of(*row), store_detail::text_of_field(*row, "kind") == "bubble",
                         store_detail::text_of_field(*row, "id"), std::move(row)});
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

namespace {

bool row_is_done(const Row& row)
{
    return common::member_flag(common::member_object_or_empty(row, "bubble"), "isDone");
}

/// The stored row with `row` merged in: a run's row by the bubble merge
/// (nullopt when it keeps the stored row), any other overlaid key by key.
/// `given` is the row as the caller gave it, before the upsert stamped it.
std::optional<Row> merged_with(const Row& stored, Row row, bool by_run, const Row& given)
{
    std::optional<Row> merged;
    if (by_run) {
        merged = merged_bubble_row(stored, std::move(row));
    } else {
        merged = stored;
        overlay(*merged, row);
    }
    if (merged)
        keep_stored_stamps(*merged, stored, given);
    return merged;
}

/// The upsert on the raw bytes: the stored row's line is replaced (or the
/// row appended) while every other line stays byte for byte as it is.
///
/// On a local store a streaming run's row is rewritten in place
/// (LocalMetaStore::rewrite_line), at a cost in proportion to the row, not
/// to the file: it is at the end of the file, or other rows follow it and
/// the new row fits its line. A bubble row that does not fit goes through
/// the whole-file splice padded with as many spaces as it has bytes, so the
/// next upserts of the run fit again. The upsert that finishes a run
/// (its bubble becomes done) splices the whole file without padding: one
/// durable rewrite (fsync, rename, directory fsync) per run. Other stores
/// splice the whole file. nullopt when the file must take the full path
/// (`row` is then untouched); otherwise `row` has been given up.
std::optional<Row> upsert_in_place(MetaStore& store, const std::string& rel, Row& row, const Row& item,
                                   bool by_run, const std::string& wanted, common::WorkerPool* pool)
{
    // A local transcript is read from its end only as far as the scan
    // needs; another store hands over the whole file.
    auto* local = dynamic_cast<LocalMetaStore*>(&store);
    const std::string key = file_lock_key(store, rel);
    std::optional<ScanSource> source;
    std::string read;
    fs::path path;  // a local file as resolved here, once for the whole upsert
    try {
        if (local != nullptr) {
            path = local->map(rel);
            if (file_kind(path) == FileKind::Regular)
                source.emplace(path, first_tail_read(key));
        } else {
            read = store.read_bytes(rel);
            source.emplace(std::string_view(read));
        }
    } catch (const std::exception& e) {
        if (!is_meta_not_found(e))
            throw;
    }
    if (!source)
        source.emplace(std::string_view());
    std::optional<Scan> scan = scan_transcript(*source, by_run, wanted, 0, pool);
    if (!scan || scan->format1)
        return std::nullopt;
    if (!scan->match) {
        source.reset();
        const std::string line = serialise_row(row);
        if (local != nullptr)
            store_detail::append_line_locked(store, rel, line);
        else  // only while the file is still the one scanned
            store_detail::append_line_if_unchanged(store, rel, static_cast<std::int64_t>(read.size()),
                                                   read.empty() ? std::string_view() : std::string_view(read).substr(read.size() - 1),
                                                   line);
        remember_tail(key, line.size());
        return row;
    }
    const StoredLine& at = *scan->match;
    std::optional<Row> merged = merged_with(*at.row, std::move(row), by_run, item);
    if (!merged || changes_nothing_given(*at.row, *merged, item))
        return *at.row;
    std::string line = serialise_row(*merged);
    const bool run_ends = by_run && row_is_done(*merged) && !row_is_done(*at.row);
    if (local != nullptr) {
        std::string_view text(line.data(), line.size() - 1);
        const auto start = static_cast<std::int64_t>(at.start);
        const auto end = static_cast<std::int64_t>(at.end);
        bool rewritten = false;
        if (!run_ends) {
            // Through the descriptor the scan read: the name is not resolved
            // again. A file opened for reading only goes by its name, which
            // reports why it cannot be written.
            if (const FileTail* file = source->writable_file())
                rewritten = LocalMetaStore::rewrite_line_open(file->fd(), path, start, end, text);
            else
                rewritten = local->rewrite_line(rel, start, end, text);
        }
        source.reset();
        if (rewritten) {
            remember_tail(key, std::max(line.size(), at.end - at.start + 1));
            return merged;
        }
        line.pop_back();
        if (!run_ends) {
            // Rows follow it and it outgrew its line: rewritten from its
            // place on, padded so that the next upserts of a run fit again.
            const std::size_t placed = store_detail::rewrite_from_row(
                *local, rel, start, end, line, at.terminated,
                by_run ? store_detail::RowRoom::Grow : store_detail::RowRoom::None);
            remember_tail(key, placed + 1);
            return merged;
        }
        if (!at.terminated)
            line += '\n';
        store.replace_range(rel, start, end, line);  // the run's end: one durable rewrite
        remember_tail(key, line.size() + 1);
        return merged;
    }
    if (at.terminated)
        line.pop_back();  // the stored line keeps its own line break
    if (store.root_path()) {
        store.replace_range(rel, static_cast<std::int64_t>(at.start), static_cast<std::int64_t>(at.end), line);
    } else {
        std::string content;
        const std::string_view bytes = read;
        content.reserve(bytes.size() - (at.end - at.start) + line.size());
        content.append(bytes.substr(0, at.start)).append(line).append(bytes.substr(at.end));
        store_detail::replace_if_unchanged(store, rel, std::optional<std::string>(std::move(read)), content);
    }
    return merged;
}

} // namespace

Row upsert_transcript_item(const Row& item, std::string_view task_id, const MetaRoot& root, common::WorkerPool* pool)
{
    Row row = store_detail::filled_row(item);
    bool is_bubble = store_detail::kind_of(row) == "bubble";
    if (is_bubble) {
        if (auto* b = row.if_contains("bubble"); b != nullptr && b->is_object())
            if (auto scrubbed = scrub_bubble_subagents(b->get_object()))
                *b = std::move(*scrubbed);
    }
    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, root);
    MetaStorePtr store = chat.store;
    std::string rel = chat.transcript_rel();

    std::lock_guard lock(file_lock_for(file_lock_key(*store, rel)));
    const bool by_run = is_bubble && common::member_flag(row, "run_id");
    std::string wanted = store_detail::text_of_field(row, by_run ? "run_id" : "id");
    // Every later step works on `chat` as resolved here: an empty id (the
    // legacy transcript) is not looked up again.
    auto append = [&](const Row& r) {
        store_detail::append_line_locked(*store, rel, serialise_row(r));  // `r` is stamped already
        return r;
    };
    if (is_bubble && !by_run)
        return append(row);  // a bubble row without a run never merges
    if (dynamic_cast<RemoteMetaStore*>(store.get()) != nullptr) {
        // Another machine may write the file between the read and the
        // write: the write is made only on the file as read, else the file
        // is read again.
        for (int tries = 1;; ++tries) {
            Row attempt = row;
            try {
                if (auto done = upsert_in_place(*store, rel, attempt, item, by_run, wanted, pool))
                    return std::move(*done);
                break;
            } catch (const store_detail::StaleFileError& e) {
                if (tries >= store_detail::STALE_RETRIES)
                    throw MetaWriteError(std::string(e.what()) + " " + std::to_string(tries) + " times");
            }
        }
    } else if (auto done = upsert_in_place(*store, rel, row, item, by_run, wanted, pool)) {
        return std::move(*done);
    }

    // The file still holds flat rows (the load converts it), or the key
    // cannot be found by its bytes: the whole transcript goes through memory.
    Rows rows = store_detail::load_transcript_of(chat);
    for (auto& stored : rows) {
        if (by_run) {
            if (store_detail::text_of_field(*stored, "kind") != "bubble" ||
                store_detail::text_of_field(*stored, "run_id") != wanted)
                continue;
        } else if (store_detail::text_of_field(*stored, "id") != wanted) {
            continue;
        }
        std::optional<Row> merged = merged_with(*stored, Row(row), by_run, item);
        if (!merged || changes_nothing_given(*stored, *merged, item))
            return *stored;
        stored = make_row(*merged);
        store_detail::replace_transcript_of(rows, chat);
        return std::move(*merged);
    }
    if (by_run) {
        rows.push_back(make_row(row));
        store_detail::replace_transcript_of(rows, chat);
        return row;
    }
    return append(row);
}

namespace {

/// upsert_transcript_item_in_tail on a local regular file: the window's
/// lines are read from the file's end as far as the scan goes, and a row
/// the window does not hold is known missing from the whole file, without
/// reading it, when the file's kept record of identities says so. `row` is
/// the filled row, `line` its serialised line; `whole` takes the whole-file
/// way. The caller holds the file's lock.
template <class Whole>
Row upsert_local_tail(LocalMetaStore& local, const fs::path& path, const std::string& rel, const std::string& key,
                      Row row, std::string line, const Row& item, std::int64_t max_bytes, bool by_run,
                      const std::string& wanted, TailMiss miss, common::WorkerPool* pool, Whole whole)
{
    std::optional<ScanSource> source(std::in_place, path, first_tail_read(key));
    const std::int64_t size = source->size();
    const std::int64_t reach = std::max<std::int64_t>(0, max_bytes) + static_cast<std::int64_t>(line.size());
    // The first line may begin before the window: it is not looked at.
    const std::int64_t floor = std::max<std::int64_t>(0, size - reach);
    std::optional<Scan> scan = scan_transcript(*source, by_run, wanted, floor, pool);
    if (!scan || scan->format1) {
        source.reset();
        return whole();  // the lock is re-entrant
    }
    if (!scan->match) {
        // The stored row lies before the window: the whole file is searched
        // (from its end) rather than a second row appended.
        if (miss == TailMiss::SearchFile && !scan->whole_file) {
            source.reset();
            return whole();
        }
        source.reset();
        store_detail::append_line_locked(local, rel, line);
        remember_tail(key, line.size());
        return row;
    }
    const StoredLine& at = *scan->match;
    std::optional<Row> merged = merged_with(*at.row, std::move(row), by_run, item);
    if (!merged || changes_nothing_given(*at.row, *merged, item))
        return *at.row;
    line = serialise_row(*merged);
    line.pop_back();  // the stored line keeps its own line break
    const auto start = static_cast<std::int64_t>(at.start);
    const auto end = static_cast<std::int64_t>(at.end);
    const bool run_ends = by_run && row_is_done(*merged) && !row_is_done(*at.row);
    if (!run_ends) {
        // Through the descriptor the scan read: the name is not resolved
        // again. A file opened for reading only goes by its name, which
        // reports why it cannot be written.
        const FileTail* file = source->writable_file();
        const bool rewritten = file != nullptr ? LocalMetaStore::rewrite_line_open(file->fd(), path, start, end, line)
                                               : local.rewrite_line(rel, start, end, line);
        if (rewritten) {
            remember_tail(key, std::max(line.size() + 1, at.end - at.start + 1));
            return std::move(*merged);
        }
    }
    source.reset();
    if (!run_ends) {
        const std::size_t placed = store_detail::rewrite_from_row(
            local, rel, start, end, line, at.terminated,
            by_run ? store_detail::RowRoom::Grow : store_detail::RowRoom::None);
        remember_tail(key, placed + 1);
        return std::move(*merged);
    }
    if (!at.terminated)
        line += '\n';
    local.replace_range(rel, start, end, line);  // the run's end: one durable rewrite
    remember_tail(key, line.size() + 1);
    return std::move(*merged);
}

} // namespace

namespace {

/// upsert_transcript_item_in_tail once; StaleFileError when an SSH host's
/// file changed between its read and its write.
Row upsert_in_tail_attempt(const Row& item, std::int64_t max_bytes, std::string_view task_id, const MetaRoot& root,
                           TailMiss miss, std::int64_t* size_after, common::WorkerPool* pool)
{
    Row row = store_detail::filled_row(item);
    const bool is_bubble = store_detail::kind_of(row) == "bubble";
    if (is_bubble) {
        if (auto* b = row.if_contains("bubble"); b != nullptr && b->is_object())
            if (auto scrubbed = scrub_bubble_subagents(b->get_object()))
                *b = std::move(*scrubbed);
    }
    const bool by_run = is_bubble && common::member_flag(row, "run_id");
    if (is_bubble && !by_run)
        return upsert_transcript_item(item, task_id, root, pool);  // appended whatever the file holds
    const std::string wanted = store_detail::text_of_field(row, by_run ? "run_id" : "id");
    std::string line = serialise_row(row);  // before the lock; also the least the window holds
    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, root);
    MetaStorePtr store = chat.store;
    const std::string rel = chat.transcript_rel();

    const std::string key = file_lock_key(*store, rel);
    std::lock_guard lock(file_lock_for(key));
    auto* local = dynamic_cast<LocalMetaStore*>(store.get());
    // Only the SSH store checks a kept place without reading the file.
    const bool keeps_place = by_run && dynamic_cast<RemoteMetaStore*>(store.get()) != nullptr;
    if (keeps_place) {
        if (std::optional<KnownRow> known = take_known_row(key, wanted)) {
            std::optional<Row> merged = merged_with(known->row, Row(row), by_run, item);
            // A merge that changes nothing still asks the host whether the
            // kept row is there, without sending or writing anything.
            const bool unchanged = !merged || changes_nothing_given(known->row, *merged, item);
            std::string replacement = unchanged ? known->line : serialise_row(*merged);
            if (!unchanged)
                replacement.pop_back();  // the stored line keeps its own line break
            if (std::optional<std::int64_t> size =
                    store->replace_range_if(rel, known->start, known->line, known->file_size, replacement)) {
                if (size_after != nullptr)
                    *size_after = *size;
                Row stored = unchanged ? std::move(known->row) : std::move(*merged);
                remember_known_row(key, {wanted, known->start, std::move(replacement), *size, stored});
                return stored;
            }
        }
    }
    if (local != nullptr) {
        // A local file is read from its end only as far as the scan needs.
        const fs::path path = local->map(rel);
        if (file_kind(path) == FileKind::Regular)
            return upsert_local_tail(*local, path, rel, key, std::move(row), std::move(line), item, max_bytes, by_run,
                                     wanted, miss, pool,
                                     [&] { return upsert_transcript_item(item, task_id, root, pool); });
    }
    const std::int64_t reach = std::max<std::int64_t>(0, max_bytes) + static_cast<std::int64_t>(line.size());
    std::optional<StatPair> stat;
    std::optional<std::string> tail;  // the bytes before the stat's end, when read with it
    try {
        // The stat and the window in one read (one round trip on a host),
        // the window cut where the stat says the file ends.
        if (auto both = store->stat_and_tail(rel, reach)) {
            stat = both->first;
            tail = std::move(both->second);
        } else {
            stat = store->stat(rel);
        }
    } catch (const std::exception& e) {
        if (!is_meta_not_found(e))
            throw;
    }
    std::string window;
    std::int64_t base = 0;  // the file offset of window[0]
    std::string last;       // the file's last byte as read
    if (stat && stat->size > 0) {
        base = std::max<std::int64_t>(0, stat->size - reach);
        if (tail && static_cast<std::int64_t>(tail->size()) == stat->size - base)
            window = std::move(*tail);
        else
            window = store->read_range(rel, base, stat->size);
        if (!window.empty())
            last = window.substr(window.size() - 1);
        if (base > 0) {
            // The first line may begin before the window: it is not looked at.
            const std::size_t nl = window.find('\n');
            const std::size_t skip = nl == std::string::npos ? window.size() : nl + 1;
            window.erase(0, skip);
            base += static_cast<std::int64_t>(skip);
        }
    }
    ScanSource source{std::string_view(window)};
    std::optional<Scan> scan = scan_transcript(source, by_run, wanted);
    if (!scan || scan->format1)
        return upsert_transcript_item(item, task_id, root, pool);  // the lock is re-entrant
    if (!scan->match) {
        // The stored row lies before the window: the whole file is searched
        // (from its end) rather than a second row appended.
        if (miss == TailMiss::SearchFile && base > 0)
            return upsert_transcript_item(item, task_id, root, pool);  // the lock is re-entrant
        const std::int64_t start = stat ? stat->size : 0;
        // A line of its own only where the file ends with a break (or is
        // empty): otherwise the append starts one first, at an offset
        // not worth guessing.
        const bool known_start = start == 0 || (!window.empty() && window.back() == '\n');
        // Only onto the file as read: another machine's row appended since
        // may be this very run's.
        store_detail::append_line_if_unchanged(*store, rel, start, last, line);
        if (keeps_place && known_start) {
            const auto size = start + static_cast<std::int64_t>(line.size());
            if (size_after != nullptr)
                *size_after = size;
            line.pop_back();
            remember_known_row(key, {wanted, start, std::move(line), size, row});
        }
        return row;
    }
    const StoredLine& at = *scan->match;
    std::optional<Row> merged = merged_with(*at.row, std::move(row), by_run, item);
    if (!merged || changes_nothing_given(*at.row, *merged, item))
        return *at.row;
    line = serialise_row(*merged);
    line.pop_back();  // the stored line keeps its own line break
    const std::int64_t start = base + static_cast<std::int64_t>(at.start);
    const std::int64_t end = base + static_cast<std::int64_t>(at.end);
    const bool run_ends = by_run && row_is_done(*merged) && !row_is_done(*at.row);
    if (local != nullptr && !run_ends) {
        if (!local->rewrite_line(rel, start, end, line))
            (void)store_detail::rewrite_from_row(*local, rel, start, end, line, at.terminated,
                                                 by_run ? store_detail::RowRoom::Grow : store_detail::RowRoom::None);
        return std::move(*merged);
    }
    if (!at.terminated)
        line += '\n';
    if (dynamic_cast<RemoteMetaStore*>(store.get()) != nullptr) {
        if (!store->replace_range_if(rel, start, std::string_view(window).substr(at.start, at.end - at.start),
                                     stat->size, line))
            throw store_detail::StaleFileError("replace a row of " + rel + ": the file changed");
    } else {
        store->replace_range(rel, start, end, line);
    }
    if (keeps_place) {
        const std::int64_t size = stat->size - (end - start) + static_cast<std::int64_t>(line.size());
        if (size_after != nullptr)
            *size_after = size;
        if (!at.terminated)
            line.pop_back();
        remember_known_row(key, {wanted, start, std::move(line), size, *merged});
    }
    return std::move(*merged);
}

} // namespace

Row upsert_transcript_item_in_tail(const Row& item, std::int64_t max_bytes, std::string_view task_id,
                                   const MetaRoot& root, TailMiss miss, std::int64_t* size_after,
                                   common::WorkerPool* pool)
{
    for (int tries = 1;; ++tries) {
        try {
            return upsert_in_tail_attempt(item, max_bytes, task_id, root, miss, size_after, pool);
        } catch (const store_detail::StaleFileError& e) {
            if (tries >= store_detail::STALE_RETRIES)
                throw MetaWriteError(std::string(e.what()) + " " + std::to_string(tries) + " times");
        }
    }
}

Rows resync_transcript(const Rows& incoming, std::string_view task_id, const MetaRoot& root)
{
    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, root);
    std::string rel = chat.transcript_rel();
    std::lock_guard lock(file_lock_for(file_lock_key(*chat.store, rel)));
    return store_detail::merge_into_transcript(chat, incoming);
}

Rows store_detail::merge_into_transcript(const ChatTarget& chat, const Rows& incoming)
{
    MetaStore& store = *chat.store;
    if (dynamic_cast<RemoteMetaStore*>(&store) == nullptr) {
        Rows merged = merge_transcript_items(load_transcript_of(chat), incoming);
        replace_transcript_of(merged, chat);
        return merged;
    }
    // On a host another machine may write between the read and the write:
    // the merge is made from the bytes read, and written only over them.
    const std::string rel = chat.transcript_rel();
    for (int tries = 1;; ++tries) {
        const std::optional<std::string> read = read_if_present(store, rel);
        int broken = 0;
        Rows stored = read ? parse_all_lines(*read, broken) : Rows{};
        std::erase_if(stored, [](const RowPtr& row) { return !row; });
        if (!is_v2_transcript(stored))
            stored = load_transcript_of(chat);  // converts an old file first
        Rows merged = merge_transcript_items(stored, incoming);
        std::string content;
        for (const auto& row : merged)
            content += has_stamps(*row) ? serialise_row(*row) : serialise_row(filled_row(*row));
        try {
            replace_if_unchanged(store, rel, read, content);
            return merged;
        } catch (const StaleFileError& e) {
            if (tries >= STALE_RETRIES)
                throw MetaWriteError(std::string(e.what()) + " " + std::to_string(tries) + " times");
        }
    }
}

namespace {

/// A run's row upsert made as one write of a group: the kept place it
/// checks, and what the place holds once the write is made.
struct PlannedRow {
    std::string key;
    KnownRow kept;
    KnownRow next;
    MetaWrite write;
};

/// upsert_transcript_item_in_tail's way for a row whose place this process
/// kept on an SSH host, planned without writing; nullopt when no place is
/// kept for the row (the upsert then reads the file). The caller holds the
/// transcript's lock.
std::optional<PlannedRow> plan_kept_row(const MetaStorePtr& meta, const Row& item, std::string_view task_id)
{
    Row row = store_detail::filled_row(item);
    if (store_detail::kind_of(row) != "bubble" || !common::member_flag(row, "run_id"))
        return std::nullopt;
    if (auto* b = row.if_contains("bubble"); b != nullptr && b->is_object())
        if (auto scrubbed = scrub_bubble_subagents(b->get_object()))
            *b = std::move(*scrubbed);
    const std::string wanted = store_detail::text_of_field(row, "run_id");
    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, MetaRoot(meta));
    const std::string rel = chat.transcript_rel();
    PlannedRow plan;
    plan.key = file_lock_key(*chat.store, rel);
    std::optional<KnownRow> known = take_known_row(plan.key, wanted);
    if (!known)
        return std::nullopt;
    std::optional<Row> merged = merged_with(known->row, Row(row), true, item);
    const bool unchanged = !merged || changes_nothing_given(known->row, *merged, item);
    std::string replacement = unchanged ? known->line : serialise_row(*merged);
    if (!unchanged)
        replacement.pop_back();  // the stored line keeps its own line break
    const std::int64_t size = known->file_size - static_cast<std::int64_t>(known->line.size()) +
                              static_cast<std::int64_t>(replacement.size());
    // The last row is checked and written with its line break: a range that
    // reaches the file's end costs an SSH host the fewest processes (the
    // file's bytes after the write are the same).
    const bool last = known->start + static_cast<std::int64_t>(known->line.size()) + 1 == known->file_size;
    plan.write = MetaWrite{.kind = MetaWrite::Kind::ReplaceRangeIf,
                           .rel = rel,
                           .data = last ? replacement + '\n' : replacement,
                           .start_byte = known->start,
                           .expected = last ? known->line + '\n' : known->line,
                           .expected_size = known->file_size};
    plan.next = KnownRow{wanted, known->start, std::move(replacement), size, unchanged ? known->row : *merged};
    plan.kept = std::move(*known);
    return plan;
}

// The parts of a run's end, in the order they are written.
enum class RunEndPart { Blobs, Row, State, Last, Snapshot };

// Where the outcome keeps the failure of `part` (the snapshot keeps none).
std::exception_ptr& error_slot(RunEndOutcome& out, RunEndPart part)
{
    return part == RunEndPart::Blobs ? out.blob_error
           : part == RunEndPart::Row ? out.row_error
           : part == RunEndPart::State ? out.state_error
                                       : out.last_error;
}

// The parts `w` holds.
std::vector<RunEndPart> run_end_parts(const RunEndWrites& w)
{
    std::vector<RunEndPart> parts;
    if (!w.blob_rows.empty())
        parts.push_back(RunEndPart::Blobs);
    if (w.row)
        parts.push_back(RunEndPart::Row);
    if (w.state_fields)
        parts.push_back(RunEndPart::State);
    if (!w.last_rel.empty())
        parts.push_back(RunEndPart::Last);
    if (!w.snapshot_task_id.empty())
        parts.push_back(RunEndPart::Snapshot);
    return parts;
}

// Writes one part of the run's end as its own call makes it, its failure
// kept in `out`; a part whose earlier parts failed is left out where it
// must not stand without them.
void write_run_end_part(RunEndPart part, const RunEndWrites& w, const MetaStorePtr& store, const MetaRoot& root,
                        RunEndOutcome& out)
{
    try {
        switch (part) {
        case RunEndPart::Blobs:
            save_blob_rows(*store, w.blob_task_id, w.blob_run_id, w.blob_rows);
            break;
        case RunEndPart::Row: {
            std::int64_t size = -1;
            out.row = upsert_transcript_item_in_tail(*w.row, w.row_max_bytes, w.row_task_id, root, w.row_miss,
                                                     &size, w.pool);
            if (size >= 0)
                out.row_size_after = size;
            break;
        }
        case RunEndPart::State:
            // The state names the run finalized: never while its row
            // is not stored, or a later start takes the run for shown.
            if (out.row_error) {
                out.state_error = out.row_error;
                return;
            }
            out.state = save_task_state(*w.state_fields, w.state_task_id, root);
            break;
        case RunEndPart::Last:
            if (out.state_error)
                return;  // never a cursor past a state that is not stored
            store->write_bytes(w.last_rel, w.last_text, WriteMode::Replace);
            out.last_written = true;
            break;
        case RunEndPart::Snapshot:
            if (out.row_error || out.state_error)
                return;  // the run's end is not stored: the snapshot stands in for it
            clear_live_run_snapshot(w.snapshot_task_id, root);
            break;
        }
    } catch (...) {
        if (part == RunEndPart::Snapshot)
            return;  // a file left behind is harmless
        error_slot(out, part) = std::current_exception();
    }
}

} // namespace

RunEndOutcome write_run_end(const RunEndWrites& w, const MetaStorePtr& store)
{
    RunEndOutcome out;
    const MetaRoot root(store);
    auto alone = [&](RunEndPart part) { write_run_end_part(part, w, store, root, out); };
    const std::vector<RunEndPart> parts = run_end_parts(w);

    // Only the SSH store gains from a group: elsewhere the writes go as ever.
    std::vector<std::string> keys;
    std::string blob_rel;
    try {
        if (dynamic_cast<RemoteMetaStore*>(store.get()) == nullptr)
            throw std::logic_error("no group");
        if (!w.blob_rows.empty()) {
            blob_rel = run_blob_rel(w.blob_task_id, w.blob_run_id);
            keys.push_back(file_lock_key(*store, blob_rel));
        }
        if (w.row)
            keys.push_back(file_lock_key(*store, store_detail::resolve_chat(w.row_task_id, root).transcript_rel()));
        if (w.state_fields)
            if (const auto chat = store_detail::resolve_chat(w.state_task_id, root); !chat.task_id.empty())
                keys.push_back(file_lock_key(*store, chat.task_state_rel()));
    } catch (...) {
        // Ids the files cannot be named by fail in their own calls, in order.
        for (RunEndPart part : parts)
            alone(part);
        return out;
    }
    // The files' locks for the whole end, taken in one order: nothing else
    // holds one of them while it waits for another.
    std::sort(keys.begin(), keys.end());
    std::vector<std::unique_lock<std::recursive_mutex>> held;
    for (const std::string& key : keys)
        held.emplace_back(file_lock_for(key));

    std::optional<PlannedRow> row_plan;
    std::optional<store_detail::PlannedState> state_plan;
    std::vector<MetaWrite> group;
    std::vector<RunEndPart> grouped;
    auto flush = [&] {
        if (group.empty())
            return;
        const MetaGroupOutcome g = store->write_group(group);
        for (std::size_t i = 0; i < g.done; ++i) {
            if (grouped[i] == RunEndPart::Row) {
                out.row = row_plan->next.row;
                out.row_size_after = row_plan->next.file_size;
                remember_known_row(row_plan->key, std::move(row_plan->next));
            } else if (grouped[i] == RunEndPart::State) {
                out.state = state_plan->state;
                store_detail::note_task_state_written(*state_plan);
            } else if (grouped[i] == RunEndPart::Last) {
                out.last_written = true;
            }
        }
        for (std::size_t i = g.done; i < group.size(); ++i) {
            const RunEndPart part = grouped[i];
            if (i == g.done && g.error && part != RunEndPart::Snapshot) {
                error_slot(out, part) = g.error;
                continue;
            }
            // A write the group did not reach finds its file as planned: the
            // row's kept place still holds. One whose check failed reads.
            if (part == RunEndPart::Row && i > g.done)
                remember_known_row(row_plan->key, std::move(row_plan->kept));
            alone(part);
        }
        group.clear();
        grouped.clear();
    };
    for (RunEndPart part : parts) {
        std::optional<MetaWrite> write;
        try {
            switch (part) {
            case RunEndPart::Blobs: {
                std::string lines;
                for (const Row& row : w.blob_rows)
                    lines += serialise_row(row);
                write = MetaWrite{.kind = MetaWrite::Kind::AppendLine, .rel = blob_rel, .data = std::move(lines)};
                break;
            }
            case RunEndPart::Row:
                if ((row_plan = plan_kept_row(store, *w.row, w.row_task_id)))
                    write = row_plan->write;
                break;
            case RunEndPart::State:
                if ((state_plan = store_detail::plan_task_state(store, w.state_task_id, *w.state_fields)))
                    write = state_plan->write;
                break;
            case RunEndPart::Last:
                write = MetaWrite{.kind = MetaWrite::Kind::Replace, .rel = w.last_rel, .data = w.last_text};
                break;
            case RunEndPart::Snapshot:
                if (const auto chat = store_detail::resolve_chat(w.snapshot_task_id, root); !chat.task_id.empty())
                    write = MetaWrite{.kind = MetaWrite::Kind::Remove, .rel = live_run_rel(chat.task_id)};
                break;
            }
        } catch (...) {
            // A plan that could not be made (a read that failed) leaves the
            // part to its own call.
            write.reset();
        }
        if (write) {
            group.push_back(std::move(*write));
            grouped.push_back(part);
            continue;
        }
        flush();
        alone(part);
    }
    flush();
    return out;
}

} // namespace quorv_ai_agent_vyn::control
