// The workbench in its real window, driven through WebDriver: the program is started with
// --automation under a virtual display, and the test works the page as a translator does.
// Needs: LINVO_APP (the program), WebKitWebDriver and a display (run.sh provides both or skips).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, copyFileSync, chmodSync, existsSync, readFileSync, writeFileSync, unlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createServer } from 'node:http';
import { createHash, createPublicKey, verify } from 'node:crypto';
import { Driver, Keys } from './webdriver.mjs';
import { makeHome, homeEnv, removeHome } from './home.mjs';
import { openDocument, editSegment, retypeTarget, until, clickInMenu, clearShown, saveDocument, pickSection as pickSectionIn } from './steps.mjs';

const app = process.env.LINVO_APP;
const out = process.env.LINVO_E2E_OUT || join(tmpdir(), 'linvo-e2e-artifacts');
const realworld = process.env.LINVO_REALWORLD_DIR;
const fixture = process.env.LINVO_E2E_FIXTURE;

let driver;
let s;
let home;
let doc;
let cloud;

// A PNG of the window as the translator sees it, kept as a test artefact.
async function shot(name) {
  const path = join(out, name + '.png');
  assert.deepEqual(await s.invoke('plugin:automation|snapshot', { path }), { value: null }, name);
  assert.equal(readFileSync(path).subarray(1, 4).toString(), 'PNG', name);
}

// The document under test: a real file when the real-world folder is there, else the fixture.
function pickDocument(dir) {
  const real = realworld && join(realworld, 'Configuring_Spelling_Checker.doc.sdlxliff');
  const from = real && existsSync(real) ? real : fixture;
  const to = join(dir, 'doc.sdlxliff');
  copyFileSync(from, to);
  chmodSync(to, 0o644); // the shared originals are read-only
  return to;
}

// The cloud's side of the account protocol, on loopback: SMS code with its proof of work, login
// proved by the installation's key, the views, logout. `seen` records what it was asked.
function fakeCloud() {
  const seen = [];
  let session = null; // { access, key }
  const sha = (t) => createHash('sha256').update(t).digest();
  const proofHolds = (b, purpose, subject) => {
    try {
      const raw = Buffer.from(b.install_key, 'base64');
      const key = createPublicKey({ key: Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), raw]), format: 'der', type: 'spki' });
      const message = `linvo-install-proof/v1\n${purpose}\n${b.install_ts}\n${sha(subject).toString('hex')}`;
      return verify(null, Buffer.from(message), key, Buffer.from(b.install_sig, 'base64')) ? b.install_key : null;
    } catch { return null; }
  };
  const server = createServer((req, res) => {
    let data = '';
    req.setEncoding('utf8'); // a piece may end inside a character: the decoder carries it over
    req.on('data', (c) => { data += c; });
    req.on('end', () => {
      const body = data ? JSON.parse(data) : {};
      seen.push({ method: req.method, url: req.url, body, version: req.headers['x-linvo-client-version'] });
      const reply = (status, v) => { res.writeHead(status, { 'content-type': 'application/json' }); res.end(JSON.stringify(v)); };
      const bearer = req.headers.authorization;
      if (req.url === '/v1/auth/sms/challenge') return reply(200, { challenge_id: 'ch-1', pow_prefix: 'p:' + body.phone, pow_bits: 8 });
      if (req.url === '/v1/auth/sms/send') {
        const d = sha(`p:${body.phone}:${body.pow_nonce}`);
        return d[0] === 0 ? reply(200, { challenge_id: 'ch-1', resend_after: 30 }) : reply(403, { code: 'pow_required' });
      }
      if (req.url === '/v1/auth/login') {
        if (body.code !== '123456') return reply(400, { code: 'sms_code_invalid', message: '验证码错误' });
        const key = proofHolds(body, 'login', `${body.phone}\n${body.challenge_id}`);
        if (!key) return reply(401, { code: 'install_proof_invalid' });
        session = { access: 'acc-1', key };
        return reply(200, { access_token: 'acc-1', refresh_token: 'ref-1', user: { id: 'u-7', phone_masked: '138****0000' } });
      }
      if (req.url === '/v1/auth/refresh') return reply(401, { code: 'session_revoked' });
      if (!session || bearer !== 'Bearer ' + session.access) return reply(401, { code: 'unauthorized' });
      if (req.url === '/v1/me') return reply(200, { id: 'u-7', phone_masked: '138****0000' });
      if (req.url === '/v1/me/wallet') return reply(200, { balance: 12.5 });
      if (req.url === '/v1/auth/logout') { session = null; return reply(200, {}); }
      return reply(404, { code: 'not_found' });
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen, url: `http://127.0.0.1:${server.address().port}` })));
}

before(async () => {
  assert.ok(app, 'LINVO_APP names the program');
  cloud = await fakeCloud();
  mkdirSync(out, { recursive: true });
  home = makeHome('linvo-e2e-');
  doc = pickDocument(join(home, 'docs'));
  // No desktop keyring: the login is kept by the file store inside the test's own home.
  const env = homeEnv(home, cloud.url);
  driver = await Driver.start({ env });
  s = await driver.session(app, ['--automation']);
  // The first start after a build (a cold sanitized program on a loaded machine) can take long.
  await s.waitFor(() => document.body && document.body.dataset.ready === 'true', { what: 'the page to be ready', timeout: 30000 });
});

after(async () => {
  if (s) await s.close();
  if (driver) driver.stop();
  if (cloud) cloud.server.close();
  removeHome(home);
});

test('the first window, with no file and no engine, says how to begin and where an engine is chosen', async () => {
  const said = await s.waitFor(() => { const e = document.getElementById('empty'); return !e.hidden && /还没有选择翻译引擎/.test(e.textContent) && e.textContent; },
    { what: 'the first word' });
  assert.match(said, /^尚未打开文件。点“打开…”选择一个 SDLXLIFF 文件。还没有选择翻译引擎:翻译和审校前请在“模型与密钥”中选择引擎\(.*\);打开、编辑、检查和保存不需要引擎。$/);
  // Said whole inside the grid's column at the window's width.
  assert.equal(await s.execute(() => { const e = document.getElementById('empty'); const r = e.getBoundingClientRect(); const l = e.parentElement.getBoundingClientRect();
    return r.right <= l.right + 1 && e.scrollWidth <= e.clientWidth + 1; }), true);
  await shot('first-window');
});

test('the bridge answers, rejects and delivers events as the page sees them', async () => {
  assert.equal(await s.execute(() => document.title), '灵沃翻译工作台');
  assert.deepEqual(await s.invoke('client_version'), { value: '0.1.0' });
  assert.equal(await s.execute(() => document.getElementById('version').textContent), '0.1.0');
  const cases = [
    { name: 'no_such_command', args: { x: 1 }, rejected: 'Command no_such_command not found' },
    { name: 'cancel_job', args: { jobId: 5 },
      rejected: 'invalid args `jobId` for command `cancel_job`: invalid type: integer `5`, expected a string' },
    { name: 'acp_hard_cap', args: {}, value: 6 },
    // With nothing queued a dialog answers as cancelled instead of opening a window.
    { name: 'plugin:dialog|open', args: { title: 'x' }, value: null },
    { name: 'plugin:automation|answer_dialog', args: { path: 5 }, rejected: 'AUTOMATION_BAD_ARGS:path must be a text or null' },
    { name: 'plugin:automation|snapshot', args: {}, rejected: 'AUTOMATION_BAD_ARGS:path must be a text' },
  ];
  for (const c of cases) {
    const r = await s.invoke(c.name, c.args);
    assert.deepEqual(r, c.rejected !== undefined ? { rejected: c.rejected } : { value: c.value }, c.name);
  }
  const event = await s.executeAsync(() => new Promise((resolve) => {
    // Waited for as long as the script may run: a loaded machine can take seconds to deliver it.
    const L = window.__LINVO__;
    const off = L.listen('e2e-ping', (p) => { off(); resolve(p); });
    L.invoke('plugin:automation|emit', { event: 'e2e-ping', payload: { n: 1, text: '事件' } });
  }));
  assert.deepEqual(event, { value: { n: 1, text: '事件' } });
  // Arguments and replies of every size take the same value whichever way they travel: written by
  // the bridge or handed over as UTF-8 bytes already, inline or as a body, a reply as a script or
  // fetched, whole or as a stream.
  const ways = await s.executeAsync(() => (async () => {
    const L = window.__LINVO__;
    const read = async (stream) => JSON.parse(await new Response(stream).text());
    const out = [];
    for (const n of [3, 3000]) {
      const args = { segs: Array.from({ length: n }, (_, i) => ({ mid: String(i + 1), src: `第${i + 1}项权利要求 "引" \\ 😀` })), claimsSourceRegex: null };
      const bytes = new TextEncoder().encode(JSON.stringify(args));
      const plain = await L.invoke('detect_sections', args);
      const asBytes = await L.invoke('detect_sections', bytes, { json: true });
      const streamed = await read(await L.invoke('detect_sections', bytes, { json: true, stream: true }));
      out.push({ n, argBytes: bytes.length, replyBytes: JSON.stringify(plain).length, verdicts: plain.verdicts.length,
        sameAsBytes: JSON.stringify(asBytes) === JSON.stringify(plain), sameStreamed: JSON.stringify(streamed) === JSON.stringify(plain) });
    }
    return out;
  })());
  for (const w of ways.value) {
    assert.equal(w.verdicts, w.n, JSON.stringify(w));
    assert.ok(w.sameAsBytes && w.sameStreamed, JSON.stringify(w));
  }
  // The large case went as a body and came back fetched (the bridge's thresholds are 64 KiB).
  assert.ok(ways.value[1].argBytes > 65536 && ways.value[1].replyBytes > 65536, JSON.stringify(ways.value[1]));
});

