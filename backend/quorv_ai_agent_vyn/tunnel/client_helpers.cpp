// The tunnel's stateless helpers: addresses, token subject, the persistence
// flag, the close classification and the frame encoder.
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

#include <cstdlib>

#include "quorv_ai_agent_vyn/auth/provider.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/common/net/ws_client.hpp"

namespace quorv_ai_agent_vyn::tunnel {

namespace {

// An address split as RFC 3986 splits it; nothing is validated, so any text
// gives a result.
struct SplitUrl {
    std::string scheme; // lower-cased; "" when none
    std::string netloc; // as written
    std::string path;   // without the last segment's ";parameters"
};

bool is_scheme_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-'
        || c == '.';
}

SplitUrl split_url(std::string_view url)
{
    SplitUrl out;
    if (auto colon = url.find(':'); colon != std::string_view::npos && colon > 0
        && ((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z'))) {
        bool all = true;
        for (char c : url.substr(0, colon))
            all = all && is_scheme_char(c);
        if (all) {
            for (char c : url.substr(0, colon))
                out.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            url.remove_prefix(colon + 1);
        }
    }
    if (url.starts_with("//")) {
        url.remove_prefix(2);
        auto end = url.find_first_of("/?#");
        out.netloc = std::string(url.substr(0, end));
        url.remove_prefix(end == std::string_view::npos ? url.size() : end);
    }
    auto end = url.find_first_of("?#");
    std::string_view path = url.substr(0, end);
    // Parameters belong to the last segment only.
    auto last_slash = path.rfind('/');
    auto semi = path.find(';', last_slash == std::string_view::npos ? 0 : last_slash);
    out.path = std::string(path.substr(0, semi));
    return out;
}

} // namespace

std::string http_base(std::string_view router_url)
{
    SplitUrl u = split_url(router_url);
    std::string scheme = u.scheme.empty() ? "http" : u.scheme;
    if (scheme == "ws")
        scheme = "http";
    else if (scheme == "wss")
        scheme = "https";
    return scheme + "://" + u.netloc;
}

std::string ws_url(std::string_view router_url)
{
    SplitUrl u = split_url(router_url);
    std::string scheme = u.scheme.empty() ? "http" : u.scheme;
    if (scheme == "http")
        scheme = "ws";
    else if (scheme == "https")
        scheme = "wss";
    std::string path = u.path;
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return scheme + "://" + u.netloc + path + "/ws/tunnel";
}

RouterHost router_host(std::string_view router_url)
{
    SplitUrl u = split_url(router_url);
    std::string_view hostport = u.netloc;
    if (auto at = hostport.rfind('@'); at != std::string_view::npos)
        hostport.remove_prefix(at + 1);
    RouterHost out;
    std::string_view host = hostport;
    std::string_view port;
    if (hostport.starts_with('[')) {
        auto close = hostport.find(']');
        host = hostport.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
        if (close != std::string_view::npos && hostport.substr(close + 1).starts_with(':'))
            port = hostport.substr(close + 2);
    } else if (auto colon = hostport.find(':'); colon != std::string_view::npos) {
        host = hostport.substr(0, colon);
        port = hostport.substr(colon + 1);
    }
    out.host = common::lower(host);
    if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos)
        out.port = std::atoi(std::string(port).c_str());
    return out;
}

std::string jwt_sub(std::string_view token)
{
    try {
        boost::json::object claims = auth::decode_jwt_payload(common::strip_view(token));
        return common::member_text(claims, "sub", {.blank = common::Blank::strip});
    } catch (const std::exception&) {
        return {};
    }
}

bool persist_enabled()
{
    const char* raw = std::getenv("PLIMO_PERSIST_TUNNEL_TASKS");
    const std::string v = common::lower(common::strip_view(raw ? raw : ""));
    return v == "1" || v == "true" || v == "yes" || v == "on";
}

bool looks_like_affinity_poison(std::string_view error_text)
{
    static constexpr std::string_view MARKERS[] = {
        "502", "503", "bad gateway", "service unavailable", "1012", "service restart", "1013", "try again later",
        "multiple cookies exist",
    };
    const std::string text = common::lower(error_text);
    for (auto marker : MARKERS)
        if (text.find(marker) != std::string::npos)
            return true;
    return false;
}

std::string_view disposition_name(CloseDisposition d) noexcept
{
    switch (d) {
    case CloseDisposition::Normal:
        return "normal";
    case CloseDisposition::Affinity:
        return "affinity";
    case CloseDisposition::Backoff:
        return "backoff";
    }
    return "backoff";
}

CloseDisposition classify_close(std::optional<int> close_code, std::string_view error_text)
{
    const int code = close_code.value_or(0);
    if (code == 1000 || code == 1001)
        return CloseDisposition::Normal;
    if (code == 1012 || code == 1013)
        return CloseDisposition::Affinity;
    return looks_like_affinity_poison(error_text) ? CloseDisposition::Affinity : CloseDisposition::Backoff;
}

CloseDisposition classify_close(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const common::WsClosedError& e) {
        return classify_close(e.code(), e.what());
    } catch (const std::exception& e) {
        return classify_close(std::nullopt, e.what());
    } catch (...) {
    }
    return classify_close(std::nullopt, "");
}

std::string close_reason_text(std::string_view reason)
{
    return common::cp_truncate(reason, 200);
}

std::string encode_frame(const boost::json::value& frame)
{
    std::string out;
    common::dump_to(out, frame, {.ensure_ascii = true, .invalid_text_as_question_mark = true});
    return out;
}

} // namespace quorv_ai_agent_vyn::tunnel
