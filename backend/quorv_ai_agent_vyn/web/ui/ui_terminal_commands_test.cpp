// The terminal commands against real shells: a terminal manager of the
// test's own relaying to two tabs viewing two workspaces, and the direct
// replies recorded on the commanding tab's sink.
#include "quorv_ai_agent_vyn/web/ui/ui_terminal_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/web/testing/terminal_tabs.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace term = testing::term_test;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Counts `n` short timer turns of the loop.
asio::awaitable<void> tick(std::atomic<int>& ticks, int n)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < n; ++i) {
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
        ++ticks;
    }
}

class TerminalCommands : public term::TerminalTabs {
protected:
    // Starts a terminal for workspace `workspace_id` through the command and
    // returns the new session's id (the one the manager did not hold).
    std::string started(json::object msg)
    {
        std::vector<std::string> before;
        for (const auto& d : manager->list_sessions()) before.emplace_back(d.at("session_id").as_string());
        msg["type"] = "terminal_start";
        command(std::move(msg));
        for (const auto& d : manager->list_sessions()) {
            std::string id(d.at("session_id").as_string());
            if (std::find(before.begin(), before.end(), id) == before.end()) return id;
        }
        ADD_FAILURE() << "no session started; replies: " << sink.inbox.all().size();
        return {};
    }

    std::vector<json::object> errors() const { return sink.inbox.of_type("terminal_error"); }

    json::object input(const std::string& id, std::string_view bytes, const std::string& workspace_id = "wa")
    {
        return json::object{{"type", "terminal_input"},
                            {"session_id", id},
                            {"data_b64", common::base64_encode(bytes)},
                            {"workspace_id", workspace_id}};
    }

    // The output of one session that reached `inbox`, decoded in order.
    static std::string output_of(const term::Inbox& inbox, const std::string& id)
    {
        std::string text;
        for (const auto& m : inbox.of_type("terminal_out"))
            if (m.at("session_id").as_string() == id) text += common::base64_decode(m.at("data_b64").as_string());
        return text;
    }
};

TEST_F(TerminalCommands, StartReachesOnlyTheWorkspacesViewersWithItsSizes)
{
    struct Row {
        json::value cols; // null: absent
        int want;
    };
    const std::vector<Row> rows = {{"80", 80}, {0, 120}, {nullptr, 120}, {" 81 ", 81}, {100.9, 100}};
    for (const Row& row : rows) {
        json::object msg{{"workspace_id", "wa"}};
        if (!row.cols.is_null()) msg["cols"] = row.cols;
        const std::string id = started(msg);
        ASSERT_FALSE(id.empty());
        auto s = manager->get(id);
        std::lock_guard guard(s->lock_);
        EXPECT_EQ(s->cols, row.want) << json::serialize(row.cols);
        EXPECT_EQ(s->rows, 32);
        EXPECT_EQ(s->workspace_id, "wa");
        EXPECT_EQ(s->cwd, dir_a.string());
    }
    ASSERT_TRUE(term::eventually([&] { return tab_a->of_type("terminal_list").size() == rows.size(); }));
    settle();
    for (const auto& status : tab_a->of_type("terminal_status")) {
        EXPECT_EQ(status.at("reason"), "created");
        EXPECT_EQ(status.at("workspace_id"), "wa");
    }
    EXPECT_EQ(tab_a->of_type("terminal_status").size(), rows.size());
    EXPECT_EQ(tab_a->of_type("terminal_list").back().at("sessions").as_array().size(), rows.size());
    EXPECT_TRUE(tab_b->types().empty());
    EXPECT_TRUE(sink.inbox.all().empty()) << "a start is answered by the relay alone";

    // A size that is no integer fails the whole command, for the
    // dispatcher's failure reply.
    EXPECT_THROW(command(json::object{{"type", "terminal_start"}, {"cols", "abc"}}), std::exception);
    EXPECT_THROW(command(json::object{{"type", "terminal_start"}, {"rows", json::array{1}}}), std::exception);
}

