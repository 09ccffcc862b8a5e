// The roads from a real file to what is delivered, in the real window: a real TMX memory read
// into a termbase and offered on a segment; a real file with tracked changes edited and written
// with tracked changes, read by an XML reader and opened again; a review by the local agent whose
// accepted fix is written the same way; a batch translated through a provider with the
// translator's own key, which reaches no log and no page. The provider is a small
// OpenAI-compatible server on loopback; the local agent is the scripted one.
// Needs: LINVO_APP, LINVO_FAKE_ACP_AGENT and LINVO_REALWORLD_DIR (each road skips without them).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync, existsSync, readdirSync, statSync, lstatSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createServer } from 'node:http';
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { Keys } from './webdriver.mjs';
import { makeHome, homeEnv, removeHome } from './home.mjs';
import { openDocument, editSegment, answerConfirms, snapshot, startWindow, watchMessages, messagesShown, writeTrackedChanges, clearShown,
  retypeTarget, saveDocument } from './steps.mjs';

const app = process.env.LINVO_APP;
const agent = process.env.LINVO_FAKE_ACP_AGENT;
const realworld = process.env.LINVO_REALWORLD_DIR;
const out = process.env.LINVO_E2E_OUT || join(tmpdir(), 'linvo-e2e-artifacts');
const real = (name) => (realworld && existsSync(join(realworld, name)) ? join(realworld, name) : null);
const tmxFile = real('XuanZang.tmx');
const trackedFile = real('ChangeTracking_Trados_1.sdlxliff');
const spellingFile = real('Configuring_Spelling_Checker.doc.sdlxliff');
const missing = !app ? 'LINVO_APP is not set' : !agent || !existsSync(agent) ? 'the scripted agent is not built'
  : !tmxFile || !trackedFile || !spellingFile ? 'the real-world files are absent' : '';

// The translator's own key: made up for this run, so that finding it anywhere is no accident.
const ownKey = 'sk-e2e-' + randomBytes(12).toString('hex');

let driver;
let s;
let home;
let provider;

// An OpenAI-compatible chat provider on loopback. It answers a translation batch with every
// segment of the batch as "EN(<source>)", or refuses the key while `refusing` is set, and keeps
// the requests it was sent.
function fakeProvider() {
  const seen = [];
  const server = createServer((req, res) => {
    let data = '';
    req.setEncoding('utf8'); // a piece may end inside a character: the decoder carries it over
    req.on('data', (c) => { data += c; });
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, authorization: req.headers.authorization, body: data });
      const reply = (status, v) => { res.writeHead(status, { 'content-type': 'application/json' }); res.end(JSON.stringify(v)); };
      // The catalog of the models the key reaches, in no particular order.
      if (req.method === 'GET' && req.url === '/models') return reply(200, { object: 'list', data: [{ id: 'deepseek-reasoner', object: 'model' }, { id: 'deepseek-chat', object: 'model' }] });
      if (req.method !== 'POST' || req.url !== '/v1/chat/completions') return reply(404, { error: { message: 'not found' } });
      // Refusing, it quotes the key back, as some providers and gateways do.
      if (provider.refusing) return reply(401, { error: { message: `Incorrect API key provided: ${(req.headers.authorization || '').slice(7)}` } });
      const user = JSON.parse(data).messages.find((m) => m.role === 'user').content;
      const batch = JSON.parse(user.slice(user.lastIndexOf('\n[') + 1));
      const map = Object.fromEntries(batch.map((x) => [x.mid, `EN(${x.src})`]));
      return reply(200, { choices: [{ message: { role: 'assistant', content: JSON.stringify(map) }, finish_reason: 'stop' }] });
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen, url: `http://127.0.0.1:${server.address().port}` })));
}

// The files under `dir`, walked whole, whose bytes hold any of `texts`; the name of every file
// read is added to `read`.
function filesHolding(dir, texts, read = []) {
  const holding = [];
  for (const n of readdirSync(dir)) {
    const p = join(dir, n);
    const st = lstatSync(p);
    if (st.isDirectory()) holding.push(...filesHolding(p, texts, read));
    else if (st.isFile()) {
      read.push(n);
      const bytes = readFileSync(p);
      if (texts.some((t) => bytes.includes(t))) holding.push(p);
    }
  }
  return holding;
}

// A small Chinese document, its targets empty, whose sources are `sources`.
function chineseDocument(path, sources) {
  const unit = (id, src) => `<trans-unit id="u${id}"><source>${src}</source><seg-source><mrk mtype="seg" mid="${id}">${src}</mrk></seg-source>` +
    `<target><mrk mtype="seg" mid="${id}"></mrk></target><sdl:seg-defs><sdl:seg id="${id}"/></sdl:seg-defs></trans-unit>\n`;
  writeFileSync(path, '<?xml version="1.0" encoding="utf-8"?>\n<xliff xmlns:sdl="http://sdl.com/FileTypes/SdlXliff/1.0" xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2" sdl:version="1.0">\n' +
    '<file original="xuanzang.docx" datatype="x-sdlfilterframework2" source-language="zh-CN" target-language="en-US"><body>\n' +
    sources.map((src, i) => unit(i + 1, src)).join('') + '</body></file></xliff>\n');
}

