// The page operations of a workspace browser: navigation with its address
// policy and the https-to-http retry, the history steps, reload, the
// accessibility snapshot, click, fill, scripts, the console and network
// logs and the screenshot. Every one runs under the page lock.
#include "quorv_ai_agent_vyn/mcp_os/browser/browser.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cmath>
#include <exception>
#include <system_error>

#include <boost/json/serialize.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace quorv_ai_agent_vyn::mcp_os::browser {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Characters of a data: address the network log shows.
constexpr std::size_t DATA_URL_SHOWN = 100;

// How long a click on a downloading link waits for the browser's word of
// the download: it takes milliseconds; a link the browser navigates
// instead (or a download it never starts) costs at most this.
constexpr auto DOWNLOAD_WORD_WAIT = std::chrono::seconds(2);

// How one step of the page ended: done, out of time, or failed with a text.
struct PageOutcome {
    // Callers judge TimedOut in two ways: a load or reload that runs out of time goes on with the
    // page as it stands, while a history step, snapshot, click, fill or script answers with an
    // error.
    enum class Kind { Done, TimedOut, Failed };
    Kind kind = Kind::Done;
    std::string message;
    // True for Failed alone, so a test with failed() lets a timeout through. A caller for which a
    // timeout is an error compares kind with Done instead.
    [[nodiscard]] bool failed() const noexcept { return kind == Kind::Failed; }
};

// A cancellation passes through, as everywhere else.
asio::awaitable<PageOutcome> page_outcome_of(asio::awaitable<void> op)
{
    // The failure comes back as a value, null on success, and is rethrown below only to learn its
    // type.
    std::exception_ptr failure = co_await common::caught(std::move(op));
    if (!failure)
        co_return PageOutcome{};
    try {
        std::rethrow_exception(failure);
    } catch (const common::TimeoutError& error) {
        co_return PageOutcome{PageOutcome::Kind::TimedOut, error.what()};
    } catch (...) {
        co_return PageOutcome{PageOutcome::Kind::Failed, common::error_text(failure)};
    }
}

bool is_chrome_error_page(std::string_view address)
{
    const std::string lower = common::lower(address);
    return lower.starts_with("chrome-error:") || lower.starts_with("chrome://");
}

// Up to this magnitude a double holds every integer exactly; beyond it neighbours merge, as 2^53 +
// 1 rounds to 2^53. Larger numbers are therefore written in floating-point form.
constexpr double SCRIPT_EXACT_INTEGER_LIMIT = 9007199254740992.0; // 2^53

// A whole number within the limit is written without a decimal point whichever way the JSON value
// stores it: the integer 3 and the double 3.0 both give "3", while 2.5 goes through py_float_repr.
std::string script_number_text(const json::value& v)
{
    if (v.is_int64()) {
        const std::int64_t i = v.get_int64();
        if (std::fabs(static_cast<double>(i)) <= SCRIPT_EXACT_INTEGER_LIMIT)
            return std::to_string(i);
        return common::py_float_repr(static_cast<double>(i));
    }
    if (v.is_uint64()) {
        const std::uint64_t u = v.get_uint64();
        if (static_cast<double>(u) <= SCRIPT_EXACT_INTEGER_LIMIT)
            return std::to_string(u);
        return common::py_float_repr(static_cast<double>(u));
    }
    // Needs a number: script_literal_text calls this for the three numeric kinds alone, so what is
    // neither integer kind is a double here.
    const double d = v.get_double();
    // The magnitude test also keeps the cast to int64 within range. Negative zero is left out
    // because the cast would drop its sign and write "0"; infinities and NaN fail isfinite and go
    // to py_float_repr too.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= SCRIPT_EXACT_INTEGER_LIMIT && !(d == 0 && std::signbit(d)))
        return std::to_string(static_cast<std::int64_t>(d));
    return common::py_float_repr(d);
}

std::string script_literal_text(const json::value& v);

