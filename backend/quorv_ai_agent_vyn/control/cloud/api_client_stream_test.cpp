// The task event stream: frame cutting and message rules on their own, then
// whole streams read from the stand-in router over real sockets, with the
// bytes, their chunking and the stream's ending scripted per case.
#include "quorv_ai_agent_vyn/control/cloud/api_client.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/testing/text_helpers.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

namespace vc = quorv_ai_agent_vyn::common;
namespace vt = quorv_ai_agent_vyn::common::testing;
namespace ctl = quorv_ai_agent_vyn::control;
namespace tun = quorv_ai_agent_vyn::tunnel;
namespace json = boost::json;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// --- Frame cutting -------------------------------------------------------------------

std::vector<std::string> cut_all(const std::vector<std::string>& pieces)
{
    ctl::SseFrameCutter cutter;
    std::vector<std::string> frames;
    for (const auto& piece : pieces) {
        cutter.append(piece);
        while (auto frame = cutter.next_frame())
            frames.push_back(*frame);
    }
    return frames;
}

TEST(SseFrameCutter, TheSeparatorThatBeginsFirstEndsTheFrame)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> frames;
    };
    const std::vector<Case> cases = {
        {"lf", "a\n\nb\n\n", {"a", "b"}},
        {"crlf, CR LF inside becomes LF", "a\r\nb\r\n\r\nc\r\n\r\n", {"a\nb", "c"}},
        {"lf lf before crlf crlf", "a\r\nb\n\nc\r\n\r\n", {"a\r\nb", "c"}},
        {"crlf crlf before lf lf", "a\r\nx\r\n\r\nb\n\n", {"a\nx", "b"}},
        // LF CR LF is no blank line; a lone CR is no line break.
        {"lf cr lf separates nothing", "a\n\r\nb\n\n", {"a\n\r\nb"}},
        {"lone cr", "a\r\rb\n\n", {"a\r\rb"}},
        {"unfinished", "a\n\nb\n", {"a"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cut_all({c.bytes}), c.frames) << c.name;
        // The same bytes one at a time.
        std::vector<std::string> bytes;
        for (char ch : c.bytes)
            bytes.emplace_back(1, ch);
        EXPECT_EQ(cut_all(bytes), c.frames) << c.name << " (one byte at a time)";
    }
}

TEST(SseFrameCutter, BoundsWhatIsNotConsumed)
{
    ctl::SseFrameCutter cutter;
    cutter.append(std::string(ctl::SSE_MAX_FRAME_BYTES - 100, 'x'));
    // The test comes before the cut: a chunk that would finish the frame
    // still fails when the unconsumed bytes pass the limit.
    try {
        cutter.append(std::string(198, 'y') + "\n\n");
        FAIL() << "no error";
    } catch (const ctl::ApiStreamError& e) {
        EXPECT_EQ(std::string(e.what()), "sse frame exceeds 8388608 bytes");
        EXPECT_FALSE(e.transport_kind().has_value());
    }
    ctl::SseFrameCutter exact;
    exact.append(std::string(ctl::SSE_MAX_FRAME_BYTES, 'x'));
    EXPECT_EQ(exact.buffered(), ctl::SSE_MAX_FRAME_BYTES);
    EXPECT_THROW(exact.append("x"), ctl::ApiStreamError);
}

// --- Messages ------------------------------------------------------------------------

