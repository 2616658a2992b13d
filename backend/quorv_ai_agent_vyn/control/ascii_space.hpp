// The white space test of the byte-level readers: ASCII white space only.
#pragma once

namespace quorv_ai_agent_vyn::control {

/// True for space, \t, \n, \r, \v and \f.
inline bool is_ascii_space(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace quorv_ai_agent_vyn::control
