#include "quorv_ai_agent_vyn/control/replay/hydrate.hpp"

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/control/testing/golden_rows.hpp"

namespace {

using namespace control_test;

std::optional<std::string> opt_text(const bj::value& v)
{
    if (v.is_null())
        return std::string();
    return std::string(v.as_string());
}

ctl::NudgeCuts cuts_from(const bj::value* v)
{
    ctl::NudgeCuts cuts;
    if (v != nullptr && v->is_object())
        for (const auto& kv : v->get_object())
            cuts.emplace(std::string(kv.key()), kv.value().as_int64());
    return cuts;
}

std::size_t arg_size(const bj::object& args, std::string_view key, std::size_t fallback)
{
    const auto* v = args.if_contains(key);
    return v == nullptr ? fallback : static_cast<std::size_t>(v->as_int64());
}


RowOp rows_op(ctl::Rows (*fn)(const ctl::Rows&))
{
    return [fn](const ctl::Rows& in, const bj::object&, ctl::Rows& out) {
        out = fn(in);
        return rows_to_json(out);
    };
}

const RowOps& hydrate_row_ops()
{
    static const RowOps ops = {
        {"coalesce_deltas", rows_op(&ctl::coalesce_deltas)},
        {"coalesce_permissions", rows_op(&ctl::coalesce_permissions)},
        {"dedupe_tools", rows_op(&ctl::dedupe_tools)},
        {"drop_stray_event_tools", rows_op(&ctl::drop_stray_event_tools)},
        {"drop_harness_noise", rows_op(&ctl::drop_harness_noise)},
        {"coalesce_assistant_per_run", rows_op(&ctl::coalesce_assistant_per_run)},
        {"order_for_display", rows_op(&ctl::order_for_display)},
        {"sanitize_local_transcript",
         [](const ctl::Rows& in, const bj::object& args, ctl::Rows& out) {
             out = ctl::sanitize_local_transcript(in);
             return turns_json(out, args);
         }},
        {"truncate_post_nudge_phase",
         [](const ctl::Rows& in, const bj::object& args, ctl::Rows& out) {
             out = ctl::truncate_post_nudge_phase(in, cuts_from(args.if_contains("cut_at")));
             return rows_to_json(out);
         }},
        {"polish_transcript",
         [](const ctl::Rows& in, const bj::object& args, ctl::Rows& out) {
             ctl::PolishOptions options{.nudge_cut_at = cuts_from(args.if_contains("nudge_cut_at"))};
             if (const auto* b = args.if_contains("as_bubbles"); b && !b->as_bool())
                 options.form = ctl::TurnForm::PolishedRows;
             out = ctl::polish_transcript(in, options);
             return turns_json(out, args);
         }},
        {"clip_thinking",
         [](const ctl::Rows& in, const bj::object& args, ctl::Rows& out) {
             out = ctl::clip_thinking(in, arg_size(args, "limit", ctl::THINKING_CLIP_CHARS));
             return rows_to_json(out);
         }},
        {"split_history_window",
         [](const ctl::Rows& in, const bj::object& args, ctl::Rows& out) {
             ctl::HistoryWindow w = ctl::split_history_window(in, arg_size(args, "limit", ctl::INITIAL_HISTORY_WINDOW));
             out = w.window;
             out.insert(out.end(), w.older.begin(), w.older.end());
             return bj::value{{"window", rows_to_json(w.window)},
                              {"older", rows_to_json(w.older)},
                              {"has_more", w.has_more}};
         }},
        {"item_sort_key",
         [](const ctl::Rows& in, const bj::object&, ctl::Rows&) {
             bj::array keys;
             for (const auto& r : in) {
                 ctl::ItemSortKey k = ctl::item_sort_key(*r);
                 keys.push_back(bj::array{k.seq, k.rank, bj::value(k.id)});
             }
             return bj::value(std::move(keys));
         }},
    };
    return ops;
}

const TextOps& text_ops()
{
    static const TextOps ops = {
        {"is_redundant_done_reply",
         [](const bj::value& in, const bj::object& args) {
             return bj::value(ctl::is_redundant_done_reply(*opt_text(in),
                                                           arg_size(args, "max_len", ctl::DONE_REPLY_MAX_LEN)));
         }},
        {"should_drop_post_answer_delta",
         [](const bj::value& in, const bj::object&) {
             const auto& pair = in.as_array();
             return bj::value(ctl::should_drop_post_answer_delta(*opt_text(pair.at(0)), *opt_text(pair.at(1))));
         }},
        {"is_substantive_answer",
         [](const bj::value& in, const bj::object&) { return bj::value(ctl::is_substantive_answer(*opt_text(in))); }},
        {"is_prior_actions_noise",
         [](const bj::value& in, const bj::object&) { return bj::value(ctl::is_prior_actions_noise(*opt_text(in))); }},
        {"strip_prior_actions_tail",
         [](const bj::value& in, const bj::object&) {
             return bj::value(ctl::strip_prior_actions_tail(*opt_text(in)));
         }},
        {"clip_tool",
         [](const bj::value& in, const bj::object& args) {
             auto out = ctl::clip_tool(in, arg_size(args, "limit", ctl::TOOL_CLIP_CHARS));
             return out ? bj::value(std::move(*out)) : bj::value(nullptr);
         }},
    };
    return ops;
}

class HydrateGolden : public testing::TestWithParam<GoldenCase> {};

TEST_P(HydrateGolden, MatchesFixture)
{
    run_golden_case(GetParam(), hydrate_row_ops(), text_ops());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HydrateGolden,
                         testing::ValuesIn(load_golden_cases(VYN_HYDRATE_TESTDATA, "hydrate_")), golden_case_label);

// A chat keeps its place in the list and survives clean-up only while it
// holds something the user wrote: visible text, or attachments alone.
TEST(TranscriptHasUserMessages, CountsVisibleTextAndAttachments)
{
    struct Case {
        const char* rows;
        bool want;
    };
    const Case cases[] = {
        {R"([])", false},
        {R"([{"kind":"user","text":"  \n\t"}])", false},
        {R"([{"kind":"user"},{"kind":"user","text":null},{"kind":"user","text":0}])", false},
        {R"([{"kind":"bubble","text":"hi"},{"kind":"assistant","text":"hi"}])", false},
        {R"([{"kind":"USER","text":"hi"}])", false},
        {R"([{"kind":"user","text":"","attachments":[]}])", false},
        {R"([{"kind":"user","text":"","attachments":"a.png"}])", false},
        {R"([{"kind":"bubble"},{"kind":"user","text":" hi "}])", true},
        {R"([{"kind":"user","text":"","attachments":[{"name":"a.png"}]}])", true},
        {R"([{"kind":"user","text":5}])", true},
    };
    for (const Case& c : cases) {
        ctl::Rows rows;
        const bj::value parsed = bj::parse(c.rows);
        for (const bj::value& v : parsed.as_array())
            rows.push_back(ctl::make_row(v.as_object()));
        EXPECT_EQ(ctl::transcript_has_user_messages(rows), c.want) << c.rows;
    }
    EXPECT_FALSE(ctl::transcript_has_user_messages(ctl::Rows{nullptr}));
}

} // namespace
