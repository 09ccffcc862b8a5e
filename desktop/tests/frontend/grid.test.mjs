// The segment grid in a small stand-in document: when a whole document takes the place of its
// leading rows, the rows that would be drawn the same stay in the page with their heights, and
// every other row is drawn anew.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Text, Element as BaseElement, fragment } from './stand_in_dom.mjs';

// Just enough of a document for the grid: elements with classes and styles, and a fixed measured
// height for every row.
const ROW_HEIGHT = 47;
let rowHeight = ROW_HEIGHT; // what a row measures (a test may make it the estimate)
class Element extends BaseElement {
  constructor(tag) {
    super(tag);
    this.style = {};
    this.scrollTop = 0;
    this.clientHeight = 400;
    this.clientWidth = 800;
  }
  get classList() {
    const names = () => this.className.split(/\s+/).filter(Boolean);
    return {
      add: (c) => { if (!names().includes(c)) this.className = [...names(), c].join(' '); },
      remove: (c) => { this.className = names().filter((n) => n !== c).join(' '); },
      contains: (c) => names().includes(c),
    };
  }
  addEventListener() {}
  get offsetHeight() { return this.classList.contains('row') ? rowHeight : 0; }
}
let rowsMade = 0;
globalThis.document = {
  createElement: (t) => new Element(t),
  createTextNode: (t) => new Text(t),
  createDocumentFragment: fragment,
};
globalThis.ResizeObserver = class { observe() {} };
globalThis.requestAnimationFrame = () => 1;

const { Grid, ROW_ESTIMATE } = await import('../../frontend/grid.js');
const { DocumentModel } = await import('../../frontend/model.js');

function segments(n, prefix = 'Target') {
  const out = [];
  for (let i = 1; i <= n; i++) {
    out.push({ mid: String(i), src: `源文 ${i}`, tgt: i % 2 ? `${prefix} ${i}` : '', conf: i % 2 ? 'Translated' : null,
      locked: i % 10 === 1, percent: i % 3 ? 80 : null, origin: 'tm' });
  }
  return out;
}

// The rows in the page by position.
function drawnRows(grid) {
  return new Map([...grid.drawn].map(([pos, r]) => [pos, r]));
}

// A grid whose clock stands still: no slice of its drawing runs out.
function newGrid() {
  const root = new Element('div');
  const grid = new Grid(root, { onSelect: () => {}, onOpen: () => {}, now: () => 0 });
  const made = grid.row.bind(grid);
  grid.row = (pos) => { rowsMade++; return made(pos); };
  return grid;
}

test('the whole document keeps the rows of its leading run that would be drawn the same', () => {
  const all = segments(200);
  const cases = [
    { label: 'nothing changed: every row stays', change: () => {}, redrawn: [] },
    { label: 'a target edited meanwhile: its row is drawn anew', change: (m) => m.setTarget('3', 'Edited', 'Translated'), redrawn: [2] },
    { label: 'a segment unlocked: its row is drawn anew', change: (m) => m.unlocked.add('1'), redrawn: [0] },
    { label: 'a finding: its row is drawn anew', change: (m) => m.findings.set('5', [{ rule: 'x' }]), redrawn: [4] },
  ];
  // The whole document drawn with every row, and (as the page draws it) with the rows in sight
  // only: the rows beyond sight drawn already stay too.
  for (const c of cases.flatMap((k) => [false, true].map((inSightOnly) => ({ ...k, inSightOnly,
    label: `${k.label}${inSightOnly ? ' (rows in sight)' : ''}` })))) {
    const grid = newGrid();
    const leading = new DocumentModel('', all.slice(0, 40));
    grid.setModel(leading, leading.view());
    const before = drawnRows(grid);
    assert.ok(before.size > 0, c.label);
    const whole = new DocumentModel('/d/doc.sdlxliff', all);
    c.change(whole);
    // The rows a grid drawing every row keeps or draws.
    const every = newGrid();
    every.setModel(leading, leading.view());
    const everyBefore = drawnRows(every);
    every.setModel(whole, whole.view());
    rowsMade = 0;
    grid.setModel(whole, whole.view(), { inSightOnly: c.inSightOnly });
    const after = drawnRows(grid);
    if (c.inSightOnly) {
      // Every row in sight, and the rows beyond sight that stay as they were drawn.
      const sightEnd = grid.posAt(grid.scroller.clientHeight) + 1;
      const expected = [...every.drawn.keys()].filter((pos) => pos < sightEnd || everyBefore.get(pos) === every.drawn.get(pos));
      assert.deepEqual([...after.keys()].sort((a, b) => a - b), expected.sort((a, b) => a - b), c.label);
    }
    // The first rows were drawn with estimated heights, so more of them than the measured ones
    // need: the rows in sight now are some of them.
    assert.ok(after.size > 0 && [...after.keys()].every((pos) => before.has(pos)), c.label);
    const redrawn = [...after].filter(([pos, r]) => before.get(pos) !== r).map(([pos]) => pos);
    assert.deepEqual(redrawn, c.redrawn, c.label);
    assert.equal(rowsMade, c.redrawn.length, c.label);
    // Every row in the page is one child of the rows' box: none left behind, none twice.
    assert.equal(grid.rows.childNodes.length, after.size, c.label);
    for (const [pos, r] of after) {
      assert.equal(r.dataset.pos, String(pos), c.label);
      assert.equal(r.style.transform, `translateY(${grid.offsets[pos]}px)`, c.label);
    }
    // The measured heights of the leading rows stay: the offsets need no new measuring.
    for (const pos of after.keys()) assert.equal(grid.heights[pos], ROW_HEIGHT, c.label);
  }
});

