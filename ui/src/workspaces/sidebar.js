// The workspace column: the tab's lasting copy of the workspace list, its
// rows with their marks, busy dots and SSH badges, the focus of this tab and
// the three ways the page moves from one workspace to another, the column's
// collapse, and the card shown while no workspace exists.
//
// A switch touches concerns built on top of this one; their steps are handed
// to `setupSidebar` as `switches` (see SWITCH_STEPS below). The rows' marks
// ask the SSH and missing-folder concerns beside it (`marks`), and a list's
// statuses and left-out rows go to the missing-folder concern (`folders`);
// those two import renderWorkspaceList. This concern provides by name:
// focusWorkspace, storedWorkspaces and focusedWorkspaceId; the snapshot's
// step is handed switchByReady (the switch by `ready`).
import { state } from '../state.js';
import { byId, el, setHidden } from '../lib/dom.js';
import { readText, writeJson } from '../lib/store.js';
import { tr } from '../lib/text.js';
import { on } from '../lib/dispatch.js';
import { provide } from '../lib/plugs.js';
import { sendCommand } from '../net/transport.js';
import { setTaskBusy, resetRunState } from '../chat/run_state.js';
import { onLanguageApplied } from '../footer/language.js';
import {
  text, idOf, labelOf, initialsOf, isSsh, sshDestination, enabledRows, chooseFocus, parseStoredList, keepUnlisted,
} from './rows.js';

export const WORKSPACES_KEY = 'plimo_workspaces';

state.workspaces = [];
state.workspaceBusy = {};
state.workspaceCollapsed = true;

const W = {
  filesBound: false,
  bindToken: 0,
  // Rows of the tab's list that the backend's last list left out (a local
  // folder that is gone), and those whose folder was seen back since.
  unlisted: new Set(),
  resynced: new Set(),
};
state.workspaceView = W;

const has = (msg, k) => Object.prototype.hasOwnProperty.call(msg, k);
const isObject = (v) => Boolean(v) && typeof v === 'object' && !Array.isArray(v);

/// The steps a switch takes in the concerns built on this one, each called
/// with the arguments shown (`ws` a workspace id, `chat` a chat id):
///   savePreviewTabs(ws), restorePreviewTabs(ws), renderPreviewTabs(),
///   resetPreview(), reloadActivePreview()                      (file preview)
///   saveTreeExpanded(ws), restoreTreeExpanded(ws), resetTree(),
///   refreshTree({ clearCache })                                 (file tree)
///   saveChatTabs(ws), loadChatTabs(ws, { restored }), markChatTabsUnrestored(ws),
///   restoreChatTabs(ws), clearChatSwitch(), closeChatList(),
///   renderChatTabs()                                            (chat tabs)
///   parkTranscript(ws, chat), stopTyping(), resetChatState(), renderTodos() (chat)
///   saveComposerDraft(ws, chat), restoreComposerDraft(ws, chat) (composer)
///   resetBrowserView(), renderBrowserDock()                     (live browser)
///   renderTerminalDock()                                        (terminal dock)
/// Until `setupSidebar` runs none of them has anything to do.
const SWITCH_STEPS = [
  'savePreviewTabs', 'restorePreviewTabs', 'renderPreviewTabs', 'resetPreview', 'reloadActivePreview', 'saveTreeExpanded',
  'restoreTreeExpanded', 'resetTree', 'refreshTree', 'saveChatTabs', 'loadChatTabs', 'markChatTabsUnrestored', 'restoreChatTabs',
  'clearChatSwitch', 'closeChatList', 'renderChatTabs', 'parkTranscript', 'stopTyping', 'resetChatState', 'renderTodos',
  'saveComposerDraft', 'restoreComposerDraft', 'resetBrowserView', 'renderBrowserDock', 'renderTerminalDock',
];
const nothing = () => undefined;
let step = Object.fromEntries(SWITCH_STEPS.map((name) => [name, nothing]));
// What the rows show of the SSH and missing-folder concerns, and what the
// list hands the missing-folder concern.
let marks = { isWorkspaceMissing: () => false, isSshMasterDown: () => false, isSshHostSilent: () => false };
let folders = { drawMissingBanner: nothing, sshFolderStatuses: nothing, checkWorkspaceFolder: nothing };

// What the rows' reconnect button starts; the SSH concern installs it.
let reconnectHandler = () => {};
export function setReconnectHandler(fn) {
  reconnectHandler = fn;
}

// ------------------------------------------------------------------ storage

export function loadStoredWorkspaces() {
  return parseStoredList(readText(WORKSPACES_KEY));
}

/// The stored list's rows (objects only), as the column keeps it.
export function storedWorkspaces() {
  return loadStoredWorkspaces().filter(isObject);
}

