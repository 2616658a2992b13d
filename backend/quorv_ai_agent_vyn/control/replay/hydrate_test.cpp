/*
 * Tests the functions that turn a chat's stored messages and events into display rows, in two
 * ways. Two tables map operation names to small adapters, which decode a case's JSON, call one ctl
 * function and encode its result; the parameterized test hands both tables to run_golden_case for
 * each loaded case. The hand-written tests below cover what such cases show poorly: pointer
 * identity, unchanged inputs, random ids, null rows and several functions run in sequence. Most of
 * those share one small chat, held as JSON text and parsed afresh in each test, so no test depends
 * on another.
 */
#include "quorv_ai_agent_vyn/control/replay/hydrate.hpp"

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/control/bubbles/bubble_rows.hpp"
#include "quorv_ai_agent_vyn/control/testing/golden_rows.hpp"

namespace {

using namespace control_test;

// The optional returned here always holds a string, which is why callers dereference it without a
// check. JSON null and "" therefore reach the tested function as the same empty text. Any other
// input must be a JSON string.
std::optional<std::string> opt_text(const bj::value& v)
{
    if (v.is_null())
        return std::string();
    return std::string(v.as_string());
}

// Run ids mapped to the seq at which each run is cut, so {"r2": 7} gives one entry, r2 to 7. A
// null pointer, which if_contains returns for an absent key, and a value that is not an object
// both give an empty map, meaning no cuts.
ctl::NudgeCuts cuts_from(const bj::value* v)
{
    ctl::NudgeCuts cuts;
    if (v != nullptr && v->is_object())
        for (const auto& kv : v->get_object())
            cuts.emplace(std::string(kv.key()), kv.value().as_int64());
    return cuts;
}

// Lets a case override a size limit and otherwise run with the library's own default, passed as
// the fallback. Only an absent key selects the fallback: a key that is present must hold a
// non-negative integer, and null does not count as absent.
std::size_t arg_size(const bj::object& args, std::string_view key, std::size_t fallback)
{
    const auto* v = args.if_contains(key);
    return v == nullptr ? fallback : static_cast<std::size_t>(v->as_int64());
}


// Adapter for functions that take rows and return rows with no arguments, so the case's args are
// ignored. The result goes back twice, as rows through out and as JSON through the return value.
RowOp rows_op(ctl::Rows (*fn)(const ctl::Rows&))
{
    return [fn](const ctl::Rows& in, const bj::object&, ctl::Rows& out) {
        out = fn(in);
        return rows_to_json(out);
    };
}

// A second list of rows taken from the case's args, beside its main input. A case may leave the
// key out, and the function under test then gets an empty list.
ctl::Rows arg_rows(const bj::object& args, std::string_view key)
{
    const auto* v = args.if_contains(key);
    return v == nullptr ? ctl::Rows{} : rows_from_json(*v);
}

/// Each input row through `fn`, the items of all of them in one list.
RowOp per_row_op(std::function<ctl::Rows(const ctl::Row&, const bj::object&)> fn, std::string_view op)
{
    // The lambda copies the view op, not its characters, so the text behind it must live as long
    // as the returned operation. The string literal passed below does.
    return [fn, op](const ctl::Rows& in, const bj::object& args, ctl::Rows& out) {
        for (std::size_t i = 0; i < in.size(); ++i) {
            ctl::Rows items = fn(ctl::row_at(in, i, op), args);
            out.insert(out.end(), items.begin(), items.end());
        }
        return rows_to_json(out);
    };
}

// Operations whose main input is a list of rows, keyed by name. The table is built on the first
// call and the same object is returned afterwards. Entries whose result is not a list of rows
// leave the third parameter unnamed and untouched, and return only JSON.
const RowOps& hydrate_row_ops()
{
    static const RowOps ops = {
        {"message_to_items",
         per_row_op([](const ctl::Row& m, const bj::object&) { return ctl::message_to_items(m); }, "message_to_items")},
        {"event_to_items",
         [](const ctl::Rows& in, const bj::object& args, ctl::Rows& out) {
             // args "shared_seen": one set of seen tool ids for all events.
             const auto* shared = args.if_contains("shared_seen");
             // Lives outside the loop, so with shared_seen true an id recorded for one event is
             // still known at the next.
             ctl::SeenToolIds seen;
             for (std::size_t i = 0; i < in.size(); ++i) {
                 // Created anew in each pass, so without shared_seen every event is converted as
                 // if it were the first.
                 ctl::SeenToolIds own;
                 ctl::Rows items = ctl::event_to_items(ctl::row_at(in, i, "event_to_items"),
                                                       shared != nullptr && shared->as_bool() ? seen : own);
                 out.insert(out.end(), items.begin(), items.end());
             }
             return rows_to_json(out);
         }},
        {"merge_cloud_history",
         [](const ctl::Rows& in, const bj::object& args, ctl::Rows& out) {
             // The main input holds the messages and args "events" the events. Without that key
             // the merge runs on messages alone.
             ctl::CloudHistory h = ctl::merge_cloud_history(in, arg_rows(args, "events"));
             out = h.items;
             return bj::value{{"items", turns_json(out, args)}, {"max_seq", h.max_seq}};
         }},
        {"bubble_richness",
         [](const ctl::Rows& in, const bj::object&, ctl::Rows&) {
             bj::array out;
             for (const auto& r : in) {
                 ctl::BubbleRichness b = ctl::bubble_richness(*r);
                 // The order text, segments, tools, thinking is fixed: is_richer_bubble in the
                 // text table reads its four numbers back by the same positions.
                 out.push_back(bj::array{b.text, b.segments, b.tools, b.thinking});
             }
             return bj::value(std::move(out));
         }},
        {"prefer_richer_local_bubbles",
         [](const ctl::Rows& in, const bj::object& args, ctl::Rows& out) {
             out = ctl::prefer_richer_local_bubbles(in, arg_rows(args, "local"));
             return turns_json(out, args);
         }},
        {"enrich_bubble_item_tools",
         [](const ctl::Rows& in, const bj::object& args, ctl::Rows& out) {
             // Parsed once before the loop, since every input row is enriched from the same list.
             const ctl::Rows listed = arg_rows(args, "listed");
             for (const auto& r : in)
                 out.push_back(ctl::enrich_bubble_item_tools(r, listed));
             return rows_to_json(out);
         }},
        {"enrich_bubble_thinking_durations",
         [](const ctl::Rows& in, const bj::object& args, ctl::Rows& out) {
             const ctl::Rows events = arg_rows(args, "events");
             for (const auto& r : in)
                 out.push_back(ctl::enrich_bubble_thinking_durations(r, events));
             return rows_to_json(out);
         }},
        {"nudge_cut_from_messages",
         [](const ctl::Rows& in, const bj::object&, ctl::Rows&) {
             // This out is a local JSON object from run id to seq, not the rows parameter, which
             // this entry does not use.
             bj::object out;
             for (const auto& [rid, seq] : ctl::nudge_cut_from_messages(in))
                 out[rid] = seq;
             return bj::value(std::move(out));
         }},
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
             // Only an explicit false switches to PolishedRows. An absent key or true leaves the
             // form that PolishOptions starts with.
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
             // The rows handed back are the window followed by the older part, so both halves are
             // covered but not in chronological order. The JSON result keeps the two apart.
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
                 // Returns one [seq, rank, id] array per row in input order. Nothing is sorted
                 // here, so a case pins down the keys themselves and not the order they lead to.
                 ctl::ItemSortKey k = ctl::item_sort_key(*r);
                 keys.push_back(bj::array{k.seq, k.rank, bj::value(k.id)});
             }
             return bj::value(std::move(keys));
         }},
    };
    return ops;
}

