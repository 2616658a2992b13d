// The DOCX reader and writer, each figure beside its baseline from the same
// run (the median of interleaved runs):
//  - DOCX to Markdown against `pandoc -f docx -t gfm` on the same files:
//    the word processor's memo (the committed fixture) and a report of
//    about 2,000 pages generated here (headings, lists, tables, links);
//  - DocxReplaceText of one word in a 30 MB DOCX with images against `cp`
//    and `sync` of the same file, with its steps (reading the file, the
//    work in memory, the synced save) measured in the same rounds.
// pandoc comes with scripts/install-deps.sh --bench; without it the first
// figures are skipped.
//
// Usage: vyn_docx_bench [pages]   (default 2000; PLIMO_BENCH_SMOKE=1: 10,000
// paragraphs for the peak memory, one picture, one round of the replace)
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/doc_worker.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/docx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/atomic_fs.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/docx_mutate.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_package.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

#include "baseline_command.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
namespace vm = quorv_ai_agent_vyn::mcp_os;
using quorv_ai_agent_vyn::common::testing::slurp;
using quorv_ai_agent_vyn::common::testing::spit;

void print(const char* what, double ours, const char* base_name, double base)
{
    std::printf("  %-34s %10.3f ms   %-16s %10.3f ms   ratio %6.3f\n", what, ours * 1e3, base_name, base * 1e3,
                ours / base);
}

std::string run_text(const std::string& text, const char* props = "")
{
    return std::string("<w:r><w:rPr>") + props + "</w:rPr><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}

std::string paragraph(const std::string& runs, const std::string& ppr = "")
{
    return "<w:p><w:pPr>" + ppr + "</w:pPr>" + runs + "</w:p>";
}

// A report of `pages` pages in the word processor's own styles, numbering
// and link relationship (the committed report): per page a heading, prose
// with bold and italic runs, a bulleted and a numbered list, a table and a
// link.
std::string generated_report(const std::string& base, int pages)
{
    vm::OoxmlPackage package(base);
    std::string link_id;
    for (const auto& rel : package.relationships("word/document.xml"))
        if (rel.type.ends_with("/hyperlink"))
            link_id = rel.id;
    const std::string document = package.read("word/document.xml");
    const std::string head = document.substr(0, document.find("<w:body>") + 8);
    const std::string tail = document.substr(document.find("<w:sectPr"));
    const std::string words = "The quarter closed with steady orders across the northern and southern regions, "
                              "while the teams kept their costs within the plan agreed in spring. ";
    std::string body;
    for (int page = 1; page <= pages; ++page) {
        const std::string n = std::to_string(page);
        body += paragraph(run_text("Section " + n), "<w:pStyle w:val=\"Heading1\"/>");
        for (int i = 0; i < 3; ++i)
            body += paragraph(run_text(words) + run_text("bold figures", "<w:b/>") + run_text(" and ") +
                              run_text("italic notes", "<w:i/>") + run_text(". " + words));
        for (int i = 0; i < 3; ++i)
            body += paragraph(run_text("Point " + std::to_string(i) + " of page " + n),
                              "<w:numPr><w:ilvl w:val=\"" + std::to_string(i % 2) + "\"/><w:numId w:val=\"1\"/></w:numPr>");
        for (int i = 0; i < 3; ++i)
            body += paragraph(run_text("Step " + std::to_string(i)),
                              "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"2\"/></w:numPr>");
        body += "<w:tbl><w:tblGrid><w:gridCol w:w=\"1000\"/><w:gridCol w:w=\"1000\"/><w:gridCol w:w=\"1000\"/></w:tblGrid>";
        for (int r = 0; r < 4; ++r) {
            body += "<w:tr>";
            for (int c = 0; c < 3; ++c)
                body += "<w:tc>" + paragraph(run_text("r" + std::to_string(r) + "c" + std::to_string(c))) + "</w:tc>";
            body += "</w:tr>";
        }
        body += "</w:tbl>";
        body += "<w:p>" + run_text("Details in ") + "<w:hyperlink r:id=\"" + link_id + "\">" + run_text("the report") +
                "</w:hyperlink>" + run_text(".") + "</w:p>";
    }
    const std::string xml = head + body + tail;
    return package.write({{"word/document.xml", xml}});
}

// The python3-docx report with about 30 MB of pictures added (random bytes,
// which no compression shrinks, as with photographs).
std::string document_with_images(const std::string& base, int pictures)
{
    vm::OoxmlPackage package(base);
    std::mt19937_64 random(7);
    std::vector<std::string> images;
    for (int i = 0; i < pictures; ++i) {
        std::string bytes(5u << 20, '\0');
        for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
            const std::uint64_t v = random();
            std::memcpy(bytes.data() + at, &v, 8);
        }
        images.push_back(std::move(bytes));
    }
    std::vector<vm::OoxmlChange> changes;
    for (std::size_t i = 0; i < images.size(); ++i)
        changes.push_back({"word/media/photo" + std::to_string(i) + ".jpeg", images[i]});
    return package.write(changes);
}

