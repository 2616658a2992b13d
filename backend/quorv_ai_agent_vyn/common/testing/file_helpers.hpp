// Test helper: whole-file reads and writes for setting up fixtures and
// checking what code under test left on disk.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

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

/// Every regular file below `dir` (links not followed), by its path relative
/// to `dir` with "/" separators, with its bytes; empty when `dir` is no
/// directory.
inline std::map<std::string, std::string> regular_files_below(const std::filesystem::path& dir)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec))
        return out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            out[entry.path().lexically_relative(dir).generic_string()] = slurp(entry.path());
    return out;
}

} // namespace quorv_ai_agent_vyn::common::testing
