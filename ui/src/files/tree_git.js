// The git states on the file tree: the workspace's overlay asked for one
// request at a time, each row marked with its file's or folder's state, and
// the panel title's repository badge or branch hint.
import { byId, el, setHidden } from '../lib/dom.js';
import { fsFetch } from '../lib/backend.js';
import { tr } from '../lib/text.js';
import { cleanPath, overlayOf, repoHint, rowGitStatus } from './files_logic.js';
import { T, around } from './tree_data.js';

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

export function applyGitHint() {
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
  around.renderPreviewTabs();
}

/// The overlay status of a path (for the preview's tabs).
export const gitStatusOf = (path) => rowGitStatus(T.gitOverlay, cleanPath(path), 'file');

/// Marks the previewed file's row active.
export function markActiveRow() {
  const active = String(around.previewPath() ?? '');
  for (const [path, node] of T.nodes) node.firstElementChild.classList.toggle('active', path === active);
}
