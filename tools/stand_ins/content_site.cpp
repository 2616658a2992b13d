#include "stand_ins/content_site.hpp"

#include <chrono>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace plimo::stand_ins {

namespace json = boost::json;
namespace common = quorv_ai_agent_vyn::common;

namespace {

web::Handler document(const std::string& text, std::string etag)
{
    return [&text, etag = std::move(etag)](web::Request& request) -> web::asio::awaitable<web::Response> {
        web::Response r;
        if (auto inm = request.header("if-none-match"); inm && common::strip_view(*inm) == etag) {
            r.status = 304;
        } else {
            r.body = text;
            r.headers.emplace_back("Content-Type", "application/json");
        }
        r.headers.emplace_back("Cache-Control", "public, max-age=300");
        r.headers.emplace_back("ETag", etag);
        co_return r;
    };
}

/// A UTC time `offset` away from now, in the site's ISO form. The page shows
/// an item only within 30 days of its publication and before it expires, so
/// the default item is dated from the stand-in's start, not a fixed day.
std::string iso_from_now(std::chrono::hours offset)
{
    return common::isoformat(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + offset));
}

} // namespace

const std::string& ContentSite::news_document()
{
    static const std::string text = common::dumps(json::object{
        {"items",
         json::array{json::object{{"id", "welcome"},
                                  {"status", "active"},
                                  {"published_at", iso_from_now(std::chrono::hours(-24))},
                                  {"expires_at", iso_from_now(std::chrono::hours(24 * 365))},
                                  {"title", json::object{{"en", "Welcome"}, {"ru", "Добро пожаловать"}}},
                                  {"body", json::object{{"en", "Plimo is here."}, {"ru", "Plimo уже здесь."}}},
                                  {"link", "https://plimo.app/news/welcome"}}}}});
    return text;
}

const std::string& ContentSite::version_document()
{
    static const std::string text = common::dumps(json::object{{"version", NEWEST_VERSION}});
    return text;
}

void ContentSite::add_routes(web::App& app) const
{
    const web::RouteOptions open{.access = web::Access::Public};
    app.add_route(web::Method::Get, "/api/news", document(news_document(), "\"news-1\""), open);
    app.add_route(web::Method::Get, "/api/version", document(version_document(), "\"version-1\""), open);
}

} // namespace plimo::stand_ins
