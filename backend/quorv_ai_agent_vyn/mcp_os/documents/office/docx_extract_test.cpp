/*
 * Tests the DOCX reader by handing it bytes and comparing the Markdown, warnings and counts that
 * come back. Small packages are assembled in memory: para, styled and side_parts write XML
 * fragments and relationship parts, and docx_of packs them around a body. Other inputs are fixture
 * files, hand-made archives and one document saved by LibreOffice. Many checks go through convert,
 * which flattens a result or a DocxExtractError into two strings, so a failed conversion shows as
 * text in the mismatch. Tests that need the not_shown counts or the nested cause call
 * extract_docx_markdown directly.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/office/docx_extract.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <tuple>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_package.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/outside_readers_test_support.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;
using ooxml_test::docx_of;
using ooxml_test::Member;

namespace {

// What the reader answers: the Markdown and warnings, or the failure as
// "reason: message".
std::pair<std::string, std::string> convert(std::string_view data)
{
    // Only DocxExtractError is turned into text; another exception type leaves this helper and
    // fails the calling test.
    try {
        vm::DocxMarkdown doc = vm::extract_docx_markdown(data);
        // The members of a local object are not moved implicitly on return, so without std::move
        // both strings would be copied, which matters for the million-paragraph document.
        return {std::move(doc.markdown), std::move(doc.warnings)};
    } catch (const vm::DocxExtractError& e) {
        // "(failed)" stands where the warnings would be, so a failure cannot be mistaken for a
        // conversion without warnings: no bytes give {"empty: DOCX file is empty", "(failed)"}.
        return {e.reason() + ": " + e.message(), "(failed)"};
    }
}

// Drops the warnings, so a test that checks them must call convert. A failure still comes back, as
// "reason: message" in place of the Markdown.
std::string markdown_of(const std::string& body, std::vector<Member> extra = {})
{
    return convert(docx_of(body, std::move(extra))).first;
}

} // namespace

// The fixtures' Markdown, against the goldens beside them. With
// PLIMO_UPDATE_GOLDENS=1 the goldens are written instead.
TEST(DocxMarkdown, FixturesMatchTheirGoldens)
{
    for (const std::string name : {"memo-writer", "report-writer", "report-python"}) {
        const auto [markdown, warnings] = convert(ooxml_test::fixture_bytes(name + ".docx"));
        EXPECT_EQ(warnings, "") << name;
        const auto golden = ooxml_test::fixture(name + ".md");
        // The variable only has to be set; its value is not looked at. The comparison below then
        // reads the file just written, so an update run does not test the Markdown.
        if (std::getenv("PLIMO_UPDATE_GOLDENS") != nullptr)
            quorv_ai_agent_vyn::common::testing::spit(golden, markdown + "\n");
        // The goldens end in a newline that the reader's trimmed Markdown lacks, so one is added
        // both here and when writing.
        EXPECT_EQ(markdown + "\n", quorv_ai_agent_vyn::common::testing::slurp(golden)) << name;
    }
}

// What the Markdown leaves out is counted by kind, in the order the body
// first holds each; a document that holds none of it says nothing.
TEST(DocxMarkdown, CountsWhatItDoesNotShow)
{
    // The memo and report files expect an empty string, which pins that kinds with a count of zero
    // are not listed.
    const struct {
        std::string file;
        std::string not_shown;
    } cases[] = {
        {"notes-writer.docx", "3 footnotes, 2 endnotes, 1 equation, 1 text box"},
        {"memo-writer.docx", ""},
        {"report-writer.docx", ""},
        {"report-python.docx", ""},
    };
    for (const auto& c : cases) {
        const vm::DocxMarkdown doc = vm::extract_docx_markdown(ooxml_test::fixture_bytes(c.file));
        EXPECT_EQ(doc.not_shown, c.not_shown) << c.file;
        // The phrase is searched for in each file's Markdown, so the text of a text box may not
        // slip into the body even though the box itself is counted.
        EXPECT_EQ(doc.markdown.find("Boxed summary"), std::string::npos) << c.file;
    }
    // Leaving content out must not cost the surrounding prose, so a body sentence of the same file
    // is looked for as well.
    const vm::DocxMarkdown notes = vm::extract_docx_markdown(ooxml_test::fixture_bytes("notes-writer.docx"));
    EXPECT_NE(notes.markdown.find("The survey covered three sites over two seasons."), std::string::npos)
        << notes.markdown;
    // The warnings carry the same kinds, numbers and order as not_shown, but each ends in "left
    // out" and they are joined by "; " instead of ", ".
    EXPECT_EQ(notes.warnings, "3 footnotes left out; 2 endnotes left out; 1 equation left out; 1 text box left out");
}

namespace {

// The equation elements declare this namespace on themselves, so the fragments that hold them do
// not depend on the prefixes docx_of declares.
const std::string M_NS = "http://schemas.openxmlformats.org/officeDocument/2006/math";

// Styles and numbering parts with the relationships that find them.
std::vector<Member> styled(const std::string& styles, const std::string& numbering = {})
{
    const std::string w = std::string("xmlns:w=\"") + ooxml_test::WORD_NS + "\"";
    std::string rels = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                       "<Relationship Id=\"s\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                       "relationships/styles\" Target=\"styles.xml\"/>";
    std::vector<Member> out{{"word/styles.xml", "<w:styles " + w + ">" + styles + "</w:styles>"}};
    // Without numbering, neither the part nor its relationship is written; a relationship alone
    // would point at a member the package does not hold.
    if (!numbering.empty()) {
        rels += "<Relationship Id=\"n\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                "numbering\" Target=\"numbering.xml\"/>";
        out.push_back({"word/numbering.xml", "<w:numbering " + w + ">" + numbering + "</w:numbering>"});
    }
    // Relationship "L" is added whatever the arguments are, for the link case. Its target holds a
    // space on purpose, which forces the angle-bracket form of a Markdown link destination.
    rels += "<Relationship Id=\"L\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
            "hyperlink\" Target=\"https://example.com/a b\" TargetMode=\"External\"/></Relationships>";
    out.push_back({"word/_rels/document.xml.rels", rels});
    return out;
}

// Both arguments go into the XML as they stand, so callers escape them: "&lt;z&gt;" reaches the
// reader as <z>. The xml:space attribute keeps blanks at the ends of the text significant, which
// the case with a paragraph of three spaces uses.
std::string para(const std::string& text, const std::string& ppr = {})
{
    return "<w:p>" + (ppr.empty() ? "" : "<w:pPr>" + ppr + "</w:pPr>") + "<w:r><w:t xml:space=\"preserve\">" + text +
           "</w:t></w:r></w:p>";
}

} // namespace

// Each case is one body converted with the same styles and numbering, so a new case can use these
// style ids without further setup. Changing a shared style can alter several cases at once.
TEST(DocxMarkdown, ConstructsTable)
{
    // Style "Sub" is based on "Out", which is declared after it, so the inherited outline level
    // must be found regardless of declaration order. Outline levels count from 0: level 1 on "Out"
    // gives paragraph D two hashes, and level 2 set directly on paragraph C gives three.
    const std::string styles =
        "<w:style w:type=\"paragraph\" w:styleId=\"T\"><w:name w:val=\"Title\"/></w:style>"
        "<w:style w:type=\"paragraph\" w:styleId=\"H4\"><w:name w:val=\"Heading 4\"/></w:style>"
        "<w:style w:type=\"paragraph\" w:styleId=\"Sub\"><w:name w:val=\"Mine\"/><w:basedOn w:val=\"Out\"/></w:style>"
        "<w:style w:type=\"paragraph\" w:styleId=\"Out\"><w:name w:val=\"Outlined\"/>"
        "<w:pPr><w:outlineLvl w:val=\"1\"/></w:pPr></w:style>"
        "<w:style w:type=\"character\" w:styleId=\"Strong\"><w:name w:val=\"Strong\"/><w:rPr><w:b/></w:rPr></w:style>";
    // A paragraph reaches its format in two steps: numId 1 names abstract numbering 0, whose level
    // 0 is a bullet and level 1 a decimal counted from 1.
    const std::string numbering =
        "<w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/></w:lvl>"
        "<w:lvl w:ilvl=\"1\"><w:start w:val=\"1\"/><w:numFmt w:val=\"decimal\"/></w:lvl></w:abstractNum>"
        "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>";
    // All items share numId 1 and so belong to one list. That is why item "e" is numbered 1 again:
    // the level 0 item "d" between "c" and "e" restarts the count of the level below.
    const auto numbered = [](int ilvl, const std::string& text) {
        return para(text, "<w:numPr><w:ilvl w:val=\"" + std::to_string(ilvl) + "\"/><w:numId w:val=\"1\"/></w:numPr>");
    };
    struct Case {
        const char* what;
        // In the field case only the result between "separate" and "end" counts as text, and
        // fldSimple gives its content but not its instruction: "new", " 7" and "/9" make "new
        // 7/9".
        std::string body;
        // In the emphasis case "He" and "llo " are both bold and merge into one span, with the
        // trailing blank moved outside the markers, since a closing marker after a blank would not
        // close the emphasis. "world" is italic because w:val="0" turns bold off, and "!" is bold
        // through its character style plus italic. The closing * of "world" and the opening *** of
        // "!" therefore stand side by side as four asterisks.
        std::string expected;
    };
    // In the table case the continued vMerge cell holds "x" in the file yet comes out empty, so
    // merged text appears once. The row with gridSpan 2 gets an empty second cell to keep two
    // columns, and the two paragraphs of one cell are joined by a blank because a pipe table row
    // must stay on one line. In the last case a line break becomes a backslash before the newline,
    // a tab becomes a blank, and the page break and the blank paragraph leave nothing.
    const std::vector<Case> cases{
        {"headings by name, outline level and inherited level",
         para("A", "<w:pStyle w:val=\"T\"/>") + para("B", "<w:pStyle w:val=\"H4\"/>") +
             para("C", "<w:outlineLvl w:val=\"2\"/>") + para("D", "<w:pStyle w:val=\"Sub\"/>"),
         "# A\n\n#### B\n\n### C\n\n## D"},
        {"emphasis merged across runs, blanks outside the markers",
         "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>He</w:t></w:r><w:r><w:rPr><w:b w:val=\"1\"/></w:rPr>"
         "<w:t xml:space=\"preserve\">llo </w:t></w:r><w:r><w:rPr><w:i/><w:b w:val=\"0\"/></w:rPr><w:t>world</w:t></w:r>"
         "<w:r><w:rPr><w:rStyle w:val=\"Strong\"/><w:i/></w:rPr><w:t>!</w:t></w:r></w:p>",
         "**Hello** *world****!***"},
        {"Markdown's characters escaped", para("# a*b_c [x] `y` &lt;z&gt; | ~ \\") + para("1. not a list") + para("- nor this"),
         "\\# a\\*b\\_c \\[x\\] \\`y\\` \\<z\\> \\| \\~ \\\\\n\n1\\. not a list\n\n\\- nor this"},
        {"insertions kept, deletions and field instructions left out",
         "<w:p><w:ins><w:r><w:t>new</w:t></w:r></w:ins><w:del><w:r><w:delText>old</w:delText></w:r></w:del>"
         "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>PAGE</w:instrText></w:r>"
         "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t xml:space=\"preserve\"> 7</w:t></w:r>"
         "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r><w:fldSimple w:instr=\"NUMPAGES\"><w:r><w:t>/9</w:t></w:r>"
         "</w:fldSimple></w:p>",
         "new 7/9"},
        {"links to a target and to a bookmark",
         "<w:p><w:hyperlink r:id=\"L\"><w:r><w:t>site</w:t></w:r></w:hyperlink><w:r><w:t xml:space=\"preserve\"> and "
         "</w:t></w:r><w:bookmarkStart w:id=\"0\" w:name=\"intro\"/><w:hyperlink w:anchor=\"intro\"><w:r><w:rPr><w:b/>"
         "</w:rPr><w:t>intro</w:t></w:r></w:hyperlink></w:p>",
         "[site](<https://example.com/a b>) and [**intro**](#intro)"},
        {"lists on two levels, counted per level",
         numbered(0, "a") + numbered(1, "b") + numbered(1, "c") + numbered(0, "d") + numbered(1, "e") + para("after"),
         "- a\n  1. b\n  2. c\n- d\n  1. e\n\nafter"},
        {"a table: header row, merged cells empty, pipes escaped",
         "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>A</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>B</w:t></w:r></w:p></w:tc>"
         "</w:tr><w:tr><w:tc><w:tcPr><w:vMerge w:val=\"restart\"/></w:tcPr><w:p><w:r><w:t>x</w:t></w:r></w:p></w:tc>"
         "<w:tc><w:p><w:r><w:t>y|z</w:t></w:r></w:p><w:p><w:r><w:t>w</w:t></w:r></w:p></w:tc></w:tr><w:tr><w:tc>"
         "<w:tcPr><w:vMerge/></w:tcPr><w:p><w:r><w:t>x</w:t></w:r></w:p></w:tc><w:tc><w:p/></w:tc></w:tr>"
         "<w:tr><w:tc><w:tcPr><w:gridSpan w:val=\"2\"/></w:tcPr><w:p><w:r><w:t>wide</w:t></w:r></w:p></w:tc></w:tr>"
         "</w:tbl>",
         "| A | B |\n| --- | --- |\n| x | y\\|z w |\n|  |  |\n| wide |  |"},
        {"content controls, line breaks, tabs and hyphens",
         "<w:sdt><w:sdtContent><w:p><w:r><w:t>one</w:t><w:br/><w:t>two</w:t><w:tab/><w:t>a</w:t><w:noBreakHyphen/>"
         "<w:t>b</w:t><w:br w:type=\"page\"/></w:r></w:p></w:sdtContent></w:sdt>" + para("   ") + para("next"),
         "one\\\ntwo a-b\n\nnext"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(markdown_of(c.body, styled(styles, numbering)), c.expected) << c.what;
}

TEST(DocxMarkdown, WarnsOfContentLeftOut)
{
    // The two equation forms, oMath within a paragraph and oMathPara around one, are counted as
    // one kind, hence "2 equations". Paragraphs holding only left-out content add no blank lines,
    // so the Markdown is just "kept".
    const std::string body =
        "<w:p><m:oMath xmlns:m=\"" + M_NS + "\"/><w:r><w:object/></w:r></w:p><w:p><m:oMathPara xmlns:m=\"" + M_NS +
        "\"/></w:p>" + para("kept", "<w:pStyle w:val=\"Nowhere\"/>") +
        "<w:p><w:r><w:drawing><wp:inline xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/"
        "wordprocessingDrawing\"><a:graphic xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\">"
        "<a:graphicData><c:chart xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\"/></a:graphicData>"
        "</a:graphic></wp:inline></w:drawing></w:r></w:p>";
    // The undefined style's warning is noise and dropped.
    EXPECT_EQ(convert(docx_of(body)), (std::pair<std::string, std::string>{
                                          "kept", "2 equations left out; 1 embedded object left out; 1 chart left out"}));
    std::string deep;
    // Each round opens two elements, so the paragraph "lost" lies 200,000 elements deep, far past
    // the 48 levels the warning names. The conversion must still succeed, keep "top" and report
    // the dropped depth in a single warning.
    for (int i = 0; i < 100000; ++i)
        deep += "<w:sdt><w:sdtContent>";
    deep += para("lost");
    for (int i = 0; i < 100000; ++i)
        deep += "</w:sdtContent></w:sdt>";
    EXPECT_EQ(convert(docx_of(para("top") + deep)),
              (std::pair<std::string, std::string>{"top", "content nested more than 48 levels deep left out"}));
}

TEST(DocxMarkdown, RefusesWhatIsNoDocument)
{
    // Built in a scope of its own: only the package outlives it.
    const std::string million = [] {
        std::string body;
        // One paragraph is 34 characters, so a million take 34,000,000 bytes; the 35,651,584
        // reserved here hold them without the string growing and copying itself.
        body.reserve(34u << 20);
        for (int i = 0; i < 1000000; ++i)
            body += "<w:p><w:r><w:t>x</w:t></w:r></w:p>";
        return docx_of(body);
    }();
    // An empty styles text still produces the part and its relationship, so the reader is led to
    // word/styles.xml and meets the DOCTYPE there rather than in the main document.
    std::vector<Member> doctype_styles = styled("");
    doctype_styles[0].data = "<!DOCTYPE s [<!ENTITY a \"b\">]><w:styles/>";
    struct Case {
        const char* what;
        std::string data;
        std::string expected;
    };
    // Two kinds of refusal are told apart by their text. Bytes that are no ZIP, or a ZIP without
    // word/document.xml, get the "not a valid DOCX" message; once that member is listed, a failure
    // reads "Failed to open DOCX: " followed by the part's name. In the malformed case, 12
    // characters of document tag, 8 of body tag and the "</" put the mismatch at offset 22. The
    // cut-off UTF-8 case ends in a lead byte followed by "<", which cannot continue it. The
    // oversized member inflates to 16,777,216 blanks.
    const std::vector<Case> cases{
        {"empty", "", "empty: DOCX file is empty"},
        {"PDF bytes", "%PDF-1.7\n1 0 obj\n", "corrupted: File is not a valid DOCX (expected OOXML zip)"},
        {"XLSX bytes", ooxml_test::zip_of({{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<workbook/>"}}),
         "corrupted: File is not a valid DOCX (expected OOXML zip)"},
        {"no document part", ooxml_test::zip_of({{"[Content_Types].xml", "<Types/>"}}),
         "corrupted: File is not a valid DOCX (expected OOXML zip)"},
        {"malformed XML", ooxml_test::zip_of({{"word/document.xml", "<w:document><w:body></w:document>"}}),
         "corrupted: Failed to open DOCX: word/document.xml: Start-end tags mismatch at offset 22"},
        {"invalid UTF-8", docx_of(para("caf\xC3")),
         "corrupted: Failed to open DOCX: word/document.xml: invalid UTF-8"},
        {"a bomb under a lying directory",
         ooxml_test::zip_of({{"word/document.xml", "<x/>", true, 4, 0, ooxml_test::raw_deflate(std::string(1 << 24, ' '))}}),
         "corrupted: Failed to open DOCX: word/document.xml: holds more than its directory entry says"},
        {"a text file", "just text\n", "corrupted: File is not a valid DOCX (expected OOXML zip)"},
        {"a DOCTYPE in the styles",
         docx_of(para("x"), doctype_styles),
         "corrupted: Failed to open DOCX: word/styles.xml: a DOCTYPE is not allowed"},
    };
    // A failed conversion keeps the package layer's or the parser's failure
    // as its cause, the text its message ends in; the refusals made before
    // any conversion have none.
    constexpr std::string_view FAILED = "corrupted: Failed to open DOCX: ";
    for (const auto& c : cases) {
        EXPECT_EQ(convert(c.data).first, c.expected) << c.what;
        // convert keeps only strings, so the input is converted a second time to get hold of the
        // exception object and its nested cause.
        try {
            (void)vm::extract_docx_markdown(c.data);
            // Reached only if nothing was thrown; without it such a case would skip the cause
            // check unnoticed.
            ADD_FAILURE() << c.what << ": converted";
        } catch (const vm::DocxExtractError& e) {
            // The expected cause is what follows the prefix, for example "word/styles.xml: a
            // DOCTYPE is not allowed". Expecting "(none)" for the other cases pins that they carry
            // no nested OoxmlError.
            EXPECT_EQ(ooxml_test::nested_cause<vm::OoxmlError>(e),
                      c.expected.starts_with(FAILED) ? c.expected.substr(FAILED.size()) : "(none)")
                << c.what;
        }
    }

    // A million paragraphs convert, to the Parts' blank-line layout.
    const auto [markdown, warnings] = convert(million);
    // A million one-letter paragraphs have 999,999 gaps of two newlines between them: 1,000,000 +
    // 1,999,998 = 2,999,998 characters. Comparing the size avoids printing megabytes on a
    // mismatch.
    EXPECT_EQ(markdown.size(), 3u * 1000000 - 2);
    EXPECT_EQ(warnings, "");
    // A package without text.
    EXPECT_EQ(convert(docx_of("<w:p/>")), (std::pair<std::string, std::string>{"", ""}));
}

TEST(DocxMarkdown, WarningRules)
{
    // The samples mix upper and lower case to pin that matching ignores it. "Style ID: Heading9"
    // contains none of the other phrases, so it alone covers "style id:".
    for (const char* noise : {"Unrecognized paragraph style: Fancy", "UNRECOGNISED PARAGRAPH STYLE x",
                              "Paragraph Style 'Body' was referenced but not defined", "Style ID: Heading9",
                              "my paragraph style is odd"})
        EXPECT_TRUE(vm::is_style_noise(noise)) << noise;
    EXPECT_FALSE(vm::is_style_noise("1 chart left out"));
    // Dropped messages must not leave separators behind: five entries, of which two are blank and
    // one is noise, give a single "; ".
    EXPECT_EQ(vm::retained_docx_warnings({"  first  ", "\t\n", "Unrecognized paragraph style X", "second", ""}),
              "first; second");
    EXPECT_EQ(vm::retained_docx_warnings({}), "");
}

namespace {

// Followed by "/" and "header" or "footer", this forms the relationship type by which the reader
// can recognise such a part.
const std::string REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The document's relationships part naming `parts` ({type, target}) and a
// header or footer part holding `text` for each.
std::vector<Member> side_parts(const std::vector<std::tuple<std::string, std::string, std::string>>& parts)
{
    std::string rels = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
                       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    std::vector<Member> members;
    int id = 1;
    for (const auto& [type, target, text] : parts) {
        // The id advances for each entry, including a repeated target, so relationship ids stay
        // unique while two of them may name the same part.
        rels += "<Relationship Id=\"rId" + std::to_string(id++) + "\" Type=\"" + REL_NS + "/" + type +
                "\" Target=\"" + target + "\"/>";
        // The root element follows the type: "header" gives w:hdr, and anything else w:ftr.
        const std::string root = type == "header" ? "hdr" : "ftr";
        // A repeated target gets its second relationship but no second member, since the archive
        // should list each name once. The text of the repeated entry is therefore ignored and the
        // first one stands.
        if (std::any_of(members.begin(), members.end(), [&](const Member& m) { return m.name == "word/" + target; }))
            continue;
        members.push_back({"word/" + target,
                           "<w:" + root + " xmlns:w=\"" + ooxml_test::WORD_NS + "\"><w:p><w:r><w:t>" + text +
                               "</w:t></w:r></w:p></w:" + root + ">",
                           true});
    }
    // Added after the loop, because the relationships text is complete only once all entries have
    // been seen.
    members.push_back({"word/_rels/document.xml.rels", rels + "</Relationships>", true});
    return members;
}

} // namespace

// Comments, tracked deletions, headers and footers are not in the Markdown
// and are counted with the rest of what it leaves out; a header or footer
// without text is nothing left out, and a part named twice counts once.
TEST(DocxMarkdown, CountsCommentsDeletionsHeadersAndFooters)
{
    const std::string comment = "<w:r><w:commentReference w:id=\"0\"/></w:r>";
    // The deleted words sit in w:delText, not w:t, and the case with two deletions uses this
    // fragment in two paragraphs to show that they are summed.
    const std::string deletion =
        "<w:del w:id=\"1\" w:author=\"A\"><w:r><w:delText>gone words</w:delText></w:r></w:del>";
    // Body kinds come in the order they first occur, so a deletion before a comment is listed
    // first even when another deletion follows. Headers and footers come after the body kinds, and
    // a header of blanks is not counted.
    const struct {
        std::string what;
        std::string body;
        std::vector<std::tuple<std::string, std::string, std::string>> parts;
        std::string not_shown;
    } cases[] = {
        {"a comment", "<w:p><w:r><w:t>Kept</w:t></w:r>" + comment + "</w:p>", {}, "1 comment"},
        {"two deletions and a comment",
         "<w:p><w:r><w:t>Kept</w:t></w:r>" + deletion + comment + "</w:p><w:p>" + deletion + "</w:p>",
         {},
         "2 tracked deletions, 1 comment"},
        {"a header and two footers",
         "<w:p><w:r><w:t>Kept</w:t></w:r></w:p>",
         {{"header", "header1.xml", "Company name"},
          {"footer", "footer1.xml", "Page"},
          {"footer", "footer2.xml", "First page"}},
         "1 header, 2 footers"},
        {"an empty header, a footer named twice",
         "<w:p><w:r><w:t>Kept</w:t></w:r></w:p>",
         {{"header", "header1.xml", "  "}, {"footer", "footer1.xml", "Page"}, {"footer", "footer1.xml", "Page"}},
         "1 footer"},
        {"a footnote, then a deletion, with a header",
         "<w:p><w:r><w:t>Kept</w:t></w:r><w:r><w:footnoteReference w:id=\"2\"/></w:r>" + deletion + "</w:p>",
         {{"header", "header1.xml", "Draft"}},
         "1 footnote, 1 tracked deletion, 1 header"},
    };
    for (const auto& c : cases) {
        const vm::DocxMarkdown doc = vm::extract_docx_markdown(docx_of(c.body, side_parts(c.parts)));
        EXPECT_EQ(doc.not_shown, c.not_shown) << c.what;
        // One "Kept" without trailing blank lines is expected throughout, also where a second
        // paragraph holds nothing but a deletion.
        EXPECT_EQ(doc.markdown, "Kept") << c.what;
        EXPECT_EQ(doc.markdown.find("gone words"), std::string::npos) << c.what;
    }
}

// The same counts on a document the word processor (LibreOffice) saved
// from its own flat format: a header, a footer, a comment and a tracked
// deletion.
TEST(OfficeRoundTripDocxRead, CountsWhatTheWordProcessorsDocumentHoldsAside)
{
    // The test needs an office program to run; where the helper reports a reason, GTEST_SKIP
    // records it and leaves the test before anything is written.
    if (const auto skipped = ooxml_test::office_round_trip_skipped())
        GTEST_SKIP() << *skipped;
    process_test::TempDir dir;
    // The XML declaration must be the very first characters of the file, so the raw string opens
    // directly on it. The deleted paragraph is stored apart under tracked-changes, and text:change
    // marks its place in the body through the shared id "ct1".
    const std::string fodt = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:dc="http://purl.org/dc/elements/1.1/"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:automatic-styles><style:page-layout style:name="pm1"/></office:automatic-styles>
 <office:master-styles>
  <style:master-page style:name="Standard" style:page-layout-name="pm1">
   <style:header><text:p>Company confidential</text:p></style:header>
   <style:footer><text:p>Printed copy</text:p></style:footer>
  </style:master-page>
 </office:master-styles>
 <office:body><office:text>
  <text:tracked-changes>
   <text:changed-region text:id="ct1"><text:deletion>
    <office:change-info><dc:creator>Editor</dc:creator><dc:date>2024-01-02T10:00:00</dc:date></office:change-info>
    <text:p>withdrawn clause</text:p>
   </text:deletion></text:changed-region>
  </text:tracked-changes>
  <text:p>The plan stands.<office:annotation><dc:creator>Reviewer</dc:creator><text:p>Check the dates</text:p></office:annotation> As agreed.<text:change text:change-id="ct1"/></text:p>
 </office:text></office:body>
</office:document>
)";
    quorv_ai_agent_vyn::common::testing::spit(dir.path() / "aside.fodt", fodt);
    // An assertion rather than an expectation, because the next step reads the converted file from
    // the "out" directory. The text before the colon names the format and the text after it the
    // export filter.
    ASSERT_TRUE(ooxml_test::office_convert(dir.path(), {dir.path() / "aside.fodt"},
                                           {.to = "docx:MS Word 2007 XML", .ext = ".docx"}));
    const std::string docx = quorv_ai_agent_vyn::common::testing::slurp(dir.path() / "out" / "aside.docx");
    const vm::DocxMarkdown doc = vm::extract_docx_markdown(docx);
    EXPECT_NE(doc.markdown.find("The plan stands."), std::string::npos) << doc.markdown;
    EXPECT_EQ(doc.markdown.find("withdrawn clause"), std::string::npos) << doc.markdown;
    EXPECT_EQ(doc.markdown.find("Company confidential"), std::string::npos) << doc.markdown;
    // Each kind is searched for on its own, so neither the order of the counts nor a further kind
    // in the saved document fails the test.
    for (const std::string kind : {"1 tracked deletion", "1 comment", "1 header", "1 footer"})
        EXPECT_NE(doc.not_shown.find(kind), std::string::npos) << kind << " in: " << doc.not_shown;
}
