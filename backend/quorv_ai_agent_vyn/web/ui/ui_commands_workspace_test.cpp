// The workspace, view and detail commands of the UI command dispatcher,
// against a real hub on a real loop with real temporary folders as local
// workspaces (signed out: the sessions run in local mode).
#include "quorv_ai_agent_vyn/web/ui/ui_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_pool.hpp"
#include "quorv_ai_agent_vyn/web/testing/ui_command_fixture.hpp"

namespace {

using namespace ui_command_test;
namespace mcp_os = quorv_ai_agent_vyn::mcp_os;

struct UiWorkspaceCommands : UiCommandTest {
    /// Adds the folder `name` (created) through the tab `client`; its id.
    std::string add(const std::string& name, const ctl::UiClientPtr& client)
    {
        fs::create_directories(tmp.path() / name);
        EXPECT_FALSE(dispatch(json::object{{"type", "workspace_add"}, {"path", (tmp.path() / name).string()}}, client));
        const auto row = ctl::find_by_path(tmp.path() / name);
        return row ? row->id : std::string();
    }
    std::int64_t hub_generation() { return on_loop([&] { return hub->ui_generation(); }); }
    std::string focus() { return on_loop([&] { return hub->focused_id(); }); }
};

TEST_F(UiWorkspaceCommands, AddingAFolderPreparesRegistersFocusesAndRefreshesIt)
{
    auto [client, inbox] = tab();
    auto [other, other_inbox] = tab();
    const std::int64_t generation = client->ui_generation;
    const std::string id = add("proj", client);

    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(fs::is_regular_file(tmp.path() / "proj/.plimo/env.sh"));
    EXPECT_NE(common::testing::slurp(tmp.path() / "proj/.plimo/meta/workspace-id.json").find(id), std::string::npos);
    const auto row = ctl::get_workspace(id);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->enabled);
    EXPECT_EQ(row->name, "proj");
    EXPECT_EQ(ctl::focused_id(), id);
    EXPECT_EQ(focus(), id);
    EXPECT_EQ(client->viewing_id, id);
    EXPECT_EQ(client->ui_generation, generation + 1);
    // The commanding tab alone is answered with the terminal list of the
    // workspace it views now, with its raised generation.
    const auto sent = answers();
    ASSERT_EQ(types_of(sent), (std::vector<std::string>{"terminal_list"}));
    EXPECT_EQ(sent[0].at("workspace_id"), json::value(id));
    EXPECT_EQ(sent[0].at("ui_generation"), generation + 1);

