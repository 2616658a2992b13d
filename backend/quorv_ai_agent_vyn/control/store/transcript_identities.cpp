// Chat store: the kept records of the identities in a local transcript's
// lines before its tail window (see the header for what makes them sound).
//
// A record kept between processes is one file in the folder given to
// keep_records_in, named from a digest of the transcript's device and inode
// (so that a rewrite, which knows only its descriptor, finds it). Format
// (integers little-endian):
//   "PLIMOIDS"  u32 version
//   u64 device  u64 inode  i64 birth seconds  u32 birth nanoseconds
//   i64 end  i64 first escaped value  i64 first flat "kind"
//   i64 last escaped value  i64 last flat "kind"   (-1: none)
//   u32 length, the head's bytes   u32 length, the bytes before end
//   u64 count, count triples (u64 value digest, i64 first offset, i64 last offset)
//   u32 groups, groups pairs (i64 first offset, i64 last offset)
//   u64 cold count, cold count pairs (u64 value digest's high 48 bits, then
//       the group's index in 16 bits; u32 its first offset less the group's
//       first), in ascending order of the former
//   64 hex digits: SHA-256 of everything before them
// A record of another version is passed over (and replaced by the next one
// kept).
// The value digest is this file's own (FNV-1a, then mixed), never the
// library's string hash, which another build may compute otherwise: a
// digest that differs for the same value would read as a value never seen.
#include "quorv_ai_agent_vyn/control/store/transcript_identities.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/async/pool_share.hpp"
#include "quorv_ai_agent_vyn/control/store/record_files.hpp"
#include "quorv_ai_agent_vyn/paths/paths.hpp"

namespace quorv_ai_agent_vyn::control::transcript_identities {

namespace fs = std::filesystem;
using record_files::put_u32;
using record_files::put_u64;

namespace {

constexpr std::size_t CHUNK = std::size_t{1} << 20;
/// A long stretch is cut at line starts into parts of at least this many
/// bytes, searched side by side: one thread finds values at well under the
/// speed the page cache gives bytes to several.
constexpr std::int64_t PART_MIN_BYTES = std::int64_t{4} << 20;
/// At most this many parts (the caller and seven helpers).
constexpr std::int64_t PARTS_MAX = 8;
/// The bytes compared at both ends of a record's stretch.
constexpr std::size_t CHECKED_BYTES = 4096;
/// Records kept at once, and the values one may hold (some tens of MiB).
constexpr std::size_t MAX_RECORDS = 8;
constexpr std::size_t MAX_VALUES = std::size_t{1} << 20;
constexpr std::int64_t NEVER = std::numeric_limits<std::int64_t>::max();
/// A last offset of nothing met.
constexpr std::int64_t NONE = -1;
/// A record is kept on disk once it tells of this many bytes more than the
/// one kept there: a later process reads at most that much again, and a
/// smaller transcript's pass costs less than writing its record.
constexpr std::int64_t KEEP_STEP = std::int64_t{8} << 20;
/// Kept records at once in the folder; the least recently written go first.
constexpr std::size_t KEPT_FILES_MAX = 64;
constexpr std::string_view KEPT_MAGIC = "PLIMOIDS";
constexpr std::uint32_t KEPT_VERSION = 3;
constexpr std::string_view KEPT_SUFFIX = ".ids";
constexpr std::size_t KEPT_NAME_DIGITS = 32;
constexpr std::size_t DIGEST_CHARS = 64;
/// The fixed fields before the head's length.
constexpr std::size_t KEPT_FIXED_BYTES = 8 + 4 + 8 + 8 + 8 + 4 + 8 + 8 + 8 + 8 + 8;
/// The bytes of one value's entry.
constexpr std::size_t KEPT_ENTRY_BYTES = 8 + 8 + 8;
/// The bytes of one group's span, and of one cold entry.
constexpr std::size_t KEPT_GROUP_BYTES = 8 + 8;
constexpr std::size_t KEPT_COLD_BYTES = 8 + 4;
/// A record holds at most this many values exactly; past it, all but the
/// HOT_KEPT met last go to its cold part. A value's exact span costs 24
/// bytes and the table's room (a third to a half more); a cold one 12 and
/// a share of its group's span. The newest stay exact: a row near the end
/// is the likeliest one to be looked for again. (Past 3,359 values, the
/// table's room would double from 3,839 to 7,679.)
constexpr std::size_t HOT_MAX = 3072;
constexpr std::size_t HOT_KEPT = 1024;
/// Cold values met one after the other share one last offset by this
/// many, last met within this many bytes of one another: a look that finds
/// one reads back from the last of them.
constexpr std::size_t GROUP_VALUES = 64;
constexpr std::int64_t GROUP_BYTES = std::int64_t{1} << 20;
/// A cold entry's low bits name its group.
constexpr int GROUP_BITS = 16;
constexpr std::uint64_t GROUP_MASK = (std::uint64_t{1} << GROUP_BITS) - 1;
constexpr std::size_t GROUPS_MAX = std::size_t{1} << GROUP_BITS;

struct FileKey {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    auto operator<=>(const FileKey&) const = default;
};

struct FileId {
    FileKey key;
    std::int64_t birth_sec = 0;
    std::uint32_t birth_nsec = 0;
    std::int64_t size = 0;
    bool operator==(const FileId& o) const
    {
        return key == o.key && birth_sec == o.birth_sec && birth_nsec == o.birth_nsec;
    }
};

/// Where a value was met: no earlier than `first`, no later than `last`
/// (either may be passed by the record, never missed).
struct Span {
    std::int64_t first = NEVER;
    std::int64_t last = NONE;
    void add(std::int64_t at) noexcept
    {
        first = std::min(first, at);
        last = std::max(last, at);
    }
    void add(const Span& o) noexcept
    {
        first = std::min(first, o.first);
        last = std::max(last, o.last);
    }
};

struct Record {
    FileId file;
    std::int64_t end = 0;  // the stretch [0, end) the record tells of
    std::string head;      // its first bytes
    std::string tail;      // its last bytes before `end`
    // value digest -> the first and the last offset it was met at. An
    // open-addressing table: a later process loads tens of thousands of
    // them at once, and an allocated node each cost as much as the rest of
    // that first look.
    boost::unordered_flat_map<std::uint64_t, Span> seen;
    // The values met far behind the end (see cool()): ascending, each a
    // value digest's high bits and, in the low GROUP_BITS, its group in
    // `groups`, whose span holds those of all the group's values; beside
    // each, its first offset less its group's (less still past 32 bits), so
    // that a look before a line still tells whether the value was met
    // there. A value may be in both parts, or twice here.
    std::vector<std::uint64_t> cold;
    std::vector<std::uint32_t> cold_first;
    std::vector<Span> groups;
    std::int64_t escaped_at = NEVER;
    std::int64_t flat_at = NEVER;
    std::int64_t escaped_last = NONE;
    std::int64_t flat_last = NONE;
    std::uint64_t used = 0;
};

struct Registry {
    std::mutex mutex;
    std::map<FileKey, Record> records;
    /// Files whose record a pass has taken out; true once rewritten meanwhile.
    std::map<FileKey, bool> taken;
    std::uint64_t clock = 0;
    /// Where records are kept between processes, if anywhere.
    std::optional<fs::path> kept_dir;
    /// For each file looked up there, the end of the record kept for it
    /// (0: none; NEVER: a file that cannot be read, which any rewrite drops).
    std::map<FileKey, std::int64_t> kept_ends;
};

Registry& registry()
{
    static Registry r;
    return r;
}

std::atomic<std::int64_t> g_scanned{0};

/// The offset of the first `a`, `b`, `c` in a row in `text` at or after
/// `from`, or npos. A pass reads hundreds of megabytes for these three-byte
/// keys, and memmem takes a byte or two per step on so short a needle: with
/// SSE2, 32 positions are tried at once, by the three bytes' comparisons of
/// three overlapping loads; elsewhere memmem does it.
std::size_t find_three(std::string_view text, std::size_t from, char a, char b, char c) noexcept
{
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a);
    const __m128i vb = _mm_set1_epi8(b);
    const __m128i vc = _mm_set1_epi8(c);
    auto hits16 = [&](const char* at) {
        const auto load = [](const char* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
        const __m128i m = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(load(at), va), _mm_cmpeq_epi8(load(at + 1), vb)),
                                        _mm_cmpeq_epi8(load(at + 2), vc));
        return static_cast<std::uint32_t>(_mm_movemask_epi8(m));
    };
    for (; i + 34 <= n; i += 32) {
        const std::uint32_t mask = hits16(p + i) | (hits16(p + i + 16) << 16);
        if (mask != 0)
            return i + static_cast<std::size_t>(std::countr_zero(mask));
    }
    for (; i + 3 <= n; ++i)
        if (p[i] == a && p[i + 1] == b && p[i + 2] == c)
            return i;
    return std::string_view::npos;
#else
    if (i >= n)
        return std::string_view::npos;
    const char key[3] = {a, b, c};
    const void* hit = ::memmem(p + i, n - i, key, sizeof key);
    return hit == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - p);
