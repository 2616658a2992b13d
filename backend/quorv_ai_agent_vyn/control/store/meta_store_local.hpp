// The meta store on the local disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quorv_ai_agent_vyn/control/store/meta_store_interface.hpp"

namespace quorv_ai_agent_vyn::control {

/// The meta tree on the local disk. Takes no locks and holds nothing between
/// calls (a line reader holds its file open until it ends or is dropped).
class LocalMetaStore : public MetaStore {
public:
    /// `root` made absolute with links resolved; the meta root is that path
    /// when its last segment is ".plimo", else that path joined with
    /// ".plimo", and is created with its parents. Writes refuse (ENOENT)
    /// once the folder above the meta root is gone, rather than making it
    /// again. Throws common::FileError.
    explicit LocalMetaStore(const std::filesystem::path& root);

    [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }

    /// The resolved file path of `rel` (links followed); throws
    /// MetaPathError unless it lies strictly under the root.
    [[nodiscard]] std::filesystem::path map(std::string_view rel) const;

    /// "local:" + the meta root.
    [[nodiscard]] std::string id() const override;
    [[nodiscard]] std::optional<std::filesystem::path> root_path() const override;

    bool exists(std::string_view rel) override;
    /// Errors of the file system unchanged (common::FileError).
    std::string read_bytes(std::string_view rel) override;
    /// Replace: temporary file ".plimo-meta.<random>.tmp" (mode 0600) beside
    /// the target, fsynced, renamed over it. Append: one write, no fsync; a
    /// created file gets mode 0600. Throws common::FileError.
    void write_bytes(std::string_view rel, std::string_view data,
                     WriteMode mode = WriteMode::Replace) override;
    /// Links followed; a directory answers too.
    std::optional<StatPair> stat(std::string_view rel) override;
    std::string read_head(std::string_view rel, std::int64_t max_bytes) override;
    std::string read_tail(std::string_view rel, std::int64_t max_bytes) override;
    /// One seek and one bounded read. A missing file is not-found.
    std::string read_range(std::string_view rel, std::int64_t start_byte, std::int64_t end_byte) override;
    /// read_range into `out`, whose memory is reused: a caller that reads a
    /// large range again and again keeps one buffer instead of paying the
    /// page faults of a fresh one each time. Sized once from the file's size.
    void read_range_into(std::string_view rel, std::int64_t start_byte, std::int64_t end_byte, std::string& out);
    /// Builds the new file beside the old one through common::atomic_write_with:
    /// the unchanged bytes are copied inside the kernel, only `replacement`
    /// passes through memory; then fsync, rename and a directory fsync, as
    /// write_bytes Replace. The file keeps its permission bits.
    void replace_range(std::string_view rel, std::int64_t start_byte, std::int64_t end_byte,
                       std::string_view replacement) override;
    /// Rewrites one line of an existing file in place, without copying the
    /// file, for a caller that holds the file's lock. The line's bytes are
    /// [start, end) (its line break after `end` stays); `text` is the new
    /// line without a break. A kill at any moment leaves a complete copy of
    /// the old or the new line readable, and every other line as it was:
    ///  - the last line of the file: the new line is appended after a blank
    ///    gap that keeps it clear of the old line's place, copied over that
    ///    place, and the file is cut after it;
    ///  - a line others follow: a copy of the new line is appended, the new
    ///    line padded with spaces overwrites the old one, and the file is
    ///    cut back to its size; false (nothing written) when `text` is
    ///    longer than the old line.
    /// Readers that meet the moment between see the line twice (or a broken
    /// line where the old one was) and keep the complete copy. A range
    /// outside the file throws std::out_of_range.
    /// Each rewrite leaves a note beside the file while it runs
    /// (rewrite_intent), so that the next opener after a kill finishes it
    /// or undoes it (recover_after_crash) rather than leaving the moment
    /// between for good.
    bool rewrite_line(std::string_view rel, std::int64_t start, std::int64_t end, std::string_view text);
    /// rewrite_line on a file the caller has resolved with map() and holds
    /// open for reading and writing as `fd` (`path` names it in errors):
    /// the name is not resolved or opened again.
    static bool rewrite_line_open(int fd, const std::filesystem::path& path, std::int64_t start, std::int64_t end,
                                  std::string_view text);
    /// Streams one physical line at a time. Blank lines (empty or only
    /// "\r") are skipped. A line that ends in "\n" ends where the next one
    /// begins; the line that uses up an end_byte window ends just past its
    /// produced bytes (no terminator counted). A missing file is not-found
    /// at the first next().
    std::unique_ptr<MetaLineReader> iter_lines(std::string_view rel, IterLinesOptions opts = {}) override;
    std::vector<std::string> listdir(std::string_view rel) override;
    /// Regular files only (links to them followed); one directory scan.
    std::map<std::string, StatPair> list_stat(std::string_view rel) override;
    /// A directory is refused with common::FileError.
    void remove(std::string_view rel) override;
    /// append_line for a file of JSON rows that the store itself writes (a
    /// transcript, a run's blobs): a last line that has no break and does
    /// not parse, the torn row of a write that failed part way, is cut off
    /// first, so that it never ends up between two rows. One open, one
    /// write. Throws common::FileError.
    void append_row(std::string_view rel, std::string_view line);
    /// Finishes or undoes a line rewrite of `rel` that a killed process cut
    /// short. A torn last row stays: it tells the history that the chat
    /// needs its repair, and the next append cuts it off. For a caller that
    /// holds the file's lock, before this process writes the file. Throws
    /// common::FileError.
    void recover_after_crash(std::string_view rel);

private:
    std::filesystem::path root_;
};

} // namespace quorv_ai_agent_vyn::control
