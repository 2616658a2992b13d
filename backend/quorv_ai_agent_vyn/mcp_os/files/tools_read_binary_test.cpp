/*
 * Drives the Read tool end to end on binary and structured files: PDF, DOCX, XLSX, PPTX,
 * notebooks, images, SVG and plain binaries. A test writes its files into a workspace, calls Read
 * with JSON arguments, and checks the answer's text, its error flag and, for some, its structured
 * result. Some tests run the real readers. Others install a DocSeam whose stub readers return
 * chosen data, so that only the headers, notes and caps around them are at work. The paging tests
 * feed the hints of one answer into the next call until no hint is left, and count what came back
 * to prove that nothing is skipped or repeated.
 */
#include "quorv_ai_agent_vyn/mcp_os/files/tools_read.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/doc_worker.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_worker_protocol.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/outside_readers_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/pdf_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/testing/pdf_builder.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/files/tools_read_test_support.hpp"

namespace quorv_ai_agent_vyn::mcp_os {
namespace {

using namespace read_test;

// The length 8 covers the signature bytes alone, so with "rest" the file is 12 bytes long.
// PdfImagesAndDrawingsThroughRead depends on exactly these bytes: it expects byte_size 12 and
// their base64 form, 16 characters without padding. A change here must be carried over to both.
const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
// Has a PDF header and an end marker but no object between them. Read therefore takes it for a
// PDF, while the real engine answers "no objects found". Tests with stub readers can use it too,
// since those stubs ignore the bytes.
const std::string PDF = "%PDF-1.4\n%%EOF\n";

// Adds nothing to Workspace. It gives the tests below one suite name, and OfficeRoundTripForms
// derives from it.
class ReadDocuments : public Workspace {};

TEST_F(ReadDocuments, RefusalsAndReaderAnswersOfThisBuild)
{
    put("p.png", PNG);
    put("doc.pdf", PDF);
    // PDF bytes under a text name still go to the PDF reader: the expected answer is the engine's
    // "Failed to open PDF". That case also passes pages "abc", so it shows that the failure to
    // open is reported ahead of the malformed range.
    put("pdf-bytes.txt", PDF);
    put("d.docx", docx_bytes());
    put("d-as.xlsx", docx_bytes());
    put("x.xlsx", xlsx_bytes());
    // Workbook bytes under a .docx name are refused as no valid DOCX, even though they are a
    // well-formed office archive of another kind.
    put("x-as.docx", xlsx_bytes());
    put("s.pptx", pptx_bytes());
    put("empty.docx", "");
    put("n.ipynb", R"({"cells": [], "nbformat": 4})");
    // The bad byte's place is part of the expected message. The opening brace is position 0, the
    // quoted key fills 1 to 7, the colon, space and quote fill 8 to 10, so 0xff stands at 11. Any
    // change to the text before it moves that number.
    put("bad.ipynb", "{\"cells\": \"\xff\"}");
    put("bad-root.ipynb", "[]");
    // Begins with the two letters a zip begins with, followed by 100 bytes that form no archive. A
    // check of the prefix alone would let it through, but the expected answer is the refusal.
    put("garbage.docx", std::string("PK") + std::string(100, '\x01'));
    // A deck whose second slide does not parse.
    put("bad-slide.pptx", pptx_test::pptx_of({.slides = {pptx_test::deck_sp(pptx_test::deck_para({"a"})), "<p:sp>"}}));
    // Pairs the arguments with the complete refusal text. Several rows pin down what counts as a
    // given argument: as_images is refused on a DOCX even as the string "false", and line is
    // refused on a PDF even as 0. By contrast, context_lines and offset without line do not stop a
    // PDF from reaching the engine.
    const struct {
        std::string args;
        std::string text;
    } cases[] = {
        {R"({"path":"p.png","as_images":true})", "as_images applies to PDF files only"},
        {R"({"path":"d.docx","as_images":"false"})", "as_images applies to PDF files only"},
        {R"({"path":"d.docx","pages":"1"})", "pages is only for PDF; use offset/limit on DOCX text extract"},
        {R"({"path":"x.xlsx","pages":2})", "pages is only for PDF; XLSX returns sheet grids"},
        {R"({"path":"s.pptx","pages":"1-2"})", "pages is only for PDF; PPTX returns slide text"},
        {R"({"path":"n.ipynb","pages":"1","mode":"raw"})", "pages is only for PDF; use mode=raw for full notebook JSON"},
        {R"({"path":"doc.pdf","line":0})", "line/context_lines apply to text files only; use pages for PDF"},
        {R"({"path":"bad.ipynb","mode":" RAW "})",
         "Invalid UTF-8 notebook: 'utf-8' codec can't decode byte 0xff in position 11: invalid start byte"},
        {R"({"path":"bad.ipynb"})",
         "Invalid UTF-8 notebook: 'utf-8' codec can't decode byte 0xff in position 11: invalid start byte"},
        {R"({"path":"empty.docx"})", "DOCX file is empty"},
        {R"({"path":"x-as.docx"})", "File is not a valid DOCX (expected OOXML zip)"},
        {R"({"path":"garbage.docx"})", "File is not a valid DOCX (expected OOXML zip)"},
        // What the readers answer for bytes that do not open.
        {R"({"path":"s.pptx"})", "Failed to open PPTX: ppt/presentation.xml: not a presentation"},
        {R"({"path":"bad-slide.pptx"})", "Failed to open PPTX: ppt/slides/slide2.xml: Start-end tags mismatch at offset 387"},
        // The engine's refusal of bytes that are no readable PDF.
        {R"({"path":"doc.pdf","context_lines":3,"offset":2})", "Failed to open PDF: no objects found"},
        {R"({"path":"pdf-bytes.txt","pages":"abc"})", "Failed to open PDF: no objects found"},
        {R"({"path":"bad-root.ipynb"})", "Notebook root must be an object"},
    };
    // The refusals here are plain text: besides the error flag, the result must carry no
    // structuredContent. PdfAsImagesAnswersTheRenderersMap expects the opposite for its failures,
    // so the two shapes must stay apart.
    for (const auto& c : cases) {
        const Answer a = call("Read", c.args);
        EXPECT_EQ(a.text, c.text) << c.args;
        EXPECT_TRUE(a.is_error) << c.args;
        EXPECT_FALSE(a.result.contains("structuredContent")) << c.args;
    }
}

TEST_F(ReadDocuments, DocxThroughTheConverter)
{
    const std::string memo = ooxml_test::docx_of(
        "<w:p><w:pPr><w:outlineLvl w:val=\"0\"/></w:pPr><w:r><w:t>Memo</w:t></w:r></w:p>"
        "<w:p><w:r><w:t>Text.</w:t></w:r></w:p>");
    put("memo.docx", memo);
    put("memo-as.xlsx", memo); // the bytes decide the road
    put("blank.docx", ooxml_test::docx_of("<w:p/>"));
    put("notes.docx", ooxml_test::fixture_bytes("notes-writer.docx"));
    // Together with blank.docx this covers documents that open but yield no text. Both answer
    // "(empty file)" without an error, unlike empty.docx in the test above, whose zero bytes are
    // refused.
    put("d.docx", docx_bytes()); // a document element of no namespace: no body
    // The error flag is part of each row because similar looking answers differ in it. Offset 3 of
    // the three-line memo is the last line and succeeds. Offset 4 is one past the end and is an
    // error, although its text still starts with the usual header.
    const struct {
        std::string args;
        std::string text;
        bool is_error;
    } cases[] = {
        {R"({"path":"memo.docx"})", "[DOCX text extract (memo.docx); use DocxReplaceText to edit]\n1|# Memo\n2|\n3|Text.",
         false},
        {R"({"path":"memo-as.xlsx","offset":3})",
         "[DOCX text extract (memo-as.xlsx); use DocxReplaceText to edit]\n[lines 3-3 of 3]\n3|Text.", false},
        {R"({"path":"notes.docx","limit":1})",
         "[DOCX text extract (notes.docx); use DocxReplaceText to edit; not shown: 3 footnotes, 2 endnotes, 1 equation, "
         "1 text box]\n[lines 1-1 of 11]\n1|# Field report",
         false},
        {R"({"path":"memo.docx","offset":4})",
         "[DOCX text extract (memo.docx); use DocxReplaceText to edit]\n(offset 4 past end; file has 3 lines)", true},
        {R"({"path":"blank.docx"})", "[DOCX text extract (blank.docx); use DocxReplaceText to edit]\n(empty file)", false},
        {R"({"path":"d.docx"})", "[DOCX text extract (d.docx); use DocxReplaceText to edit]\n(empty file)", false},
    };
    for (const auto& c : cases) {
        const Answer a = call("Read", c.args);
        EXPECT_EQ(a.text, c.text) << c.args;
        EXPECT_EQ(a.is_error, c.is_error) << c.args;
    }
}

TEST_F(ReadDocuments, RawNotebookGoesThroughTheWindow)
{
    put("nb/n.ipynb", "{\n \"cells\": [],\n \"nbformat\": 4\n}\n");
    EXPECT_EQ(call("Read", R"({"path":"nb/n.ipynb","mode":"raw","offset":2,"limit":1})").text,
              "[ipynb raw JSON (nb/n.ipynb)]\n[lines 2-2 of 4]\n2| \"cells\": [],");
    const Answer past = call("Read", R"({"path":"nb/n.ipynb","mode":"raw","offset":9})");
    EXPECT_EQ(past.text, "[ipynb raw JSON (nb/n.ipynb)]\n(offset 9 past end; file has 4 lines)");
    // Reading past the end is an error for raw notebook text just as it is for DOCX text.
    EXPECT_TRUE(past.is_error);
}

TEST_F(ReadDocuments, SlidesAndTheSlimNotebookThroughTheirReaders)
{
    pptx_test::Deck deck;
    // Makes 51 slides, one more than an answer shows. The header must then say "first 50 of 51",
    // and the text must stop at slide 50. The number in each slide's text shows that slides stay
    // in order and are not mixed up at either end.
    for (int i = 1; i <= 51; ++i)
        deck.slides.push_back(pptx_test::deck_sp(pptx_test::deck_para({"slide text " + std::to_string(i)})));
    put("deck.pptx", pptx_test::pptx_of(deck));
    // The cell carries an output next to its source. The slim view is compared in full below, so
    // the word HIDDEN turning up anywhere in it fails the test. The two format numbers are joined
    // to "4.5" in the answer.
    put("n.ipynb", R"({"nbformat": 4, "nbformat_minor": 5, "cells": [{"cell_type": "markdown", "source": ["# T"],)"
                   R"( "outputs": [{"text": "HIDDEN"}]}]})");
    const Answer slides = call("Read", R"({"path":"deck.pptx"})");
    EXPECT_FALSE(slides.is_error);
    EXPECT_TRUE(slides.text.starts_with("[PPTX extract (deck.pptx); use PptxEdit to mutate; showing first 50 of 51 "
                                        "slides]\n--- slide 1 ---\nslide text 1\n\n--- slide 2 ---\n"))
        << slides.text;
    EXPECT_TRUE(slides.text.ends_with("--- slide 50 ---\nslide text 50")) << slides.text;
    const Answer slim = call("Read", R"({"path":"n.ipynb","mode":"slim"})");
    EXPECT_FALSE(slim.is_error);
    EXPECT_EQ(slim.text, "[ipynb slim (n.ipynb); slim view (sources only; pass mode=raw for full JSON); use "
                         "NotebookEdit to mutate cells]\nnbformat=4.5\ncells=1\n\n### cell 0 (markdown)\n# T\n");
}

TEST_F(ReadDocuments, PdfAsImagesAnswersTheRenderersMap)
{
    put("doc.pdf", PDF);
    // The rows follow the order in which a request is turned down: pages absent, pages malformed,
    // more than 20 pages, more than 5 images. An open range such as "2-" also fails the image
    // limit, with no page count known. Only "1-5" passes all of these and reaches the engine,
    // which then fails on the file. Since the file can never be opened, the earlier answers prove
    // that the range is checked first.
    const struct {
        std::string args;
        std::string text;
    } cases[] = {
        {R"({"path":"doc.pdf","as_images":1})",
         R"j({"ok": false, "error": "pages is required when as_images=true (e.g. \"1-3\")"})j"},
        {R"({"path":"doc.pdf","as_images":true,"pages":"x"})",
         R"j({"ok": false, "error": "Invalid pages='x'; use \"1-5\", \"3\", or \"10-20\""})j"},
        {R"({"path":"doc.pdf","as_images":true,"pages":"1-21"})",
         R"j({"ok": false, "error": "Page range \"1-21\" exceeds maximum of 20 pages per request."})j"},
        {R"({"path":"doc.pdf","as_images":true,"pages":"1-6"})",
         R"j({"ok": false, "error": "Page range \"1-6\" exceeds vision limit of 5 images per turn."})j"},
        {R"({"path":"doc.pdf","as_images":true,"pages":"2-"})",
         R"j({"ok": false, "error": "Page range \"2-\" exceeds vision limit of 5 images per turn."})j"},
        {R"({"path":"doc.pdf","as_images":true,"pages":"1-5"})",
         R"j({"ok": false, "error": "Failed to open PDF: no objects found"})j"},
    };
    for (const auto& c : cases) {
        const Answer a = call("Read", c.args);
        EXPECT_EQ(a.text, c.text) << c.args;
        EXPECT_TRUE(a.is_error) << c.args;
        // With as_images the failure is a JSON map with ok set to false, and the same result must
        // also hold a structuredContent entry. The error flag is set as well, so a caller can see
        // the failure without parsing the text.
        EXPECT_TRUE(a.result.contains("structuredContent")) << c.args;
    }
}

