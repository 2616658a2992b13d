// Test helper: the stand-in router program on loopback, scripted through its
// control routes (answers, fixtures, event stream scripts) and read through
// its request log. The program runs as a child process, so the tests also run
// under the sanitizers without building the stand-ins there. Test-only.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "stand_ins/testing/stand_in_test_support.hpp"

namespace quorv_ai_agent_vyn::control::testing {

struct SeenRequest {
    std::string method;
    std::string path;
    std::string query;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    std::optional<std::string> header(std::string_view name) const
    {
        for (const auto& [n, v] : headers) {
            if (n.size() == name.size() &&
                std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
                return v;
        }
        return std::nullopt;
    }
};

class RouterStandIn {
public:
    RouterStandIn() : program_(std::vector<std::string>{"--host", "127.0.0.1"})
    {
        router_ = program_.router();
        identity_ = program_.identity();
        if (router_.empty())
            throw std::runtime_error("stand-in router did not say its address");
    }

    /// "http://127.0.0.1:PORT".
    const std::string& url() const { return router_; }
    /// The identity provider's issuer on the program's other port: another
    /// origin.
    const std::string& identity() const { return identity_; }
    std::string identity_origin() const { return identity_.substr(0, identity_.find("/realms/")); }

    /// POSTs `body` to /_stand_in + `path`; throws unless it is accepted.
    /// Large bodies go through a file (the command line has a size limit).
    boost::json::value control(const std::string& path, const boost::json::value& body)
    {
        std::string text = common::dumps(body);
        std::string file = (std::filesystem::temp_directory_path() /
                            ("plimo-router-control-" + std::to_string(::getpid()) + ".json"))
                               .string();
        {
            std::ofstream out(file, std::ios::binary);
            out << text;
        }
        auto r = stand_in_test::curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                      "@" + file, router_ + "/_stand_in" + path},
                                     60);
        std::remove(file.c_str());
        if (r.exit_code != 0 || r.status != 200)
            throw std::runtime_error("stand-in control " + path + " failed: " + r.body);
        return r.json();
    }

    void answer(const boost::json::object& scripted) { control("/answers", scripted); }
    void script_stream(const boost::json::object& script) { control("/streams/script", script); }
    void fixture(const std::string& kind, const boost::json::value& value)
    {
        control("/fixtures", boost::json::object{{"kind", kind}, {"value", value}});
    }
    void put_task(const boost::json::object& fields) { control("/tasks", fields); }
    // A run a test holds the session in by hand: the router answers for it
    // as for a run under way, so the session never takes it for one lost.
    void hold_run(const std::string& run_id)
    {
        control("/fixtures", boost::json::object{{"kind", "run"},
                                                 {"run_id", run_id},
                                                 {"value", boost::json::object{{"run_id", run_id}, {"status", "running"}}}});
    }

    std::vector<SeenRequest> requests(const std::string& service = "router")
    {
        auto r = stand_in_test::curl({router_ + "/_stand_in/requests?service=" + service});
        std::vector<SeenRequest> out;
        const boost::json::value answer = r.json();
        for (const auto& v : answer.at("requests").as_array()) {
            const auto& o = v.as_object();
            SeenRequest seen{std::string(o.at("method").as_string()), std::string(o.at("path").as_string()),
                             std::string(o.at("query").as_string()), std::string(o.at("body").as_string()), {}};
            for (const auto& h : o.at("headers").as_array())
                seen.headers.emplace_back(std::string(h.as_array().at(0).as_string()),
                                          std::string(h.as_array().at(1).as_string()));
            out.push_back(std::move(seen));
        }
        return out;
    }
    void clear() { stand_in_test::curl({"-X", "POST", router_ + "/_stand_in/requests/clear"}); }

private:
    stand_in_test::StandInProgram program_;
    std::string router_;
    std::string identity_;
};

} // namespace quorv_ai_agent_vyn::control::testing
