#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_config.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/python_oracle.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace oracle = quorv_ai_agent_vyn::common::testing;
using namespace std::chrono_literals;
using quorv_ai_agent_vyn::mcp_os::ensure_master_hint;
using quorv_ai_agent_vyn::mcp_os::is_safe_ssh_name;
using quorv_ai_agent_vyn::mcp_os::ssh_config_aliases;
using quorv_ai_agent_vyn::mcp_os::ssh_config_for_ui;
using quorv_ai_agent_vyn::mcp_os::ssh_config_path;
using quorv_ai_agent_vyn::mcp_os::ssh_host_info;
using quorv_ai_agent_vyn::mcp_os::SshHostInfo;
using Strings = std::vector<std::string>;

/// A scratch HOME (and a scratch bin directory for stand-in programs), with
/// HOME, USERPROFILE and PATH restored afterwards.
class SshConfigFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"HOME", "USERPROFILE", "PATH"}) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        home_ = tmp_.path() / "home";
        fs::create_directories(home_ / ".ssh");
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("USERPROFILE");
    }
    void TearDown() override
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    fs::path config() const { return home_ / ".ssh" / "config"; }

    void write_config(const std::string& text) const
    {
        std::ofstream(config(), std::ios::binary | std::ios::trunc) << text;
    }

    /// PATH holds only a directory whose `ssh` is this bash script.
    void fake_ssh(const std::string& body)
    {
        const fs::path bin = tmp_.path() / "bin";
        fs::create_directories(bin);
        std::ofstream(bin / "ssh", std::ios::trunc) << "#!/bin/bash\n" << body << "\n";
        fs::permissions(bin / "ssh", fs::perms::owner_all);
        ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    }

    process_test::TempDir tmp_;
    fs::path home_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

using SshConfigAliases = SshConfigFixture;

TEST_F(SshConfigAliases, HostLinesOfTheOneFile)
{
    struct Case {
        std::string config;
        Strings want;
    };
    const std::vector<Case> cases = {
        {"Host web db\nHost web\n", {"db", "web"}},
        {"Host *\n", {}},
        {"Host a *\n", {"a"}},
        {"HOST Build\nhost build\n", {"Build", "build"}},
        {"Host\n", {}},
        {"Host *.corp !old web?\n", {"!old", "*.corp", "web?"}},
        {"# Host old\n   # Host older\n\t#Host oldest\n", {}},
        // Include is not followed (other.conf exists and names a host).
        {"Match host x\nInclude other.conf\n", {}},
        // Only the blank-separated keyword form counts.
        {"Host=web\nHostName web.example\n", {}},
        // Names under a Host line keep their settings out of the list.
        {"Host web\n  HostName 10.0.0.1\n  User u\n  Port 2222\n", {"web"}},
        // CRLF, CR, LINE SEPARATOR and U+001C end lines; tab, NBSP and
        // U+001F separate names.
        {"Host\ta1  a2\r\n  Host b\xe2\x80\xa8Host c\rHost\xc2\xa0" "d\x1fz\x1cHost y\n",
         {"a1", "a2", "b", "c", "d", "y", "z"}},
        // Code point order: capitals first, non-ASCII last.
        {"Host zeta \xc3\xa9t\xc3\xa9 Alpha beta\n", {"Alpha", "beta", "zeta", "\xc3\xa9t\xc3\xa9"}},
        // An undecodable byte reads as U+FFFD; the rest of the file still counts.
        {"Host caf\xe9 ok\nHost \xff\xfe\n", {"caf\xef\xbf\xbd", "ok", "\xef\xbf\xbd\xef\xbf\xbd"}},
        {"", {}},
    };
    std::ofstream(home_ / ".ssh" / "other.conf") << "Host hidden\n";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        write_config(cases[i].config);
        EXPECT_EQ(ssh_config_aliases(), cases[i].want) << "row " << i;
    }
}

// The alias rules written with Python's own splitlines, strip, split and
// lower on text decoded with replacement; one line of hex names per config.
constexpr const char* kPythonAliases = R"PY(
import sys
with open(sys.argv[2], "w") as out:
    for h in open(sys.argv[1]).read().split("\n")[:-1]:
        names = []
        for line in bytes.fromhex(h).decode("utf-8", "replace").splitlines():
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split()
            if len(parts) >= 2 and parts[0].lower() == "host":
                for n in parts[1:]:
                    if n != "*" and n not in names:
                        names.append(n)
        out.write(" ".join(n.encode().hex() for n in sorted(names)) + "\n")
)PY";

