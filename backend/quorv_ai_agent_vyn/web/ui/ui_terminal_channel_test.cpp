// Terminals through the whole UI command channel: the backend's application
// on loopback, tabs speaking the UI protocol over real sockets, real shells
// in the process-wide terminal manager, two local workspaces.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session.hpp"
#include "quorv_ai_agent_vyn/web/testing/app_server.hpp"
#include "quorv_ai_agent_vyn/web/testing/terminal_tabs.hpp"
#include "quorv_ai_agent_vyn/web/testing/ui_client.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace term = testing::term_test;
using testing::UiEvent;
using testing::UiTab;
using common::testing::ScopedEnv;

bool is(const UiEvent& e, std::string_view type, std::string_view session_id = {})
{
    if (e.type() != type) return false;
    if (session_id.empty()) return true;
    const auto* id = e.msg.if_contains("session_id");
    return id && id->is_string() && id->as_string() == session_id;
}

class TerminalChannelIntegration : public ::testing::Test {
protected:
    TerminalChannelIntegration()
    {
        fs::create_directories(tmp_.path() / "home");
        fs::create_directories(dir_a);
        fs::create_directories(dir_b);
        control::RegistryDocument doc;
        doc.focused_id = "wa";
        doc.workspaces.push_back(control::WorkspaceRow{.id = "wa", .path = dir_a.string(), .name = "a"});
        doc.workspaces.push_back(control::WorkspaceRow{.id = "wb", .path = dir_b.string(), .name = "b"});
        control::save_registry(doc);
        server_ = std::make_unique<testing::AppServer>();
    }
    ~TerminalChannelIntegration() override
    {
        server_.reset();
        control::reset_registry();
    }

    // A tab with its session and stream, once its snapshot's terminal list
    // has come.
    std::unique_ptr<UiTab> open_tab()
    {
        auto t = std::make_unique<UiTab>(server_->port(), server_->app().launch_token());
        EXPECT_EQ(t->open_session().status, 200);
        t->open_stream();
        EXPECT_TRUE(t->wait_for("terminal_list"));
        return t;
    }

    // The id of the session that the next "created" status on `t` names.
    static std::string created_on(UiTab& t)
    {
        auto e = t.wait_until([](const UiEvent& e) { return is(e, "terminal_status") && e.msg.at("reason") == "created"; });
        return e ? std::string(e->msg.at("session_id").as_string()) : std::string();
    }

    static std::string output_of(UiTab& t, const std::string& id, std::string_view until)
    {
        std::string text;
        t.wait_until([&](const UiEvent& e) {
            if (is(e, "terminal_out", id)) text += common::base64_decode(e.msg.at("data_b64").as_string());
            return text.find(until) != std::string::npos;
        });
        return text;
    }

    process_test::TempDir tmp_;
    ScopedEnv data_dir_{"PLIMO_DATA_DIR", (tmp_.path() / "state").string()};
    ScopedEnv registry_{"PLIMO_WORKSPACE_REGISTRY", (tmp_.path() / "workspaces.json").string()};
    ScopedEnv home_{"HOME", (tmp_.path() / "home").string()};
    fs::path dir_a = tmp_.path() / "a";
    fs::path dir_b = tmp_.path() / "b";
    std::unique_ptr<testing::AppServer> server_;
};

