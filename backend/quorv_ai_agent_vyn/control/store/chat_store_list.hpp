// The chat store's listing (stat pairs and the heads chats are named from)
// and the one-time conversion of transcripts to the current row format.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/control/store/chat_store_files.hpp"

namespace quorv_ai_agent_vyn::control {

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

} // namespace quorv_ai_agent_vyn::control
