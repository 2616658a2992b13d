// The hub fixture of the session tests: a hub on its own loop over a scratch
// registry, one tab that records what it receives, and an SSH host a test
// may set up.
#pragma once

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
#include "quorv_ai_agent_vyn/common/testing/on_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/hub_harness.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"

namespace hub_sessions_test {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace mcp = quorv_ai_agent_vyn::mcp_os;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

// The hub with one authenticated tab, `inbox`, that records what it
// broadcasts; four workers, for the sessions the boots start.
struct HubSessionsTest : ctl::testing::HubHarness {
    HubSessionsTest() : HubHarness(Options{.workers = 4}) {}

    std::shared_ptr<ctl::testing::TabInbox> inbox;

    void SetUp() override
    {
        start_hub(hub_options("http://127.0.0.1:9"));
        inbox = tab().second;
    }
    void TearDown() override
    {
        // Stops the sessions' background work before the loop goes; a test
        // that ended early may have left a boot running.
        (void)boot_ended();
        stop_sessions();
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
    void wait_for_boot() { ASSERT_TRUE(boot_ended()); }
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
            for (const auto& m : inbox->messages)
                if (m.at("type") == "workspaces") out.push_back(m);
            return out;
        });
    }
};

} // namespace hub_sessions_test
