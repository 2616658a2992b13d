/*
 * Checks the bubble row code in two ways: with golden fixtures run through a table of named
 * operations, and with tests written out here for ids, content rules, replay, malformed input and
 * size. Each table entry is a small adapter that calls the code under test and turns its result
 * into JSON; the fold operations first build a record from the case's arguments and then write out
 * its fields. Several of the written-out tests compare a JSON dump taken before a call with one
 * taken after it, to show that input rows or a refused record did not change.
 */
#include "quorv_ai_agent_vyn/control/bubbles/bubble_rows.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/replay/hydrate.hpp"
#include "quorv_ai_agent_vyn/control/testing/golden_rows.hpp"

namespace {

using namespace control_test;

bj::value opt_json(const std::optional<std::string>& v)
{
    return v ? bj::value(*v) : bj::value(nullptr);
}

/// The record fields a fold fills, in record order; the times, closed flags,
/// plan and subagents stay at their defaults and are left out.
bj::object state_to_json(const ctl::AiBubbleState& s)
{
    // Lists are written field by field in a fixed order, so that two dumps of equal records are
    // equal as text.
    bj::array segments;
    for (const auto& seg : s.content_segments)
        segments.push_back(bj::object{{"after_tool_call_id", opt_json(seg.after_tool_call_id)},
                                      {"text", seg.text},
                                      {"order", seg.order}});
    bj::array blocks;
    for (const auto& b : s.thinking_blocks)
        blocks.push_back(bj::object{{"content", b.content},
                                    {"after_tool_call_id", opt_json(b.after_tool_call_id)},
                                    {"order", b.order}});
    bj::array tools;
    for (const auto& t : s.tool_calls)
        tools.push_back(bj::object{{"tool_call_id", t.tool_call_id}, {"tool", t.tool}, {"tool_name", t.tool_name},
                                   {"title", t.title}, {"status", t.status},
                                   {"description", opt_json(t.description)}, {"args", t.args},
                                   {"result", t.result}, {"order", t.order}});
    bj::array permissions;
    for (const auto& p : s.pending_permissions)
        permissions.push_back(bj::object{{"permission_request_id", p.permission_request_id},
                                         {"tool_call_id", p.tool_call_id}, {"tool_name", p.tool_name},
                                         {"title", p.title}, {"description", p.description}});
    return bj::object{{"content", s.content},
                      {"content_segments", std::move(segments)},
                      {"content_anchor", opt_json(s.content_anchor)},
                      {"thinking_blocks", std::move(blocks)},
                      {"tool_calls", std::move(tools)},
                      {"is_done", s.is_done},
                      {"root_terminal", s.root_terminal},
                      {"pending_permissions", std::move(permissions)},
                      {"next_order", s.next_order},
                      {"ts_ms", s.ts_ms ? bj::value(*s.ts_ms) : bj::value(nullptr)},
                      {"last_kind", s.last_kind},
                      {"last_order", s.last_order}};
}

/// args "fields": only these members of the result object, in that order.
bj::value project(bj::object full, const bj::object& args)
{
    // Without fields the whole object is compared. A named field is read with at, which throws
    // when it does not exist, so a misspelled name fails the case instead of being passed over.
    const auto* fields = args.if_contains("fields");
    if (fields == nullptr)
        return full;
    bj::object out;
    for (const auto& f : fields->as_array())
        out[f.as_string()] = full.at(f.as_string());
    return out;
}

std::string arg_text(const bj::object& args, std::string_view key)
{
    // An absent key reads as empty text, while a value of another kind throws, so a malformed
    // fixture shows up as an error.
    const auto* v = args.if_contains(key);
    return v == nullptr ? std::string() : std::string(v->as_string());
}

bj::value apply_result_json(const ctl::AiEventApplyResult& r)
{
    return bj::object{{"done", r.done},
                      {"waiting", r.waiting ? bj::value(*r.waiting) : bj::value(nullptr)},
                      {"structure_changed", r.structure_changed}};
}

ctl::Rows arg_rows(const bj::object& args, std::string_view key)
{
    // Absent means no rows, so a case gives just the parts it needs.
    const auto* v = args.if_contains(key);
    return v == nullptr ? ctl::Rows{} : rows_from_json(*v);
}

/// A record built from the case's args: "events" folded (root "root_run_id"),
/// then "messages", then "listed" merged.
ctl::AiBubbleState state_from_args(const bj::object& args)
{
    // The steps run in a fixed order on one record, so cards and order numbers made by an earlier
    // step are already there when the next one runs.
    ctl::AiBubbleState s;
    const std::string root = arg_text(args, "root_run_id");
    // The apply results are dropped here; a case that checks them gives those events as its input
    // rows in fold_events.
    for (const auto& e : arg_rows(args, "events"))
        (void)ctl::apply_agent_event(s, *e, root);
    for (const auto& m : arg_rows(args, "messages"))
        ctl::apply_message_assistant(s, *m);
    ctl::merge_listed_tool_calls(s, arg_rows(args, "listed"));
    return s;
}

/// The folded record: its fields, the apply results, the written bubble.
bj::value fold_json(const ctl::AiBubbleState& s, bj::array results, const bj::object& args)
{
    bj::object full = state_to_json(s);
    // state_to_json leaves out the sequence number, the thinking durations and the subagents, so
    // the fold cases add them here; project then narrows the whole to the fields the case names.
    full["last_sequence"] = s.last_sequence;
    bj::array durations;
    for (const auto& b : s.thinking_blocks)
        durations.push_back(b.duration_ms ? bj::value(*b.duration_ms) : bj::value(nullptr));
    full["durations"] = std::move(durations);
    bj::array subagents;
    for (const auto& sub : s.subagents)
        subagents.push_back(sub);
    full["subagents"] = std::move(subagents);
    // Filled by fold_events with one entry per applied event; the other fold operations pass an
    // empty list.
    full["results"] = std::move(results);
    full["bubble"] = ctl::build_bubble_dict(s);
    return project(std::move(full), args);
}

// Adapts a plain rows-to-rows function to the table's signature. The new rows go into out as well
// as into the JSON, and the function pointer is captured by value, so the adapter stays valid
// after this call returns.
RowOp turns_op(ctl::Rows (*fn)(const ctl::Rows&))
{
    return [fn](const ctl::Rows& in, const bj::object& args, ctl::Rows& out) {
        out = fn(in);
        return turns_json(out, args);
    };
}

// Maps an operation name to its adapter, which gets the case's rows, its arguments and an out list
// for the rows it produces. The table is built once, on first use, and shared by all cases.
const RowOps& bubble_row_ops()
{
    static const RowOps ops = {
        {"flat_run_to_bubble",
         [](const ctl::Rows& in, const bj::object& args, ctl::Rows&) {
             return project(state_to_json(ctl::flat_run_to_bubble(in)), args);
         }},
        {"flat_fold_item",
         [](const ctl::Rows& in, const bj::object& args, ctl::Rows&) {
             const auto* seq = args.if_contains("seq");
             return bj::value(*ctl::bubble_item(arg_text(args, "run_id"), ctl::flat_run_to_bubble(in),
                                                seq ? seq->as_int64() : 0));
         }},
        {"merge_bubble_run",
         [](const ctl::Rows& in, const bj::object& args, ctl::Rows& out) {
             // No stored bubble among the rows gives nullptr, shown as JSON null with out left
             // untouched.
             ctl::RowPtr merged = ctl::merge_bubble_run(in, arg_text(args, "rid"));
             if (!merged)
                 return bj::value(nullptr);
             // turns_json works on a list, so the single row is wrapped in one and the first entry
             // is taken back out.
             out = {merged};
             return turns_json(out, args).as_array().at(0);
         }},
        {"run_chunks_to_bubbles", turns_op(&ctl::run_chunks_to_bubbles)},
        {"items_to_bubble_turns", turns_op(&ctl::items_to_bubble_turns)},
        {"raw_bubble_substance",
         [](const ctl::Rows& in, const bj::object&, ctl::Rows&) {
             // One triple per row, in the order text, tools, thinking.
             bj::array scores;
             for (const auto& r : in) {
                 ctl::RawBubbleSubstance s = ctl::raw_bubble_substance(*r);
                 scores.push_back(bj::array{s.text, s.tools, s.thinking});
             }
             return bj::value(std::move(scores));
         }},
        {"merge_whole_bubble_rows",
         [](const ctl::Rows& in, const bj::object&, ctl::Rows& out) {
             out = {ctl::merge_whole_bubble_rows(in, "r")};
             return bj::value(*out.front());
         }},
        {"fold_events",
         [](const ctl::Rows& in, const bj::object& args, ctl::Rows&) {
             ctl::AiBubbleState s = state_from_args(args);
             bj::array results;
             const std::string root = arg_text(args, "root_run_id");
             // The record carries over from one event to the next, and each event adds one result,
             // so results line up with the input rows by position.
             for (std::size_t i = 0; i < in.size(); ++i)
                 results.push_back(apply_result_json(ctl::apply_agent_event(s, ctl::row_at(in, i, "fold_events"), root)));
             return fold_json(s, std::move(results), args);
         }},
        {"fold_messages",
         [](const ctl::Rows& in, const bj::object& args, ctl::Rows&) {
             ctl::AiBubbleState s = state_from_args(args);
             for (std::size_t i = 0; i < in.size(); ++i)
                 ctl::apply_message_assistant(s, ctl::row_at(in, i, "fold_messages"));
             return fold_json(s, {}, args);
         }},
        {"merge_listed_tool_calls",
         [](const ctl::Rows& in, const bj::object& args, ctl::Rows&) {
             // The listed argument has been merged already, so the input rows act as a second
             // listing, which can show what a card keeps when two listings name it.
             ctl::AiBubbleState s = state_from_args(args);
             ctl::merge_listed_tool_calls(s, in);
             return fold_json(s, {}, args);
         }},
        {"build_bubble_for_run",
         [](const ctl::Rows& in, const bj::object& args, ctl::Rows&) {
             // An absent terminal means the run ended; an explicit false is needed to leave it
             // open.
             const auto* terminal = args.if_contains("terminal");
             ctl::AiBubbleState s = ctl::build_bubble_for_run(
                 arg_text(args, "run_id"), in, arg_rows(args, "messages"), arg_rows(args, "listed"),
                 terminal != nullptr && !terminal->as_bool() ? ctl::RunEnd::Open : ctl::RunEnd::Terminal);
             return fold_json(s, {}, args);
         }},
        {"tool_row_from_event",
         [](const ctl::Rows& in, const bj::object&, ctl::Rows& out) {
             for (std::size_t i = 0; i < in.size(); ++i)
                 out.push_back(ctl::tool_row_from_event(ctl::row_at(in, i, "tool_row_from_event")));
             return rows_to_json(out);
         }},
        {"is_deferred_tool_event",
         [](const ctl::Rows& in, const bj::object& args, ctl::Rows&) {
             ctl::ToolCallIds ids;
             // Without ids the set stays empty and no event can be deferred, since each needs its
             // own id in the set.
             if (const auto* given = args.if_contains("ids"))
                 for (const auto& id : given->as_array())
                     ids.insert(std::string(id.as_string()));
             bj::array out;
             for (const auto& e : in)
                 out.push_back(ctl::is_deferred_tool_event(*e, ids));
             return bj::value(std::move(out));
         }},
        {"status_from_listed_tool",
         [](const ctl::Rows& in, const bj::object&, ctl::Rows&) {
             // Each row: {"raw": status (absent: none), "error": text}.
             bj::array out;
             // The raw pointer goes through as it is, so a row without raw tests the null status.
             for (const auto& r : in)
                 out.push_back(bj::value(std::string(
                     ctl::status_from_listed_tool(r->if_contains("raw"), ctl::field_text(*r, "error")))));
             return bj::value(std::move(out));
         }},
        {"merge_dangling_bubble_rows",
         [](const ctl::Rows& in, const bj::object&, ctl::Rows& out) {
             out = ctl::merge_dangling_bubble_rows(in);
             return rows_to_json(out);
         }},
        {"coalesce_run_bubbles",
         [](const ctl::Rows& in, const bj::object&, ctl::Rows& out) {
             out = ctl::coalesce_run_bubbles(in);
             return rows_to_json(out);
         }},
    };
    return ops;
}

class BubbleRowsGolden : public testing::TestWithParam<GoldenCase> {};

TEST_P(BubbleRowsGolden, MatchesFixture)
{
    run_golden_case(GetParam(), bubble_row_ops(), {});
}

// Fixtures are picked by the bubble_rows_ prefix, so a new case under that name needs no change
// here as long as its operation is in the table.
INSTANTIATE_TEST_SUITE_P(Fixtures, BubbleRowsGolden,
                         testing::ValuesIn(load_golden_cases(VYN_HYDRATE_TESTDATA, "bubble_rows_")),
                         golden_case_label);

// The merge indexes elements by key, so thousands of tool cards stay cheap;
// the result keeps every distinct card once.
TEST(BubbleRowsMerge, ManyToolCardsMergeOnce)
{
    constexpr int CARDS = 5000;
    bj::array winner_tools;
    bj::array other_tools;
    for (int i = 0; i < CARDS; ++i) {
        winner_tools.push_back(bj::object{{"toolCallId", "w" + std::to_string(i)}, {"status", "Завершено"}});
        // Odd numbers repeat the winner's "w" id and even ones get an "o" id of their own: 2500
        // repeats merge away and 2500 new cards join the first 5000, which gives the 7500 expected
        // below.
        other_tools.push_back(bj::object{{"toolCallId", (i % 2 ? "w" : "o") + std::to_string(i)}, {"status", "running"}});
    }
    ctl::Rows rows{ctl::make_row({{"bubble", bj::object{{"toolCalls", winner_tools}}}}),
                   ctl::make_row({{"bubble", bj::object{{"toolCalls", other_tools}}}})};
    ctl::RowPtr merged = ctl::merge_whole_bubble_rows(rows, "r");
    EXPECT_EQ(merged->at("bubble").at("toolCalls").as_array().size(), CARDS + CARDS / 2);
}

} // namespace

