// Chats of an SSH workspace on the road a page takes: the backend's own
// application on loopback, signed in at the stand-in router and identity
// provider, a throwaway sshd as the host (its files are this machine's, so
// the host's side is read on the file system), and a test client of the UI
// protocol as the tab. Wherever the workspace was added, before the sign-in
// or after it, its chats are kept on the host, where a second machine finds
// them.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/eventually.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_test_support.hpp"
#include "quorv_ai_agent_vyn/web/testing/app_server.hpp"
#include "quorv_ai_agent_vyn/web/testing/ui_client.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using common::testing::ScopedEnv;
using common::testing::regular_files_below;
using common::testing::SshdFixture;
using testing::UiEvent;
using testing::UiTab;

// Reads the tab's events until one satisfies `pred`, for at most `limit`.
std::optional<UiEvent> wait_within(UiTab& t, const std::function<bool(const UiEvent&)>& pred,
                                   std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto e = t.next_event();
        if (!e) return std::nullopt;
        if (pred(*e)) return e;
    }
    return std::nullopt;
}

// A folder for shims of the host's tools, first on the host's PATH.
struct ShimDir {
    ShimDir()
    {
        std::string pattern = (fs::temp_directory_path() / "plimo-host-shims-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~ShimDir()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    ShimDir(const ShimDir&) = delete;
    ShimDir& operator=(const ShimDir&) = delete;
    fs::path path;
};

bool is_idle_status(const UiEvent& e)
{
    return e.type() == "status" && e.msg.contains("text") && e.msg.at("text") == "idle";
}

bool is_done_bubble(const UiEvent& e)
{
    return e.type() == "bubble" && (e.text.find("\"isDone\":true") != std::string::npos ||
                                    e.text.find("\"is_done\":true") != std::string::npos);
}

class SshChatIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(remote_);
        ::setenv("PLIMO_WORKSPACE_REGISTRY", (sshd_.dir() / "workspaces.json").c_str(), 1);
        issuer_.emplace("PLIMO_IDENTITY_ISSUER", router_.identity());
        router_.control("/identity/timing",
                        json::object{{"interval", 1}, {"expires_in", 600}, {"access_lifetime_s", 3600}});
        router_.control("/identity/user", json::object{{"sub", "u-1"}, {"preferred_username", "ada"}});
        router_.control("/demo", json::object{{"enabled", true}, {"step_ms", 1}});
    }
    void TearDown() override
    {
        stop_backend();
        ::unsetenv("PLIMO_WORKSPACE_REGISTRY");
        issuer_.reset();
    }

