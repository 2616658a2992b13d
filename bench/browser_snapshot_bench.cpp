// The login snapshot and the profile sweep against Debian's Chromium:
//   save   one forced save (cookie and local-storage reads over the
//          DevTools pipe, sealing, the atomic write) against the bare reads
//          through the same client plus an unsealed atomic write of the same
//          record, in interleaved rounds;
//   sweep  the longest stall of the event loop while the stale-profile sweep
//          removes a profile of many files, against the same loop idle for
//          as long, and against the removal done on the loop itself.
// Usage: vyn_browser_snapshot_bench [rounds] [profile MB]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quorv_ai_agent_vyn/common/system/credential_store.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_pool.hpp"
#include "timing.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace vc = quorv_ai_agent_vyn::common;
namespace mb = quorv_ai_agent_vyn::mcp_os::browser;

namespace {

// Keeps secrets in a map inside this process, keyed by the text of the owner path, so nothing
// written here outlasts the run. Each override takes the mutex, so calls from different threads
// can't collide on the map.
struct MemoryStore : vc::CredentialStore {
    std::mutex mutex;
    std::map<std::string, std::string> items;
    std::optional<std::string> read(const fs::path& owner) override
    {
        std::lock_guard lock(mutex);
        auto it = items.find(owner.string());
        // An owner without an entry gives nullopt, which stays distinct from a stored secret that
        // is empty.
        return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void write(const fs::path& owner, std::string_view secret) override
    {
        std::lock_guard lock(mutex);
        // A second write for the same owner replaces the first. The view is copied, since it
        // doesn't keep the caller's bytes alive.
        items[owner.string()] = std::string(secret);
    }
    void remove(const fs::path& owner) override
    {
        std::lock_guard lock(mutex);
        items.erase(owner.string());
    }
};

// Binds port 0 so the system picks a free one, and writes the number to the path in its first
// argument only once the socket listens: whoever reads a port there can connect. Each answer sets
// 20 cookies that last a day and one session cookie, and its script stores 50 local-storage items
// of 200 characters.
constexpr const char* PAGE_SERVER = R"PY(
import http.server, socketserver, sys
page = b'<script>for (let i = 0; i < 50; i++) localStorage.setItem("k" + i, "v".repeat(200))</script>ok'
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        for i in range(20): self.send_header('Set-Cookie', 'c%d=%s; Max-Age=86400; Path=/' % (i, 'x' * 100))
        self.send_header('Set-Cookie', 'sid=abc; Path=/')
        self.send_header('Content-Length', str(len(page)))
        self.end_headers(); self.wfile.write(page)
    def log_message(self, *a): pass
srv = socketserver.TCPServer(('127.0.0.1', 0), H)
open(sys.argv[1], 'w').write(str(srv.server_address[1]))
srv.serve_forever()
)PY";

// Sorts its own copy, so the caller's order stays. With an even count it takes the upper middle:
// of 4 values, the third smallest. The vector must not be empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Takes both times in seconds and prints milliseconds. A ratio above 1 means ours took longer.
void line(const char* what, double ours, double base, const char* base_name)
{
    std::printf("  %-30s %9.3f ms   %-22s %9.3f ms   ratio %6.2f\n", what, ours * 1e3, base_name, base * 1e3,
                ours / base);
}

// The longest gap between ticks of a 1 ms timer on the loop while `work`
// runs there (or `idle_for` passes).
double longest_stall(vc::EventLoop& loop, const std::function<asio::awaitable<void>()>& work)
{
    return vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<double> {
        auto ex = co_await asio::this_coro::executor;
        bool done = false;
        double longest = 0;
        // The ticker gets its two references as parameters, not captures: parameters live in the
        // coroutine's frame, while captures would vanish with the lambda object. Both refer to
        // locals of the outer coroutine, which must therefore outlive the ticker.
        vc::spawn(ex,
                  [](bool& done, double& longest) -> asio::awaitable<void> {
                      auto last = std::chrono::steady_clock::now();
                      while (!done) {
                          co_await vc::sleep_for(std::chrono::milliseconds(1));
                          const auto now = std::chrono::steady_clock::now();
                          // The gap includes the 1 ms sleep itself, so an idle loop shows a little
                          // over 1 ms, not 0. It is recorded before `done` is tested again, so a
                          // stall reaching to the end of the work still counts.
                          longest = std::max(longest, std::chrono::duration<double>(now - last).count());
                          last = now;
                      }
                  }(done, longest),
                  "ticker");
        // Lets the ticker take its first time stamp before the work starts. Work that never
        // suspends could otherwise finish before the ticker is there to notice.
        co_await vc::sleep_for(std::chrono::milliseconds(20));
        co_await work();
        done = true;
        // Time for the ticker to wake once more, record the last gap and see `done`, before the
        // locals it refers to go away.
        co_await vc::sleep_for(std::chrono::milliseconds(5));
        co_return longest;
    });
}

// Writes four 256 KiB files per megabyte: 300 gives 1200 files over 64 directories. The touch
// comes last, because creating entries in the browser directory would renew the old modification
// time it sets.
void make_profile(const fs::path& root, int megabytes)
{
    const std::string chunk(256 * 1024, 'p');
    for (int i = 0; i < megabytes * 4; ++i) {
        // File 130 lands in directory 2, as 130 % 64 is 2.
        const fs::path file = root / ".plimo/browser/Default/Cache" / std::to_string(i % 64) / std::to_string(i);
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << chunk;
    }
    (void)vc::run({.argv = {"touch", "-d", "@1000000000", (root / ".plimo/browser").string()}});
}

} // namespace

