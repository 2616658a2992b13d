#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/python_oracle.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/testing/golden_rows.hpp"
#include "quorv_ai_agent_vyn/control/testing/text_helpers.hpp"

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace json = boost::json;
using control_test::dump;
using ctl::testing::repeat;

json::value parse(std::string_view text)
{
    return common::loads(text);
}

/// `n` lines "l0", "l1", ... joined with `sep`.
std::string numbered_lines(std::size_t n, std::string_view sep = "\n")
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0)
            out += sep;
        out += "l" + std::to_string(i);
    }
    return out;
}

const std::string CUT = "\n\u2026[truncated]";

// --- Records and the default bubble object -----------------------------------------

TEST(BubbleRecord, DefaultRecordWritesEveryKeyInOrder)
{
    const ctl::AiBubbleState state;
    EXPECT_EQ(dump(ctl::build_bubble_dict(state)),
              R"({"type": "ai", "content": "", "contentSegments": [], "thinking": null, "toolCalls": [], )"
              R"("plan": null, "isDone": false, "pendingPermissions": [], "subagents": [], "tsMs": null})");
    EXPECT_EQ(state.last_kind, "empty");
    EXPECT_EQ(state.next_order, 0);
    EXPECT_EQ(state.last_order, 0);
    EXPECT_EQ(state.last_sequence, 0);
    EXPECT_FALSE(state.content_anchor);
    EXPECT_FALSE(state.ts_ms);
}

TEST(BubbleRecord, ElementObjectsKeepTheirKeyOrder)
{
    ctl::AiBubbleState state;
    state.is_done = true;
    state.content_segments.push_back({.after_tool_call_id = "t1", .text = "answer", .order = 3});
    state.thinking_blocks.push_back({.content = "hmm", .order = 1, .duration_ms = 250.0});
    state.tool_calls.push_back({.tool_call_id = "t1",
                                .tool = "mcp__os__read_file",
                                .tool_name = "mcp__os__read_file",
                                .status = "Завершено",
                                .args = parse(R"({"path": "/a", "junk": 1})"),
                                .result = parse(R"({"preview": "p", "extra": 1})"),
                                .order = 2});
    state.pending_permissions.push_back({.permission_request_id = "p1",
                                         .tool_call_id = "t2",
                                         .tool_name = "bash",
                                         .title = "Run",
                                         .description = "d",
                                         .arguments = parse(R"({"command": "ls"})"),
                                         .destructive_hint = true,
                                         .server_id = "os"});
    state.ts_ms = 1500.0;
    EXPECT_EQ(dump(ctl::build_bubble_dict(state)),
              R"({"type": "ai", "content": "", )"
              R"("contentSegments": [{"afterToolCallId": "t1", "text": "answer", "order": 3, "closed": true}], )"
              R"("thinking": [{"content": "hmm", "afterToolCallId": null, "order": 1, "closed": true, "durationMs": 250}], )"
              R"("toolCalls": [{"toolCallId": "t1", "tool": "mcp__os__read_file", "toolName": "mcp__os__read_file", )"
              R"("title": "read_file", "status": "Завершено", "description": null, "args": {"path": "/a"}, )"
              R"("result": {"preview": "p", "error": null, "artifact_id": null}, "order": 2}], )"
              R"("plan": null, "isDone": true, )"
              R"("pendingPermissions": [{"permissionRequestId": "p1", "toolCallId": "t2", "toolName": "bash", )"
              R"("title": "Run", "description": "d", "arguments": {"command": "ls"}, "destructiveHint": true, )"
              R"("readOnly": false, "serverId": "os"}], "subagents": [], "tsMs": 1500.0})");
}

TEST(BubbleRecord, ListFieldsAreNotSharedBetweenRecords)
{
    ctl::AiBubbleState a;
    ctl::AiBubbleState b;
    a.subagents.push_back(json::object{{"status", "running"}});
    a.content_segments.push_back({});
    EXPECT_TRUE(b.subagents.empty());
    EXPECT_TRUE(b.content_segments.empty());
}

// --- Clock -------------------------------------------------------------------------

TEST(BubbleClock, BubbleTimeAndItsRowText)
{
    struct Case {
        std::optional<double> ts_ms;
        std::vector<std::optional<double>> starts;
        std::optional<double> want;
        std::string emit;
    };
    const Case cases[] = {
        {0.0, {5.0}, 5.0, "1970-01-01T00:00:00.005000+00:00"},
        {1000.0, {5.0}, 1000.0, "1970-01-01T00:00:01+00:00"},
        {std::nullopt, {std::nullopt, -3.0, 0.0, 7.0, 9.0}, 7.0, "1970-01-01T00:00:00.007000+00:00"},
        {std::nullopt, {}, std::nullopt, ""},
        {-5.0, {}, std::nullopt, ""},
        {1.0, {}, 1.0, "1970-01-01T00:00:00.001000+00:00"},
        {1735787045678.0, {}, 1735787045678.0, "2025-01-02T03:04:05.678000+00:00"},
        // Half a microsecond rounds to the even neighbour.
        {0.0005, {}, 0.0005, "1970-01-01T00:00:00+00:00"},
        {0.0015, {}, 0.0015, "1970-01-01T00:00:00.000002+00:00"},
        {1999.9999999, {}, 1999.9999999, "1970-01-01T00:00:02+00:00"},
        {253402300799999.0, {}, 253402300799999.0, "9999-12-31T23:59:59.998993+00:00"},
        {10413792000000.5, {}, 10413792000000.5, "2300-01-01T00:00:00.000500+00:00"},
    };
    for (const auto& c : cases) {
        ctl::AiBubbleState state;
        state.ts_ms = c.ts_ms;
        for (const auto& start : c.starts)
            state.thinking_blocks.push_back({.started_at_ms = start});
        EXPECT_EQ(ctl::bubble_ts_ms(state), c.want);
        EXPECT_EQ(ctl::bubble_ts_for_emit(state), c.emit);
    }
    ctl::AiBubbleState far;
    far.ts_ms = 253402300800000.0;
    EXPECT_THROW((void)ctl::bubble_ts_for_emit(far), common::IsoTimeError);
    far.ts_ms = 1e18;
    EXPECT_THROW((void)ctl::bubble_ts_for_emit(far), common::IsoTimeError);
    far.ts_ms = std::numeric_limits<double>::infinity();
    EXPECT_THROW((void)ctl::bubble_ts_for_emit(far), common::IsoTimeError);
}

// An event that says nothing of when it happened dates only a bubble that
// has no time yet: replayed later, it would date the reply to the replay.
TEST(BubbleClock, OnlyEventsWithATimeMoveTheBubblesTime)
{
    ctl::AiBubbleState state;
    const json::object timed{{"type", "TEXT_DELTA"}, {"seq", 1}, {"run_id", "r"},
                           {"created_at", "2026-12-29T22:55:00Z"}, {"payload", json::object{{"text", "a"}}}};
    const json::object untimed{{"type", "TEXT_DELTA"}, {"seq", 2}, {"run_id", "r"}, {"payload", json::object{{"text", "b"}}}};
    (void)ctl::apply_agent_event(state, timed, "r");
    const std::optional<double> first = ctl::bubble_ts_ms(state);
    ASSERT_TRUE(first);
    (void)ctl::apply_agent_event(state, untimed, "r");
    EXPECT_EQ(ctl::bubble_ts_ms(state), first);
    ctl::AiBubbleState fresh;
    (void)ctl::apply_agent_event(fresh, untimed, "r");
    EXPECT_TRUE(ctl::bubble_ts_ms(fresh));
}

