// An SSH workspace when its master dies uncleanly or its host stops
// answering, on the road a page takes: the backend's own application on
// loopback, the stand-in router, a throwaway sshd as the host and test
// clients of the UI protocol as the tabs.
//
// - A master killed with SIGKILL leaves its socket behind. From then on no
//   operation logs in by itself (the sshd's log gains no "Accepted" line),
//   the tabs are told the master was lost, the login command brings it back
//   over the stale socket, and the tabs are told it is back.
// - A host whose sshd is stopped holds no other workspace: a second tab's
//   focus of a local workspace is answered while the SSH focus still waits,
//   and the SSH tab is told the host is not answering before the host
//   resumes; once it does, the focus ends and the notice clears.
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/control/testing/eventually.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/web/testing/app_server.hpp"
#include "quorv_ai_agent_vyn/web/testing/ui_client.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A socket file at `path` that nobody listens on: what a master killed
/// with SIGKILL leaves behind.
void leave_dead_socket(const fs::path& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    ASSERT_LT(text.size(), sizeof addr.sun_path);
    text.copy(addr.sun_path, text.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}
using common::testing::ScopedEnv;
using common::testing::SshdFixture;
using testing::UiEvent;
using testing::UiTab;

std::optional<UiEvent> master_wait_for(UiTab& t, const std::function<bool(const UiEvent&)>& pred,
                                   std::chrono::seconds limit = 60s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto e = t.next_event();
        if (!e) return std::nullopt;
        if (pred(*e)) return e;
    }
    return std::nullopt;
}

std::string master_file_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::size_t master_count_of(const std::string& text, std::string_view what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool process_alive(int pid)
{
    const std::string stat = master_file_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class SshMasterIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(remote_);
        fs::create_directories(local_);
        ::setenv("PLIMO_WORKSPACE_REGISTRY", (sshd_.dir() / "workspaces.json").c_str(), 1);
        router_.control("/demo", json::object{{"enabled", true}, {"step_ms", 1}});
        control::reset_registry();
        server_ = std::make_unique<testing::AppServer>(router_.url());
        sshd_.open_master(conn_.login_command(), socket());
        ASSERT_TRUE(control::testing::eventually([&] { return conn_.is_master_alive(); }));
    }
    void TearDown() override
    {
        for (int pid : stopped_) ::kill(pid, SIGCONT);
        if (server_) {
            auto hub = server_->hub();
            server_->on_loop([hub]() -> asio::awaitable<void> { co_await hub->reset_for_retry(); });
            server_.reset();
        }
        control::reset_registry();
        ::unsetenv("PLIMO_WORKSPACE_REGISTRY");
    }

    fs::path socket() const { return conn_.host_cfg().control_socket(); }

    UiTab open_tab()
    {
        UiTab t(server_->port(), server_->app().launch_token());
        EXPECT_EQ(t.open_session().status, 200);
        t.open_stream();
        return t;
    }

    std::string add_ssh_workspace(UiTab& t)
    {
        const auto answer = t.command({{"type", "workspace_add_ssh"},
                                       {"host", std::string(SshdFixture::ALIAS)},
                                       {"remote_path", remote_.string()}});
        EXPECT_EQ(answer.body, R"({"ok":true})");
        for (const auto& row : control::list_workspaces())
            if (row.is_ssh()) return row.id;
        ADD_FAILURE() << "no SSH workspace listed";
        return {};
    }

    std::string add_local_workspace(UiTab& t)
    {
        EXPECT_EQ(t.command({{"type", "workspace_add"}, {"path", local_.string()}}).body, R"({"ok":true})");
        for (const auto& row : control::list_workspaces())
            if (!row.is_ssh()) return row.id;
        ADD_FAILURE() << "no local workspace listed";
        return {};
    }

    std::size_t logins() const { return master_count_of(master_file_text(sshd_.dir() / "sshd.log"), "Accepted "); }

    static bool master_change(const UiEvent& e, std::string_view change)
    {
        return e.type() == "ssh_master_status" && e.msg.contains("change") && e.msg.at("change").is_string() &&
               e.msg.at("change").as_string() == change;
    }

    SshdFixture sshd_;
    fs::path remote_ = sshd_.dir() / "remote files" / "proj";
    fs::path local_ = sshd_.dir() / "local files" / "here";
    mcp_os::SshConnection conn_{mcp_os::SshHost({.host = std::string(SshdFixture::ALIAS)})};
    control::testing::RouterStandIn router_;
    std::unique_ptr<testing::AppServer> server_;
    std::vector<int> stopped_;
};