#endif
}

std::uint64_t digest(std::string_view value)
{
    std::uint64_t h = 14695981039346656037ULL;
    for (const char c : value) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    // FNV-1a's low bits vary little for values that differ at their end (a
    // run of numbered ids): mixed, they spread over the map's buckets.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

std::optional<FileId> file_id_of(int fd)
{
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_SIZE | STATX_BTIME, &sx) != 0)
        return std::nullopt;
    if ((sx.stx_mask & STATX_BTIME) == 0)
        return std::nullopt;  // a reused inode could not be told from the file it had been
    return FileId{.key = {.dev = (std::uint64_t{sx.stx_dev_major} << 32) | sx.stx_dev_minor, .ino = sx.stx_ino},
                  .birth_sec = sx.stx_btime.tv_sec,
                  .birth_nsec = sx.stx_btime.tv_nsec,
                  .size = static_cast<std::int64_t>(sx.stx_size)};
}

/// Bytes [at, at + n) of `fd`, or nothing when fewer could be read.
std::optional<std::string> read_exactly(int fd, std::int64_t at, std::size_t n)
{
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(at + static_cast<std::int64_t>(got)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return std::nullopt;
        got += static_cast<std::size_t>(r);
    }
    return out;
}

void note_value(Record& record, std::string_view value, std::int64_t at, bool escaped)
{
    if (escaped) {
        record.escaped_at = std::min(record.escaped_at, at);
        record.escaped_last = std::max(record.escaped_last, at);
        return;
    }
    record.seen[digest(value)].add(at);
}

void note_flat(Record& record, std::int64_t at)
{
    record.flat_at = std::min(record.flat_at, at);
    record.flat_last = std::max(record.flat_last, at);
}

std::size_t values_of(const Record& record) noexcept
{
    return record.seen.size() + record.cold.size();
}

/// A first offset `at` of a value of `group` as told beside its cold entry:
/// no later than `at` (the group's first is no later), no farther than 32
/// bits from the group's.
std::uint32_t first_within(const Span& group, std::int64_t at) noexcept
{
    return static_cast<std::uint32_t>(
        std::min<std::int64_t>(at - group.first, std::numeric_limits<std::uint32_t>::max()));
}

/// The first offset the cold entry `i` of `record` tells of.
std::int64_t cold_first_of(const Record& record, std::size_t i) noexcept
{
    return record.groups[static_cast<std::size_t>(record.cold[i] & GROUP_MASK)].first + record.cold_first[i];
}

