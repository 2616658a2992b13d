// The public content site: the maker's news and the newest release, two
// JSON documents the backend fetches for the page.
#pragma once

#include <string>

#include "quorv_ai_agent_vyn/web/http/app.hpp"

namespace plimo::stand_ins {

namespace web = quorv_ai_agent_vyn::web;

/// GET /api/news and GET /api/version, each with Cache-Control and an ETag;
/// an If-None-Match equal to the ETag is answered 304. Queries are ignored.
/// Stateless: the documents are fixed (scripted answers replace them).
class ContentSite {
public:
    /// The version document names this release.
    static constexpr const char* NEWEST_VERSION = "0.4.2";

    void add_routes(web::App& app) const;

    /// The two documents' texts, as served.
    static const std::string& news_document();
    static const std::string& version_document();
};

} // namespace plimo::stand_ins