test('open, edit, confirm, check, save and reopen a document', async () => {
  // The file dialog answers with the document.
  assert.deepEqual(await s.invoke('plugin:automation|answer_dialog', { path: doc }), { value: null });
  await s.click('#open');
  // The first rows are drawn while the reply is still read, before the page holds the document:
  // the open has ended when the page says it settled.
  await s.waitFor((p) => {
    const w = window.linvoWorkbench;
    return w.model && w.model.path === p && w.openSettled && w.openSettled.path === p && document.querySelectorAll('#grid .row').length > 0;
  }, { what: 'the document open', timeout: 30000 }, doc);
  // The counts follow the rows: they are made once the whole document is drawn.
  await s.waitFor(() => /\d+ 句段/.test(document.getElementById('doc-counts').textContent), { what: 'the counts' });
  await shot('01-opened');

  // The first segment that can be edited, chosen by what the page holds.
  const target = await s.execute(() => {
    const m = window.linvoWorkbench.model;
    const i = m.segments.findIndex((seg) => !m.locked(seg) && seg.plain.trim());
    return { i, mid: m.segments[i].mid };
  });
  assert.ok(target.i >= 0);
  await s.execute((i) => window.linvoWorkbench.grid.selectIndex(i), target.i);
  await s.press(Keys.enter);
  await s.waitFor(() => !document.getElementById('editor').hidden, { what: 'the editor' });
  // Replace the text but keep the chips: the tags of the segment must survive the edit.
  await s.execute(() => {
    const box = document.getElementById('editor-tgt');
    for (const n of [...box.childNodes]) if (n.nodeType === Node.TEXT_NODE) n.remove();
    const r = document.createRange();
    r.selectNodeContents(box);
    r.collapse(false);
    getSelection().removeAllRanges();
    getSelection().addRange(r);
  });
  const chips = await s.execute(() => [...document.querySelectorAll('#editor-tgt [data-tag]')].map((c) => c.dataset.tag));
  await s.type('#editor-tgt', 'E2E <b> & 测试');
  await shot('02-editing');
  const drafts = await s.execute(() => window.linvoWorkbench.draftsWritten || 0);
  await s.press(Keys.enter, { ctrl: true });
  const edited = await s.execute((mid) => {
    const m = window.linvoWorkbench.model;
    const seg = m.segments[m.index.get(mid)];
    return { tgt: m.target(seg), conf: m.conf(seg) };
  }, target.mid);
  assert.ok(edited.tgt.includes('E2E &lt;b&gt; &amp; 测试'), edited.tgt);
  assert.equal(edited.conf, 'Translated');
  const tagsOf = (markup) => markup.match(/<[^>]+>/g) || [];
  assert.deepEqual(tagsOf(edited.tgt), chips);

  // The draft is written a moment after the edit.
  await s.waitFor((n) => (window.linvoWorkbench.draftsWritten || 0) > n, { what: 'the draft write', timeout: 30000 }, drafts);
  const draft = await s.invoke('load_draft', { path: doc });
  assert.ok(draft.value && draft.value.drafts.some((d) => d.mid === target.mid), JSON.stringify(draft));

  await s.click('#check');
  await s.waitFor(() => /错误 \d+/.test(document.getElementById('report-msg').textContent), { what: 'the check report' });
  await shot('03-checked');

  await clearShown(s, 'work-msg');
  await s.press('s', { ctrl: true });
  const saved = await s.waitFor(() => {
    const m = document.getElementById('work-msg');
    return !document.getElementById('save').disabled && !m.hidden && /保存/.test(m.textContent) && m.textContent;
  }, { what: 'the save' });
  assert.equal(saved, '已保存。');
  assert.deepEqual(await s.invoke('load_draft', { path: doc }), { value: null });
  assert.ok(readFileSync(doc, 'utf8').includes('E2E &lt;b&gt; &amp; 测试'));

  // Reopen from the recent list: the edit is in the file. The document open until now answers as
  // the reopened one would: the reopen has ended when the page says it settled again.
  await s.execute((p) => {
    window.linvoWorkbench.openSettled = null;
    window.linvoWorkbench.openPath(p);
  }, doc);
  await s.waitFor((p, mid) => {
    const w = window.linvoWorkbench;
    const m = w.model;
    return w.openSettled && w.openSettled.path === p && m && m.edits.size === 0 && m.index.has(mid);
  }, { what: 'the reopened document', timeout: 30000 }, doc, target.mid);
  const reopened = await s.execute((mid) => {
    const m = window.linvoWorkbench.model;
    const seg = m.segments[m.index.get(mid)];
    return { tgt: seg.tgt, conf: seg.conf, shown: document.querySelector(`#grid .row[data-mid="${mid}"] .c-tgt`)?.textContent };
  }, target.mid);
  assert.ok(reopened.tgt.includes('E2E &lt;b&gt; &amp; 测试'), reopened.tgt);
  assert.equal(reopened.conf, 'Translated');
  assert.ok(reopened.shown.includes('E2E <b> & 测试'), reopened.shown);
  assert.ok(!reopened.shown.includes('&lt;'), 'document text is shown as text, not markup');
});

test('filters and search narrow the grid and come back', async () => {
  const total = await s.execute(() => window.linvoWorkbench.model.segments.length);
  await s.type('#search-tgt', 'E2E');
  await s.waitFor(() => window.linvoWorkbench.grid.view.length === 1, { what: 'one match' });
  await s.execute(() => { const e = document.getElementById('search-tgt'); e.value = ''; e.dispatchEvent(new Event('input')); });
  assert.equal(await s.execute(() => window.linvoWorkbench.grid.view.length), total);
});

test('the row being edited stays in sight above the editor, and so does the next one after a confirm', async () => {
  const inSight = (mid) => s.execute((m) => {
    const r = document.querySelector(`#grid .row[data-mid="${m}"]`);
    const g = document.querySelector('#grid .grid-scroll').getBoundingClientRect();
    if (!r) return `row ${m} not drawn`;
    const b = r.getBoundingClientRect();
    return (b.top >= g.top - 1 && b.bottom <= g.bottom + 1) || `row ${m} at ${Math.round(b.top)}-${Math.round(b.bottom)}, grid ${Math.round(g.top)}-${Math.round(g.bottom)}`;
  }, mid);
  // The last segment but one: selected with the editor closed, it lies low in the grid.
  const mids = await s.execute(() => { const m = window.linvoWorkbench.model; return m.segments.slice(-2).map((x) => x.mid); });
  await s.execute(() => { if (!document.getElementById('editor').hidden) document.getElementById('ed-cancel').click(); });
  await s.execute((m) => window.linvoWorkbench.grid.selectIndex(window.linvoWorkbench.model.index.get(m)), mids[0]);
  await s.execute(() => document.getElementById('grid').querySelector('.grid-scroll').focus());
  await s.press(Keys.enter);
  await s.waitFor(() => !document.getElementById('editor').hidden, { what: 'the editor' });
  assert.equal(await inSight(mids[0]), true);
  await s.press(Keys.enter, { ctrl: true });
  await s.waitFor((m) => { const w = window.linvoWorkbench; return w.model.segments[w.grid.selectedIndex()].mid === m && !document.getElementById('editor').hidden; }, { what: 'the next segment in the editor' }, mids[1]);
  assert.equal(await inSight(mids[1]), true);
  await s.execute(() => { document.getElementById('ed-cancel').click(); });
});

test('in a small window the grid stays in the window, and the keys move the selection in rows the translator sees', async () => {
  const was = await s.req('GET', '/window/rect');
  try {
    for (const [width, height] of [[600, 400], [1280, 420], [600, 900]]) {
      await s.req('POST', '/window/rect', { width, height });
      await s.waitFor((w, h) => window.innerWidth <= w && window.innerHeight <= h, { what: `the window at ${width}x${height}` }, width, height);
      await s.execute(() => { if (!document.getElementById('editor').hidden) document.getElementById('ed-cancel').click(); });
      await s.execute(() => window.linvoWorkbench.grid.selectIndex(0));
      await s.execute(() => document.getElementById('grid').querySelector('.grid-scroll').focus());
      for (let k = 0; k < 3; k++) await s.press(Keys.down);
      // The grid is in the window with room for rows (a row of long text may be taller than
      // the grid itself: it is in sight when it begins inside it).
      const seen = await s.waitFor(() => {
        const r = document.querySelector('#grid .row.selected');
        const g = document.querySelector('#grid .grid-scroll').getBoundingClientRect();
        if (!r) return false;
        const b = r.getBoundingClientRect();
        window.__lastSeen = { row: [b.top, b.bottom], grid: [g.top, g.bottom, g.left, g.right], inner: [innerWidth, innerHeight] };
        const gridInWindow = g.top >= 0 && g.bottom <= innerHeight + 1 && g.left >= 0 && g.right <= innerWidth + 1;
        const roomy = g.bottom - g.top >= innerHeight / 4;
        const rowInGrid = b.top >= g.top - 1 && b.top < g.bottom - 10;
        return gridInWindow && roomy && rowInGrid;
      }, { what: `the selected row in sight at ${width}x${height}` }).catch(async (e) => { throw new Error(e.message + ' ' + JSON.stringify(await s.execute(() => window.__lastSeen))); });
      assert.equal(seen, true);
    }
  } finally {
    await s.req('POST', '/window/rect', { width: was.width, height: was.height });
  }
});

