// The program killed outright (as a crash or a power cut of the program would end it) in the
// middle of a translator's work on a real file, then started again on the same data folder: the
// confirmed work typed before comes back, the batches a translation had received come back and the
// translation goes on, and a save cut short leaves the file whole as it was; a memory rebuild cut
// short leaves the memory as it was and says the file it was reading is not in it.
// Needs: LINVO_APP and LINVO_REALWORLD_DIR (skips without them).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, existsSync, readdirSync, watch } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { spawnSync } from 'node:child_process';
import { makeHome, homeEnv, removeHome } from './home.mjs';
import { fakeCloud, signIn } from './fake_cloud.mjs';
import { openDocument, editSegment, answerConfirms, snapshot, startWindow, programPid, processEnded, until } from './steps.mjs';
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
  assert.ok(pid, 'the program is found');
  try { process.kill(pid, 'SIGKILL'); } catch { /* killed already */ }
  await until(() => processEnded(pid), 'the program to end', 20000);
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
  await s.click('#draft-restore');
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
  await s.press(Keys.enter, { ctrl: true });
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

test('killed while a translation batch waits on the cloud: the batches received before come back, and the batch goes on', { skip: missing || false }, async () => {
  await signIn(s);
  await s.click('#tabs button[data-page="engines"]');
  await s.waitFor(() => document.getElementById('page-engines').dataset.drawn === 'true', { what: 'the engine form' });
  await s.execute(() => {
    const k = document.getElementById('engine-kind');
    k.value = 'cloud';
    k.dispatchEvent(new Event('change'));
    const [, size] = document.querySelectorAll('#page-engines input[type=number]');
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
  // Another document opened while the job waits gets its buttons, but no second job: one would
  // take this job's place, and this job's translations would land in the document open at its end.
  const other = join(home, 'docs', 'other.sdlxliff');
  writeFileSync(other, readFileSync(realDoc));
  await openDocument(s, other);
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
  await start();
  await openDocument(s, doc, { timeout: 60000 });
  if (!saved) {
    await s.waitFor(() => !document.getElementById('draft-offer').hidden, { what: 'the draft offer' });
    await s.click('#draft-restore');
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
