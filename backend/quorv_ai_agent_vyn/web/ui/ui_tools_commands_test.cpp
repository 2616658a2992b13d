// The ui tools against the UI command channel: a real hub with the session
// of a task, tabs that receive the tools' requests in their inboxes and
// answer them with the commands a page sends (client_action_result,
// resolve_client_permission) through the command dispatcher.
#include "quorv_ai_agent_vyn/mcp_os/server/ui_tools.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/web/testing/ui_command_fixture.hpp"

namespace {

using namespace ui_command_test;
namespace mcp_os = quorv_ai_agent_vyn::mcp_os;
using quorv_ai_agent_vyn::common::testing::ScopedEnv;

// Throws on an object without "content", so the {"thrown": ...} object that finish returns for a
// failed or unfinished call stops the test here instead of being compared as text.
std::string text_of(const json::object& result)
{
    return std::string(result.at("content").as_array().at(0).at("text").as_string());
}

// Shared by the coroutine, which fills one of the two fields, and the test, which polls them
// inside on_loop. While both are empty the call counts as still running.
struct Outcome {
    std::optional<json::object> result;
    std::string thrown;
};

// Everything but the tools is taken by value, because the coroutine goes on after the lambda that
// spawned it has returned. The tools are a reference and have to outlive the call.
asio::awaitable<void> run_tool(mcp_os::UiTools& tools, fs::path root, std::string name, json::object args,
                               std::string task, std::shared_ptr<Outcome> out)
{
    try {
        auto call = mcp_os::with_workspace_root(root, tools.call_ui_tool(std::move(name), std::move(args), task, ""));
        out->result = co_await std::move(call);
    } catch (const std::exception& e) {
        // Kept as text so that a throwing tool ends the polling in finish at once and shows its
        // message.
        out->thrown = e.what();
    }
}

// A test drives one call in four steps: start spawns the tool on the loop, request waits for what
// the tab was asked, answer sends the tab's command with the matching request_id, and finish waits
// for the outcome.
struct UiToolsOverCommands : UiCommandTest {
    fs::path root;
    std::shared_ptr<ctl::ChatController> session;
    std::string task;
    std::unique_ptr<mcp_os::UiTools> tools;
    ctl::UiClientPtr sender;
    std::shared_ptr<Inbox> sender_inbox;

    void SetUp() override
    {
        // The base goes first: the temporary directory and the hub used below are set up there.
        UiCommandTest::SetUp();
        root = tmp.path() / "A";
        fs::create_directories(root);
        session = on_loop([&] { return hub->ensure_session("A", root); });
        task = session->state()->task_id;
        tools = std::make_unique<mcp_os::UiTools>(hub);
        std::tie(sender, sender_inbox) = tab("A");
        // Marks this tab as the origin of the task's run, which makes it the tab that the tools
        // ask. A second tab on the same workspace gets no request.
        on_loop([&] { session->note_originating_client(sender->client_id); });
    }

