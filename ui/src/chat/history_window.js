// The rendered window of a long transcript. A long history is drawn in
// chunks of consecutive items, newest first; each chunk's elements are built
// once and then either stand in the transcript, near the view, or wait
// outside the document behind one placeholder of the chunk's measured
// height. So the document holds what is around the view, whatever the
// length of the chat, and scrolling back never renders anything again. A
// chunk's texts are rendered as Markdown once, when it first goes into the
// transcript: an older chunk is drawn with them raw, and most of a long
// chat's chunks are parked at once (the Markdown renderer and its sanitiser
// made most of what drawing them allocated, and so most of the collector's
// pauses in the frames that drew them).
//
// A parked chunk is kept as its HTML, not as elements: the elements of a
// long chat's parked chunks (about 40 nodes a turn) would stay alive in the
// heap, and every full collection of the page would mark them all, in
// pauses that grow with the chat. The HTML is the serialisation of what the
// page built from sanitised Markdown and plain text, so parsing it again
// gives the same elements; the data the elements carry beside their markup
// (the chat item an entry was drawn from, a thinking block's full text, an
// answer's copy text, a sub-agent's prompt and summary) is kept beside it,
// element by element, and put back on the elements parsed again.
import { el } from '../lib/dom.js';
import { firstReaching } from './history_logic.js';

// Viewport heights kept rendered above and below the view.
export const WINDOW_MARGIN_SCREENS = 1.5;
// A shown chunk is parked only once it is this many viewport heights away:
// a view that goes back and forth (a reader at the top as older pages come
// in above, each moving the view down by their height) does not park and
// bring back, and lay out again, the same chunks at each move.
export const PARK_MARGIN_SCREENS = 3;
// Chunks drawn straight into their parked state keep their elements until
// the next move of the window, at most this many: the one a reader near the
// top is about to see is shown without being kept as HTML and parsed back.
export const FRESH_CHUNKS = 4;

// A chunk holding one of these stays elements while parked: a pending
// permission card's buttons have handlers of their own, and its countdown
// holds the card; a copy action's "Copied" mark is taken back by a timer
// that holds the button; a message still waiting for the backend's word is
// held by its pending send.
const KEEP_AS_ELEMENTS = '.perm-card, .ai-msg-action.is-copied, .msg-user.is-optimistic';

const isLive = (n) => n.classList?.contains('is-live');

// Chunks a move of the window parked are kept as HTML after it, in tasks of
// their own of about this much work each: the move itself, in the frame
// that scrolled, only swaps elements for placeholders.
export const STORE_SLICE_MS = 3;
const storeTasks = new MessageChannel();
const storeQueue = [];
storeTasks.port1.onmessage = () => storeQueue.shift()?.();
const storeTask = (fn) => {
  storeQueue.push(fn);
  storeTasks.port2.postMessage(0);
};

// A parked chunk that comes near the view is brought back in pieces of
// whole turns, at most this many entries each (a longer turn is a piece of
// its own), and a move of the window brings back at most MOVE_ENTRIES of
// them beyond those that reach into the view itself; the rest wait for the
// next frame's move. Bringing an entry back is its layout (about twenty
// objects an entry), so a frame's share of it stays bounded: a whole page
// of older turns laid out at once, with the frame's paint after it, is
// more than a frame holds on a busy machine. What the reader sees is never
// left out: the pieces in the view come back in the move that sees them.
export const PIECE_ENTRIES = 10;
export const MOVE_ENTRIES = 10;

// Chunks that join the spacer while nothing moves (no scroll, no move of
// the window) grow its height at most this often, all of them at once:
// behind the spacer they change nothing the reader sees but the scroll
// bar, and each growth is a layout, a move of the view to keep it, and a
// repaint of the transcript (all the more the longer the transcript).
export const SPACER_GROW_MS = 200;

// Entries that come in at the bottom once the window exists (new live
// turns) join it as chunks of their own when this many settled ones have
// gathered below its newest chunk, in chunks of at most ADOPT_CHUNK.
export const ADOPT_MIN = 12;
export const ADOPT_CHUNK = 24;
// What is still going on at the bottom stays in the transcript, outside any
// chunk, and so does everything after it: the live turn, the running one
// (the window's `pinned`), a message not yet confirmed, a turn waiting for
// its first word, a pending permission card.
const GOING = '.is-live, .is-optimistic, .is-pending-thinking, .perm-card';

