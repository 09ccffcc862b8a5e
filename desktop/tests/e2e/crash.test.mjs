// The program killed outright (as a crash or a power cut of the program would end it), or ended by
// a termination signal, in the middle of a translator's work on a real file, then started again on
// the same data folder: the confirmed work typed before comes back, the batches a translation had received come back and the
// translation goes on, a batch cut off by a termination signal is in the run log, and a save cut
// short leaves the file whole as it was; a memory rebuild cut short leaves the memory as it was
// and says the file it was reading is not in it.
// Needs: LINVO_APP and LINVO_REALWORLD_DIR (skips without them).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, existsSync, readdirSync, utimesSync, watch } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { spawnSync } from 'node:child_process';
import { makeHome, homeEnv, removeHome } from './home.mjs';
import { fakeCloud, signIn } from './fake_cloud.mjs';
import { openDocument, editSegment, answerConfirms, snapshot, startWindow, programPid, processEnded, until, chineseDocument } from './steps.mjs';
import { Keys } from './webdriver.mjs';

const app = process.env.LINVO_APP;
const realworld = process.env.LINVO_REALWORLD_DIR;
const realDoc = realworld && join(realworld, 'Configuring_Spelling_Checker.doc.sdlxliff');
const missing = !app ? 'LINVO_APP is not set' : !realDoc || !existsSync(realDoc) ? 'the real-world files are absent' : '';

let driver;
let s;
let home;
let env;
let cloud;
// The cloud answers this many translation batches; later ones are held unanswered (the batch
// under way when the program is killed), and `held` counts them.
let answered = Infinity;
let held = 0;
let translateCalls = 0;

function jobRoutes(req, body, reply) {
  if (req.method !== 'POST' || req.url !== '/v1/linvo/translate') return false;
  translateCalls++;
  if (translateCalls > answered) { held++; return true; }
  const user = body.messages.find((m) => m.role === 'user').content;
  const batch = JSON.parse(user.slice(user.lastIndexOf('\n[') + 1));
  reply(200, { content: JSON.stringify(Object.fromEntries(batch.map((x) => [x.mid, `FR(${x.src})`]))) });
  return true;
}

async function start() {
  ({ driver, s } = await startWindow(app, env));
}

// Kills the program outright and lets its driver go; the next start() opens a new window.
async function kill(pid = programPid(driver, app)) {
  await endBy('SIGKILL', pid, 20000);
}

// Ends the program by `signal` and lets its driver go, once the process has ended.
async function endBy(signal, pid, limit) {
  assert.ok(pid, 'the program is found');
  try { process.kill(pid, signal); } catch { /* ended already */ }
  await until(() => processEnded(pid), 'the program to end', limit);
  await s.close(2000);
  driver.stop();
  s = null;
  driver = null;
}

function xmlComplaint(path) {
  const r = spawnSync('xmllint', ['--noout', path], { encoding: 'utf8' });
  if (r.error) return null;
  return r.status === 0 ? '' : r.stderr;
}

// The temporary files in `dir` whose names `re` matches, made to look left by a crash some minutes
// ago (the program leaves a file written a moment ago alone: its writer may be another instance).
function leftovers(dir, re) {
  const found = readdirSync(dir).filter((n) => re.test(n));
  const then = new Date(Date.now() - 5 * 60 * 1000);
  for (const n of found) utimesSync(join(dir, n), then, then);
  return found;
}

before(async () => {
  if (missing) return;
  cloud = await fakeCloud(jobRoutes);
  home = makeHome('linvo-crash-');
  env = homeEnv(home, cloud.url);
  await start();
});

after(async () => {
  if (s) await s.close();
  if (driver) driver.stop();
  if (cloud) {
    cloud.server.closeAllConnections();
    cloud.server.close();
  }
  removeHome(home);
});

// The segments of the open document: [mid, target, confirmation level].
const targets = () => s.execute(() => { const m = window.linvoWorkbench.model; return m.segments.map((x) => [x.mid, m.target(x), m.conf(x)]); });

