// Two machines writing one chat on an SSH host at the same moment: each a
// process of its own (this test binary started again as a writer), with its
// own state folder and master connection, writing the rows and the state a
// backend writes for a send and for the runs it sees.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace ctl = quorv_ai_agent_vyn::control;
namespace mcp = quorv_ai_agent_vyn::mcp_os;
using quorv_ai_agent_vyn::common::testing::ScopedEnv;
using quorv_ai_agent_vyn::common::testing::slurp;
using quorv_ai_agent_vyn::common::testing::SshdFixture;

constexpr int ROUNDS = 20;
constexpr const char* CHAT = "shared-chat";
constexpr const char* ROLE_ENV = "PLIMO_TEST_SHARED_CHAT_ROLE";
constexpr const char* WS_ENV = "PLIMO_TEST_SHARED_CHAT_WS";
constexpr const char* GO_ENV = "PLIMO_TEST_SHARED_CHAT_GO";

std::string run_of(const std::string& machine, int round)
{
    return "run-" + machine + "-" + std::to_string(round);
}

/// A run's whole answer; its streamed rows hold a start of it.
std::string answer_of(const std::string& run)
{
    return "answer of " + run + " " + std::string(200, 'x');
}

bj::object bubble_row(const std::string& run, const std::string& content, bool done)
{
    return bj::object{{"kind", "bubble"},
                      {"run_id", run},
                      {"bubble", bj::object{{"content", content}, {"isDone", done}}}};
}

// The writer's side, started by the test below with its role in the
// environment (disabled: it runs only there).
TEST(SharedHostChatWriter, DISABLED_WritesItsRounds)
{
    const char* role = std::getenv(ROLE_ENV);
    if (role == nullptr)
        GTEST_SKIP() << "a writer of SharedHostChat only";
    const std::string me = role;
    const std::string other = me == "a" ? "b" : "a";
    const fs::path go = std::getenv(GO_ENV);
    for (int i = 0; i < 6000 && !fs::exists(go); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(go));
    const mcp::SshConnection conn(mcp::SshHost({.host = std::string(SshdFixture::ALIAS)}));
    const ctl::MetaStorePtr store = std::make_shared<ctl::RemoteMetaStore>(conn, std::getenv(WS_ENV));
    for (int round = 0; round < ROUNDS; ++round) {
        const std::string n = std::to_string(round);
        // The send: the user's row, then the run's streamed rows and its end.
        // Each machine follows the chat's runs, the other's too, and writes
        // their rows as it sees them.
        // Every other round as a send writes it on a host: the look for the
        // row, the row, the busy mark and the preferences' read in one
        // command.
        const ctl::Row user{{"id", "user-" + me + "-" + n}, {"kind", "user"}, {"text", "msg-" + me + "-" + n}};
        if (round % 2 == 0) {
            ctl::append_transcript_item(user, CHAT, store);
        } else {
            const ctl::NewRowAndState sent = ctl::append_new_transcript_item_with_state(
                user, bj::object{{"busy", true}, {"active_run_id", ""}}, 4 * 1024 * 1024, ctl::prefs_rel(), CHAT,
                store);
            ASSERT_FALSE(sent.existing) << round;
            ASSERT_FALSE(sent.stored.state_error) << round;
        }
        for (int step = 1; step <= 3; ++step) {
            for (const std::string& machine : {me, other}) {
                const std::string content = answer_of(run_of(machine, round)).substr(0, step * 60);
                (void)ctl::upsert_transcript_item_in_tail(bubble_row(run_of(machine, round), content, false), 65536,
                                                          CHAT, store);
            }
        }
        ctl::RunEndWrites end;
        end.row = bubble_row(run_of(me, round), answer_of(run_of(me, round)), true);
        end.row_task_id = CHAT;
        end.row_max_bytes = 65536;
        end.state_fields = bj::object{{"finalized_run_ids", bj::object{{run_of(me, round), true}}},
                                      {"busy", false},
                                      {"active_run_id", ""}};
        end.state_task_id = CHAT;
        const ctl::RunEndOutcome out = ctl::write_run_end(end, store);
        ASSERT_FALSE(out.row_error) << round;
        ASSERT_FALSE(out.state_error) << round;
    }
}

