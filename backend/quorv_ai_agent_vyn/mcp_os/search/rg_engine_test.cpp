#include "quorv_ai_agent_vyn/mcp_os/search/rg_engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/search/rg_engine_detail.hpp"

namespace {

namespace fs = std::filesystem;
namespace common_testing = quorv_ai_agent_vyn::common::testing;
using quorv_ai_agent_vyn::mcp_os::RipgrepEngineError;
using quorv_ai_agent_vyn::mcp_os::RipgrepSmokeTest;
using quorv_ai_agent_vyn::mcp_os::rg_binary;
using quorv_ai_agent_vyn::mcp_os::rg_grep;
using quorv_ai_agent_vyn::mcp_os::run_rg;
using quorv_ai_agent_vyn::mcp_os::rg_detail::find_rg;
using Strings = std::vector<std::string>;
using quorv_ai_agent_vyn::mcp_os::ripgrep_engine_recently_passed;
using quorv_ai_agent_vyn::mcp_os::verify_ripgrep_engine;
using quorv_ai_agent_vyn::mcp_os::adopt_kept_ripgrep_pass;
using quorv_ai_agent_vyn::mcp_os::keep_ripgrep_pass;
using quorv_ai_agent_vyn::mcp_os::ripgrep_identity;
using quorv_ai_agent_vyn::mcp_os::withdraw_ripgrep_pass;

/// A fresh scratch directory, with TMPDIR, PATH, PLIMO_RG_BIN, RG_BIN and
/// RIPGREP_CONFIG_PATH restored afterwards.
class RgEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "rg-engine-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        for (const char* name : {"TMPDIR", "PATH", "PLIMO_RG_BIN", "RG_BIN", "RIPGREP_CONFIG_PATH"}) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        fs::create_directory(dir_ / "tmp");
        ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
        ::unsetenv("PLIMO_RG_BIN");
        ::unsetenv("RG_BIN");
    }
    void TearDown() override
    {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        fs::remove_all(dir_);
    }

    /// An executable script standing in for rg.
    fs::path script(const std::string& name, const std::string& body)
    {
        const fs::path p = dir_ / name;
        std::ofstream(p) << "#!/bin/bash\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }

    bool scratch_left() const { return !fs::is_empty(dir_ / "tmp"); }

    fs::path dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string smoke_error(bool force = true)
{
    try {
        verify_ripgrep_engine(force);
    } catch (const RipgrepEngineError& e) {
        return e.what();
    }
    return "";
}

TEST_F(RgEngineTest, RealRipgrepPassesAndPassIsCachedUntilForced)
{
    // The pass is told once recorded, while the scratch folder still
    // exists; the call returns once the folder is gone.
    int told = 0;
    verify_ripgrep_engine(true, [&] {
        ++told;
        EXPECT_TRUE(scratch_left());
        EXPECT_TRUE(ripgrep_engine_recently_passed());
    });
    EXPECT_EQ(told, 1);
    EXPECT_FALSE(scratch_left());
    // A pass from the cache has nothing to tell.
    verify_ripgrep_engine(false, [&] { ++told; });
    EXPECT_EQ(told, 1);
    ASSERT_EQ(smoke_error(), "");
    EXPECT_FALSE(scratch_left());
    EXPECT_TRUE(ripgrep_engine_recently_passed());
    // A broken rg after a pass: the cached pass answers, force re-runs.
    ::setenv("PLIMO_RG_BIN", script("empty", "exit 0").c_str(), 1);
    EXPECT_EQ(smoke_error(/*force=*/false), "");
    EXPECT_NE(smoke_error(/*force=*/true), "");
}

// Each of the smoke test's two searches runs rg with one thread (the
// scratch directory holds one file), and the test passes through them.
TEST_F(RgEngineTest, SmokeSearchesRunWithOneThread)
{
    const fs::path log = dir_ / "args.log";
    ::setenv("PLIMO_RG_BIN",
             script("logging", "printf '%s\\n' \"$*\" >> '" + log.string() + "'\nexec '" + rg_binary() + "' \"$@\"")
                 .c_str(),
             1);
    ASSERT_EQ(smoke_error(), "");
    std::ifstream in(log);
    std::vector<std::string> runs;
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& run : runs) EXPECT_NE(run.find(" --threads 1 "), std::string::npos) << run;
}

