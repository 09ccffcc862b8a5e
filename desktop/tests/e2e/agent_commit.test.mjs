// An approved commit of the companion agent's draft cut off by the program's death, as a
// translator meets it when the program starts again: the library holds the change once, or not
// at all, and the page says which; and a commit whose library changed under it, retried and
// abandoned from the page. Through the real programs (`app`, its connector worker, its MCP
// endpoint and the `kestrum-sidecar` beside it); only the maker's cloud and its model are faked on
// 127.0.0.1. The moment of the death is held by a second writer of the same files (another
// program on this machine, played by a small Python process holding their locks).
// Needs: LINVO_APP and python3 with its fcntl and sqlite3 modules (the test skips without them).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { signIn } from './fake_cloud.mjs';
import { allText, textOf, answerOf, field } from './chat_request.mjs';
import { INTAKE_ROOT } from './rule_road.mjs';
import { startWindow, stopWindow, programPid, processEnded, until, clickByText, snapshot } from './steps.mjs';
import * as page from './agent_page.mjs';
import { lockHolder, holderMissing } from './second_writer.mjs';

const app = process.env.LINVO_APP;
const missing = !app ? 'LINVO_APP is not set' : holderMissing();

let win = null;
let place;
let home;
let dataDir;
let tbDir;
let programEnv;
const logs = [];
const s = () => win.s;

// ---- the model ----

let modelScript = [];
const { reply, requests: modelRequests, answerModel, call } = page.scriptedWalk('commit', '提交', () => modelScript, 'call_c');

// The agent's turn marked `marker`: it writes `rows` as term candidates (a write, which waits for
// the translator's card), ingests them, makes the terms draft, reads it and proposes
// `patch(keyOf)` (`keyOf(source)` is the key of that item), then says `said`. Only this turn's
// calls are counted: the earlier turns of the conversation come along in every request.
function termDraftScript({ marker, rows, patch, said }) {
  const token = (b) => { const m = /intake_token:\s*([A-Za-z0-9_-]+)/.exec(allText(b)); return m && m[1]; };
  const turnCalls = (b) => {
    let i = b.messages.length - 1;
    while (i >= 0 && !(b.messages[i].role === 'user' && textOf(b.messages[i]).includes(marker) && !textOf(b.messages[i]).startsWith('<linvo_execution_authority>'))) i--;
    return i < 0 ? null : b.messages.slice(i + 1).flatMap((m) => m.tool_calls || []).map((c) => c.function.name);
  };
  const at = (n) => (b) => { const c = turnCalls(b); return c !== null && c.length === n; };
  const made = (b) => answerOf(b, 'linvo-cat_draft_create');
  const lines = rows.map((r) => JSON.stringify(r)).join("' '");
  return [
    { takes: at(0), answer: (res, b) => {
      const dir = `${INTAKE_ROOT}/${token(b)}`;
      return reply(res, { toolCalls: [call('bash', { description: '写术语候选',
        command: `mkdir -p ${dir} && printf '%s\\n' '${lines}' > ${dir}/terms.tmp && mv ${dir}/terms.tmp ${dir}/terms.ready.jsonl` })] });
    } },
    { takes: at(1), answer: (res, b) => reply(res, { toolCalls: [call('linvo-cat_dataset_ingest', { kind: 'term_candidates',
      intake_path: `${token(b)}/terms.ready.jsonl`, source_label: 'terms.xlsx' })] }) },
    { takes: at(2), answer: (res, b) => reply(res, { toolCalls: [call('linvo-cat_draft_create', { kind: 'terms',
      source_artifact_id: field(answerOf(b, 'linvo-cat_dataset_ingest'), 'artifactId') })] }) },
    { takes: at(3), answer: (res, b) => reply(res, { toolCalls: [call('linvo-cat_draft_snapshot', { draft_id: field(made(b), 'draftId') })] }) },
    { takes: at(4), answer: (res, b) => {
      const items = JSON.parse(answerOf(b, 'linvo-cat_draft_snapshot')).items;
      const keyOf = (src) => items.find((it) => it.source === src).itemKey;
      return reply(res, { toolCalls: [call('linvo-cat_draft_propose_patch', { draft_id: field(made(b), 'draftId'),
        expected_revision: Number((/"revision"\s*:\s*(\d+)/.exec(made(b)) || [])[1] || 1), patch: patch(keyOf) })] });
    } },
    { takes: at(5), answer: (res) => reply(res, { pieces: [said] }) },
  ];
}