int main(int argc, char** argv)
{
    // At least one round is needed, since median() can't take an empty vector.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
    const int megabytes = argc > 2 ? std::atoi(argv[2]) : 300;
    const fs::path builds = PLIMO_BENCH_BROWSERS_DIR;
    const fs::path dir = fs::temp_directory_path() / ("pbs-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("PLAYWRIGHT_BROWSERS_PATH", builds.c_str(), 1);
    ::setenv("PLIMO_CACHE_DIR", (dir / "cache").c_str(), 1);
    bench_timing::print_machine_load(" before");

    vc::EventLoop loop;
    // Threads start only after the setenv calls above, as changing the environment while another
    // thread reads it is a data race.
    loop.start();
    // Declared before the pool that holds its address, so it is destroyed after it.
    vc::WorkerPool workers(2);
    vc::Process server = vc::Process::spawn(
        {.argv = {"python3", "-c", PAGE_SERVER, (dir / "port").string()}, .out = vc::Stdio::Null, .err = vc::Stdio::Null});
    int port = 0;
    // Polls for up to 10 seconds (400 times 25 ms). A file that is missing or still empty leaves
    // the port at 0, and the loop goes on.
    for (int i = 0; i < 400 && port == 0; ++i) {
        std::ifstream in(dir / "port");
        if (!(in >> port))
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    auto pool = mb::BrowserPool::create({.executor = loop.executor(),
                                         .workers = &workers,
                                         .credentials = std::make_shared<MemoryStore>(),
                                         .key_owner = dir / "key",
                                         .list_workspaces = [&] {
                                             return std::vector<mb::PoolWorkspaceRow>{{"old", (dir / "old").string()}};
                                         }});
    auto browser = vc::run_blocking_on_loop(loop, [&] { return pool->get("bench", dir / "ws"); });
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    // The optional carries the failure text, so an empty one means ready, and only then is the
    // page loaded. That visit creates the cookies and storage items the saves below read.
    auto failure = vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<std::optional<std::string>> {
        auto guard = co_await browser->lock.lock();
        auto answer = co_await browser->ensure_ready();
        if (!answer)
            co_await browser->page()->goto_url(url, std::chrono::seconds(20));
        co_return answer;
    });
    if (failure) {
        std::fprintf(stderr, "%s\n", failure->c_str());
        return 1;
    }

    // --- save -------------------------------------------------------------------------------
    std::vector<double> ours;
    std::vector<double> bare;
    const fs::path plain = dir / "ws/.plimo/browser/plain.json";
    // Save and baseline alternate within a round, so a change in machine load falls on both.
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<void> { co_await browser->save_storage_state(true); });
        ours.push_back(bench_timing::seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<void> {
            auto page = browser->page();
            const json::value cookies = co_await browser->context()->session()->send("Storage.getCookies");
            (void)co_await page->send("Page.getFrameTree");
            // The origin has no trailing slash, unlike `url`.
            const json::value items = co_await page->send(
                "DOMStorage.getDOMStorageItems",
                {{"storageId", {{"securityOrigin", "http://127.0.0.1:" + std::to_string(port)}, {"isLocalStorage", true}}}});
            const std::string text = vc::dumps(json::object{{"cookies", cookies.at("cookies")}, {"origins", items}});
            vc::atomic_write(plain, text, {.keep_mode = vc::KeepMode::No});
        });
        bare.push_back(bench_timing::seconds_since(t0));
    }
    const auto counts = mb::cookie_log_counts(browser->last_good()->at("cookies").as_array());
    std::printf("snapshot save, %zu cookies, %zu bytes sealed, median of %d:\n", counts.first,
                static_cast<std::size_t>(fs::file_size(browser->storage_state_path())), rounds);
    line("save (read, seal, write)", median(ours), median(bare), "bare reads + plain write");

    // --- sweep ------------------------------------------------------------------------------
    vc::run_blocking_on_loop(loop, [&] { return pool->close_all(); });
    make_profile(dir / "old", megabytes);
    auto t0 = std::chrono::steady_clock::now();
    // The time around this call also holds the 25 ms of waits inside longest_stall, so the idle
    // run below lasts slightly longer than the sweep itself.
    const double swept = longest_stall(loop, [&] { return pool->gc_profiles(); });
    const double sweep_time = bench_timing::seconds_since(t0);
    // Checked before the profile is built again below, which would hide whether the sweep had
    // removed it.
    const bool removed = !fs::exists(dir / "old/.plimo/browser");
    // Idles for as long as the sweep took, because a longer window has more chances of a late
    // tick.
    const double idle = longest_stall(loop, [&]() -> asio::awaitable<void> {
        co_await vc::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(sweep_time)));
    });
    make_profile(dir / "old", megabytes);
    const double on_loop = longest_stall(loop, []() -> asio::awaitable<void> { co_return; });
    // The removal never suspends, so the ticker can't run until it ends and the whole of it shows
    // as one gap.
    const double inline_stall = longest_stall(loop, [&]() -> asio::awaitable<void> {
        mb::wipe_profile_dir(dir / "old");
        co_return;
    });
    (void)on_loop;
    std::printf("sweep of a %d MB profile (%s), %.0f ms:\n", megabytes, removed ? "removed" : "NOT removed",
                sweep_time * 1e3);
    line("longest loop stall, sweep", swept, idle, "idle loop");
    line("longest loop stall, on loop", inline_stall, idle, "idle loop");
    bench_timing::print_machine_load(" after");
    // The pool ends with main, on this thread: the loop's thread must be
    // gone by then, or the pool's cancellation walks its task list while a
    // task's end erases from it there.
    browser.reset();
    loop.stop();
    loop.join();
    // The server loops forever, so the wait below would never return without this.
    server.kill_group(SIGKILL);
    (void)server.wait();
    fs::remove_all(dir);
    return 0;
}
