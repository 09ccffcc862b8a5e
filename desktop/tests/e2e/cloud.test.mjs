// The maker's cloud as the engine of a batch, in the real window on the real files: signed in, a
// translation and a review go through the cloud, an expired token is renewed; when the cloud
// refuses (quota spent, a session revoked, the network down) or a held batch is cancelled, the
// page says what happened in words a translator reads; each real
// file goes through a whole round (translate, check against a termbase, fix, review, write
// tracked changes, export) and the file opened again agrees with every count shown before.
// Needs: LINVO_APP and LINVO_REALWORLD_DIR (skips without them).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, existsSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { makeHome, homeEnv, removeHome } from './home.mjs';
import { fakeCloud, signIn } from './fake_cloud.mjs';
import { openDocument, editSegment, answerConfirms, snapshot, startWindow, stopWindow, until, clickInMenu, clearShown, saveEngineForm } from './steps.mjs';
import { Keys } from './webdriver.mjs';

const app = process.env.LINVO_APP;
const realworld = process.env.LINVO_REALWORLD_DIR;
const realDoc = realworld && join(realworld, 'Configuring_Spelling_Checker.doc.sdlxliff');
const trackedDoc = realworld && join(realworld, 'ChangeTracking_Trados_1.sdlxliff');
const missing = !app ? 'LINVO_APP is not set' : !realDoc || !existsSync(realDoc) || !existsSync(trackedDoc) ? 'the real-world files are absent' : '';

let driver;
let s;
let home;
let cloud;
// What the cloud's job routes do: null answers, else {status, body} refuses, 'drop' cuts the line,
// or 'hold' leaves the request unanswered.
let refusal = null;
// When true, a translation is answered for every segment of its batch but the last.
let partial = false;
const calls = [];

// The cloud's job routes: a translation answers each segment of the batch as "FR(<source>)"; a
// review finds one issue on the batch's first segment.
function jobRoutes(req, body, reply, res) {
  if (req.method !== 'POST' || !req.url.startsWith('/v1/linvo/')) return false;
  calls.push({ url: req.url, body });
  if (refusal === 'drop') { res.socket.destroy(); return true; }
  if (refusal === 'hold') return true; // answered never: the translator cancels
  if (refusal) { reply(refusal.status, refusal.body); return true; }
  const user = body.messages.find((m) => m.role === 'user').content;
  if (req.url === '/v1/linvo/translate') {
    const batch = JSON.parse(user.slice(user.lastIndexOf('\n[') + 1));
    if (partial) batch.pop();
    reply(200, { content: JSON.stringify(Object.fromEntries(batch.map((x) => [x.mid, `FR(${x.src})`]))), usage: { in: 1 }, cost_points: 3 });
    return true;
  }
  if (req.url === '/v1/linvo/review') {
    // The segments follow the prompt as "[mid] <language>: <text>" lines.
    const mid = /\n\[([^\]\n]+)\] [A-Za-z-]+: /.exec(user)[1];
    reply(200, { content: JSON.stringify({ mid, severity: 'warning', rule: '术语', issue: '译名不一致', suggestion: `Texte corrigé ${mid}` }) + '\n' });
    return true;
  }
  return false;
}

before(async () => {
  if (missing) return;
  cloud = await fakeCloud(jobRoutes);
  home = makeHome('linvo-cloud-');
  ({ driver, s } = await startWindow(app, homeEnv(home, cloud.url)));
});

after(async () => {
  if (s) await s.close();
  if (driver) driver.stop();
  if (cloud && cloud.server.listening) {
    cloud.server.closeAllConnections();
    cloud.server.close();
  }
  removeHome(home);
});

async function runAndWait(button, word) {
  await s.execute(() => { const m = document.getElementById('work-msg'); m.hidden = true; m.textContent = ''; });
  await s.click(button);
  return s.waitFor((w) => {
    const m = document.getElementById('work-msg');
    return !m.hidden && new RegExp('^' + w).test(m.textContent) && document.getElementById('job').hidden && m.textContent;
  }, { what: `the ${word} to end`, timeout: 30000 }, word);
}

// Chooses the cloud engine on the engines screen and saves it.
async function chooseCloud() {
  await s.click('#tabs button[data-page="engines"]');
  await s.waitFor(() => document.getElementById('engine-kind'), { what: 'the engine form' });
  await s.execute(() => { const k = document.getElementById('engine-kind'); k.value = 'cloud'; k.dispatchEvent(new Event('change')); });
  await s.click('#engine-save');
  await s.waitFor(() => document.getElementById('engine-msg').textContent === '已保存。', { what: 'the engine saved' });
}

