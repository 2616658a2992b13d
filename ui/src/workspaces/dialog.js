// The add-workspace dialog: opening, closing and its two tabs, and the local
// tab, a folder browser over this machine's file system (browse, path
// suggestions, a new folder) that adds the chosen folder. The SSH tab lives
// in ssh.js.
import { byId, el, setHidden } from '../lib/dom.js';
import { tr, messageText } from '../lib/text.js';
import { backendFetch, postJson } from '../lib/backend.js';
import { sendCommand } from '../net/transport.js';
import { onLanguageApplied } from '../footer/language.js';
import { text, deleteSegmentBefore } from './rows.js';
import { askText, tell } from '../shell/ask.js';
import { keepDialog } from '../shell/dialogs.js';

export const SUGGEST_DELAY_MS = 120;
export const SUGGEST_CLOSE_MS = 150;

const isObject = (v) => Boolean(v) && typeof v === 'object' && !Array.isArray(v);

const B = {
  open: false,
  tab: 'local',
  browsePath: '',
  browseParent: '',
  browseHome: '',
  browseRoots: [],
  browseSeq: 0,
  lastClicked: '',
  // The string-table keys of the hint and of the list's note when they show
  // one, so that a language change rewrites them.
  hintKey: '',
  noteKey: '',
};
// Path suggestions: open, items, active index, request number, timers.
const S = { open: false, items: [], active: 0, seq: 0, timer: null, closeTimer: null };

// What entering the SSH tab stops (the login poll, a reconnect flow) and
// what a tab switch clears: installed by the SSH concern.
let sshHooks = { enter: () => {}, clearStatus: () => {} };
export function setSshHooks(hooks) {
  sshHooks = { ...sshHooks, ...hooks };
}

export const dialogState = () => ({ ...B, suggest: { ...S } });

// ------------------------------------------------------------- open, close

export function openAddDialog() {
  setHidden(byId('workspace-add-modal'), false);
  B.open = true;
  B.browseParent = '';
  B.browseHome = '';
  B.browseRoots = [];
  closeSuggest();
  selectTab('local');
  browseHostFolder(B.browsePath);
}

export function closeAddDialog() {
  setHidden(byId('workspace-add-modal'), true);
  B.open = false;
  closeSuggest();
}

export const isDialogOpen = () => B.open;

export function selectTab(tab) {
  const ssh = tab === 'ssh';
  const changed = B.tab !== tab;
  B.tab = ssh ? 'ssh' : 'local';
  for (const [id, on] of [['workspace-add-tab-local', !ssh], ['workspace-add-tab-ssh', ssh]]) {
    const btn = byId(id);
    btn?.classList.toggle('is-active', on);
    btn?.setAttribute('aria-selected', on ? 'true' : 'false');
  }
  setHidden(byId('workspace-add-local'), ssh);
  setHidden(byId('workspace-add-ssh'), !ssh);
  setHidden(byId('workspace-add-confirm'), ssh);
  setHidden(byId('workspace-add-ssh-confirm'), !ssh);
  if (changed && ssh) sshHooks.enter();
  if (changed) sshHooks.clearStatus();
}

// ------------------------------------------------------------------ browse

function listNote(message, error = false, key = '') {
  B.noteKey = key;
  const list = byId('workspace-browse-list');
  list?.replaceChildren(el('div', { class: `workspace-browse-note${error ? ' is-error' : ''}`, text: message }));
}

async function getJson(path, params) {
  const res = await backendFetch(path, { method: 'GET', cache: 'no-store' }, params);
  let body;
  try {
    body = await res.json();
  } catch {
    body = undefined;
  }
  return { ok: res.ok, status: res.status, body: isObject(body) ? body : {} };
}

