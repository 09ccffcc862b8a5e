// The companion agent through the real programs: the window's `app` starts its model-connector
// worker, its MCP endpoint and the real `kestrum-sidecar` of the same build; only the maker's
// cloud is faked here, on 127.0.0.1 (its login, and the model calls the connector forwards, which
// a small script answers as a model would: streamed chat-completion chunks, tool calls and all).
// Needs: LINVO_APP (the test skips without it). LINVO_E2E_DEBUG=1 prints the program's agent
// log lines and the model requests the cloud saw.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fakeCloud, signIn } from './fake_cloud.mjs';
import { realSidecarEnv, removeHome } from './home.mjs';
import { textOf, allText, toolMessages, lastTool, lastToolName, unwrap, answerOf, field, lastUser } from './chat_request.mjs';
import { ruleDraftScript, INTAKE_ROOT } from './rule_road.mjs';
import { startWindow, stopWindow, programPid, processEnded, until } from './steps.mjs';
import { modelReplies, scriptedModel } from './model_stream.mjs';
import { acceptAllItems, decideCard, waitCardDecided } from './agent_page.mjs';

const app = process.env.LINVO_APP;
const out = process.env.LINVO_E2E_OUT || join(tmpdir(), 'linvo-e2e-artifacts');
const missing = !app ? 'LINVO_APP is not set' : '';

let driver;
let s;
let home;
let cloud;
let dataDir;

async function shot(name) {
  await s.invoke('plugin:automation|snapshot', { path: join(out, 'agent-real-' + name + '.png') });
}

// ---- the model: each request is answered by the first step of the script that takes it ----

const replies = modelReplies('e2e');
const streamReply = replies.stream;

const modelRequests = [];
const TITLE = '术语整理';
// A turn whose title request the cloud refuses, so that the title is cut from the user's text.
const NO_TITLE_MODEL = '起个标题';
let modelScript = [];

// The model's side of the cloud: its receipts and its chat completions; the program's own title
// request is refused for a turn that asks for the title to be cut from its words.
const answerModel = scriptedModel(replies, { title: (b) => (allText(b).includes(NO_TITLE_MODEL) ? null : TITLE),
  script: () => modelScript, requests: modelRequests });

async function sendText(text) {
  await s.execute((t) => { document.getElementById('agent-text').value = t; }, text);
  await s.click('#agent-send');
}

async function waitForAnswer(text, what, timeout = 60000) {
  return s.waitFor((t) => {
    const log = document.getElementById('agent-log');
    return document.getElementById('agent-busy').textContent === '' && log.textContent.includes(t) && log.textContent;
  }, { what, timeout }, text).catch(async (e) => {
    await shot('failed-' + what.replace(/\W+/g, '-'));
    const id = await s.execute(() => { const li = document.querySelector('#agent-conversations li.active'); return li && li.dataset.id; });
    if (id) writeFileSync(join(out, 'agent-real-failed-messages.json'), JSON.stringify(await s.invoke('pet_list_messages', { conversationId: id }), null, 1));
    throw e;
  });
}

async function newConversation(title) {
  await s.execute((t) => { document.getElementById('agent-new-title').value = t; }, title);
  await s.click('#agent-new');
  await s.waitFor((t) => document.getElementById('agent-title').textContent === t, { what: 'the conversation ' + title }, title);
}


// ---- the term-mining task: the scripted model works the linvo-cat tools as the skill says ----

let callSeq = 0;
const call = (name, args) => ({ id: 'call_' + (++callSeq), name, args });

function miningScript(marker) {
  const mine = (b) => allText(b).includes(marker);
  const token = (b) => { const m = /intake_token:\s*([A-Za-z0-9_-]+)/.exec(allText(b)); return m && m[1]; };
  const upload = (b) => { const m = /^\s*Path: (\S+)$/m.exec(allText(b)); return m && m[1]; };
  const ingests = (b) => b.messages.flatMap((m) => m.tool_calls || []).filter((c) => c.function.name === 'linvo-cat_dataset_ingest').length;
  const ingest = (res, b, kind, file) => streamReply(res, { toolCalls: [call('linvo-cat_dataset_ingest',
    { kind, intake_path: `${token(b)}/${file}`, source_label: 'glossary.csv' })] });
  return [
    // Reads the attached sheet first (a read passes by itself in a full-access conversation).
    { takes: (b) => mine(b) && toolMessages(b).length === 0,
      answer: (res, b) => streamReply(res, { pieces: ['先看看附件。'], toolCalls: [call('read_file', { description: '读取附件', path: upload(b) })] }) },
    // Hands the sheet's rows over in the turn's intake folder twice: as bilingual units to look
    // at, and as the term pairs it proposes.
    { takes: (b) => mine(b) && lastToolName(b) === 'read_file',
      answer: (res, b) => {
        const rows = textOf(lastTool(b)).split('\n').map((l) => l.replace(/^\s*\d+\s*[|\t]?\s*/, '').trim())
          .filter((l) => /^[a-z]+,/.test(l) && l !== 'source,target').map((l) => l.split(','));
        const units = rows.map(([src, tgt]) => JSON.stringify({ src, tgt })).join("' '");
        const terms = rows.map(([src, tgt]) => JSON.stringify({ term_src: src, term_tgt: tgt, origins: ['imported'] })).join("' '");
        const dir = `${INTAKE_ROOT}/${token(b)}`;
        const put = (name, lines) => `printf '%s\\n' '${lines}' > ${dir}/${name}.jsonl.tmp && mv ${dir}/${name}.jsonl.tmp ${dir}/${name}.ready.jsonl`;
        const command = `mkdir -p ${dir} && ${put('units', units)} && ${put('terms', terms)}`;
        return streamReply(res, { toolCalls: [call('bash', { description: '写入归一行', command })] });
      } },
    { takes: (b) => mine(b) && lastToolName(b) === 'bash',
      answer: (res, b) => ingest(res, b, 'bilingual_units', 'units.ready.jsonl') },
    { takes: (b) => mine(b) && lastToolName(b) === 'linvo-cat_dataset_ingest' && ingests(b) === 1,
      answer: (res, b) => streamReply(res, { toolCalls: [call('linvo-cat_dataset_profile', { artifact_id: field(answerOf(b, 'linvo-cat_dataset_ingest'), 'artifactId') })] }) },
    { takes: (b) => mine(b) && lastToolName(b) === 'linvo-cat_dataset_profile',
      answer: (res, b) => streamReply(res, { toolCalls: [call('linvo-cat_dataset_sample', { artifact_id: field(answerOf(b, 'linvo-cat_dataset_profile'), 'inputArtifactId') })] }) },
    { takes: (b) => mine(b) && lastToolName(b) === 'linvo-cat_dataset_sample',
      answer: (res, b) => ingest(res, b, 'term_candidates', 'terms.ready.jsonl') },
    { takes: (b) => mine(b) && lastToolName(b) === 'linvo-cat_dataset_ingest' && ingests(b) === 2,
      answer: (res, b) => streamReply(res, { toolCalls: [call('linvo-cat_draft_create', { kind: 'terms', source_artifact_id: field(answerOf(b, 'linvo-cat_dataset_ingest'), 'artifactId') })] }) },
    // The model proposes the target library; only the translator applies it.
    { takes: (b) => mine(b) && lastToolName(b) === 'linvo-cat_draft_create',
      answer: (res, b) => {
        const made = answerOf(b, 'linvo-cat_draft_create');
        const revision = Number((/"revision"\s*:\s*(\d+)/.exec(made) || [])[1] || 1);
        return streamReply(res, { toolCalls: [call('linvo-cat_draft_propose_patch', { draft_id: field(made, 'draftId'), expected_revision: revision,
          patch: { ops: [{ op: 'assign_library', library_id: 'tbe2e' }] } })] });
      } },
    { takes: (b) => mine(b) && lastToolName(b) === 'linvo-cat_draft_propose_patch',
      answer: (res) => streamReply(res, { pieces: ['术语草稿已生成,', '请审核。'] }) },
  ];
}

