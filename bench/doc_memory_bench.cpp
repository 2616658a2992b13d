// The backend's memory while many large documents are read at once: six
// 40 MB DOCX (long reports with many tables, and pictures), six 40 MB
// workbooks and six PDFs as large as Read takes them (the 64 MiB read cap:
// a 100 MB PDF is refused from its size alone, before a byte is read), all
// 18 Read calls started together on threads of their own, as the tool
// server's pool runs them. Measured in a process of its own, started
// after the documents were written (so what making them cost is not in
// it): its resident size idle, then its peak resident size during the
// reads (VmHWM, reset through clear_refs) against that idle figure and
// against the stated ceiling, and each kind read alone, six at once, for
// comparison. The document and office workers are processes of their own
// and are not counted: they are what keeps the backend small.
//
// Usage: vyn_doc_memory_bench [MB of each office file (40)] [MiB of each PDF (60)]
// The test command's smoke run (PLIMO_BENCH_SMOKE=1) writes 60 pages of
// report and 4,000 rows of ledger instead of 6,000 and 400,000, so that its
// office files are as small as its arguments ask.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_package.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/doc_worker.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/testing/pdf_builder.hpp"
#include "quorv_ai_agent_vyn/mcp_os/files/tools_read.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
namespace vm = quorv_ai_agent_vyn::mcp_os;
using quorv_ai_agent_vyn::common::testing::slurp;
using quorv_ai_agent_vyn::common::testing::spit;

/// The ceiling the backend's growth over idle stays below with all 18 reads
/// in flight: the documents' process-wide budget (DOC_MEMORY_BUDGET) with
/// room for what no budget counts (threads, answers on their way out, the
/// allocator's own keeping).
constexpr std::size_t CEILING = std::size_t{256} << 20;

constexpr int COPIES = 6;

std::string random_bytes(std::size_t size, std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        const std::uint64_t v = random();
        std::memcpy(bytes.data() + at, &v, 8);
    }
    return bytes;
}

