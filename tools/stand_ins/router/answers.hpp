// Scripted HTTP answers and delays: what a stand-in says instead of its own
// answer, and how long it waits first.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <map>

#include "quorv_ai_agent_vyn/web/http/http.hpp"
#include "stand_ins/router/recorder.hpp"

namespace plimo::stand_ins {

/// One answer given once, instead of the stand-in's own, to the next request
/// that matches.
struct ScriptedAnswer {
    Service service = Service::Router;
    /// Empty: any method.
    std::string method;
    /// The decoded request path it answers (the WebSocket upgrade path
    /// included: an answer there refuses the upgrade).
    std::string path;
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    web::Headers headers;
    /// Waited before answering.
    std::chrono::milliseconds delay{0};
    /// The body goes out gzip-compressed, with "Content-Encoding: gzip".
    bool gzip = false;

    web::Response to_response() const;
};

/// Loop-only.
class AnswerBook {
public:
    void queue(ScriptedAnswer answer);
    /// Every request of `method` (empty: any) on `path` waits `delay` first;
    /// zero removes the delay.
    void set_delay(Service service, std::string method, std::string path, std::chrono::milliseconds delay);
    /// Takes the oldest queued answer that matches.
    std::optional<ScriptedAnswer> take(Service service, std::string_view method, std::string_view path);
    std::chrono::milliseconds delay_for(Service service, std::string_view method, std::string_view path) const;

private:
    std::deque<ScriptedAnswer> answers_;
    std::map<std::tuple<Service, std::string, std::string>, std::chrono::milliseconds> delays_;
};

} // namespace plimo::stand_ins