/// What questions about the chat's entries read of a transcript element:
/// its kind, the ids it carries and, for a question, its text.
export function headOf(n) {
  const user = n.classList.contains('msg-user');
  return {
    user, turn: n.classList.contains('ai-turn'),
    id: n.getAttribute('data-id'), msgId: n.getAttribute('data-msg-id'), runId: n.getAttribute('data-run-id'),
    text: user ? (n.__chatItem?.text ?? n.textContent) : '',
  };
}

// The elements inside an entry that carry data beside their markup, what
// the delegated handlers read: a thinking block's full text, an answer's
// copy text, a sub-agent's prompt and summary. An element of a turn given
// data of its own must be named here for the data to outlive parking.
const CARRIERS = '.message-activity-thinking, .ai-msg-action, .message-subagent-open, .message-subagent-item';

// Under a box holding a chunk's entries: the entries and their carriers,
// in document order.
const MARKED = `:scope > *, ${CARRIERS}`;

// An element's own properties (what its markup does not hold), without the
// window's own link to its chunk; null when there are none.
function ownData(e) {
  const keys = Object.keys(e);
  if (!keys.length) return null;
  let out = null;
  for (const k of keys) {
    if (k === '__inChunk') continue;
    out ??= {};
    out[k] = e[k];
  }
  return out;
}

export class HistoryWindow {
  /// `host` is the transcript; `pinned` tells the elements that must stay
  /// in the document (the running turn). `hooks.parked(nodes)` hears of
  /// elements a chunk let go of as it was kept as HTML, `hooks.restored(nodes)`
  /// of elements made again from it, `hooks.redraw(items)` draws a
  /// chunk's items afresh should its HTML not give back its elements, and
  /// `hooks.upgrade(nodes)` renders the texts a chunk's elements may hold
  /// still raw (its filler's drawing leaves them so), before they go into
  /// the transcript.
  constructor(host, pinned = () => false, hooks = {}) {
    this.host = host;
    this.pinned = pinned;
    this.hooks = hooks;
    // Oldest first: {nodes (null while kept as HTML), items, placeholder
    // (null while rendered), height, stored (the HTML and side data)}.
    this.chunks = [];
    // Items not drawn yet, as chunks oldest first: the filler takes from the end.
    this.pending = [];
    // A chunk the filler draws over several tasks, its newest turns first:
    // {rest (the list last in `pending` it continues with), nodes, items}.
    // Its elements wait outside the document until the chunk is whole.
    this.partial = null;
    // What drawing an item of the older chunks takes, as measured.
    this.msPerItem = 0.5;
    this.token = 0;
    // The chunks whose elements stand in the transcript: what a move of the
    // view may park, so that no walk over all chunks is needed for it.
    this.shown = new Set();
    // Parked chunks not yet kept as HTML, oldest drawn first.
    this.fresh = [];
    // Parked chunks waiting for a task to keep them as HTML.
    this.toStore = [];
    // Whether chunks joined the spacer without its height, and when the
    // filler last grew it (see SPACER_GROW_MS).
    this.spacerStale = false;
    this.spacerGrownAt = -Infinity;
  }

  /// Adds a chunk whose elements are in the transcript, above the others;
  /// `items` are what they were drawn from.
  addOldest(nodes, items = []) {
    const chunk = { nodes, items, placeholder: null, height: 0, stored: null };
    for (const n of nodes) n.__inChunk = chunk;
    this.chunks.unshift(chunk);
    this.shown.add(chunk);
    return chunk;
  }

  /// The element of the transcript that ends the newest chunk in it (its
  /// placeholder or its last element there), the spacer when only chunks
  /// behind it are older, null when no chunk is in the transcript.
  endOfChunks() {
    const host = this.host;
    for (let i = this.chunks.length - 1; i >= 0; i--) {
      const c = this.chunks[i];
      if (c.placeholder) {
        if (c.placeholder.parentNode === host) return c.placeholder;
        continue;
      }
      for (let j = c.nodes.length - 1; j >= 0; j--) if (c.nodes[j].parentNode === host) return c.nodes[j];
    }
    return this.spacer ?? null;
  }

