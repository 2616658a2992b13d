// The live browser view's pure rules: the address a typed text stands for,
// the letter-box a frame is drawn in, the page point a canvas position maps
// to, the modifier bits of a key and the size the page may be given.

const LOOPBACK = new Set(['localhost', '127.0.0.1', '::1', '0.0.0.0']);
const SCHEME = /^([A-Za-z][A-Za-z0-9+.-]*):(.*)$/s;
// What follows the colon of "host:port": digits up to the path, query or end.
const PORT_ONLY = /^\d+(?:[/?#]|$)/;

export const SIZE_LIMITS = { minW: 320, maxW: 3840, minH: 240, maxH: 2400, defW: 1280, defH: 720 };
export const BACKDROP = '#12182a';

/// The host part of a text without a scheme: up to the first "/", "?" or
/// "#", behind the last "@", inside the brackets of an IPv6 literal, else
/// before the first ":".
export function hostOf(text) {
  let rest = String(text);
  const end = rest.search(/[/?#]/);
  if (end >= 0) rest = rest.slice(0, end);
  const at = rest.lastIndexOf('@');
  if (at >= 0) rest = rest.slice(at + 1);
  if (rest.startsWith('[')) {
    const close = rest.indexOf(']');
    return close > 0 ? rest.slice(1, close) : rest.slice(1);
  }
  const colon = rest.indexOf(':');
  return colon >= 0 ? rest.slice(0, colon) : rest;
}

export function isLoopbackHost(host) {
  const h = String(host).toLowerCase();
  return LOOPBACK.has(h) || h.startsWith('127.');
}

/// The URL a typed address stands for, or '' for a blank text. A text with a
/// scheme goes as typed ("//" gets "https:"); "name:1234" is a host and a
/// port, not a scheme, so it takes the host rule like any bare host: loopback
/// hosts get "http://", all others "https://".
export function addressUrl(raw) {
  const text = String(raw ?? '').trim();
  if (!text) return '';
  if (text.startsWith('//')) return `https:${text}`;
  const m = SCHEME.exec(text);
  if (m && !PORT_ONLY.test(m[2])) return text;
  return `${isLoopbackHost(hostOf(text)) ? 'http' : 'https'}://${text}`;
}

/// Where a frame of `fw` × `fh` sits on a canvas of `cw` × `ch`: scaled to
/// fit whole, centred.
export function letterBox(cw, ch, fw, fh) {
  const scale = Math.min(cw / fw, ch / fh);
  const w = fw * scale;
  const h = fh * scale;
  return { scale, dx: (cw - w) / 2, dy: (ch - h) / 2, w, h };
}

const positive = (v) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);

/// The page point under a pointer, or null when the canvas box is too small
/// to aim at. `box` is the canvas's client box, `backing` its backing store
/// size, `frame` the last frame's natural size, `stateView` the viewport the
/// view was last told, `pageView` the viewport of the last frame.
export function mapPointer({ clientX, clientY, box, backing, frame, stateView, pageView }) {
  if (!box || !(box.width >= 2) || !(box.height >= 2)) return null;
  const bw = positive(backing?.width) || box.width;
  const bh = positive(backing?.height) || box.height;
  const px = (clientX - box.left) * (bw / box.width);
  const py = (clientY - box.top) * (bh / box.height);
  let fw = positive(frame?.width);
  let fh = positive(frame?.height);
  if (!fw || !fh) {
    fw = positive(stateView?.width) || 1600;
    fh = positive(stateView?.height) || 900;
  }
  const { scale, dx, dy } = letterBox(bw, bh, fw, fh);
  if (!(scale > 0) || !Number.isFinite(px) || !Number.isFinite(py)) return null;
  const clamp = (v, max) => Math.min(Math.max(v, 0), max);
  const fx = Math.round(clamp((px - dx) / scale, fw - 1));
  const fy = Math.round(clamp((py - dy) / scale, fh - 1));
  const vw = positive(pageView?.width) || positive(stateView?.width) || fw;
  const vh = positive(pageView?.height) || positive(stateView?.height) || fh;
  return { x: Math.round((fx * vw) / fw), y: Math.round((fy * vh) / fh) };
}

/// Alt 1, Ctrl 2, Meta 4, Shift 8.
export function modifierBits(ev) {
  return (ev?.altKey ? 1 : 0) | (ev?.ctrlKey ? 2 : 0) | (ev?.metaKey ? 4 : 0) | (ev?.shiftKey ? 8 : 0);
}

/// The text a key types: the key itself when it is one character.
export function keyText(key) {
  const k = typeof key === 'string' ? key : '';
  return [...k].length === 1 ? k : '';
}

// The named keys the browser's live input delivers as themselves; any other
// key reaches the page only as the one character it types. A modifier
// pressed alone types nothing: its bit goes with the next key instead.
const NAMED_KEYS = new Set(['Enter', 'Backspace', 'Tab', 'Escape', 'Delete', 'ArrowLeft', 'ArrowUp', 'ArrowRight', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown']);

// Keys that only start or steer a composition (a dead accent, an input
// method's key): the text they end in arrives as the field's input.
const COMPOSING_KEYS = new Set(['Dead', 'Process', 'Compose', 'AltGraph', 'Unidentified']);

/// Whether a key down belongs to a composition, which the keyboard field
/// must be left to make: its text is sent when it is done, not the keys.
export const composesText = (ev) => Boolean(ev?.isComposing) || ev?.keyCode === 229 || COMPOSING_KEYS.has(ev?.key);

/// Whether the page can be given this key at all.
export const isDeliverableKey = (key) => NAMED_KEYS.has(key) || keyText(key) !== '';

export const isPasteKey = (ev) => (ev?.ctrlKey || ev?.metaKey) && !ev?.altKey && String(ev?.key).toLowerCase() === 'v';

const LATIN_KEY = /^Key([A-Z])$/;

/// The key command for a key event. AltGr (which some systems report as
/// Ctrl+Alt) types a character and is no shortcut. A shortcut typed on a
/// layout without Latin letters goes as the Latin letter of its key, which
/// is how the page's own shortcuts know it (Ctrl+ф is Ctrl+A).
export function keyCommand(ev) {
  let key = typeof ev?.key === 'string' ? ev.key : '';
  let modifiers = modifierBits(ev);
  if (typeof ev?.getModifierState === 'function' && ev.getModifierState('AltGraph')) modifiers &= ~3;
  const latin = LATIN_KEY.exec(typeof ev?.code === 'string' ? ev.code : '');
  if (modifiers & 6 && latin && keyText(key) !== '' && !/^[\x20-\x7e]$/.test(key)) key = ev.shiftKey ? latin[1] : latin[1].toLowerCase();
  return { type: 'browser_key', key, text: keyText(key), modifiers, event: 'press' };
}

/// The command for text the keyboard field took in (a composition, a
/// character typed without a key of its own): inserted as it is.
export const textCommand = (text) => ({ type: 'browser_key', key: 'InsertText', text, modifiers: 0, event: 'press' });

/// The page size a chosen width and height give: rounded, the defaults for
/// what is not a number, within the limits the browser accepts.
export function clampSize(width, height) {
  const L = SIZE_LIMITS;
  const one = (v, def, min, max) => {
    const given = typeof v === 'number' || (typeof v === 'string' && v.trim() !== '');
    const x = given ? Math.round(Number(v)) : NaN;
    return Math.min(Math.max(Number.isFinite(x) ? x : def, min), max);
  };
  return { width: one(width, L.defW, L.minW, L.maxW), height: one(height, L.defH, L.minH, L.maxH) };
}

const NOT_BASE64 = /[^A-Za-z0-9+/=]|=[^=]/;
const EDGE = 256;

/// Whether a frame's text can be a data URL's base64 at all: the engine
/// reports a malformed one as a failed load of its own. A frame is large and
/// comes many times a second, so only its length and both ends are read; a
/// fault in between is a frame that fails to decode, which changes nothing.
export function isBase64Text(v) {
  if (typeof v !== 'string' || v.length === 0 || v.length % 4 !== 0) return false;
  if (v.length <= 2 * EDGE) return !NOT_BASE64.test(v);
  return !NOT_BASE64.test(v.slice(0, EDGE)) && !NOT_BASE64.test(v.slice(-EDGE));
}

/// The window's device pixel ratio, 1 when unknown or not positive.
export function pixelRatio(v) {
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 1;
}

/// The follow flag as stored: "0" is off, anything else (or nothing) on.
export const followFromStored = (v) => v !== '0';

const BUSY = { loading: 'browser.starting', reconnecting: 'browser.reconnecting', error: 'browser.error' };

/// What the overlay (null: hidden) and the bar show for a state.
export function statusTexts({ status, message, hasFrame, url }, tr) {
  const key = BUSY[status];
  if (key) {
    const text = (typeof message === 'string' && message.trim()) || tr(key);
    return { overlay: text, bar: text };
  }
  const u = typeof url === 'string' ? url : '';
  return { overlay: hasFrame ? null : tr('browser.initial'), bar: u && u !== 'about:blank' ? u : '' };
}
