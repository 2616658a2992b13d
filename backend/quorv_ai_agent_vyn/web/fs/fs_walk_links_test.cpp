// The path search and the tree while the workspace's folders are swapped for
// links: the walks never list a place outside the workspace (or inside its
// meta subtree), however the links come and go.
#include "quorv_ai_agent_vyn/web/fs/fs_api.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::testing::spit;
using Handler = asio::awaitable<Response> (*)(Request&);

// Every name outside the workspace carries this mark, and no name inside it
// does, so an answer that holds it has listed a place outside.
constexpr std::string_view OUTSIDE_MARK = "elsewhere";

// A workspace "ws" named by its binding (no focused or fallback workspace
// is involved) and, beside it, a folder outside it.
class FsWalkLinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = tmp_.path() / "ws";
        outside_ = tmp_.path() / "out";
        for (int i = 0; i < 10; ++i) {
            spit(outside_ / ("elsewhere_" + std::to_string(i)), "x");
            spit(root_ / "swap" / ("inside_" + std::to_string(i)), "x");
        }
        spit(outside_ / "elsewhere_dir/elsewhere_deep", "x");
        spit(root_ / "swap/inner/inside_deep", "x");
        binding_ = mcp_os::WorkspaceBinding{.local_root = root_};
    }

    // Each handler asked `times` times with its query, in turn, on one loop
    // whose blocking work runs on two workers; the answers in order.
    std::vector<std::vector<Response>> ask(const std::vector<std::pair<Handler, std::string>>& askers, int times)
    {
        asio::io_context ioc;
        common::WorkerPool pool(2);
        std::vector<std::vector<Response>> answers(askers.size());
        std::vector<std::future<void>> done;
        for (std::size_t i = 0; i < askers.size(); ++i) {
            auto run = [](Handler handler, std::string query, int n, common::WorkerPool& workers,
                          std::vector<Response>& out) -> asio::awaitable<void> {
                for (int k = 0; k < n; ++k) {
                    Request request;
                    request.raw_query = query;
                    request.loop = co_await asio::this_coro::executor;
                    request.workers = &workers;
                    try {
                        out.push_back(co_await handler(request));
                    } catch (const std::exception& e) {
                        // What the web shell answers for a failure the route leaves to it.
                        out.push_back(Response::json_error(e.what(), 500));
                    }
                }
            };
            auto asking = run(askers[i].first, askers[i].second, times, pool, answers[i]);
            done.push_back(asio::co_spawn(ioc, mcp_os::with_workspace_binding(binding_, std::move(asking)),
                                          asio::use_future));
        }
        ioc.run();
        for (std::future<void>& f : done)
            f.get();
        return answers;
    }

    process_test::TempDir tmp_;
    fs::path root_;
    fs::path outside_;
    mcp_os::WorkspaceBinding binding_;
};

TEST_F(FsWalkLinks, AFolderSwappedForALinkOutsideIsNeverListed)
{
    // Folders read before "swap", so that the search's walk holds "swap" in
    // its queue a while between reading the root and opening it.
    for (int d = 0; d < 8; ++d) {
        for (int f = 0; f < 20; ++f)
            spit(root_ / ("d0" + std::to_string(d)) / ("f" + std::to_string(f)), "x");
    }
    fs::create_directory_symlink(outside_, root_ / "swap.link");

    // Each exchange is one rename: "swap" is the folder or the link, never
    // missing. The swapper stops when the requests are done, or at its bound.
    constexpr int MAX_SWAPS = 200000;
    std::atomic<bool> requests_done{false};
    std::atomic<int> swaps{0};
    std::atomic<int> swap_error{0};
    const std::string a = (root_ / "swap").string();
    const std::string b = (root_ / "swap.link").string();
    std::thread swapper([&] {
        for (int i = 0; i < MAX_SWAPS && !requests_done.load(); ++i) {
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
                swap_error = errno;
                return;
            }
            swaps.fetch_add(1);
        }
    });
    std::vector<std::vector<Response>> answers;
    try {
        // A query that matches only the outside names (and is not the mark
        // itself, which the answer echoes).
        answers = ask({{handle_search, "q=ELSEW&limit=80"},
                       {handle_search, "q=&limit=80"},
                       {handle_tree, "path=swap"}},
                      300);
    } catch (...) {
        requests_done = true;
        swapper.join();
        throw;
    }
    requests_done = true;
    swapper.join();
    ASSERT_EQ(swap_error.load(), 0) << std::strerror(swap_error.load());
    EXPECT_GT(swaps.load(), 0);

    int leaks = 0;
    std::string first_leak;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        for (const Response& r : answers[i]) {
            // The search skips what it cannot open. The tree answers the
            // folder, or refuses it (a link at the check), or finds it gone
            // (a link at the open, or a swap in the middle of the check).
            if (i < 2)
                EXPECT_EQ(r.status, 200) << r.body;
            if (r.body.find(OUTSIDE_MARK) != std::string::npos && leaks++ == 0)
                first_leak = r.body;
        }
    }
    EXPECT_EQ(leaks, 0) << "first: " << first_leak;
}

TEST_F(FsWalkLinks, ALinkToTheControlDirectoryDoesNotLeadIntoItsMeta)
{
    spit(root_ / ".plimo/meta/chat.json", "{}");
    spit(root_ / ".plimo/notes.txt", "x");
    fs::create_directory_symlink(".plimo", root_ / "ctl");
    fs::create_directory_symlink("swap", root_ / "again");
    fs::create_directory_symlink(outside_, root_ / "away");

    const mcp_os::WorkspaceBindingScope scope(binding_);
    std::vector<std::string> paths;
    const json::object found = search_paths("", true, SEARCH_MAX_LIMIT);
    for (const json::value& item : found.at("items").as_array())
        paths.emplace_back(item.as_object().at("path").as_string());
    const auto offered = [&](std::string_view p) { return std::find(paths.begin(), paths.end(), p) != paths.end(); };
    // Links inside the workspace are entered; the link out is offered only.
    EXPECT_TRUE(offered("ctl/notes.txt"));
    EXPECT_TRUE(offered("again/inner/inside_deep"));
    EXPECT_TRUE(offered("away"));
    for (const std::string& p : paths) {
        EXPECT_FALSE(p.starts_with(".plimo/meta") || p.starts_with("ctl/meta")) << p;
        EXPECT_FALSE(p.starts_with("away/")) << p;
    }
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
