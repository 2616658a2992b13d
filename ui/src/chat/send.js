// Sending the user's messages: the optimistic echo in the transcript, the
// matching of the backend's acknowledgements by message id, refused messages
// going back to the composer, the watchdog for unconfirmed ones, the stop
// request and the run fields of `status`, `ready` and `ready_patch`.
//
// Marks on a painted user message (read by turn placement and history):
//   class `msg-user` + `is-optimistic` while unconfirmed, `data-msg-id`.
// `state.runToMsgId` (run id -> message id) is shared with turn placement.
// Operations of the turn drawing handed to `setupSend` as `turns`:
//   buildUserMessage(text, attachmentNames, tsMs) -> element,
//   showPendingTurn(runId), clearPendingTurns(), dropLiveStreams(),
//   stopTypewriters(), finishTurn(runId), appendStatusLine(text, isError),
//   markTurnStopped(runId), markTurnFailed(runId, reason);
// and the history's, the missing folders' and the sub-agent panel's few
// (`beside`, see BESIDE_STEPS).
import { state } from '../state.js';
import { byId, el } from '../lib/dom.js';
import { tr, messageText } from '../lib/text.js';
import { provide } from '../lib/plugs.js';
import { on } from '../lib/dispatch.js';
import { showToast } from '../shell/toasts.js';
import { onLanguageApplied } from '../footer/language.js';
import { sendCommand, setClientProblem, renderConnState, wakeTransport } from '../net/transport.js';
import { problemKey } from '../net/conn_view.js';
import { refuseWhileBackendGone } from '../net/backend_gone.js';
import { startDeviceLogin } from '../auth/signin.js';
import { activeChat, isTaskBusy, setTaskBusy, resetRunState, remapRunState } from './run_state.js';
import {
  ackFromReply, failedAfterCommitKey, outgoingAttachment, newMessageId as makeMessageId, TERMINAL_STATUS_TEXTS, statusShowsFailure,
  QUEUE_MAX_DEFAULT, refusalMessage,
} from './run_logic.js';
import {
  outgoingText, composerAttachments, composerText, composerHasUserContent, markComposerFromAgent, setComposerText, setComposerAttachments, clearComposer,
} from './composer_io.js';
import { updateSendButton, updateRunTimer } from './run_view.js';
import { setupQueue, renderQueuePanel } from './queue.js';
import { setupServiceReach, drawServiceReach } from './reach.js';

// The drawing of turns this path starts and ends (turns.js, stream.js and
// live_record.js): each of TURN_STEPS; until set-up none has anything to do.
const TURN_STEPS = [
  'appendStatusLine', 'buildUserMessage', 'showPendingTurn', 'clearPendingTurns', 'markTurnStopped', 'markTurnFailed',
  'stopTypewriters', 'finishTurn', 'dropLiveStreams',
];
let turns = Object.fromEntries(TURN_STEPS.map((name) => [name, () => undefined]));
// And of the concerns beside it, handed in at set-up too: the history's
// scrollToBottom(), the missing folders' isWorkspaceMissing(id) and
// markWorkspaceMissing(id), the sub-agent panel's subagentViewOpen() and
// the chat tabs' newChatPending().
const BESIDE_STEPS = ['scrollToBottom', 'isWorkspaceMissing', 'markWorkspaceMissing', 'subagentViewOpen', 'newChatPending'];
let beside = {
  scrollToBottom: () => undefined, isWorkspaceMissing: () => false, markWorkspaceMissing: () => undefined, subagentViewOpen: () => false,
  newChatPending: () => false,
};

export const WATCHDOG_MS = 65000;
export const TOAST_MS = 15000;
// Errors after which the message stays pending: it goes again after the next sign-in.
const RESENT_LATER = new Set(['send_no_session', 'send_no_state', 'auth_required']);

state.pendingSendByMsgId = new Map();
state.pendingSendText = '';
state.pendingSendAttachments = [];
state.pendingSendMsgId = '';
state.pendingSendTaskId = '';
state.sendWatchdogs = new Map();
state.runToMsgId = state.runToMsgId instanceof Map ? state.runToMsgId : new Map();

