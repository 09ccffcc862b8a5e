// The companion agent in the real window: the translator signs in (fake cloud on loopback), the
// program starts the agent runtime with the fake sidecar program, which answers each run from a
// script, and the test works the assistant page: a streamed answer, a question answered, one
// permission batch approved and one left to run out of time, and a terms draft that the agent
// makes through the program's MCP endpoint, reviewed and committed into a termbase in the page.
// The program's permission batches live 90 seconds and it has no clock of its own to inject, so
// the expiring batch is raised first, in a conversation of its own, and the other steps run while
// its time runs out on the real clock.
// Needs: LINVO_APP and LINVO_FAKE_SIDECAR (the test skips without them); LINVO_REALWORLD_DIR adds
// a real TMX file to the attachments; the draft's walk also
// needs the MCP SDK client of desktop/tests/mcp_client (scripts/setup installs it) and mkfifo. LINVO_E2E_DEBUG=1 prints
// the program's agent log lines and the requests the sidecar saw, for a failure's reading.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  mkdirSync, writeFileSync, readFileSync, existsSync, renameSync, readdirSync, openSync, writeSync, closeSync, constants,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { execFileSync } from 'node:child_process';
import { Driver } from './webdriver.mjs';
import { fakeCloud, signIn } from './fake_cloud.mjs';
import { makeHome, homeEnv, removeHome } from './home.mjs';
import { clickByText } from './steps.mjs';
import { waitForAnswer as waitForTurnAnswer } from './agent_page.mjs';

const app = process.env.LINVO_APP;
const sidecarProgram = process.env.LINVO_FAKE_SIDECAR;
const out = process.env.LINVO_E2E_OUT || join(tmpdir(), 'linvo-e2e-artifacts');
const realworld = process.env.LINVO_REALWORLD_DIR;
const missing = !app ? 'LINVO_APP is not set' : !sidecarProgram || !existsSync(sidecarProgram) ? 'the fake sidecar program is not built' : '';

let driver;
let s;
let holdFifo;
let home;
let cloud;
let sidecarLog;
let sidecarMcp;
let dataDir;

// The agent's side of the draft: the official MCP SDK client, when it is installed.
const sdkDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'mcp_client', 'node_modules', '@modelcontextprotocol', 'sdk');
const noSdk = existsSync(join(sdkDir, 'package.json')) ? '' : 'the MCP SDK client is not installed (scripts/setup installs it)';

async function shot(name) {
  await s.invoke('plugin:automation|snapshot', { path: join(out, 'agent-' + name + '.png') });
}

// ---- the sidecar's script: one entry per run, in the order the program creates them ----

const human = (run, content = '') => ({ type: 'human', content, additional_kwargs: { run_id: run } });
const ai = (id, content, extra = {}) => ({ type: 'ai', id, content, ...extra });
const chunk = (id, frameId, content) => ({ event: 'messages', id: frameId, data: [{ type: 'AIMessageChunk', id, content }, {}] });
const values = (frameId, messages, extra = {}) => ({ event: 'values', id: frameId, data: { messages, ...extra } });
const row = (checkpoint, messages, interrupts = []) => ({ checkpoint_id: checkpoint, values: { messages }, interrupts });
const bash = (callId, command, description) => ({
  calls: [{ id: callId, name: 'bash' }],
  requests: [{ name: 'bash', args: { command, description } }],
});

// A run that stops for permission: the history row holds the tool call and the interrupt.
// Frame ids are "<n>-<seq>" as the sidecar numbers its events.
function interrupted(run, n, checkpoint, interruptId, call) {
  const msgs = [human(run), ai(run + '-ai', '', { tool_calls: call.calls })];
  return { run_id: run, status: 'interrupted', frames: [values(n + '-1', msgs)],
    history: [row(checkpoint, msgs, [{ id: interruptId, value: { action_requests: call.requests } }])] };
}

// The resume of a batch: its answer, on a new checkpoint after the interrupted one.
function resumed(run, n, checkpoint, text) {
  const msgs = [ai(run + '-ai', text)];
  return { run_id: run, status: 'success', frames: [chunk(run + '-ai', n + '-1', text), values(n + '-2', msgs)], history: [row(checkpoint, msgs)] };
}