    // A backend on the state folder `state` (the sshd's own by default),
    // with the master of its connections to the host up.
    void start_backend(std::optional<fs::path> state = std::nullopt, bool with_master = true)
    {
        stop_backend();
        if (state) {
            fs::create_directories(*state);
            state_.emplace("PLIMO_DATA_DIR", state->string());
        }
        control::reset_registry();
        server_ = std::make_unique<testing::AppServer>(router_.url());
        const mcp_os::SshConnection conn(mcp_os::SshHost({.host = std::string(SshdFixture::ALIAS)}));
        if (with_master) open_master();
    }
    // The master the user opens in a terminal, up before this returns.
    void open_master()
    {
        const mcp_os::SshConnection conn(mcp_os::SshHost({.host = std::string(SshdFixture::ALIAS)}));
        if (!fs::exists(conn.host_cfg().control_socket()))
            sshd_.open_master(conn.login_command(), conn.host_cfg().control_socket());
        for (int i = 0; i < 500 && !conn.is_master_alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The master dies at once (SIGKILL, as a crash or the OOM killer ends
    // it); its stale socket is cleared as the user's next login would.
    void kill_master()
    {
        const mcp_os::SshConnection conn(mcp_os::SshHost({.host = std::string(SshdFixture::ALIAS)}));
        if (const int pid = sshd_.master_pid(conn.host_cfg().control_socket()); pid > 0) ::kill(pid, SIGKILL);
        sshd_.stop_master(conn.host_cfg().control_socket());
    }
    void stop_backend()
    {
        if (!server_) return;
        auto hub = server_->hub();
        server_->on_loop([hub]() -> asio::awaitable<void> { co_await hub->reset_for_retry(); });
        server_.reset();
        control::reset_registry();
    }

    UiTab open_tab()
    {
        UiTab t(server_->port(), server_->app().launch_token());
        EXPECT_EQ(t.open_session().status, 200);
        t.open_stream();
        return t;
    }

    // Signs the backend in through the device flow the page starts; the tab
    // then opens its session again, as the page does, and the user's tunnel
    // comes up.
    void sign_in(UiTab& t)
    {
        ASSERT_EQ(t.post("/api/auth/login", "").status, 200);
        ASSERT_TRUE(control::testing::eventually([&] {
            const auto status = t.get("/api/auth/status").json();
            return status.contains("authenticated") && status.at("authenticated") == true;
        }));
        ASSERT_EQ(t.open_session().status, 200);
        t.open_stream();
        ASSERT_TRUE(wait_within(t, [](const UiEvent& e) { return e.type() == "auth_ok"; }));
    }

    // The SSH workspace added as the page adds it; its id.
    std::string add_workspace(UiTab& t)
    {
        const auto answer = t.command({{"type", "workspace_add_ssh"},
                                       {"host", std::string(SshdFixture::ALIAS)},
                                       {"remote_path", remote_.string()}});
        EXPECT_EQ(answer.body, R"({"ok":true})");
        const auto rows = control::list_workspaces();
        EXPECT_EQ(rows.size(), 1U);
        if (rows.empty()) return {};
        // The page keeps the list it is sent.
        EXPECT_TRUE(wait_within(t, [&](const UiEvent& e) {
            return e.type() == "workspaces" && e.text.find(rows[0].id) != std::string::npos;
        }));
        return rows[0].id;
    }

    // The rows as the page keeps them: the last workspace list it was sent.
    static json::array stored_rows(const UiTab& t)
    {
        for (auto it = t.seen().rbegin(); it != t.seen().rend(); ++it)
            if (it->type() == "workspaces" && it->msg.contains("workspaces"))
                return it->msg.at("workspaces").as_array();
        ADD_FAILURE() << "the tab was sent no workspace list";
        return {};
    }

    // Sends `text` and waits for its run to finish; the chat's id.
    std::string send_and_finish(UiTab& t, const std::string& text)
    {
        const std::size_t from = t.seen().size();
        const json::object answer = t.command_json({{"type", "send"}, {"text", text}, {"msg_id", "m-" + text}});
        EXPECT_EQ(answer.at("ok"), true) << json::serialize(answer);
        const auto idle = wait_within(t, is_idle_status);
        EXPECT_TRUE(idle) << text;
        bool done = false;
        for (std::size_t i = from; i < t.seen().size(); ++i) done = done || is_done_bubble(t.seen()[i]);
        EXPECT_TRUE(done) << text;
        return active_chat();
    }
    // The chat the focused workspace's session has open (a draft is named
    // by its router task once its first message is sent).
    std::string active_chat()
    {
        auto hub = server_->hub();
        return server_->on_loop([&] {
            auto session = hub->focused_session();
            return session && session->state() ? session->state()->task_id : std::string();
        });
    }

    fs::path host_meta() const { return remote_ / ".plimo/meta"; }
    fs::path stub_meta(const std::string& id) const
    {
        return fs::path(::getenv("PLIMO_DATA_DIR")) / "ssh-roots" / id / ".plimo/meta";
    }

    // The chat's files are on the host and the stub holds none of them:
    // only its identity marker and this machine's record of its last chat.
    void expect_chat_on_host(const std::string& id, const std::string& chat, const std::vector<std::string>& texts)
    {
        // A run's end reaches the host behind the live events ("idle"
        // included), and the cursor with its own saver: both are waited for.
        const fs::path outbox = stub_meta(id).parent_path() / "run-end-outbox";
        EXPECT_TRUE(control::testing::eventually(
            [&] {
                std::error_code ec;
                return (!fs::exists(outbox) || fs::is_empty(outbox, ec)) &&
                       fs::exists(host_meta() / "chats" / (chat + ".seq.json"));
            },
            std::chrono::seconds(30)))
            << chat;
        const auto host = regular_files_below(host_meta());
        std::string names;
        for (const auto& [name, bytes] : host) names += name + " ";
        ASSERT_TRUE(host.contains("chats/" + chat + ".jsonl")) << chat << ": " << names;
        for (const auto& text : texts) EXPECT_NE(host.at("chats/" + chat + ".jsonl").find(text), std::string::npos);
        EXPECT_TRUE(host.contains("chats/" + chat + ".seq.json"));
        EXPECT_TRUE(host.contains("chats/" + chat + ".state.json"));
        EXPECT_TRUE(host.contains("chat-prefs.json"));
        bool blobs = false;
        for (const auto& [name, bytes] : host) blobs = blobs || name.starts_with("blobs/" + chat + ".");
        EXPECT_TRUE(blobs);

        std::set<std::string> stub;
        for (const auto& [name, bytes] : regular_files_below(stub_meta(id))) {
            stub.insert(name);
            for (const auto& text : texts) EXPECT_EQ(bytes.find(text), std::string::npos) << name;
        }
        for (const auto& name : stub)
            EXPECT_TRUE(name == "workspace-id.json" || name == "session-state.json") << name;
    }

    ShimDir shims_;
    SshdFixture sshd_{{.remote_path_prefix = shims_.path}};  // sets HOME, PATH and the state folder while it lives
    fs::path remote_ = sshd_.dir() / "remote files" / "proj";
    control::testing::RouterStandIn router_;
    std::optional<ScopedEnv> issuer_;
    std::optional<ScopedEnv> state_;
    std::unique_ptr<testing::AppServer> server_;
};

TEST_F(SshChatIntegration, SignedInThenAddedTheChatIsKeptOnTheHostWhereASecondMachineListsIt)
{
    start_backend();
    UiTab t = open_tab();
    sign_in(t);
    const std::string id = add_workspace(t);
    ASSERT_FALSE(id.empty());
    const std::string chat = send_and_finish(t, "first-ssh-message");
    EXPECT_EQ(send_and_finish(t, "second-ssh-message"), chat);
    expect_chat_on_host(id, chat, {"first-ssh-message", "second-ssh-message"});

    // Another machine (its own state folder) opening the same folder lists
    // the chat and paints its history.
    start_backend(sshd_.dir() / "second machine");
    UiTab other = open_tab();
    EXPECT_EQ(add_workspace(other), id);
    other.command({{"type", "list_chats"}});
    const auto listed = wait_within(other, [&](const UiEvent& e) {
        return e.type() == "chats" && e.text.find(chat) != std::string::npos;
    });
    EXPECT_TRUE(listed);
    other.command({{"type", "switch_chat"}, {"task_id", chat}});
    const auto history = wait_within(other, [&](const UiEvent& e) {
        return e.type() == "history" && e.text.find("first-ssh-message") != std::string::npos &&
               e.text.find("second-ssh-message") != std::string::npos;
    });
    EXPECT_TRUE(history);
}

// The run ids of the final rows of a chat's transcript on the host.
std::set<std::string> final_runs(const fs::path& transcript)
{
    std::set<std::string> runs;
    std::ifstream in(transcript);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const json::value row = json::parse(line);
        const json::object& o = row.as_object();
        if (o.contains("kind") && o.at("kind") == "bubble" && o.contains("run_id"))
            runs.insert(std::string(o.at("run_id").as_string()));
    }
    return runs;
}

// The finalized-run markers of a chat's state on the host.
std::set<std::string> stored_markers(const fs::path& state)
{
    std::set<std::string> runs;
    std::ifstream in(state);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) return runs;
    const json::value value = json::parse(text);
    if (const auto* markers = value.as_object().if_contains("finalized_run_ids"))
        for (const auto& entry : markers->as_object()) runs.insert(std::string(entry.key()));
    return runs;
}

TEST_F(SshChatIntegration, EachChatsStateOnTheHostMarksOnlyItsOwnRunsFinalized)
{
    start_backend();
    UiTab t = open_tab();
    sign_in(t);
    const std::string id = add_workspace(t);
    ASSERT_FALSE(id.empty());
    // Runs taken in turn in two chats of the one workspace's session.
    const std::string first = send_and_finish(t, "first-chat-one");
    t.command({{"type", "new_chat"}});
    const std::string second = send_and_finish(t, "second-chat-one");
    ASSERT_FALSE(first.empty());
    ASSERT_NE(first, second);
    EXPECT_EQ(send_and_finish(t, "second-chat-two"), second);
    t.command({{"type", "switch_chat"}, {"task_id", first}});
    ASSERT_TRUE(wait_within(t, [&](const UiEvent& e) {
        return e.type() == "history" && e.text.find("first-chat-one") != std::string::npos;
    }));
    EXPECT_EQ(send_and_finish(t, "first-chat-two"), first);
    expect_chat_on_host(id, first, {"first-chat-one", "first-chat-two"});
    expect_chat_on_host(id, second, {"second-chat-one", "second-chat-two"});

    const fs::path chats = host_meta() / "chats";
    const std::set<std::string> first_runs = final_runs(chats / (first + ".jsonl"));
    const std::set<std::string> second_runs = final_runs(chats / (second + ".jsonl"));
    EXPECT_EQ(first_runs.size(), 2U);
    EXPECT_EQ(second_runs.size(), 2U);
    for (const auto& [chat, runs] : {std::pair{first, first_runs}, std::pair{second, second_runs}}) {
        // Every run of the chat is marked once its end has landed, and
        // nothing else is.
        const fs::path state = chats / (chat + ".state.json");
        EXPECT_TRUE(control::testing::eventually([&] { return stored_markers(state) == runs; },
                                                 std::chrono::seconds(30)))
            << chat;
        for (const std::string& run : stored_markers(state)) EXPECT_TRUE(runs.contains(run)) << chat << ": " << run;
    }
}

// A send reads the chat's preferences in the host command that stores its
// row: the mode another machine stored on the host just before goes with
// each next message, and each message is stored once.
TEST_F(SshChatIntegration, TheModeAnotherMachineStoredOnTheHostGoesWithTheNextMessage)
{
    start_backend();
    UiTab t = open_tab();
    sign_in(t);
    ASSERT_FALSE(add_workspace(t).empty());
    const std::string chat = send_and_finish(t, "mode-first");
    const struct {
        const char* mode;
        int permission;
    } cases[] = {{"plan", 5}, {"agent", 2}, {"plan", 5}, {"agent", 2}};  // an "ask" run waits for the user
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        common::testing::spit(host_meta() / "chat-prefs.json", json::serialize(json::object{{"agent_mode", c.mode}}));
        const std::string text = "mode-" + std::to_string(++n) + "-" + c.mode;
        EXPECT_EQ(send_and_finish(t, text), chat);
        std::vector<int> posted;
        for (const auto& r : router_.requests("router"))
            if (r.method == "POST" && r.body.find(text) != std::string::npos)
                posted.push_back(static_cast<int>(json::parse(r.body).at("permission_mode").to_number<std::int64_t>()));
        EXPECT_EQ(posted, std::vector<int>{c.permission});
    }
    std::map<std::string, int> rows;
    std::ifstream in(host_meta() / "chats" / (chat + ".jsonl"));
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const json::object row = json::parse(line).as_object();
        if (row.contains("kind") && row.at("kind") == "user") ++rows[std::string(row.at("id").as_string())];
    }
    EXPECT_EQ(rows.size(), std::size(cases) + 1);
    for (const auto& [row_id, count] : rows) EXPECT_EQ(count, 1) << row_id;
}

