// The workbench across the end of its window and a new start, on documents made large from the
// small fixture: a check whose run-log entry is large is shown and exported through the page; the
// window closed while a large document is being saved lets the write end before the program does;
// the run log read back by the next start lists what the first one listed.
// Needs: LINVO_APP and LINVO_E2E_FIXTURE (run.sh provides the driver and the display or skips).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, readdirSync, existsSync, watch } from 'node:fs';
import { join, resolve } from 'node:path';
import { spawnSync } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { Driver } from './webdriver.mjs';
import { makeHome, homeEnv, removeHome } from './home.mjs';
import { openDocument, programPid, processEnded, stopWindow, until, clearShown } from './steps.mjs';

const app = process.env.LINVO_APP;
const fixture = process.env.LINVO_E2E_FIXTURE;
const missing = !app ? 'LINVO_APP is not set' : !fixture || !existsSync(fixture) ? 'the fixture is absent' : '';

let home;
let env;
let driver;
let s;

// A document of `units` trans-units made from the fixture's untranslated unit, each with its own
// ids, its source `repeat` times as long and the target `target(i)` (markup).
function repeatedDocument(units, { repeat = 1, target = () => '' } = {}) {
  const text = readFileSync(fixture, 'utf8');
  const unit = text.match(/<trans-unit id="tu-2">[\s\S]*?<\/trans-unit>\n/)[0];
  const source = unit.match(/<source>([^<]*)<\/source>/)[1];
  const body = [];
  for (let i = 1; i <= units; i++) {
    const src = `${source.repeat(repeat)}第${i}段。`;
    body.push(unit.replaceAll('tu-2', `tu-${i}`).replaceAll('mid="2"', `mid="${i}"`).replaceAll('id="2"', `id="${i}"`)
      .replaceAll(source, src).replace(/(<target><mrk[^>]*>)(<\/mrk>)/, `$1${target(i)}$2`));
  }
  const head = text.slice(0, text.indexOf('<trans-unit'));
  const tail = text.slice(text.lastIndexOf('</trans-unit>') + '</trans-unit>\n'.length);
  return head + body.join('') + tail;
}

async function start() {
  driver = await Driver.start({ env });
  s = await driver.session(app, ['--automation']);
  await s.setScriptTimeout(120000);
  await s.waitFor(() => document.body && document.body.dataset.ready === 'true', { what: 'the page to be ready', timeout: 30000 });
}

// The large documents take longer to open than the page's usual.
const openDoc = (path) => openDocument(s, path, { timeout: 60000 });

// The run log's rows as the page lists them, and the logs page shown. What an earlier visit drew
// is taken away first, so that only the list drawn now is read.
async function listedLogs() {
  await s.click('#tabs button[data-page="work"]');
  await s.execute(() => document.getElementById('page-logs').replaceChildren());
  await s.click('#tabs button[data-page="logs"]');
  return s.waitFor(() => {
    const page = document.getElementById('page-logs');
    const rows = [...page.querySelectorAll('table.list tbody tr')];
    return !page.hidden && (rows.length || page.querySelector('.empty')) &&
      rows.map((r) => [...r.children].slice(0, 5).map((c) => c.textContent).join(' | '));
  }, { what: 'the run log list', timeout: 30000 });
}

// Clicks the `button` (详情 or 导出) of the row whose label is `label`.
function clickRowButton(label, button) {
  return s.execute((l, b) => {
    const row = [...document.querySelectorAll('#page-logs table.list tbody tr')].find((r) => r.children[2].textContent === l);
    [...row.querySelectorAll('button')].find((x) => x.textContent === b).click();
  }, label, button);
}

// The detail the page shows for the row labelled `label`, as JSON.
async function shownDetail(label) {
  await s.execute(() => { const d = document.querySelector('#page-logs pre.detail'); d.hidden = true; d.textContent = ''; });
  await clickRowButton(label, '详情');
  return JSON.parse(await s.waitFor(() => {
    const d = document.querySelector('#page-logs pre.detail');
    return !d.hidden && d.textContent;
  }, { what: 'the entry detail', timeout: 30000 }));
}