  /// The settled entries that came in below the newest chunk join the
  /// window as chunks newer than all others, so that they park like the
  /// rest once the view leaves them. What is still going on stays out, with
  /// all that follows it, and so does the newest exchange (from the last
  /// question on): it is what live messages look for and place turns after.
  adoptNewest() {
    const host = this.host;
    const end = this.endOfChunks();
    const run = [];
    let lastUser = -1;
    for (let n = end ? end.nextElementSibling : host.firstElementChild; n; n = n.nextElementSibling) {
      if (n.classList.contains('load-older') || n.classList.contains('chat-welcome')) {
        if (run.length) break;
        continue;
      }
      if (n.__historyChunk || n.__inChunk || n.matches(GOING) || this.pinned(n)) break;
      if (n.classList.contains('msg-user')) lastUser = run.length;
      run.push(n);
    }
    const settled = lastUser >= 0 ? run.slice(0, lastUser) : run;
    if (settled.length < ADOPT_MIN) return;
    for (let i = 0; i < settled.length; i += ADOPT_CHUNK) {
      const nodes = settled.slice(i, i + ADOPT_CHUNK);
      const chunk = { nodes, items: nodes.map((n) => n.__chatItem).filter((x) => x && typeof x === 'object'), placeholder: null, height: 0, stored: null };
      for (const n of nodes) n.__inChunk = chunk;
      this.chunks.push(chunk);
      this.shown.add(chunk);
    }
  }

  /// Adds chunks older than all drawn ones, oldest first (each `{nodes,
  /// items}`), each straight into its parked state: nothing of them is laid
  /// out until it comes near the view, so their placeholders take the height
  /// their elements would have at the transcript's average (what was
  /// measured so far). Their placeholders go in before `ref`. `quiet`:
  /// chunks that join an existing spacer leave its height as it is until
  /// `growSpacer` (or the window's next move, or the spacer's opening).
  addParked(lists, ref, quiet = false) {
    const host = this.host;
    const made = lists.map(({ nodes, items = [] }) => {
      const chunk = { nodes, items, placeholder: null, height: nodes.length * this.heightPerElement(), stored: null };
      for (const n of nodes) n.__inChunk = chunk;
      const ph = el('div', { class: 'history-placeholder', 'aria-hidden': 'true' });
      ph.style.height = `${Math.round(chunk.height)}px`;
      ph.__historyChunk = chunk;
      chunk.placeholder = ph;
      return chunk;
    });
    this.chunks.unshift(...made);
    this.fresh.push(...made);
    this.storeFresh(FRESH_CHUNKS);
    // Far from the view the new chunks wait behind one spacer, so that the
    // transcript keeps few children while the history is drawn.
    if (this.spacer || host.scrollTop > host.clientHeight * 3) {
      if (!this.spacer) {
        this.spacer = el('div', { class: 'history-placeholder', 'aria-hidden': 'true' });
        this.spacer.__historyChunk = { spacer: true, nodes: [] };
        this.spacerChunks = [];
        this.spacerHeight = 0;
        host.insertBefore(this.spacer, ref && ref.parentNode === host ? ref : null);
      }
      this.spacerChunks.unshift(...made);
      this.spacerHeight += made.reduce((sum, c) => sum + c.height, 0);
      if (quiet) this.spacerStale = true;
      else this.growSpacer();
      return made;
    }
    const frag = document.createDocumentFragment();
    for (const c of made) frag.appendChild(c.placeholder);
    host.insertBefore(frag, ref && ref.parentNode === host ? ref : null);
    return made;
  }

  /// Keeps `chunks` as HTML in tasks after this one, those still parked by
  /// then (until that, they are parked as elements).
  storeLater(chunks) {
    if (!chunks.length) return;
    this.toStore.push(...chunks);
    if (this.storing) return;
    this.storing = true;
    const step = () => {
      const t0 = performance.now();
      while (this.toStore.length && performance.now() - t0 < STORE_SLICE_MS) {
        const c = this.toStore.shift();
        if (c.placeholder && !c.stored) this.store(c);
      }
      if (this.toStore.length) storeTask(step);
      else this.storing = false;
    };
    storeTask(step);
  }