const STREAMED = ['好的,', '这段权利要求', '已经译完。'];
const script = { runs: [
  // Conversation A: the batch left to expire.
  interrupted('rA', 10, 'CA1', 'iA', bash('tcA', 'ls -la /tmp', '查看临时目录')),
  // Conversation B: a streamed answer; one fragment comes twice (a replay) and counts once.
  { run_id: 'r1', status: 'success', frames: [
    chunk('m1', '1-1', STREAMED[0]), chunk('m1', '1-2', STREAMED[1]), chunk('m1', '1-2', STREAMED[1]), chunk('m1', '1-3', STREAMED[2]),
    values('1-4', [human('r1', '翻译这段'), ai('m1', STREAMED.join(''))], { title: '权利要求翻译' }),
  ], history: [row('C1', [human('r1'), ai('m1', STREAMED.join(''))])] },
  // A question with two options.
  { run_id: 'r2', status: 'success', frames: [
    values('2-1', [human('r2', '这个词怎么译'), ai('m2', '', { tool_calls: [{ id: 'tcq', name: 'ask_clarification' }] }),
      { type: 'tool', name: 'ask_clarification', tool_call_id: 'tcq', content: '请选择译法', artifact: { human_input: {
        kind: 'human_input_request', request_id: 'q1', source: 'ask_clarification', question: '“衬底”译作哪个词?', input_mode: 'choice',
        options: [{ id: 'o1', label: 'substrate', value: 'substrate' }, { id: 'o2', label: 'base', value: 'base' }] } } }]),
  ], history: [row('C2', [human('r2')])] },
  // The answer's turn.
  { run_id: 'r3', status: 'success', frames: [chunk('m3', '3-1', '已按 substrate 统一。'),
    values('3-2', [human('r3', 'substrate'), ai('m3', '已按 substrate 统一。')])], history: [row('C3', [human('r3')])] },
  // A batch approved, then its resume.
  interrupted('r4', 40, 'C4', 'i4', bash('tc4', 'ls -la docs', '列出文档目录')),
  resumed('r5', 50, 'C5', '目录里有 3 个文件。'),
  // The agent's terms draft: the run is held once before its tool call starts, and then inside
  // it while the test, as the agent, calls the program's tools with this turn's token.
  { run_id: 'r6', status: 'success', frames: [chunk('m6', '6-1', '正在整理术语表,'), { event: 'hold', fifo: '' },
    values('6-2', [human('r6', '整理术语表'), ai('m6', '正在整理术语表,', { tool_calls: [{ id: 'tc6', name: 'dataset_ingest' }] })]),
    { event: 'hold', fifo: '' },
    chunk('m6', '6-3', '草稿已生成,请审核。'), values('6-4', [human('r6', '整理术语表'), ai('m6', '正在整理术语表,草稿已生成,请审核。')])],
  history: [row('C6', [human('r6'), ai('m6', '正在整理术语表,草稿已生成,请审核。')])] },
  // What the expired batch's refusal resumes, if the program resumes it.
  resumed('rA2', 60, 'CA2', '好的,不查看了。'),
] };

