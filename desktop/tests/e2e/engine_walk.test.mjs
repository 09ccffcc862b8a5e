// A translator's batches when the model misbehaves, in the real window on a real file: replies
// that are no usable answer (prose, cut short, segments missing, unknown or repeated, tags lost,
// empty, over the bound), a provider that refuses, is busy, fails, cuts its reply, never answers or
// sends the request elsewhere, and two jobs at once of which one is cancelled. The provider is a
// small OpenAI-compatible server on loopback, scripted per request.
// Needs: LINVO_APP and LINVO_REALWORLD_DIR (skips without them).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { makeHome, homeEnv, removeHome } from './home.mjs';
import { fakeCloud, signIn } from './fake_cloud.mjs';
import { openDocument, answerConfirms, retypeTarget, snapshot, startWindow, until } from './steps.mjs';

const app = process.env.LINVO_APP;
const realworld = process.env.LINVO_REALWORLD_DIR;
const out = process.env.LINVO_E2E_OUT || join(tmpdir(), 'linvo-e2e-artifacts');
const realFile = realworld && existsSync(join(realworld, 'Configuring_Spelling_Checker.doc.sdlxliff'))
  ? join(realworld, 'Configuring_Spelling_Checker.doc.sdlxliff') : null;
const missing = !app ? 'LINVO_APP is not set' : !realFile ? 'the real-world files are absent' : '';

// Made up for this run, so that finding it anywhere is no accident.
const ownKey = 'sk-e2e-walk-' + randomBytes(12).toString('hex');
// The silence after which the program gives up on a provider: short, so that the test of a
// provider that never answers waits for the program's own bound, not for a guess of ours.
const stallSecs = 6;

let driver;
let s;
let home;
let provider;
let cloud;
let doc;
// How the cloud's job routes answer next: a function (res, body, reply) per request, in turn;
// when none is left, every segment of a translation as "JA(<mid>)".
const cloudScript = [];

// The segments a request asks for: [{mid, src}] of a translation batch (its JSON list), or of a
// review batch (its "[mid] lang: text" lines), with `kind` saying which.
function batchOf(body) {
  const user = JSON.parse(body).messages.find((m) => m.role === 'user').content;
  const lead = '返回以 mid 为键的译文 JSON:\n';
  if (user.includes(lead)) return { kind: 'translate', segs: JSON.parse(user.slice(user.lastIndexOf(lead) + lead.length)) };
  const segs = [];
  for (const m of user.matchAll(/^\[([^\]\n]+)\] [^:\n]+: (.*)$/gm)) if (!segs.some((x) => x.mid === m[1])) segs.push({ mid: m[1], src: m[2] });
  return { kind: 'review', segs };
}

// An OpenAI-compatible provider on loopback. Each request is answered by the next of `script`
// (a function (req, res, batch) that answers it), or, when the script is used up, with every
// segment translated as "JA(<mid>)" and no review finding. Keeps what it was sent.
function fakeProvider() {
  const p = { seen: [], script: [], open: new Set() };
  p.server = createServer((req, res) => {
    p.open.add(res);
    res.on('close', () => p.open.delete(res));
    let data = '';
    req.setEncoding('utf8'); // a piece may end inside a character: the decoder carries it over
    req.on('data', (c) => { data += c; });
    req.on('end', () => {
      if (req.method !== 'POST' || req.url !== '/v1/chat/completions') { res.writeHead(404); return res.end(); }
      const batch = batchOf(data);
      p.seen.push({ authorization: req.headers.authorization, batch, host: req.headers.host });
      const step = (p.handle && p.handle(batch)) || p.script.shift() ||
        ((q, r, b) => answer(r, b.kind === 'translate' ? JSON.stringify(translated(b)) : ''));
      step(req, res, batch);
    });
  });
  return new Promise((resolve) => p.server.listen(0, '127.0.0.1', () => { p.url = `http://127.0.0.1:${p.server.address().port}`; resolve(p); }));
}

const translated = (b, f = (x) => `JA(${x.mid})`) => Object.fromEntries(b.segs.map((x) => [x.mid, f(x)]));

