// Term mining and saved queries in the real window: candidates mined from the open document or
// from the memory's pairs, locally and through the local agent, picked, edited and added to a termbase that the next check
// then uses; a model's mining that fails is said in words, and one can be stopped; the local
// agent is started when it is chosen; the document's filter and search are saved by name and
// come back, and a list saved for another version of the file says so. The model is the scripted
// local agent; the real-world file is mined as a translator would.
// Needs: LINVO_APP, LINVO_FAKE_ACP_AGENT and LINVO_REALWORLD_DIR (the tests skip without them).
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync, appendFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { makeHome, homeEnv, removeHome } from './home.mjs';
import { openDocument, snapshot, startWindow, stopWindow, clickInMenu, answerConfirms, until } from './steps.mjs';
import { Keys } from './webdriver.mjs';

const app = process.env.LINVO_APP;
const agent = process.env.LINVO_FAKE_ACP_AGENT;
const realworld = process.env.LINVO_REALWORLD_DIR;
const out = process.env.LINVO_E2E_OUT || join(tmpdir(), 'linvo-e2e-artifacts');
const realDoc = realworld && join(realworld, 'Configuring_Spelling_Checker.doc.sdlxliff');
const missing = !app ? 'LINVO_APP is not set' : !agent || !existsSync(agent) ? 'the scripted agent is not built'
  : !realDoc || !existsSync(realDoc) ? 'the real-world files are absent' : '';

let driver;
let s;
let home;
let agentLog;
let doc;
let env;

// A patent-like Chinese document with its English translations: a parenthesised gloss in two
// segments (the second translation lacks the term), a short segment, and a term only a model finds.
const SEGMENTS = [
  ['所述半导体（semiconductor）层形成于基板上。', 'The semiconductor layer is formed on the substrate.'],
  ['栅极', 'gate'],
  ['在所述半导体（semiconductor）层上形成栅极。', 'A gate is formed on the layer.'],
  ['漏电极设置在基板上。', 'The drain electrode is arranged on the substrate.'],
];

function chineseDocument(path, pairs) {
  const unit = (id, [src, tgt]) => `<trans-unit id="u${id}"><source>${src}</source><seg-source><mrk mtype="seg" mid="${id}">${src}</mrk></seg-source>` +
    `<target><mrk mtype="seg" mid="${id}">${tgt}</mrk></target><sdl:seg-defs><sdl:seg id="${id}"/></sdl:seg-defs></trans-unit>\n`;
  writeFileSync(path, '<?xml version="1.0" encoding="utf-8"?>\n<xliff xmlns:sdl="http://sdl.com/FileTypes/SdlXliff/1.0" xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2" sdl:version="1.0">\n' +
    '<file original="device.docx" datatype="x-sdlfilterframework2" source-language="zh-CN" target-language="en-US"><body>\n' +
    pairs.map((p, i) => unit(i + 1, p)).join('') + '</body></file></xliff>\n');
}

