import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeResampler } from '../src/stt/resampler.js';
import { withTranscript, lateTranscriptApplies } from '../src/stt/transcript.js';
import { progressPercent, confirmHtml, progressHtml, escapeHtml, sizeHintText } from '../src/stt/views.js';
import { DICT } from '../src/i18n/table.js';
import { translate } from '../src/i18n/i18n.js';
import { pressAction, parseEvent, transcriptOf, errorMessageOf, micAllowed, transition } from '../src/stt/machine.js';

const block = (n, f = (i) => i) => Float32Array.from({ length: n }, (_, i) => f(i));

test('the resampler passes 16 kHz through and turns 4096 frames of 48 kHz and 44.1 kHz into the 16 kHz counts', () => {
  const same = makeResampler(16000, 16000);
  const b = block(4096);
  assert.equal(same(b), b);
  for (const [rate, counts] of [[48000, [1365, 1366]], [44100, [1486, 1487]]]) {
    const r = makeResampler(rate, 16000);
    const seen = new Set();
    let total = 0;
    for (let n = 0; n < 40; n += 1) {
      const out = r(block(4096));
      seen.add(out.length);
      total += out.length;
    }
    assert.deepEqual([...seen].sort(), counts, `${rate}`);
    // Nothing piles up over many blocks: the output keeps pace with the
    // input within the per-block phase restart (under one sample a block).
    assert.ok(Math.abs(total - (40 * 4096 * 16000) / rate) < 40, `${rate}: ${total}`);
  }
});

test('the resampler interpolates between neighbours and holds over what it cannot use', () => {
  const r = makeResampler(48000, 16000);
  // A ramp: every third sample of it.
  assert.deepEqual([...r(block(7))], [0, 3]);
  // Held: sample 6 of the first block comes first in the second, 9 in the third.
  assert.deepEqual([...r(block(3, (i) => 7 + i))], [6]);
  assert.deepEqual([...r(block(2, (i) => 10 + i))], [9]);
  const up = makeResampler(8000, 16000);
  assert.deepEqual([...up(Float32Array.from([0, 1, 3]))], [0, 0.5, 1, 2, 3, 3]);
  const odd = makeResampler(44100, 16000);
  const out = odd(block(10, (i) => i * 2));
  assert.equal(out.length, 3);
  assert.ok(Math.abs(out[1] - 2 * 2.75625) < 1e-5);
});

test('the tail rule puts each transcript after the text the dictation began with', () => {
  const cases = [
    ['A', 'B', 'A B'], ['A', 'C', 'A C'], ['A', '', 'A'], ['', 'B', 'B'], ['', '', ''],
    ['A', undefined, 'A'], [undefined, 'B', 'B'], ['line one\n', 'B', 'line one\n B'],
  ];
  for (const [base, text, want] of cases) assert.equal(withTranscript(base, text), want, `${base}|${text}`);
  // Typed text is not the base: the next transcript replaces it.
  assert.equal(withTranscript('A', 'C'), 'A C');
  assert.equal(lateTranscriptApplies('A low', 'A low'), true);
  assert.equal(lateTranscriptApplies('A low mine', 'A low'), false);
});