// Started, the test's two searches run before anyone reads them; read,
// they give the verdict. A test dropped unread ends its runs and leaves no
// folder behind (an rg that would sleep for a minute does not hold it up).
TEST_F(RgEngineTest, AStartedSmokeTestSearchesBeforeItIsRead)
{
    const fs::path log = dir_ / "started.log";
    ::setenv("PLIMO_RG_BIN",
             script("logging", "echo \"$1\" >> '" + log.string() + "'\nexec '" + rg_binary() + "' \"$@\"").c_str(),
             1);
    auto started_runs = [&log] {
        std::ifstream in(log);
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    };
    {
        RipgrepSmokeTest test = RipgrepSmokeTest::start();
        for (int i = 0; i < 500 && started_runs() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(started_runs(), 2);
        int told = 0;
        test.finish([&] {
            ++told;
            EXPECT_TRUE(scratch_left());
        });
        EXPECT_EQ(told, 1);
        // The folder goes with the verdict, not only with the test.
        EXPECT_FALSE(scratch_left());
        EXPECT_THROW(test.finish(), std::logic_error);
    }
    EXPECT_FALSE(scratch_left());

    ::setenv("PLIMO_RG_BIN", script("silent", "exit 0").c_str(), 1);
    {
        RipgrepSmokeTest failing = RipgrepSmokeTest::start();
        EXPECT_THROW(failing.finish(), RipgrepEngineError);
        EXPECT_FALSE(scratch_left());
    }

    ::setenv("PLIMO_RG_BIN", script("sleepy", "exec sleep 60").c_str(), 1);
    {
        RipgrepSmokeTest dropped = RipgrepSmokeTest::start();
        RipgrepSmokeTest moved = std::move(dropped);
        EXPECT_TRUE(scratch_left());
    }
    EXPECT_FALSE(scratch_left());
}

TEST_F(RgEngineTest, FailuresNameTheirCauseAndLeaveNoScratchDirectory)
{
    struct Case {
        std::string body;
        std::string expected_prefix;
    };
    const Case cases[] = {
        {"exit 0", "ripgrep smoke failed: expected smoke.txt in output, got '(no matches) [searched: ., "
                   "workspace_root: "},
        // The file filter finds the file; the content search prints a line without the marker.
        {"if [[ $1 == -l ]]; then printf '%s/smoke.txt\\0' \"${@: -1}\"; "
         "else printf '%s/smoke.txt\\0%s\\n' \"${@: -1}\" \"1:x'y\"; fi",
         "ripgrep content smoke failed: expected '__plimo_rg_smoke__' match, got \"smoke.txt:1:x'y\""},
    };
    for (const Case& c : cases) {
        ::setenv("PLIMO_RG_BIN", script("fake", c.body).c_str(), 1);
        EXPECT_THAT(smoke_error(), ::testing::StartsWith(c.expected_prefix)) << c.body;
        EXPECT_FALSE(scratch_left());
        EXPECT_THROW(verify_ripgrep_engine(true, [] { ADD_FAILURE() << "a failure told as a pass"; }),
                     RipgrepEngineError);
    }
    ::setenv("PLIMO_RG_BIN", (dir_ / "missing").c_str(), 1);
    EXPECT_EQ(smoke_error(), "failed to run rg: No such file or directory");
    EXPECT_FALSE(scratch_left());
}

// Both searches started at the same moment (from two threads) give the
// verdict the searches started in turn give, for a working rg and for each
// way of failing, and leave no scratch folder; each run is started once.
TEST_F(RgEngineTest, SearchesStartedAtOnceGiveTheSameVerdictAsInTurn)
{
    const fs::path log = dir_ / "runs.log";
    const std::string logged = "echo \"$1\" >> '" + log.string() + "'\n";
    struct Case {
        const char* name;
        std::string rg; // empty: a program that does not exist
    };
    const Case cases[] = {
        {"works", script("real", logged + "exec '" + rg_binary() + "' \"$@\"").string()},
        {"finds_nothing", script("empty", logged + "exit 0").string()},
        {"content_misses_the_marker",
         script("half", logged + "if [[ $1 == -l ]]; then exec '" + rg_binary() +
                            "' \"$@\"; else printf '%s/smoke.txt\\0%s\\n' \"${@: -1}\" \"1:x\"; fi")
             .string()},
        {"rejects_its_arguments", script("rejects", logged + "echo 'unknown flag' >&2\nexit 2").string()},
        {"missing", ""},
    };
    const auto verdict = [](RipgrepSmokeTest::Starts starts) {
        RipgrepSmokeTest test = RipgrepSmokeTest::start(starts);
        try {
            int told = 0;
            test.finish([&told] { ++told; });
            return told == 1 ? std::string("pass") : std::string("pass told ") + std::to_string(told) + " times";
        } catch (const RipgrepEngineError& e) {
            // The scratch folder's own name differs from test to test.
            std::string what = e.what();
            const std::size_t at = what.find("plimo-rg-smoke-");
            return at == std::string::npos ? what : what.erase(at, std::string_view("plimo-rg-smoke-XXXXXX").size());
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("PLIMO_RG_BIN", c.rg.empty() ? (dir_ / "missing").c_str() : c.rg.c_str(), 1);
        fs::remove(log);
        const std::string in_turn = verdict(RipgrepSmokeTest::Starts::InTurn);
        EXPECT_FALSE(scratch_left());
        const std::string at_once = verdict(RipgrepSmokeTest::Starts::AtOnce);
        EXPECT_FALSE(scratch_left());
        EXPECT_EQ(at_once, in_turn);
        EXPECT_EQ(in_turn == "pass", std::string_view(c.name) == "works") << in_turn;
        if (std::string_view(c.name) == "works") {
            // Each start ran the file search (-l) once and the content search
            // once. (A failing file search ends the test before the content
            // search may have begun.)
            std::ifstream in(log);
            std::vector<std::string> firsts;
            for (std::string line; std::getline(in, line);) firsts.push_back(line);
            ASSERT_EQ(firsts.size(), 4u);
            EXPECT_EQ(std::count(firsts.begin(), firsts.end(), "-l"), 2);
        }
    }
    // A test started at once and dropped unread ends both runs (an rg that
    // would sleep for a minute does not hold it up) and leaves no folder.
    ::setenv("PLIMO_RG_BIN", script("sleepy", "exec sleep 60").c_str(), 1);
    {
        RipgrepSmokeTest dropped = RipgrepSmokeTest::start(RipgrepSmokeTest::Starts::AtOnce);
        EXPECT_TRUE(scratch_left());
    }
    EXPECT_FALSE(scratch_left());
}

TEST_F(RgEngineTest, LookupOrder)
{
    // RG_BIN is taken when PLIMO_RG_BIN is empty; neither is tested for existence.
    ::setenv("PLIMO_RG_BIN", "", 1);
    ::setenv("RG_BIN", "/nowhere/rg", 1);
    EXPECT_EQ(rg_binary(), "/nowhere/rg");
    ::unsetenv("RG_BIN");
    // PATH is searched for an executable regular file.
    fs::create_directory(dir_ / "bin");
    fs::create_directory(dir_ / "bin2");
    fs::create_directory(dir_ / "bin" / "rg"); // a directory does not count
    std::ofstream(dir_ / "bin2" / "rg") << "#!/bin/sh\n";
    fs::permissions(dir_ / "bin2" / "rg", fs::perms::owner_all);
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + (dir_ / "bin2").string()).c_str(), 1);
    EXPECT_EQ(rg_binary(), (dir_ / "bin2" / "rg").string());
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
    EXPECT_THROW(
        {
            try {
                (void)rg_binary();
            } catch (const RipgrepEngineError& e) {
                EXPECT_STREQ(e.what(), "rg binary not found (set PLIMO_RG_BIN or install ripgrep)");
                throw;
            }
        },
        RipgrepEngineError);
}

