// The file panel: the focused workspace's files as a lazily listed tree that
// keeps up with the agent's changes and shows git states, with its menus and
// the file operations (create, upload, rename, delete, download, reveal).
// The preview and the git dialog are reached through plugs.
import { state } from '../state.js';
import { byId, el, setHidden } from '../lib/dom.js';
import { call, provide } from '../lib/plugs.js';
import { on } from '../lib/dispatch.js';
import { fsFetch, streamUrl } from '../lib/backend.js';
import { readText, writeText, removeKey } from '../lib/store.js';
import { tr, messageText } from '../lib/text.js';
import { showFsToast } from '../shell/toasts.js';
import { onEscape, onOutsideClick } from '../shell/dismiss.js';
import { onLanguageApplied } from '../footer/language.js';
import {
  cleanPath, normalizePaths, joinName, parentOf, displayName, isAtOrBelow, parseExpanded, rowGitStatus,
  overlayOf, repoHint, errorKey, flattenTree, windowRows, refusalText, keepBothName,
} from './files_logic.js';
import { askText, askConfirm, askChoice } from '../shell/ask.js';

const CACHE_MS = 1500;
const DEBOUNCE_MS = 280;
const PREFETCH_MAX = 24;
const IDLE_POLL_MS = 15000;
const EXPANDED_KEY = 'vyn.tree.expanded';
const HIDDEN_KEY = 'vyn.tree.showHidden';

const T = {
  expandedPaths: new Set(),
  showHidden: false,
  treeGen: 0,
  treeBusy: false,
  treeAgain: false,
  treeAgainOpts: null,
  treeRefreshTimer: null,
  treeRefreshOpts: null,
  treePollTimer: null,
  pollMs: IDLE_POLL_MS,
  treeFocusPath: '',
  lastSelectedDir: '',
  cache: new Map(),
  gitOverlay: overlayOf(null),
  gitFetch: { running: false, again: false, againForce: false, firstGen: 0 },
  fsUploadDir: null,
  fsContextTarget: null,
  bindCount: 0,
  bound: false,
  crumbs: null,
  workspace: '',
};
state.tree = T;

const treeRoot = () => byId('file-tree');
const workspaceId = () => String(state.focusedWorkspaceId || '');

// ------------------------------------------------------------ storage

function expandedKey(ws) {
  return `${EXPANDED_KEY}::${ws}`;
}

export function saveTreeExpanded(ws = T.workspace) {
  const id = String(ws ?? '');
  if (!id) return;
  writeText(expandedKey(id), JSON.stringify([...T.expandedPaths]), 'session');
}

function saveExpanded() {
  saveTreeExpanded(workspaceId());
}

export function restoreTreeExpanded(ws) {
  const id = String(ws ?? '');
  T.workspace = id;
  T.bound = true;
  let raw = readText(expandedKey(id), 'session');
  if (raw === null) {
    const bare = readText(EXPANDED_KEY, 'session');
    if (bare !== null) {
      raw = bare;
      removeKey(EXPANDED_KEY, 'session');
      writeText(expandedKey(id), bare, 'session');
    }
  }
  T.expandedPaths = new Set(parseExpanded(raw ?? '[]'));
}

/// Empties the tree of the outgoing workspace; anything still under way for
/// it stops at its next step.
export function resetTree() {
  T.expandedPaths = new Set();
  T.lastSelectedDir = '';
  T.treeFocusPath = '';
  T.gitOverlay = overlayOf(null);
  T.treeBusy = false;
  T.busyOwner = null;
  T.treeAgain = false;
  T.treeAgainOpts = null;
  if (T.treeRefreshTimer) clearTimeout(T.treeRefreshTimer);
  T.treeRefreshTimer = null;
  T.treeGen += 1;
  T.bindCount += 1;
  T.cache.clear();
  T.crumbs = null;
  T.kids = new Map();
  T.nodes = new Map();
  T.rows = null;
  T.rowIndex = null;
  treeRoot()?.replaceChildren();
  renderBreadcrumbs();
  applyGitHint();
}

// ------------------------------------------------------------ listing

/// GET /api/fs/tree for `path`, from the 1.5 s cache unless bypassed; the
/// answer is read as JSON whatever its status.
export async function fetchTreeListing(path, showHidden, bypassCache) {
  const key = `/api/fs/tree?path=${encodeURIComponent(path || '.')}&show_hidden=${showHidden ? 1 : 0}`;
  if (!bypassCache) {
    const hit = T.cache.get(key);
    if (hit && Date.now() - hit.at < CACHE_MS) return hit.data;
  }
  const ws = workspaceId();
  const res = await fsFetch(key, { method: 'GET', cache: 'no-store' });
  const data = await res.json();
  if (data && typeof data === 'object' && !data.error && ws === workspaceId()) T.cache.set(key, { at: Date.now(), data });
  return data;
}

function entriesOf(data) {
  const list = data && Array.isArray(data.entries) ? data.entries : [];
  const out = [];
  const seen = new Set();
  for (const e of list) {
    if (!e || typeof e !== 'object') continue;
    const path = cleanPath(e.path);
    if (!path || seen.has(path)) continue;
    seen.add(path);
    out.push({ path, name: typeof e.name === 'string' && e.name ? e.name : displayName(path), type: e.type === 'dir' ? 'dir' : 'file' });
  }
  return out;
}

function listingError(data) {
  if (!data || typeof data !== 'object') return 'invalid answer';
  return data.error === undefined || data.error === null || data.error === false ? null : String(data.error);
}

function errorText(message) {
  const key = errorKey(message);
  return key ? tr(key) : messageText(message);
}

function errorBlock(message) {
  return el('div', { class: 'tree-error-msg', role: 'alert', text: errorText(message) });
}

// ------------------------------------------------------------ the window
//
// The listed folders are kept as data (`T.kids`: folder path, "" for the
// root, to its entries or its listing error); the open part of the tree is
// that data walked in order, one row each. Only the rows in view (and a few
// around them) are elements, placed at their row's offset inside a sizer as
// tall as all rows, so that opening a folder of any size costs the same and
// scrolling shows every row. Elements are reused by path.

const ROW_PX = 24;
const OVERSCAN = 12;

const nodeDepth = (path) => path.split('/').length - 1;