/// Once the exact part of `record` holds more than HOT_MAX values, moves
/// all but the HOT_KEPT met last to its cold part, in groups of values met
/// one after the other; when the groups would be more than an entry can
/// name, neighbouring ones join pairwise first. Each value's first and last
/// offset lie within its group's span, and its first is told no later than
/// it is, so a look answers for it as the record's contract allows. Out of
/// memory, the record stays as it was.
void cool(Record& record) noexcept
{
    if (record.seen.size() <= HOT_MAX || values_of(record) > MAX_VALUES)
        return;  // one too large is not kept
    struct Met {
        std::uint64_t value;
        Span span;
    };
    std::vector<Met> going;
    try {
        going.reserve(record.seen.size());
        for (const auto& [value, span] : record.seen)
            going.push_back({value, span});
        // By the last offset, then the digest: the same record cools alike.
        const auto older = [](const Met& a, const Met& b) {
            return a.span.last != b.span.last ? a.span.last < b.span.last : a.value < b.value;
        };
        const std::size_t n = going.size() - HOT_KEPT;
        std::nth_element(going.begin(), going.begin() + static_cast<std::ptrdiff_t>(n), going.end(), older);
        going.resize(n);
        std::sort(going.begin(), going.end(), older);

        // Where each new group begins: after GROUP_VALUES values, or where
        // the next value was last met more than GROUP_BYTES after the
        // group's first (as a value an in-place rewrite added, far behind
        // the others); by the count alone when that would be too many.
        std::vector<std::size_t> starts;
        auto cut = [&](bool by_bytes) {
            starts.clear();
            for (std::size_t i = 0; i < n; ++i)
                if (starts.empty() || i - starts.back() == GROUP_VALUES ||
                    (by_bytes && going[i].span.last - going[starts.back()].span.last > GROUP_BYTES))
                    starts.push_back(i);
        };
        cut(true);
        if (starts.size() > GROUPS_MAX / 2)
            cut(false);
        starts.push_back(n);
        const std::size_t added = starts.size() - 1;
        std::vector<Span> groups;
        groups.reserve(record.groups.size() + added);
        groups = record.groups;
        int joins = 0;
        while (groups.size() + added > GROUPS_MAX) {
            for (std::size_t i = 0; i < groups.size(); i += 2) {
                Span joined = groups[i];
                if (i + 1 < groups.size())
                    joined.add(groups[i + 1]);
                groups[i / 2] = joined;
            }
            groups.resize((groups.size() + 1) / 2);
            ++joins;
        }
        struct Entry {
            std::uint64_t key;
            std::uint32_t first;
        };
        std::vector<Entry> entries;
        entries.reserve(n);
        for (std::size_t g = 0; g < added; ++g) {
            const auto index = static_cast<std::uint64_t>(groups.size());
            const std::size_t i = starts[g];
            const std::size_t stop = starts[g + 1];
            Span group;
            for (std::size_t k = i; k < stop; ++k)
                group.add(going[k].span);
            for (std::size_t k = i; k < stop; ++k)
                entries.push_back({(going[k].value & ~GROUP_MASK) | index, first_within(group, going[k].span.first)});
            groups.push_back(group);
        }
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
        // The cold part and the new entries merged, the old ones renamed to
        // their joined groups (which keeps their order).
        std::vector<std::uint64_t> cold;
        std::vector<std::uint32_t> cold_first;
        cold.reserve(record.cold.size() + entries.size());
        cold_first.reserve(record.cold.size() + entries.size());
        auto renamed = [joins](std::uint64_t e) { return (e & ~GROUP_MASK) | ((e & GROUP_MASK) >> joins); };
        std::size_t a = 0;
        std::size_t b = 0;
        while (a < record.cold.size() || b < entries.size()) {
            if (b == entries.size() || (a < record.cold.size() && renamed(record.cold[a]) <= entries[b].key)) {
                const std::uint64_t key = renamed(record.cold[a]);
                const std::int64_t first = cold_first_of(record, a);
                cold.push_back(key);
                cold_first.push_back(first_within(groups[static_cast<std::size_t>(key & GROUP_MASK)], first));
                ++a;
            } else {
                cold.push_back(entries[b].key);
                cold_first.push_back(entries[b].first);
                ++b;
            }
        }
        record.cold = std::move(cold);
        record.cold_first = std::move(cold_first);
        record.groups = std::move(groups);
    } catch (...) {
        return;
    }
    for (const Met& met : going)
        record.seen.erase(met.value);
    try {
        record.seen.rehash(0);  // the table's room shrinks to what is left
    } catch (...) {
        // It keeps its room.
    }
}

bool is_flat_kind_at(std::string_view bytes, std::size_t after_key)
{
    std::size_t i = after_key;
    auto skip_ws = [&] {
        while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r'))
            ++i;
    };
    skip_ws();
    if (i >= bytes.size() || bytes[i] != ':')
        return false;
    ++i;
    skip_ws();
    const std::string_view rest = bytes.substr(i);
    if (rest.starts_with("\"thinking\"") || rest.starts_with("\"tool\"") || rest.starts_with("\"assistant\""))
        return true;
    // A value spelt with an escape may be any of them (a torn one, which no
    // parse reads, is not).
    if (!rest.starts_with('"'))
        return false;
    const std::size_t close = rest.find_first_of("\"\\", 1);
    return close != std::string_view::npos && rest[close] == '\\';
}

/// The offset of the first "kind" member of `text` that may name a flat row
/// at or after `from`.
std::size_t first_flat_kind(std::string_view text, std::size_t from = 0)
{
    constexpr std::string_view KIND = "\"kind\"";
    for (std::size_t at = find_three(text, from, '"', 'k', 'i'); at != std::string_view::npos;
         at = find_three(text, at + 1, '"', 'k', 'i'))
        if (text.substr(at, KIND.size()) == KIND && is_flat_kind_at(text, at + KIND.size()))
            return at;
    return std::string_view::npos;
}

/// Notes each "kind" member of `text` (at `base` in the file) that may name
/// a flat row; once the first is known, only the last one matters.
void note_flat_kinds(Record& record, std::string_view text, std::int64_t base)
{
    for (std::size_t at = first_flat_kind(text); at != std::string_view::npos; at = first_flat_kind(text, at + 1))
        note_flat(record, base + static_cast<std::int64_t>(at));
}

