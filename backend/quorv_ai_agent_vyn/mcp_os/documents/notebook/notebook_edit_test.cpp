// The notebook slim view and the notebook writer, on notebooks the tests
// write; saved files are compared with python3's json module and checked by
// python3-nbformat.
#include "quorv_ai_agent_vyn/mcp_os/documents/notebook/notebook_edit.hpp"

#include <sys/stat.h>

#include <iterator>
#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/python_oracle.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/notebook/ipynb_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace vc = quorv_ai_agent_vyn::common;
namespace fs = std::filesystem;
namespace json = boost::json;
using vc::testing::slurp;
using vc::testing::spit;

namespace {

// The expected texts are written out here instead of shared with the reader, so a change of
// wording there shows up as a failure.
constexpr std::string_view NB_SLIM = "slim view (sources only; pass mode=raw for full JSON)";
constexpr std::string_view NB_MUTATE = "use NotebookEdit to mutate cells";
constexpr std::string_view NB_MARK = "\n\u2026[truncated]";

// A notebook of `sources` as code cells with outputs.
std::string nb_of(const std::vector<std::string>& sources)
{
    // The source is stored as one string, not as an array of lines, and the output text "OUT" is a
    // probe: finding it in a view means that outputs leaked. The cells carry no ids although the
    // format says 4.5.
    json::array cells;
    for (const auto& s : sources)
        cells.push_back(json::object{{"cell_type", "code"}, {"source", s},
                                     {"outputs", json::array{json::object{{"text", "OUT"}}}}});
    return json::serialize(json::object{{"nbformat", 4}, {"nbformat_minor", 5}, {"cells", cells}});
}

// The block of a code cell whose source is not cut; tests append the marker and the line feeds
// themselves.
std::string nb_code_block(int i, const std::string& source) { return "### cell " + std::to_string(i) + " (code)\n" + source; }

// Runs a table of notebooks against the expected view and notes. An empty `text` means that only
// the notes and the absence of outputs are checked, which suits the cases with 80 or 81 cells.
TEST(IpynbSlim, EdgeCases)
{
    // One letter past the 4000 at which the cases expect a cut; the case with exactly 4000 covers
    // the other side.
    const std::string emoji(4001, 'x');
    std::string emojis;
    // Each of these takes four bytes in UTF-8, 16004 bytes in all, so a cap that counted bytes
    // would cut after 1000 of them instead of 4000.
    for (int i = 0; i < 4001; ++i)
        emojis += "\U0001F600";
    // One cell past the number shown with default limits, and exactly that number: the first must
    // give the "showing first" note, the second must not.
    std::vector<std::string> many(81, "s");
    std::vector<std::string> eighty(80, "s");
    struct Case {
        const char* what;
        std::string data;
        vm::IpynbLimits limits;
        std::string text;
        // Lists only the notes beyond the two fixed ones; an empty string is skipped when the list
        // is built.
        std::vector<std::string> notes;
    };
    // Start of the header for notebooks from nb_of; each case appends its count of cells.
    const std::string full = "nbformat=4.5\ncells=";
    const std::vector<Case> cases{
        {"no fields", "{}", {}, "nbformat=None.0\ncells=0\n", {}},
        {"cells an object", R"({"cells": {"a": 1}, "nbformat": 4})", {}, "nbformat=4.0\ncells=0\n", {}},
        {"array source, missing and falsy types, a number cell",
         R"({"cells": [{"source": ["a\n", "b"]}, {"cell_type": "", "source": null}, 7, {"cell_type": "markdown",
             "source": "# T", "outputs": [{"text": "HUGE"}]}, {"cell_type": false, "source": 3}]})",
         {}, "nbformat=None.0\ncells=5\n\n### cell 0 (code)\na\nb\n\n### cell 1 (code)\n\n\n### cell 2 (code)\n\n\n"
             "### cell 3 (markdown)\n# T\n\n### cell 4 (code)\n3\n", {}},
        {"4000 characters stay whole", nb_of({std::string(4000, 'x')}), {},
         full + "1\n\n" + nb_code_block(0, std::string(4000, 'x')) + "\n", {}},
        {"4001 characters are cut", nb_of({emoji}), {},
         full + "1\n\n" + nb_code_block(0, std::string(4000, 'x')) + std::string(NB_MARK) + "\n[source truncated]\n",
         {"sources cut at 4000 chars in cell 0 \u2014 pass cell=0 char_offset=4000 for the rest of one"}},
        {"emoji cut by code points", nb_of({emojis}), {},
         full + "1\n\n" + nb_code_block(0, vc::cp_truncate(emojis, 4000)) + std::string(NB_MARK) + "\n[source truncated]\n",
         {"sources cut at 4000 chars in cell 0 \u2014 pass cell=0 char_offset=4000 for the rest of one"}},
        {"81 cells", nb_of(many), {}, "", {"showing first 80 of 81 cells"}},
        {"80 cells", nb_of(eighty), {}, "", {}},
        {"max_cells 0", nb_of({"a", "b"}), {.max_cells = 0}, full + "2\n", {"showing first 0 of 2 cells"}},
        {"zero budget", nb_of({"a"}), {.max_total_chars = 0}, full + "1\n", {"", "total text budget exhausted"}},
        {"budget cut, no further cell", nb_of({"abcdefghijklmnopqrstuvwxyz"}), {.max_total_chars = 20},
         full + "1\n\n" + vc::cp_truncate(nb_code_block(0, "abcdefghijklmnopqrstuvwxyz"), 20) + std::string(NB_MARK) + "\n",
         {}},
        {"budget cut, a further cell", nb_of({"abcdefghijklmnopqrstuvwxyz", "b"}), {.max_total_chars = 20},
         full + "2\n\n" + vc::cp_truncate(nb_code_block(0, "abcdefghijklmnopqrstuvwxyz"), 20) + std::string(NB_MARK) + "\n",
         {"", "total text budget exhausted"}},
        {"trailing white space of the last cell only", nb_of({"a  \n", "b \n\n"}), {},
         full + "2\n\n" + nb_code_block(0, "a  \n") + "\n\n" + nb_code_block(1, "b") + "\n", {}},
    };
    for (const auto& c : cases) {
        const vm::IpynbSlim slim = vm::extract_ipynb_slim(c.data, c.limits);
        if (!c.text.empty())
            EXPECT_EQ(slim.text, c.text) << c.what;
        EXPECT_EQ(slim.text.find("OUT"), std::string::npos) << c.what;
        // Rebuilds the full list in the reader's order: the "showing first" note, the two fixed
        // notes, then the notes on cuts and on the budget. The comparison thus checks the order as
        // well as the wording.
        std::vector<std::string> notes;
        for (const auto& n : c.notes)
            if (!n.empty() && n.starts_with("showing"))
                notes.push_back(n);
        notes.emplace_back(NB_SLIM);
        notes.emplace_back(NB_MUTATE);
        for (const auto& n : c.notes)
            if (!n.empty() && !n.starts_with("showing"))
                notes.push_back(n);
        EXPECT_EQ(slim.notes, notes) << c.what;
    }
    // 81 cells: cells 0 to 79 shown.
    const vm::IpynbSlim capped = vm::extract_ipynb_slim(nb_of(many), {});
    EXPECT_NE(capped.text.find("### cell 79 (code)"), std::string::npos);
    // With 81 cells numbered from 0, cell 79 is the last one shown, and the header still counts
    // all 81.
    EXPECT_EQ(capped.text.find("### cell 80 "), std::string::npos);
    EXPECT_TRUE(capped.text.starts_with("nbformat=4.5\ncells=81\n\n"));
}

