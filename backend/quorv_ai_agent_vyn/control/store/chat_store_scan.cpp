// Chat store: the one pass over a transcript behind a giant chat's first
// paint. The format probe (does any row still have a flat kind?) and the
// user-turn index (where does each user turn start?) come from the same
// bytes. A local file is read in large blocks at memory speed and searched
// for the "kind" member; only lines whose kind can matter are parsed. A
// large file is cut at line starts into parts that worker threads search
// side by side. A kept record of an earlier pass over the same file
// (chat_store_scan_record.cpp) spares the bytes it covers.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/async/pool_share.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace store_detail = chat_store_detail;

namespace {

/// Bytes per read: large enough to read at memory speed, small enough to
/// stay in the processor's cache while the block is searched.
constexpr std::size_t SCAN_BLOCK = 1048576;
/// At most this many parts (the caller and seven helpers): reads of the
/// page cache scale with threads well past four on a busy machine.
constexpr std::int64_t SCAN_PARTS_MAX = 8;

bool is_flat_kind(std::string_view kind) noexcept
{
    return kind == "thinking" || kind == "tool" || kind == "assistant";
}

/// What the byte pre-filters find in a line, in one search for the "kind"
/// member: `user` as has_user_kind answers, `flat` when one of the flat
/// kinds stands as such a member's value (line_has_member for each).
struct LineKinds {
    bool user = false;
    bool flat = false;
};

LineKinds kinds_in(std::string_view line) noexcept
{
    LineKinds out;
    store_detail::for_each_member_value(line, "\"kind\"", [&out](std::string_view value) {
        if (value.starts_with("\"user\""))
            out.user = true;
        else if (value.starts_with("\"thinking\"") || value.starts_with("\"tool\"") ||
                 value.starts_with("\"assistant\""))
            out.flat = true;
        return false;
    });
    return out;
}

/// What a run of lines told.
struct PartResult {
    bool seen = false;  ///< a row was found (only looked for while `first_pending`)
    bool flat = false;
    std::vector<std::int64_t> users;
    /// The file's last line when no line break ends it (a row still being
    /// written, or torn), told apart: a kept record covers whole lines only.
    std::int64_t open_start = -1;
    bool open_seen = false;
    bool open_flat = false;
    bool open_user = false;
};

/// Takes one line (terminators already cut, not blank). While
/// `first_pending`, every line is parsed until one is a row, as the format
/// probe does for the first row; after that only lines the pre-filters
/// match are.
void take_line(std::string_view bytes, std::int64_t start, bool want_users, bool& first_pending, PartResult& out)
{
    const LineKinds kinds = kinds_in(bytes);
    const bool user = want_users && kinds.user;
    if (!first_pending && !user && !kinds.flat)
        return;
    ParsedLine parsed = parse_json_line(bytes);
    if (!parsed.row)
        return;
    if (first_pending) {
        first_pending = false;
        out.seen = true;
        if (is_flat_kind(store_detail::kind_of(*parsed.row)))
            out.flat = true;
    }
    if (kinds.flat && is_flat_kind(store_detail::kind_of(*parsed.row)))
        out.flat = true;
    if (user && is_user_turn(*parsed.row))
        out.users.push_back(start);
}

std::string_view cut_terminators(std::string_view line) noexcept
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    return line;
}

/// The scan of one open local file of `size` bytes.
struct LocalScan {
    int fd = -1;
    std::filesystem::path path;
    std::int64_t size = 0;
    bool want_users = true;
    const std::atomic<bool>* cancel = nullptr;  // the caller's stop: no answer, no record
    std::atomic<bool> stop{false};  // a flat row found (probe only) or a part failed
    std::atomic<std::int64_t> bytes_read{0};