// What an XML reader says of the file: '' when it reads it as well-formed, else its complaint.
// xmllint when it is installed, else Python's reader; null when neither is there.
function xmlComplaint(path) {
  for (const [cmd, args] of [['xmllint', ['--noout', path]],
    ['python3', ['-c', 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])', path]]]) {
    const r = spawnSync(cmd, args, { encoding: 'utf8' });
    if (r.error && r.error.code === 'ENOENT') continue;
    return r.status === 0 ? '' : `${cmd}: ${r.stderr || r.stdout || r.status}`;
  }
  return null;
}

// The <target> of segment `mid` as the file holds it, byte for byte.
function targetInFile(text, mid) {
  const at = text.indexOf(`<target><mrk mtype="seg" mid="${mid}">`);
  return at < 0 ? null : text.slice(at, text.indexOf('</target>', at) + '</target>'.length);
}

const shownMsg = (id = 'work-msg') => s.execute((x) => { const m = document.getElementById(x); return m.hidden ? '' : m.textContent; }, id);

// Chooses the engine on the engines screen and saves it.
async function chooseEngine(fields) {
  await s.click('#tabs button[data-page="engines"]');
  await s.waitFor(() => document.getElementById('engine-kind'), { what: 'the engine form' });
  await s.execute((f) => {
    const kind = document.getElementById('engine-kind');
    kind.value = f.kind;
    kind.dispatchEvent(new Event('change'));
    if (f.provider) kind.closest('.form').querySelectorAll('select')[1].value = f.provider;
    if (f.command !== undefined) document.getElementById('engine-command').value = f.command;
    if (f.args !== undefined) document.getElementById('engine-args').value = f.args;
    document.getElementById('engine-msg').hidden = true;
  }, fields);
  await s.click('#engine-save');
  await s.waitFor(() => document.getElementById('engine-msg').textContent === '已保存。', { what: 'the engine saved' });
}

// Each segment of `mids` as it reads in the model, and the texts its grid cell marks as inserted.
const readsAndInsertions = (mids) => s.execute((ms) => {
  const m = window.linvoWorkbench.model;
  return ms.map((mid) => {
    const x = m.segments[m.index.get(mid)];
    const cell = document.querySelector(`#grid .row[data-mid="${mid}"] .c-tgt`);
    return { plain: m.plainTarget(x), ins: [...cell.querySelectorAll('ins')].map((e) => e.textContent).join('') };
  });
}, mids);

// Adds `text` to the target of segment `mid`, writes the tracked changes and has an XML reader
// read the file: answers what the write said.
async function editAndWrite(path, mid, text) {
  await editSegment(s, mid);
  await s.type('#editor-tgt', text);
  await s.click('#ed-apply');
  const said = await writeTrackedChanges(s, path);
  const complaint = xmlComplaint(path);
  assert.equal(complaint ?? '', '', complaint);
  return said;
}

// The grid's target cells, by mid: the text as it reads (deletions left out), and the texts marked
// as inserted and as deleted.
const shownTargets = () => s.execute(() => Object.fromEntries([...document.querySelectorAll('#grid .row')].map((r) => {
  const cell = r.querySelector('.c-tgt');
  const reads = cell.cloneNode(true);
  for (const d of reads.querySelectorAll('del')) d.remove();
  const marked = (tag) => [...cell.querySelectorAll(tag)].map((x) => x.textContent);
  return [r.dataset.mid, { text: reads.textContent, ins: marked('ins'), del: marked('del') }];
})));

before(async () => {
  if (missing) return;
  mkdirSync(out, { recursive: true });
  provider = await fakeProvider();
  home = makeHome('linvo-delivery-');
  // The development channel lets own keys be used; the provider's address is the fake's.
  const env = homeEnv(home, 'http://127.0.0.1:9', { LINVO_CHANNEL: 'dev', LINVO_DEEPSEEK_BASE_URL: provider.url });
  ({ driver, s } = await startWindow(app, env));
});

after(async () => {
  if (s) await s.close();
  if (driver) driver.stop();
  if (provider) provider.server.close();
  removeHome(home);
});

test('a real TMX memory read into a termbase: the result is shown, its pairs are found by the search and offered on a segment', { skip: missing || false }, async () => {
  const tmx = readFileSync(tmxFile, 'utf8');
  const zhOf = (tu) => (/xml:lang="zh-cn">\s*<seg>([^<]*)<\/seg>/.exec(tu) || [])[1];
  const enOf = (tu) => (/xml:lang="en">\s*<seg>([^<]*)<\/seg>/.exec(tu) || [])[1];
  const units = tmx.split('</tu>').filter((tu) => zhOf(tu) && enOf(tu));
  const [first, second] = units.map((tu) => ({ zh: zhOf(tu).trim(), en: enOf(tu).trim() }));
  const doc = join(home, 'docs', 'xuanzang.sdlxliff');
  chineseDocument(doc, [first.zh, second.zh, '这一段不在记忆中。']);
  await openDocument(s, doc);

  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.querySelector('#page-libs .create-name'), { what: 'the libraries' });
  await s.execute(() => { document.querySelector('#page-libs .create-name').value = '玄奘记忆'; });
  await s.click('#page-libs .create-button');
  await s.waitFor(() => document.getElementById('import-tmx'), { what: 'the termbase editor' });
  assert.deepEqual(await s.execute(() => [document.getElementById('termbase-source').value, document.getElementById('termbase-target').value]),
    ['zh-CN', 'en-US']);
  await s.invoke('plugin:automation|answer_dialog', { path: tmxFile });
  await watchMessages(s, 'import-msg');
  await s.click('#import-tmx');
  const said = await s.waitFor(() => {
    const m = document.getElementById('import-msg');
    return m && !m.hidden && !/^正在/.test(m.textContent) && m.textContent;
  }, { what: 'the import' });
  // The file names its languages in lower case and without regions: zh-CN reads zh-cn, en-US en.
  const read = /文件中的语言:(.*)。读到 (\d+) 对 zh-CN → en-US,新增 (\d+) 条。/.exec(said);
  assert.ok(read, said);
  assert.deepEqual(read[1].split('、').sort(), ['de', 'en', 'es', 'it', 'ko', 'zh-cn']);
  assert.equal(Number(read[2]), units.length, said);
  assert.equal(Number(read[3]), units.length, said);
  // While it read, the page said so.
  const importSaid = await messagesShown(s, 'import-msg');
  assert.deepEqual(importSaid, ['正在读取 XuanZang.tmx…', said]);
  await s.waitFor(() => /^已保存 \d+ 条术语。$/.test(document.getElementById('termbase-msg').textContent), { what: 'the termbase saved' });
  await snapshot(s, 'delivery-tmx-imported');

  // The search of the editor finds a pair by a word of its source and by one of its target.
  for (const [q, want] of [['中国最伟大', first], ['Greatest Translator', first], [second.zh.slice(0, 6), second]]) {
    const found = await s.execute((text) => {
      const box = document.getElementById('termbase-search');
      box.value = text;
      box.dispatchEvent(new Event('input'));
      return [...document.querySelectorAll('.lib-editor tbody tr[data-row]')].filter((tr) => !tr.hidden)
        .map((tr) => [tr.querySelector('input[data-field="source"]').value, tr.querySelector('input[data-field="target"]').value]);
    }, q);
    assert.ok(found.some(([a, b]) => a === want.zh && b === want.en), `${q}: ${JSON.stringify(found)}`);
    for (const row of found) assert.ok(row.join('\n').toLowerCase().includes(q.toLowerCase()), `${q} in ${row}`);
  }

  // On the work page, the segment whose source is a memory source is offered its translation.
  await s.click('#tabs button[data-page="work"]');
  await s.execute(() => window.linvoWorkbench.grid.selectIndex(0));
  const offered = await s.waitFor(() => {
    const items = [...document.querySelectorAll('#side-terms .item')].map((x) => x.textContent);
    return items.length && !/无术语命中|未选择/.test(items[0]) && items;
  }, { what: 'the terms offered' }).catch(async (e) => {
    throw new Error(e.message + ' / shown: ' + await s.execute(() => document.getElementById('side-terms').textContent + ' sel=' + window.linvoWorkbench.grid.selectedIndex()));
  });
  assert.ok(offered.includes(`${first.zh} → ${first.en}`), offered.join(' | '));
  await s.execute(() => window.linvoWorkbench.grid.selectIndex(2));
  await s.waitFor(() => /无术语命中/.test(document.getElementById('side-terms').textContent), { what: 'no term on the third segment' });
});

