#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/python_oracle.hpp"

namespace fs = std::filesystem;
namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace vc = quorv_ai_agent_vyn::common;
namespace vt = quorv_ai_agent_vyn::common::testing;

namespace {

// A workspace "w" beside a sibling "w2" (a prefix of the root's name must not
// count as inside), with the links the checks are about:
//   link-out -> /etc, link-env -> <root>/.plimo/env.sh (absolute),
//   docs -> real-docs (relative), deep -> real-docs/sub, chain -> docs,
//   loop-a -> loop-b -> loop-a.
struct SandboxTree : testing::Test {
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
        tmp.write("w/real-docs/readme.md", "# docs\n");
        tmp.write("w/file.txt", "x\n");
        fs::create_symlink("/etc", root / "link-out");
        fs::create_symlink(root / ".plimo/env.sh", root / "link-env");
        fs::create_symlink("real-docs", root / "docs");
        fs::create_symlink("real-docs/sub", root / "deep");
        fs::create_symlink("docs", root / "chain");
        fs::create_symlink("loop-b", root / "loop-a");
        fs::create_symlink("loop-a", root / "loop-b");
        bound.emplace(root);
    }

    void TearDown() override { bound.reset(); }
};

// What a resolution gave: the path relative to the tree's parent, or the
// error kind and message.
std::string outcome(const fs::path& tree, const std::function<fs::path()>& call)
{
    try {
        const fs::path p = call();
        const std::string base = tree.native() + "/";
        return p.native().starts_with(base) ? "= " + p.native().substr(base.size()) : "= " + p.native();
    } catch (const vm::PathSandboxError& e) {
        return std::string("sandbox: ") + e.what();
    } catch (const fs::filesystem_error& e) {
        return "fs: " + e.code().message();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid: ") + e.what();
    }
}

} // namespace

TEST_F(SandboxTree, ResolveWorkspacePathTable)
{
    const std::string r = root.native();
    struct Case {
        std::string path;
        vm::MetaRead meta;
        std::string expected;
    };
    const auto allow = vm::MetaRead::Allow;
    const auto refuse = vm::MetaRead::Refuse;
    const std::vector<Case> cases = {
        {"", refuse, "sandbox: empty path"},
        {"   ", allow, "sandbox: empty path"},
        {"\t\n\u3000", refuse, "sandbox: empty path"}, // Unicode white space counts
        {"src/a.txt", refuse, "= w/src/a.txt"},
        {" src/a.txt\n", refuse, "= w/src/a.txt"},
        {".", refuse, "= w"},
        {r + "/src/", refuse, "= w/src"},
        {"~/notes", refuse, "= w/~/notes"},
        {"../x", refuse, "sandbox: path outside workspace: ../x"},
        {"/etc/hosts", refuse, "sandbox: path outside workspace: /etc/hosts"},
        {"a/../../w2", refuse, "sandbox: path outside workspace: a/../../w2"},
        {" ../w2 ", refuse, "sandbox: path outside workspace:  ../w2 "}, // as given, untrimmed
        {"link-out/hosts", refuse, "sandbox: path outside workspace: link-out/hosts"},
        {"docs/readme.md", refuse, "= w/real-docs/readme.md"},
        {"chain/readme.md", refuse, "= w/real-docs/readme.md"},
        // ".." after a link steps up from the link's target.
        {"deep/../readme.md", refuse, "= w/real-docs/readme.md"},
        // A missing component, then "..", then a link that exists again.
        {"nothere/../docs/readme.md", refuse, "= w/real-docs/readme.md"},
        {"nothere/more/../../docs", refuse, "= w/real-docs"},
        {"file.txt/x/..", refuse, "= w/file.txt"},
        {".plimo", allow, "sandbox: protected path: .plimo"},
        {"./src/../.plimo/env.sh", refuse, "sandbox: protected path: .plimo/env.sh"},
        {"link-env", allow, "sandbox: protected path: .plimo/env.sh"},
        {"link-env", refuse, "sandbox: protected path: .plimo/env.sh"},
        {".plimo/meta", allow, "= w/.plimo/meta"},
        {".plimo/meta/chats/t1.jsonl", allow, "= w/.plimo/meta/chats/t1.jsonl"},
        {".plimo/meta/chats/t1.jsonl", refuse, "sandbox: protected path: .plimo/meta/chats/t1.jsonl"},
        {".plimo/metadata", allow, "sandbox: protected path: .plimo/metadata"},
        {".plimo/meta/../env.sh", allow, "sandbox: protected path: .plimo/env.sh"},
        {".plimo-old/x", refuse, "= w/.plimo-old/x"},
        {".plimo\\x", refuse, "sandbox: protected path: .plimo\\x"},
        {r + "/.plimo/meta", allow, "= w/.plimo/meta"},
        // Emptiness, then containment, then protection.
        {"../w/.plimo", refuse, "sandbox: protected path: .plimo"},
        {"loop-a/x", refuse, "fs: Too many levels of symbolic links"},
        {std::string("a\0b", 3), refuse, "invalid: resolve " + r + "/a: embedded null byte"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(tmp.path(), [&] { return vm::resolve_workspace_path(c.path, c.meta); }), c.expected)
            << "path: " << c.path;
    }
}