    /// The lines starting in [from, to): a line starting before `to` is read
    /// to its end, past `to` if need be. Past the file's start, reading
    /// begins at from - 1 and the piece up to the first line break (the end
    /// of a line that started before `from`) is passed over, unless
    /// `at_line_start` says `from` begins a line. `first_pending` as
    /// take_line; with `first_only` the scan ends at the first row.
    PartResult run(std::int64_t from, std::int64_t to, bool first_pending, bool first_only,
                   bool at_line_start = false)
    {
        PartResult out;
        std::vector<char> buf(SCAN_BLOCK);
        bool skipping = from > 0 && !at_line_start;
        std::int64_t base = skipping ? from - 1 : from;  // file offset of buf[0]
        std::size_t filled = 0;
        std::size_t line_at = 0;   // where the current line begins in buf
        std::size_t searched = 0;  // buf[line_at, searched) holds no line break
        for (;;) {
            if (stop.load(std::memory_order_relaxed) || cancelled())
                return out;
            const void* hit = std::memchr(buf.data() + searched, '\n', filled - searched);
            if (hit != nullptr) {
                const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - buf.data());
                if (skipping) {
                    skipping = false;
                } else {
                    take(std::string_view(buf.data() + line_at, nl - line_at), base + static_cast<std::int64_t>(line_at),
                         first_pending, out);
                    if (first_only && !first_pending)
                        return out;
                    if (!want_users && out.flat)
                        return out;
                }
                line_at = nl + 1;
                searched = line_at;
                if (base + static_cast<std::int64_t>(line_at) >= to)
                    return out;
                continue;
            }
            const std::int64_t read_at = base + static_cast<std::int64_t>(filled);
            std::int64_t n = 0;
            if (read_at < size) {
                // Keep the unfinished line at the front; a line longer than
                // the buffer doubles it.
                if (line_at > 0) {
                    std::memmove(buf.data(), buf.data() + line_at, filled - line_at);
                    base += static_cast<std::int64_t>(line_at);
                    filled -= line_at;
                    line_at = 0;
                }
                if (filled == buf.size())
                    buf.resize(buf.size() * 2);
                searched = filled;
                n = read_some(buf.data() + filled,
                              std::min<std::int64_t>(static_cast<std::int64_t>(buf.size() - filled), size - read_at),
                              base + static_cast<std::int64_t>(filled));
                filled += static_cast<std::size_t>(n);
            }
            if (n == 0) {
                // The end of the file (as of its stat): its last line has no
                // line break.
                if (!skipping && line_at < filled) {
                    PartResult open;
                    const std::int64_t start = base + static_cast<std::int64_t>(line_at);
                    take(std::string_view(buf.data() + line_at, filled - line_at), start, first_pending, open);
                    out.open_start = start;
                    out.open_seen = open.seen;
                    out.open_flat = open.flat;
                    out.open_user = !open.users.empty();
                }
                return out;
            }
        }
    }

    [[nodiscard]] bool cancelled() const noexcept
    {
        return cancel != nullptr && cancel->load(std::memory_order_relaxed);
    }

    void take(std::string_view line, std::int64_t start, bool& first_pending, PartResult& out) const
    {
        line = cut_terminators(line);
        if (!line.empty())
            take_line(line, start, want_users, first_pending, out);
    }

    std::int64_t read_some(char* into, std::int64_t count, std::int64_t at)
    {
        for (;;) {
            const ssize_t n = ::pread(fd, into, static_cast<std::size_t>(count), at);
            if (n >= 0) {
                bytes_read.fetch_add(n, std::memory_order_relaxed);
                return static_cast<std::int64_t>(n);
            }
            if (errno != EINTR)
                throw common::FileError(errno, "read", path);
        }
    }
};

/// Parts 0..count-1 of [from, scan.size), searched side by side on this
/// thread and the free threads of `pool`; `from` begins a line.
std::vector<PartResult> run_parts(LocalScan& scan, std::int64_t from, std::int64_t count, common::WorkerPool* pool)
{
    std::vector<PartResult> results(static_cast<std::size_t>(count));
    std::vector<std::function<void()>> jobs;
    const std::int64_t span = scan.size - from;
    for (std::int64_t i = 0; i < count; ++i) {
        jobs.emplace_back([&scan, &results, i, count, from, span] {
            const std::int64_t part_from = from + span * i / count;
            const std::int64_t part_to = from + span * (i + 1) / count;
            try {
                results[static_cast<std::size_t>(i)] = scan.run(part_from, part_to, false, false, i == 0);
            } catch (...) {
                scan.stop.store(true);
                throw;
            }
            // A probe's answer is known at its first flat row.
            if (!scan.want_users && results[static_cast<std::size_t>(i)].flat)
                scan.stop.store(true);
        });
    }
    common::run_jobs_beside(pool, std::move(jobs));
    return results;
}

