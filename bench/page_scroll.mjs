// The workbench page on a generated document of many segments, in the real window: the time from
// the open to the first rows drawn, how long a key pressed while the rest of the open (the reply's
// reading, counts, file check, sections) is under way waits for its answer and the longest the
// page's thread is held meanwhile (and what a key waits for once the open has settled), the frame
// times while the grid scrolls through it, the time one arrow key takes to move the selection
// (alone, and with everything the page does for the new selection), a save and a check of the
// whole document (and how long the window, and for the check the page's thread, wait while each
// runs), and the memory the page's process holds once the open has settled.
// With PAGE_MEMORY_PAIRS=<n> (0, the default: no memory) the program's translation memory holds n
// pairs of the document's language pair (made once by the page-memory tool beside the program's
// build, bench/tool_page_memory.cpp, and copied into the data folder), and two measures more: keys
// at a translator's pace, each one letting the selection settle so that the side panel asks the
// memory (the page's side of each key, and the time from the key to its panel's matches drawn),
// and searches of the memory page with keys typed while each is under way.
// Usage (under a display, e.g. xvfb-run): node bench/page_scroll.mjs <app> [segments]
// Prints one JSON object of the measures.
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, readdirSync, readFileSync, copyFileSync, existsSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { Driver, Keys } from '../desktop/tests/e2e/webdriver.mjs';

const app = process.argv[2];
const count = Number(process.argv[3] || 100000);
if (!app) {
  console.error('usage: node bench/page_scroll.mjs <app> [segments]');
  process.exit(2);
}

// Segments with inline tags, half translated, some locked: what a real grid draws.
function generate(n) {
  const parts = ['<?xml version="1.0" encoding="utf-8"?>\n<xliff xmlns:sdl="http://sdl.com/FileTypes/SdlXliff/1.0" ',
    'xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2" sdl:version="1.0">\n',
    '<file original="bench.docx" datatype="x-sdlfilterframework2" source-language="zh-CN" target-language="en-US">\n<body>\n'];
  for (let i = 1; i <= n; i++) {
    const src = `第${i}项权利要求所述的<g id="${i}">紧固装置</g>,其特征在于底座设有螺孔<x id="x${i}"/>。`;
    const tgt = i % 2 ? `The <g id="${i}">fastening device</g> of claim ${i}, wherein the base has a threaded hole<x id="x${i}"/>.` : '';
    const def = i % 2 ? `<sdl:seg id="${i}" conf="Translated"${i % 10 === 1 ? ' locked="true"' : ''} percent="${i % 101}" origin="tm"/>` : `<sdl:seg id="${i}"/>`;
    parts.push(`<trans-unit id="tu-${i}">\n<source>${src}</source>\n<seg-source><mrk mtype="seg" mid="${i}">${src}</mrk></seg-source>\n`,
      `<target><mrk mtype="seg" mid="${i}">${tgt}</mrk></target>\n<sdl:seg-defs>${def}</sdl:seg-defs>\n</trans-unit>\n`);
  }
  parts.push('</body>\n</file>\n</xliff>\n');
  return parts.join('');
}

// The resident memory (MiB) of the web processes among the descendants of process `root`.
function webProcessMiB(root) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch { /* ended meanwhile */ }
  }
  let kib = 0;
  const todo = [root];
  while (todo.length) {
    const pid = todo.pop();
    for (const c of children.get(pid) || []) todo.push(c);
    try {
      const status = readFileSync(`/proc/${pid}/status`, 'utf8');
      if (/^Name:\s*WebKitWebProces/m.test(status)) kib += Number((/^VmRSS:\s*(\d+)/m.exec(status) || [0, 0])[1]);
    } catch { /* ended meanwhile */ }
  }
  return Math.round(kib / 1024);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const sorted = (xs) => [...xs].sort((a, b) => a - b);
// Median, max and how many are within a frame, of times in ms.
function spread(xs) {
  const v = sorted(xs);
  return { n: v.length, medianMs: v.length ? Math.round(v[v.length >> 1]) : null, maxMs: v.length ? Math.round(v[v.length - 1]) : null,
    withinFrame: v.filter((ms) => ms <= 16.7).length };
}