// Operations on a single JSON value instead of a list of rows. Like the row table, it is built
// once and shared. Entries such as role_name and tool_path receive the address of the value, so a
// JSON null reaches them as a pointer to a null value and not as a null pointer.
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
             // The input is an array whose first two elements are the two texts, in the order of
             // the function's parameters. Either may be null and then counts as empty.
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
        {"role_name",
         [](const bj::value& in, const bj::object&) { return bj::value(ctl::role_name(&in)); }},
        {"tool_path",
         [](const bj::value& in, const bj::object&) { return bj::value(ctl::tool_path(&in)); }},
        {"is_richer_bubble",
         [](const bj::value& in, const bj::object&) {
             // Rebuilds a richness from its array form, so [5, 1, 0, 2] means text 5, segments 1,
             // tools 0 and thinking 2. All four numbers must be present, because at() throws past
             // the end.
             const auto richness = [](const bj::value& v) {
                 const auto& a = v.as_array();
                 return ctl::BubbleRichness{.text = static_cast<std::size_t>(a.at(0).as_int64()),
                                            .segments = static_cast<std::size_t>(a.at(1).as_int64()),
                                            .tools = static_cast<std::size_t>(a.at(2).as_int64()),
                                            .thinking = static_cast<std::size_t>(a.at(3).as_int64())};
             };
             const auto& pair = in.as_array();
             return bj::value(ctl::is_richer_bubble(richness(pair.at(0)), richness(pair.at(1))));
         }},
        {"clip_tool",
         [](const bj::value& in, const bj::object& args) {
             auto out = ctl::clip_tool(in, arg_size(args, "limit", ctl::TOOL_CLIP_CHARS));
             // An empty result becomes JSON null, so a case can expect that no tool comes back.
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

// The cases are loaded while GoogleTest registers its tests, before any test body runs, and
// golden_case_label supplies the name of each. VYN_HYDRATE_TESTDATA has to be defined by the
// build.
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
    // The false cases fix the limits of the rule. Whitespace alone is not text, a number counts
    // unless it is 0, and kind is case-sensitive, so "USER" does not match. Attachments count only
    // as a non-empty array, so the string "a.png" does not. Text in bubble or assistant rows adds
    // nothing, while one good user row anywhere in the list is enough.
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
        // Kept in a named variable because as_array returns a reference into it. Looping straight
        // over bj::parse(...).as_array() would leave that reference pointing into a destroyed
        // temporary.
        const bj::value parsed = bj::parse(c.rows);
        for (const bj::value& v : parsed.as_array())
            rows.push_back(ctl::make_row(v.as_object()));
        EXPECT_EQ(ctl::transcript_has_user_messages(rows), c.want) << c.rows;
    }
    // A null row is passed over as no user message, unlike in the enrich functions, which throw
    // TranscriptRowError for one.
    EXPECT_FALSE(ctl::transcript_has_user_messages(ctl::Rows{nullptr}));
}

} // namespace