// The review's replies, one line per prompt, and the prompts the agent was sent.
const reviewReplies = () => join(home, 'review-replies.txt');
const agentLog = () => join(home, 'agent-prompts.jsonl');

// Runs a review of the scope `scope` with the agent answering `findings`; answers the page's
// closing message.
async function reviewWith(scope, findings) {
  writeFileSync(reviewReplies(), JSON.stringify(findings.map((f) => JSON.stringify(f)).join('\n')) + '\n');
  writeFileSync(reviewReplies() + '.next', '0');
  await s.execute((x) => { document.getElementById('job-scope').value = x; document.getElementById('work-msg').hidden = true; }, scope);
  await s.click('#review');
  return s.waitFor(() => {
    const m = document.getElementById('work-msg');
    return !m.hidden && /^审校/.test(m.textContent) && document.getElementById('job').hidden && m.textContent;
  }, { what: 'the review to end', timeout: 30000 });
}

// Accepts or rejects the review suggestion on segment `mid`; answers the decision shown.
const decide = (mid, button) => s.execute((m, b) => {
  const item = [...document.querySelectorAll('#report .item')].find((x) => x.querySelector('.decide') && x.dataset.mid === m);
  item.querySelector('.' + b).click();
  return item.querySelector('.decision').textContent;
}, mid, button);

