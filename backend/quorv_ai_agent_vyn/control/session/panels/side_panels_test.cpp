// The side panels of the chat session: the context gauge's payload and its
// refresh and poll, the todo and plan panels, and the re-push of cached
// panels; against the stand-in router over real sockets, with real
// transcripts and a clock that moves only when told.
#include "quorv_ai_agent_vyn/control/session/panels/side_panels.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/cloud/api_client.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/session/session_test_support.hpp"
#include "quorv_ai_agent_vyn/control/cloud/plan.hpp"
#include "quorv_ai_agent_vyn/control/testing/recording_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/testing/session_harness.hpp"
#include "quorv_ai_agent_vyn/control/cloud/todos.hpp"

namespace quorv_ai_agent_vyn::control {

// The session's panels, its run and its context poll, as the tests drive them.
struct ChatControllerPanelsPeer : SessionProbe {

    // This and plan() read the active chat's value only. A push or a late answer for another chat
    // leaves both unchanged, so tests reach another chat's entry through a signed-out refresh
    // instead.
    const boost::json::array& todos() { return c.panels().todos(); }
    const boost::json::object& plan() { return c.panels().plan(); }
    // The context payload kept for `chat`, or null.
    const boost::json::object* context_payload(const std::string& chat) { return c.panels().context_of(chat); }
    // Turns only the asking on or off. The poll task itself keeps making passes and sleeping
    // between them while this is off, which the poll test relies on for its first pass.
    void set_context_poll(bool on) { c.set_context_poll_enabled(on); }
    // Starts the context poll as the session's own task (stop_background ends it).
    common::TaskPtr start_context_poll()
    {
        c.watch().context_poll().start();
        return c.watch().context_task();
    }
    // Not a coroutine itself: it hands over the awaitable of the session's panels, with both
    // arguments moved into that call. The awaitable therefore doesn't depend on the peer object.
    boost::asio::awaitable<void> set_todos(boost::json::value items, std::string tid)
    {
        return c.panels().set_todos(std::move(items), std::move(tid));
    }
    boost::asio::awaitable<void> set_plan(boost::json::value raw, std::string tid)
    {
        return c.panels().set_plan(std::move(raw), std::move(tid));
    }
};

} // namespace quorv_ai_agent_vyn::control

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using common::dumps;
using common::testing::spit;
using namespace std::chrono_literals;

// --- The gauge's payload -----------------------------------------------------------------

TEST(ContextPayload, TheAnswerIsReducedByTheTable)
{
    // Both members are JSON text, and the result is compared as dumped text. The order of the
    // members and the difference between 5000 and "5000" are therefore part of what a row checks.
    struct Case {
        const char* answer;
        const char* payload;
    };
    const Case cases[] = {
        {R"([1, 2])", R"({})"},
        {R"("text")", R"({})"},
        {R"({})", R"({"llm_tokens": 0, "total_tokens": 0, "threshold_tokens": 0, "parts": []})"},
        // llm_tokens falls back to total_tokens; counts pass unconverted.
        {R"({"llm_tokens": 0, "total_tokens": 5000, "threshold_tokens": "9k", "parts": null})",
         R"({"llm_tokens": 5000, "total_tokens": 5000, "threshold_tokens": "9k", "parts": []})"},
        {R"({"llm_tokens": 12.5, "total_tokens": false, "parts": {"a": 1}})",
         R"({"llm_tokens": 12.5, "total_tokens": 0, "threshold_tokens": 0, "parts": []})"},
        // Elements that are no objects are skipped; numbers truncate, decimal text parses.
        {R"({"parts": [5, {"title": 3, "kind": "system", "id": 42, "approx_tokens": 12.9}, "x",
                       {"approx_tokens": " 7 "}, {"title": null, "approx_tokens": null}, {"approx_tokens": -3.7},
                       {"approx_tokens": true, "id": ""}]})",
         R"({"llm_tokens": 0, "total_tokens": 0, "threshold_tokens": 0, "parts": [)"
         R"({"title": "3", "kind": "system", "id": "42", "approx_tokens": 12}, )"
         R"({"title": "", "kind": "", "id": "", "approx_tokens": 7}, )"
         R"({"title": "", "kind": "", "id": "", "approx_tokens": 0}, )"
         R"({"title": "", "kind": "", "id": "", "approx_tokens": -3}, )"
         R"({"title": "", "kind": "", "id": "", "approx_tokens": 1}]})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dumps(ctl::context_ui_payload(common::loads(c.answer))), c.payload) << c.answer;
}

// The parts are numbered p0, p1 and so on, with 10 + i tokens each. With one part too many, p0 and
// p1 merge into a part of 10 + 11 = 21 tokens and a count of 2. That part takes one place, so p2
// and all later parts still fit.
TEST(ContextPayload, PartsBeyondTheWindowAreFoldedIntoOneLeadingPart)
{
    // The window's edge: as many parts as it holds pass whole; one more folds
    // the two oldest, their tokens summed.
    for (const std::size_t listed : {ctl::CONTEXT_PARTS_MAX, ctl::CONTEXT_PARTS_MAX + 1}) {
        json::array parts;
        for (std::size_t i = 0; i < listed; ++i)
            parts.push_back(json::object{{"id", "p" + std::to_string(i)}, {"approx_tokens", 10 + i}});
        // The total of 7 is deliberately not the sum of the parts, so the check below fails if
        // folding ever recomputes the totals.
        const json::object payload = ctl::context_ui_payload(json::object{{"parts", parts}, {"total_tokens", 7}});
        const json::array& kept = payload.at("parts").as_array();
        ASSERT_EQ(kept.size(), ctl::CONTEXT_PARTS_MAX) << listed;
        EXPECT_EQ(payload.at("total_tokens"), 7) << listed;
        // Folding takes from the old end: the newest part stays last in both rounds, while the
        // front is p0 or the merged part.
        EXPECT_EQ(kept.back().at("id"), json::value("p" + std::to_string(listed - 1))) << listed;
        if (listed == ctl::CONTEXT_PARTS_MAX)
            EXPECT_EQ(kept.front().at("id"), "p0");
        else
            EXPECT_EQ(dumps(kept.front()), R"({"title": "2 earlier parts", "kind": "earlier", "id": "", )"
                                           R"("approx_tokens": 21, "count": 2})");
    }
}

// One bad part fails the whole payload; it is neither skipped nor counted as 0. Callers must
// expect a throw here, and the poll test uses exactly this to make a pass fail.
TEST(ContextPayload, AnApproxTokensThatIsNoIntegerFails)
{
    // Text is held to a stricter rule than numbers: the number 12.9 truncates to 12, but the text
    // "12.5" is refused. 1e300 is a number, but it's too large for any 64-bit integer.
    for (const char* tokens : {R"("abc")", R"("12.5")", R"([1])", R"({"n": 1})", "1e300"}) {
        const json::value answer = common::loads(std::string(R"({"parts": [{"approx_tokens": )") + tokens + "}]}");
        EXPECT_ANY_THROW((void)ctl::context_ui_payload(answer)) << tokens;
    }
}