/// Adds the values of bytes [from, to) of `fd` (`from` a line start) to
/// `record`; false when they cannot be read.
bool scan(int fd, std::int64_t from, std::int64_t to, Record& record)
{
    std::string buffer(static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(CHUNK), to - from)), '\0');
    std::size_t kept = 0;      // a line begun in the previous chunk, at the front
    std::int64_t at = from;    // the file offset read up to
    auto visit = [&](std::string_view text, std::int64_t base) {
        (void)visit_values(text, [&](std::string_view value, std::size_t offset, bool escaped) {
            note_value(record, value, base + static_cast<std::int64_t>(offset), escaped);
            return false;
        });
        note_flat_kinds(record, text, base);
    };
    while (at < to) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(CHUNK), to - at));
        if (buffer.size() < kept + want)
            buffer.resize(kept + want);
        const ssize_t got = ::pread(fd, buffer.data() + kept, want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        g_scanned.fetch_add(got, std::memory_order_relaxed);
        const std::size_t filled = kept + static_cast<std::size_t>(got);
        const std::string_view text(buffer.data(), filled);
        // memrchr, not rfind, which steps back over a long last line a byte
        // at a time.
        std::size_t cut = filled;
        if (at < to) {
            const void* last_break = ::memrchr(text.data(), '\n', filled);
            cut = last_break == nullptr ? std::string_view::npos
                                        : static_cast<std::size_t>(static_cast<const char*>(last_break) - text.data());
        }
        if (cut == std::string_view::npos) {
            kept = filled;
            continue;
        }
        const std::int64_t text_start = at - static_cast<std::int64_t>(filled);
        visit(text.substr(0, cut), text_start);
        kept = filled - cut;
        std::memmove(buffer.data(), buffer.data() + cut, kept);
    }
    if (kept > 0)
        visit(std::string_view(buffer.data(), kept), to - static_cast<std::int64_t>(kept));
    return true;
}

/// The first line start at or after `at` in [from, to) of `fd` (`from`
/// itself a line start), `to` when no line begins there; nothing when the
/// bytes cannot be read.
std::optional<std::int64_t> line_start_from(int fd, std::int64_t from, std::int64_t at, std::int64_t to)
{
    if (at <= from)
        return from;
    if (at >= to)
        return to;
    constexpr std::size_t STEP = 65536;
    std::vector<char> buffer(STEP);
    std::int64_t read_at = at - 1;  // a line break just before `at` makes it a line start
    while (read_at < to) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(STEP), to - read_at));
        const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(read_at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        if (const void* hit = std::memchr(buffer.data(), '\n', static_cast<std::size_t>(got)))
            return std::min(to, read_at + (static_cast<const char*>(hit) - buffer.data()) + 1);
        read_at += got;
    }
    return to;
}

/// scan() of [from, to) cut at line starts into parts that this thread and
/// the free threads of `pool` search side by side, their records joined
/// into `record`. A value's first offset, the first escaped value and the
/// first flat "kind" are each the least of the parts', as one pass finds
/// them: every line lies whole in one part.
bool scan_beside(int fd, std::int64_t from, std::int64_t to, Record& record, common::WorkerPool* pool)
{
    const std::int64_t span = to - from;
    const std::int64_t count = pool == nullptr ? 1 : std::clamp<std::int64_t>(span / PART_MIN_BYTES, 1, PARTS_MAX);
    if (count == 1)
        return scan(fd, from, to, record);
    std::vector<Record> parts(static_cast<std::size_t>(count));
    std::atomic<bool> failed{false};
    std::vector<std::function<void()>> jobs;
    for (std::int64_t i = 0; i < count; ++i) {
        jobs.emplace_back([&, i] {
            if (failed.load(std::memory_order_relaxed))
                return;
            // Both ends found the same way, so that neighbouring parts meet.
            const auto begin = line_start_from(fd, from, from + span * i / count, to);
            const auto end = line_start_from(fd, from, from + span * (i + 1) / count, to);
            if (!begin || !end || (*begin < *end && !scan(fd, *begin, *end, parts[static_cast<std::size_t>(i)])))
                failed.store(true, std::memory_order_relaxed);
        });
    }
    common::run_jobs_beside(pool, std::move(jobs));
    if (failed.load())
        return false;
    std::size_t values = record.seen.size();
    for (const Record& part : parts)
        values += part.seen.size();
    record.seen.reserve(values);
    for (Record& part : parts) {
        for (const auto& [value, span] : part.seen)
            record.seen[value].add(span);
        record.escaped_at = std::min(record.escaped_at, part.escaped_at);
        record.flat_at = std::min(record.flat_at, part.flat_at);
        record.escaped_last = std::max(record.escaped_last, part.escaped_last);
        record.flat_last = std::max(record.flat_last, part.flat_last);
    }
    return true;
}

/// True when `record` still tells of the file `fd` is.
bool still_holds(const Record& record, int fd, const FileId& file)
{
    if (!(record.file == file) || file.size < record.end)
        return false;
    const auto head = read_exactly(fd, 0, record.head.size());
    if (!head || *head != record.head)
        return false;
    const auto tail = read_exactly(fd, record.end - static_cast<std::int64_t>(record.tail.size()), record.tail.size());
    return tail && *tail == record.tail;
}