test('a real file with tracked changes: an edit is written as a tracked change once a review has run; read by an XML reader and opened again', { skip: missing || false }, async () => {
  await chooseEngine({ kind: 'acp', command: agent, args: `--log=${agentLog()} --replies=${reviewReplies()}` });
  const doc = join(home, 'docs', 'tracked.sdlxliff');
  writeFileSync(doc, readFileSync(trackedFile));
  const original = readFileSync(doc, 'utf8');
  await openDocument(s, doc);
  const shown = await shownTargets();
  // Deleted words are shown struck out and left out of the text, inserted ones read in place.
  assert.deepEqual(shown['1'], { text: 'CHANGE TRACKING', ins: [], del: [] });
  assert.deepEqual(shown['2'], { text: '#1.', ins: [], del: ['PARAGRAPH '] });
  assert.deepEqual(shown['3'], { text: 'PARAGRAPH #2 INSERTED.', ins: [' INSERTED'], del: [] });
  assert.deepEqual(shown['5'].ins, ['ABRACADABRA']);
  assert.deepEqual(shown['5'].del, ['PARAGRAPH']);
  // Segment 4 moved a tagged phrase: its tags are in the deletion and again in the insertion. The
  // check reads the target as it reads, so the tags match the source's.
  await s.execute(() => { document.getElementById('report-msg').hidden = true; });
  await s.click('#check');
  const checked = await s.waitFor(() => { const m = document.getElementById('report-msg'); return !m.hidden && /^(通过|未通过)/.test(m.textContent) && m.textContent; }, { what: 'the check' });
  assert.match(checked, /^通过:错误 0,警告 0/, await s.execute(() => document.getElementById('report').innerText));
  await editSegment(s, '3');
  assert.match(await s.execute(() => document.getElementById('ed-note').textContent), /此译文含修订/);
  await s.press(Keys.escape);

  await editSegment(s, '1');
  await s.type('#editor-tgt', ' REVISED');
  await s.click('#ed-apply');
  // Tracked changes are written against the text before the first review: there is none yet.
  await answerConfirms(s, true);
  await s.execute(() => { document.getElementById('work-msg').hidden = true; });
  await s.click('#apply-fixes');
  const refused = await s.waitFor(() => {
    const m = document.getElementById('work-msg');
    return !m.hidden && /写入修订失败/.test(m.textContent) && m.textContent;
  }, { what: 'the refusal' });
  assert.match(refused, /^写入修订失败:此文件还没有审校过.*请先点“审校”运行一次审校/);
  assert.match(refused, /缺少 first-pass 基线,请先运行二审/, 'the program\'s own words behind the details');
  assert.equal(readFileSync(doc, 'utf8'), original, 'the file is untouched');
  assert.equal(await s.execute(() => window.linvoWorkbench.model.edits.has('1')), true, 'the edit is kept');

  // The review finds something in a segment that holds tracked changes already: such a segment
  // takes no second change, and the page says so by its row.
  const done = await reviewWith('all', [{ mid: '3', severity: 'error', rule: '误译', issue: '插入的词不对', suggestion: 'PARAGRAPH #2 ADDED.' }]);
  assert.match(done, /^审校完成:1 条意见/);
  assert.ok(readFileSync(agentLog(), 'utf8').includes('[1] ja-JP: CHANGE TRACKING REVISED'), 'the edit was reviewed');
  assert.equal(await decide('3', 'accept'), '已采纳');
  await s.execute(() => { document.getElementById('work-msg').hidden = true; });
  await s.click('#apply-fixes');
  const held = await s.waitFor(() => {
    const m = document.getElementById('work-msg');
    return !m.hidden && /写入修订/.test(m.textContent) && m.textContent;
  }, { what: 'the refusal' });
  assert.match(held, /^写入修订未完成,文件未改动:句段 #3 在文件中已有未处理的修订/);
  assert.equal(readFileSync(doc, 'utf8'), original, 'the file is untouched');
  await s.click('#work-msg .msg-action');
  assert.equal(await s.execute(() => window.linvoWorkbench.grid.selectedIndex()), 2);

  assert.equal(await decide('3', 'reject'), '已拒绝');
  const written1 = await writeTrackedChanges(s, doc);
  assert.match(written1, /^已写入修订 1 条/);
  await snapshot(s, 'delivery-tracked-written');

  const written = readFileSync(doc, 'utf8');
  const complaint = xmlComplaint(doc);
  assert.equal(complaint ?? '', '', complaint);
  assert.match(targetInFile(written, '1'), /x-sdl-added/);
  for (const mid of ['2', '3', '4', '5']) assert.equal(targetInFile(written, mid), targetInFile(original, mid), `segment ${mid}`);
  for (const id of original.match(/<rev-def id="[^"]+"/g)) assert.ok(written.includes(id), `${id} is kept`);

  // Opened again: the edit is shown as tracked, the other segments as they were.
  const again = await shownTargets();
  assert.equal(again['1'].text, 'CHANGE TRACKING REVISED');
  assert.match(again['1'].ins.join(''), /REVISED/);
  for (const mid of ['2', '3', '4', '5']) assert.deepEqual(again[mid], shown[mid], `segment ${mid}`);
  // The rejected suggestion is still the translator's after the file was opened again.
  const kept = await s.execute(() => [...document.querySelectorAll('#report .item .decide')].map((d) => d.closest('.item').dataset.mid));
  assert.deepEqual(kept, ['3']);
});

test('a review by the local agent: its accepted fix and an edit of a tagged target are written as tracked changes and stay through a later write; an unlocked segment\'s edit the write cannot take stays', { skip: missing || false }, async () => {
  // Segment 10's target holds an entity, as a target with an ampersand does; segment 14 is locked.
  const doc = join(home, 'docs', 'reviewed.sdlxliff');
  const text = readFileSync(spellingFile, 'utf8');
  assert.ok(text.includes('Win95 ou Q4'));
  assert.ok(text.includes('<sdl:seg id="14" '));
  writeFileSync(doc, text.replace('Win95 ou Q4', 'Win95 &amp; Q4').replace('<sdl:seg id="14" ', '<sdl:seg id="14" locked="true" '));
  await openDocument(s, doc);
  const picked = await s.execute(() => {
    const m = window.linvoWorkbench.model;
    window.linvoWorkbench.grid.selectIndex(m.index.get('10'));
    // A second segment, whose target holds tags and no entity, is edited by the translator.
    const x = m.segments.find((y) => y.mid !== '10' && !m.locked(y) && /<g /.test(y.tgt) && !/&/.test(y.tgt) && m.plainTarget(y).trim().length > 3);
    return { tgt: m.target(m.segments[m.index.get('10')]), edited: x.mid, editedPlain: m.plainTarget(x),
      before: Object.fromEntries(m.segments.map((y) => [y.mid, y.tgt])) };
  });
  assert.match(picked.tgt, /Win95 &amp; Q4/);
  const fixed = picked.tgt.replace('Q4', 'Q4 (revu)');
  const done = await reviewWith('selection', [{ mid: '10', severity: 'warning', rule: '漏译', issue: '少了一词', suggestion: fixed }]);
  assert.match(done, /^审校完成:1 条意见/);
  // A rejected suggestion is settled: its segment no longer counts among those with a problem,
  // unless the check found one there too.
  const counts = () => s.execute(() => document.getElementById('doc-counts').textContent);
  const flagged = (t) => Number((/有问题 (\d+)/.exec(t) || [, 0])[1]);
  const withReview = flagged(await counts());
  assert.ok(withReview >= 1, await counts());
  assert.equal(await decide('10', 'reject'), '已拒绝');
  assert.equal(flagged(await counts()), withReview - 1, await counts());
  assert.equal(await decide('10', 'accept'), '已采纳');
  assert.equal(flagged(await counts()), withReview, await counts());
  await editSegment(s, picked.edited);
  await s.type('#editor-tgt', ' (vu)');
  await s.click('#ed-apply');
  await answerConfirms(s, true);
  const said = await writeTrackedChanges(s, doc);
  // Neither is taken for a segment that changed since the review.
  assert.equal(said, '已写入修订 2 条。');
  await snapshot(s, 'delivery-review-written');
  const complaint = xmlComplaint(doc);
  assert.equal(complaint ?? '', '', complaint);

  const after = await s.execute((mids) => {
    const m = window.linvoWorkbench.model;
    const ins = (mid) => [...document.querySelector(`#grid .row[data-mid="${mid}"] .c-tgt`).querySelectorAll('ins')].map((x) => x.textContent).join('');
    return { tgts: Object.fromEntries(m.segments.map((y) => [y.mid, y.tgt])),
      plain: mids.map((mid) => m.plainTarget(m.segments[m.index.get(mid)])), ins: mids.map((mid) => { m.index.get(mid); return ins(mid); }) };
  }, ['10', picked.edited]);
  assert.deepEqual(after.plain, [fixed.replace(/<[^>]+>/g, '').replace('&amp;', '&'), picked.editedPlain + ' (vu)']);
  assert.match(after.tgts['10'], /x-sdl-added/);
  assert.match(after.tgts[picked.edited], /x-sdl-added/);
  assert.match(after.ins[0], /revu/);
  assert.match(after.ins[1], /vu/);
  for (const [mid, tgt] of Object.entries(picked.before)) {
    if (mid !== '10' && mid !== picked.edited) assert.equal(after.tgts[mid], tgt, `segment ${mid}`);
  }

  // The translator saves an edit of a third segment, edits it again and writes the tracked
  // changes a second time: the first write's changes stay, the saved text stays, and the second
  // edit is the new change.
  const other = await s.execute((ex) => {
    const m = window.linvoWorkbench.model;
    return m.segments.find((y) => !ex.includes(y.mid) && !m.locked(y) && /<g /.test(y.tgt) && !/&/.test(y.tgt) && m.plainTarget(y).trim().length > 3).mid;
  }, ['10', picked.edited]);
  await editSegment(s, other);
  await s.type('#editor-tgt', ' (a)');
  await s.click('#ed-apply');
  await clearShown(s, 'work-msg');
  await s.press('s', { ctrl: true });
  await s.waitFor(() => { const m = document.getElementById('work-msg'); return !m.hidden && m.textContent === '已保存。'; }, { what: 'the save' });
  // The two fixes of the first write are carried, not written anew.
  assert.equal(await editAndWrite(doc, other, ' (b)'), '已写入修订 1 条。');
  const second = await readsAndInsertions(['10', picked.edited, other]);
  assert.deepEqual(second.slice(0, 2).map((x) => x.plain), after.plain);
  assert.match(second[0].ins, /revu/);
  assert.match(second[1].ins, /vu/);
  assert.match(second[2].plain, / \(a\) \(b\)$/);
  assert.doesNotMatch(second[2].ins, /\(a\)/);
  assert.match(second[2].ins, /\(b\)/);

  // The page starts anew (as after a restart of the program, it remembers no write): a new edit
  // written as a tracked change keeps the earlier writes' changes, which it tells from the file's
  // own by the first-pass baseline.
  await s.execute(() => { document.body.dataset.ready = ''; location.reload(); });
  await s.waitFor(() => document.body && document.body.dataset.ready === 'true', { what: 'the page started again' });
  await answerConfirms(s, true);
  await openDocument(s, doc);
  assert.equal(await editAndWrite(doc, other, ' (d)'), '已写入修订 1 条。');
  const third = await readsAndInsertions(['10', picked.edited, other]);
  assert.deepEqual(third.slice(0, 2), second.slice(0, 2));
  assert.match(third[2].plain, / \(a\) \(b\) \(d\)$/);
  assert.doesNotMatch(third[2].ins, /\(a\)/);
  assert.match(third[2].ins, /\(b\) \(d\)/);

  // A locked segment the translator unlocked and edited takes no tracked change: the write says
  // so, and the edit is still there after the file is opened again, unsaved, and in the draft.
  const locked = await s.execute(() => {
    const m = window.linvoWorkbench.model;
    const x = m.segments[m.index.get('14')];
    return { mid: x.mid, plain: m.plainTarget(x), locked: m.locked(x) };
  });
  assert.equal(locked.locked, true);
  await s.execute((mid) => window.linvoWorkbench.grid.selectIndex(window.linvoWorkbench.model.index.get(mid)), locked.mid);
  await s.execute(() => document.getElementById('grid').querySelector('.grid-scroll').focus());
  await s.press(Keys.enter);
  await s.waitFor(() => [...document.querySelectorAll('#side-findings button')].some((b) => b.textContent === '解锁此句段'), { what: 'the unlock' });
  await s.execute(() => [...document.querySelectorAll('#side-findings button')].find((b) => b.textContent === '解锁此句段').click());
  await s.waitFor(() => !document.getElementById('editor').hidden, { what: 'the editor' });
  await s.type('#editor-tgt', ' (c)');
  await s.click('#ed-apply');
  const writes = await s.execute(() => window.linvoWorkbench.draftsWritten || 0);
  assert.equal(await writeTrackedChanges(s, doc), '已写入修订 0 条,锁定未写 1 条。');
  const kept = await s.execute((mid) => {
    const m = window.linvoWorkbench.model;
    const x = m.segments[m.index.get(mid)];
    return { plain: m.plainTarget(x), edited: m.edits.has(mid), unlocked: m.unlocked.has(mid), file: acceptedFile(x.tgt) };
    function acceptedFile(t) { return t.replace(/<[^>]+>/g, ''); }
  }, locked.mid);
  assert.deepEqual(kept, { plain: locked.plain + ' (c)', edited: true, unlocked: true, file: locked.plain });
  await s.waitFor((n) => (window.linvoWorkbench.draftsWritten || 0) > n, { what: 'the draft write' }, writes);
  const draft = (await s.invoke('load_draft', { path: doc })).value;
  assert.ok(draft && draft.drafts.some((e) => e.mid === locked.mid), JSON.stringify(draft));
});

test('a refused write of tracked changes names the saved segment that refused it, and the fixes it skips apart', { skip: missing || false }, async () => {
  const doc = join(home, 'docs', 'refused.sdlxliff');
  writeFileSync(doc, readFileSync(spellingFile));
  await answerConfirms(s, true);
  await openDocument(s, doc);
  const picked = await s.execute(() => {
    const m = window.linvoWorkbench.model;
    return m.segments.filter((y) => !m.locked(y) && /<g /.test(y.tgt) && !/&/.test(y.tgt) && m.plainTarget(y).trim().length > 3).slice(0, 2)
      .map((y) => ({ mid: y.mid, row: m.index.get(y.mid) + 1, plain: m.plainTarget(y) }));
  });
  assert.equal(picked.length, 2);
  const [saved, skipped] = picked;
  // A review makes the baseline the write is made against.
  await s.execute((mid) => window.linvoWorkbench.grid.selectIndex(window.linvoWorkbench.model.index.get(mid)), saved.mid);
  assert.match(await reviewWith('selection', [{ mid: saved.mid, severity: 'warning', rule: '漏译', issue: '少了一词', suggestion: saved.plain }]), /^审校完成:1 条意见/);
  assert.equal(await decide(saved.mid, 'reject'), '已拒绝');
  // One target is retyped by hand without its tags and saved; another is edited so too, unsaved:
  // a tracked change marks text only, so the write skips that edit and keeps the file's target.
  await retypeTarget(s, saved.mid, saved.plain);
  await saveDocument(s);
  await retypeTarget(s, skipped.mid, skipped.plain + ' (x)');
  const before = readFileSync(doc, 'utf8');
  const said = await writeTrackedChanges(s, doc);
  assert.match(said, new RegExp(`^refused: 写入修订未完成,文件未改动:有 1 个句段的标签与原文不一致\\(不在本次修改中:#${saved.row}\\)`));
  assert.doesNotMatch(said, new RegExp(`本次修改中:#${skipped.row}`));
  assert.match(said, new RegExp(`另有 #${skipped.row} 的修改增删或移动了内联标签,修订无法标出,写入时会跳过。`));
  assert.equal(readFileSync(doc, 'utf8'), before, 'the file is untouched');
});

test('a batch through a provider with the translator\'s own key: translated, and the key is in no log and no page', { skip: missing || false }, async () => {
  await chooseEngine({ kind: 'api', provider: 'deepseek' });
  // The key is typed into its box and saved; the box lets it go.
  const form = await s.execute(() => [...document.querySelectorAll('#page-engines .form')].findIndex((f) => /DeepSeek/.test(f.querySelector('label').textContent) && f.querySelector('input[type=password]')));
  assert.ok(form >= 0, 'the DeepSeek key form');
  await s.execute((i) => { document.querySelectorAll('#page-engines .form')[i].querySelector('input[type=password]').id = 'deepseek-key'; }, form);
  await s.type('#deepseek-key', ownKey);
  await s.execute(() => [...document.getElementById('deepseek-key').parentElement.querySelectorAll('button')].find((b) => b.textContent === '保存密钥').click());
  const status = await s.waitFor(() => {
    const box = document.getElementById('deepseek-key');
    const t = box.parentElement.querySelector('span').textContent;
    return /^已配置/.test(t) && t;
  }, { what: 'the key saved' });
  assert.match(status, new RegExp(`…${ownKey.slice(-4)}`));
  assert.equal(await s.execute(() => document.getElementById('deepseek-key').value), '');

  // The models the saved key reaches are offered as the choices of the model field.
  await s.execute(() => { document.getElementById('engine-msg').hidden = true; });
  await s.click('#engine-list-models');
  const listed = await s.waitFor(() => { const m = document.getElementById('engine-msg'); return !m.hidden && m.textContent; }, { what: 'the models listed' });
  assert.match(listed, /^DeepSeek 的密钥可用 2 个模型:deepseek-chat、deepseek-reasoner。/);
  assert.deepEqual(await s.execute(() => [...document.querySelectorAll('#engine-models option')].map((o) => o.value)), ['deepseek-chat', 'deepseek-reasoner']);
  assert.equal(await s.execute(() => document.getElementById('engine-model').getAttribute('list')), 'engine-models');
  assert.equal(provider.seen.at(-1).url, '/models');
  assert.equal(provider.seen.at(-1).authorization, 'Bearer ' + ownKey);

  const doc = join(home, 'docs', 'xuanzang.sdlxliff');
  await s.click('#tabs button[data-page="work"]');
  await openDocument(s, doc);
  const sources = await s.execute(() => window.linvoWorkbench.model.segments.map((x) => [x.mid, x.src]));
  await s.execute(() => { document.getElementById('job-scope').value = 'untranslated'; document.getElementById('work-msg').hidden = true; });
  const callsBefore = provider.seen.length;
  await s.click('#translate');
  const done = await s.waitFor(() => {
    const m = document.getElementById('work-msg');
    return !m.hidden && /^翻译/.test(m.textContent) && document.getElementById('job').hidden && m.textContent;
  }, { what: 'the translation to end', timeout: 30000 });
  assert.match(done, new RegExp(`^翻译完成:写入 ${sources.length} 条译文`));
  const calls = provider.seen.slice(callsBefore);
  assert.ok(calls.length > 0, 'the provider was called');
  for (const c of calls) assert.equal(c.authorization, 'Bearer ' + ownKey);
  const targets = await s.execute(() => window.linvoWorkbench.model.segments.map((x) => [x.mid, window.linvoWorkbench.model.target(x)]));
  assert.deepEqual(targets, sources.map(([mid, src]) => [mid, `EN(${src})`]));
  await snapshot(s, 'delivery-own-key');

  // The provider refuses the key and quotes it back: the page says the key was refused and where
  // to mend it.
  provider.refusing = true;
  await s.execute(() => {
    window.linvoWorkbench.grid.selectIndex(0);
    document.getElementById('job-scope').value = 'selection';
    document.getElementById('work-msg').hidden = true;
  });
  await answerConfirms(s, true);
  await s.click('#translate');
  const refused = await s.waitFor(() => {
    const m = document.getElementById('work-msg');
    return !m.hidden && /^翻译/.test(m.textContent) && document.getElementById('job').hidden && m.textContent;
  }, { what: 'the refused translation to end', timeout: 30000 });
  provider.refusing = false;
  assert.match(refused, /^翻译出错:写入 0 条译文/);
  assert.match(refused, /模型服务拒绝了密钥\(401\).*“模型与密钥”/);
  assert.doesNotMatch(refused, /账户|云端/);
  assert.ok(provider.seen.at(-1).authorization === 'Bearer ' + ownKey, 'the refused call carried the key');

  // The key is nowhere a translator or a support person would read: not in the run log (list,
  // details, the file), the program's output, the settings, or the text of any page.
  await s.click('#tabs button[data-page="logs"]');
  await s.waitFor(() => [...document.querySelectorAll('#page-logs button')].some((b) => b.textContent === '详情'), { what: 'the run log' });
  const details = await s.executeAsync(async () => {
    const L = window.__LINVO__;
    const logs = await L.invoke('get_run_logs', {});
    const all = [];
    for (const l of logs) all.push(JSON.stringify(await L.invoke('get_run_log_detail', { id: l.id })));
    all.push(JSON.stringify(await L.invoke('export_run_logs', { runId: null, redacted: false })));
    return { kinds: logs.map((l) => l.kind), text: all.join('\n') };
  });
  assert.ok(!details.rejected, JSON.stringify(details));
  assert.ok(details.value.kinds.includes('translate'), details.value.kinds.join(' '));
  assert.ok(!details.value.text.includes(ownKey), 'the run log holds the key');
  const pages = [];
  for (const page of ['work', 'libs', 'memory', 'engines', 'logs']) {
    await s.click(`#tabs button[data-page="${page}"]`);
    const drawn = await s.waitFor((p) => { const d = document.getElementById('page-' + p).dataset.drawn; return (d === 'true' || d === 'failed') && d; },
      { what: `the ${page} page drawn` }, page);
    assert.equal(drawn, 'true', `the ${page} page failed to draw`);
    pages.push(await s.execute(() => document.body.innerText + '\n' + [...document.querySelectorAll('input, textarea')].map((x) => x.value).join('\n')));
  }
  assert.ok(!pages.join('\n').includes(ownKey), 'a page shows the key');
  assert.match(driver.log, /credential store/, "the program's output is read");
  assert.ok(!driver.log.includes(ownKey), "the program's output holds the key");
  // Of every file the program keeps in its home (the run log, settings, databases, side files),
  // only the key's own entry holds it, in a folder no other user can enter.
  const read = [];
  const holding = filesHolding(home, [ownKey], read);
  assert.ok(read.includes('run-logs.jsonl') && read.includes('settings.json'), read.join(' '));
  assert.equal(holding.length, 1, holding.join(' '));
  assert.ok(!/run-logs|settings/.test(holding[0]), holding[0]);
  assert.equal(statSync(dirname(holding[0])).mode & 0o077, 0, `${holding[0]} is in a folder others can enter`);
  await s.click('#tabs button[data-page="work"]');
});

test('the own key replaced and removed on the engines page: the new key is the one sent, an empty box says what to do, and a removed key is gone from its store and asked for again', { skip: missing || false }, async () => {
  const newKey = 'sk-e2e-' + randomBytes(12).toString('hex');
  await s.click('#tabs button[data-page="engines"]');
  await s.waitFor(() => document.querySelector('#page-engines .form[data-provider="deepseek"] input[type=password]'), { what: 'the DeepSeek key form' });
  await s.execute(() => { document.querySelector('#page-engines .form[data-provider="deepseek"] input[type=password]').id = 'deepseek-key'; });
  const keyForm = () => s.execute(() => {
    const f = document.querySelector('#page-engines .form[data-provider="deepseek"]');
    const msg = f.closest('.card').querySelector('.msg');
    const remove = [...f.querySelectorAll('button')].find((b) => b.textContent === '删除密钥');
    return { status: f.querySelector('.key-status').textContent, remove: !!remove && !remove.hidden, msg: msg.hidden ? '' : msg.textContent };
  });
  const clickKeyButton = (text) => s.execute((t) => [...document.querySelector('#page-engines .form[data-provider="deepseek"]').querySelectorAll('button')]
    .find((b) => b.textContent === t).click(), text);
  await s.waitFor(() => /^已配置/.test(document.querySelector('#page-engines .form[data-provider="deepseek"] .key-status').textContent), { what: 'the key status' });
  const saved = await keyForm();
  assert.match(saved.status, new RegExp(`…${ownKey.slice(-4)}`));
  assert.ok(saved.remove, 'a saved key offers its removal');

  // Replaced: the status names the new key's end, and the next call carries the new key.
  await s.type('#deepseek-key', newKey);
  await clickKeyButton('保存密钥');
  await s.waitFor((end) => document.querySelector('#page-engines .form[data-provider="deepseek"] .key-status').textContent.includes('…' + end), { what: 'the new key saved' }, newKey.slice(-4));
  await s.click('#engine-list-models');
  await s.waitFor(() => { const m = document.getElementById('engine-msg'); return !m.hidden && /^DeepSeek 的密钥可用/.test(m.textContent); }, { what: 'the models listed' });
  assert.equal(provider.seen.at(-1).authorization, 'Bearer ' + newKey);

  // Save with an empty box: nothing changes, and the card says what the button wants.
  await s.execute(() => { document.querySelector('#page-engines .form[data-provider="deepseek"]').closest('.card').querySelector('.msg').hidden = true; });
  await clickKeyButton('保存密钥');
  const empty = await s.waitFor(() => { const m = document.querySelector('#page-engines .form[data-provider="deepseek"]').closest('.card').querySelector('.msg'); return !m.hidden && m.textContent; }, { what: 'the empty save answered' });
  assert.match(empty, /^未保存:请先在 DeepSeek 一栏粘贴密钥。.*删除密钥/);
  assert.match((await keyForm()).status, new RegExp(`…${newKey.slice(-4)}`));

  // Removed: asked first, then the status says so, no removal is offered, and no file keeps it.
  await answerConfirms(s, true);
  await clickKeyButton('删除密钥');
  await s.waitFor(() => document.querySelector('#page-engines .form[data-provider="deepseek"] .key-status').textContent === '未配置', { what: 'the key removed' });
  const removed = await keyForm();
  assert.deepEqual({ remove: removed.remove, msg: removed.msg }, { remove: false, msg: 'DeepSeek 密钥已删除。' });
  assert.match((await s.execute(() => window.__asked))[0], /^删除已保存的 DeepSeek 密钥?/);
  assert.deepEqual(filesHolding(home, [ownKey, newKey]), []);

  // A batch now asks for a key on this page, and the provider is not called.
  const callsBefore = provider.seen.length;
  await s.click('#tabs button[data-page="work"]');
  await s.execute(() => {
    window.linvoWorkbench.grid.selectIndex(0);
    document.getElementById('job-scope').value = 'selection';
    document.getElementById('work-msg').hidden = true;
  });
  await s.click('#translate');
  const asked = await s.waitFor(() => {
    const m = document.getElementById('work-msg');
    return !m.hidden && /^翻译/.test(m.textContent) && document.getElementById('job').hidden && m.textContent;
  }, { what: 'the keyless translation to end', timeout: 30000 });
  assert.match(asked, /还没有 DeepSeek 的密钥:请在“模型与密钥”页的“自有密钥”中粘贴 DeepSeek 的密钥并保存后再试。/);
  assert.equal(provider.seen.length, callsBefore);
});
