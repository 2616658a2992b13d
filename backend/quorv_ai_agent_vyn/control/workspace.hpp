// Workspace identity helpers. For now: reading settings that have a current
// (PLIMO_) and an older (VYN_) environment name, which the lower layers
// need too and therefore lives in the toolkit.
#pragma once

#include "quorv_ai_agent_vyn/common/environ.hpp"

namespace quorv_ai_agent_vyn::control {

using common::getenv_pref;

} // namespace quorv_ai_agent_vyn::control
