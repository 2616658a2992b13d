// The side panels against a session of the test's own: no router, no disk;
// what they send, and to which chat, is all there is to see.
#include "quorv_ai_agent_vyn/control/session/panels/side_panels.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace asio = boost::asio;
namespace json = boost::json;

// A signed-out session on chat "T" that records what is sent, each message
// with the chat it was sent for.
struct RecordingSession final : ctl::SessionContext {
    common::WorkerPool workers{1};
    common::ScaledClock time{1.0};
    // Held through a shared_ptr and changed in place: the test moves the user to another chat by
    // writing task_id here, and state() and bound_chat() both show the new value at once.
    std::shared_ptr<ctl::BootstrapState> bootstrap = std::make_shared<ctl::BootstrapState>(
        ctl::BootstrapState{.task_id = "T"});
    ctl::RunState run_state;
    // Kept in call order, so one comparison checks both sequence and destination. The payload is
    // not kept; contents are checked through the panels' own accessors.
    std::vector<std::pair<std::string, std::string>> sent;  // type, chat

    // Finishes without suspending and stores task_id exactly as passed, so an empty id stays
    // visible as "" in the record. A message without a string "type" makes at() or as_string()
    // throw instead of being recorded.
    asio::awaitable<void> emit(json::object& msg, std::string task_id) override
    {
        sent.emplace_back(std::string(msg.at("type").as_string()), task_id);
        co_return;
    }
    ctl::MetaStorePtr store() override { return nullptr; }
    ctl::MetaStorePtr built_store() const override { return nullptr; }
    common::WorkerPool& pool() noexcept override { return workers; }
    common::Clock& clock() noexcept override { return time; }
    const std::shared_ptr<ctl::BootstrapState>& state() const noexcept override { return bootstrap; }
    const ctl::RunState& run() const noexcept override { return run_state; }
    bool is_local_mode() const noexcept override { return true; }
    std::shared_ptr<ctl::AgentClient> agent_required() const override
    {
        throw std::logic_error("signed out: the router is never asked");
    }
    bool has_shared_tunnel() const noexcept override { return false; }
    common::TaskPtr start_task(asio::awaitable<void>, std::string_view) override
    {
        throw std::logic_error("the panels start nothing in the background");
    }

    // What the panels never ask of their session.
    asio::awaitable<void> emit(json::object&) override { throw std::logic_error("not used"); }
    // Accessors marked noexcept cannot throw "not used" like the others: that would end the
    // process through std::terminate. Those that return a reference need an object behind it,
    // hence the empty members at the end.
    const asio::any_io_executor& executor() const noexcept override { return no_executor; }
    std::shared_ptr<quorv_ai_agent_vyn::tunnel::TunnelClient> tunnel_required() const override
    {
        throw std::logic_error("not used");
    }
    const std::shared_ptr<ctl::SharedTunnel>& shared_tunnel() const noexcept override { return no_tunnel; }
    const std::optional<std::filesystem::path>& root() const noexcept override { return no_root; }
    std::shared_ptr<void> keep_alive() override { throw std::logic_error("not used"); }
    std::weak_ptr<void> weak_keep_alive() noexcept override { return {}; }
    // Both accessors return the same mutex, so here the two locks are not independent: whoever
    // holds one holds the other.
    common::AsyncMutex& lock() noexcept override { return session_lock; }
    common::AsyncMutex& switch_lock() noexcept override { return session_lock; }
    asio::awaitable<void> activate_task(std::string, bool) override { throw std::logic_error("not used"); }
    asio::awaitable<json::object> snapshot_ready() override { throw std::logic_error("not used"); }
    asio::awaitable<void> emit_busy_state() override { throw std::logic_error("not used"); }
    const std::string& bound_chat() const noexcept override { return bootstrap->task_id; }
    void set_bound_chat(std::string) override { throw std::logic_error("not used"); }
    void bind_active_task(std::string_view, std::string_view) override { throw std::logic_error("not used"); }
    void bind_remote_workspace(std::string_view, std::string_view) const override
    {
        throw std::logic_error("not used");
    }
    void start_fs_watcher() override { throw std::logic_error("not used"); }
    void stop_fs_watcher() override { throw std::logic_error("not used"); }
    void schedule_fs_changed(std::string_view) override { throw std::logic_error("not used"); }

    asio::any_io_executor no_executor;
    std::shared_ptr<ctl::SharedTunnel> no_tunnel;
    std::optional<std::filesystem::path> no_root;
    common::AsyncMutex session_lock;
};

// The recorded sends show where each message went; the accessors show that the active lists did
// not take the late content.
TEST(SidePanelsComponent, APushForAChatLeftMeanwhileChangesOnlyThatChat)
{
    common::EventLoop loop;
    loop.start();
    RecordingSession session;
    ctl::SidePanels panels(session);
    // Blocks until the coroutine has finished, so the lambda can capture locals by reference and
    // the checks below see the result of every push.
    common::run_blocking_on_loop(loop, [&]() -> asio::awaitable<void> {
        // An empty chat id stands for the chat the session is on: this push is recorded under "T".
        co_await panels.set_todos(common::loads(R"([{"content": "for T"}])"), "");
        // The id is trimmed before use: " T " is recorded as "T".
        co_await panels.set_plan(common::loads(R"({"plan_id": "p-T"})"), " T ");
        // The user moved to chat U; a late push for T arrives.
        session.bootstrap->task_id = "U";
        co_await panels.set_todos(common::loads(R"([{"content": "late for T"}])"), "T");
        // Signed out, a refresh of U sends what is held for it: nothing yet.
        co_await panels.refresh_todos("");
        co_await panels.emit_cached();
    });
    EXPECT_EQ(session.sent, (std::vector<std::pair<std::string, std::string>>{
                                {"todos", "T"}, {"plan", "T"}, {"todos", "T"}, {"todos", "U"}, {"todos", ""}, {"plan", ""}}));
    // The active lists are still T's first ones: the late push went to T's entry only.
    ASSERT_EQ(panels.todos().size(), 1u);
    // Finding "late for T" here would mean that a push for a chat no longer open had overwritten
    // the active list.
    EXPECT_EQ(panels.todos()[0].at("content"), "for T");
    EXPECT_EQ(panels.plan().at("plan_id"), "p-T");
    panels.clear_active();
    EXPECT_TRUE(panels.todos().empty());
    EXPECT_TRUE(panels.plan().empty());
    // No context was given for T in this test, so the lookup yields null; snapshot_ready() turns
    // such a null into an empty object.
    EXPECT_EQ(panels.context_of("T"), nullptr);
}

} // namespace