test('another document, or the same one read again, is drawn anew with no heights kept', () => {
  const cases = [
    { label: 'another document', next: () => segments(200, 'Other') },
    { label: 'the same text read again (new segment objects)', next: () => segments(200) },
  ];
  for (const c of cases) {
    const grid = newGrid();
    const first = new DocumentModel('/d/a.sdlxliff', segments(200));
    grid.setModel(first, first.view());
    const before = drawnRows(grid);
    const next = new DocumentModel('/d/b.sdlxliff', c.next());
    grid.setModel(next, next.view());
    const after = drawnRows(grid);
    for (const [pos, r] of after) assert.notEqual(before.get(pos), r, `${c.label}: row ${pos}`);
    assert.equal(grid.rows.childNodes.length, after.size, c.label);
    assert.equal(grid.heights[after.size + 5], 0, c.label);
  }
});

test('a redraw without keeping draws every row anew, as after an edit', () => {
  const grid = newGrid();
  const m = new DocumentModel('/d/a.sdlxliff', segments(100));
  grid.setModel(m, m.view());
  const before = drawnRows(grid);
  grid.draw();
  const after = drawnRows(grid);
  assert.ok(after.size > 0);
  for (const [pos, r] of after) assert.notEqual(before.get(pos), r, `row ${pos}`);
  assert.equal(grid.rows.childNodes.length, after.size);
});

test("a row's facts are read once for each row drawn or compared", () => {
  // Each case: what is done to a grid (drawn on the document first, or not), and how many rows it
  // draws or compares; a row's facts read twice would double the reads of its level.
  const cases = [
    { label: 'a document drawn', drawnFirst: false, act: (grid, m) => grid.setModel(m, m.view()), compared: false },
    { label: 'a redraw without keeping', drawnFirst: true, act: (grid) => grid.draw(), compared: false },
    { label: 'a redraw keeping the same rows', drawnFirst: true, act: (grid) => grid.draw(true), compared: true },
  ];
  for (const c of cases) {
    const grid = newGrid();
    const m = new DocumentModel('/d/a.sdlxliff', segments(100));
    if (c.drawnFirst) grid.setModel(m, m.view());
    let reads = 0;
    const conf = m.conf.bind(m);
    m.conf = (seg) => { reads++; return conf(seg); };
    const drawnBefore = grid.drawn.size;
    rowsMade = 0;
    c.act(grid, m);
    assert.ok(rowsMade + drawnBefore > 0, c.label);
    assert.equal(reads, rowsMade + (c.compared ? drawnBefore : 0), c.label);
  }
});