TEST(ContextPayload, TheSignatureTellsPayloadsApartWhateverTheKeyOrder)
{
    // The first two objects differ only in the order of their keys, at the outer level and inside
    // "a". The third differs from the second by a single letter, é against e.
    const json::object a = common::loads(R"({"b": 1, "a": {"y": "é", "x": 2}})").as_object();
    const json::object b = common::loads(R"({"a": {"x": 2, "y": "é"}, "b": 1})").as_object();
    const json::object c = common::loads(R"({"a": {"x": 2, "y": "e"}, "b": 1})").as_object();
    EXPECT_EQ(ctl::context_payload_signature(a), ctl::context_payload_signature(b));
    EXPECT_NE(ctl::context_payload_signature(a), ctl::context_payload_signature(c));
    EXPECT_NE(ctl::context_payload_signature(a).find("é"), std::string::npos);
}

// --- The session's panels ------------------------------------------------------------------

struct PanelsTest : ctl::testing::SessionHarness {
    // The loop stops before the members go.
    PanelsTest() : SessionHarness({.stop_loop_at_end = true}) {}

    // Frozen unless advanced: ages are exact. Nothing may sleep on it (the
    // real wait of a sleep would not fit the timer).
    common::ScaledClock& frozen = lasting_clock(1e-12);
    // Nearly frozen: a 30 s sleep lasts until advance() (its real wait is a year).
    common::ScaledClock& crawl = lasting_clock(1e-6);

    // Runs after the test body has returned, so the test's own session pointers are gone and
    // clearing the list drops the fixture's references. Each session's background work is stopped
    // and awaited first, on the loop where it runs; otherwise a task could go on using a session
    // that is being destroyed.
    void TearDown() override
    {
        on_loop([this]() -> asio::awaitable<void> {
            for (auto& s : sessions)
                co_await s->stop_background();
            sessions.clear();
        });
        NoActiveChat::TearDown();
    }

    // Every session is also kept in the fixture's list so that TearDown can stop it. Without a
    // clock given, it gets the frozen one. A test in which the session sleeps has to pass the
    // crawling clock instead.
    std::shared_ptr<ctl::ChatController> make(ctl::MetaStorePtr store = nullptr, common::Clock* clock = nullptr)
    {
        auto s = recorded_session(session_options(clock ? clock : &frozen, std::move(store)));
        sessions.push_back(s);
        return s;
    }

    // A state on chat `tid`, signed out (no agent client).
    static void signed_out(ctl::ChatControllerPanelsPeer& peer, const std::string& tid)
    {
        // Replaces the whole state, so whatever an earlier sign-in had put there is gone. Only the
        // chat id is set.
        peer.state() = std::make_shared<ctl::BootstrapState>(ctl::BootstrapState{.task_id = tid});
    }

    // A transcript of `lines` for chat `tid` under the workspace's meta folder.
    void transcript(const std::string& tid, const std::string& lines)
    {
        // The text is written as given, so each row needs its own newline from the caller.
        spit(root / ".plimo" / "meta" / "chats" / (tid + ".jsonl"), lines);
    }
};

// Adds a router that answers over HTTP. A usual test sets a fixture, signs a session in, runs a
// refresh on the loop, and then compares the router's request count with the messages the session
// sent.
struct PanelsIntegration : PanelsTest {
    std::optional<ctl::testing::RouterStandIn> router;

    void SetUp() override
    {
        PanelsTest::SetUp();
        router.emplace();
        // The tests switch between these two chats, so the router is told of both before any
        // session is made.
        for (const char* tid : {"T", "U"})
            router->put_task({{"task_id", tid}});
    }

    void TearDown() override
    {
        // The sessions stop before the router goes, so no fetch or poll pass is still talking to a
        // server that has been torn down.
        PanelsTest::TearDown();
        router.reset();
    }

    // A session signed in on chat `tid`, its agent client on the stand-in.
    std::shared_ptr<ctl::ChatController> signed_in(const std::string& tid = "T", ctl::MetaStorePtr store = nullptr,
                                                   common::Clock* clock = nullptr)
    {
        auto s = make(std::move(store), clock);
        bind_agent_state(*s, router->url(), tid);
        return s;
    }

    // Counts exact matches of the path since the request list was last cleared. The tests compare
    // running totals, so a missing request and an extra one both show.
    std::size_t requests_to(const std::string& path)
    {
        std::size_t n = 0;
        for (const auto& r : router->requests())
            n += r.path == path;
        return n;
    }

    // The prefix picks out calls to the product's API, whichever panel or chat they are for. Paths
    // such as /fixtures and /delays, which the helpers below use to steer the router, don't match
    // it.
    std::size_t panel_requests()
    {
        std::size_t n = 0;
        for (const auto& r : router->requests())
            n += r.path.find("/api/") == 0;
        return n;
    }

    // Sets what the router answers for one panel of one chat. It outlasts router->clear(): several
    // tests set a fixture, clear the requests and still expect the answer.
    void fixture(const std::string& kind, const std::string& tid, const json::value& value)
    {
        router->control("/fixtures", json::object{{"kind", kind}, {"task_id", tid}, {"value", value}});
    }

    void delay(const std::string& path, int ms)
    {
        router->control("/delays", json::object{{"path", path}, {"delay_ms", ms}});
    }

    // Arms one failure of status 500 for a GET on this path. Later requests get the fixture again,
    // which the tests use to show that a session recovers.
    void fail_next(const std::string& path)
    {
        router->answer({{"method", "GET"}, {"path", path}, {"status", 500}, {"json", json::object{{"detail", "boom"}}}});
    }

    // Starts `op` on the loop as a background task.
    common::TaskPtr start(std::function<asio::awaitable<void>()> op)
    {
        // op is destroyed when this method returns, while the task goes on. Pass a plain lambda
        // that returns an awaitable, as the tests do. A lambda that is itself a coroutine would
        // reach for its captures through a closure that no longer exists.
        return on_loop([&] { return common::BackgroundTask::start(loop.executor(), op(), "panel test"); });
    }

    void wait(const common::TaskPtr& task)
    {
        // The task pointer is captured by value, so this wait holds a reference of its own until
        // the task has ended. It is also used on a cancelled task, where it has to return
        // normally.
        on_loop([task]() -> asio::awaitable<void> { co_await task->wait(); });
    }

    // Waits (bounded) until `pred` holds on the test thread.
    template <class F>
    static bool eventually(F pred)
    {
        // Up to 2000 tries 5 ms apart, so about 10 s of real time. The session clocks don't count
        // here, since they move only when a test advances them.
        for (int i = 0; i < 2000; ++i) {
            if (pred())
                return true;
            std::this_thread::sleep_for(5ms);
        }
        // One last look after the final sleep, so that a condition met during it still counts.
        return pred();
    }
};

// This is chat T's path alone. A delay or failure set on it leaves requests for U untouched.
const char* const CONTEXT_PATH = "/api/v1/chat/tasks/T/context";

json::value context_answer(std::int64_t llm)
{
    // The answer carries things the payload must lose or change: "extra" and the bare 3 are
    // dropped, 12.9 becomes 12 and "7" becomes 7. With llm at 0, the payload shows the total of
    // 5000 instead.
    return common::loads(R"({"llm_tokens": )" + std::to_string(llm) +
                         R"(, "total_tokens": 5000, "threshold_tokens": 100000, "extra": 1,
                             "parts": [{"title": "System", "kind": "system", "id": "p1", "approx_tokens": 12.9},
                                       {"title": "Files", "kind": "files", "id": "p2", "approx_tokens": "7"}, 3]})");
}

