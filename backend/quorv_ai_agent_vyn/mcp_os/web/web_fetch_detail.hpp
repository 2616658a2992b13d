// What WebFetch and Download share: their limits, the pooled web client and
// the streamed GET that follows redirects hop by hop behind the guard.
// Exposed for the tests and the benchmark.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/net/http_client.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/address_guard.hpp"

namespace quorv_ai_agent_vyn::mcp_os::web_detail {

inline constexpr std::int64_t MAX_DOWNLOAD_BYTES = 2097152;
inline constexpr std::int64_t MAX_RETURN_CHARS = 100000;
inline constexpr double DEFAULT_TIMEOUT = 30.0;
inline constexpr double MAX_TIMEOUT = 120.0;
inline constexpr std::size_t MAX_REDIRECTS = 5;
inline constexpr std::string_view USER_AGENT = "vyn-web-fetch/0.1 (+quorv-ai-agent-vyn)";

/// One HTTP client on an event loop of its own, built on first use (a
/// failed build is tried again at the next use) and kept from then on.
/// client() takes no lock once the client exists. Thread-safe.
class WebClientPool {
public:
    /// `before_build` runs before each build attempt; what it throws fails
    /// that attempt (tests).
    explicit WebClientPool(common::TlsOptions tls = {}, std::function<void()> before_build = {});
    ~WebClientPool();

    WebClientPool(const WebClientPool&) = delete;
    WebClientPool& operator=(const WebClientPool&) = delete;

    common::HttpClient& client();
    common::EventLoop& loop() { return loop_; }
    /// Clients built so far (at most one).
    std::size_t builds() const { return builds_.load(); }

private:
    common::EventLoop loop_;
    common::TlsOptions tls_;
    std::function<void()> before_build_;
    std::mutex lock_;
    std::unique_ptr<common::HttpClient> owned_;
    std::atomic<common::HttpClient*> client_{nullptr};
    std::atomic<std::size_t> builds_{0};
};

/// The process's pool, which both tools use; it lives until the process
/// ends.
WebClientPool& web_client_pool();

/// Extra trusted CAs of the process's pool; only before its first use
/// (tests).
void set_pool_tls_for_tests(common::TlsOptions tls);

/// A redirect target the guard refused: what() is the reason.
class GuardRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// More than MAX_REDIRECTS redirects.
class TooManyRedirects : public std::runtime_error {
public:
    TooManyRedirects() : std::runtime_error("too many redirects") {}
};

/// What one GET gave.
struct FetchOutcome {
    int status = 0;
    std::string final_url;
    std::string ctype;
    /// The Content-Type's charset parameter, as written.
    std::string charset;
    std::string body;
    bool truncated = false;
};

/// GET `url`, whose guard verdict `first` the caller already has, through
/// `pool`, with `timeout` seconds for each phase; each redirect target is
/// resolved against the current URL, put in its request form and guarded
/// before anything is sent to it. The body is read up to `max_bytes`
/// decoded bytes; one more marks it truncated and ends the transfer.
/// Throws GuardRefusal, TooManyRedirects and the client's HttpError.
FetchOutcome stream_get(WebClientPool& pool, const std::string& url, HopPlan first, double timeout,
                        std::int64_t max_bytes, const common::HttpHeaders& headers);

/// `text` without NUL characters.
[[nodiscard]] std::string strip_nul(std::string_view text);

} // namespace quorv_ai_agent_vyn::mcp_os::web_detail