// The memory of `pairs` pairs, made once by the page-memory tool (which reuses it from
// $LINVO_BENCH_DIR), as the data folder's "tm.sqlite" of the program (its identifier's folder).
const memoryPairs = Number(process.env.PAGE_MEMORY_PAIRS || 0);
function placeMemory(dataHome) {
  if (!memoryPairs) return;
  const tool = process.env.PAGE_MEMORY_TOOL || join(dirname(app), '..', 'bench', 'page-memory');
  if (!existsSync(tool)) throw new Error(`no page-memory tool at ${tool} (build the target page-memory, or set PAGE_MEMORY_TOOL)`);
  const made = execFileSync(tool, [String(memoryPairs)], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] }).trim();
  const dir = join(dataHome, 'com.linvo.translation');
  mkdirSync(dir, { recursive: true });
  copyFileSync(made, join(dir, 'tm.sqlite'));
}

const home = mkdtempSync(join(tmpdir(), 'linvo-bench-page-'));
for (const d of ['data', 'config', 'cache']) mkdirSync(join(home, d));
placeMemory(join(home, 'data'));
const doc = join(home, 'bench.sdlxliff');
writeFileSync(doc, generate(count));
const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'),
  XDG_CACHE_HOME: join(home, 'cache'), WEBKIT_DISABLE_COMPOSITING_MODE: '1' };
// Keys at a translator's pace: `keys` arrow keys from row `row` down, one every 250-400 ms (a
// fixed sequence), so that every selection settles and its side panel asks the memory. For each
// key, the page's side (from the key event to the task after the next frame) and the time from
// the key to the frame after its panel's memory matches were drawn (the matches, or the words
// that there are none).
async function pacedKeys(s, row, keys) {
  await s.execute((at) => {
    const g = window.linvoWorkbench.grid;
    g.selectIndex(at);
    g.scroller.focus();
  }, row);
  await sleep(1000);
  await s.execute(() => {
    const p = window.__paced = { keyAt: [], shown: [] };
    window.__keyFrames = [];
    window.__keys = 0;
    window.__keysFrom = performance.now();
    const box = document.getElementById('side-matches');
    new MutationObserver(() => {
      const k = p.keyAt.length - 1;
      if (k < 0 || p.shown[k] !== undefined) return;
      const matches = box.querySelectorAll('.tm-match').length;
      const said = [...box.querySelectorAll('.item.empty, .item.error')].some((e) => /记忆库/.test(e.textContent));
      if (!matches && !said) return;
      p.shown[k] = null;
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => { p.shown[k] = { ms: performance.now() - p.keyAt[k], matches }; };
        ch.port2.postMessage(0);
      });
    }).observe(box, { childList: true });
    document.addEventListener('keydown', (ev) => { if (window.__paced === p) p.keyAt.push(ev.timeStamp); }, true);
  });
  let seed = 7;
  for (let n = 0; n < keys; n++) {
    await s.press(Keys.down);
    seed = (seed * 1103515245 + 12345) % 2147483648;
    await sleep(250 + (seed % 151));
  }
  // The last key's matches, if they come.
  await s.waitFor((k) => window.__paced.shown[k - 1] !== undefined && window.__paced.shown[k - 1] !== null,
    { timeout: 20000, what: "the last key's matches" }, keys).catch(() => null);
  const r = await s.execute(() => ({ keyAt: window.__paced.keyAt, shown: window.__paced.shown,
    frames: window.__keyFrames, row: window.linvoWorkbench.grid.selectedIndex() }));
  await s.execute(() => { window.__paced = null; });
  const shown = r.shown.filter((x) => x && typeof x.ms === 'number');
  return {
    keys: r.keyAt.length, lastRow: r.row, painted: spread(r.frames),
    matchesShown: { ...spread(shown.map((x) => x.ms)), matchesMedian: sorted(shown.map((x) => x.matches))[shown.length >> 1] ?? null },
  };
}

