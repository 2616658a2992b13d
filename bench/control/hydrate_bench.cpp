// History replay on a large transcript, against a baseline measured in the
// same run:
//   sanitize for display (polish + replay)  vs  boost::json::parse of every line
//   replay alone (rows to bubble turns)     vs  the same parse
//   whole-row merge and tool de-duplication with 1k and 10k tool calls
//   and 100k tool calls (linear: each tenfold step about ten times the time,
//   more on the first step while the data leaves the caches)
//   cloud-history merge of 2,000 runs (200k events, 6k messages)  vs  the
//   same rows parsed from JSON, taken in turns
//   one run's replay with 1k, 10k, 100k streamed pieces and with 1k and 10k
//   tool calls (linear), and the per-event time of the last tenth of the
//   largest stream against its first tenth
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
#include <boost/json/serialize.hpp>

#include "quorv_ai_agent_vyn/control/bubbles/bubble_rows.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/replay/hydrate.hpp"

#include "timing.hpp"

namespace {

namespace bj = boost::json;
namespace ctl = quorv_ai_agent_vyn::control;

using bench_timing::interleaved_median_seconds;
using bench_timing::median_seconds;

// The test command's smoke run (PLIMO_BENCH_SMOKE=1) takes every part once,
// at a hundredth of its size.
int runs(int n)
{
    // One pass in a smoke run, so the medians there rest on a single sample.
    return bench_timing::smoke_run() ? 1 : n;
}

// Divides by 100 in a smoke run but never goes below 1: sized(1000) is 10 there, and sized(50)
// would be 1 rather than 0.
int sized(int n)
{
    return bench_timing::smoke_run() ? std::max(n / 100, 1) : n;
}

// Puts no separator of its own between rows, so the text from serialise_row has to end in a
// newline: split_lines cuts the transcript there.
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
    // A space at every seventh place from index 0 breaks the 400 letters into word-sized pieces;
    // the shorter texts below are cut from the front of the same string.
    std::string prose(400, 'x');
    for (std::size_t i = 0; i < prose.size(); i += 7)
        prose[i] = ' ';
    // One counter for the whole transcript: it keeps rising from run to run and is not reset. The
    // opening user row of each run takes no number from it.
    std::int64_t seq = 0;
    // The size is checked between runs, not within one, so the text ends on a complete run and may
    // pass `bytes` by part of a run. With `bytes` 0 no run is written and the result is empty.
    for (int run = 0; out.size() < bytes; ++run) {
        std::string rid = "run-" + std::to_string(run);
        add(out, {{"id", "u" + std::to_string(run)}, {"kind", "user"}, {"text", "Please fix module " + std::to_string(run)},
                  {"ts", "2025-01-02T03:04:05+00:00"}});
        // The first piece has delta false and the five after it delta true: the first opens the
        // text and the others continue it. The answer pieces below follow the same pattern.
        for (int t = 0; t < 6; ++t)
            add(out, {{"id", rid + "-th" + std::to_string(t)}, {"kind", "thinking"}, {"run_id", rid}, {"seq", ++seq},
                      {"text", prose.substr(0, 120)}, {"delta", t > 0}});
        for (int k = 0; k < 4; ++k) {
            std::string tc = rid + "-tc" + std::to_string(k);
            // The stub and the finished row have different ids and share tool_call_id, which is
            // what ties the two together as one call.
            add(out, {{"id", tc + "-stub"}, {"kind", "tool"}, {"run_id", rid}, {"seq", ++seq}, {"tool_call_id", tc},
                      {"tool_name", "mcp__os__read_file"}, {"path", "src/a.py"}, {"finished", false}, {"text", "Read a.py"}});
            // Numbered 500 past its stub without moving the counter, so order in the file and
            // order by seq differ. In run 0 the thinking takes 1 to 6, the first stub 7 and its
            // finished row 507, while the next stub is 8. A run uses 21 or 22 numbers, so 507 is
            // also reached by the counter some 24 runs later.
            add(out, {{"id", tc}, {"kind", "tool"}, {"run_id", rid}, {"seq", seq + 500}, {"tool_call_id", tc},
                      {"tool_name", "mcp__os__read_file"}, {"finished", true}, {"ok", true},
                      {"text", "Read a.py (120 lines)"}, {"body", prose + prose}, {"args", bj::object{{"path", "src/a.py"}}}});
        }
        // The request and its answer are two rows with ids of their own, paired by
        // permission_request_id; the second one turns pending to false.
        add(out, {{"id", rid + "-p"}, {"kind", "permission"}, {"run_id", rid}, {"seq", ++seq},
                  {"permission_request_id", rid + "-perm"}, {"pending", true}, {"tool_name", "bash"}});
        add(out, {{"id", rid + "-pa"}, {"kind", "permission"}, {"run_id", rid}, {"seq", ++seq},
                  {"permission_request_id", rid + "-perm"}, {"pending", false}});
        for (int a = 0; a < 8; ++a)
            add(out, {{"id", rid + "-a" + std::to_string(a)}, {"kind", "assistant"}, {"run_id", rid}, {"seq", ++seq},
                      {"text", prose.substr(0, 60)}, {"delta", a > 0}});
        // Has kind "user" like a typed message, but carries a run_id and a bracketed system text,
        // which the real user rows of this transcript do not.
        if (run % 10 == 0)
            add(out, {{"id", rid + "-n"}, {"kind", "user"}, {"run_id", rid}, {"seq", ++seq}, {"text", "[system: keep going]"}});
        add(out, {{"id", rid + "-s"}, {"kind", "status"}, {"run_id", rid}, {"seq", ++seq}, {"text", "succeeded"}});
        // Repeats the status row's seq instead of taking a new one, so position in the file is
        // what separates the two. The snapshot names just the first of the run's four tool calls,
        // so it overlaps the single rows without covering them.
        if (run % 4 == 0)
            add(out, {{"id", "bubble-" + rid}, {"kind", "bubble"}, {"run_id", rid}, {"seq", seq}, {"ts", ""},
                      {"bubble", bj::object{{"type", "ai"}, {"content", prose}, {"contentSegments", bj::array{bj::object{{"text", prose}}}},
                                            {"thinking", bj::array{bj::object{{"content", prose.substr(0, 120)}}}},
                                            {"toolCalls", bj::array{bj::object{{"toolCallId", rid + "-tc0"}, {"status", "Завершено"}}}},
                                            {"isDone", true}}}});
    }
    return out;
}

