// Readings of the JSON bodies of requests and of the UI's command messages
// that several routes share: text fields, and the answer to a body that is
// no JSON object.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/web/http/http.hpp"

namespace quorv_ai_agent_vyn::web {

/// "" for a missing or empty field (null, false, 0, "", [], {}), else the
/// value's text form.
inline std::string field_text(const boost::json::object& o, std::string_view key)
{
    return common::text_or_empty(o.if_contains(key));
}

/// field_text, trimmed: the text of a field as the page means it.
inline std::string stripped_field_text(const boost::json::object& o, std::string_view key)
{
    return common::strip(field_text(o, key));
}

/// The answer to a body that is no JSON object.
inline Response invalid_json()
{
    return Response::json_error("invalid json", 400);
}

} // namespace quorv_ai_agent_vyn::web
