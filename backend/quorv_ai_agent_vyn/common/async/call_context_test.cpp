/*
 * Checks context variables on one thread and across several, with gtest assertions on what `get`
 * returns after each change. The two variables below are shared by the tests, but bindings live in
 * each thread's current context, so a test that ends its scopes leaves nothing behind for the next
 * one. The threaded test counts disagreements in an atomic and asserts on the total after joining.
 */
#include "quorv_ai_agent_vyn/common/async/call_context.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vc = quorv_ai_agent_vyn::common;

namespace {

vc::ContextVar<std::string> workspace("workspace");
vc::ContextVar<int> depth("depth");

} // namespace

TEST(ContextVar, UnsetIsEmptyAndScopesNestAndRestore)
{
    EXPECT_EQ(workspace.get(), std::nullopt);
    {
        auto outer = workspace.set("/ws/a");
        EXPECT_EQ(workspace.get(), "/ws/a");
        {
            auto inner = workspace.set("/ws/b");
            // Declared last, so it ends first: `other` puts back the context holding "/ws/b", then
            // `inner` puts back the one holding "/ws/a".
            auto other = depth.set(2);
            EXPECT_EQ(workspace.get(), "/ws/b");
            EXPECT_EQ(depth.get(), 2);
        }
        EXPECT_EQ(workspace.get(), "/ws/a");
        EXPECT_EQ(depth.get(), std::nullopt);
    }
    EXPECT_EQ(workspace.get(), std::nullopt);
    EXPECT_EQ(vc::current_context(), nullptr);
}

TEST(ContextVar, CapturedSnapshotNeverChanges)
{
    auto a = workspace.set("/ws/a");
    vc::ContextSnapshot captured = vc::current_context();
    {
        auto b = workspace.set("/ws/b");
        auto d = depth.set(1);
        // The captured snapshot still holds what it held.
        vc::ContextScope back(captured);
        EXPECT_EQ(workspace.get(), "/ws/a");
        EXPECT_EQ(depth.get(), std::nullopt);
    }
    // One entry, the workspace: the bindings of `b` and `d` went into new snapshots.
    EXPECT_EQ(captured->size(), 1u);
    // `with` derives a snapshot without installing it.
    vc::ContextSnapshot derived = depth.with(7);
    EXPECT_EQ(depth.get(), std::nullopt);
    EXPECT_EQ(derived->size(), 2u);
    vc::ContextScope use(derived);
    EXPECT_EQ(depth.get(), 7);
    EXPECT_EQ(workspace.get(), "/ws/a");
}

TEST(ContextVar, ThreadsSeeOnlyTheirOwnValues)
{
    // Set on this thread: a new thread starts empty regardless.
    auto here = workspace.set("main");
    constexpr int threads = 8;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, &mismatches] {
            if (workspace.get())
                ++mismatches;
            std::string mine = "thread-" + std::to_string(t);
            auto scope = workspace.set(mine);
            for (int i = 0; i < 2000; ++i) {
                // With 2000 rounds this yields 20 times per thread, which mixes the threads'
                // scopes in time.
                if (i % 100 == 0)
                    std::this_thread::yield();
                auto nested = depth.set(i);
                if (workspace.get() != mine || depth.get() != i)
                    ++mismatches;
            }
        });
    }
    for (auto& th : pool)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(workspace.get(), "main");
}

TEST(ContextVar, ReplacedContextStaysOnABareThread)
{
    std::string seen;
    std::thread([&] {
        vc::replace_current_context(workspace.with("/ws/r"));
        seen = workspace.get().value_or("<none>");
        // No scope undoes the replacement, so the thread clears its context by hand.
        vc::replace_current_context(nullptr);
    }).join();
    EXPECT_EQ(seen, "/ws/r");
    EXPECT_EQ(workspace.get(), std::nullopt);
}