TEST_F(ReadDocuments, BinaryPayloadNamesTheMimeType)
{
    // A body of 1024 zero bytes must not come back as text. The answer is a JSON description whose
    // byte_size repeats that length.
    put("tool.bin", std::string(1024, '\0'));
    put("bomb.zip", make_zip({{"readme", "x"}}));
    const Answer bin = call("Read", R"({"path":"tool.bin"})");
    EXPECT_EQ(bin.text, R"({"path": "tool.bin", "binary": true, "byte_size": 1024, "mime": )"
                        R"("application/octet-stream", "message": "Binary file: body not returned as text. )"
                        R"(Use a dedicated tool if needed."})");
    // An ordinary zip that is no office document is described like other binaries instead of being
    // refused, so only the missing error flag is checked.
    EXPECT_FALSE(call("Read", R"({"path":"bomb.zip"})").is_error);
}

TEST_F(ReadDocuments, WorkbooksThroughTheReader)
{
    using namespace xlsx_test;
    // Row 3 holds only B3, a formula with its stored result 120. The grid must show that result
    // and not the formula, and must keep the empty first column, which gives the line "\t120". The
    // sheet counts as 3 rows by 2 columns in the headers below.
    put("book.xlsx", one_sheet(sheet_data(sheet_row(1, inline_cell("A1", "Region") + inline_cell("B1", "Sales")) +
                                          sheet_row(2, inline_cell("A2", "North") + num_cell("B2", "120")) +
                                          sheet_row(3, formula_cell("B3", "SUM(B2:B2)", "120")))));
    BookSpec many;
    // Makes 31 sheets, one past the 30 that an answer shows. Each one declares a size of 300 rows
    // but holds a single row. That lets the test tell the two apart: the size comes from the
    // declaration, while the truncation note says "showing 1 rows" of 300.
    for (int i = 1; i <= 31; ++i)
        many.sheets.push_back({"S" + std::to_string(i), "<dimension ref=\"A1:A300\"/>" +
                                                             sheet_data(sheet_row(1, num_cell("A1", std::to_string(i))))});
    put("many.xlsx", xlsx_of(many));
    put("macros.xlsm", one_sheet(sheet_data(sheet_row(1, num_cell("A1", "2.5")))));
    // The row and the sheet data are never closed, so the XML parser fails inside the archive. The
    // answer then names the inner part, sheet1.xml, and not just the workbook.
    put("bad.xlsx", one_sheet("<sheetData><row>"));
    // Writes 300 real rows without a declared size. The reader returns 200 of them and cannot know
    // the full count, so the last check of this test expects "at least 202 rows" instead of an
    // exact total.
    std::string rows;
    for (int r = 1; r <= 300; ++r)
        rows += sheet_row(r, num_cell("A" + std::to_string(r), std::to_string(r)));
    put("undeclared.xlsx", one_sheet(sheet_data(rows)));
    // The same offset past the end is treated in two ways. Without sheet, the window applies to
    // every sheet, and a sheet too short for it shows a note and no rows, without an error. With
    // sheet named, offset 201 on the three-row sheet is an error. Other rows show that sheet takes
    // a name or a number, and that a null offset counts as not given.
    const struct {
        std::string args;
        std::string text;
        bool is_error;
    } cases[] = {
        {R"({"path":"book.xlsx"})",
         "[XLSX extract (book.xlsx); use XlsxSetCells to edit (.xlsx only)]\n=== sheet: Sheet1 ===\nRegion\tSales\n"
         "North\t120\n\t120",
         false},
        {R"({"path":"macros.xlsm"})",
         "[XLSX extract (macros.xlsm); use XlsxSetCells to edit (.xlsx only)]\n=== sheet: Sheet1 ===\n2.5", false},
        {R"({"path":"bad.xlsx"})", "Failed to open XLSX: xl/worksheets/sheet1.xml: mismatched tag at line 1", true},
        // A row window: of every sheet, or of the one named.
        {R"({"path":"book.xlsx","offset":201})",
         "[XLSX extract (book.xlsx); use XlsxSetCells to edit (.xlsx only); 1 sheet: 1 'Sheet1' (3 rows \u00d7 2 cols) "
         "\u2014 pass sheet= (a name or number) with offset/limit (rows) to read any of them]\n=== sheet: Sheet1 ===\n"
         "[truncated: showing no rows from row 201 \u00d7 0 cols of 3 rows \u00d7 2 cols]",
         false},
        {R"({"path":"book.xlsx","sheet":"Sheet1","offset":201})", "(offset 201 past end; sheet 'Sheet1' has 3 rows)",
         true},
        {R"({"path":"book.xlsx","line":5})",
         "line does not apply to XLSX: pass sheet= (a name or number) with offset/limit (rows)", true},
        {R"({"path":"book.xlsx","sheet":"Sheet1"})",
         "[XLSX extract (book.xlsx); use XlsxSetCells to edit (.xlsx only)]\n=== sheet: Sheet1 ===\nRegion\tSales\n"
         "North\t120\n\t120",
         false},
        {R"({"path":"book.xlsx","sheet":"2"})",
         "sheet '2' not found; the workbook's sheets: 1 'Sheet1'", true},
        {R"({"path":"book.xlsx","sheet":1,"offset":2,"limit":1})",
         "[XLSX extract (book.xlsx); use XlsxSetCells to edit (.xlsx only); 1 sheet: 1 'Sheet1' (3 rows \u00d7 2 cols) "
         "\u2014 pass sheet= (a name or number) with offset/limit (rows) to read any of them]\n=== sheet: Sheet1 ===\n"
         "North\t120\n[truncated: showing rows 2-2 \u00d7 2 cols of 3 rows \u00d7 2 cols]",
         false},
        {R"({"path":"macros.xlsm","limit":500,"offset":null})",
         "[XLSX extract (macros.xlsm); use XlsxSetCells to edit (.xlsx only)]\n=== sheet: Sheet1 ===\n2.5", false},
    };
    for (const auto& c : cases) {
        const Answer a = call("Read", c.args);
        EXPECT_EQ(a.text, c.text) << c.args;
        EXPECT_EQ(a.is_error, c.is_error) << c.args;
    }
    // Kept in a variable because the start, the sheet list and the end of this one answer are each
    // checked below.
    const std::string text = call("Read", R"({"path":"many.xlsx"})").text;
    // The sheet past the cap is named with its size, and where to read it.
    EXPECT_TRUE(text.starts_with("[XLSX extract (many.xlsx); use XlsxSetCells to edit (.xlsx only); showing first 30 "
                                 "of 31 sheets; 31 sheets: 1 'S1' (300 rows \u00d7 1 cols), 2 'S2' (300 rows"))
        << text.substr(0, 300);
    EXPECT_NE(text.find("31 'S31' (300 rows \u00d7 1 cols); not shown: 31 \u2014 pass sheet= (a name or number) with "
                        "offset/limit (rows) to read any of them]\n=== sheet: S1 ===\n1\n"
                        "[truncated: showing 1 rows \u00d7 1 cols of 300 rows \u00d7 1 cols]\n\n"),
              std::string::npos)
        << text.substr(0, 1500);
    // Sheet 31 is left out of the plain answer, but naming it must still reach it. This proves
    // that the cap limits what is shown and not what can be asked for.
    EXPECT_TRUE(call("Read", R"({"path":"many.xlsx","sheet":"S31"})")
                    .text.ends_with("=== sheet: S31 ===\n31\n[truncated: showing 1 rows \u00d7 1 cols of 300 rows "
                                    "\u00d7 1 cols]"));
    // The answer has to end with sheet 30, so nothing of sheet 31 but its entry in the header may
    // appear.
    EXPECT_TRUE(text.ends_with("=== sheet: S30 ===\n30\n[truncated: showing 1 rows \u00d7 1 cols of 300 rows \u00d7 1 cols]"))
        << text;
    // A sheet that declares no size is known to go on past the rows read.
    EXPECT_TRUE(call("Read", R"({"path":"undeclared.xlsx"})")
                    .text.ends_with("\n200\n[truncated: showing 200 rows \u00d7 1 cols of at least 202 rows]"));
}