// ---- the program ----

async function startProgram() {
  win = await startWindow(app, programEnv);
}

async function stopProgram() {
  if (win) await stopWindow(win, logs);
  win = null;
}

// Kills the program outright, as a power cut or the task manager would, and lets its window go.
async function killProgram() {
  const pid = programPid(win.driver, app);
  assert.ok(pid, 'the program is found');
  const sidecar = Number(readFileSync(join(home, 'state', 'linvo-sidecar.lock'), 'utf8').trim());
  try { process.kill(pid, 'SIGKILL'); } catch { /* gone already */ }
  await until(() => processEnded(pid), 'the program to end', 20000);
  await until(() => processEnded(sidecar), 'its sidecar to end', 60000);
  await win.s.close(2000).catch(() => {});
  logs.push(win.driver.log);
  win.driver.stop();
  win = null;
}

before(async () => {
  if (missing) return;
  place = await page.agentHome('linvo-agent-commit-', answerModel);
  ({ home, dataDir, env: programEnv } = place);
  tbDir = join(dataDir, 'assets', 'termbases');
  mkdirSync(tbDir, { recursive: true });
  await startProgram();
  await signIn(s());
  await page.openAgentPage(s());
});

after(async () => {
  await stopProgram();
  page.leaveAgentHome('agent-commit', place, logs, modelRequests);
});

// ---- steps of the translator's review ----

const ROWS = [['substrate', '衬底'], ['wafer', '晶圆']];
const termRows = (rows) => rows.map(([src, tgt]) => ({ term_src: src, term_tgt: tgt, origins: ['imported'] }));

function termbase(id, name, terms = []) {
  const path = join(tbDir, id + '.json');
  writeFileSync(path, JSON.stringify({ id, name, terms }));
  return path;
}
const pairsOf = (path) => JSON.parse(readFileSync(path, 'utf8')).terms.map((t) => [t.source, t.target]).sort();
const ledgerOf = (path) => JSON.parse(readFileSync(path, 'utf8')).assetOperations || [];

// A conversation `title` in which the agent made a draft of `rows` with the proposal `patch`,
// which the translator adopts. Answers the conversation's id.
async function draftTurn(title, marker, rows, patch) {
  const said = `${title}:草稿已生成,请审核。`;
  modelScript = termDraftScript({ marker, rows: termRows(rows), patch, said });
  const conversation = await page.newConversation(s(), title);
  await page.sendText(s(), marker);
  await page.decideCard(s(), '全部批准');
  await page.waitForAnswer(s(), said, 'the draft turn of ' + title, 180000);
  await page.openDraft(s(), rows.length, 1);
  assert.ok(await clickByText(s(), '#agent-draft .agent-proposal button', '采纳'));
  await s().waitFor(() => !document.querySelector('#agent-draft .agent-proposal'), { what: 'the proposal applied' });
  return conversation;
}

// The same draft with every item accepted and its commit prepared.
async function reviewedDraft(title, marker, rows, patch) {
  const conversation = await draftTurn(title, marker, rows, patch);
  for (const [src] of rows) await page.decideItem(s(), src, '接受');
  assert.ok(await clickByText(s(), '#agent-draft .agent-draft-bar button', '准备提交'));
  await s().waitFor((n) => document.querySelectorAll('#agent-draft .agent-plan').length === n, { what: 'the commit plans' }, new Set([patch(() => '').ops.map((o) => o.library_id)].flat()).size);
  return conversation;
}

// Asks for the approval of the live plan into the library named `name`; answers the plan's id
// once its approval button is shown, or {refused: the page's words} when the request is refused.
async function requestApproval(name) {
  const plan = await s().execute((n) => [...document.querySelectorAll('#agent-draft .agent-plan')]
    .find((p) => p.firstChild.textContent.includes(n) && [...p.querySelectorAll('button')].some((b) => b.textContent === '申请审批' && !b.disabled)).dataset.plan, name);
  await s().execute((id) => [...document.querySelectorAll(`#agent-draft .agent-plan[data-plan="${id}"] button`)].find((b) => b.textContent === '申请审批').click(), plan);
  return s().waitFor((id) => {
    const p = document.querySelector(`#agent-draft .agent-plan[data-plan="${id}"]`);
    const refusal = p && p.querySelector('.msg.error');
    return p && (p.querySelector('.agent-approve') ? id : refusal && { refused: refusal.textContent });
  }, { what: 'the approval of ' + name }, plan)
    .catch(async (e) => { throw new Error(e.message + ' / ' + await s().execute(() => document.getElementById('agent-draft').textContent)); });
}

