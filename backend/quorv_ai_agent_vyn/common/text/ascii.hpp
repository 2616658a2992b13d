// Byte tests for the hand-written parsers of fixed grammars (time stamps,
// JSON numbers, transcript lines, event streams), where only ASCII
// characters count.
#pragma once

#include <string_view>

namespace quorv_ai_agent_vyn::common {

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

/// White space as C's isspace has it in the "C" locale: space, \t, \n, \r,
/// \v and \f (not the separators 0x1C-0x1F that Unicode white space adds).
inline bool is_c_space(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/// True when `bytes` holds nothing but is_c_space characters, or nothing.
inline bool all_c_space(std::string_view bytes) noexcept
{
    return bytes.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

} // namespace quorv_ai_agent_vyn::common