// The dispatch's own work (notes, caps, prefixes) with readers that answer.
TEST_F(ReadDocuments, HeadersNotesAndCapsAroundTheReaders)
{
    // Starts from the default readers and replaces just the functions this test needs. The
    // variables that the stubs capture by reference are declared before the scope object, so they
    // are destroyed after it and the stubs never refer to a dead local.
    DocSeam seam = default_doc_seam();
    std::int64_t pages_in_pdf = 12;
    std::string page_text = "text";
    // The count is read from the variable on each call. Setting pages_in_pdf later in the test
    // therefore changes the document without installing new readers.
    seam.pdf_page_count = [&](std::string_view) { return pages_in_pdf; };
    // Copies the contract that Read depends on: a first page past the end throws, and the
    // exception's message becomes the whole answer. For page 13 of 12 that is "Start page 13 past
    // end (12 pages)", with no "Failed to open PDF" before it.
    seam.extract_pdf_pages_text = [&](std::string_view, std::int64_t first, std::int64_t last) {
        if (first > pages_in_pdf)
            throw PDFExtractError("range", "Start page " + std::to_string(first) + " past end (" +
                                               std::to_string(pages_in_pdf) + " pages)");
        std::vector<PdfPageText> out;
        // Clamps the range at both ends. For pages 11 to 20 of a 12-page document the loop yields
        // pages 11 and 12, which is a normal answer and not an error.
        for (std::int64_t p = std::max<std::int64_t>(1, first); p <= std::min(last, pages_in_pdf); ++p)
            out.push_back({p, page_text});
        return out;
    };
    std::string markdown = "# Memo\n\nText.";
    seam.extract_docx_markdown = [&](std::string_view) { return DocxMarkdown{markdown, ""}; };
    // Ignores the bytes and returns one sheet that says it was cut: 1 of 5 rows shown. Read must
    // turn these fields into the truncation line and place the reader's own note about 42 sheets
    // in the header.
    seam.extract_xlsx_sheets = [](std::string_view, const XlsxLimits&) {
        XlsxSheet sheet{.name = "Sheet1", .rows = {{"a", "b"}}, .truncated = true, .total_rows = 5, .total_cols = 2,
                        .shown_rows = 1, .shown_cols = 2};
        return XlsxSheets{{sheet}, {"showing first 30 of 42 sheets"}};
    };
    ScopedDocSeam scope(std::move(seam));
    put("docs/r.pdf", PDF);
    put("m.docx", docx_bytes());
    // The content is no archive at all, yet the expected answer is the stub's sheet. So the .xlsm
    // name is enough to bring the file to the workbook reader.
    put("b.xlsm", "not a zip");

    // Holds the start of the answer, not all of it. The PDF rows show when a header speaks of more
    // pages: no range gives "first 10 of 12", and page 3 gives the total and what was returned. A
    // range that reaches the last page, such as 11-20 of 12, gives no note, as nothing follows it.
    const struct {
        std::string args;
        std::string start;
        bool is_error;
    } cases[] = {
        {R"({"path":"docs/r.pdf"})",
         "[PDF text extract (docs/r.pdf); first 10 of 12 pages; pass pages= for more]\n--- page 1 ---\ntext\n\n"
         "--- page 2 ---",
         false},
        {R"({"path":"docs/r.pdf","pages":"3"})",
         "[PDF text extract (docs/r.pdf); 12 pages total; returned 3-3]\n--- page 3 ---\ntext", false},
        {R"({"path":"docs/r.pdf","pages":"11-20"})", "[PDF text extract (docs/r.pdf)]\n--- page 11 ---", false},
        {R"({"path":"docs/r.pdf","pages":"13"})", "Start page 13 past end (12 pages)", true},
        {R"({"path":"docs/r.pdf","pages":"1-21"})",
         "Page range exceeds maximum of 20 pages per request. Use a smaller pages range.", true},
        {R"({"path":"docs/r.pdf","pages":"1-x"})", "Invalid pages='1-x'; use \"1-5\", \"3\", or \"10-20\"", true},
        {R"({"path":"m.docx"})", "[DOCX text extract (m.docx); use DocxReplaceText to edit]\n1|# Memo\n2|\n3|Text.",
         false},
        {R"({"path":"m.docx","offset":9})",
         "[DOCX text extract (m.docx); use DocxReplaceText to edit]\n(offset 9 past end; file has 3 lines)", true},
        {R"({"path":"b.xlsm"})",
         "[XLSX extract (b.xlsm); use XlsxSetCells to edit (.xlsx only); showing first 30 of 42 sheets]\n"
         "=== sheet: Sheet1 ===\na\tb\n[truncated: showing 1 rows \u00d7 2 cols of 5 rows \u00d7 2 cols]",
         false},
    };
    for (const auto& c : cases) {
        const Answer a = call("Read", c.args);
        EXPECT_TRUE(a.text.starts_with(c.start)) << c.args << "\n" << a.text.substr(0, 300);
        EXPECT_EQ(a.is_error, c.is_error) << c.args;
    }

    // Text of only blanks and newlines counts as no text. The answer must then drop it, keep the
    // page lines and say in the header that there is no text layer.
    page_text = " \n";
    // With three pages the document is below the ten that a call without pages returns, so the
    // header holds the text layer note alone.
    pages_in_pdf = 3;
    EXPECT_EQ(call("Read", R"({"path":"docs/r.pdf"})").text,
              "[PDF text extract (docs/r.pdf); no extractable text layer (scanned PDF?)]\n--- page 1 ---\n\n"
              "--- page 2 ---\n\n--- page 3 ---");

    // A line too long alone is cut, and the header says so.
    markdown = std::string(40000, 'x');
    const std::string text = call("Read", R"({"path":"m.docx"})").text;
    EXPECT_TRUE(text.starts_with("[DOCX text extract (m.docx); use DocxReplaceText to edit]\n"
                                 "[line 1 cut at 32000 chars; the rest of line 1: offset=1 char_offset=31998]\n1|xxx"));
    // The "1|" before the text counts against the cap. Two characters for it and 31998 of the line
    // make 32000, which is why the note above continues at char_offset 31998. The rest of the line
    // is then 40000 - 31998 = 8002 characters.
    EXPECT_EQ(text.size(), text.find("1|") + 2 + 31998);
    // ... and its rest is read from the character the note names.
    EXPECT_EQ(call("Read", R"({"path":"m.docx","offset":1,"char_offset":31998})").text,
              "[DOCX text extract (m.docx); use DocxReplaceText to edit]\n[line 1 from char 31998 of 40000]\n1|" +
                  std::string(8002, 'x'));
    // Each of these must fail. A line of 40000 characters has positions 0 to 39999, so 40000 is
    // already past its end. A negative position is refused, and so is char_offset together with
    // line, which asks for a window around a line.
    for (const char* args : {R"({"path":"m.docx","offset":1,"char_offset":40000})",
                             R"({"path":"m.docx","char_offset":-1})", R"({"path":"m.docx","line":1,"char_offset":5})"})
        EXPECT_TRUE(call("Read", args).is_error) << args;
    // Around a line, the lines farther from it leave first.
    markdown = std::string(9000, 'a') + "\n" + std::string(9000, 'b') + "\n" + std::string(9000, 'c') + "\n" +
               std::string(9000, 'd') + "\n" + std::string(9000, 'e');
    const std::string around = call("Read", R"({"path":"m.docx","line":4,"context_lines":2})").text;
    EXPECT_TRUE(around.starts_with("[DOCX text extract (m.docx); use DocxReplaceText to edit]\n"
                                   "[lines 3-5 of 5 (around line 4); truncated at 32000 chars]\n3|ccc"))
        << around.substr(0, 200);
    const std::string centred = call("Read", R"({"path":"m.docx","line":3,"context_lines":2})").text;
    EXPECT_TRUE(centred.starts_with("[DOCX text extract (m.docx); use DocxReplaceText to edit]\n"
                                    "[lines 2-4 of 5 (around line 3); truncated at 32000 chars \u2014 pass offset/limit "
                                    "for more (e.g. offset=5)]\n2|bbb"))
        << centred.substr(0, 200);
}

