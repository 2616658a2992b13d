// Test harness for the workspace hub's suites: a real hub on its own loop
// and pool over a state directory and workspace registry of the test's own,
// the sessions it builds (changed as a suite needs, held before they are
// built, or listed with their start still waiting on a busy pool),
// tabs whose inboxes record what the hub sends them, a tunnel in its pool
// opened as a sign-in opens one, and the end of the hub's background work. Each suite derives its fixture from it and keeps
// only what is its own: its clock's speed, its hub's options, its tabs'
// answers.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/on_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"

namespace quorv_ai_agent_vyn::control::testing {

/// What one tab received, in order (loop only). A delivery first gives the
/// loop up for `delay`, fails with `fail_with` when set (a tab whose socket
/// broke), and hands the message to `on_message` (which may change the tab:
/// a view switched mid-refresh) before it is kept.
struct TabInbox {
    std::vector<boost::json::object> messages;
    std::function<void(const boost::json::object&)> on_message;
    std::optional<std::string> fail_with;
    std::chrono::milliseconds delay{0};
};

inline boost::asio::awaitable<void> deliver_to(std::shared_ptr<TabInbox> inbox, boost::json::object msg)
{
    if (inbox->delay.count() > 0)
        co_await common::sleep_for(inbox->delay);
    if (inbox->fail_with)
        throw std::runtime_error(*inbox->fail_with);
    if (inbox->on_message)
        inbox->on_message(msg);
    inbox->messages.push_back(std::move(msg));
}

/// An emitter that delivers into `inbox`.
inline EmitFnPtr recorder(const std::shared_ptr<TabInbox>& inbox)
{
    return std::make_shared<const EmitFn>([inbox](const boost::json::object& msg) { return deliver_to(inbox, msg); });
}

/// The types of `messages`, in order.
inline std::vector<std::string> types_of(const std::vector<boost::json::object>& messages)
{
    std::vector<std::string> out;
    for (const auto& m : messages)
        out.emplace_back(m.at("type").as_string());
    return out;
}

/// How a test's hubs build their workspaces' sessions (their session
/// factory): from the options the hub made, changed first by `adjust` when a
/// suite set it (its own router address, clock or tunnel). The build of a
/// workspace a test holds waits until the hold ends: the start in progress
/// that keeps the workspace's other constructions waiting. Loop only.
class SessionBuilds : public std::enable_shared_from_this<SessionBuilds> {
public:
    std::function<void(ChatControllerOptions&)> adjust;

    /// Holds the builds of workspace `workspace_id` until the guard ends; the
    /// guard must not outlive this.
    boost::asio::awaitable<common::AsyncMutex::Guard> hold(std::string workspace_id)
    {
        auto& mutex = holds_[workspace_id];
        if (!mutex) mutex = std::make_unique<common::AsyncMutex>();
        co_return co_await mutex->lock();
    }

    /// The factory a hub is given; it keeps this alive.
    SessionFactory factory()
    {
        return [self = shared_from_this()](ChatControllerOptions options) { return build(self, std::move(options)); };
    }

private:
    static boost::asio::awaitable<std::shared_ptr<ChatController>> build(std::shared_ptr<SessionBuilds> self,
                                                                         ChatControllerOptions options)
    {
        if (auto held = self->holds_.find(options.workspace_registry_id); held != self->holds_.end())
            (void)co_await held->second->lock();
        if (self->adjust)
            self->adjust(options);
        co_return ChatController::create(std::move(options));
    }

