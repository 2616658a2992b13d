// The SSH probe commands and SSH workspaces through the UI command
// dispatcher, against the fixture sshd on 127.0.0.1 (whose files are this
// machine's, so remote effects are checked on the file system).
#include "quorv_ai_agent_vyn/web/ui/ui_commands.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <signal.h>

#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_test_support.hpp"
#include "quorv_ai_agent_vyn/web/testing/ui_command_fixture.hpp"

namespace {

using namespace ui_command_test;
using quorv_ai_agent_vyn::common::testing::SshAlias;
using quorv_ai_agent_vyn::common::testing::SshdFixture;
namespace mcp_os = quorv_ai_agent_vyn::mcp_os;
using namespace std::chrono_literals;

// Runs the SSH commands against a real sshd and compares whole answers, then looks for side
// effects: how many ssh processes were started, which files exist on the host and which workspaces
// are registered. The server has two aliases, so one folder can be reached under two names. The
// tests lead from no master connection through an open one to a stopped or hung one. Whether a
// master is up is cached for a short time, so after each change the code polls or sleeps until the
// new state can be seen before it goes on.
const std::string ALIAS(SshdFixture::ALIAS);
// Begins with a dash, so ssh would take it for an option and run the command in it. A file named
// "pwned" would be the visible trace.
const std::string OPTION_LIKE = "-oProxyCommand=touch pwned";

// The wording is written out here and not taken from the code under test, so a change to the hint
// shows up as a failure. The destination is the bare alias, or user@host when a user was given.
std::string hint(const std::string& destination)
{
    return "SSH master for " + destination + " is not connected. Open the login terminal (and enter your password once).";
}

// Built by the same class the dispatcher uses. Comparing with it shows that the right host, user
// and port arrived, but says nothing about the wording of the command itself.
std::string login_command(mcp_os::SshHostFields fields)
{
    return mcp_os::SshConnection(mcp_os::SshHost(std::move(fields))).login_command();
}

struct UiSshCommands : UiCommandTest {
    // Declared before the remote folder, whose initial value asks it for its directory; members
    // are set up in the order of declaration. The space in the folder's name makes each remote
    // path depend on correct quoting.
    SshdFixture sshd;  // sets HOME, PATH and the state directory while it lives
    fs::path remote = sshd.dir() / "remote files";

    void SetUp() override
    {
        sshd.add_alias(SshAlias{.name = "b-side"});
        fs::create_directories(remote);
        // The sshd fixture has already set the state directory, so the hub is told not to set up
        // one of its own. The checks under sshd.state_dir() rely on this.
        start_hub("http://127.0.0.1:9", /*own_state_dir=*/false);
    }

    mcp_os::SshConnection alias_connection() const { return mcp_os::SshConnection(mcp_os::SshHost({.host = ALIAS})); }
    // Returns once the new master is seen as alive, or after about 5 seconds (500 waits of 10 ms).
    // It does not report a failure itself; the caller's next check would.
    void open_master()
    {
        const auto conn = alias_connection();
        sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());
        // An earlier "down" stays cached for a moment.
        for (int i = 0; i < 500 && !conn.is_master_alive(); ++i) std::this_thread::sleep_for(10ms);
    }

    // For commands that give one answer and no record. Called without a client by default, since
    // the probes need no tab. If there was no answer it returns an empty object, so the test fails
    // on the comparison instead of reading past the end of an empty vector.
    json::object only_answer(json::object command, const ctl::UiClientPtr& client = nullptr)
    {
        // Cleared on the loop, where the dispatcher writes to the sink.
        on_loop([&] { sink.sent.clear(); });
        EXPECT_FALSE(dispatch(std::move(command), client));
        const auto got = answers();
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? json::object() : got[0];
    }
};

