// The ui tools against the backend's own application on loopback: a test
// client of the UI protocol is the sender tab (its session, its event stream
// and its commands on POST /api/ui/cmd), and the tools are called through the
// entry point the tunnel's ui calls reach.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"
#include "quorv_ai_agent_vyn/web/testing/app_server.hpp"
#include "quorv_ai_agent_vyn/web/testing/ui_client.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using testing::UiEvent;
using testing::UiTab;

// Holds no error text: a call that throws leaves the result empty, and finish then returns an
// empty object, on which text_of throws.
struct ToolOutcome {
    std::optional<json::object> result;
};

// All arguments are taken by value, since the coroutine outlives the lambda in start that creates
// it.
asio::awaitable<void> run_tool(std::string name, json::object args, std::string task, std::shared_ptr<ToolOutcome> out)
{
    out->result = co_await mcp_os::call_ui_tool(std::move(name), std::move(args), std::move(task), "");
}

std::string text_of(const json::object& result)
{
    return std::string(result.at("content").as_array().at(0).at("text").as_string());
}

// SetUp signs in, waits for the tunnel and creates the session; a test then opens its tabs, names
// one as the sender, starts a tool and answers through that tab's commands. State that belongs to
// the server's loop is read and changed through on_loop.
class UiToolsHttpIntegration : public ::testing::Test {
protected:
    // A backend signed in at the stand-in router (a tab's answers are
    // commands that need the tunnel), with the session of workspace "A".
    void SetUp() override
    {
        ::setenv("PLIMO_DATA_DIR", (tmp_.path() / "state").c_str(), 1);
        ::setenv("PLIMO_WORKSPACE_REGISTRY", (tmp_.path() / "workspaces.json").c_str(), 1);
        control::reset_registry();
        // Set before the server is built and held in an optional member, so that it lasts beyond
        // SetUp and can be ended in TearDown.
        issuer_.emplace("PLIMO_IDENTITY_ISSUER", router_.identity());
        router_.control("/identity/timing",
                        json::object{{"interval", 1}, {"expires_in", 600}, {"access_lifetime_s", 3600}});
        router_.control("/identity/user", json::object{{"sub", "u-1"}, {"preferred_username", "ada"}});
        server_ = std::make_unique<testing::AppServer>(router_.url());
        UiTab first(server_->port(), server_->app().launch_token());
        ASSERT_EQ(first.post("/api/auth/login", "").status, 200);
        // A 200 from the login only starts the sign-in, so the status is polled. The contains
        // check keeps at() from throwing while the field is absent.
        ASSERT_TRUE(eventually([&] {
            const auto status = first.get("/api/auth/status").json();
            return status.contains("authenticated") && status.at("authenticated") == true;
        }));
        // A tab that opens signed in brings the tunnel up.
        ASSERT_EQ(first.open_session().status, 200);
        auto hub = server_->hub();
        // The tunnel comes up some time after the session is opened; the workspace session is
        // created only once the hub has its shared part.
        ASSERT_TRUE(eventually([&] { return server_->on_loop([&] { return hub->shared() != nullptr; }); }));
        fs::create_directories(tmp_.path() / "A");
        session_ = server_->on_loop([&] { return hub->ensure_session("A", tmp_.path() / "A"); });
        // The new session may not have its state yet, and the task id below is read through that
        // pointer.
        ASSERT_TRUE(eventually([&] { return server_->on_loop([&] { return session_->state() != nullptr; }); }));
        task_ = server_->on_loop([&] { return session_->state()->task_id; });
    }
    void TearDown() override
    {
        // TearDown also runs when an ASSERT in SetUp failed, possibly before there was a server.
        if (server_) {
            auto hub = server_->hub();
            // The reset is a coroutine that needs the server's loop, so it has to finish before
            // the server is destroyed.
            server_->on_loop([hub]() -> asio::awaitable<void> { co_await hub->reset_for_retry(); });
        }
        server_.reset();
        control::reset_registry();
        ::unsetenv("PLIMO_WORKSPACE_REGISTRY");
        issuer_.reset();
    }

