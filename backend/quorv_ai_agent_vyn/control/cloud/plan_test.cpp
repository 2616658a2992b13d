#include "quorv_ai_agent_vyn/control/cloud/plan.hpp"

#include <string>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace json = boost::json;
using quorv_ai_agent_vyn::common::dumps;
using quorv_ai_agent_vyn::common::loads;

const std::string DEFAULT_PLAN = R"({"plan_id": "", "status": "draft", "body": "", "goal": {"goal": "", )"
                                 R"("acceptance": [], "status": "active"}, "updated_at": "", "approved_at": "", )"
                                 R"("executed_run_id": ""})";

TEST(Plan, ShapelessInputGivesTheDefaultPlanWithoutContent)
{
    const json::value inputs[] = {nullptr, "", "   ", "not json {", "[1, 2]", 42, json::array{1}, "\"text\""};
    for (const auto& raw : inputs) {
        EXPECT_EQ(dumps(ctl::normalize_plan(raw)), DEFAULT_PLAN) << dumps(raw);
        EXPECT_FALSE(ctl::plan_envelope(raw).at("has_content").as_bool()) << dumps(raw);
    }
}

TEST(Plan, JsonTextOfAPlanEqualsThePlanItself)
{
    const std::string text = R"({"plan_id": " p1 ", "status": "APPROVED", "body": "  # Steps\n", "goal": "{\"goal\": \" g \"}"})";
    const auto from_text = ctl::normalize_plan(json::value(text));
    EXPECT_EQ(from_text, ctl::normalize_plan(loads(text)));
    EXPECT_EQ(dumps(from_text),
              R"({"plan_id": "p1", "status": "approved", "body": "  # Steps\n", "goal": {"goal": "g", )"
              R"("acceptance": [], "status": "active"}, "updated_at": "", "approved_at": "", "executed_run_id": ""})");
}

TEST(Plan, StatusesFieldsAndStampsFollowTheValueRules)
{
    struct Case {
        const char* plan;
        const char* key;
        const char* want;
    };
    const Case cases[] = {
        {R"({"status": "PLAN_STATUS_APPROVED"})", "status", "approved"},
        {R"({"status": " Executing "})", "status", "executing"},
        {R"({"status": "plan_status_unspecified"})", "status", "draft"},
        {R"({"status": "cancelled"})", "status", "draft"},
        {R"({"status": "plan-status-approved"})", "status", "draft"},  // hyphens are not underscores
        {R"({"status": 2})", "status", "draft"},
        {R"({"status": "plan_status_plan_status_completed"})", "status", "draft"},  // one prefix only
        {R"({"plan_id": " p1 "})", "plan_id", "p1"},
        {R"({"plan_id": 0})", "plan_id", ""},
        {R"({"plan_id": false})", "plan_id", ""},
        {R"({"updated_at": 42})", "updated_at", "42"},
        {R"({"updated_at": 2.5})", "updated_at", "2.5"},
        {R"({"approved_at": 1e-05})", "approved_at", "1e-05"},
        {R"({"executed_run_id": false})", "executed_run_id", ""},
        {R"({"body": "  lead\n"})", "body", "  lead\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ctl::normalize_plan(loads(c.plan)).at(c.key).as_string(), c.want) << c.plan;
}

TEST(Plan, ContentComesFromThePlanIdOrBodyNeverFromTheGoalAlone)
{
    struct Case {
        const char* plan;
        bool content;
    };
    const Case cases[] = {
        {R"({"goal": {"goal": "ship it", "acceptance": ["tests pass"]}})", false},
        {R"({"plan_id": "p1"})", true},
        {R"({"body": "   \n\t"})", false},
        {R"({"body": "do it"})", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ctl::plan_envelope(loads(c.plan)).at("has_content").as_bool(), c.content) << c.plan;
}

TEST(Plan, GoalsParseJsonTextAndFallBackOnDefaults)
{
    struct Case {
        json::value goal;
        const char* want;
    };
    const Case cases[] = {
        {"finish the release", R"({"goal": "", "acceptance": [], "status": "active"})"},  // prose is no goal
        {R"({"goal": " g ", "status": "DONE"})", R"({"goal": "g", "acceptance": [], "status": "done"})"},
        {R"("g")", R"({"goal": "", "acceptance": [], "status": "active"})"},  // JSON text of a text
        {loads(R"({"status": "completed"})"), R"({"goal": "", "acceptance": [], "status": "active"})"},
        {loads(R"({"status": "canceled"})"), R"({"goal": "", "acceptance": [], "status": "active"})"},
        {loads(R"({"acceptance": [" a ", "", "  ", 3, false, "a"]})"),
         R"({"goal": "", "acceptance": ["a", "3", "False", "a"], "status": "active"})"},
        {loads(R"({"acceptance": null})"), R"({"goal": "", "acceptance": [], "status": "active"})"},
        {loads(R"({"acceptance": " only one "})"), R"({"goal": "", "acceptance": ["only one"], "status": "active"})"},
        {loads(R"({"acceptance": 7})"), R"({"goal": "", "acceptance": [], "status": "active"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dumps(ctl::normalize_goal(c.goal)), c.want) << dumps(c.goal);
}

TEST(Plan, NormalizingIsIdempotentAndTheEnvelopeCarriesThePlanUnchanged)
{
    const json::value raw = loads(R"({"plan_id": " x ", "status": " Completed", "body": " b ", "goal": )"
                                  R"({"goal": " g ", "acceptance": [" a ", 1.0], "status": "Cancelled"}, )"
                                  R"("updated_at": 1e16, "extra": true})");
    const auto once = ctl::normalize_plan(raw);
    EXPECT_EQ(ctl::normalize_plan(once), once);
    EXPECT_EQ(once.at("updated_at").as_string(), "1e+16");
    const auto envelope = ctl::plan_envelope(once);
    EXPECT_EQ(dumps(envelope), R"({"type": "plan", "plan": )" + dumps(once) + R"(, "has_content": true})");
}

} // namespace
