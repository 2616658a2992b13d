#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/control/testing/recording_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/testing/session_harness.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace mcp = quorv_ai_agent_vyn::mcp_os;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using common::testing::slurp;
using common::testing::spit;

// Sessions without a sink on the session's own real clock.
struct SessionStartTest : ctl::testing::SessionHarness {
    std::shared_ptr<ctl::ChatController> make(std::optional<fs::path> r, ctl::MetaStorePtr store = nullptr,
                                              std::shared_ptr<ctl::SharedTunnel> shared = nullptr,
                                              std::string router_url = ctl::testing::NO_ROUTER)
    {
        ctl::ChatControllerOptions o = session_options(nullptr, std::move(store));
        o.router_url = std::move(router_url);
        o.shared = std::move(shared);
        o.root = std::move(r);
        return ctl::ChatController::create(std::move(o));
    }

    void start(const std::shared_ptr<ctl::ChatController>& s)
    {
        on_loop([&] { return s->ensure_started(); });
    }

    json::value prefs_file() { return common::loads(slurp(root / ".plimo/meta/chat-prefs.json")); }
};

TEST_F(SessionStartTest, SignedOutTheLocalBootstrapSavesItsModelAsThePreference)
{
    auto s = make(root);
    start(s);
    ASSERT_TRUE(s->ready());
    EXPECT_TRUE(s->is_local_mode());
    EXPECT_TRUE(ctl::is_draft_task_id(s->state()->task_id));
    EXPECT_EQ(s->state()->model_id, "auto");
    EXPECT_TRUE(s->known_task_ids().contains(s->state()->task_id));
    EXPECT_EQ(prefs_file(), (json::object{{"model_id", "auto"}, {"agent_mode", "agent"}}));
    EXPECT_EQ(ctl::get_active_task_id(), s->state()->task_id);
    // A started session only re-binds.
    auto before = s->state();
    start(s);
    EXPECT_EQ(s->state(), before);
}

TEST_F(SessionStartTest, AStoredModelWinsAndNothingIsWritten)
{
    spit(root / ".plimo/meta/chat-prefs.json", R"({"model_id": "m-stored", "agent_mode": "plan"})");
    auto s = make(root);
    start(s);
    EXPECT_EQ(s->state()->model_id, "m-stored");
    EXPECT_EQ(slurp(root / ".plimo/meta/chat-prefs.json"), R"({"model_id": "m-stored", "agent_mode": "plan"})");
    EXPECT_EQ(on_loop([&] { return s->snapshot_ready(); }).at("agent_mode"), "plan");
}

TEST_F(SessionStartTest, CorruptStateUnsafeIdsAndGarbagePreferencesFallBack)
{
    struct Case {
        const char* session_state;
        const char* prefs;
    };
    const Case cases[] = {
        {"{broken", "not json at all"},
        {R"({"task_id": "../x"})", "[1, 2]"},
        {R"({"task_id": "bad\nid"})", R"({"model_id": 7, "agent_mode": "loud"})"},
    };
    for (const auto& c : cases) {
        fs::remove_all(root / ".plimo");
        spit(root / ".plimo/meta/session-state.json", c.session_state);
        spit(root / ".plimo/meta/chat-prefs.json", c.prefs);
        common::testing::LogCapture logs(64, spdlog::level::info);
        auto s = make(root);
        start(s);
        ASSERT_TRUE(s->ready()) << c.session_state << " " << s->error().value_or("");
        EXPECT_TRUE(ctl::is_draft_task_id(s->state()->task_id)) << c.session_state;
        EXPECT_FALSE(fs::exists(root / ".plimo/meta/x.jsonl"));
        EXPECT_FALSE(fs::exists(root / ".plimo/x.jsonl"));
        if (std::string(c.session_state).find("task_id") != std::string::npos)
            EXPECT_NE(logs.text().find("is not usable"), std::string::npos) << c.session_state;
    }
}

TEST_F(SessionStartTest, AFailedCursorLoadLeavesTheErrorAndTheNextCallStartsAgain)
{
    auto store = std::make_shared<control_test::RecordingStore>(std::make_shared<ctl::LocalMetaStore>(root));
    store->before_read = [](std::string_view rel) {
        if (rel.ends_with(".seq.json") || rel == "meta/events-seq.json")
            throw std::runtime_error("cursor store unreachable");
    };
    spit(root / ".plimo/meta/chats/t-keep.seq.json", R"({"after_seq": 41})");
    spit(root / ".plimo/meta/events-seq.json", R"({"after_seq": 41})");
    ctl::save_session_state("t-keep", root);
    auto s = make(root, store);
    start(s);
    EXPECT_EQ(s->state(), nullptr);
    ASSERT_TRUE(s->error());
    EXPECT_NE(s->error()->find("cursor store unreachable"), std::string::npos);
    EXPECT_FALSE(s->ready());
    EXPECT_TRUE(s->known_task_ids().contains("t-keep"));

    store->before_read = nullptr;
    start(s);
    ASSERT_TRUE(s->ready());
    EXPECT_FALSE(s->error());
    EXPECT_EQ(s->state()->task_id, "t-keep");
}

TEST_F(SessionStartTest, WithoutARootTheSessionFailsAsSignedOut)
{
    auto s = make(std::nullopt);
    start(s);
    EXPECT_EQ(s->state(), nullptr);
    EXPECT_EQ(s->error(), "auth_required: sign in (OIDC) before connecting to the cloud router");
}

struct SessionStartIntegration : SessionStartTest {};

TEST_F(SessionStartIntegration, AnSshWorkspaceWithItsMasterDownStartsWithEmptyPreferencesAndCursorZero)
{
    common::testing::SshdFixture& sshd = sshd_host.emplace();
    mcp::SshConnection conn{mcp::SshHost({.host = std::string(common::testing::SshdFixture::ALIAS)})};
    auto remote = std::make_shared<ctl::RemoteMetaStore>(conn, (sshd.dir() / "remote-ws").string());
    auto s = make(root, remote);
    start(s);
    ASSERT_TRUE(s->ready()) << s->error().value_or("");
    EXPECT_EQ(s->state()->model_id, "auto");
    auto ready = on_loop([&] { return s->snapshot_ready(); });
    EXPECT_EQ(ready.at("agent_mode"), "agent");
    EXPECT_FALSE(fs::exists(root / ".plimo/meta/chat-prefs.json"));
}

TEST_F(SessionStartIntegration, TwoConcurrentStartsRunOneBootstrap)
{
    ctl::testing::RouterStandIn router;
    router.put_task({{"task_id", "t-1"}, {"status", "TASK_STATUS_SUCCEEDED"}});
    open_shared(router.url());
    ctl::save_session_state("t-1", root);
    router.clear();
    auto s = make(root, nullptr, shared, router.url());
    on_loop([&]() -> asio::awaitable<void> {
        auto a = common::BackgroundTask::start(loop.executor(), s->ensure_started(), "a");
        auto b = common::BackgroundTask::start(loop.executor(), s->ensure_started(), "b");
        co_await a->wait();
        co_await b->wait();
    });
    ASSERT_TRUE(s->ready()) << s->error().value_or("");
    int lookups = 0;
    for (const auto& r : router.requests())
        lookups += r.method == "GET" && r.path == "/api/v1/chat/tasks/t-1";
    EXPECT_EQ(lookups, 1);
    EXPECT_FALSE(s->is_local_mode());
    close_shared();
}

} // namespace
