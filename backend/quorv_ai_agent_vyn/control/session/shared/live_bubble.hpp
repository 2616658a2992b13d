// The live run bubble as the shared value the session's components hand each
// other: how one is made and changed in place by its sole owner. The live
// run's own helpers are in live_run_detail.hpp, for its files only.
#pragma once

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/control/session/shared/session_types.hpp"

namespace quorv_ai_agent_vyn::control::live_bubble {

using control::BubblePtr;

/// A bubble as the immutable shared value the cache and its readers hold.
[[nodiscard]] BubblePtr share(boost::json::object bubble);
/// The bubble behind `only`, for changing in place; `only` must have come
/// from share() and be its sole owner (use_count 1), so nobody else can
/// see the change.
[[nodiscard]] boost::json::object& sole_owner(const BubblePtr& only);

} // namespace quorv_ai_agent_vyn::control::live_bubble
