// Pieces the sign-in provider's source files share; not for other modules.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/json/object.hpp>
#include <spdlog/logger.h>

#include "quorv_ai_agent_vyn/auth/provider.hpp"
#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"

namespace quorv_ai_agent_vyn::auth {

/// A background task of the provider: its cancellation signal and its end.
struct OidcProvider::Task {
    boost::asio::cancellation_signal signal;
    bool done = false;
    common::AsyncEvent ended;

    /// Requests cancellation unless the task has ended; does not wait.
    void cancel();
};

namespace provider_detail {

/// The module's logger, "quorv_ai_agent_vyn.auth.provider".
spdlog::logger& log();

/// A JSON object written out with the secrets of a token or device answer
/// (device_code, access_token, refresh_token, id_token) replaced by
/// "[redacted]".
std::string redacted_text(const boost::json::object& data);

} // namespace provider_detail

} // namespace quorv_ai_agent_vyn::auth