test('rows drawn in sight only are joined by the rows beyond sight at the next update', () => {
  // Each case: where the grid is scrolled to before the update that follows.
  const cases = [
    { label: 'at the top', scrollTop: 0 },
    { label: 'scrolled a little meanwhile', scrollTop: 3 * ROW_HEIGHT },
  ];
  for (const c of cases) {
    const whole = newGrid();
    const m = new DocumentModel('/d/a.sdlxliff', segments(200));
    whole.setModel(m, m.view());
    const grid = newGrid();
    grid.setModel(m, m.view(), { inSightOnly: true });
    const inSight = drawnRows(grid);
    assert.ok(inSight.size > 0 && inSight.size < whole.drawn.size, c.label);
    // Only rows in sight as the rows not yet measured are reckoned: none past the scroller's bottom.
    for (const pos of inSight.keys()) assert.ok(pos * ROW_ESTIMATE < grid.scroller.clientHeight, `${c.label}: row ${pos}`);
    grid.scroller.scrollTop = c.scrollTop;
    whole.scroller.scrollTop = c.scrollTop;
    grid.update();
    whole.update();
    const sorted = (g) => [...g.drawn.keys()].sort((a, b) => a - b);
    assert.deepEqual(sorted(grid), sorted(whole), c.label);
    // The rows drawn before stay, and are not drawn again.
    for (const [pos, r] of grid.drawn) if (inSight.has(pos)) assert.equal(r, inSight.get(pos), `${c.label}: row ${pos}`);
    assert.equal(grid.rows.childNodes.length, grid.drawn.size, c.label);
  }
});

test('an open draws its rows a slice at a time, those in sight first, until the rows drawn at once are', () => {
  // A clock that moves 4 ms each time it is read: a slice of 8 ms makes two rows.
  let t = 0;
  const now = () => { const v = t; t += 4; return v; };
  const frames = [];
  const wasFrame = globalThis.requestAnimationFrame;
  globalThis.requestAnimationFrame = (f) => frames.push(f);
  try {
    // Each case: the road (a document's leading rows, every row in slices; the whole document,
    // the rows in sight at once and those beyond in slices), how far the grid is scrolled after
    // its first slice (a key scrolls it meanwhile), and what a row measures. Scrolled, rows
    // measured otherwise than estimated would end the two roads with one row more or less at the
    // edge beyond sight, as their heights came.
    const cases = [];
    for (const inSlices of [true, false]) {
      cases.push({ label: `${inSlices ? 'leading rows' : 'whole document'} at the top`, inSlices, scrollTop: 0, height: ROW_HEIGHT },
        { label: `${inSlices ? 'leading rows' : 'whole document'} scrolled after the first slice`, inSlices,
          scrollTop: 4 * ROW_ESTIMATE, height: ROW_ESTIMATE });
    }
    for (const c of cases) {
      rowHeight = c.height;
      const m = new DocumentModel('', segments(200));
      // The former road: the rows in sight at once, those beyond sight at the next update.
      const atOnce = newGrid();
      atOnce.setModel(m, m.view(), { inSightOnly: true });
      const inSightFirst = [...atOnce.drawn.keys()];
      atOnce.scroller.scrollTop = c.scrollTop;
      atOnce.update();
      frames.length = 0;
      const grid = new Grid(new Element('div'), { onSelect: () => {}, onOpen: () => {}, now });
      let made = 0;
      const row = grid.row.bind(grid);
      grid.row = (pos) => { made++; return row(pos); };
      grid.setModel(m, m.view(), { inSightOnly: true, inSlices: c.inSlices });
      assert.deepEqual([...grid.drawn.keys()], c.inSlices ? [0, 1] : inSightFirst, c.label);
      grid.scroller.scrollTop = c.scrollTop;
      let slices = 1;
      let beyondSightSeen = false;
      while (frames.length) {
        const before = new Set(grid.drawn.keys());
        frames.shift()();
        const first = grid.posAt(grid.scroller.scrollTop);
        const last = grid.posAt(grid.scroller.scrollTop + grid.scroller.clientHeight);
        const added = [...grid.drawn.keys()].filter((pos) => !before.has(pos));
        const beyond = added.filter((pos) => pos < first || pos > last);
        assert.ok((c.inSlices ? added : beyond).length <= 2, `${c.label}: slice ${slices} made ${added.length} rows`);
        // No row in sight is made after a row beyond sight.
        for (const pos of added) {
          if (beyond.includes(pos)) beyondSightSeen = true;
          else assert.ok(!beyondSightSeen, `${c.label}: row ${pos} in sight made after a row beyond sight`);
        }
        assert.ok(++slices < 50, c.label);
      }
      const sorted = (g) => [...g.drawn.keys()].sort((a, b) => a - b);
      assert.deepEqual(sorted(grid), sorted(atOnce), c.label);
      assert.equal(grid.rows.childNodes.length, grid.drawn.size, c.label);
      for (const [pos, r] of grid.drawn) {
        assert.equal(r.style.transform, atOnce.drawn.get(pos).style.transform, `${c.label}: row ${pos}`);
        assert.equal(grid.heights[pos], c.height, `${c.label}: row ${pos}`);
      }
      // Rows that scrolled out of sight meanwhile went; none was made twice.
      assert.ok(made >= grid.drawn.size, c.label);
      // Once filled, a scroll draws every row it brings into sight at once again. Leading rows of
      // the top screen stay in the page meanwhile.
      for (const g of [grid, atOnce]) {
        g.scroller.scrollTop = 40 * ROW_HEIGHT;
        g.update();
      }
      const topScreen = c.inSlices ? [...Array(20).keys()].filter((pos) => atOnce.offsets[pos] < atOnce.scroller.clientHeight) : [];
      assert.deepEqual(sorted(grid), [...new Set([...topScreen, ...sorted(atOnce)])].sort((a, b) => a - b), c.label);
      assert.equal(frames.length, 0, c.label);
      if (!c.inSlices) continue;
      // The whole document after the leading rows is shown from the top: it finds those rows drawn.
      const kept = new Map(grid.drawn);
      made = 0;
      grid.setModel(new DocumentModel('/d/doc.sdlxliff', m.segments), m.view(), { inSightOnly: true });
      const sight = grid.posAt(grid.scroller.clientHeight);
      assert.equal(made, 0, c.label);
      for (let pos = 0; pos <= sight; pos++) assert.equal(grid.drawn.get(pos), kept.get(pos), `${c.label}: row ${pos}`);
      // And rows of the top screen scrolled away from go again once it is the document's.
      grid.scroller.scrollTop = 40 * ROW_HEIGHT;
      grid.update();
      assert.ok(sorted(grid)[0] > sight, c.label);
    }
  } finally {
    globalThis.requestAnimationFrame = wasFrame;
    rowHeight = ROW_HEIGHT;
  }
});

