// The chat store's bubble rows: their measures and merges, the upsert of a
// run's bubble, the run's end and the resync of a transcript.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_files.hpp"

namespace quorv_ai_agent_vyn::control {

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

} // namespace quorv_ai_agent_vyn::control
