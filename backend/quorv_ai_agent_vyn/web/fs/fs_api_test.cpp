#include "quorv_ai_agent_vyn/web/fs/fs_api.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/docx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/pptx_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/files/tools_read_test_support.hpp"
#include "quorv_ai_agent_vyn/web/http/media_types.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::testing::spit;

// The answer a handler would give: the status and the body (an error's text
// under "error").
struct Outcome {
    int status = 200;
    json::object body;

    // When there is no error text, the whole body is returned in a marker, so a failed comparison
    // prints what was answered instead of throwing.
    std::string error() const
    {
        const json::value* e = body.if_contains("error");
        return e && e->is_string() ? std::string(e->as_string()) : "<no error: " + json::serialize(body) + ">";
    }
};

// Only `FsApiError` is translated. Another exception type passes through and fails the test, so an
// unexpected error cannot pose as a proper refusal.
template <class F>
Outcome outcome_of(F&& operation)
{
    try {
        return {200, operation()};
    } catch (const FsApiError& e) {
        return {e.status(), json::object{{"error", e.what()}}};
    }
}

// Keeps the order of the listing, since the callers compare order as well as content. `at` throws
// if the key or a name is missing, which also fails the test.
std::vector<std::string> entry_names(const json::object& listing, std::string_view key = "entries")
{
    std::vector<std::string> out;
    for (const json::value& e : listing.at(key).as_array())
        out.emplace_back(e.as_object().at("name").as_string());
    return out;
}

// A sparse file of `size` bytes starting with `head`.
void sized_file(const fs::path& path, std::string_view head, std::int64_t size)
{
    spit(path, head);
    // Growing the file pads it with zeros without writing them, so a file over 50 MB costs little.
    // A `size` below the length of `head` would cut the head off.
    fs::resize_file(path, static_cast<std::uintmax_t>(size));
}

// The inherited `dir` is the workspace folder, so a file written at `root() / "x"` is the one the
// API finds under the path "x".
class FsApi : public read_test::Workspace {
protected:
    fs::path root() const { return dir.path(); }
};

