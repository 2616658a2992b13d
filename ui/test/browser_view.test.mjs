// The live browser view's pure rules: the address a typed text stands for,
// the page point under the pointer (letter-box included), the modifier bits
// of a key, the page size limits and the status texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  addressUrl, hostOf, mapPointer, letterBox, modifierBits, keyCommand, textCommand, composesText, isPasteKey, isDeliverableKey, clampSize, pixelRatio, followFromStored, statusTexts, isBase64Text,
} from '../src/dock/browser_logic.js';

test('the address rule: a scheme goes as typed, bare hosts get https, loopback hosts http', () => {
  const cases = [
    ['example.org/x', 'https://example.org/x'],
    ['127.0.0.1:8080', 'http://127.0.0.1:8080'],
    ['localhost/x', 'http://localhost/x'],
    ['//h', 'https://h'],
    ['localhost:3000', 'http://localhost:3000'],
    ['localhost:3000/a?b#c', 'http://localhost:3000/a?b#c'],
    ['LOCALHOST', 'http://LOCALHOST'],
    ['127.5.6.7/p', 'http://127.5.6.7/p'],
    ['0.0.0.0:9', 'http://0.0.0.0:9'],
    ['[::1]:8080/x', 'http://[::1]:8080/x'],
    ['user@localhost:81', 'http://user@localhost:81'],
    ['a@b@127.0.0.1', 'http://a@b@127.0.0.1'],
    ['example.org:8443', 'https://example.org:8443'],
    ['128.0.0.1', 'https://128.0.0.1'],
    ['localhost.example.org', 'https://localhost.example.org'],
    ['http://example.org', 'http://example.org'],
    ['about:blank', 'about:blank'],
    ['data:text/html,hi', 'data:text/html,hi'],
    ['mailto:x@y', 'mailto:x@y'],
    ['  https://a.b/c  ', 'https://a.b/c'],
    ['', ''],
    ['   ', ''],
  ];
  for (const [typed, want] of cases) assert.equal(addressUrl(typed), want, JSON.stringify(typed));
  assert.deepEqual(['a.b/c?d', 'u@h:1', '[fe80::1]:2', 'h#x'].map(hostOf), ['a.b', 'h', 'fe80::1', 'h']);
});

test('pointer mapping: centre to centre, the letter-box margin to the nearest edge, the box and backing ratio', () => {
  // A 1000 x 400 canvas box showing a 1280 x 720 frame of a 1280 x 720 page:
  // scale 400/720, the picture 711 wide, 144.4 px of margin either side.
  const base = {
    box: { left: 10, top: 20, width: 1000, height: 400 }, backing: { width: 1000, height: 400 },
    frame: { width: 1280, height: 720 }, stateView: { width: 1280, height: 720 }, pageView: { width: 1280, height: 720 },
  };
  const at = (x, y, over = {}) => mapPointer({ ...base, ...over, clientX: x, clientY: y });
  const cases = [
    ['centre', at(510, 220), { x: 640, y: 360 }],
    ['left margin', at(20, 220), { x: 0, y: 360 }],
    ['right margin', at(1005, 220), { x: 1279, y: 360 }],
    ['top-left corner outside', at(0, 0), { x: 0, y: 0 }],
    ['below the box', at(510, 900), { x: 640, y: 719 }],
    // The page is twice the frame (a device pixel ratio of 2 in the page).
    ['centre of a larger page', at(510, 220, { pageView: { width: 2560, height: 1440 } }), { x: 1280, y: 720 }],
    // A backing store of twice the box (the window's pixel ratio 2).
    ['hi-dpi backing', at(510, 220, { backing: { width: 2000, height: 800 } }), { x: 640, y: 360 }],
    // Tall canvas: the margin is above and below.
    ['tall, top margin', at(60, 25, { box: { left: 10, top: 20, width: 100, height: 800 }, backing: { width: 100, height: 800 } }), { x: 640, y: 0 }],
    // Before the first frame the state's viewport (or 1600 x 900) is used.
    ['no frame', at(510, 220, { frame: { width: 0, height: 0 }, pageView: { width: 0, height: 0 } }), { x: 640, y: 360 }],
    ['nothing known', at(510, 220, { frame: null, pageView: null, stateView: null }), { x: 800, y: 450 }],
    ['box too small', at(10, 20, { box: { left: 10, top: 20, width: 1, height: 400 } }), null],
  ];
  for (const [name, got, want] of cases) assert.deepEqual(got, want, name);
  const lb = letterBox(1000, 400, 1280, 720);
  assert.ok(Math.abs(lb.dx - (1000 - 1280 * 400 / 720) / 2) < 1e-9 && lb.dy === 0);
});

