#include "stand_ins/router/recorder.hpp"

#include <algorithm>

#include <boost/json/array.hpp>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"

namespace plimo::stand_ins {

namespace common = quorv_ai_agent_vyn::common;

std::string_view service_name(Service service) noexcept
{
    switch (service) {
    case Service::Router: return "router";
    case Service::Identity: return "identity";
    case Service::Content: return "content";
    case Service::Hub: return "hub";
    }
    return "router";
}

std::optional<Service> parse_service(std::string_view name) noexcept
{
    if (name == "router") return Service::Router;
    if (name == "identity") return Service::Identity;
    if (name == "content") return Service::Content;
    if (name == "hub") return Service::Hub;
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    auto found = web::find_header(headers, name);
    if (!found) return std::nullopt;
    return std::string(*found);
}

std::vector<std::pair<std::string, std::string>> RecordedRequest::query_items() const
{
    std::vector<std::pair<std::string, std::string>> items;
    std::string_view rest = query;
    while (!rest.empty()) {
        std::size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        items.emplace_back(web::percent_decode(pair.substr(0, eq), web::PlusSign::Blank),
                           web::percent_decode(value, web::PlusSign::Blank));
    }
    return items;
}

boost::json::value RecordedRequest::json() const
{
    if (body.empty()) return nullptr;
    try {
        return common::loads(body);
    } catch (const common::JsonDecodeError&) {
        return nullptr;
    }
}

boost::json::object RecordedRequest::to_json() const
{
    boost::json::array fields;
    for (const auto& [name, value] : headers) fields.push_back(boost::json::array{name, value});
    return {{"service", service_name(service)}, {"method", method}, {"path", path}, {"query", query},
            {"headers", std::move(fields)}, {"body", body}};
}

void Recorder::add(RecordedRequest request)
{
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    changed_.notify_all();
}

void Recorder::add(RecordedFrame frame)
{
    {
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(frame));
    }
    changed_.notify_all();
}

void Recorder::add(RecordedClose close)
{
    {
        std::lock_guard lock(mutex_);
        closes_.push_back(std::move(close));
    }
    changed_.notify_all();
}

std::vector<RecordedClose> Recorder::closes() const
{
    std::lock_guard lock(mutex_);
    return closes_;
}

bool Recorder::wait_for_closes(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return closes_.size() >= count; });
}

std::vector<RecordedRequest> Recorder::requests(std::optional<Service> service) const
{
    std::lock_guard lock(mutex_);
    if (!service) return requests_;
    std::vector<RecordedRequest> out;
    std::copy_if(requests_.begin(), requests_.end(), std::back_inserter(out),
                 [&](const RecordedRequest& r) { return r.service == *service; });
    return out;
}

std::vector<RecordedFrame> Recorder::frames() const
{
    std::lock_guard lock(mutex_);
    return frames_;
}

void Recorder::clear()
{
    std::lock_guard lock(mutex_);
    requests_.clear();
    frames_.clear();
    closes_.clear();
}

bool Recorder::wait_for_request(const std::function<bool(const RecordedRequest&)>& pred,
                                std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return std::any_of(requests_.begin(), requests_.end(), pred); });
}

bool Recorder::wait_for_frames(std::string_view type, std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        auto n = std::count_if(frames_.begin(), frames_.end(), [&](const RecordedFrame& f) {
            const auto* t = f.frame.if_contains("type");
            return t && t->is_string() && t->as_string() == type;
        });
        return static_cast<std::size_t>(n) >= count;
    });
}

} // namespace plimo::stand_ins