TEST_F(TerminalCommands, TheNinthStartIsRefusedToTheCommandingTabOnly)
{
    for (int i = 0; i < 8; ++i) ASSERT_FALSE(started(json::object{{"workspace_id", "wb"}}).empty());
    ASSERT_TRUE(term::eventually([&] { return tab_b->of_type("terminal_list").size() == 8; }));
    command(json::object{{"type", "terminal_start"}, {"workspace_id", "wb"}});
    settle();
    EXPECT_EQ(tab_b->of_type("terminal_status").size(), 8u);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(json::serialize(errors()[0]),
              R"j({"type":"terminal_error","message":"terminal session limit reached (8)","workspace_id":"wb"})j");
}

TEST_F(TerminalCommands, InputEchoesThroughTheRelayAndBadInputIsRefused)
{
    const std::string id = started(json::object{{"workspace_id", "wa"}});
    command(input(id, "echo h$((1+1))i\n"));
    ASSERT_TRUE(term::eventually([&] { return output_of(*tab_a, id).find("h2i") != std::string::npos; }))
        << output_of(*tab_a, id);
    std::int64_t last = 0;
    for (const auto& m : tab_a->of_type("terminal_out")) {
        EXPECT_GT(m.at("seq").to_number<std::int64_t>(), last);
        last = m.at("seq").to_number<std::int64_t>();
    }
    EXPECT_TRUE(errors().empty());

    struct Row {
        json::object msg;
        std::string error_prefix;
    };
    const std::vector<Row> rows = {
        {input(id, std::string(65537, 'x')), "input exceeds 65536 bytes"},
        {json::object{{"type", "terminal_input"}, {"session_id", id}, {"data_b64", "a"}}, "invalid data_b64: "},
        {json::object{{"type", "terminal_input"}, {"session_id", id}, {"data_b64", "é"}}, "invalid data_b64: "},
    };
    for (const Row& row : rows) {
        sink.inbox.clear();
        command(row.msg, "wa");
        ASSERT_EQ(errors().size(), 1u) << json::serialize(row.msg).substr(0, 200);
        EXPECT_TRUE(std::string(errors()[0].at("message").as_string()).starts_with(row.error_prefix))
            << errors()[0].at("message");
        EXPECT_EQ(errors()[0].at("workspace_id"), "wa");
    }
    // 65536 bytes are taken.
    sink.inbox.clear();
    command(input(id, std::string(65536, ' ')));
    EXPECT_TRUE(errors().empty());
}