TEST_F(SandboxTree, IsMetaProtectedTable)
{
    struct Case {
        std::string path;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"", false},
        {"  ", false},
        {"src/a.txt", false},
        {".plimo", true},
        {".plimo/meta/chats/t1.jsonl", true},
        {"link-env", true},
        {"../x", false},
        {"/etc/hosts", false},
        {"link-out/hosts", false},
        {root.native() + "/.plimo/env.sh", true},
        {std::string(".plimo\0", 7), false}, // an invalid value is not protected
    };
    for (const Case& c : cases)
        EXPECT_EQ(vm::is_meta_protected(c.path), c.expected) << "path: " << c.path;
}

TEST_F(SandboxTree, LinkLoopIsNotASandboxError)
{
    try {
        (void)vm::resolve_workspace_path("loop-a");
        FAIL() << "no error";
    } catch (const vm::PathSandboxError& e) {
        FAIL() << "sandbox error: " << e.what();
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    // Not an invalid value either, so it reaches the caller of
    // is_meta_protected too.
    EXPECT_THROW((void)vm::is_meta_protected("loop-b/x"), fs::filesystem_error);
}

TEST(SandboxPredicates, ControlAndMetaTable)
{
    struct Case {
        std::string rel;
        bool control;
        bool meta;
    };
    const std::vector<Case> cases = {
        {".plimo", true, false},
        {"./././.plimo/", true, false},
        {".plimo\\meta\\x", true, true},
        {"  .plimo/meta \t", true, true},
        {"\u2003.plimo/meta/chats\u3000", true, true},
        {".plimo/meta/", true, true},
        {".plimo/metadata", true, false},
        {".plimo-old", false, false},
        {".plimox/y", false, false},
        {".//.plimo", false, false},
        {"/.plimo", false, false},
        {"src/.plimo", false, false},
        {".PLIMO", false, false}, // text alone never folds case
        {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vm::is_control_rel(c.rel), c.control) << "rel: " << c.rel;
        EXPECT_EQ(vm::is_meta_rel(c.rel), c.meta) << "rel: " << c.rel;
    }
}

TEST_F(SandboxTree, ControlDirectoryIsKnownByIdentityNotOnlyByName)
{
    // On a case-sensitive file system ".PLIMO" is a directory of its own.
    fs::create_directories(root / ".PLIMO");
    EXPECT_EQ(vm::resolve_workspace_path(".PLIMO/env.sh"), root / ".PLIMO/env.sh");
    EXPECT_FALSE(vm::is_meta_protected(".PLIMO"));

    // A control directory that is itself a link: what it points to is the
    // control directory, under whatever name.
    fs::rename(root / ".plimo", root / "state");
    fs::create_symlink("state", root / ".plimo");
    EXPECT_EQ(outcome(tmp.path(), [] { return vm::resolve_workspace_path(".plimo/env.sh"); }),
              "sandbox: protected path: state/env.sh");
    EXPECT_EQ(outcome(tmp.path(), [] { return vm::resolve_workspace_path("state"); }),
              "sandbox: protected path: state");
    EXPECT_EQ(outcome(tmp.path(), [] { return vm::resolve_workspace_path("state/meta/chats", vm::MetaRead::Allow); }),
              "= w/state/meta/chats");
    EXPECT_TRUE(vm::is_meta_protected("state/meta/x"));
    EXPECT_TRUE(vm::is_meta_protected("link-env"));
}

TEST_F(SandboxTree, ResolveMatchesPythonPathResolve)
{
    // Random walks over names that exist, are links, are missing or fold;
    // loops are left out: there the two differ on purpose (Python folds
    // "loop/.." lexically once it gives up, this resolution fails).
    const std::vector<std::string> names = {"src", "docs", "deep", "chain", "link-env", "link-out", ".plimo",
                                            "meta", "..", ".", "", "nothere", "file.txt", "real-docs", "sub"};
    std::mt19937 rng(11);
    std::vector<std::string> cases;
    for (int i = 0; i < 400; ++i) {
        std::string p = root.native();
        const int n = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < n; ++k)
            p += "/" + names[rng() % names.size()];
        cases.push_back(p);
    }
    cases.push_back("relative/../src");
    const std::string script = "import os, sys, pathlib\nos.chdir(" + vt::to_hex(root.native()).insert(0, "bytes.fromhex('") +
                               "').decode())\n" + R"(
with open(sys.argv[1]) as f, open(sys.argv[2], 'w') as out:
    for line in f:
        p = bytes.fromhex(line.strip()).decode()
        out.write(str(pathlib.Path(p).resolve()) + '\n')
)";
    const auto expected = vt::run_python_lines(script, cases);
    const fs::path saved = fs::current_path();
    fs::current_path(root);
    std::vector<std::string> actual;
    for (const std::string& c : cases)
        actual.push_back(vm::resolve_nonstrict(c).native());
    fs::current_path(saved);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(actual[i], expected[i]) << "path: " << cases[i];
}

