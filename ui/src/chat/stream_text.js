// The text rules of a live reply, free of the page: how answer pieces join
// the text streamed so far, how handed-on reasoning joins a block, how the
// final bubble is squared with what the page already typed, and how fast the
// typewriter moves. The backend may send a piece again or overlap text it
// already sent, so every join here is idempotent for repeats.

const str = (v) => (typeof v === 'string' ? v : '');
const blank = (v) => str(v).trim() === '';

/// The old text's last paragraph: trailing white space dropped, split at
/// every blank-line pair, the last piece trimmed.
export function lastParagraph(text) {
  const parts = str(text).replace(/\s+$/, '').split('\n\n');
  return parts[parts.length - 1].trim();
}

/// The answer text after one `delta` piece.
export function mergeDelta(old, piece) {
  const a = str(old);
  const p = str(piece);
  if (!a) return p;
  if (!p || p === a || a.startsWith(p) || a.endsWith(p)) return a;
  if (p.length > a.length && p.startsWith(a)) return p;
  const trimmed = p.trim();
  if (trimmed.length >= 6 && trimmed === lastParagraph(a)) return a;
  return a + p;
}

/// Between the streamed text and a live bubble's text: the streamed one when
/// it equals or extends the bubble's, the bubble's when that extends the
/// streamed one, else the longer (the streamed one on a tie).
export function chooseText(streamed, bubbleText) {
  const s = str(streamed);
  const b = str(bubbleText);
  if (s.startsWith(b)) return s;
  if (b.startsWith(s)) return b;
  return b.length > s.length ? b : s;
}

/// Reasoning handed on from a closed block joined to the current block's:
/// when one extends the other the longer wins; otherwise both, the overlap
/// (an end of the first that starts the second) written once.
export function joinHandedOn(handed, current) {
  const h = str(handed);
  const c = str(current);
  if (c.startsWith(h)) return c;
  if (h.startsWith(c)) return h;
  for (let k = Math.min(h.length, c.length); k > 0; k -= 1) {
    if (h.endsWith(c.slice(0, k))) return h + c.slice(k);
  }
  return h + c;
}

/// The final text of a bubble: its last non-blank segment's text, else `content`.
export function finalTextOf(bubble) {
  const segs = Array.isArray(bubble?.contentSegments) ? bubble.contentSegments : [];
  for (let i = segs.length - 1; i >= 0; i -= 1) {
    const seg = segs[i];
    if (seg && typeof seg === 'object' && !blank(seg.text)) return str(seg.text);
  }
  return str(bubble?.content);
}

/// The final bubble squared with the text the page streamed. The bubble is
/// kept as sent unless the stream ran ahead of it; a final text that differs
/// from the stream and is long enough to be a real answer wins.
export function reconcileFinal(bubble, streamed) {
  const s = str(streamed);
  const final = finalTextOf(bubble);
  if (!s || s.length <= final.length) return bubble;
  if (final && s.startsWith(final + final)) return bubble;
  if (!s.startsWith(final) && !final.startsWith(s) && final.length >= 8) return bubble;
  const out = { ...bubble, content: s };
  const segs = Array.isArray(bubble.contentSegments) ? bubble.contentSegments.slice() : [];
  const objects = segs.filter((seg) => seg && typeof seg === 'object');
  if (!objects.length) {
    out.contentSegments = [{ afterToolCallId: null, text: s, order: 0 }];
    return out;
  }
  const lastIdx = segs.lastIndexOf(objects[objects.length - 1]);
  const last = segs[lastIdx];
  const t = str(last.text);
  if (s.startsWith(t) || t.length < s.length) segs[lastIdx] = { ...last, text: s };
  out.contentSegments = segs;
  return out;
}

export const TYPE_MAX_STEP_MS = 50;
export const TYPE_MIN_SPEED_STEP_MS = 8;
export const TYPE_DONE_FLUSH = 24;

/// Characters per second for a backlog of `remaining` characters.
export function typeSpeed(remaining, done) {
  if (done) return Math.min(3200, 900 + 12 * remaining);
  return Math.min(3000, 280 + 9 * Math.max(0, remaining - 60));
}

/// One typewriter frame of one channel: the shown text after `stepMs`.
export function typeStep(shown, target, done, stepMs) {
  let s = str(shown);
  const t = str(target);
  if (s && t && !t.startsWith(s)) {
    let i = 0;
    while (i < s.length && i < t.length && s[i] === t[i]) i += 1;
    s = t.slice(0, i);
  }
  if (s.length >= t.length) return t;
  const remaining = t.length - s.length;
  if (done && remaining <= TYPE_DONE_FLUSH) return t;
  const step = Math.min(TYPE_MAX_STEP_MS, Math.max(0, stepMs));
  const speed = typeSpeed(remaining, done);
  let end = s.length + Math.max(1, Math.round((speed * Math.max(TYPE_MIN_SPEED_STEP_MS, step)) / 1000));
  // Never split a surrogate pair between two frames.
  if (end < t.length && /[\uD800-\uDBFF]/.test(t[end - 1])) end += 1;
  return t.slice(0, Math.min(end, t.length));
}