// The probes have to answer usefully with no master up: the status and the folder listing carry
// the hint and the login command, and the config lookups work as usual because they need no
// connection.
TEST_F(UiSshCommands, ProbesAnswerWhileNoMasterIsUp)
{
    const json::object down{{"type", "ssh_master_status"}, {"host", ALIAS}, {"user", ""}, {"port", 22},
                            {"connected", false},          {"login_command", login_command({.host = ALIAS})},
                            {"error", hint(ALIAS)}};
    // Four ways to leave the port to the ssh config. Null falls back to 22, the text "22" is
    // converted, and 0 counts like 22 when no user is given. Each is reported as 22, whatever port
    // the alias really uses.
    for (const json::value& port : {json::value(nullptr), json::value(0), json::value("22"), json::value(22)})
        EXPECT_EQ(only_answer({{"type", "ssh_master_status"}, {"host", ALIAS}, {"port", port}}), down) << port;

    const json::object explicit_login = only_answer(
        {{"type", "ssh_master_status"}, {"host", "127.0.0.1"}, {"user", "u"}, {"port", "2222"}});
    EXPECT_EQ(explicit_login,
              (json::object{{"type", "ssh_master_status"},
                            {"host", "127.0.0.1"},
                            {"user", "u"},
                            {"port", 2222},
                            {"connected", false},
                            {"login_command", login_command({.host = "127.0.0.1", .user = "u", .port = 2222})},
                            {"error", hint("u@127.0.0.1")}}));
    // The expected command above comes from the same code as the actual one, so the port is also
    // looked for directly.
    EXPECT_NE(explicit_login.at("login_command").as_string().find("2222"), std::string::npos);

    // The master is checked before the path is looked at, so an existing folder gives the same
    // answer as any other. This failure alone carries the login command; a missing folder later
    // does not.
    EXPECT_EQ(only_answer({{"type", "ssh_listdir"}, {"host", ALIAS}, {"path", remote.string()}}),
              (json::object{{"type", "ssh_listdir"},
                            {"isError", true},
                            {"error", hint(ALIAS)},
                            {"login_command", login_command({.host = ALIAS})}}));
    // Nothing was listed: no ssh ran but the master checks' (none, with no socket).
    EXPECT_EQ(ssh_test::host_command_count(sshd, "ssh"), 0u);

    EXPECT_EQ(only_answer({{"type", "ssh_config_aliases"}, {"host", "ignored"}}),
              (json::object{{"type", "ssh_config_aliases"}, {"aliases", json::array{"127.0.0.1", "b-side", ALIAS}}}));
    // A missing host reads as blank text. The test for option-like names skips blank text, so the
    // answer is an empty info object and not an error.
    EXPECT_EQ(only_answer({{"type", "ssh_config_info"}}),
              (json::object{{"type", "ssh_config_info"}, {"host", ""}, {"info", json::object()}}));
    const json::object info = only_answer({{"type", "ssh_config_info"}, {"host", "b-side"}});
    EXPECT_EQ(info.at("host"), "b-side");
    EXPECT_EQ(info.at("info").at("hostname"), "127.0.0.1");
    // The config gives the port as text, and it is the server's real port, unlike the 22 in the
    // status answer for an alias.
    EXPECT_EQ(info.at("info").at("port"), json::value(std::to_string(sshd.port())));
}

