// The sub-agent panel: a child run shown read-only over the chat, its prompt
// as a user message and its reply drawn like any turn, live while it runs.
// The sub-agents seen in a chat are remembered per chat for the browser
// session (memory and session storage), so that their titles and the open
// view survive a chat switch and a history repaint.
//
// Its operations are handed to the concerns that use them at set-up (see
// pageWiring in boot.js): the turns subagentThreadFor and openFromEntry (the
// Open button), the chat tabs loadSubagentViews, saveSubagentViews,
// clearSubagentViews and closeSubagentView, the history subagentViewOpen,
// closeSubagentView, restoreSubagentViews and reopenSubagentView.
import { state } from '../state.js';
import { byId, el, setHidden } from '../lib/dom.js';
import { tr } from '../lib/text.js';
import { on } from '../lib/dispatch.js';
import { readText, writeJson } from '../lib/store.js';
import { sendCommand } from '../net/transport.js';
import { onEscape } from '../shell/dismiss.js';
import { activeChat } from './run_state.js';
import { subagentLabel } from './timeline.js';
import { normalizeViews, parseStoredViews, viewsAfterOpen, viewsInItems, mergeViews } from './aids_logic.js';
import { buildUserMessage, attachClickDelegate, renderBubble } from './turns.js';
import { renderChatTabs } from './chat_tabs.js';

export const VIEWS_KEY = 'vyn.subagentViews.';
export const NEAR_BOTTOM_PX = 96;

Object.assign(state, {
  subagentViews: [],
  subagentViewsByTask: new Map(),
  viewingSubagentId: '',
  subagentPanelOpen: false,
  subagentViewsRestoredFor: '',
});

const defaultTitle = () => tr('subagent.title');
const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');
const panel = () => byId('subagent-panel');
const body = () => byId('subagent-panel-body');
const thread = () => body()?.querySelector('.subagent-panel-thread') || null;
const viewOf = (runId) => state.subagentViews.find((v) => v.run_id === runId);

// ------------------------------------------------------------ storage

export function saveSubagentViews(chatId, views = state.subagentViews, viewing = '') {
  const chat = trimmed(chatId);
  if (!chat) return;
  const entry = { views: normalizeViews(views, defaultTitle()), viewing: trimmed(viewing) };
  state.subagentViewsByTask.set(chat, entry);
  writeJson(VIEWS_KEY + chat, entry, 'session');
}

function saveActiveSubagentViews() {
  saveSubagentViews(activeChat(), state.subagentViews, state.viewingSubagentId);
}

export function loadSubagentViews(chatId) {
  const chat = trimmed(chatId);
  let entry = chat ? state.subagentViewsByTask.get(chat) : null;
  if (!entry) entry = chat ? parseStoredViews(readText(VIEWS_KEY + chat, 'session'), defaultTitle()) : { views: [] };
  state.subagentViews = entry.views.map((v) => ({ ...v }));
  state.subagentViewsRestoredFor = chat;
  return state.subagentViews;
}

export function clearSubagentViews() {
  state.subagentViews = [];
  state.subagentViewsRestoredFor = '';
}

// ------------------------------------------------------------ the panel

function promptNode(prompt) {
  const node = buildUserMessage(prompt, [], undefined);
  const msg = node instanceof Element ? node : el('div', { class: 'msg-user' }, el('div', { class: 'msg-user-text', text: prompt }));
  msg.setAttribute('data-subagent-prompt', '1');
  return msg;
}

function setPrompt(box, prompt) {
  const old = box.querySelector(':scope > [data-subagent-prompt="1"]');
  if (!trimmed(prompt)) return;
  const next = promptNode(prompt);
  if (old) old.replaceWith(next);
  else box.prepend(next);
}

/// Opens the panel for `runId` and returns its thread.
export function showSubagentView(runId, title, prompt) {
  state.viewingSubagentId = runId;
  state.subagentPanelOpen = true;
  setHidden(panel(), false);
  const label = byId('subagent-panel-title');
  if (label) label.textContent = trimmed(title) || viewOf(runId)?.title || defaultTitle();
  const banner = el('div', { class: 'subagent-view-banner' },
    el('span', { class: 'subagent-view-mark', 'aria-hidden': 'true', text: '◆' }),
    el('span', { class: 'subagent-view-note', text: tr('subagent.readonly') }));
  const box = el('div', { class: 'subagent-panel-thread subagent-thread' });
  attachClickDelegate(box);
  body()?.replaceChildren(banner, box);
  setPrompt(box, prompt);
  return box;
}

function startLoading(runId) {
  const box = thread();
  if (box) box.appendChild(el('div', { class: 'subagent-panel-loading', text: tr('subagent.loading') }));
  renderChatTabs();
  saveActiveSubagentViews();
  sendCommand({ type: 'open_subagent_view', run_id: runId });
}

