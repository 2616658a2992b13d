import { test } from 'node:test';
import assert from 'node:assert/strict';
import { displayName, initialOf, planOf, parallelBadge, batteryView } from '../src/auth/account.js';

test('the name, its initial, the plan and the parallel badge', () => {
  const cases = [
    // user → [name, initial, plan code, plan as shown, badge]
    [{ sub: 'abc' }, ['abc', 'A', undefined, undefined, null]],
    [{ preferred_username: ' ', email: 'ann@example.org', sub: 'x' }, ['ann@example.org', 'A', undefined, undefined, null]],
    [{ preferred_username: 'ёжик', plan: 'Standard', max_parallel: 3 }, ['ёжик', 'Ё', 'standard', 'Standard', '3']],
    [{ sub: 's', subscription: { plan: { code: 'Pro' } }, max_parallel: 5 }, ['s', 'S', 'pro', 'Pro', '5']],
    [{ sub: 's', plan: 'free', max_parallel: 3 }, ['s', 'S', 'free', 'free', '0']],
    [{ sub: 's', plan: 'team', max_parallel: '3' }, ['s', 'S', 'team', 'team', null]],
    [{ sub: 's', max_parallel: Infinity }, ['s', 'S', undefined, undefined, null]],
    [{}, ['', '?', undefined, undefined, null]],
    [null, ['', '?', undefined, undefined, null]],
  ];
  for (const [user, [name, initial, code, shown, badge]] of cases) {
    const plan = planOf(user);
    assert.deepEqual([displayName(user), initialOf(displayName(user)), plan?.code, plan?.shown, parallelBadge(user, plan)],
      [name, initial, code, shown, badge], JSON.stringify(user));
  }
});

test('the token battery: what is left of the month, its level, and values that are not numbers', () => {
  const bill = (used, limit, total) => ({ subscription: { tokens_used_month: used, tokens_limit_month: limit }, usage: { total: { total_tokens: total } } });
  const cases = [
    [bill(900, 1000, 0), { shown: true, percent: 10, level: 'is-critical' }],
    [bill(400, 1000), { shown: true, percent: 60, level: 'is-low' }],
    [bill(100, 1000), { shown: true, percent: 90, level: '' }],
    [bill(0, 1000, 850), { shown: true, percent: 15, level: 'is-critical' }],
    [bill(250, 1000, 0), { shown: true, percent: 75, level: '' }],
    [bill(510, 1000), { shown: true, percent: 49, level: 'is-warn' }],
    [bill(5000, 1000), { shown: true, percent: 0, level: 'is-critical' }],
    [bill(-500, 1000), { shown: true, percent: 100, level: '' }],
    [bill(10, 0), { shown: false, clearLevels: true }],
    [bill('900', '1000'), { shown: false, clearLevels: true }],
    [bill('900', 1000, '5'), { shown: true, percent: 100, level: '' }],
    [{ usage: {} }, { shown: false }],
    [{ subscription: 'pro' }, { shown: false }],
    [{}, { shown: false }],
    [null, { shown: false }],
  ];
  for (const [billing, want] of cases) assert.deepEqual(batteryView(billing), want, JSON.stringify(billing));
});
