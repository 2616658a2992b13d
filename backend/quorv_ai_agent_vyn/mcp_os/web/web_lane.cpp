#include "quorv_ai_agent_vyn/mcp_os/web/web_lane.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tool_result.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/web_fetch.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// The slots are a bounded queue on the lane's own loop, so that calls
// awaited on different loops share one count and one order of waiters.
struct WebLane {
    common::EventLoop loop;
    common::WorkerPool threads{WEB_CALLS_IN_FLIGHT};
    // Loop-only: one item per call in flight.
    common::AsyncQueue<char> slots{WEB_CALLS_IN_FLIGHT};

    WebLane() { loop.start(); }
};

WebLane& web_lane()
{
    // Kept until the process ends, like the web client's pool: a call may
    // still be on it while static objects are destroyed.
    static WebLane* const lane = new WebLane();
    return *lane;
}

// On the lane's loop: a slot within `wait`, then the job on a lane thread.
// Nothing when no slot became free in time.
asio::awaitable<std::optional<json::object>> run_in_slot(WebLane& lane, std::chrono::steady_clock::duration wait,
                                                         std::function<json::object()>& job)
{
    try {
        auto take = lane.slots.put('.');
        co_await common::with_timeout(std::move(take), wait, "web tool slot");
    } catch (const common::TimeoutError&) {
        co_return std::nullopt;
    }
    struct Release {
        WebLane& lane;
        ~Release() { (void)lane.slots.get_nowait(); }
    } release{lane};
    auto run = [&job] { return job(); };
    co_return co_await common::run_on_pool(lane.threads, std::move(run));
}

} // namespace

bool is_web_tool(std::string_view name) noexcept { return name == "WebFetch" || name == "Download"; }

asio::awaitable<json::object> run_on_web_lane(const json::value& arguments, std::function<json::object()> job)
{
    WebLane& lane = web_lane();
    const double limit = web_call_timeout(arguments);
    const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(limit));
    auto in_slot = run_in_slot(lane, wait, job);
    const asio::any_io_executor on_lane = common::bind_context(lane.loop.executor(), common::current_context());
    std::optional<json::object> result = co_await asio::co_spawn(on_lane, std::move(in_slot), asio::use_awaitable);
    if (!result)
        co_return tool_result("timeout after " + common::py_float_repr(limit) + "s: " +
                                  std::to_string(WEB_CALLS_IN_FLIGHT) +
                                  " web requests were in flight and none ended in time",
                              true);
    co_return std::move(*result);
}

} // namespace quorv_ai_agent_vyn::mcp_os
