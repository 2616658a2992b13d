/*
 * Checks the doctor's report line by line against a temporary state directory that PLIMO_DATA_DIR
 * points to. The fixture clears the start-up variables and creates the directory; a case then
 * writes files into it, collects the report in this process and compares notes and issues, order
 * included. The integration cases run the backend program instead, because exit status, output
 * streams and an unchanged file tree can only be judged from outside. Wordings that several cases
 * expect are shared constants.
 */
#include "quorv_ai_agent_vyn/startup/doctor.hpp"

#include <unistd.h>

#include <chrono>
#include <sstream>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/startup/startup_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using quorv_ai_agent_vyn::collect_doctor_report;
using quorv_ai_agent_vyn::DoctorReport;
using quorv_ai_agent_vyn::print_doctor_report;
using startup_test::read_file;
using startup_test::run_backend;
using startup_test::ScopedEnv;
using startup_test::TempDir;
using startup_test::write_file;
using Lines = std::vector<std::string>;

// An absent file is a note and not an issue, so a case that writes no router-affinity.json has to
// expect this line.
const std::string AFFINITY_ABSENT =
    "router-affinity.json: absent (ok \u2014 reconnect starts without a sticky cookie)";
const std::string LOCK_ABSENT = "plimo.lock: absent (no other client instance running)";
const std::string NO_REGISTRY = "workspaces: stored in the browser UI (localStorage) and server "
                                "memory \u2014 not visible to a standalone doctor";
// The in-process cases expect this line, so they need a working ripgrep that the doctor can find
// on the machine running them.
const std::string RG_OK = "ripgrep engine: ok";

// Takes fractions of an hour, and a negative value gives a time in the future: -5.0 is five hours
// from now.
std::string iso_hours_ago(double hours)
{
    using namespace std::chrono;
    // The cast brings the floating-point hours to the clock's own duration; without it the
    // subtraction would give a time point of another type.
    const auto tp = system_clock::now() - duration_cast<system_clock::duration>(duration<double, std::ratio<3600>>(hours));
    return quorv_ai_agent_vyn::common::isoformat(tp);
}

class Doctor : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directory(state_);
        // Settings from the developer's shell would change the report. They are cleared before
        // PLIMO_DATA_DIR is set, since the reverse order would lose the override if the list names
        // it.
        for (const std::string& name : startup_test::STARTUP_VARIABLES) {
            env_.set(name, std::nullopt);
        }
        env_.set("PLIMO_DATA_DIR", state_.string());
    }

    std::string state_override() const { return "state dir override: " + state_.string(); }

    /// The notes and issues for the state directory holding `files`.
    DoctorReport report_with(const std::map<std::string, std::string>& files)
    {
        // Nothing is deleted first: files from an earlier call in the same test stay unless the
        // new set has the same name.
        for (const auto& [name, bytes] : files) {
            write_file(state_ / name, bytes);
        }
        return collect_doctor_report();
    }

    // Members are initialised in the order of declaration, so dir_ must stay ahead of state_,
    // whose initialiser reads it.
    TempDir dir_;
    fs::path state_ = dir_ / "state";
    ScopedEnv env_;
};

TEST_F(Doctor, EmptyStateDirectoryGoldenReport)
{
    const DoctorReport report = collect_doctor_report();
    std::ostringstream out;
    print_doctor_report(report, out);
    EXPECT_EQ(out.str(), "vyn doctor \u2014 client 0.4.1\n"
                         "========================================================\n"
                         "  [ok] " + state_override() + "\n"
                         "  [ok] packaged: False\n"
                         "  [ok] " + AFFINITY_ABSENT + "\n"
                         "  [ok] " + LOCK_ABSENT + "\n"
                         "  [ok] " + NO_REGISTRY + "\n"
                         "  [ok] " + RG_OK + "\n"
                         "--------------------------------------------------------\n"
                         "  No problems found.\n");
    // A second run gives the same report, not doubled lines.
    std::ostringstream again;
    // Collected afresh, so anything kept between two runs in one process would show up here.
    print_doctor_report(collect_doctor_report(), again);
    EXPECT_EQ(again.str(), out.str());
}

