// The backend's sign-in: OpenID Connect with the OAuth 2.0 device
// authorization grant against one identity provider realm.
//
// The backend process is the OAuth client. It asks the identity provider for
// a device code, hands the link and the user code to the page, polls the
// token endpoint until the user approves in any browser, then keeps the
// access token fresh in memory and tells the workspace hub about every new
// token. The refresh token lives in the desktop's credential store and the
// signed-in user in the sign-in file "oidc.json" of the state directory, so a
// restart signs the user in again without a new device flow.
//
// Secrets stay inside: the access token is held in memory only, the refresh
// token goes only to the credential store, the device code only to the
// identity provider; none of them is logged, put in an error text, a status
// answer or a file. They travel only to an https identity provider (or http
// on this machine).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/system/credential_store.hpp"
#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"

namespace quorv_ai_agent_vyn::common {
class Clock;
class HttpClient;
class WorkerPool;
} // namespace quorv_ai_agent_vyn::common

namespace quorv_ai_agent_vyn::auth {

/// The built-in identity provider realm (its issuer address); every endpoint
/// address is this address followed by an endpoint path.
inline constexpr std::string_view KEYCLOAK_ISSUER = "https://auth.plimo.app/realms/plimo";
/// The environment variable that replaces KEYCLOAK_ISSUER for a deployment
/// or a local run against the stand-in identity provider.
inline constexpr std::string_view KEYCLOAK_ISSUER_ENV = "PLIMO_IDENTITY_ISSUER";
/// A public client: no client secret exists.
inline constexpr std::string_view OIDC_CLIENT_ID = "account";
/// offline_access asks for a refresh token that outlives the browser sign-in.
inline constexpr std::string_view DEVICE_SCOPE = "openid offline_access email profile";
inline constexpr std::int64_t DEFAULT_POLL_INTERVAL_SECONDS = 5;
inline constexpr std::int64_t DEFAULT_DEVICE_EXPIRES_SECONDS = 600;
/// A refresh is due once the access token expires within this many seconds.
inline constexpr std::int64_t REFRESH_LEEWAY_SECONDS = 60;
inline constexpr std::string_view AUTH_STATE_FILE = "oidc.json";
/// Every phase of a request to the identity provider.
inline constexpr std::int64_t HTTP_TIMEOUT_SECONDS = 30;

/// The issuer in force when the constructor is given none: the value of
/// KEYCLOAK_ISSUER_ENV (trimmed) when set and not blank, else KEYCLOAK_ISSUER.
[[nodiscard]] std::string keycloak_issuer();

/// The post-sign-in callback: no arguments, run in the background after a
/// sign-in and after every refresh; it reads the token with bearer_token().
using AuthCallback = std::function<boost::asio::awaitable<void>()>;

/// One started device flow, as the device authorization endpoint answered.
/// `device_code` never leaves the backend.
struct DeviceStart {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::string verification_uri_complete;
    std::int64_t expires_in = 0; ///< seconds
    std::int64_t interval = 0;   ///< seconds between polls
};

/// The sign-in status as the page and the hub see it; built anew per query.
struct AuthStatus {
    /// An access token is held and has not expired.
    bool authenticated = false;
    boost::json::object user;
    /// Expiry of the access token, seconds since the Unix epoch; 0.0 when
    /// none was ever held.
    double expires_at = 0.0;
    /// While a device flow runs: "verification_uri_complete",
    /// "verification_uri" and "user_code" (text values); otherwise empty.
    boost::json::object login;
    std::string error;
};

/// The claims of a JWT's payload, read without any signature check (the
/// router that receives the token checks it); an empty object on any failure.
[[nodiscard]] boost::json::object decode_jwt_payload(std::string_view token);

/// A sign-in failure with the system's own message ("keycloak device start
/// failed: 502 ...", "keycloak refresh failed: invalid_grant", ...).
class AuthError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The identity provider's address would send secrets over the network in
/// the clear (not https, and not http to a loopback host); refused before
/// any request.
class InsecureIssuerError : public AuthError {
public:
    using AuthError::AuthError;
};

struct OidcProviderOptions {
    /// Empty: keycloak_issuer(). Trailing "/" are removed.
    std::string issuer;
    /// Empty: OIDC_CLIENT_ID. Trimmed.
    std::string client_id;
    /// Empty: DEVICE_SCOPE. Trimmed.
    std::string scope;
    AuthCallback on_auth;
    /// Where the refresh token is kept. Empty: the Secret Service.
    std::shared_ptr<common::CredentialStore> credentials;
    /// Waits and times (poll interval and deadline, refresh period, token
    /// expiry). Null: common::system_clock(). Must outlive the provider.
    common::Clock* clock = nullptr;
};

/// The one sign-in of the backend process. Loop-only: every member runs on
/// the loop executor given at creation. Background tasks (the device-flow
/// poll, the refresh loop, the post-sign-in notification) keep the provider
/// alive until they end; close() ends them.
///
/// Locks: `lock_` guards the tokens, the user, the flow and every write of
/// the persisted state; `refresh_lock_` makes refresh single-flight and is
/// always taken before `lock_`. A member whose name ends in `_locked`
/// expects `lock_` held by its caller.
class OidcProvider : public std::enable_shared_from_this<OidcProvider> {
public:
    /// Performs no I/O. Credential-store calls run on `pool`.
    static std::shared_ptr<OidcProvider> create(boost::asio::any_io_executor loop, common::WorkerPool& pool,
                                                OidcProviderOptions options = {});
    ~OidcProvider();
    OidcProvider(const OidcProvider&) = delete;
    OidcProvider& operator=(const OidcProvider&) = delete;

