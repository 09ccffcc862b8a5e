// Work in slices: the page gets its turn once a slice has used its time, and a large argument
// written piece by piece is the very text one JSON.stringify makes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Slicer, nextTask, jsonPiecesInSlices, concatBytes } from '../../frontend/slices.js';

test('a slice gives the page its turn once it has used its time, and only then', async () => {
  // Each case: the clock's readings at the pauses (from a slice started at 0), and which of
  // those pauses give the page its turn with a budget of 8.
  const cases = [
    { at: [1, 2, 7.9], turns: [false, false, false] },
    { at: [8], turns: [true] },
    { at: [3, 9, 10, 16.9, 17], turns: [false, true, false, false, true] },
    { at: [100, 100, 200], turns: [true, false, true] },
  ];
  for (const c of cases) {
    let clock = 0;
    let taken = 0;
    const s = new Slicer({ budgetMs: 8, now: () => clock, turn: async () => { taken++; } });
    const got = [];
    for (const t of c.at) {
      clock = t;
      got.push(await s.pause());
    }
    assert.deepEqual(got, c.turns, JSON.stringify(c.at));
    assert.equal(taken, c.turns.filter(Boolean).length);
  }
  // The time left is what a pause goes by: a step sized to it ends the slice near its time.
  {
    let clock = 0;
    const s = new Slicer({ budgetMs: 8, now: () => clock, turn: async () => {} });
    for (const [t, left, turn] of [[3, 5, false], [7.5, 0.5, false], [8, 0, true], [8, 8, false], [20, -4, true]]) {
      clock = t;
      assert.equal(s.left(), left, `at ${t}`);
      assert.equal(await s.pause(), turn, `at ${t}`);
    }
  }
  // Something drawn is painted at the next pause, whatever the time spent.
  let clock = 0;
  const s = new Slicer({ budgetMs: 8, now: () => clock, turn: async () => {} });
  s.spent();
  assert.equal(await s.pause(), true);
  assert.equal(await s.pause(), false);
});

test('works under way at once over one slicer wait for one turn between them and go on in the same slice', async () => {
  let clock = 0;
  const turns = [];
  const s = new Slicer({ budgetMs: 8, now: () => clock, turn: () => new Promise((r) => turns.push(r)) });
  const order = [];
  // Two works, each of three steps of 5 ms with a pause after each step.
  const work = async (name) => {
    for (let step = 0; step < 3; step++) {
      clock += 5;
      order.push(`${name}${step}`);
      if (await s.pause()) order.push(`${name}:turn`);
    }
  };
  const both = Promise.all([work('a'), work('b')]);
  const settled = () => new Promise((r) => setImmediate(r));
  await settled();
  // b0 used the slice's 8 ms and asked for a turn; a's next pause joined it.
  assert.deepEqual(order, ['a0', 'b0', 'a1']);
  assert.equal(turns.length, 1);
  turns.shift()();
  await settled();
  // Both went on after the one turn, in a new slice, until a2 used it.
  assert.deepEqual(order.slice(3), ['b:turn', 'b1', 'a:turn', 'a2', 'b2']);
  assert.equal(turns.length, 1);
  turns.shift()();
  await both;
  assert.deepEqual(order.slice(8), ['a:turn', 'b:turn']);
  assert.equal(turns.length, 0);
});

test('turns asked for at once are each given, in the order asked, after the code that asked', async () => {
  const order = [];
  const turns = [1, 2, 3].map((n) => nextTask().then(() => order.push(n)));
  order.push('asked');
  await Promise.all(turns);
  assert.deepEqual(order, ['asked', 1, 2, 3]);
});