// Every request the fake sidecar was sent so far.
function sidecarRequests() {
  if (!existsSync(sidecarLog)) return [];
  return readFileSync(sidecarLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}
const runCreations = () => sidecarRequests().filter((r) => r.method === 'POST' && /\/api\/threads\/[^/]+\/runs/.test(r.target))
  .map((r) => JSON.parse(r.body));

// ---- the page ----

async function sendText(text) {
  await s.execute((t) => { document.getElementById('agent-text').value = t; }, text);
  await s.click('#agent-send');
}

// Waits until the conversation's turn has ended and its part of the log (after the last message
// the translator sent) shows `text`: the same text from an earlier turn does not count.
async function waitForAnswer(text, what) {
  return waitForTurnAnswer(s, text, what, 30000);
}

async function newConversation(title) {
  await s.execute((t) => { document.getElementById('agent-new-title').value = t; }, title);
  await s.click('#agent-new');
  await s.waitFor((t) => document.getElementById('agent-title').textContent === t, { what: 'the conversation ' + title }, title);
}

// The permission card of the current conversation as the translator reads it.
function permissionCard() {
  return s.execute(() => {
    const card = document.querySelector('#agent-permissions .agent-permission');
    if (!card) return null;
    return {
      batchId: card.dataset.batch,
      countdown: card.querySelector('.agent-countdown').textContent,
      effect: [...card.querySelectorAll('.effect')].map((e) => ({ text: e.textContent, model: e.classList.contains('model') })),
      scope: [...card.querySelectorAll('pre.scope')].map((e) => e.textContent),
    };
  });
}

before(async () => {
  if (missing) return;
  cloud = await fakeCloud();
  mkdirSync(out, { recursive: true });
  home = makeHome('linvo-agent-e2e-', ['data', 'config', 'cache', 'state']);
  dataDir = join(home, 'data', 'com.linvo.translation');
  mkdirSync(dataDir);
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ state: { petAgentEnabled: true } }));
  const scriptPath = join(home, 'sidecar-script.json');
  holdFifo = join(home, 'draft-hold.fifo');
  execFileSync('mkfifo', [holdFifo]);
  for (const f of script.runs.find((r) => r.run_id === 'r6').frames) if (f.event === 'hold') f.fifo = holdFifo;
  writeFileSync(scriptPath, JSON.stringify(script));
  sidecarLog = join(home, 'sidecar-requests.jsonl');
  sidecarMcp = join(home, 'sidecar-mcp.json');
  const env = homeEnv(home, cloud.url, {
    LINVO_KESTRUM_SIDECAR_EXECUTABLE: sidecarProgram, LINVO_KESTRUM_RUNTIME_STATE_DIR: join(home, 'state'),
    FAKE_SIDECAR_SCRIPT: scriptPath, FAKE_SIDECAR_LOG: sidecarLog, FAKE_SIDECAR_MCP_FILE: sidecarMcp,
  });
  delete env.LINVO_KESTRUM_SIDECAR_ARGUMENTS_JSON;
  delete env.LINVO_KESTRUM_PREFER_PACKAGED;
  delete env.FAKE_SIDECAR_MODE;
  driver = await Driver.start({ env });
  s = await driver.session(app, ['--automation']);
  await s.setScriptTimeout(60000);
  await s.waitFor(() => document.body && document.body.dataset.ready === 'true', { what: 'the page to be ready' });

  // Signed in, as the agent's turns need a cloud session.
  await signIn(s);

  // Every streamed fragment the page receives, in arrival order.
  await s.execute(() => {
    window.__deltas = [];
    window.__LINVO__.listen('pet-stream-delta', (d) => { window.__deltas.push(d); });
  });
  await s.click('#tabs button[data-page="agent"]');
  await s.waitFor(() => /运行时/.test(document.getElementById('agent-status').textContent), { what: 'the agent status' });
});

after(async () => {
  if (process.env.LINVO_E2E_DEBUG && driver) console.error(driver.log.split('\n').filter((l) => /kestrum|DRIVER|PERMISSION/.test(l)).join('\n'));
  if (process.env.LINVO_E2E_DEBUG && sidecarLog) console.error(sidecarRequests().map((r) => r.method + ' ' + r.target).join('\n'));
  // A run still held (a failed draft walk) is let go, at both its holds, so that the program can close.
  if (holdFifo) { releaseHold(); releaseHold(); }
  if (s) await s.close();
  if (driver) driver.stop();
  if (cloud) cloud.server.close();
  removeHome(home);
});

let expiring; // {batchId}

test('a permission batch is raised with its scope and the agent-written effect marked, and counts down', { skip: missing || false }, async () => {
  await newConversation('过期的请求');
  await sendText('看看临时目录');
  await s.waitFor(() => document.querySelector('#agent-permissions .agent-permission'), { what: 'the permission card', timeout: 30000 });
  const card = await permissionCard();
  assert.match(card.countdown, /^剩余 (\d+) 秒$/);
  assert.ok(Number(/\d+/.exec(card.countdown)[0]) <= 90, card.countdown);
  assert.deepEqual(card.effect, [{ text: '智能体自述(未经核实):查看临时目录', model: true }]);
  assert.equal(card.scope.length, 1);
  assert.match(card.scope[0], /ls -la \/tmp/);
  expiring = { batchId: card.batchId };
  // The message box's buttons, the stop button among them, stay inside the window.
  const outside = await s.execute(() => ['agent-send', 'agent-cancel', 'agent-skill', 'agent-thinking'].filter((id) => {
    const r = document.getElementById(id).getBoundingClientRect();
    return r.width === 0 || r.right > document.documentElement.clientWidth || r.bottom > document.documentElement.clientHeight;
  }));
  assert.deepEqual(outside, []);
  await shot('permission');
});

