// Backend addresses and requests. Every URL of the page is built here from
// `window.__VYN_BACKEND__` (the desktop's base address), or is relative to the
// page when the backend serves it itself; every request carries the launch token.
import { launchToken, TOKEN_HEADER, TOKEN_PARAM } from './launch_token.js';
import { call } from './plugs.js';

export function backendBase() {
  const base = typeof window.__VYN_BACKEND__ === 'string' ? window.__VYN_BACKEND__.trim() : '';
  return base.replace(/\/+$/, '');
}

/// The absolute or page-relative URL of a backend path, with query parameters.
export function backendUrl(path, params) {
  let url = backendBase() + (path.startsWith('/') ? path : `/${path}`);
  if (params) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null) q.append(k, String(v));
    const qs = q.toString();
    if (qs) url += (url.includes('?') ? '&' : '?') + qs;
  }
  return url;
}

/// The URL of a file, preview or git request: the focused workspace's
/// `workspace_id` is added (the workspace column provides it).
export function fsUrl(path) {
  const ws = String(call('focusedWorkspaceId') ?? '').trim();
  const p = ws ? `${path}${path.includes('?') ? '&' : '?'}workspace_id=${encodeURIComponent(ws)}` : path;
  return backendUrl(p);
}

/// An event-stream URL: the token travels as a query parameter, since an
/// EventSource cannot set headers.
export function streamUrl(path, params = {}) {
  return backendUrl(path, { ...params, [TOKEN_PARAM]: launchToken() });
}

/// Cookies go to the backend's own origin: across origins when the desktop
/// gave a base address, within the page's origin otherwise.
export function backendCredentials() {
  return backendBase() ? 'include' : 'same-origin';
}

/// `fetch` of a backend path with the launch token header. Without a token
/// nothing is sent: the promise rejects at once.
export function backendFetch(path, init = {}, params) {
  return fetchWithToken(backendUrl(path, params), init);
}

/// `fetch` of `fsUrl(path)` with the launch token header.
export function fsFetch(path, init = {}) {
  return fetchWithToken(fsUrl(path), init);
}

function fetchWithToken(url, init) {
  const token = launchToken();
  if (!token) return Promise.reject(new Error('no launch token'));
  const headers = new Headers(init.headers || {});
  headers.set(TOKEN_HEADER, token);
  return fetch(url, { credentials: backendCredentials(), ...init, headers });
}

function failure(message, status, body, aborted = false) {
  const err = new Error(message);
  err.status = status;
  err.body = body;
  err.aborted = aborted;
  return err;
}

/// POST of a JSON body. Resolves to the parsed reply (an empty object when
/// the reply has no JSON body); rejects for a status outside 2xx with the
/// reply's `error` (else "HTTP <status>"), its status and its body, for a
/// network failure without a status, and, with `timeoutMs`, with "request
/// timeout" (status 0, aborted) when the time runs out.
export async function postJson(path, payload, { timeoutMs = 0 } = {}) {
  const ctl = timeoutMs > 0 ? new AbortController() : null;
  let timedOut = false;
  const timer = ctl ? setTimeout(() => { timedOut = true; ctl.abort(); }, timeoutMs) : null;
  let res;
  let text;
  try {
    res = await backendFetch(path, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(payload ?? {}), signal: ctl?.signal,
    });
    text = await res.text();
  } catch (err) {
    if (timedOut) throw failure('request timeout', 0, undefined, true);
    throw failure(err?.message || 'network error', undefined, undefined);
  } finally {
    if (timer) clearTimeout(timer);
  }
  let body;
  try {
    body = text ? JSON.parse(text) : undefined;
  } catch {
    body = undefined;
  }
  if (!res.ok) {
    const reason = body && typeof body === 'object' && body.error ? String(body.error) : `HTTP ${res.status}`;
    throw failure(reason, res.status, body);
  }
  return body === undefined || body === null ? {} : body;
}

/// A GET with a time limit and no caching; resolves to the Response.
export async function getWithTimeout(path, ms, headers = {}) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), ms);
  try {
    return await backendFetch(path, { method: 'GET', cache: 'no-store', headers, signal: ctl.signal });
  } finally {
    clearTimeout(timer);
  }
}
