// The shape of a reply: its timeline, activity groups, keys and labels.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  buildTimeline, groupActivity, liveActivityIndex, structureKey, formatDuration, subagentLabel, subagentStatusText, permissionDescription, previewLines,
} from '../src/chat/timeline.js';
import { takeOutMath, restoreSources, putBackMathHtml } from '../src/chat/math_text.js';

const t = (key, params) => (params ? `${key}${JSON.stringify(params)}` : key);

const bubble = {
  type: 'ai',
  thinking: [{ content: 'plan', order: 0, closed: true }, { content: ' ', order: 1 }, { content: 'check', order: 2, afterToolCallId: 't1' }],
  toolCalls: [{ toolCallId: 't1', toolName: 'LS', status: 'Завершено', order: 1 }],
  contentSegments: [{ text: 'answer', order: 3, afterToolCallId: 't1' }, { text: 'late', order: 4, afterToolCallId: 'gone' }],
};

test('the timeline is sorted by order with its keys, target and final text', () => {
  const entries = buildTimeline(bubble);
  assert.deepEqual(entries.map((e) => e.key), ['thinking-0-root', 'tool-t1', 'thinking-1-t1', 'text-0-t1', 'text-orphan-1']);
  assert.equal(entries.find((e) => e.isTarget).key, 'thinking-1-t1');
  assert.deepEqual(entries.filter((e) => e.final).map((e) => e.key), ['text-orphan-1']);
  const groups = groupActivity(entries);
  assert.deepEqual(groups.map((g) => g.kind), ['activity', 'text', 'text']);
  assert.equal(groups[0].key, 'activity-0-thinking-0-root');
  assert.equal(liveActivityIndex(groups, true), -1);
  assert.equal(liveActivityIndex(groupActivity(buildTimeline({ ...bubble, contentSegments: [] })), true), 0);
});

test('a bubble with only blank segments shows its content; wrong types draw nothing', () => {
  const entries = buildTimeline({ content: 'just this', contentSegments: [{ text: '  ' }], toolCalls: [{ toolCallId: 'a' }] });
  assert.deepEqual(entries.filter((e) => e.kind === 'text').map((e) => [e.key, e.text]), [['text-0-a', 'just this']]);
  for (const bad of [null, {}, { thinking: 'x', toolCalls: 5, contentSegments: {}, subagents: [1, 'x', null] }, { content: 7 }]) {
    assert.deepEqual(buildTimeline(bad), []);
  }
});

test('errors of tools and sub-agents mark their section', () => {
  const isErr = (s) => /ошибка|fail/i.test(s);
  const g = groupActivity(buildTimeline({ toolCalls: [{ toolCallId: 'a', status: 'Ошибка' }] }), isErr);
  assert.equal(g[0].hasError, true);
  const s = groupActivity(buildTimeline({ subagents: [{ childRunId: 'c', status: 'Cancelled' }] }), isErr);
  assert.equal(s[0].hasError, true);
});

test('the structure key ignores text and sees everything else', () => {
  const key = (b) => structureKey(b, buildTimeline(b));
  const a = { ...bubble, contentSegments: [{ text: 'one', afterToolCallId: 't1' }] };
  assert.equal(key(a), key({ ...a, contentSegments: [{ text: 'one two', afterToolCallId: 't1' }], content: 'x' }));
  assert.notEqual(key(a), key({ ...a, toolCalls: [{ ...a.toolCalls[0], status: 'Ошибка' }] }));
  assert.notEqual(key(a), key({ ...a, pendingPermissions: [{ permissionRequestId: 'p' }] }));
  assert.notEqual(key(a), key({ ...a, isDone: true }));
});

test('durations, labels, preview lines and permission texts', () => {
  assert.deepEqual([400, 1500, 59400, 60000, 125000, 119600].map(formatDuration), ['0.4s', '2s', '59s', '1m', '2m 5s', '2m']);
  assert.equal(subagentLabel({ promptPreview: 'x'.repeat(81) }, t), `${'x'.repeat(77)}…`);
  assert.equal(subagentLabel({ prompt: '  short ' }, t), 'short');
  assert.equal(subagentLabel({ profile: 'Full' }, t), 'subagent.title');
  assert.equal(subagentLabel({ profile: 'explore' }, t), 'explore');
  const lines = previewLines(buildTimeline({ thinking: [{ content: 'a' }], subagents: [{ profile: 'explore' }] }), { t, toolLine: () => '' });
  assert.deepEqual(lines, ['msg.thinking', '◆ msg.subagent_label{"label":"explore"} (status.running)']);
  // A sub-agent's status word is the page's text; an unknown one stays as given.
  const statuses = [
    ['', 'status.running'], ['running', 'status.running'], ['Finished', 'status.completed'], ['completed', 'status.completed'],
    ['failed', 'status.failed'], ['cancelled', 'status.cancelled'], ['canceled', 'status.canceled'], [' queued ', 'status.queued'],
    ['paused-by-router', 'paused-by-router'], [undefined, 'status.running'],
  ];
  for (const [status, want] of statuses) assert.equal(subagentStatusText(status, t), want, String(status));
  const cases = [
    [{ description: 'Custom words' }, 'Custom words'],
    [{ description: 'Permission required', destructiveHint: true }, 'permission.destructive{"tool":"Bash"}'],
    [{ readOnly: true }, 'permission.read_only{"tool":"Bash"}'],
    [{ arguments: { command: 'rm -rf x' } }, 'permission.run_on{"tool":"Bash","path":"rm -rf x"}'],
    [{}, 'permission.run{"tool":"Bash"}'],
  ];
  for (const [perm, want] of cases) assert.equal(permissionDescription(perm, 'Bash', t), want);
  assert.equal(permissionDescription({}, '', t), 'permission.run{"tool":"permission.this_tool"}');
});

test('formulas come out before Markdown, code and prices stay', () => {
  const src = 'A $$x^2$$ and $a*b*c$ cost $5 and $6; `$y$` stays\n```\n$$z$$\n```\n$$\n\\begin{matrix}1\\\\2\\end{matrix}\n$$';
  const { text, formulas } = takeOutMath(src, 'q');
  assert.deepEqual(formulas.map((f) => [f.tex, f.display]), [['x^2', true], ['a*b*c', false], ['\\begin{matrix}1\\\\2\\end{matrix}', true]]);
  assert.ok(text.includes('$5 and $6') && text.includes('`$y$`') && text.includes('$$z$$'));
  assert.equal(restoreSources(text, formulas, 'q'), src);
});

test('typeset formulas go back into text only; code, attributes and rejected formulas keep the source', () => {
  const { text, formulas } = takeOutMath('A $x<1$ and $bad$ [l]($y$)\n\n    $z$', 'q');
  const m = (i) => `\uE000q:${i}\uE001`;
  const html = `<p>A ${m(0)} and ${m(1)} <a href="${m(2)}">l</a></p><pre><code>${m(3)}</code></pre>`;
  assert.equal(text.includes(m(3)), true);
  const out = putBackMathHtml(html, formulas, 'q', (f) => (f.tex === 'bad' ? null : `<k>${f.tex}</k>`));
  assert.equal(out, '<p>A <k>x<1</k> and $bad$ <a href="$y$">l</a></p><pre><code>$z$</code></pre>');
});
