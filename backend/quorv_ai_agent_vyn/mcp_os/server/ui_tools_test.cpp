#include "quorv_ai_agent_vyn/mcp_os/server/ui_tools.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools_test_support.hpp"

namespace quorv_ai_agent_vyn::mcp_os {
namespace {

namespace json = boost::json;
namespace asio = boost::asio;
using common::testing::ScopedEnv;
using tools_test::text_of;

// The hub's side of the exchange, kept as the hub keeps it: entries owned by
// the asked tab, popped entries cancelled, and a scripted tab that answers
// each delivered message on a later turn of the loop.
class FakeHub : public UiToolHost {
public:
    /// Answers one message (the sent copy); nullopt stays silent.
    using Script = std::function<std::optional<json::value>(const json::object& msg)>;

    // The tab reported as sender for all tasks except "t-none".
    std::string sender = "tab-1";
    // Tabs that can be reached. Emptying the set makes a send fail although the sender is still
    // known.
    std::set<std::string> online = {"tab-1"};
    Script script;
    /// Which tab the scripted answers come from.
    std::string answers_from = "tab-1";
    // Copies of the delivered messages in order; a message to an unreachable tab is not recorded.
    std::vector<json::object> sent;
    // Pending entries by request id, each with the tab that owns it. The transparent std::less<>
    // lets pop_ui_pending look up a string_view without building a string.
    std::map<std::string, std::pair<Pending, std::string>, std::less<>> open;

    std::string sender_client_id(std::string_view task_id, std::string_view) const override
    {
        return task_id == "t-none" ? std::string() : sender;
    }
    Pending create_ui_pending(std::string request_id, std::string_view client_id) override
    {
        auto future = std::make_shared<common::AsyncFuture<json::value>>();
        // Overwrites an entry of the same id without cancelling the older future, whose waiter
        // keeps its own reference. The reused id test depends on this.
        open[request_id] = {future, std::string(client_id)};
        return future;
    }
    void pop_ui_pending(std::string_view request_id) override
    {
        auto it = open.find(request_id);
        if (it == open.end()) return;
        // Cancelling ends the wait of whoever still holds the future, which erasing alone would
        // not do. An unknown id is ignored, so a pop after the entry has gone does no harm.
        it->second.first->cancel();
        open.erase(it);
    }
    asio::awaitable<bool> emit_to_client_id(std::string client_id, json::object msg) override
    {
        if (!online.contains(client_id)) co_return false;
        // Recorded before the script is asked, so messages that get no answer are counted too.
        sent.push_back(msg);
        if (script) {
            std::optional<json::value> answer = script(msg);
            if (answer) {
                const std::string request_id(msg.at("request_id").as_string());
                auto ex = co_await asio::this_coro::executor;
                // Posted instead of resolved in place, so that the answer comes after this send
                // has had the chance to report delivery. The id and the answer are captured by
                // value because the coroutine's own copies may be gone when the handler runs.
                asio::post(ex, [this, request_id, answer = std::move(*answer)] {
                    resolve(request_id, answers_from, answer);
                });
            }
        }
        co_return true;
    }
    bool resolve(const std::string& request_id, const std::string& from, json::value ack)
    {
        auto it = open.find(request_id);
        // An answer from a tab that does not own the entry changes nothing: the entry stays open
        // and the wait goes on to its limit.
        if (it == open.end() || it->second.second != from) return false;
        // The reference is copied out first, since erasing destroys the one in the map. Erasing on
        // an answer is what leaves the successful path of await_client with nothing to pop.
        auto future = it->second.first;
        open.erase(it);
        return future->set_value(std::move(ack));
    }
};

// The acknowledgement of a tab that succeeded, complete with an empty error text, which must not
// be taken for a failure.
json::object ok_with(json::value result)
{
    return json::object{{"ok", true}, {"error", ""}, {"result", std::move(result)}, {"client_id", "tab-1"}};
}

// Runs ui_state and keeps what it threw.
asio::awaitable<void> call_and_keep(UiTools& tools, std::shared_ptr<std::exception_ptr> outcome,
                                    std::shared_ptr<common::AsyncEvent> done)
{
    try {
        (void)co_await tools.call_ui_tool("ui_state", json::object{}, "t-1", "");
    } catch (...) {
        *outcome = std::current_exception();
    }
    // Reached after a normal end as well as after an exception, so the test waiting on the event
    // cannot hang on either outcome.
    done->set();
}

struct UiToolsTest : common::testing::LoopTest {
    process_test::TempDir dir;
    // Declared before `tools`, which copies this pointer; members are initialised in the order of
    // declaration.
    std::shared_ptr<FakeHub> hub = std::make_shared<FakeHub>();
    UiTools tools{hub};

