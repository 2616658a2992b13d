// Pieces the chat session's source files share; not for other modules.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <spdlog/logger.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/control/clock_seconds.hpp"

namespace quorv_ai_agent_vyn::control::chat_controller_detail {

/// The module's logger, "quorv_ai_agent_vyn.control.chat_controller".
spdlog::logger& log();

/// The text of what was thrown ("unknown error" for a non-standard one).
using common::error_text;

/// Seconds as a clock duration.
using control::seconds;

/// Awaits `op` for at most `limit` of `clock`'s time: true when it ended in
/// time (what it threw passes through), false when the limit passed first
/// and `op` was cancelled and has ended.
inline boost::asio::awaitable<bool> within(common::Clock& clock, boost::asio::awaitable<void> op,
                                           common::Clock::Duration limit)
{
    auto timer = clock.sleep_for(limit);
    const std::size_t first = co_await common::race(std::move(op), std::move(timer));
    co_return first == 0;
}

/// within() for an operation with a result: nullopt when the limit passed.
template <class T>
boost::asio::awaitable<std::optional<T>> within(common::Clock& clock, boost::asio::awaitable<T> op,
                                                common::Clock::Duration limit)
{
    std::optional<T> result;
    auto stored = common::detail::store_result(std::move(op), result);
    const bool in_time = co_await within(clock, std::move(stored), limit);
    if (!in_time)
        co_return std::nullopt;
    co_return result;
}

/// The "error" message the tabs show: {type, message}, with "code" when one
/// is given.
inline boost::json::object error_message(std::string_view message, std::string_view code = {})
{
    boost::json::object msg;
    msg["type"] = "error";
    msg["message"] = message;
    if (!code.empty())
        msg["code"] = code;
    return msg;
}

/// The members of the page's "status" message after its type. The page and
/// the tests compare the message as text, so the members are always written
/// in this order: text, run_id, busy, user_stop, silent, task_id,
/// run_started_at. A member left unset is not written; `silent` is written
/// (as true) only when set. A message that needs another order starts from
/// the members it shares with this one and adds the rest itself.
struct StatusFields {
    std::optional<std::string> text;
    std::optional<std::string> run_id;
    bool busy = false;
    /// Whether the run ended by the user's stop.
    std::optional<bool> user_stop;
    /// The page updates its state without showing the change.
    bool silent = false;
    std::optional<std::string> task_id;
    /// The run's start (ms since the epoch; 0 when not known).
    std::optional<std::int64_t> run_started_at;
};

/// The "status" message: {"type": "status"} and the members of `fields`.
[[nodiscard]] boost::json::object status_message(const StatusFields& fields);

} // namespace quorv_ai_agent_vyn::control::chat_controller_detail
