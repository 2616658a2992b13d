// Reaches into the run state for the tests: they arrange runs that are live
// without a stamp (live for good), which no transition makes, and the run
// state's own tests apply the end transitions to a run state alone, which
// in a session only the one place a run ends (LiveRun::end_run) applies;
// session tests end runs through that place (SessionProbe::end_run).
#pragma once

#include <set>
#include <string>

#include "quorv_ai_agent_vyn/control/session/shared/run_state.hpp"

namespace quorv_ai_agent_vyn::control {

/// An illegal run transition ends every test program that drives a session
/// through these peers, whatever the build: the sessions the tests drive
/// never make one.
[[maybe_unused]] inline const bool run_state_aborts_on_illegal = [] {
    RunState::on_illegal(RunState::OnIllegal::Abort);
    return true;
}();

struct RunStatePeer {
    RunState& run;

    std::set<std::string>& live_run_ids() { return run.live_runs_; }

    void finish(const std::string& id) noexcept { run.finish(id); }
    void go_idle() noexcept { run.go_idle(); }
    void give_back() noexcept { run.give_back(); }
    void release() noexcept { run.release(); }
    void reset() noexcept { run.reset(); }
};

} // namespace quorv_ai_agent_vyn::control