namespace {

// The numbers of the lines an answer holds ("N|text" after its headers).
std::vector<std::int64_t> numbered_lines(const std::string& text)
{
    // Splits the answer at newlines and takes the number before the first bar, so "12|abc" gives
    // 12. Lines without a bar are passed over, as are lines that open with a bracket, which are
    // headers.
    std::vector<std::int64_t> out;
    std::size_t at = 0;
    while (at < text.size()) {
        // The last line may have no newline after it. Its end is then the end of the text, and
        // moving past that point ends the loop.
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line(text.data() + at, end - at);
        const std::size_t bar = line.find('|');
        // The test for the bar has to come first. A line that has a bar is not empty, and front()
        // may only be called on a view that is not empty.
        if (bar != std::string_view::npos && line.front() != '[') {
            const std::string digits(quorv_ai_agent_vyn::common::strip_view(line.substr(0, bar)));
            // std::stoll throws when there is no number to read, so this helper suits answers
            // whose text lines all begin with one. Blanks around the digits are stripped first.
            out.push_back(std::stoll(digits));
        }
        at = end + 1;
    }
    return out;
}

// The number after `key` in `text` ("offset=193"), or 0.
std::int64_t hinted(const std::string& text, std::string_view key)
{
    const std::size_t at = text.find(key);
    // Only the first line counts, so that words in the document's own text are not taken for a
    // hint. If the text has no newline at all, find gives npos, the largest value, and a match
    // anywhere is accepted. Callers that pass a single header line rely on this.
    if (at == std::string::npos || at > text.find('\n'))
        return 0;
    // Reading stops at the first character that is no digit, so whatever follows the number in the
    // header does no harm. Zero can stand for "no hint" because lines and pages are counted from
    // 1.
    return std::stoll(text.substr(at + key.size()));
}

} // namespace