function buildNode(entry) {
  const isDir = entry.type === 'dir';
  const node = el('div', { class: 'tree-node', 'data-path': entry.path, 'data-type': entry.type });
  const row = el('div', { class: 'tree-row', role: 'treeitem', tabindex: '-1' });
  row.style.setProperty('--depth', String(nodeDepth(entry.path)));
  const twisty = el('button', { type: 'button', class: isDir ? 'twisty' : 'twisty is-leaf', tabindex: '-1' });
  if (!isDir) twisty.disabled = true;
  row.append(twisty, el('span', { class: 'tree-icon', 'data-kind': entry.type, 'aria-hidden': 'true' }),
    el('span', { class: 'tree-name', text: '' }));
  if (!isDir) {
    const dl = el('button', { type: 'button', class: 'tree-download', tabindex: '-1' });
    dl.innerHTML = '<svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true"><path d="M8 2.5v7M5 6.8 8 9.8l3-3M2.8 11v2.2h10.4V11" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round"/></svg>';
    row.append(dl);
  }
  node.append(row);
  return node;
}

function updateNode(node, entry) {
  const row = node.firstElementChild;
  const name = row.querySelector('.tree-name');
  if (name.textContent !== entry.name) name.textContent = entry.name;
  const dl = row.querySelector('.tree-download');
  if (dl && node.__dlName !== entry.name) {
    node.__dlName = entry.name;
    dl.title = tr('common.download');
    dl.setAttribute('aria-label', `${tr('common.download')} ${entry.name}`);
  }
  markTreeRow(node);
}

function showOpen(node, open) {
  const want = open ? '1' : '0';
  if (node.dataset.expanded === want) return;
  node.dataset.expanded = want;
  const row = node.firstElementChild;
  row.setAttribute('aria-expanded', open ? 'true' : 'false');
  const tw = row.querySelector('.twisty');
  tw.textContent = open ? '▾' : '▸';
  tw.setAttribute('aria-label', tr(open ? 'tree.collapse' : 'tree.expand'));
}

T.kids = new Map();
T.nodes = new Map();
T.rows = null;
T.renderQueued = false;

/// The open tree in order: {entry, depth} rows, and {errorOf, message} after
/// a folder whose listing failed.
function flatRows() {
  if (T.rows) return T.rows;
  T.rows = flattenTree(T.kids, T.expandedPaths);
  T.rowIndex = null;
  return T.rows;
}

function rowIndexOf(path) {
  if (!T.rowIndex) {
    T.rowIndex = new Map();
    flatRows().forEach((r, i) => { if (r.entry) T.rowIndex.set(r.entry.path, i); });
  }
  const i = T.rowIndex.get(path);
  return i === undefined ? -1 : i;
}

function sizerOf(root) {
  let sizer = root.querySelector(':scope > .tree-window');
  if (!sizer) {
    sizer = el('div', { class: 'tree-window' });
    root.replaceChildren(sizer);
  }
  return sizer;
}

/// Where the sizer starts inside the tree's scrolled content.
const sizerOffset = (root, sizer) => sizer.getBoundingClientRect().top - root.getBoundingClientRect().top + root.scrollTop;

const focusedNode = () => {
  const a = document.activeElement;
  const node = a?.closest?.('.tree-node');
  return node && treeRoot()?.contains(node) ? node : null;
};

/// Draws the rows in view. The focused row stays an element wherever it is,
/// so that the keys keep working after it scrolls away.
function renderWindow() {
  T.renderQueued = false;
  const root = treeRoot();
  if (!root) return;
  const rootList = T.kids.get('');
  if (!rootList) return;
  if (rootList.error !== null) {
    T.nodes.clear();
    // A workspace whose folder is gone says so rather than the listing's error.
    const gone = call('isWorkspaceMissing', workspaceId()) === true;
    // Nor does its repository's badge stay in the title.
    if (gone) applyGitOverlay(null);
    root.replaceChildren(gone ? el('div', { class: 'tree-error-msg', role: 'alert', text: tr('workspace.missing') }) : errorBlock(rootList.error));
    return;
  }
  const rows = flatRows();
  if (!rows.length) {
    T.nodes.clear();
    const empty = root.querySelector(':scope > .tree-empty');
    const text = tr('files.workspace_empty');
    if (!empty) root.replaceChildren(el('div', { class: 'tree-empty', text }));
    else if (empty.textContent !== text) empty.textContent = text;
    return;
  }
  const sizer = sizerOf(root);
  const height = `${rows.length * ROW_PX}px`;
  if (sizer.style.height !== height) sizer.style.height = height;
  const top = Math.max(0, root.scrollTop - sizerOffset(root, sizer));
  const [first, last] = windowRows(top, root.clientHeight || 600, rows.length, ROW_PX, OVERSCAN);
  const want = new Map();
  for (let i = first; i <= last; i += 1) {
    const r = rows[i];
    if (r.entry) want.set(r.entry.path, i);
    // A folder's error is drawn inside its node: that node is drawn too.
    else if (!want.has(r.errorOf)) want.set(r.errorOf, i - 1);
  }
  const pinned = focusedNode();
  if (pinned && !want.has(pinned.dataset.path)) {
    const i = rowIndexOf(pinned.dataset.path);
    if (i >= 0) want.set(pinned.dataset.path, i);
  }
  for (const [path, node] of T.nodes) {
    if (want.has(path)) continue;
    node.remove();
    T.nodes.delete(path);
  }
  const active = String(call('previewPath') ?? '');
  for (const [path, i] of want) {
    const r = rows[i];
    if (!r || !r.entry) continue;
    const entry = r.entry;
    let node = T.nodes.get(path);
    if (node && node.dataset.type !== entry.type) {
      node.remove();
      node = null;
    }
    if (!node) {
      node = buildNode(entry);
      T.nodes.set(path, node);
      sizer.append(node);
    }
    updateNode(node, entry);
    const px = `${i * ROW_PX}px`;
    if (node.style.top !== px) node.style.top = px;
    node.firstElementChild.classList.toggle('active', path === active);
    if (entry.type === 'dir') {
      const open = T.expandedPaths.has(path);
      showOpen(node, open);
      const next = rows[i + 1];
      const err = open && next && next.errorOf === path ? next.message : null;
      let box = node.querySelector(':scope > .tree-error-msg');
      if (err === null) box?.remove();
      else if (!box || box.__message !== err) {
        box?.remove();
        box = errorBlock(err);
        box.__message = err;
        box.style.setProperty('--depth', String(nodeDepth(path) + 1));
        node.append(box);
      }
    }
  }
}

