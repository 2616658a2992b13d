// The workspace file tools against the system tools that do the same work,
// in the same run: Write of 1 MiB against `cp` plus `sync` of the file; Edit
// of a 50 MB file against `cp` of it; a recursive LS of a tree of 100,000
// entries against `find -printf`; a recursive Delete of that tree against
// `rm -rf`. Each figure is the median of several runs.
//
// Usage: vyn_file_tools_bench [entries] [edit MB] [all|tree]   (defaults 100000, 50, all;
//        "tree" runs only the listing and the delete)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/files/tools_fs.hpp"

#include "baseline_command.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace vc = quorv_ai_agent_vyn::common;

using bench_timing::median_seconds;

void print(const char* what, double ours, const char* base_name, double base)
{
    std::printf("  %-34s %9.2f ms   %-14s %9.2f ms   ratio %6.2f\n", what, ours * 1e3, base_name, base * 1e3,
                ours / base);
}

void check(const json::object& result)
{
    if (result.at("isError").as_bool()) {
        std::fprintf(stderr, "tool refused: %s\n",
                     std::string(result.at("content").as_array()[0].as_object().at("text").as_string()).c_str());
        std::exit(1);
    }
}

// A tree of about `entries` entries: folders of 100 files each, ten folders
// per level below the top.
void make_tree(const fs::path& top, long entries)
{
    long made = 0;
    for (long d = 0; made < entries; ++d) {
        const fs::path dir = top / ("d" + std::to_string(d % 10)) / ("e" + std::to_string(d));
        fs::create_directories(dir);
        made += 1;
        // Plain writes: the tree's making is not measured, and a hundred
        // thousand atomic replacements take long on a busy disk.
        for (int f = 0; f < 99 && made < entries; ++f, ++made) {
            const int fd = ::open((dir / ("f" + std::to_string(f) + ".txt")).c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, "x", 1) != 1) {
                std::perror("make_tree");
                std::exit(1);
            }
            ::close(fd);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    const long entries = argc > 1 ? std::atol(argv[1]) : 100000;
    const long edit_mb = argc > 2 ? std::atol(argv[2]) : 50;
    const bool tree_only = argc > 3 && std::string(argv[3]) == "tree";
    std::string pattern = (fs::temp_directory_path() / "plimo-file-tools-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = pattern;
    vm::WorkspaceRootScope bound(root);

    double write = 0;
    double cp_sync = 0;
    double edit = 0;
    double cp = 0;
    double cp_sync_big = 0;
    if (!tree_only) {
        // Write of 1 MiB.
        const std::string mib(vm::MAX_WRITE_BYTES, 'w');
        vc::atomic_write(root / "src.bin", mib);
        write = median_seconds(
            [&] {
                json::object args{{"path", "w.bin"}, {"content", mib}};
                check(vm::tool_fs_write(args));
            },
            9);
        cp_sync = median_seconds(
            [&] {
                bench_baseline::run_discarding_output({"cp", (root / "src.bin").string(), (root / "c.bin").string()});
                bench_baseline::run_discarding_output({"sync", (root / "c.bin").string()});
            },
            9);

        // Edit in the middle of a large file.
        std::string big;
        big.reserve(static_cast<std::size_t>(edit_mb) << 20);
        for (long i = 0; big.size() < (static_cast<std::size_t>(edit_mb) << 20); ++i)
            big += "line " + std::to_string(i) + " of the large file\n";
        const std::string needle = "line " + std::to_string(big.size() / 60) + " of";
        vc::atomic_write(root / "big.txt", big);
        bool forward = true;
        edit = median_seconds(
            [&] {
                json::object args{{"path", "big.txt"},
                                  {"old_string", forward ? needle : "EDITED"},
                                  {"new_string", forward ? "EDITED" : needle}};
                forward = !forward;
                check(vm::tool_fs_edit(args));
            },
            5);
        cp = median_seconds(
            [&] { bench_baseline::run_discarding_output({"cp", (root / "big.txt").string(), (root / "big2.txt").string()}); },
            5);
        // Edit flushes the new file to disk; cp alone does not.
        cp_sync_big = median_seconds(
            [&] {
                bench_baseline::run_discarding_output({"cp", (root / "big.txt").string(), (root / "big3.txt").string()});
                bench_baseline::run_discarding_output({"sync", (root / "big3.txt").string()});
            },
            5);
    }

    // Recursive listing and recursive delete of a large tree.
    make_tree(root / "tree", entries);
    const double ls = median_seconds(
        [&] {
            json::object args{{"path", "tree"}, {"recursive", true}};
            check(vm::tool_fs_list(args));
        },
        5);
    const double find = median_seconds(
        [&] { bench_baseline::run_discarding_output({"find", (root / "tree").string(), "-printf", "%P\n"}); }, 5);

    // Both trees are made and flushed before either removal, so neither
    // pays for the other's pending writes.
    double del = 0;
    double rm = 0;
    for (int round = 0; round < 3; ++round) {
        make_tree(root / "tree", entries);
        make_tree(root / "tree2", entries);
        bench_baseline::run_discarding_output({"sync"});
        del += median_seconds(
            [&] {
                json::object args{{"path", "tree"}, {"recursive", true}};
                check(vm::tool_fs_delete(args));
            },
            1);
        rm += median_seconds(
            [&] { bench_baseline::run_discarding_output({"rm", "-rf", (root / "tree2").string()}); }, 1);
    }
    std::printf("file tools (%ld entries, %ld MB edit)\n", entries, edit_mb);
    if (!tree_only) {
        print("Write 1 MiB", write, "cp + sync", cp_sync);
        print("Edit in a large file", edit, "cp", cp);
        print("Edit in a large file", edit, "cp + sync", cp_sync_big);
    }
    print("LS recursive", ls, "find -printf", find);
    print("Delete recursive (mean of 3)", del / 3, "rm -rf", rm / 3);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
