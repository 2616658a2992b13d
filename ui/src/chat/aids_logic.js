// The pure rules of the chat's working aids: the todo list and its counts,
// the plan and whether it has content, the context gauge's numbers, and the
// sub-agent view records of a chat. Nothing here touches the page.

const str = (v) => (typeof v === 'string' ? v : '');
const isObj = (v) => Boolean(v) && typeof v === 'object' && !Array.isArray(v);
const blank = (v) => str(v).trim() === '';
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

/// The todos of a `todos` message or a `ready` field: a bare list, or an
/// object with `items`; entries that are not objects are left out.
export function todoList(msg) {
  let items = [];
  if (Array.isArray(msg)) items = msg;
  else if (isObj(msg) && Array.isArray(msg.items)) items = msg.items;
  return items.filter(isObj);
}

export const todoStatus = (todo) => (blank(todo?.status) ? 'pending' : str(todo.status).trim().toLowerCase());

/// The list item's class: "is-" and the status, "-" turned into "_".
export const todoClass = (todo) => `is-${todoStatus(todo).replace(/-/g, '_')}`;

const DONE = new Set(['completed', 'done']);
const CANCELLED = new Set(['cancelled', 'canceled']);

export function todoCounts(todos) {
  let done = 0;
  let left = 0;
  for (const t of todos) {
    const s = todoStatus(t);
    if (DONE.has(s)) done += 1;
    else if (!CANCELLED.has(s)) left += 1;
  }
  return { done, left };
}

/// The active form of an in-progress todo, or ''.
export function todoActiveText(todo) {
  const s = todoStatus(todo).replace(/-/g, '_');
  if (s !== 'in_progress') return '';
  const text = str(todo.activeForm) || str(todo.active_form);
  return blank(text) ? '' : text;
}

/// {plan, hasContent} of a `plan` message or a `ready` field.
export function planOf(msg) {
  let plan = null;
  if (isObj(msg) && isObj(msg.plan)) plan = msg.plan;
  else if (isObj(msg) && (msg.body !== undefined || msg.goal !== undefined)) plan = msg;
  let hasContent;
  if (isObj(msg) && typeof msg.has_content === 'boolean') hasContent = msg.has_content;
  else hasContent = Boolean(plan) && (!blank(plan.plan_id) || !blank(plan.body));
  return { plan, hasContent };
}

/// The three parts of the plan dialog; texts that are not strings count as blank.
export function planSections(plan) {
  if (!isObj(plan)) return { goal: '', acceptance: [], body: '' };
  const g = plan.goal;
  const goal = isObj(g) ? str(g.goal) : str(g);
  const acceptance = isObj(g) && Array.isArray(g.acceptance) ? g.acceptance.filter((a) => !blank(a)).map(str) : [];
  return { goal: blank(goal) ? '' : goal, acceptance, body: blank(plan.body) ? '' : str(plan.body) };
}

/// 1234 → "1.2k", 150000 → "150k", 2500000 → "2.50M", 12000000 → "12M".
export function shortNumber(n) {
  const v = num(n) ?? 0;
  if (v >= 1000000) return `${(v / 1000000).toFixed(v >= 10000000 ? 0 : 2)}M`;
  if (v >= 1000) return `${(v / 1000).toFixed(v >= 10000 ? 0 : 1)}k`;
  return String(v);
}

/// The gauge of a `context`: used and limit tokens, the percent, the warning
/// and the parts [{title, tokens, earlier}]. Values that are not numbers count as missing.
export function contextView(ctx) {
  const c = isObj(ctx) ? ctx : {};
  const used = Math.max(0, num(c.llm_tokens) ?? num(c.total_tokens) ?? 0);
  const threshold = num(c.threshold_tokens);
  const limit = threshold && threshold > 0 ? threshold : 1;
  const percent = Math.min(100, Math.round((used / limit) * 100));
  const parts = (Array.isArray(c.parts) ? c.parts : []).filter(isObj).map((p) => ({
    title: [p.title, p.kind, p.id].map(str).find((s) => !blank(s)) || 'part',
    tokens: Math.max(0, num(p.approx_tokens) ?? 0),
    // A long chat's oldest parts, folded into one: how many, for the page to word.
    earlier: p.kind === 'earlier' && Number.isInteger(p.count) && p.count > 0 ? p.count : 0,
  }));
  return { used, limit, percent, warn: percent >= 80, parts };
}

