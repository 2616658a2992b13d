// The run state as the session tests have it: an illegal transition ends
// the test program.
#pragma once

#include "quorv_ai_agent_vyn/control/session/shared/run_state.hpp"

namespace quorv_ai_agent_vyn::control {

/// An illegal run transition ends every test program that drives a session
/// through these helpers, whatever the build: the sessions the tests drive
/// never make one.
[[maybe_unused]] inline const bool run_state_aborts_on_illegal = [] {
    RunState::on_illegal(RunState::OnIllegal::Abort);
    return true;
}();

} // namespace quorv_ai_agent_vyn::control