namespace {

using namespace control_test;

ctl::Rows parse_rows(const char* json)
{
    return rows_from_json(bj::parse(json));
}

// Reduces each row to "kind:id:seq", such as "user:u1:1", so that one comparison checks the
// number, order and identity of a whole list. Rows are dereferenced unchecked and must not be
// null.
std::vector<std::string> shape(const ctl::Rows& rows)
{
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(std::string(ctl::row_kind(*r)) + ":" + ctl::field_text(*r, "id") + ":" + ctl::field_text(*r, "seq"));
    return out;
}

// The router's record of a chat of three runs: one run with a tool call
// named by its first answer, one whose harness nudged it in the middle, one
// streamed, an answer that names no run and a worker error of no run.
const char* const CHAT_MESSAGES = R"([
  {"id": "u1", "role": "ROLE_USER", "run_id": "r1", "seq": 1, "created_at": "2025-03-01T10:00:00Z", "content": {"text": "Fix the build"}},
  {"id": "a1", "role": "ROLE_ASSISTANT", "run_id": "r1", "seq": 2, "content": {"text": "Looking.", "tool_calls": [{"name": "mcp__os__Bash", "tool_call_id": "t1", "arguments": {"command": "make"}}]}},
  {"id": "a1b", "role": "ROLE_ASSISTANT", "run_id": "r1", "seq": 4, "content": {"text": "Fixed."}},
  {"id": "u2", "role": "ROLE_USER", "run_id": "r2", "seq": 5, "content": {"text": "Run the tests"}},
  {"id": "a2", "role": "ROLE_ASSISTANT", "run_id": "r2", "seq": 6, "content": {"text": "Running tests."}},
  {"id": "n2", "role": "ROLE_USER", "run_id": "r2", "seq": 7, "content": {"text": "[system: keep going]"}},
  {"id": "a2b", "role": "ROLE_ASSISTANT", "run_id": "r2", "seq": 8, "content": {"text": "Still going."}},
  {"id": "u3", "role": "ROLE_USER", "run_id": "r3", "seq": 9, "content": {"text": "Lint it"}},
  {"id": "a3", "role": "ROLE_ASSISTANT", "run_id": "r3", "seq": 10, "content": {"text": "Lint is clean."}},
  {"id": "m9", "role": "ROLE_ASSISTANT", "seq": 11, "content": {"text": "A note."}}
])";
// Events carry seqs from 100 up, well apart from the messages' 1 to 11, so a result shows which
// side a number came from. Run r1 has a tool start and finish sharing id t1, r2 a lone piece of
// thinking, and r3 a partial text that its stored message later completes. The last event names no
// run.
const char* const CHAT_EVENTS = R"([
  {"seq": 100, "type": "TOOL_STARTED", "run_id": "r1", "created_at": "2025-03-01T10:00:01Z", "payload": {"tool_name": "mcp__os__Bash", "tool_call_id": "t1", "arguments": {"command": "make"}}},
  {"seq": 101, "type": "TOOL_FINISHED", "run_id": "r1", "created_at": "2025-03-01T10:00:02Z", "payload": {"tool_name": "mcp__os__Bash", "tool_call_id": "t1", "result": "built"}},
  {"seq": 102, "type": "THINKING_DELTA", "run_id": "r2", "created_at": "2025-03-01T10:00:03Z", "payload": {"text": "which suite"}},
  {"seq": 103, "type": "TEXT_DELTA", "run_id": "r3", "created_at": "2025-03-01T10:00:04Z", "payload": {"text": "Lint is"}},
  {"seq": 104, "type": "RUN_STATUS", "run_id": "r3", "created_at": "2025-03-01T10:00:05Z", "payload": {"status": "RUN_STATUS_SUCCEEDED"}},
  {"seq": 200, "type": "RUN_ERROR", "created_at": "2025-03-01T10:00:06Z", "payload": {"message": "worker restarted"}}
])";

