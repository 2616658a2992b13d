#include "quorv_ai_agent_vyn/mcp_os/host/workspace_env.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

std::optional<std::filesystem::path> resolve_env_sh(const std::filesystem::path& root)
{
    const std::filesystem::path file = (root.empty() ? workspace_root() : root) / DATA_DIR_NAME / "env.sh";
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG)
            return std::nullopt;
        throw common::FileError(errno, "stat", file);
    }
    if (!S_ISREG(st.st_mode))
        return std::nullopt;
    return file;
}

} // namespace quorv_ai_agent_vyn::mcp_os
