// The chats of the focused workspace: which ones are open as tabs, which one
// is active (its history, run state and queue are the ones shown), the
// backend's chat list, and the user's switch, new and close actions. The
// open tabs and the last active chat are kept per workspace in local
// storage, so that a reload shows the same chats.
import { state } from '../state.js';
import { byId, el } from '../lib/dom.js';
import { tr } from '../lib/text.js';
import { on } from '../lib/dispatch.js';
import { provide } from '../lib/plugs.js';
import { readText, writeJson, writeText } from '../lib/store.js';
import { sendCommand } from '../net/transport.js';
import { maybeHideSplash } from '../shell/splash.js';
import { onLanguageApplied } from '../footer/language.js';
import { parseOpenChats, normalizeChats, chatTitle, listedEmpty, remapIds } from './chat_model.js';
import { renderChatList, closeChatList, setupChatList } from './chat_list.js';
import { updateRunTimer, updateSendButton } from './run_view.js';
import { remapRunState } from './run_state.js';
import { renderQueuePanel } from './queue.js';
import { revealActiveTab, watchTabStrip } from '../lib/tab_strip.js';

const OPEN_KEY = 'vyn.openChats.';
const ACTIVE_KEY = 'vyn.activeChat.';
const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');
// Drafts that became tasks, old id to new id (for messages that still name the old one).
const remapped = new Map();
// What the tabs ask of the concerns beside them, handed in by setupChatTabs:
// the sub-agent panel (close, save, load and clear a chat's panel views) and
// the composer's drafts (save, restore, start a new chat's, follow a chat
// into its task, remap a draft's chat id) and the history's views (whether
// the transcript holds a user's text, show a chat's view, remap a chat's).
let subagents = null;
let drafts = null;
let history = null;

Object.assign(state, {
  chats: [],
  chatsFull: [],
  chatsListPartial: false,
  openChatIds: [],
  openChatsHydrated: false,
  chatClosedByUser: new Set(),
  closedAllOpenTabs: false,
  pendingChatSwitch: '',
  newChatPending: false,
  activeChatRestored: false,
  chatListOpen: false,
});

/// The chat whose transcript and run state are shown: the one the user chose,
/// else the one the last snapshot named.
export const activeChat = () => trimmed(state.activeChatId) || trimmed(state.readyTaskId);

const workspace = () => trimmed(state.focusedWorkspaceId);

function storeOpenTabs() {
  if (workspace()) writeJson(OPEN_KEY + workspace(), state.openChatIds);
}

function readOpenTabs() {
  return workspace() ? parseOpenChats(readText(OPEN_KEY + workspace())) : [];
}

export function storeActiveChat(id) {
  if (workspace() && trimmed(id)) writeText(ACTIVE_KEY + workspace(), trimmed(id));
}

export function storedActiveChat() {
  return workspace() ? trimmed(readText(ACTIVE_KEY + workspace()) ?? '') : '';
}

/// The tab's text: the chat's own title, else "New chat".
export function titleOf(id) {
  return chatTitle(id, state.chats, state.chatsFull) || tr('chat.new_chat');
}

/// Whether a chat has nothing in it, so that closing it may discard it. What
/// the user can see wins: the active chat with a message in its transcript is
/// never taken for empty, whatever an older list says.
export function isChatEmpty(id) {
  const hasText = id && id === activeChat() ? history.hasUserText() : undefined;
  if (hasText === true) return false;
  const listed = listedEmpty(id, state.chats);
  if (listed !== undefined) return listed;
  if (hasText === false) return true;
  return !chatTitle(id, state.chats, state.chatsFull);
}

export function openChatTab(id) {
  const chat = trimmed(id);
  if (!chat) return;
  state.chatClosedByUser.delete(chat);
  if (!state.openChatIds.includes(chat)) state.openChatIds = [...state.openChatIds, chat];
  storeOpenTabs();
}

function redrawRun() {
  updateRunTimer();
  updateSendButton();
}

function redrawLists() {
  renderChatTabs();
  renderQueuePanel();
  if (state.chatListOpen) renderChatList();
}

function tabButton(id, active) {
  const empty = isChatEmpty(id);
  const title = titleOf(id);
  const close = el('span', {
    class: 'chat-tab-close', role: 'button', 'aria-label': tr('chat.close_tab'),
    title: tr(empty ? 'chat.close_empty_tab' : 'chat.close_kept_tab'),
  }, '×');
  const tab = el('button', {
    type: 'button', class: active ? 'chat-tab is-active' : 'chat-tab', role: 'tab',
    'aria-selected': active ? 'true' : 'false', title, 'data-chat-id': id,
  }, el('span', { class: 'chat-tab-title', text: title }), close);
  close.addEventListener('click', (ev) => {
    ev.stopPropagation();
    closeChatTab(id);
  });
  tab.addEventListener('click', () => {
    subagents.close();
    if (id !== activeChat()) switchChat(id);
  });
  return tab;
}

