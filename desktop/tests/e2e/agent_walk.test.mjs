// The companion agent's roads a translator walks next, through the real programs (`app`, its
// connector worker, its MCP endpoint and the `kestrum-sidecar` beside it); only the maker's cloud
// and its model are faked on 127.0.0.1. A sheet of term pairs and a bilingual file become a terms
// draft whose items and proposals the translator partly approves and partly refuses; an outside
// MCP client meets the program's endpoint with and without its token; and a permission card left
// waiting when the program closes is met again when it starts.
// Needs: LINVO_APP (the test skips without it); the outside client also needs the MCP SDK of
// desktop/tests/mcp_client (scripts/setup installs it).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { fakeCloud, signIn } from './fake_cloud.mjs';
import { makeHome, realSidecarEnv, removeHome } from './home.mjs';
import { textOf, allText, toolMessages, lastToolName, answerOf, field, intakeToken, uploadPath, callCount, draftMade } from './chat_request.mjs';
import { INTAKE_ROOT } from './rule_road.mjs';
import { startWindow, stopWindow, programPid, connectorPid, processEnded, until, clickByText, snapshot } from './steps.mjs';
import { modelReplies, scriptedModel } from './model_stream.mjs';
import * as page from './agent_page.mjs';
import { xlsx } from './xlsx.mjs';

const app = process.env.LINVO_APP;
const out = process.env.LINVO_E2E_OUT || join(tmpdir(), 'linvo-e2e-artifacts');
const missing = !app ? 'LINVO_APP is not set' : '';
const sdkDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'mcp_client', 'node_modules', '@modelcontextprotocol', 'sdk');
const noSdk = existsSync(join(sdkDir, 'package.json')) ? '' : 'the MCP SDK client is not installed (scripts/setup installs it)';

let win = null;
let home;
let cloud;
let dataDir;
let programEnv;
const logs = [];
const s = () => win.s;

// ---- the model: each request is answered by the first step of the script that takes it ----

const replies = modelReplies('walk');
const reply = replies.stream;
const modelRequests = [];
let modelScript = [];

const answerModel = scriptedModel(replies, { title: () => '走查', script: () => modelScript, requests: modelRequests });

let callSeq = 0;
const call = (name, args) => ({ id: 'call_w' + (++callSeq), name, args });

// ---- the translator's files ----

// A bilingual file of the client's earlier work: English sources with their Chinese translations.
function tmx(units) {
  const esc = (t) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;');
  return '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header creationtool="walk" creationtoolversion="1" datatype="plaintext" '
    + 'segtype="sentence" adminlang="en-US" srclang="en-US" o-tmf="none"/><body>\n'
    + units.map(([src, tgt]) => `<tu><tuv xml:lang="en-US"><seg>${esc(src)}</seg></tuv><tuv xml:lang="zh-CN"><seg>${esc(tgt)}</seg></tuv></tu>\n`).join('')
    + '</body></tmx>\n';
}

// ---- the page ----

async function startProgram() {
  win = await startWindow(app, programEnv);
}

async function stopProgram() {
  if (win) await stopWindow(win, logs);
  win = null;
}

const openAgentPage = () => page.openAgentPage(s());
const sendText = (text) => page.sendText(s(), text);
const waitForAnswer = (text, what, timeout) => page.waitForAnswer(s(), text, what, timeout);
const newConversation = (title) => page.newConversation(s(), title);
const decideCard = (all) => page.decideCard(s(), all);

// The model's steps of a turn marked `mark` that asks to run `command` and, once the tool has
// answered, says `said`.
const commandTurn = (mark, description, command, said) => [
  { takes: (b) => allText(b).includes(mark) && toolMessages(b).length === 0,
    answer: (res) => reply(res, { toolCalls: [call('bash', { description, command })] }) },
  { takes: (b) => allText(b).includes(mark) && lastToolName(b) === 'bash', answer: (res) => reply(res, { pieces: [said] }) },
];

// Sends `text` in a new conversation `title` and waits for the permission card its turn raises;
// answers the conversation's id.
async function askForCard(title, text) {
  await newConversation(title);
  const conversation = await s().execute(() => document.querySelector('#agent-conversations li.active').dataset.id);
  await sendText(text);
  await s().waitFor(() => document.querySelector('#agent-permissions .agent-permission .agent-decide'), { what: 'the permission card', timeout: 90000 });
  return conversation;
}

before(async () => {
  if (missing) return;
  cloud = await fakeCloud(answerModel);
  mkdirSync(out, { recursive: true });
  home = makeHome('linvo-agent-walk-', ['data', 'config', 'cache', 'state']);
  dataDir = join(home, 'data', 'com.linvo.translation');
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ state: { petAgentEnabled: true } }));
  programEnv = realSidecarEnv(home, cloud.url);
  await startProgram();
  await signIn(s());
  await openAgentPage();
});

