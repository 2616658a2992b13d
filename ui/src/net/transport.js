// The page's three channels to the backend: the UI session request, the one
// event stream of this tab, which carries every UI message, and the command
// endpoint, which takes the UI commands in order (a Stop and the answers a
// run waits on go out at once). Also the health poll and the footer's
// connection indicator.
import { state } from '../state.js';
import { byId } from '../lib/dom.js';
import { readText, writeText } from '../lib/store.js';
import { tr, messageText } from '../lib/text.js';
import { postJson, streamUrl, getWithTimeout, backendFetch } from '../lib/backend.js';
import { setSplashText } from '../shell/splash.js';
import { clearToasts } from '../shell/toasts.js';
import { abandonHistory } from '../chat/history_wait.js';
import { call } from '../lib/plugs.js';
import { connView, isSignedOut, tunnelFromHealth, tunnelAfterMessage, problemKey, problemText } from './conn_view.js';

export const SESSION_KEY = 'vyn.ui.session_id';
export const CLIENT_KEY = 'vyn.ui.client_id';

export const RECONNECT_MAX_MS = 8000;
export const ERRORS_BEFORE_RESET = 4;
export const COMMAND_TIMEOUT_MS = 30000;
export const SEND_TIMEOUT_MS = 60000;
export const LIVENESS_MS = 5000;
export const HEALTH_EVERY_MS = 8000;
export const HEALTH_TIMEOUT_MS = 5000;
export const SESSION_RETRY_MS = [1000, 2000, 4000, 8000, 10000, 15000, 20000, 30000];
const STREAM_FRESH_MS = 25000;

// The transport's memory; `state.transport` so that other concerns (and
// the tests) can read it.
const T = {
  sse: null,
  sseReady: false,
  lastEventId: 0,
  backoff: 0,
  errors: 0,
  reconnectTimer: null,
  chain: Promise.resolve(),
  retryIndex: 0,
  retryTimer: null,
  streamAuthenticated: false,
  lastMessageAt: 0,
  livenessTimer: null,
  tunnelState: 'unknown',
  clientProblem: null,
  tunnelProblem: null,
  // The tunnel state is "bad" only because /health went unanswered.
  tunnelUnreachable: false,
  healthRunning: false,
  // Raised where the page changes what /health would say (a sign-out): a
  // poll begun before then answers for the backend as it was.
  healthEpoch: 0,
  sessionInFlight: false,
};
state.transport = T;

// Where each stream message goes; the dispatcher installs itself at boot.
let deliver = () => {};
export function setMessageHandler(fn) {
  deliver = fn;
}

const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');

export function sessionId() {
  return state.sessionId || '';
}

function storeIds(sid, cid) {
  if (sid !== undefined) {
    state.sessionId = sid;
    writeText(SESSION_KEY, sid, 'session');
  }
  if (cid !== undefined) {
    state.clientId = cid;
    writeText(CLIENT_KEY, cid, 'session');
  }
}

/// Takes the ids this tab kept across a reload.
export function loadIds() {
  state.sessionId = trimmed(readText(SESSION_KEY, 'session'));
  state.clientId = trimmed(readText(CLIENT_KEY, 'session'));
}

/// The client id an `auth_ok` names (kept for the next session request).
export function storeClientId(cid) {
  const id = trimmed(cid);
  if (id) storeIds(undefined, id);
}

export function setClientProblem(problem) {
  T.clientProblem = problem;
}

export function setTunnel(tunnelState, problem, { backendUnreachable = false } = {}) {
  T.tunnelState = tunnelState;
  T.tunnelUnreachable = backendUnreachable;
  if (problem !== undefined) T.tunnelProblem = problem;
}

/// The answer of a /health poll already under way is dropped when it comes.
export function dropHealthInFlight() {
  T.healthEpoch += 1;
}

export function setStreamAuthenticated(value) {
  T.streamAuthenticated = Boolean(value);
}

const streamOpen = () => Boolean(T.sse) && T.sse.readyState === 1;

// ---------------------------------------------------------------- indicator

