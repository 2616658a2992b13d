#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_path.hpp"

#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/python_oracle.hpp"

namespace {

using quorv_ai_agent_vyn::mcp_os::is_remote_meta_protected;
using quorv_ai_agent_vyn::mcp_os::remote_join;
using quorv_ai_agent_vyn::mcp_os::remote_normpath;
using quorv_ai_agent_vyn::mcp_os::remote_relpath;
using quorv_ai_agent_vyn::mcp_os::RemotePathError;
using quorv_ai_agent_vyn::mcp_os::resolve_remote_path;
namespace oracle = quorv_ai_agent_vyn::common::testing;

enum class Op { Normpath, Join, Relpath };

struct Case {
    Op op;
    std::string a; // path, or root for join
    std::string b; // root for relpath, rel for join
    std::optional<std::string> want;
};

std::optional<std::string> apply(const Case& c)
{
    switch (c.op) {
    case Op::Normpath:
        return remote_normpath(c.a);
    case Op::Join:
        return remote_join(c.a, c.b);
    case Op::Relpath:
        return remote_relpath(c.a, c.b);
    }
    return std::nullopt;
}

TEST(RemotePath, EdgeCases)
{
    const std::vector<Case> cases = {
        {Op::Normpath, "", "", "/"},
        {Op::Normpath, "   ", "", "/"},
        {Op::Normpath, "/", "", "/"},
        {Op::Normpath, "//", "", "/"},
        {Op::Normpath, "..", "", "/"},
        {Op::Normpath, "/home/u/", "", "/home/u"},
        {Op::Normpath, "home/u", "", "/home/u"},
        {Op::Normpath, "/a/./b/../c", "", "/a/c"},
        {Op::Normpath, "/../a", "", "/a"},
        {Op::Normpath, "a/../../b", "", "/b"},
        {Op::Normpath, "/a//b///c/", "", "/a/b/c"},
        {Op::Normpath, "  /srv/app  ", "", "/srv/app"},
        {Op::Normpath, "/srv/my app/", "", "/srv/my app"},
        {Op::Normpath, "~/proj", "", "/~/proj"},
        // Unicode white space is trimmed at the ends (NBSP, LINE SEPARATOR,
        // the ASCII separators \x1c..\x1f) but kept inside a segment.
        {Op::Normpath, "\xc2\xa0/a b/\x1c\xe2\x80\xa8", "", "/a b"},
        {Op::Normpath, "/a/ /b", "", "/a/ /b"},
        // Bytes that are not UTF-8 are ordinary name bytes.
        {Op::Normpath, "/a/\xff\xfe/./..x", "", "/a/\xff\xfe/..x"},
        {Op::Join, "/srv/app", "src/main.c", "/srv/app/src/main.c"},
        {Op::Join, "/srv/app", "", "/srv/app"},
        {Op::Join, "/srv/app/", "../etc", "/srv/etc"},
        {Op::Join, "/srv/app", "/etc/hosts", "/etc/hosts"},
        {Op::Join, "/", "a", "/a"},
        {Op::Join, "", "a", "/a"},
        {Op::Join, "/srv/app", "./b/../c/", "/srv/app/c"},
        {Op::Join, "srv/app", "x", "/srv/app/x"},
        // Only a "/" as the very first character makes rel absolute.
        {Op::Join, "/srv/app", " /etc", "/srv/app/ /etc"},
        {Op::Join, "/srv/app", "   ", "/srv/app"},
        {Op::Relpath, "/srv/app/src/a.c", "/srv/app", "src/a.c"},
        {Op::Relpath, "/srv/app", "/srv/app/", ""},
        {Op::Relpath, "/srv/application", "/srv/app", std::nullopt},
        {Op::Relpath, "/srv", "/srv/app", std::nullopt},
        {Op::Relpath, "/srv/app/../etc", "/srv/app", std::nullopt},
        {Op::Relpath, "srv/app/a", "/srv/app", "a"},
        {Op::Relpath, "/x/y", "/", "x/y"},
        {Op::Relpath, "/", "/", ""},
        {Op::Relpath, "/x", "", "x"},
        {Op::Relpath, "/", "/srv", std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(apply(c), c.want) << "row " << i << ": '" << c.a << "', '" << c.b << "'";
    }
}

// The same algorithm written with Python's own str.strip and str.split on
// text decoded with surrogateescape; lines are hex, "-" stands for None.
constexpr const char* kPythonModel = R"PY(
import sys

def normpath(p):
    p = (p or "/").strip() or "/"
    kept = []
    for piece in p.split("/"):
        if piece in ("", "."):
            continue
        if piece == "..":
            if kept:
                kept.pop()
            continue
        kept.append(piece)
    return "/" + "/".join(kept)

def join(root, rel):
    r = normpath(root)
    if not rel:
        return r
    if rel.startswith("/"):
        return normpath(rel)
    return normpath(r.rstrip("/") + "/" + rel)

def relpath(path, root):
    p = normpath(path)
    r = normpath(root).rstrip("/")
    if p == r:
        return ""
    if not p.startswith(r + "/"):
        return None
    return p[len(r) + 1:]

def text(h):
    return bytes.fromhex(h).decode("utf-8", "surrogateescape")

def hexed(s):
    return "-" if s is None else s.encode("utf-8", "surrogateescape").hex()

lines = open(sys.argv[1]).read().split("\n")[:-1]
with open(sys.argv[2], "w") as out:
    for i in range(0, len(lines), 2):
        a, b = text(lines[i]), text(lines[i + 1])
        out.write(" ".join([hexed(normpath(a)), hexed(join(a, b)), hexed(relpath(a, b))]) + "\n")
)PY";

TEST(RemotePath, AgreesWithPythonModelOnRandomPaths)
{
    const std::vector<std::string> atoms = {
        "/", "/", "/", ".", "..", "a", "bc", " ", "\t", "\n", "~", "\\", "\xc2\xa0",
        "\xe2\x80\xa8", "\x1c", "\xc2\x85", "\xe3\x80\x80", "\xff", "\xc3", "\xe2\x80",
        "\xc3\xa9", std::string(1, '\0'), "app", "application"};
    std::mt19937 rng(20240605);
    std::uniform_int_distribution<std::size_t> pick(0, atoms.size() - 1);
    std::uniform_int_distribution<int> length(0, 8);
    const auto random_path = [&] {
        std::string s;
        for (int n = length(rng); n > 0; --n)
            s += atoms[pick(rng)];
        return s;
    };

    constexpr int kPairs = 3000;
    std::vector<std::string> inputs;
    for (int i = 0; i < kPairs; ++i) {
        std::string a = random_path();
        // Every fourth root is a prefix of the path, so that containment is
        // often true.
        std::string b = (i % 4 == 0) ? a.substr(0, a.size() / 2) : random_path();
        inputs.push_back(std::move(a));
        inputs.push_back(std::move(b));
    }
    const std::vector<std::string> got = oracle::run_python_lines(kPythonModel, inputs);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kPairs));

    const auto hexed = [](const std::optional<std::string>& s) {
        return s ? oracle::to_hex(*s) : std::string("-");
    };
    for (int i = 0; i < kPairs; ++i) {
        const std::string& a = inputs[2 * i];
        const std::string& b = inputs[2 * i + 1];
        const std::string mine =
            hexed(remote_normpath(a)) + " " + hexed(remote_join(a, b)) + " " + hexed(remote_relpath(a, b));
        ASSERT_EQ(mine, got[i]) << "pair " << i << ": " << oracle::to_hex(a) << " / " << oracle::to_hex(b);
    }
}

