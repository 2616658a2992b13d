#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/call_context.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace vc = quorv_ai_agent_vyn::common;
using vc::testing::ScopedEnv;

namespace {

// A host descriptor stand-in: the binding only stores and hands back the
// pointer, so identity is all these tests look at.
std::shared_ptr<const vm::SshHost> fake_host()
{
    auto owner = std::make_shared<int>(0);
    return {owner, reinterpret_cast<const vm::SshHost*>(owner.get())};
}

class ScopedCwd {
public:
    explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(saved_); }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    fs::path saved_;
};

// Every test starts with an unbound context, no focused values and empty
// registries, and leaves them so: bind_rpc_workspace on the test thread
// changes its context for good.
struct Binding : testing::Test {
    process_test::TempDir tmp;
    vc::ContextSnapshot saved = vc::current_context();

    void SetUp() override { reset(); }
    void TearDown() override
    {
        reset();
        vc::replace_current_context(saved);
    }
    static void reset()
    {
        vm::clear_task_workspaces();
        vm::set_focused_workspace_root(std::nullopt);
        vm::set_focused_workspace_binding(std::nullopt);
    }
    fs::path dir(const std::string& name)
    {
        fs::create_directories(tmp.path() / name);
        return tmp.path() / name;
    }
};

struct WorkspaceEnv : Binding {
    ScopedEnv workspace{"WORKSPACE", std::nullopt};
    ScopedEnv plimo_workspace{"PLIMO_WORKSPACE", std::nullopt};
};

} // namespace

TEST_F(WorkspaceEnv, FallbackRootTable)
{
    const fs::path d = dir("d");
    const fs::path e = dir("e");
    fs::create_symlink("d", tmp.path() / "link-d");
    tmp.write("file.txt", "x");
    const fs::path cwd = dir("cwd");
    ScopedCwd in(cwd);
    std::error_code ec;
    const fs::path slash_workspace = fs::is_directory("/workspace", ec) ? fs::canonical("/workspace") : cwd;
    struct Case {
        std::optional<std::string> workspace;
        std::optional<std::string> plimo_workspace;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, d.native(), d},
        {d.native(), e.native(), d},
        {"", e.native(), e},                              // empty counts as unset
        {"   ", e.native(), slash_workspace},             // blank is taken, then means /workspace
        {" \u3000" + e.native() + "\n", std::nullopt, e}, // trimmed of Unicode white space
        {(tmp.path() / "file.txt").native(), d.native(), cwd},
        {(tmp.path() / "missing").native(), d.native(), cwd},
        {std::nullopt, std::nullopt, slash_workspace},
        {"../d", std::nullopt, d}, // relative to the current directory
        {(tmp.path() / "link-d").native(), std::nullopt, d},
    };
    for (const Case& c : cases) {
        ScopedEnv w("WORKSPACE", c.workspace);
        ScopedEnv p("PLIMO_WORKSPACE", c.plimo_workspace);
        EXPECT_EQ(vm::workspace_root(), c.expected)
            << "WORKSPACE=" << c.workspace.value_or("<unset>") << " PLIMO_WORKSPACE=" << c.plimo_workspace.value_or("<unset>");
    }
}

TEST_F(WorkspaceEnv, FocusedRootComesBeforeTheEnvironment)
{
    const fs::path d = dir("d");
    const fs::path f = dir("f");
    ScopedEnv w("WORKSPACE", d.native());
    vm::set_focused_workspace_root(tmp.path() / "f/../f/");
    EXPECT_EQ(vm::get_focused_workspace_root(), f);
    EXPECT_EQ(vm::workspace_root(), f);
    // The focused binding plays no part in the root.
    vm::set_focused_workspace_binding(vm::WorkspaceBinding{.local_root = d, .remote = fake_host()});
    EXPECT_EQ(vm::workspace_root(), f);
    vm::set_focused_workspace_root(std::nullopt);
    EXPECT_EQ(vm::workspace_root(), d);
    EXPECT_EQ(vm::get_focused_workspace_binding()->local_root, d);
}