TEST(BubbleClock, ThinkingDurationTable)
{
    struct Case {
        std::optional<double> duration, start, end;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {1500.7, std::nullopt, std::nullopt, 1500},
        {0.5, std::nullopt, std::nullopt, 0},
        {std::nullopt, 1000.0, 2500.0, 1500},
        {0.0, 1000.0, 2500.9, 1500},
        {std::nullopt, 1000.0, std::nullopt, std::nullopt},
        {std::nullopt, 2500.0, 1000.0, std::nullopt},
        {std::nullopt, std::nullopt, 2500.0, std::nullopt},
        {std::nullopt, 1000.0, 1000.9, std::nullopt},
    };
    for (const auto& c : cases) {
        const ctl::AiThinkingBlock block{.started_at_ms = c.start, .ended_at_ms = c.end, .duration_ms = c.duration};
        EXPECT_EQ(ctl::thinking_duration_ms(block), c.want);
    }
}

TEST(BubbleClock, TouchingAThinkingBlockMovesItsEnd)
{
    ctl::AiThinkingBlock block;
    ctl::touch_thinking_block_time(block, parse(R"({"created_at": 10})"), ctl::ThinkingTouch::New);
    EXPECT_EQ(block.started_at_ms, 10000.0);
    EXPECT_EQ(block.ended_at_ms, 10000.0);
    EXPECT_FALSE(block.duration_ms);
    ctl::touch_thinking_block_time(block, parse(R"({"created_at": "1970-01-01T00:00:12Z"})"));
    EXPECT_EQ(block.started_at_ms, 10000.0);
    EXPECT_EQ(block.duration_ms, 2000.0);
    // The duration follows the end: it runs from the first piece to the latest.
    ctl::touch_thinking_block_time(block, parse(R"({"created_at": 20})"));
    EXPECT_EQ(block.ended_at_ms, 20000.0);
    EXPECT_EQ(block.duration_ms, 10000.0);
    // A piece stamped before the start gives no duration rather than a negative one.
    ctl::touch_thinking_block_time(block, parse(R"({"created_at": 5})"));
    EXPECT_FALSE(block.duration_ms);
    // No readable time: the wall clock, which is far beyond 1970.
    EXPECT_GT(ctl::event_time_ms(parse(R"({"created_at": "garbage"})")), 1e12);
    EXPECT_GT(ctl::event_time_ms(parse("[1, 2]")), 1e12);
}

// --- Element order and streamed text -----------------------------------------------

/// The join rule read from the start of the text: cumulative pieces, a
/// repeated chunk, and the last piece of a left-to-right split at "\n\n".
std::string from_start(std::string_view existing, std::string_view delta)
{
    if (delta.empty())
        return std::string(existing);
    if (existing.empty())
        return std::string(delta);
    if (delta.size() > existing.size() && delta.starts_with(existing))
        return std::string(delta);
    if (common::cp_len(delta) >= 8 && existing.ends_with(delta))
        return std::string(existing);
    const std::string_view trimmed = common::strip_view(delta);
    if (common::cp_len(trimmed) >= 6) {
        const std::string_view tail = common::rstrip_view(existing);
        std::size_t piece_start = 0;
        for (std::size_t pos = tail.find("\n\n"); pos != std::string_view::npos; pos = tail.find("\n\n", pos + 2))
            piece_start = pos + 2;
        if (common::strip_view(tail.substr(piece_start)) == trimmed)
            return std::string(existing);
    }
    return std::string(existing) + std::string(delta);
}

