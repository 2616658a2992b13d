// Test support for the start-up tests: scratch directories, environment
// overrides, and runs of the real vyn-backend program or of this test
// binary as a helper process.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/system/process.hpp"

namespace startup_test {

namespace fs = std::filesystem;

/// A fresh directory under the system temporary directory, removed again.
class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "vyn-startup-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const fs::path& path() const { return path_; }
    [[nodiscard]] fs::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

/// Sets or unsets variables of this process, restoring them on destruction.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value)
    {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline void write_file(const fs::path& p, const std::string& bytes)
{
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

inline std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Every variable that steers start-up, so that a child sees only what a
/// test gives it.
inline const std::vector<std::string> STARTUP_VARIABLES = {
    "PLIMO_DATA_DIR", "VYN_DATA_DIR", "PLIMO_CACHE_DIR", "VYN_CACHE_DIR", "XDG_STATE_HOME",
    "XDG_CACHE_HOME", "PLIMO_PARENT_PID", "PLIMO_WEB_HOST", "VYN_WEB_HOST", "PLIMO_WEB_PORT",
    "VYN_WEB_PORT", "PLIMO_MCP_ROUTER_URL", "VYN_MCP_ROUTER_URL", "PLIMO_PACKAGED",
    "PLIMO_REQUIRE_RG", "PLIMO_RG_BIN", "RG_BIN", "PLIMO_WORKSPACE_REGISTRY",
    "VYN_WORKSPACE_REGISTRY", "PLAYWRIGHT_BROWSERS_PATH"};

/// Options for a child: the program and arguments, and the variables it
/// gets on top of a cleaned environment.
inline quorv_ai_agent_vyn::common::SpawnOptions child_options(
    std::vector<std::string> argv, const std::map<std::string, std::string>& env)
{
    quorv_ai_agent_vyn::common::SpawnOptions o;
    o.argv = std::move(argv);
    o.env.unset = STARTUP_VARIABLES;
    for (const auto& [k, v] : env) {
        o.env.set[k] = v;
        std::erase(o.env.unset, k);
    }
    return o;
}

inline quorv_ai_agent_vyn::common::RunResult run_backend(
    const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
    const std::string& program = VYN_BACKEND_PATH)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return quorv_ai_agent_vyn::common::run(child_options(argv, env),
                                           {.timeout = std::chrono::seconds(60)});
}

/// Reads the child's stdout until a line equal to `marker` arrives; false on
/// end of file or after `limit`.
inline bool wait_for_line(int fd, const std::string& marker, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string buffer;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        if (buffer.find("\n" + marker + "\n") != std::string::npos ||
            buffer.starts_with(marker + "\n")) {
            return true;
        }
    }
}

} // namespace startup_test
