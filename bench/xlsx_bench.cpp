// The XLSX reader and writer, each figure beside its baseline from the same
// run, on workbooks generated here:
//  - extract_xlsx_sheets with the default caps against python3-openpyxl
//    doing the same work (the formula view and the stored-value view opened
//    read-only, the first 201 rows and 40 columns of the first 30 sheets
//    turned to texts; timed inside python3, imports excluded): a workbook of
//    30 sheets of 1,000 rows, and one of a sheet of 1,000,000 rows with
//    50 MB of shared strings;
//  - XlsxSetCells of 200 cells in a 30 MB workbook against python3-openpyxl
//    loading and saving it (timed inside python3), with cp + sync of the
//    same file beside it.
// Medians of repeated runs; python3-openpyxl comes with
// scripts/install-deps.sh, without it those figures are skipped.
//
// Usage: vyn_xlsx_bench [runs] [read|write]   (default 3 runs, both parts;
// PLIMO_BENCH_SMOKE=1: the tall sheet and the edited book at a hundredth)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/doc_worker.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_extract.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_memory.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_package.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_mutate.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

#include "baseline_command.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace vc = quorv_ai_agent_vyn::common;
using quorv_ai_agent_vyn::common::testing::spit;
using namespace xlsx_test;

void print(const char* what, double ours, const char* base_name, double base)
{
    std::printf("  %-34s %10.3f ms   %-16s %10.3f ms   ratio %6.3f\n", what, ours * 1e3, base_name, base * 1e3,
                ours / base);
}

std::string col(int c) { return std::string(1, static_cast<char>('A' + c)); }

// A sheet of `rows` rows: a text, four numbers and a formula with its
// stored result per row; texts from a table of `strings` shared strings.
std::string sheet_body(int rows, int strings, int offset = 0)
{
    std::string out = "<dimension ref=\"A1:F" + std::to_string(rows) + "\"/><sheetData>";
    for (int r = 1; r <= rows; ++r) {
        const std::string n = std::to_string(r);
        out += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"s\"><v>" + std::to_string((r + offset) % strings) + "</v></c>";
        for (int c = 1; c <= 4; ++c)
            out += "<c r=\"" + col(c) + n + "\"><v>" + std::to_string(r * c) + "." + std::to_string(c) + "</v></c>";
        out += "<c r=\"F" + n + "\"><f>SUM(B" + n + ":E" + n + ")</f><v>" + std::to_string(r * 10) + "</v></c></row>";
    }
    return out + "</sheetData>";
}

std::vector<std::string> shared_strings(int count, std::size_t length)
{
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::string s = "item " + std::to_string(i) + " ";
        while (s.size() < length)
            s += "lorem ipsum ";
        s.resize(length);
        out.push_back("<t>" + s + "</t>");
    }
    return out;
}

// The python3 side's medians, in seconds, one per figure it prints.
std::vector<double> python_times(const std::string& script, const std::vector<std::string>& args)
{
    vc::SpawnOptions spawn{.argv = {"/usr/bin/python3", "-c", script}};
    for (const auto& a : args)
        spawn.argv.push_back(a);
    const vc::RunResult r = vc::run(spawn, {.timeout = std::chrono::seconds(3600)});
    std::vector<double> out;
    if (r.returncode != 0) {
        std::printf("  python3-openpyxl failed: %s\n", r.err.c_str());
        return out;
    }
    std::istringstream in(r.out);
    for (double t = 0; in >> t;)
        out.push_back(t);
    return out;
}

constexpr const char* READ_SCRIPT = R"(
import sys, time, warnings
warnings.simplefilter("ignore")
import openpyxl
path, runs = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(runs):
    t0 = time.perf_counter()
    views = [openpyxl.load_workbook(path, read_only=True, data_only=flag) for flag in (False, True)]
    for name in views[0].sheetnames[:30]:
        for wb in views:
            for row in wb[name].iter_rows(max_row=201, max_col=40, values_only=True):
                [("" if v is None else str(v)) for v in row]
    for wb in views:
        wb.close()
    times.append(time.perf_counter() - t0)
