// The UI command dispatcher's frame and chat commands, against a real
// workspace hub on a real loop; the sent message goes through a real session
// connected to the stand-in router.
#include "quorv_ai_agent_vyn/web/ui/ui_commands.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap.hpp"
#include "quorv_ai_agent_vyn/control/session/session_test_support.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/web/testing/ui_command_fixture.hpp"

namespace {

using namespace ui_command_test;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& pred)
{
    for (int i = 0; i < 3000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// --- Without any session ----------------------------------------------------------------------

using UiChatCommands = UiCommandTest;

// A type has to match exactly. A leading space, a capital letter, a bare group prefix, a number
// and null each fall through every handler, and the result is complete silence rather than an
// error.
TEST_F(UiChatCommands, UnknownAndEmptyTypesDoNothingAtAll)
{
    auto [client, inbox] = tab();
    // Captured from debug level up, so that even a debug line about an unknown type would make the
    // final comparison with "" fail.
    common::testing::LogCapture log(64, spdlog::level::debug);
    const char* commands[] = {
        R"({})", R"({"type": null})", R"({"type": ""})", R"({"type": " send"})", R"({"type": "Send"})",
        R"({"type": "terminal_"})", R"({"type": "terminal_open", "cols": 80})", R"({"type": "browser_"})",
        R"({"type": "retry_later"})", R"({"type": 5})",
    };
    for (const char* text : commands) {
        // Dispatched with a client and again without one, because the view a command belongs to is
        // worked out from the client. An empty optional is the result in both cases.
        EXPECT_FALSE(dispatch(common::loads(text).as_object(), client)) << text;
        EXPECT_FALSE(dispatch(common::loads(text).as_object())) << text;
    }
    EXPECT_TRUE(answers().empty());
    EXPECT_TRUE(received(inbox).empty());
    EXPECT_EQ(log.text(), "");
}

// A send differs from the other commands here in that it returns a record even when it fails. The
// refusal therefore shows three times: in the record, in the acknowledgement to the sink and in a
// send_failed message to the tabs.
TEST_F(UiChatCommands, SendWithoutASessionRefusesToTheTabsAndStillAcknowledges)
{
    auto [client, inbox] = tab();
    auto [other, other_inbox] = tab();
    // Two fields have the wrong JSON type on purpose. The number 7 is taken as the text "7", which
    // then appears in every reply, and attachments given as an object count as none, so the
    // acknowledgement lists an empty array.
    const auto record = dispatch(
        common::loads(R"({"type": "send", "text": "hi", "msg_id": 7, "attachments": {"a": 1}})").as_object(), client);

    ASSERT_TRUE(record);
    EXPECT_EQ(*record, (json::object{{"ok", false}, {"msg_id", "7"}, {"queued", false}, {"error", "send_no_session"}}));
    const std::vector<json::object> acks = answers();
    ASSERT_EQ(acks.size(), 1u);
    // The key order is checked on its own because comparing two JSON objects ignores the order of
    // their keys.
    EXPECT_EQ(keys_of(acks[0]), (std::vector<std::string>{"type", "ok", "accepted", "committed", "phase", "msg_id",
                                                          "queued", "task_id", "text", "attachments", "error"}));
    // The record has four keys and the acknowledgement eleven: what the record lacks is filled
    // with an empty or false value. The text is empty too, although "hi" was sent.
    EXPECT_EQ(acks[0], (json::object{{"type", "send_ack"},
                                     {"ok", false},
                                     {"accepted", false},
                                     {"committed", false},
                                     {"phase", ""},
                                     {"msg_id", "7"},
                                     {"queued", false},
                                     {"task_id", ""},
                                     {"text", ""},
                                     {"attachments", json::array()},
                                     {"error", "send_no_session"}}));
    // No view and no focus: every signed-in tab hears of the refusal.
    for (const auto& box : {inbox, other_inbox}) {
        // This message does carry the user's words, and its phase is "pre_commit" where the
        // acknowledgement's is empty. A change to one of the two must not be assumed to change the
        // other.
        const auto got = received(box);
        ASSERT_EQ(types_of(got), (std::vector<std::string>{"send_failed"}));
        EXPECT_EQ(got[0].at("code"), "send_no_session");
        EXPECT_EQ(got[0].at("phase"), "pre_commit");
        EXPECT_EQ(got[0].at("msg_id"), "7");
        EXPECT_EQ(got[0].at("text"), "hi");
        EXPECT_EQ(got[0].at("task_id"), "");
    }
}

// Without a session each request still gets exactly one answer of its usual type, with empty
// content. The block index is converted on the way: the text "2" gives 2, 2.9 is cut to 2, and
// null gives 0.
TEST_F(UiChatCommands, DetailAndHistoryRequestsAnswerEmptyWithoutASession)
{
    auto [client, inbox] = tab();
    struct Case {
        const char* command;
        const char* answer;
    };
    const Case cases[] = {
        {R"({"type": "get_thinking", "run_id": "r", "block_index": "2"})",
         R"({"type": "thinking_full", "run_id": "r", "block_index": 2, "content": ""})"},
        {R"({"type": "get_thinking", "run_id": "r", "block_index": 2.9})",
         R"({"type": "thinking_full", "run_id": "r", "block_index": 2, "content": ""})"},
        {R"({"type": "get_thinking", "run_id": "r", "block_index": null})",
         R"({"type": "thinking_full", "run_id": "r", "block_index": 0, "content": ""})"},
        {R"({"type": "get_tool_full", "task_id": "t", "run_id": "r", "tool_call_id": "c"})",
         R"({"type": "tool_full", "run_id": "r", "tool_call_id": "c", "args": {}, "result": null})"},
        {R"({"type": "load_older"})", R"({"type": "history_older", "messages": [], "has_more": false})"},
    };
    for (const Case& c : cases) {
        // The count of one asserted below holds per case, so what earlier cases left has to be
        // dropped before each dispatch.
        forget(inbox);
        EXPECT_FALSE(dispatch(common::loads(c.command).as_object(), client));
        const auto got = answers();
        ASSERT_EQ(got.size(), 1u) << c.command;
        EXPECT_EQ(got[0], common::loads(c.answer)) << c.command;
    }
    // The answers went to the sink of the asking tab, so nothing may have come through the hub.
    EXPECT_TRUE(received(inbox).empty());
}

// A field is converted before the command is carried out, so a bad one ends the command there. The
// tab gets the general failure answer and the log gets the reason, worded like Python's int()
// errors.
TEST_F(UiChatCommands, AFieldThatDoesNotConvertFailsTheCommandBeforeTheHubIsAsked)
{
    auto [client, inbox] = tab();
    common::testing::LogCapture log;
    struct Case {
        const char* command;
        const char* logged;
    };
    // The last case gives a list as scope and leaves out the request id and the decision. The
    // missing fields do not fail it, the list does. Its expected text is just the start of the
    // logged line.
    const Case cases[] = {
        {R"({"type": "resolve_permission", "permission_request_id": "p", "decision": "approve"})",
         "client msg resolve_permission failed: invalid literal for int() with base 10: 'approve'"},
        {R"({"type": "get_thinking", "block_index": "two"})",
         "client msg get_thinking failed: invalid literal for int() with base 10: 'two'"},
        {R"({"type": "resolve_permission", "scope": [1]})", "client msg resolve_permission failed: int() argument"},
    };
    for (const Case& c : cases) {
        forget(inbox);
        EXPECT_FALSE(dispatch(common::loads(c.command).as_object(), client));
        EXPECT_EQ(answers(), (std::vector<json::object>{COMMAND_FAILED})) << c.command;
        // The three expected texts differ, so a line logged for an earlier case cannot satisfy a
        // later one.
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
    EXPECT_TRUE(received(inbox).empty());
}

// The hub holds an open request under an id, and a tab's answer with that id settles it. The cases
// fix the defaults: a missing "ok" counts as true, a null one as false, and a missing result
// becomes null. For resolve_client_permission the "ok" field has no say, so false still settles as
// true with the decision passed on.
TEST_F(UiChatCommands, TabAnswersSettleTheRequestsTheyWereAskedFor)
{
    auto [client, inbox] = tab();
    struct Case {
        const char* command;  // "request_id" is added
        std::optional<const char*> payload;  // nullopt: the request stays open
    };
    const Case cases[] = {
        {R"({"type": "client_action_result", "result": {"x": 1}})",
         R"({"ok": true, "error": "", "result": {"x": 1}, "client_id": "CID"})"},
        {R"({"type": "client_action_result", "ok": null, "error": "boom"})",
         R"({"ok": false, "error": "boom", "result": null, "client_id": "CID"})"},
        {R"({"type": "resolve_client_permission", "decision": "whatever", "ok": false})",
         R"({"ok": true, "decision": "whatever", "client_id": "CID"})"},
        {R"({"type": "client_action_result", "request_id": ""})", std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A fresh id for each case, "req-1" to "req-4", keeps an answer from reaching the request
        // of another case.
        const std::string request_id = "req-" + std::to_string(++n);
        auto pending = on_loop([&] { return hub->create_ui_pending(request_id, client->client_id); });
        json::object command = common::loads(c.command).as_object();
        // A case that names its own request_id keeps it. The empty id in the last case matches no
        // open request, so "req-4" has to stay open.
        if (!command.contains("request_id")) command["request_id"] = request_id;
        EXPECT_FALSE(dispatch(std::move(command), client));
        // Read straight after the dispatch without polling: the request must already be settled
        // when the command returns.
        const bool settled = on_loop([&] { return pending->done(); });
        ASSERT_EQ(settled, c.payload.has_value()) << c.command;
        // The wait below is reached just for a settled request. Waiting on the one left open would
        // not return.
        if (settled) {
            std::string expected(*c.payload);
            // The client's id is known only at run time, so the three characters CID in the
            // expected text are replaced by it. A payload without CID would make replace throw,
            // since find would give npos.
            expected.replace(expected.find("CID"), 3, client->client_id);
            const json::value got = on_loop([&]() -> asio::awaitable<json::value> { co_return co_await pending->wait(); });
            EXPECT_EQ(got, common::loads(expected)) << c.command;
        }
        // Taken out whether it was settled or not, so the open request of the last case does not
        // stay in the hub.
        on_loop([&] { hub->pop_ui_pending(request_id); });
    }
    EXPECT_TRUE(answers().empty());
}

// A hello has two audiences. The tab that sent it is painted from scratch through its inbox, in a
// fixed order, while the other tab gets just the refreshed workspace list.
TEST_F(UiChatCommands, HelloRepaintsTheTabThenSendsEveryTabTheList)
{
    auto [client, inbox] = tab();
    auto [other, other_inbox] = tab();
    EXPECT_FALSE(dispatch(json::object{{"type", "hello"}}, client));
    EXPECT_EQ(types_of(received(inbox)),
              (std::vector<std::string>{"ready", "history", "chats", "queue_updated", "workspaces"}));
    EXPECT_EQ(types_of(received(other_inbox)), (std::vector<std::string>{"workspaces"}));
    // The commanding tab alone then gets its terminal list, with its generation.
    auto sent = answers();
    ASSERT_EQ(types_of(sent), (std::vector<std::string>{"terminal_list"}));
    EXPECT_EQ(keys_of(sent[0]),
              (std::vector<std::string>{"type", "sessions", "scrollback_b64", "workspace_id", "ui_generation"}));

    // A tab without a client is only answered by its terminal list, of no
    // workspace and without a generation.
    forget(inbox);
    forget(other_inbox);
    // With no client there is no tab to repaint and no view to take a workspace from, which is why
    // the id comes out as "" and the ui_generation key is absent rather than zero.
    EXPECT_FALSE(dispatch(json::object{{"type", "hello"}}));
    EXPECT_TRUE(received(inbox).empty());
    sent = answers();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(keys_of(sent[0]), (std::vector<std::string>{"type", "sessions", "scrollback_b64", "workspace_id"}));
    EXPECT_EQ(sent[0].at("workspace_id"), "");
}

// --- With a session connected to the stand-in router -------------------------------------------

struct UiChatCommandsConnected : UiCommandTest {
    // Members are destroyed in reverse order, so the session and the tunnel are released before
    // the router they talk to. The loop and pool belong to the base fixture and outlive these
    // three.
    ctl::testing::RouterStandIn router;
    std::shared_ptr<ctl::SharedTunnel> shared;
    std::shared_ptr<ctl::ChatController> session;

    // The order matters: the hub needs the router's address, the tunnel needs the loop and pool,
    // and the session needs the tunnel.
    void SetUp() override
    {
        start_hub(router.url());
        // These two calls take neither the hub nor the fixture, so what they reset is shared by
        // the tests of one process and could be left over from an earlier one.
        ctl::set_active_task_id("");
        ctl::reset_active_meta_store();
        router.control("/demo", json::object{{"enabled", true}, {"step_ms", 1}});
        ctl::SharedTunnelOptions o;
        o.router_url = router.url();
        o.bearer_token = "token-1";
        o.registry_dir = tmp.path() / "state";
        shared = on_loop([&] { return ctl::open_shared_tunnel(loop.executor(), pool, o); });
        fs::create_directories(tmp.path() / "w1");
        // Set before ensure_session, because the hook changes the options a session is built with.
        // Set later, "w1" would be built without the shared tunnel.
        session_builds->adjust = [this](ctl::ChatControllerOptions& so) { so.shared = shared; };
        session = on_loop([&] { return hub->ensure_session("w1", tmp.path() / "w1"); });
        ASSERT_TRUE(session->ready()) << session->error().value_or("");
    }

    // The base teardown runs first, while the tunnel is still open, and the loop still runs
    // afterwards to carry out the close. The null check covers a SetUp that failed before the
    // tunnel was opened, since TearDown runs then too.
    void TearDown() override
    {
        UiCommandTest::TearDown();
        on_loop([&]() -> asio::awaitable<void> {
            if (shared) co_await shared->close();
        });
    }
};

// The same eleven keys as in the refusal without a session, now with the values of a committed
// send. The attachments are a plain text here, which again counts as none.
TEST_F(UiChatCommandsConnected, SendAcknowledgesWithItsElevenKeysAndReturnsTheSessionsRecord)
{
    auto [client, inbox] = tab("w1");
    const auto record =
        dispatch(json::object{{"type", "send"}, {"text", "hello"}, {"msg_id", "m-1"}, {"attachments", "x"}}, client);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("ok"), true);
    EXPECT_EQ(record->at("msg_id"), "m-1");
    const auto acks = answers();
    ASSERT_EQ(acks.size(), 1u);
    // The phase and the task id are made during the send, so they are compared with the returned
    // record instead of fixed texts. That also proves that the record and the acknowledgement
    // agree.
    EXPECT_EQ(acks[0], (json::object{{"type", "send_ack"},
                                     {"ok", true},
                                     {"accepted", true},
                                     {"committed", true},
                                     {"phase", record->at("phase")},
                                     {"msg_id", "m-1"},
                                     {"queued", false},
                                     {"task_id", record->at("task_id")},
                                     {"text", "hello"},
                                     {"attachments", json::array()},
                                     {"error", ""}}));
    EXPECT_EQ(keys_of(acks[0]).size(), 11u);
    // The tab sees the turn through the hub's routing, to the run's end.
    ASSERT_TRUE(eventually([&] {
        // The key is looked for before it is read, because at() throws when a status message has
        // no text.
        for (const auto& m : received(inbox))
            if (m.at("type") == "status" && m.contains("text") && m.at("text") == "idle") return true;
        return false;
    }));
}

// The router's own words for a refusal end up under "detail", a key the other acknowledgements
// checked here do not have, while "error" keeps the fixed code the page can act on.
TEST_F(UiChatCommandsConnected, ARefusedSendsAcknowledgementCarriesTheServicesWords)
{
    auto [client, inbox] = tab("w1");
    ASSERT_TRUE(dispatch(json::object{{"type", "send"}, {"text", "first"}, {"msg_id", "m-1"}}, client));
    // The first run has to end before the second send. While a run is active a message is put in
    // the queue instead of being posted, and the prepared answer would not be met.
    ASSERT_TRUE(eventually([&] {
        for (const auto& m : received(inbox))
            if (m.at("type") == "status" && m.contains("text") && m.at("text") == "idle") return true;
        return false;
    }));
    // The path the first message was posted to: the chat's, once the draft became a task.
    std::string posted;
    // The last matching request wins if there are several. The path cannot be written down
    // beforehand, so it is read from what the router recorded.
    for (const auto& r : router.requests())
        if (r.method == "POST" && r.path.ends_with("/messages")) posted = r.path;
    ASSERT_FALSE(posted.empty());
    router.answer(json::object{{"method", "POST"}, {"path", posted},
                               {"status", 413}, {"json", json::object{{"error", json::object{{"message", "attachment too large"}}}}}});
    // The first send's acknowledgement is still in the sink, so the second is found by counting
    // one more and taking the last.
    const std::size_t before = answers().size();
    ASSERT_TRUE(dispatch(json::object{{"type", "send"}, {"text", "big"}, {"msg_id", "m-2"}}, client));
    const auto acks = answers();
    ASSERT_EQ(acks.size(), before + 1);
    EXPECT_EQ(acks.back().at("ok"), false);
    EXPECT_EQ(acks.back().at("error"), "send_refused");
    EXPECT_EQ(acks.back().at("detail"), "attachment too large");
}

// Commands go to the session of the workspace the tab is viewing. Results of these commands come
// through the hub to that workspace's viewers, even the error for an unknown mode, and so the sink
// stays empty.
TEST_F(UiChatCommandsConnected, ChatCommandsReachTheViewedSessionAndNoOther)
{
    auto [client, inbox] = tab("w1");
    auto [elsewhere, elsewhere_inbox] = tab("w2");
    struct Case {
        const char* command;
        const char* routed;  // a message type the viewers of w1 receive
    };
    const Case cases[] = {
        {R"({"type": "list_chats"})", "chats"},
        {R"({"type": "clear_queue"})", "queue_updated"},
        {R"({"type": "new_chat"})", "ready"},
        {R"({"type": "set_mode", "mode": "sideways"})", "error"},
    };
    for (const Case& c : cases) {
        forget(inbox);
        forget(elsewhere_inbox);
        // The tab viewing a workspace without a session changes nothing.
        EXPECT_FALSE(dispatch(common::loads(c.command).as_object(), elsewhere)) << c.command;
        EXPECT_FALSE(dispatch(common::loads(c.command).as_object(), client)) << c.command;
        EXPECT_TRUE(answers().empty()) << c.command;
        const auto types = types_of(received(inbox));
        // Only the presence of the expected type is checked, since a command such as new_chat may
        // repaint the tab with further messages.
        EXPECT_NE(std::find(types.begin(), types.end(), c.routed), types.end()) << c.command;
        // A workspace_status is allowed in the other tab's inbox, as it concerns the workspace
        // list and not the chat. Anything else there would be a message of "w1" reaching the wrong
        // viewers.
        for (const auto& m : received(elsewhere_inbox)) EXPECT_EQ(m.at("type"), "workspace_status") << c.command;
    }

    // A send refused for want of a session is told to that workspace's viewers only.
    forget(inbox);
    forget(elsewhere_inbox);
    const auto record = dispatch(json::object{{"type", "send"}, {"text", "hi"}, {"msg_id", "m-2"}}, elsewhere);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("error"), "send_no_session");
    EXPECT_TRUE(first_of(received(elsewhere_inbox), "send_failed"));
    EXPECT_FALSE(first_of(received(inbox), "send_failed"));
}

// Follows a message through the queue. Both tabs view "w1" and see the queue change, but the full
// message, with the attachment's data, goes back to the one that asked for it.
TEST_F(UiChatCommandsConnected, AMessageTakenBackOutOfTheQueueReturnsWithItsAttachmentsToTheAskingTabOnly)
{
    auto [client, inbox] = tab("w1");
    auto [other, other_inbox] = tab("w1");
    router.hold_run("r-held");
    // Adopting a run makes the session busy without a real turn, and that is what sends the next
    // message to the queue.
    on_loop([&] { ctl::SessionProbe{*session}.run().adopt("r-held"); });
    const json::object attachment{{"name", "a.txt"}, {"content_type", "text/plain"}, {"data_base64", "aGVsbG8="}};
    // The form shown in the queue drops the data and gives its size instead. Eight base64
    // characters with one pad character stand for 6 - 1 = 5 bytes.
    const json::array shown{json::object{{"name", "a.txt"}, {"content_type", "text/plain"}, {"size", 5}}};
    ASSERT_TRUE(dispatch(
        json::object{{"type", "send"}, {"text", "later"}, {"msg_id", "m-q"}, {"attachments", json::array{attachment}}},
        client));
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].at("queued"), true);
    EXPECT_EQ(answers()[0].at("attachments"), shown);
    const auto queued = first_of(received(other_inbox), "queue_updated");
    ASSERT_TRUE(queued);
    const auto& item = queued->at("items").as_array().at(0).as_object();
    EXPECT_EQ(item.at("attachments"), shown);

    // The other tab takes it back: it alone gets the message whole.
    forget(inbox);
    forget(other_inbox);
    EXPECT_FALSE(dispatch(json::object{{"type", "dequeue"}, {"id", item.at("id")}}, other));
    const auto restored = answers();
    ASSERT_EQ(restored.size(), 1u);
    // The attachment is compared in the form in which it was sent, data included. Restoring from
    // the short form in the queue list would lose the file.
    EXPECT_EQ(restored[0], (json::object{{"type", "dequeue_restore"},
                                         {"msg_id", "m-q"},
                                         {"text", "later"},
                                         {"attachments", json::array{attachment}},
                                         {"task_id", item.at("task_id")}}));
    // The asking tab's copy came through its sink, so even its own inbox must not contain it. The
    // now empty queue, in contrast, is told to both.
    for (const auto& box : {inbox, other_inbox}) {
        EXPECT_FALSE(first_of(received(box), "dequeue_restore"));
        const auto emptied = first_of(received(box), "queue_updated");
        ASSERT_TRUE(emptied);
        EXPECT_TRUE(emptied->at("items").as_array().empty());
    }
    // The run was adopted by hand, so it is ended by hand too, on the loop. The session then goes
    // into teardown without an active run.
    on_loop([&] { ctl::SessionProbe{*session}.end_run(ctl::RunEndReason::TaskIdle); });
}

