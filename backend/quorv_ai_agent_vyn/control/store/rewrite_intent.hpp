// The way back from a line rewrite cut short. An in-place rewrite of one
// line (LocalMetaStore::rewrite_line) first appends a copy of the new line at
// the end of the file, then writes it over the old line and cuts the copy
// off again. Between those steps the file holds the line twice, or a line
// half old and half new; a process killed there would leave it so for good.
// So before its first byte the rewrite leaves a note beside the file: where
// the line lies, how long the file was and where the copy goes. The next
// opener finishes the rewrite from the copy when the copy is whole, or cuts
// the torn copy off when it is not, and marks the note done.
//
// The note is "." + the file's name + ".rewrite" in the file's folder: one
// record of text of a fixed size, overwritten by each rewrite, so that it
// is never torn and never left longer than what was written last. The store
// never lists it as a chat (its name ends in neither ".jsonl" nor ".json").
//
// Threads: every call blocks; the caller holds the file's lock, so one
// rewrite or recovery of a file runs at a time in this process. A recovery
// runs before this process writes the file for the first time, so the notes
// it meets were left by a process that is gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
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
    std::uint64_t inode = 0;   ///< the file's: a file replaced since is not the one described
    /// The copy's first bytes (at most HEAD_BYTES): a torn copy is cut off
    /// only when it begins with them.
    std::string head;
};

inline constexpr std::size_t HEAD_BYTES = 32;

/// The note's path for `file`.
[[nodiscard]] std::filesystem::path note_path(const std::filesystem::path& file);

/// A cheap fingerprint of `text`: its length and its first and last 4 KiB.
[[nodiscard]] std::uint64_t fingerprint(std::string_view text) noexcept;

/// The note of one rewrite, from just before its first byte to its end.
/// The note file stays beside the chat between rewrites, marked done, so
/// that a rewrite costs two small writes to it and no change of folder.
class Note {
public:
    /// Writes the note (not synced: it guards against a killed process, as
    /// the rewrite's own writes do). Throws common::FileError.
    Note(const std::filesystem::path& file, const Intent& intent);
    Note(const Note&) = delete;
    Note& operator=(const Note&) = delete;
    /// A rewrite that did not reach done() (it threw part way) is finished
    /// or undone at once, as the next opener would.
    ~Note();
    /// Marks the rewrite done. Throws common::FileError.
    void done();

private:
    std::filesystem::path file_;
    int fd_ = -1;
};

/// Removes the note file of `file`, if any (the chat is deleted).
void remove_note(const std::filesystem::path& file) noexcept;

enum class Outcome {
    None,       ///< no rewrite was cut short
    Finished,   ///< the copy was whole: the new line is in its place
    RolledBack, ///< the copy was torn: the file is as it was before
    Settled,    ///< the rewrite had ended, or not begun: only the note changed
    Stale,      ///< the file is no longer what the note describes: left as it is
};

/// Finishes or undoes the rewrite of `file` that a note describes, then
/// marks the note done. A missing file only settles its note. Throws
/// common::FileError.
Outcome recover(const std::filesystem::path& file);

/// Whether a last line without its break is a whole row: it parses as JSON
/// once invalid UTF-8 is replaced (any value, as an older file may hold).
/// The one rule of the torn-row test and of the cut below.
[[nodiscard]] bool parses_as_json(std::string_view bytes);

/// Cuts off the last line of the file open for reading and writing as `fd`
/// (`file` names it in messages) when it has no line break and does not
/// parse (parses_as_json): the torn row of an append that never returned.
/// Returns the file's size after. Throws common::FileError.
std::int64_t cut_torn_last_line(int fd, const std::filesystem::path& file);

} // namespace quorv_ai_agent_vyn::control::rewrite_intent
