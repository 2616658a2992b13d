// The launch token: every request of the page carries it. It comes from the
// desktop's initialization script, or from the address the page was opened
// with (as `vyn-backend serve` prints it); it is kept for the tab in session
// storage so that a reload still works, and taken out of the address bar.
import { readText, writeText } from './store.js';

export const TOKEN_KEY = 'plimo.launch_token';
export const TOKEN_PARAM = 'token';
export const TOKEN_HEADER = 'X-Plimo-Token';

const TOKEN_SHAPE = /^[A-Za-z0-9_-]{1,512}$/;

/// The token from `search` (a location's query), or null.
export function tokenFromSearch(search) {
  let params;
  try {
    params = new URLSearchParams(search || '');
  } catch {
    return null;
  }
  const value = params.get(TOKEN_PARAM);
  return value && TOKEN_SHAPE.test(value) ? value : null;
}

/// `href` without its token parameter (the rest of the address kept).
export function withoutToken(href) {
  const url = new URL(href);
  if (!url.searchParams.has(TOKEN_PARAM)) return href;
  url.searchParams.delete(TOKEN_PARAM);
  return url.pathname + (url.searchParams.toString() ? `?${url.searchParams}` : '') + url.hash;
}

let current = null;

/// Works out the token once, at the start of the main script.
export function captureLaunchToken(win = window) {
  const fromDesktop = win.__PLIMO_LAUNCH_TOKEN__;
  const fromAddress = tokenFromSearch(win.location.search);
  if (typeof fromDesktop === 'string' && TOKEN_SHAPE.test(fromDesktop)) current = fromDesktop;
  else if (fromAddress) current = fromAddress;
  else {
    const kept = readText(TOKEN_KEY, 'session');
    current = kept && TOKEN_SHAPE.test(kept) ? kept : null;
  }
  if (current) writeText(TOKEN_KEY, current, 'session');
  if (win.location.search && new URLSearchParams(win.location.search).has(TOKEN_PARAM)) {
    try {
      win.history.replaceState(win.history.state, '', withoutToken(win.location.href));
    } catch {
      /* an address that cannot be rewritten keeps the token visible, nothing else */
    }
  }
  return current;
}

export function launchToken() {
  return current;
}

/// For a script of the page that runs beside the main one: the token the
/// desktop gave, else the tab's copy the main script keeps in session
/// storage. The address is left alone; the main script owns it.
export function adoptLaunchToken(win = window) {
  const fromDesktop = win.__PLIMO_LAUNCH_TOKEN__;
  if (typeof fromDesktop === 'string' && TOKEN_SHAPE.test(fromDesktop)) current = fromDesktop;
  else {
    const kept = readText(TOKEN_KEY, 'session');
    current = kept && TOKEN_SHAPE.test(kept) ? kept : null;
  }
  return current;
}