TEST(SseTextMessages, OnlyDataLinesHoldingJsonObjectsCount)
{
    vt::LogCapture log(64, spdlog::level::debug);
    const std::string text = "event: bubble\nid: 7\n: ping\n"
                             "data: {\"event\": 1}\n"
                             "data:{\"event\": 2}\n"
                             "   data: {\"event\": 3}  \n"
                             "DATA: {\"event\": 4}\n"
                             "data:\n"
                             "data: [1, 2]\n"
                             "data: {\"event\": \n"
                             "data: 5}\n"
                             "retry: 10";
    auto messages = ctl::sse_text_messages(text);
    ASSERT_EQ(messages.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(messages[i].at("event").as_int64(), static_cast<std::int64_t>(i + 1));
    // One object spread over two lines: two bad lines, never joined.
    EXPECT_NE(log.text().find("sse bad json: {\"event\":"), std::string::npos);
    EXPECT_NE(log.text().find("sse bad json: 5}"), std::string::npos);
}

TEST(SseReplayCandidate, OnlyAReSentFinalBubbleBehindTheCursorIsOne)
{
    struct Case {
        std::string payload;
        std::string run;  // "" for no candidate
        std::int64_t seq = 0;
        std::int64_t schema = 0;
    };
    const std::string tail = R"("bubble":{"isDone":true,"content":"a } ] \" { [","toolCalls":[{"args":{"run_id":"x"}}]})";
    std::vector<Case> cases = {
        {R"({"event":{"kind":"bubble","run_id":"run-1","done":true,"seq":7,)" + tail + "}}", "run-1", 7},
        {R"(  { "event" : { "seq" : 10 , "done" : true , "kind" : "bubble" , "run_id" : "r" , "ui_schema_version" : 1 } } )",
         "r", 10, 1},
        {R"({"event":{"kind":"bubble","run_id":"r","done":true,"seq":9} }  )", "r", 9},
        // A string that ends in an escaped backslash, one that holds an
        // escaped quote after two of them.
        {R"({"event":{"bubble":{"t":"x\\","u":"y\\\"}"},"kind":"bubble","run_id":"q","done":true,"seq":3}})", "q", 3},
        // Past the cursor (10): a live event.
        {R"({"event":{"kind":"bubble","run_id":"r","done":true,"seq":11}})", ""},
        // Not a final bubble, or not plainly one.
        {R"({"event":{"kind":"bubble","run_id":"r","done":false,"seq":7}})", ""},
        {R"({"event":{"kind":"bubble","run_id":"r","seq":7,"bubble":{"isDone":true}}})", ""},
        {R"({"event":{"kind":"Bubble","run_id":"r","done":true,"seq":7}})", ""},
        {R"({"event":{"kind":"permission","run_id":"r","done":true,"seq":7}})", ""},
        {R"({"event":{"kind":"bubble","run_id":"r","done":1,"seq":7}})", ""},
        // Update flags, twice-given members, escapes, odd numbers.
        {R"({"event":{"kind":"bubble","run_id":"r","done":true,"seq":7,"todo_updated":false}})", ""},
        {R"({"event":{"kind":"bubble","run_id":"r","done":true,"seq":7,"plan_updated":true}})", ""},
        {R"({"event":{"kind":"bubble","run_id":"r","run_id":"s","done":true,"seq":7}})", ""},
        {R"({"event":{"kind":"bubble","run_id":"r\u0031","done":true,"seq":7}})", ""},
        {R"({"event":{"kind":"bubble","run_\u0069d":"r","done":true,"seq":7}})", ""},
        {R"({"event":{"kind":"bubble","run_id":"","done":true,"seq":7}})", ""},
        {R"({"event":{"kind":"bubble","run_id":7,"done":true,"seq":7}})", ""},
        {R"({"event":{"kind":"bubble","run_id":"r","done":true,"seq":"7"}})", ""},
        {R"({"event":{"kind":"bubble","run_id":"r","done":true,"seq":7.0}})", ""},
        {R"({"event":{"kind":"bubble","run_id":"r","done":true,"seq":-7}})", ""},
        {R"({"event":{"kind":"bubble","run_id":"r","done":true,"seq":7,"ui_schema_version":"1"}})", ""},
        // The message itself: one "event" member, nothing after it.
        {R"({"event":{"kind":"bubble","run_id":"r","done":true,"seq":7},"done":true})", ""},
        {R"({"done":true,"event":{"kind":"bubble","run_id":"r","done":true,"seq":7}})", ""},
        {R"({"event":{"kind":"bubble","run_id":"r","done":true,"seq":7}} x)", ""},
        {R"({"event":{"kind":"bubble","run_id":"r","done":true,"seq":7},"event":{"kind":"bubble"}})", ""},
        {R"({"event":{"kind":"bubble","run_id":"r","done":true,"seq":7}}})", ""},
        {R"({"event":{"kind":"bubble","run_id":"r","done":true,"seq":7} x})", ""},
        {R"({"event":{"kind":"bubble","run_id":"r","done":true,"seq":7})", ""},
        {R"({"event":{"kind":"bubble","run_id":"r","done":true,"seq":7,"bubble":{"a":"b}})", ""},
        {R"({"event":[1]})", ""},
        {"", ""},
        // Containers read sixteen bytes at a time: nested past a block, and
        // one that takes the event's own closing brace.
        {R"({"event":{"kind":"bubble","run_id":"d","done":true,"seq":4,"bubble":{"a":[{"b":["}\"",[1,2,3,4,5,6,7,8,9]]},{}],"c":"]"}}})",
         "d", 4},
        {R"({"event":{"kind":"bubble","run_id":"d","done":true,"seq":4,"bubble":{"a":{"b":[1,2,3,4,5,6,7,8,9,10,11,12]}}})", ""},
    };
    // Long strings are read eight bytes at a time: an escaped quote or
    // backslash at every place in a word, and the same strings left open.
    for (std::size_t lead = 0; lead < 18; ++lead) {
        for (const char* escape : {R"(\")", R"(\\)", R"(\\\")"}) {
            const std::string text = std::string(lead, 'a') + escape + std::string(lead % 5, 'b') + "{[";
            const std::string bubble = R"("bubble":{"content":")" + text + R"(","n":")" + text + "\"}";
            cases.push_back({R"({"event":{"kind":"bubble","run_id":"w","done":true,"seq":5,)" + bubble + "}}", "w", 5});
            cases.push_back({R"({"event":{"kind":"bubble","run_id":"w","done":true,"seq":5,"bubble":{"content":")" +
                                 std::string(lead, 'a') + escape + "}}",
                             ""});
        }
    }
    for (const auto& c : cases) {
        const auto got = ctl::sse_replay_candidate(c.payload, 10);
        if (c.run.empty()) {
            EXPECT_FALSE(got.has_value()) << c.payload;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.payload;
        EXPECT_EQ(got->run_id, c.run) << c.payload;
        EXPECT_EQ(got->seq, c.seq) << c.payload;
        EXPECT_EQ(got->schema, c.schema) << c.payload;
        // Every candidate is a message the full parse reads the same way.
        const json::object event = vc::loads(c.payload).as_object().at("event").as_object();
        EXPECT_EQ(event.at("run_id").as_string(), c.run);
        EXPECT_EQ(event.at("seq").as_int64(), c.seq);
    }
}