after(async () => {
  await stopProgram();
  if (home) writeFileSync(join(out, 'agent-walk-program.log'), logs.join('\n=== restart ===\n'));
  writeFileSync(join(out, 'agent-walk-model-requests.json'), JSON.stringify(modelRequests, null, 1));
  if (cloud) cloud.server.close();
  if (!process.env.LINVO_E2E_KEEP) removeHome(home);
});

// ---- a sheet and a bilingual file become a terms draft, partly approved ----

const SHEET = [['source', 'target'], ['substrate', '衬底'], ['wafer', '晶圆'], ['etch', '刻蚀']];
const UNITS = [['The substrate is cleaned.', '清洗衬底。'], ['Each wafer is etched.', '每片晶圆均被刻蚀。']];

// The agent's turn on the two attached files, ending in `proposals` (each makes one patch from
// `keyOf(source)`, the key of the item of that source) and the answer `said`.
const SAID = '术语草稿已生成,有两条修改提议,请审核。';
const PROPOSALS = [
  () => ({ ops: [{ op: 'assign_library', library_id: 'tbwalk' }] }),
  (keyOf) => ({ ops: [{ op: 'edit_item', item_key: keyOf('wafer'), target: '硅片' }] }),
];
function datasetScript(marker, { proposals = PROPOSALS, said = SAID } = {}) {
  const mine = (b) => allText(b).includes(marker);
  const last = (b, name, n) => mine(b) && lastToolName(b) === name && callCount(b, name) === n;
  const dir = (b) => `${INTAKE_ROOT}/${intakeToken(b)}`;
  const put = (b, name, rows) => `printf '%s\\n' '${rows.map((r) => JSON.stringify(r)).join("' '")}' > ${dir(b)}/${name}.tmp && mv ${dir(b)}/${name}.tmp ${dir(b)}/${name}`;
  const ingest = (b, kind, file, label) => call('linvo-cat_dataset_ingest', { kind, intake_path: `${intakeToken(b)}/${file}`, source_label: label });
  const keyOf = (b, src) => {
    const page = JSON.parse(answerOf(b, 'linvo-cat_draft_snapshot'));
    return page.items.find((it) => it.source === src).itemKey;
  };
  return [
    // Reads the bilingual file (a read passes by itself in a full-access conversation).
    { takes: (b) => mine(b) && toolMessages(b).length === 0,
      answer: (res, b) => reply(res, { pieces: ['先读双语文件。'], toolCalls: [call('read_file', { description: '读取双语文件', path: uploadPath(b, 'history.tmx') })] }) },
    // Writes the units it read and the sheet's pairs as the intake's JSON lines: a write, which
    // waits for the translator.
    { takes: (b) => last(b, 'read_file', 1),
      answer: (res, b) => {
        const read = answerOf(b, 'read_file');
        const units = [...read.matchAll(/<seg>([^<]*)<\/seg><\/tuv><tuv xml:lang="zh-CN"><seg>([^<]*)<\/seg>/g)].map((m) => ({ src: m[1], tgt: m[2] }));
        const terms = SHEET.slice(1).map(([src, tgt]) => ({ term_src: src, term_tgt: tgt, origins: ['imported'] }));
        return reply(res, { toolCalls: [call('bash', { description: '写入归一行',
          command: `mkdir -p ${dir(b)} && ${put(b, 'units.ready.jsonl', units)} && ${put(b, 'terms.ready.jsonl', terms)}` })] });
      } },
    { takes: (b) => last(b, 'bash', 1), answer: (res, b) => reply(res, { toolCalls: [ingest(b, 'bilingual_units', 'units.ready.jsonl', 'history.tmx')] }) },
    { takes: (b) => last(b, 'linvo-cat_dataset_ingest', 1), answer: (res, b) => reply(res, { toolCalls: [ingest(b, 'term_candidates', 'terms.ready.jsonl', 'terms.xlsx')] }) },
    { takes: (b) => last(b, 'linvo-cat_dataset_ingest', 2),
      answer: (res, b) => reply(res, { toolCalls: [call('linvo-cat_draft_create', { kind: 'terms', source_artifact_id: field(answerOf(b, 'linvo-cat_dataset_ingest'), 'artifactId') })] }) },
    { takes: (b) => last(b, 'linvo-cat_draft_create', 1),
      answer: (res, b) => reply(res, { toolCalls: [call('linvo-cat_draft_snapshot', { draft_id: draftMade(b).id })] }) },
    // The proposals, one call each.
    ...proposals.map((patch, i) => ({ takes: (b) => (i === 0 ? last(b, 'linvo-cat_draft_snapshot', 1) : last(b, 'linvo-cat_draft_propose_patch', i)),
      answer: (res, b) => reply(res, { toolCalls: [call('linvo-cat_draft_propose_patch', { draft_id: draftMade(b).id, expected_revision: draftMade(b).revision,
        patch: patch((src) => keyOf(b, src)) })] }) })),
    { takes: (b) => last(b, 'linvo-cat_draft_propose_patch', proposals.length), answer: (res) => reply(res, { pieces: [said] }) },
  ];
}