// A chat-completions reply whose answer is `content`.
function answer(res, content, { finish = 'stop', status = 200, headers = {} } = {}) {
  const body = JSON.stringify({ choices: [{ message: { role: 'assistant', content }, finish_reason: finish }] });
  res.writeHead(status, { 'content-type': 'application/json', ...headers });
  res.end(body);
}

function failWith(status, body, headers = {}) {
  return (q, res) => {
    res.writeHead(status, { 'content-type': 'application/json', ...headers });
    res.end(JSON.stringify(body));
  };
}

const shown = () => s.execute(() => {
  const m = document.getElementById('work-msg');
  if (m.hidden) return null;
  const d = m.querySelector('.msg-detail code');
  return { text: m.firstChild ? m.firstChild.textContent : '', kind: m.dataset.kind || '', detail: d ? d.textContent : '',
    actions: [...m.querySelectorAll('.msg-action')].map((b) => b.textContent) };
});

// Every segment's target as the page holds it, by mid.
const targets = () => s.execute(() => {
  const m = window.linvoWorkbench.model;
  return Object.fromEntries(m.segments.map((x) => [x.mid, m.target(x)]));
});

// Runs the page's translation (or review) of `scope` to its end: what the page says then.
async function runJob(button, scope, { timeout = 60000 } = {}) {
  await s.execute((sc) => {
    document.getElementById('job-scope').value = sc;
    const m = document.getElementById('work-msg');
    m.textContent = '';
    m.hidden = true;
  }, scope);
  await answerConfirms(s, true);
  await s.click(button);
  await s.waitFor(() => !document.getElementById('job').hidden || !document.getElementById('work-msg').hidden, { what: 'the job to start' });
  const head = button === '#translate' ? '翻译' : '审校';
  await s.waitFor((h) => {
    const m = document.getElementById('work-msg');
    return document.getElementById('job').hidden && !m.hidden && m.textContent.startsWith(h);
  }, { what: `the ${head} to end`, timeout }, head);
  return shown();
}

// Opens a fresh copy of the real file, the one before left with what it holds.
let copies = 0;
async function reopen() {
  await s.execute(() => { window.confirm = () => true; });
  doc = join(home, 'docs', `spelling-${++copies}.sdlxliff`);
  copyFileSync(realFile, doc);
  chmodSync(doc, 0o644); // the real file is read-only, and a copy of it would open so
  await openDocument(s, doc);
}

// Everything a translator or a support person could read: the page's text and fields, the run log.
async function everythingShown() {
  const page = await s.execute(() => document.body.innerText + '\n' + [...document.querySelectorAll('input, textarea')].map((x) => x.value).join('\n'));
  const logs = await s.executeAsync(async () => {
    const L = window.__LINVO__;
    return JSON.stringify(await L.invoke('export_run_logs', { runId: null, redacted: false }));
  });
  return page + '\n' + JSON.stringify(logs) + '\n' + driver.log;
}

// Chooses the engine `kind` on the engines screen (with `provider` and `batch` segments a batch
// when given), saves it and goes back to the work page.
async function chooseEngine(kind, { provider: name, batch } = {}) {
  await s.click('#tabs button[data-page="engines"]');
  await s.waitFor(() => document.getElementById('page-engines').dataset.drawn === 'true', { what: 'the engine form' });
  await s.execute((k, p, n) => {
    const select = document.getElementById('engine-kind');
    select.value = k;
    select.dispatchEvent(new Event('change'));
    if (p) select.closest('.form').querySelectorAll('select')[1].value = p;
    if (n) document.getElementById('engine-batch').value = String(n);
  }, kind, name || '', batch || 0);
  await s.click('#engine-save');
  await s.waitFor(() => document.getElementById('engine-msg').textContent === '已保存。', { what: 'the engine saved' });
  await s.click('#tabs button[data-page="work"]');
}

