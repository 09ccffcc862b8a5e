// The companion agent's large answers walked by hand through the real programs (`app`, its
// connector worker, its MCP endpoint and the `kestrum-sidecar` beside it; only the maker's cloud
// and its model are faked on 127.0.0.1): a model reply of 200 KB streamed in small pieces, a tool
// whose output runs to several MB, and a file of 20 MB attached. Each road is judged as the
// translator meets it: the whole text shown and kept, a cut said as a cut, the window answering.
// The window's answering is read from a timer in the page: the longest wait between its ticks.
// Run (from a build folder with app and kestrum-sidecar built):
//   sh ../../desktop/tests/e2e/run.sh desktop/app /tmp/walk-out ../../desktop/tests/fixtures/two_segments.sdlxliff \
//      ../../bench/agent_large_walk.mjs
// with LINVO_E2E_TIMEOUT=900 for a sanitized build. Figures are printed as "# figure ..." lines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { closeSync, openSync, readFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { allText, answerOf, lastToolName, toolMessages, uploadPath } from '../desktop/tests/e2e/chat_request.mjs';
import { snapshot } from '../desktop/tests/e2e/steps.mjs';
import * as page from '../desktop/tests/e2e/agent_page.mjs';

const app = process.env.LINVO_APP;
const missing = !app ? 'LINVO_APP is not set' : '';
// LINVO_WALK_ONLY (a pattern) walks only the roads whose names it matches.
const only = process.env.LINVO_WALK_ONLY ? new RegExp(process.env.LINVO_WALK_ONLY) : null;
const skipOf = (name) => missing || (only && !only.test(name) ? 'not in LINVO_WALK_ONLY' : false);

let modelScript = [];
const walk = page.scriptedWalk('large', '大件', () => modelScript, 'call_l');
const { reply, call } = walk;
const w = page.walkWindow(app, 'agent-large', 'linvo-agent-large-', walk, missing);
const s = w.s;

const figure = (name, value) => console.log(`# figure ${name} ${typeof value === 'number' ? value : JSON.stringify(value)}`);

// A timer in the page ticking every 50 ms; the longest gap between two ticks is how long the
// window was deaf to the translator.
async function startProbe() {
  await s().execute(() => {
    clearInterval(window.__probeTimer);
    window.__probe = { last: performance.now(), max: 0, ticks: 0 };
    window.__probeTimer = setInterval(() => {
      const now = performance.now();
      window.__probe.max = Math.max(window.__probe.max, now - window.__probe.last);
      window.__probe.last = now;
      window.__probe.ticks++;
    }, 50);
  });
}
const readProbe = () => s().execute(() => ({ maxGapMs: Math.round(window.__probe.max), ticks: window.__probe.ticks }));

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

test('a reply of 200 KB streamed in small pieces is shown whole, the window answering, and kept when the conversation is shown again', { skip: skipOf('a reply of 200 KB streamed in small pieces is shown whole, the window answering, and kept when the conversation is shown again'), timeout: 600000 }, async () => {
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

test('a tool whose output runs to several MB ends its turn, the model told in words that the output was cut', { skip: skipOf('a tool whose output runs to several MB ends its turn, the model told in words that the output was cut'), timeout: 600000 }, async () => {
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
  assert.match(seen, /truncated/, 'the cut is said');
  await snapshot(s(), 'agent-large-tool-output');
});

test('a file of 20 MB attached reaches the agent whole', { skip: skipOf('a file of 20 MB attached reaches the agent whole'), timeout: 600000 }, async () => {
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
