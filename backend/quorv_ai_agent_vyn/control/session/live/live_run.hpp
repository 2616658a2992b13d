// The live run of a chat session: the cache of every run's latest bubble
// (with the chat each adopted bubble belongs to), the router UI events
// applied to it, the run's transcript row and blob files, the stored
// snapshot that lets a restarted backend resume a streaming run, the
// read-only view of a child run and its stored records, the finished-run
// markers (bounded by FINALIZED_MARKERS_KEPT), the permission cards seen
// pending and what the session keeps of finished runs (bounded by
// FINISHED_RUNS_CACHED). Its parts have headers of their own beside this
// one: the finished-run id sets (run_ids.hpp), the run blobs (run_blobs.hpp),
// the snapshot saves (live_snapshot.hpp), the subagent records
// (subagent_records.hpp) and the child-run view (subagent_view.hpp).
//
// Bubbles are immutable shared values: a change makes a new bubble, the
// cache and the writers share one, and a worker thread is only ever handed
// such a value, never these fields. The one exception is a streamed piece
// joined onto a bubble that only the cache holds, in place; every bubble is
// therefore made mutable (live_bubble::share).
//
// Threads: the session's event loop; store work runs on the worker pool.
// Order: an event's effects come before its sequence number is recorded; a
// run's blob rows are on disk before its row is written final; one writer
// each for the row, the blobs, the snapshot and the subagent records.
//
// Lifetime: LiveRun lives inside its session; it reaches the session through
// SessionContext and its siblings through the small interfaces they
// implement (WatchCursor, RunWatch and the echo guard of the watch, NextTurn,
// TailLimit, SchemaMarks, PanelFeed), by reference. Its coroutines hold the
// session's guard (keep_alive at each entry point, start_task for its
// background writers), so they end when the session's callers end them
// and never outlive it.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_context.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_types.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/live_claim.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/live_feed.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/live_paint.hpp"
#include "quorv_ai_agent_vyn/control/session/live/live_snapshot.hpp"
#include "quorv_ai_agent_vyn/control/session/live/run_blobs.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/run_ids.hpp"
#include "quorv_ai_agent_vyn/control/session/live/subagent_records.hpp"
#include "quorv_ai_agent_vyn/control/session/live/subagent_view.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/schema_marks.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/tail_limit.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/panel_feed.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/next_turn.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/echo_guard.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/run_watch.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/watch_cursor.hpp"

namespace quorv_ai_agent_vyn::control {

class LiveRun final : public LivePaint, public LiveFeed, public LiveClaim {
public:
    LiveRun(SessionContext& session, RunState& run, WatchCursor& cursor, RunWatch& watch, EchoGuard& echo,
            NextTurn& sends, TailLimit& tail, SchemaMarks& schema, PanelFeed& panels) noexcept
        : session_(session), run_(run), cursor_(cursor), watch_(watch), echo_(echo), sends_(sends), tail_(tail),
          schema_(schema), panels_(panels) {}
    LiveRun(const LiveRun&) = delete;
    LiveRun& operator=(const LiveRun&) = delete;

    // What the watch asks (LiveFeed; its header tells each).
    boost::asio::awaitable<void> apply_ui_event(boost::json::value event, std::string watch_tid) override;

    /// Re-sends the running run's "status" (running, silent, its start time)
    /// and its cached bubble (not done) to the tabs, from memory. False, and
    /// nothing sent, when the session is not busy, names no run or holds no
    /// bubble for it.
    boost::asio::awaitable<bool> reemit_live_run();
    /// The view of a child run and the peek of a run's bubble.
    [[nodiscard]] SubagentView& subagent_view() noexcept { return subagent_view_; }

    // --- The bubble cache -------------------------------------------------------------------