TEST_F(Binding, RegistryNormalisesTaskIds)
{
    const fs::path a = dir("a");
    fs::create_symlink("a", tmp.path() / "link-a");
    vm::register_task_workspace("  t1 ", tmp.path() / "link-a");
    for (const char* id : {"t1", "\tt1\n", "\u2003t1\u3000", " t1 "})
        EXPECT_EQ(vm::root_for_task(id), a) << id;
    for (const char* id : {"", "  ", "t2", "t"})
        EXPECT_EQ(vm::root_for_task(id), std::nullopt) << id;

    // Empty ids register and remove nothing.
    vm::register_task_workspace("", a);
    vm::register_task_workspace(" \u00a0", a);
    vm::register_task_workspace_binding("  ", vm::WorkspaceBinding{.local_root = a});
    vm::unregister_task_workspace("   ");
    EXPECT_EQ(vm::root_for_task("t1"), a);
    EXPECT_EQ(vm::binding_for_task("  "), std::nullopt);

    vm::unregister_task_workspace(" t1\t");
    vm::unregister_task_workspace("never-registered");
    EXPECT_EQ(vm::root_for_task("t1"), std::nullopt);
}

TEST_F(Binding, BindingRegistrationAndLaterRootRegistration)
{
    const fs::path stub = dir("stub");
    const fs::path other = dir("other");
    const auto host = fake_host();
    const vm::WorkspaceBinding b{.local_root = tmp.path() / "stub/./", .remote = host};
    vm::register_task_workspace_binding("t1", b);
    EXPECT_EQ(vm::root_for_task("t1"), stub);
    ASSERT_TRUE(vm::binding_for_task("t1"));
    EXPECT_EQ(vm::binding_for_task("t1")->local_root, tmp.path() / "stub/./"); // held as given
    EXPECT_EQ(vm::binding_for_task("t1")->remote, host);

    // A later root alone keeps the binding: bind gives the new root with it.
    vm::register_task_workspace("t1", other);
    EXPECT_EQ(vm::bind_rpc_workspace("t1"), other);
    EXPECT_EQ(vm::workspace_root(), other);
    EXPECT_EQ(vm::remote_for_rpc(), host);

    // Clearing empties both maps and leaves the focused values.
    vm::set_focused_workspace_root(stub);
    vm::clear_task_workspaces();
    EXPECT_EQ(vm::root_for_task("t1"), std::nullopt);
    EXPECT_EQ(vm::binding_for_task("t1"), std::nullopt);
    EXPECT_EQ(vm::get_focused_workspace_root(), stub);
}

TEST_F(Binding, BindRpcWorkspace)
{
    const fs::path local = dir("local");
    const fs::path stub = dir("stub");
    const fs::path focus = dir("focus");
    const auto host = fake_host();
    const auto focus_host = fake_host();
    vm::register_task_workspace("local", local);
    vm::register_task_workspace_binding("ssh", vm::WorkspaceBinding{.local_root = stub, .remote = host});
    vm::set_focused_workspace_binding(vm::WorkspaceBinding{.local_root = focus, .remote = focus_host});
    vm::set_focused_workspace_root(focus);

    EXPECT_EQ(vm::remote_for_rpc(), focus_host);
    EXPECT_EQ(vm::bind_rpc_workspace("ssh"), stub);
    EXPECT_EQ(vm::workspace_root(), stub);
    EXPECT_EQ(vm::remote_for_rpc(), host);

    // Unregistered: none, and what was bound stays.
    EXPECT_EQ(vm::bind_rpc_workspace("nobody"), std::nullopt);
    EXPECT_EQ(vm::bind_rpc_workspace(""), std::nullopt);
    EXPECT_EQ(vm::workspace_root(), stub);
    EXPECT_EQ(vm::remote_for_rpc(), host);

    // Root only: the earlier binding is cleared, the focused one shows.
    EXPECT_EQ(vm::bind_rpc_workspace(" local "), local);
    EXPECT_EQ(vm::workspace_root(), local);
    EXPECT_EQ(vm::active_binding()->local_root, focus);
    EXPECT_EQ(vm::remote_for_rpc(), focus_host);

    // A local binding has no remote.
    vm::set_focused_workspace_binding(std::nullopt);
    vm::register_task_workspace_binding("plain", vm::WorkspaceBinding{.local_root = local});
    EXPECT_EQ(vm::bind_rpc_workspace("plain"), local);
    EXPECT_TRUE(vm::active_binding());
    EXPECT_EQ(vm::remote_for_rpc(), nullptr);
}