test('a streamed answer shows its fragments in order, once each, and then the recorded answer', { skip: missing || false }, async () => {
  await newConversation('流式回答');
  await s.execute(() => { window.__deltas = []; });
  await sendText('翻译这段');
  const log = await waitForAnswer(STREAMED.join(''), 'the streamed answer');
  assert.ok(log.includes('翻译这段'), 'the user message is shown');
  const deltas = await s.execute(() => window.__deltas);
  const content = deltas.filter((d) => d.channel === 'content');
  assert.deepEqual(content.map((d) => d.delta), STREAMED);
  const seqs = content.map((d) => d.seq);
  assert.deepEqual(seqs, [...seqs].sort((a, b) => a - b));
  assert.equal(new Set(content.map((d) => d.conversationId)).size, 1);
  // The answer shows once: the stream gave way to the record.
  assert.equal(log.split(STREAMED.join('')).length - 1, 1, log);
  // The record's states read in Chinese, and the status line follows the runtime it started.
  assert.match(log, /本轮结束:完成/);
  assert.doesNotMatch(log, /COMPLETED|INITIAL/);
  assert.match(await s.execute(() => document.getElementById('agent-status').textContent), /运行时:就绪$/);
  // The model offered its own title with the answer ('权利要求翻译'): the one the translator typed
  // is theirs, and stays.
  const conversationId = await s.execute(() => document.querySelector('#agent-conversations li.active').dataset.id);
  const row = (await s.invoke('pet_list_conversations')).value.find((c) => c.id === conversationId);
  assert.deepEqual([row.title, row.titleSource], ['流式回答', 'MANUAL'], JSON.stringify(row));
  assert.equal(await s.execute(() => document.getElementById('agent-title').textContent), '流式回答');
});

test('the agent question is answered with an option and crosses as a hidden clarification turn', { skip: missing || false }, async () => {
  await sendText('这个词怎么译');
  await s.waitFor(() => document.querySelector('#agent-question .agent-question'), { what: 'the question', timeout: 30000 });
  assert.match(await s.execute(() => document.getElementById('agent-question').textContent), /“衬底”译作哪个词?/);
  await shot('question');
  const before = runCreations().length;
  await s.execute(() => {
    const b = [...document.querySelectorAll('#agent-question .agent-options button')].find((x) => x.textContent === 'substrate');
    b.click();
  });
  await waitForAnswer('已按 substrate 统一。', 'the answer turn');
  const created = runCreations().slice(before);
  assert.equal(created.length, 1);
  const msg = created[0].input.messages[0];
  assert.equal(msg.additional_kwargs.hide_from_ui, true);
  assert.deepEqual(msg.additional_kwargs.human_input_response,
    { kind: 'human_input_response', option_id: 'o1', request_id: 'q1', response_kind: 'option', source: 'ask_clarification', value: 'substrate', version: 1 });
  assert.equal(await s.execute(() => document.querySelector('#agent-question .agent-question')), null, 'the question is gone');
});

