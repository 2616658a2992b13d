// The threads WebFetch and Download run on, apart from the pool the other os
// tools share. A web call waits on the network for as long as a server keeps
// sending (each read has its time-out, the transfer as a whole none), and a
// few slow servers must not leave a file read without a thread.
//
// At most WEB_CALLS_IN_FLIGHT web calls run at once. A call past that waits
// for one to end, at most its own time-out (the timeout_seconds of its
// arguments, read as the tool reads it), as it would wait for a free pooled
// connection, and then answers an error result that says why.
//
// Threads: run_on_web_lane is awaited on any event loop, several calls at
// once; the lane's own loop and threads live until the process ends.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quorv_ai_agent_vyn::mcp_os {

inline constexpr std::size_t WEB_CALLS_IN_FLIGHT = 16;

/// True for the os tools that run on the web lane.
[[nodiscard]] bool is_web_tool(std::string_view name) noexcept;

/// Runs `job`, the blocking run of a web tool called with `arguments`, on
/// a lane thread once one is free, and returns its result (or rethrows what
/// it threw); the timeout result when no thread became free in time. The
/// job runs under the caller's call context. Once started it runs to its
/// end, so it may hold references into the caller's frame.
boost::asio::awaitable<boost::json::object> run_on_web_lane(const boost::json::value& arguments,
                                                            std::function<boost::json::object()> job);

} // namespace quorv_ai_agent_vyn::mcp_os
