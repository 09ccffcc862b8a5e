// The rows of a long table added to the page a slice at a time. A table's layout is most of what
// its rows cost (a page of a hundred rows of memory texts took some twenty milliseconds and more
// on a loaded machine, none of it in the script that makes them), so each slice is laid out as a
// whole before it ends, and sized by what a row of the slice before it took. The first slice, the
// rows in sight, is added in a frame's callbacks and drawn in that frame; the rows after it follow
// a task apart, not a frame apart: the window paints the page after a slice anyway (some six
// milliseconds whatever the slice holds), and a slice that waited for the next frame's callbacks
// on top of that made a page of a hundred rows take three or four times as long as drawn at once.
// Input and the frames still come between two slices. No DOM here: the caller adds a row and
// lays the rows out.
import { Slicer, ANSWER_SLICE_MS, nextTask, afterFrame } from './slices.js';

// The rows of the first slice, before a row's cost is known: about the rows a window shows of
// the memory page's list below its cards.
export const FIRST_SLICE_ROWS = 6;
// The time (ms) a slice's rows may take to make and lay out: a frame due meanwhile waits for the
// slice, and its paint of a table whose columns widened takes about as long again (some six
// milliseconds here), so that a longer slice held the page's thread past a frame.
export const ROWS_SLICE_MS = 5;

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

// Resolves in a task after the next frame has been painted (see afterFrame); in the next task
// where the page has no frames.
export function framePainted() {
  if (typeof requestAnimationFrame !== 'function') return nextTask();
  return new Promise((resolve) => afterFrame(resolve));
}

// Adds rows 0 to count - 1 in order by `add(i)`, a slice at a time, and lays each slice out by
// `layout()` once its rows are added (so that the slice's time holds its layout). The first slice
// is added at once; each next one after `turn()`, and only while `still()` answers true, with the
// rows that fit in `budgetMs` at the time a row of the slice before took (at most twice its
// rows). While a key or a click waits for its frame (see noteInput) no rows are added: the draw
// waits for that frame to be painted by `painted()`, so that the frame answers the key alone.
// Answers whether every row was added.
export async function addRowsInSlices(count, { add, layout = () => {}, still = () => true, turn = nextTask,
  painted = framePainted, now = () => performance.now(), budgetMs = ROWS_SLICE_MS, firstRows = FIRST_SLICE_ROWS }) {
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
    } else {
      await painted();
    }
    slicer.spent();
    await slicer.pause();
    if (!still()) return false;
    // A slice cut short is the page answering a key: the rows wait for the key's frame. Else at
    // most twice the rows of the slice before, so that a slice that happened to go fast (its
    // rows' texts short, no column widened) does not make the next one several times its size.
    const left = slicer.left();
    if (left <= ANSWER_SLICE_MS && budgetMs > ANSWER_SLICE_MS) rows = 0;
    else rows = Math.min(2 * made, perRow > 0 ? Math.max(1, Math.floor(left / perRow)) : count);
  }
  return true;
}
