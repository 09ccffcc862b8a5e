// One translator's day with the companion agent, in one program's life and the start after it,
// through the real programs (`app`, its connector worker, its MCP endpoint and the
// `kestrum-sidecar` beside it); only the maker's cloud and its model are faked on 127.0.0.1. The
// agent is switched on from the page; the real files become a termbase the translator reviews,
// edits and approves, and the next check of a real document uses it; then several conversations
// run side by side, one turn is stopped, one command refused, and the window is closed while a
// turn streams. The next start shows everything the page had promised, and nothing left waiting.
// Needs: LINVO_APP and LINVO_REALWORLD_DIR (the test skips without them).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync, copyFileSync, chmodSync } from 'node:fs';
import { join } from 'node:path';
import { fakeCloud, signIn } from './fake_cloud.mjs';
import { makeHome, realSidecarEnv } from './home.mjs';
import { allText, toolMessages, lastToolName, answerOf, field, textOf, unwrap, intakeToken, uploadPath, callCount, draftMade } from './chat_request.mjs';
import { INTAKE_ROOT } from './rule_road.mjs';
import { openDocument, startWindow, stopWindow, programPid, processEnded, until, clickByText, snapshot } from './steps.mjs';
import * as page from './agent_page.mjs';

const app = process.env.LINVO_APP;
const realDir = process.env.LINVO_REALWORLD_DIR;
const real = (name) => realDir && join(realDir, name);
const DOC = 'Configuring_Spelling_Checker.doc.sdlxliff';
const FILES = ['XuanZang.tmx', DOC, 'ChangeTracking_Trados_1.sdlxliff'];
const skip = !app ? 'LINVO_APP is not set' : !(realDir && FILES.every((f) => existsSync(real(f)))) ? 'the real files are not there' : false;

// The program's window, its home with the data folder in it, and the cloud it signs in to; the
// window is started twice, so these are kept here rather than in a walkWindow.
let win = null;
let home, cloud, dataDir, programEnv;
const logs = [];
const s = () => win.s;
const shot = (name) => snapshot(s(), 'agent-day-' + name);

// The model: each request is answered by the first step of the script that takes it.
let modelScript = [];
const { reply, requests: modelRequests, answerModel, call } = page.scriptedWalk('day', '日常', () => modelScript, 'call_day');

async function startProgram() {
  win = await startWindow(app, programEnv);
}
async function stopProgram() {
  if (win) await stopWindow(win, logs);
  win = null;
}

// A gate the model's stream waits on before a piece, opened by the test when the page has shown
// what came before it.
function gate() {
  let open;
  const g = { opened: new Promise((r) => { open = r; }), open: () => open() };
  return g;
}

before(async () => {
  if (skip) return;
  cloud = await fakeCloud(answerModel);
  // A fresh home: no settings, the agent off as a new install has it.
  home = makeHome('linvo-agent-day-', ['data', 'config', 'cache', 'state', 'docs']);
  dataDir = join(home, 'data', 'com.linvo.translation');
  programEnv = realSidecarEnv(home, cloud.url);
  await startProgram();
});

after(async () => {
  await stopProgram();
  page.leaveAgentHome('agent-day', home && { home, cloud }, logs, modelRequests);
});

// What the page's log and busy line show.
const pageState = () => s().execute(() => ({ log: document.getElementById('agent-log').textContent, busy: document.getElementById('agent-busy').textContent,
  cards: document.getElementById('agent-permissions').textContent, status: document.getElementById('agent-status').textContent }));

test('the agent is switched on from the page, and its first answer streams in', { skip, timeout: 240000 }, async () => {
  await s().click('#tabs button[data-page="agent"]');
  await s().waitFor(() => document.getElementById('agent-enabled'), { what: 'the agent switch' });
  await s().click('#agent-enabled');
  const notice = await s().waitFor(() => { const m = document.getElementById('agent-switch-msg'); return m && !m.hidden && m.textContent; }, { what: 'the switch notice' });
  assert.match(notice, /[\u4e00-\u9fff]/, notice);
  await stopProgram();
  await startProgram();
  await signIn(s());
  await page.openAgentPage(s());

  const g = gate();
  modelScript = [{ takes: (b) => allText(b).includes('早上好'),
    answer: (res) => reply(res, { pieces: ['早上好,', '今天做什么?'], gate: (i) => (i === 1 ? g.opened : undefined) }) }];
  await page.newConversation(s(), '早晨');
  await page.sendText(s(), '早上好');
  // The first piece is on the page while the turn still runs: the answer streams.
  await s().waitFor(() => document.getElementById('agent-log').textContent.includes('早上好,') && document.getElementById('agent-busy').textContent !== '',
    { what: 'the first piece while the turn runs', timeout: 90000 });
  g.open();
  const log = await page.waitForAnswer(s(), '今天做什么?', 'the first answer');
  assert.doesNotMatch(log, /失败/, log);
});

