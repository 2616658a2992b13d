#include "quorv_ai_agent_vyn/control/bubble_rows.hpp"

#include <gtest/gtest.h>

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
    const auto* fields = args.if_contains("fields");
    if (fields == nullptr)
        return full;
    bj::object out;
    for (const auto& f : fields->as_array())
        out[f.as_string()] = full.at(f.as_string());
    return out;
}

RowOp turns_op(ctl::Rows (*fn)(const ctl::Rows&))
{
    return [fn](const ctl::Rows& in, const bj::object& args, ctl::Rows& out) {
        out = fn(in);
        return turns_json(out, args);
    };
}

std::string arg_text(const bj::object& args, std::string_view key)
{
    const auto* v = args.if_contains(key);
    return v == nullptr ? std::string() : std::string(v->as_string());
}

const RowOps& row_ops()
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
             ctl::RowPtr merged = ctl::merge_bubble_run(in, arg_text(args, "rid"));
             if (!merged)
                 return bj::value(nullptr);
             out = {merged};
             return turns_json(out, args).as_array().at(0);
         }},
        {"run_chunks_to_bubbles", turns_op(&ctl::run_chunks_to_bubbles)},
        {"items_to_bubble_turns", turns_op(&ctl::items_to_bubble_turns)},
        {"raw_bubble_substance",
         [](const ctl::Rows& in, const bj::object&, ctl::Rows&) {
             bj::array scores;
             for (const auto& r : in) {
                 ctl::BubbleSubstance s = ctl::raw_bubble_substance(*r);
                 scores.push_back(bj::array{s.text, s.tools, s.thinking});
             }
             return bj::value(std::move(scores));
         }},
        {"merge_whole_bubble_rows",
         [](const ctl::Rows& in, const bj::object&, ctl::Rows& out) {
             out = {ctl::merge_whole_bubble_rows(in, "r")};
             return bj::value(*out.front());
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
    run_golden_case(GetParam(), row_ops(), {});
}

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
        other_tools.push_back(bj::object{{"toolCallId", (i % 2 ? "w" : "o") + std::to_string(i)}, {"status", "running"}});
    }
    ctl::Rows rows{ctl::make_row({{"bubble", bj::object{{"toolCalls", winner_tools}}}}),
                   ctl::make_row({{"bubble", bj::object{{"toolCalls", other_tools}}}})};
    ctl::RowPtr merged = ctl::merge_whole_bubble_rows(rows, "r");
    EXPECT_EQ(merged->at("bubble").at("toolCalls").as_array().size(), CARDS + CARDS / 2);
}

} // namespace
