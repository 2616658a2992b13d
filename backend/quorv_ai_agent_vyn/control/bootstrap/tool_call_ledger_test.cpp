/*
 * Exercises the ledger through its public functions: name normalization, lookup by id and by
 * position, both size bounds, the private copy of arguments, and concurrent use. Most tests record
 * calls whose arguments hold one number and then read that number back, which tells which recorded
 * call answered. Because the ledger outlives each test, the recorded calls are kept apart by
 * generated task ids rather than by clearing anything.
 */
#include "quorv_ai_agent_vyn/control/bootstrap/tool_call_ledger.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace json = boost::json;

// The ledger lives for the whole process: every test records under a task
// id of its own.
std::string fresh_task()
{
    return "task-" + quorv_ai_agent_vyn::common::uuid4();
}

json::object args(std::int64_t n)
{
    return json::object{{"n", n}};
}

// Gives -1 for a null result, which stays distinct because the numbers recorded here are never
// negative. A found object without an integer "n" makes the accessors throw, which fails the test.
std::int64_t n_of(const std::shared_ptr<const json::object>& found)
{
    return found ? found->at("n").as_int64() : -1;
}

TEST(ToolCallLedger, NamesLoseOneLowerCasePrefixAndAreLowerCased)
{
    struct Case {
        std::string_view name;
        std::string_view normalized;
    };
    const Case cases[] = {
        {"Bash", "bash"},
        {"  mcp__os__Read \t", "read"},
        {"MCP__OS__Read", "mcp__os__read"},        // the prefix is removed only in lower case
        {"mcp__os__mcp__os__ls", "mcp__os__ls"},   // once
        {"mcp__os__  Grep", "  grep"},             // nothing is trimmed after the removal
        {"\u0130DE", "i\u0307de"},                 // full Unicode lower-casing
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ctl::normalize_tool_name(c.name), c.normalized) << c.name;
}

TEST(ToolCallLedger, TheNthCallOfANameAnswersInAnyLetterCase)
{
    const std::string task = fresh_task();
    ctl::record_call(task, "run-1", "Bash", args(0));
    ctl::record_call(task, "run-1", "Read", args(1));
    // Normalizes to "bash", so this third record is the second call of that name, at position 1.
    ctl::record_call(task, "run-1", "mcp__os__Bash", args(2));

    EXPECT_EQ(n_of(ctl::full_args_for(task, "run-1", "BASH", 0)), 0);
    EXPECT_EQ(n_of(ctl::full_args_for(task, "run-1", "bash", 1)), 2);
    EXPECT_EQ(n_of(ctl::full_args_for(task, "run-1", "mcp__os__bash", 1)), 2);
    EXPECT_EQ(ctl::full_args_for(task, "run-1", "Bash", 2), nullptr);
    EXPECT_EQ(ctl::full_args_for(task, "run-1", "Bash", -1), nullptr);
    // Other runs and tasks are apart; an unknown key answers null.
    EXPECT_EQ(ctl::full_args_for(task, "run-2", "Bash", 0), nullptr);
    EXPECT_EQ(ctl::full_args_for(fresh_task(), "run-1", "Bash", 0), nullptr);
}

TEST(ToolCallLedger, AnIdFindsItsCallElseTheNameRuleAnswers)
{
    const std::string task = fresh_task();
    ctl::record_call(task, "r", "Edit", args(0), "call-a");
    ctl::record_call(task, "r", "Bash", args(1), "call-b");
    ctl::record_call(task, "r", "Bash", args(2), "call-b");  // the older of two equal ids answers
    ctl::record_call(task, "r", "Read", args(3), " call-c ");

    EXPECT_EQ(n_of(ctl::full_args_for(task, "r", "Bash", 5, "call-a")), 0);   // name not compared
    EXPECT_EQ(n_of(ctl::full_args_for(task, "r", "Bash", 0, "  call-b\n")), 1);  // wanted id trimmed
    EXPECT_EQ(n_of(ctl::full_args_for(task, "r", "Bash", 1, "call-x")), 2);   // no such id: by name
    // Position 1 is asked for on purpose: one Read is recorded, so position 0 would answer by name
    // and hide that the id did not match.
    EXPECT_EQ(ctl::full_args_for(task, "r", "Read", 1, "call-c"), nullptr);    // stored id is not trimmed
    EXPECT_EQ(ctl::full_args_for(task, "r", "Bash", -1, "call-x"), nullptr);
}

TEST(ToolCallLedger, KeepsTheNewestTwoHundredCallsOfARun)
{
    const std::string task = fresh_task();
    // Even numbers are Bash and odd ones Read: 101 and 100 calls. Dropping call 0 leaves 100 of
    // each name.
    for (std::int64_t i = 0; i < 201; ++i)
        ctl::record_call(task, "r", i % 2 == 0 ? "Bash" : "Read", args(i));
    // Call 0 (Bash) is gone; the oldest Bash left is call 2.
    EXPECT_EQ(n_of(ctl::full_args_for(task, "r", "Bash", 0)), 2);
    EXPECT_EQ(n_of(ctl::full_args_for(task, "r", "Read", 0)), 1);
    // The Bash calls left are 2, 4, up to 200, so position 99 holds 2 + 2 * 99 = 200.
    EXPECT_EQ(n_of(ctl::full_args_for(task, "r", "Bash", 99)), 200);
    EXPECT_EQ(ctl::full_args_for(task, "r", "Bash", 100), nullptr);
}

