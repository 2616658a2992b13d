// The text rules of a live reply: joining answer pieces, handing reasoning
// on, squaring the final bubble with the stream, and the typewriter's pace.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  mergeDelta, lastParagraph, chooseText, joinHandedOn, reconcileFinal, finalTextOf, typeSpeed, typeStep,
} from '../src/chat/stream_text.js';

const fold = (pieces) => pieces.reduce((acc, p) => mergeDelta(acc, p), '');

test('answer pieces join once, whatever the backend repeats', () => {
  const cases = [
    [['Hel', 'Hello', 'Hello world'], 'Hello world'],
    [['Hello', ' world', ' world'], 'Hello world'],
    [['Hello world', 'Hello world'], 'Hello world'],
    [['Hello world', 'Hello'], 'Hello world'],
    [['First part.\n\nSecond paragraph', '\n\n', 'Second paragraph'], 'First part.\n\nSecond paragraph\n\n'],
    [['Intro\n\nThe answer.', 'The answer.'], 'Intro\n\nThe answer.'],
    [['ab', 'cd', 'ef'], 'abcdef'],
    [['', 'x'], 'x'],
  ];
  for (const [pieces, want] of cases) assert.equal(fold(pieces), want, JSON.stringify(pieces));
  // A paragraph shorter than 6 characters is not taken for a repeat.
  assert.equal(mergeDelta('Intro\n\nYes.', 'Yes.!'), 'Intro\n\nYes.Yes.!');
  assert.equal(lastParagraph('a\n\nb c \n\n'), 'b c');
});

test('the stream and a live bubble: the one that extends the other wins', () => {
  assert.equal(chooseText('Hello world', 'Hello'), 'Hello world');
  assert.equal(chooseText('Hello', 'Hello world'), 'Hello world');
  assert.equal(chooseText('abc', 'xyz'), 'abc');
  assert.equal(chooseText('abc', 'wxyz'), 'wxyz');
});

test('handed-on reasoning joins the current block with the overlap written once', () => {
  assert.equal(joinHandedOn('the plan', 'the plan is set'), 'the plan is set');
  assert.equal(joinHandedOn('so we look at', 'look at the file'), 'so we look at the file');
  assert.equal(joinHandedOn('abc', 'xyz'), 'abcxyz');
  assert.equal(joinHandedOn('abc', ''), 'abc');
});

test('the final bubble is drawn as sent unless the stream ran ahead of it', () => {
  const bubble = (text) => ({ type: 'ai', content: text, contentSegments: [{ afterToolCallId: null, text, order: 0 }] });
  const cases = [
    // [final text, streamed, drawn text]
    ['Hello world', 'Hello', 'Hello world'],
    ['Hello', 'Hello world', 'Hello world'],
    ['Hi', 'Hello world', 'Hello world'],
    ['Completely other', 'Hello world, longer text', 'Completely other'],
    ['Hello', 'HelloHello', 'Hello'],
    ['anything', '', 'anything'],
  ];
  for (const [final, streamed, want] of cases) {
    const out = reconcileFinal(bubble(final), streamed);
    assert.equal(finalTextOf(out), want, `${final} / ${streamed}`);
  }
  const bare = reconcileFinal({ type: 'ai', content: 'He' }, 'Hello there');
  assert.deepEqual(bare.contentSegments, [{ afterToolCallId: null, text: 'Hello there', order: 0 }]);
  assert.equal(bare.content, 'Hello there');
});

test('the typewriter follows the backlog and flushes a short rest once done', () => {
  assert.equal(typeSpeed(1000, false), 3000);
  assert.equal(typeSpeed(60, false), 280);
  assert.equal(typeSpeed(1000, true), 3200);
  const target = 'x'.repeat(1000);
  // 3000 characters a second: 48 in a 16 ms frame.
  assert.equal(typeStep('', target, false, 16).length, 48);
  // Frames are capped at 50 ms.
  assert.equal(typeStep('', target, false, 5000).length, 150);
  assert.equal(typeStep('x'.repeat(980), target, true, 16), target);
  assert.equal(typeStep('abX', 'abcdef', false, 16).startsWith('abc'), true);
  // A surrogate pair is never split.
  const emoji = `${'a'.repeat(10)}😀tail`;
  for (let n = 1; n < emoji.length; n += 1) {
    const out = typeStep(emoji.slice(0, n), emoji, false, 1);
    assert.ok(!/[\uD800-\uDBFF]$/.test(out), out);
  }
});