TEST_F(TerminalChannelIntegration, TerminalsReachTheTabsOfTheirWorkspaceAndTheListsCarryTheTabsGeneration)
{
    auto a = open_tab();
    auto b = open_tab();
    const auto focus_answer = b->command_json({{"type", "workspace_focus"}, {"workspace_id", "wb"}});
    ASSERT_EQ(focus_answer.at("ok"), true) << json::serialize(focus_answer);
    auto b_list = b->wait_until([](const UiEvent& e) { return is(e, "terminal_list") && e.msg.at("workspace_id") == "wb"; }, 200);
    ASSERT_TRUE(b_list);
    EXPECT_TRUE(b_list->msg.contains("ui_generation"));

    // Start: a status and a fresh list to the tab of wa.
    ASSERT_EQ(a->command_json({{"type", "terminal_start"}, {"cols", "80"}}).at("ok"), true);
    const std::string id = created_on(*a);
    ASSERT_FALSE(id.empty());
    auto list = a->wait_for("terminal_list");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->msg.at("workspace_id"), "wa");
    ASSERT_EQ(list->msg.at("sessions").as_array().size(), 1u);
    EXPECT_EQ(list->msg.at("sessions").at(0).at("cols"), 80);
    EXPECT_EQ(list->msg.at("sessions").at(0).at("cwd").as_string(), dir_a.string());

    // Input and output: the echo comes back in rising chunks.
    ASSERT_EQ(a->command_json({{"type", "terminal_input"}, {"session_id", id},
                               {"data_b64", common::base64_encode("echo h$((1+1))i\n")}})
                  .at("ok"),
              true);
    EXPECT_NE(output_of(*a, id, "h2i").find("h2i"), std::string::npos);
    std::int64_t last = 0;
    for (const auto& e : a->seen()) {
        if (!is(e, "terminal_out", id)) continue;
        EXPECT_GT(e.msg.at("seq").to_number<std::int64_t>(), last);
        last = e.msg.at("seq").to_number<std::int64_t>();
    }

    // A size that is no integer: the dispatcher's failure reply.
    a->command({{"type", "terminal_start"}, {"cols", "abc"}});
    auto failed = a->wait_for("error");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->msg.at("message"), "command failed");

    // Subscribe answers the tab alone, without a generation; other
    // "terminal_" types get nothing, so the list is the next terminal event.
    a->clear_seen();
    a->command({{"type", "terminal_list"}});
    a->command({{"type", "terminal_subscribe"}});
    auto sub = a->wait_until([](const UiEvent& e) { return e.type().starts_with("terminal_") && !is(e, "terminal_out"); });
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->type(), "terminal_list");
    EXPECT_FALSE(sub->msg.contains("ui_generation"));
    EXPECT_TRUE(sub->msg.at("scrollback_b64").as_object().contains(id));

    // hello, and the snapshot after a reconnect: the list with the tab's
    // generation and the session's scrollback.
    a->command({{"type", "hello"}});
    auto hello = a->wait_for("terminal_list");
    ASSERT_TRUE(hello);
    EXPECT_TRUE(hello->msg.contains("ui_generation"));
    EXPECT_NE(common::base64_decode(hello->msg.at("scrollback_b64").at(id).as_string()).find("h2i"), std::string::npos);
    a->open_stream(1000000000);  // a cursor no ring covers: repaired with a snapshot
    auto again = a->wait_for("terminal_list");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->msg.contains("ui_generation"));
    EXPECT_EQ(again->msg.at("sessions").at(0).at("session_id").as_string(), id);

    // The tab viewing wb heard nothing of wa's terminal.
    b->command({{"type", "terminal_subscribe"}});
    ASSERT_TRUE(b->wait_until([](const UiEvent& e) { return is(e, "terminal_list") && !e.msg.contains("ui_generation"); }));
    for (const auto& e : b->seen()) {
        EXPECT_FALSE(is(e, "terminal_out", id) || is(e, "terminal_status", id)) << e.text;
        if (is(e, "terminal_list")) EXPECT_TRUE(e.msg.at("sessions").as_array().empty()) << e.text;
    }

    // Kill: the dismissal and the emptied list reach the viewers.
    a->command({{"type", "terminal_kill"}, {"session_id", id}});
    auto gone = a->wait_until([&](const UiEvent& e) { return is(e, "terminal_status", id) && e.msg.contains("dismissed"); });
    ASSERT_TRUE(gone);
    auto emptied = a->wait_for("terminal_list");
    ASSERT_TRUE(emptied);
    EXPECT_TRUE(emptied->msg.at("sessions").as_array().empty());
}

TEST_F(TerminalChannelIntegration, TheWorkspaceCommandsSendTheListOfTheViewAfterThem)
{
    auto a = open_tab();
    ASSERT_EQ(a->command_json({{"type", "terminal_start"}}).at("ok"), true);
    const std::string id = created_on(*a);
    ASSERT_TRUE(a->wait_for("terminal_list"));  // the relay's, after the creation
    const fs::path dir_c = tmp_.path() / "c";
    fs::create_directories(dir_c);

    struct Row {
        json::object cmd;
        std::string viewed;  // "" for the newly added workspace
        std::size_t sessions;
    };
    const std::vector<Row> rows = {
        {{{"type", "workspace_focus"}, {"workspace_id", "wb"}}, "wb", 0},
        {{{"type", "workspace_focus"}, {"workspace_id", "wa"}}, "wa", 1},
        {{{"type", "workspace_add"}, {"path", dir_c.string()}}, "", 0},
        {{{"type", "workspace_disable"}, {"workspace_id", "wb"}}, "", 0},
    };
    for (const Row& row : rows) {
        a->clear_seen();
        ASSERT_EQ(a->command_json(row.cmd).at("ok"), true) << json::serialize(row.cmd);
        auto list = a->wait_until([](const UiEvent& e) { return is(e, "terminal_list") && e.msg.contains("ui_generation"); });
        ASSERT_TRUE(list) << json::serialize(row.cmd);
        const std::string viewed(list->msg.at("workspace_id").as_string());
        if (row.viewed.empty()) {
            EXPECT_NE(viewed, "wa");
            EXPECT_NE(viewed, "wb");
        } else {
            EXPECT_EQ(viewed, row.viewed);
        }
        EXPECT_EQ(list->msg.at("sessions").as_array().size(), row.sessions) << json::serialize(row.cmd);
    }
    a->command({{"type", "terminal_kill"}, {"session_id", id}});
}

TEST_F(TerminalChannelIntegration, TheNinthStartIsRefusedToTheCommandingTabAndTheStopLeavesNoShell)
{
    auto a = open_tab();
    auto other = open_tab();  // views wa as well
    std::vector<int> pids;
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(a->command_json({{"type", "terminal_start"}}).at("ok"), true);
        const std::string id = created_on(*a);
        ASSERT_FALSE(id.empty()) << i;
        const auto s = mcp_os::get_pty_manager().get(id);
        ASSERT_TRUE(s);
        std::lock_guard guard(s->lock_);
        pids.push_back(s->pid.value_or(0));
    }
    a->command({{"type", "terminal_start"}});
    auto refused = a->wait_for("terminal_error");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->msg.at("message"), "terminal session limit reached (8)");
    other->command({{"type", "terminal_subscribe"}});
    ASSERT_TRUE(other->wait_until([](const UiEvent& e) { return is(e, "terminal_list") && !e.msg.contains("ui_generation"); }));
    for (const auto& e : other->seen()) EXPECT_NE(e.type(), "terminal_error");

    server_.reset();
    EXPECT_TRUE(mcp_os::get_pty_manager().list_sessions().empty());
    for (int pid : pids) EXPECT_TRUE(term::eventually([pid] { return ::kill(pid, 0) != 0; })) << pid;
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