// Following the hints of windows cut by the character cap reads every line
// of a long document once: none skipped, none twice.
TEST_F(ReadDocuments, DocxWindowsCutByTheCapCoverEveryLineOnce)
{
    std::string body;
    for (int i = 1; i <= 2500; ++i) {
        // Lengths run from 1 to 160 characters: paragraph 1 gets 1 + 37 = 38. The varying lengths
        // make the cap fall at different places from window to window. Paragraph 700 is longer
        // than the whole cap, so it also tests how a line that must be cut by itself affects the
        // walk.
        const std::size_t length = i == 700 ? 40000 : static_cast<std::size_t>(1 + (i * 37) % 160);
        // The text is made of lower-case letters only. With no bar or bracket in it,
        // numbered_lines cannot mistake document text for a line number or a header.
        body += "<w:p><w:r><w:t>" + std::string(length, static_cast<char>('a' + i % 26)) + "</w:t></w:r></w:p>";
    }
    put("long.docx", ooxml_test::docx_of(body));
    // The limit is a piece of JSON with its own leading comma, added to the arguments as it is.
    // The rows cover windows ended by the default, by the cap (5000 is more than the document has)
    // and by a small limit.
    const struct {
        std::string what;
        std::string limit;
    } cases[] = {{"default window", ""}, {"a limit of 5000 lines", ",\"limit\":5000"}, {"a limit of 50", ",\"limit\":50"}};
    for (const auto& c : cases) {
        std::map<std::int64_t, int> seen;
        std::int64_t offset = 1;
        std::int64_t total = 0;
        // The walk ends when offset becomes 0. The bound of 500 calls keeps a hint that never
        // advances from looping for ever; the counts after the loop would then fail. Windows of 50
        // lines need about 100 calls for this document.
        for (int call_count = 0; offset > 0 && call_count < 500; ++call_count) {
            const Answer a =
                call("Read", R"({"path":"long.docx","offset":)" + std::to_string(offset) + c.limit + "}");
            ASSERT_FALSE(a.is_error) << c.what << " " << a.text.substr(0, 300);
            // The first line names the document and the second describes the window. Only the
            // second is searched for hints and totals.
            const std::size_t first_end = a.text.find('\n');
            const std::size_t header_end = a.text.find('\n', first_end + 1);
            const std::string header = a.text.substr(first_end + 1, header_end - first_end - 1);
            total = std::max(total, hinted(header, " of "));
            const std::vector<std::int64_t> lines = numbered_lines(a.text);
            ASSERT_FALSE(lines.empty()) << c.what;
            // The window must begin exactly where the hint pointed. A later start would skip lines
            // and an earlier one would repeat them.
            EXPECT_EQ(lines.front(), offset) << c.what;
            for (const std::int64_t n : lines)
                ++seen[n];
            // The header names the last line returned.
            EXPECT_NE(header.find("-" + std::to_string(lines.back()) + " of "), std::string::npos)
                << c.what << " " << header;
            // The two header lines do not count against the cap. The text is plain ASCII here, so
            // bytes and characters are the same number.
            EXPECT_LE(a.text.size() - header_end - 1, 32000U) << c.what;
            const std::int64_t next = hinted(header, "offset=");
            // A hint in the header has priority. Without one, the walk goes on after the last line
            // returned as long as that is below the total, and otherwise stops with 0.
            offset = next > 0 ? next : lines.back() < total ? lines.back() + 1 : 0;
        }
        // Blank lines between the paragraphs count as lines, so 2500 paragraphs make well over
        // 4000. The check guards the next one: a total misread as a small number could otherwise
        // agree with a walk that ended early.
        ASSERT_GT(total, 4000) << c.what;
        EXPECT_EQ(static_cast<std::int64_t>(seen.size()), total) << c.what;
        // As many different numbers as there are lines, each seen once, means full coverage with
        // no overlap.
        for (const auto& [line, times] : seen)
            EXPECT_EQ(times, 1) << c.what << " line " << line;
    }
}

// The same over PDF pages: the pages that fit whole are returned, and the
// next window starts at the first page left out.
TEST_F(ReadDocuments, PdfWindowsCutByTheCapCoverEveryPageOnce)
{
    constexpr std::int64_t PAGES = 60;
    // Pages have 500 to 9499 characters; page 1 has 500 + 2713 = 3213. Page 31 alone is longer
    // than the cap. The stub and the checks both call this function, so they cannot disagree about
    // a page's length.
    const auto page_length = [](std::int64_t p) -> std::size_t {
        return p == 31 ? 50000 : static_cast<std::size_t>(500 + (p * 2713) % 9000);
    };
    DocSeam seam = default_doc_seam();
    seam.pdf_page_count = [](std::string_view) { return PAGES; };
    seam.extract_pdf_pages_text = [&](std::string_view, std::int64_t first, std::int64_t last) {
        std::vector<PdfPageText> out;
        for (std::int64_t p = std::max<std::int64_t>(1, first); p <= std::min(last, PAGES); ++p)
            out.push_back({p, std::string(page_length(p), 'p')});
        return out;
    };
    ScopedDocSeam scope(std::move(seam));
    put("long.pdf", PDF);
    // Twenty is the most pages a request may ask for, and that many overrun the cap. Three
    // ordinary pages have at most 3 x 9499 = 28497 characters and fit, so with a span of 3 the cap
    // matters only where page 31 is involved.
    for (const std::int64_t span : {20, 3}) {
        std::map<std::int64_t, int> seen;
        std::int64_t first = 1;
        std::int64_t last = span;
        for (int call_count = 0; first <= PAGES && call_count < 200; ++call_count) {
            const Answer a = call("Read", R"({"path":"long.pdf","pages":")" + std::to_string(first) + "-" +
                                              std::to_string(last) + "\"}");
            ASSERT_FALSE(a.is_error) << a.text.substr(0, 300);
            const std::string header = a.text.substr(0, a.text.find('\n'));
            std::int64_t returned_last = 0;
            for (std::size_t at = a.text.find("--- page "); at != std::string::npos;
                 at = a.text.find("--- page ", at + 1)) {
                // The page number follows the nine characters of the marker. After the loop
                // returned_last holds the last page in the answer. The page text is nothing but
                // the letter p, so it cannot contain a marker.
                returned_last = std::stoll(a.text.substr(at + 9));
                ++seen[returned_last];
            }
            // The 20 bytes above the cap leave room for the newline after the header and for the
            // mark that ends a cut page.
            EXPECT_LE(a.text.size() - header.size(), 32000U + 20) << header;
            if (page_length(returned_last) > 32000)
                EXPECT_NE(header.find("page 31 cut at 32000 chars"), std::string::npos) << header;
            const std::int64_t next = hinted(header, "pages=");
            if (next > 0) {
                // Holds after a cut page as well: the hint moves on to the page after it. This
                // test counts pages, not characters; reading the rest of a cut page is tested in
                // EveryPartPastTheCapIsReachedByItsHints.
                EXPECT_EQ(next, returned_last + 1) << header;
                first = next;
                // The hint may name a range or one page. For "pages=14-20" this finds 20. For a
                // single page there is no dash after the number, the result is 0, and the page
                // itself becomes the end of the range.
                last = hinted(header, "pages=" + std::to_string(next) + "-");
                if (last == 0)
                    last = next;
            } else {
                // No hint means that the whole range asked for was returned, up to the last page
                // of the document. The walk then asks for the next span itself, clamped to the
                // document's end.
                EXPECT_EQ(returned_last, std::min(last, PAGES)) << header;
                first = returned_last + 1;
                last = std::min(first + span - 1, PAGES);
            }
        }
        EXPECT_EQ(static_cast<std::int64_t>(seen.size()), PAGES) << span;
        for (const auto& [page, times] : seen)
            EXPECT_EQ(times, 1) << "page " << page << " span " << span;
    }
}

