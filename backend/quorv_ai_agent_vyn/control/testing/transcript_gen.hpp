// Synthetic chat transcripts for the chat store tests and benchmarks: turns of a user
// row and a bubble row with thinking blocks and tool calls, deterministic
// for a seed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/control/chat_store.hpp"

namespace bench_transcript {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace ctl = quorv_ai_agent_vyn::control;

inline std::string words(std::mt19937& rng, std::size_t bytes)
{
    static const char* vocab[] = {"the", "transcript", "tool", "call", "returns", "файл", "строка", "result",
                                  "of", "a", "function", "with", "arguments", "and", "thinking", "über"};
    std::string out;
    while (out.size() < bytes) {
        out += vocab[rng() % 16];
        out += (rng() % 11 == 0) ? "\n" : " ";
    }
    return out;
}

/// One turn: a user row and the run's bubble row (content, thinking blocks,
/// tool calls with arguments and result previews).
inline std::string turn(std::mt19937& rng, int n)
{
    std::string run = "run-" + std::to_string(n);
    std::string out = ctl::serialise_row({{"id", "u-" + std::to_string(n)}, {"kind", "user"},
                                          {"text", words(rng, 80 + rng() % 1500)},
                                          {"ts", "2026-03-01T10:00:00.123456+00:00"}});
    bj::array thinking;
    bj::array tools;
    int blocks = 1 + static_cast<int>(rng() % 4);
    for (int b = 0; b < blocks; ++b) {
        thinking.push_back(bj::object{{"content", words(rng, 500 + rng() % 6000)}, {"afterToolCallId", ""},
                                      {"order", 2 * b}, {"closed", true}});
        tools.push_back(bj::object{{"toolCallId", "call-" + std::to_string(n) + "-" + std::to_string(b)},
                                   {"tool", "read_file"}, {"toolName", "read_file"}, {"title", "Read file"},
                                   {"status", "completed"}, {"description", ""},
                                   {"args", bj::object{{"path", "src/module_" + std::to_string(b) + ".cpp"}}},
                                   {"result", bj::object{{"preview", words(rng, 500)},
                                                         {"body", words(rng, 2000 + rng() % 40000)}}},
                                   {"order", 2 * b + 1}});
    }
    bj::object bubble{{"content", words(rng, 300 + rng() % 8000)},
                      {"contentSegments", bj::array{}},
                      {"thinking", std::move(thinking)},
                      {"toolCalls", std::move(tools)},
                      {"plan", nullptr},
                      {"isDone", true},
                      {"pendingPermissions", bj::array{}},
                      {"subagents", bj::array{}},
                      {"tsMs", 1772359200123}};
    out += ctl::serialise_row({{"id", "bubble-" + run}, {"kind", "bubble"}, {"run_id", run}, {"seq", n},
                               {"ts", "2026-03-01T10:00:05.654321+00:00"}, {"bubble", std::move(bubble)}});
    return out;
}

inline std::int64_t write_transcript(const fs::path& path, std::int64_t bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::mt19937 rng(7);
    std::int64_t written = 0;
    for (int n = 0; written < bytes; ++n) {
        std::string t = turn(rng, n);
        out << t;
        written += static_cast<std::int64_t>(t.size());
    }
    return written;
}

} // namespace bench_transcript