// A repeat focus paints the chat list this backend knows before the
// history's reads on the host, and the host's answer replaces it: a chat
// another machine made meanwhile is listed once the host is asked.
TEST_F(SshChatIntegration, ARepeatFocusPaintsTheKnownChatsFirstAndTheHostsAnswerUpdatesThem)
{
    start_backend();
    UiTab t = open_tab();
    sign_in(t);
    const std::string id = add_workspace(t);
    ASSERT_FALSE(id.empty());
    const std::string chat = send_and_finish(t, "known-before-the-focus");
    expect_chat_on_host(id, chat, {"known-before-the-focus"});
    t.command({{"type", "list_chats"}});
    ASSERT_TRUE(wait_within(t, [&](const UiEvent& e) {
        return e.type() == "chats" && e.text.find(chat) != std::string::npos;
    }));

    // Another machine's chat, written on the host behind this backend.
    const std::string other = "task-made-elsewhere";
    fs::copy_file(host_meta() / "chats" / (chat + ".jsonl"), host_meta() / "chats" / (other + ".jsonl"));
    for (int round = 0; round < 2; ++round) {
        const std::size_t from = t.seen().size();
        EXPECT_EQ(t.command({{"type", "workspace_focus"}, {"workspace_id", id}}).body, R"({"ok":true})");
        // Both the history and a list naming the other machine's chat.
        bool history = false, listed = false;
        ASSERT_TRUE(wait_within(t, [&](const UiEvent& e) {
            history = history || e.type() == "history";
            listed = listed || (e.type() == "chats" && e.text.find(other) != std::string::npos);
            return history && listed;
        })) << round;
        // The first list of the focus came before its history and names the
        // chat this backend knew.
        std::optional<std::size_t> first_list, first_history;
        for (std::size_t i = from; i < t.seen().size(); ++i) {
            const UiEvent& e = t.seen()[i];
            if (e.type() == "chats" && !first_list) first_list = i;
            if (e.type() == "history" && !first_history) first_history = i;
        }
        ASSERT_TRUE(first_list && first_history) << round;
        EXPECT_LT(*first_list, *first_history) << round;
        EXPECT_NE(t.seen()[*first_list].text.find(chat), std::string::npos) << round;
    }
}

