#include "quorv_ai_agent_vyn/control/bubble_builder.hpp"

#include <gtest/gtest.h>
