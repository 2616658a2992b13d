// Pieces the chat store's source files share; not for other modules.
#pragma once

#include <string.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <spdlog/logger.h>

#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

namespace quorv_ai_agent_vyn::control::chat_store_detail {

spdlog::logger& log();

/// One chat in one store, both taken from one reading of the active chat.
struct ChatTarget {
    MetaStorePtr store;
    std::string task_id;  ///< the given id or the active one, trimmed and checked; "" for none
    /// The chat's files; an empty id names the legacy single files (no
    /// second look at the active chat).
    [[nodiscard]] std::string transcript_rel() const;
    [[nodiscard]] std::string task_state_rel() const;
    [[nodiscard]] std::string subagents_rel() const;
};

/// `task_id` (else the active id) and the store of `root` (else the active
/// one, as resolve_chat_store) from one snapshot. Throws
/// common::UnsafeIdError for an id that cannot be a file name.
ChatTarget resolve_chat(std::string_view task_id, const MetaRoot& root);

/// The operations an upsert or a resynchronisation chains on one chat, on
/// the chat it resolved once: an empty task id (the single legacy
/// transcript) is never looked up again, so a switch of the active chat in
/// between cannot send a later step to another file.
/// load_transcript, the conversion it may run, and its caching:
Rows load_transcript_of(const ChatTarget& chat, std::optional<StatPair> stat = std::nullopt);
/// migrate_transcript_v2 on the resolved chat.
Rows migrate_transcript_of(const Rows& items, const ChatTarget& chat, std::optional<StatPair> read_at);
/// scan_transcript on the file `rel` of `store`; without a stat pair in
/// `options` the store is asked, and a file it cannot stat is left to the
/// line reader (which reports a missing one).
TranscriptScan scan_transcript_of(MetaStore& store, const std::string& rel, const ScanOptions& options);

/// What a finished pass told of the whole lines of a local transcript in
/// [0, size), kept so that a later pass reads only what follows.
struct ScanRecord {
    std::int64_t size = 0;  ///< a line start (0, or just after a line break)
    bool seen = false;
    bool flat = false;
    std::vector<std::int64_t> user_offsets;
};
/// The file a record describes.
struct ScanFileId {
    std::filesystem::path path;  ///< absolute
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
};
/// `dir` / (32 hex digits of a digest of path, device and inode) ".scan".
std::filesystem::path scan_record_path(const std::filesystem::path& dir, const ScanFileId& file);
/// Digests of the file's first min(size, SCAN_RECORD_CHECK_BYTES) bytes and
/// of as many before `size`.
struct ScanDigests {
    std::string head;
    std::string before;
};
/// The digests of the file open as `fd` (`path` names it in errors) for a
/// record ending at `size`; nullopt when the file is shorter. The bytes
/// count in `read`. Throws common::FileError when a read fails.
std::optional<ScanDigests> scan_record_digests(int fd, const std::filesystem::path& path, std::int64_t size,
                                               std::atomic<std::int64_t>& read);
/// The record of `file` kept in `dir`, when it is whole, of this version,
/// about this path, device and inode, no longer than `size`, and both
/// checked regions of the file open as `fd` still hold the bytes it was
/// taken from; else nullopt. Never throws. The regions' bytes count in `read`.
std::optional<ScanRecord> load_scan_record(const std::filesystem::path& dir, const ScanFileId& file, int fd,
                                           std::int64_t size, std::atomic<std::int64_t>& read);
/// Writes the record of `file` with `digests` into `dir` (created 0700; the
/// record 0600, replaced atomically), then removes the least recently
/// written records beyond SCAN_RECORDS_MAX. Throws on failure.
void keep_scan_record(const std::filesystem::path& dir, const ScanFileId& file, const ScanRecord& record,
                      const ScanDigests& digests);

/// A task state save made as one write of a group: the merged state, its
/// text, and the write (a range check against the text this process last
/// wrote, else a replacement after a read of the file).
struct PlannedState {
    std::string key;  ///< the file's lock key
    std::string rel;
    std::string text;
    boost::json::object state;
    MetaWrite write;
};
/// save_task_state's merge, planned under the file's lock without writing;
/// nullopt when the id (after fall-back) is empty. The last written text is
/// taken: a plan whose write is not made leaves the next save to read.
std::optional<PlannedState> plan_task_state(const MetaStorePtr& store, std::string_view task_id,
                                            const boost::json::object& fields);
/// Keeps the planned text as the state's last written one.
void note_task_state_written(PlannedState& plan);

/// replace_transcript on the resolved chat.
void replace_transcript_of(const Rows& items, const ChatTarget& chat);

/// A value's text form as the store reads fields: a string as it is, an
/// empty value (null, false, 0, "", [], {}) as "", anything else as JSON.
std::string text_of(const boost::json::value* v);
std::string text_of_field(const Row& row, std::string_view key);

/// True for any operating-system error (std::system_error and kin).
bool is_os_error(const std::exception& e) noexcept;

/// Appends `line` (ending in "\n") to `rel` holding the file's lock; when the
/// file's last byte is not "\n" a "\n" goes first, so a row that lost its
/// line end is never glued to the new one.
void append_line_locked(MetaStore& store, std::string_view rel, const std::string& line);

/// Another machine changed the file between this process's read of it and
/// its write (an SSH host's conditional write found other bytes): the write
/// is not made, and the caller reads the file again and recomputes.
class StaleFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// How often a write that finds its file changed under it reads it again
/// before it gives up (MetaWriteError): another machine would have to
/// write the same file this often in the meantime.
inline constexpr int STALE_RETRIES = 50;

/// Appends `line` (ending in "\n") to `rel` while the file is still `size`
/// bytes long and ends with `last` (its last byte as read; empty when
/// the file is empty or missing), starting a line of its own when that
/// byte is not "\n". An SSH host checks and appends under its write lock
/// (MetaStore::replace_range_if of the last byte); throws StaleFileError
/// when the file changed. Other stores append as append_line_locked. The
/// caller holds the file's lock.
void append_line_if_unchanged(MetaStore& store, std::string_view rel, std::int64_t size, std::string_view last,
                              const std::string& line);

/// Replaces the whole file `rel` with `content` while it still holds `read`
/// (nullopt: it was missing) on an SSH host; StaleFileError when it does
/// not. Other stores replace as write_bytes. The caller holds the file's
/// lock.
void replace_if_unchanged(MetaStore& store, std::string_view rel, const std::optional<std::string>& read,
                          const std::string& content);

/// resync_transcript's merge of `incoming` into the chat's transcript,
/// written whole; on an SSH host only over the bytes the merge was made
/// from (read again when another machine changed them). The caller holds
/// the file's lock.
Rows merge_into_transcript(const ChatTarget& chat, const Rows& incoming);

/// The file's bytes, or nullopt when it is missing.
std::optional<std::string> read_if_present(MetaStore& store, std::string_view rel);

/// Whether a row rewritten from its place on gets room to grow: a
/// streaming run's row, upserted again and again, is padded with as many
/// spaces as it has bytes, so that its next upserts fit in place.
enum class RowRoom { None, Grow };

/// Replaces the line [start, end) of the local transcript `rel` (its
/// break, when it has one, stays after `end`) with `text` (a serialised row
/// without its break), when `text` does not fit where the row stands and
/// other rows follow it: the rows before it and after it are copied
/// unchanged around the new one, in the kernel where it allows, into a
/// temporary file that then replaces the transcript. A reader sees the old
/// chat or the new one, never a torn one. `terminated`: the stored line
/// ends in "\n" (else one is added). Returns the bytes now at the row's
/// place without the break (the row and its spaces). The caller holds the
/// file's lock.
std::size_t rewrite_from_row(LocalMetaStore& local, std::string_view rel, std::int64_t start, std::int64_t end,
                             std::string_view text, bool terminated, RowRoom room);

/// The copy inside the kernel rewrite_from_row makes (copy_file_range's
/// form). Tests put in a refusing one to take the buffered way; returns the
/// one in place before.
using KernelCopy = ssize_t (*)(int, off64_t*, int, off64_t*, std::size_t, unsigned int);
KernelCopy set_kernel_copy(KernelCopy copy) noexcept;

/// Splits at "\n", "\r\n" and a lone "\r" and parses each line; `broken`
/// counts the lines that are not JSON.
Rows parse_all_lines(std::string_view bytes, int& broken);

/// The JSON objects of a JSON-lines file's bytes, one per line in file
/// order: invalid UTF-8 replaced, blank lines, unparsable lines (a torn
/// row) and values that are not objects skipped.
std::vector<boost::json::object> object_lines(std::string_view bytes);

/// A copy of `item` whose "id" (a new UUID) and "ts" (now) are set where
/// absent or empty; an empty field keeps its place, a missing one is added.
Row filled_row(const Row& item);
/// True when "id" and "ts" are both set: filled_row would copy for nothing.
bool has_stamps(const Row& row) noexcept;

/// True when the bytes of `needle` occur in `hay`.
inline bool contains_bytes(std::string_view hay, std::string_view needle)
{
    return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

/// The byte pre-filters' one search: for each `key` (quotes included) in
/// `line` followed by optional ASCII white space, ':' and optional white
/// space, calls `fn` with the rest of the line from there, until `fn`
/// returns true.
template <class F>
void for_each_member_value(std::string_view line, std::string_view key, F&& fn)
{
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t pos = 0;
    while ((pos = line.find(key, pos)) != std::string_view::npos) {
        std::size_t i = pos + key.size();
        while (i < line.size() && space(line[i]))
            ++i;
        if (i < line.size() && line[i] == ':') {
            ++i;
            while (i < line.size() && space(line[i]))
                ++i;
            if (fn(line.substr(i)))
                return;
        }
        pos += 1;
    }
}

/// The row's "kind" when it is a string, else "".
std::string_view kind_of(const Row& row) noexcept;

} // namespace quorv_ai_agent_vyn::control::chat_store_detail
