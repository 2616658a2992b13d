// What the footer's connection indicator shows, worked out from the
// transport's state. Pure, so that every combination can be checked without
// a page; `t` turns a string key (with parameters) into text.

/// A problem text is kept as a string key with its parameters, or as a text
/// already made (a server's message), so that it is drawn in the language of
/// the moment.
export const problemKey = (key, params) => ({ key, params });
export const problemText = (text) => ({ text: String(text ?? '') });

export function renderProblem(problem, t) {
  if (!problem) return '';
  if (typeof problem.text === 'string') return problem.text;
  return problem.key ? t(problem.key, problem.params) : '';
}

/// { state: "ok" | "unknown" | "bad" | "signed-out", label, title, signIn }
/// for the indicator; `signIn` says whether the footer offers the sign-in.
/// `backendGone`: the desktop's backend has ended for good. `signedOut`:
/// nobody is signed in (the page's sign-in state, or /health said so). A
/// reachable backend with nobody signed in is "Signed out", not a lost
/// connection; a backend out of reach is "Offline" whoever is signed in.
export function connView({ clientUp, tunnelState, clientProblem, tunnelProblem, backendGone = false, signedOut = false }, t) {
  if (backendGone) return { state: 'bad', label: t('conn.offline'), title: t('conn.backend_gone'), signIn: false };
  if (clientUp && signedOut) return { state: 'signed-out', label: t('conn.signed_out'), title: t('conn.signed_out_title'), signIn: true };
  let state = 'bad';
  if (clientUp && tunnelState === 'ok') state = 'ok';
  else if (clientUp && tunnelState !== 'bad') state = 'unknown';
  const label = t(state === 'ok' ? 'conn.online' : state === 'bad' ? 'conn.offline' : 'conn.checking');
  if (clientUp && tunnelState === 'ok') return { state, label, title: t('conn.ok'), signIn: false };
  const lines = [];
  if (!clientUp) lines.push(`${t('conn.client')}: ${renderProblem(clientProblem, t) || t('conn.client_title')}`);
  if (tunnelState === 'bad') lines.push(`${t('conn.tunnel')}: ${renderProblem(tunnelProblem, t) || t('conn.tunnel_title')}`);
  return { state, label, title: lines.length ? lines.join('\n') : t('conn.status_title'), signIn: false };
}

/// Whether the indicator counts the user as signed out. A tunnel known up
/// is a signed-in user's (the backend opens one for a user only), whatever
/// the sign-in block has yet to hear; otherwise what the sign-in block knows,
/// once it knows (a /health that finds nobody signed in makes it look
/// again); before that, a tunnel down because the backend said nobody is
/// signed in (its `auth_anonymous`).
export function isSignedOut(auth, tunnelState, tunnelProblem) {
  if (tunnelState === 'ok') return false;
  if (auth && auth.known === true) return auth.signedIn !== true;
  return tunnelState === 'bad' && tunnelProblem?.key === 'status.auth_required_reconnect';
}

/// The tunnel's state after a `/health` answer; `body` is the parsed answer
/// (null when the request failed, timed out or answered outside 2xx).
/// `streamFresh` says whether the event stream is open and has carried a
/// message within the last 25 s; `nowSec` is the time in seconds.
export function tunnelFromHealth(body, { streamFresh, nowSec }) {
  if (!body || typeof body !== 'object') return { tunnel: 'bad', problem: undefined };
  if (body.auth_anonymous === true) return { tunnel: 'bad', problem: problemKey('status.auth_required_reconnect') };
  const stats = body.tunnel_stats;
  if (!stats || typeof stats !== 'object') return { tunnel: 'unknown', problem: null };
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
  const pongAge = num(stats.last_pong_age);
  const pongFresh = pongAge !== null && pongAge <= 25;
  const connectedAt = num(stats.connected_at);
  if (stats.up === true) {
    if (pongFresh || streamFresh) return { tunnel: 'ok', problem: null };
    // A tunnel that came up moments ago may not have had its first pong yet.
    if (connectedAt !== null && connectedAt > 0 && nowSec - connectedAt < 50) return { tunnel: 'unknown', problem: undefined };
    return { tunnel: 'bad', problem: problemKey('status.cloud_tunnel_reconnect') };
  }
  const reconnects = num(stats.reconnects);
  const attempt = num(stats.attempt);
  const firstConnect = !(connectedAt > 0) && !(reconnects > 0) && attempt !== null && attempt > 0;
  if (firstConnect) return { tunnel: 'unknown', problem: null };
  return { tunnel: 'bad', problem: undefined };
}

/// The tunnel's state once the event stream carried a message. A message
/// proves the backend reachable and says nothing of the cloud tunnel: only a
/// "bad" that meant "the backend did not answer" is lifted, to "unknown"
/// until the tunnel's own state is asked for again. Any other state stands,
/// so that a chat event never shows a signed-out backend, or a tunnel that is
/// down, as online.
export function tunnelAfterMessage(tunnelState, { backendUnreachable }) {
  return tunnelState === 'bad' && backendUnreachable ? 'unknown' : tunnelState;
}
