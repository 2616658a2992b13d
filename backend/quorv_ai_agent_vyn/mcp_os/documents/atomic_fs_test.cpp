#include "quorv_ai_agent_vyn/mcp_os/documents/atomic_fs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/ooxml_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace vc = quorv_ai_agent_vyn::common;
namespace fs = std::filesystem;
using vc::testing::slurp;
using vc::testing::spit;

namespace {

mode_t mode_of(const fs::path& p)
{
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
}

struct AtomicFsTest : testing::Test {
    process_test::TempDir dir;
};

} // namespace

TEST_F(AtomicFsTest, EmptyDataLinkTargetAndLongNames)
{
    const fs::path empty = dir.path() / "empty.txt";
    spit(empty, "old");
    vm::atomic_write_bytes(empty, "");
    EXPECT_TRUE(fs::is_regular_file(empty));
    EXPECT_EQ(fs::file_size(empty), 0u);

    // A link at the target is itself replaced; what it pointed at stays.
    const fs::path pointee = dir.path() / "pointee.txt";
    spit(pointee, "keep me");
    const fs::path link = dir.path() / "link.txt";
    fs::create_symlink(pointee, link);
    vm::atomic_write_bytes(link, "new");
    EXPECT_TRUE(S_ISREG(mode_of(link)));
    EXPECT_EQ(slurp(link), "new");
    EXPECT_EQ(slurp(pointee), "keep me");

    // The name fits, its temporary (14 characters longer) does not.
    const fs::path long_name = dir.path() / std::string(250, 'n');
    EXPECT_THROW(vm::atomic_write_bytes(long_name, "x"), vc::FileError);
    EXPECT_FALSE(fs::exists(long_name));
    EXPECT_TRUE(ooxml_test::leftover_temporaries(dir.path()).empty());
}

TEST_F(AtomicFsTest, ConcurrentWritersLeaveOneWholeContent)
{
    const fs::path target = dir.path() / "shared.bin";
    const std::string a(256 * 1024, 'a');
    const std::string b(256 * 1024, 'b');
    std::atomic<bool> torn{false};
    {
        std::jthread reader([&] {
            for (int i = 0; i < 200; ++i) {
                std::error_code ec;
                if (!fs::exists(target, ec))
                    continue;
                const std::string seen = slurp(target);
                if (seen != a && seen != b)
                    torn = true;
            }
        });
        std::jthread first([&] { for (int i = 0; i < 20; ++i) vm::atomic_write_bytes(target, a); });
        std::jthread second([&] { for (int i = 0; i < 20; ++i) vm::atomic_write_bytes(target, b); });
    }
    EXPECT_FALSE(torn);
    const std::string last = slurp(target);
    EXPECT_TRUE(last == a || last == b);
    EXPECT_TRUE(ooxml_test::leftover_temporaries(dir.path()).empty());
}

TEST_F(AtomicFsTest, DocumentSaveKeepsModeAndStaysBeneathTheRoot)
{
    const fs::path root = dir.path() / "ws";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(root / "docs");
    fs::create_directories(outside);
    const vm::WorkspaceRootScope scope(root);

    for (const mode_t mode : {mode_t{0755}, mode_t{0640}}) {
        const fs::path doc = root / "docs" / "a.docx";
        spit(doc, "old");
        ASSERT_EQ(::chmod(doc.c_str(), mode), 0);
        EXPECT_EQ(vm::read_workspace_document(doc), "old");
        vm::save_workspace_document(doc, "new bytes");
        EXPECT_EQ(slurp(doc), "new bytes");
        EXPECT_EQ(mode_of(doc) & 07777, mode);
    }
    EXPECT_TRUE(ooxml_test::leftover_temporaries(root / "docs").empty());

    // The folder is swapped for a link to a folder outside after the path
    // was resolved: the save is refused (the link is met beneath the root)
    // and nothing lands outside.
    const fs::path resolved = vm::resolve_workspace_path("docs/a.docx");
    fs::rename(root / "docs", root / "docs-moved");
    fs::create_directory_symlink(outside, root / "docs");
    EXPECT_ANY_THROW(vm::save_workspace_document(resolved, "escaped"));
    EXPECT_ANY_THROW((void)vm::read_workspace_document(resolved));
    EXPECT_TRUE(fs::is_empty(outside));
}