// --- Context gauge ----------------------------------------------------------------------------

TEST_F(PanelsIntegration, AnIdleRefreshWithinTenSecondsAsksNothingAndAForcedOneResendsTheCache)
{
    fixture("context", "T", context_answer(0));
    auto s = signed_in();
    ctl::ChatControllerPanelsPeer peer{*s};
    // The refresh function is awaited to its end on the loop, so requests and messages can be
    // counted as soon as this returns.
    const auto refresh = [&](bool force) { on_loop([&] { return s->refresh_context(force); }); };

    refresh(false);
    ASSERT_EQ(requests_to(CONTEXT_PATH), 1u);
    auto sent = messages("context");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(dumps(sent[0]),
              R"({"type": "context", "context": {"llm_tokens": 5000, "total_tokens": 5000, "threshold_tokens": 100000, )"
              R"("parts": [{"title": "System", "kind": "system", "id": "p1", "approx_tokens": 12}, )"
              R"({"title": "Files", "kind": "files", "id": "p2", "approx_tokens": 7}]}, "task_id": "T"})");
    // The router's answer never changes for T in this test, so every later message for T has to
    // carry this same payload.
    const json::object payload = sent[0].at("context").as_object();

    // The advance is relative to the step before, and both counts are running totals, so the order
    // of the rows matters.
    struct Step {
        const char* name;
        std::chrono::milliseconds advance;
        bool force;
        bool busy;
        std::size_t requests;  // total so far
        std::size_t messages;  // total so far
    };
    // The age of the last fetch at each step is 3, 3, 9.9, 10, 3, 14, 1 and 0 seconds. While idle,
    // a request goes out only at 10 and 14. While busy, one goes out at 1 and at 0 as well. Force
    // never causes a request; it only makes the session send a payload that hasn't changed.
    const Step steps[] = {
        {"idle, 3 s, unforced: nothing", 3s, false, false, 1, 1},
        {"idle, forced: the cache again", 0s, true, false, 1, 2},
        {"idle, 9.9 s: still the cache", 6900ms, true, false, 1, 3},
        {"idle, 10 s: asks; unchanged, unforced: nothing sent", 100ms, false, false, 2, 3},
        {"the fetch moved the stamp: forced sends the cache", 3s, true, false, 2, 4},
        {"forced after 11 s: asks and sends though unchanged", 11s, true, false, 3, 5},
        {"busy: asks within the 10 s; unchanged, unforced: nothing", 1s, false, true, 4, 5},
        {"busy and forced: asks and sends", 0s, true, true, 5, 6},
    };
    for (const auto& step : steps) {
        frozen.advance(step.advance);
        // Busy or idle is set anew for each step by holding or ending the run. This happens on the
        // loop, where the session's state belongs.
        on_loop([&] { step.busy ? peer.run().hold() : peer.end_run(ctl::RunEndReason::TaskIdle); });
        refresh(step.force);
        EXPECT_EQ(requests_to(CONTEXT_PATH), step.requests) << step.name;
        sent = messages("context");
        ASSERT_EQ(sent.size(), step.messages) << step.name;
        EXPECT_EQ(dumps(sent.back().at("context")), dumps(payload)) << step.name;
    }

    // A fresh stamp of one chat never throttles another.
    fixture("context", "U", json::object{{"total_tokens", 9}});
    // The clock isn't advanced here: T was fetched at this very instant. If the stamp were shared
    // between chats, the unforced refresh of U that follows would ask nothing.
    on_loop([&] {
        peer.end_run(ctl::RunEndReason::TaskIdle);
        peer.state()->task_id = "U";
    });
    refresh(false);
    EXPECT_EQ(requests_to("/api/v1/chat/tasks/U/context"), 1u);
    sent = messages("context");
    EXPECT_EQ(dumps(sent.back()), R"({"type": "context", "context": {"llm_tokens": 9, "total_tokens": 9, )"
                                  R"("threshold_tokens": 0, "parts": []}, "task_id": "U"})");
    // T's payload is still held while U is the active chat, so coming back to T needs no fetch to
    // show its gauge.
    ASSERT_NE(peer.context_payload("T"), nullptr);
    EXPECT_EQ(dumps(*peer.context_payload("T")), dumps(payload));
    // Each chat keeps its own signature: once the stamps are old, an
    // unforced refresh of either asks and, the answer unchanged, sends nothing.
    frozen.advance(10s);
    refresh(false);
    EXPECT_EQ(requests_to("/api/v1/chat/tasks/U/context"), 2u);
    on_loop([&] { peer.state()->task_id = "T"; });
    refresh(false);
    EXPECT_EQ(requests_to(CONTEXT_PATH), 6u);
    // Six messages from the steps for T and one for U. The two requests after the last advance add
    // none, since both answers match their own chat's signature.
    EXPECT_EQ(messages("context").size(), 7u);
}

TEST_F(PanelsIntegration, TheContextPollSendsOnlyChangedPayloadsAndOutlivesAFailedPass)
{
    fixture("context", "T", context_answer(100));
    // The poll sleeps on the session's clock, so this test needs the crawling one; the frozen
    // clock must not be slept on.
    auto s = signed_in("T", nullptr, &crawl);
    ctl::ChatControllerPanelsPeer peer{*s};
    // The debug level is needed to see the line that a failed pass leaves, which the end of the
    // test looks for.
    common::testing::LogCapture logs(64, spdlog::level::debug);
    on_loop([&] { peer.start_context_poll(); });
    // Each pass ends in a 30 s sleep: the count of sleeps is the count of passes.
    const auto passes_done = [&](std::size_t n) { return eventually([&] { return crawl.sleeps().size() >= n; }); };

    // A pass is made even with polling off: it reaches its sleep without asking the router. That
    // is why the count of passes below starts at 1.
    ASSERT_TRUE(passes_done(1));
    EXPECT_EQ(crawl.sleeps()[0], std::chrono::duration_cast<common::Clock::Duration>(30s));
    EXPECT_EQ(panel_requests(), 0u) << "polling is off";

    struct Pass {
        const char* name;
        std::optional<json::value> answer;  // set before the pass
        std::size_t requests;
        std::size_t messages;
    };
    // Each pass asks once, so the requests rise by one per row, even in the row that fails. The
    // failure comes while the answer is being reduced, after the request. The last row shows that
    // the loop goes on and sends 200 as a change from 100.
    const Pass passes[] = {
        {"enabled: asks and sends", std::nullopt, 1, 1},
        {"unchanged: asks, sends nothing", std::nullopt, 2, 1},
        {"an approx_tokens of \"abc\": the pass fails", common::loads(R"({"parts": [{"approx_tokens": "abc"}]})"), 3, 1},
        {"changed: sent", context_answer(200), 4, 2},
    };
    // Switching the poll on doesn't cut the running sleep short. The first request comes only once
    // the clock is advanced by the 30 s the task is waiting for.
    on_loop([&] { peer.set_context_poll(true); });
    std::size_t pass_count = 1;
    for (const auto& pass : passes) {
        // The new answer has to be in place before the clock moves, because advancing it is what
        // starts the next pass.
        if (pass.answer)
            fixture("context", "T", *pass.answer);
        crawl.advance(30s);
        // A further sleep on record means that the pass is over, including any message it sent.
        // Only then are the counts final.
        ASSERT_TRUE(passes_done(++pass_count)) << pass.name;
        EXPECT_EQ(requests_to(CONTEXT_PATH), pass.requests) << pass.name;
        EXPECT_EQ(messages("context").size(), pass.messages) << pass.name;
    }
    EXPECT_NE(logs.text().find("context poll: "), std::string::npos);
    EXPECT_EQ(dumps(messages("context").back().at("context").at("llm_tokens")), "200");
}