// The host's own chat list of a focus does not wait for the history's reads
// of the chat: with the host's stat of the chat's transcript (named by its
// path, as the history's read names it; the listing names the files it
// lists from inside their folder) held by a shim, the list naming another
// machine's chat still comes, before the history; once the hold goes the
// history follows. The list is asked of the host once per focus.
TEST_F(SshChatIntegration, AFocusHasTheHostsChatListWhileTheHistorysReadOfTheChatIsHeld)
{
    start_backend();
    UiTab t = open_tab();
    sign_in(t);
    const std::string id = add_workspace(t);
    ASSERT_FALSE(id.empty());
    const std::string chat = send_and_finish(t, "held-history");
    expect_chat_on_host(id, chat, {"held-history"});
    const std::string other = "task-listed-while-held";
    fs::copy_file(host_meta() / "chats" / (chat + ".jsonl"), host_meta() / "chats" / (other + ".jsonl"));

    const fs::path hold = sshd_.dir() / "hold-history";
    const fs::path came = sshd_.dir() / "history-held";
    common::testing::spit(shims_.path / "stat",
                          "#!/bin/sh\n"
                          "for a in \"$@\"; do\n"
                          "  case \"$a\" in */chats/" + chat + ".jsonl)\n"
                          "    if [ -d '" + hold.string() + "' ]; then\n"
                          "      : > '" + came.string() + "'\n"
                          "      n=0\n"
                          "      while [ -d '" + hold.string() + "' ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n"
                          "    fi;;\n"
                          "  esac\n"
                          "done\n"
                          "exec /usr/bin/stat \"$@\"\n");
    fs::permissions(shims_.path / "stat", fs::perms::owner_all);
    fs::create_directories(hold);
    struct Release {
        fs::path hold;
        ~Release()
        {
            std::error_code ignored;
            fs::remove_all(hold, ignored);
        }
    } release{hold};

    // Past the time the store answers a paint's read from what an earlier
    // read learned, so that the history's read asks the host.
    std::this_thread::sleep_for(control::REMOTE_READ_FRESH + std::chrono::milliseconds(500));
    const std::size_t from = t.seen().size();
    const ssh_test::HostCommandsMark calls_before = ssh_test::host_commands_mark(sshd_);
    // Posted as a page posts it: the command answers once the history is
    // painted, which the hold keeps back.
    auto answer = std::async(std::launch::async, [&] {
        return t.command({{"type", "workspace_focus"}, {"workspace_id", id}}).body;
    });
    // The history's read reaches the host and is held there; the list
    // comes meanwhile.
    bool held = false;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !held && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(10)))
        held = fs::exists(came);
    ASSERT_TRUE(held) << "the history's read was not held";
    bool history_first = false;
    ASSERT_TRUE(wait_within(t, [&](const UiEvent& e) {
        history_first = history_first || e.type() == "history";
        return e.type() == "chats" && e.text.find(other) != std::string::npos;
    }));
    EXPECT_FALSE(history_first);
    fs::remove_all(hold);
    EXPECT_TRUE(wait_within(t, [](const UiEvent& e) { return e.type() == "history"; }));
    EXPECT_EQ(answer.get(), R"({"ok":true})");
    for (std::size_t i = from; i < t.seen().size(); ++i)
        if (t.seen()[i].type() == "error") ADD_FAILURE() << t.seen()[i].text;

    // One listing of the chats for the focus, when the calls have stopped.
    std::size_t listings = 0, last = 0;
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto calls = ssh_test::host_commands(sshd_);
        if (i > 0 && calls.size() == last) break;
        last = calls.size();
    }
    for (const auto& call : ssh_test::host_commands_since(sshd_, calls_before))
        if (call.find("skip=$(cat)") != std::string::npos) ++listings;
    EXPECT_EQ(listings, 1U);
}

