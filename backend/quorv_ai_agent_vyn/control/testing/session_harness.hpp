// Test harness for the chat session suites: sessions (ChatController) on a
// real store in a temp dir, with their loop and workers, a record of every UI
// message they emit, and, for the suites that sign in, a shared tunnel to the
// stand-in router over loopback. Each suite derives its fixture from it and
// keeps only what is its own: its clocks' speeds, its sessions' options, how
// its sessions end.
#pragma once

#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/on_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/cloud/api_client.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/session/session_test_support.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_types.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/no_active_chat.hpp"
#include "quorv_ai_agent_vyn/control/testing/recording_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/testing/session_options.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"

namespace quorv_ai_agent_vyn::control::testing {

/// A real local store at `at` behind a store that counts and can fail calls.
inline std::shared_ptr<control_test::RecordingStore> recording_store(const std::filesystem::path& at)
{
    return std::make_shared<control_test::RecordingStore>(std::make_shared<LocalMetaStore>(at));
}

/// Which of a session's background tasks a suite waits for when it ends
/// the session (the watch and the context poll always).
struct BackgroundTasks {
    bool fs_watch = true;
    bool post_refresh = false;  ///< the refresh after a repaint
    bool drain = false;         ///< the send queue's drain and its waiter
};

/// The fixture every chat session suite derives from: a temp dir with the
/// workspace root "ws", the loop (started at SetUp) and two workers, the
/// messages the recorded sessions emitted, and the shared tunnel and the
/// sessions a suite keeps. Its members end in the order the sessions need:
/// the sessions, the tunnel, the pool and the loop first, then what the
/// loop's last coroutines may still touch (the messages, an SSH host, the
/// router program, the temp dir, the clocks).
class SessionHarness : public NoActiveChat, public common::testing::RunsOnLoop<SessionHarness> {
public:
    struct Options {
        /// Stop the loop when the fixture goes, before any member does: a
        /// handler still queued then (a tunnel's back-off, say) must not run
        /// against the pool, which goes first.
        bool stop_loop_at_end = false;
    };

    SessionHarness() = default;
    explicit SessionHarness(Options options) : options_(options) {}

    ~SessionHarness() override
    {
        if (options_.stop_loop_at_end) {
            loop.stop();
            loop.join();
        }
    }

    void SetUp() override
    {
        loop.start();
        std::filesystem::create_directories(root);
        NoActiveChat::SetUp();
    }

private:
    Options options_;
    // Ahead of the loop: the sessions' clocks outlive the coroutines the
    // loop still holds when it is destroyed (their sleeps end on them).
    std::list<common::ScaledClock> clocks_;

public:
    /// A clock at `speed` times real time, kept by the harness so that it
    /// outlives the loop. A suite names its own: `ScaledClock& clock =
    /// lasting_clock(1.0);`.
    common::ScaledClock& lasting_clock(double speed) { return clocks_.emplace_back(speed); }

    process_test::TempDir tmp;
    std::filesystem::path root = tmp.path() / "ws";

private:
    // The stand-in router program of a RouterSessionHarness, ahead of the
    // loop as well: it goes after everything that talked to it.
    std::optional<RouterStandIn> router_program_;

protected:
    RouterStandIn& start_router_program() { return router_program_.emplace(); }

public:
    std::vector<boost::json::object> received;  // on the loop
    // An SSH host a test sets up: its end restores the environment, so it
    // goes after the pool's threads, which may still be reading it.
    std::optional<common::testing::SshdFixture> sshd_host;
    common::EventLoop loop;  // outlived by what its coroutines use; the pool goes first
    common::WorkerPool pool{2};
    /// The tunnel the signed-in sessions share, once open_shared() opened it.
    std::shared_ptr<SharedTunnel> shared;
    /// The sessions a suite keeps to end them at its TearDown.
    std::vector<std::shared_ptr<ChatController>> sessions;

    using RunsOnLoop::on_loop;

