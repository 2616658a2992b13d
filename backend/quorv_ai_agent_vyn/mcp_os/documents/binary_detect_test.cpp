/*
 * Table-driven tests that pin how a file's kind, its MIME type and its standing as a vision image
 * follow from its path and its bytes. Each table row is one input with the answer expected, and a
 * loop at the end of the test runs the rows and names the failing one. Archives are built in
 * memory by the read_test helpers, so no workspace file is needed. The archive tests also call
 * zip_lists_member directly, below the kind detection that other rows reach by way of
 * detect_doc_kind.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/binary_detect.hpp"

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/pdf_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/files/tools_read_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/vision_read.hpp"

namespace quorv_ai_agent_vyn::mcp_os {
namespace {

using read_test::make_zip;

// The order of the kinds decides a conflict, not bytes over names in general: XLSX bytes named
// a.docx are a DOCX, because the DOCX path test comes before any XLSX test, while PPTX bytes named
// a.xlsx are an XLSX for the same reason.
TEST(DocKindSniff, BytesAndNamesInTheirOrder)
{
    const std::string docx = read_test::docx_bytes();
    const std::string xlsx = read_test::xlsx_bytes();
    const std::string pptx = read_test::pptx_bytes();
    const std::string both = make_zip({{"word/document.xml", "d"}, {"xl/workbook.xml", "w"}});
    const std::string wrong_case = make_zip({{"Word/Document.xml", "d"}});
    const std::string other_zip = make_zip({{"readme.txt", "hi"}});
    // Long enough to pass the "PK" prefix check, so the ZIP reader itself has to turn it down.
    const std::string garbage = std::string("PK") + std::string(300, '\x07');
    const struct {
        std::string path;
        std::string data;
        std::string kind;
    } cases[] = {
        {"x.txt", "%PDF-1.7\n", "pdf"},
        {"Report.PDF", "plain", "pdf"},
        {"a.pdf", docx, "pdf"},
        {"a.pdf", "%PDF", "pdf"},
        {"a.txt", "%PDF", "binary"},
        {"a.txt", " %PDF-1.4", "binary"},
        {"report.pdf.bak", "%PDF-1.4", "pdf"},
        {"report.pdf.bak", "text", "binary"},
        {"a.xlsx", docx, "docx"},
        {"a.pptx", docx, "docx"},
        {"a.docx", xlsx, "docx"},
        {"a.xlsx", pptx, "xlsx"},
        {"blob", both, "docx"},
        {"blob", xlsx, "xlsx"},
        {"blob", pptx, "pptx"},
        {"Q3.XLSM", "not a zip", "xlsx"},
        {"a.zip", wrong_case, "binary"},
        {"a.zip", other_zip, "binary"},
        {"notes.bin", garbage, "binary"},
        {"PK", "PK", "binary"},
        {"notebook.ipynb", "", "ipynb"},
        {"notebook.ipynb", "%PDF-", "pdf"},
        {"", "", "binary"},
        {".pdf", "", "pdf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_string(detect_doc_kind(c.path, c.data)), c.kind) << c.path << " / " << c.data.substr(0, 8);
}

TEST(DocKindSniff, TruncatedAndDamagedArchivesAreNoDocuments)
{
    const std::string docx = read_test::docx_bytes();
    // A ZIP's directory sits at its end, so every cut loses it or its closing record: 2 leaves the
    // bare "PK", and size - 1 drops a single byte.
    for (std::size_t cut : {std::size_t{2}, std::size_t{10}, docx.size() / 2, docx.size() - 1}) {
        EXPECT_FALSE(zip_lists_member(docx.substr(0, cut), "word/document.xml")) << cut;
    }
    std::string damaged = docx;
    damaged[damaged.size() - 10] ^= 0x5a; // inside the end-of-directory record
    // Only the absence of an exception is required; which kind comes back is left open.
    EXPECT_NO_THROW((void)detect_doc_kind("x.bin", damaged));
}

// A document kind settles the type before the name is looked at, so x.svg as Pdf stays
// application/pdf. For Binary the text after the last dot counts: "pics.old/raw" yields "old/raw",
// which matches no image type.
TEST(DocKindSniff, MimeTypes)
{
    const struct {
        std::string path;
        DocKind kind;
        std::string mime;
    } cases[] = {
        {"Q3.XLSM", DocKind::Xlsx, "application/vnd.ms-excel.sheet.macroEnabled.12"},
        {"a.xlsx", DocKind::Xlsx, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"x.svg", DocKind::Pdf, "application/pdf"},
        {"d.docx", DocKind::Docx, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"p", DocKind::Pptx, "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"n", DocKind::Ipynb, "application/x-ipynb+json"},
        {"img/Photo.JPG", DocKind::Binary, "image/jpeg"},
        {"a.jpeg", DocKind::Binary, "image/jpeg"},
        {"a.png", DocKind::Binary, "image/png"},
        {"a.gif", DocKind::Binary, "image/gif"},
        {"a.webp", DocKind::Binary, "image/webp"},
        {"a.svg", DocKind::Binary, "image/svg+xml"},
        {"archive.tar.gz", DocKind::Binary, "application/octet-stream"},
        {"README", DocKind::Binary, "application/octet-stream"},
        {"pics.old/raw", DocKind::Binary, "application/octet-stream"},
        {"", DocKind::Binary, "application/octet-stream"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(guess_mime(c.path, c.kind), c.mime) << c.path;
}

// Spaces around the name are tolerated for SVG but not for raster images, and an <svg> tag behind
// 512 spaces is no longer found. "RIFF" alone does not suffice either: the WAVE row has it and is
// refused.
TEST(VisionSniff, SvgAndRasterImagesByNameOrContent)
{
    const struct {
        std::string path;
        std::string data;
        bool vision;
    } cases[] = {
        {" drawing.SVG ", "", true},
        {"x.txt", "<?xml version='1.0'?>\n<!-- c -->\n<SVG xmlns='...'>", true},
        {"x.txt", "<?xml version='1.0'?><root/>", false}, // a declaration alone is no drawing
        {"x.txt", std::string(512, ' ') + "<svg>", false},
        {"x.txt", std::string("\x89PNG\r\n\x1a\n", 8), true},
        {"x.txt", "\xff\xd8\xff\xe0", true},
        {"x.txt", "GIF89a....", true},
        {"x.txt", "RIFF\x01\x02\x03\x04WEBPVP8 ", true},
        {"x.txt", "RIFF\x01\x02\x03\x04WAVE", false},
        {"photo.PNG", "text", true},
        {"photo.png ", "text", false},
        {"a.bmp", "BM", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_vision_image_path(c.path, c.data), c.vision) << c.path << " / " << c.data.substr(0, 12);
}

} // namespace
} // namespace quorv_ai_agent_vyn::mcp_os