// The agent's log: every message it read, each line {"pid", "in"}.
function agentLines() {
  if (!existsSync(agentLog)) return [];
  return readFileSync(agentLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

const promptsSent = () => agentLines().filter((l) => l.in && l.in.method === 'session/prompt')
  .map((l) => (l.in.params.prompt || []).map((p) => p.text || '').join('\n'));

async function chooseAgent(command, args) {
  await s.click('#tabs button[data-page="engines"]');
  await s.waitFor(() => document.getElementById('engine-kind'), { what: 'the engine form' });
  await s.execute((c, a) => {
    document.getElementById('engine-kind').value = 'acp';
    document.getElementById('engine-command').value = c;
    document.getElementById('engine-args').value = a;
    document.getElementById('engine-msg').hidden = true;
  }, command, args);
  await s.click('#engine-save');
  return s.waitFor(() => {
    const w = document.getElementById('engine-warm');
    return document.getElementById('engine-msg').textContent === '已保存。' && w && !w.hidden && w.dataset.kind !== 'info' && w.textContent;
  }, { what: 'the agent started or refused', timeout: 30000 });
}

async function openMining() {
  await s.click('#tabs button[data-page="work"]');
  await clickInMenu(s, '#mine-open');
  await s.waitFor(() => { const d = document.getElementById('mining'); return d && !d.hidden && document.getElementById('mine-termbase').options.length > 0; },
    { what: 'the mining dialog' });
}

// Clicks a mining button and waits for the run's closing word.
async function mine(button) {
  await s.execute(() => { document.getElementById('mine-msg').hidden = true; });
  await s.click(button);
  return s.waitFor(() => {
    const m = document.getElementById('mine-msg');
    return !m.hidden && m.dataset.kind !== 'info' && document.getElementById('mine-stop').hidden && m.textContent;
  }, { what: 'the mining to end', timeout: 30000 });
}

const shownRows = () => s.execute(() => [...document.querySelectorAll('#mine-table tbody tr')].map((tr) => ({
  source: tr.querySelector('.mine-source').value, target: tr.querySelector('.mine-target').value,
  cells: [...tr.children].slice(3).map((td) => td.textContent), mark: tr.dataset.mark })));

async function check() {
  await s.execute(() => { document.getElementById('report-msg').textContent = ''; });
  await s.click('#check');
  await s.waitFor(() => /错误 \d+/.test(document.getElementById('report-msg').textContent), { what: 'the check report' });
  return s.execute(() => [...window.linvoWorkbench.model.findings.entries()].flatMap(([mid, fs]) => fs.filter((f) => f.kind === 'term').map((f) => [mid, f.expected])));
}

before(async () => {
  if (missing) return;
  mkdirSync(out, { recursive: true });
  home = makeHome('linvo-mining-');
  agentLog = join(home, 'agent.jsonl');
  env = homeEnv(home, 'http://127.0.0.1:9');
  delete env.LINVO_CHANNEL;
  ({ driver, s } = await startWindow(app, env));
  doc = join(home, 'docs', 'device.sdlxliff');
  chineseDocument(doc, SEGMENTS);
});

// A test that failed with the dialog open leaves it to the next one closed.
beforeEach(async () => {
  if (s) await s.execute(() => { const d = document.getElementById('mining'); if (d) d.hidden = true; });
});

after(async () => {
  if (s) await s.close();
  if (driver) driver.stop();
  removeHome(home);
});

test('a local agent that cannot start is said when it is chosen', { skip: missing || false }, async () => {
  const said = await chooseAgent(join(home, 'no-such-agent'), '');
  assert.match(said, /^本地智能体未能启动\(翻译和审校将无法使用它\):无法启动本地智能体/);
  assert.equal(await s.execute(() => document.getElementById('engine-warm').dataset.kind), 'error');
});

test('local candidates are picked, edited and added to a new termbase, and the next check finds the term', { skip: missing || false }, async () => {
  await openDocument(s, doc);
  assert.deepEqual(await check(), [], 'no termbase yet: no term finding');
  await openMining();
  const said = await mine('#mine-local');
  assert.equal(said, '本地挖掘完成:从 4 个句段中找到 3 条术语候选。勾选要加入的候选(可先修改原文和译文),再选择术语库加入。');
  // The document translates from Chinese: the candidates read Chinese → English, with where they
  // were found. A gloss takes the whole run of ideographs before its bracket, as the miner reads it.
  const rows = await shownRows();
  assert.deepEqual(rows.map((r) => [r.source, r.target, r.cells[0], r.cells[1]]),
    [['在所述半导体', 'semiconductor', '1', '括注'], ['所述半导体', 'semiconductor', '1', '括注'], ['栅极', 'gate', '1', '短句段']]);
  assert.match(rows[0].cells[2], /^#3/);
  assert.match(rows[1].cells[2], /^#1/);
  await snapshot(s, 'mining-local');

  // The second and third are picked and mended; a new termbase takes them.
  await s.execute(() => {
    const line = (n) => document.querySelectorAll('#mine-table tbody tr')[n];
    const set = (input, v) => { input.value = v; input.dispatchEvent(new Event('change')); };
    line(1).querySelector('.mine-pick').click();
    set(line(1).querySelector('.mine-source'), '半导体');
    line(2).querySelector('.mine-pick').click();
    set(line(2).querySelector('.mine-target'), 'gate electrode');
    const pick = document.getElementById('mine-termbase');
    pick.value = pick.options[pick.options.length - 1].value;
    pick.dispatchEvent(new Event('change'));
  });
  assert.equal(await s.execute(() => document.getElementById('mine-count').textContent), '共 3 条候选,已选 2 条');
  assert.equal(await s.execute(() => document.getElementById('mine-new-name').hidden), false);
  await s.type('#mine-new-name', '器件术语');
  await s.click('#mine-add');
  const added = await s.waitFor(() => { const m = document.getElementById('mine-add-msg'); return !m.hidden && m.textContent; }, { what: 'the terms added' });
  assert.equal(added, '已加入术语库“器件术语”2 条术语。新术语库已用于检查和翻译。');
  assert.deepEqual((await shownRows()).map((r) => r.mark), ['new', 'same', 'same']);
  assert.match(await s.execute(() => document.getElementById('mine-termbase').selectedOptions[0].textContent), /^器件术语\(zh-CN → en-US,2 条\)/);

  // The termbase holds the terms as edited.
  const { value: stored } = await s.executeAsync(async () => {
    const L = window.__LINVO__;
    const [tb] = await L.invoke('list_termbases', {});
    const a = await L.invoke('load_asset', { layer: 'lib', name: tb.id, filePath: null });
    return a.terms.map((t) => [t.source, t.target, t.note]);
  });
  assert.deepEqual(stored, [['半导体', 'semiconductor', '术语挖掘:device.sdlxliff'], ['栅极', 'gate electrode', '术语挖掘:device.sdlxliff']]);

  // Added again, nothing is doubled.
  await s.click('#mine-add');
  await s.waitFor(() => /^已加入术语库“器件术语”0 条|2 条已在术语库中/.test(document.getElementById('mine-add-msg').textContent), { what: 'the second add' });

  // The next check uses the termbase: segments 2 and 3 lack "gate electrode", 3 "semiconductor".
  await s.click('#mine-close');
  const found = await check();
  assert.deepEqual(found.sort(), [['2', 'gate electrode'], ['3', 'gate electrode'], ['3', 'semiconductor']]);
});

test('a model mining whose agent cannot start fails in words', { skip: missing || false }, async () => {
  await openMining();
  const said = await mine('#mine-llm');
  assert.match(said, /^模型挖掘失败:无法启动本地智能体/);
  assert.equal(await s.execute(() => document.getElementById('mine-msg').dataset.kind), 'error');
  // The candidates of the run before are still there.
  assert.equal((await shownRows()).length, 3);
  await s.click('#mine-close');
});

test('the dialog is worked by keyboard alone: Tab stays in it, Space picks, Esc closes', { skip: missing || false }, async () => {
  await openMining();
  assert.equal(await s.execute(() => document.activeElement.id), 'mine-local', 'the first action has the focus');
  await s.press(' ');
  await s.waitFor(() => /^本地挖掘完成/.test(document.getElementById('mine-msg').textContent), { what: 'the mining by keyboard' });
  await s.execute(() => document.querySelector('#mine-table .mine-pick').focus());
  await s.press(' ');
  assert.equal(await s.execute(() => document.getElementById('mine-count').textContent), '共 3 条候选,已选 1 条');
  await s.execute(() => document.getElementById('mine-close').focus());
  await s.press(Keys.tab);
  assert.equal(await s.execute(() => document.getElementById('mining').contains(document.activeElement)), true, 'Tab did not leave the dialog');
  await s.press(Keys.escape);
  // Closed, the keys go to the grid again, as before the dialog opened from its (now shut) menu.
  assert.deepEqual(await s.execute(() => [document.getElementById('mining').hidden, document.activeElement.className]), [true, 'grid-scroll']);
});

test('the chosen agent is started ahead, mines the document\'s pairs, and a stopped run drops its answer', { skip: missing || false }, async () => {
  const replies = join(home, 'replies.jsonl');
  writeFileSync(replies, JSON.stringify(JSON.stringify({ terms: [{ source: '漏电极', target: 'drain electrode' }, { source: '不存在的词', target: 'nothing' }] })) + '\n');
  const said = await chooseAgent(agent, `--log=${agentLog} --replies=${replies}`);
  assert.equal(said, '本地智能体已启动,随时可用。');
  assert.ok(agentLines().some((l) => l.in && l.in.method === 'initialize'), 'the agent was started before any job');
  assert.equal(promptsSent().length, 0);

  await openMining();
  const done = await mine('#mine-llm');
  assert.equal(done, '模型挖掘完成:从 4 个句段中找到 1 条术语候选。勾选要加入的候选(可先修改原文和译文),再选择术语库加入。');
  const rows = await shownRows();
  assert.deepEqual(rows.map((r) => [r.source, r.target, r.cells[1], r.mark]), [['漏电极', 'drain electrode', '模型', 'new']]);
  assert.match(rows[0].cells[2], /^#4漏电极设置在基板上。/, 'found in segment 4');
  // The model was sent the document's pairs in its own direction.
  const [prompt] = promptsSent();
  assert.match(prompt, /^下面是 zh-CN->en-US 双语段/);
  assert.ok(prompt.includes('漏电极设置在基板上。\tThe drain electrode is arranged on the substrate.\n'), prompt);
  await snapshot(s, 'mining-model');

  // Into the termbase of the first road, picked from the list.
  await s.execute(() => document.querySelector('#mine-table .mine-pick').click());
  await s.click('#mine-add');
  await s.waitFor(() => document.getElementById('mine-add-msg').textContent === '已加入术语库“器件术语”1 条术语。', { what: 'the model term added' });

  // A slow answer: the translator stops waiting, and the answer that comes after is dropped.
  const letGo = join(home, 'mining-stopped.release');
  await s.execute((go) => {
    const m = window.linvoWorkbench.model;
    m.setTarget('4', `The drain electrode is arranged on the substrate. [[hold:${go}]]`);
  }, letGo);
  await s.execute(() => { document.getElementById('mine-msg').hidden = true; });
  await s.click('#mine-llm');
  await s.waitFor(() => !document.getElementById('mine-stop').hidden, { what: 'the run under way' });
  await s.click('#mine-stop');
  assert.match(await s.execute(() => document.getElementById('mine-msg').textContent), /^已停止等待/);
  writeFileSync(letGo, '');
  await s.waitFor(() => document.getElementById('mining').dataset.dropped === '1', { what: 'the late answer', timeout: 30000 });
  assert.deepEqual((await shownRows()).map((r) => r.source), ['漏电极'], 'the stopped run left the rows as they were');
  assert.match(await s.execute(() => document.getElementById('mine-msg').textContent), /^已停止等待/);
  await s.click('#mine-close');
  // The segment is as it was: the document holds no edit.
  await s.execute(() => {
    const m = window.linvoWorkbench.model;
    m.setTarget('4', m.segments[m.index.get('4')].tgt);
  });
  assert.equal(await s.execute(() => window.linvoWorkbench.model.dirty()), false);
});

test('a model that answers in words, not the JSON asked for, is said to be unread, never to have found nothing', { skip: missing || false }, async () => {
  // The agent chosen above answers with a sentence.
  const replies = join(home, 'replies.jsonl');
  writeFileSync(replies, (JSON.stringify('Sorry, I could not find any terms in these segments.') + '\n').repeat(40));
  await openMining();
  const said = await mine('#mine-llm');
  assert.match(said, /^模型挖掘没有得到结果:模型对 4 个句段的回答无法读取\(不是所要求的 JSON 格式\)。/);
  assert.doesNotMatch(said, /没有找到术语候选/);
  assert.equal(await s.execute(() => document.getElementById('mine-msg').dataset.kind), 'error');
  assert.match(await s.execute(() => document.querySelector('#mine-msg code').textContent), /^TERM_MINING_UNREADABLE:1\/1:未找到 JSON 对象/);
  await s.click('#mine-close');
});

test('a model\'s run on a file closed meanwhile gives the dialog over to the file open now', { skip: missing || false }, async () => {
  // A file whose model answer is slow, mined, the dialog closed, another file opened meanwhile.
  const replies = join(home, 'replies.jsonl');
  writeFileSync(replies, (JSON.stringify(JSON.stringify({ terms: [{ source: '漏电极', target: 'drain electrode' }] })) + '\n').repeat(20));
  const slow = join(home, 'docs', 'slow.sdlxliff');
  const letGo = join(home, 'mining-closed.release');
  chineseDocument(slow, SEGMENTS.map(([src, tgt], n) => [src, n === 3 ? `${tgt} [[hold:${letGo}]]` : tgt]));
  await openDocument(s, slow);
  await openMining();
  await s.click('#mine-llm');
  await s.waitFor(() => !document.getElementById('mine-stop').hidden, { what: 'the run under way' });
  await s.click('#mine-close');
  await openDocument(s, doc);
  await openMining();
  // The run goes on for the file it was asked about; the dialog says so.
  assert.equal(await s.execute(() => document.getElementById('mine-title').textContent), '术语挖掘:slow.sdlxliff');
  writeFileSync(letGo, '');
  await s.waitFor(() => document.getElementById('mine-stop').hidden, { what: 'the run to end', timeout: 30000 });
  assert.deepEqual(await s.execute(() => [document.getElementById('mine-title').textContent, document.getElementById('mine-msg').textContent, document.querySelectorAll('#mine-table tbody tr').length]),
    ['术语挖掘:device.sdlxliff', '挖掘结果未显示:slow.sdlxliff 已关闭,已打开另一个文件。请重新挖掘。', 0]);
  // The dialog mines the open file now (it used to keep the closed one, its buttons doing nothing).
  assert.match(await mine('#mine-local'), /^本地挖掘完成:从 4 个句段中找到 3 条术语候选/);
  await s.click('#mine-close');
});

test('the memory\'s pairs are mined from the memory page, whole or by source file, into a termbase', { skip: missing || false }, async () => {
  // The memory: the document's pairs, from a copy with every segment locked, registered and rebuilt.
  const mem = join(home, 'docs', 'memory.sdlxliff');
  writeFileSync(mem, readFileSync(doc, 'utf8').replace(/<sdl:seg id="/g, '<sdl:seg locked="true" id="'));
  await s.click('#tabs button[data-page="memory"]');
  await s.waitFor(() => document.getElementById('page-memory').dataset.drawn === 'true' && document.getElementById('tm-register'), { what: 'the sources form' });
  await s.execute((p) => {
    document.getElementById('tm-source-path').value = p;
    document.getElementById('tm-source-lang').value = 'zh-CN';
    document.getElementById('tm-target-lang').value = 'en-US';
  }, mem);
  await answerConfirms(s, true);
  await s.click('#tm-register');
  await s.waitFor(() => { const m = document.getElementById('tm-source-msg'); return m && !m.hidden && /(?:现有|写入) \d+ 条/.test(m.textContent); },
    { what: 'the rebuild' });
  const mineButton = () => s.waitFor(() => [...document.querySelectorAll('#page-memory button')].some((b) => b.textContent === '挖掘术语…'),
    { what: 'the mining button' });
  await mineButton();
  const openFromMemory = async (n, title) => {
    await s.execute((i) => [...document.querySelectorAll('#page-memory button')].filter((b) => b.textContent === '挖掘术语…')[i].click(), n);
    await s.waitFor((t) => { const d = document.getElementById('mining'); return d && !d.hidden && document.getElementById('mine-title').textContent === t
      && document.getElementById('mine-termbase').options.length > 0; }, { what: 'the mining dialog' }, title);
  };
  await openFromMemory(0, '术语挖掘:记忆库 zh-CN → en-US');
  assert.match(await s.execute(() => document.getElementById('mine-hint').textContent), /^从记忆库的句对中找术语候选/);
  const said = await mine('#mine-local');
  assert.equal(said, '本地挖掘完成:从 4 个句对中找到 3 条术语候选。勾选要加入的候选(可先修改原文和译文),再选择术语库加入。');
  // The same candidates as the document gave, found in the memory.
  const rows = await shownRows();
  assert.deepEqual(rows.map((r) => [r.source, r.target, r.cells[1], r.cells[2].split(' ⇄ ')[0].trim()]).map((r) => r.slice(0, 3)),
    [['在所述半导体', 'semiconductor', '括注'], ['所述半导体', 'semiconductor', '括注'], ['栅极', 'gate', '短句段']]);
  for (const r of rows) assert.match(r.cells[2], /^记忆库/, JSON.stringify(r));
  await snapshot(s, 'mining-memory');
  // Each kind reads on one line, beside a sample that takes several.
  const kindLines = await s.execute(() => [...document.querySelectorAll('#mine-table tbody tr')].map((tr) => {
    const range = document.createRange();
    range.selectNodeContents(tr.children[4]);
    return [tr.children[4].textContent, new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size];
  }));
  assert.deepEqual(kindLines, [['括注', 1], ['括注', 1], ['短句段', 1]]);
  // One of them into a new termbase: its note names the memory; it is used from now on.
  await s.execute(() => {
    document.querySelectorAll('#mine-table tbody tr')[2].querySelector('.mine-pick').click();
    const pick = document.getElementById('mine-termbase');
    pick.value = pick.options[pick.options.length - 1].value;
    pick.dispatchEvent(new Event('change'));
  });
  // The name typed, Enter adds as the button does.
  await s.type('#mine-new-name', '记忆术语');
  await s.press(Keys.enter);
  const added = await s.waitFor(() => { const m = document.getElementById('mine-add-msg'); return !m.hidden && m.textContent; }, { what: 'the terms added' });
  assert.equal(added, '已加入术语库“记忆术语”1 条术语。新术语库已用于检查和翻译。');
  const { value: stored } = await s.executeAsync(async () => {
    const L = window.__LINVO__;
    const tb = (await L.invoke('list_termbases', {})).find((t) => t.name === '记忆术语');
    const a = await L.invoke('load_asset', { layer: 'lib', name: tb.id, filePath: null });
    return a.terms.map((t) => [t.source, t.target, t.note]);
  });
  assert.deepEqual(stored, [['栅极', 'gate', '术语挖掘:记忆库 zh-CN → en-US']]);
  await s.click('#mine-close');
  // Closed over the memory page, the dialog leaves the translator there.
  assert.equal(await s.execute(() => !document.getElementById('page-memory').hidden), true);

  // By source file: the pair's card lists the memory's file, whose pairs are mined alone.
  await s.execute(() => [...document.querySelectorAll('#page-memory button')].find((b) => b.textContent === '查看').click());
  await s.waitFor(() => [...document.querySelectorAll('.pair-card button')].some((b) => b.textContent === '挖掘术语…'), { what: 'the source files' });
  const inCard = await s.execute(() => [...document.querySelectorAll('#page-memory button')].filter((b) => b.textContent === '挖掘术语…')
    .findIndex((b) => b.closest('.pair-card')));
  await openFromMemory(inCard, '术语挖掘:记忆库 zh-CN → en-US(memory.sdlxliff)');
  assert.equal(await mine('#mine-local'), said);
  await s.click('#mine-close');
});

test('a memory of more pairs than one mining run takes says so, and mines one of its source files instead', { skip: missing || false }, async () => {
  // Two files of locked, distinct pairs, together one past the bound: one at the bound, one small.
  const files = [['large-a.sdlxliff', 20000], ['small-b.sdlxliff', 3]].map(([name, n], f) => {
    const path = join(home, 'docs', name);
    const pairs = Array.from({ length: n }, (_, i) => [`第${f}${i}号半导体（semiconductor${f}x${i}）层形成于基板上。`, `Semiconductor layer ${f}-${i} is formed on the substrate.`]);
    chineseDocument(path, pairs);
    writeFileSync(path, readFileSync(path, 'utf8').replace(/<sdl:seg id="/g, '<sdl:seg locked="true" id="'));
    return path;
  });
  // The first is registered beside the second, whose registration through the form reads both in one rebuild.
  await s.invoke('tm_observe_source', { sourceLang: 'zh-CN', targetLang: 'en-GB', sourceFile: files[0], authorized: true });
  await s.click('#tabs button[data-page="memory"]');
  // The page's drawing ended first, so that the form filled in is the one the page keeps.
  await s.waitFor(() => document.getElementById('page-memory').dataset.drawn === 'true' && document.getElementById('tm-register'), { what: 'the sources form' });
  await s.execute((p) => {
    document.getElementById('tm-source-path').value = p;
    document.getElementById('tm-source-lang').value = 'zh-CN';
    document.getElementById('tm-target-lang').value = 'en-GB';
    document.getElementById('tm-source-msg').hidden = true;
  }, files[1]);
  await answerConfirms(s, true);
  // What the form says while the rebuild runs, and whether its button waits meanwhile.
  await s.execute(() => {
    const m = document.getElementById('tm-source-msg');
    window.__rebuildSaid = [];
    new MutationObserver(() => { if (!m.hidden) window.__rebuildSaid.push([m.textContent, document.getElementById('tm-register').disabled]); })
      .observe(m, { childList: true, characterData: true, subtree: true, attributes: true });
  });
  await s.click('#tm-register');
  await s.waitFor(() => { const m = document.getElementById('tm-source-msg'); return m && !m.hidden && /(?:现有|写入) \d+ 条/.test(m.textContent); },
    // Twenty thousand pairs written through the text indexes: a sanitized build on a loaded
    // machine takes a minute and more.
    { what: 'the rebuild', timeout: 180000 });
  const during = await s.execute(() => window.__rebuildSaid.filter(([t]) => t.startsWith('正在重建')));
  assert.ok(during.length > 0, 'the rebuild is said while it runs');
  assert.deepEqual(during[0], ['正在重建 zh-CN → en-GB 的记忆:从 2 个来源文件写入约 20003 条。条目多时需要几分钟,请稍候;完成后这里会显示结果。', true]);
  assert.equal(await s.execute(() => document.getElementById('tm-register').disabled), false, 'the button is free again');
  const listed = await s.waitFor(() => { const r = [...document.querySelectorAll('#page-memory tr')].find((tr) => tr.textContent.startsWith('zh-CN → en-GB')); return r && r.textContent; },
    { what: 'the language pair listed' });
  assert.match(listed, /^zh-CN → en-GB20003/);
  await s.execute(() => [...[...document.querySelectorAll('#page-memory tr')].find((tr) => tr.textContent.startsWith('zh-CN → en-GB')).querySelectorAll('button')]
    .find((b) => b.textContent === '挖掘术语…').click());
  await s.waitFor(() => { const d = document.getElementById('mining'); return d && !d.hidden && document.getElementById('mine-title').textContent === '术语挖掘:记忆库 zh-CN → en-GB'; },
    { what: 'the mining dialog' });
  // The whole pair is refused in words before a pair is read; its two files are offered, the
  // one at the bound among them.
  const said = await mine('#mine-local');
  assert.equal(said, '未挖掘:记忆库 zh-CN → en-GB 的句对有 20003 个,超过一次挖掘能处理的 20000 个。请改为挖掘一个来源文件的句对: large-a.sdlxliff(20000 个句对) small-b.sdlxliff(3 个句对)');
  assert.equal(await s.execute(() => document.getElementById('mine-msg').dataset.kind), 'error');
  assert.equal(await s.execute(() => document.querySelectorAll('#mine-table tbody tr').length), 0);
  await snapshot(s, 'mining-memory-limit');
  // Offered, a file is mined at once in the same way: every pair of it, one gloss each.
  await s.execute(() => [...document.querySelectorAll('#mine-msg .msg-action')].find((b) => b.textContent.startsWith('small-b')).click());
  const fromFile = await s.waitFor(() => {
    const m = document.getElementById('mine-msg');
    return !m.hidden && m.dataset.kind === 'ok' && document.getElementById('mine-stop').hidden && m.textContent;
  }, { what: 'the file mined', timeout: 30000 });
  assert.equal(await s.execute(() => document.getElementById('mine-title').textContent), '术语挖掘:记忆库 zh-CN → en-GB(small-b.sdlxliff)');
  assert.equal(fromFile, '本地挖掘完成:从 3 个句对中找到 3 条术语候选。勾选要加入的候选(可先修改原文和译文),再选择术语库加入。');
  await s.click('#mine-close');
});

test('a filter and search saved by name come back, and a list saved for another version of the file says so', { skip: missing || false }, async () => {
  // The document is open already: the open has ended when its new model is there.
  await s.execute(() => { window.__before = window.linvoWorkbench.model; });
  await openDocument(s, doc);
  await s.waitFor(() => window.linvoWorkbench.model !== window.__before && !document.getElementById('check').disabled, { what: 'the document opened again' });
  await s.execute(() => {
    const src = document.getElementById('search-src');
    src.value = '半导体';
    src.dispatchEvent(new Event('input'));
  });
  assert.equal(await s.execute(() => document.getElementById('view-count').textContent), '显示 2 / 4');
  await s.execute(() => { document.getElementById('queries').open = true; });
  await s.waitFor(() => /还没有保存的查询/.test(document.getElementById('query-list').textContent), { what: 'the empty list' });
  await s.type('#query-name', '半导体句段');
  await s.click('#query-save');
  await s.waitFor(() => document.getElementById('query-msg').textContent === '已保存查询“半导体句段”。', { what: 'the query saved' });
  const side = JSON.parse(readFileSync(doc + '.queries.json', 'utf8'));
  const { value: fingerprint } = await s.invoke('file_fingerprint', { path: doc });
  assert.deepEqual(side, { fileFingerprint: fingerprint, queries: [{ name: '半导体句段', filter: 'all', match: 'any', source: '半导体', target: '' }] });
  await snapshot(s, 'mining-queries');
  // Esc closes the menu and leaves the focus on its title.
  await s.press(Keys.escape);
  assert.deepEqual(await s.execute(() => [document.getElementById('queries').open, document.activeElement === document.querySelector('#queries summary')]),
    [false, true]);

  // Cleared, then the query brings the search back.
  await s.execute(() => {
    const src = document.getElementById('search-src');
    src.value = '';
    src.dispatchEvent(new Event('input'));
    document.getElementById('queries').open = false;
  });
  assert.equal(await s.execute(() => document.getElementById('view-count').textContent), '显示 4 / 4');
  await s.execute(() => { document.getElementById('queries').open = true; });
  await s.waitFor(() => document.querySelector('#query-list .query-use'), { what: 'the saved query' });
  await s.click('#query-list .query-use');
  assert.deepEqual(await s.execute(() => [document.getElementById('search-src').value, document.getElementById('view-count').textContent, document.getElementById('queries').open]),
    ['半导体', '显示 2 / 4', false]);

  // The file changes on disk: its list is now one saved for another version.
  appendFileSync(doc, '\n');
  await s.execute(() => { document.getElementById('queries').open = true; });
  await s.waitFor(() => document.querySelector('#query-list .query-stale'), { what: 'the stale note' });
  await s.execute(() => document.querySelector('#query-list .query-delete').click());
  await s.waitFor(() => document.getElementById('query-msg').textContent === '已删除查询“半导体句段”。', { what: 'the query deleted' });
  const after = JSON.parse(readFileSync(doc + '.queries.json', 'utf8'));
  assert.deepEqual(after.queries, []);
  assert.notEqual(after.fileFingerprint, fingerprint, 'written under the file\'s new fingerprint');

  // Saved again, and another file opened with the menu still open: the list of the file before
  // is not applied to this one, it is drawn again for the file open now.
  await s.type('#query-name', '半导体句段');
  await s.click('#query-save');
  await s.waitFor(() => document.querySelector('#query-list .query-use'), { what: 'the query saved again' });
  await openDocument(s, join(home, 'docs', 'slow.sdlxliff'));
  assert.equal(await s.execute(() => document.getElementById('queries').open), true);
  await s.click('#query-list .query-use');
  await s.waitFor(() => document.getElementById('query-msg').textContent === '已打开另一个文件:列表已换成此文件保存的查询,请重新选择。', { what: 'the list drawn again' });
  assert.deepEqual(await s.execute(() => [document.getElementById('query-list').textContent, document.getElementById('search-src').value]),
    ['本文件还没有保存的查询。', '']);
  await s.execute(() => { document.getElementById('queries').open = false; });
});

test('the real files are mined locally as they stand, and the dialog fits the window', { skip: missing || false }, async () => {
  // A document of the real memory's Chinese and English, as a translator would make one.
  const tmx = readFileSync(join(realworld, 'XuanZang.tmx'), 'utf8');
  const side = (tu, lang) => ((new RegExp(`xml:lang="${lang}">\\s*<seg>([^<]*)</seg>`).exec(tu) || [])[1] || '').trim();
  const memoryPairs = tmx.split('</tu>').map((tu) => [side(tu, 'zh-cn'), side(tu, 'en')]).filter(([zh, en]) => zh && en).slice(0, 30);
  const fromMemory = join(home, 'docs', 'xuanzang.sdlxliff');
  chineseDocument(fromMemory, memoryPairs);
  const files = [['spelling', join(home, 'docs', 'spelling.sdlxliff'), realDoc], ['tracked', join(home, 'docs', 'tracked.sdlxliff'), join(realworld, 'ChangeTracking_Trados_1.sdlxliff')],
    ['xuanzang', fromMemory, null]];
  for (const [name, path, from] of files) {
    if (from) writeFileSync(path, readFileSync(from));
    await openDocument(s, path);
    await openMining();
    const said = await mine('#mine-local');
    assert.match(said, /^本地挖掘完成:/, name);
    const rows = await shownRows();
    for (const r of rows) assert.ok(r.source.trim() && r.target.trim(), JSON.stringify(r));
    if (name === 'spelling') {
      assert.ok(rows.length > 0, 'the short segments are offered');
      // The termbase of the first road is of another pair: it is not offered for this file.
      assert.deepEqual(await s.execute(() => [...document.getElementById('mine-termbase').options].map((o) => o.textContent)), ['新建术语库…']);
    }
    const fit = await s.execute(() => {
      const b = document.querySelector('.mining-box').getBoundingClientRect();
      const t = document.getElementById('mine-table');
      return { inside: b.left >= 0 && b.right <= window.innerWidth && b.top >= 0 && b.bottom <= window.innerHeight,
        tableFits: t.scrollWidth <= t.parentElement.clientWidth + 1 };
    });
    assert.deepEqual(fit, { inside: true, tableFits: true }, name);
    console.log(`# ${name}: ${said}`);
    await snapshot(s, 'mining-real-' + name);
    await s.click('#mine-close');
  }
});

// The program started again on the same home, its page ready.
async function restart() {
  await stopWindow({ driver, s });
  s = null;
  driver = null;
  ({ driver, s } = await startWindow(app, env));
}

test('the chosen local agent is started when the program starts, and one that cannot start is said then', { skip: missing || false }, async () => {
  const pids = new Set(agentLines().map((l) => l.pid));
  await restart();
  await until(() => agentLines().some((l) => !pids.has(l.pid) && l.in && l.in.method === 'initialize'), 'the agent started with the program');
  assert.equal(await s.execute(() => document.getElementById('status-agent').hidden), true, 'a start that went well says nothing');

  await chooseAgent(join(home, 'no-such-agent'), '');
  await restart();
  const said = await s.waitFor(() => { const m = document.getElementById('status-agent'); return !m.hidden && m.textContent; }, { what: 'the failed start said', timeout: 30000 });
  assert.match(said, /^所选的本地智能体未能启动\(翻译和审校将无法使用它,请在“模型与密钥”中检查\):无法启动本地智能体/);
});
