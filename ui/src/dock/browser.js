// The live view of the workspace's headless browser, the one the agent's
// browser tools drive: its screencast frames are drawn on a canvas inside the
// preview panel, and the user clicks, scrolls, types, pastes, navigates and
// sizes the page from here. Frames and status come as UI messages; input and
// control go out as UI commands for the focused workspace.
import { state } from '../state.js';
import { byId, el, setHidden } from '../lib/dom.js';
import { tr } from '../lib/text.js';
import { on } from '../lib/dispatch.js';
import { setTerminalDockOpen } from './terminal.js';
import { readText, writeText } from '../lib/store.js';
import { sendCommand } from '../net/transport.js';
import { onLanguageApplied } from '../footer/language.js';
import { isNarrow, setMobilePanel } from '../shell/layout.js';
import {
  addressUrl, mapPointer, letterBox, keyCommand, textCommand, composesText, isPasteKey, isDeliverableKey, clampSize, pixelRatio, followFromStored, statusTexts, isBase64Text, BACKDROP,
} from './browser_logic.js';

const FOLLOW_KEY = 'vyn.browser.followPanel';
const RESIZE_DEBOUNCE_MS = 120;
const PRESETS = [['Mobile 375×667', '375x667'], ['Tablet 768×1024', '768x1024'], ['Desktop 1280×720', '1280x720'], ['Full HD 1920×1080', '1920x1080']];
const COLLAPSED_TEXT = 'Панель браузера свёрнута — разверните её, чтобы кликать по странице';
const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');
const focused = () => trimmed(state.focusedWorkspaceId);
const ratio = () => pixelRatio(window.devicePixelRatio);
const nextFrame = (fn) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(fn) : setTimeout(fn, 0));

state.browser = {
  expanded: false, active: false, userCollapsed: false, url: '', frameB64: null, subscribed: false,
  status: '', statusMessage: '', viewportW: 1280, viewportH: 720, followPanel: followFromStored(readText(FOLLOW_KEY)),
};
const B = state.browser;

// The view's elements (built on first open) and what only drawing needs.
let V = null;
let subscribedWs = '';
let frameSize = { width: 0, height: 0 };
let pageView = { width: 0, height: 0 };
let shown = null; // { b64, img }: the picture on the canvas
let decoding = false;
let waiting = null; // the newest frame that came while one was decoding
let observer = null;
let sizeTimer = 0;
let dragging = false;
let dragButton = 'left';
let moveAt = null;
let moveQueued = false;
let rememberedPanel = '';
let lastSize = ''; // the last page size sent, "w×h"
// Set when this tab ended a subscription: frames still on their way then
// are leftovers of it and must not open the view again (over the dock the
// user just opened, say).
let endedSubscription = false;
let canvasBox = null; // the canvas's CSS size as last measured
let composing = false; // the keyboard field holds a composition in progress

function send(cmd) {
  sendCommand({ ...cmd, workspace_id: focused() });
}

// ------------------------------------------------------------- building

