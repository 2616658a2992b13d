#include "quorv_ai_agent_vyn/tunnel/client.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace {

namespace json = boost::json;
namespace tunnel = quorv_ai_agent_vyn::tunnel;

TEST(RouterControlError, MessageIsTheUsableMessageMemberOrTheWholeObject)
{
    struct Case {
        const char* error;
        const char* message;
    };
    const Case cases[] = {
        {R"({"message":"boom","code":7})", "boom"},
        {R"({"message":42})", "42"},
        {R"({"message":"","code":7})", R"({"message":"","code":7})"},
        {R"({"message":null})", R"({"message":null})"},
        {R"({"code":7})", R"({"code":7})"},
        {R"({})", R"({})"},
    };
    for (const Case& c : cases) {
        const json::object error = json::parse(c.error).as_object();
        const tunnel::RouterControlError e(error);
        EXPECT_EQ(std::string(e.what()), c.message) << c.error;
        EXPECT_EQ(e.error(), error) << c.error;
    }
}

TEST(TaskEvictedError, MessageNamesTheTask)
{
    EXPECT_STREQ(tunnel::TaskEvictedError("t1").what(), "task ownership moved: t1");
    EXPECT_EQ(tunnel::TaskEvictedError("t1").task_id(), "t1");
    EXPECT_STREQ(tunnel::TaskEvictedError("").what(), "task ownership moved: ");
    EXPECT_EQ(tunnel::TaskEvictedError("").task_id(), "");
}

} // namespace