std::string script_string_literal(const json::string& s)
{
    // The view is built with its size, so a zero character inside the string does not cut it
    // short.
    return common::py_repr(std::string_view(s.data(), s.size()), common::Surrogates::AsCodePoints);
}

// Nested values are written recursively: the page hands over at most the
// depth its own serializer allows, well within the stack.
std::string script_literal_text(const json::value& v)
{
    // Writes the value in the form of a Python literal: [1.0, true, null] becomes "[1, True,
    // None]", and empty containers become "[]" and "{}".
    switch (v.kind()) {
    case json::kind::null:
        return "None";
    case json::kind::bool_:
        return v.get_bool() ? "True" : "False";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
        return script_number_text(v);
    case json::kind::string:
        return script_string_literal(v.get_string());
    case json::kind::array: {
        std::string out = "[";
        bool first = true;
        for (const json::value& item : v.get_array()) {
            if (!first)
                out += ", ";
            first = false;
            out += script_literal_text(item);
        }
        return out + "]";
    }
    case json::kind::object: {
        std::string out = "{";
        bool first = true;
        for (const auto& entry : v.get_object()) {
            if (!first)
                out += ", ";
            first = false;
            // Keys get the same quoting as string values. They come in the order the object holds
            // them and are not sorted.
            out += script_string_literal(json::string(entry.key())) + ": " + script_literal_text(entry.value());
        }
        return out + "}";
    }
    }
    // Each kind above returns by itself; this line gives the function a result on the path past
    // the switch.
    return json::serialize(v);
}

std::string page_ms_text(std::chrono::steady_clock::duration d)
{
    // The cast drops fractions of a millisecond: 1500 microseconds give "1".
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool screenshot_wants_jpeg(std::string_view path)
{
    // Only the end of the name decides, in either case: "Shot.JPG" asks for JPEG, while a name
    // with another extension or none does not.
    const std::string lower = common::lower(path);
    return lower.ends_with(".jpg") || lower.ends_with(".jpeg");
}

} // namespace

// Turns the result of a script into the text of the tool's answer. Undefined and the numbers JSON
// cannot carry are settled here; the rest goes to script_literal_text. Undefined and null both
// read "None", and a string comes out quoted, just as it would inside an array.
std::string script_value_text(const cdp::ScriptValue& value)
{
    switch (value.kind) {
    case cdp::ScriptValue::Kind::Undefined:
        return "None";
    case cdp::ScriptValue::Kind::Unserializable:
        if (value.unserializable == "NaN")
            return "nan";
        if (value.unserializable == "Infinity")
            return "inf";
        if (value.unserializable == "-Infinity")
            return "-inf";
        if (value.unserializable == "-0")
            return "-0.0";
        return value.unserializable; // a BigInt: its digits and "n"
    case cdp::ScriptValue::Kind::Json:
        break;
    }
    return script_literal_text(value.value);
}

// Runs a read of the page under page_read_timeout. A timeout leaves here as a std::runtime_error,
// not as a TimeoutError, so page_outcome_of reports it as Failed with the text built at the end,
// such as "snapshot timed out after 5000 ms" for a limit of five seconds.
asio::awaitable<void> WorkspaceBrowser::bounded_read(asio::awaitable<void> op, std::string_view what)
{
    const auto limit = settings_.page_read_timeout;
    std::exception_ptr failure = co_await common::caught(common::with_timeout(std::move(op), limit, std::string(what)));
    if (!failure)
        co_return;
    // The kind of failure is kept in a flag because co_await is not allowed inside a catch
    // handler, and stopping the script below has to await. The empty handler loses nothing: the
    // original exception is still held in failure.
    bool timed_out = false;
    try {
        std::rethrow_exception(failure);
    } catch (const common::TimeoutError&) {
        timed_out = true;
    } catch (...) {
    }
    // Other failures go on unchanged, and no script is stopped for them.
    if (!timed_out)
        std::rethrow_exception(failure);
    // A script still running (a busy loop) keeps the page from answering
    // anything else until it is stopped.
    if (page_)
        (void)co_await common::caught([](std::shared_ptr<cdp::Page> page) -> asio::awaitable<void> {
            (void)co_await page->send("Runtime.terminateExecution", {}, std::chrono::seconds(5));
        }(page_));
    throw std::runtime_error(std::string(what) + " timed out after " + page_ms_text(limit) + " ms");
}

