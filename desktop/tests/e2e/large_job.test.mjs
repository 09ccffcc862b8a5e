// What a translator's job at its real size met in the window, each kept here at the smallest size
// that shows it: a memory of many thousand pairs read from a TMX into a termbase, whose editor
// drew every row at once (the window held for minutes at a hundred thousand); and a review's fix
// whose write as tracked changes is refused because segments the write never touched (still
// untranslated, their sources carrying tags) fail the whole file's tag check, which the page must
// name; and a report of hundreds of findings, drawn whole again at each of its pages (seconds a
// page at a few thousand). The provider is faked on loopback; bench/patent_walk.mjs walks the whole job by hand.
// Needs: LINVO_APP (skips without it).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createServer } from 'node:http';
import { makeHome, homeEnv, removeHome } from './home.mjs';
import { answerConfirms, chineseDocument, clearShown, openDocument, saveEngineForm, startWindow, stopWindow } from './steps.mjs';

const app = process.env.LINVO_APP;
const missing = !app ? 'LINVO_APP is not set' : '';

let home;
let win = null;
let s = null;
let provider;
const logs = [];

// An OpenAI-compatible provider on loopback whose review suggests `suggestion` for each mid of
// it that the batch holds, as JSON Lines.
function fakeProvider() {
  const p = { suggestion: {} };
  p.server = createServer((req, res) => {
    let data = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { data += c; });
    req.on('end', () => {
      const user = JSON.parse(data).messages.find((m) => m.role === 'user').content;
      const lines = Object.entries(p.suggestion).filter(([mid]) => user.includes(`[${mid}] `))
        .map(([mid, suggestion]) => JSON.stringify({ mid, severity: 'warning', rule: '用词', issue: '可改', suggestion }));
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: lines.join('\n') }, finish_reason: 'stop' }] }));
    });
  });
  return new Promise((resolve) => p.server.listen(0, '127.0.0.1', () => { p.url = `http://127.0.0.1:${p.server.address().port}`; resolve(p); }));
}

before(async () => {
  if (missing) return;
  provider = await fakeProvider();
  home = makeHome('linvo-large-job-');
  win = await startWindow(app, homeEnv(home, 'http://127.0.0.1:9', { LINVO_CHANNEL: 'dev', LINVO_DEEPSEEK_BASE_URL: provider.url }));
  s = win.s;
  await answerConfirms(s, true);
});

after(async () => {
  await stopWindow(win || {}, logs);
  if (provider) provider.server.close();
  removeHome(home);
});

test('a memory of thousands of pairs read from a TMX into a termbase: the editor draws a page of its rows, the search reaches a pair past it, and every pair is saved', { skip: missing || false }, async () => {
  const n = 5000;
  const pairs = Array.from({ length: n }, (_, i) => [`第${i}号紧固件`, `fastener no. ${i}`]);
  const tmx = join(home, 'docs', 'memory.tmx');
  writeFileSync(tmx, '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="zh-CN" datatype="PlainText" segtype="sentence" adminlang="en" o-tmf="x" creationtool="x" creationtoolversion="1"/><body>\n'
    + pairs.map(([zh, en]) => `<tu><tuv xml:lang="zh-CN"><seg>${zh}</seg></tuv><tuv xml:lang="en-US"><seg>${en}</seg></tuv></tu>\n`).join('') + '</body></tmx>\n');
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.querySelector('#page-libs .create-name'), { what: 'the libraries' });
  await s.execute(() => {
    document.querySelector('#page-libs .create-name').value = '大记忆';
    document.querySelector('#page-libs .create-source').value = 'zh-CN';
    document.querySelector('#page-libs .create-target').value = 'en-US';
  });
  await s.click('#page-libs .create-button');
  await s.waitFor(() => document.getElementById('import-tmx'), { what: 'the termbase editor' });
  await s.invoke('plugin:automation|answer_dialog', { path: tmx });
  await s.click('#import-tmx');
  const said = await s.waitFor(() => {
    const m = document.getElementById('import-msg');
    return m && !m.hidden && !/^正在/.test(m.textContent) && /^已保存/.test(document.getElementById('termbase-msg').textContent) && m.textContent;
  }, { what: 'the import and its save', timeout: 120000 });
  assert.match(said, new RegExp(`读到 ${n} 对 zh-CN → en-US,新增 ${n} 条。`));
  const editor = () => s.execute(() => ({
    rows: [...document.querySelectorAll('.lib-editor tbody tr[data-row]')].map((tr) => tr.querySelector('input[data-field="source"]').value),
    more: (document.querySelector('.lib-editor .record-more:not([hidden])') || {}).textContent || '',
  }));
  const drawn = await editor();
  assert.equal(drawn.rows.length, 200, 'the rows drawn at once');
  assert.deepEqual(drawn.rows.slice(0, 2), [pairs[0][0], pairs[1][0]]);
  assert.equal(drawn.more, `再显示 200 条(另有 ${n - 200} 条未显示)`);

  // The search finds a pair far past the page, by its target.
  await s.execute(() => {
    const box = document.getElementById('termbase-search');
    box.value = 'fastener no. 4987';
    box.dispatchEvent(new Event('input'));
  });
  assert.deepEqual((await editor()).rows, [pairs[4987][0]]);
  const { id } = (await s.invoke('list_termbases')).value.find((t) => t.name === '大记忆');
  const saved = JSON.parse(readFileSync(join(home, 'data', 'com.linvo.translation', 'assets', 'termbases', id + '.json'), 'utf8'));
  assert.equal(saved.terms.length, n);
  assert.deepEqual([saved.terms[n - 1].source, saved.terms[n - 1].target], pairs[n - 1]);
});