// Pins down which reason wins when several apply, and the byte or character position in the
// message.
TEST(IpynbSlim, FailuresCarryReasonAndMessage)
{
    // Nesting this deep must end as an ordinary "corrupted" refusal; a parser that recursed
    // without a bound could run out of stack.
    std::string deep(100000, '[');
    deep = "{\"a\": " + deep;
    // Positions count from 0: in the first text the quote before FF is byte 10, so FF is byte 11.
    // In the cut-off array the end is reached at character 11, which is column 12 counted from 1.
    const struct {
        std::string data;
        std::string reason;
        std::string message_start;
    } cases[] = {
        {"{\"cells\": \"\xff\"}", "encoding",
         "Invalid UTF-8 notebook: 'utf-8' codec can't decode byte 0xff in position 11: invalid start byte"},
        // The encoding wins over the syntax, and over a text otherwise read
        // whole: a lone surrogate's three bytes are no UTF-8.
        {"{\"cells\": [, \"\xff\"]}", "encoding",
         "Invalid UTF-8 notebook: 'utf-8' codec can't decode byte 0xff in position 14: invalid start byte"},
        {"{\"cells\": [], \"x\": \"\xed\xa0\x80\"}", "encoding",
         "Invalid UTF-8 notebook: 'utf-8' codec can't decode byte 0xed in position 20: invalid continuation byte"},
        {"{\"cells\": [", "corrupted", "Invalid notebook JSON: Expecting value: line 1 column 12 (char 11)"},
        {deep, "corrupted", "Invalid notebook JSON: "},
        {"[1, 2]", "corrupted", "Notebook root must be an object"},
    };
    for (const auto& c : cases) {
        try {
            (void)vm::extract_ipynb_slim(c.data, {});
            // Reached only if nothing was thrown, so a notebook that is wrongly accepted fails by
            // the name of its expected message.
            ADD_FAILURE() << c.message_start;
        } catch (const vm::IpynbExtractError& e) {
            EXPECT_EQ(e.reason(), c.reason);
            // Compared by its start, because the message for the deep nesting is given only up to
            // the parser's own words.
            EXPECT_TRUE(std::string(e.what()).starts_with(c.message_start)) << e.what();
        }
    }
}