// --- Navigation ----------------------------------------------------------------------

asio::awaitable<json::object> WorkspaceBrowser::navigate(std::string url)
{
    // The coroutine frame holds only a bare this; self keeps the browser alive while the operation
    // is suspended. The other operations take it for the same reason.
    auto self = shared_from_this();
    // The guard lives until the coroutine ends, so the lock stays held across every await in
    // between. The *_locked methods take no lock of their own and expect the caller to hold it.
    auto guard = co_await lock.lock();
    co_return co_await navigate_locked(std::move(url));
}

// Call with the page lock held. The address passes the policy check, is loaded, and may be tried
// once more over http. The outcome is then judged in a fixed order: crash, download, cancelled
// load, error page, success.
asio::awaitable<json::object> WorkspaceBrowser::navigate_locked(std::string url)
{
    auto self = shared_from_this();
    // Checked on the address as given and ahead of ensure_ready, so a refused address never gets
    // as far as the browser.
    if (std::optional<std::string> refused = validate_navigation_url(url))
        co_return browser_tool_result(*refused, true);
    std::optional<std::string> not_ready = co_await ensure_ready();
    if (not_ready)
        co_return browser_tool_result(*not_ready, true);
    std::string target = normalize_navigation_url(url);
    // Read before the load, so that a different count afterwards means a download began during
    // this navigation.
    const std::uint64_t downloads_before = page_ ? page_->downloads() : 0;
    // Should the address answer with a download, this answer names it: the
    // browser's word of it, before or after, adds no note.
    download_answered_ = target;
    std::optional<std::string> last_exc;
    // Captures nothing and takes everything as parameters: a coroutine copies its parameters into
    // its frame but reaches captures through the lambda object. The shared_ptr passed by value
    // also keeps the page alive through the load, whatever happens to page_ meanwhile.
    auto load = [](std::shared_ptr<cdp::Page> page, std::string address,
                   std::chrono::steady_clock::duration limit) -> asio::awaitable<PageOutcome> {
        if (!page)
            co_return PageOutcome{PageOutcome::Kind::Failed, "page closed"};
        co_return co_await page_outcome_of(page->goto_url(std::move(address), limit));
    };
    PageOutcome first = co_await load(page_, target, settings_.navigation_timeout);
    // A browser that stopped under the load leaves the page where it was,
    // which is no success.
    if (crash_seen_)
        co_return co_await crashed_navigation_answer(target);
    // A timeout sets no error: the page may just be slow. It brings no http retry unless the
    // browser already stands on an error page.
    if (first.failed())
        last_exc = first.message;
    std::string cur = this->url();
    // A certificate error is no server speaking plain http: retrying would
    // hand whoever spoiled the certificate the page in the clear.
    const bool cert_error = last_exc && last_exc->starts_with("net::ERR_CERT_");
    // Example: an https address that fails with net::ERR_CONNECTION_REFUSED is retried, one that
    // fails with an error starting net::ERR_CERT_ is not, and a target that was http from the
    // start never is.
    const bool needs_http =
        common::lower(target).starts_with("https://") && !cert_error && (last_exc || is_chrome_error_page(cur));
    if (needs_http) {
        // Without an alternative address the first failure stands and is judged below.
        if (std::optional<std::string> alt = http_fallback_url(target)) {
            PageOutcome second = co_await load(page_, *alt, settings_.navigation_timeout);
            if (crash_seen_)
                co_return co_await crashed_navigation_answer(*alt);
            if (second.kind == PageOutcome::Kind::Done) {
                // The first error is settled by the retry, and later messages must name the
                // address that really loaded.
                last_exc.reset();
                target = *alt;
            } else if (second.kind == PageOutcome::Kind::TimedOut) {
                // As with the first load, running out of time counts as a page still loading, so
                // the error of the https attempt is dropped.
                last_exc.reset();
            } else {
                last_exc = second.message;
            }
        }
    }
    cur = this->url();
    // Returns ahead of the clearing below on purpose: download_answered_ keeps the address, so the
    // browser's word of this download can still be matched if it arrives after the answer.
    if (page_ && page_->downloads() != downloads_before)
        co_return browser_tool_result("Not loaded: " + target
                                          + " answered with a download, which the browser does not save: fetch it "
                                            "into the workspace with the Download tool. The page stays at "
                                          + cur,
                                      true);
    download_answered_.clear();
    // A load cancelled before it committed (an answer with no content, a
    // navigation of the page's own that took its place) leaves the page
    // where it was: no success.
    if (last_exc == "net::ERR_ABORTED") {
        std::string msg = "Not loaded: " + target + " was cancelled before it loaded (net::ERR_ABORTED)";
        // The other destination is worth naming only if it is neither where the page stands nor
        // the address that was asked for.
        if (page_ && page_->heading_for() != cur && page_->heading_for() != target)
            msg += "; the page is headed for " + page_->heading_for();
        msg += ". The page stays at " + (cur.empty() ? std::string("about:blank") : cur);
        co_await emit_status("error", msg);
        co_return browser_tool_result(msg, true);
    }
    // Judged after the retry and by the address alone, so an error page is reported even if no
    // load returned an error text.
    if (is_chrome_error_page(cur)) {
        std::string msg = "Navigation failed for " + target;
        if (last_exc)
            msg += ": " + *last_exc;
        co_await emit_status("error", msg);
        co_return browser_tool_result(msg, true);
    }
    if (last_exc && cur.empty())
        co_return browser_tool_result(*last_exc, true);
    // The browser's own address is preferred because a redirect can end somewhere other than the
    // target; the target stands in only if the browser gives none.
    last_url_ = cur.empty() ? target : cur;
    touch();
    co_await save_storage_state(false);
    co_return browser_tool_result("Loaded: " + last_url_);
}

