#include "stand_ins/router/router.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "stand_ins/json_fields.hpp"
#include "stand_ins/server/server.hpp"

namespace plimo::stand_ins {

namespace common = quorv_ai_agent_vyn::common;
namespace json = boost::json;

namespace {

// A refusal in the router's error shape, thrown inside a handler.
class ApiFailure : public std::runtime_error {
public:
    ApiFailure(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

web::Response api_error(int status, std::string_view message)
{
    return web::Response::json(json::object{{"error", json::object{{"message", message}}}}, status);
}

json::object body_object(const web::Request& request)
{
    json::value value;
    try {
        value = common::loads(request.body);
    } catch (const common::JsonDecodeError& e) {
        throw ApiFailure(400, std::string("invalid JSON body: ") + e.what());
    }
    if (!value.is_object()) throw ApiFailure(400, "JSON body must be an object");
    return std::move(value.as_object());
}

const json::string& string_member(const json::object& body, std::string_view name)
{
    const auto* v = body.if_contains(name);
    if (!v || !v->is_string()) throw ApiFailure(400, "member " + std::string(name) + " must be a string");
    return v->as_string();
}

std::int64_t int_member(const json::object& body, std::string_view name)
{
    const auto* v = body.if_contains(name);
    if (!v || !v->is_int64()) throw ApiFailure(400, "member " + std::string(name) + " must be an integer");
    return v->as_int64();
}

bool bool_member(const json::object& body, std::string_view name)
{
    const auto* v = body.if_contains(name);
    if (!v || !v->is_bool()) throw ApiFailure(400, "member " + std::string(name) + " must be a boolean");
    return v->as_bool();
}

std::int64_t query_int(const web::Request& request, std::string_view name, std::int64_t fallback)
{
    auto text = request.query(name);
    if (!text || text->empty()) return fallback;
    try {
        std::size_t used = 0;
        long long value = std::stoll(*text, &used);
        if (used != text->size()) throw std::invalid_argument(*text);
        return value;
    } catch (const std::exception&) {
        throw ApiFailure(400, "query parameter " + std::string(name) + " must be an integer");
    }
}

std::string upper(std::string_view s)
{
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A comment line: it keeps the connection busy and carries no message.
constexpr std::string_view KEEPALIVE_COMMENT = ": keep-alive\n\n";

std::string sse_message(const json::value& message)
{
    return "data: " + web::json_body(message) + "\n\n";
}

std::string fixture_key(Fixture fixture, const std::string& task_id, const std::string& run_id)
{
    switch (fixture) {
    case Fixture::Models:
    case Fixture::Billing:
    case Fixture::UserInfo:
        return {};
    case Fixture::ToolCalls:
    case Fixture::Bubble:
        return task_id + "\n" + run_id;
    case Fixture::Run:
        return run_id;
    default:
        return task_id;
    }
}

// The value of cookie `name` in a Cookie header, if it is there.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name)
{
    while (!header.empty()) {
        std::size_t semi = header.find(';');
        std::string_view pair = header.substr(0, semi);
        header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    }
    return std::nullopt;
}

} // namespace

std::optional<Fixture> parse_fixture(std::string_view name) noexcept
{
    static constexpr std::pair<std::string_view, Fixture> names[] = {
        {"models", Fixture::Models},         {"billing", Fixture::Billing}, {"user_info", Fixture::UserInfo},
        {"todo", Fixture::Todo},             {"plan", Fixture::Plan},       {"context", Fixture::Context},
        {"transcript", Fixture::Transcript}, {"tool_calls", Fixture::ToolCalls}, {"bubble", Fixture::Bubble},
        {"run", Fixture::Run},
    };
    for (const auto& [n, f] : names) {
        if (n == name) return f;
    }
    return std::nullopt;
}

RouterStandIn::RouterStandIn(RouterOptions options, TokenVerifier verifier)
    : options_(std::move(options)), verifier_(std::move(verifier))
{
}

void RouterStandIn::set_keepalive_interval(std::chrono::milliseconds interval)
{
    options_.keepalive_interval = std::max(interval, std::chrono::milliseconds(1));
}

void RouterStandIn::set_hold_send(std::chrono::milliseconds hold)
{
    options_.hold_send = std::max(hold, std::chrono::milliseconds(0));
    send_release_->set();
    send_release_ = std::make_shared<common::AsyncEvent>();
}

asio::awaitable<void> RouterStandIn::hold_send_answer()
{
    if (options_.hold_send.count() <= 0) co_return;
    std::shared_ptr<common::AsyncEvent> release = send_release_;
    (void)co_await common::race(release->wait(), common::sleep_for(options_.hold_send));
}

bool RouterStandIn::authorized(const web::Request& request) const
{
    if (!options_.require_token) return true;
    auto header = request.header("authorization");
    if (!header || !header->starts_with("Bearer ") || !verifier_) return false;
    return verifier_(header->substr(7)).has_value();
}

std::int64_t RouterStandIn::push_event(const std::string& task_id, json::value event)
{
    EventLog& log = logs_[task_id];
    std::int64_t seq = log.last_seq + 1;
    if (event.is_object()) {
        json::object& obj = event.as_object();
        if (const auto* given = obj.if_contains("seq"); given && given->is_int64()) {
            seq = given->as_int64();
        } else {
            obj["seq"] = seq;
        }
    }
    log.last_seq = std::max(log.last_seq, seq);
    LoggedEvent logged{.seq = seq, .text = web::json_body(event)};
    if (event.is_object()) {
        const json::object& e = event.as_object();
        const auto* bubble = e.if_contains("bubble");
        logged.run_id = text_of(e.if_contains("run_id"));
        if (!logged.run_id.empty() && bubble && bubble->is_object() &&
            (is_set(e, "done") || is_set(bubble->as_object(), "isDone")))
        {
            log.final_bubbles[logged.run_id].push_back(log.events.size());
            if (TaskRun* slot = task_run(task_id, logged.run_id)) slot->last_final = log.events.size();
        }
        const std::string kind = common::lower(text_of(e, "kind"));
        const auto* item = e.if_contains("item");
        logged.bubble = (kind == "bubble" || kind == "permission") && bubble && bubble->is_object();
        logged.user = kind == "user" && item && item->is_object();
        logged.todo = is_set(e, "todo_updated");
    }
    log.events.push_back(std::move(logged));
    note_change(task_id, false);
    wake_subscribers(task_id);
    return seq;
}

void RouterStandIn::wake_subscribers(const std::string& task_id)
{
    auto it = logs_.find(task_id);
    if (it == logs_.end()) return;
    std::erase_if(it->second.subscribers, [](const std::weak_ptr<Subscription>& w) { return w.expired(); });
    for (const auto& weak : it->second.subscribers) {
        if (auto sub = weak.lock()) sub->wake.set();
    }
}

std::int64_t RouterStandIn::push_burst(const std::string& task_id, std::int64_t count, std::size_t text_bytes)
{
    const json::object event{{"kind", "delta"}, {"run_id", "burst"}, {"text", std::string(text_bytes, 'x')}};
    EventLog& log = logs_[task_id];
    log.events.reserve(log.events.size() + static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    std::int64_t seq = log.last_seq;
    for (std::int64_t i = 0; i < count; ++i) seq = push_event(task_id, event);
    return seq;
}

std::size_t RouterStandIn::end_streams(const std::string& task_id, json::object message)
{
    auto it = logs_.find(task_id);
    if (it == logs_.end()) return 0;
    std::size_t ended = 0;
    for (const auto& weak : it->second.subscribers) {
        if (auto sub = weak.lock(); sub && !sub->ending) {
            sub->ending = message;
            sub->wake.set();
            ++ended;
        }
    }
    return ended;
}

void RouterStandIn::queue_stream(const std::string& task_id, StreamScript script)
{
    stream_scripts_[task_id].push_back(std::move(script));
}

void RouterStandIn::set_fixture(Fixture fixture, const std::string& task_id, const std::string& run_id,
                                json::value value)
{
    fixtures_[{fixture, fixture_key(fixture, task_id, run_id)}] = std::move(value);
}

json::value RouterStandIn::fixture_or(Fixture fixture, const std::string& key, json::value fallback) const
{
    auto it = fixtures_.find({fixture, key});
    return it == fixtures_.end() ? std::move(fallback) : it->second;
}

json::object RouterStandIn::put_task(const json::object& fields)
{
    std::string id = text_of(fields.if_contains("task_id"));
    auto it = std::find_if(tasks_.begin(), tasks_.end(),
                           [&](const json::object& t) { return !id.empty() && text_of(t.if_contains("task_id")) == id; });
    if (it == tasks_.end()) {
        std::string now = common::now_iso();
        tasks_.push_back(json::object{{"task_id", id.empty() ? "task-" + common::uuid4() : id},
                                      {"status", "TASK_STATUS_QUEUED"},
                                      {"disabled", false},
                                      {"active_run_id", ""},
                                      {"model_id", ""},
                                      {"workspace_id", ""},
                                      {"mcp_os_url", ""},
                                      {"connection_id", ""},
                                      {"created_at", now},
                                      {"updated_at", now}});
        it = std::prev(tasks_.end());
    }
    for (const auto& [key, value] : fields) (*it)[key] = value;
    logs_[text_of(it->if_contains("task_id"))];
    note_change({}, true);
    return *it;
}

std::optional<json::object> RouterStandIn::task(const std::string& task_id) const
{
    for (const auto& t : tasks_) {
        if (text_of(t.if_contains("task_id")) == task_id) return t;
    }
    return std::nullopt;
}

json::object& RouterStandIn::require_task(std::string_view task_id)
{
    for (auto& t : tasks_) {
        if (text_of(t.if_contains("task_id")) == task_id) return t;
    }
    throw ApiFailure(404, "task not found");
}

RouterStandIn::TaskRun* RouterStandIn::task_run(std::string_view task_id, std::string_view run_id)
{
    auto slot = run_slot_.find(run_id);
    if (slot == run_slot_.end() || slot->second.first != task_id) return nullptr;
    return &task_runs_.find(task_id)->second[slot->second.second];
}

json::object* RouterStandIn::find_run(std::string_view run_id)
{
    auto at = run_at_.find(run_id);
    return at == run_at_.end() ? nullptr : &runs_[at->second];
}

bool RouterStandIn::finish_run(const std::string& run_id, std::string_view status)
{
    if (json::object* found = find_run(run_id)) {
        json::object& run = *found;
        run["status"] = "RUN_STATUS_" + upper(status);
        run["finished_at"] = now_ms();
        std::string task_id = text_of(run.if_contains("task_id"));
        if (TaskRun* slot = task_run(task_id, run_id)) slot->finished = upper(status) != "RUNNING";
        for (auto& t : tasks_) {
            if (text_of(t.if_contains("task_id")) != task_id) continue;
            t["status"] = "TASK_STATUS_" + upper(status);
            if (text_of(t.if_contains("active_run_id")) == run_id) t["active_run_id"] = "";
            t["updated_at"] = common::now_iso();
        }
        note_change({}, true);
        // Subscriptions caught up with the now idle task end calmly.
        wake_subscribers(task_id);
        return true;
    }
    return false;
}

void RouterStandIn::restart(bool renumber, bool cut_streams)
{
    runs_.clear();
    run_at_.clear();
    task_runs_.clear();
    run_slot_.clear();
    messages_.clear();
    tool_calls_.clear();
    tool_calls_by_run_.clear();
    plans_.clear();
    for (auto& t : tasks_) {
        t["active_run_id"] = "";
        t["updated_at"] = common::now_iso();
    }
    note_change({}, true);
    for (auto& [task_id, log] : logs_) {
        note_change(task_id, false);
        log.events.clear();
        log.final_bubbles.clear();
        ++log.generation;
        if (renumber) {
            log.last_seq = 0;
            log.renumbered = true;
        }
        if (!cut_streams) continue;
        for (const auto& weak : log.subscribers) {
            if (auto sub = weak.lock()) {
                sub->cut = true;
                sub->wake.set();
            }
        }
        log.subscribers.clear();
    }
}

std::optional<json::object> RouterStandIn::run(const std::string& run_id) const
{
    auto at = run_at_.find(run_id);
    if (at == run_at_.end()) return std::nullopt;
    return runs_[at->second];
}

void RouterStandIn::record_tool_call(const std::string& task_id, json::object row)
{
    std::vector<json::object>& rows = tool_calls_[task_id];
    tool_calls_by_run_[task_id][text_of(row, "run_id")].push_back(rows.size());
    rows.push_back(std::move(row));
    note_change(task_id, false);
}

void RouterStandIn::set_plan(const std::string& task_id, json::value plan, std::string execute_user_message)
{
    plans_[task_id] = json::object{{"plan", std::move(plan)}, {"execute_user_message", execute_user_message}};
    note_change(task_id, false);
}

json::object RouterStandIn::plan_answer(const std::string& task_id) const
{
    auto it = plans_.find(task_id);
    if (it != plans_.end()) return it->second;
    return json::object{{"plan", nullptr}, {"execute_user_message", ""}};
}

bool RouterStandIn::calm(const std::string& task_id) const
{
    auto t = task(task_id);
    if (!t || !text_of(t->if_contains("active_run_id")).empty()) return false;
    auto runs = task_runs_.find(task_id);
    return runs != task_runs_.end() && !runs->second.empty();
}

std::shared_ptr<Subscription> RouterStandIn::subscribe(const std::string& task_id, std::int64_t after_seq)
{
    auto sub = std::make_shared<Subscription>();
    sub->task_id = task_id;
    sub->cursor = after_seq;
    EventLog& log = logs_[task_id];
    log.subscribers.push_back(sub);
    sub->replay_generation = log.generation;
    auto runs = task_runs_.find(task_id);
    if (runs == task_runs_.end()) return sub;
    sub->replay.reserve(runs->second.size());
    for (const TaskRun& r : runs->second) {
        if (!r.finished || !r.last_final) continue;
        if (log.events[*r.last_final].seq <= after_seq) {
            sub->replay.push_back(*r.last_final);
            continue;
        }
        auto finals = log.final_bubbles.find(r.run_id);
        if (finals == log.final_bubbles.end()) continue;
        // The run's last final bubble at or before the cursor.
        for (auto it = finals->second.rbegin(); it != finals->second.rend(); ++it) {
            if (log.events[*it].seq <= after_seq) {
                sub->replay.push_back(*it);
                break;
            }
        }
    }
    return sub;
}

json::value RouterStandIn::LoggedEvent::value() const { return json::parse(text); }

std::vector<json::value> RouterStandIn::take_events(Subscription& subscription)
{
    std::vector<json::value> out;
    take_events(subscription, [&out](std::string_view text) { out.push_back(json::parse(text)); });
    return out;
}

bool RouterStandIn::take_events(Subscription& subscription, const std::function<void(std::string_view text)>& deliver,
                                std::size_t replay_budget)
{
    auto it = logs_.find(subscription.task_id);
    if (it == logs_.end()) {
        subscription.replay.clear();
        subscription.replay_next = 0;
        return false;
    }
    // The events as logged, their text included: a replay costs no copy.
    if (it->second.generation == subscription.replay_generation) {
        std::size_t given = 0;
        while (subscription.replay_next < subscription.replay.size()) {
            if (given >= replay_budget) return true;
            const std::size_t at = subscription.replay[subscription.replay_next++];
            if (at >= it->second.events.size()) continue;
            deliver(it->second.events[at].text);
            given += it->second.events[at].text.size();
        }
    }
    subscription.replay.clear();
    subscription.replay_next = 0;
    // Every event before next_index was looked at: delivered, or at or
    // below the cursor then (and so below it now).
    const auto& events = it->second.events;
    for (; subscription.next_index < events.size(); ++subscription.next_index) {
        const LoggedEvent& logged = events[subscription.next_index];
        if (logged.seq <= subscription.cursor) continue;
        deliver(logged.text);
        subscription.cursor = logged.seq;
        subscription.delivered = true;
    }
    if (!subscription.ending && it->second.renumbered && it->second.last_seq > 0 &&
        subscription.cursor > it->second.last_seq) {
        // A cursor from before the restart is ahead of the new numbers.
        subscription.ending =
            json::object{{"done", true}, {"reason", "resync"}, {"last_seq", it->second.last_seq}};
    }
    if (!subscription.ending && subscription.cursor >= it->second.last_seq && calm(subscription.task_id)) {
        subscription.ending = json::object{{"done", true},
                                           {"reason", subscription.delivered ? "terminal" : "gate"},
                                           {"last_seq", it->second.last_seq}};
    }
    return false;
}

asio::awaitable<void> RouterStandIn::serve_stream(web::StreamWriter& out, std::shared_ptr<Subscription> sub,
                                                  std::optional<StreamScript> script)
{
    if (script) {
        std::vector<std::size_t> cuts = script->cut_at;
        std::sort(cuts.begin(), cuts.end());
        std::size_t at = 0;
        for (std::size_t cut : cuts) {
            if (cut <= at || cut >= script->body.size()) continue;
            co_await out.write(std::string_view(script->body).substr(at, cut - at));
            at = cut;
            if (script->pause.count() > 0) co_await common::sleep_for(script->pause);
        }
        co_await out.write(std::string_view(script->body).substr(at));
        switch (script->ending) {
        case StreamScript::Ending::Close:
            co_return;
        case StreamScript::Ending::Drop:
            throw DropConnection();
        case StreamScript::Ending::Stall: {
            // Never set: the wait ends when the client goes and the server
            // cancels the body.
            common::AsyncEvent never;
            co_await never.wait();
            co_return;
        }
        case StreamScript::Ending::Live:
            break;
        }
    }
    // Events go out in writes of up to about 64 KiB, so that a burst of
    // small events costs a few writes, not one per event. The messages are
    // {"event": E} written around E's stored text. The re-sent final bubbles
    // of a long history are taken a piece at a time into the same buffers,
    // so that their megabytes are neither gathered nor held at once.
    constexpr std::size_t BATCH = 64 * 1024;
    std::string batch;
    batch.reserve(2 * BATCH);
    std::vector<std::string> full;
    std::vector<std::string> spare;
    while (true) {
        if (sub->cut) throw DropConnection();
        const bool more_replay = take_events(
            *sub,
            [&](std::string_view text) {
                batch += "data: {\"event\":";
                batch += text;
                batch += "}\n\n";
                if (batch.size() >= BATCH) {
                    full.push_back(std::move(batch));
                    if (spare.empty()) {
                        batch = std::string();
                        batch.reserve(2 * BATCH);
                    } else {
                        batch = std::move(spare.back());
                        spare.pop_back();
                    }
                }
            },
            4 * BATCH);
        // The ending as it is now, right after the events before it were
        // taken: one set while the writes below wait is sent next round.
        const bool ending = !more_replay && sub->ending.has_value();
        if (ending) batch += sse_message(*sub->ending);
        for (auto& piece : full) {
            co_await out.write(piece);
            piece.clear();
            spare.push_back(std::move(piece));
        }
        full.clear();
        if (!batch.empty()) {
            co_await out.write(batch);
            batch.clear();
        }
        if (ending) co_return;
        if (more_replay) continue;
        std::size_t first = co_await common::race(sub->wake.wait(), common::sleep_for(options_.keepalive_interval));
        if (first == 1) co_await out.write(KEEPALIVE_COMMENT);
        sub->wake.clear();
    }
}

// A protected route: a bearer check when tokens are required, and the
// router's JSON error shape for refusals. `held`: a success waits out the
// message hold before it is answered.
void RouterStandIn::add_protected_route(web::App& app, web::Method method, std::string pattern,
                                        std::function<web::Response(web::Request&)> handler, bool held)
{
    const web::RouteOptions pub{.access = web::Access::Public};
    app.add_route(
        method, std::move(pattern),
        [this, handler = std::move(handler), held](web::Request& request) -> asio::awaitable<web::Response> {
            if (!authorized(request)) co_return api_error(401, "unauthorized");
            std::optional<web::Response> answer;
            try {
                answer = handler(request);
            } catch (const ApiFailure& e) {
                co_return api_error(e.status(), e.what());
            }
            if (held) co_await hold_send_answer();
            co_return std::move(*answer);
        },
        pub);
}

// The health probe and the account's routes: registration, user, billing and models.
void RouterStandIn::add_account_routes(web::App& app)
{
    auto route = [&](auto&&... args) { add_protected_route(app, std::forward<decltype(args)>(args)...); };
    const web::RouteOptions pub{.access = web::Access::Public};
    using M = web::Method;

    app.add_route(
        M::Get, "/health",
        [this](web::Request& request) -> asio::awaitable<web::Response> {
            web::Response r = web::Response::json(json::object{{"ok", true}, {"pod_name", options_.pod_name}});
            auto cookies = request.header("cookie");
            auto current = cookies ? cookie_value(*cookies, AFFINITY_COOKIE) : std::nullopt;
            if (current != options_.pod_name)
                r.add_header("Set-Cookie", std::string(AFFINITY_COOKIE) + "=" + options_.pod_name + "; Path=/; HttpOnly");
            co_return r;
        },
        pub);

    route(M::Post, "/api/v1/register", [](web::Request& request) {
        json::object body = body_object(request);
        string_member(body, "task_id");
        return web::Response::json(json::object{{"ok", true}});
    });

    route(M::Get, "/api/v1/user/info", [this](web::Request& request) {
        json::object claims;
        if (auto header = request.header("authorization"); header && header->starts_with("Bearer ") && verifier_) {
            if (auto c = verifier_(header->substr(7))) claims = std::move(*c);
        }
        auto claim = [&](const char* name, const char* fallback) {
            std::string v = text_of(claims.if_contains(name));
            return v.empty() ? std::string(fallback) : v;
        };
        json::object user{{"sub", claim("sub", "user-1")},
                          {"email", claim("email", "ada@example.test")},
                          {"display_name", claim("name", "Ada Lovelace")},
                          {"plan", "pro"},
                          {"max_parallel", 3}};
        return web::Response::json(fixture_or(Fixture::UserInfo, "", json::object{{"user", std::move(user)}}));
    });

    route(M::Get, "/api/v1/billing/summary", [this](web::Request&) {
        json::object fallback{
            {"ok", true},
            {"period", json::object{{"kind", "month"}}},
            {"subscription", json::object{{"plan", "pro"},
                                          {"tokens_used_month", 0},
                                          {"tokens_limit_month", 1000000},
                                          {"tokens_left_month", 1000000}}},
            {"usage", json::object{{"total", json::object{{"total_tokens", 0}}}}}};
        return web::Response::json(fixture_or(Fixture::Billing, "", std::move(fallback)));
    });

    route(M::Get, "/api/v1/chat/models", [this](web::Request&) {
        json::object fallback{{"models", json::array{"model-small", "model-large"}}, {"default_model_id", "model-small"}};
        return web::Response::json(fixture_or(Fixture::Models, "", std::move(fallback)));
    });
}

// The chat tasks and their runs, todo, plan and context.
void RouterStandIn::add_task_routes(web::App& app)
{
    auto route = [&](auto&&... args) { add_protected_route(app, std::forward<decltype(args)>(args)...); };
    using M = web::Method;

    route(M::Get, "/api/v1/chat/tasks", [this](web::Request& request) {
        std::string workspace = request.query("workspace_id").value_or("");
        std::int64_t limit = query_int(request, "limit", 50);
        json::array out;
        for (auto it = tasks_.rbegin(); it != tasks_.rend() && static_cast<std::int64_t>(out.size()) < limit; ++it) {
            if (!workspace.empty() && text_of(it->if_contains("workspace_id")) != workspace) continue;
            out.push_back(*it);
        }
        return web::Response::json(json::object{{"tasks", std::move(out)}});
    });

    route(M::Post, "/api/v1/chat/tasks", [this](web::Request& request) {
        json::object body = body_object(request);
        json::object fields{{"model_id", string_member(body, "model_id")},
                            {"workspace_id", string_member(body, "workspace_id")},
                            {"mcp_os_url", string_member(body, "mcp_os_url")}};
        if (body.contains("connection_id")) fields["connection_id"] = string_member(body, "connection_id");
        json::object task = put_task(fields);
        return web::Response::json(json::object{{"task_id", task["task_id"]}, {"task", task}});
    });

    route(M::Get, "/api/v1/chat/tasks/{task_id}", [this](web::Request& request) {
        return web::Response::json(json::object{{"task", require_task(request.path_param("task_id"))}});
    });

    route(M::Delete, "/api/v1/chat/tasks/{task_id}", [this](web::Request& request) {
        std::string id(request.path_param("task_id"));
        require_task(id);
        std::erase_if(tasks_, [&](const json::object& t) { return text_of(t.if_contains("task_id")) == id; });
        note_change({}, true);
        return web::Response::json(json::object{{"ok", true}});
    });

    route(M::Get, "/api/v1/chat/runs/{run_id}", [this](web::Request& request) {
        if (const json::object* run = find_run(request.path_param("run_id")))
            return web::Response::json(json::object{{"run", *run}});
        if (auto it = fixtures_.find({Fixture::Run, std::string(request.path_param("run_id"))}); it != fixtures_.end())
            return web::Response::json(json::object{{"run", it->second}});
        throw ApiFailure(404, "run not found");
    });

    route(M::Get, "/api/v1/chat/tasks/{task_id}/todo", [this](web::Request& request) {
        std::string id(request.path_param("task_id"));
        require_task(id);
        return web::Response::json(fixture_or(Fixture::Todo, id, todo_answer(id)));
    });

    route(M::Get, "/api/v1/chat/tasks/{task_id}/plan", [this](web::Request& request) {
        std::string id(request.path_param("task_id"));
        require_task(id);
        return web::Response::json(fixture_or(Fixture::Plan, id, plan_answer(id)));
    });

    route(M::Get, "/api/v1/chat/tasks/{task_id}/context", [this](web::Request& request) {
        std::string id(request.path_param("task_id"));
        require_task(id);
        return web::Response::json(fixture_or(Fixture::Context, id, context_answer(id)));
    });
}

// A task's messages: posted and listed, its MCP binding, its cancel.
void RouterStandIn::add_message_routes(web::App& app)
{
    auto route = [&](auto&&... args) { add_protected_route(app, std::forward<decltype(args)>(args)...); };
    using M = web::Method;

    route(M::Post, "/api/v1/chat/tasks/{task_id}/messages", [this](web::Request& request) {
        json::object& task = require_task(request.path_param("task_id"));
        json::object body = body_object(request);
        json::object run{{"run_id", "run-" + common::uuid4()},
                         {"task_id", task["task_id"]},
                         {"status", "RUN_STATUS_RUNNING"},
                         {"started_at", now_ms()},
                         {"finished_at", nullptr},
                         {"text", string_member(body, "text")},
                         {"permission_mode", int_member(body, "permission_mode")},
                         {"mcp_os_url", string_member(body, "mcp_os_url")},
                         {"model_id", string_member(body, "model_id")},
                         {"execute_approved_plan", bool_member(body, "execute_approved_plan")}};
        if (const auto* att = body.if_contains("attachments"); att && !att->is_array())
            throw ApiFailure(400, "member attachments must be a list");
        if (body.contains("connection_id")) string_member(body, "connection_id");
        std::string run_id(run["run_id"].as_string());
        task["status"] = "TASK_STATUS_RUNNING";
        task["active_run_id"] = run_id;
        task["updated_at"] = common::now_iso();
        json::object message{{"message_id", "msg-" + common::uuid4()},
                             {"run_id", run_id},
                             {"role", "user"},
                             {"text", run["text"]},
                             {"attachments", body.contains("attachments") ? body["attachments"] : json::array{}},
                             {"created_at", common::now_iso()}};
        messages_[std::string(task["task_id"].as_string())].push_back(message);
        json::object answer{{"run_id", run_id}, {"task_id", task["task_id"]}};
        run_at_[run_id] = runs_.size();
        const std::string task_id(task["task_id"].as_string());
        std::vector<TaskRun>& task_runs = task_runs_[task_id];
        run_slot_[run_id] = {task_id, task_runs.size()};
        TaskRun slot{.run_id = run_id};
        // Final bubbles pushed for the run before it was started.
        if (auto log = logs_.find(task_id); log != logs_.end()) {
            if (auto finals = log->second.final_bubbles.find(run_id); finals != log->second.final_bubbles.end())
                slot.last_final = finals->second.back();
        }
        task_runs.push_back(std::move(slot));
        runs_.push_back(run);
        note_change(task_id, true);
        if (agent_) agent_->run_started(run, message);
        return web::Response::json(answer);
    }, /*held=*/true);

    route(M::Get, "/api/v1/chat/tasks/{task_id}/messages", [this](web::Request& request) {
        std::string id(request.path_param("task_id"));
        require_task(id);
        std::string run_id = request.query("run_id").value_or("");
        json::array out;
        for (const auto& m : messages_[id]) {
            if (run_id.empty() || text_of(m.if_contains("run_id")) == run_id) out.push_back(m);
        }
        return web::Response::json(json::object{{"messages", std::move(out)}});
    });

    route(M::Post, "/api/v1/chat/tasks/{task_id}/rebind-mcp", [this](web::Request& request) {
        json::object& task = require_task(request.path_param("task_id"));
        json::object body = body_object(request);
        const json::string& url = string_member(body, "mcp_os_url");
        if (!text_of(task.if_contains("active_run_id")).empty())
            throw ApiFailure(409, "cannot rebind: active root run in progress");
        task["mcp_os_url"] = url;
        task["updated_at"] = common::now_iso();
        note_change({}, true);
        return web::Response::json(json::object{{"ok", true}});
    });

    route(M::Post, "/api/v1/chat/tasks/{task_id}/cancel", [this](web::Request& request) {
        json::object& task = require_task(request.path_param("task_id"));
        std::string run_id = text_of(task.if_contains("active_run_id"));
        if (run_id.empty()) throw ApiFailure(404, "active run not found");
        if (!agent_ || !agent_->cancel(run_id)) finish_run(run_id, "cancelled");
        return web::Response::json(json::object{{"ok", true}, {"run_id", run_id}});
    });
}

// A task's events, tool calls, transcript, bubbles, permissions and event stream.
void RouterStandIn::add_event_routes(web::App& app)
{
    auto route = [&](auto&&... args) { add_protected_route(app, std::forward<decltype(args)>(args)...); };
    const web::RouteOptions pub{.access = web::Access::Public};
    using M = web::Method;

    route(M::Get, "/api/v1/chat/tasks/{task_id}/events", [this](web::Request& request) {
        std::string id(request.path_param("task_id"));
        require_task(id);
        std::int64_t after = query_int(request, "after_seq", 0);
        std::int64_t limit = query_int(request, "limit", 500);
        std::string run_id = request.query("run_id").value_or("");
        json::array out;
        for (const auto& logged : logs_[id].events) {
            if (static_cast<std::int64_t>(out.size()) >= limit) break;
            if (logged.seq <= after) continue;
            if (!run_id.empty() && logged.run_id != run_id) continue;
            out.push_back(logged.value());
        }
        return web::Response::json(json::object{{"events", std::move(out)}, {"last_seq", logs_[id].last_seq}});
    });

    route(M::Get, "/api/v1/chat/tasks/{task_id}/tool-calls", [this](web::Request& request) {
        std::string id(request.path_param("task_id"));
        require_task(id);
        std::string run_id = request.query("run_id").value_or("");
        return web::Response::json(fixture_or(Fixture::ToolCalls, id + "\n" + run_id, tool_calls_answer(id, run_id)));
    });

    route(M::Get, "/api/v1/chat/tasks/{task_id}/transcript", [this](web::Request& request) {
        std::string id(request.path_param("task_id"));
        require_task(id);
        std::int64_t after = query_int(request, "after_seq", 0);
        return web::Response::json(fixture_or(Fixture::Transcript, id, transcript_answer(id, after)));
    });

    route(M::Get, "/api/v1/chat/tasks/{task_id}/bubbles/{run_id}", [this](web::Request& request) {
        std::string id(request.path_param("task_id"));
        std::string run_id(request.path_param("run_id"));
        require_task(id);
        auto it = fixtures_.find({Fixture::Bubble, id + "\n" + run_id});
        if (it != fixtures_.end()) return web::Response::json(it->second);
        if (auto streamed = bubble_answer(id, run_id)) return web::Response::json(*streamed);
        if (const json::object* found = find_run(run_id)) {
            const json::object& run = *found;
            bool done = text_of(run.if_contains("status")) != "RUN_STATUS_RUNNING";
            return web::Response::json(json::object{{"bubble", json::object{{"run_id", run_id}, {"isDone", done}}},
                                                    {"item", json::object{{"seq", logs_[id].last_seq}}}});
        }
        throw ApiFailure(404, "run not found");
    });

    route(M::Post, "/api/v1/chat/tasks/{task_id}/permissions/resolve", [this](web::Request& request) {
        std::string id(request.path_param("task_id"));
        require_task(id);
        json::object body = body_object(request);
        std::string permission_id(string_member(body, "permission_request_id"));
        std::int64_t decision = int_member(body, "decision");
        int_member(body, "scope");
        std::string tool_call_id = body.contains("tool_call_id") ? std::string(string_member(body, "tool_call_id")) : "";
        if (agent_) agent_->permission_resolved(id, permission_id, tool_call_id, decision);
        return web::Response::json(json::object{{"ok", true}});
    });

    app.add_route(
        M::Get, "/api/v1/chat/tasks/{task_id}/events/stream",
        [this](web::Request& request) -> asio::awaitable<web::Response> {
            if (!authorized(request)) co_return api_error(401, "unauthorized");
            std::string id(request.path_param("task_id"));
            std::optional<StreamScript> script;
            if (auto it = stream_scripts_.find(id); it != stream_scripts_.end() && !it->second.empty()) {
                script = std::move(it->second.front());
                it->second.pop_front();
            }
            if (script && script->status >= 400) co_return api_error(script->status, "events stream refused");
            if (!script && !task(id) && !logs_.contains(id)) co_return api_error(404, "task not found");
            std::int64_t after = 0;
            try {
                after = query_int(request, "after_seq", 0);
            } catch (const ApiFailure& e) {
                co_return api_error(e.status(), e.what());
            }
            auto sub = subscribe(id, after);
            co_return web::Response::event_stream(
                [this, sub, script = std::move(script)](web::StreamWriter& out) -> asio::awaitable<void> {
                    co_await serve_stream(out, sub, script);
                });
        },
        pub);
}

void RouterStandIn::add_routes(web::App& app)
{
    add_account_routes(app);
    add_task_routes(app);
    add_message_routes(app);
    add_event_routes(app);
}

} // namespace plimo::stand_ins