/// What `record` tells of the lines before `end` (see PrefixLook).
PrefixLook look_in(const Record& record, std::int64_t end, const std::unordered_set<std::string>& values,
                   bool or_flat_row)
{
    PrefixLook look{.may = false};
    bool known = true;
    // A span met before `end` gives its last offset when that is before
    // `end` too; one that reaches past `end` leaves the newest unknown.
    auto add = [&](std::int64_t first, std::int64_t last) {
        if (first >= end)
            return;
        look.may = true;
        if (last >= end)
            known = false;
        else
            look.newest = std::max(look.newest, last);
    };
    add(record.escaped_at, record.escaped_last);
    if (or_flat_row)
        add(record.flat_at, record.flat_last);
    for (const std::string& value : values) {
        const std::uint64_t d = digest(value);
        if (const auto it = record.seen.find(d); it != record.seen.end())
            add(it->second.first, it->second.last);
        const std::uint64_t key = d & ~GROUP_MASK;
        for (auto c = std::lower_bound(record.cold.begin(), record.cold.end(), key);
             c != record.cold.end() && (*c & ~GROUP_MASK) == key; ++c) {
            const auto i = static_cast<std::size_t>(c - record.cold.begin());
            add(cold_first_of(record, i), record.groups[static_cast<std::size_t>(*c & GROUP_MASK)].last);
        }
    }
    if (!look.may || !known)
        look.newest = NONE;
    return look;
}

// ---- records kept between processes

fs::path kept_path(const fs::path& dir, const FileKey& key)
{
    const std::string name = std::to_string(key.dev) + ':' + std::to_string(key.ino);
    return dir / (common::sha256_hex(name).substr(0, KEPT_NAME_DIGITS) + std::string(KEPT_SUFFIX));
}

std::string encode(const Record& record)
{
    std::string out(KEPT_MAGIC);
    put_u32(out, KEPT_VERSION);
    put_u64(out, record.file.key.dev);
    put_u64(out, record.file.key.ino);
    put_u64(out, static_cast<std::uint64_t>(record.file.birth_sec));
    put_u32(out, record.file.birth_nsec);
    put_u64(out, static_cast<std::uint64_t>(record.end));
    put_u64(out, static_cast<std::uint64_t>(record.escaped_at));
    put_u64(out, static_cast<std::uint64_t>(record.flat_at));
    put_u64(out, static_cast<std::uint64_t>(record.escaped_last));
    put_u64(out, static_cast<std::uint64_t>(record.flat_last));
    put_u32(out, static_cast<std::uint32_t>(record.head.size()));
    out += record.head;
    put_u32(out, static_cast<std::uint32_t>(record.tail.size()));
    out += record.tail;
    put_u64(out, record.seen.size());
    out.reserve(out.size() + record.seen.size() * KEPT_ENTRY_BYTES + DIGEST_CHARS);
    for (const auto& [value, span] : record.seen) {
        put_u64(out, value);
        put_u64(out, static_cast<std::uint64_t>(span.first));
        put_u64(out, static_cast<std::uint64_t>(span.last));
    }
    put_u32(out, static_cast<std::uint32_t>(record.groups.size()));
    out.reserve(out.size() + record.groups.size() * KEPT_GROUP_BYTES + 8 + record.cold.size() * KEPT_COLD_BYTES +
                DIGEST_CHARS);
    for (const Span& group : record.groups) {
        put_u64(out, static_cast<std::uint64_t>(group.first));
        put_u64(out, static_cast<std::uint64_t>(group.last));
    }
    put_u64(out, record.cold.size());
    for (std::size_t i = 0; i < record.cold.size(); ++i) {
        put_u64(out, record.cold[i]);
        put_u32(out, record.cold_first[i]);
    }
    out += common::sha256_hex(out);
    return out;
}

/// The end the kept record in `bytes` tells of, read from its fixed fields
/// alone (none when they are not those of a record about `key`).
std::optional<std::int64_t> kept_end_in(std::string_view bytes, const FileKey& key)
{
    record_files::FieldReader in{bytes};
    if (in.take(KEPT_MAGIC.size()) != KEPT_MAGIC || in.u(4) != KEPT_VERSION)
        return std::nullopt;
    const std::uint64_t dev = in.u(8);
    const std::uint64_t ino = in.u(8);
    (void)in.take(8 + 4);
    const std::int64_t end = in.i64();
    if (!in.ok || dev != key.dev || ino != key.ino || end <= 0)
        return std::nullopt;
    return end;
}

/// The record in `bytes` when it is whole, of this version and about
/// `file`; nothing for anything else.
std::optional<Record> decode(std::string_view bytes, const FileId& file)
{
    if (bytes.size() < KEPT_MAGIC.size() + DIGEST_CHARS)
        return std::nullopt;
    const std::string_view body = bytes.substr(0, bytes.size() - DIGEST_CHARS);
    if (common::sha256_hex(body) != bytes.substr(body.size()))
        return std::nullopt;
    record_files::FieldReader in{body};
    if (in.take(KEPT_MAGIC.size()) != KEPT_MAGIC || in.u(4) != KEPT_VERSION)
        return std::nullopt;
    Record record{.file = file};
    const std::uint64_t dev = in.u(8);
    const std::uint64_t ino = in.u(8);
    const std::int64_t birth_sec = in.i64();
    const auto birth_nsec = static_cast<std::uint32_t>(in.u(4));
    record.end = in.i64();
    record.escaped_at = in.i64();
    record.flat_at = in.i64();
    record.escaped_last = in.i64();
    record.flat_last = in.i64();
    record.head = std::string(in.take(static_cast<std::size_t>(in.u(4))));
    record.tail = std::string(in.take(static_cast<std::size_t>(in.u(4))));
    const std::uint64_t count = in.u(8);
    if (!in.ok || dev != file.key.dev || ino != file.key.ino || birth_sec != file.birth_sec ||
        birth_nsec != file.birth_nsec || record.end <= 0 || record.head.size() > CHECKED_BYTES ||
        record.tail.size() > CHECKED_BYTES || count > MAX_VALUES || body.size() - in.at < count * KEPT_ENTRY_BYTES)
        return std::nullopt;
    record.seen.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t value = in.u(8);
        const std::int64_t first = in.i64();
        record.seen.emplace(value, Span{.first = first, .last = in.i64()});
    }
    const std::uint64_t groups = in.u(4);
    if (!in.ok || groups > GROUPS_MAX || body.size() - in.at < groups * KEPT_GROUP_BYTES)
        return std::nullopt;
    record.groups.reserve(static_cast<std::size_t>(groups));
    for (std::uint64_t i = 0; i < groups; ++i) {
        const std::int64_t first = in.i64();
        const std::int64_t last = in.i64();
        if (first < 0 || last < first)
            return std::nullopt;
        record.groups.push_back(Span{.first = first, .last = last});
    }
    const std::uint64_t cold = in.u(8);
    if (!in.ok || cold > MAX_VALUES - count || body.size() - in.at != cold * KEPT_COLD_BYTES)
        return std::nullopt;
    record.cold.reserve(static_cast<std::size_t>(cold));
    record.cold_first.reserve(static_cast<std::size_t>(cold));
    for (std::uint64_t i = 0; i < cold; ++i) {
        const std::uint64_t entry = in.u(8);
        const auto first = static_cast<std::uint32_t>(in.u(4));
        if ((entry & GROUP_MASK) >= groups || (!record.cold.empty() && entry < record.cold.back()))
            return std::nullopt;
        const Span& group = record.groups[static_cast<std::size_t>(entry & GROUP_MASK)];
        if (group.first + first > group.last)
            return std::nullopt;
        record.cold.push_back(entry);
        record.cold_first.push_back(first);
    }
    if (!in.ok)
        return std::nullopt;
    return record;
}