// Waits until the page has written a draft after the call `fn` (counted by the page).
async function draftAfter(fn) {
  const n = await s.execute(() => window.linvoWorkbench.draftsWritten || 0);
  await fn();
  await until(async () => (await s.execute(() => window.linvoWorkbench.draftsWritten || 0)) > n, 'a draft written');
}

// Opens `doc` in the new window and restores the draft it offers; answers the offer's text.
async function openAndRestore(doc) {
  await openDocument(s, doc);
  const offer = await s.waitFor(() => { const o = document.getElementById('draft-offer'); return !o.hidden && o.textContent.trim(); }, { what: 'the draft offer' });
  // Clicked where it is, not at a point: the open may still scroll the page under a pointer.
  await s.execute(() => document.getElementById('draft-restore').click());
  await s.waitFor(() => /^已恢复/.test(document.getElementById('work-msg').textContent), { what: 'the draft restored' });
  return offer;
}

test('killed in the middle of an edit: the confirmed segment and the text being typed come back', { skip: missing || false }, async () => {
  // The real file with its first segment a draft, so that its confirmation is work to lose.
  const doc = join(home, 'docs', 'edit.sdlxliff');
  const original = readFileSync(realDoc, 'utf8').replace('<sdl:seg id="1" conf="Translated"', '<sdl:seg id="1" conf="Draft"');
  writeFileSync(doc, original);
  await openDocument(s, doc);
  const mids = await s.execute(() => window.linvoWorkbench.model.segments.filter((x) => !window.linvoWorkbench.model.locked(x)).map((x) => x.mid));
  assert.equal(mids[0], '1');
  await editSegment(s, mids[0]);
  await s.type('#editor-tgt', ' confirmée');
  await draftAfter(() => s.press(Keys.enter, { ctrl: true }));
  await editSegment(s, mids[1]);
  await draftAfter(() => s.type('#editor-tgt', ' en cours'));
  const before = await targets();
  await kill();
  assert.equal(readFileSync(doc, 'utf8'), original, 'the file is untouched');
  await start();
  assert.match(await openAndRestore(doc), /发现 2 条未保存的译文/);
  // The typed text is restored as the segment's target, the editor being closed.
  const want = structuredClone(before);
  want[1][1] += ' en cours';
  assert.deepEqual([want[0][1].endsWith(' confirmée'), want[0][2]], [true, 'Translated']);
  assert.deepEqual(await targets(), want);
});

// A termination signal (the session ending, Ctrl+C in the terminal that started it) ends the
// program as its close button does: the text typed a moment before, not yet drafted, is written
// before it ends, and comes back at the next start.
test('ended by a termination signal while typing: the text typed just before comes back', { skip: missing || false }, async () => {
  const doc = join(home, 'docs', 'signal.sdlxliff');
  const original = readFileSync(realDoc, 'utf8');
  writeFileSync(doc, original);
  // The document of the step before holds restored edits: opening another one asks first.
  await answerConfirms(s, true);
  await openDocument(s, doc);
  const mid = await s.execute(() => window.linvoWorkbench.model.segments.find((x) => !window.linvoWorkbench.model.locked(x)).mid);
  await editSegment(s, mid);
  const before = await targets();
  const pid = programPid(driver, app);
  assert.ok(pid, 'the program is found');
  // The signal comes while the last typing is not drafted yet; on a machine slow enough for the
  // typing's own draft to come first, the translator types on, which starts its wait again.
  const drafts = () => s.execute(() => window.linvoWorkbench.draftsWritten || 0);
  let typed = '';
  for (let tries = 0; ; tries++) {
    const drafted = await drafts();
    await s.type('#editor-tgt', ' signalée');
    typed += ' signalée';
    if ((await drafts()) === drafted) break;
    assert.ok(tries < 5, 'every typing was drafted before the signal could come');
  }
  await endBy('SIGTERM', pid, 30000);
  assert.equal(readFileSync(doc, 'utf8'), original, 'the file is untouched');
  await start();
  assert.match(await openAndRestore(doc), /发现 1 条未保存的译文/);
  const want = structuredClone(before);
  const i = want.findIndex((x) => x[0] === mid);
  want[i][1] += typed;
  assert.deepEqual(await targets(), want);
});

