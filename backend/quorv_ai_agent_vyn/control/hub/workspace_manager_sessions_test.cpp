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
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/testing/workspace_hub_peer.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace mcp = quorv_ai_agent_vyn::mcp_os;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

asio::awaitable<void> sessions_deliver(std::shared_ptr<std::vector<json::object>> inbox, json::object msg)
{
    inbox->push_back(std::move(msg));
    co_return;
}

struct HubSessionsTest : ::testing::Test {
    process_test::TempDir tmp;
    // An SSH host a test sets up: its end restores the environment, so it
    // goes after the pool's threads, which may still be reading it.
    std::optional<common::testing::SshdFixture> sshd_host;
    common::EventLoop loop;  // outlived by what its coroutines use; the pool goes first
    common::WorkerPool pool{4};
    std::shared_ptr<ctl::WorkspaceHub> hub;
    std::shared_ptr<std::vector<json::object>> inbox = std::make_shared<std::vector<json::object>>();

    template <class F>
    auto on_loop(F fn)
    {
        return common::run_blocking_on_loop(loop, std::move(fn));
    }

    void SetUp() override
    {
        ::setenv("PLIMO_DATA_DIR", (tmp.path() / "state").c_str(), 1);
        ::unsetenv("PLIMO_WORKSPACE_REGISTRY");
        ::unsetenv("VYN_WORKSPACE_REGISTRY");
        ctl::reset_registry();
        loop.start();
        hub = ctl::WorkspaceHub::create(
            ctl::HubOptions{.router_url = "http://127.0.0.1:9", .executor = loop.executor(), .pool = &pool});
        // One authenticated tab that records what the hub broadcasts.
        auto emit = std::make_shared<const ctl::EmitFn>(
            [box = inbox](const json::object& msg) { return sessions_deliver(box, msg); });
        on_loop([&] { hub->register_client(emit)->authenticated = true; });
    }
    void TearDown() override
    {
        // Stops the sessions' background work before the loop goes; a test
        // that ended early may have left a boot running.
        for (int i = 0; i < 600 && on_loop([&] { return common::is_running(hub->bootstrap_task()); }); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        on_loop([&]() -> asio::awaitable<void> {
            for (const auto& [id, s] : hub->sessions()) co_await s->stop_background();
        });
        ctl::reset_registry();
    }

    fs::path folder(const std::string& name)
    {
        fs::create_directories(tmp.path() / name);
        return tmp.path() / name;
    }
    static ctl::WorkspaceRow local(const std::string& id, const fs::path& path)
    {
        return ctl::WorkspaceRow{.id = id, .path = path.string()};
    }
    static void seed(std::vector<ctl::WorkspaceRow> rows, std::string focused = {})
    {
        ctl::RegistryDocument doc;
        doc.workspaces = std::move(rows);
        doc.focused_id = std::move(focused);
        ctl::save_registry(doc);
    }
    std::vector<std::string> session_ids()
    {
        return on_loop([&] {
            std::vector<std::string> ids;
            for (const auto& [id, s] : hub->sessions()) ids.push_back(id);
            return ids;
        });
    }
    // Waits (bounded) until the background boot has ended.
    void wait_for_boot()
    {
        for (int i = 0; i < 600 && on_loop([&] { return common::is_running(hub->bootstrap_task()); }); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_FALSE(on_loop([&] { return common::is_running(hub->bootstrap_task()); }));
    }
    // Rows of a workspace list, comma-separated, of which only `good` (id
    // "A") is sound: rows that are not objects, a duplicate id, a "~" path, a
    // missing folder and an `enabled` of the wrong type.
    std::string malformed_rows(const fs::path& good)
    {
        return R"("not a row", 7, null, ["A"],
            {"id": "A", "path": ")" + good.string() + R"(", "enabled": true},
            {"id": "A", "path": ")" + folder("dup").string() + R"(", "enabled": true},
            {"id": "T", "path": "~/plimo-surely-missing-folder", "enabled": true},
            {"id": "M", "path": ")" + (tmp.path() / "missing").string() + R"(", "enabled": true},
            {"id": "E", "path": ")" + folder("e").string() + R"(", "enabled": "yes"})";
    }
    std::vector<json::object> lists()
    {
        return on_loop([&] {
            std::vector<json::object> out;
            for (const auto& m : *inbox)
                if (m.at("type") == "workspaces") out.push_back(m);
            return out;
        });
    }
};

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
        held->emplace(co_await ctl::WorkspaceHubTestPeer{*hub}.hold_construction("H"));
    });
    on_loop([&] { hub->set_session_start_limit(std::chrono::milliseconds(300)); });
    on_loop([&] { return hub->load_enabled_sessions(); });

    EXPECT_EQ(session_ids(), std::vector<std::string>{"A"});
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