export function storeWorkspaces(list) {
  writeJson(WORKSPACES_KEY, Array.isArray(list) ? list : []);
}

export function workspaceRow(id) {
  const want = text(id);
  return want ? state.workspaces.find((row) => idOf(row) === want) ?? null : null;
}

// ------------------------------------------------------------------ drawing

function rowElement(row) {
  const id = idOf(row);
  const label = labelOf(row);
  const item = el('div', {
    class: 'workspace-item', role: 'listitem', tabindex: '0', 'data-workspace-id': id, title: text(row.path) || label,
  });
  item.classList.toggle('is-active', id !== '' && id === state.focusedWorkspaceId);
  item.classList.toggle('is-busy', id !== '' && state.workspaceBusy[id] === true);
  const gone = id !== '' && marks.isWorkspaceMissing(id) === true;
  item.classList.toggle('is-missing', gone);
  if (gone) item.title = `${tr('workspace.missing')}: ${text(row.path) || label}`;
  const mark = el('span', { class: 'workspace-item-mark', 'aria-hidden': 'true', text: initialsOf(label) });
  item.appendChild(mark);
  item.appendChild(el('span', { class: 'workspace-item-name', text: label }));
  if (gone) mark.appendChild(el('span', { class: 'workspace-item-missing', title: tr('workspace.missing'), text: '!' }));
  const actions = el('span', { class: 'workspace-item-actions' });
  if (isSsh(row)) {
    const down = marks.isSshMasterDown(id) === true;
    const silent = !down && marks.isSshHostSilent(id) === true;
    item.classList.toggle('is-ssh-down', down);
    item.classList.toggle('is-ssh-silent', silent);
    const dest = sshDestination(row.host, row.user);
    const badgeTitle = down ? `${tr('workspace.ssh_master_lost')}: ${dest}`
      : silent ? `${tr('workspace.ssh_host_not_answering')}: ${dest}` : dest;
    item.appendChild(el('span', { class: 'workspace-item-badge', title: badgeTitle, text: 'SSH' }));
    actions.appendChild(el('button', {
      type: 'button', class: 'workspace-item-action workspace-item-reconnect', 'data-action': 'reconnect',
      title: tr('ssh.reconnect_title'), 'aria-label': tr('ssh.reconnect_title'), text: '↻',
    }));
  }
  actions.appendChild(el('button', {
    type: 'button', class: 'workspace-item-action workspace-item-disable', 'data-action': 'disable',
    title: tr('ssh.disable_title'), 'aria-label': tr('ssh.disable_title'), text: '×',
  }));
  item.appendChild(actions);
  return item;
}

export function renderWorkspaceList() {
  const list = byId('workspace-list');
  if (!list) return;
  const frag = document.createDocumentFragment();
  state.workspaces.forEach((row, index) => {
    const item = rowElement(row);
    item.dataset.index = String(index);
    frag.appendChild(item);
  });
  list.replaceChildren(frag);
}

function showEmptyCard() {
  setHidden(byId('workspace-empty'), !state.needsWorkspace);
}

// ---------------------------------------------------------------- switching

// The composer keeps a draft per workspace and per chat: the outgoing one is
// saved under its chat too; the incoming workspace's chat is not known yet,
// so its workspace draft comes back.
function saveDraft(ws) {
  step.saveComposerDraft(ws, text(state.activeChatId));
}

function restoreDraft(ws) {
  step.restoreComposerDraft(ws, '');
}

/// Empties every view of the outgoing workspace: the chat side (its
/// transcript parked for a quick return), then the workspace tools.
export function clearWorkspaceView(outgoing) {
  const ws = text(outgoing);
  const chat = text(state.activeChatId);
  const messages = byId('messages');
  if (messages && messages.childElementCount > 0 && chat) step.parkTranscript(ws, chat);
  step.stopTyping();
  step.resetChatState();
  const input = byId('composer-input');
  if (input) input.value = '';
  messages?.replaceChildren();
  step.renderChatTabs();
  step.renderTodos();
  step.resetBrowserView();
  step.resetPreview();
  step.resetTree();
  step.renderPreviewTabs();
  step.renderBrowserDock();
}

/// Binds the file tree and the preview to `id`: their stored state now, the
/// listing on the next frame plus one tick, unless a newer bind or another
/// focus came first.
export function bindWorkspaceFiles(id) {
  const ws = text(id);
  folders.drawMissingBanner();
  step.restorePreviewTabs(ws);
  step.restoreTreeExpanded(ws);
  step.renderPreviewTabs();
  W.bindToken += 1;
  const token = W.bindToken;
  const later = () => setTimeout(() => {
    if (token !== W.bindToken || state.focusedWorkspaceId !== ws) return;
    step.reloadActivePreview();
    step.refreshTree({ clearCache: true });
  }, 0);
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(later);
  else later();
}