test('killed while a translation batch waits on the cloud: the batches received before come back, and the batch goes on', { skip: missing || false }, async () => {
  await signIn(s);
  await s.click('#tabs button[data-page="engines"]');
  await s.waitFor(() => document.getElementById('page-engines').dataset.drawn === 'true', { what: 'the engine form' });
  await s.execute(() => {
    const k = document.getElementById('engine-kind');
    k.value = 'cloud';
    k.dispatchEvent(new Event('change'));
    const size = document.getElementById('engine-batch');
    size.value = '3';
  });
  await s.click('#engine-save');
  await s.waitFor(() => document.getElementById('engine-msg').textContent === '已保存。', { what: 'the engine saved' });
  const doc = join(home, 'docs', 'batch.sdlxliff');
  writeFileSync(doc, readFileSync(realDoc));
  // The document of the step before holds restored edits: opening another one asks first.
  await answerConfirms(s, true);
  await openDocument(s, doc);
  await s.execute(() => { document.getElementById('job-scope').value = 'all'; });
  answered = translateCalls + 2;
  const drafted = await s.execute(() => window.linvoWorkbench.draftsWritten || 0);
  await s.click('#translate');
  await until(() => held > 0, 'the third batch sent', 30000);
  // Both batches received are shown, and a draft holding them is written, before the job ends.
  await s.waitFor((n) => (window.linvoWorkbench.draftsWritten || 0) > n, { what: 'the received batches drafted' }, drafted);
  const received = (await targets()).filter(([, tgt]) => /^FR\(/.test(tgt));
  assert.ok(received.length >= 6, JSON.stringify(received));
  // Another document asked for while the job waits: the open would stop the job first (its
  // translations would otherwise land in a document no longer shown), and asks. Answered no, the
  // job goes on over its own document, and no second job can start beside it.
  const other = join(home, 'docs', 'other.sdlxliff');
  writeFileSync(other, readFileSync(realDoc));
  await answerConfirms(s, false);
  await s.invoke('plugin:automation|answer_dialog', { path: other });
  await s.click('#open');
  await s.waitFor(() => window.__asked.length === 1, { what: 'the question before the open' });
  assert.match(await s.execute(() => window.__asked[0]), /^正在翻译 batch\.sdlxliff:打开另一个文件将立即停止这次翻译/);
  assert.equal(await s.execute(() => window.linvoWorkbench.model.path), doc);
  assert.deepEqual(await s.execute(() => ['translate', 'review', 'check'].map((b) => document.getElementById(b).disabled)), [true, true, false]);
  assert.equal(await s.execute(() => document.getElementById('job').hidden), false);
  await kill();
  answered = Infinity;
  await start();
  await openAndRestore(doc);
  const after = await targets();
  for (const [mid, tgt] of received) assert.deepEqual(after.find((x) => x[0] === mid).slice(0, 2), [mid, tgt]);
  await snapshot(s, 'crash-batch-restored');

  // The batch goes on in the new window over the same scope: every segment is sent again (the
  // question before overwriting is answered yes) and every one ends translated, the restored ones
  // as they came back.
  const sentBefore = translateCalls;
  await answerConfirms(s, true);
  await s.execute(() => { document.getElementById('job-scope').value = 'all'; document.getElementById('work-msg').hidden = true; });
  await s.click('#translate');
  const said = await s.waitFor(() => {
    const m = document.getElementById('work-msg');
    return !m.hidden && /^翻译/.test(m.textContent) && document.getElementById('job').hidden && m.textContent;
  }, { what: 'the batch gone on', timeout: 60000 });
  assert.match(said, /^翻译完成:/);
  assert.ok(translateCalls > sentBefore, 'the batch was sent');
  const done = await targets();
  for (const [mid, tgt] of received) assert.equal(done.find((x) => x[0] === mid)[1], tgt, `segment ${mid}`);
  for (const [mid, tgt] of done) assert.match(tgt, /^FR\(/, `segment ${mid} translated`);
});

// The window's close (here by a termination signal, which ends the program as the close button
// does) while a translation batch waits on the cloud: the batch cut off is in the run log, beside
// the one received before it, and the next start lists it as a failed call. The engine is the
// cloud of the step before.
test('ended by a termination signal while a translation batch waits: the run log keeps the batch cut off', { skip: missing || false }, async () => {
  const logFile = join(home, 'data', 'com.linvo.translation', 'run-logs.jsonl');
  const lines = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8').split('\n').filter((l) => l.trim()) : []);
  const doc = join(home, 'docs', 'cut.sdlxliff');
  writeFileSync(doc, readFileSync(realDoc));
  await answerConfirms(s, true);
  await openDocument(s, doc);
  await s.execute(() => { document.getElementById('job-scope').value = 'all'; });
  const before = lines().length;
  const heldBefore = held;
  answered = translateCalls + 1;
  await s.click('#translate');
  await until(() => held > heldBefore, 'the second batch sent', 30000);
  await endBy('SIGTERM', programPid(driver, app), 30000);
  answered = Infinity;
  const added = lines().slice(before).map((l) => JSON.parse(l)).filter((e) => e.kind === 'translate');
  // Started again first, so that the steps after this one have their window whatever it finds.
  await start();

  assert.equal(added.length, 2, JSON.stringify(added));
  const [received, cutOff] = added;
  assert.equal(cutOff.runId, received.runId, 'one job');
  assert.equal(received.ok, true);
  assert.equal(cutOff.ok, false);
  assert.ok(cutOff.error, 'the failure is said');
  const listed = await s.invoke('get_run_logs');
  assert.ok(listed.value, JSON.stringify(listed));
  const shown = listed.value.find((e) => e.id === cutOff.id);
  assert.ok(shown, 'the batch cut off is listed');
  assert.deepEqual([shown.ok, shown.error], [false, cutOff.error]);
});

// A translation whose texts take the draft past the program's bound: nothing but a save keeps
// them then, and the page says so as the job starts, not first when a batch's draft is refused.
// The drafts the program would refuse again are not made and sent; the closing word says the
// draft was not kept, and so does the question before another file is opened. The engine is the
// cloud of the steps before.
test('a translation past the draft\'s bound says as it starts that only a save keeps it, and sends no draft the program would refuse again', { skip: missing || false }, async () => {
  const doc = join(home, 'docs', 'beyond.sdlxliff');
  // About 8 KB of source a segment: the translations pass 5 MiB of draft at about two thirds.
  chineseDocument(doc, Array.from({ length: 1000 }, (_, i) => [`第${i + 1}项` + '权利要求所述的组合物'.repeat(280), '']));
  await answerConfirms(s, true);
  await openDocument(s, doc, { timeout: 60000 });
  await s.execute(() => { document.getElementById('work-msg').hidden = true; });
  await s.click('#translate');
  const early = await s.waitFor(() => {
    const m = document.getElementById('work-msg');
    return !m.hidden && !document.getElementById('job').hidden && m.textContent;
  }, { what: 'the word as the job starts' });
  assert.match(early, /草稿预计约 \d+\.\d MB,超过草稿上限 5\.0 MB,草稿将无法保存/);
  const said = await s.waitFor(() => {
    const m = document.getElementById('work-msg');
    return !m.hidden && /^翻译/.test(m.textContent) && document.getElementById('job').hidden && m.textContent;
  }, { what: 'the closing word', timeout: 120000 });
  assert.match(said, /^翻译完成:写入 1000 条译文/);
  assert.match(said, /草稿未能保存/);
  assert.match(said, /草稿超尺寸上限\(\d+ > 5242880 字节\)/);
  const counts = await s.execute(() => [window.linvoWorkbench.draftsWritten || 0, window.linvoWorkbench.draftsHeldBack || 0]);
  assert.ok(counts[1] > 0, `drafts held back: ${counts}`);
  // Nothing on disk holds the job's last translations: the draft beside the file is one written
  // before the bound, if any.
  const side = doc + '.draft.json';
  if (existsSync(side)) assert.ok(readFileSync(side).length <= 5242880);
  await answerConfirms(s, false);
  await s.invoke('plugin:automation|answer_dialog', { path: realDoc });
  await s.click('#open');
  await s.waitFor(() => window.__asked.length === 1, { what: 'the question before the open' });
  assert.match(await s.execute(() => window.__asked[0]), /beyond\.sdlxliff 的草稿未能保存.*打开另一个文件后,它未保存的修改和译文都不会保留/);
  assert.equal(await s.execute(() => window.linvoWorkbench.model.path), doc);
});

// The real file with its body repeated `copies` times, each copy's segments and units renamed,
// so that a save takes long enough to be cut short.
function enlarged(copies) {
  const text = readFileSync(realDoc, 'utf8');
  const from = text.indexOf('<body>') + '<body>'.length;
  const to = text.lastIndexOf('</body>');
  const body = text.slice(from, to);
  const parts = [];
  for (let i = 0; i < copies; i++) {
    parts.push(body.replace(/ mid="(\d+)"/g, (_, n) => ` mid="${i * 100 + Number(n)}"`)
      .replace(/<sdl:seg id="(\d+)"/g, (_, n) => `<sdl:seg id="${i * 100 + Number(n)}"`)
      .replace(/<trans-unit id="([^"]+)"/g, (_, id) => `<trans-unit id="${id}-${i}"`));
  }
  return text.slice(0, from) + parts.join('') + text.slice(to);
}

test('killed in the middle of a save: the file is whole, and the confirmed edit is in it or in the draft', { skip: missing || false }, async () => {
  const doc = join(home, 'docs', 'large.sdlxliff');
  const original = enlarged(1500);
  writeFileSync(doc, original);
  await answerConfirms(s, true);
  await openDocument(s, doc, { timeout: 60000 });
  const mid = '14005';
  await editSegment(s, mid);
  await s.execute(() => { const box = document.getElementById('editor-tgt'); box.textContent = ''; box.dispatchEvent(new InputEvent('input')); });
  await s.type('#editor-tgt', 'Sauvegarde interrompue 中断');
  const edited = await s.execute(() => document.getElementById('editor-tgt').textContent);
  await draftAfter(() => s.press(Keys.enter, { ctrl: true }));
  let watcher;
  const writing = new Promise((resolve) => {
    watcher = watch(join(home, 'docs'), (kind, name) => { if (name && name.startsWith('.linvo-save-')) resolve(true); });
  });
  const pid = programPid(driver, app);
  await s.press('s', { ctrl: true });
  assert.ok(await Promise.race([writing, sleep(60000, false, { ref: false })]), 'the save started writing');
  watcher.close();
  process.kill(pid, 'SIGKILL');
  await kill(pid);

  const text = readFileSync(doc, 'utf8');
  const complaint = xmlComplaint(doc);
  assert.equal(complaint ?? '', '', complaint);
  const saved = text.includes(`<mrk mtype="seg" mid="${mid}">${edited}</mrk>`);
  if (!saved) assert.equal(text, original, 'a save cut short leaves the file as it was');
  console.log(`the save was ${saved ? 'done' : 'cut short'}; left in the folder: ${readdirSync(join(home, 'docs')).join(' ')}`);
  const left = leftovers(join(home, 'docs'), /^\.(linvo-[a-z]+-|draft-).*\.tmp$/);
  await start();
  await openDocument(s, doc, { timeout: 60000 });
  // What the save cut short left beside the document (as large as it) goes once it is opened again.
  assert.deepEqual(left.filter((n) => existsSync(join(home, 'docs', n))), []);
  if (!saved) {
    await s.waitFor(() => !document.getElementById('draft-offer').hidden, { what: 'the draft offer' });
    // Clicked where it is, not at a point: the open may still scroll the page under a pointer.
    await s.execute(() => document.getElementById('draft-restore').click());
    await s.waitFor(() => /^已恢复/.test(document.getElementById('work-msg').textContent), { what: 'the draft restored' });
  }
  assert.equal(await s.execute((m) => window.linvoWorkbench.model.target(window.linvoWorkbench.model.segments[window.linvoWorkbench.model.index.get(m)]), mid), edited);
});

// A file of `n` locked, distinct segments, a memory's source.
function lockedDocument(path, n, tag) {
  const unit = (i) => `<trans-unit id="u${i}"><source>Layer ${tag} ${i} is formed.</source><seg-source><mrk mtype="seg" mid="${i}">Layer ${tag} ${i} is formed.</mrk></seg-source>` +
    `<target><mrk mtype="seg" mid="${i}">Couche ${tag} ${i} formée.</mrk></target><sdl:seg-defs><sdl:seg locked="true" id="${i}"/></sdl:seg-defs></trans-unit>\n`;
  writeFileSync(path, '<?xml version="1.0" encoding="utf-8"?>\n<xliff xmlns:sdl="http://sdl.com/FileTypes/SdlXliff/1.0" xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2" sdl:version="1.0">\n' +
    '<file original="m.docx" datatype="x-sdlfilterframework2" source-language="en-US" target-language="fr-FR"><body>\n' +
    Array.from({ length: n }, (_, i) => unit(i + 1)).join('') + '</body></file></xliff>\n');
}

// Registers `path` for en-US → fr-FR through the memory page's form, which rebuilds at once.
async function registerSource(path) {
  await s.click('#tabs button[data-page="memory"]');
  // The page's drawing ended first, so that the form filled in is the one the page keeps.
  await s.waitFor(() => document.getElementById('page-memory').dataset.drawn === 'true' && document.getElementById('tm-register'), { what: 'the sources form' });
  await s.execute((p) => {
    document.getElementById('tm-source-path').value = p;
    document.getElementById('tm-source-lang').value = 'en-US';
    document.getElementById('tm-target-lang').value = 'fr-FR';
    document.getElementById('tm-source-msg').hidden = true;
  }, path);
  await answerConfirms(s, true);
  await s.click('#tm-register');
}

test('killed in the middle of a memory rebuild: the memory opens as it was or as rebuilt, and says what it lacks', { skip: missing || false }, async () => {
  const first = join(home, 'docs', 'memory-a.sdlxliff');
  const large = join(home, 'docs', 'memory-b.sdlxliff');
  lockedDocument(first, 5, 'a');
  lockedDocument(large, 20000, 'b');
  await registerSource(first);
  await s.waitFor(() => { const m = document.getElementById('tm-source-msg'); return !m.hidden && /写入 5 条/.test(m.textContent); }, { what: 'the first rebuild' });
  await registerSource(large);
  // The preview reads the whole file before the rebuild starts: on a loaded machine that can take
  // a while. What the card says when it never comes tells a failure from a slow start.
  await s.waitFor(() => { const m = document.getElementById('tm-source-msg'); return !m.hidden && /^正在重建 en-US → fr-FR/.test(m.textContent); },
    { what: 'the rebuild under way', timeout: 120000 }).catch(async (err) => {
    const said = await s.execute(() => { const m = document.getElementById('tm-source-msg'); return `${m.hidden ? 'hidden' : 'shown'}: ${m.textContent}`; });
    throw new Error(`${err.message}; the card says ${said}`);
  });
  await kill();

  await start();
  await s.click('#tabs button[data-page="memory"]');
  const row = await s.waitFor(() => { const r = [...document.querySelectorAll('#page-memory tr')].find((tr) => tr.textContent.startsWith('en-US → fr-FR')); return r && r.children[1].textContent; },
    { what: 'the memory listed' });
  const { value: page } = await s.executeAsync(() => window.__LINVO__.invoke('tm_list_pairs',
    { sourceLang: 'en-US', targetLang: 'fr-FR', query: null, sourceFile: null, limit: 200, offset: 0, sortBy: 'createdSeq', sortDir: 'asc' }));
  // The notes come under the list once the page's drawing has ended.
  await s.waitFor(() => document.getElementById('page-memory').dataset.drawn === 'true', { what: 'the memory page drawn' });
  const note = await s.execute(() => { const n = document.querySelector('#page-memory .tm-unlinked'); return n ? n.textContent : ''; });
  await snapshot(s, 'crash-memory-rebuild');
  console.log(`the rebuild was ${row === '5' ? 'cut short' : 'done'}`);
  if (row === '5') {
    // Rolled back whole: the pairs from before, and the word that the new file is not in them.
    assert.equal(page.total, 5);
    assert.deepEqual(page.items.map((it) => it.srcRaw), [1, 2, 3, 4, 5].map((i) => `Layer a ${i} is formed.`));
    assert.match(note, /^en-US → fr-FR:登记的 2 个来源文件中有 1 个在记忆中没有条目。.*上次重建没有完成/);
  } else {
    assert.equal(row, '20005');
    assert.equal(page.total, 20005);
    assert.equal(note, '');
  }
});

const dataDir = () => join(home, 'data', 'com.linvo.translation');

// Resolves true once a file whose name starts with `prefix` appears in `dir` (false after a minute,
// which only a broken program takes); `stop` ends the watch.
function fileAppears(dir, prefix) {
  let watcher;
  const seen = new Promise((resolve) => {
    watcher = watch(dir, (kind, name) => { if (name && name.startsWith(prefix)) resolve(true); });
  });
  return { seen: Promise.race([seen, sleep(60000, false, { ref: false })]), stop: () => watcher.close() };
}

// Kills the program as soon as a file starting with `prefix` appears in `dir` after `act`.
async function killWhenWriting(dir, prefix, act) {
  const writing = fileAppears(dir, prefix);
  const pid = programPid(driver, app);
  await act();
  const seen = await writing.seen;
  writing.stop();
  assert.ok(seen, `a file ${prefix}… written in ${dir}`);
  process.kill(pid, 'SIGKILL');
  await kill(pid);
}

// A TMX of `n` Chinese → English units numbered from `from`.
function tmxFile(path, n, from = 1) {
  const tu = (i) => `<tu><tuv xml:lang="zh-CN"><seg>第${i}号术语</seg></tuv><tuv xml:lang="en-US"><seg>term number ${i}</seg></tuv></tu>\n`;
  writeFileSync(path, '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header creationtool="crash" creationtoolversion="1" ' +
    'datatype="plaintext" segtype="phrase" adminlang="en-US" srclang="zh-CN" o-tmf="none"/><body>\n' +
    Array.from({ length: n }, (_, k) => tu(from + k)).join('') + '</body></tmx>\n');
}

// The terms of termbase `id` as an independent reader finds them (a torn file throws).
const storedTerms = (id) => JSON.parse(readFileSync(join(dataDir(), 'assets', 'termbases', `${id}.json`), 'utf8')).terms;

test('killed in the middle of a TMX import into a termbase: the termbase holds the terms saved before, or all of them', { skip: missing || false }, async () => {
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.getElementById('page-libs').dataset.drawn === 'true' && document.querySelector('#page-libs .create-name'), { what: 'the libraries' });
  await s.execute(() => {
    document.querySelector('#page-libs .create-name').value = '断电术语';
    document.querySelector('#page-libs .create-source').value = 'zh-CN';
    document.querySelector('#page-libs .create-target').value = 'en-US';
  });
  await s.click('#page-libs .create-button');
  const id = await s.waitFor(() => document.getElementById('import-tmx') && document.querySelector('.lib-editor').dataset.id, { what: 'the termbase editor' });
  const small = join(home, 'docs', 'small.tmx');
  tmxFile(small, 3);
  await s.invoke('plugin:automation|answer_dialog', { path: small });
  await s.click('#import-tmx');
  await s.waitFor(() => /新增 3 条/.test(document.getElementById('import-msg').textContent), { what: 'the first import saved' });
  assert.equal(storedTerms(id).length, 3);

  const large = join(home, 'docs', 'large.tmx');
  const n = 5000;
  tmxFile(large, n, 4);
  await s.invoke('plugin:automation|answer_dialog', { path: large });
  await killWhenWriting(join(dataDir(), 'assets', 'termbases'), `${id}.json.tmp.`, () => s.click('#import-tmx'));

  const terms = storedTerms(id);
  assert.ok(terms.length === 3 || terms.length === 3 + n, `${terms.length} terms`);
  assert.deepEqual(terms.slice(0, 3).map((t) => [t.source, t.target]), [1, 2, 3].map((i) => [`第${i}号术语`, `term number ${i}`]));
  console.log(`the import's save was ${terms.length === 3 ? 'cut short' : 'done'}; left beside the termbase: ${readdirSync(join(dataDir(), 'assets', 'termbases')).join(' ')}`);
  const left = leftovers(join(dataDir(), 'assets', 'termbases'), /\.tmp$/);
  await start();
  assert.deepEqual(left.filter((n) => existsSync(join(dataDir(), 'assets', 'termbases', n))), [], 'the start takes away what the write left');
  await s.click('#tabs button[data-page="libs"]');
  const listed = await s.waitFor((x) => { const r = document.querySelector(`#page-libs tr[data-lib="${x}"]`); return r && r.querySelector('td.count').textContent; }, { what: 'the termbase listed' }, id);
  assert.equal(listed, String(terms.length));
});

test('killed while the settings are saved: the file is whole; a settings file that cannot be read is kept, and a save says why it does not go through', { skip: missing || false }, async () => {
  const file = join(dataDir(), 'settings.json');
  const before = JSON.parse(readFileSync(file, 'utf8'));
  await s.click('#tabs button[data-page="engines"]');
  await s.waitFor(() => document.getElementById('page-engines').dataset.drawn === 'true', { what: 'the engine form' });
  await s.execute(() => { document.getElementById('engine-batch').value = '7'; });
  await killWhenWriting(dataDir(), 'settings.json.tmp.', () => s.click('#engine-save'));
  const text = readFileSync(file, 'utf8');
  const after = JSON.parse(text);
  assert.ok([before.ui.batchSize, 7].includes(after.ui.batchSize), text);
  console.log(`the settings save was ${after.ui.batchSize === 7 ? 'done' : 'cut short'}`);
  const left = leftovers(dataDir(), /^settings\.json\.tmp\..*\.tmp$/);

  // The file torn (by the disk, or an older build that wrote it in place) where it held a key: the
  // page cannot read it, and must not start from nothing and save that over it.
  const torn = text.slice(0, text.lastIndexOf('}')) + ',"anthropicKey":"sk-ant-cut';
  writeFileSync(file, torn);
  await start();
  assert.deepEqual(left.filter((n) => existsSync(join(dataDir(), n))), [], 'the start takes away what the save left');
  await s.click('#tabs button[data-page="engines"]');
  await s.waitFor(() => document.getElementById('page-engines').dataset.drawn === 'true', { what: 'the engine form' });
  await s.execute(() => { document.getElementById('engine-msg').hidden = true; });
  await s.click('#engine-save');
  const said = await s.waitFor(() => { const m = document.getElementById('engine-msg'); return !m.hidden && m.textContent; }, { what: 'the save answered' });
  assert.match(said, /^设置文件 settings\.json 无法使用/);
  assert.equal(readFileSync(file, 'utf8'), torn, 'the file is kept byte for byte');
});
