// Byte tests for the hand-written parsers of fixed grammars (time stamps,
// JSON numbers), where only ASCII characters count.
#pragma once

namespace quorv_ai_agent_vyn::common {

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

} // namespace quorv_ai_agent_vyn::common
