#include "quorv_ai_agent_vyn/mcp_os/core/tools.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/host/env_info.hpp"
#include "quorv_ai_agent_vyn/mcp_os/jobs/jobs.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace quorv_ai_agent_vyn::mcp_os;
using namespace std::chrono_literals;
using tools_test::call;
using tools_test::process_gone;
using tools_test::text_of;
using quorv_ai_agent_vyn::common::shlex_quote;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string NOT_CONNECTED = "SSH master is not connected \u2014 re-open the login terminal";

/// The final result: `result` itself, or for a running-job envelope what
/// job_status gives once the job has left "running" (polled for at most 30 s).
json::object poll_to_end(const json::object& result)
{
    const json::object& envelope = result;
    if (!text_of(envelope).starts_with("job running: "))
        return envelope;
    const std::string id(envelope.at("structuredContent").at("job_id").as_string());
    for (int step = 0; step < 600; ++step) {
        json::object status = call("job_status", R"({"job_id": ")" + id + "\"}");
        if (status.at("structuredContent").at("status") != "running")
            return status;
        std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "job " << id << " still running";
    return {};
}

// --- Command resolution ------------------------------------------------------------

TEST(ShellCommand, EveryShapeOfCommandAndCommands)
{
    struct Case {
        const char* args;
        std::string command;
        const char* args_after; // the arguments once resolved
    } cases[] = {
        // "command" wins; "commands" is dropped with its options
        {R"({"command": " echo a ", "commands": {"command": "echo b", "cwd": "x"}})", "echo a", R"({"command":" echo a "})"},
        {R"({"commands": "  ls -l  "})", "ls -l", "{}"},
        {R"({"commands": {"command": "make", "cwd": "sub", "timeout_seconds": 300}})", "make",
         R"({"cwd":"sub","timeout_seconds":300})"},
        // "cmd" stands in for an empty "command"; an empty item and a number are dropped
        {R"({"commands": [{"cmd": " a "}, "b", {"command": "", "cwd": "x"}, 5]})", "a\nb", "{}"},
        {R"({"commands": [{"command": "c", "command": ""}]})", "", "{}"},
        // the top level wins over items, the first item over later ones
        {R"({"cwd": "top", "commands": [{"command": "a", "cwd": "one"}, {"command": "b", "cwd": "two", "env": {"A": "1"}}]})",
         "a\nb", R"({"cwd":"top","env":{"A":"1"}})"},
        {R"({"commands": [{"command": "a", "cwd": "one"}, {"command": "b", "cwd": "two"}]})", "a\nb", R"({"cwd":"one"})"},
        {R"({"command": "", "commands": {"cmd": "x", "command": null}})", "x", R"({"command":""})"},
        {R"({"commands": []})", "", "{}"},
        {R"({"commands": 7})", "", "{}"},
        {R"({"commands": null})", "", "{}"},
        {R"({"commands": [[["deep"]]]})", "", "{}"},
        {R"({"command": "   "})", "", R"({"command":"   "})"},
        {"{}", "", "{}"},
        {R"({"command": 42})", "42", R"({"command":42})"},
        {R"({"command": {"a": 1}})", "{'a': 1}", R"({"command":{"a":1}})"},
        {R"({"command": 0, "commands": "z"})", "z", R"({"command":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        json::object args = json::parse(c.args).as_object();
        EXPECT_EQ(resolve_shell_command(args), c.command);
        EXPECT_EQ(json::serialize(args), c.args_after);
    }
}

TEST(ShellCommand, LimitsAreConvertedAndClamped)
{
    struct Case {
        const char* args;
        int timeout;
        std::size_t cap;
    } cases[] = {
        {"{}", 120, 32768},
        {R"({"timeout_seconds": 0, "max_output_bytes": 0})", 120, 32768},
        {R"({"timeout_seconds": -5, "max_output_bytes": 100})", 1, 4096},
        {R"({"timeout_seconds": 10000, "max_output_bytes": 10000000})", 600, 2097152},
        {R"({"timeout_seconds": true, "max_output_bytes": true})", 1, 4096},
        {R"({"timeout_seconds": "30", "max_output_bytes": " 5000 "})", 30, 5000},
        {R"({"timeout_seconds": 7.9, "max_output_bytes": -1})", 7, 4096},
        {R"({"timeout_seconds": 5, "wait_until_exit": true})", 600, 32768},
        {R"({"timeout_seconds": 5, "wait_until_exit": "no"})", 600, 32768}, // any non-empty text is set
        {R"({"timeout_seconds": 5, "wait_until_exit": false})", 5, 32768},
        {R"({"timeout_seconds": 1e30, "max_output_bytes": "-99999999999999999999999"})", 600, 4096},
        {R"({"timeout_seconds": 18446744073709551615})", 600, 32768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const json::object args = json::parse(c.args).as_object();
        EXPECT_EQ(shell_timeout(args), c.timeout);
        EXPECT_EQ(shell_output_cap(args), c.cap);
    }
    for (const char* bad : {R"({"timeout_seconds": "abc"})", R"({"timeout_seconds": [1]})",
                            R"({"timeout_seconds": "abc", "wait_until_exit": true})"}) {
        EXPECT_ANY_THROW((void)shell_timeout(json::parse(bad).as_object())) << bad;
    }
    EXPECT_ANY_THROW((void)shell_output_cap(json::parse(R"({"max_output_bytes": {"a": 1}})").as_object()));
}

// --- Local Bash ----------------------------------------------------------------------

/// A workspace (its path holds a blank) bound as the call's root. HOME is a
/// scratch folder, so the login shells read no start-up file of the user.
class LocalBashIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root / ".plimo" / "meta");
        fs::create_directories(root / "sub");
        ssh_test::spit(root / "sub" / "file.txt", "x");
    }

    std::size_t job_count() const { return job_registry().records().size(); }

    process_test::TempDir tmp;
    ssh_test::ScopedEnv home{"HOME", tmp.path().string()};
    fs::path root = tmp.path() / "work space";
    WorkspaceRootScope bound{root};
};

