// The git dialog for one repository of the focused workspace: its changes,
// staging everything, committing and pushing, with a user name and password
// typed only for the push that asks for them.
import { byId, el, setHidden } from '../lib/dom.js';
import { provide } from '../lib/plugs.js';
import { T } from './tree_data.js';
import { refreshTree } from './tree_refresh.js';
import { fsFetch } from '../lib/backend.js';
import { tr } from '../lib/text.js';
import { onEscape } from '../shell/dismiss.js';
import { keepDialog } from '../shell/dialogs.js';
import { openPreview } from './preview.js';
import { changeLabel, repoFilePath, pushWantsCredentials, pushWithoutUpstream, cleanPath, refusalText } from './files_logic.js';

const G = { repoRoot: '', open: false, pendingCount: 0, busy: false };
const CATEGORIES = ['modified', 'added', 'untracked', 'deleted', 'renamed', 'conflict'];

function overlayRoots() {
  const o = T.gitOverlay;
  return o?.roots instanceof Map ? o.roots : new Map();
}

/// The repository the dialog opens on when none is named: the workspace's
/// own, else the first one found in it ('' when it holds none).
export function defaultGitRoot() {
  const roots = overlayRoots();
  if (roots.has('.')) return '.';
  const first = roots.keys().next();
  return first.done ? '' : first.value;
}

const buttons = () => [...document.querySelectorAll('#git-modal .git-btn')];

function setBusy(on) {
  G.busy = on;
  for (const b of buttons()) {
    b.classList.toggle('is-busy', on);
    if (on) b.disabled = true;
  }
  const input = byId('git-commit-input');
  if (on) {
    if (input) input.disabled = true;
    return;
  }
  byId('git-btn-add').disabled = false;
  byId('git-btn-push').disabled = false;
  if (input) input.disabled = false;
  applyCommitRule();
}

function applyCommitRule() {
  const btn = byId('git-btn-commit');
  if (!btn) return;
  btn.disabled = G.busy || !(byId('git-commit-input').value.trim() && G.pendingCount > 0);
}

function showOutput(text, kind) {
  const out = byId('git-output');
  out.textContent = String(text ?? '');
  out.classList.remove('is-error', 'is-success');
  out.classList.add(kind === 'error' ? 'is-error' : 'is-success');
  setHidden(out, false);
  out.scrollTop = out.scrollHeight;
}

function clearOutput() {
  const out = byId('git-output');
  out.textContent = '';
  out.classList.remove('is-error', 'is-success');
  setHidden(out, true);
}

function clearCredentials() {
  byId('git-auth-user').value = '';
  byId('git-auth-pass').value = '';
}

async function post(route, body) {
  const res = await fsFetch(route, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ repo_root: G.repoRoot || defaultGitRoot() || '.', ...body }),
  });
  try {
    return await res.json();
  } catch {
    return {};
  }
}

const textOf = (v) => (typeof v === 'string' ? v : '');

async function loadStatus() {
  setBusy(true);
  try {
    const a = await post('/api/git/status', {});
    if (!a || a.ok !== true) {
      const { key, params } = refusalText(a, 'git.status_failed');
      showOutput(tr(key, params), 'error');
      return;
    }
    drawChanges(a);
    drawRemote(a);
  } catch {
    showOutput(tr('git.status_failed'), 'error');
  } finally {
    setBusy(false);
  }
}

function drawChanges(a) {
  const list = byId('git-diff-list');
  const files = a.files && typeof a.files === 'object' ? a.files : {};
  const rows = [];
  for (const cat of CATEGORIES) {
    for (const entry of Array.isArray(files[cat]) ? files[cat] : []) {
      const path = typeof entry === 'string' ? entry : textOf(entry?.path);
      if (!path) continue;
      const row = el('button', { type: 'button', class: 'git-diff-file', 'data-path': path },
        el('span', { class: `git-diff-status st-${cat}`, text: changeLabel(cat) }),
        el('span', { class: 'git-diff-file-path', text: path }));
      row.addEventListener('click', () => openPreview(repoFilePath(G.repoRoot, path)));
      rows.push(row);
    }
  }
  G.pendingCount = rows.length;
  if (!rows.length) rows.push(el('div', { class: 'git-diff-empty', text: tr('git.clean') }));
  list.replaceChildren(...rows);
}

