// What the user does on the file tree: clicks and keys on its rows, its
// context and "+" menus, the file operations (create, upload, rename,
// delete, download, reveal) and files dropped on it.
import { byId, el, setHidden } from '../lib/dom.js';
import { fsFetch, streamUrl } from '../lib/backend.js';
import { tr } from '../lib/text.js';
import { showFsToast } from '../shell/toasts.js';
import { cleanPath, displayName, joinName, keepBothName, parentOf, refusalText } from './files_logic.js';
import { askChoice, askConfirm, askText } from '../shell/ask.js';
import { T, around, failed, saveExpanded, treeRoot, workspaceId } from './tree_data.js';
import { storedWorkspaces } from '../workspaces/sidebar.js';
import { insertPathReference } from '../chat/path_refs.js';
import { flatRows, focusedNode, nodeOf, renderBreadcrumbs, revealRow, toggleTreeFolder } from './tree_window.js';
import { scheduleTreeRefresh } from './tree_refresh.js';

// ------------------------------------------------------------ mouse and keys

function selectDirOf(node) {
  T.lastSelectedDir = node.dataset.type === 'dir' ? node.dataset.path : parentOf(node.dataset.path);
  renderBreadcrumbs();
}

export function onTreeClick(ev) {
  const node = ev.target.closest('.tree-node');
  if (!node || !treeRoot().contains(node)) return;
  const row = node.firstElementChild;
  if (!row.contains(ev.target)) return;
  const badge = ev.target.closest('.tree-git-badge');
  if (badge) {
    ev.stopPropagation();
    around.openGitPanel(node.dataset.path || '.');
    return;
  }
  if (ev.target.closest('.tree-download')) {
    downloadFile(node.dataset.path);
    return;
  }
  selectDirOf(node);
  row.focus({ preventScroll: true });
  if (node.dataset.type === 'dir') toggleTreeFolder(node);
  else if (!ev.target.closest('.twisty')) around.openPreview(node.dataset.path);
}

/// The keys move over the open tree's rows, drawn or not: the row moved to
/// is scrolled into view and focused.
export function onTreeKey(ev) {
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
  else around.openPreview(entry.path);
}

// ------------------------------------------------------------ menus

function focusedWorkspace() {
  const list = storedWorkspaces();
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

export function closeContextMenu() {
  const menu = byId('fs-context-menu');
  if (!menu || menu.classList.contains('hidden')) return;
  menu.classList.add('hidden');
  menu.replaceChildren();
  T.fsContextTarget = null;
}

export function openContextMenu(ev, node) {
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

export function onContextAction(action) {
  const target = T.fsContextTarget;
  closeContextMenu();
  if (!target) return;
  const { path, type } = target;
  const folder = type === 'dir' ? path : parentOf(path);
  switch (action) {
    case 'reveal': return bridgeCall('revealItems', [absolutePath(path)], 'fs.reveal_failed', 'fs.reveal_desktop_only');
    case 'open_system': return bridgeCall('openPath', absolutePath(path), 'fs.open_failed', 'fs.open_desktop_only');
    case 'open':
      if (type === 'file') around.openPreview(path);
      else {
        T.lastSelectedDir = path;
        renderBreadcrumbs();
        const node = nodeOf(path) ?? revealRow(path);
        if (node && !T.expandedPaths.has(path)) toggleTreeFolder(node);
      }
      return undefined;
    case 'download': return downloadFile(path);
    case 'chat': return insertPathReference(path, type);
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

export function setAddMenu(open) {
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



export async function newFile(folder) {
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
  around.openPreview(path);
  return undefined;
}

export async function newFolder(folder) {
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
  around.renamePreviewTab(path, to);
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
  around.closePreviewTabsBelow(path);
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

export function pickUpload(folder) {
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

export function wireDrops() {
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