// A save killed before its rename leaves its temporary beside the target;
// the next save of that target (in a later process) removes it, and
// nothing that is not such a leftover.
TEST_F(AtomicFsTest, TheNextSaveRemovesWhatAKilledSaveOfTheSameTargetLeft)
{
    const fs::path root = dir.path() / "ws";
    fs::create_directories(root);
    const vm::WorkspaceRootScope scope(root);
    const fs::path doc = root / "a.docx";
    spit(doc, "old");

    // A writer killed half-way through its save, as kill -9 would stop it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const vc::UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        vc::atomic_write_at(folder.get(), root, "a.docx", [](int fd, const fs::path& tmp) {
            vc::write_all_fd(fd, std::string(1 << 20, 'x'), tmp);
            ::kill(::getpid(), SIGKILL);
        });
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::vector<std::string> left = ooxml_test::leftover_temporaries(root);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(slurp(doc), "old");

    // Made before this process began, as the next backend finds them.
    const auto made_earlier = [](const fs::path& p) {
        const timespec times[2] = {{.tv_sec = 1000000000, .tv_nsec = 0}, {.tv_sec = 1000000000, .tv_nsec = 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
    };
    made_earlier(root / left[0]);
    const std::string killed = left[0];
    const std::vector<std::string> kept = {
        ".a.docx.abcdefgh.tmp",  // a save of this process, still under way
        ".a.docx.abc.tmp",       // not the writers' name
        "a.docx.abcdefgh.tmp",
        ".b.docx.abcdefgh.tmp",  // another file's
        ".a.docx.ABCDEFGH.tmp",
    };
    for (const auto& name : kept) spit(root / name, "user's");
    for (std::size_t i = 1; i < kept.size(); ++i) made_earlier(root / kept[i]);
    fs::create_symlink(root / "a.docx", root / ".a.docx.linklink.tmp");
    fs::create_directory(root / ".a.docx.foldered.tmp");
    made_earlier(root / ".a.docx.linklink.tmp");
    made_earlier(root / ".a.docx.foldered.tmp");

    vm::save_workspace_document(doc, "new");
    EXPECT_EQ(slurp(doc), "new");
    EXPECT_FALSE(fs::exists(root / killed));
    for (const auto& name : kept) EXPECT_EQ(slurp(root / name), "user's") << name;
    EXPECT_TRUE(fs::is_symlink(root / ".a.docx.linklink.tmp"));
    EXPECT_TRUE(fs::is_directory(root / ".a.docx.foldered.tmp"));
}

// Saves killed at any point leave the file old or new, whole; the next start
// of the workspace clears what they left, and only that: another
// workspace's record stays for its own start.
TEST_F(AtomicFsTest, TheStartOfTheWorkspaceClearsWhatKilledSavesLeft)
{
    const fs::path root = dir.path() / "ws";
    const fs::path folder = root / "sub";
    fs::create_directories(folder);
    const fs::path state = dir.path() / "state";
    const vc::testing::ScopedEnv data_dir("PLIMO_DATA_DIR", state.string());
    const fs::path records = state / "saves-under-way";
    const fs::path doc = folder / "book.xlsx";
    const std::string old_bytes(4 << 20, 'o');
    const std::string new_bytes(6 << 20, 'n');
    spit(doc, old_bytes);

    // Children saving over and over, each killed after a growing delay,
    // until some were stopped mid-save (bounded: at most 60 children).
    std::size_t killed_mid_save = 0;
    for (int attempt = 0; attempt < 60 && killed_mid_save < 3; ++attempt) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const vm::WorkspaceRootScope scope(root);
            for (int i = 0; i < 1000; ++i)
                vm::save_workspace_document(doc, i % 2 == 0 ? new_bytes : old_bytes);
            ::_exit(0);
        }
        ::usleep(static_cast<useconds_t>(500 + (attempt % 12) * 1500));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const std::string now = slurp(doc);
        EXPECT_TRUE(now == old_bytes || now == new_bytes) << "attempt " << attempt << ": " << now.size() << " bytes";
        killed_mid_save = ooxml_test::leftover_temporaries(folder).size();
    }
    ASSERT_GE(killed_mid_save, 1u);

    // Another workspace's record, and one whose folder is gone.
    const auto record = [&](const std::string& name, const fs::path& target) { spit(records / name, target.string()); };
    record("1-other", dir.path() / "other" / "deck.pptx");
    record("1-gone", root / "gone" / "memo.docx");
    // The next run of the backend finds all of it older than itself.
    for (const fs::path& where : {folder, records}) {
        for (const auto& e : fs::directory_iterator(where)) {
            const timespec times[2] = {{.tv_sec = 1000000000, .tv_nsec = 0}, {.tv_sec = 1000000000, .tv_nsec = 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << e.path();
        }
    }
    spit(folder / ".book.xlsx.abc.tmp", "user's"); // not the writers' name

    vm::remove_unfinished_saves(root);
    EXPECT_EQ(ooxml_test::leftover_temporaries(folder), (std::vector<std::string>{".book.xlsx.abc.tmp"}));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(records))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, (std::vector<std::string>{"1-other"}));
    const std::string now = slurp(doc);
    EXPECT_TRUE(now == old_bytes || now == new_bytes);
}
