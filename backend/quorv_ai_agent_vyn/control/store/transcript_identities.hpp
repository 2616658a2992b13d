// Chat store: the identities spelt in the lines of a local transcript before
// its tail window ("id" and "run_id" values), and whether a line there may
// hold a row of the older flat layout, kept in memory per file, so that a
// gap resynchronisation that must know whether an imported row names a row
// far back, and an upsert whose row is not in the tail, read only the bytes
// appended since the last one.
//
// A file's record holds, for each value its pass met in [0, E) (E a line
// start), the first and the last offset it was met at, the same of the
// values spelt with an escape (such a value may be any), and of the "kind"
// members that may name a flat row. A first offset may be earlier than the
// file's, a last one later, never the other way. It is kept for the file
// (device, inode and birth time) while the file still holds at least E bytes
// with the first and the last 4 KiB before E as they were, and every in-place
// rewrite of one of its lines by this process adds the new line's values
// (LocalMetaStore::rewrite_line): a record may then name more than the file
// does, never less. The store changes a transcript otherwise only by
// appending (after E) and by replacing the whole file through a rename (a new
// file); a replacement that keeps the old bytes around one rewritten row
// (a row outgrowing its line, a run's final row written durably) gives the
// new file a record moved from the old one's (note_replaced); any other
// leaves the new file without one.
// Without a birth time from the file system nothing is kept.
//
// A long chat's record holds its values far behind its end compactly: each
// as part of a digest and its first offset, with one last offset for a
// group of values met near one another, so that such a value is told of
// with a later last offset than its own (and a value never met may, rarely,
// read as met: a "may" that costs the caller a read, never a row missed).
//
// A record may also be kept in a folder for the next process (see
// keep_records_in), with the same checks when it is read back; a rewrite in
// place of a line it tells of removes it before the rewrite's first byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quorv_ai_agent_vyn::common {
class WorkerPool;
}

namespace quorv_ai_agent_vyn::control::transcript_identities {

/// Calls `fn(value, at, escaped)` for each value of an "id" or "run_id"
/// member anywhere in `text` (`at` the member's offset in `text`; `escaped`
/// when the value is a string spelt with an escape, or unfinished, and
/// `value` empty). Stops, returning true, when `fn` returns true.
bool visit_values(std::string_view text, const std::function<bool(std::string_view, std::size_t, bool)>& fn);

/// True when `text` may name one of `values`: a value among them, or one
/// spelt with an escape.
bool may_name_any(std::string_view text, const std::unordered_set<std::string>& values);

/// True when `text` may hold a row of the older flat layout: a "kind" member
/// whose value is "thinking", "tool" or "assistant", or is spelt with an
/// escape.
bool may_hold_flat_row(std::string_view text);

/// True when a line of the file at `path` before `end` (a line start) may
/// name one of `values`, or when the file cannot be read to tell. Reads only
/// the bytes before `end` that the file's record does not cover, and leaves
/// the record covering them. The caller holds the file's write lock. A long
/// stretch is read in parts side by side on the caller's thread and the
/// free threads of `pool` (none when it is null).
bool prefix_may_name_any(const std::filesystem::path& path, std::int64_t end,
                         const std::unordered_set<std::string>& values, common::WorkerPool* pool = nullptr);

/// prefix_may_name_any on the open file `fd`; with `or_flat_row` also true
/// when a line before `end` may hold a flat row (may_hold_flat_row).
bool prefix_may_name_any(int fd, std::int64_t end, const std::unordered_set<std::string>& values,
                         bool or_flat_row = false, common::WorkerPool* pool = nullptr);

/// What the lines of a file before a line start `end` tell of some values.
struct PrefixLook {
    /// False when no line before `end` may name one of the values (nor hold
    /// a flat row, when asked).
    bool may = true;
    /// When `may`: an offset before `end` in the newest line that may, such
    /// that no line after that one and before `end` may; -1 when not known.
    std::int64_t newest = -1;
};

/// prefix_may_name_any on the open file `fd`, telling also where the newest
/// line that may name one of `values` is, when the file's record knows.
PrefixLook look_before(int fd, std::int64_t end, const std::unordered_set<std::string>& values,
                       bool or_flat_row = false, common::WorkerPool* pool = nullptr);

/// The file open as `from` is being replaced by the one open as `to`
/// (written whole, to be renamed over it): bytes [0, start) of the old
/// file, then `text`, then the old bytes from `end` on. A record of `from`
/// gives `to` one, moved accordingly, without reading the file; the old
/// file's own record is dropped, as a pass that has it out drops it. The
/// caller holds the file's write lock.
void note_replaced(int from, int to, std::int64_t start, std::int64_t end, std::string_view text) noexcept;

/// An in-place rewrite of the open file `fd` wrote `text` at `start`: its
/// values join the file's record, if there is one.
void note_rewrite(int fd, std::int64_t start, std::string_view text) noexcept;

/// How many bytes the passes of prefix_may_name_any have read so far, in
/// all (for tests and benchmarks).
std::int64_t bytes_scanned() noexcept;

/// How many values the records held in memory tell of, in all (for tests
/// and benchmarks).
std::size_t values_held() noexcept;

/// About how many bytes the records held in memory take, in all (for tests
/// and benchmarks).
std::size_t bytes_held() noexcept;

/// Drops every record held in memory (those kept in a folder stay).
void forget_all() noexcept;

/// Where records that tell of large stretches (8 MiB more than the one kept
/// before) are kept for later processes, one file per transcript, or
/// nowhere (nullopt, the default). A kept record is sound only while every
/// rewrite in place of its transcript is told to note_rewrite of a process
/// that keeps records in the same folder: the process that holds the
/// instance lock sets it, before any store is used.
void keep_records_in(std::optional<std::filesystem::path> dir);

} // namespace quorv_ai_agent_vyn::control::transcript_identities
