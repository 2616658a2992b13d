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

#include "quorv_ai_agent_vyn/common/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server.hpp"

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

/// A ZIP archive holding `members` (name, content), built by python3's zipfile.
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members)
{
    process_test::TempDir dir;
    std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
        const fs::path part = dir.path() / ("m" + std::to_string(i));
        spit(part, members[i].second);
        script += "z.write(" + std::string("'") + part.string() + "'," + "'" + members[i].first + "')\n";
    }
    script += "z.close()\n";
    const fs::path out = dir.path() / "out.zip";
    auto result = quorv_ai_agent_vyn::common::run(
        quorv_ai_agent_vyn::common::SpawnOptions{.argv = {"python3", "-c", script, out.string()}},
        {.timeout = std::chrono::seconds(30)});
    EXPECT_EQ(result.returncode, 0) << result.err;
    return slurp(out);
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
