// The main page's hooks: console and network logs, the Set-Cookie logout
// test, the crash event; and the judging of every document request.
#include "quorv_ai_agent_vyn/mcp_os/browser/browser.hpp"

#include <deque>
#include <map>
#include <system_error>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/net/http_date.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_log.hpp"

namespace quorv_ai_agent_vyn::mcp_os::browser {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// One console argument as text: strings as they are, other values by the
// description the browser gives them.
std::string console_arg_text(const json::value& arg)
{
    const json::object* object = arg.if_object();
    if (!object)
        return {};
    if (const json::value* value = object->if_contains("value")) {
        if (value->is_string())
            return std::string(value->get_string());
        if (const json::value* description = object->if_contains("description"); description && description->is_string())
            return std::string(description->get_string());
        return json::serialize(*value);
    }
    if (std::string d = common::member_string(*object, "description"); !d.empty())
        return d;
    if (std::string u = common::member_string(*object, "unserializableValue"); !u.empty())
        return u;
    return common::member_string(*object, "type");
}

std::string set_cookie_header(const json::object& headers)
{
    // Exact spellings first, then any letter case.
    for (std::string_view key : {"set-cookie", "Set-Cookie"})
        if (std::string v = common::member_string(headers, key); !v.empty())
            return v;
    for (const auto& entry : headers)
        if (common::lower(entry.key()) == "set-cookie" && entry.value().is_string())
            return std::string(entry.value().get_string());
    return {};
}

// Requests of the page between their start and their end.
// A redirect that Chromium made up itself (an HSTS or HTTPS upgrade, a
// request handed to another handler) rather than a server's answer: it
// names its reason in a header of its own, and its status text says so.
bool internal_redirect(const json::object& response)
{
    if (common::member_string(response, "statusText") == "Internal Redirect")
        return true;
    if (const json::object* headers = common::member_object(response, "headers"))
        for (const auto& header : *headers)
            if (common::lower(header.key()) == "non-authoritative-reason")
                return true;
    return false;
}

struct RequestBook {
    struct Open {
        std::string method;
        std::string url;
        int status = 0;
    };
    std::map<std::string, Open, std::less<>> open;
    // The addresses of the latest requests that ended, newest last: a
    // response's raw headers (its Set-Cookie among them) come on their own
    // path and may arrive after the request has finished or failed.
    std::deque<std::pair<std::string, std::string>> ended;
    // Set-Cookie values of responses whose raw headers came before their
    // request was announced, newest last; taken up when it is.
    std::deque<std::pair<std::string, std::string>> early;
    static constexpr std::size_t ENDED_KEPT = 256;
    static constexpr std::size_t EARLY_KEPT = 64;

    void end(std::map<std::string, Open, std::less<>>::iterator it)
    {
        ended.emplace_back(it->first, std::move(it->second.url));
        if (ended.size() > ENDED_KEPT)
            ended.pop_front();
        open.erase(it);
    }

    void keep_early(std::string id, std::string set_cookie)
    {
        early.emplace_back(std::move(id), std::move(set_cookie));
        if (early.size() > EARLY_KEPT)
            early.pop_front();
    }

    /// The Set-Cookie value kept for a request not yet announced, taken out
    /// of the book; empty when none was kept.
    std::string take_early(std::string_view id)
    {
        for (auto it = early.begin(); it != early.end(); ++it) {
            if (it->first == id) {
                std::string value = std::move(it->second);
                early.erase(it);
                return value;
            }
        }
        return {};
    }

    /// The address of a request still open or among the latest ended; null
    /// for one this book does not know.
    const std::string* url_of(std::string_view id) const
    {
        if (auto it = open.find(id); it != open.end())
            return &it->second.url;
        for (auto it = ended.rbegin(); it != ended.rend(); ++it)
            if (it->first == id)
                return &it->second;
        return nullptr;
    }
};

} // namespace

bool set_cookie_is_logout(std::string_view set_cookie, std::int64_t now_unix)
{
    if (set_cookie.empty())
        return false;
    std::size_t start = set_cookie.find(';');
    while (start != std::string_view::npos) {
        const std::size_t end = set_cookie.find(';', start + 1);
        const std::string piece = common::strip(
            set_cookie.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1));
        const std::string lower = common::lower(piece);
        if (lower.starts_with("max-age=0") || lower.starts_with("max-age=-1"))
            return true;
        if (lower.starts_with("expires=")) {
            const std::string when = common::strip(std::string_view(piece).substr(piece.find('=') + 1));
            if (auto seconds = common::parse_http_date(when); seconds && *seconds <= now_unix)
                return true;
        }
        start = end;
    }
    return false;
}