test('a confirm draws the side panel once, after the key\'s frame, for the row it moves to', async () => {
  const mids = await s.execute(() => { const m = window.linvoWorkbench.model; return m.segments.slice(-3, -1).map((x) => x.mid); });
  await editSegment(s, mids[0]);
  const seen = await s.executeAsync(async () => {
    const w = window.linvoWorkbench;
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const before = w.sideRenders || 0;
    document.getElementById('editor-tgt').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true, cancelable: true }));
    const inKey = (w.sideRenders || 0) - before;
    while ((w.sideRenders || 0) === before) await frame();
    // Drawn once: a frame and a task more bring no second drawing.
    await frame();
    await frame();
    return { inKey, drawn: (w.sideRenders || 0) - before, row: w.model.segments[w.sideRow].mid, selected: w.model.segments[w.grid.selectedIndex()].mid };
  });
  assert.deepEqual(seen.value, { inKey: 0, drawn: 1, row: mids[1], selected: mids[1] });
  await s.execute(() => { document.getElementById('ed-cancel').click(); });
});

test('a button reached from the keyboard takes its Enter: the editor\'s confirm, then the message\'s undo', async () => {
  const mids = await s.execute(() => { const m = window.linvoWorkbench.model; return m.segments.slice(-2).map((x) => x.mid); });
  await editSegment(s, mids[0]);
  await s.execute(() => { document.getElementById('work-msg').hidden = true; document.getElementById('ed-confirm').focus(); });
  await s.press(Keys.enter);
  await s.waitFor((m) => { const w = window.linvoWorkbench; return w.model.segments[w.grid.selectedIndex()].mid === m && !document.getElementById('editor').hidden; },
    { what: 'the next segment in the editor' }, mids[1]);
  assert.match(await s.execute(() => document.getElementById('work-msg').textContent), /^已确认 /);
  await s.execute(() => [...document.querySelectorAll('#work-msg .msg-action')].find((b) => b.textContent === '撤销确认').focus());
  await s.press(Keys.enter);
  await s.waitFor(() => /^已撤销 .*的确认/.test(document.getElementById('work-msg').textContent), { what: 'the confirm taken back' });
  await s.execute(() => { document.getElementById('ed-cancel').click(); });
});

test('the other screens show their lists or a readable message', async () => {
  const pages = [['libs', '术语库'], ['memory', '翻译记忆库'], ['engines', '自有密钥'], ['agent', '会话'], ['logs', '运行日志']];
  for (const [page, heading] of pages) {
    await s.click(`#tabs button[data-page="${page}"]`);
    await s.waitFor((p, h) => {
      const el = document.getElementById('page-' + p);
      return !el.hidden && el.textContent.includes(h);
    }, { what: page }, page, heading);
    await shot('04-' + page);
  }
  // The run log holds the check that ran above, under its Chinese name.
  assert.ok(await s.execute(() => document.getElementById('page-logs').textContent.includes('机械检查')));
  await s.click('#tabs button[data-page="work"]');
});

test('the account screen signs in with an SMS code and signs out', async () => {
  await s.click('#tabs button[data-page="account"]');
  await s.waitFor(() => document.getElementById('account-login'), { what: 'the login form' });
  await s.type('#login-phone', '13800000000');
  await s.click('#login-send');
  await s.waitFor(() => document.getElementById('account-msg').textContent === '验证码已发送。', { what: 'the code sent' });
  assert.match(await s.execute(() => document.getElementById('login-send').textContent), /秒后重发/);
  await s.click('#login-agree');
  // A wrong code shows the cloud's own message and keeps the form.
  await s.type('#login-code', '000000');
  await s.click('#login-submit');
  await s.waitFor(() => document.getElementById('account-msg').textContent === '验证码错误', { what: 'the refusal' });
  await s.execute(() => { document.getElementById('login-code').value = ''; });
  await s.type('#login-code', '123456');
  await s.click('#login-submit');
  await s.waitFor(() => {
    const n = document.getElementById('account-name');
    const w = document.getElementById('account-wallet');
    return n && n.textContent === '138****0000' && w.textContent === '12.5';
  }, { what: 'the signed-in account' });
  await shot('05-account');
  const login = cloud.seen.find((r) => r.url === '/v1/auth/login' && r.body.code === '123456');
  assert.equal(login.body.agreement_version, '2024-01');
  assert.ok(login.body.install_key && login.body.install_sig, 'the login carries the install-key proof');
  assert.ok(cloud.seen.every((r) => r.version === '0.1.0'), 'every request names the client version');

  await s.click('#account-logout');
  await s.waitFor(() => document.getElementById('account-login'), { what: 'the login form again' });
  assert.ok(cloud.seen.some((r) => r.url === '/v1/auth/logout' && r.body !== undefined), 'the cloud was told');
  await s.click('#tabs button[data-page="work"]');
});

test('a file that is not SDLXLIFF says so; a file gone since leaves the recent list', async () => {
  const notes = join(home, 'docs', 'notes.sdlxliff');
  writeFileSync(notes, 'meeting notes, not a bilingual file\n');
  await s.invoke('plugin:automation|answer_dialog', { path: notes });
  await s.click('#tabs button[data-page="work"]');
  await s.click('#open');
  const said = await s.waitFor(() => {
    const e = document.getElementById('empty');
    return !e.hidden && /SDLXLIFF/.test(e.textContent) && e.textContent;
  }, { what: 'the word on a file that is not SDLXLIFF' });
  assert.match(said, /^此文件不是 SDLXLIFF 文件/);

  // A document opened once, then removed: chosen from the recent list, it fails and is gone from it.
  const gone = join(home, 'docs', 'gone.sdlxliff');
  copyFileSync(fixture, gone);
  chmodSync(gone, 0o644);
  await s.invoke('plugin:automation|answer_dialog', { path: gone });
  await s.click('#open');
  const recent = () => s.execute(() => [...document.getElementById('recent').options].map((o) => o.value));
  await s.waitFor((p) => [...document.getElementById('recent').options].some((o) => o.value === p), { what: 'the recent entry' }, gone);
  unlinkSync(gone);
  await s.execute((p) => { const r = document.getElementById('recent'); r.value = p; r.dispatchEvent(new Event('change')); }, gone);
  await s.waitFor((p) => ![...document.getElementById('recent').options].some((o) => o.value === p), { what: 'the entry removed' }, gone);
  assert.match(await s.execute(() => document.getElementById('work-msg').textContent), /找不到文件/);
  assert.ok((await recent()).includes(notes), 'the files still there stay');
});

