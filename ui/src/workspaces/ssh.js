// The dialog's SSH tab (host aliases, the resolved hint, the connection
// check, the login terminal, the remote folder listing, adding the
// workspace), the login poll and the reconnect flow of an SSH row.
//
// The login terminal runs the login command that the backend's own answer
// carried; the page never builds a command line from what the user typed.
import { byId, el, setHidden } from '../lib/dom.js';
import { tr } from '../lib/text.js';
import { on } from '../lib/dispatch.js';
import { sendCommand, sessionId } from '../net/transport.js';
import { showToast } from '../shell/toasts.js';
import { onLanguageApplied } from '../footer/language.js';
import { text, resolvedParts, sshDestination, joinRemote, portOf } from './rows.js';
import { closeAddDialog } from './dialog.js';
import { renderWorkspaceList } from './sidebar.js';
import { refusalText } from '../files/files_logic.js';

export const LOGIN_POLL_MS = 2000;
export const LOGIN_POLL_ROUNDS = 90;
const WAIT_TOAST_ROUNDS = [10, 30];
const WAIT_PASSWORD_TOASTS = 2;

const H = {
  autoLogin: false,
  // Workspaces whose master was found gone (id -> login command), and those
  // whose host does not answer (ids), as the backend last pushed them.
  masterDown: new Map(),
  hostSilent: new Set(),
  // The reconnect flow: { host, user, port, loginOpened, waitToasts } or null.
  reconnect: null,
  pollRound: 0,
  // The add waiting for its answer: { host, path } or null.
  adding: null,
};

export const sshState = () => ({ autoLogin: H.autoLogin, reconnect: H.reconnect && { ...H.reconnect }, pollRound: H.pollRound,
  polling: Boolean(window.__sshLoginPoll) });

const hostField = () => byId('workspace-ssh-host');
const pathField = () => byId('workspace-ssh-path');

// The status line's string-table key (and its parameters) when it shows
// one text of the table.
let statusKey = '';
let statusParams = {};

function setStatus(message, kind = '', key = '', params = {}) {
  statusKey = key;
  statusParams = params;
  const line = byId('workspace-ssh-status');
  if (!line) return;
  line.textContent = message;
  line.classList.toggle('is-ok', kind === 'ok');
  line.classList.toggle('is-error', kind === 'error');
}

export const clearSshStatus = () => setStatus('');

// --------------------------------------------------------------- login poll

export function stopLoginPoll() {
  if (window.__sshLoginPoll) clearInterval(window.__sshLoginPoll);
  window.__sshLoginPoll = null;
  H.pollRound = 0;
}

function startLoginPoll(host) {
  stopLoginPoll();
  const given = text(host);
  window.__sshLoginPoll = setInterval(() => {
    H.pollRound += 1;
    const round = H.pollRound;
    const target = given || text(hostField()?.value);
    if (target) sendCommand({ type: 'ssh_master_status', host: target });
    if (WAIT_TOAST_ROUNDS.includes(round)) showToast(tr('status.ssh_master_wait'), false, 6000, 'info');
    if (round >= LOGIN_POLL_ROUNDS) {
      stopLoginPoll();
      const flow = H.reconnect;
      if (flow) {
        showToast(tr('status.ssh_master_missing'), false, 0, 'error', tr('common.retry'),
          () => reconnectSshWorkspace({ host: flow.host, user: flow.user, port: flow.port }));
      }
    }
  }, LOGIN_POLL_MS);
}

/// Opens the login terminal with the backend's login command (without one,
/// a check that opens it once the backend names the command).
export function openSshLoginTerminal(loginCommand, host) {
  const command = text(loginCommand);
  if (!command) {
    checkSshHost(true);
    return;
  }
  sendCommand({ type: 'terminal_start', workspace_id: '', title: tr('ssh.login_title'), command });
  setStatus(tr('ssh.login_opened_text'), '', 'ssh.login_opened_text');
  if (text(host)) showToast(tr('status.ssh_login_opened'), false, 8000, 'info');
  startLoginPoll(host);
}

// ------------------------------------------------------------------ actions

export function checkSshHost(autoLogin = false) {
  const host = text(hostField()?.value);
  if (!host) {
    setStatus(tr('ssh.enter_host'), 'error', 'ssh.enter_host');
    return;
  }
  H.autoLogin = Boolean(autoLogin);
  setStatus(tr('ssh.checking'), '', 'ssh.checking');
  sendCommand({ type: 'ssh_master_status', host });
}

export function listSshDir() {
  const host = text(hostField()?.value);
  const path = text(pathField()?.value);
  if (!host || !path) {
    setStatus(tr('ssh.enter_host_path'), 'error', 'ssh.enter_host_path');
    return;
  }
  setStatus(tr('ssh.listing'), '', 'ssh.listing');
  sendCommand({ type: 'ssh_listdir', host, path });
}

