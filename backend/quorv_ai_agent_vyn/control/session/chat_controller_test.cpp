/*
 * Tests the chat session from outside: construction, message emission, file-change notices, the
 * ready snapshot, chat binding and run state. The fixture builds sessions over a temporary
 * workspace, and a test that wants to see messages adds a sink, usually the one that records into
 * a shared list. Session calls that belong to the event loop go through on_loop, while the test
 * thread polls with a bounded wait for what arrives later. The peer reaches private session
 * members for the checks. Some tests change process-wide data, such as the workspace registry or
 * the task bindings, and clear it again at their end.
 */
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/session/session_test_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/testing/recording_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/testing/session_harness.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

namespace quorv_ai_agent_vyn::control {

// Reaches the session's fields for the tests.
struct ChatControllerTestPeer : SessionProbe {

    // Reads the store without building one, so a test can see that none exists yet; store() would
    // create it by being asked.
    MetaStorePtr meta_store() { return c.built_store(); }
    void set_watched_chat(std::string chat) { c.watch().set_watched_chat(std::move(chat)); }
    void leave_chat() { c.watch().leave_chat(); }
    std::int64_t run_started_at(const std::string& run) { return c.watch().run_started_at(run); }
    void set_run_started_at(const std::string& run, std::int64_t ms) { c.watch().set_run_started_at(run, ms); }
    std::string watch_transport() { return c.watch_transport(); }
    double watch_idle_poll_s() { return c.watch().idle_poll_s(); }
    std::int64_t fast_tail_bytes() { return c.history().fast_tail_bytes(); }
    bool context_poll_enabled() { return c.watch().context_poll_enabled(); }
    const common::TaskPtr& fs_watcher_task() { return c.fs_watch_task(); }
    // The session declares this member private, so the call goes through its SessionContext
    // interface, as the components' calls do.
    std::shared_ptr<AgentClient> agent_required() { return context_of(c).agent_required(); }
    std::shared_ptr<tunnel::TunnelClient> tunnel_required() { return context_of(c).tunnel_required(); }
    boost::asio::awaitable<void> set_idle_and_drain(bool emit_status, std::string text, std::string task_id,
                                                    boost::json::object extra)
    {
        return c.sends().set_idle_and_drain(emit_status, std::move(text), std::move(task_id), std::move(extra));
    }
    boost::asio::awaitable<void> emit_busy_state() { return context_of(c).emit_busy_state(); }
    boost::asio::awaitable<void> clear_live_run_snapshot(std::string task_id)
    {
        return c.live().clear_live_run_snapshot(std::move(task_id));
    }
    // A direct, blocking bind on the calling thread, unlike bind_active_task_on_pool, so a test
    // can check its effects on the next line.
    void bind_active_task(std::string_view task_id, std::string_view workspace_id)
    {
        context_of(c).bind_active_task(task_id, workspace_id);
    }
};

} // namespace quorv_ai_agent_vyn::control

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace mcp = quorv_ai_agent_vyn::mcp_os;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using common::dumps;
using common::testing::spit;
using namespace std::chrono_literals;

// Common ground for the session tests: a maker for bare sessions, a bounded wait for file notices
// and an orderly stop. The sink, the received messages and the loop come from the harness it
// derives from.
struct ChatControllerTest : ctl::testing::SessionHarness {
    common::ScaledClock& clock = lasting_clock(4.0);

    // A session without a router and without a sink (a test adds its own).
    std::shared_ptr<ctl::ChatController> make(std::optional<fs::path> r, ctl::MetaStorePtr store = nullptr,
                                              std::string registry_id = "")
    {
        // The harness options bring the executor and the pool that create() insists on, which
        // leaves the root, the store and the registry id for a test to vary.
        ctl::ChatControllerOptions o = session_options(&clock, std::move(store));
        o.root = std::move(r);
        o.workspace_registry_id = std::move(registry_id);
        return ctl::ChatController::create(std::move(o));
    }

    // Every "fs_changed" path seen until one notice holds `path` (bounded).
    std::vector<std::string> fs_paths_until(const std::string& path)
    {
        // Gives up after 400 rounds with a 10 ms sleep in each, so about four seconds at the
        // least.
        for (int i = 0; i < 400; ++i) {
            // The recorded messages are appended on the loop, so they are also read there; reading
            // from the test thread could meet a half-made append.
            auto paths = on_loop([&] {
                std::vector<std::string> all;
                // Goes over the whole record each round, not just the newest notice, so a path
                // reported in an earlier notice counts and the result may name one path several
                // times.
                for (const auto& m : received) {
                    if (m.at("type").as_string() == "fs_changed") {
                        for (const auto& p : m.at("paths").as_array())
                            all.emplace_back(p.as_string());
                    }
                }
                return all;
            });
            if (std::find(paths.begin(), paths.end(), path) != paths.end())
                return paths;
            std::this_thread::sleep_for(10ms);
        }
        // Marks the test as failed without ending it; the caller goes on with an empty list.
        ADD_FAILURE() << "no fs_changed with " << path;
        return {};
    }

    // Called at the end of the tests that run the file watch, while the loop still runs; it waits
    // until the background work has been stopped.
    void stop(const std::shared_ptr<ctl::ChatController>& session)
    {
        on_loop([&] { return session->stop_background(); });
    }
};

// --- Construction and storage ------------------------------------------------------