// The program as the translator starts it: the same home, the same cloud; `page` opens on the
// agent page once the window is ready.
async function startProgram() {
  ({ driver, s } = await startWindow(app, programEnv));
}

async function stopProgram() {
  await stopWindow({ driver, s }, logs);
  s = null;
  driver = null;
}

let programEnv;
const logs = [];

before(async () => {
  if (missing) return;
  cloud = await fakeCloud(answerModel);
  mkdirSync(out, { recursive: true });
  home = mkdtempSync(join(tmpdir(), 'linvo-agent-real-'));
  for (const d of ['data', 'config', 'cache', 'state']) mkdirSync(join(home, d));
  dataDir = join(home, 'data', 'com.linvo.translation');
  // The sidecar is the one the build laid beside the program: no override.
  programEnv = realSidecarEnv(home, cloud.url);
  await startProgram();
});

after(async () => {
  await stopProgram();
  writeFileSync(join(out, 'agent-real-program.log'), logs.join('\n=== restart ===\n'));
  writeFileSync(join(out, 'agent-real-model-requests.json'), JSON.stringify(modelRequests, null, 1));
  if (process.env.LINVO_E2E_DEBUG) {
    console.error(logs.join('\n').split('\n').filter((l) => /kestrum|DRIVER|PERMISSION|MCP|sidecar|ERROR|error/i.test(l)).join('\n'));
    console.error(JSON.stringify(modelRequests.map((r) => ({ tools: (r.tools || []).map((t) => t.function && t.function.name),
      last: r.messages && r.messages.slice(-1).map((m) => ({ role: m.role, text: textOf(m).slice(0, 400) })) })), null, 1));
  }
  if (cloud) cloud.server.close();
  // The sidecar may still be writing into the home as it ends after the window.
  if (!process.env.LINVO_E2E_KEEP) removeHome(home);
});

test('the translator switches the agent on in the page and, after a restart and a sign-in, it is ready', { skip: missing || false, timeout: 180000 }, async () => {
  await s.click('#tabs button[data-page="agent"]');
  await s.waitFor(() => document.getElementById('agent-enabled'), { what: 'the agent switch' });
  assert.equal(await s.execute(() => document.getElementById('agent-enabled').checked), false);
  await s.click('#agent-enabled');
  await s.waitFor(() => { const m = document.getElementById('agent-switch-msg'); return m && !m.hidden && m.textContent; }, { what: 'the switch notice' });
  assert.equal(JSON.parse(readFileSync(join(dataDir, 'settings.json'), 'utf8')).state.petAgentEnabled, true);
  await stopProgram();

  await startProgram();
  await signIn(s);
  await s.execute(() => {
    window.__deltas = [];
    window.__LINVO__.listen('pet-stream-delta', (d) => { window.__deltas.push(d); });
  });
  await s.click('#tabs button[data-page="agent"]');
  await s.waitFor(() => document.getElementById('agent-enabled').checked, { what: 'the switch shown on' });
  // The status follows the runtime the sign-in let start, without a reload of the page.
  await s.waitFor(() => /运行时:就绪/.test(document.getElementById('agent-status').textContent), { what: 'the runtime ready', timeout: 90000 })
    .catch(async (e) => { throw new Error(e.message + ' / status: ' + await s.execute(() => document.getElementById('agent-status').textContent)); });
});

