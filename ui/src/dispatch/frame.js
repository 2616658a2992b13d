// Every UI message of the tab's stream passes here before any concern sees
// it: held back while a chat history is painted, dropped when it belongs to
// an older view, another workspace or another chat, then handed to the
// concerns that registered its type. A type nobody registered is ignored.
import { state } from '../state.js';
import { dispatch } from '../lib/dispatch.js';
import { call } from '../lib/plugs.js';
import { runOf, setTaskBusy } from '../chat/run_state.js';
import { applyReady } from './ready.js';

// Held while a history snapshot is awaited or painted, replayed after it.
export const LIVE_TYPES = new Set([
  'bubble', 'delta', 'thinking', 'thinking_full', 'tool_full', 'status', 'permission', 'send_ack', 'send_failed',
  'history_item', 'queue_updated', 'history_prepend',
]);
// Whole pictures of the view: an older generation's copy is out of date.
export const SNAPSHOT_TYPES = new Set(['ready', 'ready_patch', 'history', 'chats', 'workspaces', 'terminal_list']);
// Shown whatever workspace they come from (terminal_* too, by prefix); an
// SSH add's answer names the workspace it made, not the one in view.
export const ANY_WORKSPACE_TYPES = new Set(['workspaces', 'workspace_status', 'error', 'ready', 'ssh_host_status', 'workspace_add_ssh']);
// A master lost or back concerns every row that rides it, focused or not.
const anyWorkspace = (type, msg) => ANY_WORKSPACE_TYPES.has(type) || (type === 'ssh_master_status' && Boolean(msg.change));
// About one chat: checked against the chat on screen.
export const CHAT_TYPES = new Set([
  'bubble', 'delta', 'thinking', 'status', 'permission', 'history_item', 'subagent_view', 'queue_updated', 'context',
  'send_ack', 'send_failed', 'dequeue_restore', 'todos', 'plan',
]);
// The send path must hear about its own messages whichever chat is shown.
const ALWAYS_HANDLED_CHAT_TYPES = new Set(['send_ack', 'send_failed', 'dequeue_restore']);
const SIGN_IN_TYPES = new Set(['auth_required', 'auth_ok', 'auth_error']);

const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');

export function currentChat() {
  return trimmed(state.activeChatId);
}

/// A run that ends while its chat is not shown still leaves that chat idle,
/// unless the chat has since started another run.
export function releaseStaleRun(msg, type) {
  const ended = (type === 'bubble' && msg.done === true) || (type === 'status' && msg.busy === false);
  if (!ended) return;
  const chat = trimmed(msg.task_id) || currentChat();
  const runId = trimmed(msg.run_id);
  const active = runOf(chat).runId;
  if (active && runId && runId !== active) return;
  setTaskBusy(chat, false, { clearRunId: true });
}

function generationOf(msg) {
  const n = Number(msg.ui_generation);
  return Number.isFinite(n) ? n : 0;
}

/// Handles one parsed UI message to the end.
export function handleServer(msg) {
  if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return;
  const type = typeof msg.type === 'string' ? msg.type : '';
  if (!type) return;
  const taskId = trimmed(msg.task_id);

  const h = state.history;
  if (LIVE_TYPES.has(type) && (h.awaiting || h.painting) && (!taskId || !h.chatId || taskId === h.chatId)) {
    if (call('holdLiveEvent', msg) === true) return;
  }

  if (SIGN_IN_TYPES.has(type)) {
    dispatch(msg);
    return;
  }

  if (Object.prototype.hasOwnProperty.call(msg, 'ui_generation')) {
    const gen = generationOf(msg);
    if (state.uiGeneration !== 0 && gen < state.uiGeneration && SNAPSHOT_TYPES.has(type)) {
      releaseStaleRun(msg, type);
      return;
    }
    if (gen > state.uiGeneration) state.uiGeneration = gen;
  }

  const ws = trimmed(msg.workspace_id);
  const focused = trimmed(state.focusedWorkspaceId);
  if (ws && focused && ws !== focused && !anyWorkspace(type, msg) && !type.startsWith('terminal_')) {
    releaseStaleRun(msg, type);
    return;
  }

  const chat = currentChat();
  if (CHAT_TYPES.has(type) && chat && taskId && taskId !== chat) {
    if (ALWAYS_HANDLED_CHAT_TYPES.has(type)) {
      dispatch(msg);
      return;
    }
    if (type === 'status' && msg.busy === true) {
      setTaskBusy(taskId, true, { runId: trimmed(msg.run_id), runStartedAt: Number(msg.run_started_at) || 0 });
    }
    releaseStaleRun(msg, type);
    return;
  }

  if (type === 'ready' || type === 'ready_patch') {
    if (applyReady(msg) === 'stop') return;
  }
  dispatch(msg);
}

export function resetGeneration() {
  state.uiGeneration = 0;
}