TEST_F(ChatControllerTest, ANewSessionIsInertAndCreatesNothingBeforeItsStore)
{
    // The blanks and the newline around the id show that the constructor strips it: "  reg-1 \n"
    // is kept as "reg-1".
    auto session = make(root, nullptr, "  reg-1 \n");
    ctl::ChatControllerTestPeer peer{*session};
    EXPECT_EQ(session->workspace_registry_id(), "reg-1");
    EXPECT_EQ(session->root(), root);
    EXPECT_EQ(session->state(), nullptr);
    EXPECT_FALSE(session->error());
    // Asked through the peer, because session->store() here would build the store and spoil the
    // check for the folder further down.
    EXPECT_EQ(peer.meta_store(), nullptr);
    EXPECT_EQ(peer.watch_transport(), "sse");
    EXPECT_EQ(peer.watch_idle_poll_s(), 5.0);
    // 4 * 1024 * 1024 bytes, that is 4 MiB.
    EXPECT_EQ(peer.fast_tail_bytes(), 4194304);
    EXPECT_EQ(std::vector<double>(ctl::DRAIN_BACKOFF_DELAYS.begin(), ctl::DRAIN_BACKOFF_DELAYS.end()),
              (std::vector<double>{5.0, 15.0, 30.0, 60.0}));
    EXPECT_FALSE(peer.context_poll_enabled());
    EXPECT_FALSE(session->ready());
    EXPECT_FALSE(fs::exists(root / ".plimo"));

    // The first call is what creates the folder on disk; the second one below must return the same
    // object rather than build another.
    auto store = session->store();
    EXPECT_TRUE(fs::is_directory(root / ".plimo"));
    EXPECT_EQ(session->store(), store);
}

TEST_F(ChatControllerTest, RootsAreMadeAbsoluteWithLinksResolvedAndNeedNotExist)
{
    // A root given through a link must come out as the link's target, so that one workspace
    // reached by two paths has one root.
    fs::create_symlink(root, tmp.path() / "link");
    EXPECT_EQ(make(tmp.path() / "link")->root(), root);
    // Neither "missing" nor "x" exists; the path is still accepted and comes back unchanged, since
    // the resolving step tolerates absent components.
    EXPECT_EQ(make(tmp.path() / "missing" / "x")->root(), tmp.path() / "missing" / "x");
    const fs::path cwd = fs::current_path();
    // The current directory belongs to the whole process. It is changed just for the construction
    // and put back before the check, which shows that the relative "ws" was pinned when the
    // session was made and not when root() is read.
    fs::current_path(tmp.path());
    auto relative = make(fs::path("ws"));
    fs::current_path(cwd);
    EXPECT_EQ(relative->root(), root);
    EXPECT_EQ(make(std::nullopt)->root(), std::nullopt);
}

TEST_F(ChatControllerTest, AGivenStoreIsUsedAndAFailedLocalStoreIsTriedAgain)
{
    // The given store lives in another folder, so the missing ".plimo" under the root proves that
    // no local store was built beside it.
    auto given = std::make_shared<ctl::LocalMetaStore>(tmp.path() / "elsewhere");
    auto with_store = make(root, given);
    EXPECT_EQ(with_store->store(), given);
    EXPECT_FALSE(fs::exists(root / ".plimo"));

    // A plain file with the folder's name makes the build throw. The field stays empty then, so
    // the same session succeeds once the file is gone; had the failure been remembered, the last
    // call would throw too.
    spit(root / ".plimo", "a file in the way");
    auto session = make(root);
    EXPECT_ANY_THROW((void)session->store());
    fs::remove(root / ".plimo");
    EXPECT_NO_THROW((void)session->store());
}

// --- Emission and mode guards ------------------------------------------------------------

TEST_F(ChatControllerTest, EmitStampsTheTaskIdOnlyWhenAbsentAndOnlyWithAState)
{
    // One emission: the message as the caller wrote it, the chat named in the call, the chat of
    // the state if there is one, and the message expected at the sink.
    struct Case {
        bool with_state;
        const char* state_task;
        const char* msg;
        const char* arg;
        const char* want;  // the delivered message
    };
    // The rule behind the rows: a message that has a "task_id" member keeps it, even when it is
    // empty or null. Otherwise the call's chat is stamped, or the state's when the call names
    // none, so state "A" with argument "B" gives "B" and with an empty argument gives "A". Without
    // a state nothing is stamped, whatever the argument says.
    const Case cases[] = {
        {false, "", R"({"type": "x"})", "B", R"({"type": "x"})"},
        {true, "A", R"({"type": "x"})", "", R"({"type": "x", "task_id": "A"})"},
        {true, "A", R"({"type": "x"})", "B", R"({"type": "x", "task_id": "B"})"},
        {true, "", R"({"type": "x"})", "", R"({"type": "x", "task_id": ""})"},
        {true, "A", R"({"type": "x", "task_id": ""})", "B", R"({"type": "x", "task_id": ""})"},
        {true, "A", R"({"type": "x", "task_id": null})", "", R"({"type": "x", "task_id": null})"},
    };
    for (const auto& c : cases) {
        auto session = make(root);
        ctl::ChatControllerTestPeer peer{*session};
        if (c.with_state)
            peer.state() = std::make_shared<ctl::BootstrapState>(ctl::BootstrapState{.task_id = c.state_task});
        session->add_emitter(recording_sink());
        // A named, changeable object, because emit takes the message by reference and stamps it in
        // place; the caller sees the added member afterwards.
        json::object msg = common::loads(c.msg).as_object();
        on_loop([&] { return session->emit(msg, c.arg); });
        EXPECT_EQ(dumps(msg), c.want) << c.msg;  // the caller's object itself
        // Guards the back() below, which is undefined on an empty vector. The record also holds
        // the earlier rows' messages, so the last one is the one to compare.
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(dumps(received.back()), c.want) << c.msg;
    }
}

