/*
 * Checks how files are recognised, dispatched and turned into stubs, images and refusals. The SVG
 * and PDF cases go through the real document worker, with PDFs that make_pdf creates on the spot.
 * Finished PNGs are measured by the external identify program, and the reply's text is compared
 * with the output of Python's json module, so both programs must be present where the tests run.
 * Several stubs are compared as serialized text, which fixes the order of their members along with
 * their values.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/vision_read.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/python_oracle.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/doc_worker.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/mupdf_doc.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/testing/pdf_builder.hpp"

namespace quorv_ai_agent_vyn::mcp_os {
namespace {

namespace json = boost::json;
using testing::make_pdf;
using testing::numbered_pages;
using testing::PdfSpec;

// The signature is the one real part, which suffices because raster data is not decoded on this
// road.
const std::string PNG_BYTES = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of it";
const std::string LOGO_SVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20"><rect width="40" height="20" fill="red"/></svg>)";

// The zeros stay when identify prints nothing, so a failed run shows up as a picture of 0 by 0.
struct Raster {
    long width = 0;
    long height = 0;
    std::string channels;
};

// What ImageMagick reads in a PNG: its size and its channels.
Raster identify(std::string_view png)
{
    process_test::TempDir dir;
    const auto file = dir.path() / "image.png";
    common::testing::write_file(file, png);
    const common::RunResult r = common::run({.argv = {"identify", "-format", "%w %h %[channels]", file.string()}});
    Raster raster;
    std::istringstream in(r.out);
    in >> raster.width >> raster.height >> raster.channels;
    return raster;
}

// std::get throws if a result came back instead of a refusal, which fails the test. The reference
// points into the variant, so for a temporary argument it is valid only within the same full
// expression.
const json::object& as_map(const std::variant<json::object, VisionToolResult>& built)
{
    return std::get<json::object>(built);
}

// Near misses stand beside matches: 11 bytes of a WEBP header where 12 are needed, an unknown GIF
// version, and 7 of the 8 bytes of the PNG signature.
TEST(VisionRead, SignaturesOfRasterImages)
{
    const struct {
        std::string data;
        std::optional<std::string_view> type;
    } cases[] = {
        {"RIFF\x01\x02\x03\x04WEB", std::nullopt},
        {"RIFF\x01\x02\x03\x04WEBP", "image/webp"},
        {"GIF88a", std::nullopt},
        {"GIF87a", "image/gif"},
        {"\xff\xd8\xff", "image/jpeg"},
        {std::string("\x89PNG\r\n\x1a", 7), std::nullopt},
        {PNG_BYTES, "image/png"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detect_image_media_type(c.data), c.type) << c.data;
}

TEST(VisionRead, ImageStubsAndParts)
{
    // Empty data matches no signature, yet the read succeeds, with an empty image part and the
    // generic media type.
    const VisionToolResult empty = build_image_read_result("a.png", "");
    EXPECT_EQ(json::serialize(empty.stub),
              R"({"ok":true,"file_path":"a.png","binary":true,"content_type":"application/octet-stream",)"
              R"("byte_size":0,"message":"Image returned as MCP image block; worker mounts for vision wire."})");
    ASSERT_EQ(empty.images.size(), 1u);
    EXPECT_EQ(empty.images[0].data, "");
    EXPECT_EQ(empty.images[0].mime_type, "application/octet-stream");

    // The ".png" name alone sends this text down the image road; the bytes show in the media type
    // and nowhere else in the decision.
    const VisionOutcome notes = vision_read_result("docs/notes.png", "just text");
    ASSERT_TRUE(std::holds_alternative<VisionToolResult>(notes));
    EXPECT_EQ(std::get<VisionToolResult>(notes).images[0].name, "notes.png");
    EXPECT_EQ(std::get<VisionToolResult>(notes).stub.at("content_type"), "application/octet-stream");
}

// The empty path and the blank one reach "file" by different ways: the first is replaced before
// trimming, the second is empty after it.
TEST(VisionRead, Basenames)
{
    const struct {
        std::string path;
        std::string name;
    } cases[] = {
        {"a\\b\\c.svg", "c.svg"}, {"dir/", "file"}, {" img.png ", "img.png"}, {"", "file"}, {"   ", "file"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vision_detail::basename_(c.path), c.name) << '"' << c.path << '"';
}

TEST(VisionRead, SvgSourceRasterAndLegacyForm)
{
    const VisionToolResult logo = build_svg_read_result("icons/logo.svg", LOGO_SVG);
    ASSERT_EQ(logo.images.size(), 1u);
    // The base name keeps its own suffix and ".png" is added to it.
    EXPECT_EQ(logo.images[0].name, "logo.svg.png");
    EXPECT_EQ(logo.images[0].mime_type, "image/png");
    const Raster raster = identify(logo.images[0].data);
    EXPECT_EQ(raster.width, 40);
    EXPECT_EQ(raster.height, 20);
    // "srgb" rather than "srgba" shows that the PNG has no alpha channel.
    EXPECT_EQ(raster.channels, "srgb");
    EXPECT_EQ(logo.stub.at("content").as_string(), LOGO_SVG);
    EXPECT_EQ(logo.stub.at("message"), "SVG source in stub; raster in MCP image block when available.");
    EXPECT_FALSE(logo.stub.contains("content_base64"));

    // An undrawable SVG: the legacy message, and the bytes as the last member.
    const std::string broken = "<svg><g";
    const VisionToolResult legacy = build_svg_read_result("b.svg", broken);
    EXPECT_TRUE(legacy.images.empty());
    EXPECT_EQ(legacy.stub.at("message"), "SVG source; legacy inline bytes for worker mount.");
    // Eight members are common to both forms of the stub, and content_base64 is the ninth.
    ASSERT_EQ(legacy.stub.size(), 9u);
    EXPECT_EQ((legacy.stub.end() - 1)->key(), "content_base64");
    EXPECT_EQ((legacy.stub.end() - 1)->value().as_string(), common::base64_encode(broken));

    // A drawing that declares 100000 by 100000 units is drawn within the limit.
    const std::string huge = R"(<svg xmlns="http://www.w3.org/2000/svg" width="100000" height="50000">)"
                             R"(<rect width="100000" height="50000" fill="blue"/></svg>)";
    const VisionToolResult big = build_svg_read_result("big.svg", huge);
    ASSERT_EQ(big.images.size(), 1u);
    const Raster bounded = identify(big.images[0].data);
    // A failed identify would give 0 by 0 and pass this limit, but 0 / 0 is not a number and so
    // fails the ratio check below.
    EXPECT_LE(bounded.width * bounded.height, mupdf_doc::MAX_RASTER_PIXELS);
    EXPECT_NEAR(static_cast<double>(bounded.width) / static_cast<double>(bounded.height), 2.0, 0.01);
}

TEST(VisionRead, SvgRecognitionAndSourceText)
{
    // The 512 blanks put "<svg" at byte 512, the first one outside the sniffed window, so the name
    // alone can identify this drawing.
    const std::string late = std::string(512, ' ') + LOGO_SVG;
    EXPECT_FALSE(is_svg_bytes(late));
    EXPECT_TRUE(is_vision_image_path(" A.SVG ", late));
    EXPECT_FALSE(is_vision_image_path("a.xml", "<?xml version=\"1.0\"?><root/>"));
    // The byte order mark neither hides the tag nor counts as a blank to trim, so the source text
    // still starts with it.
    const std::string bom = "\xef\xbb\xbf<?xml version=\"1.0\"?>" + LOGO_SVG;
    EXPECT_TRUE(is_svg_bytes(bom));
    EXPECT_TRUE(svg_source_text(bom, DOC_READ_MAX_CHARS).starts_with("\xef\xbb\xbf<?xml"));
    // Exactly at the cap nothing is cut or appended. The longer case adds a character of two bytes
    // but one code point: 32001 exceeds 32000, and the cut removes that character whole.
    const std::string exact(32000, 'x');
    EXPECT_EQ(svg_source_text(exact, DOC_READ_MAX_CHARS), exact);
    EXPECT_EQ(svg_source_text(exact + "\u00e9", DOC_READ_MAX_CHARS), exact + "\n\u2026[truncated]");
    // The last character, U+3000, shows that trimming covers Unicode blanks and not just the ASCII
    // ones.
    EXPECT_EQ(svg_source_text(" \n\t\u3000", DOC_READ_MAX_CHARS), "");
    EXPECT_EQ(svg_source_text("a\xff", DOC_READ_MAX_CHARS), "a\ufffd");
}

TEST(VisionRead, DispatchRoutesByNameAndBytes)
{
    const std::string pdf = make_pdf(numbered_pages(2));
    // PDF bytes outrank the image name, and as_images is false by default, so the answer is
    // nothing rather than a raster read.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(vision_read_result("scan.png", pdf)));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(vision_read_result("REPORT.PDF", pdf, "1", false)));
    // The number in an image's name is the page's number in the document, not its place in the
    // answer: the single image for page 2 is "page-02.png".
    const VisionOutcome report = vision_read_result("REPORT.PDF", pdf, "2", true);
    ASSERT_TRUE(std::holds_alternative<VisionToolResult>(report));
    EXPECT_EQ(std::get<VisionToolResult>(report).stub.at("pages_returned"), "2");
    EXPECT_EQ(std::get<VisionToolResult>(report).images.at(0).name, "page-02.png");
    // The PDF branch passes the refusal through unchanged.
    const VisionOutcome refused = vision_read_result("REPORT.PDF", pdf, "", true);
    EXPECT_EQ(json::serialize(std::get<json::object>(refused)),
              R"j({"ok":false,"error":"pages is required when as_images=true (e.g. \"1-3\")"})j");
    // Images and drawings ignore the selection and the flag.
    const VisionOutcome image = vision_read_result("p.png", PNG_BYTES, "1-99", true);
    EXPECT_EQ(std::get<VisionToolResult>(image).stub.at("content_type"), "image/png");
    const VisionOutcome drawing = vision_read_result("d.svg", LOGO_SVG, "abc", true);
    EXPECT_EQ(std::get<VisionToolResult>(drawing).stub.at("kind"), "svg");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(vision_read_result("a.txt", "plain")));
}

TEST(VisionRead, ToolResultTextMatchesPythonsJson)
{
    // An undrawable SVG leaves the images empty, so the reply holds the text block alone, as the
    // size check below expects.
    VisionToolResult stub_only = build_svg_read_result("d\u00e9j\u00e0/\u56fe.svg", "<svg><g");
    // Tab, quotes, non-ASCII letters, a character beyond 16 bits and a control character are the
    // places where JSON writers can differ in escaping.
    stub_only.stub["content"] = "tab\there \"quoted\" \u00fc \U0001F600 \x01";
    const json::object result = call_tool_result_from_vision(stub_only);
    const std::string text(result.at("content").as_array().at(0).as_object().at("text").as_string());
    // json.dumps puts a blank after commas and colons by default, which json::serialize does not,
    // so the reply's text must follow Python's spacing. ensure_ascii=False keeps non-ASCII
    // characters unescaped.
    const std::string expected = common::testing::run_python(
        "import json, sys\n"
        "stub = json.loads(open(sys.argv[1], encoding='utf-8').read())\n"
        "open(sys.argv[2], 'w', encoding='utf-8').write(json.dumps(stub, ensure_ascii=False))\n",
        json::serialize(stub_only.stub));
    EXPECT_EQ(text, expected);
    EXPECT_EQ(result.at("content").as_array().size(), 1u);
    EXPECT_EQ(result.at("structuredContent"), stub_only.stub);
    EXPECT_EQ(result.at("isError"), false);
}

// "1-" counts as pages 1 to 20 and so meets the image limit, not the page limit. The messages
// quote the selection as given, blanks included, as " 1-6 " shows.
TEST(PdfImages, RefusalsBeforeTheDocumentOpens)
{
    const struct {
        std::string pages;
        std::string error;
    } cases[] = {
        {"", "pages is required when as_images=true (e.g. \"1-3\")"},
        {"   ", "Invalid pages='   '; use \"1-5\", \"3\", or \"10-20\""},
        {"abc", "Invalid pages='abc'; use \"1-5\", \"3\", or \"10-20\""},
        {"1-", "Page range \"1-\" exceeds vision limit of 5 images per turn."},
        {"1-21", "Page range \"1-21\" exceeds maximum of 20 pages per request."},
        {"1-6", "Page range \"1-6\" exceeds vision limit of 5 images per turn."},
        {" 1-6 ", "Page range \" 1-6 \" exceeds vision limit of 5 images per turn."},
    };
    // Not even a PDF: the selection is refused first.
    for (const auto& c : cases) {
        const auto built = build_pdf_as_images_result("x.pdf", "not a pdf", c.pages);
        // Comparing whole maps also proves that these refusals carry no "reason".
        EXPECT_EQ(json::serialize(as_map(built)), json::serialize(json::object{{"ok", false}, {"error", c.error}}))
            << '"' << c.pages << '"';
    }
    // 1-5 passes the limits and reaches the document.
    EXPECT_EQ(as_map(build_pdf_as_images_result("x.pdf", "not a pdf", "1-5")).at("error"),
              "File is not a valid PDF (missing %PDF- header)");
}

TEST(PdfImages, RenderedPagesAndDocumentRefusals)
{
    PdfSpec three = numbered_pages(3);
    three.width = 300;
    three.height = 200;
    const std::string pdf = make_pdf(three);
    // Five pages are asked of a document with three: the end is cut to the page count and the read
    // succeeds.
    const auto built = build_pdf_as_images_result("docs/three.pdf", pdf, "1-5");
    const VisionToolResult& result = std::get<VisionToolResult>(built);
    EXPECT_EQ(json::serialize(result.stub),
              R"({"ok":true,"file_path":"docs/three.pdf","binary":true,"rendered":true,"kind":"pdf_pages",)"
              R"("page_count":3,"pages_returned":"1-3","byte_size":)" +
                  std::to_string(pdf.size()) + R"(,"message":"Rendered 3 PDF page(s) as MCP image blocks."})");
    ASSERT_EQ(result.images.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(result.images[i].name, "page-0" + std::to_string(i + 1) + ".png");
        EXPECT_EQ(result.images[i].mime_type, "image/png");
        const Raster raster = identify(result.images[i].data);
        // 300 by 200 points at 100/72: 416.7 by 277.8, rounded outward.
        EXPECT_EQ(raster.width, 417);
        EXPECT_EQ(raster.height, 278);
        EXPECT_EQ(raster.channels, "srgb");
    }

    // The end is cut to the count of 3 while the start stays at 4, so the message reads "4-3".
    const auto past = build_pdf_as_images_result("three.pdf", pdf, "4");
    EXPECT_EQ(json::serialize(as_map(past)), R"({"ok":false,"error":"invalid page range 4-3","reason":"range"})");
    // A default spec has no pages but still gives bytes with a PDF header, so the refusal comes
    // from counting the pages and carries the reason "empty".
    const auto none = build_pdf_as_images_result("none.pdf", make_pdf(PdfSpec{}), "1");
    EXPECT_EQ(json::serialize(as_map(none)), R"({"ok":false,"error":"PDF has no pages","reason":"empty"})");
    // This failure is a PDFExtractError, whose reason is not copied into the map; the encrypted
    // document below is likewise refused without one.
    const auto empty = build_pdf_as_images_result("e.pdf", "", "1");
    EXPECT_EQ(json::serialize(as_map(empty)), R"({"ok":false,"error":"PDF file is empty"})");
    PdfSpec locked = numbered_pages(1);
    locked.user_password = "secret";
    const auto encrypted = build_pdf_as_images_result("l.pdf", make_pdf(locked), "1");
    EXPECT_EQ(json::serialize(as_map(encrypted)), R"({"ok":false,"error":"PDF is password-protected"})");
}

TEST(PdfImages, HugePageIsDrawnWithinTheRasterLimit)
{
    PdfSpec huge = numbered_pages(1);
    huge.width = 14400;
    huge.height = 7200;
    // At 100/72 this page would measure 20000 by 10000 pixels, 200 million in all, so the limit
    // and not the resolution decides its size.
    const auto pages = render_pdf_pages(make_pdf(huge), 1, 1);
    ASSERT_EQ(pages.size(), 1u);
    const Raster raster = identify(pages[0].second);
    EXPECT_LE(raster.width * raster.height, mupdf_doc::MAX_RASTER_PIXELS);
    // The lower bound shows that the page is shrunk no more than needed, and it also fails when
    // identify gives 0 by 0.
    EXPECT_GT(raster.width * raster.height, mupdf_doc::MAX_RASTER_PIXELS * 99 / 100);
    EXPECT_NEAR(static_cast<double>(raster.width) / static_cast<double>(raster.height), 2.0, 0.01);
}

} // namespace
} // namespace quorv_ai_agent_vyn::mcp_os
