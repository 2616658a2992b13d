// The identity provider stand-in: one realm with the device authorization
// endpoint, the sign-in page at its verification address, the token endpoint
// (device code and refresh token grants) and userinfo, issuing HS256-signed
// access tokens.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/web/http/app.hpp"

namespace plimo::stand_ins {

namespace web = quorv_ai_agent_vyn::web;

/// Endpoint paths below the realm's issuer address.
inline constexpr std::string_view DEVICE_PATH = "/protocol/openid-connect/auth/device";
inline constexpr std::string_view TOKEN_PATH = "/protocol/openid-connect/token";
inline constexpr std::string_view USERINFO_PATH = "/protocol/openid-connect/userinfo";
/// The sign-in page (the device answer's verification_uri).
inline constexpr std::string_view VERIFICATION_PATH = "/device";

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
    /// Device codes then need approval: the sign-in page opened with the
    /// code, or `auto_approve_after` passed since the code was issued. Until
    /// then the token endpoint answers authorization_pending. Off: codes are
    /// approved at the first poll.
    bool require_approval = false;
    std::chrono::milliseconds auto_approve_after{3000};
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
    void set_approval(bool required, std::chrono::milliseconds auto_approve_after);
    /// Approves the device code that `user_code` names; false when none.
    bool approve(std::string_view user_code);

    /// A signed access token for the current user, as the token endpoint
    /// would issue it.
    std::string mint_access_token() const;
    /// The claims of an unexpired token signed here. Thread-safe.
    std::optional<boost::json::object> verify(std::string_view token) const;

    /// What must outlive a restart for a signed-in user to stay signed in:
    /// the signing secret, the user's claims and the refresh tokens issued
    /// (device codes are short-lived and go).
    boost::json::object saved() const;
    /// Takes back what saved() gave. Throws std::exception for a document
    /// of another shape, the state then as it was. Before start().
    void restore(const boost::json::object& saved);
    /// A random signing secret instead of the built-in one (a state folder's
    /// own provider: its tokens are good for it alone). Before start().
    void use_random_signing_secret();
    /// Called (on the loop) after every change saved() would show.
    void set_change_listener(std::function<void()> listener) { changed_ = std::move(listener); }

private:
    web::Response token_answer(std::string_view grant_type, const std::map<std::string, std::string>& form);
    web::Response issue_tokens();
    web::Response sign_in_page(const web::Request& request);

    struct DeviceCode {
        std::string user_code;
        std::chrono::steady_clock::time_point issued;
        bool approved = false;
    };

    IdentityOptions options_;
    std::string origin_;
    std::deque<TokenOutcome> outcomes_;
    std::map<std::string, DeviceCode> device_codes_;
    std::set<std::string> refresh_tokens_;
    std::function<void()> changed_;
};

} // namespace plimo::stand_ins