export function renderConnState() {
  const root = byId('conn-status');
  if (!root) return;
  const view = connView({
    clientUp: streamOpen() && T.sseReady, tunnelState: T.tunnelState,
    clientProblem: T.clientProblem, tunnelProblem: T.tunnelProblem, backendGone: state.backendGone === true,
    signedOut: isSignedOut(state.auth, T.tunnelState, T.tunnelProblem),
  }, tr);
  root.dataset.state = view.state;
  root.title = view.title;
  // Signed out, the footer offers the sign-in beside the indicator.
  const signIn = byId('conn-signin');
  if (signIn) {
    signIn.classList.toggle('hidden', !view.signIn);
    signIn.textContent = tr('auth.signin');
    signIn.title = tr('auth.signin_title');
  }
  const label = root.querySelector('.conn-label');
  if (label) label.textContent = view.label;
  const dot = root.querySelector('.conn-dot');
  if (dot) dot.setAttribute('aria-label', view.label);
  // A turn waiting for its first word says whether the service can be reached.
  call('drawServiceReach');
}

// ---------------------------------------------------------- session request

/// Schedules the next session request on the retry schedule; one at a time.
export function scheduleSessionRetry() {
  if (T.retryTimer) return;
  const delay = SESSION_RETRY_MS[Math.min(T.retryIndex, SESSION_RETRY_MS.length - 1)];
  T.retryIndex += 1;
  T.retryTimer = setTimeout(() => {
    T.retryTimer = null;
    openUiSession();
  }, delay);
}

export function resetSessionRetry() {
  if (T.retryTimer) clearTimeout(T.retryTimer);
  T.retryTimer = null;
  T.retryIndex = 0;
}

function isTransient(err) {
  const status = err?.status;
  if (status === 503 || (typeof status === 'number' && status >= 500)) return true;
  if (err?.body && typeof err.body === 'object' && err.body.type === 'backend_unavailable') return true;
  // No status at all: the request never reached the backend.
  return (status === undefined || status === null) && !(err?.body && err.body.error === 'unauthorized');
}

/// Asks the backend for this tab's UI session, then opens the stream.
/// Resolves to the reply, or to nothing when there is no usable session yet.
export async function openUiSession() {
  if (state.backendGone) return undefined;
  const body = {};
  if (trimmed(state.clientId)) body.client_id = trimmed(state.clientId);
  if (trimmed(state.sessionId)) body.session_id = trimmed(state.sessionId);
  let reply;
  T.sessionInFlight = true;
  try {
    reply = await postJson('/api/ui/session', body);
  } catch (err) {
    T.sessionInFlight = false;
    if (isTransient(err)) {
      T.clientProblem = problemKey('status.cloud_tunnel_reconnect');
      T.tunnelProblem = problemKey('status.cloud_tunnel_reconnect');
      renderConnState();
    }
    setSplashText(tr('common.connecting'));
    scheduleSessionRetry();
    return undefined;
  }
  T.sessionInFlight = false;
  const r = reply && typeof reply === 'object' && !Array.isArray(reply) ? reply : {};
  const sid = trimmed(r.session_id);
  if (sid && sid !== sessionId()) {
    // The sign-in belonged to the old session: the new one's stream counts
    // as signed in only from its own `auth_ok`, so that no send goes out on
    // it before the backend would take one.
    T.streamAuthenticated = false;
    if (T.sse) {
      closeEvents();
      T.lastEventId = 0;
    }
  }
  if (sid) storeIds(sid, undefined);
  const cid = trimmed(r.client_id);
  if (cid) storeIds(undefined, cid);
  // An "ok" that leaves the tab without a session id has nothing to stream
  // from; it is retried like a refusal instead of leaving the tab idle.
  if (r.ok === true && sessionId()) {
    resetSessionRetry();
    connectEvents();
    return r;
  }
  resetSessionRetry();
  setSplashText(tr('common.connecting'));
  scheduleSessionRetry();
  return undefined;
}

// ------------------------------------------------------------- event stream

function stopLiveness() {
  if (T.livenessTimer) clearInterval(T.livenessTimer);
  T.livenessTimer = null;
}

