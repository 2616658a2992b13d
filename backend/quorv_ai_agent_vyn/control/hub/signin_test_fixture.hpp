// The hub fixture of the sign-in tests: a hub on its own loop with a nearly
// frozen clock and an in-memory credential store, and tabs that record what
// they receive; tokens are unsigned JWTs of the claims a test gives.
#pragma once


#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/on_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/closed_port.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/control/testing/hub_harness.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

namespace hub_signin_test {

namespace ctl = quorv_ai_agent_vyn::control;
namespace auth = quorv_ai_agent_vyn::auth;
namespace common = quorv_ai_agent_vyn::common;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using common::testing::ScopedEnv;
using namespace std::chrono_literals;

// An unsigned token with these claims (nothing here checks signatures).
inline std::string jwt(const json::object& claims)
{
    const auto part = [](const std::string& text) {
        std::string b = common::base64_encode(text);
        std::replace(b.begin(), b.end(), '+', '-');
        std::replace(b.begin(), b.end(), '/', '_');
        b.erase(b.find_last_not_of('=') + 1);
        return b;
    };
    return part(R"({"alg":"none"})") + "." + part(common::dumps(claims)) + ".x";
}

// The refresh token kept in memory: the sign-in's store for these tests.
class MemoryCredentialStore : public common::CredentialStore {
public:
    std::optional<std::string> read(const fs::path& owner) override
    {
        std::lock_guard guard(mutex_);
        auto it = secrets_.find(owner);
        return it == secrets_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void write(const fs::path& owner, std::string_view secret) override
    {
        std::lock_guard guard(mutex_);
        secrets_[owner] = std::string(secret);
    }
    void remove(const fs::path& owner) override
    {
        std::lock_guard guard(mutex_);
        secrets_.erase(owner);
    }

private:
    std::mutex mutex_;
    std::map<fs::path, std::string> secrets_;
};

using SignInInbox = ctl::testing::TabInbox;

struct Tab {
    ctl::UiClientPtr client;
    std::shared_ptr<SignInInbox> inbox;
};

// The hub of one test on its loop, a nearly frozen clock, and tabs that
// record what they receive.
struct HubFixture : ctl::testing::HubHarness {
    common::ScaledClock& clock = lasting_clock(1e-3);
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();

    template <class P>
    bool eventually(P pred, std::chrono::milliseconds limit = 20s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return pred();
    }

    void SetUp() override
    {
        own_registry();
        ::unsetenv("PLIMO_TUNNEL_IDLE_CLOSE_SECONDS");
        loop.start();
    }
    void TearDown() override
    {
        if (hub) {
            on_loop([h = hub]() -> asio::awaitable<void> {
                co_await h->reset_for_retry();
                co_await h->oidc()->close();
            });
            // Lets the background closes finish before the loop goes.
            eventually([] { return false; }, 100ms);
            on_loop([&] { hub.reset(); });
        }
        ctl::reset_registry();
    }

    // Built and replaced on the loop, where the hub's tasks run.
    void make_hub(const std::string& router_url, std::optional<std::string> idle_close = std::nullopt)
    {
        ScopedEnv env("PLIMO_TUNNEL_IDLE_CLOSE_SECONDS", idle_close);
        ctl::HubOptions options = hub_options(router_url, &clock);
        options.credentials = store;
        on_loop([&] { hub = ctl::WorkspaceHub::create(std::move(options)); });
    }

    /// A tab that is not signed in yet.
    Tab tab(std::string viewing = {}, std::string client_id = {})
    {
        auto [client, inbox] = HubHarness::tab(std::move(viewing), /*authenticated=*/false, std::move(client_id));
        return {client, inbox};
    }

    // The text of the refusal, "" when the tab was accepted.
    std::string authenticate(const Tab& t, std::string token)
    {
        return on_loop([&]() -> asio::awaitable<std::string> {
            std::string refusal;
            try {
                co_await hub->authenticate_client(t.client, token, "");
            } catch (const std::runtime_error& e) {
                refusal = e.what();
            }
            co_return refusal;
        });
    }

    // The tab leaves, as the UI transport's collection does it.
    void release(const Tab& t)
    {
        on_loop([&]() -> asio::awaitable<void> {
            hub->remove_emitter(t.client->emit);
            co_await hub->release_client(t.client);
        });
    }

    std::vector<json::object> messages(const Tab& t, const std::string& type = {}) { return received(t.inbox, type); }
};


} // namespace hub_signin_test
