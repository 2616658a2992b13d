// The chat transcript store: every chat of a workspace as JSON-lines files in
// that workspace's meta store (locally under ".plimo", or on the SSH host).
//
// Layout under the meta root (tid = the task id as the path functions
// prepare it; every id passes common::check_safe_id before it becomes part of
// a file name):
//   meta/chats/<tid>.jsonl                  the transcript, one row per line
//   meta/chats/<tid>.legacy-backup.jsonl    one-time backup before the row-format conversion
//   meta/chats/<tid>.{state.json,subagents.jsonl,seq.json}   side files
//   meta/chat-transcript.jsonl              legacy single transcript (and the path without a task id)
//   meta/backups/chat-transcript.jsonl      one-time backup of the legacy transcript
//   meta/blobs/<tid>.<run>.blobs.jsonl      full thinking texts and tool payloads of one run
//
// Threads: every operation blocks and may run on any worker thread, many at
// once. Writers of one file serialise on a process-wide re-entrant lock keyed
// by the store's id, "|" and the file's relative path (file_lock_for);
// readers take no lock, because whole-file writes replace a file atomically
// and a reader that meets the half-written last row of a running append
// skips it as a broken line. Lock order: a transcript's lock, then that
// transcript's backup lock, then the parse cache's mutex.
//
// Operations that take a MetaRoot resolve it once per call
// (resolve_chat_store): the argument, else the active meta store, else the
// active workspace root, else the sandbox's workspace root.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/control/bubble_builder.hpp"
#include "quorv_ai_agent_vyn/control/meta_store.hpp"
#include "quorv_ai_agent_vyn/control/transcript_rows.hpp"

namespace quorv_ai_agent_vyn::control {

// --- Limits ------------------------------------------------------------------

inline constexpr std::size_t TRANSCRIPT_CACHE_MAX_ENTRIES = 12;
inline constexpr std::int64_t TRANSCRIPT_CACHE_MAX_BYTES = 134217728;      // 128 MiB
inline constexpr std::int64_t TRANSCRIPT_CACHE_MAX_FILE_BYTES = 16777216;  // 16 MiB
inline constexpr std::int64_t CHAT_META_HEAD_MAX = 262144;                 // 256 KiB
inline constexpr std::int64_t TAIL_WINDOW_BYTES = 2097152;                 // 2 MiB
inline constexpr int TAIL_MAX_TURNS = 12;
inline constexpr std::int64_t TORN_CHECK_BYTES = 65536;                    // 64 KiB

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

/// Binds the chat that calls naming no task or workspace land on. The task
/// id is stored trimmed; a given `root` becomes the active root (absolute,
/// links resolved); a given `store` becomes the active meta store, else a
/// given root clears it (a local workspace has taken focus), else the active
/// store stays. Safe from any thread; the last writer wins.
void set_active_task_id(std::string_view task_id,
                        std::optional<std::filesystem::path> root = std::nullopt,
                        MetaStorePtr store = nullptr);
[[nodiscard]] std::string get_active_task_id();

/// The store of one call: `root` resolved (a store as it is, a path as a new
/// LocalMetaStore), else the active meta store, else a local store over the
/// active root, else one over mcp_os::workspace_root(). Throws
/// std::runtime_error("no active meta store") when nothing gives one.
[[nodiscard]] MetaStorePtr resolve_chat_store(const MetaRoot& root = {});

/// The re-entrant lock of one file, created on first request and kept for
/// the life of the process. Equal keys give the same mutex on every thread.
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

// --- Chat list -----------------------------------------------------------------------------

/// Task id to stat pair of every non-empty transcript under "meta/chats"
/// (side files left out), from one listing. An I/O failure or an unreachable
/// backend gives an empty map.
[[nodiscard]] std::map<std::string, StatPair> list_local_chat_stats(const MetaRoot& root = {});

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

/// Replaces the whole transcript with `items` (id and ts filled where
/// empty), one atomic whole-file write under the transcript's lock.
void replace_transcript(const Rows& items, std::string_view task_id = {}, const MetaRoot& root = {});

// --- Tail window, torn rows, pages ---------------------------------------------------------

struct TailOptions {
    std::int64_t max_bytes = TAIL_WINDOW_BYTES;
    int max_turns = TAIL_MAX_TURNS;
    std::optional<StatPair> stat;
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
/// is not reachable.
void migrate_legacy_transcript(std::string_view task_id, const MetaRoot& root = {});
void backup_legacy_before_migrate(MetaStore& store);

/// Copies one task's transcript (or the legacy one) byte for byte to a task
/// that has none; true only when this call wrote it.
bool carry_forward_transcript(std::string_view from_task_id, std::string_view to_task_id,
                              const MetaRoot& root = {});

} // namespace quorv_ai_agent_vyn::control
