// The pure side of history painting: a history's signature, the buffer of
// live messages held back while a history is awaited or painted, the choice
// of what to unload from the top of a long transcript, and the "Load
// earlier" label.

export const LIVE_BUFFER_MAX_MESSAGES = 512;
export const LIVE_BUFFER_MAX_BYTES = 262144;
export const MAX_REPAIRS = 3;
export const OFFLOADED_MAX = 500;
export const UNLOAD_ABOVE = 40;
export const UNLOAD_AT_LEAST = 4;
export const LOAD_EARLIER_BATCH = 4;

const text = (v) => (typeof v === 'string' ? v.trim() : '');

/// A count from the wire: a non-negative integer, else 0.
export function countOf(v) {
  const n = Number(v);
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
}

const isItem = (i) => Boolean(i) && typeof i === 'object' && !Array.isArray(i);

/// A message's items that are objects. A list of nothing else (the usual
/// case) is handed back itself rather than copied.
export function itemsOf(msg) {
  const list = msg?.items;
  if (!Array.isArray(list)) return [];
  return list.every(isItem) ? list : list.filter(isItem);
}

/// "task|has_more|hidden_count|": how every signature of the message begins.
export const signatureHead = (msg) => `${text(msg?.task_id)}|${msg?.has_more === true}|${countOf(msg?.hidden_count)}|`;

/// One item's part of a signature: "kind:id" (else the run id).
export const signaturePart = (i) => `${String(i.kind ?? '')}:${String(i.id || i.run_id || '')}`;

const signatureText = (head, items) => head + items.map(signaturePart).join(',');

/// "task|has_more|hidden_count|kind:id,...": two histories with the same
/// signature show the same thing, so the second is not painted again.
export function historySignature(msg, items = itemsOf(msg)) {
  return signatureText(signatureHead(msg), items);
}

/// A signature kept as its head and items, its text made only when read: a
/// long history's text is a string as long as its list of ids.
export class Signature {
  constructor(head = '', items = null, text = null) {
    this.head = head;
    this.items = items;
    this.text = items ? text : (text ?? head);
  }

  /// The signature's text.
  toString() {
    this.text ??= signatureText(this.head, this.items);
    return this.text;
  }

  /// The same signature for the chat once named `from`, now `to`.
  renamed(from, to) {
    const was = `${from}|`;
    if (this.items) return this.head.startsWith(was) ? new Signature(to + this.head.slice(from.length), this.items) : this;
    return this.text.startsWith(was) ? new Signature('', null, to + this.text.slice(from.length)) : this;
  }

  /// Whether a history (its head and items) has this signature, item by
  /// item, without making either text when the heads differ.
  matches(head, items) {
    if (!this.items) return this.text.startsWith(head) && this.text === signatureText(head, items);
    if (this.head !== head || this.items.length !== items.length) return false;
    for (let i = 0; i < items.length; i++) if (signaturePart(this.items[i]) !== signaturePart(items[i])) return false;
    return true;
  }
}

