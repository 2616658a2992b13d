// Signing in with the device flow that the backend runs, and the account:
// the sign-in block at the foot of the workspace column, the device sign-in
// dialog, the gate over the composer, the three sign-in messages of the
// stream and the monthly token battery in the footer.
import { state } from '../state.js';
import { settings } from '../settings.js';
import { byId, setHidden } from '../lib/dom.js';
import { readJson } from '../lib/store.js';
import { tr, messageText } from '../lib/text.js';
import { on } from '../lib/dispatch.js';
import { call, isProvided, provide } from '../lib/plugs.js';
import { postJson, getWithTimeout } from '../lib/backend.js';
import { showToast, clearToasts } from '../shell/toasts.js';
import { setSplashText } from '../shell/splash.js';
import { holdAuthRequired, setAuthRequiredHandler } from '../shell/disclaimer.js';
import { onEscape } from '../shell/dismiss.js';
import { keepDialog } from '../shell/dialogs.js';
import { openExternal } from '../shell/external.js';
import { onLanguageApplied } from '../footer/language.js';
import {
  openUiSession, sendCommand, sessionId, storeClientId, setStreamAuthenticated, resetSessionRetry,
  scheduleSessionRetry, setTunnel, renderConnState, dropHealthInFlight,
} from '../net/transport.js';
import { problemKey } from '../net/conn_view.js';
import { refuseWhileBackendGone } from '../net/backend_gone.js';
import { resetGeneration } from '../dispatch/frame.js';
import { awaitHistorySnapshot } from '../chat/history_wait.js';
import { displayName, initialOf, planOf, parallelBadge, batteryView, BATTERY_LEVELS } from './account.js';

export const LOGIN_POLL_MS = 5000;
const STATUS_TIMEOUT_MS = 10000;
const WORKSPACES_KEY = 'plimo_workspaces';

const A = {
  known: false,
  signedIn: false,
  user: {},
  loginInProgress: false,
  verificationUrl: '',
  userCode: '',
  loginError: '',
  dialogOpen: false,
};
state.auth = A;

let pollTimer = null;
let loginRequestOut = false;

const text = (v) => (typeof v === 'string' ? v.trim() : '');
const isObject = (v) => Boolean(v) && typeof v === 'object' && !Array.isArray(v);
const hasString = (key) => tr(key) !== key;

// ------------------------------------------------------------------ drawing

let lastBilling = {};

/// The token battery from a billing object; an empty object hides it.
export function renderBilling(billing) {
  lastBilling = billing;
  const box = byId('monthly-tokens');
  if (!box) return;
  const view = batteryView(billing);
  if (!view.shown) {
    setHidden(box, true);
    if (view.clearLevels) box.classList.remove(...BATTERY_LEVELS);
    return;
  }
  setHidden(box, false);
  const fill = byId('monthly-tokens-fill');
  if (fill) fill.style.width = `${view.percent}%`;
  box.classList.remove(...BATTERY_LEVELS);
  if (view.level) box.classList.add(view.level);
  const label = byId('monthly-tokens-label');
  if (label) label.textContent = tr('billing.plan');
  const value = byId('monthly-tokens-value');
  if (value) value.textContent = '';
  box.title = `${view.percent}%`;
}

function drawGate() {
  const up = A.known && !A.signedIn;
  setHidden(byId('chat-auth-gate'), !up);
  const input = byId('composer-input');
  if (input) input.disabled = up;
  for (const btn of document.querySelectorAll('#composer .chat-attach-button')) btn.disabled = up;
  call('refreshSendButton');
}

