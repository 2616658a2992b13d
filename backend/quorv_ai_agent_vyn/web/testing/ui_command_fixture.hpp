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
#include "quorv_ai_agent_vyn/control/testing/hub_harness.hpp"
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
using Inbox = ctl::testing::TabInbox;
using ctl::testing::types_of;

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
struct UiCommandTest : ctl::testing::HubHarness {
    common::ScaledClock& clock = lasting_clock(1.0);
    RecordingSink sink;

    /// `own_state_dir`: the test's own state directory, unless a fixture
    /// (the sshd's) has set one.
    void start_hub(std::string router_url = "http://127.0.0.1:9", bool own_state_dir = true)
    {
        // The process's browsers, which a disabled workspace's browser is
        // closed in, run on this test's loop and pool, not on those of an
        // earlier test in the same process.
        quorv_ai_agent_vyn::mcp_os::browser::BrowserPool::get_instance()->configure(
            {.executor = loop.executor(), .workers = &pool});
        HubHarness::start_hub(hub_options(std::move(router_url), &clock), own_state_dir);
    }

    void SetUp() override { start_hub(); }

    void TearDown() override
    {
        if (hub) {
            stop_sessions();
            cancel_hub_tasks();
        }
        ctl::reset_registry();
        quorv_ai_agent_vyn::mcp_os::clear_task_workspaces();
        quorv_ai_agent_vyn::mcp_os::browser::BrowserPool::get_instance()->configure({});
    }

    /// Dispatches one command of the tab `client` (null: no registered tab).
    std::optional<json::object> dispatch(json::object msg, ctl::UiClientPtr client = nullptr)
    {
        return on_loop([&] { return web::handle_client_msg(*hub, sink, std::move(msg), client); });
    }

    std::vector<json::object> answers() { return on_loop([&] { return sink.sent; }); }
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
