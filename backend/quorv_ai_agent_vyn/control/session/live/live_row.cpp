// The run's transcript row: every run is one row of kind "bubble" in its
// owner chat, rewritten at most once per BUBBLE_DISK_MS while it streams,
// written at once when it ends and before a history paint, and written for a
// finished run that arrives while another run owns the stream.
//
// The giant-transcript test reads the size this session saw after its own
// last write of the chat (a stat on a worker thread after the write), so no
// stat runs on the event loop; a chat the session has not written yet is
// measured on the worker thread before its first streaming write.

#include "quorv_ai_agent_vyn/control/session/live/live_run.hpp"

#include <exception>
#include <utility>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/store/run_end_outbox.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/session/live/live_run_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

namespace {

// How many runs' rows the session remembers having written; an older run
// counts as new and is looked for in the tail window only.
constexpr std::size_t RUN_ROWS_REMEMBERED = 512;

} // namespace

std::string LiveRun::marker_chat(std::string_view tid) const
{
    std::string chat = common::strip(tid);
    if (chat.empty() && session_.state())
        chat = session_.state()->task_id;
    return chat;
}

bool LiveRun::known_giant(const std::string& tid) const
{
    auto it = transcript_bytes_.find(tid);
    return it != transcript_bytes_.end() && it->second > tail_.fast_tail_bytes();
}

bool LiveRun::run_row_stored(const std::string& run_id) const
{
    // Not the finished marks: a run is marked finished before its final row
    // is written, and its first row must not cost a read of the whole file.
    return rows_written_.contains(run_id);
}

void LiveRun::note_run_row_written(const std::string& run_id)
{
    if (!rows_written_.insert(run_id).second)
        return;
    rows_written_order_.push_back(run_id);
    while (rows_written_order_.size() > RUN_ROWS_REMEMBERED) {
        rows_written_.erase(rows_written_order_.front());
        rows_written_order_.pop_front();
    }
}

boost::asio::awaitable<bool> LiveRun::write_bubble_row(std::string owner, std::string run_id, std::int64_t seq,
                                                              BubblePtr bubble, GiantTranscript giant)
{
    auto self = session_.keep_alive();
    const bool measure_first = giant == GiantTranscript::Skip && !transcript_bytes_.contains(owner);
    const std::int64_t limit = tail_.fast_tail_bytes();
    // A new run's row is looked for in the tail window only; one known to be
    // stored is replaced wherever it lies.
    const TailMiss miss = run_row_stored(run_id) ? TailMiss::SearchFile : TailMiss::Append;
    struct Outcome {
        bool written = false;
        std::optional<std::int64_t> size;
    };
    // The row's bubble is copied on the worker from the immutable shared
    // value; the session's fields stay on the loop.
    auto write = [this, &owner, &run_id, seq, &bubble, measure_first, limit, miss] {
        MetaStorePtr meta = session_.store();
        const std::string rel = transcript_rel(owner);
        Outcome outcome;
        if (measure_first) {
            std::optional<StatPair> stat;
            try {
                stat = meta->stat(rel);
            } catch (const std::exception&) {
                // A stat that fails counts as a transcript that is not giant.
            }
            if (stat && stat->size > limit) {
                outcome.size = stat->size;
                return outcome;
            }
        }
        Row row{{"kind", "bubble"}, {"run_id", run_id}, {"seq", seq}, {"bubble", *bubble}};
        // The run's row is at or near the end of the file: a run seen for
        // the first time costs a read of the tail window, not of the file.
        std::int64_t size = -1;
        (void)upsert_transcript_item_in_tail(row, limit, owner, MetaRoot(meta), miss, &size, &session_.pool());
        outcome.written = true;
        if (size >= 0) {
            outcome.size = size;
            return outcome;
        }
        try {
            if (auto stat = meta->stat(rel))
                outcome.size = stat->size;
        } catch (const std::exception&) {
            // The row is written; only the measure for the next test is lost.
        }
        return outcome;
    };
    const Outcome outcome = co_await common::run_on_pool(session_.pool(), std::move(write));
    if (outcome.size)
        transcript_bytes_[owner] = *outcome.size;
    if (outcome.written)
        note_run_row_written(run_id);
    co_return outcome.written;
}

boost::asio::awaitable<void> LiveRun::write_final_bubble_row(std::string owner, std::string run_id, std::int64_t seq,
                                                             json::object bubble)
{
    auto self = session_.keep_alive();
    const Row row{{"kind", "bubble"}, {"run_id", run_id}, {"seq", seq}, {"bubble", std::move(bubble)}};
    auto write = [this, &row, &owner] {
        (void)upsert_transcript_item(row, owner, MetaRoot(session_.store()), &session_.pool());
    };
    co_await common::run_on_pool(session_.pool(), std::move(write));
}

