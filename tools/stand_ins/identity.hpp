// The identity provider stand-in: one realm with the device authorization
// endpoint, the token endpoint (device code and refresh token grants) and
// userinfo, issuing HS256-signed access tokens.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/web/app.hpp"

namespace plimo::stand_ins {

namespace web = quorv_ai_agent_vyn::web;

/// Endpoint paths below the realm's issuer address.
inline constexpr std::string_view DEVICE_PATH = "/protocol/openid-connect/auth/device";
inline constexpr std::string_view TOKEN_PATH = "/protocol/openid-connect/token";
inline constexpr std::string_view USERINFO_PATH = "/protocol/openid-connect/userinfo";

/// The claims that name the signed-in user.
struct UserClaims {
    std::string sub = "user-1";
    std::string preferred_username = "ada";
    std::string email = "ada@example.test";
    std::string name = "Ada Lovelace";
};

/// What the token endpoint answers to one request.
enum class TokenOutcome { Success, AuthorizationPending, SlowDown, AccessDenied, ExpiredToken, InvalidGrant };

/// "success", or the OAuth error code ("authorization_pending", "slow_down",
/// "access_denied", "expired_token", "invalid_grant").
std::string_view token_outcome_name(TokenOutcome outcome) noexcept;
std::optional<TokenOutcome> parse_token_outcome(std::string_view name) noexcept;

struct IdentityOptions {
    std::string realm = "plimo";
    std::string signing_secret = "plimo-stand-in-signing-secret";
    std::chrono::seconds access_lifetime{300};
    /// "interval" and "expires_in" of the device authorization answer.
    std::int64_t poll_interval = 5;
    std::int64_t device_expires_in = 600;
    UserClaims user;
};

/// Loop-only, except verify() and the constructor.
class IdentityStandIn {
public:
    explicit IdentityStandIn(IdentityOptions options = {});

    /// The realm's routes: device authorization, token, userinfo and the
    /// discovery document.
    void add_routes(web::App& app);
    /// The server's origin, once bound (issuer addresses are built from it).
    void set_origin(std::string origin);
    /// origin + "/realms/" + realm.
    std::string issuer() const;

    /// The token endpoint answers the queued outcomes in order, one per
    /// request of either grant; with none queued it issues tokens. A refresh
    /// token it never issued is refused (invalid_grant) without taking one.
    void queue_token_outcome(TokenOutcome outcome);
    void set_user(UserClaims user);
    void set_device_timing(std::int64_t poll_interval, std::int64_t expires_in);
    void set_access_lifetime(std::chrono::seconds lifetime);

    /// A signed access token for the current user, as the token endpoint
    /// would issue it.
    std::string mint_access_token() const;
    /// The claims of an unexpired token signed here. Thread-safe.
    std::optional<boost::json::object> verify(std::string_view token) const;

private:
    web::Response token_answer(std::string_view grant_type, const std::map<std::string, std::string>& form);
    web::Response issue_tokens();

    IdentityOptions options_;
    std::string origin_;
    std::deque<TokenOutcome> outcomes_;
    std::set<std::string> device_codes_;
    std::set<std::string> refresh_tokens_;
};

} // namespace plimo::stand_ins