// What a report holds, as the page's model keeps it: the segments with findings and how many.
const findingsOf = (report) => ({ mids: [...new Set(report.findings.map((f) => f.mid))].sort(), count: report.findings.length });

before(async () => {
  if (missing) return;
  home = makeHome('linvo-restart-');
  env = homeEnv(home, 'http://127.0.0.1:9');
  await start();
});

after(async () => {
  if (s) await s.close();
  if (driver) driver.stop();
  removeHome(home);
});

// The run log's line of the entry labelled `label` (or the first line `label` accepts), once the
// store has written it whole (it writes after the command has answered).
function loggedLine(label, what = label) {
  const wanted = typeof label === 'function' ? label : (l) => l.includes(`"label":"${label}"`);
  return until(() => {
    const files = readdirSync(join(home, 'data'), { recursive: true }).filter((n) => n.endsWith('run-logs.jsonl'));
    assert.ok(files.length <= 1, files.join(' | '));
    if (!files.length) return null;
    const text = readFileSync(join(home, 'data', files[0]), 'utf8');
    return text.split('\n').slice(0, -1).find(wanted);
  }, `the entry "${what}" written to the run log`);
}

// Presses Ctrl+S and returns once the save writes: its own temporary file is made (the pristine
// copy that the first save takes before has one too). The folder is watched for it, so that even a
// short write is seen.
async function saveUntilWriting() {
  let watcher;
  const writing = new Promise((resolve) => {
    watcher = watch(join(home, 'docs'), (kind, name) => { if (name && name.startsWith('.linvo-save-')) resolve(true); });
  });
  try {
    await clearShown(s, 'work-msg');
    await s.press('s', { ctrl: true });
    assert.ok(await Promise.race([writing, sleep(30000, false, { ref: false })]), 'the save started writing');
  } finally {
    watcher.close();
  }
}

const units = 1500;
const checkLabel = `机械校验 ${units} 段`;
let checkFindings; // the mids the check found something in, as the page received them
let listedBefore; // the run log's rows before the window closed

test('a check whose run-log entry is large shows its findings in the detail and the export', { skip: missing || false }, async () => {
  const doc = join(home, 'docs', 'check.sdlxliff');
  // Each target lacks its source's number: every segment has a finding.
  writeFileSync(doc, repeatedDocument(units, { target: () => 'The base has a threaded hole.' }));
  await openDoc(doc);
  await s.click('#check');
  await s.waitFor(() => /错误 \d+/.test(document.getElementById('report-msg').textContent), { what: 'the check report', timeout: 60000 });
  checkFindings = await s.execute(() => {
    const found = window.linvoWorkbench.model.findings;
    return { mids: [...found.keys()].sort(), count: [...found.values()].reduce((n, f) => n + f.length, 0) };
  });
  assert.ok(checkFindings.mids.length >= units, `findings on ${checkFindings.mids.length} segments`);

  // The entry's line in the file is large: the log keeps it compressed and reads it back to show it.
  // The store writes it after the check has answered: the test waits for the whole line.
  const line = await loggedLine(checkLabel);
  assert.ok(Buffer.byteLength(line) >= 64 * 1024, `the entry's line is ${Buffer.byteLength(line)} bytes`);

  const listed = await listedLogs();
  assert.ok(listed.some((r) => r.includes(checkLabel)), listed.join('\n'));
  const detail = await shownDetail(checkLabel);
  assert.deepEqual(findingsOf(detail.payload.report), checkFindings);
  assert.equal(detail.payload.seg_count, units, JSON.stringify(detail).slice(0, 600));

  const exported = join(home, 'docs', 'run-log-export.json');
  await s.invoke('plugin:automation|answer_dialog', { path: exported });
  await clickRowButton(checkLabel, '导出');
  await s.waitFor((p) => document.querySelector('#page-logs .card > .msg').textContent.includes('已导出到 ' + p),
    { what: 'the export', timeout: 30000 }, exported);
  const entries = JSON.parse(readFileSync(exported, 'utf8'));
  const list = Array.isArray(entries) ? entries : entries.entries || [entries];
  const entry = list.find((e) => e.label === checkLabel);
  assert.ok(entry, readFileSync(exported, 'utf8').slice(0, 400));
  assert.deepEqual(findingsOf(entry.payload.report), checkFindings);

  // A small check beside it, whose entry is kept as it is.
  const small = join(home, 'docs', 'small.sdlxliff');
  writeFileSync(small, readFileSync(fixture));
  await openDoc(small);
  await s.click('#check');
  await s.waitFor(() => /错误 \d+/.test(document.getElementById('report-msg').textContent), { what: 'the small check report', timeout: 60000 });
  // The next start reads it back from the file: it must be there before the window closes.
  await loggedLine((l) => /"label":"机械校验 \d+ 段"/.test(l) && !l.includes(`"label":"${checkLabel}"`), 'the small check');
  listedBefore = await listedLogs();
  assert.ok(listedBefore.some((r) => /机械校验 \d+ 段/.test(r) && !r.includes(checkLabel)), listedBefore.join('\n'));
});

