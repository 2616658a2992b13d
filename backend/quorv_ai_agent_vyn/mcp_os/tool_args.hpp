// Reading the arguments of a tool call, as every tool handler does.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/text.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

/// The argument as text: "" when absent, null, false, 0 or empty, else its
/// text form.
[[nodiscard]] inline std::string text_arg(const boost::json::object& args, std::string_view key)
{
    return common::text_or_empty(args.if_contains(key));
}

/// Whether the argument is set: true for a truthy value.
[[nodiscard]] inline bool flag_arg(const boost::json::object& args, std::string_view key)
{
    const boost::json::value* v = args.if_contains(key);
    return v != nullptr && common::py_truthy(*v);
}

/// The argument when it is given (present and not null), else nullptr.
[[nodiscard]] inline const boost::json::value* given(const boost::json::object& args, std::string_view key)
{
    const boost::json::value* v = args.if_contains(key);
    return v != nullptr && !v->is_null() ? v : nullptr;
}

} // namespace quorv_ai_agent_vyn::mcp_os