TEST(CloudHistory, AChatsRecordMergesIntoUserRowsAndOneBubblePerRun)
{
    const ctl::Rows messages = parse_rows(CHAT_MESSAGES);
    const ctl::Rows events = parse_rows(CHAT_EVENTS);
    const ctl::CloudHistory history = ctl::merge_cloud_history(messages, events);
    // The maximum spans both lists: the messages end at 11 and the events at 200.
    EXPECT_EQ(history.max_seq, 200);
    // A bubble takes the seq of its run's user row, so r1's is 1 although its answers have 2 and
    // 4. The answer without a run gets a bubble named after its own id. The error comes from event
    // 200 but carries 11, the last message's seq, and so stays on the messages' scale. The nudge
    // n2 has no row.
    EXPECT_EQ(shape(history.items),
              (std::vector<std::string>{"user:u1:1", "bubble:bubble-r1:1", "user:u2:5", "bubble:bubble-r2:5",
                                        "user:u3:9", "bubble:bubble-r3:9", "bubble:bubble-m9:11",
                                        "error:ev-200-error:11"}));
    const auto& r1 = history.items[1]->at("bubble").as_object();
    // The card stands after the text of the answer that issued it, filled
    // from the held-back events.
    const auto& segments = r1.at("contentSegments").as_array();
    // An ASSERT, because the lines below index both segments and must not run on a shorter array.
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].at("text").as_string(), "Looking.");
    EXPECT_EQ(segments[1].at("afterToolCallId").as_string(), "t1");
    const auto& card = r1.at("toolCalls").as_array().at(0).as_object();
    EXPECT_LT(segments[0].at("order").as_int64(), card.at("order").as_int64());
    EXPECT_EQ(card.at("result").at("preview").as_string(), "built");
    // No RUN_STATUS event exists for r1, yet its bubble counts as done.
    EXPECT_TRUE(r1.at("isDone").as_bool());
    // The merge does not polish: the nudged run keeps its later answer.
    EXPECT_EQ(history.items[3]->at("bubble").at("content").as_string(), "Running tests.Still going.");
    // The streamed "Lint is" is not added to the stored answer; a plain concatenation would have
    // shown those words twice.
    EXPECT_EQ(history.items[5]->at("bubble").at("content").as_string(), "Lint is clean.");
    // The error row keeps its message in its own text field, not in a nested bubble.
    EXPECT_EQ(history.items[7]->at("text").as_string(), "worker restarted");
}