    void SetUp() override
    {
        LoopTest::SetUp();
        // Creates the directory that the protected path case of ui_call points into.
        std::filesystem::create_directories(dir.path() / ".plimo");
    }
    void TearDown() override
    {
        // Whatever a call did, it leaves no entry behind.
        EXPECT_EQ(on_loop([&] { return hub->open.size(); }), 0u);
    }

    json::object call(std::string name, json::value args, std::string task = "t-1", std::string run = "")
    {
        // Runs the whole call on the loop and blocks until its result is there. The temporary
        // directory is bound as workspace for the call because ui_call checks its paths against
        // the bound one.
        return on_loop([&] {
            return with_workspace_root(dir.path(), tools.call_ui_tool(name, args, task, run));
        });
    }
    // The tab answers every message with `ack`.
    void answer_all(json::value ack)
    {
        // The acknowledgement is captured by value and copied per message, so one setting serves
        // any number of calls.
        hub->script = [ack](const json::object&) { return std::optional<json::value>(ack); };
    }
};

// The input lists its members in another order than the expected args, so the comparison also
// shows that the order comes from the tool's key list. "extra" is unknown, "href" is empty and
// "limit" is null, which leaves four members.
TEST_F(UiToolsTest, StateForwardsOnlyItsSixKeysKeepingZeroAndFalse)
{
    answer_all(ok_with(json::object{{"title", "x"}}));
    auto result = call("ui_state", json::parse(R"({"extra": 1, "href": "", "limit": null, "index": false,
        "offset": 0, "part": "dom.text", "section": "s"})"));
    ASSERT_EQ(hub->sent.size(), 1u);
    const json::object& msg = hub->sent[0];
    EXPECT_EQ(msg.at("type"), "client_action");
    EXPECT_EQ(msg.at("action"), "state");
    // A UUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters.
    EXPECT_EQ(msg.at("request_id").as_string().size(), 36u);
    EXPECT_EQ(json::serialize(msg.at("args")), R"({"part":"dom.text","section":"s","offset":0,"index":false})");
    EXPECT_EQ(text_of(result), R"({"title": "x", "client_id": "tab-1"})");
    EXPECT_EQ(result.at("isError"), false);
    EXPECT_FALSE(result.contains("structuredContent"));
}

// Covers a list, a missing result, which becomes null, a text outside ASCII, which must come out
// unescaped, and a map. The last case shows that a tab cannot choose the client id reported to the
// agent.
TEST_F(UiToolsTest, StatePayloadWrapsWhatIsNoMapAndSetsTheClientIdLast)
{
    const struct {
        json::value ack;
        std::string text;
    } cases[] = {
        {ok_with(json::array{1, 2}), R"({"raw": [1, 2], "client_id": "tab-1"})"},
        {json::object{{"ok", true}}, R"({"raw": null, "client_id": "tab-1"})"},
        {ok_with("caf\xc3\xa9"), "{\"raw\": \"caf\xc3\xa9\", \"client_id\": \"tab-1\"}"},
        // A client id the tab sent keeps its place and gets the sender's value.
        {ok_with(json::object{{"client_id", "forged"}, {"n", 1}}), R"({"client_id": "tab-1", "n": 1})"},
    };
    for (const auto& c : cases) {
        answer_all(c.ack);
        EXPECT_EQ(text_of(call("ui_state", json::object{})), c.text);
    }
}

// Separates two kinds of trouble: a map whose `ok` is falsy or missing gives the tab's error or
// the tool's fallback, while an answer that is no map at all is invalid. The text "false" as `ok`
// is truthy and therefore counts as success.
TEST_F(UiToolsTest, FailuresOfTheTabAndOfTheExchangeBecomeErrorResults)
{
    const struct {
        std::string tool;
        json::value args;
        json::value ack;
        std::string text;
    } cases[] = {
        {"ui_state", json::object{}, json::object{{"ok", false}, {"error", "no dom"}}, "no dom"},
        {"ui_state", json::object{}, json::object{{"ok", false}}, "ui_state failed"},
        {"ui_state", json::object{}, json::object{{"ok", "false"}, {"result", 1}}, R"({"raw": 1, "client_id": "tab-1"})"},
        {"ui_state", json::object{}, json::object{{"result", 1}}, "ui_state failed"},
        {"ui_state", json::object{}, json::array{json::object{{"ok", true}}}, "invalid UI ack"},
        {"ui_state", json::object{}, "ok", "invalid UI ack"},
        {"ui_call", json::object{{"action", "toast"}}, json::object{{"ok", false}, {"error", "busy"}}, "busy"},
        {"ui_call", json::object{{"action", "toast"}}, json::object{{"ok", 0}, {"error", ""}}, "ui_call toast failed"},
    };
    for (const auto& c : cases) {
        answer_all(c.ack);
        auto result = call(c.tool, c.args);
        EXPECT_EQ(text_of(result), c.text) << json::serialize(c.ack);
    }
}

TEST_F(UiToolsTest, TaskAndSenderAreCheckedBeforeTheToolName)
{
    // The unknown name "nope" appears with a blank task, with an unknown sender and with both in
    // order. The text moves on one check at a time, which pins the order of the checks.
    const struct {
        std::string name;
        std::string task;
        std::string text;
    } cases[] = {
        {"ui_state", "", "task_id required for ui tools"},
        {"nope", "  ", "task_id required for ui tools"},
        {"nope", "t-none", "no originating sender tab for this run/task — user must send a message from an open VYN UI"},
        {" nope ", "t-1", "unknown ui tool: nope"},
    };
    for (const auto& c : cases) {
        auto result = call(c.name, json::object{}, c.task);
        EXPECT_EQ(text_of(result), c.text);
        EXPECT_EQ(result.at("isError"), true);
    }
    // Stands before the calls below because the last of them does send a message.
    EXPECT_TRUE(hub->sent.empty());
    EXPECT_THROW(call("ui_state", json::array{1}), std::invalid_argument);
    // The answer is deliberately no map: the resulting error can come only from the exchange,
    // which proves that the empty list was let through and a message went out.
    answer_all("not a map");
    EXPECT_EQ(text_of(call("ui_state", json::array{})), "invalid UI ack") << "an empty list counts as no arguments";
}

TEST_F(UiToolsTest, CallSendsEachActionsArgumentsOrRefusesWithoutSending)
{
    // Spelled out in full rather than built from UI_CALL_ACTIONS, so a change to the accepted
    // actions or to their order shows up here.
    const std::string listed =
        "action must be one of ['add_to_chat', 'browser_panel', 'close_preview', 'collapse_tree', 'copy', "
        "'download', 'expand_tree', 'focus_tree', 'focus_workspace', 'open_git', 'open_preview', 'refresh_tree', "
        "'scroll_chat', 'set_composer', 'set_mode', 'set_panel', 'terminal', 'toast']";
    // One row per call. A row with `sent` expects exactly one message with those args and ignores
    // `error`; a row with null there expects the error text and no message.
    const struct {
        const char* args;
        const char* sent;  ///< the args sent, or null when refused
        std::string error;
    } cases[] = {
        {R"({"action": " toast "})", R"({"message":""})", ""},
        {R"({"action": "toast", "message": 5})", R"({"message":"5"})", ""},
        {R"({"action": "Toast"})", nullptr, listed},
        {R"({})", nullptr, listed},
        {R"({"action": "open_preview", "path": "../x"})", nullptr, "path outside workspace: ../x"},
        {R"({"action": "open_preview", "path": ".plimo/env.sh"})", nullptr, "protected path: .plimo/env.sh"},
        {R"({"action": "download", "path": " a/b.txt "})", R"({"path":"a/b.txt"})", ""},
        {R"({"action": "focus_tree"})", nullptr, "path required"},
        {R"({"action": "close_preview"})", R"({})", ""},
        {R"({"action": "close_preview", "path": "   "})", R"({})", ""},
        {R"({"action": "close_preview", "path": "../x"})", nullptr, "path outside workspace: ../x"},
        {R"({"action": "set_mode", "mode": "PLAN "})", R"({"mode":"plan"})", ""},
        {R"({"action": "set_mode", "mode": "yolo"})", nullptr, "mode must be agent|ask|plan"},
        {R"({"action": "set_panel", "panel": "Tree"})", R"({"panel":"tree"})", ""},
        {R"({"action": "set_panel", "panel": "sidebar"})", nullptr, "panel must be projects|files|preview|chat"},
        {R"({"action": "terminal"})", nullptr, "open bool required"},
        {R"({"action": "terminal", "open": null})", R"({"open":false})", ""},
        {R"({"action": "terminal", "open": "false"})", R"({"open":true})", ""},
        {R"({"action": "browser_panel", "open": 1})", R"({"open":true})", ""},
        {R"({"action": "focus_workspace", "workspace_id": "", "id": "  w1 "})", R"({"workspace_id":"w1"})", ""},
        {R"({"action": "focus_workspace", "workspace_id": "  "})", nullptr, "workspace_id required"},
        {R"({"action": "set_composer"})", R"({"text":"","append":false})", ""},
        {R"({"action": "copy", "text": "hi"})", R"({"text":"hi"})", ""},
        {R"({"action": "add_to_chat", "path": "a.txt", "start": 0, "type": ""})", R"({"path":"a.txt","start":0})", ""},
        {R"({"action": "add_to_chat", "path": "a.txt", "type": "file", "start": null, "end": {"x": [1]}})",
         R"({"path":"a.txt","type":"file","end":{"x":[1]}})", ""},
        {R"({"action": "refresh_tree", "path": "x"})", R"({})", ""},
        {R"({"action": "scroll_chat"})", R"({})", ""},
        {R"({"action": "open_git"})", R"({})", ""},
    };
    // The number 7 has no meaning to the tool; it shows that a result travels back unchanged.
    answer_all(ok_with(7));
    for (const auto& c : cases) {
        hub->sent.clear();
        auto result = call("ui_call", json::parse(c.args));
        if (c.sent == nullptr) {
            EXPECT_EQ(text_of(result), c.error) << c.args;
            // A refusal has to come before the send, or the tab would act on arguments the agent
            // is told were rejected.
            EXPECT_TRUE(hub->sent.empty()) << c.args;
            continue;
        }
        ASSERT_EQ(hub->sent.size(), 1u) << c.args;
        // Compared as text, so the order of the members counts too, for instance `text` before
        // `append` in set_composer.
        EXPECT_EQ(json::serialize(hub->sent[0].at("args")), c.sent) << c.args;
        const std::string action(hub->sent[0].at("action").as_string());
        // The action is taken from the sent message, which is already trimmed: the row with "
        // toast " expects "toast" in the result.
        EXPECT_EQ(text_of(result), R"({"ok": true, "action": ")" + action + R"(", "result": 7})") << c.args;
    }
}

// Null is absent from the values because the tool drops it. Zero, false, the empty text and the
// empty containers are the interesting ones, since a truthiness test in the tool would lose them.
TEST_F(UiToolsTest, AddToChatPassesStartAndEndOfEveryJsonTypeUnchanged)
{
    // The acknowledgement has no result member, which the tool reports as null instead of failing.
    answer_all(json::object{{"ok", true}});
    for (const char* v : {"0", "-1", "2.5", "1e300", "true", "false", "\"3\"", "\"\"", "[]", "[1,[2]]", "{}", "{\"a\":null}"}) {
        hub->sent.clear();
        // The same value goes into both members. The path "a" does not exist in the temporary
        // directory, and the sandbox check does not ask for it to.
        const std::string args = std::string(R"({"action":"add_to_chat","path":"a","start":)") + v + ",\"end\":" + v + "}";
        auto result = call("ui_call", json::parse(args));
        ASSERT_EQ(hub->sent.size(), 1u) << v;
        EXPECT_EQ(hub->sent[0].at("args").at("start"), json::parse(v)) << v;
        EXPECT_EQ(hub->sent[0].at("args").at("end"), json::parse(v)) << v;
        EXPECT_EQ(text_of(result), R"({"ok": true, "action": "add_to_chat", "result": null})");
    }
}

TEST(UiEvalSwitch, ReadsTheVariableOnEveryCall)
{
    // An absent value stands for an unset variable. "n" and "2" are not among the off words, so
    // they leave the switch on, while " OFF " shows the trimming and lower-casing.
    const struct {
        std::optional<std::string> value;
        bool enabled;
    } cases[] = {{std::nullopt, true}, {"", true}, {"2", true}, {"on", true},      {" OFF ", false},
                 {"off", false},       {"0", false}, {"False", false}, {"no", false}, {"n", true}};
    for (const auto& c : cases) {
        // Set anew for each case within one process, so a value cached by the first call would
        // fail the later ones.
        ScopedEnv env("VYN_UI_EVAL", c.value);
        EXPECT_EQ(ui_eval_enabled(), c.enabled) << c.value.value_or("(unset)");
    }
}

TEST(UiEvalTimeout, MillisecondsBecomeClampedSeconds)
{
    // 2500 gives 2.5 and the text " 7e3 " gives 7, both inside the range. 500, -4000 and the
    // booleans end at the floor of 1, and 120000 and "inf" at the cap of 60. "0x10" is no decimal
    // number and gets the default of 30, not the floor.
    const struct {
        const char* timeout_ms;  ///< null: the member is absent
        double seconds;
    } cases[] = {
        {nullptr, 30.0},   {"null", 30.0},   {"500", 1.0},     {"120000", 60.0}, {"\"abc\"", 30.0},
        {"true", 1.0},     {"false", 1.0},   {"\"5000\"", 5.0}, {"[5000]", 30.0}, {"{}", 30.0},
        {"2500", 2.5},     {"-4000", 1.0},   {"\" 7e3 \"", 7.0}, {"\"0x10\"", 30.0}, {"\"inf\"", 60.0},
        {"\"nan\"", 1.0},
    };
    for (const auto& c : cases) {
        std::optional<json::value> v;
        // An absent member is passed as a null pointer and the JSON null as a pointer to a null
        // value: two different inputs that must both give the default.
        if (c.timeout_ms != nullptr) v = json::parse(c.timeout_ms);
        EXPECT_DOUBLE_EQ(ui_eval_timeout_s(v ? &*v : nullptr), c.seconds) << (c.timeout_ms ? c.timeout_ms : "absent");
    }
}

TEST_F(UiToolsTest, EvalRunsOnlyAfterTheSenderTabApproved)
{
    // Unsets the switch, so the test does not depend on the environment it is run in.
    ScopedEnv env("VYN_UI_EVAL", std::nullopt);
    // The approval cases include one with `ok` false and one without a client id, since the
    // decision is what counts. The last case approves from another tab and must be refused all the
    // same.
    const struct {
        json::value decision_ack;
        std::string text;
        bool runs;
    } cases[] = {
        {json::object{{"ok", true}, {"decision", " APPROVE "}, {"client_id", "tab-1"}}, R"({"ok": true, "result": 42})", true},
        {json::object{{"ok", false}, {"decision", "allow"}}, R"({"ok": true, "result": 42})", true},
        {json::object{{"ok", true}, {"decision", "deny"}, {"client_id", "tab-1"}}, "ui_eval denied by user (deny)", false},
        {json::object{{"ok", true}, {"decision", "yes"}}, "ui_eval denied by user (yes)", false},
        {json::object{{"ok", true}, {"decision", ""}}, "ui_eval denied by user (no decision)", false},
        {json::array{}, "ui_eval denied by user (no decision)", false},
        {json::object{{"ok", true}, {"decision", "approve"}, {"client_id", "tab-2"}},
         "ui_eval permission resolved by wrong tab", false},
    };
    for (const auto& c : cases) {
        hub->sent.clear();
        // Captures the case by reference, so it is installed again in each round. The first
        // message gets the decision, and any other message is treated as the run and answered with
        // 42.
        hub->script = [&](const json::object& msg) -> std::optional<json::value> {
            if (msg.at("type") == "client_permission") return c.decision_ack;
            return ok_with(42);
        };
        auto result = call("ui_eval", json::object{{"js", "1+1"}});
        EXPECT_EQ(text_of(result), c.text);
        // Two messages mean that the script was sent to run; after a denial the question has to
        // stay the only one.
        ASSERT_EQ(hub->sent.size(), c.runs ? 2u : 1u) << c.text;
        EXPECT_EQ(hub->sent[0].at("type"), "client_permission");
        EXPECT_EQ(hub->sent[0].at("action"), "eval");
        if (c.runs) {
            EXPECT_EQ(hub->sent[1].at("type"), "client_action");
            EXPECT_EQ(hub->sent[1].at("action"), "eval");
            // With a shared id, a late or repeated answer to the question could complete the wait
            // for the run.
            EXPECT_NE(hub->sent[1].at("request_id"), hub->sent[0].at("request_id"));
        }
    }
}

TEST_F(UiToolsTest, EvalShowsAndRunsTheWholeScript)
{
    ScopedEnv env("VYN_UI_EVAL", std::nullopt);
    // 401 code points, the last ones outside ASCII.
    std::string script(399, 'a');
    script += "\xc3\xa9\xc3\xa9";
    hub->script = [](const json::object& msg) -> std::optional<json::value> {
        if (msg.at("type") == "client_permission") return json::object{{"ok", true}, {"decision", "approve"}};
        // The run fails without an error text, which also brings out the fallback wording.
        return json::object{{"ok", false}};
    };
    auto result = call("ui_eval", json::object{{"js", script}});
    EXPECT_EQ(text_of(result), "ui_eval failed");
    ASSERT_EQ(hub->sent.size(), 2u);
    // What the user is shown and what the tab runs are compared with the same script, so the two
    // cannot drift apart.
    EXPECT_EQ(hub->sent[0].at("preview"), json::value(script));
    EXPECT_EQ(json::serialize(hub->sent[1].at("args")), json::serialize(json::object{{"js", script}}));
}

TEST_F(UiToolsTest, EvalRefusalsComeBeforeAnyMessage)
{
    {
        // The inner block ends this setting before the next one is made, so the two do not
        // overlap.
        ScopedEnv env("VYN_UI_EVAL", " OFF ");
        EXPECT_EQ(text_of(call("ui_eval", json::object{{"js", "1"}})), "ui_eval disabled (VYN_UI_EVAL=0)");
    }
    ScopedEnv env("VYN_UI_EVAL", "1");
    // Blanks, tabs and line breaks alone count as no script, just as a missing member does.
    EXPECT_EQ(text_of(call("ui_eval", json::object{{"js", " \n\t "}})), "js required");
    EXPECT_EQ(text_of(call("ui_eval", json::object{})), "js required");
    // Covers the three refusals above at once, as the record is never cleared in this test.
    EXPECT_TRUE(hub->sent.empty());
}

TEST_F(UiToolsTest, EvalWithoutAnAnswerIsADenialAfterItsOwnTimeout)
{
    ScopedEnv env("VYN_UI_EVAL", std::nullopt);
    // The limit of 500 ms is raised to the floor, so this takes about one second. No script is
    // set: the message is delivered and stays unanswered.
    auto result = call("ui_eval", json::object{{"js", "x"}, {"timeout_ms", 500}});
    EXPECT_EQ(text_of(result), "ui_eval denied by user (no decision)");
    // The question was sent and nothing followed it: silence must not lead to a run.
    EXPECT_EQ(hub->sent.size(), 1u);
}

TEST_F(UiToolsTest, ExchangeFailuresHaveTheirOwnTexts)
{
    // Nobody answers within the limit: the whole seconds of the limit.
    auto silent = on_loop([&] { return tools.await_client("tab-1", json::object{{"type", "x"}}, 1.5); });
    // The limit of 1.5 seconds is cut to "1s" in the text, not rounded to 2.
    EXPECT_EQ(json::serialize(silent), R"({"ok":false,"error":"UI ack timeout after 1s"})");
    // A message without a request id gets a fresh one.
    ASSERT_EQ(hub->sent.size(), 1u);
    EXPECT_EQ(hub->sent[0].at("request_id").as_string().size(), 36u);

    // The tab is not registered.
    hub->online.clear();
    // The sender is still known here, so the call gets past that check and fails at the send.
    EXPECT_EQ(text_of(call("ui_state", json::object{})), "sender tab offline or unknown client_id");

    // Another tab's answer completes nothing.
    hub->online = {"tab-1"};
    // The entry belongs to "tab-1", so FakeHub::resolve turns this answer down and the wait runs
    // its full second, as if nobody had answered.
    hub->answers_from = "tab-2";
    answer_all(ok_with(1));
    auto other = on_loop([&] {
        return tools.await_client("tab-1", json::object{{"request_id", "r-1"}}, 1.0);
    });
    EXPECT_EQ(other.at("error"), "UI ack timeout after 1s");
}

// Two waits under one request id: the second entry replaces the first, the
// first wait's expiry pops it, and the second wait ends then instead of
// waiting for an entry nobody can complete any more.
asio::awaitable<void> keep_ack(UiTools& tools, std::string request_id, double timeout,
                               std::shared_ptr<json::object> out)
{
    *out = co_await tools.await_client("tab-1", json::object{{"request_id", request_id}}, timeout);
}

TEST_F(UiToolsTest, AReusedRequestIdEndsBothWaitsAndLeavesNoEntry)
{
    auto first = std::make_shared<json::object>();
    auto second = std::make_shared<json::object>();
    // The lambda only starts the two coroutines and returns; they go on waiting on the loop while
    // the test thread polls below.
    on_loop([&] {
        common::spawn(loop.executor(), keep_ack(tools, "dup", 1.0, first), "first");
        // The limit of 20 seconds is far beyond the polling time, so if this wait ends early it
        // was ended by the first one's pop and not by its own expiry.
        common::spawn(loop.executor(), keep_ack(tools, "dup", 20.0, second), "second");
    });
    // Sleeps at most 1000 times 5 ms, about five seconds, where the pop is due after one. The map
    // is read through the loop because the coroutine writes it there.
    for (int i = 0; i < 1000 && on_loop([&] { return second->empty(); }); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(on_loop([&] { return first->at("error"); }), "UI ack timeout after 1s");
    // The second wait's entry was cancelled from outside while its own coroutine was not. That is
    // the case await_client turns into a failed acknowledgement instead of an exception.
    EXPECT_EQ(on_loop([&] { return second->at("error"); }), "invalid UI ack");
}

TEST_F(UiToolsTest, TenMegabyteResultsTravelWhole)
{
    // 10 shifted left by 20 bits is 10485760 bytes, all of a letter that JSON does not escape, so
    // the length in the result can be predicted exactly.
    const std::string big(10 << 20, 'x');
    answer_all(ok_with(json::object{{"html", big}}));
    auto result = call("ui_state", json::object{{"part", "dom.html"}});
    // The expected size is the payload with an empty text plus the text itself, so a single lost
    // or added byte fails. Comparing sizes also avoids printing ten megabytes on failure.
    EXPECT_EQ(text_of(result).size(), big.size() + std::string(R"({"html": "", "client_id": "tab-1"})").size());
}

// No script is set, so the call stays in its wait until the signal ends it. The counterpart of the
// reused id test: here the coroutine itself is cancelled, and the exception has to come through.
TEST_F(UiToolsTest, ACancelledCallRemovesItsEntryAndPassesTheCancellationOn)
{
    asio::cancellation_signal signal;
    std::shared_ptr<std::exception_ptr> outcome = std::make_shared<std::exception_ptr>();
    auto done = std::make_shared<common::AsyncEvent>();
    on_loop([&] {
        // The outcome and the event are shared pointers because the detached coroutine holds them
        // on its own. The bound slot is the way the signal below reaches it.
        asio::co_spawn(loop.executor(), call_and_keep(tools, outcome, done),
                       asio::bind_cancellation_slot(signal.slot(), asio::detached));
    });
    // Bounded: the message goes out on the loop's first turns.
    for (int i = 0; i < 200 && on_loop([&] { return hub->open.size(); }) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Makes sure the call is really waiting: cancelling before the entry exists would not test its
    // removal.
    ASSERT_EQ(on_loop([&] { return hub->open.size(); }), 1u);
    // Emitted on the loop because a cancellation signal must not be used from another thread while
    // the coroutine runs.
    on_loop([&] { signal.emit(asio::cancellation_type::terminal); });
    // The outcome may be read once the event is set, which happens after the exception has been
    // stored.
    on_loop([&] { return done->wait(); });
    ASSERT_TRUE(*outcome);
    EXPECT_TRUE(common::is_cancellation(*outcome));
}

} // namespace
} // namespace quorv_ai_agent_vyn::mcp_os