constexpr std::size_t KEPT_MAX_BYTES =
    KEPT_FIXED_BYTES + 2 * (4 + CHECKED_BYTES) + 8 + MAX_VALUES * KEPT_ENTRY_BYTES + 4 + GROUPS_MAX * KEPT_GROUP_BYTES +
    8 + DIGEST_CHARS;

/// What a kept file that gave no bytes tells of its record's end: none
/// when it is missing, NEVER when it is there but unreadable (so that a
/// rewrite removes it and the next record kept replaces it).
std::int64_t end_of_unread(const fs::path& path)
{
    return ::access(path.c_str(), F_OK) == 0 || errno != ENOENT ? NEVER : 0;
}

/// The end of the record kept for `key`, looked up once a process (the
/// registry's lock held).
std::int64_t kept_end_locked(Registry& r, const fs::path& dir, const FileKey& key)
{
    if (const auto it = r.kept_ends.find(key); it != r.kept_ends.end())
        return it->second;
    const fs::path path = kept_path(dir, key);
    std::int64_t end = 0;
    if (const auto head = record_files::read_record_head(path, KEPT_FIXED_BYTES)) {
        const auto told = kept_end_in(*head, key);
        end = told ? *told : NEVER;
    } else {
        end = end_of_unread(path);
    }
    r.kept_ends[key] = end;
    return end;
}

/// Writes `record` to the folder when it tells of KEEP_STEP bytes more than
/// the one kept there (the registry's lock held, so that no rewrite of
/// this process comes between the check and the write). A failure keeps
/// nothing and costs the next process a pass.
void keep_locked(Registry& r, const Record& record)
{
    if (!r.kept_dir || values_of(record) > MAX_VALUES)
        return;
    const fs::path& dir = *r.kept_dir;
    const std::int64_t kept_end = kept_end_locked(r, dir, record.file.key);
    if (kept_end != NEVER && record.end - kept_end < KEEP_STEP)
        return;
    try {
        const std::string bytes = encode(record);
        paths::create_private_directories(dir);
        const fs::path target = kept_path(dir, record.file.key);
        // Not synced: a record cut short by a power loss fails its own
        // digest and is passed over; the pass it would spare simply runs.
        common::atomic_write(target, bytes,
                             {.temp_prefix = ".ids.", .keep_mode = common::KeepMode::No, .new_file_mode = 0600,
                              .durability = common::Durability::Unsynced});
        r.kept_ends[record.file.key] = record.end;
        record_files::trim_record_files(dir, KEPT_SUFFIX, KEPT_NAME_DIGITS, KEPT_FILES_MAX, target.filename().string());
    } catch (const std::exception&) {
        // The file at the target is as it was (the write is atomic).
    }
}

/// The record kept in `dir` for `file`, if it is whole and about it. Read
/// without the registry's lock; what it tells of the kept file's end is
/// noted only where a rewrite meanwhile has not noted its own.
std::optional<Record> load_kept(Registry& r, const fs::path& dir, const FileId& file)
{
    try {
        const fs::path path = kept_path(dir, file.key);
        const std::optional<std::string> bytes = record_files::read_record_file(path, static_cast<std::int64_t>(KEPT_MAX_BYTES));
        std::optional<Record> record;
        std::int64_t end = 0;
        if (bytes) {
            // One that cannot be used (cut short, of a file that had the
            // inode before) is replaced by the next record kept.
            record = decode(*bytes, file);
            end = record ? record->end : NEVER;
        } else {
            end = end_of_unread(path);
        }
        std::lock_guard lock(r.mutex);
        if (r.kept_dir == dir)
            r.kept_ends.try_emplace(file.key, end);
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

bool visit_values(std::string_view text, const std::function<bool(std::string_view, std::size_t, bool)>& fn)
{
    constexpr std::size_t KEY_END_SIZE = 3;  // id"
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = find_three(text, pos, 'i', 'd', '"');
        if (at == std::string_view::npos)
            return false;
        std::size_t i = at + KEY_END_SIZE;
        pos = i;
        const bool id = at >= 1 && text[at - 1] == '"';
        const bool run_id = at >= 5 && text.substr(at - 5, 5) == "\"run_";
        if (!id && !run_id)
            continue;
        while (i < text.size() && space(text[i]))
            ++i;
        if (i >= text.size() || text[i] != ':')
            continue;
        ++i;
        while (i < text.size() && space(text[i]))
            ++i;
        const std::string_view rest = text.substr(i);
        const std::size_t member = at - (id ? 1 : 5);
        if (!rest.empty() && rest.front() == '"') {
            const std::size_t close = rest.find_first_of("\"\\", 1);
            if (close == std::string_view::npos || rest[close] == '\\') {
                if (fn({}, member, true))
                    return true;
                continue;
            }
            if (fn(rest.substr(1, close - 1), member, false))
                return true;
        } else if (fn(rest.substr(0, rest.find_first_of(",} \t\r\n")), member, false)) {
            return true;
        }
    }
    return false;
}

bool may_name_any(std::string_view text, const std::unordered_set<std::string>& values)
{
    std::string token;
    return visit_values(text, [&](std::string_view value, std::size_t, bool escaped) {
        if (escaped)
            return true;
        token.assign(value);
        return values.contains(token);
    });
}

bool may_hold_flat_row(std::string_view text)
{
    return first_flat_kind(text) != std::string_view::npos;
}

bool prefix_may_name_any(const std::filesystem::path& path, std::int64_t end,
                         const std::unordered_set<std::string>& values, common::WorkerPool* pool)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    return prefix_may_name_any(fd, end, values, false, pool);
}

