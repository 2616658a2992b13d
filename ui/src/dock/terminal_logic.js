// The terminal dock's rules that need no page: byte encodings, the input
// split, the session records and the palettes. The dock (terminal.js) draws.

/// The backend refuses one `terminal_input` above this many bytes, so longer
/// typed or pasted input goes out as several commands, in order.
export const INPUT_MAX_BYTES = 65536;
// Building the byte string for btoa in slices keeps the argument lists of
// String.fromCharCode short.
const SLICE = 32768;

const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');

export function bytesToBase64(bytes) {
  let bin = '';
  for (let i = 0; i < bytes.length; i += SLICE) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + SLICE));
  return btoa(bin);
}

// The engine's own decoder, where it has one, decodes without building an
// intermediate byte string.
const nativeFromBase64 = typeof Uint8Array.fromBase64 === 'function' ? (t) => Uint8Array.fromBase64(t) : null;

/// The bytes of base64 text; invalid text gives null.
export function base64ToBytes(text, fromBase64 = nativeFromBase64) {
  if (typeof text !== 'string' || text === '') return new Uint8Array(0);
  if (fromBase64) {
    try {
      return fromBase64(text);
    } catch {
      return null;
    }
  }
  let bin;
  try {
    bin = atob(text);
  } catch {
    return null;
  }
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i += 1) out[i] = bin.charCodeAt(i);
  return out;
}

/// Typed data as base64 pieces of at most `max` bytes each. A piece never
/// ends inside a UTF-8 sequence, so each one is whole text for the shell.
export function inputPieces(data, max = INPUT_MAX_BYTES) {
  const bytes = new TextEncoder().encode(String(data ?? ''));
  const out = [];
  let start = 0;
  while (start < bytes.length) {
    let end = Math.min(bytes.length, start + max);
    if (end < bytes.length) {
      let cut = end;
      while (cut > start && (bytes[cut] & 0xc0) === 0x80) cut -= 1;
      if (cut > start) end = cut;
    }
    out.push(bytesToBase64(bytes.subarray(start, end)));
    start = end;
  }
  return out;
}

/// True when a session of `wsOfSession` is shown while `focused` is focused.
export const inFocusedWorkspace = (wsOfSession, focused) => !trimmed(focused) || trimmed(wsOfSession) === trimmed(focused);

const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k) && o[k] !== undefined && o[k] !== null;

/// The record of a session after merging a description into `old` (or none).
export function mergedSession(old, desc, id, focused) {
  const d = desc && typeof desc === 'object' ? desc : {};
  const prev = old || null;
  const title = trimmed(d.title) || (prev && prev.title) || id;
  let running;
  if (typeof d.running === 'boolean') running = d.running;
  else running = prev ? prev.running !== false : true;
  const code = Number(d.exit_code);
  const seq = Number(d.seq);
  return {
    title,
    running,
    exit_code: has(d, 'exit_code') && Number.isFinite(code) ? code : (prev ? prev.exit_code : null),
    seq: has(d, 'seq') && Number.isFinite(seq) ? seq : (prev ? prev.seq : 0),
    unread: prev ? prev.unread : false,
    workspace_id: trimmed(d.workspace_id) || (prev && prev.workspace_id) || trimmed(focused),
  };
}

export const isDismissal = (d) => Boolean(d) && (d.dismissed === true || d.reason === 'dismissed');

export const badgeText = (n) => (n > 99 ? '99+' : String(n));

/// What the tabs show: equal signatures draw the same tabs.
export function tabSignature(sessions, activeId, focused) {
  const parts = [];
  for (const [id, s] of sessions) {
    if (!inFocusedWorkspace(s.workspace_id, focused)) continue;
    parts.push([id, id === activeId, s.running, s.unread && id !== activeId, s.title, s.exit_code]);
  }
  return JSON.stringify(parts);
}