/// The Open button of a turn's sub-agent entry.
export function openFromEntry({ runId, prompt, profile, status } = {}) {
  const id = trimmed(runId);
  if (!id) return null;
  const title = subagentLabel({ prompt, profile }, tr);
  state.subagentViews = viewsAfterOpen(state.subagentViews, { runId: id, title, prompt, status }, defaultTitle());
  const view = viewOf(id);
  const box = showSubagentView(id, view?.title, view?.prompt);
  startLoading(id);
  return box;
}

/// Closes the panel; `notifyServer` false (or {quiet: true}) posts nothing.
export function closeSubagentView(notifyServer = true) {
  const quiet = notifyServer === false || (notifyServer && typeof notifyServer === 'object' && notifyServer.quiet === true);
  const runId = state.viewingSubagentId;
  if (runId && !quiet) sendCommand({ type: 'close_subagent_view', run_id: runId });
  const wasOpen = state.subagentPanelOpen || Boolean(runId);
  state.viewingSubagentId = '';
  state.subagentPanelOpen = false;
  body()?.replaceChildren();
  setHidden(panel(), true);
  if (!wasOpen) return;
  saveActiveSubagentViews();
  renderChatTabs();
}

export const subagentViewOpen = () => state.subagentPanelOpen === true;

/// Where turns of `runId` go: the panel's thread while it shows that run.
export function subagentThreadFor(runId) {
  if (!state.subagentPanelOpen || !runId || trimmed(runId) !== state.viewingSubagentId) return null;
  return thread();
}

function nearBottom(box) {
  return box.scrollHeight - box.scrollTop - box.clientHeight <= NEAR_BOTTOM_PX;
}

function onSubagentView(msg) {
  const runId = trimmed(msg.run_id);
  if (!runId) return;
  let view = viewOf(runId);
  if (!view) {
    view = { run_id: runId, title: defaultTitle(), prompt: '', is_done: false };
    state.subagentViews = [...state.subagentViews, view];
  }
  if (typeof msg.is_done === 'boolean') view.is_done = msg.is_done;
  const prompt = trimmed(msg.prompt) || view.prompt;
  view.prompt = prompt;
  const showing = state.subagentPanelOpen && state.viewingSubagentId === runId;
  if (!showing) {
    saveActiveSubagentViews();
    return;
  }
  setHidden(panel(), false);
  const label = byId('subagent-panel-title');
  if (label) label.textContent = view.title;
  let box = thread();
  if (box) setPrompt(box, prompt);
  else box = showSubagentView(runId, view.title, prompt);
  const first = box.querySelector('.subagent-panel-loading');
  const forced = Boolean(first);
  const wasNear = nearBottom(box);
  const isBubble = msg.bubble && typeof msg.bubble === 'object' && !Array.isArray(msg.bubble);
  const bubble = isBubble ? msg.bubble : { type: 'ai', isDone: true };
  const live = msg.live === true && bubble.isDone !== true;
  renderBubble(runId, bubble, { live });
  // The run's first drawing replaces the loading note.
  first?.remove();
  saveActiveSubagentViews();
  if (forced || wasNear) box.scrollTop = box.scrollHeight;
}

function onSubagentViewClosed(msg) {
  const runId = trimmed(msg.run_id);
  if (runId && runId === state.viewingSubagentId) closeSubagentView(false);
}

/// After a history paint of the active chat: its stored views merged with
/// the sub-agents its bubbles name.
export function restoreSubagentViews(chatId, items) {
  const chat = trimmed(chatId) || activeChat();
  if (!chat) return;
  const stored = state.subagentViewsRestoredFor === chat ? state.subagentViews : loadSubagentViews(chat);
  const found = viewsInItems(items, (sa) => subagentLabel(sa, tr));
  state.subagentViews = mergeViews(stored, found, defaultTitle());
  state.subagentViewsRestoredFor = chat;
  saveSubagentViews(chat, state.subagentViews, '');
  renderChatTabs();
}

/// The panel that showed a run before a repaint of the same chat opens again.
export function reopenSubagentView() {
  const runId = state.viewingSubagentId;
  if (!runId) return;
  const view = viewOf(runId);
  showSubagentView(runId, view?.title, view?.prompt);
  startLoading(runId);
}

export function setupSubagents() {
  on('subagent_view', onSubagentView);
  on('subagent_view_closed', onSubagentViewClosed);
  byId('subagent-panel-close')?.addEventListener('click', () => closeSubagentView(true));
  panel()?.addEventListener('click', (ev) => {
    if (ev.target instanceof Element && ev.target.closest('[data-close-subagent]')) closeSubagentView(true);
  });
  onEscape(() => {
    if (state.subagentPanelOpen) closeSubagentView(true);
  });
}
