#!/usr/bin/env python3
"""Fails when the README outgrows its size, a document names a file that is
not in the tree, or docs/testing.md leaves out a test the build registers.

  check_docs.py [SOURCE_ROOT]

The README stays at most 12 KB: what the program is, the two commands, what
works and what does not, a map of docs/; the detail lives in docs/. In the
README and every docs/*.md, a relative link must lead to a file or folder of
the tree; in the README also a path in backticks that starts with one of the
tree's top folders (build outputs, under build/, are not in a fresh clone
and are not checked). docs/testing.md names every test the build's CMake files
register: each add_test's name (of a name built from variables, its fixed
start: `BenchSmoke.<name>` is named as `BenchSmoke`) and each test binary
of plimo_add_tests (`<library>_test`).
"""
import os
import re
import sys

README_LIMIT = 12 * 1024

LINK = re.compile(r"\]\(([^)\s]+)\)")
CODE = re.compile(r"`([^`\s]+)`")
ADD_TEST = re.compile(r"\badd_test\(\s*NAME\s+([A-Za-z0-9_.]+)")
ADD_TESTS = re.compile(r"\bplimo_add_tests\(\s*([A-Za-z0-9_]+)")
TESTS_DOC = os.path.join("docs", "testing.md")
SKIPPED = {"build", "deps", "node_modules"}


def top_folders(root):
    return {
        name
        for name in os.listdir(root)
        if os.path.isdir(os.path.join(root, name)) and not name.startswith(".") and name not in ("build", "deps")
    }


def missing_links(root, doc, text):
    base = os.path.dirname(doc)
    for number, line in enumerate(text.splitlines(), 1):
        for target in LINK.findall(line):
            if re.match(r"^[a-z]+:", target) or target.startswith("#"):
                continue
            path = target.split("#", 1)[0]
            if path and not os.path.exists(os.path.join(root, base, path)):
                yield number, target


def missing_code_paths(root, text, tops):
    for number, line in enumerate(text.splitlines(), 1):
        for token in CODE.findall(line):
            first = token.split("/", 1)[0]
            if "/" not in token or first not in tops:
                continue
            path = token.rstrip(".,;:")
            if any(c in path for c in "*<>{}$"):
                continue
            if not os.path.exists(os.path.join(root, path)):
                yield number, token


def registered_tests(root):
    """(name, CMake file) of every test the build's CMake files register."""
    found = []
    for folder, dirs, files in os.walk(root, followlinks=True):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED and not d.startswith("."))
        for name in sorted(files):
            if name != "CMakeLists.txt" and not name.endswith(".cmake"):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                text = re.sub(r"#[^\n]*", "", f.read())
            rel = os.path.relpath(path, root)
            found += [(m.rstrip("."), rel) for m in ADD_TEST.findall(text)]
            found += [(m + "_test", rel) for m in ADD_TESTS.findall(text) if m != "lib"]
    return found


def unnamed_tests(root):
    with open(os.path.join(root, TESTS_DOC), encoding="utf-8") as f:
        text = f.read()
    for name, where in registered_tests(root):
        if not re.search(r"(?<![A-Za-z0-9_])" + re.escape(name) + r"(?![A-Za-z0-9_])", text):
            yield name, where


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    faults = []
    readme = os.path.join(root, "README.md")
    size = os.path.getsize(readme)
    if size > README_LIMIT:
        faults.append(f"README.md: {size} bytes, more than {README_LIMIT}: move the detail to docs/")
    docs = ["README.md"] + sorted(
        os.path.join("docs", name) for name in os.listdir(os.path.join(root, "docs")) if name.endswith(".md")
    )
    tops = top_folders(root)
    for doc in docs:
        with open(os.path.join(root, doc), encoding="utf-8") as f:
            text = f.read()
        for number, target in missing_links(root, doc, text):
            faults.append(f"{doc}:{number}: links to {target}, which is not in the tree")
        if doc == "README.md":
            for number, token in missing_code_paths(root, text, tops):
                faults.append(f"{doc}:{number}: names {token}, which is not in the tree")
    for name, where in unnamed_tests(root):
        faults.append(f"{TESTS_DOC}: does not name the test {name} ({where} registers it)")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