function build() {
  if (V) return V;
  const stage = byId('browser-stage');
  if (!stage) return null;
  const titled = (key) => ({ title: tr(key), 'data-i18n-title': key, 'aria-label': tr(key), 'data-i18n-aria-label': key });
  const back = el('button', { type: 'button', class: 'browser-btn browser-back', ...titled('browser.back'), text: '←' });
  const forward = el('button', { type: 'button', class: 'browser-btn browser-forward', ...titled('browser.forward'), text: '→' });
  const reload = el('button', { type: 'button', class: 'browser-btn browser-reload', ...titled('common.refresh'), text: '↻' });
  const url = el('input', { type: 'text', class: 'browser-url-input', placeholder: 'https://', spellcheck: 'false', autocomplete: 'off', autocapitalize: 'off' });
  const paste = el('button', { type: 'button', class: 'browser-btn browser-paste', ...titled('browser.paste_hint'), text: '⎘' });
  const preset = el('select', { class: 'browser-preset', ...titled('browser.viewport_title') },
    el('option', { value: '', text: '—' }), ...PRESETS.map(([label, value]) => el('option', { value, text: label })));
  const sizeField = (min, max, key) => el('input', {
    type: 'number', class: 'browser-size-input', min, max, ...titled(key), placeholder: tr(key), 'data-i18n-placeholder': key,
  });
  const width = sizeField(320, 1920, 'browser.width_title');
  const height = sizeField(240, 1080, 'browser.height_title');
  const follow = el('input', { type: 'checkbox', class: 'browser-follow-input' });
  const followLabel = el('label', { class: 'browser-follow', ...titled('browser.follow_title') }, follow, ' ', el('span', { 'data-i18n': 'browser.follow_label', text: tr('browser.follow_label') }));
  const chrome = el('div', { class: 'browser-chrome' }, back, forward, reload, url, paste, preset, width, el('span', { class: 'browser-size-x', text: '×' }), height, followLabel);
  const clip = el('textarea', { class: 'browser-clip-input', 'aria-hidden': 'true', tabindex: '-1' });
  const canvas = el('canvas', { class: 'browser-canvas', tabindex: '0' });
  const overlay = el('div', { class: 'browser-status', text: tr('browser.initial') });
  const wrap = el('div', { class: 'browser-canvas-wrap' }, canvas, overlay);
  const container = el('div', { id: 'browser-container', class: 'browser-container' }, chrome, clip, wrap);
  stage.replaceChildren(container);
  canvas.width = Math.round(1280 * ratio());
  canvas.height = Math.round(720 * ratio());
  const ctx = canvas.getContext('2d');
  if (ctx) {
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = 'high';
  }
  V = { container, chrome, url, preset, width, height, follow, clip, canvas, ctx, wrap, overlay };
  wire(V);
  return V;
}

function wire(v) {
  for (const type of ['click', 'mousedown', 'pointerdown', 'dblclick', 'wheel']) v.chrome.addEventListener(type, (ev) => ev.stopPropagation());
  v.chrome.querySelector('.browser-back').addEventListener('click', () => send({ type: 'browser_back' }));
  v.chrome.querySelector('.browser-forward').addEventListener('click', () => send({ type: 'browser_forward' }));
  v.chrome.querySelector('.browser-reload').addEventListener('click', () => send({ type: 'browser_reload' }));
  v.chrome.querySelector('.browser-paste').addEventListener('click', () => {
    armPasteField();
    showOverlay(tr('browser.paste_prompt'));
  });
  v.url.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter' || ev.isComposing) return;
    ev.preventDefault();
    const target = addressUrl(v.url.value);
    if (!target) return;
    v.url.value = target;
    send({ type: 'browser_navigate', url: target });
  });
  v.url.addEventListener('blur', renderStatus);
  v.preset.addEventListener('change', () => {
    const [w, h] = v.preset.value.split('x').map(Number);
    if (w > 0 && h > 0) setBrowserSize(w, h);
  });
  const fromFields = () => {
    const w = Number(v.width.value);
    const h = Number(v.height.value);
    if (v.width.value !== '' && v.height.value !== '' && w > 0 && h > 0) setBrowserSize(w, h);
  };
  v.width.addEventListener('change', fromFields);
  v.height.addEventListener('change', fromFields);
  v.follow.addEventListener('change', () => setFollow(v.follow.checked));

  const c = v.canvas;
  c.addEventListener('mousedown', (ev) => {
    if (!B.subscribed) return;
    dragging = true;
    dragButton = ev.button === 2 ? 'right' : 'left';
    c.focus({ preventScroll: true });
    const p = pagePoint(ev);
    if (p) send({ type: 'browser_pointer', event: 'mousePressed', ...p, button: dragButton, click_count: ev.detail || 1 });
  });
  c.addEventListener('mousemove', (ev) => {
    if (!B.subscribed) return;
    moveAt = { clientX: ev.clientX, clientY: ev.clientY };
    if (moveQueued) return;
    moveQueued = true;
    nextFrame(() => {
      moveQueued = false;
      const at = moveAt;
      moveAt = null;
      const p = at && B.subscribed ? pagePoint(at) : null;
      if (p) send({ type: 'browser_pointer', event: 'mouseMoved', ...p });
    });
  });
  window.addEventListener('mouseup', (ev) => {
    if (!dragging) return;
    dragging = false;
    if (!B.subscribed) return;
    const p = pagePoint(ev);
    if (p) send({ type: 'browser_pointer', event: 'mouseReleased', ...p, button: dragButton });
  });
  c.addEventListener('contextmenu', (ev) => ev.preventDefault());
  c.addEventListener('wheel', (ev) => {
    ev.preventDefault();
    if (!B.subscribed) return;
    const p = pagePoint(ev);
    if (p) send({ type: 'browser_scroll', ...p, dx: Math.round(ev.deltaX), dy: Math.round(ev.deltaY) });
  }, { passive: false });
  c.addEventListener('keydown', (ev) => onKey(ev, c));
  c.addEventListener('paste', (ev) => onPaste(ev, false));
  // The keys go to the paste field, which can take text: a canvas gets no
  // text that an input method, a dead key or a typed character without a
  // key of its own makes.
  c.addEventListener('focus', () => v.clip.focus({ preventScroll: true }));
  v.clip.addEventListener('keydown', (ev) => onKey(ev, v.clip));
  v.clip.addEventListener('paste', (ev) => onPaste(ev, true));
  v.clip.addEventListener('compositionstart', () => { composing = true; });
  v.clip.addEventListener('compositionend', () => {
    composing = false;
    sendFieldText();
  });
  v.clip.addEventListener('input', (ev) => {
    if (!composing && !ev.isComposing) sendFieldText();
  });
}