const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');
const has = (msg, k) => Object.prototype.hasOwnProperty.call(msg, k);
const transcript = () => byId('messages');

export function newMessageId() {
  return makeMessageId();
}

function userMessagesWithId(msgId) {
  const host = transcript();
  if (!host || !msgId) return [];
  return [...host.querySelectorAll('.msg-user[data-msg-id]')].filter((n) => n.getAttribute('data-msg-id') === msgId);
}

function scrollToBottom() {
  beside.scrollToBottom();
}

function fallbackUserMessage(text, names) {
  const node = el('div', { class: 'msg-user' }, el('div', { class: 'msg-user-text', text }));
  if (names.length) {
    node.appendChild(el('div', { class: 'message-attachment-list' },
      ...names.map((n) => el('span', { class: 'message-attachment-chip', text: n }))));
  }
  return node;
}

function appendLine(text, isError) {
  turns.appendStatusLine(text, isError);
}

// ------------------------------------------------------------ pending sends

function clearSlot() {
  state.pendingSendText = '';
  state.pendingSendAttachments = [];
  state.pendingSendMsgId = '';
  state.pendingSendTaskId = '';
}

/// Forgets a pending send, and the last-send slot when it holds that message.
export function forgetPendingSend(msgId) {
  state.pendingSendByMsgId.delete(msgId);
  drawServiceReach();
  if (state.pendingSendMsgId === msgId) clearSlot();
}

function cancelWatchdog(msgId) {
  const timer = state.sendWatchdogs.get(msgId);
  if (timer) clearTimeout(timer);
  state.sendWatchdogs.delete(msgId);
  for (const line of document.querySelectorAll('.error-line[data-unconfirmed-msg-id]')) {
    if (line.getAttribute('data-unconfirmed-msg-id') === msgId) line.remove();
  }
}

function armWatchdog(msgId) {
  cancelWatchdog(msgId);
  state.sendWatchdogs.set(msgId, setTimeout(() => {
    state.sendWatchdogs.delete(msgId);
    const rec = state.pendingSendByMsgId.get(msgId);
    const node = rec?.el;
    if (!rec || !node || !node.isConnected || !node.classList.contains('is-optimistic')) return;
    transcript()?.appendChild(el('div', {
      class: 'error-line', 'data-unconfirmed-msg-id': msgId, text: tr('status.message_unconfirmed'),
    }));
    scrollToBottom();
  }, WATCHDOG_MS));
}

/// A user message of this chat that the backend has stored: no longer
/// optimistic; its pending send is settled. Returns the message element.
export function confirmUserMessage(msgId) {
  cancelWatchdog(msgId);
  const node = userMessagesWithId(msgId)[0] || state.pendingSendByMsgId.get(msgId)?.el || null;
  if (node) node.classList.remove('is-optimistic');
  const rec = state.pendingSendByMsgId.get(msgId);
  if (rec && node) rec.el = node;
  forgetPendingSend(msgId);
  return node;
}

/// Paints the user message and registers it as pending.
export function addOptimisticMessage(msgId, text, atts = [], chatId = '') {
  const id = trimmed(msgId);
  if (!id || state.pendingSendByMsgId.has(id)) return;
  const chat = trimmed(chatId) || activeChat();
  const list = Array.isArray(atts) ? atts.filter((a) => a && typeof a === 'object') : [];
  const body = typeof text === 'string' ? text : '';
  const names = list.map((a) => (typeof a.name === 'string' ? a.name : '')).filter(Boolean);
  let node = turns.buildUserMessage(body, names, Date.now());
  if (!(node instanceof Element)) node = fallbackUserMessage(body, names);
  node.classList.add('msg-user', 'is-optimistic');
  node.setAttribute('data-msg-id', id);
  transcript()?.appendChild(node);
  scrollToBottom();
  setTaskBusy(chat, true, { startedNow: true });
  turns.dropLiveStreams();
  state.pendingSendByMsgId.set(id, { msgId: id, text: body, atts: list, taskId: chat, el: node });
  state.pendingSendText = body;
  state.pendingSendAttachments = list;
  state.pendingSendMsgId = id;
  state.pendingSendTaskId = chat;
  turns.stopTypewriters();
  turns.showPendingTurn('');
}

