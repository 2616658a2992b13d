#!/usr/bin/env python3
"""Checks the backend's includes against its layering table (backend/layers.txt).

usage: check_layers.py [SOURCE_ROOT]   (default: the repository holding this script)
Prints each include that runs against the table and exits 1 when there is one.
"""
import fnmatch
import os
import re
import sys

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include\s+"quorv_ai_agent_vyn/([^"]+)"', re.M)
TEST_NAME = re.compile(r'(_test\.cpp|_test_support\.hpp|_test_fixture\.hpp)$')


def read_table(path):
    layers = []  # (name, library, [patterns], rank)
    rank = -1
    for n, line in enumerate(open(path, encoding='utf-8'), 1):
        line = line.split('#', 1)[0].split()
        if not line:
            continue
        name = line[0]
        if layers and name == layers[-1][0] and len(line) > 1:
            layers[-1][2].extend(line[1:])  # the layer goes on from the line before
            continue
        beside = name.startswith('=')
        if beside:
            name = name[1:]
            if not layers or layers[-1][1] != name.split('/')[0]:
                sys.exit(f'{path}:{n}: a layer beside another needs one of its own library before it')
        else:
            rank += 1
        if len(line) < 2 or not name:
            sys.exit(f'{path}:{n}: a layer needs a name and at least one path')
        layers.append((name, name.split('/')[0], line[1:], rank))
    return layers


def matches(pattern, rel):
    """Length of `pattern` when it holds `rel`, else 0."""
    if pattern.endswith('/'):
        return len(pattern) if rel.startswith(pattern) else 0
    # "*" stays within one name: the file must sit in the pattern's own folder.
    if os.path.dirname(pattern) != os.path.dirname(rel):
        return 0
    return len(pattern) if fnmatch.fnmatchcase(rel, pattern) else 0


def layer_of(layers, rel):
    best, best_len = None, 0
    for index, (_, _, patterns, _) in enumerate(layers):
        for p in patterns:
            got = matches(p, rel)
            if got > best_len:
                best, best_len = index, got
    return best


def is_test(rel):
    return bool(TEST_NAME.search(rel)) or '/testing/' in '/' + rel


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
    table = os.path.join(root, 'backend', 'layers.txt')
    base = os.path.join(root, 'backend', 'quorv_ai_agent_vyn')
    layers = read_table(table)
    libraries = []
    for _, lib, _, _ in layers:
        if lib not in libraries:
            libraries.append(lib)
    faults = []
    for folder, _, files in sorted(os.walk(base)):
        for name in sorted(files):
            if not name.endswith(('.cpp', '.hpp')):
                continue
            rel = os.path.relpath(os.path.join(folder, name), base)
            own = layer_of(layers, rel)
            if own is None:
                faults.append(f'{rel}: in no layer of backend/layers.txt')
                continue
            own_lib = libraries.index(layers[own][1])
            text = open(os.path.join(folder, name), encoding='utf-8', errors='replace').read()
            for m in INCLUDE.finditer(text):
                target = m.group(1)
                line = text.count('\n', 0, m.start()) + 1
                other = layer_of(layers, target)
                if other is None:
                    if os.path.exists(os.path.join(base, target)):
                        faults.append(f'{rel}:{line}: includes {target}, which is in no layer')
                    continue
                if is_test(rel):
                    if libraries.index(layers[other][1]) > own_lib:
                        faults.append(f'{rel}:{line}: test code of {layers[own][1]} includes {target} '
                                      f'of the higher library {layers[other][1]}')
                    continue
                if is_test(target):
                    faults.append(f'{rel}:{line}: production code includes the test code {target}')
                elif layers[other][3] > layers[own][3]:
                    faults.append(f'{rel}:{line}: {layers[own][0]} includes {target} of the higher layer '
                                  f'{layers[other][0]}')
                elif other != own and layers[other][3] == layers[own][3]:
                    faults.append(f'{rel}:{line}: {layers[own][0]} includes {target} of the layer '
                                  f'{layers[other][0]} beside it')
    for f in faults:
        print(f)
    if faults:
        print(f'{len(faults)} fault(s) against the layering (backend/layers.txt)')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