bool prefix_may_name_any(int fd, std::int64_t end, const std::unordered_set<std::string>& values, bool or_flat_row,
                         common::WorkerPool* pool)
{
    return look_before(fd, end, values, or_flat_row, pool).may;
}

PrefixLook look_before(int fd, std::int64_t end, const std::unordered_set<std::string>& values, bool or_flat_row,
                       common::WorkerPool* pool)
{
    const PrefixLook unknown{};
    const std::optional<FileId> file = file_id_of(fd);
    Registry& r = registry();
    Record record;
    bool held = false;  // a record of this process's memory
    std::optional<fs::path> kept_dir;
    if (file) {
        std::lock_guard lock(r.mutex);
        if (auto it = r.records.find(file->key); it != r.records.end()) {
            record = std::move(it->second);
            r.records.erase(it);
            held = true;
        }
        r.taken[file->key] = false;
        kept_dir = r.kept_dir;
    }
    // None in memory: the one an earlier process kept, if any. It is read
    // with the file taken out, so a rewrite meanwhile drops what it gives.
    bool loaded = false;
    if (file && !held && kept_dir)
        if (std::optional<Record> kept = load_kept(r, *kept_dir, *file)) {
            record = std::move(*kept);
            loaded = true;
        }
    // A record taken out is put back only when no rewrite of its file came
    // while it was out (the caller's lock keeps this process's own writers
    // of the file away; the check costs nothing).
    auto give_back = [&](Record* keep) {
        if (!file)
            return;
        if (keep != nullptr)
            cool(*keep);
        std::lock_guard lock(r.mutex);
        const auto taken = r.taken.find(file->key);
        const bool rewritten = taken != r.taken.end() && taken->second;
        if (taken != r.taken.end())
            r.taken.erase(taken);
        if (keep == nullptr || rewritten || values_of(*keep) > MAX_VALUES)
            return;
        if (r.kept_dir == kept_dir)
            keep_locked(r, *keep);
        keep->used = ++r.clock;
        if (r.records.size() >= MAX_RECORDS) {
            auto oldest = std::min_element(r.records.begin(), r.records.end(),
                                           [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
            r.records.erase(oldest);
        }
        r.records[file->key] = std::move(*keep);
    };
    try {
        if (!file || !still_holds(record, fd, *file)) {
            if (loaded) {
                // A kept record the file no longer matches: the next one
                // kept replaces it, however little more it tells of.
                std::lock_guard lock(r.mutex);
                if (r.kept_dir == kept_dir)
                    r.kept_ends[file->key] = NEVER;
            }
            record = Record{.file = file.value_or(FileId{})};
        }
        if (record.end < end) {
            if (!scan_beside(fd, record.end, end, record, pool)) {
                give_back(nullptr);
                return unknown;
            }
            record.end = end;
            const std::size_t checked = static_cast<std::size_t>(std::min<std::int64_t>(end, CHECKED_BYTES));
            const auto head = read_exactly(fd, 0, checked);
            const auto tail = read_exactly(fd, end - static_cast<std::int64_t>(checked), checked);
            if (!head || !tail) {
                give_back(nullptr);
                return unknown;
            }
            record.head = *head;
            record.tail = *tail;
        }
        const PrefixLook look = look_in(record, end, values, or_flat_row);
        give_back(&record);
        return look;
    } catch (...) {
        give_back(nullptr);
        throw;
    }
}

void note_rewrite(int fd, std::int64_t start, std::string_view text) noexcept
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return;  // no record can be found for it; one taken out is checked on its return
    const FileKey key{.dev = (std::uint64_t{::major(st.st_dev)} << 32) | ::minor(st.st_dev),
                      .ino = static_cast<std::uint64_t>(st.st_ino)};
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto taken = r.taken.find(key); taken != r.taken.end())
        taken->second = true;
    // A kept record of the lines before this one would lack the new line's
    // values in the next process: it goes before any byte lands.
    if (r.kept_dir) {
        try {
            if (start < kept_end_locked(r, *r.kept_dir, key)) {
                const fs::path path = kept_path(*r.kept_dir, key);
                if (::unlink(path.c_str()) == 0 || errno == ENOENT)
                    r.kept_ends[key] = 0;
            }
        } catch (...) {
            // Out of memory for the path: nothing else can be done here.
        }
    }
    const auto it = r.records.find(key);
    // A line from the record's end on is read by the pass that goes past
    // it: noted here, its values would only pile up, a run's worth each
    // time the live row of a chat past its tail window is rewritten.
    if (it == r.records.end() || start >= it->second.end)
        return;
    try {
        (void)visit_values(text, [&](std::string_view value, std::size_t offset, bool escaped) {
            note_value(it->second, value, start + static_cast<std::int64_t>(offset), escaped);
            return false;
        });
        note_flat_kinds(it->second, text, start);
    } catch (...) {
        r.records.erase(it);  // out of memory: a record that may lack a value must go
    }
}

