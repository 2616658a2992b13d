// What the terminal benchmarks share. The scratch home: a fresh directory that the shells
// use as HOME and working directory, so they read no login file of the user;
// removed at the end.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>

#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session.hpp"

namespace bench_pty {

struct Scratch {
    std::filesystem::path home;

    Scratch()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "plimo-pty-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        home = pattern;
    }
    ~Scratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    [[nodiscard]] std::map<std::string, std::string> env() const
    {
        return {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", home.string()}, {"TERM", "xterm-256color"}};
    }
};

/// Counts a terminal's output and notes its first output and its end,
/// through the manager's change callback.
struct OutputProbe {
    std::atomic<std::size_t> bytes{0};
    std::atomic<bool> exited{false};
    std::atomic<long long> first_ns{0};

    quorv_ai_agent_vyn::mcp_os::OnChangeFn callback()
    {
        return [this](const std::string&, const std::string& reason, std::optional<std::string_view> data,
                      const std::string&) {
            if (reason == "output" && data) {
                if (bytes.fetch_add(data->size()) == 0)
                    first_ns = std::chrono::steady_clock::now().time_since_epoch().count();
            } else if (reason == "exited") {
                exited = true;
            }
        };
    }
    [[nodiscard]] std::chrono::steady_clock::time_point first() const
    {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(first_ns.load()));
    }
};

} // namespace bench_pty
