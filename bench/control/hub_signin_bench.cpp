// The hub's tab authentication against the stand-in router and identity
// provider (in-process, loopback sockets), each figure against one bare
// user-information request to the stand-in router in the same run:
// - warm: a tab authenticates while its user's tunnel is pooled and gets its
//   auth_ok (the profile, cached after the first tab, and the billing
//   summary, as the tab's event stream builds it);
// - cold: a tab is parked and waits for the background open of its tunnel
//   (handshake, hello, model list) until the hub sends its auth_ok.
//
// Usage: vyn_hub_signin_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/system/credential_store.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/net/http_client.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "stand_ins/stand_ins.hpp"

#include "timing.hpp"

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace auth = quorv_ai_agent_vyn::auth;
namespace si = plimo::stand_ins;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

constexpr int RUNS = 15;

class MemoryStore : public common::CredentialStore {
public:
    std::optional<std::string> read(const fs::path&) override { return secret_; }
    void write(const fs::path&, std::string_view secret) override { secret_ = std::string(secret); }
    void remove(const fs::path&) override { secret_.reset(); }

private:
    std::optional<std::string> secret_;
};

// Counts the auth_ok messages a tab received; on the loop only.
struct Counter {
    int auth_ok = 0;
};

asio::awaitable<void> count(std::shared_ptr<Counter> counter, json::object msg)
{
    if (msg.at("type") == "auth_ok") ++counter->auth_ok;
    co_return;
}

// One GET on a fresh client (a new connection), as the hub's lookup makes it.
asio::awaitable<void> bare_user_info(std::string url, std::string token)
{
    auto executor = co_await asio::this_coro::executor;
    common::HttpClient http(executor);
    common::HttpRequest request;
    request.url = std::move(url);
    request.headers = common::HttpHeaders{{"Authorization", "Bearer " + token}};
    (void)co_await http.request(std::move(request));
}

// A tab authenticates on a pooled tunnel and gets the auth_ok its stream
// would carry.
asio::awaitable<void> warm_auth_ok(std::shared_ptr<ctl::WorkspaceHub> hub, ctl::UiClientPtr tab, std::string token)
{
    co_await hub->authenticate_client(tab, token, "");
    json::object user = hub->oidc_user();
    json::object profile = co_await hub->user_info();
    for (const auto& [name, value] : profile) user[name] = value;
    json::object billing = co_await hub->billing_summary();
    const json::object ok{{"type", "auth_ok"}, {"client_id", tab->client_id}, {"user", user}, {"billing", billing}};
    auto delivery = (*tab->emit)(ok);
    co_await std::move(delivery);
}

} // namespace

int main()
{
    char tmpl[] = "/tmp/plimo-hub-signin-bench-XXXXXX";
    const fs::path scratch = ::mkdtemp(tmpl);
    ::setenv("PLIMO_DATA_DIR", (scratch / "state").c_str(), 1);

    si::StandIns stand_ins;
    stand_ins.start();
    stand_ins.set_device_timing(1, 600);
    ::setenv("PLIMO_IDENTITY_ISSUER", stand_ins.identity_issuer().c_str(), 1);
    common::EventLoop loop;
    common::WorkerPool pool(2);
    loop.start();
    auto on_loop = [&](auto fn) { return common::run_blocking_on_loop(loop, std::move(fn)); };

    auto hub = on_loop([&] {
        return ctl::WorkspaceHub::create(ctl::HubOptions{.router_url = stand_ins.router_url(),
                                                         .executor = loop.executor(),
                                                         .pool = &pool,
                                                         .credentials = std::make_shared<MemoryStore>()});
    });
    on_loop([&] { return hub->oidc()->start_login(); });
    std::string token;
    for (int i = 0; i < 1000 && token.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        token = on_loop([&] { return hub->oidc_access_token(); });
    }
    if (token.empty()) {
        std::fprintf(stderr, "sign-in did not complete\n");
        return 1;
    }
    on_loop([&] { return hub->ensure_started(); });

    const std::string info_url = stand_ins.router_url() + std::string(ctl::USER_INFO_PATH);
    const double bare = bench_timing::median_seconds(
        [&] { on_loop([&] { return bare_user_info(info_url, token); }); }, RUNS);

    // Cold: each run starts from no tunnel (a retry reset closes it).
    auto tab_of = [&](const std::shared_ptr<Counter>& counter) {
        auto emit = std::make_shared<const ctl::EmitFn>([counter](const json::object& m) { return count(counter, m); });
        return on_loop([&] { return hub->register_client(emit); });
    };
    std::vector<double> cold_runs;
    for (int run = 0; run < RUNS; ++run) {
        on_loop([&] { return hub->reset_for_retry(); });
        auto counter = std::make_shared<Counter>();
        auto tab = tab_of(counter);
        const auto t0 = std::chrono::steady_clock::now();
        on_loop([&] { return hub->authenticate_client(tab, token, ""); });
        for (int i = 0; i < 30000 && on_loop([&] { return counter->auth_ok; }) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        cold_runs.push_back(bench_timing::seconds_since(t0));
    }
    std::sort(cold_runs.begin(), cold_runs.end());
    const double cold = cold_runs[cold_runs.size() / 2];

    // Warm: the tunnel stays pooled; each run is a new tab.
    const double warm = bench_timing::median_seconds(
        [&] {
            auto counter = std::make_shared<Counter>();
            auto tab = tab_of(counter);
            on_loop([&] { return warm_auth_ok(hub, tab, token); });
        },
        RUNS);

    std::printf("bare user-information request: %.2f ms\n", bare * 1e3);
    std::printf("tab authentication to auth_ok, warm tunnel: %.2f ms, ratio %.2f\n", warm * 1e3, warm / bare);
    std::printf("tab authentication to auth_ok, cold open: %.2f ms, ratio %.2f\n", cold * 1e3, cold / bare);

    on_loop([&]() -> asio::awaitable<void> {
        co_await hub->reset_for_retry();
        co_await hub->oidc()->close();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    on_loop([&] { hub.reset(); });
    loop.stop();
    loop.join();
    stand_ins.stop();
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return 0;
}
