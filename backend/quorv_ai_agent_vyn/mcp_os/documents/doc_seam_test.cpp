/*
 * Calls the readers and formatters of the default table directly and pins their exact output
 * strings, failure reasons and result kinds. No entry is replaced, so a change of wording in the
 * real formatters or readers shows up here. The last test checks the UTF-8 fault text on its own,
 * without the table.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/mcp_os/documents/office/docx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/notebook/ipynb_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/pdf_extract.hpp"

namespace quorv_ai_agent_vyn::mcp_os {
namespace {

TEST(DocSeam, FormattersJoinBlocks)
{
    const DocSeam seam = default_doc_seam();
    // Trailing white space is cut from each page; the blank page 2 keeps its header but gets no
    // text line.
    EXPECT_EQ(seam.format_pdf_pages({{1, "one  \n"}, {2, " \n"}, {3, "three"}}),
              "--- page 1 ---\none\n\n--- page 2 ---\n\n--- page 3 ---\nthree");
    EXPECT_EQ(seam.format_pdf_pages({}), "");
    EXPECT_EQ(seam.format_pptx_slides_text({{1, " a ", false}, {std::nullopt, "", false}}),
              "--- slide 1 ---\na\n\n--- slide ? ---\n(empty slide)");
    XlsxSheet unnamed;
    unnamed.rows = {{"1", "2"}, {}};
    // The empty second row still counts as a line, hence the newline at the end.
    EXPECT_EQ(seam.format_xlsx_sheets_text({unnamed}), "=== sheet: Sheet ===\n1\t2\n");
}

TEST(DocSeam, ReaderErrorsCarryReasonAndMessage)
{
    const DocSeam seam = default_doc_seam();
    try {
        (void)seam.pdf_page_count("");
        FAIL();
    } catch (const PDFExtractError& e) {
        EXPECT_EQ(e.reason(), "empty");
        EXPECT_STREQ(e.what(), "PDF file is empty");
    }
    // These four bytes are a ZIP entry signature with no archive behind it.
    try {
        (void)seam.extract_docx_markdown("PK\x03\x04");
        FAIL();
    } catch (const DocxExtractError& e) {
        EXPECT_EQ(e.reason(), "corrupted");
    }
    // Valid JSON is not enough: the top level must be an object, and "{}" below is accepted.
    try {
        (void)seam.extract_ipynb_slim("[]", IpynbLimits{});
        FAIL();
    } catch (const IpynbExtractError& e) {
        EXPECT_EQ(e.reason(), "corrupted");
    }
    EXPECT_EQ(seam.extract_ipynb_slim("{}", IpynbLimits{}).text, "nbformat=None.0\ncells=0\n");
    EXPECT_TRUE(std::holds_alternative<VisionToolResult>(seam.vision_read_result("a.png", "x", "", false)));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(seam.vision_read_result("a.pdf", "%PDF-", "1", false)));
}

TEST(DocSeam, Utf8FaultsNameTheByteItsPositionAndTheReason)
{
    EXPECT_EQ(utf8_decode_fault("ok \u00e9"), "");
    EXPECT_EQ(utf8_decode_fault("ab\xff"), "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte");
    EXPECT_EQ(utf8_decode_fault("\xe2\x82"), "'utf-8' codec can't decode byte 0xe2 in position 0: unexpected end of data");
    // ED A0 80 would encode the surrogate U+D800; the second byte breaks the rule, yet the
    // position is the lead byte's.
    EXPECT_EQ(utf8_decode_fault("\xed\xa0\x80"), "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte");
}

} // namespace
} // namespace quorv_ai_agent_vyn::mcp_os