TEST_F(Binding, GuardsRestoreExactlyWhatWasInForce)
{
    const fs::path stub = dir("stub");
    const fs::path guard_root = dir("guard");
    const fs::path other = dir("other");
    const fs::path focus = dir("focus");
    const auto host = fake_host();
    vm::set_focused_workspace_root(focus);
    vm::register_task_workspace_binding("ssh", vm::WorkspaceBinding{.local_root = stub, .remote = host});
    vm::register_task_workspace("other", other);

    ASSERT_EQ(vm::bind_rpc_workspace("ssh"), stub);
    {
        vm::WorkspaceRootScope scope(tmp.path() / "guard/sub/..");
        EXPECT_EQ(scope.root(), guard_root);
        EXPECT_EQ(vm::workspace_root(), guard_root);
        EXPECT_EQ(vm::remote_for_rpc(), host); // the root guard leaves the binding
    }
    EXPECT_EQ(vm::workspace_root(), stub);

    // A bind inside a guard is undone for the root the guard set; the
    // binding it made stays, as the root guard never touches bindings.
    {
        vm::WorkspaceRootScope scope(guard_root);
        ASSERT_EQ(vm::bind_rpc_workspace("other"), other);
        EXPECT_EQ(vm::workspace_root(), other);
    }
    EXPECT_EQ(vm::workspace_root(), stub);
    EXPECT_EQ(vm::remote_for_rpc(), nullptr);

    // The binding guard puts back binding and root, also past a failure.
    ASSERT_EQ(vm::bind_rpc_workspace("ssh"), stub);
    const auto guard_host = fake_host();
    EXPECT_THROW(
        {
            vm::WorkspaceBindingScope scope(vm::WorkspaceBinding{.local_root = guard_root, .remote = guard_host});
            EXPECT_EQ(vm::workspace_root(), guard_root);
            EXPECT_EQ(vm::remote_for_rpc(), guard_host);
            vm::WorkspaceRootScope nested(other);
            ASSERT_EQ(vm::bind_rpc_workspace("other"), other);
            EXPECT_EQ(vm::remote_for_rpc(), nullptr);
            throw std::runtime_error("tool failed");
        },
        std::runtime_error);
    EXPECT_EQ(vm::workspace_root(), stub);
    EXPECT_EQ(vm::remote_for_rpc(), host);

    EXPECT_THROW(
        {
            vm::WorkspaceRootScope scope(guard_root);
            throw std::runtime_error("tool failed");
        },
        std::runtime_error);
    EXPECT_EQ(vm::workspace_root(), stub);
}

TEST_F(Binding, UntouchedGuardsPutBackTheVerySnapshotOfBefore)
{
    // So that a guard inside a toolkit ContextScope leaves it the context it
    // installed, not an equal copy.
    const fs::path a = dir("a");
    const vc::ContextSnapshot before = vc::current_context();
    {
        vm::WorkspaceBindingScope outer(vm::WorkspaceBinding{.local_root = a});
        vm::WorkspaceRootScope inner(a);
        EXPECT_NE(vc::current_context(), before);
    }
    EXPECT_EQ(vc::current_context(), before);
}

