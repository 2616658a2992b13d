/*
 * Pins down the local behaviour of the Read tool: window selection, line splitting, the choice
 * between text and binary answers, path refusals and size limits. Most tests put a file into a
 * temporary workspace, send JSON arguments through the dispatch and compare the whole answer text,
 * so a change of wording or padding fails here as well. Two tests skip the dispatch and check the
 * line scanner and the number formatter directly.
 */
#include "quorv_ai_agent_vyn/mcp_os/files/tools_read.hpp"

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/files/tools_read_detail.hpp"
#include "quorv_ai_agent_vyn/mcp_os/files/tools_read_test_support.hpp"

namespace quorv_ai_agent_vyn::mcp_os {
namespace {

using namespace read_test;

class ReadText : public Workspace {};

TEST_F(ReadText, WorkedExampleByteForByte)
{
    put("abc.txt", "alpha\nbeta\ngamma\n");
    put("empty.txt", "");
    const struct {
        std::string args;
        std::string text;
        bool is_error;
    } cases[] = {
        {R"({"path":"abc.txt"})", "1|alpha\n2|beta\n3|gamma", false},
        {R"({"path":"abc.txt","offset":2})", "[lines 2-3 of 3]\n2|beta\n3|gamma", false},
        {R"({"path":"abc.txt","offset":-1})", "[lines 3-3 of 3]\n3|gamma", false},
        {R"({"path":"abc.txt","offset":-5})", "1|alpha\n2|beta\n3|gamma", false},
        {R"({"path":"abc.txt","offset":4})", "(offset 4 past end; file has 3 lines)", true},
        {R"({"path":"abc.txt","limit":1})", "[lines 1-1 of 3]\n1|alpha", false},
        {R"({"path":"abc.txt","line":2})", "[lines 1-3 of 3 (around line 2)]\n1|alpha\n2|beta\n3|gamma", false},
        {R"({"path":"abc.txt","line":2,"context_lines":0})", "[lines 2-2 of 3 (around line 2)]\n2|beta", false},
        {R"({"path":"abc.txt","line":2,"limit":0,"context_lines":5})", "[lines 2-2 of 3 (around line 2)]\n2|beta",
         false},
        {R"({"path":"empty.txt"})", "(empty file)", false},
        {R"({"path":"empty.txt","offset":7,"line":3,"limit":"x"})", "(empty file)", false},
        // More of the edge cases.
        {R"({"path":"abc.txt","offset":0})", "1|alpha\n2|beta\n3|gamma", false},
        {R"({"path":"abc.txt","offset":3})", "[lines 3-3 of 3]\n3|gamma", false},
        {R"({"path":"abc.txt","limit":0})", "[lines 1-1 of 3]\n1|alpha", false},
        {R"({"path":"abc.txt","limit":"2"})", "[lines 1-2 of 3]\n1|alpha\n2|beta", false},
        {R"({"path":"abc.txt","line":0,"context_lines":0})", "[lines 1-1 of 3 (around line 1)]\n1|alpha", false},
        {R"({"path":"abc.txt","line":-3,"context_lines":0})", "[lines 1-1 of 3 (around line 1)]\n1|alpha", false},
        {R"({"path":"abc.txt","line":2.0,"limit":2.0})", "[lines 1-3 of 3 (around line 2)]\n1|alpha\n2|beta\n3|gamma",
         false},
        {R"({"path":"abc.txt","line":"3","limit":1,"offset":1})", "[lines 2-3 of 3 (around line 3)]\n2|beta\n3|gamma",
         false},
        {R"({"path":"abc.txt","line":4,"context_lines":1})", "[lines 3-3 of 3 (around line 4)]\n3|gamma", false},
        // A centre beyond the half-width past the end leaves an empty window.
        {R"({"path":"abc.txt","line":5,"context_lines":1})", "(line 5 past end; file has 3 lines)", true},
        {R"({"path":"abc.txt","offset":"1_000"})", "(offset 1000 past end; file has 3 lines)", true},
        {R"({"path":"abc.txt","pages":"1-2","as_images":false,"mode":"raw"})", "1|alpha\n2|beta\n3|gamma", false},
        {R"({"path":"abc.txt","encoding":""})", "1|alpha\n2|beta\n3|gamma", false},
        {R"({"path":"abc.txt","encoding":null})", "1|alpha\n2|beta\n3|gamma", false},
    };
    for (const auto& c : cases) {
        const Answer a = call("Read", c.args);
        EXPECT_EQ(a.text, c.text) << c.args;
        EXPECT_EQ(a.is_error, c.is_error) << c.args;
        // Text answers and window errors carry plain content only; the binary answers tested
        // further down add the structured object.
        EXPECT_FALSE(a.result.contains("structuredContent")) << c.args;
    }
}

// Each line repeats its own number, so a window shifted by one shows up in the comparison.
std::string numbered_file(int lines)
{
    std::string text;
    for (int i = 1; i <= lines; ++i)
        text += "line " + std::to_string(i) + "\n";
    return text;
}

TEST_F(ReadText, WindowsOfLongerFiles)
{
    put("twelve.txt", numbered_file(12));
    // Numbers are padded to the width of the last one shown: 12 has two digits, so 8 gets one
    // leading space.
    EXPECT_EQ(call("Read", R"({"path":"twelve.txt","offset":8})").text,
              "[lines 8-12 of 12]\n 8|line 8\n 9|line 9\n10|line 10\n11|line 11\n12|line 12");

    put("big.txt", numbered_file(5000));
    const std::string text = call("Read", R"({"path":"big.txt"})").text;
    // Without a limit the window stops at 2000 lines, and the header names 2001 as the offset to
    // go on with.
    const std::string header = "[lines 1-2000 of 5000; truncated at 2000 lines \u2014 pass offset/limit for more "
                               "(e.g. offset=2001)]\n";
    ASSERT_TRUE(text.starts_with(header)) << text.substr(0, 200);
    // Three spaces before 1, because the last number of this window, 2000, has four digits.
    EXPECT_TRUE(text.substr(header.size()).starts_with("   1|line 1\n   2|line 2\n"));
    EXPECT_TRUE(text.ends_with("\n2000|line 2000"));
    // An explicit limit of 2000 keeps the range header and drops the note.
    EXPECT_TRUE(call("Read", R"({"path":"big.txt","limit":2000})").text.starts_with("[lines 1-2000 of 5000]\n"));
    // A limit above the largest is cut to it; here the whole file fits: no header.
    EXPECT_TRUE(call("Read", R"({"path":"big.txt","limit":20000})").text.starts_with("   1|line 1\n"));
    // The requested 1000 lines of context are held at 200 on either side: 2500 - 200 = 2300 and
    // 2500 + 200 = 2700.
    EXPECT_TRUE(call("Read", R"({"path":"big.txt","line":2500,"context_lines":1000})")
                    .text.starts_with("[lines 2300-2700 of 5000 (around line 2500)]\n"));
}

TEST_F(ReadText, LineBoundariesIncludeSeparatorControlsAndUnicodeBreaks)
{
    // CR LF counts as one break, and a break at the very end opens no further line, so "\n" is a
    // single empty line. The second literal is split after \x1c because f is a hex digit and would
    // join the escape. The control \x1f is no boundary, so the last row stays one line.
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"\n", "1|"},
        {"a\n\nb", "1|a\n2|\n3|b"},
        {"a\r\nb\rc\fd\ve\x1c"
         "f\x1dg\x1eh",
         "1|a\n2|b\n3|c\n4|d\n5|e\n6|f\n7|g\n8|h"},
        {"a\u0085b\u2028c\u2029d\r", "1|a\n2|b\n3|c\n4|d"},
        {"\xef\xbb\xbfhead\n", "1|\xef\xbb\xbfhead"}, // a byte-order mark stays
        {"tab\there\x1f", "1|tab\there\x1f"},
    };
    for (const auto& c : cases) {
        put("lines.txt", c.bytes);
        EXPECT_EQ(call("Read", R"({"path":"lines.txt"})").text, c.text) << common::py_repr(c.bytes);
    }
}

