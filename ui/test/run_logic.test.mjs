import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  formatElapsed, sendButtonView, ackFromReply, normalizeQueueItem, queueMaxOf, queueItemLabel, itemsForChat,
  newMessageId, statusShowsFailure, refusalMessage, refusalWords, failedAfterCommitKey,
} from '../src/chat/run_logic.js';

test('elapsed time: minutes and seconds, hours from one hour on', () => {
  const cases = [[0, '00:00'], [999, '00:00'], [59000, '00:59'], [60000, '01:00'], [3599999, '59:59'],
    [3600000, '1:00:00'], [36061000, '10:01:01'], [-5000, '00:00'], [NaN, '00:00']];
  for (const [ms, want] of cases) assert.equal(formatElapsed(ms), want, String(ms));
});

test('send button looks', () => {
  const v = (o) => { const r = sendButtonView(o); return [r.look, r.key, r.params && `${r.params.q}/${r.params.max}`, r.disabled, r.submit, r.stopping]; };
  assert.deepEqual(v({ gate: true, busy: true }), ['gate', 'chat.login_required', undefined, true, false, false]);
  assert.deepEqual(v({}), ['send', 'chat.send', undefined, false, true, false]);
  assert.deepEqual(v({ content: true }), ['send', 'chat.send', undefined, false, true, false]);
  assert.deepEqual(v({ busy: true }), ['stop', 'chat.stop', undefined, false, false, false]);
  assert.deepEqual(v({ busy: true, cancelInFlight: true }), ['stop', 'chat.stopping', undefined, false, false, true]);
  assert.deepEqual(v({ busy: true, content: true, count: 1 }), ['queue', 'chat.queue_num', '1/5', false, false, false]);
  assert.deepEqual(v({ busy: true, content: true, count: 5, max: 5 }), ['queue', 'chat.queue_full_num', '5/5', true, false, false]);
  assert.deepEqual(v({ busy: true, content: true, count: 3, max: 3 }), ['queue', 'chat.queue_full_num', '3/3', true, false, false]);
});

test('a send reply becomes an acknowledgement only when it took, queued or refused the message', () => {
  const sent = { msg_id: 'm1', task_id: 't1', text: 'hi', attachments: [{ name: 'a' }] };
  assert.equal(ackFromReply({ ok: true }, sent), null);
  assert.equal(ackFromReply({}, sent), null, 'a timed-out command');
  assert.equal(ackFromReply(undefined, sent), null);
  assert.equal(ackFromReply([], sent), null);
  assert.deepEqual(ackFromReply({ ok: true, accepted: true, committed: true, phase: 'committed' }, sent), {
    type: 'send_ack', ok: true, accepted: true, queued: false, committed: true, phase: 'committed', msg_id: 'm1', task_id: 't1',
    text: 'hi', attachments: [{ name: 'a' }], error: '', detail: '',
  });
  const refused = ackFromReply({ ok: false, error: 'empty', msg_id: 'm2', task_id: 't2', text: '', attachments: [], committed: 'yes' }, sent);
  assert.deepEqual([refused.ok, refused.accepted, refused.committed, refused.msg_id, refused.task_id, refused.text, refused.attachments, refused.error],
    [false, false, false, 'm2', 't2', '', [], 'empty']);
  assert.equal(ackFromReply({ ok: false, error: 'task_lost', detail: 'task not found' }, sent).detail, 'task not found');
  assert.equal(ackFromReply({ ok: true, queued: true, msg_id: 5 }, { msg_id: 'm3' }).task_id, '');
  assert.equal(ackFromReply({ ok: true, queued: true, msg_id: 5 }, { msg_id: 'm3' }).msg_id, 'm3');
});

test('queue items, max and labels', () => {
  assert.deepEqual(normalizeQueueItem({ id: 7, msg_id: null, text: 'x', attachments: 'no', task_id: 't' }),
    { id: '7', msg_id: '', text: 'x', attachments: [], task_id: 't' });
  assert.deepEqual(normalizeQueueItem('junk'), { id: '', msg_id: '', text: '', attachments: [], task_id: '' });
  assert.deepEqual([queueMaxOf(undefined, 7), queueMaxOf(3, 7), queueMaxOf(0, 7), queueMaxOf('9', 7), queueMaxOf(NaN, 7)], [7, 3, 5, 5, 5]);
  const tr = (k) => `<${k}>`;
  const item = (text, attachments = []) => normalizeQueueItem({ text, attachments });
  assert.equal(queueItemLabel(item('  hi  '), tr), 'hi');
  assert.equal(queueItemLabel(item(' ', [{ name: 'a.png' }, { name: 'b.txt' }]), tr), 'a.png, b.txt');
  assert.equal(queueItemLabel(item('', [{ content_type: 'x' }]), tr), '<chat.attachment>');
  assert.equal(queueItemLabel(item(''), tr), '<misc.empty_short>');
  const items = ['a', '', 'b'].map((task_id, i) => normalizeQueueItem({ id: String(i), task_id }));
  assert.deepEqual(itemsForChat(items, 'a').map((i) => i.id), ['0', '1']);
});