// The translator attaches the sheet and the bilingual file to the next message.
async function attachFiles() {
  const sheet = join(home, 'terms.xlsx');
  writeFileSync(sheet, xlsx(SHEET));
  const bilingual = join(home, 'history.tmx');
  writeFileSync(bilingual, tmx(UNITS));
  for (const [i, f] of [sheet, bilingual].entries()) {
    await s().invoke('plugin:automation|answer_dialog', { path: f });
    await s().click('#agent-attach');
    await s().waitFor((n) => document.querySelectorAll('#agent-attachments .agent-attachment').length === n
      && [...document.querySelectorAll('#agent-attachments .agent-attachment')].every((a) => /已密封/.test(a.textContent)), { what: 'the attached file ' + f, timeout: 30000 }, i + 1);
  }
}

// The dataset turn as the translator starts it: a new full-access conversation `title`, the two
// files attached and `text` sent; the write of the intake is approved, and the turn ends on `said`.
async function datasetTurn(title, text, said) {
  await newConversation(title);
  await s().click('#agent-full-access');
  await s().waitFor(() => document.getElementById('agent-full-access').checked, { what: 'full access on' });
  await attachFiles();
  await sendText(text);
  await decideCard('全部批准');
  await waitForAnswer(said, 'the dataset turn of ' + title, 180000);
}

// Opens the conversation's draft for review and waits for its three items and `proposals`.
const openDraft = (proposals) => page.openDraft(s(), 3, proposals);
const itemRowOf = (src) => page.itemRowOf(s(), src);