TEST_F(LocalBashIntegration, ResultsOfShortCommands)
{
    const std::string sub = (root / "sub").string();
    struct Case {
        std::string args;
        std::string text;
        bool is_error;
    } cases[] = {
        {R"({"command": "echo a; echo b >&2; exit 3"})", "a\n\nb\n\n[exit_code=3]", true},
        {R"({"command": "printf a; printf b >&2; exit 3"})", "a\nb\n[exit_code=3]", true},
        {R"({"command": "echo \"$FOO $N $B\"", "env": {"FOO": "bar", "N": 5, "B": true}})", "bar 5 True\n\n[exit_code=0]",
         false},
        {R"({"command": "pwd", "cwd": ".plimo/meta"})", (root / ".plimo/meta").string() + "\n\n[exit_code=0]", false},
        {R"({"command": "pwd", "cwd": "sub/file.txt"})", sub + "\n\n[exit_code=0]", false},
        {R"({"commands": {"command": "pwd", "cwd": "sub"}})", sub + "\n\n[exit_code=0]", false},
        {R"({"command": "pwd"})", root.string() + "\n\n[exit_code=0]", false},
        {R"({"command": "sleep 5", "timeout_seconds": -5})", "[timeout after 1s]", true},
        {R"({"command": "echo done >&2; head -c 5000 /dev/zero | tr '\\0' a; sleep 5", "max_output_bytes": 100})",
         std::string(4096, 'a') + "\ndone\n\n...[output truncated after 4096 bytes, process killed]", true},
        {R"({"command": "echo \u00e9\u6f22"})", "\u00e9\u6f22\n\n[exit_code=0]", false},
        {R"({"commands": []})", "empty command", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        json::object result = call("Bash", c.args);
        EXPECT_EQ(text_of(result), c.text);
        EXPECT_EQ(result.at("isError"), c.is_error);
    }
    json::object three = call("Bash", R"({"command": "exit 3"})");
    EXPECT_EQ(three.at("structuredContent").at("exit_code"), 3);
    EXPECT_EQ(three.at("structuredContent").at("completed"), true);
}