// A kept pass stands again only for the very file it was kept for (the rg
// on PATH, a script here), in the record this version writes, and never
// once withdrawn. Each case starts from the rg as kept and its record.
TEST_F(RgEngineTest, AKeptPassStandsOnlyForItsOwnRipgrepAndRecord)
{
    const fs::path bin = dir_ / "bin";
    const fs::path rg = bin / "rg";
    const fs::path record = dir_ / "cache" / "rg-smoke-pass";
    const auto plant = [&](const fs::path& at, const std::string& body) {
        fs::create_directories(at.parent_path());
        std::ofstream(at, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(at, fs::perms::owner_all);
    };
    const auto rewrite_record = [&](const std::function<std::string(std::string)>& change) {
        const std::string text = common_testing::slurp(record);
        std::ofstream(record, std::ios::binary | std::ios::trunc) << change(text);
    };
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Case> cases{
        {"replaced", [&] {
             plant(dir_ / "new-rg", "exec rg \"$@\"");
             fs::rename(dir_ / "new-rg", rg);
         }},
        {"touched", [&] {
             const timespec times[2] = {{.tv_sec = 1000000000, .tv_nsec = 0}, {.tv_sec = 1000000000, .tv_nsec = 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, rg.c_str(), times, 0), 0);
         }},
        {"made_non_executable", [&] { fs::permissions(rg, fs::perms::owner_read | fs::perms::owner_write); }},
        {"removed", [&] { fs::remove(rg); }},
        {"a_link_to_another", [&] {
             plant(dir_ / "other" / "rg", "exit 0");
             fs::remove(rg);
             fs::create_symlink(dir_ / "other" / "rg", rg);
         }},
        {"record_cut_short", [&] { rewrite_record([](std::string t) { return t.substr(0, t.size() / 2); }); }},
        {"record_grown", [&] { rewrite_record([](std::string t) { return t + "x"; }); }},
        {"record_empty", [&] { rewrite_record([](const std::string&) { return std::string(); }); }},
        {"record_of_another_version", [&] {
             rewrite_record([](std::string t) {
                 const std::string ours = std::string("version ") + PLIMO_VERSION + "\n";
                 const std::size_t at = t.find(ours);
                 EXPECT_NE(at, std::string::npos) << t;
                 return at == std::string::npos ? t : t.replace(at, ours.size(), "version 0.0.0-other\n");
             });
         }},
        {"record_of_another_layout", [&] { rewrite_record([](std::string t) { return t.replace(0, 6, "other "); }); }},
    };
    ::setenv("PATH", bin.c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "other");
        fs::remove(rg);
        plant(rg, "exec rg \"$@\"");
        const std::optional<std::string> kept = ripgrep_identity();
        ASSERT_TRUE(kept.has_value());
        EXPECT_NE(kept->find(fs::canonical(rg).string()), std::string::npos) << *kept;
        ASSERT_TRUE(keep_ripgrep_pass(record, *kept));
        withdraw_ripgrep_pass({});
        ASSERT_FALSE(ripgrep_engine_recently_passed());
        ASSERT_TRUE(fs::exists(record));
        // As kept, it stands.
        ASSERT_TRUE(adopt_kept_ripgrep_pass(record, *kept));
        EXPECT_TRUE(ripgrep_engine_recently_passed());
        withdraw_ripgrep_pass({});

        c.change();
        const std::optional<std::string> now = ripgrep_identity();
        EXPECT_FALSE(now && adopt_kept_ripgrep_pass(record, *now));
        EXPECT_FALSE(ripgrep_engine_recently_passed());
    }
    // A withdrawn pass takes its record with it.
    fs::remove(rg);
    plant(rg, "exec rg \"$@\"");
    const std::optional<std::string> kept = ripgrep_identity();
    ASSERT_TRUE(kept && keep_ripgrep_pass(record, *kept) && adopt_kept_ripgrep_pass(record, *kept));
    withdraw_ripgrep_pass(record);
    EXPECT_FALSE(ripgrep_engine_recently_passed());
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(adopt_kept_ripgrep_pass(record, *kept));
    // No rg at all: no identity.
    fs::remove(rg);
    EXPECT_EQ(ripgrep_identity(), std::nullopt);
}

