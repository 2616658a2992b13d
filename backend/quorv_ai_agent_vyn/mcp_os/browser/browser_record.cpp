// The browser record: construction, the activity clock, the properties,
// the two emitters, the profile paths, build resolution and the command
// line.
#include "quorv_ai_agent_vyn/mcp_os/browser/browser.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <system_error>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_log.hpp"

namespace quorv_ai_agent_vyn::mcp_os::browser {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

fs::path resolved_root(const fs::path& root)
{
    std::error_code ec;
    fs::path absolute = fs::absolute(root, ec);
    if (ec)
        return root;
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : resolved;
}

struct BuildDir {
    std::string name;
    std::optional<unsigned long long> number;
};

// Build folders of one kind, best first: the number after the dash counts
// as a number (1148 before 999); names without one come after, greatest
// text first.
std::vector<std::string> builds_of_kind(const fs::path& root, std::string_view prefix, bool skip_headless)
{
    std::vector<BuildDir> found;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix))
            continue;
        if (skip_headless && common::lower(name).find("headless") != std::string::npos)
            continue;
        BuildDir build{name, std::nullopt};
        const std::string rest = name.substr(prefix.size());
        if (!rest.empty() && rest.size() <= 18
            && std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
            build.number = std::stoull(rest);
        found.push_back(std::move(build));
    }
    std::sort(found.begin(), found.end(), [](const BuildDir& a, const BuildDir& b) {
        if (a.number.has_value() != b.number.has_value())
            return a.number.has_value();
        if (a.number && *a.number != *b.number)
            return *a.number > *b.number;
        return a.name > b.name;
    });
    std::vector<std::string> names;
    for (auto& build : found)
        names.push_back(std::move(build.name));
    return names;
}

} // namespace

fs::path profile_dir_for_root(const fs::path& workspace_root)
{
    return resolved_root(workspace_root) / DATA_DIR_NAME / BROWSER_DIR_NAME;
}

fs::path storage_state_path_for_root(const fs::path& workspace_root)
{
    return profile_dir_for_root(workspace_root) / STORAGE_STATE_FILE;
}

std::optional<fs::path> resolve_chromium_executable(const fs::path& browsers_root)
{
    std::vector<fs::path> candidates;
    for (const std::string& name : builds_of_kind(browsers_root, "chromium_headless_shell-", false))
        for (const char* sub : {"chrome-win/headless_shell.exe", "chrome-linux/headless_shell", "chrome-mac/headless_shell"})
            candidates.push_back(browsers_root / name / sub);
    for (const std::string& name : builds_of_kind(browsers_root, "chromium-", true))
        for (const char* sub :
             {"chrome-win/chrome.exe", "chrome-linux/chrome", "chrome-mac/Chromium.app/Contents/MacOS/Chromium"})
            candidates.push_back(browsers_root / name / sub);
    for (const fs::path& candidate : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec))
            return candidate;
    }
    return std::nullopt;
}

