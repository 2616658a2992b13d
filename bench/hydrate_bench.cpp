// History replay on a large transcript, against a baseline measured in the
// same run:
//   sanitize for display (polish + replay)  vs  boost::json::parse of every line
//   replay alone (rows to bubble turns)     vs  the same parse
//   whole-row merge and tool de-duplication with 1k and 10k tool calls
//   and 100k tool calls (linear: each tenfold step about ten times the time,
//   more on the first step while the data leaves the caches)
//
// Usage: vyn_hydrate_bench [size in MB]   (or PLIMO_BENCH_MB; default 50)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "quorv_ai_agent_vyn/control/bubbles/bubble_rows.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/replay/hydrate.hpp"

#include "timing.hpp"

namespace {

namespace bj = boost::json;
namespace ctl = quorv_ai_agent_vyn::control;

using bench_timing::median_seconds;

// Rows are appended to one growing text. split_lines finds the rows again by their newlines, so
// each serialised row must end in one.
void add(std::string& out, const bj::object& row)
{
    out += ctl::serialise_row(row);
}

/// Lines of a chat that was written by the streaming writer: per run a user
/// row, streamed thinking and answer pieces, tool stubs and finished tool
/// rows, permission requests and answers, status rows, now and then a nudge,
/// and every fourth run a bubble snapshot as well.
std::string make_transcript(std::size_t bytes)
{
    std::string out;
    std::string prose(400, 'x');
    // A blank at every seventh position turns the 400 characters into words of six letters,
    // starting with a blank.
    for (std::size_t i = 0; i < prose.size(); i += 7)
        prose[i] = ' ';
    // The counter runs on through the whole transcript and is not reset for a new run.
    std::int64_t seq = 0;
    // The size is checked only between runs, so the last run is always complete and the text ends
    // up somewhat larger than asked. A size of zero gives an empty text.
    for (int run = 0; out.size() < bytes; ++run) {
        std::string rid = "run-" + std::to_string(run);
        add(out, {{"id", "u" + std::to_string(run)}, {"kind", "user"}, {"text", "Please fix module " + std::to_string(run)},
                  {"ts", "2025-01-02T03:04:05+00:00"}});
        // The first piece has delta false and the five after it true, so they continue the text it
        // began. The answer pieces further down follow the same pattern.
        for (int t = 0; t < 6; ++t)
            add(out, {{"id", rid + "-th" + std::to_string(t)}, {"kind", "thinking"}, {"run_id", rid}, {"seq", ++seq},
                      {"text", prose.substr(0, 120)}, {"delta", t > 0}});
        for (int k = 0; k < 4; ++k) {
            // The stub and the finished row have different ids and are tied together only by
            // tool_call_id.
            std::string tc = rid + "-tc" + std::to_string(k);
            add(out, {{"id", tc + "-stub"}, {"kind", "tool"}, {"run_id", rid}, {"seq", ++seq}, {"tool_call_id", tc},
                      {"tool_name", "mcp__os__read_file"}, {"path", "src/a.py"}, {"finished", false}, {"text", "Read a.py"}});
            // The finished row is numbered 500 ahead without advancing the counter, which puts it
            // past the end of its run. In the first run the stubs get 7 to 10 and the finished
            // rows 507 to 510, while the status row closes the run at 22.
            add(out, {{"id", tc}, {"kind", "tool"}, {"run_id", rid}, {"seq", seq + 500}, {"tool_call_id", tc},
                      {"tool_name", "mcp__os__read_file"}, {"finished", true}, {"ok", true},
                      {"text", "Read a.py (120 lines)"}, {"body", prose + prose}, {"args", bj::object{{"path", "src/a.py"}}}});
        }
        add(out, {{"id", rid + "-p"}, {"kind", "permission"}, {"run_id", rid}, {"seq", ++seq},
                  {"permission_request_id", rid + "-perm"}, {"pending", true}, {"tool_name", "bash"}});
        // The answer is a row of its own: it shares the request's permission_request_id and
        // differs by pending being false.
        add(out, {{"id", rid + "-pa"}, {"kind", "permission"}, {"run_id", rid}, {"seq", ++seq},
                  {"permission_request_id", rid + "-perm"}, {"pending", false}});
        for (int a = 0; a < 8; ++a)
            add(out, {{"id", rid + "-a" + std::to_string(a)}, {"kind", "assistant"}, {"run_id", rid}, {"seq", ++seq},
                      {"text", prose.substr(0, 60)}, {"delta", a > 0}});
        // Unlike the user row that opens a run, this one carries a run_id and a seq, so it lies
        // inside the run.
        if (run % 10 == 0)
            add(out, {{"id", rid + "-n"}, {"kind", "user"}, {"run_id", rid}, {"seq", ++seq}, {"text", "[system: keep going]"}});
        add(out, {{"id", rid + "-s"}, {"kind", "status"}, {"run_id", rid}, {"seq", ++seq}, {"text", "succeeded"}});
        // The snapshot repeats the seq of the status row before it and has an empty ts. It lists
        // only the first of the run's four tool calls; the others appear only in the tool rows.
        if (run % 4 == 0)
            add(out, {{"id", "bubble-" + rid}, {"kind", "bubble"}, {"run_id", rid}, {"seq", seq}, {"ts", ""},
                      {"bubble", bj::object{{"type", "ai"}, {"content", prose}, {"contentSegments", bj::array{bj::object{{"text", prose}}}},
                                            {"thinking", bj::array{bj::object{{"content", prose.substr(0, 120)}}}},
                                            {"toolCalls", bj::array{bj::object{{"toolCallId", rid + "-tc0"}, {"status", "Завершено"}}}},
                                            {"isDone", true}}}});
    }
    return out;
}

// The views point into text, which must outlive them and stay unchanged. The text must be empty or
// end in a newline: "a\nbc\n" gives "a" and "bc", without the newlines.
std::vector<std::string_view> split_lines(const std::string& text)
{
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        lines.emplace_back(text.data() + pos, end - pos);
        pos = end + 1;
    }
    return lines;
}