TEST_F(SandboxTree, OneLookupPerExistingComponentAndNonePastAMissingOne)
{
    const fs::path deep = root / "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10";
    fs::create_directories(deep);
    const auto components = static_cast<std::uint64_t>(std::distance(deep.begin(), deep.end())) - 1;

    std::uint64_t before = vm::sandbox_lookup_count();
    EXPECT_EQ(vm::resolve_nonstrict(deep), deep);
    EXPECT_EQ(vm::sandbox_lookup_count() - before, components);

    const auto root_components = static_cast<std::uint64_t>(std::distance(root.begin(), root.end())) - 1;
    before = vm::sandbox_lookup_count();
    EXPECT_EQ(vm::resolve_nonstrict(root / "gone/a/b/c/d"), root / "gone/a/b/c/d");
    EXPECT_EQ(vm::sandbox_lookup_count() - before, root_components + 1);

    // The sandbox adds at most the two lookups of the identity test.
    before = vm::sandbox_lookup_count();
    EXPECT_EQ(vm::resolve_workspace_path("d1/d2/d3/d4/d5/d6/d7/d8/d9/d10"), deep);
    EXPECT_LE(vm::sandbox_lookup_count() - before, components + 2);
}

// ---------------------------------------------------------------------------
// A second name for the control directory, made with a bind mount in a
// private mount namespace (the test re-runs itself under unshare): the same
// situation as ".PLIMO" on a case-insensitive file system.