// A figure of this process's /proc/self/status ("VmRSS:", "VmHWM:"), in bytes.
std::size_t status_bytes(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key))
            return static_cast<std::size_t>(std::strtoull(line.c_str() + std::strlen(key), nullptr, 10)) * 1024;
    return 0;
}

// The most memory `fn` holds at once beyond what the process held before:
// measured in a child of its own (so what earlier work left in the heap
// does not hide it), its peak resident size (reset through clear_refs)
// less its resident size when it started. 0 when it cannot be measured.
std::size_t peak_bytes_of(const std::function<void()>& fn)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::malloc_trim(0);
        const std::size_t start = status_bytes("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5";
        std::size_t peak = 0;
        try {
            fn();
            peak = status_bytes("VmHWM:");
        } catch (...) {
        }
        const std::size_t used = peak > start ? peak - start : 0;
        (void)!::write(fds[1], &used, sizeof used);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::size_t used = 0;
    if (pid < 0 || ::read(fds[0], &used, sizeof used) != static_cast<ssize_t>(sizeof used))
        used = 0;
    ::close(fds[0]);
    if (pid > 0)
        ::waitpid(pid, nullptr, 0);
    return used;
}

} // namespace

int main(int argc, char** argv)
{
    // The office worker of this build, for the documents past the backend's
    // XML budget.
    const vm::ScopedDocWorkerForTest office_worker({.office_program = fs::path(VYN_OFFICE_WORKER_PATH)});
    const int pages = argc > 1 ? std::atoi(argv[1]) : 2000;
    // The smoke run: a hundredth of the paragraphs, one picture, one round.
    const bool smoke = bench_timing::smoke_run();
    process_test::TempDir dir;
    const fs::path fixtures = VYN_DOC_TESTDATA;

    const fs::path memo = fixtures / "memo-writer.docx";
    const fs::path report = dir.path() / "report.docx";
    spit(report, generated_report(slurp(fixtures / "report-writer.docx"), pages));
    std::printf("DOCX to Markdown against pandoc -f docx -t gfm (report: %d pages, %.1f MB)\n", pages,
                static_cast<double>(fs::file_size(report)) / (1 << 20));
    if (::access("/usr/bin/pandoc", X_OK) == 0) {
        for (const auto& [name, path, runs] : {std::tuple{"memo", memo, 9}, std::tuple{"report", report, 3}}) {
            const std::string data = slurp(path);
            const auto times = bench_timing::interleaved_median_seconds(
                {[&] { (void)vm::extract_docx_markdown(data); },
                 [&] { bench_baseline::run_discarding_output({"pandoc", "-f", "docx", "-t", "gfm", path.string()}); }},
                runs);
            const std::string what = std::string("markdown: ") + name;
            print(what.c_str(), times[0], "pandoc", times[1]);
        }
    } else {
        std::printf("  pandoc is not installed (scripts/install-deps.sh --bench): skipped\n");
    }
    {
        // The Read tool's road: through the seam, which reads a document
        // past the backend's XML budget in the office worker.
        const std::string data = slurp(report);
        const auto times = bench_timing::interleaved_median_seconds(
            {[&] { (void)vm::doc_seam()->extract_docx_markdown(data); },
             [&] { (void)vm::extract_docx_markdown(data); }},
            5);
        print("markdown: report, the seam's road", times[0], "in process", times[1]);
        const vm::XmlMemoryBudget unbounded(SIZE_MAX);
        (void)vm::extract_docx_markdown(data);
        std::printf("  (the report's XML at its peak: %.1f MB; the backend's budget a call: %.1f MB)\n",
                    static_cast<double>(unbounded.peak()) / (1 << 20),
                    static_cast<double>(vm::OOXML_IN_PROCESS_XML_BUDGET) / (1 << 20));
    }

    {
        // A million one-word paragraphs: the memory the reader and the
        // writer hold at their peak, against the size of the part.
        std::string body;
        for (int i = 0; i < (smoke ? 10'000 : 1'000'000); ++i)
            body += "<w:p><w:r><w:t>w" + std::to_string(i % 10) + "</w:t></w:r></w:p>";
        const std::string data = [&] {
            const std::string report = slurp(fixtures / "report-python.docx");
            return vm::OoxmlPackage(report).read("word/document.xml");
        }();
        const std::string xml = data.substr(0, data.find("<w:body>") + 8) + body + data.substr(data.find("<w:sectPr"));
        const std::string million = [&] {
            const std::string base = slurp(fixtures / "report-python.docx");
            return vm::OoxmlPackage(base).write({{"word/document.xml", xml}});
        }();
        body.clear();
        body.shrink_to_fit();
        const double part = static_cast<double>(xml.size());
        std::printf("Peak memory for a million paragraphs (the part: %.1f MB, the package: %.1f MB)\n", part / (1 << 20),
                    static_cast<double>(million.size()) / (1 << 20));
        const std::size_t markdown = peak_bytes_of([&] { (void)vm::extract_docx_markdown(million); });
        std::printf("  %-34s %10.1f MB   part's size x %6.2f\n", "markdown", static_cast<double>(markdown) / (1 << 20),
                    static_cast<double>(markdown) / part);
        const std::size_t replace =
            peak_bytes_of([&] { (void)vm::replace_docx_text_bytes(million, "w7", "w8", true); });
        std::printf("  %-34s %10.1f MB   part's size x %6.2f\n", "replace_all", static_cast<double>(replace) / (1 << 20),
                    static_cast<double>(replace) / part);
    }

    const fs::path root = dir.path() / "ws";
    fs::create_directories(root);
    const fs::path big = root / "photos.docx";
    spit(big, document_with_images(slurp(fixtures / "report-python.docx"), smoke ? 1 : 6));
    std::printf("DocxReplaceText of one word against cp + sync (%.1f MB)\n",
                static_cast<double>(fs::file_size(big)) / (1 << 20));
    const vm::WorkspaceRootScope scope(root);
    bench_timing::print_machine_load();
    bool forth = true;
    const auto word = [&] { return forth ? "Widgets" : "Gadgets"; };
    const std::string saved = slurp(big);
    // Where the time goes, each step beside the whole and the baseline in
    // the same rounds: reading the file, the work on the bytes in memory,
    // the durable save of the new bytes.
    const auto times = bench_timing::interleaved_median_seconds(
        {[&] {
             (void)vm::replace_docx_text(big, word(), forth ? "Gadgets" : "Widgets", false);
             forth = !forth;
         },
         [&] {
             bench_baseline::run_discarding_output({"cp", big.string(), (dir.path() / "copy.docx").string()});
             bench_baseline::run_discarding_output({"sync", (dir.path() / "copy.docx").string()});
         },
         [&] { (void)vm::read_workspace_document(big); },
         [&] { (void)vm::replace_docx_text_bytes(saved, "Widgets", "Other", false); },
         [&] { vm::save_workspace_document(root / "saved.docx", saved); }},
        smoke ? 1 : 15);
    print("replace one word", times[0], "cp + sync", times[1]);
    print("  of which reading the file", times[2], "cp + sync", times[1]);
    print("  of which in memory", times[3], "cp + sync", times[1]);
    print("  of which saving (synced)", times[4], "cp + sync", times[1]);
    bench_timing::print_machine_load(" after");
    return 0;
}
