// The messages that belong to no single feature: the `ready` result of a
// tab's snapshot, the cloud tunnel's state and the backend's errors.
import { state } from '../state.js';
import { byId, el, setHidden } from '../lib/dom.js';
import { tr, messageText } from '../lib/text.js';
import { on } from '../lib/dispatch.js';
import { showToast, clearToasts } from '../shell/toasts.js';
import { setSplashText, hideSplash } from '../shell/splash.js';
import { setTunnel, renderConnState } from '../net/transport.js';
import { problemKey, problemText } from '../net/conn_view.js';
import { setTaskBusy } from '../chat/run_state.js';
import { abandonHistory } from '../chat/history_wait.js';

const LONG_TOAST_MS = 15000;
const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');
const has = (msg, k) => Object.prototype.hasOwnProperty.call(msg, k);
// What a snapshot and an error ask of the run's concerns, handed in by
// setupReadyHandlers: the send path (a run's late start time, a send handed
// back to the composer, the send button) and the chat aids (the snapshot's
// fields they show, the run menus), the workspace column (the switch by a
// snapshot of another workspace) and the chat tabs (their stored tabs).
let run = null;

// The transcript's welcome card turns into the failed start's notice.
function showConnectFailure() {
  const host = byId('messages');
  if (!host) return;
  let card = host.querySelector('.chat-welcome');
  if (!card) {
    card = el('div', { class: 'chat-welcome' });
    host.insertBefore(card, host.firstChild);
  }
  card.classList.remove('is-compact');
  card.classList.add('is-error');
  let title = card.querySelector('.chat-welcome-title');
  if (!title) {
    title = el('div', { class: 'chat-welcome-title' });
    card.insertBefore(title, card.firstChild);
  }
  title.textContent = tr('status.connect_agent_retry');
}

/// The frame's step for `ready` and `ready_patch`; "stop" ends the message.
export function applyReady(msg) {
  const type = msg.type;
  // A run's start time, looked up after the run began, only moves its timer.
  if (type === 'ready_patch' && has(msg, 'busy') && has(msg, 'run_started_at') && has(msg, 'run_id')) {
    run.updateRunTimer(msg);
    return 'stop';
  }
  run.applyReadyFields(msg);
  if (type === 'ready') {
    const ws = trimmed(msg.workspace_id);
    if (ws && ws !== trimmed(state.focusedWorkspaceId)) {
      const previous = state.focusedWorkspaceId;
      state.focusedWorkspaceId = ws;
      run.switchWorkspace(ws, previous);
      run.restoreChatTabs();
    }
  }
  if (has(msg, 'needs_workspace')) {
    state.needsWorkspace = Boolean(msg.needs_workspace);
    setHidden(byId('workspace-empty'), !state.needsWorkspace);
  }
  if (type === 'ready') {
    state.readyOk = msg.ok === true;
    state.readyTaskId = trimmed(msg.task_id);
    if (state.readyOk) {
      clearToasts();
      byId('messages')?.querySelector('.chat-welcome')?.remove();
    } else {
      showToast(msg.error || 'bootstrap_failed', true, 0);
      showConnectFailure();
      if (document.body.classList.contains('is-booting')) setSplashText(tr('status.connect_agent_retry'));
      hideSplash();
    }
  }
  run.redrawRunMenus();
  return undefined;
}

export function handleTunnel(msg) {
  if (msg.state === 'reconnecting') {
    setTunnel('bad', problemKey('status.cloud_tunnel_reconnect'));
  } else if (msg.state === 'ready') {
    setTunnel('ok', null);
    clearToasts();
  }
  renderConnState();
}

function showPermissionError(id, text) {
  let card = null;
  for (const node of document.querySelectorAll('.perm-card')) {
    if (node.getAttribute('data-perm') === id) card = node;
  }
  if (!card) return false;
  card.classList.remove('is-busy');
  for (const btn of card.querySelectorAll('button')) btn.disabled = false;
  let line = card.querySelector('.perm-error');
  if (!line) {
    line = el('div', { class: 'perm-error' });
    card.appendChild(line);
  }
  line.textContent = text || tr('permission.resolve_failed');
  return true;
}

export function handleError(msg) {
  const message = msg.message === undefined || msg.message === null ? '' : String(msg.message);
  const code = msg.code === undefined || msg.code === null ? '' : String(msg.code);
  const chat = trimmed(msg.task_id) || trimmed(state.activeChatId);
  const permId = trimmed(msg.permission_request_id);
  const idle = () => setTaskBusy(chat, false, { clearRunId: true });

  if (permId || msg.recoverable === true) {
    if (permId && showPermissionError(permId, message)) return;
    if ((message || code).toLowerCase().includes('tunnel disconnected')) {
      setTunnel('bad', problemKey('status.cloud_tunnel_reconnect'));
      renderConnState();
      return;
    }
    const h = state.history;
    if (msg.recoverable === true && (h.awaiting || h.painting)) {
      abandonHistory(true);
      return;
    }
    const what = code || message;
    // Retry asks the backend to start over, which only a recoverable error
    // invites.
    showToast(what || tr('common.error'), msg.recoverable === true, 0);
    return;
  }

  if (message === 'agent_busy') {
    run.returnPendingSend({ claimedBusy: true });
    idle();
    showToast('agent_busy', false, LONG_TOAST_MS);
    return;
  }
  if ((code || message) === 'queue_full') {
    showToast('queue_full', false, LONG_TOAST_MS);
    run.refreshSendButton();
    return;
  }
  const lower = message.toLowerCase();
  const aboutTunnel = lower.includes('not ready') || lower.includes('tunnel');
  if (aboutTunnel || ['send_no_session', 'send_no_state', 'tunnel_not_ready'].includes(code)) {
    // A send that waited for the service in vain comes back saying so.
    const unreachable = code === 'tunnel_not_ready' || lower.includes('tunnel');
    run.returnPendingSend(unreachable ? { claimedBusy: true, reason: 'tunnel_not_ready' } : { claimedBusy: true });
    if (code === 'tunnel_not_ready' || aboutTunnel) {
      const text = code || message;
      setTunnel('bad', text ? problemText(messageText(text)) : problemKey('status.cloud_tunnel_reconnect'));
      renderConnState();
      idle();
      return;
    }
  }
  idle();
  showToast(code || message, false, LONG_TOAST_MS);
}

export function setupReadyHandlers(ops) {
  run = ops;
  on('tunnel', handleTunnel);
  on('error', handleError);
}
