#include "stand_ins/router/control_routes.hpp"

#include <functional>
#include <stdexcept>
#include <string>

#include <boost/json/array.hpp>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"

namespace plimo::stand_ins {

namespace common = quorv_ai_agent_vyn::common;
namespace json = boost::json;
namespace asio = boost::asio;

namespace {

class BadControl : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

json::object body_of(const web::Request& request)
{
    if (request.body.empty()) return {};
    json::value value;
    try {
        value = common::loads(request.body);
    } catch (const common::JsonDecodeError& e) {
        throw BadControl(std::string("invalid JSON body: ") + e.what());
    }
    if (!value.is_object()) throw BadControl("JSON body must be an object");
    return std::move(value.as_object());
}

std::string str(const json::object& body, std::string_view name, std::string fallback = {})
{
    const auto* v = body.if_contains(name);
    if (!v || v->is_null()) return fallback;
    if (!v->is_string()) throw BadControl("member " + std::string(name) + " must be a string");
    return std::string(v->as_string());
}

std::string required_str(const json::object& body, std::string_view name)
{
    if (!body.contains(name)) throw BadControl("member " + std::string(name) + " is required");
    return str(body, name);
}

std::int64_t integer(const json::object& body, std::string_view name, std::int64_t fallback)
{
    const auto* v = body.if_contains(name);
    if (!v || v->is_null()) return fallback;
    if (!v->is_int64()) throw BadControl("member " + std::string(name) + " must be an integer");
    return v->as_int64();
}

std::optional<bool> flag(const json::object& body, std::string_view name)
{
    const auto* v = body.if_contains(name);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_bool()) throw BadControl("member " + std::string(name) + " must be a boolean");
    return v->as_bool();
}

const json::array& list(const json::object& body, std::string_view name)
{
    static const json::array empty;
    const auto* v = body.if_contains(name);
    if (!v || v->is_null()) return empty;
    if (!v->is_array()) throw BadControl("member " + std::string(name) + " must be a list");
    return v->as_array();
}

Service service_of(const json::object& body)
{
    std::string name = str(body, "service", "router");
    auto service = parse_service(name);
    if (!service) throw BadControl("unknown service " + name);
    return *service;
}

web::Response ok(json::object extra = {})
{
    json::object out{{"ok", true}};
    for (auto& [k, v] : extra) out[k] = std::move(v);
    return web::Response::json(out);
}

// Adds one control route: its handler's BadControl is answered 400.
using Route = std::function<void(web::Method, const std::string&, std::function<web::Response(web::Request&)>)>;

// The recorded requests, and the answers and delays the next ones get.
void add_recording_routes(const Route& route, const ControlTargets& t)
{
    using M = web::Method;

    route(M::Get, "/requests", [t](web::Request& request) {
        std::optional<Service> service;
        if (auto name = request.query("service")) {
            service = parse_service(*name);
            if (!service) throw BadControl("unknown service " + *name);
        }
        json::array out;
        for (const auto& r : t.recorder.requests(service)) out.push_back(r.to_json());
        return web::Response::json(json::object{{"requests", std::move(out)}});
    });

    route(M::Post, "/requests/clear", [t](web::Request&) {
        t.recorder.clear();
        return ok();
    });

    route(M::Post, "/answers", [t](web::Request& request) {
        json::object body = body_of(request);
        ScriptedAnswer answer{.service = service_of(body),
                              .method = str(body, "method"),
                              .path = required_str(body, "path"),
                              .status = static_cast<int>(integer(body, "status", 200)),
                              .body = str(body, "body"),
                              .content_type = str(body, "content_type", "application/json"),
                              .delay = std::chrono::milliseconds(integer(body, "delay_ms", 0))};
        if (const auto* j = body.if_contains("json")) answer.body = common::dumps(*j);
        answer.gzip = flag(body, "gzip").value_or(false);
        if (const auto* h = body.if_contains("headers"); h && h->is_object()) {
            for (const auto& [name, value] : h->as_object()) {
                if (!value.is_string()) throw BadControl("header values must be strings");
                answer.headers.emplace_back(std::string(name), std::string(value.as_string()));
            }
        }
        t.answers.queue(std::move(answer));
        return ok();
    });

    route(M::Post, "/delays", [t](web::Request& request) {
        json::object body = body_of(request);
        t.answers.set_delay(service_of(body), str(body, "method"), required_str(body, "path"),
                            std::chrono::milliseconds(integer(body, "delay_ms", 0)));
        return ok();
    });
}

// The identity provider's outcomes, user, timing and tokens.
void add_identity_routes(const Route& route, const ControlTargets& t)
{
    using M = web::Method;

    route(M::Post, "/identity/outcomes", [t](web::Request& request) {
        json::object body = body_of(request);
        std::vector<TokenOutcome> outcomes;
        for (const auto& v : list(body, "outcomes")) {
            auto outcome = v.is_string() ? parse_token_outcome(v.as_string()) : std::nullopt;
            if (!outcome) throw BadControl("unknown token outcome " + common::dumps(v));
            outcomes.push_back(*outcome);
        }
        for (auto outcome : outcomes) t.identity.queue_token_outcome(outcome);
        return ok();
    });

    route(M::Post, "/identity/user", [t](web::Request& request) {
        json::object body = body_of(request);
        UserClaims defaults;
        t.identity.set_user(UserClaims{.sub = str(body, "sub", defaults.sub),
                                       .preferred_username = str(body, "preferred_username"),
                                       .email = str(body, "email"),
                                       .name = str(body, "name")});
        return ok();
    });

    route(M::Post, "/identity/timing", [t](web::Request& request) {
        json::object body = body_of(request);
        t.identity.set_device_timing(integer(body, "interval", 5), integer(body, "expires_in", 600));
        if (body.contains("access_lifetime_s"))
            t.identity.set_access_lifetime(std::chrono::seconds(integer(body, "access_lifetime_s", 300)));
        return ok();
    });

    route(M::Post, "/identity/token", [t](web::Request&) {
        return ok(json::object{{"access_token", t.identity.mint_access_token()}});
    });
}

// The router's demo runs, options, restarts, events, streams, fixtures and tasks.
void add_router_routes(const Route& route, const ControlTargets& t)
{
    using M = web::Method;

    route(M::Post, "/demo", [t](web::Request& request) {
        json::object body = body_of(request);
        DemoOptions options = t.demo.options();
        if (auto v = flag(body, "enabled")) options.enabled = *v;
        auto ms = [&](std::string_view name, std::chrono::milliseconds current) {
            std::int64_t v = integer(body, name, current.count());
            if (v < 0) throw BadControl("member " + std::string(name) + " must not be negative");
            return std::chrono::milliseconds(v);
        };
        options.tool_call_timeout = ms("tool_call_timeout_ms", options.tool_call_timeout);
        options.permission_timeout = ms("permission_timeout_ms", options.permission_timeout);
        options.step = ms("step_ms", options.step);
        t.demo.set_options(options);
        t.router.set_agent(options.enabled ? &t.demo : nullptr);
        return ok();
    });

    route(M::Post, "/burst", [t](web::Request& request) {
        json::object body = body_of(request);
        std::int64_t count = integer(body, "count", 100000);
        std::int64_t text_bytes = integer(body, "text_bytes", 16);
        if (count < 0 || text_bytes < 0) throw BadControl("count and text_bytes must not be negative");
        std::int64_t last = t.router.push_burst(required_str(body, "task_id"), count, static_cast<std::size_t>(text_bytes));
        return ok(json::object{{"last_seq", last}});
    });

    route(M::Post, "/router/options", [t](web::Request& request) {
        json::object body = body_of(request);
        if (body.contains("keepalive_ms"))
            t.router.set_keepalive_interval(std::chrono::milliseconds(integer(body, "keepalive_ms", 15000)));
        if (auto required = flag(body, "require_token")) t.router.set_require_token(*required);
        if (body.contains("pod_name")) t.router.set_pod_name(str(body, "pod_name"));
        if (body.contains("hold_send_ms")) {
            const std::int64_t hold = integer(body, "hold_send_ms", 0);
            if (hold < 0) throw BadControl("member hold_send_ms must not be negative");
            t.router.set_hold_send(std::chrono::milliseconds(hold));
        }
        return ok();
    });

    route(M::Post, "/router/restart", [t](web::Request& request) {
        json::object body = body_of(request);
        const bool renumber = flag(body, "renumber").value_or(false);
        const bool cut_streams = flag(body, "cut_streams").value_or(true);
        t.demo.forget_runs();
        t.router.restart(renumber, cut_streams);
        return ok(json::object{{"dropped", t.tunnel.drop()}});
    });

    route(M::Post, "/events", [t](web::Request& request) {
        json::object body = body_of(request);
        std::string task_id = required_str(body, "task_id");
        const auto* event = body.if_contains("event");
        if (!event) throw BadControl("member event is required");
        return ok(json::object{{"seq", t.router.push_event(task_id, *event)}});
    });

    route(M::Post, "/streams/end", [t](web::Request& request) {
        json::object body = body_of(request);
        std::string task_id = required_str(body, "task_id");
        json::object message{{"done", true}};
        if (const auto* m = body.if_contains("message")) {
            if (!m->is_object()) throw BadControl("member message must be an object");
            message = m->as_object();
        }
        return ok(json::object{{"ended", t.router.end_streams(task_id, std::move(message))}});
    });

    route(M::Post, "/streams/script", [t](web::Request& request) {
        json::object body = body_of(request);
        StreamScript script{.status = static_cast<int>(integer(body, "status", 200)),
                            .body = str(body, "body"),
                            .pause = std::chrono::milliseconds(integer(body, "pause_ms", 0))};
        // Bytes a JSON string cannot carry (invalid UTF-8) come as base64.
        if (body.contains("body_base64")) {
            try {
                script.body = common::base64_decode(str(body, "body_base64"));
            } catch (const std::exception& e) {
                throw BadControl(std::string("body_base64: ") + e.what());
            }
        }
        for (const auto& v : list(body, "cut_at")) {
            if (!v.is_int64() || v.as_int64() < 0) throw BadControl("cut_at takes byte offsets");
            script.cut_at.push_back(static_cast<std::size_t>(v.as_int64()));
        }
        std::string ending = str(body, "ending", "close");
        if (ending == "close") {
            script.ending = StreamScript::Ending::Close;
        } else if (ending == "drop") {
            script.ending = StreamScript::Ending::Drop;
        } else if (ending == "stall") {
            script.ending = StreamScript::Ending::Stall;
        } else if (ending == "live") {
            script.ending = StreamScript::Ending::Live;
        } else {
            throw BadControl("unknown ending " + ending);
        }
        t.router.queue_stream(required_str(body, "task_id"), std::move(script));
        return ok();
    });

    route(M::Post, "/fixtures", [t](web::Request& request) {
        json::object body = body_of(request);
        std::string kind = required_str(body, "kind");
        auto fixture = parse_fixture(kind);
        if (!fixture) throw BadControl("unknown fixture " + kind);
        const auto* value = body.if_contains("value");
        if (!value) throw BadControl("member value is required");
        t.router.set_fixture(*fixture, str(body, "task_id"), str(body, "run_id"), *value);
        return ok();
    });

    route(M::Post, "/tasks", [t](web::Request& request) {
        return ok(json::object{{"task", t.router.put_task(body_of(request))}});
    });

    route(M::Post, "/runs/finish", [t](web::Request& request) {
        json::object body = body_of(request);
        bool found = t.router.finish_run(required_str(body, "run_id"), str(body, "status", "succeeded"));
        return ok(json::object{{"found", found}});
    });
}

// The tunnel's state, options, binds, controls and frames sent, closes and drops.
void add_tunnel_routes(const Route& route, const ControlTargets& t)
{
    using M = web::Method;

    route(M::Get, "/tunnel", [t](web::Request&) {
        json::array connections;
        for (const auto& id : t.tunnel.connection_ids()) connections.push_back(json::value(id));
        json::array frames;
        for (const auto& f : t.recorder.frames())
            frames.push_back(json::object{{"connection_id", f.connection_id}, {"frame", f.frame}});
        json::array closes;
        for (const auto& c : t.recorder.closes())
            closes.push_back(json::object{{"connection_id", c.connection_id}, {"code", c.code}, {"reason", c.reason}});
        json::object binds;
        for (const auto& [task_id, connection_id] : t.tunnel.binds()) binds[task_id] = connection_id;
        return web::Response::json(json::object{{"connections", std::move(connections)},
                                                {"frames", std::move(frames)},
                                                {"closes", std::move(closes)},
                                                {"binds", std::move(binds)}});
    });

    route(M::Post, "/tunnel/options", [t](web::Request& request) {
        json::object body = body_of(request);
        TunnelOptions options = t.tunnel.options();
        if (auto v = flag(body, "send_hello")) options.send_hello = *v;
        if (auto v = flag(body, "drop_pongs")) options.drop_pongs = *v;
        if (const auto* v = body.if_contains("soft_wait_seconds")) {
            if (v->is_null()) {
                options.soft_wait_seconds.reset();
            } else if (v->is_number()) {
                options.soft_wait_seconds = v->to_number<double>();
            } else {
                throw BadControl("member soft_wait_seconds must be a number");
            }
        }
        if (body.contains("late_bind_ms"))
            options.late_bind_delay = std::chrono::milliseconds(integer(body, "late_bind_ms", 1000));
        t.tunnel.set_options(std::move(options));
        return ok();
    });

    route(M::Post, "/tunnel/binds", [t](web::Request& request) {
        json::object body = body_of(request);
        std::vector<BindReply> replies;
        for (const auto& v : list(body, "replies")) {
            auto reply = v.is_string() ? parse_bind_reply(v.as_string()) : std::nullopt;
            if (!reply) throw BadControl("unknown bind reply " + common::dumps(v));
            replies.push_back(*reply);
        }
        for (auto reply : replies) t.tunnel.queue_bind_reply(reply);
        return ok();
    });

    route(M::Post, "/tunnel/controls", [t](web::Request& request) {
        json::object body = body_of(request);
        if (flag(body, "silent").value_or(false)) {
            t.tunnel.queue_silent_control(required_str(body, "method"));
            return ok();
        }
        json::value result = json::object{};
        if (const auto* r = body.if_contains("result")) result = *r;
        json::value error = nullptr;
        if (const auto* e = body.if_contains("error")) error = *e;
        t.tunnel.queue_control_reply(required_str(body, "method"), std::move(result), std::move(error));
        return ok();
    });

    route(M::Post, "/tunnel/send", [t](web::Request& request) {
        json::object body = body_of(request);
        if (const auto* raw = body.if_contains("raw")) {
            if (!raw->is_string()) throw BadControl("member raw must be a string");
            // `repeat` copies of the text make one message (up to 128 MiB).
            auto repeat = integer(body, "repeat", 1);
            if (repeat < 1 || static_cast<std::uint64_t>(repeat) * raw->as_string().size() > (128u << 20))
                throw BadControl("member repeat out of range");
            std::string data;
            data.reserve(static_cast<std::size_t>(repeat) * raw->as_string().size());
            for (std::int64_t i = 0; i < repeat; ++i) data.append(raw->as_string().data(), raw->as_string().size());
            auto binary = flag(body, "binary").value_or(false);
            return ok(json::object{{"sent", t.tunnel.send_raw(std::move(data), binary, str(body, "connection_id"))}});
        }
        const auto* frame = body.if_contains("frame");
        if (!frame) throw BadControl("member frame (or raw) is required");
        return ok(json::object{{"sent", t.tunnel.send(*frame, str(body, "connection_id"))}});
    });

    route(M::Post, "/tunnel/close", [t](web::Request& request) {
        json::object body = body_of(request);
        auto code = integer(body, "code", 1000);
        if (code < 1000 || code > 4999) throw BadControl("close code out of range");
        return ok(json::object{{"closed", t.tunnel.close(static_cast<std::uint16_t>(code), str(body, "reason"),
                                                         str(body, "connection_id"))}});
    });

    route(M::Post, "/tunnel/drop", [t](web::Request& request) {
        json::object body = body_of(request);
        return ok(json::object{{"dropped", t.tunnel.drop(str(body, "connection_id"))}});
    });
}

} // namespace

void add_control_routes(web::App& app, ControlTargets t)
{
    const std::string base(CONTROL_PREFIX);
    const Route route = [&](web::Method method, const std::string& path,
                             std::function<web::Response(web::Request&)> handler) {
        app.add_route(
            method, base + path,
            [handler = std::move(handler)](web::Request& request) -> asio::awaitable<web::Response> {
                try {
                    co_return handler(request);
                } catch (const BadControl& e) {
                    co_return web::Response::json(json::object{{"error", json::object{{"message", e.what()}}}}, 400);
                }
            },
            web::RouteOptions{.access = web::Access::Public});
    };

    add_recording_routes(route, t);
    add_identity_routes(route, t);
    add_router_routes(route, t);
    add_tunnel_routes(route, t);
}

} // namespace plimo::stand_ins