TEST(ReadLineScan, AgreesWithSplitlines)
{
    // The sample with \xc2\xa0 and \xe2\x80\xa7 holds no break, but shares its leading bytes with
    // U+0085 and U+2028; a scan that stopped at those bytes would split it. "\r\r\n\n" has three
    // breaks: CR, CR LF and LF.
    const std::string samples[] = {
        "",     "x",          "\n",       "\r\n",      "\r\r\n\n", "a\u0085\u2028\u2029b", "\xc2\xa0\xe2\x80\xa7",
        "a\fb", "\x1c\x1d\x1e", "end\r", "\u00e9\n\u4e2d\r\n",
    };
    for (const auto& s : samples) {
        std::vector<std::string_view> window;
        const auto total = read_detail::scan_lines(s, 1, 1000, &window);
        const auto expected = common::splitlines(s);
        // Ends the test when the counts differ, before the loop indexes the window by the expected
        // size.
        ASSERT_EQ(total, static_cast<std::int64_t>(expected.size())) << common::py_repr(s);
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(window[i], expected[i]) << common::py_repr(s);
    }
}

TEST_F(ReadText, NulInTheFirst8192BytesMakesTheFileBinary)
{
    std::string at_8191(9000, 'a');
    // Index 8191 is the last of the first 8192 bytes, so this NUL is still seen.
    at_8191[8191] = '\0';
    put("early.dat", at_8191);
    const Answer binary = call("Read", R"({"path":"early.dat"})");
    EXPECT_FALSE(binary.is_error);
    // The text is the JSON notice itself, and the same facts are also available as an object under
    // structuredContent.
    EXPECT_EQ(binary.text, R"({"path": "early.dat", "binary": true, "byte_size": 9000, "mime": )"
                           R"("application/octet-stream", "message": "Binary file: body not returned as text. )"
                           R"(Use a dedicated tool if needed."})");
    EXPECT_EQ(binary.result.at("structuredContent").as_object().at("byte_size"), 9000);

    std::string at_8192(9000, 'a');
    // One byte further is outside the inspected range: the file counts as text and the NUL comes
    // back in the body.
    at_8192[8192] = '\0';
    put("late.dat", at_8192);
    const Answer text = call("Read", R"({"path":"late.dat"})");
    EXPECT_EQ(text.text, "1|" + at_8192);
}