    std::map<std::string, std::unique_ptr<common::AsyncMutex>> holds_;
};

/// A worker pool kept busy until release() or the end: every thread holds
/// one job that waits, so the work handed to the pool meanwhile (a
/// session's start reads there) waits too, as on a loaded machine.
class BusyPool {
public:
    explicit BusyPool(common::WorkerPool& pool)
    {
        std::shared_future<void> gate = gate_.get_future().share();
        for (std::size_t i = 0; i < pool.size(); ++i) {
            auto taken = std::make_shared<std::promise<void>>();
            std::future<void> taken_yet = taken->get_future();
            boost::asio::post(pool.executor(), [gate, taken] {
                taken->set_value();
                gate.wait();
            });
            taken_yet.wait();  // each job blocks its thread; the next goes to another
        }
    }
    BusyPool(const BusyPool&) = delete;
    BusyPool& operator=(const BusyPool&) = delete;
    ~BusyPool() { release(); }

    void release()
    {
        if (released_) return;
        released_ = true;
        gate_.set_value();
    }

private:
    std::promise<void> gate_;
    bool released_ = false;
};

/// Environment overrides that end together, the last one set first, so
/// that a variable set twice ends as it was before either.
class EnvOverrides {
public:
    EnvOverrides() = default;
    EnvOverrides(const EnvOverrides&) = delete;
    EnvOverrides& operator=(const EnvOverrides&) = delete;
    ~EnvOverrides()
    {
        while (!overrides_.empty())
            overrides_.pop_back();
    }

    /// Sets `name` to `value`, or removes it with nullopt, until the end.
    void set(std::string name, const std::optional<std::string>& value)
    {
        overrides_.emplace_back(std::move(name), value);
    }

private:
    std::list<common::testing::ScopedEnv> overrides_;
};

/// The fixture every hub suite derives from. Its members end in the order
/// the hub needs: the hub, the pool and the loop first, then what the
/// loop's last coroutines and the pool's threads may still touch (the
/// environment overrides, an SSH host, the clocks, the temp dir).
class HubHarness : public ::testing::Test, public common::testing::RunsOnLoop<HubHarness> {
public:
    struct Options {
        std::size_t workers = 2;  ///< the pool's threads
    };

    HubHarness() : HubHarness(Options{}) {}
    explicit HubHarness(Options options) : pool(options.workers) {}

    process_test::TempDir tmp;

private:
    // Ahead of the loop: the clocks outlive the coroutines the loop still
    // holds when it is destroyed (their sleeps end on them).
    std::list<common::ScaledClock> clocks_;

public:
    /// A clock at `speed` times real time, kept by the harness so that it
    /// outlives the loop. A suite names its own: `ScaledClock& clock =
    /// lasting_clock(1.0);`.
    common::ScaledClock& lasting_clock(double speed) { return clocks_.emplace_back(speed); }

    // An SSH host a test sets up: its end restores the environment, so it
    // goes after the pool's threads, which may still be reading it.
    std::optional<common::testing::SshdFixture> sshd_host;
    // What a suite sets in the environment for the length of a test: it
    // ends after the pool's threads, which may still read it, and before
    // the SSH host, whose own settings were made first.
    EnvOverrides env;
    // The hubs' session builds: they outlive the loop, whose coroutines may
    // still wait on a hold.
    std::shared_ptr<SessionBuilds> session_builds = std::make_shared<SessionBuilds>();
    common::EventLoop loop;  // outlived by what its coroutines use; the pool goes first
    common::WorkerPool pool;
    WorkspaceHubPtr hub;

    using RunsOnLoop::on_loop;

    // --- Set-up --------------------------------------------------------------------------------

    /// The state directory under the temp dir (unless `own_state_dir` is
    /// false: a fixture, the sshd's, has set one) and no registry named by
    /// the environment or cached from an earlier test: the hub's registry
    /// is the test's own.
    void own_registry(bool own_state_dir = true)
    {
        if (own_state_dir)
            ::setenv("PLIMO_DATA_DIR", (tmp.path() / "state").c_str(), 1);
        ::unsetenv("PLIMO_WORKSPACE_REGISTRY");
        ::unsetenv("VYN_WORKSPACE_REGISTRY");
        reset_registry();
    }