TEST(SseTextMessages, AFilteredReplayIsDroppedOnlyAheadOfTheFramesFirstKeptMessage)
{
    auto final_bubble = [](const std::string& run, int seq) {
        return "data: {\"event\":{\"kind\":\"bubble\",\"run_id\":\"" + run + "\",\"done\":true,\"seq\":" +
               std::to_string(seq) + "}}\n";
    };
    std::vector<std::string> asked;
    const ctl::SseReplayFilter held = [&asked](const ctl::SseReplayCandidate& replay) {
        asked.emplace_back(replay.run_id);
        return replay.run_id != "open";
    };
    auto runs_of = [](const std::vector<json::object>& messages) {
        std::vector<std::string> out;
        for (const auto& m : messages)
            out.emplace_back(m.at("event").at("run_id").as_string());
        return out;
    };
    const std::string text = final_bubble("a", 1) + final_bubble("b", 2) + final_bubble("open", 3) +
                             final_bubble("c", 4) + final_bubble("d", 20);
    EXPECT_EQ(runs_of(ctl::sse_text_messages(text, &held, 10)), (std::vector<std::string>{"open", "c", "d"}));
    EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "open"}));
    // Without a filter, or with a cursor behind them all, nothing is dropped.
    EXPECT_EQ(ctl::sse_text_messages(text).size(), 5u);
    asked.clear();
    EXPECT_EQ(ctl::sse_text_messages(text, &held, 0).size(), 5u);
    EXPECT_TRUE(asked.empty());
}

struct Ending {
    std::string kind; // "item", "none", "done", "resync", "evicted", "router", "conversion"
    std::optional<json::value> item;
    std::string text;
};

