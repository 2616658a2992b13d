// Chat store: bounded reads of large transcripts: the newest window, the
// torn-row test, the user-row index and byte-range pages.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include <algorithm>
#include <functional>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/async/pool_share.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/rewrite_intent.hpp"

namespace quorv_ai_agent_vyn::control {

namespace store_detail = chat_store_detail;

namespace {

constexpr std::int64_t SCAN_FIRST_STEP = 65536;
constexpr std::int64_t SCAN_MAX_STEP = 1048576;
constexpr std::int64_t SCAN_MAX_TOTAL = 16777216;
/// A parse job of the tail window: large enough that handing it to another
/// thread costs little beside its parse.
constexpr std::size_t PARSE_JOB_BYTES = 262144;
/// The tail window's newest bytes that a local store reads first: most
/// chats' newest turns fit, so the rest of a larger window (the first
/// paint's is 4 MiB) is never read.
constexpr std::int64_t TAIL_FIRST_BLOCK = 2097152;

/// The transcript's stat pair, from the caller or the store; nullopt when the
/// file is missing.
std::optional<StatPair> stat_of(MetaStore& store, const std::string& rel, std::optional<StatPair> given)
{
    if (given)
        return given;
    return store.stat_file(rel);
}

std::string_view rstrip_line_ends(std::string_view s)
{
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

/// False only for a line that cannot hold a row whose "kind" is "user": the
/// pre-filter's literal member, or a "\u" escape that could spell the key
/// or the value (a prefix of either, quote included, right before it).
bool may_be_user_row(std::string_view line) noexcept
{
    if (has_user_kind(line))
        return true;
    static constexpr std::string_view PREFIXES[] = {"\"", "\"k", "\"ki", "\"kin", "\"u", "\"us", "\"use"};
    for (std::size_t at = line.find("\\u"); at != std::string_view::npos; at = line.find("\\u", at + 1)) {
        const std::string_view before = line.substr(0, at);
        for (const std::string_view prefix : PREFIXES) {
            if (before.ends_with(prefix))
                return true;
        }
    }
    return false;
}

/// The window's lines, with the user turns found among them.
struct TailLines {
    std::vector<MetaLine> lines;
    std::vector<std::size_t> user_lines;  ///< newest first
    std::vector<RowPtr> user_rows;        ///< the parsed rows of user_lines
};

/// The lines of [start, end of file) through the store's line reader. With
/// `whole_only` the first line is left out when it may have begun before
/// `start`: the read begins a byte early, so a line that begins at `start`
/// comes whole after the empty line of the "\n" before it.
TailLines read_window_lines(MetaStore& store, const std::string& rel, std::int64_t start, bool whole_only)
{
    TailLines out;
    const std::int64_t from = whole_only ? start - 1 : start;
    auto reader = store.iter_lines(rel, {.start_byte = from, .end_byte = std::nullopt});
    MetaLine line;
    while (reader->next(line)) {
        if (whole_only && line.start == from && out.lines.empty())
            continue;
        out.lines.push_back(std::move(line));
    }
    return out;
}

/// Up to `turns` user turns from the newest line back, parsed: only lines
/// that can be user turns are parsed, and their rows are kept for the
/// paint. The window's first line is usually the rest of a row and fails to
/// parse; it is skipped like any broken line.
void find_user_turns(TailLines& window, std::size_t turns)
{
    for (std::size_t i = window.lines.size(); i-- > 0 && window.user_lines.size() < turns;) {
        if (!may_be_user_row(window.lines[i].bytes))
            continue;
        ParsedLine parsed = parse_json_line(window.lines[i].bytes);
        if (parsed.row && is_user_turn(*parsed.row)) {
            window.user_lines.push_back(i);
            window.user_rows.push_back(std::move(parsed.row));
        }
    }
}

} // namespace

TailWindow load_transcript_tail(std::string_view task_id, const MetaRoot& root, const TailOptions& options)
{
    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, root);
    MetaStorePtr store = chat.store;
    std::string rel = chat.transcript_rel();
    std::optional<StatPair> stat = stat_of(*store, rel, options.stat);
    if (!stat || stat->size <= 0)
        return {};
    const std::int64_t size = stat->size;
    if (size <= options.max_bytes)
        return {.rows = load_transcript(task_id, MetaRoot{store}, stat), .truncated = false,
                .first_user_start = size};