// Where the baseline is the same work on a tenth of the input, a ratio near 10 means linear growth
// and one near 100 quadratic.
void report(const char* what, double ours, const char* base_name, double base)
{
    std::printf("%-36s %9.1f ms   %-18s %9.1f ms   ratio %.2f\n", what, ours * 1e3, base_name, base * 1e3, ours / base);
}

// Builds two rows whose tool calls half overlap. With four tools the first holds a0 to a3 and the
// second b0, a1, b2, a3: six distinct ids, with a1 and a3 present in both under different
// statuses, so the merge has to match entries and not just append them.
ctl::Rows merge_input(int tools)
{
    bj::array a;
    bj::array b;
    for (int i = 0; i < tools; ++i) {
        a.push_back(bj::object{{"toolCallId", "a" + std::to_string(i)}, {"status", "Завершено"}, {"args", bj::object{{"path", "x"}}}});
        b.push_back(bj::object{{"toolCallId", (i % 2 ? "a" : "b") + std::to_string(i)}, {"status", "running"}});
    }
    return {ctl::make_row({{"id", "x"}, {"bubble", bj::object{{"content", "answer"}, {"toolCalls", std::move(a)}}}}),
            ctl::make_row({{"id", "y"}, {"bubble", bj::object{{"toolCalls", std::move(b)}}}})};
}

// Makes two rows per call, so 1,000 calls are 2,000 rows. A stub and its finished row stand side
// by side but lie 500 apart in seq, so from 501 calls on some numbers occur twice: the finished
// row of call 0 and the stub of call 500 both have 500.
ctl::Rows tool_rows(int tools)
{
    ctl::Rows rows;
    for (int i = 0; i < tools; ++i) {
        std::string tc = "c" + std::to_string(i);
        rows.push_back(ctl::make_row({{"kind", "tool"}, {"run_id", "r"}, {"seq", i}, {"tool_call_id", tc}, {"text", "stub"}}));
        rows.push_back(ctl::make_row({{"kind", "tool"}, {"run_id", "r"}, {"seq", i + 500}, {"tool_call_id", tc},
                                      {"finished", true}, {"ok", true}, {"text", "done"}}));
    }
    return rows;
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t mb = 50;
    // An argument wins over the environment variable, which is read only when no argument is
    // given.
    if (argc > 1)
        mb = std::strtoul(argv[1], nullptr, 10);
    else if (const char* env = std::getenv("PLIMO_BENCH_MB"))
        mb = std::strtoul(env, nullptr, 10);
    std::string text = make_transcript(mb * 1000 * 1000);
    std::vector<std::string_view> lines = split_lines(text);
    std::printf("transcript: %.1f MB, %zu rows\n", static_cast<double>(text.size()) / 1e6, lines.size());

    ctl::Rows rows;
    // This has to come first: besides giving the baseline time, its last run leaves the parsed
    // transcript in rows, the input of both measurements below. Clearing at the start of each run
    // keeps the rows from piling up.
    double parse = median_seconds([&] {
        rows.clear();
        rows.reserve(lines.size());
        for (auto line : lines)
            rows.push_back(ctl::make_row(bj::parse(line).as_object()));
    }, 3);
    std::size_t turns = 0;
    double sanitize = median_seconds([&] { turns = ctl::sanitize_local_transcript(rows).size(); }, 3);
    report("sanitize for display", sanitize, "json parse", parse);
    std::printf("  %zu display rows\n", turns);
    // This overwrites turns, so the count of display rows has to be printed before it.
    double replay = median_seconds([&] { turns = ctl::items_to_bubble_turns(rows).size(); }, 3);
    report("replay to bubble turns", replay, "json parse", parse);

    // The input is built when the lambda is created, before the timing starts, and every run works
    // on that same captured vector, which is const inside the lambda.
    double merge_1k = median_seconds([rows = merge_input(1000)] { (void)ctl::merge_whole_bubble_rows(rows, "r"); }, 9);
    double merge_10k = median_seconds([rows = merge_input(10000)] { (void)ctl::merge_whole_bubble_rows(rows, "r"); }, 9);
    report("whole-row merge, 10k tool calls", merge_10k, "1k tool calls", merge_1k);
    double dedupe_1k = median_seconds([rows = tool_rows(1000)] { (void)ctl::dedupe_tools(rows); }, 9);
    double dedupe_10k = median_seconds([rows = tool_rows(10000)] { (void)ctl::dedupe_tools(rows); }, 9);
    report("tool de-duplication, 10k calls", dedupe_10k, "1k calls", dedupe_1k);
    // A tenfold step beyond the caches: linear work shows a ratio near 10.
    double merge_100k = median_seconds([rows = merge_input(100000)] { (void)ctl::merge_whole_bubble_rows(rows, "r"); }, 3);
    // The 10k time, the candidate in the earlier line, is the baseline here, so the two lines show
    // two successive tenfold steps.
    report("whole-row merge, 100k tool calls", merge_100k, "10k tool calls", merge_10k);
    double dedupe_100k = median_seconds([rows = tool_rows(100000)] { (void)ctl::dedupe_tools(rows); }, 3);
    report("tool de-duplication, 100k calls", dedupe_100k, "10k calls", dedupe_10k);
    return 0;
}