    std::shared_ptr<Outcome> start(std::string name, json::object args)
    {
        auto out = std::make_shared<Outcome>();
        // The references captured here are used only while on_loop runs the lambda; run_tool has
        // its own copies of the arguments by the time it is spawned.
        on_loop([&] { common::spawn(loop.executor(), run_tool(*tools, root, name, args, task, out), "ui tool"); });
        return out;
    }
    std::size_t requests_in(const std::shared_ptr<Inbox>& inbox)
    {
        std::size_t n = 0;
        for (auto& m : received(inbox))
            if (m.at("type") == "client_action" || m.at("type") == "client_permission") ++n;
        return n;
    }
    // The n-th request (1-based) the tab received; bounded wait.
    json::object request(const std::shared_ptr<Inbox>& inbox, std::size_t n)
    {
        // About five seconds at most (1000 polls of 5 ms). The inbox keeps what it has received,
        // so the list is rebuilt on each pass and request n keeps its number after later ones
        // arrive.
        for (int i = 0; i < 1000; ++i) {
            auto got = received(inbox);
            std::vector<json::object> requests;
            for (auto& m : got)
                if (m.at("type") == "client_action" || m.at("type") == "client_permission") requests.push_back(m);
            if (requests.size() >= n) return requests[n - 1];
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "no request " << n;
        // The failure is not fatal, but the empty object makes the caller's next at() throw, which
        // ends the test.
        return {};
    }
    json::object finish(const std::shared_ptr<Outcome>& out)
    {
        // Waits about ten seconds (2000 polls of 5 ms) and looks at the outcome on the loop, where
        // the coroutine writes it. When time runs out the object returned is {"thrown": ""}.
        for (int i = 0; i < 2000 && on_loop([&] { return !out->result && out->thrown.empty(); }); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return on_loop([&] { return out->result.value_or(json::object{{"thrown", out->thrown}}); });
    }
    // The request_id is what ties a command to its waiting call. A null `from` stands for the
    // sender tab.
    void answer(const json::object& request, json::object command, ctl::UiClientPtr from = nullptr)
    {
        command["request_id"] = request.at("request_id");
        dispatch(std::move(command), from ? from : sender);
    }
};

TEST_F(UiToolsOverCommands, StateGoesToTheSenderTabAndItsAnswerComesBackAsThePayload)
{
    auto out = start("ui_state", json::parse(R"({"part":"dom.text","offset":0,"limit":null,"href":"","index":false,"x":1})").as_object());
    json::object req = request(sender_inbox, 1);
    // The null limit, the empty href and the unknown x are left out, while offset 0 and index
    // false stay: they are values, not gaps.
    EXPECT_EQ(json::serialize(req.at("args")), R"({"part":"dom.text","offset":0,"index":false})");
    EXPECT_EQ(req.at("workspace_id"), "A");
    answer(req, json::object{{"type", "client_action_result"}, {"result", json::array{"a", 1}}});
    json::object result = finish(out);
    // An array has no room for a client_id member, so it is wrapped under "raw"; an object result
    // gets client_id added beside its own members.
    EXPECT_EQ(text_of(result), R"({"raw": ["a", 1], "client_id": ")" + sender->client_id + R"("})");

    // The tab's failure, with and without a text.
    const std::pair<json::object, std::string> failures[] = {
        {json::object{{"type", "client_action_result"}, {"ok", false}, {"error", "no such part"}}, "no such part"},
        {json::object{{"type", "client_action_result"}, {"ok", false}}, "ui_state failed"},
    };
    // Request 1 was answered above and is still in the inbox, so the two failures answer requests
    // 2 and 3.
    std::size_t asked = 1;
    for (const auto& [command, text] : failures) {
        auto failed = start("ui_state", json::object{});
        answer(request(sender_inbox, ++asked), command);
        EXPECT_EQ(text_of(finish(failed)), text);
    }
}

TEST_F(UiToolsOverCommands, AnotherTabsAnswerAndAReusedRequestIdCompleteNothing)
{
    auto [other, other_inbox] = tab("A");
    auto out = start("ui_call", json::object{{"action", "set_panel"}, {"panel", "Tree"}});
    json::object req = request(sender_inbox, 1);
    // The action name is not repeated in the args, and the panel name reaches the tab in lower
    // case.
    EXPECT_EQ(req.at("args"), (json::object{{"panel", "tree"}}));
    // The other tab answers first: nothing completes.
    answer(req, json::object{{"type", "client_action_result"}, {"result", "forged"}}, other);
    answer(req, json::object{{"type", "client_action_result"}, {"result", "real"}});
    // Shows both that the forged answer was ignored and that it did not use up the request, since
    // the sender's later answer still completed it.
    EXPECT_EQ(text_of(finish(out)), R"({"ok": true, "action": "set_panel", "result": "real"})");
    // The same request answered again, and a request that was never asked.
    answer(req, json::object{{"type", "client_action_result"}, {"result", "again"}});
    dispatch(json::object{{"type", "client_action_result"}, {"request_id", "nope"}}, sender);
    EXPECT_EQ(requests_in(other_inbox), 0u) << "only the sender tab is asked";

    auto refused = start("ui_call", json::object{{"action", "open_preview"}, {"path", "../x"}});
    // No tab answers here: the path is refused with an ordinary result, since a thrown error would
    // have made text_of fail.
    EXPECT_EQ(text_of(finish(refused)), "path outside workspace: ../x");
}

TEST_F(UiToolsOverCommands, EvalAsksThenRunsTheWholeScriptOnlyAfterTheSendersApproval)
{
    ScopedEnv env("VYN_UI_EVAL", std::nullopt);
    const std::string script = "/*" + std::string(397, '.') + "*/";  // 401 characters
    ASSERT_EQ(script.size(), 401u);
    auto out = start("ui_eval", json::object{{"js", script}});
    json::object ask = request(sender_inbox, 1);
    EXPECT_EQ(ask.at("type"), "client_permission");
    // Compared with the full script, so a shortened preview would fail: the user has to see all
    // that would run.
    EXPECT_EQ(ask.at("preview"), json::value(script));
    // The padding and the capital letter are deliberate: the decision is accepted regardless of
    // both.
    answer(ask, json::object{{"type", "resolve_client_permission"}, {"decision", " Approve "}});
    // The permission was request 1; the script travels as a second request, with its own
    // request_id to answer.
    json::object run = request(sender_inbox, 2);
    EXPECT_EQ(run.at("action"), "eval");
    EXPECT_EQ(run.at("args"), (json::object{{"js", script}}));
    answer(run, json::object{{"type", "client_action_result"}, {"result", json::object{{"v", 2}}}});
    EXPECT_EQ(text_of(finish(out)), R"({"ok": true, "result": {"v": 2}})");

    auto denied = start("ui_eval", json::object{{"js", "alert(1)"}});
    answer(request(sender_inbox, 3), json::object{{"type", "resolve_client_permission"}, {"decision", "deny"}});
    EXPECT_EQ(text_of(finish(denied)), "ui_eval denied by user (deny)");

    // Nobody decides this time. The missing decision has to count as a denial before finish gives
    // up after about ten seconds.
    auto silent = start("ui_eval", json::object{{"js", "alert(1)"}, {"timeout_ms", 500}});
    (void)request(sender_inbox, 4);
    EXPECT_EQ(text_of(finish(silent)), "ui_eval denied by user (no decision)");
    // Four messages in all: permission and script for the approved call, then one permission each
    // for the denied and the silent one.
    EXPECT_EQ(received(sender_inbox).size(), 4u) << "no script was sent after a denial";
}

TEST_F(UiToolsOverCommands, TenMegabyteResultsComeBackWhole)
{
    const std::string big(10 << 20, 'z');
    auto out = start("ui_state", json::object{{"part", "dom.html"}});
    answer(request(sender_inbox, 1), json::object{{"type", "client_action_result"}, {"result", json::object{{"html", big}}}});
    json::object result = finish(out);
    // The 29 characters are the JSON around the two values: 10 for {"html": " and 17 for ",
    // "client_id": " and 2 for the closing "}.
    EXPECT_EQ(text_of(result).size(), big.size() + 29 + sender->client_id.size());
}

TEST_F(UiToolsOverCommands, SilenceEndsTheWaitAfterThirtySeconds)
{
    auto out = start("ui_state", json::object{});
    json::object req = request(sender_inbox, 1);
    // finish alone gives up after about ten seconds, so this loop first covers some forty (8000
    // polls of 5 ms), enough for the 30-second timeout to pass.
    for (int i = 0; i < 8000 && on_loop([&] { return !out->result; }); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(text_of(finish(out)), "UI ack timeout after 30s");
    // A late answer finds nothing.
    answer(req, json::object{{"type", "client_action_result"}});
    // Asked with the right client id, so a false result can only mean that the request is no
    // longer pending, not that the wrong tab answered.
    EXPECT_FALSE(on_loop([&] { return hub->resolve_ui_pending(std::string(req.at("request_id").as_string()),
                                                              sender->client_id, json::object{}); }));
}

} // namespace