TEST_F(SshChatIntegration, AFolderGoneOnTheHostIsShownMissingItsSendRefusedAndNothingMadeUntilItIsBack)
{
    start_backend();
    UiTab t = open_tab();
    sign_in(t);
    const std::string id = add_workspace(t);
    ASSERT_FALSE(id.empty());
    const std::string chat = send_and_finish(t, "before-the-folder-went");

    // The folder goes on the host; the chat listing (as a focus or the
    // page's look for the folder runs it) finds it gone and every tab's
    // list says so.
    const fs::path away = remote_.parent_path() / "proj moved away";
    fs::rename(remote_, away);
    t.command({{"type", "list_chats"}});
    const auto missing = wait_within(t, [&](const UiEvent& e) {
        return e.type() == "workspaces" && e.text.find("\"missing\":\"" + remote_.string() + "\"") != std::string::npos;
    });
    EXPECT_TRUE(missing);

    // A send is refused with the reason before anything is written: the
    // folder is not made again, nor anything in it.
    const json::object refused =
        t.command_json({{"type", "send"}, {"text", "while-gone"}, {"msg_id", "m-while-gone"}});
    const std::string said = json::serialize(refused);
    EXPECT_NE(said.find("\"ok\":false"), std::string::npos) << said;
    EXPECT_NE(said.find("workspace_missing"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(remote_));
    EXPECT_EQ(common::testing::slurp(away / ".plimo/meta/chats" / (chat + ".jsonl")).find("while-gone"),
              std::string::npos);

    // Back: the next listing clears the mark, and a send works again.
    fs::rename(away, remote_);
    t.command({{"type", "list_chats"}});
    const auto present = wait_within(t, [&](const UiEvent& e) {
        return e.type() == "workspaces" && e.text.find(id) != std::string::npos &&
               e.text.find("\"missing\"") == std::string::npos;
    });
    EXPECT_TRUE(present);
    EXPECT_EQ(send_and_finish(t, "after-the-folder-came-back"), chat);
    expect_chat_on_host(id, chat, {"before-the-folder-went", "after-the-folder-came-back"});

    // Gone again with nothing here having looked since: the message's own
    // first write finds it gone, and it is refused and handed back the same
    // way, nothing made on the host.
    fs::rename(remote_, away);
    (void)t.command_json({{"type", "send"}, {"text", "gone-unseen"}, {"msg_id", "m-gone-unseen"}});
    const auto unseen = wait_within(t, [&](const UiEvent& e) {
        return e.type() == "send_failed" && e.text.find("m-gone-unseen") != std::string::npos &&
               e.text.find("workspace_missing") != std::string::npos;
    });
    EXPECT_TRUE(unseen);
    EXPECT_FALSE(fs::exists(remote_));
    EXPECT_EQ(common::testing::slurp(away / ".plimo/meta/chats" / (chat + ".jsonl")).find("gone-unseen"),
              std::string::npos);
    fs::rename(away, remote_);
}

TEST_F(SshChatIntegration, AddedBeforeTheSignInTheWorkspaceChatsOnTheHostAndOldStubChatsMoveThereOnce)
{
    start_backend();
    UiTab t = open_tab();
    const std::string id = add_workspace(t);
    ASSERT_FALSE(id.empty());
    sign_in(t);
    EXPECT_EQ(t.command({{"type", "workspace_sync"}, {"workspaces", stored_rows(t)}}).body, R"({"ok":true})");
    EXPECT_EQ(t.command({{"type", "workspace_focus"}, {"workspace_id", id}}).body, R"({"ok":true})");
    const std::string chat = send_and_finish(t, "first-after-sign-in");
    EXPECT_EQ(send_and_finish(t, "second-after-sign-in"), chat);
    expect_chat_on_host(id, chat, {"first-after-sign-in", "second-after-sign-in"});
    const json::array rows = stored_rows(t);

    // As an older build left them: the chat's files in the stub, none on
    // the host. The next start moves them to the host and reads them there.
    stop_backend();
    const auto before = regular_files_below(host_meta());
    for (const auto& [name, bytes] : before) {
        if (name == "workspace-id.json") continue;
        fs::create_directories((stub_meta(id) / name).parent_path());
        fs::rename(host_meta() / name, stub_meta(id) / name);
    }
    for (int start = 0; start < 2; ++start) {
        start_backend();
        UiTab again = open_tab();
        EXPECT_EQ(again.command({{"type", "workspace_sync"}, {"workspaces", rows}}).body, R"({"ok":true})");
        EXPECT_EQ(again.command({{"type", "workspace_focus"}, {"workspace_id", id}}).body, R"({"ok":true})");
        // This machine reopens the chat it had open.
        EXPECT_EQ(active_chat(), chat) << "start " << start;
        again.command({{"type", "switch_chat"}, {"task_id", chat}});
        EXPECT_TRUE(wait_within(again, [&](const UiEvent& e) {
            return e.type() == "history" && e.text.find("second-after-sign-in") != std::string::npos;
        })) << "start " << start;
        const auto host = regular_files_below(host_meta());
        for (const auto& [name, bytes] : before) {
            if (name == "workspace-id.json") continue;
            ASSERT_TRUE(host.contains(name)) << name;
            EXPECT_EQ(host.at(name).substr(0, bytes.size()), bytes) << name;
        }
        expect_chat_on_host(id, chat, {"first-after-sign-in", "second-after-sign-in"});
    }
}

// Whether `dir` is (or becomes, within 30 s) empty or absent.
bool eventually_empty(const fs::path& dir)
{
    return control::testing::eventually(
        [&] {
            std::error_code ec;
            return !fs::exists(dir) || fs::is_empty(dir, ec);
        },
        std::chrono::seconds(30));
}

// The host's transcript of `chat`, line by line: whether every line parses,
// how many rows each id and each run's reply have, and which runs' replies
// are stored finished.
struct HostTranscript {
    bool all_parse = true;
    std::map<std::string, int> ids;
    std::map<std::string, int> replies;
    std::set<std::string> finished;
};
HostTranscript read_host_transcript(const fs::path& file)
{
    HostTranscript t;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        boost::system::error_code ec;
        const json::value v = json::parse(line, ec);
        if (ec || !v.is_object()) {
            t.all_parse = false;
            continue;
        }
        const json::object& row = v.get_object();
        if (const auto* id = row.if_contains("id"); id != nullptr && id->is_string()) ++t.ids[std::string(id->get_string())];
        const auto* kind = row.if_contains("kind");
        const auto* run = row.if_contains("run_id");
        if (kind == nullptr || *kind != "bubble" || run == nullptr || !run->is_string()) continue;
        const std::string rid(run->get_string());
        ++t.replies[rid];
        const auto* bubble = row.if_contains("bubble");
        if (bubble != nullptr && bubble->is_object()) {
            const auto* done = bubble->get_object().if_contains("isDone");
            if (done != nullptr && *done == true) t.finished.insert(rid);
        }
    }
    return t;
}

// Whether the run's finished reply reaches the host's transcript (60 s).
bool reply_lands_finished(const fs::path& transcript, const std::string& run)
{
    return control::testing::eventually([&] { return read_host_transcript(transcript).finished.contains(run); },
                                        std::chrono::seconds(60));
}

// The host's transcript after a write held on the host was let go: every
// line parses, each row once, the run's reply once.
void expect_host_transcript_whole(const fs::path& transcript, const std::string& run)
{
    const HostTranscript after = read_host_transcript(transcript);
    EXPECT_TRUE(after.all_parse);
    for (const auto& [row_id, count] : after.ids) EXPECT_EQ(count, 1) << row_id;
    EXPECT_EQ(after.replies.count(run) ? after.replies.at(run) : 0, 1) << run;
}

// A shim of flock in `shims` (the host's PATH): while the folder `hold`
// exists, a write whose command names a file matching `target` (a grep
// pattern) waits for it to go, at most 60 s, touching `came` first when one
// is given; other writes and every read go as usual.
void hold_host_writes(const fs::path& shims, const fs::path& hold, std::string_view target, const fs::path& came = {})
{
    common::testing::spit(shims / "flock",
                          "#!/bin/sh\n"
                          "h='" + hold.string() + "'\n"
                          "if [ -d \"$h\" ] && tr '\\0' ' ' < /proc/$PPID/cmdline | grep -q '" + std::string(target) + "'; then\n"
                          + (came.empty() ? std::string() : "  : > '" + came.string() + "'\n") +
                          "  n=0\n"
                          "  while [ -d \"$h\" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n"
                          "fi\n"
                          "exec /usr/bin/flock \"$@\"\n");
    fs::permissions(shims / "flock", fs::perms::owner_all);
}

// Whether the row `id` reaches the host's transcript within 30 s, looked
// for every millisecond (a hold must begin right after it lands).
bool host_row_lands(const fs::path& transcript, const std::string& id)
{
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(1)))
        if (read_host_transcript(transcript).ids.contains(id)) return true;
    return false;
}

