/*
 * Checks the ripgrep engine's smoke test and its binary lookup by pointing the environment at
 * small shell scripts in place of the real program. The fixture gives each test a private
 * directory and sends TMPDIR into it, so that anything the smoke test leaves behind can be seen.
 * Failures are compared as whole message texts, which smoke_error turns from exceptions into
 * strings.
 */
#include "quorv_ai_agent_vyn/mcp_os/rg_engine.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using quorv_ai_agent_vyn::mcp_os::RipgrepEngineError;
using quorv_ai_agent_vyn::mcp_os::rg_binary;
using quorv_ai_agent_vyn::mcp_os::verify_ripgrep_engine;

/// A fresh scratch directory, with TMPDIR, PATH, PLIMO_RG_BIN and RG_BIN
/// restored afterwards.
class RgEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "rg-engine-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // Saved before the first setenv below; nullopt keeps an unset variable apart from an empty
        // one, so TearDown can unset it again.
        for (const char* name : {"TMPDIR", "PATH", "PLIMO_RG_BIN", "RG_BIN"}) {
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
        // The temporary stream closes at the end of this statement, so the script is complete and
        // no longer open for writing when it is run.
        std::ofstream(p) << "#!/bin/bash\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }

    // Scripts go in dir_ itself, beside "tmp", so they never count as leftovers.
    bool scratch_left() const { return !fs::is_empty(dir_ / "tmp"); }

    fs::path dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Gives the error text, or "" for a pass. Forced by default because a pass is remembered for the
// whole process and could hide a later failure; other exception types propagate and fail the test.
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
    ASSERT_EQ(smoke_error(), "");
    EXPECT_FALSE(scratch_left());
    // A broken rg after a pass: the cached pass answers, force re-runs.
    ::setenv("PLIMO_RG_BIN", script("empty", "exit 0").c_str(), 1);
    EXPECT_EQ(smoke_error(/*force=*/false), "");
    EXPECT_NE(smoke_error(/*force=*/true), "");
}

TEST_F(RgEngineTest, FailuresNameTheirCauseAndLeaveNoScratchDirectory)
{
    struct Case {
        std::string body;
        std::string expected;
    };
    // The first script prints nothing, so the file search fails. The second prints a smoke.txt
    // path only for the file search, which passes, and leaves the content search with just x'y;
    // the quote in that text makes the message use double quotes.
    const Case cases[] = {
        {"exit 0", "ripgrep smoke failed: expected smoke.txt in output, got ''"},
        {"[[ $1 == --files-with-matches ]] && echo \"$5/smoke.txt\"; echo 'x'\"'\"'y'",
         "ripgrep content smoke failed: expected '__plimo_rg_smoke__' match, got \"x'y\\n\""},
    };
    for (const Case& c : cases) {
        ::setenv("PLIMO_RG_BIN", script("fake", c.body).c_str(), 1);
        EXPECT_EQ(smoke_error(), c.expected) << c.body;
        EXPECT_FALSE(scratch_left());
    }
    ::setenv("PLIMO_RG_BIN", (dir_ / "missing").c_str(), 1);
    // The named path is taken unchecked, so its absence shows only when the run starts.
    EXPECT_EQ(smoke_error(), "failed to run rg: No such file or directory");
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
    // The inner handler checks the message, then rethrows so that the outer macro still sees the
    // exception type. PATH now holds only the directory named "rg".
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

} // namespace
