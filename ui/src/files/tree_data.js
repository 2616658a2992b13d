// The file panel's data, shared by its parts: the panel's state (`T`, also
// `state.tree`), the open folders saved per workspace, and the folders'
// listings as the backend answers them, with the errors and refusals told.
import { state } from '../state.js';
import { byId, el } from '../lib/dom.js';
import { fsFetch } from '../lib/backend.js';
import { readText, removeKey, writeText } from '../lib/store.js';
import { messageText, tr } from '../lib/text.js';
import { showFsToast } from '../shell/toasts.js';
import { cleanPath, displayName, errorKey, overlayOf, parseExpanded, refusalText } from './files_logic.js';

const CACHE_MS = 1500;

export const IDLE_POLL_MS = 15000;
const EXPANDED_KEY = 'vyn.tree.expanded';
export const HIDDEN_KEY = 'vyn.tree.showHidden';

export const T = {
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

/// What the panel's parts need of the preview and the git dialog, both built
/// on the panel: handed to setupTree. Until then nothing is shown in either.
export const around = {
  openPreview: () => undefined, renamePreviewTab: () => undefined, closePreviewTabsBelow: () => undefined,
  renderPreviewTabs: () => undefined, previewPath: () => '', reloadActivePreviewIfDirty: () => undefined,
  markPreviewsDirty: () => undefined, openGitPanel: () => undefined,
};

export const treeRoot = () => byId('file-tree');
export const workspaceId = () => String(state.focusedWorkspaceId || '');

// ------------------------------------------------------------ storage

function expandedKey(ws) {
  return `${EXPANDED_KEY}::${ws}`;
}

export function saveTreeExpanded(ws = T.workspace) {
  const id = String(ws ?? '');
  if (!id) return;
  writeText(expandedKey(id), JSON.stringify([...T.expandedPaths]), 'session');
}

export function saveExpanded() {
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

export function entriesOf(data) {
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

export function listingError(data) {
  if (!data || typeof data !== 'object') return 'invalid answer';
  return data.error === undefined || data.error === null || data.error === false ? null : String(data.error);
}

function errorText(message) {
  const key = errorKey(message);
  return key ? tr(key) : messageText(message);
}

export function errorBlock(message) {
  return el('div', { class: 'tree-error-msg', role: 'alert', text: errorText(message) });
}

export function failed(answer, key) {
  const { key: k, params } = refusalText(answer, key);
  showFsToast(tr(k, params), 'error');
}