TEST(ToolCallLedger, KeepsItsOwnCopyAndRecordsOtherValuesAsAnEmptyObject)
{
    const std::string task = fresh_task();
    json::value arguments = json::object{{"command", "ls"}};
    ctl::record_call(task, "r", "Bash", arguments);
    // Changed after recording, so a ledger that shared the caller's value would show the new
    // command below.
    arguments.as_object()["command"] = "rm -rf /";
    ctl::record_call(task, "r", "Read", json::array{1, 2});
    ctl::record_call("", "", "", nullptr);

    EXPECT_EQ(ctl::full_args_for(task, "r", "Bash", 0)->at("command").as_string(), "ls");
    auto empty = ctl::full_args_for(task, "r", "Read", 0);
    // An assertion that ends the test, since the next line dereferences the pointer.
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->empty());
    ASSERT_NE(ctl::full_args_for("", "", "", 0), nullptr);
}

// Run under ThreadSanitizer too: 16 recorders and 16 readers on shared keys.
TEST(ToolCallLedger, ConcurrentRecordersAndReadersSeeWholeLists)
{
    const std::string task = fresh_task();
    constexpr int THREADS = 16;
    constexpr int CALLS = 300;
    // Holds the threads back until all are started, so that recording and reading overlap.
    std::atomic<bool> go{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            // Four recorders share each of the four runs, so a run receives 4 * 300 = 1200 calls
            // and its list is trimmed while readers copy it.
            for (int i = 0; i < CALLS; ++i)
                ctl::record_call(task, "run-" + std::to_string(t % 4), "Bash", args(t * CALLS + i),
                                 "id-" + std::to_string(t) + "-" + std::to_string(i));
        });
        threads.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < CALLS; ++i) {
                // Positions run to 249, past the 200 calls kept, so null is a valid answer here
                // and is not counted as torn.
                auto found = ctl::full_args_for(task, "run-" + std::to_string(t % 4), "bash", i % 250);
                if (found && (!found->contains("n") || found->size() != 1))
                    ++torn;
            }
        });
    }
    go = true;
    // Joining first makes the lists final and full before the checks below.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(torn, 0);
    for (int r = 0; r < 4; ++r) {
        const std::string run = "run-" + std::to_string(r);
        EXPECT_NE(ctl::full_args_for(task, run, "Bash", 199), nullptr) << run;
        EXPECT_EQ(ctl::full_args_for(task, run, "Bash", 200), nullptr) << run;
    }
}

} // namespace

// Records runs 0 to 265, ten more than the bound of 256. Pairs left by other tests are older and
// leave first, so they do not disturb the count.
TEST(ToolCallLedger, KeepsOnlyTheRunsRecordedIntoMostRecently)
{
    // One task served for many runs: the pairs recorded into longest ago
    // leave; a run recorded into again is new once more.
    const std::string task = fresh_task();
    const std::size_t extra = 10;
    for (std::size_t n = 0; n < ctl::TOOL_CALL_LEDGER_RUNS + extra; ++n) {
        ctl::record_call(task, "run-" + std::to_string(n), "Bash", args(static_cast<std::int64_t>(n)));
        // At this point run 0 has just left and run 1 is the oldest. One run later it would be
        // gone, and recording into it would start a new list without its first call.
        if (n == ctl::TOOL_CALL_LEDGER_RUNS)
            ctl::record_call(task, "run-1", "Bash", args(1001));  // run 1 is recent again
    }
    // Lookups do not touch the recency order, so these checks cannot change which runs are kept.
    EXPECT_EQ(n_of(ctl::full_args_for(task, "run-0", "bash", 0)), -1);
    EXPECT_EQ(n_of(ctl::full_args_for(task, "run-1", "bash", 1)), 1001);
    EXPECT_EQ(n_of(ctl::full_args_for(task, "run-1", "bash", 0)), 1);
    // Runs 257 to 265 are nine more pairs after run 1 was renewed, so they push out runs 2 to 10.
    for (std::size_t n = 2; n <= extra; ++n)
        EXPECT_EQ(n_of(ctl::full_args_for(task, "run-" + std::to_string(n), "bash", 0)), -1) << n;
    // Runs 11 to 265 are 255 pairs, which with run 1 fill the bound of 256.
    for (std::size_t n = extra + 1; n < ctl::TOOL_CALL_LEDGER_RUNS + extra; ++n)
        EXPECT_EQ(n_of(ctl::full_args_for(task, "run-" + std::to_string(n), "bash", 0)), static_cast<std::int64_t>(n))
            << n;
}