export function renderAuthChip() {
  const root = byId('workspace-auth');
  const avatar = byId('workspace-auth-avatar');
  const initial = byId('auth-avatar-initial');
  const badge = byId('workspace-auth-parallel');
  const name = byId('workspace-auth-user');
  const btn = byId('workspace-auth-btn');
  const label = byId('auth-btn-label');
  if (!root || !avatar || !initial || !badge || !name || !btn || !label) return;
  let stateName = 'anonymous';
  let plan = null;
  let badgeText = null;
  if (A.signedIn) {
    stateName = 'ok';
    const who = displayName(A.user);
    name.textContent = who;
    name.title = tr('auth.authenticated', { user: who });
    initial.textContent = initialOf(who);
    plan = planOf(A.user);
    badgeText = parallelBadge(A.user, plan);
    label.textContent = tr('auth.logout');
    btn.title = tr('auth.logout');
  } else if (A.loginInProgress) {
    stateName = 'unknown';
    renderBilling({});
    name.textContent = tr('auth.login_in_progress');
    name.title = tr('auth.login_in_progress');
    initial.textContent = '…';
    label.textContent = tr('auth.logout');
    btn.title = tr('auth.logout');
  } else {
    renderBilling({});
    name.textContent = tr('auth.anonymous');
    name.removeAttribute('title');
    initial.textContent = '?';
    label.textContent = tr('auth.signin');
    btn.title = tr('auth.signin_title');
  }
  root.dataset.state = stateName;
  avatar.dataset.state = stateName;
  if (plan) {
    avatar.dataset.plan = plan.code;
    const key = `auth.plan.${plan.code}`;
    avatar.title = tr('auth.plan_tooltip', { plan: hasString(key) ? tr(key) : plan.shown });
  } else {
    delete avatar.dataset.plan;
    avatar.removeAttribute('title');
  }
  badge.textContent = badgeText ?? '';
  setHidden(badge, badgeText === null);
  drawGate();
  // The footer's indicator tells signed out from offline.
  renderConnState();
}

function drawDialog() {
  const code = byId('oidc-login-code');
  if (code) code.textContent = A.userCode || '—';
  const link = byId('oidc-login-link');
  if (link) {
    link.href = A.verificationUrl || '#';
    link.textContent = A.verificationUrl;
  }
  const error = byId('oidc-login-error');
  if (error) {
    error.textContent = A.loginError ? tr(A.loginError === 'access_denied' ? 'auth.login_denied' : 'auth.login_expired') : '';
    setHidden(error, !A.loginError);
  }
  setHidden(byId('oidc-login-start-over'), A.loginInProgress);
}

function showDialog() {
  drawDialog();
  setHidden(byId('oidc-login-modal'), false);
  A.dialogOpen = true;
}

function hideDialog() {
  setHidden(byId('oidc-login-modal'), true);
  A.dialogOpen = false;
}

// ------------------------------------------------------------- device login

function signIn(user) {
  A.known = true;
  A.signedIn = true;
  A.user = isObject(user) ? user : {};
  A.loginInProgress = false;
  A.verificationUrl = '';
  A.userCode = '';
  A.loginError = '';
  stopPolling();
  hideDialog();
  renderAuthChip();
}

// The sign-in just completed. The backend opens the user's tunnel when this
// tab next authenticates, so the tab asks for its session again at once
// rather than at its first send; until the backend's `tunnel` notice says
// the tunnel is up, its state is not known.
function signedInNow() {
  setTunnel('unknown', null);
  renderConnState();
  if (sessionId()) openUiSession();
}

function stopPolling() {
  if (pollTimer) clearTimeout(pollTimer);
  pollTimer = null;
}

async function readStatus() {
  const res = await getWithTimeout('/api/auth/status', STATUS_TIMEOUT_MS);
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  let body;
  try {
    body = await res.json();
  } catch {
    body = {};
  }
  return isObject(body) ? body : {};
}