/// What a pass over the lines from a line start to the end of the file told:
/// the lines a line break ends, and the last line apart when none ends it.
struct PassResult {
    bool seen = false;
    bool flat = false;
    std::vector<std::int64_t> users;
    std::int64_t whole_end = 0;  ///< where the lines a line break ends stop
    bool open_seen = false;
    bool open_flat = false;
    bool open_user = false;
};

PassResult pass_over(LocalScan& scan, std::int64_t from, bool first_pending, const ScanOptions& options)
{
    // Only the first part looks for the first row: that row is nearly
    // always the first line, which the first part parses whole.
    std::int64_t count = 1;
    if (options.pool != nullptr)
        count = std::clamp<std::int64_t>((scan.size - from) / std::max<std::int64_t>(options.min_part_bytes, 1), 1,
                                         SCAN_PARTS_MAX);
    std::vector<PartResult> parts;
    if (count == 1) {
        parts.push_back(scan.run(from, scan.size, first_pending, false, true));
    } else {
        // The first row, looked for on the caller's thread; its user turn
        // (if any) is found again by the first part.
        PartResult first;
        if (first_pending)
            first = scan.run(from, scan.size, true, true, true);
        parts = run_parts(scan, from, count, options.pool);
        first.users.clear();
        first.open_user = false;
        parts.push_back(std::move(first));
    }
    PassResult out;
    out.whole_end = scan.size;
    for (auto& part : parts) {
        out.seen = out.seen || part.seen;
        out.flat = out.flat || part.flat;
        out.users.insert(out.users.end(), part.users.begin(), part.users.end());
        if (part.open_start >= 0) {
            out.whole_end = part.open_start;
            out.open_seen = out.open_seen || part.open_seen;
            out.open_flat = out.open_flat || part.open_flat;
            out.open_user = out.open_user || part.open_user;
        }
    }
    return out;
}

/// Where the last line of [from, size) begins: just after its last line
/// break, else `from` (itself a line start). Reads backwards in blocks of
/// SCAN_RECORD_CHECK_BYTES.
std::int64_t last_line_start(LocalScan& scan, std::int64_t from)
{
    std::vector<char> buf(static_cast<std::size_t>(SCAN_RECORD_CHECK_BYTES));
    std::int64_t end = scan.size;
    while (end > from) {
        const std::int64_t begin = std::max(from, end - SCAN_RECORD_CHECK_BYTES);
        std::int64_t got = 0;
        while (got < end - begin) {
            const std::int64_t n = scan.read_some(buf.data() + got, end - begin - got, begin + got);
            if (n == 0)
                return from;  // the file shrank: the record is not written
            got += n;
        }
        for (std::int64_t i = end - begin; i > 0; --i) {
            if (buf[static_cast<std::size_t>(i - 1)] == '\n')
                return begin + i;
        }
        end = begin;
    }
    return from;
}

