// The hub's sessions: isolation of a broken start, the start limit, one
// construction per workspace, focus and the state setter, and the sessions
// of SSH rows and the tunnel's lookup of a task's workspace.
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/control/hub/sessions_test_fixture.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"

namespace {

using namespace hub_sessions_test;


TEST_F(HubSessionsTest, ABrokenWorkspaceIsIsolatedAndListedAfterTheLiveOnes)
{
    // A root that cannot be resolved (a link to itself) fails its construction.
    fs::create_symlink(tmp.path() / "loop", tmp.path() / "loop");
    seed({local("A", folder("a")), local("B", tmp.path() / "loop"), local("C", folder("c")),
          ctl::WorkspaceRow{.id = "S", .path = folder("stub").string(), .type = "ssh", .host = json::value("h")},
          ctl::WorkspaceRow{.id = "D", .path = folder("d").string(), .enabled = false}});
    on_loop([&] { hub->ensure_bootstrap_task(); });
    wait_for_boot();

    EXPECT_EQ(session_ids(), (std::vector<std::string>{"A", "C"}));
    EXPECT_TRUE(hub->started());
    EXPECT_FALSE(hub->error());
    EXPECT_EQ(hub->focused_id(), "A");
    EXPECT_EQ(ctl::focused_id(), "A");  // nothing was focused: the first session is, and recorded
    const auto all = lists();
    ASSERT_EQ(all.size(), 1U);
    const auto& msg = all.front();
    std::vector<std::string> keys;
    for (const auto& kv : msg) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "focused_id", "collapsed", "workspaces", "statuses",
                                              "ui_generation", "workspace_id"}));
    const auto& statuses = msg.at("statuses").as_array();
    ASSERT_EQ(statuses.size(), 3U);
    EXPECT_EQ(statuses[0].at("id"), "A");
    EXPECT_EQ(statuses[0].at("ready"), true);
    EXPECT_EQ(statuses[1].at("id"), "C");
    EXPECT_EQ(statuses[2].at("id"), "B");
    EXPECT_EQ(statuses[2].at("broken"), true);
    EXPECT_EQ(statuses[2].at("ready"), false);
    EXPECT_NE(std::string(statuses[2].at("error").as_string()).find("loop"), std::string::npos);
    EXPECT_EQ(msg.at("workspace_id"), "A");
}