namespace {

using namespace control_test;

TEST(BubbleItem, KeysInOrderAndIdChoice)
{
    ctl::AiBubbleState empty;
    ctl::RowPtr row = ctl::bubble_item("r1", empty, 7);
    // Key order is part of the check: a Boost.JSON object keeps insertion order, so the order
    // shows in the written row.
    std::vector<std::string> keys;
    for (const auto& kv : *row)
        keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "run_id", "seq", "ts", "bubble"}));
    EXPECT_EQ(row->at("id").as_string(), "bubble-r1");
    EXPECT_EQ(row->at("kind").as_string(), "bubble");
    EXPECT_EQ(row->at("seq").as_int64(), 7);
    // A default record has no time, and ts is then expected as empty text rather than as null or a
    // missing key.
    EXPECT_EQ(row->at("ts").as_string(), "");
    EXPECT_EQ(row->at("bubble").at("type").as_string(), "ai");
    EXPECT_EQ(ctl::bubble_item("r1", empty, 0, "given")->at("id").as_string(), "given");
}

TEST(BubbleHasContent, WhatCounts)
{
    struct Case {
        const char* name;
        std::function<void(ctl::AiBubbleState&)> fill;
        bool expected;
    };
    // Each entry fills a fresh record with one situation, so a failure names the rule that broke.
    // A blank segment counts while blank content and blank thinking do not, and a plan, subagents
    // or done flags do not make a record worth showing by themselves.
    const std::vector<Case> cases = {
        {"empty", [](auto&) {}, false},
        {"blank content", [](auto& s) { s.content = " \n "; }, false},
        {"content", [](auto& s) { s.content = " x "; }, true},
        {"blank segment", [](auto& s) { s.content_segments.push_back({.text = "  "}); }, true},
        {"tool card", [](auto& s) { s.tool_calls.push_back({}); }, true},
        {"blank thinking", [](auto& s) { s.thinking_blocks.push_back({.content = " "}); }, false},
        {"thinking", [](auto& s) { s.thinking_blocks.push_back({.content = "hm"}); }, true},
        {"pending permission", [](auto& s) { s.pending_permissions.push_back({}); }, true},
        {"plan only", [](auto& s) { s.plan = bj::object{{"steps", 1}}; }, false},
        {"subagents only", [](auto& s) { s.subagents.push_back({{"status", "running"}}); }, false},
        {"done flags only", [](auto& s) { s.is_done = s.root_terminal = true; s.ts_ms = 5.0; }, false},
    };
    for (const auto& c : cases) {
        ctl::AiBubbleState s;
        c.fill(s);
        EXPECT_EQ(ctl::bubble_has_content(s), c.expected) << c.name;
    }
}