export function renderChatTabs() {
  const active = activeChat();
  if (active && !state.openChatIds.includes(active) && !state.chatClosedByUser.has(active) && !state.closedAllOpenTabs) {
    state.openChatIds = [...state.openChatIds, active];
    storeOpenTabs();
  }
  const bar = byId('chat-tabs');
  bar?.replaceChildren(...state.openChatIds.map((id) => tabButton(id, id === active)));
  revealActiveTab(bar);
  redrawRun();
  const info = byId('chat-info-value');
  if (info) info.textContent = active || tr('chat.no_id');
}

/// Takes the stored open tabs once per workspace and adds the active chat.
export function syncOpenTabs(partial) {
  if (!state.openChatsHydrated && workspace()) {
    state.openChatIds = readOpenTabs();
    state.openChatsHydrated = true;
  }
  state.chatsListPartial = Boolean(partial);
  const active = activeChat();
  if (active) {
    state.closedAllOpenTabs = false;
    if (!state.openChatIds.includes(active) && !state.chatClosedByUser.has(active)) state.openChatIds = [...state.openChatIds, active];
  }
  storeOpenTabs();
}

export function switchChat(id) {
  const chat = trimmed(id);
  const leaving = activeChat();
  if (!chat || chat === leaving) return;
  openChatTab(chat);
  subagents.close();
  if (leaving) {
    subagents.save(leaving);
    drafts.save(workspace(), leaving);
  }
  state.pendingChatSwitch = chat;
  state.splash.switchPending = true;
  state.activeChatId = chat;
  state.readyTaskId = chat;
  state.newChatPending = false;
  state.closedAllOpenTabs = false;
  storeActiveChat(chat);
  subagents.load(chat);
  drafts.restore(workspace(), chat);
  state.stickToBottom = true;
  redrawLists();
  history.show(chat);
  sendCommand({ type: 'switch_chat', task_id: chat });
}

export function newChat(abandonId = '') {
  closeChatList();
  const active = activeChat();
  let abandon = trimmed(abandonId);
  if (!abandon && active && isChatEmpty(active)) abandon = active;
  subagents.close();
  if (active) subagents.save(active);
  subagents.clear();
  if (abandon) {
    // The backend discards that chat: its tab would only show a dead chat.
    state.openChatIds = state.openChatIds.filter((c) => c !== abandon);
    storeOpenTabs();
  }
  if (abandon && abandon === active) {
    state.closedAllOpenTabs = true;
    state.activeChatId = '';
    state.readyTaskId = '';
  }
  // The chat left keeps its draft (unless it is discarded); the new one starts empty.
  drafts.startNew(workspace(), abandon && abandon === active ? '' : active);
  // The new chat is the user's newest choice: no earlier switch waits.
  state.pendingChatSwitch = '';
  state.newChatPending = true;
  redrawLists();
  sendCommand({ type: 'new_chat', abandon_task_id: abandon });
}

export function closeChatTab(id) {
  const chat = trimmed(id);
  if (!chat) return;
  const wasActive = chat === activeChat();
  const empty = isChatEmpty(chat);
  state.chatClosedByUser.add(chat);
  state.openChatIds = state.openChatIds.filter((c) => c !== chat);
  storeOpenTabs();
  if (wasActive) subagents.close();
  if (wasActive && state.openChatIds.length) {
    if (empty) sendCommand({ type: 'abandon_chat', task_id: chat });
    switchChat(state.openChatIds[0]);
  } else if (wasActive) {
    state.closedAllOpenTabs = true;
    state.activeChatId = '';
    state.readyTaskId = '';
    redrawLists();
    newChat(empty ? chat : '');
  } else {
    redrawLists();
    if (empty) sendCommand({ type: 'abandon_chat', task_id: chat });
  }
}

export function openChatFromList(id) {
  const chat = trimmed(id);
  closeChatList();
  if (!chat) return;
  openChatTab(chat);
  renderChatTabs();
  subagents.close();
  if (chat !== activeChat()) switchChat(chat);
}

/// A new stream while a switch still waits for its chat's history: the
/// switch may have gone with the session it was posted in. Posting it again
/// is harmless when it did arrive (the backend is then on that chat).
function resumeChatSwitch() {
  const chat = state.pendingChatSwitch;
  if (chat) sendCommand({ type: 'switch_chat', task_id: chat });
}

/// The tab side of a history that arrived: its chat is the active one now.
export function historyChat(taskId) {
  const chat = trimmed(taskId);
  if (!chat) return;
  state.pendingChatSwitch = '';
  state.splash.switchPending = false;
  state.newChatPending = false;
  state.activeChatId = chat;
  storeActiveChat(chat);
  if (!state.chatClosedByUser.has(chat)) openChatTab(chat);
  drafts.follow(workspace(), chat);
  redrawLists();
}

