// A long table's rows added a slice a frame: every row once and in order, each slice sized by what
// a row of the slice before it cost, a frame a key waits for left to the key, and a draw that a
// later one replaced stopped at its next slice.
import { test } from 'node:test';
import assert from 'node:assert/strict';

// The page's frame callbacks (noteInput waits for one), run by the test at each frame it hands out.
const frames = [];
globalThis.requestAnimationFrame = (cb) => frames.push(cb);
const { addRowsInSlices, FIRST_SLICE_ROWS } = await import('../../frontend/row_slices.js');
const { noteInput } = await import('../../frontend/slices.js');

const settle = () => new Promise((r) => setImmediate(r));

// Runs a draw of `count` rows on a clock that each row added advances by `rowMs` (and each layout
// by `layoutMs`), one frame at a time until it ends: at each, `between(n)` (n: the slices so far),
// then the draw's turn, then the page's own frame callbacks. Answers the rows of each slice in order
// (a frame the draw sat out as an empty slice) and what the draw answered.
async function draw(count, { rowMs, layoutMs = 0, budgetMs, between = () => {}, still = () => true }) {
  let clock = 0;
  const turns = [];
  const slices = [[]];
  const run = addRowsInSlices(count, {
    add: (i) => { slices[slices.length - 1].push(i); clock += rowMs; },
    layout: () => { clock += layoutMs; },
    still,
    turn: () => new Promise((resolve) => turns.push(resolve)),
    now: () => clock,
    budgetMs,
  });
  let ended = null;
  run.then((v) => { ended = { value: v }; });
  for (let n = 0; n < 1000 && !ended; n++) {
    await settle();
    if (!turns.length) continue;
    between(slices.length);
    slices.push([]);
    turns.shift()();
    await settle();
    while (frames.length) frames.shift()();
    for (let k = 0; k < 3; k++) await settle();
  }
  assert.ok(ended, 'the draw ended');
  return { slices, all: ended.value };
}

test('rows are added once each, in order, in slices sized by the cost of a row of the slice before, at most twice its rows', async () => {
  // Each case: rows, a row's cost and a slice's layout (ms), the budget, and the slices' sizes.
  const cases = [
    { label: 'no rows', count: 0, rowMs: 1, budgetMs: 5, sizes: [0] },
    { label: 'fewer rows than the first slice', count: 4, rowMs: 1, budgetMs: 5, sizes: [4] },
    { label: 'a row of a millisecond', count: 30, rowMs: 1, budgetMs: 5, sizes: [FIRST_SLICE_ROWS, 5, 5, 5, 5, 4] },
    { label: 'the layout counted in the rows it lays out', count: 20, rowMs: 0.5, layoutMs: 3, budgetMs: 5, sizes: [FIRST_SLICE_ROWS, 5, 4, 4, 1] },
    { label: 'a row costlier than the budget still goes, one a slice', count: 8, rowMs: 12, budgetMs: 5, sizes: [FIRST_SLICE_ROWS, 1, 1] },
    { label: 'rows that cost nothing: each slice twice the one before', count: 50, rowMs: 0, budgetMs: 5, sizes: [6, 12, 24, 8] },
    { label: 'cheap rows: at most twice the slice before', count: 40, rowMs: 0.1, budgetMs: 5, sizes: [6, 12, 22] },
  ];
  for (const c of cases) {
    const { slices, all } = await draw(c.count, c);
    assert.equal(all, true, c.label);
    assert.deepEqual(slices.map((s) => s.length), c.sizes, c.label);
    assert.deepEqual(slices.flat(), Array.from({ length: c.count }, (_, i) => i), c.label);
  }
});

test('a frame a key waits for gets no rows, and the rows go on at the frame after it', async () => {
  const { slices } = await draw(20, { rowMs: 1, budgetMs: 5, between: (n) => { if (n === 2) noteInput(); } });
  assert.deepEqual(slices.map((s) => s.length), [FIRST_SLICE_ROWS, 5, 0, 5, 4]);
  assert.deepEqual(slices.flat(), Array.from({ length: 20 }, (_, i) => i));
});

test('a draw no longer wanted stops at its next slice and says so', async () => {
  let wanted = true;
  const { slices, all } = await draw(40, { rowMs: 1, budgetMs: 5, still: () => wanted, between: (n) => { if (n === 2) wanted = false; } });
  assert.equal(all, false);
  assert.deepEqual(slices.flat(), Array.from({ length: FIRST_SLICE_ROWS + 5 }, (_, i) => i));
});