export function addSshWorkspace() {
  const host = text(hostField()?.value);
  const path = text(pathField()?.value);
  if (!host || !path) {
    setStatus(tr('ssh.enter_host_repo'), 'error', 'ssh.enter_host_repo');
    return;
  }
  stopLoginPoll();
  // The dialog stays open until the backend's answer: a refusal is said
  // there, in the page's words, and the user can mend the field.
  H.adding = { host, path };
  setStatus(tr('ssh.adding'), '', 'ssh.adding');
  sendCommand({ type: 'workspace_add_ssh', host, remote_path: path });
}

const addDialogOpen = () => {
  const modal = byId('workspace-add-modal');
  return Boolean(modal) && !modal.classList.contains('hidden');
};

function handleAddAnswer(msg) {
  const asked = H.adding;
  if (asked && (text(msg.host) !== asked.host || text(msg.remote_path) !== asked.path)) return;
  H.adding = null;
  if (msg.ok === true) {
    setStatus('');
    if (addDialogOpen()) closeAddDialog();
    return;
  }
  const { key, params } = refusalText(msg, 'ssh.add_failed');
  const words = { ...params, host: text(msg.host), reason: text(msg.error) };
  if (addDialogOpen()) setStatus(tr(key, words), 'error', key, words);
  else showToast(tr(key, words), false, 0, 'error');
}

/// The "↻" of an SSH row.
export function reconnectSshWorkspace(row) {
  const host = text(row?.host);
  if (!host) {
    showToast(tr('status.ssh_no_host'), false, 0, 'error', tr('common.retry'), () => reconnectSshWorkspace(row));
    return;
  }
  stopLoginPoll();
  const user = text(row.user);
  const port = portOf(row);
  H.reconnect = { host, user, port, loginOpened: false, waitToasts: 0 };
  showToast(tr('status.ssh_checking', { host }), false, 6000, 'info');
  sendCommand({ type: 'ssh_master_status', host, user, port });
}

/// Entering the SSH tab: no poll, no reconnect flow.
export function enterSshTab() {
  stopLoginPoll();
  H.reconnect = null;
}

// ----------------------------------------------------------------- messages

export const isSshMasterDown = (id) => H.masterDown.has(text(id));
export const isSshHostSilent = (id) => H.hostSilent.has(text(id));

// Pushed by the backend, without a poll, when its work finds the master of
// a workspace gone or back.
function handleMasterChange(msg) {
  const id = text(msg.workspace_id);
  const dest = sshDestination(text(msg.host), text(msg.user));
  const lost = msg.change === 'lost';
  const wasDown = H.masterDown.has(id);
  if (lost) {
    const login = text(msg.login_command);
    H.masterDown.set(id, login);
    if (!wasDown) {
      showToast(tr('status.ssh_master_lost', { dest }), false, 0, 'error', tr('ssh.login_title'),
        () => openSshLoginTerminal(H.masterDown.get(id) || login, msg.host));
    }
  } else {
    H.masterDown.delete(id);
    if (wasDown) showToast(tr('status.ssh_master_connected', { dest }), false, 8000, 'info');
  }
  renderWorkspaceList();
}

// The host of an SSH workspace stopped answering (an operation waits past a
// few seconds) or answers again.
function handleHostStatus(msg) {
  const id = text(msg.workspace_id);
  if (!id) return;
  const silent = msg.answering === false;
  const was = H.hostSilent.has(id);
  if (silent) H.hostSilent.add(id);
  else H.hostSilent.delete(id);
  if (silent && !was) showToast(tr('status.ssh_host_not_answering', { dest: sshDestination(text(msg.host), text(msg.user)) }), false, 8000, 'error');
  if (silent !== was) renderWorkspaceList();
}

