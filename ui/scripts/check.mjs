// The build check of the page's output: every `<script>`, `<link>`, CSS
// `url()` and `@import` names a file that is in the output, and nothing the
// page loads, fetches or streams from leaves loopback. The terms and account
// page addresses (src/settings.js) are pages the user opens, not requests.
import fs from 'node:fs';
import path from 'node:path';

const LOOPBACK = /^(localhost|127(?:\.\d{1,3}){3}|\[::1\])$/i;

/// True for an absolute address whose host is not a loopback address.
export function leavesLoopback(ref) {
  let url;
  try {
    url = new URL(ref.startsWith('//') ? `http:${ref}` : ref);
  } catch {
    return false;
  }
  if (url.protocol === 'data:' || url.protocol === 'blob:') return false;
  if (!url.hostname) return url.protocol !== 'about:';
  return !LOOPBACK.test(url.hostname);
}

function walk(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...walk(p));
    else out.push(p);
  }
  return out;
}

const stripQuery = (ref) => ref.replace(/[?#].*$/, '');

/// References of an HTML document: script sources and link targets.
export function htmlRefs(html) {
  const refs = [];
  for (const m of html.matchAll(/<script\b[^>]*\bsrc\s*=\s*["']([^"']+)["']/gi)) refs.push(m[1]);
  for (const m of html.matchAll(/<link\b[^>]*\bhref\s*=\s*["']([^"']+)["']/gi)) refs.push(m[1]);
  return refs;
}

/// References of a style sheet: url() targets (data: left out) and @import.
export function cssRefs(css) {
  const refs = [];
  const noComments = css.replace(/\/\*[\s\S]*?\*\//g, '');
  for (const m of noComments.matchAll(/url\(\s*(?:"([^"]*)"|'([^']*)'|([^)'"\s]*))\s*\)/gi)) {
    const ref = m[1] ?? m[2] ?? m[3] ?? '';
    if (ref && !ref.startsWith('data:') && !ref.startsWith('#')) refs.push(ref);
  }
  for (const m of noComments.matchAll(/@import\s+["']([^"']+)["']/gi)) refs.push(m[1]);
  return refs;
}

/// Absolute addresses written in the page's own code.
export function codeAddresses(js) {
  return [...js.matchAll(/["'`]((?:https?|wss?):\/\/[^"'`\s]+)/gi)].map((m) => m[1]);
}

/// Problems of the built output `staticDir` (the folder served as /static/),
/// given the page's own source folder `srcDir`. Empty when all is well.
export function checkOutput(staticDir, srcDir) {
  const problems = [];
  const exists = (p) => fs.existsSync(p) && fs.statSync(p).isFile();
  const checkRef = (from, ref, resolve) => {
    if (/^[a-z][a-z0-9+.-]*:|^\/\//i.test(ref)) {
      if (leavesLoopback(ref)) problems.push(`${from}: ${ref} leaves loopback`);
      else problems.push(`${from}: ${ref} is not a file of the page`);
      return;
    }
    const target = resolve(stripQuery(ref));
    if (!target || !exists(target)) problems.push(`${from}: ${ref} is not in the output`);
  };
  const page = path.join(staticDir, 'index.html');
  if (!exists(page)) return [`${page} is missing`];
  for (const ref of htmlRefs(fs.readFileSync(page, 'utf8'))) {
    checkRef('index.html', ref, (p) => (p.startsWith('/static/') ? path.join(staticDir, p.slice('/static/'.length)) : null));
  }
  for (const file of walk(staticDir).filter((f) => f.endsWith('.css'))) {
    const rel = path.relative(staticDir, file);
    for (const ref of cssRefs(fs.readFileSync(file, 'utf8'))) {
      checkRef(rel, ref, (p) => (p.startsWith('/static/') ? path.join(staticDir, p.slice(8)) : path.resolve(path.dirname(file), p)));
    }
  }
  for (const file of walk(srcDir).filter((f) => f.endsWith('.js'))) {
    const rel = path.relative(srcDir, file);
    if (rel === 'settings.js') continue;
    for (const addr of codeAddresses(fs.readFileSync(file, 'utf8'))) {
      if (leavesLoopback(addr)) problems.push(`src/${rel}: ${addr} leaves loopback`);
    }
  }
  return problems;
}
