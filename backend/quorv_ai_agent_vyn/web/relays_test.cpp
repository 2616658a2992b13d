/*
 * Checks that the hook made by fs_changed_relay carries a changed path to the hub's sessions, that
 * one session throwing keeps the notice from no other, and that the same path reported twice in a
 * row arrives as a single notice. The fixture puts three chat sessions in a hub, each with an
 * emitter that appends to its own inbox on the loop. The test thread calls the hook on the loop,
 * then polls the inboxes, so a mutex guards each one.
 */
#include "quorv_ai_agent_vyn/web/relays.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/testing/workspace_hub_peer.hpp"
#include "quorv_ai_agent_vyn/control/workspace_manager.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace ctl = control;

// The messages one session sent, from the loop; read by the test thread.
struct Inbox {
    std::mutex mutex;
    std::vector<json::object> messages;

    std::vector<json::object> fs_notices()
    {
        std::lock_guard lock(mutex);
        // Matches are copied out, so the caller can inspect them without the lock while the loop
        // keeps appending.
        std::vector<json::object> out;
        for (const auto& m : messages)
            if (m.at("type") == "fs_changed") out.push_back(m);
        return out;
    }
};

class FsChangedRelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        loop.start();
        hub = ctl::WorkspaceHub::create(ctl::HubOptions{.executor = loop.executor(), .pool = &pool});
        for (const char* id : {"w1", "w2", "w3"}) {
            fs::create_directories(tmp.path() / id);
            ctl::ChatControllerOptions o;
            o.router_url = "http://127.0.0.1:9";
            o.root = tmp.path() / id;
            o.workspace_registry_id = id;
            o.executor = loop.executor();
            o.pool = &pool;
            auto session = ctl::ChatController::create(std::move(o));
            // Shared by the emitter and the fixture, so a late message still has somewhere to go.
            auto inbox = std::make_shared<Inbox>();
            session->add_emitter(std::make_shared<const ctl::EmitFn>(
                [inbox](const json::object& msg) -> asio::awaitable<void> {
                    std::lock_guard lock(inbox->mutex);
                    inbox->messages.push_back(msg);
                    co_return;
                }));
            ctl::WorkspaceHubTestPeer{*hub}.add_session(id, session);
            // Inboxes follow the order of registration: index 0 is w1, 1 is w2, 2 is w3.
            inboxes.push_back(inbox);
        }
    }

    // Waits (bounded) until every inbox but the `skipped` one holds a notice.
    void await_notices(std::size_t skipped)
    {
        // At most 500 rounds of 20 ms, about 10 seconds; running out is not reported here, so the
        // caller's own checks must catch it.
        for (int i = 0; i < 500; ++i) {
            bool all = true;
            for (std::size_t k = 0; k < inboxes.size(); ++k)
                if (k != skipped && inboxes[k]->fs_notices().empty()) all = false;
            if (all) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    process_test::TempDir tmp;
    common::EventLoop loop;
    common::WorkerPool pool{2};
    std::shared_ptr<ctl::WorkspaceHub> hub;
    std::vector<std::shared_ptr<Inbox>> inboxes;
};

TEST_F(FsChangedRelayTest, EverySessionHearsOnceAndAFailingOneStopsNoOther)
{
    // The second session fails when told; the first and third still hear.
    auto failing = hub->sessions().at(1).second.get();
    auto relay = fs_changed_relay(hub, [failing](ctl::ChatController& session, std::string_view path) {
        if (&session == failing) throw std::runtime_error("session gone");
        session.notify_fs_changed(path);
    });
    // Both reports are made in one callable on the loop, and each listening session is expected to
    // merge them into one notice whose paths holds one entry.
    common::run_blocking_on_loop(loop, [&relay] {
        relay("src/a.py");
        relay("src/a.py");
    });
    await_notices(1);
    for (std::size_t k : {0u, 2u}) {
        const auto notices = inboxes[k]->fs_notices();
        ASSERT_EQ(notices.size(), 1u) << k;
        EXPECT_EQ(notices[0].at("path"), "src/a.py");
        EXPECT_EQ(notices[0].at("paths"), (json::array{"src/a.py"}));
    }
    // The callback throws before notify_fs_changed, so this inbox stays empty.
    EXPECT_TRUE(inboxes[1]->fs_notices().empty());

    // The hook of the application tells every session.
    auto plain = fs_changed_relay(hub);
    common::run_blocking_on_loop(loop, [&plain] { plain("b.txt"); });
    // An index past the end skips no inbox; 0 and 2 already hold a notice, so this really waits
    // for inbox 1.
    await_notices(inboxes.size());
    EXPECT_EQ(inboxes[1]->fs_notices().size(), 1u);
    // The sessions' background work is ended on the loop while the loop and pool still exist.
    common::run_blocking_on_loop(loop, [this]() -> asio::awaitable<void> {
        for (const auto& [id, session] : hub->sessions()) co_await session->stop_background();
    });
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