/// Draws again now (after a change of the listed data or the open set).
function redrawTree() {
  T.rows = null;
  T.rowIndex = null;
  renderWindow();
}

function queueRender() {
  if (T.renderQueued) return;
  T.renderQueued = true;
  requestAnimationFrame(renderWindow);
}

/// Scrolls the tree so that `path`'s row is shown (nearest edge) and draws it.
function revealRow(path) {
  const root = treeRoot();
  const i = rowIndexOf(path);
  if (!root || i < 0) return null;
  const sizer = root.querySelector(':scope > .tree-window');
  const off = sizer ? sizerOffset(root, sizer) : 0;
  const y = off + i * ROW_PX;
  if (y < root.scrollTop) root.scrollTop = y;
  else if (y + ROW_PX > root.scrollTop + root.clientHeight) root.scrollTop = y + ROW_PX - root.clientHeight;
  renderWindow();
  return T.nodes.get(path) ?? null;
}

const nodeOf = (path) => (path ? T.nodes.get(path) ?? null : null);

/// Whether a folder is listed and shown: its row is in the open tree.
const folderShown = (path) => T.kids.has(path) && rowIndexOf(path) >= 0;

function dropBelow(path) {
  let removed = false;
  for (const p of [...T.expandedPaths]) {
    if (isAtOrBelow(p, path)) {
      T.expandedPaths.delete(p);
      removed = true;
    }
  }
  for (const k of [...T.kids.keys()]) if (k && isAtOrBelow(k, path)) T.kids.delete(k);
  return removed;
}

/// Takes `entries` as the listing of folder `dir` ("" for the root): gone
/// folders leave the open set with their descendants; open folders load
/// their children unless `shallow`.
export async function setTreeChildren(dir, entries, showHidden, gen, prefetched, shallow) {
  if (gen !== T.treeGen) return;
  const old = T.kids.get(dir);
  let removed = false;
  if (old && old.error === null) {
    const now = new Map(entries.map((e) => [e.path, e.type]));
    for (const e of old.entries) {
      if (e.type === 'dir' && now.get(e.path) !== 'dir') removed = dropBelow(e.path) || removed;
    }
  }
  T.kids.set(dir, { entries, error: null });
  if (removed) saveExpanded();
  redrawTree();
  if (shallow) return;
  const loads = [];
  for (const e of entries) {
    if (e.type === 'dir' && T.expandedPaths.has(e.path)) loads.push(loadChildren(e.path, showHidden, gen, prefetched, true));
  }
  await Promise.all(loads);
}

async function loadChildren(path, showHidden, gen, prefetched, bypassCache) {
  if (gen !== T.treeGen) return;
  if (!T.expandedPaths.has(path)) {
    redrawTree();
    return;
  }
  let data;
  try {
    data = prefetched?.has(path) ? prefetched.get(path) : await fetchTreeListing(path, showHidden, bypassCache);
  } catch (err) {
    if (gen !== T.treeGen) return;
    T.kids.set(path, { entries: [], error: err?.message || '' });
    redrawTree();
    return;
  }
  if (gen !== T.treeGen) return;
  if (!T.expandedPaths.has(path)) {
    redrawTree();
    return;
  }
  const error = listingError(data);
  if (error !== null) {
    T.kids.set(path, { entries: [], error });
    redrawTree();
    return;
  }
  await setTreeChildren(path, entriesOf(data), showHidden, gen, prefetched, false);
}

/// Opens a closed folder (loading its children) or closes an open one.
export async function toggleTreeFolder(node) {
  if (!node || node.dataset.type !== 'dir') return;
  const path = node.dataset.path;
  if (T.expandedPaths.has(path)) {
    T.expandedPaths.delete(path);
    saveExpanded();
    redrawTree();
    return;
  }
  T.expandedPaths.add(path);
  saveExpanded();
  redrawTree();
  // A refresh that starts meanwhile moves the generation on, which stops this
  // listing where it is, and a light refresh lists no open folder again: once
  // the refreshes are done, the listing is taken up again (bounded) while the
  // folder is still shown open. Never beside a refresh, which could take the
  // same listing twice.
  for (let round = 0; round < 5; round += 1) {
    const gen = T.treeGen;
    await loadChildren(path, T.showHidden, gen, null, false);
    if (gen === T.treeGen) return;
    for (let i = 0; i < 600 && (T.treeBusy || T.treeAgain || T.treeRefreshTimer); i += 1) await new Promise((r) => setTimeout(r, 30));
    if (!T.bound || rowIndexOf(path) < 0 || !T.expandedPaths.has(path) || T.treeBusy) return;
  }
}

function showEmptyIfNeeded() {
  renderWindow();
}

function showRootError(message) {
  T.kids.set('', { entries: [], error: message });
  redrawTree();
  call('checkWorkspaceFolder', '');
  renderBreadcrumbs();
}

// ------------------------------------------------------------ refresh

const idle = (fn) => {
  if (typeof requestIdleCallback === 'function') requestIdleCallback(fn, { timeout: 500 });
  else setTimeout(fn, 350);
};

/// Lists the tree again: a light refresh of the folders holding `paths`, a
/// light root-only refresh, or a full one with the open folders prefetched
/// in idle time. One runs at a time; one asked for meanwhile runs after it.
export async function refreshTree(options = {}) {
  const opts = options && typeof options === 'object' ? options : {};
  if (state.disclaimer?.open) return;
  if (!T.bound) return;
  if (T.treeBusy) {
    T.treeAgain = true;
    if (options && Object.keys(opts).length) T.treeAgainOpts = opts;
    return;
  }
  if (opts.clearCache) T.cache.clear();
  T.treeBusy = true;
  // A reset (workspace switch) may start a new refresh before this one ends;
  // only the refresh that set the flag clears it.
  const owner = {};
  T.busyOwner = owner;
  const gen = ++T.treeGen;
  const paths = normalizePaths(opts.paths);
  try {
    if (opts.light && paths.length) await lightWithPaths(gen, paths, opts);
    else if (opts.light) await lightRoot(gen);
    else await fullRefresh(gen, opts);
  } catch (err) {
    console.warn('tree refresh failed', err);
  } finally {
    if (T.busyOwner === owner) {
      T.treeBusy = false;
      T.busyOwner = null;
    }
    if (!T.treeBusy && T.treeAgain) {
      const again = T.treeAgainOpts;
      T.treeAgain = false;
      T.treeAgainOpts = null;
      scheduleTreeRefresh('', again ?? {});
    }
  }
}

