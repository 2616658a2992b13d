// Token application, the refresh (single-flight and in a background loop)
// and the post-sign-in notification of the sign-in provider.
#include <chrono>
#include <exception>
#include <optional>

#include "quorv_ai_agent_vyn/auth/provider.hpp"
#include "quorv_ai_agent_vyn/auth/provider_detail.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::auth {

namespace asio = boost::asio;
namespace json = boost::json;
using provider_detail::log;

namespace {

// Lifetime of an access token whose answer names none.
constexpr std::int64_t DEFAULT_TOKEN_LIFETIME_SECONDS = 7200;
constexpr auto REFRESH_PERIOD = std::chrono::seconds(60);

// The user as the workspace hub reads it: four claims, "" for a missing one.
json::object user_of(const json::object& claims)
{
    json::object user;
    for (std::string_view key : {"sub", "preferred_username", "email", "name"}) {
        const json::value* v = claims.if_contains(key);
        user[key] = v != nullptr ? *v : json::value("");
    }
    return user;
}

std::string log_name(const json::object& user)
{
    std::string name = common::member_text(user, "preferred_username", {.form = common::TextForm::json});
    return name.empty() ? common::member_text(user, "sub", {.form = common::TextForm::json}) : name;
}

} // namespace

asio::awaitable<bool> OidcProvider::apply_token(const json::object& data, std::uint64_t epoch)
{
    const std::string access = common::member_text(data, "access_token", {.form = common::TextForm::json});
    if (access.empty())
        throw AuthError("keycloak token response has no access_token");
    const std::string refresh = common::member_text(data, "refresh_token", {.form = common::TextForm::json});
    const std::int64_t lifetime = common::member_int(data, "expires_in", {.fallback = DEFAULT_TOKEN_LIFETIME_SECONDS});
    json::object user = user_of(decode_jwt_payload(access));
    const std::string name = log_name(user);
    {
        auto guard = co_await lock_.lock();
        if (epoch != epoch_) {
            // Signed out while this answer was on its way: sign-out wins.
            log().info("oidc token answer dropped: signed out meanwhile");
            co_return false;
        }
        access_token_ = access;
        if (!refresh.empty())
            refresh_token_ = refresh;
        token_expires_at_ = clock_.wall_seconds() + static_cast<double>(lifetime);
        user_ = std::move(user);
        co_await persist_locked();
    }
    schedule_refresh_task();
    log().info("oidc login ok user={} expires_in={}", name, lifetime);
    co_return true;
}

bool OidcProvider::needs_refresh() const
{
    if (access_token_.empty())
        return true;
    return clock_.wall_seconds() >= token_expires_at_ - static_cast<double>(REFRESH_LEEWAY_SECONDS);
}

asio::awaitable<bool> OidcProvider::refresh()
{
    if (refresh_token_.empty())
        co_return false;
    const std::uint64_t epoch = epoch_;
    Form form = {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token_}, {"client_id", client_id_}};
    json::value answer = co_await token_request(std::move(form));
    if (!answer.is_object())
        throw AuthError("keycloak token response is not a JSON object");
    const json::object& data = answer.get_object();
    if (common::member_text(data, "access_token", {.form = common::TextForm::json}).empty()) {
        // The identity provider refused the refresh token: drop it, keep the
        // access token until it expires.
        const std::string code = common::member_text(data, "error", {.form = common::TextForm::json});
        {
            auto guard = co_await lock_.lock();
            if (epoch == epoch_) {
                refresh_token_.clear();
                co_await persist_locked();
            }
        }
        throw AuthError("keycloak refresh failed: " + (code.empty() ? std::string("no access_token") : code));
    }
    bool applied = co_await apply_token(data, epoch);
    co_return applied;
}

asio::awaitable<void> OidcProvider::refresh_safe()
{
    auto guard = co_await refresh_lock_.lock();
    // Tested under the lock: callers queued behind a successful refresh find
    // the new token not due and send nothing.
    if (refresh_token_.empty() || !needs_refresh())
        co_return;
    bool applied = co_await refresh();
    if (applied)
        schedule_notify();
}

asio::awaitable<AuthStatus> OidcProvider::status_once()
{
    auto refresh = refresh_safe();
    const std::optional<std::string> failure = co_await common::failure_of(std::move(refresh));
    if (failure)
        log().warn("oidc refresh failed: {}", *failure);
    co_return status();
}

void OidcProvider::schedule_refresh_task()
{
    if (stop_.is_set() || closed_)
        return;
    if (refresh_task_ && !refresh_task_->done)
        return;
    auto task = std::make_shared<Task>();
    refresh_task_ = task;
    start_task(task, refresh_loop(task.get()), "oidc refresh loop");
}

asio::awaitable<void> OidcProvider::refresh_loop(Task* self_task)
{
    std::exception_ptr end;
    try {
        while (!stop_.is_set()) {
            auto refresh = refresh_safe();
            const std::optional<std::string> failure = co_await common::failure_of(std::move(refresh));
            if (failure) {
                last_error_ = *failure;
                log().warn("oidc background refresh failed: {}", *failure);
            }
            if (refresh_token_.empty())
                break;
            co_await clock_.sleep_for(REFRESH_PERIOD);
        }
    } catch (...) {
        end = std::current_exception();
    }
    // Only this loop's own handle: a sign-out may have detached it and a new
    // sign-in started another loop meanwhile.
    if (refresh_task_.get() == self_task)
        refresh_task_.reset();
    if (end)
        std::rethrow_exception(end);
}

void OidcProvider::schedule_notify()
{
    // Dropped, not queued, while a run is going: that run reads the token
    // current when it gets to it.
    if (notify_task_ && !notify_task_->done)
        return;
    auto task = std::make_shared<Task>();
    notify_task_ = task;
    start_task(task, notify_auth(), "oidc on_auth");
}

asio::awaitable<void> OidcProvider::notify_auth()
{
    if (!on_auth_)
        co_return;
    auto callback = on_auth_();
    const std::optional<std::string> failure = co_await common::failure_of(std::move(callback));
    if (failure)
        log().warn("oidc on_auth callback failed: {}", *failure);
}

} // namespace quorv_ai_agent_vyn::auth
