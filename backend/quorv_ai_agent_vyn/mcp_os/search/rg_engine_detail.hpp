// Helpers shared by the source files of rg_engine; not part of its API.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

namespace quorv_ai_agent_vyn::mcp_os::rg_detail {

/// The lookup of rg_binary with the backend program's directory given
/// (none: that step is skipped).
[[nodiscard]] std::string find_rg(const std::optional<std::filesystem::path>& program_dir);

/// The integer value of an argument: integers as they are, booleans as 0 or
/// 1, fractions truncated toward zero, decimal integer texts read. An integer
/// beyond 64 bits saturates (it only ever gets clamped or pages past the
/// end). Throws std::invalid_argument for any other value.
[[nodiscard]] std::int64_t integer_value(const boost::json::value& v);

/// `p` made absolute with its symbolic links resolved as far as it exists;
/// a missing path is no error.
[[nodiscard]] std::filesystem::path resolved(const std::filesystem::path& p);

} // namespace quorv_ai_agent_vyn::mcp_os::rg_detail
