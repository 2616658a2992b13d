// A workspace whose folder is gone: the folder can be removed or renamed
// behind the page's back while the workspace is open. Such a workspace is
// marked in the column and a banner over the chat says so; sends to it are
// refused (here at once, and by the backend, which creates nothing under a
// missing folder). Nothing here ever creates the folder: the page looks
// again every few seconds and picks up again by itself once the user has
// brought the folder back.
import { byId, setHidden } from '../lib/dom.js';
import { backendFetch } from '../lib/backend.js';
import { sendCommand } from '../net/transport.js';
import { state } from '../state.js';
import { tr } from '../lib/text.js';
import { onLanguageApplied } from '../footer/language.js';
import { idOf, isSsh, text } from './rows.js';
import { renderWorkspaceList, workspaceFolderPresent } from './sidebar.js';

// How often a missing folder is looked for again.
const RECHECK_MS = 2000;
// A burst of file notices or tree failures asks once.
const CHECK_DEBOUNCE_MS = 250;

const M = { gone: new Map(), timer: null, pending: new Map(), inFlight: new Set() };
// The file tree's and the preview's reload, handed in at set-up.
let files = { refreshTree: () => undefined, reloadActivePreview: () => undefined };

function rowOf(id) {
  const want = text(id);
  return want ? state.workspaces.find((row) => idOf(row) === want) ?? null : null;
}

/// The folder of a missing workspace, or '' when it is not known missing.
export function missingFolder(id) {
  return M.gone.get(text(id)) ?? '';
}

export const isWorkspaceMissing = (id) => M.gone.has(text(id));

export function drawMissingBanner() {
  const banner = byId('workspace-missing');
  if (!banner) return;
  const id = text(state.focusedWorkspaceId);
  const gone = M.gone.has(id);
  setHidden(banner, !gone);
  banner.textContent = gone ? tr('workspace.missing_banner', { path: M.gone.get(id) }) : '';
}

function redraw() {
  renderWorkspaceList();
  drawMissingBanner();
}

function armRecheck() {
  if (M.gone.size === 0) {
    if (M.timer) clearInterval(M.timer);
    M.timer = null;
    return;
  }
  if (M.timer) return;
  M.timer = setInterval(() => {
    if (state.backendGone) return;
    for (const id of [...M.gone.keys()]) lookNow(id);
  }, RECHECK_MS);
}

/// Marks `id` missing with its folder `folder` (from the row when blank).
export function markMissing(id, folder = '') {
  const ws = text(id);
  if (!ws) return;
  const row = rowOf(ws);
  const path = text(folder) || text(row && isSsh(row) ? row.remote_path : row?.path);
  if (M.gone.get(ws) === path) return;
  M.gone.set(ws, path);
  armRecheck();
  redraw();
  // The tree and the preview show what is there now, not what was.
  if (ws === text(state.focusedWorkspaceId)) {
    files.refreshTree({ clearCache: true });
    files.reloadActivePreview();
  }
}

function markPresent(id) {
  const ws = text(id);
  if (!M.gone.delete(ws)) return;
  armRecheck();
  redraw();
  // The folder is back: the focused tree and preview are read again.
  if (ws === text(state.focusedWorkspaceId)) {
    files.refreshTree({ clearCache: true });
    files.reloadActivePreview();
  }
}

// The backend's word on SSH workspaces' folders, from the statuses of a
// "workspaces" message: marked missing with the host folder it names, and
// present again once a status of the row no longer names one.
export function applySshStatuses(statuses) {
  for (const st of Array.isArray(statuses) ? statuses : []) {
    const ws = idOf(st);
    const row = rowOf(ws);
    if (!row || !isSsh(row)) continue;
    if (typeof st.missing === 'string' && st.missing) markMissing(ws, st.missing);
    else markPresent(ws);
  }
}

// Asks the backend whether the local workspace folder exists: the host
// folder listing answers 404 for a path that is not there. An SSH
// workspace's folder is on its host: the focused one's chat listing looks
// for it there, and the backend's statuses answer (applySshStatuses).
async function lookNow(id) {
  const ws = text(id);
  const row = rowOf(ws);
  if (row && isSsh(row)) {
    if (ws === text(state.focusedWorkspaceId)) sendCommand({ type: 'list_chats' });
    return;
  }
  if (!row || !text(row.path) || M.inFlight.has(ws)) return;
  M.inFlight.add(ws);
  try {
    const res = await backendFetch(`/api/os/browse?path=${encodeURIComponent(text(row.path))}`, { method: 'GET', cache: 'no-store' });
    let body = null;
    try {
      body = await res.json();
    } catch {
      body = null;
    }
    // Only the listing's own answer for a folder that is not there counts.
    const error = typeof body?.error === 'string' ? body.error : '';
    if (res.status === 404 && error.startsWith('not found: ')) markMissing(ws, text(row.path));
    else if (res.ok && body && typeof body.path === 'string') {
      markPresent(ws);
      workspaceFolderPresent(ws);
    }
  } catch {
    /* the backend did not answer: nothing is known of the folder */
  } finally {
    M.inFlight.delete(ws);
  }
}

/// Looks for the folder of `id` (default: the focused workspace) soon.
export function checkWorkspaceFolder(id) {
  const ws = text(id) || text(state.focusedWorkspaceId);
  if (!ws || M.pending.has(ws)) return;
  M.pending.set(ws, setTimeout(() => {
    M.pending.delete(ws);
    lookNow(ws);
  }, CHECK_DEBOUNCE_MS));
}

/// `reload` is the file tree's and the preview's: { refreshTree, reloadActivePreview }.
export function setupMissingWorkspaces(reload) {
  files = { refreshTree: reload.refreshTree, reloadActivePreview: reload.reloadActivePreview };
  onLanguageApplied('workspace-missing', drawMissingBanner);
}