void LiveRun::schedule_v2_bubble_upsert(std::string_view run_id, std::int64_t /*seq*/,
                                               std::string_view task_id)
{
    pending_v2_bubble_run_ = std::string(run_id);
    pending_v2_bubble_tid_ =
        live_bubble::first_chat({task_id, cursor_.watch_task_id(),
                                 session_.state() ? std::string_view(session_.state()->task_id) : ""});
    if (pending_v2_bubble_tid_.empty())
        return;
    // A giant transcript gets no row while the run streams, only its final one.
    if (known_giant(pending_v2_bubble_tid_))
        return;
    if (common::is_running(bubble_disk_task_))
        return;  // that task writes whatever run and chat are pending when its delay ends
    bubble_disk_task_ = session_.start_task(flush_v2_bubble_later(), "bubble row");
}

boost::asio::awaitable<void> LiveRun::flush_v2_bubble_later()
{
    try {
        // A patch scheduled while a row is being written finds this task
        // still running and only leaves its run pending: the task then goes
        // round again, or the newest patch would miss the disk until the run
        // ends.
        do {
            co_await session_.clock().sleep_for(chat_controller_detail::seconds(BUBBLE_DISK_MS));
            const std::string rid = pending_v2_bubble_run_;
            const std::string owner = pending_v2_bubble_tid_;
            BubblePtr bubble = live_bubble(rid);
            if (rid.empty() || owner.empty() || !bubble)
                co_return;
            pending_v2_bubble_run_.clear();
            pending_v2_bubble_tid_.clear();
            const std::int64_t seq = cursor_.cursor_of(owner);
            co_await write_bubble_row(owner, rid, seq, std::move(bubble), GiantTranscript::Skip);
        } while (!pending_v2_bubble_run_.empty());
    } catch (const std::exception& e) {
        if (common::is_cancellation(e))
            throw;
        log().debug("v2 bubble upsert flush failed: {}", e.what());
    }
}

boost::asio::awaitable<void> LiveRun::persist_live_bubble_to_owner(std::string tid, bool final)
{
    auto self = session_.keep_alive();
    const std::string rid = run_.bubble_run();
    if (tid.empty() || rid.empty() || !last_bubble_by_run_.contains(rid) ||
        !(final || run_.busy() || run_.is_live(rid)))
        co_return;
    try {
        // The size is tested on the painted chat, the row goes to the owner.
        bool big = known_giant(tid);
        if (!big && !transcript_bytes_.contains(tid) && !final) {
            auto measure = [this, &tid]() -> std::optional<std::int64_t> {
                try {
                    if (auto stat = session_.store()->stat(transcript_rel(tid)))
                        return stat->size;
                } catch (const std::exception&) {
                    // Counts as a transcript that is not giant.
                }
                return std::nullopt;
            };
            const std::optional<std::int64_t> size = co_await common::run_on_pool(session_.pool(), std::move(measure));
            if (size)
                transcript_bytes_[tid] = *size;
            big = size && *size > tail_.fast_tail_bytes();
        }
        if (big && !final)
            co_return;
        const std::string owner = live_bubble::first_chat({cursor_.watch_task_id(), tid});
        if (owner.empty())
            co_return;
        const std::int64_t seq = cursor_.cursor_of(owner);
        co_await write_bubble_row(owner, rid, seq, live_bubble(rid), GiantTranscript::Write);
    } catch (const std::exception& e) {
        if (common::is_cancellation(e))
            throw;
        log().debug("persist live bubble failed: {}", e.what());
    }
}