test('keys: modifier bits, the typed text, the paste key', () => {
  const ev = (key, mods = {}) => ({ key, altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, ...mods });
  assert.deepEqual(keyCommand(ev('a')), { type: 'browser_key', key: 'a', text: 'a', modifiers: 0, event: 'press' });
  assert.deepEqual(keyCommand(ev('Tab', { shiftKey: true })), { type: 'browser_key', key: 'Tab', text: '', modifiers: 8, event: 'press' });
  const bits = [[{ altKey: true }, 1], [{ ctrlKey: true }, 2], [{ metaKey: true }, 4], [{ shiftKey: true }, 8],
    [{ altKey: true, ctrlKey: true, metaKey: true, shiftKey: true }, 15], [{}, 0]];
  for (const [mods, want] of bits) assert.equal(modifierBits(ev('x', mods)), want, JSON.stringify(mods));
  assert.deepEqual(['Я', '😀', 'Enter', ' ', ''].map((k) => keyCommand(ev(k)).text), ['Я', '😀', '', ' ', '']);
  // Only what the live input can deliver goes out: modifiers alone, function keys and dead keys stay here.
  const keys = ['a', 'Я', ' ', 'Enter', 'Tab', 'Escape', 'ArrowUp', 'End', 'PageUp', 'PageDown', 'Shift', 'Control', 'Alt', 'Meta', 'F5', 'Dead', 'CapsLock', 'Unidentified', ''];
  assert.deepEqual(keys.filter(isDeliverableKey), ['a', 'Я', ' ', 'Enter', 'Tab', 'Escape', 'ArrowUp', 'End', 'PageUp', 'PageDown']);
  assert.deepEqual([ev('v', { ctrlKey: true }), ev('V', { metaKey: true, shiftKey: true }), ev('v'), ev('v', { ctrlKey: true, altKey: true })].map(isPasteKey),
    [true, true, false, false]);
});

