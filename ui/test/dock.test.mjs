// The terminal dock's pure rules: the input split, the byte encodings, the
// output queue and the merge of a session description.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { inputPieces, base64ToBytes, bytesToBase64, mergedSession, badgeText, INPUT_MAX_BYTES, OutputQueue } from '../src/dock/terminal_logic.js';

const decode = (pieces) => Buffer.concat(pieces.map((p) => Buffer.from(p, 'base64')));

test('input goes out in pieces of at most 65536 bytes, in order, never splitting a character', () => {
  const cases = [
    ['', 0],
    ['ls\r', 1],
    ['a'.repeat(INPUT_MAX_BYTES), 1],
    ['a'.repeat(INPUT_MAX_BYTES + 1), 2],
    ['line of text\r'.repeat(15385), 4], // 200,005 bytes
    ['a' + 'я'.repeat(40000), 2], // two-byte characters across the cut
    ['😀'.repeat(50000), 4],
  ];
  for (const [text, n] of cases) {
    const pieces = inputPieces(text);
    assert.equal(pieces.length, n, `${text.length} characters`);
    for (const p of pieces) {
      const bytes = Buffer.from(p, 'base64');
      assert.ok(bytes.length <= INPUT_MAX_BYTES && bytes.length > 0);
      assert.equal(Buffer.from(bytes.toString('utf8')).equals(bytes), true, 'each piece is whole UTF-8');
    }
    assert.equal(decode(pieces).toString('utf8'), text);
  }
});

test('base64 both ways; invalid text is null', () => {
  const bytes = new Uint8Array(100000).map((_, i) => (i * 7) & 255);
  assert.deepEqual(base64ToBytes(bytesToBase64(bytes)), bytes);
  assert.equal(base64ToBytes('%%%'), null);
  assert.deepEqual(base64ToBytes(''), new Uint8Array(0));
  assert.deepEqual(base64ToBytes(7), new Uint8Array(0));
});

// Chunks of distinct bytes, so that order and loss show in the joined output.
const chunks = (sizes) => {
  let k = 0;
  return sizes.map((n) => new Uint8Array(n).map(() => (k += 1) & 255));
};
const joined = (list) => Buffer.concat(list.map((c) => Buffer.from(c)));
const takeAll = (q) => {
  const out = [];
  for (let piece = q.take(); piece; piece = q.take()) out.push(piece);
  return out;
};

test('the output queue hands out every byte in order, in pieces of at most its size', () => {
  const cases = [
    [[1], 1],
    [[1000, 1000, 1000, 1000, 1000], 1], // joined: 5000 bytes fit one piece of 8192
    [Array(100).fill(900), 12],
    [[8192], 1],
    [[8193], 2],
    [[30000, 5, 5, 20000], 7],
    [[100, 40000, 100], 6], // the rest of a cut chunk joins the next one
  ];
  for (const [sizes, count] of cases) {
    const q = new OutputQueue(1 << 30, 8192);
    const input = chunks(sizes);
    for (const c of input) q.push(c);
    const pieces = takeAll(q);
    assert.ok(pieces.every((p) => p.length > 0 && p.length <= 8192), JSON.stringify(sizes));
    assert.equal(pieces.length, count, JSON.stringify(sizes));
    assert.ok(joined(pieces).equals(joined(input)), JSON.stringify(sizes));
    assert.equal(q.bytes, 0);
    assert.equal(q.empty, true);
    assert.equal(q.dropped, 0);
  }
  // Taking while chunks arrive keeps the order too, across compactions.
  const q = new OutputQueue(1 << 30, 4096);
  const input = chunks(Array.from({ length: 5000 }, (_, i) => 1 + ((i * 37) % 3000)));
  const out = [];
  input.forEach((c, i) => {
    q.push(c);
    if (i % 3 === 0) out.push(q.take());
  });
  out.push(...takeAll(q));
  assert.ok(joined(out).equals(joined(input)));
});

test('a full output queue drops its oldest chunks and keeps the newest', () => {
  const q = new OutputQueue(10000, 4096);
  const input = chunks([3000, 3000, 3000, 3000, 3000, 500]);
  for (const c of input) q.push(c);
  assert.equal(q.dropped, 6000);
  assert.equal(q.bytes, 9500);
  assert.ok(joined(takeAll(q)).equals(joined(input.slice(2))));
  // One chunk above the bound is kept whole: it is the newest output.
  const big = chunks([50000])[0];
  q.push(big);
  assert.ok(joined(takeAll(q)).equals(Buffer.from(big)));
  // Clearing forgets what waits; what comes after is handed out.
  q.push(chunks([10])[0]);
  q.clear();
  assert.equal(q.take(), null);
  q.push(big.subarray(0, 3));
  assert.ok(Buffer.from(q.take()).equals(Buffer.from(big.subarray(0, 3))));
});

