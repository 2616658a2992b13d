// The painted views of the chats the user left, kept so that switching back
// shows them without drawing anything. Bounded: a long session visits many
// chats, and each view holds a whole transcript, so the least recently shown
// views go first.

export const VIEW_CACHE_LIMIT = 6;

export const viewKey = (workspaceId, chatId) => `${workspaceId || ''}::${chatId || ''}`;

export class ViewCache {
  constructor(limit = VIEW_CACHE_LIMIT) {
    this.limit = Math.max(1, limit);
    this.entries = new Map();
  }

  /// Stores a chat's view; it counts as the most recently shown. Returns the
  /// keys evicted to stay within the limit.
  put(workspaceId, chatId, entry) {
    const key = viewKey(workspaceId, chatId);
    this.entries.delete(key);
    this.entries.set(key, entry);
    const evicted = [];
    while (this.entries.size > this.limit) {
      const oldest = this.entries.keys().next().value;
      this.entries.delete(oldest);
      evicted.push(oldest);
    }
    return evicted;
  }

  peek(workspaceId, chatId) {
    return this.entries.get(viewKey(workspaceId, chatId));
  }

  /// Takes a view out to be shown: the transcript owns its elements now.
  take(workspaceId, chatId) {
    const key = viewKey(workspaceId, chatId);
    const entry = this.entries.get(key);
    this.entries.delete(key);
    return entry;
  }

  has(workspaceId, chatId) {
    return this.entries.has(viewKey(workspaceId, chatId));
  }

  /// A chat's id changed (a draft became a task): its view moves along.
  rename(workspaceId, from, to) {
    const entry = this.take(workspaceId, from);
    if (entry) {
      this.entries.delete(viewKey(workspaceId, to));
      this.entries.set(viewKey(workspaceId, to), entry);
    }
  }

  clear() {
    this.entries.clear();
  }

  get size() {
    return this.entries.size;
  }
}
