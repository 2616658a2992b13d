// JSON text against raw Boost.JSON on the same transcript-like document
// (about 1 MB): the writer in its three common configurations against
// boost::json::serialize, the reader against boost::json::parse. Each
// benchmark reports its time relative to its baseline as the counter
// "ratio" (1.0 = as fast as the baseline).
#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"

namespace bj = boost::json;
namespace vc = quorv_ai_agent_vyn::common;

namespace {

std::string sentence(std::mt19937_64& rng)
{
    static const char* const words[] = {
        "the", "file", "was", "updated", "and", "tests", "pass", "now", "error:", "line", "42",
        "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",           // Привет
        "\xd0\xbf\xd1\x80\xd0\xbe\xd0\xb5\xd0\xba\xd1\x82",           // проект
        "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb",                           // файл
        "\xd0\xb8\xd0\xb7\xd0\xbc\xd0\xb5\xd0\xbd\xd1\x91\xd0\xbd",   // изменён
        "\xf0\x9f\x99\x82", "\xf0\x9f\x9a\x80", "`code`", "\"quoted\"", "path/to/src/main.cpp",
        "C:\\\\dir", "\xe2\x80\x94",
    };
    std::string s;
    const auto n = 5 + rng() % 25;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (i)
            s += (rng() % 12 == 0) ? "\n" : " ";
        s += words[rng() % std::size(words)];
    }
    return s;
}

// A chat transcript: messages with text, tool calls with arguments, numbers
// and nested metadata.
const bj::value& transcript()
{
    static const bj::value doc = [] {
        std::mt19937_64 rng(7);
        bj::array messages;
        std::size_t approx = 0;
        for (int i = 0; approx < 1'000'000; ++i) {
            static const char* const roles[] = {"user", "assistant", "tool"};
            bj::object m;
            m["id"] = "msg-" + std::to_string(100000 + i);
            m["role"] = roles[i % 3];
            m["created_at"] = "2026-01-02T03:04:05.000120+00:00";
            m["ts"] = 1767323045.000120 + i * 1.37;
            m["tokens"] = static_cast<std::int64_t>(rng() % 4000);
            std::string content;
            const auto sentences = 1 + rng() % 6;
            for (std::uint64_t k = 0; k < sentences; ++k)
                content += sentence(rng) + ". ";
            m["content"] = content;
            bj::array parts;
            parts.push_back(bj::object{{"type", "text"}, {"text", sentence(rng)}});
            if (i % 3 == 1)
                parts.push_back(bj::object{
                    {"type", "tool_call"},
                    {"name", "read_file"},
                    {"args", bj::object{{"path", "/home/user/\xd0\xbf\xd1\x80\xd0\xbe\xd0\xb5\xd0\xba\xd1\x82/src/file_"
                                                     + std::to_string(i) + ".cpp"},
                                        {"offset", 0},
                                        {"limit", 200}}}});
            m["parts"] = std::move(parts);
            m["meta"] = bj::object{{"model", "agent-large"},
                                   {"latency_ms", static_cast<double>(rng() % 100000) / 7.0},
                                   {"cached", i % 2 == 0},
                                   {"tags", bj::array{"a", "b", nullptr}}};
            approx += bj::serialize(m).size();
            messages.push_back(std::move(m));
        }
        return bj::value(bj::object{{"version", 1}, {"messages", std::move(messages)}});
    }();
    return doc;
}

const std::string& transcript_text()
{
    static const std::string text = vc::dumps(transcript());
    return text;
}

// One run of every candidate before anything is measured. glibc adapts its
// trim and mmap thresholds to the largest blocks a process frees; until it
// has, multi-megabyte results cost a page fault per page on every run, and
// whichever benchmark came first would pay for the others.
void warm_up()
{
    static const bool done = [] {
        const auto& doc = transcript();
        const auto& text = transcript_text();
        for (int i = 0; i < 2; ++i) {
            benchmark::DoNotOptimize(bj::serialize(doc));
            benchmark::DoNotOptimize(vc::dumps(doc));
            benchmark::DoNotOptimize(vc::dumps(doc, {.ensure_ascii = false}));
            benchmark::DoNotOptimize(vc::dumps(doc, {.indent = 2}));
            benchmark::DoNotOptimize(bj::parse(text));
            benchmark::DoNotOptimize(vc::loads(text));
        }
        return true;
    }();
    benchmark::DoNotOptimize(done);
}

// Runs the baseline and the candidate alternately, each once per iteration,
// so that both see the same machine load; the iteration time reported is the
// candidate's, the counter "ratio" is candidate time / baseline time.
template <class Baseline, class Candidate>
void compare(benchmark::State& state, Baseline&& baseline, Candidate&& candidate, std::size_t bytes)
{
    warm_up();
    using clock = std::chrono::steady_clock;
    double base_s = 0;
    double cand_s = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        baseline();
        const auto t1 = clock::now();
        candidate();
        const auto t2 = clock::now();
        base_s += std::chrono::duration<double>(t1 - t0).count();
        const double c = std::chrono::duration<double>(t2 - t1).count();
        cand_s += c;
        state.SetIterationTime(c);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["ratio"] = cand_s / base_s;
    state.counters["baseline_ms"] = base_s * 1e3 / static_cast<double>(state.iterations());
}

void dumps_case(benchmark::State& state, const vc::DumpOptions& o)
{
    const auto& doc = transcript();
    compare(
        state, [&] { benchmark::DoNotOptimize(bj::serialize(doc)); },
        [&] { benchmark::DoNotOptimize(vc::dumps(doc, o)); }, vc::dumps(doc, o).size());
}

// Against boost::json::serialize.
void BM_DumpsAscii(benchmark::State& state) { dumps_case(state, {}); }
void BM_DumpsUtf8(benchmark::State& state) { dumps_case(state, {.ensure_ascii = false}); }
void BM_DumpsIndent2(benchmark::State& state) { dumps_case(state, {.indent = 2}); }

// Against boost::json::parse.
void BM_Loads(benchmark::State& state)
{
    const auto& text = transcript_text();
    compare(
        state, [&] { benchmark::DoNotOptimize(bj::parse(text)); },
        [&] { benchmark::DoNotOptimize(vc::loads(text)); }, text.size());
}

} // namespace

BENCHMARK(BM_DumpsAscii)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpsUtf8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpsIndent2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Loads)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
