// What the event watch asks of the live run: the router's UI events applied,
// the bubble cache read and seeded by an adoption, the finished runs it holds
// and their reopening, a run's end with its final row and tool bodies, and
// the live-run snapshot noted or cleared. The live run implements it; the
// watch holds it instead of the whole live run.
//
// Threads: the session's event loop.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/control/session/shared/run_state.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_types.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/run_ids.hpp"

namespace quorv_ai_agent_vyn::control {

class LiveFeed {
public:
    /// Applies one router UI event (the watch loop's default application)
    /// under `watch_tid`, the chat whose stream delivered it.
    virtual boost::asio::awaitable<void> apply_ui_event(boost::json::value event, std::string watch_tid) = 0;

    // --- The bubble cache -------------------------------------------------------------------

    [[nodiscard]] virtual const std::map<std::string, BubblePtr>& bubbles() const noexcept = 0;
    virtual void set_bubble(const std::string& run_id, BubblePtr bubble) = 0;
    /// The chat each adopted bubble belongs to (run id → chat id).
    [[nodiscard]] virtual const std::map<std::string, std::string>& bubble_owners() const noexcept = 0;
    /// Caches a run's live bubble with the chat it belongs to (none: blank).
    virtual void cache_run_bubble(const std::string& run_id, boost::json::object bubble,
                                  const std::string& task_id) = 0;

    // --- The end of a run and finished runs -------------------------------------------------

    /// The one place where a run of the session ends, or a claim that no
    /// run took: `why`'s end transition of the run state and the bookkeeping
    /// of that end that takes no wait (live_end.cpp, reason by reason). What
    /// the road then tells the tabs and the store stays with the road. Never
    /// waits, so a cancelled road still ends its run.
    virtual void end_run(RunEndReason why, const std::string& run = {}) = 0;
    /// The runs this session holds for finished (a replayed final bubble of
    /// one is dropped), and those of them the chat's stored markers name:
    /// the FINALIZED_MARKERS_KEPT most recently marked of each.
    [[nodiscard]] virtual const std::set<std::string>& finalized_runs() const noexcept = 0;
    /// The runs this session saw finalized that have left the marks since:
    /// their final rows are stored, so their replays are dropped too without
    /// a look at the transcript (every subscription replays every finished
    /// run). Rows are only ever added; a run that streams again leaves. The
    /// FINISHED_RUN_DIGESTS_KEPT latest are held, by digest.
    [[nodiscard]] virtual const RunIdDigests& finalized_before_marks() const noexcept = 0;
    /// Whether an event of `run_id` would now be timed as the first event
    /// after a send: one waits, and no event of the run was timed before.
    [[nodiscard]] virtual bool takes_send_probe(std::string_view run_id) const = 0;
    /// The run streams again: no longer held finished (the markers stay).
    virtual void reopen_run(const std::string& run_id) = 0;
    /// Notes that the run ended, for the bound on what the session keeps of
    /// finished runs.
    virtual void note_run_finished(const std::string& run_id) = 0;

    // --- Rows and the snapshot --------------------------------------------------------------

    /// The final "bubble" row of a run that ended without its final bubble
    /// event (a stop, a run found finished unseen), upserted into `owner`'s
    /// transcript on the worker pool. A failed write reaches the caller.
    virtual boost::asio::awaitable<void> write_final_bubble_row(std::string owner, std::string run_id,
                                                                std::int64_t seq, boost::json::object bubble) = 0;
    /// Finished cards' result bodies and edit arguments from the router's
    /// tool-call list (TOOL_BODY_MAX_ATTEMPTS failures a run); unchanged, the same bubble.
    virtual boost::asio::awaitable<BubblePtr> enrich_tool_bodies(BubblePtr bubble, std::string run_id,
                                                                 std::string task_id) = 0;
    /// The shown run's snapshot is due: a debounced single-flight save.
    virtual void note_live_run_snapshot(std::string_view task_id = {}) = 0;
    /// Deletes the stored live-run snapshot of `task_id` (else the watched
    /// chat, else the active one; nothing without one) and drops a pending
    /// debounced save. A failed deletion is logged, not raised.
    virtual boost::asio::awaitable<void> clear_live_run_snapshot(std::string task_id) = 0;

protected:
    ~LiveFeed() = default;
};

} // namespace quorv_ai_agent_vyn::control
