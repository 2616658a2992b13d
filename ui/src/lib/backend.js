// Backend addresses and requests. Every URL of the page is built here from
// `window.__VYN_BACKEND__` (the desktop's base address), or is relative to the
// page when the backend serves it itself; every request carries the launch token.
import { launchToken, TOKEN_HEADER, TOKEN_PARAM } from './launch_token.js';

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

/// An event-stream URL: the token travels as a query parameter, since an
/// EventSource cannot set headers.
export function streamUrl(path, params = {}) {
  return backendUrl(path, { ...params, [TOKEN_PARAM]: launchToken() });
}

/// `fetch` of a backend path with the launch token header. Without a token
/// nothing is sent: the promise rejects at once.
export function backendFetch(path, init = {}, params) {
  const token = launchToken();
  if (!token) return Promise.reject(new Error('no launch token'));
  const headers = new Headers(init.headers || {});
  headers.set(TOKEN_HEADER, token);
  return fetch(backendUrl(path, params), { ...init, headers });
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