TEST_F(Binding, GuardWhoseResolutionFailsSetsNothing)
{
    fs::create_symlink("loop-b", tmp.path() / "loop-a");
    fs::create_symlink("loop-a", tmp.path() / "loop-b");
    const fs::path focus = dir("focus");
    vm::set_focused_workspace_root(focus);
    EXPECT_THROW({ vm::WorkspaceRootScope scope(tmp.path() / "loop-a"); }, fs::filesystem_error);
    EXPECT_THROW({ vm::WorkspaceBindingScope scope(vm::WorkspaceBinding{.local_root = tmp.path() / "loop-b"}); },
                 fs::filesystem_error);
    EXPECT_EQ(vm::workspace_root(), focus);
    EXPECT_EQ(vm::active_binding(), std::nullopt);
}

TEST_F(Binding, ThreadStartedFromABoundContextInheritsAndNeverLeaksBack)
{
    const fs::path a = dir("a");
    const fs::path b = dir("b");
    const fs::path focus = dir("focus");
    vm::set_focused_workspace_root(focus);
    vm::register_task_workspace("a", a);
    vm::register_task_workspace_binding("b", vm::WorkspaceBinding{.local_root = b, .remote = fake_host()});
    ASSERT_EQ(vm::bind_rpc_workspace("a"), a);

    vc::WorkerPool pool(2);
    std::promise<std::pair<fs::path, fs::path>> seen;
    asio::post(vc::bind_context(pool.executor(), vc::current_context()), [&] {
        const fs::path inherited = vm::workspace_root();
        (void)vm::bind_rpc_workspace("b");
        seen.set_value({inherited, vm::workspace_root()});
    });
    const auto [inherited, rebound] = seen.get_future().get();
    EXPECT_EQ(inherited, a);
    EXPECT_EQ(rebound, b);
    EXPECT_EQ(vm::workspace_root(), a);
    EXPECT_EQ(vm::remote_for_rpc(), nullptr);
}

// ---------------------------------------------------------------------------
// 64 concurrent calls, each bound to its own task, each resolving the same
// relative path. Half the tasks are SSH tasks with a host of their own.

namespace {

constexpr int CALLS = 64;
constexpr int ROUNDS = 20;

struct Tasks {
    std::vector<fs::path> roots;
    std::vector<std::shared_ptr<const vm::SshHost>> hosts;

    explicit Tasks(const fs::path& base)
    {
        for (int i = 0; i < CALLS; ++i) {
            roots.push_back(base / ("ws" + std::to_string(i)));
            fs::create_directories(roots.back());
            const std::string id = "task-" + std::to_string(i);
            if (i % 2 == 0) {
                hosts.push_back(fake_host());
                vm::register_task_workspace_binding(id, vm::WorkspaceBinding{.local_root = roots.back(), .remote = hosts.back()});
            } else {
                hosts.push_back(nullptr);
                vm::register_task_workspace(id, roots.back());
            }
        }
    }

    // Empty when call `i` sees exactly its own root and host.
    std::string check(int i) const
    {
        const auto expected = roots[static_cast<std::size_t>(i)];
        std::string problems;
        if (vm::workspace_root() != expected)
            problems += "root " + vm::workspace_root().native() + "; ";
        if (vm::resolve_workspace_path("src/x") != expected / "src/x")
            problems += "resolved elsewhere; ";
        if (vm::remote_for_rpc() != hosts[static_cast<std::size_t>(i)])
            problems += "host; ";
        return problems;
    }
};

struct Mismatches {
    std::mutex lock;
    std::vector<std::string> found;

