// Long work of the page (an open's reply read, a document counted, a large argument written) goes
// in slices: it runs until it has held the page's thread for part of a frame, then lets input and
// drawing through before it goes on. No DOM here.

// How long one slice holds the thread: a key pressed meanwhile is answered within a frame.
export const SLICE_MS = 8;

// Resolves in a task of its own, once what waits for the thread (input, a frame) has had its
// turn. A message to a channel of its own is not held back the way a chain of timers is (4 ms
// each once they nest).
let channel = null;
const turns = [];
export function nextTask() {
  if (typeof MessageChannel !== 'function') return new Promise((r) => setTimeout(r, 0));
  if (!channel) {
    channel = new MessageChannel();
    channel.port1.onmessage = () => turns.shift()();
    // Node keeps a process alive for an open port; a page has no such notion.
    if (typeof channel.port1.unref === 'function') channel.port1.unref();
  }
  return new Promise((r) => {
    turns.push(r);
    channel.port2.postMessage(0);
  });
}

export class Slicer {
  // `now`: the clock (ms); `turn()`: a promise that settles once the page has had its turn.
  constructor({ budgetMs = SLICE_MS, now = () => performance.now(), turn = nextTask } = {}) {
    this.budgetMs = budgetMs;
    this.now = now;
    this.turn = turn;
    this.start = now();
  }

  // Called between steps of the work: true, after the page has had its turn, when the slice has
  // used its time; false at once otherwise.
  async pause() {
    if (this.now() - this.start < this.budgetMs) return false;
    await this.turn();
    this.start = this.now();
    return true;
  }

  // The next pause gives the page its turn whatever the time spent (something was drawn).
  spent() {
    this.start = -Infinity;
  }
}

// Lists and maps at least this long are written in pieces of this many items.
const PIECE = 2000;

// The JSON text of `value`, the same text as JSON.stringify(value) (plain data: objects, arrays,
// texts, numbers, booleans, null), written a piece of a long list or map at a time with
// `pause()` awaited between the pieces.
export async function jsonInSlices(value, pause) {
  if (Array.isArray(value)) {
    if (value.length <= PIECE) return JSON.stringify(value);
    const parts = [];
    for (let i = 0; i < value.length; i += PIECE) {
      const text = JSON.stringify(value.slice(i, i + PIECE));
      parts.push(text.slice(1, -1));
      await pause();
    }
    return '[' + parts.join(',') + ']';
  }
  if (value === null || typeof value !== 'object' || typeof value.toJSON === 'function') return JSON.stringify(value);
  const keys = Object.keys(value);
  const parts = [];
  let written = 0;
  for (const k of keys) {
    const v = value[k];
    const text = v !== null && typeof v === 'object' && (Array.isArray(v) ? v.length : Object.keys(v).length) > PIECE
      ? await jsonInSlices(v, pause) : JSON.stringify(v);
    if (text === undefined) continue; // a member JSON.stringify leaves out
    parts.push(JSON.stringify(k) + ':' + text);
    if (++written % PIECE === 0) await pause();
  }
  return '{' + parts.join(',') + '}';
}
