// The translation memory's own screen walked by a translator, in the real window on the real
// files: a pair, a source file's pairs and a whole language pair deleted and the pair rebuilt,
// each with the counts the screen shows agreeing with what the memory stores, and a check that
// is stale, used or of another kind refused in words; two language pairs and documents counted
// once however often they are registered; the memory's offers on a segment of the real file,
// taken into the editor; and a memory file that cannot be read said in Chinese and left as it was.
// Needs: LINVO_APP and LINVO_REALWORLD_DIR (the walks skip without them).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, existsSync, renameSync, rmSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeHome, homeEnv, removeHome } from './home.mjs';
import { answerConfirms, editSegment, openDocument, snapshot, startWindow, stopWindow } from './steps.mjs';

const app = process.env.LINVO_APP;
const realworld = process.env.LINVO_REALWORLD_DIR;
const manual = realworld && join(realworld, 'Configuring_Spelling_Checker.doc.sdlxliff');
const tracked = realworld && join(realworld, 'ChangeTracking_Trados_1.sdlxliff');
const fixtures = join(dirname(fileURLToPath(import.meta.url)), '..', 'fixtures');
const missing = !app ? 'LINVO_APP is not set'
  : !manual || !existsSync(manual) || !existsSync(tracked) ? 'the real-world files are absent' : '';

let win = null;
let s = null;
let home = null;
const homes = [];
const logs = [];

// A window on a fresh data folder (or on the current one, `again`).
async function start({ again = false } = {}) {
  if (!again) {
    home = makeHome('linvo-memory-walk-');
    homes.push(home);
  }
  win = await startWindow(app, homeEnv(home, 'http://127.0.0.1:9'));
  s = win.s;
  await answerConfirms(s, true);
}

async function stop() {
  await stopWindow(win || {}, logs);
  win = null;
  s = null;
}

after(async () => {
  await stop();
  for (const h of homes) removeHome(h);
});

const memoryFile = () => join(home, 'data', 'com.linvo.translation', 'tm.sqlite');

