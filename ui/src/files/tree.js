// The file panel: the focused workspace's files as a lazily listed tree that
// keeps up with the agent's changes and shows git states, with its menus and
// the file operations (create, upload, rename, delete, download, reveal).
// The preview and the git dialog are handed to its set-up. Its parts are
// modules of their own: the data and listings (tree_data.js), the rows
// (tree_window.js), the git states (tree_git.js), the refreshes
// (tree_refresh.js) and the user's actions (tree_actions.js); here the panel
// is set up, emptied for a workspace switch, and its hidden files toggled.
import { byId } from '../lib/dom.js';
import { provide } from '../lib/plugs.js';
import { on } from '../lib/dispatch.js';
import { readText, writeText } from '../lib/store.js';
import { tr } from '../lib/text.js';
import { onEscape, onOutsideClick } from '../shell/dismiss.js';
import { onLanguageApplied } from '../footer/language.js';
import { overlayOf } from './files_logic.js';
import { HIDDEN_KEY, IDLE_POLL_MS, T, around, treeRoot } from './tree_data.js';
import { applyGitHint } from './tree_git.js';
import { ROW_PX, queueRender, renderBreadcrumbs, renderWindow } from './tree_window.js';
import { focusTreePath, onFsChanged, refreshTree, scheduleTreeRefresh, treeRefreshEvery } from './tree_refresh.js';
import {
  closeContextMenu, newFile, newFolder, onContextAction, onTreeClick, onTreeKey, openContextMenu, pickUpload, setAddMenu,
  uploadFiles, wireDrops,
} from './tree_actions.js';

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

/// `preview` holds the preview's openPreview(path), renamePreviewTab(from, to),
/// closePreviewTabsBelow(path), renderPreviewTabs(), previewPath(),
/// reloadActivePreviewIfDirty() and markPreviewsDirty(path); `openGitPanel(root)`
/// is the git dialog's. Both are built on the panel.
export function setupTree({ preview, openGitPanel }) {
  const missing = Object.keys(around).filter((name) => name !== 'openGitPanel' && typeof preview?.[name] !== 'function');
  if (missing.length || typeof openGitPanel !== 'function') {
    throw new Error(`the file panel is missing the preview's or the git dialog's operations: ${missing.join(', ')}`);
  }
  for (const name of Object.keys(around)) around[name] = name === 'openGitPanel' ? openGitPanel : preview[name];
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
  provide('treeRefreshEvery', treeRefreshEvery);
  provide('uploadFiles', uploadFiles);
  byId('tree-git-root')?.addEventListener('click', () => around.openGitPanel('.'));
}