// Makes a flat row whose minute equals its seq, so 5 gives 10:05 and 10 gives 10:10, and time
// order follows sequence order. The leading zero is added by hand, which gives real minutes for
// seq 0 to 59. Extra fields come last and replace a base field of the same name.
bj::object flat(std::string id, std::string kind, std::string run, int seq, bj::object extra = {})
{
    bj::object row{{"id", id}, {"kind", kind}, {"run_id", run}, {"seq", seq}, {"ts", (seq < 10 ? "2025-03-01T10:0" : "2025-03-01T10:") + std::to_string(seq) + ":00Z"}};
    for (const auto& kv : extra)
        row[kv.key()] = kv.value();
    return row;
}

// A chat written in the old flat format: four runs with thinking pieces,
// tool stubs and results, answers and permission requests, one run split by
// a user row typed while it streamed.
ctl::Rows format1_chat()
{
    // The groups have separate jobs: t1 and t2 share seq 2 and must join, k1 and k1r share c1 and
    // must become one card, r2 lies on both sides of u3, p3 is not pending, and r4 has just a
    // status row and a hidden tool, so it leaves no bubble.
    std::vector<bj::object> rows = {
        {{"id", "u1"}, {"kind", "user"}, {"text", "Fix the build"}, {"seq", 1}},
        flat("t1", "thinking", "r1", 2, {{"text", "Look at the "}}),
        flat("t2", "thinking", "r1", 2, {{"text", "makefile"}}),
        flat("k1", "tool", "r1", 3, {{"tool_call_id", "c1"}, {"tool_name", "Read"}, {"finished", false}, {"args", bj::object{{"path", "Makefile"}}}}),
        flat("k1r", "tool", "r1", 4, {{"tool_call_id", "c1"}, {"tool_name", "Read"}, {"text", "40 lines"}, {"body", "all:\n\tcc"}}),
        flat("a1", "assistant", "r1", 5, {{"text", "The target was missing."}}),
        {{"id", "u2"}, {"kind", "user"}, {"text", "Run the tests"}, {"seq", 6}},
        flat("k2", "tool", "r2", 7, {{"tool_call_id", "c2"}, {"tool_name", "Bash"}, {"ok", false}, {"text", "2 failed"}}),
        flat("p2", "permission", "r2", 8, {{"permission_request_id", "P2"}, {"tool_name", "Bash"}, {"text", "rm -rf out"}, {"pending", true}}),
        {{"id", "u3"}, {"kind", "user"}, {"text", "and the lint"}, {"seq", 9}},
        flat("a2", "assistant", "r2", 10, {{"text", "Two tests fail."}}),
        flat("t3", "thinking", "r3", 11, {{"text", "lint next"}}),
        flat("a3", "assistant", "r3", 12, {{"text", "Lint is clean."}}),
        flat("p3", "permission", "r3", 13, {{"permission_request_id", "P3"}, {"pending", false}}),
        {{"id", "u4"}, {"kind", "user"}, {"text", "thanks"}, {"seq", 14}},
        flat("s4", "status", "r4", 15, {{"text", "queued"}}),
        flat("k4", "tool", "r4", 16, {{"tool_call_id", "c4"}, {"tool_name", "mcp__os__todo_write"}, {"text", "ok"}}),
    };
    ctl::Rows out;
    for (auto& r : rows)
        out.push_back(ctl::make_row(std::move(r)));
    return out;
}

