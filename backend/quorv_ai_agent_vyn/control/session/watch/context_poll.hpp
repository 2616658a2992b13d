// The periodic context poll of a chat session: while it is enabled, every
// CONTEXT_POLL_S it has the side panels refresh the gauge of the chat on
// screen (not in local mode, not on a draft chat); a failed pass is logged
// and the next one tries again. The event watch owns it, starts it with the
// watch and stops it with the watch's background work.
//
// Threads: the session's event loop only.
//
// Ends: a ContextPoll lives inside its event watch; its loop runs as the
// session's task (start_task holds the session) and stop() cancels it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/context_refresh.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_context.hpp"

namespace quorv_ai_agent_vyn::control {

class ContextPoll {
public:
    ContextPoll(SessionContext& session, ContextRefresh& panels) noexcept : session_(session), panels_(panels) {}
    ContextPoll(const ContextPoll&) = delete;
    ContextPoll& operator=(const ContextPoll&) = delete;

    /// Whether a pass fetches; starts or stops nothing.
    [[nodiscard]] bool enabled() const noexcept { return enabled_; }
    void set_enabled(bool enabled) noexcept { enabled_ = enabled; }
    /// The poll's task, running or ended; null before the first start.
    [[nodiscard]] const common::TaskPtr& task() const noexcept { return task_; }
    /// Starts the poll as the session's task unless it runs.
    void start();
    /// Cancels the poll (not waiting) and drops its task.
    void stop();

private:
    boost::asio::awaitable<void> loop();

    SessionContext& session_;
    ContextRefresh& panels_;
    common::TaskPtr task_;
    bool enabled_ = false;
};

} // namespace quorv_ai_agent_vyn::control