    void note(int call, const std::string& problem)
    {
        if (problem.empty())
            return;
        std::lock_guard guard(lock);
        found.push_back("call " + std::to_string(call) + ": " + problem);
    }
};

asio::awaitable<void> yield()
{
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

} // namespace

TEST_F(Binding, ConcurrentCallsOnThePoolEachSeeTheirOwnTask)
{
    const Tasks tasks(tmp.path());
    const fs::path starter = dir("starter");
    vm::WorkspaceRootScope starter_scope(starter);
    Mismatches mismatches;
    {
        vc::WorkerPool pool(8);
        for (int i = 0; i < CALLS; ++i) {
            asio::post(vc::bind_context(pool.executor(), vc::current_context()), [&, i] {
                // Each call starts from the starter's context, whatever ran
                // on this thread before.
                if (vm::workspace_root() != starter || vm::active_binding())
                    mismatches.note(i, "started bound elsewhere");
                if (vm::bind_rpc_workspace("task-" + std::to_string(i)) != tasks.roots[static_cast<std::size_t>(i)])
                    mismatches.note(i, "bind");
                for (int round = 0; round < ROUNDS; ++round) {
                    mismatches.note(i, tasks.check(i));
                    std::this_thread::yield();
                }
            });
        }
        pool.join();
    }
    EXPECT_EQ(mismatches.found, std::vector<std::string>{});
    EXPECT_EQ(vm::workspace_root(), starter);
    EXPECT_EQ(vm::active_binding(), std::nullopt);
}

TEST_F(Binding, ConcurrentCoroutinesOnTheLoopEachSeeTheirOwnTask)
{
    const Tasks tasks(tmp.path());
    const fs::path starter = dir("starter");
    Mismatches mismatches;
    // The pool goes first (its workers joined) and the loop after: a worker
    // handing a result back is still inside its post to the loop for a
    // moment after the loop may have run it, and must not find it destroyed.
    vc::EventLoop loop;
    vc::WorkerPool pool(4);
    loop.start();

    auto call = [&](int i, int& finished, vc::AsyncEvent& all_done) -> asio::awaitable<void> {
        if (vm::workspace_root() != starter || vm::active_binding())
            mismatches.note(i, "started bound elsewhere");
        // The tunnel's shape: bind, then hand the root on to the tool in the
        // same stretch of code.
        const auto root = vm::bind_rpc_workspace("task-" + std::to_string(i));
        if (root) {
            auto tool = [&tasks, &mismatches, &pool, i]() -> asio::awaitable<void> {
                for (int round = 0; round < ROUNDS; ++round) {
                    mismatches.note(i, tasks.check(i));
                    co_await yield();
                    // Worker work started from the call sees its task too.
                    auto on_worker = [&tasks, i] { return tasks.check(i); };
                    mismatches.note(i, co_await vc::run_on_pool(pool, std::move(on_worker)));
                }
            };
            auto run = vm::with_workspace_root(*root, tool());
            co_await std::move(run);
        } else {
            mismatches.note(i, "bind");
        }
        if (++finished == CALLS)
            all_done.set();
    };
    auto starter_body = [&]() -> asio::awaitable<void> {
        int finished = 0;
        vc::AsyncEvent all_done;
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < CALLS; ++i)
            vc::spawn(ex, call(i, finished, all_done), "bound call");
        co_await all_done.wait();
        // Nothing the calls bound reached the starter.
        if (vm::workspace_root() != starter || vm::active_binding())
            mismatches.note(-1, "starter rebound");
    };
    vc::run_blocking_on_loop(loop, [&] {
        auto run = vm::with_workspace_root(starter, starter_body());
        return run;
    });
    EXPECT_EQ(mismatches.found, std::vector<std::string>{});
}

TEST_F(Binding, BindInACoroutineHoldsOnlyUntilItsNextSuspension)
{
    // Why coroutines hand the root on with with_workspace_root right after
    // binding: the in-place bind belongs to the running stretch only.
    const fs::path a = dir("a");
    const fs::path focus = dir("focus");
    vm::set_focused_workspace_root(focus);
    vm::register_task_workspace("a", a);
    vc::EventLoop loop;
    loop.start();
    const auto [before, after] = vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<std::pair<fs::path, fs::path>> {
        (void)vm::bind_rpc_workspace("a");
        fs::path before = vm::workspace_root();
        co_await yield();
        co_return std::pair{before, vm::workspace_root()};
    });
    EXPECT_EQ(before, a);
    EXPECT_EQ(after, focus);
}