TEST_F(PanelsIntegration, AContextAnswerAfterAChatSwitchIsDropped)
{
    fixture("context", "T", context_answer(0));
    auto s = signed_in();
    ctl::ChatControllerPanelsPeer peer{*s};
    // Holds T's answer back for 1.5 s of real time, which leaves room to switch chats while the
    // request is open.
    delay(CONTEXT_PATH, 1500);
    auto task = start([&] { return s->refresh_context(true); });
    on_loop([&] { peer.state()->task_id = "U"; });
    wait(task);
    // The one request went to T's path, so the refresh had already settled on T before the switch
    // to U.
    EXPECT_EQ(requests_to(CONTEXT_PATH), 1u);
    EXPECT_TRUE(messages("context").empty());
    EXPECT_EQ(peer.context_payload("T"), nullptr);
    EXPECT_EQ(peer.context_payload("U"), nullptr);
    // Nor was its signature kept: back on T, an unforced refresh with the
    // same answer asks and sends it.
    delay(CONTEXT_PATH, 0);
    on_loop([&] { peer.state()->task_id = "T"; });
    on_loop([&] { return s->refresh_context(false); });
    // The clock hasn't moved since the dropped answer, so this second request also shows that the
    // dropped fetch doesn't throttle the next one.
    EXPECT_EQ(requests_to(CONTEXT_PATH), 2u);
    EXPECT_EQ(messages("context").size(), 1u);
}

TEST_F(PanelsIntegration, AContextRefreshWithoutAUsableChatOrAnswerSendsNothing)
{
    common::testing::LogCapture logs(64, spdlog::level::debug);
    // A null log means that no log text is checked. By default a case has a state, so only the "no
    // state" row needs to turn it off.
    struct Case {
        const char* name;
        std::string tid;
        bool agent;
        bool state = true;
        const char* log = nullptr;
    };
    // A draft, a signed-out session and a missing state end the refresh before any request. The
    // unusable ids end it too, but as a failed fetch that is logged: such an id must never become
    // part of a request path.
    const Case cases[] = {
        {"draft chat", "draft:abc", true},
        {"signed out", "T", false},
        {"no state", "T", true, false},
        {"router failure", "T", true, true, "get_task_context(T) failed: "},
        {"path id", "../x", true, true, "get_task_context(../x) failed: "},
        {"nested id", "a/b", true, true, "get_task_context(a/b) failed: "},
        {"10 KB id", std::string(10240, 'k'), true, true, "failed: "},
    };
    for (const auto& c : cases) {
        const bool router_failure = std::string(c.name) == "router failure";
        if (router_failure)
            fail_next(CONTEXT_PATH);
        auto s = c.agent ? signed_in(c.tid) : make();
        ctl::ChatControllerPanelsPeer peer{*s};
        // Signing out and dropping the state come after the session is made. Both are done on the
        // loop, before the refresh under test.
        on_loop([&] {
            if (!c.agent)
                signed_out(peer, c.tid);
            if (!c.state)
                peer.state().reset();
        });
        router->clear();
        on_loop([&] { return s->refresh_context(true); });
        // The failing router is the only case in which a request leaves the session. In the other
        // rows the id or the state is ruled out first.
        EXPECT_EQ(panel_requests(), router_failure ? 1u : 0u) << c.name;
        EXPECT_TRUE(messages("context").empty()) << c.name;
        // Looked up under the stripped id. Even a forced refresh leaves no entry behind when there
        // was nothing usable to show.
        EXPECT_EQ(peer.context_payload(common::strip(c.tid)), nullptr) << c.name;
        if (c.log)
            EXPECT_NE(logs.text().find(c.log), std::string::npos) << c.name;
    }
    // After the failure the next refresh asks again and sends.
    fixture("context", "T", context_answer(0));
    auto s = signed_in("T");
    on_loop([&] { return s->refresh_context(false); });
    EXPECT_EQ(messages("context").size(), 1u);
}

// A long chat's answer lists a part for every message and tool result, so
// it grows with every run: what the session keeps and what the tab is sent
// stay within the window, with the totals as the router gave them.
TEST_F(PanelsIntegration, ALongChatsGaugeKeepsAWindowOfItsPartsAndTheRoutersTotals)
{
    // Far above the window, so nearly the whole list has to be folded. The leading merged part
    // uses one place, which leaves CONTEXT_PARTS_MAX - 1 places for single parts; everything
    // before those is folded.
    constexpr std::size_t LISTED = 5000;
    const std::size_t folded = LISTED - (ctl::CONTEXT_PARTS_MAX - 1);
    json::array listed;
    std::int64_t folded_tokens = 0;
    for (std::size_t i = 0; i < LISTED; ++i) {
        // The tokens run from 0 to 6 and repeat, so the expected sum depends on exactly which
        // parts were folded and not only on how many.
        const auto tokens = static_cast<std::int64_t>(i % 7);
        listed.push_back(json::object{
            {"title", "User message"}, {"kind", "message"}, {"id", "m-" + std::to_string(i)}, {"approx_tokens", tokens}});
        if (i < folded)
            folded_tokens += tokens;
    }
    fixture("context", "T",
            json::object{{"llm_tokens", 98765}, {"total_tokens", 99999}, {"threshold_tokens", 100000},
                         {"parts", std::move(listed)}});
    auto s = signed_in();
    ctl::ChatControllerPanelsPeer peer{*s};
    on_loop([&] { return s->refresh_context(true); });

    const auto sent = messages("context");
    ASSERT_EQ(sent.size(), 1u);
    const json::object& context = sent[0].at("context").as_object();
    // All 5000 parts add up to 14995 tokens, while the router says 98765 and 99999. These checks
    // fail if the totals are ever computed from the parts.
    EXPECT_EQ(context.at("llm_tokens"), 98765);
    EXPECT_EQ(context.at("total_tokens"), 99999);
    EXPECT_EQ(context.at("threshold_tokens"), 100000);
    const json::array& parts = context.at("parts").as_array();
    ASSERT_EQ(parts.size(), ctl::CONTEXT_PARTS_MAX);
    EXPECT_EQ(dumps(parts.front()), R"({"title": ")" + std::to_string(folded) +
                                        R"( earlier parts", "kind": "earlier", "id": "", "approx_tokens": )" +
                                        std::to_string(folded_tokens) + ", \"count\": " + std::to_string(folded) + "}");
    // Place 0 is the merged part, so place i holds part folded + i - 1. The last place,
    // CONTEXT_PARTS_MAX - 1, then comes out as m-4999, the newest part, with no gap and none
    // repeated.
    for (std::size_t i = 1; i < parts.size(); ++i)
        ASSERT_EQ(parts[i].at("id"), json::value("m-" + std::to_string(folded + i - 1))) << i;
    // What the session holds for the chat (and a tab shown it later gets) is
    // the same window.
    ASSERT_NE(peer.context_payload("T"), nullptr);
    EXPECT_EQ(dumps(*peer.context_payload("T")), dumps(context));
    // Ties the length of the signature to the window, at under 100 characters a part on average,
    // and not to the 5000 parts of the answer.
    EXPECT_LT(ctl::context_payload_signature(*peer.context_payload("T")).size(), 100u * ctl::CONTEXT_PARTS_MAX);
}