test('a plain turn reaches the model with the desktop tools, the skill index and the routing hints, and its answer streams piece by piece', { skip: missing || false, timeout: 180000 }, async () => {
  const PIECES = ['好的,', '这段权利要求', '已经', '译完。'];
  let seenInPage = 0;
  let released = 0;
  modelScript = [{
    takes: (b) => b.messages.some((m) => m.role === 'user' && textOf(m).includes('打个招呼')),
    answer: (res) => streamReply(res, { pieces: PIECES, gate: async (i) => {
      // A piece goes out only once the page has shown the one before it: streaming held back
      // anywhere on the road would stop the answer here.
      const deadline = Date.now() + 45000;
      while (seenInPage < i && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      released = i + 1;
    } }),
  }];
  await newConversation('真实的回合');
  await s.execute(() => { window.__deltas = []; });
  await sendText('打个招呼');
  for (let i = 0; i < PIECES.length; i++) {
    const got = await s.waitFor((n) => { const c = window.__deltas.filter((d) => d.channel === 'content'); return c.length > n && c.map((d) => d.delta); },
      { what: 'piece ' + i + ' in the page', timeout: 60000 }, i);
    assert.equal(released, i + 1, 'no piece is seen before the cloud sent it');
    assert.deepEqual(got.join(''), PIECES.slice(0, i + 1).join(''));
    seenInPage = i + 1;
  }
  await waitForAnswer(PIECES.join(''), 'the answer');
  await shot('plain');
  const first = modelRequests.find((r) => r.messages.some((m) => m.role === 'user' && textOf(m).includes('打个招呼')));
  const tools = (first.tools || []).map((t) => t.function.name);
  for (const name of ['dataset_ingest', 'dataset_profile', 'dataset_sample', 'candidates_mine', 'draft_validate', 'draft_snapshot', 'draft_create', 'draft_propose_patch'])
    assert.ok(tools.includes('linvo-cat_' + name), name + ' in ' + JSON.stringify(tools));
  assert.ok(tools.includes('describe_skill'), JSON.stringify(tools));
  const system = first.messages.filter((m) => m.role === 'system').map(textOf).join('\n');
  assert.match(system, /linvo-cat/);
  assert.match(system, /<mcp_routing_hints>/);
});

test('in a full-access conversation a listing passes by itself, without a permission card', { skip: missing || false, timeout: 180000 }, async () => {
  modelScript = [
    { takes: (b) => allText(b).includes('看看工作区') && toolMessages(b).length === 0,
      answer: (res) => streamReply(res, { toolCalls: [call('ls', { description: '列出工作区', path: '/mnt/user-data/outputs' })] }) },
    { takes: (b) => allText(b).includes('看看工作区') && lastToolName(b) === 'ls',
      answer: (res) => streamReply(res, { pieces: ['工作区里有 uploads 和 outputs。'] }) },
  ];
  await newConversation('完全访问');
  await s.click('#agent-full-access');
  await s.waitFor(() => document.getElementById('agent-full-access').checked, { what: 'full access on' });
  await sendText('看看工作区');
  await waitForAnswer('工作区里有 uploads 和 outputs。', 'the listing answer');
  assert.equal(await s.execute(() => document.querySelector('#agent-permissions .agent-permission .agent-decide')), null);
  const after = modelRequests.filter((r) => allText(r).includes('看看工作区') && lastToolName(r) === 'ls');
  assert.equal(after.length, 1);
  assert.doesNotMatch(textOf(lastTool(after[0])), /denied|拒绝|PERMISSION/i);
});

// A refused tool sends the resumed run straight back to the model, before the program has bound
// that run in its ledger: the model's call waits for the bind and the turn answers.
test('a shell command the translator refuses reaches the model as refused, and the turn goes on to its answer', { skip: missing || false, timeout: 180000 }, async () => {
  modelScript = [
    { takes: (b) => allText(b).includes('删掉临时文件') && toolMessages(b).length === 0,
      answer: (res) => streamReply(res, { toolCalls: [call('bash', { description: '删除临时文件', command: 'rm -f /mnt/user-data/outputs/tmp.txt' })] }) },
    { takes: (b) => allText(b).includes('删掉临时文件') && lastToolName(b) === 'bash',
      answer: (res) => streamReply(res, { pieces: ['好的,不删了。'] }) },
  ];
  await newConversation('拒绝命令');
  await sendText('删掉临时文件');
  await s.waitFor(() => document.querySelector('#agent-permissions .agent-permission .agent-decide'), { what: 'the permission card', timeout: 90000 });
  await s.execute(() => {
    const c = document.querySelector('#agent-permissions .agent-permission');
    [...c.querySelectorAll('button')].find((b) => b.textContent === '全部拒绝').click();
  });
  await s.execute(() => document.querySelector('#agent-permissions .agent-decide').click());
  const log = await waitForAnswer('好的,不删了。', 'the answer after the refusal', 90000);
  assert.doesNotMatch(log, /MODEL_CALL_BINDING_MISMATCH|失败/, log);
  const after = modelRequests.filter((r) => allText(r).includes('删掉临时文件') && lastToolName(r) === 'bash');
  assert.equal(after.length, 1);
  assert.match(textOf(lastTool(after[0])), /用户拒绝了本次工具调用/);
});

// The translator stops a turn that waits on a permission card: the turn ends as cancelled, the
// card leaves with it (the cancel sends no event of its own), and the next message is answered.
test('a turn stopped while its permission card waits ends cancelled, its card gone, and the next turn answers', { skip: missing || false, timeout: 180000 }, async () => {
  modelScript = [
    { takes: (b) => allText(b).includes('写个文件') && !allText(b).includes('停下之后') && toolMessages(b).length === 0,
      answer: (res) => streamReply(res, { toolCalls: [call('bash', { description: '写文件', command: 'echo hi > /mnt/user-data/outputs/a.txt' })] }) },
    { takes: (b) => allText(b).includes('停下之后'), answer: (res) => streamReply(res, { pieces: ['接着来。'] }) },
  ];
  await newConversation('停下');
  await sendText('写个文件');
  await s.waitFor(() => document.querySelector('#agent-permissions .agent-permission .agent-decide'), { what: 'the permission card', timeout: 90000 });
  // The translator reads another conversation meanwhile: the list marks the one whose request waits.
  const waiting = await s.execute(() => document.querySelector('#agent-conversations li.active').dataset.id);
  await newConversation('旁观');
  await s.waitFor((id) => { const li = document.querySelector(`#agent-conversations li[data-id="${id}"]`); return li && li.textContent.includes('等待你批准操作'); },
    { what: 'the waiting conversation marked in the list' }, waiting);
  await s.execute((id) => document.querySelector(`#agent-conversations li[data-id="${id}"]`).click(), waiting);
  await s.waitFor(() => document.querySelector('#agent-permissions .agent-permission .agent-decide') && !document.getElementById('agent-cancel').disabled,
    { what: 'the card again, the turn running' });
  await s.click('#agent-cancel');
  await waitForAnswer('本轮结束:已取消', 'the cancelled turn');
  await s.waitFor(() => !document.querySelector('#agent-permissions .agent-permission'), { what: 'the card gone' });
  await sendText('停下之后');
  await waitForAnswer('接着来。', 'the turn after the cancel');
});

const clickText = (selector, text) => s.execute((sel, t) => {
  const b = [...document.querySelectorAll(sel)].find((x) => x.textContent === t && !x.disabled);
  if (!b) return false;
  b.click();
  return true;
}, selector, text);

test('the term-mining task runs from the page on an attached sheet, and its draft is reviewed and committed into the termbase', { skip: missing || false, timeout: 300000 }, async () => {
  const tbDir = join(dataDir, 'assets', 'termbases');
  mkdirSync(tbDir, { recursive: true });
  const tbPath = join(tbDir, 'tbe2e.json');
  writeFileSync(tbPath, JSON.stringify({ id: 'tbe2e', name: '专利术语', terms: [{ source: 'claim', target: '权利要求' }] }));
  modelScript = miningScript('整理这份术语表');

  await newConversation('挖术语');
  await s.click('#agent-full-access');
  await s.waitFor(() => document.getElementById('agent-full-access').checked, { what: 'full access on' });
  const sheet = join(home, 'glossary.csv');
  writeFileSync(sheet, 'source,target\nsubstrate,衬底\nwafer,晶圆\n');
  await s.invoke('plugin:automation|answer_dialog', { path: sheet });
  await s.click('#agent-attach');
  await s.waitFor(() => document.querySelector('#agent-attachments .agent-attachment'), { what: 'the attached file card' });
  await s.execute(() => {
    const sel = document.getElementById('agent-skill');
    sel.value = [...sel.options].find((o) => o.textContent === '挖术语').value;
    sel.dispatchEvent(new Event('change'));
  });
  await sendText('整理这份术语表');

  // The rows are handed over by a shell command, which the translator approves.
  await s.waitFor(() => document.querySelector('#agent-permissions .agent-permission .agent-decide'), { what: 'the permission card', timeout: 90000 });
  await s.execute(() => {
    const c = document.querySelector('#agent-permissions .agent-permission');
    [...c.querySelectorAll('button')].find((b) => b.textContent === '全部批准').click();
  });
  await s.execute(() => document.querySelector('#agent-permissions .agent-decide').click());
  await waitForAnswer('术语草稿已生成,请审核。', 'the mining turn', 120000);

  // The skill reached the model with its content, and the model saw the attached rows.
  const firstMining = modelRequests.find((r) => allText(r).includes('整理这份术语表'));
  assert.match(allText(firstMining), /Linvo CAT assets|linvo-cat/);
  // Every desktop tool of the road answered, and the model had each answer when it took the next step.
  const last = modelRequests.filter((r) => allText(r).includes('整理这份术语表') && lastToolName(r) === 'linvo-cat_draft_propose_patch').pop();
  assert.ok(last, 'the model saw the proposal answered');
  const called = last.messages.flatMap((m) => m.tool_calls || []).map((c) => c.function.name);
  assert.deepEqual(called, ['read_file', 'bash', 'linvo-cat_dataset_ingest', 'linvo-cat_dataset_profile', 'linvo-cat_dataset_sample',
    'linvo-cat_dataset_ingest', 'linvo-cat_draft_create', 'linvo-cat_draft_propose_patch']);
  for (const t of toolMessages(last)) assert.doesNotMatch(unwrap(textOf(t)), /^Error|"ok":\s*false/, textOf(t));

  // The translator reviews it in the page.
  await s.click('#agent-drafts-refresh');
  await s.waitFor(() => [...document.querySelectorAll('#agent-drafts button')].some((b) => b.textContent === '审核'), { what: 'the draft listed' });
  assert.ok(await clickText('#agent-drafts button', '审核'));
  await s.waitFor(() => document.querySelectorAll('#agent-draft .agent-items tr').length > 1, { what: 'the draft items' });
  const items = await s.execute(() => document.querySelector('#agent-draft .agent-items').textContent);
  assert.match(items, /substrate/);
  assert.match(items, /晶圆/);
  await s.waitFor(() => document.querySelector('#agent-draft .agent-proposal'), { what: 'the proposal' });
  assert.ok(await clickText('#agent-draft .agent-proposal button', '采纳'));
  await s.waitFor(() => !document.querySelector('#agent-draft .agent-proposal'), { what: 'the proposal applied' });
  await acceptAllItems(s);
  await s.waitFor(() => document.querySelectorAll('#agent-draft .agent-items td.decision.accepted').length === 2, { what: 'the items accepted' });
  assert.ok(await clickText('#agent-draft .agent-draft-bar button', '校验'));
  const validation = await s.waitFor(() => { const v = document.querySelector('#agent-draft .agent-validation'); return v && v.textContent; }, { what: 'the validation' });
  assert.match(validation, /^可以提交/, validation);
  assert.ok(await clickText('#agent-draft .agent-draft-bar button', '准备提交'));
  await s.waitFor(() => document.querySelector('#agent-draft .agent-plan'), { what: 'the commit plan' });
  assert.ok(await clickText('#agent-draft .agent-plan button', '申请审批'));
  await s.waitFor(() => document.querySelector('#agent-draft .agent-plan .agent-approve'), { what: 'the approval' });
  await s.click('#agent-draft .agent-plan .agent-approve');
  const done = await s.waitFor(() => { const m = document.querySelector('#agent-draft .agent-plan .msg.ok'); return m && m.textContent; }, { what: 'the commit' });
  assert.match(done, /^已提交,操作 /, done);
  await shot('mined-committed');

  const tb = JSON.parse(readFileSync(tbPath, 'utf8'));
  const pairs = tb.terms.map((t) => [t.source, t.target]);
  assert.deepEqual(pairs.filter(([src]) => src !== 'claim').sort(), [['substrate', '衬底'], ['wafer', '晶圆']], JSON.stringify(tb));
  assert.ok(pairs.some(([src, tgt]) => src === 'claim' && tgt === '权利要求'), JSON.stringify(tb));
  // The commit is in the ledger, with its receipt.
  const receipt = await s.waitFor(() => { const r = document.querySelector('#agent-draft .agent-receipts table tr:nth-child(2)'); return r && r.textContent; }, { what: 'the receipt' });
  assert.match(receipt, /「专利术语」/);
  // It says what the commit did to the termbase: two terms new, none replaced.
  assert.match(receipt, /新增 2,更新 0,未变 0/, receipt);
});

// The desktop tools the mining turn left out, from a next turn of the same conversation on the
// handles it made; a call with bad arguments and one on a handle of another conversation come
// back to the model as errors it can read, and the turn goes on.
test('the remaining desktop tools answer a next turn on its own handles, and bad arguments or a foreign handle come back as clear errors', {
  skip: missing || false, timeout: 180000,
}, async () => {
  const MARK = '再核一遍草稿';
  // The messages of this turn only: the conversation's earlier turns come along in each request,
  // and the execution's authority block (which quotes the objective) follows each call.
  const asked = (m) => m.role === 'user' && textOf(m).includes(MARK) && !textOf(m).startsWith('<linvo_execution_authority>');
  const turn = (b) => {
    let i = b.messages.length - 1;
    while (i >= 0 && !asked(b.messages[i])) i--;
    return b.messages.slice(i + 1);
  };
  const turnCalls = (b) => turn(b).flatMap((m) => m.tool_calls || []);
  const answers = (b, name) => {
    const ids = new Set(b.messages.flatMap((m) => m.tool_calls || []).filter((c) => c.function.name === name).map((c) => c.id));
    return toolMessages(b).filter((m) => ids.has(m.tool_call_id)).map((m) => unwrap(textOf(m)));
  };
  const draftId = (b) => field(answers(b, 'linvo-cat_draft_create')[0], 'draftId');
  const unitsId = (b) => field(answers(b, 'linvo-cat_dataset_ingest')[0], 'artifactId');
  const plan = [
    (b) => call('linvo-cat_draft_validate', {}),
    (b) => call('linvo-cat_draft_validate', { draft_id: draftId(b) }),
    (b) => call('linvo-cat_draft_snapshot', { draft_id: draftId(b), page_size: 1 }),
    (b) => call('linvo-cat_candidates_mine', { artifact_id: unitsId(b) }),
  ];
  modelScript = [{
    takes: (b) => allText(b).includes(MARK),
    answer: (res, b) => {
      const n = turnCalls(b).length;
      if (n < plan.length) return streamReply(res, { toolCalls: [plan[n](b)] });
      return streamReply(res, { pieces: ['核对完毕。'] });
    },
  }];
  await sendText(MARK);
  const log = await waitForAnswer('核对完毕。', 'the checking turn', 120000);
  const last = modelRequests.filter((r) => allText(r).includes(MARK) && turnCalls(r).length === plan.length).pop();
  const results = turn(last).filter((m) => m.role === 'tool').map((m) => unwrap(textOf(m)));
  assert.equal(results.length, plan.length, JSON.stringify(results));
  const [bad, validated, snapshot, mined] = results;
  assert.match(bad, /PARAM_INVALID/);
  assert.match(bad, /draft_id/);
  const parsed = (text) => { try { return JSON.parse(text); } catch { assert.fail(text); } };
  assert.deepEqual(parsed(validated).validation && [parsed(validated).validation.commitReady, parsed(validated).validation.total], [true, 2], validated);
  const page = parsed(snapshot);
  assert.deepEqual([page.ok, page.total, page.items.length, typeof page.nextCursor], [true, 2, 1, 'string'], snapshot);
  assert.deepEqual([parsed(mined).kind, parsed(mined).count], ['candidates', 2], mined);
  // The page keeps each call as a step of the turn, the bad one marked failed.
  const steps = await s.execute((m) => {
    const log = [...document.getElementById('agent-log').children];
    const from = log.findIndex((e) => e.classList.contains('user') && e.textContent.includes(m));
    return log.slice(from).filter((e) => e.classList.contains('agent-tool')).map((e) => [e.firstChild.textContent, e.classList.contains('failed')]);
  }, MARK);
  assert.deepEqual(steps.map(([, failed]) => failed), [true, false, false, false], JSON.stringify(steps));
  assert.match(steps[1][0], /linvo-cat_draft_validate/);
  assert.doesNotMatch(log, /FORCED STOP/);

  // Another conversation may not touch this conversation's draft.
  const foreign = modelRequests.filter((r) => allText(r).includes(MARK)).map(draftId).find(Boolean);
  const OTHER = '看看别人的草稿';
  modelScript = [{
    takes: (b) => allText(b).includes(OTHER),
    answer: (res, b) => (toolMessages(b).length ? streamReply(res, { pieces: ['看不了。'] })
      : streamReply(res, { toolCalls: [call('linvo-cat_draft_validate', { draft_id: foreign })] })),
  }];
  await newConversation('别的会话');
  await sendText(OTHER);
  await waitForAnswer('看不了。', 'the foreign draft turn');
  const refused = modelRequests.filter((r) => allText(r).includes(OTHER) && toolMessages(r).length).pop();
  const answer = unwrap(textOf(lastTool(refused)));
  assert.match(answer, /CALLER_SCOPE_DENIED/, answer);
  assert.doesNotMatch(answer, /commitReady/, answer);
});

// Corrections handed to the agent as a file: the agent reads it, cuts the correction into a rule
// source document, quotes the refused wording from it as a forbidden-term candidate, and
// proposes the rule library; the translator reviews, approves and commits it into that library.
// `lineOf(read)` is the correction as the agent words it from what it read; answers the library
// as written.
async function distilRule({ mark, title, file, sourceLabel, sourceRole, lineOf, term, libId, libName }) {
  const MARK = mark;
  const libDir = join(dataDir, 'rulelibs');
  mkdirSync(libDir, { recursive: true });
  const libPath = join(libDir, libId + '.json');
  writeFileSync(libPath, JSON.stringify({ schemaVersion: 1, revision: 1, name: libName }));
  const mine = (b) => allText(b).includes(MARK);
  modelScript = ruleDraftScript({ reply: streamReply, call, marker: MARK, fileName: file.split('/').pop(), lineOf, term, libId,
    sourceLabel, sourceRole, intakeFile: 'feedback.ready.jsonl', said: '规则草稿已生成,请审核。', steps: { read: '读取反馈', write: '切分反馈' } });

  await newConversation(title);
  await s.click('#agent-full-access');
  await s.waitFor(() => document.getElementById('agent-full-access').checked, { what: 'full access on' });
  await s.invoke('plugin:automation|answer_dialog', { path: file });
  await s.click('#agent-attach');
  await s.waitFor(() => document.querySelector('#agent-attachments .agent-attachment'), { what: 'the attached file card' });
  await sendText(MARK);
  for (let i = 0; i < 2; i++) {
    await s.waitFor(() => document.querySelector('#agent-permissions .agent-permission .agent-decide'), { what: 'permission card ' + i, timeout: 90000 });
    await waitCardDecided(s, await decideCard(s, '全部批准'), 'card ' + i + ' decided');
  }
  await waitForAnswer('规则草稿已生成,请审核。', 'the feedback turn', 120000);
  const last = modelRequests.filter((r) => mine(r) && lastToolName(r) === 'linvo-cat_draft_propose_patch').pop();
  assert.ok(last, 'the model saw the proposal answered');
  for (const m of toolMessages(last)) assert.doesNotMatch(unwrap(textOf(m)), /^Error|"ok":\s*false/, textOf(m));

  // The translator reviews it in the page, as a term draft: adopt the proposal, accept, validate,
  // prepare, ask for approval, approve.
  await s.click('#agent-drafts-refresh');
  await s.waitFor(() => {
    const r = [...document.querySelectorAll('#agent-drafts tr')].find((x) => /规则/.test(x.textContent));
    return r && [...r.querySelectorAll('button')].some((b) => b.textContent === '审核');
  },
    { what: 'the rule draft listed' });
  await s.execute(() => {
    const r = [...document.querySelectorAll('#agent-drafts tr')].find((x) => /规则/.test(x.textContent));
    [...r.querySelectorAll('button')].find((b) => b.textContent === '审核').click();
  });
  await s.waitFor(() => document.querySelectorAll('#agent-draft .agent-items tr').length > 1, { what: 'the draft items' });
  const items = await s.execute(() => document.querySelector('#agent-draft .agent-items').textContent);
  assert.ok(items.includes(term), items);
  await s.waitFor(() => document.querySelector('#agent-draft .agent-proposal'), { what: 'the proposal' });
  assert.ok(await clickText('#agent-draft .agent-proposal button', '采纳'));
  await s.waitFor(() => !document.querySelector('#agent-draft .agent-proposal'), { what: 'the proposal applied' });
  assert.ok(await clickText('#agent-draft .agent-items button', '接受'));
  await s.waitFor(() => document.querySelectorAll('#agent-draft .agent-items td.decision.accepted').length === 1, { what: 'the item accepted' });
  assert.ok(await clickText('#agent-draft .agent-draft-bar button', '校验'));
  const validation = await s.waitFor(() => { const v = document.querySelector('#agent-draft .agent-validation'); return v && v.textContent; }, { what: 'the validation' });
  // A forbidden term has no target side, so the validation counts it among the empty targets;
  // the preparation of the commit does not wait on that count.
  assert.match(validation, /译文为空 1/, validation);
  assert.ok(await clickText('#agent-draft .agent-draft-bar button', '准备提交'));
  await s.waitFor(() => document.querySelector('#agent-draft .agent-plan'), { what: 'the commit plan' });
  assert.ok(await clickText('#agent-draft .agent-plan button', '申请审批'));
  await s.waitFor(() => document.querySelector('#agent-draft .agent-plan .agent-approve'), { what: 'the approval' });
  await s.click('#agent-draft .agent-plan .agent-approve');
  const done = await s.waitFor(() => { const m = document.querySelector('#agent-draft .agent-plan .msg'); return m && m.textContent; }, { what: 'the commit' });
  await shot(libId + '-committed');
  assert.match(done, /^已提交,操作 /, done);
  return JSON.parse(readFileSync(libPath, 'utf8'));
}

// A client's corrections handed to the agent as a feedback file.
test('a client\'s feedback becomes a reviewed rule draft committed into the rule library', { skip: missing || false, timeout: 300000 }, async () => {
  const LINE = '不要用「晶片」,统一译为「晶圆」。';
  const feedback = join(home, 'feedback.txt');
  writeFileSync(feedback, LINE + '\n');
  const lib = await distilRule({ mark: '按客户反馈整理规则', title: '客户反馈', file: feedback, sourceLabel: 'feedback.txt', sourceRole: 'client_feedback',
    lineOf: () => LINE, term: '晶片', libId: 'rle2e', libName: '客户规则' });
  assert.deepEqual(lib.forbidden.map((f) => f.term), ['晶片'], JSON.stringify(lib));
  assert.equal(lib.name, '客户规则');
  // The next check with that library flags the wording the client refused, and only there.
  const loaded = await s.invoke('load_rulelib', { id: 'rle2e' });
  assert.ok(loaded.value && loaded.value.lib, JSON.stringify(loaded));
  const report = await s.invoke('mechanical_check', { sourceLang: 'en-US', targetLang: 'zh-CN', terms: [], forbidden: loaded.value.lib.forbidden,
    requiredPatterns: [], consistency: null, variantAllowed: [],
    segs: [{ mid: '1', src: 'The wafer is thin.', tgt: '晶片很薄。' }, { mid: '2', src: 'The wafer is thick.', tgt: '晶圆很厚。' }] });
  assert.ok(report.value, JSON.stringify(report));
  assert.deepEqual(report.value.findings.map((f) => [f.mid, f.kind, f.source]), [['1', 'forbidden', '晶片']], JSON.stringify(report.value));
});


// A reviser's tracked changes in a real SDLXLIFF are the translator's corrections: the file is
// attached as the CAT tool wrote it, and the agent words the correction from the deleted and the
// inserted text of a segment it read there.
const trackedFile = process.env.LINVO_REALWORLD_DIR && join(process.env.LINVO_REALWORLD_DIR, 'ChangeTracking_Trados_1.sdlxliff');
test('the tracked changes of a real SDLXLIFF become a reviewed rule draft committed into the rule library', {
  skip: missing || (!trackedFile || !existsSync(trackedFile) ? 'the real files are not there' : false), timeout: 300000,
}, async () => {
  const replaced = /<mrk mtype="x-sdl-deleted"[^>]*>([^<]+)<\/mrk><mrk mtype="x-sdl-added"[^>]*>([^<]+)<\/mrk>/;
  const [, deleted, added] = replaced.exec(readFileSync(trackedFile, 'utf8'));
  const lineOf = (read) => {
    const m = replaced.exec(read);
    return m ? `审校把「${m[1]}」改为「${m[2]}」。` : '(没有读到修订)';
  };
  const lib = await distilRule({ mark: '按审校修订整理规则', title: '审校修订', file: trackedFile, sourceLabel: 'ChangeTracking_Trados_1.sdlxliff',
    sourceRole: 'client_feedback', lineOf, term: deleted, libId: 'rlsdl', libName: '审校规则' });
  assert.deepEqual(lib.forbidden.map((f) => f.term), [deleted], JSON.stringify(lib));
  assert.notEqual(deleted, added);
});

test('a title made without the title model is cut from the translator\'s own words', {
  skip: missing || false, timeout: 120000,
}, async () => {
  modelScript = [{ takes: (b) => allText(b).includes(NO_TITLE_MODEL), answer: (res) => streamReply(res, { pieces: ['好。'] }) }];
  // Under its default title, which a title of the turn replaces (a typed one would be kept).
  await newConversation('新会话');
  await sendText(NO_TITLE_MODEL);
  await waitForAnswer('好。', 'the untitled answer');
  const title = await s.waitFor(() => { const t = document.getElementById('agent-title').textContent; return t !== '新会话' && t; },
    { what: 'the automatic title', timeout: 30000 });
  assert.equal(title, NO_TITLE_MODEL);
});

// A paste too large for one request to the model is refused on the page, before anything is
// recorded or sent: the request carries a message twice (itself, and quoted as the turn's
// objective), and the connector takes at most 2 MiB. A message that fits alone, in a conversation
// whose recent messages would go with it past the bound, is refused on the page as well, with the
// way on (a new conversation): sent, the connector would refuse it before the cloud.
test('a paste too long for the model is refused before it is sent, and so is one that does not fit beside the conversation\'s recent messages', {
  skip: missing || false, timeout: 240000,
}, async () => {
  const FIRST = '第一段长文';
  const SECOND = '第二段长文';
  modelScript = [{ takes: (b) => lastUser(b).includes(FIRST), answer: (res) => streamReply(res, { pieces: ['收到第一段。'] }) }];
  await newConversation('长消息');
  const seen = modelRequests.length;
  // The walker's paste: 480,002 characters, some 1.4 MB.
  const paste = '大段' + '专利说明书文字。'.repeat(60000);
  await sendText(paste);
  const said = await s.waitFor(() => { const m = document.getElementById('agent-send-msg'); return !m.hidden && m.textContent; }, { what: 'the refusal' });
  assert.match(said, /^这条消息太长,没有发送:.*请把内容分成几段发送/, said);
  assert.equal(await s.execute(() => document.getElementById('agent-text').value.length), paste.length, 'the paste stays in the box');
  assert.equal(await s.execute(() => document.getElementById('agent-busy').textContent), '');
  assert.equal(modelRequests.length, seen, 'a request reached the cloud');
  assert.doesNotMatch(await s.execute(() => document.getElementById('agent-log').textContent), /专利说明书文字/);

  // Some 0.9 MB each: the first turn's request (1.8 MB) passes; the second would carry the first
  // in its history as well (2.7 MB), past the connector's bound: the page counts the messages it
  // holds and refuses it before it is sent, saying why and what to do instead.
  const part = (mark) => mark + '专'.repeat(300000);
  await sendText(part(FIRST));
  await waitForAnswer('收到第一段。', 'the answer to the first part', 120000);
  assert.ok(modelRequests.some((r) => lastUser(r).includes(FIRST)));
  const before = modelRequests.length;
  await sendText(part(SECOND));
  const history = await s.waitFor(() => { const m = document.getElementById('agent-send-msg'); return !m.hidden && m.textContent; }, { what: 'the refusal of the second part' });
  assert.match(history, /^这条消息没有发送:.*本会话最近的记录每次也要一起发送.*请新建会话再发送/, history);
  assert.equal(await s.execute(() => document.getElementById('agent-busy').textContent), '');
  assert.equal(modelRequests.length, before, 'a request reached the cloud');
  assert.doesNotMatch(await s.execute(() => document.getElementById('agent-log').textContent), new RegExp(SECOND));
  assert.ok(!modelRequests.some((r) => lastUser(r).includes(SECOND)), 'the oversized request reached the cloud');
});

// A rate limit is refused before it is charged: the connector lets the same call go out again,
// and the sidecar sends it again after its back-off instead of ending the turn.
test('a model call the cloud refuses once with a rate limit is sent again, and the turn answers', {
  skip: missing || false, timeout: 120000,
}, async () => {
  const MARK = '限流一次';
  let asked = 0;
  modelScript = [{
    takes: (b) => allText(b).includes(MARK),
    answer: (res) => {
      if (asked++ === 0) {
        res.writeHead(429, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ code: 'rate_limited', message: 'too many requests' }));
        return;
      }
      streamReply(res, { pieces: ['限流后照常回答。'] });
    },
  }];
  await newConversation('限流');
  await sendText(MARK);
  const log = await waitForAnswer('限流后照常回答。', 'the answer after the rate limit');
  assert.equal(asked, 2);
  assert.doesNotMatch(log, /本轮结束:失败/, log);
});