// Call with the page lock held. The reference is good only while the caller awaits the result: in
// both calls the string lives in the suspended frame of navigate_locked.
asio::awaitable<json::object> WorkspaceBrowser::crashed_navigation_answer(const std::string& target)
{
    auto self = shared_from_this();
    download_answered_.clear();
    // This answer tells of the lost page; the next one need not.
    lost_page_.clear();
    (void)co_await common::caught(save_storage_state(true));
    // Follows the attempt to save the storage state, whose failure is swallowed so that it cannot
    // keep the browser from being restarted.
    co_await hard_reset();
    std::string msg = "Navigation failed for " + target + ": Chromium stopped during the load (it crashed or was killed)";
    // The answer is an error whether or not the restart works, since the page asked for was not
    // loaded either way.
    if (std::optional<std::string> not_ready = co_await ensure_ready())
        msg += ", and starting it again failed: " + *not_ready;
    else
        msg += " and was started again; the page was lost, and the browser shows a blank page";
    co_await emit_status("error", msg);
    co_return browser_tool_result(msg, true);
}

// Gives nullopt on success and the error text otherwise, not a tool result as the other operations
// do.
asio::awaitable<std::optional<std::string>> WorkspaceBrowser::history_step(bool back)
{
    auto self = shared_from_this();
    auto guard = co_await lock.lock();
    std::optional<std::string> not_ready = co_await ensure_ready();
    if (not_ready)
        co_return not_ready;
    auto step = [](std::shared_ptr<cdp::Page> page, bool backward,
                   std::chrono::steady_clock::duration limit) -> asio::awaitable<void> {
        if (!page)
            throw cdp::CdpError("page closed");
        if (backward)
            co_await page->go_back(limit);
        else
            co_await page->go_forward(limit);
    };
    // Unlike a load, a history step that runs out of time is a failure.
    PageOutcome outcome = co_await page_outcome_of(step(page_, back, settings_.history_timeout));
    if (outcome.kind != PageOutcome::Kind::Done)
        co_return outcome.message;
    // Where a history step leads is not known beforehand, so the address is read back from the
    // page. A failed step leaves last_url_ as it was.
    last_url_ = url();
    touch();
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> WorkspaceBrowser::go_back() { return history_step(true); }

asio::awaitable<std::optional<std::string>> WorkspaceBrowser::go_forward() { return history_step(false); }

asio::awaitable<json::object> WorkspaceBrowser::reload()
{
    auto self = shared_from_this();
    auto guard = co_await lock.lock();
    std::optional<std::string> not_ready = co_await ensure_ready();
    if (not_ready)
        co_return browser_tool_result(*not_ready, true);
    auto run = [](std::shared_ptr<cdp::Page> page, std::chrono::steady_clock::duration limit) -> asio::awaitable<void> {
        if (!page)
            throw cdp::CdpError("page closed");
        co_await page->reload(limit);
    };
    PageOutcome outcome = co_await page_outcome_of(run(page_, settings_.navigation_timeout));
    // Only a real failure ends here. A reload that ran out of time goes on, and the snapshot shows
    // the page as far as it got.
    if (outcome.failed())
        co_return browser_tool_result(outcome.message, true);
    last_url_ = url();
    touch();
    co_await save_storage_state(false);
    // The lock is already held here, hence the locked variant and not snapshot().
    co_return co_await snapshot_locked(std::nullopt);
}

// --- Snapshot and element actions -------------------------------------------------------

asio::awaitable<json::object> WorkspaceBrowser::snapshot(std::optional<std::string> selector)
{
    auto self = shared_from_this();
    auto guard = co_await lock.lock();
    co_return co_await snapshot_locked(std::move(selector));
}

// Call with the page lock held; reload, click_selector and type_selector end with it. It answers
// with the accessibility tree of the selected element or of the whole document, and falls back to
// the page's HTML if that tree is blank.
asio::awaitable<json::object> WorkspaceBrowser::snapshot_locked(std::optional<std::string> selector)
{
    auto self = shared_from_this();
    std::optional<std::string> not_ready = co_await ensure_ready();
    if (not_ready)
        co_return browser_tool_result(*not_ready, true);
    // No selector and an empty one mean the same thing: the whole document.
    const std::string wanted = selector.value_or("");
    std::optional<std::string> text;
    bool missing = false;
    // The results are written through references into this method's frame, which stays in place
    // because it awaits the operation.
    auto take = [](std::shared_ptr<cdp::Page> page, std::string sel, std::optional<std::string>& out,
                   bool& none) -> asio::awaitable<void> {
        if (!page)
            throw cdp::CdpError("page closed");
        if (!sel.empty()) {
            // Counting first keeps "nothing matches" apart from "matches, but the snapshot is
            // blank": the former is an error, the latter falls through to the HTML.
            const std::int64_t matches = co_await page->count(sel);
            if (matches == 0) {
                none = true;
                co_return;
            }
            out = co_await page->aria_snapshot(sel);
        } else {
            out = co_await page->aria_snapshot("html");
        }
    };
    PageOutcome taken = co_await page_outcome_of(bounded_read(take(page_, wanted, text, missing), "snapshot"));
    if (taken.kind != PageOutcome::Kind::Done)
        co_return browser_tool_result(taken.message, true);
    if (missing)
        co_return browser_tool_result("selector not found: " + wanted, true);
    if (text) {
        // A snapshot of nothing but whitespace counts as none.
        std::string trimmed = common::strip(*text);
        if (!trimmed.empty())
            co_return browser_tool_result(trimmed);
    }
    std::string html;
    auto read = [](std::shared_ptr<cdp::Page> page, std::string& out) -> asio::awaitable<void> {
        if (!page)
            throw cdp::CdpError("page closed");
        out = co_await page->content();
    };
    // This read has a time limit of its own, so a snapshot that falls back can take up to
    // page_read_timeout twice.
    PageOutcome read_html = co_await page_outcome_of(bounded_read(read(page_, html), "content"));
    if (read_html.kind != PageOutcome::Kind::Done)
        co_return browser_tool_result(read_html.message, true);
    co_return browser_tool_result(html);
}

// Clicks, waits for what the click set off (a navigation, a download or a popup) and answers with
// a snapshot of the page that results.
asio::awaitable<json::object> WorkspaceBrowser::click_selector(std::string selector)
{
    auto self = shared_from_this();
    auto guard = co_await lock.lock();
    std::optional<std::string> not_ready = co_await ensure_ready();
    if (not_ready)
        co_return browser_tool_result(*not_ready, true);
    // A click that starts a navigation answers with the page it led to:
    // the snapshot waits for that navigation to end, within the same limit.
    cdp::Page::Settled settled = cdp::Page::Settled::None;
    // The three counters are read before the click because they can move while it is still being
    // awaited. Any difference later is put down to this click.
    const std::uint64_t opens_before = window_opens_;
    const std::uint64_t popups_before = popups_resolved_;
    const std::uint64_t downloads_before = downloads_begun_;
    bool download_link = false;
    auto act = [](std::shared_ptr<cdp::Page> page, std::string sel, std::chrono::steady_clock::duration limit,
                  cdp::Page::Settled& out, bool& downloads) -> asio::awaitable<void> {
        if (!page)
            throw cdp::CdpError("page closed");
        // Has to be read before the click: settle_navigation gets it as the mark from which a new
        // navigation is told.
        const std::uint64_t before = page->navigation_requests();
        downloads = co_await page->click(std::move(sel), limit);
        out = co_await page->settle_navigation(before, limit);
    };
    PageOutcome outcome =
        co_await page_outcome_of(act(page_, std::move(selector), settings_.action_timeout, settled, download_link));
    // A timeout is an error here, unlike in a load: the click itself may not have happened.
    if (outcome.kind != PageOutcome::Kind::Done)
        co_return browser_tool_result(outcome.message, true);
    // A link that downloads starts no navigation to wait for: the browser's
    // word of the download comes a few milliseconds after the click, and
    // this answer is the one that should carry it. Only such a link waits,
    // and no longer than the word takes on a busy machine.
    if (download_link && settled == cdp::Page::Settled::None && downloads_begun_ == downloads_before)
        (void)co_await common::caught(common::with_timeout(
            [](std::shared_ptr<WorkspaceBrowser> browser, std::uint64_t before) -> asio::awaitable<void> {
                // The count is tested again after each wake-up, and a crash ends the wait because
                // no word would follow it. The whole wait is bounded by the smaller of the two
                // limits: an action_timeout of 10 s gives 2 s, one of 1 s gives 1 s. Running out
                // of time is no error.
                while (browser->downloads_begun_ == before && !browser->crash_seen_)
                    co_await browser->download_begun_.wait();
            }(self, downloads_before),
            std::min<std::chrono::steady_clock::duration>(settings_.action_timeout, DOWNLOAD_WORD_WAIT),
            "download"));
    // A popup it opened is loaded in the main page: the answer waits for
    // that as for any navigation of its own.
    if (settled == cdp::Page::Settled::None && window_opens_ != opens_before)
        settled = co_await follow_popup(popups_before, settings_.popup_load_wait + settings_.action_timeout,
                                        settings_.action_timeout);
    // A page still loading does not fail the click; the note tells the reader why the snapshot may
    // be incomplete.
    if (settled == cdp::Page::Settled::StillLoading)
        add_page_note("the click started a navigation that had not loaded within "
                      + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings_.action_timeout).count())
                      + " s; the snapshot shows the page as it stood");
    touch();
    co_await save_storage_state(false);
    co_return co_await snapshot_locked(std::nullopt);
}

