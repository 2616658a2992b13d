#include "quorv_ai_agent_vyn/mcp_os/search/search.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/python_oracle.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/search/search_detail.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace quorv_ai_agent_vyn::mcp_os;
using quorv_ai_agent_vyn::common::testing::from_hex;
using quorv_ai_agent_vyn::common::testing::run_python_lines;
using quorv_ai_agent_vyn::common::testing::ScopedEnv;
using quorv_ai_agent_vyn::common::testing::spit;
using quorv_ai_agent_vyn::common::testing::to_hex;

constexpr std::string_view KNOWN =
    ". Known: A, B, C, after, before, case_insensitive, context, glob, head_limit, i, multiline, offset, "
    "output_mode, path, pattern (CLI aliases -i/-C/-B/-A/-n also accepted)";
constexpr std::string_view MODES = ": expected one of ['content', 'count', 'files_with_matches']";

/// The normalized map as compact JSON, or "error: " and the refusal.
std::string normalized(const json::object& args)
{
    try {
        return json::serialize(normalize_grep_args(args));
    } catch (const GrepArgsError& e) {
        return std::string("error: ") + e.what();
    }
}

std::string normalized(std::string_view args_json)
{
    return normalized(json::parse(args_json).as_object());
}

TEST(GrepArgs, NormalizesAndRefuses)
{
    struct Case {
        std::string args;
        std::string expected;
    };
    const Case cases[] = {
        // Nothing is added: no defaults here.
        {R"({"pattern": "foo"})", R"({"pattern":"foo"})"},
        {R"({})", R"({})"},
        {R"({"pattern": "x", "-i": true})", R"({"pattern":"x","i":true,"case_insensitive":true})"},
        {R"({"pattern": "x", "i": "yes", "case_insensitive": false})",
         R"({"pattern":"x","i":true,"case_insensitive":true})"},
        // "i" false never clears a true case_insensitive.
        {R"({"case_insensitive": "on", "i": 0})", R"({"case_insensitive":true,"i":false})"},
        {R"({"-C": "3"})", R"({"C":3,"context":3})"},
        {R"({"C": 2, "context": 5})", R"({"C":2,"context":5})"},
        // Equal values agree (and the dash value is kept, in A's place).
        {R"({"A": 2.0, "pattern": "p", "-A": 2})", R"({"A":2,"pattern":"p","after":2})"},
        {R"({"-C": 1, "C": 1.0, "-i": 1, "i": true})", R"({"C":1,"i":true,"case_insensitive":true,"context":1})"},
        {R"({"-A": 2, "A": "2"})", "error: conflicting Grep arguments -A=2 and A='2'"},
        {R"({"-C": 3, "C": 5})", "error: conflicting Grep arguments -C=3 and C=5"},
        {R"({"-i": null, "i": true})", "error: conflicting Grep arguments -i=None and i=True"},
        {R"({"-B": [1, {"a": 1, "b": "x"}], "B": [1.0, {"b": "x", "a": true}]})",
         "error: invalid Grep argument B=[1, {'a': 1, 'b': 'x'}]: expected integer, got list"},
        {R"({"-B": {"a": [1]}, "B": {"a": [2]}})",
         "error: conflicting Grep arguments -B={'a': [1]} and B={'a': [2]}"},
        {R"({"pattern": "x", "lines": 5})", "error: unknown Grep argument(s): 'lines'" + std::string(KNOWN)},
        {R"({"recursive": true, "-r": true, "Pattern": "x"})",
         "error: unknown Grep argument(s): '-r', 'Pattern', 'recursive'" + std::string(KNOWN)},
        // Integers.
        {R"({"head_limit": " 40 "})", R"({"head_limit":40})"},
        {R"({"head_limit": 4.0, "offset": -3, "max_matches": "1_000", "context": 1e3})",
         R"({"head_limit":4,"offset":-3,"max_matches":1000,"context":1000})"},
        {R"({"head_limit": true})", "error: invalid Grep argument head_limit=True: expected integer, got boolean"},
        {R"({"head_limit": "4.0"})", "error: invalid Grep argument head_limit='4.0': expected integer"},
        {R"({"head_limit": "1e3"})", "error: invalid Grep argument head_limit='1e3': expected integer"},
        {R"({"head_limit": ""})", "error: invalid Grep argument head_limit='': expected integer"},
        {R"({"offset": 2.5})", "error: invalid Grep argument offset=2.5: expected integer, got float"},
        {R"({"offset": 1e-05})", "error: invalid Grep argument offset=1e-05: expected integer, got float"},
        {R"({"A": {"n": null}})", "error: invalid Grep argument A={'n': None}: expected integer, got dict"},
        // Beyond 64 bits a count saturates.
        {R"({"offset": "99999999999999999999", "head_limit": 1e20, "A": -1e300})",
         R"({"offset":9223372036854775807,"head_limit":9223372036854775807,"A":-9223372036854775808,)"
         R"("after":-9223372036854775808})"},
        // Booleans.
        {R"({"i": "no", "multiline": " OFF ", "n": 1, "case_insensitive": 0.0})",
         R"({"i":false,"multiline":false,"n":true,"case_insensitive":false})"},
        {R"({"multiline": 2})", "error: invalid Grep argument multiline=2: expected boolean"},
        {R"({"case_insensitive": "maybe"})",
         "error: invalid Grep argument case_insensitive='maybe': expected boolean, got str"},
        {R"({"i": []})", "error: invalid Grep argument i=[]: expected boolean, got list"},
        // Output mode.
        {R"({"output_mode": " Content "})", R"({"output_mode":"content"})"},
        {R"({"output_mode": "lines"})", "error: invalid Grep output_mode='lines'" + std::string(MODES)},
        {R"({"output_mode": true})", "error: invalid Grep output_mode=True" + std::string(MODES)},
        // Pass-through keys: unchanged, nulls dropped.
        {R"({"pattern": "x", "path": null, "glob": null})", R"({"pattern":"x"})"},
        {R"({"pattern": 42, "path": "  a ", "glob": ["*.py"]})", R"({"pattern":42,"path":"  a ","glob":["*.py"]})"},
        {R"({"-n": "on", "max_matches": "10"})", R"({"max_matches":10,"n":true})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalized(c.args), c.expected) << c.args;
}

TEST(GrepArgs, CallersObjectIsUntouched)
{
    const json::object args = json::parse(R"({"-C": "3", "i": "yes", "path": null})").as_object();
    const json::object copy = args;
    (void)normalize_grep_args(args);
    EXPECT_EQ(args, copy);
}

// The literal form of texts in refusals (common::py_repr, checked against
// the python3 oracle): the quote it picks, escapes of control and
// unprintable characters, printable non-ASCII characters as they are.
TEST(GrepArgs, LiteralFormOfTextsQuotesAndEscapes)
{
    const std::vector<std::string> texts = {
        "it's",      "say \"hi\"", "both ' and \"", "back\\slash", "tab\there\nnew\rret",
        "\x01\x1f\x7f", "caf\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac",
        "\xc2\xa0\xc2\xad\xe2\x80\x8b\xe2\x80\xa8", // no-break space, soft hyphen, zero width space, line separator
        "\xf0\x9f\x98\x80 \xf3\xa0\x80\x81",       // an emoji and a tag character
        std::string("nul\0inside", 10),
    };
    const std::vector<std::string> expected = run_python_lines(R"(
import sys
with open(sys.argv[1]) as f, open(sys.argv[2], "w") as out:
    for line in f:
        text = bytes.fromhex(line.strip()).decode("utf-8")
        out.write(repr(text).encode("utf-8").hex() + "\n")
)",
                                                               texts);
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t k = 0; k < texts.size(); ++k) {
        json::object args;
        args["output_mode"] = texts[k];
        EXPECT_EQ(normalized(args), "error: invalid Grep output_mode=" + from_hex(expected[k]) + std::string(MODES))
            << to_hex(texts[k]);
        json::object keyed;
        keyed[texts[k]] = 1;
        EXPECT_EQ(normalized(keyed), "error: unknown Grep argument(s): " + from_hex(expected[k]) + std::string(KNOWN))
            << to_hex(texts[k]);
    }
}