function drawRemote(a) {
  const line = byId('git-modal-remote');
  const url = textOf(a.remote_url);
  if (!url) {
    line.replaceChildren();
    setHidden(line, true);
    return;
  }
  const parts = [tr('git.remote'), ' ', el('span', { class: 'git-remote-url', text: url })];
  const ahead = Number(a.ahead) || 0;
  const behind = Number(a.behind) || 0;
  if (ahead || behind) {
    const txt = `(${ahead ? tr('git.ahead', { n: ahead }) : ''}${ahead && behind ? ', ' : ''}${behind ? tr('git.behind', { n: behind }) : ''})`;
    parts.push(' ', el('span', { class: 'git-remote-url', text: txt }));
  }
  line.replaceChildren(...parts);
  setHidden(line, false);
}

async function action(route, body, okKey, failKey, after) {
  setBusy(true);
  clearOutput();
  let reloaded = false;
  try {
    const a = await post(route, body);
    if (a && a.ok === true) {
      showOutput(textOf(a.stdout).trim() ? a.stdout : tr(okKey), 'success');
      after?.(true, '');
      setBusy(false);
      reloaded = true;
      await loadStatus();
      refreshTree({ gitForce: true });
      return;
    }
    const msg = textOf(a?.stderr).trim() ? a.stderr : textOf(a?.error) || tr(failKey);
    // git's own words for a branch never pushed ask for a command line the
    // dialog cannot run; say what happened and what to run instead.
    const upstream = route === '/api/git/push' ? pushWithoutUpstream(msg) : null;
    // git's own output is shown as it printed it; a refusal of the route in the page's words.
    const refused = refusalText(a, failKey);
    showOutput(upstream ? tr('git.no_upstream', upstream) : textOf(a?.stderr).trim() ? a.stderr : tr(refused.key, refused.params), 'error');
    after?.(false, msg);
  } catch {
    showOutput(tr(failKey), 'error');
  } finally {
    if (!reloaded) setBusy(false);
  }
}

function stageAll() {
  return action('/api/git/add', {}, 'git.staged', 'git.add_failed');
}

function commit() {
  const input = byId('git-commit-input');
  const message = input.value.trim();
  if (!message) return undefined;
  return action('/api/git/commit', { message }, 'git.committed', 'git.commit_failed', (ok) => {
    if (!ok) return;
    input.value = '';
    applyCommitRule();
  });
}

function push() {
  const user = byId('git-auth-user').value;
  const pass = byId('git-auth-pass').value;
  const body = user && pass ? { username: user, password: pass } : {};
  return action('/api/git/push', body, 'git.pushed', 'git.push_failed', (ok, msg) => {
    if (ok) {
      setHidden(byId('git-auth-row'), true);
      clearCredentials();
    } else if (pushWantsCredentials(msg)) {
      setHidden(byId('git-auth-row'), false);
    }
  });
}

/// Opens the dialog for the repository at `root` ("" or "." for the default).
export function openGitPanel(root) {
  let r = cleanPath(root ?? '');
  if (!r || r === '.') r = defaultGitRoot();
  const modal = byId('git-modal');
  if (!modal) return;
  if (!r) {
    setHidden(modal, false);
    G.open = true;
    G.repoRoot = '';
    byId('git-diff-list').replaceChildren();
    setHidden(byId('git-modal-remote'), true);
    showOutput(tr('git.no_repo'), 'error');
    return;
  }
  G.repoRoot = r;
  G.open = true;
  setHidden(modal, false);
  byId('git-modal-branch').textContent = overlayRoots().get(r)?.branch ?? '';
  clearOutput();
  setHidden(byId('git-auth-row'), true);
  clearCredentials();
  setBusy(false);
  byId('git-commit-input').value = '';
  G.pendingCount = 0;
  applyCommitRule();
  loadStatus();
}

/// Closes the dialog; typed credentials go with it, so that no script of the
/// page finds a password in a hidden field.
export function closeGitPanel() {
  setHidden(byId('git-modal'), true);
  G.open = false;
  G.repoRoot = '';
  clearCredentials();
}

export function setupGitPanel() {
  const modal = byId('git-modal');
  if (!modal) return;
  byId('git-modal-close').addEventListener('click', closeGitPanel);
  modal.querySelector('[data-close-git]')?.addEventListener('click', closeGitPanel);
  byId('git-btn-add').addEventListener('click', stageAll);
  byId('git-btn-commit').addEventListener('click', commit);
  byId('git-btn-push').addEventListener('click', push);
  const input = byId('git-commit-input');
  input.addEventListener('input', applyCommitRule);
  input.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter') return;
    ev.preventDefault();
    if (!byId('git-btn-commit').disabled) commit();
  });
  onEscape(() => {
    if (G.open) closeGitPanel();
  });
  keepDialog(modal, { close: closeGitPanel });
  provide('openGitPanel', openGitPanel);
}
