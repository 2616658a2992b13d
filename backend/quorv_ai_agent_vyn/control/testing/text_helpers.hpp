// Test helper: small text fixtures (CRLF line ends, repeated pieces) and
// JSON objects written inline as text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"

namespace quorv_ai_agent_vyn::control::testing {

/// `lf` with every "\n" written as "\r\n".
inline std::string crlf(std::string lf)
{
    std::string out;
    for (char c : lf) {
        if (c == '\n')
            out += "\r\n";
        else
            out += c;
    }
    return out;
}

/// `piece` written `n` times.
inline std::string repeat(std::string_view piece, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += piece;
    return out;
}

/// The JSON object `text` holds.
inline boost::json::object obj(std::string_view text)
{
    return common::loads(text).as_object();
}

} // namespace quorv_ai_agent_vyn::control::testing
