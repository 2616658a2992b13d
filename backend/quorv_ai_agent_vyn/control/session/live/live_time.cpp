// The wall time of a router event, and the first-event probe: how long an
// accepted message waited for the first live event of its run (a debug line
// only).

#include "quorv_ai_agent_vyn/control/session/live/live_run.hpp"

#include <cmath>
#include <exception>

#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/session/live/live_run_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

namespace live_bubble {

std::optional<double> event_wall_ms(const json::value& event)
{
    const json::value* created = event.is_object() ? event.get_object().if_contains("created_at") : nullptr;
    if (created == nullptr)
        return std::nullopt;
    // A time the router wrote in a form no reader knows is no time: it must
    // not fail the event, which the router would deliver again and again.
    try {
        return common::parse_ts_ms(*created);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace live_bubble

bool LiveRun::takes_send_probe(std::string_view run_id) const
{
    if (sends_.send_probe_ts() == 0.0)
        return false;
    const std::string_view rid = common::strip_view(run_id);
    return !rid.empty() && !probed_runs_.contains(std::string(rid));
}

void LiveRun::probe_first_event(std::string_view run_id)
{
    const std::string rid = common::strip(run_id);
    if (rid.empty() || sends_.send_probe_ts() == 0.0 || probed_runs_.contains(rid))
        return;
    probed_runs_.insert(rid);
    probed_order_.push_back(rid);
    while (probed_order_.size() > PROBED_RUNS_KEPT) {
        probed_runs_.erase(probed_order_.front());
        probed_order_.pop_front();
    }
    const auto elapsed = static_cast<std::int64_t>(
        std::trunc((session_.clock().monotonic_seconds() - sends_.send_probe_ts()) * 1000.0));
    sends_.clear_send_probe();
    log().debug("send_ttft stage=first_event ms={} run={}", elapsed, rid);
}

} // namespace quorv_ai_agent_vyn::control