before(async () => {
  if (missing) return;
  mkdirSync(out, { recursive: true });
  provider = await fakeProvider();
  cloud = await fakeCloud((req, body, reply, res) => {
    if (req.method !== 'POST' || !req.url.startsWith('/v1/linvo/')) return false;
    const step = cloudScript.shift();
    const user = body.messages.find((m) => m.role === 'user').content;
    if (step) step(res, body, reply);
    else if (req.url === '/v1/linvo/translate') reply(200, { content: JSON.stringify(translated(batchOf(JSON.stringify(body)))), usage: { in: 1 }, cost_points: 3 });
    else reply(200, { content: '', usage: { in: 1 }, cost_points: 1 });
    return !!user;
  });
  home = makeHome('linvo-engine-walk-');
  const env = homeEnv(home, cloud.url, {
    LINVO_CHANNEL: 'dev', LINVO_DEEPSEEK_BASE_URL: provider.url, LINVO_ENGINE_STALL_TIMEOUT_SECS: String(stallSecs),
    LINVO_ENGINE_MAX_REPLY_BYTES: String(256 * 1024),
  });
  ({ driver, s } = await startWindow(app, env));
  assert.deepEqual(await s.invoke('byok_set', { provider: 'deepseek', key: ownKey }), { value: null });
  await chooseEngine('api', { provider: 'deepseek', batch: 4 });
  await reopen();
});

after(async () => {
  if (provider) {
    for (const r of provider.open) r.destroy();
    provider.server.close();
  }
  if (cloud && cloud.server.listening) {
    cloud.server.closeAllConnections();
    cloud.server.close();
  }
  if (s) await s.close();
  if (driver) driver.stop();
  removeHome(home);
});

test('malformed translation replies: each batch said in Chinese, nothing written where the reply gave nothing, and the retry translates what was left', { skip: missing || false }, async () => {
  const before = await targets();
  const mids = Object.keys(before);
  const cases = [
    { name: 'prose, no JSON', reply: () => '抱歉,我无法完成这个请求。', all: true, says: /不是所要求的格式/ },
    { name: 'JSON cut short', reply: (b) => JSON.stringify(translated(b)).slice(0, -20), all: true, says: /不是所要求的格式/ },
    { name: 'a value that is no text', reply: (b) => JSON.stringify({ ...translated(b), [b.segs[0].mid]: 7 }), all: true, says: /不是所要求的格式/ },
    { name: 'only unknown ids', reply: () => JSON.stringify({ zz1: 'x', zz2: 'y' }), all: true, says: /没有.*译文|未包含/ },
    { name: 'a segment missing', reply: (b) => { const m = translated(b); delete m[b.segs[1].mid]; return JSON.stringify(m); }, missed: (b) => [b.segs[1].mid], says: /缺少该段译文/ },
    { name: 'an empty target', reply: (b) => JSON.stringify({ ...translated(b), [b.segs[2].mid]: '' }), missed: (b) => [b.segs[2].mid], says: /./ },
  ];
  for (const c of cases) {
    await reopen();
    const t0 = await targets();
    const seen = provider.seen.length;
    let firstBatch;
    provider.script = [(q, res, b) => { firstBatch = b; answer(res, c.reply(b)); }];
    const said = await runJob('#translate', 'all');
    const t1 = await targets();
    const sent = provider.seen.slice(seen).flatMap((x) => x.batch.segs.map((y) => y.mid));
    const failed = c.all ? firstBatch.segs.map((x) => x.mid) : c.missed(firstBatch);
    console.log(`# ${c.name}: ${JSON.stringify(said)}`);
    // Nothing of the failed segments is written; the others of the job are.
    for (const mid of failed) assert.equal(t1[mid], t0[mid], `${c.name}: ${mid} was written`);
    for (const mid of sent.filter((m) => !failed.includes(m))) assert.equal(t1[mid], `JA(${mid})`, `${c.name}: ${mid}`);
    assert.match(said.text, c.says, c.name);
    assert.match(said.text, /\d+ 个句段(?:\([^)]*\))?(?:未能翻译|未完成)/, c.name);
    assert.equal(said.kind, 'error', c.name);
    assert.ok(said.actions.includes('重试未完成的句段'), `${c.name}: no retry offered`);
    // The retry sends exactly the failed segments, and this time they are translated.
    const retrySeen = provider.seen.length;
    await s.execute(() => {
      const m = document.getElementById('work-msg');
      const retry = [...m.querySelectorAll('.msg-action')].find((b) => b.textContent === '重试未完成的句段');
      m.textContent = '';
      retry.click();
    });
    await s.waitFor(() => document.getElementById('job').hidden && /^翻译完成/.test(document.getElementById('work-msg').textContent),
      { what: `the retry of ${c.name}`, timeout: 60000 });
    const retried = provider.seen.slice(retrySeen).flatMap((x) => x.batch.segs.map((y) => y.mid));
    assert.deepEqual(retried.sort(), [...failed].sort(), `${c.name}: the retry sent`);
    const t2 = await targets();
    for (const mid of failed) assert.equal(t2[mid], `JA(${mid})`, `${c.name}: ${mid} after the retry`);
  }
  await snapshot(s, 'engine-walk-malformed');
  assert.ok(mids.length > 4);
});

