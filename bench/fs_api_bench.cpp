// The file tree and the path search of the file API against the system
// commands doing the same work in the same run:
// - the listing of one folder of 10,000 entries (half folders, half files,
//   with its JSON text as the route sends it) against `ls -la` of it;
// - the path search in a tree of 100,000 entries (100 folders of 1,000
//   files) against `find -iname` with the same text: one text that matches
//   nothing (the walk runs until its entry budget) and one that matches
//   many names (the walk ends at its candidate cap). The search examines at
//   most its budget of entries by design; find walks the whole tree.
//
// Usage: vyn_fs_api_bench [folder entries] [tree entries]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/web/fs/fs_api.hpp"
#include "quorv_ai_agent_vyn/web/http/http.hpp"

#include "baseline_command.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
namespace web = quorv_ai_agent_vyn::web;
namespace mcp_os = quorv_ai_agent_vyn::mcp_os;

using bench_timing::median_seconds;

void touch(const fs::path& path)
{
    ::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
}

void print(const char* what, double ours, const char* base_name, double base)
{
    std::printf("  %-44s %9.2f ms   %-10s %9.2f ms   ratio %6.2f\n", what, ours * 1e3, base_name, base * 1e3,
                ours / base);
}

} // namespace

int main(int argc, char** argv)
{
    const long folder_entries = argc > 1 ? std::atol(argv[1]) : 10000;
    const long tree_entries = argc > 2 ? std::atol(argv[2]) : 100000;
    std::string pattern = (fs::temp_directory_path() / "plimo-fs-api-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = fs::canonical(pattern);
    const fs::path flat = root / "flat";
    fs::create_directories(flat);
    for (long i = 0; i < folder_entries; ++i) {
        const std::string name = "Entry" + std::to_string(i);
        if (i % 2 == 0)
            fs::create_directory(flat / name);
        else
            touch(flat / name);
    }
    const fs::path tree = root / "tree";
    const long folders = 100;
    for (long d = 0; d < folders; ++d) {
        const fs::path folder = tree / ("dir" + std::to_string(d));
        fs::create_directories(folder);
        for (long i = 0; i < tree_entries / folders; ++i)
            touch(folder / ("file" + std::to_string(i) + ".txt"));
    }
    const int runs = 5;

    std::printf("file tree, one folder of %ld entries (median of %d runs)\n", folder_entries, runs);
    {
        const mcp_os::WorkspaceRootScope scope(root);
        const double ls = median_seconds([&] { bench_baseline::run_discarding_output({"ls", "-la", flat.string()}); },
                                         runs);
        const double listing = median_seconds([&] { (void)web::json_body(web::list_tree("flat", false)); }, runs);
        print("list_tree (with JSON text)", listing, "ls -la", ls);
    }

    std::printf("path search, a tree of %ld entries (median of %d runs)\n", tree_entries, runs);
    {
        const mcp_os::WorkspaceRootScope scope(tree);
        for (const char* text : {"nomatch", "file1"}) {
            const std::string glob = std::string("*") + text + "*";
            const double find = median_seconds(
                [&] { bench_baseline::run_discarding_output({"find", tree.string(), "-iname", glob}); }, runs);
            for (const std::int64_t budget : {web::SEARCH_DEFAULT_VISIT, web::SEARCH_MAX_VISIT}) {
                std::size_t items = 0;
                bool truncated = false;
                const double search = median_seconds(
                    [&] {
                        boost::json::object found = web::search_paths(text, false, 30, budget);
                        items = found.at("items").as_array().size();
                        truncated = found.at("truncated").as_bool();
                        (void)web::json_body(found);
                    },
                    runs);
                const std::string what = "search \"" + std::string(text) + "\", budget " + std::to_string(budget) +
                                         " (" + std::to_string(items) + " items" + (truncated ? ", truncated" : "") +
                                         ")";
                print(what.c_str(), search, "find", find);
            }
        }
    }

    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