TEST_F(LocalBashIntegration, TheWorkspaceEnvironmentFileIsSourcedFirst)
{
    ssh_test::spit(root / ".plimo" / "env.sh", "export FOO=from-env-sh\n");
    json::object result = call("Bash", R"({"command": "echo $FOO"})");
    EXPECT_EQ(text_of(result), "from-env-sh\n\n[exit_code=0]");
    fs::remove(root / ".plimo" / "env.sh");
    EXPECT_EQ(text_of(call("Bash", R"({"command": "echo \"[$FOO]\""})")), "[]\n\n[exit_code=0]");
}

TEST_F(LocalBashIntegration, ARefusedOrMissingCwdRunsNothing)
{
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(outside);
    struct Case {
        std::string cwd;
        std::string text;
    } cases[] = {
        {"../outside", "invalid cwd: path outside workspace: ../outside"},
        {outside.string(), "invalid cwd: path outside workspace: " + outside.string()},
        {".plimo", "invalid cwd: protected path: .plimo"},
        {".plimo/tmp", "invalid cwd: protected path: .plimo/tmp"},
        {"  ", "invalid cwd: empty path"},
        {"missing/deeper", "cwd not found: " + (root / "missing/deeper").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cwd);
        const std::size_t jobs = job_count();
        json::object args{{"command", "touch ran-here"}, {"cwd", c.cwd}};
        json::value value(std::move(args));
        json::object result = call_tool("Bash", value);
        EXPECT_EQ(text_of(result), c.text);
        EXPECT_EQ(result.at("isError"), true);
        EXPECT_EQ(job_count(), jobs) << "no job was started";
    }
    EXPECT_FALSE(fs::exists(outside / "ran-here"));
    EXPECT_FALSE(fs::exists(root / "ran-here"));
    EXPECT_FALSE(fs::exists(root / "missing"));
}

TEST_F(LocalBashIntegration, LongCommandsAnswerTheEnvelopeAndArePolled)
{
    json::object envelope = call("Bash", R"({"command": "sleep 2.5; echo late", "wait_until_exit": true})");
    ASSERT_EQ(text_of(envelope).rfind("job running: ", 0), 0u) << text_of(envelope);
    EXPECT_EQ(envelope.at("isError"), false);
    EXPECT_EQ(envelope.at("structuredContent").at("poll_after_ms"), 250);
    json::object done = poll_to_end(envelope);
    EXPECT_EQ(text_of(done), "late\n\n[exit_code=0]");
    EXPECT_EQ(done.at("structuredContent").at("status"), "done");

    json::object running = call("Bash", R"({"command": "echo $$; exec sleep 300"})");
    const std::string id(running.at("structuredContent").at("job_id").as_string());
    json::object cancelled = call("job_cancel", R"({"job_id": " )" + id + " \"}");
    EXPECT_EQ(text_of(cancelled), "cancelled  " + id + " ");
    EXPECT_EQ(text_of(poll_to_end(running)), "[tool interrupted: job cancelled]");
}

TEST_F(LocalBashIntegration, AnIntegerThatCannotBeReadFailsTheCall)
{
    const std::size_t jobs = job_count();
    EXPECT_ANY_THROW(call("Bash", R"({"command": "touch ran-here", "timeout_seconds": "abc"})"));
    EXPECT_ANY_THROW(call("Bash", R"({"command": "touch ran-here", "max_output_bytes": "1e3"})"));
    EXPECT_EQ(job_count(), jobs);
    EXPECT_FALSE(fs::exists(root / "ran-here"));
}

TEST_F(LocalBashIntegration, BadInputGetsAnAnswer)
{
    struct Case {
        std::string args;
        std::string text_prefix;
    } cases[] = {
        {R"({"command": 5})", "\nbash: line 1: 5: command not found"},
        {R"({"command": "echo x", "env": {"A=B": "1"}})", "spawn bash: invalid environment variable 'A=B'"},
        {R"({"command": "echo x", "env": {"": "1"}})", "spawn bash: invalid environment variable ''"},
        {R"({"command": "echo x", "env": {"A": "a\u0000b"}})", "spawn bash: invalid environment variable 'A'"},
        {R"({"command": "echo a\u0000b"})", "spawn bash: argument contains a NUL byte"},
        {R"({"command": "echo x", "env": [1, 2]})", "x\n"}, // not an object: ignored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_THAT(text_of(call("Bash", c.args)), StartsWith(c.text_prefix));
    }
    // One argument of a megabyte is more than the kernel takes for a program.
    json::value big(json::object{{"command", "echo " + std::string(1 << 20, 'x')}});
    json::object result = call_tool("Bash", big);
    EXPECT_EQ(result.at("isError"), true);
    EXPECT_THAT(text_of(result), HasSubstr("Argument list too long"));
}

// --- Fixed answers -------------------------------------------------------------------------

