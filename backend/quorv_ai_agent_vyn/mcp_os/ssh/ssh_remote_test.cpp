#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <set>
#include <thread>
#include <unordered_map>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/event_flag.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace quorv_ai_agent_vyn::mcp_os;
using namespace std::chrono_literals;
using ssh_test::ScopedEnv;
using ssh_test::SshdFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

/// A state directory of its own for the descriptor tests.
class SshHostTest : public ::testing::Test {
protected:
    process_test::TempDir tmp;
    fs::path state = tmp.path() / "state";
    ScopedEnv data_dir{"PLIMO_DATA_DIR", state.string()};

    std::string control_path(const std::string& name) const
    {
        return "ControlPath=\"" + (state / "ssh" / "ctrl" / name).string() + "\"";
    }
};

// --- Descriptor ------------------------------------------------------------------

TEST_F(SshHostTest, RefusesWhatCouldBecomeAnOptionOrSplitIntoWords)
{
    struct Case {
        SshHostFields fields;
        std::string message; // empty: only the kind is checked
    };
    const Case cases[] = {
        {{.host = ""}, "ssh host required"},
        {{.host = "   "}, "ssh host required"},
        {{.host = "-oProxyCommand=x"}, "ssh host refused: '-oProxyCommand=x' starts with '-'"},
        {{.host = "a b"}, "ssh host refused: 'a b' holds white space, a control character or invalid UTF-8"},
        {{.host = " h "}, ""},          // surrounding blanks are refused too, not trimmed
        {{.host = "h\x01"}, ""},        // control character
        {{.host = "h\xc2\xa0x"}, ""},   // no-break space
        {{.host = "h\xff"}, ""},         // not UTF-8
        {{.host = "h", .user = "-l"}, "ssh user refused: '-l' starts with '-'"},
        {{.host = "h", .user = "a b"}, ""},
        {{.host = "h", .user = "   "}, ""},
        {{.host = "h", .port = -1}, "ssh port out of range: -1"},
        {{.host = "h", .port = 70000}, "ssh port out of range: 70000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields.host + "|" + c.fields.user + "|" + std::to_string(c.fields.port));
        try {
            SshHost host(c.fields);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidSshHostError& e) {
            if (!c.message.empty()) {
                EXPECT_EQ(e.what(), c.message);
            }
        }
    }
    EXPECT_THROW(SshHost({.host = "h", .remote_path = "/a\nb"}), InvalidRemotePathError);
    EXPECT_THROW(SshHost({.host = "h", .remote_path = std::string("/a\0b", 4)}), InvalidRemotePathError);
}

TEST_F(SshHostTest, ModeDestinationAndPortOption)
{
    struct Case {
        SshHostFields fields;
        bool via_config;
        std::string destination;
        std::vector<std::string> port_args; // the tail after the option pairs
    };
    const Case cases[] = {
        {{.host = "host"}, true, "host", {}},
        {{.host = "host", .user = "user"}, false, "user@host", {}},
        {{.host = "host", .port = 2222}, false, "host", {"-p", "2222"}},
        {{.host = "host", .user = "user", .port = 2222, .via_config = true}, true, "host", {}},
        {{.host = "host", .user = "u", .port = 0}, false, "u@host", {}}, // 0: the configuration's port
        {{.host = "host", .port = 0}, false, "host", {}},
        {{.host = "host", .port = 22, .via_config = false}, false, "host", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination + ":" + std::to_string(c.fields.port));
        SshHost host(c.fields);
        EXPECT_EQ(host.via_config(), c.via_config);
        EXPECT_EQ(host.destination(), c.destination);
        auto args = host.base_args(Batch::No);
        ASSERT_EQ(args.size(), 10 + c.port_args.size());
        EXPECT_EQ(std::vector<std::string>(args.begin() + 10, args.end()), c.port_args);
    }
}

TEST_F(SshHostTest, ControlSocketNamesHashUserHostAndPort)
{
    SshHost plain({.host = "host"});
    EXPECT_EQ(plain.control_dir(), state / "ssh" / "ctrl");
    EXPECT_EQ(plain.control_socket(), state / "ssh" / "ctrl" / "34fdc2ad2e0aa093fbcf.sock");
    EXPECT_EQ(SshHost({.host = "host", .user = "user", .port = 2222}).control_socket().filename(),
              "48c6cce05b91757014d7.sock");
    // via_config changes neither the key nor the name.
    EXPECT_EQ(SshHost({.host = "host", .user = "user", .port = 2222, .via_config = true}).control_socket().filename(),
              "48c6cce05b91757014d7.sock");
    EXPECT_FALSE(fs::exists(state)) << "the properties create nothing";
}

TEST_F(SshHostTest, BaseArgsInBatchModeAreTheSixOptionPairs)
{
    EXPECT_THAT(SshHost({.host = "host"}).base_args(Batch::Yes),
                ElementsAre("-o", control_path("34fdc2ad2e0aa093fbcf.sock"), "-o", "ControlPersist=1800", "-o",
                            "ConnectTimeout=10", "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=4", "-o",
                            "BatchMode=yes"));
}

TEST_F(SshHostTest, ControlPathStaysOneValueWhateverTheStateDirectoryHolds)
{
    ScopedEnv odd("PLIMO_DATA_DIR", "/tmp/a b/100%/q\"uo\\te");
    EXPECT_EQ(SshHost({.host = "host"}).base_args()[1],
              "ControlPath=\"/tmp/a b/100%%/q\\\"uo\\\\te/ssh/ctrl/34fdc2ad2e0aa093fbcf.sock\"");
}

TEST_F(SshHostTest, FromRegistryRows)
{
    struct Case {
        const char* row;
        std::string user;
        int port;
        std::string remote_path;
        bool via_config;
    };
    const Case cases[] = {
        {R"({"host": "h"})", "", 22, "", true},
        {R"({"host": "h", "port": "0"})", "", 0, "", true},  // text "0" is a value
        {R"({"host": "h", "port": 0})", "", 22, "", true},   // the number 0 is "unset"
        {R"({"host": "h", "port": null, "user": null, "remote_path": false})", "", 22, "", true},
        {R"({"host": "h", "port": "2222", "remote_path": "/srv/app"})", "", 2222, "/srv/app", false},
        {R"({"type": "local", "host": "h", "user": "u", "port": 22})", "u", 22, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        SshHost host = SshHost::from_registry(json::parse(c.row).as_object());
        EXPECT_EQ(host.host(), "h");
        EXPECT_EQ(host.user(), c.user);
        EXPECT_EQ(host.port(), c.port);
        EXPECT_EQ(host.remote_path(), c.remote_path);
        EXPECT_EQ(host.via_config(), c.via_config);
    }
    const std::pair<const char*, std::string> refused[] = {
        {R"({})", "ssh host required"},
        {R"({"host": "h", "port": "abc"})",
         "ssh port is not a whole number: invalid literal for int() with base 10: 'abc'"},
        {R"({"host": "h", "port": 70000})", "ssh port out of range: 70000"},
        {R"({"host": "-oProxyCommand=x"})", "ssh host refused: '-oProxyCommand=x' starts with '-'"},
    };
    for (const auto& [row, message] : refused) {
        SCOPED_TRACE(row);
        try {
            (void)SshHost::from_registry(json::parse(row).as_object());
            ADD_FAILURE() << "accepted";
        } catch (const InvalidSshHostError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

TEST_F(SshHostTest, ToRegistryRoundTrips)
{
    EXPECT_EQ(json::serialize(SshHost({.host = "h", .remote_path = "/r"}).to_registry()),
              R"({"type":"ssh","host":"h","remote_path":"/r"})");
    auto row = SshHost({.host = "h", .via_config = false}).to_registry();
    EXPECT_EQ(json::serialize(row), R"({"type":"ssh","host":"h","remote_path":"","port":22})");
    EXPECT_TRUE(SshHost::from_registry(row).via_config());
    EXPECT_EQ(json::serialize(SshHost({.host = "h", .user = "u", .port = 2}).to_registry()),
              R"({"type":"ssh","host":"h","remote_path":"","port":2,"user":"u"})");
}

TEST_F(SshHostTest, RegistryRowsOfOtherTypesHaveNoHost)
{
    struct Case {
        const char* row;
        std::optional<std::string> destination;
    };
    const Case cases[] = {
        {R"({"host":"h"})", std::nullopt},
        {R"({"type":"local","host":"h"})", std::nullopt},
        {R"({"type":null,"host":"h"})", std::nullopt},
        {R"({"type":" SSH\t","host":"h"})", "h"},
        {R"({"type":"ssh","host":"h","user":"u","port":2222})", "u@h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        const std::optional<SshHost> host = remote_for_registry_row(json::parse(c.row).as_object());
        ASSERT_EQ(host.has_value(), c.destination.has_value());
        if (host) {
            EXPECT_EQ(host->destination(), *c.destination);
        }
    }
    EXPECT_THROW((void)remote_for_registry_row(json::parse(R"({"type":"ssh","host":"  "})").as_object()),
                 std::invalid_argument);
    EXPECT_EQ(ensure_master_hint(SshHost({.host = "db", .user = "u", .port = 2})),
              "SSH master for u@db is not connected. Open the login terminal (and enter your password once).");
}

TEST_F(SshHostTest, ValuesCompareAndHash)
{
    SshHost a({.host = "h", .user = "u"});
    std::unordered_map<SshHost, int> seen{{a, 1}};
    EXPECT_EQ(seen.count(SshHost({.host = "h", .user = "u"})), 1u);
    EXPECT_EQ(seen.count(SshHost({.host = "h", .user = "u", .via_config = true})), 0u);
    EXPECT_LT(SshHost({.host = "a"}), SshHost({.host = "b"}));
}

// --- Command lines ----------------------------------------------------------------

TEST_F(SshHostTest, LoginCommandStartsAMasterAndMakesAPrivateControlDirectory)
{
    SshConnection conn(SshHost({.host = "host"}));
    const std::string socket = (state / "ssh" / "ctrl" / "34fdc2ad2e0aa093fbcf.sock").string();
    EXPECT_EQ(conn.login_command(),
              "ssh -o 'ControlPath=\"" + socket + "\"' -o ControlPersist=1800 -o ConnectTimeout=10"
              " -o ServerAliveInterval=15 -o ServerAliveCountMax=4 -M -N -o ControlPersist=1800"
              " -o ExitOnForwardFailure=yes -- host");
    for (const fs::path& dir : {state / "ssh", state / "ssh" / "ctrl"}) {
        struct ::stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
    }
}

TEST_F(SshHostTest, InteractiveCommandQuotesTheRemoteLine)
{
    SshConnection conn(SshHost({.host = "h", .user = "u", .port = 2222}));
    EXPECT_THAT(conn.interactive_command(), ::testing::EndsWith(" -p 2222 -tt -- u@h 'bash -l'"));
    EXPECT_THAT(conn.interactive_command("/srv/app"), ::testing::EndsWith(" -tt -- u@h 'cd /srv/app && bash -l'"));
    EXPECT_THAT(conn.interactive_command("/home/a b"),
                ::testing::EndsWith(" -tt -- u@h 'cd '\"'\"'/home/a b'\"'\"' && bash -l'"));
    EXPECT_THAT(conn.interactive_command(), Not(HasSubstr("BatchMode")));
    EXPECT_THAT(conn.interactive_command(), Not(HasSubstr(" -M ")));
}

TEST(SshPathForwarding, ConnectionPathOperationsAreThePathArithmetic)
{
    EXPECT_EQ(SshConnection::normpath("a/../../b/"), "/b");
    EXPECT_EQ(SshConnection::join("/srv/app/", "../etc"), "/srv/etc");
    EXPECT_EQ(SshConnection::relpath("/srv/app/src/a.c", "/srv/app"), "src/a.c");
    EXPECT_EQ(SshConnection::relpath("/srv/application", "/srv/app"), std::nullopt);
}

TEST(OpensshVersion, NumbersFromBanners)
{
    using V = std::optional<std::pair<int, int>>;
    EXPECT_EQ(openssh_version_number("OpenSSH_9.2p1 Debian-2+deb12u6, OpenSSL 3.0.19"), V({9, 2}));
    EXPECT_EQ(openssh_version_number("OpenSSH_8.6p1"), V({8, 6}));
    EXPECT_EQ(openssh_version_number("OpenSSH-10.0"), V({10, 0}));
    EXPECT_EQ(openssh_version_number("OpenSSH 9.2, OpenSSH_for_Windows, OpenSSH_7.9p1"), V({7, 9}));
    EXPECT_EQ(openssh_version_number("OpenSSH_"), std::nullopt);
    EXPECT_EQ(openssh_version_number("OpenSSH_9"), std::nullopt);
    EXPECT_EQ(openssh_version_number(""), std::nullopt);
    EXPECT_TRUE(ssh_supports_control_master("garbage"));
}

// --- Client probes against fake clients -----------------------------------------------

TEST(SshProbeIntegration, VersionBannerFromEitherStream)
{
    process_test::TempDir tmp;
    ScopedEnv path("PATH", tmp.path().string());
    EXPECT_EQ(ssh_version(), "") << "no ssh on PATH";
    tmp.write("ssh", "#!/bin/sh\necho '  OpenSSH_9.9p1, LibreSSL 3.3 '\n", fs::perms::owner_all);
    EXPECT_EQ(ssh_version(), "OpenSSH_9.9p1, LibreSSL 3.3");
    tmp.write("ssh", "#!/bin/sh\necho on-stdout; echo 'OpenSSH_8.6p1' >&2\n", fs::perms::owner_all);
    EXPECT_EQ(ssh_version(), "OpenSSH_8.6p1");
    tmp.write("ssh", "#!/bin/sh\nexit 3\n", fs::perms::owner_all);
    EXPECT_EQ(ssh_version(), "");
}

// --- Against the fixture sshd ------------------------------------------------------------

class SshRemoteIntegration : public ssh_test::ConnectedSsh {};

/// Children of this process (zombies included) named ssh.
std::set<int> ssh_children()
{
    std::set<int> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const int pid = std::atoi(entry.path().filename().c_str());
        auto st = process_test::proc_stat(pid);
        if (st && st->ppid == ::getpid() && ssh_test::slurp(entry.path() / "comm") == "ssh\n")
            found.insert(pid);
    }
    return found;
}

/// Every operation once, for the "not connected" checks.
std::vector<std::pair<std::string, std::function<void(const SshConnection&)>>> every_operation()
{
    return {
        {"run", [](const SshConnection& c) { (void)c.run("true"); }},
        {"check", [](const SshConnection& c) { (void)c.check("true"); }},
        {"read_bytes", [](const SshConnection& c) { (void)c.read_bytes("/etc/hostname"); }},
        {"write_bytes", [](const SshConnection& c) { c.write_bytes("/tmp/x", "x"); }},
        {"mkdir_p", [](const SshConnection& c) { c.mkdir_p("/tmp/x"); }},
        {"rm", [](const SshConnection& c) { c.rm("/tmp/x"); }},
        {"rmdir", [](const SshConnection& c) { c.rmdir("/tmp/x"); }},
        {"rename", [](const SshConnection& c) { c.rename("/tmp/x", "/tmp/y"); }},
        {"test", [](const SshConnection& c) { (void)c.test("/tmp"); }},
        {"stat", [](const SshConnection& c) { (void)c.stat("/tmp"); }},
        {"listdir", [](const SshConnection& c) { (void)c.listdir("/tmp"); }},
        {"listdir_full", [](const SshConnection& c) { (void)c.listdir_full("/tmp"); }},
        {"read_head_many", [](const SshConnection& c) { (void)c.read_head_many({{"a", "/etc/hostname"}}); }},
        {"stat_many", [](const SshConnection& c) { (void)c.stat_many("/tmp"); }},
    };
}

TEST(SshNotConnectedIntegration, BeforeTheMasterEveryOperationFailsWithoutStartingAnything)
{
    SshdFixture sshd;
    SshConnection conn(SshHost({.host = std::string(SshdFixture::ALIAS)}));
    EXPECT_FALSE(conn.is_master_alive());
    for (const auto& [name, op] : every_operation()) {
        SCOPED_TRACE(name);
        try {
            op(conn);
            ADD_FAILURE() << "no error";
        } catch (const SshNotConnectedError& e) {
            EXPECT_EQ(e.what(), std::string("SSH master is not connected \u2014 re-open the login terminal"));
        }
    }
    EXPECT_EQ(sshd.client_calls(), std::vector<std::string>{});
}

TEST(SshNotConnectedIntegration, StaleSocketInBatchModeFailsInsteadOfPrompting)
{
    // A socket file with no master behind it: ssh falls back to a direct
    // connection, which batch mode refuses instead of asking for a password.
    SshdFixture sshd;
    sshd.add_alias({.name = "plimo-nokey", .key = quorv_ai_agent_vyn::common::testing::ClientKey::None});
    SshConnection conn(SshHost({.host = "plimo-nokey"}));
    (void)conn.login_command(); // creates the control directory
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string socket = conn.host_cfg().control_socket().string();
        ASSERT_LT(socket.size(), sizeof addr.sun_path);
        std::copy(socket.begin(), socket.end(), addr.sun_path);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    EXPECT_THROW((void)conn.run("true", {.input_bytes = ""}), SshNotConnectedError);
    EXPECT_THROW((void)conn.read_bytes("/etc/hostname"), SshNotConnectedError);
    EXPECT_THROW((void)conn.test("/"), SshNotConnectedError);
    EXPECT_FALSE(conn.is_master_alive());
}

std::string file_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::size_t accepted_logins(const SshdFixture& sshd)
{
    const std::string log = file_text(sshd.dir() / "sshd.log");
    std::size_t n = 0;
    for (auto at = log.find("Accepted "); at != std::string::npos; at = log.find("Accepted ", at + 1)) ++n;
    return n;
}

TEST(SshMasterKilledIntegration, NoOperationLogsInByItselfAndTheLoginCommandStartsAMasterOverTheStaleSocket)
{
    // The fixture's key logs in without a prompt, so a child that fell back
    // to a connection of its own would log in: the server's log shows it.
    SshdFixture sshd;
    SshConnection conn(SshHost({.host = std::string(SshdFixture::ALIAS)}));
    const fs::path socket = conn.host_cfg().control_socket();
    std::mutex heard_mutex;
    std::vector<bool> heard;
    MasterStateSubscription watch([&](const fs::path& at, bool alive) {
        if (at != socket) return;
        std::lock_guard lock(heard_mutex);
        heard.push_back(alive);
    });
    sshd.open_master(conn.login_command(), socket);
    ASSERT_EQ(conn.run("echo up").out, "up\n");
    const fs::path remote = sshd.remote_home() / "note.txt";
    conn.write_bytes(remote.string(), "before");

    const int master = sshd.master_pid(socket);
    ASSERT_GT(master, 0);
    ASSERT_EQ(::kill(master, SIGKILL), 0);
    for (int i = 0; i < 1000 && ::kill(master, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(fs::symlink_status(socket))) << "SIGKILL leaves the socket behind";
    const std::size_t logins = accepted_logins(sshd);
    const std::size_t calls = sshd.client_calls().size();

    for (const auto& [name, op] : every_operation()) {
        SCOPED_TRACE(name);
        EXPECT_THROW(op(conn), SshNotConnectedError);
    }
    EXPECT_THROW((void)conn.read_bytes(remote.string()), SshNotConnectedError);
    EXPECT_FALSE(conn.is_master_alive());
    EXPECT_EQ(accepted_logins(sshd), logins) << file_text(sshd.dir() / "sshd.log");
    EXPECT_EQ(sshd.client_calls().size(), calls) << "a socket nobody listens on starts no child";

    // A master gone between the socket's test and the child's start: the
    // child finds no master and may not connect by itself either.
    std::vector<std::string> argv{"ssh"};
    for (const auto& arg : conn.host_cfg().base_args(Batch::Yes)) argv.push_back(arg);
    for (std::string_view arg : {"-o", "ControlMaster=no", "-o", "ProxyCommand=false", "--"}) argv.emplace_back(arg);
    argv.push_back(conn.host_cfg().destination());
    argv.emplace_back("true");
    const auto direct = quorv_ai_agent_vyn::common::run({.argv = argv}, {.timeout = 30s});
    EXPECT_EQ(direct.returncode, 255);
    EXPECT_EQ(accepted_logins(sshd), logins);

    // The login command clears the stale socket; its master listens there.
    sshd.open_master(conn.login_command(), socket);
    EXPECT_TRUE(conn.is_master_alive());
    EXPECT_EQ(conn.run("echo back").out, "back\n");
    EXPECT_EQ(accepted_logins(sshd), logins + 1) << "one login: the new master's";
    EXPECT_EQ(file_text(remote), "before");
    std::lock_guard lock(heard_mutex);
    EXPECT_EQ(heard, (std::vector<bool>{false, true})) << "lost once, back once";
}

TEST_F(SshRemoteIntegration, MasterLivenessIsCachedAndStopEndsIt)
{
    const fs::path socket = conn.host_cfg().control_socket();
    EXPECT_THAT(socket.string(), HasSubstr("state dir")) << "the state directory holds a blank";
    const auto checks = [&] {
        std::size_t n = 0;
        for (const auto& line : sshd.client_calls())
            n += line.find("-O check") != std::string::npos ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(conn.is_master_alive());
    EXPECT_TRUE(SshConnection(conn.host_cfg()).is_master_alive());
    EXPECT_LE(checks(), 1u) << "two checks within the cache time start at most one ssh";

    conn.stop_master();
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_THROW((void)conn.run("true"), SshNotConnectedError);
}

TEST_F(SshRemoteIntegration, LivenessCacheKeepsDescriptorsWithOneDestinationApart)
{
    // Same destination, different sockets: one has a master, the other not.
    SshConnection explicit_port(SshHost({.host = "127.0.0.1", .user = sshd.user(), .port = sshd.port()}));
    SshConnection config_port(SshHost({.host = "127.0.0.1", .user = sshd.user(), .port = 0}));
    ASSERT_EQ(explicit_port.host_cfg().destination(), config_port.host_cfg().destination());
    sshd.open_master(explicit_port.login_command(), explicit_port.host_cfg().control_socket());
    EXPECT_TRUE(explicit_port.is_master_alive());
    EXPECT_FALSE(config_port.is_master_alive());
    // Explicit mode reaches the port given with -p, for commands and transfers.
    EXPECT_EQ(explicit_port.run("echo ok").out, "ok\n");
    explicit_port.write_bytes(at("via-port"), "p");
    EXPECT_EQ(ssh_test::slurp(remote / "via-port"), "p");
}

TEST_F(SshRemoteIntegration, RunReturnsStatusAndBothStreams)
{
    auto result = conn.run("echo out; echo err >&2; exit 3");
    EXPECT_EQ(result.returncode, 3);
    EXPECT_EQ(result.out, "out\n");
    EXPECT_EQ(result.err, "err\n");
    EXPECT_FALSE(conn.check("false"));
    EXPECT_TRUE(conn.check("true"));

    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    EXPECT_EQ(conn.run("cat", {.input_bytes = bytes}).out, bytes);
    EXPECT_EQ(conn.run("cat; echo end", {.input_bytes = ""}).out, "end\n");
    EXPECT_EQ(conn.run("cat; echo end").out, "end\n") << "no input: the null device";
}

TEST_F(SshRemoteIntegration, ExitStatus255IsAConnectionError)
{
    try {
        (void)conn.run("exit 255");
        ADD_FAILURE() << "no error";
    } catch (const SshNotConnectedError&) {
        ADD_FAILURE() << "not a connection refusal";
    } catch (const SshError& e) {
        EXPECT_STREQ(e.what(), "ssh connection failed");
    }
    EXPECT_THROW((void)conn.run("echo 'Connection refused' >&2; exit 255"), SshNotConnectedError);
    try {
        (void)conn.run("printf 'bad \\377 byte' >&2; exit 255");
        ADD_FAILURE() << "no error";
    } catch (const SshError& e) {
        EXPECT_STREQ(e.what(), "bad \xef\xbf\xbd byte");
    }
}

TEST_F(SshRemoteIntegration, AMasterThatExitsDuringTheCommandIsNotConnected)
{
    // ssh then ends with 255 and says nothing; the socket is gone with it.
    const fs::path started = remote / "started";
    std::thread stopper([&] {
        for (int i = 0; i < 1000 && !fs::exists(started); ++i)
            std::this_thread::sleep_for(10ms);
        sshd.stop_master(conn.host_cfg().control_socket());
    });
    EXPECT_THROW((void)conn.run("touch " + quorv_ai_agent_vyn::common::shlex_quote(started.string()) + "; sleep 10"),
                 SshNotConnectedError);
    stopper.join();
    EXPECT_TRUE(fs::exists(started));
}

TEST_F(SshRemoteIntegration, TimeOutKillsTheCommandsProcessGroupOnBothSides)
{
    const fs::path pids = remote / "pids";
    // The padding makes the command longer than the message keeps.
    // The login shell, a child shell and its child each write their pid.
    const std::string q = quorv_ai_agent_vyn::common::shlex_quote(pids.string());
    const std::string command = "echo $$ >> " + q + "; sh -c 'sleep 60 & echo $! >> \"$1\"; wait' sh " + q
                                + " & echo $! >> " + q + "; wait # " + std::string(100, 'x');
    const std::set<int> ssh_children_before = ssh_children();
    try {
        (void)conn.run(command, {.timeout = 2s});
        ADD_FAILURE() << "no time-out";
    } catch (const SshError& e) {
        EXPECT_EQ(e.what(), "ssh command timed out: " + quorv_ai_agent_vyn::common::cp_truncate(command, 120));
    }
    EXPECT_EQ(ssh_children(), ssh_children_before) << "the local client was reaped";
    auto started = process_test::parse_pids(ssh_test::slurp(pids));
    ASSERT_EQ(started.size(), 3u) << "the command had started all three processes";
    for (int pid : started) {
        bool gone = false;
        for (int step = 0; step < 500 && !gone; ++step) {
            auto st = process_test::proc_stat(pid);
            gone = !st || st->state == 'Z';
            if (!gone)
                std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(gone) << "remote process " << pid << " survived";
    }
}

TEST_F(SshRemoteIntegration, AStoppedOrTimedOutCommandIsEndedOnTheHostHoweverItRuns)
{
    // Each command runs in `remote`, so its process is told apart from every
    // other one of that command line on the machine.
    struct Case {
        const char* command;
        const char* process; // what must be gone once the run has ended
        bool stop;           // ended by the stop flag, else by a time-out of 2 s
        const char* on_term; // a file the command writes when SIGTERM reaches it
    } cases[] = {
        {"exec sleep 613", "sleep 613", true, nullptr},
        {"exec sleep 613", "sleep 613", false, nullptr},
        // The login shell may exec the last command of its line by itself.
        {"sleep 613", "sleep 613", false, nullptr},
        {"sleep 614 & wait", "sleep 614", true, nullptr},
        // SIGTERM comes first, so the command can clean up...
        {"trap 'touch cleaned; exit' TERM; sleep 615 & wait", "sleep 615", true, "cleaned"},
        // ...and what ignores it gets SIGKILL after the grace.
        {"trap '' TERM; exec sleep 616", "sleep 616", false, nullptr},
    };
    const std::string cd = "cd " + quorv_ai_agent_vyn::common::shlex_quote(remote.string()) + " || exit 1\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + (c.stop ? ", stopped" : ", timed out"));
        ssh_test::HostLeftovers leftovers{remote, c.process};
        fs::remove(remote / "cleaned");
        quorv_ai_agent_vyn::common::EventFlag stop;
        const bool seen = ssh_test::end_while_watched(remote, c.process, c.stop, stop, [&] {
            (void)conn.run(cd + c.command, {.timeout = c.stop ? 60s : 2s, .stop = &stop});
        });
        EXPECT_TRUE(seen) << "the command never ran";
        EXPECT_TRUE(ssh_test::host_processes_end(remote, c.process)) << c.process << " survived on the host";
        if (c.on_term != nullptr)
            EXPECT_TRUE(fs::exists(remote / c.on_term)) << "SIGTERM never reached the command";
    }
}

TEST_F(SshRemoteIntegration, TheCommandTextCannotChangeWhatRunsAroundIt)
{
    // Unbalanced parentheses, a trailing comment, a line break, quotes and a
    // here-document: each reaches the shell as the command's own text, with
    // standard input and the exit status as if it ran alone.
    struct Case {
        std::string command;
        std::optional<std::string> input;
        int returncode;
        std::string out;
    } cases[] = {
        {"echo 'a)'; echo \"b(\" # ) trailing", std::nullopt, 0, "a)\nb(\n"},
        {"echo one\necho two; exit 4", std::nullopt, 4, "one\ntwo\n"},
        {"cat <<'EOF'\n$HOME ')\nEOF", std::nullopt, 0, "$HOME ')\n"},
        {"read line; echo \"[$line]\"", "given\n", 0, "[given]\n"},
        {"echo x )", std::nullopt, 2, ""}, // the shell's own syntax error, nothing else
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        RemoteResult result = conn.run(c.command, {.input_bytes = c.input});
        EXPECT_EQ(result.returncode, c.returncode);
        EXPECT_EQ(result.out, c.out);
        if (c.returncode == 2)
            EXPECT_THAT(result.err, HasSubstr("syntax error"));
    }
}

TEST_F(SshRemoteIntegration, BadRemotePathsAreRefusedBeforeAnythingRuns)
{
    const std::size_t before = sshd.client_calls().size();
    const std::string bad[] = {"/tmp/a\nb", std::string("/tmp/a\0b", 8), "/tmp/a\rb"};
    for (const auto& path : bad) {
        EXPECT_THROW((void)conn.read_bytes(path), InvalidRemotePathError);
        EXPECT_THROW(conn.write_bytes(path, "x"), InvalidRemotePathError);
        EXPECT_THROW(conn.mkdir_p(path), InvalidRemotePathError);
        EXPECT_THROW(conn.rm(path), InvalidRemotePathError);
        EXPECT_THROW(conn.rename("/tmp/ok", path), InvalidRemotePathError);
        EXPECT_THROW((void)conn.test(path), InvalidRemotePathError);
        EXPECT_THROW((void)conn.stat(path), InvalidRemotePathError);
        EXPECT_THROW((void)conn.listdir_full(path), InvalidRemotePathError);
    }
    // The batched heads carry their paths as shell words on standard input:
    // only a NUL byte cannot travel.
    EXPECT_THROW((void)conn.read_head_many({{"n", bad[1]}}), InvalidRemotePathError);
    EXPECT_THROW((void)conn.run(std::string("echo \0", 6)), SshError);
    EXPECT_EQ(sshd.client_calls().size(), before);
}

TEST_F(SshRemoteIntegration, DotDotIsFoldedBeforeThePathReachesTheHost)
{
    ssh_test::spit(remote / "file", "content");
    fs::create_directories(remote / "sub");
    EXPECT_EQ(conn.read_bytes(at("sub/../../remote files/./file")), "content");
    try {
        (void)conn.read_bytes(at("sub/../missing"));
        ADD_FAILURE() << "no error";
    } catch (const RemoteNotFoundError& e) {
        EXPECT_EQ(e.what(), at("missing"));
    }
}

TEST_F(SshRemoteIntegration, ParallelCommandsShareTheMaster)
{
    constexpr int THREADS = 16;
    std::vector<std::string> outputs(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&, i] { outputs[i] = conn.run("echo " + std::to_string(i)).out; });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < THREADS; ++i)
        EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
    // Options end before the destination in every client command line.
    for (const auto& line : sshd.client_calls())
        EXPECT_THAT(line, HasSubstr(" -- plimo-sshd")) << line;
}

} // namespace