// A copy of the real file `from` under `name` in the documents folder, every segment locked (the
// memory takes locked segments only), after `edit`.
function lockedCopy(from, name, edit = (t) => t) {
  const path = join(home, 'docs', name);
  writeFileSync(path, edit(readFileSync(from, 'utf8')).replace(/<sdl:seg id="/g, '<sdl:seg locked="true" id="'));
  return path;
}

async function memoryPage() {
  await s.click('#tabs button[data-page="memory"]');
  await s.waitFor(() => document.getElementById('page-memory').dataset.drawn === 'true' && document.getElementById('tm-register'),
    { what: 'the memory page' });
}

// Registers `path` for the language pair through the sources card and rebuilds: the closing word.
async function register(path, sourceLang, targetLang) {
  await memoryPage();
  await s.execute((p, a, b) => {
    document.getElementById('tm-source-path').value = p;
    document.getElementById('tm-source-lang').value = a;
    document.getElementById('tm-target-lang').value = b;
    document.getElementById('tm-source-msg').hidden = true;
  }, path, sourceLang, targetLang);
  await s.click('#tm-register');
  return s.waitFor(() => {
    const m = document.getElementById('tm-source-msg');
    return m && !m.hidden && !/^正在重建/.test(m.textContent) && m.textContent;
  }, { what: 'the rebuild', timeout: 60000 });
}

const stored = async (name, args = {}) => {
  const r = await s.invoke(name, args);
  assert.ok(!('rejected' in r), `${name}: ${r.rejected}`);
  return r.value;
};

// The memory card's total and language-pair rows once they are what the memory stores; a screen
// that never comes to agree fails with both.
async function countsAgree(what) {
  const total = (await stored('tm_stats')).count;
  const rows = (await stored('tm_language_pairs')).map((p) => `${p.sourceLang} → ${p.targetLang}|${p.pairCount}|${p.registeredSources}`);
  const want = JSON.stringify({ total, rows });
  const shown = () => s.execute(() => {
    const c = document.querySelector('#page-memory .card');
    return JSON.stringify({ total: Number((/共 (\d+) 条/.exec(c.textContent) || [])[1]),
      rows: [...c.querySelectorAll('tbody tr')].map((tr) => [...tr.children].slice(0, 3).map((td) => td.textContent).join('|')) });
  });
  for (const deadline = Date.now() + 30000; ;) {
    const now = await shown();
    if (now === want) return { total, rows };
    if (Date.now() > deadline) throw new Error(`${what}: the screen shows ${now}, the memory holds ${want}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Opens the card of the language pair `label` ("en-US → fr-FR") and waits for its rows and files.
async function viewPair(label) {
  await s.waitFor((l) => [...document.querySelectorAll('#page-memory .card tbody tr')].some((tr) => tr.firstChild.textContent === l),
    { what: `the row of ${label}` }, label);
  await s.execute((l) => [...[...document.querySelectorAll('#page-memory .card tbody tr')].find((tr) => tr.firstChild.textContent === l)
    .querySelectorAll('button')].find((b) => b.textContent === '查看').click(), label);
  await s.waitFor(() => document.querySelector('.pair-card .tm-rows').dataset.drawn === 'true' && document.querySelector('.pair-card h3 + table'), { what: 'the pair card' });
}

// The pair card's list total and its source files [[file, count]], once drawn.
const pairCard = () => s.execute(() => {
  const head = document.querySelector('.pair-card .tm-page');
  return { total: Number((/共 (\d+) 条/.exec(head ? head.textContent : '') || [])[1]),
    files: [...document.querySelectorAll('.pair-card h3 + table tbody tr')].map((tr) => [tr.children[0].textContent, Number(tr.children[1].textContent)]) };
});

const filesStored = async (src, tgt) => (await stored('tm_source_files', { sourceLang: src, targetLang: tgt })).map((f) => [f.sourceFile, f.count]);

// Clicks the card button `label` of the language pair row `pair`.
const clickPairButton = (pair, label) => s.execute((p, l) => [...[...document.querySelectorAll('#page-memory .card tbody tr')]
  .find((tr) => tr.firstChild.textContent === p).querySelectorAll('button')].find((b) => b.textContent === l).click(), pair, label);

// The memory card's message once it shows one other than `except`.
const cardMessage = (except = '') => s.waitFor((x) => {
  const m = document.querySelector('#page-memory .card .msg');
  return m && !m.hidden && m.textContent && !m.textContent.startsWith('正在') && m.textContent !== x && m.textContent;
}, { what: 'the memory card\'s message', timeout: 60000 }, except);

test('the memory screen deletes a pair, a file\'s pairs and a language pair and rebuilds it, each as stored; a stale, used or foreign check is refused in words',
  { skip: missing || false }, async () => {
    await start();
    const fr = ['en-US', 'fr-FR'];
    const first = lockedCopy(manual, 'manual.sdlxliff');
    const revised = lockedCopy(manual, 'manual-rev.sdlxliff', (t) => t.replace('Fermez la boîte de dialogue des ', 'Fermez la fenêtre des '));
    const japanese = lockedCopy(tracked, 'tracked.sdlxliff');
    for (const [doc, a, b] of [[first, ...fr], [revised, ...fr], [japanese, 'en-us', 'ja-JP']]) assert.match(await register(doc, a, b), /^已重建/);
    const before = await countsAgree('the counts after three registrations');
    assert.deepEqual(before.rows.map((r) => r.split('|')[2]), ['2', '1']);

    // One pair deleted from the list: the list, the card's counts and its file's count follow.
    await viewPair('en-US → fr-FR');
    const files = await filesStored(...fr);
    assert.deepEqual((await pairCard()).files, files);
    const listed = (await pairCard()).total;
    await s.execute(() => [...document.querySelectorAll('.pair-card .tm-rows tbody button')].find((b) => b.textContent === '删除').click());
    await s.waitFor((n) => { const h = document.querySelector('.pair-card .tm-page'); return h && h.textContent.startsWith(`共 ${n} 条`); },
      { what: 'the list without the pair' }, listed - 1);
    const afterPair = await countsAgree('the counts after a pair was deleted');
    assert.equal(afterPair.total, before.total - 1);
    await s.waitFor((want) => JSON.stringify([...document.querySelectorAll('.pair-card h3 + table tbody tr')]
      .map((tr) => [tr.children[0].textContent, Number(tr.children[1].textContent)])) === want,
    { what: 'the file counts after the delete' }, JSON.stringify(await filesStored(...fr)));

    // The revised file's pairs deleted: the pairs it shared with the first file stay, its own go.
    const linked = (await filesStored(...fr)).find(([f]) => f === revised)[1];
    await s.execute((f) => [...[...document.querySelectorAll('.pair-card h3 + table tbody tr')].find((tr) => tr.children[0].textContent === f)
      .querySelectorAll('button')].find((b) => b.textContent === '删除此来源的条目').click(), revised);
    await s.waitFor(() => !document.querySelector('.pair-card'), { what: 'the page drawn again' });
    const afterFile = await countsAgree('the counts after a file\'s pairs were deleted');
    // The page drawn again says what went: the file's links, of which the shared pairs stayed.
    const deleted = await s.execute(() => document.getElementById('tm-source-msg').textContent);
    assert.ok(afterFile.total < afterPair.total && afterPair.total - afterFile.total < linked, `${afterPair.total} -> ${afterFile.total} of ${linked}`);
    assert.equal(deleted, `已去掉 en-US → fr-FR 记忆与 ${revised} 的 ${linked} 条关联:只来自此文件的条目已一并删除,别的来源也有的条目保留。`);
    assert.deepEqual((await filesStored(...fr)).map(([f]) => f), [first]);
    assert.equal(afterFile.rows[0], `en-US → fr-FR|${(await filesStored(...fr))[0][1]}|2`);
    assert.match(await s.waitFor(() => { const n = document.querySelector('.tm-unlinked'); return n && n.textContent; }, { what: 'the note on the file without pairs' }),
      /^en-US → fr-FR:登记的 2 个来源文件中有 1 个在记忆中没有条目/);

    // A check the memory changed after is refused, and clears nothing: a file was registered
    // between the preview and its confirm (the page's own command calls, as it makes them).
    const frClear = await stored('tm_clear_preview', { sourceLang: 'en-US', targetLang: 'fr-FR' });
    assert.equal(frClear.count, Number(afterFile.rows[0].split('|')[1]));
    await stored('tm_observe_source', { sourceLang: 'en-US', targetLang: 'fr-FR', sourceFile: first, authorized: true });
    assert.equal((await s.invoke('tm_clear_confirm', { token: frClear.token })).rejected, '来源或记忆库已变化，请重新检查');
    await memoryPage();
    assert.deepEqual(await countsAgree('the counts after a refused clear'), afterFile);

    // A check presented twice, or to the other operation, or a clear of one language pair: each
    // refused or kept to its own pair, the page's own command calls as the page makes them.
    const jaClear = await stored('tm_clear_preview', { sourceLang: 'en-us', targetLang: 'ja-JP' });
    assert.equal((await s.invoke('tm_rebuild_confirm', { token: jaClear.token })).rejected, '本次检查与操作类型不匹配');
    assert.equal((await s.invoke('tm_clear_confirm', { token: jaClear.token })).rejected, '本次检查已过期或已经执行，请重新检查');
    const jaAgain = await stored('tm_clear_preview', { sourceLang: 'en-us', targetLang: 'ja-JP' });
    assert.equal(await stored('tm_clear_confirm', { token: jaAgain.token }), jaAgain.count);
    assert.equal((await s.invoke('tm_clear_confirm', { token: jaAgain.token })).rejected, '本次检查已过期或已经执行，请重新检查');
    assert.equal((await stored('tm_overview', { sourceLang: 'en-US', targetLang: 'fr-FR' })).pairCount, Number(afterFile.rows[0].split('|')[1]));

    // Cleared through the page: the count goes to 0, the files stay registered.
    await memoryPage();
    await countsAgree('the counts drawn again');
    await clickPairButton('en-US → fr-FR', '清空…');
    assert.equal(await cardMessage(), '已清空。');
    assert.equal(await s.execute(() => window.__asked[window.__asked.length - 1]), `将删除 ${afterFile.rows[0].split('|')[1]} 条 en-US → fr-FR 记忆,确定?`);
    const cleared = await countsAgree('the counts after the clear');
    assert.equal(cleared.rows[0], 'en-US → fr-FR|0|2');

    // Rebuilt with the first file moved away: the question names it, the closing word too, and
    // the revised file's pairs are read again.
    renameSync(first, first + '.moved');
    await clickPairButton('en-US → fr-FR', '重建…');
    const closing = await cardMessage('已清空。');
    const question = await s.execute(() => window.__asked[window.__asked.length - 1]);
    assert.match(question, /^从 1 个来源文件重建,预计 13 条。\n1 个来源文件未能读取,它们的条目将从记忆中删除:\n/);
    assert.ok(question.includes(`${first}:文件不存在(可能已移动、改名或删除)`), question);
    assert.match(closing, /^已重建:.*1 个来源文件未能读取,其中的条目已不在记忆中。\n未能读取:\n/s);
    const rebuilt = await countsAgree('the counts after the rebuild');
    assert.equal(rebuilt.rows[0], 'en-US → fr-FR|13|2');
    assert.deepEqual(await filesStored(...fr), [[revised, 13]]);
    await snapshot(s, 'memory-walk-maintenance');
  });

test('two language pairs and two documents are counted once each, however often registered; a changed document replaces its old texts',
  { skip: missing || false }, async () => {
    await stop();
    await start();
    const doc = lockedCopy(manual, 'manual.sdlxliff');
    const japanese = lockedCopy(tracked, 'tracked.sdlxliff');
    assert.match(await register(doc, 'en-US', 'fr-FR'), /^已重建/);
    assert.match(await register(japanese, 'en-us', 'ja-JP'), /^已重建/);
    const once = await countsAgree('the counts after one registration each');
    // A document of another pair typed for this one is refused, naming the languages the real
    // file declares, as its open reads them: nothing registered, nothing rebuilt.
    assert.match(await register(japanese, 'en-US', 'fr-FR'), /^tracked\.sdlxliff 的语言对是 en-us → ja-JP,与所填的 en-US → fr-FR 不符,未登记。/);
    assert.deepEqual(await countsAgree('the counts after a refused registration'), once);
    // A path typed wrong would stay registered for good, named by every rebuild as a file it
    // could not read: it is refused, in the words of the program's read of the missing file.
    const typo = join(home, 'docs', 'manuel.sdlxliff');
    assert.match(await register(typo, 'en-US', 'fr-FR'), /^找不到文件 .*manuel\.sdlxliff,未登记。/);
    assert.deepEqual(await countsAgree('the counts after a path with no file'), once);
    assert.equal((await stored('tm_overview', { sourceLang: 'en-US', targetLang: 'fr-FR' })).registeredSources, 1);
    // Registered again as it is: nothing counted twice, each pair seen once.
    assert.match(await register(doc, 'en-US', 'fr-FR'), /^已重建/);
    assert.deepEqual(await countsAgree('the counts after a second registration'), once);
    await viewPair('en-US → fr-FR');
    assert.deepEqual((await pairCard()).files, [[doc, 13]]);
    const uses = await s.execute(() => [...document.querySelectorAll('.pair-card .tm-rows tbody tr')].map((tr) => tr.children[3].textContent));
    assert.ok(uses.length === 13 && uses.every((u) => u === '1' || u === '2'), uses.join());
    assert.equal(uses.filter((u) => u === '2').length, 1, 'the one segment the file holds twice');

    // Changed and registered again: its old translation is gone, the new one stands in its place.
    writeFileSync(doc, readFileSync(doc, 'utf8').replace('Fermez la boîte de dialogue des ', 'Fermez la fenêtre des '));
    assert.match(await register(doc, 'en-US', 'fr-FR'), /^已重建/);
    assert.deepEqual(await countsAgree('the counts after the changed document'), once);
    const search = async (text) => (await stored('tm_list_pairs', { sourceLang: 'en-US', targetLang: 'fr-FR', query: text, sourceFile: null,
      limit: 10, offset: 0, sortBy: '', sortDir: '' })).items.map((p) => p.tgt);
    assert.equal((await search('Fermez')).length, 1);
    assert.ok(!(await search('Fermez'))[0].includes('boîte'), (await search('Fermez'))[0]);
    assert.deepEqual((await stored('tm_source_files', { sourceLang: 'en-us', targetLang: 'ja-JP' })).map((f) => [f.sourceFile, f.count]), [[japanese, 5]]);
  });

test('the memory offers a fuzzy match with its score on a segment of the real file, taken into the editor; a memory file that cannot be read is said in Chinese and left as it was',
  { skip: missing || false }, async () => {
    await stop();
    await start();
    // An earlier edition of the manual, its closing sentence worded a little otherwise.
    const earlier = lockedCopy(manual, 'manual-earlier.sdlxliff', (t) => t.replace('Options</g> dialog box.</g></source>', 'Options</g> dialog box now.</g></source>')
      .replace(/(mid="12">Close the <g id="pt27">Options<\/g> dialog box)\./, '$1 now.').replace('Fermez la boîte de dialogue des ', 'Fermez maintenant la boîte de dialogue des '));
    assert.match(await register(earlier, 'en-US', 'fr-FR'), /^已重建/);
    const doc = join(home, 'docs', 'manual.sdlxliff');
    writeFileSync(doc, readFileSync(manual));
    await openDocument(s, doc);
    const mid = await s.execute(() => {
      const m = window.linvoWorkbench.model;
      return m.segments.find((x) => m.plainSource(x).trim() === 'Close the Options dialog box.').mid;
    });
    await s.execute((m) => window.linvoWorkbench.grid.selectIndex(window.linvoWorkbench.model.index.get(m)), mid);
    const offer = await s.waitFor(() => {
      const x = document.querySelector('#side-matches .tm-match');
      return x && { score: x.querySelector('.score').textContent, source: x.querySelector('.tm-source').textContent, tgt: x.querySelector('.tm-tgt').textContent };
    }, { what: 'the memory\'s offer' });
    const score = Number(/^(\d+)%$/.exec(offer.score)[1]);
    assert.ok(score >= 50 && score < 100, offer.score);
    assert.equal(offer.source, '来源:manual-earlier.sdlxliff');
    assert.equal(offer.tgt, 'Fermez maintenant la boîte de dialogue des Options.');
    await snapshot(s, 'memory-walk-offer');
    await s.execute(() => document.querySelector('#side-matches .tm-match').click());
    await s.waitFor(() => !document.getElementById('editor').hidden, { what: 'the editor' });
    await s.click('#ed-apply');
    await s.waitFor((m) => {
      const w = window.linvoWorkbench.model;
      return w.plainTarget(w.segments[w.index.get(m)]) === 'Fermez maintenant la boîte de dialogue des Options.';
    }, { what: 'the offer applied' }, mid);

    // Memory files that cannot be read, each in turn in the memory's place: said in Chinese on the
    // memory page and in the side panel, the page not calling the memory empty, the file kept.
    const cases = [
      ['bytes of something else', Buffer.from('这不是数据库 not a database '.repeat(200)), '无法读取:它已损坏,或不是记忆库文件;文件未改动。'],
      ['another program\'s database', readFileSync(join(fixtures, 'tm', 'invoices.sqlite')), '是另一个程序的数据库,不是记忆库;文件未改动。'],
    ];
    for (const [name, bytes, said] of cases) {
      await stop();
      for (const f of ['', '-wal', '-shm']) rmSync(memoryFile() + f, { force: true });
      writeFileSync(memoryFile(), bytes);
      await start({ again: true });
      await memoryPage();
      const shown = await s.waitFor(() => { const m = document.querySelector('#page-memory .card .msg'); return m && !m.hidden && m.textContent; },
        { what: `the memory page on ${name}` });
      assert.ok(shown.startsWith(`记忆库文件 ${memoryFile()} ${said}`), `${name}: ${shown}`);
      assert.equal(await s.execute(() => [...document.querySelectorAll('#page-memory p')].some((p) => p.textContent === '记忆库为空。')), false, name);
      await openDocument(s, doc);
      await editSegment(s, mid);
      await s.press('\uE00C');
      const side = await s.waitFor(() => { const e = document.querySelector('#side-matches .msg.error'); return e && e.textContent; },
        { what: `the side panel on ${name}` });
      assert.equal(side, `记忆库查询失败:${shown}`, name);
      assert.ok(readFileSync(memoryFile()).equals(bytes), `${name}: the file was written`);
      assert.ok(!existsSync(memoryFile() + '-wal'), name);
    }
  });
