#!/usr/bin/env python3
"""Checks the includes of backend/, desktop/, tools/, bench/ and fuzz/ against
the layering table (backend/layers.txt).

usage: check_layers.py [SOURCE_ROOT]   (default: the repository holding this script)
Prints each include that runs against the table and exits 1 when there is one.
"""
import fnmatch
import os
import re
import sys

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include\s+"([^"]+)"', re.M)
TEST_NAME = re.compile(r'(_test\.cpp|_test_support\.hpp|_test_fixture\.hpp)$')
# The benchmarks and the fuzz targets are test code through and through: they
# stand their subjects up with the tests' helpers.
TEST_TREES = ('bench/', 'fuzz/')
SOURCE = ('.cpp', '.hpp', '.ipp', '.h')
# The folders whose source files the table must place, and the folders the
# builds search for a quoted include (after the including file's own).
CHECKED = ('backend', 'desktop', 'tools', 'bench', 'fuzz')
INCLUDE_ROOTS = ('backend', 'tools', '.', 'bench')


class Tree:
    def __init__(self, folder, reaches, tests_reach):
        self.folder = folder          # relative to the source root, ending in "/"
        self.reaches = reaches        # layers of other trees its code may include
        self.tests_reach = tests_reach  # and those its test code may include besides


class Layer:
    def __init__(self, name, tree, patterns, rank):
        self.name = name
        self.library = name.split('/')[0]
        self.tree = tree
        self.patterns = patterns
        self.rank = rank


def read_table(path):
    trees = [Tree('backend/quorv_ai_agent_vyn/', [], [])]
    layers = []
    rank = -1
    for n, line in enumerate(open(path, encoding='utf-8'), 1):
        line = line.split('#', 1)[0].split()
        if not line:
            continue
        name = line[0]
        if name in ('reaches', 'tests-reach'):
            # The tree's line goes on: more layers it (or its tests) reach.
            if layers and layers[-1].tree is trees[-1]:
                sys.exit(f'{path}:{n}: "{name}" goes on a tree\'s line, before its first layer')
            if len(line) < 2:
                sys.exit(f'{path}:{n}: "{name}" names at least one layer')
            (trees[-1].reaches if name == 'reaches' else trees[-1].tests_reach).extend(line[1:])
            continue
        if name == 'tree':
            if len(line) < 2 or not line[1].endswith('/'):
                sys.exit(f'{path}:{n}: a tree needs its folder, ending in "/"')
            lists = {'reaches': [], 'tests-reach': []}
            current = None
            for word in line[2:]:
                if word in lists:
                    current = lists[word]
                elif current is None:
                    sys.exit(f'{path}:{n}: "{word}": a tree names its folder, then "reaches" or "tests-reach"')
                else:
                    current.append(word)
            if layers and layers[-1].tree is trees[-1]:
                trees.append(Tree(line[1], lists['reaches'], lists['tests-reach']))
            else:  # the first tree's own line (or a tree with no layer yet) is replaced
                trees[-1] = Tree(line[1], lists['reaches'], lists['tests-reach'])
            rank = -1
            continue
        if layers and name == layers[-1].name and len(line) > 1:
            layers[-1].patterns.extend(line[1:])  # the layer goes on from the line before
            continue
        beside = name.startswith('=')
        if beside:
            name = name[1:]
            if not layers or layers[-1].tree is not trees[-1] or layers[-1].library != name.split('/')[0]:
                sys.exit(f'{path}:{n}: a layer beside another needs one of its own library before it')
        else:
            rank += 1
        if len(line) < 2 or not name:
            sys.exit(f'{path}:{n}: a layer needs a name and at least one path')
        if any(layer.name == name for layer in layers):
            sys.exit(f'{path}:{n}: the layer {name} is named twice')
        layers.append(Layer(name, trees[-1], line[1:], rank))
    names = {layer.name for layer in layers}
    for tree in trees:
        for name in tree.reaches + tree.tests_reach:
            if name not in names:
                sys.exit(f'{path}: the tree {tree.folder} reaches {name}, which is no layer')
    return trees, layers