  /// Keeps as HTML the freshly drawn chunks still parked beyond the newest
  /// `keep` of them.
  storeFresh(keep = 0) {
    while (this.fresh.length > keep) {
      const c = this.fresh.shift();
      if (c.placeholder && !c.stored) this.store(c);
    }
  }

  /// The spacer takes the height of all its chunks (those that joined it
  /// quietly included). Above the view: call it inside `keepingView`.
  growSpacer() {
    this.spacerStale = false;
    if (this.spacer) this.spacer.style.height = `${Math.round(this.spacerHeight)}px`;
  }

  /// The spacer gives way to the placeholders of its chunks.
  openSpacer() {
    const sp = this.spacer;
    this.spacerStale = false;
    if (!sp) return;
    this.spacer = null;
    const frag = document.createDocumentFragment();
    for (const c of this.spacerChunks) frag.appendChild(c.placeholder);
    sp.__openedTo = this.spacerChunks[0]?.placeholder ?? null;
    this.spacerChunks = [];
    if (sp.parentNode) sp.replaceWith(frag);
  }

  /// The average height of an element of the chat, from what was laid out.
  heightPerElement() {
    if (!this.measuredCount && !this.seeded) {
      this.seeded = true;
      for (const c of this.chunks) {
        if (c.placeholder) continue;
        const r = this.rectOf(c);
        if (r) this.measure(r.bottom - r.top, c.nodes.length);
      }
    }
    return this.measuredCount ? this.measuredHeight / this.measuredCount : 60;
  }

  measure(height, count) {
    if (!(height > 0) || !(count > 0)) return;
    this.measuredHeight = (this.measuredHeight || 0) + height;
    this.measuredCount = (this.measuredCount || 0) + count;
  }

  /// Where a chunk older than all drawn ones goes: before the oldest chunk
  /// still in the transcript.
  insertionPoint() {
    if (this.spacer) return this.spacer;
    for (const c of this.chunks) {
      if (c.placeholder) {
        if (c.placeholder.parentNode === this.host) return c.placeholder;
        continue;
      }
      const n = c.nodes?.find((e) => e.parentNode === this.host);
      if (n) return n;
    }
    return null;
  }

  parked(chunk) {
    return Boolean(chunk.placeholder);
  }

  /// A parked chunk lets go of its elements and keeps their HTML and the
  /// data they carry beside it.
  store(chunk) {
    const nodes = chunk.nodes;
    if (!chunk.placeholder || !nodes?.length) return;
    // The chunk's entries are outside the document: one box holds them for
    // one question of each kind and one serialisation (one string to keep,
    // not one a node).
    const box = document.createElement('div');
    box.append(...nodes);
    if (box.querySelector(KEEP_AS_ELEMENTS)) return;
    const marked = box.querySelectorAll(MARKED);
    const side = [];
    for (let i = 0; i < marked.length; i++) {
      const data = ownData(marked[i]);
      if (data) side.push(i, data);
    }
    chunk.stored = {
      html: box.innerHTML, tops: nodes.length, count: box.getElementsByTagName('*').length, carriers: marked.length, side,
      heads: nodes.map(headOf),
    };
    chunk.nodes = null;
    this.hooks.parked?.(nodes);
  }

  /// The elements of a chunk kept as HTML, made again (the chunk keeps
  /// only its HTML still).
  build(chunk) {
    const stored = chunk.stored;
    const tpl = document.createElement('template');
    tpl.innerHTML = stored.html;
    const box = document.createElement('div');
    box.append(tpl.content);
    const nodes = [...box.children];
    const marked = box.querySelectorAll(MARKED);
    // Markup that would not parse back into the same elements: the items
    // are drawn again.
    if (nodes.length !== stored.tops || box.getElementsByTagName('*').length !== stored.count || marked.length !== stored.carriers) {
      return [...(this.hooks.redraw?.(chunk.items) ?? [])];
    }
    const side = stored.side;
    for (let i = 0; i < side.length; i += 2) Object.assign(marked[side[i]], side[i + 1]);
    return nodes;
  }