test('signed in, a batch is translated and reviewed through the cloud', { skip: missing || false }, async () => {
  await signIn(s);
  await chooseCloud();
  const doc = join(home, 'docs', 'spelling.sdlxliff');
  writeFileSync(doc, readFileSync(realDoc));
  await openDocument(s, doc);
  const segs = await s.execute(() => window.linvoWorkbench.model.segments.filter((x) => !window.linvoWorkbench.model.locked(x)).map((x) => [x.mid, x.src]));
  await answerConfirms(s, true);
  await s.execute(() => { document.getElementById('job-scope').value = 'all'; });
  const translated = await runAndWait('#translate', '翻译');
  assert.equal(translated, `翻译完成:写入 ${segs.length} 条译文(未保存)。`);
  const sent = calls.filter((c) => c.url === '/v1/linvo/translate');
  assert.ok(sent.length > 0);
  for (const c of sent) assert.deepEqual(Object.keys(c.body), ['request_id', 'messages', 'client_job_id', 'batch_seq', 'source_units']);
  const targets = await s.execute(() => Object.fromEntries(window.linvoWorkbench.model.segments.map((x) => [x.mid, window.linvoWorkbench.model.target(x)])));
  for (const [mid, src] of segs) assert.equal(targets[mid], `FR(${src})`, mid);

  const reviewed = await runAndWait('#review', '审校');
  // One finding a batch; a segment whose source and target repeat another's shares its finding.
  const batches = calls.filter((c) => c.url === '/v1/linvo/review').length;
  const found = Number((/^审校完成:(\d+) 条意见。逐条“采纳”或“拒绝”建议后,用“写入修订”把采纳的建议以修订形式写入文件。$/.exec(reviewed) || [])[1]);
  assert.ok(found >= batches && found < batches * 2, reviewed);
  await snapshot(s, 'cloud-reviewed');
});

test('an expired access token is renewed and the batch goes through, after a restart too; a session the cloud ended asks for a sign-in', { skip: missing || false }, async () => {
  refusal = null;
  for (const restart of [false, true]) {
    cloud.expire();
    if (restart) {
      await stopWindow({ driver, s });
      ({ driver, s } = await startWindow(app, homeEnv(home, cloud.url)));
      await openDocument(s, join(home, 'docs', 'spelling.sdlxliff'));
      await s.execute(() => { document.getElementById('job-scope').value = 'all'; });
    }
    await answerConfirms(s, true);
    const sent = calls.length;
    assert.equal(await runAndWait('#translate', '翻译'), '翻译完成:写入 14 条译文(未保存)。', `restart: ${restart}`);
    assert.ok(calls.length > sent, `restart: ${restart}`);
  }
  // A session the cloud ended (its refresh refused too): nothing is sent, and the page says to sign in.
  cloud.expire(true);
  const sent = calls.length;
  await s.execute(() => { const m = document.getElementById('work-msg'); m.hidden = true; m.textContent = ''; });
  await s.click('#translate');
  const said = await s.waitFor(() => { const m = document.getElementById('work-msg'); return !m.hidden && m.textContent; }, { what: 'the refusal' });
  assert.match(said, /^翻译未开始:所选的云端引擎需要先登录账户。/);
  assert.equal(calls.length, sent);
  await signIn(s);
  await s.click('#tabs button[data-page="work"]');
});