export const PALETTES = {
  light: {
    background: '#ffffff', foreground: '#001329', cursor: '#02b2bf', cursorAccent: '#ffffff',
    selectionBackground: 'rgba(2, 178, 191, 0.28)', selectionForeground: '#001329',
    black: '#1b222c', brightBlack: '#677283', red: '#b83a33', brightRed: '#c0392b',
    green: '#2d7a4f', brightGreen: '#3e8e97', yellow: '#9a6b16', brightYellow: '#b8860b',
    blue: '#004391', brightBlue: '#4989f9', magenta: '#7a3e9d', brightMagenta: '#9b59b6',
    cyan: '#028a94', brightCyan: '#02b2bf', white: '#e7e9ee', brightWhite: '#f4f5f6',
  },
  dark: {
    background: '#12151b', foreground: '#e8eaef', cursor: '#4cbdc8', cursorAccent: '#12151b',
    selectionBackground: 'rgba(76, 189, 200, 0.30)', selectionForeground: '#e8eaef',
    black: '#2b323e', brightBlack: '#9aa1ad', red: '#f87171', brightRed: '#ff7b72',
    green: '#62c584', brightGreen: '#8ce99a', yellow: '#d9a441', brightYellow: '#ffd166',
    blue: '#7aa8d6', brightBlue: '#6fc4e8', magenta: '#9b59b6', brightMagenta: '#d2a8ff',
    cyan: '#4cbdc8', brightCyan: '#5cc5cf', white: '#c6ccd6', brightWhite: '#ffffff',
  },
};

export const widgetOptions = (dark) => ({
  cursorBlink: true,
  fontSize: 13,
  fontFamily: 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace',
  convertEol: false,
  scrollback: 5000,
  theme: { ...(dark ? PALETTES.dark : PALETTES.light) },
});

/// Output of one session waiting for its widget, oldest first. `take` hands
/// it out in pieces of at most `piece` bytes: small chunks joined (one write
/// per piece instead of one per message), large ones cut, so that the widget,
/// which parses whole writes between its pauses for drawing, never gets more
/// than a piece at a time. Beyond `max` bytes the oldest chunks go, never the
/// newest one: what is dropped would scroll out of the scrollback anyway,
/// while the newest output, the prompt among it, stays.
export class OutputQueue {
  constructor(max, piece) {
    this.max = max;
    this.piece = piece;
    this.chunks = [];
    this.head = 0;
    this.bytes = 0;
    this.dropped = 0;
  }

  get empty() {
    return this.head >= this.chunks.length;
  }

  push(bytes) {
    if (!bytes.length) return;
    this.chunks.push(bytes);
    this.bytes += bytes.length;
    while (this.bytes > this.max && this.chunks.length - this.head > 1) {
      const old = this.chunks[this.head];
      this.chunks[this.head] = undefined;
      this.head += 1;
      this.bytes -= old.length;
      this.dropped += old.length;
    }
    this.compact();
  }

  /// The next piece, or null when nothing waits.
  take() {
    if (this.empty) return null;
    const first = this.chunks[this.head];
    let out;
    if (first.length >= this.piece) {
      out = first.subarray(0, this.piece);
      if (first.length === this.piece) this.shift();
      else {
        this.chunks[this.head] = first.subarray(this.piece);
        this.bytes -= this.piece;
      }
    } else {
      let n = 0;
      let end = this.head;
      while (end < this.chunks.length && n + this.chunks[end].length <= this.piece) {
        n += this.chunks[end].length;
        end += 1;
      }
      if (end === this.head + 1) out = this.shift();
      else {
        out = new Uint8Array(n);
        let at = 0;
        while (this.head < end) {
          const c = this.shift();
          out.set(c, at);
          at += c.length;
        }
      }
    }
    this.compact();
    return out;
  }

  clear() {
    this.chunks = [];
    this.head = 0;
    this.bytes = 0;
  }

  shift() {
    const c = this.chunks[this.head];
    this.chunks[this.head] = undefined;
    this.head += 1;
    this.bytes -= c.length;
    return c;
  }

  // Taken slots are freed in batches, so that taking stays cheap however
  // long the queue is.
  compact() {
    if (this.head > 1024 && this.head * 2 > this.chunks.length) {
      this.chunks = this.chunks.slice(this.head);
      this.head = 0;
    }
  }
}