// The views point into `text`, which has to outlive them and stay unchanged; main keeps it to its
// end.
std::vector<std::string_view> split_lines(const std::string& text)
{
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Relies on a newline after each line, the last included. Without one, find returns npos,
        // and npos + 1 wraps to 0, which would send the loop back to the start of the text.
        std::size_t end = text.find('\n', pos);
        lines.emplace_back(text.data() + pos, end - pos);
        pos = end + 1;
    }
    return lines;
}

// Takes both times in seconds and prints milliseconds. The ratio is `ours` over `base`: below 1
// means faster than the baseline, and for a tenfold larger input linear work gives about 10.
void report(const char* what, double ours, const char* base_name, double base)
{
    std::printf("%-36s %9.1f ms   %-18s %9.1f ms   ratio %.2f\n", what, ours * 1e3, base_name, base * 1e3, ours / base);
}

// Builds two whole-bubble rows whose tool lists overlap by half, so a merge meets both known and
// new ids.
ctl::Rows merge_input(int tools)
{
    bj::array a;
    bj::array b;
    for (int i = 0; i < tools; ++i) {
        a.push_back(bj::object{{"toolCallId", "a" + std::to_string(i)}, {"status", "Завершено"}, {"args", bj::object{{"path", "x"}}}});
        // Odd positions repeat an id of the first row, even ones bring a new one. For tools = 4
        // the first row has a0 a1 a2 a3 and the second b0 a1 b2 a3: six distinct calls out of
        // eight entries. The repeated ones also disagree on status.
        b.push_back(bj::object{{"toolCallId", (i % 2 ? "a" : "b") + std::to_string(i)}, {"status", "running"}});
    }
    return {ctl::make_row({{"id", "x"}, {"bubble", bj::object{{"content", "answer"}, {"toolCalls", std::move(a)}}}}),
            ctl::make_row({{"id", "y"}, {"bubble", bj::object{{"toolCalls", std::move(b)}}}})};
}