async function pollOnce() {
  pollTimer = null;
  let body = null;
  try {
    body = await readStatus();
  } catch {
    body = null;
  }
  if (body) {
    if (body.authenticated === true) {
      signIn(body.user);
      signedInNow();
      return;
    }
    if (body.error === 'expired_token' || body.error === 'access_denied') {
      A.loginInProgress = false;
      A.verificationUrl = '';
      A.userCode = '';
      A.loginError = body.error;
      renderAuthChip();
      showDialog();
      return;
    }
    const login = isObject(body.login) ? body.login : null;
    if (login && text(login.verification_uri_complete)) {
      A.verificationUrl = text(login.verification_uri_complete);
      if (text(login.user_code)) A.userCode = text(login.user_code);
      showDialog();
    }
  }
  if (A.loginInProgress) pollLoginStatus();
}

/// (Re)starts the 5 s wait before the next look at the login's status.
export function pollLoginStatus() {
  stopPolling();
  pollTimer = setTimeout(pollOnce, LOGIN_POLL_MS);
}

export async function startDeviceLogin() {
  if (refuseWhileBackendGone()) return;
  if (A.loginInProgress) {
    if (A.verificationUrl) openExternal(A.verificationUrl);
    showDialog();
    return;
  }
  // A second click while the first request is out would start a second login.
  if (loginRequestOut) return;
  loginRequestOut = true;
  let reply;
  try {
    reply = await postJson('/api/auth/login', {});
  } catch (err) {
    // Its Retry asks for the sign-in again (the toast's own retry would
    // restart the backend's set-up, which did not fail).
    showToast(`${tr('auth.failed')}: ${messageText(err?.message)}`, false, 0, 'error', tr('common.retry'), () => startDeviceLogin());
    return;
  } finally {
    loginRequestOut = false;
  }
  const r = isObject(reply) ? reply : {};
  A.loginInProgress = true;
  A.verificationUrl = text(r.verification_uri_complete) || text(r.verification_uri);
  A.userCode = text(r.user_code);
  A.loginError = '';
  renderAuthChip();
  showDialog();
  if (A.verificationUrl) openExternal(A.verificationUrl);
  pollLoginStatus();
}

async function signOut() {
  try {
    await postJson('/api/auth/logout', {});
  } catch {
    /* the page signs out all the same */
  }
  A.signedIn = false;
  A.user = {};
  A.loginInProgress = false;
  A.verificationUrl = '';
  A.userCode = '';
  A.loginError = '';
  stopPolling();
  hideDialog();
  renderAuthChip();
  // Signed out, the backend closes the tunnel: the indicator does not wait
  // for the next poll to stop saying online, and a poll sent while it was
  // still signed in does not bring online back.
  dropHealthInFlight();
  setTunnel('bad', problemKey('status.auth_required_reconnect'));
  renderConnState();
}

// The backend can lose the sign-in behind the page's back (a restart with
// nowhere to keep it): the page then shows itself signed out, gate and all,
// without asking the backend to sign out. One look at a time.
let recheckOut = false;

async function recheckSignIn() {
  if (!A.signedIn || recheckOut) return;
  recheckOut = true;
  let body;
  try {
    body = await readStatus();
  } catch {
    return;
  } finally {
    recheckOut = false;
  }
  if (body.authenticated !== false || !A.signedIn) return;
  const login = isObject(body.login) ? body.login : null;
  if (login && text(login.verification_uri_complete)) return;
  A.signedIn = false;
  A.user = {};
  renderBilling({});
  renderAuthChip();
  setTunnel('bad', problemKey('status.auth_required_reconnect'));
  renderConnState();
}

/// The first picture of the sign-in block, from the backend's status.
export async function loadAuthStatus() {
  let body;
  try {
    body = await readStatus();
  } catch {
    renderAuthChip();
    return;
  }
  if (typeof body.authenticated === 'boolean') A.known = true;
  if (body.authenticated === true) {
    signIn(body.user);
    return;
  }
  const login = isObject(body.login) ? body.login : null;
  if (login && text(login.verification_uri_complete)) {
    A.loginInProgress = true;
    A.verificationUrl = text(login.verification_uri_complete);
    A.userCode = text(login.user_code);
    A.loginError = '';
    showDialog();
    pollLoginStatus();
  }
  renderAuthChip();
}

