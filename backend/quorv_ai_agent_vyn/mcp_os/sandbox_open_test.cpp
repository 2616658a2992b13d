// Opening beneath the workspace: the same answers as the path check, and no
// open reaching outside the root or into the control directory while a job
// swaps links under it.
#include "quorv_ai_agent_vyn/mcp_os/sandbox.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/files.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"

namespace fs = std::filesystem;
namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace vc = quorv_ai_agent_vyn::common;

namespace {

enum class Way { Openat2, Walk };

std::string way_name(const testing::TestParamInfo<Way>& info)
{
    return info.param == Way::Openat2 ? "Openat2" : "Walk";
}

// The tree of the path check's table: a workspace "w" beside "w2", links
// out of it, into its control directory, inside it, and a loop.
struct SandboxOpen : testing::TestWithParam<Way> {
    process_test::TempDir tmp;
    fs::path root = tmp.path() / "w";
    std::optional<vm::WorkspaceRootScope> bound;

    void SetUp() override
    {
        fs::create_directories(root / "src");
        fs::create_directories(root / ".plimo/meta/chats");
        fs::create_directories(root / "real-docs/sub");
        fs::create_directories(tmp.path() / "w2");
        tmp.write("w/.plimo/env.sh", "export A=1\n");
        tmp.write("w/.plimo/meta/chats/t1.jsonl", "{}\n");
        tmp.write("w/real-docs/readme.md", "# docs\n");
        tmp.write("w/src/a.txt", "a\n");
        tmp.write("w/file.txt", "x\n");
        fs::create_symlink("/etc", root / "link-out");
        fs::create_symlink(root / ".plimo/env.sh", root / "link-env");
        fs::create_symlink("real-docs", root / "docs");
        fs::create_symlink("real-docs/sub", root / "deep");
        fs::create_symlink("docs", root / "chain");
        fs::create_symlink("loop-b", root / "loop-a");
        fs::create_symlink("loop-a", root / "loop-b");
        bound.emplace(root);
        vm::force_open_walk_for_test(GetParam() == Way::Walk);
    }

    void TearDown() override
    {
        vm::force_open_walk_for_test(false);
        bound.reset();
    }
};

struct Identity {
    dev_t dev;
    ino_t ino;
    bool operator==(const Identity&) const = default;
};

// What a call gave, in words that compare across the two functions: the
// identity of the file reached, "missing", or the refusal.
std::string outcome(const std::function<std::optional<Identity>()>& call)
{
    try {
        std::optional<Identity> id = call();
        return id ? "file " + std::to_string(id->dev) + ":" + std::to_string(id->ino) : "missing";
    } catch (const vm::PathSandboxError& e) {
        return std::string("sandbox: ") + e.what();
    } catch (const vc::FileError& e) {
        return e.code().value() == ENOENT ? "missing" : std::string("open: ") + e.code().message();
    } catch (const fs::filesystem_error& e) {
        return "fs: " + e.code().message();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid: ") + e.what();
    }
}

} // namespace

TEST_P(SandboxOpen, GivesTheSameAnswersAsThePathCheck)
{
    const std::string r = root.native();
    const std::vector<std::string> paths = {
        "", "   ", "src/a.txt", " src/a.txt\n", ".", r + "/src/", "~/notes", "../x", "/etc/hosts",
        "a/../../w2", "link-out/hosts", "docs/readme.md", "chain/readme.md", "deep/../readme.md",
        "nothere/../docs/readme.md", "nothere/more/../../docs", "file.txt/x/..", ".plimo",
        "./src/../.plimo/env.sh", "link-env", ".plimo/meta", ".plimo/meta/chats/t1.jsonl", ".plimo/metadata",
        ".plimo/meta/../env.sh", ".plimo-old/x", ".plimo\\x", r + "/.plimo/meta", "../w/.plimo", "loop-a/x",
        std::string("a\0b", 3),
    };
    for (const std::string& path : paths) {
        for (vm::MetaRead meta : {vm::MetaRead::Refuse, vm::MetaRead::Allow}) {
            const std::string checked = outcome([&]() -> std::optional<Identity> {
                const fs::path p = vm::resolve_workspace_path(path, meta);
                struct ::stat st {};
                if (::stat(p.c_str(), &st) != 0)
                    return std::nullopt;
                return Identity{st.st_dev, st.st_ino};
            });
            const std::string opened = outcome([&]() -> std::optional<Identity> {
                vc::UniqueFd fd = vm::open_workspace_path(path, O_RDONLY, 0600, meta);
                struct ::stat st {};
                EXPECT_EQ(::fstat(fd.get(), &st), 0);
                return Identity{st.st_dev, st.st_ino};
            });
            EXPECT_EQ(opened, checked) << "path: " << path << " meta: " << (meta == vm::MetaRead::Allow);
        }
    }
}