TEST(BubbleTurnsReplay, FormatOneChatBecomesUserRowsAndOneBubblePerRun)
{
    const ctl::Rows input = format1_chat();
    // Taken before the replay: the output may share row pointers with the input, so a write
    // through one of them would show in the second dump.
    const std::string before = dump(rows_to_json(input));
    const ctl::Rows turns = ctl::items_to_bubble_turns(input);
    EXPECT_EQ(dump(rows_to_json(input)), before);

    std::vector<std::string> shape;
    for (const auto& r : turns)
        shape.push_back(std::string(ctl::row_kind(*r)) + ":" + ctl::field_text(*r, "id"));
    // r4 is absent, p2 follows its bubble as a pending request, and p3 is gone because it is not
    // pending.
    EXPECT_EQ(shape, (std::vector<std::string>{"user:u1", "bubble:bubble-r1", "user:u2", "bubble:bubble-r2",
                                               "permission:p2", "user:u3", "bubble:bubble-r3", "user:u4"}));
    // Pairs of output and input positions: u2 is third in the turns and seventh in the chat, hence
    // {2, 6}. Pointers are compared because user rows must be passed on, not copied.
    const std::vector<std::pair<std::size_t, std::size_t>> user_rows = {{0, 0}, {2, 6}, {5, 9}, {7, 14}};
    for (const auto& [out_i, in_i] : user_rows)
        EXPECT_EQ(turns[out_i].get(), input[in_i].get()) << out_i;

    const auto& r1 = turns[1]->at("bubble").as_object();
    EXPECT_EQ(r1.at("content").as_string(), "The target was missing.");
    EXPECT_EQ(r1.at("thinking").as_array().at(0).at("content").as_string(), "Look at the makefile");
    const auto& card = r1.at("toolCalls").as_array().at(0).as_object();
    EXPECT_EQ(card.at("toolCallId").as_string(), "c1");
    // The call row k1 was unfinished, but the result row k1r has no finished field, which counts
    // as done.
    EXPECT_EQ(card.at("status").as_string(), "Завершено");
    EXPECT_EQ(card.at("result").at("body").as_string(), "all:\n\tcc");
    // The latest time in r1 is that of a1 at seq 5, written out with a numeric offset instead of
    // the Z it came with.
    EXPECT_EQ(turns[1]->at("ts").as_string(), "2025-03-01T10:05:00+00:00");

    // The run split by u3 is one turn, at its first place, holding both halves.
    const auto& r2 = turns[3]->at("bubble").as_object();
    // The higher number of the two halves: 8 from the tool and permission rows, 10 from the
    // answer.
    EXPECT_EQ(turns[3]->at("seq").as_int64(), 10);
    EXPECT_EQ(r2.at("content").as_string(), "Two tests fail.");
    // k2 carries ok false, which outweighs its missing finished field.
    EXPECT_EQ(r2.at("toolCalls").as_array().at(0).at("status").as_string(), "Ошибка");
    // The answer half wins the merge; pending requests are not carried over
    // from the other half, the permission row after the turn shows it.
    EXPECT_TRUE(r2.at("pendingPermissions").as_array().empty());
    EXPECT_EQ(turns[3]->at("ts").as_string(), "2025-03-01T10:10:00+00:00");
    EXPECT_EQ(turns[6]->at("bubble").at("content").as_string(), "Lint is clean.");

    // Replaying the replayed chat changes nothing.
    const ctl::Rows again = ctl::items_to_bubble_turns(turns);
    EXPECT_EQ(dump(rows_to_json(again)), dump(rows_to_json(turns)));
    for (std::size_t i = 0; i < turns.size(); ++i) {
        // A bubble row may be rebuilt with equal content, so the pointer check covers just the
        // user rows.
        if (ctl::row_kind(*turns[i]) == "user") {
            EXPECT_EQ(again[i].get(), turns[i].get());
        }
    }
}