Ending apply(const std::string& message)
{
    try {
        auto item = ctl::sse_apply_message(vc::loads(message).as_object(), "t1");
        if (!item)
            return {"none", std::nullopt, ""};
        return {"item", *item, ""};
    } catch (const ctl::SseDoneError& e) {
        return {"done", std::nullopt,
                e.task_id() + "|" + e.reason() + "|" + std::to_string(e.last_seq()) + "|" +
                    vc::py_float_repr(e.gate_ttl_seconds())};
    } catch (const ctl::SseResyncRequested& e) {
        return {"resync", std::nullopt, e.task_id() + "|" + std::to_string(e.seq())};
    } catch (const tun::TaskEvictedError& e) {
        return {"evicted", std::nullopt, e.task_id()};
    } catch (const tun::RouterControlError& e) {
        return {"router", std::nullopt, vc::dumps(e.error())};
    } catch (const std::invalid_argument& e) {
        return {"conversion", std::nullopt, e.what()};
    }
}

TEST(SseApplyMessage, EachMessageGivesItsItemOrItsEnding)
{
    struct Case {
        std::string message;
        std::string kind;
        std::string text; // the ending's fields, or the item's JSON
    };
    const std::vector<Case> cases = {
        {R"({"event": {"type": "delta"}})", "item", R"({"type": "delta"})"},
        {R"({"done": false, "event": 7})", "item", "7"},
        // Only null means nothing: false, 0 and {} are events.
        {R"({"event": false})", "item", "false"},
        {R"({"event": 0})", "item", "0"},
        {R"({"event": {}})", "item", "{}"},
        {R"({"event": null})", "none", ""},
        {R"({"keepalive": true})", "none", ""},
        {R"({"done": true})", "done", "t1|done|0|0.0"},
        {R"({"done": true, "reason": ""})", "done", "t1|done|0|0.0"},
        {R"({"done": true, "reason": "gate", "last_seq": 120, "gate_ttl_seconds": 30})", "done", "t1|gate|120|30.0"},
        {R"({"done": 1, "reason": "terminal", "last_seq": 12.9, "gate_ttl_seconds": "2.5"})", "done",
         "t1|terminal|12|2.5"},
        {R"({"done": true, "last_seq": " 7 "})", "done", "t1|done|7|0.0"},
        {R"({"done": true, "evicted": true, "error": "x", "task_id": "other"})", "evicted", "t1"},
        {R"({"done": true, "error": "boom"})", "router", R"({"message": "boom"})"},
        {R"({"done": true, "error": {"message": "bad", "code": 5}})", "router", R"({"message": "bad"})"},
        {R"({"done": true, "error": {"code": 5}})", "router", R"({"message": "{\"code\": 5}"})"},
        {R"({"resync": true, "seq": 7, "event": {"x": 1}})", "resync", "t1|7"},
        {R"({"resync": true})", "resync", "t1|0"},
        {R"({"done": true, "last_seq": "abc"})", "conversion", ""},
        {R"({"done": true, "gate_ttl_seconds": [1]})", "conversion", ""},
    };
    for (const auto& c : cases) {
        Ending got = apply(c.message);
        EXPECT_EQ(got.kind, c.kind) << c.message;
        if (c.kind == "item")
            EXPECT_EQ(vc::dumps(*got.item), c.text) << c.message;
        else if (c.kind != "conversion")
            EXPECT_EQ(got.text, c.text) << c.message;
    }
}

TEST(ApiErrors, TextsAndRetryVerdicts)
{
    EXPECT_EQ(std::string(ctl::ApiError(0).what()), "api.chat error status=0");
    EXPECT_TRUE(ctl::ApiError(0).retryable());
    for (int status : {400, 401, 403, 404, 410})
        EXPECT_FALSE(ctl::ApiError(status, "x").retryable()) << status;
    for (int status : {408, 409, 422, 429, 500, 502, 503})
        EXPECT_TRUE(ctl::ApiError(status, "x").retryable()) << status;
    EXPECT_EQ(std::string(ctl::ApiStreamError().what()), "event stream ended");
    EXPECT_EQ(std::string(ctl::SseResyncRequested("t").what()), "sse resync requested task=t seq=0");
    ctl::SseDoneError done("t", "");
    EXPECT_EQ(done.reason(), "done");
    EXPECT_EQ(std::string(done.what()), "sse done task=t reason=done");
}