test('a translation whose tags do not match, or that is empty, or over the bound: nothing false written, and the file still saves as XML', { skip: missing || false }, async () => {
  await reopen();
  const t0 = await targets();
  const tagged = await s.execute(() => window.linvoWorkbench.model.segments.find((x) => /<g /.test(x.src)).mid);
  let batch;
  provider.script = [(q, res, b) => {
    batch = b;
    const m = translated(b);
    // The tags of the tagged segment lost their closing half; another segment left empty.
    m[tagged] = 'Dans le menu <g id="pt4">Outils, cliquez';
    const other = b.segs.find((x) => x.mid !== tagged);
    m[other.mid] = '';
    // A segment named twice: the later translation is the one taken.
    const twice = b.segs.find((x) => x.mid !== tagged && x.mid !== other.mid).mid;
    // A tag the source does not hold.
    const foreign = b.segs.find((x) => ![tagged, other.mid, twice].includes(x.mid)).mid;
    m[foreign] = '<g id="pt99">Fantôme</g>';
    answer(res, JSON.stringify(m).slice(0, -1) + `,${JSON.stringify(twice)}:"JA-later"}`);
  }];
  const said = await runJob('#translate', 'all');
  const t1 = await targets();
  console.log(`# tags and empty: ${JSON.stringify(said)} ${JSON.stringify({ tagged: t1[tagged], src: batch.segs.find((x) => x.mid === tagged) })}`);
  const empty = batch.segs.find((x) => x.mid !== tagged).mid;
  const twice = batch.segs.find((x) => x.mid !== tagged && x.mid !== empty).mid;
  const foreign = batch.segs.find((x) => ![tagged, empty, twice].includes(x.mid)).mid;
  assert.equal(t1[twice], 'JA-later');
  assert.equal(t1[foreign], t0[foreign], 'a translation with a tag the source lacks was written');
  assert.match(said.text, /原文中没有的标签/);
  assert.equal(t1[empty], t0[empty], 'an empty translation replaced the segment');
  assert.equal(t1[tagged], t0[tagged], 'a translation with broken tags was written');
  assert.match(said.text, /个句段\(#[^)]*\)未能翻译,未改动:.*(?:为空.*标签不成对|标签不成对.*为空)/);
  assert.ok(said.actions.includes('重试未完成的句段'));
  // What was written saves: no broken markup stands in the way.
  await s.execute(() => { const m = document.getElementById('work-msg'); m.textContent = ''; m.hidden = true; });
  await s.waitFor(() => !document.getElementById('save').disabled, { what: 'the save button' });
  await s.click('#save');
  const saved = await s.waitFor(() => { const m = document.getElementById('work-msg'); return !m.hidden && !/正在/.test(m.textContent) && m.textContent; }, { what: 'the save' });
  assert.equal(saved, '已保存。');
  await snapshot(s, 'engine-walk-tags');
  // Over the output bound: the provider says it stopped at its limit, then a body past the
  // program's bound.
  for (const [name, step, says] of [
    ['cut at the limit', (q, res, b) => answer(res, JSON.stringify(translated(b)).slice(0, 30), { finish: 'length' }), /输出上限|批大小/],
    ['a body past the bound', (q, res, b) => answer(res, JSON.stringify(translated(b, () => 'x'.repeat(80 * 1024)))), /过大|超出|上限/],
  ]) {
    await reopen();
    const before = await targets();
    provider.script = [step];
    const r = await runJob('#translate', 'all');
    console.log(`# ${name}: ${JSON.stringify(r)}`);
    assert.match(r.text, says, name);
    assert.equal(r.kind, 'error', name);
    const after = await targets();
    for (const mid of provider.seen.at(-1).batch.segs.map((x) => x.mid)) if (!after[mid].startsWith('JA(')) assert.equal(after[mid], before[mid], `${name}: ${mid}`);
  }
});

test('malformed review replies: the findings that can be used are shown, the rest said, and nothing is written', { skip: missing || false }, async () => {
  await reopen();
  const t0 = await targets();
  const cases = [
    { name: 'prose', reply: () => '这些译文都很好。', findings: 0, says: /有 1 批的回答不是所要求的格式.*可能未审校/ },
    { name: 'cut short', reply: (b) => `{"mid":"${b.segs[0].mid}","severity":"error","rule":"","issue":"漏译","suggestion":"Corr`, findings: 0, says: /有 1 批的回答不是所要求的格式.*可能未审校/ },
    { name: 'a finding for a segment not sent', reply: (b) => [
      JSON.stringify({ mid: b.segs[0].mid, severity: 'warning', rule: 'R1', issue: '用词', suggestion: 'Fixed ' + b.segs[0].mid }),
      JSON.stringify({ mid: 'not-in-batch', severity: 'error', rule: '', issue: 'x', suggestion: 'y' }),
    ].join('\n'), findings: '[1-9]\\d*', says: /未能使用/ },
    { name: 'a blank suggestion', reply: (b) => JSON.stringify({ mid: b.segs[0].mid, severity: 'error', rule: '', issue: 'x', suggestion: '   ' }), findings: 0, says: /未能使用/ },
  ];
  for (const c of cases) {
    provider.script = [(q, res, b) => answer(res, c.reply(b))];
    const said = await runJob('#review', 'all');
    console.log(`# review ${c.name}: ${JSON.stringify(said)}`);
    // A batch whose answer held nothing usable left its segments unreviewed: not called finished.
    assert.match(said.text, new RegExp(`^审校${c.findings === 0 && /格式/.test(c.says.source) ? '部分' : ''}完成:${c.findings} 条意见`), c.name);
    assert.match(said.text, c.says, c.name);
    assert.deepEqual(await targets(), t0, `${c.name}: the review wrote into the document`);
  }
  // The provider failing one batch, then every batch: said in Chinese, with what to do.
  provider.script = [failWith(500, { error: { message: 'internal' } })];
  const one = await runJob('#review', 'all');
  console.log(`# review, one batch failed: ${JSON.stringify(one)}`);
  assert.match(one.text, /^审校部分完成:.*\n有 1 批未能审校,其中的句段没有意见:模型服务暂时不可用/);
  assert.equal(one.kind, 'error');
  provider.script = Array.from({ length: 20 }, () => failWith(503, { error: { message: 'overloaded' } }));
  const all = await runJob('#review', 'all');
  provider.script = [];
  console.log(`# review, every batch failed: ${JSON.stringify(all)}`);
  assert.match(all.text, /^审校失败:模型服务暂时不可用/);
  assert.deepEqual(await targets(), t0);
});

test('the provider failing: each said in Chinese with what to do, the key in no text, nothing hangs, and a cancel ends a call that never answers', { skip: missing || false }, async () => {
  // A second server on another port: a provider redirecting there sends the request to another origin.
  const elsewhere = { seen: [] };
  elsewhere.server = createServer((req, res) => { elsewhere.seen.push(req.headers); res.writeHead(200); res.end('{}'); });
  await new Promise((r) => elsewhere.server.listen(0, '127.0.0.1', r));
  const away = `http://127.0.0.1:${elsewhere.server.address().port}/v1/chat/completions`;
  const cut = (q, res) => {
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': '4000' });
    res.write('{"choices":[{"message":{"role":"assistant","content":"{\\"1\\": \\"Conf');
    setImmediate(() => res.socket.destroy());
  };
  const cases = [
    ['a wrong key', failWith(401, { error: { message: `Incorrect API key provided: ${ownKey}` } }), /密钥.*“模型与密钥”/],
    ['busy, with Retry-After', failWith(429, { error: { message: 'rate limited' } }, { 'retry-after': '20' }), /429.*稍候/],
    ['busy, without Retry-After', failWith(429, { error: { message: 'rate limited' } }), /429.*稍候/],
    ['a server error', failWith(500, { error: { message: 'internal' } }), /暂时不可用.*稍候/],
    ['a reply cut mid-way', cut, /中断|断开|不完整/],
    ['a redirect to another host', (q, res) => { res.writeHead(307, { location: away }); res.end(); }, /转|地址|另一/],
    ['never answering', () => {}, /超时/],
  ];
  await reopen();
  const t0 = await targets();
  await s.execute(() => window.linvoWorkbench.grid.selectIndex(0));
  for (const [name, step, says] of cases) {
    provider.script = [step];
    const said = await runJob('#translate', 'selection', { timeout: (stallSecs + 60) * 1000 });
    console.log(`# ${name}: ${JSON.stringify(said)}`);
    assert.match(said.text, /^翻译出错:写入 0 条译文/, name);
    assert.match(said.text, says, name);
    assert.doesNotMatch(said.text, /无法识别/, name);
    assert.ok(!JSON.stringify(said).includes(ownKey.slice(-12)), `${name}: the key is shown`);
    assert.ok(said.actions.includes('重试未完成的句段'), `${name}: no retry offered`);
    assert.deepEqual(await targets(), t0, `${name}: written`);
  }
  assert.equal(elsewhere.seen.length, 0, 'the redirect was followed to another origin');
  elsewhere.server.close();

  // A call that never answers, cancelled: the job ends cancelled at once, not after the bound.
  let asked = false;
  provider.script = [() => { asked = true; }];
  await s.execute(() => { document.getElementById('job-scope').value = 'selection'; document.getElementById('work-msg').hidden = true; });
  await s.click('#translate');
  await until(() => asked, 'the call to reach the provider');
  await s.click('#job-cancel');
  await s.waitFor(() => document.getElementById('job').hidden && /^翻译/.test(document.getElementById('work-msg').textContent),
    { what: 'the cancelled job to end', timeout: (stallSecs + 60) * 1000 });
  const cancelled = await shown();
  console.log(`# cancelled: ${JSON.stringify(cancelled)}`);
  assert.match(cancelled.text, /^翻译已取消/);
  // Ended by the cancel itself, not by the bound on silence.
  const last = await s.executeAsync(async () => {
    const L = window.__LINVO__;
    const logs = (await L.invoke('get_run_logs', {})).filter((l) => l.kind === 'translate');
    const newest = logs.reduce((a, b) => (Number(b.id) > Number(a.id) ? b : a));
    return JSON.stringify(await L.invoke('get_run_log_detail', { id: newest.id }));
  });
  assert.match(last.value, /"error":"request: request aborted"/, 'the call was not ended by the cancel');
  assert.deepEqual(await targets(), t0);
  assert.ok(!(await everythingShown()).includes(ownKey), 'the key is shown somewhere');
});

// Starts `command` with `args` as a second caller of the program would, beside the page's own
// job; its outcome lands in window.__second[name].
const startSecond = (name, command, args) => s.execute((n, c, a) => {
  const all = (window.__second ||= {});
  all[n] = { pending: true };
  window.__LINVO__.invoke(c, a).then((v) => { all[n] = { value: v }; }, (e) => { all[n] = { error: String(e && e.message || e) }; });
}, name, command, args);
const secondOutcome = (name) => s.waitFor((n) => { const o = (window.__second || {})[n]; return o && !o.pending && o; },
  { what: `the second job ${name}`, timeout: 60000 }, name);

// The arguments a job over the open document's segments sends, for the document at `path`.
const jobArgs = (kind, jobId, path) => s.execute((k, id, p) => {
  const m = window.linvoWorkbench.model;
  const engine = { kind: 'api', provider: 'deepseek' };
  const common = { jobId: id, sourceLang: m.sourceLanguage, targetLang: m.targetLanguage, engine, batchSize: 1, terms: [], rules: '' };
  if (k === 'review') {
    return { ...common, path: p, reviewInstructions: '', reviewOnly: [],
      segs: m.segments.slice(0, 4).map((x) => ({ mid: x.mid, src: x.src, tgt: m.target(x), tgtPlain: m.plainTarget(x) })) };
  }
  return { ...common, translateInstructions: '', tmQuery: { enabled: false, threshold: 0.6, topK: 3, sourceFiles: null },
    styleRefs: [], styleEnabled: false, styleRefsTruncated: false, styleRefsTotal: 0, styleRefsTaggedSkipped: false,
    segs: m.segments.slice(0, 4).map((x) => ({ mid: x.mid, src: x.src, plain: m.plainSource(x) })) };
}, kind, jobId, path);

test('two jobs at once, one cancelled: the other goes on to its end, and the page follows only its own', { skip: missing || false }, async () => {
  const second = join(home, 'docs', 'spelling-copy.sdlxliff');
  copyFileSync(realFile, second);
  await reopen();
  // The review's calls wait until let go; the translation's are answered at once.
  const held = [];
  provider.handle = (b) => (b.kind === 'review' ? (q, res) => held.push(res) : null);
  await startSecond('review', 'run_review', await jobArgs('review', 'second-review', second));
  await until(() => held.length === 1, 'the review to call the provider');
  // The page's translation runs while the review waits; the review is cancelled meanwhile.
  await s.execute(() => { document.getElementById('job-scope').value = 'all'; document.getElementById('work-msg').hidden = true; });
  await answerConfirms(s, true);
  await s.click('#translate');
  assert.deepEqual(await s.invoke('cancel_job', { jobId: 'second-review' }), { value: null });
  const said = await s.waitFor(() => {
    const m = document.getElementById('work-msg');
    return document.getElementById('job').hidden && !m.hidden && /^翻译/.test(m.textContent) && m.textContent;
  }, { what: 'the translation beside the review', timeout: 60000 });
  const review = await secondOutcome('review');
  console.log(`# beside a cancelled review: ${said} / ${JSON.stringify(review)}`);
  assert.match(said, /^翻译完成:写入 \d+ 条译文/);
  assert.ok(review.value && review.value.status === 'cancelled', JSON.stringify(review));
  const t1 = await targets();
  for (const x of provider.seen.filter((y) => y.batch.kind === 'translate').slice(-3).flatMap((y) => y.batch.segs)) assert.equal(t1[x.mid], `JA(${x.mid})`);
  for (const res of held.splice(0)) if (!res.writableEnded) answer(res, '');

  // The other way round: a second translation runs while the page's is cancelled mid-way.
  await reopen();
  let gate;
  const gated = new Promise((r) => { gate = r; });
  let pageCalls = 0;
  // Tell the page's calls from the second job's by their batch size: the page sends 4 a batch,
  // the second job 1.
  provider.handle = (b) => {
    if (b.kind !== 'translate' || b.segs.length === 1) return null;
    pageCalls++;
    return (q, res) => gated.then(() => answer(res, JSON.stringify(translated(b, (x) => `PAGE(${x.mid})`))));
  };
  await s.execute(() => { document.getElementById('job-scope').value = 'all'; document.getElementById('work-msg').hidden = true; });
  await s.click('#translate');
  await until(() => pageCalls === 1, 'the page\'s first batch to reach the provider');
  await startSecond('translate', 'translate_batch', await jobArgs('translate', 'second-translate', second));
  await s.click('#job-cancel');
  gate();
  const stopped = await s.waitFor(() => {
    const m = document.getElementById('work-msg');
    return document.getElementById('job').hidden && !m.hidden && /^翻译/.test(m.textContent) && m.textContent;
  }, { what: 'the page\'s cancelled translation', timeout: 60000 });
  const other = await secondOutcome('translate');
  console.log(`# cancelled beside a translation: ${stopped} / ${JSON.stringify(other).slice(0, 300)}`);
  assert.match(stopped, /^翻译已取消/);
  assert.equal(pageCalls, 1, 'the cancelled job went on calling');
  assert.ok(other.value && other.value.status === 'done', JSON.stringify(other));
  assert.equal(Object.keys(other.value.result).length, 4, JSON.stringify(other.value));
  // The page wrote nothing of the second job's into its document.
  const t2 = await targets();
  assert.ok(!Object.values(t2).some((v) => /^JA\(/.test(v)), JSON.stringify(t2));
  provider.handle = null;
});

test('the cloud answering amiss: an unusable answer, a batch refused by its code, an unreadable or cut reply; each said in Chinese, nothing written, the retry offered', { skip: missing || false }, async () => {
  await signIn(s);
  await chooseEngine('cloud');
  await reopen();
  const t0 = await targets();
  await s.execute(() => window.linvoWorkbench.grid.selectIndex(0));
  const cases = [
    ['an answer in words', (res, body, reply) => reply(200, { content: '抱歉,这段我不能翻译。', usage: { in: 1 }, cost_points: 1 }), /不是所要求的格式/],
    ['a batch too large', (res, body, reply) => reply(413, { code: 'payload_too_large', message: 'too large' }), /超出了云端服务.*“每批句段”/],
    ['an upstream time-out', (res, body, reply) => reply(504, { code: 'upstream_timeout' }), /云端的模型在限定时间内没有回答/],
    ['the same request still running', (res, body, reply) => reply(409, { code: 'request_already_running' }), /仍在云端处理中/],
    ['a reply it cannot read', (res, body, reply) => reply(200, { content: 'x', cost_points: 1.5 }), /云端服务的回答无法读取/],
    ['a reply cut mid-way', (res) => {
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': '4000' });
      res.write('{"content":"{\\"1\\": \\"Conf');
      setImmediate(() => res.socket.destroy());
    }, /[\u4e00-\u9fff]/],
  ];
  for (const [name, step, says] of cases) {
    cloudScript.push(step);
    const said = await runJob('#translate', 'selection');
    console.log(`# cloud, ${name}: ${JSON.stringify(said)}`);
    assert.match(said.text, /^翻译出错:写入 0 条译文/, name);
    assert.match(said.text, says, name);
    assert.doesNotMatch(said.text, /无法识别/, name);
    assert.ok(said.actions.includes('重试未完成的句段'), `${name}: no retry offered`);
    assert.deepEqual(await targets(), t0, `${name}: written`);
  }
  assert.equal(cloudScript.length, 0);
  // And the retry, the cloud answering again, translates the segment.
  await s.execute(() => {
    const m = document.getElementById('work-msg');
    const retry = [...m.querySelectorAll('.msg-action')].find((b) => b.textContent === '重试未完成的句段');
    m.textContent = '';
    retry.click();
  });
  await s.waitFor(() => document.getElementById('job').hidden && /^翻译完成:写入 1 条译文/.test(document.getElementById('work-msg').textContent),
    { what: 'the retry through the cloud', timeout: 60000 });
});

test('a segment the translator edits while the job goes on keeps the edit when the job ends', { skip: missing || false }, async () => {
  await chooseEngine('api', { provider: 'deepseek', batch: 4 });
  await reopen();
  let release;
  const held = new Promise((r) => { release = r; });
  let calls = 0;
  provider.handle = (b) => {
    if (b.kind !== 'translate') return null;
    calls++;
    if (calls === 1) return null; // the first batch at once
    return (q, res) => held.then(() => answer(res, JSON.stringify(translated(b))));
  };
  await s.execute(() => { document.getElementById('job-scope').value = 'all'; const m = document.getElementById('work-msg'); m.textContent = ''; m.hidden = true; });
  await answerConfirms(s, true);
  await s.click('#translate');
  const first = await s.waitFor(() => {
    const m = window.linvoWorkbench.model;
    const x = m.segments.find((y) => /^JA\(/.test(m.target(y)));
    return x && x.mid;
  }, { what: 'the first batch written', timeout: 30000 });
  await until(() => calls === 2, 'the second batch to be asked for');
  await retypeTarget(s, first, 'Mine, typed while the job ran');
  assert.equal((await targets())[first], 'Mine, typed while the job ran');
  release();
  await s.waitFor(() => document.getElementById('job').hidden && /^翻译/.test(document.getElementById('work-msg').textContent), { what: 'the job to end', timeout: 60000 });
  provider.handle = null;
  const t1 = await targets();
  const said = await shown();
  console.log(`# edited during the job: ${JSON.stringify(said)}`);
  assert.equal(t1[first], 'Mine, typed while the job ran');
  assert.match(said.text, /1 个句段\(#\d+\)在翻译期间已被改动,保留了你的译文。/);
  for (const [mid, v] of Object.entries(t1)) if (mid !== first) assert.match(v, /^JA\(/, mid);
});