TEST_P(SandboxOpen, CreatesFilesBeneathTheRootAndRefusesAControlDirectoryRenamedIntoPlace)
{
    {
        vc::UniqueFd fd = vm::open_workspace_path("src/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0640);
        ASSERT_TRUE(fd);
    }
    EXPECT_TRUE(fs::is_regular_file(root / "src/new.txt"));

    // "store" passes the check as an ordinary folder; then the control
    // directory takes its name, its old name a link to it.
    fs::create_directories(root / "store");
    EXPECT_EQ(vm::resolve_workspace_path("store/env.sh"), root / "store/env.sh");
    fs::remove(root / "store");
    fs::rename(root / ".plimo", root / "store");
    fs::create_directory_symlink("store", root / ".plimo");
    EXPECT_THROW((void)vm::open_workspace_path("store/env.sh", O_RDONLY), vm::PathSandboxError);
    EXPECT_THROW((void)vm::open_workspace_path("store/meta/chats/t1.jsonl", O_RDONLY), vm::PathSandboxError);
    vc::UniqueFd meta = vm::open_workspace_path("store/meta/chats/t1.jsonl", O_RDONLY, 0600, vm::MetaRead::Allow);
    EXPECT_TRUE(meta);
}

// A job in the workspace swaps links as fast as it can while opens run:
// "box" turns between a real directory and links to a directory outside the
// root and to the control directory; "note" between a real file and a link
// to a file outside. An open either fails or reads the file inside.
TEST_P(SandboxOpen, LinksSwappedDuringOpensNeverLeadOutside)
{
    fs::create_directories(tmp.path() / "outside");
    tmp.write("outside/note", "SECRET\n");
    tmp.write("outside/env.sh", "SECRET\n");
    fs::create_directories(root / "box");
    tmp.write("w/box/env.sh", "inside\n");
    tmp.write("w/note", "inside\n");
    // The alternatives, exchanged with the live names atomically, so every
    // state the opens can meet is whole.
    fs::create_directory_symlink(tmp.path() / "outside", root / ".alt-out");
    fs::create_directory_symlink(".plimo", root / ".alt-ctl");
    fs::create_symlink(tmp.path() / "outside/note", root / ".alt-note");
    const std::string box = (root / "box").native();
    const std::string note = (root / "note").native();
    const std::string alt_out = (root / ".alt-out").native();
    const std::string alt_ctl = (root / ".alt-ctl").native();
    const std::string alt_note = (root / ".alt-note").native();

    struct ::stat control_env {};
    ASSERT_EQ(::stat((root / ".plimo/env.sh").c_str(), &control_env), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread job([&] {
        for (int i = 0; i < 2000000 && !stop.load(); ++i) {
            const std::string& alt = i % 2 ? alt_out : alt_ctl;
            if (::renameat2(AT_FDCWD, alt.c_str(), AT_FDCWD, box.c_str(), RENAME_EXCHANGE) == 0)
                ++swaps;
            ::renameat2(AT_FDCWD, alt_note.c_str(), AT_FDCWD, note.c_str(), RENAME_EXCHANGE);
        }
    });
    // Stops the job however the loop below ends.
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& job;
        ~Joiner()
        {
            stop = true;
            job.join();
        }
    } joiner{stop, job};
    int opened = 0;
    int refused = 0;
    for (int i = 0; i < 20000; ++i) {
        for (const char* path : {"box/env.sh", "note"}) {
            try {
                vc::UniqueFd fd = vm::open_workspace_path(path, O_RDONLY);
                char buf[16] = {};
                const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
                ASSERT_GE(n, 0);
                ASSERT_EQ(std::string(buf, static_cast<std::size_t>(n)).find("SECRET"), std::string::npos) << path;
                struct ::stat st {};
                ASSERT_EQ(::fstat(fd.get(), &st), 0);
                ASSERT_NE(st.st_ino, control_env.st_ino) << path;
                ++opened;
            } catch (const vm::PathSandboxError&) {
                ++refused;
            } catch (const vc::FileError&) {
                ++refused;
            } catch (const fs::filesystem_error&) {
                ++refused;  // the check's own walk met a swap (a link gone before readlink)
            }
        }
    }
    stop = true;
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(opened, 0);  // the inside files were reached between swaps
    EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, SandboxOpen, testing::Values(Way::Openat2, Way::Walk), way_name);
