/*
 * Runs four HTTP servers on one event loop and lets other threads script what they answer. A
 * request first passes its server's interceptor, which records it, delays it and may answer it
 * from the script; otherwise it goes on to the routes of that server's app. The services share
 * their state through Impl, which is touched on the loop once serving has begun, so most scripting
 * methods hand a small function to on_loop and wait for its result. start() binds the ports before
 * the loop runs, and stop() lets open sessions end before the loop does.
 */
#include "stand_ins/stand_ins.hpp"

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "stand_ins/router/control_routes.hpp"
#include "stand_ins/saved_state.hpp"

namespace plimo::stand_ins {

namespace common = quorv_ai_agent_vyn::common;
namespace json = boost::json;

// Members initialise in declaration order and are destroyed in reverse, so moving a field can
// change what is still alive when a server, a timer or a callback uses it.
struct StandIns::Impl {
    // The lambdas given to router and tunnel capture this and look things up when called. The
    // tunnel's one reads router_server, which is declared later and is null until start(), so it
    // must not be called during construction and gives an empty origin before start().
    explicit Impl(StandInsOptions o)
        : options(std::move(o)), identity(options.identity),
          router(options.router, [this](std::string_view token) { return identity.verify(token); }),
          tunnel(router, recorder, [this] { return router_server ? router_server->origin() : std::string(); }),
          demo(router, tunnel, options.demo)
    {
        tunnel.set_options(options.tunnel);
        if (options.demo.enabled) {
            router.set_agent(&demo);
            identity.set_approval(true, options.identity.auto_approve_after);
        }
    }

    // Records every request but the control routes', waits the delays and
    // gives the scripted answers.
    Interceptor interceptor(Service service)
    {
        // Returning nullopt means there is no scripted answer and the request is served normally.
        // The lambda holds a plain pointer to Impl, so Impl has to outlive the server it is set
        // on.
        return [this, service](web::Request& r) -> asio::awaitable<std::optional<web::Response>> {
            // Control calls leave before anything is recorded or taken, so scripting a test
            // neither shows up in its recordings nor uses up an answer queued for a service.
            if (r.path.starts_with(CONTROL_PREFIX)) co_return std::nullopt;
            // Recorded before the wait, so a test can see a request that is still being held back.
            recorder.add(RecordedRequest{.service = service,
                                         .method = r.method_text,
                                         .path = r.path,
                                         .query = r.raw_query,
                                         .headers = r.headers,
                                         .body = r.body});
            std::chrono::milliseconds delay = answers.delay_for(service, r.method_text, r.path);
            // Taken before the sleep, so the answer is already claimed when another request
            // arrives during the wait.
            std::optional<ScriptedAnswer> answer = answers.take(service, r.method_text, r.path);
            // The two delays add up: 200 ms set for the route and 50 ms in the answer hold the
            // request for 250 ms.
            if (answer) delay += answer->delay;
            if (delay.count() > 0) co_await common::sleep_for(delay);
            if (!answer) co_return std::nullopt;
            co_return answer->to_response();
        };
    }

    // Runs `fn` where the state lives: on the loop once it serves, directly
    // before (no other thread touches the state then).
    template <class F>
    auto on_loop(F fn)
    {
        // Both branches must give the same return type. The caller waits for the result, which is
        // why the methods below can capture their arguments by reference.
        if (!running) return fn();
        return common::run_blocking_on_loop(loop, std::move(fn));
    }

