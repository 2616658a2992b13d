import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  historySignature, signatureHead, itemsOf, Signature, isSystemText, LiveBuffer, unloadPlan, pushOffloaded, takeOffloaded, earlierCount, lastEntryOf,
  firstEntryOf, OFFLOADED_MAX, splitHistory, firstReaching, turnsFrom,
} from '../src/chat/history_logic.js';
import { ViewCache } from '../src/chat/view_cache.js';

test('signature: chat, paging and the items kinds and ids', () => {
  const msg = {
    task_id: ' t1 ', has_more: true, hidden_count: 7,
    items: [{ kind: 'user', id: 'u1', run_id: 'r1' }, { kind: 'bubble', run_id: 'r1' }, { kind: 'error' }, null, 5],
  };
  assert.equal(historySignature(msg), 't1|true|7|user:u1,bubble:r1,error:');
  assert.equal(historySignature({ task_id: 't1', has_more: 'yes', hidden_count: -3, items: 'x' }), 't1|false|0|');
  assert.equal(historySignature(null), '|false|0|');
  assert.notEqual(historySignature({ ...msg, hidden_count: 8 }), historySignature(msg));
});

test('a signature kept as head and items reads and compares as its text', () => {
  const msg = (items, more = {}) => ({ task_id: 't1', has_more: false, hidden_count: 0, items, ...more });
  const base = [{ kind: 'user', id: 'u1', run_id: 'r1' }, { kind: 'bubble', run_id: 'r1' }, { kind: 'error' }];
  const others = [
    msg(base), msg(base, { hidden_count: 1 }), msg(base, { task_id: 't2' }), msg(base.slice(0, 2)),
    msg([...base.slice(0, 2), { kind: 'error', id: 'x' }]), msg([base[1], base[0], base[2]]), msg([{ kind: 'user', run_id: 'u1' }, ...base.slice(1)]),
  ];
  for (const kept of [new Signature(signatureHead(msg(base)), itemsOf(msg(base))), new Signature('', null, historySignature(msg(base)))]) {
    assert.equal(String(kept), historySignature(msg(base)));
    for (const m of others) assert.equal(kept.matches(signatureHead(m), itemsOf(m)), historySignature(m) === historySignature(msg(base)), historySignature(m));
    // A chat named anew keeps its signature under the new name; another chat's is left alone.
    assert.equal(String(kept.renamed('t1', 'T9')), historySignature(msg(base, { task_id: 'T9' })));
    assert.equal(kept.renamed('t', 'T9'), kept);
  }
  assert.equal(String(new Signature()), '');
});

test('first and last entries name user messages and replies only', () => {
  const items = [{ kind: 'error' }, { kind: 'user', id: 'u1' }, { kind: 'assistant', run_id: 'r1' }, { kind: 'permission' }];
  assert.deepEqual(lastEntryOf(items), { kind: 'turn', id: 'r1' });
  assert.deepEqual(firstEntryOf(items), { kind: 'user', id: 'u1', runId: '' });
  assert.equal(lastEntryOf([{ kind: 'error' }]), null);
});

test('system text is any "[system:" start, any case, after blanks', () => {
  for (const t of ['[system: x]', '  [SYSTEM:y', '\n[System:']) assert.ok(isSystemText(t), t);
  for (const t of ['hello [system:', '[systems:', '', null, 5]) assert.ok(!isSystemText(t), String(t));
});

test('the live buffer takes 512 messages, then refuses; or stops at its byte budget', () => {
  const buf = new LiveBuffer();
  for (let i = 0; i < 512; i++) assert.equal(buf.hold({ type: 'delta', i }), 'held');
  assert.equal(buf.hold({ type: 'delta', i: 512 }), 'full');
  assert.equal(buf.size, 512);
  const out = buf.drain();
  assert.deepEqual(out.slice(0, 3).map((m) => m.i), [0, 1, 2]);
  assert.equal(buf.size, 0);
  assert.equal(buf.bytes, 0);

  const big = new LiveBuffer();
  const piece = { type: 'delta', text: 'x'.repeat(100000) };
  assert.equal(big.hold(piece), 'held');
  assert.equal(big.hold(piece), 'held');
  assert.equal(big.hold(piece), 'held');
  assert.ok(big.bytes >= 262144);
  assert.equal(big.hold({ type: 'delta' }), 'full');
  // A message that cannot be measured fills the budget rather than break the page.
  const loop = {};
  loop.self = loop;
  const small = new LiveBuffer();
  assert.equal(small.hold(loop), 'held');
  assert.equal(small.hold({}), 'full');
});

