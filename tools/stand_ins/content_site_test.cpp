#include "stand_ins/content_site.hpp"

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "stand_ins/stand_ins.hpp"
#include "stand_ins/testing/stand_in_test_support.hpp"

namespace si = plimo::stand_ins;
namespace json = boost::json;
using stand_in_test::curl;
using stand_in_test::post_json;

namespace {

TEST(ContentSiteIntegration, DocumentsRevalidationAndScriptedAnswers)
{
    si::StandIns stand_ins;
    stand_ins.start();
    const std::string base = stand_ins.content_url();
    ASSERT_TRUE(base.starts_with("http://127.0.0.1:"));

    auto news = curl({"-i", base + "/api/news?lang=en"});
    EXPECT_EQ(news.status, 200);
    EXPECT_NE(news.body.find("ETag: \"news-1\""), std::string::npos);
    EXPECT_NE(news.body.find(si::ContentSite::news_document()), std::string::npos);
    EXPECT_EQ(curl({"-H", "If-None-Match: \"news-1\"", base + "/api/news"}).status, 304);
    EXPECT_EQ(curl({base + "/api/version"}).json().at("version"), si::ContentSite::NEWEST_VERSION);

    // A scripted answer for the content site, compressed.
    auto scripted = post_json(base + "/_stand_in/answers", json::object{{"service", "content"},
                                                                        {"path", "/api/version"},
                                                                        {"json", {{"version", "9"}}},
                                                                        {"gzip", true}});
    ASSERT_EQ(scripted.status, 200) << scripted.body;
    auto packed = curl({"-i", "--compressed", base + "/api/version"});
    EXPECT_NE(packed.body.find("Content-Encoding: gzip"), std::string::npos);
    EXPECT_NE(packed.body.find(R"({"version": "9"})"), std::string::npos);
    EXPECT_EQ(stand_ins.requests(si::Service::Content).size(), 4u);
    EXPECT_EQ(stand_ins.requests(si::Service::Content).front().query, "lang=en");
}

} // namespace