test('when the cloud refuses, the translator reads why and what to do, never a code', { skip: missing || false }, async () => {
  const cases = [
    // Terminal: the whole job stops. Without a message of the cloud's own, the code is explained.
    { refusal: { status: 402, body: { code: 'quota_insufficient', message: '余额不足,请充值' } }, translate: /^翻译已中止:写入 0 条译文\(未保存\)。\n余额不足,请充值/,
      review: /^审校已中止:0 条意见。\n余额不足,请充值/ },
    { refusal: { status: 402, body: { code: 'quota_insufficient' } }, translate: /^翻译已中止:.*\n云端账户余额不足/, review: /^审校已中止:0 条意见。\n云端账户余额不足/ },
    { refusal: { status: 401, body: { code: 'session_revoked' } }, translate: /^翻译已中止:.*\n云端登录已失效/, review: /^审校已中止:0 条意见。\n云端登录已失效/ },
    // Not terminal: each batch fails; with all of them failed the job says so.
    { refusal: 'drop', translate: /^翻译出错:写入 0 条译文\(未保存\)。\n没有收到云服务的回答:无法连接云服务,或云服务在限定时间内没有回答。/, review: /^审校失败:没有收到云服务的回答:无法连接云服务,或/ },
    { refusal: { status: 429, body: { code: 'rate_limited', retry_after: 30 } }, translate: /^翻译出错:.*\n云端服务繁忙/, review: /^审校失败:云端服务繁忙/ },
  ];
  for (const c of cases) {
    refusal = c.refusal;
    const translated = await runAndWait('#translate', '翻译');
    assert.match(translated, c.translate, JSON.stringify(c.refusal));
    const reviewed = await runAndWait('#review', '审校');
    assert.match(reviewed, c.review, JSON.stringify(c.refusal));
    // What is shown before the details toggle holds no English code of the program's.
    for (const t of [translated, reviewed]) assert.doesNotMatch(t.replace(/详情[\s\S]*$/, ''), /NetworkError|RateLimited|cloud\[/, t);
  }
  await snapshot(s, 'cloud-refused');
  // A batch the cloud does not answer, cancelled: the call is let go, and the cancel is no failure.
  refusal = 'hold';
  // The translation cancelled says how many segments it left, and offers to take them up again.
  // The file repeats a source (one unit, two segments): the sources the job counts are said too.
  for (const [button, word, want] of [['#translate', '翻译', /^翻译已取消:写入 0 条译文\(未保存\)。\n14 个句段\(13 种原文,原文相同的只译一次\)未完成,未改动。 重试未完成的句段$/], ['#review', '审校', /^审校已取消:0 条意见。$/]]) {
    const sent = calls.length;
    await s.execute(() => { const m = document.getElementById('work-msg'); m.hidden = true; m.textContent = ''; });
    await s.click(button);
    await until(() => calls.length > sent, `the ${word} batch sent`);
    await s.click('#job-cancel');
    const said = await s.waitFor((w) => {
      const m = document.getElementById('work-msg');
      return !m.hidden && new RegExp('^' + w).test(m.textContent) && document.getElementById('job').hidden && m.textContent;
    }, { what: `the ${word} cancelled`, timeout: 30000 }, word);
    assert.match(said.replace(/详情[\s\S]*$/, ''), want);
  }
  refusal = null;
});

// The document line's counts and the check's closing word.
const counts = () => s.execute(() => document.getElementById('doc-counts').textContent);
const countOf = (text, what) => Number((new RegExp(what === '句段' ? '(\\d+) 句段' : `${what} (\\d+)`).exec(text) || [])[1] || 0);

async function check() {
  await s.execute(() => { document.getElementById('report-msg').hidden = true; });
  await s.click('#check');
  return s.waitFor(() => { const m = document.getElementById('report-msg'); return !m.hidden && /^(未)?通过/.test(m.textContent) && m.textContent; },
    { what: 'the check', timeout: 30000 });
}

// A new termbase of the open document's languages holding the one term `source` → `target`.
async function termbase(name, source, target) {
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.getElementById('page-libs').dataset.drawn === 'true', { what: 'the libraries' });
  await s.execute((n) => { document.querySelector('#page-libs .create-name').value = n; }, name);
  await s.click('#page-libs .create-button');
  await s.waitFor(() => document.getElementById('termbase-search'), { what: 'the termbase editor' });
  await s.execute((a, b) => {
    [...document.querySelectorAll('.lib-editor button')].find((x) => x.textContent === '添加一条').click();
    const row = [...document.querySelectorAll('.lib-editor tbody tr[data-row]')].at(-1);
    for (const [field, v] of [['source', a], ['target', b]]) {
      const input = row.querySelector(`input[data-field="${field}"]`);
      input.value = v;
      input.dispatchEvent(new Event('change'));
    }
    [...document.querySelectorAll('.lib-editor button')].find((x) => x.textContent === '保存术语库').click();
  }, source, target);
  await s.waitFor(() => /已保存/.test(document.querySelector('.lib-editor > .msg').textContent), { what: 'the termbase saved' });
  await s.click('#tabs button[data-page="work"]');
}

