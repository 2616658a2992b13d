// Small helpers that several of the workspace hub's source files use. They
// live here once: file-local copies would clash when the files are compiled
// together in one unity batch.
#pragma once

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/auth/provider.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"

namespace quorv_ai_agent_vyn::control::hub_detail {

inline boost::asio::awaitable<void> nothing()
{
    co_return;
}

// The logger of every line the hub and its parts write.
inline std::shared_ptr<spdlog::logger> hub_logger()
{
    static const auto log = common::get_logger("quorv_ai_agent_vyn.control.workspace_manager");
    return log;
}

inline std::string_view url_without_trailing_slashes(std::string_view s) noexcept
{
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// A wait in seconds as a clock duration: nothing for a non-positive or NaN
// value, at most a year (no timer is built from an infinite duration).
inline common::Clock::Duration wait_of(double seconds)
{
    if (!(seconds > 0.0)) return common::Clock::Duration::zero();
    const double bounded = std::min(seconds, 365.0 * 24 * 3600);
    return std::chrono::duration_cast<common::Clock::Duration>(std::chrono::duration<double>(bounded));
}

// The token's "sub" claim in its text form; "" when it is missing, empty or
// the token's payload cannot be read.
inline std::string token_subject(std::string_view token) noexcept
{
    try {
        const boost::json::object claims = auth::decode_jwt_payload(token);
        return common::member_text(claims, "sub");
    } catch (...) {
        return {};
    }
}

// Call inside a catch handler: passes a cancellation on, else gives the text.
inline std::string failure_text()
{
    auto failure = std::current_exception();
    if (common::is_cancellation(failure)) std::rethrow_exception(failure);
    return common::error_text(failure);
}

inline bool is_local_row(const WorkspaceRow& row)
{
    return common::strip(row.type) != "ssh";
}

} // namespace quorv_ai_agent_vyn::control::hub_detail