// The readers of this build, through Read: PDF pages as text and as
// images, raster images and SVG drawings.
TEST_F(ReadDocuments, PdfImagesAndDrawingsThroughRead)
{
    put("docs/report.pdf", testing::make_pdf(testing::numbered_pages(57)));
    testing::PdfSpec scanned;
    // Three pages without any text, which is how a scan looks to the text reader.
    scanned.pages = {{}, {}, {}};
    put("scan.pdf", testing::make_pdf(scanned));
    // Both ends of an answer are checked, so a range must start and stop at the right page. Pages
    // 11-20 of 57 carry the total in the header, while "50-" reaches the last page and does not.
    const struct {
        std::string args;
        std::string start;
        std::string end;
        bool is_error;
    } cases[] = {
        {R"({"path":"docs/report.pdf"})",
         "[PDF text extract (docs/report.pdf); first 10 of 57 pages; pass pages= for more]\n--- page 1 ---\nPage 1\n"
         "line two of 1\n\n--- page 2 ---",
         "--- page 10 ---\nPage 10\nline two of 10", false},
        {R"({"path":"docs/report.pdf","pages":"11-20"})",
         "[PDF text extract (docs/report.pdf); 57 pages total; returned 11-20]\n--- page 11 ---\nPage 11",
         "--- page 20 ---\nPage 20\nline two of 20", false},
        {R"({"path":"docs/report.pdf","pages":"50-"})", "[PDF text extract (docs/report.pdf)]\n--- page 50 ---",
         "--- page 57 ---\nPage 57\nline two of 57", false},
        {R"({"path":"docs/report.pdf","pages":"1-30"})",
         "Page range exceeds maximum of 20 pages per request. Use a smaller pages range.", "", true},
        // A first page beyond 18 digits is no range: its open end cannot wrap.
        {R"({"path":"docs/report.pdf","pages":"9223372036854775807-"})",
         "Invalid pages='9223372036854775807-'; use \"1-5\", \"3\", or \"10-20\"", "", true},
        {R"({"path":"docs/report.pdf","pages":"9223372036854775807-","as_images":true})",
         R"j({"ok": false, "error": "Invalid pages='9223372036854775807-'; use \"1-5\", \"3\", or \"10-20\""})j", "", true},
        {R"({"path":"scan.pdf"})",
         "[PDF text extract (scan.pdf); no extractable text layer (scanned PDF?)]\n--- page 1 ---\n\n--- page 2 ---\n\n"
         "--- page 3 ---",
         "--- page 3 ---", false},
    };
    for (const auto& c : cases) {
        const Answer a = call("Read", c.args);
        EXPECT_TRUE(a.text.starts_with(c.start)) << c.args << "\n" << a.text.substr(0, 300);
        // The subtraction takes off at most the text's own size. An answer shorter than 200
        // characters is printed whole, and the position cannot wrap below zero.
        EXPECT_TRUE(a.text.ends_with(c.end)) << c.args << "\n" << a.text.substr(a.text.size() - std::min<std::size_t>(a.text.size(), 200));
        EXPECT_EQ(a.is_error, c.is_error) << c.args;
    }

    // Unlike the 15-byte stub PDF, this document can be rendered, so a range within the limit of
    // five gives real images.
    const Answer pages = call("Read", R"({"path":"docs/report.pdf","as_images":true,"pages":"1-2"})");
    EXPECT_FALSE(pages.is_error);
    const json::array& blocks = pages.result.at("content").as_array();
    // Two pages give three blocks: the images start at index 1, after a first block that is not
    // one of them. The assertion stops the test before the lines below index into a shorter array.
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[1].at("name"), "page-01.png");
    EXPECT_EQ(blocks[2].at("mimeType"), "image/png");
    EXPECT_EQ(pages.result.at("structuredContent").at("pages_returned"), "1-2");
    EXPECT_EQ(pages.result.at("structuredContent").at("page_count"), 57);

    put("img/p.png", PNG);
    // An image has no pages. The argument is ignored here and not refused, in contrast to DOCX,
    // XLSX and PPTX above.
    const Answer png = call("Read", R"({"path":"img/p.png","pages":"9"})");
    EXPECT_FALSE(png.is_error);
    EXPECT_EQ(png.text, R"({"ok": true, "file_path": "img/p.png", "binary": true, "content_type": "image/png", )"
                        R"("byte_size": 12, "message": "Image returned as MCP image block; worker mounts for vision wire."})");
    EXPECT_EQ(png.result.at("content").as_array().at(1).at("data"), "iVBORw0KGgpyZXN0");

    put("icons/logo.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8"/></svg>)");
    const Answer svg = call("Read", R"({"path":"icons/logo.svg"})");
    EXPECT_FALSE(svg.is_error);
    EXPECT_EQ(svg.result.at("structuredContent").at("kind"), "svg");
    // The drawing comes back as a rendered PNG, which is why ".png" is added to its full file
    // name.
    EXPECT_EQ(svg.result.at("content").as_array().at(1).at("name"), "logo.svg.png");

    // A page tree that claims pages it does not hold: the engine's failure
    // leaves the call without a result (the dispatching layer reports it).
    testing::PdfSpec claims = testing::numbered_pages(2);
    // Only two pages exist, but the tree claims a million. Page 1 still reads, and the header
    // repeats the claimed total. Page 500000 passes the range check because of that claim and then
    // fails in the engine, which is thrown out of the call and not turned into an answer.
    claims.claimed_count = 1000000;
    put("claims.pdf", testing::make_pdf(claims));
    EXPECT_TRUE(call("Read", R"({"path":"claims.pdf","pages":"1"})").text.starts_with(
        "[PDF text extract (claims.pdf); 1000000 pages total; returned 1-1]\n--- page 1 ---"));
    EXPECT_THROW((void)call("Read", R"({"path":"claims.pdf","pages":"500000"})"), DocEngineError);
}