test('unloading takes user messages with their replies, stops at live turns', () => {
  const U = { kind: 'user' };
  const T = { kind: 'turn' };
  const O = { kind: 'other' };
  const STOP = { kind: 'turn', stop: true };
  const pad = (n) => Array.from({ length: n }, () => T);
  const cases = [
    // Not above 40: nothing.
    [[U, T, ...pad(38)], []],
    [[O, U, T, U, T, ...pad(40)], [1, 2, 3, 4]],
    // A user message without a reply after it stays; a reply alone goes alone.
    [[U, U, T, T, T, ...pad(40)], [1, 2, 3, 4]],
    [[U, O, T, T, T, ...pad(40)], [0, 2, 3, 4]],
    // A live turn (or the active run's, or one without its item) ends the walk.
    [[U, T, STOP, ...pad(40)], [0, 1]],
    [[U, STOP, ...pad(40)], []],
    [[{ kind: 'user', stop: true }, T, ...pad(40)], []],
  ];
  for (const [rows, want] of cases) assert.deepEqual(unloadPlan(rows), want, JSON.stringify(rows.slice(0, 6)));
});

test('unloaded items: newest first, bounded, brought back four at a time oldest first', () => {
  let off = pushOffloaded([], ['a1', 'a2']);
  off = pushOffloaded(off, ['b1', 'b2', 'b3']);
  assert.deepEqual(off, ['b3', 'b2', 'b1', 'a2', 'a1']);
  const { batch, rest } = takeOffloaded(off);
  assert.deepEqual(batch, ['a2', 'b1', 'b2', 'b3']);
  assert.deepEqual(rest, ['a1']);
  const many = pushOffloaded(Array.from({ length: 499 }, (_, i) => `o${i}`), ['n1', 'n2', 'n3']);
  assert.equal(many.length, OFFLOADED_MAX);
  assert.deepEqual(many.slice(0, 3), ['n3', 'n2', 'n1']);
  assert.equal(many[OFFLOADED_MAX - 1], 'o496');
  assert.equal(earlierCount(3, 2), 5);
  assert.equal(earlierCount('x', undefined), 0);
});

test('the view cache evicts the least recently shown chat', () => {
  const cache = new ViewCache(2);
  assert.deepEqual(cache.put('w', 'a', 1), []);
  cache.put('w', 'b', 2);
  assert.deepEqual(cache.put('w', 'a', 3), [], 'storing again refreshes');
  assert.deepEqual(cache.put('w', 'c', 4), ['w::b']);
  assert.equal(cache.take('w', 'a'), 3);
  assert.equal(cache.has('w', 'a'), false);
  cache.rename('w', 'c', 'T');
  assert.equal(cache.peek('w', 'T'), 4);
  assert.equal(cache.peek('v', 'T'), undefined, 'workspaces are apart');
});

test('a long history splits into its newest part and chunks that cover the rest in order', () => {
  const pairs = (n) => Array.from({ length: n }, (_, i) => [{ kind: 'user', id: `u${i}` }, { kind: 'bubble', run_id: `r${i}` }]).flat();
  assert.deepEqual(splitHistory(pairs(100)), { start: 0, chunks: [] });
  assert.deepEqual(splitHistory(pairs(10), { above: 4, newest: 4, size: 6 }), { start: 16, chunks: [[0, 4], [4, 10], [10, 16]] });
  for (const items of [pairs(10000), [...pairs(300), ...Array.from({ length: 90 }, () => ({ kind: 'error' })), ...pairs(5)]]) {
    const { start, chunks } = splitHistory(items);
    assert.ok(start > 0 && items.length - start <= 64);
    assert.equal(chunks[0][0], 0);
    chunks.forEach(([a, b], i) => {
      assert.ok(a < b && b - a <= 48, `chunk ${a}..${b}`);
      assert.equal(b, i + 1 < chunks.length ? chunks[i + 1][0] : start);
    });
  }
  // Cuts fall on user messages.
  const { start, chunks } = splitHistory(pairs(1000));
  assert.equal(start % 2, 0);
  assert.ok(chunks.every(([a]) => a % 2 === 0));
});