// ---- the real files become a termbase ----

const LIB = '客户术语';
const TERMS = [['spelling checker', 'vérificateur orthographique'], ['dialog box', 'fenêtre']];
// The translator's own wording of the second term: the document still says "fenêtre" where the
// source says "dialog box" in two segments, and "boîte de dialogue" in one.
const MINE = 'boîte de dialogue';
let libId;
let doc;
let draftConversation;

function termsScript(marker, libraryId) {
  const mine = (b) => allText(b).includes(marker);
  const last = (b, name, n) => mine(b) && lastToolName(b) === name && callCount(b, name) === n;
  const dir = (b) => `${INTAKE_ROOT}/${intakeToken(b)}`;
  return [
    { takes: (b) => mine(b) && toolMessages(b).length === 0,
      answer: (res, b) => reply(res, { pieces: ['先读记忆库。'], toolCalls: [call('read_file', { description: '读取记忆库', path: uploadPath(b, 'XuanZang.tmx') })] }) },
    { takes: (b) => last(b, 'read_file', 1),
      answer: (res, b) => reply(res, { toolCalls: [call('read_file', { description: '读取双语文件', path: uploadPath(b, DOC) })] }) },
    // The terms it found in what it read, as the intake's JSON lines: a write, which waits for
    // the translator.
    { takes: (b) => last(b, 'read_file', 2),
      answer: (res, b) => {
        const read = answerOf(b, 'read_file');
        const found = TERMS.filter(([src, tgt]) => read.includes(src.replace(/^./, (c) => c.toUpperCase())) || read.includes(src)).filter(([, tgt]) => read.includes(tgt));
        const rows = found.map(([src, tgt]) => JSON.stringify({ term_src: src, term_tgt: tgt, origins: ['imported'] }));
        return reply(res, { toolCalls: [call('bash', { description: '写入术语候选',
          command: `mkdir -p ${dir(b)} && printf '%s\\n' '${rows.join("' '")}' > ${dir(b)}/terms.tmp && mv ${dir(b)}/terms.tmp ${dir(b)}/terms.ready.jsonl` })] });
      } },
    { takes: (b) => last(b, 'bash', 1),
      answer: (res, b) => reply(res, { toolCalls: [call('linvo-cat_dataset_ingest', { kind: 'term_candidates', intake_path: `${intakeToken(b)}/terms.ready.jsonl`, source_label: DOC })] }) },
    { takes: (b) => last(b, 'linvo-cat_dataset_ingest', 1),
      answer: (res, b) => reply(res, { toolCalls: [call('linvo-cat_draft_create', { kind: 'terms', source_artifact_id: field(answerOf(b, 'linvo-cat_dataset_ingest'), 'artifactId') })] }) },
    { takes: (b) => last(b, 'linvo-cat_draft_create', 1),
      answer: (res, b) => reply(res, { toolCalls: [call('linvo-cat_draft_propose_patch', { draft_id: draftMade(b).id, expected_revision: draftMade(b).revision,
        patch: { ops: [{ op: 'assign_library', library_id: libraryId }] } })] }) },
    { takes: (b) => last(b, 'linvo-cat_draft_propose_patch', 1), answer: (res) => reply(res, { pieces: ['术语草稿已生成,请审核。'] }) },
  ];
}

// The check of the open document: its closing line and the segments of each term finding.
async function check() {
  await s().click('#tabs button[data-page="work"]');
  await s().execute(() => { document.getElementById('report-msg').hidden = true; });
  await s().click('#check');
  await s().waitFor(() => { const m = document.getElementById('report-msg'); return !m.hidden && /通过/.test(m.textContent); }, { what: 'the check' });
  return s().execute(() => ({
    totals: document.getElementById('report-msg').textContent,
    items: [...document.querySelectorAll('#report .item')].map((i) => ({ mid: i.dataset.mid, text: i.textContent })),
  }));
}

async function openLibraries() {
  await s().click('#tabs button[data-page="libs"]');
  await s().waitFor(() => document.getElementById('page-libs').dataset.drawn === 'true', { what: 'the libraries' });
}

