// The login snapshot in a running browser: the save after page work (kept,
// or refused when the session cookies vanished without a logout), the
// restore at launch, the re-application into a live context; the storage
// read and the application over the DevTools protocol.
#include "quorv_ai_agent_vyn/mcp_os/browser/browser.hpp"

#include <set>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_log.hpp"

namespace quorv_ai_agent_vyn::mcp_os::browser {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

std::chrono::steady_clock::duration seconds_of(double s)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// Runs `op` within `seconds` of the clock: true when it ended in time (what
// it threw passes), false when the limit passed first (its late answer is
// dropped).
asio::awaitable<bool> within_limit(common::Clock& clock, asio::awaitable<void> op, double seconds)
{
    const std::size_t first = co_await common::race(std::move(op), clock.sleep_for(seconds_of(seconds)));
    co_return first == 0;
}

class TimeLimitPassed : public std::runtime_error {
public:
    explicit TimeLimitPassed(std::string_view what)
        : std::runtime_error(std::string(what) + ": timed out after " + std::to_string(int(STORAGE_STATE_TIMEOUT_S * 1000))
                             + " ms")
    {
    }
};

// Sets a flag back however the scope is left, cancellation included.
struct ClearOnExit {
    bool& flag;
    ~ClearOnExit() { flag = false; }
};

// One live cookie as a snapshot record; a session cookie's `expires` is -1.
json::object cookie_record(const json::object& cookie)
{
    json::object record;
    for (std::string_view key : {"name", "value", "domain", "path"})
        record[key] = common::member_string(cookie, key);
    const json::value* session = cookie.if_contains("session");
    const json::value* expires = cookie.if_contains("expires");
    if ((session != nullptr && session->is_bool() && session->get_bool()) || expires == nullptr || !expires->is_number())
        record["expires"] = -1;
    else
        record["expires"] = expires->to_number<double>();
    for (std::string_view key : {"httpOnly", "secure"}) {
        const json::value* flag = cookie.if_contains(key);
        record[key] = flag != nullptr && flag->is_bool() && flag->get_bool();
    }
    if (std::string same_site = common::member_string(cookie, "sameSite"); !same_site.empty())
        record["sameSite"] = same_site;
    return record;
}

// A snapshot record as the browser's cookie parameter: the known fields of
// their types, `expires` only for a persistent cookie.
json::object cookie_param(const json::value& entry)
{
    if (!entry.is_object())
        throw std::invalid_argument("cookie record is not an object");
    const json::object& cookie = entry.get_object();
    json::object param;
    for (std::string_view key : {"name", "value", "domain", "path", "url", "sameSite"})
        if (const json::value* v = cookie.if_contains(key); v != nullptr && v->is_string())
            param[key] = v->get_string();
    for (std::string_view key : {"httpOnly", "secure"})
        if (const json::value* v = cookie.if_contains(key); v != nullptr && v->is_bool())
            param[key] = v->get_bool();
    if (const json::value* v = cookie.if_contains("expires"); v != nullptr && v->is_number() && v->to_number<double>() > 0)
        param["expires"] = v->to_number<double>();
    return param;
}

void frame_origins(const json::object& tree, std::vector<std::string>& out)
{
    if (const json::value* frame = tree.if_contains("frame"); frame != nullptr && frame->is_object()) {
        std::string origin = common::member_string(frame->get_object(), "securityOrigin");
        if ((origin.starts_with("http://") || origin.starts_with("https://"))
            && std::find(out.begin(), out.end(), origin) == out.end())
            out.push_back(std::move(origin));
    }
    for (const json::value& child : common::member_list_or_empty(tree, "childFrames"))
        if (child.is_object())
            frame_origins(child.get_object(), out);
}

} // namespace

asio::awaitable<std::optional<std::string>> WorkspaceBrowser::snapshot_key(bool create)
{
    if (!settings_.snapshot_key)
        throw std::runtime_error("no snapshot key: no credential store");
    auto key = settings_.snapshot_key;
    co_return co_await key->get(create);
}