async function lightWithPaths(gen, paths, opts) {
  const targets = [...T.expandedPaths].filter((dir) => paths.some((p) => p === dir || p.startsWith(`${dir}/`)));
  await Promise.all(targets.map(async (dir) => {
    let data;
    try {
      data = await fetchTreeListing(dir, T.showHidden, true);
    } catch {
      return;
    }
    if (gen !== T.treeGen || listingError(data) !== null) return;
    if (!folderShown(dir)) return;
    await setTreeChildren(dir, entriesOf(data), T.showHidden, gen, null, false);
  }));
  await fetchGitOverlay(gen, Boolean(opts.gitForce));
  renderBreadcrumbs();
}

async function lightRoot(gen) {
  let data;
  try {
    data = await fetchTreeListing('.', T.showHidden, false);
  } catch {
    return;
  }
  if (gen !== T.treeGen) return;
  const error = listingError(data);
  if (error !== null) {
    showRootError(error);
    return;
  }
  await setTreeChildren('', entriesOf(data), T.showHidden, gen, null, true);
  if (gen !== T.treeGen) return;
  showEmptyIfNeeded();
  await fetchGitOverlay(gen, false);
  markActiveRow();
  renderBreadcrumbs();
}

async function fullRefresh(gen, opts) {
  const prefetched = new Map();
  const background = new Promise((resolve) => {
    idle(async () => {
      try {
        const list = [...T.expandedPaths].slice(0, PREFETCH_MAX);
        const jobs = list.map(async (p) => {
          try {
            const data = await fetchTreeListing(p, T.showHidden, true);
            if (gen === T.treeGen && listingError(data) === null) prefetched.set(p, data);
          } catch { /* loaded on its own below */ }
        });
        // A git action of this page forces the overlay: its cached answer
        // would still show the changes just committed.
        if (!opts.skipGit) jobs.push(fetchGitOverlay(gen, Boolean(opts.gitForce)));
        await Promise.all(jobs);
      } finally {
        resolve();
      }
    });
  });
  let data;
  try {
    data = await fetchTreeListing('.', T.showHidden, true);
  } catch {
    await background;
    return;
  }
  if (gen !== T.treeGen) return;
  const error = listingError(data);
  if (error !== null) {
    showRootError(error);
    return;
  }
  const root = treeRoot();
  const entries = entriesOf(data);
  await setTreeChildren('', entries, T.showHidden, gen, null, true);
  await background;
  if (gen !== T.treeGen) return;
  await setTreeChildren('', entries, T.showHidden, gen, prefetched, false);
  if (gen !== T.treeGen) return;
  showEmptyIfNeeded();
  markActiveRow();
  renderBreadcrumbs();
  if (root.contains(document.activeElement)) nodeOf(T.treeFocusPath)?.firstElementChild.focus();
  call('reloadActivePreviewIfDirty');
  call('renderPreviewTabs');
}

/// Marks previews touched by `path` dirty and (re)starts the one 280 ms
/// timer; the refresh runs with the last call's options.
export function scheduleTreeRefresh(path, options = {}) {
  const opts = options && typeof options === 'object' ? options : {};
  if (opts.dirtyAllPreviews) call('markPreviewsDirty', '');
  else if (path) call('markPreviewsDirty', cleanPath(path));
  T.treeRefreshOpts = { skipGit: opts.skipGit, light: opts.light, paths: opts.paths, gitForce: opts.gitForce };
  if (T.treeRefreshTimer) clearTimeout(T.treeRefreshTimer);
  T.treeRefreshTimer = setTimeout(() => {
    T.treeRefreshTimer = null;
    const o = T.treeRefreshOpts;
    T.treeRefreshOpts = null;
    refreshTree(o);
  }, DEBOUNCE_MS);
}

// ------------------------------------------------------------ git overlay

/// One overlay request at a time; calls meanwhile run it once more after.
export async function fetchGitOverlay(gen, force) {
  const g = T.gitFetch;
  if (g.running) {
    if (!g.again) g.firstGen = gen;
    g.again = true;
    g.againForce = g.againForce || Boolean(force);
    return;
  }
  g.running = true;
  let answer;
  try {
    const res = await fsFetch(force ? '/api/fs/git?force=1' : '/api/fs/git', { method: 'GET', cache: 'no-store' });
    answer = await res.json();
  } catch {
    answer = { ok: false, roots: [], files: {}, dirs: {}, git_available: false };
  }
  if (gen === T.treeGen) {
    applyGitOverlay(answer);
    markAllRows();
  }
  g.running = false;
  if (g.again) {
    const forced = g.againForce || Boolean(force);
    const next = forced ? T.treeGen : g.firstGen;
    g.again = false;
    g.againForce = false;
    await fetchGitOverlay(next, forced);
  }
}

export function applyGitOverlay(answer) {
  T.gitOverlay = overlayOf(answer && answer.ok !== false ? answer : null);
  applyGitHint();
}

function applyGitHint() {
  const hint = byId('tree-git-hint');
  if (!hint) return;
  // The workspace root has no row of its own, so its repository's badge sits
  // in the panel's title in place of the branch hint.
  const badge = byId('tree-git-root');
  const own = T.gitOverlay.roots.get('.');
  if (badge) {
    setHidden(badge, !own);
    badge.textContent = own ? own.branch || 'git' : '';
    if (own) badge.title = own.branch ? tr('git.repo_branch', { branch: own.branch }) : tr('git.repo');
    else badge.removeAttribute('title');
  }
  const h = own && badge ? null : repoHint(T.gitOverlay.roots);
  if (!h) {
    hint.textContent = '';
    hint.removeAttribute('title');
    setHidden(hint, true);
    return;
  }
  hint.textContent = h.textKey ? tr(h.textKey, h.params) : h.text;
  hint.title = tr(h.titleKey, h.params);
  setHidden(hint, false);
}