async function saveDocument() {
  await clearShown(s, 'work-msg');
  await s.press('s', { ctrl: true });
  await s.waitFor(() => document.getElementById('work-msg').textContent === '已保存。' && !document.getElementById('save').disabled, { what: 'the save' });
}

function xmlComplaint(path) {
  const r = spawnSync('xmllint', ['--noout', path], { encoding: 'utf8' });
  if (r.error) return null;
  return r.status === 0 ? '' : r.stderr;
}

test('each real file through a whole round: the file opened again agrees with every count shown', { skip: missing || false }, async () => {
  refusal = null;
  for (const [file, term] of [[realDoc, ['Spelling', 'orthographe']], [trackedDoc, ['Tracking', '変更履歴']]]) {
    const name = file.slice(file.lastIndexOf('/') + 1);
    const doc = join(home, 'docs', 'round-' + name);
    writeFileSync(doc, readFileSync(file));
    await answerConfirms(s, true);
    await openDocument(s, doc);
    await termbase('术语 ' + name.slice(0, 6), term[0], term[1]);
    await s.execute(() => { document.getElementById('job-scope').value = 'all'; });
    assert.match(await runAndWait('#translate', '翻译'), /^翻译完成/, name);
    // The translations lack the term: the check finds them; each is fixed and confirmed.
    const report = await check();
    const found = countOf(report, '警告') + countOf(report, '错误');
    const mids = await s.execute(() => [...window.linvoWorkbench.model.findings.keys()]);
    assert.ok(found > 0 && mids.length > 0, name);
    for (const mid of mids) {
      await editSegment(s, mid);
      await s.type('#editor-tgt', ' ' + term[1]);
      await s.press(Keys.enter, { ctrl: true });
    }
    await s.press(Keys.escape);
    assert.match(await check(), /^通过:错误 0,警告 0/, name);
    await saveDocument();
    const saved = await counts();
    assert.equal(countOf(saved, '已确认'), mids.length, saved);

    // A review's suggestions accepted, and one more segment edited and confirmed, not saved: the
    // tracked changes written keep every level shown.
    assert.match(await runAndWait('#review', '审校'), /^审校完成:[1-9]/, name);
    await s.execute(() => { for (const b of document.querySelectorAll('#report button.accept')) b.click(); });
    const last = await s.execute(() => window.linvoWorkbench.model.segments.at(-1).mid);
    await editSegment(s, last);
    await s.type('#editor-tgt', ' (révisé)');
    await s.press(Keys.enter, { ctrl: true });
    await s.press(Keys.escape);
    const before = await counts();
    await s.execute(() => { for (const id of ['fixes-summary', 'work-msg']) document.getElementById(id).hidden = true; window.__written = window.linvoWorkbench.model; });
    await s.click('#apply-fixes');
    await s.waitFor(() => { const f = document.getElementById('fixes-summary'); return !f.hidden && /^已写入修订 [1-9]/.test(f.textContent); }, { what: 'the tracked changes written', timeout: 30000 });
    await s.waitFor(() => window.linvoWorkbench.model !== window.__written && !document.getElementById('check').disabled, { what: 'the written file opened again' });
    assert.equal(xmlComplaint(doc) ?? '', '', name);
    const after = await counts();
    for (const what of ['句段', '有译文', '已确认', '锁定']) assert.equal(countOf(after, what), countOf(before, what), `${name} ${what}: ${before} / ${after}`);
    const checked = await check();
    await saveDocument();

    // The export opened again: the same segments, levels and findings.
    const out = doc.replace(/\.sdlxliff$/, '.export.sdlxliff');
    await s.invoke('plugin:automation|answer_dialog', { path: out });
    await clickInMenu(s, '#export');
    await s.waitFor((p) => document.getElementById('work-msg').textContent === '已导出到 ' + p, { what: 'the export' }, out);
    assert.equal(xmlComplaint(out) ?? '', '', name);
    const written = await counts();
    await openDocument(s, out);
    await s.waitFor(() => /句段 ·/.test(document.getElementById('doc-counts').textContent), { what: 'the counts' });
    const reopened = await counts();
    for (const what of ['句段', '有译文', '已确认', '锁定']) assert.equal(countOf(reopened, what), countOf(written, what), `${name} ${what}: ${written} / ${reopened}`);
    assert.equal(await check(), checked, name);
    await snapshot(s, 'cloud-round-' + name.slice(0, 6));
  }
});

