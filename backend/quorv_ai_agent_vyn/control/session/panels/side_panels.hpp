// The side panels' pure pieces: the context gauge's payload, reduced from
// the router's answer, and the text that tells two payloads apart.
//
// Pure functions: no state, no I/O, no logging; safe from any thread.
#pragma once

#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quorv_ai_agent_vyn::control {

/// {llm_tokens, total_tokens, threshold_tokens, parts} from the router's
/// task-context answer; {} when `ctx` is no object. The token counts pass
/// as they came when non-empty (llm_tokens falls back to total_tokens),
/// else 0. `parts` keeps the objects of the answer's list, in order, as
/// {title, kind, id (texts, "" when empty), approx_tokens (an integer:
/// numbers truncated toward zero, decimal text parsed, 0 when empty)}.
/// Throws common::PyValueError, PyTypeError or PyOverflowError for an
/// approx_tokens that is no integer (fractional text, a list, an object, a
/// number beyond 64 bits).
[[nodiscard]] boost::json::object context_ui_payload(const boost::json::value& ctx);

/// A text equal for equal payloads and different otherwise: the JSON text
/// with sorted keys and text left unescaped.
[[nodiscard]] std::string context_payload_signature(const boost::json::object& payload);

} // namespace quorv_ai_agent_vyn::control
