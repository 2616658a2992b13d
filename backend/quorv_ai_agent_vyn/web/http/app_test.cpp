/*
 * Checks routing, pattern errors, token acceptance and the text helpers that requests and
 * responses depend on. Most routing cases call `match` directly on a shared sample table; one runs
 * `dispatch` on an event loop to see which handler answers. The token tests read the generated
 * token back from the `App`, since it differs for each instance.
 */
#include "quorv_ai_agent_vyn/web/http/app.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quorv_ai_agent_vyn::web {
namespace {

Handler answer(std::string text)
{
    // `text` lives in the closure and not in the coroutine's frame, so the Handler must stay alive
    // until the coroutine ends. The route table sees to that here.
    return [text](Request&) -> asio::awaitable<Response> { co_return Response::text(text); };
}

App sample_app()
{
    App app;
    app.add_route(Method::Get, "/", answer("index"));
    app.add_route(Method::Get, "/health", answer("health"));
    app.add_route(Method::Post, "/api/fs/write", answer("write"));
    app.add_route(Method::Get, "/api/item/{id}", answer("item"));
    app.add_route(Method::Get, "/static/{path:path}", answer("static"), {.access = Access::Public});
    // The one route besides the root that ends in a slash without a parameter; it brings out the
    // redirect that adds a slash.
    app.add_route(Method::Get, "/dir/", answer("dir"));
    return app;
}

TEST(AppRoutes, MatchTable)
{
    using K = RouteMatch::Kind;
    struct Case {
        Method method;
        std::string path;
        K kind;
        // Which field this is compared with depends on `kind`. Left empty for a Found case, the
        // parameters are not checked.
        std::string extra; // params "k=v", Allow or Location
    };
    // "/api/item/" is NotFound because the id would be empty and "/api/item" has no route to
    // redirect to. "/static/" is Found, since a rest parameter may be empty.
    const Case cases[] = {
        {Method::Get, "/", K::Found, ""},
        {Method::Head, "/health", K::Found, ""},
        {Method::Post, "/health", K::MethodNotAllowed, "GET, HEAD"},
        {Method::Put, "/api/fs/write", K::MethodNotAllowed, "POST"},
        {Method::Get, "/api/fs/write", K::MethodNotAllowed, "POST"},
        {Method::Get, "/health/", K::Redirect, "/health"},
        {Method::Get, "/dir", K::Redirect, "/dir/"},
        {Method::Get, "/nowhere", K::NotFound, ""},
        {Method::Get, "/api/item/42", K::Found, "id=42"},
        {Method::Get, "/api/item/", K::NotFound, ""},
        {Method::Get, "/api/item/4/2", K::NotFound, ""},
        {Method::Get, "/static/a/b/c.js", K::Found, "path=a/b/c.js"},
        {Method::Get, "/static/", K::Found, "path="},
        {Method::Get, "/static", K::Redirect, "/static/"},
        {Method::Options, "/health", K::MethodNotAllowed, "GET, HEAD"},
    };
    App app = sample_app();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RouteMatch m = app.match(c.method, c.path);
        EXPECT_EQ(m.kind, c.kind);
        if (c.kind == K::MethodNotAllowed) {
            EXPECT_EQ(m.allow, c.extra);
        }
        if (c.kind == K::Redirect) {
            EXPECT_EQ(m.location, c.extra);
        }
        if (c.kind == K::Found && !c.extra.empty()) {
            // ASSERT stops the test here, as the next line would otherwise index into an empty
            // list.
            ASSERT_EQ(m.params.size(), 1u);
            EXPECT_EQ(m.params[0].first + "=" + m.params[0].second, c.extra);
        }
    }
}

TEST(AppRoutes, FirstMatchingRouteWins)
{
    App app;
    app.add_route(Method::Get, "/a/{x}", answer("param"));
    app.add_route(Method::Get, "/a/b", answer("literal"));
    app.add_route(Method::Post, "/a/b", answer("post"));
    asio::io_context ioc;
    Request req;
    req.method = Method::Get;
    req.path = "/a/b";
    // The routes use the default options, which require the token; without this header the answer
    // would be a 401 and no handler would run.
    req.headers.emplace_back("X-Plimo-Token", app.launch_token());
    // `dispatch` holds `req` and `app` by reference, so both must live until run() returns. The
    // future is read after run(), because nothing else drives the loop and an earlier get() would
    // block forever.
    auto fut = asio::co_spawn(ioc, app.dispatch(req), asio::use_future);
    ioc.run();
    EXPECT_EQ(fut.get().body, "param");
    // A later route with the right method still answers when an earlier one
    // matched the path only.
    EXPECT_EQ(app.match(Method::Post, "/a/b").kind, RouteMatch::Kind::Found);
}