TEST_F(TerminalCommands, OwnershipClaimsMovesAndRefusals)
{
    // wa's root holds wb's: a session of wb started in wb's folder; one of
    // wa in wa's own folder; one untagged.
    const std::string of_a = start(dir_a.string(), "wa");
    const std::string of_b = start(dir_b.string(), "wb");
    const std::string untagged = start((dir_a / "sub").string());
    const std::string nested_b = start((dir_a / "sub").string(), "wb");

    struct Row {
        std::string what;
        std::string session;
        std::string from;
        bool error;
        std::string tag_after;
    };
    const std::vector<Row> rows = {
        {"untagged: claimed by the first that types", untagged, "wb", false, "wb"},
        {"tagged with another, folder outside: refused", of_a, "wb", true, "wa"},
        {"own session", of_b, "wb", false, "wb"},
        {"tagged with another, folder inside: moves", nested_b, "wa", false, "wa"},
        {"unknown session: refused", "t_nothere", "wa", true, "<gone>"},
    };
    for (const Row& row : rows) {
        sink.inbox.clear();
        command(input(row.session, "true\n", row.from));
        if (row.error) {
            ASSERT_EQ(errors().size(), 1u) << row.what;
            EXPECT_EQ(errors()[0].at("message"), "terminal session belongs to another workspace") << row.what;
            EXPECT_EQ(errors()[0].at("workspace_id"), json::value(row.from)) << row.what;
        } else {
            EXPECT_TRUE(errors().empty()) << row.what;
        }
        EXPECT_EQ(tag_of(row.session), row.tag_after) << row.what;
    }

    // Without a workspace every session may be driven, and none is claimed.
    sink.inbox.clear();
    EXPECT_TRUE(terminal_belongs_to_workspace(*manager, of_b, "  "));
    EXPECT_EQ(tag_of(of_b), "wb");
    // A root given by the caller wins over the registry's.
    EXPECT_FALSE(terminal_belongs_to_workspace(*manager, of_b, "wa", tmp.path().string() + "/elsewhere"));
    EXPECT_TRUE(terminal_belongs_to_workspace(*manager, of_b, "wz", tmp.path().string()));
    EXPECT_EQ(tag_of(of_b), "wz");
    EXPECT_TRUE(terminal_belongs_to_workspace(*manager, "t_nothere", "wa", {}, true));

    // A resize of another workspace's session is ignored silently; of an
    // unknown id, answered with the manager's error.
    command(json::object{{"type", "terminal_resize"}, {"session_id", of_a}, {"cols", 30}, {"workspace_id", "wb"}});
    EXPECT_TRUE(sink.inbox.all().empty());
    EXPECT_EQ(manager->get(of_a)->cols, 120);
    command(json::object{{"type", "terminal_resize"}, {"session_id", " t_nothere "}, {"workspace_id", "wb"}});
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].at("message"), "unknown session_id: t_nothere");

    // Kill: another workspace's session is refused; an unknown id is
    // answered as dismissed to the commanding tab alone.
    sink.inbox.clear();
    command(json::object{{"type", "terminal_kill"}, {"session_id", of_a}, {"workspace_id", "wb"}});
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].at("message"), "terminal session belongs to another workspace");
    ASSERT_NE(manager->get(of_a), nullptr);
    sink.inbox.clear();
    tab_a->clear();
    command(json::object{{"type", "terminal_kill"}, {"session_id", "t_nothere"}, {"workspace_id", "wa"}});
    settle();
    const auto replies = sink.inbox.all();
    EXPECT_EQ(json::serialize(json::array(replies.begin(), replies.end())),
              R"([{"type":"terminal_status","session_id":"t_nothere","running":false,"reason":"dismissed","dismissed":true,"workspace_id":"wa"}])");
    EXPECT_TRUE(tab_a->types().empty());
}

TEST_F(TerminalCommands, ResizeAndKillReachTheViewersThroughTheRelay)
{
    const std::string id = started(json::object{{"workspace_id", "wa"}});
    ASSERT_TRUE(term::eventually([&] { return tab_a->of_type("terminal_list").size() == 1; }));
    const int pid = manager->get(id)->pid.value_or(0);
    ASSERT_GT(pid, 0);
    settle();
    tab_a->clear();
    command(json::object{{"type", "terminal_resize"}, {"session_id", id}, {"cols", "1000"}, {"rows", 1}}, "wa");
    command(json::object{{"type", "terminal_kill"}, {"session_id", id}}, "wa");
    ASSERT_TRUE(term::eventually([&] { return tab_a->of_type("terminal_list").size() == 1; }));
    settle();
    EXPECT_TRUE(sink.inbox.all().empty());
    EXPECT_EQ(tab_a->types(), (std::vector<std::string>{"terminal_status", "terminal_status", "terminal_list"}));
    const auto status = tab_a->of_type("terminal_status");
    EXPECT_EQ(status[0].at("reason"), "resized");
    EXPECT_EQ(status[0].at("cols"), 500);
    EXPECT_EQ(status[0].at("rows"), 5);
    EXPECT_EQ(status[1].at("reason"), "dismissed");
    EXPECT_EQ(status[1].at("dismissed"), true);
    EXPECT_EQ(status[1].at("workspace_id"), "wa");
    EXPECT_TRUE(tab_a->of_type("terminal_list")[0].at("sessions").as_array().empty());
    EXPECT_TRUE(term::eventually([&] { return ::kill(pid, 0) != 0; })) << "the shell outlived its kill";
}