// Runs the steps one at a time: messages to items, cut points from the messages, then the polish
// with and without those cuts. The cuts must be taken from the messages, since the items no longer
// hold the nudge.
TEST(CloudHistory, NudgeCutPointsPolishTheNudgedRunAwayFromTheNudgeOn)
{
    const ctl::Rows messages = parse_rows(CHAT_MESSAGES);
    ctl::Rows items;
    for (const auto& m : messages) {
        const ctl::Rows converted = ctl::message_to_items(*m);
        items.insert(items.end(), converted.begin(), converted.end());
    }
    // The nudge itself gives no item: the polish could not find it.
    for (const auto& item : items)
        EXPECT_NE(ctl::field_text(*item, "id"), "n2");
    const ctl::NudgeCuts cuts = ctl::nudge_cut_from_messages(messages);
    // The cut is the nudge's own seq, 7. In run r2 the answer at 6 lies before it and stays, while
    // the one at 8 lies after it and goes.
    EXPECT_EQ(cuts, (ctl::NudgeCuts{{"r2", 7}}));

    const ctl::Rows turns = ctl::polish_transcript(items, {.nudge_cut_at = cuts});
    std::vector<std::string> answers;
    for (const auto& t : turns)
        if (ctl::row_kind(*t) == "bubble")
            answers.push_back(ctl::field_text(*t, "run_id") + ": " + std::string(t->at("bubble").at("content").as_string()));
    // Both answers of r1 are joined with no separator, because that run has no cut. The note that
    // names no run appears under a generated run id.
    EXPECT_EQ(answers, (std::vector<std::string>{"r1: Looking.Fixed.", "r2: Running tests.", "r3: Lint is clean.",
                                                 "local-5: A note."}));
    // Without the cut points the later answer stays.
    const ctl::Rows uncut = ctl::polish_transcript(items);
    // Looks only for the later text somewhere in an r2 bubble, so this check does not depend on
    // how the answers are joined.
    bool kept = false;
    for (const auto& t : uncut)
        if (ctl::row_kind(*t) == "bubble" && ctl::field_text(*t, "run_id") == "r2")
            kept = kept || ctl::field_text(t->at("bubble").as_object(), "content").find("Still going.") != std::string::npos;
    EXPECT_TRUE(kept);
}

// One message with reasoning, text and a tool call gives three items in that order. With no id in
// the message, a random stem is made and the thinking and tool items add their suffixes to it, so
// the three still belong together.
TEST(CloudHistory, MessagesWithoutIdGetFreshRandomIds)
{
    const ctl::Row msg = bj::parse(R"({"role": "assistant", "seq": 2, "content": {"reasoning": "r", "text": "t",
        "tool_calls": [{"name": "Read", "arguments": {"path": "a"}}]}})").as_object();
    const ctl::Rows first = ctl::message_to_items(msg);
    const ctl::Rows second = ctl::message_to_items(msg);
    ASSERT_EQ(first.size(), 3u);
    const std::string stem = ctl::field_text(*first[1], "id");
    // 36 characters of lowercase hex digits and dashes is the length and alphabet of a UUID in
    // text form.
    EXPECT_EQ(stem.size(), 36u);
    EXPECT_EQ(stem.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_EQ(ctl::field_text(*first[0], "id"), stem + "-thinking");
    EXPECT_EQ(ctl::field_text(*first[2], "id"), stem + "-tool-0");
    EXPECT_EQ(ctl::field_text(*first[2], "tool_call_id"), stem + "-0");
    // Converting the same message again gives another stem, so ids made this way cannot be used to
    // match rows between two conversions.
    EXPECT_NE(ctl::field_text(*second[1], "id"), stem);
}