  /// A chunk kept as HTML gets its elements back, to be shown.
  restore(chunk) {
    if (!chunk.stored) return;
    const nodes = this.build(chunk);
    for (const n of nodes) n.__inChunk = chunk;
    chunk.nodes = nodes;
    chunk.stored = null;
    this.hooks.restored?.(nodes);
  }

  /// A chunk's elements as they are shown (its texts rendered), made for
  /// the question when it keeps only HTML.
  nodesOf(chunk) {
    const nodes = chunk.stored ? this.build(chunk) : chunk.nodes;
    this.hooks.upgrade?.(nodes);
    return nodes;
  }

  /// Walks the chat's entries in order, or from the newest back: a chunk
  /// gives `ofChunk(chunk)` (a list), an element of the transcript itself
  /// gives `ofElement(element)`.
  *walk(ofChunk, ofElement, fromEnd = false) {
    const kids = [...this.host.children];
    if (fromEnd) kids.reverse();
    for (const n of kids) {
      const chunks = n === this.spacer ? this.spacerChunks : n.__historyChunk ? [n.__historyChunk] : null;
      if (!chunks) {
        yield ofElement(n);
        continue;
      }
      for (let c = 0; c < chunks.length; c++) {
        const list = ofChunk(chunks[fromEnd ? chunks.length - 1 - c : c]);
        if (!fromEnd) yield* list;
        else for (let j = list.length - 1; j >= 0; j--) yield list[j];
      }
    }
  }

  /// Every element of the chat in order, parked ones included (those of a
  /// chunk kept as HTML are made for the walk, and are not the ones a
  /// later look gets).
  elements() {
    return this.walk((c) => this.nodesOf(c), (n) => n);
  }

  // A chunk's heads: kept with its HTML, or read off its elements.
  headsOf(chunk) {
    return chunk.stored ? chunk.stored.heads : chunk.nodes.map(headOf);
  }

  /// The heads (`headOf`) of every element of the chat in order, parked
  /// ones included, without making any element again: what questions about
  /// the chat's first or last entries, or about all of them, walk.
  heads() {
    return this.walk((c) => this.headsOf(c), headOf);
  }

  /// The same from the newest back.
  headsFromEnd() {
    return this.walk((c) => this.headsOf(c), headOf, true);
  }

  /// Every parked element kept as an element (outside the document), those
  /// of a chunk still being drawn included.
  *parkedElements() {
    for (const c of this.chunks) if (c.placeholder && c.nodes) yield* c.nodes;
    if (this.partial) yield* this.partial.nodes;
  }

  rectOf(chunk) {
    if (chunk.placeholder) return chunk.placeholder.isConnected ? chunk.placeholder.getBoundingClientRect() : null;
    const inside = chunk.nodes.filter((n) => n.parentNode === this.host);
    if (!inside.length) return null;
    const first = inside[0].getBoundingClientRect();
    const last = inside[inside.length - 1];
    const after = last.nextElementSibling;
    const bottom = after ? after.getBoundingClientRect().top : last.getBoundingClientRect().bottom;
    return { top: first.top, bottom: Math.max(bottom, first.top) };
  }

  park(chunk, height) {
    const inside = chunk.nodes.filter((n) => n.parentNode === this.host);
    chunk.nodes = inside;
    if (!inside.length || inside.some((n) => isLive(n) || this.pinned(n))) return;
    const ph = el('div', { class: 'history-placeholder', 'aria-hidden': 'true' });
    ph.style.height = `${Math.max(0, Math.round(height))}px`;
    ph.__historyChunk = chunk;
    this.host.insertBefore(ph, inside[0]);
    for (const n of inside) n.remove();
    chunk.placeholder = ph;
    chunk.height = height;
    this.shown.delete(chunk);
    this.measure(height, inside.length);
    this.storeLater([chunk]);
  }

  unpark(chunk) {
    this.restore(chunk);
    this.hooks.upgrade?.(chunk.nodes);
    const ph = chunk.placeholder;
    chunk.placeholder = null;
    this.shown.add(chunk);
    if (!ph || ph.parentNode !== this.host) return;
    ph.replaceWith(...chunk.nodes);
  }