/// Sends what the field took in and empties it. The field only ever holds
/// text that no key sent (those keys are cancelled before they type), and
/// each text leaves it once: nothing is sent twice or lost.
function sendFieldText() {
  const text = V.clip.value;
  if (!text) return;
  V.clip.value = '';
  if (B.subscribed) send(textCommand(text));
}

function armPasteField() {
  V.clip.value = '';
  V.clip.focus({ preventScroll: true });
}

function onKey(ev, from) {
  if (!B.subscribed) return;
  if (composesText(ev)) return;
  if (isPasteKey(ev)) {
    // The native paste follows this key and lands in the paste field.
    if (from !== V.clip) armPasteField();
    return;
  }
  ev.preventDefault();
  if (isDeliverableKey(ev.key)) send(keyCommand(ev));
}

function onPaste(ev, fromField) {
  ev.preventDefault();
  const text = ev.clipboardData?.getData('text/plain') ?? '';
  if (B.subscribed && text) send({ type: 'browser_paste', text });
  if (!fromField) return;
  V.clip.value = '';
  V.canvas.focus({ preventScroll: true });
  renderStatus();
}

function pagePoint(at) {
  const box = V.canvas.getBoundingClientRect();
  return mapPointer({
    clientX: at.clientX, clientY: at.clientY, box, backing: { width: V.canvas.width, height: V.canvas.height },
    frame: frameSize, stateView: { width: B.viewportW, height: B.viewportH }, pageView,
  });
}

// -------------------------------------------------------------- sizing

/// The canvas wrap's size in CSS pixels (rounded), or null before layout.
function wrapSize() {
  if (!V) return null;
  const r = V.wrap.getBoundingClientRect();
  const width = Math.round(r.width);
  const height = Math.round(r.height);
  canvasBox = { width: r.width, height: r.height };
  return width > 0 && height > 0 ? { width, height } : null;
}

/// Gives the canvas's backing store the wrap's size in device pixels; true
/// when it changed (the picture then has to be drawn again).
function fitBacking(size) {
  if (!size) return false;
  const w = Math.round(size.width * ratio());
  const h = Math.round(size.height * ratio());
  if (V.canvas.width === w && V.canvas.height === h) return false;
  V.canvas.width = w;
  V.canvas.height = h;
  if (V.ctx) {
    V.ctx.imageSmoothingEnabled = true;
    V.ctx.imageSmoothingQuality = 'high';
  }
  return true;
}

function sendResize(width, height) {
  lastSize = `${width}×${height}`;
  send({ type: 'browser_resize', width, height });
}

function sendPanelSize(size) {
  sendResize(Math.round(size.width * ratio()), Math.round(size.height * ratio()));
}

function onWrapResized() {
  const size = wrapSize();
  renderStatus();
  if (!size) return;
  if (fitBacking(size)) draw();
  clearTimeout(sizeTimer);
  sizeTimer = setTimeout(() => {
    sizeTimer = 0;
    const now = wrapSize();
    // The observer's first report after opening repeats the size just sent.
    const same = now && lastSize === `${Math.round(now.width * ratio())}×${Math.round(now.height * ratio())}`;
    if (B.expanded && B.followPanel && now && !same) sendPanelSize(now);
  }, RESIZE_DEBOUNCE_MS);
}