    /// The cached bubble of a run, or null.
    [[nodiscard]] BubblePtr live_bubble(const std::string& run_id) const;
    [[nodiscard]] const std::map<std::string, BubblePtr>& bubbles() const noexcept override
    {
        return last_bubble_by_run_;
    }
    void set_bubble(const std::string& run_id, BubblePtr bubble) override
    {
        last_bubble_by_run_[run_id] = std::move(bubble);
    }
    void drop_bubble(const std::string& run_id) { last_bubble_by_run_.erase(run_id); }
    [[nodiscard]] const std::map<std::string, std::string>& bubble_owners() const noexcept override
    {
        return chat_of_run_;
    }
    void set_bubble_owner(const std::string& run_id, std::string task_id) { chat_of_run_[run_id] = std::move(task_id); }
    void cache_run_bubble(const std::string& run_id, boost::json::object bubble, const std::string& task_id) override;
    /// Folds one streamed answer ("delta") or thinking chunk into the run's
    /// cached bubble (a new bubble; an empty live one when none is cached).
    void merge_delta_into_live_bubble(std::string_view run_id, std::string_view chunk, std::string_view kind);

    // --- The end of a run and finished runs (LiveFeed tells these) ---------------------------

    void end_run(RunEndReason why, const std::string& run = {}) override;
    [[nodiscard]] const std::set<std::string>& finalized_runs() const noexcept override
    {
        return finalized_runs_done_.ids();
    }
    [[nodiscard]] const RunIdDigests& finalized_before_marks() const noexcept override
    {
        return finalized_before_marks_;
    }
    [[nodiscard]] bool takes_send_probe(std::string_view run_id) const override;
    /// The finalized-run markers kept to store into `chat`'s state.
    [[nodiscard]] const std::set<std::string>& finalized_marker_ids(std::string_view chat) const
    {
        return finalized_run_ids_file_.ids(chat);
    }
    void mark_finalized(std::string run_id, std::string_view chat) override
    {
        finalized_runs_done_.insert(run_id);
        finalized_run_ids_file_.insert(marker_chat(chat), std::move(run_id));
    }
    void reopen_run(const std::string& run_id) override { finalized_runs_done_.erase(run_id); }
    void note_run_finished(const std::string& run_id) override;

    // --- Permission cards -------------------------------------------------------------------

    /// The permission cards seen pending (request id, else tool call id).
    [[nodiscard]] const std::set<std::string>& pending_permissions() const noexcept { return pending_permission_ids_; }
    void note_pending_permission(std::string id) { pending_permission_ids_.insert(std::move(id)); }
    void settle_permission(const std::string& id) { pending_permission_ids_.erase(id); }

    // --- Timing ---------------------------------------------------------------------------

    /// Logs the time from an accepted message to its run's first event:
    /// once, for the first run (trimmed) seen while a send is timed.
    void probe_first_event(std::string_view run_id);

    // --- What it keeps of each run, and its writers (reads) ----------------------------------

    /// The run blobs: the runs with a record of blobs written, the rows on their way.
    [[nodiscard]] const RunBlobs& blobs() const noexcept { return blobs_; }
    /// The tool-body fetches made for each run; unset before the first.
    [[nodiscard]] const std::optional<std::map<std::string, int>>& tool_body_attempts() const noexcept
    {
        return tool_body_attempts_;
    }
    /// The runs whose first event after a send was timed (PROBED_RUNS_KEPT at most).
    [[nodiscard]] const std::unordered_set<std::string>& probed_runs() const noexcept { return probed_runs_; }
    /// The child run the view shows; "" when none is open.
    [[nodiscard]] const std::string& viewed_child_run() const noexcept { return view_child_run_id_; }
    /// The writers under way, null or done when none is: the run's
    /// debounced row, the live-run snapshot, the subagent records.
    [[nodiscard]] const common::TaskPtr& row_write_task() const noexcept { return bubble_disk_task_; }
    [[nodiscard]] const common::TaskPtr& snapshot_save_task() const noexcept { return snapshot_saves_.task(); }
    [[nodiscard]] const common::TaskPtr& subagent_write_task() const noexcept { return subagent_records_.task(); }

    // --- Rows, paints and the snapshot ------------------------------------------------------