// The sidecar killed mid-turn: the turn ends on the lost stream at once, and the program sees the
// sidecar's exit a moment later; the status line must say so, and the next message starts the
// sidecar again, is answered, and the status line says the assistant was restarted.
test('a sidecar killed mid-turn is told in the status line, and the next message restarts it and is answered', {
  skip: missing || false, timeout: 180000,
}, async () => {
  const HELD = '一段会被打断的回答';
  const NEXT = '打断之后';
  const IDLE = '空闲时被停止之后';
  let hold = null;
  modelScript = [
    { takes: (b) => lastUser(b).includes(HELD),
      answer: (res) => streamReply(res, { pieces: ['先说一句,', '没说完。'], gate: (i) => (i === 1 ? new Promise((r) => { hold = r; }) : undefined) }) },
    { takes: (b) => lastUser(b).includes(NEXT), answer: (res) => streamReply(res, { pieces: ['重新启动后照常回答。'] }) },
    { takes: (b) => lastUser(b).includes(IDLE), answer: (res) => streamReply(res, { pieces: ['空闲时停止后也照常回答。'] }) },
  ];
  await newConversation('打断');
  await sendText(HELD);
  await s.waitFor(() => document.getElementById('agent-log').textContent.includes('先说一句,'), { what: 'the first piece', timeout: 60000 });
  const lock = join(home, 'state', 'linvo-sidecar.lock');
  const sidecar = Number(readFileSync(lock, 'utf8').trim());
  process.kill(sidecar, 'SIGKILL');
  await until(() => processEnded(sidecar), 'the sidecar to end');
  await waitForAnswer('本轮结束:失败', 'the interrupted turn');
  await s.waitFor(() => document.getElementById('agent-status').textContent.includes('助手意外停止'), { what: 'the stop in the status line', timeout: 30000 })
    .catch(async (e) => { throw new Error(e.message + ' / status: ' + await s.execute(() => document.getElementById('agent-status').textContent)); });
  await shot('sidecar-killed');
  if (hold) hold();
  await sendText(NEXT);
  await waitForAnswer('重新启动后照常回答。', 'the answer after the restart', 120000);
  await s.waitFor(() => document.getElementById('agent-status').textContent.includes('已在意外停止后重新启动'), { what: 'the restart in the status line', timeout: 30000 });
  const second = Number(readFileSync(lock, 'utf8').trim());
  assert.notEqual(second, sidecar, 'a new sidecar runs');

  // The sidecar dies with no turn running: the status line tells it without a message sent. The
  // page starts anew first, so that it has seen no turn end and reads the status only of its own.
  await s.execute(() => { document.body.dataset.ready = ''; location.reload(); });
  await s.waitFor(() => document.body && document.body.dataset.ready === 'true', { what: 'the page started again' });
  await s.click('#tabs button[data-page="agent"]');
  await s.waitFor(() => /运行时:就绪/.test(document.getElementById('agent-status').textContent), { what: 'the runtime ready after the reload' });
  process.kill(second, 'SIGKILL');
  await until(() => processEnded(second), 'the second sidecar to end');
  await s.waitFor(() => document.getElementById('agent-status').textContent.includes('助手意外停止'), { what: 'the idle stop in the status line', timeout: 30000 })
    .catch(async (e) => { throw new Error(e.message + ' / status: ' + await s.execute(() => document.getElementById('agent-status').textContent)); });
  await sendText(IDLE);
  await waitForAnswer('空闲时停止后也照常回答。', 'the answer after the idle restart', 120000);
});