// Bad input is refused in one clear message, whatever its size or depth.
TEST(GrepArgs, HostileInputIsRefusedClearly)
{
    json::object many;
    many["pattern"] = "x";
    for (int k = 0; k < 1000; ++k)
        many["k" + std::to_string(1000 + k)] = k;
    const std::string message = normalized(many);
    EXPECT_TRUE(message.starts_with("error: unknown Grep argument(s): 'k1000', 'k1001', ")) << message.substr(0, 80);
    EXPECT_TRUE(message.ends_with(std::string("'k1999'") + std::string(KNOWN)));

    json::value deep = 1;
    for (int k = 0; k < 100; ++k)
        deep = json::array{deep};
    json::object nested;
    nested["C"] = deep;
    nested["-C"] = deep;
    const std::string refusal = normalized(nested);
    EXPECT_TRUE(refusal.starts_with("error: invalid Grep argument C=[[[[")) << refusal.substr(0, 80);
    EXPECT_TRUE(refusal.ends_with("]]]]: expected integer, got list"));
}

// --- The tools on a local workspace ------------------------------------------------

/// A workspace bound for the test's thread, with a source file, the control
/// directory's secret environment file and one chat metadata file.
class SearchToolsIntegration : public ::testing::Test {
protected:
    SearchToolsIntegration() : scope_(dir_.path())
    {
        spit(ws() / "src" / "a.py", "def hello():\n    return 1\n");
        spit(ws() / "notes.md", "nothing here\n");
        spit(ws() / ".plimo" / "env.sh", "export TOKEN=SECRET\n");
        spit(ws() / ".plimo" / "meta" / "chat.json", "{\"title\": \"hello meta\"}\n");
    }