// Guards the scan for ED bytes against refusing too much: the second byte here is 95, below A0, so
// this is a valid character and not a surrogate.
TEST(IpynbSlim, TextAroundTheSurrogateFormsReads)
{
    // ED opens the valid forms of U+D000..U+D7FF too (here U+D55C).
    const vm::IpynbSlim slim =
        vm::extract_ipynb_slim("{\"cells\": [{\"cell_type\": \"markdown\", \"source\": \"\xed\x95\x9c\"}]}", {});
    EXPECT_NE(slim.text.find("### cell 0 (markdown)\n\xed\x95\x9c"), std::string::npos) << slim.text;
}

// Checks that the size of the view depends on the limits and not on the size of the notebook, once
// for many cells and once for one long source.
TEST(IpynbSlim, LargeNotebooksGiveABoundedView)
{
    // A million cells, and one source of 100 MB.
    std::string many = R"({"cells": [)";
    // The first item goes without a comma, so the joined text is valid JSON.
    for (int i = 0; i < 1000000; ++i)
        many += i == 0 ? "{}" : ",{}";
    many += "]}";
    const vm::IpynbSlim slim = vm::extract_ipynb_slim(many, {});
    EXPECT_TRUE(slim.text.starts_with("nbformat=None.0\ncells=1000000\n\n### cell 0 (code)\n"));
    EXPECT_EQ(slim.notes.front(), "showing first 80 of 1000000 cells");
    // Eighty empty cells take about 21 bytes each with their line feeds, some 1700 bytes with the
    // header, so the bound leaves room while still catching a view that lists more cells.
    EXPECT_LT(slim.text.size(), 4000u);
    // 100u << 20 is 104857600 letters in a single source, of which the view may hold 4000.
    const std::string huge = R"({"cells": [{"source": ")" + std::string(100u << 20, 'a') + R"("}]})";
    const vm::IpynbSlim cut = vm::extract_ipynb_slim(huge, {});
    // The sum can be made in bytes because the letters shown are ASCII and NB_MARK.size() already
    // counts the bytes of its ellipsis.
    EXPECT_EQ(cut.text.size(), std::string("nbformat=None.0\ncells=1\n\n### cell 0 (code)\n").size() + 4000 +
                                   NB_MARK.size() + std::string("\n[source truncated]\n").size());
}