test('a rule library\'s forbidden term is found by the check; its editor and list show what was saved; the run log says the check did not pass', async () => {
  await openDocument(s, doc);
  // A word of a target the document holds is the forbidden term (the small fixture's only target
  // is the one typed above, whose word is Chinese).
  const word = await s.execute(() => {
    const m = window.linvoWorkbench.model;
    return m.segments.map((x) => (/[A-Za-z]{6,}|测试/.exec(m.plainTarget(x)) || [])[0]).find(Boolean);
  });
  assert.ok(word, 'a target holds a word to forbid');
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.getElementById('page-libs').dataset.drawn === 'true', { what: 'the libraries' });
  await s.execute(() => {
    const c = [...document.querySelectorAll('#page-libs .card')].find((x) => x.querySelector('h2').textContent === '规则库');
    c.querySelector('.create-name').value = 'E2E 规则';
    c.querySelector('.create-button').click();
  });
  await s.waitFor(() => document.querySelector('.lib-editor .rulelib-head'), { what: 'the rule library editor' });
  await s.execute(() => [...document.querySelectorAll('.lib-editor button')].find((b) => b.textContent === '添加一条').click());
  await s.execute((w) => {
    const term = document.querySelector('.lib-editor input[data-field="term"]');
    term.value = w;
    term.dispatchEvent(new Event('change'));
    [...document.querySelectorAll('.lib-editor button')].find((b) => b.textContent === '保存规则库').click();
  }, word);
  const saved = await s.waitFor(() => {
    const m = document.querySelector('.lib-editor > .msg');
    return !m.hidden && /已保存/.test(m.textContent) && {
      msg: m.textContent, head: document.querySelector('.lib-editor .rulelib-head').textContent,
      row: [...document.querySelector('#page-libs tr[data-rulelib]').children].map((td) => td.textContent),
    };
  }, { what: 'the rule library saved' });
  const rev = (/修订 (\d+)/.exec(saved.msg) || [])[1];
  assert.equal(saved.head, `E2E 规则 · 修订 ${rev}`);
  assert.deepEqual(saved.row.slice(1, 5), ['E2E 规则', '', '1', rev]);
  // A pattern that does not compile, previewed: the page says so in Chinese, the library's words
  // behind the details; the row is taken away again unsaved.
  await s.execute(() => [...document.querySelectorAll('.lib-editor button')].find((b) => b.textContent === '添加一条').click());
  const previewed = await s.execute(() => {
    const row = [...document.querySelectorAll('.lib-editor tr[data-row]')].at(-1);
    const term = row.querySelector('input[data-field="term"]');
    term.value = '(?=claim)';
    term.dispatchEvent(new Event('change'));
    const re = row.querySelector('input[data-field="isRegex"]');
    re.checked = true;
    re.dispatchEvent(new Event('change'));
    [...row.querySelectorAll('button')].find((b) => b.textContent === '预览').click();
    return row.dataset.row;
  });
  const refusal = await s.waitFor((n) => {
    const m = document.querySelector(`.lib-editor tr[data-row="${n}"] [data-preview]`);
    return m && !m.hidden && m.firstChild.textContent;
  }, { what: 'the preview' }, previewed);
  assert.match(refusal, /^正则无效:不支持环视/);
  assert.doesNotMatch(refusal, /REGEX_|look-around/);
  await s.execute((n) => [...document.querySelector(`.lib-editor tr[data-row="${n}"]`).querySelectorAll('button')].find((b) => b.textContent === '删除').click(), previewed);

  await s.click('#tabs button[data-page="work"]');
  await s.execute(() => { document.getElementById('report-msg').hidden = true; });
  await s.click('#check');
  const said = await s.waitFor(() => { const m = document.getElementById('report-msg'); return !m.hidden && /通过/.test(m.textContent) && m.textContent; }, { what: 'the check' });
  assert.match(said, /未通过:错误 [1-9]/);
  await s.click('#tabs button[data-page="logs"]');
  await s.waitFor(() => document.getElementById('page-logs').dataset.drawn === 'true', { what: 'the run log' });
  const log = await s.execute(() => ({
    stats: document.querySelector('#page-logs .card > p:not(.msg)').textContent,
    results: [...document.querySelectorAll('#page-logs tbody tr')].map((tr) => tr.children[4].textContent),
  }));
  // The check's text and tag runs are logged each on its own, in either order: one found the term.
  assert.ok(log.results.slice(0, 2).includes('未通过'), log.results.join(','));
  assert.ok(log.results.includes('通过'), log.results.join(','));
  assert.doesNotMatch(log.stats, /[A-Za-z]/);
  // Squeezed into a narrow window, the duration column keeps its header and each figure on one
  // line: the walk saw 耗时 stacked one character per line.
  const durationLines = await s.execute(() => {
    const page = document.getElementById('page-logs');
    page.style.width = '320px';
    const lines = (node) => { const r = document.createRange(); r.selectNodeContents(node); return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size; };
    const heads = [...page.querySelectorAll('table.list th')];
    const col = heads.findIndex((th) => th.textContent === '耗时');
    const out = [lines(heads[col]), ...[...page.querySelectorAll('table.list tbody tr')].map((tr) => lines(tr.children[col]))];
    page.style.width = '';
    return out;
  });
  assert.ok(durationLines.length > 1 && durationLines.every((n) => n === 1), durationLines.join(','));
  await shot('06-rule-checked');
  await s.click('#tabs button[data-page="work"]');
});

// The shared real files hold no patent: the rule library's claims pattern makes the Word file's
// "Select ..." steps its claims, as a pattern for a patent's claims would.
const realSplit = realworld && join(realworld, 'Configuring_Spelling_Checker.doc.sdlxliff');

test('a chosen rule library\'s claims pattern splits the document: its claims-scoped term is found on the claims only, previewed there, its consistency settings run, and a pattern that cannot be used says so', { skip: !(realSplit && existsSync(realSplit)) && 'the real files are absent' }, async () => {
  const path = join(home, 'docs', 'sections.sdlxliff');
  copyFileSync(realSplit, path);
  chmodSync(path, 0o644);
  await openDocument(s, path);
  await s.waitFor((p) => window.linvoWorkbench.openSettled && window.linvoWorkbench.openSettled.path === p, { what: 'the open settled', timeout: 30000 }, path);
  // What the document holds: the claims the pattern picks, a word of their targets that a
  // description segment's target holds too, and a source two segments share.
  const plan = await s.execute(() => {
    const m = window.linvoWorkbench.model;
    const claims = new Set(m.segments.filter((x) => /^Select\b/.test(x.plain)).map((x) => x.mid));
    const words = (x) => new Set(m.plainTarget(x).match(/\p{L}{4,}/gu) || []);
    const inClaims = new Set(m.segments.filter((x) => claims.has(x.mid)).flatMap((x) => [...words(x)]));
    const word = [...new Set(m.segments.filter((x) => !claims.has(x.mid)).flatMap((x) => [...words(x)]))].find((w) => inClaims.has(w));
    const seen = new Map();
    let twice = null;
    for (const x of m.segments) {
      if (seen.has(x.plain) && m.plainTarget(x)) { twice = [seen.get(x.plain), x.mid]; break; }
      seen.set(x.plain, x.mid);
    }
    const specWithWord = m.segments.filter((x) => !claims.has(x.mid) && words(x).has(word)).map((x) => x.mid);
    return { claims: [...claims], word, twice, specWithWord, total: m.segments.length };
  });
  assert.ok(plan.claims.length && plan.word && plan.twice && plan.specWithWord.length, JSON.stringify(plan));

  // The library, made in its editor as the translator makes one: the claims pattern, the
  // consistency check it recommends, and the term forbidden in the claims.
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.getElementById('page-libs').dataset.drawn === 'true', { what: 'the libraries' });
  await s.execute(() => {
    const c = [...document.querySelectorAll('#page-libs .card')].find((x) => x.querySelector('h2').textContent === '规则库');
    c.querySelector('.create-name').value = 'E2E 专利';
    c.querySelector('.create-button').click();
  });
  await s.waitFor(() => /^E2E 专利/.test(document.querySelector('.lib-editor .rulelib-head')?.textContent || ''), { what: 'the new library\'s editor' });
  const libId = await s.execute(() => document.querySelector('.lib-editor').dataset.id);
  const setField = (key, value) => s.execute((k, v) => {
    const input = document.querySelector(`.lib-editor input[data-field="${k}"]`);
    if (input.type === 'checkbox') input.checked = v; else input.value = v;
    input.dispatchEvent(new Event('change'));
  }, key, value);
  const saveLibrary = async () => {
    await s.execute(() => { document.querySelector('.lib-editor > .msg').hidden = true; });
    await s.execute(() => [...document.querySelectorAll('.lib-editor button')].find((b) => b.textContent === '保存规则库').click());
    return s.waitFor(() => { const m = document.querySelector('.lib-editor > .msg'); return !m.hidden && m.textContent; }, { what: 'the library saved' });
  };
  await s.execute(() => [...document.querySelectorAll('.lib-editor button')].find((b) => b.textContent === '添加一条').click());
  await setField('term', plan.word);
  await setField('scope', 'claims');
  await setField('claimsSourceRegex', '^Select\\b');
  await setField('consistencyEnabled', true);
  assert.match(await saveLibrary(), /已保存/);
  const stored = (await s.invoke('load_rulelib', { id: libId })).value.lib;
  assert.equal(stored.claimsSourceRegex, '^Select\\b');
  assert.deepEqual(stored.recommendedConsistency, { enabled: true, minVariantsToFlag: 2, ignoreSourceShorterThan: 3 });

  // Two segments with the same source rendered in two ways.
  await s.click('#tabs button[data-page="work"]');
  await editSegment(s, plan.twice[1]);
  await s.execute(() => { document.getElementById('editor-tgt').textContent = ''; });
  await s.type('#editor-tgt', 'E2E autre rendu');
  await s.press(Keys.enter, { ctrl: true });
  await s.waitFor((mid) => { const m = window.linvoWorkbench.model; return m.plainTarget(m.segments[m.index.get(mid)]) === 'E2E autre rendu'; },
    { what: 'the confirmed target' }, plan.twice[1]);
  // Saved, so that the tests after this one open their document without being asked.
  await clearShown(s, 'work-msg');
  await s.press('s', { ctrl: true });
  await s.waitFor(() => { const m = document.getElementById('work-msg'); return !m.hidden && m.textContent === '已保存。'; }, { what: 'the save' });

  const check = async () => {
    await s.execute(() => { document.getElementById('report-msg').hidden = true; });
    await s.click('#check');
    await s.waitFor(() => { const m = document.getElementById('report-msg'); return !m.hidden && /通过/.test(m.textContent); }, { what: 'the check' });
    return s.execute((w) => ({
      totals: document.getElementById('report-msg').textContent,
      sections: document.getElementById('doc-sections').textContent,
      notice: document.getElementById('sections-msg').hidden ? '' : document.getElementById('sections-msg').textContent,
      // The report's items of the term: its kind first, then the term among the particulars.
      forbidden: [...document.querySelectorAll('#report .item')].filter((i) => /禁用词$/.test(i.firstChild.textContent)
        && [...i.querySelectorAll('.kv')].some((kv) => kv.textContent.replace(/^禁用词[:：]/, '') === w)).map((i) => i.dataset.mid),
      consistency: [...document.querySelectorAll('#report .item')].filter((i) => /一致性/.test(i.textContent))
        .map((i) => ({ mid: i.dataset.mid, text: i.textContent })),
    }), plan.word);
  };
  let seen = await check();
  // The claims are those the pattern picks, the line says so, and the term is found on them only.
  assert.equal(seen.sections, `章节:权利要求 ${plan.claims.length} · 说明书 ${plan.total - plan.claims.length}`);
  assert.ok(seen.forbidden.length > 0, JSON.stringify(seen));
  for (const mid of seen.forbidden) assert.ok(plan.claims.includes(mid), `a finding on ${mid}, outside the claims`);
  for (const mid of plan.specWithWord) assert.ok(!seen.forbidden.includes(mid), `a finding on the description segment ${mid}`);
  assert.equal(seen.notice, '');
  assert.doesNotMatch(seen.totals, /限定范围/);
  // The consistency check ran: both segments are listed, in Chinese, and one goes to its row.
  assert.deepEqual(seen.consistency.map((c) => c.mid).sort(), [...plan.twice].sort());
  for (const c of seen.consistency) assert.match(c.text, /一致性.*原文[:：].*各句译法[:：].*E2E autre rendu/);
  await s.execute((mid) => document.querySelector(`#report .item[data-mid="${mid}"]`).click(), plan.twice[0]);
  await s.waitFor((mid) => { const w = window.linvoWorkbench; return w.model.segments[w.grid.selectedIndex()].mid === mid; }, { what: 'the finding\'s segment selected' }, plan.twice[0]);
  await shot('07-claims-scoped');

  // The rule previewed in the library's editor runs over the claims too, not refused for want of
  // sections.
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.getElementById('page-libs').dataset.drawn === 'true', { what: 'the libraries' });
  await s.execute((id) => [...document.querySelectorAll(`#page-libs tr[data-rulelib="${id}"] button`)].find((b) => b.textContent === '编辑').click(), libId);
  await s.waitFor(() => document.querySelector('.lib-editor input[data-field="scope"]'), { what: 'the library\'s editor' });
  await s.execute(() => [...document.querySelectorAll('.lib-editor tr[data-row="0"] button')].find((b) => b.textContent === '预览').click());
  const previewed = await s.waitFor(() => {
    const m = document.querySelector('.lib-editor tr[data-row="0"] [data-preview]');
    return m && !m.hidden && m.textContent;
  }, { what: 'the preview' });
  assert.equal(previewed.replace(/ · 示例.*$/, ''), `原文命中 0 · 违反 ${new Set(seen.forbidden).size}`);

  // A description segment the translator puts among the claims, in the side panel: the document
  // line counts it, the side file keeps it, the next check finds the claims-scoped term on it,
  // and the document opened again reads it back.
  await s.click('#tabs button[data-page="work"]');
  const moved = plan.specWithWord[0];
  const pickSection = (mid, value) => pickSectionIn(s, mid, value);
  await pickSection(moved, 'claims');
  await s.waitFor(() => /手动更正 1/.test(document.getElementById('doc-sections').textContent), { what: 'the document line counting the correction' });
  const sideFile = JSON.parse(readFileSync(path + '.sectionoverride.json', 'utf8'));
  assert.deepEqual(sideFile.overrides, { [moved]: 'claims' });
  assert.match(sideFile.fingerprint, /^[0-9a-f]{16}$/);
  assert.match(await s.execute(() => document.getElementById('work-msg').textContent), /归入权利要求。重新检查后生效。/);
  seen = await check();
  assert.equal(seen.sections, `章节:权利要求 ${plan.claims.length + 1} · 说明书 ${plan.total - plan.claims.length - 1} · 手动更正 1`);
  assert.ok(seen.forbidden.includes(moved), JSON.stringify(seen.forbidden));
  await shot('07b-section-corrected');
  await s.execute(() => { window.__before = window.linvoWorkbench.model; window.linvoWorkbench.openSettled = null; });
  await openDocument(s, path);
  await s.waitFor((p) => window.linvoWorkbench.model !== window.__before && window.linvoWorkbench.openSettled && window.linvoWorkbench.openSettled.path === p,
    { what: 'the document opened again', timeout: 30000 }, path);
  assert.match(await s.execute(() => document.getElementById('doc-sections').textContent), /手动更正 1/);
  await pickSection(moved, '');
  await s.waitFor(() => !/手动更正/.test(document.getElementById('doc-sections').textContent), { what: 'the correction taken back' });
  assert.deepEqual(JSON.parse(readFileSync(path + '.sectionoverride.json', 'utf8')).overrides, {});

  // A pattern that does not compile: the open and the check go on, the page says why in words,
  // and the claims-scoped term is not checked (the totals say so).
  await setField('claimsSourceRegex', '(Select');
  assert.match(await saveLibrary(), /已保存/);
  await s.click('#tabs button[data-page="work"]');
  seen = await check();
  assert.match(seen.notice, /^规则库“E2E 专利”的权利要求识别正则无法使用:正则表达式写法有误.*限定“权利要求”或“说明书”范围的规则不会检查。$/);
  assert.doesNotMatch(seen.notice, /REGEX_|[A-Za-z]{5,}/);
  assert.deepEqual(seen.forbidden, []);
  assert.match(seen.totals, /未检查的限定范围规则 1 条/);
  assert.equal(seen.sections, '');
  await shot('08-claims-pattern-invalid');

  // The library is set aside again for the tests after this one.
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.getElementById('page-libs').dataset.drawn === 'true', { what: 'the libraries' });
  await s.execute((id) => { const b = document.querySelector(`#page-libs tr[data-rulelib="${id}"] input[type="checkbox"]`); b.checked = false; b.dispatchEvent(new Event('change')); }, libId);
  await until(async () => !String((await s.invoke('load_settings')).value).includes(libId), 'the choice saved');
  await s.click('#tabs button[data-page="work"]');
});