// --- Whole streams over sockets ------------------------------------------------------------

// How a stream ended and what it handed on.
struct Outcome {
    std::vector<std::string> items; // JSON text of each item
    std::string end = "normal";     // normal, done, resync, evicted, router, api, stream, other
    std::string text;               // the ending error's text
    int status = -1;
    bool retryable = false;
    std::optional<vc::HttpErrorKind> kind;
    std::string reason;
    std::int64_t last_seq = 0;
    double gate_ttl = 0.0;
    std::int64_t seq = 0;
};

class StreamIntegration : public vt::LoopTest {
protected:
    void SetUp() override
    {
        LoopTest::SetUp();
        router.emplace();
    }
    void TearDown() override
    {
        on_loop([this] { client.reset(); });
        router.reset();
    }

    void make_client(ctl::ApiClientOptions options = {})
    {
        on_loop([this, options] {
            client = std::make_unique<ctl::ApiClient>(loop.executor(), router->url(), "tok", options);
        });
    }

    // Reads the whole stream (bounded), or stops after `stop_after` items.
    Outcome read(const std::string& task_id, std::int64_t after_seq = 0, std::size_t stop_after = 100000)
    {
        if (!client)
            make_client();
        return on_loop([this, task_id, after_seq, stop_after]() -> asio::awaitable<Outcome> {
            Outcome out;
            ctl::UiEventStream stream = client->stream_ui_events(task_id, after_seq);
            try {
                for (std::size_t i = 0; i < 200000; ++i) {
                    auto item = co_await stream.next();
                    if (!item)
                        break;
                    out.items.push_back(vc::dumps(*item));
                    if (out.items.size() >= stop_after) {
                        stream.close();
                        out.end = "closed";
                        break;
                    }
                }
            } catch (const ctl::SseDoneError& e) {
                out.end = "done";
                out.reason = e.reason();
                out.last_seq = e.last_seq();
                out.gate_ttl = e.gate_ttl_seconds();
                out.text = e.task_id();
            } catch (const ctl::SseResyncRequested& e) {
                out.end = "resync";
                out.seq = e.seq();
                out.text = e.task_id();
            } catch (const tun::TaskEvictedError& e) {
                out.end = "evicted";
                out.text = e.task_id();
            } catch (const tun::RouterControlError& e) {
                out.end = "router";
                out.text = e.what();
            } catch (const ctl::ApiError& e) {
                out.end = "api";
                out.text = e.what();
                out.status = e.status();
                out.retryable = e.retryable();
            } catch (const ctl::ApiStreamError& e) {
                out.end = "stream";
                out.text = e.what();
                out.kind = e.transport_kind();
            } catch (const std::exception& e) {
                out.end = "other";
                out.text = e.what();
            }
            co_return out;
        });
    }

    void script(const std::string& task_id, const std::string& body, const std::string& ending = "close",
                std::vector<std::int64_t> cut_at = {}, int status = 200)
    {
        json::array cuts;
        for (auto c : cut_at)
            cuts.push_back(c);
        router->script_stream(json::object{{"task_id", task_id},
                                           {"body_base64", vc::base64_encode(body)},
                                           {"ending", ending},
                                           {"cut_at", cuts},
                                           {"status", status}});
    }

    std::optional<ctl::testing::RouterStandIn> router;
    std::unique_ptr<ctl::ApiClient> client;
};

std::vector<std::int64_t> every_byte(const std::string& body)
{
    std::vector<std::int64_t> cuts;
    for (std::size_t i = 1; i < body.size(); ++i)
        cuts.push_back(static_cast<std::int64_t>(i));
    return cuts;
}

using ctl::testing::crlf;

