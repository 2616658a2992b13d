// Test helper: a small python3 program as an independent oracle, a second
// implementation of a rule that a test compares the toolkit's answers with.
// One python3 process per test: the cases go in a file, the script writes
// its answers to another.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quorv_ai_agent_vyn/common/system/process.hpp"

namespace quorv_ai_agent_vyn::common::testing {

inline std::string to_hex(std::string_view s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

inline std::string from_hex(std::string_view h)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

inline std::string read_file(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view data)
{
    std::ofstream f(p, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!f)
        throw std::runtime_error("write " + p.string());
}

/// Runs `python3 <script> <in> <out>` with `input` in the file <in> and
/// returns what the script wrote to <out>. Throws when python3 fails.
inline std::string run_python(std::string_view script, std::string_view input)
{
    char tmpl[] = "/tmp/plimo-python-oracle.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    const std::filesystem::path dir(tmpl);
    write_file(dir / "t.py", script);
    write_file(dir / "in.txt", input);
    const RunResult r = run({.argv = {"python3", (dir / "t.py").string(), (dir / "in.txt").string(),
                                      (dir / "out.txt").string()},
                             .err = Stdio::Inherit});
    std::string out = read_file(dir / "out.txt");
    std::filesystem::remove_all(dir);
    if (r.returncode != 0)
        throw std::runtime_error("python3 failed with status " + std::to_string(r.returncode));
    return out;
}

/// run_python over `cases`, each written hex-encoded on its own line; returns
/// the output's lines.
inline std::vector<std::string> run_python_lines(std::string_view script,
                                                 const std::vector<std::string>& cases)
{
    std::string input;
    for (const auto& c : cases)
        input += to_hex(c) + '\n';
    std::istringstream out(run_python(script, input));
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);)
        lines.push_back(line);
    return lines;
}

} // namespace quorv_ai_agent_vyn::common::testing