test('an export with unsaved edits says so in its closing word; one into a folder that is not there says that', async () => {
  // Opened again over itself: the edit goes into the new open's model once it has settled.
  await s.execute(() => { window.linvoWorkbench.openSettled = null; });
  await openDocument(s, doc);
  await s.waitFor((p) => { const o = window.linvoWorkbench.openSettled; return o && o.path === p; }, { what: 'the open settled' }, doc);
  await s.execute(() => {
    const m = window.linvoWorkbench.model;
    const x = m.segments.find((y) => !m.locked(y));
    m.setTarget(x.mid, m.target(x) + ' (edited)', 'Translated');
  });
  const out = join(home, 'docs', 'exported.sdlxliff');
  const exported = async (path) => {
    await s.execute(() => { document.getElementById('work-msg').hidden = true; });
    await s.invoke('plugin:automation|answer_dialog', { path });
    await clickInMenu(s, '#export');
    return s.waitFor(() => {
      const m = document.getElementById('work-msg');
      return !m.hidden && /已导出|失败|文件夹/.test(m.textContent) && m.textContent;
    }, { what: 'the export' });
  };
  assert.match(await exported(out), /^已导出到 .*\n注意:导出的是文件中已保存的内容,未保存的修改不在其中。$/);
  assert.ok(readFileSync(out).equals(readFileSync(doc)), 'the saved bytes are exported');
  assert.match(await exported(join(home, 'no-such-folder', 'x.sdlxliff')), /^要写入的文件夹不存在/);
});

test('the termbase editor\'s count and rows follow its search as rows are added and deleted', async () => {
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.getElementById('page-libs').dataset.drawn === 'true', { what: 'the libraries' });
  await s.execute(() => { document.querySelector('#page-libs .create-name').value = 'E2E 术语'; });
  await s.click('#page-libs .create-button');
  await s.waitFor(() => document.getElementById('termbase-search'), { what: 'the termbase editor' });
  const add = () => s.execute(() => [...document.querySelectorAll('.lib-editor button')].find((b) => b.textContent === '添加一条').click());
  for (const [source, target] of [['base', 'socle'], ['device', 'dispositif'], ['basement', 'sous-sol']]) {
    await add();
    await s.execute((a, b) => {
      const rows = document.querySelectorAll('.lib-editor tbody tr[data-row]');
      const last = rows[rows.length - 1];
      for (const [field, v] of [['source', a], ['target', b]]) {
        const input = last.querySelector(`input[data-field="${field}"]`);
        input.value = v;
        input.dispatchEvent(new Event('change'));
      }
    }, source, target);
  }
  const seen = () => s.execute(() => ({
    count: document.querySelector('.lib-editor > p:not(.msg)').textContent,
    shown: [...document.querySelectorAll('.lib-editor tbody tr[data-row]')].filter((tr) => !tr.hidden)
      .map((tr) => tr.querySelector('input[data-field="source"]').value),
  }));
  await s.execute(() => { const q = document.getElementById('termbase-search'); q.value = 'base'; q.dispatchEvent(new Event('input')); });
  assert.deepEqual(await seen(), { count: 'E2E 术语:显示 2 / 3 条术语', shown: ['base', 'basement'] });
  // Deleting a row found by the search: the others stay filtered and the count follows.
  await s.execute(() => [...document.querySelectorAll('.lib-editor tbody tr[data-row]')].find((tr) => !tr.hidden)
    .querySelector('button:nth-of-type(2)').click());
  assert.deepEqual(await seen(), { count: 'E2E 术语:显示 1 / 2 条术语', shown: ['basement'] });
  // A row added under the search stays in sight to be filled in.
  await add();
  assert.deepEqual(await seen(), { count: 'E2E 术语:显示 2 / 3 条术语', shown: ['basement', ''] });
  await s.click('#tabs button[data-page="work"]');
});