TEST_F(SshConfigAliases, AgreesWithPythonModelOnRandomConfigs)
{
    // Lines of a keyword and up to four names, with assorted blanks and
    // line ends (including characters that are blanks or line ends only to
    // Unicode) and names that are not all valid UTF-8.
    const Strings keywords = {"Host", "host", "HOST", "hOsT", "Host=", "Match", "#", "# Host", "HostName",
                              "Include", "", "\xc2\xa0Host", "Ho\xe2\x80\xa8st"};
    const Strings blanks = {" ", "  ", "\t", "\x1f", "\xc2\xa0", "\xc2\x85", "\xe3\x80\x80", "\v", "="};
    const Strings ends = {"\n", "\r\n", "\r", "\xe2\x80\xa8", "\x1c", "\f", "\n\n"};
    const Strings names = {"*", "*.corp", "web", "db", "Web", "web", "\xc3\xa9t\xc3\xa9", "caf\xff",
                           "\xe2\x80", "-oProxyCommand=x", "a=b", "#x", "*", "Z"};
    std::mt19937 rng(5205);
    const auto any = [&](const Strings& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
    };
    std::uniform_int_distribution<int> count(0, 4);
    constexpr int kConfigs = 300;
    std::vector<std::string> configs;
    for (int i = 0; i < kConfigs; ++i) {
        std::string c;
        for (int lines = count(rng) + 1; lines > 0; --lines) {
            if (count(rng) == 0)
                c += any(blanks);
            c += any(keywords);
            for (int n = count(rng); n > 0; --n)
                c += any(blanks) + any(names);
            if (count(rng) == 0)
                c += any(blanks);
            c += any(ends);
        }
        configs.push_back(std::move(c));
    }
    const Strings want = oracle::run_python_lines(kPythonAliases, configs);
    ASSERT_EQ(want.size(), configs.size());
    // The corpus is only worth something if many configs name hosts.
    EXPECT_GT(std::count_if(want.begin(), want.end(), [](const std::string& w) { return !w.empty(); }),
              kConfigs / 4);
    for (int i = 0; i < kConfigs; ++i) {
        write_config(configs[i]);
        std::string got;
        for (const std::string& name : ssh_config_aliases())
            got += (got.empty() ? "" : " ") + oracle::to_hex(name);
        ASSERT_EQ(got, want[i]) << "config " << i << ": " << oracle::to_hex(configs[i]);
    }
}

TEST_F(SshConfigAliases, NothingUsableAtThePlaceOfTheFileGivesTheEmptyList)
{
    EXPECT_EQ(ssh_config_aliases(), Strings{}) << "missing";

    fs::create_directory(config());
    EXPECT_EQ(ssh_config_aliases(), Strings{}) << "directory";
    fs::remove(config());

    fs::create_symlink("config", config());
    EXPECT_EQ(ssh_config_aliases(), Strings{}) << "symlink loop";
    fs::remove(config());

    fs::create_symlink("absent", config());
    EXPECT_EQ(ssh_config_aliases(), Strings{}) << "dangling symlink";
    fs::remove(config());

    ASSERT_EQ(::mkfifo(config().c_str(), 0600), 0);
    EXPECT_EQ(ssh_config_aliases(), Strings{}) << "fifo";
    fs::remove(config());

    fs::remove(home_ / ".ssh");
    std::ofstream(home_ / ".ssh") << "Host web\n";
    EXPECT_EQ(ssh_config_aliases(), Strings{}) << ".ssh is a file";
}

TEST_F(SshConfigAliases, UnreadableFileGivesTheEmptyList)
{
    // A regular file whose read fails (EIO: nothing is mapped at address 0).
    fs::create_symlink("/proc/self/mem", config());
    EXPECT_EQ(ssh_config_aliases(), Strings{}) << "read error";
    fs::remove(config());

    if (::geteuid() == 0)
        GTEST_SKIP() << "root opens files whatever their mode";
    write_config("Host web\n");
    fs::permissions(config(), fs::perms::none);
    EXPECT_EQ(ssh_config_aliases(), Strings{}) << "no permission";
}