TEST_F(HubSessionsTest, SyncKeepsASeededRegistryOnAnEmptyListAndFollowsAChangedOne)
{
    const fs::path a = folder("a");
    const fs::path b = folder("b");
    const fs::path gone = folder("gone");
    seed({local("A", a), local("B", b), local("G", gone)}, "B");
    on_loop([&] { return hub->load_enabled_sessions(); });
    ASSERT_EQ(session_ids(), (std::vector<std::string>{"A", "B", "G"}));

    on_loop([&] { return hub->workspace_sync(json::array{}); });
    EXPECT_EQ(ctl::list_workspaces().size(), 3U);
    EXPECT_EQ(session_ids().size(), 3U);
    EXPECT_EQ(lists().back().at("workspaces").as_array().size(), 3U);

    // B leaves the list, G's folder is gone, N is new: B and G stop, N boots.
    // G's session may still be writing its store into the folder: a file
    // takes the folder's path in one step (the two swap places), so no write
    // can make the path a folder again.
    const fs::path placeholder = tmp.path() / "gone-file";
    std::ofstream(placeholder) << "no folder";
    ASSERT_EQ(::renameat2(AT_FDCWD, placeholder.c_str(), AT_FDCWD, gone.c_str(), RENAME_EXCHANGE), 0)
        << std::strerror(errno);
    const fs::path n = folder("n");
    const auto row = [](const std::string& id, const fs::path& p) {
        return json::object{{"id", id}, {"path", p.string()}, {"enabled", true}};
    };
    // The newest list once the sync returned: a session that finished its
    // boot meanwhile may have sent one more before the sync's own, and any
    // sent after it is built from the new registry too.
    wait_for_boot();
    const std::size_t lists_before = lists().size();
    on_loop([&] { return hub->workspace_sync(json::array{row("A", a), row("G", gone), row("N", n)}); });
    EXPECT_EQ(hub->focused_id(), "");  // its workspace left
    ASSERT_GT(lists().size(), lists_before);
    const auto listed = lists().back().at("workspaces").as_array();
    ASSERT_EQ(listed.size(), 2U) << common::dumps(json::value(listed));
    EXPECT_EQ(listed[1].at("id"), "N");
    wait_for_boot();
    EXPECT_EQ(session_ids(), (std::vector<std::string>{"A", "N"}));
    EXPECT_EQ(hub->focused_id(), "A");

    on_loop([&] { return hub->workspace_set_collapsed(false); });
    EXPECT_EQ(lists().back().at("collapsed"), false);
}

TEST_F(HubSessionsTest, StartLoadsOnceAndLaterCallsOnlyStartTheFocusedSession)
{
    const fs::path a = folder("a");
    seed({local("A", a), local("B", folder("b"))}, "B");
    auto [x, y] = on_loop([&]() -> asio::awaitable<std::pair<common::TaskPtr, common::TaskPtr>> {
        auto t1 = common::BackgroundTask::start(loop.executor(), hub->ensure_started(), "first");
        auto t2 = common::BackgroundTask::start(loop.executor(), hub->ensure_started(), "second");
        co_await t1->wait();
        co_await t2->wait();
        co_return std::pair{t1, t2};
    });
    EXPECT_TRUE(hub->started());
    EXPECT_TRUE(hub->ready());
    EXPECT_EQ(hub->focused_id(), "B");
    const auto before = on_loop([&] { return hub->sessions(); });
    on_loop([&] { return hub->ensure_started(); });
    // Mode swaps without a change of mode keep every session.
    on_loop([&] { return hub->upgrade_sessions(); });
    on_loop([&]() -> asio::awaitable<void> {
        auto guard = co_await hub->lock().lock();
        co_await hub->downgrade_sessions_locked();
    });
    EXPECT_EQ(on_loop([&] { return hub->sessions(); }), before);
}