TEST_F(StreamIntegration, FramingAndChunkingDoNotChangeTheEvents)
{
    const std::string lf = ": hello\n\n"
                           "event: bubble\nid: 1\ndata: {\"event\": {\"text\": \"Привет ✓ 😀\"}}\n\n"
                           "data:{\"event\": 2}\ndata: {\"event\": 3}\n\n"
                           "data: not json\n\n"
                           "data: {\"keepalive\": 1}\n\n"
                           "data: {\"event\": [4]}\n\n";
    const std::vector<std::string> expected = {R"({"text": "\u041f\u0440\u0438\u0432\u0435\u0442 \u2713 \ud83d\ude00"})",
                                               "2", "3", "[4]"};
    struct Case {
        const char* name;
        std::string body;
        bool one_byte;
    };
    const std::vector<Case> cases = {
        {"lf", lf, false}, {"crlf", crlf(lf), false}, {"lf, one byte chunks", lf, true},
        {"crlf, one byte chunks", crlf(lf), true}};
    for (const auto& c : cases) {
        script("t1", c.body, "close", c.one_byte ? every_byte(c.body) : std::vector<std::int64_t>{});
        Outcome got = read("t1");
        EXPECT_EQ(got.items, expected) << c.name;
        EXPECT_EQ(got.end, "normal") << c.name << ": " << got.text;
    }
}

TEST_F(StreamIntegration, EndingsOfTheStream)
{
    struct Case {
        const char* name;
        std::string body;
        std::string ending; // the stand-in's
        int status;
        std::vector<std::string> items;
        std::string end;
        std::string text; // expected in the ending's text
    };
    const std::vector<Case> cases = {
        {"done", "data: {\"event\": 1}\n\ndata: {\"done\": true, \"reason\": \"gate\", \"last_seq\": 120, "
                 "\"gate_ttl_seconds\": 30}\n\ndata: {\"event\": 2}\n\n",
         "close", 200, {"1"}, "done", "t1"},
        {"resync drops its event", "data: {\"event\": 1}\ndata: {\"resync\": true, \"seq\": 7, \"event\": 9}\n\n",
         "close", 200, {"1"}, "resync", "t1"},
        {"evicted", "data: {\"done\": true, \"evicted\": true, \"error\": \"x\"}\n\n", "close", 200, {}, "evicted", "t1"},
        {"router error", "data: {\"done\": true, \"error\": {\"message\": \"boom\", \"code\": 1}}\n\n", "close", 200, {},
         "router", "boom"},
        {"final frame without separator", "data: {\"event\": 1}\n\ndata: {\"event\": 2}", "close", 200, {"1", "2"},
         "normal", ""},
        {"trailing blanks", "data: {\"event\": 1}\n\n \r\n\t", "close", 200, {"1"}, "normal", ""},
        {"empty body", "", "close", 200, {}, "normal", ""},
        // The stand-in's drop sends a few bytes of a chunk it never finishes:
        // they start a line of their own after a complete data line.
        {"drop with a done line buffered", "data: {\"event\": 1}\n\ndata: {\"done\": true, \"last_seq\": 4}\n", "drop",
         200, {"1"}, "done", "t1"},
        {"drop with an event buffered", "data: {\"event\": 1}\n\ndata: {\"event\": 2}\n", "drop", 200, {"1", "2"},
         "stream", "peer closed connection"},
        {"drop mid chunk", "data: {\"event\": 1}\n\n", "drop", 200, {"1"}, "stream", "incomplete chunked read"},
        {"invalid utf-8 in a whole frame", "data: {\"event\": 1}\n\n\xff\xfe garbage \x80\n\n", "close", 200, {"1"},
         "other", "not valid UTF-8"},
        {"invalid utf-8 in the remainder", "data: {\"event\": \"a\xff\"}", "close", 200, {"\"a\\ufffd\""}, "normal",
         ""},
        {"garbage bytes", std::string("\x00\x01\x02\xc3\x28\r\r\n\x7f", 9), "close", 200, {}, "normal", ""},
        {"refused 401", "", "close", 401, {}, "api", "events stream failed"},
    };
    for (const auto& c : cases) {
        script("t1", c.body, c.ending, {}, c.status);
        Outcome got = read("t1");
        EXPECT_EQ(got.items, c.items) << c.name;
        EXPECT_EQ(got.end, c.end) << c.name << ": " << got.text;
        EXPECT_NE(got.text.find(c.text), std::string::npos) << c.name << ": " << got.text;
        if (c.end == "done" && std::string(c.name) == "done") {
            EXPECT_EQ(got.reason, "gate");
            EXPECT_EQ(got.last_seq, 120);
            EXPECT_EQ(got.gate_ttl, 30.0);
        }
        if (c.end == "resync")
            EXPECT_EQ(got.seq, 7);
        if (c.end == "api") {
            EXPECT_EQ(got.status, 401);
            EXPECT_FALSE(got.retryable);
        }
        if (c.end == "stream")
            EXPECT_EQ(got.kind, vc::HttpErrorKind::EarlyEnd) << c.name;
    }
}