// Whether an entry of the run-end outbox `dir` names `run`.
bool outbox_holds(const fs::path& dir, const std::string& run)
{
    for (const auto& [name, bytes] : regular_files_below(dir))
        if (bytes.find("\"" + run + "\"") != std::string::npos) return true;
    return false;
}

// The host stops answering (the sshd serving the master is stopped) the
// moment each run's final bubble reaches the tab, so the run's end does not
// reach it: "idle" still reaches the tab, and the run's end is kept on this
// machine. Then the master dies (SIGKILL) and the host goes on. Every reply
// reaches the host once the master is back, each row once, and the host's
// state never says a run finalized while its reply is missing. The last
// rounds restart the backend while the master is still down and open it
// after.
TEST_F(SshChatIntegration, AReplyWhoseFinalWriteTheDyingMasterCutLandsOnTheHostOnceItIsBack)
{
    constexpr int ROUNDS = 20;
    constexpr int RESTARTS_FROM = 16;  // the last rounds also restart the backend
    start_backend();
    UiTab first = open_tab();
    sign_in(first);
    const std::string id = add_workspace(first);
    ASSERT_FALSE(id.empty());
    const json::array rows = stored_rows(first);
    const fs::path outbox = fs::path(::getenv("PLIMO_DATA_DIR")) / "ssh-roots" / id / ".plimo/run-end-outbox";
    std::optional<UiTab> tab;
    tab.emplace(std::move(first));
    std::string chat;
    std::vector<std::string> runs;
    int cut = 0;        // rounds whose reply was kept here, not on the host, when the master died
    int idle_held = 0;  // rounds whose "idle" reached the tab while the host was stopped
    const std::size_t ssh_before = sshd_.client_call_count("ssh");
    for (int round = 0; round < ROUNDS; ++round) {
        const std::string text = "cut-reply-" + std::to_string(round);
        UiTab& t = *tab;
        const std::size_t children = sshd_.client_call_count("ssh");
        const json::object answer = t.command_json({{"type", "send"}, {"text", text}, {"msg_id", "m-" + text}});
        ASSERT_EQ(answer.at("ok"), true) << json::serialize(answer);
        // The host stops the moment the final bubble reaches the tab, while
        // the run's end is on its way: the sshd serving the master first
        // (found before, so no time is lost), then whatever it started.
        std::vector<int> stopped = sshd_.session_processes();
        ASSERT_FALSE(stopped.empty());
        const auto done = wait_within(t, [&](const UiEvent& e) {
            return is_done_bubble(e) && e.msg.contains("run_id");
        });
        for (int pid : stopped) ::kill(pid, SIGSTOP);
        for (int pid : sshd_.session_processes())
            if (std::find(stopped.begin(), stopped.end(), pid) == stopped.end() && ::kill(pid, SIGSTOP) == 0)
                stopped.push_back(pid);
        const bool idle = done && wait_within(t, is_idle_status, std::chrono::seconds(30));
        if (idle) ++idle_held;
        const std::string run = done ? std::string(done->msg.at("run_id").as_string()) : std::string();
        // Nothing can land while the host is stopped: the run's end is kept.
        const bool kept = !run.empty() && control::testing::eventually([&] { return outbox_holds(outbox, run); },
                                                                       std::chrono::seconds(30));
        const std::size_t send_children = sshd_.client_call_count("ssh") - children;
        kill_master();
        for (int pid : stopped) ::kill(pid, SIGCONT);
        ASSERT_TRUE(done) << text;
        std::printf("[figures] round %d: ssh children from the send to its final bubble=%zu\n", round, send_children);
        runs.push_back(run);
        if (chat.empty()) chat = active_chat();
        ASSERT_FALSE(chat.empty());
        const fs::path transcript = host_meta() / "chats" / (chat + ".jsonl");
        if (kept && !read_host_transcript(transcript).finished.contains(run)) ++cut;

        if (round >= RESTARTS_FROM) {
            // Restarted while the master is down; the user opens it after.
            start_backend(std::nullopt, false);
            tab.emplace(open_tab());
            sign_in(*tab);
            EXPECT_EQ(tab->command({{"type", "workspace_sync"}, {"workspaces", rows}}).body, R"({"ok":true})");
            EXPECT_EQ(tab->command({{"type", "workspace_focus"}, {"workspace_id", id}}).body, R"({"ok":true})");
        }
        open_master();
        // The reply lands by itself (the retry), without a paint or a send.
        EXPECT_TRUE(control::testing::eventually(
            [&] { return read_host_transcript(transcript).finished.contains(run); }, std::chrono::seconds(90)))
            << text << " run " << run;
        // Idle again before the next round's send.
        EXPECT_TRUE(control::testing::eventually(
            [&] {
                auto hub = server_->hub();
                return server_->on_loop([&] {
                    auto session = hub->focused_session();
                    return session && !session->busy();
                });
            },
            std::chrono::seconds(60)))
            << text;
    }
    const HostTranscript host = read_host_transcript(host_meta() / "chats" / (chat + ".jsonl"));
    EXPECT_TRUE(host.all_parse);
    for (const auto& [row_id, count] : host.ids) EXPECT_EQ(count, 1) << row_id;
    for (const std::string& run : runs) {
        EXPECT_EQ(host.replies.count(run) ? host.replies.at(run) : 0, 1) << run;
        EXPECT_TRUE(host.finished.contains(run)) << run;
    }
    for (int round = 0; round < ROUNDS; ++round)
        EXPECT_EQ(host.ids.count("m-cut-reply-" + std::to_string(round)), 1U) << round;
    // Nothing is left waiting in the stub.
    EXPECT_TRUE(eventually_empty(outbox));
    // The retry road was taken: most replies were cut (a write the host
    // finished in the moment before it stopped is not), and the live events
    // never waited for the stopped host.
    EXPECT_GT(cut, ROUNDS / 2);
    EXPECT_EQ(idle_held, ROUNDS);
    std::printf("[figures] rounds=%d replies cut and kept=%d idle while the host was stopped=%d ssh children=%zu\n",
                ROUNDS, cut, idle_held, sshd_.client_call_count("ssh") - ssh_before);
}