/// Sets a row's git class, `data-git` and, for a repository root, its badge.
export function markTreeRow(node) {
  const row = node?.firstElementChild;
  if (!row) return;
  for (const c of [...row.classList]) if (c.startsWith('git-')) row.classList.remove(c);
  const path = node.dataset.path;
  const status = rowGitStatus(T.gitOverlay, path, node.dataset.type);
  if (status) {
    row.classList.add(`git-${status}`);
    row.dataset.git = status;
  } else {
    delete row.dataset.git;
  }
  const root = node.dataset.type === 'dir' ? T.gitOverlay.roots.get(path) : undefined;
  let badge = row.querySelector('.tree-git-badge');
  if (!root) {
    badge?.remove();
    return;
  }
  row.classList.add('git-repo');
  if (!badge) {
    badge = el('button', { type: 'button', class: 'tree-git-badge', tabindex: '-1' });
    row.append(badge);
  }
  badge.textContent = root.branch || 'git';
  badge.title = root.branch ? tr('git.title', { branch: root.branch }) : tr('git.repo_title');
}

function markAllRows() {
  for (const node of T.nodes.values()) markTreeRow(node);
  call('renderPreviewTabs');
}

/// The overlay status of a path (for the preview's tabs).
const gitStatusOf = (path) => rowGitStatus(T.gitOverlay, cleanPath(path), 'file');

/// Marks the previewed file's row active.
export function markActiveRow() {
  const active = String(call('previewPath') ?? '');
  for (const [path, node] of T.nodes) node.firstElementChild.classList.toggle('active', path === active);
}

// ------------------------------------------------------------ poll and triggers

export function treeRefreshEvery(ms) {
  const period = Number(ms) > 0 ? Number(ms) : IDLE_POLL_MS;
  if (T.treePollTimer && period === T.pollMs) return;
  T.pollMs = period;
  if (T.treePollTimer) clearInterval(T.treePollTimer);
  T.treePollTimer = setInterval(() => {
    if (document.visibilityState === 'visible') scheduleTreeRefresh('', { skipGit: true, light: true });
  }, period);
}

function onFsChanged(msg) {
  // A removed workspace folder shows first as removed entries.
  call('checkWorkspaceFolder', '');
  const list = Array.isArray(msg.paths) ? msg.paths.map((p) => (p === null || p === undefined ? '' : String(p))).filter(Boolean)
    : msg.path !== undefined && msg.path !== null && String(msg.path) ? [String(msg.path)] : [];
  if (!list.length) {
    call('markPreviewsDirty', '');
    scheduleTreeRefresh('', {});
    return;
  }
  for (const p of list) call('markPreviewsDirty', cleanPath(p));
  scheduleTreeRefresh(list[list.length - 1], { light: true, paths: list, gitForce: true });
}

/// Opens the folders above `path`, refreshes, then focuses its row.
export async function focusTreePath(path) {
  const p = cleanPath(path);
  T.treeFocusPath = p;
  if (p) {
    const parts = p.split('/');
    for (let i = 1; i < parts.length; i += 1) T.expandedPaths.add(parts.slice(0, i).join('/'));
    saveExpanded();
  }
  await refreshTree({});
  while (T.treeBusy || T.treeAgain || T.treeRefreshTimer) {
    await new Promise((r) => setTimeout(r, 30));
    if (!T.bound) break;
  }
  if (!p) {
    renderBreadcrumbs();
    return;
  }
  revealRow(p)?.firstElementChild.focus({ preventScroll: true });
}

// ------------------------------------------------------------ breadcrumbs

export function renderBreadcrumbs() {
  const bar = byId('tree-breadcrumbs');
  if (!bar) return;
  const shown = cleanPath(call('previewPath') || T.lastSelectedDir || '');
  if (!shown) {
    T.crumbs = null;
    bar.replaceChildren();
    setHidden(bar, true);
    return;
  }
  if (T.crumbs === shown && bar.childElementCount) return;
  T.crumbs = shown;
  const parts = shown.split('/');
  const items = [el('button', { type: 'button', class: 'tree-crumb', 'data-crumb': '', text: tr('workspace.workspaces') })];
  parts.forEach((seg, i) => {
    const upTo = parts.slice(0, i + 1).join('/');
    items.push(el('span', { class: 'tree-crumb-sep', 'aria-hidden': 'true', text: '/' }));
    const last = i === parts.length - 1;
    items.push(el('button', { type: 'button', class: last ? 'tree-crumb is-current' : 'tree-crumb', 'data-crumb': upTo, title: upTo, text: seg }));
  });
  bar.replaceChildren(...items);
  setHidden(bar, false);
}

// ------------------------------------------------------------ mouse and keys

function selectDirOf(node) {
  T.lastSelectedDir = node.dataset.type === 'dir' ? node.dataset.path : parentOf(node.dataset.path);
  renderBreadcrumbs();
}

function onTreeClick(ev) {
  const node = ev.target.closest('.tree-node');
  if (!node || !treeRoot().contains(node)) return;
  const row = node.firstElementChild;
  if (!row.contains(ev.target)) return;
  const badge = ev.target.closest('.tree-git-badge');
  if (badge) {
    ev.stopPropagation();
    call('openGitPanel', node.dataset.path || '.');
    return;
  }
  if (ev.target.closest('.tree-download')) {
    downloadFile(node.dataset.path);
    return;
  }
  selectDirOf(node);
  row.focus({ preventScroll: true });
  if (node.dataset.type === 'dir') toggleTreeFolder(node);
  else if (!ev.target.closest('.twisty')) call('openPreview', node.dataset.path);
}