function startLiveness(es) {
  stopLiveness();
  T.lastMessageAt = 0;
  let probing = false;
  T.livenessTimer = setInterval(async () => {
    if (T.sse !== es || es.readyState !== 1) {
      stopLiveness();
      return;
    }
    if (probing || Date.now() - T.lastMessageAt < LIVENESS_MS) return;
    probing = true;
    try {
      // No time limit: a slow answer still proves the backend alive (the
      // health poll, which has one, reports a backend that stopped answering).
      const res = await backendFetch('/health', { method: 'GET', cache: 'no-store' });
      res.body?.cancel().catch(() => {});
      T.lastMessageAt = Date.now();
    } catch {
      if (T.sse !== es) return;
      closeEvents();
      T.clientProblem = problemKey('status.disconnected_reconnect', { seconds: 8 });
      renderConnState();
      scheduleReconnect();
    } finally {
      probing = false;
    }
  }, LIVENESS_MS);
}

function onStreamMessage(es, ev) {
  if (T.sse !== es) return;
  let msg;
  try {
    msg = JSON.parse(ev.data);
  } catch {
    return;
  }
  if (ev.lastEventId) {
    const id = Number(ev.lastEventId);
    if (Number.isFinite(id)) T.lastEventId = id;
  }
  T.lastMessageAt = Date.now();
  const tunnel = tunnelAfterMessage(T.tunnelState, { backendUnreachable: T.tunnelUnreachable });
  if (tunnel !== T.tunnelState) {
    setTunnel(tunnel, null);
    renderConnState();
    probeHealth();
  }
  try {
    deliver(msg);
  } catch (err) {
    console.warn('handleServer failed', err);
  }
}

/// Opens the stream unless one is open or opening, or no session exists.
export function connectEvents() {
  if (state.backendGone || (T.sse && T.sse.readyState !== 2)) return;
  const sid = sessionId();
  if (!sid) return;
  let es;
  try {
    es = new EventSource(streamUrl('/api/ui/events', { sid, since: T.lastEventId }), { withCredentials: true });
  } catch {
    T.clientProblem = problemKey('common.not_connected');
    renderConnState();
    scheduleReconnect();
    return;
  }
  T.sse = es;
  T.sseReady = false;
  es.onopen = () => {
    if (T.sse !== es) return;
    T.sseReady = true;
    T.backoff = 0;
    T.errors = 0;
    T.clientProblem = null;
    clearToasts();
    renderConnState();
    startLiveness(es);
  };
  es.onmessage = (ev) => onStreamMessage(es, ev);
  es.onerror = () => {
    if (T.sse !== es) return;
    T.sseReady = false;
    T.errors += 1;
    renderConnState();
    if (T.errors >= ERRORS_BEFORE_RESET) resetUiSession();
    else scheduleReconnect();
  };
}

/// Reopens the stream after 1, 2, 4, 8, 8, ... seconds; one wait at a time.
export function scheduleReconnect() {
  if (T.reconnectTimer) return;
  const delay = Math.min(RECONNECT_MAX_MS, 1000 * 2 ** T.backoff);
  T.backoff += 1;
  T.reconnectTimer = setTimeout(() => {
    T.reconnectTimer = null;
    connectEvents();
  }, delay);
}

function cancelReconnect() {
  if (T.reconnectTimer) clearTimeout(T.reconnectTimer);
  T.reconnectTimer = null;
}

export function closeEvents() {
  const es = T.sse;
  if (es) {
    es.onopen = null;
    es.onmessage = null;
    es.onerror = null;
    try {
      es.close();
    } catch {
      /* already closed */
    }
  }
  T.sse = null;
  T.sseReady = false;
  stopLiveness();
  cancelReconnect();
  const h = state.history;
  if (h && h.awaiting && !h.painting) abandonHistory(false);
}

/// Starts over: no stream, no ids, a new session (the backend then sends a
/// full snapshot to what it takes for a new tab).
export function resetUiSession() {
  closeEvents();
  T.backoff = 0;
  T.errors = 0;
  T.lastEventId = 0;
  T.streamAuthenticated = false;
  storeIds('', '');
  return openUiSession();
}

// ----------------------------------------------------------------- commands