test("a row's status label says untranslated whenever its target is empty, as the filters count it", () => {
  const grid = newGrid();
  const segs = segments(3);
  segs[1].conf = 'Draft'; // an empty target the file keeps at a level
  const m = new DocumentModel('/d/a.sdlxliff', segs);
  m.setTarget('3', ''); // a translated target cleared by the translator
  grid.setModel(m, m.view());
  const label = (pos) => grid.drawn.get(pos).childNodes[3].childNodes[0];
  const cases = [
    { pos: 0, text: '已翻译', cls: 'conf conf-Translated' },
    { pos: 1, text: '未翻译', cls: 'conf conf-none' },
    { pos: 2, text: '未翻译', cls: 'conf conf-none' },
  ];
  for (const c of cases) {
    assert.equal(m.status(segs[c.pos]) === 'untranslated', c.text === '未翻译', `row ${c.pos}`);
    assert.equal(label(c.pos).textContent, c.text, `row ${c.pos}`);
    assert.equal(label(c.pos).className, c.cls, `row ${c.pos}`);
  }
});

test('a fling makes only the rows in sight each frame, and the rows beyond sight follow once it rests', () => {
  const frames = [];
  const wasFrame = globalThis.requestAnimationFrame;
  globalThis.requestAnimationFrame = (f) => frames.push(f);
  const runFrame = () => { const f = frames.shift(); f(); };
  try {
    // Each case: how far each frame of the scroll moves, and what a row measures. A step of a
    // row finds rows in sight drawn already: its frames make the rows beyond sight as before.
    // The former road is the same grid updated at once after each scroll, as before.
    const cases = [];
    for (const height of [ROW_ESTIMATE, ROW_HEIGHT]) {
      cases.push({ label: `a fling, rows of ${height}`, step: 2400, height, jumps: true },
        { label: `a step of a row, rows of ${height}`, step: height, height, jumps: false });
    }
    for (const c of cases) {
      rowHeight = c.height;
      const m = new DocumentModel('/d/a.sdlxliff', segments(2000));
      // The former road: every update makes the rows beyond sight at once.
      const former = newGrid();
      former.setModel(m, m.view());
      const grid = newGrid();
      grid.setModel(m, m.view());
      frames.length = 0;
      for (let n = 1; n <= 5; n++) {
        for (const g of [grid, former]) g.scroller.scrollTop += c.step;
        former.update();
        // The scroll's event asks for a frame, unless one is asked for already.
        grid.schedule();
        const before = new Set(grid.drawn.keys());
        // The rows in sight as the frame begins, by the heights known then.
        const first = grid.posAt(grid.scroller.scrollTop);
        const last = grid.posAt(grid.scroller.scrollTop + grid.scroller.clientHeight);
        runFrame();
        const added = [...grid.drawn.keys()].filter((pos) => !before.has(pos));
        if (c.jumps) {
          assert.deepEqual(added, [...Array(last - first + 1).keys()].map((k) => first + k), `${c.label}: frame ${n}`);
          assert.equal(frames.length, 1, `${c.label}: frame ${n} leaves the rows beyond sight to the next`);
        } else {
          assert.deepEqual(new Set(grid.drawn.keys()), new Set(former.drawn.keys()), `${c.label}: frame ${n}`);
          assert.equal(frames.length, 0, `${c.label}: frame ${n}`);
        }
      }
      // At rest: the next frame makes the rows beyond sight, and nothing more is left.
      if (frames.length) runFrame();
      assert.equal(frames.length, 0, c.label);
      // Rows above sight that grew as they were measured push the view down by what they grew
      // (what is in sight stays put): the former road measured them at every frame of a fling,
      // this one once at rest, so only rows of the estimated height end at the same place.
      const sorted = (g) => [...g.drawn.keys()].sort((a, b) => a - b);
      if (c.height === ROW_ESTIMATE || !c.jumps) {
        assert.equal(grid.scroller.scrollTop, former.scroller.scrollTop, c.label);
        assert.deepEqual(sorted(grid), sorted(former), c.label);
      }
      // The rows in sight and those beyond them are drawn, each at the top the heights before it
      // give (those are the former road's where the same rows were measured).
      const first = grid.posAt(grid.scroller.scrollTop);
      const last = grid.posAt(grid.scroller.scrollTop + grid.scroller.clientHeight);
      for (let pos = Math.max(0, first - 6); pos <= last + 6; pos++) assert.ok(grid.drawn.has(pos), `${c.label}: row ${pos}`);
      for (const [pos, r] of grid.drawn) {
        assert.equal(r.style.transform, `translateY(${grid.offsets[pos]}px)`, `${c.label}: row ${pos}`);
        if (c.height === ROW_ESTIMATE || !c.jumps) assert.equal(r.style.transform, former.drawn.get(pos).style.transform, `${c.label}: row ${pos}`);
      }
      for (const [pos, r] of grid.drawn) assert.equal(r.style.transform, `translateY(${grid.offsets[pos]}px)`, `${c.label}: row ${pos}`);
      assert.equal(grid.rows.childNodes.length, grid.drawn.size, c.label);
    }
  } finally {
    globalThis.requestAnimationFrame = wasFrame;
    rowHeight = ROW_HEIGHT;
  }
});