TEST_F(RgEngineTest, ProgramDirectoryStep)
{
    // "rg" beside the program wins over "bin/rg"; a directory named rg is passed over.
    fs::create_directories(dir_ / "app" / "bin");
    fs::create_directory(dir_ / "app" / "rg");
    std::ofstream(dir_ / "app" / "bin" / "rg") << "#!/bin/sh\n";
    ::setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(find_rg(dir_ / "app"), (dir_ / "app" / "bin" / "rg").string());
    fs::remove(dir_ / "app" / "rg");
    std::ofstream(dir_ / "app" / "rg") << "#!/bin/sh\n";
    EXPECT_EQ(find_rg(dir_ / "app"), (dir_ / "app" / "rg").string());
    // The variables come first, unchecked.
    ::setenv("PLIMO_RG_BIN", "/nowhere/rg", 1);
    EXPECT_EQ(find_rg(dir_ / "app"), "/nowhere/rg");
}

std::string run_error(const Strings& args, std::chrono::seconds timeout = std::chrono::seconds(60))
{
    try {
        (void)run_rg(args, {.timeout = timeout});
    } catch (const RipgrepEngineError& e) {
        return e.what();
    }
    return "";
}

TEST_F(RgEngineTest, RunnerLinesStatusAndErrors)
{
    struct Case {
        std::string body;
        Strings lines;
        std::string error;
    };
    const Case cases[] = {
        {"printf 'a\\r\\nb\\r\\n'", {"a", "b"}, ""},
        {"printf 'a\\nb\\x0cc\\xe2\\x80\\xa8d\\xffe'", {"a", "b", "c", "d\ufffde"}, ""},
        {"exit 1", {}, ""},
        // Status 2 with output but no message: an unreadable file, the output stands.
        {"echo x; exit 2", {"x"}, ""},
        {"echo x; printf 'regex parse error:\\n    (\\n' >&2; exit 2", {}, "regex parse error:"},
        // A message with another status is only logged.
        {"echo x; echo 'some error' >&2; exit 1", {"x"}, ""},
        // The config file is not read, and the variable is not passed on.
        {"echo \"${RIPGREP_CONFIG_PATH-unset}\"", {"unset"}, ""},
    };
    ::setenv("RIPGREP_CONFIG_PATH", (dir_ / "rgrc").c_str(), 1);
    for (const Case& c : cases) {
        ::setenv("PLIMO_RG_BIN", script("fake", c.body).c_str(), 1);
        if (c.error.empty())
            EXPECT_EQ(run_rg({"x"}), c.lines) << c.body;
        else
            EXPECT_EQ(run_error({"x"}), c.error) << c.body;
    }
    // A missing PLIMO_RG_BIN is run as it is: nothing else is tried.
    ::setenv("PLIMO_RG_BIN", (dir_ / "missing").c_str(), 1);
    EXPECT_EQ(run_error({"x"}), "failed to run rg: No such file or directory");
    // Arguments the system cannot carry.
    ::unsetenv("PLIMO_RG_BIN");
    EXPECT_EQ(run_error({std::string("a\0b", 3)}), "failed to run rg: an argument holds a NUL character");
    EXPECT_EQ(run_error({"-e", std::string(1 << 20, 'a'), dir_.string()}),
              "failed to run rg: Argument list too long");
}

