// The file panel's pure rules: path joining, stored state, git marks, the
// open tree's rows and the window of them drawn, the compact diff's windows,
// sheet column letters, size texts, the selection's line range and the
// notebook's output kinds. No DOM here, so node tests it.

const text = (v) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));

/// A path as the tree keys it: "/" separators, no leading or trailing slash.
export function cleanPath(p) {
  return text(p).replace(/\\/g, '/').replace(/^\/+/, '').replace(/\/+$/, '');
}

/// The changed paths of a refresh: cleaned, empty ones dropped.
export function normalizePaths(list) {
  if (!Array.isArray(list)) return [];
  return list.map(cleanPath).filter((p) => p && p !== '.');
}

/// `name` (trimmed, its outer slashes removed) inside `folder`; "" for no name.
export function joinName(folder, name) {
  const n = text(name).trim().replace(/^\/+/, '').replace(/\/+$/, '');
  if (!n) return '';
  const f = cleanPath(folder);
  return !f || f === '.' ? n : `${f}/${n}`;
}

/// The folder holding `path` ("" for a top-level path).
/// The name "keep both" gives the `n`th copy of `name`: " (n)" before the
/// last extension ("notes (2).txt", "archive.tar (1).gz"), at the end when
/// there is none or the name only starts with a dot (".env (1)").
export function keepBothName(name, n) {
  const s = String(name ?? '');
  const dot = s.lastIndexOf('.');
  if (dot <= 0) return `${s} (${n})`;
  return `${s.slice(0, dot)} (${n})${s.slice(dot)}`;
}

export function parentOf(path) {
  const p = cleanPath(path);
  const i = p.lastIndexOf('/');
  return i < 0 ? '' : p.slice(0, i);
}

/// The last segment of `path`, trailing slashes ignored.
export function displayName(path) {
  const p = text(path).replace(/\\/g, '/').replace(/\/+$/, '');
  const i = p.lastIndexOf('/');
  return i < 0 ? p : p.slice(i + 1);
}

/// True when `path` is `base` or lies below it.
export function isAtOrBelow(path, base) {
  return path === base || path.startsWith(`${base}/`);
}

/// True when a change of `changed` touches the tab at `tabPath`: the same
/// path, a file below a changed folder, or a folder holding the change.
export function touchesTab(tabPath, changed) {
  if (!changed) return true;
  return tabPath === changed || tabPath.startsWith(`${changed}/`) || changed.startsWith(tabPath);
}

