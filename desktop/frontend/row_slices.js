// The rows of a long table added to the page a slice at a time, each slice at a frame of its own.
// A table's layout is most of what its rows cost (a page of a hundred rows of memory texts took
// some twenty milliseconds, a fifth of a millisecond a row, none of it in the script that makes
// them), and a table laid out once a row costs several times as much as one laid out once a slice:
// so each slice is laid out as a whole, and sized by what a row of the slice before it took. A
// frame a slice, not a task: the window paints after every slice that changed the page, at once
// and not at the display's pace, and slices a task apart had it paint several times a frame (a
// page of a hundred rows 1.7-2.5 s at load 22, against 0.7-0.9 s a frame a slice). No DOM here:
// the caller adds a row and lays the rows out.
import { Slicer, ANSWER_SLICE_MS, nextTask } from './slices.js';

// The rows of the first slice, before a row's cost is known: about the rows a window shows of
// the memory page's list below its cards.
export const FIRST_SLICE_ROWS = 6;
// The time (ms) a slice's rows may take to make and lay out. Each slice costs a frame whatever its
// size, its paint some six to ten milliseconds of it: slices of 5 ms drew a page of a hundred
// memory rows in 18-20 frames (250-770 ms, against 80-190 ms at once); slices of 7 ms draw it in
// about half the time with the page's thread held as long as before, within two frames. Slices
// of 10 ms were faster still, but a letter typed meanwhile waited about twice as long.
export const ROWS_SLICE_MS = 7;

// Resolves at the next frame's callbacks, before that frame's layout and paint, so that what is
// added then is drawn in the same frame; or after `boundMs` when no frame comes first (a
// minimised or hidden window paints none). In the next task where the page has no frames (Node).
export function nextFrame(boundMs = 100) {
  if (typeof requestAnimationFrame !== 'function') return nextTask();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, boundMs);
    requestAnimationFrame(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}

// Adds rows 0 to count - 1 in order by `add(i)`, a slice at a time, and lays each slice out by
// `layout()` once its rows are added (so that the slice's time holds its layout). The first slice
// is added at once; each next one after `turn()`, and only while `still()` answers true, with the
// rows that fit in `budgetMs` at the time a row of the slice before took (at most twice its
// rows). A frame that a key or a click waits for (see noteInput) gets no rows: its paint answers
// the key alone. Answers whether every row was added.
export async function addRowsInSlices(count, { add, layout = () => {}, still = () => true, turn = nextFrame,
  now = () => performance.now(), budgetMs = ROWS_SLICE_MS, firstRows = FIRST_SLICE_ROWS }) {
  const slicer = new Slicer({ budgetMs, now, turn });
  let next = 0;
  let rows = firstRows;
  let made = firstRows; // the rows of the last slice that made any
  let perRow = 0;
  while (next < count) {
    if (rows) {
      const start = now();
      const end = Math.min(count, next + rows);
      for (; next < end; next++) add(next);
      layout();
      if (next >= count) break;
      made = rows;
      perRow = (now() - start) / rows;
    }
    slicer.spent();
    await slicer.pause();
    if (!still()) return false;
    // A slice cut short is the page answering a key: this frame is the key's. Else at most twice
    // the rows of the slice before, so that a slice that happened to go fast (its rows' texts
    // short, no column widened) does not make the next one several times its size.
    const left = slicer.left();
    if (left <= ANSWER_SLICE_MS && budgetMs > ANSWER_SLICE_MS) rows = 0;
    else rows = Math.min(2 * made, perRow > 0 ? Math.max(1, Math.floor(left / perRow)) : count);
  }
  return true;
}
