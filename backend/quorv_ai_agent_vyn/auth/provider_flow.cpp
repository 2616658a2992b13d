// The device authorization flow, sign-out and shutdown of the sign-in
// provider.
#include <algorithm>
#include <chrono>
#include <exception>

#include <boost/system/system_error.hpp>

#include "quorv_ai_agent_vyn/auth/provider.hpp"
#include "quorv_ai_agent_vyn/auth/provider_detail.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/net/http_client.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::auth {

namespace asio = boost::asio;
namespace json = boost::json;
using common::is_cancellation;
using provider_detail::log;
using provider_detail::redacted_text;

namespace {

constexpr std::string_view DEVICE_PATH = "/protocol/openid-connect/auth/device";
constexpr std::string_view DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code";
constexpr std::size_t ERROR_BODY_CHARS = 200;
constexpr std::int64_t MAX_POLL_INTERVAL_SECONDS = 30;
constexpr std::int64_t SLOW_DOWN_STEP_SECONDS = 5;

// The start of an error body for a failure message. A JSON object is written
// out with its secrets redacted first: an error answer must not carry a
// device code or token into a log line.
std::string error_body_text(const std::string& body)
{
    // Invalid bytes are replaced, so any body can be put in a message.
    std::string text = common::decode_utf8_replace(body);
    try {
        json::value parsed = common::loads(body);
        if (parsed.is_object())
            text = redacted_text(parsed.get_object());
    } catch (const std::exception&) {
        // Not JSON: shown as it is.
    }
    // Cut only after redaction: a shortened JSON text would no longer parse, and its secrets would
    // stay in the part shown.
    return common::cp_truncate(text, ERROR_BODY_CHARS);
}

// Failures of a single poll that do not end the flow: the next poll may
// well get through.
bool is_transient(const common::HttpError& error) noexcept
{
    switch (error.kind()) {
    case common::HttpErrorKind::Resolve:
    case common::HttpErrorKind::Connect:
    case common::HttpErrorKind::Timeout:
    case common::HttpErrorKind::EarlyEnd:
    case common::HttpErrorKind::Protocol:
        return true;
    default:
        return false;
    }
}

} // namespace

// Holds lock_ from stopping the old flow to starting the new one, so two logins cannot interleave.
// If the request throws, the old flow is already gone and flow_ stays empty.
asio::awaitable<DeviceStart> OidcProvider::start_login()
{
    auto guard = co_await lock_.lock();
    last_error_.clear();
    co_await cancel_flow_locked();
    DeviceStart flow = co_await request_device_code();
    flow_ = flow;
    stop_.clear();
    auto task = std::make_shared<Task>();
    // Recorded before the task starts, because poll_loop compares this pointer with its own task
    // when it ends.
    poll_task_ = task;
    // The epoch is read under lock_, so a later logout makes this flow's answer stale. The raw
    // pointer serves only for that comparison; start_task keeps the task alive.
    start_task(task, poll_loop(flow, epoch_, task.get()), "oidc device flow poll");
    co_return flow;
}

asio::awaitable<DeviceStart> OidcProvider::request_device_code()
{
    check_issuer();
    const Form form = {{"client_id", client_id_}, {"scope", scope_}};
    common::HttpRequest request{.method = "POST",
                                .url = issuer_ + std::string(DEVICE_PATH),
                                .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                            {"Accept", "application/json"}},
                                .body = common::encode_form(form),
                                .redirects = common::Redirects::DoNotFollow};
    common::HttpResponse response = co_await http_->request(std::move(request));
    // Redirects are not followed, so a 3xx answer also lands here as a failure.
    if (response.status != 200)
        throw AuthError("keycloak device start failed: " + std::to_string(response.status) + " " +
                        error_body_text(response.body));
    json::value data = common::loads(response.body);
    if (!data.is_object())
        throw AuthError("keycloak device start: the answer is not a JSON object");
    const json::object& answer = data.get_object();
    DeviceStart flow;
    flow.device_code = common::member_text(answer, "device_code", {.form = common::TextForm::json});
    flow.user_code = common::member_text(answer, "user_code", {.form = common::TextForm::json});
    // Both codes are required: polling sends the first, and the user confirms the second.
    if (flow.device_code.empty() || flow.user_code.empty())
        throw AuthError("keycloak device start: unexpected payload " + redacted_text(answer));
    flow.verification_uri = common::member_text(answer, "verification_uri", {.form = common::TextForm::json});
    flow.verification_uri_complete =
        common::member_text(answer, "verification_uri_complete", {.form = common::TextForm::json});
    // The complete link is optional in the protocol. With the plain link in its place, the user
    // has to type the user code.
    if (flow.verification_uri_complete.empty())
        flow.verification_uri_complete = flow.verification_uri;
    flow.expires_in = common::member_int(answer, "expires_in", {.fallback = DEFAULT_DEVICE_EXPIRES_SECONDS});
    flow.interval = common::member_int(answer, "interval", {.fallback = DEFAULT_POLL_INTERVAL_SECONDS});
    co_return flow;
}

