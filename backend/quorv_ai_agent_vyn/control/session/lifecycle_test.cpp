#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/session/session_test_support.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/testing/recording_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/testing/session_harness.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"

namespace quorv_ai_agent_vyn::control {

// Reaches the fields the chat lifecycle reads and writes.
struct ChatControllerLifecyclePeer : SessionProbe {

    const common::TaskPtr& post_refresh_task() { return c.post_refresh_task(); }
    const common::TaskPtr& watch_task() { return c.watch().watch_task(); }
    const std::deque<SendQueueEntry>& send_queue() { return c.sends().queued(); }
    const std::string& bound_task_id() { return context_of(c).bound_chat(); }
    std::int64_t cursor(const std::string& tid) { return c.watch().cursor_of(tid); }
    std::int64_t after_seq() { return c.watch().after_seq(); }
    const std::map<std::string, std::int64_t>& run_seq_offset() { return c.live().run_seq_offsets(); }
    const std::map<std::string, std::int64_t>& run_eff_high() { return c.live().run_eff_highs(); }
};

} // namespace quorv_ai_agent_vyn::control

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const json::object USER_ROW{{"kind", "user"}, {"text", "hello"}, {"id", "u-1"}};
const json::object BUBBLE_ROW{{"kind", "bubble"},
                              {"run_id", "run-0"},
                              {"seq", 2},
                              {"bubble", json::object{{"run_id", "run-0"}, {"isDone", true}, {"text", "hi"}}}};

std::string task_path(const std::string& tid) { return "/api/v1/chat/tasks/" + tid; }

// A signed-in session over the stand-in router, resumed on its task "t-1",
// with a sink that records every UI message (and can hold one back).
struct ChatLifecycleIntegration : ctl::testing::RouterSessionHarness<ctl::ChatControllerLifecyclePeer> {
    common::ScaledClock& clock = lasting_clock(1.0);
    // The sink waits on `gate` for the first "todos" message of `gated_chat`.
    std::shared_ptr<common::AsyncEvent> gate;
    std::string gated_chat;    // on the loop
    std::atomic<bool> held{false};

    void SetUp() override
    {
        RouterSessionHarness::SetUp();
        for (const char* tid : {"t-1", "t-2", "t-3"})
            router.put_task({{"task_id", tid}, {"status", "TASK_STATUS_SUCCEEDED"}});
        open_shared(router.url());
        ctl::save_session_state("t-1", root);
        on_loop([&] { gate = std::make_shared<common::AsyncEvent>(); });

        session = ctl::ChatController::create(router_options(&clock, ctl::testing::recording_store(root)));
        session->add_emitter(std::make_shared<const ctl::EmitFn>([this](const json::object& msg) -> asio::awaitable<void> {
            received.push_back(msg);
            const json::value* tid = msg.if_contains("task_id");
            if (!gated_chat.empty() && msg.at("type") == "todos" && tid && tid->is_string() && tid->get_string() == gated_chat) {
                gated_chat.clear();
                held = true;
                std::shared_ptr<common::AsyncEvent> g = gate;
                co_await g->wait();
            }
        }));
        ASSERT_TRUE(start(*session));
        ASSERT_EQ(session->state()->task_id, "t-1");
        // The chat list's background clean-up of transcripts without a user
        // message would race the empty chats these tests open and drop: it
        // is held off by the pass of a build here, before any of them (it
        // runs at most once per 30 s).
        const bool passed = on_loop([&]() -> asio::awaitable<bool> {
            (void)co_await session->chats().build("");
            common::TaskPtr gc = session->chats().gc_task();
            if (gc)
                co_await gc->wait();
            co_return gc != nullptr;
        });
        ASSERT_TRUE(passed) << "the holding build ran no clean-up pass";
        router.clear();
    }

    void TearDown() override
    {
        on_loop([this]() -> asio::awaitable<void> {
            gate->set();
            if (session) {
                co_await end_session(*session, {.post_refresh = true}, /*cancel=*/true);
                session.reset();
            }
            co_await close_shared_on_loop();
        });
        NoActiveChat::TearDown();
    }

    // Waits for the background refresh of the latest repaint, when one runs.
    void settle()
    {
        common::TaskPtr task = with_peer([](ctl::ChatControllerLifecyclePeer& p) { return p.post_refresh_task(); });
        if (task)
            on_loop([&]() -> asio::awaitable<void> { co_await task->wait(); });
    }