function entryItem(entry, drive) {
  const path = text(entry.path);
  const name = typeof entry.name === 'string' && entry.name ? entry.name : path;
  return el('button', {
    type: 'button', class: `workspace-browse-item${drive ? ' is-drive' : ''}`, role: 'option', title: path,
    'data-path': path,
  }, el('span', { class: 'workspace-browse-icon', 'aria-hidden': 'true', text: drive ? '▢' : '▸' }),
  el('span', { class: 'workspace-browse-name', text: name }));
}

/// Shows the folder `path` (empty: the backend's start folder). Resolves to
/// true when it is shown; a newer browse makes an older one give up.
export async function browseHostFolder(path) {
  const hint = byId('workspace-browse-hint');
  listNote(tr('common.loading'), false, 'common.loading');
  B.hintKey = '';
  if (hint) {
    hint.textContent = '';
    hint.classList.remove('has-vyn');
  }
  B.browseSeq += 1;
  const seq = B.browseSeq;
  const want = text(path);
  // What the user types while the listing loads is newer than the listing.
  const typedBefore = byId('workspace-browse-path')?.value;
  let reply;
  try {
    reply = await getJson('/api/os/browse', want ? { path: want } : undefined);
  } catch (err) {
    if (seq === B.browseSeq) listNote(err?.message ? messageText(err.message) : tr('ws.failed_list'), true);
    return false;
  }
  if (seq !== B.browseSeq) return false;
  const r = reply.body;
  if (!reply.ok) {
    listNote(typeof r.error === 'string' && r.error ? messageText(r.error) : tr('ws.failed_list'), true);
    return false;
  }
  B.browsePath = text(r.path);
  B.browseParent = text(r.parent);
  B.browseHome = text(r.home);
  B.browseRoots = Array.isArray(r.roots) ? r.roots.filter(isObject) : [];
  const field = byId('workspace-browse-path');
  if (field && field.value === typedBefore) {
    field.value = B.browsePath;
    closeSuggest();
  }
  const up = byId('workspace-browse-up');
  if (up) up.disabled = !B.browseParent;
  const mkdir = byId('workspace-browse-mkdir');
  if (mkdir) mkdir.disabled = !B.browsePath;
  B.hintKey = r.has_plimo === true ? 'ws.has_plimo' : 'ws.init_hint';
  if (hint) {
    hint.textContent = tr(B.hintKey);
    hint.classList.toggle('has-vyn', r.has_plimo === true);
  }
  const items = [];
  if (!B.browseParent) {
    for (const root of B.browseRoots) if (text(root.path) && text(root.path) !== B.browsePath) items.push(entryItem(root, true));
  }
  const entries = Array.isArray(r.entries) ? r.entries.filter(isObject) : [];
  for (const entry of entries) if (text(entry.path)) items.push(entryItem(entry, false));
  if (items.length === 0) {
    listNote(tr('ws.no_subfolders'), false, 'ws.no_subfolders');
  } else {
    B.noteKey = '';
    byId('workspace-browse-list')?.replaceChildren(...items);
  }
  return true;
}

/// "Use this folder": a typed path is browsed first, and a failure keeps
/// the dialog open with the error in the list.
export async function useBrowsedFolder() {
  const typed = text(byId('workspace-browse-path')?.value);
  if (typed && typed !== B.browsePath) {
    if (!(await browseHostFolder(typed))) return;
  }
  if (!B.browsePath) return;
  sendCommand({ type: 'workspace_add', path: B.browsePath });
  closeAddDialog();
}

async function createFolder() {
  if (!B.browsePath) return;
  const answer = await askText(tr('ws.new_folder_prompt'), tr('ws.default_folder'), { okKey: 'common.create' });
  const name = typeof answer === 'string' ? answer.trim() : '';
  if (!name) return;
  const hint = byId('workspace-browse-hint');
  B.hintKey = 'ws.creating';
  if (hint) {
    hint.textContent = tr('ws.creating');
    hint.classList.remove('has-vyn');
  }
  let reply;
  try {
    reply = await postJson('/api/os/mkdir', { parent: B.browsePath, name });
  } catch (err) {
    const fromBody = isObject(err?.body) && typeof err.body.error === 'string' ? err.body.error : '';
    const reason = fromBody || (err?.status ? '' : err?.message);
    const message = reason ? messageText(reason) : tr('ws.create_failed');
    B.hintKey = '';
    if (hint) hint.textContent = message;
    await tell(message);
    return;
  }
  await browseHostFolder(text(reply?.path));
}

