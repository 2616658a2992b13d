#!/usr/bin/env python3
"""Checks the C++ sources' sizes: no function body over 150 lines, no header
over 400 lines, but for the files and functions scripts/size-exceptions.txt
names (generated tables, and rooms another branch is still splitting).

usage: check_sizes.py [--list] [SOURCE_ROOT]   (default: the repository holding this script)
Prints each function and header over its limit that the exceptions do not
name, and each exception that names nothing over a limit any more, and exits
1 when there is one. With --list it prints every function and header over its
limit, excepted or not, longest first, and exits 0.

A function is the text from its body's opening brace to its closing one: a
free function, a member defined in or out of its class, a test body, or a
lambda outside any function (one in a table of handlers); a lambda inside a
function counts to that function. The count is one of braces over a text in
which comments, strings, character literals and preprocessor lines are
blanked, so it needs no compiler and reads a file in one pass.
"""
import bisect
import os
import re
import sys

FUNCTION_LIMIT = 150
HEADER_LIMIT = 400
DECL_LIMIT = 512
FOLDERS = ('backend', 'desktop', 'tools')
SOURCES = ('.cpp', '.cc', '.hpp', '.h', '.ipp')
HEADERS = ('.hpp', '.h', '.ipp')

SPECIAL = re.compile(r'//[^\n]*|/\*.*?(?:\*/|\Z)|(?<!\w)(?:u8|u|U|L)?R"(?P<raw>[^()\\\s]{0,16})\('
                     r'|"(?:\\.|[^"\\\n])*"?|\'(?:\\.|[^\'\\\n])*\'?|^[ \t]*#(?:\\\n|[^\n])*', re.M | re.S)
NOT_NEWLINE = re.compile(r'[^\n]')
NEWLINE = re.compile(r'\n')
BRACE = re.compile(r'[{}]')
TOKEN = re.compile(r'[A-Za-z_]\w*|::|->|\S')
# What may stand between a parameter list's ")" and the body's "{".
QUALIFIERS = {'const', 'volatile', 'noexcept', 'override', 'final', 'mutable',
              'constexpr', 'consteval', 'try', '&', '&&'}
SCOPE_KEYWORDS = {'namespace', 'class', 'struct', 'union', 'enum', 'extern'}


def blank(text):
    """`text` with comments, literals and preprocessor lines as spaces; its
    line breaks stay where they were."""
    out = []
    pos = 0
    while True:
        m = SPECIAL.search(text, pos)
        if not m:
            out.append(text[pos:])
            return ''.join(out)
        out.append(text[pos:m.start()])
        end = m.end()
        if m.group('raw') is not None:
            close = ')' + m.group('raw') + '"'
            found = text.find(close, end)
            end = len(text) if found < 0 else found + len(close)
        elif m.group(0)[0] == "'" and m.start() > 0 and text[m.start() - 1].isalnum():
            # A digit separator (1'000), no character literal.
            out.append("'")
            pos = m.start() + 1
            continue
        out.append(NOT_NEWLINE.sub(' ', text[m.start():end]))
        pos = end


def is_body(decl):
    """Whether a "{" after the declaration tokens `decl`, outside any function,
    opens a function's body (else a scope, an initializer or a member's brace
    in a constructor's list)."""
    if not decl:
        return False
    words = set(decl)
    if words & SCOPE_KEYWORDS and '(' not in words:
        return False
    i = len(decl) - 1
    # Back over the qualifiers, a noexcept(...) or requires(...) clause's
    # parentheses, and a trailing return type, to the parameter list.
    while i >= 0:
        t = decl[i]
        if t in QUALIFIERS:
            i -= 1
            continue
        if t == ')':
            j = matching_open(decl, i, '(', ')')
            if j > 0 and decl[j - 1] in ('noexcept', 'requires', 'throw'):
                i = j - 2
                continue
            return True
        if t == ']':
            # A lambda without parameters.
            return '=' in words or '(' in words
        arrow = last_index(decl, '->', i)
        if arrow >= 0 and arrow < i:
            i = arrow - 1
            continue
        if t == '}':
            # The last member's brace of a constructor's list.
            return member_list_colon(decl) >= 0
        return False
    return False


def matching_open(decl, close_at, open_tok, close_tok):
    depth = 0
    for j in range(close_at, -1, -1):
        t = decl[j]
        if t == close_tok:
            depth += 1
        elif t == open_tok:
            depth -= 1
            if depth == 0:
                return j
    return -1


def last_index(decl, tok, before):
    for j in range(before, -1, -1):
        if decl[j] == tok:
            return j
        if decl[j] in (')', '('):
            return -1
    return -1


def member_list_colon(decl):
    """Index of the ":" that begins a constructor's member list, or -1."""
    depth = 0
    for j, t in enumerate(decl):
        if t in '([<':
            depth += 1
        elif t in ')]>':
            depth -= 1
        elif t == ':' and depth == 0 and j > 0 and decl[j - 1] == ')':
            return j
    return -1


def open_kind(decl, around):
    """What a "{" after the declaration tokens `decl` opens, outside any
    function, inside a brace of kind `around`: 'body', 'scope' (a namespace,
    a class, an enum, a linkage block), 'init' (a member's brace in a
    constructor's list: `: a_{x}, b_{y} {`) or 'data' (an initializer)."""
    if is_body(decl):
        return 'body'
    if around in ('data', 'init'):
        return 'data'
    if not decl or set(decl) & SCOPE_KEYWORDS:
        return 'scope'
    if member_list_colon(decl) >= 0:
        return 'init'
    return 'data'


