#include "stand_ins/identity/identity.hpp"

#include <boost/json/array.hpp>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "stand_ins/identity/jwt.hpp"

namespace plimo::stand_ins {

namespace common = quorv_ai_agent_vyn::common;
namespace json = boost::json;
namespace asio = boost::asio;

namespace {

constexpr std::string_view CLIENT_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::string_view TOKEN_ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::int64_t REFRESH_LIFETIME = 1800;

// A form body's fields; the first value of a repeated name wins.
std::map<std::string, std::string> parse_form(std::string_view body)
{
    std::map<std::string, std::string> fields;
    while (!body.empty()) {
        std::size_t amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        fields.emplace(web::percent_decode(pair.substr(0, eq), web::PlusSign::Blank),
                       web::percent_decode(value, web::PlusSign::Blank));
    }
    return fields;
}

std::string field(const std::map<std::string, std::string>& form, const std::string& name)
{
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
}

web::Response oauth_error(std::string_view code, std::string_view description, int status = 400)
{
    return web::Response::json(json::object{{"error", code}, {"error_description", description}}, status);
}

std::string bearer_of(const web::Request& request)
{
    auto header = request.header("authorization");
    if (!header || header->size() < 7) return {};
    std::string_view value = *header;
    if (value.substr(0, 7) != "Bearer " && value.substr(0, 7) != "bearer ") return {};
    return std::string(value.substr(7));
}

} // namespace

std::string_view token_outcome_name(TokenOutcome outcome) noexcept
{
    switch (outcome) {
    case TokenOutcome::Success:
        return "success";
    case TokenOutcome::AuthorizationPending:
        return "authorization_pending";
    case TokenOutcome::SlowDown:
        return "slow_down";
    case TokenOutcome::AccessDenied:
        return "access_denied";
    case TokenOutcome::ExpiredToken:
        return "expired_token";
    case TokenOutcome::InvalidGrant:
        return "invalid_grant";
    }
    return "success";
}

std::optional<TokenOutcome> parse_token_outcome(std::string_view name) noexcept
{
    for (auto outcome : {TokenOutcome::Success, TokenOutcome::AuthorizationPending, TokenOutcome::SlowDown,
                         TokenOutcome::AccessDenied, TokenOutcome::ExpiredToken, TokenOutcome::InvalidGrant}) {
        if (token_outcome_name(outcome) == name) return outcome;
    }
    return std::nullopt;
}

IdentityStandIn::IdentityStandIn(IdentityOptions options) : options_(std::move(options)) {}

void IdentityStandIn::set_origin(std::string origin)
{
    origin_ = std::move(origin);
}

std::string IdentityStandIn::issuer() const
{
    return origin_ + "/realms/" + options_.realm;
}

void IdentityStandIn::queue_token_outcome(TokenOutcome outcome)
{
    outcomes_.push_back(outcome);
}

void IdentityStandIn::set_user(UserClaims user)
{
    options_.user = std::move(user);
    if (changed_) changed_();
}

json::object IdentityStandIn::saved() const
{
    json::array tokens;
    for (const auto& token : refresh_tokens_) tokens.emplace_back(token);
    return json::object{{"signing_secret", options_.signing_secret},
                        {"user", json::object{{"sub", options_.user.sub},
                                              {"preferred_username", options_.user.preferred_username},
                                              {"email", options_.user.email},
                                              {"name", options_.user.name}}},
                        {"refresh_tokens", std::move(tokens)}};
}

void IdentityStandIn::restore(const json::object& saved)
{
    // Read whole before anything is taken: a document that fails halfway
    // leaves the state as it was.
    const json::object& user = saved.at("user").as_object();
    UserClaims claims{.sub = std::string(user.at("sub").as_string()),
                      .preferred_username = std::string(user.at("preferred_username").as_string()),
                      .email = std::string(user.at("email").as_string()),
                      .name = std::string(user.at("name").as_string())};
    std::set<std::string> tokens;
    for (const auto& token : saved.at("refresh_tokens").as_array()) tokens.emplace(token.as_string());
    std::string secret(saved.at("signing_secret").as_string());
    if (secret.empty()) throw std::invalid_argument("empty signing secret");
    options_.signing_secret = std::move(secret);
    options_.user = std::move(claims);
    refresh_tokens_ = std::move(tokens);
}

void IdentityStandIn::use_random_signing_secret()
{
    options_.signing_secret = common::random_chars(48, TOKEN_ALPHABET);
}

void IdentityStandIn::set_device_timing(std::int64_t poll_interval, std::int64_t expires_in)
{
    options_.poll_interval = poll_interval;
    options_.device_expires_in = expires_in;
}

void IdentityStandIn::set_access_lifetime(std::chrono::seconds lifetime)
{
    options_.access_lifetime = lifetime;
}

void IdentityStandIn::set_approval(bool required, std::chrono::milliseconds auto_approve_after)
{
    options_.require_approval = required;
    options_.auto_approve_after = auto_approve_after;
}

bool IdentityStandIn::approve(std::string_view user_code)
{
    std::string wanted = common::upper(common::strip(user_code));
    for (auto& [code, device] : device_codes_) {
        if (device.user_code != wanted) continue;
        device.approved = true;
        return true;
    }
    return false;
}

// The page a user opens at the verification address: with the code in the
// address it signs the user in, without one it asks for the code.
web::Response IdentityStandIn::sign_in_page(const web::Request& request)
{
    auto page = [](std::string_view title, std::string_view body, int status) {
        return web::Response::text("<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + std::string(title) +
                                       "</title></head>\n<body><h1>" + std::string(title) + "</h1>\n" +
                                       std::string(body) + "\n</body></html>\n",
                                   status, "text/html; charset=utf-8");
    };
    auto code = request.query("user_code");
    if (!code || common::strip(*code).empty()) {
        return page("Sign in to Plimo",
                    "<form method=\"get\"><label>Code <input name=\"user_code\" autofocus></label> "
                    "<button type=\"submit\">Sign in</button></form>",
                    200);
    }
    if (!approve(*code)) return page("Unknown code", "<p>This code is unknown or has expired.</p>", 404);
    return page("Signed in", "<p>You are signed in. You can close this tab and return to Plimo.</p>", 200);
}

std::string IdentityStandIn::mint_access_token() const
{
    const auto now = static_cast<std::int64_t>(common::time_seconds());
    json::object claims{{"exp", now + options_.access_lifetime.count()},
                        {"iat", now},
                        {"jti", common::uuid4()},
                        {"iss", issuer()},
                        {"aud", "account"},
                        {"sub", options_.user.sub},
                        {"typ", "Bearer"},
                        {"azp", "account"},
                        {"scope", "openid offline_access email profile"},
                        {"preferred_username", options_.user.preferred_username},
                        {"email", options_.user.email},
                        {"name", options_.user.name}};
    return sign_hs256(claims, options_.signing_secret);
}

std::optional<json::object> IdentityStandIn::verify(std::string_view token) const
{
    auto claims = verify_hs256(token, options_.signing_secret);
    if (!claims) return std::nullopt;
    const auto* exp = claims->if_contains("exp");
    if (!exp || !exp->is_int64() || exp->as_int64() <= static_cast<std::int64_t>(common::time_seconds()))
        return std::nullopt;
    return claims;
}

web::Response IdentityStandIn::issue_tokens()
{
    std::string refresh = common::random_chars(48, TOKEN_ALPHABET);
    refresh_tokens_.insert(refresh);
    if (changed_) changed_();
    return web::Response::json(json::object{{"access_token", mint_access_token()},
                                            {"expires_in", options_.access_lifetime.count()},
                                            {"refresh_expires_in", REFRESH_LIFETIME},
                                            {"refresh_token", refresh},
                                            {"token_type", "Bearer"},
                                            {"not-before-policy", 0},
                                            {"scope", "openid offline_access email profile"}});
}

web::Response IdentityStandIn::token_answer(std::string_view grant_type, const std::map<std::string, std::string>& form)
{
    const bool device_grant = grant_type == "urn:ietf:params:oauth:grant-type:device_code";
    if (device_grant) {
        if (!device_codes_.contains(field(form, "device_code")))
            return oauth_error("invalid_grant", "Device code not valid");
    } else if (grant_type == "refresh_token") {
        if (!refresh_tokens_.contains(field(form, "refresh_token")))
            return oauth_error("invalid_grant", "Invalid refresh token");
    } else {
        return oauth_error("unsupported_grant_type", "Unsupported grant_type");
    }
    TokenOutcome outcome = TokenOutcome::Success;
    if (!outcomes_.empty()) {
        outcome = outcomes_.front();
        outcomes_.pop_front();
    } else if (device_grant && options_.require_approval) {
        const DeviceCode& device = device_codes_.at(field(form, "device_code"));
        if (!device.approved && std::chrono::steady_clock::now() - device.issued < options_.auto_approve_after)
            outcome = TokenOutcome::AuthorizationPending;
    }
    switch (outcome) {
    case TokenOutcome::Success:
        // A device code is good for one sign-in.
        if (grant_type != "refresh_token") device_codes_.erase(field(form, "device_code"));
        return issue_tokens();
    case TokenOutcome::AuthorizationPending:
        return oauth_error("authorization_pending", "The authorization request is still pending");
    case TokenOutcome::SlowDown:
        return oauth_error("slow_down", "Slow down");
    case TokenOutcome::AccessDenied:
        device_codes_.erase(field(form, "device_code"));
        return oauth_error("access_denied", "The end user denied the authorization request");
    case TokenOutcome::ExpiredToken:
        device_codes_.erase(field(form, "device_code"));
        return oauth_error("expired_token", "The device code has expired");
    case TokenOutcome::InvalidGrant:
        return oauth_error("invalid_grant", "Invalid grant");
    }
    return oauth_error("server_error", "unreachable");
}

void IdentityStandIn::add_routes(web::App& app)
{
    const std::string realm = "/realms/" + options_.realm;
    const web::RouteOptions pub{.access = web::Access::Public};

    app.add_route(
        web::Method::Post, realm + std::string(DEVICE_PATH),
        [this](web::Request& request) -> asio::awaitable<web::Response> {
            auto form = parse_form(request.body);
            if (field(form, "client_id").empty())
                co_return oauth_error("invalid_client", "Missing client_id", 401);
            std::string device_code = common::random_chars(40, TOKEN_ALPHABET);
            std::string user_code = common::random_chars(4, CLIENT_ALPHABET) + "-" +
                                    common::random_chars(4, CLIENT_ALPHABET);
            device_codes_[device_code] = DeviceCode{.user_code = user_code, .issued = std::chrono::steady_clock::now()};
            std::string uri = issuer() + std::string(VERIFICATION_PATH);
            co_return web::Response::json(json::object{{"device_code", device_code},
                                                       {"user_code", user_code},
                                                       {"verification_uri", uri},
                                                       {"verification_uri_complete", uri + "?user_code=" + user_code},
                                                       {"expires_in", options_.device_expires_in},
                                                       {"interval", options_.poll_interval}});
        },
        pub);

    app.add_route(
        web::Method::Post, realm + std::string(TOKEN_PATH),
        [this](web::Request& request) -> asio::awaitable<web::Response> {
            auto form = parse_form(request.body);
            co_return token_answer(field(form, "grant_type"), form);
        },
        pub);

    app.add_route(
        web::Method::Get, realm + std::string(VERIFICATION_PATH),
        [this](web::Request& request) -> asio::awaitable<web::Response> { co_return sign_in_page(request); }, pub);

    app.add_route(
        web::Method::Get, realm + std::string(USERINFO_PATH),
        [this](web::Request& request) -> asio::awaitable<web::Response> {
            auto claims = verify(bearer_of(request));
            if (!claims) co_return oauth_error("invalid_token", "Token verification failed", 401);
            json::object info{{"sub", (*claims)["sub"]}, {"email_verified", true}};
            for (const char* name : {"name", "preferred_username", "email"}) {
                if (const auto* v = claims->if_contains(name)) info[name] = *v;
            }
            co_return web::Response::json(info);
        },
        pub);

    app.add_route(
        web::Method::Get, realm + "/.well-known/openid-configuration",
        [this](web::Request&) -> asio::awaitable<web::Response> {
            std::string base = issuer();
            co_return web::Response::json(json::object{
                {"issuer", base},
                {"device_authorization_endpoint", base + std::string(DEVICE_PATH)},
                {"token_endpoint", base + std::string(TOKEN_PATH)},
                {"userinfo_endpoint", base + std::string(USERINFO_PATH)},
                {"grant_types_supported",
                 json::array{"refresh_token", "urn:ietf:params:oauth:grant-type:device_code"}},
                {"id_token_signing_alg_values_supported", json::array{"HS256"}}});
        },
        pub);
}

} // namespace plimo::stand_ins
