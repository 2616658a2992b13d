// What the event watch asks of the history besides the schema marks: the
// chats painted from their tail and their full repaint once the session is
// idle, the lock a transcript rewrite holds against a paint, and the runs
// with a finished row in a chat's transcript. The history implements it;
// the watch holds it instead of the whole history.
//
// Threads: the session's event loop.
#pragma once

#include <memory>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/schema_marks.hpp"

namespace quorv_ai_agent_vyn::control {

class HistoryUpkeep : public SchemaMarks {
public:
    /// The chats painted from their tail since their last repaint.
    [[nodiscard]] virtual const std::set<std::string>& fast_tail_tids() const noexcept = 0;
    /// Builds the paint of `tid` again from disk, under hydrate_lock().
    virtual boost::asio::awaitable<void> repaint_full_history(std::string tid) = 0;
    /// Held by whoever rewrites a transcript a paint may be reading.
    [[nodiscard]] virtual common::AsyncMutex& hydrate_lock() noexcept = 0;
    /// The run ids with a finished row in the chat's transcript.
    virtual boost::asio::awaitable<std::shared_ptr<const std::set<std::string>>> finished_run_ids(std::string tid) = 0;

protected:
    ~HistoryUpkeep() = default;
};

} // namespace quorv_ai_agent_vyn::control
