// The companion agent's large answers walked by hand through the real programs (`app`, its
// connector worker, its MCP endpoint and the `kestrum-sidecar` beside it; only the maker's cloud
// and its model are faked on 127.0.0.1): a model reply of 200 KB streamed in small pieces, a tool
// whose output runs to several MB, a file of 20 MB attached, a list of 100 conversations, and a
// conversation of 200 turns with files written and read, shown again after a restart of the
// program (its turns grow slower with the snapshots stored: see bench/README.md). Each road is judged as the
// translator meets it: the whole text shown and kept, a cut said as a cut, the window answering.
// The window's answering is read from a timer in the page: the longest wait between its ticks.
// Run (from a build folder with app and kestrum-sidecar built):
//   sh ../../desktop/tests/e2e/run.sh desktop/app /tmp/walk-out ../../desktop/tests/fixtures/two_segments.sdlxliff \
//      ../../bench/agent_large_walk.mjs
// with LINVO_E2E_TIMEOUT raised: the runner stops a run after 120 s, which the 200-turn road cut to
// 50 turns already nears (1800 for the whole road or a sanitized build). Figures are printed as
// "# figure ..." lines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { closeSync, openSync, readFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { allText, answerOf, lastToolName, lastUser, textOf, toolMessages, uploadPath } from '../desktop/tests/e2e/chat_request.mjs';
import { processEnded, programPid, snapshot, startWindow, stopWindow, until } from '../desktop/tests/e2e/steps.mjs';
import * as page from '../desktop/tests/e2e/agent_page.mjs';

const app = process.env.LINVO_APP;
const missing = !app ? 'LINVO_APP is not set' : '';
// LINVO_WALK_ONLY (a pattern) walks only the roads whose names it matches.
const only = process.env.LINVO_WALK_ONLY ? new RegExp(process.env.LINVO_WALK_ONLY) : null;
const walkTest = (name, body) => test(name, { skip: missing || (only && !only.test(name) ? 'not in LINVO_WALK_ONLY' : false), timeout: 3600000 }, body);

let modelScript = [];
const walk = page.scriptedWalk('large', '大件', () => modelScript, 'call_l');
const { reply, call } = walk;
const w = page.walkWindow(app, 'agent-large', 'linvo-agent-large-', walk, missing);
const s = w.s;

const figure = (name, value) => console.log(`# figure ${name} ${typeof value === 'number' ? value : JSON.stringify(value)}`);

const startProbe = () => page.startDeafProbe(s());
const readProbe = () => page.readDeafProbe(s());

// A reply of about 200 KB of Chinese text, in pieces of 64 characters (192 bytes each).
function longReply() {
  const line = '第一表面上的衬底与晶圆之间形成有绝缘层,所述绝缘层的厚度为五十纳米。';
  let text = '';
  for (let i = 0; Buffer.byteLength(text) < 200 * 1024; i++) text += `【${i}】${line}\n`;
  text += '【完】';
  const pieces = [];
  const cps = [...text];
  for (let i = 0; i < cps.length; i += 64) pieces.push(cps.slice(i, i + 64).join(''));
  return { text, pieces };
}

walkTest('a reply of 200 KB streamed in small pieces is shown whole, the window answering, and kept when the conversation is shown again', async () => {
  const MARK = '把整份说明书的译文一次给我';
  const { text, pieces } = longReply();
  modelScript = [{ takes: (b) => allText(b).includes(MARK), answer: (res) => reply(res, { pieces }) }];
  const id = await page.newConversation(s(), '长回答');
  await startProbe();
  const t0 = Date.now();
  await page.sendText(s(), MARK);
  await page.waitForAnswer(s(), '【完】', 'the long reply', 480000);
  figure('reply_bytes', Buffer.byteLength(text));
  figure('reply_pieces', pieces.length);
  figure('reply_ms', Date.now() - t0);
  figure('reply_probe', await readProbe());
  const shown = () => s().execute(() => document.getElementById('agent-log').textContent);
  const has = (log) => ['【0】', '【500】', '【1000】', '【完】'].filter((m) => text.includes(m)).every((m) => log.includes(m));
  assert.ok(has(await shown()), 'the whole reply is shown');
  const count = (log) => (log.match(/绝缘层的厚度为五十纳米/g) || []).length;
  const want = (text.match(/绝缘层的厚度为五十纳米/g) || []).length;
  assert.equal(count(await shown()), want, 'every line of the reply is shown once');

  // Away and back: the reply read again from what the program kept.
  const other = await page.newConversation(s(), '别的');
  await startProbe();
  const t1 = Date.now();
  await page.selectConversation(s(), id);
  await s().waitFor(() => document.getElementById('agent-log').textContent.includes('【完】'), { what: 'the long reply shown again', timeout: 120000 });
  figure('reply_reopen_ms', Date.now() - t1);
  figure('reply_reopen_probe', await readProbe());
  assert.equal(count(await shown()), want, 'the reply kept whole');
  assert.ok(other);
});