TEST_F(TerminalCommands, SubscribeAnswersTheTabAloneAndOtherTypesNothing)
{
    const std::string in_a = start(dir_a.string(), "wa");
    start(dir_b.string(), "wb");
    settle();
    tab_a->clear();
    tab_b->clear();
    // The workspace comes from the command, else the tab's view, else the
    // hub's focus.
    on_loop([&] { hub->set_focused_id("wa"); });
    for (const json::object& msg : {json::object{{"type", "terminal_subscribe"}, {"workspace_id", " wa "}},
                                    json::object{{"type", "terminal_subscribe"}}}) {
        sink.inbox.clear();
        command(msg);
        const auto all = sink.inbox.all();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].at("type"), "terminal_list");
        EXPECT_EQ(all[0].at("workspace_id"), "wa");
        EXPECT_FALSE(all[0].contains("ui_generation"));
        ASSERT_EQ(all[0].at("sessions").as_array().size(), 1u);
        EXPECT_EQ(all[0].at("sessions").at(0).at("session_id"), json::value(in_a));
        EXPECT_TRUE(all[0].at("scrollback_b64").as_object().contains(in_a));
    }
    sink.inbox.clear();
    for (const char* type : {"terminal_list", "terminal_", "terminal_START", "terminal_out"})
        command(json::object{{"type", type}, {"workspace_id", "wa"}, {"session_id", in_a}});
    settle();
    EXPECT_TRUE(sink.inbox.all().empty());
    EXPECT_TRUE(tab_a->types().empty());
    EXPECT_EQ(manager->list_sessions().size(), 2u);
}

TEST_F(TerminalCommands, BadInputGetsItsAnswersAndTheLoopStaysResponsive)
{
    const std::string big(10240, 'x');
    struct Row {
        json::object msg;
        std::string reply;
    };
    const std::vector<Row> rows = {
        {{{"type", "terminal_input"}, {"session_id", big}, {"data_b64", "eA=="}, {"workspace_id", "wa"}},
         "terminal session belongs to another workspace"},
        {{{"type", "terminal_resize"}, {"session_id", big}, {"workspace_id", "wa"}}, "unknown session_id: " + big},
    };
    for (const Row& row : rows) {
        sink.inbox.clear();
        command(row.msg);
        ASSERT_EQ(errors().size(), 1u);
        EXPECT_EQ(errors()[0].at("message"), json::value(row.reply));
    }
    // A disabled or unknown workspace has no root: the terminal starts in the
    // UI's focused root.
    auto doc = control::load_registry();
    doc.workspaces[1].enabled = false;
    control::save_registry(doc);
    mcp_os::set_focused_workspace_root(dir_a / "sub");
    for (const char* workspace : {"wb", "w_unknown"}) {
        const std::string id = started(json::object{{"workspace_id", workspace}});
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(manager->get(id)->cwd, (dir_a / "sub").string());
        EXPECT_EQ(tag_of(id), workspace);
    }
    // A command that is an array is typed as its text.
    const std::string listed = started(json::object{{"workspace_id", "wa"}, {"command", json::array{"echo", "x"}}});
    ASSERT_FALSE(listed.empty());

    // A burst of starts: the first ones up to the limit open, every other is
    // refused, and the loop answers a timer between them.
    sink.inbox.clear();
    std::atomic<int> ticks = 0;
    on_loop([&]() -> asio::awaitable<void> {
        common::spawn(co_await asio::this_coro::executor, tick(ticks, 20), "ticks");
        for (int i = 0; i < 1000; ++i) {
            co_await handle_terminal_msg(sink, json::object{{"type", "terminal_start"}, {"workspace_id", "wa"}},
                                         hub.get(), pool, {}, *manager);
        }
    });
    EXPECT_TRUE(term::eventually([&] { return ticks.load() == 20; }));
    EXPECT_EQ(manager->list_sessions().size(), 8u);
    EXPECT_EQ(errors().size(), 1000u - 5u);
    for (const auto& e : errors()) ASSERT_EQ(e.at("message"), "terminal session limit reached (8)");
}

