// The router stand-in's HTTP side: the health probe with its affinity cookie,
// task registration, the chat REST API over in-memory tasks and runs, the
// task event stream, user information and the billing summary. It keeps what
// it is told and answers in the router's shapes. It runs no agent itself: a
// RunAgent (the scripted demo agent) may play the runs that messages start.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/web/http/app.hpp"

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
    /// Per run: GET /api/v1/chat/runs/{run_id}, for a run the router's own
    /// records do not hold (a test's run held by hand).
    Run,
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
    /// A message's answer waits this long after the message is stored and
    /// its run started: the run goes on while the sender waits (0: none).
    std::chrono::milliseconds hold_send{0};
};

/// Plays the runs that messages start. Loop-only; called by the router.
class RunAgent {
public:
    virtual ~RunAgent() = default;
    /// A message started `run`; `message` is the stored user message.
    virtual void run_started(const boost::json::object& run, const boost::json::object& message) = 0;
    /// The user cancels the live run; true when the agent ended it (final
    /// events sent, run finished), false when it does not know the run.
    virtual bool cancel(const std::string& run_id) = 0;
    /// An answer to a permission request of the task.
    virtual void permission_resolved(const std::string& task_id, const std::string& permission_request_id,
                                     const std::string& tool_call_id, std::int64_t decision) = 0;
};

/// One open event subscription: an event stream response or a tunnel watch.
/// Loop-only.
struct Subscription {
    std::string task_id;
    /// Highest seq delivered.
    std::int64_t cursor = 0;
    /// Where the final bubbles of finished runs lie in the task's log,
    /// re-sent before anything else (while the log is the one they were
    /// found in: `replay_generation`).
    std::vector<std::size_t> replay;
    std::uint64_t replay_generation = 0;
    /// How many of `replay` were handed on.
    std::size_t replay_next = 0;
    /// Where the next look into the task's log starts.
    std::size_t next_index = 0;
    /// Whether it delivered an event of the log (replays aside).
    bool delivered = false;
    /// Set when events arrive or the subscription is ended.
    quorv_ai_agent_vyn::common::AsyncEvent wake;
    /// The message that ends the subscription, once end_streams was called.
    std::optional<boost::json::object> ending;
    /// Set when the router restarts: the connection is cut without an end.
    bool cut = false;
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
    /// Sets how long later message answers are held; the answers held now
    /// go at once.
    void set_hold_send(std::chrono::milliseconds hold);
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
    /// About how many bytes the router's kept history holds (event logs,
    /// messages, tool calls), for benchmarks that tell its memory apart
    /// from their own. Serialises the messages and tool calls: not cheap.
    std::size_t history_bytes() const;
    /// A restart: runs, messages, tool calls, plans and the tasks' events
    /// are gone (tasks stay, with no active run) and every open subscription
    /// is cut (with `cut_streams` false they stay open, as after a restart
    /// behind a proxy that ends them itself). The event numbers go on from
    /// where they were, or with
    /// `renumber` start again from 1; a subscription from a cursor beyond a
    /// renumbered task's last event then ends with done, reason "resync" and
    /// that last seq, once the task has events again.
    void restart(bool renumber, bool cut_streams = true);

    /// A subscription to the task's events after `after_seq`. It first
    /// re-sends the final bubble of every finished run of the task that lies
    /// at or before the cursor.
    std::shared_ptr<Subscription> subscribe(const std::string& task_id, std::int64_t after_seq);
    /// The events the subscription has not delivered yet; advances its cursor.
    /// A subscription caught up with a task that has run before and runs
    /// nothing now gets its calm ending: done with reason "gate" (nothing new
    /// was delivered) or "terminal" (it saw the run end) and the last seq.
    std::vector<boost::json::value> take_events(Subscription& subscription);
    /// As take_events, handing `deliver` each event's compact JSON text
    /// (written once per event, however many subscribers read it).
    /// With `replay_budget`, the re-sent final bubbles stop once their texts
    /// pass that many bytes and the call returns true: the rest, and then the
    /// log's events, come with the next calls (a task with a long history
    /// re-sends megabytes, which then go out in pieces of about that size).
    bool take_events(Subscription& subscription, const std::function<void(std::string_view text)>& deliver,
                     std::size_t replay_budget = SIZE_MAX);

    /// The agent that plays the runs messages start (none: runs stay as
    /// they are until finish_run). Not owned.
    void set_agent(RunAgent* agent) { agent_ = agent; }
    /// The run `run_id`, or nullopt.
    std::optional<boost::json::object> run(const std::string& run_id) const;
    /// Adds a row to the task's tool calls (GET .../tool-calls):
    /// {tool_call_id, run_id, tool_name, args, result}.
    void record_tool_call(const std::string& task_id, boost::json::object row);
    /// The task's plan as GET .../plan answers it.
    void set_plan(const std::string& task_id, boost::json::value plan, std::string execute_user_message);
    boost::json::object plan_answer(const std::string& task_id) const;
    /// Appends `count` small delta events of run "burst" to the task's log at
    /// once (to measure a client's stream handling); returns the last seq.
    std::int64_t push_burst(const std::string& task_id, std::int64_t count, std::size_t text_bytes);

