// The document worker against MuPDF itself, in the same run:
//   - a one-page text read through Read (two worker runs: the count, then
//     the text) against the same count and text through MuPDF in this
//     process: the worker's overhead per call;
//   - on a 1000-page PDF (text on every page, a picture on every tenth):
//     extract_pdf_pages_text of pages 990 to 999 against `mutool draw -F txt`
//     of those pages, and build_pdf_as_images_result of 990-994 against
//     `mutool draw -r 100 -F png` of them; beside them, the whole Read road
//     for the five images (Base64 and JSON included).
// Prints one line per figure: candidate, baseline, ratio (medians of RUNS,
// interleaved).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "baseline_command.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/doc_worker.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/mupdf_doc.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/pdf_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/testing/pdf_builder.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/vision_read.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
namespace vm = quorv_ai_agent_vyn::mcp_os;

namespace {

// One round in the test command's smoke run.
const int RUNS = bench_timing::smoke_run() ? 1 : 15;

void report(const char* what, double candidate, double baseline)
{
    std::printf("%-66s %9.2f ms  baseline %9.2f ms  ratio %.2f\n", what, candidate * 1e3, baseline * 1e3,
                candidate / baseline);
}

void write_file(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

json::object read_tool(const char* args)
{
    json::value value = json::parse(args);
    json::object result = vm::call_tool("Read", value);
    if (result.at("isError").as_bool())
        std::abort();
    return result;
}

} // namespace

int main()
{
    const fs::path root = fs::temp_directory_path() / "plimo-doc-worker-bench";
    fs::create_directories(root);
    const vm::ScopedDocWorkerForTest worker({.program = fs::path(VYN_DOC_WORKER_PATH)});
    vm::WorkspaceRootScope scope(root);

    const std::string one_page = vm::testing::make_pdf(vm::testing::numbered_pages(1));
    write_file(root / "one.pdf", one_page);
    vm::testing::PdfSpec thousand = vm::testing::numbered_pages(1000);
    thousand.image_every = 10;
    const std::string big = vm::testing::make_pdf(thousand);
    write_file(root / "big.pdf", big);
    const std::string big_path = (root / "big.pdf").string();
    const std::string png_pattern = (root / "page-%d.png").string();

    auto times = bench_timing::interleaved_median_seconds(
        {
            [&] { (void)read_tool(R"({"path":"one.pdf"})"); },
            [&] {
                const auto count = vm::mupdf_doc::pdf_page_count(one_page);
                const auto pages = vm::mupdf_doc::extract_pdf_pages_text(one_page, 1, 10);
                if (count != 1 || pages.size() != 1)
                    std::abort();
            },
        },
        RUNS);
    report("Read of a one-page PDF vs its count and text in process", times[0], times[1]);
    std::printf("%-66s %9.2f ms\n", "  the worker's overhead per Read", (times[0] - times[1]) * 1e3);

    times = bench_timing::interleaved_median_seconds(
        {
            [&] {
                if (vm::extract_pdf_pages_text(big, 990, 999).size() != 10)
                    std::abort();
            },
            [&] {
                bench_baseline::run_discarding_output(
                    {"mutool", "draw", "-q", "-F", "txt", "-o", "/dev/null", big_path, "990-999"});
            },
        },
        RUNS);
    report("extract_pdf_pages_text 990-999 of 1000 pages vs mutool draw -F txt", times[0], times[1]);

    times = bench_timing::interleaved_median_seconds(
        {
            [&] {
                auto built = vm::build_pdf_as_images_result("big.pdf", big, "990-994");
                if (std::get<vm::VisionToolResult>(built).images.size() != 5)
                    std::abort();
            },
            [&] {
                bench_baseline::run_discarding_output(
                    {"mutool", "draw", "-q", "-r", "100", "-F", "png", "-o", png_pattern, big_path, "990-994"});
            },
            [&] {
                const json::object result = read_tool(R"({"path":"big.pdf","as_images":true,"pages":"990-994"})");
                if (json::serialize(result).size() < 1000)
                    std::abort();
            },
        },
        RUNS);
    report("build_pdf_as_images_result 990-994 vs mutool draw -r 100 -F png", times[0], times[1]);
    report("  the Read road for those five images (Base64, JSON) vs the same", times[2], times[1]);
    fs::remove_all(root);
    return 0;
}
