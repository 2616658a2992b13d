// Pieces the bubble model's source files share; not for other modules.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/text.hpp"

namespace quorv_ai_agent_vyn::control::bubble_detail {

using common::py_str;
using common::text_or_empty;

/// text_or_empty of the member `key` (absent counts as empty).
std::string text_field(const boost::json::object& obj, std::string_view key);

/// The float value of a JSON value: numbers as they are, booleans as 0.0 or
/// 1.0, text read as a decimal number: white space (common::is_space) around
/// it, an optional sign, then "inf", "infinity" or "nan" in any case, or
/// ASCII digits with single underscores between digits, an optional fraction
/// and an optional exponent (at least one digit before it); a number too
/// large reads as infinity, one too small as zero. Throws common::PyValueError
/// for malformed text ("could not convert string to float: " and its quoted
/// literal form), common::PyTypeError for null, lists and objects.
double py_float(const boost::json::value& v);

} // namespace quorv_ai_agent_vyn::control::bubble_detail
