// The page's import graph: which module imports which, and every cycle in it.
// A cycle hides who depends on whom (either module can only be read with the
// other), and modules in a cycle start with each other's bindings unset, so
// the page's tests fail on any. Only relative imports are followed: the
// libraries the page loads come from outside src/.
//   node scripts/import_cycles.mjs [DIR]     (default: src/; exit 1 on a cycle)
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// Comments out, strings kept: an import's source is a string. A block
// comment or a line comment that starts outside a string goes; the rest of
// the text is kept as it is, so a `//` inside a string or template stays.
function withoutComments(text) {
  let out = '';
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === '"' || c === "'" || c === '`') {
      let j = i + 1;
      while (j < text.length && text[j] !== c) j += text[j] === '\\' ? 2 : 1;
      out += text.slice(i, j + 1);
      i = j + 1;
    } else if (c === '/' && text[i + 1] === '*') {
      const end = text.indexOf('*/', i + 2);
      i = end < 0 ? text.length : end + 2;
      out += ' ';
    } else if (c === '/' && text[i + 1] === '/') {
      const end = text.indexOf('\n', i);
      i = end < 0 ? text.length : end;
    } else {
      out += c;
      i += 1;
    }
  }
  return out;
}

/// The module sources a file names: `import … from`, `export … from`, a bare
/// `import '…'` and a dynamic `import('…')`.
export function importSources(text) {
  const code = withoutComments(text);
  const sources = [];
  const patterns = [
    /(?:^|[;\s])(?:import|export)\s[^'"`;]*?\sfrom\s*(['"])([^'"]+)\1/g,
    /(?:^|[;\s])import\s*(['"])([^'"]+)\1/g,
    /(?:^|[^\w$.])import\s*\(\s*(['"])([^'"]+)\1\s*\)/g,
  ];
  for (const re of patterns) for (const m of code.matchAll(re)) sources.push(m[2]);
  return sources;
}

function jsFiles(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...jsFiles(p));
    else if (/\.m?js$/.test(entry.name)) out.push(p);
  }
  return out.sort();
}

/// Map of each module (a path relative to the tree's root, as the keys of
/// `files`, a Map of path to text) to the modules of the tree it imports, in
/// the order it names them.
export function graphFrom(files) {
  const graph = new Map();
  for (const [from, text] of files) {
    const targets = [];
    for (const source of importSources(text)) {
      if (!source.startsWith('./') && !source.startsWith('../')) continue;
      const target = path.posix.normalize(path.posix.join(path.posix.dirname(from), source));
      if (!targets.includes(target)) targets.push(target);
    }
    graph.set(from, targets);
  }
  return graph;
}

/// The import graph of the modules under `dir`.
export function importGraph(dir) {
  const files = new Map();
  for (const file of jsFiles(dir)) files.set(path.relative(dir, file).split(path.sep).join('/'), fs.readFileSync(file, 'utf8'));
  return graphFrom(files);
}

/// Every cycle of the graph, each once: the strongly connected components of
/// more than one module (or of one that imports itself), each given as one
/// closed path through it, starting at its first module by name.
export function importCycles(graph) {
  // Tarjan's components, iteratively, so a long chain of imports cannot
  // overflow the stack.
  const index = new Map();
  const low = new Map();
  const onStack = new Set();
  const stack = [];
  const components = [];
  let next = 0;
  for (const root of [...graph.keys()].sort()) {
    if (index.has(root)) continue;
    const work = [[root, 0]];
    index.set(root, next); low.set(root, next); next += 1;
    stack.push(root); onStack.add(root);
    while (work.length) {
      const frame = work[work.length - 1];
      const [node, i] = frame;
      const edges = (graph.get(node) ?? []).filter((t) => graph.has(t));
      if (i < edges.length) {
        frame[1] += 1;
        const to = edges[i];
        if (!index.has(to)) {
          index.set(to, next); low.set(to, next); next += 1;
          stack.push(to); onStack.add(to);
          work.push([to, 0]);
        } else if (onStack.has(to)) {
          low.set(node, Math.min(low.get(node), index.get(to)));
        }
        continue;
      }
      work.pop();
      if (work.length) {
        const parent = work[work.length - 1][0];
        low.set(parent, Math.min(low.get(parent), low.get(node)));
      }
      if (low.get(node) === index.get(node)) {
        const component = [];
        let member;
        do {
          member = stack.pop();
          onStack.delete(member);
          component.push(member);
        } while (member !== node);
        components.push(component);
      }
    }
  }
  const cycles = [];
  for (const component of components) {
    const members = new Set(component);
    const start = [...component].sort()[0];
    if (members.size === 1 && !(graph.get(start) ?? []).includes(start)) continue;
    cycles.push(pathBack(graph, members, start));
  }
  return cycles.sort((a, b) => (a[0] < b[0] ? -1 : 1));
}

// A shortest closed path from `start` back to itself inside one component.
function pathBack(graph, members, start) {
  const before = new Map();
  const queue = [start];
  for (let q = 0; q < queue.length; q += 1) {
    const node = queue[q];
    for (const to of graph.get(node) ?? []) {
      if (!members.has(to)) continue;
      if (to === start) {
        const cycle = [start];
        for (let at = node; at !== start; at = before.get(at)) cycle.splice(1, 0, at);
        cycle.push(start);
        return cycle;
      }
      if (!before.has(to)) {
        before.set(to, node);
        queue.push(to);
      }
    }
  }
  return [start, start];
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
  const dir = path.resolve(process.argv[2] ?? path.join(ui, 'src'));
  const cycles = importCycles(importGraph(dir));
  for (const cycle of cycles) console.error(`import cycle: ${cycle.join(' -> ')}`);
  process.exit(cycles.length ? 1 : 0);
}