// Malformed rows at every position: the operations that must read them
// throw the row error, the others pass them; none crashes or changes input.
TEST(BubbleTurnsReplay, MalformedRowsFailCleanly)
{
    using Op = std::function<void(const ctl::Rows&)>;
    // The whole replay, its single passes and two transcript functions all run on the same inputs,
    // each wrapped so that its result is dropped.
    const std::vector<std::pair<const char*, Op>> ops = {
        {"items_to_bubble_turns", [](const ctl::Rows& r) { (void)ctl::items_to_bubble_turns(r); }},
        {"merge_dangling_bubble_rows", [](const ctl::Rows& r) { (void)ctl::merge_dangling_bubble_rows(r); }},
        {"run_chunks_to_bubbles", [](const ctl::Rows& r) { (void)ctl::run_chunks_to_bubbles(r); }},
        {"coalesce_run_bubbles", [](const ctl::Rows& r) { (void)ctl::coalesce_run_bubbles(r); }},
        {"flat_run_to_bubble", [](const ctl::Rows& r) { (void)ctl::flat_run_to_bubble(r); }},
        {"merge_bubble_run", [](const ctl::Rows& r) { (void)ctl::merge_bubble_run(r, "r"); }},
        {"merge_whole_bubble_rows", [](const ctl::Rows& r) { (void)ctl::merge_whole_bubble_rows(r, "r"); }},
        {"sanitize_local_transcript", [](const ctl::Rows& r) { (void)ctl::sanitize_local_transcript(r); }},
        {"polish_transcript", [](const ctl::Rows& r) { (void)ctl::polish_transcript(r); }},
    };
    // A valid row placed beside the bad ones, so that code which needs a stored bubble is reached
    // too.
    const bj::object bubble{{"id", "b"}, {"kind", "bubble"}, {"run_id", "r"}, {"seq", 3}, {"bubble", bj::object{{"content", "x"}}}};
    // The last entry must stay last: the check after the loops picks it with back().
    const std::vector<std::pair<const char*, bj::array>> inputs = {
        {"not an object", bj::array{bj::object{{"kind", "user"}}, 5, bubble, bj::object{{"kind", "assistant"}, {"run_id", "r"}}}},
        {"seq text", bj::array{bubble, bj::object{{"kind", "assistant"}, {"run_id", "r"}, {"seq", "12a"}, {"text", "x"}}}},
        {"seq list", bj::array{bj::object{{"kind", "thinking"}, {"run_id", "r"}, {"seq", bj::array{1}}}, bubble}},
        {"seq map", bj::array{bj::object{{"kind", "tool"}, {"run_id", "r"}, {"seq", bj::object{{"a", 1}}}}, bubble}},
        {"kinds missing", bj::array{bj::object{{"run_id", "r"}, {"seq", 1}}, bj::object{{"kind", nullptr}}, bj::object{{"kind", 7}, {"seq", 2}}}},
    };
    for (const auto& [input_name, input] : inputs)
        for (const auto& [op_name, op] : ops) {
            // Parsed anew for every operation, so one cannot disturb the input of the next.
            ctl::Rows rows = rows_from_json(input);
            const std::string before = dump(rows_to_json(rows));
            // Returning and throwing std::invalid_argument both pass. An exception of any other
            // kind leaves the try block and fails the test.
            try {
                op(rows);
            } catch (const std::invalid_argument& e) {
                EXPECT_FALSE(std::string(e.what()).empty());
            }
            EXPECT_EQ(dump(rows_to_json(rows)), before) << op_name << " / " << input_name;
        }
    // Rows without a usable kind are flat rows that show nothing.
    EXPECT_TRUE(ctl::items_to_bubble_turns(rows_from_json(inputs.back().second)).empty());
}

} // namespace