test('an edit made during a save keeps its draft, which names the file the save wrote', { skip: missing || false }, async () => {
  const doc = join(home, 'docs', 'during.sdlxliff');
  writeFileSync(doc, repeatedDocument(4000, { repeat: 20, target: (i) => `The base has threaded hole ${i}.` }));
  await openDoc(doc);
  await s.execute(() => window.linvoWorkbench.model.setTarget('10', 'Saved with the file', 'Translated'));
  await saveUntilWriting();
  await s.execute(() => window.linvoWorkbench.model.setTarget('20', 'Typed during the save', 'Translated'));
  await s.waitFor(() => !document.getElementById('save').disabled && document.getElementById('work-msg').textContent === '已保存。',
    { what: 'the save', timeout: 60000 });
  // A draft may have been written during the save too, naming the file as it was then; the one
  // written after it must name the file the save wrote.
  const written = (await s.invoke('file_fingerprint', { path: doc })).value;
  const draft = await until(async () => {
    const d = (await s.invoke('load_draft', { path: doc })).value;
    return d && d.fingerprint === written ? d : null;
  }, `a draft naming the written file ${written}`);
  // (A confirmed level is drafted under a key of its own beside the segment's text.)
  assert.deepEqual(draft.drafts.map((e) => e.mid).filter((mid) => !mid.startsWith('\x01')), ['20']);
  // Saved again, so that the next document opens without asking about this one's edits.
  await s.press('s', { ctrl: true });
  await until(async () => (await s.invoke('load_draft', { path: doc })).value === null, 'the draft cleared by the second save');
  await s.waitFor(() => !document.getElementById('save').disabled, { what: 'the second save', timeout: 60000 });
});

test('closing the window during a save of a large document lets the write end first', { skip: missing || false }, async () => {
  const doc = join(home, 'docs', 'large.sdlxliff');
  writeFileSync(doc, repeatedDocument(4000, { repeat: 20, target: (i) => `The base has threaded hole ${i}.` }));
  await openDoc(doc);
  const edited = 'Edited before the window closed 测试';
  await s.execute((t) => window.linvoWorkbench.model.setTarget('2000', t, 'Translated'), edited);
  const pid = programPid(driver, app);
  assert.ok(pid, 'the program is found');
  const temporary = () => readdirSync(join(home, 'docs')).filter((n) => n.endsWith('.tmp'));
  await saveUntilWriting();
  // The page's own close; its answer may be lost with the window.
  await s.execute(() => { setTimeout(() => window.close(), 0); }).catch(() => {});
  await until(() => processEnded(pid), 'the program to end');
  // The session has lost its browser.
  await s.close(2000);
  driver.stop();
  s = null;
  driver = null;

  assert.deepEqual(temporary(), []);
  const text = readFileSync(doc, 'utf8');
  assert.ok(text.includes(`<mrk mtype="seg" mid="2000">${edited}</mrk>`), text.match(/<target><mrk mtype="seg" mid="2000">.*?<\/target>/)?.[0]);
  assert.ok(text.endsWith('</xliff>\n'), text.slice(-200));
  // An XML reader of its own reads the whole file: xmllint, or Python's where it is missing.
  let reader = spawnSync('xmllint', ['--noout', doc], { encoding: 'utf8' });
  if (reader.error) {
    reader = spawnSync('python3', ['-c', 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])', doc], { encoding: 'utf8' });
  }
  assert.ifError(reader.error);
  assert.equal(reader.status, 0, reader.stderr);
});