// A refusal in the page's words: never the backend's code or an error body.
function refusalText(reason, detail) {
  const { key, params } = refusalMessage(reason, detail);
  if (params && typeof params.reason === 'string') return tr(key, { reason: messageText(params.reason) });
  return tr(key, params);
}

/// Undoes an optimistic send: the message leaves the transcript, its text
/// goes back to an empty composer, and the refusal toast says why.
export function returnSendToComposer(msgId = '', { text, attachments, chatId, claimedBusy = false, reason = '', detail = '' } = {}) {
  const id = trimmed(msgId) || state.pendingSendMsgId;
  const rec = id ? state.pendingSendByMsgId.get(id) : undefined;
  if (!rec && state.pendingSendByMsgId.size > 0) return;
  const body = typeof text === 'string' ? text : (rec ? rec.text : state.pendingSendText);
  const atts = Array.isArray(attachments) ? attachments : (rec ? rec.atts : state.pendingSendAttachments);
  const chat = trimmed(chatId) || rec?.taskId || state.pendingSendTaskId;
  if (!rec && !state.pendingSendMsgId && !body && !atts.length) return;
  const inView = !chat || chat === activeChat();
  if (inView) {
    rec?.el?.remove();
    for (const node of userMessagesWithId(id)) if (node.classList.contains('is-optimistic')) node.remove();
    if (!composerText().trim() && body) setComposerText(body);
    if (atts.length) setComposerAttachments(atts);
  }
  if (id) {
    cancelWatchdog(id);
    state.pendingSendByMsgId.delete(id);
  }
  clearSlot();
  if (claimedBusy && inView && !state.activeRunByTask.get(chat)) setTaskBusy(chat, false, { clearRunId: true });
  if (trimmed(reason) === 'workspace_missing') beside.markWorkspaceMissing(state.focusedWorkspaceId);
  showToast(refusalText(reason, detail), false, TOAST_MS);
  updateSendButton();
}

// Message ids whose `send` request has not been answered yet.
const sendsInFlight = new Set();

function postSend(cmd) {
  const reply = sendCommand(cmd);
  if (!reply || typeof reply.then !== 'function') return;
  sendsInFlight.add(cmd.msg_id);
  const settle = () => sendsInFlight.delete(cmd.msg_id);
  reply.then((r) => {
    settle();
    const ack = ackFromReply(r, cmd);
    if (ack) handleSendAck(ack);
  }, settle);
}

/// Posts every pending send again, under its own message id (after each
/// sign-in). A send still waiting for its answer is not posted a second
/// time: the backend would take the copy as a new message and queue it.
export function resendPendingSends() {
  for (const rec of state.pendingSendByMsgId.values()) {
    if (sendsInFlight.has(rec.msgId)) continue;
    const cmd = { type: 'send', text: rec.text, msg_id: rec.msgId };
    if (rec.taskId) cmd.task_id = rec.taskId;
    if (rec.atts.length) cmd.attachments = rec.atts;
    postSend(cmd);
  }
}

/// Sends the composer's content (Send button, Enter, form submit).
export function sendMessage() {
  if (beside.subagentViewOpen()) return;
  if (refuseWhileBackendGone()) return;
  if (state.auth?.known && !state.auth.signedIn) {
    startDeviceLogin();
    return;
  }
  const T = state.transport;
  if (!T?.sse || T.sse.readyState !== 1) {
    setClientProblem(problemKey('status.not_connected_reconnect'));
    renderConnState();
    wakeTransport();
    return;
  }
  if (!T.streamAuthenticated) return;
  const text = outgoingText();
  const atts = composerAttachments().map(outgoingAttachment);
  if (!text && !atts.length) return;
  // The workspace folder is gone: the message stays in the composer.
  if (beside.isWorkspaceMissing(state.focusedWorkspaceId)) {
    showToast(tr('status.send_workspace_missing'), false, TOAST_MS);
    return;
  }
  const chat = activeChat();
  const busy = isTaskBusy(chat);
  if (busy && state.queueItems.length >= (state.queueMax || QUEUE_MAX_DEFAULT)) {
    showToast('queue_full', false, TOAST_MS);
    return;
  }
  const msgId = newMessageId();
  transcript()?.querySelector('.chat-welcome')?.remove();
  // A message sent while busy is not painted: the backend queues it.
  if (!busy) addOptimisticMessage(msgId, text, atts, chat);
  const cmd = { type: 'send', text, msg_id: msgId };
  if (chat && !beside.newChatPending()) cmd.task_id = chat;
  if (atts.length) cmd.attachments = atts;
  postSend(cmd);
  armWatchdog(msgId);
  clearComposer();
  updateSendButton();
}