test('the engine form refuses an output bound or batch size that is no positive whole number', async () => {
  await s.click('#tabs button[data-page="engines"]');
  await s.waitFor(() => document.getElementById('page-engines').dataset.drawn === 'true', { what: 'the engine form' });
  const before = await s.invoke('load_settings');
  const saved = async (tokens, batch) => {
    await s.execute((t, b) => {
      const [mt, bs] = [document.getElementById('engine-max-tokens'), document.getElementById('engine-batch')];
      mt.value = t;
      bs.value = b;
      document.getElementById('engine-msg').hidden = true;
    }, tokens, batch);
    await s.click('#engine-save');
    return s.waitFor(() => { const m = document.getElementById('engine-msg'); return !m.hidden && m.textContent; }, { what: 'the save' });
  };
  // Each refusal names the field and what was typed: a number field handed the page '' for
  // "abc", which then saved the default without a word.
  const bound = (typed) => `“最大输出”须为 1 到 4294967295 之间的整数,所填的“${typed}”不是`;
  const size = (typed) => `“每批句段”须为不小于 1 的整数,所填的“${typed}”不是`;
  for (const [tokens, batch, said] of [['-5', '10', [bound('-5')]], ['4096', '0', [size('0')]], ['1.5', '10', [bound('1.5')]],
    ['4096', 'abc', [size('abc')]], ['1e3', ' 7x ', [bound('1e3'), size('7x')]]]) {
    assert.equal(await saved(tokens, batch), `未保存:${said.join(';')}。`, `${tokens} / ${batch}`);
  }
  assert.deepEqual(await s.invoke('load_settings'), before, 'nothing was written');
  // A local agent without its command is refused here, not found out by a job that cannot start it.
  await s.execute(() => {
    const k = document.getElementById('engine-kind');
    window.__kindBefore = k.value;
    k.value = 'acp';
    document.getElementById('engine-command').value = '  ';
  });
  assert.equal(await saved('4096', '10'), '未保存:本地智能体需要填写“本地命令”(智能体程序的路径或命令名)。');
  assert.deepEqual(await s.invoke('load_settings'), before, 'nothing was written');
  await s.execute(() => { document.getElementById('engine-kind').value = window.__kindBefore; });
  assert.equal(await saved('2048', '5'), '已保存。');
  const u = JSON.parse((await s.invoke('load_settings')).value).ui;
  assert.deepEqual([u.engine.maxTokens, u.batchSize], [2048, 5]);
  // White space around a number is no part of it; the field shows the number saved.
  assert.equal(await saved(' 2048 ', '   7  '), '已保存。');
  assert.equal(JSON.parse((await s.invoke('load_settings')).value).ui.batchSize, 7);
  assert.deepEqual(await s.execute(() => [document.getElementById('engine-max-tokens').value, document.getElementById('engine-batch').value]), ['2048', '7']);
  await s.click('#tabs button[data-page="work"]');
});

test('a save over a file another program wrote since it was opened asks first; a "no" keeps that program\'s text', async () => {
  const other = join(home, 'docs', 'other.sdlxliff');
  copyFileSync(fixture, other);
  chmodSync(other, 0o644);
  // The document left open by the tests before may hold edits: opening another one asks.
  await s.execute(() => { window.confirm = () => true; window.linvoWorkbench.openSettled = null; });
  await openDocument(s, other);
  // The other program writes as soon as the rows are drawn, while the open still settles (the
  // counts, the checks, the draft): the save still knows the file is not the one it read.
  await s.execute(() => window.linvoWorkbench.model.setTarget('2', 'Typed in the window.', 'Translated'));
  writeFileSync(other, readFileSync(other, 'utf8').replace('A fastening device, comprising a base.', 'Written by another tool.'));
  await s.execute(() => { window.__asked = []; window.confirm = (q) => { window.__asked.push(q); return false; }; });
  await s.press('s', { ctrl: true });
  const refused = await s.waitFor(() => {
    const m = document.getElementById('work-msg');
    return !m.hidden && m.textContent.startsWith('未保存:') && m.textContent;
  }, { what: 'the refused save' });
  assert.match(refused, /已被其他程序修改/);
  assert.match(await s.execute(() => window.__asked.join('\n')), /已被其他程序修改/);
  assert.ok(readFileSync(other, 'utf8').includes('Written by another tool.'));
  const draft = (await s.invoke('load_draft', { path: other })).value;
  assert.ok(draft && draft.drafts.some((d) => d.mid === '2'), JSON.stringify(draft));
  // A "yes" writes the window's targets over it, as asked.
  await s.execute(() => { window.confirm = () => true; });
  await clearShown(s, 'work-msg');
  await s.press('s', { ctrl: true });
  await s.waitFor(() => document.getElementById('work-msg').textContent === '已保存。' && !document.getElementById('save').disabled, { what: 'the save' });
  assert.ok(readFileSync(other, 'utf8').includes('Typed in the window.'));
});

test('a save into a file that was truncated asks first, and a "yes" does not say the file is whole', async () => {
  const cut = join(home, 'docs', 'cut.sdlxliff');
  const text = readFileSync(fixture, 'utf8');
  // Cut before the body's end, as a copy stopped midway would be.
  writeFileSync(cut, text.slice(0, text.indexOf('</body>')));
  await s.execute(() => { window.confirm = () => true; window.linvoWorkbench.openSettled = null; });
  await openDocument(s, cut);
  await s.waitFor(() => /不是格式完整/.test(document.getElementById('doc-warn').textContent), { what: 'the open-time warning' });
  await s.execute(() => window.linvoWorkbench.model.setTarget(window.linvoWorkbench.model.segments[0].mid, 'Kept though cut.', 'Translated'));
  await s.execute(() => { window.__asked = []; window.confirm = (q) => { window.__asked.push(q); return true; }; });
  await s.press('s', { ctrl: true });
  const said = await s.waitFor(() => {
    const m = document.getElementById('work-msg');
    return (!m.hidden && m.textContent.startsWith('已写入译文') && !document.getElementById('save').disabled && m.textContent);
  }, { what: 'the save' });
  assert.match(said, /不是格式完整的 XML/);
  assert.match(await s.execute(() => window.__asked.join('\n')), /格式不完整/);
  assert.ok(readFileSync(cut, 'utf8').includes('Kept though cut.'));
  await s.execute(() => { window.confirm = () => true; });
});

test('a read-only file says so as it opens, with its save and its revision writing off, and their titles say why', async () => {
  const ro = join(home, 'docs', 'read-only.sdlxliff');
  copyFileSync(fixture, ro);
  chmodSync(ro, 0o444);
  await s.execute(() => { window.confirm = () => true; window.linvoWorkbench.openSettled = null; });
  await openDocument(s, ro);
  const seen = () => s.execute(() => ({
    badge: !document.getElementById('doc-readonly').hidden,
    save: document.getElementById('save').disabled,
    fixes: document.getElementById('apply-fixes').disabled,
    exportOff: document.getElementById('export').disabled,
    said: document.getElementById('work-msg').textContent,
    titles: [document.getElementById('save').title, document.getElementById('apply-fixes').title],
  }));
  // The notice is drawn once the open has settled, which on a loaded machine can come after.
  await s.waitFor(() => document.getElementById('work-msg').textContent, { what: 'the read-only notice' });
  const first = await seen();
  assert.match(first.said, /^此文件是只读的/);
  assert.deepEqual({ ...first, said: undefined, titles: undefined }, { badge: true, save: true, fixes: true, exportOff: false, said: undefined, titles: undefined });
  // A greyed button says nothing by itself: its title says why, and what to do.
  for (const t of first.titles) assert.match(t, /^此文件是只读的,不能写入:请去掉文件的只读属性/);
  await shot('read-only-open');
  // Made writable and opened again, it is a document like any other.
  chmodSync(ro, 0o644);
  await s.execute(() => { window.__was = window.linvoWorkbench.model; window.linvoWorkbench.openSettled = null; });
  await openDocument(s, ro);
  // The same path was open already: the open is done when its own model is the page's.
  await s.waitFor(() => window.linvoWorkbench.openSettled && window.linvoWorkbench.model !== window.__was,
    { what: 'the second open' });
  const again = await seen();
  assert.deepEqual([again.badge, again.save, again.fixes], [false, false, false]);
  assert.deepEqual(again.titles, ['Ctrl+S', '把修改以修订形式写入文件']);
  assert.doesNotMatch(again.said, /只读/);
});