test('a sheet of term pairs and a bilingual file become a terms draft; what the translator approves, and only that, reaches the termbase', { skip: missing || false, timeout: 300000 }, async () => {
  const tbDir = join(dataDir, 'assets', 'termbases');
  mkdirSync(tbDir, { recursive: true });
  const tbPath = join(tbDir, 'tbwalk.json');
  writeFileSync(tbPath, JSON.stringify({ id: 'tbwalk', name: '半导体术语', terms: [{ source: 'claim', target: '权利要求' }] }));
  const MARK = '把这两份资料整理成术语';
  modelScript = datasetScript(MARK);

  await datasetTurn('资料整理', MARK, SAID);
  const done = modelRequests.filter((r) => allText(r).includes(MARK) && lastToolName(r) === 'linvo-cat_draft_propose_patch').pop();
  for (const t of toolMessages(done)) assert.doesNotMatch(textOf(t), /"ok":\s*false|PARAM_INVALID|INGEST_/, textOf(t));

  // What the agent took in, as the translator checks it: each file by its name, kind and size,
  // and the units' rows as they were read.
  await s().click('#agent-materials-refresh');
  const cards = await s().waitFor(() => { const c = [...document.querySelectorAll('#agent-intake tr.agent-intake-card')]; return c.length === 2 && c.map((r) => r.textContent); },
    { what: 'the two intake cards' });
  assert.ok(cards.some((c) => /history\.tmx/.test(c) && /双语句对/.test(c) && /2 行/.test(c)), JSON.stringify(cards));
  assert.ok(cards.some((c) => /terms\.xlsx/.test(c) && /术语候选/.test(c) && /3 行/.test(c)), JSON.stringify(cards));
  await s().execute(() => [...document.querySelectorAll('#agent-intake tr.agent-intake-card')].find((r) => /history\.tmx/.test(r.textContent)).querySelector('.agent-preview').click());
  const preview = await s().waitFor(() => { const r = document.querySelector('#agent-intake tr.agent-preview-rows'); return r && r.textContent; }, { what: 'the units preview' });
  for (const [src, tgt] of UNITS) assert.ok(preview.includes(src) && preview.includes(tgt), preview);

  await openDraft(2);
  const proposals = await s().execute(() => [...document.querySelectorAll('#agent-draft .agent-proposal')].map((p) => p.textContent));
  assert.match(proposals.join('\n'), /半导体术语/, 'the proposal names the termbase by its name');
  assert.match(proposals.join('\n'), /修改条目「wafer」:译文改为「硅片」/, 'the proposal names the term it would change');

  // The termbase is taken; the agent's own wording of "wafer" is refused.
  const byText = (t) => s().execute((x) => [...document.querySelectorAll('#agent-draft .agent-proposal')].findIndex((p) => p.textContent.includes(x)), t);
  let at = await byText('硅片');
  await s().execute((i) => [...document.querySelectorAll('#agent-draft .agent-proposal')][i].querySelectorAll('button')[1].click(), at);
  await s().waitFor(() => document.querySelectorAll('#agent-draft .agent-proposal').length === 1, { what: 'the refused proposal gone' });
  at = await byText('半导体术语');
  assert.equal(at, 0);
  assert.ok(await clickByText(s(), '#agent-draft .agent-proposal button', '采纳'));
  await s().waitFor(() => !document.querySelector('#agent-draft .agent-proposal'), { what: 'the proposal applied' });
  assert.match((await itemRowOf('wafer')).text, /晶圆/);
  assert.doesNotMatch((await itemRowOf('wafer')).text, /硅片/, 'a refused proposal changes nothing');

  // The translator words one term their own way.
  await s().execute(() => { window.prompt = () => '基板'; });
  const sub = await itemRowOf('substrate');
  await s().execute((k) => [...document.querySelectorAll(`#agent-draft .agent-items tr[data-item="${k}"] button`)].find((b) => b.textContent === '改译文').click(), sub.key);
  await s().waitFor(() => { const r = [...document.querySelectorAll('#agent-draft .agent-items tr')].find((x) => x.firstChild.textContent === 'substrate'); return r && /基板/.test(r.textContent); },
    { what: 'the edited term' });

  // Two terms accepted, one refused.
  for (const [src, label] of [['substrate', '接受'], ['wafer', '接受'], ['etch', '拒绝']]) {
    const { key } = await itemRowOf(src);
    await s().execute((k, l) => [...document.querySelectorAll(`#agent-draft .agent-items tr[data-item="${k}"] button`)].find((b) => b.textContent === l).click(), key, label);
    await s().waitFor((k, want) => { const r = document.querySelector(`#agent-draft .agent-items tr[data-item="${k}"] td.decision`); return r && r.classList.contains(want); },
      { what: `${src} ${label}` }, key, label === '接受' ? 'accepted' : 'rejected');
  }
  assert.ok(await clickByText(s(), '#agent-draft .agent-draft-bar button', '校验'));
  const validation = await s().waitFor(() => { const v = document.querySelector('#agent-draft .agent-validation'); return v && v.textContent; }, { what: 'the validation' });
  assert.match(validation, /^可以提交/, validation);
  assert.match(validation, /共 3 项:接受 2,待定 0,拒绝 1/, validation);
  // A commit prepared can be withdrawn before anything is written: the draft is open again and
  // the termbase as it was.
  const before = readFileSync(tbPath, 'utf8');
  assert.ok(await clickByText(s(), '#agent-draft .agent-draft-bar button', '准备提交'));
  await s().waitFor(() => document.querySelector('#agent-draft .agent-plan'), { what: 'the first commit plan' });
  assert.ok(await clickByText(s(), '#agent-draft .agent-draft-bar button', '撤回提交'));
  await s().waitFor(() => /^草稿 · [^·]+ · /.test(document.querySelector('#agent-draft h3').textContent) && !document.querySelector('#agent-draft .agent-plan')
    && [...document.querySelectorAll('#agent-draft .agent-items button')].some((b) => b.textContent === '待定' && !b.disabled), { what: 'the commit withdrawn' })
    .catch(async (e) => { throw new Error(e.message + ' / ' + await s().execute(() => document.getElementById('agent-draft').textContent)); });
  assert.equal(readFileSync(tbPath, 'utf8'), before, 'a withdrawn commit writes nothing');
  assert.ok(await clickByText(s(), '#agent-draft .agent-draft-bar button', '准备提交'));
  const plan = await s().waitFor(() => { const p = document.querySelector('#agent-draft .agent-plan'); return p && p.textContent; }, { what: 'the commit plan' });
  assert.match(plan, /「半导体术语」,2 项/, plan);
  assert.ok(await clickByText(s(), '#agent-draft .agent-plan button', '申请审批'));
  await s().waitFor(() => document.querySelector('#agent-draft .agent-plan .agent-approve'), { what: 'the approval' });
  await s().click('#agent-draft .agent-plan .agent-approve');
  const committed = await s().waitFor(() => { const m = document.querySelector('#agent-draft .agent-plan .msg.ok'); return m && m.textContent; }, { what: 'the commit', timeout: 30000 });
  assert.match(committed, /^已提交,操作 /, committed);
  const receipt = await s().waitFor(() => { const r = document.querySelector('#agent-draft .agent-receipts table tr:nth-child(2)'); return r && r.textContent; }, { what: 'the receipt' });
  assert.match(receipt, /「半导体术语」/, receipt);
  assert.match(receipt, /新增 2,更新 0,未变 0/, receipt);
  await snapshot(s(), 'agent-walk-dataset-committed');

  const pairs = JSON.parse(readFileSync(tbPath, 'utf8')).terms.map((t) => [t.source, t.target]).sort();
  assert.deepEqual(pairs, [['claim', '权利要求'], ['substrate', '基板'], ['wafer', '晶圆']]);
  // A committed draft takes no more decisions.
  const closed = await s().execute(() => [...document.querySelectorAll('#agent-draft .agent-items button')].filter((b) => b.textContent === '接受' && !b.disabled).length);
  assert.equal(closed, 0);
});