// The memory page's search: the page opened (through the driver: the time until it says it is
// drawn) and its language pair viewed (to its first rows drawn), then each search of
// `queries` asked as the search box asks it (its change), timed to the frame after its first rows
// were drawn and to the frame after its last (the page draws them a slice at a time and says when
// all are in), with letters typed into the box every 60 ms while it is under way (their page's
// side) and the longest the page's thread was held meanwhile.
async function memorySearches(s, queries) {
  const opened = Date.now();
  await s.execute(() => document.querySelector('#tabs button[data-page="memory"]').click());
  await s.waitFor(() => document.getElementById('page-memory').dataset.drawn === 'true', { timeout: 120000, what: 'the memory page' });
  const drawnMs = Date.now() - opened;
  const pageMs = await s.executeAsync(() => new Promise((resolve) => {
    const t0 = performance.now();
    const row = [...document.querySelectorAll('#page-memory tr')].find((tr) => /zh-CN → en-US/.test(tr.textContent));
    [...row.querySelectorAll('button')].find((b) => b.textContent === '查看').click();
    (function wait() {
      if (document.querySelector('#page-memory .pair-card .tm-rows table')) resolve(performance.now() - t0);
      else setTimeout(wait, 5);
    })();
  }));
  const out = { pageDrawnMs: drawnMs, pairListMs: Math.round(pageMs.value), searches: [] };
  for (const q of queries) {
    await s.execute((text) => {
      const box = document.querySelector('#page-memory .pair-card input[type=search]');
      box.focus();
      const rows = document.querySelector('#page-memory .pair-card .tm-rows');
      window.__keyFrames = [];
      window.__keys = 0;
      window.__keysFrom = performance.now();
      const search = window.__search = { done: null };
      box.value = text;
      const t0 = performance.now();
      // The task after the frame that follows now.
      const afterFrame = (fn) => requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = fn;
        ch.port2.postMessage(0);
      });
      delete rows.dataset.drawn;
      const seen = new MutationObserver(() => {
        const page = rows.querySelector('.tm-page');
        if (!page) return;
        if (search.firstMs === undefined && rows.querySelector('tbody tr')) {
          search.firstMs = null;
          afterFrame(() => { search.firstMs = performance.now() - t0; });
        }
        if (rows.dataset.drawn !== 'true') return;
        seen.disconnect();
        const shown = [...rows.querySelectorAll('tr')].filter((tr) => tr.querySelector('td')).length;
        afterFrame(() => { search.done = { ms: performance.now() - t0, said: page.firstChild.nodeValue, rows: shown }; });
      });
      seen.observe(rows, { childList: true, subtree: true, attributes: true, attributeFilter: ['data-drawn'] });
      // A chain of zero timers notes the longest the page's thread is held meanwhile.
      search.held = 0;
      let beat = performance.now();
      (function heartbeat() {
        const now = performance.now();
        search.held = Math.max(search.held, now - beat);
        beat = now;
        if (!search.done) setTimeout(heartbeat, 0);
      })();
      box.dispatchEvent(new Event('change'));
    }, q);
    let typed = 0;
    const deadline = Date.now() + 120000;
    while (!(await s.execute(() => window.__search.done))) {
      if (Date.now() > deadline) throw new Error(`the memory search ${q} showed no rows within two minutes`);
      await s.press('x');
      typed++;
      await sleep(60);
    }
    // The frames of the last letters typed.
    await s.waitFor((k) => window.__keyFrames.length >= k, { timeout: 10000, what: "the letters' frames" }, typed).catch(() => null);
    const done = await s.execute(() => window.__search.done);
    const firstMs = await s.execute(() => window.__search.firstMs);
    out.searches.push({ query: q, firstRowsMs: firstMs === null ? null : Math.round(firstMs), rowsMs: Math.round(done.ms), said: done.said, rows: done.rows,
      threadHeldMaxMs: Math.round(await s.execute(() => window.__search.held)),
      typed: spread(await s.execute(() => window.__keyFrames)) });
  }
  return out;
}