// Two rows per call in a single run, so n calls give 2n rows that reduce to n distinct
// tool_call_id values.
ctl::Rows tool_rows(int tools)
{
    ctl::Rows rows;
    for (int i = 0; i < tools; ++i) {
        std::string tc = "c" + std::to_string(i);
        rows.push_back(ctl::make_row({{"kind", "tool"}, {"run_id", "r"}, {"seq", i}, {"tool_call_id", tc}, {"text", "stub"}}));
        // The offset makes seq values collide across calls once there are more than 500: call 0
        // finishes at 500, which is also the seq of call 500's first row.
        rows.push_back(ctl::make_row({{"kind", "tool"}, {"run_id", "r"}, {"seq", i + 500}, {"tool_call_id", tc},
                                      {"finished", true}, {"ok", true}, {"text", "done"}}));
    }
    return rows;
}

// Turns a count of milliseconds into a time on one fixed day: 37 gives 00:00:00.037. Hours wrap
// after 24, so times keep rising with `ms` only below 86,400,000. The 200,000 events of the cloud
// chat end at 7,400,000 ms, or 02:03:20, well inside the day.
std::string created_at(std::int64_t ms)
{
    char text[40];
    std::snprintf(text, sizeof text, "2025-03-01T%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(ms / 3600000 % 24),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                  static_cast<long long>(ms % 1000));
    return text;
}

bj::object agent_event(std::int64_t seq, const std::string& rid, const char* type, bj::object payload)
{
    // The time is derived from seq, 37 ms an event, so sorting by either gives the same order
    // within the day created_at covers.
    return {{"seq", seq}, {"type", type}, {"run_id", rid}, {"created_at", created_at(seq * 37)}, {"payload", std::move(payload)}};
}

/// One run's events: streamed thinking and answer pieces with `tools` tool
/// calls between them, a permission asked and answered, the final status.
void add_run_events(std::vector<bj::object>& out, const std::string& rid, std::int64_t& seq, int pieces, int tools)
{
    static const std::string piece = "some streamed words ";
    for (int i = 0; i < pieces; ++i) {
        // Switches kind every ten pieces, starting with thinking. With 93 pieces, 0 to 9 are
        // thinking, 10 to 19 text, and the last three, 90 to 92, text again: 50 thinking and 43
        // text.
        const bool thinking = (i / 10) % 2 == 0;
        out.push_back(agent_event(++seq, rid, thinking ? "AGENT_EVENT_TYPE_THINKING_DELTA" : "AGENT_EVENT_TYPE_TEXT_DELTA",
                                  {{"text", piece}}));
    }
    // These follow after the last piece, two events a call. `seq` is a reference, so the caller
    // goes on numbering where this loop stops.
    for (int k = 0; k < tools; ++k) {
        // make_cloud_chat and tool_run build the same id by hand to refer to these calls; a change
        // to its form has to be made in all three places.
        const std::string tc = rid + "-t" + std::to_string(k);
        out.push_back(agent_event(++seq, rid, "AGENT_EVENT_TYPE_TOOL_STARTED",
                                  {{"tool_name", "mcp__os__Read"}, {"tool_call_id", tc}, {"arguments", bj::object{{"path", "src/a.py"}}}}));
        out.push_back(agent_event(++seq, rid, "AGENT_EVENT_TYPE_TOOL_FINISHED",
                                  {{"tool_name", "mcp__os__Read"}, {"tool_call_id", tc}, {"ok", true}, {"result", "Read a.py (120 lines)"}}));
    }
}

// Taken by value so that each object can be moved into its row; callers hand their list over with
// std::move and the order is kept.
ctl::Rows to_rows(std::vector<bj::object> objects)
{
    ctl::Rows rows;
    rows.reserve(objects.size());
    for (auto& o : objects)
        rows.push_back(ctl::make_row(std::move(o)));
    return rows;
}

// Turns rows back into JSON text, one string each with no newline, so that the parse baseline
// works on exactly the rows the merge gets.
std::vector<std::string> as_lines(const ctl::Rows& rows)
{
    std::vector<std::string> lines;
    lines.reserve(rows.size());
    for (const auto& r : rows)
        lines.push_back(bj::serialize(*r));
    return lines;
}

// Messages and events stay in separate lists because each is numbered by its own seq counter, and
// the merge takes them as two arguments.
struct CloudChat {
    ctl::Rows messages;
    ctl::Rows events;
};

/// A chat's record at the router: per run a user message, an answer that
/// names the run's two tool calls and a closing answer; 100 events a run,
/// mostly streamed pieces.
CloudChat make_cloud_chat(int runs)
{
    std::vector<bj::object> messages;
    std::vector<bj::object> events;
    std::int64_t seq = 0;
    std::int64_t msg_seq = 0;
    // Inside this function `runs` is the parameter, which hides the helper function of that name.
    for (int run = 0; run < runs; ++run) {
        const std::string rid = "run-" + std::to_string(run);
        messages.push_back({{"id", "u" + std::to_string(run)}, {"role", "ROLE_USER"}, {"run_id", rid}, {"seq", ++msg_seq},
                            {"created_at", created_at(msg_seq)}, {"content", bj::object{{"text", "Please fix module " + rid}}}});
        bj::array calls;
        // The two ids match the calls add_run_events makes for this run, so its last argument
        // below has to stay equal to this loop's count.
        for (int k = 0; k < 2; ++k)
            calls.push_back(bj::object{{"name", "mcp__os__Read"}, {"tool_call_id", rid + "-t" + std::to_string(k)}});
        messages.push_back({{"id", "a" + std::to_string(run)}, {"role", "ROLE_ASSISTANT"}, {"run_id", rid}, {"seq", ++msg_seq},
                            {"content", bj::object{{"text", "Reading the module first."}, {"tool_calls", std::move(calls)}}}});
        messages.push_back({{"id", "b" + std::to_string(run)}, {"role", "ROLE_ASSISTANT"}, {"run_id", rid}, {"seq", ++msg_seq},
                            {"content", bj::object{{"text", "Fixed: the import was missing."}}}});
        // 93 pieces and two events for each of 2 calls make 97; the two permission events and the
        // status below bring the run to 100, so 2,000 runs give 200,000 events.
        add_run_events(events, rid, seq, 93, 2);
        events.push_back(agent_event(++seq, rid, "AGENT_EVENT_TYPE_PERMISSION_REQUESTED", {{"permission_request_id", rid + "-p"}}));
        events.push_back(agent_event(++seq, rid, "AGENT_EVENT_TYPE_PERMISSION_RESOLVED",
                                     {{"permission_request_id", rid + "-p"}, {"decision", "PERMISSION_DECISION_APPROVE"}}));
        events.push_back(agent_event(++seq, rid, "AGENT_EVENT_TYPE_RUN_STATUS", {{"status", "RUN_STATUS_SUCCEEDED"}}));
    }
    return {to_rows(std::move(messages)), to_rows(std::move(events))};
}

ctl::Rows stream_run(int pieces)
{
    std::vector<bj::object> events;
    std::int64_t seq = 0;
    // The run id "r" has to be the one passed to the replay in cloud_benchmarks. No final status
    // is added, so the stream stays open-ended.
    add_run_events(events, "r", seq, pieces, 0);
    return to_rows(std::move(events));
}

struct ToolRun {
    ctl::Rows events;
    ctl::Rows listed;
};

// A run of tool calls alone, given twice over: as started and finished events, and as a list of
// call records.
ToolRun tool_run(int tools)
{
    std::vector<bj::object> events;
    std::int64_t seq = 0;
    add_run_events(events, "r", seq, 0, tools);
    std::vector<bj::object> listed;
    // "r-t" plus the number repeats the ids add_run_events derives from run id "r". The result
    // text differs from the events' one, so the two sources do not simply agree.
    for (int k = 0; k < tools; ++k)
        listed.push_back({{"tool_call_id", "r-t" + std::to_string(k)}, {"tool_name", "mcp__os__Read"},
                          {"status", "TOOL_CALL_STATUS_SUCCEEDED"}, {"result", bj::object{{"text", "whole file"}}}});
    return {to_rows(std::move(events)), to_rows(std::move(listed))};
}

void cloud_benchmarks()
{
    const CloudChat chat = make_cloud_chat(sized(2000));
    std::vector<std::string> lines = as_lines(chat.messages);
    const std::vector<std::string> event_lines = as_lines(chat.events);
    // Messages first, then events: the baseline parses both lists, the same rows the merge reads.
    lines.insert(lines.end(), event_lines.begin(), event_lines.end());
    std::printf("cloud chat: %d runs, %zu events, %zu messages\n", sized(2000), chat.events.size(), chat.messages.size());
    std::size_t turns = 0;
    std::size_t parsed = 0;
    const std::vector<double> t = interleaved_median_seconds(
        {[&] { turns = ctl::merge_cloud_history(chat.messages, chat.events).items.size(); },
         [&] {
             // Built and destroyed inside the timed body, so the baseline pays for its rows'
             // memory as well as for the parsing.
             ctl::Rows rows;
             rows.reserve(lines.size());
             for (const auto& line : lines)
                 rows.push_back(ctl::make_row(bj::parse(line).as_object()));
             parsed = rows.size();
         }},
        runs(5));
    report("cloud-history merge, 2000 runs", t[0], "json parse", t[1]);
    std::printf("  %zu display rows from %zu rows\n", turns, parsed);

    const ctl::Rows s1k = stream_run(sized(1000));
    const ctl::Rows s10k = stream_run(sized(10000));
    const ctl::Rows s100k = stream_run(sized(100000));
    // The inner closure holds a reference to its argument, so it must be given rows that outlive
    // the timing, as the three named streams do; a temporary would leave it dangling.
    const auto replay = [](const ctl::Rows& events) { return [&events] { (void)ctl::build_bubble_for_run("r", events); }; };
    const std::vector<double> st = interleaved_median_seconds({replay(s1k), replay(s10k), replay(s100k)}, runs(5));
    report("run replay, 10k streamed pieces", st[1], "1k pieces", st[0]);
    report("run replay, 100k streamed pieces", st[2], "10k pieces", st[1]);

    // The largest stream folded event by event: the last tenth against the
    // first (a fold that grew with the bubble would show it here).
    std::vector<double> first;
    std::vector<double> last;
    for (int round = 0; round < runs(5); ++round) {
        // A fresh state each round, since the fold changes it; the samples of the rounds are
        // pooled in `first` and `last`.
        ctl::AiBubbleState state;
        // 10,000 events for the full stream of 100,000, and 100 for the 1,000 of a smoke run, so
        // neither sample list is empty when the median is taken.
        const std::size_t tenth = s100k.size() / 10;
        for (std::size_t i = 0; i < s100k.size(); ++i) {
            // The middle eight tenths are folded too but not recorded: they grow the state that
            // the last tenth is measured on.
            const bool timed = i < tenth || i >= s100k.size() - tenth;
            const auto t0 = std::chrono::steady_clock::now();
            (void)ctl::apply_agent_event(state, *s100k[i], "r");
            // The elapsed time is read before push_back runs, so growth of the sample vector stays
            // out of the figure.
            if (timed)
                (i < tenth ? first : last).push_back(bench_timing::seconds_since(t0));
        }
    }
    // Sorts its own copy and takes the upper of the two middle values for an even count. Needs at
    // least one sample.
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("%-36s %9.0f ns   %-18s %9.0f ns   ratio %.2f\n", "per piece, last tenth of 100k", median(last) * 1e9,
                "first tenth", median(first) * 1e9, median(last) / median(first));

    const ToolRun k1 = tool_run(sized(1000));
    const ToolRun k10 = tool_run(sized(10000));
    // The third argument is left empty; the listed calls go in as the fourth, next to the events
    // of the same run.
    const std::vector<double> kt = interleaved_median_seconds(
        {[&] { (void)ctl::build_bubble_for_run("r", k1.events, {}, k1.listed); },
         [&] { (void)ctl::build_bubble_for_run("r", k10.events, {}, k10.listed); }},
        runs(5));
    report("run replay, 10k tool calls", kt[1], "1k tool calls", kt[0]);
    std::printf("  per tool call: %.0f ns (10k) against %.0f ns (1k)\n", kt[1] / 10000 * 1e9, kt[0] / 1000 * 1e9);
}

} // namespace