// A model that asks for the same listing again and again: each ask is a permission batch (passed
// by itself in a full-access conversation), and the third is where the program stops the turn
// instead of resuming it. The page says the program stopped it, and its receipt says why in its
// own words; the last run's status ("success") is no reason.
test('a turn that asks for the same operation again and again is stopped, and the page says why', {
  skip: missing || false, timeout: 120000,
}, async () => {
  const MARK = '反复列目录';
  modelScript = [{ takes: (b) => allText(b).includes(MARK),
    answer: (res) => streamReply(res, { toolCalls: [call('ls', { description: '列出工作区', path: '/mnt/user-data/outputs' })] }) }];
  await newConversation('反复');
  await s.click('#agent-full-access');
  await s.waitFor(() => document.getElementById('agent-full-access').checked, { what: 'full access on' });
  await sendText(MARK);
  const log = await waitForAnswer('本轮结束:失败', 'the stopped turn', 90000);
  assert.match(log, /本轮结束:失败:灵沃停止了本轮,没有再继续,原因见回执/, log);
  assert.equal(modelRequests.filter((r) => (r.tools || []).length && allText(r).includes(MARK)).length, 3);
  await s.click('#agent-materials-refresh');
  const receipts = await s.waitFor(() => { const t = document.getElementById('agent-materials').textContent; return t.includes('已完成产物仍保留') && t; },
    { what: 'the stop in the receipts' });
  assert.doesNotMatch(receipts, /AGENT_PROGRESS_GUARD/, receipts);
  await shot('repeat-stopped');
});

// The translator closes the window: the program's orderly exit stops the sidecar and deletes the
// two configuration documents it wrote into its state folder. The page closes itself, as the
// close button does: an ended driver session may stop the program without its exit.
test('closing the window stops the agent in order: the sidecar ends and its configuration files leave its state folder', {
  skip: missing || false, timeout: 120000,
}, async () => {
  const state = join(home, 'state');
  const written = ['config.yaml', 'extensions_config.json'].filter((n) => existsSync(join(state, n)));
  assert.deepEqual(written, ['config.yaml', 'extensions_config.json'], 'written by the running sidecar');
  const sidecar = Number(readFileSync(join(state, 'linvo-sidecar.lock'), 'utf8').trim());
  assert.ok(sidecar > 0 && !processEnded(sidecar), 'the sidecar runs');
  const pid = programPid(driver, app);
  assert.ok(pid, 'the program is found');
  await s.execute(() => { setTimeout(() => window.close(), 0); }).catch(() => {});
  await until(() => processEnded(pid), 'the program to end', 60000);
  await stopProgram();
  assert.ok(processEnded(sidecar), 'the sidecar ended with the program');
  assert.deepEqual(['config.yaml', 'extensions_config.json'].filter((n) => existsSync(join(state, n))), []);
});