// Gives each test its own temporary directory, bound as the workspace root for as long as the
// fixture lives, since the writer works beneath that root.
class NotebookEdit : public testing::Test {
protected:
    NotebookEdit() : scope(dir.path()) {}

    // The answer's JSON or the refusal's message; `after` gets the file.
    std::string run(const std::string& data, const vm::NotebookEditParams& params, std::string* after = nullptr)
    {
        const fs::path path = dir.path() / "n.ipynb";
        // The file is written afresh on each run, so the cases of a table do not build on one
        // another.
        spit(path, data);
        std::string got;
        // Only NotebookEditError becomes text; any other exception leaves this helper and fails
        // the test, so an unexpected kind of error is not mistaken for a refusal.
        try {
            got = json::serialize(vm::edit_notebook(path, params));
        } catch (const vm::NotebookEditError& e) {
            got = e.what();
            EXPECT_EQ(slurp(path), data) << "a refusal changed the file: " << got;
        }
        // Checked after success and refusal alike: neither may leave a temporary file behind in
        // the directory.
        EXPECT_TRUE(ooxml_test::leftover_temporaries(dir.path()).empty());
        if (after != nullptr)
            *after = slurp(path);
        return got;
    }

    // Defaults to a code type and a null source, which keeps the stored source on replace and
    // gives an empty list of lines on insert.
    static vm::NotebookEditParams params(std::string mode, std::optional<std::int64_t> index,
                                         std::string type = "code", json::value source = nullptr,
                                         bool keep = false)
    {
        // The values are matched by position, so their order must follow the fields of
        // NotebookEditParams.
        return {std::move(mode), index, std::move(type), std::move(source), keep};
    }

    // Must stand before `scope`: members are built in the order of declaration, and the scope
    // takes the path of a directory that has to exist by then. Destruction runs the other way, so
    // the scope ends first.
    process_test::TempDir dir;
    vm::WorkspaceRootScope scope;
};