TranscriptScan scan_local(const std::filesystem::path& path, std::int64_t size, const ScanOptions& options)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw common::FileError(errno, "open", path);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    LocalScan scan;
    scan.fd = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw common::FileError(errno, "stat", path);
    if (!S_ISREG(st.st_mode))
        throw common::FileError(ENOENT, "open", path);
    scan.path = path;
    scan.size = size;
    scan.want_users = options.users;
    scan.cancel = options.cancel;

    // A kept record of an earlier pass spares the bytes it covers; a record
    // that no longer describes the file is passed over.
    const bool keep = options.record_dir.has_value() && options.users;
    const store_detail::ScanFileId file{path, static_cast<std::uint64_t>(st.st_dev),
                                        static_cast<std::uint64_t>(st.st_ino)};
    store_detail::ScanRecord joined;
    if (keep) {
        if (auto record = store_detail::load_scan_record(*options.record_dir, file, fd, size, scan.bytes_read))
            joined = std::move(*record);
    }
    const std::int64_t from = joined.size;
    if (options.defer_above && size - from > *options.defer_above) {
        TranscriptScan out;
        out.deferred = true;
        out.bytes_read = scan.bytes_read.load();
        return out;
    }

    // A fresh record is worth writing when the pass covers enough new
    // lines. Its end and digests are taken before the pass reads: a write
    // meanwhile that touches them makes the record fail its checks later,
    // where digests taken after the pass could vouch for bytes it never saw.
    std::optional<store_detail::ScanDigests> digests;
    std::int64_t record_end = from;
    if (keep && size - from >= options.record_min_bytes) {
        try {
            record_end = last_line_start(scan, from);
            if (record_end - from >= options.record_min_bytes)
                digests = store_detail::scan_record_digests(fd, path, record_end, scan.bytes_read);
        } catch (const std::exception& e) {
            store_detail::log().debug("scan record of {} not taken: {}", path.string(), e.what());
        }
    }

    PassResult pass;
    pass.whole_end = from;
    if (from < size)
        pass = pass_over(scan, from, !joined.seen, options);
    // A stopped pass saw only some of the lines: it tells nothing.
    if (scan.cancelled())
        throw ScanCancelled();
    joined.size = pass.whole_end;
    joined.seen = joined.seen || pass.seen;
    joined.flat = joined.flat || pass.flat;
    joined.user_offsets.insert(joined.user_offsets.end(), pass.users.begin(), pass.users.end());

    // The pass saw the lines end where the digests were taken (else the
    // file changed in between and nothing is kept).
    if (digests && pass.whole_end == record_end) {
        try {
            store_detail::keep_scan_record(*options.record_dir, file, joined, *digests);
        } catch (const std::exception& e) {
            store_detail::log().debug("scan record of {} not written: {}", path.string(), e.what());
        }
    }

    TranscriptScan out;
    out.seen = joined.seen || pass.open_seen;
    out.flat = joined.flat || pass.open_flat;
    out.user_offsets = std::move(joined.user_offsets);
    if (pass.open_user)
        out.user_offsets.push_back(pass.whole_end);
    out.bytes_read = scan.bytes_read.load();
    return out;
}

/// The same pass over any store's line reader.
TranscriptScan scan_lines(MetaStore& store, const std::string& rel, const ScanOptions& options)
{
    TranscriptScan out;
    PartResult part;
    bool first_pending = true;
    auto reader = store.iter_lines(rel);
    MetaLine line;
    while (reader->next(line)) {
        if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed))
            throw ScanCancelled();
        take_line(line.bytes, line.start, options.users, first_pending, part);
        if (!options.users && part.flat)
            break;
    }
    out.seen = part.seen;
    out.flat = part.flat;
    out.user_offsets = std::move(part.users);
    return out;
}

} // namespace

TranscriptScan store_detail::scan_transcript_of(MetaStore& store, const std::string& rel, const ScanOptions& options)
{
    std::optional<StatPair> stat = options.stat ? options.stat : store.stat(rel);
    // Nothing to stat: the line reader reports the file as it always has.
    if (!stat)
        return scan_lines(store, rel, options);
    if (stat->size <= 0)
        return {};
    // Only the plain local store is read directly: a store that wraps
    // another (or reaches a host) keeps its own reads.
    if (auto* local = dynamic_cast<LocalMetaStore*>(&store))
        return scan_local(local->map(rel), stat->size, options);
    return scan_lines(store, rel, options);
}

TranscriptScan scan_transcript(std::string_view task_id, const MetaRoot& root, const ScanOptions& options)
{
    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, root);
    const std::string rel = chat.transcript_rel();
    if (!options.stat && !chat.store->exists(rel))
        return {};
    return store_detail::scan_transcript_of(*chat.store, rel, options);
}

} // namespace quorv_ai_agent_vyn::control