test('message ids: the random UUID, else "mid-" with time and 8 random characters', () => {
  assert.equal(newMessageId({ randomUUID: () => 'u-1' }), 'u-1');
  const local = newMessageId(null, 1700000000000, () => 0.5);
  assert.equal(local, `mid-${(1700000000000).toString(36)}-iiiiiiii`);
  assert.match(newMessageId({ randomUUID: () => { throw new Error('insecure'); } }), /^mid-[0-9a-z]+-[0-9a-z]{8}$/);
});

test('a failed status draws its line, a cancelled one never', () => {
  for (const [t, want] of [['failed', true], ['Run FAILED', true], ['failed: cancelled', false], ['cancelled', false], ['succeeded', false], [null, false]]) {
    assert.equal(statusShowsFailure(t), want, String(t));
  }
});

test('a refused send reads as words: each code its sentence, the service\'s words only when they are words', () => {
  const cases = [
    // [code, detail] → [key, params]
    ['', '', 'status.send_rejected', undefined],
    ['task_lost', 'task not found', 'status.send_task_lost', undefined],
    ['unknown_chat', '', 'status.send_task_lost', undefined],
    ['workspace_missing', '/home/u/gone', 'status.send_workspace_missing', undefined],
    ['tunnel_not_ready', '', 'status.send_unreachable', undefined],
    ['tunnel_not_registered', '', 'status.send_unreachable', undefined],
    ['tunnel_timeout', '', 'status.send_unreachable', undefined],
    ['send_refused', 'attachment too large', 'status.send_refused', { detail: 'attachment too large' }],
    ['send_refused', '{"error":{"message":"quota exceeded"}}', 'status.send_refused', { detail: 'quota exceeded' }],
    ['send_refused', '{"detail":"Too many requests"}', 'status.send_refused', { detail: 'Too many requests' }],
    ['send_refused', '{"error":"rate_limited","code":429}', 'status.send_refused', { detail: 'rate_limited' }],
    ['send_refused', '{"error":{"code":7},"ok":false}', 'status.send_refused_plain', undefined],
    ['send_refused', '{"error":{"message":"cut sho', 'status.send_refused_plain', undefined],
    ['send_refused', '[1,2]', 'status.send_refused_plain', undefined],
    ['send_refused', '{"message":"{\\"nested\\":1}"}', 'status.send_refused_plain', undefined],
    ['send_refused', '<html><body>Bad Request</body></html>', 'status.send_refused_plain', undefined],
    ['send_refused', 'api.chat error status=400', 'status.send_refused_plain', undefined],
    ['send_refused', 'line one\nline two', 'status.send_refused_plain', undefined],
    ['send_refused', 'x'.repeat(201), 'status.send_refused_plain', undefined],
    ['send_refused', '', 'status.send_refused_plain', undefined],
    ['queue_full', '', 'status.send_returned', { reason: 'queue_full' }],
    ['bad_attachments', '', 'status.send_returned', { reason: 'attachment_invalid' }],
    ['send_cancelled', '', 'status.send_not_sent', undefined],
    ['some_new_code', '{"raw":"json"}', 'status.send_not_sent', undefined],
    ['disk full', '', 'status.send_not_sent', undefined],
  ];
  for (const [code, detail, key, params] of cases) {
    assert.deepEqual(refusalMessage(code, detail), { key, params }, JSON.stringify([code, detail]));
  }
  // Whatever the detail, what comes back to be shown holds no JSON.
  for (const detail of ['{"a":1}', '{"error":{"message":"{\\"b\\":2}"}}', '[{"c":3}]', ' {"d":4} ']) {
    assert.equal(refusalWords(detail), '', detail);
  }
});

test('a send that failed after it was stored reads as a sentence of the table, never its code', () => {
  const cases = [
    // [code the backend sent] → key ('' : the code's own sentence)
    ['tunnel_timeout', 'status.send_kept_no_answer'],
    ['send_failed', 'status.send_kept_failed'],
    ['', 'status.send_kept_failed'],
    ['unknown_chat', 'status.send_unknown_chat'],
    ['send_cancelled', 'status.send_kept_stopped'],
    ['disk full', 'status.send_kept_failed'],
    ['api.chat POST /api/v1/chat/tasks/t/messages: connection refused', 'status.send_kept_failed'],
    ['a_code_never_seen', 'status.send_kept_failed'],
    ['attachment_invalid', ''],
    ['queue_full', ''],
  ];
  for (const [code, key] of cases) assert.equal(failedAfterCommitKey(code), key, code);
  assert.equal(failedAfterCommitKey(undefined), 'status.send_kept_failed');
});