  /// The turn of `runId` from a parked chunk, brought back into the
  /// transcript with the view kept (the window's next move parks it again
  /// when it is far from the view): so that a late update of a settled run
  /// changes its turn instead of drawing a second one at the bottom. Null
  /// when no parked chunk holds one.
  bringBackTurn(runId) {
    if (!runId) return null;
    const isIt = (n) => n.classList.contains('ai-turn') && n.getAttribute('data-run-id') === runId;
    for (let i = this.chunks.length - 1; i >= 0; i--) {
      const c = this.chunks[i];
      if (!c.placeholder || !this.headsOf(c).some((h) => h.turn && h.runId === runId)) continue;
      this.keepingView(() => {
        if (this.spacerChunks?.includes(c)) this.openSpacer();
        this.unpark(c);
      });
      return c.nodes?.find(isIt) ?? null;
    }
    return null;
  }

  /// Keeps rendered what is within the margin of the view and parks the
  /// rest, without moving what the user sees. Reads first, then writes.
  /// What it looks at is the shown chunks and the parked ones near the
  /// view, found by bisection (the chunks are in document order): its cost
  /// does not grow with the chat.
  update() {
    const host = this.host;
    if (!host.isConnected) return;
    this.adoptNewest();
    if (!this.chunks.length) return;
    // What the view's move looks at is the spacer's whole height.
    if (this.spacerStale) this.keepingView(() => this.growSpacer());
    const view = host.getBoundingClientRect();
    const margin = Math.max(200, view.height * WINDOW_MARGIN_SCREENS);
    const lo = view.top - margin;
    const hi = view.bottom + margin;
    const away = Math.max(margin, view.height * PARK_MARGIN_SCREENS);
    const parkLo = view.top - away;
    const parkHi = view.bottom + away;
    if (this.spacer) {
      const r = this.spacer.getBoundingClientRect();
      if (r.bottom >= lo && r.top <= hi) this.keepingView(() => this.openSpacer());
    }
    const toPark = [];
    // What this move leaves parked of the fresh chunks is kept as HTML
    // after it.
    const fresh = this.fresh.length ? this.fresh.splice(0) : null;
    for (const c of this.shown) {
      const r = this.rectOf(c);
      if (r && !(r.bottom >= parkLo && r.top <= parkHi)) toPark.push([c, r.bottom - r.top]);
    }
    // What is near the view and still parked after this move keeps its
    // elements for the move that brings it back.
    const waiting = new Set();
    let parking = toPark;
    for (let pass = 0; ; pass++) {
      const near = this.nearView(lo, hi);
      const plan = this.planShow(near, view);
      for (const [c] of near) waiting.add(c);
      if (parking.length || plan.length) {
        this.keepingView(() => {
          for (const [c, h] of parking) this.park(c, h);
          // From the newest back, so that the indices of the chunks before
          // a split one still hold.
          for (let k = plan.length - 1; k >= 0; k--) {
            const { chunk, index, cut, height, show } = plan[k];
            const pieces = cut ? this.split(chunk, index, cut, height) : null;
            if (!pieces) {
              this.unpark(chunk);
              continue;
            }
            for (let p = 0; p < pieces.length; p++) {
              if (show.has(p)) this.unpark(pieces[p]);
              else waiting.add(pieces[p]);
            }
          }
        });
      }
      parking = [];
      // A piece left for later that the pieces brought back pushed into the
      // view (they came back shorter or taller than their share) comes back
      // in this move too: the reader never sees a placeholder.
      if (!this.moreToShow || pass >= 2 || !this.placeholderInView(waiting, view)) break;
    }
    const keep = [];
    for (const c of waiting) if (c.placeholder && c.nodes && !c.stored) keep.push(c);
    const kept = new Set(keep);
    for (const c of keep) if (!this.fresh.includes(c)) this.fresh.push(c);
    if (fresh) this.storeLater(kept.size ? fresh.filter((c) => !kept.has(c)) : fresh);
    if (this.moreToShow) this.hooks.moveAgain?.();
  }