/// The keys move over the open tree's rows, drawn or not: the row moved to
/// is scrolled into view and focused.
function onTreeKey(ev) {
  const keys = ['ArrowDown', 'ArrowUp', 'ArrowRight', 'ArrowLeft', 'Enter', ' '];
  if (!keys.includes(ev.key)) return;
  const rows = flatRows().filter((r) => r.entry);
  if (!rows.length) return;
  const current = focusedNode()?.dataset.path;
  let i = current === undefined ? -1 : rows.findIndex((r) => r.entry.path === current);
  if (i < 0) i = 0;
  const entry = rows[i].entry;
  const isDir = entry.type === 'dir';
  const open = isDir && T.expandedPaths.has(entry.path);
  const focusAt = (j) => revealRow(rows[Math.max(0, Math.min(rows.length - 1, j))].entry.path)?.firstElementChild.focus({ preventScroll: true });
  const nodeAt = () => revealRow(entry.path);
  ev.preventDefault();
  if (ev.key === 'ArrowDown') focusAt(i + 1);
  else if (ev.key === 'ArrowUp') focusAt(i - 1);
  else if (ev.key === 'ArrowRight') {
    if (isDir && !open) toggleTreeFolder(nodeAt());
    else if (open) focusAt(i + 1);
  } else if (ev.key === 'ArrowLeft') {
    if (open) toggleTreeFolder(nodeAt());
    else {
      const up = parentOf(entry.path);
      if (up) revealRow(up)?.firstElementChild.focus({ preventScroll: true });
    }
  } else if (isDir) toggleTreeFolder(nodeAt());
  else call('openPreview', entry.path);
}

// ------------------------------------------------------------ menus

function focusedWorkspace() {
  const list = call('storedWorkspaces');
  return Array.isArray(list) ? list.find((w) => String(w?.id ?? w?.workspace_id ?? '') === workspaceId()) : undefined;
}

function localFolder() {
  const ws = focusedWorkspace();
  if (!ws || String(ws.type ?? '').toLowerCase() === 'ssh') return '';
  return typeof ws.path === 'string' ? ws.path.trim() : '';
}

const canReveal = () => window.__PLIMO_DESKTOP__ === '1' && Boolean(localFolder());

function absolutePath(rel) {
  const base = localFolder().replace(/[\\/]+$/, '');
  const p = cleanPath(rel);
  return p ? `${base}/${p}` : base;
}

function closeContextMenu() {
  const menu = byId('fs-context-menu');
  if (!menu || menu.classList.contains('hidden')) return;
  menu.classList.add('hidden');
  menu.replaceChildren();
  T.fsContextTarget = null;
}

function openContextMenu(ev, node) {
  const menu = byId('fs-context-menu');
  if (!menu) return;
  const type = node.dataset.type;
  const path = node.dataset.path;
  T.fsContextTarget = { path, type };
  selectDirOf(node);
  const item = (action, key, cls) => el('button', { type: 'button', role: 'menuitem', class: cls ? `fs-ctx-item ${cls}` : 'fs-ctx-item', 'data-fs-ctx': action, text: tr(key) });
  const sep = () => el('hr', { class: 'fs-ctx-sep' });
  const items = [];
  if (canReveal()) {
    items.push(item('reveal', type === 'dir' ? 'ctx.open_in_explorer' : 'ctx.show_in_explorer'));
    if (type === 'file') items.push(item('open_system', 'files.open_file'));
    items.push(sep());
  }
  items.push(item('open', 'ctx.open'));
  if (type === 'file') items.push(item('download', 'common.download'));
  items.push(item('chat', 'preview.add_to_chat'), item('rename', 'ctx.rename'), item('delete', 'ctx.delete', 'is-danger'), sep(),
    item('new-file', 'ctx.new_file'), item('new-folder', 'ctx.new_folder'), item('upload', 'files.upload_files'));
  menu.replaceChildren(...items);
  menu.style.visibility = 'hidden';
  menu.style.left = '0px';
  menu.style.top = '0px';
  menu.classList.remove('hidden');
  const w = menu.offsetWidth;
  const h = menu.offsetHeight;
  const x = Math.max(8, Math.min(ev.clientX, window.innerWidth - w - 8));
  const y = Math.max(8, Math.min(ev.clientY, window.innerHeight - h - 8));
  menu.style.left = `${x}px`;
  menu.style.top = `${y}px`;
  menu.style.visibility = '';
}

function onContextAction(action) {
  const target = T.fsContextTarget;
  closeContextMenu();
  if (!target) return;
  const { path, type } = target;
  const folder = type === 'dir' ? path : parentOf(path);
  switch (action) {
    case 'reveal': return bridgeCall('revealItems', [absolutePath(path)], 'fs.reveal_failed', 'fs.reveal_desktop_only');
    case 'open_system': return bridgeCall('openPath', absolutePath(path), 'fs.open_failed', 'fs.open_desktop_only');
    case 'open':
      if (type === 'file') call('openPreview', path);
      else {
        T.lastSelectedDir = path;
        renderBreadcrumbs();
        const node = nodeOf(path) ?? revealRow(path);
        if (node && !T.expandedPaths.has(path)) toggleTreeFolder(node);
      }
      return undefined;
    case 'download': return downloadFile(path);
    case 'chat': return call('insertPathReference', path, type);
    case 'rename': return renameEntry(path);
    case 'delete': return deleteEntry(path, type);
    case 'new-file': return newFile(folder);
    case 'new-folder': return newFolder(folder);
    case 'upload': return pickUpload(folder);
    default: return undefined;
  }
}

function bridgeCall(name, arg, failKey, onlyKey) {
  const bridge = window.__PLIMO_BRIDGE__;
  if (window.__PLIMO_DESKTOP__ !== '1' || !bridge || typeof bridge[name] !== 'function') {
    showFsToast(tr(onlyKey), 'error');
    return;
  }
  Promise.resolve()
    .then(() => bridge[name](arg))
    .catch((err) => showFsToast(tr(failKey, { error: err?.message || String(err) }), 'error'));
}

function setAddMenu(open) {
  const menu = byId('fs-add-menu');
  setHidden(menu, !open);
  byId('btn-fs-add')?.setAttribute('aria-expanded', open ? 'true' : 'false');
}

// ------------------------------------------------------------ file operations

async function jsonOf(promise) {
  const res = await promise;
  try {
    return await res.json();
  } catch {
    return {};
  }
}

const postJsonFs = (route, body) => jsonOf(fsFetch(route, {
  method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
}));

function failed(answer, key) {
  const { key: k, params } = refusalText(answer, key);
  showFsToast(tr(k, params), 'error');
}

async function newFile(folder) {
  const name = await askText(tr('fs.new_file_prompt'), '', { okKey: 'common.create' });
  const path = joinName(folder, name ?? '');
  if (!path) return;
  let answer;
  try {
    // Create-only: a name that is taken is refused and its file kept.
    answer = await postJsonFs('/api/fs/write', { path, content: '', create_only: true });
  } catch {
    return;
  }
  if (answer?.code === 'exists') return showFsToast(tr('fs.file_exists', { name: displayName(path) }), 'error');
  if (answer?.ok !== true) return failed(answer, 'fs.create_failed');
  scheduleTreeRefresh(path, {});
  showFsToast(tr('fs.created', { name: displayName(path) }), 'success');
  call('openPreview', path);
  return undefined;
}

