// The Read tool on large text files against the shell's `tail | head` of
// the same window, and the document kind sniff of a large ZIP archive
// against listing its central directory once with libzip, in the same run:
//   - a 64 MiB file of one million lines, offset 999000, limit 100;
//   - a 64 MiB file of one line: the same arguments (a past-end answer after
//     the whole scan) and the first window (the whole line formatted);
//   - detect_doc_kind of a 64 MiB ZIP that is no office document (three
//     member listings) against one zip_open + name listing.
// Prints one line per figure: candidate, baseline, ratio (medians of RUNS).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <zip.h>

#include <boost/json/object.hpp>

#include "baseline_command.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/binary_detect.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/files/tools_read.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace common = quorv_ai_agent_vyn::common;

namespace {

// One run of each pair in the test command's smoke run.
const int RUNS = bench_timing::smoke_run() ? 1 : 5;
constexpr std::size_t FILE_BYTES = 64 * 1024 * 1024;

fs::path bench_dir()
{
    const char* env = std::getenv("PLIMO_READ_BENCH_DIR");
    return env != nullptr && *env != '\0' ? fs::path(env) : fs::path("/tmp/plimo-read-bench");
}

// One million lines of 67 bytes (newline included): 64 MiB less a little.
void ensure_lines(const fs::path& path)
{
    if (fs::exists(path))
        return;
    std::ofstream out(path, std::ios::binary);
    std::string line;
    for (int i = 1; i <= 1'000'000; ++i) {
        line = "line " + std::to_string(i) + " ";
        line.resize(66, 'x');
        out << line << '\n';
    }
}

void ensure_one_line(const fs::path& path)
{
    if (fs::exists(path))
        return;
    std::ofstream out(path, std::ios::binary);
    const std::string chunk(1024 * 1024, 'y');
    for (std::size_t i = 0; i < FILE_BYTES / chunk.size(); ++i)
        out << chunk;
}

// 64 members of 1 MiB, stored, none of them an office document's.
void ensure_zip(const fs::path& path)
{
    if (fs::exists(path))
        return;
    const std::string script =
        "import zipfile,sys\n"
        "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_STORED)\n"
        "for i in range(64): z.writestr('data/part%02d.bin'%i, bytes([i])*1048576)\n"
        "z.close()\n";
    common::run(common::SpawnOptions{.argv = {"python3", "-c", script, path.string()}});
}

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void report(const char* what, double candidate, double baseline)
{
    std::printf("%-58s %9.2f ms  baseline %9.2f ms  ratio %.2f\n", what, candidate * 1e3, baseline * 1e3,
                candidate / baseline);
}

void read_against_shell(const char* what, const fs::path& root, const std::string& name, json::object args,
                        const std::string& shell)
{
    vm::WorkspaceRootScope scope(root);
    args["path"] = name;
    const double candidate = bench_timing::median_seconds(
        [&] {
            json::object copy = args;
            auto result = vm::tool_fs_read(copy);
            if (result.empty())
                std::abort();
        },
        RUNS);
    const double baseline = bench_timing::median_seconds(
        [&] { bench_baseline::run_discarding_output({"sh", "-c", shell}); }, RUNS);
    report(what, candidate, baseline);
}

std::size_t list_once(const std::string& data)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    std::size_t names = 0;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i)
        names += zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW) != nullptr;
    zip_discard(archive);
    zip_error_fini(&error);
    return names;
}

} // namespace

int main()
{
    const fs::path root = bench_dir();
    fs::create_directories(root);
    ensure_lines(root / "lines.txt");
    ensure_one_line(root / "one-line.txt");
    ensure_zip(root / "big.zip");
    const std::string q = "'" + root.string() + "/";

    read_against_shell("1M lines, offset 999000 limit 100 vs tail|head", root, "lines.txt",
                       json::object{{"offset", 999000}, {"limit", 100}},
                       "tail -n +999000 " + q + "lines.txt' | head -n 100");
    read_against_shell("one 64 MiB line, offset 999000 limit 100 vs tail|head", root, "one-line.txt",
                       json::object{{"offset", 999000}, {"limit", 100}},
                       "tail -n +999000 " + q + "one-line.txt' | head -n 100");
    read_against_shell("one 64 MiB line, limit 100 vs head", root, "one-line.txt", json::object{{"limit", 100}},
                       "head -n 100 " + q + "one-line.txt'");

    const std::string zip = slurp(root / "big.zip");
    const double sniff = bench_timing::median_seconds(
        [&] {
            if (vm::detect_doc_kind("big.zip", zip) != vm::DocKind::Binary)
                std::abort();
        },
        RUNS);
    const double listing = bench_timing::median_seconds(
        [&] {
            if (list_once(zip) != 64)
                std::abort();
        },
        RUNS);
    report("detect_doc_kind of a 64 MiB ZIP vs one libzip listing", sniff, listing);
    return 0;
}