test('an argument written in slices is the UTF-8 text of JSON.stringify, with pauses in its long lists and maps, in pieces of the size asked', async () => {
  const many = (n, f) => Array.from({ length: n }, (_, i) => f(i));
  const map = {};
  for (let i = 0; i < 4500; i++) map[i % 3 ? String(i) : 'k' + i] = i % 7 ? `译文 ${i} "q" \\ ${'\u2028'}` : undefined;
  const cases = [
    { name: 'a small object', value: { path: '/d/a.sdlxliff', n: 1.5, ok: true, none: null, gone: undefined, list: [1, 'x'] }, pauses: false },
    { name: 'empty ones', value: { a: [], b: {}, c: '' }, pauses: false },
    { name: 'a long list among other members', pauses: true, value: {
      sourceLang: 'zh-CN', segs: many(4001, (i) => ({ mid: String(i), src: `第${i}项 😀 <g id="${i}">`, tgt: i % 5 ? 'x' : '', skip: undefined })),
      claimsSourceRegex: null } },
    { name: 'a list of exactly one piece', value: { segs: many(2000, (i) => i) }, pauses: false },
    { name: 'texts JSON must escape, lone surrogates too', pauses: true,
      value: { segs: many(2500, (i) => ({ mid: String(i), src: i % 2 ? '\ud800' : '\udfff\u0000\n\t"', f: () => 1 })) } },
    { name: 'a long map with index-like and other keys', value: { path: 'p', trans: map, confMap: { 3: 'Translated' } }, pauses: true },
    { name: 'a long list with holes and values JSON writes as null', value: { l: many(2001, (i) => (i % 3 ? undefined : i % 2 ? NaN : () => 0)) }, pauses: true },
    { name: 'dates and other values with their own JSON', value: { d: new Date(0), l: many(2100, () => new Date(86400000)) }, pauses: true },
    { name: 'members whose own JSON is nothing', value: { a: { toJSON: () => undefined }, f: () => 1, b: [{ toJSON: () => 'x' }] }, pauses: false },
    { name: 'a long list nested in a long list item', value: { l: [many(5000, (i) => i), ...many(2001, () => 0)] }, pauses: true },
  ];
  for (const c of cases) {
    let pauses = 0;
    const got = concatBytes(await jsonPiecesInSlices(c.value, async () => { pauses++; }));
    assert.deepEqual(got, new TextEncoder().encode(JSON.stringify(c.value)), c.name);
    assert.equal(pauses > 0, c.pauses, c.name);
    // Cut into small pieces: the same bytes, every piece but the last at least that size.
    const pieces = await jsonPiecesInSlices(c.value, async () => {}, 64);
    assert.deepEqual(concatBytes(pieces), got, c.name);
    // The text is made UTF-8 every 64K characters: a text past twice that comes in pieces.
    assert.ok(JSON.stringify(c.value).length > 2 * 65536 ? pieces.length > 1 : pieces.length >= 1, c.name);
    for (const p of pieces.slice(0, -1)) assert.ok(p.byteLength >= 64, c.name);
  }
});

test('after input the slices are short until the frame that answers it has been painted', async () => {
  const { noteInput, ANSWER_SLICE_MS } = await import('../../frontend/slices.js');
  const frames = [];
  globalThis.requestAnimationFrame = (f) => frames.push(f);
  try {
    let clock = 0;
    const s = new Slicer({ budgetMs: 8, now: () => clock, turn: async () => {} });
    const at = async (t) => { clock = t; return s.pause(); };
    assert.equal(await at(ANSWER_SLICE_MS + 1), false, 'no input: the whole slice');
    noteInput();
    noteInput(); // a second key before the frame asks for no frame more
    assert.equal(frames.length, 1);
    assert.equal(s.left(), -1, 'input waits: the slice has less time left');
    assert.equal(await at(ANSWER_SLICE_MS + 1.5), true, 'input waits: a short slice');
    assert.equal(await at(2 * ANSWER_SLICE_MS + 2), true);
    // The frame's callbacks run; the slices stay short until the task after them.
    frames.shift()();
    assert.equal(await at(3 * ANSWER_SLICE_MS + 3), true);
    await nextTask();
    assert.equal(await at(3 * ANSWER_SLICE_MS + 3 + ANSWER_SLICE_MS + 1), false, 'the frame painted: the whole slice again');
    assert.equal(await at(3 * ANSWER_SLICE_MS + 3 + 8), true);
  } finally {
    delete globalThis.requestAnimationFrame;
  }
});