TEST_F(SshConfigAliases, SymlinkToARegularFileIsFollowed)
{
    std::ofstream(home_ / "real.conf") << "Host linked\n";
    fs::create_symlink(home_ / "real.conf", config());
    EXPECT_EQ(ssh_config_aliases(), Strings{"linked"});
}

TEST_F(SshConfigAliases, UserProfileWinsWhenSetAndNotEmpty)
{
    EXPECT_EQ(ssh_config_path(), config());
    ::setenv("USERPROFILE", "", 1);
    EXPECT_EQ(ssh_config_path(), config());

    const fs::path profile = tmp_.path() / "profile";
    fs::create_directories(profile / ".ssh");
    std::ofstream(profile / ".ssh" / "config") << "Host fromprofile\n";
    write_config("Host fromhome\n");
    ::setenv("USERPROFILE", profile.c_str(), 1);
    EXPECT_EQ(ssh_config_path(), profile / ".ssh" / "config");
    EXPECT_EQ(ssh_config_aliases(), Strings{"fromprofile"});
}

TEST(SshSafeName, RefusesWhatCouldBecomeAnOptionOrSplit)
{
    for (const std::string& ok : {std::string("web"), std::string("u@db.example:x"), std::string("*.corp"),
                                  std::string("h\xc3\xa9te"), std::string("a-b")})
        EXPECT_TRUE(is_safe_ssh_name(ok)) << ok;
    const std::vector<std::string> refused = {
        "", "-oProxyCommand=x", "-", "a b", "a\tb", "a\nb", std::string("a\0b", 3), "a\x01", "a\x7f",
        "a\xc2\x85" "b", "a\xc2\x9b" "b", "a\xc2\xa0" "b", "a\xe3\x80\x80" "b", "a\xe2\x80\xa8", "\xff",
        "a\xc3"};
    for (const std::string& bad : refused)
        EXPECT_FALSE(is_safe_ssh_name(bad)) << "'" << bad << "'";
}

TEST(SshMasterHint, NamesTheDestination)
{
    EXPECT_EQ(ensure_master_hint("web"),
              "SSH master for web is not connected. Open the login terminal (and enter your password once).");
    EXPECT_EQ(ensure_master_hint("u@db"),
              "SSH master for u@db is not connected. Open the login terminal (and enter your password once).");
}

using SshHostInfoIntegration = SshConfigFixture;

TEST_F(SshHostInfoIntegration, RealSshResolvesAPlainName)
{
    const std::string name = "plimo-lookup-test.invalid";
    const SshHostInfo info = ssh_host_info("  " + name + "\t");
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.at("hostname"), name);
    EXPECT_EQ(info.at("port"), "22");
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(info.at("user"), pw->pw_name);
    for (const auto& [key, value] : info) {
        EXPECT_TRUE(key == "hostname" || key == "user" || key == "port" || key == "identityfile" ||
                    key == "proxyjump")
            << key;
        EXPECT_FALSE(value.empty()) << key;
    }

    const json::object ui = ssh_config_for_ui(name);
    Strings keys;
    for (const auto& member : ui) {
        keys.emplace_back(member.key());
        EXPECT_TRUE(member.value().is_string()) << member.key();
    }
    EXPECT_EQ(keys, (Strings{"hostname", "user", "port", "identity", "proxyjump"}));
    EXPECT_EQ(ui.at("hostname").as_string(), name);
    EXPECT_EQ(ui.at("port").as_string(), "22");
}