walkTest('a tool whose output runs to several MB ends its turn, the model told in words that the output was cut', async () => {
  const MARK = '把全部日志打印出来';
  const bytes = 6 * 1024 * 1024;
  modelScript = [
    { takes: (b) => allText(b).includes(MARK) && toolMessages(b).length === 0,
      answer: (res) => reply(res, { toolCalls: [call('bash', { description: '打印日志', command: `yes '衬底 substrate 晶圆 wafer 0123456789' | head -c ${bytes}` })] }) },
    { takes: (b) => allText(b).includes(MARK) && lastToolName(b) === 'bash', answer: (res) => reply(res, { pieces: ['日志已读完。'] }) },
  ];
  await page.newConversation(s(), '大输出');
  await startProbe();
  const t0 = Date.now();
  await page.sendText(s(), MARK);
  await page.decideCard(s(), '全部批准');
  await page.waitForAnswer(s(), '日志已读完。', 'the big tool output turn', 480000);
  figure('tool_output_ms', Date.now() - t0);
  figure('tool_output_probe', await readProbe());
  const req = walk.requests.findLast((b) => allText(b).includes(MARK) && lastToolName(b) === 'bash');
  const seen = answerOf(req, 'bash');
  figure('tool_output_seen_chars', seen.length);
  figure('tool_output_request_bytes', Buffer.byteLength(JSON.stringify(req)));
  assert.ok(seen.length < bytes, 'the output was cut before the model');
  // The model reads a synopsis of the output kept in its folder; the kept text says where the
  // shell's output was cut.
  const kept = /\[Full bash output saved to \/mnt\/user-data\/outputs\/(\S+) /.exec(seen);
  assert.ok(kept, seen.slice(0, 300));
  const [file] = page.findInState(w.place.home, (p) => p.endsWith('/outputs/' + kept[1]));
  assert.ok(file, 'the output is kept in the conversation\'s folder');
  const text = readFileSync(file, 'utf8');
  figure('tool_output_kept_chars', [...text].length);
  assert.match(text, /\.\.\. \[middle truncated: /, 'the kept output says it was cut');
  await snapshot(s(), 'agent-large-tool-output');
});

walkTest('a file of 20 MB attached reaches the agent whole', async () => {
  const MARK = '看看这份大表';
  const ANSWER = '大表已收到。';
  let seenPath = null;
  let seenHash = null;
  modelScript = [
    { takes: (b) => allText(b).includes(MARK) && toolMessages(b).length === 0,
      answer: (res, b) => {
        seenPath = uploadPath(b, 'big-corrections.csv');
        reply(res, { toolCalls: [call('bash', { description: '校验', command: `sha256sum ${seenPath} && wc -c < ${seenPath}` })] });
      } },
    { takes: (b) => allText(b).includes(MARK) && lastToolName(b) === 'bash',
      answer: (res, b) => { seenHash = answerOf(b, 'bash'); reply(res, { pieces: [ANSWER] }); } },
  ];
  const path = join(w.place.home, 'big-corrections.csv');
  const fd = openSync(path, 'w');
  writeSync(fd, 'source,target,corrected\n');
  const row = Buffer.from('the substrate is formed on the wafer,衬底形成在晶圆上,衬底形成于晶圆上\n');
  const block = Buffer.concat(Array(1000).fill(row));
  let size = 24;
  while (size + block.length <= 20 * 1024 * 1024) { writeSync(fd, block); size += block.length; }
  closeSync(fd);
  const want = createHash('sha256').update(readFileSync(path)).digest('hex');
  figure('attach_bytes', size);

  await page.newConversation(s(), '大附件');
  await startProbe();
  const t0 = Date.now();
  await s().invoke('plugin:automation|answer_dialog', { path });
  await s().click('#agent-attach');
  const card = await s().waitFor(() => {
    const a = document.querySelector('#agent-attachments .agent-attachment');
    const m = document.getElementById('agent-attach-msg');
    return (a && /已密封/.test(a.textContent) && a.textContent) || (m && !m.hidden && m.textContent && 'msg:' + m.textContent);
  }, { what: 'the attached file card', timeout: 300000 });
  figure('attach_seal_ms', Date.now() - t0);
  figure('attach_probe', await readProbe());
  assert.doesNotMatch(card, /^msg:/, card);
  await startProbe();
  const t1 = Date.now();
  await page.sendText(s(), MARK);
  await page.decideCard(s(), '全部批准');
  await page.waitForAnswer(s(), ANSWER, 'the turn with the big file', 480000);
  figure('attach_turn_ms', Date.now() - t1);
  figure('attach_turn_probe', await readProbe());
  assert.ok(seenPath, 'the model was told where the file is');
  assert.match(seenHash || '', new RegExp(want), 'the agent reads the file as attached');
  assert.match(seenHash || '', new RegExp('\\b' + size + '\\b'));
});

// ---- a long conversation among many ----

const CONVERSATIONS = Number(process.env.LINVO_WALK_CONVERSATIONS || 100);
const TURNS = Number(process.env.LINVO_WALK_TURNS || 200);
let longConversation = null;

walkTest('a list of 100 conversations: each made, switched to and archived with the window answering', async () => {
  const ids = [];
  await startProbe();
  const t0 = Date.now();
  for (let i = 0; i < CONVERSATIONS; i++) ids.push(await page.newConversation(s(), `案卷 ${i}`));
  figure('conversations_made_ms', Date.now() - t0);
  figure('conversations_made_probe', await readProbe());
  const listed = () => s().execute(() => [...document.querySelectorAll('#agent-conversations li')].map((li) => li.dataset.id));
  for (const id of ids) assert.ok((await listed()).includes(id), id);

  await startProbe();
  const times = [];
  for (const id of [0, CONVERSATIONS >> 1, CONVERSATIONS - 1, 3, CONVERSATIONS - 7].map((i) => ids[Math.min(Math.max(i, 0), CONVERSATIONS - 1)])) {
    const t = Date.now();
    await page.selectConversation(s(), id);
    times.push(Date.now() - t);
  }
  figure('conversation_switch_ms', times);
  figure('conversation_switch_probe', await readProbe());

  // Archived from the list's end and its middle: gone from the list, the others kept.
  await s().execute(() => { window.confirm = () => true; });
  const archived = [ids[CONVERSATIONS - 1], ids[CONVERSATIONS >> 1]];
  for (const id of archived) {
    await page.selectConversation(s(), id);
    await s().click('#agent-archive');
    await s().waitFor((x) => !document.querySelector(`#agent-conversations li[data-id="${x}"]`), { what: 'the archived conversation gone', timeout: 60000 }, id);
  }
  const left = await listed();
  for (const id of ids) assert.equal(left.includes(id), !archived.includes(id), id);
});

walkTest('a conversation of 200 turns with files written and read in its folder, as left after a restart of the program', async () => {
  // A file of its own each turn: the conversation is condensed every few dozen turns, and a file
  // the agent wrote before that and has not read since may not be written over unread.
  const file = (n) => `/mnt/user-data/outputs/terms-${n}.txt`;
  // Where a turn's time goes: the moments the model is asked (the turn's three calls), each of the
  // turn's two cards is drawn by the page, seen by the walk's poll and decided, and the turn's end
  // is drawn and seen, against the turn's send. What the page draws is timed in the page itself
  // (below), so that the walk's own poll, some 50 ms apart, is a leg of its own.
  const marks = new Map();
  const mark = (n, what, at = Date.now()) => { if (!marks.has(n)) marks.set(n, {}); marks.get(n)[what] = at; };
  // The page notes, as each change is made to it, the first moment each card stands ready to be
  // decided and the moment the turn's end is shown (the states the walk waits for below). With
  // LINVO_WALK_PAGE=1 the page's own flag is set too, and the page notes what each of its draws
  // took and the comparison of the record read again: summed per draw over a turn, and from the
  // timeline's answer at the turn's end to the end drawn and painted. A walk that compares two
  // builds leaves it unset.
  const pageTimes = new Map();
  const pageFlag = !!process.env.LINVO_WALK_PAGE;
  const watchPage = (n) => s().execute((x, flag) => {
    if (flag) window.__linvoAgentMarks = [];
    window.__walkTurn = { n: x, cards: [], done: null, painted: null, gap: null };
    if (window.__walkObserver) return;
    // The moment is taken as the observer is called, when the page's change is made: reading the
    // log's whole text to find the end took longer the longer the conversation grew, and was the
    // walk's own time, not the page's.
    const look = () => {
      const at = Date.now();
      const t = window.__walkTurn;
      if (!t || t.done !== null) return;
      const card = document.querySelector('#agent-permissions .agent-permission');
      if (card && card.querySelector('.agent-decide') && !t.cards.some((c) => c.batch === card.dataset.batch)) t.cards.push({ batch: card.dataset.batch, at });
      if (document.getElementById('agent-busy').textContent === '' && document.getElementById('agent-log').textContent.includes(`第${t.n}轮已记下`)) {
        t.done = at;
        // The end as painted: a task queued from the next frame's callback runs once that frame
        // has been laid out and painted, the moment the translator sees the end.
        requestAnimationFrame(() => setTimeout(() => {
          t.painted = Date.now();
          // How far the painted log stands from its end (the walk never scrolls it): two builds
          // that lay the log out alike give the same figures. (A build from before the log's
          // entries had a box of their own scrolls the log itself.)
          const view = document.getElementById('agent-log-view') || document.getElementById('agent-log');
          t.gap = view.scrollHeight - view.scrollTop - view.clientHeight;
          if (Array.isArray(window.__linvoAgentMarks)) window.__linvoAgentMarks.push(['walk', 'painted', 0, performance.now()]);
        }, 0));
      }
    };
    window.__walkObserver = new MutationObserver(look);
    window.__walkObserver.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  }, n, pageFlag);
  const pageMarks = async (n) => {
    const drawn = await s().execute(() => window.__linvoAgentMarks || []);
    const sums = {};
    for (const [what, fn, ms] of drawn) sums[`${what}:${fn}`] = (sums[`${what}:${fn}`] || 0) + ms;
    const answered = drawn.filter((d) => d[1] === 'timeline answered').at(-1);
    const drawnEnd = drawn.filter((d) => d[0] === 'conversation').at(-1);
    if (answered && drawnEnd && drawnEnd[3] >= answered[3]) sums['timeline answered-conversation drawn'] = drawnEnd[3] - answered[3];
    const painted = drawn.find((d) => d[1] === 'painted');
    if (answered && painted && painted[3] >= answered[3]) sums['timeline answered-painted'] = painted[3] - answered[3];
    pageTimes.set(n, sums);
    // The page's draws of the turns where a walk is traced, one by one, as [what, draw, ms, end].
    if (process.env.LINVO_WALK_MARKS && (n === 25 || n === TURNS)) {
      const t0 = drawn.length ? drawn[0][3] - drawn[0][2] : 0;
      figure(`turn_page_marks_${n}`, drawn.filter((d) => d[2] > 0 || d[1] === 'timeline answered').map(([w, f, ms, end]) => [w, f, Math.round(ms * 10) / 10, Math.round(end - t0)]));
    }
    const t = await s().execute(() => window.__walkTurn);
    t.cards.forEach((c, i) => mark(n, `card${i + 1}_drawn`, c.at));
    if (t.done !== null) mark(n, 'done_drawn', t.done);
    if (t.painted) mark(n, 'done_painted', t.painted);
    if (t.gap !== null) endGaps.set(n, Math.round(t.gap));
  };
  const endGaps = new Map();
  modelScript = [
    { takes: (b) => turnOf(b) !== null && turnTools(b) === 0,
      answer: (res, b) => { const n = turnOf(b); mark(n, 'call1'); reply(res, { toolCalls: [call('write_file', { description: '写术语', path: file(n), content: `第${n}轮 wafer\t晶圆\n` })] }); } },
    { takes: (b) => turnOf(b) !== null && turnTools(b) === 1,
      answer: (res, b) => { const n = turnOf(b); mark(n, 'call2'); reply(res, { toolCalls: [call('read_file', { description: '读术语', path: file(n) })] }); } },
    { takes: (b) => turnOf(b) !== null && turnTools(b) >= 2,
      answer: (res, b) => { const n = turnOf(b); mark(n, 'call3'); reply(res, { pieces: [`第${n}轮已记下:`, answerOf(b, 'read_file').trim()] }); } },
  ];
  longConversation = await page.newConversation(s(), '两百轮');
  const times = [];
  let worstGap = 0;
  for (let n = 1; n <= TURNS; n++) {
    await startProbe();
    await watchPage(n);
    const t = Date.now();
    mark(n, 'send');
    let cards = 0;
    await page.sendText(s(), `第${n}轮:记下这个术语`);
    for (;;) {
      const state = await s().waitFor((x) => {
        const log = document.getElementById('agent-log').textContent;
        if (document.querySelector('#agent-permissions .agent-permission .agent-decide')) return 'card';
        return document.getElementById('agent-busy').textContent === '' && log.includes(`第${x}轮已记下`) && 'done';
      }, { what: 'turn ' + n, timeout: 240000 }, n);
      if (state === 'done') break;
      // The card of this batch: the turn's next card can stand in its place before a poll sees
      // this one go, so the wait follows this batch's card, not the first card shown.
      const batch = await s().execute(() => document.querySelector('#agent-permissions .agent-permission').dataset.batch);
      cards += 1;
      mark(n, `card${cards}`);
      await page.decideCard(s(), '全部批准');
      mark(n, `decided${cards}`);
      // A decision the program refused leaves the card with its error: that text is the failure.
      const decided = await s().waitFor((id) => {
        const card = [...document.querySelectorAll('#agent-permissions .agent-permission')].find((c) => c.dataset.batch === id);
        if (!card || !card.querySelector('.agent-decide')) return 'decided';
        const error = card.querySelector('.msg.error');
        return error && error.textContent ? 'refused: ' + error.textContent : false;
      }, { what: 'the card decided', timeout: 60000 }, batch);
      if (decided !== 'decided') throw new Error(`turn ${n}: the card's decision was ${decided}`);
    }
    times.push(Date.now() - t);
    mark(n, 'done');
    await pageMarks(n);
    worstGap = Math.max(worstGap, (await readProbe()).maxGapMs);
  }
  const sorted = [...times].sort((a, b) => a - b);
  figure('turn_ms', { first: times[0], median: sorted[sorted.length >> 1], last: times.at(-1), max: sorted.at(-1) });
  // How a turn grows with the turns before it: the time of turns 1, 25, 50, 100, 150 and 200 (those walked).
  figure('turn_ms_at', Object.fromEntries([1, 25, 50, 100, 150, 200].filter((n) => n <= TURNS).map((n) => [n, times[n - 1]])));
  // A single turn swings with the machine's load: the median of the ten turns up to each of those.
  const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
  figure('turn_ms_median_of_ten_to', Object.fromEntries([25, 50, 100, 150, 200].filter((n) => n <= TURNS).map((n) => [n, median(times.slice(n - 10, n))])));
  figure('turn_worst_gap_ms', worstGap);
  // The log painted at turns 1, 25, 50...: its height below the view. The page follows the log's
  // end only when it was within 40 px of it at the draw, and a permission card shown below the
  // log shortens its view by more than that: from the third turn on the end is out of sight.
  figure('turn_end_scroll_gap_px_at', Object.fromEntries([1, 2, 3, 25, 50, 100, 150, 200].filter((n) => endGaps.has(n)).map((n) => [n, endGaps.get(n)])));
  // Each leg's median over the ten turns up to 25, 50, 100...: send to the first model call; that
  // call to the first card drawn by the page, and drawn to seen by the walk's poll (the walk's own
  // wait); the card's decision by the walk's clicks; the decision to the second model call; the
  // same for the second card; the decision to the third call; that call to the turn's end drawn,
  // and drawn to seen. call1-card2 is the span from the first call to the second card seen, which
  // the walk once reported as the first call to "the card". call3-done_painted runs to the frame
  // that shows the end.
  const legs = [['send', 'call1'], ['call1', 'card1_drawn'], ['card1_drawn', 'card1'], ['card1', 'decided1'], ['decided1', 'call2'],
    ['call2', 'card2_drawn'], ['card2_drawn', 'card2'], ['card2', 'decided2'], ['decided2', 'call3'],
    ['call3', 'done_drawn'], ['done_drawn', 'done'], ['call1', 'card2'], ['call3', 'done'], ['call3', 'done_painted']];
  figure('turn_legs_ms', Object.fromEntries([25, 50, 100, 150, 200].filter((n) => n <= TURNS).map((n) => [n, Object.fromEntries(legs.map(([a, b]) => {
    const xs = [];
    for (let k = n - 9; k <= n; k++) { const m = marks.get(k); if (m && m[a] !== undefined && m[b] !== undefined) xs.push(m[b] - m[a]); }
    return [`${a}-${b}`, xs.length ? median(xs) : null];
  }))])));
  // The page's own times, each draw's median over the same ten turns (in ms; the page's clock
  // may count whole ones).
  if (pageFlag) figure('turn_page_ms', Object.fromEntries([25, 50, 100, 150, 200].filter((n) => n <= TURNS).map((n) => {
    const labels = new Set();
    for (let k = n - 9; k <= n; k++) for (const l of Object.keys(pageTimes.get(k) || {})) labels.add(l);
    return [n, Object.fromEntries([...labels].sort().map((l) => {
      const xs = [];
      for (let k = n - 9; k <= n; k++) xs.push((pageTimes.get(k) || {})[l] || 0);
      return [l, Math.round(median(xs) * 10) / 10];
    }))];
  })));
  if (process.env.LINVO_WALK_MARKS) {
    for (const [n, m] of marks) figure(`turn_marks_${n}`, Object.fromEntries(Object.entries(m).map(([k, v]) => [k, v - m.send])));
  }
  const allShown = (log) => { for (let n = 1; n <= TURNS; n++) if (!log.includes(`第${n}轮:记下这个术语`) || !log.includes(`第${n}轮已记下:第${n}轮 wafer`)) return n; return 0; };
  assert.equal(allShown(await s().execute(() => document.getElementById('agent-log').textContent)), 0, 'every turn shown');

  // The program closed and started again: the conversation as left, its files as written.
  await restart();
  await startProbe();
  const t = Date.now();
  await page.selectConversation(s(), longConversation);
  await s().waitFor((x) => document.getElementById('agent-log').textContent.includes(`第${x}轮已记下`), { what: 'the long conversation shown again', timeout: 240000 }, TURNS);
  figure('long_reopen_ms', Date.now() - t);
  figure('long_reopen_probe', await readProbe());
  assert.equal(allShown(await s().execute(() => document.getElementById('agent-log').textContent)), 0, 'every turn kept');
  const folder = page.threadFolder(w.place.home, 'outputs', `outputs/terms-${TURNS}.txt`);
  for (let n = Math.max(1, TURNS - 19); n <= TURNS; n++) {
    assert.equal(readFileSync(join(folder, `terms-${n}.txt`), 'utf8'), `第${n}轮 wafer\t晶圆\n`, 'file of turn ' + n);
  }
});

// The turn number of the translator's last message ("第n轮:记下这个术语"), or null.
function turnOf(b) {
  const m = /第(\d+)轮:记下这个术语/.exec(lastUser(b));
  return m && Number(m[1]);
}

// How many tool calls the model has made since the translator's last message.
function turnTools(b) {
  // The program's authority notice quotes the message too, and is not one of the translator's.
  const i = b.messages.findLastIndex((m) => m.role === 'user' && /第\d+轮:记下这个术语/.test(textOf(m))
    && !textOf(m).startsWith('<linvo_execution_authority>'));
  return b.messages.slice(i + 1).reduce((n, m) => n + (m.tool_calls || []).length, 0);
}

// Closes the window, waits for the program to end, and starts it again on the same home.
async function restart() {
  const pid = programPid(w.win.driver, app);
  await s().execute(() => { setTimeout(() => window.close(), 0); }).catch(() => {});
  await until(() => processEnded(pid), 'the program to end', 120000);
  await stopWindow(w.win, w.logs);
  w.win = null;
  w.win = await startWindow(app, w.place.env);
  await page.openAgentPage(s());
}