    template <class Pred>
    static bool eventually(Pred pred)
    {
        // About twenty seconds (4000 polls of 5 ms), then one last check after the final sleep.
        for (int i = 0; i < 4000; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pred();
    }

    // Requests reach a tab on its event stream, so the stream is opened before the tab is handed
    // out. The status is checked with EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    UiTab open_tab()
    {
        UiTab t(server_->port(), server_->app().launch_token());
        EXPECT_EQ(t.open_session().status, 200);
        t.open_stream();
        return t;
    }
    // The tab sent the user message that started the task's run.
    void make_sender(const UiTab& t)
    {
        server_->on_loop([&] { session_->note_originating_client(t.client_id()); });
    }
    std::shared_ptr<ToolOutcome> start(std::string name, json::object args)
    {
        auto out = std::make_shared<ToolOutcome>();
        server_->on_loop([&] { common::spawn(server_->loop().executor(), run_tool(name, args, task_, out), "ui tool"); });
        return out;
    }
    json::object finish(const std::shared_ptr<ToolOutcome>& out)
    {
        // Gives up after about ten seconds and returns an empty object; the outcome is read on the
        // loop because the coroutine writes it there.
        for (int i = 0; i < 2000 && server_->on_loop([&] { return !out->result; }); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return server_->on_loop([&] { return out->result.value_or(json::object{}); });
    }
    static std::optional<UiEvent> request(UiTab& t, std::string_view type)
    {
        // Empty if no event of this type came, so callers assert on it before they dereference it.
        return t.wait_until([&](const UiEvent& e) { return e.type() == type; });
    }

    process_test::TempDir tmp_;
    control::testing::RouterStandIn router_;
    std::optional<common::testing::ScopedEnv> issuer_;
    std::unique_ptr<testing::AppServer> server_;
    std::shared_ptr<control::ChatController> session_;
    std::string task_;
};

TEST_F(UiToolsHttpIntegration, TheSenderTabReadsTheRequestOnItsStreamAndAnswersWithACommand)
{
    UiTab sender = open_tab();
    UiTab other = open_tab();
    // Both tabs are open on the same backend; this call alone decides which of them is asked.
    make_sender(sender);
    auto out = start("ui_state", json::object{{"part", "dom.text"}, {"offset", 0}, {"href", ""}});
    auto req = request(sender, "client_action");
    ASSERT_TRUE(req);
    // The empty href is dropped, but offset 0 is a real value and is sent.
    EXPECT_EQ(req->msg.at("args"), (json::object{{"part", "dom.text"}, {"offset", 0}}));
    // The other tab's answer completes nothing; the sender's does.
    const json::value id = req->msg.at("request_id");
    // The 200 says only that the command was received. That it completed nothing shows in the
    // final text, which would otherwise hold "forged".
    EXPECT_EQ(other.command({{"type", "client_action_result"}, {"request_id", id}, {"result", "forged"}}).status, 200);
    auto reply = sender.command({{"type", "client_action_result"}, {"request_id", id}, {"result", {{"title", "T"}}}});
    EXPECT_EQ(reply.body, R"({"ok":true})");
    // The result is an object, so client_id joins its members directly, without a "raw" wrapper.
    EXPECT_EQ(text_of(finish(out)), R"({"title": "T", "client_id": ")" + sender.client_id() + R"("})");
}

TEST_F(UiToolsHttpIntegration, EvalRunsOnlyAfterTheSenderTabApprovedTheWholeScript)
{
    common::testing::ScopedEnv env("VYN_UI_EVAL", std::nullopt);
    UiTab sender = open_tab();
    make_sender(sender);
    // 419 characters: 17 up to the start of the comment, 400 stars and 2 to close it.
    const std::string script = "document.title /*" + std::string(400, '*') + "*/";
    auto out = start("ui_eval", json::object{{"js", script}, {"timeout_ms", 20000}});
    auto ask = request(sender, "client_permission");
    ASSERT_TRUE(ask);
    // The preview must equal the script to its last character, so that the approval covers
    // everything that will run.
    EXPECT_EQ(ask->msg.at("preview"), json::value(script));
    // "allow" is accepted as consent; the script request awaited next is sent only after it.
    sender.command({{"type", "resolve_client_permission"}, {"request_id", ask->msg.at("request_id")}, {"decision", "allow"}});
    auto run = request(sender, "client_action");
    ASSERT_TRUE(run);
    // Only the script goes to the tab; timeout_ms stays with the tool.
    EXPECT_EQ(run->msg.at("args"), (json::object{{"js", script}}));
    sender.command({{"type", "client_action_result"}, {"request_id", run->msg.at("request_id")}, {"ok", false},
                    {"error", "ReferenceError"}});
    // With ok false the tab's error text becomes the whole result text, without JSON around it.
    EXPECT_EQ(text_of(finish(out)), "ReferenceError");
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