std::vector<std::string> chromium_command_line(const fs::path& executable, const fs::path& profile_dir, unsigned uid,
                                               std::uint16_t proxy_port)
{
    std::vector<std::string> argv{executable.string(), "--headless", "--remote-debugging-pipe",
                                  "--user-data-dir=" + profile_dir.string()};
    // Chromium refuses to start as root with its sandbox on; as any other
    // user the renderers stay sandboxed.
    if (uid == 0)
        argv.emplace_back("--no-sandbox");
    for (const char* flag : {"--disable-dev-shm-usage", "--disable-gpu",
                             // No service of Chromium's own: no QUIC, no first-run, no
                             // background fetches, updates or sync.
                             "--disable-quic", "--no-first-run", "--disable-background-networking",
                             "--disable-component-update", "--disable-sync",
                             // Nor phishing models, safe-browsing lists, crash or
                             // reliability reports, metrics uploads, default apps or
                             // extensions of its own that call home.
                             "--disable-client-side-phishing-detection", "--safebrowsing-disable-auto-update",
                             "--disable-breakpad", "--disable-domain-reliability", "--metrics-recording-only",
                             "--disable-default-apps", "--disable-component-extensions-with-background-pages",
                             // Nor the form, hint, translation, cast, certificate-log
                             // and clock services a page's load or form would call.
                             // Nor the address bar's popup, which headless Chromium
                             // builds as a web page of its own, a renderer for every
                             // window, where no one ever sees an address bar.
                             // (Chromium reads only the last of these flags.)
                             "--disable-features=AutofillServerCommunication,OptimizationHints,"
                             "OptimizationHintsFetching,OptimizationGuideModelDownloading,MediaRouter,"
                             "DialMediaRouteProvider,Translate,CertificateTransparencyComponentUpdater,"
                             "NetworkTimeServiceQuerying,WebUIOmniboxPopup,WebUIOmniboxAimPopup,WebUIOmniboxFullPopup",
                             // A script's window.open is never lost to the popup
                             // blocker: every popup is folded into the main page.
                             "--disable-popup-blocking",
                             // WebRTC's peers and TURN servers through the proxy too, over
                             // TCP: no UDP socket of its own.
                             "--webrtc-ip-handling-policy=disable_non_proxied_udp",
                             // The cookie database's key lives in the Secret Service, not in
                             // Chromium's built-in fallback key.
                             "--password-store=gnome-libsecret"})
        argv.emplace_back(flag);
    // Every connection goes through the proxy, which resolves each name and
    // judges the address it connects to. "<-loopback>" drops Chromium's own
    // exceptions (local names, loopback and link-local addresses, the
    // metadata address among them), which would otherwise go direct.
    argv.push_back("--proxy-server=http://127.0.0.1:" + std::to_string(proxy_port));
    argv.emplace_back("--proxy-bypass-list=<-loopback>");
    argv.emplace_back("about:blank");
    return argv;
}

WorkspaceBrowser::WorkspaceBrowser(asio::any_io_executor executor, std::string_view id, const fs::path& root,
                                   OnFrameFn on_frame, OnStatusFn on_status, BrowserSettings settings)
    : workspace_id(common::strip(id)),
      workspace_root(resolved_root(root)),
      executor_(std::move(executor)),
      settings_(settings),
      on_frame_(std::move(on_frame)),
      on_status_(std::move(on_status)),
      last_activity_(settings_.clock->monotonic_now()),
      storage_state_path_(storage_state_path_for_root(root))
{
}

WorkspaceBrowser::~WorkspaceBrowser()
{
    tasks_.cancel();
    if (!launch_tmpdir_.empty()) {
        std::error_code ec;
        fs::remove_all(launch_tmpdir_, ec);
    }
}

void WorkspaceBrowser::touch() { last_activity_ = settings_.clock->monotonic_now(); }

double WorkspaceBrowser::idle_seconds() const
{
    return std::chrono::duration<double>(settings_.clock->monotonic_now() - last_activity_).count();
}

std::string WorkspaceBrowser::url() const
{
    if (!page_)
        return last_url_;
    const std::string& current = page_->url();
    return current.empty() ? last_url_ : current;
}

asio::awaitable<void> WorkspaceBrowser::emit_status(std::string status, std::string message)
{
    if (!on_status_)
        co_return;
    auto callback = on_status_;
    if (auto failure = co_await common::caught(callback(workspace_id, std::move(status), std::move(message))))
        browser_log()->debug("browser status callback failed: {}", common::error_text(failure));
}

asio::awaitable<void> WorkspaceBrowser::emit_frame(std::string frame_b64)
{
    if (!on_frame_)
        co_return;
    auto callback = on_frame_;
    if (auto failure = co_await common::caught(
            callback(workspace_id, url(), std::move(frame_b64), frame_viewport_w_, frame_viewport_h_)))
        browser_log()->debug("browser frame callback failed: {}", common::error_text(failure));
}

void WorkspaceBrowser::spawn_task(asio::awaitable<void> task, std::string_view name)
{
    tasks_.spawn(executor_, std::move(task), name);
}

asio::awaitable<std::optional<std::string>> WorkspaceBrowser::ensure_cdp()
{
    if (cdp_)
        co_return std::nullopt;
    if (!context_ || !page_)
        co_return std::string("browser not ready");
    std::shared_ptr<cdp::Session> session;
    auto failure = co_await common::caught([](WorkspaceBrowser& self, std::shared_ptr<cdp::Session>& out)
                                               -> asio::awaitable<void> {
        out = co_await self.context_->new_cdp_session(*self.page_);
    }(*this, session));
    if (failure)
        co_return "CDP session failed: " + common::error_text(failure);
    cdp_ = std::move(session);
    ensure_frame_worker();
    std::weak_ptr<WorkspaceBrowser> weak = weak_from_this();
    cdp_->on("Page.screencastFrame", [weak](json::object& params) {
        if (auto self = weak.lock())
            self->on_screencast_frame_raw(params);
    });
    co_return std::nullopt;
}

