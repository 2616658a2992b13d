// The answer several routes give to a request body that is no JSON object.
// The fields of a body are read with common/text/json_fields.hpp.
#pragma once

#include "quorv_ai_agent_vyn/web/http/http.hpp"

namespace quorv_ai_agent_vyn::web {

/// The answer to a body that is no JSON object.
inline Response invalid_json()
{
    return Response::json_error("invalid json", 400);
}

} // namespace quorv_ai_agent_vyn::web