function handleMasterStatus(msg) {
  if (msg.change === 'lost' || msg.change === 'back') {
    handleMasterChange(msg);
    return;
  }
  const connected = msg.connected === true;
  const login = text(msg.login_command);
  if (msg.focus === true && !H.reconnect) {
    if (connected) {
      stopLoginPoll();
      setStatus(tr('ssh.connected'), 'ok', 'ssh.connected');
    } else {
      openSshLoginTerminal(login, msg.host);
    }
    return;
  }
  const flow = H.reconnect;
  if (flow) {
    if (connected) {
      H.reconnect = null;
      stopLoginPoll();
      showToast(tr('status.ssh_master_connected', { dest: sshDestination(flow.host, flow.user) }), false, 8000, 'info');
    } else if (flow.loginOpened) {
      if (flow.waitToasts < WAIT_PASSWORD_TOASTS) {
        flow.waitToasts += 1;
        showToast(tr('status.ssh_wait_password'), false, 6000, 'info');
      }
    } else {
      flow.loginOpened = true;
      openSshLoginTerminal(login, flow.host);
    }
    return;
  }
  if (connected) {
    // A connected answer ends the login poll here as well, so that a login
    // from the dialog is not followed by minutes of polls and waiting toasts.
    stopLoginPoll();
    setStatus(tr('ssh.connected'), 'ok', 'ssh.connected');
    H.autoLogin = false;
    return;
  }
  const reason = typeof msg.error === 'string' && msg.error.trim() ? msg.error.trim() : tr('ssh.not_connected');
  setStatus(`${reason} — ${tr('ssh.open_login_tip')}`, 'error');
  if (H.autoLogin) {
    H.autoLogin = false;
    openSshLoginTerminal(login);
  }
}

function handleListdir(msg) {
  const box = byId('workspace-ssh-list-box');
  if (msg.isError === true) {
    const reason = typeof msg.error === 'string' && msg.error.trim() ? msg.error.trim() : tr('ssh.list_failed');
    setStatus(reason, 'error');
    return;
  }
  setStatus('');
  if (!box) return;
  const folder = typeof msg.path === 'string' ? msg.path : '';
  const names = Array.isArray(msg.names) ? msg.names.filter((n) => typeof n === 'string' && n !== '') : [];
  if (names.length === 0) {
    box.replaceChildren(el('div', { class: 'workspace-browse-note', text: tr('ssh.empty') }));
  } else {
    box.replaceChildren(...names.map((name) => el('button', {
      type: 'button', class: 'workspace-browse-item', role: 'option', 'data-path': joinRemote(folder, name),
    }, el('span', { class: 'workspace-browse-icon', 'aria-hidden': 'true', text: '▸' }),
    el('span', { class: 'workspace-browse-name', text: name }))));
  }
  setHidden(box, false);
}

function handleAliases(msg) {
  const list = byId('workspace-ssh-alias-list');
  if (!list) return;
  const aliases = Array.isArray(msg.aliases) ? msg.aliases.filter((a) => typeof a === 'string' && a.trim()) : [];
  list.replaceChildren(...aliases.map((alias) => el('option', { value: alias })));
}

function handleConfigInfo(msg) {
  const hint = byId('workspace-ssh-resolved');
  if (!hint) return;
  // An answer for a host the field no longer holds is out of date.
  if (text(msg.host) !== text(hostField()?.value)) return;
  const parts = resolvedParts(msg.info);
  if (parts.length === 0) {
    hint.textContent = '';
    setHidden(hint, true);
    return;
  }
  hint.textContent = tr('ssh.resolved', { parts: parts.join(' · ') });
  setHidden(hint, false);
}

export function requestAliases() {
  sendCommand({ type: 'ssh_config_aliases' });
}

// ------------------------------------------------------------------- set-up

function redrawStatus() {
  const line = byId('workspace-ssh-status');
  if (line && statusKey) line.textContent = tr(statusKey, statusParams);
}

export function setupSsh() {
  onLanguageApplied('workspace-ssh', redrawStatus);
  on('ssh_master_status', handleMasterStatus);
  on('ssh_host_status', handleHostStatus);
  on('ssh_listdir', handleListdir);
  on('ssh_config_aliases', handleAliases);
  on('ssh_config_info', handleConfigInfo);
  on('workspace_add_ssh', handleAddAnswer);
  // Asked once as the page starts (see setupWorkspaces; dropped when no
  // session exists yet) and again after every sign-in of the tab, when the
  // session is sure to be there.
  on('auth_ok', (msg) => {
    if ((text(msg.session_id) || sessionId()) === sessionId()) requestAliases();
  });
  hostField()?.addEventListener('input', () => {
    const host = text(hostField().value);
    if (host) {
      sendCommand({ type: 'ssh_config_info', host });
    } else {
      const hint = byId('workspace-ssh-resolved');
      if (hint) hint.textContent = '';
      setHidden(hint, true);
    }
  });
  byId('workspace-ssh-check')?.addEventListener('click', () => checkSshHost(false));
  byId('workspace-ssh-login')?.addEventListener('click', () => openSshLoginTerminal(''));
  byId('workspace-ssh-list')?.addEventListener('click', listSshDir);
  byId('workspace-ssh-list-box')?.addEventListener('click', (ev) => {
    const item = ev.target instanceof Element ? ev.target.closest('.workspace-browse-item') : null;
    const path = item?.getAttribute('data-path');
    if (!path) return;
    const field = pathField();
    if (field) field.value = path;
    listSshDir();
  });
}
