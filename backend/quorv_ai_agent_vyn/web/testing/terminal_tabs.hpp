// Test support for the terminal relay and the terminal commands: the hub
// harness's workspace hub with a UI hub on its loop, tabs viewing the
// workspaces "wa" and "wb" of a registry in a scratch state folder, a
// terminal manager of the test's own whose change callback is the relay, and
// a sink that records the direct replies of one tab. Shells start in a
// scratch HOME without login files. Test-only.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/control/testing/hub_harness.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/web/ui/relays.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_terminal_commands.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_transport.hpp"

namespace quorv_ai_agent_vyn::web::testing {

namespace term_test {
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

/// The messages one tab received, in order; filled on the loop, read by the
/// test thread.
class Inbox {
public:
    void push(json::object msg)
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(msg));
    }
    std::vector<json::object> all() const
    {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    /// The messages of one type, in order.
    std::vector<json::object> of_type(std::string_view type) const
    {
        std::lock_guard lock(mutex_);
        std::vector<json::object> out;
        for (const auto& m : messages_)
            if (const auto* t = m.if_contains("type"); t && t->is_string() && t->as_string() == type)
                out.push_back(m);
        return out;
    }
    /// The types of every message but the excluded ones, in order.
    std::vector<std::string> types(const std::vector<std::string>& excluded = {"mark", "terminal_out"}) const
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& m : messages_) {
            std::string t(m.at("type").as_string());
            if (std::find(excluded.begin(), excluded.end(), t) == excluded.end()) out.push_back(std::move(t));
        }
        return out;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        messages_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<json::object> messages_;
};

/// The direct replies of one tab.
class RecordingSink : public UiSink {
public:
    asio::awaitable<bool> send_json(json::object msg) override
    {
        inbox.push(std::move(msg));
        co_return true;
    }
    bool is_connected() const override { return true; }

    Inbox inbox;
};

/// True once `pred` holds, polling for at most `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

/// Whether to run the fixture sshd, whose HOME, PATH and state folder the
/// shells then get.
enum class WithSshd { No, Yes };

class TerminalTabs : public control::testing::HubHarness {
protected:
    explicit TerminalTabs(WithSshd sshd = WithSshd::No) : HubHarness(Options{.workers = 3})
    {
        env.set("PLIMO_WORKSPACE_REGISTRY", std::nullopt);
        env.set("VYN_WORKSPACE_REGISTRY", std::nullopt);
        env.set("WORKSPACE", (tmp.path() / "active").string());
        if (sshd == WithSshd::Yes) {
            sshd_host.emplace();
        } else {
            fs::create_directories(tmp.path() / "home");
            env.set("HOME", (tmp.path() / "home").string());
            env.set("PLIMO_DATA_DIR", (tmp.path() / "state").string());
        }
        dir_a = tmp.path() / "a";
        dir_b = tmp.path() / "b";
        fs::create_directories(dir_a / "sub");
        fs::create_directories(dir_b);
        fs::create_directories(tmp.path() / "active");
    }

    void SetUp() override
    {
        control::RegistryDocument doc;
        doc.workspaces.push_back(control::WorkspaceRow{.id = "wa", .path = dir_a.string(), .name = "a"});
        doc.workspaces.push_back(control::WorkspaceRow{.id = "wb", .path = dir_b.string(), .name = "b"});
        control::save_registry(doc);
        loop.start();
        hub = control::WorkspaceHub::create(hub_options());
        ui_hub = std::make_shared<UiHub>();
        ui_hub->bind_loop(loop);
        relay = pty_change_relay(hub, ui_hub, *manager);
        manager->set_on_change(relay);
        tab_a = tab("wa");
        tab_b = tab("wb");
    }

    void TearDown() override
    {
        // The sessions end (and are relayed) while the hubs and the loop live.
        manager.reset();
        mcp_os::set_focused_workspace_root(std::nullopt);
        control::reset_registry();
    }

    /// An authenticated tab viewing `workspace_id`, with its inbox.
    std::shared_ptr<Inbox> tab(const std::string& workspace_id)
    {
        auto inbox = std::make_shared<Inbox>();
        auto emit = std::make_shared<const control::EmitFn>([inbox](const json::object& msg) -> asio::awaitable<void> {
            inbox->push(msg);
            co_return;
        });
        auto client = on_loop([&] { return hub->register_client(emit, workspace_id); });
        client->authenticated = true;
        clients.push_back(client);
        return inbox;
    }

    /// Waits until every notice this thread handed to the relay before has
    /// reached the tabs: once a round trip to the loop has let the relay's
    /// flushes hand them to the hub, a mark sent the same way to each
    /// workspace comes after them.
    void settle()
    {
        // Output that waits out its gather window leaves on a timer of the
        // loop; a timer of ours that ends after every such one fires after
        // them, and the mark below follows what they sent.
        auto waited = std::make_shared<std::promise<void>>();
        auto done = waited->get_future();
        on_loop([&] {
            auto timer = std::make_shared<boost::asio::steady_timer>(
                loop.executor(), TERMINAL_OUTPUT_GATHER + std::chrono::milliseconds(1));
            timer->async_wait([timer, waited](const boost::system::error_code&) { waited->set_value(); });
        });
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        on_loop([] {});
        const auto before_a = tab_a->of_type("mark").size();
        const auto before_b = tab_b->of_type("mark").size();
        for (const char* id : {"wa", "wb"})
            hub->emit_to_workspace_viewers_threadsafe(id, json::object{{"type", "mark"}}, loop.executor());
        ASSERT_TRUE(eventually([&] {
            return tab_a->of_type("mark").size() > before_a && tab_b->of_type("mark").size() > before_b;
        }));
    }

    /// Runs one terminal command of the tab whose replies `sink` records.
    void command(json::object msg, std::string viewing_id = {})
    {
        on_loop([&]() -> asio::awaitable<void> {
            co_await handle_terminal_msg(sink, std::move(msg), hub.get(), pool, std::move(viewing_id), *manager);
        });
    }

    /// Starts a session in the test's manager; its id.
    std::string start(std::string cwd, std::string workspace_id = {})
    {
        mcp_os::StartOptions o;
        o.cwd = std::move(cwd);
        o.workspace_id = std::move(workspace_id);
        const json::object r = manager->start(o);
        EXPECT_EQ(r.at("ok"), true) << json::serialize(r);
        return r.contains("session_id") ? std::string(r.at("session_id").as_string()) : std::string();
    }

    std::string tag_of(const std::string& session_id)
    {
        auto s = manager->get(session_id);
        if (!s) return "<gone>";
        std::lock_guard guard(s->lock_);
        return s->workspace_id;
    }

    // The temp dir, the SSH host, the environment, the loop, the pool and the
    // hub are the harness's, which ends them after everything below.
    fs::path dir_a;
    fs::path dir_b;

    std::shared_ptr<UiHub> ui_hub;
    std::vector<control::UiClientPtr> clients;
    std::shared_ptr<Inbox> tab_a;
    std::shared_ptr<Inbox> tab_b;
    RecordingSink sink;
    mcp_os::OnChangeFn relay;
    std::unique_ptr<mcp_os::PtySessionManager> manager = std::make_unique<mcp_os::PtySessionManager>();
};

} // namespace term_test
} // namespace quorv_ai_agent_vyn::web::testing
