#include "quorv_ai_agent_vyn/mcp_os/documents/atomic_fs.hpp"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/files.hpp"
#include "quorv_ai_agent_vyn/common/testing/file_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/ooxml_test_support.hpp"
#include "quorv_ai_agent_vyn/mcp_os/sandbox.hpp"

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