std::string run_text(const std::string& text, const char* props = "")
{
    return std::string("<w:r><w:rPr>") + props + "</w:rPr><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}

std::string paragraph(const std::string& runs, const std::string& ppr = "")
{
    return "<w:p><w:pPr>" + ppr + "</w:pPr>" + runs + "</w:p>";
}

// A long report in the word processor's styles (the committed report):
// per page a heading, prose, a list and a table of 8 rows by 4, then
// pictures (random bytes, as photographs) until the file is `size` bytes.
std::string report_docx(const std::string& base, int pages, std::size_t size)
{
    vm::OoxmlPackage package(base);
    const std::string document = package.read("word/document.xml");
    const std::string head = document.substr(0, document.find("<w:body>") + 8);
    const std::string tail = document.substr(document.find("<w:sectPr"));
    const std::string words = "The quarter closed with steady orders across the northern and southern regions, "
                              "while the teams kept their costs within the plan agreed in spring. ";
    std::string body;
    for (int page = 1; page <= pages; ++page) {
        const std::string n = std::to_string(page);
        body += paragraph(run_text("Section " + n), "<w:pStyle w:val=\"Heading1\"/>");
        for (int i = 0; i < 2; ++i)
            body += paragraph(run_text(words) + run_text("bold figures", "<w:b/>") + run_text(". " + words));
        for (int i = 0; i < 3; ++i)
            body += paragraph(run_text("Point " + std::to_string(i) + " of page " + n),
                              "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr>");
        body += "<w:tbl><w:tblGrid>";
        for (int c = 0; c < 4; ++c)
            body += "<w:gridCol w:w=\"2000\"/>";
        body += "</w:tblGrid>";
        for (int r = 0; r < 8; ++r) {
            body += "<w:tr>";
            for (int c = 0; c < 4; ++c)
                body += "<w:tc><w:tcPr><w:tcW w:w=\"2000\" w:type=\"dxa\"/></w:tcPr>" +
                        paragraph(run_text("p" + n + " r" + std::to_string(r) + " c" + std::to_string(c))) +
                        "</w:tc>";
            body += "</w:tr>";
        }
        body += "</w:tbl>";
    }
    const std::string xml = head + body + tail;
    std::vector<vm::OoxmlChange> changes{{"word/document.xml", xml}};
    const std::size_t text_only = package.write(changes).size();
    std::deque<std::string> pictures;
    for (std::size_t left = size > text_only ? size - text_only : 0; left > 0;) {
        const std::size_t picture = std::min<std::size_t>(left, std::size_t{4} << 20);
        pictures.push_back(random_bytes(picture, 11 + pictures.size()));
        changes.push_back({"word/media/photo" + std::to_string(pictures.size()) + ".jpeg", pictures.back()});
        left -= picture;
    }
    return package.write(changes);
}

// A workbook of one sheet of `rows` rows (a shared text, four numbers and a
// formula with its stored result each), then pictures to `size` bytes.
std::string big_xlsx(int rows, std::size_t size)
{
    xlsx_test::BookSpec book;
    for (int i = 0; i < 20000; ++i)
        book.strings.push_back("<t>item " + std::to_string(i) + " of the ledger</t>");
    std::string sheet = "<dimension ref=\"A1:F" + std::to_string(rows) + "\"/><sheetData>";
    for (int r = 1; r <= rows; ++r) {
        const std::string n = std::to_string(r);
        sheet += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"s\"><v>" + std::to_string(r % 20000) + "</v></c>";
        for (char c = 'B'; c <= 'E'; ++c)
            sheet += std::string("<c r=\"") + c + n + "\"><v>" + std::to_string(r * (c - 'A')) + ".5</v></c>";
        sheet += "<c r=\"F" + n + "\"><f>SUM(B" + n + ":E" + n + ")</f><v>" + std::to_string(r * 10) + "</v></c></row>";
    }
    book.sheets.push_back({"Ledger", sheet + "</sheetData>"});
    const std::size_t text_only = xlsx_test::xlsx_of(book).size();
    for (std::size_t left = size > text_only ? size - text_only : 0; left > 0;) {
        const std::size_t picture = std::min<std::size_t>(left, std::size_t{4} << 20);
        book.extra.push_back({"xl/media/photo" + std::to_string(book.extra.size()) + ".jpeg",
                              random_bytes(picture, 31 + book.extra.size())});
        left -= picture;
    }
    return xlsx_test::xlsx_of(book);
}

// A PDF of text pages, `size` bytes or just past them.
std::string big_pdf(std::size_t size)
{
    vm::testing::PdfSpec spec;
    std::vector<std::string> lines;
    for (int i = 0; i < 50; ++i)
        lines.push_back("Line " + std::to_string(i) + " of the quarterly figures, with every region listed in turn.");
    const std::string one_page = vm::testing::make_pdf({.pages = {lines}});
    const std::size_t pages = size / std::max<std::size_t>(1, one_page.size() - 400) + 1;
    spec.pages.assign(pages, lines);
    return vm::testing::make_pdf(spec);
}

std::size_t status_bytes(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key))
            return static_cast<std::size_t>(std::strtoull(line.c_str() + std::strlen(key), nullptr, 10)) * 1024;
    return 0;
}

double mib(std::size_t bytes)
{
    return static_cast<double>(bytes) / (1 << 20);
}

struct Round {
    std::size_t idle = 0;
    std::size_t peak = 0;
    double seconds = 0;
    int errors = 0;
    std::string first_error;
};

// The Read tool on every one of `paths` at once, one thread each.
Round read_at_once(const fs::path& root, const std::vector<fs::path>& paths)
{
    ::malloc_trim(0);
    Round round;
    round.idle = status_bytes("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    std::barrier start(static_cast<std::ptrdiff_t>(paths.size()));
    std::vector<std::string> errors(paths.size());
    std::vector<std::thread> threads;
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < paths.size(); ++i)
        threads.emplace_back([&, i] {
            const vm::WorkspaceRootScope scope(root);
            boost::json::object args{{"path", paths[i].filename().string()}};
            start.arrive_and_wait();
            const boost::json::object result = vm::tool_fs_read(args);
            const auto* error = result.if_contains("isError");
            if (error != nullptr && error->is_bool() && error->get_bool())
                errors[i] = std::string(result.at("content").as_array().at(0).as_object().at("text").as_string());
        });
    for (auto& t : threads)
        t.join();
    round.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    round.peak = status_bytes("VmHWM:");
    for (const auto& e : errors)
        if (!e.empty() && round.errors++ == 0)
            round.first_error = e.substr(0, 200);
    return round;
}