TEST_F(SshMasterIntegration, AMasterKilledUncleanlyLogsNobodyInAndTheLoginCommandBringsItBack)
{
    UiTab t = open_tab();
    const std::string id = add_ssh_workspace(t);
    ASSERT_FALSE(id.empty());
    const std::string file = (remote_ / "note.txt").string();
    conn_.write_bytes(file, "before");

    const int master = sshd_.master_pid(socket());
    ASSERT_GT(master, 0);
    ::kill(master, SIGKILL);
    ASSERT_TRUE(control::testing::eventually([&] { return !process_alive(master); }));
    // A master killed so leaves its socket behind; the first lost notice
    // may already have cleared it (making the login command does), so the
    // login below is given a stale socket of its own.
    const std::size_t before = logins();

    // What tool calls and store writes do, and a send whose chat is written
    // on the host: each fails as not connected, none logs in by itself.
    using Op = std::function<void()>;
    const std::vector<std::pair<std::string, Op>> ops{
        {"run", [&] { (void)conn_.run("echo hi"); }},
        {"read_bytes", [&] { (void)conn_.read_bytes(file); }},
        {"write_bytes", [&] { conn_.write_bytes(file, "after"); }},
        {"replace_bytes", [&] { conn_.replace_bytes(file, "after"); }},
        {"listdir", [&] { (void)conn_.listdir(remote_.string()); }},
        {"stat_many", [&] { (void)conn_.stat_many(remote_.string()); }},
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& [name, op] : ops) {
            SCOPED_TRACE(name);
            EXPECT_THROW(op(), mcp_os::SshNotConnectedError);
        }
    }
    (void)t.command({{"type", "send"}, {"text", "while the master is gone"}, {"msg_id", "m-gone"}});
    (void)t.command({{"type", "list_chats"}});

    // The tab is told without asking.
    const auto lost = master_wait_for(t, [&](const UiEvent& e) { return master_change(e, "lost"); });
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->msg.at("workspace_id").as_string(), id);
    EXPECT_EQ(lost->msg.at("connected"), false);
    EXPECT_FALSE(lost->msg.at("login_command").as_string().empty());
    EXPECT_EQ(logins(), before) << master_file_text(sshd_.dir() / "sshd.log");
    EXPECT_EQ(master_file_text(remote_ / "note.txt"), "before");

    // The login command the page is given starts a master that listens on
    // the socket (a stale one would leave it running unshared).
    if (!fs::exists(fs::symlink_status(socket())))
        leave_dead_socket(socket());
    ASSERT_TRUE(fs::exists(fs::symlink_status(socket())));
    (void)t.command({{"type", "ssh_master_status"}, {"host", std::string(SshdFixture::ALIAS)}});
    const auto status = master_wait_for(t, [](const UiEvent& e) {
        return e.type() == "ssh_master_status" && !e.msg.contains("change") && e.msg.contains("login_command");
    });
    ASSERT_TRUE(status);
    EXPECT_EQ(status->msg.at("connected"), false);
    sshd_.open_master(std::string(status->msg.at("login_command").as_string()), socket());
    ASSERT_TRUE(control::testing::eventually([&] {
        return mcp_os::SshConnection(conn_.host_cfg()).is_master_alive();
    }));
    EXPECT_EQ(logins(), before + 1) << "one login: the master's";

    // The page's poll finds it up; the tab is told it is back, and work
    // rides the new master.
    (void)t.command({{"type", "ssh_master_status"}, {"host", std::string(SshdFixture::ALIAS)}});
    const auto back = master_wait_for(t, [&](const UiEvent& e) { return master_change(e, "back"); });
    ASSERT_TRUE(back);
    EXPECT_EQ(back->msg.at("workspace_id").as_string(), id);
    EXPECT_EQ(back->msg.at("connected"), true);
    EXPECT_EQ(conn_.run("echo hi").out, "hi\n");
    EXPECT_EQ(logins(), before + 1);
}

TEST_F(SshMasterIntegration, AStoppedHostHoldsNoOtherWorkspaceAndTheSshTabIsToldItIsNotAnswering)
{
    UiTab ssh_tab = open_tab();
    const std::string local_id = add_local_workspace(ssh_tab);
    const std::string ssh_id = add_ssh_workspace(ssh_tab);
    ASSERT_FALSE(local_id.empty());
    ASSERT_FALSE(ssh_id.empty());
    UiTab local_tab = open_tab();
    EXPECT_EQ(local_tab.command({{"type", "workspace_focus"}, {"workspace_id", local_id}}).body, R"({"ok":true})");

    stopped_ = sshd_.session_processes();
    ASSERT_FALSE(stopped_.empty());
    for (int pid : stopped_) ::kill(pid, SIGSTOP);
    const auto stopped_at = std::chrono::steady_clock::now();

    const std::size_t seen_before = ssh_tab.seen().size();
    auto ssh_focus = std::async(std::launch::async, [&] {
        return ssh_tab.command({{"type", "workspace_focus"}, {"workspace_id", ssh_id}}).body;
    });
    // A focus of the local workspace in the other tab while the SSH one waits.
    std::this_thread::sleep_for(200ms);
    const auto local_from = std::chrono::steady_clock::now();
    EXPECT_EQ(local_tab.command({{"type", "workspace_focus"}, {"workspace_id", local_id}}).body, R"({"ok":true})");
    const auto local_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - local_from).count();
    EXPECT_EQ(ssh_focus.wait_for(0s), std::future_status::timeout) << "the local focus came after the SSH one";

    // The SSH tab hears that the host is not answering while it still is not.
    const auto notice = master_wait_for(ssh_tab, [&](const UiEvent& e) {
        return e.type() == "ssh_host_status" && e.msg.contains("answering") && e.msg.at("answering") == false;
    }, 30s);
    const auto notice_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped_at).count();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->msg.at("workspace_id").as_string(), ssh_id);
    EXPECT_EQ(ssh_focus.wait_for(0s), std::future_status::timeout) << "the notice came after the focus ended";
    std::printf("[ figures ] local focus during the stopped host: %lld ms; not-answering notice after %lld ms\n",
                static_cast<long long>(local_ms), static_cast<long long>(notice_ms));

    for (int pid : stopped_) ::kill(pid, SIGCONT);
    stopped_.clear();
    ASSERT_EQ(ssh_focus.wait_for(90s), std::future_status::ready);
    EXPECT_EQ(ssh_focus.get(), R"({"ok":true})");
    EXPECT_TRUE(master_wait_for(ssh_tab, [&](const UiEvent& e) {
        return e.type() == "ssh_host_status" && e.msg.contains("answering") && e.msg.at("answering") == true;
    }));
    bool chats = false;
    for (std::size_t i = seen_before; i < ssh_tab.seen().size(); ++i) chats = chats || ssh_tab.seen()[i].type() == "chats";
    EXPECT_TRUE(chats || master_wait_for(ssh_tab, [](const UiEvent& e) { return e.type() == "chats"; }));
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
