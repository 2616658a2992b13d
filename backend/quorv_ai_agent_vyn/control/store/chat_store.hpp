// The chat transcript store: every chat of a workspace as JSON-lines files in
// that workspace's meta store (locally under ".plimo", or on the SSH host).
//
// Layout under the meta root (tid = the task id as the path functions
// prepare it; every id passes common::check_safe_id before it becomes part of
// a file name):
//   meta/chats/<tid>.jsonl                  the transcript, one row per line
//   meta/chats/<tid>.legacy-backup.jsonl    one-time backup before the row-format conversion
//   meta/chats/<tid>.{state.json,subagents.jsonl,seq.json}   side files
//   meta/live-run/<tid>.json                the bubble of the chat's streaming run
//   meta/chat-prefs.json                    the workspace's model and agent mode
//   meta/chat-transcript.jsonl              legacy single transcript (and the path without a task id)
//   meta/backups/chat-transcript.jsonl      one-time backup of the legacy transcript
//   meta/blobs/<tid>.<run>.blobs.jsonl      full thinking texts and tool payloads of one run
//
// Threads: every operation blocks and may run on any worker thread, many at
// once. Writers of one file serialise on a process-wide re-entrant lock keyed
// by the store's id, "|" and the file's relative path (file_lock_for);
// readers take no lock, because whole-file writes replace a file atomically,
// a reader that meets the half-written last row of a running append skips it
// as a broken line, and the in-place rewrite of a streaming run's row keeps a
// complete copy of the old or the new row at every moment (a reader may meet
// both, which the run merge folds into one, or a broken line it skips). A
// rewrite that a kill cuts short is finished or undone the first time a
// process resolves the chat (resolve_chat), before it reads or writes it.
// Lock order: a transcript's lock, then that transcript's backup lock, then
// the parse cache's mutex.
//
// Operations that take a MetaRoot resolve it once per call
// (resolve_chat_store): the argument, else the active meta store, else the
// active workspace root, else the sandbox's workspace root.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"

namespace quorv_ai_agent_vyn::common {
class WorkerPool;
} // namespace quorv_ai_agent_vyn::common

