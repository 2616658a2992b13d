// Reading members of the JSON the stand-ins receive and keep: text members
// as text (empty when absent or not text) and the "set" test of the UI event
// record (present and not null, false, zero or empty).
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace plimo::stand_ins {

inline std::string text_of(const boost::json::value* v)
{
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

inline std::string text_of(const boost::json::object& obj, std::string_view name)
{
    return text_of(obj.if_contains(name));
}

inline bool is_set(const boost::json::object& obj, std::string_view name)
{
    const auto* v = obj.if_contains(name);
    return v && quorv_ai_agent_vyn::common::py_truthy(*v);
}

} // namespace plimo::stand_ins