/// A child process: this binary, running the writer's test as `role`.
pid_t start_writer(const std::string& role, const fs::path& state, const fs::path& ws, const fs::path& go)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with("PLIMO_DATA_DIR=") && !entry.starts_with("GTEST_"))
            env.emplace_back(entry);
    }
    env.push_back("PLIMO_DATA_DIR=" + state.string());
    env.push_back(std::string(ROLE_ENV) + "=" + role);
    env.push_back(std::string(WS_ENV) + "=" + ws.string());
    env.push_back(std::string(GO_ENV) + "=" + go.string());
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--gtest_filter=SharedHostChatWriter.DISABLED_WritesItsRounds",
                                     "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execve(self.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

/// The writer's exit status, waiting at most `limit`; killed (and -1) when
/// it has not ended by then.
int wait_writer(pid_t pid, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    (void)::waitpid(pid, &status, 0);
    return -1;
}

TEST(SharedHostChat, TwoMachinesWritingOneChatAtOnceKeepEveryRowWholeAndOnce)
{
    SshdFixture sshd;
    const fs::path ws = sshd.dir() / "shared ws";
    fs::create_directories(ws);
    const fs::path go = sshd.dir() / "go";
    const std::map<std::string, fs::path> states = {{"a", sshd.dir() / "machine a"}, {"b", sshd.dir() / "machine b"}};
    // Each machine's own master, from its own state folder.
    for (const auto& [role, state] : states) {
        fs::create_directories(state);
        ScopedEnv data("PLIMO_DATA_DIR", state.string());
        const mcp::SshConnection conn(mcp::SshHost({.host = std::string(SshdFixture::ALIAS)}));
        sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());
    }
    std::map<std::string, pid_t> writers;
    for (const auto& [role, state] : states)
        writers[role] = start_writer(role, state, ws, go);
    { std::ofstream(go) << "go\n"; }
    for (const auto& [role, pid] : writers)
        EXPECT_EQ(wait_writer(pid, std::chrono::seconds(600)), 0) << "writer " << role;

    // Every line parses, each row once, every message and every run there.
    const std::string text = slurp(ws / ".plimo/meta/chats" / (std::string(CHAT) + ".jsonl"));
    std::istringstream lines(text);
    std::set<std::string> ids;
    std::map<std::string, std::string> runs;  // run -> its stored content
    std::set<std::string> messages;
    int broken = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find_first_not_of(' ') == std::string::npos)
            continue;
        bj::value v;
        try {
            v = bj::parse(line);
        } catch (const std::exception&) {
            ++broken;
            ADD_FAILURE() << "unparsable line: " << line.substr(0, 200);
            continue;
        }
        const bj::object& row = v.as_object();
        EXPECT_TRUE(ids.insert(std::string(row.at("id").as_string())).second) << line.substr(0, 200);
        if (row.at("kind") == "user") {
            messages.insert(std::string(row.at("text").as_string()));
        } else {
            const std::string run(row.at("run_id").as_string());
            EXPECT_FALSE(runs.contains(run)) << "two rows of " << run;
            runs[run] = std::string(row.at("bubble").at("content").as_string());
        }
    }
    EXPECT_EQ(broken, 0);
    for (const std::string machine : {"a", "b"}) {
        for (int round = 0; round < ROUNDS; ++round) {
            const std::string n = std::to_string(round);
            EXPECT_TRUE(messages.contains("msg-" + machine + "-" + n)) << machine << n;
            ASSERT_TRUE(runs.contains(run_of(machine, round))) << machine << n;
            EXPECT_EQ(runs[run_of(machine, round)], answer_of(run_of(machine, round)));
        }
    }
    EXPECT_EQ(messages.size(), 2U * ROUNDS);
    EXPECT_EQ(runs.size(), 2U * ROUNDS);

    // The chat's state holds both machines' finalized runs and no other.
    const bj::value state = bj::parse(slurp(ws / ".plimo/meta/chats" / (std::string(CHAT) + ".state.json")));
    const bj::object& markers = state.at("finalized_run_ids").as_object();
    EXPECT_EQ(markers.size(), 2U * ROUNDS) << bj::serialize(state);
    for (const std::string machine : {"a", "b"})
        for (int round = 0; round < ROUNDS; ++round)
            EXPECT_TRUE(markers.contains(run_of(machine, round))) << machine << round;
    // No temporary left beside the chat.
    for (const auto& entry : fs::directory_iterator(ws / ".plimo/meta/chats"))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

} // namespace
