#include "quorv_ai_agent_vyn/control/cloud/todos.hpp"

#include <string>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace json = boost::json;
using quorv_ai_agent_vyn::common::dumps;
using quorv_ai_agent_vyn::common::loads;

TEST(Todos, StatusesMapByTypeWordAndEnumeration)
{
    struct Case {
        const char* raw;  // JSON text of the status value
        const char* want;
    };
    const Case cases[] = {
        {R"("In-Progress")", "in_progress"},
        {R"("in progress")", "pending"},  // inner spaces are not mapped
        {R"("DONE")", "completed"},
        {R"("Canceled")", "cancelled"},
        {R"("TODO_ITEM_STATUS_CANCELLED")", "cancelled"},
        {R"("todo_item_status_canceled")", "pending"},
        {"3", "completed"},
        {"1", "pending"},
        {"4", "cancelled"},
        {"9", "pending"},
        {"-1", "pending"},
        {"true", "completed"},
        {"false", "pending"},
        {"2.0", "pending"},
        {R"("2")", "pending"},
        {R"("")", "pending"},
        {"null", "pending"},
        {R"(" completed ")", "completed"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(ctl::normalize_status(loads(c.raw)), c.want) << c.raw;
}

TEST(Todos, ItemsAreCleanedSkippedAndNumberedByInputPosition)
{
    struct Case {
        const char* raw;
        const char* want;
    };
    const Case cases[] = {
        {"null", "[]"},
        {R"({"items": [{"content": "a"}]})", "[]"},
        {R"("[{\"content\": \"a\"}]")", "[]"},
        {"3", "[]"},
        {R"(["x", 4, null, {"content": "", "text": ""}, {}])", "[]"},
        {R"([{"status": "done"}, {"text": "B"}])", R"([{"id": "todo-2", "content": "B", "status": "pending"}])"},
        {R"([{"content": "  ", "text": "B"}])", "[]"},  // blank content wins over text
        {R"([{"id": "a", "content": "x"}, {"id": "a", "content": "y"}, {"content": "z"}, {"id": "todo-3", "content": "w"}])",
         R"([{"id": "a", "content": "x", "status": "pending"}, {"id": "a", "content": "y", "status": "pending"}, )"
         R"({"id": "todo-3", "content": "z", "status": "pending"}, {"id": "todo-3", "content": "w", "status": "pending"}])"},
        {R"([{"id": 0, "content": "a"}, {"id": false, "content": "b"}, {"id": 7, "content": "c"}, {"id": " x ", "content": "d"}])",
         R"([{"id": "todo-1", "content": "a", "status": "pending"}, {"id": "todo-2", "content": "b", "status": "pending"}, )"
         R"({"id": "7", "content": "c", "status": "pending"}, {"id": " x ", "content": "d", "status": "pending"}])"},
        {R"([{"content": " a ", "status": 2, "activeForm": "", "active_form": " doing a "}])",
         R"([{"id": "todo-1", "content": "a", "status": "in_progress", "activeForm": "doing a"}])"},
        {R"([{"content": "a", "activeForm": "  ", "active_form": "doing"}])",
         R"([{"id": "todo-1", "content": "a", "status": "pending"}])"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dumps(ctl::normalize_todo_items(loads(c.raw))), c.want) << c.raw;
}

TEST(Todos, CountsLeaveCancelledOutOfRemainingButInTheTotal)
{
    const auto items = ctl::normalize_todo_items(
        loads(R"([{"content": "a"}, {"content": "b", "status": "in_progress"}, {"content": "c", "status": 3}, )"
              R"({"content": "d", "status": "cancelled"}])"));
    const auto counts = ctl::todo_counts(items);
    EXPECT_EQ(counts.completed, 1);
    EXPECT_EQ(counts.remaining, 2);
    EXPECT_EQ(counts.total, 4);
    EXPECT_EQ(dumps(ctl::todos_envelope(json::array{})),
              R"({"type": "todos", "items": [], "completed": 0, "remaining": 0, "total": 0})");
    EXPECT_EQ(ctl::todos_envelope(items).at("items"), json::value(items));
    EXPECT_EQ(ctl::normalize_todo_items(items), items);  // idempotent
    EXPECT_THROW((void)ctl::todo_counts(json::array{1}), std::invalid_argument);
}

} // namespace
