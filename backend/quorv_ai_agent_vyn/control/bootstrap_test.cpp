/*
 * Checks is_draft_task_id against a table of ids: surrounding white space is passed over, the
 * prefix must match in lower case with its colon, and nothing need follow it.
 */
#include "quorv_ai_agent_vyn/control/bootstrap.hpp"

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
    // The id is printed so that a failing row can be told apart.
    for (const auto& c : cases)
        EXPECT_EQ(ctl::is_draft_task_id(c.id), c.draft) << c.id;
}

} // namespace
