// The writer of the live run's subagent records: the latest item of a child
// run (its prompt and bubble) stored in its chat's record file, debounced in
// one slot, a final item at once. The live run holds one.
//
// Threads: the session's event loop; the writes run on the worker pool.
// Ends: the write runs as the session's task (start_task holds it).
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_context.hpp"

namespace quorv_ai_agent_vyn::control {

class SubagentRecords {
public:
    explicit SubagentRecords(SessionContext& session) noexcept : session_(session) {}
    SubagentRecords(const SubagentRecords&) = delete;
    SubagentRecords& operator=(const SubagentRecords&) = delete;

    /// Stores `item` in `chat`'s records (blank: the state's chat, when the
    /// write runs): after BUBBLE_DISK_MS in the one slot, whose latest item
    /// wins; a `final` item at once, in place of a write under way.
    void schedule(boost::json::object item, bool final, std::string chat);
    /// The write, running or ended; null before the first.
    [[nodiscard]] const common::TaskPtr& task() const noexcept { return task_; }

private:
    /// A child-run item on its way to the store, with its chat.
    struct Write {
        boost::json::object item;
        std::string task_id;
    };
    boost::asio::awaitable<void> flush(double delay, std::optional<Write> given);

    SessionContext& session_;
    common::TaskPtr task_;
    std::optional<boost::json::object> pending_;
    std::string pending_tid_;
};

} // namespace quorv_ai_agent_vyn::control