def functions(text):
    """(first line, last line, name) of each function body in `text`."""
    text = blank(text)
    breaks = [m.start() for m in NEWLINE.finditer(text)]

    def line_at(pos):
        return bisect.bisect_left(breaks, pos) + 1

    found = []
    # The kind of each brace open outside a function: 'scope', 'data' or
    # 'init' (see open_kind).
    stack = []
    decl = []
    pos = 0
    while True:
        m = TOKEN.search(text, pos)
        if not m:
            return found
        tok, pos = m.group(0), m.end()
        if tok == '{':
            kind = open_kind(decl, stack[-1] if stack else 'scope')
            if kind == 'body':
                # Inside a body only braces count, lambdas' and blocks' alike.
                depth = 1
                for brace in BRACE.finditer(text, pos):
                    depth += 1 if brace.group(0) == '{' else -1
                    if depth == 0:
                        break
                end = brace.start() if depth == 0 else len(text)
                found.append((line_at(m.start()), line_at(end), name_of(decl)))
                pos = end + 1
                decl = []
            elif kind == 'scope':
                stack.append(kind)
                decl = []
            else:
                stack.append(kind)
                decl.append(tok)
            continue
        if tok == '}':
            if not stack:
                continue
            if stack.pop() in ('init', 'data'):
                decl.append(tok)
            else:
                decl = []
            continue
        if tok == ';' and not (stack and stack[-1] == 'data'):
            decl = []
            continue
        if tok == ':' and decl and decl[-1] in ('public', 'private', 'protected'):
            decl = []
            continue
        decl.append(tok)
        if len(decl) > DECL_LIMIT:
            # No declaration is this long: it is a table's data, of which
            # only the end can hold a lambda's header.
            del decl[:DECL_LIMIT // 2]


def name_of(decl):
    """The function's name as its declaration gives it (`Class::member`, a
    test's suite and name, or `<lambda>`)."""
    colon = member_list_colon(decl)
    end = colon if colon >= 0 else len(decl)
    # The parameter list is the first top-level "(...)" after the name.
    depth = 0
    for j, t in enumerate(decl[:end]):
        if t == '(' and depth == 0 and j > 0 and re.match(r'\w', decl[j - 1]):
            k = j - 1
            parts = [decl[k] + ('()' if decl[k] == 'operator' else '')]
            if k >= 1 and decl[k - 1] == '~':
                parts.append('~')
                k -= 1
            while k >= 2 and decl[k - 1] == '::' and re.match(r'\w', decl[k - 2]):
                parts += ['::', decl[k - 2]]
                k -= 2
            name = ''.join(reversed(parts))
            if name in ('TEST', 'TEST_F', 'TEST_P', 'TYPED_TEST'):
                close = matching_close(decl, j)
                return name + '(' + ''.join(decl[j + 1:close]) + ')'
            if name not in ('alignas', 'decltype', '__attribute__'):
                return name
        if t in '([<':
            depth += 1
        elif t in ')]>':
            depth -= 1
    return '<lambda>'


def matching_close(decl, open_at):
    depth = 0
    for j in range(open_at, len(decl)):
        if decl[j] == '(':
            depth += 1
        elif decl[j] == ')':
            depth -= 1
            if depth == 0:
                return j
    return len(decl)


def source_files(root):
    for folder in FOLDERS:
        base = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if d not in ('build', 'node_modules'))
            for f in sorted(filenames):
                if f.endswith(SOURCES):
                    path = os.path.join(dirpath, f)
                    yield os.path.relpath(path, root)


def read_exceptions(path):
    """{(file, function or None): line number} from the exceptions list."""
    excepted = {}
    if not os.path.exists(path):
        return excepted
    for n, line in enumerate(open(path, encoding='utf-8'), 1):
        line = line.split('#', 1)[0].strip()
        if not line:
            continue
        rel, _, func = line.partition(' ')
        excepted[(rel, func.strip() or None)] = n
    return excepted


def measure(root):
    """[(lines, file, function or None, first line)] over the limits."""
    over = []
    for rel in source_files(root):
        text = open(os.path.join(root, rel), encoding='utf-8', errors='replace').read()
        if rel.endswith(HEADERS):
            count = text.count('\n') + (0 if text.endswith('\n') or not text else 1)
            if count > HEADER_LIMIT:
                over.append((count, rel, None, 1))
        for start, end, name in functions(text):
            length = end - start + 1
            if length > FUNCTION_LIMIT:
                over.append((length, rel, name, start))
    return over


def main(argv):
    listing = '--list' in argv
    args = [a for a in argv if a != '--list']
    root = args[0] if args else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    over = measure(root)
    if listing:
        for length, rel, name, start in sorted(over, key=lambda o: -o[0]):
            what = f'function {name}' if name else 'header'
            limit = FUNCTION_LIMIT if name else HEADER_LIMIT
            print(f'{rel}:{start}: {what}: {length} lines (limit {limit})')
        return 0
    exceptions_path = os.path.join(root, 'scripts', 'size-exceptions.txt')
    excepted = read_exceptions(exceptions_path)
    faults = []
    used = set()
    for length, rel, name, start in sorted(over):
        if (rel, name) in excepted or (rel, '*') in excepted:
            used.add((rel, name) if (rel, name) in excepted else (rel, '*'))
            continue
        if name:
            faults.append(f'{rel}:{start}: the function {name} is {length} lines long, '
                          f'over {FUNCTION_LIMIT}: split it along its steps')
        else:
            faults.append(f'{rel}: {length} lines, a header over {HEADER_LIMIT}: split it by role')
    for key, n in sorted(excepted.items(), key=lambda kv: kv[1]):
        if key not in used:
            what = f'{key[0]} {key[1]}' if key[1] else key[0]
            faults.append(f'scripts/size-exceptions.txt:{n}: {what} is over no limit any more: '
                          f'take it off the list')
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