times.sort()
print(times[len(times) // 2])
)";

constexpr const char* WRITE_SCRIPT = R"(
import sys, time, warnings
warnings.simplefilter("ignore")
import openpyxl
path, out, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
times = []
for _ in range(runs):
    t0 = time.perf_counter()
    wb = openpyxl.load_workbook(path)
    ws = wb.active
    for i in range(1, 201):
        ws.cell(row=i, column=8).value = i
    wb.save(out)
    times.append(time.perf_counter() - t0)
times.sort()
print(times[len(times) // 2])
)";

bool have_openpyxl()
{
    return vc::run({.argv = {"/usr/bin/python3", "-c", "import openpyxl"}}, {.timeout = std::chrono::seconds(30)})
               .returncode == 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The office worker of this build, for the documents past the backend's
    // XML budget.
    const vm::ScopedDocWorkerForTest office_worker({.office_program = fs::path(VYN_OFFICE_WORKER_PATH)});
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    // The smoke run's workbooks: the tall sheet and the edited book at a
    // hundredth of their rows, one picture.
    const bool smoke = bench_timing::smoke_run();
    const int tall_rows = smoke ? 10'000 : 1'000'000;
    const std::string part = argc > 2 ? argv[2] : "";
    process_test::TempDir dir;
    const bool python = have_openpyxl();
    if (!python)
        std::printf("python3-openpyxl is not installed (scripts/install-deps.sh): baselines skipped\n");
    bench_timing::print_machine_load("start");

    if (part != "write") {
    // --- Reading -----------------------------------------------------------------
    BookSpec thirty;
    thirty.strings = shared_strings(1000, 24);
    for (int s = 1; s <= 30; ++s)
        thirty.sheets.push_back({"S" + std::to_string(s), sheet_body(1000, 1000, s)});
    const fs::path thirty_path = dir.path() / "thirty.xlsx";
    spit(thirty_path, xlsx_of(thirty));
    thirty = {};

    BookSpec tall;
    tall.strings = shared_strings(tall_rows, 50);
    tall.sheets.push_back({"Tall", sheet_body(tall_rows, tall_rows)});
    const fs::path tall_path = dir.path() / "tall.xlsx";
    spit(tall_path, xlsx_of(tall));
    tall = {};

    std::printf("extract_xlsx_sheets (default caps) against python3-openpyxl, both views read-only\n");
    const std::string tall_name = smoke ? "10,000 rows, 0.5 MB strings" : "1,000,000 rows, 50 MB strings";
    for (const auto& [name, path] : {std::pair{std::string("30 sheets x 1,000 rows"), thirty_path},
                                     std::pair{tall_name, tall_path}}) {
        const std::string data = quorv_ai_agent_vyn::common::testing::slurp(path);
        // The reader in process and through the seam take turns, a call of
        // each per round, so that a change in the machine's load weighs on
        // both alike (timed one after the other, with python3 between them,
        // the seam's figure was taken under another load than its baseline).
        const std::vector<double> both = bench_timing::interleaved_median_seconds(
            {[&] { (void)vm::extract_xlsx_sheets(data, {}); },
             [&] { (void)vm::doc_seam()->extract_xlsx_sheets(data, {}); }},
            runs);
        const double ours = both[0];
        const double seam = both[1];
        std::printf("  (%s: %.1f MB)\n", name.c_str(), static_cast<double>(data.size()) / (1 << 20));
        if (python) {
            const std::vector<double> theirs = python_times(READ_SCRIPT, {path.string(), std::to_string(runs)});
            if (!theirs.empty())
                print(name.c_str(), ours, "openpyxl", theirs[0]);
        } else {
            std::printf("  %-34s %10.3f ms\n", name.c_str(), ours * 1e3);
        }
        // The Read tool's road: through the seam, which reads a workbook
        // past the backend's XML budget in the office worker.
        print("  the seam's road", seam, "in process", ours);
    }
    }
    if (part == "read")
        return 0;

    // --- Writing -----------------------------------------------------------------
    // A sheet of 100,000 rows and about 27 MB of pictures (random bytes, as
    // photographs, which no compression shrinks).
    BookSpec big;
    big.strings = shared_strings(5000, 30);
    big.sheets.push_back({"Data", sheet_body(smoke ? 1'000 : 100'000, 5000)});
    std::mt19937_64 random(7);
    for (int i = 0; i < (smoke ? 1 : 9); ++i) {
        std::string bytes(3u << 20, '\0');
        for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
            const std::uint64_t v = random();
            std::memcpy(bytes.data() + at, &v, 8);
        }
        big.extra.push_back({"xl/media/photo" + std::to_string(i) + ".jpeg", std::move(bytes)});
    }
    const fs::path root = dir.path() / "ws";
    fs::create_directories(root);
    const fs::path book = root / "big.xlsx";
    spit(book, xlsx_of(big));
    big = {};
    std::printf("XlsxSetCells of 200 cells (%.1f MB) against python3-openpyxl load + save, and cp + sync\n",
                static_cast<double>(fs::file_size(book)) / (1 << 20));
    const vm::WorkspaceRootScope scope(root);
    boost::json::object cells;
    for (int i = 1; i <= 200; ++i)
        cells["H" + std::to_string(i)] = i;
    const auto times = bench_timing::interleaved_median_seconds(
        {[&] { (void)vm::set_xlsx_cells(book, cells, "", false); },
         [&] {
             bench_baseline::run_discarding_output({"cp", book.string(), (dir.path() / "copy.xlsx").string()});
             bench_baseline::run_discarding_output({"sync", (dir.path() / "copy.xlsx").string()});
         }},
        runs);
    if (python) {
        const std::vector<double> theirs =
            python_times(WRITE_SCRIPT, {book.string(), (dir.path() / "py.xlsx").string(), std::to_string(runs)});
        if (!theirs.empty())
            print("set 200 cells", times[0], "openpyxl", theirs[0]);
    }
    print("set 200 cells", times[0], "cp + sync", times[1]);
    {
        // What the edit's XML takes at its peak, against what the backend's
        // document memory leaves it beside the file's own reservation (the
        // file and the package made of it): past that the edit runs in the
        // office worker.
        const std::string data = quorv_ai_agent_vyn::common::testing::slurp(book);
        const vm::XmlMemoryBudget unbounded(SIZE_MAX);
        (void)vm::set_xlsx_cells_bytes(data, cells, "", false);
        const std::size_t reserved = std::min(2 * data.size(), vm::DOC_MEMORY_BUDGET);
        std::printf("  (the edit's XML at its peak: %.1f MiB; the backend leaves it %.1f MiB of its %.0f MiB)\n",
                    static_cast<double>(unbounded.peak()) / (1 << 20),
                    static_cast<double>(vm::DOC_MEMORY_BUDGET - reserved) / (1 << 20),
                    static_cast<double>(vm::DOC_MEMORY_BUDGET) / (1 << 20));
    }
    bench_timing::print_machine_load("end");
    return 0;
}