void note_replaced(int from, int to, std::int64_t start, std::int64_t end, std::string_view text) noexcept
{
    const std::optional<FileId> old_file = file_id_of(from);
    const std::optional<FileId> new_file = file_id_of(to);
    if (!old_file || !new_file || start < 0 || end < start)
        return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // The old file goes with the rename: its record is dropped however the
    // new one fares (a rename that fails then costs the old file one pass),
    // and a pass that has it out drops it too.
    if (auto taken = r.taken.find(old_file->key); taken != r.taken.end())
        taken->second = true;
    const auto it = r.records.find(old_file->key);
    if (it == r.records.end())
        return;
    struct DropOld {
        Registry& r;
        FileKey key;
        ~DropOld() { r.records.erase(key); }
    } drop_old{r, old_file->key};
    if (!(it->second.file == *old_file))
        return;  // one of a file the inode held before
    const Record& old = it->second;
    // The record ends at a line start: before the row, or after its line.
    if (old.end > start && old.end <= end)
        return;
    const auto shift = static_cast<std::int64_t>(text.size()) - (end - start);
    // An offset in the old file moved to the new one; one in the replaced
    // bytes goes to the row's start, no later than anything the new bytes
    // hold and no earlier than anything before them.
    auto moved = [&](std::int64_t at) {
        if (at == NEVER || at == NONE || at < start)
            return at;
        return at < end ? start : at + shift;
    };
    // Bytes [at, at + n) of the new file: the old head, `text`, the old tail.
    auto new_bytes = [&](std::int64_t at, std::int64_t n) -> std::optional<std::string> {
        std::string out;
        const std::int64_t stop = at + n;
        const std::int64_t text_end = start + static_cast<std::int64_t>(text.size());
        if (at < std::min(stop, start)) {
            const auto head = read_exactly(from, at, static_cast<std::size_t>(std::min(stop, start) - at));
            if (!head)
                return std::nullopt;
            out += *head;
            at = std::min(stop, start);
        }
        if (at < std::min(stop, text_end)) {
            out.append(text.substr(static_cast<std::size_t>(at - start), static_cast<std::size_t>(std::min(stop, text_end) - at)));
            at = std::min(stop, text_end);
        }
        if (at < stop) {
            const auto tail = read_exactly(from, at - shift, static_cast<std::size_t>(stop - at));
            if (!tail)
                return std::nullopt;
            out += *tail;
        }
        return out;
    };
    try {
        // The old file's record becomes the new one's, its offsets moved
        // where they lie: nothing is copied (a long chat's record is large,
        // and a run's end moves it every run).
        const bool covers_row = old.end > start;
        Record next = std::move(it->second);
        r.records.erase(it);  // `old` is not read from here on
        next.file = *new_file;
        if (covers_row)
            next.end += shift;
        // moved() keeps the order of offsets: a group's span still holds
        // those of its values, and a cold value's first offset, moved, is
        // told anew from its group's.
        for (auto& entry : next.seen)
            entry.second = Span{.first = moved(entry.second.first), .last = moved(entry.second.last)};
        std::vector<Span> groups = next.groups;
        for (Span& group : next.groups)
            group = Span{.first = moved(group.first), .last = moved(group.last)};
        for (std::size_t i = 0; i < next.cold.size(); ++i) {
            const auto g = static_cast<std::size_t>(next.cold[i] & GROUP_MASK);
            next.cold_first[i] = first_within(next.groups[g], moved(groups[g].first + next.cold_first[i]));
        }
        next.escaped_at = moved(next.escaped_at);
        next.escaped_last = moved(next.escaped_last);
        next.flat_at = moved(next.flat_at);
        next.flat_last = moved(next.flat_last);
        // The row's own values join only a record that tells of its place;
        // past the record's end the pass that reaches the row reads it.
        if (covers_row) {
            (void)visit_values(text, [&](std::string_view value, std::size_t offset, bool escaped) {
                note_value(next, value, start + static_cast<std::int64_t>(offset), escaped);
                return false;
            });
            note_flat_kinds(next, text, start);
        }
        const std::int64_t checked = std::min<std::int64_t>(next.end, CHECKED_BYTES);
        auto head = new_bytes(0, checked);
        auto tail = new_bytes(next.end - checked, checked);
        if (!head || !tail || next.end > new_file->size || values_of(next) > MAX_VALUES)
            return;
        next.head = std::move(*head);
        next.tail = std::move(*tail);
        next.used = ++r.clock;
        if (r.records.size() >= MAX_RECORDS && !r.records.contains(new_file->key)) {
            auto oldest = std::min_element(r.records.begin(), r.records.end(),
                                           [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
            r.records.erase(oldest);
        }
        r.records[new_file->key] = std::move(next);
    } catch (...) {
        // Out of memory: the new file simply has no record.
    }
}

std::int64_t bytes_scanned() noexcept
{
    return g_scanned.load(std::memory_order_relaxed);
}

std::size_t values_held() noexcept
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::size_t n = 0;
    for (const auto& [key, record] : r.records)
        n += values_of(record);
    return n;
}

std::size_t bytes_held() noexcept
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // The exact part's table: a slot for each of its room and a byte of
    // its metadata (16 for a group of 15 slots).
    constexpr std::size_t SLOT_BYTES = sizeof(std::pair<const std::uint64_t, Span>) + 1;
    std::size_t n = 0;
    for (const auto& [key, record] : r.records)
        n += sizeof(Record) + record.seen.bucket_count() * SLOT_BYTES +
             record.cold.capacity() * sizeof(std::uint64_t) + record.cold_first.capacity() * sizeof(std::uint32_t) +
             record.groups.capacity() * sizeof(Span) +
             record.head.capacity() + record.tail.capacity();
    return n;
}

void forget_all() noexcept
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.records.clear();
    r.kept_ends.clear();
}

void keep_records_in(std::optional<std::filesystem::path> dir)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.kept_dir = std::move(dir);
    r.kept_ends.clear();
}

} // namespace quorv_ai_agent_vyn::control::transcript_identities