void report(const char* what, const Round& r)
{
    const std::size_t over = r.peak > r.idle ? r.peak - r.idle : 0;
    std::printf("  %-28s idle %7.1f MiB   peak %7.1f MiB   over idle %7.1f MiB (%.2f of the ceiling)   %6.2f s%s\n",
                what, mib(r.idle), mib(r.peak), mib(over), static_cast<double>(over) / CEILING, r.seconds,
                r.errors > 0 ? "   ERRORS" : "");
    if (r.errors > 0)
        std::printf("    %d refused, first: %s\n", r.errors, r.first_error.c_str());
}

int measure(const fs::path& root)
{
    std::vector<fs::path> docx;
    std::vector<fs::path> xlsx;
    std::vector<fs::path> pdf;
    for (int i = 0; i < COPIES; ++i) {
        docx.push_back(root / ("report" + std::to_string(i) + ".docx"));
        xlsx.push_back(root / ("book" + std::to_string(i) + ".xlsx"));
        pdf.push_back(root / ("scan" + std::to_string(i) + ".pdf"));
    }
    std::vector<fs::path> all = docx;
    all.insert(all.end(), xlsx.begin(), xlsx.end());
    all.insert(all.end(), pdf.begin(), pdf.end());
    std::printf("the backend's resident memory, ceiling %.0f MiB over idle\n", mib(CEILING));
    // A first read of each kind warms the code and the allocator's arenas,
    // as a backend that has served a while has them.
    (void)read_at_once(root, {docx[0], xlsx[0], pdf[0]});
    report("6 DOCX at once", read_at_once(root, docx));
    report("6 XLSX at once", read_at_once(root, xlsx));
    report("6 PDF at once", read_at_once(root, pdf));
    const Round all_round = read_at_once(root, all);
    report("all 18 at once", all_round);
    const std::size_t over = all_round.peak > all_round.idle ? all_round.peak - all_round.idle : 0;
    std::printf("  18 reads at once: %.1f MiB over idle, %s the %.0f MiB ceiling\n", mib(over),
                over < CEILING ? "below" : "ABOVE", mib(CEILING));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const vm::ScopedDocWorkerForTest workers({.program = fs::path(VYN_DOC_WORKER_PATH),
                                              .office_program = fs::path(VYN_OFFICE_WORKER_PATH)});
    if (argc > 2 && std::strcmp(argv[1], "--measure") == 0)
        return measure(argv[2]);
    const std::size_t office_mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 40;
    const std::size_t pdf_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 60;
    process_test::TempDir dir;
    const fs::path root = dir.path() / "ws";
    fs::create_directories(root);
    {
        const bool smoke = bench_timing::smoke_run();
        const std::string docx = report_docx(slurp(fs::path(VYN_DOC_TESTDATA) / "report-writer.docx"),
                                             smoke ? 60 : 6000, office_mb * 1000 * 1000);
        const std::string xlsx = big_xlsx(smoke ? 4'000 : 400'000, office_mb * 1000 * 1000);
        const std::string pdf = big_pdf(pdf_mib << 20);
        std::printf("documents: DOCX %.1f MB (document.xml %.1f MB), XLSX %.1f MB, PDF %.1f MB; %d of each\n",
                    static_cast<double>(docx.size()) / 1e6,
                    static_cast<double>(vm::OoxmlPackage(docx).read("word/document.xml").size()) / 1e6,
                    static_cast<double>(xlsx.size()) / 1e6, static_cast<double>(pdf.size()) / 1e6, COPIES);
        for (int i = 0; i < COPIES; ++i) {
            spit(root / ("report" + std::to_string(i) + ".docx"), docx);
            spit(root / ("book" + std::to_string(i) + ".xlsx"), xlsx);
            spit(root / ("scan" + std::to_string(i) + ".pdf"), pdf);
        }
    }
    std::fflush(stdout);
    // The reads in a process of its own: none of the memory that making the
    // documents took is in its figures.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/proc/self/exe", argv[0], "--measure", root.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