// --- Todos and plan ---------------------------------------------------------------------------

// The two panels side by side: what tells them apart in the tests.
struct Side {
    const char* kind;    // fixture kind and message type
    const char* path;    // the router path of chat T
    const char* member;  // member of the answer
    json::value answer;  // a fixture answer with content
    const char* shown;   // what the message shows of it
    std::function<asio::awaitable<void>(ctl::ChatController&, std::string)> refresh;
};

std::vector<Side> sides()
{
    return {
        {"todo", "/api/v1/chat/tasks/T/todo", "items",
         common::loads(R"({"items": [{"content": "a", "status": "completed"}, 5, {"text": " b "}, {"content": "  "}]})"),
         R"({"type": "todos", "items": [{"id": "todo-1", "content": "a", "status": "completed"}, )"
         R"({"id": "todo-3", "content": "b", "status": "pending"}], "completed": 1, "remaining": 1, "total": 2, )"
         R"("task_id": "T"})",
         [](ctl::ChatController& c, std::string tid) { return c.refresh_todos(std::move(tid)); }},
        {"plan", "/api/v1/chat/tasks/T/plan", "plan",
         common::loads(R"({"plan": {"plan_id": " p1 ", "status": "PLAN_STATUS_APPROVED", "body": "do it"}})"),
         R"({"type": "plan", "plan": {"plan_id": "p1", "status": "approved", "body": "do it", )"
         R"("goal": {"goal": "", "acceptance": [], "status": "active"}, "updated_at": "", "approved_at": "", )"
         R"("executed_run_id": ""}, "has_content": true, "task_id": "T"})",
         [](ctl::ChatController& c, std::string tid) { return c.refresh_plan(std::move(tid)); }},
    };
}

std::string type_of(const Side& side) { return std::string(side.kind) == "todo" ? "todos" : "plan"; }

// Unlike the gauge, these panels send a message on every refresh. The throttle decides only
// whether the router is asked first or the held value is sent as it is.
TEST_F(PanelsIntegration, TodosAndPlanAreFetchedThenThrottledForTenSecondsWhileIdle)
{
    for (const Side& side : sides()) {
        fixture(side.kind, "T", side.answer);
        auto s = signed_in();
        ctl::ChatControllerPanelsPeer peer{*s};
        // Both panels run in one test, each with a session of its own. Messages and requests are
        // dropped here so that the second round starts from zero.
        forget_messages();
        router->clear();
        // The blank id stands for the active chat, which is T here.
        const auto refresh = [&] { on_loop([&] { return side.refresh(*s, ""); }); };

        refresh();
        ASSERT_EQ(requests_to(side.path), 1u) << side.kind;
        ASSERT_EQ(messages(type_of(side)).size(), 1u) << side.kind;
        EXPECT_EQ(dumps(messages(type_of(side)).back()), side.shown) << side.kind;
        // What the session holds for the active chat must equal what it sent, so a later resend
        // from memory shows the same thing.
        const json::value held = std::string(side.kind) == "todo" ? json::value(peer.todos()) : json::value(peer.plan());
        EXPECT_EQ(dumps(held), dumps(messages(type_of(side)).back().at(side.member))) << side.kind;

        struct Step {
            std::chrono::milliseconds advance;
            bool busy;
            std::size_t requests;
        };
        // The age at each step is 3, 3, 3, 9.9 and 10 seconds. The second step asks only because a
        // run is busy, and that fetch restarts the age. Without the restart, the fourth step would
        // be at 12.9 s and would ask.
        const Step steps[] = {
            {3s, false, 1},      // cached list, no request
            {0s, true, 2},       // busy: asks
            {3s, false, 2},      // the busy fetch stamped anew
            {6900ms, false, 2},  // 9.9 s
            {100ms, false, 3},   // 10 s: not strictly less
        };
        std::size_t sent = 1;
        for (const auto& step : steps) {
            frozen.advance(step.advance);
            on_loop([&] { step.busy ? peer.run().hold() : peer.end_run(ctl::RunEndReason::TaskIdle); });
            refresh();
            EXPECT_EQ(requests_to(side.path), step.requests) << side.kind << " +" << step.advance.count();
            const auto msgs = messages(type_of(side));
            ASSERT_EQ(msgs.size(), ++sent) << side.kind;
            EXPECT_EQ(dumps(msgs.back()), side.shown) << side.kind;
        }
        on_loop([&] { peer.end_run(ctl::RunEndReason::TaskIdle); });
    }
}

// The order is push, failed fetch, good fetch, throttled call, all at one instant of the frozen
// clock. Only a good fetch may hold back the next request; if a failure did so too, a single error
// would keep the panel stale for 10 s.
TEST_F(PanelsIntegration, AFailingFetchShowsTheFallbackAndNeverArmsTheThrottle)
{
    common::testing::LogCapture logs(64, spdlog::level::debug);
    for (const Side& side : sides()) {
        auto s = signed_in();
        ctl::ChatControllerPanelsPeer peer{*s};
        forget_messages();
        router->clear();
        // A push is what the fallback shows; it is no fetch.
        const json::value pushed = side.answer.at(side.member);
        on_loop([&]() -> asio::awaitable<void> {
            if (std::string(side.kind) == "todo")
                co_await peer.set_todos(pushed, "T");
            else
                co_await peer.set_plan(pushed, "T");
        });
        fail_next(side.path);
        on_loop([&] { return side.refresh(*s, "T"); });
        // The request goes out right after the push, so a pushed value doesn't count as fresh.
        EXPECT_EQ(requests_to(side.path), 1u) << side.kind;
        auto msgs = messages(type_of(side));
        // One message from the push and one from the failed refresh. Both show the same content,
        // so an error on the router doesn't blank the panel.
        ASSERT_EQ(msgs.size(), 2u) << side.kind;
        EXPECT_EQ(dumps(msgs[1]), side.shown) << side.kind;
        EXPECT_NE(logs.text().find(std::string("get_") + side.kind + " failed: "), std::string::npos) << side.kind;
        // The next call, at once, asks again: the failure stamped nothing.
        fixture(side.kind, "T", json::object{});
        on_loop([&] { return side.refresh(*s, "T"); });
        EXPECT_EQ(requests_to(side.path), 2u) << side.kind;
        // That fetch did: the one after it, still idle, asks nothing.
        on_loop([&] { return side.refresh(*s, "T"); });
        EXPECT_EQ(requests_to(side.path), 2u) << side.kind;
    }
}