// --- Resolution inside a remote root ---------------------------------------------

TEST(RemotePath, ResolvesInsideTheRootByTextAlone)
{
    using quorv_ai_agent_vyn::mcp_os::MetaRead;
    struct Case {
        std::string path;
        MetaRead meta;
        std::string want;  // the path, or the error's message
    } cases[] = {
        {"src/main.c", MetaRead::Refuse, "/home/u/repo/src/main.c"},
        {"  ./src//a/../b.txt  ", MetaRead::Allow, "/home/u/repo/src/b.txt"},
        {".", MetaRead::Refuse, "/home/u/repo"},
        {"/home/u/repo/", MetaRead::Refuse, "/home/u/repo"},
        {"/home/u/repo/a/../../repo/b", MetaRead::Refuse, "/home/u/repo/b"},
        {"", MetaRead::Refuse, "empty path"},
        {"   ", MetaRead::Allow, "empty path"},
        {"../other", MetaRead::Allow, "path outside workspace: ../other"},
        {" /etc/hosts ", MetaRead::Refuse, "path outside workspace:  /etc/hosts "},
        {"/home/u/repo2/x", MetaRead::Refuse, "path outside workspace: /home/u/repo2/x"},
        {".plimo", MetaRead::Allow, "protected path: .plimo"},
        {".plimo/env.sh", MetaRead::Allow, "protected path: .plimo/env.sh"},
        {".plimo/meta/chats/t1.jsonl", MetaRead::Refuse, "protected path: .plimo/meta/chats/t1.jsonl"},
        {".plimo/meta/chats/t1.jsonl", MetaRead::Allow, "/home/u/repo/.plimo/meta/chats/t1.jsonl"},
        {"/home/u/repo/.plimo/meta", MetaRead::Allow, "/home/u/repo/.plimo/meta"},
        {"sub/.plimo/x", MetaRead::Refuse, "/home/u/repo/sub/.plimo/x"},
        {".plimox/a", MetaRead::Refuse, "/home/u/repo/.plimox/a"},
        {".plimo\\x", MetaRead::Allow, "protected path: .plimo\\x"},
        {"a/../.plimo/meta/x", MetaRead::Refuse, "protected path: .plimo/meta/x"},
    };
    for (const char* root : {"/home/u/repo", "/home/u/repo/", "//home/./u//repo/."}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(root) + " | " + c.path);
            std::string got;
            try {
                got = resolve_remote_path(root, c.path, c.meta);
            } catch (const RemotePathError& e) {
                got = e.what();
            }
            EXPECT_EQ(got, c.want);
            if (c.meta == MetaRead::Refuse) {
                EXPECT_EQ(is_remote_meta_protected(root, c.path), got.front() != '/');
            }
        }
    }
    EXPECT_EQ(resolve_remote_path("/", "a/b"), "/a/b");
    EXPECT_THROW((void)resolve_remote_path("/", ".plimo/meta/x"), RemotePathError);
}

} // namespace
