#include "quorv_ai_agent_vyn/control/bubble_rows.hpp"

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/control/testing/golden_rows.hpp"

namespace {

using namespace control_test;

const RowOps& row_ops()
{
    static const RowOps ops = {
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
