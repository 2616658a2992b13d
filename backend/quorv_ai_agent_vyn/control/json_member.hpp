// The member lookup the plan and todo normalizers share: a missing key reads as null.
#pragma once

#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"

namespace quorv_ai_agent_vyn::control {

/// The member `key` of `o`; a null value when `o` has none.
[[nodiscard]] inline const boost::json::value& member(const boost::json::object& o, std::string_view key) noexcept
{
    return common::member_or_null(o, key);
}

} // namespace quorv_ai_agent_vyn::control