// ---- an outside MCP client on the program's endpoint ----

// The endpoint serves the sidecar the program started, whose token travels only in the hand-off:
// the configuration the sidecar wrote names the endpoint but keeps the token out of the file. A
// client that shows no token, another one, or the file's placeholder is refused in words before
// anything runs, and the agent's own turns go on.
test('an outside MCP client without the program\'s token is refused in words, and the agent\'s turns go on', { skip: missing || noSdk || false, timeout: 180000 }, async () => {
  const { Client } = await import(pathToFileURL(join(sdkDir, 'dist', 'esm', 'client', 'index.js')).href);
  const { StreamableHTTPClientTransport } = await import(pathToFileURL(join(sdkDir, 'dist', 'esm', 'client', 'streamableHttp.js')).href);
  const cfg = JSON.parse(readFileSync(join(home, 'state', 'extensions_config.json'), 'utf8')).mcpServers['linvo-cat'];
  assert.match(cfg.url, /^http:\/\/127\.0\.0\.1:\d+\/mcp$/);
  const written = cfg.headers.Authorization;
  assert.doesNotMatch(written, /^Bearer [0-9a-f]{32}$/, 'the token is not written to the state folder');
  const connect = async (headers) => {
    const transport = new StreamableHTTPClientTransport(new URL(cfg.url), { requestInit: { headers } });
    const client = new Client({ name: 'walk-client', version: '0.0.1' });
    await client.connect(transport);
    return { client, transport };
  };
  for (const headers of [{}, { Authorization: 'Bearer 0123456789abcdef0123456789abcdef' }, { Authorization: written },
    { Authorization: 'Bearer 0123456789abcdef0123456789abcdef', 'x-linvo-execution-token': 'a-guess' }]) {
    await assert.rejects(connect(headers), (e) => e.code === 401 && /invalid bearer token/.test(e.message), JSON.stringify(headers));
  }
  // The refused clients left the program's agent as it was.
  modelScript = [{ takes: (b) => allText(b).includes('你好'), answer: (res) => reply(res, { pieces: ['你好,我在。'] }) }];
  await newConversation('外部客户端之后');
  await sendText('你好');
  await waitForAnswer('你好,我在。', 'a turn after the outside clients');
});

// ---- a permission card left waiting across the program's close and start ----

