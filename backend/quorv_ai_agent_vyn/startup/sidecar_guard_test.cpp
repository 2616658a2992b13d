/*
 * Exercises the guards with real processes and real kernel locks. The lock tests point
 * PLIMO_DATA_DIR at a scratch directory and either plant records there or run this same binary
 * again as a competing holder, which prints a marker once it owns the lock. Sleep processes stand
 * in for desktop parents and unrelated programs; they are killed and also waited for where a test
 * needs their pid to be gone. The remaining tests call the process functions directly.
 */
#include "quorv_ai_agent_vyn/startup/sidecar_guard.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/startup/startup_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace guard = quorv_ai_agent_vyn::sidecar_guard;
using quorv_ai_agent_vyn::common::Process;
using quorv_ai_agent_vyn::common::SpawnOptions;
using startup_test::read_file;
using startup_test::ScopedEnv;
using startup_test::TempDir;
using startup_test::write_file;

// Only an upper limit; a wait returns as soon as the helper reports or ends.
constexpr auto HELPER_WAIT = std::chrono::seconds(30);

// Its executable is not a backend, so is_own_backend must reject it. The 60 s also bound the life
// of a leftover process.
Process spawn_sleep()
{
    return Process::spawn({.argv = {"sleep", "60"}, .out = quorv_ai_agent_vyn::common::Stdio::Null,
                           .err = quorv_ai_agent_vyn::common::Stdio::Null});
}