TEST_F(HubSessionsTest, AStartHeldPastTheLimitIsListedBrokenAndItsLateSessionIsStopped)
{
    // H's construction is held as a hung start would hold it.
    const fs::path h = folder("h");
    seed({local("A", folder("a")), local("H", h)}, "H");
    auto held = std::make_shared<std::optional<common::AsyncMutex::Guard>>();
    on_loop([&]() -> asio::awaitable<void> {
        held->emplace(co_await session_builds->hold("H"));
    });
    // Long enough for A's own start on a loaded machine: only H's is held.
    on_loop([&] { hub->set_session_start_limit(std::chrono::seconds(2)); });
    on_loop([&] { return hub->load_enabled_sessions(); });

    ASSERT_EQ(session_ids(), std::vector<std::string>{"A"});
    EXPECT_EQ(hub->broken_sessions(),
              (std::vector<std::pair<std::string, std::string>>{{"H", "workspace start timed out"}}));
    EXPECT_TRUE(on_loop([&] { return hub->session_for("A")->ready(); }));
    EXPECT_EQ(hub->focused_id(), "A");  // the focus named a workspace that is not live

    // Released, the late start builds H's session, which is then stopped and
    // never joins the hub.
    on_loop([&] { held->reset(); });
    for (int i = 0; i < 100 && !fs::exists(h / ".plimo/meta/session-state.json"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(h / ".plimo/meta/session-state.json"));
    EXPECT_EQ(session_ids(), std::vector<std::string>{"A"});
}

TEST_F(HubSessionsTest, OverlappingConstructionsOfOneWorkspaceGiveOneSession)
{
    const fs::path a = folder("a");
    seed({local("A", a)});
    auto [first, second] = on_loop([&]() -> asio::awaitable<std::pair<std::shared_ptr<ctl::ChatController>,
                                                                      std::shared_ptr<ctl::ChatController>>> {
        std::shared_ptr<ctl::ChatController> x, y;
        auto one = [](std::shared_ptr<ctl::WorkspaceHub> h, fs::path root,
                      std::shared_ptr<ctl::ChatController>& out) -> asio::awaitable<void> {
            out = co_await h->ensure_session(" A ", root);
        };
        auto t1 = common::BackgroundTask::start(loop.executor(), one(hub, a, x), "first");
        auto t2 = common::BackgroundTask::start(loop.executor(), one(hub, a, y), "second");
        co_await t1->wait();
        co_await t2->wait();
        co_return std::pair{x, y};
    });
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(session_ids(), std::vector<std::string>{"A"});
    EXPECT_TRUE(first->ready());
    EXPECT_EQ(first->workspace_registry_id(), "A");
    // A third call reuses it while its mode fits.
    EXPECT_EQ(on_loop([&] { return hub->ensure_session("A", a); }), first);
    EXPECT_EQ(hub->workspace_id_for_task(first->state()->task_id), "A");
}

// The start of a workspace clears what a document save killed in an earlier
// run left there: its temporary and its record.
TEST_F(HubSessionsTest, AWorkspaceStartClearsWhatAKilledSaveLeft)
{
    const fs::path a = folder("a");
    fs::create_directories(a / "docs");
    const fs::path temporary = a / "docs" / ".report.docx.k3j9xq2b.tmp";
    const fs::path record = tmp.path() / "state" / "saves-under-way" / "4242-0";
    common::testing::spit(a / "docs" / "report.docx", "whole");
    common::testing::spit(temporary, "half a save");
    fs::create_directories(record.parent_path());
    common::testing::spit(record, (a / "docs" / "report.docx").string());
    const timespec earlier[2] = {{.tv_sec = 1000000000, .tv_nsec = 0}, {.tv_sec = 1000000000, .tv_nsec = 0}};
    for (const fs::path& p : {temporary, record})
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), earlier, 0), 0);
    seed({local("A", a)});
    ASSERT_TRUE(on_loop([&] { return hub->ensure_session("A", a); }));
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(common::testing::slurp(a / "docs" / "report.docx"), "whole");
}

TEST_F(HubSessionsTest, AnOptionLikeSshHostFailsItsConstructionAndRunsNothing)
{
    const fs::path stub = folder("stub");
    seed({ctl::WorkspaceRow{.id = "S",
                            .path = stub.string(),
                            .type = "ssh",
                            .host = json::value("-oProxyCommand=touch pwned"),
                            .remote_path = json::value("/srv/ws")}});
    const fs::path cwd = fs::current_path();
    fs::current_path(tmp.path());
    EXPECT_THROW(on_loop([&] { return hub->ensure_session("S", stub); }), mcp::InvalidSshHostError);
    fs::current_path(cwd);
    EXPECT_FALSE(fs::exists(tmp.path() / "pwned"));
    EXPECT_FALSE(fs::exists(stub / "pwned"));
    EXPECT_TRUE(session_ids().empty());
}

TEST_F(HubSessionsTest, FocusNeedsASessionAndRaisesTheGenerationOnlyOnAChange)
{
    const fs::path a = folder("a");
    const fs::path b = folder("b");
    seed({local("A", a), local("B", b)});
    on_loop([&]() -> asio::awaitable<void> {
        co_await hub->ensure_session("A", a);
        co_await hub->ensure_session("B", b);
    });
    EXPECT_THROW(on_loop([&] { return hub->focus("Z", true); }), std::invalid_argument);
    EXPECT_EQ(hub->ui_generation(), 0);
    on_loop([&] { return hub->focus(" B ", false); });
    EXPECT_EQ(hub->focused_id(), "B");
    EXPECT_EQ(hub->ui_generation(), 1);
    EXPECT_EQ(ctl::focused_id(), "");  // not persisted
    on_loop([&] { return hub->focus("B", true); });
    EXPECT_EQ(hub->ui_generation(), 1);
    EXPECT_EQ(ctl::focused_id(), "B");
    // The list shows the registry's focus and the hub's apart.
    on_loop([&] { return hub->focus("A", false); });
    const auto msg = on_loop([&] { return hub->workspaces_message(); });
    EXPECT_EQ(msg.at("focused_id"), "B");
    EXPECT_EQ(msg.at("workspace_id"), "A");
    EXPECT_EQ(msg.at("ui_generation"), 2);
    // The focus binds the focused session's chat as the active one (B's
    // start bound B's last).
    EXPECT_EQ(ctl::get_active_task_id(), hub->session_for("A")->state()->task_id);
}