test('a review\'s fix refused as tracked changes because untouched segments still untranslated carry tags: the page names them and offers the jump', { skip: missing || false }, async () => {
  await saveEngineForm(s, () => {
    const kind = document.getElementById('engine-kind');
    kind.value = 'api';
    kind.dispatchEvent(new Event('change'));
    kind.closest('.form').querySelectorAll('select')[1].value = 'deepseek';
  });
  await s.execute(() => { document.querySelector('#page-engines [data-provider="deepseek"] input[type=password]').value = 'sk-large-job-0123456789'; });
  await s.execute(() => [...document.querySelectorAll('#page-engines [data-provider="deepseek"] button')].find((b) => b.textContent === '保存密钥').click());
  await s.waitFor(() => /DeepSeek 密钥已保存/.test(document.body.textContent), { what: 'the key saved' });

  const doc = join(home, 'docs', 'claims.sdlxliff');
  chineseDocument(doc, [['一种<g id="1">紧固装置</g>。', 'A <g id="1">fastening device</g>.'], ['底座设有螺孔<x id="2"/>。', ''],
    ['外壳为金属。', 'The shell is metal.']]);
  const original = readFileSync(doc, 'utf8');
  provider.suggestion = { 3: 'The housing is made of metal.' };
  await s.click('#tabs button[data-page="work"]');
  await openDocument(s, doc);
  await s.execute(() => { document.getElementById('job-scope').value = 'all'; document.getElementById('work-msg').hidden = true; });
  await s.click('#review');
  const reviewed = await s.waitFor(() => {
    const m = document.getElementById('work-msg');
    return document.getElementById('job').hidden && !m.hidden && /^审校/.test(m.textContent) && m.textContent;
  }, { what: 'the review', timeout: 60000 });
  assert.match(reviewed, /^审校完成:1 条意见/);
  await s.execute(() => [...document.querySelectorAll('#report .item')].find((x) => x.dataset.mid === '3').querySelector('.accept').click());

  await clearShown(s, 'work-msg');
  await s.click('#apply-fixes');
  const refused = await s.waitFor(() => {
    const m = document.getElementById('work-msg');
    return !m.hidden && /写入修订/.test(m.textContent) && m.firstChild.textContent;
  }, { what: 'the write\'s answer' });
  assert.match(refused, /^写入修订未完成,文件未改动:有 1 个句段的标签与原文不一致\(不在本次修改中:#2,其中 1 个尚未翻译\)。/);
  assert.match(refused, /请先翻译这些句段,或用“插入原文标签”补齐标签并保存,然后再写入修订。/);
  assert.equal(readFileSync(doc, 'utf8'), original, 'the file is untouched');
  const jumps = await s.execute(() => [...document.querySelectorAll('#work-msg .msg-action')].map((b) => b.textContent));
  assert.deepEqual(jumps, ['跳到句段 #2']);
  await s.click('#work-msg .msg-action');
  assert.equal(await s.execute(() => window.linvoWorkbench.grid.selectedIndex()), 1);
});

test('a report of hundreds of findings draws each next page below the ones drawn, never all of them again', { skip: missing || false }, async () => {
  const n = 450;
  const doc = join(home, 'docs', 'numbers.sdlxliff');
  // Each target names a number other than its source's: a finding or more a segment.
  chineseDocument(doc, Array.from({ length: n }, (_, i) => [`所述底座的长度为${i + 10}mm。`, `The length of the base is ${i + 11} mm.`]));
  await s.click('#tabs button[data-page="work"]');
  await openDocument(s, doc);
  await s.execute(() => { document.getElementById('report-msg').hidden = true; });
  await s.click('#check');
  await s.waitFor(() => { const m = document.getElementById('report-msg'); return !m.hidden && /错误 \d+/.test(m.textContent); }, { what: 'the check', timeout: 60000 });
  const report = () => s.execute(() => {
    const items = [...document.querySelectorAll('#report .item')];
    const more = document.querySelector('#report .report-more');
    return { items: items.length, more: more ? more.textContent : '',
      kept: items.filter((x) => x.__drawnBefore).length };
  });
  const first = await report();
  assert.equal(first.items, 200);
  const total = 200 + Number((/另有 (\d+) 条未显示/.exec(first.more) || [])[1]);
  assert.ok(total >= n, first.more);
  // The findings drawn so far are marked: a page drawn below them keeps them as they are.
  const markDrawn = () => s.execute(() => { for (const x of document.querySelectorAll('#report .item')) x.__drawnBefore = true; });
  // The button is pressed from the page: the driver's click, aimed at where the button was when
  // it scrolled the long report to it, now and then landed beside it and pressed nothing.
  const more = () => s.execute(() => document.querySelector('#report .report-more').click());
  await markDrawn();
  await more();
  const second = await report();
  assert.deepEqual([second.items, second.kept], [400, 200]);
  await markDrawn();
  await more();
  const third = await report();
  assert.equal(third.items, Math.min(total, 600));
  assert.equal(third.kept, 400);
  // A finding of the last page drawn still leads to its segment.
  const last = await s.execute(() => { const x = [...document.querySelectorAll('#report .item')].at(-1); x.click(); return x.dataset.mid; });
  assert.equal(await s.execute(() => window.linvoWorkbench.grid.selectedIndex()), await s.execute((m) => window.linvoWorkbench.model.index.get(m), last));
});