// -------------------------------------------------------------- suggestions

export function closeSuggest() {
  if (S.timer) clearTimeout(S.timer);
  S.timer = null;
  S.open = false;
  S.items = [];
  S.active = 0;
  const box = byId('workspace-path-suggest');
  if (box) {
    box.replaceChildren();
    setHidden(box, true);
  }
  byId('workspace-browse-path')?.setAttribute('aria-expanded', 'false');
}

function renderSuggest() {
  const box = byId('workspace-path-suggest');
  if (!box) return;
  const nodes = S.items.map((item, i) => el('button', {
    type: 'button', class: `path-suggest-item${i === S.active ? ' active' : ''}`, role: 'option', tabindex: '-1',
    'aria-selected': i === S.active ? 'true' : 'false', 'data-index': String(i),
  }, el('span', { class: 'path-suggest-type', text: 'dir' }),
  el('span', { class: 'path-suggest-path', text: suggestionPath(item) })));
  box.replaceChildren(...nodes);
  setHidden(box, !S.open);
  byId('workspace-browse-path')?.setAttribute('aria-expanded', S.open ? 'true' : 'false');
  box.querySelector('.path-suggest-item.active')?.scrollIntoView({ block: 'nearest' });
}

const suggestionPath = (item) => text(item?.path) || text(item?.name);

export function scheduleSuggest() {
  if (S.timer) clearTimeout(S.timer);
  S.timer = setTimeout(requestSuggest, SUGGEST_DELAY_MS);
}

async function requestSuggest() {
  S.timer = null;
  S.seq += 1;
  const seq = S.seq;
  const value = byId('workspace-browse-path')?.value ?? '';
  let reply;
  try {
    reply = await getJson('/api/os/browse/suggest', { path: value });
  } catch {
    if (seq === S.seq) closeSuggest();
    return;
  }
  if (seq !== S.seq) return;
  if (!reply.ok) {
    closeSuggest();
    return;
  }
  S.items = Array.isArray(reply.body.items) ? reply.body.items.filter((i) => isObject(i) && suggestionPath(i)) : [];
  S.active = 0;
  S.open = S.items.length > 0;
  renderSuggest();
}

function putPath(path) {
  const field = byId('workspace-browse-path');
  if (!field) return;
  field.value = path;
  field.setSelectionRange(path.length, path.length);
}

function onPathKey(ev) {
  const field = ev.currentTarget;
  if (ev.key === 'Backspace' && (ev.ctrlKey || ev.metaKey)) {
    ev.preventDefault();
    const at = field.selectionStart ?? field.value.length;
    const next = deleteSegmentBefore(field.value, at);
    field.value = next.value;
    field.setSelectionRange(next.cursor, next.cursor);
    scheduleSuggest();
    return;
  }
  if (!S.open || S.items.length === 0) return;
  const n = S.items.length;
  if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
    ev.preventDefault();
    S.active = (S.active + (ev.key === 'ArrowDown' ? 1 : -1) + n) % n;
    renderSuggest();
  } else if (ev.key === 'Enter') {
    ev.preventDefault();
    const path = suggestionPath(S.items[S.active]);
    closeSuggest();
    if (path) browseHostFolder(path);
  } else if (ev.key === 'Tab' || ev.key === 'ArrowRight') {
    ev.preventDefault();
    putPath(suggestionPath(S.items[S.active] ?? S.items[0]));
    closeSuggest();
  } else if (ev.key === 'Escape') {
    ev.preventDefault();
    ev.stopPropagation();
    closeSuggest();
  }
}