function storeFollow() {
  writeText(FOLLOW_KEY, B.followPanel ? '1' : '0');
}

/// A page size chosen in the bar (manual) or taken from the panel.
export function setBrowserSize(width, height, manual = true) {
  const size = clampSize(width, height);
  if (manual) {
    B.followPanel = false;
    if (V) {
      V.follow.checked = false;
      V.width.value = String(size.width);
      V.height.value = String(size.height);
    }
  }
  sendResize(size.width, size.height);
  showOverlay(null);
  storeFollow();
}

function setFollow(followOn) {
  B.followPanel = Boolean(followOn);
  if (V) V.follow.checked = B.followPanel;
  storeFollow();
  if (!B.followPanel) return;
  const size = wrapSize();
  if (size) setBrowserSize(size.width, size.height, false);
}

// ------------------------------------------------------------- drawing

function showOverlay(text) {
  if (!V) return;
  const show = typeof text === 'string' && text !== '';
  setText(V.overlay, show ? text : '');
  if (V.overlay.classList.contains('hidden') === show) setHidden(V.overlay, !show);
}

// Frames come many times a second: the texts are written only when they
// change, and the canvas size is the one the size observer last saw, so that
// a frame costs no layout of its own.
function setText(node, text) {
  if (node && node.textContent !== text) node.textContent = text;
}

export function renderStatus() {
  const texts = statusTexts({ status: B.status, message: B.statusMessage, hasFrame: Boolean(B.frameB64), url: B.url }, tr);
  setText(byId('browser-bar-meta'), texts.bar);
  if (!V) return;
  if (document.activeElement !== V.url && V.url.value !== B.url) V.url.value = B.url;
  if (B.expanded && canvasBox && (canvasBox.width < 2 || canvasBox.height < 2)) showOverlay(COLLAPSED_TEXT);
  else showOverlay(texts.overlay);
}

function paint(img) {
  const { canvas, ctx } = V;
  if (!ctx) return;
  ctx.fillStyle = BACKDROP;
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  if (!img) return;
  const fit = letterBox(canvas.width, canvas.height, img.naturalWidth, img.naturalHeight);
  ctx.drawImage(img, fit.dx, fit.dy, fit.w, fit.h);
}

/// Loads one frame and draws it unless a reset overtook it; frames that
/// come meanwhile wait, only the newest of them.
function decodeAndPaint(b64) {
  decoding = true;
  const img = new Image();
  const done = (ok) => {
    decoding = false;
    if (ok && img.naturalWidth > 0 && img.naturalHeight > 0 && B.frameB64 !== null) {
      frameSize = { width: img.naturalWidth, height: img.naturalHeight };
      shown = { b64, img };
      if (B.expanded && V) paint(img);
    }
    const next = waiting;
    waiting = null;
    if (next !== null && next !== shown?.b64 && B.expanded) decodeAndPaint(next);
  };
  img.onload = () => done(true);
  img.onerror = () => done(false);
  img.src = `data:image/jpeg;base64,${b64}`;
}

function draw() {
  if (!B.expanded || !V) return;
  renderStatus();
  const b64 = B.frameB64;
  if (b64 === null) {
    paint(null);
    return;
  }
  if (shown && shown.b64 === b64) {
    paint(shown.img);
    return;
  }
  if (decoding) {
    waiting = b64;
    return;
  }
  decodeAndPaint(b64);
}

// ---------------------------------------------------------- open and close

function subscribe() {
  B.followPanel = followFromStored(readText(FOLLOW_KEY));
  V.follow.checked = B.followPanel;
  if (typeof ResizeObserver === 'function' && !observer) {
    observer = new ResizeObserver(onWrapResized);
    observer.observe(V.wrap);
  }
  const size = wrapSize();
  fitBacking(size);
  if (!B.subscribed) {
    B.subscribed = true;
    endedSubscription = false;
    subscribedWs = focused();
    lastSize = '';
    send({ type: 'browser_subscribe' });
    if (B.followPanel && size) sendPanelSize(size);
  }
  V.canvas.focus({ preventScroll: true });
  draw();
}

