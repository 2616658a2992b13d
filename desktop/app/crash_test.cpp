#include "desktop/app/crash.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Where the death tests' child writes its crash record, as the program's
// crash log would receive it. The child is this program started again, so
// the name travels in the environment.
const std::string RECORD = [] {
    const std::string path = "/tmp/plimo-crash-test-" + std::to_string(::getpid()) + ".log";
    ::setenv("PLIMO_CRASH_TEST_RECORD", path.c_str(), 0);
    return std::string(std::getenv("PLIMO_CRASH_TEST_RECORD"));
}();

void write_record(std::string_view line) noexcept
{
    const int fd = ::open(RECORD.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] const auto n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

std::string record()
{
    std::ifstream in(RECORD);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    std::remove(RECORD.c_str());
    return text;
}

} // namespace

TEST(CrashRecord, PanicWritesTheLineAndAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::remove(RECORD.c_str());
    EXPECT_EXIT(
        {
            plimo::desktop::install_crash_hooks(&write_record);
            plimo::desktop::panic("Failed to setup app: no backend");
        },
        testing::KilledBySignal(SIGABRT), "plimo panicked: Failed to setup app: no backend \\(at ");
    EXPECT_TRUE(record().starts_with("plimo panicked: Failed to setup app: no backend (at "));
}

TEST(CrashRecord, UncaughtExceptionsAndFatalSignalsAreRecordedOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::remove(RECORD.c_str());
    EXPECT_EXIT(
        {
            plimo::desktop::install_crash_hooks(&write_record);
            // Thrown on a thread of its own, as a failure on a library's thread would be.
            std::thread([] { throw std::runtime_error("boom"); }).join();
        },
        testing::KilledBySignal(SIGABRT), "plimo panicked: uncaught exception: boom");
    EXPECT_EQ(record(), "plimo panicked: uncaught exception: boom\n");

    EXPECT_EXIT(
        {
            plimo::desktop::install_crash_hooks(&write_record);
            ::raise(SIGSEGV);
        },
        testing::KilledBySignal(SIGSEGV), "plimo panicked: fatal signal SIGSEGV");
    EXPECT_EQ(record(), "plimo panicked: fatal signal SIGSEGV\n");
}