function handleChats(msg) {
  const ws = trimmed(msg.workspace_id);
  if (ws && workspace() && ws !== workspace()) return;
  const list = normalizeChats(msg.chats);
  const partial = msg.chats_partial === true;
  state.chats = list;
  if (!partial) {
    state.chatsFull = list;
    state.splash.chatsReceived = true;
  }
  // The chat this page showed last, read before the list's own active chat is stored over it.
  const lastShown = state.activeChatRestored ? '' : storedActiveChat();
  const named = trimmed(msg.active_task_id);
  const pending = state.pendingChatSwitch;
  const ready = trimmed(state.readyTaskId);
  // The backend names the chat the user switched to: the switch was taken
  // (a switch to the chat the backend is on brings no history of its own).
  if (pending && named === pending) state.pendingChatSwitch = '';
  if ((!pending || !named || named === pending) && (!ready || ready === named)) {
    state.activeChatId = named;
    if (named) {
      state.readyTaskId = named;
      storeActiveChat(named);
    }
  }
  if (!partial) {
    state.chatsListPartial = false;
    if (!state.activeChatRestored) {
      state.activeChatRestored = true;
      if (!state.pendingChatSwitch && lastShown && lastShown !== activeChat() && list.some((c) => c.task_id === lastShown)
        && !state.closedAllOpenTabs) {
        switchChat(lastShown);
      }
    }
    maybeHideSplash();
  }
  syncOpenTabs(partial);
  redrawLists();
}

function handleRemapped(msg) {
  const from = trimmed(msg.from);
  const to = trimmed(msg.to);
  if (!from || !to || from === to) return;
  state.openChatIds = remapIds(state.openChatIds, from, to);
  storeOpenTabs();
  if (storedActiveChat() === from) storeActiveChat(to);
  const swap = (v) => (trimmed(v) === from ? to : v);
  state.activeChatId = swap(state.activeChatId);
  state.readyTaskId = swap(state.readyTaskId);
  state.pendingChatSwitch = swap(state.pendingChatSwitch);
  if (state.chatClosedByUser.delete(from)) state.chatClosedByUser.add(to);
  const rename = (list) => list.map((c) => (c.task_id === from ? { ...c, task_id: to } : c)).filter((c, i, all) => all.findIndex((x) => x.task_id === c.task_id) === i);
  state.chats = rename(state.chats);
  state.chatsFull = rename(state.chatsFull);
  // The run keeps going under its new chat id: busy, since when, its start and its run.
  remapRunState(from, to);
  drafts.remap(workspace(), from, to);
  remapped.set(from, to);
  history.remap(from, to);
  redrawRun();
  redrawLists();
}

/// The focused workspace's tabs from storage, once per workspace (after a
/// switch they are read again), then drawn.
export function restoreChatTabs() {
  if (!state.openChatsHydrated && workspace()) {
    state.openChatIds = readOpenTabs();
    state.openChatsHydrated = true;
  }
  renderChatTabs();
}

/// The workspace switch's steps on the tabs: keep the outgoing workspace's
/// tabs, take the incoming one's (now, or at its first snapshot).
export function saveChatTabs(ws) {
  if (trimmed(ws)) writeJson(OPEN_KEY + trimmed(ws), state.openChatIds);
}

export function loadChatTabs(ws, { restored = true } = {}) {
  const id = trimmed(ws);
  state.openChatIds = restored && id ? parseOpenChats(readText(OPEN_KEY + id)) : [];
  state.openChatsHydrated = Boolean(restored && id);
  state.activeChatRestored = false;
  state.chatClosedByUser = new Set();
}

export function markChatTabsUnrestored() {
  state.openChatsHydrated = false;
  state.activeChatRestored = false;
  state.chatClosedByUser = new Set();
}

export function clearChatSwitch() {
  state.pendingChatSwitch = '';
  state.splash.switchPending = false;
  state.closedAllOpenTabs = false;
}

/// The chat side of leaving a workspace: no lists, no active, ready or
/// pending chat (the open tabs are the next workspace's business).
export function resetChatTabs() {
  state.chats = [];
  state.chatsFull = [];
  state.chatsListPartial = false;
  state.activeChatId = '';
  state.readyTaskId = '';
  state.pendingChatSwitch = '';
  state.newChatPending = false;
  state.closedAllOpenTabs = false;
  closeChatList();
  byId('chat-tabs')?.replaceChildren();
}

/// A new chat is on its way (its first send made, its task not known yet).
export const newChatPending = () => state.newChatPending === true;

export function setupChatTabs(ops) {
  ({ subagents, drafts, history } = ops);
  on('chats', handleChats);
  on('task_remapped', handleRemapped);
  on('ready', (msg) => {
    // A snapshot taken while the draft became a task can still name the
    // draft as the busy chat; the run is the task's, and the draft is gone.
    const busyDraft = trimmed(msg.busy_task_id);
    if (remapped.has(busyDraft)) remapRunState(busyDraft, remapped.get(busyDraft));
    if (msg.ok === true && !state.openChatsHydrated && workspace()) {
      state.openChatIds = readOpenTabs();
      state.openChatsHydrated = true;
      renderChatTabs();
    }
  });
  watchTabStrip(byId('chat-tabs'));
  byId('btn-new-chat')?.addEventListener('click', () => newChat());
  setupChatList({ onPick: openChatFromList, activeChat, titleOf });
  onLanguageApplied('chat-tabs', () => {
    renderChatTabs();
    if (state.chatListOpen) renderChatList();
  });
  provide('resumeChatSwitch', resumeChatSwitch);
}