TEST_F(HubSessionsTest, TheStateSetterReachesTheFocusedSessionOnly)
{
    const fs::path a = folder("a");
    const fs::path b = folder("b");
    seed({local("A", a), local("B", b)});
    auto state = std::make_shared<ctl::BootstrapState>();
    on_loop([&] { hub->set_state(state); });  // no session: dropped
    on_loop([&]() -> asio::awaitable<void> {
        co_await hub->ensure_session("A", a);
        co_await hub->ensure_session("B", b);
        co_await hub->focus("B", false);
    });
    on_loop([&] { hub->set_state(state); });
    EXPECT_EQ(hub->session_for("B")->state(), state);
    EXPECT_EQ(hub->state(), state);
    EXPECT_NE(hub->session_for("A")->state(), state);
    on_loop([&] { hub->set_state(nullptr); });
    EXPECT_FALSE(hub->session_for("B")->state());
}


struct HubSessionsIntegration : HubSessionsTest {};

TEST_F(HubSessionsIntegration, AnSshRowBuildsItsSessionOverTheHostWithoutAFileWatch)
{
    common::testing::SshdFixture& sshd = sshd_host.emplace();
    const fs::path stub = folder("stub");
    const auto remote_root = (sshd.dir() / "remote-ws").string();
    seed({ctl::WorkspaceRow{.id = "S",
                            .path = stub.string(),
                            .type = "ssh",
                            .host = json::value(std::string(common::testing::SshdFixture::ALIAS)),
                            .remote_path = json::value(remote_root)}});
    mcp::SshConnection conn(mcp::SshHost::from_registry(ctl::to_json(*ctl::get_workspace("S"))));
    sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());

    auto s = on_loop([&] { return hub->ensure_session("S", stub); });
    ASSERT_TRUE(s->ready()) << s->error().value_or("");
    EXPECT_EQ(s->store()->id().rfind("ssh:", 0), 0U);
    EXPECT_EQ(session_ids(), std::vector<std::string>{"S"});
    on_loop([&]() -> asio::awaitable<void> { co_await s->stop_background(); });
}

// A session built on an SSH workspace's stub before its row existed keeps
// its chats on this machine only: once the row is there it no longer
// serves, and the next construction replaces it with one over the host,
// taking along what the stub held.
TEST_F(HubSessionsIntegration, ASessionOnTheStubIsReplacedByOneOverTheHostOnceTheRowExists)
{
    common::testing::SshdFixture& sshd = sshd_host.emplace();
    const fs::path stub = folder("stub");
    const fs::path remote_root = sshd.dir() / "remote-ws";
    fs::create_directories(remote_root);
    auto on_stub = on_loop([&] { return hub->ensure_session("S", stub); });
    EXPECT_NE(on_stub->store()->id().rfind("ssh:", 0), 0U);
    common::testing::spit(stub / ".plimo/meta/chats/t-old.jsonl", "{\"id\": \"u-1\"}\n");

    seed({ctl::WorkspaceRow{.id = "S",
                            .path = stub.string(),
                            .type = "ssh",
                            .host = json::value(std::string(common::testing::SshdFixture::ALIAS)),
                            .remote_path = json::value(remote_root.string())}});
    mcp::SshConnection conn(mcp::SshHost::from_registry(ctl::to_json(*ctl::get_workspace("S"))));
    sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());
    EXPECT_FALSE(on_loop([&] { return hub->session_fits("S", *on_stub); }));

    auto s = on_loop([&] { return hub->ensure_session("S", stub); });
    ASSERT_NE(s, on_stub);
    ASSERT_TRUE(s->ready()) << s->error().value_or("");
    EXPECT_EQ(s->store()->id().rfind("ssh:", 0), 0U);
    EXPECT_EQ(session_ids(), std::vector<std::string>{"S"});
    EXPECT_EQ(common::testing::slurp(remote_root / ".plimo/meta/chats/t-old.jsonl"), "{\"id\": \"u-1\"}\n");
    EXPECT_FALSE(fs::exists(stub / ".plimo/meta/chats/t-old.jsonl"));
    // The stub session's work has stopped; the new one serves from now on.
    EXPECT_FALSE(common::is_running(on_stub->fs_watch_task()));
    EXPECT_EQ(on_loop([&] { return hub->ensure_session("S", stub); }), s);
    on_loop([&]() -> asio::awaitable<void> { co_await s->stop_background(); });
}

