// A translator's day on the real files, through the page as one person works it: a TMX read into
// a termbase, the first file translated and reviewed in batches by a provider with the
// translator's own key, a few segments typed by hand, a check and a finding mended, the memory
// looked up, a term added and met by the next check, the edits written as tracked changes; the
// window closed while a second batch waits on the provider, the draft and the work back at the
// next start; the second file opened and both saved, and what they hold read by xmllint.
// Needs: LINVO_APP and LINVO_REALWORLD_DIR (skips without them). The provider is faked on loopback.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Keys } from './webdriver.mjs';
import { makeHome, homeEnv, removeHome } from './home.mjs';
import { batchOf, withTags } from './chat_request.mjs';
import { answerConfirms, editSegment, openDocument, processEnded, programPid, saveDocument, snapshot, startWindow, stopWindow, until, writeTrackedChanges } from './steps.mjs';

const app = process.env.LINVO_APP;
const realworld = process.env.LINVO_REALWORLD_DIR;
const out = process.env.LINVO_E2E_OUT || join(tmpdir(), 'linvo-e2e-artifacts');
const real = (name) => (realworld && existsSync(join(realworld, name)) ? join(realworld, name) : null);
const manualFile = real('Configuring_Spelling_Checker.doc.sdlxliff');
const trackedFile = real('ChangeTracking_Trados_1.sdlxliff');
const tmxFile = real('XuanZang.tmx');
const xmllint = spawnSync('xmllint', ['--version']).error ? null : 'xmllint';
const missing = !app ? 'LINVO_APP is not set' : !manualFile || !trackedFile || !tmxFile ? 'the real-world files are absent'
  : !xmllint ? 'xmllint is not installed' : '';

// Made up for this run, so that finding it in a text is no accident.
const ownKey = 'sk-day-walk-' + randomBytes(12).toString('hex');

let home;
let env;
let win = null;
let s = null;
let provider;
const logs = [];
let first;
let second;
let earlier;

// The translation the provider gave segment `mid` (or its review suggestion, `revu <mid>`), as
// the page reads it: its tags left out.
const frOf = (mid) => provider.gave[mid].replace(/<[^>]+>/g, '');

// An OpenAI-compatible provider on loopback: a translation answers every segment with frOf, a
// review suggests a change to the first segment of its batch; a request past the first
// `answered` (when set) is kept unanswered in `held`. Keeps what it was sent in `seen`.
function fakeProvider() {
  const p = { seen: [], held: [], answered: null, gave: {} };
  p.server = createServer((req, res) => {
    let data = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { data += c; });
    req.on('end', () => {
      if (req.method !== 'POST' || req.url !== '/v1/chat/completions') { res.writeHead(404); return res.end(); }
      const batch = batchOf(data);
      p.seen.push({ authorization: req.headers.authorization, batch });
      if (p.answered !== null && p.seen.length > p.answered) return p.held.push(res);
      const first = batch.mids[0];
      const content = batch.kind === 'translate'
        ? JSON.stringify(Object.fromEntries(batch.mids.map((m) => [m, p.gave[m] = withTags(`Texte traduit ${m}`, batch.src[m])])))
        : JSON.stringify({ mid: first, severity: 'warning', rule: '用词', issue: '措辞可改进', suggestion: p.gave['revu ' + first] = withTags(`Texte revu ${first}`, batch.src[first]) });
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content }, finish_reason: 'stop' }] }));
    });
  });
  return new Promise((resolve) => p.server.listen(0, '127.0.0.1', () => { p.url = `http://127.0.0.1:${p.server.address().port}`; resolve(p); }));
}

async function start() {
  win = await startWindow(app, env);
  s = win.s;
  // Found now: a close made the moment something shows is not held up by the lookup.
  win.pid = programPid(win.driver, app);
  assert.ok(win.pid, 'the program is found');
  await answerConfirms(s, true);
}