TEST(FsApiRules, HidingRule)
{
    struct Case {
        std::string_view name;
        bool show_hidden;
        bool hidden;
    };
    // `.` and `..` stay hidden even with hidden entries on, while `.git` and `node_modules` then
    // appear. Folder names are matched with case, so `build` is hidden but `Build` is not.
    // `..cache` is hidden as an ordinary dot name.
    const Case cases[] = {
        {".", true, true},         {"..", true, true},          {".git", true, false},
        {".plimo", true, false},   {"node_modules", false, true}, {"build", false, true},
        {".env", false, true},     {"Build", false, false},     {"src", false, false},
        {"..cache", false, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(should_hide(c.name, c.show_hidden), c.hidden) << c.name << " " << c.show_hidden;
}

TEST(FsApiRules, QueryFlags)
{
    struct Case {
        std::optional<std::string> value;
        bool flag;     // show_hidden and the like: exact
        bool download; // trimmed and lower-cased first
    };
    // The plain flag takes exactly `1`, `true` or `yes`. The download flag takes the same words
    // after trimming and lower-casing, so " yes " and "TRUE" turn on the download but not the
    // plain flag. An absent value and an empty one are both off.
    const Case cases[] = {
        {"1", true, true},     {"true", true, true},    {"yes", true, true},  {"True", false, true},
        {"TRUE", false, true}, {" yes ", false, true},  {"on", false, false}, {"2", false, false},
        {" 1", false, true},   {std::nullopt, false, false}, {"", false, false}, {"y", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(query_flag(c.value), c.flag) << c.value.value_or("<absent>");
        EXPECT_EQ(download_flag(c.value), c.download) << c.value.value_or("<absent>");
    }
}

TEST(FsApiRules, SearchLimitParameter)
{
    struct Case {
        std::optional<std::string> value;
        std::int64_t limit;
    };
    // Text that is not wholly an integer falls back to 40, which includes "1e30" and a lone sign.
    // Spaces around the number are accepted. No range is applied here: -5 and 500 come back as
    // they are, and `search_paths` bounds them later. A number too long for 64 bits ends at a
    // large fixed value instead of wrapping round to a negative one.
    const Case cases[] = {
        {std::nullopt, 40}, {"", 40},   {"abc", 40}, {"1e30", 40}, {" 7 ", 7}, {"-5", -5}, {"+3", 3},
        {"0", 0},           {"500", 500}, {"-", 40}, {"99999999999999999999999999", 922337203685477570},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_limit(c.value), c.limit) << c.value.value_or("<absent>");
}

TEST(FsApiRules, MediaTypesComeFromTheSystemTable)
{
    struct Case {
        std::string_view name;
        std::string_view type;
    };
    // The suffix is matched without regard to case and taken from the last part of a path.
    // `.bashrc` counts as a name without a suffix, and the bare dot of `notes.` declares nothing,
    // so both get the default.
    const Case cases[] = {
        {"data.csv", "text/csv"},     {"PHOTO.PNG", "image/png"},  {"a/b/report.pdf", "application/pdf"},
        {"notes.txt", "text/plain"},  {"Makefile", DEFAULT_MEDIA_TYPE}, {".bashrc", DEFAULT_MEDIA_TYPE},
        {"x.unknownext", DEFAULT_MEDIA_TYPE}, {"notes.", DEFAULT_MEDIA_TYPE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(media_type_for(c.name), c.type) << c.name;
}

// The folder src of the listing example, in the order written.
void make_src_example(const fs::path& src)
{
    // `A` and `a` must be two separate files, so this example needs a file system that
    // distinguishes case.
    for (const char* file : {"b.txt", "A", "a", ".env"})
        spit(src / file, "x");
    for (const char* folder : {"node_modules", "Zeta", "__pycache__"})
        fs::create_directories(src / folder);
}

TEST_F(FsApi, TreeListsFoldersFirstAndHidesIgnoredNames)
{
    make_src_example(root() / "src");
    // A and a keep the order the folder gives them.
    std::vector<std::string> order;
    // The order in which a directory yields its entries is unspecified, so it is read back here
    // instead of being assumed. Both names must be found, because `order[0]` and `order[1]` are
    // used below without a check.
    for (const auto& e : fs::directory_iterator(root() / "src")) {
        const std::string name = e.path().filename();
        if (name == "A" || name == "a")
            order.push_back(name);
    }
    const json::object shown = list_tree("src", false);
    EXPECT_EQ(shown.at("path").as_string(), "src");
    EXPECT_EQ(entry_names(shown), (std::vector<std::string>{"Zeta", order[0], order[1], "b.txt"}));
    const json::object all = list_tree("src", true);
    // Names compare in lower case: `_` sorts before `n`, and `Zeta` counts as `zeta`, so it comes
    // last among the folders. `A` and `a` are equal under this comparison, so a sort that does not
    // preserve the order of equals would break the expectation.
    EXPECT_EQ(entry_names(all),
              (std::vector<std::string>{"__pycache__", "node_modules", "Zeta", ".env", order[0], order[1], "b.txt"}));
    const json::object& first = all.at("entries").as_array().at(0).as_object();
    EXPECT_EQ(json::serialize(first), R"({"name":"__pycache__","path":"src/__pycache__","type":"dir"})");
    // Index 6 is the last of seven: three folders, then `.env`, the two letters and `b.txt`.
    // Unlike the folder entry above, a file entry carries a size.
    const json::object& file = all.at("entries").as_array().at(6).as_object();
    EXPECT_EQ(json::serialize(file), R"({"name":"b.txt","path":"src/b.txt","type":"file","size":1})");
}

TEST_F(FsApi, TreeAnswersForPathsAndLinks)
{
    spit(root() / "README.md", "hello");
    fs::create_directories(root() / ".plimo/meta");
    fs::create_directories(root() / ".git/objects");
    fs::create_directories(root() / "real/inner");
    // One link leads to a folder inside the workspace and the other to nothing, since the two
    // cases are listed differently.
    fs::create_symlink("real", root() / "docs");
    fs::create_symlink("nowhere", root() / "dangling");
    fs::create_directories(root() / "empty");

    struct Case {
        std::string path;
        int status;
        std::string expect; // the error text, or the listing's "path"
    };
    // An empty path means the root, but a path of spaces is refused. Hiding applies to entries and
    // not to the path asked for, so `.git` can be listed by name even with hidden entries off,
    // while `.plimo` is protected. The name with a zero byte is built with its length, as a plain
    // literal would stop at "a". An empty `expect` on an error row means that only the status is
    // checked.
    const Case cases[] = {
        {".plimo", 403, "protected path: .plimo"},
        {".plimo/meta", 403, "protected path: .plimo/meta"},
        {"../", 403, "path outside workspace: ../"},
        {"  ", 403, "empty path"},
        {"missing", 404, "missing"},
        {"", 200, "."},
        {".", 200, "."},
        {".git", 200, ".git"},
        {"docs", 200, "real"}, // reported where the link leads
        {"empty", 200, "empty"},
        {std::string("a\0b", 3), 400, ""},
        {std::string(65536, 'x'), 404, ""},
    };
    for (const Case& c : cases) {
        const Outcome o = outcome_of([&] { return list_tree(c.path, false); });
        EXPECT_EQ(o.status, c.status) << c.path.substr(0, 40);
        if (c.status == 200)
            EXPECT_EQ(o.body.at("path").as_string(), c.expect) << c.path;
        else if (!c.expect.empty())
            EXPECT_EQ(o.error(), c.expect) << c.path;
    }

    // Asking for a file is not an error: the answer is a listing with that file as its only entry.
    const json::object file = list_tree("README.md", false);
    EXPECT_EQ(json::serialize(file),
              R"({"path":"README.md","entries":[{"name":"README.md","path":"README.md","type":"file","size":5}]})");
    const json::object top = list_tree(".", false);
    // `docs` is placed among the folders because its target is one. `dangling` has no target to
    // tell, so it goes with the files.
    EXPECT_EQ(entry_names(top), (std::vector<std::string>{"docs", "empty", "real", "dangling", "README.md"}));
    const json::array& entries = top.at("entries").as_array();
    // The entry keeps the link's own path, although listing `docs` itself reports `real`.
    EXPECT_EQ(json::serialize(entries.at(0)), R"({"name":"docs","path":"docs","type":"dir"})");
    // A dangling link is a file with the link's own size.
    EXPECT_EQ(entries.at(3).as_object().at("size").as_int64(), static_cast<std::int64_t>(std::string("nowhere").size()));
    // An empty folder still has an `entries` array, so a client need not handle a missing key.
    EXPECT_EQ(list_tree("empty", false).at("entries").as_array().size(), 0U);
    // Hidden entries on: the control directory is listed, its meta never.
    EXPECT_EQ(entry_names(list_tree(".", true)).at(0), ".git");
}

TEST_F(FsApi, PreviewEdgeCases)
{
    // These two files sit on either side of the limit: exactly 1000000 bytes is whole, one more is
    // truncated.
    spit(root() / "exact.txt", std::string(MAX_TEXT_BYTES, 'a'));
    spit(root() / "over.txt", std::string(MAX_TEXT_BYTES + 1, 'a'));
    // A notebook twice the size of the text limit must still come back whole, because its limit is
    // the larger 52428800.
    std::string nb(2000000, ' ');
    spit(root() / "big.ipynb", nb);
    // A zero byte makes a file binary only within the first 8000 bytes. Offset 7999 is the last
    // one examined, and offset 8000 is the first that no longer counts.
    std::string nul7999(8100, 'x');
    nul7999[7999] = '\0';
    spit(root() / "nul7999.txt", nul7999);
    std::string nul8000(8100, 'x');
    nul8000[8000] = '\0';
    spit(root() / "nul8000.txt", nul8000);
    // A two-byte character across the cut at the limit.
    std::string cut(MAX_TEXT_BYTES - 1, 'a');
    // With the letters before it, the character starts on the last byte inside the limit and ends
    // one byte past it. The cut leaves `\xc3` alone, which is not valid UTF-8.
    cut += "\xc3\xa9";
    spit(root() / "cut.md", cut);
    spit(root() / "PHOTO.PNG", "not really");
    spit(root() / "main.c", "int main;");
    spit(root() / "Makefile", "all:");
    spit(root() / "empty.py", "");
    spit(root() / ".plimo/meta/x.json", "{}");
    fs::create_directories(root() / "folder");
    ::mkfifo((root() / "pipe.txt").c_str(), 0600);

    struct Case {
        std::string path;
        std::string expect; // JSON of some keys of the preview, or the error
        // For status 200 `expect` is parsed as JSON; for other statuses it is the plain error
        // text.
        int status = 200;
    };
    // The pipe must be answered with 404: a blocking open of a pipe for reading waits for a
    // writer, and this one has none. Suffix and contents count separately, so `PHOTO.PNG` is an
    // image although it holds words. `main.c` and `Makefile` both fall back to plaintext.
    const Case cases[] = {
        {"exact.txt", R"({"kind":"text","truncated":false,"size":1000000,"limit":1000000})"},
        {"over.txt", R"({"kind":"text","truncated":true,"size":1000001,"limit":1000000})"},
        {"big.ipynb", R"({"kind":"text","language":"json","truncated":false,"size":2000000,"limit":52428800})"},
        {"nul7999.txt", R"({"kind":"binary","size":8100})"},
        {"nul8000.txt", R"({"kind":"text","truncated":false,"size":8100,"limit":1000000})"},
        {"PHOTO.PNG", R"({"path":"PHOTO.PNG","kind":"image","mime":"image/png"})"},
        {"main.c", R"({"kind":"text","language":"plaintext"})"},
        {"Makefile", R"({"kind":"text","language":"plaintext"})"},
        {"empty.py", R"({"kind":"text","language":"python","truncated":false,"size":0})"},
        {".plimo/meta/x.json", "protected path: .plimo/meta/x.json", 403},
        {"folder", "folder", 404},
        {".", ".", 404},
        {"pipe.txt", "pipe.txt", 404},
        {"gone.txt", "gone.txt", 404},
        {"  ", "empty path", 403},
    };
    for (const Case& c : cases) {
        const Outcome o = outcome_of([&] { return read_file(c.path); });
        // An assertion and not an expectation, because after a wrong status the lines below would
        // read `expect` in the wrong form.
        ASSERT_EQ(o.status, c.status) << c.path << " " << o.error();
        if (c.status != 200) {
            EXPECT_EQ(o.error(), c.expect) << c.path;
            continue;
        }
        const json::value expected = json::parse(c.expect);
        // Only the keys named in the row are compared, so a row can leave out `content` or `path`.
        // A key missing from the preview fails just as a wrong value does.
        for (const auto& [key, value] : expected.as_object()) {
            const json::value* got = o.body.if_contains(key);
            EXPECT_TRUE(got != nullptr && *got == value) << c.path << " " << key;
        }
    }
    const json::object cut_preview = read_file("cut.md");
    const std::string content(cut_preview.at("content").as_string());
    EXPECT_TRUE(content.ends_with("a\xef\xbf\xbd")) << "the cut character becomes U+FFFD";
    // A zero byte past the examined part is kept in the content and not dropped or replaced, so
    // the offsets after it still match the file.
    EXPECT_EQ(read_file("nul8000.txt").at("content").as_string().at(8000), '\0');
}

// A file is typed by its first bytes' signature and the type its name
// declares, not only by a zero byte: a PDF may be plain ASCII for its first
// kilobytes (or all through), and a source file may share a media suffix.
TEST_F(FsApi, PreviewTypesBySignatureAndDeclaredType)
{
    // A whole PDF without a zero byte (and without binary bytes at all).
    const std::string pdf = "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                            "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                            "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >> endobj\n" +
                            std::string(6000, ' ') + "\ntrailer << /Root 1 0 R >>\n%%EOF\n";
    // Guards the point of the test: with a zero byte in it, the PDF would be binary by the older
    // rule, and the signature check would not be exercised.
    ASSERT_EQ(pdf.find('\0'), std::string::npos);
    // Either sign is enough. `scan.txt` is binary by its first bytes despite its name, and
    // `bundle.zip` by its name despite its words. `notes.txt` starts with `%PDF` but lacks the
    // dash of the real signature `%PDF-`, so it stays text. An unknown suffix declares nothing and
    // the words decide.
    const struct {
        std::string name;
        std::string data;
        std::string kind;
    } cases[] = {
        {"scan.pdf", pdf, "binary"},
        {"SCAN.PDF", pdf, "binary"},
        {"scan-without-suffix", pdf, "binary"},
        {"scan.txt", pdf, "binary"},
        {"bundle.zip", "only words in it", "binary"},
        {"packed.gz", std::string("\x1f\x8b\x08") + "words after the magic", "binary"},
        {"notes.txt", "%PDF files are described here in words.", "text"},
        {"app.ts", "export const answer = 42;", "text"},
        {"data.json", "{\"a\": 1}", "text"},
        {"unknown.qqq", "plain words", "text"},
    };
    for (const auto& c : cases) {
        spit(root() / c.name, c.data);
        const json::object preview = read_file(c.name);
        EXPECT_EQ(preview.at("kind").as_string(), c.kind) << c.name;
        // A binary preview must leave the `content` key out altogether, not send it empty.
        if (c.kind == "binary")
            EXPECT_EQ(preview.if_contains("content"), nullptr) << c.name;
    }
}

TEST_F(FsApi, OfficePreviewsWithoutReaders)
{
    // The file starts like a zip but goes one byte past the limit, so the size error must win over
    // a complaint about the broken package.
    sized_file(root() / "big.docx", "PK", MAX_OFFICE_BYTES + 1);
    spit(root() / "report.docx", "");
    spit(root() / "sheet.xlsx", "just text");
    spit(root() / "a.docx", read_test::docx_bytes());
    {
        xlsx_test::BookSpec many;
        // One sheet more than the 30 a preview shows, the smallest number that gives a cut and a
        // note.
        for (int i = 1; i <= 31; ++i)
            many.sheets.push_back({"S" + std::to_string(i), "<sheetData/>"});
        spit(root() / "b.xlsm", xlsx_test::xlsx_of(many));
    }
    spit(root() / "c.pptx", read_test::pptx_bytes());

    EXPECT_EQ(json::serialize(read_file("big.docx")),
              R"j({"path":"big.docx","kind":"docx","error":"DOCX exceeds preview limit (50 MB)","size":52428801})j");
    // An empty file gets its own message, distinct from the one for a file that is not a zip.
    EXPECT_EQ(read_file("report.docx").at("error").as_string(), "DOCX file is empty");
    EXPECT_EQ(read_file("sheet.xlsx").at("error").as_string(), "File is not a valid XLSX (expected OOXML zip)");
    // A package whose document element has no namespace holds no body.
    EXPECT_EQ(json::serialize(read_file("a.docx")),
              R"j({"path":"a.docx","kind":"docx","content":"","truncated":false,"size":)j" +
                  std::to_string(read_test::docx_bytes().size()) + R"j(,"limit":52428800})j");
    // A macro workbook is previewed as a workbook: 30 of its 31 sheets.
    const json::object book = read_file("b.xlsm");
    EXPECT_EQ(book.at("kind").as_string(), "xlsx");
    EXPECT_EQ(book.at("sheets").as_array().size(), 30U);
    EXPECT_EQ(book.at("truncated").as_bool(), true);
    EXPECT_EQ(book.at("note").as_string(), "showing first 30 of 31 sheets");
    // A package that cannot be read as a deck still gives a normal preview object, with the reason
    // under `error`, and does not throw.
    EXPECT_EQ(read_file("c.pptx").at("error").as_string(), "Failed to open PPTX: ppt/presentation.xml: not a presentation");
    // A deck whose second slide does not parse answers as a deck that does
    // not open, never as a failed request.
    spit(root() / "d.pptx", pptx_test::pptx_of({.slides = {pptx_test::deck_sp(pptx_test::deck_para({"a"})), "<p:sp>"}}));
    // The offset counts characters in the slide's generated XML, so a change to the markup the
    // test helpers write can move it.
    EXPECT_EQ(read_file("d.pptx").at("error").as_string(),
              "Failed to open PPTX: ppt/slides/slide2.xml: Start-end tags mismatch at offset 387");
}

TEST_F(FsApi, PptxPreviewOfFiftyOneSlides)
{
    pptx_test::Deck deck;
    // Each slide holds its own number as text, so the check below can tell that the first 50 were
    // kept and not the last.
    for (int i = 1; i <= 51; ++i)
        deck.slides.push_back(pptx_test::deck_sp(pptx_test::deck_para({"s" + std::to_string(i)})));
    const std::string data = pptx_test::pptx_of(deck);
    spit(root() / "deck.pptx", data);
    const json::object preview = read_file("deck.pptx");
    const json::array& slides = preview.at("slides").as_array();
    ASSERT_EQ(slides.size(), 50U);
    // `index` counts from 1, so array position 49 holds slide 50.
    EXPECT_EQ(json::serialize(slides[49]), R"({"index":50,"text":"s50","truncated":false})");
    EXPECT_EQ(preview.at("note").as_string(), "showing first 50 of 51 slides");
    EXPECT_TRUE(preview.at("truncated").as_bool());
    // The size is that of the whole package as stored, not of the text shown.
    EXPECT_EQ(preview.at("size").as_int64(), static_cast<std::int64_t>(data.size()));
}

TEST_F(FsApi, DocxPreviewThroughTheConverter)
{
    // An empty equation is put in the middle of the second paragraph. It must vanish from the
    // Markdown without taking "Text." along, and be counted in the note.
    const std::string math = "<m:oMath xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"/>";
    const std::string memo = ooxml_test::docx_of(
        "<w:p><w:pPr><w:outlineLvl w:val=\"0\"/></w:pPr><w:r><w:t>Memo</w:t></w:r></w:p><w:p>" + math +
        "<w:r><w:t>Text.</w:t></w:r></w:p>");
    spit(root() / "memo.docx", memo);
    // One character over the limit. All letters are the same, so `substr(1)` below stands for the
    // first `DOCX_PREVIEW_MAX_CHARS` characters.
    const std::string long_text(DOCX_PREVIEW_MAX_CHARS + 1, 'a');
    spit(root() / "long.docx", ooxml_test::docx_of("<w:p><w:r><w:t>" + long_text + "</w:t></w:r></w:p>"));

    EXPECT_EQ(json::serialize(read_file("memo.docx")),
              R"j({"path":"memo.docx","kind":"docx","content":"# Memo\n\nText.","truncated":false,"size":)j" +
                  std::to_string(memo.size()) + R"j(,"limit":52428800,"note":"1 equation left out"})j");
    const json::object cut = read_file("long.docx");
    EXPECT_EQ(cut.at("content").as_string(), long_text.substr(1) + "\n\n\u2026[truncated]");
    EXPECT_EQ(cut.at("truncated").as_bool(), true);
    // Being cut is reported by `truncated` and by the marker in the text, not by a note. Notes are
    // kept for things the converter reports.
    EXPECT_FALSE(cut.contains("note"));
}

TEST(FsApiOffice, PreviewCapsAndNotesOverTheReaders)
{
    // Starts from the default readers and replaces the three that previews use, so every result
    // below is chosen by the test and the data need only look like a zip.
    mcp_os::DocSeam seam = mcp_os::default_doc_seam();
    std::string markdown;
    std::string warnings;
    // The readers capture the local variables by reference, so changing `markdown` or the note
    // lists changes the next answer without installing the seam again. Those variables are
    // declared before `scope` and therefore outlive it.
    seam.extract_docx_markdown = [&](std::string_view) { return mcp_os::DocxMarkdown{markdown, warnings}; };
    std::vector<std::string> sheet_notes;
    bool sheet_cut = false;
    seam.extract_xlsx_sheets = [&](std::string_view, const mcp_os::XlsxLimits& limits) {
        EXPECT_EQ(limits.max_rows, 200);
        mcp_os::XlsxSheet sheet{.name = "S", .rows = {{"1", ""}}, .truncated = sheet_cut,
                                .total_rows = 1, .total_cols = 2, .shown_rows = 1, .shown_cols = 2};
        return mcp_os::XlsxSheets{{sheet}, sheet_notes};
    };
    std::vector<std::string> slide_notes;
    seam.extract_pptx_slides = [&](std::string_view, const mcp_os::PptxLimits&) {
        return mcp_os::PptxSlides{{mcp_os::PptxSlide{.index = 1, .text = "hi", .truncated = false}}, slide_notes};
    };
    const mcp_os::ScopedDocSeam scope(std::move(seam));

    markdown = std::string(200000, 'm');
    // The last argument is the file's size and is independent of the two bytes of data, which lets
    // the size limit be tried further down without a large buffer.
    json::object whole = office_preview(OfficeKind::Docx, "PK", "d.docx", 10);
    EXPECT_EQ(whole.at("truncated").as_bool(), false);
    EXPECT_EQ(whole.at("content").as_string().size(), 200000U);
    EXPECT_FALSE(whole.contains("note"));
    // The limit counts characters, not bytes: 199999 letters and two accented ones make 200001
    // characters in 200003 bytes. The first `\xc3\xa9` must be kept whole and the second dropped.
    markdown = std::string(199999, 'm') + "\xc3\xa9\xc3\xa9"; // 200001 characters
    warnings = "odd table";
    const json::object cut = office_preview(OfficeKind::Docx, "PK", "d.docx", 10);
    EXPECT_EQ(cut.at("content").as_string(), std::string(199999, 'm') + "\xc3\xa9\n\n\u2026[truncated]");
    EXPECT_EQ(cut.at("truncated").as_bool(), true);
    EXPECT_EQ(cut.at("limit").as_int64(), MAX_OFFICE_BYTES);
    // The converter's warning is passed on as the note even when the text was cut.
    EXPECT_EQ(cut.at("note").as_string(), "odd table");
    // Exactly at the size limit the reader is still asked.
    EXPECT_TRUE(office_preview(OfficeKind::Docx, "PK", "d.docx", MAX_OFFICE_BYTES).contains("content"));

    struct Case {
        std::vector<std::string> notes;
        bool sheet_cut;
        bool truncated;
    };
    // For workbooks, `truncated` is set by a cut sheet or by a note about sheets left out. The
    // note about cached values is information only and must not set it.
    const Case sheet_cases[] = {
        {{}, false, false},
        {{}, true, true},
        {{"cached values unavailable; showing formulas where needed"}, false, false},
        {{"cached values unavailable; showing formulas where needed", "showing first 30 of 31 sheets"}, false, true},
    };
    for (const Case& c : sheet_cases) {
        sheet_notes = c.notes;
        sheet_cut = c.sheet_cut;
        const json::object book = office_preview(OfficeKind::Xlsx, "PK", "s.xlsx", 3);
        EXPECT_EQ(book.at("truncated").as_bool(), c.truncated) << c.notes.size() << c.sheet_cut;
        // The key is there only when there is something to say. Several notes are joined with "; "
        // in the order the reader gave them.
        EXPECT_EQ(book.contains("note"), !c.notes.empty());
        if (c.notes.size() == 2)
            EXPECT_EQ(book.at("note").as_string(),
                      "cached values unavailable; showing formulas where needed; showing first 30 of 31 sheets");
    }
    // The last row left two notes behind, and the readers still see that list, so it is cleared
    // before the exact comparison.
    sheet_notes.clear();
    sheet_cut = false;
    // Pins the full shape of the answer, including the order of the keys and the empty cell, which
    // stays as "" so that the columns keep their places.
    EXPECT_EQ(json::serialize(office_preview(OfficeKind::Xlsx, "PK", "s.xlsx", 3)),
              R"({"path":"s.xlsx","kind":"xlsx","sheets":[{"name":"S","rows":[["1",""]],"truncated":false,)"
              R"("total_rows":1,"total_cols":2,"shown_rows":1,"shown_cols":2}],"truncated":false,"size":3,)"
              R"("limit":52428800,"preview_rows":200,"preview_cols":40})");

    // For decks both notes tried here set `truncated`, though the slide itself says it was not
    // cut: slides left out and text left out each make the preview incomplete.
    for (const auto& [notes, truncated] : std::vector<std::pair<std::vector<std::string>, bool>>{
             {{}, false}, {{"showing first 50 of 51 slides"}, true}, {{"total text budget exhausted"}, true}}) {
        slide_notes = notes;
        const json::object deck = office_preview(OfficeKind::Pptx, "PK", "p.pptx", 3);
        EXPECT_EQ(deck.at("truncated").as_bool(), truncated);
        EXPECT_EQ(json::serialize(deck.at("slides")), R"([{"index":1,"text":"hi","truncated":false}])");
    }
}

TEST(FsApiRaw, DownloadNames)
{
    struct Case {
        std::string name;
        std::string header; // empty: refused
    };
    // Names of plain letters, digits and `.`, `~`, `_`, `-` go into the quoted form. A space, a
    // quote or a character outside ASCII switches to percent-encoded UTF-8, so é becomes `%C3%A9`.
    // Control characters are refused, including DEL and U+0085, which is the two bytes `\xc2\x85`.
    // A line feed let through could start a new header line.
    const Case cases[] = {
        {"report.pdf", R"(attachment; filename="report.pdf")"},
        {"my file.txt", "attachment; filename*=utf-8''my%20file.txt"},
        {"caf\xc3\xa9.txt", "attachment; filename*=utf-8''caf%C3%A9.txt"},
        {"say \"hi\".txt", "attachment; filename*=utf-8''say%20%22hi%22.txt"},
        {"a~b_c-d.e", R"(attachment; filename="a~b_c-d.e")"},
        {"line\nfeed", ""},
        {"tab\there", ""},
        {"del\x7f", ""},
        {"c1\xc2\x85", ""},
    };
    for (const Case& c : cases) {
        if (c.header.empty()) {
            try {
                (void)content_disposition(c.name);
                // Reached only if nothing was thrown. It records a failure without throwing, so
                // the remaining names are still tried.
                ADD_FAILURE() << "accepted " << c.name;
            } catch (const FsApiError& e) {
                EXPECT_EQ(e.status(), 400);
            }
        } else {
            EXPECT_EQ(content_disposition(c.name), c.header);
        }
    }
}

// Returns an owned copy, so it can be used on a temporary response, as the check of `notes.txt`
// below does. An absent header stays distinct from an empty one.
std::optional<std::string> header_of(const Response& r, std::string_view name)
{
    if (auto v = find_header(r.headers, name))
        return std::string(*v);
    return std::nullopt;
}

TEST_F(FsApi, RawAnswersLocally)
{
    spit(root() / "data.csv", "a,b\n");
    fs::create_symlink("data.csv", root() / "link.txt");
    // This link leads out of the workspace, unlike the one above it, so only the resolved target
    // can tell the two apart.
    fs::create_symlink("/etc/hostname", root() / "out.txt");
    fs::create_directories(root() / "folder");
    spit(root() / ".plimo/meta/x", "secret");
    spit(root() / "notes.txt", "n");

    // The type and the download name both come from the target: `link.txt` is sent as `data.csv`
    // with the type of a CSV file.
    const Response link = raw_file_response("link.txt", true);
    EXPECT_EQ(link.status, 200);
    // The answer carries an open file to send from instead of a filled body. The test stops here
    // if it is missing.
    ASSERT_TRUE(link.file_descriptor && link.file);
    EXPECT_EQ(header_of(link, "Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(header_of(link, "Content-Disposition"), R"(attachment; filename="data.csv")");
    // Without the download flag there is no disposition header, which leaves the browser free to
    // show the file.
    EXPECT_EQ(header_of(raw_file_response("notes.txt"), "Content-Disposition"), std::nullopt);

    struct Case {
        std::string path;
        int status;
        std::string error;
    };
    // The errors repeat the path as it was asked for, so `out.txt` does not reveal where its link
    // leads. A folder and a missing file get the same answer.
    const Case cases[] = {
        {"out.txt", 403, "path outside workspace: out.txt"},
        {"folder", 404, "not found"},
        {"missing", 404, "not found"},
        {".plimo/meta/x", 403, "protected path: .plimo/meta/x"},
        {"   ", 403, "empty path"},
    };
    for (const Case& c : cases) {
        Response r;
        try {
            r = raw_file_response(c.path, false);
        } catch (const FsApiError& e) {
            // Puts a thrown refusal into the same form as a returned response, so one pair of
            // checks covers both.
            r = Response::json_error(e.what(), e.status());
        }
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(json::parse(r.body).at("error").as_string(), c.error) << c.path;
    }
}

TEST_F(FsApi, SearchScoresAndBounds)
{
    spit(root() / "README.md", "");
    fs::create_directories(root() / "readers");
    spit(root() / "readers/x.py", "");
    spit(root() / "docs/thread.txt", "");
    spit(root() / "docs/x.md", "");
    spit(root() / "src/already/x.py", "");
    spit(root() / ".plimo/meta/read.json", "");
    spit(root() / ".plimo/read.sh", "");

    // The leading `@` and the capitals are ignored when matching, yet `query` is echoed exactly as
    // it was given.
    const json::object found = search_paths("@READ", false);
    EXPECT_EQ(found.at("query").as_string(), "@READ");
    std::vector<std::string> paths;
    // The order is part of the result. Names starting with "read" lead (`readers`, `README.md`),
    // then names containing it (`thread.txt`, `already`), then entries where only a parent folder
    // matches (`readers/x.py`). Within a group they go by path without regard to case. `docs/x.md`
    // matches nowhere and is absent.
    for (const json::value& item : found.at("items").as_array())
        paths.emplace_back(item.as_object().at("path").as_string());
    // The folder src/already holds the text in its name (score 1).
    EXPECT_EQ(paths, (std::vector<std::string>{"readers", "README.md", "docs/thread.txt", "src/already",
                                               "readers/x.py", "src/already/x.py"}));
    EXPECT_EQ(json::serialize(found.at("items").as_array().at(0)), R"({"name":"readers","path":"readers","type":"dir"})");
    EXPECT_EQ(found.at("truncated").as_bool(), false);

    // Hidden entries on: the control directory is offered, its meta never.
    std::vector<std::string> hidden;
    const json::object with_hidden = search_paths("read", true);
    for (const json::value& item : with_hidden.at("items").as_array())
        hidden.emplace_back(item.as_object().at("path").as_string());
    EXPECT_NE(std::find(hidden.begin(), hidden.end(), ".plimo/read.sh"), hidden.end());
    // `.plimo/meta/read.json` also contains the search text, so its absence comes from the
    // protection and not from a failed match.
    for (const std::string& p : hidden)
        EXPECT_FALSE(p.starts_with(".plimo/meta")) << p;

    // "@" alone: the root's entries first, folders and files mixed by path.
    const json::array all = search_paths("@", false).at("items").as_array();
    std::vector<std::string> first4;
    for (std::size_t i = 0; i < 4; ++i)
        first4.emplace_back(all.at(i).as_object().at("path").as_string());
    // `readers` precedes `README.md` because, once case is ignored, they first differ at `e`
    // against `m`.
    EXPECT_EQ(first4, (std::vector<std::string>{"docs", "readers", "README.md", "src"}));

    // More files than the largest limit allows, so each count below is set by the limit and not by
    // what exists.
    for (int i = 0; i < 100; ++i)
        spit(root() / "many" / ("f" + std::to_string(i)), "");
    struct Case {
        std::int64_t limit;
        std::size_t items;
    };
    // A limit of 0 means the default of 40, a negative one is raised to 1, and anything above 80
    // is lowered to 80.
    for (const Case& c : {Case{0, 40}, Case{-5, 1}, Case{500, 80}, Case{SEARCH_DEFAULT_LIMIT, 40}})
        EXPECT_EQ(search_paths("", false, c.limit).at("items").as_array().size(), c.items) << c.limit;
}

TEST_F(FsApi, SearchThroughALinkToAnAncestorEndsByTheBudget)
{
    for (int i = 0; i < 10; ++i)
        spit(root() / "a" / ("b" + std::to_string(i) + ".txt"), "");
    // Relative to the folder `a`, `..` is the root itself, so `a/up/a/up` and so on could be
    // followed without end. The second link leads out of the workspace.
    fs::create_symlink("..", root() / "a/up");
    fs::create_symlink("/", root() / "a/system");
    // Each pass through the link adds a level of 12 entries, far fewer than
    // the system's limit of links in one path before the budget is used up.
    const json::object found = search_paths("zzz", false, 80, SEARCH_MIN_VISIT);
    // Nothing matches "zzz", so `truncated` can only come from the visit budget and not from
    // reaching the item limit.
    EXPECT_EQ(found.at("truncated").as_bool(), true);
    EXPECT_EQ(found.at("items").as_array().size(), 0U);
    // Every path offered stays below the root: the link out is not entered.
    const json::object everything = search_paths("", false, 80, SEARCH_MIN_VISIT);
    // The slash in "system/" matters: the link itself may be offered as `a/system`, but nothing
    // beneath it.
    for (const json::value& item : everything.at("items").as_array())
        EXPECT_EQ(std::string(item.as_object().at("path").as_string()).find("system/"), std::string::npos);
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