    /// Polls `done` on the loop every 10 ms, at most `polls` times; true
    /// once it held.
    template <class F>
    bool eventually_on_loop(F done, int polls)
    {
        for (int i = 0; i < polls; ++i) {
            if (on_loop([&] { return done(); }))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // --- Sessions -------------------------------------------------------------------------

    /// A session's options on the harness's root, loop and pool, without a
    /// router. `clock` nullptr: the session keeps its own real clock;
    /// `store` nullptr: the session opens its own store on first use.
    ChatControllerOptions session_options(common::Clock* clock, MetaStorePtr store = nullptr)
    {
        ChatControllerOptions o = offline_options(loop, pool, root, clock);
        o.meta_store = std::move(store);
        return o;
    }

    /// session_options() signed in: the router at `router_url` through the
    /// shared tunnel.
    ChatControllerOptions signed_in_options(const std::string& router_url, common::Clock* clock,
                                            MetaStorePtr store = nullptr)
    {
        ChatControllerOptions o = session_options(clock, std::move(store));
        o.router_url = router_url;
        o.shared = shared;
        return o;
    }

    /// A sink that records every UI message in `received`.
    EmitFnPtr recording_sink()
    {
        return std::make_shared<const EmitFn>([this](const boost::json::object& msg) -> boost::asio::awaitable<void> {
            received.push_back(msg);
            co_return;
        });
    }

    /// A session made from `o` whose UI messages are recorded.
    std::shared_ptr<ChatController> recorded_session(ChatControllerOptions o)
    {
        auto s = ChatController::create(std::move(o));
        s->add_emitter(recording_sink());
        return s;
    }

    /// Gives `s` a state bound to chat `task_id` (no bootstrap ran).
    static void bind_state(ChatController& s, std::string task_id)
    {
        auto state = std::make_shared<BootstrapState>();
        state->task_id = std::move(task_id);
        s.set_state(std::move(state));
    }

    /// Gives `s` a state bound to chat `task_id` with an agent client on
    /// the router at `router_url` (signed in with "tok"), as a bootstrap
    /// against the router leaves it; made on the loop.
    void bind_agent_state(ChatController& s, const std::string& router_url, std::string task_id)
    {
        on_loop([&] {
            auto api = std::make_shared<ApiClient>(loop.executor(), router_url, "tok");
            s.set_state(std::make_shared<BootstrapState>(
                BootstrapState{.task_id = std::move(task_id), .agent = std::make_shared<AgentClient>(api)}));
        });
    }

    /// Starts `s` (its bootstrap) and says whether it came out ready.
    ::testing::AssertionResult start(ChatController& s)
    {
        on_loop([&] { return s.ensure_started(); });
        if (s.ready())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << s.error().value_or("");
    }

    /// On the loop: waits for the task `task_of(session)` gives (when there
    /// is one) of each kept session in turn, then drops the sessions.
    template <class F>
    void drop_sessions_after(F task_of)
    {
        on_loop([this, task_of]() -> boost::asio::awaitable<void> {
            for (auto& s : sessions) {
                common::TaskPtr task = task_of(*s);
                if (task)
                    co_await task->wait();
            }
            sessions.clear();
        });
    }

    /// The background tasks of `s` that `which` names, as they are now.
    static std::vector<common::TaskPtr> background_of(ChatController& s, BackgroundTasks which)
    {
        std::vector<common::TaskPtr> tasks{s.watch().watch_task(), s.watch().context_task()};
        if (which.fs_watch)
            tasks.push_back(s.fs_watch_task());
        if (which.post_refresh)
            tasks.push_back(s.post_refresh_task());
        if (which.drain) {
            tasks.push_back(s.sends().drain_task());
            tasks.push_back(s.sends().drain_waiter_task());
        }
        return tasks;
    }

    /// On the loop: stops the background work of `s` and waits for the
    /// tasks `which` names that it had, cancelled first with `cancel`.
    static boost::asio::awaitable<void> end_session(ChatController& s, BackgroundTasks which, bool cancel)
    {
        std::vector<common::TaskPtr> tasks = background_of(s, which);
        co_await s.stop_background();
        for (auto& task : tasks) {
            if (!task)
                continue;
            if (cancel)
                task->cancel();
            co_await task->wait();
        }
    }

    // --- The shared tunnel -----------------------------------------------------------------

    /// Opens `shared` to the router at `router_url`, signed in with
    /// "token-1", its registry under the temp dir.
    void open_shared(const std::string& router_url)
    {
        SharedTunnelOptions o;
        o.router_url = router_url;
        o.bearer_token = "token-1";
        o.registry_dir = tmp.path() / "state";
        shared = on_loop([&] { return open_shared_tunnel(loop.executor(), pool, o); });
    }

    /// For the signed-in part of an offline suite: starts the stand-in
    /// router program knowing chat `task`, opens `shared` to it and saves
    /// `task` as the chat the workspace resumes. sign_out() ends it all.
    RouterStandIn& sign_in_on(const std::string& task)
    {
        RouterStandIn& router = start_router_program();
        router.put_task({{"task_id", task}});
        open_shared(router.url());
        save_session_state(task, root);
        return router;
    }
    /// Closes `shared`, then stops the router program.
    void sign_out()
    {
        close_shared();
        router_program_.reset();
    }

    /// On the loop: closes and drops `shared`, when it is open.
    boost::asio::awaitable<void> close_shared_on_loop()
    {
        if (shared)
            co_await shared->close();
        shared.reset();
    }
    void close_shared()
    {
        on_loop([this] { return close_shared_on_loop(); });
    }

    // --- What the sessions emitted -------------------------------------------------------------

    /// The messages recorded of `type`, or all with an empty `type`.
    std::vector<boost::json::object> messages(std::string_view type = {})
    {
        return on_loop([&] {
            std::vector<boost::json::object> out;
            for (const auto& m : received) {
                if (type.empty() || m.at("type").as_string() == type)
                    out.push_back(m);
            }
            return out;
        });
    }

    void forget_messages()
    {
        on_loop([&] { received.clear(); });
    }
};

/// The harness with the stand-in router program running and one session,
/// `session`, that a suite signs in to it: the set-up of the suites that
/// follow a chat through the router. `Peer` is the suite's access to the
/// session's own fields (a SessionProbe), as with_peer() hands it out.
template <class Peer = SessionProbe>
class RouterSessionHarness : public SessionHarness {
public:
    using SessionHarness::SessionHarness;

    RouterStandIn& router = start_router_program();
    std::shared_ptr<ChatController> session;

    /// signed_in_options() to the stand-in router.
    ChatControllerOptions router_options(common::Clock* clock, MetaStorePtr store)
    {
        return signed_in_options(router.url(), clock, std::move(store));
    }

    /// Runs `fn` on the loop with the session's fields at hand.
    template <class F>
    auto with_peer(F fn)
    {
        return on_loop([&] {
            Peer p{*session};
            return fn(p);
        });
    }

    /// The chat `session` is bound to.
    std::string chat()
    {
        return on_loop([&] { return session->state()->task_id; });
    }

    /// The requests the router saw of `method` to `path`, in order.
    std::vector<SeenRequest> requests_to(std::string_view method, std::string_view path)
    {
        std::vector<SeenRequest> out;
        for (auto& r : router.requests()) {
            if (r.method == method && r.path == path)
                out.push_back(std::move(r));
        }
        return out;
    }

    /// Scripts the router's next answer to `method` `path`.
    void answer(std::string_view method, std::string_view path, int status, boost::json::value body)
    {
        router.answer({{"method", method}, {"path", path}, {"status", status}, {"json", std::move(body)}});
    }

    /// Waits on the loop for `task` to end.
    void finish(const common::TaskPtr& task)
    {
        on_loop([&]() -> boost::asio::awaitable<void> { co_await task->wait(); });
    }
};

} // namespace quorv_ai_agent_vyn::control::testing
