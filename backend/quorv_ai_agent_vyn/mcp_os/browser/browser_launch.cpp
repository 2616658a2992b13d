// Readiness and the launch: the build check, the profile directory, the
// driver on the profile, the main page and its hooks, the statuses.
#include "quorv_ai_agent_vyn/mcp_os/browser/browser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_log.hpp"
#include "quorv_ai_agent_vyn/paths/paths.hpp"

namespace quorv_ai_agent_vyn::mcp_os::browser {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view REPEATED_FAILURES =
    "Chromium failed to start repeatedly; open Browser panel again after fixing the environment, or restart Plimo.";
constexpr std::string_view CLOSED = "browser closed; retry";
constexpr std::string_view NO_BUILD = "Bundled Chromium not found. Reinstall the application or set "
                                      "PLAYWRIGHT_BROWSERS_PATH to a directory containing chromium-*.";

// A directory `name` in the directory `parent_fd`, made when missing and
// opened without following a link. Sets `made` when this call created it.
common::UniqueFd open_private_dir(int parent_fd, const char* name, const fs::path& shown, bool& made,
                                  std::string& error)
{
    made = false;
    if (::mkdirat(parent_fd, name, 0700) == 0) {
        made = true;
    } else if (errno != EEXIST) {
        error = "mkdir " + shown.string() + ": " + std::strerror(errno);
        return {};
    }
    common::UniqueFd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        error = "open " + shown.string() + ": "
                + (errno == ELOOP ? std::string("is a symbolic link") : std::string(std::strerror(errno)));
    return fd;
}

// The longest name Chromium gives a socket below its temporary folder: its
// singleton socket, "org.chromium.Chromium.XXXXXX/SingletonSocket" (the
// leading dot some builds add included).
constexpr std::size_t CHROMIUM_SOCKET_TAIL = 47;
constexpr std::string_view LAUNCH_DIR_PATTERN = "plimo-browser-XXXXXX";

// A new private folder (mode 0700) for one launch's temporary files, in the
// first of the runtime folder, the temporary folder and /tmp that leaves
// every socket path Chromium makes below it within the system's limit,
// whatever the user's own folders are called.
fs::path make_launch_tmpdir()
{
    constexpr std::size_t SOCKET_PATH_LIMIT = sizeof(sockaddr_un{}.sun_path) - 1;
    std::vector<std::string> bases;
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"})
        if (const char* value = std::getenv(name); value != nullptr && value[0] == '/')
            bases.emplace_back(value);
    bases.emplace_back("/tmp");
    std::string tried;
    for (std::string base : bases) {
        while (base.size() > 1 && base.back() == '/')
            base.pop_back();
        std::string tmpl = base + "/" + std::string(LAUNCH_DIR_PATTERN);
        if (tmpl.size() + 1 + CHROMIUM_SOCKET_TAIL > SOCKET_PATH_LIMIT)
            continue;
        if (::mkdtemp(tmpl.data()) != nullptr)
            return tmpl;
        tried += (tried.empty() ? "" : "; ") + tmpl + ": " + std::strerror(errno);
    }
    throw std::runtime_error("cannot make a private temporary folder for Chromium (" + tried + ")");
}

// The network error that the proxy's own answer to a document stands for,
// from the paused response's headers; none for a server's answer.
std::optional<std::string> proxy_error_of(const json::object& params)
{
    static constexpr std::string_view KNOWN[] = {
        "Failed",          "TimedOut",         "ConnectionClosed",   "ConnectionReset", "ConnectionRefused",
        "ConnectionFailed", "NameNotResolved", "AddressUnreachable", "BlockedByClient"};
    const json::value* headers = params.if_contains("responseHeaders");
    if (headers == nullptr || !headers->is_array())
        return std::nullopt;
    for (const json::value& header : headers->get_array()) {
        const json::object* entry = header.if_object();
        if (entry == nullptr || !entry->contains("name") || !entry->at("name").is_string()
            || common::lower(entry->at("name").get_string()) != common::lower(PROXY_ERROR_HEADER))
            continue;
        const json::value& value = entry->contains("value") ? entry->at("value") : json::value();
        for (std::string_view known : KNOWN)
            if (value.is_string() && value.get_string() == known)
                return std::string(known);
        return std::string("Failed");
    }
    return std::nullopt;
}

} // namespace