async function newFolder(folder) {
  const name = await askText(tr('fs.new_folder_prompt'), '', { okKey: 'common.create' });
  const path = joinName(folder, name ?? '');
  if (!path) return;
  let answer;
  try {
    answer = await postJsonFs('/api/fs/mkdir', { path });
  } catch {
    return;
  }
  if (answer?.ok !== true) return failed(answer, 'fs.create_failed');
  T.expandedPaths.add(path);
  saveExpanded();
  scheduleTreeRefresh(path, {});
  showFsToast(tr('fs.created_folder', { name: displayName(path) }), 'success');
  return undefined;
}

async function renameEntry(path) {
  const current = displayName(path);
  const name = await askText(tr('fs.rename_prompt'), current, { okKey: 'common.rename' });
  if (name === null || !name.trim() || name.trim() === current) return;
  const to = joinName(parentOf(path), name);
  if (!to || to === path) return;
  let answer;
  try {
    answer = await postJsonFs('/api/fs/rename', { from: path, to });
  } catch {
    return;
  }
  if (answer?.ok !== true) return failed(answer, 'fs.rename_failed');
  call('renamePreviewTab', path, to);
  scheduleTreeRefresh(to, {});
  showFsToast(tr('fs.renamed'), 'success');
  return undefined;
}

async function deleteEntry(path, type) {
  const name = displayName(path);
  const sure = await askConfirm(tr(type === 'dir' ? 'fs.delete_folder_confirm' : 'fs.delete_file_confirm', { name }), { okKey: 'ctx.delete', danger: true });
  if (!sure) return;
  let answer;
  try {
    const q = `/api/fs/delete?path=${encodeURIComponent(path)}${type === 'dir' ? '&recursive=1' : ''}`;
    answer = await jsonOf(fsFetch(q, { method: 'DELETE' }));
  } catch {
    return;
  }
  if (answer?.ok !== true) return failed(answer, 'fs.delete_failed');
  call('closePreviewTabsBelow', path);
  scheduleTreeRefresh(path, {});
  showFsToast(tr('fs.deleted'), 'success');
  return undefined;
}

// The most copies "keep both" looks through for a free name.
const KEEP_BOTH_TRIES = 100;

async function sendUpload(path, file, name, createOnly) {
  const form = new FormData();
  form.append('path', path);
  if (createOnly) form.append('create_only', '1');
  form.append('file', file, name);
  return jsonOf(fsFetch('/api/fs/upload', { method: 'POST', body: form }));
}

// A name that is taken: replace it, keep both (the first free "name (n)"),
// or leave this file out. Every try is create-only but the replace, so a
// file that appears meanwhile is never overwritten unasked.
async function uploadOntoExisting(folder, path, file, name) {
  const choice = await askChoice(tr('fs.upload_exists', { name: displayName(path) }), {
    okKey: 'fs.upload_replace', okValue: 'replace', danger: true, others: [{ key: 'fs.upload_keep_both', value: 'keep' }],
  });
  if (choice === 'replace') return sendUpload(path, file, name, false);
  if (choice !== 'keep') return null;
  let answer = null;
  for (let n = 1; n <= KEEP_BOTH_TRIES; n += 1) {
    const copy = keepBothName(displayName(path), n);
    answer = await sendUpload(joinName(folder, copy), file, copy, true);
    if (answer?.code !== 'exists') return answer;
  }
  return answer;
}

/// Sends `files` into `folder` one after the other; a name that is taken
/// asks first. Each failure has its own toast, the successes one together.
export async function uploadFiles(folder, files) {
  const list = [...(files || [])];
  let done = 0;
  let doneName = '';
  for (const file of list) {
    const name = typeof file?.name === 'string' ? file.name : '';
    const path = joinName(folder, name);
    if (!path) continue;
    let answer;
    try {
      answer = await sendUpload(path, file, name, true);
      if (answer?.code === 'exists') answer = await uploadOntoExisting(folder, path, file, name);
    } catch {
      showFsToast(tr('fs.upload_failed', { name }), 'error');
      continue;
    }
    if (answer === null) continue; // left out by the user
    if (answer?.ok === true) {
      done += 1;
      // The name it was stored under: a kept copy has a name of its own.
      doneName = typeof answer.path === 'string' && answer.path ? displayName(answer.path) : name;
    } else {
      const { key, params } = refusalText(answer, 'fs.upload_failed');
      showFsToast(tr(key, { name, ...params }), 'error');
    }
  }
  if (done === 0) return;
  const f = cleanPath(folder);
  scheduleTreeRefresh(f && f !== '.' ? f : cleanPath(list[0]?.name ?? ''), {});
  showFsToast(done === 1 ? tr('fs.uploaded_one', { name: doneName }) : tr('fs.uploaded_many', { count: done }), 'success');
}

function pickUpload(folder) {
  const input = byId('fs-upload-input');
  if (!input) return;
  T.fsUploadDir = folder;
  input.value = '';
  input.click();
}

/// Saves a file through a link carrying the launch token as its `token`
/// parameter; the link is removed at once.
export function downloadFile(path) {
  const p = cleanPath(path);
  if (!p) return;
  const ws = workspaceId();
  const params = { path: p, download: 1 };
  if (ws) params.workspace_id = ws;
  const a = el('a', { href: streamUrl('/api/fs/raw', params), download: displayName(p) || 'download', rel: 'noopener', class: 'hidden' });
  document.body.append(a);
  a.click();
  a.remove();
}

// ------------------------------------------------------------ drag and drop

const carriesFiles = (ev) => [...(ev.dataTransfer?.types || [])].includes('Files');

function clearDragMarks() {
  for (const n of document.querySelectorAll('.is-dragover, .is-drop-target')) n.classList.remove('is-dragover', 'is-drop-target');
}