// A send the router has taken but not yet answered: the user's answers to
// the run reach the router meanwhile, and a Stop ends the run at once. The
// held send then reports itself stopped and leaves the session idle.
TEST_F(UiChatCommandsConnected, StopAndPermissionAnswersReachTheRouterWhileASendIsHeld)
{
    auto [client, inbox] = tab("w1");
    router.control("/router/options", json::object{{"hold_send_ms", 30000}});
    router.clear();
    // Shared between the test and the coroutine, because a failed assertion leaves the test while
    // the send is still waiting and would otherwise take the sink and the record away from it. The
    // sink is its own, so the send's answer does not mix with those of the later commands.
    struct Held {
        RecordingSink sink;
        std::optional<json::object> record;
        bool done = false;
    };
    auto held = std::make_shared<Held>();
    // Parameters, not captures: the frame keeps them after the call.
    auto send = [](std::shared_ptr<Held> held, std::shared_ptr<ctl::WorkspaceHub> hub,
                   ctl::UiClientPtr client) -> asio::awaitable<void> {
        held->record = co_await web::handle_client_msg(
            *hub, held->sink, json::object{{"type", "send"}, {"text", "hello"}, {"msg_id", "m-held"}}, client);
        held->done = true;
    };
    // Spawned rather than dispatched: dispatch waits for the command to finish, and this one does
    // not finish while the router holds its answer.
    on_loop([&] { common::spawn(loop.executor(), send(held, hub, client), "held send"); });
    // Matched by the end of the path, since the part before it contains ids made at run time.
    auto router_saw = [&](const std::string& suffix) {
        for (const auto& r : router.requests())
            if (r.method == "POST" && r.path.ends_with(suffix)) return true;
        return false;
    };
    // The flag is written by the coroutine on the loop, so it is read there as well.
    auto send_done = [&] { return on_loop([&] { return held->done; }); };
    // The send must have reached the router first. A Stop before that would meet a message not yet
    // posted, which is a different case.
    ASSERT_TRUE(eventually([&] { return router_saw("/messages"); }));

    // Each command has been answered by the router when it returns, while
    // the send is still waiting for its answer.
    struct Case {
        json::object command;
        const char* route;
    };
    const Case cases[] = {
        {json::object{{"type", "resolve_permission"}, {"permission_request_id", "p-1"}, {"decision", 1}},
         "/permissions/resolve"},
        {json::object{{"type", "cancel"}}, "/cancel"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(dispatch(c.command, client)) << c.route;
        // Checked without polling, because each command waits for the router's reply. The send
        // still being open afterwards shows that the commands are not lined up behind it.
        EXPECT_TRUE(router_saw(c.route)) << c.route;
        EXPECT_FALSE(send_done()) << c.route;
    }
    auto stopped = [&] {
        for (const auto& m : received(inbox))
            if (m.at("type") == "status" && m.at("text") == "stopped" && m.at("user_stop") == true) return true;
        return false;
    };
    EXPECT_TRUE(eventually(stopped));
    // Idle already at this point, although the held send has not returned: Stop does not wait for
    // it.
    EXPECT_FALSE(on_loop([&] { return session->busy(); }));

    // The router's answer comes: the send was stopped after its commit.
    router.control("/router/options", json::object{{"hold_send_ms", 0}});
    ASSERT_TRUE(eventually(send_done));
    const std::optional<json::object> record = on_loop([&] { return held->record; });
    ASSERT_TRUE(record);
    // Committed stays true for a stopped send, because the router had taken the message. The page
    // learns of the stop from the send_failed message with "send_cancelled", not from this field.
    EXPECT_EQ(record->at("committed"), true);
    EXPECT_EQ(record->at("msg_id"), "m-held");
    ASSERT_TRUE(eventually([&] {
        for (const auto& m : received(inbox))
            if (m.at("type") == "send_failed" && m.at("msg_id") == "m-held") return m.at("error") == "send_cancelled";
        return false;
    }));
    // Asked a second time because the late answer has now come in, and it must not make the
    // stopped session busy again.
    EXPECT_FALSE(on_loop([&] { return session->busy(); }));
}

} // namespace