// The translator closes the program while a card waits: the interrupted run keeps its card and
// its checkpoint, the started program offers the card again with the time it has left, and the
// decision taken then resumes the run in the new sidecar.
test('a permission card left waiting when the program closes is offered again after it starts, and its approval resumes the turn', { skip: missing || false, timeout: 300000 }, async (t) => {
  const MARK = '写一个说明文件';
  // The next turn's request carries this one's history too: it is told apart first.
  modelScript = [
    { takes: (b) => allText(b).includes('重新开始之后'), answer: (res) => reply(res, { pieces: ['重新开始后照常回答。'] }) },
    ...commandTurn(MARK, '写说明文件', 'echo 说明 > /mnt/user-data/outputs/readme.txt', '已写好。'),
  ];
  const conversation = await askForCard('关窗时的批准', MARK);
  const listed = await s().invoke('pet_list_permission_batches', { conversationId: conversation });
  const [batch] = Array.isArray(listed) ? listed : listed.value;

  const pid = programPid(win.driver, app);
  const sidecar = Number(readFileSync(join(home, 'state', 'linvo-sidecar.lock'), 'utf8').trim());
  await s().execute(() => { setTimeout(() => window.close(), 0); }).catch(() => {});
  await until(() => processEnded(pid), 'the program to end', 60000);
  await until(() => processEnded(sidecar), 'the sidecar to end', 60000);
  await stopProgram();

  await startProgram();
  await openAgentPage();
  // The runtime's status and the conversation list are two calls: the list may come after.
  await page.selectConversation(s(), conversation);
  await s().waitFor(() => document.getElementById('agent-title').textContent === '关窗时的批准', { what: 'the conversation again' });
  await snapshot(s(), 'agent-walk-card-after-restart');
  // The card's deadline is the program's own 90 seconds: a machine that took nearly all of it to
  // close and start again shows the expiry road, which the next case walks, not this one.
  if (Date.now() > batch.expiresAt - 15000) {
    t.skip(`the restart took until ${Math.round((batch.expiresAt - Date.now()) / 1000)} s before the card's deadline`);
    return;
  }
  await decideCard('全部批准');
  const log = await waitForAnswer('已写好。', 'the approved turn after the start', 120000).catch(async (e) => {
    const page = await s().execute(() => ({ log: document.getElementById('agent-log').textContent, cards: document.getElementById('agent-permissions').textContent,
      status: document.getElementById('agent-status').textContent }));
    const batches = await s().invoke('pet_list_permission_batches', { conversationId: conversation }).catch((x) => String(x));
    throw new Error(e.message + '\n' + JSON.stringify({ page, batches }, null, 1));
  });
  assert.doesNotMatch(log, /失败|STALE|EPOCH/, log);
  assert.equal(await s().execute(() => !!document.querySelector('#agent-permissions .agent-permission .agent-decide')), false, 'the card left with its decision');

  await sendText('重新开始之后');
  await waitForAnswer('重新开始后照常回答。', 'the turn after the start', 120000);
});

// The translator closes the program while a card waits and comes back after its time ran out:
// the card is not offered again, the run goes back to the model with the timeout as its tool's
// answer and the turn ends, and the next turn is answered.
test('a permission card whose time runs out while the program is closed is refused on its return, and the turn goes on to its answer', { skip: missing || false, timeout: 400000 }, async () => {
  const MARK = '午休前写个文件';
  const NEXT = '午休回来';
  modelScript = [
    { takes: (b) => allText(b).includes(NEXT), answer: (res) => reply(res, { pieces: ['回来后照常回答。'] }) },
    ...commandTurn(MARK, '写午休文件', 'echo 午休 > /mnt/user-data/outputs/lunch.txt', '好的,没有写。'),
  ];
  const conversation = await askForCard('午休', MARK);
  const listed = await s().invoke('pet_list_permission_batches', { conversationId: conversation });
  const [batch] = Array.isArray(listed) ? listed : listed.value;
  const pid = programPid(win.driver, app);
  await s().execute(() => { setTimeout(() => window.close(), 0); }).catch(() => {});
  await until(() => processEnded(pid), 'the program to end', 60000);
  await stopProgram();
  // The program's own deadline for the card passes while it is closed.
  await until(() => Date.now() > batch.expiresAt + 1000, 'the card\'s deadline', 120000);

  await startProgram();
  await openAgentPage();
  // The runtime's status and the conversation list are two calls: the list may come after.
  await page.selectConversation(s(), conversation);
  await s().waitFor(() => document.getElementById('agent-title').textContent === '午休', { what: 'the conversation again' });
  const log = await waitForAnswer('本轮结束', 'the expired turn ended', 120000);
  assert.equal(await s().execute(() => !!document.querySelector('#agent-permissions .agent-permission .agent-decide')), false, 'no live card after its deadline');
  // The run went back to the model with the expiry as its tool's answer, told as a timeout.
  const resumed = modelRequests.filter((r) => allText(r).includes(MARK) && lastToolName(r) === 'bash');
  assert.equal(resumed.length, 1);
  assert.match(textOf(toolMessages(resumed[0]).pop()), /等待用户批准超时/);
  assert.match(log, /好的,没有写。/, log);
  await snapshot(s(), 'agent-walk-expired-after-restart');

  await sendText(NEXT);
  await waitForAnswer('回来后照常回答。', 'the turn after the return', 120000);
});

