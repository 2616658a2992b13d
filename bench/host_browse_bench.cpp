// The host folder picker on one folder of 100,000 entries (half folders,
// half files) against `find DIR -maxdepth 1 -type d` of the same folder in
// the same run: the listing (with its JSON text, as the route sends it) and
// completions of a common prefix. A second folder holds 100,000 links to
// one folder, the case where every entry is examined and resolved.
//
// Usage: vyn_host_browse_bench [entries]   (default 100000)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/web/fs/host_browse.hpp"
#include "quorv_ai_agent_vyn/web/http/http.hpp"

#include "baseline_command.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
namespace web = quorv_ai_agent_vyn::web;

using bench_timing::median_seconds;

void run_find(const fs::path& dir)
{
    bench_baseline::run_discarding_output({"find", dir.string(), "-maxdepth", "1", "-type", "d"});
}

void print(const char* what, double ours, double base)
{
    std::printf("  %-42s %9.2f ms   find %9.2f ms   ratio %6.2f\n", what, ours * 1e3, base * 1e3, ours / base);
}

} // namespace

int main(int argc, char** argv)
{
    const long entries = argc > 1 ? std::atol(argv[1]) : 100000;
    std::string pattern = (fs::temp_directory_path() / "plimo-browse-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    const fs::path mixed = dir / "mixed";
    const fs::path links = dir / "links";
    fs::create_directories(mixed);
    fs::create_directories(links);
    fs::create_directories(dir / "target");
    for (long i = 0; i < entries; ++i) {
        const std::string name = "Entry" + std::to_string(i);
        if (i % 2 == 0) {
            fs::create_directory(mixed / name);
        } else {
            ::close(::open((mixed / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        }
        fs::create_directory_symlink("../target", links / name);
    }
    std::printf("host folder picker, %ld entries (median of 5 runs)\n", entries);
    const int runs = 5;
    std::size_t listed = 0;
    const double find_mixed = median_seconds([&] { run_find(mixed); }, runs);
    const double browse_mixed = median_seconds(
        [&] {
            boost::json::object listing = web::browse_dirs(mixed.string());
            listed = listing.at("entries").as_array().size();
            (void)web::json_body(listing);
        },
        runs);
    print("browse, half folders (with JSON text)", browse_mixed, find_mixed);
    const double suggest_mixed = median_seconds([&] { (void)web::suggest_dirs((mixed / "entry1").string()); }, runs);
    print("suggest \"entry1\" (many matches)", suggest_mixed, find_mixed);
    const double suggest_none = median_seconds([&] { (void)web::suggest_dirs((mixed / "zzz").string()); }, runs);
    print("suggest \"zzz\" (no match)", suggest_none, find_mixed);

    const double find_links = median_seconds([&] { run_find(links); }, runs);
    const double browse_links = median_seconds(
        [&] { (void)web::json_body(web::browse_dirs(links.string())); }, runs);
    print("browse, all links to a folder", browse_links, find_links);
    std::printf("  (listed %zu folders of the mixed folder)\n", listed);

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