test('the selection mark is on the selected row alone after every move, also one that scrolls', () => {
  // Each case: a move from the first row; rows of 47 in a scroller of 400 show eight and a half.
  const cases = [
    { label: 'within sight', act: (g) => g.move(2) },
    { label: 'a row past the bottom: the grid scrolls onto a row drawn already', act: (g) => { for (let k = 0; k < 9; k++) g.move(1); } },
    { label: 'a page down twice', act: (g) => { g.move(10); g.move(10); } },
    { label: 'to the end and back', act: (g) => { g.select(g.view.length - 1); g.select(0); } },
    { label: 'a new view that keeps the segment, its rows kept', act: (g, m) => { g.move(3); g.setView(m.view(), 0, true); } },
    { label: 'a redraw keeping the same rows', act: (g) => { g.move(4); g.draw(true); } },
  ];
  for (const c of cases) {
    const grid = newGrid();
    const m = new DocumentModel('/d/a.sdlxliff', segments(200));
    grid.setModel(m, m.view());
    c.act(grid, m);
    const marked = [...grid.drawn].filter(([, r]) => r.classList.contains('selected')).map(([pos]) => pos);
    assert.deepEqual(marked, [grid.pos], c.label);
    // The same rows drawn anew at once carry the same mark.
    const fresh = [...grid.drawn.keys()].filter((pos) => grid.row(pos).classList.contains('selected'));
    assert.deepEqual(fresh, [grid.pos], c.label);
  }
});