asio::awaitable<json::object> WorkspaceBrowser::type_selector(std::string selector, std::string text)
{
    auto self = shared_from_this();
    auto guard = co_await lock.lock();
    std::optional<std::string> not_ready = co_await ensure_ready();
    if (not_ready)
        co_return browser_tool_result(*not_ready, true);
    auto act = [](std::shared_ptr<cdp::Page> page, std::string sel, std::string value,
                  std::chrono::steady_clock::duration limit) -> asio::awaitable<void> {
        if (!page)
            throw cdp::CdpError("page closed");
        co_await page->fill(std::move(sel), std::move(value), limit);
    };
    PageOutcome outcome = co_await page_outcome_of(act(page_, std::move(selector), std::move(text), settings_.action_timeout));
    // A timeout is an error too, as the text may not have reached the field.
    if (outcome.kind != PageOutcome::Kind::Done)
        co_return browser_tool_result(outcome.message, true);
    touch();
    co_await save_storage_state(false);
    co_return co_await snapshot_locked(std::nullopt);
}

asio::awaitable<json::object> WorkspaceBrowser::evaluate(std::string js)
{
    auto self = shared_from_this();
    auto guard = co_await lock.lock();
    std::optional<std::string> not_ready = co_await ensure_ready();
    if (not_ready)
        co_return browser_tool_result(*not_ready, true);
    std::string text;
    // The value is turned into text inside the bounded operation, so only the finished string
    // leaves it.
    auto run = [](std::shared_ptr<cdp::Page> page, std::string script, std::string& out) -> asio::awaitable<void> {
        if (!page)
            throw cdp::CdpError("page closed");
        cdp::ScriptValue value = co_await page->evaluate(std::move(script));
        out = script_value_text(value);
    };
    PageOutcome outcome = co_await page_outcome_of(bounded_read(run(page_, std::move(js), text), "evaluate"));
    // If the script ran out of time, bounded_read has already asked the page to stop it, and its
    // message is the answer.
    if (outcome.kind != PageOutcome::Kind::Done)
        co_return browser_tool_result(outcome.message, true);
    touch();
    co_await save_storage_state(false);
    co_return browser_tool_result(text);
}

