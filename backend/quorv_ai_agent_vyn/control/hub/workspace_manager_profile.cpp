// The signed-in user's profile (the token's claims overlaid by the router's
// user information, cached per router and user) and billing summary, as
// the workspace hub answers them.
#include "quorv_ai_agent_vyn/control/hub/hub_signin.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/net/http_client.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/common/net/url_check.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/hub/hub_detail.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

namespace quorv_ai_agent_vyn::control {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

/// Every phase of the user-information request.
constexpr std::chrono::milliseconds USER_INFO_PHASE_LIMIT{5000};

using hub_detail::failure_text;
using hub_detail::token_subject;
using hub_detail::url_without_trailing_slashes;

} // namespace

// --- User information and billing summary ----------------------------------------------------

std::string HubSignin::user_info_cache_key(std::string_view router_url, std::string_view token)
{
    // Addresses that differ just in trailing slashes share one key. With a subject, a renewed
    // token of the same user finds the same entry; without one, the first 16 hex digits of the
    // token's hash stand in, so a new token starts a new entry and the token itself stays out of
    // the key.
    std::string key(url_without_trailing_slashes(router_url));
    const std::string sub = common::strip(token_subject(token));
    if (!sub.empty()) return key + "|user:" + sub;
    return key + "|tok:" + common::sha256_hex(token).substr(0, 16);
}

asio::awaitable<json::object> HubSignin::user_info()
{
    co_return co_await user_info(USER_INFO_TTL);
}

// Answers from the cache while the entry is at most ttl seconds old, else asks fetch_user_info and
// stores the result. A profile built from the token's claims alone is stored like a full one, so
// after a failed request the router is asked again only once that entry has aged out. Signed out,
// the answer is an empty object.
asio::awaitable<json::object> HubSignin::user_info(double ttl)
{
    auto self = signin_self();
    const std::string token = oidc_access_token();
    if (token.empty()) co_return json::object{};
    // Taken before the request and stored as the entry's time, so the request's own duration
    // counts towards its age: with a ttl of 60, a fetch begun at 100 and finished at 104 serves
    // until 160.
    const double started = clock_->monotonic_seconds();
    const std::string key = user_info_cache_key(router_url_, token);
    if (auto cached = user_info_cache_.find(key); cached != user_info_cache_.end()) {
        auto at = user_info_cache_at_.find(key);
        const double fetched = at == user_info_cache_at_.end() ? 0.0 : at->second;
        if (started - fetched <= ttl) co_return cached->second;
    }
    json::object profile;
    std::optional<std::string> failure;
    try {
        // Nothing suspends between building the key and this copy, so the profile is fetched from
        // the same router its key names. A co_await in between could let the address change.
        const std::string url = router_url_;
        profile = co_await fetch_user_info(url, token);
    } catch (...) {
        failure = failure_text();
    }
    if (failure) {
        hub_detail::hub_logger()->debug("user_info fetch failed: {}", *failure);
        co_return json::object{};
    }
    // An empty profile is not stored, so the next call asks again.
    if (profile.empty()) co_return json::object{};
    user_info_cache_[key] = profile;
    user_info_cache_at_[key] = started;
    co_return profile;
}

// The token's claims are gathered first, so a refused address, a failed request or an unusable
// answer still yields them.
asio::awaitable<json::object> HubSignin::fetch_user_info(std::string router_url, std::string token)
{
    const std::string base(url_without_trailing_slashes(router_url));
    const std::string url = base + std::string(USER_INFO_PATH);
    json::object skeleton;
    try {
        // A token that cannot be decoded leaves the skeleton empty, and the request is still
        // tried.
        const json::object claims = auth::decode_jwt_payload(token);
        for (const char* name : {"sub", "email", "preferred_username", "name"}) {
            if (std::string text = common::member_text(claims, name); !text.empty()) skeleton[name] = std::move(text);
        }
    } catch (...) {
    }
    // The token goes only where it cannot be read on the way, as the
    // tunnel's does: a refused address leaves the token's own claims.
    if (!common::url_may_carry_secret(url)) {
        hub_detail::hub_logger()->warn("user/info refused: the token would cross the network in the clear to {}", base);
        co_return skeleton;
    }

    std::optional<std::string> failure;
    try {
        common::HttpClientOptions options;
        options.timeouts = common::HttpTimeouts::all(USER_INFO_PHASE_LIMIT);
        // The address check covered this url alone, so the token must not follow a redirect
        // elsewhere; a 302 ends with the claims.
        options.max_redirects = 0;
        common::HttpClient client(executor_, std::move(options));
        common::HttpRequest request;
        request.method = "GET";
        request.url = url;
        request.headers = common::HttpHeaders{{"Authorization", "Bearer " + token}};
        request.redirects = common::Redirects::DoNotFollow;
        const common::HttpResponse response = co_await client.request(std::move(request));
        client.close();
        if (response.status != 200) {
            hub_detail::hub_logger()->warn("user/info status={}", response.status);
            co_return skeleton;
        }
        const json::value body = common::loads(response.body);
        const json::value* user = body.is_object() ? body.get_object().if_contains("user") : nullptr;
        if (user == nullptr || !user->is_object()) co_return skeleton;
        // Claims {sub: "u1", name: "Ann"} with user {plan: "pro", email: null} give sub, name and
        // plan: a null never replaces a claim. Values keep their JSON type.
        json::object profile = skeleton;
        for (const char* name : {"sub", "email", "display_name", "plan", "max_parallel"}) {
            const json::value* v = user->get_object().if_contains(name);
            if (v != nullptr && !v->is_null()) profile[name] = *v;
        }
        co_return profile;
    } catch (...) {
        failure = failure_text();
    }
    // Every path through the try returns, so failure is set here.
    hub_detail::hub_logger()->debug("user/info fetch failed: {}", *failure);
    co_return skeleton;
}

asio::awaitable<json::object> HubSignin::billing_summary()
{
    auto self = signin_self();
    // This copy keeps the tunnel object alive during the request, even if the idle close resets
    // shared_ meanwhile.
    const std::shared_ptr<SharedTunnel> live = shared_;
    if (!live || !live->agent) co_return json::object{};
    json::value answer;
    std::optional<std::string> failure;
    try {
        answer = co_await live->agent->get_billing_summary();
    } catch (...) {
        failure = failure_text();
    }
    if (failure) {
        hub_detail::hub_logger()->debug("billing summary fetch failed: {}", *failure);
        co_return json::object{};
    }
    // An answer of another JSON type becomes an empty object, as a missing tunnel or a failure
    // does.
    if (!answer.is_object()) co_return json::object{};
    co_return answer.get_object();
}

} // namespace quorv_ai_agent_vyn::control
