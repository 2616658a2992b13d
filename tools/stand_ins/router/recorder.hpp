// What the stand-ins received: every HTTP request and every tunnel frame, kept
// for the tests to inspect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/web/http/http.hpp"

namespace plimo::stand_ins {

namespace web = quorv_ai_agent_vyn::web;

enum class Service { Router, Identity, Content, Hub };

/// "router", "identity", "content" or "hub".
std::string_view service_name(Service service) noexcept;
std::optional<Service> parse_service(std::string_view name) noexcept;

struct RecordedRequest {
    Service service = Service::Router;
    std::string method;
    /// Percent-decoded.
    std::string path;
    /// As received, without "?".
    std::string query;
    web::Headers headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    /// The query's items, decoded as form fields, in order.
    std::vector<std::pair<std::string, std::string>> query_items() const;
    /// The body parsed as JSON; null when it is empty or not JSON.
    boost::json::value json() const;
    /// The record as JSON: {service, method, path, query, headers: [[n, v]...], body}.
    boost::json::object to_json() const;
};

struct RecordedFrame {
    std::string connection_id;
    boost::json::object frame;
};

/// How a tunnel connection ended, as the client closed it (code 1006 when no
/// close frame arrived).
struct RecordedClose {
    std::string connection_id;
    std::uint16_t code = 1006;
    std::string reason;
};

/// Requests and frames in arrival order. Thread-safe: the loop adds, tests
/// read and wait from their own threads.
class Recorder {
public:
    void add(RecordedRequest request);
    void add(RecordedFrame frame);
    void add(RecordedClose close);
    std::vector<RecordedRequest> requests(std::optional<Service> service = {}) const;
    std::vector<RecordedFrame> frames() const;
    std::vector<RecordedClose> closes() const;
    void clear();

    /// Waits until some recorded request satisfies `pred`, for at most
    /// `timeout`; true when one did.
    bool wait_for_request(const std::function<bool(const RecordedRequest&)>& pred,
                          std::chrono::milliseconds timeout) const;
    /// Waits until at least `count` frames of `type` have been received.
    bool wait_for_frames(std::string_view type, std::size_t count, std::chrono::milliseconds timeout) const;
    /// Waits until at least `count` tunnel connections have ended.
    bool wait_for_closes(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedRequest> requests_;
    std::vector<RecordedFrame> frames_;
    std::vector<RecordedClose> closes_;
};

} // namespace plimo::stand_ins