asio::awaitable<json::object> WorkspaceBrowser::read_storage_state()
{
    auto self = shared_from_this();
    auto context = context_;
    auto page = page_;
    if (!context || !page)
        throw std::runtime_error("browser not ready");
    json::array cookies;
    const json::value reply = co_await context->session()->send("Storage.getCookies");
    for (const json::value& cookie : common::member_list_or_empty(reply.as_object(), "cookies"))
        if (cookie.is_object())
            cookies.push_back(cookie_record(cookie.get_object()));

    // Local storage answers only for an origin with a live frame; the
    // others keep what the last good snapshot held for them.
    std::vector<std::string> live;
    const json::value tree = co_await page->send("Page.getFrameTree");
    if (const json::value* root = tree.as_object().if_contains("frameTree"); root != nullptr && root->is_object())
        frame_origins(root->get_object(), live);
    json::array origins;
    std::set<std::string, std::less<>> answered;
    for (const std::string& origin : live) {
        json::value items;
        auto failure = co_await common::caught([](std::shared_ptr<cdp::Page> p, std::string o,
                                                  json::value& out) -> asio::awaitable<void> {
            out = co_await p->send("DOMStorage.getDOMStorageItems",
                                   {{"storageId", {{"securityOrigin", o}, {"isLocalStorage", true}}}});
        }(page, origin, items));
        if (failure)
            continue;
        answered.insert(origin);
        json::array storage;
        for (const json::value& pair : common::member_list_or_empty(items.as_object(), "entries")) {
            const json::array* kv = pair.if_array();
            if (kv == nullptr || kv->size() != 2 || !(*kv)[0].is_string() || !(*kv)[1].is_string())
                continue;
            storage.push_back(json::object{{"name", (*kv)[0]}, {"value", (*kv)[1]}});
        }
        if (!storage.empty())
            origins.push_back(json::object{{"origin", origin}, {"localStorage", std::move(storage)}});
    }
    if (last_good_) {
        for (const json::value& entry : common::member_list_or_empty(*last_good_, "origins")) {
            const json::object* record = entry.if_object();
            if (record != nullptr && !answered.contains(common::member_string(*record, "origin")))
                origins.push_back(entry);
        }
    }
    co_return json::object{{"cookies", std::move(cookies)}, {"origins", std::move(origins)}};
}

void WorkspaceBrowser::watch_storage_scripts(const std::shared_ptr<cdp::Page>& page)
{
    if (scripts_page_ == page)
        return;
    scripts_page_ = page;
    storage_scripts_.clear();
    std::weak_ptr<WorkspaceBrowser> weak = weak_from_this();
    std::weak_ptr<cdp::Page> weak_page = page;
    // A replay script has run once its origin's document has started: it
    // goes, so later documents keep what the site itself stored since.
    page->on("Page.frameNavigated", [weak, weak_page](json::object& params) {
        auto self = weak.lock();
        auto p = weak_page.lock();
        const json::value* frame = params.if_contains("frame");
        if (!self || !p || p != self->scripts_page_ || frame == nullptr || !frame->is_object())
            return;
        auto it = self->storage_scripts_.find(common::member_string(frame->get_object(), "securityOrigin"));
        if (it == self->storage_scripts_.end())
            return;
        std::string identifier = std::move(it->second);
        self->storage_scripts_.erase(it);
        self->spawn_task(
            [](std::shared_ptr<cdp::Page> page, std::string id) -> asio::awaitable<void> {
                (void)co_await common::caught([](std::shared_ptr<cdp::Page> pg, std::string i) -> asio::awaitable<void> {
                    (void)co_await pg->send("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", i}});
                }(page, id));
            }(p, std::move(identifier)),
            "browser storage script removal");
    });
}