boost::asio::awaitable<bool> LiveRun::store_run_end(std::string owner, std::string run_id, std::vector<BlobUnit> units,
                                                    json::object state_fields, std::string cursor_tid,
                                                    std::int64_t cursor, std::string snapshot_chat)
{
    auto self = session_.keep_alive();
    RunEndWrites writes;
    writes.snapshot_task_id = std::move(snapshot_chat);
    // The rows move to the worker; the keys stay here for the outcome.
    BlobBatch batch{.task_id = owner, .run_id = run_id, .units = std::move(units)};
    writes.blob_task_id = owner;
    writes.blob_run_id = run_id;
    writes.blob_rows.reserve(batch.units.size());
    for (BlobUnit& unit : batch.units)
        writes.blob_rows.push_back(std::move(unit.row));
    // The row as persist_live_bubble_to_owner writes it at a run's end.
    const std::string rid = run_.bubble_run();
    const std::string row_owner =
        rid.empty() || !last_bubble_by_run_.contains(rid) ? std::string()
                                                          : live_bubble::first_chat({cursor_.watch_task_id(), owner});
    BubblePtr bubble = row_owner.empty() ? nullptr : live_bubble(rid);
    const std::int64_t row_seq = bubble ? cursor_.cursor_of(row_owner) : 0;
    if (bubble) {
        writes.row_task_id = row_owner;
        writes.row_max_bytes = tail_.fast_tail_bytes();
        writes.row_miss = run_row_stored(rid) ? TailMiss::SearchFile : TailMiss::Append;
    }
    writes.state_fields = std::move(state_fields);
    writes.state_task_id = owner;
    if (cursor > 0) {
        try {
            writes.last_rel = events_seq_rel(cursor_tid);
            writes.last_text = events_seq_text(cursor);
        } catch (const std::exception& e) {
            log().debug("run end cursor {}: {}", cursor_tid, e.what());
        }
    }
    struct Outcome {
        RunEndOutcome end;
        std::optional<std::int64_t> size;
        std::optional<RunEndWrites> kept;  // kept in the outbox, to land behind the events
    };
    // An SSH host gets the run's end from the outbox, in order behind any
    // earlier one, while the live events go on.
    const std::optional<std::filesystem::path> outbox = run_end_outbox();
    // The row's bubble is copied on the worker from the immutable shared
    // value; the session's fields stay on the loop.
    auto write = [this, &writes, &bubble, &rid, row_seq, &outbox] {
        MetaStorePtr meta = session_.store();
        if (bubble)
            writes.row = Row{{"kind", "bubble"}, {"run_id", rid}, {"seq", row_seq}, {"bubble", *bubble}};
        writes.pool = &session_.pool();
        if (outbox) {
            // The cursor is left to its own saver, which writes the newest.
            RunEndWrites whole = writes;
            whole.last_rel.clear();
            whole.last_text.clear();
            try {
                (void)keep_run_end(*outbox, whole);
                return Outcome{.end = {}, .size = std::nullopt, .kept = std::move(whole)};
            } catch (const std::exception& e) {
                // Written to the host now instead, as a local store would.
                log().error("run end not kept on this machine, written at once: {}", e.what());
            }
        }
        Outcome outcome{.end = write_run_end(writes, meta), .size = std::nullopt};
        outcome.size = outcome.end.row_size_after;
        if (outcome.end.row && !outcome.size) {
            try {
                if (auto stat = meta->stat(transcript_rel(writes.row_task_id)))
                    outcome.size = stat->size;
            } catch (const std::exception&) {
                // The row is written; only the measure for the next test is lost.
            }
        }
        return outcome;
    };
    Outcome outcome = co_await common::run_on_pool(session_.pool(), std::move(write));
    // Blob rows kept for the host land with the entry, not again with the
    // writer's next batch.
    if (!batch.units.empty())
        note_blob_batch_outcome(batch, outcome.kept ? nullptr : outcome.end.blob_error);
    if (outcome.kept) {
        note_kept(*outcome.kept);
        co_return false;
    }
    if (outcome.size)
        transcript_bytes_[row_owner] = *outcome.size;
    if (outcome.end.row)
        note_run_row_written(rid);
    if (outcome.end.row_error)
        log().warn("run {} final row not stored: {}", rid, common::error_text(outcome.end.row_error));
    if (outcome.end.state_error)
        std::rethrow_exception(outcome.end.state_error);
    if (outcome.end.last_error)
        log().debug("events-seq immediate save failed: {}", common::error_text(outcome.end.last_error));
    co_return outcome.end.last_written;
}

boost::asio::awaitable<void> LiveRun::persist_seeded_done_bubble(std::string run_id, BubblePtr bubble,
                                                                        std::string tid, std::int64_t seq)
{
    auto self = session_.keep_alive();
    const std::string rid = common::strip(run_id);
    const std::string chat = common::strip(tid);
    if (rid.empty() || chat.empty() || !bubble)
        co_return;
    std::int64_t row_seq = cursor_.cursor_of(chat);
    if (row_seq == 0)
        row_seq = seq;
    try {
        co_await write_bubble_row(chat, rid, row_seq, std::move(bubble), GiantTranscript::Write);
    } catch (const std::exception& e) {
        if (common::is_cancellation(e))
            throw;
        log().debug("seed done bubble persist failed {}: {}", rid, e.what());
    }
    finalized_runs_done_.insert(rid);
    finalized_run_ids_file_.insert(chat, rid);
    json::object markers;
    for (const std::string& id : finalized_run_ids_file_.ids(chat))
        markers[id] = true;
    try {
        auto save = [this, &chat, &markers] {
            save_task_state(json::object{{"finalized_run_ids", markers}}, chat, MetaRoot(session_.store()));
        };
        co_await common::run_on_pool(session_.pool(), std::move(save));
    } catch (const std::exception& e) {
        if (common::is_cancellation(e))
            throw;
        log().debug("seed done marker persist failed {}: {}", rid, e.what());
    }
}

} // namespace quorv_ai_agent_vyn::control