/// This test binary, run again as a process that takes the instance lock of
/// `data_dir` (host "h", port 5) and holds it until it is killed.
/// `parent` goes into PLIMO_PARENT_PID (recorded as the owner's desktop
/// parent); `watch` is a pid whose end the holder watches.
Process spawn_holder(const fs::path& data_dir, std::optional<int> parent, std::optional<int> watch = {})
{
    std::map<std::string, std::string> env{{"PLIMO_DATA_DIR", data_dir.string()},
                                           {"VYN_TEST_LOCK_HOLDER", "1"}};
    // child_options removes PLIMO_PARENT_PID from the child unless it is set here, so without a
    // parent the holder records 0.
    if (parent) {
        env["PLIMO_PARENT_PID"] = std::to_string(*parent);
    }
    if (watch) {
        env["VYN_TEST_WATCH_PID"] = std::to_string(*watch);
    }
    // Running the same executable is what lets is_own_backend accept the holder, whatever this
    // binary is called.
    SpawnOptions o = startup_test::child_options(
        {fs::canonical("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
         "--gtest_filter=LockHolder.DISABLED_HoldUntilKilled"},
        env);
    o.err = quorv_ai_agent_vyn::common::Stdio::Null;
    Process p = Process::spawn(o);
    // Once the marker arrives, the lock and record are in place and a requested watch has been
    // started, so the tests need no sleeps of their own.
    EXPECT_TRUE(startup_test::wait_for_line(p.stdout_fd(), "locked", HELPER_WAIT));
    return p;
}

// Not a test: the body of the helper process of spawn_holder.
TEST(LockHolder, DISABLED_HoldUntilKilled)
{
    // Keeps an ordinary run with disabled tests enabled from taking a lock and sitting on it for a
    // minute.
    if (std::getenv("VYN_TEST_LOCK_HOLDER") == nullptr) {
        GTEST_SKIP();
    }
    (void)guard::acquire_instance_lock({.host = "h", .port = 5});
    if (const char* watch = std::getenv("VYN_TEST_WATCH_PID")) {
        guard::start_parent_guard(std::atoll(watch));
    }
    // The leading newline puts the marker on its own line after GoogleTest's output. The flush is
    // needed because stdout to a pipe is fully buffered.
    std::printf("\nlocked\n");
    std::fflush(stdout);
    for (int i = 0; i < 600; ++i) { // bounded: 60 s at most
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Gives each test its own state directory. TearDown releases while PLIMO_DATA_DIR still points
// there; the lock state is process-wide and would otherwise carry over into the next test.
class InstanceLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        // "state" is not created here, so tests can check the mode acquire gives it, or that a
        // failed acquire made nothing.
        env_.set("PLIMO_DATA_DIR", (dir_ / "state").string());
        env_.set("PLIMO_PARENT_PID", std::nullopt);
    }
    void TearDown() override { guard::release_instance_lock(guard::instance_lock_path()); }

    fs::path lock_file() const { return dir_ / "state" / "plimo.lock"; }

    // Returns the refusal message, or "" when the lock was obtained. In that case this process now
    // holds it, and the caller or TearDown must release it.
    std::string refusal()
    {
        try {
            (void)guard::acquire_instance_lock({.host = "127.0.0.1", .port = 9});
        } catch (const guard::InstanceLockRefused& e) {
            return e.what();
        }
        return "";
    }

    TempDir dir_;
    ScopedEnv env_;
};

TEST_F(InstanceLock, RecordLayoutModesAndRelease)
{
    env_.set("PLIMO_PARENT_PID", " 42 ");
    const fs::path path = guard::acquire_instance_lock({.host = "127.0.0.1", .port = 8080});
    EXPECT_EQ(path, lock_file());
    const std::string text = read_file(path);
    const std::string head = "{\n  \"pid\": " + std::to_string(::getpid()) +
                             ",\n  \"parent\": 42,\n  \"host\": \"127.0.0.1\",\n  \"port\": 8080,\n"
                             "  \"started_at\": \"";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_TRUE(text.ends_with("+00:00\"\n}\n")) << text;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Only the record and no temporary file lies in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

    // The owner may acquire again: same path, record rewritten.
    EXPECT_EQ(guard::acquire_instance_lock({.host = "::1", .port = 1}), path);
    // This second acquire works only because the held descriptor is reused.
    EXPECT_NE(read_file(path).find("\"host\": \"::1\""), std::string::npos);

    // Release by another id leaves the record; nothing happens without a path.
    guard::release_instance_lock(path, 1);
    guard::release_instance_lock(std::nullopt);
    // The call for id 1 kept the record but did drop the kernel lock, as the path matched; the two
    // are decided separately.
    EXPECT_TRUE(fs::exists(path));
    guard::release_instance_lock(path);
    EXPECT_FALSE(fs::exists(path));
    guard::release_instance_lock(path); // a missing file is fine
}

TEST_F(InstanceLock, BadParentPidFailsBeforeAnyFileWork)
{
    env_.set("PLIMO_PARENT_PID", "abc");
    EXPECT_THROW((void)guard::acquire_instance_lock({}), std::invalid_argument);
    // The variable is parsed before the state directory is created, so a bad value leaves nothing
    // on disk.
    EXPECT_FALSE(fs::exists(dir_ / "state"));
}

TEST_F(InstanceLock, RecordsWithoutALiveLockHolderAreReplacedAndNeverSignalled)
{
    Process sleeper = spawn_sleep();
    Process dead = spawn_sleep();
    dead.kill_group(SIGKILL);
    // Until it is waited for, a killed child remains a zombie, and signal 0 to it still succeeds.
    dead.wait();
    const std::string unrelated = "{\"pid\": " + std::to_string(sleeper.pid()) +
                                  ", \"parent\": " + std::to_string(dead.pid()) + "}";
    const std::string records[] = {
        unrelated, // a live unrelated process whose "parent" is gone
        "{\"pid\": " + std::to_string(dead.pid()) + "}", "", "not json", "\xff\xfe", "[1]",
        "{\"pid\": \"x\"}"};
    // Needed because the records are planted before the first acquire could create the directory.
    fs::create_directories(dir_ / "state");
    for (const std::string& record : records) {
        write_file(lock_file(), record);
        EXPECT_EQ(guard::acquire_instance_lock({.host = "h", .port = 1}), lock_file()) << record;
        EXPECT_NE(read_file(lock_file()).find("\"pid\": " + std::to_string(::getpid())),
                  std::string::npos);
        // Released in each round so that the next record is met by a newly taken lock, not by the
        // descriptor already held.
        guard::release_instance_lock(lock_file());
    }
    EXPECT_FALSE(sleeper.poll().has_value()) << "an unrelated process was signalled";
}

TEST_F(InstanceLock, IntegrationLiveHolderRefusesAndKeepsItsRecord)
{
    Process parent = spawn_sleep();
    // Neither a missing parent nor a living one makes the holder an orphan, so both rounds must
    // end in a refusal.
    for (const std::optional<int> recorded_parent : {std::optional<int>{}, std::optional<int>{parent.pid()}}) {
        Process holder = spawn_holder(dir_ / "state", recorded_parent);
        const std::string before = read_file(lock_file());
        EXPECT_EQ(refusal(), "another Plimo instance is already running (pid=" +
                                 std::to_string(holder.pid()) +
                                 ", host=h, port=5); stop it first (or use a separate PLIMO_DATA_DIR).");
        EXPECT_EQ(read_file(lock_file()), before);
        EXPECT_FALSE(holder.poll().has_value());

        // Killed outright, the holder leaves its record; the next start takes over.
        holder.kill_group(SIGKILL);
        // After this wait the kernel has closed the holder's descriptors and with them dropped the
        // flock.
        holder.wait();
        EXPECT_EQ(read_file(lock_file()), before);
        // The recorded parent, if any, is still alive here, so the takeover rests on the free
        // kernel lock alone.
        EXPECT_EQ(refusal(), "");
        guard::release_instance_lock(lock_file());
    }
}

TEST_F(InstanceLock, IntegrationOrphanWithDeadParentIsTerminatedAndReplaced)
{
    Process parent = spawn_sleep();
    // No watch is passed, so the holder outlives its parent and has to be reaped by the new start.
    Process holder = spawn_holder(dir_ / "state", parent.pid());
    parent.kill_group(SIGKILL);
    parent.wait();
    EXPECT_EQ(refusal(), "");
    // A negative status names the signal that ended the child, which shows it was terminated and
    // did not exit by itself.
    EXPECT_EQ(holder.wait_for(HELPER_WAIT), std::optional<int>(-SIGTERM));
    EXPECT_NE(read_file(lock_file()).find("\"pid\": " + std::to_string(::getpid())), std::string::npos);
}

TEST_F(InstanceLock, IntegrationParentWatchReleasesTheLockAndExitsZero)
{
    Process parent = spawn_sleep();
    Process holder = spawn_holder(dir_ / "state", parent.pid(), parent.pid());
    ASSERT_TRUE(fs::exists(lock_file()));
    parent.kill_group(SIGKILL);
    parent.wait();
    // Status 0 comes from the watch thread's _exit; the holder's loop alone would last about 60 s,
    // beyond this wait.
    EXPECT_EQ(holder.wait_for(HELPER_WAIT), std::optional<int>(0));
    EXPECT_FALSE(fs::exists(lock_file()));
}

TEST(ProcessPrimitives, PidAliveAndKillPid)
{
    EXPECT_TRUE(guard::pid_alive(::getpid()));
    // For an ordinary user signal 0 to pid 1 is refused with EPERM, which must still count as
    // alive.
    EXPECT_TRUE(guard::pid_alive(1));
    for (const std::int64_t bad : {0, -1, -5}) {
        EXPECT_FALSE(guard::pid_alive(bad));
        EXPECT_FALSE(guard::kill_pid(bad));
    }
    // Widened before the addition, since INT_MAX + 1 would overflow in int.
    EXPECT_THROW((void)guard::pid_alive(std::int64_t{INT_MAX} + 1), std::out_of_range);

    Process sleeper = spawn_sleep();
    EXPECT_TRUE(guard::kill_pid(sleeper.pid()));
    // Also reaps the child, so the two checks after it meet an id that no longer exists.
    EXPECT_EQ(sleeper.wait(), -SIGTERM);
    EXPECT_FALSE(guard::pid_alive(sleeper.pid()));
    EXPECT_FALSE(guard::kill_pid(sleeper.pid()));
}

TEST(ProcessPrimitives, OnlyThisUsersBackendsCountAsOwn)
{
    EXPECT_TRUE(guard::is_own_backend(::getpid()));
    Process sleeper = spawn_sleep();
    // The sleeper belongs to the same user, so it is the executable check that has to reject it.
    EXPECT_FALSE(guard::is_own_backend(sleeper.pid()));
    EXPECT_FALSE(guard::is_own_backend(0));
    EXPECT_FALSE(guard::is_own_backend(-1));
}

TEST(ParentGuard, NoWatchForNonPositiveIds)
{
    // Would end this process if a watch started on a missing process.
    guard::start_parent_guard(0);
    guard::start_parent_guard(-3);
    SUCCEED();
}

} // namespace
