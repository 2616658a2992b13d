/*
 * Checks the PDF reader on documents that make_pdf builds in memory, comparing page numbers,
 * texts, and the reasons and messages of errors. Range parsing and page formatting run in this
 * process, while pdf_page_count and extract_pdf_pages_text pass the bytes to a worker process once
 * the byte checks succeed. The file-wide ScopedDocWorkerForTest names the worker program, and
 * tests that need a crash, a hang or a missing program put another such object over it for one
 * scope. Calls that expect the ordinary worker must therefore stay outside those scopes.
 * failure_of turns a thrown error into a comparable pair, and children_left shows whether a failed
 * call left a process behind.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/pdf_extract.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/doc_worker.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_worker_protocol.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/testing/pdf_builder.hpp"

namespace quorv_ai_agent_vyn::mcp_os {
namespace {

using testing::make_pdf;
using testing::numbered_pages;
using testing::PdfSpec;

// Every test of this binary reads documents through the worker built beside
// it (the program's own folder holds none).
const ScopedDocWorkerForTest worker_of_the_build({.program = std::filesystem::path(VYN_DOC_WORKER_PATH)});

// Runs the call and gives the error's (reason, text), or ("no error", "") when nothing was thrown,
// so that a missing error shows up as a plain mismatch. Only Error is caught: a DocEngineError
// passes through the default form and fails the test by itself.
template <class Error = PDFExtractError, class Call>
std::pair<std::string, std::string> failure_of(Call&& call)
{
    try {
        call();
    } catch (const Error& e) {
        return {e.reason(), e.what()};
    }
    return {"no error", ""};
}

// The children of this process that are still there (zombies included).
int children_left()
{
    int count = 0;
    const std::string me = std::to_string(::getpid());
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = ::readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        // A process may end between readdir and the open; its stat file then yields no line and
        // the entry is skipped.
        if (!std::getline(stat, line))
            continue;
        // pid (comm) state ppid ...: the fields after the last ')'.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string state;
        std::string ppid;
        // For "812 (a) b) Z 640 ..." the search from the right finds the last ')', so the stream
        // starts at "Z 640" and ppid becomes "640". Splitting the whole line at blanks would go
        // wrong, because the command name may itself hold blanks and parentheses.
        rest >> state >> ppid;
        count += ppid == me ? 1 : 0;
    }
    ::closedir(proc);
    return count;
}

TEST(PdfPageRange, SelectionsAndTheirRanges)
{
    constexpr std::int64_t OPEN = PDF_OPEN_ENDED_LAST_PAGE;
    // An open end is the fixed PDF_OPEN_ENDED_LAST_PAGE and isn't compared with the start, so
    // "2000000000-" parses to a range whose first page lies above its last. White space is
    // stripped around the whole text only: in "3 - 5" the part before the dash is "3 ", and its
    // blank is no digit. "-5" fails because the part before its dash is empty.
    const struct {
        std::string text;
        std::optional<PDFPageRange> range;
    } cases[] = {
        {"3", PDFPageRange{3, 3}},
        {"007", PDFPageRange{7, 7}},
        {"2-5", PDFPageRange{2, 5}},
        {"4-4", PDFPageRange{4, 4}},
        {"10-", PDFPageRange{10, OPEN}},
        {" 2-4\n", PDFPageRange{2, 4}},
        {" 11-20 ", PDFPageRange{11, 20}},
        {"5-", PDFPageRange{5, OPEN}},
        {"2000000000-", PDFPageRange{2000000000, OPEN}},
        {"0000000000000000007", PDFPageRange{7, 7}}, // 18 zeros: one significant digit
        {"999999999999999999", PDFPageRange{999999999999999999, 999999999999999999}},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"0-3", std::nullopt},
        {"3-0", std::nullopt},
        {"0-", std::nullopt},
        {"5-3", std::nullopt},
        {"-", std::nullopt},
        {"-5", std::nullopt},
        {"5--", std::nullopt},
        {"1-2-", std::nullopt},
        {"1-2-3", std::nullopt},
        {"3 - 5", std::nullopt},
        {"1 - 2", std::nullopt},
        {"3 -", std::nullopt},
        {"1,3", std::nullopt},
        {"3.0", std::nullopt},
        {"+3", std::nullopt},
        {"abc", std::nullopt},
        // Beyond 18 significant digits: no range, so no open end can wrap.
        {"9223372036854775807-", std::nullopt},
        {"1000000000000000000", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"1-1000000000000000000", std::nullopt},
        {"1234567890123456789012345678901234567890", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_pdf_page_range(c.text), c.range) << '"' << c.text << '"';
}

// Only trailing white space goes: "  x\n\n" keeps its two leading blanks, and " \n" strips to
// nothing, which leaves the header without a line feed after it.
TEST(PdfText, FormatLaysOutOneBlockPerPage)
{
    EXPECT_EQ(format_pdf_pages({{1, "Hello\n"}, {2, ""}, {3, "  x\n\n"}}),
              "--- page 1 ---\nHello\n\n--- page 2 ---\n\n--- page 3 ---\n  x");
    EXPECT_EQ(format_pdf_pages({}), "");
    EXPECT_EQ(format_pdf_pages({{120, " \n"}}), "--- page 120 ---");
}

TEST(PdfText, OpenRefusalsByReason)
{
    const std::string pdf = make_pdf(numbered_pages(1));
    PdfSpec locked = numbered_pages(2);
    locked.user_password = "secret";
    // The fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 random(7);
    // The valid header carries the noise past the byte check, so that the engine itself has to
    // refuse it.
    std::string noise = "%PDF-";
    for (int i = 0; i < 4096; ++i)
        noise += static_cast<char>(random() & 0xff);
    const struct {
        std::string name;
        std::string data;
        std::string reason;
        std::string message;
    } cases[] = {
        {"zero bytes", "", "empty", "PDF file is empty"},
        {"a blank first", " " + pdf, "corrupted", "File is not a valid PDF (missing %PDF- header)"},
        {"a byte-order mark first", "\xef\xbb\xbf" + pdf, "corrupted", "File is not a valid PDF (missing %PDF- header)"},
        {"encrypted", make_pdf(locked), "password_protected", "PDF is password-protected"},
        {"random bytes", noise, "corrupted", "Failed to open PDF: "},
        {"truncated", pdf.substr(0, 9), "corrupted", "Failed to open PDF: "},
    };
    for (const auto& c : cases) {
        // The message is compared as a prefix, because the engine's own text follows "Failed to
        // open PDF: ".
        const auto [reason, message] = failure_of([&] { (void)pdf_page_count(c.data); });
        EXPECT_EQ(reason, c.reason) << c.name;
        EXPECT_TRUE(message.starts_with(c.message)) << c.name << ": " << message;
        const auto [text_reason, text_message] = failure_of([&] { (void)extract_pdf_pages_text(c.data, 1, 1); });
        EXPECT_EQ(text_reason, c.reason) << c.name;
    }
    // A file that fails the byte tests never reaches the engine: a worker
    // that would crash is not even started.
    const ScopedDocWorkerForTest crash({.fault = std::string(doc_worker_protocol::FAULT_SEGV)});
    EXPECT_EQ(failure_of([&] { (void)pdf_page_count(" %PDF-1.7"); }).first, "corrupted");
    // A worker crash is reported as "corrupted", so the reason "empty" shows that the byte check
    // answered first.
    EXPECT_EQ(failure_of([&] { (void)pdf_page_count(""); }).first, "empty");
}

TEST(PdfText, PagesOfARangeAndItsBounds)
{
    const std::string twelve = make_pdf(numbered_pages(12));
    EXPECT_EQ(pdf_page_count(twelve), 12);
    const PdfPageTexts pages = extract_pdf_pages_text(twelve, 3, 5);
    ASSERT_EQ(pages.size(), 3u);
    // The engine ends the page text with an extra line feed; format_pdf_pages strips it and sets
    // its own empty line between blocks.
    EXPECT_EQ(pages[0], (std::pair<std::int64_t, std::string>{3, "Page 3\nline two of 3\n\n"}));
    EXPECT_EQ(pages[2], (std::pair<std::int64_t, std::string>{5, "Page 5\nline two of 5\n\n"}));
    EXPECT_EQ(format_pdf_pages(pages),
              "--- page 3 ---\nPage 3\nline two of 3\n\n--- page 4 ---\nPage 4\nline two of 4\n\n"
              "--- page 5 ---\nPage 5\nline two of 5");
    // Clamped at both ends.
    const PdfPageTexts clamped = extract_pdf_pages_text(twelve, -4, 99);
    // The request -4..99 becomes max(1, -4) = 1 to min(12, 99) = 12.
    ASSERT_EQ(clamped.size(), 12u);
    EXPECT_EQ(clamped.front().first, 1);
    EXPECT_EQ(clamped.back().first, 12);

    EXPECT_EQ(failure_of([&] { (void)extract_pdf_pages_text(twelve, 13, 20); }),
              (std::pair<std::string, std::string>{"range", "Start page 13 past end (12 pages)"}));
    PdfSpec none;
    // The message repeats the start as the caller gave it, 0, not the clamped 1.
    EXPECT_EQ(failure_of([&] { (void)extract_pdf_pages_text(make_pdf(none), 0, 5); }),
              (std::pair<std::string, std::string>{"range", "Start page 0 past end (0 pages)"}));
    // Page 2 exists among the five, so this is no "range" error; a last page before the first just
    // selects nothing.
    EXPECT_TRUE(extract_pdf_pages_text(make_pdf(numbered_pages(5)), 2, 1).empty());

    PdfSpec blank;
    blank.pages = {{}, {"only text"}};
    const PdfPageTexts texts = extract_pdf_pages_text(make_pdf(blank), 1, 2);
    ASSERT_EQ(texts.size(), 2u);
    // A page without text still has its entry, which keeps the page numbers free of gaps.
    EXPECT_EQ(texts[0], (std::pair<std::int64_t, std::string>{1, ""}));
    EXPECT_EQ(format_pdf_pages(texts), "--- page 1 ---\n\n--- page 2 ---\nonly text");
}

TEST(PdfText, HostileDocumentsEndInAnswers)
{
    // A page tree that claims a million pages: the count MuPDF reports; a
    // claimed page it cannot load is the engine's failure, not the reader's.
    PdfSpec claims = numbered_pages(2);
    claims.claimed_count = 1000000;
    const std::string claimed = make_pdf(claims);
    EXPECT_EQ(pdf_page_count(claimed), 1000000);
    EXPECT_EQ(extract_pdf_pages_text(claimed, 2, 2).at(0).second, "Page 2\nline two of 2\n\n");
    // Page 500000 is within the claimed count, so the range check lets it through and the failure
    // comes from loading the page.
    EXPECT_THROW((void)extract_pdf_pages_text(claimed, 500000, 500000), DocEngineError);

    // Every cut of a real file: an answer or the open failure, never a crash
    // of the backend.
    const std::string pdf = make_pdf(numbered_pages(3));
    // Starting at 5 keeps "%PDF-" whole, so each cut gets past the byte check. A file of 1400
    // bytes would be cut at 5, 205 and so on up to 1205.
    for (std::size_t cut = 5; cut < pdf.size(); cut += pdf.size() / 7) {
        try {
            (void)extract_pdf_pages_text(pdf.substr(0, cut), 1, 3);
        } catch (const PDFExtractError& e) {
            EXPECT_EQ(e.reason(), "corrupted") << cut;
            EXPECT_TRUE(std::string(e.what()).starts_with("Failed to open PDF: ")) << e.what();
            // A crashed or timed-out worker has the same reason and prefix as a refused file; only
            // "engine stopped" in the text tells them apart.
            EXPECT_EQ(std::string(e.what()).find("engine stopped"), std::string::npos) << e.what();
        } catch (const DocEngineError&) {
            // a page of the cut file the engine cannot read
        }
    }
}

// Seconds of the engine's time: a suite of its own, with the integration tests.
TEST(PdfTextIntegration, ContentStreamInflatingToGigabytes)
{
    // A content stream that inflates to 2 GiB stays within the engine's
    // memory cap: the page's text, or the open failure.
    PdfSpec bomb = numbered_pages(1);
    // The shift is done in 64 bits, as 2 << 30 = 2147483648 doesn't fit a 32-bit int. That is
    // twice the engine's MEMORY_CAP of 1 GiB.
    bomb.inflated_content_bytes = std::uint64_t{2} << 30;
    const std::string inflating = make_pdf(bomb);
    // The file itself stays under 4194304 bytes, so the size arises only while the engine inflates
    // it.
    EXPECT_LT(inflating.size(), 4u << 20);
    try {
        const PdfPageTexts pages = extract_pdf_pages_text(inflating, 1, 1);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].second, "Page 1\nline two of 1\n\n");
    } catch (const PDFExtractError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Failed to open PDF: ")) << e.what();
    }
}

TEST(DocWorker, CrashTimeOutAndMissingProgramAreAnswers)
{
    const std::string pdf = make_pdf(numbered_pages(2));
    {
        const ScopedDocWorkerForTest crash({.fault = std::string(doc_worker_protocol::FAULT_SEGV)});
        EXPECT_EQ(failure_of([&] { (void)pdf_page_count(pdf); }),
                  (std::pair<std::string, std::string>{
                      "corrupted", "Failed to open PDF: the PDF engine stopped: signal 11 (SIGSEGV)"}));
    }
    {
        // The short limit keeps the test quick, and its value returns in the expected message.
        const ScopedDocWorkerForTest hang({.timeout = std::chrono::milliseconds(300),
                                           .fault = std::string(doc_worker_protocol::FAULT_HANG)});
        EXPECT_EQ(failure_of([&] { (void)extract_pdf_pages_text(pdf, 1, 2); }),
                  (std::pair<std::string, std::string>{
                      "corrupted", "Failed to open PDF: the PDF engine stopped: time-out after 300 ms"}));
    }
    // Zombies count too, so the crashed and the timed-out worker must both have been reaped, not
    // merely ended.
    EXPECT_EQ(children_left(), 0);
    // The next call is served at once by a fresh worker.
    EXPECT_EQ(pdf_page_count(pdf), 2);
    {
        const ScopedDocWorkerForTest missing({.program = std::filesystem::path("/nonexistent/vyn-doc-worker")});
        const auto [reason, message] = failure_of([&] { (void)pdf_page_count(pdf); });
        // A program that can't be started is told apart from a bad document: the same bytes gave
        // "corrupted" when the worker crashed.
        EXPECT_EQ(reason, "unavailable");
        EXPECT_EQ(message,
                  "PDF engine MuPDF is not installed (spawn /nonexistent/vyn-doc-worker: No such file or directory)");
    }
    EXPECT_EQ(children_left(), 0);
}

} // namespace
} // namespace quorv_ai_agent_vyn::mcp_os