// The translator's dataset turn: a new full-access conversation `title`, the real files attached
// and `mark` sent; the agent's write is approved, and its turn ends with a terms draft proposed
// for the client's termbase. Answers the conversation's id.
async function termsTurn(title, mark) {
  modelScript = termsScript(mark, libId);
  const id = await page.newConversation(s(), title);
  await s().click('#agent-full-access');
  await s().waitFor(() => document.getElementById('agent-full-access').checked, { what: 'full access on' });
  for (const [i, f] of FILES.entries()) {
    await s().invoke('plugin:automation|answer_dialog', { path: real(f) });
    await s().click('#agent-attach');
    await s().waitFor((n) => document.querySelectorAll('#agent-attachments .agent-attachment').length === n
      && [...document.querySelectorAll('#agent-attachments .agent-attachment')].every((a) => /已密封/.test(a.textContent)), { what: 'the attached file ' + f, timeout: 60000 }, i + 1);
  }
  await page.sendText(s(), mark);
  await page.decideCard(s(), '全部批准');
  await page.waitForAnswer(s(), '术语草稿已生成,请审核。', 'the terms turn of ' + title, 180000);
  const done = modelRequests.filter((r) => allText(r).includes(mark) && lastToolName(r) === 'linvo-cat_draft_propose_patch').pop();
  assert.ok(done, 'the model saw its proposal answered');
  for (const m of toolMessages(done)) assert.doesNotMatch(unwrap(textOf(m)), /"ok":\s*false|PARAM_INVALID|INGEST_|^Error/, textOf(m));
  return id;
}

// Prepares the open draft's commit and asks for its approval; waits until it can be given.
async function requestApproval() {
  assert.ok(await clickByText(s(), '#agent-draft .agent-draft-bar button', '准备提交'));
  await s().waitFor(() => [...document.querySelectorAll('#agent-draft .agent-plan button')].some((b) => b.textContent === '申请审批'), { what: 'the commit plan', timeout: 30000 });
  assert.ok(await clickByText(s(), '#agent-draft .agent-plan button', '申请审批'));
  await s().waitFor(() => document.querySelector('#agent-draft .agent-plan .agent-approve'), { what: 'the approval', timeout: 30000 });
}

// Gives the approval the page offers and answers the commit's word and the first receipt row.
async function approve() {
  await s().click('#agent-draft .agent-plan .agent-approve');
  const committed = await s().waitFor(() => { const m = document.querySelector('#agent-draft .agent-plan .msg'); return m && m.textContent; }, { what: 'the commit', timeout: 30000 });
  const receipt = await s().waitFor(() => { const r = document.querySelector('#agent-draft .agent-receipts table tr:nth-child(2)'); return r && r.textContent; }, { what: 'the receipt' });
  return { committed, receipt };
}