    // The types of the messages received, in order, of those in `wanted`.
    std::vector<std::string> types_of(std::initializer_list<std::string_view> wanted)
    {
        return on_loop([&] {
            std::vector<std::string> out;
            for (const auto& m : received) {
                const std::string type(m.at("type").as_string());
                if (std::find(wanted.begin(), wanted.end(), type) != wanted.end())
                    out.push_back(type);
            }
            return out;
        });
    }

    // Any recorded router request whose path or body names `text`.
    bool router_saw(const std::string& text)
    {
        for (const auto& r : router.requests()) {
            if (r.path.find(text) != std::string::npos || r.body.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    void write_rows(const std::string& tid, const std::vector<json::object>& rows)
    {
        for (const auto& row : rows)
            ctl::append_transcript_item(row, tid, ctl::MetaRoot(root));
    }
    bool transcript_exists(const std::string& tid) { return fs::exists(root / ".plimo" / ctl::transcript_rel(tid)); }
    bool cursor_exists(const std::string& tid) { return fs::exists(root / ".plimo" / ctl::events_seq_rel(tid)); }
    bool known(const std::string& tid) { return on_loop([&] { return session->known_task_ids().contains(tid); }); }

    void run(asio::awaitable<void> (ctl::ChatController::*command)(std::string), std::string arg)
    {
        on_loop([&] { return ((*session).*command)(arg); });
    }
    void switch_to(const std::string& tid)
    {
        run(&ctl::ChatController::switch_chat, tid);
        settle();
    }
};

// --- Activation ----------------------------------------------------------------------------

TEST_F(ChatLifecycleIntegration, AnIdleSwitchRepaintsInOrderThenRefreshesThePanelsAndTheList)
{
    write_rows("t-2", {USER_ROW, BUBBLE_ROW});
    ctl::save_events_seq(42, "t-2", ctl::MetaRoot(root));
    ctl::save_task_state(json::object{{"run_seq_meta", json::object{{"run-a", json::array{3, 9}},
                                                                     {"run-b", json::object{{"offset", 1}, {"high", 2}}},
                                                                     {"run-c", "junk"}}}},
                         "t-2", ctl::MetaRoot(root));
    router.control("/fixtures", json::object{{"kind", "todo"}, {"task_id", "t-2"},
                                             {"value", json::object{{"items", json::array{json::object{
                                                                                {"id", "1"}, {"content", "step"},
                                                                                {"status", "pending"}}}}}}});
    router.control("/fixtures", json::object{{"kind", "plan"}, {"task_id", "t-2"},
                                             {"value", json::object{{"plan", json::object{{"title", "p"}}}}}});
    router.control("/fixtures", json::object{{"kind", "context"}, {"task_id", "t-2"},
                                             {"value", json::object{{"parts", json::array{}},
                                                                    {"llm_tokens", 10},
                                                                    {"total_tokens", 10},
                                                                    {"threshold_tokens", 1000}}}});
    // The chat left holds a todo list of its own.
    on_loop([&]() -> asio::awaitable<void> {
        return session->panels().set_todos(
            json::array{json::object{{"id", "0"}, {"content", "left over"}, {"status", "pending"}}}, "");
    });
    ASSERT_EQ(on_loop([&] { return session->panels().todos().size(); }), 1u);
    forget_messages();

    switch_to("t-2");

    // The context gauge goes out when the panel asked the router for it.
    const bool gauge = requests_to("GET", task_path("t-2") + "/context").size() > 0;
    std::vector<std::string> expected{"queue_updated", "ready", "history", "todos", "plan"};
    if (gauge)
        expected.push_back("context");
    expected.push_back("chats");
    EXPECT_EQ(types_of({"queue_updated", "ready", "history", "todos", "plan", "context", "chats"}), expected);
    // No message of the new chat carries the list of the chat left.
    for (const auto& m : on_loop([&] { return received; })) {
        EXPECT_EQ(m.at("task_id"), "t-2") << common::dumps(m);
        EXPECT_EQ(common::dumps(m).find("left over"), std::string::npos) << common::dumps(m);
    }
    auto history = messages("history");
    ASSERT_EQ(history.size(), 1u);
    ASSERT_FALSE(history[0].at("items").as_array().empty());
    EXPECT_EQ(history[0].at("items").as_array()[0].at("text"), "hello");
    EXPECT_TRUE(messages("queue_updated")[0].at("items").as_array().empty());

    EXPECT_EQ(chat(), "t-2");
    EXPECT_TRUE(known("t-1"));
    EXPECT_TRUE(known("t-2"));
    EXPECT_EQ(ctl::load_session_state(root).at("task_id"), "t-2");
    EXPECT_TRUE(on_loop([&] { return shared->task_states.contains("t-2"); }));
    // The chat is bound on the tunnel.
    json::value tunnel = stand_in_test::curl({router.url() + "/_stand_in/tunnel"}).json();
    EXPECT_TRUE(tunnel.at("binds").as_object().contains("t-2")) << common::dumps(tunnel);
    with_peer([](ctl::ChatControllerLifecyclePeer& p) {
        EXPECT_EQ(p.bound_task_id(), "t-2");
        EXPECT_EQ(p.cursor("t-2"), 42);
        EXPECT_EQ(p.after_seq(), 42);
        EXPECT_TRUE(common::is_running(p.watch_task()));
        EXPECT_EQ(p.run_seq_offset(), (std::map<std::string, std::int64_t>{{"run-a", 3}, {"run-b", 1}}));
        EXPECT_EQ(p.run_eff_high(), (std::map<std::string, std::int64_t>{{"run-a", 9}, {"run-b", 2}}));
        return 0;
    });

    // Back and forth: the cursor held in memory wins over the file.
    ctl::save_events_seq(7, "t-2", ctl::MetaRoot(root));
    switch_to("t-1");
    switch_to("t-2");
    with_peer([](ctl::ChatControllerLifecyclePeer& p) {
        EXPECT_EQ(p.after_seq(), 42);
        return 0;
    });
}

TEST_F(ChatLifecycleIntegration, ASwitchDuringARunKeepsTheRunTheQueueAndTheWatch)
{
    write_rows("t-2", {USER_ROW});
    on_loop([&] { return session->start_watch(); });
    common::TaskPtr watch = with_peer([](ctl::ChatControllerLifecyclePeer& p) {
        p.run().adopt("run-1");
        return p.watch_task();
    });
    // Sent while the run streams: it waits in the queue.
    const json::object queued =
        on_loop([&] { return session->send({.text = "next", .task_id = "t-1", .msg_id = "m-1"}); });
    ASSERT_EQ(queued.at("queued"), true) << common::dumps(queued);
    ASSERT_TRUE(common::is_running(watch));
    forget_messages();
    router.clear();

    switch_to("t-2");

    EXPECT_EQ(chat(), "t-2");
    EXPECT_TRUE(messages("queue_updated").empty());
    EXPECT_EQ(types_of({"ready", "history"}), (std::vector<std::string>{"ready", "history"}));
    // No adoption while a run is in flight.
    EXPECT_EQ(requests_to("GET", task_path("t-2")).size(), 0u);
    with_peer([&](ctl::ChatControllerLifecyclePeer& p) {
        EXPECT_TRUE(p.busy());
        EXPECT_EQ(p.active_run_id(), "run-1");
        EXPECT_EQ(p.send_queue().size(), 1u);
        EXPECT_EQ(p.watch_task(), watch);
        EXPECT_TRUE(common::is_running(watch));
        return 0;
    });
}

TEST_F(ChatLifecycleIntegration, ANewDraftBindsNothingAndStartsNoWatch)
{
    on_loop([&] { return session->start_watch(); });
    forget_messages();

    run(&ctl::ChatController::new_chat, "");
    settle();

    const std::string draft = chat();
    ASSERT_TRUE(ctl::is_draft_task_id(draft)) << draft;
    EXPECT_TRUE(known(draft));
    EXPECT_TRUE(known("t-1"));
    EXPECT_EQ(ctl::load_session_state(root).at("task_id"), json::value(draft));
    EXPECT_TRUE(on_loop([&] { return shared->task_states.contains(draft); }));
    EXPECT_FALSE(router_saw(draft));
    json::value tunnel = stand_in_test::curl({router.url() + "/_stand_in/tunnel"}).json();
    EXPECT_FALSE(tunnel.at("binds").as_object().contains(draft));
    EXPECT_EQ(types_of({"queue_updated", "ready", "history", "chats"}),
              (std::vector<std::string>{"queue_updated", "ready", "history", "chats"}));
    EXPECT_TRUE(messages("history")[0].at("items").as_array().empty());
    with_peer([&](ctl::ChatControllerLifecyclePeer& p) {
        EXPECT_FALSE(common::is_running(p.watch_task()));
        EXPECT_EQ(p.bound_task_id(), draft);
        return 0;
    });

    // Two new chats in a row: two drafts, the first dropped while empty.
    run(&ctl::ChatController::new_chat, draft);
    settle();
    EXPECT_NE(chat(), draft);
    EXPECT_TRUE(ctl::is_draft_task_id(chat()));
    EXPECT_FALSE(known(draft));
    EXPECT_FALSE(on_loop([&] { return shared->task_states.contains(draft); }));
}

TEST_F(ChatLifecycleIntegration, ASecondRepaintCancelsTheFirstRefresh)
{
    on_loop([&] { gated_chat = "t-2"; });
    run(&ctl::ChatController::switch_chat, "t-2");
    for (int i = 0; i < 6000 && !held; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(held);
    common::TaskPtr first = with_peer([](ctl::ChatControllerLifecyclePeer& p) { return p.post_refresh_task(); });

    switch_to("t-3");

    // The cancelled refresh ends on the loop soon after the cancel.
    bool ended = false;
    for (int i = 0; i < 6000 && !ended; ++i) {
        ended = on_loop([&] { return first->done(); });
        if (!ended)
            std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(ended);
    EXPECT_NE(with_peer([](ctl::ChatControllerLifecyclePeer& p) { return p.post_refresh_task(); }), first);
    // The first refresh stopped at its todo list: no plan and no chat list
    // for t-2; the second one ran whole.
    std::size_t plans_t2 = 0;
    for (const auto& m : messages("plan"))
        plans_t2 += m.at("task_id") == "t-2" ? 1 : 0;
    EXPECT_EQ(plans_t2, 0u);
    auto chats = messages("chats");
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].at("task_id"), "t-3");
}

// --- Lifecycle commands ----------------------------------------------------------------------

TEST_F(ChatLifecycleIntegration, NewChatDropsTheChatItLeavesOnlyWhenItHoldsNoUserMessage)
{
    struct Case {
        const char* name;
        std::vector<json::object> rows;
        bool write = true;         // false: no local transcript at all
        int delete_status = 0;     // the router's answer to the delete (0: its own)
        bool dropped;
    };
    const json::object attachment_only{{"kind", "user"}, {"text", ""}, {"attachments", json::array{json::object{{"name", "a.png"}}}}};
    const json::object blank_user{{"kind", "user"}, {"text", "  \n "}};
    const std::vector<Case> cases{
        {"an agent answer only", {BUBBLE_ROW}, true, 0, true},
        {"a user row with blank text", {blank_user, BUBBLE_ROW}, true, 0, true},
        {"a user message", {USER_ROW, BUBBLE_ROW}, true, 0, false},
        {"an attachment without text", {attachment_only}, true, 0, false},
        // Its history may live only on the router.
        {"no local transcript", {}, false, 0, false},
        // The local drop goes on when the router refuses.
        {"the router refuses the delete", {BUBBLE_ROW}, true, 500, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tid = "t-c" + std::to_string(++n);
        router.put_task({{"task_id", tid}, {"status", "TASK_STATUS_SUCCEEDED"}});
        if (c.write)
            write_rows(tid, c.rows);
        ctl::save_events_seq(5, tid, ctl::MetaRoot(root));
        switch_to(tid);
        ASSERT_EQ(chat(), tid);
        if (c.delete_status != 0)
            router.answer({{"method", "DELETE"}, {"path", task_path(tid)}, {"status", c.delete_status},
                           {"json", json::object{{"error", "boom"}}}});
        router.clear();

        run(&ctl::ChatController::new_chat, " " + tid + " ");
        settle();

        EXPECT_TRUE(ctl::is_draft_task_id(chat()));
        EXPECT_EQ(requests_to("DELETE", task_path(tid)).size(), c.dropped ? 1u : 0u);
        EXPECT_EQ(known(tid), !c.dropped);
        EXPECT_EQ(transcript_exists(tid), c.write && !c.dropped);
        EXPECT_EQ(cursor_exists(tid), !c.dropped);
        EXPECT_EQ(on_loop([&] { return shared->task_states.contains(tid); }), !c.dropped);
    }
}

TEST_F(ChatLifecycleIntegration, AbandonChatDropsOnlyAnEmptyChatTheSessionKnowsAndDoesNotShow)
{
    write_rows("t-1", {BUBBLE_ROW});
    write_rows("t-9", {BUBBLE_ROW});  // on disk, but never shown by this session
    // A known draft and a known router chat with an empty transcript, and a
    // known router chat whose history is only on the router.
    run(&ctl::ChatController::new_chat, "");
    const std::string draft = chat();
    write_rows("t-2", {BUBBLE_ROW});
    switch_to("t-2");
    switch_to("t-3");
    switch_to("t-1");
    struct Case {
        std::string tid;
        bool dropped;
    };
    const std::vector<Case> cases{
        {"t-1", false},  // the active chat, empty as it is
        {"t-9", false},  // unknown to the session
        {"t-3", false},  // no local transcript
        {draft, true},   // no router request for a draft
        {"t-2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tid);
        forget_messages();
        router.clear();
        const bool had_file = transcript_exists(c.tid);

        run(&ctl::ChatController::abandon_chat, c.tid);

        EXPECT_EQ(chat(), "t-1");
        EXPECT_EQ(messages("chats").size(), c.dropped ? 1u : 0u);
        EXPECT_EQ(requests_to("DELETE", task_path(c.tid)).size(), c.dropped && c.tid == "t-2" ? 1u : 0u);
        EXPECT_EQ(transcript_exists(c.tid), had_file && !c.dropped);
        if (c.dropped)
            EXPECT_FALSE(known(c.tid));
    }
    EXPECT_FALSE(router_saw(draft));
}

TEST_F(ChatLifecycleIntegration, SwitchToTheActiveChatDeleteAndResetKeepEveryChat)
{
    write_rows("t-1", {BUBBLE_ROW});
    common::testing::LogCapture logs;

    // A switch to the chat shown only sends the chat list.
    run(&ctl::ChatController::switch_chat, " t-1 ");
    EXPECT_EQ(types_of({"queue_updated", "ready", "history", "chats"}), (std::vector<std::string>{"chats"}));
    EXPECT_EQ(with_peer([](ctl::ChatControllerLifecyclePeer& p) { return p.post_refresh_task(); }), nullptr);

    // Delete deletes nothing: a log line and the list rebuilt.
    forget_messages();
    run(&ctl::ChatController::delete_chat, "t-1");
    EXPECT_NE(logs.text().find("delete_chat ignored (chat deletion disabled): t-1"), std::string::npos);
    EXPECT_EQ(types_of({"chats"}).size(), 1u);
    EXPECT_TRUE(transcript_exists("t-1"));

    // A reset opens a draft and leaves the empty chat as it is.
    on_loop([&] { return session->reset_context(); });
    settle();
    EXPECT_TRUE(ctl::is_draft_task_id(chat()));
    EXPECT_TRUE(transcript_exists("t-1"));
    EXPECT_TRUE(known("t-1"));
    EXPECT_EQ(requests_to("DELETE", task_path("t-1")).size(), 0u);
}

TEST_F(ChatLifecycleIntegration, ChatIdsThatCannotNameAChatAreRefusedAndChangeNothing)
{
    write_rows("t-1", {BUBBLE_ROW});
    const std::vector<std::string> ids{"../x", std::string(10 * 1024, 'a'), "a/b", "..", "t 1"};
    const std::vector<std::pair<const char*, asio::awaitable<void> (ctl::ChatController::*)(std::string)>> commands{
        {"switch_chat", &ctl::ChatController::switch_chat},
        {"abandon_chat", &ctl::ChatController::abandon_chat},
        {"new_chat", &ctl::ChatController::new_chat},
    };
    for (const auto& [name, command] : commands) {
        for (const std::string& id : ids) {
            SCOPED_TRACE(std::string(name) + " " + id.substr(0, 12));
            forget_messages();
            router.clear();

            run(command, id);

            auto errors = messages("error");
            ASSERT_EQ(errors.size(), 1u);
            const std::string text(errors[0].at("message").as_string());
            EXPECT_EQ(text.rfind("invalid chat id", 0), 0u) << text;
            EXPECT_LT(text.size(), 200u);
            EXPECT_EQ(types_of({"queue_updated", "ready", "history", "chats"}), std::vector<std::string>{});
            EXPECT_EQ(chat(), "t-1");
            EXPECT_TRUE(router.requests().empty());
        }
    }
    EXPECT_TRUE(transcript_exists("t-1"));
    EXPECT_EQ(on_loop([&] { return session->known_task_ids(); }), (std::set<std::string>{"t-1"}));
}

} // namespace