    // What a paint asks (LivePaint).
    boost::asio::awaitable<void> await_pending_bubble_flush() override;
    boost::asio::awaitable<void> await_pending_bubble_flush(double limit_s) override;
    boost::asio::awaitable<void> persist_live_bubble_to_owner(std::string tid, bool final) override;
    /// The run's transcript row in `task_id`: written from the cache,
    /// debounced while the run streams (`seq` is not used).
    void schedule_v2_bubble_upsert(std::string_view run_id, std::int64_t seq, std::string_view task_id);
    /// Stores a finished run's bubble seen while the session follows another
    /// run: its row in `tid` at the chat's cursor (`seq` while none is
    /// known), and the run marked finalized in memory and in `tid`'s state.
    boost::asio::awaitable<void> persist_seeded_done_bubble(std::string run_id, BubblePtr bubble, std::string tid,
                                                            std::int64_t seq);
    [[nodiscard]] Rows merge_live_bubble_into_items(const Rows& items, std::string_view tid) const override;
    boost::asio::awaitable<void> restore_live_run_snapshot(std::string tid) override;
    boost::asio::awaitable<bool> land_kept_run_ends(double limit_s) override;
    [[nodiscard]] Rows merge_kept_run_rows(const Rows& items, std::string_view tid) const override;
    /// Starts landing what an earlier process kept for the host (the
    /// session's start), retried with a bounded back-off until it lands.
    void schedule_kept_run_ends();
    /// Lands the kept run ends now, the back-off started again (a run's end
    /// was just kept, or the host's master is back).
    void wake_kept_run_ends();
    /// Whether a run's end on this store is kept first and landed behind
    /// the live events (an SSH host), rather than written before them.
    [[nodiscard]] bool run_end_behind() const { return run_end_outbox().has_value(); }
    // What the watch asks (LiveFeed).
    boost::asio::awaitable<void> write_final_bubble_row(std::string owner, std::string run_id, std::int64_t seq,
                                                        boost::json::object bubble) override;
    boost::asio::awaitable<BubblePtr> enrich_tool_bodies(BubblePtr bubble, std::string run_id,
                                                         std::string task_id) override;
    void note_live_run_snapshot(std::string_view task_id = {}) override;
    boost::asio::awaitable<void> clear_live_run_snapshot(std::string task_id) override;
    /// The chat whose snapshot clear_live_run_snapshot("") would delete now.
    [[nodiscard]] std::string live_run_snapshot_chat() const;
    /// LiveSnapshotSaves::cancel.
    common::TaskPtr cancel_live_run_snapshot_saves() { return snapshot_saves_.cancel(); }

    /// Fills the per-run sequence offsets and high marks from a task
    /// state's "run_seq_meta" (run id → [offset, high] or {offset, high});
    /// anything else is ignored.
    void load_run_seq_meta(const boost::json::value* meta);
    [[nodiscard]] const std::map<std::string, std::int64_t>& run_seq_offsets() const noexcept { return run_seq_offset_; }
    [[nodiscard]] const std::map<std::string, std::int64_t>& run_eff_highs() const noexcept { return run_eff_high_; }

private:
    enum class GiantTranscript { Write, Skip };
    using BlobUnit = RunBlobs::Unit;
    using BlobBatch = RunBlobs::Batch;

    // The kinds of router UI events.
    boost::asio::awaitable<void> apply_user_event(const boost::json::object& e, std::string tid, std::int64_t seq);
    // Recognises the router's copy of a posted message, or shows and stores
    // another client's; the caller notes the event's seq.
    boost::asio::awaitable<void> apply_user_copy(boost::json::object item, std::string tid, std::string run_id);
    boost::asio::awaitable<void> apply_text_event(const boost::json::object& e, std::string kind, std::string run_id,
                                                  std::string tid, std::int64_t seq);
    boost::asio::awaitable<void> apply_status_event(const boost::json::object& e, std::string run_id, std::string tid,
                                                    std::int64_t seq);
    boost::asio::awaitable<void> apply_subagent_bubble_event(const boost::json::object& e, std::string run_id,
                                                             std::string tid, std::int64_t seq);
    boost::asio::awaitable<void> apply_bubble_event(const boost::json::value& event, std::string kind,
                                                    std::string run_id, std::string tid, std::int64_t seq);

