// Test-only: a temporary workspace bound to the calling thread, tool calls
// against it, and documents built on the spot.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"

namespace read_test {

namespace fs = std::filesystem;
namespace json = boost::json;
using quorv_ai_agent_vyn::common::testing::slurp;
using quorv_ai_agent_vyn::common::testing::spit;

struct Answer {
    std::string text;
    bool is_error = false;
    json::object result;
};

inline Answer answer_of(json::object result)
{
    Answer a;
    a.text = std::string(result.at("content").as_array().at(0).as_object().at("text").as_string());
    a.is_error = result.at("isError").as_bool();
    a.result = std::move(result);
    return a;
}

/// Runs the os tool `name` with `args` (JSON text) through the dispatch.
inline Answer call(std::string_view name, std::string_view args)
{
    json::value value = json::parse(args);
    return answer_of(quorv_ai_agent_vyn::mcp_os::call_tool(name, value));
}

/// A ZIP archive holding `members` (name, content), stored uncompressed.
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members)
{
    std::vector<ooxml_test::Member> stored;
    for (const auto& [name, data] : members)
        stored.push_back({.name = name, .data = data});
    return ooxml_test::zip_of(stored);
}

inline std::string docx_bytes() { return make_zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "<w:document/>"}}); }
inline std::string xlsx_bytes() { return make_zip({{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<workbook/>"}}); }
inline std::string pptx_bytes() { return make_zip({{"[Content_Types].xml", "<Types/>"}, {"ppt/presentation.xml", "<p/>"}}); }

/// A temporary workspace bound as the call-context root for the test's life.
class Workspace : public ::testing::Test {
protected:
    Workspace() : scope(dir.path()) {}

    fs::path put(const std::string& rel, std::string_view data)
    {
        const fs::path p = dir.path() / rel;
        spit(p, data);
        return p;
    }

    process_test::TempDir dir;
    quorv_ai_agent_vyn::mcp_os::WorkspaceRootScope scope;
};

} // namespace read_test