async function askApproval(name) {
  const plan = await requestApproval(name);
  assert.equal(typeof plan, 'string', JSON.stringify(plan));
  return plan;
}

// Approves `plan` and answers what the page then says of it: the commit's message, or its error.
async function approve(plan) {
  await s().execute((id) => document.querySelector(`#agent-draft .agent-plan[data-plan="${id}"] .agent-approve`).click(), plan);
  return s().waitFor((id) => {
    const p = document.querySelector(`#agent-draft .agent-plan[data-plan="${id}"]`);
    const m = p && p.querySelector('.msg.ok, .msg.error');
    return m ? m.textContent : (!p && 'the plan is gone');
  }, { what: 'the commit of ' + plan, timeout: 60000 }, plan);
}

// The program is started again after the death and the translator opens the conversation's draft.
async function reopenDraft(conversation, items) {
  await startProgram();
  await page.openAgentPage(s());
  await page.selectConversation(s(), conversation);
  await page.openDraft(s(), items, 0);
}

// The approval is granted while another program holds the library's lock, so that the commit
// waits inside its write: answers once the operation is under way (EXECUTING) in the database.
async function approveIntoHeldLibrary(holder, tbPath, name) {
  const plan = await askApproval(name);
  await holder.ask('lock ' + tbPath + '.pet-lock');
  // The approval runs on the window's own thread, which then waits for the lock: the click's
  // call answers only once the program has died, so it is not waited for.
  s().execute((id) => document.querySelector(`#agent-draft .agent-plan[data-plan="${id}"] .agent-approve`).click(), plan).catch(() => {});
  await until(async () => (await holder.query("SELECT state FROM operation WHERE state = 'EXECUTING'")).length === 1, 'the commit under way', 30000);
}

// The page settles the draft by itself once the background reconciliation has run: the commit
// may only be taken over two minutes after it began, and the loop runs every half minute.
const SETTLE = 300000;

test('a commit cut off after its library write is settled on restart: the terms are in the termbase once, and the page shows the commit done', { skip: missing || false, timeout: 600000 }, async () => {
  const tbPath = termbase('tbone', '电子术语', [{ source: 'claim', target: '权利要求' }]);
  const title = '写入后中断';
  const conversation = await reviewedDraft(title, '把这两条术语整理成草稿', ROWS, () => ({ ops: [{ op: 'assign_library', library_id: 'tbone' }] }));
  const before = readFileSync(tbPath, 'utf8');

  // The library write lands, and the program dies before it records the receipt: the database
  // is held by the other writer from the write on.
  const holder = lockHolder(join(dataDir, 'agent.sqlite'));
  try {
    await approveIntoHeldLibrary(holder, tbPath, '电子术语');
    await holder.ask('hold ' + join(dataDir, 'agent.sqlite'));
    await holder.ask('unlock');
    await until(() => readFileSync(tbPath, 'utf8') !== before, 'the termbase written', 30000);
    await killProgram();
    await holder.ask('release');
  } finally {
    holder.close();
  }
  const written = [['claim', '权利要求'], ['substrate', '衬底'], ['wafer', '晶圆']];
  assert.deepEqual(pairsOf(tbPath), written);

  await reopenDraft(conversation, ROWS.length);
  const heading = await s().waitFor(() => { const h = document.querySelector('#agent-draft h3'); return h && /^草稿 · 已提交/.test(h.textContent) && h.textContent; },
    { what: 'the draft shown committed', timeout: SETTLE })
    .catch(async (e) => { throw new Error(e.message + ' / ' + await s().execute(() => document.getElementById('agent-draft').textContent)); });
  assert.match(heading, /^草稿 · 已提交/);
  const receipt = await s().waitFor(() => { const r = document.querySelector('#agent-draft .agent-receipts table tr:nth-child(2)'); return r && r.textContent; }, { what: 'the receipt' });
  assert.match(receipt, /「电子术语」/, receipt);
  assert.match(receipt, /新增 2,更新 0,未变 0/, receipt);
  await snapshot(s(), 'agent-commit-settled-after-restart');
  assert.deepEqual(pairsOf(tbPath), written, 'the write is not made a second time');
  assert.deepEqual(ledgerOf(tbPath).map((e) => !!e.fenced), [false]);
});