namespace {

using namespace control_test;

/// The record as JSON, all of it that a fold may touch.
std::string state_dump(const ctl::AiBubbleState& s)
{
    // The written bubble is included so that a change which shows only there is caught as well.
    bj::object full = state_to_json(s);
    full["last_sequence"] = s.last_sequence;
    full["bubble"] = ctl::build_bubble_dict(s);
    return dump(full);
}

// A run in the middle: one Bash card without a finish, some answer text and a last sequence number
// of 5. The tests below choose their seq values against that 5.
ctl::AiBubbleState started_run()
{
    ctl::AiBubbleState s;
    for (const char* e : {R"({"seq": 4, "type": "TOOL_STARTED", "created_at": 10, "payload": {"tool_name": "Bash", "tool_call_id": "t1"}})",
                          R"({"seq": 5, "type": "TEXT_DELTA", "created_at": 11, "payload": {"text": "so far"}})"})
        (void)ctl::apply_agent_event(s, bj::parse(e).as_object(), "r1");
    return s;
}

// What the folds refuse: the error comes before the record changes, except
// an unreadable event time, which comes once the sequence number has moved.
TEST(RouterRecordFolds, RefusedInputLeavesTheRecordAsItWas)
{
    struct Case {
        const char* what;
        const char* event;
    };
    // None of these seq values can be read as a whole number. They sit on different event types,
    // so the refusal has to come before the type is acted on.
    const Case events[] = {
        {"seq text", R"({"seq": "abc", "type": "TEXT_DELTA", "payload": {"text": "x"}})"},
        {"seq fraction text", R"({"seq": "1.5", "type": "TEXT_DELTA", "payload": {"text": "x"}})"},
        {"seq list", R"({"seq": [9], "type": "TOOL_STARTED", "payload": {"tool_name": "Bash"}})"},
        {"seq map", R"({"seq": {"n": 9}, "type": "RUN_STATUS", "payload": {"status": "SUCCEEDED"}})"},
    };
    for (const Case& c : events) {
        ctl::AiBubbleState s = started_run();
        const std::string before = state_dump(s);
        EXPECT_THROW((void)ctl::apply_agent_event(s, bj::parse(c.event).as_object(), "r1"), ctl::TranscriptRowError)
            << c.what;
        EXPECT_EQ(state_dump(s), before) << c.what;
    }

    ctl::AiBubbleState s = started_run();
    ctl::AiBubbleState expected = started_run();
    // Seq 9 itself is fine and is recorded before created_at is read, so the expected record
    // differs from the started one in that single field; the text must not have been added.
    expected.last_sequence = 9;
    EXPECT_THROW((void)ctl::apply_agent_event(
                     s, bj::parse(R"({"seq": 9, "type": "TEXT_DELTA", "payload": {"text": "x"}, "created_at": {"seconds": "abc"}})")
                            .as_object(),
                     "r1"),
                 quorv_ai_agent_vyn::common::PyValueError);
    EXPECT_EQ(state_dump(s), state_dump(expected));

    // tool_calls must be a list. The message also has reasoning and text, so an unchanged record
    // shows that the list is checked before either of them is folded.
    for (const char* calls : {"5", "true", "2.5"}) {
        ctl::AiBubbleState m = started_run();
        const std::string before = state_dump(m);
        // The literal stops inside tool_calls; the value and two closing braces complete the JSON.
        const bj::object msg = bj::parse(std::string(R"({"content": {"reasoning": "r", "text": "t", "tool_calls": )") + calls + "}}")
                                   .as_object();
        EXPECT_THROW(ctl::apply_message_assistant(m, msg), ctl::TranscriptRowError) << calls;
        EXPECT_EQ(state_dump(m), before) << calls;
    }
}

// A payload or content that is not a map reads as an empty one.
TEST(RouterRecordFolds, NonMapPayloadsAndContentsReadAsEmpty)
{
    ctl::AiBubbleState s = started_run();
    const std::string before = state_dump(s);
    // Seq 1 to 3 lie below the record's 5 and time 1 lies before its 11, so neither number moves;
    // a change could come just from reading the payload.
    for (const char* e : {R"({"seq": 1, "type": "TEXT_DELTA", "created_at": 1, "payload": "text"})",
                          R"({"seq": 2, "type": "THINKING_DELTA", "created_at": 1, "payload": [1]})",
                          R"({"seq": 3, "type": "TOOL_FINISHED", "created_at": 1, "payload": 7})"})
        (void)ctl::apply_agent_event(s, bj::parse(e).as_object(), "r1");
    EXPECT_EQ(state_dump(s), before);
    // A message without content is expected to behave like one whose content is of the wrong kind.
    for (const char* m : {R"({"content": "text"})", R"({"content": [1, 2]})", R"({})"})
        ctl::apply_message_assistant(s, bj::parse(m).as_object());
    EXPECT_EQ(state_dump(s), before);
}

TEST(RouterRecordFolds, ABubbleWithoutTimeTakesTheNextEventsTime)
{
    ctl::AiBubbleState s;
    // Zero stands for no time, so the first event's 7 seconds are taken, as 7000 milliseconds.
    s.ts_ms = 0.0;
    (void)ctl::apply_agent_event(s, bj::parse(R"({"type": "X", "created_at": 7})").as_object());
    EXPECT_EQ(s.ts_ms, 7000.0);
    (void)ctl::apply_agent_event(s, bj::parse(R"({"type": "X", "created_at": 3})").as_object());
    // An earlier event does not pull a set time back.
    EXPECT_EQ(s.ts_ms, 7000.0);
}

// The replay finds cards by id, so many tool calls stay cheap; every call
// gets one card, finished, with its listed result.
TEST(RouterRecordFolds, ManyToolCallsReplayToOneCardEach)
{
    constexpr int CALLS = 3000;
    ctl::Rows events;
    ctl::Rows listed;
    for (int i = 0; i < CALLS; ++i) {
        const std::string id = "t" + std::to_string(i);
        // Start and finish get the numbers 2i and 2i + 1, so call 1 has 2 and 3, and no two events
        // tie in the sort.
        events.push_back(ctl::make_row({{"seq", 2 * i}, {"type", "TOOL_STARTED"}, {"created_at", 1},
                                        {"payload", bj::object{{"tool_name", "Bash"}, {"tool_call_id", id}}}}));
        events.push_back(ctl::make_row({{"seq", 2 * i + 1}, {"type", "TOOL_FINISHED"}, {"created_at", 2},
                                        {"payload", bj::object{{"tool_name", "Bash"}, {"tool_call_id", id}}}}));
        // The row has no name and no status: the id alone finds the card, and a missing status
        // reads as finished.
        listed.push_back(ctl::make_row({{"tool_call_id", id}, {"result", bj::object{{"text", "out " + id}}}}));
    }
    // With no messages there are no message tool ids, so no event is held back; the event folds
    // make the cards and the listing completes them.
    const ctl::AiBubbleState s = ctl::build_bubble_for_run("r1", events, {}, listed);
    ASSERT_EQ(s.tool_calls.size(), static_cast<std::size_t>(CALLS));
    EXPECT_EQ(s.tool_calls.back().status, "Завершено");
    // The finish left a result without body; the listing gives it one.
    EXPECT_EQ(s.tool_calls.back().result.at("body").as_string(), "out t" + std::to_string(CALLS - 1));
}

} // namespace
