// The hub's boot and sync: the tab's workspace list, the start once, the
// reset, the background conversion of old transcripts, and bad rows from a
// tab or a hand-written registry.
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
    // A tunnel in the pool, from a sign-in whose boot found no workspace yet.
    ctl::testing::RouterStandIn router;
    ASSERT_FALSE(pooled_tunnel("token-1", router.url()).empty());
    wait_for_boot();
    fs::create_symlink(tmp.path() / "loop", tmp.path() / "loop");
    seed({local("A", folder("a")), local("H", folder("h")), local("B", tmp.path() / "loop")});
    auto [second_tab, second_inbox] = tab({}, /*authenticated=*/false);  // never authenticated: told all the same

    // A boot is running, its start of H held.
    auto held = std::make_shared<std::optional<common::AsyncMutex::Guard>>();
    on_loop([&]() -> asio::awaitable<void> {
        held->emplace(co_await session_builds->hold("H"));
    });
    on_loop([&] { hub->ensure_bootstrap_task(); });
    // A's start on a loaded machine can take seconds; the wait ends with it.
    for (int i = 0; i < 3000 && session_ids().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
        const auto got = received(box);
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

} // namespace
