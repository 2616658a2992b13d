/*
 * Builds small DOCX packages in memory, saves them in a temporary workspace, replaces text in them
 * and compares the answer or refusal with a fixed string. The helpers assemble the markup and the
 * expected messages, and a fixture supplies the directory and binds the workspace root. Saved
 * documents are then read back by other means: the package layer for structure, python3-docx for
 * paragraphs and cells, LibreOffice for a full open. The checks that need python3-docx come last
 * in their tests, so the rest still run without it.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/office/docx_mutate.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_package.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/outside_readers_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace vc = quorv_ai_agent_vyn::common;
namespace fs = std::filesystem;
namespace json = boost::json;
using ooxml_test::docx_of;
using ooxml_test::Member;
using vc::testing::slurp;
using vc::testing::spit;

namespace {

// The text goes into the markup unescaped, so a caller must pass valid XML character data; the
// invalid UTF-8 case relies on its bytes arriving here unchanged. xml:space="preserve" keeps
// leading and trailing spaces.
std::string p(const std::string& text) { return "<w:p><w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>"; }

// `tcpr` holds the cell's properties, such as a span or a vertical merge. They have to come before
// the content, and the element is left out when there are none.
std::string cell(const std::string& inner, const std::string& tcpr = {})
{
    return "<w:tc>" + (tcpr.empty() ? "" : "<w:tcPr>" + tcpr + "</w:tcPr>") + inner + "</w:tc>";
}

// `columns` sets only the grid. The caller keeps each row in step with it: with two columns, a row
// holds two cells or one cell with a gridSpan of 2.
std::string table(const std::string& rows, int columns = 1)
{
    std::string grid = "<w:tblGrid>";
    for (int i = 0; i < columns; ++i)
        grid += "<w:gridCol w:w=\"2000\"/>";
    return "<w:tbl>" + grid + "</w:tblGrid>" + rows + "</w:tbl>";
}
std::string row(const std::string& cells) { return "<w:tr>" + cells + "</w:tr>"; }

// What python3-docx, an independent reader, finds in the saved documents:
// per file its body paragraphs' texts, the first paragraph's runs (text,
// bold) and every cell text of its tables, row by row (a merged cell is
// listed once per column it spans). Empty when python3-docx is missing.
std::vector<json::object> python_docx_read(const std::vector<fs::path>& files)
{
    // Prints one JSON object per line and file, in argument order. A run with no bold setting of
    // its own gives None, which arrives as null, and a document without body paragraphs gives an
    // empty run list instead of an index error.
    static constexpr const char* SCRIPT = R"(
import json, sys
import docx
for name in sys.argv[1:]:
    d = docx.Document(name)
    ps = d.paragraphs
    print(json.dumps({"p": [x.text for x in ps],
                      "runs": [[r.text, r.bold] for r in ps[0].runs] if ps else [],
                      "c": [c.text for t in d.tables for row in t.rows for c in row.cells]}))
)";
    return ooxml_test::python_json_lines(SCRIPT, {}, files, "python3-docx");
}

// Tries the import itself, since the interpreter may be there without the module; any exit code
// but 0 counts as missing.
bool have_python_docx()
{
    const vc::RunResult r = vc::run({.argv = {"/usr/bin/python3", "-c", "import docx"}}, {.timeout = std::chrono::seconds(30)});
    return r.returncode == 0;
}

// What a refusal must leave alone. The time is kept beside the bytes because a rewrite with
// identical content would show only there.
struct Stamp {
    std::string bytes;
    struct timespec mtime {};
    mode_t mode = 0;
};

Stamp stamp(const fs::path& path)
{
    struct stat st {};
    // EXPECT rather than ASSERT: the ASSERT macros return without a value, which a function
    // returning a Stamp cannot do.
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return {slurp(path), st.st_mtim, st.st_mode};
}

class DocxReplace : public testing::Test {
protected:
    DocxReplace() : scope(dir.path()) {}

    // Runs the writer on a document of `body` saved as `name`; the answer's
    // JSON, or the refusal's message.
    std::string run(const std::string& name, const std::string& data, const std::string& old_string,
                    const std::string& new_string, bool replace_all)
    {
        const fs::path path = dir.path() / name;
        spit(path, data);
        try {
            // Only DocxReplaceError becomes text to compare; any other exception leaves this
            // method and fails the test.
            std::string got = json::serialize(vm::replace_docx_text(path, old_string, new_string, replace_all));
            // Every document the writer saves has a sound package.
            EXPECT_EQ(ooxml_test::package_structure_faults(slurp(path)), std::vector<std::string>{}) << name;
            return got;
        } catch (const vm::DocxReplaceError& e) {
            return e.what();
        }
    }

    // Declared before the scope, because members are built in this order: the scope's initializer
    // needs the directory's path, and the directory is removed only after the scope is gone.
    process_test::TempDir dir;
    vm::WorkspaceRootScope scope;
};

// Also the expected answer when old and new text are equal and replace_all is off, even though the
// text is there.
constexpr std::string_view NOT_FOUND =
    "old_string not found in any paragraph (matched on concatenated runs; cross-run OK)";

// Compared as one string, so the key order counts too. The note passes through the JSON serializer
// because a field's code may hold quotes and backslashes, as the DATE field's does.
std::string answer(int replacements, bool replace_all, const std::string& note = {})
{
    return R"({"ok":true,"replacements":)" + std::to_string(replacements) + R"(,"replace_all":)" +
           (replace_all ? "true" : "false") + (note.empty() ? "" : R"(,"note":)" + json::serialize(json::string(note))) +
           "}";
}

// `code` is the field's instruction without its outer spaces: " PAGE " is reported as "PAGE". This
// is the bare exception message, not JSON, so quotes and backslashes stay unescaped. The count is
// fixed at one occurrence.
std::string field_refusal(const std::string& code)
{
    return "old_string is text a field shows: 1 occurrence lies in the result of a field (" + code +
           "), which Word and LibreOffice compute again when they open the document, so a replacement would not "
           "last; nothing was changed. Edit the text the field is computed from instead";
}

} // namespace

// Works in two passes: each case is written, replaced and checked on disk first, then the
// documents that were saved go to python3-docx together, in a single call.
TEST_F(DocxReplace, EdgeCasesAsReadBackByAnIndependentReader)
{
    // "Hello" lies across a bold run "Hel" and a plain run "lo world". The bold run becomes
    // "Howdy" and the plain one loses "lo", leaving " world".
    const std::string split = "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Hel</w:t></w:r><w:r>"
                              "<w:t xml:space=\"preserve\">lo world</w:t></w:r></w:p>";
    const std::string cat_table = table(row(cell(p("cat"))));
    // A complex field spread over five runs: begin mark, code, separator, result, end mark. Only
    // "5 May 2024", between separator and end, is shown text; the code sits in w:instrText, so a
    // search for "DATE" finds nothing.
    const std::string date_field =
        "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText xml:space=\"preserve\"> DATE \\@ "
        "\"d MMMM yyyy\" </w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>5 May "
        "2024</w:t></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>";
    // The simple form of a field: the code is an attribute and the result is the run inside the
    // element. "Page " stands outside it and is ordinary text.
    const std::string page_field = "<w:p><w:r><w:t xml:space=\"preserve\">Page </w:t></w:r><w:fldSimple "
                                   "w:instr=\" PAGE \"><w:r><w:t>7</w:t></w:r></w:fldSimple></w:p>";
    // A header and a footer hold the text too; they are never searched.
    const std::string rels =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"h\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/header\" "
        "Target=\"header1.xml\"/><Relationship Id=\"f\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
        "relationships/footer\" Target=\"footer1.xml\"/></Relationships>";
    // The header and footer are XML parts of their own, so each root has to bind the w prefix
    // again.
    const std::string w = std::string("xmlns:w=\"") + ooxml_test::WORD_NS + "\"";
    const std::vector<Member> header_footer{
        {"word/_rels/document.xml.rels", rels},
        {"word/header1.xml", "<w:hdr " + w + ">" + p("cat") + "</w:hdr>"},
        {"word/footer1.xml", "<w:ftr " + w + ">" + p("cat") + "</w:ftr>"}};
    // `expected` also decides how a case is judged: a leading "{" means a save, anything else a
    // refusal, for which the paragraph and cell lists are not compared.
    struct Case {
        const char* what;
        std::string data;
        std::string old_string;
        std::string new_string;
        bool replace_all;
        std::string expected;               // the answer or the refusal
        std::vector<std::string> paragraphs; // read back (successes only)
        std::vector<std::string> cells;
    };
    // The split-run case must stay first, since the last check of this test reads its runs from
    // read[0]. Matches do not overlap and are taken from the left: "aaa" with "aa" replaced by "b"
    // gives "ba" and a count of 1, even under replace_all.
    const std::vector<Case> cases{
        {"split runs", docx_of(split), "Hello", "Howdy", false, answer(1, false), {"Howdy world"}, {}},
        {"two occurrences, the first replaced", docx_of(p("a cat and a cat")), "cat", "dog", false, answer(1, false),
         {"a dog and a cat"}, {}},
        {"two paragraphs, the first changed", docx_of(p("cat one") + p("cat two")), "cat", "dog", false,
         answer(1, false), {"dog one", "cat two"}, {}},
        {"only in a table", docx_of(p("intro") + cat_table), "cat", "dog", false, answer(1, false), {"intro"}, {"dog"}},
        {"the body after a table comes first", docx_of(cat_table + p("cat after")), "cat", "dog", false,
         answer(1, false), {"dog after"}, {"cat"}},
        {"replace_all over body and table", docx_of(cat_table + p("cat after")), "cat", "dog", true, answer(2, true),
         {"dog after"}, {"dog"}},
        {"aaa and aa", docx_of(p("aaa")), "aa", "b", true, answer(1, true), {"ba"}, {}},
        {"an empty new_string deletes", docx_of(p("remove this word")), "this ", "", false, answer(1, false),
         {"remove word"}, {}},
        {"across paragraphs", docx_of(p("end of") + p("line")), "of line", "x", true, std::string(NOT_FOUND), {}, {}},
        {"header and footer only", docx_of(p("outer"), header_footer), "cat", "dog", true, std::string(NOT_FOUND),
         {"outer"}, {}},
        // A field's result is computed again from its code on opening.
        {"a date field's result", docx_of(date_field), "May", "June", false,
         field_refusal("DATE \\@ \"d MMMM yyyy\""), {}, {}},
        {"a page number field's result", docx_of(page_field), "7", "8", true, field_refusal("PAGE"), {}, {}},
        {"a field's result beside text of the body", docx_of(p("May report") + date_field), "May", "June", true,
         answer(1, true, "1 occurrence lies in the result of a field (DATE \\@ \"d MMMM yyyy\"), which Word and "
                         "LibreOffice compute again when they open the document: left as they are"),
         {"June report", "5 May 2024"}, {}},
        {"text around a field's code and result", docx_of(date_field), "DATE", "TIME", false,
         std::string(NOT_FOUND), {}, {}},
        {"old equal to new", docx_of(p("same cat")), "cat", "cat", false, std::string(NOT_FOUND), {}, {}},
        {"old equal to new under replace_all", docx_of(p("same cat") + p("cat")), "cat", "cat", true, answer(2, true),
         {"same cat", "cat"}, {}},
        {"a text file named .docx", "plain text\n", "text", "x", false,
         "Failed to open DOCX: not a ZIP package (Not a zip archive)", {}, {}},
        {"an empty old_string", "not even a package", "", "x", true, "old_string must be non-empty", {}, {}},
        {"tabs and breaks in the new text", docx_of(p("one two")), " ", "\t|\n", false, answer(1, false),
         {"one\t|\ntwo"}, {}},
        {"an indented part: a lone space is text, the indentation is not",
         docx_of("\n  <w:p>\n    <w:r><w:t>cat</w:t></w:r>\n    <w:r><w:t xml:space=\"preserve\"> </w:t></w:r>\n"
                 "    <w:r><w:t>nap</w:t></w:r>\n  </w:p>\n"),
         "cat nap", "dog nap", false, answer(1, false), {"dog nap"}, {}},
    };
    std::vector<fs::path> saved;
    // Runs parallel to `saved`: refused cases are in neither, so index i means the same document
    // in both. The pointers hold because `cases` is const and outlives them.
    std::vector<const Case*> saved_cases;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string name = "case" + std::to_string(i) + ".docx";
        const fs::path path = dir.path() / name;
        spit(path, c.data);
        // Sets the mode outright, so the later comparison does not depend on the umask of the test
        // run. It comes before the stamp, which records the mode as well.
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        const Stamp before = stamp(path);
        std::string got;
        try {
            // Calls the writer directly instead of through run(), which would write the file again
            // and leave no point at which to take the stamp before the call.
            got = json::serialize(vm::replace_docx_text(path, c.old_string, c.new_string, c.replace_all));
        } catch (const vm::DocxReplaceError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.what;
        const Stamp after = stamp(path);
        if (c.expected.starts_with("{")) {
            // The mask drops the file type bits of st_mode and keeps the permission, set-id and
            // sticky bits.
            EXPECT_EQ(after.mode & 07777, 0644) << c.what; // the document keeps its mode
            saved.push_back(path);
            saved_cases.push_back(&c);
        } else {
            // A refusal leaves the bytes and the times as they were.
            EXPECT_EQ(after.bytes, before.bytes) << c.what;
            EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec) << c.what;
            // The seconds alone would miss a rewrite, because the file was created only a moment
            // earlier.
            EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec) << c.what;
        }
    }
    EXPECT_TRUE(ooxml_test::leftover_temporaries(dir.path()).empty());

    // Skipping returns from the test here, so all checks on answers, bytes, times and modes are
    // already done.
    if (!have_python_docx())
        GTEST_SKIP() << "python3-docx is not installed (scripts/install-deps.sh): the saved documents were not read back";
    const std::vector<json::object> read = python_docx_read(saved);
    // Must stop the test on a mismatch, because the loop below uses one index for both the read
    // documents and their cases.
    ASSERT_EQ(read.size(), saved.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        std::vector<std::string> paragraphs;
        for (const auto& v : read[i].at("p").as_array())
            paragraphs.emplace_back(v.as_string());
        std::vector<std::string> cells;
        for (const auto& v : read[i].at("c").as_array())
            cells.emplace_back(v.as_string());
        EXPECT_EQ(paragraphs, saved_cases[i]->paragraphs) << saved_cases[i]->what;
        EXPECT_EQ(cells, saved_cases[i]->cells) << saved_cases[i]->what;
    }
    // The split runs: only the runs the occurrence spans were rewritten,
    // each keeping its own formatting.
    EXPECT_EQ(json::serialize(read[0].at("runs")), R"([["Howdy",true],[" world",null]])");
}

// Both replacements start from the same bytes, saved under two names, so the link and the merged
// cells are checked without one change affecting the other.
TEST_F(DocxReplace, LinksStayInPlaceAndMergedCellsAreReplacedOnce)
{
    const std::string link_rels =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"L\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" "
        "Target=\"https://example.com/\" TargetMode=\"External\"/></Relationships>";
    // "site now" begins in the run inside the hyperlink and ends in the run after it, so the match
    // crosses the link's edge.
    const std::string linked =
        "<w:p><w:r><w:t xml:space=\"preserve\">See </w:t></w:r><w:hyperlink r:id=\"L\"><w:r><w:t>the site</w:t></w:r>"
        "</w:hyperlink><w:r><w:t xml:space=\"preserve\"> now</w:t></w:r></w:p>";
    // A two-column grid: one cell across both columns, then a first column merged down two rows,
    // whose continuation cell holds an empty paragraph. "cat" stands in two real cells, so the
    // count is 2, although a listing by column shows the spanning cell twice.
    const std::string merged = table(row(cell(p("cat"), "<w:gridSpan w:val=\"2\"/>")) +
                                     row(cell(p("a"), "<w:vMerge w:val=\"restart\"/>") + cell(p("b"))) +
                                     row(cell(p(""), "<w:vMerge/>") + cell(p("cat"))), 2);
    const std::string data = docx_of(linked + merged, {{"word/_rels/document.xml.rels", link_rels}});
    EXPECT_EQ(run("d.docx", data, "site now", "page later", false), answer(1, false));
    EXPECT_EQ(run("m.docx", data, "cat", "cats", true), answer(2, true));

    // The link keeps its place, its target and the new text.
    const std::string saved = slurp(dir.path() / "d.docx");
    vm::OoxmlPackage package(saved);
    pugi::xml_document doc;
    package.read_xml("word/document.xml", doc);
    // From w:document to w:body to its first paragraph, the linked one.
    const pugi::xml_node para = doc.document_element().first_child().first_child();
    std::vector<std::string> order;
    for (pugi::xml_node c = para.first_child(); c; c = c.next_sibling())
        order.emplace_back(c.name());
    // The last run has lost all of its text, " now" being wholly matched, yet its element must
    // still be there.
    EXPECT_EQ(order, (std::vector<std::string>{"w:r", "w:hyperlink", "w:r"}));
    EXPECT_STREQ(para.child("w:hyperlink").attribute("r:id").value(), "L");
    // The whole new text lands in the first run of the match, so "the site" becomes "the page
    // later" and " later" is now part of the link.
    EXPECT_STREQ(para.child("w:hyperlink").child("w:r").child("w:t").text().get(), "the page later");
    EXPECT_EQ(package.relationships("word/document.xml").at(0).target, "https://example.com/");

    if (!have_python_docx())
        GTEST_SKIP() << "python3-docx is not installed (scripts/install-deps.sh)";
    const auto read = python_docx_read({dir.path() / "m.docx"});
    ASSERT_EQ(read.size(), 1u);
    // The spanning cell is listed once per column; its text was replaced once.
    EXPECT_EQ(json::serialize(read[0].at("c")), R"(["cats","cats","a","b","a","cats"])");
}

// Covers what a save must not touch and how failures are reported: by the same message whether the
// text is missing or the package is unreadable, with the lower layer's error nested in the latter
// case.
TEST_F(DocxReplace, OnlyTheDocumentPartChangesAndBadInputFailsCleanly)
{
    const std::string report = ooxml_test::fixture_bytes("report-python.docx");
    EXPECT_EQ(run("r.docx", report, "Widgets", "Gadgets", false), answer(1, false));
    const std::string saved = slurp(dir.path() / "r.docx");
    vm::OoxmlPackage before(report);
    vm::OoxmlPackage after(saved);
    EXPECT_EQ(after.names(), before.names());
    // Compares contents as the package layer reads them, member by member, leaving out the one
    // part that is meant to differ.
    for (const auto& name : before.names())
        if (name != "word/document.xml")
            EXPECT_EQ(after.read(name), before.read(name)) << name;

    // Each round opens two elements, so the paragraph ends up 200,000 levels down. Code that
    // recursed once per level could exhaust the stack; the expected outcome is the ordinary
    // not-found refusal.
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<w:sdt><w:sdtContent>";
    deep += p("cat");
    for (int i = 0; i < 100000; ++i)
        deep += "</w:sdtContent></w:sdt>";
    struct Case {
        const char* what;
        std::string data;
        std::string expected;
    };
    // The first case is a readable package and fails only in the search; the other three fail
    // while the package or its document part is read. 0xFF can occur nowhere in UTF-8, and the
    // third member unpacks to 1 << 22 = 4,194,304 spaces.
    const std::vector<Case> cases{
        {"10^5-deep content controls", docx_of(p("top") + deep), std::string(NOT_FOUND)},
        {"invalid UTF-8", docx_of(p("cat\xFF")), "Failed to open DOCX: word/document.xml: invalid UTF-8"},
        {"a bomb", ooxml_test::zip_of({{"word/document.xml", "<x/>", true, 4, 0,
                                        ooxml_test::raw_deflate(std::string(1 << 22, ' '))}}),
         "Failed to open DOCX: word/document.xml: holds more than its directory entry says"},
        {"no document part", ooxml_test::zip_of({{"a.xml", "<a/>"}}),
         "Failed to open DOCX: word/document.xml: no such part"},
    };
    constexpr std::string_view FAILED = "Failed to open DOCX: ";
    for (const auto& c : cases) {
        const std::string before_bytes = c.data;
        EXPECT_EQ(run("bad.docx", c.data, "cat", "dog", true), c.expected) << c.what;
        // run() has just written these bytes itself, so a difference could only come from the
        // writer.
        EXPECT_EQ(slurp(dir.path() / "bad.docx"), before_bytes) << c.what;
        // The package layer's failure is kept as the cause.
        try {
            (void)vm::replace_docx_text_bytes(c.data, "cat", "dog", true);
            // Reached only when nothing was thrown, which would otherwise pass unnoticed.
            ADD_FAILURE() << c.what << ": replaced";
        } catch (const vm::DocxReplaceError& e) {
            // The message is the prefix followed by the cause's own text, so cutting the prefix
            // off gives the text the nested error must carry. The not-found refusal lacks the
            // prefix and must have no cause: "(none)".
            EXPECT_EQ(ooxml_test::nested_cause<vm::OoxmlError>(e),
                      c.expected.starts_with(FAILED) ? c.expected.substr(FAILED.size()) : "(none)")
                << c.what;
        }
    }
    // A document that cannot be read: the file layer's failure is the cause.
    try {
        (void)vm::replace_docx_text(dir.path() / "missing.docx", "cat", "dog", false);
        ADD_FAILURE() << "a missing file was replaced in";
    } catch (const vm::DocxReplaceError& e) {
        // Only the prefix is compared, and below any std::exception is accepted as the cause,
        // since the rest comes from the file layer.
        EXPECT_TRUE(std::string_view(e.what()).starts_with(FAILED)) << e.what();
        EXPECT_NE(ooxml_test::nested_cause<std::exception>(e), "(none)");
    }
    EXPECT_TRUE(ooxml_test::leftover_temporaries(dir.path()).empty());
}

// The documents the writer saves, opened by the word processor itself. Its
// own ctest label ("office"): LibreOffice comes with `install-deps.sh
// --bench` only.
class OfficeRoundTrip : public DocxReplace {};

TEST_F(OfficeRoundTrip, SavedDocumentsOpenInTheWordProcessor)
{
    // Comes first, because everything this test adds needs the word processor; the optional holds
    // the reason for the skip.
    if (const auto skipped = ooxml_test::office_round_trip_skipped())
        GTEST_SKIP() << *skipped;
    struct Case {
        std::string name;
        std::string data;
        std::string old_string;
        std::string new_string;
        std::string expected; // a line of the converted text
    };
    const std::vector<Case> cases{
        {"memo.docx", ooxml_test::fixture_bytes("memo-writer.docx"), "east stairwell", "north lobby",
         "The north lobby is closed on Friday for painting. Please use the west stairs."},
        {"report.docx", ooxml_test::fixture_bytes("report-python.docx"), "Widgets", "Gadgets", "Gadgets"},
        {"split.docx",
         docx_of("<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Hel</w:t></w:r><w:r><w:t xml:space=\"preserve\">lo world</w:t>"
                 "</w:r></w:p>"),
         "Hello", "Howdy", "Howdy world"},
        // A table inside a table's cell: the writer reaches what the reader shows.
        {"nested.docx", docx_of(table(row(cell(p("outer cell") + table(row(cell(p("inner cat")))))))), "inner cat",
         "inner dog", "inner dog"},
    };
    std::vector<fs::path> saved;
    for (const auto& c : cases) {
        // run() also checks the package structure. A wrong answer ends the test before the
        // conversion is started for documents that are not as intended.
        ASSERT_EQ(run(c.name, c.data, c.old_string, c.new_string, false), answer(1, false)) << c.name;
        saved.push_back(dir.path() / c.name);
    }
    // Converts all the saved documents in one call, after every replacement is done.
    ASSERT_TRUE(ooxml_test::office_convert(dir.path(), saved, {.to = "txt:Text", .ext = ".txt"}));
    for (const auto& c : cases) {
        const std::string text = slurp(ooxml_test::office_converted(dir.path(), c.name, ".txt"));
        // Searches for a substring, since the converted text holds the rest of the document too;
        // the whole text is printed on failure.
        EXPECT_NE(text.find(c.expected), std::string::npos) << c.name << ": " << text;
    }
}
