#include "quorv_ai_agent_vyn/mcp_os/jobs/jobs.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include <boost/json/serialize.hpp>

#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools_test_support.hpp"

namespace {

namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace common = quorv_ai_agent_vyn::common;
namespace json = boost::json;
using namespace std::chrono_literals;
using tools_test::is_error;
using tools_test::text_of;

TEST(SoftWait, IsNeverNegative)
{
    struct Case {
        double given;
        double kept;
    };
    const Case cases[] = {
        {3.5, 3.5},
        {-1, 0},
        {0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {vm::DEFAULT_SOFT_WAIT_SECONDS, vm::DEFAULT_SOFT_WAIT_SECONDS},
    };
    for (const Case& c : cases) {
        vm::set_soft_wait_seconds(c.given);
        EXPECT_EQ(vm::soft_wait_seconds(), c.kept) << c.given;
    }
}

// A monotonic clock that moves only when told to.
class ManualMonotonicClock : public common::Clock {
public:
    MonotonicTime monotonic_now() const override
    {
        std::lock_guard guard(mutex_);
        return now_;
    }
    WallTime wall_now() const override { return {}; }
    boost::asio::awaitable<void> sleep_for(Duration) override { co_return; }
    void advance(std::chrono::duration<double> step)
    {
        std::lock_guard guard(mutex_);
        now_ += std::chrono::duration_cast<Duration>(step);
    }

private:
    mutable std::mutex mutex_;
    MonotonicTime now_{std::chrono::seconds(1000)};
};

// Polls until the job has left "running" (bounded); its last answer.
json::object poll_until_finished(vm::JobRegistry& jobs, const std::string& id)
{
    json::object answer;
    for (int i = 0; i < 3000; ++i) {
        answer = jobs.job_status(id);
        if (answer.at("structuredContent").as_object().at("status") != "running")
            return answer;
        std::this_thread::sleep_for(10ms);
    }
    return answer;
}

std::string job_id_of(const json::object& envelope)
{
    return std::string(envelope.at("structuredContent").as_object().at("job_id").as_string());
}

// --- Shapes ------------------------------------------------------------------------

TEST(JobShapes, TheFourResultsExactly)
{
    struct Case {
        json::object result;
        std::string expected;
    };
    const Case cases[] = {
        {vm::tool_result("plain"), R"({"content":[{"type":"text","text":"plain"}],"isError":false})"},
        {vm::tool_result("bad", true), R"({"content":[{"type":"text","text":"bad"}],"isError":true})"},
        {vm::running_result("J"),
         R"({"content":[{"type":"text","text":"job running: J"}],"isError":false,)"
         R"("structuredContent":{"status":"running","job_id":"J","poll_after_ms":250}})"},
        {vm::shell_result("x\n[exit_code=0]", 0),
         R"({"content":[{"type":"text","text":"x\n[exit_code=0]"}],"isError":false,)"
         R"("structuredContent":{"text":"x\n[exit_code=0]","exit_code":0,"running":false,"completed":true}})"},
        {vm::shell_result("o", -9),
         R"({"content":[{"type":"text","text":"o"}],"isError":true,)"
         R"("structuredContent":{"text":"o","exit_code":-9,"running":false,"completed":true}})"},
        // A text result gains a structured part of the two keys alone.
        {vm::status_envelope(vm::tool_result("t"), "done", "J"),
         R"({"content":[{"type":"text","text":"t"}],"isError":false,)"
         R"("structuredContent":{"status":"done","job_id":"J"}})"},
        // A shell result keeps its fields beside them.
        {vm::status_envelope(vm::shell_result("o", 1), "error", "J"),
         R"({"content":[{"type":"text","text":"o"}],"isError":true,"structuredContent":)"
         R"({"text":"o","exit_code":1,"running":false,"completed":true,"status":"error","job_id":"J"}})"},
        // A structured part that is not an object is replaced.
        {vm::status_envelope(json::object{{"structuredContent", json::array{1}}}, "done", "J"),
         R"({"structuredContent":{"status":"done","job_id":"J"}})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(json::serialize(c.result), c.expected);
}

TEST(JobShapes, PollMergesIntoACopyOnly)
{
    vm::JobRegistry jobs;
    auto job = jobs.new_record();
    jobs.register_job(job);
    job->finish(vm::shell_result("o\n[exit_code=0]", 0));
    const json::object polled = jobs.job_status(job->job_id());
    EXPECT_EQ(polled.at("structuredContent").as_object().at("status"), "done");
    EXPECT_EQ(polled.at("structuredContent").as_object().at("job_id"), json::value(job->job_id()));
    EXPECT_EQ(*job->result(), vm::shell_result("o\n[exit_code=0]", 0));
}

TEST(JobShapes, DecodingKeepsUtf8UnlessAByteOrderMarkSaysOtherwise)
{
    struct Case {
        std::string bytes;
        std::string text;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"h\xFF"s "i", "h\xEF\xBF\xBDi"},
        {"a\0b\0"s, "a\0b\0"s},                            // find -print0 stays UTF-8
        {"\xFF\xFEh\0i\0"s, "hi"},                         // little-endian, mark dropped
        {"\xFE\xFF\0h\0i"s, "hi"},                         // big-endian
        {"\xFF\xFE\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"}, // a surrogate pair
        {"\xFF\xFE\x00\xDCh\0"s, "\xEF\xBF\xBDh"},         // a lone low surrogate
        {"\xFF\xFEh\0i"s, "h\xEF\xBF\xBD"},                // a dangling odd byte
        {"caf\xC3"s, "caf\xEF\xBF\xBD"},                   // a cap inside a character
    };
    for (const Case& c : cases)
        EXPECT_EQ(vm::decode_output(c.bytes), c.text) << c.bytes;
}

// --- Registry ----------------------------------------------------------------------

TEST(JobRegistry, ExpiryCountsFromCreationAndSparesRunningJobs)
{
    ManualMonotonicClock clock;
    vm::JobRegistry jobs(clock);
    auto finished = jobs.new_record();
    auto running = jobs.new_record();
    jobs.register_job(finished);
    jobs.register_job(running);
    finished->finish(vm::tool_result("ok"));

    clock.advance(1800s);
    jobs.register_job(jobs.new_record());
    EXPECT_NE(jobs.get_job(finished->job_id()), nullptr) << "aged exactly 1800 s";
    clock.advance(0.001s);
    jobs.register_job(jobs.new_record());
    EXPECT_EQ(jobs.get_job(finished->job_id()), nullptr);

    clock.advance(7200s);
    jobs.register_job(jobs.new_record());
    EXPECT_NE(jobs.get_job(running->job_id()), nullptr) << "running for two hours";
    running->finish(std::nullopt);
    EXPECT_NE(jobs.get_job(running->job_id()), nullptr) << "no sweep without a registration";
    jobs.register_job(jobs.new_record());
    EXPECT_EQ(jobs.get_job(running->job_id()), nullptr);
}

TEST(JobRegistry, SizeCapDropsTheOldestFinishedRecordsOnly)
{
    ManualMonotonicClock clock;
    vm::JobRegistry jobs(clock);
    std::vector<std::shared_ptr<vm::JobRecord>> made;
    for (int i = 0; i < 600; ++i) {
        made.push_back(jobs.new_record());
        jobs.register_job(made.back());
        clock.advance(1ms);
    }
    ASSERT_EQ(jobs.records().size(), 600u) << "running records are never dropped";
    for (auto& job : made)
        job->finish(vm::tool_result("ok"));
    auto fresh = jobs.new_record();
    jobs.register_job(fresh);
    EXPECT_EQ(jobs.records().size(), 500u);
    EXPECT_NE(jobs.get_job(fresh->job_id()), nullptr);
    EXPECT_EQ(jobs.get_job(made[100]->job_id()), nullptr);
    EXPECT_NE(jobs.get_job(made[101]->job_id()), nullptr);
    EXPECT_EQ(jobs.records().front(), made[101]);

    vm::JobRegistry busy(clock);
    for (int i = 0; i < 501; ++i)
        busy.register_job(busy.new_record());
    EXPECT_EQ(busy.records().size(), 501u);
}

TEST(JobRegistry, IdsAreBareUuidHex)
{
    vm::JobRegistry jobs;
    const std::string id = jobs.new_record()->job_id();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(id[12], '4');
}

// --- Async jobs ----------------------------------------------------------------------

TEST(AsyncJobs, OutcomesWithinTheSoftWait)
{
    vm::JobRegistry jobs;
    struct Case {
        const char* name;
        vm::AsyncWork work;
        std::string text;
        bool error;
        vm::JobStatus status;
    };
    const Case cases[] = {
        {"result", [] { return vm::tool_result("fine"); }, "fine", false, vm::JobStatus::Done},
        {"error result", [] { return vm::tool_result("bad", true); }, "bad", true, vm::JobStatus::Error},
        {"throws", []() -> std::optional<json::object> { throw std::runtime_error("boom"); }, "boom", true,
         vm::JobStatus::Error},
        {"nothing", [] { return std::optional<json::object>(); }, "empty", true, vm::JobStatus::Done},
    };
    for (const Case& c : cases) {
        const json::object answer = jobs.start_async_job(c.work, 250, 30.0);
        EXPECT_EQ(text_of(answer), c.text) << c.name;
        EXPECT_EQ(is_error(answer), c.error) << c.name;
        EXPECT_FALSE(answer.contains("structuredContent")) << c.name;
        EXPECT_EQ(jobs.records().back()->status(), c.status) << c.name;
    }
}

TEST(AsyncJobs, SoftWaitZeroAnswersTheEnvelopeAndTheThreadIsNamed)
{
    vm::JobRegistry jobs;
    const json::object answer = jobs.start_async_job(
        [] {
            char name[32] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            return vm::tool_result(name);
        },
        700, -1.0);
    ASSERT_EQ(answer.at("structuredContent").as_object().at("status"), "running");
    EXPECT_EQ(answer.at("structuredContent").as_object().at("poll_after_ms"), 700);
    const std::string id = job_id_of(answer);
    const json::object done = poll_until_finished(jobs, id);
    EXPECT_EQ(text_of(done), "vyn-job-" + id.substr(0, 7));
    EXPECT_EQ(done.at("structuredContent").as_object().at("status"), "done");
}

TEST(AsyncJobs, CancelEndsStoppableWorkAndDropsTheOutcomeOfOtherWork)
{
    vm::JobRegistry jobs;
    std::atomic<bool> stoppable_saw_stop{false};
    const json::object stoppable = jobs.start_async_job_with_stop(
        [&](const vm::EventFlag& stop) {
            stoppable_saw_stop = stop.wait_for(60s);
            return vm::tool_result("finished anyway");
        },
        250, 0.0);
    std::atomic<bool> release{false};
    std::atomic<bool> plain_ended{false};
    const json::object plain = jobs.start_async_job(
        [&] {
            while (!release)
                std::this_thread::sleep_for(5ms);
            plain_ended = true;
            return vm::tool_result("late");
        },
        250, 0.0);

    for (const json::object* started : {&stoppable, &plain}) {
        const std::string id = job_id_of(*started);
        EXPECT_EQ(text_of(jobs.job_cancel(id)), "cancelled " + id);
    }
    release = true;
    for (int i = 0; i < 1000 && !(plain_ended && stoppable_saw_stop); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(stoppable_saw_stop);
    EXPECT_TRUE(plain_ended);
    std::this_thread::sleep_for(50ms); // let both threads store (or drop) their outcome
    for (const json::object* started : {&stoppable, &plain}) {
        const json::object polled = jobs.job_status(job_id_of(*started));
        EXPECT_EQ(text_of(polled), "[tool interrupted: job cancelled]");
        EXPECT_EQ(polled.at("structuredContent").as_object().at("status"), "cancelled");
    }
}

TEST(AsyncJobs, ACancelDuringTheSoftWaitEndsIt)
{
    vm::JobRegistry jobs;
    std::thread canceller([&] {
        for (int i = 0; i < 3000 && jobs.records().empty(); ++i)
            std::this_thread::sleep_for(1ms);
        jobs.kill_all_jobs();
    });
    const json::object answer = jobs.start_async_job_with_stop(
        [](const vm::EventFlag& stop) {
            stop.wait_for(60s);
            return vm::tool_result("stopped");
        },
        250, 60.0);
    canceller.join();
    EXPECT_EQ(text_of(answer), "[tool interrupted: job cancelled]");
    EXPECT_TRUE(is_error(answer));
}

// --- Shell jobs ----------------------------------------------------------------------

vm::ShellJobOptions bash(std::string command, int timeout = 60, std::size_t max_out = vm::DEFAULT_MAX_OUT)
{
    return vm::ShellJobOptions{
        .command_argv = {"bash", "-c", std::move(command)},
        .cwd = "/",
        .env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}},
        .timeout = timeout,
        .max_out = max_out,
        .soft_wait = 60.0,
    };
}

// Waits (bounded) until no process of group `pgid` is left, reaping the
// zombies that were orphaned to this process.
bool group_gone(int pgid)
{
    for (int i = 0; i < 1000; ++i) {
        const std::vector<int> members = process_test::group_members(pgid);
        if (members.empty())
            return true;
        for (int pid : members)
            ::waitpid(pid, nullptr, WNOHANG);
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The first pid written to `file` by a job's shell (bounded wait).
int read_pid(const std::filesystem::path& file)
{
    for (int i = 0; i < 1000; ++i) {
        std::ifstream in(file);
        int pid = 0;
        if (in >> pid && pid > 0)
            return pid;
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

class ShellJobsIntegration : public ::testing::Test {
protected:
    void SetUp() override { process_test::become_subreaper(); }
    vm::JobRegistry jobs_;
    process_test::TempDir dir_;
};

TEST_F(ShellJobsIntegration, CommandsAndTheirResults)
{
    const std::string yes_head(4096, 'y');
    std::string yes_lines;
    for (int i = 0; i < 2048; ++i)
        yes_lines += "y\n";
    struct Case {
        std::string command;
        std::size_t max_out;
        std::string text;
        bool error;
        vm::JobStatus status;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"echo hi", 32768, "hi\n\n[exit_code=0]", false, vm::JobStatus::Done},
        {"exit 3", 32768, "\n[exit_code=3]", true, vm::JobStatus::Error},
        {"echo oops >&2; exit 1", 32768, "\noops\n\n[exit_code=1]", true, vm::JobStatus::Error},
        {"true", 32768, "\n[exit_code=0]", false, vm::JobStatus::Done},
        {"kill -9 $$", 32768, "\n[exit_code=-9]", true, vm::JobStatus::Error},
        {"cat", 32768, "\n[exit_code=0]", false, vm::JobStatus::Done},
        {R"(printf '\xff\xfeh\0i\0')", 32768, "hi\n[exit_code=0]", false, vm::JobStatus::Done},
        {"cd '" + dir_.path().string() + "' && touch a && find . -print0", 32768, ".\0./a\0\n[exit_code=0]"s, false,
         vm::JobStatus::Done},
        {"head -c 4096 /dev/zero | tr '\\0' y", 4096, yes_head + "\n[exit_code=0]", false, vm::JobStatus::Done},
        {"yes", 4096, yes_lines + "\n...[output truncated after 4096 bytes, process killed]", true,
         vm::JobStatus::Error},
    };
    for (const Case& c : cases) {
        const json::object answer = jobs_.start_shell_job(bash(c.command, 60, c.max_out));
        EXPECT_EQ(text_of(answer), c.text) << c.command;
        EXPECT_EQ(is_error(answer), c.error) << c.command;
        EXPECT_EQ(jobs_.records().back()->status(), c.status) << c.command;
        if (c.command == "echo hi") {
            EXPECT_EQ(json::serialize(answer.at("structuredContent")),
                      R"({"text":"hi\n\n[exit_code=0]","exit_code":0,"running":false,"completed":true})");
        }
    }
}

TEST_F(ShellJobsIntegration, TimeoutKillsTheWholeGroupAndDropsTheOutput)
{
    const auto pid_file = dir_.path() / "pid";
    auto options = bash("echo $$ > '" + pid_file.string() + "'; echo x; sleep 30 & sleep 30", 1);
    const json::object answer = jobs_.start_shell_job(options);
    EXPECT_EQ(text_of(answer), "[timeout after 1s]");
    EXPECT_TRUE(is_error(answer));
    EXPECT_FALSE(answer.contains("structuredContent"));
    const int pgid = read_pid(pid_file);
    ASSERT_GT(pgid, 0);
    EXPECT_TRUE(group_gone(pgid));
}

TEST_F(ShellJobsIntegration, StartFailuresAreErrorsWithTheSystemsMessage)
{
    auto missing_program = bash("true");
    missing_program.command_argv = {"no-such-program-here"};
    auto missing_dir = bash("true");
    missing_dir.cwd = (dir_.path() / "gone").string();
    const std::pair<vm::ShellJobOptions, std::string> cases[] = {
        {missing_program, "spawn no-such-program-here: No such file or directory"},
        {missing_dir, "spawn bash: chdir " + missing_dir.cwd + ": No such file or directory"},
    };
    for (const auto& [options, message] : cases) {
        const json::object answer = jobs_.start_shell_job(options);
        EXPECT_EQ(text_of(answer), message);
        EXPECT_TRUE(is_error(answer));
        EXPECT_EQ(jobs_.records().back()->status(), vm::JobStatus::Error);
    }
}

TEST_F(ShellJobsIntegration, ABackgroundProcessHoldingThePipesDoesNotHoldTheJob)
{
    auto options = bash("sleep 100 & echo $!; exit 0");
    options.soft_wait = 0;
    const std::string id = job_id_of(jobs_.start_shell_job(options));
    const json::object done = poll_until_finished(jobs_, id);
    const std::string text = text_of(done);
    ASSERT_NE(text.find("\n\n[exit_code=0]"), std::string::npos) << text;
    const int background = std::stoi(text);
    ASSERT_TRUE(process_test::proc_stat(background).has_value());
    EXPECT_NE(process_test::proc_stat(background)->state, 'Z') << "lives on";
    ::kill(background, SIGKILL);
    process_test::reap_orphan(background);
}

// --- Polling and cancellation ---------------------------------------------------------

TEST_F(ShellJobsIntegration, CancelKillsTheGroupAndLaterPollsShowTheCancellation)
{
    const auto pid_file = dir_.path() / "pid";
    auto options = bash("echo $$ > '" + pid_file.string() + "'; sleep 100 & sleep 100");
    options.soft_wait = 0;
    const std::string id = job_id_of(jobs_.start_shell_job(options));
    const int pgid = read_pid(pid_file);
    ASSERT_GT(pgid, 0);

    const json::object cancelled = jobs_.job_cancel(id);
    EXPECT_EQ(json::serialize(cancelled),
              R"({"content":[{"type":"text","text":"cancelled )" + id + R"("}],"isError":false,)"
              R"("structuredContent":{"status":"cancelled","job_id":")" + id + R"("}})");
    EXPECT_TRUE(group_gone(pgid));
    std::this_thread::sleep_for(50ms); // the job thread ends; it must not overwrite the cancellation
    for (int poll = 0; poll < 2; ++poll) {
        const json::object polled = jobs_.job_status(id);
        EXPECT_EQ(text_of(polled), "[tool interrupted: job cancelled]");
        EXPECT_TRUE(is_error(polled));
        EXPECT_EQ(json::serialize(polled.at("structuredContent")),
                  R"({"status":"cancelled","job_id":")" + id + R"("})");
    }
    EXPECT_EQ(jobs_.job_cancel(id), cancelled) << "a second cancel answers the same";
}

TEST_F(ShellJobsIntegration, AFinishedJobKeepsItsResultUnderCancelled)
{
    jobs_.start_shell_job(bash("echo done"));
    const std::string id = jobs_.records().back()->job_id();
    jobs_.job_cancel(id);
    const json::object polled = jobs_.job_status(id);
    EXPECT_EQ(text_of(polled), "done\n\n[exit_code=0]");
    EXPECT_EQ(polled.at("structuredContent").as_object().at("status"), "cancelled");
    EXPECT_EQ(polled.at("structuredContent").as_object().at("exit_code"), 0);
}

TEST_F(ShellJobsIntegration, KillAllJobsCancelsOnlyTheRunningOnes)
{
    for (int i = 0; i < 2; ++i)
        jobs_.start_shell_job(bash("echo " + std::to_string(i)));
    std::vector<int> groups;
    for (int i = 0; i < 3; ++i) {
        const auto pid_file = dir_.path() / ("pid" + std::to_string(i));
        auto options = bash("echo $$ > '" + pid_file.string() + "'; sleep 100");
        options.soft_wait = 0;
        jobs_.start_shell_job(options);
        groups.push_back(read_pid(pid_file));
        ASSERT_GT(groups.back(), 0);
    }
    jobs_.kill_all_jobs();
    const auto records = jobs_.records();
    ASSERT_EQ(records.size(), 5u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const json::object polled = jobs_.job_status(records[i]->job_id());
        const auto& status = polled.at("structuredContent").as_object().at("status");
        if (i < 2) {
            EXPECT_EQ(status, "done");
            EXPECT_EQ(text_of(polled), std::to_string(i) + "\n\n[exit_code=0]");
        } else {
            EXPECT_EQ(status, "cancelled");
        }
    }
    for (int pgid : groups)
        EXPECT_TRUE(group_gone(pgid));
}

TEST(JobPolling, BadIdsGetTheirAnswers)
{
    vm::JobRegistry jobs;
    auto job = jobs.new_record();
    jobs.register_job(job);
    const std::string J = job->job_id();
    const std::string long_text(10 * 1024, 'x');
    for (const std::string& id : {std::string(), std::string("never-registered"), long_text}) {
        const json::object status = jobs.job_status(id);
        EXPECT_EQ(text_of(status), "unknown job_id: " + id);
        EXPECT_TRUE(is_error(status));
        EXPECT_EQ(status.at("structuredContent"), (json::object{{"status", "error"}, {"job_id", id}}));
        const json::object cancel = jobs.job_cancel(id);
        EXPECT_EQ(cancel, vm::tool_result("unknown job_id: " + id, true));
    }
    const std::string padded = " " + J + " ";
    EXPECT_EQ(jobs.job_status(padded), vm::running_result(J));
    const json::object cancel = jobs.job_cancel(padded);
    EXPECT_EQ(text_of(cancel), "cancelled " + padded);
    EXPECT_EQ(cancel.at("structuredContent").as_object().at("job_id"), json::value(J));

    // Records that ended without a result.
    struct Case {
        std::function<void(vm::JobRecord&)> end;
        std::string text;
        bool error;
        std::string status;
    };
    const Case cases[] = {
        {[](vm::JobRecord& r) { r.finish(std::nullopt); }, "", false, "done"},
        {[](vm::JobRecord& r) { r.cancel(); }, "[tool interrupted: job cancelled]", true, "cancelled"},
    };
    for (const Case& c : cases) {
        auto record = jobs.new_record();
        jobs.register_job(record);
        c.end(*record);
        const json::object polled = jobs.job_status(record->job_id());
        EXPECT_EQ(text_of(polled), c.text);
        EXPECT_EQ(is_error(polled), c.error);
        EXPECT_EQ(polled.at("structuredContent").as_object().at("status"), json::value(c.status));
    }
}

TEST_F(ShellJobsIntegration, CancelRacingTheJobsOwnEndAlwaysEndsCancelled)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        auto options = bash(i % 2 ? "true" : "echo x");
        options.soft_wait = 0;
        ids.push_back(job_id_of(jobs_.start_shell_job(options)));
        ids.push_back(job_id_of(jobs_.start_async_job([] { return vm::tool_result("y"); }, 250, 0.0)));
    }
    std::thread other([&] { jobs_.kill_all_jobs(); });
    for (const std::string& id : ids)
        jobs_.job_cancel(id);
    other.join();
    for (const std::string& id : ids) {
        const json::object polled = jobs_.job_status(id);
        EXPECT_EQ(polled.at("structuredContent").as_object().at("status"), "cancelled");
    }
    // Let the job threads end (each holds its record) before the registry goes.
    const auto records = jobs_.records();
    for (const auto& record : records)
        for (int i = 0; i < 500 && record.use_count() > 3; ++i)
            std::this_thread::sleep_for(10ms);
}

} // namespace