bool same_host(std::string_view a_url, std::string_view b_url)
{
    auto a = split_url(a_url);
    auto b = split_url(b_url);
    if (!a || !b)
        return false;
    return common::lower(a->host) == common::lower(b->host);
}

void WorkspaceBrowser::note_dialog(const std::string& type, const std::string& message, bool accepted)
{
    constexpr std::size_t MESSAGE_CHARS = 200;
    std::string note = "the page opened a JavaScript " + (type.empty() ? std::string("dialog") : type);
    if (!message.empty())
        note += " \"" + common::cp_truncate(message, MESSAGE_CHARS) + "\"";
    note += accepted ? "; accepted, so that the page could be left" : "; dismissed";
    add_page_note(std::move(note));
}

void WorkspaceBrowser::note_download(const std::string& filename, const std::string& url)
{
    constexpr std::size_t URL_CHARS = 300;
    ++downloads_begun_;
    download_begun_.set();
    download_begun_.clear();
    if (!download_answered_.empty() && url == std::exchange(download_answered_, {}))
        return; // the navigation's own answer named it
    const std::string lower = common::lower(url);
    std::string note = "the page started a download";
    if (!filename.empty())
        note += " of \"" + common::cp_truncate(filename, 200) + "\"";
    if (lower.starts_with("http://") || lower.starts_with("https://"))
        note += " (" + common::cp_truncate(url, URL_CHARS)
                + "); the browser saves no downloads: fetch it into the workspace with the Download tool";
    else
        note += "; the browser saves no downloads, and this one the page made itself, so the Download tool cannot "
                "fetch it";
    add_page_note(std::move(note));
}

void WorkspaceBrowser::add_page_note(std::string note)
{
    if (page_notes_.size() == PAGE_NOTES_KEPT) {
        page_notes_.erase(page_notes_.begin());
        ++page_notes_dropped_;
    }
    page_notes_.push_back(std::move(note));
}

std::vector<std::string> WorkspaceBrowser::take_page_notes()
{
    std::vector<std::string> notes = std::exchange(page_notes_, {});
    if (const std::size_t dropped = std::exchange(page_notes_dropped_, 0); dropped > 0)
        notes.insert(notes.begin(), std::to_string(dropped) + (dropped == 1 ? " earlier note" : " earlier notes")
                                        + " of the page not listed: only the latest "
                                        + std::to_string(PAGE_NOTES_KEPT) + " are kept");
    return notes;
}

void WorkspaceBrowser::note_logout()
{
    logout_at_ = settings_.clock->monotonic_seconds();
    ++logouts_;
}

