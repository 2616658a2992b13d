#include "quorv_ai_agent_vyn/mcp_os/documents/vision_read.hpp"

#include <gtest/gtest.h>