TEST(BubbleText, AppendContentDeltaTable)
{
    struct Case {
        std::string existing, delta, want;
    };
    const Case cases[] = {
        {"Hel", "Hello", "Hello"},
        {"the", "the", "thethe"},
        {"abc", "bc", "abcbc"},
        {"", "", ""},
        {"", "x", "x"},
        {"x", "", "x"},
        {"say 12345678", "12345678", "say 12345678"},
        {"say 1234567", "1234567", "say 12345671234567"},
        // Eight code points, not eight bytes.
        {"ab жжжжжжжж", "жжжжжжжж", "ab жжжжжжжж"},
        {"ab жжжжжжж", "жжжжжжж", "ab жжжжжжжжжжжжжж"},
        {"Intro\n\nFinal words  \n", "  Final words\n", "Intro\n\nFinal words  \n"},
        {"Intro\n\nshort\n", " short", "Intro\n\nshort\n short"},
        // The paragraph split runs left to right: "a\n\n\nlast one" splits into
        // "a" and "\nlast one", whose trimmed form still matches.
        {"a\n\n\nlast one", "last one", "a\n\n\nlast one"},
        {"Intro\n\nFinal words and more", "Final words", "Intro\n\nFinal words and moreFinal words"},
        // Long pieces whose ends are compared before any stripping: six code
        // points of the piece match the text, the byte before them does not.
        {"Intro\n\nword b", "  word b\x1c", "Intro\n\nword b"},
        {"the quick fox: word b", "  word b\x1c", "the quick fox: word b  word b\x1c"},
        {"say 12345678 ", "12345678 ", "say 12345678 "},
        {"say 12345678 ", "x2345678 ", "say 12345678 x2345678 "},
        {"Intro\n\nsome words", " some words\r\n", "Intro\n\nsome words"},
        {"ab \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
         "ab \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ctl::append_content_delta(c.existing, c.delta), c.want) << c.existing << " + " << c.delta;
}

// The join in place looks only at the end of the text; over random texts of
// words, spaces and line breaks it agrees with the rule read from the start
// (the last piece of a left-to-right split at "\n\n").
TEST(BubbleText, JoinInPlaceAgreesWithTheSplitFromTheStart)
{
    const std::vector<std::string> atoms = {"ab", "word", " ", "\n", "\n\n", "\u00e9t\u00e9", "\t", "\u3000", "x"};
    std::uint32_t seed = 12345;
    const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    const auto text = [&](std::size_t atoms_max) {
        std::string t;
        for (std::size_t n = next() % atoms_max; n > 0; --n)
            t += atoms[next() % atoms.size()];
        return t;
    };
    for (int i = 0; i < 20000; ++i) {
        std::string delta = text(6);
        std::string existing = text(12);
        if (i % 3 == 0)
            existing += (i % 2 ? "\n\n " : "") + delta + (i % 4 ? "" : "\n");  // repeats of the piece
        std::string joined = existing;
        ctl::append_content_delta_to(joined, delta);
        ASSERT_EQ(joined, from_start(existing, delta)) << common::py_repr(existing) << " + " << common::py_repr(delta);
    }
}

TEST(BubbleText, AppendTextSegmentOpensAndExtendsSegments)
{
    ctl::AiBubbleState state;
    EXPECT_EQ(ctl::alloc_order(state), 1);
    EXPECT_EQ(ctl::alloc_order(state), 2);

    state = {};
    EXPECT_FALSE(ctl::append_text_segment(state, ""));
    EXPECT_EQ(state.last_kind, "empty");
    EXPECT_TRUE(state.content_segments.empty());

    EXPECT_TRUE(ctl::append_text_segment(state, "Hello"));
    ASSERT_EQ(state.content_segments.size(), 1u);
    EXPECT_EQ(state.content_segments[0].order, 1);
    EXPECT_FALSE(ctl::append_text_segment(state, " world"));
    EXPECT_EQ(state.content_segments[0].text, "Hello world");
    EXPECT_EQ(state.content, "Hello world");
    EXPECT_EQ(state.last_kind, "text");
    EXPECT_EQ(state.last_order, 1);

    // Another phase in between: a fresh segment and order.
    ctl::mark_phase(state, ctl::PHASE_THINKING, ctl::alloc_order(state));
    EXPECT_TRUE(ctl::append_text_segment(state, "Next"));
    ASSERT_EQ(state.content_segments.size(), 2u);
    EXPECT_EQ(state.content_segments[1].order, 3);
    EXPECT_EQ(state.content, "Hello worldNext");

    // An anchor change opens a segment under the new anchor.
    state.content_anchor = "call-1";
    EXPECT_TRUE(ctl::append_text_segment(state, "After"));
    ASSERT_EQ(state.content_segments.size(), 3u);
    EXPECT_EQ(state.content_segments[2].after_tool_call_id, "call-1");
    EXPECT_EQ(state.next_order, 4);

    // A caller's own order: equal extends, different opens with exactly that
    // order and leaves the counter alone.
    EXPECT_FALSE(ctl::append_text_segment(state, " more", 4));
    EXPECT_TRUE(ctl::append_text_segment(state, "Row 40", 40));
    ASSERT_EQ(state.content_segments.size(), 4u);
    EXPECT_EQ(state.content_segments[3].order, 40);
    EXPECT_EQ(state.next_order, 4);
    EXPECT_EQ(state.last_order, 40);
}

TEST(BubbleText, JoiningAppliesToSegmentAndWholeTextSeparately)
{
    ctl::AiBubbleState state;
    ASSERT_TRUE(ctl::append_text_segment(state, "abc"));
    ctl::mark_phase(state, ctl::PHASE_TOOL, ctl::alloc_order(state));
    // The new segment starts empty and takes the piece; the whole text sees a
    // cumulative piece and is replaced by it.
    ASSERT_TRUE(ctl::append_text_segment(state, "abcdef"));
    EXPECT_EQ(state.content_segments[1].text, "abcdef");
    EXPECT_EQ(state.content, "abcdef");
}

// Random streams through the record: after every piece the open segment and
// the whole answer are what the rule read from the start makes of them, also
// when pieces repeat the end of the text (padded or not), grow cumulatively,
// end in white space of one or more bytes, and when the texts are changed
// between pieces (the record's note of the last piece must not be trusted
// then).
TEST(BubbleText, SegmentAndWholeTextFollowTheRuleOverRandomStreams)
{
    const std::vector<std::string> atoms = {
        "ab",     "word",   "words here", " ",      "  ",     "\n",       "\n\n",     "\t",
        "\r\n",   "\x1c",   "\u3000",     "\u00a0", "\u0085", "\u2005",   "\u2028",   "\u205f",
        "\u1680", "\u202f", "\u0444",     "\u00e9", "x",      "12345678", "\xe2\x80", "\x81\x9f",
        "\x9a\x80"};
    std::uint32_t seed = 2024;
    const auto next = [&](std::uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    const auto text = [&](std::uint32_t atoms_max) {
        std::string t;
        for (std::uint32_t n = next(atoms_max + 1); n > 0; --n)
            t += atoms[next(static_cast<std::uint32_t>(atoms.size()))];
        return t;
    };
    for (int round = 0; round < 600; ++round) {
        ctl::AiBubbleState state;
        std::vector<std::string> recent = {"words here"};
        for (int step = 0; step < 80; ++step) {
            const std::uint32_t op = next(100);
            if (op < 70) {
                std::string piece;
                const std::uint32_t kind = next(10);
                if (kind < 4) {
                    piece = next(2) ? recent.back() : recent[next(static_cast<std::uint32_t>(recent.size()))];
                    if (next(2))
                        piece = (next(2) ? "\n\n " : " ") + piece + (next(2) ? "\n" : "  ");
                } else if (kind == 4) {
                    piece = state.content + text(2);
                } else if (kind == 5) {
                    piece = state.content.substr(state.content.size() - std::min<std::size_t>(state.content.size(), next(24)));
                } else {
                    piece = text(6);
                }
                recent.push_back(piece);
                const std::string segment_before =
                    state.content_segments.empty() ? std::string() : state.content_segments.back().text;
                const std::string content_before = state.content;
                const bool opened = ctl::append_text_segment(state, piece);
                if (piece.empty())
                    continue;
                ASSERT_EQ(state.content, from_start(content_before, piece))
                    << common::py_repr(content_before) << " + " << common::py_repr(piece);
                ASSERT_EQ(state.content_segments.back().text, from_start(opened ? "" : segment_before, piece))
                    << common::py_repr(segment_before) << " + " << common::py_repr(piece);
            } else if (op < 78) {
                ctl::mark_phase(state, next(2) ? ctl::PHASE_THINKING : ctl::PHASE_TOOL, ctl::alloc_order(state));
            } else if (op < 84) {
                state.content_anchor = next(3) ? std::optional<std::string>("call-" + std::to_string(next(3)))
                                               : std::nullopt;
            } else if (!state.content_segments.empty()) {
                std::string& changed = next(2) ? state.content : state.content_segments.back().text;
                switch (next(4)) {
                case 0:
                    for (char c : text(2)) {
                        if (changed.empty())
                            break;
                        changed[next(static_cast<std::uint32_t>(changed.size()))] = c;
                    }
                    break;
                case 1:
                    changed += text(2);
                    break;
                case 2:
                    changed.resize(next(static_cast<std::uint32_t>(changed.size()) + 1));
                    break;
                default:
                    // The text now ends in a recent piece, which the next piece may repeat.
                    changed += recent[next(static_cast<std::uint32_t>(recent.size()))];
                    recent.push_back(recent.back());
                    break;
                }
            }
        }
    }
}

// Every white space character of more bytes, and every other character,
// ends a text and a piece: the join strips exactly the white space ones.
TEST(BubbleText, MultiByteEndsJoinAsTheRuleSays)
{
    for (char32_t cp = 0x80; cp < 0x110000; cp += cp < 0x10000 ? 1 : 61) {
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        std::string end;
        common::append_utf8(end, cp);
        const std::string cases[][2] = {
            {"intro\n\nsome words" + end, " some words" + end},
            {"intro\n\nsome words" + end + "\n", "some words" + end + " "},
            {"intro and some words" + end, "some words" + end},
            // The character against white space of another kind on the other side.
            {"intro\n\nsome words" + end, "some words\n"},
            {"intro\n\nsome words\n", " some words" + end},
        };
        for (const auto& c : cases)
            ASSERT_EQ(ctl::append_content_delta(c[0], c[1]), from_start(c[0], c[1])) << std::hex << static_cast<std::uint32_t>(cp);
    }
}

TEST(BubbleText, ClosedElements)
{
    ctl::AiBubbleState state;
    EXPECT_FALSE(ctl::element_closed(state, 0));
    state.content_segments.push_back({.order = 1});
    state.tool_calls.push_back({.order = 2});
    state.thinking_blocks.push_back({.order = 0});
    EXPECT_EQ(ctl::stream_orders(state), (std::vector<std::int64_t>{0, 2, 1}));
    EXPECT_TRUE(ctl::element_closed(state, 1));
    EXPECT_FALSE(ctl::element_closed(state, 2));
    EXPECT_FALSE(ctl::element_closed(state, 5));
    state.root_terminal = true;
    EXPECT_TRUE(ctl::element_closed(state, 2));
    ctl::AiBubbleState empty_done;
    empty_done.is_done = true;
    EXPECT_TRUE(ctl::element_closed(empty_done, 0));
}

// --- Harness nudges and hidden tool cards ------------------------------------------

TEST(BubbleNudges, NudgeTable)
{
    struct Case {
        std::string text;
        bool nudge;
    };
    const Case cases[] = {
        {"   [SYSTEM: remember]", true},
        {"[System:x", true},
        {"[system note]", false},
        {"note [system: x]", false},
        {"The TODO_WRITE tool hasn't been used recently.", true},
        {"the todo_write tool hasn't been used recently", true},
        {"The todo_write tool hasn't been used recently, so", true},
        {"The todo_write tool hasn't been used recentlyX", false},
        {"The todo_write tool hasn't been used recently_", false},
        {"The todo_write tool hasn't been used recently7", false},
        {"The todo_write tool hasn\u2019t been used recently.", false},
        {"<System-Reminder>keep going", true},
        {"\n<system_reminder>", true},
        {"<system reminder>", false},
        {"", false},
        {" \n\t ", false},
        // Unicode case folding as a regular expression applies it.
        {"[\u017Fystem: x]", true},
        {"The todo_wr\u0131te tool hasn't been used recently", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ctl::is_system_nudge(c.text), c.nudge) << c.text;
}

TEST(BubbleNudgesIntegration, NudgeMatchesPythonRegularExpressions)
{
    const std::vector<std::string> cases = {
        "[system: a", "[SYSTEM:", "  [sYsTeM: x", "[system", "x [system:", "[\u017Fystem:", "[\u0130ystem:",
        "The todo_write tool hasn't been used recently", "THE TODO_WRITE TOOL HASN'T BEEN USED RECENTLY!",
        "The todo_write tool hasn't been used recentlyé", "The todo_write tool hasn't been used recently\u0301",
        "The todo_write tool hasn't been used recently\u00b2", "The todo_write tool hasn't been used recently\u2160",
        "The todo_wr\u0130te tool hasn't been used recently", "The todo_write tool ha\u017Fn't been used recently",
        "\u212Aeep", "<SYSTEM-REMINDER>", "<system_reminder>x", "<\u0130ystem-reminder>", "\u00a0[system:",
        "", "\u2028", "plain",
    };
    const char* script = R"PY(
import re, sys
S = re.compile(r"^\[system:", re.I)
T = re.compile(r"^The todo_write tool hasn't been used recently\b", re.I)
def nudge(t):
    t = (t or "").strip()
    if not t:
        return False
    if S.match(t) or T.match(t):
        return True
    low = t.lower()
    return low.startswith("<system-reminder>") or low.startswith("<system_reminder>")
out = []
for line in open(sys.argv[1]):
    out.append("1" if nudge(bytes.fromhex(line.strip()).decode("utf-8")) else "0")
open(sys.argv[2], "w").write("\n".join(out) + "\n")
)PY";
    const auto lines = common::testing::run_python_lines(script, cases);
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(ctl::is_system_nudge(cases[i]) ? "1" : "0", lines[i]) << cases[i];
}

TEST(BubbleNudges, HiddenToolTable)
{
    struct Case {
        std::string name, result;
        bool hidden;
    };
    const Case cases[] = {
        {"mcp__os__todo_write", "", true},
        {"TODO_WRITE", "", false},
        {"todowrite", "", false},
        {"my_goal_write_v2", "", true},
        {"memory_delete", "x", true},
        {"code-tools", "", true},
        {"code-tools-search", "", true},
        {"mcp__code-tools__grep", "", true},
        {"mcp__os__code-tools-x", "", true},
        {"  code-tools", "", true},
        {"grep", "", false},
        {"chatcmpl-tool-abc", "", true},
        {"chatcmpl-tool-abc", "  \n", true},
        {"chatcmpl-tool-abc", R"( {"goal": "x"})", true},
        {"chatcmpl-tool-abc", R"({"items": []})", true},
        {"chatcmpl-tool-abc", R"([{"goal": 1}])", false},
        {"chatcmpl-tool-abc", "plain output", false},
        {"chatcmpl-xyz", "", true},
        {"read_file", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ctl::is_hidden_tool(c.name, c.result), c.hidden) << c.name << " / " << c.result;
}

TEST(BubbleNudges, DisplayNameTable)
{
    struct Case {
        std::string name, want;
    };
    const Case cases[] = {
        {"mcp__server", "mcp__server"},
        {"mcp__os__", ""},
        {"mcp__os__read_file", "read_file"},
        {"mcp__github__create__issue", "create__issue"},
        {"mcp____x", "x"},
        {"mcp___x", "mcp___x"},
        {"pre_mcp__os__read", "pre_read"},
        {"  Task  ", "Task"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ctl::tool_display_name(c.name), c.want) << c.name;
}

TEST(BubbleNudges, HiddenTaskTool)
{
    EXPECT_TRUE(ctl::is_hidden_task_tool("Task", parse(R"({"prompt": "Extract durable memories now"})")));
    EXPECT_TRUE(ctl::is_hidden_task_tool("mcp__agents__task", parse(R"({"subagent_type": " auto_memory "})")));
    EXPECT_TRUE(ctl::is_hidden_task_tool("task", parse(R"({"description": "no durable memories"})")));
    EXPECT_FALSE(ctl::is_hidden_task_tool("Task", parse(R"({"prompt": "write the report"})")));
    EXPECT_FALSE(ctl::is_hidden_task_tool("bash", parse(R"({"prompt": "auto_memory"})")));
    EXPECT_FALSE(ctl::is_hidden_task_tool("Task", parse("null")));
    EXPECT_FALSE(ctl::is_hidden_task_tool("Task", parse(R"(["auto_memory"])")));
}

// --- Tool payload limits -------------------------------------------------------------

TEST(BubbleLimits, DetailBodyTable)
{
    struct Case {
        std::string name, text, body;
        bool truncated;
        std::int64_t lines;
    };
    const std::string line_20000 = repeat("a", 20000);
    const Case cases[] = {
        {"100 lines", numbered_lines(100), numbered_lines(100), false, 100},
        {"101 lines", numbered_lines(101), numbered_lines(100) + CUT, true, 101},
        {"20000 chars", line_20000, line_20000, false, 1},
        {"20001 chars", repeat("a", 19999) + " b", repeat("a", 19999) + CUT, true, 1},
        {"20001 code points", repeat("я", 20001), repeat("я", 20000) + CUT, true, 1},
        {"crlf", "a\r\nb\r\n", "a\nb", false, 2},
        {"two line feeds", "\n\n", "\n", false, 2},
        {"one line feed", "\n", "", false, 1},
        {"empty", "", "", false, 0},
        {"other breaks", "a\x0b" "b\x1c" "c\u2028d", "a\nb\nc\nd", false, 4},
    };
    for (const auto& c : cases) {
        const auto got = ctl::limit_detail_body(std::string_view(c.text));
        EXPECT_EQ(got.body, c.body) << c.name;
        EXPECT_EQ(got.truncated, c.truncated) << c.name;
        EXPECT_EQ(got.total_lines, c.lines) << c.name;
    }
    EXPECT_EQ(ctl::limit_detail_body(json::value(0)).total_lines, 0);
    EXPECT_EQ(ctl::limit_detail_body(json::value(42)).body, "42");
    EXPECT_EQ(ctl::limit_detail_body(parse("[1, \"a\"]")).body, "[1, 'a']");
}

TEST(BubbleLimits, ApplyResultBody)
{
    const json::value result = parse(R"({"preview": "p", "body": "old", "bodyLines": 9})");
    // An uncut body overwrites "body" in place and leaves the earlier cut keys.
    EXPECT_EQ(dump(ctl::apply_result_body(result, json::value("new"))),
              R"({"preview": "p", "body": "new", "bodyLines": 9})");
    EXPECT_EQ(dump(ctl::apply_result_body(result, json::value(""))), dump(result));
    EXPECT_EQ(dump(ctl::apply_result_body(result, json::value("\n"))), dump(result));
    EXPECT_EQ(dump(result), R"({"preview": "p", "body": "old", "bodyLines": 9})");
    EXPECT_EQ(dump(ctl::apply_result_body(nullptr, json::value(numbered_lines(101)))),
              dump(json::object{{"body", numbered_lines(100) + CUT}, {"bodyTruncated", true}, {"bodyLines", 101}}));
    EXPECT_EQ(dump(ctl::apply_result_body(json::value(""), json::value("x"))), R"({"body": "x"})");
    EXPECT_THROW((void)ctl::apply_result_body(json::value("text result"), json::value("x")), ctl::BubbleValueError);
    EXPECT_THROW((void)ctl::apply_result_body(parse("[1]"), json::value("x")), ctl::BubbleValueError);
}

TEST(BubbleLimits, SlimMultilineArg)
{
    // 8000 code points in 100 lines, carriage returns kept.
    std::string hundred;
    for (int i = 0; i < 100; ++i) {
        hundred += repeat("x", 77);
        if (i < 99)
            hundred += "\r\n";
    }
    hundred += repeat("x", 8000 - common::cp_len(hundred));
    ASSERT_EQ(common::cp_len(hundred), 8000u);
    EXPECT_EQ(ctl::slim_multiline_arg(hundred), hundred);

    const std::string long_three = repeat("y", 4000) + "\n\n" + repeat("z", 3997) + " \nw";
    ASSERT_EQ(common::cp_len(long_three), 8002u);
    EXPECT_EQ(ctl::slim_multiline_arg(long_three), repeat("y", 4000) + "\n\n" + repeat("z", 3997) + CUT);

    EXPECT_EQ(ctl::slim_multiline_arg(numbered_lines(101, "\r\n") + "  "), numbered_lines(100) + CUT);
    EXPECT_EQ(ctl::slim_multiline_arg(""), "");
}

TEST(BubbleLimits, SlimToolArgs)
{
    struct Case {
        const char* name;
        std::string args;
        std::string want;
    };
    const std::string long_object = R"({"z": ")" + repeat("q", 300) + R"(", "a": true})";
    const std::string many_lines = numbered_lines(3000);
    const Case cases[] = {
        {"integer limit", R"({"limit": 20})", R"({"limit": "20"})"},
        {"float and bool", R"({"offset": 2.0, "line": 1e300, "name": false, "glob": 0.1})",
         R"({"glob": "0.1", "offset": "2.0", "line": "1e+300", "name": "False"})"},
        {"empty args object", R"({"path": "p", "args": {}})", R"({"path": "p"})"},
        {"empty args list", R"({"args": []})", "null"},
        {"args object", R"({"args": {"b": [1, null], "a": "é"}})",
         R"({"args": "{\"a\": \"é\", \"b\": [1, null]}"})"},
        {"long args object", R"({"args": )" + long_object + "}",
         dump(json::object{{"args", common::cp_truncate(R"({"a": true, "z": ")" + repeat("q", 300) + R"("})", 240) +
                                        "\u2026"}})},
        {"command whole", dump(json::object{{"command", many_lines}}), dump(json::object{{"command", many_lines}})},
        {"multiline content", dump(json::object{{"content", numbered_lines(500)}}),
         dump(json::object{{"content", numbered_lines(100) + CUT}})},
        {"empty path", R"({"path": ""})", R"({"path": ""})"},
        {"null value skipped", R"({"path": null, "query": "q"})", R"({"query": "q"})"},
        {"key order is the kept-key order", R"({"title": "t", "path": "p", "junk": 1})",
         R"({"path": "p", "title": "t"})"},
        {"no kept key", R"({"junk": 1})", "null"},
        {"empty object", "{}", "null"},
        {"not an object", R"(["path"])", "null"},
        {"text", R"("path")", "null"},
        {"241 code points", dump(json::object{{"query", repeat("ж", 241)}}),
         dump(json::object{{"query", repeat("ж", 240) + "\u2026"}})},
        {"240 code points", dump(json::object{{"query", repeat("ж", 240)}}),
         dump(json::object{{"query", repeat("ж", 240)}})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dump(ctl::slim_tool_args(parse(c.args))), c.want) << c.name;
}

TEST(BubbleLimits, SlimToolResult)
{
    struct Case {
        const char* name;
        std::string result;
        std::string want;
    };
    const std::string cut_body = numbered_lines(100) + CUT;
    const Case cases[] = {
        {"null", "null", "null"},
        {"plain text", dump(json::value(repeat("r", 600))), dump(json::value(repeat("r", 500) + "\u2026"))},
        {"short text", R"("ok")", R"("ok")"},
        {"number", "5", R"("5")"},
        {"list", R"([1, "a", null, true])", R"("[1, 'a', None, True]")"},
        {"object", dump(json::object{{"preview", repeat("p", 700)}, {"other", 1}, {"status", "x"}}),
         dump(json::object{{"preview", repeat("p", 500)}, {"error", nullptr}, {"artifact_id", nullptr}})},
        {"error and artifact", R"({"error": {"code": 1}, "artifact_id": 7, "preview": 0})",
         R"({"preview": "", "error": {"code": 1}, "artifact_id": 7})"},
        {"already cut", dump(json::object{{"body", cut_body}, {"bodyTruncated", true}, {"bodyLines", 5000}}),
         dump(json::object{{"preview", ""},
                           {"error", nullptr},
                           {"artifact_id", nullptr},
                           {"body", cut_body},
                           {"bodyTruncated", true},
                           {"bodyLines", 5000}})},
        {"long body", dump(json::object{{"body", numbered_lines(150)}}),
         dump(json::object{{"preview", ""},
                           {"error", nullptr},
                           {"artifact_id", nullptr},
                           {"body", cut_body},
                           {"bodyTruncated", true},
                           {"bodyLines", 150}})},
        {"short body", R"({"body": "a\r\nb\n"})",
         R"({"preview": "", "error": null, "artifact_id": null, "body": "a\nb"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dump(ctl::slim_tool_result(parse(c.result))), c.want) << c.name;
}

TEST(BubbleLimitsIntegration, TextFormsMatchPython)
{
    // Each case is one JSON value: its plain-result text (the oracle's str(),
    // for values that are not objects) and its text as an "args" argument
    // (sorted JSON) must match the oracle's.
    const std::vector<std::string> cases = {
        R"(1e16)", R"(0.1)", R"(-0.0)", R"(1e-07)", R"(123456789012345678)", R"(18446744073709551615)",
        R"(true)", R"("it's \"q\" \\ \n\t\u0001 é \ud83d\ude00")", R"("a'b")",
        R"([1, 2.5, null, true, false, "x", {"b": 1, "a": [ ]}])",
        R"({"z": {"y": "\u00e9", "x": 1.0}, "a": "it's", "m": "\"", "é": 2, "\ud83d\ude00": 3, "B": 4})",
        R"({"ctl": "\u007f\u0085\u2028", "lone": "\ud800"})", R"([[[]]])", R"({})",
    };
    const char* script = R"PY(
import json, sys
out = []
for line in open(sys.argv[1]):
    v = json.loads(bytes.fromhex(line.strip()).decode("utf-8", "surrogatepass"))
    text = str(v)
    text = text[:500] + "\u2026" if len(text) > 500 else text
    arg = json.dumps(v, ensure_ascii=False, sort_keys=True) if isinstance(v, (dict, list)) else str(v)
    out.append(text.encode("utf-8", "surrogatepass").hex() + " " + arg.encode("utf-8", "surrogatepass").hex())
open(sys.argv[2], "w").write("\n".join(out) + "\n")
)PY";
    const auto lines = common::testing::run_python_lines(script, cases);
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const json::value v = parse(cases[i]);
        const auto space = lines[i].find(' ');
        ASSERT_NE(space, std::string::npos);
        // An object result takes the preview form instead.
        if (!v.is_object()) {
            EXPECT_EQ(common::testing::to_hex(ctl::slim_tool_result(v).as_string()), lines[i].substr(0, space))
                << cases[i];
        }
        const json::value slim = ctl::slim_tool_args(json::object{{"args", v}});
        const std::string arg = slim.is_object() ? std::string(slim.as_object().at("args").as_string()) : "";
        // Empty containers are left out of the arguments altogether.
        if (!slim.is_null()) {
            EXPECT_EQ(common::testing::to_hex(common::cp_truncate(arg, 240)),
                      common::testing::to_hex(common::cp_truncate(common::testing::from_hex(lines[i].substr(space + 1)), 240)))
                << cases[i];
        }
    }
}

TEST(BubbleLimits, MacroReportPreview)
{
    EXPECT_EQ(ctl::macro_report_preview(nullptr), "");
    EXPECT_EQ(ctl::macro_report_preview(json::value("  not json  ")), "not json");
    EXPECT_EQ(ctl::macro_report_preview(json::value(R"({"nodes": 3})")), R"({"nodes": 3})");
    const std::string long_error = repeat("e", 230);
    const json::value report = json::value(dump(json::object{
        {"ok", false},
        {"failed", true},
        {"nodes", json::array{json::object{{"id", "n1"}, {"tool", "read"}, {"ok", true}, {"ms", 12.7}},
                              "skip me",
                              json::object{{"tool", "bash"}, {"status", "skipped"}, {"skip_reason", "a\nb"}},
                              json::object{{"id", 3}, {"error", long_error}}}},
    }));
    EXPECT_EQ(ctl::macro_report_preview(report), "failed\nnodes=4\nn1 read \u00b7 ok (12ms)\nNone bash \u00b7 skipped\n"
                                                 "  a b\n3 None \u00b7 failed\n  " +
                                                     repeat("e", 217) + "\u2026");
}

// --- Subagent cards ------------------------------------------------------------------

TEST(BubbleSubagents, HiddenCardTable)
{
    struct Case {
        const char* card;
        bool hidden;
    };
    const Case cases[] = {
        {R"({"title": "COMPACT MEMORY ITEMS"})", true},
        {R"({"summary": "No durable memories were found today"})", true},
        {R"({"profile": "auto_memory"})", false},
        {R"({"childRunId": "extract memories from x"})", false},
        {R"({"promptPreview": "Please extract durable", "prompt": "memories now"})", true},
        {R"({"promptPreview": "Please extract durable", "prompt": "", "title": "memories now"})", false},
        {R"({})", false},
        {R"({"prompt": "AUTO_MEMORY"})", true},
        {R"({"prompt": ["auto_memory"]})", true},
        {R"({"prompt": 0, "title": false, "summary": null})", false},
        {R"({"prompt": "\u0130 auto_memory"})", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ctl::is_hidden_subagent_card(parse(c.card).as_object()), c.hidden) << c.card;
    EXPECT_FALSE(ctl::text_looks_like_legacy_agent_card(""));
    EXPECT_TRUE(ctl::text_looks_like_legacy_agent_card("Extract Memories From chat"));
}

TEST(BubbleSubagents, RunningTable)
{
    struct Case {
        const char* card;
        bool running;
    };
    const Case cases[] = {
        {R"({"status": "running"})", true}, {R"({"status": "RuNNing"})", true},
        {R"({"status": " running"})", false}, {R"({"status": "running."})", false},
        {R"({"status": "finished"})", false}, {R"({"status": 1})", false},
        {R"({})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ctl::is_subagent_running(parse(c.card).as_object()), c.running) << c.card;
}

TEST(BubbleSubagents, VisibleListKeepsOrderAndRecord)
{
    ctl::AiBubbleState state;
    EXPECT_TRUE(ctl::visible_subagents(state).empty());
    EXPECT_FALSE(ctl::has_visible_running_subagents(state));
    state.subagents = {parse(R"({"childRunId": "a", "status": "running", "title": "auto_memory"})").as_object(),
                       parse(R"({"childRunId": "b"})").as_object(),
                       parse(R"({"childRunId": "c", "status": "done"})").as_object()};
    const auto visible = ctl::visible_subagents(state);
    ASSERT_EQ(visible.size(), 2u);
    EXPECT_EQ(visible[0].at("childRunId"), "b");
    EXPECT_EQ(visible[1].at("childRunId"), "c");
    EXPECT_EQ(state.subagents.size(), 3u);
    // The only running card is hidden.
    EXPECT_FALSE(ctl::has_visible_running_subagents(state));
    state.subagents[2]["status"] = "Running";
    EXPECT_TRUE(ctl::has_visible_running_subagents(state));
}

// --- Bubble object writer --------------------------------------------------------------

json::object written(const ctl::AiBubbleState& state)
{
    return ctl::build_bubble_dict(state);
}

TEST(BubbleWriter, BareContentSegment)
{
    ctl::AiBubbleState state;
    state.content = "Hello";
    state.content_anchor = "t1";
    state.tool_calls.push_back({.tool = "bash", .order = 2});
    EXPECT_EQ(dump(written(state).at("contentSegments")),
              R"([{"afterToolCallId": "t1", "text": "Hello", "order": 0, "closed": false}])");
    state.is_done = true;
    EXPECT_EQ(dump(written(state).at("contentSegments")),
              R"([{"afterToolCallId": "t1", "text": "Hello", "order": 0, "closed": true}])");
    EXPECT_EQ(written(state).at("isDone"), true);

    ctl::AiBubbleState blank;
    blank.content = "  \n ";
    EXPECT_EQ(dump(written(blank).at("contentSegments")), "[]");
    EXPECT_EQ(written(blank).at("content"), "  \n ");

    // Blank segments give way to the bare content.
    ctl::AiBubbleState only_blank;
    only_blank.content = "real";
    only_blank.content_segments = {{.text = " "}, {.text = "\n", .order = 4}};
    EXPECT_EQ(dump(written(only_blank).at("contentSegments")),
              R"([{"afterToolCallId": null, "text": "real", "order": 0, "closed": false}])");
}

TEST(BubbleWriter, ClosedFlagsCountEveryElement)
{
    ctl::AiBubbleState state;
    state.content_segments = {{.text = "one", .order = 1}, {.text = "three", .order = 3}};
    state.tool_calls.push_back({.tool = "bash", .order = 2});
    auto segments = written(state).at("contentSegments").as_array();
    EXPECT_EQ(segments[0].at("closed"), true);
    EXPECT_EQ(segments[1].at("closed"), false);
    state.thinking_blocks.push_back({.content = "  ", .order = 4});
    segments = written(state).at("contentSegments").as_array();
    EXPECT_EQ(segments[1].at("closed"), true);
    for (const auto& segment : segments)
        EXPECT_EQ(segment.at("closed").as_bool(), ctl::element_closed(state, segment.at("order").as_int64()));
    EXPECT_TRUE(written(state).at("thinking").is_null());
}

TEST(BubbleWriter, DoneWaitsForVisibleRunningSubagents)
{
    ctl::AiBubbleState state;
    state.root_terminal = true;
    state.content_segments = {{.text = "a", .order = 1}};
    state.thinking_blocks = {{.content = "t", .order = 2}};
    state.subagents = {parse(R"({"status": "running", "order": 3})").as_object()};
    auto bubble = written(state);
    EXPECT_EQ(bubble.at("isDone"), false);
    EXPECT_EQ(bubble.at("contentSegments").as_array()[0].at("closed"), true);
    EXPECT_EQ(bubble.at("thinking").as_array()[0].at("closed"), true);
    EXPECT_FALSE(bubble.at("thinking").as_array()[0].as_object().contains("durationMs"));

    state.subagents[0]["title"] = "compact memory items";
    EXPECT_EQ(written(state).at("isDone"), true);
    EXPECT_EQ(dump(written(state).at("subagents")), "[]");
    state.subagents[0] = parse(R"({"status": "finished"})").as_object();
    EXPECT_EQ(written(state).at("isDone"), true);
}

TEST(BubbleWriter, ToolCardsTable)
{
    struct Case {
        const char* name;
        ctl::AiToolCall call;
        bool visible_subagent;
        std::optional<std::string> title;  // absent: the card is left out
    };
    const Case cases[] = {
        {"blank tool_name hides tool", {.tool = "Read", .tool_name = "  "}, false, std::nullopt},
        {"title alone", {.title = "Custom"}, false, "Custom"},
        {"no names", {}, false, std::nullopt},
        {"task with visible card", {.tool = "Task", .tool_name = "Task"}, true, std::nullopt},
        {"task server form with visible card", {.tool_name = "mcp__agents__TASK"}, true, std::nullopt},
        {"task without visible card", {.tool = "Task", .tool_name = "Task"}, false, "Task"},
        {"empty title gets display name", {.tool = "mcp__os__grep"}, false, "grep"},
        {"blank title stays", {.tool = "grep", .title = "  "}, false, "  "},
    };
    for (const auto& c : cases) {
        ctl::AiBubbleState state;
        state.tool_calls.push_back(c.call);
        if (c.visible_subagent)
            state.subagents.push_back(parse(R"({"status": "running"})").as_object());
        const auto calls = written(state).at("toolCalls").as_array();
        if (!c.title) {
            EXPECT_TRUE(calls.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0].at("title"), json::value(*c.title)) << c.name;
    }
    // Only hidden cards: the task card is written.
    ctl::AiBubbleState hidden_only;
    hidden_only.tool_calls.push_back({.tool = "Task"});
    hidden_only.subagents.push_back(parse(R"({"prompt": "auto_memory"})").as_object());
    EXPECT_EQ(written(hidden_only).at("toolCalls").as_array().size(), 1u);
}

TEST(BubbleWriter, PermissionsOrdersAndRecordOrder)
{
    ctl::AiBubbleState state;
    state.pending_permissions.push_back({.description = repeat("д", 600)});
    state.pending_permissions.push_back({});
    state.thinking_blocks = {{.content = "late", .order = 9}, {.content = "early", .order = 1}};
    state.tool_calls = {{.tool = "b", .order = 7}, {.tool = "a", .order = 0}};
    state.content_segments = {{.text = "z", .order = 5}, {.text = "y", .order = 0}};
    const auto bubble = written(state);
    const auto& permissions = bubble.at("pendingPermissions").as_array();
    EXPECT_EQ(permissions[0].at("description"), json::value(repeat("д", 500)));
    EXPECT_EQ(permissions[1].at("description"), "");
    EXPECT_TRUE(permissions[1].at("arguments").is_null());
    EXPECT_EQ(bubble.at("thinking").as_array()[0].at("content"), "late");
    EXPECT_EQ(bubble.at("toolCalls").as_array()[1].at("order"), 0);
    EXPECT_EQ(bubble.at("contentSegments").as_array()[0].at("text"), "z");
}

TEST(BubbleWriter, PlanAndCardsPassThrough)
{
    ctl::AiBubbleState state;
    state.plan = parse(R"({"steps": [1, 2]})");
    state.subagents = {parse(R"({"childRunId": "c", "profile": "x", "depth": 1, "order": 4, "extra": [1]})").as_object()};
    const auto bubble = written(state);
    EXPECT_EQ(dump(bubble.at("plan")), R"({"steps": [1, 2]})");
    EXPECT_EQ(dump(bubble.at("subagents")), R"([{"childRunId": "c", "profile": "x", "depth": 1, "order": 4, "extra": [1]}])");
}

// --- Reading a bubble back -------------------------------------------------------------

TEST(BubbleReader, RejectsWhatIsNoBubble)
{
    for (const char* raw : {"", "   ", "[1]", "{", "{\"type\": \"user\"}", "{\"content\": \"x\"}", "  x{}",
                            "{\"type\": \"ai\"} trailing", "\"{\"", "{\"type\": [\"ai\"]}"})
        EXPECT_FALSE(ctl::try_parse_bubble(raw)) << raw;
}

TEST(BubbleReader, WritingWhatWasReadGivesTheSameObject)
{
    ctl::AiBubbleState state;
    state.content = "answer é";
    state.is_done = true;
    state.ts_ms = 1700000000123.5;
    state.content_segments = {{.after_tool_call_id = "t1", .text = "answer é", .order = 3}};
    state.thinking_blocks = {{.content = "think", .order = 1, .duration_ms = 42.0}};
    state.tool_calls = {{.tool_call_id = "t1",
                         .tool = "bash",
                         .tool_name = "bash",
                         .title = "Run",
                         .status = "Ошибка",
                         .description = "d",
                         .args = parse(R"({"command": "ls"})"),
                         .result = parse(R"({"preview": "p"})"),
                         .order = 2}};
    state.pending_permissions = {{.permission_request_id = "p", .read_only = true}};
    state.subagents = {parse(R"({"childRunId": "c", "status": "finished"})").as_object()};
    const std::string first = dump(ctl::build_bubble_dict(state));
    const auto back = ctl::try_parse_bubble("  " + first + "\n");
    ASSERT_TRUE(back);
    EXPECT_EQ(dump(ctl::build_bubble_dict(*back)), first);
    EXPECT_TRUE(back->content_segments[0].closed);
    EXPECT_TRUE(back->plan.is_null());
}

TEST(BubbleReader, BadElementsFallBackInsteadOfFailing)
{
    const auto state = ctl::try_parse_bubble(
        R"({"type": "ai", "content": 7, "isDone": "yes", "tsMs": "soon",)"
        R"( "contentSegments": [{"text": 42, "order": "x"}, "junk", {"text": "b", "order": "5", "afterToolCallId": 3}],)"
        R"( "thinking": {"content": "not a list"}, "toolCalls": [{"toolName": ["x"], "order": 1.9, "description": null}],)"
        R"( "pendingPermissions": [{"destructiveHint": 1}], "subagents": [{"a": 1}, 5, "card", null], "plan": {"p": 1}})");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->content, "7");
    EXPECT_TRUE(state->is_done);
    EXPECT_FALSE(state->ts_ms);
    ASSERT_EQ(state->content_segments.size(), 2u);
    EXPECT_EQ(state->content_segments[0].text, "42");
    EXPECT_EQ(state->content_segments[0].order, 0);
    EXPECT_EQ(state->content_segments[1].order, 5);
    EXPECT_EQ(state->content_segments[1].after_tool_call_id, "3");
    EXPECT_TRUE(state->thinking_blocks.empty());
    ASSERT_EQ(state->tool_calls.size(), 1u);
    EXPECT_EQ(state->tool_calls[0].tool_name, "['x']");
    EXPECT_EQ(state->tool_calls[0].order, 1);
    EXPECT_FALSE(state->tool_calls[0].description);
    EXPECT_TRUE(state->pending_permissions[0].destructive_hint);
    EXPECT_EQ(state->subagents.size(), 1u);
    EXPECT_TRUE(state->plan.is_null());
    // And the record it gives writes without trouble.
    EXPECT_NO_THROW((void)ctl::build_bubble_dict(*state));
}

// --- Router event payloads and subagent events ----------------------------------------

TEST(BubbleEvents, PayloadAccessors)
{
    const auto p = [](const char* text) { return parse(text).as_object(); };
    EXPECT_EQ(ctl::get_string(p(R"({"tool_call_id": "", "toolCallId": "id"})"), {"tool_call_id", "toolCallId"}), "");
    EXPECT_EQ(ctl::get_string(p(R"({"tool_call_id": null, "toolCallId": "id"})"), {"tool_call_id", "toolCallId"}), "id");
    EXPECT_EQ(ctl::get_string(p(R"({"id": 42})"), {"tool_call_id", "id"}), "42");
    EXPECT_EQ(ctl::get_string(p(R"({"x": true})"), {"x"}), "True");
    EXPECT_EQ(ctl::get_string(p("{}"), {"a", "b"}), "");

    struct BoolCase {
        const char* payload;
        bool want;
    };
    const BoolCase bools[] = {
        {R"({"a": false, "b": true})", false}, {R"({"a": "no", "b": "yes"})", true}, {R"({"a": "TRUE"})", true},
        {R"({"a": "1"})", true},  {R"({"a": 1})", true},      {R"({"a": 0})", false},
        {R"({"a": "false"})", false}, {R"({"a": "on"})", false}, {R"({"a": " yes"})", false},
        {R"({"a": 1.5})", false}, {R"({"a": null, "b": "yes"})", true}, {"{}", false},
    };
    for (const auto& c : bools)
        EXPECT_EQ(ctl::get_bool(p(c.payload), {"a", "b"}), c.want) << c.payload;

    EXPECT_EQ(dump(ctl::get_object(p(R"({"a": 0, "b": 5})"), {"a", "b"})), "0");
    EXPECT_EQ(dump(ctl::get_object(p(R"({"a": null})"), {"a"})), "null");
}

TEST(BubbleEvents, MarkToolsStopped)
{
    const std::vector<std::string> stopped = {"running", "RUNNING", "waiting", "WAITING_PERMISSION", "pending",
                                              "Выполняется", "is Running now"};
    const std::vector<std::string> kept = {"PENDING", "Ожидание", "Завершено", "Ошибка", "Остановлено", ""};
    std::vector<ctl::AiToolCall> calls;
    for (const auto& s : stopped)
        calls.push_back({.tool_call_id = "s", .tool = "t", .title = "x", .status = s, .args = json::value(1), .order = 3});
    for (const auto& s : kept)
        calls.push_back({.tool_call_id = "k", .status = s});
    const auto out = ctl::mark_tools_stopped(calls);
    ASSERT_EQ(out.size(), calls.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const bool was_running = i < stopped.size();
        EXPECT_EQ(out[i].status, was_running ? std::string("Остановлено") : calls[i].status) << calls[i].status;
        EXPECT_EQ(out[i].tool_call_id, calls[i].tool_call_id);
        EXPECT_EQ(out[i].order, calls[i].order);
        EXPECT_EQ(out[i].args, calls[i].args);
    }
    EXPECT_EQ(calls[0].status, "running");
    EXPECT_TRUE(ctl::mark_tools_stopped({}).empty());
}

TEST(BubbleEvents, RunningSubagentsCountHiddenOnesOnlyWhenAsked)
{
    ctl::AiBubbleState state;
    state.subagents = {parse(R"({"status": "RUNNING", "promptPreview": "run auto_memory"})").as_object()};
    EXPECT_TRUE(ctl::has_running_subagents(state));
    EXPECT_FALSE(ctl::has_visible_running_subagents(state));
    state.subagents[0]["status"] = "finished";
    EXPECT_FALSE(ctl::has_running_subagents(state));
}

TEST(BubbleEvents, SubagentEventScope)
{
    const auto o = [](const char* text) { return parse(text).as_object(); };
    EXPECT_TRUE(ctl::is_subagent_event_for_root(o("{}"), o("{}"), ""));
    EXPECT_TRUE(ctl::is_subagent_event_for_root(o(R"({"run_id": "r"})"), o("{}"), "r"));
    EXPECT_TRUE(ctl::is_subagent_event_for_root(o(R"({"run_id": ""})"), o(R"({"run_id": "r"})"), "r"));
    EXPECT_TRUE(ctl::is_subagent_event_for_root(o(R"({"run_id": "c"})"), o(R"({"parentRunId": "r"})"), "r"));
    EXPECT_FALSE(ctl::is_subagent_event_for_root(o(R"({"run_id": "c"})"), o(R"({"run_id": "r"})"), "r"));
    EXPECT_FALSE(ctl::is_subagent_event_for_root(o("{}"), o(R"({"root_run_id": "x"})"), "r"));
}

TEST(BubbleEvents, SubagentStartAndFinish)
{
    ctl::AiBubbleState state;
    state.tool_calls = {{.tool = "Task", .args = parse(R"({"prompt": "  ", "description": " Write the report "})")},
                        {.tool = "bash", .args = parse(R"({"prompt": "not a task"})")}};
    EXPECT_EQ(ctl::prompt_from_task_tools(state), "Write the report");

    // A start without a child id takes its prompt from the task tool card.
    auto r = ctl::apply_subagent_started(state, parse(R"({"profile": "writer", "depth": "2"})").as_object());
    EXPECT_TRUE(r.structure_changed);
    ASSERT_EQ(state.subagents.size(), 1u);
    EXPECT_EQ(dump(state.subagents[0]), R"({"childRunId": "", "depth": 2, "profile": "writer", "status": "running", )"
                                        R"("summary": "", "promptPreview": "Write the report", "order": 1})");

    // The child id arrives: the waiting card is refreshed, keeping its order.
    state.subagents[0]["extra"] = "kept";
    r = ctl::apply_subagent_started(state, parse(R"({"childRunId": "c1", "profile": "writer"})").as_object());
    ASSERT_EQ(state.subagents.size(), 1u);
    EXPECT_EQ(dump(state.subagents[0]), R"({"childRunId": "c1", "depth": 0, "profile": "writer", "status": "running", )"
                                        R"("summary": "", "promptPreview": "Write the report", "order": 1, "extra": "kept"})");

    // A legacy agent-internal start changes nothing.
    r = ctl::apply_subagent_started(state, parse(R"({"childRunId": "c2", "prompt": "Compact memory items"})").as_object());
    EXPECT_FALSE(r.structure_changed);
    EXPECT_EQ(state.subagents.size(), 1u);

    // The root run has ended; finishing the last visible child settles it.
    state.root_terminal = true;
    r = ctl::apply_subagent_finished(state, parse(R"({"child_run_id": "c1", "status": "RUN_STATUS_SUCCEEDED", "summary": "ok"})").as_object());
    EXPECT_TRUE(r.done);
    EXPECT_TRUE(r.structure_changed);
    EXPECT_TRUE(state.is_done);
    EXPECT_EQ(state.subagents[0].at("status"), "finished");
    EXPECT_EQ(state.subagents[0].at("summary"), "ok");

    // A finish for an unknown child of a named profile appends a card.
    r = ctl::apply_subagent_finished(state, parse(R"({"childRunId": "c9", "profile": "p", "status": 4})").as_object());
    ASSERT_EQ(state.subagents.size(), 2u);
    EXPECT_EQ(dump(state.subagents[1]), R"({"childRunId": "c9", "depth": 0, "profile": "p", "status": "failed", )"
                                        R"("summary": "", "promptPreview": "", "order": 2})");
    // Without a profile nothing is appended; only the end check runs.
    state.is_done = false;
    r = ctl::apply_subagent_finished(state, parse(R"({"childRunId": "c10"})").as_object());
    EXPECT_TRUE(r.done);
    EXPECT_FALSE(r.structure_changed);
    EXPECT_EQ(state.subagents.size(), 2u);
}

TEST(BubbleEvents, FinishedStatusWordsAndBadNumbers)
{
    struct Case {
        const char* status;
        const char* want;
    };
    const Case cases[] = {{"failed", "failed"}, {" 4 ", "failed"}, {"Canceled", "cancelled"}, {"5", "cancelled"},
                          {"3", "finished"}, {"running", "running"}, {"weird", "finished"}, {"", "finished"}};
    for (const auto& c : cases) {
        ctl::AiBubbleState state;
        state.subagents = {parse(R"({"childRunId": "c", "status": "running"})").as_object()};
        json::object payload{{"childRunId", "c"}, {"status", c.status}};
        (void)ctl::apply_subagent_finished(state, payload);
        EXPECT_EQ(state.subagents[0].at("status"), c.want) << c.status;
    }
    ctl::AiBubbleState state;
    EXPECT_THROW((void)ctl::apply_subagent_started(state, parse(R"({"depth": "deep"})").as_object()),
                 common::PyValueError);
    EXPECT_TRUE(state.subagents.empty());
    state.subagents = {parse(R"({"childRunId": "c", "order": [1]})").as_object()};
    EXPECT_THROW((void)ctl::apply_subagent_started(state, parse(R"({"childRunId": "c"})").as_object()),
                 common::PyTypeError);
}

// --- Run-level helpers ---------------------------------------------------------------

TEST(BubbleRunHelpers, LostLeaseAndRootScope)
{
    EXPECT_TRUE(ctl::is_lost_lease_or_not_found("Task NOT FOUND"));
    EXPECT_TRUE(ctl::is_lost_lease_or_not_found("worker Lost-Lease"));
    EXPECT_TRUE(ctl::is_lost_lease_or_not_found("x does not own this run"));
    EXPECT_FALSE(ctl::is_lost_lease_or_not_found(""));
    EXPECT_FALSE(ctl::is_lost_lease_or_not_found("lease lost"));
    EXPECT_TRUE(ctl::is_root_scoped("a", ""));
    EXPECT_TRUE(ctl::is_root_scoped("", "r"));
    EXPECT_TRUE(ctl::is_root_scoped("r", "r"));
    EXPECT_FALSE(ctl::is_root_scoped("a", "r"));
}

} // namespace
