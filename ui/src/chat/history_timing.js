// How a chat's history is drawn in time: the budgets of its frames and
// tasks, and the frame and task it waits for between two pieces of work.

// The work one frame (or one task of the older chunks) may take before the
// page gets to paint again.
export const FRAME_BUDGET_MS = 10;
// The newest part of a history goes in with its first frames: it is what
// the user looks at, and it is short. Its first items meet a cold page (code
// compiled on first use), so a frame's share stays near the others'.
export const FIRST_FRAME_BUDGET_MS = 12;
// The least an older chunks' slice takes, however late its frame came.
export const MIN_FRAME_BUDGET_MS = 3;
// What a frame may take from its start, its own rendering included: the
// older chunks' slice, drawn at the frame's start, takes what is left of it
// once the frame's callbacks before it and RENDER_SHARE_MS for its rendering
// are counted off (never under MIN_FRAME_BUDGET_MS, never over
// OLDER_BUDGET_MS): the older chunks come in at 30 frames a second or more,
// with room left in each for input and the collector. A frame that came late (a busy machine, the
// collector's pauses) has spent its share before the slice starts, so that
// slice is short; the next frame's is sized from its own start again. A
// late frame says nothing of the next one: a slice kept short for frames
// after it would only add frames, each with its own rendering, and on a
// busy machine the chat would take longer the busier it is.
export const FRAME_SHARE_MS = 24;
// Since the older chunks' texts are rendered only as they go into the
// transcript, a slice draws about twice the turns it did in the same time:
// a shorter one brings the chat in as fast, and on a busy machine, where a
// slice's time is two or three times its work, leaves the frame its room.
export const OLDER_BUDGET_MS = 10;
// A slice draws in steps of at most this much work (by the pace measured so
// far), the clock looked at after each: a step that the machine stretched
// (the thread put aside, a collection inside it) ends the slice there
// rather than being followed by more drawing in the same frame.
export const OLDER_STEP_MS = 4;
// Of that share, what is left for the frame's rendering after the slice
// (the slice is drawn at the frame's start).
export const RENDER_SHARE_MS = 8;
// A move of the window that took longer than this before an older chunks'
// slice in the same frame (it brought a chunk back: the layout of its few
// hundred objects, where a move with nothing to bring back takes well under
// a millisecond) leaves that frame without a slice: even the least slice
// would add its drawing, one more layout and the new chunk's paint to a
// frame already full, on a busy machine a frame over 50 ms. The next frame,
// with no move due, takes a full slice, so the slices lose little. (A frame
// that is late for other reasons still gets its least slice: on a busy
// machine every frame may come late, and the chat must still come in.)
export const MOVE_FILLS_FRAME_MS = 8;
// The walk over all of a history's items that the newest part does not need
// at once (the finished runs, the run still going) goes in tasks of this
// much work each, while the newest part paints.
export const SCAN_SLICE_MS = 4;
export const PAINT_VEIL_MS = 2500;
export const NEAR_BOTTOM_PX = 96;
// A reader who comes this near the top (in view heights, the "Load earlier"
// button included) is given the older turns without asking for them.
export const NEAR_TOP_SCREENS = 1;
export const NEAR_TOP_MIN_PX = 200;
export const UNLOAD_EVERY_MS = 2000;

export const frame = (fn) => requestAnimationFrame(fn);
// A task of its own, soon, without the clamping of nested timers: the page
// paints between two of them whenever a frame is due.
const tasks = new MessageChannel();
const queued = [];
tasks.port1.onmessage = () => queued.shift()?.();
export const nextTask = (fn) => {
  queued.push(fn);
  tasks.port2.postMessage(0);
};
export const clock = () => performance.now();
