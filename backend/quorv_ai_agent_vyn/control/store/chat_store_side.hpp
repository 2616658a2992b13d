// The chat store's side files (task state, the live-run snapshot, subagent
// records, the chat preferences) and the deletion and collection of chats.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/control/store/chat_store_files.hpp"

namespace quorv_ai_agent_vyn::control {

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