TEST_F(ChatControllerTest, AFailingSinkIsLoggedAndTheNextOneStillGetsTheMessage)
{
    // Captures from debug level up, so that a quiet line for a departed tab is caught as well as a
    // louder one for a real failure.
    common::testing::LogCapture logs(64, spdlog::level::debug);
    auto session = make(root);
    std::vector<std::string> order;
    auto failing = [&](std::string text) {
        // The text is captured by value because it is a parameter of the outer lambda and gone by
        // the time the sink runs; the order vector outlives the sinks and is taken by reference.
        return std::make_shared<const ctl::EmitFn>([&order, text](const json::object&) -> asio::awaitable<void> {
            order.push_back("fail");
            throw std::runtime_error(text);
            // Never reached, but needed: without a co_ keyword the lambda would be a plain
            // function that throws when called, instead of a coroutine that throws when awaited.
            co_return;
        });
    };
    // The wording decides the log line: this text, in mixed case, ends in "emit skipped", while
    // the other sink's text ends in "emit failed" with the run id.
    auto tab_gone = failing("Socket NOT CONNECTED");
    auto broken = failing("disk on fire");
    auto last = std::make_shared<const ctl::EmitFn>([&order](const json::object&) -> asio::awaitable<void> {
        order.push_back("last");
        co_return;
    });
    session->add_emitter(tab_gone);
    session->add_emitter(broken);
    session->add_emitter(last);
    session->add_emitter(last);  // once only
    json::object msg{{"type", "status"}, {"run_id", "r1"}};
    on_loop([&] { return session->emit(msg); });
    // Sinks are called in the order they were added, both failures are passed over, and the doubly
    // added sink appears once.
    EXPECT_EQ(order, (std::vector<std::string>{"fail", "fail", "last"}));
    const std::string text = logs.text();
    EXPECT_NE(text.find("emit skipped type=status: Socket NOT CONNECTED"), std::string::npos);
    EXPECT_NE(text.find("emit failed type=status run_id=r1: disk on fire"), std::string::npos);

    // Sinks are compared by pointer, so the test keeps the very shared_ptr it registered to be
    // able to remove it.
    session->remove_emitter(last);
    session->remove_emitter(last);  // unknown now: no error
    order.clear();
    on_loop([&] { return session->emit(msg); });
    EXPECT_EQ(order, (std::vector<std::string>{"fail", "fail"}));
}

TEST_F(ChatControllerTest, ASinkRemovedDuringAnEmissionStillGetsThatMessageOnly)
{
    auto session = make(root);
    int second_calls = 0;
    auto second = std::make_shared<const ctl::EmitFn>([&](const json::object&) -> asio::awaitable<void> {
        ++second_calls;
        co_return;
    });
    // Registered ahead of the sink it removes, so the removal happens while that sink's turn is
    // still to come.
    auto first = std::make_shared<const ctl::EmitFn>([&](const json::object&) -> asio::awaitable<void> {
        session->remove_emitter(second);
        co_return;
    });
    session->add_emitter(first);
    session->add_emitter(second);
    json::object msg{{"type", "x"}};
    on_loop([&] { return session->emit(msg); });
    on_loop([&] { return session->emit(msg); });
    // One call in two emissions: the first message still reaches the removed sink, the second does
    // not. An emission must therefore not depend on the live list of sinks staying unchanged while
    // it waits.
    EXPECT_EQ(second_calls, 1);
}

TEST_F(ChatControllerTest, ReadinessLocalModeAndTheCloudGuards)
{
    // The first four fields set the session up; the last two are the answers expected of ready()
    // and is_local_mode().
    struct Case {
        bool shared;
        bool state;
        const char* error;
        bool tunnel;
        bool ready;
        bool local;
    };
    // ready() wants a state and no error, and the third row shows that an empty error text counts
    // as none. Local mode ends with either a shared tunnel or a tunnel client in the state: the
    // second row has just the first, the last row just the second.
    const Case cases[] = {
        {false, false, nullptr, false, false, true},
        {true, false, nullptr, false, false, false},
        {false, true, "", false, true, true},
        {false, true, "boom", false, false, true},
        {false, true, nullptr, true, true, false},  // a state with only a tunnel client
    };
    for (const auto& c : cases) {
        auto session = make(root);
        ctl::ChatControllerTestPeer peer{*session};
        if (c.shared)
            session->set_shared_tunnel(std::make_shared<ctl::SharedTunnel>());
        if (c.state) {
            peer.state() = std::make_shared<ctl::BootstrapState>();
            if (c.tunnel) {
                quorv_ai_agent_vyn::tunnel::TunnelClientOptions o;
                o.router_url = "http://127.0.0.1:9";
                o.registry_dir = tmp.path() / "state";
                // The client is created but not started here; its mere presence in the state is
                // what the mode check looks at.
                peer.state()->tunnel = quorv_ai_agent_vyn::tunnel::TunnelClient::create(loop.executor(), pool, o);
            }
        }
        if (c.error)
            session->set_error(std::string(c.error));
        EXPECT_EQ(session->ready(), c.ready);
        EXPECT_EQ(session->is_local_mode(), c.local);
        // None of the rows puts an agent client into the state, so the refusal is expected even
        // where the session is ready or holds a tunnel.
        try {
            (void)peer.agent_required();
            // Reached when no exception came. An exception of another type is not caught below and
            // fails the test by itself.
            ADD_FAILURE() << "no agent client, yet no refusal";
        } catch (const ctl::AuthRequiredError& e) {
            EXPECT_STREQ(e.what(), "auth_required: sign in before cloud requests");
        }
    }
}

// --- File-change notices -------------------------------------------------------------