test('a file holding segments whose mid is not digits says how many the list leaves out, and a save keeps them as they were', async () => {
  const odd = join(home, 'docs', 'lettered-mid.sdlxliff');
  const text = readFileSync(fixture, 'utf8').replaceAll('mid="2"', 'mid="2r1"');
  writeFileSync(odd, text);
  await s.execute(() => { window.confirm = () => true; window.linvoWorkbench.openSettled = null; });
  await openDocument(s, odd);
  await s.waitFor(() => window.linvoWorkbench.openSettled && document.getElementById('work-msg').textContent,
    { what: 'the notice of the open' });
  const seen = await s.execute(() => ({
    segments: window.linvoWorkbench.model.segments.length,
    said: document.getElementById('work-msg').textContent,
  }));
  assert.equal(seen.segments, 1);
  assert.match(seen.said, /^此文件中有 1 个句段的编号\(mid\)不是数字,程序读不到/);
  await shot('unread-segments-open');
  // The one segment read is translated and saved: the one left out is in the file as it was.
  await retypeTarget(s, '1', 'Only the first.');
  await s.click('#save');
  await until(() => readFileSync(odd, 'utf8').includes('Only the first.'), 'the save');
  const rest = (t) => t.slice(t.indexOf('<trans-unit id="tu-2">'));
  assert.equal(rest(readFileSync(odd, 'utf8')), rest(text));
});

test('a preset is applied to the instructions the jobs send, exported as stored, and the instructions kept as a new preset', async () => {
  const file = join(home, 'docs', 'patent.qzprompt');
  writeFileSync(file, JSON.stringify({ name: '专利', translateInstructions: '权利要求用“其特征在于”。', reviewInstructions: '核对术语。' }));
  const drawn = () => s.waitFor(() => document.getElementById('page-libs').dataset.drawn === 'true', { what: 'the libraries' });
  const listed = (name) => s.waitFor((n) => !!window.__presets().querySelector(`tr[data-preset="${n}"]`), { what: 'the preset ' + name }, name);
  // Clicks the button `label` of the preset card, or of its preset `row`.
  const press = (label, row) => s.execute((l, r) => {
    const within = r ? window.__presets().querySelector(`tr[data-preset="${r}"]`) : window.__presets();
    [...within.querySelectorAll('button')].find((b) => b.textContent === l).click();
  }, label, row);
  const said = (re) => s.waitFor((src) => {
    const m = window.__presets().querySelector('.msg');
    return !m.hidden && new RegExp(src).test(m.textContent) && m.textContent;
  }, { what: 'the preset card saying ' + re }, re.source);
  const ui = async () => (JSON.parse((await s.invoke('load_settings')).value || '{}').ui || {});

  await s.click('#tabs button[data-page="libs"]');
  await drawn();
  await s.execute(() => {
    window.__presets = () => [...document.querySelectorAll('#page-libs .card')].find((x) => x.querySelector('h2').textContent === '预设');
    window.__asked = [];
    window.confirm = (q) => { window.__asked.push(q); return true; };
  });
  await s.invoke('plugin:automation|answer_dialog', { path: file });
  await press('导入预设文件…');
  await listed('专利');

  // Nothing kept yet to replace: applied without a question.
  await press('应用', '专利');
  await said(/^已应用预设“专利”/);
  const applied = await ui();
  assert.deepEqual([applied.translateInstructions, applied.reviewInstructions], ['权利要求用“其特征在于”。', '核对术语。']);
  assert.deepEqual(await s.execute(() => window.__asked), []);

  const exported = join(home, 'docs', 'out.qzprompt');
  await s.invoke('plugin:automation|answer_dialog', { path: exported });
  await press('导出…', '专利');
  await said(/已导出/);
  assert.equal(JSON.parse(readFileSync(exported, 'utf8')).translateInstructions, '权利要求用“其特征在于”。');

  await s.execute(() => { window.prompt = () => '副本'; });
  await press('把现有要求存为预设…');
  await drawn();
  await listed('副本');
});

test('a document given its own rule library, termbase and prompt library gets their findings and texts while another does not; its side file reads back; the toolbar keeps to one row', async () => {
  const own = join(home, 'docs', 'own.sdlxliff');
  const other = join(home, 'docs', 'other.sdlxliff');
  for (const to of [own, other]) {
    copyFileSync(realworld && existsSync(join(realworld, 'Configuring_Spelling_Checker.doc.sdlxliff')) ? join(realworld, 'Configuring_Spelling_Checker.doc.sdlxliff') : fixture, to);
    chmodSync(to, 0o644);
  }
  await openDocument(s, own);
  // The toolbar at the test's window width: one row (its items' tops differ by less than one
  // item's height).
  const rows = await s.execute(() => {
    const items = [...document.querySelector('#page-work .toolbar').children].filter((x) => x.getBoundingClientRect().width > 0);
    const tops = items.map((x) => x.getBoundingClientRect().top);
    return { spread: Math.max(...tops) - Math.min(...tops), height: Math.min(...items.map((x) => x.getBoundingClientRect().height)), width: window.innerWidth };
  });
  await shot('19-toolbar');
  assert.ok(rows.spread < rows.height, JSON.stringify(rows));

  // A word of a target for the rule library to forbid, and a word of a translated segment's
  // source for the termbase to render as a text no target holds.
  const plan = await s.execute(() => {
    const m = window.linvoWorkbench.model;
    const seg = m.segments.find((x) => /[A-Za-z]{6,}/.test(m.plainTarget(x)) && /\b[A-Za-z]{6,}\b/.test(m.plainSource(x)));
    return seg && { word: /[A-Za-z]{6,}/.exec(m.plainTarget(seg))[0], source: /\b[A-Za-z]{6,}\b/.exec(m.plainSource(seg))[0],
      src: m.sourceLanguage, tgt: m.targetLanguage };
  });
  assert.ok(plan, 'a translated segment with words to use');
  const rlId = 'rl-e2e-own';
  const tbId = 'tb-e2e-own';
  assert.deepEqual(await s.invoke('save_rulelib', { id: rlId, lib: { schemaVersion: 1, revision: 0, name: 'E2E 本文件规则', description: '',
    forbidden: [{ term: plan.word }], requiredPatterns: [], reviewOnlyRules: [], variantAllowed: [] }, expectedRevision: 0 }).then((r) => !r.rejected), true);
  assert.deepEqual(await s.invoke('save_asset', { layer: 'lib', name: tbId, filePath: null,
    asset: { name: 'E2E 本文件术语', description: '', sourceLang: plan.src, targetLang: plan.tgt, terms: [{ source: plan.source, target: 'ZQXJ-E2E' }] } }), { value: null });
  const plId = 'pl-e2e-own';
  assert.deepEqual(await s.invoke('save_promptlib', { id: plId, lib: { schemaVersion: 1, revision: 0, name: 'E2E 本文件提示词', description: '',
    translateInstructions: 'E2E 本文件要求:菜单名照原文', reviewInstructions: '', rules: 'E2E 本文件规则' }, expectedRevision: 0 }).then((r) => !r.rejected), true);

  // Nothing is chosen globally: every library's 使用 on the libraries page is taken off.
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.getElementById('page-libs').dataset.drawn === 'true', { what: 'the libraries' });
  for (;;) {
    const left = await s.execute(() => {
      const on = document.querySelector('#page-libs tr > td:first-child > input[type="checkbox"]:checked');
      if (on) on.click();
      return !!on;
    });
    if (!left) break;
    await s.click('#tabs button[data-page="libs"]');
    await s.waitFor(() => document.getElementById('page-libs').dataset.drawn === 'true', { what: 'the libraries' });
  }
  await s.click('#tabs button[data-page="work"]');

  // The document's own choice, made in its settings panel.
  await s.click('#doc-settings-open');
  await s.waitFor(() => document.getElementById('doc-settings').dataset.ready === 'true', { what: 'the settings panel' });
  await s.execute((ids, pl) => {
    for (const id of ids) document.querySelector(`#doc-settings-form input[value="${id}"]`).click();
    document.getElementById('doc-promptlib').value = pl;
  }, [tbId, rlId], plId);
  // The grid's scrollbar, which the window paints above everything, does not show through the
  // dialog; the grid keeps its place under it.
  const scrolling = () => s.execute(() => { const g = document.querySelector('#grid .grid-scroll'); return [getComputedStyle(g).overflowY, g.scrollTop]; });
  const under = await scrolling();
  assert.equal(under[0], 'hidden');
  await shot('20-doc-settings');
  await s.click('#doc-settings-save');
  const saved = await s.waitFor(() => { const m = document.getElementById('doc-settings-msg'); return !m.hidden && m.textContent; }, { what: 'the settings saved' });
  assert.match(saved, /^已保存本文件设置/);
  await s.click('#doc-settings-close');
  await s.waitFor(() => document.getElementById('doc-settings').hidden, { what: 'the dialog closed' });
  assert.deepEqual(await scrolling(), ['auto', under[1]]);
  assert.equal(await s.execute(() => document.getElementById('doc-own').textContent), '本文件自选:术语库、规则库、提示词库');

  // The side file, read by a reader of its own: the two ids, the document's fingerprint, the
  // defaults of what the panel did not change, in the file's order.
  const file = JSON.parse(readFileSync(own + '.termsettings.json', 'utf8'));
  assert.deepEqual(Object.keys(file), ['fingerprint', 'legacyMigrated', 'libMigrated', 'libraries', 'overrides', 'ruleLibraries', 'ruleLibMigrated', 'promptTemplateId', 'promptLibMigrated']);
  assert.deepEqual([file.libraries, file.ruleLibraries, file.overrides, file.promptTemplateId], [[tbId], [rlId], {}, plId]);
  assert.match(file.fingerprint, /^\d+:\d+$/);
  // The libraries page says that its boxes do not decide for this document.
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.getElementById('page-libs').dataset.drawn === 'true', { what: 'the libraries' });
  assert.deepEqual(await s.execute(() => [...document.querySelectorAll('#page-libs .card')].filter((c) => c.querySelector('.own-choice')).map((c) => c.querySelector('h2').textContent)),
    ['术语库', '规则库', '提示词库']);
  await s.click('#tabs button[data-page="work"]');

  const check = async () => {
    await s.execute(() => { document.getElementById('report-msg').hidden = true; });
    await s.click('#check');
    await s.waitFor(() => { const m = document.getElementById('report-msg'); return !m.hidden && /通过/.test(m.textContent); }, { what: 'the check' });
    return s.execute((p) => {
      const items = [...document.querySelectorAll('#report .item')];
      const has = (label, v) => items.filter((i) => [...i.querySelectorAll('.kv')].some((kv) => kv.textContent.replace(/^[^:：]+[:：]/, '') === v
        && kv.textContent.startsWith(label))).length;
      return { forbidden: has('禁用词', p.word), term: has('术语', p.source), totals: document.getElementById('report-msg').textContent };
    }, plan);
  };
  const seenOwn = await check();
  assert.ok(seenOwn.forbidden > 0 && seenOwn.term > 0, JSON.stringify(seenOwn));
  await shot('21-doc-settings-checked');
  // The side panel names the document's termbase's term on its segment.
  const hit = await s.execute((src) => {
    const w = window.linvoWorkbench;
    w.grid.selectIndex(w.model.segments.findIndex((x) => new RegExp(`\\b${src}\\b`).test(w.model.plainSource(x))));
    return true;
  }, plan.source);
  assert.ok(hit);
  await s.waitFor((src) => [...document.querySelectorAll('#side-terms .item b')].some((b) => b.textContent === src), { what: 'the term in the side panel' }, plan.source);

  // The term made one this document must use: its misses are errors from the next check on, and
  // the setting is the file's.
  const counts = (t) => ({ errors: Number((/错误 (\d+)/.exec(t) || [])[1]), warnings: Number((/警告 (\d+)/.exec(t) || [])[1]) });
  await s.execute(() => { document.getElementById('work-msg').hidden = true; });
  await s.execute((src) => {
    const sel = document.querySelector(`#side-terms .term-own[data-term="${src}"] select.term-setting`);
    sel.value = JSON.stringify({ enforce: true, scope: '' });
    sel.dispatchEvent(new Event('change'));
  }, plan.source);
  await s.waitFor(() => { const m = document.getElementById('work-msg'); return !m.hidden && /^术语“/.test(m.textContent); }, { what: 'the term\'s setting written' });
  assert.deepEqual(JSON.parse(readFileSync(own + '.termsettings.json', 'utf8')).overrides, { [plan.source]: { enforce: true, scope: '' } });
  const enforced = await check();
  assert.equal(enforced.term, seenOwn.term);
  assert.deepEqual(counts(enforced.totals), { errors: counts(seenOwn.totals).errors + seenOwn.term, warnings: counts(seenOwn.totals).warnings - seenOwn.term },
    `${seenOwn.totals} / ${enforced.totals}`);

  // The prompts of this document's jobs carry its prompt library's texts; the other's do not.
  const previewed = async () => {
    await clickInMenu(s, '#preview');
    const text = await s.waitFor(() => !document.getElementById('prompt-preview').hidden && document.getElementById('preview-text').textContent, { what: 'the prompt preview' });
    await s.click('#preview-close');
    return ['E2E 本文件要求:菜单名照原文', 'E2E 本文件规则'].map((t) => text.includes(t));
  };
  assert.deepEqual(await previewed(), [true, true]);

  await openDocument(s, other);
  assert.deepEqual(await previewed(), [false, false]);
  const seenOther = await check();
  assert.deepEqual([seenOther.forbidden, seenOther.term], [0, 0], JSON.stringify(seenOther));
  assert.ok(!existsSync(other + '.termsettings.json'));
  assert.equal(await s.execute(() => document.getElementById('doc-own').textContent), '');

  // A side file that cannot be read as settings is not overwritten, and the panel says why.
  writeFileSync(other + '.termsettings.json', '[]');
  await s.click('#doc-settings-open');
  await s.waitFor(() => document.getElementById('doc-settings').dataset.ready === 'true', { what: 'the settings panel' });
  await s.execute((id) => document.querySelector(`#doc-settings-form input[value="${id}"]`).click(), rlId);
  await s.click('#doc-settings-save');
  const refused = await s.waitFor(() => { const m = document.getElementById('doc-settings-msg'); return !m.hidden && m.textContent; }, { what: 'the refusal' });
  assert.match(refused, /^本文件设置未能保存:本文件的设置文件\(.*\.termsettings\.json.*\)已损坏,无法读取。为免覆盖其中的设置,这次未保存。/);
  // The program's own words stay behind the details toggle.
  assert.match(refused, /文件资产设置 JSON 解析失败,拒绝覆盖/);
  assert.equal(readFileSync(other + '.termsettings.json', 'utf8'), '[]');
  // The refusal with what to do is long: the panel scrolls to its close button, as a translator does.
  await s.execute(() => document.getElementById('doc-settings-close').scrollIntoView({ block: 'nearest' }));
  await s.click('#doc-settings-close');
});

