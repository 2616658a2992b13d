/*
 * Resolves a program name to a path by testing candidates with stat and access. A name with a
 * slash is tested alone; any other is joined to each PATH directory in turn, and the first hit
 * wins.
 */
#include "quorv_ai_agent_vyn/common/system/program_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace quorv_ai_agent_vyn::common {
namespace {

// The search path when PATH is unset, as the C library's own default.
constexpr std::string_view DEFAULT_PATH = "/bin:/usr/bin";

bool executable_entry(const std::string& candidate)
{
    struct stat st {};
    // stat follows symlinks, so a link counts as its target. Directories need the explicit test
    // because X_OK on them means search permission.
    return ::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
}

} // namespace

std::optional<std::string> which(std::string_view name)
{
    if (name.empty() || name.find('\0') != std::string_view::npos)
        return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::string candidate(name);
        return executable_entry(candidate) ? std::optional(candidate) : std::nullopt;
    }
    const char* env_path = std::getenv("PATH");
    const std::string_view path = env_path != nullptr ? std::string_view(env_path) : DEFAULT_PATH;
    if (path.empty())
        return std::nullopt;
    std::size_t start = 0;
    // The <= lets a trailing colon yield its empty entry: for "/x:" start becomes 3, equal to the
    // size, and one more round runs.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view dir = path.substr(start, end - start);
        start = end + 1;
        std::string candidate = dir.empty() ? std::string(name) : (std::filesystem::path(dir) / name).string();
        if (executable_entry(candidate))
            return candidate;
    }
    return std::nullopt;
}

} // namespace quorv_ai_agent_vyn::common