// An answer that arrives but has no usable content counts as a success: it clears what the chat
// had and arms the throttle. A failed request, by contrast, keeps the old content.
TEST_F(PanelsIntegration, AnAnswerWithoutItsMemberStoresTheEmptyValue)
{
    struct Case {
        const char* kind;
        const char* answer;
        const char* shown;  // the message without its task_id
    };
    const char* const empty_plan = R"({"type": "plan", "plan": {"plan_id": "", "status": "draft", "body": "", )"
                                   R"("goal": {"goal": "", "acceptance": [], "status": "active"}, "updated_at": "", )"
                                   R"("approved_at": "", "executed_run_id": ""}, "has_content": false})";
    const char* const empty_todos = R"({"type": "todos", "items": [], "completed": 0, "remaining": 0, "total": 0})";
    const Case cases[] = {
        {"todo", R"({})", empty_todos},
        {"todo", R"({"items": {"content": "a"}})", empty_todos},
        {"todo", R"([{"content": "a"}])", empty_todos},
        {"todo", R"({"items": [1, "x", null]})", empty_todos},
        {"plan", R"({})", empty_plan},
        {"plan", R"({"plan": "{\"plan_id\": \"p\"}"})", empty_plan},
        {"plan", R"({"plan": [1]})", empty_plan},
        {"plan", R"({"plan": {"goal": {"goal": "g"}}})",
         R"({"type": "plan", "plan": {"plan_id": "", "status": "draft", "body": "", )"
         R"("goal": {"goal": "g", "acceptance": [], "status": "active"}, "updated_at": "", )"
         R"("approved_at": "", "executed_run_id": ""}, "has_content": false})"},
    };
    for (const auto& c : cases) {
        auto s = signed_in();
        ctl::ChatControllerPanelsPeer peer{*s};
        const bool todo = std::string(c.kind) == "todo";
        // An earlier list or plan of the chat is replaced.
        on_loop([&]() -> asio::awaitable<void> {
            // The old value makes sure that an empty result comes from the new answer and not from
            // a chat that was empty all along.
            if (todo)
                co_await peer.set_todos(common::loads(R"([{"content": "old"}])"), "T");
            else
                co_await peer.set_plan(common::loads(R"({"plan_id": "old"})"), "T");
        });
        fixture(c.kind, "T", common::loads(c.answer));
        forget_messages();
        on_loop([&] { return todo ? s->refresh_todos("T") : s->refresh_plan("T"); });
        // Read without a type, so a message of any other kind would also break the count of one.
        auto msgs = messages();
        ASSERT_EQ(msgs.size(), 1u) << c.answer;
        EXPECT_EQ(msgs[0].at("task_id").as_string(), "T");
        msgs[0].erase("task_id");
        EXPECT_EQ(dumps(msgs[0]), c.shown) << c.answer;
        // The chat's own entry holds the empty value as well: the next
        // refresh, held back by the throttle, sends what the entry holds.
        forget_messages();
        on_loop([&] { return todo ? s->refresh_todos("T") : s->refresh_plan("T"); });
        msgs = messages();
        ASSERT_EQ(msgs.size(), 1u) << c.answer;
        msgs[0].erase("task_id");
        EXPECT_EQ(dumps(msgs[0]), c.shown) << c.answer;
        if (todo) {
            // After the resend, the active value has to be empty too: both it and the chat's own
            // entry were replaced.
            EXPECT_TRUE(peer.todos().empty()) << c.answer;
        } else {
            EXPECT_EQ(dumps(peer.plan()), dumps(msgs[0].at("plan")));
            EXPECT_FALSE(ctl::plan_has_content(peer.plan())) << c.answer;
        }
    }
    // One request a case: the second refreshes asked nothing.
    EXPECT_EQ(panel_requests(), std::size(cases));
}

// Without a usable chat and client, a refresh still sends one message, built from memory. It shows
// the asked chat's own entry if there is one. The active value is used only when the asked id is
// blank.
TEST_F(PanelsIntegration, DraftsSignedOutAndStatelessSessionsShowTheFallbackWithoutARequest)
{
    for (const Side& side : sides()) {
        const bool todo = std::string(side.kind) == "todo";
        const json::value pushed = side.answer.at(side.member);
        struct Case {
            const char* name;
            std::string state_tid;  // "-": no state
            bool agent;
            std::string asked;
            bool cached_for_asked;  // the per-chat entry of the asked chat, else only the active value
            bool shows_content;
        };
        // The id " draft:xyz " is padded to show that the message carries the trimmed id. The two
        // signed-out rows hold the same active value: a blank id shows it, while U gets an empty
        // panel and not the content of another chat.
        const Case cases[] = {
            {"draft with its entry", "T", true, "draft:abc", true, true},
            {"draft without one", "T", true, " draft:xyz ", false, false},
            {"signed out, active value", "T", false, "", false, true},
            {"signed out, other chat", "T", false, "U", false, false},
            {"no state", "-", true, "", false, true},
        };
        for (const auto& c : cases) {
            auto s = c.agent ? signed_in(c.state_tid) : make();
            ctl::ChatControllerPanelsPeer peer{*s};
            on_loop([&]() -> asio::awaitable<void> {
                if (!c.agent)
                    signed_out(peer, c.state_tid);
                if (c.cached_for_asked) {
                    if (todo)
                        co_await peer.set_todos(pushed, c.asked);
                    else
                        co_await peer.set_plan(pushed, c.asked);
                } else {
                    // The active value alone: pushed while the session was on
                    // another chat, which it left without clearing it.
                    const std::string chat = peer.state()->task_id;
                    // The field is set directly, without the session's own way of changing chats,
                    // so the active value stays when the old id is put back. The push with a blank
                    // id also files an entry under "elsewhere", so T itself has none.
                    peer.state()->task_id = "elsewhere";
                    if (todo)
                        co_await peer.set_todos(pushed, "");
                    else
                        co_await peer.set_plan(pushed, "");
                    peer.state()->task_id = chat;
                }
                // Has to come last, because the push above still reads and writes the chat id in
                // the state.
                if (c.state_tid == "-")
                    peer.state().reset();
            });
            forget_messages();
            router->clear();
            on_loop([&] { return side.refresh(*s, c.asked); });
            EXPECT_EQ(panel_requests(), 0u) << side.kind << ": " << c.name;
            const auto msgs = messages();
            ASSERT_EQ(msgs.size(), 1u) << side.kind << ": " << c.name;
            const json::object& m = msgs[0];
            const bool content = todo ? !m.at("items").as_array().empty() : m.at("has_content").as_bool();
            EXPECT_EQ(content, c.shows_content) << side.kind << ": " << c.name;
            // Without a state the message carries no task_id.
            EXPECT_EQ(m.contains("task_id"), c.state_tid != "-") << side.kind << ": " << c.name;
            // A blank request is answered for the active chat T; any other is tagged with the
            // trimmed id that was asked for.
            if (m.contains("task_id"))
                EXPECT_EQ(m.at("task_id").as_string(), c.asked.empty() ? "T" : common::strip(c.asked));
        }
    }
}

