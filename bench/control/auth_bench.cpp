// Event-loop stall of the sign-in: the longest gap between ticks of a 1 ms
// timer on the loop
// - while sign-ins are persisted (credential-store write and sign-in file,
//   through the migration of an older sign-in file), and
// - while 100 concurrent status queries share one refresh against the
//   stand-in identity provider,
// each against the same timer on the idle loop in the same run, for the same
// length of time. Prints each figure beside its baseline and the ratio.
// Runs a throwaway Secret Service and the stand-ins itself.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorv_ai_agent_vyn/auth/provider.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/secret_service_fixture.hpp"
#include "stand_ins/stand_ins.hpp"

namespace asio = boost::asio;
namespace va = quorv_ai_agent_vyn::auth;
namespace vc = quorv_ai_agent_vyn::common;
namespace vt = quorv_ai_agent_vyn::common::testing;
namespace si = plimo::stand_ins;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int RUNS = 5;
constexpr int PERSIST_ROUNDS = 40;
constexpr int REFRESH_ROUNDS = 20;
constexpr int CONCURRENT_QUERIES = 100;

// The longest gap between consecutive ticks of a 1 ms timer on the loop.
class Ticker {
public:
    explicit Ticker(vc::EventLoop& loop) : loop_(loop) {}

    void start()
    {
        stop_ = false;
        done_ = false;
        max_gap_ = {};
        loop_.spawn(run(), "ticker");
    }
    std::chrono::duration<double, std::milli> stop()
    {
        stop_ = true;
        while (!done_)
            std::this_thread::sleep_for(1ms);
        return max_gap_;
    }

private:
    asio::awaitable<void> run()
    {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto last = std::chrono::steady_clock::now();
        while (!stop_) {
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);
            auto now = std::chrono::steady_clock::now();
            max_gap_ = std::max<std::chrono::duration<double, std::milli>>(max_gap_, now - last);
            last = now;
        }
        done_ = true;
    }

    vc::EventLoop& loop_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::chrono::duration<double, std::milli> max_gap_{};
};

// The workload's longest tick gap and the idle loop's for as long, each the
// median of RUNS runs, so that one hiccup of a shared machine does not
// decide the figure.
template <class F>
void report(const char* name, vc::EventLoop& loop, F workload)
{
    Ticker ticker(loop);
    std::vector<double> busy;
    std::vector<double> idle;
    double elapsed_ms = 0;
    for (int run = 0; run < RUNS; ++run) {
        ticker.start();
        auto t0 = std::chrono::steady_clock::now();
        workload();
        auto elapsed = std::chrono::steady_clock::now() - t0;
        busy.push_back(ticker.stop().count());
        ticker.start();
        std::this_thread::sleep_for(elapsed);
        idle.push_back(ticker.stop().count());
        elapsed_ms += std::chrono::duration<double, std::milli>(elapsed).count();
    }
    std::sort(busy.begin(), busy.end());
    std::sort(idle.begin(), idle.end());
    const double b = busy[busy.size() / 2];
    const double i = idle[idle.size() / 2];
    std::printf("%-42s max tick gap %8.3f ms  idle baseline %8.3f ms  ratio %6.2f  (%d runs, %.0f ms each)\n", name,
                b, i, b / i, RUNS, elapsed_ms / RUNS);
    std::fflush(stdout);
}

template <class Pred>
bool wait_until(Pred pred)
{
    for (int i = 0; i < 10000; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

} // namespace

int main()
{
    vc::configure_logging(spdlog::level::warn);
    vt::SecretServiceFixture::shared();
    std::string pattern = (fs::temp_directory_path() / "plimo-auth-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return 1;
    const fs::path dir = pattern;
    ::setenv("PLIMO_DATA_DIR", dir.c_str(), 1);

    si::StandInsOptions options;
    options.identity.poll_interval = 1;
    options.identity.access_lifetime = 100s;
    si::StandIns idp(options);
    idp.start();

    vc::EventLoop loop;
    loop.start();
    vc::WorkerPool pool(4);
    vc::ScaledClock clock(1e-6); // still: the bench moves time itself
    std::atomic<bool> notified{false};
    va::OidcProviderOptions provider_options{.issuer = idp.identity_issuer(),
                                             .on_auth = [&notified]() -> asio::awaitable<void> {
                                                 notified = true;
                                                 co_return;
                                             },
                                             .clock = &clock};
    auto p = vc::run_blocking_on_loop(loop, [&] {
        return va::OidcProvider::create(loop.executor(), pool, std::move(provider_options));
    });
    vc::run_blocking_on_loop(loop, [&] { return p->start_login(); });
    wait_until([&] { return clock.sleeping() > 0; });
    clock.advance(1s);
    // Notified once the sign-in is applied and persisted.
    if (!wait_until([&] { return notified.load(); })) {
        std::fprintf(stderr, "sign-in failed\n");
        return 1;
    }

    report("sign-in persisted (store write + file)", loop, [&] {
        for (int i = 0; i < PERSIST_ROUNDS; ++i) {
            // An older file: loading it moves the token to the store again.
            vt::spit(p->state_path(), vc::dumps(boost::json::object{{"user", {{"sub", "user-1"}}},
                                                                    {"refresh_token", "legacy"}}));
            vc::run_blocking_on_loop(loop, [&] { return p->load_persisted(); });
        }
    });

    report("100 concurrent status_once, one refresh", loop, [&] {
        for (int round = 0; round < REFRESH_ROUNDS; ++round) {
            clock.advance(45s); // due
            std::atomic<int> answered{0};
            for (int i = 0; i < CONCURRENT_QUERIES; ++i)
                loop.spawn([](std::shared_ptr<va::OidcProvider> provider, std::atomic<int>& n) -> asio::awaitable<void> {
                    co_await provider->status_once();
                    ++n;
                }(p, answered),
                           "status query");
            wait_until([&] { return answered == CONCURRENT_QUERIES; });
        }
    });

    vc::run_blocking_on_loop(loop, [&] { return p->logout(); });
    vc::run_blocking_on_loop(loop, [&] { return p->close(); });
    std::this_thread::sleep_for(20ms);
    vc::run_blocking_on_loop(loop, [&] { p.reset(); });
    loop.stop();
    loop.join();
    idp.stop();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
