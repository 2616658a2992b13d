// What the source files of git_status share; not part of its API.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorv_ai_agent_vyn::web::git_status::detail {

/// `p` made absolute and folded ("." and ".." removed), links untouched.
[[nodiscard]] std::filesystem::path plain(const std::filesystem::path& p);

/// The components of `p` below `base`, or none when `p` is neither `base`
/// nor below it; compared component by component as written.
[[nodiscard]] std::optional<std::vector<std::string>> components_below(const std::filesystem::path& base,
                                                                       const std::filesystem::path& p);

/// The parts joined by "/".
[[nodiscard]] std::string join_slash(const std::vector<std::string>& parts);

} // namespace quorv_ai_agent_vyn::web::git_status::detail