TEST_F(ChatControllerTest, TheFilterKeepsWhatTheUiNeedsAndDropsTheNoise)
{
    struct Case {
        int kind;
        const char* path;
        bool keep;
    };
    // Kinds 0 and 4 lie just outside the accepted range 1 to 3. Folder names are compared as whole
    // components, so ".git" is dropped but ".github" passes. Suffixes are case-sensitive: "a.pyc"
    // goes, "a.PYC" stays. A "~" counts in the last component alone, which keeps "dir~/b.txt" and
    // drops "notes~". The path "." is the root itself.
    const Case cases[] = {
        {1, "src/a.py", true},
        {4, "src/a.py", false},
        {0, "src/a.py", false},
        {2, "src/node_modules/x/y.js", false},
        {2, "node_modules", false},
        {2, "a/b/__pycache__/c", false},
        {3, "a.pyc", false},
        {3, "a.PYC", true},
        {2, "x.swp", false},
        {2, "x.tmp", false},
        {2, "notes~", false},
        {2, "dir~/b.txt", true},
        {2, ".github/workflows/ci.yml", true},
        {2, "src\\.git\\config", false},  // backslashes read as "/"
        {2, ".", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ctl::ChatController::fs_watcher_filter(c.kind, c.path), c.keep) << c.path;
}

TEST_F(ChatControllerTest, NoticesCoalescePathsAndAnEmptyPathStillSendsOne)
{
    auto session = make(root);
    session->add_emitter(recording_sink());
    // The four calls run in one piece on the loop, so the notice they make pending cannot go out
    // between them.
    on_loop([&] {
        session->notify_fs_changed("b.txt");
        session->notify_fs_changed("a.txt");
        session->notify_fs_changed("b.txt");
        session->notify_fs_changed("b.txt");
    });
    fs_paths_until("a.txt");
    auto notices = messages("fs_changed");
    ASSERT_EQ(notices.size(), 1u);
    // The set removes the repeated "b.txt" and sorts the rest. "path" is the last of the sorted
    // paths, not the last one reported; here the two happen to agree.
    EXPECT_EQ(dumps(notices[0]), R"({"type": "fs_changed", "path": "b.txt", "paths": ["a.txt", "b.txt"]})");

    // The record is cleared on the loop, in the same step as the new call, so a message found
    // afterwards belongs to the empty path.
    on_loop([&] { received.clear(); session->notify_fs_changed(""); });
    for (int i = 0; i < 400 && messages("fs_changed").empty(); ++i)
        std::this_thread::sleep_for(5ms);
    notices = messages("fs_changed");
    ASSERT_EQ(notices.size(), 1u);
    // An empty path is not put among the paths, yet the notice is still sent, with an empty list
    // and an empty "path".
    EXPECT_EQ(dumps(notices[0]), R"({"type": "fs_changed", "path": "", "paths": []})");
}

TEST_F(ChatControllerTest, APathArrivingDuringAnEmitGoesOutWithoutAFurtherChange)
{
    auto session = make(root);
    // Holds the first emission open until the test releases it, which makes the overlap certain
    // instead of a matter of timing.
    auto gate = std::make_shared<common::AsyncEvent>();
    bool first = true;
    auto slow = std::make_shared<const ctl::EmitFn>([&, gate](const json::object& msg) -> asio::awaitable<void> {
        received.push_back(msg);
        // True for the first notice alone, since exchange returns the old value and leaves false
        // behind. Later notices pass without adding a path or waiting on the gate.
        if (std::exchange(first, false)) {
            session->notify_fs_changed("late.txt");  // while this notice is being emitted
            co_await gate->wait();
        }
    });
    session->add_emitter(slow);
    on_loop([&] { session->notify_fs_changed("early.txt"); });
    for (int i = 0; i < 400 && messages("fs_changed").empty(); ++i)
        std::this_thread::sleep_for(5ms);
    // Set on the loop, where the waiting sink is resumed.
    on_loop([&] { gate->set(); });
    fs_paths_until("late.txt");
    auto notices = messages("fs_changed");
    ASSERT_EQ(notices.size(), 2u);
    // The second notice carries the late path alone: the early one has left the pending set and is
    // not sent twice.
    EXPECT_EQ(notices[1].at("paths"), json::array{"late.txt"});
}

TEST_F(ChatControllerTest, TheWatchReportsWorkspaceChangesRelativeToTheRoot)
{
    fs::create_directories(root / "src/node_modules/pkg");
    fs::create_directories(root / "docs");
    fs::create_directories(tmp.path() / "outside");
    // A link inside the workspace to a folder outside it; the watch must not follow it, which the
    // write to secret.txt tests.
    fs::create_directory_symlink(tmp.path() / "outside", root / "linked");
    auto session = make(root);
    session->add_emitter(recording_sink());
    on_loop([&] { session->start_fs_watcher(); });
    // The watches are set up on the pool; a file at the root shows they run.
    for (int i = 0; i < 400; ++i) {
        // Written again in each round with new content, since a write made before the watch is in
        // place goes unseen.
        spit(root / "ping.txt", std::to_string(i));
        if (!messages("fs_changed").empty())
            break;
        std::this_thread::sleep_for(10ms);
    }

    // From here on come the changes to be judged, a mix of ignored names and near misses that must
    // be reported.
    spit(root / "src/node_modules/pkg/index.js", "x");
    spit(root / "src/a.pyc", "x");
    spit(root / "src/a.PYC", "x");
    spit(root / "src/notes~", "x");
    fs::create_directories(root / "src/dir~");
    spit(root / "src/dir~/b.txt", "x");
    spit(tmp.path() / "outside/secret.txt", "x");
    spit(root / "docs/one.md", "1");
    spit(root / "docs/two.md", "2");
    spit(root / "docs/three.md", "3");
    // These folders did not exist when the watch was set up, so it has to extend itself to new
    // folders to report the file inside.
    fs::create_directories(root / "src/later/deeper");  // created after the start
    spit(root / "src/later/deeper/new.txt", "x");
    // A backslash is an ordinary character in a file name here, but the report turns it into "/",
    // so "back\\slash.txt" is expected as "back/slash.txt".
    spit(root / "src/back\\slash.txt", "x");
    spit(root / "src/line\nbreak.txt", "x");
    // The byte 0xff is never valid UTF-8. The report replaces it with U+FFFD, whose UTF-8 bytes
    // are the ef bf bd expected below, because the path travels as JSON text.
    spit(root / "src/bad\xff.txt", "x");
    ::chmod(root.c_str(), 0755);
    // Written last as a marker: when its notice is in, the earlier changes have had their turn,
    // and only then does the absence of a dropped path mean anything. The mode change just above
    // touches the root itself, which is reported as ".".
    spit(root / "zz-sentinel.txt", "x");
    const auto paths = fs_paths_until("zz-sentinel.txt");
    std::set<std::string> seen(paths.begin(), paths.end());
    for (const char* want : {"docs/one.md", "docs/two.md", "docs/three.md", "src/a.PYC", "src/dir~/b.txt",
                             "src/later/deeper/new.txt", "src/back/slash.txt", "src/line\nbreak.txt",
                             "src/bad\xef\xbf\xbd.txt", "."})
        EXPECT_TRUE(seen.contains(want)) << want;
    // The first three fall to the filter; the last is the name secret.txt would have had if the
    // link had been followed.
    for (const char* dropped : {"src/node_modules/pkg/index.js", "src/a.pyc", "src/notes~", "linked/secret.txt"})
        EXPECT_FALSE(seen.contains(dropped)) << dropped;
    for (const auto& notice : messages("fs_changed")) {
        const auto& list = notice.at("paths").as_array();
        // Holds for all notices, however the changes happened to be grouped: the list is sorted
        // and "path" repeats its last entry, or is empty for an empty list.
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                                   [](const json::value& a, const json::value& b) { return a.as_string() < b.as_string(); }));
        EXPECT_EQ(notice.at("path"), list.empty() ? json::value("") : list.back());
    }
    stop(session);
}