    // The commanding tab is repainted, then every tab gets the list.
    const auto got = received(inbox);
    const auto ready = first_of(got, "ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->at("workspace_id"), json::value(id));
    EXPECT_EQ(ready->at("needs_workspace"), false);
    // (Panels the refresh sends from its background task may come later.)
    const auto types = types_of(got);
    const auto listed = std::find(types.begin(), types.end(), "workspaces");
    ASSERT_NE(listed, types.end());
    EXPECT_LT(std::find(types.begin(), types.end(), "ready"), listed);
    EXPECT_EQ(got[listed - types.begin()].at("workspace_id"), json::value(id));
    EXPECT_TRUE(first_of(received(other_inbox), "workspaces"));

    // Added again: the same id, no second row.
    EXPECT_EQ(add("proj", client), id);
    EXPECT_EQ(ctl::list_workspaces().size(), 1u);
}

TEST_F(UiWorkspaceCommands, RefusedWorkspaceCommandsAnswerCommandFailedAndLogWhy)
{
    auto [client, inbox] = tab();
    common::testing::spit(tmp.path() / "file.txt", "x");
    common::testing::LogCapture log;
    struct Case {
        json::object command;
        std::string logged;
    };
    const Case cases[] = {
        {{{"type", "workspace_add"}, {"path", (tmp.path() / "file.txt").string()}},
         "client msg workspace_add failed: not a directory: " + (tmp.path() / "file.txt").string()},
        {{{"type", "workspace_add"}, {"path", (tmp.path() / "missing").string()}},
         "client msg workspace_add failed: not a directory: " + (tmp.path() / "missing").string()},
        {{{"type", "workspace_focus"}, {"workspace_id", " nope "}},
         "client msg workspace_focus failed: workspace not available: nope"},
        {{{"type", "workspace_focus"}}, "client msg workspace_focus failed: workspace not available: "},
        {{{"type", "workspace_disable"}, {"workspace_id", "nope"}},
         "client msg workspace_disable failed: workspace not found: nope"},
    };
    for (const Case& c : cases) {
        forget(inbox);
        EXPECT_FALSE(dispatch(c.command, client));
        EXPECT_EQ(answers(), (std::vector<json::object>{COMMAND_FAILED})) << c.logged;
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
    EXPECT_TRUE(ctl::list_workspaces().empty());
    EXPECT_EQ(client->viewing_id, "");
    EXPECT_FALSE(fs::exists(tmp.path() / ".plimo"));
}

TEST_F(UiWorkspaceCommands, AFolderUnderTheHomeDirectoryIsAddedByItsTildePath)
{
    const common::testing::ScopedEnv home("HOME", (tmp.path() / "home").string());
    fs::create_directories(tmp.path() / "home/code/app");
    auto [client, inbox] = tab();
    EXPECT_FALSE(dispatch(json::object{{"type", "workspace_add"}, {"path", "~/code/app"}}, client));
    const auto row = ctl::find_by_path(tmp.path() / "home/code/app");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->name, "app");
    EXPECT_EQ(client->viewing_id, row->id);
}

TEST_F(UiWorkspaceCommands, FocusMovesTheCommandingTabAndTheHubOnly)
{
    auto [client, inbox] = tab();
    auto [other, other_inbox] = tab();
    const std::string a = add("a", client);
    const std::string b = add("b", client);
    ASSERT_EQ(focus(), b);
    on_loop([&] { other->viewing_id = b; });
    forget(inbox);
    forget(other_inbox);
    const std::int64_t generation = client->ui_generation;

    EXPECT_FALSE(dispatch(json::object{{"type", "workspace_focus"}, {"workspace_id", a}}, client));
    EXPECT_EQ(focus(), a);
    EXPECT_EQ(ctl::focused_id(), a);
    EXPECT_EQ(client->viewing_id, a);
    EXPECT_EQ(client->ui_generation, generation + 1);
    EXPECT_TRUE(first_of(received(inbox), "workspaces"));
    // The other tab keeps its view: it is sent the list, not repainted.
    EXPECT_TRUE(first_of(received(other_inbox), "workspaces"));
    EXPECT_FALSE(first_of(received(other_inbox), "ready"));
    EXPECT_EQ(other->viewing_id, b);
}

TEST_F(UiWorkspaceCommands, AFolderGoneOrReplacedByAFileIsNotStartedAtFocus)
{
    auto [client, inbox] = tab();
    const std::string kept = add("kept", client);
    // Registered while they were folders, without a session: one folder is
    // deleted and a file put at its path, the other is only deleted.
    fs::create_directories(tmp.path() / "replaced");
    fs::create_directories(tmp.path() / "gone");
    ctl::RegistryDocument doc = ctl::load_registry();
    doc.workspaces.push_back(ctl::WorkspaceRow{.id = "wr", .path = (tmp.path() / "replaced").string(), .enabled = true});
    doc.workspaces.push_back(ctl::WorkspaceRow{.id = "wg", .path = (tmp.path() / "gone").string(), .enabled = true});
    ctl::save_registry(doc);
    fs::remove(tmp.path() / "replaced");
    common::testing::spit(tmp.path() / "replaced", "a file now");
    fs::remove(tmp.path() / "gone");

    common::testing::LogCapture log;
    for (const char* id : {"wr", "wg"}) {
        const std::string path = (tmp.path() / (std::string(id) == "wr" ? "replaced" : "gone")).string();
        forget(inbox);
        EXPECT_FALSE(dispatch(json::object{{"type", "workspace_focus"}, {"workspace_id", id}}, client));
        EXPECT_EQ(answers(), (std::vector<json::object>{COMMAND_FAILED})) << id;
        EXPECT_NE(log.text().find("client msg workspace_focus failed: not a directory: " + path), std::string::npos)
            << log.text();
        // The tabs are told the workspace is broken, and why.
        const auto listed = first_of(received(inbox), "workspaces");
        ASSERT_TRUE(listed) << id;
        bool marked = false;
        for (const json::value& status : listed->at("statuses").as_array()) {
            const json::object& fields = status.as_object();
            marked = marked || (fields.at("id") == id && fields.contains("broken") && fields.at("broken") == true &&
                                fields.contains("error") && fields.at("error") == json::value("not a directory: " + path));
        }
        EXPECT_TRUE(marked) << json::serialize(*listed);
        EXPECT_FALSE(on_loop([&] {
            const auto& sessions = hub->sessions();
            return std::any_of(sessions.begin(), sessions.end(), [&](const auto& entry) { return entry.first == id; });
        })) << id;
        EXPECT_EQ(focus(), kept) << id;
        EXPECT_EQ(client->viewing_id, kept) << id;
    }
    EXPECT_EQ(common::testing::slurp(tmp.path() / "replaced"), "a file now");
    EXPECT_FALSE(fs::exists(tmp.path() / "gone"));
}

TEST_F(UiWorkspaceCommands, DisablingTheLastWorkspaceClearsTheFocusAndMovesItsViewers)
{
    auto [client, inbox] = tab();
    auto [follower, follower_inbox] = tab();
    const std::string id = add("only", client);
    ASSERT_FALSE(id.empty());
    forget(inbox);
    forget(follower_inbox);
    const std::int64_t generation = hub_generation();
    const std::int64_t tab_generation = client->ui_generation;

    EXPECT_FALSE(dispatch(json::object{{"type", "workspace_disable"}, {"workspace_id", id}}));
    EXPECT_EQ(focus(), "");
    EXPECT_EQ(hub_generation(), generation + 1);
    EXPECT_TRUE(on_loop([&] { return hub->sessions().empty(); }));
    EXPECT_FALSE(ctl::get_workspace(id)->enabled);
    EXPECT_EQ(client->viewing_id, "");
    EXPECT_EQ(client->ui_generation, tab_generation + 1);
    // The viewer is repainted with no workspace, then every tab gets the list.
    const auto got = received(inbox);
    const auto ready = first_of(got, "ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->at("needs_workspace"), true);
    EXPECT_TRUE(first_of(got, "workspaces"));
    const auto followed = received(follower_inbox);
    ASSERT_FALSE(followed.empty());
    EXPECT_TRUE(first_of(followed, "workspaces"));
    // Without a tab the list is of the view fixed before: none here.
    const auto sent = answers();
    ASSERT_EQ(types_of(sent), (std::vector<std::string>{"terminal_list"}));
    EXPECT_EQ(sent[0].at("workspace_id"), "");
    EXPECT_FALSE(sent[0].contains("ui_generation"));
}

TEST_F(UiWorkspaceCommands, DisablingAWorkspaceRemovesItsBrowserProfileOpenOrNot)
{
    auto [client, inbox] = tab();
    const std::string shut = add("shut", client);
    const std::string open = add("open", client);
    const std::string kept = add("kept", client);
    for (const char* name : {"shut", "open", "kept"}) {
        fs::create_directories(tmp.path() / name / ".plimo/browser/Default");
        std::ofstream(tmp.path() / name / ".plimo/browser/Default/Cookies") << "x";
    }
    const auto& browsers = mcp_os::browser::BrowserPool::get_instance();
    browsers->configure({.executor = loop.executor(), .workers = &pool});
    auto browser = on_loop([&] { return browsers->get(open, tmp.path() / "open"); });

    EXPECT_FALSE(dispatch(json::object{{"type", "workspace_disable"}, {"workspace_id", shut}}));
    EXPECT_FALSE(fs::exists(tmp.path() / "shut/.plimo/browser")) << "no browser open";
    EXPECT_FALSE(dispatch(json::object{{"type", "workspace_disable"}, {"workspace_id", open}}));
    EXPECT_FALSE(fs::exists(tmp.path() / "open/.plimo/browser"));
    EXPECT_TRUE(browser->closed());
    EXPECT_EQ(browsers->get_existing(open), nullptr);
    EXPECT_TRUE(fs::exists(tmp.path() / "kept/.plimo/browser/Default/Cookies"));
    EXPECT_TRUE(fs::exists(tmp.path() / "shut/.plimo/meta/workspace-id.json"));
    on_loop([&] { return browsers->close_all(); });
    browsers->configure({});
}

TEST_F(UiWorkspaceCommands, TheSidebarFlagAndTheListTakeTheirFieldsAsRead)
{
    auto [client, inbox] = tab();
    struct Case {
        const char* command;
        bool collapsed;
    };
    const Case cases[] = {
        {R"({"type": "workspace_set_collapsed", "collapsed": false})", false},
        {R"({"type": "workspace_set_collapsed"})", true},
        {R"({"type": "workspace_set_collapsed", "collapsed": null})", false},
        {R"({"type": "workspace_set_collapsed", "collapsed": "false"})", true},
        {R"({"type": "workspace_set_collapsed", "collapsed": 0})", false},
        {R"({"type": "workspace_set_collapsed", "collapsed": ""})", false},
    };
    for (const Case& c : cases) {
        forget(inbox);
        EXPECT_FALSE(dispatch(common::loads(c.command).as_object(), client));
        EXPECT_EQ(ctl::is_collapsed(), c.collapsed) << c.command;
        EXPECT_EQ(types_of(received(inbox)), (std::vector<std::string>{"workspaces"})) << c.command;
    }

    // A list that is not an array is an empty one, which leaves the rows.
    const std::string id = add("kept", client);
    for (const char* command : {R"({"type": "workspace_sync", "workspaces": {"id": "x"}})",
                                R"({"type": "workspace_sync", "workspaces": "x"})", R"({"type": "workspace_sync"})",
                                R"({"type": "list_workspaces"})"}) {
        forget(inbox);
        EXPECT_FALSE(dispatch(common::loads(command).as_object(), client));
        // (The new workspace's panels may still be arriving.)
        EXPECT_TRUE(first_of(received(inbox), "workspaces")) << command;
        ASSERT_EQ(ctl::list_workspaces().size(), 1u) << command;
        EXPECT_EQ(ctl::list_workspaces()[0].id, id);
    }
    EXPECT_TRUE(answers().empty());
}

TEST_F(UiWorkspaceCommands, ViewCommandsWithoutASessionChangeNothing)
{
    auto [client, inbox] = tab("gone");
    for (const char* command : {R"({"type": "open_subagent_view", "run_id": "r"})",
                                R"({"type": "close_subagent_view", "run_id": "r"})", R"({"type": "cancel"})",
                                R"({"type": "list_chats"})", R"({"type": "dequeue", "item_id": "i"})"})
        EXPECT_FALSE(dispatch(common::loads(command).as_object(), client)) << command;
    EXPECT_TRUE(received(inbox).empty());
    EXPECT_TRUE(answers().empty());
}

} // namespace