// --- An SSH workspace ------------------------------------------------------------------------

class TerminalCommandsSshIntegration : public term::TerminalTabs {
protected:
    TerminalCommandsSshIntegration() : TerminalTabs(term::WithSshd::Yes) {}

    void SetUp() override
    {
        TerminalTabs::SetUp();
        // Login shells take PATH from the system profile; the fixture's ssh
        // wrapper must stay first for the terminal's own ssh.
        std::ofstream(sshd_host->home() / ".bash_profile")
            << "export PATH=" << common::shlex_quote(std::getenv("PATH")) << "\n";
        sshd_host->open_master(conn.login_command(), conn.host_cfg().control_socket());
        remote = sshd_host->dir() / "remote files";
        stub = sshd_host->dir() / "stub";
        fs::create_directories(remote);
        fs::create_directories(stub);
        auto doc = control::load_registry();
        control::WorkspaceRow row{.id = "ws", .path = stub.string(), .name = "remote", .type = "ssh"};
        row.host = json::value(std::string(common::testing::SshdFixture::ALIAS));
        row.remote_path = json::value(remote.string());
        doc.workspaces.push_back(row);
        control::save_registry(doc);
        tab_s = tab("ws");
    }

    mcp_os::SshConnection conn{mcp_os::SshHost({.host = std::string(common::testing::SshdFixture::ALIAS)})};
    fs::path remote;
    fs::path stub;
    std::shared_ptr<term::Inbox> tab_s;
};

TEST_F(TerminalCommandsSshIntegration, AShellOnTheHostOrTheLoginCommandInTheStub)
{
    command(json::object{{"type", "terminal_start"}, {"workspace_id", "ws"}});
    ASSERT_EQ(manager->list_sessions().size(), 1u);
    const std::string shell(manager->list_sessions().at(0).at("session_id").as_string());
    EXPECT_EQ(manager->get(shell)->title, "ssh " + std::string(common::testing::SshdFixture::ALIAS));
    EXPECT_EQ(manager->get(shell)->cwd, stub.string());
    auto out = [&](const std::string& id) {
        std::string text;
        for (const auto& m : tab_s->of_type("terminal_out"))
            if (m.at("session_id").as_string() == id) text += common::base64_decode(m.at("data_b64").as_string());
        return text;
    };
    // The remote shell's prompt: the typed ssh line has run.
    ASSERT_TRUE(term::eventually([&] { return out(shell).find(remote.string() + "# ") != std::string::npos; }))
        << out(shell);
    command(json::object{{"type", "terminal_input"},
                         {"session_id", shell},
                         {"data_b64", common::base64_encode("echo at:$(pwd)\n")}},
            "ws");
    EXPECT_TRUE(sink.inbox.all().empty());
    EXPECT_TRUE(term::eventually([&] { return out(shell).find("at:" + remote.string() + "\r\n") != std::string::npos; }))
        << out(shell);
    bool ran_ssh = false;
    for (const auto& call : sshd_host->client_calls())
        if (call.starts_with("ssh ") && call.find("-tt") != std::string::npos) ran_ssh = true;
    EXPECT_TRUE(ran_ssh);

    // With a command (the page's login terminal): a local shell in the stub.
    command(json::object{{"type", "terminal_start"}, {"workspace_id", "ws"}, {"command", " echo here:$(pwd) "},
                         {"title", "login"}});
    std::string login;
    for (const auto& d : manager->list_sessions())
        if (d.at("session_id").as_string() != shell) login = d.at("session_id").as_string();
    ASSERT_FALSE(login.empty());
    EXPECT_EQ(manager->get(login)->title, "login");
    EXPECT_TRUE(term::eventually([&] { return out(login).find("here:" + stub.string() + "\r\n") != std::string::npos; }))
        << out(login);
    EXPECT_TRUE(tab_a->of_type("terminal_out").empty());
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
