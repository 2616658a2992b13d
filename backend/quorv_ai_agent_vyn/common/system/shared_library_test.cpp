/*
 * Loads zlib for a working lookup and provokes a missing library and a missing function, checking
 * that each failure ends up as text in the object.
 */
#include "quorv_ai_agent_vyn/common/system/shared_library.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using quorv_ai_agent_vyn::common::SharedLibrary;

TEST(SharedLibrary, LoadsAndResolvesCallableFunctions)
{
    SharedLibrary libz("libz.so.1");
    const char* (*libz_version)() = nullptr;
    EXPECT_TRUE(libz.resolve("zlibVersion", libz_version));
    ASSERT_NE(libz_version, nullptr);
    // Calling through the pointer proves that it leads to the real function, not merely that it is
    // non-null.
    EXPECT_EQ(std::string(libz_version()).substr(0, 2), "1.");
    EXPECT_EQ(libz.failure(), "");
}

TEST(SharedLibrary, FailuresAreKeptNotThrown)
{
    struct Case {
        const char* name;
        const char* soname;
        const char* symbol;
        std::string failure_has;
    };
    const Case cases[] = {
        {"missing_library", "libplimo-missing.so.9", "anything", "libplimo-missing.so.9"},
        {"missing_function", "libz.so.1", "plimo_no_such_function", "libz.so.1 lacks plimo_no_such_function"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedLibrary lib(c.soname);
        // Starts out non-null, so the null check below proves that a failed resolve clears the
        // pointer, even when no library was loaded.
        void (*fn)() = reinterpret_cast<void (*)()>(1);
        EXPECT_FALSE(lib.resolve(c.symbol, fn));
        EXPECT_EQ(fn, nullptr);
        EXPECT_NE(lib.failure().find(c.failure_has), std::string::npos) << lib.failure();
        // The first failure stays the one reported.
        const std::string first = lib.failure();
        // A second miss must not overwrite the text, since the first one names the cause.
        EXPECT_FALSE(lib.resolve("another_missing_function", fn));
        EXPECT_EQ(lib.failure(), first);
    }
}

} // namespace