/// Stops the run of the chat on screen; one request at a time.
export function requestCancel() {
  if (state.cancelInFlight) return;
  state.cancelInFlight = true;
  updateSendButton();
  const settle = () => {
    state.cancelInFlight = false;
    updateSendButton();
  };
  const reply = sendCommand({ type: 'cancel' });
  if (!reply || typeof reply.then !== 'function') settle();
  else reply.then(settle, settle);
}

function onSendClick(ev) {
  ev.preventDefault();
  // The button follows the run: text the agent's ui tool wrote does not turn
  // a click meant to stop into a send.
  if (isTaskBusy(activeChat()) && !composerHasUserContent()) {
    if (!(state.auth?.known && !state.auth.signedIn)) requestCancel();
    return;
  }
  sendMessage();
}

// ---------------------------------------------------------------- messages

export function handleSendAck(ack) {
  if (!ack || typeof ack !== 'object') return;
  const msgId = trimmed(ack.msg_id);
  if (!msgId) return;
  cancelWatchdog(msgId);
  const chat = trimmed(ack.task_id) || activeChat();
  if (ack.queued === true) {
    state.pendingSendByMsgId.get(msgId)?.el?.remove();
    for (const node of userMessagesWithId(msgId)) node.remove();
    forgetPendingSend(msgId);
    if (!isTaskBusy(chat)) turns.clearPendingTurns();
    updateSendButton();
    return;
  }
  if (RESENT_LATER.has(trimmed(ack.error))) return;
  if (ack.ok === false && ack.accepted !== true && ack.committed !== true) {
    returnSendToComposer(msgId, { claimedBusy: true, reason: ack.error, detail: ack.detail });
    return;
  }
  if (ack.ok === false && ack.committed === true) {
    // Stored, then failed: the message stays in the transcript and is never
    // posted again (it would start a second run).
    setTaskBusy(chat, false, { clearRunId: true });
    turns.clearPendingTurns();
    confirmUserMessage(msgId);
    return;
  }
  const text = typeof ack.text === 'string' ? ack.text : '';
  if (userMessagesWithId(msgId).length === 0 && state.pendingSendByMsgId.size === 0 && ack.accepted === true && text) {
    // A message sent from another tab, or one that left the queue.
    if (chat === activeChat()) addOptimisticMessage(msgId, text, Array.isArray(ack.attachments) ? ack.attachments : [], chat);
    else setTaskBusy(chat, true, { startedNow: true });
  }
  confirmUserMessage(msgId);
}

export function handleSendFailed(msg) {
  const msgId = trimmed(msg?.msg_id);
  if (!msgId) return;
  cancelWatchdog(msgId);
  const phase = trimmed(msg.phase) || 'pre_commit';
  const error = typeof msg.error === 'string' ? msg.error.trim() : '';
  if (phase === 'pre_commit') {
    if (error === 'send_no_session' || error === 'send_no_state') return;
    const rec = state.pendingSendByMsgId.get(msgId);
    const hadChat = Boolean(rec ? rec.taskId : trimmed(msg.task_id));
    returnSendToComposer(msgId, { claimedBusy: hadChat, reason: error, detail: msg.detail });
    return;
  }
  const chat = trimmed(msg.task_id) || activeChat();
  setTaskBusy(chat, false, { clearRunId: true });
  turns.clearPendingTurns();
  confirmUserMessage(msgId);
  const key = failedAfterCommitKey(error);
  showToast(key ? tr(key) : error, false, TOAST_MS);
}

