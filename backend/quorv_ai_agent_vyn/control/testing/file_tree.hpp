// Test helper: lays out files below a directory and reads a directory back
// as a map, for comparing what code under test left on disk.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"

namespace quorv_ai_agent_vyn::control::testing {

/// Writes `text` to `p`, creating its parent directories.
inline void put(const std::filesystem::path& p, const std::string& text)
{
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

/// Every file and directory below `dir` (relative path → content, "/" for a
/// directory); empty when `dir` does not exist.
inline std::map<std::string, std::string> tree(const std::filesystem::path& dir)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> found;
    if (!fs::exists(dir))
        return found;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        found[fs::relative(e.path(), dir).string()] = e.is_directory() ? "/" : common::testing::slurp(e.path());
    return found;
}

} // namespace quorv_ai_agent_vyn::control::testing