  /// The parked chunks in the document whose placeholders reach from `lo`
  /// to `hi`, in document order: [chunk, its rect, its index].
  nearView(lo, hi) {
    const near = [];
    const chunks = this.chunks;
    for (let i = this.firstReaching(lo); i < chunks.length; i++) {
      const c = chunks[i];
      const r = this.rectOf(c);
      if (!r) continue;
      if (r.top > hi) break;
      if (c.placeholder && r.bottom >= lo) near.push([c, r, i]);
    }
    return near;
  }

  /// Whether one of `chunks` is parked with its placeholder in the view.
  placeholderInView(chunks, view) {
    for (const c of chunks) {
      if (!c.placeholder?.isConnected) continue;
      const r = c.placeholder.getBoundingClientRect();
      if (r.bottom > view.top && r.top < view.bottom && r.bottom > r.top) return true;
    }
    return false;
  }

  /// Which of the parked chunks near the view (`near`, in document order)
  /// this move brings back, and in which pieces: every piece that reaches
  /// into the view, then those nearest it within MOVE_ENTRIES (at least
  /// one); `moreToShow` tells that some were left for the next move.
  planShow(near, view) {
    this.moreToShow = false;
    if (!near.length) return [];
    const plan = [];
    const margin = [];
    let left = MOVE_ENTRIES;
    for (const [chunk, r, index] of near) {
      const heads = this.headsOf(chunk);
      const cut = heads.length > PIECE_ENTRIES ? this.cutOf(chunk, heads) : null;
      const sizes = cut ? cut.sizes : [heads.length];
      const height = r.bottom - r.top;
      const entry = { chunk, index, cut, height, show: new Set() };
      plan.push(entry);
      let at = 0;
      for (let p = 0; p < sizes.length; p++) {
        const top = r.top + (heads.length ? (height * at) / heads.length : 0);
        at += sizes[p];
        const bottom = r.top + (heads.length ? (height * at) / heads.length : height);
        if (bottom > view.top && top < view.bottom) {
          entry.show.add(p);
          left -= sizes[p];
        } else {
          margin.push({ entry, p, n: sizes[p], dist: bottom <= view.top ? view.top - bottom : top - view.bottom });
        }
      }
    }
    margin.sort((a, b) => a.dist - b.dist);
    let shownAny = plan.some((e) => e.show.size);
    for (const m of margin) {
      if (m.n > left && shownAny) {
        this.moreToShow = true;
        break;
      }
      m.entry.show.add(m.p);
      left -= m.n;
      shownAny = true;
    }
    // A chunk with nothing to show now stays as it is, unsplit.
    return plan.filter((e) => e.show.size);
  }

  /// Where a parked chunk of more entries than a piece holds is cut into
  /// pieces of whole turns (each starts at a question): the pieces' entry
  /// counts and, for each piece after the first, where its items start.
  /// Null when it is not cut (one turn, or a question not found among its
  /// items).
  cutOf(chunk, heads) {
    const ends = [];
    for (let k = 1; k < heads.length; k++) if (heads[k].user) ends.push(k);
    ends.push(heads.length);
    const sizes = [];
    let from = 0;
    let prev = 0;
    for (const end of ends) {
      if (end - from > PIECE_ENTRIES && prev > from) {
        sizes.push(prev - from);
        from = prev;
      }
      prev = end;
    }
    sizes.push(heads.length - from);
    if (sizes.length < 2) return null;
    const items = chunk.items ?? [];
    const itemStarts = [];
    let at = 0;
    let j = 0;
    for (let p = 0; p < sizes.length - 1; p++) {
      at += sizes[p];
      const id = heads[at].id;
      while (j < items.length && !(items[j]?.kind === 'user' && items[j].id === id)) j++;
      if (j >= items.length) return null;
      itemStarts.push(j);
    }
    return { sizes, itemStarts };
  }