// Two outcomes of an open fetch. After a chat switch, the answer still belongs to the chat it was
// asked for and is stored, stamped and sent with that id. After a cancel, the session must look as
// if the fetch had never begun.
TEST_F(PanelsIntegration, ALateAnswerIsStoredUnderItsOwnChatAndACancelledFetchLeavesNothing)
{
    for (const Side& side : sides()) {
        const bool todo = std::string(side.kind) == "todo";
        fixture(side.kind, "T", side.answer);
        delay(side.path, 1500);
        auto s = signed_in();
        ctl::ChatControllerPanelsPeer peer{*s};
        forget_messages();

        // The user switches to U while T's answer is on its way.
        auto task = start([&] { return side.refresh(*s, "T"); });
        // The delay of 1.5 s set above keeps T's answer out until this switch has been made.
        on_loop([&] { peer.state()->task_id = "U"; });
        wait(task);
        auto msgs = messages();
        ASSERT_EQ(msgs.size(), 1u) << side.kind;
        EXPECT_EQ(dumps(msgs[0]), side.shown) << side.kind;
        // U is active now, and T's content must not show up as U's. The message itself is still
        // sent, since its task_id lets the receiver tell the chats apart.
        EXPECT_TRUE(todo ? peer.todos().empty() : peer.plan().empty()) << side.kind;
        // The answer was stamped and kept under T: a refresh of T, idle and
        // at once, asks nothing and shows it though T is no longer active.
        forget_messages();
        on_loop([&] { return side.refresh(*s, "T"); });
        EXPECT_EQ(requests_to(side.path), 1u) << side.kind;
        msgs = messages();
        ASSERT_EQ(msgs.size(), 1u) << side.kind;
        EXPECT_EQ(dumps(msgs[0]), side.shown) << side.kind;

        // A fetch cancelled while it waits: nothing sent, stored or stamped.
        auto s2 = signed_in();
        ctl::ChatControllerPanelsPeer peer2{*s2};
        forget_messages();
        router->clear();
        auto cancelled = start([&] { return side.refresh(*s2, "T"); });
        // Cancels only once the request has reached the router, so the cancel hits a fetch that is
        // waiting for its answer and not one that has yet to begin.
        ASSERT_TRUE(eventually([&] { return requests_to(side.path) == 1; })) << side.kind;
        on_loop([&] { cancelled->cancel(); });
        wait(cancelled);
        EXPECT_TRUE(messages().empty()) << side.kind;
        // Nothing kept: signed out, a refresh shows what T holds, and that is
        // empty. Nothing stamped: signed in again, the next refresh asks and
        // shows the answer.
        delay(side.path, 0);
        // Signing out makes the next refresh show memory without a request. It is the way to look
        // at T's entry without filling it.
        on_loop([&] { signed_out(peer2, "T"); });
        on_loop([&] { return side.refresh(*s2, "T"); });
        // Puts an agent client back on the same session, so the refresh after it can ask the
        // router again.
        bind_agent_state(*s2, router->url(), "T");
        on_loop([&] { return side.refresh(*s2, "T"); });
        msgs = messages();
        ASSERT_EQ(msgs.size(), 2u) << side.kind;
        // The first message is the signed-out look into memory, which has to be empty. The second
        // comes from a new request, sent although the clock has stood still.
        EXPECT_EQ(todo ? !msgs[0].at("items").as_array().empty() : msgs[0].at("has_content").as_bool(), false)
            << side.kind;
        EXPECT_EQ(dumps(msgs[1]), side.shown) << side.kind;
    }
}

TEST_F(PanelsIntegration, APushForAnotherChatIsStoredAndSentTaggedWithThatChat)
{
    auto s = signed_in();
    ctl::ChatControllerPanelsPeer peer{*s};
    on_loop([&]() -> asio::awaitable<void> {
        // The padded id is trimmed before it is used as a key or a tag: the entry is found again
        // as "U" below.
        co_await peer.set_todos(common::loads(R"([{"content": "u1"}])"), " U ");
        co_await peer.set_plan(common::loads(R"({"plan_id": "pu"})"), "U");
        co_await peer.set_todos(json::value("not a list"), "");
    });
    const auto msgs = messages();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].at("task_id").as_string(), "U");
    EXPECT_EQ(msgs[0].at("total").as_int64(), 1);
    EXPECT_EQ(msgs[1].at("task_id").as_string(), "U");
    EXPECT_TRUE(msgs[1].at("has_content").as_bool());
    // The plan went to U while T was active, so T's plan stays empty.
    EXPECT_TRUE(peer.plan().empty());
    // A blank chat id is the active chat; anything but a list clears it.
    EXPECT_EQ(msgs[2].at("task_id").as_string(), "T");
    EXPECT_EQ(msgs[2].at("total").as_int64(), 0);
    EXPECT_TRUE(peer.todos().empty());
    // What each chat keeps is what a refresh shows signed out.
    on_loop([&] { signed_out(peer, "T"); });
    // Shows what is kept for a chat by refreshing it signed out. Earlier messages are dropped
    // first, so the single one left is the answer. If none came, an empty object is returned,
    // which avoids indexing an empty list.
    const auto kept = [&](bool todo, const std::string& tid) {
        forget_messages();
        on_loop([&] { return todo ? s->refresh_todos(tid) : s->refresh_plan(tid); });
        const auto shown = messages();
        EXPECT_EQ(shown.size(), 1u) << tid;
        return shown.empty() ? json::object() : shown[0];
    };
    EXPECT_EQ(kept(false, "U").at("plan").at("plan_id").as_string(), "pu");
    EXPECT_EQ(kept(true, "U").at("total").as_int64(), 1);
    EXPECT_EQ(kept(true, "T").at("total").as_int64(), 0);
}

// --- Cached panels --------------------------------------------------------------------------

TEST_F(PanelsIntegration, WithoutACachedListThePlaceholderIsTitledFromTheTranscriptHead)
{
    // One row of more than 300000 characters pushes the user's message out of the part of the file
    // that is read for the title. The title then stays "Chat", though a user row exists further
    // on.
    const std::string big_prefix =
        std::string(R"({"kind": "bubble", "run_id": "r0", "bubble": {"content": ")") + std::string(300000, 'x') + "\"}}\n";
    struct Case {
        const char* name;
        std::string lines;  // empty: no transcript file
        std::string title;
    };
    // Runs of spaces and line breaks become one space and the ends are trimmed. A message of 60
    // letters is cut to 45 and gets an ellipsis. A user row with no text gives no title, so the
    // fallback is used.
    const Case cases[] = {
        {"no transcript", "", "Chat"},
        {"an empty transcript", "\n", "Chat"},
        {"first user message", R"({"kind": "user", "text": "  Fix   the\nbuild  "})" "\n", "Fix the build"},
        {"a long first message",
         R"({"kind": "user", "text": ")" + std::string(60, 'w') + "\"}\n",
         std::string(45, 'w') + "\u2026"},
        {"a user row with only an attachment", R"({"kind": "user", "text": "", "attachments": [{"name": "a.png"}]})" "\n",
         "Chat"},
        {"no user row within the head window", big_prefix + R"({"kind": "user", "text": "late"})" "\n", "Chat"},
    };
    for (const auto& c : cases) {
        // The root is the same for every case, so the transcript of the case before has to go
        // first.
        fs::remove_all(root / ".plimo");
        if (!c.lines.empty())
            transcript("T", c.lines);
        // Wraps the real store on the same folder and counts what is read through it.
        auto recording = std::make_shared<control_test::RecordingStore>(std::make_shared<ctl::LocalMetaStore>(root));
        auto s = signed_in("T", recording);
        forget_messages();
        router->clear();
        on_loop([&] { return s->emit_cached_panels(); });
        const auto msgs = messages();
        ASSERT_EQ(msgs.size(), 3u) << c.name;
        EXPECT_EQ(msgs[0].at("type").as_string(), "todos");
        EXPECT_EQ(msgs[1].at("type").as_string(), "plan");
        json::object placeholder = msgs[2];
        placeholder.erase("task_id");
        // The placeholder names only the active chat and is marked chats_partial, so it can be
        // told from a full list.
        EXPECT_EQ(dumps(placeholder),
                  dumps(json::object{{"type", "chats"},
                                     {"chats", json::array{json::object{
                                                   {"task_id", "T"}, {"title", c.title}, {"updated_at", ""}, {"status", ""}}}},
                                     {"active_task_id", "T"},
                                     {"chats_partial", true}}))
            << c.name;
        EXPECT_EQ(panel_requests(), 0u) << c.name;
        // One read of the transcript at most. Building the placeholder must stay cheap however
        // long the chat has grown.
        EXPECT_LE(recording->content_reads.load(), 1) << c.name;
    }
}