    /// A hub's options on the harness's loop and pool, its sessions built by
    /// `session_builds`; `clock` nullptr: the hub's real clock.
    HubOptions hub_options(std::string router_url = {}, common::Clock* clock = nullptr)
    {
        return HubOptions{.router_url = std::move(router_url),
                          .executor = loop.executor(),
                          .pool = &pool,
                          .clock = clock,
                          .session_factory = session_builds->factory()};
    }

    /// own_registry(), then the loop started and `hub` made from `options`.
    void start_hub(HubOptions options, bool own_state_dir = true)
    {
        own_registry(own_state_dir);
        loop.start();
        hub = WorkspaceHub::create(std::move(options));
    }

    // --- Tabs ----------------------------------------------------------------------------------

    /// A tab registered with its own inbox, authenticated unless told.
    std::pair<UiClientPtr, std::shared_ptr<TabInbox>> tab(std::string viewing = {}, bool authenticated = true,
                                                          std::string client_id = {})
    {
        auto inbox = std::make_shared<TabInbox>();
        // Marked on the loop, which reads the mark as it delivers.
        auto client = on_loop([&] {
            UiClientPtr c = hub->register_client(recorder(inbox), viewing, client_id);
            c->authenticated = authenticated;
            return c;
        });
        return {client, inbox};
    }

    /// A tunnel of `token`'s user in `of`'s pool (the hub's by default), held
    /// by no tab, as a sign-in leaves it: a tab signs in with the token at
    /// `router_url` (blank: the hub's router; either the stand-in's), the
    /// open it starts ends, and the tab leaves. The pool key; empty when the
    /// open did not end in the pool within 30 s.
    std::string pooled_tunnel(const std::string& token, const std::string& router_url = {})
    {
        return pooled_tunnel(*hub, token, router_url);
    }
    std::string pooled_tunnel(WorkspaceHub& of, const std::string& token, const std::string& router_url = {})
    {
        const std::string key = WorkspaceHub::tunnel_key(of.normalize_router_url(router_url), token);
        auto client = on_loop([&] { return of.register_client(recorder(std::make_shared<TabInbox>())); });
        on_loop([&] { return of.authenticate_client(client, token, router_url); });
        const auto opening = [&] { return on_loop([&] { return !of.tunnel_tasks().empty(); }); };
        for (int i = 0; i < 600 && opening(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const bool pooled = on_loop([&] { return of.pool_entries().contains(key); });
        on_loop([&]() -> boost::asio::awaitable<void> {
            of.remove_emitter(client->emit);
            co_await of.release_client(client);
        });
        return pooled ? key : std::string();
    }

    /// What `inbox` received of `type`, or all of it with an empty `type`.
    std::vector<boost::json::object> received(const std::shared_ptr<TabInbox>& inbox, std::string_view type = {})
    {
        return on_loop([&] {
            std::vector<boost::json::object> out;
            for (const auto& m : inbox->messages) {
                if (type.empty() || m.at("type").as_string() == type)
                    out.push_back(m);
            }
            return out;
        });
    }

    // --- The end -------------------------------------------------------------------------------

    /// Polls, every 50 ms for at most 30 s, until the hub's background boot
    /// has ended; whether it has.
    bool boot_ended()
    {
        const auto running = [&] { return on_loop([&] { return common::is_running(hub->bootstrap_task()); }); };
        for (int i = 0; i < 600 && running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !running();
    }

    /// On the loop: stops the background work of every session of the hub.
    void stop_sessions()
    {
        on_loop([&]() -> boost::asio::awaitable<void> {
            for (const auto& [id, s] : hub->sessions())
                co_await s->stop_background();
        });
    }

    /// On the loop: cancels the hub's own tasks that may still run (the
    /// model list's fetch, the boot, the registry's migration).
    void cancel_hub_tasks()
    {
        on_loop([&] {
            for (const common::TaskPtr& task : {hub->models_task(), hub->bootstrap_task(), hub->migration_task()}) {
                if (task)
                    task->cancel();
            }
        });
    }
};

} // namespace quorv_ai_agent_vyn::control::testing