/// The user's switch (a row's click, the agent's focus action).
export function focusWorkspace(id) {
  const next = text(id);
  const prev = text(state.focusedWorkspaceId);
  if (!next || next === prev) return;
  step.savePreviewTabs(prev);
  step.saveTreeExpanded(prev);
  step.saveChatTabs(prev);
  saveDraft(prev);
  state.focusedWorkspaceId = next;
  step.loadChatTabs(next, { restored: true });
  step.clearChatSwitch();
  resetRunState();
  step.closeChatList();
  clearWorkspaceView(prev);
  restoreDraft(next);
  step.renderTerminalDock();
  bindWorkspaceFiles(next);
  renderWorkspaceList();
  // The backend does not know a row it left out (its folder is gone).
  if (!W.unlisted.has(next)) sendCommand({ type: 'workspace_focus', workspace_id: next });
}

// A `workspaces` list that no longer holds this tab's focus.
function switchByList(next) {
  const prev = text(state.focusedWorkspaceId);
  step.savePreviewTabs(prev);
  step.saveTreeExpanded(prev);
  saveDraft(prev);
  state.focusedWorkspaceId = next;
  step.loadChatTabs(next, { restored: false });
  step.clearChatSwitch();
  resetRunState();
  clearWorkspaceView(prev);
  restoreDraft(next);
  bindWorkspaceFiles(next);
  renderWorkspaceList();
  // The backend's focus may be the workspace that left (it then has none):
  // without this the tab would show one workspace while its sends and chats
  // go nowhere.
  if (!W.unlisted.has(next)) sendCommand({ type: 'workspace_focus', workspace_id: next });
}

// A `ready` snapshot of another workspace: the frame has already moved the
// focus. The files are bound here too, so that the tree does not stay empty
// until the next switch.
export function switchByReady(next, previous) {
  const prev = text(previous);
  saveDraft(prev);
  state.focusedWorkspaceId = text(next);
  step.markChatTabsUnrestored(state.focusedWorkspaceId);
  clearWorkspaceView(prev);
  restoreDraft(state.focusedWorkspaceId);
  bindWorkspaceFiles(state.focusedWorkspaceId);
  W.filesBound = true;
  renderWorkspaceList();
}

// ----------------------------------------------------------------- collapse

export function setWorkspaceCollapsed(collapsed, { tell = true } = {}) {
  const c = Boolean(collapsed);
  state.workspaceCollapsed = c;
  byId('app')?.classList.toggle('is-ws-collapsed', c);
  byId('btn-workspace-collapse')?.setAttribute('aria-expanded', c ? 'false' : 'true');
  window.dispatchEvent(new Event('resize'));
  if (tell) sendCommand({ type: 'workspace_set_collapsed', collapsed: c });
}

// ----------------------------------------------------------------- messages

export function handleWorkspaces(msg) {
  const listed = Array.isArray(msg.workspaces) ? msg.workspaces : [];
  if (listed.length === 0 && state.workspaces.length > 0) return;
  const { list, unlisted } = keepUnlisted(listed, loadStoredWorkspaces());
  if (list.length > 0 || loadStoredWorkspaces().length === 0) storeWorkspaces(list);
  for (const id of W.resynced) if (!unlisted.includes(id)) W.resynced.delete(id);
  W.unlisted = new Set(unlisted);
  const rows = enabledRows(list);
  state.workspaces = rows;
  // The focus goes to a workspace the backend serves; a row put back (its
  // folder gone) only when there is no other.
  const served = rows.filter((row) => !W.unlisted.has(idOf(row)));
  const focus = chooseFocus(served.length > 0 ? served : rows, state.focusedWorkspaceId, msg.focused_id);
  const gen = Number(msg.ui_generation);
  if (Number.isFinite(gen) && gen > state.uiGeneration) state.uiGeneration = gen;
  if (focus && focus !== text(state.focusedWorkspaceId)) {
    switchByList(focus);
  } else {
    state.focusedWorkspaceId = focus;
    if (focus) {
      if (!W.filesBound) bindWorkspaceFiles(focus);
      step.restoreChatTabs(focus);
    }
  }
  if (focus) W.filesBound = true;
  if (has(msg, 'collapsed') && msg.collapsed !== undefined && msg.collapsed !== null) {
    setWorkspaceCollapsed(Boolean(msg.collapsed), { tell: false });
  }
  if (Array.isArray(msg.statuses)) {
    for (const st of msg.statuses) {
      const id = idOf(st);
      if (id) state.workspaceBusy[id] = st.busy === true;
    }
    // An SSH workspace's folder is looked for on the host by the backend:
    // its statuses say whether it found it gone.
    folders.sshFolderStatuses(msg.statuses);
  }
  state.needsWorkspace = rows.length === 0;
  showEmptyCard();
  renderWorkspaceList();
  // Each row put back is looked for: gone, it is marked missing; there, the
  // backend is given the list again once, to take it up.
  for (const id of W.unlisted) folders.checkWorkspaceFolder(id);
}

