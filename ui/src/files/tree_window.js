// The file tree's rows: the listed folders kept as data and only the rows in
// view drawn (see "the window" below), a folder opened or closed, and the
// path bar over the tree.
import { byId, el, setHidden } from '../lib/dom.js';
import { tr } from '../lib/text.js';
import { cleanPath, flattenTree, isAtOrBelow, windowRows } from './files_logic.js';
import { isWorkspaceMissing, checkWorkspaceFolder } from '../workspaces/missing.js';
import { T, around, entriesOf, errorBlock, fetchTreeListing, listingError, saveExpanded, treeRoot, workspaceId } from './tree_data.js';
import { applyGitOverlay, markTreeRow } from './tree_git.js';

// ------------------------------------------------------------ the window
//
// The listed folders are kept as data (`T.kids`: folder path, "" for the
// root, to its entries or its listing error); the open part of the tree is
// that data walked in order, one row each. Only the rows in view (and a few
// around them) are elements, placed at their row's offset inside a sizer as
// tall as all rows, so that opening a folder of any size costs the same and
// scrolling shows every row. Elements are reused by path.

export const ROW_PX = 24;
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
export function flatRows() {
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

export const focusedNode = () => {
  const a = document.activeElement;
  const node = a?.closest?.('.tree-node');
  return node && treeRoot()?.contains(node) ? node : null;
};

/// Draws the rows in view. The focused row stays an element wherever it is,
/// so that the keys keep working after it scrolls away.
export function renderWindow() {
  T.renderQueued = false;
  const root = treeRoot();
  if (!root) return;
  const rootList = T.kids.get('');
  if (!rootList) return;
  if (rootList.error !== null) {
    T.nodes.clear();
    // A workspace whose folder is gone says so rather than the listing's error.
    const gone = isWorkspaceMissing(workspaceId()) === true;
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
  const active = String(around.previewPath() ?? '');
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

export function queueRender() {
  if (T.renderQueued) return;
  T.renderQueued = true;
  requestAnimationFrame(renderWindow);
}

/// Scrolls the tree so that `path`'s row is shown (nearest edge) and draws it.
export function revealRow(path) {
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

export const nodeOf = (path) => (path ? T.nodes.get(path) ?? null : null);

/// Whether a folder is listed and shown: its row is in the open tree.
export const folderShown = (path) => T.kids.has(path) && rowIndexOf(path) >= 0;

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

export function showEmptyIfNeeded() {
  renderWindow();
}

export function showRootError(message) {
  T.kids.set('', { entries: [], error: message });
  redrawTree();
  checkWorkspaceFolder('');
  renderBreadcrumbs();
}

// ------------------------------------------------------------ breadcrumbs

export function renderBreadcrumbs() {
  const bar = byId('tree-breadcrumbs');
  if (!bar) return;
  const shown = cleanPath(around.previewPath() || T.lastSelectedDir || '');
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
