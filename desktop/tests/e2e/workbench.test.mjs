// The workbench in its real window, driven through WebDriver: the program is started with
// --automation under a virtual display, and the test works the page as a translator does.
// Needs: LINVO_APP (the program), WebKitWebDriver and a display (run.sh provides both or skips).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, copyFileSync, chmodSync, existsSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Driver, Keys } from './webdriver.mjs';

const app = process.env.LINVO_APP;
const out = process.env.LINVO_E2E_OUT || join(tmpdir(), 'linvo-e2e-artifacts');
const realworld = process.env.LINVO_REALWORLD_DIR;
const fixture = process.env.LINVO_E2E_FIXTURE;

let driver;
let s;
let home;
let doc;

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

before(async () => {
  assert.ok(app, 'LINVO_APP names the program');
  mkdirSync(out, { recursive: true });
  home = mkdtempSync(join(tmpdir(), 'linvo-e2e-'));
  for (const d of ['data', 'config', 'cache', 'docs']) mkdirSync(join(home, d));
  doc = pickDocument(join(home, 'docs'));
  const env = {
    ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'), WEBKIT_DISABLE_COMPOSITING_MODE: '1',
  };
  driver = await Driver.start({ env });
  s = await driver.session(app, ['--automation']);
  await s.waitFor(() => document.body && document.body.dataset.ready === 'true', { what: 'the page to be ready' });
});

after(async () => {
  if (s) await s.close();
  if (driver) driver.stop();
  if (home) rmSync(home, { recursive: true, force: true });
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
    const L = window.__LINVO__;
    const off = L.listen('e2e-ping', (p) => { off(); resolve(p); });
    L.invoke('plugin:automation|emit', { event: 'e2e-ping', payload: { n: 1, text: '事件' } });
    setTimeout(() => resolve('no event'), 5000);
  }));
  assert.deepEqual(event, { value: { n: 1, text: '事件' } });
});

test('open, edit, confirm, check, save and reopen a document', async () => {
  // The file dialog answers with the document.
  assert.deepEqual(await s.invoke('plugin:automation|answer_dialog', { path: doc }), { value: null });
  await s.click('#open');
  await s.waitFor(() => document.querySelectorAll('#grid .row').length > 0, { what: 'rows' });
  const info = await s.execute(() => document.getElementById('doc-counts').textContent);
  assert.match(info, /\d+ 句段/);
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
  let draft;
  for (let tries = 0; tries < 100; tries++) {
    draft = await s.invoke('load_draft', { path: doc });
    if (draft.value) break;
    await sleep(50);
  }
  assert.ok(draft.value && draft.value.drafts.some((d) => d.mid === target.mid), JSON.stringify(draft));

  await s.click('#check');
  await s.waitFor(() => /错误 \d+/.test(document.getElementById('report-msg').textContent), { what: 'the check report' });
  await shot('03-checked');

  await s.press('s', { ctrl: true });
  const saved = await s.waitFor(() => {
    const m = document.getElementById('work-msg');
    return !document.getElementById('save').disabled && !m.hidden && /保存/.test(m.textContent) && m.textContent;
  }, { what: 'the save' });
  assert.equal(saved, '已保存。');
  assert.deepEqual(await s.invoke('load_draft', { path: doc }), { value: null });
  assert.ok(readFileSync(doc, 'utf8').includes('E2E &lt;b&gt; &amp; 测试'));

  // Reopen from the recent list: the edit is in the file.
  await s.execute((p) => window.linvoWorkbench.openPath(p), doc);
  await s.waitFor((mid) => {
    const m = window.linvoWorkbench.model;
    return m && m.edits.size === 0 && m.index.has(mid);
  }, { what: 'the reopened document' }, target.mid);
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

test('the other screens show their lists or a readable message', async () => {
  const pages = [['libs', '术语库'], ['memory', '翻译记忆库'], ['engines', '自有密钥'], ['logs', '运行日志']];
  for (const [page, heading] of pages) {
    await s.click(`#tabs button[data-page="${page}"]`);
    await s.waitFor((p, h) => {
      const el = document.getElementById('page-' + p);
      return !el.hidden && el.textContent.includes(h);
    }, { what: page }, page, heading);
    await shot('04-' + page);
  }
  // The run log holds the check that ran above.
  assert.ok(await s.execute(() => document.getElementById('page-logs').textContent.includes('mechanical')));
  await s.click('#tabs button[data-page="work"]');
});