test('merging a session description', () => {
  const fresh = mergedSession(null, { session_id: 's' }, 's', 'w');
  assert.deepEqual(fresh, { title: 's', running: true, exit_code: null, seq: 0, unread: false, workspace_id: 'w' });
  const old = { title: 'bash', running: false, exit_code: 2, seq: 9, unread: true, workspace_id: 'w1' };
  const cases = [
    [{}, old],
    [{ title: '  ', running: 'yes', exit_code: 'x', seq: null }, old],
    [{ title: 'sh', running: true, exit_code: 0, seq: 10, workspace_id: ' w2 ' }, { ...old, title: 'sh', running: true, exit_code: 0, seq: 10, workspace_id: 'w2' }],
  ];
  for (const [desc, want] of cases) assert.deepEqual(mergedSession(old, desc, 's', 'w'), want, JSON.stringify(desc));
  assert.equal(mergedSession({ ...old, running: true }, {}, 's', 'w').running, true);
  assert.deepEqual([badgeText(1), badgeText(99), badgeText(100)], ['1', '99', '99+']);
});

test('a terminal title named by the backend is in the page language; any other stays as given', async () => {
  const { terminalTitleText } = await import('../src/dock/terminal_logic.js');
  const t = (key) => ({ 'terminal.terminal': 'Терминал' }[key] ?? key);
  const cases = [
    ['Terminal 1a2b', 't_1a2b3c4d', 'Терминал 1a2b'],
    ['  Terminal 1a2b ', 't_1a2b3c4d', 'Терминал 1a2b'],
    ['SSH-вход', 't_1', 'SSH-вход'],
    ['Terminal of mine', 't_1', 'Terminal of mine'],
    ['', 't_9f8e', 't_9f8e'],
    [undefined, 't_9f8e', 't_9f8e'],
  ];
  for (const [title, id, want] of cases) assert.equal(terminalTitleText(title, id, t), want, String(title));
});

test('the exit suffix and mark leave the output whatever the chunks; other output passes whole', async () => {
  const { ExitMarkFilter } = await import('../src/dock/terminal_logic.js');
  const enc = (s) => new TextEncoder().encode(s);
  const dec = (b) => new TextDecoder().decode(b);
  const run = (raw, step) => {
    const f = new ExitMarkFilter();
    let out = '';
    for (let i = 0; i < raw.length; i += step) out += dec(f.push(enc(raw.slice(i, i + step))));
    return out + dec(f.flush());
  };
  const suffix = `; printf '\\n__VYN_EXIT_0123456789ab__%s__\\n' "$?"`;
  const cases = [
    // As bash shows a command typed at once: the echo, the output, the mark, the prompt.
    [`ls /x${suffix}\r\n\x1b[?2004l\rls: cannot access\r\n\r\n__VYN_EXIT_0123456789ab__2__\r\n\x1b[?2004h$ `,
      'ls /x\r\n\x1b[?2004l\rls: cannot access\r\n\x1b[?2004h$ '],
    // Output without a last line end: the prompt follows it, as in any terminal.
    [`printf abc${suffix}\r\nabc\r\n__VYN_EXIT_00000000000f__0__\r\n$ `, 'printf abc\r\nabc$ '],
    // Typed a key at a time, readline wraps the line with " \r".
    [`echo hi; printf '\\n__VYN_EX \rIT_0123456789ab__%s__\\n' "$?"\r\nhi\r\n\r\n__VYN_EXIT_0123456789ab__0__\r\n`, 'echo hi\r\nhi\r\n'],
    // What only looks like one stays.
    ['a_b; c __VYN_EXIT_short__0__\r\n; printf x\r\n', 'a_b; c __VYN_EXIT_short__0__\r\n; printf x\r\n'],
    ['héllo ✓ wörld\r\n', 'héllo ✓ wörld\r\n'],
  ];
  for (const [raw, want] of cases) {
    for (const step of [1, 2, 3, 5, 8, 13, 64, raw.length]) assert.equal(run(raw, step), want, `${JSON.stringify(raw)} by ${step}`);
  }
  // A chunk without "_" or ";" is handed on as it came.
  const f = new ExitMarkFilter();
  const plain = enc('plain output\r\n$ ');
  assert.equal(f.push(plain), plain);
});
