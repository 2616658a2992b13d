// The stand-ins' scripting interface over HTTP, for tests in another process:
// routes under /_stand_in on both ports, JSON in and out.
#pragma once

#include <string_view>

#include "quorv_ai_agent_vyn/web/http/app.hpp"
#include "stand_ins/router/answers.hpp"
#include "stand_ins/router/demo_agent.hpp"
#include "stand_ins/identity/identity.hpp"
#include "stand_ins/router/recorder.hpp"
#include "stand_ins/router/router.hpp"
#include "stand_ins/router/tunnel.hpp"

namespace plimo::stand_ins {

inline constexpr std::string_view CONTROL_PREFIX = "/_stand_in";

/// What the control routes act on; all of it outlives the application.
struct ControlTargets {
    Recorder& recorder;
    AnswerBook& answers;
    RouterStandIn& router;
    IdentityStandIn& identity;
    TunnelHub& tunnel;
    DemoAgent& demo;
};

/// Adds the control routes. Bad input is answered 400 with
/// {"error": {"message": ...}}.
void add_control_routes(web::App& app, ControlTargets targets);

} // namespace plimo::stand_ins