asio::awaitable<void> OidcProvider::poll_loop(DeviceStart flow, std::uint64_t epoch, Task* self_task)
{
    // At least one second, so an interval of 0 or below cannot turn the loop into a stream of
    // back-to-back requests.
    std::int64_t interval = std::max<std::int64_t>(1, flow.interval);
    // Measured on the monotonic clock, so setting the system time neither shortens nor extends the
    // flow.
    const auto deadline = clock_.monotonic_now() + std::chrono::seconds(flow.expires_in);
    std::exception_ptr failure;
    try {
        while (!stop_.is_set()) {
            // Tested before the wait, so the last poll may fall slightly past the deadline: with
            // 600 seconds and a 5 second interval, a test at 598 still leads to a poll at 603.
            if (clock_.monotonic_now() > deadline)
                throw AuthError("device flow expired");
            co_await clock_.sleep_for(std::chrono::seconds(interval));
            Form form = {{"grant_type", std::string(DEVICE_GRANT)},
                         {"device_code", flow.device_code},
                         {"client_id", client_id_}};
            json::value answer;
            std::string transient;
            try {
                answer = co_await token_request(std::move(form));
            } catch (const common::HttpError& e) {
                if (!is_transient(e))
                    throw;
                transient = e.what();
            } catch (const boost::system::system_error& e) {
                // A cancellation can arrive as a system_error. Treating it as a network failure
                // would keep the loop running while cancel_flow_locked waits for it to end.
                if (is_cancellation(e))
                    throw;
                transient = e.what();
            }
            // Retries pass through the deadline test and the wait again, so a lasting outage ends
            // with the flow's expiry.
            if (!transient.empty()) {
                log().warn("oidc device flow transient network error: {}", transient);
                continue;
            }
            if (!answer.is_object())
                throw AuthError("keycloak token response is not a JSON object");
            const std::string error =
                common::member_text(answer.get_object(), "error", {.form = common::TextForm::json});
            if (error == "authorization_pending")
                continue;
            if (error == "slow_down") {
                // The longer interval holds for the rest of this flow. Starting from 5, repeated
                // answers give 10, 15, 20, 25 and 30, and then it stays at 30.
                interval = std::min(interval + SLOW_DOWN_STEP_SECONDS, MAX_POLL_INTERVAL_SECONDS);
                continue;
            }
            // Expected endings, refused by the user or timed out at the provider, so they are
            // logged as information; status() shows the reason.
            if (error == "access_denied" || error == "expired_token") {
                last_error_ = error;
                log().info("oidc device flow {}", error);
                break;
            }
            if (!error.empty()) {
                last_error_ = error;
                log().warn("oidc device flow error: {}", error);
                break;
            }
            // False means a logout came after this flow began. Nothing was applied then, so there
            // is no new token to announce.
            bool applied = co_await apply_token(answer.get_object(), epoch);
            if (applied)
                schedule_notify();
            break;
        }
    } catch (...) {
        // Kept for later so that failures pass through the same clean-up as normal endings.
        failure = std::current_exception();
    }
    // Every end clears the flow, unless a cancellation already detached
    // this task from it.
    if (poll_task_.get() == self_task) {
        poll_task_.reset();
        flow_.reset();
    }
    if (failure) {
        // Passed on to the handler in start_task, which ignores cancellations; a deliberate stop
        // must not show up as a sign-in error.
        if (is_cancellation(failure))
            std::rethrow_exception(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            last_error_ = e.what();
        } catch (...) {
            last_error_ = "unknown error";
        }
        log().warn("oidc device flow poll failed: {}", last_error_);
    }
}

// Detaches the flow before cancelling, so the old poll loop leaves flow_ and poll_task_ alone,
// then waits for its end so that two loops never overlap. The poll task must not call this itself,
// as it would wait for its own end.
asio::awaitable<void> OidcProvider::cancel_flow_locked()
{
    stop_.set();
    std::shared_ptr<Task> task = std::exchange(poll_task_, nullptr);
    flow_.reset();
    if (task && !task->done) {
        task->cancel();
        co_await task->ended.wait();
    }
    // Reset for the next flow, whose loop would otherwise stop at its first test.
    stop_.clear();
}

asio::awaitable<void> OidcProvider::logout()
{
    {
        auto guard = co_await lock_.lock();
        // Raised before the first wait under the lock. If it goes from 3 to 4, an answer requested
        // under 3 no longer matches and is dropped.
        ++epoch_;
        co_await cancel_flow_locked();
        access_token_.clear();
        refresh_token_.clear();
        token_expires_at_ = 0.0;
        user_ = {};
        last_error_.clear();
        // With the refresh token now empty, this removes the store's entry and writes a file with
        // an empty user.
        co_await persist_locked();
    }
    // Done after lock_ is released and without waiting for the task to end.
    if (auto task = std::exchange(refresh_task_, nullptr))
        task->cancel();
    if (auto task = std::exchange(notify_task_, nullptr))
        task->cancel();
}

asio::awaitable<void> OidcProvider::close()
{
    closed_ = true;
    // Set before waiting for lock_, so a poll loop can notice the stop at its next test even while
    // another member holds the lock.
    stop_.set();
    {
        auto guard = co_await lock_.lock();
        co_await cancel_flow_locked();
    }
    if (auto task = std::exchange(refresh_task_, nullptr))
        task->cancel();
    if (auto task = std::exchange(notify_task_, nullptr))
        task->cancel();
    // Closed last, once the poll task has ended and the other tasks have been told to stop.
    http_->close();
}

} // namespace quorv_ai_agent_vyn::auth