asio::awaitable<void> WorkspaceBrowser::settle_document_response(std::string request_id,
                                                                 std::optional<std::string> proxy_error)
{
    auto self = shared_from_this();
    auto driver = pw_;
    if (!driver)
        co_return;
    // The proxy could not (or would not) connect: the document fails with
    // the network error a direct connection would have met, so the
    // navigation reports it instead of showing the proxy's page.
    if (proxy_error) {
        (void)co_await common::caught([](std::shared_ptr<cdp::Connection> c, std::string id,
                                         std::string reason) -> asio::awaitable<void> {
            (void)co_await c->send("Fetch.failRequest", {{"requestId", id}, {"errorReason", reason}});
        }(driver, request_id, *proxy_error));
        co_return;
    }
    (void)co_await common::caught([](std::shared_ptr<cdp::Connection> c, std::string id) -> asio::awaitable<void> {
        (void)co_await c->send("Fetch.continueRequest", {{"requestId", id}});
    }(driver, request_id));
}

asio::awaitable<std::optional<std::string>> WorkspaceBrowser::ensure_ready()
{
    // The automation client is part of this program, so there is no missing
    // library to report.
    if (launched_ && page_)
        co_return std::nullopt;
    // A closed browser has left its pool: a Chromium started here would run
    // on the profile outside it, and hold the profile's lock against the
    // workspace's next browser.
    if (closed_)
        co_return std::string(CLOSED);
    auto guard = co_await start_lock_.lock();
    if (launched_ && page_)
        co_return std::nullopt;
    if (closed_)
        co_return std::string(CLOSED);
    if (start_failures_ >= START_FAILURE_LIMIT)
        co_return std::string(REPEATED_FAILURES);
    co_return co_await start();
}

asio::awaitable<std::optional<std::string>> WorkspaceBrowser::ensure_chromium_installed()
{
    const fs::path root = paths::ensure_playwright_browsers_env();
    if (resolve_chromium_executable(root))
        co_return std::nullopt;
    co_return std::string(NO_BUILD);
}