// The translator refuses a command and says why: the model reads the reason with the refusal.
test('a command refused with the translator\'s reason reaches the model with that reason', { skip: missing || false, timeout: 180000 }, async () => {
  const MARK = '清理输出目录';
  const WHY = '输出目录里还有客户的文件';
  modelScript = commandTurn(MARK, '清空输出目录', 'rm -rf /mnt/user-data/outputs/*', '明白,不清理了。');
  await askForCard('带理由的拒绝', MARK);
  await s().execute(() => document.querySelector('#agent-permissions .agent-permission input[type=radio][value=reject]').click());
  await s().waitFor(() => !document.querySelector('#agent-permissions .agent-reject-reason').hidden, { what: 'the reason field' });
  await s().type('#agent-permissions .agent-reject-reason', WHY);
  await s().execute(() => document.querySelector('#agent-permissions .agent-decide').click());
  await waitForAnswer('明白,不清理了。', 'the answer after the refusal');
  const after = modelRequests.filter((r) => allText(r).includes(MARK) && lastToolName(r) === 'bash');
  assert.equal(after.length, 1);
  assert.match(textOf(toolMessages(after[0]).pop()), new RegExp(WHY));
});

// ---- a child of the program dying while the translator works ----

// The sidecar dies while a card waits: the page says the assistant stopped, the card's decision
// starts it again, and the run resumes from its checkpoint to its answer.
test('a sidecar that dies while a card waits is started again by the decision, and the approved run answers', { skip: missing || false, timeout: 300000 }, async () => {
  const MARK = '写个备忘';
  modelScript = commandTurn(MARK, '写备忘', 'echo 备忘 > /mnt/user-data/outputs/memo.txt', '备忘写好了。');
  await askForCard('等待时崩溃', MARK);
  const lock = join(home, 'state', 'linvo-sidecar.lock');
  const sidecar = Number(readFileSync(lock, 'utf8').trim());
  process.kill(sidecar, 'SIGKILL');
  await until(() => processEnded(sidecar), 'the sidecar to end');
  await s().waitFor(() => document.getElementById('agent-status').textContent.includes('助手意外停止'), { what: 'the stop in the status line', timeout: 30000 })
    .catch(async (e) => { throw new Error(e.message + ' / status: ' + await s().execute(() => document.getElementById('agent-status').textContent)); });
  await decideCard('全部批准');
  const log = await waitForAnswer('备忘写好了。', 'the approved run after the crash', 120000);
  assert.doesNotMatch(log, /STALE|EPOCH|失败/, log);
  assert.notEqual(Number(readFileSync(lock, 'utf8').trim()), sidecar, 'a new sidecar runs');
});

// The connector worker dies in the middle of a model call: the turn ends saying why, and the
// next turn starts it again and is answered.
test('a connector worker that dies mid-call ends the turn in words, and the next turn starts it again', { skip: missing || false, timeout: 240000 }, async () => {
  // Killed in the middle of a model call first: the turn ends, and says why in words.
  let hold = null;
  modelScript = [
    { takes: (b) => allText(b).includes('连接器之后'), answer: (res) => reply(res, { pieces: ['连接器重启后照常回答。'] }) },
    { takes: (b) => allText(b).includes('说到一半'), answer: (res) => reply(res, { pieces: ['前半句,', '后半句。'], gate: (i) => (i === 1 ? new Promise((r) => { hold = r; }) : undefined) }) },
  ];
  await newConversation('连接器');
  await sendText('说到一半');
  await s().waitFor(() => document.getElementById('agent-log').textContent.includes('前半句,'), { what: 'the first piece', timeout: 60000 });
  const worker = connectorPid(win.driver, app);
  assert.ok(worker > 0, 'the connector worker is found');
  process.kill(worker, 'SIGKILL');
  await until(() => processEnded(worker), 'the worker to end');
  const cut = await waitForAnswer('本轮结束', 'the cut turn', 120000);
  if (hold) hold();
  const ending = cut.slice(cut.lastIndexOf('本轮结束'));
  assert.match(ending, /^本轮结束:失败:[\u4e00-\u9fff]/, ending);
  await sendText('连接器之后');
  await waitForAnswer('连接器重启后照常回答。', 'the turn after the worker died', 120000);
  const again = connectorPid(win.driver, app);
  assert.ok(again > 0 && again !== worker, 'a new worker runs');
});

// ---- one draft into two termbases ----

