// The file tree kept up with the workspace: a refresh lists it again (the
// folders holding the changed paths, the root alone, or all open folders),
// one at a time and debounced; the agent's file changes and a poll start
// them, and a path is opened and shown on request.
import { state } from '../state.js';
import { cleanPath, normalizePaths } from './files_logic.js';
import { checkWorkspaceFolder } from '../workspaces/missing.js';
import { IDLE_POLL_MS, T, around, entriesOf, fetchTreeListing, listingError, saveExpanded, treeRoot } from './tree_data.js';
import { fetchGitOverlay, markActiveRow } from './tree_git.js';
import {
  folderShown, nodeOf, renderBreadcrumbs, revealRow, setTreeChildren, showEmptyIfNeeded, showRootError,
} from './tree_window.js';

const DEBOUNCE_MS = 280;
const PREFETCH_MAX = 24;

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
  around.reloadActivePreviewIfDirty();
  around.renderPreviewTabs();
}

/// Marks previews touched by `path` dirty and (re)starts the one 280 ms
/// timer; the refresh runs with the last call's options.
export function scheduleTreeRefresh(path, options = {}) {
  const opts = options && typeof options === 'object' ? options : {};
  if (opts.dirtyAllPreviews) around.markPreviewsDirty('');
  else if (path) around.markPreviewsDirty(cleanPath(path));
  T.treeRefreshOpts = { skipGit: opts.skipGit, light: opts.light, paths: opts.paths, gitForce: opts.gitForce };
  if (T.treeRefreshTimer) clearTimeout(T.treeRefreshTimer);
  T.treeRefreshTimer = setTimeout(() => {
    T.treeRefreshTimer = null;
    const o = T.treeRefreshOpts;
    T.treeRefreshOpts = null;
    refreshTree(o);
  }, DEBOUNCE_MS);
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

export function onFsChanged(msg) {
  // A removed workspace folder shows first as removed entries.
  checkWorkspaceFolder('');
  const list = Array.isArray(msg.paths) ? msg.paths.map((p) => (p === null || p === undefined ? '' : String(p))).filter(Boolean)
    : msg.path !== undefined && msg.path !== null && String(msg.path) ? [String(msg.path)] : [];
  if (!list.length) {
    around.markPreviewsDirty('');
    scheduleTreeRefresh('', {});
    return;
  }
  for (const p of list) around.markPreviewsDirty(cleanPath(p));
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
