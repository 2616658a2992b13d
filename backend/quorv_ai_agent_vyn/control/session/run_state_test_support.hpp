// Reaches the run state's live runs for the tests: they arrange runs that
// are live without a stamp (live for good), which no transition makes.
#pragma once

#include <set>
#include <string>

#include "quorv_ai_agent_vyn/control/session/run_state.hpp"

namespace quorv_ai_agent_vyn::control {

struct RunStatePeer {
    RunState& run;

    std::set<std::string>& live_run_ids() { return run.live_runs_; }
};

} // namespace quorv_ai_agent_vyn::control