test('a permission batch approved resumes the run with the approval', { skip: missing || false }, async () => {
  await sendText('列出文档');
  await s.waitFor(() => document.querySelector('#agent-permissions .agent-permission'), { what: 'the permission card', timeout: 30000 });
  const card = await permissionCard();
  assert.match(card.scope[0], /ls -la docs/);
  assert.equal(card.effect[0].model, true);
  const before = runCreations().length;
  await s.execute(() => {
    const c = document.querySelector('#agent-permissions .agent-permission');
    [...c.querySelectorAll('button')].find((b) => b.textContent === '全部批准').click();
  });
  await s.execute(() => document.querySelector('#agent-permissions .agent-decide').click());
  await waitForAnswer('目录里有 3 个文件。', 'the resumed answer');
  const created = runCreations().slice(before);
  assert.equal(created.length, 1);
  assert.ok(created[0].command && created[0].command.resume, JSON.stringify(created[0]));
  assert.match(JSON.stringify(created[0].command.resume), /approve/);
  const conversationId = await s.execute(() => document.querySelector('#agent-conversations li.active').dataset.id);
  const batches = await s.invoke('pet_list_permission_batches', { conversationId });
  const b = batches.value.find((x) => x.batchId === card.batchId);
  assert.ok(b && b.state !== 'PENDING', JSON.stringify(b));
  assert.deepEqual(b.items.map((i) => i.decision && i.decision.type), ['approve']);
});

// Lets the held run go on. Opened without blocking: with no run held there is no reader and
// the open fails instead of waiting.
function releaseHold() {
  let fd;
  try {
    fd = openSync(holdFifo, constants.O_WRONLY | constants.O_NONBLOCK);
    writeSync(fd, 'x');
  } catch { /* no run is held */ } finally {
    if (fd !== undefined) closeSync(fd);
  }
}

// The value under `key` anywhere in a JSON value.
function deepFind(v, key) {
  if (!v || typeof v !== 'object') return undefined;
  if (Object.prototype.hasOwnProperty.call(v, key)) return v[key];
  for (const x of Object.values(v)) {
    const found = deepFind(x, key);
    if (found !== undefined) return found;
  }
  return undefined;
}