TEST_F(StreamIntegration, TheBufferLimitCountsUnconsumedBytes)
{
    // Exactly the limit without a separator passes (and the bytes end as a
    // last frame that holds no JSON); one byte more ends the stream.
    const std::string head = "data: ";
    script("t1", head + std::string(ctl::SSE_MAX_FRAME_BYTES - head.size(), 'a'));
    Outcome fits = read("t1");
    EXPECT_EQ(fits.end, "normal") << fits.text;
    script("t1", "data: {\"event\": 1}\n\n" + head + std::string(ctl::SSE_MAX_FRAME_BYTES - head.size() + 1, 'a'),
           "close", {20});
    Outcome over = read("t1");
    EXPECT_EQ(over.items, std::vector<std::string>{"1"});
    EXPECT_EQ(over.end, "stream");
    EXPECT_EQ(over.text, "sse frame exceeds 8388608 bytes");
    EXPECT_FALSE(over.kind.has_value());
}

TEST_F(StreamIntegration, SilenceEndsTheStreamAfterItsBufferedRest)
{
    ctl::ApiClientOptions options;
    options.stream_timeouts.read = 300ms;
    make_client(options);
    script("t1", "data: {\"event\": 1}\n\ndata: {\"event\": 2}", "stall");
    Outcome got = read("t1");
    EXPECT_EQ(got.items, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(got.end, "stream");
    EXPECT_EQ(got.kind, vc::HttpErrorKind::Timeout);
    script("t1", "data: {\"done\": true, \"reason\": \"terminal\"}", "stall");
    Outcome done = read("t1");
    EXPECT_EQ(done.end, "done");
    EXPECT_EQ(done.reason, "terminal");
}

TEST_F(StreamIntegration, NothingIsSentBeforeTheFirstPullAndClosingLogsOnce)
{
    make_client();
    script("t1", "data: {\"event\": 1}\n\ndata: {\"event\": 2}\n\n", "stall");
    vt::LogCapture log(64, spdlog::level::debug);
    on_loop([this]() -> asio::awaitable<void> {
        ctl::UiEventStream stream = client->stream_ui_events("t1", 3);
        co_await vc::sleep_for(50ms);
        EXPECT_TRUE(router->requests().empty());
        auto first = co_await stream.next();
        EXPECT_EQ(vc::dumps(*first), "1");
        stream.close();
        stream.close();
        auto after = co_await stream.next();
        EXPECT_FALSE(after.has_value());
    });
    auto seen = router->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/api/v1/chat/tasks/t1/events/stream");
    EXPECT_EQ(seen[0].query, "after_seq=3");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
    EXPECT_FALSE(seen[0].header("last-event-id").has_value());
    std::size_t closes = 0;
    for (const auto& line : log.lines())
        closes += line.find("sse stream closed task=t1 after_seq=3") != std::string::npos ? 1 : 0;
    EXPECT_EQ(closes, 1u);
}

TEST_F(StreamIntegration, RefusedPortEndsWithTheClientsText)
{
    // A port nothing listens on: the stand-in's own, once it is gone.
    const std::string url = router->url();
    router.reset();
    on_loop([this, url] { client = std::make_unique<ctl::ApiClient>(loop.executor(), url, "tok"); });
    Outcome got = read("t1");
    EXPECT_EQ(got.end, "stream");
    EXPECT_EQ(got.kind, vc::HttpErrorKind::Connect);
    EXPECT_FALSE(got.text.empty());
    router.emplace();
}

} // namespace
