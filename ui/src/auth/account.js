// What the sign-in block and the token battery show of the account: pure
// readings of the user and billing objects the backend sends.

const text = (v) => (typeof v === 'string' ? v.trim() : '');
const count = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/// The user's name: `preferred_username`, else `email`, else `sub`.
export function displayName(user) {
  if (!user || typeof user !== 'object') return '';
  return text(user.preferred_username) || text(user.email) || text(user.sub);
}

/// The avatar's letter: the name's first character in upper case, "?" without a name.
export function initialOf(name) {
  const first = Array.from(String(name ?? ''))[0];
  return first ? first.toUpperCase() : '?';
}

/// The plan as { code (lower case, for styling), shown (as the server wrote it) },
/// or null: `plan`, else the code of the plan inside `subscription`.
export function planOf(user) {
  if (!user || typeof user !== 'object') return null;
  const raw = text(user.plan) || text(user.subscription?.plan?.code);
  return raw ? { code: raw.toLowerCase(), shown: raw } : null;
}

/// The parallel-task badge's text, or null when the badge is hidden.
export function parallelBadge(user, plan) {
  if (plan?.code === 'free') return '0';
  const n = user?.max_parallel;
  return typeof n === 'number' && Number.isFinite(n) && n > 0 ? String(n) : null;
}

export const BATTERY_LEVELS = ['is-critical', 'is-warn', 'is-low'];

/// The token battery: { shown: false } or { shown: true, percent, level }.
/// A value that is not a number counts as none.
export function batteryView(billing) {
  const sub = billing && typeof billing === 'object' ? billing.subscription : undefined;
  if (!sub || typeof sub !== 'object') return { shown: false };
  const total = count(billing.usage?.total?.total_tokens);
  const used = total > 0 ? total : count(sub.tokens_used_month);
  const limit = count(sub.tokens_limit_month);
  if (limit <= 0) return { shown: false, clearLevels: true };
  const left = Math.max(0, limit - used);
  const percent = Math.min(100, Math.max(0, Math.round((left / limit) * 100)));
  let level = '';
  if (percent <= 15) level = 'is-critical';
  else if (percent < 50) level = 'is-warn';
  else if (percent < 75) level = 'is-low';
  return { shown: true, percent, level };
}