// --- Logs and screenshots ------------------------------------------------------------------

asio::awaitable<json::object> WorkspaceBrowser::console_logs()
{
    auto self = shared_from_this();
    // There is no ensure_ready here or in network_requests: the logs are the browser object's own,
    // and reading them does not need a running page.
    auto guard = co_await lock.lock();
    // No await between the copy and the emptying: the hooks append on this
    // loop, so nothing comes in between.
    std::string text;
    for (const ConsoleEntry& entry : console_logs_.entries()) {
        if (!text.empty())
            text += "\n";
        text += "[" + entry.type + "] " + entry.text;
    }
    // Has to be read before the log is cleared.
    const bool empty = console_logs_.size() == 0;
    console_logs_.clear();
    co_return browser_tool_result(empty ? "(no console output)" : text);
}

asio::awaitable<json::object> WorkspaceBrowser::network_requests()
{
    auto self = shared_from_this();
    auto guard = co_await lock.lock();
    std::string text;
    // As with the console log, nothing is awaited between this loop and the clearing, so no entry
    // is lost unseen.
    for (const NetworkEntry& entry : network_logs_.entries()) {
        if (!text.empty())
            text += "\n";
        // A data: address can be the whole picture it stands for.
        text += entry.method + " "
                + (entry.url.starts_with("data:") && entry.url.size() > DATA_URL_SHOWN
                       ? common::cp_truncate(entry.url, DATA_URL_SHOWN) + "\u2026"
                       : entry.url)
                + " -> " + std::to_string(entry.status);
        // A size that is not known adds nothing, while a known zero is shown: 0 gives "(0 bytes)"
        // and 1 gives "(1 byte)".
        if (entry.bytes)
            text += " (" + std::to_string(*entry.bytes) + (*entry.bytes == 1 ? " byte)" : " bytes)");
    }
    const bool empty = network_logs_.size() == 0;
    // Each entry is reported once; the next call shows only what came later.
    network_logs_.clear();
    co_return browser_tool_result(empty ? "(no network requests)" : text);
}