asio::awaitable<void> WorkspaceBrowser::apply_storage_state(json::object state)
{
    auto self = shared_from_this();
    auto context = context_;
    auto page = page_;
    if (!context || !page)
        throw std::runtime_error("browser not ready");
    json::array params;
    for (const json::value& cookie : common::member_list_or_empty(state, "cookies"))
        params.push_back(cookie_param(cookie));
    if (!params.empty())
        (void)co_await context->session()->send("Storage.setCookies", {{"cookies", std::move(params)}});
    const auto statements = local_storage_statements(state);
    watch_storage_scripts(page);
    for (const auto& [origin, statement] : statements) {
        // One script per origin: a newer application replaces the older one.
        if (auto it = storage_scripts_.find(origin); it != storage_scripts_.end()) {
            std::string old = std::move(it->second);
            storage_scripts_.erase(it);
            (void)co_await page->send("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", old}});
        }
        const json::value added = co_await page->send("Page.addScriptToEvaluateOnNewDocument", {{"source", statement}});
        storage_scripts_[origin] = common::member_string(added.as_object(), "identifier");
    }
}

asio::awaitable<void> WorkspaceBrowser::save_storage_state(bool force)
{
    auto self = shared_from_this();
    if (!context_)
        co_return;
    common::Clock& clock = *settings_.clock;
    const double now = clock.monotonic_seconds();
    if (!force && now - last_save_ts_ < STORAGE_STATE_MIN_INTERVAL_S)
        co_return;
    if (saving_snapshot_)
        co_return;
    saving_snapshot_ = true;
    last_save_ts_ = now;
    ClearOnExit clear{saving_snapshot_};
    const std::uint64_t logouts_before = logouts_;

    json::object state;
    bool in_time = true;
    std::exception_ptr failure = co_await common::caught(
        [](WorkspaceBrowser& b, json::object& out, bool& in_time) -> asio::awaitable<void> {
            in_time = co_await within_limit(
                *b.settings_.clock,
                [](WorkspaceBrowser& b2, json::object& o) -> asio::awaitable<void> { o = co_await b2.read_storage_state(); }(
                    b, out),
                STORAGE_STATE_TIMEOUT_S);
        }(*this, state, in_time));
    if (!in_time) {
        browser_log()->debug("storage snapshot save failed: {}", TimeLimitPassed("storage_state()").what());
        co_return;
    }
    if (failure) {
        browser_log()->debug("storage_state() failed: {}", common::error_text(failure));
        co_return;
    }
    if (settings_.after_storage_read_for_test)
        co_await settings_.after_storage_read_for_test();
    // A logout that came while the read ran may not be in it: what was read
    // can hold the very session the logout ended.
    if (logouts_ != logouts_before) {
        browser_log()->debug("browser[{}]: storage snapshot dropped: a logout came during its read", workspace_id);
        co_return;
    }

    bool refused = false;
    failure = co_await common::caught([](WorkspaceBrowser& b, json::object s, bool& refused) -> asio::awaitable<void> {
        json::array cookies = common::member_list_or_empty(s, "cookies");
        json::array origins = common::member_list_or_empty(s, "origins");
        const auto [total, session] = cookie_log_counts_of_maps(cookies);
        const bool has_session = session > 0;
        const bool had_session =
            b.last_good_ && cookie_log_counts_of_maps(common::member_list_or_empty(*b.last_good_, "cookies")).second > 0;
        const bool recent_logout =
            b.logout_at_ != 0.0 && b.settings_.clock->monotonic_seconds() - b.logout_at_ < LOGOUT_GRACE_S;
        if (had_session && !has_session && !recent_logout) {
            browser_log()->warn("browser[{}]: session cookies disappeared ({} total, {} session) without logout "
                                "\u2014 keeping last good",
                                b.workspace_id, total, session);
            refused = true;
            co_return;
        }
        b.last_good_ = json::object{{"cookies", std::move(cookies)}, {"origins", std::move(origins)}};
        const json::object kept = *b.last_good_;
        const std::optional<std::string> key = co_await b.snapshot_key(true);
        if (!key)
            throw std::runtime_error("no snapshot key");
        write_storage_state(b.storage_state_path_, kept, *key);
        browser_log()->debug("browser[{}]: storage snapshot saved ({} cookies, {} session)", b.workspace_id, total,
                             session);
    }(*this, std::move(state), refused));
    if (failure) {
        browser_log()->debug("storage snapshot save failed: {}", common::error_text(failure));
        co_return;
    }
    if (refused)
        co_await reapply_last_good();
}