/// A user message that only carries instructions for the agent.
export const isSystemText = (t) => /^\[system:/i.test(typeof t === 'string' ? t.trim() : '');

/// The last transcript entry a history names (a user message or a reply) as
/// { kind: 'user' | 'turn', id }, or null.
export function lastEntryOf(items) {
  for (let i = items.length - 1; i >= 0; i--) {
    const e = entryOf(items[i]);
    if (e) return e;
  }
  return null;
}

export function firstEntryOf(items) {
  for (const item of items) {
    const e = entryOf(item);
    if (e) return e;
  }
  return null;
}

function entryOf(item) {
  if (item.kind === 'user') return { kind: 'user', id: text(item.id), runId: text(item.run_id) };
  if (item.kind === 'bubble' || item.kind === 'assistant') return { kind: 'turn', id: text(item.run_id) };
  return null;
}

/// The messages held back while a history is awaited or painted, bounded by
/// count and by their JSON size.
export class LiveBuffer {
  constructor({ maxMessages = LIVE_BUFFER_MAX_MESSAGES, maxBytes = LIVE_BUFFER_MAX_BYTES } = {}) {
    this.maxMessages = maxMessages;
    this.maxBytes = maxBytes;
    this.messages = [];
    this.bytes = 0;
  }

  /// 'held', or 'full' when the buffer already holds its limit (the message
  /// is not taken).
  hold(msg) {
    if (this.messages.length >= this.maxMessages || this.bytes >= this.maxBytes) return 'full';
    let size = 0;
    try {
      size = JSON.stringify(msg)?.length ?? 0;
    } catch {
      size = this.maxBytes;
    }
    this.messages.push(msg);
    this.bytes += size;
    return 'held';
  }

  /// Everything held, in arrival order; the buffer is empty afterwards.
  drain() {
    const out = this.messages;
    this.clear();
    return out;
  }

  clear() {
    this.messages = [];
    this.bytes = 0;
  }

  get size() {
    return this.messages.length;
  }
}

/// What to unload from the top of the transcript. `rows` describes its
/// elements in order: { kind: 'user' | 'turn' | 'other', stop } where stop
/// marks a live turn, the active run's turn or an element without its chat
/// item. Returns the indices to remove (oldest first), at least
/// UNLOAD_AT_LEAST elements when there is that much to take.
export function unloadPlan(rows, { above = UNLOAD_ABOVE, atLeast = UNLOAD_AT_LEAST } = {}) {
  if (rows.length <= above) return [];
  const out = [];
  const nextEntry = (from) => {
    for (let j = from; j < rows.length; j++) if (rows[j].kind !== 'other') return j;
    return -1;
  };
  let i = 0;
  while (out.length < atLeast && i < rows.length) {
    const row = rows[i];
    if (row.kind === 'other') {
      i++;
      continue;
    }
    if (row.stop) break;
    if (row.kind === 'turn') {
      out.push(i);
      i++;
      continue;
    }
    // A user message goes only with the reply that follows it.
    const j = nextEntry(i + 1);
    if (j < 0 || rows[j].kind !== 'turn') {
      i++;
      continue;
    }
    if (rows[j].stop) break;
    out.push(i, j);
    i = j + 1;
  }
  return out;
}

/// The unloaded items, newest first: `unloaded` (oldest first, as removed
/// from the top) go in front of what was there, cut to OFFLOADED_MAX.
export function pushOffloaded(offloaded, unloaded) {
  const out = [...unloaded].reverse().concat(offloaded);
  return out.length > OFFLOADED_MAX ? out.slice(0, OFFLOADED_MAX) : out;
}

/// The items brought back by one "Load earlier" click: the newest few of the
/// unloaded ones, oldest first, and what stays unloaded.
export function takeOffloaded(offloaded, n = LOAD_EARLIER_BATCH) {
  return { batch: offloaded.slice(0, n).reverse(), rest: offloaded.slice(n) };
}

/// The button's count: the server's hidden items plus the unloaded ones.
export const earlierCount = (hiddenCount, offloadedCount) => countOf(hiddenCount) + countOf(offloadedCount);

// A history longer than this is drawn as a window of chunks.
export const WINDOWED_ABOVE = 200;
// The newest items of a windowed history, drawn first and shown at once.
export const NEWEST_ITEMS = 24;
// Items per chunk of the older part.
export const CHUNK_ITEMS = 24;

/// How a history is drawn: `start` is where its newest part begins (0 for
/// a history drawn whole) and `chunks` the [from, to) ranges before it,
/// oldest first. Cuts fall on user messages where one is near, so that a
/// question stays with its answer.
export function splitHistory(items, { above = WINDOWED_ABOVE, newest = NEWEST_ITEMS, size = CHUNK_ITEMS } = {}) {
  const n = Array.isArray(items) ? items.length : 0;
  if (n <= above) return { start: 0, chunks: [] };
  const kindAt = (i) => items[i]?.kind;
  // The user message at or before `i`, not past `floor`; else `i` itself.
  const align = (i, floor) => {
    for (let j = i; j > floor; j--) if (kindAt(j) === 'user') return j;
    return i;
  };
  const start = align(n - newest, Math.max(0, n - newest - size));
  const chunks = [];
  let end = start;
  while (end > 0) {
    let from = end - size <= 0 ? 0 : align(end - size, Math.max(0, end - 2 * size));
    if (from >= end) from = Math.max(0, end - size);
    chunks.unshift([from, end]);
    end = from;
  }
  return { start, chunks };
}

/// Where the newest whole turns of `items` that hold at most `most` items
/// begin, never after the last turn's start: a question starts a turn, with
/// the replies after it, and a page that begins inside a turn older than
/// itself has its head for a first turn (index 0). The older chunks are
/// drawn from their newest end in such slices, so that a slice of a frame's
/// drawing never cuts a turn.
export function turnsFrom(items, most = 1) {
  const n = Array.isArray(items) ? items.length : 0;
  const starts = (i) => i === 0 || items[i]?.kind === 'user';
  let last = 0;
  for (let i = n - 1; i > 0; i--) {
    if (!starts(i)) continue;
    if (n - i > most) return last || i;
    last = i;
  }
  return n > most && last ? last : 0;
}

/// The first index in [from, to) whose bottom (`bottomAt(i)`: a number, or
/// null when the index has nothing laid out) reaches `y`, by bisection over
/// bottoms that grow with the index; `to` when none does. An index with
/// nothing laid out counts as reaching: a walk on from the answer passes
/// over it, so no index that reaches is skipped.
export function firstReaching(from, to, bottomAt, y) {
  let a = from;
  let b = to - 1;
  let found = to;
  while (a <= b) {
    const m = (a + b) >> 1;
    const bottom = bottomAt(m);
    if (bottom === null || bottom >= y) {
      found = m;
      b = m - 1;
    } else {
      a = m + 1;
    }
  }
  return found;
}