    // apply_bubble_event's steps. A streaming run's finalization marker
    // taken out, in memory and, when it held one, in the stored markers.
    boost::asio::awaitable<void> clear_finalized_marker(std::string run_id, std::string tid);
    // A final bubble of a run already shown (the router's replay of it on
    // a new subscription), its markers kept.
    boost::asio::awaitable<bool> replay_of_shown_run(std::string run_id, std::string tid);
    // Who the bubble's run is: the session's run shown (taken over or
    // adopted when the send awaits it) and true, or false when the event
    // goes no further (another run's, stored when finished, or a run
    // finalized here already); the event's seq is noted where it ends.
    boost::asio::awaitable<bool> claim_for_bubble(std::string run_id, BubblePtr bubble, std::string tid,
                                                  std::int64_t seq, bool done);
    // `tid`'s finalization markers stored, best effort.
    boost::asio::awaitable<void> save_finalized_markers(std::string run_id, std::string tid);
    // A finished run's end written into `owner`'s chat: its last blob rows
    // (`last_units`, with those still queued), the final row, the idle state
    // and the markers, `tid`'s cursor when `owner` is the event chat, and
    // `with_end`'s live-run snapshot removed (after `snapshot_save`, a save
    // of it under way). With `behind` the blob writes and that save are
    // left to the landing. The cursor value stored with it, if any.
    boost::asio::awaitable<std::optional<std::int64_t>> write_finished_run(
        std::vector<BlobUnit> last_units, std::string owner, std::string run_id, std::string tid, std::int64_t seq,
        std::string with_end, common::TaskPtr snapshot_save, bool behind);

    boost::asio::awaitable<void> flush_v2_bubble_later();
    // Upserts the row {kind "bubble", run_id, seq, bubble} into `owner`'s
    // transcript on a worker thread and notes the file's size after it; with
    // Skip nothing is written into a transcript over the fast-tail limit.
    // True when written.
    boost::asio::awaitable<bool> write_bubble_row(std::string owner, std::string run_id, std::int64_t seq,
                                                  BubblePtr bubble, GiantTranscript giant);
    // A failed run's stored bubble says so, with the reason it failed: the
    // transcript keeps the failure line across a reload.
    boost::asio::awaitable<void> keep_failure_in_bubble(std::string run_id, std::string tid, std::string reason);
    // The chat whose markers a run of the event chat `tid` goes with: `tid`,
    // else the session's chat.
    [[nodiscard]] std::string marker_chat(std::string_view tid) const;
    // The size this session last saw of `tid`'s transcript is over the limit.
    [[nodiscard]] bool known_giant(const std::string& tid) const;
    // The run has a stored row: this session wrote one (the last
    // RUN_ROWS_REMEMBERED runs). Such a row that fell behind the tail window
    // is looked for in the whole file instead of being written a second time.
    [[nodiscard]] bool run_row_stored(const std::string& run_id) const;
    void note_run_row_written(const std::string& run_id);
    // The run blobs (RunBlobs answers these).
    boost::asio::awaitable<void> persist_bubble_blobs(BubblePtr prev_bubble, BubblePtr bubble, std::string run_id,
                                                      std::string task_id, bool done,
                                                      std::vector<BlobUnit>* take = nullptr)
    {
        return blobs_.persist(std::move(prev_bubble), std::move(bubble), std::move(run_id), std::move(task_id), done,
                              take);
    }
    void note_blob_batch_outcome(const BlobBatch& batch, const std::exception_ptr& failure)
    {
        blobs_.note_outcome(batch, failure);
    }
    // A run's end writes, in order and batched where the store allows: the
    // last blob rows (`units`, on `owner`), the final row, `state_fields`
    // into `owner`'s task state, `cursor_tid`'s cursor (when above 0), and
    // `snapshot_chat`'s live-run snapshot removed (when named). True when the
    // cursor was stored; a failed state save is raised and the cursor waits.
    boost::asio::awaitable<bool> store_run_end(std::string owner, std::string run_id, std::vector<BlobUnit> units,
                                               boost::json::object state_fields, std::string cursor_tid,
                                               std::int64_t cursor, std::string snapshot_chat = {});
    [[nodiscard]] std::vector<BlobUnit> take_queued_blob_units(const std::string& task_id, const std::string& run_id)
    {
        return blobs_.take_queued(task_id, run_id);
    }
    [[nodiscard]] bool blob_writes_pending(const std::string& run_id) const { return blobs_.pending(run_id); }
    boost::asio::awaitable<void> await_blob_writes(std::string run_id) { return blobs_.await_written(std::move(run_id)); }
    // The run-end outbox of an SSH workspace (live_outbox.cpp): unset for
    // any other store.
    [[nodiscard]] std::optional<std::filesystem::path> run_end_outbox() const;
    // `writes` is kept in the outbox now: its row serves this process's
    // paints, and a landing starts at once.
    void note_kept(const RunEndWrites& writes);
    // One pass over the outbox on a worker, stopping at the first entry
    // that does not land; whether none is left.
    boost::asio::awaitable<void> land_kept_pass();
    boost::asio::awaitable<void> retry_kept_run_ends();
    void note_kept_rows(const RunEndWrites& writes);
    // The bound on what the session keeps of finished runs.
    void trim_finished_runs();
    [[nodiscard]] bool run_still_needed(const std::string& run_id) const;
    // Subagent records, for `task_id`, else the watched chat, else the state's.
    void schedule_subagent_disk(boost::json::object item, bool final, std::string_view task_id);