// Every list and row handed in is the same afterwards, nested values
// included; results share what they do not change.
TEST(CloudHistory, NothingGivenChanges)
{
    const ctl::Rows messages = parse_rows(CHAT_MESSAGES);
    const ctl::Rows events = parse_rows(CHAT_EVENTS);
    // The first entry has the id of the card already in r1's bubble, with a different status and
    // result. The second, t7, occurs nowhere in the chat. Enriching r1 thus has both a card to
    // match and one to add.
    const ctl::Rows listed = parse_rows(R"([{"tool_call_id": "t1", "status": "FAILED", "result": {"text": "x"}},
                                            {"tool_call_id": "t7", "tool_name": "Grep", "arguments": {"pattern": "p"}}])");
    // Serialized text is compared instead of pointers, because a change deep inside a shared row
    // would leave every pointer equal.
    const std::string before = dump(rows_to_json(messages)) + dump(rows_to_json(events)) + dump(rows_to_json(listed));

    const ctl::CloudHistory history = ctl::merge_cloud_history(messages, events);
    // Copies the list but shares its rows, so the row pushed next appears only in local, while a
    // write to any shared row would show in both lists. The added r2 bubble has a tool call that
    // the merged one lacks, which gives the comparison of local and cloud bubbles a real
    // difference to weigh.
    ctl::Rows local = history.items;
    local.push_back(ctl::make_row(
        {{"id", "local-r2"}, {"kind", "bubble"}, {"run_id", "r2"}, {"seq", 0},
         {"bubble", bj::object{{"content", "Running tests. Still going."}, {"toolCalls", bj::array{bj::object{{"toolCallId", "x"}}}}}}}));
    // Must be taken after the push_back and before the calls below, or the final comparison would
    // report the test's own change.
    const std::string history_before = dump(rows_to_json(history.items)) + dump(rows_to_json(local));
    (void)ctl::build_bubble_for_run("r1", events, messages, listed);
    (void)ctl::prefer_richer_local_bubbles(history.items, local);
    for (const auto& row : history.items) {
        (void)ctl::enrich_bubble_item_tools(row, listed);
        (void)ctl::enrich_bubble_thinking_durations(row, events);
    }
    // Working state handed to event_to_items and carried from one event to the next. It is not one
    // of the inputs that must stay the same, so it is in neither dump.
    ctl::SeenToolIds seen;
    for (const auto& e : events)
        (void)ctl::event_to_items(*e, seen);
    for (const auto& m : messages)
        (void)ctl::message_to_items(*m);
    (void)ctl::nudge_cut_from_messages(messages);
    EXPECT_EQ(dump(rows_to_json(messages)) + dump(rows_to_json(events)) + dump(rows_to_json(listed)), before);
    EXPECT_EQ(dump(rows_to_json(history.items)) + dump(rows_to_json(local)), history_before);

    // A row with nothing to do comes back as the very row.
    const ctl::RowPtr user = history.items.front();
    // Comparing get() checks identity: an equal copy would fail. Neither function has anything to
    // add to a user row, so each must return the pointer it was given.
    EXPECT_EQ(ctl::enrich_bubble_item_tools(user, listed).get(), user.get());
    EXPECT_EQ(ctl::enrich_bubble_thinking_durations(user, events).get(), user.get());
    // With no local rows there is nothing to prefer, so each element must be the same object as
    // before, not a rebuilt one.
    const ctl::Rows same = ctl::prefer_richer_local_bubbles(history.items, {});
    ASSERT_EQ(same.size(), history.items.size());
    for (std::size_t i = 0; i < same.size(); ++i)
        EXPECT_EQ(same[i].get(), history.items[i].get());
    // An enriched row is a copy whose untouched members equal the row's.
    const ctl::RowPtr r1 = history.items[1];
    const ctl::RowPtr enriched = ctl::enrich_bubble_item_tools(r1, listed);
    // The row is shared with history.items, so a change has to land in a new object. The loop
    // below then checks that the members outside the bubble were carried over.
    EXPECT_NE(enriched.get(), r1.get());
    for (std::string_view key : {"id", "kind", "run_id", "seq", "ts"})
        EXPECT_EQ(enriched->at(key), r1->at(key)) << key;
    // The bubble began with one card, t1. The listed t1 is matched to it and the unknown t7 is
    // appended, which makes two and not three.
    EXPECT_EQ(enriched->at("bubble").at("toolCalls").as_array().size(), 2u);
    // A null row is an error for both enrich functions, even though they return a row with nothing
    // to enrich as it is.
    EXPECT_THROW((void)ctl::enrich_bubble_item_tools(nullptr, listed), ctl::TranscriptRowError);
    EXPECT_THROW((void)ctl::enrich_bubble_thinking_durations(nullptr, events), ctl::TranscriptRowError);
}

} // namespace