    /// What a restart of the cloud keeps (router_state.cpp): the tasks and
    /// runs in one document, and per task its history (events and their
    /// numbering, messages, tool calls, plan). Scripts, fixtures and
    /// subscriptions are the tests' and the connections', and go.
    boost::json::object saved_tasks() const;
    boost::json::object saved_history(const std::string& task_id) const;
    /// What changed since the last call: whether the tasks document did, and
    /// the tasks whose history did.
    bool take_tasks_changed();
    std::vector<std::string> take_changed_histories();
    /// Holds what the saved documents hold instead of anything held now. A
    /// run that was still running has failed (what played it is gone);
    /// returns how many such runs there were. Throws std::exception for
    /// documents of another shape, the router then empty. Before start().
    std::size_t restore(const boost::json::object& tasks, const std::vector<boost::json::object>& histories);
    /// Called (on the loop) after every change the saved documents would show.
    void set_change_listener(std::function<void()> listener) { changed_ = std::move(listener); }

private:
    // add_routes' parts, one a group of routes.
    void add_protected_route(web::App& app, web::Method method, std::string pattern,
                             std::function<web::Response(web::Request&)> handler, bool held = false);
    void add_account_routes(web::App& app);
    void add_task_routes(web::App& app);
    void add_message_routes(web::App& app);
    void add_event_routes(web::App& app);

    // An event is kept as its text alone, with what the views pick events
    // by: a long history then costs its bytes once, not a second time as a
    // parsed tree. The views parse the few events they answer with.
    struct LoggedEvent {
        std::int64_t seq;
        std::string text;
        std::string run_id;
        // A bubble or permission event holding a bubble object; a user
        // event holding an item object; an event with todo_updated set.
        bool bubble = false;
        bool user = false;
        bool todo = false;
        boost::json::value value() const;
    };
    struct EventLog {
        std::vector<LoggedEvent> events;
        // Where each run's final bubbles lie in `events`, in log order, so
        // that a new subscription finds what it replays without a pass over
        // the whole log per finished run.
        std::map<std::string, std::vector<std::size_t>, std::less<>> final_bubbles;
        // Counts the times `events` was emptied (a restart).
        std::uint64_t generation = 0;
        std::int64_t last_seq = 0;
        // The numbers started again from 1 at a restart.
        bool renumbered = false;
        std::vector<std::weak_ptr<Subscription>> subscribers;
    };

    asio::awaitable<void> serve_stream(web::StreamWriter& out, std::shared_ptr<Subscription> sub,
                                       std::optional<StreamScript> script);
    void wake_subscribers(const std::string& task_id);
    bool calm(const std::string& task_id) const;
    // Answers derived from the task's log and state (router_views.cpp).
    std::optional<boost::json::object> bubble_answer(const std::string& task_id, const std::string& run_id) const;
    boost::json::object transcript_answer(const std::string& task_id, std::int64_t after_seq) const;
    boost::json::object tool_calls_answer(const std::string& task_id, const std::string& run_id) const;
    boost::json::object context_answer(const std::string& task_id) const;
    boost::json::object todo_answer(const std::string& task_id) const;
    boost::json::value fixture_or(Fixture fixture, const std::string& key, boost::json::value fallback) const;
    boost::json::object& require_task(std::string_view task_id);

    // Waits out the hold of one message answer, or its release.
    asio::awaitable<void> hold_send_answer();

    RouterOptions options_;
    TokenVerifier verifier_;
    // Set when the answers held now are let go; each hold keeps its own.
    std::shared_ptr<quorv_ai_agent_vyn::common::AsyncEvent> send_release_ =
        std::make_shared<quorv_ai_agent_vyn::common::AsyncEvent>();
    // Tasks and runs in creation order.
    std::vector<boost::json::object> tasks_;
    std::vector<boost::json::object> runs_;
    // Where each run and each task's runs stand in `runs_`, so that a
    // subscription, a run lookup and the calm check cost the same however
    // many runs came before.
    std::map<std::string, std::size_t, std::less<>> run_at_;
    struct TaskRun {
        std::string run_id;
        bool finished = false;
        // The run's newest final bubble in the task's log, if any.
        std::optional<std::size_t> last_final;
    };
    std::map<std::string, std::vector<TaskRun>, std::less<>> task_runs_;
    // The task of each run and where the run stands among its runs.
    std::map<std::string, std::pair<std::string, std::size_t>, std::less<>> run_slot_;
    boost::json::object* find_run(std::string_view run_id);
    TaskRun* task_run(std::string_view task_id, std::string_view run_id);
    std::map<std::string, std::vector<boost::json::object>> messages_;
    std::map<std::string, EventLog> logs_;
    std::map<std::string, std::deque<StreamScript>> stream_scripts_;
    std::map<std::pair<Fixture, std::string>, boost::json::value> fixtures_;
    std::map<std::string, std::vector<boost::json::object>> tool_calls_;
    // Per task, where each run's rows stand in tool_calls_ (a run's own
    // list is asked for once per run, however many runs came before).
    std::map<std::string, std::map<std::string, std::vector<std::size_t>, std::less<>>> tool_calls_by_run_;
    std::map<std::string, boost::json::object> plans_;
    RunAgent* agent_ = nullptr;

    // A change of the task's history (empty: none) and of the tasks document.
    void note_change(std::string_view task_id, bool tasks);
    void forget_everything();
    bool tasks_changed_ = false;
    std::set<std::string, std::less<>> changed_histories_;
    std::function<void()> changed_;
};

} // namespace plimo::stand_ins