    const std::int64_t start = std::max<std::int64_t>(0, size - options.max_bytes);
    const std::size_t turns = static_cast<std::size_t>(std::max(options.max_turns, 1));
    // The cut is the max_turns-th user turn from the newest, so the user
    // turns are looked for from the window's end: the lines older than the
    // cut, most of a window of large turns, are neither searched nor parsed.
    // On a local store the window's newest TAIL_FIRST_BLOCK bytes are read
    // first; only when they hold fewer user turns is the whole window read.
    // (A store on a host reads the whole window in one command, where a
    // second read would cost a round trip.)
    TailLines window;
    if (store->root_path() && size - start > TAIL_FIRST_BLOCK) {
        window = read_window_lines(*store, rel, size - TAIL_FIRST_BLOCK, true);
        find_user_turns(window, turns);
        if (window.user_lines.size() < turns)
            window = TailLines{};
    }
    if (window.lines.empty()) {
        window = read_window_lines(*store, rel, start, false);
        find_user_turns(window, turns);
    }
    const std::vector<MetaLine>& lines = window.lines;
    const std::vector<std::size_t>& user_lines = window.user_lines;
    std::vector<RowPtr>& user_rows = window.user_rows;
    TailWindow out{.rows = {}, .truncated = true, .first_user_start = size};
    std::size_t cut = 0;  // the first line painted
    if (!user_lines.empty()) {
        cut = user_lines.back();
        out.first_user_start = lines[cut].start;
    }
    // The rows from the cut on, the user turns already parsed. The other
    // lines are parsed in runs of about PARSE_JOB_BYTES, on this thread and
    // the pool's free ones, each into its own slots.
    std::vector<RowPtr> slots(lines.size() - cut);
    for (std::size_t k = 0; k < user_lines.size(); ++k)
        slots[user_lines[k] - cut] = std::move(user_rows[k]);
    std::vector<std::function<void()>> jobs;
    for (std::size_t i = cut; i < lines.size();) {
        const std::size_t first = i;
        std::size_t bytes = 0;
        for (; i < lines.size() && bytes < PARSE_JOB_BYTES; ++i)
            bytes += lines[i].bytes.size();
        jobs.emplace_back([&lines, &slots, cut, first, last = i] {
            for (std::size_t j = first; j < last; ++j) {
                if (!slots[j - cut])
                    slots[j - cut] = parse_json_line(lines[j].bytes).row;
            }
        });
    }
    if (jobs.size() > 1) {
        common::run_jobs_beside(options.pool, std::move(jobs));
    } else if (!jobs.empty()) {
        jobs.front()();
    }
    for (RowPtr& row : slots) {
        if (row)
            out.rows.push_back(std::move(row));
    }
    window = TailLines{};
    // Trimming pays off after a parse of many megabytes; the window parsed
    // only its own bytes, however large the file, and a trim after every
    // small window would cost more than the read (the next parse faults the
    // returned pages back in).
    if (size - start > TRANSCRIPT_CACHE_MAX_FILE_BYTES)
        release_heap();
    return out;
}

std::string tail_last_row_bytes(MetaStore& store, std::string_view rel, std::int64_t size)
{
    std::int64_t end = size;
    std::int64_t step = SCAN_FIRST_STEP;
    std::int64_t total = 0;
    std::string after;  // the bytes of [end, size) read so far
    // At most 20 reads: the total cap stops the walk.
    while (end > 0) {
        std::int64_t start = std::max<std::int64_t>(0, end - step);
        std::string chunk = store.read_range(rel, start, end);
        if (std::size_t nl = chunk.rfind('\n'); nl != std::string::npos) {
            std::string row = chunk.substr(nl + 1) + after;
            return std::string(rstrip_line_ends(row));
        }
        total += static_cast<std::int64_t>(chunk.size());
        if (start == 0)
            return std::string(rstrip_line_ends(chunk + after));
        if (total >= SCAN_MAX_TOTAL)
            return std::string(rstrip_line_ends(chunk));
        after = chunk + after;
        step = std::min(step * 2, SCAN_MAX_STEP);
        end = start;
    }
    return {};
}

bool transcript_tail_torn(std::string_view task_id, const MetaRoot& root, const TornOptions& options)
{
    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, root);
    MetaStorePtr store = chat.store;
    std::string rel = chat.transcript_rel();
    std::optional<StatPair> stat = options.stat;
    std::string tail;
    try {
        if (!stat) {
            // The stat and the tail together: one round trip on a host.
            auto both = store->stat_and_tail(rel, options.max_bytes);
            if (!both)
                return false;
            stat = both->first;
            tail = std::move(both->second);
        } else if (stat->size > 0) {
            tail = store->read_tail(rel, std::min(options.max_bytes, stat->size));
        }
    } catch (const std::exception& e) {
        if (!is_backend_missing(e))
            throw;
        return false;
    }
    if (stat->size <= 0)
        return false;
    const std::int64_t size = stat->size;
    if (!tail.empty() && tail.back() == '\n')
        return false;
    std::string last;
    if (options.max_bytes < size) {
        last = tail_last_row_bytes(*store, rel, size);
    } else {
        std::string text = common::rstrip(common::decode_utf8_replace(tail));
        std::size_t nl = text.rfind('\n');
        last = common::strip(nl == std::string::npos ? std::string_view(text)
                                                      : std::string_view(text).substr(nl + 1));
    }
    if (last.empty())
        return false;
    return !rewrite_intent::parses_as_json(last);
}

std::vector<std::int64_t> scan_transcript_user_offsets(std::string_view task_id, const MetaRoot& root,
                                                       std::optional<StatPair> stat)
{
    return scan_transcript(task_id, root, ScanOptions{.stat = stat, .users = true, .pool = nullptr}).user_offsets;
}

Rows load_transcript_range(std::string_view task_id, const MetaRoot& root, const RangeOptions& options)
{
    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, root);
    MetaStorePtr store = chat.store;
    std::string rel = chat.transcript_rel();
    Rows rows;
    auto reader = store->iter_lines(rel, {.start_byte = options.start_byte, .end_byte = options.end_byte});
    MetaLine line;
    while (reader->next(line)) {
        ParsedLine parsed = parse_json_line(line.bytes);
        if (parsed.row)
            rows.push_back(std::move(parsed.row));
    }
    return rows;
}

} // namespace quorv_ai_agent_vyn::control
