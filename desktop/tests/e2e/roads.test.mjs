// The roads a translator takes through the workbench, in the real window on the real-world files:
// a cut-short file warns on open; confirmed work survives a translation run; the editor undoes;
// a registered document's memory reaches the prompt; a spreadsheet glossary lands in a termbase
// and its terms are checked. The model is the scripted local agent, which logs every prompt.
// Needs: LINVO_APP, LINVO_FAKE_ACP_AGENT and LINVO_REALWORLD_DIR (each road skips without them).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync, existsSync, realpathSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Keys } from './webdriver.mjs';
import { makeHome, homeEnv, removeHome } from './home.mjs';
import { openDocument, editSegment, answerConfirms, snapshot, startWindow, watchMessages, messagesShown, clickInMenu } from './steps.mjs';

const app = process.env.LINVO_APP;
const agent = process.env.LINVO_FAKE_ACP_AGENT;
const realworld = process.env.LINVO_REALWORLD_DIR;
const out = process.env.LINVO_E2E_OUT || join(tmpdir(), 'linvo-e2e-artifacts');
const fixtures = join(dirname(fileURLToPath(import.meta.url)), '..', 'fixtures');
const realDoc = realworld && join(realworld, 'Configuring_Spelling_Checker.doc.sdlxliff');
const missing = !app ? 'LINVO_APP is not set' : !agent || !existsSync(agent) ? 'the scripted agent is not built'
  : !realDoc || !existsSync(realDoc) ? 'the real-world files are absent' : '';

let driver;
let s;
let home;
let promptLog;