// Closes the window and waits for the program to end by itself. The close button is met two ways,
// each true to it in one respect: the session's end closes the window without a word to the page
// (as the button does), but the driver kills a program that does not end at once; the page's own
// close is held while a write is under way (as the button's is), but it lets the page unload.
async function closeWindow(how) {
  if (how === 'page') await s.execute(() => { setTimeout(() => window.close(), 0); }).catch(() => {});
  else await s.close();
  await until(() => processEnded(win.pid), 'the program to end', 60000);
  await stop();
}

// The batch size in the settings file the program wrote. The session's end kills a program the
// moment its close is answered, and the close waits for the page's drafts, not for a settings save
// still queued then: a close through the session after a save waits for this first (the close
// button's road waits for every queued write: the page's own close below takes that road).
function savedBatchSize() {
  try {
    return JSON.parse(readFileSync(join(home, 'data', 'com.linvo.translation', 'settings.json'), 'utf8')).ui.batchSize;
  } catch {
    return undefined; // not written yet, or being replaced
  }
}

async function stop() {
  await stopWindow(win || {}, logs);
  win = null;
  s = null;
}

before(async () => {
  if (missing) return;
  mkdirSync(out, { recursive: true });
  provider = await fakeProvider();
  home = makeHome('linvo-day-walk-');
  env = homeEnv(home, 'http://127.0.0.1:9', { LINVO_CHANNEL: 'dev', LINVO_DEEPSEEK_BASE_URL: provider.url });
  // The real files are read-only, as a delivered file may be: the translator works on copies.
  first = join(home, 'docs', 'Configuring_Spelling_Checker.doc.sdlxliff');
  second = join(home, 'docs', 'ChangeTracking_Trados_1.sdlxliff');
  for (const [from, to] of [[manualFile, first], [trackedFile, second]]) {
    copyFileSync(from, to);
    chmodSync(to, 0o644);
  }
  // Last year's delivery of the first file, its segments locked when it was signed off: the
  // memory is built from the locked segments of such files.
  earlier = join(home, 'docs', 'delivered-2025.sdlxliff');
  writeFileSync(earlier, readFileSync(manualFile, 'utf8').replace(/<sdl:seg id="/g, '<sdl:seg locked="true" id="'));
});

after(async () => {
  await stop();
  if (provider) {
    for (const r of provider.held) r.destroy();
    provider.server.closeAllConnections();
    provider.server.close();
  }
  removeHome(home);
});

// Opens `path` and waits until its open has ended, its draft offer included: until then the offer
// shown may be the last document's. Answers the offer's words, '' when none is shown.
async function openSettled(path) {
  await s.execute(() => { window.linvoWorkbench.openSettled = null; });
  await openDocument(s, path);
  await s.waitFor((p) => { const o = window.linvoWorkbench.openSettled; return !!o && o.path === p; }, { what: 'the open to settle', timeout: 30000 }, path);
  return s.execute(() => { const o = document.getElementById('draft-offer'); return o.hidden ? '' : o.textContent.trim(); });
}

// Restores the draft offered and waits for the page's word on it, taken away before the click so
// that a word left by an earlier restore does not pass for it.
async function restoreOffered(what) {
  await s.execute(() => { document.getElementById('work-msg').hidden = true; });
  await s.click('#draft-restore');
  await s.waitFor(() => { const m = document.getElementById('work-msg'); return !m.hidden && /^已恢复/.test(m.textContent); }, { what });
}

const msgOf = (id) => s.execute((x) => { const m = document.getElementById(x); return m.hidden ? '' : m.textContent; }, id);

// Every segment's target and confirmation level as the page holds them, by mid.
const pageTargets = () => s.execute(() => {
  const m = window.linvoWorkbench.model;
  return Object.fromEntries(m.segments.map((x) => [x.mid, { text: m.plainTarget(x), conf: m.conf(x) }]));
});

async function page(name) {
  // The mark of a drawing made earlier in the walk is taken off first: read before the click has
  // drawn the page again, it let a step set a field the new drawing then replaced.
  await s.execute((n) => { delete document.getElementById(`page-${n}`).dataset.drawn; }, name);
  await s.click(`#tabs button[data-page="${name}"]`);
  await s.waitFor((n) => document.getElementById(`page-${n}`).dataset.drawn === 'true', { what: `the ${name} page` }, name);
}

// Runs the page's translation or review of `scope` to its end: what the page says then.
async function runJob(button, scope) {
  await s.execute((sc) => {
    document.getElementById('job-scope').value = sc;
    document.getElementById('work-msg').hidden = true;
  }, scope);
  await s.click(button);
  const head = button === '#translate' ? '翻译' : '审校';
  return s.waitFor((h) => {
    const m = document.getElementById('work-msg');
    return document.getElementById('job').hidden && !m.hidden && m.textContent.startsWith(h) && m.textContent;
  }, { what: `the ${head} to end`, timeout: 60000 }, head);
}

// Types `text` at the end of segment `mid`'s translation in the editor and confirms it with the
// key the page offers (Ctrl+Enter).
async function typeAndConfirm(mid, text) {
  await editSegment(s, mid);
  await s.execute(() => { document.getElementById('editor-tgt').textContent = ''; });
  await s.type('#editor-tgt', text);
  await s.press(Keys.enter, { ctrl: true });
  await s.waitFor((m, t) => {
    const w = window.linvoWorkbench.model;
    const x = w.segments[w.index.get(m)];
    return w.conf(x) === 'Translated' && w.plainTarget(x) === t;
  }, { what: `segment ${mid} confirmed` }, mid, text);
}

// Runs the check; answers its totals line and its findings [{mid, label, text}].
async function check() {
  await s.execute(() => { document.getElementById('report-msg').hidden = true; });
  await s.click('#check');
  const totals = await s.waitFor(() => { const m = document.getElementById('report-msg'); return !m.hidden && /通过|错误|警告|失败/.test(m.textContent) && m.textContent; },
    { what: 'the check', timeout: 30000 });
  const items = await s.execute(() => [...document.querySelectorAll('#report .item')].map((i) => ({ mid: i.dataset.mid, text: i.textContent })));
  return { totals, items };
}

// Creates a termbase named `name` on the libraries page, for the open document's languages or
// those given, and waits for its editor.
async function newTermbase(name, [source, target] = []) {
  await page('libs');
  await s.execute((n, a, b) => {
    document.querySelector('#page-libs .create-name').value = n;
    if (a) document.querySelector('#page-libs .create-source').value = a;
    if (b) document.querySelector('#page-libs .create-target').value = b;
  }, name, source, target);
  await s.click('#page-libs .create-button');
  await s.waitFor(() => document.getElementById('termbase-search'), { what: 'the termbase editor' });
}

// Checks the file at `path` with xmllint: '' when it reads as XML, else what xmllint says.
function xmlComplaint(path) {
  const r = spawnSync(xmllint, ['--noout', path], { encoding: 'utf8' });
  return r.status === 0 ? '' : r.stderr;
}

// The text of each segment's <target> in the file, its tracked changes told apart: {mid: {plain,
// added, deleted}}. xmllint (an independent reader, not the program's scanner) finds the target
// of each segment; its text is read here with the deletions left out.
function fileTargets(path) {
  const xpath = (q) => {
    const r = spawnSync(xmllint, ['--xpath', q, path], { encoding: 'utf8' });
    return r.status === 0 ? r.stdout : '';
  };
  const text = (xml) => xml.replace(/<[^>]*>/g, '').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&amp;/g, '&');
  const marked = (xml, kind) => [...xml.matchAll(new RegExp(`<mrk[^>]*mtype="x-sdl-${kind}"[^>]*>(.*?)</mrk>`, 'gs'))].map((m) => text(m[1])).join('');
  const mids = [...xpath("//*[local-name()='target']//*[local-name()='mrk'][@mtype='seg']/@mid").matchAll(/mid="([^"]*)"/g)].map((m) => m[1]);
  return Object.fromEntries(mids.map((mid) => {
    const xml = xpath(`//*[local-name()='target']//*[local-name()='mrk'][@mtype='seg'][@mid='${mid}']`);
    const body = xml.replace(/^<mrk[^>]*>/, '').replace(/<\/mrk>\s*$/, '');
    return [mid, { plain: text(body.replace(/<mrk[^>]*mtype="x-sdl-deleted"[^>]*>.*?<\/mrk>/gs, '')), added: marked(body, 'added'), deleted: marked(body, 'deleted') }];
  }));
}

test('a day on the real files: memory, batches, hand edits, check, terms, tracked changes, a close mid-batch and the next start', { skip: missing || false, timeout: 170000 }, async () => {
  await start();
  // A fresh start has no engine: the file opens, and a translation says where to choose one.
  await openDocument(s, first);
  await s.execute(() => {
    document.getElementById('job-scope').value = 'all';
    document.getElementById('work-msg').hidden = true;
  });
  await s.click('#translate');
  const noEngineSaid = await s.waitFor(() => { const m = document.getElementById('work-msg'); return !m.hidden && m.textContent; }, { what: 'the word on the missing engine' });
  assert.match(noEngineSaid, /“模型与密钥”中选择翻译引擎/, noEngineSaid);
  assert.equal(provider.seen.length, 0);

  // The provider chosen with four segments a batch, before its key is given.
  await page('engines');
  await s.execute(() => {
    const kind = document.getElementById('engine-kind');
    kind.value = 'api';
    kind.dispatchEvent(new Event('change'));
    kind.closest('.form').querySelectorAll('select')[1].value = 'deepseek';
    document.getElementById('engine-batch').value = '4';
  });
  await s.click('#engine-save');
  await s.waitFor(() => document.getElementById('engine-msg').textContent === '已保存。', { what: 'the engine saved' });

  await s.click('#tabs button[data-page="work"]');
  const langs = await s.execute(() => [window.linvoWorkbench.model.sourceLanguage, window.linvoWorkbench.model.targetLanguage]);
  const untouched = await pageTargets();
  // A translation without the key: said in words that name where the key goes; nothing written.
  const keyless = await runJob('#translate', 'all');
  assert.match(keyless, /DeepSeek 的密钥.*“模型与密钥”/s, keyless);
  assert.deepEqual(await pageTargets(), untouched);
  assert.equal(provider.seen.length, 0, 'a request went out without a key');

  // The key, pasted into the engines page.
  await page('engines');
  await s.execute((k) => { document.querySelector('#page-engines [data-provider="deepseek"] input[type=password]').value = k; }, ownKey);
  await s.execute(() => [...document.querySelectorAll('#page-engines [data-provider="deepseek"] button')].find((b) => b.textContent === '保存密钥').click());
  await s.waitFor(() => /DeepSeek 密钥已保存/.test(document.body.textContent), { what: 'the key saved' });
  assert.ok(!(await s.execute(() => document.body.innerText + [...document.querySelectorAll('input')].map((x) => x.value).join(' '))).includes(ownKey), 'the key stays on the page');

  // The memory: last year's delivery registered for the file's language pair and rebuilt.
  await page('memory');
  await s.execute((p, [a, b]) => {
    document.getElementById('tm-source-path').value = p;
    document.getElementById('tm-source-lang').value = a;
    document.getElementById('tm-target-lang').value = b;
    document.getElementById('tm-source-msg').hidden = true;
  }, earlier, langs);
  await s.click('#tm-register');
  const rebuilt = await s.waitFor(() => {
    const m = document.getElementById('tm-source-msg');
    return m && !m.hidden && !/^正在重建/.test(m.textContent) && m.textContent;
  }, { what: 'the memory rebuilt', timeout: 60000 });
  const stored = (await s.invoke('tm_stats')).value.count;
  console.log(`# the memory page after the rebuild: ${rebuilt}`);
  assert.ok(stored > 0, `the memory holds nothing after: ${rebuilt}`);
  await s.click('#tabs button[data-page="work"]');

  // The TMX holds no French: its English and Chinese are read into a termbase made for them.
  await newTermbase('玄奘 TMX', ['en-US', 'zh-CN']);
  await s.execute(() => {
    window.__prompts = [];
    window.prompt = (q) => { window.__prompts.push(q); return null; };
  });
  await s.invoke('plugin:automation|answer_dialog', { path: tmxFile });
  await s.click('#import-tmx');
  const imported = await s.waitFor(() => { const m = document.getElementById('import-msg'); return !m.hidden && !/^正在读取/.test(m.textContent) && m.textContent; },
    { what: 'the TMX read', timeout: 30000 });
  assert.match(imported, /读到 (\d+) 对 en-US → zh-CN,新增 \1 条/, imported);
  const tmxPairs = Number(/读到 (\d+) 对/.exec(imported)[1]);
  assert.ok(tmxPairs > 0);
  assert.deepEqual(await s.execute(() => window.__prompts), [], 'the languages were asked for though the file holds them');
  await s.waitFor((n) => /已保存 \d+ 条术语/.test(document.getElementById('termbase-msg').textContent), { what: 'the termbase saved' }, tmxPairs);

  // The first batch job: every segment, four at a time, with the key the translator gave.
  await s.click('#tabs button[data-page="work"]');
  const t0 = await pageTargets();
  const mids = Object.keys(t0);
  const translated = await runJob('#translate', 'all');
  assert.match(translated, /^翻译完成/, translated);
  const t1 = await pageTargets();
  // A repeated source is sent once, and its translation given to each of its repetitions.
  const sources = await s.execute(() => { const m = window.linvoWorkbench.model; return Object.fromEntries(m.segments.map((x) => [x.mid, m.plainSource(x)])); });
  const calls = provider.seen.filter((x) => x.batch.kind === 'translate');
  const sentMids = calls.flatMap((c) => c.batch.mids);
  for (const mid of mids) {
    const asSent = sentMids.find((x) => sources[x] === sources[mid]);
    assert.equal(t1[mid].text, frOf(asSent), `segment ${mid} after the translation`);
  }
  assert.equal(calls.length, Math.ceil(sentMids.length / 4));
  assert.ok(calls.every((c) => c.authorization === `Bearer ${ownKey}`));

  // A review batch: one suggestion a batch, shown as findings to decide.
  const reviewed = await runJob('#review', 'all');
  const reviews = provider.seen.filter((x) => x.batch.kind === 'review');
  // A suggestion for a repeated source is offered on each repetition.
  const suggested = mids.filter((mid) => reviews.some((r) => sources[r.batch.mids[0]] === sources[mid]));
  assert.match(reviewed, new RegExp(`^审校完成:${suggested.length} 条意见`), reviewed);
  assert.deepEqual(await pageTargets(), t1, 'the review wrote into the document');
  // One suggestion taken, as a reviser would: it is written with the edits below.
  const taken = reviews[1].batch.mids[0];
  const suggestion = frOf('revu ' + taken);
  assert.equal(await s.execute((m) => {
    const item = [...document.querySelectorAll('#report .item')].find((x) => x.querySelector('.decide') && x.dataset.mid === m);
    item.querySelector('.accept').click();
    return item.querySelector('.decision').textContent;
  }, taken), '已采纳');

  // Two segments typed by hand and confirmed with Ctrl+Enter.
  // (Segments without inline tags: a translator typing over a tagged one would keep its tags.)
  const [a, b] = [mids[1], mids[12]];
  await typeAndConfirm(a, 'Corrigé à la main');
  await typeAndConfirm(b, 'Vérifiez l’orthographe');
  const t2 = await pageTargets();
  assert.deepEqual([t2[a], t2[b]], [{ text: 'Corrigé à la main', conf: 'Translated' }, { text: 'Vérifiez l’orthographe', conf: 'Translated' }]);

  // The memory looked up on a segment: last year's translation offered, taken into the editor
  // with its key, and confirmed.
  const looked = mids[3];
  await s.execute((m) => { const w = window.linvoWorkbench; w.grid.selectIndex(w.model.index.get(m)); }, looked);
  const offer = await s.waitFor(() => {
    const b = document.getElementById('side-matches');
    const err = b.querySelector('.msg.error');
    if (err) return 'error: ' + err.textContent;
    const hit = b.querySelector('.tm-match');
    return hit && { score: hit.querySelector('.score').textContent, tgt: hit.querySelector('.tm-tgt').textContent };
  }, { what: 'the memory\'s offer' });
  assert.equal(typeof offer, 'object', offer);
  assert.equal(offer.score, '100%');
  // Taken with the key its item names (Ctrl+1), from the grid.
  assert.match(await s.execute(() => document.querySelector('#side-matches .tm-match').title), /Ctrl\+1/);
  await s.execute(() => document.getElementById('grid').querySelector('.grid-scroll').focus());
  await s.press('1', { ctrl: true });
  await s.waitFor(() => !document.getElementById('editor').hidden, { what: 'the editor with the memory\'s text' });
  assert.equal(await s.execute(() => document.getElementById('editor-tgt').textContent), offer.tgt);
  await s.press(Keys.enter, { ctrl: true });
  await s.waitFor((m, t) => { const w = window.linvoWorkbench.model; const x = w.segments[w.index.get(m)]; return w.plainTarget(x) === t && w.conf(x) === 'Translated'; },
    { what: 'the memory\'s text confirmed' }, looked, offer.tgt);

  // A term of the file's own languages, added to a new termbase: the next check asks for it.
  const word = await s.execute(() => {
    const m = window.linvoWorkbench.model;
    return (/\b(Spelling|spelling)\b/.exec(m.segments.map((x) => m.plainSource(x)).join(' ')) || [])[1] || null;
  });
  assert.ok(word, 'a segment speaks of spelling');
  const before = await check();
  await newTermbase('日常术语');
  await s.execute(() => [...document.querySelectorAll('.lib-editor button')].find((x) => x.textContent === '添加一条').click());
  await s.execute((w) => {
    const rows = document.querySelectorAll('.lib-editor tbody tr[data-row]');
    const last = rows[rows.length - 1];
    for (const [field, v] of [['source', w], ['target', 'orthographe']]) {
      const input = last.querySelector(`input[data-field="${field}"]`);
      input.value = v;
      input.dispatchEvent(new Event('change'));
    }
  }, word);
  await s.execute(() => [...document.querySelectorAll('.lib-editor button')].find((x) => x.textContent === '保存术语库').click());
  await s.waitFor(() => /已保存 1 条术语/.test(document.getElementById('termbase-msg').textContent), { what: 'the term saved' });
  await s.click('#tabs button[data-page="work"]');
  const withTerm = await check();
  const termHits = withTerm.items.filter((i) => i.text.includes(word) && i.text.includes('orthographe'));
  assert.ok(termHits.length > 0, `the new term is not in the check: ${withTerm.totals}\n${withTerm.items.map((i) => i.text).join('\n')}`);
  assert.notEqual(withTerm.totals, before.totals);
  // The finding mended by hand: the segment given the term; the next check no longer names it.
  const mended = termHits[0].mid;
  await typeAndConfirm(mended, `Options d’orthographe ${mended}`);
  const after = await check();
  assert.ok(!after.items.some((i) => i.mid === mended && i.text.includes('orthographe') && i.text.includes(word)),
    `segment ${mended} is still named: ${after.items.filter((i) => i.mid === mended).map((i) => i.text).join(' | ')}`);
  await snapshot(s, 'day-walk-checked');

  // The edits written as tracked changes against the first pass; the file reopened shows them.
  const shownBefore = await pageTargets();
  // The suggestion taken is written as the segment's text; the others keep what the page shows.
  shownBefore[taken] = { ...shownBefore[taken], text: suggestion };
  const fixes = await writeTrackedChanges(s, first);
  assert.doesNotMatch(fixes, /^refused/, fixes);
  console.log(`# the tracked changes written: ${fixes}`);
  // What was not written is said to be still in the window, unsaved.
  assert.match(fixes, /跳过 (\d+) 条。跳过的 \1 处修改无法标为修订,仍在窗口中、尚未保存/);
  assert.equal(xmlComplaint(first), '');
  const written = fileTargets(first);
  for (const mid of [a, b, mended, taken, looked]) assert.equal(written[mid].plain, shownBefore[mid].text, `segment ${mid} as the file reads`);
  // The memory gave back the file's own text for its segment: nothing to mark there.
  for (const mid of [a, b, mended, taken]) assert.ok(written[mid].added.length > 0, `segment ${mid} has no tracked insertion: ${JSON.stringify(written[mid])}`);
  assert.deepEqual(Object.fromEntries(Object.entries(await pageTargets()).map(([k, v]) => [k, v.text])),
    Object.fromEntries(Object.entries(shownBefore).map(([k, v]) => [k, v.text])), 'the reopened file shows what was shown');

  // A second batch, its second call held by the provider; the window closed while it waits.
  const kept = await pageTargets();
  const sent = provider.seen.length;
  provider.answered = sent + 1;
  await s.execute(() => { document.getElementById('job-scope').value = 'all'; document.getElementById('work-msg').hidden = true; });
  await s.click('#translate');
  await until(() => provider.held.length > 0, 'the second batch to wait on the provider', 60000);
  const jobShown = await s.execute(() => !document.getElementById('job').hidden && document.getElementById('job-counts').textContent);
  assert.ok(jobShown, 'the job is shown running');
  // The answered batch is shown in the grid; the translator closes the window then, without
  // waiting for anything more.
  const batchOne = provider.seen[sent].batch.mids;
  await s.waitFor((ms, want) => {
    const m = window.linvoWorkbench.model;
    return ms.every((mid, i) => m.plainTarget(m.segments[m.index.get(mid)]) === want[i]);
  }, { what: 'the answered batch in the page', timeout: 30000 }, batchOne, batchOne.map(frOf));
  // The program ends though the provider still holds the next batch's call.
  await closeWindow('session');
  for (const r of provider.held.splice(0)) r.destroy();
  provider.answered = null;
  assert.equal(xmlComplaint(first), '', 'the file after the close');

  // The next start: the draft is offered and brings the answered batch back over the file's text.
  await start();
  assert.match(await openSettled(first), /未保存/);
  // The offer left unanswered while the second file is opened goes with the first file; its
  // restore, were it still reached, writes nothing into the second (whose segment ids are the
  // first's too).
  await openDocument(s, second);
  const secondAtOpen = await pageTargets();
  assert.equal(await s.execute(() => document.getElementById('draft-offer').hidden), true, 'the first file\'s draft offered over the second');
  await s.execute(() => document.getElementById('draft-restore').click());
  assert.deepEqual(await pageTargets(), secondAtOpen, 'the first file\'s draft restored into the second');
  const drafted = await openSettled(first);
  assert.match(drafted, /未保存/);
  await restoreOffered('the draft restored');
  const back = await pageTargets();
  for (const mid of batchOne) assert.equal(back[mid].text, frOf(mid), `segment ${mid} after the start`);
  for (const mid of mids.filter((x) => !batchOne.includes(x) && !batchOne.some((y) => sources[y] === sources[x]))) {
    assert.equal(back[mid].text, kept[mid].text, `segment ${mid} after the start`);
  }

  // The second file beside it: one segment typed by hand, saved; then the first saved too.
  await openDocument(s, second);
  const other = Object.keys(await pageTargets());
  await typeAndConfirm(other[0], 'チェンジ トラッキング');
  const secondShown = await pageTargets();
  await saveDocument(s);
  // The first file's unsaved work went to its draft when the second took the page.
  assert.match(await openSettled(first), /未保存/, 'the first file\'s draft offered again');
  await restoreOffered('the draft restored again');
  const firstShown = await pageTargets();
  assert.deepEqual(firstShown, back, 'the first file after the second was opened');
  await saveDocument(s);
  await snapshot(s, 'day-walk-saved');

  // Both files read by an independent XML reader: what the page showed is what they hold.
  for (const [path, shown] of [[first, firstShown], [second, secondShown]]) {
    assert.equal(xmlComplaint(path), '', `${path} as XML`);
    const inFile = fileTargets(path);
    for (const [mid, t] of Object.entries(shown)) assert.equal(inFile[mid] && inFile[mid].plain, t.text, `${path}: segment ${mid}`);
  }
  // The second file came with a byte-order mark and keeps it; its tracked changes are the ones
  // the page showed (read above with the deletions left out).
  assert.deepEqual([...readFileSync(second).subarray(0, 3)], [...readFileSync(trackedFile).subarray(0, 3)]);
  const reviser = fileTargets(trackedFile);
  const savedSecond = fileTargets(second);
  for (const mid of Object.keys(reviser).filter((x) => x !== other[0])) assert.deepEqual(savedSecond[mid], reviser[mid], `the reviser's changes in segment ${mid}`);
  assert.ok(Object.values(reviser).some((x) => x.added || x.deleted), 'the real file holds tracked changes');
  // The tracked changes written before the close are still in the first file, where the second
  // batch did not translate the segment anew.
  const finalFirst = fileTargets(first);
  const marked = [a, b, mended, taken].filter((mid) => !batchOne.includes(mid));
  assert.ok(marked.length > 0);
  for (const mid of marked) assert.ok(finalFirst[mid].added.length > 0 || finalFirst[mid].deleted.length > 0, `segment ${mid} lost its tracked change`);
  // The key is in no file the program wrote beside the documents.
  for (const path of [first, second]) assert.ok(!readFileSync(path, 'utf8').includes(ownKey));

  // The end of the day, each step not waited for: the batch size changed and saved, the last
  // segment confirmed, the window closed. At the next start each is there.
  const last = mids[mids.length - 2];
  await page('engines');
  await s.execute(() => { document.getElementById('engine-batch').value = '3'; });
  await s.click('#engine-save');
  await s.click('#tabs button[data-page="work"]');
  await typeAndConfirm(last, 'Dernier segment du jour');
  await until(() => savedBatchSize() === 3, 'the batch size in the settings file', 30000);
  await closeWindow('session');
  await start();
  await page('engines');
  assert.equal(await s.execute(() => document.getElementById('engine-batch').value), '3');
  await openDocument(s, first);
  await s.waitFor(() => !document.getElementById('draft-offer').hidden, { what: 'the last confirm\'s draft' });
  await restoreOffered('the last confirm restored');
  assert.deepEqual((await pageTargets())[last], { text: 'Dernier segment du jour', conf: 'Translated' });

  // Saved, and the window closed while the save is under way: the close waits for it, and no
  // temporary file is left beside the document.
  await s.click('#save');
  await closeWindow('page');
  assert.equal(xmlComplaint(first), '', 'the file saved as the window closed');
  assert.deepEqual(readdirSync(join(home, 'docs')).filter((n) => /tmp|~$/i.test(n)), [], 'a temporary file left beside the documents');
  await start();
  await openDocument(s, first);
  // The save either reached the file, and the draft it left is cleared without a question (the
  // file holds all of it), or the draft brings the confirm back.
  const reached = fileTargets(first)[last].plain === 'Dernier segment du jour';
  console.log(`# the save as the window closed: ${reached ? 'in the file' : 'not in the file'}`);
  if (reached) {
    await until(() => !existsSync(first + '.draft.json'), 'the leftover draft cleared');
    assert.equal(await s.execute(() => document.getElementById('draft-offer').hidden), true, 'a draft the file already holds is offered');
  } else {
    await s.waitFor(() => !document.getElementById('draft-offer').hidden, { what: 'the draft after the save' });
    await restoreOffered('the draft after the save restored');
  }
  assert.deepEqual((await pageTargets())[last], { text: 'Dernier segment du jour', conf: 'Translated' });

  // A few words typed into a segment, not confirmed, and the window closed at once, well within
  // the typing pause after which a draft is written: the close has the page write them first.
  const typedMid = a;
  const typedText = 'Tapé avant la fermeture';
  await editSegment(s, typedMid);
  await s.execute(() => { document.getElementById('editor-tgt').textContent = ''; });
  await s.type('#editor-tgt', typedText);
  await closeWindow('session');
  await start();
  await openDocument(s, first);
  await s.waitFor(() => !document.getElementById('draft-offer').hidden, { what: 'the draft of the typed words' });
  await s.click('#draft-restore');
  await s.waitFor(() => /^已恢复/.test(document.getElementById('work-msg').textContent), { what: 'the typed words restored' });
  assert.equal((await pageTargets())[typedMid].text, typedText, 'the words typed just before the close');
});
