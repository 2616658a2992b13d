// Pieces the bubble model's source files share; not for other modules.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::control::bubble_detail {

using common::py_float;
using common::py_str;
using common::text_or_empty;

} // namespace quorv_ai_agent_vyn::control::bubble_detail
