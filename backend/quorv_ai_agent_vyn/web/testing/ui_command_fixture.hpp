// Test-only: a real workspace hub on a real loop for the UI command
// dispatcher, a sink that records what the commanding tab is answered, and
// tabs whose inboxes record what the hub routes to them.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/on_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/testing/workspace_hub_peer.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_pool.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_commands.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_transport.hpp"

namespace ui_command_test {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace web = quorv_ai_agent_vyn::web;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

/// The commanding tab's own answers, in order (loop only).
class RecordingSink : public web::UiSink {
public:
    asio::awaitable<bool> send_json(json::object msg) override
    {
        sent.push_back(std::move(msg));
        co_return true;
    }
    bool is_connected() const override { return true; }

    std::vector<json::object> sent;
};

/// What the hub delivered to one tab, in order (loop only).
struct Inbox {
    std::vector<json::object> messages;
};

inline std::vector<std::string> types_of(const std::vector<json::object>& messages)
{
    std::vector<std::string> out;
    for (const auto& m : messages) out.emplace_back(m.at("type").as_string());
    return out;
}

/// The first message of that type.
inline std::optional<json::object> first_of(const std::vector<json::object>& messages, std::string_view type)
{
    for (const auto& m : messages)
        if (m.at("type").as_string() == type) return m;
    return std::nullopt;
}

inline std::vector<std::string> keys_of(const json::object& msg)
{
    std::vector<std::string> out;
    for (const auto& kv : msg) out.emplace_back(kv.key());
    return out;
}

/// A hub (router address unused unless `router_url` is given) whose state
/// directory and registry are the test's own.
struct UiCommandTest : ::testing::Test, common::testing::RunsOnLoop<UiCommandTest> {
    process_test::TempDir tmp;
    common::ScaledClock clock{1.0};
    common::EventLoop loop;  // outlived by what its coroutines use; the pool goes first
    common::WorkerPool pool{2};
    std::shared_ptr<ctl::WorkspaceHub> hub;
    RecordingSink sink;

    /// `own_state_dir`: the test's own state directory, unless a fixture
    /// (the sshd's) has set one.
    void start_hub(std::string router_url = "http://127.0.0.1:9", bool own_state_dir = true)
    {
        if (own_state_dir) ::setenv("PLIMO_DATA_DIR", (tmp.path() / "state").c_str(), 1);
        ::unsetenv("PLIMO_WORKSPACE_REGISTRY");
        ::unsetenv("VYN_WORKSPACE_REGISTRY");
        ctl::reset_registry();
        loop.start();
        // The process's browsers, which a disabled workspace's browser is
        // closed in, run on this test's loop and pool, not on those of an
        // earlier test in the same process.
        quorv_ai_agent_vyn::mcp_os::browser::BrowserPool::get_instance()->configure(
            {.executor = loop.executor(), .workers = &pool});
        hub = ctl::WorkspaceHub::create(ctl::HubOptions{
            .router_url = std::move(router_url), .executor = loop.executor(), .pool = &pool, .clock = &clock});
    }

    void SetUp() override { start_hub(); }

    void TearDown() override
    {
        if (hub) {
            on_loop([&]() -> asio::awaitable<void> {
                for (const auto& [id, s] : hub->sessions()) co_await s->stop_background();
                if (auto task = hub->models_task()) task->cancel();
                if (auto task = hub->bootstrap_task()) task->cancel();
                if (auto task = hub->migration_task()) task->cancel();
            });
        }
        ctl::reset_registry();
        quorv_ai_agent_vyn::mcp_os::clear_task_workspaces();
        quorv_ai_agent_vyn::mcp_os::browser::BrowserPool::get_instance()->configure({});
    }

    /// An authenticated tab viewing `viewing` ("" follows the focus).
    std::pair<ctl::UiClientPtr, std::shared_ptr<Inbox>> tab(std::string viewing = {})
    {
        auto inbox = std::make_shared<Inbox>();
        auto emit = std::make_shared<const ctl::EmitFn>([inbox](const json::object& msg) -> asio::awaitable<void> {
            inbox->messages.push_back(msg);
            co_return;
        });
        auto client = on_loop([&] { return hub->register_client(emit, viewing); });
        client->authenticated = true;
        return {client, inbox};
    }

    /// Dispatches one command of the tab `client` (null: no registered tab).
    std::optional<json::object> dispatch(json::object msg, ctl::UiClientPtr client = nullptr)
    {
        return on_loop([&] { return web::handle_client_msg(*hub, sink, std::move(msg), client); });
    }

    std::vector<json::object> answers() { return on_loop([&] { return sink.sent; }); }
    std::vector<json::object> received(const std::shared_ptr<Inbox>& inbox)
    {
        return on_loop([&] { return inbox->messages; });
    }
    void forget(const std::shared_ptr<Inbox>& inbox)
    {
        on_loop([&] {
            inbox->messages.clear();
            sink.sent.clear();
        });
    }
};

inline const json::object COMMAND_FAILED{{"type", "error"}, {"message", "command failed"}, {"recoverable", true}};

} // namespace ui_command_test
