// The one place where a run of the session ends: every road (the run's
// final bubble, a status, the router's task record, a stop, a send or plan
// execution that gives its claim back, a chat switch) names its reason here.

#include "quorv_ai_agent_vyn/control/session/live/live_run.hpp"

#include "quorv_ai_agent_vyn/control/session/shared/run_state.hpp"

namespace quorv_ai_agent_vyn::control {

void LiveRun::end_run(RunEndReason why, const std::string& run)
{
    switch (why) {
    case RunEndReason::Finished:
        run_.finish(run);
        return;
    case RunEndReason::FinishedUnseen:
        run_.finish(run);
        watch_.note_run_terminal(run);
        sends_.schedule_drain_queue();
        return;
    case RunEndReason::Lost:
        run_.finish(run);
        watch_.note_run_terminal(run);
        return;
    case RunEndReason::StatusEnded:
        run_.go_idle();
        sends_.schedule_drain_queue();
        return;
    case RunEndReason::TaskIdle:
    case RunEndReason::PlanStartFailed:
        run_.go_idle();
        return;
    case RunEndReason::NotRunning:
        run_.go_idle();
        run_.hide_bubble();
        if (!run.empty())
            watch_.note_run_terminal(run);
        return;
    case RunEndReason::Stopped:
    case RunEndReason::ClaimUntaken:
    case RunEndReason::PlanAbandoned:
        run_.release();
        return;
    case RunEndReason::StoppedDone:
        run_.release();
        run_.hide_bubble();
        return;
    case RunEndReason::SendOver:
        run_.release();
        if (!run.empty())
            watch_.note_run_terminal(run);
        return;
    case RunEndReason::ClaimGivenBack:
        run_.give_back();
        return;
    case RunEndReason::ChatLeft:
        run_.reset();
        return;
    }
}

} // namespace quorv_ai_agent_vyn::control
