/*
 * Runs sandbox_refusal for real, with the default program paths and then with each path broken in
 * turn.
 */
#include "desktop/app/web_sandbox.hpp"

#include <gtest/gtest.h>

using namespace plimo::desktop;

// The project's machines have bubblewrap and user namespaces: the window's
// web process runs sandboxed there.
TEST(DesktopSandbox, NoRefusalWhereBubblewrapAndTheProxyRun)
{
    EXPECT_EQ(sandbox_refusal(), std::nullopt);
}

TEST(DesktopSandbox, RefusalNamesABubblewrapThatCannotRun)
{
    const auto refusal = sandbox_refusal({.bwrap = "/nonexistent/bwrap"});
    ASSERT_TRUE(refusal);
    // GLib words the rest of the message, so only the prefix is compared.
    EXPECT_TRUE(refusal->starts_with("cannot run /nonexistent/bwrap: ")) << *refusal;
}

TEST(DesktopSandbox, RefusalGivesBubblewrapsOwnWordsForAProxyThatCannotStart)
{
    // bwrap keeps its default path, and must set up its namespaces here before execvp can fail.
    const auto refusal = sandbox_refusal({.dbus_proxy = "/nonexistent/xdg-dbus-proxy"});
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, "bwrap: execvp /nonexistent/xdg-dbus-proxy: No such file or directory");
}