std::optional<std::string> WorkspaceBrowser::make_profile_dir()
{
    std::error_code ec;
    fs::create_directories(workspace_root, ec);
    if (ec)
        return "Cannot create browser profile dir: " + ec.message() + ": " + workspace_root.string();
    common::UniqueFd root(::open(workspace_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        return "Cannot create browser profile dir: open " + workspace_root.string() + ": " + std::strerror(errno);
    std::string error;
    bool made = false;
    const fs::path data_dir = workspace_root / DATA_DIR_NAME;
    common::UniqueFd data = open_private_dir(root.get(), std::string(DATA_DIR_NAME).c_str(), data_dir, made, error);
    if (!data)
        return "Cannot create browser profile dir: " + error;
    const fs::path profile = data_dir / BROWSER_DIR_NAME;
    common::UniqueFd browser = open_private_dir(data.get(), std::string(BROWSER_DIR_NAME).c_str(), profile, made, error);
    if (!browser)
        return "Cannot create browser profile dir: " + error;
    if (made) {
        // The profile holds the user's site logins: keep it out of the
        // workspace's repository.
        common::UniqueFd ignore(
            ::openat(browser.get(), ".gitignore", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (ignore)
            (void)!::write(ignore.get(), "*\n", 2);
    }
    return std::nullopt;
}

asio::awaitable<std::optional<std::string>> WorkspaceBrowser::start()
{
    co_await emit_status("loading", "Starting Chromium\u2026");
    if (auto missing = co_await ensure_chromium_installed()) {
        ++start_failures_;
        co_await emit_status("error", *missing);
        co_return missing;
    }
    const auto executable = resolve_chromium_executable(paths::ensure_playwright_browsers_env());
    if (auto error = make_profile_dir()) {
        ++start_failures_;
        co_await emit_status("error", *error);
        co_return error;
    }
    co_await hard_reset();

    std::exception_ptr failure = co_await common::caught(
        [](WorkspaceBrowser& self, std::optional<fs::path> program) -> asio::awaitable<void> {
            if (!program)
                throw std::runtime_error("no Chromium program in " + paths::ensure_playwright_browsers_env().string());
            co_await self.launch_driver(*program);
        }(*this, executable));
    if (failure) {
        std::string text = "Failed to start Chromium: " + common::error_text(failure);
        ++start_failures_;
        co_await emit_status("error", text);
        co_await hard_reset();
        co_return text;
    }
    co_return std::nullopt;
}

asio::awaitable<void> WorkspaceBrowser::launch_driver(const fs::path& executable)
{
    // Chromium's own temporary files (its singleton socket above all) go to
    // a private folder of this launch, removed by the reset: a killed
    // Chromium leaves them behind. It is kept short, as a socket's path has
    // a small limit that the user's cache folder may pass.
    launch_tmpdir_ = make_launch_tmpdir();
    ++launches_;
    crash_seen_ = false;

    proxy_ = BrowserProxy::start(executor_, {.workspace_id = workspace_id, .workers = settings_.workers});
    cdp::LaunchOptions options{
        .argv = chromium_command_line(executable, profile_dir_for_root(workspace_root), ::geteuid(), proxy_->port()),
        .env = {.set = {{"TMPDIR", launch_tmpdir_.string()}}},
        .cwd = std::nullopt,
        .max_message_bytes = settings_.max_message_bytes,
        .command_timeout = settings_.command_timeout,
    };
    pw_ = cdp::Connection::launch(executor_, std::move(options));
    // Chromium leads its own session, and its processes stay in it.
    proxy_->admit_session(pw_->pid());
    std::weak_ptr<WorkspaceBrowser> weak = weak_from_this();
    std::weak_ptr<cdp::Connection> weak_driver = pw_;
    pw_->set_on_close([weak, weak_driver](const std::string&) {
        auto self = weak.lock();
        auto driver = weak_driver.lock();
        if (self && driver)
            self->on_driver_closed(driver);
    });

    auto context = std::make_shared<cdp::Browser>(pw_);
    // Every document the browser loads (navigations, redirects, frames,
    // popups) is held until its host has been judged.
    context->session()->on("Fetch.requestPaused", [weak](json::object& params) {
        auto self = weak.lock();
        if (!self)
            return;
        std::string id = params.if_contains("requestId") && params.at("requestId").is_string()
                             ? std::string(params.at("requestId").get_string())
                             : std::string();
        std::string url;
        if (const json::value* request = params.if_contains("request"); request && request->is_object())
            if (const json::value* u = request->get_object().if_contains("url"); u && u->is_string())
                url = std::string(u->get_string());
        if (id.empty())
            return;
        if (params.contains("responseStatusCode") || params.contains("responseErrorReason")) {
            self->spawn_task(self->settle_document_response(std::move(id), proxy_error_of(params)),
                             "browser document answer");
            return;
        }
        self->spawn_task(self->judge_document_request(std::move(id), std::move(url)), "browser document check");
    });
    // Nothing the pages download is written anywhere: the browser refuses
    // every download, and the agent hears of it in the next answer.
    context->session()->on("Browser.downloadWillBegin", [weak](json::object& params) {
        auto self = weak.lock();
        if (!self)
            return;
        self->note_download(common::member_string(params, "suggestedFilename"), common::member_string(params, "url"));
    });
    co_await context->start();
    (void)co_await context->session()->send("Browser.setDownloadBehavior",
                                            {{"behavior", "deny"}, {"eventsEnabled", true}});
    json::array patterns;
    patterns.push_back(json::object{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}});
    // And held again when its answer comes, for the proxy's own answers.
    patterns.push_back(json::object{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Response"}});
    (void)co_await context->session()->send("Fetch.enable", {{"patterns", std::move(patterns)}});
    context->on_new_page([weak](std::shared_ptr<cdp::Page> page) {
        if (auto self = weak.lock())
            self->spawn_task(self->on_extra_page(std::move(page)), "browser popup");
    });

    auto pages = context->pages();
    std::shared_ptr<cdp::Page> page = pages.empty() ? co_await context->new_page() : pages.front();
    bind_page(page);
    co_await enable_page_events(page);
    co_await page->set_viewport(viewport_w_, viewport_h_);

    context_ = context;
    page_ = page;
    launched_ = true;
    start_failures_ = 0;
    touch();
    browser_log()->info("browser[{}]: chromium started (executable={})", workspace_id,
                       executable.filename().string());
    co_await restore_storage_state();
    (void)co_await ensure_cdp();
    // Tabs that watched the browser before a crash keep watching the new
    // one: without this their panels would stay still until reopened.
    if (screencast_subscribers_ > 0 && cdp_)
        if (auto failure = co_await common::failure_of(send_start_screencast()))
            browser_log()->debug("browser[{}]: screencast restart failed: {}", workspace_id, *failure);
    // The first answer of the new browser tells what the last one's end
    // cost.
    if (const std::string lost = std::exchange(lost_page_, {}); lost == "about:blank")
        add_page_note("Chromium had stopped (it crashed or was killed) and was started again on a blank page");
    else if (!lost.empty())
        add_page_note("Chromium had stopped (it crashed or was killed) and was started again: the page at " + lost
                      + " was lost, and the browser shows a blank page");
    co_await emit_status("ready", "");
}

} // namespace quorv_ai_agent_vyn::mcp_os::browser