test('the progress percentage is rounded and held within 0 and 100', () => {
  const cases = [[33.6, 34], [150, 100], [undefined, 0], [null, 0], [-5, 0], ['50', 0], [Number.NaN, 0], [Infinity, 0], [99.5, 100], [0.4, 0]];
  for (const [v, want] of cases) assert.equal(progressPercent(v), want, String(v));
  const t = (k) => `<${k}>`;
  const html = progressHtml(t, 33.6);
  assert.match(html, /width: 34%/);
  assert.match(html, /voice-progress-label">34%</);
  assert.match(html, /&lt;voice.loading_model&gt;/);
});

test('the download question escapes its texts and falls back to the default size', () => {
  // Keys read as themselves but the units, which the size hint takes from the table.
  const t = (k) => (k.startsWith('units.') ? DICT.en[k] : k);
  assert.match(confirmHtml(t, '~225 MB (model.int8.onnx)'), /voice-modal-detail">~225 MB \(model.int8.onnx\)\. voice.model_detail</);
  assert.match(confirmHtml(t, undefined), /voice-modal-detail">~225 MB\. voice.model_detail</);
  assert.match(confirmHtml(t, 42), /~225 MB\./);
  assert.doesNotMatch(confirmHtml(t, '<img src=x onerror=alert(1)>'), /<img/);
  assert.equal(escapeHtml(`a&<>"'`), 'a&amp;&lt;&gt;&quot;&#39;');
});

test('the model size reads in the page language, the file name kept', () => {
  const ru = (k, p) => translate(DICT, 'ru', k, p);
  for (const [hint, want] of [['~225 MB (model.int8.onnx)', '~225 МБ (model.int8.onnx)'], ['1.2 GB', '1.2 ГБ'], ['900 KiB', '900 КБ'], [undefined, '~225 МБ'], ['MBA 5 MB', 'MBA 5 МБ']]) {
    assert.equal(sizeHintText(ru, hint), want, String(hint));
  }
  assert.match(confirmHtml(ru, '~225 MB'), /~225 МБ\. Модель сохраняется/);
});

test('a press starts, stops once the microphone is live, and cancels before', () => {
  assert.equal(pressAction({ recording: false, streamLive: false }), 'start');
  assert.equal(pressAction({ recording: true, streamLive: false }), 'cancel');
  assert.equal(pressAction({ recording: true, streamLive: true }), 'stop');
});

test('events: what is not JSON, not an object or of another type is ignored', () => {
  for (const bad of ['', 'nope', '[1]', 'null', '"partial"', '{"type":"surprise"}', '{"text":"x"}']) assert.equal(parseEvent(bad), null, bad);
  assert.deepEqual(parseEvent('{"type":"partial","text":"hi"}'), { type: 'partial', text: 'hi' });
  assert.equal(transcriptOf({ type: 'partial' }), '');
  assert.equal(transcriptOf({ type: 'partial', text: 5 }), '');
  assert.equal(transcriptOf({ type: 'final', text: '' }), '');
  assert.equal(transcriptOf({ type: 'final' }), null);
  assert.equal(errorMessageOf({ type: 'error' }), '');
  assert.equal(errorMessageOf({ type: 'error', message: 'boom' }), 'boom');
});

test('the microphone is asked for only in a secure context, with a backend address, or on a local host', () => {
  const cases = [
    [{ secure: true, backendBase: '', hostname: 'example.test' }, true],
    [{ secure: false, backendBase: 'http://127.0.0.1:5', hostname: 'example.test' }, true],
    [{ secure: false, backendBase: '', hostname: 'localhost' }, true],
    [{ secure: false, backendBase: '', hostname: '127.0.0.1' }, true],
    [{ secure: false, backendBase: '', hostname: 'plimo.localhost' }, true],
    [{ secure: false, backendBase: '', hostname: 'plimo.test' }, false],
    [{ secure: false, backendBase: '', hostname: '' }, false],
  ];
  for (const [input, want] of cases) assert.equal(micAllowed(input), want, JSON.stringify(input));
});

test('the phases follow the dictation from the press to idle', () => {
  const walk = (inputs) => inputs.reduce((p, i) => transition(p, i), 'idle');
  const cases = [
    [['press', 'present', 'ready', 'mic_granted'], 'listening'],
    [['press', 'present', 'ready', 'mic_granted', 'press'], 'idle'],
    [['press', 'absent'], 'confirming'],
    [['press', 'absent', 'download', 'progress', 'progress'], 'preparing'],
    [['press', 'absent', 'download', 'press'], 'idle'],
    [['press', 'absent', 'escape'], 'idle'],
    [['press', 'absent', 'close'], 'idle'],
    [['press', 'open_failed'], 'idle'],
    [['press', 'present', 'error'], 'idle'],
    [['press', 'present', 'ready', 'mic_failed'], 'idle'],
    [['press', 'present', 'ready', 'press'], 'idle'],
    [['press', 'present', 'ready', 'mic_granted', 'partial'], 'listening'],
    [['secure_refused'], 'idle'],
    [['escape'], 'idle'],
  ];
  for (const [inputs, want] of cases) assert.equal(walk(inputs), want, inputs.join(' '));
});