namespace quorv_ai_agent_vyn::control {

// --- Limits ------------------------------------------------------------------

inline constexpr std::size_t TRANSCRIPT_CACHE_MAX_ENTRIES = 12;
inline constexpr std::int64_t TRANSCRIPT_CACHE_MAX_BYTES = 134217728;      // 128 MiB
inline constexpr std::int64_t TRANSCRIPT_CACHE_MAX_FILE_BYTES = 16777216;  // 16 MiB
inline constexpr std::int64_t CHAT_META_HEAD_MAX = 262144;                 // 256 KiB
inline constexpr std::int64_t CHAT_META_HEAD_FIRST = 16384;                // 16 KiB: a local head's first read
inline constexpr std::int64_t TAIL_WINDOW_BYTES = 2097152;                 // 2 MiB
inline constexpr int TAIL_MAX_TURNS = 12;
inline constexpr std::int64_t TORN_CHECK_BYTES = 65536;                    // 64 KiB

// --- Errors ------------------------------------------------------------------------

/// A value of a shape the store cannot work with: a segment text or thinking
/// content that is set but no text, a "seq" that is no whole number, a stored
/// snapshot start time that is no number. The message names the operation,
/// the value and the cause. Raised before anything is written.
class ChatDataError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// --- Rows ------------------------------------------------------------------------

// Row, RowPtr, Rows and make_row: transcript_rows.hpp.

// --- Layout and the active chat --------------------------------------------------

/// "meta/chats/<tid>.jsonl", or "meta/chat-transcript.jsonl" when tid is
/// empty. tid is `task_id`, or the active task id when `task_id` is empty,
/// with white space removed at both ends (a blank id does not fall back).
/// Throws common::UnsafeIdError for an id that cannot be a file name.
[[nodiscard]] std::string transcript_rel(std::string_view task_id = {});
/// "meta/chats/<tid>.state.json", or "meta/task-state.json".
[[nodiscard]] std::string task_state_rel(std::string_view task_id = {});
/// "meta/chats/<tid>.subagents.jsonl", or "meta/chat-subagents.jsonl".
[[nodiscard]] std::string subagents_rel(std::string_view task_id = {});
/// "meta/chats": the folder the chat list reads.
[[nodiscard]] std::string_view chats_rel() noexcept;
/// "meta/chat-prefs.json".
[[nodiscard]] std::string_view prefs_rel() noexcept;

inline constexpr std::string_view LEGACY_TRANSCRIPT_REL = "meta/chat-transcript.jsonl";
inline constexpr std::string_view LEGACY_BACKUP_REL = "meta/backups/chat-transcript.jsonl";

/// The chat that calls naming no task or workspace land on: one value,
/// replaced whole and read whole, so its parts always belong together.
struct ActiveChat {
    std::string task_id;                        ///< trimmed; "" when none
    std::optional<std::filesystem::path> root;  ///< absolute, links resolved
    MetaStorePtr store;                         ///< the active meta store, or null
};

/// Binds the chat that calls naming no task or workspace land on, as one
/// new ActiveChat replacing the old whole. The task id is stored trimmed; a
/// given `root` becomes the active root (absolute, links resolved); a given
/// `store` becomes the active meta store, else a given root clears it (a
/// local workspace has taken focus), else the active store stays. Safe from
/// any thread; the last writer wins. (get_active_meta_store and its setters
/// in meta_store.hpp read and replace the same value.)
void set_active_task_id(std::string_view task_id,
                        std::optional<std::filesystem::path> root = std::nullopt,
                        MetaStorePtr store = nullptr);
[[nodiscard]] std::string get_active_task_id();
/// A copy of the whole binding, taken at once.
[[nodiscard]] ActiveChat get_active_chat();

/// The store of one call: `root` resolved (a store as it is, a path as a new
/// LocalMetaStore), else the active meta store, else a local store over the
/// active root, else one over mcp_os::workspace_root(). Throws
/// std::runtime_error("no active meta store") when nothing gives one.
[[nodiscard]] MetaStorePtr resolve_chat_store(const MetaRoot& root = {});

/// The re-entrant lock of one file, created on first request and kept for
/// the life of the process. Equal keys give the same mutex on every thread;
/// the run blob files of one store all share one.
[[nodiscard]] std::recursive_mutex& file_lock_for(const std::string& key);
/// `store.id()` + "|" + `rel`.
[[nodiscard]] std::string file_lock_key(const MetaStore& store, std::string_view rel);

/// True when `error` says the storage is not reachable (yet): an operating
/// system I/O error of any kind, or the SSH transport's not-connected error.
/// Best-effort work gives up quietly on these and lets anything else through.
[[nodiscard]] bool is_backend_missing(const std::exception& error) noexcept;

/// Hands the free tail of the allocator's arenas back to the system (after
/// the parse of a large transcript); does nothing where the C library has no
/// trim call. Never fails.
void release_heap() noexcept;

// --- Row format ----------------------------------------------------------------------

/// One row as it is stored: one JSON object on one line (keys in insertion
/// order, ", " and ": ", non-ASCII as UTF-8, control characters escaped),
/// followed by "\n".
[[nodiscard]] std::string serialise_row(const Row& row);

struct ParsedLine {
    RowPtr row;           ///< null for a blank line, a broken line or JSON that is not an object
    bool broken = false;  ///< the line is not valid JSON (a torn row, two rows glued, garbage)
};

/// Parses one line (with or without its line break): ASCII white space
/// trimmed, invalid UTF-8 replaced by U+FFFD, bubble rows scrubbed of hidden
/// subagent cards. Never throws for any input bytes.
[[nodiscard]] ParsedLine parse_json_line(std::string_view line);

/// True when no row has a flat kind ("thinking", "tool", "assistant").
[[nodiscard]] bool is_v2_transcript(const Rows& items) noexcept;

/// The byte pre-filter of user rows: `"kind"`, optional ASCII white space,
/// ':', optional white space, `"user"`, anywhere in the line, case exact. A
/// match is not yet a user row; a line without one never is.
[[nodiscard]] bool has_user_kind(std::string_view line) noexcept;
/// The same pre-filter for any member: `key` and `value` as they stand in
/// the line (quotes included), optional ASCII white space around the ':'.
[[nodiscard]] bool line_has_member(std::string_view line, std::string_view key, std::string_view value) noexcept;

/// A row of kind "user" whose text is not a harness nudge: a turn.
[[nodiscard]] bool is_user_turn(const Row& row);

/// Drops from a bubble's "subagents" list every entry that is not an object
/// or is a hidden card (is_hidden_subagent_card). Returns nullopt when nothing was
/// dropped (the bubble stays as it is), else the shortened copy.
[[nodiscard]] std::optional<boost::json::object> scrub_bubble_subagents(const boost::json::object& bubble);

// --- Full load and parse cache --------------------------------------------------------

/// Every row of the transcript in file order. Served from the process-wide
/// parse cache while the file's whole stat pair (time and size) is
/// unchanged; otherwise streamed and parsed line by line (broken lines
/// skipped and counted in one debug record), converted to the current row
/// format when it still holds flat rows, and cached when at most 16 MiB.
/// `stat` given: the store is not asked for it. A missing file or a stat of
/// size 0 gives no rows. Store errors propagate; nothing partial is cached.
[[nodiscard]] Rows load_transcript(std::string_view task_id = {}, const MetaRoot& root = {},
                                   std::optional<StatPair> stat = std::nullopt);

/// The cached rows when a valid entry exists, else nullopt; never reads the
/// transcript's content.
[[nodiscard]] std::optional<Rows> peek_transcript_cache(std::string_view task_id = {},
                                                        const MetaRoot& root = {},
                                                        std::optional<StatPair> stat = std::nullopt);

struct CacheLookup {
    std::optional<Rows> rows;
    std::string key;
    std::optional<StatPair> stat;  ///< the pair used; nullopt when the store reports the file missing
};
/// The cache lookup behind the two above (exposed for tests).
[[nodiscard]] CacheLookup transcript_cache_get(MetaStore& store, std::string_view rel,
                                               std::optional<StatPair> stat = std::nullopt);
void transcript_cache_put(const std::string& key, const std::optional<StatPair>& stat, const Rows& items);
/// The relative paths of the store's transcripts that the parse cache holds
/// (at whatever stat pair).
[[nodiscard]] std::vector<std::string> cached_transcript_rels(const MetaStore& store);

// --- Chat list -----------------------------------------------------------------------------

/// Task id to stat pair of every non-empty transcript under "meta/chats"
/// (side files left out), from one listing. An I/O failure or an unreachable
/// backend gives an empty map.
[[nodiscard]] std::map<std::string, StatPair> list_local_chat_stats(const MetaRoot& root = {});
/// The same listing, but an I/O failure or an unreachable backend gives
/// nullopt, so a caller can tell a store it could not read from a folder
/// without chats. Other store errors propagate.
[[nodiscard]] std::optional<std::map<std::string, StatPair>> try_list_local_chat_stats(const MetaRoot& root = {});

struct ChatStatsWithHeads {
    std::map<std::string, StatPair> stats;
    std::map<std::string, std::string> heads; ///< task id to the head its listing came with
};
/// try_list_local_chat_stats, and with it, where the store reads both in
/// one call (one round trip on an SSH workspace), the heads of at most
/// `max_bytes` of the listed chats that are no drafts and whose rows the
/// parse cache does not hold. A chat without a head here is read as usual.
[[nodiscard]] std::optional<ChatStatsWithHeads> try_list_chat_stats_with_heads(const MetaRoot& root,
                                                                               std::int64_t max_bytes);

struct ChatHeadMeta {
    std::string title;      ///< from the first user row with text; "" when none
    bool has_user = false;  ///< a row of kind "user" was seen
    bool confirmed = false; ///< the answer holds for the whole transcript
    friend bool operator==(const ChatHeadMeta&, const ChatHeadMeta&) = default;
};

struct HeadOptions {
    std::int64_t max_bytes = CHAT_META_HEAD_MAX;
    std::optional<StatPair> stat;
};

/// Title and user-row flag from the first `max_bytes` of the transcript.
[[nodiscard]] ChatHeadMeta chat_meta_head(std::string_view task_id = {}, const MetaRoot& root = {},
                                          const HeadOptions& options = {});
/// The same from a head the caller read (nullopt: that read failed).
[[nodiscard]] ChatHeadMeta chat_meta_from_head(std::string_view rel, const std::optional<std::string>& head,
                                               std::int64_t size, std::int64_t max_bytes = CHAT_META_HEAD_MAX);
[[nodiscard]] ChatHeadMeta chat_meta_from_head_text(std::string_view text, std::int64_t size,
                                                    std::int64_t max_bytes);
/// The heads the chat list names chats from, keyed by the paths as given
/// (read_head_many's contract). The answers are those of CHAT_META_HEAD_MAX
/// bytes each: a store on the local disk first reads CHAT_META_HEAD_FIRST
/// bytes of each file and keeps that head, cut after its last line feed,
/// when its whole lines already name the title (the search stops at that
/// line); only the others are read up to CHAT_META_HEAD_MAX. A store
/// without a local root reads the full heads in one call.
[[nodiscard]] std::map<std::string, std::string> read_chat_heads(MetaStore& store,
                                                                 const std::vector<std::string>& rels);
/// White space collapsed; more than 48 code points cut to 45 and "…".
[[nodiscard]] std::string title_from_text(std::string_view text);

// --- Row-format conversion ---------------------------------------------------------------

struct MigrationReport {
    int checked = 0;
    int migrated = 0;
    int already_v2 = 0;
    int skipped = 0;
    int broken = 0;  ///< unparsable lines dropped by conversions
    int errors = 0;
    std::vector<std::string> migrated_ids;
    [[nodiscard]] boost::json::object to_json() const;
};

/// Writes the one-time backup "meta/chats/<task_id>.legacy-backup.jsonl"
/// when missing (from `raw`, else the current file) and then replaces the
/// transcript with `converted`, holding the transcript's lock throughout.
/// False (and a warning) when the replacement failed.
bool persist_transcript_v2(const Rows& converted, std::string_view task_id, MetaStore& store,
                           const std::optional<std::string>& raw = std::nullopt);

/// The conversion on a full read: `items` unchanged when they are empty or
/// in the current format, else the converted rows (the file rewritten with
/// them, best effort). With `read_at`, the stat pair taken before `items`
/// were read, rows appended since are not lost: under the transcript's lock
/// the file is read and converted again when its stat pair moved.
[[nodiscard]] Rows migrate_transcript_v2(const Rows& items, std::string_view task_id = {},
                                         const MetaRoot& root = {},
                                         std::optional<StatPair> read_at = std::nullopt);

/// Converts every format-1 transcript of a local workspace (stores without a
/// local root are skipped whole). One file in memory at a time.
[[nodiscard]] MigrationReport migrate_all_local_chats_v2(const MetaRoot& root = {});

/// Converts one chat's transcript when it is format 1 on a local store; true
/// only when it was converted and rewritten.
bool migrate_local_chat_v2(std::string_view task_id, const MetaRoot& root = {});
struct TranscriptScan;
/// The same with the probe answered by a scan of the transcript the caller
/// made (its `flat`); the conversion reads the file again under its lock.
bool migrate_local_chat_v2(std::string_view task_id, const MetaRoot& root, const TranscriptScan& scan);

/// Replaces the whole transcript with `items` (id and ts filled where
/// empty), one atomic whole-file write under the transcript's lock.
void replace_transcript(const Rows& items, std::string_view task_id = {}, const MetaRoot& root = {});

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

// --- Bubble rows: measures, merges and the upsert --------------------------------------------
//
// A bubble row is {id, ts, kind "bubble", run_id, seq, bubble}: one per run.
// The measures and merges below work on plain JSON values, keep no state and
// take no lock; they may run on any thread, the event loop included.

/// The larger of the code point length of "content" and the sum of the
/// lengths of every segment object's "text" (values taken as text); 0 for
/// a value that is not an object.
[[nodiscard]] std::int64_t bubble_text_len(const boost::json::value& bubble);

struct BubbleSubstance {
    std::int64_t text_len = 0;
    std::int64_t thinking = 0;    ///< entries of "thinking", whatever they hold
    std::int64_t tool_calls = 0;  ///< entries of "toolCalls"
    [[nodiscard]] std::int64_t total() const noexcept { return text_len + thinking + tool_calls; }
};
/// Text length and list sizes; a total of 0 marks an empty shell.
[[nodiscard]] BubbleSubstance bubble_substance(const boost::json::value& bubble);

/// Entries of a list that are objects whose "content" holds a non-blank
/// character; 0 for a value that is not a list. Throws ChatDataError for a
/// "content" that is set but not text.
[[nodiscard]] std::int64_t content_rows(const boost::json::value& rows);

/// Merges a newer bubble of a run into the one held or stored: structure
/// (non-blank segments, non-blank thinking blocks, tool cards) wins over raw
/// text length, lists come whole from one side, "thinking" and "toolCalls"
/// never give way to a side that has none, and a finished bubble stays
/// finished. Returns a new object, scrubbed of hidden subagent cards.
/// Throws ChatDataError (see content_rows; segments alike).
[[nodiscard]] boost::json::object prefer_longer_answer(const boost::json::object& old_b,
                                                       const boost::json::object& new_b);

/// Merges rows re-imported from the router into the local rows: one row per
/// run for bubble rows, one per id for the others (later keys overlay, the
/// bubble merged as above, an empty shell never replacing a bubble with
/// substance), then stably sorted by seq, plain rows before bubble rows,
/// id. Throws ChatDataError for a seq that is no whole number.
[[nodiscard]] Rows merge_transcript_items(const Rows& local, const Rows& incoming);

/// Stores one row (a copy of `item`, "id" and "ts" filled where empty):
/// a bubble row with a run merges into the stored row of its run in place
/// (the newest one, should a kill have left two), or is added at the end;
/// another row merges into the stored row with its id in place, or is
/// appended. Returns the row now stored. The transcript's lock is held
/// across read, merge and write, so a row appended meanwhile is never lost.
/// A merge that changes nothing the caller gave (an empty shell, a poorer
/// copy) returns the stored row and leaves the file untouched. Errors reach
/// the caller with the file unchanged.
///
/// Cost. The stored row is looked for from the end of the file. On a local
/// store a streaming run's row (at or near the end, upserted several times a
/// second) is rewritten in place (LocalMetaStore::rewrite_line): the cost
/// follows the row and what follows it, not the file, and a kill at any
/// moment leaves the old or the new copy of the row readable (readers merge
/// two copies of one run, as the history replay does). A row that outgrows
/// its line while others follow it is written from its place on into a copy
/// of the file renamed over it (chat_store_detail::rewrite_from_row: the
/// other rows copied inside the kernel, the copy not synced), a run's row
/// with spaces after it to grow into; the upsert that marks the run done
/// splices the whole file once more (fsync, rename, directory fsync), which
/// makes the run's row durable and drops the spare spaces.
///
/// A row not found near the end asks the file's kept record of identities
/// whether a line before may hold it; a pass that record needs over a long
/// stretch is read in parts side by side on the free threads of `pool`
/// (none when it is null). The same holds for the other upserts below.
Row upsert_transcript_item(const Row& item, std::string_view task_id = {}, const MetaRoot& root = {},
                           common::WorkerPool* pool = nullptr);

/// The newest stored row of id `id` that lies whole within the last
/// `max_bytes` of the transcript, or nullopt (also for an empty id or a
/// missing file). Only the window is read, and only its lines that can
/// name the id are parsed. Store errors reach the caller.
[[nodiscard]] std::optional<Row> find_transcript_item_in_tail(std::string_view id, std::int64_t max_bytes,
                                                              std::string_view task_id = {},
                                                              const MetaRoot& root = {});

/// What upsert_transcript_item_in_tail does when its window holds no row
/// of the key: Append (a row stored for the first time), or SearchFile (the
/// caller knows the row is stored: one older than the window is found in
/// the whole file and replaced, never doubled).
enum class TailMiss { Append, SearchFile };

/// upsert_transcript_item for a row written near the end of the file (a
/// live run's bubble, a row this session wrote moments ago): the stored row
/// is looked for only among the lines that lie whole within the last
/// `max_bytes` (plus the new row's own size) of the transcript, and when
/// none holds it the row is appended, or with TailMiss::SearchFile looked
/// for in the whole file first. Otherwise the file before the window is
/// never read. A key that cannot be found by its bytes, or a window that
/// shows flat rows, takes upsert_transcript_item's whole-file way. Returns
/// the row now stored. On an SSH store the row's place is kept,
/// and the run's next upsert sends only its new line, spliced on the host
/// while the file still holds the kept one (MetaStore::replace_range_if).
/// `size_after`, when given, receives the file's size after the write where
/// the upsert knows it without asking the store (left alone otherwise).
Row upsert_transcript_item_in_tail(const Row& item, std::int64_t max_bytes, std::string_view task_id = {},
                                   const MetaRoot& root = {}, TailMiss miss = TailMiss::Append,
                                   std::int64_t* size_after = nullptr, common::WorkerPool* pool = nullptr);

/// The writes that end a run, in the order they must reach the storage:
/// the run's last blob rows, its final row, its chat's task state, one more
/// file replaced whole (the chat's event cursor), then the chat's live-run
/// snapshot removed. A part left empty is not written.
struct RunEndWrites {
    std::string blob_task_id;
    std::string blob_run_id;
    std::vector<Row> blob_rows;
    /// Upserted as upsert_transcript_item_in_tail(*row, row_max_bytes,
    /// row_task_id, store, row_miss, ...) does.
    std::optional<Row> row;
    std::string row_task_id;
    std::int64_t row_max_bytes = 0;
    TailMiss row_miss = TailMiss::Append;
    /// The pool the row's upsert may share a long pass with (none: null).
    common::WorkerPool* pool = nullptr;
    /// Saved as save_task_state(*state_fields, state_task_id, store) does.
    std::optional<boost::json::object> state_fields;
    std::string state_task_id;
    /// Written with write_bytes Replace only once the state is saved.
    std::string last_rel;
    std::string last_text;
    /// The chat whose live-run snapshot is removed last, as
    /// clear_live_run_snapshot removes it: after the final row, so a kill
    /// before it leaves a snapshot that the next start finds shown. A
    /// removal that fails is no error of the run's end.
    std::string snapshot_task_id;
};

/// What write_run_end made: each part's result, or the error it failed with
/// (a part that fails does not stop the next, but the state and the
/// snapshot's removal wait for the row, which the state names finalized, and
/// the last file waits for the state: a row that failed leaves state_error
/// set to its own error).
struct RunEndOutcome {
    std::exception_ptr blob_error;
    std::optional<Row> row;  ///< the row now stored, when one was written
    std::optional<std::int64_t> row_size_after;
    std::exception_ptr row_error;
    boost::json::object state;
    std::exception_ptr state_error;
    bool last_written = false;
    std::exception_ptr last_error;
};

/// Makes `writes` as save_blob_rows, upsert_transcript_item_in_tail,
/// save_task_state, write_bytes and clear_live_run_snapshot would, one after
/// another, holding the files' locks throughout. On an SSH store the parts
/// whose write is known in advance (the blob append, a row whose place this
/// process kept, the state, the last file, the removal) go to the host as
/// one MetaStore::write_group, so a run whose row was streamed ends in one
/// remote command; a part that needs the file read first, or whose kept
/// place no longer holds, is made alone between groups, keeping the order.
/// A kill at any moment leaves a prefix of the order on the storage.
RunEndOutcome write_run_end(const RunEndWrites& writes, const MetaStorePtr& store);

/// Merges `item` into the newest stored row with the same "id" that lies
/// whole within the last `max_bytes` of the transcript, splicing only that
/// row's line under the transcript's lock; the file before the window is
/// never read. Returns the row now stored (the stored one, file untouched,
/// when the merge changes nothing), or nullopt, with nothing written, when
/// `item` has no id or no row of that id lies in the window. On a local
/// store a row that still fits its line, or ends the file, is rewritten in
/// place, and another from its place on as upsert_transcript_item does;
/// elsewhere the store's replace_range splices it (on an SSH host, there).
/// Errors reach the caller with the file unchanged.
std::optional<Row> update_transcript_item_in_tail(const Row& item, std::int64_t max_bytes,
                                                  std::string_view task_id = {}, const MetaRoot& root = {});

/// The resynchronisation after a gap: under the transcript's lock, reads the
/// stored rows, merges `incoming` into them (merge_transcript_items) and
/// rewrites the file; returns the rows written. Rows appended by other
/// threads before the lock was taken are part of the merge.
Rows resync_transcript(const Rows& incoming, std::string_view task_id = {}, const MetaRoot& root = {});

/// How resync_transcript_in_tail wrote the merge.
enum class ResyncWrite { Unchanged, Appended, Spliced, Rewritten };

/// resync_transcript's merge written to the same bytes while reading only
/// the last `max_bytes` of a local transcript: when every row the merge
/// changes or places lies after a stored line it keeps as it is (a stamped
/// row written in the store's own form, sorting no later than the import's
/// rows, named by none of them), only the lines after that line are merged,
/// and the new lines are appended or, on a local store, spliced in place
/// over the file's last lines (the new lines written after the old ones
/// first, so a kill at any moment loses no row). The lines before the
/// window are taken as the store wrote them: in order and named by no
/// imported row. Otherwise (rows that reach before the window, a window
/// with flat rows, an identity a line may spell otherwise, another store)
/// the whole file is merged and rewritten as resync_transcript does. A long
/// stretch of lines before the window is looked at in parts side by side
/// on the free threads of `pool` (none when it is null).
ResyncWrite resync_transcript_in_tail(const Rows& incoming, std::int64_t max_bytes, std::string_view task_id = {},
                                      const MetaRoot& root = {}, common::WorkerPool* pool = nullptr);

// --- Task state and the live-run snapshot ----------------------------------------------------
//
// A task id given empty falls back on the active one (trimmed) where noted.
// Ids that cannot be file names are refused (common::UnsafeIdError) before
// any I/O.

/// The chat's task state, a new object; {} when the file is missing,
/// unreadable (an operating-system error) or not a JSON object (with a
/// warning). Other store failures reach the caller. The id falls back.
[[nodiscard]] boost::json::object load_task_state(std::string_view task_id = {}, const MetaRoot& root = {});

/// Merges `fields` (in their order; a null value neither sets nor removes)
/// into the stored state, stamps "updated_at" and writes the file (indent
/// 2, non-ASCII as UTF-8, final "\n") under the file's lock. Returns the
/// object written; {} without writing when the id (after fall-back) is empty.
boost::json::object save_task_state(const boost::json::object& fields, std::string_view task_id = {},
                                    const MetaRoot& root = {});

/// Removes the task state file; an empty id does nothing (no fall-back).
void delete_task_state(std::string_view task_id, const MetaRoot& root = {});

/// "meta/live-run/<task_id>.json" for a non-empty, safe id.
[[nodiscard]] std::string live_run_rel(std::string_view task_id);

struct LiveRunSnapshot {
    std::string run_id;
    boost::json::object bubble;
    double started_at_ms = 0.0;
};

/// Replaces the chat's snapshot with {run_id, bubble, started_at_ms,
/// saved_at} on one line. Does nothing when the id (after fall-back) or the
/// trimmed run id is empty or `bubble` is not an object.
void save_live_run_snapshot(std::string_view task_id, std::string_view run_id, const boost::json::value& bubble,
                            double started_at_ms = 0.0, const MetaRoot& root = {});

/// The snapshot, or nullopt when it is missing, unreadable, not JSON, or
/// lacks a run id or an object bubble. Throws ChatDataError for a start time
/// that is neither a number nor text that reads as one.
[[nodiscard]] std::optional<LiveRunSnapshot> load_live_run_snapshot(std::string_view task_id = {},
                                                                    const MetaRoot& root = {});

/// Removes the snapshot when it exists. The id falls back.
void clear_live_run_snapshot(std::string_view task_id = {}, const MetaRoot& root = {});

// --- Subagent records ------------------------------------------------------------------------

/// The last stored row of child run `run_id` (trimmed), or nullopt: for a
/// blank run id without touching the store, for a missing or unreadable
/// file. The task id falls back.
[[nodiscard]] std::optional<boost::json::object> load_subagent_record(std::string_view run_id,
                                                                      std::string_view task_id = {},
                                                                      const MetaRoot& root = {});

/// Writes `row` as the one row of its child run, last in the file, under the
/// file's lock ("kind" "subagent", "id" and "ts" filled where empty). A
/// stored bubble with a higher score (answer length + thinking blocks +
/// tool cards) keeps its body unless the new one is done. Returns the row
/// written; a row without a run id comes back as given and writes nothing.
boost::json::object upsert_subagent_record(const boost::json::object& row, std::string_view task_id = {},
                                           const MetaRoot& root = {});

/// Removes the subagent file; an empty id does nothing (no fall-back).
void delete_subagents(std::string_view task_id, const MetaRoot& root = {});

// --- Chat preferences ------------------------------------------------------------------------

struct ChatPrefs {
    std::string model_id;
    std::string agent_mode = "agent";  ///< "agent", "ask" or "plan"
    /// {"model_id", "agent_mode"} in that order.
    [[nodiscard]] boost::json::object to_json() const;
    friend bool operator==(const ChatPrefs&, const ChatPrefs&) = default;
};

/// The workspace's preferences: the defaults when the file is missing, or
/// (with a warning) not a JSON object; members normalised (mode trimmed and
/// lower-cased, unknown modes "agent"; model trimmed).
[[nodiscard]] ChatPrefs load_prefs(const MetaRoot& root = {});
/// The preferences as load_prefs reads them from the file's bytes (nullopt:
/// no file), without reading anything.
[[nodiscard]] ChatPrefs prefs_from_bytes(const std::optional<std::string>& bytes);

struct PrefsUpdate {
    std::optional<std::string> model_id;    ///< nullopt: unchanged; "" clears
    std::optional<std::string> agent_mode;  ///< nullopt: unchanged
};

/// Applies `update` to the stored preferences and rewrites the file in its
/// normalised form. The load and the write happen under the file's lock,
/// so two concurrent saves of different members both survive.
ChatPrefs save_prefs(const PrefsUpdate& update, const MetaRoot& root = {});

// --- Deletion and collection -----------------------------------------------------------------
//
// No file lock is taken. An empty or blank id never falls back on the
// active chat: these calls then do nothing.

/// Removes the chat's transcript, task state and subagent records, in that
/// order, stopping at the first error. Run blobs, the live-run snapshot and
/// backups stay.
void delete_transcript(std::string_view task_id, const MetaRoot& root = {});

/// Deletes every listed chat (non-empty transcript) that is neither a draft
/// nor in `keep_tids` (trimmed; blank entries ignored), together with its
/// event cursor file; returns the ids removed. An unreachable store during
/// the listing gives {} and deletes nothing; during one chat's deletion it
/// skips that chat. `keep_tids` must come from a complete listing.
std::vector<std::string> gc_local_transcripts(const std::vector<std::string>& keep_tids,
                                              const MetaRoot& root = {});

/// The folders the store writes whole files into, where a writer killed
/// mid-write leaves its temporary file.
inline constexpr std::string_view STORE_TEMP_DIRS[] = {"meta", "meta/chats", "meta/live-run", "meta/backups"};

/// Removes the store's own temporary files (META_TEMP_PREFIX + 8 random
/// characters + ".tmp") last changed at least `min_age` ago from
/// STORE_TEMP_DIRS; no other name and no other folder is touched. On a
/// local store a temporary whose writer still holds it locked stays,
/// whatever its age. Returns the paths removed. An unreachable store
/// removes nothing. gc_local_transcripts runs it first, and so does the
/// first resolution of a local chat in a process (with no minimum age).
std::vector<std::string> collect_stale_temporaries(const MetaRoot& root = {},
                                                   std::chrono::seconds min_age = std::chrono::hours(1));

/// Deletes the legacy single transcript once its backup exists and is not
/// empty; true when deleted. The backup is never touched.
bool gc_legacy_transcript(const MetaRoot& root = {});

} // namespace quorv_ai_agent_vyn::control