TEST_F(ChatControllerTest, ThreeFilesWrittenTogetherLeaveInOneNotice)
{
    fs::create_directories(root / "src");
    auto session = make(root);
    session->add_emitter(recording_sink());
    on_loop([&] { session->start_fs_watcher(); });
    // The first notice shows that the watch is running; without this wait the three writes could
    // come too early to be seen.
    for (int i = 0; i < 400 && messages("fs_changed").empty(); ++i) {
        spit(root / "ping.txt", std::to_string(i));
        std::this_thread::sleep_for(10ms);
    }
    // Written out of alphabetical order on purpose, so the sorted list expected below cannot come
    // from the order of the writes.
    for (const char* name : {"src/c.txt", "src/a.txt", "src/b.txt"})
        spit(root / name, "x");
    fs_paths_until("src/c.txt");
    for (const auto& notice : messages("fs_changed")) {
        const auto& paths = notice.at("paths").as_array();
        // Notices about ping.txt alone are passed over; the one that names a.txt has to name the
        // other two as well.
        if (std::find(paths.begin(), paths.end(), json::value("src/a.txt")) == paths.end())
            continue;
        // Collects the "src/" entries alone, because a late ping.txt change may share the notice
        // with the three files.
        json::array three;
        for (const auto& p : paths) {
            if (p.as_string().starts_with("src/"))
                three.push_back(p);
        }
        EXPECT_EQ(three, (json::array{"src/a.txt", "src/b.txt", "src/c.txt"}));
    }
    stop(session);
}

TEST_F(ChatControllerTest, AWorkspaceInsideAFolderNamedTargetReportsItsChanges)
{
    // The folders above the workspace carry names such as "node_modules" that the filter drops
    // inside one. It is given the path relative to the root, "src/main.rs", so they play no part;
    // with absolute paths this workspace would report nothing.
    const fs::path inside = tmp.path() / "target" / "node_modules" / "ws";
    fs::create_directories(inside / "src");
    auto session = make(inside);
    session->add_emitter(recording_sink());
    on_loop([&] { session->start_fs_watcher(); });
    for (int i = 0; i < 400 && messages("fs_changed").empty(); ++i) {
        spit(inside / "src/main.rs", std::to_string(i));
        std::this_thread::sleep_for(10ms);
    }
    fs_paths_until("src/main.rs");
    stop(session);
}

TEST_F(ChatControllerTest, AMissingRootEndsTheWatchAtOnce)
{
    // The watch task ends by itself, without a stop (bounded wait).
    auto ends_by_itself = [&](const std::shared_ptr<ctl::ChatController>& session) {
        ctl::ChatControllerTestPeer peer{*session};
        on_loop([&] { session->start_fs_watcher(); });
        bool ended = false;
        for (int i = 0; i < 200 && !ended; ++i) {
            // The task handle is a field of the session without a lock, so it is read on the loop.
            ended = on_loop([&] { return !common::is_running(peer.fs_watcher_task()); });
            if (!ended)
                std::this_thread::sleep_for(10ms);
        }
        // Comes after the result is settled; an earlier stop would end the task itself and the
        // check would prove nothing.
        stop(session);
        return ended;
    };
    EXPECT_TRUE(ends_by_itself(make(tmp.path() / "nowhere")));
    // A session without a root has nothing to watch and must end the task in the same way as one
    // whose folder is absent.
    EXPECT_TRUE(ends_by_itself(make(std::nullopt)));
}

// --- Ready snapshot and chat binding ---------------------------------------------------------