test('a commit cut off before its library write is rolled back on restart, says so, and is made again from the page once', { skip: missing || false, timeout: 600000 }, async () => {
  const tbPath = termbase('tbtwo', '机械术语');
  const title = '写入前中断';
  const conversation = await reviewedDraft(title, '把这两条机械术语整理成草稿', ROWS, () => ({ ops: [{ op: 'assign_library', library_id: 'tbtwo' }] }));
  const before = readFileSync(tbPath, 'utf8');

  // The program dies while its commit waits for the library another program holds.
  const holder = lockHolder(join(dataDir, 'agent.sqlite'));
  try {
    await approveIntoHeldLibrary(holder, tbPath, '机械术语');
    await killProgram();
    await holder.ask('unlock');
  } finally {
    holder.close();
  }
  assert.equal(readFileSync(tbPath, 'utf8'), before);

  await reopenDraft(conversation, ROWS.length);
  assert.match(await page.draftHeading(s()), /^草稿 · 提交中/);
  // The plan was prepared by the run that died: the page says it cannot list it, and the way on.
  const unseen = await s().execute(() => { const p = document.querySelector('#agent-draft .agent-unseen-plans'); return p ? p.textContent : ''; });
  assert.match(unseen, /本页无法列出.*请先「撤回提交」,再重新「准备提交」/, unseen);
  // Preparing again is refused in words that say which way is open.
  assert.ok(await clickByText(s(), '#agent-draft .agent-draft-bar button', '准备提交'));
  const again = await s().waitFor(() => { const m = document.querySelector('#agent-draft .msg.error'); return m && m.textContent; }, { what: 'the refused preparation' });
  assert.match(again, /^这份草稿还有未完成的提交计划.*请先「撤回提交」/, again);
  // While the interrupted commit is not yet settled it cannot be withdrawn, and the page says why
  // and until when.
  assert.ok(await clickByText(s(), '#agent-draft .agent-draft-bar button', '撤回提交'));
  const busy = await s().waitFor(() => { const m = document.querySelector('#agent-draft .msg.error'); return m && /COHORT_BUSY/.test(m.textContent) && m.textContent; }, { what: 'the refused withdrawal' });
  assert.match(busy, /^这份草稿有一次写入尚未结束.*两分钟后才接管/, busy);
  assert.match(busy, /有执行中的写入操作/, busy);
  assert.match(busy, /后台预计在 \d{2}:\d{2}:\d{2} 前查明并处理|可按「立即核对未决提交」马上查明/, busy);

  // Checking at once before the takeover time says what it waits for rather than only "nothing";
  // once the time has come, the check at once settles it itself.
  await s().click('#agent-reconcile');
  const atOnce = await s().waitFor(() => { const m = document.getElementById('agent-reconcile-msg'); return m && !m.hidden && /^核对完成/.test(m.textContent) && m.textContent; },
    { what: 'the check at once' });
  assert.match(atOnce, /不满两分钟,这次核对不会接管它;后台预计在|已回滚 1/, atOnce);

  // Else the background reconciliation finds nothing written, fences the operation and says so.
  if (!/已回滚 1/.test(atOnce)) {
    const said = await s().waitFor(() => { const m = document.getElementById('agent-reconcile-msg'); return m && !m.hidden && /已回滚 1/.test(m.textContent) && m.textContent; },
      { what: 'the rollback told', timeout: SETTLE })
      .catch(async (e) => { throw new Error(e.message + ' / ' + await s().execute(() => document.getElementById('agent-materials').textContent)); });
    assert.match(said, /未写入/, said);
  }
  assert.deepEqual(pairsOf(tbPath), [], 'nothing was written');
  await snapshot(s(), 'agent-commit-rolled-back-after-restart');

  // The translator withdraws the stopped commit and makes it again.
  assert.ok(await clickByText(s(), '#agent-draft .agent-draft-bar button', '撤回提交'));
  await s().waitFor(() => /^草稿 · 审核中/.test(document.querySelector('#agent-draft h3').textContent), { what: 'the draft open again' });
  assert.ok(await clickByText(s(), '#agent-draft .agent-draft-bar button', '准备提交'));
  await s().waitFor(() => document.querySelector('#agent-draft .agent-plan'), { what: 'the new plan' });
  const committed = await approve(await askApproval('机械术语'));
  assert.match(committed, /^已提交,操作 /, committed);
  assert.deepEqual(pairsOf(tbPath), [['substrate', '衬底'], ['wafer', '晶圆']]);
  assert.deepEqual(ledgerOf(tbPath).map((e) => !!e.fenced), [true, false], 'the stopped operation is fenced, the new one written');
});

