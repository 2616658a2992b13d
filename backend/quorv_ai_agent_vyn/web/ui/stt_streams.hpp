// The event streams of the dictations: one bounded queue per dictation, read
// by its event stream, and the registry that creates, finds and collects
// them. Loop-only, as the tabs' event transport (ui_transport.hpp) is.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"

namespace quorv_ai_agent_vyn::stt {
class SttSession;
}

namespace quorv_ai_agent_vyn::web {

namespace asio = boost::asio;

// ---- dictation streams -------------------------------------------------------

/// Idle lifetime of a dictation: collection checks run this often, and
/// remove a dictation unused for at least this long.
inline constexpr std::chrono::seconds STT_TTL_SECONDS{300};
/// Most events one dictation stream keeps unread. Beyond it the oldest
/// "download_progress" or "partial" goes first; "ready", "final", "error"
/// and "cancelled" are never dropped.
inline constexpr std::size_t STT_QUEUE_MAX = 1000;

/// The event queue of one dictation: producers put, the dictation's event
/// stream takes. Owned by shared_ptr. Loop-only.
class SttStream : public std::enable_shared_from_this<SttStream> {
public:
    /// `loop`: where the wake of a put is posted; `clock`: what next() waits on.
    SttStream(std::string session_id, asio::any_io_executor loop, common::Clock& clock);

    const std::string& session_id() const noexcept { return session_id_; }
    bool closed() const noexcept { return closed_; }
    std::size_t size() const noexcept { return queue_.size(); }

    /// Queues `msg` (dropped when closed) and posts the reader's wake to the
    /// loop: the reader is woken on a later turn, never inside put. Never
    /// waits, never throws.
    void put(boost::json::object msg) noexcept;
    /// The oldest queued event; else waits up to `timeout` for a wake and
    /// takes what it brought, or nullopt. A closed stream still hands out
    /// what it holds.
    asio::awaitable<std::optional<boost::json::object>> next(common::Clock::Duration timeout);
    /// Refuses further events and releases a waiting reader at once.
    void close() noexcept;

private:
    std::string session_id_;
    asio::any_io_executor loop_;
    common::Clock& clock_;
    std::deque<boost::json::object> queue_;
    common::AsyncEvent wake_evt_;
    bool closed_ = false;
};

/// One registered dictation.
struct SttRow {
    std::shared_ptr<SttStream> stream;
    common::Clock::MonotonicTime last{};
    std::shared_ptr<stt::SttSession> session;
    /// Set to end the dictation's partial poller.
    std::shared_ptr<common::AsyncEvent> end_polling;
};

/// The registry of the dictations of one application. Create it with
/// std::make_shared. Loop-only.
class SttHub : public std::enable_shared_from_this<SttHub> {
public:
    explicit SttHub(asio::any_io_executor loop, common::Clock& clock = common::system_clock());
    ~SttHub();
    SttHub(const SttHub&) = delete;
    SttHub& operator=(const SttHub&) = delete;

    /// The id (`session_id` as given; a fresh one when empty) and its
    /// stream: a known id keeps its row and stream and refreshes its use, an
    /// unknown one gets a new row and its collection.
    std::pair<std::string, std::shared_ptr<SttStream>> create(std::string session_id);
    /// The stream of the trimmed id (refreshing its use), or null.
    std::shared_ptr<SttStream> get(std::string_view session_id);
    /// The row of the trimmed id, or null; its use is not refreshed.
    std::shared_ptr<SttRow> get_row(std::string_view session_id) const;
    /// Stores the dictation's session and stop signal; a replaced stop
    /// signal is set, so that the poller of the replaced session ends.
    void attach(std::string_view session_id, std::shared_ptr<stt::SttSession> session,
                std::shared_ptr<common::AsyncEvent> end_polling);
    void touch(std::string_view session_id);
    /// Drops the row, cancels its collection, sets its stop signal and
    /// closes its stream; the stream, or null when there was no row.
    std::shared_ptr<SttStream> remove(std::string_view session_id);
    /// Removes every row.
    void close_all();

    std::size_t size() const noexcept { return rows_.size(); }
    std::size_t gc_tasks() const noexcept { return gc_.size(); }
    common::Clock& clock() const noexcept { return clock_; }

    struct GcTask;

private:
    void schedule_gc(const std::string& id);
    asio::awaitable<void> gc_loop(std::shared_ptr<GcTask> task);

    asio::any_io_executor loop_;
    common::Clock& clock_;
    std::unordered_map<std::string, std::shared_ptr<SttRow>> rows_;
    std::unordered_map<std::string, std::shared_ptr<GcTask>> gc_;
};

} // namespace quorv_ai_agent_vyn::web
