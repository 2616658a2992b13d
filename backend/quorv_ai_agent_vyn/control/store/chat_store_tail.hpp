// The chat store's reads of a transcript's end and its pages, its appends,
// the run blob files and the legacy single transcript.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/control/store/chat_store_files.hpp"

namespace quorv_ai_agent_vyn::control {

// --- Tail window, torn rows, pages ---------------------------------------------------------

struct TailOptions {
    std::int64_t max_bytes = TAIL_WINDOW_BYTES;
    int max_turns = TAIL_MAX_TURNS;
    std::optional<StatPair> stat;
    /// Free threads of this pool parse the window's rows beside the caller.
    common::WorkerPool* pool = nullptr;
};

struct TailWindow {
    Rows rows;
    bool truncated = false;           ///< rows are the newest part only
    std::int64_t first_user_start = 0;///< file offset where `rows` begin (the size when no user row)
};

/// The newest rows of a transcript larger than `max_bytes`, cut at the
/// `max_turns`-th newest user turn; a smaller transcript comes whole from
/// load_transcript.
[[nodiscard]] TailWindow load_transcript_tail(std::string_view task_id = {}, const MetaRoot& root = {},
                                              const TailOptions& options = {});

struct TornOptions {
    std::int64_t max_bytes = TORN_CHECK_BYTES;
    std::optional<StatPair> stat;
};

/// True when the transcript ends in a row that a killed writer left
/// unfinished: no final "\n" and a last line that is not JSON. Unreadable or
/// unreachable transcripts answer false.
[[nodiscard]] bool transcript_tail_torn(std::string_view task_id = {}, const MetaRoot& root = {},
                                        const TornOptions& options = {});

/// The final row's bytes of a file of `size` bytes, found by backward reads
/// of 64 KiB doubling to 1 MiB, giving up after 16 MiB.
[[nodiscard]] std::string tail_last_row_bytes(MetaStore& store, std::string_view rel, std::int64_t size);

/// Line-start offsets of every user turn of the transcript, in one pass that
/// parses only lines the user-kind pre-filter matches.
[[nodiscard]] std::vector<std::int64_t> scan_transcript_user_offsets(
    std::string_view task_id = {}, const MetaRoot& root = {}, std::optional<StatPair> stat = std::nullopt);

/// What one pass over a transcript's bytes tells the first paint: whether it
/// still holds a row of a flat kind (the format conversion's question) and
/// where its user turns start (the pager's index).
struct TranscriptScan {
    bool seen = false;  ///< some line is a row
    bool flat = false;  ///< some row has kind "thinking", "tool" or "assistant"
    std::vector<std::int64_t> user_offsets;  ///< line starts of the user turns, in file order
    /// Bytes of the transcript this pass read (a local file read directly;
    /// 0 through a line reader).
    std::int64_t bytes_read = 0;
    /// The pass was not made (ScanOptions::defer_above): nothing above holds.
    bool deferred = false;
};

/// What a pass stopped through ScanOptions::cancel throws.
class ScanCancelled : public std::runtime_error {
public:
    ScanCancelled() : std::runtime_error("transcript scan cancelled") {}
};

/// At most this many kept scan records; writing one removes the least
/// recently written beyond.
inline constexpr std::size_t SCAN_RECORDS_MAX = 64;
/// A kept scan record checks this many bytes at the file's start and
/// before the record's end.
inline constexpr std::int64_t SCAN_RECORD_CHECK_BYTES = 65536;

struct ScanOptions {
    /// The file's stat pair; the pass reads bytes [0, size) of it.
    std::optional<StatPair> stat;
    /// Collect the user-turn offsets; without, the pass ends at the first flat row.
    bool users = true;
    /// Worker threads that may take parts of a large local file; the caller
    /// reads parts too and never waits for a part no thread has begun.
    common::WorkerPool* pool = nullptr;
    /// A local file is cut into at most eight parts of at least this many bytes.
    std::int64_t min_part_bytes = 33554432;
    /// The folder of kept records of earlier passes (with `users`, local
    /// files read directly only). A record that still describes the file
    /// spares the pass every byte it covers, and a pass that reads at least
    /// `record_min_bytes` past what a record covered leaves a fresh one.
    /// Unset: no record is read or written.
    std::optional<std::filesystem::path> record_dir;
    std::int64_t record_min_bytes = 1048576;
    /// A local file read directly whose bytes past what its kept record
    /// covers (all of them without one) exceed this is not read: the scan
    /// answers `deferred` at once, after reading only the record's checks.
    /// For a paint that must not wait for a pass over a whole giant file.
    std::optional<std::int64_t> defer_above;
    /// Set from any thread: the pass stops at its next line, keeps no
    /// record and throws ScanCancelled.
    const std::atomic<bool>* cancel = nullptr;
};

/// One pass answering both questions with the results of the line-by-line
/// readers: the format probe's (the first row parsed whole, then every line
/// the flat-kind pre-filter matches) and scan_transcript_user_offsets'. A
/// local file is read in large blocks, split at line starts into parts
/// searched side by side; other stores stream lines. A missing file gives
/// an empty scan; read errors propagate. A kept record (`record_dir`) never
/// changes the answer and never makes the pass fail.
[[nodiscard]] TranscriptScan scan_transcript(std::string_view task_id, const MetaRoot& root,
                                             const ScanOptions& options = {});

struct RangeOptions {
    std::int64_t start_byte = 0;
    std::optional<std::int64_t> end_byte;
};

/// The rows whose lines lie whole inside [start_byte, end_byte).
[[nodiscard]] Rows load_transcript_range(std::string_view task_id = {}, const MetaRoot& root = {},
                                         const RangeOptions& options = {});

// --- Appending -------------------------------------------------------------------------------

/// Appends one row (a copy of `item` with "id" and "ts" filled where empty)
/// in one store call under the transcript's lock and returns the row
/// written. When the file's last row lost its "\n" the new row starts on a
/// line of its own. The file is created 0600 with its folders.
Row append_transcript_item(const Row& item, std::string_view task_id = {}, const MetaRoot& root = {});

/// What append_transcript_item_with_state stored: the row, and the state's
/// save when it failed after the row was stored.
struct RowAndState {
    Row row;
    std::exception_ptr state_error;
};

/// append_transcript_item, then save_task_state(`state_fields`) of the same
/// chat. On an SSH host both go in one remote command under the host's lock
/// when the state's last text is known (the state written over exactly that
/// text, else read again and saved alone), the state never before the row
/// is stored. A row write that fails throws, nothing of either stored.
RowAndState append_transcript_item_with_state(const Row& item, const boost::json::object& state_fields,
                                              std::string_view task_id, const MetaRoot& root);

/// What append_new_transcript_item_with_state did: `existing`, the row of
/// the item's id already in the window (nothing written), or what it stored.
struct NewRowAndState {
    std::optional<Row> existing;
    RowAndState stored;
    /// What was read of `read_first` before any write (nullopt inside:
    /// nothing there); unset when nothing was asked or the answer was torn.
    std::optional<std::optional<std::string>> first_read;
};

/// append_transcript_item_with_state unless the transcript's last `window`
/// bytes hold a row of the item's id (find_transcript_item_in_tail's look):
/// then nothing is written and that row comes back. On an SSH host
/// the look goes in the same remote command as the row and the state, under
/// the host's lock, and so does a whole read of `read_first` (a file of the
/// meta root, such as the chat's preferences; empty: none) made before any
/// write: a read of it inside a MetaReadScope right after needs no command,
/// and a failure to read it writes nothing. Elsewhere the file is read, the
/// row looked for and then written, in that order.
NewRowAndState append_new_transcript_item_with_state(const Row& item, const boost::json::object& state_fields,
                                                     std::int64_t window, std::string_view read_first,
                                                     std::string_view task_id, const MetaRoot& root);

/// Takes back a user row this process has just appended (`id` names it)
/// when the message it holds never reached the service: the row's line is
/// cut out of the file under the transcript's lock. Only the file's last
/// `window` bytes are looked at, where a fresh row lies; false (nothing
/// changed) when no user row with that id is there.
bool withdraw_user_row(std::string_view id, std::string_view task_id = {}, const MetaRoot& root = {},
                       std::int64_t window = 262144);

// --- Run blobs -------------------------------------------------------------------------------

/// "meta/blobs/<task>.<run>.blobs.jsonl", or "meta/blobs/<task or chat>.-.blobs.jsonl"
/// without a run id. Both ids pass common::check_safe_id.
[[nodiscard]] std::string run_blob_rel(std::string_view task_id, std::string_view run_id = {});
void append_blob_row(MetaStore& store, std::string_view rel, const Row& row);
/// Every object row of the blob file; missing or unreadable gives none.
[[nodiscard]] std::vector<Row> read_blob_rows(MetaStore& store, std::string_view rel);

void save_tool_blob(MetaStore& store, std::string_view task_id, std::string_view run_id,
                    std::string_view tool_call_id, const boost::json::value& args,
                    const boost::json::value& result);
void save_thinking_blob(MetaStore& store, std::string_view task_id, std::string_view run_id,
                        std::int64_t block_index, std::string_view after_tool_call_id, std::int64_t order,
                        std::string_view content);
/// The rows the two savers above append, for a caller that gathers several
/// units of one run and writes them with save_blob_rows.
[[nodiscard]] Row tool_blob_row(std::string_view tool_call_id, const boost::json::value& args,
                                const boost::json::value& result);
[[nodiscard]] Row thinking_blob_row(std::int64_t block_index, std::string_view after_tool_call_id,
                                    std::int64_t order, std::string_view content);
/// Appends `rows` to the run's blob file in one store call under the file's
/// lock (one round trip to an SSH host however many rows), in the order
/// given; an empty list writes nothing.
void save_blob_rows(MetaStore& store, std::string_view task_id, std::string_view run_id, const std::vector<Row>& rows);

struct ToolBlob {
    boost::json::object args;
    std::optional<boost::json::value> result;  ///< nullopt when the row has no "result"
};
[[nodiscard]] std::optional<ToolBlob> load_tool_blob(MetaStore& store, std::string_view task_id,
                                                     std::string_view run_id, std::string_view tool_call_id);
[[nodiscard]] std::optional<std::string> load_thinking_blob(MetaStore& store, std::string_view task_id,
                                                            std::string_view run_id, std::int64_t block_index);

// --- Legacy single transcript and carry-forward --------------------------------------------------

/// Copies the legacy single transcript into the task's transcript when that
/// has none yet, after a one-time backup. Gives up quietly when the backend
/// is not reachable. False only when the store answered that it holds no
/// legacy transcript.
bool migrate_legacy_transcript(std::string_view task_id, const MetaRoot& root = {});
void backup_legacy_before_migrate(MetaStore& store);

/// Copies one task's transcript (or the legacy one) byte for byte to a task
/// that has none; true only when this call wrote it.
bool carry_forward_transcript(std::string_view from_task_id, std::string_view to_task_id,
                              const MetaRoot& root = {});

} // namespace quorv_ai_agent_vyn::control