/// A tab's title in the page's language: the backend names a terminal
/// started without a title "Terminal" and four characters of its id, and
/// that word is the page's own; any other title is shown as it was given.
export function terminalTitleText(title, id, t) {
  const text = typeof title === 'string' ? title.trim() : '';
  const m = /^Terminal ([0-9A-Za-z]{4})$/.exec(text);
  if (m) return `${t('terminal.terminal')} ${m[1]}`;
  return text || String(id ?? '');
}

// ------------------------------------------------------- the exit mark
//
// A command the agent runs with a wait for its end is typed into the shell
// with a suffix that prints an exit mark once it is done: the backend reads
// the mark for the command's exit status. The user is shown the command as
// the agent gave it and its output only: the echoed suffix and the printed
// mark (with the blank line before it) are taken out of what the widget
// gets. The widget still gets every other byte as it came.

const HEX_ATOM = '[0-9a-f]';
const MARK_HEAD = '__VYN_EXIT_';
const reEscape = (c) => c.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
// Readline's wrap of a long line typed a key at a time.
const WRAP = '(?: ?\\r\\n?)?';
const atomsOf = (text) => [...text].map(reEscape);
const SUFFIX_ATOMS = [
  ...atomsOf(`; printf '\\n${MARK_HEAD}`), ...Array(12).fill(HEX_ATOM), ...atomsOf(`__%s__\\n' "$?"`),
];
const MARK_ATOMS = [...atomsOf(MARK_HEAD), ...Array(12).fill(HEX_ATOM), '_', '_', '\\d*', '_', '_', '\\r?', '\\n'];
const SUFFIX_RE = new RegExp(SUFFIX_ATOMS.join(WRAP), 'g');
const MARK_RE = new RegExp(`(?:\\r?\\n)?${MARK_ATOMS.join('')}`, 'g');
// Text that may be the start of a suffix or a mark cut by a chunk's end.
const prefixSource = (atoms, gap = '') => atoms.reduceRight((rest, atom) => (rest ? `${atom}(?:${gap}(?:${rest})?)?` : atom), '');
// A wrap may be cut too: a blank alone, or a blank and its return.
const WRAP_START = '(?: ?\\r\\n?| )?';
const SUFFIX_START_RE = new RegExp(`;(?:${WRAP_START}${prefixSource(SUFFIX_ATOMS.slice(1), WRAP_START)})?$`);
const MARK_REST = `_(?:${prefixSource(MARK_ATOMS.slice(1))})?`;
const MARK_START_RE = new RegExp(`(?:(?:\\r\\n?|\\n)(?:${MARK_REST})?|${MARK_REST})$`);
const HOLD_MAX = 96;

const bytesToBinary = (bytes) => {
  let s = '';
  for (let i = 0; i < bytes.length; i += 8192) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
  return s;
};
const binaryToBytes = (s) => {
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i += 1) out[i] = s.charCodeAt(i);
  return out;
};

/// Takes the exit suffix and mark out of one terminal's output, chunk by
/// chunk: a chunk whose end may begin one is held back until the next chunk
/// (or `flush`) tells.
export class ExitMarkFilter {
  constructor() {
    this.held = '';
  }

  /// The bytes to show of `bytes`, after what was held.
  push(bytes) {
    const last = bytes[bytes.length - 1];
    if (!this.held && last !== 10 && last !== 13 && !bytes.includes(95) && !bytes.includes(59)) return bytes; // no "_" or ";"
    const fresh = bytesToBinary(bytes);
    let text = (this.held + fresh).replace(SUFFIX_RE, '').replace(MARK_RE, '');
    this.held = '';
    const tail = text.slice(-HOLD_MAX);
    const m = SUFFIX_START_RE.exec(tail) || MARK_START_RE.exec(tail);
    if (m) {
      this.held = tail.slice(m.index);
      text = text.slice(0, text.length - this.held.length);
    }
    return binaryToBytes(text);
  }

  /// What is held, shown as it is: nothing more came to complete it.
  flush() {
    const out = binaryToBytes(this.held);
    this.held = '';
    return out;
  }

  reset() {
    this.held = '';
  }
}