// There are two ways to refuse such a name. The status and listing probes fail while the host
// descriptor is being built, which gives the general failure answer and a log line. The config
// lookup and the workspace add give an answer of their own with a code and a reason.
TEST_F(UiSshCommands, OptionLikeHostsAndUsersNeverReachSsh)
{
    auto [client, inbox] = tab();
    common::testing::LogCapture log;
    struct Case {
        json::object command;
        std::string logged;
    };
    // The first three cases check just the start of the log line and leave the descriptor's
    // wording open. In the last one the port fails to convert before any descriptor is built, so
    // the reason is the number and not the host.
    const Case cases[] = {
        {{{"type", "ssh_master_status"}, {"host", OPTION_LIKE}}, "client msg ssh_master_status failed: "},
        {{{"type", "ssh_listdir"}, {"host", OPTION_LIKE}, {"path", "/"}}, "client msg ssh_listdir failed: "},
        {{{"type", "ssh_master_status"}, {"host", ALIAS}, {"user", OPTION_LIKE}}, "client msg ssh_master_status failed: "},
        {{{"type", "ssh_master_status"}, {"host", "  "}}, "client msg ssh_master_status failed: ssh host required"},
        {{{"type", "ssh_listdir"}}, "client msg ssh_listdir failed: ssh host required"},
        {{{"type", "ssh_master_status"}, {"host", ALIAS}, {"port", "x"}},
         "client msg ssh_master_status failed: invalid literal for int() with base 10: 'x'"},
    };
    for (const Case& c : cases) {
        forget(inbox);
        EXPECT_FALSE(dispatch(c.command, client));
        EXPECT_EQ(answers(), (std::vector<json::object>{COMMAND_FAILED})) << c.logged;
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
    // Said as what it is, not as an alias that sets nothing.
    const std::string unusable = "'-oProxyCommand=touch pwned' is not a usable ssh Host alias";
    EXPECT_EQ(only_answer({{"type", "ssh_config_info"}, {"host", OPTION_LIKE}}),
              (json::object{{"type", "ssh_config_info"},
                            {"host", OPTION_LIKE},
                            {"isError", true},
                            {"code", "ssh_host_unusable"},
                            {"error", unusable}}));
    forget(inbox);
    EXPECT_FALSE(dispatch({{"type", "workspace_add_ssh"}, {"host", OPTION_LIKE}, {"remote_path", remote.string()}},
                          client));
    EXPECT_EQ(answers(), (std::vector<json::object>{{{"type", "workspace_add_ssh"},
                                                     {"host", OPTION_LIKE},
                                                     {"remote_path", remote.string()},
                                                     {"ok", false},
                                                     {"code", "ssh_host_unusable"},
                                                     {"error", unusable}}}));

    // Zero starts of ssh over the whole test, so the names were refused before a process was
    // created and not by ssh itself.
    EXPECT_EQ(ssh_test::host_command_count(sshd, "ssh"), 0u);
    // The command would create its file in the working directory of whichever process ran it, so
    // each directory that could be meant is searched: the test's own, both homes and the temporary
    // one.
    for (const fs::path& dir : {fs::current_path(), sshd.home(), sshd.remote_home(), tmp.path()})
        EXPECT_FALSE(fs::exists(dir / "pwned")) << dir;
    // The refused add must not leave a workspace row behind.
    EXPECT_TRUE(ctl::list_workspaces().empty());
}

TEST_F(UiSshCommands, ProbesOverAnOpenMaster)
{
    open_master();
    // With the master up the answer has no "error" key at all. The comparison covers the whole
    // object, so an empty error text would fail too.
    EXPECT_EQ(only_answer({{"type", "ssh_master_status"}, {"host", ALIAS}}),
              (json::object{{"type", "ssh_master_status"},
                            {"host", ALIAS},
                            {"user", ""},
                            {"port", 22},
                            {"connected", true},
                            {"login_command", login_command({.host = ALIAS})}}));

    // Created directly on disk, in an order other than the expected one, so that the listing's
    // order is not just the order of creation.
    fs::create_directories(remote / "empty");
    common::testing::spit(remote / "b", "");
    common::testing::spit(remote / ".hidden", "");
    common::testing::spit(remote / "a", "");
    common::testing::spit(sshd.remote_home() / "at-home", "");
    struct Case {
        std::string path;
        json::object answer;
    };
    const std::string missing = (remote / "no such").string();
    // Hidden entries are listed, and folders look the same as files. An empty folder gives an
    // empty list, while a missing one gives an error naming the path, so the two can be told
    // apart.
    const Case cases[] = {
        {remote.string(),
         {{"type", "ssh_listdir"}, {"path", remote.string()}, {"names", json::array{".hidden", "a", "b", "empty"}}}},
        {(remote / "empty").string(), {{"type", "ssh_listdir"}, {"path", (remote / "empty").string()}, {"names", json::array()}}},
        {missing, {{"type", "ssh_listdir"}, {"isError", true}, {"error", "no such directory: " + missing}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(only_answer({{"type", "ssh_listdir"}, {"host", ALIAS}, {"path", c.path}}), c.answer) << c.path;

    // A blank path lists the remote home folder.
    const json::object home = only_answer({{"type", "ssh_listdir"}, {"host", ALIAS}, {"path", " "}});
    EXPECT_EQ(home.at("path"), "~");
    const auto& names = home.at("names").as_array();
    // Searched for and not compared as a list, because the home folder also holds files the test
    // did not create.
    EXPECT_NE(std::find(names.begin(), names.end(), json::value("at-home")), names.end()) << names;
}

// Follows one folder through its whole life as a workspace: refused for each possible reason,
// added, refused under a second alias, added again under its own, and focused after its master has
// gone.
TEST_F(UiSshCommands, AddingAnSshWorkspaceChecksTheAliasTheMasterAndTheFolder)
{
    auto [client, inbox] = tab();
    auto [other, other_inbox] = tab();
    common::testing::LogCapture log;
    fs::create_directories(remote / "proj");
    common::testing::spit(remote / "file.txt", "x");
    // Each refusal is the add's own answer to its tab, with the code the
    // page words it by and the reason; nothing is registered or written on
    // the host, and the reason is logged as well.
    struct Refusal {
        std::string host;
        std::string folder;
        std::string code;
        std::string error;
        bool master_up;
    };
    const std::string proj = (remote / "proj").string();
    // Ordered by master state, because the master is opened once and then stays up. The row
    // expecting "ssh_not_connected" uses a good alias and a good folder, so it has to come before
    // the first row that needs the master.
    const Refusal refusals[] = {
        {"no;such", proj, "ssh_host_unusable", "'no;such' is not a usable ssh Host alias", false},
        {"  ", proj, "ssh_host_unusable", "'  ' is not a usable ssh Host alias", false},
        {ALIAS, proj, "ssh_not_connected", hint(ALIAS), false},
        {ALIAS, "proj", "ssh_path_not_absolute", "remote path must be absolute (a leading ~ is not expanded): proj", true},
        {ALIAS, "~/proj", "ssh_path_not_absolute",
         "remote path must be absolute (a leading ~ is not expanded): ~/proj", true},
        {ALIAS, "", "ssh_path_not_absolute", "remote path must be absolute (a leading ~ is not expanded): ", true},
        {ALIAS, (remote / "file.txt").string(), "ssh_not_a_directory",
         "remote path is not a directory: " + (remote / "file.txt").string(), true},
        {ALIAS, (remote / "none").string(), "ssh_not_a_directory",
         "remote path is not a directory: " + (remote / "none").string(), true},
    };
    // Also used further down for the second alias. The log must contain the code and the reason as
    // one text, so the user's answer and the log cannot drift apart.
    const auto refused = [&](const std::string& host, const std::string& folder, const std::string& code,
                             const std::string& error) {
        forget(inbox);
        EXPECT_FALSE(dispatch({{"type", "workspace_add_ssh"}, {"host", host}, {"remote_path", folder}}, client));
        EXPECT_EQ(answers(), (std::vector<json::object>{{{"type", "workspace_add_ssh"},
                                                         {"host", host},
                                                         {"remote_path", folder},
                                                         {"ok", false},
                                                         {"code", code},
                                                         {"error", error}}}))
            << code;
        EXPECT_NE(log.text().find("refused (" + code + "): " + error), std::string::npos) << log.text();
    };
    bool master_opened = false;
    for (const Refusal& r : refusals) {
        // Opened at the first row that needs it and not again for the later ones.
        if (r.master_up && !master_opened) {
            open_master();
            master_opened = true;
        }
        // A host or path refused for its form reaches no ssh at all.
        const std::size_t before = ssh_test::host_command_count(sshd, "ssh");
        refused(r.host, r.folder, r.code, r.error);
        // A relative path or a blank host can be judged from the text alone, so the count must not
        // move even with a master up. Whether a path is a folder has to be asked on the host, so
        // those rows are left out here.
        if (r.code == "ssh_path_not_absolute" || common::strip(r.host).empty())
            EXPECT_EQ(ssh_test::host_command_count(sshd, "ssh"), before) << r.host << " " << r.folder;
    }
    EXPECT_TRUE(ctl::list_workspaces().empty());
    // The add writes its identity file below this folder, as checked further down. Its absence
    // shows that no refusal got that far.
    EXPECT_FALSE(fs::exists(remote / "proj/.plimo"));

    forget(inbox);
    forget(other_inbox);
    // Kept from before the add, which moves the tab to the new workspace and so raises the
    // generation by exactly one.
    const std::int64_t generation = client->ui_generation;
    // The user and port in this message have no effect: the workspace is stored by its alias, and
    // the status sent later still shows an empty user and port 22.
    EXPECT_FALSE(dispatch(
        {{"type", "workspace_add_ssh"}, {"host", ALIAS}, {"remote_path", (remote / "proj").string()}, {"user", "x"},
         {"port", 2200}},
        client));
    const auto rows = ctl::list_workspaces();
    ASSERT_EQ(rows.size(), 1u);
    const ctl::WorkspaceRow& row = rows[0];
    EXPECT_EQ(row.type, "ssh");
    EXPECT_EQ(row.host, json::value(ALIAS));
    EXPECT_EQ(row.remote_path, json::value((remote / "proj").string()));
    EXPECT_EQ(row.name, "proj");
    // The id is written into the folder on the host, so the folder keeps its identity whichever
    // alias leads to it. The refusal of the second alias below depends on this file.
    EXPECT_NE(common::testing::slurp(remote / "proj/.plimo/meta/workspace-id.json").find(row.id), std::string::npos);
    EXPECT_TRUE(fs::is_directory(sshd.state_dir() / "ssh-roots" / row.id));
    // The add also focuses the workspace, both for the hub and for the tab that asked.
    EXPECT_EQ(on_loop([&] { return hub->focused_id(); }), row.id);
    EXPECT_EQ(client->viewing_id, row.id);
    EXPECT_EQ(client->ui_generation, generation + 1);
    EXPECT_TRUE(first_of(received(inbox), "workspaces"));
    EXPECT_TRUE(first_of(received(other_inbox), "workspaces"));
    // The tab alone is answered with the new workspace's terminal list.
    auto sent = answers();
    // The order is part of the check: the page learns that the add succeeded, and under which id,
    // before the terminal list of that workspace arrives.
    ASSERT_EQ(types_of(sent), (std::vector<std::string>{"workspace_add_ssh", "terminal_list"}));
    EXPECT_EQ(sent[0], (json::object{{"type", "workspace_add_ssh"},
                                     {"host", ALIAS},
                                     {"remote_path", proj},
                                     {"workspace_id", row.id},
                                     {"ok", true}}));
    EXPECT_EQ(sent[1].at("workspace_id"), json::value(row.id));
    EXPECT_EQ(sent[1].at("ui_generation"), generation + 1);

    // The same folder through another alias has the same identity: refused,
    // and the first row stays as it was. Adding it again by its own alias
    // is no refusal: the row is focused as it is.
    {
        const mcp_os::SshConnection b_side(mcp_os::SshHost({.host = "b-side"}));
        // The second alias has a control socket of its own, so it needs its own login. Without it
        // the add would stop at "ssh_not_connected" and never come to the identity check.
        sshd.open_master(b_side.login_command(), b_side.host_cfg().control_socket());
        for (int i = 0; i < 500 && !b_side.is_master_alive(); ++i) std::this_thread::sleep_for(10ms);
    }
    refused("b-side", proj, "ssh_already_registered",
            "workspace id " + common::py_repr(row.id) + " is already registered");
    ASSERT_EQ(ctl::list_workspaces().size(), 1u);
    // The existing row must keep its first alias, since a refused add may not redirect a workspace
    // that is in use.
    EXPECT_EQ(ctl::list_workspaces()[0].host, json::value(ALIAS));
    forget(inbox);
    EXPECT_FALSE(dispatch({{"type", "workspace_add_ssh"}, {"host", ALIAS}, {"remote_path", proj}}, client));
    sent = answers();
    ASSERT_EQ(types_of(sent), (std::vector<std::string>{"workspace_add_ssh", "terminal_list"}));
    EXPECT_EQ(sent[0].at("ok"), true);
    EXPECT_EQ(ctl::list_workspaces().size(), 1u);

    // With the master gone, focusing the workspace asks every tab once for
    // the login terminal.
    sshd.stop_master(alias_connection().host_cfg().control_socket());
    // An earlier "up" can stay cached as well, so the focus has to wait until the loss is visible.
    // Otherwise it would go on as if the master were still there.
    for (int i = 0; i < 500 && alias_connection().is_master_alive(); ++i) std::this_thread::sleep_for(10ms);
    forget(inbox);
    forget(other_inbox);
    EXPECT_FALSE(dispatch({{"type", "workspace_focus"}, {"workspace_id", row.id}}, client));
    // The sink gets just the terminal list. The request to log in comes through the hub instead,
    // and that is why the other tab, which asked for nothing, receives it too.
    sent = answers();
    ASSERT_EQ(types_of(sent), (std::vector<std::string>{"terminal_list"}));
    EXPECT_EQ(sent[0].at("workspace_id"), json::value(row.id));
    for (const auto& box : {inbox, other_inbox}) {
        std::vector<json::object> asked;
        for (const auto& m : received(box))
            if (m.at("type") == "ssh_master_status") asked.push_back(m);
        // Exactly one for each tab, as a second would ask the user to log in twice for a single
        // focus.
        ASSERT_EQ(asked.size(), 1u);
        json::object expected{{"type", "ssh_master_status"}, {"workspace_id", row.id}, {"host", ALIAS},
                              {"user", ""},                  {"port", 22},              {"connected", false},
                              {"login_command", login_command({.host = ALIAS})},
                              {"error", hint(ALIAS)},        {"focus", true}};
        // The generation is a running count and not part of what is tested here, so it is removed
        // and the rest compared whole.
        asked[0].erase("ui_generation");
        EXPECT_EQ(asked[0], expected);
    }
}

// A focus has to check the master over ssh, and that can take until its time limit. The test holds
// one focus in this state and shows that the loop still serves another tab, and that the login
// request does not wait for the host to answer.
TEST_F(UiSshCommands, AFocusWaitingOnAHungMasterCheckHoldsUpNoOtherTab)
{
    auto [client, inbox] = tab();
    auto [other, other_inbox] = tab();
    fs::create_directories(remote / "proj");
    open_master();
    EXPECT_FALSE(dispatch({{"type", "workspace_add_ssh"}, {"host", ALIAS}, {"remote_path", (remote / "proj").string()}},
                          client));
    const auto rows = ctl::list_workspaces();
    ASSERT_EQ(rows.size(), 1u);

    // A stopped master leaves its clients hanging: the focus's check waits
    // for its time limit. (The wait lets the add's cached answer expire.)
    const int master = sshd.master_pid(alias_connection().host_cfg().control_socket());
    // Must hold before the signal is sent, because kill with process id 0 would stop the test's
    // whole process group.
    ASSERT_GT(master, 0);
    // Stopped and not ended: the process and its socket remain, so a client waits for a reply
    // instead of failing at once as it would with no master.
    ASSERT_EQ(::kill(master, SIGSTOP), 0);
    // Wakes the master on every way out, including a failed assertion, which leaves the test
    // early. On the normal way it has been woken already, and a second SIGCONT changes nothing.
    struct Resume {
        int pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{master};
    std::this_thread::sleep_for(mcp_os::MASTER_CACHE_TTL + 200ms);
    forget(inbox);
    forget(other_inbox);

    // Captures nothing and takes its values as parameters, so the coroutine does not depend on the
    // lambda object. The sink is passed by reference and belongs to the fixture, which outlives
    // the task.
    auto focusing = [](std::shared_ptr<ctl::WorkspaceHub> h, RecordingSink& s, json::object m,
                       ctl::UiClientPtr c) -> asio::awaitable<void> {
        (void)co_await web::handle_client_msg(*h, s, std::move(m), std::move(c));
    };
    const json::object focus{{"type", "workspace_focus"}, {"workspace_id", rows[0].id}};
    // Started in the background, since a plain dispatch would block the test until the focus is
    // done.
    auto task = on_loop([&] { return common::BackgroundTask::start(loop.executor(), focusing(hub, sink, focus, client),
                                                                   "focus"); });
    // Another tab's command is served while the focus waits on the pool.
    RecordingSink other_sink;
    // This call returns when the other tab's command has been carried out. The focus still running
    // right after it proves that the command did not wait its turn behind it.
    on_loop([&] { return web::handle_client_msg(*hub, other_sink, json::object{{"type", "list_workspaces"}}, other); });
    EXPECT_TRUE(on_loop([&] { return common::is_running(task); }));
    EXPECT_TRUE(first_of(received(other_inbox), "workspaces"));

    const auto asked = [&] {
        std::vector<std::string> out;
        for (const auto& m : received(inbox))
            // The focus's own answers; a pushed change of the master ("lost",
            // "back") is another message.
            if (m.at("type") == "ssh_master_status" && !m.contains("change"))
                out.emplace_back(m.at("connected") == false ? "down" : "up");
        return out;
    };
    // The check gives up on the hung master within its own limit and asks
    // for the login terminal at once: binding the chat and painting the tab
    // come after it, since they read the chats on the host and wait for it.
    // Then the master goes on, as a new login would bring one.
    for (int i = 0; i < 3000 && asked().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(asked(), (std::vector<std::string>{"down"}));
    ::kill(master, SIGCONT);
    // Has to come after the wake-up: the rest of the focus reads from the host and would hang with
    // the master stopped.
    on_loop([&] { return task->wait(); });
    // Still a single "down" once the focus has finished, so its later steps did not ask for the
    // login again.
    EXPECT_EQ(asked(), (std::vector<std::string>{"down"}));
}

} // namespace