function wireDrops() {
  const panel = byId('tree-panel');
  const tree = treeRoot();
  if (!panel || !tree) return;
  document.addEventListener('drop', () => clearDragMarks(), true);
  panel.addEventListener('dragover', (ev) => {
    if (!carriesFiles(ev)) return;
    ev.preventDefault();
    ev.dataTransfer.dropEffect = 'copy';
    const folder = ev.target.closest?.('.tree-node[data-type="dir"]');
    if (folder && tree.contains(folder)) {
      for (const n of tree.querySelectorAll('.is-drop-target')) if (n !== folder) n.classList.remove('is-drop-target');
      folder.classList.add('is-drop-target');
      panel.classList.remove('is-dragover');
      return;
    }
    for (const n of tree.querySelectorAll('.is-drop-target')) n.classList.remove('is-drop-target');
    panel.classList.add('is-dragover');
  });
  panel.addEventListener('dragleave', (ev) => {
    const to = ev.relatedTarget;
    const folder = ev.target.closest?.('.tree-node[data-type="dir"]');
    if (folder && !(to instanceof Node && folder.contains(to))) folder.classList.remove('is-drop-target');
    if (!(to instanceof Node && panel.contains(to))) panel.classList.remove('is-dragover');
  });
  panel.addEventListener('drop', (ev) => {
    if (!carriesFiles(ev)) return;
    ev.preventDefault();
    clearDragMarks();
    const files = [...(ev.dataTransfer?.files || [])];
    if (!files.length) return;
    // The folder under the drop takes it; the panel only takes drops outside folders.
    const folder = ev.target.closest?.('.tree-node[data-type="dir"]');
    uploadFiles(folder && tree.contains(folder) ? folder.dataset.path : '', files);
  });
}

// ------------------------------------------------------------ show hidden

function drawHiddenToggle() {
  const btn = byId('btn-toggle-hidden');
  if (!btn) return;
  btn.setAttribute('aria-pressed', T.showHidden ? 'true' : 'false');
  btn.classList.toggle('is-on', T.showHidden);
  const title = tr(T.showHidden ? 'tree.hide_hidden' : 'files.show_hidden');
  btn.title = title;
  btn.setAttribute('aria-label', title);
}

function toggleHidden() {
  T.showHidden = !T.showHidden;
  writeText(HIDDEN_KEY, T.showHidden ? '1' : '0');
  drawHiddenToggle();
  T.treeGen += 1;
  refreshTree({});
}

// ------------------------------------------------------------ setup

export function setupTree() {
  T.showHidden = readText(HIDDEN_KEY) === '1';
  drawHiddenToggle();
  const tree = treeRoot();
  tree?.setAttribute('role', 'tree');
  tree?.style.setProperty('--tree-row-h', `${ROW_PX}px`);
  tree?.addEventListener('scroll', queueRender, { passive: true });
  if (tree && typeof ResizeObserver === 'function') new ResizeObserver(queueRender).observe(tree);
  tree?.addEventListener('click', onTreeClick);
  tree?.addEventListener('keydown', onTreeKey);
  tree?.addEventListener('contextmenu', (ev) => {
    const node = ev.target.closest('.tree-node');
    if (!node) return;
    ev.preventDefault();
    openContextMenu(ev, node);
  });
  byId('fs-context-menu')?.addEventListener('click', (ev) => {
    const item = ev.target.closest('[data-fs-ctx]');
    if (item) onContextAction(item.dataset.fsCtx);
  });
  byId('btn-fs-add')?.addEventListener('click', () => setAddMenu(byId('fs-add-menu')?.classList.contains('hidden')));
  byId('fs-add-menu')?.addEventListener('click', (ev) => {
    const item = ev.target.closest('[data-fs-action]');
    if (!item) return;
    setAddMenu(false);
    const action = item.dataset.fsAction;
    if (action === 'new-file') newFile('');
    else if (action === 'new-folder') newFolder('');
    else if (action === 'upload') pickUpload('');
  });
  byId('fs-upload-input')?.addEventListener('change', () => {
    const input = byId('fs-upload-input');
    const files = [...(input.files || [])];
    const folder = T.fsUploadDir ?? '';
    T.fsUploadDir = null;
    input.value = '';
    if (files.length) uploadFiles(folder, files);
  });
  byId('btn-toggle-hidden')?.addEventListener('click', toggleHidden);
  byId('btn-refresh-tree')?.addEventListener('click', () => refreshTree({}));
  byId('tree-breadcrumbs')?.addEventListener('click', (ev) => {
    const crumb = ev.target.closest('.tree-crumb');
    if (!crumb || crumb.classList.contains('is-current')) return;
    focusTreePath(crumb.dataset.crumb || '');
  });
  onOutsideClick((target) => {
    const menu = byId('fs-context-menu');
    if (menu && !menu.contains(target)) closeContextMenu();
    if (!target.closest?.('.fs-dropdown-wrap')) setAddMenu(false);
  });
  onEscape(() => {
    closeContextMenu();
    setAddMenu(false);
  });
  wireDrops();
  on('fs_changed', onFsChanged);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') scheduleTreeRefresh('', {});
  });
  window.addEventListener('online', () => scheduleTreeRefresh('', {}));
  window.addEventListener('vyn-wake', () => scheduleTreeRefresh('', {}));
  onLanguageApplied('tree', () => {
    drawHiddenToggle();
    T.crumbs = null;
    renderBreadcrumbs();
    applyGitHint();
    // The rows' titles and labels are drawn anew in the new language.
    for (const node of T.nodes.values()) node.remove();
    T.nodes.clear();
    renderWindow();
    if (T.bound) refreshTree({});
  });
  treeRefreshEvery(IDLE_POLL_MS);
  provide('refreshTree', refreshTree);
  provide('scheduleTreeRefresh', scheduleTreeRefresh);
  provide('saveTreeExpanded', saveTreeExpanded);
  provide('restoreTreeExpanded', restoreTreeExpanded);
  provide('resetTree', resetTree);
  provide('treeRefreshEvery', treeRefreshEvery);
  provide('focusTreePath', focusTreePath);
  provide('downloadFile', downloadFile);
  provide('uploadFiles', uploadFiles);
  provide('markActiveRow', markActiveRow);
  provide('renderBreadcrumbs', renderBreadcrumbs);
  byId('tree-git-root')?.addEventListener('click', () => call('openGitPanel', '.'));
  provide('gitOverlay', () => T.gitOverlay);
  provide('gitStatusOf', gitStatusOf);
}