const driver = await Driver.start({ env });
let s;
try {
  s = await driver.session(app, ['--automation']);
  await s.waitFor(() => document.body && document.body.dataset.ready === 'true', { timeout: 20000 });
  await s.setScriptTimeout(600000);
  if (process.env.PAGE_TRACE) await s.execute(() => { window.__traceFrames = true; });
  // The first frame with rows in the grid, and (found by the page while the keys below are
  // pressed) the first with the whole document open and drawn. Until the open has settled, a
  // chain of zero timers notes every stretch the page's thread was held longer than a frame.
  const open = await s.executeAsync((path) => new Promise((resolve) => {
    const t0 = performance.now();
    const w = window.linvoWorkbench;
    window.__open = { holds: [], holdsAt: [], marksFrom: t0 };
    let beat = t0;
    (function heartbeat() {
      const now = performance.now();
      if (now - beat > 16) {
        window.__open.holds.push(now - beat);
        window.__open.holdsAt.push([Math.round(beat - t0), Math.round(now - beat)]);
      }
      beat = now;
      if (!w.openSettled) setTimeout(heartbeat, 0);
    })();
    w.openPath(path);
    // With PAGE_TRACE the start of every frame's callbacks too, so that a hold can be told as a
    // frame's style, layout and paint (it begins at a frame) or as script.
    if (window.__traceFrames) {
      window.__open.framesAt = [];
      (function frame(now) {
        if (now !== undefined) window.__open.framesAt.push(Math.round(performance.now() - t0));
        if (!w.openSettled) requestAnimationFrame(frame);
      })();
    }
    (function poll() {
      const rows = document.querySelectorAll('#grid .row').length;
      if (rows && !window.__open.firstRowsMs) {
        window.__open.firstRowsMs = performance.now() - t0;
        resolve({ firstRowsMs: window.__open.firstRowsMs });
      }
      const m = w.model;
      if (rows && m && m.path === path) window.__open.documentMs = performance.now() - t0;
      else requestAnimationFrame(poll);
    })();
  }), doc);
  // Keys pressed through the window while the open goes on: each one's time from the press until
  // the page has handled it, from the first rows until the document line shows its counts and
  // sections.
  // The page's own side of each key as well: from the key event's time stamp (the window's) to
  // the task after the next frame's callbacks, so the frame's style, layout and paint with it:
  // what the translator waits for to see the answer, without the driver's round trips.
  await s.execute(() => {
    window.__keys = 0;
    window.__keyFrames = [];
    document.addEventListener('keydown', (ev) => {
      window.__keys++;
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        // A frame still pending from keys before a reset of the counts is not one of the new keys'.
        ch.port1.onmessage = () => { if (ev.timeStamp >= (window.__keysFrom || 0)) window.__keyFrames.push(performance.now() - ev.timeStamp); };
        ch.port2.postMessage(0);
      });
    }, true);
    window.linvoWorkbench.grid.scroller.focus();
  });
  const probes = [];
  const followStart = Date.now();
  let followUpMs = null;
  for (let n = 0; n < 400 && followUpMs === null; n++) {
    const t0 = Date.now();
    await s.press(Keys.down);
    await s.waitFor((k) => window.__keys > k, { timeout: 60000, what: 'the key' }, n);
    probes.push(Date.now() - t0);
    const done = await s.execute(() => window.linvoWorkbench.openSettled && window.linvoWorkbench.openSettled.times);
    if (done) followUpMs = Date.now() - followStart;
  }
  const webProcessAfterOpenMiB = webProcessMiB(driver.proc.pid);
  const settledOpen = await s.execute(() => window.__open);
  const holds = settledOpen.holds.sort((a, b) => a - b);
  probes.sort((a, b) => a - b);
  const keyFrames = (await s.execute(() => window.__keyFrames)).sort((a, b) => a - b);
  const input = { keys: probes.length, medianMs: probes[Math.floor(probes.length / 2)], maxMs: probes[probes.length - 1],
    painted: { keys: keyFrames.length, medianMs: Math.round(keyFrames[keyFrames.length >> 1]), maxMs: Math.round(keyFrames[keyFrames.length - 1]),
      withinFrame: keyFrames.filter((ms) => ms <= 16.7).length }, followUpMs,
    threadHeld: { over16ms: holds.length, maxMs: Math.round(holds[holds.length - 1] || 0) },
    steps: await s.execute(() => window.linvoWorkbench.openSettled && window.linvoWorkbench.openSettled.times),
    webProcessAfterOpenMiB };
  // The same keys once the open has settled: what a key costs with no work of the open beside it.
  await s.execute(() => { window.__keyFrames = []; window.__keys = 0; window.__keysFrom = performance.now(); });
  for (let n = 0; n < 40; n++) {
    await s.press(Keys.down);
    await s.waitFor((k) => window.__keys > k, { timeout: 60000, what: 'the key' }, n);
  }
  // Each key's frame is counted after that frame: wait for the last one before reading them.
  await s.waitFor(() => window.__keyFrames.length >= 40, { timeout: 60000, what: "the keys' frames" });
  const settledFrames = (await s.execute(() => window.__keyFrames)).sort((a, b) => a - b);
  const inputSettled = { keys: settledFrames.length, medianMs: Math.round(settledFrames[settledFrames.length >> 1]),
    maxMs: Math.round(settledFrames[settledFrames.length - 1]), withinFrame: settledFrames.filter((ms) => ms <= 16.7).length };
  // In the first claims, each held by thousands of the bench memory's pairs, and near claim 1000,
  // held by some tens.
  const keysAtPace = { firstClaims: await pacedKeys(s, 0, 30), nearClaim1000: await pacedKeys(s, Math.max(0, Math.min(1000, count - 40)), 30) };
  const scroll = await s.executeAsync(() => new Promise((resolve) => {
    const sc = window.linvoWorkbench.grid.scroller;
    const frames = [];
    let last = performance.now();
    let n = 0;
    (function step() {
      const now = performance.now();
      frames.push(now - last);
      last = now;
      sc.scrollTop += 2400; // about 43 rows a frame: a fast fling
      if (++n < 300) requestAnimationFrame(step);
      else {
        frames.shift();
        frames.sort((a, b) => a - b);
        const q = (p) => frames[Math.min(frames.length - 1, Math.floor(p * frames.length))];
        resolve({ frames: frames.length, medianMs: q(0.5), p95Ms: q(0.95), maxMs: frames[frames.length - 1] });
      }
    })();
  }));
  // One arrow key: the handler's own time with the style and layout it causes, for 200 moves
  // down from the middle of the document (the side panel's lookups run after, as the page's do).
  const select = await s.executeAsync(() => new Promise((resolve) => {
    const g = window.linvoWorkbench.grid;
    g.selectIndex(g.view[Math.floor(g.view.length / 2)]);
    const times = [];
    let n = 0;
    (function step() {
      const t0 = performance.now();
      document.activeElement.blur();
      g.scroller.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }));
      void document.body.offsetHeight;
      times.push(performance.now() - t0);
      if (++n < 200) requestAnimationFrame(step);
      else {
        times.sort((a, b) => a - b);
        const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))];
        resolve({ moves: times.length, medianMs: q(0.5), p95Ms: q(0.95), maxMs: times[times.length - 1] });
      }
    })();
  }));
  // A settled move: the key, the side panel's lookups and the frame after them, 30 moves.
  const settled = [];
  for (let n = 0; n < 30; n++) {
    const r = await s.executeAsync(() => new Promise((resolve) => {
      const w = window.linvoWorkbench;
      const before = w.sideRenders || 0;
      const t0 = performance.now();
      w.grid.scroller.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }));
      (function wait() {
        const box = document.getElementById('side-matches');
        if ((w.sideRenders || 0) > before && box.firstChild) requestAnimationFrame(() => resolve(performance.now() - t0));
        else setTimeout(wait, 1);
      })();
    }));
    settled.push(r.value);
  }
  settled.sort((a, b) => a - b);
  // A save of the whole document after one edit, and a check of every segment.
  // The save is started, then the window is asked for a value over and over until the page shows
  // the result: each answer crosses the window's thread, so a save body on that thread shows as
  // a long wait.
  await s.execute(() => {
    const w = window.linvoWorkbench;
    const seg = w.model.segments[2];
    w.model.setTarget(seg.mid, 'bench edit', 'Translated');
    const msg = document.getElementById('work-msg');
    msg.hidden = true;
    const t0 = performance.now();
    window.__save = null;
    document.getElementById('save').click();
    (function wait() {
      if (!msg.hidden && /保存/.test(msg.textContent)) window.__save = { ms: performance.now() - t0, said: msg.textContent };
      else setTimeout(wait, 5);
    })();
  });
  const windowWaits = [];
  let saved = null;
  const saveDeadline = Date.now() + 120000;
  while (!saved) {
    if (Date.now() > saveDeadline) throw new Error('the save gave no message within two minutes');
    const t0 = Date.now();
    saved = await s.execute(() => window.__save);
    windowWaits.push(Date.now() - t0);
  }
  windowWaits.sort((a, b) => a - b);
  const save = { value: saved };
  // The save goes on after its message (the file checked again, the grid drawn anew): the check
  // starts once it has ended, so that its measures hold the check's work alone.
  await s.waitFor(() => !document.getElementById('save').disabled, { timeout: 60000, what: "the save's end" });
  // The check is started the same way and the window asked over and over until the report's
  // totals show; a chain of zero timers notes, from the page's side, each stretch the page's
  // thread was held longer than a frame while it runs (and with PAGE_TRACE where it began, beside
  // the page's marks).
  await s.execute(() => {
    const msg = document.getElementById('report-msg');
    const t0 = performance.now();
    const c = window.__check = { done: null, holdsAt: [], held: 0, from: t0 };
    let beat = t0;
    (function heartbeat() {
      const now = performance.now();
      if (now - beat > 16) c.holdsAt.push([Math.round(beat - t0), Math.round(now - beat)]);
      c.held = Math.max(c.held, now - beat);
      beat = now;
      if (!c.done) setTimeout(heartbeat, 0);
    })();
    document.getElementById('check').click();
    (function wait() {
      if (/错误 \d+|检查失败/.test(msg.textContent)) c.done = { ms: performance.now() - t0, said: msg.firstChild && msg.firstChild.nodeValue };
      else setTimeout(wait, 5);
    })();
  });
  const checkWaits = [];
  let checked = null;
  const checkDeadline = Date.now() + 120000;
  while (!checked) {
    if (Date.now() > checkDeadline) throw new Error('the check gave no totals within two minutes');
    const t0 = Date.now();
    checked = await s.execute(() => window.__check.done);
    checkWaits.push(Date.now() - t0);
  }
  checkWaits.sort((a, b) => a - b);
  const checkRun = await s.execute(() => window.__check);
  const check = { value: checked };
  const windowDuringCheck = { asks: checkWaits.length, medianMs: checkWaits[Math.floor(checkWaits.length / 2)], maxMs: checkWaits[checkWaits.length - 1],
    threadHeld: { over16ms: checkRun.holdsAt.length, maxMs: Math.round(checkRun.held) } };
  const memoryPage = memoryPairs ? await memorySearches(s, ['紧固装置', '第12项权利要求所述的紧']) : null;
  if (process.env.PAGE_TRACE) {
    // Where the page's thread was held during the open, beside the page's own marks (ms from the
    // call of openPath), and the kinds of timing entries the engine keeps (no long tasks in
    // WebKitGTK's).
    const marks = await s.execute((from) => performance.getEntriesByType('mark')
      .filter((m) => m.startTime >= from).map((m) => [Math.round(m.startTime - from), m.name]), settledOpen.marksFrom);
    console.error(JSON.stringify({ holdsAt: settledOpen.holdsAt, framesAt: settledOpen.framesAt, marks,
      entryTypes: await s.execute(() => (typeof PerformanceObserver === 'function' && PerformanceObserver.supportedEntryTypes) || []) }));
    const checkMarks = await s.execute((from) => performance.getEntriesByType('mark')
      .filter((m) => m.startTime >= from).map((m) => [Math.round(m.startTime - from), m.name]), checkRun.from);
    console.error(JSON.stringify({ check: { holdsAt: checkRun.holdsAt, marks: checkMarks } }));
  }
  console.log(JSON.stringify({
    segments: count, memoryPairs, firstRowsMs: open.value.firstRowsMs, documentMs: settledOpen.documentMs, inputDuringOpen: input, inputSettled, scroll: scroll.value, selectionMove: select.value,
    settledMove: { moves: settled.length, medianMs: settled[15], maxMs: settled[settled.length - 1] },
    saveMs: save.value.ms, saved: save.value.said,
    windowDuringSave: { asks: windowWaits.length, medianMs: windowWaits[Math.floor(windowWaits.length / 2)], maxMs: windowWaits[windowWaits.length - 1] }, checkMs: check.value.ms, checked: check.value.said, windowDuringCheck,
    keysAtPace, memoryPage,
  }));
} finally {
  if (s) await s.close();
  driver.stop();
  if (process.env.PAGE_TRACE_LOG) writeFileSync(process.env.PAGE_TRACE_LOG, driver.log);
  rmSync(home, { recursive: true, force: true });
}
