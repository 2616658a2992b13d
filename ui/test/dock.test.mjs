// The terminal dock's pure rules: the input split, the byte encodings and
// the merge of a session description.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { inputPieces, base64ToBytes, bytesToBase64, mergedSession, badgeText, INPUT_MAX_BYTES } from '../src/dock/terminal_logic.js';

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