// Written out by hand, so the comparison also fixes the member order of the answer: ok, mode,
// cell_count, keep_outputs.
std::string nb_result(const char* mode, int count, bool keep = false)
{
    return std::string(R"({"ok":true,"mode":")") + mode + R"(","cell_count":)" + std::to_string(count) +
           R"(,"keep_outputs":)" + (keep ? "true" : "false") + "}";
}

// The cells of a saved notebook.
json::array nb_cells_of(const std::string& saved) { return json::parse(saved).at("cells").as_array(); }

// Besides the messages, the table fixes the order of the checks. The mode comes before the file's
// contents, as an empty mode on "not json" shows, and the index comes before the type, as index 9
// with type "bogus" shows.
TEST_F(NotebookEdit, RefusalsLeaveTheFileAsItWas)
{
    const std::string three = nb_of({"a", "b", "c"});
    const std::string none = R"({"cells": []})";
    const struct {
        std::string data;
        vm::NotebookEditParams p;
        std::string expected;
    } cases[] = {
        {three, params("append", 0), "mode must be replace|insert|delete, got 'append'"},
        {"not json", params("", 0), "mode must be replace|insert|delete, got ''"},
        {"not json", params(" Delete", 0), "Invalid notebook JSON: Expecting value: line 1 column 1 (char 0)"},
        {"[]", params("delete", 0), "Notebook root must be an object"},
        {none, params("delete", 0), "cell_index 0 out of range (0..-1)"},
        {three, params("delete", std::nullopt), "cell_index required for delete"},
        {three, params("replace", std::nullopt), "cell_index required for replace"},
        {three, params("replace", -1), "cell_index -1 out of range (0..2)"},
        {three, params("insert", 4), "cell_index 4 out of range for insert (0..3)"},
        {three, params("insert", 0, "  "), "cell_type must be code|markdown|raw, got ''"},
        {three, params("replace", 0, " "), "cell_type must be code|markdown|raw, got ''"},
        {three, params("insert", 9, "bogus"), "cell_index 9 out of range for insert (0..3)"},
        {three, params("insert", 1, "Bogus"), "cell_type must be code|markdown|raw, got 'bogus'"},
    };
    // The helper itself checks that the file kept its bytes after each refusal.
    for (const auto& c : cases)
        EXPECT_EQ(run(c.data, c.p), c.expected);
    // JSON nested past the parser's bound is no notebook.
    EXPECT_TRUE(run(std::string(100000, '['), params("delete", 0)).starts_with("Invalid notebook JSON: "));
    // Bad bytes pass as the decoder's error, the file untouched.
    const fs::path path = dir.path() / "bad.ipynb";
    // Written and edited without the helper, because the decoding error is expected to pass
    // through as an exception rather than be turned into text.
    spit(path, "{\"cells\": \"\xff\"}");
    EXPECT_THROW((void)vm::edit_notebook(path, params("delete", 0)), std::runtime_error);
    EXPECT_EQ(slurp(path), "{\"cells\": \"\xff\"}");
}

// python3's layout of the notebook `text`: json.dumps(indent=1,
// ensure_ascii=False) and a line feed, or "!" and the reason when python3
// cannot write it as UTF-8.
std::string nb_python_layout(const std::string& text)
{
    // The first argument is the file to read and the second the one to write. The empty newline
    // setting stops python3 from translating line ends, so the result can be compared byte for
    // byte.
    static constexpr const char* SCRIPT = R"(
import json, sys
v = json.load(open(sys.argv[1], encoding='utf-8'))
open(sys.argv[2], 'w', encoding='utf-8', newline='').write(json.dumps(v, indent=1, ensure_ascii=False) + '\n')
)";
    return vc::testing::run_python(SCRIPT, text);
}

// python3-nbformat's schema for the file's own version finds no error. The
// file is checked as it stands: nbformat.read and nbformat.validate would
// first add the cell ids a 4.5 notebook lacks.
bool nbformat_valid(const fs::path& path)
{
    // Prints every schema error to stderr and exits with 1 if there is any, so the caller can show
    // the reasons and not just a failed check.
    static constexpr const char* SCRIPT = R"(
import json, sys
from nbformat.validator import get_validator
nb = json.load(open(sys.argv[1], encoding='utf-8'))
errors = list(get_validator(version=nb['nbformat'], version_minor=nb['nbformat_minor']).iter_errors(nb))
for e in errors:
    print(e.message, file=sys.stderr)
sys.exit(1 if errors else 0)
)";
    // The arguments go to python3 as a list, and a run that hangs ends after 60 seconds instead of
    // blocking the tests.
    const vc::RunResult r = vc::run({.argv = {"/usr/bin/python3", "-c", SCRIPT, path.string()}},
                                    {.timeout = std::chrono::seconds(60)});
    if (r.returncode != 0)
        ADD_FAILURE() << r.err;
    return r.returncode == 0;
}

