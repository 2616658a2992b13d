/*
 * Drives the environment probes against real files, real git repositories and small shell scripts
 * that stand in for tools, then checks the assembled snapshot and its cache. A test writes its
 * scripts into a scratch bin/ folder and either runs them by full path or points PATH at that
 * folder, so the host's own tools cannot answer. The snapshot tests add a hand-moved clock, which
 * lets cache ages be exact without waiting. The snapshot cache and its gathering counter belong to
 * the whole process, so tests compare counter differences and pick a fresh root when they need a
 * fresh gathering.
 */
#include "quorv_ai_agent_vyn/mcp_os/host/env_info.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/mcp_os/host/env_info_detail.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/json_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace common = quorv_ai_agent_vyn::common;
namespace mcp_os = quorv_ai_agent_vyn::mcp_os;
namespace env = quorv_ai_agent_vyn::mcp_os::env_detail;
using common::testing::ScopedEnv;
using common::testing::slurp;
using common::testing::spit;
using Strings = std::vector<std::string>;
using json_test::keys_of;

/// A clock that stands still until moved, so an age of exactly 30 s can be had.
class FrozenClock : public common::Clock {
public:
    // Built from the same instant as the wall time, so both clocks move together and an age comes
    // out the same by either.
    [[nodiscard]] MonotonicTime monotonic_now() const override { return MonotonicTime(now_.time_since_epoch()); }
    [[nodiscard]] WallTime wall_now() const override { return now_; }
    // Sleeping moves the clock by the full duration and finishes without waiting. The cast is
    // needed because the two duration types may tick at different rates.
    boost::asio::awaitable<void> sleep_for(Duration duration) override
    {
        now_ += std::chrono::duration_cast<WallTime::duration>(duration);
        co_return;
    }
    // Changes now_ without a lock, so call it only while no other thread reads the clock.
    void advance(std::chrono::milliseconds step) { now_ += step; }

private:
    // This is 2027-01-15 08:00:00 UTC. The snapshot test expects this very number as the "unix"
    // value.
    WallTime now_ = WallTime(std::chrono::seconds(1'800'000'000));
};

/// A scratch folder with a bin/ of fake programs.
class EnvProbeTest : public ::testing::Test {
protected:
    /// An executable shell script bin/<name>.
    fs::path fake(const std::string& name, const std::string& body)
    {
        // A second call with the same name replaces the script, which lets one test give a program
        // several behaviours in turn.
        const fs::path file = dir_.path() / "bin" / name;
        spit(file, "#!/bin/sh\n" + body + "\n");
        // The probes start the script as a program, so it needs the execute bit.
        fs::permissions(file, fs::perms::owner_all);
        return file;
    }
    /// Runs `script` with bash in `cwd`; fails the test when it fails.
    static void sh(const fs::path& cwd, const std::string& script)
    {
        // ASSERT_EQ leaves only this helper when the script fails. The calling test is marked as
        // failed but carries on with its next statement.
        const auto r = common::run({.argv = {"bash", "-c", script}, .cwd = cwd});
        ASSERT_EQ(r.returncode, 0) << script << "\n" << r.err;
    }
    fs::path bin() const { return dir_.path() / "bin"; }

    process_test::TempDir dir_;
};

// --- /etc/os-release -----------------------------------------------------------

TEST_F(EnvProbeTest, OsReleaseEntries)
{
    const fs::path file = dir_.path() / "os-release";
    // Lines are trimmed before the '#' test, so the indented comment is skipped, while a '#' after
    // a value stays in it. For many, the double quotes go first, leaving 'x', then the single
    // ones, leaving x. For spaced, blanks outside the quotes go and those inside stay, because
    // nothing is trimmed after the quotes are removed.
    spit(file, "ID=debian\n"
               "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
               "single='one two'\n"
               "nested='\"kept\"'\n"
               "many=\"\"'x'\"\"\n"
               "  spaced  =  \"  inside  \"  \n"
               "eq=a=b=c\n"
               "   # comment=yes\n"
               "no equals here\n"
               "=empty key\n"
               "dup=first\r\n"
               "dup=second\r\n"
               "tail=v # not a comment\n");
    const std::map<std::string, std::string> expected{
        {"ID", "debian"},
        {"PRETTY_NAME", "Debian GNU/Linux 12 (bookworm)"},
        {"single", "one two"},
        {"nested", "\"kept\""},  // single quotes go after the double ones
        {"many", "x"},
        {"spaced", "  inside  "},
        {"eq", "a=b=c"},
        {"", "empty key"},
        {"dup", "second"},
        {"tail", "v # not a comment"},
    };
    EXPECT_EQ(env::read_os_release(file), expected);
}

TEST_F(EnvProbeTest, OsReleaseThatCannotBeUsedGivesWhatItCan)
{
    // Each case stops at a different step: a missing file and a dangling link fail in stat with
    // ENOENT, since stat follows links, and a folder passes stat but is not a regular file.
    EXPECT_TRUE(env::read_os_release(dir_.path() / "missing").empty());
    EXPECT_TRUE(env::read_os_release(dir_.path()).empty()); // a folder
    fs::create_symlink(dir_.path() / "nowhere", dir_.path() / "broken");
    EXPECT_TRUE(env::read_os_release(dir_.path() / "broken").empty());
    // A regular file whose reading fails.
    EXPECT_TRUE(env::read_os_release("/proc/self/mem").empty());

    // NUL bytes and odd bytes stay inside their values.
    const fs::path odd = dir_.path() / "odd";
    // The length is given because construction from a plain literal would stop at the first NUL.
    // The 19 bytes are the 18 written ones plus the literal's own terminator, which becomes a last
    // line without '=' and is skipped.
    spit(odd, std::string("ID=de\0bian\nNAME=\xff\n", 19));
    EXPECT_EQ(env::read_os_release(odd),
              (std::map<std::string, std::string>{{"ID", std::string("de\0bian", 7)}, {"NAME", "\xEF\xBF\xBD"}}));

    // One line of a megabyte.
    const fs::path big = dir_.path() / "big";
    // At 1,048,591 bytes the file needs many passes through the 16 KiB read buffer, and its last
    // line has no newline, so both joining the pieces and ending without a line break are covered.
    spit(big, "ID=ubuntu\nLONG=" + std::string(1 << 20, 'x'));
    const auto entries = env::read_os_release(big);
    EXPECT_EQ(entries.at("ID"), "ubuntu");
    EXPECT_EQ(entries.at("LONG").size(), 1U << 20);
}

// --- Version lines --------------------------------------------------------------

TEST_F(EnvProbeTest, VersionLines)
{
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> expected;
    };
    // The whole text is trimmed before it is split, so blank_first skips its empty lines and
    // answers v2. In blank_stdout the output holds three spaces and a newline, which is not empty,
    // so standard error is not consulted and trimming leaves nothing. In long, 300 zeros are cut
    // to 200. The exit status 3 of fails_but_prints is ignored.
    const std::vector<Case> cases{
        {"stdout", "echo 'Python 3.11.2'", "Python 3.11.2"},
        {"stderr_only", "echo 'v1 on stderr' >&2", "v1 on stderr"},
        {"blank_first", "printf '\\n  \\n  v2  \\nnext\\n'", "v2"},
        {"long", "printf '%0300d\\n' 0", std::string(200, '0')},
        // A blank standard output is still the one taken.
        {"blank_stdout", "echo '   '; echo 'v3' >&2", std::nullopt},
        {"fails_but_prints", "echo 'usage: x'; exit 3", "usage: x"},
        {"silent", "exit 0", std::nullopt},
        {"odd_byte", "printf 'v\\377\\n'", "v\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake(c.name, c.body);
        // The full path makes the lookup independent of PATH.
        EXPECT_EQ(env::run_version({(bin() / c.name).string(), "--version"}), c.expected);
    }
    EXPECT_EQ(env::run_version({(bin() / "missing").string()}), std::nullopt);
}

TEST_F(EnvProbeTest, VersionProgramThatFloodsItsOutputStaysBounded)
{
    // 64 MB on one line: only the cap is kept and the first 200 characters answer.
    fake("flood", "head -c 67108864 /dev/zero | tr '\\0' x");
    // An answer that is not null also shows that the program ended within the time limit, because
    // a timed-out run gives null whatever it printed.
    EXPECT_EQ(env::run_version({(bin() / "flood").string()}), std::string(200, 'x'));
}

TEST_F(EnvProbeTest, VersionProgramThatHangsIsKilledWithEverythingItStarted)
{
    const fs::path pid_file = dir_.path() / "pid";
    // The script leaves a child in the background and records its pid, so the test can check that
    // the child dies too and not just the shell.
    fake("hang", "sleep 5 & echo $! > '" + pid_file.string() + "'; wait");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(env::run_version({(bin() / "hang").string()}), std::nullopt);
    // The limit is 2 s and the sleeper lasts 5 s, so staying under 5 s shows that the probe did
    // not wait for the sleeper to end by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    const int sleeper = std::stoi(slurp(pid_file));
    // Killed with its group; at most a zombie waiting for its new parent.
    for (int i = 0; i < 100; ++i) {
        // Polling lasts about 2 s after the kill at about 2 s, so it gives up near 4 s. A sleeper
        // that survived would still be running then, and its natural end at 5 s cannot pass for a
        // kill.
        const auto stat = process_test::proc_stat(sleeper);
        if (!stat || stat->state == 'Z')
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "sleep " << sleeper << " still running";
}

TEST_F(EnvProbeTest, ToolVersionsTryPythonAfterPython3)
{
    fake("python", "echo 'Python 2.7.18' >&2");
    fake("node", "echo v20.1.0");
    // PATH holds nothing but the fake programs, so npm, git and docker are null even on a host
    // that has them.
    ScopedEnv env_path("PATH", bin().string());
    const json::object versions = env::tool_versions();
    EXPECT_EQ(keys_of(versions), (Strings{"python", "node", "npm", "git", "docker", "ripgrep"}));
    EXPECT_EQ(versions.at("python"), "Python 2.7.18");
    EXPECT_EQ(versions.at("node"), "v20.1.0");
    EXPECT_TRUE(versions.at("npm").is_null());
    EXPECT_TRUE(versions.at("git").is_null());
    // No rg exists on this PATH: the entry is a fixed label and not the result of a lookup.
    EXPECT_FALSE(versions.at("ripgrep").as_string().empty());

    // python is still there, so this answer shows that python3 is tried first and not merely used
    // when it is alone.
    fake("python3", "echo 'Python 3.11.2'");
    EXPECT_EQ(env::tool_versions().at("python"), "Python 3.11.2");
}

// --- Package managers -------------------------------------------------------------

TEST_F(EnvProbeTest, PackageManagers)
{
    struct Case {
        Strings programs;
        const char* distro_id;
        const char* id_like;
        const char* expected;
    };
    // Rocky maps to dnf, but only yum is found, so the first available manager is taken. "  Ubuntu
    // " is trimmed and lowercased before the lookup, and its available list follows the candidate
    // table, not the order of the programs here. With "nothing opensuse" the unknown words are
    // passed over and zypper wins, although apk comes first in the list. With no programs at all,
    // preferred is null.
    const std::vector<Case> cases{
        {{"apt-get", "apt"}, "debian", "", R"({"preferred": "apt", "available": ["apt"]})"},
        {{"yum"}, "rocky", "", R"({"preferred": "yum", "available": ["yum"]})"},
        {{"dnf", "apt"}, "  Ubuntu ", "", R"({"preferred": "apt", "available": ["apt", "dnf"]})"},
        {{"apt", "dnf", "pacman"}, "", "  RHEL\tfedora ", R"({"preferred": "dnf", "available": ["apt", "dnf", "pacman"]})"},
        {{"apk", "zypper"}, "unknown", "nothing opensuse", R"({"preferred": "zypper", "available": ["apk", "zypper"]})"},
        {{"brew"}, "debian", "", R"({"preferred": "brew", "available": ["brew"]})"},
        {{}, "debian", "", R"({"preferred": null, "available": []})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.distro_id);
        // A new folder for each case keeps the programs of earlier cases off PATH.
        process_test::TempDir d;
        for (const auto& p : c.programs)
            d.write(p, "#!/bin/sh\n", fs::perms::owner_all);
        ScopedEnv env_path("PATH", d.path().string());
        // Object equality in Boost.JSON ignores the order of keys but array equality does not, so
        // the order of available is checked.
        EXPECT_EQ(json::value(env::detect_package_managers(c.distro_id, c.id_like)), common::loads(c.expected));
    }
}

// --- Git ---------------------------------------------------------------------------

TEST_F(EnvProbeTest, GitState)
{
    const fs::path repo = dir_.path() / "repo";
    fs::create_directories(repo / "sub");
    // The identity is given on the command line, so the commit works on a host where git has no
    // user configured.
    sh(repo, "git init -q -b main . && git -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m one");
    // Git chooses how long an abbreviated commit id is, so the expected text is asked from git
    // itself instead of being cut to a fixed length.
    const std::string head = common::strip(common::run({.argv = {"git", "-C", repo.string(), "rev-parse", "--short", "HEAD"}}).out);

    const auto state = [](bool is_git, json::value branch, json::value h) {
        return json::value(json::object{{"is_git", is_git}, {"branch", branch}, {"head", h}});
    };
    {
        // The probe's children see nothing of this process's environment.
        ScopedEnv git_dir("GIT_DIR", (dir_.path() / "nowhere").string());
        EXPECT_EQ(env::git_env(), (std::map<std::string, std::string>{{"GIT_OPTIONAL_LOCKS", "0"}}));
        // If GIT_DIR reached the child, rev-parse would look in a folder that does not exist and
        // is_git would be false.
        EXPECT_EQ(json::value(env::git_info(repo)), state(true, "main", json::value(head)));
        EXPECT_EQ(json::value(env::git_info(repo / "sub")), state(true, "main", json::value(head)));
        // This folder contains the repository but is not inside it. The check relies on the
        // scratch folder itself not lying in a git work tree.
        EXPECT_EQ(json::value(env::git_info(dir_.path())), state(false, nullptr, nullptr));
        EXPECT_EQ(json::value(env::git_info(dir_.path() / "missing")), state(false, nullptr, nullptr));
    }

    // With a detached HEAD, git branch --show-current succeeds and prints nothing, and the empty
    // text becomes null while the commit id stays.
    sh(repo, "git checkout -q --detach HEAD");
    EXPECT_EQ(json::value(env::git_info(repo)), state(true, nullptr, json::value(head)));

    const fs::path empty = dir_.path() / "empty";
    fs::create_directories(empty);
    sh(empty, "git init -q -b trunk .");
    // Before the first commit the branch already has a name, but HEAD names no commit, so
    // rev-parse fails and only head is null.
    EXPECT_EQ(json::value(env::git_info(empty)), state(true, "trunk", nullptr));

    // A branch name with a byte that is not UTF-8.
    sh(repo, "git symbolic-ref HEAD \"refs/heads/b$(printf '\\377')\"");
    EXPECT_EQ(env::git_info(repo).at("branch"), "b\xEF\xBF\xBD");

    // Without git on PATH the probe returns its defaults before starting a program, even for a
    // real repository.
    ScopedEnv env_path("PATH", bin().string());
    EXPECT_EQ(json::value(env::git_info(repo)), state(false, nullptr, nullptr));
}

// --- Snapshot members -----------------------------------------------------------------

TEST_F(EnvProbeTest, VirtualEnvironment)
{
    const fs::path root = dir_.path();
    EXPECT_EQ(env::venv_info(root), std::nullopt);
    fs::create_directories(root / ".venv" / "bin" / "activate"); // a folder does not count
    spit(root / "venv" / "bin" / "activate", "");
    // The .venv folder is looked at first but has no usable activation file yet, so the search
    // goes on to venv.
    EXPECT_EQ(env::venv_info(root), (root / "venv").string());
    spit(root / ".venv" / "Scripts" / "Activate.ps1", "");
    // Both folders qualify now, and .venv wins by order.
    EXPECT_EQ(env::venv_info(root), (root / ".venv").string());

    // A link to a regular file counts, and the answer has its links resolved.
    process_test::TempDir other;
    spit(other.path() / "real" / "activate", "");
    fs::create_directories(other.path() / "env" / "bin");
    fs::create_symlink(other.path() / "real" / "activate", other.path() / "env" / "bin" / "activate");
    fs::create_symlink(other.path() / "env", other.path() / "venv");
    // The folder found is venv, a link, yet the answer names env, its target.
    EXPECT_EQ(env::venv_info(other.path()), (other.path() / "env").string());
}

TEST_F(EnvProbeTest, ShellUserAndPorts)
{
    {
        ScopedEnv shell("SHELL", "  /bin/zsh ");
        // The value comes back with its blanks: it is tested for being empty, not trimmed.
        EXPECT_EQ(env::detect_shell(), "  /bin/zsh ");
    }
    {
        fake("bash", "true");
        ScopedEnv shell("SHELL", "");
        ScopedEnv env_path("PATH", bin().string());
        // An empty SHELL counts as unset, and the fallback gives the full path found on PATH, not
        // the bare name.
        EXPECT_EQ(env::detect_shell(), (bin() / "bash").string());
    }

    struct PortCase {
        std::optional<std::string> plimo;
        std::optional<std::string> vyn;
        std::optional<std::int64_t> expected;
    };
    // A blank first variable passes the question on to the second, but one that holds letters does
    // not: the answer is null although 9000 is waiting. Surrounding blanks are allowed, and -1
    // shows that no port range is enforced.
    const std::vector<PortCase> ports{
        {" 8080 ", std::nullopt, 8080},
        {"  ", "9000", 9000},
        {std::nullopt, "9000", 9000},
        {"letters", "9000", std::nullopt},
        {"-1", std::nullopt, -1},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : ports) {
        ScopedEnv p("PLIMO_WEB_PORT", c.plimo);
        ScopedEnv v("VYN_WEB_PORT", c.vyn);
        EXPECT_EQ(env::vyn_web_port(), c.expected) << c.plimo.value_or("(unset)");
    }

    EXPECT_TRUE(env::disk_free_gb(dir_.path()).has_value());
    EXPECT_EQ(env::disk_free_gb(dir_.path() / "gone"), std::nullopt);
}

TEST_F(EnvProbeTest, PasswordlessSudo)
{
    ScopedEnv env_path("PATH", bin().string());
    // No fake program has been written yet, so nothing on PATH is called sudo.
    EXPECT_EQ(env::sudo_passwordless(), std::nullopt);
    // The script exits with 9 unless it is called with exactly these arguments, so a changed
    // command line would show up as false.
    fake("sudo", "[ \"$1 $2\" = '-n true' ] || exit 9; exit 0");
    EXPECT_EQ(env::sudo_passwordless(), true);
    fake("sudo", "echo 'sudo: a password is required' >&2; exit 1");
    EXPECT_EQ(env::sudo_passwordless(), false);
    // The full path is needed because PATH holds only bin/. Five seconds exceed the probe limit,
    // and a timeout must give null, not false.
    fake("sudo", "exec /bin/sleep 5");
    EXPECT_EQ(env::sudo_passwordless(), std::nullopt);
}

// --- The snapshot and its cache ----------------------------------------------------

class EnvSnapshotTest : public EnvProbeTest {
protected:
    json::object gather(const fs::path& root)
    {
        // The call's start and the snapshot's time come from the same clock, so advancing it is
        // all a test needs to age a cache entry.
        return env::gather_for_root(root, clock_.wall_seconds(), {.clock = &clock_});
    }
    FrozenClock clock_;
};

TEST_F(EnvSnapshotTest, SnapshotOfThisDebianHost)
{
    const mcp_os::WorkspaceRootScope scope(dir_.path());
    // The public entry point takes no root, so the scope above supplies it.
    const json::object snap = mcp_os::gather_env_info({.clock = &clock_});
    EXPECT_EQ(keys_of(snap),
              (Strings{"workspace_root", "cwd_default", "path_hint", "preferred_shell_tool", "os", "package_manager",
                       "shell", "user", "uid", "sudo_passwordless", "git", "tools", "venv", "vyn_web_port",
                       "plimo_web_port", "disk_free_gb", "time"}));
    EXPECT_EQ(snap.at("workspace_root").as_string(), scope.root().string());
    EXPECT_EQ(snap.at("cwd_default").as_string(), scope.root().string());
    EXPECT_EQ(snap.at("path_hint"), "Prefer relative paths for mcp__os__ Read/Write/Edit/Glob/Grep. Bash and Terminal "
                                    "start with cwd=workspace_root. Do not assume the root is literal /workspace.");
    EXPECT_EQ(snap.at("preferred_shell_tool"), "Bash");
    const json::object& os = snap.at("os").as_object();
    EXPECT_EQ(keys_of(os), (Strings{"platform", "arch", "kernel", "uname", "distro_id", "distro_version",
                                    "distro_like", "pretty_name"}));
    EXPECT_EQ(os.at("platform"), "linux");
    // This and the apt check below hold only on a Debian host.
    EXPECT_EQ(os.at("distro_id"), "debian");
    EXPECT_EQ(std::string_view(os.at("kernel").as_string()).substr(0, 6), "Linux ");
    const json::object& pm = snap.at("package_manager").as_object();
    EXPECT_EQ(pm.at("preferred"), "apt");
    int apt = 0;
    for (const auto& m : pm.at("available").as_array())
        apt += m == "apt" ? 1 : 0;
    // Both apt-get and apt report the manager apt, which must be listed once.
    EXPECT_EQ(apt, 1);
    EXPECT_EQ(snap.at("uid"), static_cast<std::int64_t>(::getuid()));
    EXPECT_EQ(snap.at("git").at("is_git"), false);
    EXPECT_EQ(snap.at("time").at("unix"), 1'800'000'000);
    EXPECT_EQ(keys_of(snap.at("time").as_object()), (Strings{"unix", "local", "tz"}));
    // The length is 10 for the date, 1 for the T, 8 for the time and 5 for the offset. Only the
    // length is compared, so the host's time zone does not matter.
    EXPECT_EQ(snap.at("time").at("local").as_string().size(), 24U); // 2027-01-15T08:00:00+0000
}

TEST_F(EnvSnapshotTest, OsSectionFromAnOddOsRelease)
{
    const fs::path file = dir_.path() / "os-release";
    spit(file, "ID= Ubuntu \nID_LIKE=\"  Debian  \"\nVERSION_ID=\" 22.04 \"\nPRETTY_NAME=\n");
    // The cache key is the text of the root and leaves out the os-release path. A root gathered
    // shortly before could be answered from the cache without this file being read.
    const json::object snap = env::gather_for_root(dir_.path() / "o", 0.0, {.clock = &clock_, .os_release = file});
    const json::object& os = snap.at("os").as_object();
    EXPECT_EQ(os.at("distro_id"), "ubuntu");
    EXPECT_EQ(os.at("distro_like"), "debian");
    // The ids are trimmed and lowercased for matching, while the version keeps the blanks that
    // stood inside its quotes.
    EXPECT_EQ(os.at("distro_version"), " 22.04 ");
    EXPECT_TRUE(os.at("pretty_name").is_null());
}

TEST_F(EnvSnapshotTest, UserAndMissingRoot)
{
    ScopedEnv user("USER", "");
    ScopedEnv username("USERNAME", std::nullopt);
    const json::object snap = gather(dir_.path() / "gone");
    EXPECT_TRUE(snap.at("user").is_null());
    EXPECT_TRUE(snap.at("disk_free_gb").is_null());
    EXPECT_EQ(snap.at("git").at("is_git"), false);

    ScopedEnv empty_username("USERNAME", "");
    // USER and USERNAME differ when empty: an empty USER falls through to USERNAME, whose empty
    // text is returned as it is. The root has a new name because the user is not among the values
    // refreshed on a cache hit.
    EXPECT_EQ(gather(dir_.path() / "gone2").at("user"), "");
}

TEST_F(EnvSnapshotTest, CacheRefreshesOnlyTheFastValues)
{
    ScopedEnv port("PLIMO_WEB_PORT", std::nullopt);
    ScopedEnv shell("SHELL", "/bin/first");
    // Other tests in the same process may have gathered already, so only the difference from this
    // count means anything.
    const std::uint64_t before = env::gathering_count();
    json::object first = gather(dir_.path());
    EXPECT_EQ(env::gathering_count(), before + 1);

    ScopedEnv new_port("PLIMO_WEB_PORT", "8123");
    ScopedEnv new_shell("SHELL", "/bin/second");
    clock_.advance(std::chrono::seconds(10));
    json::object second = gather(dir_.path());
    // At an age of 10 s the stored snapshot is used, so the new port below must come from the
    // refresh and the old shell from the cache.
    EXPECT_EQ(env::gathering_count(), before + 1);
    EXPECT_EQ(keys_of(first), keys_of(second));
    EXPECT_EQ(second.at("vyn_web_port"), 8123);
    EXPECT_EQ(second.at("plimo_web_port"), 8123);
    EXPECT_EQ(second.at("shell"), "/bin/first");
    EXPECT_EQ(second.at("time").at("unix").as_int64(), first.at("time").at("unix").as_int64() + 10);
    // With the four refreshed members removed, everything left must be identical, which would
    // reveal any other value that changed on a hit.
    for (const char* fresh : {"disk_free_gb", "vyn_web_port", "plimo_web_port", "time"}) {
        first.erase(fresh);
        second.erase(fresh);
    }
    EXPECT_EQ(first, second);

    // Changing what a call got leaves the stored snapshot alone.
    second["shell"] = "changed";
    EXPECT_EQ(gather(dir_.path()).at("shell"), "/bin/first");

    // At an age of exactly 30 s the snapshot is gathered again.
    clock_.advance(std::chrono::seconds(20));
    // 10 s and 20 s add up to 30 s, and an entry serves only while it is younger than that.
    EXPECT_EQ(gather(dir_.path()).at("shell"), "/bin/second");
    EXPECT_EQ(env::gathering_count(), before + 2);

    // Another text for the same folder is another key.
    fs::create_symlink(dir_.path(), dir_.path().string() + "-link");
    const fs::path link = dir_.path().string() + "-link";
    // The root is neither resolved for the key nor for the answer, so the link is gathered
    // separately and reported under its own name.
    EXPECT_EQ(gather(link).at("workspace_root").as_string(), link.string());
    EXPECT_EQ(env::gathering_count(), before + 3);
    // The link lies beside the scratch folder, not inside it, so removing that folder would leave
    // the link behind.
    fs::remove(link);
}

TEST_F(EnvSnapshotTest, ManyThreadsOnTwoRoots)
{
    process_test::TempDir other;
    std::vector<std::thread> threads;
    // Sized before the threads start, so the vector never reallocates and each thread writes only
    // its own element without a lock.
    std::vector<std::string> roots(16);
    for (int i = 0; i < 16; ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            const fs::path root = i % 2 == 0 ? dir_.path() : other.path();
            // The text is copied out because the snapshot it belongs to is a temporary that ends
            // with this statement.
            roots[static_cast<std::size_t>(i)] = std::string(gather(root).at("workspace_root").as_string());
        });
    }
    // All threads must have finished before the main thread reads what they wrote.
    for (auto& t : threads)
        t.join();
    // Eight threads share each root, so an answer mixed up between the two cache keys would show
    // here.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(roots[static_cast<std::size_t>(i)], (i % 2 == 0 ? dir_.path() : other.path()).string());
}

} // namespace
