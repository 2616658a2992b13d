/*
 * Implements the header list as linear scans over one vector, with names matched by a shared
 * case-blind comparison, and supplies the texts for timeout phases and cookie conflicts.
 */
#include "quorv_ai_agent_vyn/common/net/http_errors.hpp"

#include <algorithm>
#include <cctype>

namespace quorv_ai_agent_vyn::common {

namespace {

// Sizes are compared first because this form of std::equal reads as many bytes from b as a has.
// The unsigned char parameters keep tolower's argument in its defined range.
bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

} // namespace

void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::set(std::string_view name, std::string value)
{
    // The new field goes to the end, not into the old place: setting "a" in A, B gives B, a. name
    // must not view a stored field, since erase runs before it is copied.
    erase(name);
    fields_.emplace_back(std::string(name), std::move(value));
}

std::size_t HttpHeaders::erase(std::string_view name)
{
    auto before = fields_.size();
    std::erase_if(fields_, [&](const Field& f) { return same_name(f.first, name); });
    return before - fields_.size();
}

// Returns a copy, and a present but empty value differs from nullopt.
std::optional<std::string> HttpHeaders::get(std::string_view name) const
{
    for (const auto& [n, v] : fields_)
        if (same_name(n, name))
            return v;
    return std::nullopt;
}

std::vector<std::string> HttpHeaders::get_all(std::string_view name) const
{
    std::vector<std::string> out;
    for (const auto& [n, v] : fields_)
        if (same_name(n, name))
            out.push_back(v);
    return out;
}

std::string_view phase_name(HttpPhase phase) noexcept
{
    switch (phase) {
    case HttpPhase::Connect: return "connect";
    case HttpPhase::Write: return "write";
    case HttpPhase::ReadHeaders: return "read of the response headers";
    case HttpPhase::ReadBody: return "read of the response body";
    case HttpPhase::PoolAcquire: return "pool";
    case HttpPhase::Close: return "close";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

CookieConflictError::CookieConflictError(std::string_view name)
    : HttpError(HttpErrorKind::CookieConflict, "Multiple cookies exist with name=" + std::string(name)), name_(name)
{
}

} // namespace quorv_ai_agent_vyn::common