TEST_F(PanelsIntegration, CachedPanelsAreResentFromMemoryInOrder)
{
    transcript("T", R"({"kind": "user", "text": "hello"})" "\n");
    auto recording = std::make_shared<control_test::RecordingStore>(std::make_shared<ctl::LocalMetaStore>(root));
    // T's gauge as the router gives it; U's is the router's own answer.
    const json::value gauge = json::object{{"llm_tokens", 1}};
    fixture("context", "T", gauge);
    struct Case {
        const char* name;
        const char* context_chat;  // whose payload is cached; null: none
        bool list_cached;  // a list built (as a tab's request builds it) and cached
        std::vector<std::string> types;
    };
    const Case cases[] = {
        {"nothing cached", nullptr, false, {"todos", "plan", "chats"}},
        {"context of another chat only", "U", false, {"todos", "plan", "chats"}},
        {"everything cached", "T", true, {"todos", "plan", "context", "chats"}},
    };
    for (const auto& c : cases) {
        // Each case on a session of its own: the gauge it holds is only the
        // one its case fetched, while the session was on that chat.
        auto s = signed_in("T", recording);
        ctl::ChatControllerPanelsPeer peer{*s};
        on_loop([&]() -> asio::awaitable<void> {
            co_await peer.set_todos(common::loads(R"([{"content": "a", "status": "completed"}])"), "T");
            co_await peer.set_plan(common::loads(R"({"plan_id": "p"})"), "T");
            if (c.context_chat) {
                // A refresh of the gauge always works on the active chat, so the session is moved
                // to the wanted chat and then back to T. For U this leaves a payload that must not
                // be shown on T.
                peer.state()->task_id = c.context_chat;
                co_await s->refresh_context(true);
                peer.state()->task_id = "T";
            }
            // Either builds and caches the full list, or makes sure that none is cached, which
            // forces the placeholder.
            if (c.list_cached)
                co_await s->chats().emit(true, "T");
            else
                s->chats().invalidate();
        });
        // The build's clean-up pass reads transcripts of its own: it ends first.
        ASSERT_TRUE(eventually([&] { return on_loop([&] { return !common::is_running(s->chats().gc_task()); }); }));
        const std::optional<json::object> list = on_loop([&] { return s->chats().cached(); });
        ASSERT_EQ(list.has_value(), c.list_cached) << c.name;
        forget_messages();
        router->clear();
        // The recording store is shared by all cases, so its count is compared with this starting
        // point and not with zero.
        const int reads_before = recording->content_reads.load();
        on_loop([&] { return s->emit_cached_panels(); });
        const auto msgs = messages();
        std::vector<std::string> types;
        for (const auto& m : msgs)
            types.emplace_back(m.at("type").as_string());
        EXPECT_EQ(types, c.types) << c.name;
        EXPECT_EQ(panel_requests(), 0u) << c.name;
        for (const auto& m : msgs)
            EXPECT_EQ(m.at("task_id").as_string(), "T") << c.name;
        EXPECT_EQ(msgs[0].at("completed").as_int64(), 1) << c.name;
        EXPECT_TRUE(msgs[1].at("has_content").as_bool()) << c.name;
        if (c.list_cached) {
            EXPECT_EQ(recording->content_reads.load(), reads_before) << "a cached list reads no transcript";
            json::object last = msgs.back();
            last.erase("task_id");
            json::object cached = *list;
            cached.erase("task_id");
            // With a list cached, the resend is that same list apart from the task_id, and no
            // partial placeholder is built.
            EXPECT_EQ(dumps(last), dumps(cached));
            EXPECT_EQ(last.at("chats").at(0).at("title").as_string(), "hello");
            // Place 2 holds the context only in this case; in the other two it holds the chats.
            EXPECT_EQ(dumps(msgs[2].at("context")), dumps(ctl::context_ui_payload(gauge)));
        } else {
            EXPECT_TRUE(msgs.back().at("chats_partial").as_bool()) << c.name;
            EXPECT_EQ(msgs.back().at("chats").at(0).at("title").as_string(), "hello") << c.name;
        }
    }
}

// With no state at all, the messages carry no task_id and the active chat is blank. No title is
// needed then, so the store isn't called even once.
TEST_F(PanelsTest, AFreshSessionSendsEmptyPanelsAndAnEmptyPlaceholder)
{
    auto recording = std::make_shared<control_test::RecordingStore>(std::make_shared<ctl::LocalMetaStore>(root));
    auto s = make(recording);
    on_loop([&] { return s->emit_cached_panels(); });
    const auto msgs = messages();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(dumps(msgs[0]), R"({"type": "todos", "items": [], "completed": 0, "remaining": 0, "total": 0})");
    EXPECT_EQ(dumps(msgs[1]), dumps(ctl::plan_envelope(json::object{})));
    EXPECT_EQ(dumps(msgs[2]), R"({"type": "chats", "chats": [], "active_task_id": "", "chats_partial": true})");
    EXPECT_EQ(recording->calls.load(), 0);
}

// The id would become part of a file name, so it is checked before the store reads any content.
// The first two ids contain a slash, and the third is 10240 characters long. The error reaches the
// caller and no placeholder is sent.
TEST_F(PanelsTest, AnActiveIdThatNamesNoFileFailsThePlaceholderAndReadsNothing)
{
    for (const std::string& tid : {std::string("../x"), std::string("a/b"), std::string(10240, 'k')}) {
        auto recording = std::make_shared<control_test::RecordingStore>(std::make_shared<ctl::LocalMetaStore>(root));
        auto s = make(recording);
        ctl::ChatControllerPanelsPeer peer{*s};
        on_loop([&] { signed_out(peer, tid); });
        forget_messages();
        // Only the first 8 characters go into the failure text, which keeps the 10 KB id out of
        // it.
        EXPECT_THROW(on_loop([&] { return s->emit_cached_panels(); }), common::UnsafeIdError) << tid.substr(0, 8);
        // What was sent before the failure stays sent.
        EXPECT_EQ(messages().size(), 2u);
        EXPECT_EQ(recording->content_reads.load(), 0);
    }
}

} // namespace
