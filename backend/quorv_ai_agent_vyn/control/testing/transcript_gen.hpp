// Synthetic chat transcripts for the chat store tests and benchmarks: turns of a user
// row and a bubble row with thinking blocks and tool calls, deterministic
// for a seed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

namespace bench_transcript {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace ctl = quorv_ai_agent_vyn::control;

// Joins random vocabulary words until the text holds at least `bytes` bytes. The result can run
// past the target by part of a word and its separator, but it never ends inside a word or a UTF-8
// sequence. Zero gives an empty string.
inline std::string words(std::mt19937& rng, std::size_t bytes)
{
    // The non-ASCII words make byte length differ from character count. The modulo 16 below must
    // match the number of entries: a larger one would read past the array, a smaller one would
    // leave words unused.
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
    // The size is drawn from `rng` before words() starts drawing, since arguments are evaluated
    // before the call. That keeps the draw order fixed, so a seed gives the same turn again. The
    // text aims at 80 to 1579 bytes.
    std::string out = ctl::serialise_row({{"id", "u-" + std::to_string(n)}, {"kind", "user"},
                                          {"text", words(rng, 80 + rng() % 1500)},
                                          {"ts", "2026-03-01T10:00:00.123456+00:00"}});
    bj::array thinking;
    bj::array tools;
    // One to four rounds, each a thinking block followed by a tool call. Their orders interleave:
    // round 0 takes 0 and 1, round 1 takes 2 and 3, so sorting both lists by `order` restores the
    // sequence.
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

// Writes whole turns until at least `bytes` bytes are out, so the file can end past the target by
// part of its last turn. A target of zero or less leaves an empty file and returns 0.
inline std::int64_t write_transcript(const fs::path& path, std::int64_t bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    // The fixed seed makes runs repeatable: a larger target begins with the same turns as a
    // smaller one.
    std::mt19937 rng(7);
    std::int64_t written = 0;
    for (int n = 0; written < bytes; ++n) {
        std::string t = turn(rng, n);
        out << t;
        written += static_cast<std::int64_t>(t.size());
    }
    return written;
}

/// A transcript of exactly `turns` turns of about `bytes` in all: each turn a
/// short user row and a bubble row (one thinking block, one tool call) whose
/// answer fills the turn's share. Returns the bytes written.
inline std::int64_t write_transcript_turns(const fs::path& path, std::int64_t bytes, int turns)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::mt19937 rng(11);
    // The lower bound of 1 avoids a division by zero. With no turns the loop below does not run
    // and the file stays empty.
    const std::int64_t share = bytes / std::max(turns, 1);
    std::int64_t written = 0;
    for (int n = 0; n < turns; ++n) {
        const std::string run = "run-" + std::to_string(n);
        // Rows are numbered across the file: turn 3 has `seq` 6 here and 7 on its bubble row. In
        // turn() above, the bubble row alone has a `seq`, equal to the turn number.
        std::string t = ctl::serialise_row({{"id", "u-" + std::to_string(n)}, {"kind", "user"},
                                            {"text", "question " + std::to_string(n) + ": " + words(rng, 60)},
                                            {"seq", 2 * n}, {"ts", "2026-03-01T10:00:00.123456+00:00"}});
        // What is left of the share after the user row and 900 bytes, split 3/4, 1/8 and 1/8 over
        // answer, thinking and tool result. A share of 10000 with a 200-byte user row gives 8900,
        // so 6675, 1112 and 1112. The floor of 64 keeps the sizes positive for small shares, and
        // the file then grows past `bytes`.
        const std::int64_t fill = std::max<std::int64_t>(share - static_cast<std::int64_t>(t.size()) - 900, 64);
        bj::object bubble{{"content", words(rng, static_cast<std::size_t>(fill * 3 / 4))},
                          {"thinking", bj::array{bj::object{{"content", words(rng, static_cast<std::size_t>(fill / 8))},
                                                            {"order", 0}, {"closed", true}}}},
                          {"toolCalls", bj::array{bj::object{{"toolCallId", "call-" + std::to_string(n)},
                                                             {"tool", "read_file"}, {"status", "completed"},
                                                             {"args", bj::object{{"path", "src/a.cpp"}}},
                                                             {"result", words(rng, static_cast<std::size_t>(fill / 8))},
                                                             {"order", 1}}}},
                          {"isDone", true}};
        t += ctl::serialise_row({{"id", "bubble-" + run}, {"kind", "bubble"}, {"run_id", run}, {"seq", 2 * n + 1},
                                 {"ts", "2026-03-01T10:00:05.654321+00:00"}, {"bubble", std::move(bubble)}});
        out << t;
        written += static_cast<std::int64_t>(t.size());
    }
    return written;
}

} // namespace bench_transcript