// Texts of the string table that the dialog drew itself, in the new language.
function redrawTexts() {
  const hint = byId('workspace-browse-hint');
  if (hint && B.hintKey) hint.textContent = tr(B.hintKey);
  const note = byId('workspace-browse-list')?.querySelector('.workspace-browse-note');
  if (note && B.noteKey) note.textContent = tr(B.noteKey);
}

// ------------------------------------------------------------------- set-up

export function setupDialog({ onSshConfirm }) {
  onLanguageApplied('workspace-dialog', redrawTexts);
  const modal = byId('workspace-add-modal');
  modal?.addEventListener('click', (ev) => {
    if (ev.target === modal) closeAddDialog();
  });
  modal?.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && B.open) {
      ev.stopPropagation();
      closeAddDialog();
    }
  });
  // Opened, it takes the focus into its path field (Escape then closes it wherever the focus is).
  keepDialog(modal, { close: closeAddDialog, initial: () => byId(B.tab === 'ssh' ? 'workspace-ssh-host' : 'workspace-browse-path') });
  byId('workspace-add-cancel')?.addEventListener('click', closeAddDialog);
  byId('workspace-add-confirm')?.addEventListener('click', () => useBrowsedFolder());
  byId('workspace-add-ssh-confirm')?.addEventListener('click', () => onSshConfirm());
  byId('workspace-add-tab-local')?.addEventListener('click', () => selectTab('local'));
  byId('workspace-add-tab-ssh')?.addEventListener('click', () => selectTab('ssh'));
  byId('workspace-browse-up')?.addEventListener('click', () => {
    if (B.browseParent) browseHostFolder(B.browseParent);
  });
  byId('workspace-browse-home')?.addEventListener('click', () => browseHostFolder(B.browseHome));
  byId('workspace-browse-mkdir')?.addEventListener('click', () => createFolder());
  const list = byId('workspace-browse-list');
  list?.addEventListener('click', (ev) => {
    const item = ev.target instanceof Element ? ev.target.closest('.workspace-browse-item') : null;
    if (!item) return;
    B.lastClicked = item.getAttribute('data-path') || '';
    if (B.lastClicked) browseHostFolder(B.lastClicked);
  });
  // The first click of a double click has already started browsing into
  // the folder (the list may be redrawn under the second), so the folder
  // the double click means is the one that click named.
  list?.addEventListener('dblclick', (ev) => {
    if (!B.lastClicked) return;
    ev.preventDefault();
    B.browsePath = B.lastClicked;
    const field = byId('workspace-browse-path');
    if (field) field.value = B.lastClicked;
    useBrowsedFolder();
  });
  const field = byId('workspace-browse-path');
  field?.addEventListener('input', scheduleSuggest);
  field?.addEventListener('focus', () => {
    if (S.closeTimer) clearTimeout(S.closeTimer);
    S.closeTimer = null;
    if (!field.value) scheduleSuggest();
  });
  field?.addEventListener('blur', () => {
    if (S.closeTimer) clearTimeout(S.closeTimer);
    S.closeTimer = setTimeout(() => {
      S.closeTimer = null;
      closeSuggest();
    }, SUGGEST_CLOSE_MS);
  });
  field?.addEventListener('keydown', onPathKey);
  const box = byId('workspace-path-suggest');
  // A press on a suggestion keeps the field's focus.
  box?.addEventListener('mousedown', (ev) => ev.preventDefault());
  box?.addEventListener('click', (ev) => {
    const item = ev.target instanceof Element ? ev.target.closest('.path-suggest-item') : null;
    if (!item) return;
    const path = suggestionPath(S.items[Number(item.getAttribute('data-index'))]);
    if (path) putPath(path);
    closeSuggest();
  });
}