test('a commit whose second termbase changed under it is retried from the page, and what is left is abandoned with the first termbase kept', { skip: missing || false, timeout: 420000 }, async () => {
  const mat = termbase('tbmat', '材料术语');
  const fab = termbase('tbfab', '工艺术语');
  const title = '两个库';
  const rows = [['silicon', '硅'], ['etch', '刻蚀']];
  await reviewedDraft(title, '把材料和工艺术语分开', rows, (keyOf) => ({ ops: [
    { op: 'assign_library', item_key: keyOf('silicon'), library_id: 'tbmat' }, { op: 'assign_library', item_key: keyOf('etch'), library_id: 'tbfab' }] }));
  assert.match(await approve(await askApproval('材料术语')), /^已提交,操作 /);
  await s().waitFor(() => /^草稿 · 部分提交/.test(document.querySelector('#agent-draft h3').textContent), { what: 'the draft partly committed' });

  // A colleague's term lands in the second termbase before its plan is approved: the approval is
  // refused in words and the plan retired.
  const edit = (terms) => writeFileSync(fab, JSON.stringify({ ...JSON.parse(readFileSync(fab, 'utf8')), terms }));
  edit([{ source: 'anneal', target: '退火' }]);
  const { refused } = await requestApproval('工艺术语');
  assert.match(refused, /目标库/, refused);
  assert.ok(await clickByText(s(), '#agent-draft .agent-draft-bar button', '重试未完成部分'));
  await s().waitFor(() => [...document.querySelectorAll('#agent-draft .agent-plan')].some((p) => /工艺术语/.test(p.textContent) && /待提交/.test(p.textContent)),
    { what: 'the retried plan' })
    .catch(async (e) => { throw new Error(e.message + ' / ' + await s().execute(() => document.getElementById('agent-draft').textContent)); });

  // It changes again before the retried plan is approved: the draft is left partly committed,
  // and the translator gives up the rest.
  edit([{ source: 'anneal', target: '退火' }, { source: 'dope', target: '掺杂' }]);
  const { refused: again } = await requestApproval('工艺术语');
  assert.match(again, /目标库/, again);
  await s().waitFor(() => /^草稿 · 部分提交/.test(document.querySelector('#agent-draft h3').textContent), { what: 'the draft partly committed again' })
    .catch(async (e) => { throw new Error(e.message + ' / ' + await s().execute(() => document.getElementById('agent-draft').textContent)); });
  await s().execute(() => { window.confirm = () => true; });
  assert.ok(await clickByText(s(), '#agent-draft .agent-draft-bar button', '放弃未完成部分'));
  await s().waitFor(() => /^草稿 · 已归档/.test(document.querySelector('#agent-draft h3').textContent), { what: 'the draft archived' });
  assert.deepEqual(pairsOf(mat), [['silicon', '硅']]);
  assert.deepEqual(pairsOf(fab), [['anneal', '退火'], ['dope', '掺杂']]);
});

// ---- a draft half reviewed across the program's close ----