// Waits (bounded) until the fake sidecar has logged a request that `pick` accepts.
async function sidecarRequest(pick, what) {
  for (let i = 0; i < 300; i++) {
    const hit = sidecarRequests().find(pick);
    if (hit) return hit;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the sidecar never saw ' + what);
}

// The folder a name lives in below `root` (the program made the turn's intake folder).
function findDir(root, name) {
  for (const e of readdirSync(root, { withFileTypes: true })) {
    if (!e.isDirectory()) continue;
    const p = join(root, e.name);
    if (e.name === name) return p;
    const deeper = findDir(p, name);
    if (deeper) return deeper;
  }
  return null;
}

const clickText = (selector, text) => clickByText(s, selector, text);

test('a terms draft the agent makes through the tools is reviewed, approved and committed into the termbase', { skip: missing || noSdk || false }, async () => {
  const { Client } = await import(pathToFileURL(join(sdkDir, 'dist', 'esm', 'client', 'index.js')).href);
  const { StreamableHTTPClientTransport } = await import(pathToFileURL(join(sdkDir, 'dist', 'esm', 'client', 'streamableHttp.js')).href);
  // The termbase the draft goes into, with one term of its own that must survive the commit.
  const tbDir = join(dataDir, 'assets', 'termbases');
  mkdirSync(tbDir, { recursive: true });
  const tbPath = join(tbDir, 'tbe2e.json');
  writeFileSync(tbPath, JSON.stringify({ id: 'tbe2e', name: '专利术语', terms: [{ source: 'claim', target: '权利要求' }] }));

  await newConversation('术语入库');
  const before = runCreations().length;
  await sendText('整理术语表');
  // The turn is under way, held by the sidecar: its run body carries the turn's intake token.
  const created = await sidecarRequest((r) => r.method === 'POST' && /\/runs\/stream$/.test(r.target) &&
    JSON.stringify(JSON.parse(r.body)).includes('整理术语表'), 'the draft turn');
  assert.equal(runCreations().length, before + 1);
  const token = deepFind(JSON.parse(created.body), 'linvo_intake_token');
  assert.match(String(token), /^[A-Za-z0-9_-]+$/);

  // The turn's execution becomes RUNNING when the program reads the head of the sidecar's stream,
  // before it hands the stream's first piece to the page: once the page has that piece, the
  // token is active.
  await s.waitFor(() => (window.__deltas || []).some((d) => d.delta === '正在整理术语表,'), { what: 'the draft turn under way', timeout: 60000 });
  // The tool call starts after the page has read the turn's record; however long the tool then
  // runs, the page shows it running, and the turn can be stopped.
  releaseHold();
  await s.waitFor(() => [...document.querySelectorAll('#agent-log .agent-tool')].some((t) => t.textContent.includes('工具 dataset_ingest · 开始')) &&
    document.getElementById('agent-busy').textContent !== '' && !document.getElementById('agent-cancel').disabled, { what: 'the running tool shown' });
  await shot('tool-running');
  // As the agent does: the normalized rows into the token's folder, renamed once whole.
  const intake = findDir(home, token);
  assert.ok(intake, 'the intake folder of ' + token);
  writeFileSync(join(intake, 'terms.jsonl.tmp'), JSON.stringify({ term_src: 'substrate', term_tgt: '衬底', origins: ['imported'] }) + '\n');
  renameSync(join(intake, 'terms.jsonl.tmp'), join(intake, 'terms.ready.jsonl'));

  // The endpoint as the sidecar was told it.
  const mcp = JSON.parse(readFileSync(sidecarMcp, 'utf8'));
  assert.match(mcp.url, /^http:\/\/127\.0\.0\.1:\d+\/mcp$/);
  assert.ok(mcp.token, 'the sidecar got the MCP token');
  const transport = new StreamableHTTPClientTransport(new URL(mcp.url), {
    requestInit: { headers: { Authorization: `Bearer ${mcp.token}`, 'x-linvo-execution-token': token } },
  });
  const client = new Client({ name: 'linvo-e2e-agent', version: '0.0.1' });
  let draftId;
  try {
    await client.connect(transport);
    const call = async (name, args) => {
      const r = await client.callTool({ name, arguments: args });
      assert.equal(r.isError, false, name + ': ' + JSON.stringify(r.structuredContent));
      return r.structuredContent;
    };
    // The turn's execution becomes RUNNING once the sidecar's stream has answered, a moment after
    // the run was created; until then its token is refused as not yet active.
    const ingestArgs = { kind: 'term_candidates', intake_path: `${token}/terms.ready.jsonl`, source_label: '客户术语表.xlsx' };
    let ingested;
    for (let attempt = 0; ; attempt++) {
      try {
        ingested = await call('dataset_ingest', ingestArgs);
        break;
      } catch (e) {
        if (attempt >= 100 || !/execution state=QUEUED/.test(String(e && e.message))) throw e;
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
    }
    const made = await call('draft_create', { kind: 'terms', source_artifact_id: ingested.artifactId });
    draftId = made.draftId;
    const snapshot = await call('draft_snapshot', { draft_id: draftId });
    assert.deepEqual(snapshot.items.map((i) => [i.source, i.target]), [['substrate', '衬底']]);
    // The agent proposes the target library; only the translator applies it.
    await call('draft_propose_patch', { draft_id: draftId, expected_revision: made.revision,
      patch: { ops: [{ op: 'assign_library', library_id: 'tbe2e' }] } });
    await transport.terminateSession();
  } finally {
    await client.close();
    releaseHold(); // the run goes on to its end
  }
  await waitForAnswer('草稿已生成,请审核。', 'the draft turn');

  // The translator reviews it in the page.
  await s.click('#agent-drafts-refresh');
  await s.waitFor(() => [...document.querySelectorAll('#agent-drafts button')].some((b) => b.textContent === '审核'), { what: 'the draft listed' });
  assert.ok(await clickText('#agent-drafts button', '审核'));
  await s.waitFor(() => document.querySelector('#agent-draft .agent-proposal'), { what: 'the proposal' });
  assert.match(await s.execute(() => document.querySelector('#agent-draft .agent-proposal').textContent), /tbe2e/);
  assert.ok(await clickText('#agent-draft .agent-proposal button', '采纳'));
  await s.waitFor(() => !document.querySelector('#agent-draft .agent-proposal') && /修订 2/.test(document.querySelector('#agent-draft h3').textContent),
    { what: 'the proposal applied' });
  assert.ok(await clickText('#agent-draft .agent-items button', '接受'));
  await s.waitFor(() => document.querySelector('#agent-draft .agent-items td.decision.accepted'), { what: 'the item accepted' });

  assert.ok(await clickText('#agent-draft .agent-draft-bar button', '校验'));
  const validation = await s.waitFor(() => { const v = document.querySelector('#agent-draft .agent-validation'); return v && v.textContent; }, { what: 'the validation' });
  assert.match(validation, /^可以提交/, validation);
  assert.ok(await clickText('#agent-draft .agent-draft-bar button', '提交前检查'));
  const precheck = await s.waitFor(() => { const v = document.querySelector('#agent-draft .agent-precheck'); return v && v.textContent; }, { what: 'the precheck' });
  // The precheck holds rule and correction items against their libraries; a terms draft's items
  // are not among them, so it reads none, and says so rather than that nothing conflicts.
  assert.match(precheck, /已检查 0 项,未指定库 0 项/, precheck);
  assert.match(precheck, /术语草稿的条目不做此检查/, precheck);
  assert.doesNotMatch(precheck, /没有冲突/, precheck);

  assert.ok(await clickText('#agent-draft .agent-draft-bar button', '准备提交'));
  await s.waitFor(() => document.querySelector('#agent-draft .agent-plan'), { what: 'the commit plan' });
  assert.match(await s.execute(() => document.querySelector('#agent-draft .agent-plan').textContent), /库 「专利术语」,1 项/);
  assert.ok(await clickText('#agent-draft .agent-plan button', '申请审批'));
  await s.waitFor(() => document.querySelector('#agent-draft .agent-plan .agent-approve'), { what: 'the approval' });
  // The translator reaches the decision by scrolling the drafts column: the column ends inside
  // the window however long the draft, and the message box stays in sight beside it. The draft
  // is made as long as a real list of candidates (its row repeated stands for twelve more).
  await s.execute(() => {
    const table = document.querySelector('#agent-draft .agent-items');
    for (let i = 0; i < 12; i++) table.appendChild(table.rows[1].cloneNode(true));
  });
  const reach = await s.execute(() => {
    const right = document.querySelector('.agent-right');
    const button = document.querySelector('#agent-draft .agent-plan .agent-approve');
    right.scrollTop += button.getBoundingClientRect().bottom - right.getBoundingClientRect().bottom + 4;
    const r = right.getBoundingClientRect();
    const b = button.getBoundingClientRect();
    const send = document.getElementById('agent-send').getBoundingClientRect();
    return { window: window.innerHeight, column: [r.top, r.bottom], button: [b.top, b.bottom], send: send.bottom };
  });
  assert.ok(reach.column[1] <= reach.window + 1, JSON.stringify(reach));
  assert.ok(reach.button[0] >= reach.column[0] && reach.button[1] <= reach.column[1] + 1, JSON.stringify(reach));
  assert.ok(reach.send <= reach.window + 1, JSON.stringify(reach));
  await shot('draft-approval');
  // Clicked as the translator does, in the scrolled column: the web view's driver refuses a click
  // on a button inside a scrolled column as not interactable, though it is in sight.
  assert.ok(await clickText('#agent-draft .agent-plan button', '批准并提交'));
  const done = await s.waitFor(() => { const m = document.querySelector('#agent-draft .agent-plan .msg.ok'); return m && m.textContent; }, { what: 'the commit' });
  assert.match(done, /^已提交,操作 /, done);
  assert.match(await s.execute(() => document.querySelector('#agent-draft .agent-plan').textContent), /1 项\(已提交\)/);
  const receipt = await s.waitFor(() => { const r = document.querySelector('#agent-draft .agent-receipts table tr:nth-child(2)'); return r && r.textContent; }, { what: 'the receipt' });
  assert.match(receipt, /「专利术语」/);
  assert.ok(receipt.includes(done.replace('已提交,操作 ', '')), receipt);
  await shot('draft-committed');

  // The termbase on disk holds the new term beside its own.
  const tb = JSON.parse(readFileSync(tbPath, 'utf8'));
  const pairs = tb.terms.map((t) => [t.source, t.target]);
  assert.deepEqual(pairs.filter(([src]) => src === 'substrate'), [['substrate', '衬底']], JSON.stringify(tb));
  assert.ok(pairs.some(([src, tgt]) => src === 'claim' && tgt === '权利要求'), JSON.stringify(tb));
});

test('the switch shows the agent on, and a file attached in the page reaches the run as its sealed upload copy', { skip: missing || false }, async () => {
  assert.equal(await s.execute(() => document.getElementById('agent-enabled').checked), true);
  assert.match(await s.execute(() => document.getElementById('agent-switch-text').textContent), /重启灵沃/);

  await newConversation('附件');
  const sheet = join(home, 'glossary.csv');
  writeFileSync(sheet, 'source,target\nsubstrate,衬底\n');
  await s.invoke('plugin:automation|answer_dialog', { path: sheet });
  await s.click('#agent-attach');
  await s.waitFor(() => {
    const a = document.querySelector('#agent-attachments .agent-attachment');
    return a && a.querySelector('.name').textContent === 'glossary.csv' && /已密封/.test(a.textContent);
  }, { what: 'the attached file card' });
  // A translation memory a CAT tool wrote is a dataset as well: the page takes it as it is.
  const tmx = realworld && join(realworld, 'XuanZang.tmx');
  const withTmx = tmx && existsSync(tmx);
  if (withTmx) {
    await s.invoke('plugin:automation|answer_dialog', { path: tmx });
    await s.click('#agent-attach');
    await s.waitFor(() => {
      const a = [...document.querySelectorAll('#agent-attachments .agent-attachment')].find((x) => x.querySelector('.name').textContent === 'XuanZang.tmx');
      return a && /已密封/.test(a.textContent) && !document.querySelector('#agent-attach-msg').textContent;
    }, { what: 'the attached TMX card' });
  }
  const before = runCreations().length;
  await s.execute(() => { document.getElementById('agent-text').value = '看看这张表'; });
  await s.click('#agent-send');
  await s.waitFor(() => document.querySelectorAll('#agent-attachments .agent-attachment').length === 0, { what: 'the attachment sent' });
  // The run is told where the copy lies in the thread's uploads, not the host path.
  const deadline = Date.now() + 30000;
  let body = '';
  while (Date.now() < deadline) {
    const runs = runCreations();
    if (runs.length > before) { body = JSON.stringify(runs[runs.length - 1]); break; }
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(body.includes('glossary.csv'), body);
  if (withTmx) assert.ok(body.includes('XuanZang.tmx'), body);
  assert.ok(body.includes('/mnt/user-data/uploads/'), body);
  assert.ok(!body.includes(sheet), body);
  await shot('attached');
});

test('the batch left alone runs out of time: the program refuses its items and the card says so', { skip: missing || false, timeout: 120000 }, async () => {
  assert.ok(expiring && expiring.batchId, 'the first batch was raised');
  await s.execute(() => {
    const li = [...document.querySelectorAll('#agent-conversations li')].find((x) => x.textContent.includes('过期的请求'));
    li.click();
  });
  await s.waitFor(() => document.getElementById('agent-title').textContent === '过期的请求', { what: 'the first conversation' });
  // The card counts down on the page clock; past the deadline the page reads the batch again and
  // the program, on that read, records the expiry.
  await s.waitFor(() => {
    const c = document.querySelector('#agent-permissions .agent-permission');
    return c && c.querySelector('.agent-countdown').textContent === '已过期' && !c.querySelector('.agent-decide') &&
      c.querySelector('.decision.reject');
  }, { what: 'the batch to expire', timeout: 100000 });
  const conversationId = await s.execute(() => document.querySelector('#agent-conversations li.active').dataset.id);
  const batches = await s.invoke('pet_list_permission_batches', { conversationId });
  const b = batches.value.find((x) => x.batchId === expiring.batchId);
  // Refused by its expiry, the batch is ready to be resumed with that refusal; the program's own
  // pass may have resumed it already (on a loaded machine the page's read comes later), which is
  // the same refusal further on its road.
  assert.ok(['READY', 'CLAIMED', 'RESUMED'].includes(b.state), JSON.stringify(b));
  assert.deepEqual(b.items.map((i) => i.decision), [{ type: 'reject', message: 'PERMISSION_EXPIRED' }]);
  // A decision now is refused by the page without reaching the program.
  assert.ok(!runCreations().some((r) => JSON.stringify(r).includes('"approve"') && JSON.stringify(r).includes('tcA')));
  await shot('expired');
});