// The agent assigns the terms to two termbases: the commit is prepared as one plan per termbase,
// each approved on its own, and each termbase receives its own terms only.
test('a draft whose terms go to two termbases is committed plan by plan, each termbase with its own terms', { skip: missing || false, timeout: 300000 }, async () => {
  const tbDir = join(dataDir, 'assets', 'termbases');
  mkdirSync(tbDir, { recursive: true });
  const paths = { tbmat: join(tbDir, 'tbmat.json'), tbfab: join(tbDir, 'tbfab.json') };
  writeFileSync(paths.tbmat, JSON.stringify({ id: 'tbmat', name: '材料术语', terms: [{ source: 'silicon', target: '硅' }] }));
  writeFileSync(paths.tbfab, JSON.stringify({ id: 'tbfab', name: '工艺术语', terms: [] }));
  const MARK = '把术语分到两个术语库';
  const said = '术语已分到材料和工艺两个库,请审核。';
  modelScript = datasetScript(MARK, { said, proposals: [
    (keyOf) => ({ ops: [{ op: 'assign_library', item_key: keyOf('substrate'), library_id: 'tbmat' },
      { op: 'assign_library', item_key: keyOf('wafer'), library_id: 'tbmat' },
      { op: 'assign_library', item_key: keyOf('etch'), library_id: 'tbfab' }] }),
  ] });
  await datasetTurn('两个术语库', MARK, said);

  await openDraft(1);
  const ops = await s().execute(() => [...document.querySelectorAll('#agent-draft .agent-proposal-ops li')].map((l) => l.textContent));
  assert.deepEqual(ops, ['条目「substrate」写入 「材料术语」', '条目「wafer」写入 「材料术语」', '条目「etch」写入 「工艺术语」']);
  assert.ok(await clickByText(s(), '#agent-draft .agent-proposal button', '采纳'));
  await s().waitFor(() => !document.querySelector('#agent-draft .agent-proposal'), { what: 'the proposal applied' });
  // The page's pending items decided at once, in one revision.
  assert.ok(await clickByText(s(), '#agent-draft button', '接受本页待定项'));
  await s().waitFor(() => document.querySelectorAll('#agent-draft .agent-items td.decision.accepted').length === 3, { what: 'the items accepted' });
  assert.ok(await clickByText(s(), '#agent-draft .agent-draft-bar button', '准备提交'));
  const plans = await s().waitFor(() => { const p = [...document.querySelectorAll('#agent-draft .agent-plan')]; return p.length === 2 && p.map((x) => x.textContent); },
    { what: 'two commit plans', timeout: 30000 })
    .catch(async (e) => { throw new Error(e.message + ' / ' + await s().execute(() => document.getElementById('agent-draft').textContent)); });
  assert.ok(plans.some((p) => /「材料术语」,2 项/.test(p)) && plans.some((p) => /「工艺术语」,1 项/.test(p)), JSON.stringify(plans));
  for (const name of ['材料术语', '工艺术语']) {
    const plan = await s().execute((n) => [...document.querySelectorAll('#agent-draft .agent-plan')].find((p) => p.firstChild.textContent.includes(n)).dataset.plan, name);
    await s().execute((id) => [...document.querySelectorAll(`#agent-draft .agent-plan[data-plan="${id}"] button`)].find((b) => b.textContent === '申请审批').click(), plan);
    // The request commits through the agent's database (a flush a step): on a loaded machine that
    // takes longer than a poll's default, now that the window is not held meanwhile.
    await s().waitFor((id) => document.querySelector(`#agent-draft .agent-plan[data-plan="${id}"] .agent-approve`), { what: 'the approval of ' + name, timeout: 30000 }, plan)
      .catch(async (e) => { throw new Error(e.message + ' / ' + await s().execute(() => document.getElementById('agent-draft').textContent)); });
    await s().execute((id) => document.querySelector(`#agent-draft .agent-plan[data-plan="${id}"] .agent-approve`).click(), plan);
    await s().waitFor((id) => { const m = document.querySelector(`#agent-draft .agent-plan[data-plan="${id}"] .msg.ok`); return m && /^已提交,操作 /.test(m.textContent); },
      { what: 'the commit into ' + name, timeout: 30000 }, plan)
      .catch(async (e) => { throw new Error(e.message + ' / ' + await s().execute(() => document.getElementById('agent-draft').textContent)); });
  }
  const terms = (p) => JSON.parse(readFileSync(p, 'utf8')).terms.map((x) => [x.source, x.target]).sort();
  assert.deepEqual(terms(paths.tbmat), [['silicon', '硅'], ['substrate', '衬底'], ['wafer', '晶圆']]);
  assert.deepEqual(terms(paths.tbfab), [['etch', '刻蚀']]);
  const receipts = await s().waitFor(() => { const r = [...document.querySelectorAll('#agent-draft .agent-receipts table tr')].slice(1); return r.length === 2 && r.map((x) => x.textContent); },
    { what: 'the two receipts' });
  assert.ok(receipts.some((r) => /「材料术语」/.test(r) && /新增 2,更新 0,未变 0/.test(r)), JSON.stringify(receipts));
  assert.ok(receipts.some((r) => /「工艺术语」/.test(r) && /新增 1,更新 0,未变 0/.test(r)), JSON.stringify(receipts));
});