TEST(SandboxIdentityIntegration, BindMountedControlDirectoryIsProtected)
{
    process_test::TempDir tmp;
    const fs::path root = tmp.path() / "w";
    fs::create_directories(root / ".plimo/meta/chats");
    fs::create_directories(root / ".PLIMO");
    tmp.write("w/.plimo/env.sh", "export A=1\n");

    std::vector<char> self(4096);
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    ASSERT_GT(n, 0);
    const std::string exe(self.data(), static_cast<std::size_t>(n));
    const std::string script = "mount --bind " + vc::shlex_quote((root / ".plimo").native()) + " " +
                               vc::shlex_quote((root / ".PLIMO").native()) + " || exit 77; exec " +
                               vc::shlex_quote(exe) + " --gtest_also_run_disabled_tests" +
                               " --gtest_filter=SandboxIdentityIntegration.DISABLED_InMountNamespace";
    const vc::RunResult probe = vc::run({.argv = {"unshare", "-rm", "true"}});
    if (probe.returncode != 0)
        GTEST_SKIP() << "no private mount namespace here: " << probe.err;
    const vc::RunResult r = vc::run({.argv = {"unshare", "-rm", "sh", "-c", script},
                                     .env = {.set = {{"PLIMO_TEST_BIND_ROOT", root.native()}}}});
    ASSERT_NE(r.returncode, 77) << r.err;
    EXPECT_EQ(r.returncode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// The half that runs in the namespace; disabled so that only the test above
// runs it.
TEST(SandboxIdentityIntegration, DISABLED_InMountNamespace)
{
    const char* root_env = std::getenv("PLIMO_TEST_BIND_ROOT");
    if (root_env == nullptr)
        GTEST_SKIP() << "runs only inside BindMountedControlDirectoryIsProtected";
    const fs::path root(root_env);
    vm::WorkspaceRootScope bound(root);
    EXPECT_EQ(outcome(root, [] { return vm::resolve_workspace_path(".PLIMO/env.sh"); }),
              "sandbox: protected path: .PLIMO/env.sh");
    EXPECT_EQ(outcome(root, [] { return vm::resolve_workspace_path(".PLIMO", vm::MetaRead::Allow); }),
              "sandbox: protected path: .PLIMO");
    // Its meta entry is still the meta subtree.
    EXPECT_EQ(outcome(root, [] { return vm::resolve_workspace_path(".PLIMO/meta/chats", vm::MetaRead::Allow); }),
              "= .PLIMO/meta/chats");
    EXPECT_TRUE(vm::is_meta_protected(".PLIMO/meta"));
    EXPECT_FALSE(vm::is_meta_protected("src"));
}

// --- Opening beneath the root ------------------------------------------------------
//
// The same tree, opened through open_workspace_path with openat2 and with the
// component walk that stands in where the kernel has none.

namespace {

enum class Way { Openat2, Walk };

std::string way_name(const testing::TestParamInfo<Way>& info)
{
    return info.param == Way::Openat2 ? "Openat2" : "Walk";
}

struct SandboxOpen : SandboxTree, testing::WithParamInterface<Way> {
    void SetUp() override
    {
        SandboxTree::SetUp();
        tmp.write("w/.plimo/meta/chats/t1.jsonl", "{}\n");
        tmp.write("w/src/a.txt", "a\n");
        vm::force_open_walk_for_test(GetParam() == Way::Walk);
    }
    void TearDown() override
    {
        vm::force_open_walk_for_test(false);
        SandboxTree::TearDown();
    }
};

struct Identity {
    dev_t dev;
    ino_t ino;
    bool operator==(const Identity&) const = default;
};

// What a call gave, in words that compare across the two functions: the
// identity of the file reached, "missing", or the refusal.
std::string open_outcome(const std::function<std::optional<Identity>()>& call)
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
            const std::string checked = open_outcome([&]() -> std::optional<Identity> {
                const fs::path p = vm::resolve_workspace_path(path, meta);
                struct ::stat st {};
                if (::stat(p.c_str(), &st) != 0)
                    return std::nullopt;
                return Identity{st.st_dev, st.st_ino};
            });
            const std::string opened = open_outcome([&]() -> std::optional<Identity> {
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