void WorkspaceBrowser::bind_page(const std::shared_ptr<cdp::Page>& page)
{
    std::weak_ptr<WorkspaceBrowser> weak = weak_from_this();
    page->on("Runtime.consoleAPICalled", [weak](json::object& params) {
        auto self = weak.lock();
        if (!self)
            return;
        ConsoleEntry entry{.type = common::member_string(params, "type")};
        if (const json::value* args = params.if_contains("args"); args && args->is_array()) {
            for (const json::value& arg : args->get_array()) {
                if (!entry.text.empty())
                    entry.text.push_back(' ');
                entry.text += console_arg_text(arg);
            }
        }
        if (const json::object* trace = common::member_object(params, "stackTrace")) {
            const json::value* frames = trace->if_contains("callFrames");
            if (frames && frames->is_array() && !frames->get_array().empty()) {
                if (const json::object* top = frames->get_array().front().if_object()) {
                    auto number = [&](std::string_view key) {
                        const json::value* v = top->if_contains(key);
                        return v && v->is_number() ? std::to_string(v->to_number<long long>()) : std::string("0");
                    };
                    entry.location = common::member_string(*top, "url") + ":" + number("lineNumber") + ":" + number("columnNumber");
                }
            }
        }
        self->console_logs_.append(std::move(entry));
    });

    // The network log takes a request when it has finished; a failed one
    // (refused, blocked, cancelled) leaves no entry.
    auto book = std::make_shared<RequestBook>();
    page->on("Network.requestWillBeSent", [weak, book](json::object& params) {
        auto self = weak.lock();
        if (!self)
            return;
        const std::string id = common::member_string(params, "requestId");
        const json::object* request = common::member_object(params, "request");
        if (id.empty() || !request)
            return;
        // Chromium's own error page loads its pictures as data: addresses;
        // they are none of the page's traffic.
        if (common::member_string(params, "documentURL").starts_with("chrome-error:"))
            return;
        if (const json::object* redirect = common::member_object(params, "redirectResponse")) {
            // The hop that answered with the redirect has finished; one
            // that Chromium answered itself was never sent.
            if (auto it = book->open.find(id); it != book->open.end() && !internal_redirect(*redirect)) {
                const json::value* status = redirect->if_contains("status");
                self->network_logs_.append({it->second.method, it->second.url,
                                            status && status->is_number() ? status->to_number<int>() : 0,
                                            std::nullopt});
            }
        }
        book->open[id] = {common::member_string(*request, "method"), common::member_string(*request, "url"), 0};
        self->expect_host_of(book->open[id].url);
        if (book->early.empty())
            return;
        // Raw headers that came first belong to the response of this hop,
        // or, for a redirect, to the hop that answered with it.
        if (std::string set_cookie = book->take_early(id); !set_cookie.empty()) {
            const json::object* redirect = common::member_object(params, "redirectResponse");
            self->on_response(common::member_string(redirect ? *redirect : *request, "url"), set_cookie);
        }
    });
    page->on("Network.responseReceived", [book](json::object& params) {
        const json::object* response = common::member_object(params, "response");
        auto it = book->open.find(common::member_string(params, "requestId"));
        if (!response || it == book->open.end())
            return;
        const json::value* status = response->if_contains("status");
        if (status && status->is_number())
            it->second.status = status->to_number<int>();
    });
    page->on("Network.loadingFinished", [weak, book](json::object& params) {
        auto self = weak.lock();
        auto it = book->open.find(common::member_string(params, "requestId"));
        if (!self || it == book->open.end())
            return;
        std::optional<std::int64_t> bytes;
        if (const json::value* length = params.if_contains("encodedDataLength"); length && length->is_number())
            bytes = static_cast<std::int64_t>(length->to_number<double>());
        self->network_logs_.append({std::move(it->second.method), it->second.url, it->second.status, bytes});
        book->end(it);
    });
    page->on("Network.loadingFailed", [book](json::object& params) {
        if (auto it = book->open.find(common::member_string(params, "requestId")); it != book->open.end())
            book->end(it);
    });
    // Set-Cookie comes only with the raw headers of each hop, one value with
    // its lines joined by "\n".
    page->on("Network.responseReceivedExtraInfo", [weak, book](json::object& params) {
        auto self = weak.lock();
        const json::object* headers = common::member_object(params, "headers");
        if (!self || !headers)
            return;
        std::string set_cookie = set_cookie_header(*headers);
        if (set_cookie.empty())
            return;
        // These raw headers travel apart from the request's other events:
        // they may come before the request is announced or after it ended.
        std::string id = common::member_string(params, "requestId");
        if (const std::string* url = book->url_of(id))
            self->on_response(*url, set_cookie);
        else if (!id.empty())
            book->keep_early(std::move(id), std::move(set_cookie));
    });
    // A dialog nobody answers holds the page: every later call on it would
    // wait out its limit, and a beforeunload one keeps it for good. Each is
    // answered at once (beforeunload accepted, so that the page can be
    // left; the others dismissed), and the next tool answer says so.
    std::weak_ptr<cdp::Page> weak_page = page;
    page->on("Page.javascriptDialogOpening", [weak, weak_page](json::object& params) {
        auto self = weak.lock();
        auto target = weak_page.lock();
        if (!self || !target)
            return;
        const std::string type = common::member_string(params, "type");
        const bool accept = type == "beforeunload";
        self->note_dialog(type, common::member_string(params, "message"), accept);
        self->spawn_task(
            [](std::shared_ptr<cdp::Page> target, bool accept) -> asio::awaitable<void> {
                // Gone with the page, or answered already: nothing waits on it.
                (void)co_await common::caught([](std::shared_ptr<cdp::Page> target,
                                                 bool accept) -> asio::awaitable<void> {
                    (void)co_await target->send("Page.handleJavaScriptDialog", json::object{{"accept", accept}});
                }(std::move(target), accept));
            }(std::move(target), accept),
            "browser dialog");
    });
    // Told by the page itself as it opens a window (window.open, a link or
    // form aimed at a new one), before the input that did it is answered.
    // A window opened empty may be given its address later or never: no
    // input waits for one of those.
    page->on("Page.windowOpen", [weak](json::object& params) {
        auto self = weak.lock();
        const std::string url = common::member_string(params, "url");
        if (self && !url.empty() && url != "about:blank")
            ++self->window_opens_;
    });
    page->on("Inspector.targetCrashed", [weak](json::object&) {
        auto self = weak.lock();
        if (!self)
            return;
        self->note_crash();
        self->spawn_task(self->on_crash(self->launches_), "browser crash recovery");
    });
}