// A one-page PDF written by hand with a filled form: each object's offset
// counted into the cross-reference table, as a producer writes it. The
// page's widgets in the order a layout leaves them: a field shown twice with
// others between its two widgets, and beside the filled fields an empty
// one, a box left off, a push button and a signature.
std::string filled_form_pdf()
{
    // An entry's position sets its object number: the first string is object 1, the thirteenth is
    // object 13. The references inside, such as "12 0 R", are written for this order, so inserting
    // or moving an entry means renumbering them. The page's /Annots list fixes the order of the
    // answer: customer, city, empty, colour, gift, city again, wrap, send, signed.
    const std::vector<std::string> objects{
        "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R 5 0 R 6 0 R 7 0 R 8 0 R 9 0 R 10 0 R 11 0 R] >> >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 14 0 R "
        "/Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> "
        "/Annots [4 0 R 12 0 R 6 0 R 11 0 R 7 0 R 13 0 R 8 0 R 9 0 R 10 0 R] >>",
        "<< /Type /Annot /Subtype /Widget /Rect [100 700 300 720] /P 3 0 R /FT /Tx /T (customer) /V (Ada Lovelace) >>",
        "<< /FT /Tx /T (city) /V (Oslo) /Kids [12 0 R 13 0 R] >>",
        "<< /Type /Annot /Subtype /Widget /Rect [100 640 300 660] /P 3 0 R /FT /Tx /T (empty) /V () >>",
        "<< /Type /Annot /Subtype /Widget /Rect [100 610 112 622] /P 3 0 R /FT /Btn /T (gift) /V /Yes /AS /Yes >>",
        "<< /Type /Annot /Subtype /Widget /Rect [100 580 112 592] /P 3 0 R /FT /Btn /T (wrap) /V /Off /AS /Off >>",
        "<< /Type /Annot /Subtype /Widget /Rect [100 550 160 570] /P 3 0 R /FT /Btn /Ff 65536 /T (send) "
        "/V (Send) >>",
        "<< /Type /Annot /Subtype /Widget /Rect [100 500 300 540] /P 3 0 R /FT /Sig /T (signed) "
        "/V << /Type /Sig /Filter /Adobe.PPKLite /Contents <00> >> >>",
        "<< /Type /Annot /Subtype /Widget /Rect [100 470 300 490] /P 3 0 R /FT /Ch /Ff 131072 /T (colour) "
        "/Opt [(red) (green)] /V (green) >>",
        "<< /Type /Annot /Subtype /Widget /Rect [100 670 300 690] /P 3 0 R /Parent 5 0 R >>",
        "<< /Type /Annot /Subtype /Widget /Rect [320 670 520 690] /P 3 0 R /Parent 5 0 R >>",
    };
    const std::string content = "BT /F1 12 Tf 72 740 Td (Order form) Tj ET";
    std::string pdf = "%PDF-1.7\n";
    std::vector<std::size_t> offsets;
    // Notes where the object starts before appending it. After the push the number of offsets is
    // the new object's number, so offsets[n - 1] belongs to object n.
    const auto add = [&](const std::string& body) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    for (const std::string& object : objects)
        add(object);
    // Comes after the thirteen objects of the list and so becomes number 14, the one that the
    // page's /Contents refers to. The length is taken from the string, so changing the text keeps
    // the stream valid.
    add("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    const std::size_t xref = pdf.size();
    // The table has one entry more than there are objects, since entry 0 is the head of the free
    // list. For 14 objects it announces 15, the same number the trailer gives as /Size.
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t at : offsets) {
        // A table entry must be exactly 20 bytes: ten digits, a space, five digits, a space, the
        // letter, a space and a newline. With the closing zero byte that is 21, which fits the
        // buffer. The blank before the newline is needed to reach the 20.
        char entry[24];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", at);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// A filled form's values follow the page's text, each field once however
// many widgets show it; empty, unticked, push-button and signature fields
// hold none.
TEST_F(ReadDocuments, FormFieldValuesFollowThePageText)
{
    put("form.pdf", filled_form_pdf());
    put("plain.pdf", testing::make_pdf(testing::numbered_pages(1)));
    // The values come in the order of the page's widgets, so colour stands before gift although
    // its object number is higher, and city appears once, at its first widget. In the second row
    // position 6 is just after "Order ", and the total of 83 counts the form's lines as well as
    // the page's ten characters.
    const struct {
        std::string args;
        std::string text;
    } cases[] = {
        {R"({"path":"form.pdf"})", "[PDF text extract (form.pdf)]\n--- page 1 ---\nOrder form\n\nform fields:\n"
                                   "customer: Ada Lovelace\ncity: Oslo\ncolour: green\ngift: Yes"},
        // Read on from a character of the page: the values still end it.
        {R"({"path":"form.pdf","pages":"1","char_offset":6})",
         "[PDF text extract (form.pdf); page 1 from char 6 of 83]\n--- page 1 ---\nform\n\nform fields:\n"
         "customer: Ada Lovelace\ncity: Oslo\ncolour: green\ngift: Yes"},
        // A page without a form has no such line.
        {R"({"path":"plain.pdf"})", "[PDF text extract (plain.pdf)]\n--- page 1 ---\nPage 1\nline two of 1"},
    };
    for (const auto& c : cases) {
        const Answer a = call("Read", c.args);
        EXPECT_FALSE(a.is_error) << c.args;
        EXPECT_EQ(a.text, c.text) << c.args;
    }
}

// Shares the workspace of ReadDocuments under a suite name of its own. Its test needs an installed
// word processor and is skipped when office_round_trip_skipped returns a reason.
class OfficeRoundTripForms : public ReadDocuments {};

// The same from the word processor: an HTML form read as a text document
// and exported to PDF, its radio group's two widgets with a text field
// between them on the page.
TEST_F(OfficeRoundTripForms, AFormTheWordProcessorExportedReadsItsValues)
{
    if (const auto skipped = ooxml_test::office_round_trip_skipped())
        GTEST_SKIP() << *skipped;
    // The two "size" buttons have the note field between them and only M is checked. The form also
    // holds an empty field, an unticked box and a submit button, which must leave no line in the
    // answer.
    spit(dir.path() / "order.html",
         "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Order</title></head><body>\n"
         "<h1>Order form</h1><form action=\"https://example.com/order\" method=\"post\">\n"
         "<p>Name <input type=\"text\" name=\"customer\" value=\"Ada Lovelace\"></p>\n"
         "<p>Size S <input type=\"radio\" name=\"size\" value=\"S\"></p>\n"
         "<p>Note <input type=\"text\" name=\"note\" value=\"ring twice\"></p>\n"
         "<p>Size M <input type=\"radio\" name=\"size\" value=\"M\" checked></p>\n"
         "<p>Empty <input type=\"text\" name=\"empty\" value=\"\"></p>\n"
         "<p>Gift <input type=\"checkbox\" name=\"gift\" value=\"yes\" checked></p>\n"
         "<p>Wrap <input type=\"checkbox\" name=\"wrap\" value=\"yes\"></p>\n"
         "<p>Colour <select name=\"colour\"><option>red</option><option selected>green</option></select></p>\n"
         "<p><input type=\"submit\" name=\"send\" value=\"Send\"></p></form></body></html>\n");
    namespace vc = quorv_ai_agent_vyn::common;
    // The profile directory and HOME both lie in the test's own directory, so the run does not
    // depend on the user's settings or leave any there. The argument for the profile is a file
    // URL, not a plain path. A cold start with a new profile is slow, hence the long timeout.
    const vc::RunResult r = vc::run(
        {.argv = {"/usr/bin/soffice", "-env:UserInstallation=file://" + (dir.path() / "profile").string(), "--headless",
                  "--infilter=HTML (StarWriter)", "--convert-to", "pdf", "--outdir", dir.path().string(),
                  (dir.path() / "order.html").string()},
         .env = {.set = {{"HOME", dir.path().string()}}}},
        {.timeout = std::chrono::seconds(180)});
    ASSERT_EQ(r.returncode, 0) << r.err;
    // The exit code alone does not show that a PDF was written, so the file is looked for before
    // Read is called on it.
    ASSERT_TRUE(fs::exists(dir.path() / "order.pdf")) << r.out << r.err;
    const Answer a = call("Read", R"({"path":"order.pdf"})");
    EXPECT_FALSE(a.is_error) << a.text;
    EXPECT_TRUE(a.text.starts_with("[PDF text extract (order.pdf)]\n--- page 1 ---\nOrder form\n")) << a.text;
    // The group is listed once, at the place of its first button and therefore before note, but
    // with the value of the checked one, M. The check covers the end of the answer, so a line for
    // the submit button after colour would fail it.
    EXPECT_TRUE(a.text.ends_with("\n\nform fields:\ncustomer: Ada Lovelace\nsize: M\nnote: ring twice\ngift: Yes\n"
                                 "colour: green"))
        << a.text;
}

TEST_F(ReadDocuments, EngineMissingOrStoppedLeavesOtherReads)
{
    put("r.pdf", testing::make_pdf(testing::numbered_pages(2)));
    put("p.png", PNG);
    {
        // Points the worker at a program that does not exist, so that starting it fails. The
        // setting lasts for this block only; the block must close before the next one sets a
        // different worker.
        const ScopedDocWorkerForTest missing({.program = dir.path() / "no-such-worker"});
        const Answer pdf = call("Read", R"({"path":"r.pdf"})");
        EXPECT_TRUE(pdf.is_error);
        EXPECT_TRUE(pdf.text.starts_with("PDF engine MuPDF is not installed (spawn ")) << pdf.text;
        // The same failure takes the JSON form when images were asked for, as with the other
        // as_images errors.
        const Answer images = call("Read", R"({"path":"r.pdf","as_images":true,"pages":"1"})");
        EXPECT_TRUE(images.text.starts_with(R"({"ok": false, "error": "PDF engine MuPDF is not installed (spawn )"))
            << images.text;
        // Raster images need no engine.
        const Answer png = call("Read", R"({"path":"p.png"})");
        EXPECT_FALSE(png.is_error);
        EXPECT_EQ(png.result.at("content").as_array().at(1).at("type"), "image");
        // A drawing keeps its source and its bytes.
        put("d.svg", "<svg/>");
        // Without the engine a drawing cannot be rendered, but the call still gives its bytes: the
        // base64 text decodes to the six characters of the source.
        const Answer svg = call("Read", R"({"path":"d.svg"})");
        EXPECT_EQ(svg.result.at("structuredContent").at("message"), "SVG source; legacy inline bytes for worker mount.");
        EXPECT_EQ(svg.result.at("structuredContent").at("content_base64"), "PHN2Zy8+");
    }
    {
        // Makes the worker die of a segmentation fault while it reads. The worker is a process of
        // its own, so the crash reaches Read as an error text that names the signal, and the test
        // program goes on running.
        const ScopedDocWorkerForTest crash({.fault = std::string(doc_worker_protocol::FAULT_SEGV)});
        EXPECT_EQ(call("Read", R"({"path":"r.pdf"})").text,
                  "Failed to open PDF: the PDF engine stopped: signal 11 (SIGSEGV)");
    }
    // Both test settings are gone by now. A normal answer shows that neither the failed start nor
    // the crash has left the engine unusable for later calls.
    EXPECT_TRUE(call("Read", R"({"path":"r.pdf"})").text.starts_with("[PDF text extract (r.pdf)]\n--- page 1 ---"));
}

} // namespace
namespace {

// The number after `key` in a hint ("offset=201"), 0 when it names none.
std::int64_t number_after(const std::string& text, const std::string& key)
{
    // Unlike hinted, this searches all of the text it is given, so callers pass only the headers.
    // A match inside a longer key counts too: "offset=" is also found in "char_offset=".
    const std::size_t at = text.find(key);
    return at == std::string::npos ? 0 : std::stoll(text.substr(at + key.size()));
}

} // namespace

// Documents made by their real producers, each with more than one answer
// holds; following the hints reaches all of it, every piece once.
TEST_F(ReadDocuments, EveryPartPastTheCapIsReachedByItsHints)
{
    // Writes a workbook of 12 sheets with 400 rows each, a DOCX and a notebook. The first cell of
    // a row names its sheet and row, as in "m3-r17", so rows can be counted later. The long text
    // is 12500 numbers of seven digits and a space, 100,000 characters in all. Because the numbers
    // rise, a lost or repeated piece shows up at a definite place.
    const std::string script = R"PY(
import sys, json, openpyxl, docx
out = sys.argv[1]
book = openpyxl.Workbook()
book.remove(book.active)
for s in range(1, 13):
    sheet = book.create_sheet("Month %d" % s)
    for r in range(1, 401):
        sheet.append(["m%d-r%d" % (s, r), "x" * 60, r])
book.save(out + "/year.xlsx")
d = docx.Document()
d.add_paragraph("intro")
d.add_paragraph("".join("%07d " % i for i in range(12500)))
d.add_paragraph("outro")
d.save(out + "/long.docx")
cell = "".join("%07d " % i for i in range(12500))
json.dump({"nbformat": 4, "nbformat_minor": 5, "metadata": {},
           "cells": [{"cell_type": "code", "metadata": {}, "outputs": [], "execution_count": None,
                      "source": cell}]}, open(out + "/long.ipynb", "w"))
)PY";
    namespace vc = quorv_ai_agent_vyn::common;
    const vc::RunResult made = vc::run({.argv = {"/usr/bin/python3", "-c", script, dir.path().string()}},
                                       {.timeout = std::chrono::seconds(120)});
    // Only a missing Python module skips the test. Any other failure of the script goes on to the
    // assertion below and fails it.
    if (made.returncode != 0 && made.err.find("No module named") != std::string::npos)
        GTEST_SKIP() << "python3-openpyxl or python3-docx is not installed (scripts/install-deps.sh): " << made.err;
    ASSERT_EQ(made.returncode, 0) << made.err;

    // Every sheet of the workbook, each of its 400 rows once.
    const std::string first = call("Read", R"({"path":"year.xlsx"})").text;
    // The overview answer must list all 12 sheets with their sizes, including any whose rows it
    // does not show in full. That is what lets a reader know which sheets to ask for.
    for (int s = 1; s <= 12; ++s)
        EXPECT_NE(first.find(std::to_string(s) + " 'Month " + std::to_string(s) + "' (400 rows \u00d7 3 cols)"),
                  std::string::npos)
            << s << "\n" << first.substr(0, 2000);
    for (int s = 1; s <= 12; ++s) {
        std::map<std::string, int> seen;
        std::int64_t offset = 1;
        // At most 50 calls per sheet, so a hint that does not advance ends in failed counts and
        // not in an endless loop.
        for (int calls = 0; offset > 0 && calls < 50; ++calls) {
            const Answer a = call("Read", R"({"path":"year.xlsx","sheet":"Month )" + std::to_string(s) +
                                              R"(","offset":)" + std::to_string(offset) + R"(,"limit":2000})");
            ASSERT_FALSE(a.is_error) << a.text.substr(0, 300);
            // Counts characters, not bytes, because the notes contain signs that take more than
            // one byte in UTF-8. The count starts after the first header line.
            EXPECT_LE(common::cp_len(a.text.substr(a.text.find("]\n") + 2)), 32000U);
            // A row begins with "m" right after a newline, and its label runs up to the first tab:
            // "\nm3-r17\t" gives "m3-r17". The sheet's title line has a capital M behind other
            // text and does not match.
            for (std::size_t at = a.text.find("\nm"); at != std::string::npos; at = a.text.find("\nm", at + 1))
                ++seen[a.text.substr(at + 1, a.text.find('\t', at) - at - 1)];
            // Looks at the first line only, where the hint stands. When there is none the result
            // is 0 and the loop ends.
            offset = number_after(a.text.substr(0, a.text.find('\n')), "offset=");
        }
        EXPECT_EQ(seen.size(), 400U) << s;
        for (const auto& [row, count] : seen)
            EXPECT_EQ(count, 1) << row;
    }
    // By number as by name.
    EXPECT_NE(call("Read", R"({"path":"year.xlsx","sheet":12,"limit":1})").text.find("m12-r1\t"), std::string::npos);

    // The paragraph of 100,000 characters, the notebook cell and the PDF page, read on
    // from the characters their notes name until nothing is left.
    const std::string whole = [] {
        std::string t;
        // Must build the same text as the Python script, format included, since the DOCX paragraph
        // and the notebook cell are compared with it. Seven digits, a space and the closing zero
        // byte take 9 of the 16 bytes.
        for (int i = 0; i < 12500; ++i) {
            char b[16];
            std::snprintf(b, sizeof b, "%07d ", i);
            t += b;
        }
        return t;
    }();
    // A PDF page of 100,000 characters: 1,250 lines of ten numbers.
    std::string page;
    {
        testing::PdfSpec spec;
        spec.width = 640;
        // Gives each of the 1,250 lines a little more than 14 units of height, so that they all
        // belong to one page.
        spec.height = 17800;
        spec.pages.emplace_back();
        // Ten numbers of seven digits with nine spaces make 79 characters. With the newlines
        // between the lines the page has 1250 x 80 - 1 = 99,999 characters, more than three times
        // the cap.
        for (int line = 0; line < 1250; ++line) {
            std::string text;
            for (int i = 0; i < 10; ++i) {
                char b[16];
                std::snprintf(b, sizeof b, "%s%07d", i > 0 ? " " : "", line * 10 + i);
                text += b;
            }
            // The expected text and the PDF are made from the same string. Newlines go between
            // lines only, as the page is read back without one in front.
            page += (line > 0 ? "\n" : "") + text;
            spec.pages.back().push_back(text);
        }
        put("long-page.pdf", testing::make_pdf(spec));
    }
    const struct {
        // Left without its closing brace, which the loop adds after the character offset.
        std::string args; // before the offset
        std::string key;  // the hint's offset
        std::string marker; // where the text begins in the answer
        // Points at the strings built above and does not copy them, so they must live as long as
        // the table.
        const std::string* want;
        bool one_line; // the text is one line of the answer; else all after the marker
    } roads[] = {
        {R"({"path":"long.docx","offset":3)", "char_offset=", "\n3|", &whole, true},
        {R"({"path":"long.ipynb","cell":0)", "char_offset=", "(code)\n", &whole, true},
        {R"({"path":"long-page.pdf","pages":"1")", "char_offset=", "--- page 1 ---\n", &page, false},
    };
    for (const auto& road : roads) {
        std::string read;
        std::int64_t from = 0;
        // Four answers of about 32,000 characters are enough for 100,000, so ten calls leave room
        // and still stop a walk that makes no progress.
        for (int calls = 0; calls < 10; ++calls) {
            const Answer a = call("Read", road.args + R"(,"char_offset":)" + std::to_string(from) + "}");
            ASSERT_FALSE(a.is_error) << a.text.substr(0, 300);
            const std::size_t at = a.text.find(road.marker);
            ASSERT_NE(at, std::string::npos) << a.text.substr(0, 300);
            std::string piece = a.text.substr(at + road.marker.size());
            // Drops whatever follows the long line, such as the blank line and "outro" in the
            // DOCX, which would otherwise be joined into the text.
            if (road.one_line)
                piece = piece.substr(0, piece.find('\n'));
            // A cut page's text ends in the cut's mark, past the cap.
            constexpr std::string_view cut_mark = "\n\u2026[truncated]";
            // The mark is not part of the page. Left in, it would break both the comparison with
            // the expected text and the check of the offset below.
            if (!road.one_line && piece.ends_with(cut_mark))
                piece.resize(piece.size() - cut_mark.size());
            // The page's text with its page line, or the line's text, inside the cap.
            EXPECT_LE(common::cp_len(piece) + (road.one_line ? 0 : common::cp_len(road.marker)), 32000U) << road.args;
            read += piece;
            const std::string header = a.text.substr(0, at); // the headers before the text
            from = number_after(header, road.key);
            if (from == 0)
                break;
            // The next offset must equal the number of characters read so far, which rules out
            // gaps and overlaps at every step. Bytes can be compared with characters here because
            // the text is ASCII.
            EXPECT_EQ(static_cast<std::size_t>(from), read.size()) << header;
        }
        // Blanks at the end are ignored on both sides, since the source text ends in a space that
        // a reader may drop.
        const std::string_view got = common::rstrip_view(read);
        const std::string_view want = common::rstrip_view(*road.want);
        std::size_t differ = 0;
        // Finds the first position where the two differ, so a failure prints 40 characters from
        // there and not 100,000. The index never passes the end of got, so substr cannot throw.
        while (differ < got.size() && differ < want.size() && got[differ] == want[differ])
            ++differ;
        EXPECT_TRUE(got == want) << road.args << ": " << got.size() << " of " << want.size() << " chars, first "
                                 << "difference at " << differ << ": '" << got.substr(differ, 40) << "'";
    }
    // The raw notebook is held to the same cap, and its long line is read on too.
    const Answer raw = call("Read", R"({"path":"long.ipynb","mode":"raw"})");
    // The 300 bytes above the cap leave room for the header lines. The source cell is one JSON
    // line of over 100,000 characters, so the cap must cut inside it and the header must give a
    // char_offset.
    EXPECT_LE(raw.text.size(), 32000U + 300);
    EXPECT_NE(raw.text.find("char_offset="), std::string::npos) << raw.text.substr(0, 300);
}

} // namespace quorv_ai_agent_vyn::mcp_os
