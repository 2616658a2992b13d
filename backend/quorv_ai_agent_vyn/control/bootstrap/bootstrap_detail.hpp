// Pieces the workspace bootstraps share; not for other modules.
#pragma once

#include <filesystem>
#include <string>

#include <spdlog/logger.h>

namespace quorv_ai_agent_vyn::control::bootstrap_detail {

/// The bootstrap's logger, "quorv_ai_agent_vyn.control.bootstrap".
spdlog::logger& log();

/// `root` made absolute with links resolved (it need not exist).
std::filesystem::path resolved(const std::filesystem::path& root);

/// The chat the root's session state names; "" when none. A stored id that
/// could not name a file counts as none (logged), so nothing is ever read
/// or written under it. Blocking.
std::string saved_task_id(const std::filesystem::path& root);

struct RootFiles {
    std::string workspace_id;
};

/// Rewrites the root's env files and takes its workspace id. Blocking.
RootFiles prepare_root(const std::filesystem::path& root);

/// The first non-empty of `asked` and `shared_model`, trimmed; "auto" when
/// nothing is left.
std::string choose_model(const std::string& asked, const std::string& shared_model);

} // namespace quorv_ai_agent_vyn::control::bootstrap_detail