asio::awaitable<void> WorkspaceBrowser::enable_page_events(std::shared_ptr<cdp::Page> page)
{
    (void)co_await page->send("Runtime.enable");
    (void)co_await page->send("Network.enable");
    (void)co_await page->send("Inspector.enable");
}

void WorkspaceBrowser::on_response(const std::string& url, const std::string& set_cookie)
{
    // Runs to its end without waiting: the logout's steps take effect
    // together for every other task.
    const std::int64_t now = static_cast<std::int64_t>(settings_.clock->wall_seconds());
    if (!set_cookie_is_logout(set_cookie, now))
        return;
    const std::string page_url = page_ ? page_->url() : std::string();
    if (page_url.empty() || !same_host(page_url, url))
        return;
    note_logout();
    std::error_code ec;
    fs::remove(storage_state_path_, ec);
    last_good_.reset();
    browser_log()->info("browser[{}]: logout detected via Set-Cookie \u2014 snapshot cleared", workspace_id);
}

asio::awaitable<bool> WorkspaceBrowser::host_is_blocked(std::string url)
{
    auto parts = split_url(url);
    if (!parts)
        co_return false; // the browser refuses it itself
    if (is_blocked_host(parts->host))
        co_return true;
    if (parts->host.empty() || is_ip_literal(parts->host) || prefer_http_for_host(parts->host)
        || (parts->scheme != "http" && parts->scheme != "https"))
        co_return false;
    // A name is judged by the addresses it resolves to, once.
    asio::ip::tcp::resolver resolver(executor_);
    auto [ec, results] = co_await resolver.async_resolve(parts->host, "", asio::as_tuple(asio::use_awaitable));
    if (ec)
        co_return false;
    for (const auto& entry : results) {
        asio::ip::address address = entry.endpoint().address();
        if (address.is_v6() && address.to_v6().is_v4_mapped())
            address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        if (is_blocked_host(address.to_string()))
            co_return true;
    }
    co_return false;
}

asio::awaitable<void> WorkspaceBrowser::judge_document_request(std::string request_id, std::string url)
{
    auto self = shared_from_this();
    auto context = context_;
    auto driver = pw_;
    if (!driver)
        co_return;
    bool blocked = true;
    if (auto failure = co_await common::caught([](WorkspaceBrowser& b, std::string u, bool& out) -> asio::awaitable<void> {
            out = co_await b.host_is_blocked(std::move(u));
        }(*this, url, blocked)))
        blocked = true;
    if (blocked) {
        browser_log()->info("browser[{}]: refused a document request to a blocked host", workspace_id);
        (void)co_await common::caught([](std::shared_ptr<cdp::Connection> c, std::string id) -> asio::awaitable<void> {
            (void)co_await c->send("Fetch.failRequest", {{"requestId", id}, {"errorReason", "BlockedByClient"}});
        }(driver, request_id));
    } else {
        expect_host_of(url);
        (void)co_await common::caught([](std::shared_ptr<cdp::Connection> c, std::string id) -> asio::awaitable<void> {
            (void)co_await c->send("Fetch.continueRequest", {{"requestId", id}});
        }(driver, request_id));
    }
}

void WorkspaceBrowser::expect_host_of(std::string_view url)
{
    if (!proxy_)
        return;
    if (const auto parts = split_url(url); parts && !parts->host.empty())
        proxy_->expect_host(parts->host);
}

void WorkspaceBrowser::on_driver_closed(const std::shared_ptr<cdp::Connection>& connection)
{
    // The end of the Chromium process takes the crash road, unless a reset
    // (which detaches the driver first) or a failing launch ended it.
    if (connection != pw_ || !launched_)
        return;
    note_crash();
    spawn_task(on_crash(launches_), "browser crash recovery");
}

} // namespace quorv_ai_agent_vyn::mcp_os::browser