TEST_F(SshHostInfoIntegration, RefusedAliasStartsNothing)
{
    const fs::path marker = tmp_.path() / "ran";
    fake_ssh("touch '" + marker.string() + "'\necho hostname evil");
    for (const std::string& alias : {std::string("   "), std::string(""), std::string("-oProxyCommand=x"),
                                     std::string("-G"), std::string("a b"), std::string("web\n-oX=y"),
                                     std::string("we\x1b" "b"), std::string("we\0b", 4), std::string("\xff")}) {
        EXPECT_EQ(ssh_host_info(alias), SshHostInfo{}) << "'" << alias << "'";
        EXPECT_EQ(ssh_config_for_ui(alias), json::object{}) << "'" << alias << "'";
    }
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SshHostInfoIntegration, AliasComesAfterDoubleDashAndStdinIsEmpty)
{
    const fs::path args = tmp_.path() / "args";
    fake_ssh("printf '%s\\n' \"$@\" > '" + args.string() + "'\n"
             "[ -z \"$(cat)\" ] || exit 3\n"
             "echo hostname h");
    EXPECT_EQ(ssh_host_info(" web "), (SshHostInfo{{"hostname", "h"}}));
    std::ifstream in(args);
    Strings argv;
    for (std::string line; std::getline(in, line);)
        argv.push_back(line);
    EXPECT_EQ(argv, (Strings{"-G", "--", "web"}));
}

TEST_F(SshHostInfoIntegration, KeepsTheFirstNonEmptyValueOfTheKnownKeys)
{
    fake_ssh("printf '%s\\n' 'host web' 'user' 'hostname 10.0.0.1' 'HostName upper.example'"
             " '  identityfile ~/.ssh/id_rsa  ' 'identityfile ~/.ssh/id_ed25519' 'user  two  spaces'"
             " 'forwardagent no' 'proxycommand nc %h %p' 'noseparator'\n"
             "printf 'proxyjump j\\xff\\r\\n'");
    const SshHostInfo want = {{"hostname", "10.0.0.1"},
                              {"identityfile", "~/.ssh/id_rsa"},
                              {"user", " two  spaces"},
                              {"proxyjump", "j\xef\xbf\xbd"}};
    EXPECT_EQ(ssh_host_info("web"), want);
    const json::object ui = ssh_config_for_ui("web");
    EXPECT_EQ(ui, (json::object{{"hostname", "10.0.0.1"},
                                {"user", " two  spaces"},
                                {"port", "22"},
                                {"identity", "~/.ssh/id_rsa"},
                                {"proxyjump", "j\xef\xbf\xbd"}}));
}

TEST_F(SshHostInfoIntegration, MissingValuesGetTheirDefaults)
{
    fake_ssh("echo 'user alice'");
    EXPECT_EQ(ssh_config_for_ui("web"), (json::object{{"hostname", ""},
                                                      {"user", "alice"},
                                                      {"port", "22"},
                                                      {"identity", ""},
                                                      {"proxyjump", ""}}));
    // Output with none of the keys is an empty result.
    fake_ssh("echo 'forwardagent no'");
    EXPECT_EQ(ssh_config_for_ui("web"), json::object{});
}

TEST_F(SshHostInfoIntegration, FailingOrMissingSshGivesTheEmptyResult)
{
    fake_ssh("echo 'hostname h'\necho 'bad config' >&2\nexit 255");
    EXPECT_EQ(ssh_host_info("web"), SshHostInfo{});
    EXPECT_EQ(ssh_config_for_ui("web"), json::object{});

    ::setenv("PATH", (tmp_.path() / "nowhere").c_str(), 1);
    EXPECT_EQ(ssh_host_info("web"), SshHostInfo{});
}

TEST_F(SshHostInfoIntegration, OverdueSshIsKilledWithItsGroup)
{
    process_test::become_subreaper();
    const fs::path pids = tmp_.path() / "pids";
    fake_ssh("echo 'hostname h'\nsleep 30 &\necho $$ $! > '" + pids.string() + ".new'\n"
             "mv '" + pids.string() + ".new' '" + pids.string() + "'\nsleep 30");
    EXPECT_EQ(ssh_host_info("web", {.timeout = 1000ms}), SshHostInfo{});

    // On a machine too slow to start the stand-in within the time-out there
    // is nothing more to look at.
    if (!fs::exists(pids))
        return;
    std::ifstream in(pids);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<int> found = process_test::parse_pids(text);
    ASSERT_EQ(found.size(), 2u) << text;
    EXPECT_FALSE(process_test::proc_stat(found[0])) << "ssh stand-in not reaped";
    // The background sleep died with the group: either it came to this
    // subreaper as a killed orphan, or its parent reaped it before dying.
    const std::optional<int> orphan = process_test::reap_orphan(found[1]);
    EXPECT_TRUE(orphan ? *orphan == -SIGKILL : !process_test::proc_stat(found[1])) << "its child outlived it";
}

} // namespace