test('the real files become a termbase: read by the agent\'s tools, reviewed, one term reworded, approved, and used by the next check', { skip, timeout: 300000 }, async () => {
  doc = join(home, 'docs', 'spelling.sdlxliff');
  copyFileSync(real(DOC), doc);
  chmodSync(doc, 0o644);
  // The client's termbase, made on the libraries page for the document's languages.
  await openLibraries();
  await s().execute((name) => {
    const c = [...document.querySelectorAll('#page-libs .card')].find((x) => x.querySelector('h2').textContent === '术语库');
    c.querySelector('.create-source').value = 'en-US';
    c.querySelector('.create-target').value = 'fr-FR';
    c.querySelector('.create-name').value = name;
    c.querySelector('.create-button').click();
  }, LIB);
  libId = await s().waitFor((name) => { const r = [...document.querySelectorAll('#page-libs tr[data-lib]')].find((x) => x.textContent.includes(name)); return r && r.dataset.lib; },
    { what: 'the termbase listed' }, LIB);

  await s().click('#tabs button[data-page="agent"]');
  draftConversation = await termsTurn('客户资料', '把这些资料整理成客户术语');
  await page.openDraft(s(), TERMS.length, 1);
  const ops = await s().execute(() => document.querySelector('#agent-draft .agent-proposal-ops').textContent);
  assert.match(ops, new RegExp(LIB), ops);
  assert.ok(await clickByText(s(), '#agent-draft .agent-proposal button', '采纳'));
  await s().waitFor(() => !document.querySelector('#agent-draft .agent-proposal'), { what: 'the proposal applied' });
  // She words one term her own way.
  await s().execute((t) => { window.prompt = () => t; }, MINE);
  const row = await page.itemRowOf(s(), 'dialog box');
  await s().execute((k) => [...document.querySelectorAll(`#agent-draft .agent-items tr[data-item="${k}"] button`)].find((b) => b.textContent === '改译文').click(), row.key);
  await s().waitFor((t) => { const r = [...document.querySelectorAll('#agent-draft .agent-items tr')].find((x) => x.firstChild.textContent === 'dialog box'); return r && r.textContent.includes(t); },
    { what: 'the reworded term' }, MINE);
  for (const [src] of TERMS) await page.decideItem(s(), src, '接受');
  await requestApproval();
  const { committed, receipt } = await approve();
  assert.match(committed, /^已提交,操作 /, committed);
  assert.match(receipt, new RegExp(`「${LIB}」.*新增 2,更新 0,未变 0`), receipt);
  await shot('committed');

  // The termbase as the workbench has it: on disk, in the list, and in the document's check.
  const stored = JSON.parse(readFileSync(join(dataDir, 'assets', 'termbases', libId + '.json'), 'utf8'));
  assert.deepEqual(stored.terms.map((t) => [t.source, t.target]).sort(), [['dialog box', MINE], TERMS[0]].sort());
  await openLibraries();
  const count = await s().execute((id) => document.querySelector(`#page-libs tr[data-lib="${id}"] .count`).textContent, libId);
  assert.equal(count, '2');
  await openDocument(s(), doc);
  const seen = await check();
  // The segments whose source says "dialog box" and whose translation does not say hers.
  const expected = await s().execute((t) => { const m = window.linvoWorkbench.model;
    return m.segments.filter((g) => /dialog box/i.test(m.plainSource(g)) && !m.plainTarget(g).includes(t)).map((g) => g.mid); }, MINE);
  assert.ok(expected.length >= 1, 'the document has segments to find');
  const flagged = seen.items.filter((i) => i.text.includes('dialog box')).map((i) => i.mid);
  assert.deepEqual([...new Set(flagged)].sort(), expected.sort(), JSON.stringify(seen));
});

// ---- several conversations, a stop, a refusal, and the window closed mid-turn ----

let longConversation;
let quickConversation;
let refusedConversation;
let closedConversation;

test('a second conversation is answered while the first one\'s turn runs; a turn is stopped and a command refused, each said in words', { skip, timeout: 300000 }, async () => {
  const long = gate();
  modelScript = [
    { takes: (b) => allText(b).includes('慢慢来'), answer: (res) => reply(res, { pieces: ['这一段很长,', '永远说不完。'], gate: (i) => (i === 1 ? long.opened : undefined) }) },
    { takes: (b) => allText(b).includes('顺便问一句'), answer: (res) => reply(res, { pieces: ['顺便答一句。'] }) },
    { takes: (b) => allText(b).includes('删掉旧文件') && toolMessages(b).length === 0,
      answer: (res) => reply(res, { toolCalls: [call('bash', { description: '删除旧文件', command: 'rm -f /mnt/user-data/outputs/old.txt' })] }) },
    { takes: (b) => allText(b).includes('删掉旧文件') && lastToolName(b) === 'bash', answer: (res) => reply(res, { pieces: ['好的,不删了。'] }) },
  ];
  await s().click('#tabs button[data-page="agent"]');
  longConversation = await page.newConversation(s(), '长任务');
  await page.sendText(s(), '慢慢来');
  await s().waitFor(() => document.getElementById('agent-log').textContent.includes('这一段很长,'), { what: 'the long turn streaming', timeout: 90000 });

  quickConversation = await page.newConversation(s(), '顺便');
  await page.sendText(s(), '顺便问一句');
  await page.waitForAnswer(s(), '顺便答一句。', 'the second conversation while the first runs');

  // The agent's commands run on a lane beside the window, while a turn streams: a change and the
  // read made right after it, neither waiting for the other, still come out in that order.
  const ordered = await s().executeAsync(async (id) => {
    const call = window.__LINVO__.invoke;
    const unwrapped = (v) => (v && Array.isArray(v.value) ? v.value : v);
    const seen = [];
    for (const title of ['顺便一', '顺便二', '顺便']) {
      const renamed = call('pet_rename_conversation', { conversationId: id, newTitle: title });
      const listed = call('pet_list_conversations', {});
      await renamed;
      const list = unwrapped(await listed);
      seen.push((list.find((c) => c.id === id || c.conversationId === id) || {}).title);
    }
    return seen;
  }, quickConversation);
  assert.deepEqual(ordered, { value: ['顺便一', '顺便二', '顺便'] });

  // Back in the first one, its turn still runs; she stops it.
  await page.selectConversation(s(), longConversation);
  await s().waitFor(() => document.getElementById('agent-log').textContent.includes('这一段很长,') && !document.getElementById('agent-cancel').disabled,
    { what: 'the long turn still running', timeout: 30000 });
  // A conversation whose turn runs is not archived: the page says why, and keeps it.
  await s().execute(() => { window.confirm = () => true; });
  await s().click('#agent-archive');
  await s().waitFor(() => document.body.innerText.includes('运行中任务不能归档'), { what: 'the refused archive in words', timeout: 30000 });
  assert.equal(await s().execute((id) => !!document.querySelector(`#agent-conversations li[data-id="${id}"]`), longConversation), true, 'the busy conversation is still listed');
  await s().click('#agent-cancel');
  const stopped = await page.waitForAnswer(s(), '本轮结束', 'the stopped turn', 90000);
  long.open();
  assert.match(stopped.slice(stopped.lastIndexOf('本轮结束')), /^本轮结束:已取消/, stopped);
  assert.doesNotMatch(stopped, /永远说不完。/, 'a stopped turn shows nothing the model said after the stop');

  refusedConversation = await page.newConversation(s(), '拒绝');
  await page.sendText(s(), '删掉旧文件');
  await page.decideCard(s(), '全部拒绝');
  const refused = await page.waitForAnswer(s(), '好的,不删了。', 'the turn after the refusal', 120000);
  assert.doesNotMatch(refused, /失败/, refused);
  assert.equal(await s().execute(() => !!document.querySelector('#agent-permissions .agent-permission .agent-decide')), false, 'the refused card is gone');
});

