// The event cursor of each chat: the highest router event seq seen, the
// gaps met on the way (counted, and marked for the watch to resync), and
// the cursor files, saved debounced (one save per window of notes) or at
// once. The event watch holds one and keeps the cursor of the chat it
// watches beside it.
//
// Threads: the session's event loop only, but for the batch of pending
// saves (save_lock_), which the debounced writer swaps out; the store reads
// and writes run on the worker pool.
//
// Order: a cursor only moves forward, but for restart(), which the router's
// own renumbering asks for.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_roles.hpp"

namespace quorv_ai_agent_vyn::control {

class EventCursor {
public:
    EventCursor(StoreAccess& storage, SessionTasks& tasks) noexcept : storage_(storage), tasks_(tasks) {}
    EventCursor(const EventCursor&) = delete;
    EventCursor& operator=(const EventCursor&) = delete;

    /// The gaps met and the events they skipped.
    [[nodiscard]] std::int64_t gaps() const noexcept { return gaps_; }
    [[nodiscard]] std::int64_t gap_events() const noexcept { return gap_events_; }

    /// The cursor of `tid`; 0 without an entry.
    [[nodiscard]] std::int64_t of(const std::string& tid) const;
    [[nodiscard]] bool has(const std::string& tid) const { return seq_by_task_.contains(tid); }
    /// `tid`'s cursor is `seq` (whatever it was); saves nothing.
    void set(const std::string& tid, std::int64_t seq) { seq_by_task_[tid] = seq; }
    /// `tid` has no cursor until one is set or loaded.
    void forget(const std::string& tid) { seq_by_task_.erase(tid); }
    /// `tid`'s cursor is `seq` unless it has one.
    void keep(const std::string& tid, std::int64_t seq) { seq_by_task_.try_emplace(tid, seq); }
    /// `tid`'s cursor, read from storage (worker pool) when it has none.
    boost::asio::awaitable<std::int64_t> load(std::string tid);
    /// Moves `tid`'s cursor to `seq` (above 0) unless it is further, counting
    /// a gap before it and marking the chat for a resync, and schedules the
    /// debounced save. Answers the cursor now.
    std::int64_t note(std::int64_t seq, const std::string& tid);
    /// Saves `tid`'s cursor (trimmed) at once unless it is 0 or `tid` blank;
    /// a failed write is logged.
    boost::asio::awaitable<void> save_now(std::string tid);
    /// `tid`'s cursor file holds `value`, written with a run's end: the
    /// debounced save skips that value. Any other save of the chat's cursor
    /// forgets it.
    void note_stored(const std::string& tid, std::int64_t value);
    /// The router numbered `tid`'s events again: its cursor is 0, its gap
    /// and pending save are forgotten, and 0 is written at once (a failed
    /// write is logged).
    boost::asio::awaitable<void> restart(std::string tid);

    /// Takes the seq of the gap marked for `tid`, if one is.
    [[nodiscard]] std::optional<std::int64_t> take_gap(const std::string& tid);
    /// The seq of the gap marked for `tid`, if one is; it stays marked.
    [[nodiscard]] std::optional<std::int64_t> gap_marked(const std::string& tid) const
    {
        auto gap = gap_resync_seq_.find(tid);
        return gap != gap_resync_seq_.end() ? std::optional<std::int64_t>(gap->second) : std::nullopt;
    }

private:
    void schedule_save(const std::string& tid);
    boost::asio::awaitable<void> flush_batch(std::string tid);
    boost::asio::awaitable<void> write_batch(std::string tid);

    StoreAccess& storage_;
    SessionTasks& tasks_;
    std::map<std::string, std::int64_t> seq_by_task_;
    std::int64_t gaps_ = 0;
    std::int64_t gap_events_ = 0;
    std::map<std::string, std::int64_t> gap_resync_seq_;  // the seq after each chat's last gap
    common::TaskPtr save_task_;
    std::mutex save_lock_;
    std::set<std::string> pending_saves_;          // guarded by save_lock_
    std::map<std::string, std::int64_t> stored_;  // note_stored
};

} // namespace quorv_ai_agent_vyn::control
