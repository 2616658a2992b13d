// The chat store's ground: its limits and errors, where a chat's files lie
// and which chat calls without a task land on, the row format, the full
// load and its parse cache. The store as a whole: chat_store.hpp.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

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

/// True when `error` is the SSH transport's not-connected error: the host's
/// files are there but cannot be read now, so nothing read from them may be
/// taken as empty.
[[nodiscard]] bool is_host_unreachable(const std::exception& error) noexcept;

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

} // namespace quorv_ai_agent_vyn::control