// Restarted while the master is down, the backend cannot read where it was
// in the chat's events (that cursor is kept on the host). Once the master is
// back and a message is sent, no earlier run reaches the tab again as if it
// had just ended: the first final bubble the new tab sees is the new run's.
TEST_F(SshChatIntegration, ARestartWhileTheMasterIsDownShowsNoEarlierRunAgain)
{
    start_backend();
    UiTab first = open_tab();
    sign_in(first);
    const std::string id = add_workspace(first);
    ASSERT_FALSE(id.empty());
    const json::array rows = stored_rows(first);
    std::string chat;
    for (int i = 0; i < 3; ++i) chat = send_and_finish(first, "before-restart-" + std::to_string(i));
    ASSERT_FALSE(chat.empty());
    std::set<std::string> earlier;
    for (const UiEvent& e : first.seen())
        if (is_done_bubble(e) && e.msg.contains("run_id")) earlier.insert(std::string(e.msg.at("run_id").as_string()));
    ASSERT_EQ(earlier.size(), 3U);
    // Every earlier reply is on the host before the master dies.
    const fs::path transcript = host_meta() / "chats" / (chat + ".jsonl");
    ASSERT_TRUE(control::testing::eventually([&] {
        const HostTranscript host = read_host_transcript(transcript);
        return std::all_of(earlier.begin(), earlier.end(), [&](const std::string& r) { return host.finished.contains(r); });
    }));

    kill_master();
    start_backend(std::nullopt, false);
    UiTab t = open_tab();
    sign_in(t);
    EXPECT_EQ(t.command({{"type", "workspace_sync"}, {"workspaces", rows}}).body, R"({"ok":true})");
    EXPECT_EQ(t.command({{"type", "workspace_focus"}, {"workspace_id", id}}).body, R"({"ok":true})");
    open_master();
    const json::object answer =
        t.command_json({{"type", "send"}, {"text", "after-restart"}, {"msg_id", "m-after-restart"}});
    ASSERT_EQ(answer.at("ok"), true) << json::serialize(answer);
    const auto done = wait_within(t, [&](const UiEvent& e) { return is_done_bubble(e) && e.msg.contains("run_id"); });
    ASSERT_TRUE(done);
    const std::string run(done->msg.at("run_id").as_string());
    EXPECT_FALSE(earlier.contains(run)) << "an earlier run's final bubble reached the tab again: " << run;
    // The new run ends and its reply reaches the host, each earlier reply once.
    EXPECT_TRUE(wait_within(t, is_idle_status));
    EXPECT_TRUE(control::testing::eventually(
        [&] { return read_host_transcript(transcript).finished.contains(run) || earlier.contains(run); },
        std::chrono::seconds(60)));
    const HostTranscript host = read_host_transcript(transcript);
    EXPECT_TRUE(host.all_parse);
    for (const std::string& r : earlier) EXPECT_EQ(host.replies.count(r) ? host.replies.at(r) : 0, 1) << r;
}

// The run's live events reach the tab while the host takes none of the
// chat's writes after the message's own row: from the moment that row is
// there, every write of the transcript (the row's binding to its run, the
// reply) waits before the host's lock (a shim of flock holds it) until the
// test lets it go. The
// run's first event reaches the tab with the reply not yet on the host;
// once the writes go, everything lands, each row once.
TEST_F(SshChatIntegration, TheRunsEventsReachTheTabWhileTheHostHoldsTheChatsWrites)
{
    start_backend();
    UiTab t = open_tab();
    sign_in(t);
    const std::string id = add_workspace(t);
    ASSERT_FALSE(id.empty());
    const std::string chat = send_and_finish(t, "before-the-hold");
    expect_chat_on_host(id, chat, {"before-the-hold"});

    // While the hold folder is there, every write of a transcript waits (at
    // most 60 s) for it to go; other writes and every read go as usual.
    const fs::path hold = sshd_.dir() / "hold writes";
    hold_host_writes(shims_.path, hold, "chats/[^/]*\\.jsonl");

    const fs::path transcript = host_meta() / "chats" / (chat + ".jsonl");
    // Posted as a page posts it, the events read meanwhile: the command's
    // answer comes once the send's own writes are made.
    std::future<json::object> answer = std::async(std::launch::async, [&t] {
        return t.command_json({{"type", "send"}, {"text", "while-held"}, {"msg_id", "m-while-held"}});
    });
    // The hold begins once the message's row is on the host: its run is
    // posted after that, so the row's binding to the run and the reply come
    // under the hold.
    const bool row_landed = host_row_lands(transcript, "m-while-held");
    fs::create_directories(hold);
    if (!row_landed) {
        fs::remove_all(hold);
        (void)answer.get();
        FAIL() << "the message's row did not reach the host";
    }
    const auto first = wait_within(
        t,
        [](const UiEvent& e) {
            return (e.type() == "thinking" || e.type() == "delta" || e.type() == "bubble") && e.msg.contains("run_id");
        },
        std::chrono::seconds(30));
    if (!first) {
        fs::remove_all(hold);
        (void)answer.get();
        FAIL() << "no run event reached the tab while the chat's writes were held";
    }
    const std::string run(first->msg.at("run_id").as_string());
    // It came while the host held the chat's writes: the message's row is
    // there and the reply is not.
    const HostTranscript during = read_host_transcript(transcript);
    EXPECT_EQ(during.ids.count("m-while-held"), 1U);
    EXPECT_EQ(during.replies.count(run), 0U);

    fs::remove_all(hold);
    const json::object answered = answer.get();
    EXPECT_EQ(answered.contains("ok") ? answered.at("ok") : json::value(), true) << json::serialize(answered);
    EXPECT_TRUE(wait_within(t, [&](const UiEvent& e) { return is_done_bubble(e); }));
    EXPECT_TRUE(reply_lands_finished(transcript, run)) << run;
    ASSERT_TRUE(wait_within(t, is_idle_status));
    expect_chat_on_host(id, chat, {"before-the-hold", "while-held"});
    expect_host_transcript_whole(transcript, run);
}