// Has python3-nbformat write `path`: a code cell with an output and a
// markdown cell, at format 4.5 (cells with ids) or 4.4 (cells without).
void nbformat_write(const fs::path& path, int minor)
{
    // The cells are made with ids, so for 4.4 the script lowers the minor version and deletes
    // them; the 4.4 notebook is to have none.
    static constexpr const char* SCRIPT = R"(
import sys, nbformat
from nbformat.v4 import new_notebook, new_code_cell, new_markdown_cell, new_output
nb = new_notebook(cells=[new_code_cell('print(1)', outputs=[new_output('stream', text='1\n')]),
                         new_markdown_cell('# Title')])
if sys.argv[2] == '4':
    nb.nbformat_minor = 4
    for cell in nb.cells:
        del cell['id']
nbformat.write(nb, sys.argv[1])
)";
    const vc::RunResult r = vc::run({.argv = {"/usr/bin/python3", "-c", SCRIPT, path.string(), std::to_string(minor)}},
                                    {.timeout = std::chrono::seconds(60)});
    EXPECT_EQ(r.returncode, 0) << r.err;
}

// Demands exactly eight lower-case hex digits, which is narrower than what the format allows,
// because that is the shape the writer makes.
bool is_cell_id(const json::value& id)
{
    if (!id.is_string() || id.get_string().size() != 8)
        return false;
    for (char c : id.get_string())
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Runs each edit on a fresh file and checks the answer and one stored cell. Comparing the cell as
// JSON text covers member order too, for example that a replaced code cell keeps execution_count
// before outputs when the file had it so.
TEST_F(NotebookEdit, EditsAndTheSourceRules)
{
    // This notebook says format 4.5; the two below state no format, so an edit of them must not
    // bring in an id.
    const std::string three = nb_of({"a", "b", "c"});
    const std::string md = R"({"cells": [{"cell_type": "markdown", "metadata": {}, "source": ["x"]}]})";
    const std::string code = R"({"cells": [{"cell_type": "code", "source": "x", "execution_count": 3,)"
                             R"( "outputs": [{"t": 1}]}]})";
    struct Case {
        const char* what;
        std::string data;
        vm::NotebookEditParams p;
        std::string answer;
        std::size_t cell;   // the cell to look at
        std::string stored; // its JSON (common::dumps)
    };
    // In the delete case cell 1 is looked at afterwards: the old cell 2 has moved up, with its
    // source still a plain string and its outputs in place. The two "a\rb" sources differ only in
    // the final line feed, which decides whether the carriage return splits them.
    const std::vector<Case> cases{
        {"insert first", three, params("insert", std::nullopt), nb_result("insert", 4), 0,
         R"({"cell_type": "code", "metadata": {}, "source": [], "outputs": [], "execution_count": null})"},
        {"insert appends", three, params("insert", 3, "Markdown ", "x = 1\ny = 2"), nb_result("insert", 4), 3,
         R"({"cell_type": "markdown", "metadata": {}, "source": ["x = 1\n", "y = 2"]})"},
        {"insert into a root without cells", R"({"metadata": {}})", params("insert", 0, "raw", "a\rb\n"),
         nb_result("insert", 1), 0, R"({"cell_type": "raw", "metadata": {}, "source": ["a\r", "b\n"]})"},
        {"empty type on insert is code", three, params("insert", 0, "", "a\rb"), nb_result("insert", 4), 0,
         R"({"cell_type": "code", "metadata": {}, "source": ["a\rb"], "outputs": [], "execution_count": null})"},
        {"source array kept item for item", three, params("insert", 0, "raw", json::array{"a", "b\nc", 3}),
         nb_result("insert", 4), 0, R"({"cell_type": "raw", "metadata": {}, "source": ["a", "b\nc", "3"]})"},
        {"delete", three, params(" DELETE", 1, "code", nullptr, true), nb_result("delete", 2, true), 1,
         R"({"cell_type": "code", "source": "c", "outputs": [{"text": "OUT"}]})"},
        {"replace keeps nothing by default", code, params("replace", 0, "code", "x\ny\n"), nb_result("replace", 1), 0,
         R"({"cell_type": "code", "source": ["x\n", "y\n"], "execution_count": null, "outputs": []})"},
        {"replace keeps outputs", code, params("replace", 0, "code", "", true), nb_result("replace", 1, true), 0,
         R"({"cell_type": "code", "source": [], "execution_count": 3, "outputs": [{"t": 1}]})"},
        {"markdown to code adds outputs", md, params("replace", 0, "code", nullptr, true),
         nb_result("replace", 1, true), 0,
         R"({"cell_type": "code", "metadata": {}, "source": ["x"], "outputs": [], "execution_count": null})"},
        {"code to markdown keeps outputs", code, params("replace", 0, "markdown"), nb_result("replace", 1), 0,
         R"({"cell_type": "markdown", "source": "x", "execution_count": 3, "outputs": [{"t": 1}]})"},
        {"empty type keeps the type", md, params("replace", 0, "", "y"), nb_result("replace", 1), 0,
         R"({"cell_type": "markdown", "metadata": {}, "source": ["y"]})"},
        {"a non-object cell", R"({"cells": [5]})", params("replace", 0), nb_result("replace", 1), 0,
         R"({"cell_type": "code", "outputs": [], "execution_count": null})"},
    };
    for (const auto& c : cases) {
        std::string saved;
        EXPECT_EQ(run(c.data, c.p, &saved), c.answer) << c.what;
        const json::array cells = nb_cells_of(saved);
        // Ends the test at once if the cell is missing, since the line below would otherwise index
        // past the end of the array.
        ASSERT_LT(c.cell, cells.size()) << c.what;
        // A cell inserted into the 4.5 notebook has an id, after its type;
        // the root without a format gets none.
        const json::object& cell = cells[c.cell].as_object();
        // Comparing the data with `three` picks out the one notebook of the table that states
        // format 4.5.
        const bool inserted_at_4_5 = c.p.mode == "insert" && c.data == three;
        EXPECT_EQ(cell.contains("id"), inserted_at_4_5) << c.what;
        // The id is random, so it is checked on its own and left out of the copy that is compared
        // with the expected text; the other members keep their order.
        json::object rest;
        for (const auto& member : cell)
            if (member.key() != "id") rest.emplace(member.key(), member.value());
        if (inserted_at_4_5) {
            EXPECT_TRUE(is_cell_id(cell.at("id"))) << c.what;
            EXPECT_EQ(std::next(cell.begin())->key(), "id") << c.what;
        }
        // Without an indent the text is one line with a space after each comma and colon, the form
        // in which the expected cells are written.
        EXPECT_EQ(vc::dumps(rest, {.ensure_ascii = false}), c.stored) << c.what;
    }
}

// Notebooks written by python3-nbformat stay valid by its schema through
// every insert: at 4.5 each new cell has an id no other cell has, at 4.4
// none.
TEST_F(NotebookEdit, InsertedCellsKeepANotebookOfNbformatValid)
{
    for (const int minor : {5, 4}) {
        const fs::path path = dir.path() / ("nbformat-4." + std::to_string(minor) + ".ipynb");
        nbformat_write(path, minor);
        ASSERT_TRUE(nbformat_valid(path)) << minor;
        // The notebook starts with two cells, so index 4 in the third step equals the count at
        // that time and appends; the other steps insert at the front and in the middle. Four
        // inserts make six cells.
        const struct {
            std::int64_t at;
            const char* type;
        } inserts[] = {{0, "code"}, {1, "markdown"}, {4, "raw"}, {2, "code"}};
        for (const auto& insert : inserts) {
            (void)vm::edit_notebook(path, params("insert", insert.at, insert.type, "x = 1\n"));
            EXPECT_TRUE(nbformat_valid(path)) << minor << " " << insert.type << " at " << insert.at;
        }
        std::set<std::string> ids;
        const json::array cells = nb_cells_of(slurp(path));
        EXPECT_EQ(cells.size(), 6u);
        for (const json::value& cell : cells) {
            const json::value* id = cell.as_object().if_contains("id");
            EXPECT_EQ(id != nullptr, minor == 5) << minor;
            if (id) ids.emplace(id->as_string());
        }
        // A set drops duplicates, so reaching 6 proves that all ids differ, including those
        // python3-nbformat gave its own two cells.
        EXPECT_EQ(ids.size(), minor == 5 ? 6u : 0u);
    }
}

// Edits the second cell and then checks that the values elsewhere survived and that the layout is
// the one python3 would write.
TEST_F(NotebookEdit, WritesPythonsLayoutAndKeepsEveryValue)
{
    // Four spaces, CR LF, escaped letters, floats, a big integer in the
    // metadata, a lone surrogate in a source.
    const std::string original =
        "{\r\n    \"metadata\": {\"caf\\u00e9\": 1.5e300, \"n\": 123456789012345678901234567890, \"z\": -0.0,"
        " \"f\": 0.1, \"big\": 18446744073709551615},\r\n    \"nbformat\": 4,\r\n    \"nbformat_minor\": 5,\r\n"
        "    \"cells\": [{\"cell_type\": \"markdown\", \"id\": \"m-1\", \"metadata\": {}, "
        "\"source\": [\"\\ud800 \\u00fcber\"]},"
        "\r\n  {\"cell_type\": \"code\", \"id\": \"c_2\", \"metadata\": {}, \"source\": [], \"outputs\": [], "
        "\"execution_count\": null}]\r\n}\r\n";
    std::string saved;
    EXPECT_EQ(run(original, params("replace", 1, "code", "print(1)\n")), nb_result("replace", 2));
    saved = slurp(dir.path() / "n.ipynb");
    EXPECT_TRUE(vc::is_valid_utf8(saved));
    // Thirty digits do not fit in 64 bits, so finding them unchanged shows that the number was not
    // turned into a float on the way.
    EXPECT_NE(saved.find("123456789012345678901234567890"), std::string::npos);
    // The lone surrogate stays an escape, as it has no UTF-8 form, while the escaped umlaut
    // becomes a plain character. The literal is split because "be" would otherwise be read as more
    // digits of the hex escape.
    EXPECT_NE(saved.find("\"\\ud800 \xc3\xbc" "ber\""), std::string::npos);
    // The float keeps its value but takes python3's spelling: 1.5e300 in the file becomes
    // 1.5e+300.
    EXPECT_NE(saved.find("\"caf\xc3\xa9\": 1.5e+300"), std::string::npos);
    // The carriage returns stood only between the JSON tokens, so the new layout drops all of
    // them.
    EXPECT_EQ(saved.find('\r'), std::string::npos);
    // Member order kept: metadata first, as in the file.
    EXPECT_TRUE(saved.starts_with("{\n \"metadata\": {\n  \"caf\xc3\xa9\""));
    // Without the surrogate python3 writes the same bytes.
    std::string plain = original;
    // Replaces the six characters of the escape with a letter, because python3 could not write the
    // surrogate as UTF-8 and there would be nothing to compare with.
    plain.replace(plain.find("\\ud800"), 6, "x");
    EXPECT_EQ(run(plain, params("replace", 1, "code", "print(1)\n")), nb_result("replace", 2));
    saved = slurp(dir.path() / "n.ipynb");
    // python3 reads the saved file and writes it again; equal bytes mean that the indent,
    // separators, escapes and final line feed all agree.
    EXPECT_EQ(saved, nb_python_layout(saved));
    EXPECT_TRUE(nbformat_valid(dir.path() / "n.ipynb"));
}

// A save that put a new file in place without copying the mode would lose the execute bits set
// here.
TEST_F(NotebookEdit, AnExecutableNotebookKeepsItsMode)
{
    const fs::path path = dir.path() / "x.ipynb";
    spit(path, nb_of({"a"}));
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    (void)vm::edit_notebook(path, params("insert", 1));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type from st_mode and leaves the permission and special bits, so the
    // comparison covers the whole mode.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Index 1 in a notebook of one cell appends; two cells show that the edit was really stored
    // and the mode did not survive merely because nothing was written.
    EXPECT_EQ(nb_cells_of(slurp(path)).size(), 2u);
}

} // namespace
