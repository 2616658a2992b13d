// Reading the arguments of a tool call where an argument given as 0, false
// or "" means something of its own; text, flag and number arguments that
// read those as absent go through common/text/json_fields.hpp.
#pragma once

#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quorv_ai_agent_vyn::mcp_os {

/// The argument when it is given (present and not null), else nullptr.
[[nodiscard]] inline const boost::json::value* given(const boost::json::object& args, std::string_view key)
{
    const boost::json::value* v = args.if_contains(key);
    return v != nullptr && !v->is_null() ? v : nullptr;
}

} // namespace quorv_ai_agent_vyn::mcp_os
