// Chat store: the identities spelt in the lines of a local transcript before
// its tail window ("id" and "run_id" values), and whether a line there may
// hold a row of the older flat layout, kept in memory per file, so that a
// gap resynchronisation that must know whether an imported row names a row
// far back, and an upsert whose row is not in the tail, read only the bytes
// appended since the last one.
//
// A file's record holds, for each value its pass met in [0, E) (E a line
// start), the first offset it was met at, the first offset of a value
// spelt with an escape (such a value may be any), and the first offset of a
// "kind" member that may name a flat row. It is kept for the file
// (device, inode and birth time) while the file still holds at least E bytes
// with the first and the last 4 KiB before E as they were, and every in-place
// rewrite of one of its lines by this process adds the new line's values
// (LocalMetaStore::rewrite_line): a record may then name more than the file
// does, never less. The store changes a transcript otherwise only by
// appending (after E) and by replacing the whole file through a rename (a new
// file). A replacement that copies the bytes before E unchanged (a run's
// final row written durably, LocalMetaStore::replace_range) hands the
// record on to the new file; any other leaves the new file without one.
// Without a birth time from the file system nothing is kept.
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
/// whose value is "thinking", "tool" or "assistant".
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

/// An in-place rewrite of the open file `fd` wrote `text` at `start`: its
/// values join the file's record, if there is one.
void note_rewrite(int fd, std::int64_t start, std::string_view text) noexcept;

/// The open file `old_fd` is being replaced by the file open as `new_fd`,
/// which holds the same bytes before `start`: a record of the old file that
/// tells of no byte from `start` on is the new file's record from now on
/// (else it is dropped). The caller holds the file's write lock.
void note_replaced(int old_fd, int new_fd, std::int64_t start) noexcept;

/// How many bytes the passes of prefix_may_name_any have read so far, in
/// all (for tests and benchmarks).
std::int64_t bytes_scanned() noexcept;

/// How many values the records held in memory tell of, in all (for tests
/// and benchmarks).
std::size_t values_held() noexcept;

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
