// The member lookup the plan and todo normalizers share: a missing key reads as null.
#pragma once

#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quorv_ai_agent_vyn::control {

/// The member `key` of `o`; a null value when `o` has none.
[[nodiscard]] inline const boost::json::value& member(const boost::json::object& o, std::string_view key)
{
    static const boost::json::value null_value;
    const boost::json::value* v = o.if_contains(key);
    return v ? *v : null_value;
}

} // namespace quorv_ai_agent_vyn::control