function unsubscribe() {
  if (B.subscribed) {
    // The subscription belongs to the workspace it was made for, which a
    // workspace switch has already moved away from.
    sendCommand({ type: 'browser_unsubscribe', workspace_id: subscribedWs || focused() });
    B.subscribed = false;
    subscribedWs = '';
    endedSubscription = true;
  }
  observer?.disconnect();
  observer = null;
  clearTimeout(sizeTimer);
  sizeTimer = 0;
  dragging = false;
}

/// Opens or closes the view; `fromUser` (or {user}) marks the user's choice,
/// which frames then respect.
export const isBrowserViewOpen = () => B.expanded;

export function setBrowserViewOpen(open, fromUser = false) {
  const user = typeof fromUser === 'object' && fromUser !== null ? Boolean(fromUser.user) : Boolean(fromUser);
  const want = Boolean(open);
  const was = B.expanded;
  if (want) setTerminalDockOpen(false);
  if (user) B.userCollapsed = !want;
  else if (want) B.userCollapsed = false;
  B.expanded = want;
  B.active = want;
  byId('preview-panel')?.classList.toggle('browser-open', want);
  setHidden(byId('browser-stage'), !want);
  byId('browser-bar')?.setAttribute('aria-expanded', want ? 'true' : 'false');
  if (want) {
    if (isNarrow() && state.mobilePanel !== 'preview') {
      rememberedPanel = state.mobilePanel || '';
      setMobilePanel('preview');
    }
    if (build()) {
      subscribe();
      if (!was) {
        nextFrame(() => {
          if (!B.expanded) return;
          fitBacking(wrapSize());
          draw();
        });
      }
    }
  } else {
    unsubscribe();
    if (rememberedPanel && isNarrow()) setMobilePanel(rememberedPanel);
    rememberedPanel = '';
  }
  renderStatus();
}

/// A workspace switch: the view closes and forgets the old workspace's page.
export function resetBrowserView() {
  setBrowserViewOpen(false);
  // The old workspace's frames are filtered out by their workspace id.
  endedSubscription = false;
  B.userCollapsed = false;
  B.url = '';
  B.frameB64 = null;
  B.status = '';
  B.statusMessage = '';
  shown = null;
  waiting = null;
  frameSize = { width: 0, height: 0 };
  pageView = { width: 0, height: 0 };
  if (V) {
    V.url.value = '';
    paint(null);
  }
  renderStatus();
}

// --------------------------------------------------------------- messages

function namesOtherWorkspace(msg) {
  const ws = trimmed(msg.workspace_id);
  return Boolean(ws && focused() && ws !== focused());
}

const numeric = (v) => typeof v === 'number' && Number.isFinite(v) && v > 0;

function onBrowserState(msg) {
  if (namesOtherWorkspace(msg)) return;
  B.url = typeof msg.url === 'string' ? msg.url : '';
  // A frame that cannot be one leaves the picture as it is.
  if (msg.frame_b64 === undefined || msg.frame_b64 === null || msg.frame_b64 === '') B.frameB64 = null;
  else if (isBase64Text(msg.frame_b64)) B.frameB64 = msg.frame_b64;
  if (numeric(msg.viewport_w)) B.viewportW = msg.viewport_w;
  if (numeric(msg.viewport_h)) B.viewportH = msg.viewport_h;
  pageView = { width: numeric(msg.viewport_w) ? msg.viewport_w : 0, height: numeric(msg.viewport_h) ? msg.viewport_h : 0 };
  B.status = 'ready';
  B.statusMessage = '';
  if (!B.expanded && !B.userCollapsed && !endedSubscription) setBrowserViewOpen(true, false);
  if (B.expanded) draw();
  else renderStatus();
}

function onBrowserStatus(msg) {
  if (namesOtherWorkspace(msg)) return;
  B.status = typeof msg.status === 'string' ? msg.status : '';
  B.statusMessage = typeof msg.message === 'string' ? msg.message : '';
  if (typeof msg.url === 'string') B.url = msg.url;
  renderStatus();
}

// ------------------------------------------------------------------ setup

export function setupBrowserView() {
  on('browser_state', onBrowserState);
  on('browser_status', onBrowserStatus);
  byId('browser-bar')?.addEventListener('click', () => setBrowserViewOpen(!B.expanded, true));
  onLanguageApplied('browser', renderStatus);
  renderStatus();
}
