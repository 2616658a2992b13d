// The check of the page's operations reached by name (src/lib/plugs.js):
// every name a module calls is provided by some module, and every name a
// module provides is called somewhere (by the page or by a page test).
//
// It reads the sources, not the running page. In a module that imports from
// lib/plugs.js, the functions bound by that import (under any local name)
// are the registry's: `call`, `isProvided` and a module's own wrapper listed
// in CALLERS name an operation needed, `provide` one provided, and
// `provideAll({ a, b })` provides each shorthand key. Page tests reach the
// page's registry as `vyn.callPlug(...)`, which counts as a call. A name must
// be a string literal (or a shorthand key of provideAll): any other first
// argument is a name the check cannot read, and is a failure of its own.
// Comments and the insides of strings are skipped.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

/// Local functions of a module that take an operation's name first and call
/// it (module path relative to src -> function names).
export const CALLERS = {};

const REGISTRY = 'lib/plugs.js';
const IDENT = /^[A-Za-z_$][\w$]*$/;

/// The text with comments blanked and string, template and regular
/// expression bodies kept (the scan reads names from strings), same length.
export function stripComments(src) {
  let out = '';
  let i = 0;
  let last = ''; // the last significant character, to tell a regex from a division
  while (i < src.length) {
    const c = src[i];
    const d = src[i + 1];
    if (c === '/' && d === '/') {
      const end = src.indexOf('\n', i);
      const stop = end < 0 ? src.length : end;
      out += ' '.repeat(stop - i);
      i = stop;
      continue;
    }
    if (c === '/' && d === '*') {
      const end = src.indexOf('*/', i + 2);
      const stop = end < 0 ? src.length : end + 2;
      out += src.slice(i, stop).replace(/[^\n]/g, ' ');
      i = stop;
      continue;
    }
    if (c === '"' || c === "'" || c === '`') {
      let j = i + 1;
      while (j < src.length && src[j] !== c) {
        if (src[j] === '\\') j += 1;
        j += 1;
      }
      out += src.slice(i, j + 1);
      i = j + 1;
      last = c;
      continue;
    }
    if (c === '/' && (last === '' || '(,=:[!&|?{};+-*%<>~^'.includes(last))) {
      let j = i + 1;
      let inClass = false;
      while (j < src.length && src[j] !== '\n' && (inClass || src[j] !== '/')) {
        if (src[j] === '\\') j += 1;
        else if (src[j] === '[') inClass = true;
        else if (src[j] === ']') inClass = false;
        j += 1;
      }
      out += src.slice(i, j + 1);
      i = j + 1;
      last = '/';
      continue;
    }
    if (!/\s/.test(c)) last = c;
    out += c;
    i += 1;
  }
  return out;
}

const lineOf = (text, index) => text.slice(0, index).split('\n').length;

/// The local names bound to the registry's functions by a module's import
/// of lib/plugs.js: { call: [...], provide: [...], provideAll: [...] }.
export function registryBindings(text) {
  const roles = { call: [], provide: [], provideAll: [] };
  for (const m of text.matchAll(/import\s*\{([^}]*)\}\s*from\s*['"]([^'"]*plugs\.js)['"]/g)) {
    for (const part of m[1].split(',')) {
      const [imported, local] = part.trim().split(/\s+as\s+/).map((s) => s.trim());
      if (!imported) continue;
      const role = imported === 'isProvided' ? 'call' : imported;
      if (roles[role]) roles[role].push(local || imported);
    }
  }
  return roles;
}

/// Names one source text calls and provides. `file` names it in findings;
/// `bindings` are the registry's local names (see registryBindings).
export function scanText(text, file, bindings) {
  const code = stripComments(text);
  const found = { calls: [], provides: [], unreadable: [] };
  const at = (index) => `${file}:${lineOf(code, index)}`;
  const firstArg = (index) => {
    const m = /^\s*(?:'([^'\\\n]*)'|"([^"\\\n]*)")\s*[,)]/.exec(code.slice(index));
    const name = m ? (m[1] ?? m[2]) : null;
    return name !== null && IDENT.test(name) ? name : null;
  };
  const scan = (fnNames, into) => {
    if (!fnNames.length) return;
    const re = new RegExp(`(?<![\\w$.])(${fnNames.map((n) => n.replace(/\$/g, '\\$')).join('|')})\\s*\\(`, 'g');
    for (const m of code.matchAll(re)) {
      if (/\bfunction\s+$/.test(code.slice(Math.max(0, m.index - 20), m.index))) continue; // a wrapper's own definition
      const name = firstArg(m.index + m[0].length);
      if (name) found[into].push({ name, at: at(m.index) });
      else found.unreadable.push({ text: code.slice(m.index, m.index + 60).split('\n')[0], at: at(m.index) });
    }
  };
  scan(bindings.call, 'calls');
  scan(bindings.provide, 'provides');
  if (bindings.provideAll.length) {
    const re = new RegExp(`(?<![\\w$.])(${bindings.provideAll.join('|')})\\s*\\(`, 'g');
    for (const m of code.matchAll(re)) {
      const body = /^\s*\{([^{}]*)\}\s*\)/.exec(code.slice(m.index + m[0].length));
      const keys = body ? body[1].split(',').map((s) => s.trim()).filter(Boolean) : null;
      if (!keys || !keys.every((k) => IDENT.test(k))) {
        found.unreadable.push({ text: code.slice(m.index, m.index + 60).split('\n')[0], at: at(m.index) });
        continue;
      }
      for (const k of keys) found.provides.push({ name: k, at: at(m.index) });
    }
  }
  return found;
}