TEST_F(RgEngineTest, RealRipgrepIgnoresItsConfigFile)
{
    common_testing::spit(dir_ / "ws" / "a.txt", "needle\n");
    common_testing::spit(dir_ / "rgrc", "--files\n--invert-match\n");
    ::setenv("RIPGREP_CONFIG_PATH", (dir_ / "rgrc").c_str(), 1);
    boost::json::object args{{"pattern", "needle"}, {"output_mode", "content"}};
    EXPECT_EQ(rg_grep(args, dir_ / "ws", dir_ / "ws"), "a.txt:1:needle");
}

TEST_F(RgEngineTest, TimeOutKillsTheSearchWithItsChildren)
{
    ::setenv("PLIMO_RG_BIN", script("slow", "sleep 30 & echo $! > " + (dir_ / "child").string() +
                                                "; echo partial; sleep 30")
                                 .c_str(),
             1);
    EXPECT_EQ(run_error({"x"}, std::chrono::seconds(1)),
              "search timed out after 1s \u2014 narrow path/glob or use output_mode=files_with_matches "
              "for a large tree");
    const int child = std::stoi(common_testing::slurp(dir_ / "child"));
    // The sleeping grandchild died with the group (it would sleep for 30 s).
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        const auto stat = process_test::proc_stat(child);
        gone = !stat || stat->state == 'Z';
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
}

} // namespace
