#include "stand_ins/router/answers.hpp"

#include "quorv_ai_agent_vyn/web/http/gzip.hpp"

namespace plimo::stand_ins {

web::Response ScriptedAnswer::to_response() const
{
    web::Response response;
    response.status = status;
    response.body = gzip ? web::gzip_compress(body) : body;
    if (!content_type.empty()) response.headers.emplace_back("Content-Type", content_type);
    if (gzip) response.headers.emplace_back("Content-Encoding", "gzip");
    for (const auto& header : headers) response.headers.push_back(header);
    return response;
}

void AnswerBook::queue(ScriptedAnswer answer)
{
    answers_.push_back(std::move(answer));
}

void AnswerBook::set_delay(Service service, std::string method, std::string path, std::chrono::milliseconds delay)
{
    auto key = std::make_tuple(service, std::move(method), std::move(path));
    if (delay.count() <= 0) {
        delays_.erase(key);
    } else {
        delays_[key] = delay;
    }
}

std::optional<ScriptedAnswer> AnswerBook::take(Service service, std::string_view method, std::string_view path)
{
    for (auto it = answers_.begin(); it != answers_.end(); ++it) {
        if (it->service != service || it->path != path) continue;
        if (!it->method.empty() && it->method != method) continue;
        ScriptedAnswer answer = std::move(*it);
        answers_.erase(it);
        return answer;
    }
    return std::nullopt;
}

std::chrono::milliseconds AnswerBook::delay_for(Service service, std::string_view method, std::string_view path) const
{
    for (const auto& [key, delay] : delays_) {
        const auto& [s, m, p] = key;
        if (s == service && p == path && (m.empty() || m == method)) return delay;
    }
    return std::chrono::milliseconds(0);
}

} // namespace plimo::stand_ins