TEST_F(HubSessionsTest, ResetTellsEveryTabOnceAndLeavesNoSessionNoTunnelAndNoSecondRun)
{
    fs::create_symlink(tmp.path() / "loop", tmp.path() / "loop");
    seed({local("A", folder("a")), local("H", folder("h")), local("B", tmp.path() / "loop")});
    auto [second_tab, second_inbox] = [&] {
        auto box = std::make_shared<std::vector<json::object>>();
        auto emit = std::make_shared<const ctl::EmitFn>([box](const json::object& m) { return sessions_deliver(box, m); });
        return std::pair{on_loop([&] { return hub->register_client(emit); }), box};
    }();  // never authenticated: told all the same
    ctl::WorkspaceHubTestPeer{*hub}.add_pool_entry("k");

    // A boot is running, its start of H held.
    auto held = std::make_shared<std::optional<common::AsyncMutex::Guard>>();
    on_loop([&]() -> asio::awaitable<void> {
        held->emplace(co_await ctl::WorkspaceHubTestPeer{*hub}.hold_construction("H"));
    });
    on_loop([&] { hub->ensure_bootstrap_task(); });
    for (int i = 0; i < 200 && session_ids().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(session_ids(), std::vector<std::string>{"A"});
    hub->set_error("old failure");

    on_loop([&] { return hub->reset_for_retry(); });
    EXPECT_TRUE(session_ids().empty());
    EXPECT_TRUE(hub->pool_entries().empty());
    EXPECT_FALSE(hub->shared());
    EXPECT_FALSE(hub->started());
    EXPECT_FALSE(hub->error());
    EXPECT_FALSE(hub->bootstrap_task());
    EXPECT_EQ(hub->focused_id(), "");
    for (const auto& box : {inbox, second_inbox}) {
        const auto got = on_loop([&] { return *box; });
        int told = 0;
        for (const auto& m : got)
            if (m.at("type") == "auth_required") {
                ++told;
                EXPECT_EQ(m.at("needs_auth"), true);
            }
        EXPECT_EQ(told, 1);
    }
    EXPECT_FALSE(on_loop([&] { return hub->clients().front()->authenticated; }));

    // The held start, released, ends without a session; a new boot gives one each.
    on_loop([&] { held->reset(); });
    for (int i = 0; i < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(session_ids().empty());
    on_loop([&] { hub->ensure_bootstrap_task(); });
    wait_for_boot();
    EXPECT_EQ(session_ids(), (std::vector<std::string>{"A", "H"}));
    EXPECT_EQ(hub->broken_sessions().size(), 1U);
}

TEST_F(HubSessionsTest, OldTranscriptsAreConvertedOncePerRootInTheBackground)
{
    const auto format1 = [] {
        return ctl::serialise_row({{"id", "u1"}, {"kind", "user"}, {"text", "question"}}) +
               ctl::serialise_row({{"id", "a1"}, {"kind", "assistant"}, {"run_id", "r1"}, {"seq", 1}, {"text", "answer"}});
    };
    const fs::path a = folder("a");
    const fs::path b = folder("b");
    for (const auto& root : {a, b}) common::testing::spit(root / ".plimo/meta/chats/old.jsonl", format1());
    const auto row = [](const std::string& id, const fs::path& p) {
        return json::object{{"id", id}, {"path", p.string()}, {"enabled", true}};
    };
    const auto wait_for_migration = [&] {
        for (int i = 0; i < 600 && on_loop([&] { return common::is_running(hub->migration_task()); }); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_FALSE(on_loop([&] { return common::is_running(hub->migration_task()); }));
    };
    // The sync only starts the conversion; it answers with the list at once.
    on_loop([&] { return hub->workspace_sync(json::array{row("A", a), row("B", b)}); });
    EXPECT_EQ(lists().size(), 1U);
    wait_for_boot();
    wait_for_migration();
    for (const auto& root : {a, b}) {
        EXPECT_TRUE(fs::exists(root / ".plimo/meta/chats/old.legacy-backup.jsonl")) << root;
        EXPECT_TRUE(ctl::is_v2_transcript(ctl::load_transcript("old", root)));
    }

    // A root already converted is never walked again in this process.
    common::testing::spit(a / ".plimo/meta/chats/new.jsonl", format1());
    on_loop([&] { return hub->workspace_sync(json::array{row("A", a), row("B", b)}); });
    on_loop([&] { hub->ensure_legacy_migration_task(); });
    EXPECT_FALSE(on_loop([&] { return hub->migration_task(); }));
    EXPECT_FALSE(fs::exists(a / ".plimo/meta/chats/new.legacy-backup.jsonl"));
}

TEST_F(HubSessionsTest, MalformedRowsFromATabNeverStopTheHub)
{
    const fs::path a = folder("a");
    const auto rows =
        common::loads("[" + malformed_rows(a) + R"(, {"id": "", "path": "/tmp"}, {"path": "/tmp"}])").as_array();
    on_loop([&] { return hub->workspace_sync(rows); });
    wait_for_boot();
    const auto listed = lists().back().at("workspaces").as_array();
    std::set<std::string> ids;
    for (const auto& r : listed) ids.insert(std::string(r.at("id").as_string()));
    EXPECT_TRUE(ids.contains("A"));
    EXPECT_FALSE(ids.contains("T"));
    EXPECT_FALSE(ids.contains("M"));
    EXPECT_FALSE(ids.contains(""));
    for (const auto& id : session_ids()) EXPECT_TRUE(ids.contains(id)) << id;
    EXPECT_EQ(hub->session_for("A")->root(), fs::canonical(a));
    EXPECT_FALSE(hub->error());
}

// A registry file written by hand or by an older version with the same bad
// rows never stops the hub's start.
TEST_F(HubSessionsTest, AHandWrittenRegistryWithBadRowsStillStartsTheGoodOnes)
{
    const fs::path a = folder("a");
    common::testing::spit(ctl::registry_path(), R"({"version": 1, "focused_id": 42, "workspaces": [)" +
                                                    malformed_rows(a) + R"(, {"id": "N", "path": ")" +
                                                    folder("n").string() + R"(", "enabled": null}]})");
    ASSERT_TRUE(ctl::load_legacy_file());
    on_loop([&] { return hub->ensure_started(); });
    EXPECT_TRUE(hub->started());
    EXPECT_FALSE(hub->error());
    const auto ids = session_ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "A"), 1);
    EXPECT_EQ(hub->session_for("A")->root(), fs::canonical(a));
    for (const auto& [id, error] : hub->broken_sessions()) EXPECT_NE(id, "A") << error;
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