    [[nodiscard]] const std::string& issuer() const noexcept { return issuer_; }
    [[nodiscard]] const std::string& client_id() const noexcept { return client_id_; }
    [[nodiscard]] const std::string& scope() const noexcept { return scope_; }

    /// state_dir()/oidc.json, computed at every call.
    [[nodiscard]] std::filesystem::path state_path() const;
    /// No I/O, never fails.
    [[nodiscard]] AuthStatus status() const;
    [[nodiscard]] bool has_login_in_progress() const noexcept { return flow_.has_value(); }
    /// The access token while it is valid, else "" (anonymous). Never
    /// starts a refresh.
    [[nodiscard]] std::string bearer_token() const;
    [[nodiscard]] bool has_refresh_token() const noexcept { return !refresh_token_.empty(); }

    /// Begins a device flow (stopping a running one) and returns as soon as
    /// the device authorization answer is in; polling goes on in the
    /// background. Throws AuthError, InsecureIssuerError, common::HttpError,
    /// common::JsonDecodeError or a conversion error; no flow runs then.
    boost::asio::awaitable<DeviceStart> start_login();
    /// Refreshes the access token first when it is due (the silent sign-in
    /// after a restart), then returns status(). Only a cancellation passes.
    boost::asio::awaitable<AuthStatus> status_once();
    /// Ends the sign-in and any flow and persists the empty state; never
    /// waits for a refresh or notification in flight, and a token answer
    /// that arrives after it applies nothing.
    boost::asio::awaitable<void> logout();
    /// Restores a sign-in kept by an earlier run (refresh token and user; no
    /// access token). Logs storage and syntax failures itself; throws
    /// AuthError for a file that is not UTF-8 or not a JSON object, or whose
    /// "user" is not an object.
    boost::asio::awaitable<void> load_persisted();
    /// Stops the flow, cancels the refresh and notification tasks without
    /// waiting, closes the HTTP client. Tokens and user stay; nothing is
    /// persisted.
    boost::asio::awaitable<void> close();

    struct Task;

private:
    OidcProvider(boost::asio::any_io_executor loop, common::WorkerPool& pool, OidcProviderOptions options);

    using Form = std::vector<std::pair<std::string, std::string>>;

    bool needs_refresh() const;
    void check_issuer() const;
    boost::asio::awaitable<DeviceStart> request_device_code();
    boost::asio::awaitable<boost::json::value> token_request(Form form);
    boost::asio::awaitable<void> poll_loop(DeviceStart flow, std::uint64_t epoch, Task* self_task);
    boost::asio::awaitable<void> cancel_flow_locked();
    boost::asio::awaitable<void> persist_locked();
    /// False when a logout since `epoch` made the answer stale: nothing applied.
    boost::asio::awaitable<bool> apply_token(const boost::json::object& data, std::uint64_t epoch);
    boost::asio::awaitable<bool> refresh();
    boost::asio::awaitable<void> refresh_safe();
    void schedule_refresh_task();
    boost::asio::awaitable<void> refresh_loop(Task* self_task);
    void schedule_notify();
    boost::asio::awaitable<void> notify_auth();
    /// Runs `body` as the background task `task` on the loop; the task
    /// holds the provider until it ends.
    void start_task(const std::shared_ptr<Task>& task, boost::asio::awaitable<void> body, std::string_view name);

    boost::asio::any_io_executor loop_;
    common::WorkerPool& pool_;
    common::Clock& clock_;
    std::shared_ptr<common::CredentialStore> store_;
    std::string issuer_;
    std::string client_id_;
    std::string scope_;
    AuthCallback on_auth_;
    std::unique_ptr<common::HttpClient> http_;
    std::string access_token_;
    std::string refresh_token_;
    double token_expires_at_ = 0.0;
    boost::json::object user_;
    common::AsyncMutex lock_;
    common::AsyncMutex refresh_lock_;
    std::optional<DeviceStart> flow_;
    std::shared_ptr<Task> poll_task_;
    std::shared_ptr<Task> refresh_task_;
    std::shared_ptr<Task> notify_task_;
    common::AsyncEvent stop_;
    std::string last_error_;
    /// Raised by logout (under lock_): a token answer requested before it
    /// finds a different value and applies nothing, so sign-out wins.
    std::uint64_t epoch_ = 0;
    /// Set by close(): no refresh loop starts afterwards.
    bool closed_ = false;
};

} // namespace quorv_ai_agent_vyn::auth