function walk(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (entry.name !== 'node_modules') out.push(...walk(p));
    } else if (/\.(m?js)$/.test(entry.name)) out.push(p);
  }
  return out;
}

/// Every call and provision of the page's sources `srcDir` and of the
/// scripts that drive the page from outside, `testDir` (a folder, a list of
/// them, or null: the page tests and the page's benchmarks), and the
/// problems found. `callers` lists the modules' own wrappers (see CALLERS).
export function checkPlugs(srcDir, testDir, callers = CALLERS) {
  const all = { calls: [], provides: [], unreadable: [] };
  const add = (found) => {
    for (const k of Object.keys(all)) all[k].push(...found[k]);
  };
  for (const file of walk(srcDir)) {
    const rel = path.relative(srcDir, file).split(path.sep).join('/');
    if (rel === REGISTRY) continue;
    const text = fs.readFileSync(file, 'utf8');
    const bindings = registryBindings(text);
    if (!bindings.call.length && !bindings.provide.length && !bindings.provideAll.length) continue;
    bindings.call.push(...(callers[rel] ?? []));
    add(scanText(text, `src/${rel}`, bindings));
  }
  const outside = testDir === null || testDir === undefined ? [] : [testDir].flat();
  for (const dir of outside) {
    const label = path.relative(path.dirname(srcDir), dir).split(path.sep).join('/');
    for (const file of walk(dir)) {
      const rel = path.relative(dir, file).split(path.sep).join('/');
      const text = fs.readFileSync(file, 'utf8');
      if (!/\.callPlug\b/.test(text)) continue;
      // The page's registry as the tests call it, through `window.vyn` or a
      // name for it (a test that stands in for a provider with
      // `vyn.provide` does not make a name provided).
      const code = text.replace(/[\w$]+\.callPlug\s*\(/g, ' __callPlug(');
      add(scanText(code, `${label}/${rel}`, { call: ['__callPlug'], provide: [], provideAll: [] }));
    }
  }
  const provided = new Set(all.provides.map((p) => p.name));
  const called = new Set(all.calls.map((c) => c.name));
  const problems = [];
  for (const u of all.unreadable) problems.push(`${u.at}: an operation's name the check cannot read: ${u.text.trim()}`);
  const seen = new Set();
  for (const c of all.calls) {
    if (provided.has(c.name) || seen.has(c.name)) continue;
    seen.add(c.name);
    problems.push(`${c.at}: '${c.name}' is called but no module provides it`);
  }
  for (const p of all.provides) {
    if (!called.has(p.name)) problems.push(`${p.at}: '${p.name}' is provided but nothing calls it`);
  }
  const byName = new Map();
  for (const p of all.provides) byName.set(p.name, [...(byName.get(p.name) ?? []), p.at]);
  for (const [name, places] of byName) {
    if (places.length > 1) problems.push(`${places.join(', ')}: '${name}' is provided ${places.length} times`);
  }
  return { ...all, problems };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
  const { calls, provides, problems } = checkPlugs(path.join(ui, 'src'), [path.join(ui, 'test'), path.join(ui, '..', 'bench', 'page')]);
  const names = new Set([...calls, ...provides].map((x) => x.name));
  const srcCalls = calls.filter((c) => c.at.startsWith('src/'));
  console.log(`${names.size} names, ${provides.length} provisions, ${srcCalls.length} calls in src, ${calls.length - srcCalls.length} in tests and benchmarks`);
  for (const p of problems) console.log(p);
  process.exitCode = problems.length ? 1 : 0;
}
