// The way back from a line rewrite cut short. An in-place rewrite of one
// line (LocalMetaStore::rewrite_line) first appends a copy of the new line at
// the end of the file, then writes it over the old line and cuts the copy
// off again. Between those steps the file holds the line twice, or a line
// half old and half new; a process killed there would leave it so for good.
// So before its first byte the rewrite leaves a note beside the file: where
// the line lies, how long the file was and where the copy goes. The next
// opener finishes the rewrite from the copy when the copy is whole, or cuts
// the torn copy off when it is not, and removes the note.
//
// The note is "." + the file's name + ".rewrite" in the file's folder, one
// line of text. The store never lists it as a chat (its name ends in
// neither ".jsonl" nor ".json").
//
// Threads: every call blocks; the caller holds the file's lock, so one
// rewrite or recovery of a file runs at a time in this process. A recovery
// runs before this process writes the file for the first time, so the notes
// it meets were left by a process that is gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace quorv_ai_agent_vyn::control::rewrite_intent {

/// Where a rewrite cut short leaves the file.
enum class Shape {
    /// The line ends the file: the file ends at start + the new line + "\n".
    Last,
    /// Lines follow it: the new line, padded with spaces to the old line's
    /// length, takes the old line's place, and the file keeps its size.
    Middle,
};

struct Intent {
    Shape shape = Shape::Middle;
    std::int64_t start = 0;    ///< the old line's first byte
    std::int64_t end = 0;      ///< just past the old line (its break excluded)
    std::int64_t size = 0;     ///< the file's size before the copy
    std::int64_t copy_at = 0;  ///< the copy's first byte; its "\n" is at copy_at + len
    std::int64_t len = 0;      ///< the new line's length without its break
    std::uint64_t print = 0;   ///< fingerprint of the new line (fingerprint())
};

/// The note's path for `file`.
[[nodiscard]] std::filesystem::path note_path(const std::filesystem::path& file);

/// A cheap fingerprint of `text`: its length and its first and last 4 KiB.
[[nodiscard]] std::uint64_t fingerprint(std::string_view text) noexcept;

/// Writes the note for a rewrite of `file` about to begin (not synced: it
/// guards against a killed process, as the rewrite's own writes do).
/// Throws common::FileError.
void leave(const std::filesystem::path& file, const Intent& intent);

/// Removes the note once the rewrite is done. Throws common::FileError
/// unless it is removed or was not there.
void clear(const std::filesystem::path& file);

enum class Outcome {
    None,       ///< no note
    Finished,   ///< the copy was whole: the new line is in its place
    RolledBack, ///< the copy was torn: the file is as it was before
    Settled,    ///< the rewrite had ended, or not begun: only the note went
    Stale,      ///< the file is no longer what the note describes: left as it is
};

/// Finishes or undoes the rewrite of `file` that a note describes, then
/// removes the note. A missing file only loses its note. Throws
/// common::FileError.
Outcome recover(const std::filesystem::path& file);

/// Cuts off the last line of `file` when it has no line break and does not
/// parse as JSON: the torn row of an append that never returned. True when
/// something was cut. A missing file is false. Throws common::FileError.
bool cut_torn_last_line(const std::filesystem::path& file);

} // namespace quorv_ai_agent_vyn::control::rewrite_intent