function refusal(reply) {
  const err = new Error(reply.error ? String(reply.error) : 'session not found');
  err.status = reply.auth_required === true ? 0 : 400;
  err.body = reply;
  return err;
}

async function post(cmd) {
  const timeoutMs = cmd.type === 'send' ? SEND_TIMEOUT_MS : COMMAND_TIMEOUT_MS;
  let reply;
  try {
    reply = await postJson('/api/ui/cmd', cmd, { timeoutMs });
    const r = reply && typeof reply === 'object' ? reply : {};
    const refused = r.ok === false || r.auth_required === true;
    if (refused && !(cmd.type === 'send' && r.ok === false && r.auth_required !== true)) throw refusal(r);
    return reply;
  } catch (err) {
    if (err.aborted && err.status === 0 && err.message === 'request timeout') return {};
    const body = err.body && typeof err.body === 'object' ? err.body : {};
    if (err.status === 404 || body.error === 'session not found' || body.auth_required === true) {
      resetUiSession();
      return undefined;
    }
    T.clientProblem = problemText(messageText(body.error || err.message || tr('common.not_connected')));
    renderConnState();
    return undefined;
  }
}

// What a running run waits on: the user's Stop and the answers to its
// requests. A `send` can take up to a minute to be answered, and the run it
// started goes on meanwhile; these must reach it now, not after that answer.
// They change nothing the commands around them depend on.
const OUT_OF_TURN = new Set(['cancel', 'resolve_permission', 'resolve_client_permission', 'client_action_result']);

/// Sends one UI command after every command sent before it. Resolves to the
/// reply, to {} after a time-out, to nothing after a failure; without a
/// session the command is dropped at once. A Stop or an answer to the run
/// goes out at once, ahead of the commands still waiting, and holds up none.
export function sendCommand(command) {
  const sid = sessionId();
  if (!sid) {
    T.clientProblem = problemKey('common.not_connected');
    renderConnState();
    return undefined;
  }
  const cmd = { ...command, sid };
  if (OUT_OF_TURN.has(cmd.type)) return post(cmd);
  const result = T.chain.then(() => post(cmd));
  T.chain = result.then(() => undefined, () => undefined);
  return result;
}

// ------------------------------------------------------------- wake, health

export function wakeTransport() {
  // The page's load raises "pageshow" and "focus" while its first session
  // request is out; that request's answer opens the stream (or schedules its
  // retry). A stream opened meanwhile would be the stored session's, which
  // after a reload the backend still holds for the page that was and answers
  // with a snapshot of its own: a second paint of everything, and a stream
  // the answer then closes.
  if (T.sessionInFlight) return;
  if (!sessionId()) {
    openUiSession();
    return;
  }
  T.backoff = 0;
  cancelReconnect();
  if (T.sse && T.sse.readyState !== 2) probeHealth();
  else connectEvents();
}

export async function probeHealth() {
  if (T.healthRunning || state.backendGone) return;
  T.healthRunning = true;
  const epoch = T.healthEpoch;
  let body = null;
  try {
    const res = await getWithTimeout('/health', HEALTH_TIMEOUT_MS);
    if (res.ok) {
      try {
        body = await res.json();
      } catch {
        body = {};
      }
    }
  } catch {
    body = null;
  } finally {
    T.healthRunning = false;
  }
  if (epoch !== T.healthEpoch) return;
  const streamFresh = T.sseReady && Date.now() - T.lastMessageAt < STREAM_FRESH_MS;
  const next = tunnelFromHealth(body, { streamFresh, nowSec: Date.now() / 1000 });
  setTunnel(next.tunnel, next.problem, { backendUnreachable: body === null });
  renderConnState();
  // The backend says nobody is signed in: the sign-in block looks again.
  if (body?.auth_anonymous === true) call('recheckSignIn');
}

/// Starts the transport: the indicator, the health poll, the wake events and
/// the session. The caller has installed the message handler.
export function startTransport() {
  loadIds();
  renderConnState();
  probeHealth();
  setInterval(probeHealth, HEALTH_EVERY_MS);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') wakeTransport();
  });
  for (const name of ['online', 'pageshow', 'focus', 'vyn-wake']) window.addEventListener(name, () => wakeTransport());
}