// The translator accepts one term and rewords another, closes the program and comes back after a
// colleague put the other term into the termbase with a translation of their own: the review is
// where it was left, the check before the commit says that the draft's wording will replace the
// colleague's, and the commit does just that.
test('a draft half reviewed when the program closes is met again as it was left, and its commit over a colleague\'s term is told before it is made', { skip: missing || false, timeout: 400000 }, async () => {
  const tbPath = termbase('tbthree', '化工术语');
  const title = '审到一半';
  const conversation = await draftTurn(title, '把这两条化工术语整理成草稿', ROWS, () => ({ ops: [{ op: 'assign_library', library_id: 'tbthree' }] }));
  await page.decideItem(s(), 'substrate', '接受');
  await s().execute(() => { window.prompt = () => '硅片'; });
  const { key } = await page.itemRowOf(s(), 'wafer');
  await s().execute((k) => [...document.querySelectorAll(`#agent-draft .agent-items tr[data-item="${k}"] button`)].find((b) => b.textContent === '改译文').click(), key);
  await s().waitFor(() => [...document.querySelectorAll('#agent-draft .agent-items tr')].some((r) => r.firstChild.textContent === 'wafer' && /硅片/.test(r.textContent)),
    { what: 'the reworded term' });

  const pid = programPid(win.driver, app);
  await s().execute(() => { setTimeout(() => window.close(), 0); }).catch(() => {});
  await until(() => processEnded(pid), 'the program to end', 60000);
  await stopProgram();
  writeFileSync(tbPath, JSON.stringify({ ...JSON.parse(readFileSync(tbPath, 'utf8')), terms: [{ source: 'wafer', target: '晶片' }] }));

  await reopenDraft(conversation, ROWS.length);
  assert.match((await page.itemRowOf(s(), 'substrate')).decision, /accepted/);
  const wafer = await page.itemRowOf(s(), 'wafer');
  assert.match(wafer.text, /硅片/);
  assert.match(wafer.decision, /pending/);
  await page.decideItem(s(), 'wafer', '接受');
  // A terms draft is not checked against its termbase: the page says so, and what the commit will
  // do to the colleague's term.
  assert.ok(await clickByText(s(), '#agent-draft .agent-draft-bar button', '提交前检查'));
  const said = await s().waitFor(() => { const p = document.querySelector('#agent-draft .agent-precheck'); return p && p.textContent; }, { what: 'the precheck' });
  assert.match(said, /术语草稿的条目不做此检查;提交后,库中已有的同一原文会改用草稿中的译文/, said);
  await snapshot(s(), 'agent-commit-precheck-after-restart');
  assert.ok(await clickByText(s(), '#agent-draft .agent-draft-bar button', '准备提交'));
  await s().waitFor(() => document.querySelector('#agent-draft .agent-plan'), { what: 'the plan' });
  assert.match(await approve(await askApproval('化工术语')), /^已提交,操作 /);
  const receipt = await s().waitFor(() => { const r = document.querySelector('#agent-draft .agent-receipts table tr:nth-child(2)'); return r && r.textContent; }, { what: 'the receipt' });
  assert.match(receipt, /新增 1,更新 1,未变 0/, receipt);
  assert.deepEqual(pairsOf(tbPath), [['substrate', '衬底'], ['wafer', '硅片']]);
});

// ---- two translations of one term ----

// A sheet gives one term two translations, and the translator accepts every item: the termbase
// keeps one entry per source, so the commit would keep only one of the two. The check before the
// commit says so instead of "可以提交"; with one of the two refused, the commit writes the other.
test('two accepted translations of one term are held back by the check, and the commit writes the one kept', { skip: missing || false, timeout: 400000 }, async () => {
  const tbPath = termbase('tbtwo', '材料术语');
  const rows = [['substrate', '衬底'], ['substrate', '基底'], ['wafer', '晶圆']];
  await draftTurn('一词两译', '把这三条材料术语整理成草稿', rows, () => ({ ops: [{ op: 'assign_library', library_id: 'tbtwo' }] }));
  const twins = await page.itemRowsOf(s(), 'substrate');
  assert.equal(twins.length, 2, JSON.stringify(twins));
  await page.acceptAllItems(s());
  const check = async () => {
    await s().execute(() => document.querySelector('#agent-draft .agent-validation')?.remove());
    assert.ok(await clickByText(s(), '#agent-draft button', '校验'));
    return s().waitFor(() => { const v = document.querySelector('#agent-draft .agent-validation'); return v && v.textContent; }, { what: 'the check' });
  };
  const held = await check();
  assert.match(held, /^提交前请处理原文重复/, held);
  assert.match(held, /原文重复 1,/, held);
  assert.match(held, /只会留下其中最后一个译文/, held);
  await snapshot(s(), 'agent-commit-two-translations');

  const refused = twins[1];
  const kept = /基底/.test(refused.text) ? '衬底' : '基底';
  await page.decideItemByKey(s(), refused.key, '拒绝', 'the second translation of substrate');
  const ready = await check();
  assert.match(ready, /^可以提交/, ready);
  assert.match(ready, /原文重复 0,/, ready);
  assert.ok(await clickByText(s(), '#agent-draft .agent-draft-bar button', '准备提交'));
  await s().waitFor(() => document.querySelector('#agent-draft .agent-plan'), { what: 'the plan' });
  assert.match(await approve(await askApproval('材料术语')), /^已提交,操作 /);
  assert.deepEqual(pairsOf(tbPath), [['substrate', kept], ['wafer', '晶圆']]);
  // The committed draft's check says it is committed, not that it can be.
  await s().waitFor(() => /^草稿 · 已提交/.test(document.querySelector('#agent-draft h3').textContent), { what: 'the draft committed' });
  const done = await check();
  assert.match(done, /^已提交/, done);
});