function handleStatus(msg) {
  const chat = trimmed(msg.task_id) || activeChat();
  const run = trimmed(msg.run_id);
  const busy = msg.busy === true;
  if (busy && run) {
    state.finalizedRuns.delete(run);
    if (chat === activeChat()) state.activeRunId = run;
    if (chat) state.activeRunByTask.set(chat, run);
  }
  const knownRun = state.activeRunByTask.get(chat) || state.activeRunId;
  const known = Boolean(knownRun);
  const same = Boolean(run) && run === knownRun;
  const stale = known && !same;
  // A stop's turn is marked before the idle state clears the waiting turns:
  // a stop before the first word keeps its turn, instead of the turn going
  // and coming back with the run's last bubble.
  if (!busy && msg.user_stop === true && !stale && chat === activeChat()) turns.markTurnStopped(run);
  if (typeof msg.busy === 'boolean') {
    const start = Number(msg.run_started_at);
    if (busy) setTaskBusy(chat, true, { runId: run, runStartedAt: Number.isFinite(start) ? start : 0 });
    else if (!stale) setTaskBusy(chat, false, { runId: run, clearRunId: true });
  }
  if (busy && run) turns.showPendingTurn(run);
  const statusText = typeof msg.text === 'string' ? msg.text.trim().toLowerCase() : '';
  if (!busy && (msg.user_stop === true || TERMINAL_STATUS_TEXTS.has(statusText)) && !stale) {
    setTaskBusy(chat, false, { runId: run, clearRunId: true });
    if (run) {
      state.finalizedRuns.add(run);
      turns.finishTurn(run);
    }
  }
  if (msg.silent !== true && statusShowsFailure(msg.text)) {
    const reason = typeof msg.error === 'string' ? msg.error : '';
    if (run) turns.markTurnFailed(run, reason);
    else appendLine(reason ? tr('status.failed_reason', { reason }) : tr('status.failed'), true);
  }
}

// The run fields of `ready` and `ready_patch`.
function handleReadyRun(msg) {
  const chat = trimmed(msg.task_id) || activeChat();
  if (has(msg, 'busy')) {
    const run = trimmed(msg.active_run_id) || trimmed(msg.run_id);
    const start = Number(msg.run_started_at);
    const opts = { runId: run, runStartedAt: Number.isFinite(start) ? start : 0 };
    if (msg.busy === true) setTaskBusy(trimmed(msg.busy_task_id) || chat, true, opts);
    else setTaskBusy(chat, false, { clearRunId: true });
  }
  if (typeof msg.active_run_id === 'string') state.activeRunId = msg.active_run_id.trim();
  else if (has(msg, 'busy') && msg.busy !== true) state.activeRunId = '';
}

// The backend's late report of a run's start: only the timer moves.
export function handleRunStartPatch(msg) {
  if (msg && typeof msg === 'object' && msg.busy === true) {
    const start = Number(msg.run_started_at);
    setTaskBusy(trimmed(msg.task_id) || activeChat(), true, {
      runId: trimmed(msg.run_id), runStartedAt: Number.isFinite(start) ? start : 0,
    });
    return;
  }
  updateRunTimer();
}

/// Registers the send path's message handlers, plugs and the send button.
export function setupSend({ turns: turnSteps, beside: besideSteps }) {
  const missing = [
    ...TURN_STEPS.filter((name) => typeof turnSteps?.[name] !== 'function'),
    ...BESIDE_STEPS.filter((name) => typeof besideSteps?.[name] !== 'function'),
  ];
  if (missing.length) throw new Error(`the send path is missing its operations: ${missing.join(', ')}`);
  turns = { ...turnSteps };
  beside = { ...besideSteps };
  setupServiceReach();
  on('send_ack', handleSendAck);
  on('send_failed', handleSendFailed);
  on('status', handleStatus);
  on('ready', handleReadyRun);
  on('ready_patch', handleReadyRun);
  provide('refreshSendButton', updateSendButton);
  provide('updateRunTimer', handleRunStartPatch);
  provide('resendPendingSends', resendPendingSends);
  setupQueue();
  byId('send-btn')?.addEventListener('click', onSendClick);
  byId('composer-input')?.addEventListener('input', () => updateSendButton());
  onLanguageApplied('send', () => {
    updateSendButton();
    renderQueuePanel();
    updateRunTimer(true);
  });
  updateSendButton();
}