TEST_F(Doctor, MissingStateDirectory)
{
    fs::remove(state_);
    // The blanks around the path must not reach the report: the expected lines hold the bare path.
    env_.set("PLIMO_DATA_DIR", "  " + state_.string() + " ");
    const DoctorReport r = collect_doctor_report();
    // A missing directory does not cut the report short; the later checks still add their notes.
    EXPECT_EQ(r.notes, (Lines{state_override(), "packaged: False", AFFINITY_ABSENT, LOCK_ABSENT,
                              NO_REGISTRY, RG_OK}));
    EXPECT_EQ(r.issues, (Lines{"state dir does not exist yet: " + state_.string() +
                               " (expected after first run)"}));
    // The doctor only reads, so looking at a missing directory must not create it.
    EXPECT_FALSE(fs::exists(state_));
}

struct FileCase {
    const char* name;
    std::map<std::string, std::string> files; // in the state directory
    Lines notes_between;                      // after "packaged:" up to the registry note
    Lines issues;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in messages;
// otherwise it would dump the struct's raw bytes.
void PrintTo(const FileCase& c, std::ostream* os)
{
    *os << c.name;
}

class DoctorFiles : public Doctor, public ::testing::WithParamInterface<FileCase> {};

TEST_P(DoctorFiles, Report)
{
    const FileCase& c = GetParam();
    const DoctorReport r = report_with(c.files);
    Lines notes{state_override(), "packaged: False"};
    for (std::string n : c.notes_between) {
        // The cases are built before a fixture exists, so they write {state} where the temporary
        // path belongs. 7 is the length of that placeholder. Each search restarts at the
        // beginning, which ends only because the path itself does not contain {state}.
        for (auto pos = n.find("{state}"); pos != std::string::npos; pos = n.find("{state}")) {
            n.replace(pos, 7, state_.string());
        }
        notes.push_back(n);
    }
    notes.push_back(NO_REGISTRY);
    notes.push_back(RG_OK);
    Lines issues;
    for (std::string i : c.issues) {
        for (auto pos = i.find("{state}"); pos != std::string::npos; pos = i.find("{state}")) {
            i.replace(pos, 7, state_.string());
        }
        issues.push_back(i);
    }
    EXPECT_EQ(r.notes, notes);
    EXPECT_EQ(r.issues, issues);
}

// Above every pid_max the kernel allows, so never alive.
const std::string DEAD_PID = "2147483000";

// A lock without a readable pid counts as held: {} gives "pid=?", and corrupt text gives that note
// as well as an issue. A pid may be text with blanks around it, and a fraction is cut off, so
// 2147483000.9 is reported as 2147483000. In lock_corrupt the text is 8 characters long, so the
// missing value is at char 8, column 9. A port of 0 is shown as "?", and an affinity file that is
// a list gets the cookie issue too.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoctorFiles,
    ::testing::Values(
        FileCase{"lock_empty_object", {{"plimo.lock", "{}"}}, {AFFINITY_ABSENT,
                 "plimo.lock: owner pid=? (empty) is alive (single-instance lock held)"}, {}},
        FileCase{"lock_live_pid",
                 {{"plimo.lock", "{\"pid\": \" " + std::to_string(::getpid()) + " \"}"}},
                 {AFFINITY_ABSENT, "plimo.lock: owner pid=" + std::to_string(::getpid()) +
                                       " is alive (single-instance lock held)"},
                 {}},
        FileCase{"lock_stale", {{"plimo.lock", "{\"pid\": " + DEAD_PID + ".9}"}}, {AFFINITY_ABSENT},
                 {"plimo.lock: stale \u2014 owner pid=" + DEAD_PID +
                  " is dead; remove {state}/plimo.lock before starting the client"}},
        FileCase{"lock_negative", {{"plimo.lock", "{\"pid\": -4}"}}, {AFFINITY_ABSENT},
                 {"plimo.lock: stale \u2014 owner pid=-4 is dead; remove {state}/plimo.lock "
                  "before starting the client"}},
        FileCase{"lock_not_utf8", {{"plimo.lock", "\xff{}"}},
                 {AFFINITY_ABSENT, "plimo.lock: owner pid=? (empty) is alive (single-instance lock held)"},
                 {"plimo.lock: unreadable/invalid JSON ('utf-8' codec can't decode byte 0xff in "
                  "position 0: invalid start byte)"}},
        FileCase{"lock_corrupt", {{"plimo.lock", "{\"pid\": "}},
                 {AFFINITY_ABSENT, "plimo.lock: owner pid=? (empty) is alive (single-instance lock held)"},
                 {"plimo.lock: unreadable/invalid JSON (Expecting value: line 1 column 9 (char 8))"}},
        FileCase{"affinity_list", {{"router-affinity.json", "[]"}}, {LOCK_ABSENT},
                 {"router-affinity.json: expected a JSON object",
                  "router-affinity.json: no affinity cookies recorded \u2014 stale; remove the file"}},
        FileCase{"affinity_no_cookies", {{"router-affinity.json", "{\"cookies\": {}, \"host\": \"a\"}"}},
                 {LOCK_ABSENT},
                 {"router-affinity.json: no affinity cookies recorded \u2014 stale; remove the file"}},
        FileCase{"affinity_bad_time",
                 {{"router-affinity.json", "{\"host\": \"  pod-a \", \"port\": 0, \"saved_at\": "
                                           "\"yesterday\", \"cookies\": {\"vyn-mcp-router-affinity\": \"v\"}}"}},
                 {"affinity: host=pod-a port=? saved_at=yesterday cookies=['vyn-mcp-router-affinity']",
                  LOCK_ABSENT},
                 {"router-affinity.json: saved_at is not ISO time ('yesterday')"}},
        FileCase{"tasks_list", {{"tunnel-tasks.json", "{\"task_ids\": []}"}},
                 {AFFINITY_ABSENT, "registered tasks on disk: 0", LOCK_ABSENT}, {}},
        FileCase{"tasks_text", {{"tunnel-tasks.json", "{\"task_ids\": \"t1\"}"}},
                 {AFFINITY_ABSENT, LOCK_ABSENT}, {"tunnel-tasks.json: expected task_ids list"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Doctor, AffinityAgeNoteOnlyBeyondSevenDaysAndCookieNamesQuoted)
{
    const std::string tail = " days old \u2014 usually harmless, router can re-stick it";
    // Ages are rounded to the nearest day: 251.9 / 24 = 10.496 gives 10, and 180.1 / 24 = 7.504
    // gives 8. 167.9 hours is 6.996 days and gets no note. Each of these lies 0.1 hour, six
    // minutes, from the value where the result changes, so the time the test takes cannot tip it.
    const std::pair<double, std::optional<std::string>> cases[] = {
        {251.9, "affinity: 10" + tail}, // 10.49 days
        {180.1, "affinity: 8" + tail},  // 7.50 days
        {167.9, std::nullopt},
        {-5.0, std::nullopt}, // in the future
    };
    for (const auto& [hours, note] : cases) {
        const std::string saved = iso_hours_ago(hours);
        const DoctorReport r = report_with(
            {{"router-affinity.json", "{\"saved_at\": \"" + saved + "\", \"cookies\": {\"a'b\": 1, \"c\": 2}}"}});
        // Stops the test here when lines are missing, since the next checks index up to notes[3].
        ASSERT_GE(r.notes.size(), 4u);
        // A name that contains a single quote is put in double quotes, the other in single quotes.
        EXPECT_EQ(r.notes[2], "affinity: host=? port=? saved_at=" + saved + " cookies=[\"a'b\", 'c']");
        // Without an age note the lock line moves up into this place.
        EXPECT_EQ(r.notes[3], note.value_or(LOCK_ABSENT)) << hours;
        EXPECT_TRUE(r.issues.empty());
    }
}

TEST_F(Doctor, LegacyRegistryIsNotedNeverAnIssue)
{
    // Text that is not JSON still yields just the note, so the file's presence decides and not its
    // content.
    write_file(dir_ / "old.json", "not even json");
    env_.set("PLIMO_WORKSPACE_REGISTRY", (dir_ / "old.json").string());
    DoctorReport r = collect_doctor_report();
    // Index 4 follows the override, packaged, affinity and lock lines.
    EXPECT_EQ(r.notes[4], "old.json: legacy on-disk registry present \u2014 workspaces are now stored "
                          "in the browser UI (localStorage) and this file is removed on the next "
                          "server start");
    EXPECT_TRUE(r.issues.empty());
    // A directory at the configured path does not count as a registry file.
    env_.set("PLIMO_WORKSPACE_REGISTRY", dir_.path().string());
    r = collect_doctor_report();
    EXPECT_EQ(r.notes[4], NO_REGISTRY);
}

TEST_F(Doctor, IntegrationRipgrepMissingAndStateTreeUntouched)
{
    // Pid 1 exists on a running Linux system, so the lock has a live owner without the test
    // starting a process.
    write_file(state_ / "plimo.lock", "{\"pid\": 1}");
    // Both entries count, the text and the number, hence "2" below.
    write_file(state_ / "tunnel-tasks.json", "{\"task_ids\": [\"a\", 2]}");
    const auto before = [&] {
        std::map<std::string, std::string> tree;
        // Walks the whole temporary directory and not just the state directory, so a cache folder
        // created beside it would be noticed too.
        for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
            tree[e.path().string()] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
        }
        return tree;
    };
    const auto tree = before();
    // PATH names a folder that does not exist, so no rg can be found through it.
    const auto result = run_backend({"doctor"}, {{"PLIMO_DATA_DIR", state_.string()},
                                                 {"PLIMO_CACHE_DIR", (dir_ / "cache").string()},
                                                 {"PATH", (dir_ / "nothing").string()}});
    // A single issue is enough for status 1, whatever the number of passed checks.
    EXPECT_EQ(result.returncode, 1);
    // Problems belong to the report on standard output; the error stream stays empty.
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              "vyn doctor \u2014 client 0.4.1\n"
              "========================================================\n"
              "  [ok] " + state_override() + "\n"
              "  [ok] packaged: False\n"
              "  [ok] " + AFFINITY_ABSENT + "\n"
              "  [ok] registered tasks on disk: 2\n"
              "  [ok] plimo.lock: owner pid=1 is alive (single-instance lock held)\n"
              "  [ok] " + NO_REGISTRY + "\n"
              "--------------------------------------------------------\n"
              "  [ERR] ripgrep engine: rg binary not found (set PLIMO_RG_BIN or install ripgrep) "
              "\u2014 Grep/Glob will not work\n");
    EXPECT_EQ(before(), tree);
}

TEST_F(Doctor, IntegrationUncheckedErrorEndsWithStatusOneAndNoReport)
{
    // A list is not a whole number, so collecting throws and main's last handler writes the error
    // and returns 1.
    write_file(state_ / "plimo.lock", "{\"pid\": [1]}");
    const auto result = run_backend({"doctor"}, {{"PLIMO_DATA_DIR", state_.string()}});
    EXPECT_EQ(result.returncode, 1);
    // Found problems also end with status 1; the empty output and the text on the error stream
    // tell this failure apart from them.
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err, "");
}

} // namespace
