#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap.hpp"

#include <cctype>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace ctl = quorv_ai_agent_vyn::control;

TEST(Bootstrap, DraftIdsAreThoseThatStartWithThePrefixOnceTrimmed)
{
    struct Case {
        std::string_view id;
        bool draft;
    };
    const Case cases[] = {
        {"draft:1b4e", true},  {"  draft:x \n", true}, {"draft:", true},
        {"", false},           {"   ", false},         {"task-1", false},
        {"Draft:x", false},    {"xdraft:y", false},    {"draft", false},
        {"\u00a0draft:x", true},  // Unicode white space is trimmed too
    };
    for (const auto& c : cases)
        EXPECT_EQ(ctl::is_draft_task_id(c.id), c.draft) << c.id;
}

TEST(Bootstrap, NewDraftIdsArePrefixedLowerCaseUuids)
{
    const std::string a = ctl::new_draft_task_id();
    const std::string b = ctl::new_draft_task_id();
    EXPECT_NE(a, b);
    for (const std::string& id : {a, b}) {
        ASSERT_EQ(id.size(), 42u) << id;
        EXPECT_TRUE(ctl::is_draft_task_id(id));
        const std::string uuid = id.substr(6);
        for (std::size_t i = 0; i < uuid.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23)
                EXPECT_EQ(uuid[i], '-') << id;
            else
                EXPECT_TRUE(std::isdigit(uuid[i]) || (uuid[i] >= 'a' && uuid[i] <= 'f')) << id;
        }
        EXPECT_EQ(uuid[14], '4') << id;
    }
}

TEST(Bootstrap, ResumableStatusesMatchExactly)
{
    EXPECT_TRUE(ctl::RESUMABLE_STATUSES.contains("TASK_STATUS_RUNNING"));
    EXPECT_TRUE(ctl::RESUMABLE_STATUSES.contains("TASK_STATUS_SUCCEEDED"));
    EXPECT_TRUE(ctl::RESUMABLE_STATUSES.contains("TASK_STATUS_QUEUED"));
    EXPECT_FALSE(ctl::RESUMABLE_STATUSES.contains("task_status_running"));
    EXPECT_FALSE(ctl::RESUMABLE_STATUSES.contains("TASK_STATUS_FAILED"));
    EXPECT_FALSE(ctl::RESUMABLE_STATUSES.contains(""));
}

TEST(Bootstrap, AStateBuiltFromItsThreeRequiredFieldsIsLocal)
{
    ctl::BootstrapState state{"ws-1", "task-1", "auto"};
    EXPECT_EQ(state.tunnel, nullptr);
    EXPECT_EQ(state.agent, nullptr);
    EXPECT_EQ(state.mcp_router_os_url, "");
    EXPECT_EQ(state.worker_mcp_os_url, "");
    EXPECT_EQ(state.root, std::filesystem::path("."));
}

TEST(Bootstrap, AuthRequiredErrorCarriesItsMessage)
{
    const ctl::AuthRequiredError error("auth_required: sign in before cloud requests");
    EXPECT_STREQ(error.what(), "auth_required: sign in before cloud requests");
    EXPECT_NE(dynamic_cast<const std::runtime_error*>(&error), nullptr);
}

TEST(Bootstrap, ExternalToolServerUrlHasOneSlashBeforeMcp)
{
    EXPECT_EQ(ctl::external_mcp_os_url("https://router.example"), "https://router.example/mcp/os");
    EXPECT_EQ(ctl::external_mcp_os_url("https://router.example///"), "https://router.example/mcp/os");
    EXPECT_EQ(ctl::external_mcp_os_url("http://127.0.0.1:8080/"), "http://127.0.0.1:8080/mcp/os");
}

TEST(Bootstrap, BusyRefusalsNameAnActiveRootRunInAnyCase)
{
    struct Case {
        std::string_view text;
        bool busy;
    };
    const Case cases[] = {
        {"cannot rebind: active root run in progress", true},
        {"Active Root Run In Progress", true},
        {"ACTIVE ROOT RUN IN PROGRESS (run r-1)", true},
        {"root run active in progress", false},      // other order
        {"active root agent run in progress", false}, // words between
        {"task not found", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ctl::is_busy_rebind_refusal(c.text), c.busy) << c.text;
}

} // namespace