// The texts of every prompt the agent was sent so far.
function prompts() {
  if (!existsSync(promptLog)) return [];
  return readFileSync(promptLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .filter((l) => l.in && l.in.method === 'session/prompt')
    .map((l) => (l.in.params.prompt || []).map((p) => p.text || '').join('\n'));
}

const openDoc = (path) => openDocument(s, path);

// Clicks translate and waits for the run's closing message (a run that needs no job ends at once).
async function translateAndWait() {
  await s.execute(() => { const m = document.getElementById('work-msg'); m.hidden = true; m.textContent = ''; });
  await s.click('#translate');
  return s.waitFor(() => {
    const m = document.getElementById('work-msg');
    return !m.hidden && /^(翻译|已取消|范围)/.test(m.textContent) && document.getElementById('job').hidden && m.textContent;
  }, { what: 'the translation to end', timeout: 30000 });
}

before(async () => {
  if (missing) return;
  mkdirSync(out, { recursive: true });
  home = makeHome('linvo-roads-');
  promptLog = join(home, 'prompts.jsonl');
  const env = homeEnv(home, 'http://127.0.0.1:9');
  delete env.LINVO_CHANNEL; // the default channel: own keys are refused
  ({ driver, s } = await startWindow(app, env));
});

after(async () => {
  if (s) await s.close();
  if (driver) driver.stop();
  removeHome(home);
});

test('the engines screen shows own-key engines as unavailable on the default channel, and the agent is chosen', { skip: missing || false }, async () => {
  await s.click('#tabs button[data-page="engines"]');
  await s.waitFor(() => document.getElementById('engine-kind'), { what: 'the engine form' });
  const api = await s.execute(() => {
    const o = [...document.getElementById('engine-kind').options].find((x) => x.value === 'api');
    return { disabled: o.disabled, text: o.textContent, channel: document.getElementById('channel').textContent };
  });
  assert.equal(api.disabled, true);
  assert.match(api.text, /本版本仅支持灵沃托管模型/);
  assert.equal(api.channel, '云端测试版');
  await s.execute((cmd, args) => {
    document.getElementById('engine-kind').value = 'acp';
    document.getElementById('engine-command').value = cmd;
    document.getElementById('engine-args').value = args;
  }, agent, `--log=${promptLog}`);
  await s.click('#engine-save');
  await s.waitFor(() => document.getElementById('engine-msg').textContent === '已保存。', { what: 'the engine saved' });
});

test('a cut-short file warns when it opens', { skip: missing || false }, async () => {
  const text = readFileSync(realDoc, 'utf8');
  const cut = join(home, 'docs', 'cut.sdlxliff');
  writeFileSync(cut, text.slice(0, Math.floor(text.length * 0.7)));
  await openDoc(cut);
  // The open-time check runs after the first rows are shown: wait for its word.
  const shown = await s.waitFor(() => {
    const t = [document.getElementById('doc-warn'), document.getElementById('work-msg')]
      .filter((e) => !e.hidden).map((e) => e.textContent).join('\n');
    return /不是格式完整的 XML/.test(t) && t;
  }, { what: 'the cut-short warning' }).catch(async (e) => {
    throw new Error(e.message + ' / shown: ' + await s.execute(() => [document.getElementById('doc-warn'), document.getElementById('work-msg')]
      .map((x) => (x.hidden ? '(hidden) ' : '') + x.textContent).join(' | ')));
  });
  assert.match(shown, /不是格式完整的 XML/);
  await snapshot(s, 'roads-cut-short');
});

test('translating takes untranslated segments by default and leaves confirmed ones as they were', { skip: missing || false }, async () => {
  const doc = join(home, 'docs', 'work.sdlxliff');
  writeFileSync(doc, readFileSync(realDoc));
  await openDoc(doc);
  // Clear one confirmed target in the editor: that segment is now the only untranslated one.
  const picked = await s.execute(() => {
    const m = window.linvoWorkbench.model;
    // Segments whose texts hold no markup or entity, so that the prompt holds them as they read.
    const bare = (t) => !/[<&]/.test(t);
    const open = m.segments.filter((x) => !m.locked(x) && m.plainSource(x).trim().length > 8 && m.plainTarget(x).trim() && bare(x.src) && bare(x.tgt));
    return { cleared: open[0].mid, kept: open[1].mid, keptTarget: m.target(open[1]), keptSource: m.plainSource(open[1]),
      clearedSource: m.plainSource(open[0]), confirmedTotal: m.counts().confirmed };
  });
  await s.execute((mid) => window.linvoWorkbench.grid.selectIndex(window.linvoWorkbench.model.index.get(mid)), picked.cleared);
  await s.press(Keys.enter);
  await s.waitFor(() => !document.getElementById('editor').hidden, { what: 'the editor' });
  const before = await s.execute(() => document.getElementById('editor-tgt').textContent);
  await s.execute(() => {
    const box = document.getElementById('editor-tgt');
    for (const n of [...box.childNodes]) n.remove();
    box.dispatchEvent(new InputEvent('input'));
  });
  // Undo brings the text back, redo clears it again.
  await s.press('z', { ctrl: true });
  assert.equal(await s.execute(() => document.getElementById('editor-tgt').textContent), before);
  await s.press('y', { ctrl: true });
  assert.equal(await s.execute(() => document.getElementById('editor-tgt').textContent), '');
  await s.click('#ed-apply');
  assert.equal(await s.execute(() => document.getElementById('job-scope').value), 'untranslated');

  // Every confirmed segment in scope: the page says how many first, and a "no" runs nothing.
  await answerConfirms(s, false);
  await s.execute(() => { document.getElementById('job-scope').value = 'all'; });
  const sentBefore = prompts().length;
  await s.click('#translate');
  await s.waitFor(() => window.__asked.length > 0, { what: 'the question' });
  const asked = await s.execute(() => window.__asked[0]);
  assert.match(asked, new RegExp(`覆盖 ${picked.confirmedTotal - 1} 条已确认的译文`));
  assert.equal(prompts().length, sentBefore, 'nothing was sent');

  await s.execute(() => { document.getElementById('job-scope').value = 'untranslated'; });
  await translateAndWait();
  const sent = prompts().slice(sentBefore).join('\n');
  // Asked for as a segment to translate, that is: the style block before the list may quote a
  // confirmed segment as the file's authority.
  const askedFor = (source) => sent.includes('"src": ' + JSON.stringify(source));
  assert.ok(askedFor(picked.clearedSource), 'the cleared segment was sent');
  assert.ok(!askedFor(picked.keptSource), 'a confirmed segment was not sent');
  const kept = await s.execute((mid) => {
    const m = window.linvoWorkbench.model;
    const x = m.segments[m.index.get(mid)];
    return { tgt: m.target(x), conf: m.conf(x) };
  }, picked.kept);
  assert.deepEqual(kept, { tgt: picked.keptTarget, conf: 'Translated' });
  await snapshot(s, 'roads-translated');
});

test('a registered document is the memory that reaches the prompt', { skip: missing || false }, async () => {
  // The memory document: the same file with every segment locked, its definitions written with
  // `locked` before `id` as some tools write them.
  const mem = join(home, 'docs', 'memory.sdlxliff');
  writeFileSync(mem, readFileSync(realDoc, 'utf8').replace(/<sdl:seg id="/g, '<sdl:seg locked="true" id="'));
  const langs = await s.execute(() => ({ src: window.linvoWorkbench.model.sourceLanguage, tgt: window.linvoWorkbench.model.targetLanguage }));
  await s.click('#tabs button[data-page="memory"]');
  await s.waitFor(() => document.getElementById('page-memory').dataset.drawn === 'true' && document.getElementById('tm-register'), { what: 'the sources form' });
  // The card's explanation reads as a note, not in the red of a warning or an error.
  const noteColor = await s.execute(() => {
    const p = [...document.querySelectorAll('p')].find((e) => e.textContent.startsWith('登记后“重建”'));
    return p && getComputedStyle(p).color;
  });
  assert.ok(noteColor && noteColor !== 'rgb(198, 40, 40)', String(noteColor));
  await s.execute((p, a, b) => {
    document.getElementById('tm-source-path').value = p;
    document.getElementById('tm-source-lang').value = a;
    document.getElementById('tm-target-lang').value = b;
  }, mem, langs.src, langs.tgt);
  await answerConfirms(s, true);
  await s.click('#tm-register');
  // The closing word, after the one said while the rebuild runs.
  const done = await s.waitFor(() => {
    const m = document.getElementById('tm-source-msg');
    return m && !m.hidden && !/^正在重建/.test(m.textContent) && m.textContent;
  }, { what: 'the rebuild' });
  // The closing word names the pairs the memory holds, as many as it has: a pair written twice
  // is merged, and a count of writes beside the confirm's estimate read as one pair too many.
  const stored = Number((/(?:现有|写入) (\d+) 条/.exec(done) || [])[1]);
  assert.ok(stored > 0, done);
  const overview = (await s.invoke('tm_overview', { sourceLang: langs.src, targetLang: langs.tgt })).value;
  assert.equal(overview.pairCount, stored, done);

  // The memory's list: a search of one or two characters is answered from the memory's character
  // index, one of three characters and more from its trigram index, the same search with a
  // trailing wildcard by the plain LIKE road; both give one total, and every row shown holds the
  // text (ASCII letters in either case).
  // The list of language pairs is drawn again after the rebuild: its button is waited for.
  await s.waitFor(() => [...document.querySelectorAll('button')].some((b) => b.textContent === '查看'), { what: 'the pairs list' });
  await s.execute(() => [...document.querySelectorAll('button')].find((b) => b.textContent === '查看').click());
  await s.waitFor(() => document.querySelector('.pair-card input[type=search]'), { what: 'the pair card' });
  const listed = async (text) => {
    await s.execute((t) => {
      const q = document.querySelector('.pair-card input[type=search]');
      document.querySelector('.pair-card .tm-rows').replaceChildren();
      q.value = t;
      q.dispatchEvent(new Event('change'));
    }, text);
    return s.waitFor(() => {
      const rows = document.querySelector('.pair-card .tm-rows');
      const head = rows.querySelector('p');
      if (!head || rows.dataset.drawn !== 'true') return null;
      const total = Number((/共 (\d+) 条/.exec(head.textContent) || [])[1]);
      return { total, rows: [...rows.querySelectorAll('tr')].slice(1).map((tr) =>
        [...tr.querySelectorAll('td')].slice(0, 2).map((td) => td.textContent).join('\n')) };
    }, { what: `the list's answer to ${text}` });
  };
  const first = await s.execute(() => {
    const m = window.linvoWorkbench.model;
    const run = m.segments.map((x) => (/\S{5,}/.exec(m.plainSource(x)) || [])[0]).find(Boolean);
    return run.slice(0, 5);
  });
  for (const text of [first.slice(0, 1), first.slice(0, 2), first.slice(0, 3), first]) {
    const indexed = await listed(text);
    const scanned = await listed(text + '%');
    assert.ok(indexed.total > 0, text);
    assert.equal(indexed.total, scanned.total, text);
    assert.equal(indexed.rows.length, Math.min(indexed.total, 100), text);
    const fold = (t) => t.replace(/[A-Z]/g, (c) => c.toLowerCase());
    for (const row of indexed.rows) assert.ok(fold(row).includes(fold(text)), `${text} in ${row}`);
  }

  // A text with an entity reads as the workbench shows it; deleting its pair lowers at once the
  // counts of the memory's overview and of the pair's source file, not only the list's.
  const amp = await listed('Grammar');
  assert.ok(amp.rows.some((r) => r.includes('Spelling & Grammar')) && !amp.rows.some((r) => r.includes('&amp;')), amp.rows.join('\n'));
  const counts = () => s.execute(() => {
    const c = document.querySelector('#page-memory .card');
    const files = document.querySelector('.pair-card h3 + table tbody td:nth-child(2)');
    return [Number((/共 (\d+) 条/.exec(c.textContent) || [])[1]), Number(c.querySelector('tbody td:nth-child(2)').textContent),
      Number(files && files.textContent)].join();
  });
  const was = Number((await counts()).split(',')[0]);
  await s.execute(() => [...document.querySelectorAll('.pair-card tbody button')].find((b) => b.textContent === '删除').click());
  await s.waitFor(() => { const m = document.querySelector('.pair-card .tm-rows').querySelector('p'); return m && /^共 0 条/.test(m.textContent); }, { what: 'the pair gone' });
  const after = await s.waitFor((n) => {
    const c = document.querySelector('#page-memory .card');
    const files = document.querySelector('.pair-card h3 + table tbody td:nth-child(2)');
    const v = [Number((/共 (\d+) 条/.exec(c.textContent) || [])[1]), Number(c.querySelector('tbody td:nth-child(2)').textContent), Number(files && files.textContent)];
    return v.every((x) => x === n) && v.join();
  }, { what: 'the counts after the delete', timeout: 5000 }, was - 1).catch(async (e) => { throw new Error(`${e.message}; shown ${await counts()}, was ${was}`); });
  assert.equal(after, [was - 1, was - 1, was - 1].join());

  // Translate the selected (confirmed) segment again: the memory's translation is in its prompt.
  await s.click('#tabs button[data-page="work"]');
  const seg = await s.execute(() => {
    const m = window.linvoWorkbench.model;
    const bare = (t) => !/[<&]/.test(t);
    const x = m.segments.find((y) => m.plainSource(y).trim().length > 8 && m.plainTarget(y).trim() && m.conf(y) === 'Translated' &&
      bare(y.src) && bare(y.tgt));
    window.linvoWorkbench.grid.selectIndex(m.index.get(x.mid));
    return { source: m.plainSource(x), target: m.plainTarget(x) };
  });
  // The side panel shows the memory's match with its score and source.
  await s.waitFor(() => document.querySelector('#side-matches .tm-match'), { what: 'a memory match' });
  const match = await s.execute(() => document.querySelector('#side-matches .tm-match').textContent);
  assert.match(match, /100%/);
  assert.match(match, /memory\.sdlxliff/);
  // The prompt preview shows the memory block before the job is run.
  await clickInMenu(s, '#preview');
  const preview = await s.waitFor(() => !document.getElementById('prompt-preview').hidden && document.getElementById('preview-text').textContent, { what: 'the prompt preview' });
  await snapshot(s, 'roads-preview-memory');
  await s.click('#preview-close');
  await s.execute(() => { document.getElementById('job-scope').value = 'selection'; });
  const sentBefore = prompts().length;
  await answerConfirms(s, true);
  await translateAndWait();
  assert.match(await s.execute(() => window.__asked[0] || ''), /覆盖 1 条已确认的译文/);
  const sent = prompts().slice(sentBefore).join('\n');
  assert.ok(sent.includes(seg.source), 'the segment was sent');
  assert.ok(sent.includes(seg.target), 'the memory translation is in the prompt');
  // The preview's memory block is the one the job sent: its header and every hit, in order.
  const memoryBlock = (text) => {
    const lines = text.split('\n');
    const at = lines.findIndex((l) => l.startsWith('翻译记忆参考('));
    if (at < 0) return null;
    const block = [lines[at]];
    for (const l of lines.slice(at + 1)) { if (!l.startsWith('[mid ')) break; block.push(l); }
    return block.join('\n');
  };
  const sentBlock = memoryBlock(sent);
  assert.ok(sentBlock && sentBlock.includes(seg.target), sent);
  assert.equal(memoryBlock(preview), sentBlock);

  // Clearing the pair leaves its count at 0 on the page (its source stays registered), and no
  // card offering its rows.
  await s.click('#tabs button[data-page="memory"]');
  await s.waitFor(() => [...document.querySelectorAll('#page-memory button')].some((b) => b.textContent === '查看'), { what: 'the pairs list' });
  await s.execute(() => [...document.querySelectorAll('#page-memory button')].find((b) => b.textContent === '查看').click());
  await s.waitFor(() => document.querySelector('.pair-card table'), { what: 'the pair card' });
  await answerConfirms(s, true);
  await s.execute(() => [...document.querySelectorAll('#page-memory button')].find((b) => b.textContent === '清空…').click());
  const cleared = await s.waitFor(() => {
    const c = document.querySelector('#page-memory .card');
    return /已清空/.test(c.textContent) && !document.querySelector('.pair-card') &&
      [(/共 (\d+) 条/.exec(c.textContent) || [])[1], c.querySelector('tbody td:nth-child(2)').textContent].join();
  }, { what: 'the cleared memory' });
  assert.equal(cleared, '0,0');
  await s.click('#tabs button[data-page="work"]');
});

test('the memory list reads a large memory page by page, in each order, to its last pair', { skip: missing || false }, async () => {
  const tmxPath = join(realworld, 'XuanZang.tmx');
  if (!existsSync(tmxPath)) return;
  // The real TMX's Chinese and English pairs, each unit twice (its target marked [a] and [b]):
  // more pairs than one page holds, in a language pair of their own.
  const tmx = readFileSync(tmxPath, 'utf8');
  const lang = (tu, l) => ((new RegExp(`xml:lang="${l}">\\s*<seg>([^<]*)</seg>`)).exec(tu) || [])[1];
  const units = tmx.split('</tu>').map((tu) => [lang(tu, 'zh-cn'), lang(tu, 'en')]).filter(([a, b]) => a && b).map(([a, b]) => [a.trim(), b.trim()]);
  const pairs = units.flatMap(([a, b]) => [[a, b + ' [a]'], [a, b + ' [b]']]);
  assert.ok(pairs.length > 100 && pairs.length < 200, String(pairs.length));
  const unit = (id, [src, tgt]) => `<trans-unit id="u${id}"><source>${src}</source><seg-source><mrk mtype="seg" mid="${id}">${src}</mrk></seg-source>` +
    `<target><mrk mtype="seg" mid="${id}">${tgt}</mrk></target><sdl:seg-defs><sdl:seg id="${id}" locked="true" conf="Translated"/></sdl:seg-defs></trans-unit>\n`;
  const mem = join(home, 'docs', 'xuanzang-memory.sdlxliff');
  writeFileSync(mem, '<?xml version="1.0" encoding="utf-8"?>\n<xliff xmlns:sdl="http://sdl.com/FileTypes/SdlXliff/1.0" xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2" sdl:version="1.0">\n' +
    '<file original="xuanzang.docx" datatype="x-sdlfilterframework2" source-language="zh-CN" target-language="en-GB"><body>\n' +
    pairs.map((x, i) => unit(i + 1, x)).join('') + '</body></file></xliff>\n');
  await s.click('#tabs button[data-page="memory"]');
  await s.waitFor(() => document.getElementById('page-memory').dataset.drawn === 'true' && document.getElementById('tm-register'), { what: 'the sources form' });
  const register = (p) => s.execute((x) => {
    document.getElementById('tm-source-path').value = x;
    document.getElementById('tm-source-lang').value = 'zh-CN';
    document.getElementById('tm-target-lang').value = 'en-GB';
    document.getElementById('tm-source-msg').hidden = true;
  }, p);
  await answerConfirms(s, true);
  // The TMX itself is no source the memory can read: it is refused with where it belongs, and
  // not registered (a rebuild would count it as read and take nothing from it).
  await register(tmxPath);
  await s.click('#tm-register');
  const refused = await s.waitFor(() => { const m = document.getElementById('tm-source-msg'); return !m.hidden && m.textContent; }, { what: 'the refusal' });
  assert.match(refused, /^不能登记为记忆来源.*“从 TMX 导入…”/);
  assert.equal((await s.invoke('tm_overview', { sourceLang: 'zh-CN', targetLang: 'en-GB' })).value.registeredSources, 0);
  await register(mem);
  await s.click('#tm-register');
  await s.waitFor(() => { const m = document.getElementById('tm-source-msg'); return m && !m.hidden && /已重建/.test(m.textContent); }, { what: 'the rebuild' });
  await s.waitFor(() => [...document.querySelectorAll('#page-memory tr')].some((tr) => tr.textContent.startsWith('zh-CN → en-GB')), { what: 'the pairs list' });
  await s.execute(() => [...[...document.querySelectorAll('#page-memory tr')].find((tr) => tr.textContent.startsWith('zh-CN → en-GB')).querySelectorAll('button')]
    .find((b) => b.textContent === '查看').click());
  await s.waitFor(() => document.querySelector('.pair-card .tm-rows table'), { what: 'the pair card' });

  // What the list shows once the action `act` ran in the page: its heading, its rows' texts.
  const shown = async (act, ...args) => {
    await s.execute(() => { window.__rows = document.querySelector('.pair-card .tm-rows table'); });
    await s.execute(act, ...args);
    return s.waitFor(() => {
      const rows = document.querySelector('.pair-card .tm-rows');
      const t = rows.querySelector('table');
      if (!t || t === window.__rows || rows.dataset.drawn !== 'true') return null;
      return { head: rows.querySelector('.tm-page').firstChild.textContent.trim(), next: !rows.querySelector('.tm-next').disabled,
        prev: !rows.querySelector('.tm-prev').disabled,
        rows: [...t.querySelectorAll('tbody tr')].map((tr) => [tr.children[0].textContent, tr.children[1].textContent]) };
    }, { what: 'the list drawn again' });
  };
  const order = (by, dir) => shown((b, d) => {
    const card = document.querySelector('.pair-card');
    card.querySelector('.tm-sort').value = b;
    card.querySelector('.tm-sort-dir').value = d;
    card.querySelector('.tm-sort-dir').dispatchEvent(new Event('change'));
  }, by, dir);
  const click = (css) => shown((c) => document.querySelector(`.pair-card ${c}`).click(), css);

  // Page by page, in the order they were written: every pair once, the first and the last in place.
  const first = await order('createdSeq', 'asc');
  assert.deepEqual([first.head, first.prev, first.next, first.rows.length], [`共 ${pairs.length} 条,显示第 1–100 条`, false, true, 100]);
  const last = await click('.tm-next');
  assert.deepEqual([last.head, last.prev, last.next], [`共 ${pairs.length} 条,显示第 101–${pairs.length} 条`, true, false]);
  assert.deepEqual([...first.rows, ...last.rows], pairs);
  assert.deepEqual(await s.execute(() => { const td = document.querySelector('.pair-card .tm-file'); return [td.textContent, td.title]; }),
    ['xuanzang-memory.sdlxliff', realpathSync(mem)]);
  await snapshot(s, 'roads-memory-last-page');
  // A new order starts again at the first page; each order is the one chosen.
  const newest = await order('lastSeenSeq', 'desc');
  assert.deepEqual(newest.rows[0], pairs[pairs.length - 1]);
  for (const dir of ['asc', 'desc']) {
    const byLength = await order('len', dir);
    const lengths = byLength.rows.map(([src]) => [...src].length);
    const sorted = [...lengths].sort((a, b) => (dir === 'asc' ? a - b : b - a));
    assert.deepEqual(lengths, sorted, dir);
  }
  // Deleting the last page's rows turns back to the page before, whose total is the memory's.
  await order('createdSeq', 'asc');
  await click('.tm-next');
  let left = pairs.length;
  let page;
  await s.waitFor(() => document.querySelector('.pair-card .tm-rows tbody button'), { what: 'the last page' });
  while (left > 100) {
    page = await shown(() => [...document.querySelectorAll('.pair-card .tm-rows tbody button')].find((b) => b.textContent === '删除').click());
    left -= 1;
  }
  assert.deepEqual([page.head, page.prev, page.next, page.rows], ['共 100 条', false, false, pairs.slice(0, 100)]);
  await s.click('#tabs button[data-page="work"]');
});

test('search and filters read the accepted text of tracked changes', { skip: missing || false }, async () => {
  const tracked = join(realworld, 'ChangeTracking_Trados_1.sdlxliff');
  if (!existsSync(tracked)) return;
  const doc = join(home, 'docs', 'tracked.sdlxliff');
  writeFileSync(doc, readFileSync(tracked));
  await openDoc(doc);
  const cases = [
    ['PARAGRAPH #1', []], // deleted words are not in the text
    ['#1.', ['2']],
    ['WITH TAGS, PARAGRAPH #3', ['4']], // the insertion reads in place
    ['ABRACADABRA #4', ['5']],
  ];
  for (const [q, mids] of cases) {
    const got = await s.execute((text) => {
      const e = document.getElementById('search-tgt');
      e.value = text;
      e.dispatchEvent(new Event('input'));
      const w = window.linvoWorkbench;
      return w.grid.view.map((i) => w.model.segments[i].mid);
    }, q);
    assert.deepEqual(got, mids, q);
  }
  await s.execute(() => { const e = document.getElementById('search-tgt'); e.value = ''; e.dispatchEvent(new Event('input')); });
});

test('a spreadsheet glossary is imported into a new termbase and its terms are checked', { skip: missing || false }, async () => {
  // A small Chinese document whose segments hold two of the glossary's terms.
  const zh = join(home, 'docs', 'zh.sdlxliff');
  const unit = (id, src, tgt) => `<trans-unit id="u${id}"><source>${src}</source><seg-source><mrk mtype="seg" mid="${id}">${src}</mrk></seg-source>` +
    `<target><mrk mtype="seg" mid="${id}">${tgt}</mrk></target><sdl:seg-defs><sdl:seg id="${id}" conf="Translated"/></sdl:seg-defs></trans-unit>\n`;
  writeFileSync(zh, '<?xml version="1.0" encoding="utf-8"?>\n<xliff xmlns:sdl="http://sdl.com/FileTypes/SdlXliff/1.0" xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2" sdl:version="1.0">\n' +
    '<file original="zh.docx" datatype="x-sdlfilterframework2" source-language="zh-CN" target-language="en-US"><body>\n' +
    unit(1, '一种半导体衬底。', 'A semiconductor wafer.') + unit(2, '根据权利要求1所述的装置。', 'The device according to claim 1.') +
    '</body></file></xliff>\n');
  await openDoc(zh);
  // The agent answers the import with the glossary's terms as the model would.
  const replies = join(home, 'replies.txt');
  const answer = { terms: [
    { source: '半导体衬底', target: 'semiconductor substrate', forms: ['半导体衬底'], targetForms: ['semiconductor substrate'], note: '' },
    { source: '权利要求', target: 'claim', forms: ['权利要求'], targetForms: ['claim'], note: '' },
  ], rules: '' };
  writeFileSync(replies, JSON.stringify(JSON.stringify(answer)) + '\n');
  await s.click('#tabs button[data-page="engines"]');
  await s.waitFor(() => document.getElementById('engine-args'), { what: 'the engine form' });
  await s.execute((args) => { document.getElementById('engine-args').value = args; }, `--log=${promptLog} --replies=${replies}`);
  await s.click('#engine-save');
  await s.waitFor(() => document.getElementById('engine-msg').textContent === '已保存。', { what: 'the engine saved' });
  const sentBefore = prompts().length;
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.querySelector('#page-libs .create-name'), { what: 'the libraries' });
  await s.execute(() => { document.querySelector('#page-libs .create-name').value = '专利术语'; });
  await s.click('#page-libs .create-button');
  await s.waitFor(() => document.getElementById('import-sheet'), { what: 'the termbase editor' });
  await s.execute(() => { window.prompt = () => '术语'; });
  await s.invoke('plugin:automation|answer_dialog', { path: join(fixtures, 'sheets', 'terms.xlsx') });
  await watchMessages(s, 'import-msg');
  await s.click('#import-sheet');
  const imported = await s.waitFor(() => {
    const m = document.getElementById('import-msg');
    return m && !m.hidden && /导入|失败|需要|不/.test(m.textContent) && !/正在/.test(m.textContent) && m.textContent;
  }, { what: 'the import', timeout: 30000 });
  assert.match(imported, /导入 \d+ 条新术语/);
  // While the model read the sheet, the page said so.
  const shown = await messagesShown(s, 'import-msg');
  assert.ok(shown.some((m) => /^正在识别 \d+ 行/.test(m)), JSON.stringify(shown));
  // The sheet's rows reached the model as text.
  assert.ok(prompts().slice(sentBefore).join('\n').includes('半导体衬底'), 'the sheet text was sent');
  const terms = await s.execute(() => [...document.querySelectorAll('.lib-editor tbody tr')].map((r) => r.querySelector('input[data-field="source"]').value + '=' + r.querySelector('input[data-field="target"]').value));
  assert.ok(terms.includes('半导体衬底=semiconductor substrate'), terms.join(' | '));
  assert.ok(terms.includes('权利要求=claim'), terms.join(' | '));
  await snapshot(s, 'roads-termbase');

  // The check uses the chosen termbase: the wafer segment misses its prescribed term.
  await s.click('#tabs button[data-page="work"]');
  await s.click('#check');
  await s.waitFor(() => /错误 \d+/.test(document.getElementById('report-msg').textContent), { what: 'the check report' });
  const findings = await s.execute(() => window.linvoWorkbench.model.findings.get('1') || []);
  assert.ok(findings.some((f) => f.kind === 'term'), JSON.stringify(findings));
  assert.match(await s.execute(() => document.getElementById('report').textContent), /术语/);
  await snapshot(s, 'roads-checked');
});

// A fresh copy of the real document under `name`, opened; `edit` may change its text first.
async function openCopy(name, edit = (t) => t) {
  const doc = join(home, 'docs', name);
  writeFileSync(doc, edit(readFileSync(realDoc, 'utf8')));
  await openDoc(doc);
  return doc;
}

// Waits until the page has written the draft again after `before` writes, and answers it.
async function draftWritten(doc, before) {
  await s.waitFor((n) => (window.linvoWorkbench.draftsWritten || 0) > n, { what: 'the draft write' }, before);
  return (await s.invoke('load_draft', { path: doc })).value;
}
const draftsSoFar = () => s.execute(() => window.linvoWorkbench.draftsWritten || 0);

const shownMsg = () => s.execute(() => { const m = document.getElementById('work-msg'); return m.hidden ? '' : m.textContent; });

test('a target whose closing tag was deleted is refused at confirm, and Esc asks before dropping typed text', { skip: missing || false }, async () => {
  await openCopy('tags.sdlxliff');
  const before = await s.execute(() => { const m = window.linvoWorkbench.model; return m.target(m.segments[m.index.get('3')]); });
  await editSegment(s, '3');
  // The translator deletes the chip that closes 'Outils'.
  await s.execute(() => {
    const close = [...document.querySelectorAll('#editor-tgt [data-tag]')].find((c) => c.dataset.tag.startsWith('</'));
    close.remove();
    document.getElementById('editor-tgt').dispatchEvent(new InputEvent('input'));
  });
  await s.press(Keys.enter, { ctrl: true });
  const said = await shownMsg();
  assert.match(said, /句段 #3.mid 3. 未确认/);
  assert.match(said, /\[pt4\]/); // the tag by its chip
  const after = await s.execute(() => {
    const m = window.linvoWorkbench.model;
    return { tgt: m.target(m.segments[m.index.get('3')]), open: !document.getElementById('editor').hidden, edits: m.edits.size };
  });
  assert.deepEqual(after, { tgt: before, open: true, edits: 0 });
  await snapshot(s, 'roads-tag-refused');
  // Moving to another row keeps the broken edit in its editor.
  await s.execute(() => window.linvoWorkbench.grid.selectIndex(0));
  assert.equal(await s.execute(() => window.linvoWorkbench.grid.selectedIndex()), 2);
  // Esc asks; a "no" keeps the editor, a "yes" drops the text.
  await answerConfirms(s, false);
  await s.press(Keys.escape);
  assert.match(await s.execute(() => window.__asked[0] || ''), /放弃/);
  assert.equal(await s.execute(() => document.getElementById('editor').hidden), false);
  await answerConfirms(s, true);
  await s.press(Keys.escape);
  assert.equal(await s.execute(() => document.getElementById('editor').hidden), true);
  assert.equal(await s.execute(() => window.linvoWorkbench.model.edits.size), 0);
});

test('a save that a broken target would fail names the segment and jumps there; the message outlives the draft autosave', { skip: missing || false }, async () => {
  const doc = await openCopy('save.sdlxliff');
  const original = readFileSync(doc, 'utf8');
  // A target that lost its closing tag, as an older draft could hold it.
  await s.execute(() => {
    const m = window.linvoWorkbench.model;
    m.setTarget('7', '<g id="pt15">Toujours suggérer', 'Translated');
  });
  await s.press('s', { ctrl: true });
  const said = await s.waitFor(() => { const m = document.getElementById('work-msg'); return !m.hidden && /保存失败/.test(m.textContent) && m.textContent; }, { what: 'the refusal' });
  assert.match(said, /句段 #7.mid 7. 的译文标签不成对/);
  assert.match(said, /\[pt15\]/);
  assert.equal(readFileSync(doc, 'utf8'), original, 'the file is untouched');
  await s.click('#work-msg .msg-action');
  assert.equal(await s.execute(() => window.linvoWorkbench.grid.selectedIndex()), 6);

  // An edit elsewhere is written to the draft in the background: the error stays on screen.
  const writes = await draftsSoFar();
  await editSegment(s, '2');
  await s.type('#editor-tgt', ' X');
  await s.click('#ed-apply');
  assert.match(await shownMsg(), /保存失败/, 'applying an edit without a problem leaves the error');
  const draft = await draftWritten(doc, writes);
  assert.ok(draft.drafts.some((e) => e.mid === '2'), JSON.stringify(draft));
  assert.match(await shownMsg(), /保存失败.*句段 #7/s);
  // The translator dismisses it.
  await s.click('#work-msg .msg-dismiss');
  assert.equal(await shownMsg(), '');
  await s.execute(() => { window.linvoWorkbench.model.edits.clear(); });
});

test('an ignored finding stays ignored after the document is opened again', { skip: missing || false }, async () => {
  const doc = await openCopy('qa.sdlxliff', (t) => t.replace('Win95 ou Q4', 'Win96 ou Q4'));
  await s.click('#check');
  await s.waitFor(() => /错误 \d+/.test(document.getElementById('report-msg').textContent), { what: 'the check report' });
  const first = await s.execute(() => {
    const f = window.linvoWorkbench.model.findings.get('10') || [];
    return f.map((x) => x.fingerprint);
  });
  assert.ok(first.length, 'the changed number is found');
  // Tag ids are no numbers: no number finding names "pt".
  const numbers = await s.execute(() => [...window.linvoWorkbench.model.findings.values()].flat().filter((f) => /pt\d/.test(f.source)).length);
  assert.equal(numbers, 0);
  await s.execute((fp) => document.querySelector(`#report .item[data-fingerprint="${fp}"] .ignore`).click(), first[0]);
  await s.waitFor(() => /已忽略 1/.test(document.getElementById('report-msg').textContent), { what: 'the ignored count' });
  assert.ok(existsSync(doc + '.mechignore.json'));

  await s.execute((p) => window.linvoWorkbench.openPath(p), doc);
  await s.waitFor((p) => window.linvoWorkbench.model.path === p && window.linvoWorkbench.model.edits.size === 0, { what: 'the reopen' }, doc);
  await s.execute(() => { document.getElementById('report-msg').textContent = ''; });
  await s.click('#check');
  await s.waitFor(() => /错误 \d+/.test(document.getElementById('report-msg').textContent), { what: 'the second report' });
  const again = await s.execute((fp) => ({
    totals: document.getElementById('report-msg').textContent,
    listed: !!document.querySelector(`#report .item[data-fingerprint="${fp}"]`),
    onRow: (window.linvoWorkbench.model.findings.get('10') || []).some((f) => f.fingerprint === fp),
  }), first[0]);
  assert.match(again.totals, /已忽略 1/);
  assert.equal(again.listed, false);
  assert.equal(again.onRow, false);
  // Shown on asking, and taken back.
  await s.execute(() => document.getElementById('show-ignored').click());
  await s.execute((fp) => document.querySelector(`#report .item[data-fingerprint="${fp}"] .ignore`).click(), first[0]);
  await s.waitFor(() => !/已忽略/.test(document.getElementById('report-msg').textContent), { what: 'the finding back' });
  await snapshot(s, 'roads-qa-ignored');
});

test('a restored draft keeps each segment\'s confirmation level', { skip: missing || false }, async () => {
  // Segment 5 is a draft in the file; the translator confirms it, and the window goes away unsaved.
  const doc = await openCopy('levels.sdlxliff', (t) => t.replace(/(<sdl:seg id="5"[^>]*?)conf="Translated"/, '$1conf="Draft"'));
  assert.equal(await s.execute(() => { const m = window.linvoWorkbench.model; return m.conf(m.segments[m.index.get('5')]); }), 'Draft');
  await s.waitFor(() => document.querySelector('#filter option[value="level:Draft"]'), { what: 'the filter to offer the draft level' });
  // A confirm taken back leaves the segment as the file has it.
  await editSegment(s, '5');
  await s.type('#editor-tgt', ' (revu)');
  await s.press(Keys.enter, { ctrl: true });
  assert.match(await shownMsg(), /已确认 句段 #5/);
  await s.execute(() => [...document.querySelectorAll('#work-msg .msg-action')].find((b) => b.textContent === '撤销确认').click());
  assert.equal(await s.execute(() => window.linvoWorkbench.model.edits.has('5')), false);

  const writes = await draftsSoFar();
  await editSegment(s, '5');
  await s.type('#editor-tgt', ' (revu)');
  await s.press(Keys.enter, { ctrl: true });
  const draft = await draftWritten(doc, writes);
  assert.ok(draft.drafts.some((e) => e.mid === '5'), JSON.stringify(draft));
  await s.press(Keys.escape);
  await answerConfirms(s, true);
  await s.execute((p) => window.linvoWorkbench.openPath(p), doc);
  await s.waitFor(() => !document.getElementById('draft-offer').hidden, { what: 'the draft offer' });
  assert.match(await s.execute(() => document.getElementById('draft-text').textContent), /发现 1 条/);
  await s.click('#draft-restore');
  const restored = await s.execute(() => { const m = window.linvoWorkbench.model; const x = m.segments[m.index.get('5')]; return { conf: m.conf(x), tgt: m.plainTarget(x) }; });
  assert.equal(restored.conf, 'Translated');
  assert.match(restored.tgt, /\(revu\)$/);
  await s.execute(() => { window.linvoWorkbench.model.edits.clear(); });
});

test('text typed in the editor and not applied yet is in the draft, and the next open offers it', { skip: missing || false }, async () => {
  const doc = await openCopy('typed.sdlxliff');
  const writes = await draftsSoFar();
  await editSegment(s, '5');
  await s.type('#editor-tgt', ' (tapé)');
  const draft = await draftWritten(doc, writes);
  assert.ok(draft.drafts.some((e) => e.mid === '5' && e.target.includes('(tapé)')), JSON.stringify(draft));
  // The window went away with the editor open: the same file opened again offers the text.
  await answerConfirms(s, true);
  await s.execute((p) => window.linvoWorkbench.openPath(p), doc);
  await s.waitFor(() => !document.getElementById('draft-offer').hidden, { what: 'the draft offer' });
  assert.match(await s.execute(() => document.getElementById('draft-text').textContent), /发现 1 条/);
  await s.click('#draft-restore');
  const restored = await s.execute(() => { const m = window.linvoWorkbench.model; return m.plainTarget(m.segments[m.index.get('5')]); });
  assert.match(restored, /\(tapé\)/);
  await s.execute(() => { window.linvoWorkbench.model.edits.clear(); });
});

test('a termbase of another language pair is not applied; one whose codes differ only in region is', { skip: missing || false }, async () => {
  const zh = join(home, 'docs', 'pairs.sdlxliff');
  writeFileSync(zh, '<?xml version="1.0" encoding="utf-8"?>\n<xliff xmlns:sdl="http://sdl.com/FileTypes/SdlXliff/1.0" xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2" sdl:version="1.0">\n' +
    '<file original="zh.docx" datatype="x-sdlfilterframework2" source-language="zh-CN" target-language="en-US"><body>\n' +
    '<trans-unit id="u1"><source>一种半导体衬底。</source><seg-source><mrk mtype="seg" mid="1">一种半导体衬底。</mrk></seg-source>' +
    '<target><mrk mtype="seg" mid="1">A wafer.</mrk></target><sdl:seg-defs><sdl:seg id="1" conf="Translated"/></sdl:seg-defs></trans-unit>\n' +
    '</body></file></xliff>\n');
  const term = (target) => ({ source: '半导体衬底', target, forms: [], targetForms: [], note: '', enforce: true, scope: '', sourceIsRegex: false });
  for (const [id, name, sourceLang, targetLang, target] of [
    ['tb-german', '德语术语', 'zh-CN', 'de-DE', 'Halbleitersubstrat'], ['tb-english', '英语术语', 'zh-cn', 'en', 'semiconductor substrate']]) {
    const r = await s.invoke('save_asset', { layer: 'lib', name: id, filePath: null, asset: { name, description: '', sourceLang, targetLang, terms: [term(target)] } });
    assert.ok(!r.rejected, JSON.stringify(r));
  }
  await openDoc(zh);
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.querySelector('#page-libs tr[data-lib="tb-german"]'), { what: 'the termbase list' });
  const rows = await s.execute(() => ['tb-german', 'tb-english'].map((id) => {
    const tr = document.querySelector(`#page-libs tr[data-lib="${id}"]`);
    const box = tr.querySelector('input[type=checkbox]');
    if (!box.checked) box.click();
    return tr.children[2].textContent;
  }));
  assert.match(rows[0], /zh-CN → de-DE.*不符/);
  assert.doesNotMatch(rows[1], /不符/);
  await s.click('#tabs button[data-page="work"]');
  await s.click('#check');
  await s.waitFor(() => /错误 \d+/.test(document.getElementById('report-msg').textContent), { what: 'the check report' });
  const got = await s.execute(() => ({
    expected: (window.linvoWorkbench.model.findings.get('1') || []).filter((f) => f.kind === 'term').map((f) => f.expected),
    totals: document.getElementById('report-msg').textContent,
  }));
  assert.ok(got.expected.length > 0 && got.expected.every((e) => e === 'semiconductor substrate'), got.expected.join(' | '));
  assert.match(got.totals, /未使用语言对不符的术语库.*德语术语/);
});

test('a registered document with no locked segment says why nothing was written', { skip: missing || false }, async () => {
  // The same file as it is: its translations are confirmed, none locked; a pair of its own, which
  // the file declares (a file of another pair is refused before it is registered).
  const unlocked = join(home, 'docs', 'unlocked.sdlxliff');
  writeFileSync(unlocked, readFileSync(realDoc, 'utf8').replace(/ locked="true"/g, '')
    .replace('source-language="en-US"', 'source-language="xx-AA"').replace('target-language="fr-FR"', 'target-language="yy-BB"'));
  await s.click('#tabs button[data-page="memory"]');
  // The page's drawing ended first, so that the form filled in is the one the page keeps.
  await s.waitFor(() => document.getElementById('page-memory').dataset.drawn === 'true' && document.getElementById('tm-register'), { what: 'the sources form' });
  await s.execute((p) => {
    document.getElementById('tm-source-path').value = p;
    document.getElementById('tm-source-lang').value = 'xx-AA';
    document.getElementById('tm-target-lang').value = 'yy-BB';
    document.getElementById('tm-source-msg').hidden = true;
  }, unlocked);
  await answerConfirms(s, true);
  await s.click('#tm-register');
  const done = await s.waitFor(() => {
    const m = document.getElementById('tm-source-msg');
    return m && !m.hidden && /已重建/.test(m.textContent) && m.textContent;
  }, { what: 'the rebuild' });
  assert.match(done, /^已重建:写入 0 条。来源文件中 \d+ 个有译文的句段未写入:记忆只收锁定/);
  await snapshot(s, 'roads-unlocked-memory');
  await s.click('#tabs button[data-page="work"]');
});