// --------------------------------------------------------- stream messages

export function handleAuthRequired(msg) {
  setStreamAuthenticated(false);
  if (msg.login_required === true) {
    resetSessionRetry();
    startDeviceLogin();
    return;
  }
  if (msg.pending === true && sessionId()) {
    // The backend signs the tab in by itself once its tunnel is up.
    resetSessionRetry();
    setSplashText(tr('common.connecting'));
    return;
  }
  if (msg.login_required === false && sessionId()) {
    resetSessionRetry();
    openUiSession();
    return;
  }
  if (holdAuthRequired(msg)) return;
  resetSessionRetry();
  setSplashText(tr('common.connecting'));
  scheduleSessionRetry();
}

function storedWorkspaces() {
  const provided = call('storedWorkspaces');
  if (Array.isArray(provided)) return provided;
  const list = readJson(WORKSPACES_KEY, []);
  return Array.isArray(list) ? list.filter(isObject) : [];
}

function handleAuthOk(msg) {
  setStreamAuthenticated(true);
  const sid = text(msg.session_id) || sessionId();
  if (sid !== sessionId()) return;
  resetGeneration();
  // Only a page that paints histories waits for one: otherwise nothing would
  // end the wait before its watchdog, and recoverable errors would go unseen.
  if (isProvided('holdLiveEvent')) awaitHistorySnapshot(text(state.activeChatId) || text(state.readyTaskId));
  storeClientId(msg.client_id);
  if (isObject(msg.user) && displayName(msg.user)) signIn(msg.user);
  else recheckSignIn();
  if (isObject(msg.billing)) renderBilling(msg.billing);
  sendCommand({ type: 'workspace_sync', workspaces: storedWorkspaces() });
  call('resumeChatSwitch');
  call('resendPendingSends');
  clearToasts();
  setSplashText(tr('workspace.loading'));
}

function handleAuthError() {
  setStreamAuthenticated(false);
  renderBilling({});
  setSplashText(tr('common.connecting'));
  scheduleSessionRetry();
}

export function setupSignIn() {
  on('auth_required', handleAuthRequired);
  on('auth_ok', handleAuthOk);
  on('auth_error', handleAuthError);
  on('billing', (msg) => renderBilling(isObject(msg.billing) ? msg.billing : {}));
  provide('recheckSignIn', recheckSignIn);
  setAuthRequiredHandler(handleAuthRequired);
  byId('workspace-auth-btn')?.addEventListener('click', () => {
    if (A.signedIn || A.loginInProgress) signOut();
    else startDeviceLogin();
  });
  byId('workspace-auth-avatar')?.addEventListener('click', () => {
    if (A.signedIn) openExternal(settings.accountUrl);
  });
  byId('chat-auth-gate-btn')?.addEventListener('click', () => startDeviceLogin());
  byId('conn-signin')?.addEventListener('click', () => startDeviceLogin());
  byId('oidc-login-open')?.addEventListener('click', () => {
    if (A.verificationUrl) openExternal(A.verificationUrl);
  });
  byId('oidc-login-link')?.addEventListener('click', (ev) => {
    ev.preventDefault();
    if (A.verificationUrl) openExternal(A.verificationUrl);
  });
  byId('oidc-login-start-over')?.addEventListener('click', () => {
    A.loginError = '';
    A.loginInProgress = false;
    startDeviceLogin();
  });
  byId('oidc-login-close')?.addEventListener('click', hideDialog);
  onEscape(() => {
    if (A.dialogOpen) hideDialog();
  });
  keepDialog(byId('oidc-login-modal'), { close: hideDialog });
  onLanguageApplied('sign-in', () => {
    renderAuthChip();
    if (A.signedIn) renderBilling(lastBilling);
    if (A.dialogOpen) drawDialog();
  });
  renderAuthChip();
}
