// Test helper: whole-file reads and writes for setting up fixtures and
// checking what code under test left on disk.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace quorv_ai_agent_vyn::common::testing {

/// The file's bytes; "" when it cannot be opened.
inline std::string slurp(const std::filesystem::path& path)
{
    // One read of the whole buffer: an iterator copy takes a call a byte,
    // which tests of files of megabytes feel.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    if (in)
        out << in.rdbuf();
    return std::move(out).str();
}

/// Replaces the file with `data`, creating missing parent directories.
inline void spit(const std::filesystem::path& path, std::string_view data)
{
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

} // namespace quorv_ai_agent_vyn::common::testing