/// The folder of `id` was found: a row the backend left out is offered to
/// it again (once until the backend lists it).
export function workspaceFolderPresent(id) {
  const ws = text(id);
  if (!W.unlisted.has(ws) || W.resynced.has(ws)) return;
  W.resynced.add(ws);
  sendCommand({ type: 'workspace_sync', workspaces: loadStoredWorkspaces().filter(isObject) });
}

// The user removes a row the backend does not know: it leaves the tab's list.
function dropUnlisted(id) {
  W.unlisted.delete(id);
  W.resynced.delete(id);
  storeWorkspaces(loadStoredWorkspaces().filter((row) => idOf(row) !== id));
  state.workspaces = state.workspaces.filter((row) => idOf(row) !== id);
  if (text(state.focusedWorkspaceId) === id) {
    const next = idOf(state.workspaces.find((row) => idOf(row) !== ''));
    if (next) switchByList(next);
    else state.focusedWorkspaceId = '';
  }
  state.needsWorkspace = state.workspaces.length === 0;
  showEmptyCard();
  renderWorkspaceList();
}

export function handleWorkspaceStatus(msg) {
  const ws = text(msg.workspace_id);
  const busy = msg.busy === true;
  if (ws) {
    state.workspaceBusy[ws] = busy;
    renderWorkspaceList();
  }
  const chat = text(msg.task_id) || text(state.activeChatId);
  if (busy) setTaskBusy(chat, true);
  else setTaskBusy(chat, false, { clearRunId: true });
}

// ------------------------------------------------------------------- set-up

function onListClick(ev) {
  const target = ev.target instanceof Element ? ev.target : null;
  const item = target?.closest('.workspace-item');
  if (!item) return;
  const row = state.workspaces[Number(item.dataset.index)];
  const action = target.closest('[data-action]')?.getAttribute('data-action');
  if (action === 'disable') {
    ev.stopPropagation();
    const id = idOf(row);
    if (id && W.unlisted.has(id)) dropUnlisted(id);
    else if (id) sendCommand({ type: 'workspace_disable', workspace_id: id });
    return;
  }
  if (action === 'reconnect') {
    ev.stopPropagation();
    if (row) reconnectHandler(row);
    return;
  }
  focusWorkspace(item.getAttribute('data-workspace-id'));
}

function onListKey(ev) {
  if (ev.key !== 'Enter' && ev.key !== ' ') return;
  const target = ev.target instanceof Element ? ev.target : null;
  if (!target?.classList.contains('workspace-item')) return;
  ev.preventDefault();
  focusWorkspace(target.getAttribute('data-workspace-id'));
}

/// Draws the stored list before the backend answers; the column starts
/// collapsed without telling the backend. `switches` holds every step of
/// SWITCH_STEPS, `marks` and `folders` the operations of theirs above.
export function setupSidebar({ openDialog, switches, marks: rowMarks, folders: folderOps }) {
  const missing = SWITCH_STEPS.filter((name) => typeof switches?.[name] !== 'function');
  if (missing.length) throw new Error(`the workspace switch is missing its steps: ${missing.join(', ')}`);
  step = { ...switches };
  marks = { ...rowMarks };
  folders = { ...folderOps };
  const stored = enabledRows(loadStoredWorkspaces());
  if (stored.length > 0) {
    state.workspaces = stored;
    if (!text(state.focusedWorkspaceId)) state.focusedWorkspaceId = idOf(stored[0]);
  }
  const list = byId('workspace-list');
  list?.addEventListener('click', onListClick);
  list?.addEventListener('keydown', onListKey);
  byId('btn-workspace-collapse')?.addEventListener('click', () => setWorkspaceCollapsed(true));
  byId('btn-workspace-expand')?.addEventListener('click', () => setWorkspaceCollapsed(false));
  byId('btn-workspace-add')?.addEventListener('click', () => openDialog());
  byId('workspace-empty-add')?.addEventListener('click', () => openDialog());
  on('workspaces', (msg) => handleWorkspaces(isObject(msg) ? msg : {}));
  on('workspace_status', handleWorkspaceStatus);
  onLanguageApplied('workspaces', renderWorkspaceList);
  provide('focusWorkspace', focusWorkspace);
  provide('storedWorkspaces', storedWorkspaces);
  provide('focusedWorkspaceId', () => text(state.focusedWorkspaceId));
  setWorkspaceCollapsed(true, { tell: false });
  renderWorkspaceList();
}