let waitingConversation;

test('the window closed while a turn streams and an approval waits; the next start shows every conversation, the receipt and the termbase, the approval still to be given, and nothing left running', { skip, timeout: 300000 }, async () => {
  // A second batch of the client's files, its commit asked for and left waiting for approval.
  waitingConversation = await termsTurn('第二份资料', '再整理一遍客户资料');
  await page.openDraft(s(), TERMS.length, 1);
  assert.ok(await clickByText(s(), '#agent-draft .agent-proposal button', '采纳'));
  await s().waitFor(() => !document.querySelector('#agent-draft .agent-proposal'), { what: 'the proposal applied' });
  for (const [src] of TERMS) await page.decideItem(s(), src, '接受');
  await requestApproval();

  const held = gate();
  modelScript = [
    // The next turn's request carries this one's history too: it is told apart first.
    { takes: (b) => allText(b).includes('又开始了'), answer: (res) => reply(res, { pieces: ['我在,接着来。'] }) },
    { takes: (b) => allText(b).includes('关窗前'), answer: (res) => reply(res, { pieces: ['还没说完,', '这半句不会到。'], gate: (i) => (i === 1 ? held.opened : undefined) }) },
  ];
  closedConversation = await page.newConversation(s(), '关窗');
  await page.sendText(s(), '关窗前');
  await s().waitFor(() => document.getElementById('agent-log').textContent.includes('还没说完,'), { what: 'the turn streaming', timeout: 90000 });
  const pid = programPid(win.driver, app);
  const sidecar = Number(readFileSync(join(home, 'state', 'linvo-sidecar.lock'), 'utf8').trim());
  await s().execute(() => { setTimeout(() => window.close(), 0); }).catch(() => {});
  await until(() => processEnded(pid), 'the program to end', 60000);
  await until(() => processEnded(sidecar), 'the sidecar to end', 60000);
  held.open();
  await stopProgram();

  await startProgram();
  await page.openAgentPage(s());
  const listed = await s().waitFor((ids) => { const have = [...document.querySelectorAll('#agent-conversations li')].map((l) => l.dataset.id);
    return ids.every((x) => have.includes(x)) && have; }, { what: 'every conversation listed', timeout: 30000 },
  [longConversation, quickConversation, refusedConversation, closedConversation, draftConversation, waitingConversation]);
  assert.ok(listed.length >= 6, JSON.stringify(listed));

  // Each timeline as it was left; the one closed mid-turn has ended, in words, and takes a turn.
  const timelines = { [quickConversation]: '顺便答一句。', [refusedConversation]: '好的,不删了。', [longConversation]: '本轮结束:已取消' };
  for (const [id, text] of Object.entries(timelines)) {
    await page.selectConversation(s(), id);
    const log = await page.waitForAnswer(s(), text, 'the timeline of ' + id, 60000);
    assert.ok(log.includes(text), log);
    assert.equal(await s().execute(() => !!document.querySelector('#agent-permissions .agent-permission .agent-decide')), false, 'no card left to answer in ' + id);
  }
  await page.selectConversation(s(), closedConversation);
  const cut = await page.waitForAnswer(s(), '本轮结束', 'the turn cut by the close', 120000)
    .catch(async (e) => { await shot('closed-turn'); throw new Error(e.message + '\n' + JSON.stringify(await pageState())); });
  assert.ok(cut.includes('关窗前'), cut);
  assert.match(cut.slice(cut.lastIndexOf('本轮结束')), /^本轮结束:[\u4e00-\u9fff]/, cut);
  await page.sendText(s(), '又开始了');
  await page.waitForAnswer(s(), '我在,接着来。', 'the turn after the start', 120000);
  // The page shows no secret of the day: neither the cloud's access token nor a bearer header.
  const shown = await s().execute(() => document.body.innerText);
  assert.doesNotMatch(shown, /eyJ[A-Za-z0-9_-]{8,}\.eyJ|Bearer\s+\S{16,}/, 'a secret on the page');

  // The draft's receipt and the termbase, as the page promised.
  await page.selectConversation(s(), draftConversation);
  await s().click('#agent-drafts-refresh');
  await s().waitFor(() => [...document.querySelectorAll('#agent-drafts button')].some((b) => b.textContent === '审核'), { what: 'the draft listed', timeout: 20000 });
  assert.ok(await clickByText(s(), '#agent-drafts button', '审核'));
  const receipt = await s().waitFor(() => { const r = document.querySelector('#agent-draft .agent-receipts table tr:nth-child(2)'); return r && r.textContent; }, { what: 'the receipt after the start' });
  assert.match(receipt, new RegExp(`「${LIB}」.*新增 2`), receipt);

  // The plan whose approval was left waiting was prepared before this page opened: the page
  // cannot list it and says how to go on, which leads to a commit; the agent's wording of the
  // second term comes back into the termbase, over hers.
  await page.selectConversation(s(), waitingConversation);
  await page.openDraft(s(), TERMS.length, 0);
  const word = await s().waitFor(() => { const d = document.getElementById('agent-draft').textContent; return /撤回提交/.test(d) && d; }, { what: 'the draft being committed', timeout: 30000 });
  assert.match(word, /本页无法列出.*请先「撤回提交」,再重新「准备提交」/, word);
  assert.ok(await clickByText(s(), '#agent-draft .agent-draft-bar button', '撤回提交'));
  await s().waitFor(() => [...document.querySelectorAll('#agent-draft .agent-draft-bar button')].some((b) => b.textContent === '准备提交' && !b.disabled)
    && !/本页无法列出/.test(document.getElementById('agent-draft').textContent), { what: 'the commit withdrawn', timeout: 30000 })
    .catch(async (e) => { await shot('withdraw-after-start'); throw new Error(e.message + ' / ' + await s().execute(() => document.getElementById('agent-draft').textContent)); });
  await requestApproval();
  const again = await approve();
  assert.match(again.committed, /^已提交,操作 /, again.committed);
  assert.match(again.receipt, new RegExp(`「${LIB}」.*新增 0,更新 1,未变 1`), again.receipt);
  const stored = JSON.parse(readFileSync(join(dataDir, 'assets', 'termbases', libId + '.json'), 'utf8'));
  assert.deepEqual(stored.terms.map((x) => [x.source, x.target]).sort(), [...TERMS].sort());

  // No conversation keeps a card that can no longer be answered.
  for (const id of listed) {
    const batches = await s().invoke('pet_list_permission_batches', { conversationId: id });
    const live = (batches.value || []).filter((x) => ['PENDING', 'READY', 'CLAIMED'].includes(x.state));
    assert.deepEqual(live, [], 'live cards of ' + id);
  }
  await openLibraries();
  assert.equal(await s().execute((id) => document.querySelector(`#page-libs tr[data-lib="${id}"] .count`)?.textContent, libId), '2');
  await shot('after-start');
  // Nothing of the day is stuck in the agent's own records as still running.
  const busy = await s().execute(() => document.getElementById('agent-busy').textContent);
  assert.equal(busy, '');
});
