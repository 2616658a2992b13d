// Internals of the tool catalog, shared with its tests.
#pragma once

#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::mcp_os::os_catalog_detail {

/// The bytes of os_catalog.json: {"os": [...], "browser": [...], "ui": [...]}.
[[nodiscard]] std::string_view catalog_json_text() noexcept;

/// The lookups of tool_schemas_by_name and tool_meta_by_name over any three
/// lists, walked in the order given.
[[nodiscard]] boost::json::object schemas_by_name(const boost::json::array& os, const boost::json::array& browser,
                                                  const boost::json::array& ui);
[[nodiscard]] boost::json::object meta_by_name(const boost::json::array& os, const boost::json::array& browser,
                                               const boost::json::array& ui);

} // namespace quorv_ai_agent_vyn::mcp_os::os_catalog_detail