    SessionContext& session_;
    RunState& run_;
    WatchCursor& cursor_;
    RunWatch& watch_;
    EchoGuard& echo_;
    NextTurn& sends_;
    TailLimit& tail_;
    SchemaMarks& schema_;
    PanelFeed& panels_;
    common::TaskPtr bubble_disk_task_;
    SubagentRecords subagent_records_{session_};
    std::map<std::string, std::int64_t> run_seq_offset_;
    std::map<std::string, std::int64_t> run_eff_high_;
    std::string pending_v2_bubble_run_;
    std::string pending_v2_bubble_tid_;
    std::map<std::string, BubblePtr> last_bubble_by_run_;
    std::map<std::string, std::string> chat_of_run_;
    // The router's last error text of each run not yet ended (a few at most:
    // each leaves at its run's end, and the oldest go past RUN_ERRORS_KEPT).
    std::map<std::string, std::string> run_error_text_;
    LiveSnapshotSaves snapshot_saves_{session_, session_, *this};
    // Looked up once per finished run on every subscription: hashed.
    RunIdDigests finalized_before_marks_{FINISHED_RUN_DIGESTS_KEPT};
    RecentRunIds finalized_runs_done_{FINALIZED_MARKERS_KEPT, &finalized_before_marks_};
    ChatRunMarkers finalized_run_ids_file_{FINALIZED_MARKERS_KEPT};
    std::string view_child_run_id_;  // the child run the view shows, and its prompt
    std::string view_prompt_;
    SubagentView subagent_view_{session_, *this, view_child_run_id_, view_prompt_};
    std::optional<std::map<std::string, int>> tool_body_attempts_;  // made at the first tool-body fetch
    std::map<std::string, std::int64_t> transcript_bytes_;       // chat id → size after this session's last write
    std::deque<std::string> rows_written_order_;                 // runs whose row this session wrote, oldest first
    std::set<std::string> rows_written_;                         // the same ids, at most RUN_ROWS_REMEMBERED
    RunBlobs blobs_{session_, session_};
    std::deque<std::string> finished_runs_;   // runs that ended, oldest first, each once
    std::set<std::string> finished_run_set_;  // the same ids
    std::unordered_set<std::string> probed_runs_;  // hashed, as finalized_before_marks_
    std::deque<std::string> probed_order_;  // insertions, oldest first, at most PROBED_RUNS_KEPT
    std::set<std::string> pending_permission_ids_;
    // The outbox: whether it may hold entries (unknown until first read),
    // the pass under way, the retry loop, and the final rows it holds by
    // chat and run, for the paints meanwhile.
    enum class Outbox { Unknown, Empty, Pending };
    Outbox outbox_ = Outbox::Unknown;
    common::TaskPtr outbox_pass_;
    common::TaskPtr outbox_retry_;
    std::map<std::string, std::map<std::string, Row>> kept_rows_;
    // Bumped by each keep: a pass that began before it cannot call the
    // outbox empty. Whether the last pass stopped at an entry the host
    // did not take.
    std::uint64_t kept_generation_ = 0;
    bool last_pass_blocked_ = false;
    // Host writes a kept run end must come after (a live-run snapshot save
    // under way at the run's end); a landing waits for them first.
    std::vector<common::TaskPtr> before_landing_;
};

} // namespace quorv_ai_agent_vyn::control