TEST(AppRoutes, RejectsUnsupportedPatterns)
{
    // In order: no leading slash, a brace inside a longer segment, a rest parameter that is not
    // last, and an unknown parameter type.
    App app;
    EXPECT_THROW(app.add_route(Method::Get, "health", answer("")), std::invalid_argument);
    EXPECT_THROW(app.add_route(Method::Get, "/x/{id}.json", answer("")), std::invalid_argument);
    EXPECT_THROW(app.add_route(Method::Get, "/{p:path}/x", answer("")), std::invalid_argument);
    EXPECT_THROW(app.add_route(Method::Get, "/{p:int}", answer("")), std::invalid_argument);
}

TEST(HttpText, JsonBodiesAreCompactWithNonAsciiAsItself)
{
    EXPECT_EQ(Response::json_error("origin check failed", 403).body, R"({"error":"origin check failed"})");
    Response r = Response::json(boost::json::object{{"a", 0.5}, {"b", 1e16}, {"c", "\xc3\xa9\xe2\x80\xa8\t"}}, 201);
    EXPECT_EQ(r.status, 201);
    // The tab has to be escaped, while the two multi-byte characters pass through as their raw
    // UTF-8 bytes.
    EXPECT_EQ(r.body, "{\"a\":0.5,\"b\":1e+16,\"c\":\"\xc3\xa9\xe2\x80\xa8\\t\"}");
    EXPECT_EQ(find_header(r.headers, "CONTENT-TYPE"), "application/json");
}

TEST(HttpText, PercentDecoding)
{
    struct Case {
        std::string_view in;
        PlusSign plus;
        std::string_view out;
    };
    // Malformed escapes stay as written, as in "%zz%4" and a lone trailing "%". In "a+b%2Bc" only
    // the bare plus turns into a blank; the escaped one decodes to a plus and stays one.
    const Case cases[] = {
        {"/a%20b", PlusSign::Literal, "/a b"},   {"a+b%2Bc", PlusSign::Blank, "a b+c"},
        {"a+b", PlusSign::Literal, "a+b"},       {"%zz%4", PlusSign::Literal, "%zz%4"},
        {"%e2%82%AC", PlusSign::Literal, "\xe2\x82\xac"}, {"100%", PlusSign::Blank, "100%"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in, c.plus), c.out) << c.in;
}

TEST(AppToken, WhereTheTokenIsAccepted)
{
    App app;
    const std::string t = app.launch_token();
    EXPECT_GE(t.size(), 43u);
    struct Case {
        std::string header;
        std::string query;
        Access access;
        bool accepted;
    };
    // The two near misses are one character shorter and one longer than the token, so neither a
    // part of it nor an extension of it may pass.
    const Case cases[] = {
        {t, "", Access::Token, true},
        {"", "token=" + t, Access::Token, false},
        {"", "token=" + t, Access::TokenHeaderOrQuery, true},
        {"", "a=1&token=" + t, Access::TokenHeaderOrQuery, true},
        {t.substr(1), "", Access::Token, false},
        {t + "x", "", Access::Token, false},
        {"", "", Access::Token, false},
        {"", "", Access::Public, true},
    };
    for (const auto& c : cases) {
        Request req;
        // Written in lower case, unlike LAUNCH_TOKEN_HEADER, so the case passes only if header
        // lookup ignores case.
        if (!c.header.empty()) req.headers.emplace_back("x-plimo-token", c.header);
        req.raw_query = c.query;
        EXPECT_EQ(app.token_accepted(req, c.access), c.accepted) << c.header << " " << c.query;
    }
}

TEST(AppToken, GivenTokenMustBeLongEnough)
{
    // Both sides of the limit: 21 characters throw, 22 are kept unchanged.
    EXPECT_THROW(App(std::string(21, 'a')), LaunchTokenError);
    EXPECT_EQ(App(std::string(22, 'a')).launch_token(), std::string(22, 'a'));
    EXPECT_NE(App().launch_token(), App().launch_token());
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