asio::awaitable<void> WorkspaceBrowser::restore_storage_state()
{
    auto self = shared_from_this();
    if (!context_)
        co_return;
    std::optional<json::object> state;
    (void)co_await common::caught([](WorkspaceBrowser& b, std::optional<json::object>& out) -> asio::awaitable<void> {
        std::optional<std::string> data = read_storage_file(b.storage_state_path_);
        if (!data)
            co_return;
        const std::optional<std::string> key = co_await b.snapshot_key(false);
        out = parse_storage_state(*data, key);
    }(*this, state));
    if (!state || !context_)
        co_return;
    bool in_time = true;
    std::exception_ptr failure = co_await common::caught(
        [](WorkspaceBrowser& b, json::object s, bool& in_time) -> asio::awaitable<void> {
            in_time = co_await within_limit(*b.settings_.clock, b.apply_storage_state(std::move(s)),
                                            STORAGE_STATE_TIMEOUT_S);
        }(*this, *state, in_time));
    if (!in_time || failure) {
        browser_log()->warn("browser[{}]: storage state restore failed: {}", workspace_id,
                            in_time ? common::error_text(failure)
                                    : std::string(TimeLimitPassed("storage state restore").what()));
        co_return;
    }
    json::array cookies = common::member_list_or_empty(*state, "cookies");
    json::array origins = common::member_list_or_empty(*state, "origins");
    const auto [total, session] = cookie_log_counts_of_maps(cookies);
    last_good_ = json::object{{"cookies", std::move(cookies)}, {"origins", std::move(origins)}};
    browser_log()->info("browser[{}]: storage state restored ({} cookies, {} session)", workspace_id, total, session);
}

asio::awaitable<void> WorkspaceBrowser::reapply_last_good()
{
    auto self = shared_from_this();
    if (!context_)
        co_return;
    std::optional<json::object> state = last_good_;
    if (!state) {
        (void)co_await common::caught([](WorkspaceBrowser& b, std::optional<json::object>& out) -> asio::awaitable<void> {
            std::optional<std::string> data = read_storage_file(b.storage_state_path_);
            if (!data)
                co_return;
            const std::optional<std::string> key = co_await b.snapshot_key(false);
            out = parse_storage_state(*data, key);
        }(*this, state));
        if (!state)
            co_return;
    }
    common::Clock& clock = *settings_.clock;
    const double now = clock.monotonic_seconds();
    if (now - last_reapply_ts_ < STORAGE_STATE_MIN_INTERVAL_S)
        co_return;
    last_reapply_ts_ = now;
    std::string last_error;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0)
            co_await clock.sleep_for(seconds_of(0.5 * attempt));
        if (!context_) {
            last_error = "browser not ready";
        } else {
            bool in_time = true;
            std::exception_ptr failure = co_await common::caught(
                [](WorkspaceBrowser& b, json::object s, bool& in_time) -> asio::awaitable<void> {
                    in_time = co_await within_limit(*b.settings_.clock, b.apply_storage_state(std::move(s)),
                                                    STORAGE_STATE_TIMEOUT_S);
                }(*this, *state, in_time));
            if (in_time && !failure) {
                std::pair<std::size_t, std::size_t> counts{0, 0};
                (void)co_await common::caught([](const json::object& s, std::pair<std::size_t, std::size_t>& out)
                                                  -> asio::awaitable<void> {
                    out = cookie_log_counts(common::member_list_or_empty(s, "cookies"));
                    co_return;
                }(*state, counts));
                browser_log()->info(
                    "browser[{}]: re-applied last good storage state ({} cookies, {} session) into live context",
                    workspace_id, counts.first, counts.second);
                co_return;
            }
            last_error = in_time ? common::error_text(failure)
                                 : std::string(TimeLimitPassed("storage state apply").what());
        }
        browser_log()->debug("re-apply storage state attempt {} failed: {}", attempt + 1, last_error);
    }
    browser_log()->warn("browser[{}]: re-apply last good storage state failed after retries: {}", workspace_id,
                        last_error);
}

} // namespace quorv_ai_agent_vyn::mcp_os::browser
