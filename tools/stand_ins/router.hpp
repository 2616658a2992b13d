// The router stand-in's HTTP side: the health probe with its affinity cookie,
// task registration, the chat REST API over in-memory tasks and runs, the
// task event stream, user information and the billing summary. It keeps what
// it is told and answers in the router's shapes; it runs no agent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/async_sync.hpp"
#include "quorv_ai_agent_vyn/web/app.hpp"

namespace plimo::stand_ins {

namespace web = quorv_ai_agent_vyn::web;
namespace asio = boost::asio;

/// The name of the ingress's sticky-routing cookie.
inline constexpr std::string_view AFFINITY_COOKIE = "vyn-mcp-router-affinity";
/// Keep-alives on an idle event stream come this often unless configured
/// otherwise; clients give up after 60 s of silence.
inline constexpr std::chrono::milliseconds DEFAULT_KEEPALIVE_INTERVAL{15000};

/// One scripted answer to the next event stream request of a task.
struct StreamScript {
    enum class Ending {
        /// The body ends normally after the scripted bytes.
        Close,
        /// The connection is cut inside a chunk after them.
        Drop,
        /// Nothing more is sent, not even keep-alives, until the client goes.
        Stall,
        /// The live stream (events, keep-alives) follows them.
        Live,
    };
    /// 400 or more: the stream is refused with that status.
    int status = 200;
    /// Bytes written before the ending, as they are.
    std::string body;
    /// Offsets into `body` where it is split into separate writes (each sent
    /// and flushed on its own).
    std::vector<std::size_t> cut_at;
    /// Pause after each piece but the last.
    std::chrono::milliseconds pause{0};
    Ending ending = Ending::Close;
};

/// Answers the router holds whole, as tests set them.
enum class Fixture {
    /// GET /api/v1/chat/models.
    Models,
    /// GET /api/v1/billing/summary.
    Billing,
    /// GET /api/v1/user/info.
    UserInfo,
    /// Per task: .../todo, .../plan, .../context, .../transcript.
    Todo,
    Plan,
    Context,
    Transcript,
    /// Per task and run ("" run: the call without run_id): .../tool-calls.
    ToolCalls,
    /// Per task and run: .../bubbles/{run_id}.
    Bubble,
};
std::optional<Fixture> parse_fixture(std::string_view name) noexcept;

/// Claims of a valid bearer token, or nullopt.
using TokenVerifier = std::function<std::optional<boost::json::object>(std::string_view token)>;

struct RouterOptions {
    std::chrono::milliseconds keepalive_interval = DEFAULT_KEEPALIVE_INTERVAL;
    std::string pod_name = "pod-a";
    /// Chat calls, registration, user information and the tunnel upgrade
    /// then need a valid bearer token (401 otherwise).
    bool require_token = false;
};

/// One open event subscription: an event stream response or a tunnel watch.
/// Loop-only.
struct Subscription {
    std::string task_id;
    /// Highest seq delivered.
    std::int64_t cursor = 0;
    /// Set when events arrive or the subscription is ended.
    quorv_ai_agent_vyn::common::AsyncEvent wake;
    /// The message that ends the subscription, once end_streams was called.
    std::optional<boost::json::object> ending;
};

/// Loop-only, except construction and add_routes.
class RouterStandIn {
public:
    RouterStandIn(RouterOptions options, TokenVerifier verifier);

    void add_routes(web::App& app);

    void set_keepalive_interval(std::chrono::milliseconds interval);
    std::chrono::milliseconds keepalive_interval() const noexcept { return options_.keepalive_interval; }
    void set_require_token(bool required) { options_.require_token = required; }
    void set_pod_name(std::string pod) { options_.pod_name = std::move(pod); }
    const std::string& pod_name() const noexcept { return options_.pod_name; }
    /// True when the request may use the protected endpoints.
    bool authorized(const web::Request& request) const;

    /// Appends a UI event to a task's log and wakes its subscribers. An
    /// object without an integer "seq" gets the next one; returns the seq.
    std::int64_t push_event(const std::string& task_id, boost::json::value event);
    /// Ends every open subscription of the task with `message` (after the
    /// events they have not sent yet); returns how many there were.
    std::size_t end_streams(const std::string& task_id, boost::json::object message);
    void queue_stream(const std::string& task_id, StreamScript script);
    void set_fixture(Fixture fixture, const std::string& task_id, const std::string& run_id, boost::json::value value);
    /// Creates the task `fields["task_id"]` names (a fresh id when absent) or
    /// updates its members; returns the task.
    boost::json::object put_task(const boost::json::object& fields);
    /// Ends a run with "succeeded", "failed" or "cancelled"; false when the
    /// run is unknown.
    bool finish_run(const std::string& run_id, std::string_view status);
    std::optional<boost::json::object> task(const std::string& task_id) const;

    /// A subscription to the task's events after `after_seq`.
    std::shared_ptr<Subscription> subscribe(const std::string& task_id, std::int64_t after_seq);
    /// The events the subscription has not delivered yet; advances its cursor.
    std::vector<boost::json::value> take_events(Subscription& subscription);

private:
    struct LoggedEvent {
        std::int64_t seq;
        boost::json::value event;
    };
    struct EventLog {
        std::vector<LoggedEvent> events;
        std::int64_t last_seq = 0;
        std::vector<std::weak_ptr<Subscription>> subscribers;
    };

    asio::awaitable<void> serve_stream(web::StreamWriter& out, std::shared_ptr<Subscription> sub,
                                       std::optional<StreamScript> script);
    boost::json::value fixture_or(Fixture fixture, const std::string& key, boost::json::value fallback) const;
    boost::json::object& require_task(std::string_view task_id);

    RouterOptions options_;
    TokenVerifier verifier_;
    // Tasks and runs in creation order.
    std::vector<boost::json::object> tasks_;
    std::vector<boost::json::object> runs_;
    std::map<std::string, std::vector<boost::json::object>> messages_;
    std::map<std::string, EventLog> logs_;
    std::map<std::string, std::deque<StreamScript>> stream_scripts_;
    std::map<std::pair<Fixture, std::string>, boost::json::value> fixtures_;
};

} // namespace plimo::stand_ins