void WorkspaceBrowser::ensure_frame_worker()
{
    if (!frame_task_ || frame_task_->running() == 0) {
        frame_queue_ = std::make_unique<common::AsyncQueue<json::object>>(2);
        frame_task_ = std::make_unique<common::CancellationScope>();
        frame_task_->spawn(executor_, frame_worker(), "browser frame worker");
    } else if (!frame_queue_) {
        frame_queue_ = std::make_unique<common::AsyncQueue<json::object>>(2);
    }
}

void WorkspaceBrowser::acknowledge_later(const json::value& number)
{
    auto session = cdp_;
    if (!session)
        return;
    spawn_task(
        [](std::shared_ptr<cdp::Session> s, json::value n) -> asio::awaitable<void> {
            (void)co_await common::caught([](std::shared_ptr<cdp::Session> s2, json::value n2) -> asio::awaitable<void> {
                (void)co_await s2->send("Page.screencastFrameAck", {{"sessionId", n2}});
            }(s, n));
        }(std::move(session), number),
        "browser frame ack");
}

// Runs inside the session's event dispatch: it only enqueues and never
// waits.
void WorkspaceBrowser::on_screencast_frame_raw(json::object& params)
{
    touch();
    if (!frame_queue_)
        return;
    // No worker to take it (it ended on a failure): held, the frame would
    // count against Chromium's frames in flight as surely as a dropped one.
    if (frame_queue_->full() || !frame_worker_running()) {
        browser_log()->debug("browser[{}]: screencast frame dropped, queue full", workspace_id);
        // Chromium holds back further frames until the ones it sent are
        // acknowledged: a dropped frame left unacknowledged would freeze the
        // live view after a few drops.
        if (const json::value* number = params.if_contains("sessionId"))
            acknowledge_later(*number);
        return;
    }
    frame_queue_->put_nowait(std::move(params));
}

asio::awaitable<void> WorkspaceBrowser::on_screencast_frame(json::object frame)
{
    touch();
    const json::value* data = frame.if_contains("data");
    std::string text = data != nullptr && data->is_string() ? std::string(data->get_string()) : std::string();
    if (const json::value* number = frame.if_contains("sessionId"); number != nullptr && cdp_) {
        auto session = cdp_;
        (void)co_await common::caught([](std::shared_ptr<cdp::Session> s, json::value n) -> asio::awaitable<void> {
            (void)co_await s->send("Page.screencastFrameAck", {{"sessionId", n}});
        }(session, *number));
    }
    if (!text.empty() && screencast_subscribers_ > 0)
        co_await emit_frame(std::move(text));
}

asio::awaitable<void> WorkspaceBrowser::frame_worker()
{
    auto self = shared_from_this();
    // The number of the frame in hand, until its own path acknowledges it.
    json::value in_hand;
    auto failure = co_await common::caught([](WorkspaceBrowser& b, json::value& number) -> asio::awaitable<void> {
        for (;;) {
            if (!b.frame_queue_)
                co_return;
            json::object frame = co_await b.frame_queue_->get();
            if (const json::value* n = frame.if_contains("sessionId"))
                number = *n;
            if (b.settings_.on_worker_frame_for_test)
                b.settings_.on_worker_frame_for_test(frame);
            number = nullptr;
            co_await b.on_screencast_frame(std::move(frame));
        }
    }(*this, in_hand));
    if (!failure)
        co_return;
    browser_log()->debug("browser[{}]: screencast worker error: {}", workspace_id, common::error_text(failure));
    // Chromium sends no more frames while those it sent wait for their
    // acknowledgement: the frames this worker leaves behind are acknowledged
    // unshown, or the view would stay frozen after the next subscribe
    // brought a worker back.
    if (!in_hand.is_null())
        acknowledge_later(in_hand);
    while (frame_queue_ && !frame_queue_->empty()) {
        json::object left = frame_queue_->get_nowait();
        if (const json::value* n = left.if_contains("sessionId"))
            acknowledge_later(*n);
    }
}

} // namespace quorv_ai_agent_vyn::mcp_os::browser