// Every text the model was sent for the translation request `c`, joined.
const promptOf = (c) => c.body.messages.map((m) => m.content).join('\n');
// The mids of the batch the translation request `c` carries.
const batchOf = (c) => { const user = c.body.messages.find((m) => m.role === 'user').content; return JSON.parse(user.slice(user.lastIndexOf('\n[') + 1)).map((x) => x.mid); };

// Sets the engines page's texts and saves them.
async function engineTexts(ti, rules) {
  await saveEngineForm(s, (a, b) => {
    document.getElementById('engine-translate-instructions').value = a;
    document.getElementById('engine-rules').value = b;
  }, ti, rules);
}

async function librariesPage() {
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.getElementById('page-libs').dataset.drawn === 'true', { what: 'the libraries' });
}

test('a translation quotes the file\'s confirmed translations and the applied prompt library, and a run answered in part is taken up again', { skip: missing || false }, async () => {
  refusal = null;
  const doc = join(home, 'docs', 'style-spelling.sdlxliff');
  writeFileSync(doc, readFileSync(realDoc));
  await answerConfirms(s, true);
  // The translator's texts saved as a prompt library, then replaced, then the library applied.
  await engineTexts('E2E 译法:界面名称照原文', 'E2E 规则:保留菜单名');
  await librariesPage();
  await s.execute(() => { window.prompt = () => '界面库'; });
  await s.execute(() => [...document.querySelectorAll('#page-libs button')].find((b) => b.textContent === '把现有要求存为提示词库…').click());
  await s.waitFor(() => document.getElementById('page-libs').dataset.drawn === 'true' && [...document.querySelectorAll('#page-libs .msg')].some((m) => m.textContent === '已存为提示词库“界面库”。'),
    { what: 'the prompt library saved' });
  await engineTexts('别的要求', '别的规则');
  await librariesPage();
  await answerConfirms(s, true);
  await s.execute(() => [...document.querySelectorAll('#page-libs tr[data-promptlib] button')].find((b) => b.textContent === '应用').click());
  await s.waitFor(() => [...document.querySelectorAll('#page-libs .msg')].some((m) => /^已应用提示词库“界面库”/.test(m.textContent)), { what: 'the prompt library applied' });
  assert.deepEqual(await s.execute(() => window.__asked), ['用提示词库“界面库”替换现有的翻译要求、审校要求和附加规则?']);
  await snapshot(s, 'cloud-promptlib-applied');

  // Mid 14 repeats the source of mid 1, which the file holds confirmed: translating it alone
  // quotes mid 1 as the file's authority.
  await openDocument(s, doc);
  await s.execute(() => { const w = window.linvoWorkbench; w.grid.selectIndex(w.model.index.get('14')); document.getElementById('job-scope').value = 'selection'; });
  let sent = calls.length;
  // The termbase of the round before renders Spelling as "orthographe", which the file's
  // confirmed translations do not use: the closing line says so.
  assert.match(await runAndWait('#translate', '翻译'),
    /^翻译完成:写入 1 条译文\(未保存\)。\n作为风格参考的已确认译文有 1 个术语未用术语库的译法:“Spelling”术语库译为“orthographe”\(mid [0-9、]+\)/);
  const asked = calls.slice(sent).filter((c) => c.url === '/v1/linvo/translate');
  assert.equal(asked.length, 1);
  const prompt = promptOf(asked[0]);
  assert.match(prompt, /风格参考\(本文件已确认译文,最高权威[^\n]*\n\[源\] Configuring the Spelling Checker\n\[译\] Configurer le vérificateur orthographique/);
  for (const text of ['E2E 译法:界面名称照原文', 'E2E 规则:保留菜单名']) assert.ok(prompt.includes(text), text);
  for (const text of ['别的要求', '别的规则']) assert.ok(!prompt.includes(text), text);
  // The preview shows what the job sent.
  await clickInMenu(s, '#preview');
  const preview = await s.waitFor(() => !document.getElementById('prompt-preview').hidden && document.getElementById('preview-text').textContent, { what: 'the prompt preview' });
  assert.match(preview, /\[源\] Configuring the Spelling Checker\n\[译\] Configurer le vérificateur orthographique/);
  assert.ok(preview.includes('E2E 规则:保留菜单名'));
  await snapshot(s, 'cloud-prompt-preview');
  await s.click('#preview-close');

  // Turned off on the engines page, no reference goes.
  await s.click('#tabs button[data-page="engines"]');
  await s.waitFor(() => document.getElementById('page-engines').dataset.drawn === 'true', { what: 'the engine form' });
  await s.execute(() => { document.getElementById('engine-style').checked = false; document.getElementById('engine-msg').textContent = ''; });
  await s.click('#engine-save');
  await s.waitFor(() => document.getElementById('engine-msg').textContent === '已保存。', { what: 'the engine saved' });
  await s.click('#tabs button[data-page="work"]');
  sent = calls.length;
  assert.match(await runAndWait('#translate', '翻译'), /^翻译完成:写入 1 条译文/);
  assert.doesNotMatch(promptOf(calls.slice(sent).find((c) => c.url === '/v1/linvo/translate')), /风格参考\(本文件已确认译文/);

  // The model answers each batch but its last segment: the run says how many are left, and the
  // retry sends exactly those.
  await s.execute(() => { document.getElementById('job-scope').value = 'all'; });
  refusal = null;
  partial = true;
  sent = calls.length;
  const said = await runAndWait('#translate', '翻译');
  const first = calls.slice(sent).filter((c) => c.url === '/v1/linvo/translate');
  const left = first.map((c) => batchOf(c).at(-1));
  assert.match(said, new RegExp(`^翻译部分完成:写入 \\d+ 条译文\\(未保存\\)。另有 ${left.length} 个句段\\(#[^)]*\\)未能翻译,未改动[^\\n]* 重试未完成的句段`));
  await snapshot(s, 'cloud-partial');
  assert.ok(left.length >= 2, JSON.stringify(left));
  // One of them the translator writes by hand meanwhile: the retry leaves it as written.
  const [byHand, ...rest] = left;
  await editSegment(s, byHand);
  await s.type('#editor-tgt', ' 手改');
  await s.click('#ed-apply');
  const written = await s.execute((mid) => window.linvoWorkbench.model.target(window.linvoWorkbench.model.segments[window.linvoWorkbench.model.index.get(mid)]), byHand);
  assert.match(written, /手改$/);
  partial = false;
  sent = calls.length;
  await s.execute(() => { const m = document.getElementById('work-msg'); [...m.querySelectorAll('.msg-action')].find((b) => b.textContent === '重试未完成的句段').click(); m.hidden = true; });
  const retried = await s.waitFor(() => { const m = document.getElementById('work-msg'); return !m.hidden && /^翻译/.test(m.textContent) && document.getElementById('job').hidden && m.textContent; },
    { what: 'the retry', timeout: 30000 });
  assert.equal(retried, `翻译完成:写入 ${rest.length} 条译文(未保存)。\n另有 1 个句段在上次翻译后已改动,未重试。`);
  const again = calls.slice(sent).filter((c) => c.url === '/v1/linvo/translate').flatMap(batchOf);
  assert.deepEqual(again.sort(), [...rest].sort());
  const targets = await s.execute(() => Object.fromEntries(window.linvoWorkbench.model.segments.map((x) => [x.mid, window.linvoWorkbench.model.target(x)])));
  for (const mid of rest) assert.match(targets[mid], /^FR\(/, mid);
  assert.equal(targets[byHand], written);
});

test('with the cloud out of reach, the account screen says so and asks again, rather than offering a sign-in', { skip: missing || false }, async () => {
  // The last step of the file: the cloud is gone from here on.
  cloud.server.closeAllConnections();
  await new Promise((resolve) => cloud.server.close(resolve));
  await s.click('#tabs button[data-page="work"]');
  await s.click('#tabs button[data-page="account"]');
  const said = await s.waitFor(() => { const m = document.getElementById('account-msg'); return m && !m.hidden && m.firstChild.textContent; }, { what: 'the account screen', timeout: 30000 });
  assert.equal(said, '无法连接云服务,请检查网络后重试。');
  assert.equal(await s.execute(() => !!document.getElementById('account-login')), false, 'no login form');
  assert.match(await s.execute(() => document.getElementById('account-unknown').textContent), /无法确认登录状态/);
  assert.ok(await s.execute(() => [...document.querySelectorAll('#account-msg .msg-action')].some((b) => b.textContent === '重试')));
  await snapshot(s, 'cloud-account-unreachable');
});