// A write that makes its folder when it is missing (the chat's cursor,
// replaced whole by its own saver as the run goes) already past the look
// for the workspace folder, waiting at the host's lock (a shim of flock
// holds it once the message's row is there), when the folder is moved
// away on the host: the write, let go, makes nothing by the folder's name;
// the folder stays gone, the next send is refused as missing, and once
// the folder is back the run's reply lands in it, each row once.
TEST_F(SshChatIntegration, AChatWriteHeldAtTheHostsLockWhileTheFolderGoesNeverMakesItAgain)
{
    start_backend();
    UiTab t = open_tab();
    sign_in(t);
    const std::string id = add_workspace(t);
    ASSERT_FALSE(id.empty());
    const std::string chat = send_and_finish(t, "before-the-hold");
    expect_chat_on_host(id, chat, {"before-the-hold"});

    const fs::path hold = sshd_.dir() / "hold writes";
    const fs::path came = sshd_.dir() / "a write came";
    hold_host_writes(shims_.path, hold, "chats/[^/]*\\.seq\\.json", came);

    const fs::path transcript = host_meta() / "chats" / (chat + ".jsonl");
    std::future<json::object> answer = std::async(std::launch::async, [&t] {
        return t.command_json({{"type", "send"}, {"text", "held-as-it-goes"}, {"msg_id", "m-held-as-it-goes"}});
    });
    const bool row_landed = host_row_lands(transcript, "m-held-as-it-goes");
    fs::create_directories(hold);
    const bool waiting = row_landed && control::testing::eventually([&] { return fs::exists(came); },
                                                                    std::chrono::seconds(30));
    const auto first = wait_within(
        t,
        [](const UiEvent& e) {
            return (e.type() == "thinking" || e.type() == "delta" || e.type() == "bubble") && e.msg.contains("run_id");
        },
        std::chrono::seconds(30));
    const fs::path away = remote_.parent_path() / "proj moved away";
    fs::rename(remote_, away);
    fs::remove_all(hold);
    (void)answer.get();
    ASSERT_TRUE(row_landed) << "the message's row did not reach the host";
    ASSERT_TRUE(waiting) << "the chat's cursor was not written while the hold was there";
    ASSERT_TRUE(first) << "no run event reached the tab";
    const std::string run(first->msg.at("run_id").as_string());
    EXPECT_TRUE(wait_within(t, is_idle_status));
    EXPECT_FALSE(fs::exists(remote_));

    (void)t.command_json({{"type", "send"}, {"text", "gone-after-the-hold"}, {"msg_id", "m-gone-after-the-hold"}});
    EXPECT_TRUE(wait_within(t, [&](const UiEvent& e) {
        return e.type() == "send_failed" && e.text.find("m-gone-after-the-hold") != std::string::npos &&
               e.text.find("workspace_missing") != std::string::npos;
    }));
    EXPECT_FALSE(fs::exists(remote_));
    EXPECT_EQ(common::testing::slurp(away / ".plimo/meta/chats" / (chat + ".jsonl")).find("gone-after-the-hold"),
              std::string::npos);

    fs::rename(away, remote_);
    t.command({{"type", "list_chats"}});
    EXPECT_TRUE(reply_lands_finished(transcript, run)) << run;
    expect_chat_on_host(id, chat, {"before-the-hold", "held-as-it-goes"});
    expect_host_transcript_whole(transcript, run);
}

// An SSH session's store work runs on a lane of its own: with every worker
// of the pool the tool calls run on held, a send into the host's chat still
// stores its row there and is answered (the run's own tool call waits for
// the pool); let go, the reply lands too, each row once. The SSH session
// runs on the lane, which nothing else does.
TEST_F(SshChatIntegration, TheHostsStoreWorkGoesOnItsOwnLaneWhileTheToolCallsPoolIsHeld)
{
    start_backend();
    UiTab t = open_tab();
    sign_in(t);
    const std::string id = add_workspace(t);
    ASSERT_FALSE(id.empty());
    const std::string chat = send_and_finish(t, "before-the-hold");
    expect_chat_on_host(id, chat, {"before-the-hold"});
    {
        auto hub = server_->hub();
        const bool on_lane = server_->on_loop([&] {
            auto session = hub->focused_session();
            return session && &static_cast<control::StoreAccess&>(*session).pool() == &server_->ssh_store_workers();
        });
        EXPECT_TRUE(on_lane);
        EXPECT_NE(&server_->ssh_store_workers(), &server_->workers());
    }

    // Every worker of the app's pool waits until the test lets it go (at
    // most 120 s, so that nothing outlives a failed test).
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<std::size_t> holding{0};
    for (std::size_t i = 0; i < server_->workers().size(); ++i)
        asio::post(server_->workers().executor(), [released, &holding] {
            ++holding;
            (void)released.wait_for(std::chrono::seconds(120));
        });
    struct Release {
        std::promise<void>& promise;
        bool done = false;
        void operator()()
        {
            if (!done) promise.set_value();
            done = true;
        }
        ~Release() { (*this)(); }
    } let_go{release};
    ASSERT_TRUE(control::testing::eventually([&] { return holding.load() == server_->workers().size(); },
                                             std::chrono::seconds(30)));

    std::future<json::object> answer = std::async(std::launch::async, [&t] {
        return t.command_json({{"type", "send"}, {"text", "while-held"}, {"msg_id", "m-while-held"}});
    });
    const fs::path transcript = host_meta() / "chats" / (chat + ".jsonl");
    EXPECT_TRUE(host_row_lands(transcript, "m-while-held")) << "no row on the host while the tool calls' pool was held";
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "no answer while the tool calls' pool was held";
    let_go();
    const auto done = wait_within(t, [&](const UiEvent& e) { return is_done_bubble(e) && e.msg.contains("run_id"); },
                                  std::chrono::seconds(60));
    ASSERT_TRUE(done) << "no final bubble once the pool was let go";
    const std::string run(done->msg.at("run_id").as_string());
    EXPECT_TRUE(reply_lands_finished(transcript, run)) << run;
    const json::object answered = answer.get();
    EXPECT_EQ(answered.contains("ok") ? answered.at("ok") : json::value(), true) << json::serialize(answered);
    ASSERT_TRUE(wait_within(t, is_idle_status));
    expect_chat_on_host(id, chat, {"before-the-hold", "while-held"});
    expect_host_transcript_whole(transcript, run);
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