/// The stored set of open folders: strings only, never empty or ".".
export function parseExpanded(raw) {
  let value;
  try {
    value = JSON.parse(text(raw));
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const out = [];
  for (const item of value) {
    if (typeof item !== 'string') continue;
    const p = cleanPath(item);
    if (p && p !== '.' && !out.includes(p)) out.push(p);
  }
  return out;
}

/// The stored preview tabs: {tabs: [{path, name}], active}, with the live
/// browser's pseudo path left out and the active tab one of the tabs.
export function parseStoredTabs(raw) {
  let value;
  try {
    value = JSON.parse(text(raw));
  } catch {
    return { tabs: [], active: '' };
  }
  const list = value && typeof value === 'object' && Array.isArray(value.tabs) ? value.tabs : [];
  const tabs = [];
  for (const tab of list) {
    const path = tab && typeof tab.path === 'string' ? tab.path.trim() : '';
    if (!path || path === '__browser__' || tabs.some((t) => t.path === path)) continue;
    tabs.push({ path, name: displayName(path) });
  }
  const want = value && typeof value.active === 'string' ? value.active : '';
  const active = tabs.some((t) => t.path === want) ? want : tabs[0]?.path ?? '';
  return { tabs, active };
}

/// The git status shown on a row: a file's entry in `files`; a folder's in
/// `files`, else in `dirs` ("dirty" shown as "dirty-dir"); the root is ".".
export function rowGitStatus(overlay, path, type) {
  const key = path || '.';
  const files = overlay?.files instanceof Map ? overlay.files : new Map();
  const dirs = overlay?.dirs instanceof Map ? overlay.dirs : new Map();
  let status = files.get(key);
  if (!status && type === 'dir') status = dirs.get(key);
  status = typeof status === 'string' ? status.trim() : '';
  if (!/^[a-z-]+$/.test(status)) return '';
  return status === 'dirty' ? 'dirty-dir' : status;
}

/// The overlay answer as the page keeps it; anything malformed reads empty.
export function overlayOf(answer) {
  const roots = new Map();
  const files = new Map();
  const dirs = new Map();
  const a = answer && typeof answer === 'object' ? answer : {};
  if (Array.isArray(a.roots)) {
    for (const r of a.roots) {
      if (!r || typeof r !== 'object') continue;
      const p = cleanPath(r.path);
      roots.set(!p || p === '.' ? '.' : p, { branch: typeof r.branch === 'string' ? r.branch : '' });
    }
  }
  for (const [map, src] of [[files, a.files], [dirs, a.dirs]]) {
    if (!src || typeof src !== 'object' || Array.isArray(src)) continue;
    for (const [k, v] of Object.entries(src)) if (typeof v === 'string') map.set(k, v);
  }
  return { roots, files, dirs, git_available: a.git_available === true };
}

/// The header hint for the overlay's repositories: {text, titleKey, params}
/// or null when the workspace holds none.
export function repoHint(roots) {
  if (!(roots instanceof Map) || roots.size === 0) return null;
  const root = roots.get('.');
  if (root) {
    return root.branch
      ? { text: `(${root.branch})`, titleKey: 'git.repo_branch', params: { branch: root.branch } }
      : { text: '(git)', titleKey: 'git.repo', params: {} };
  }
  return { textKey: 'git.repos_short', titleKey: 'git.repos_title', params: { n: roots.size } };
}

/// The error text key of a listing or preview failure, or null when the
/// text goes through the message table as it is.
export function errorKey(message) {
  const m = text(message).toLowerCase();
  if (!m.trim()) return 'fs.could_not_load';
  if (m.includes('protected')) return 'status.protected_path';
  if (m.includes('not found')) return 'status.not_found';
  if (m.includes('permission')) return 'status.permission_denied';
  return null;
}

// The page's words for the codes the file and git routes and the SSH add
// give with a refusal (their own message is for logs and the agent, in English).
const REFUSAL_KEYS = {
  exists: 'fs.err_exists',
  not_found: 'fs.err_not_found',
  gone: 'fs.err_not_found',
  protected: 'status.protected_path',
  sandbox: 'fs.err_outside',
  too_large: 'fs.err_too_large',
  structured_format: 'fs.err_structured',
  bad_request: 'fs.err_bad_name',
  not_repo: 'git.no_repo',
  missing: 'git.err_missing',
  timeout: 'git.err_timeout',
  no_message: 'git.err_no_message',
  too_long: 'git.err_too_long',
  ssh_host_unusable: 'ssh.err_host_unusable',
  ssh_path_not_absolute: 'ssh.err_path_not_absolute',
  ssh_not_connected: 'ssh.err_not_connected',
  ssh_not_a_directory: 'ssh.err_not_a_directory',
  ssh_already_registered: 'ssh.err_already_registered',
};

// A refusal's message ends with the path it is about ("destination exists: a.txt").
const refusedName = (message) => {
  const i = message.lastIndexOf(': ');
  return i >= 0 ? message.slice(i + 2) : '';
};

/// The text key and parameters for a refused file or git request: by its
/// code, with the path the refusal names; for an answer without a code of
/// its own, the preview's mapping of its message, else `failKey` (the
/// operation's own failure text).
export function refusalText(answer, failKey) {
  const a = answer && typeof answer === 'object' && !Array.isArray(answer) ? answer : {};
  const code = typeof a.code === 'string' ? a.code : '';
  const message = typeof a.error === 'string' ? a.error : '';
  const name = refusedName(message);
  if (code === 'bad_request' && /^directory not empty/i.test(message)) return { key: 'fs.err_not_empty', params: { name } };
  if (Object.prototype.hasOwnProperty.call(REFUSAL_KEYS, code)) return { key: REFUSAL_KEYS[code], params: { name } };
  const key = message.trim() ? errorKey(message) : null;
  return { key: key || failKey, params: {} };
}

/// Sheet column letters: 1 → A, 26 → Z, 27 → AA (bijective base 26).
export function columnLetters(n) {
  let k = Math.floor(Number(n));
  if (!(k >= 1)) return '';
  let out = '';
  while (k > 0) {
    const r = (k - 1) % 26;
    out = String.fromCharCode(65 + r) + out;
    k = Math.floor((k - 1) / 26);
  }
  return out;
}

const MIB = 1048576;

/// The truncation banner's two numbers: the size with one decimal from 1 MiB
/// up (two below), the limit without decimals from 1 MiB up (two below).
export function sizeTexts(bytes, limit) {
  const b = Number(bytes) || 0;
  const l = Number(limit) || 0;
  return {
    size: (b / MIB).toFixed(b >= MIB ? 1 : 2),
    limit: (l / MIB).toFixed(l >= MIB ? 0 : 2),
  };
}

/// A diff answer's lines: `added` as a set of positive integers, `deleted`
/// grouped by the line they stand before (a missing or odd number counts 0).
export function diffLines(diff) {
  const added = new Set();
  const deleted = new Map();
  if (!diff) return { added, deleted };
  for (const n of Array.isArray(diff.added) ? diff.added : []) {
    const k = Number(n);
    if (Number.isInteger(k) && k > 0) added.add(k);
  }
  for (const d of Array.isArray(diff.deleted) ? diff.deleted : []) {
    if (!d || typeof d !== 'object') continue;
    let at = Number(d.after_line);
    if (!Number.isFinite(at)) at = 0;
    at = Math.trunc(at);
    if (!deleted.has(at)) deleted.set(at, []);
    deleted.get(at).push(text(d.text));
  }
  return { added, deleted };
}

/// The compact view's windows over `lastLine` lines: each changed line opens
/// [n-3, n+3]; a window starting at most 2 lines after the current one's end
/// extends it. Windows are clamped to the file; those wholly past it go.
export function compactWindows(changed, lastLine) {
  const sorted = [...new Set(changed.map(Number).filter((n) => Number.isFinite(n)))].sort((a, b) => a - b);
  const windows = [];
  let cur = null;
  for (const n of sorted) {
    const start = Math.max(1, n - 3);
    const end = n + 3;
    if (cur && start <= cur.end + 2) {
      cur.end = Math.max(cur.end, end);
    } else {
      cur = { start, end };
      windows.push(cur);
    }
  }
  return windows
    .map((w) => ({ start: w.start, end: Math.min(w.end, lastLine) }))
    .filter((w) => w.start <= w.end);
}

/// The rows of a code view, in order: {line: n} for a current line, {del:
/// text} for a removed one, {gap: hidden} for a gap row. `compact` shows only
/// the windows around changes; removed lines outside the file come last.
export function codeRows(lineCount, diff, compact) {
  const { added, deleted } = diffLines(diff);
  const rows = [];
  const pushLine = (n) => {
    for (const t of deleted.get(n) ?? []) rows.push({ del: t });
    rows.push({ line: n, add: added.has(n) });
  };
  const hasChanges = added.size > 0 || deleted.size > 0;
  if (compact && hasChanges) {
    const windows = compactWindows([...added, ...deleted.keys()], lineCount);
    let prevEnd = 0;
    for (const w of windows) {
      if (w.start > prevEnd + 1) rows.push({ gap: w.start - prevEnd - 1 });
      for (let n = w.start; n <= w.end; n += 1) pushLine(n);
      prevEnd = w.end;
    }
  } else {
    for (let n = 1; n <= lineCount; n += 1) pushLine(n);
  }
  for (const [at, list] of [...deleted.entries()].sort((a, b) => a[0] - b[0])) {
    if (at >= 1 && at <= lineCount) continue;
    for (const t of list) rows.push({ del: t });
  }
  return rows;
}

/// The selection's line range from the lines holding its start and end, else
/// from every line it touches; null without a positive line.
export function selectionRange(startLine, endLine, touched = []) {
  let a = Number(startLine);
  let b = Number(endLine);
  if (!(a > 0) || !(b > 0)) {
    const nums = touched.map(Number).filter((n) => n > 0);
    if (nums.length === 0) return null;
    a = Math.min(...nums);
    b = Math.max(...nums);
  }
  return a <= b ? { start: a, end: b } : { start: b, end: a };
}

/// The label of a selected range: "L3" or "L3–7".
export function rangeLabel(start, end) {
  return start === end ? `L${start}` : `L${start}–${end}`;
}

/// One notebook output as shown: {kind: "text", text, cls}, {kind: "img",
/// src} or {kind: "meta", text}; null for an output without anything shown.
export function notebookOutput(output) {
  if (!output || typeof output !== 'object') return null;
  const join = (v) => (Array.isArray(v) ? v.map(text).join('') : text(v));
  if (output.output_type === 'stream') return { kind: 'text', text: join(output.text), cls: 'nb-out-stream' };
  if (output.output_type === 'error') {
    const tb = Array.isArray(output.traceback) && output.traceback.length ? output.traceback.map(text).join('\n')
      : [text(output.ename), text(output.evalue)].join(': ');
    return { kind: 'text', text: tb, cls: 'nb-out-error' };
  }
  const data = output.data && typeof output.data === 'object' && !Array.isArray(output.data) ? output.data : null;
  if (!data) return null;
  for (const [mime, as] of [['image/png', 'image/png'], ['image/jpeg', 'image/jpeg'], ['image/jpg', 'image/jpeg'], ['image/gif', 'image/gif'], ['image/webp', 'image/webp']]) {
    if (data[mime] !== undefined) {
      const b64 = join(data[mime]).replace(/\s+/g, '');
      if (/^[A-Za-z0-9+/=]*$/.test(b64)) return { kind: 'img', src: `data:${as};base64,${b64}` };
    }
  }
  for (const mime of ['image/svg+xml', 'text/plain']) {
    if (data[mime] !== undefined) return { kind: 'text', text: join(data[mime]), cls: '' };
  }
  return { kind: 'meta', text: `[unsupported output: ${Object.keys(data).join(', ')}]` };
}

/// The notebook's kernel language in lower case ("python" by default).
export function notebookLanguage(nb) {
  const meta = nb && typeof nb.metadata === 'object' && nb.metadata ? nb.metadata : {};
  const lang = text(meta.kernelspec?.language) || text(meta.language_info?.name) || 'python';
  return lang.toLowerCase();
}

/// True when a failed push's text asks for credentials.
export function pushWantsCredentials(message) {
  return /auth|credential|403|401|could not read (username|password)/i.test(text(message));
}

/// The branch and remote of a push that git refused because the branch has
/// no upstream, or null for any other failure. The remote is the one git
/// names in its advice, else "origin".
export function pushWithoutUpstream(message) {
  const m = text(message);
  const branch = m.match(/current branch (\S+) has no upstream branch/i);
  if (!branch) return null;
  const advice = m.match(/--set-upstream\s+(\S+)\s+(\S+)/);
  return { branch: branch[1], remote: advice ? advice[1] : 'origin' };
}

/// The git dialog's label of a change category.
export function changeLabel(category) {
  return { modified: 'MOD', added: 'ADD', untracked: 'NEW', deleted: 'DEL', renamed: 'REN', conflict: 'CONF' }[category]
    ?? text(category).toUpperCase();
}

/// The preview path of a change at `path` in the repository at `root`.
export function repoFilePath(root, path) {
  const r = cleanPath(root);
  const p = cleanPath(path);
  return !r || r === '.' ? p : `${r}/${p}`;
}

/// The open tree as rows in order: the listed folders `kids` (folder path,
/// "" for the root, to {entries, error}) walked through the open folders of
/// `expanded`: {entry} for each entry, {errorOf, message} after an open
/// folder whose listing failed. An open folder not listed yet adds nothing.
export function flattenTree(kids, expanded) {
  const rows = [];
  const walk = (dir) => {
    const k = kids.get(dir);
    if (!k || k.error !== null) return;
    for (const entry of k.entries) {
      rows.push({ entry });
      if (entry.type !== 'dir' || !expanded.has(entry.path)) continue;
      const sub = kids.get(entry.path);
      if (sub && sub.error !== null) rows.push({ errorOf: entry.path, message: sub.error });
      else walk(entry.path);
    }
  };
  walk('');
  return rows;
}

/// The rows to draw of `count` rows of `rowPx` each, seen from `top` over
/// `height` pixels, with `overscan` rows either side: [first, last], or
/// [0, -1] when there are none.
export function windowRows(top, height, count, rowPx, overscan) {
  if (!(count > 0) || !(rowPx > 0)) return [0, -1];
  const t = Math.max(0, Number(top) || 0);
  const h = Math.max(0, Number(height) || 0);
  const first = Math.min(count - 1, Math.max(0, Math.floor(t / rowPx) - overscan));
  const last = Math.min(count - 1, Math.ceil((t + h) / rowPx) + overscan);
  return [first, Math.max(first, last)];
}