def matches(pattern, rel):
    """Length of `pattern` when it holds `rel`, else 0."""
    if pattern.endswith('/'):
        return len(pattern) if rel.startswith(pattern) else 0
    # "*" stays within one name: the file must sit in the pattern's own folder.
    if os.path.dirname(pattern) != os.path.dirname(rel):
        return 0
    return len(pattern) if fnmatch.fnmatchcase(rel, pattern) else 0


def tree_of(trees, path):
    held = [t for t in trees if path.startswith(t.folder)]
    return max(held, key=lambda t: len(t.folder)) if held else None


KNOWN_LAYERS = {}


def layer_of(trees, layers, path):
    """The layer of `path` (relative to the source root): the longest pattern
    of the tree holding it, or None. Each path is worked out once: a header
    is included from many files."""
    key = (id(layers), path)
    if key not in KNOWN_LAYERS:
        KNOWN_LAYERS[key] = find_layer(trees, layers, path)
    return KNOWN_LAYERS[key]


def find_layer(trees, layers, path):
    tree = tree_of(trees, path)
    if tree is None:
        return None
    rel = path[len(tree.folder):]
    best, best_len = None, 0
    for layer in layers:
        if layer.tree is not tree:
            continue
        for p in layer.patterns:
            got = matches(p, rel)
            if got > best_len:
                best, best_len = layer, got
    return best


def is_test(path):
    return bool(TEST_NAME.search(path)) or '/testing/' in '/' + path or path.startswith(TEST_TREES)


def resolve(root, path, target):
    """The file (relative to the source root) a quoted include names, as the
    builds find it: beside the including file first, then in the include
    folders. None for a file that is not in the tree (a generated one)."""
    for base in (os.path.dirname(path),) + INCLUDE_ROOTS:
        candidate = os.path.normpath(os.path.join(base, target))
        if not candidate.startswith('..') and os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def check_include(layers, libraries, path, own, line, target, other):
    """The fault of one include of the file `path` (layer `own`) of `target`
    (layer `other`), or None."""
    where = f'{path}:{line}'
    if other.tree is not own.tree:
        reach = own.tree.reaches + (own.tree.tests_reach if is_test(path) else [])
        if other.name in reach:
            if is_test(target) and not is_test(path):
                return f'{where}: production code includes the test code {target}'
            return None
        kind = 'test code of ' if is_test(path) else ''
        return (f'{where}: {kind}{own.name} includes {target} of {other.name}, which the tree '
                f'{own.tree.folder} does not reach')
    target = target[len(own.tree.folder):]  # within a tree, named as in its table
    if is_test(path):
        order = libraries[id(own.tree)]
        if order.index(other.library) > order.index(own.library):
            return f'{where}: test code of {own.library} includes {target} of the higher library {other.library}'
        return None
    if is_test(target):
        return f'{where}: production code includes the test code {target}'
    if other.rank > own.rank:
        return f'{where}: {own.name} includes {target} of the higher layer {other.name}'
    if other is not own and other.rank == own.rank:
        return f'{where}: {own.name} includes {target} of the layer {other.name} beside it'
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
    trees, layers = read_table(os.path.join(root, 'backend', 'layers.txt'))
    libraries = {}  # per tree, its libraries in the order they are linked
    for layer in layers:
        order = libraries.setdefault(id(layer.tree), [])
        if layer.library not in order:
            order.append(layer.library)
    faults = []
    for top in CHECKED:
        for folder, dirs, files in sorted(os.walk(os.path.join(root, top))):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE):
                    continue
                path = os.path.relpath(os.path.join(folder, name), root)
                own = layer_of(trees, layers, path)
                if own is None:
                    faults.append(f'{path}: in no layer of backend/layers.txt')
                    continue
                text = open(os.path.join(folder, name), encoding='utf-8', errors='replace').read()
                for m in INCLUDE.finditer(text):
                    target = resolve(root, path, m.group(1))
                    if target is None:
                        continue
                    line = text.count('\n', 0, m.start()) + 1
                    other = layer_of(trees, layers, target)
                    if other is None:
                        faults.append(f'{path}:{line}: includes {target}, which is in no layer')
                        continue
                    fault = check_include(layers, libraries, path, own, line, target, other)
                    if fault:
                        faults.append(fault)
    for f in faults:
        print(f)
    if faults:
        print(f'{len(faults)} fault(s) against the layering (backend/layers.txt)')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