    const fs::path& ws() const { return dir_.path(); }

    /// The tool's text, with "[error] " in front of an error result.
    static std::string call(std::string_view tool, std::string_view args_json)
    {
        json::value args = json::parse(args_json);
        const json::object result = call_tool(tool, args);
        std::string text(result.at("content").as_array().at(0).as_object().at("text").as_string());
        return result.at("isError").as_bool() ? "[error] " + text : text;
    }

    std::string no_matches(std::string_view searched) const
    {
        return "(no matches) [searched: " + std::string(searched) + ", workspace_root: " + ws().string() + "]";
    }

private:
    process_test::TempDir dir_;
    WorkspaceRootScope scope_;
};

TEST_F(SearchToolsIntegration, GrepAnswersEveryOutcome)
{
    struct Case {
        std::string args;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"pattern": "   "})", "[error] pattern is required"},
        {R"({})", "[error] pattern is required"},
        {R"({"pattern": ""})", "[error] pattern is required"},
        {R"({"pattern": "x", "lines": 5})", "[error] unknown Grep argument(s): 'lines'" + std::string(KNOWN)},
        {R"({"pattern": "hello", "path": "../other"})", "[error] path outside workspace: ../other"},
        {R"({"pattern": "hello", "path": ".plimo/env.sh"})", "[error] protected path: .plimo/env.sh"},
        {R"({"pattern": "hello", "path": "src/missing.py"})",
         "[error] not found: " + (ws() / "src" / "missing.py").string()},
        {R"({"pattern": "hello"})", "src/a.py"},
        {R"({"pattern": "hello", "path": ""})", "src/a.py"},
        {R"({"pattern": "hello", "path": "  "})", "src/a.py"},
        {R"({"pattern": "HELLO", "-i": "yes", "-C": 1, "output_mode": "content"})",
         "src/a.py:1:def hello():\nsrc/a.py-2-    return 1"},
        // The chat metadata may be searched; the rest of the control
        // directory is never read.
        {R"({"pattern": "hello", "path": ".plimo/meta", "output_mode": "content"})",
         ".plimo/meta/chat.json:1:{\"title\": \"hello meta\"}"},
        {R"({"pattern": "SECRET", "output_mode": "content"})", no_matches(".")},
        {R"({"pattern": "absent"})", no_matches(".")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call("Grep", c.args), c.expected) << c.args;
}

TEST_F(SearchToolsIntegration, GlobTakesPatternOrGlob)
{
    struct Case {
        std::string args;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"pattern": "**/*.py"})", "src/a.py"},
        {R"({"glob": "**/*.py"})", "src/a.py"},
        {R"({"pattern": "", "glob": "*.md"})", "notes.md"},
        // The choice is made before trimming: blanks hide the glob.
        {R"({"pattern": "  ", "glob": "*.md"})", "[error] pattern is required"},
        {R"({})", "[error] pattern is required"},
        // No unknown-key check.
        {R"({"pattern": "*.py", "recursive": true})", "src/a.py"},
        {R"({"pattern": "*.py", "path": "/etc"})", "[error] path outside workspace: /etc"},
        {R"({"pattern": "*", "path": ".plimo"})", "[error] protected path: .plimo"},
        {R"({"pattern": "*", "path": "gone"})", "[error] not found: " + (ws() / "gone").string()},
        {R"({"pattern": "*.rs"})", "(no matches)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call("Glob", c.args), c.expected) << c.args;
}

TEST_F(SearchToolsIntegration, WithoutRipgrepBothToolsFail)
{
    const fs::path empty_bin = ws() / "empty-bin";
    fs::create_directory(empty_bin);
    ScopedEnv path("PATH", empty_bin.string());
    ScopedEnv plimo_rg("PLIMO_RG_BIN", std::nullopt);
    ScopedEnv rg("RG_BIN", std::nullopt);
    const std::string missing = "rg binary not found (set PLIMO_RG_BIN or install ripgrep)";
    EXPECT_EQ(call("Grep", R"({"pattern": "hello"})"), "[error] grep failed: " + missing);
    EXPECT_EQ(call("Glob", R"({"pattern": "*.py"})"), "[error] glob failed: " + missing);
}

} // namespace