  /// Cuts a parked chunk (at `index` among the chunks, its placeholder
  /// `height` pixels tall) into the pieces `cut` tells, in its place: the
  /// first piece is the chunk itself; the pieces' placeholders take the
  /// place of its own and share its height by their entries (its own goes,
  /// as when a chunk comes back whole, so that nothing that held on to it,
  /// the browser's own anchoring of the view included, sees it change
  /// height in place). Answers the pieces,
  /// oldest first, all parked, each with its elements; null when its
  /// elements did not come back as the entries it was cut by (drawn again
  /// from its items), and it is left whole.
  split(chunk, index, cut, height) {
    this.restore(chunk);
    const nodes = chunk.nodes;
    const items = chunk.items ?? [];
    const total = nodes.length;
    if (total !== cut.sizes.reduce((sum, n) => sum + n, 0)) return null;
    const pieces = [];
    let at = 0;
    let y = 0;
    const old = chunk.placeholder;
    const frag = document.createDocumentFragment();
    for (let p = 0; p < cut.sizes.length; p++) {
      const end = at + cut.sizes[p];
      const piece = p === 0 ? chunk : { nodes: null, items: null, placeholder: null, height: 0, stored: null };
      piece.nodes = nodes.slice(at, end);
      piece.items = items.slice(p === 0 ? 0 : cut.itemStarts[p - 1], p + 1 < cut.sizes.length ? cut.itemStarts[p] : items.length);
      const y1 = Math.round((height * end) / total);
      piece.height = y1 - y;
      for (const n of piece.nodes) n.__inChunk = piece;
      const ph = el('div', { class: 'history-placeholder', 'aria-hidden': 'true' });
      ph.style.height = `${piece.height}px`;
      ph.__historyChunk = piece;
      piece.placeholder = ph;
      frag.appendChild(ph);
      pieces.push(piece);
      at = end;
      y = y1;
    }
    old.replaceWith(frag);
    this.chunks.splice(index + 1, 0, ...pieces.slice(1));
    return pieces;
  }

  /// The index of the first chunk in the document whose bottom reaches `y`
  /// (those behind the spacer are above all others, out of the document).
  firstReaching(y) {
    const chunks = this.chunks;
    return firstReaching(this.spacer ? this.spacerChunks.length : 0, chunks.length, (i) => this.rectOf(chunks[i])?.bottom ?? null, y);
  }

  /// Moves the view for the window's own changes: through `hooks.scrollTo`
  /// where given, so that the page does not take the move for the reader's
  /// (a reader at the bottom stays there while a move parks what is above).
  scrollTo(top) {
    if (this.hooks.scrollTo) this.hooks.scrollTo(top);
    else this.host.scrollTop = top;
  }

  /// Runs `change` and puts the element at the top of the view back where
  /// it was (the browser's own anchoring may already have done it).
  keepingView(change) {
    const host = this.host;
    const view = host.getBoundingClientRect();
    const kids = host.children;
    let anchor = null;
    // The first element whose bottom is below the view's top (binary search:
    // the children are in layout order). The "Load earlier" button is not
    // one: it stays first, above whatever comes in.
    let a = kids[0]?.classList.contains('load-older') ? 1 : 0;
    let b = kids.length - 1;
    while (a <= b) {
      const m = (a + b) >> 1;
      if (kids[m].getBoundingClientRect().bottom > view.top) {
        anchor = kids[m];
        b = m - 1;
      } else {
        a = m + 1;
      }
    }
    // A placeholder across the view's top changes height as its elements
    // come back: what follows it, when in view, holds the view instead.
    if (anchor?.__historyChunk && anchor.nextElementSibling && anchor.nextElementSibling.getBoundingClientRect().top < view.bottom) {
      anchor = anchor.nextElementSibling;
    }
    // A reader at the bottom of a transcript that scrolls stays there; one
    // that does not scroll yet keeps what it sees, like any other.
    const atBottom = host.scrollTop > 0 && host.scrollHeight - host.scrollTop - host.clientHeight <= 2;
    const offset = anchor ? anchor.getBoundingClientRect().top - view.top : 0;
    change();
    if (atBottom) {
      this.scrollTo(host.scrollHeight);
      return;
    }
    let ref = anchor?.__openedTo ?? anchor;
    if (ref && ref.parentNode !== host) {
      const chunk = ref.__historyChunk || ref.__inChunk;
      ref = chunk ? (chunk.placeholder || chunk.nodes?.find((n) => n.parentNode === host) || null) : null;
    }
    if (!ref) return;
    const shift = ref.getBoundingClientRect().top - host.getBoundingClientRect().top - offset;
    if (Math.abs(shift) >= 0.5) this.scrollTo(Math.round(host.scrollTop + shift));
  }
}