test('keys: shortcuts on other layouts, AltGr, compositions and the text the field took in', () => {
  const ev = (key, code, mods = {}, altGraph = false) => ({
    key, code, altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, getModifierState: (m) => m === 'AltGraph' && altGraph, ...mods,
  });
  const cases = [
    ['Ctrl+ф is Ctrl+A', ev('ф', 'KeyA', { ctrlKey: true }), { key: 'a', text: 'a', modifiers: 2 }],
    ['Command+Shift+Я is Command+Shift+Z', ev('Я', 'KeyZ', { metaKey: true, shiftKey: true }), { key: 'Z', text: 'Z', modifiers: 12 }],
    ['Ctrl+a stays', ev('a', 'KeyA', { ctrlKey: true }), { key: 'a', text: 'a', modifiers: 2 }],
    ['ф alone types ф', ev('ф', 'KeyA'), { key: 'ф', text: 'ф', modifiers: 0 }],
    ['Alt+ф is no shortcut', ev('ф', 'KeyA', { altKey: true }), { key: 'ф', text: 'ф', modifiers: 1 }],
    ['Ctrl+; keeps its key', ev(';', 'Semicolon', { ctrlKey: true }), { key: ';', text: ';', modifiers: 2 }],
    ['AltGr reported as Ctrl+Alt types @', ev('@', 'KeyQ', { ctrlKey: true, altKey: true }, true), { key: '@', text: '@', modifiers: 0 }],
    ['Ctrl+Shift+ArrowLeft', ev('ArrowLeft', 'ArrowLeft', { ctrlKey: true, shiftKey: true }), { key: 'ArrowLeft', text: '', modifiers: 10 }],
  ];
  for (const [name, e, want] of cases) assert.deepEqual(keyCommand(e), { type: 'browser_key', ...want, event: 'press' }, name);
  const composing = [
    [{ key: 'Dead' }, true], [{ key: 'Process' }, true], [{ key: 'a', keyCode: 229 }, true], [{ key: 'Enter', isComposing: true }, true],
    [{ key: 'Unidentified' }, true], [{ key: 'a', keyCode: 65 }, false], [{ key: 'Enter', keyCode: 13 }, false], [{ key: 'Shift' }, false],
  ];
  for (const [e, want] of composing) assert.equal(composesText(e), want, JSON.stringify(e));
  assert.deepEqual(textCommand('Ünï ж 日本'), { type: 'browser_key', key: 'InsertText', text: 'Ünï ж 日本', modifiers: 0, event: 'press' });
});

test('page size: rounded, defaults for what is not a number, clamped', () => {
  const cases = [
    [[5000, 700], { width: 3840, height: 700 }],
    [[100, 100], { width: 320, height: 240 }],
    [[1280.6, 720.4], { width: 1281, height: 720 }],
    [['800', '600'], { width: 800, height: 600 }],
    [['x', undefined], { width: 1280, height: 720 }],
    [['', null], { width: 1280, height: 720 }],
    [[1920, 9999], { width: 1920, height: 2400 }],
  ];
  for (const [[w, h], want] of cases) assert.deepEqual(clampSize(w, h), want, JSON.stringify([w, h]));
  assert.deepEqual([2, 0, -1, NaN, undefined, 1.5].map(pixelRatio), [2, 1, 1, 1, 1, 1.5]);
  assert.deepEqual(['0', '1', null, '', 'off'].map(followFromStored), [false, true, true, true, true]);
});

test('status texts of the overlay and the bar', () => {
  const tr = (k) => `<${k}>`;
  const cases = [
    [{ status: 'loading', message: 'Starting Chromium…' }, { overlay: 'Starting Chromium…', bar: 'Starting Chromium…' }],
    [{ status: 'loading', message: '' }, { overlay: '<browser.starting>', bar: '<browser.starting>' }],
    [{ status: 'reconnecting' }, { overlay: '<browser.reconnecting>', bar: '<browser.reconnecting>' }],
    [{ status: 'error', message: 7 }, { overlay: '<browser.error>', bar: '<browser.error>' }],
    [{ status: 'ready', hasFrame: false, url: 'about:blank' }, { overlay: '<browser.initial>', bar: '' }],
    [{ status: 'ready', hasFrame: true, url: 'http://h/' }, { overlay: null, bar: 'http://h/' }],
  ];
  for (const [input, want] of cases) assert.deepEqual(statusTexts(input, tr), want, JSON.stringify(input));
});

test('frame text: only base64 becomes a data URL', () => {
  const cases = [['/9j/4AAQ', true], ['bm90IGEganBlZw==', true], ['YQ==', true], ['%%%', false], ['abc', false], ['ab=c', false], ['', false],
    ['/9j/ 4AA', false], [7, false], [null, false],
    [`${'A'.repeat(4000)}`, true], [`%${'A'.repeat(3999)}`, false], [`${'A'.repeat(3998)}=A`, false], [`${'A'.repeat(3998)}==`, true]];
  for (const [v, want] of cases) assert.equal(isBase64Text(v), want, JSON.stringify(v));
});