TEST(ShellTools, FixedAnswers)
{
    json::object ps = call("PowerShell", R"({"command": "Get-ChildItem"})");
    EXPECT_EQ(json::serialize(ps),
              R"({"content":[{"type":"text","text":"PowerShell tool is only available on Windows VYN hosts; use Bash"}],"isError":true})");
    EXPECT_EQ(json::serialize(call("job_status", "{}")),
              R"({"content":[{"type":"text","text":"unknown job_id: "}],"isError":true,"structuredContent":{"status":"error","job_id":""}})");
    EXPECT_EQ(json::serialize(call("job_cancel", R"({"job_id": null})")),
              R"({"content":[{"type":"text","text":"unknown job_id: "}],"isError":true})");
    EXPECT_EQ(text_of(call("job_status", R"({"job_id": 12})")), "unknown job_id: 12");
}

TEST(EnvInfoTool, LocallyTheSnapshotUnchanged)
{
    process_test::TempDir tmp;
    WorkspaceRootScope bound(tmp.path());
    json::object result = call("EnvInfo", R"({"ignored": true})");
    const json::object snapshot = gather_env_info();
    EXPECT_EQ(result.at("isError"), false);
    json::object got = result.at("structuredContent").as_object();
    ASSERT_EQ(got.size(), snapshot.size());
    auto key = snapshot.begin();
    for (const auto& [name, value] : got) {
        EXPECT_EQ(name, key->key());
        if (name != "time" && name != "disk_free_gb")
            EXPECT_EQ(value, key->value()) << name;
        ++key;
    }
    EXPECT_EQ(text_of(result), text_of(json_tool_result(got)));
}

// --- Over SSH ----------------------------------------------------------------------------

/// The fixture sshd with its master open and a call bound to an SSH
/// workspace whose remote root is `remote`.
class SshBashIntegration : public ssh_test::ConnectedSsh {
protected:
    void SetUp() override
    {
        ConnectedSsh::SetUp();
        host = std::make_shared<const SshHost>(
            SshHostFields{.host = std::string(ssh_test::SshdFixture::ALIAS), .remote_path = remote.string()});
        bound.emplace(WorkspaceBinding{.local_root = stub.path(), .remote = host});
    }

    process_test::TempDir stub;
    std::shared_ptr<const SshHost> host;
    std::optional<WorkspaceBindingScope> bound;
};

TEST_F(SshBashIntegration, RunsInTheRemoteRootWithoutLocalExtras)
{
    fs::create_directories(remote / ".plimo" / "meta");
    ssh_test::spit(remote / ".plimo" / "env.sh", "export FOO=never\n");
    struct Case {
        std::string args;
        std::string text;
        bool is_error;
    } cases[] = {
        {R"({"command": "pwd"})", remote.string(), false},
        {R"({"command": "pwd", "cwd": ".plimo/meta"})", (remote / ".plimo/meta").string(), false},
        {R"({"command": "exit 2"})", "exit code 2", true},
        {R"({"command": "echo \"[$FOO]\"", "env": {"FOO": "x"}})", "[]", false},
        {R"({"command": "head -c 10000 /dev/zero | tr '\\0' a", "max_output_bytes": 100})", std::string(10000, 'a'), false},
        {R"({"command": "cd missing"})", "", true}, // the shell's own complaint, checked below
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        json::object result = call("Bash", c.args);
        if (!c.text.empty())
            EXPECT_EQ(text_of(result), c.text);
        EXPECT_EQ(result.at("isError"), c.is_error);
        EXPECT_FALSE(result.contains("structuredContent"));
    }
    // The command line reaches the host whole, as the one word a child's
    // shell runs it from or as the whole text a command channel runs.
    const std::string line = "cd " + shlex_quote(remote.string()) + " && cd missing";
    const auto commands = ssh_test::host_commands(sshd);
    ASSERT_FALSE(commands.empty());
    EXPECT_TRUE(std::any_of(commands.begin(), commands.end(), [&](const std::string& command) {
        return command == "ssh channel: " + line || command.find(" (eval " + shlex_quote(line) + ") ") != std::string::npos;
    }));
}

TEST_F(SshBashIntegration, ARefusedCwdRunsNothing)
{
    const std::size_t before = ssh_test::host_command_count(sshd, "ssh");
    for (const char* cwd : {"../x", "/etc", ".plimo/env.sh"}) {
        json::value args(json::object{{"command", "touch x"}, {"cwd", cwd}});
        json::object result = call_tool("Bash", args);
        EXPECT_THAT(text_of(result), StartsWith("invalid cwd: ")) << cwd;
        EXPECT_EQ(result.at("isError"), true);
    }
    EXPECT_EQ(ssh_test::host_command_count(sshd, "ssh"), before);
}