int main(int argc, char** argv)
{
    // An argument on the command line wins over the environment variable, which is read only when
    // there is none.
    std::size_t mb = 50;
    if (argc > 1)
        mb = std::strtoul(argv[1], nullptr, 10);
    else if (const char* env = std::getenv("PLIMO_BENCH_MB"))
        mb = std::strtoul(env, nullptr, 10);
    // Megabytes here are decimal, a million bytes each, as in the size printed below.
    std::string text = make_transcript(mb * 1000 * 1000);
    std::vector<std::string_view> lines = split_lines(text);
    std::printf("transcript: %.1f MB, %zu rows\n", static_cast<double>(text.size()) / 1e6, lines.size());

    // Declared outside the timed body because the last parse pass leaves it filled, and both
    // sanitize and replay read it. The parse therefore has to run before them.
    ctl::Rows rows;
    double parse = median_seconds([&] {
        rows.clear();
        rows.reserve(lines.size());
        for (auto line : lines)
            rows.push_back(ctl::make_row(bj::parse(line).as_object()));
    }, runs(3));
    std::size_t turns = 0;
    // `turns` carries the row count out of the timed body; it is printed before the replay below
    // overwrites it.
    double sanitize = median_seconds([&] { turns = ctl::sanitize_local_transcript(rows).size(); }, runs(3));
    report("sanitize for display", sanitize, "json parse", parse);
    std::printf("  %zu display rows\n", turns);
    // Works on the parsed rows, not on the sanitised ones, so its time does not depend on the step
    // before.
    double replay = median_seconds([&] { turns = ctl::items_to_bubble_turns(rows).size(); }, runs(3));
    report("replay to bubble turns", replay, "json parse", parse);

    // The input is built in the lambda's capture, once and before timing starts, so the figure
    // covers the merge and not the making of its rows.
    double merge_1k = median_seconds([rows = merge_input(sized(1000))] { (void)ctl::merge_whole_bubble_rows(rows, "r"); }, runs(9));
    double merge_10k = median_seconds([rows = merge_input(sized(10000))] { (void)ctl::merge_whole_bubble_rows(rows, "r"); }, runs(9));
    report("whole-row merge, 10k tool calls", merge_10k, "1k tool calls", merge_1k);
    double dedupe_1k = median_seconds([rows = tool_rows(sized(1000))] { (void)ctl::dedupe_tools(rows); }, runs(9));
    double dedupe_10k = median_seconds([rows = tool_rows(sized(10000))] { (void)ctl::dedupe_tools(rows); }, runs(9));
    report("tool de-duplication, 10k calls", dedupe_10k, "1k calls", dedupe_1k);
    // A tenfold step beyond the caches: linear work shows a ratio near 10.
    double merge_100k = median_seconds([rows = merge_input(sized(100000))] { (void)ctl::merge_whole_bubble_rows(rows, "r"); }, runs(3));
    report("whole-row merge, 100k tool calls", merge_100k, "10k tool calls", merge_10k);
    double dedupe_100k = median_seconds([rows = tool_rows(sized(100000))] { (void)ctl::dedupe_tools(rows); }, runs(3));
    report("tool de-duplication, 100k calls", dedupe_100k, "10k calls", dedupe_10k);
    cloud_benchmarks();
    return 0;
}
