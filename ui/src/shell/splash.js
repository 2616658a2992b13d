// The boot splash: shown from the first paint until the first chat list and
// history are in, or at once on a failed start, and after 10 s in any case;
// never shorter than 120 ms from the script's start.
import { state } from '../state.js';
import { byId } from '../lib/dom.js';

export const SPLASH_MIN_MS = 120;
export const SPLASH_MAX_MS = 10000;
const REMOVE_AFTER_MS = 450;

let hideRequested = false;

export function setSplashText(text) {
  const tagline = document.querySelector('#boot-splash .boot-splash-tagline');
  if (tagline && !state.splash.hidden) {
    tagline.removeAttribute('data-i18n');
    tagline.textContent = text;
  }
}

/// Hides the splash once, keeping it up to the minimum time.
export function hideSplash() {
  if (hideRequested) return;
  hideRequested = true;
  const wait = Math.max(0, state.startedAt + SPLASH_MIN_MS - performance.now());
  setTimeout(() => {
    state.splash.hidden = true;
    document.body.classList.remove('is-booting');
    const splash = byId('boot-splash');
    if (!splash) return;
    splash.classList.add('is-done');
    splash.setAttribute('aria-busy', 'false');
    setTimeout(() => splash.remove(), REMOVE_AFTER_MS);
  }, wait);
}

/// Hides the splash when the first full chat list and a history are in and no
/// chat switch is pending (the chat concerns set those flags).
export function maybeHideSplash() {
  const s = state.splash;
  if (s.chatsReceived && s.historyPainted && !s.switchPending) hideSplash();
}

export function startSplashTimer() {
  setTimeout(hideSplash, SPLASH_MAX_MS);
}