TEST_F(ChatControllerTest, TheReadySnapshotHasItsFourteenKeysAndReadsThePreferencesOnce)
{
    auto inner = std::make_shared<ctl::LocalMetaStore>(root);
    // Written to the inner store before the recording one wraps it, so the setup is not counted
    // among the session's own calls.
    inner->write_bytes("meta/chat-prefs.json", R"({"model_id": "m-stored", "agent_mode": "plan"})");
    auto store = std::make_shared<control_test::RecordingStore>(inner);
    auto session = make(root, store);
    ctl::ChatControllerTestPeer peer{*session};

    auto first = on_loop([&] { return session->snapshot_ready(); });
    // Compared as text, which fixes the order of the members too. There is no state yet, so "ok"
    // is false and the chat is empty, while the model and the mode already come from the stored
    // preferences.
    EXPECT_EQ(dumps(first),
              R"({"type": "ready", "ok": false, "error": null, "task_id": "", "model_id": "m-stored", )"
              R"("agent_mode": "plan", "models": [], "busy": false, "busy_task_id": "", "active_run_id": "", )"
              R"("run_started_at": 0, "todos": {"type": "todos", "items": [], "completed": 0, "remaining": 0, )"
              R"("total": 0}, "plan": {"type": "plan", "plan": {"plan_id": "", "status": "draft", "body": "", )"
              R"("goal": {"goal": "", "acceptance": [], "status": "active"}, "updated_at": "", "approved_at": "", )"
              R"("executed_run_id": ""}, "has_content": false}, "context": {}})");
    // Taken after the first snapshot has read the preferences; the second one must leave the count
    // where it is.
    const int reads = store->content_reads.load();

    // Chat t-2's gauge, as a refresh while the session was on it fetched it
    // (the router's answer for a chat without messages: empty counts).
    ctl::testing::RouterStandIn router;
    router.put_task({{"task_id", "t-2"}});
    bind_agent_state(*session, router.url(), "t-2");
    on_loop([&]() -> asio::awaitable<void> {
        co_await session->refresh_context(true);
        // Dropping the state inside the coroutine makes its router client go away on the loop
        // rather than on the test thread. The fetched gauge stays behind in the session's panels.
        session->set_state(nullptr);  // its router client goes on the loop
    });
    const json::object gauge = ctl::context_ui_payload(json::object{});
    ASSERT_EQ(gauge.at("total_tokens"), 0);

    // The state names another chat and another model than the request and the preferences do, so
    // the checks below can tell which source won.
    peer.state() = std::make_shared<ctl::BootstrapState>(ctl::BootstrapState{.task_id = "t-1", .model_id = "m-state"});
    peer.run().adopt("r-1");
    peer.set_run_started_at("r-1", 1700000000000);
    // The named chat "t-2" wins over the state's "t-1", both as the chat and as the busy one, and
    // the state's model wins over the stored one.
    auto second = on_loop([&] { return session->snapshot_ready("t-2"); });
    EXPECT_EQ(store->content_reads.load(), reads);  // served from the cache
    EXPECT_EQ(second.at("ok"), true);
    EXPECT_EQ(second.at("task_id"), "t-2");
    EXPECT_EQ(second.at("model_id"), "m-state");
    EXPECT_EQ(second.at("busy_task_id"), "t-2");
    EXPECT_EQ(second.at("run_started_at"), 1700000000000);
    EXPECT_EQ(second.at("context"), gauge);
    // Changes the snapshot's gauge from 0 to 4 in order to see whether the cached one moves with
    // it; it must stay 0.
    second.at("context").as_object()["total_tokens"] = 4;
    const json::object* held = on_loop([&] { return session->panels().context_of("t-2"); });
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->at("total_tokens"), 0);  // a copy

    peer.set_watched_chat(" t-watched ");
    // Without a named chat the busy one is the watched chat, trimmed, and not the state's "t-1".
    EXPECT_EQ(on_loop([&] { return session->snapshot_ready(); }).at("busy_task_id"), "t-watched");
    // With the run ended the busy chat is reported empty, although a chat is still being watched.
    peer.end_run(ctl::RunEndReason::TaskIdle);
    EXPECT_EQ(on_loop([&] { return session->snapshot_ready(); }).at("busy_task_id"), "");
}

TEST_F(ChatControllerTest, AGarbagePreferencesFileGivesTheDefaults)
{
    // Text that is not JSON must not make the snapshot throw: the model comes out empty and the
    // mode as "agent".
    spit(root / ".plimo/meta/chat-prefs.json", "{not json");
    auto session = make(root);
    auto ready = on_loop([&] { return session->snapshot_ready(); });
    EXPECT_EQ(ready.at("model_id"), "");
    EXPECT_EQ(ready.at("agent_mode"), "agent");
}

TEST_F(ChatControllerTest, BindingRegistersRouterTasksWithTheRootAndSshRowsWithTheirHost)
{
    // The registry is shared by the whole process, so the test starts from an empty one and clears
    // it again at the end.
    ctl::reset_registry();
    ctl::WorkspaceRow row;
    row.id = "ws-ssh";
    row.path = root.string() + "//";  // trailing slashes still match
    row.type = "ssh";
    row.host = json::value("example-host");
    row.remote_path = json::value("/srv/repo");
    ctl::save_registry(ctl::RegistryDocument{.workspaces = {row}});
    auto session = make(root);
    ctl::ChatControllerTestPeer peer{*session};

    // The id matches no registry row, so the SSH row has to be found through the session's root.
    // The blanks around the chat id are trimmed before it is used.
    peer.bind_active_task(" task-1 ", "not-a-registry-id");
    EXPECT_EQ(ctl::get_active_task_id(), "task-1");
    EXPECT_EQ(mcp::root_for_task("task-1"), root);
    auto binding = mcp::binding_for_task("task-1");
    // ASSERT, because the lines below look into the binding and its remote part; going on without
    // them would be undefined.
    ASSERT_TRUE(binding && binding->remote);
    EXPECT_EQ(binding->remote->host(), "example-host");
    EXPECT_EQ(binding->local_root, root);

    // A draft becomes the active chat like any other, but gets neither a sandbox root nor a
    // binding, as the two checks below show.
    const std::string draft = ctl::new_draft_task_id();
    peer.bind_active_task(draft, "");
    EXPECT_EQ(ctl::get_active_task_id(), draft);
    EXPECT_FALSE(mcp::root_for_task(draft));
    EXPECT_FALSE(mcp::binding_for_task(draft));
    EXPECT_EQ(ctl::get_active_meta_store(), session->store());
    ctl::reset_registry();
    // Task bindings live in process-wide tables too; left behind, "task-1" would still be bound
    // for later tests.
    mcp::clear_task_workspaces();
}