test('the run log after a restart lists the entries listed before, the large one with its findings', { skip: missing || false }, async () => {
  if (s) {
    // The step before did not end the program: start afresh all the same.
    await stopWindow({ driver, s });
  }
  await start();
  const listed = await listedLogs();
  assert.ok(listedBefore && listedBefore.length > 0);
  for (const row of listedBefore) assert.ok(listed.includes(row), `${row}\nmissing from\n${listed.join('\n')}`);
  // The page's filter: the checks alone, then the one whose label is searched for.
  const filtered = (f) => s.execute((x) => {
    const set = (id, v, ev) => { const e = document.getElementById(id); e.value = v; e.dispatchEvent(new Event(ev)); };
    set('log-kind', x.kind, 'change');
    set('log-search', x.text, 'input');
    const shown = [...document.querySelectorAll('#page-logs table.list tbody tr')].filter((r) => !r.hidden);
    return { labels: shown.map((r) => r.children[2].textContent), said: document.getElementById('log-shown').textContent };
  }, f);
  const checks = await filtered({ kind: 'mechanical', text: '' });
  assert.ok(checks.labels.length >= 2 && checks.labels.every((l) => /^机械校验 \d+ 段$/.test(l)), JSON.stringify(checks));
  assert.equal(checks.said, `显示 ${checks.labels.length} / ${listed.length} 条`);
  const one = await filtered({ kind: '', text: checkLabel.toUpperCase() });
  assert.deepEqual(one, { labels: [checkLabel], said: `显示 1 / ${listed.length} 条` });
  assert.equal((await filtered({ kind: '', text: '' })).labels.length, listed.length);
  const detail = await shownDetail(checkLabel);
  assert.deepEqual(findingsOf(detail.payload.report), checkFindings);
});

// A settings file the translator broke by hand (a comma too many) holds every choice made so far:
// a start, an open and a save on the engines page leave it as it is, and the page says why.
test('an unreadable settings file is not written over by a start, an open or a save, and the engines page says what to do', { skip: missing || false }, async () => {
  // The program before ends first: it could write its settings over the broken file.
  if (s) await stopWindow({ driver, s });
  const file = join(home, 'data', 'com.linvo.translation', 'settings.json');
  const broken = '{"ui": {"engine": {"kind": "acp", "command": "my-agent"}, "batchSize": 7,}}';
  writeFileSync(file, broken);
  await start();
  const doc = join(home, 'docs', 'settings-kept.sdlxliff');
  writeFileSync(doc, readFileSync(fixture));
  await openDoc(doc);
  await s.click('#tabs button[data-page="engines"]');
  const said = await s.waitFor(() => { const m = document.getElementById('engine-msg'); return m && !m.hidden && m.textContent; }, { what: 'the engines page' });
  // Drawn before any change: the settings are not used, and changes will not be saved.
  assert.equal(said, '设置文件 settings.json 无法使用(读取失败或不是有效的 JSON):本次运行不使用其中的设置(引擎、所选的库和各项要求都按未设置处理),为免覆盖它,此后的更改也不会保存。请修正或删除该文件(在程序的数据文件夹中)后重新启动程序。');
  const unreadable = '设置文件 settings.json 无法使用(读取失败或不是有效的 JSON),为免覆盖其中的设置,本次更改未保存。请修正或删除该文件(在程序的数据文件夹中)后重新启动程序。';
  await s.execute(() => { document.getElementById('engine-msg').hidden = true; });
  await s.click('#engine-save');
  const refused = await s.waitFor(() => { const m = document.getElementById('engine-msg'); return !m.hidden && m.textContent; }, { what: 'the save answered' });
  assert.equal(refused, unreadable);
  assert.equal(readFileSync(file, 'utf8'), broken);
});