// The tunnel asks the hub which workspace a tool call's task belongs to.
struct HubTunnelIntegration : HubSessionsTest {
    ctl::testing::RouterStandIn router;
    std::shared_ptr<ctl::SharedTunnel> shared;

    void TearDown() override
    {
        if (shared) on_loop([s = shared]() -> asio::awaitable<void> { co_await s->close(); });
        on_loop([&] { shared.reset(); });
        HubSessionsTest::TearDown();
    }

    // Sends one browser tool call for `task_id` down the tunnel and returns
    // the text of its answer (bounded wait).
    std::string probe_call(std::int64_t id, const std::string& task_id)
    {
        json::object frame{{"type", "rpc_request"},
                           {"task_id", task_id},
                           {"run_id", "run-1"},
                           {"server_id", "browser"},
                           {"jsonrpc", json::object{{"jsonrpc", "2.0"},
                                                    {"id", id},
                                                    {"method", "tools/call"},
                                                    {"params", json::object{{"name", "probe"},
                                                                            {"arguments", json::object{}}}}}}};
        router.control("/tunnel/send", json::object{{"frame", std::move(frame)}});
        for (int i = 0; i < 1500; ++i) {
            const auto view = stand_in_test::curl({router.url() + "/_stand_in/tunnel"}).json();
            for (const auto& f : view.at("frames").as_array()) {
                const json::object& got = f.at("frame").as_object();
                if (got.contains("jsonrpc") && got.at("type") == "rpc_response" && got.at("jsonrpc").at("id") == id)
                    return std::string(got.at("jsonrpc").at("result").at("content").at(0).at("text").as_string());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "no answer to call " << id;
        return {};
    }
};

TEST_F(HubTunnelIntegration, AToolCallForALiveSessionsTaskTakesThatSessionsWorkspaceId)
{
    const fs::path a = folder("a");
    const fs::path other = folder("other");
    seed({local("A", a)});
    auto s = on_loop([&] { return hub->ensure_session("A", a); });
    ASSERT_TRUE(s->ready()) << s->error().value_or("");
    mcp::register_task_workspace("t-unowned", other);
    // Answers the workspace id the call was given.
    mcp::ScopedBrowserTool probe("probe", [](json::object arguments) -> asio::awaitable<json::object> {
        std::string id(arguments.at("workspace_id").as_string());
        co_return json::object{{"content", json::array{json::object{{"type", "text"}, {"text", id}}}},
                               {"isError", false}};
    });
    ctl::SharedTunnelOptions o;
    o.router_url = router.url();
    o.bearer_token = "token-1";
    o.registry_dir = tmp.path() / "tunnel";
    o.session_workspace_id = hub->session_workspace_lookup();
    shared = on_loop([&]() -> asio::awaitable<std::shared_ptr<ctl::SharedTunnel>> {
        auto op = ctl::open_shared_tunnel(loop.executor(), pool, std::move(o));
        co_return co_await std::move(op);
    });

    EXPECT_EQ(probe_call(1, s->state()->task_id), "A");
    // A task no session owns takes its folder's own workspace id.
    EXPECT_EQ(probe_call(2, "t-unowned"), ctl::load_or_create_workspace_id(other).workspace_id);
    mcp::unregister_task_workspace("t-unowned");
}

} // namespace