test('the newest whole turns of a page within a count: from a question on, at least the last turn, the whole page when it holds no question', () => {
  const u = { kind: 'user' };
  const b = { kind: 'bubble' };
  const e = { kind: 'error' };
  const page = [u, b, u, b, b];
  const cases = [
    [[], 3, 0], [null, 3, 0], [[u], 1, 0], [[b, b, e], 1, 0], [[u, b], 1, 0],
    [page, 1, 2], [page, 3, 2], [page, 4, 2], [page, 5, 0], [page, 50, 0],
    [[b, b, u], 1, 2], [[b, b, u], 2, 2], [[b, b, u], 3, 0],
    [[b, u, b, u, b, b, e], 4, 3], [[b, u, b, u, b, b, e], 6, 1], [[b, u, b, u, b, b, e], 7, 0],
  ];
  for (const [items, most, want] of cases) assert.equal(turnsFrom(items, most), want, `${JSON.stringify(items)} ${most}`);
  // Taken from the end in slices of at most `most` items, a page comes apart
  // into whole turns: each slice begins with its question (or is the page's
  // head), is no longer than `most` unless it is one turn, and together
  // they are the page in order.
  const long = [b, e, u, b, b, u, b, u, e, b, u, b, b, b, b, u];
  for (const most of [1, 2, 3, 5, 8, 16]) {
    const slices = [];
    let rest = long;
    while (rest.length) {
      const from = turnsFrom(rest, most);
      slices.unshift(rest.slice(from));
      rest = rest.slice(0, from);
    }
    assert.deepEqual(slices.flat(), long, `most ${most}`);
    for (const [i, sl] of slices.entries()) {
      if (i > 0) assert.equal(sl[0].kind, 'user', `most ${most}: slice ${i} begins with its question`);
      const questions = sl.filter((x, j) => x.kind === 'user' && j > 0).length;
      assert.ok(sl.length <= most || questions === 0, `most ${most}: slice ${i} of ${sl.length} is one turn`);
    }
  }
  assert.deepEqual((() => { const out = []; let r = long; while (r.length) { const f = turnsFrom(r, 1); out.unshift(r.length - f); r = r.slice(0, f); } return out; })(), [2, 3, 2, 3, 5, 1]);
});

test('the first index whose bottom reaches a height: bisection agrees with a walk, gaps with nothing laid out included', () => {
  // The answer a walk from the start gives: the first index that reaches
  // or has nothing laid out, such that no index after it is passed over
  // although it reaches.
  const walk = (from, bottoms, y) => {
    for (let i = from; i < bottoms.length; i++) if (bottoms[i] === null || bottoms[i] >= y) return i;
    return bottoms.length;
  };
  const cases = [
    [[], 0, 10, 0],
    [[5], 0, 10, 1],
    [[15], 0, 10, 0],
    [[10, 20, 30, 40], 0, 10, 0],
    [[10, 20, 30, 40], 0, 25, 2],
    [[10, 20, 30, 40], 0, 40, 3],
    [[10, 20, 30, 40], 0, 41, 4],
    [[10, 20, 30, 40], 2, 5, 2],
    [[10, 20, 30, 40], 3, 35, 3],
    [[10, 20, 20, 20, 50], 0, 20, 1],
  ];
  for (const [bottoms, from, y, want] of cases) {
    assert.equal(firstReaching(from, bottoms.length, (i) => bottoms[i], y), want, `${JSON.stringify(bottoms)} from ${from} to ${y}`);
  }
  // With gaps, bisection may stop at a gap before the walk's answer, never
  // after the first index that reaches: a walk on from it finds them all.
  const rng = (() => { let x = 7; return () => { x = (x * 1103515245 + 12345) % 2147483648; return x / 2147483648; }; })();
  for (let round = 0; round < 500; round++) {
    const n = Math.floor(rng() * 40);
    let h = 0;
    const bottoms = Array.from({ length: n }, () => (rng() < 0.15 ? null : (h += Math.floor(rng() * 50))));
    const y = Math.floor(rng() * (h + 60));
    const got = firstReaching(0, n, (i) => bottoms[i], y);
    const firstReal = bottoms.findIndex((b) => b !== null && b >= y);
    assert.ok(got <= (firstReal < 0 ? n : firstReal), `${JSON.stringify(bottoms)} to ${y}: ${got}`);
    for (let i = 0; i < got; i++) assert.ok(bottoms[i] === null || bottoms[i] < y, `index ${i} reaches before ${got}`);
    if (!bottoms.includes(null)) assert.equal(got, walk(0, bottoms, y));
  }
});