TEST_F(SshBashIntegration, ACancelledCommandIsGoneFromTheHost)
{
    const fs::path pid_file = remote / "pids";
    const std::string q = shlex_quote(pid_file.string());
    json::value args(json::object{{"command", "echo $$ > " + q + "; sleep 300 & echo $! >> " + q + "; wait"}});
    json::object envelope = call_tool("Bash", args);
    ASSERT_THAT(text_of(envelope), StartsWith("job running: "));
    std::vector<int> pids;
    for (int step = 0; step < 500 && pids.size() < 2; ++step) {
        std::this_thread::sleep_for(10ms);
        pids = process_test::parse_pids(ssh_test::slurp(pid_file));
    }
    ASSERT_EQ(pids.size(), 2u);
    const std::string id(envelope.at("structuredContent").at("job_id").as_string());
    EXPECT_EQ(text_of(call("job_cancel", R"({"job_id": ")" + id + "\"}")), "cancelled " + id);
    for (int pid : pids)
        EXPECT_TRUE(process_gone(pid)) << "remote process " << pid << " survived the cancel";
    EXPECT_EQ(text_of(poll_to_end(envelope)), "[tool interrupted: job cancelled]");
}

TEST_F(SshBashIntegration, CancelAndTimeOutEndTheCommandOnTheHostHoweverItRuns)
{
    struct Case {
        const char* command;
        const char* process; // what must be gone once the job has ended
        bool cancel;         // ended by job_cancel, else by a time-out of 1 s
    } cases[] = {
        {"exec sleep 613", "sleep 613", true},
        {"exec sleep 613", "sleep 613", false},
        {"sleep 613", "sleep 613", true}, // the login shell may exec a last command itself
        {"sleep 614 & wait", "sleep 614", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + (c.cancel ? ", cancelled" : ", timed out"));
        ssh_test::HostLeftovers leftovers{remote, c.process};
        json::value args(json::object{{"command", c.command}});
        if (!c.cancel)
            args.as_object()["timeout_seconds"] = 1;
        json::object answer = call_tool("Bash", args);
        if (c.cancel) {
            ASSERT_THAT(text_of(answer), StartsWith("job running: "));
            bool seen = false;
            for (int step = 0; step < 1000 && !seen; ++step) {
                seen = !ssh_test::host_processes(remote, c.process).empty();
                if (!seen)
                    std::this_thread::sleep_for(10ms);
            }
            ASSERT_TRUE(seen) << "the command never ran";
            const std::string id(answer.at("structuredContent").at("job_id").as_string());
            EXPECT_EQ(text_of(call("job_cancel", R"({"job_id": ")" + id + "\"}")), "cancelled " + id);
        } else {
            // The time-out's message says the command was still running.
            EXPECT_THAT(text_of(poll_to_end(answer)), StartsWith("remote exec failed: ssh command timed out: "));
        }
        EXPECT_TRUE(ssh_test::host_processes_end(remote, c.process)) << c.process << " survived on the host";
    }
}

TEST_F(SshBashIntegration, EnvInfoProbesTheHost)
{
    json::object result = call("EnvInfo", "{}");
    ASSERT_EQ(result.at("isError"), false) << text_of(result);
    const json::object& payload = result.at("structuredContent").as_object();
    ASSERT_EQ(payload.size(), 3u);
    EXPECT_EQ(payload.begin()->key(), "remote_host");
    EXPECT_EQ(payload.at("remote_host").as_string(), ssh_test::SshdFixture::ALIAS);
    EXPECT_EQ(payload.at("remote_path").as_string(), remote.string());
    const std::string platform(payload.at("platform").as_string());
    EXPECT_THAT(platform, StartsWith("Linux "));
    EXPECT_THAT(platform, HasSubstr("\n---\n"));
}

TEST_F(SshBashIntegration, MasterDown)
{
    sshd.stop_master(conn.host_cfg().control_socket());
    json::object bash = poll_to_end(call("Bash", R"({"command": "true"})"));
    EXPECT_EQ(text_of(bash), "remote exec failed: " + NOT_CONNECTED);
    json::object env = call("EnvInfo", "{}");
    EXPECT_EQ(text_of(env), "EnvInfo failed: " + NOT_CONNECTED);
    EXPECT_EQ(env.at("isError"), true);
}

} // namespace