// ------------------------------------------------------------ sub-agents

/// A view record {run_id, title, prompt, is_done} from any of its sources,
/// or null without a run id.
export function normalizeView(raw, defaultTitle) {
  if (!isObj(raw)) return null;
  const runId = (str(raw.run_id) || str(raw.childRunId)).trim();
  if (!runId) return null;
  const title = str(raw.title).trim() || defaultTitle;
  const prompt = (str(raw.prompt) || str(raw.promptPreview)).trim();
  const isDone = typeof raw.is_done === 'boolean' ? raw.is_done : str(raw.status) !== 'running';
  return { run_id: runId, title, prompt, is_done: isDone };
}

export function normalizeViews(list, defaultTitle) {
  const out = [];
  const seen = new Set();
  for (const raw of Array.isArray(list) ? list : []) {
    const v = normalizeView(raw, defaultTitle);
    if (v && !seen.has(v.run_id)) {
      seen.add(v.run_id);
      out.push(v);
    }
  }
  return out;
}

/// {views, viewing} of a stored entry (text or object); garbage gives none.
export function parseStoredViews(value, defaultTitle) {
  let v = value;
  if (typeof v === 'string') {
    try {
      v = JSON.parse(v);
    } catch {
      v = null;
    }
  }
  if (!isObj(v)) return { views: [], viewing: '' };
  return { views: normalizeViews(v.views, defaultTitle), viewing: str(v.viewing).trim() };
}

/// The Open button's update of the list: a known view takes the new title
/// unless it is empty, or the default while the view has one; it takes the
/// prompt when it had none. A new run is appended.
export function viewsAfterOpen(views, { runId, title, prompt, status }, defaultTitle) {
  const id = str(runId).trim();
  if (!id) return views;
  const t = str(title).trim();
  const p = str(prompt).trim();
  const known = views.find((v) => v.run_id === id);
  if (!known) return [...views, { run_id: id, title: t || defaultTitle, prompt: p, is_done: str(status) !== 'running' }];
  return views.map((v) => {
    if (v !== known) return v;
    const keepTitle = !t || (t === defaultTitle && !blank(v.title));
    return { ...v, title: keepTitle ? v.title : t, prompt: v.prompt || p };
  });
}

/// The sub-agents named in the bubbles of history items, first of each run.
/// `labelOf(subagent)` gives an entry's title.
export function viewsInItems(items, labelOf) {
  const out = [];
  const seen = new Set();
  for (const item of Array.isArray(items) ? items : []) {
    const subs = isObj(item) && isObj(item.bubble) && Array.isArray(item.bubble.subagents) ? item.bubble.subagents : null;
    if (!subs) continue;
    for (const sa of subs) {
      const id = isObj(sa) ? str(sa.childRunId).trim() : '';
      if (!id || seen.has(id)) continue;
      seen.add(id);
      out.push({ run_id: id, title: str(labelOf(sa)), prompt: (str(sa.promptPreview) || str(sa.prompt)).trim(), is_done: str(sa.status) !== 'running' });
    }
  }
  return out;
}

/// The stored views and those found in a history, merged by run id: the
/// stored title stays unless it is empty or the default, the stored prompt
/// unless it is empty; done when either side says so; new runs appended.
export function mergeViews(stored, found, defaultTitle) {
  const out = stored.map((v) => ({ ...v }));
  for (const f of found) {
    const known = out.find((v) => v.run_id === f.run_id);
    if (!known) {
      out.push({ ...f, title: str(f.title).trim() || defaultTitle });
      continue;
    }
    if (blank(known.title) || known.title === defaultTitle) known.title = str(f.title).trim() || known.title || defaultTitle;
    if (blank(known.prompt)) known.prompt = f.prompt;
    known.is_done = known.is_done === true || f.is_done === true;
  }
  return out;
}