// Works in three steps: choose the path and open its directory, take the picture, write the file.
// The directory opened in the first step stays open for the last.
asio::awaitable<json::object> WorkspaceBrowser::screenshot(std::string path_str)
{
    auto self = shared_from_this();
    auto guard = co_await lock.lock();
    std::optional<std::string> not_ready = co_await ensure_ready();
    if (not_ready)
        co_return browser_tool_result(*not_ready, true);
    // The path and its open directory belong together; the descriptor is closed by its owner on
    // every way out of the method.
    struct Target {
        fs::path path;
        common::UniqueFd dir;
    };
    // File work can block, so it goes to the worker pool if there is one and otherwise runs in
    // place. Exceptions of the job reach page_outcome_of either way.
    auto run_blocking = [this](auto job) -> asio::awaitable<void> {
        if (settings_.workers)
            co_await common::run_on_pool(*settings_.workers, std::move(job));
        else
            job();
    };
    Target target;
    const std::string root = workspace_root.string();
    // Whole seconds, rounded down: a clock at 12.9 names the file "screenshot-12.png".
    const std::int64_t now = static_cast<std::int64_t>(std::floor(settings_.clock->wall_seconds()));
    // The sandbox reads the root bound to the call, which the worker keeps.
    auto choose = [&target, path_str, root, now]() {
        if (path_str.empty()) {
            target.path = fs::path(root) / ("screenshot-" + std::to_string(now) + ".png");
            // O_PATH opens the directory only as a place for later calls relative to it,
            // O_DIRECTORY refuses anything that is no directory, and O_CLOEXEC keeps the
            // descriptor out of programs started meanwhile.
            const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                throw std::system_error(errno, std::generic_category(), root);
            target.dir = common::UniqueFd(fd);
        } else {
            target.path = resolve_workspace_path(path_str);
            // Missing parent directories are created here, before the picture is taken.
            target.dir = open_workspace_dir(target.path.parent_path().string(), CreateDirs::Yes);
        }
    };
    // A path that cannot be used ends the call before the page is asked for an image.
    PageOutcome chosen = co_await page_outcome_of(run_blocking(choose));
    if (chosen.kind != PageOutcome::Kind::Done)
        co_return browser_tool_result(chosen.message, true);
    std::string image;
    auto capture = [](std::shared_ptr<cdp::Page> page, bool jpeg, std::string& out) -> asio::awaitable<void> {
        if (!page)
            throw cdp::CdpError("page closed");
        out = co_await page->screenshot(jpeg);
    };
    // The format follows the final file name, so the default name, which ends in ".png", never
    // asks for JPEG.
    PageOutcome captured = co_await page_outcome_of(capture(page_, screenshot_wants_jpeg(target.path.string()), image));
    if (captured.kind != PageOutcome::Kind::Done)
        co_return browser_tool_result(captured.message, true);
    // The job refers to target and image in this frame, perhaps from a worker thread. That holds
    // because the method awaits the job and touches neither until it is done.
    auto write = [&target, &image]() {
        const fs::path dir = target.path.parent_path();
        common::atomic_write_at(target.dir.get(), dir, target.path.filename().string(),
                                [&image](int fd, const fs::path& tmp) { common::write_all_fd(fd, image, tmp); },
                                {.new_file_mode = 0644});
    };
    PageOutcome written = co_await page_outcome_of(run_blocking(write));
    if (written.kind != PageOutcome::Kind::Done)
        co_return browser_tool_result(written.message, true);
    touch();
    co_return browser_tool_result("Screenshot saved: " + target.path.string());
}

} // namespace quorv_ai_agent_vyn::mcp_os::browser
