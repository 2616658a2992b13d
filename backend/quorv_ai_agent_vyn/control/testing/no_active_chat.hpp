// Test base for suites that use the process-wide active chat: each test
// starts and ends with no active chat and the default meta store, so no test
// sees another's choice.
#pragma once

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"

namespace quorv_ai_agent_vyn::control::testing {

struct NoActiveChat : ::testing::Test {
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }

    static void clear()
    {
        set_active_task_id("");
        reset_active_meta_store();
    }
};

} // namespace quorv_ai_agent_vyn::control::testing