test('a chosen rule library whose file cannot be read fails the check with its name, and a job is refused until it is mended or no longer chosen', async () => {
  const id = 'rl-e2e-unread';
  const res = await s.invoke('save_rulelib', { id, lib: { schemaVersion: 1, revision: 0, name: 'E2E 将损坏', description: '',
    forbidden: [], requiredPatterns: [], reviewOnlyRules: [], variantAllowed: [] }, expectedRevision: 0 });
  assert.ok(!res.rejected, JSON.stringify(res));
  // Broken by hand after it was saved, as an editor's slip leaves it.
  writeFileSync(join(home, 'data', 'com.linvo.translation', 'rulelibs', id + '.json'), '{"name": "E2E 将损坏",');
  const choose = async (on) => {
    await s.click('#tabs button[data-page="libs"]');
    await s.waitFor(() => document.getElementById('page-libs').dataset.drawn === 'true', { what: 'the libraries' });
    await s.execute((x, v) => { const b = document.querySelector(`#page-libs tr[data-rulelib="${x}"] input[type="checkbox"]`); if (b.checked !== v) b.click(); }, id, on);
    await until(async () => (JSON.parse((await s.invoke('load_settings')).value || '{}').ui.rulelibs || []).includes(id) === on, 'the choice saved');
  };
  await choose(true);
  await s.click('#tabs button[data-page="work"]');
  await openDocument(s, doc);
  const checked = async () => {
    await s.execute(() => { document.getElementById('report-msg').hidden = true; });
    await s.click('#check');
    return s.waitFor(() => { const m = document.getElementById('report-msg'); return !m.hidden && /通过/.test(m.textContent) && m.textContent; }, { what: 'the check' });
  };
  assert.match(await checked(), new RegExp(`^未通过:错误 \\d+,警告 \\d+.*。未能读取所选的规则库 ${id},其中的术语和规则未被使用。请在“资源库”页查看原因`));
  // The prompt a job would send is refused with the same words, as the job itself is.
  await s.execute(() => { document.getElementById('work-msg').hidden = true; });
  await clickInMenu(s, '#preview');
  const refused = await s.waitFor(() => { const m = document.getElementById('work-msg'); return !m.hidden && m.textContent; }, { what: 'the preview refused' });
  assert.match(refused, new RegExp(`^未能读取所选的规则库 ${id}`));
  assert.equal(await s.execute(() => document.getElementById('prompt-preview').hidden), true);
  // No longer chosen: the check says nothing of it.
  await choose(false);
  await s.click('#tabs button[data-page="work"]');
  assert.doesNotMatch(await checked(), /未能读取/);
});

test('a translation cleared and saved is empty in the file, and stays so through the next save and a reopen', { skip: !fixture && 'the fixture is not named' }, async () => {
  const cleared = join(home, 'docs', 'cleared.sdlxliff');
  copyFileSync(fixture, cleared);
  chmodSync(cleared, 0o644);
  const targetOf = (mid) => new RegExp(`<target><mrk mtype="seg" mid="${mid}">(.*?)</mrk></target>`).exec(readFileSync(cleared, 'utf8'))[1];
  assert.notEqual(targetOf('1'), '');
  await openDocument(s, cleared);
  const typeAndConfirm = async (mid, text) => {
    await editSegment(s, mid);
    await s.execute((t) => { const e = document.getElementById('editor-tgt'); e.textContent = t; e.focus(); }, text);
    await s.press(Keys.enter, { ctrl: true });
  };
  await typeAndConfirm('1', '');
  await saveDocument(s);
  assert.equal(targetOf('1'), '');
  // The save starts again from the file as first saved: the next one must not bring the text back.
  await typeAndConfirm('2', 'The base has a threaded hole.');
  await saveDocument(s);
  assert.deepEqual([targetOf('1'), targetOf('2')], ['', 'The base has a threaded hole.']);
  await openDocument(s, cleared);
  assert.equal(await s.execute(() => { const m = window.linvoWorkbench.model; return m.target(m.segments[m.index.get('1')]); }), '');
  await openDocument(s, doc);
});