    StandInsOptions options;
    Recorder recorder;
    AnswerBook answers;
    IdentityStandIn identity;
    RouterStandIn router;
    TunnelHub tunnel;
    DemoAgent demo;
    // Declared after the state it serves: the loop and the servers go first.
    common::EventLoop loop;
    // Its timer runs on the loop: it goes before the loop does.
    std::unique_ptr<SavedState> saved;
    // The servers are null until start() creates them and are kept after stop(), so the URL and
    // port getters check for null only.
    std::unique_ptr<Server> router_server;
    std::unique_ptr<Server> identity_server;
    std::unique_ptr<Server> content_server;
    ContentSite content;
    std::unique_ptr<Server> hub_server;
    // Made in start() from options.hub, unlike the other services, which exist from construction.
    std::unique_ptr<ModelHub> hub;
    // Selects the path in on_loop and makes repeated start() and stop() calls return early. It is
    // true only while the loop thread may be using the state.
    bool running = false;
};

StandIns::StandIns(StandInsOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

StandIns::~StandIns()
{
    // The loop thread and its sessions use Impl, so they have to end before impl_ is destroyed.
    stop();
}

// The ports are bound before the loop starts, so an exception from bind() leaves running false and
// a later stop() returns at once.
void StandIns::start()
{
    Impl& i = *impl_;
    if (i.running) return;
    auto router_app = std::make_shared<web::App>();
    auto identity_app = std::make_shared<web::App>();
    auto content_app = std::make_shared<web::App>();
    // All four apps get the same control routes over the same targets, so a test can script one
    // service through the port of another.
    ControlTargets targets{i.recorder, i.answers, i.router, i.identity, i.tunnel, i.demo};
    add_control_routes(*router_app, targets);
    add_control_routes(*identity_app, targets);
    add_control_routes(*content_app, targets);
    i.router.add_routes(*router_app);
    i.identity.add_routes(*identity_app);
    i.content.add_routes(*content_app);
    auto hub_app = std::make_shared<web::App>();
    add_control_routes(*hub_app, targets);
    i.hub = std::make_unique<ModelHub>(i.options.hub);
    i.hub->add_routes(*hub_app);

    ServicePorts last_run;
    // Loaded before the servers are made, because the remembered ports go into their options. On a
    // later start() of the same object saved exists already, so the folder is not read over the
    // state in memory.
    if (!i.options.state_dir.empty() && !i.saved) {
        i.saved = std::make_unique<SavedState>(i.options.state_dir, i.identity, i.router);
        last_run = i.saved->load();
    }
    // A port given is required; one left 0 is the last run's while it is free.
    auto serving = [&i](std::uint16_t given, std::uint16_t remembered) {
        // With given 0 and remembered 8081, port 8081 is tried and another may replace it; with
        // given 9000, only 9000 will do.
        return ServerOptions{.host = i.options.host,
                             .port = given != 0 ? given : remembered,
                             .any_port_if_taken = given == 0,
                             .tls = i.options.tls};
    };

    i.router_server = std::make_unique<Server>(
        i.loop.executor(), router_app,
        serving(i.options.router_port, last_run.router));
    i.identity_server = std::make_unique<Server>(
        i.loop.executor(), identity_app,
        serving(i.options.identity_port, last_run.identity));
    i.content_server = std::make_unique<Server>(
        i.loop.executor(), content_app,
        serving(i.options.content_port, last_run.content));
    // The Service value tags the recordings and selects the delays and answers, so each server
    // needs an interceptor of its own.
    i.router_server->set_interceptor(i.interceptor(Service::Router));
    i.identity_server->set_interceptor(i.interceptor(Service::Identity));
    i.content_server->set_interceptor(i.interceptor(Service::Content));
    i.hub_server = std::make_unique<Server>(
        i.loop.executor(), hub_app,
        serving(i.options.hub_port, last_run.hub));
    i.hub_server->set_interceptor(i.interceptor(Service::Hub));
    i.router_server->add_websocket_route(i.tunnel.route());
    i.router_server->bind();
    i.identity_server->bind();
    i.content_server->bind();
    i.hub_server->bind();
    // Only after bind() is the real port known when 0 was asked for. The issuer is built from this
    // origin, so it has to be set before requests are served.
    i.identity.set_origin(i.identity_server->origin());
    if (i.saved) {
        ServicePorts now{.router = i.router_server->port(),
                         .identity = i.identity_server->port(),
                         .content = i.content_server->port(),
                         .hub = i.hub_server->port()};
        // Written only on a difference, such as a remembered port that was taken and replaced by
        // another.
        if (now != last_run) i.saved->save_ports(now);
        i.saved->watch(i.loop.executor());
    }
    i.demo.attach(i.loop.executor());
    i.loop.start();
    // Set before the servers start: otherwise a scripting call could still run on its own thread
    // while requests use the state on the loop.
    i.running = true;
    i.router_server->start();
    i.identity_server->start();
    i.content_server->start();
    i.hub_server->start();
}

void StandIns::stop()
{
    Impl& i = *impl_;
    if (!i.running) return;
    // One function on the loop stops everything, so no request handler runs between the demo
    // agent's stop and the last server's.
    i.on_loop([&i] {
        i.demo.stop();
        i.router_server->stop();
        i.identity_server->stop();
        i.content_server->stop();
        i.hub_server->stop();
    });
    // Closed and cancelled sessions unwind within a few turns of the loop;
    // they are waited for (bounded), so that none is still suspended when
    // the loop and the state they use go away.
    common::run_blocking_on_loop(i.loop, [&i]() -> asio::awaitable<void> {
        // At most 500 waits of 5 ms, about 2.5 seconds. Sleeping in a coroutine gives the loop
        // back to the sessions, which need it to unwind; a blocking wait here would hold them up.
        for (int turn = 0; turn < 500; ++turn) {
            if (i.router_server->open_connections() + i.identity_server->open_connections() +
                    i.content_server->open_connections() + i.hub_server->open_connections() ==
                0)
                break;
            co_await common::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Flushed after the wait, so that changes made by ending sessions are included, and before
    // loop.stop(), because it runs on the loop.
    if (i.saved) common::run_blocking_on_loop(i.loop, [&i] { i.saved->flush(); });
    i.loop.stop();
    i.loop.join();
    // Cleared only after the join: from here on_loop runs functions directly, which needs the loop
    // thread to be gone.
    i.running = false;
}

std::string StandIns::router_url() const
{
    return impl_->router_server ? impl_->router_server->origin() : std::string();
}

std::string StandIns::identity_issuer() const
{
    return impl_->identity.issuer();
}

std::uint16_t StandIns::router_port() const
{
    return impl_->router_server ? impl_->router_server->port() : 0;
}

std::uint16_t StandIns::identity_port() const
{
    return impl_->identity_server ? impl_->identity_server->port() : 0;
}

std::string StandIns::content_url() const
{
    return impl_->content_server ? impl_->content_server->origin() : std::string();
}

std::uint16_t StandIns::content_port() const
{
    return impl_->content_server ? impl_->content_server->port() : 0;
}

std::string StandIns::hub_url() const
{
    return impl_->hub_server ? impl_->hub_server->origin() : std::string();
}

// Before start() there is no hub and the call changes nothing; the pacing then comes from
// options.hub.
void StandIns::set_hub_pacing(std::size_t piece_bytes, std::chrono::milliseconds piece_delay)
{
    if (impl_->hub) impl_->hub->set_pacing(piece_bytes, piece_delay);
}

const Recorder& StandIns::recorder() const
{
    return impl_->recorder;
}

// Runs on the caller's thread and not through on_loop, so it does not queue behind work on the
// loop.
std::vector<RecordedRequest> StandIns::requests(std::optional<Service> service) const
{
    return impl_->recorder.requests(service);
}

void StandIns::clear_recordings()
{
    impl_->recorder.clear();
}

void StandIns::queue_answer(ScriptedAnswer answer)
{
    impl_->on_loop([this, &answer] { impl_->answers.queue(std::move(answer)); });
}

void StandIns::set_delay(Service service, std::string method, std::string path, std::chrono::milliseconds delay)
{
    impl_->on_loop([&] { impl_->answers.set_delay(service, std::move(method), std::move(path), delay); });
}

void StandIns::queue_token_outcomes(const std::vector<TokenOutcome>& outcomes)
{
    // The whole list is queued in one function on the loop, so no token request is handled when
    // only part of it is in place.
    impl_->on_loop([&] {
        for (auto outcome : outcomes) impl_->identity.queue_token_outcome(outcome);
    });
}

void StandIns::set_user(UserClaims user)
{
    impl_->on_loop([&] { impl_->identity.set_user(std::move(user)); });
}

void StandIns::set_device_timing(std::int64_t poll_interval, std::int64_t expires_in)
{
    impl_->on_loop([&] { impl_->identity.set_device_timing(poll_interval, expires_in); });
}

// Minted by the same identity object whose verify() the router uses to check tokens.
std::string StandIns::mint_access_token()
{
    return impl_->on_loop([&] { return impl_->identity.mint_access_token(); });
}

void StandIns::set_keepalive_interval(std::chrono::milliseconds interval)
{
    impl_->on_loop([&] { impl_->router.set_keepalive_interval(interval); });
}

void StandIns::set_require_token(bool required)
{
    impl_->on_loop([&] { impl_->router.set_require_token(required); });
}

std::int64_t StandIns::push_event(const std::string& task_id, json::value event)
{
    return impl_->on_loop([&] { return impl_->router.push_event(task_id, std::move(event)); });
}

std::size_t StandIns::end_streams(const std::string& task_id, json::object message)
{
    return impl_->on_loop([&] { return impl_->router.end_streams(task_id, std::move(message)); });
}

void StandIns::queue_stream(const std::string& task_id, StreamScript script)
{
    impl_->on_loop([&] { impl_->router.queue_stream(task_id, std::move(script)); });
}

void StandIns::set_fixture(Fixture fixture, const std::string& task_id, const std::string& run_id, json::value value)
{
    impl_->on_loop([&] { impl_->router.set_fixture(fixture, task_id, run_id, std::move(value)); });
}

json::object StandIns::put_task(json::object fields)
{
    return impl_->on_loop([&] { return impl_->router.put_task(fields); });
}

// The caller gets its own copy, a snapshot that does not follow later changes to the task.
std::optional<json::object> StandIns::task(const std::string& task_id)
{
    return impl_->on_loop([&] { return impl_->router.task(task_id); });
}

std::size_t StandIns::router_history_bytes()
{
    return impl_->on_loop([&] { return impl_->router.history_bytes(); });
}

bool StandIns::finish_run(const std::string& run_id, const std::string& status)
{
    return impl_->on_loop([&] { return impl_->router.finish_run(run_id, status); });
}

void StandIns::set_tunnel_options(TunnelOptions options)
{
    impl_->on_loop([&] { impl_->tunnel.set_options(std::move(options)); });
}

void StandIns::queue_bind_replies(const std::vector<BindReply>& replies)
{
    // Queued as one batch, so a bind arriving meanwhile sees either none or all of the new
    // replies.
    impl_->on_loop([&] {
        for (auto reply : replies) impl_->tunnel.queue_bind_reply(reply);
    });
}

void StandIns::queue_control_reply(std::string method, json::value result, json::value error)
{
    impl_->on_loop(
        [&] { impl_->tunnel.queue_control_reply(std::move(method), std::move(result), std::move(error)); });
}

std::size_t StandIns::send_frame(json::value frame, std::string connection_id)
{
    return impl_->on_loop([&] { return impl_->tunnel.send(frame, connection_id); });
}

std::size_t StandIns::close_tunnel(std::uint16_t code, std::string reason, std::string connection_id)
{
    return impl_->on_loop([&] { return impl_->tunnel.close(code, std::move(reason), connection_id); });
}

std::size_t StandIns::drop_tunnel(std::string connection_id)
{
    return impl_->on_loop([&] { return impl_->tunnel.drop(connection_id); });
}

std::vector<std::string> StandIns::tunnel_connections()
{
    return impl_->on_loop([&] { return impl_->tunnel.connection_ids(); });
}

std::map<std::string, std::string> StandIns::tunnel_binds()
{
    return impl_->on_loop([&] { return impl_->tunnel.binds(); });
}

ToolCallOutcome StandIns::call_tool(std::string task_id, std::string run_id, std::string server_id, std::string name,
                                    json::object arguments, std::chrono::milliseconds timeout)
{
    // Needs the running loop: the call waits for the client's answer.
    return common::run_blocking_on_loop(impl_->loop, [&]() -> asio::awaitable<ToolCallOutcome> {
        auto call = impl_->tunnel.call_tool(std::move(task_id), std::move(run_id), std::move(server_id),
                                            std::move(name), std::move(arguments), timeout);
        co_return co_await std::move(call);
    });
}

std::int64_t StandIns::push_burst(const std::string& task_id, std::int64_t count, std::size_t text_bytes)
{
    // The burst is a single function on the loop, so other handlers do not run between its events.
    return impl_->on_loop([&] { return impl_->router.push_burst(task_id, count, text_bytes); });
}

void StandIns::set_demo_options(DemoOptions options)
{
    // The options are in place before the router gets the agent, and both change in one step on
    // the loop. The router holds a plain pointer to demo, which lives in the same Impl; null
    // detaches the agent.
    impl_->on_loop([&] {
        impl_->demo.set_options(options);
        impl_->router.set_agent(options.enabled ? &impl_->demo : nullptr);
    });
}

} // namespace plimo::stand_ins