TEST_F(ReadText, UndecodableTextTakesTheBinaryRoad)
{
    // The byte \xe9 opens a multi-byte sequence in UTF-8, and a newline cannot continue it, so
    // decoding fails.
    put("latin.txt", "caf\xe9\n");
    const Answer a = call("Read", R"({"path":"latin.txt"})");
    EXPECT_FALSE(a.is_error);
    EXPECT_EQ(a.result.at("structuredContent").as_object().at("mime"), "application/octet-stream");
    const Answer named = call("Read", R"({"path":"latin.txt","encoding":"latin-1"})");
    EXPECT_FALSE(named.is_error);
    // Naming the encoding makes the same file readable; the answer is UTF-8, so the single byte e9
    // becomes c3 a9.
    EXPECT_EQ(named.text, "1|caf\xc3\xa9");
    // A leading byte-order mark does not force the text road: \xff is invalid anywhere in UTF-8.
    put("bom.txt", "\xef\xbb\xbf ok \xff\n");
    EXPECT_EQ(call("Read", R"({"path":"bom.txt"})").result.at("structuredContent").as_object().at("binary"), true);
}

TEST_F(ReadText, WindowArgumentsThatAreNoIntegersFailTheCall)
{
    put("abc.txt", "alpha\nbeta\ngamma\n");
    // A limit of 2.0 fails here, where it stands without `line`; the first test accepts the same
    // value next to a `line`.
    for (const char* args : {R"({"path":"abc.txt","limit":2.0})", R"({"path":"abc.txt","limit":2.5})",
                             R"({"path":"abc.txt","offset":"two"})", R"({"path":"abc.txt","line":[1]})",
                             R"({"path":"abc.txt","encoding":"no-such-codec"})"}) {
        json::value value = json::parse(args);
        // Calls the dispatch directly because these arguments raise an exception instead of giving
        // an answer marked as an error. Parsing happens outside the macro, so a malformed case
        // cannot pass as the expected throw.
        EXPECT_ANY_THROW(call_tool("Read", value)) << args;
    }
}

TEST_F(ReadText, PathsAndCaps)
{
    // Protection is by file, not by folder: the table below expects this one to be readable and
    // env.sh beside it to be refused.
    put(".plimo/meta/x", "meta\n");
    put(".plimo/env.sh", "export A=1\n");
    fs::create_directories(dir.path() / "folder");
    const fs::path big_png = dir.path() / "big.png";
    spit(big_png, "");
    fs::resize_file(big_png, 30 * 1024 * 1024); // sparse: costs no disk
    const struct {
        std::string args;
        std::string text;
    } cases[] = {
        {R"({"path":".plimo/meta/x"})", "1|meta"},
        {R"({"path":".plimo/env.sh"})", "protected path: .plimo/env.sh"},
        {R"({"path":"../x"})", "path outside workspace: ../x"},
        {R"({"path":""})", "empty path"},
        {R"({})", "empty path"},
        {R"({"path":"folder"})", "is a directory: " + (dir.path() / "folder").string()},
        {R"({"path":"missing.txt"})", "file not found: " + (dir.path() / "missing.txt").string()},
        {R"({"path":"big.png"})", "file too large: 31457280 bytes (max 20971520); use Download / Bash head"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call("Read", c.args).text, c.text) << c.args;
    // The same bytes under a name without an image suffix pass the size test.
    fs::rename(big_png, dir.path() / "big.bin");
    // The grown file is all zero bytes, so the answer is the binary notice, which is not an error.
    EXPECT_FALSE(call("Read", R"({"path":"big.bin"})").is_error);
}

TEST_F(ReadText, LargeInputsStayBounded)
{
    const std::string one_line(10 * 1024 * 1024, 'x');
    put("long.txt", one_line);
    const Answer a = call("Read", R"({"path":"long.txt","offset":-1})");
    // The two extra bytes are "1|". Offset -1 selects the only line, which is the whole file, so
    // no header is added.
    EXPECT_EQ(a.text.size(), one_line.size() + 2);
    // A page range of a million digits must neither overflow a number nor fail the call, since
    // `pages` has no effect on a text file.
    const std::string pages(1024 * 1024, '9');
    json::value args = json::object{{"path", "long.txt"}, {"pages", pages}, {"limit", 1}};
    EXPECT_FALSE(answer_of(call_tool("Read", args)).is_error);
}

TEST(ReadFormat, NumbersAreRightAligned)
{
    std::vector<std::string_view> lines{"a", "b", "c"};
    // The width comes from the last number, 98 + 3 - 1 = 100, so the first two get one space each.
    EXPECT_EQ(format_numbered_lines(lines, 98), " 98|a\n 99|b\n100|c");
    EXPECT_EQ(format_numbered_lines({}, 5), "");
}

} // namespace
} // namespace quorv_ai_agent_vyn::mcp_os