// The older single-transcript layout is looked for once per session and
// store when it is not there (on a host every look is a round trip); while
// it is there, each bind of a chat without a transcript copies it.
TEST_F(ChatControllerTest, TheLegacyTranscriptIsLookedForOncePerSessionWhenItIsNotThere)
{
    const struct {
        std::string what;
        bool legacy;
    } cases[] = {{"without a legacy transcript", false}, {"with one", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so a transcript copied in one cannot be found by the other.
        process_test::TempDir ws;
        auto inner = std::make_shared<ctl::LocalMetaStore>(ws.path());
        // Put into the inner store directly, before the session exists, so that this write is not
        // part of the counted calls.
        if (c.legacy)
            inner->write_bytes("meta/chat-transcript.jsonl", "{\"id\": \"u-1\", \"kind\": \"user\"}\n");
        auto store = std::make_shared<control_test::RecordingStore>(inner);
        auto session = make(ws.path(), store);
        ctl::ChatControllerTestPeer peer{*session};
        peer.bind_active_task("task-1", "");
        // The first bind may look for the old layout, so the count after it is the base the later
        // binds are measured against.
        const int after_first = store->calls.load();
        EXPECT_GT(after_first, 0);
        peer.bind_active_task("task-2", "");
        peer.bind_active_task("task-3", "");
        if (c.legacy) {
            // As long as the old transcript is there, binding further chats goes on using the
            // store.
            EXPECT_GT(store->calls.load(), after_first);
            // Each of the three chats has a transcript of its own afterwards; the copy for the
            // first does not use the old one up.
            for (const std::string tid : {"task-1", "task-2", "task-3"})
                EXPECT_TRUE(inner->exists(ctl::transcript_rel(tid))) << tid;
        } else {
            // Equal, not merely close: after one vain look, two further binds make no call on the
            // store at all.
            EXPECT_EQ(store->calls.load(), after_first) << "looked for again";
            EXPECT_FALSE(inner->exists(ctl::transcript_rel("task-2")));
        }
    }
    mcp::clear_task_workspaces();
}

// --- Run state ------------------------------------------------------------------------------

// The drain's start and its back-off timer are tested on the send road
// (send_entry_test): each guard and each wait there come from real sends.
TEST_F(ChatControllerTest, TheBackOffGrowsWithTheAttempts)
{
    // The count of attempts starts at one, and zero is treated like one. Attempt 3 takes the third
    // delay, 30 seconds; from attempt 4 on the last delay, 60 seconds, is kept, so 9 does not run
    // past the end of the list.
    const struct {
        std::int64_t attempts;
        double delay;
    } cases[] = {{0, 5.0}, {1, 5.0}, {2, 15.0}, {3, 30.0}, {4, 60.0}, {9, 60.0}};
    for (const auto& c : cases)
        EXPECT_EQ(ctl::drain_backoff_delay(c.attempts), c.delay) << c.attempts;
}

TEST_F(ChatControllerTest, GoingIdleForAnotherChatEmitsItsIdleStatusThere)
{
    auto session = make(root);
    ctl::ChatControllerTestPeer peer{*session};
    peer.state() = std::make_shared<ctl::BootstrapState>(ctl::BootstrapState{.task_id = "visible"});
    session->add_emitter(recording_sink());
    // The whole sequence is one coroutine on the loop, so the fields read between the awaits are
    // those left by the step before.
    on_loop([&]() -> asio::awaitable<void> {
        peer.run().hold();
        peer.run().attach("r1");
        peer.set_run_started_at("r1", 5);
        json::object extra{{"run_id", "r1"}, {"silent", true}};
        // The status goes to "other" while the session shows "visible"; the session still gives up
        // its run, as the next checks show.
        co_await peer.set_idle_and_drain(true, "succeeded", "other", std::move(extra));
        EXPECT_FALSE(peer.busy());
        EXPECT_TRUE(peer.active_run_id().empty());
        // The bubble keeps its run id after the run is over; the busy status sent below takes its
        // "run_id" from there.
        EXPECT_EQ(peer.bubble_run_id(), "r1");
        // The start time noted as 5 is forgotten with the run, and an unknown run reads as 0.
        EXPECT_EQ(peer.run_started_at("r1"), 0);
        json::object none;
        // With emit_status false the call changes state but sends nothing, which is why two
        // statuses are counted and not three.
        co_await peer.set_idle_and_drain(false, "idle", "", std::move(none));
        co_await peer.emit_busy_state();
    });
    auto statuses = messages("status");
    ASSERT_EQ(statuses.size(), 2u);
    // The extra members follow "busy", and the chat id is stamped last. It names the chat passed
    // in, not the visible one.
    EXPECT_EQ(dumps(statuses[0]),
              R"({"type": "status", "text": "succeeded", "busy": false, "run_id": "r1", "silent": true, "task_id": "other"})");
    EXPECT_EQ(dumps(statuses[1]),
              R"({"type": "status", "text": "idle", "run_id": "r1", "busy": false, "silent": true, "task_id": "visible"})");
}

TEST_F(ChatControllerTest, ClearingTheLiveSnapshotFallsBackToTheWatchedChatThenTheActiveOne)
{
    auto session = make(root);
    ctl::ChatControllerTestPeer peer{*session};
    const ctl::MetaRoot store(session->store());
    const json::value bubble = json::object{{"isDone", false}};
    // All three chats get a snapshot of the same run, so what is gone afterwards shows which chat
    // was picked.
    for (const char* chat : {"named", "watched", "active"})
        ctl::save_live_run_snapshot(chat, "r1", bubble, 0.0, store);
    // Without a state and a watched chat there is nothing to clear.
    on_loop([&] { return peer.clear_live_run_snapshot(""); });
    peer.state() = std::make_shared<ctl::BootstrapState>(ctl::BootstrapState{.task_id = "active"});
    // A named chat is trimmed and wins over the state's chat; the "watched" snapshot must survive
    // this call.
    on_loop([&] { return peer.clear_live_run_snapshot(" named "); });
    EXPECT_FALSE(ctl::load_live_run_snapshot("named", store));
    EXPECT_TRUE(ctl::load_live_run_snapshot("watched", store));
    // With no name given, the watched chat comes before the state's active one, whose snapshot is
    // therefore still there.
    peer.set_watched_chat("watched");
    on_loop([&] { return peer.clear_live_run_snapshot(""); });
    EXPECT_FALSE(ctl::load_live_run_snapshot("watched", store));
    EXPECT_TRUE(ctl::load_live_run_snapshot("active", store));
    // Once no chat is watched, the same call falls through to the active chat of the state.
    peer.leave_chat();
    on_loop([&] { return peer.clear_live_run_snapshot(""); });
    EXPECT_FALSE(ctl::load_live_run_snapshot("active", store));
}

TEST_F(ChatControllerTest, TheUiClientOfARunFallsBackAsTheTableSays)
{
    // The active run, the run of the shown bubble and the run asked for, followed by the tab
    // expected to be answered.
    struct Case {
        const char* active;
        const char* bubble;
        const char* asked;
        const char* want;
    };
    auto session = make(root);
    ctl::ChatControllerTestPeer peer{*session};
    EXPECT_EQ(session->resolve_ui_client_id("r-a"), "");  // no tab noted ever
    // Binding needs a tab noted beforehand. None is, so "r-early" stays unbound and later resolves
    // to the latest tab instead.
    session->bind_run_client("r-early");                   // nothing noted: no binding
    // A blank tab id must not count as a noted tab, and the id on the next line is trimmed to
    // "tab-A".
    session->note_originating_client("  ");
    session->note_originating_client(" tab-A ");
    session->bind_run_client("r-a");
    session->bind_run_client("");
    // "tab-B" is now the latest tab, the answer for runs that have no binding of their own.
    session->note_originating_client("tab-B");
    session->bind_run_client("r-a");  // the first binding stays
    session->bind_run_client("r-b");
    // The run is chosen first: the one asked for, else the active one, else the bubble's. Then its
    // binding is looked up, with the latest tab as the fallback. In the fourth row the active
    // "r-a" gives "tab-A" even though the bubble shows "r-b".
    const Case cases[] = {
        {"", "", "r-a", "tab-A"},
        {"", "", "r-unbound", "tab-B"},
        {"", "", "r-early", "tab-B"},
        {"r-a", "r-b", "", "tab-A"},
        {"", "r-a", "", "tab-A"},
        {"r-unbound", "r-a", "", "tab-B"},  // an unbound active run does not lead on to the bubble's
        {"r-a", "", "   ", "tab-B"},        // blanks are chosen, then trimmed to nothing
        {"", "", "", "tab-B"},
    };
    for (const auto& c : cases) {
        // Both fields are set anew for each row, empty values included, so nothing carries over
        // from the row before.
        peer.run().take_over(c.active);
        peer.run().show(c.bubble);
        EXPECT_EQ(session->resolve_ui_client_id(c.asked), c.want) << c.active << "|" << c.bubble << "|" << c.asked;
    }
}

// The page and the tests compare the message as text: the members always
// come in the same order, the unset ones left out.
TEST(StatusMessage, WritesTheSetMembersInTheirOrder)
{
    using ctl::chat_controller_detail::StatusFields;
    // Designated initializers must follow the order in which the fields are declared, so a
    // reordering of StatusFields would break this table at compile time.
    struct Case {
        StatusFields fields;
        const char* want;
    };
    // A member is written because it was set, not because of its value: an empty text, a false
    // "user_stop" and a start time of 0 all appear. Those left unset are missing altogether, so a
    // reader can tell "not stated" from "false". The last row sets all seven and shows the full
    // order.
    const Case cases[] = {
        {{.busy = false}, R"({"type": "status", "busy": false})"},
        {{.text = "idle", .busy = false}, R"({"type": "status", "text": "idle", "busy": false})"},
        {{.run_id = "r1", .busy = true}, R"({"type": "status", "run_id": "r1", "busy": true})"},
        {{.text = "", .run_id = "", .busy = false}, R"({"type": "status", "text": "", "run_id": "", "busy": false})"},
        {{.text = "running", .run_id = "r1", .busy = true, .silent = true, .run_started_at = 0},
         R"({"type": "status", "text": "running", "run_id": "r1", "busy": true, "silent": true, "run_started_at": 0})"},
        {{.text = "stopped", .run_id = "r1", .busy = false, .user_stop = false, .silent = true},
         R"({"type": "status", "text": "stopped", "run_id": "r1", "busy": false, "user_stop": false, "silent": true})"},
        {{.text = "running", .run_id = "r1", .busy = true, .task_id = "t1", .run_started_at = 1700000000000},
         R"({"type": "status", "text": "running", "run_id": "r1", "busy": true, "task_id": "t1", )"
         R"("run_started_at": 1700000000000})"},
        {{.text = "x", .run_id = "r", .busy = true, .user_stop = true, .silent = true, .task_id = "t",
          .run_started_at = 5},
         R"({"type": "status", "text": "x", "run_id": "r", "busy": true, "user_stop": true, "silent": true, )"
         R"("task_id": "t", "run_started_at": 5})"},
    };
    // Compared as text, since comparing JSON objects by value would not notice members in a
    // different order.
    for (const Case& c : cases)
        EXPECT_EQ(dumps(ctl::chat_controller_detail::status_message(c.fields)), c.want);
}

} // namespace
