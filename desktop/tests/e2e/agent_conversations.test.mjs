// Several conversations with the companion agent at once, through the real programs (the
// window's `app`, its connector worker, its MCP endpoint and the real `kestrum-sidecar`); only the
// maker's cloud and its model are faked on 127.0.0.1. A turn streams in one conversation while
// the translator reads and sends in another; the model misbehaves in one while the other goes
// on; the window closes with turns running and the program starts again.
// Needs: LINVO_APP (the test skips without it).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fakeCloud, signIn } from './fake_cloud.mjs';
import { realSidecarEnv, removeHome } from './home.mjs';
import { textOf, allText, toolMessages, lastToolName, lastUser } from './chat_request.mjs';
import { startWindow, stopWindow, programPid, processEnded, until } from './steps.mjs';
import { waitForAnswer as waitForTurnAnswer } from './agent_page.mjs';
import { modelReplies, scriptedModel } from './model_stream.mjs';

const app = process.env.LINVO_APP;
const out = process.env.LINVO_E2E_OUT || join(tmpdir(), 'linvo-e2e-artifacts');
const missing = !app ? 'LINVO_APP is not set' : '';

let driver;
let s;
let home;
let cloud;
let programEnv;
const logs = [];

async function shot(name) {
  await s.invoke('plugin:automation|snapshot', { path: join(out, 'agent-conv-' + name + '.png') });
}

// ---- the model ----

const replies = modelReplies('conv');
const streamReply = replies.stream;

const modelRequests = [];
let modelScript = [];
let callSeq = 0;
const call = (name, args) => ({ id: 'call_c' + (++callSeq), name, args });

// The texts of the title requests that reached the model (the summary is asked for as a stream).
const titleAsks = [];
const answerModel = scriptedModel(replies, {
  title: (b) => { if (!b.stream) titleAsks.push(allText(b)); return '标题'; },
  script: () => modelScript, requests: modelRequests });

// A gate the test opens: `wait` is what the reply awaits, `open` lets it go on.
function latch() {
  let open;
  const wait = new Promise((r) => { open = r; });
  return { wait, open };
}

// ---- the page ----

async function sendText(text) {
  await s.execute((t) => { document.getElementById('agent-text').value = t; }, text);
  await s.click('#agent-send');
}

const logText = () => s.execute(() => document.getElementById('agent-log').textContent);
const busyText = () => s.execute(() => document.getElementById('agent-busy').textContent);
const currentId = () => s.execute(() => { const li = document.querySelector('#agent-conversations li.active'); return li && li.dataset.id; });

// Waits until the turn has ended and its part of the log (after the last message the translator
// sent) shows `text`: the same text from an earlier turn does not count.
async function waitForAnswer(text, what, timeout = 60000) {
  return waitForTurnAnswer(s, text, what, timeout);
}

async function newConversation(title) {
  await s.execute((t) => { document.getElementById('agent-new-title').value = t; }, title);
  await s.click('#agent-new');
  await s.waitFor((t) => document.getElementById('agent-title').textContent === t, { what: 'the conversation ' + title }, title);
  return currentId();
}

async function openConversation(id) {
  await s.execute((x) => document.querySelector(`#agent-conversations li[data-id="${x}"]`).click(), id);
  await s.waitFor((x) => { const li = document.querySelector('#agent-conversations li.active'); return li && li.dataset.id === x; }, { what: 'the conversation ' + id }, id);
}

// What the program stored of a conversation: the translator's messages, oldest first, and the
// answers and ends of its turns as its timeline holds them.
async function stored(id) {
  const r = await s.invoke('pet_list_messages', { conversationId: id, limit: 200 });
  const t = await s.invoke('pet_list_timeline', { conversationId: id });
  const items = t.value || [];
  return {
    users: (r.value || []).filter((m) => m.role === 'user').map((m) => m.body),
    answers: items.filter((i) => i.kind === 'assistant_delta').map((i) => i.delta).join(''),
    ends: items.filter((i) => i.kind === 'terminal').map((i) => i.state),
  };
}

async function startProgram() {
  ({ driver, s } = await startWindow(app, programEnv));
}

async function stopProgram() {
  await stopWindow({ driver, s }, logs);
  s = null;
  driver = null;
}

async function openAgentPage() {
  await s.click('#tabs button[data-page="agent"]');
  await s.waitFor(() => /运行时:就绪/.test(document.getElementById('agent-status').textContent), { what: 'the runtime ready', timeout: 90000 })
    .catch(async (e) => { throw new Error(e.message + ' / status: ' + await s.execute(() => document.getElementById('agent-status').textContent)); });
}

before(async () => {
  if (missing) return;
  cloud = await fakeCloud(answerModel);
  mkdirSync(out, { recursive: true });
  home = mkdtempSync(join(tmpdir(), 'linvo-agent-conv-'));
  for (const d of ['data', 'config', 'cache', 'state']) mkdirSync(join(home, d));
  const dataDir = join(home, 'data', 'com.linvo.translation');
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ state: { petAgentEnabled: true } }));
  programEnv = realSidecarEnv(home, cloud.url);
  await startProgram();
  await signIn(s);
  await openAgentPage();
});

after(async () => {
  await stopProgram();
  writeFileSync(join(out, 'agent-conv-program.log'), logs.join('\n=== restart ===\n'));
  writeFileSync(join(out, 'agent-conv-model-requests.json'), JSON.stringify(modelRequests, null, 1));
  if (cloud) cloud.server.close();
  // The sidecar may still be writing into the home as it ends after the window.
  if (!process.env.LINVO_E2E_KEEP) removeHome(home);
});

test('a turn streams in one conversation while the translator sends and reads in another; each shows only its own', { skip: missing || false, timeout: 180000 }, async () => {
  const A = '甲会话的问题';
  const B = '乙会话的问题';
  const held = latch();
  modelScript = [
    { takes: (b) => lastUser(b).includes(A),
      answer: (res) => streamReply(res, { pieces: ['甲的第一句,', '甲的第二句。'], gate: (i) => (i === 1 ? held.wait : undefined) }) },
    { takes: (b) => lastUser(b).includes(B), answer: (res) => streamReply(res, { pieces: ['乙的回答,', '说完了。'] }) },
  ];
  const a = await newConversation('甲');
  await sendText(A);
  await s.waitFor(() => document.getElementById('agent-log').textContent.includes('甲的第一句,'), { what: 'the first piece of A', timeout: 60000 });
  assert.equal(await busyText(), '助手正在回复…');

  const b = await newConversation('乙');
  assert.doesNotMatch(await logText(), /甲/);
  assert.equal(await busyText(), '', 'a new conversation runs no turn');
  await sendText(B);
  const bLog = await waitForAnswer('乙的回答,说完了。', 'the answer of B');
  assert.doesNotMatch(bLog, /甲/, bLog);
  await shot('b-answered-a-streaming');

  await openConversation(a);
  await s.waitFor(() => document.getElementById('agent-log').textContent.includes('甲的第一句,'), { what: 'A streaming again' });
  // The stream shows at once; the busy flag once the conversation's record has been read again.
  await s.waitFor(() => document.getElementById('agent-busy').textContent === '助手正在回复…', { what: 'A busy again' });
  assert.doesNotMatch(await logText(), /乙/);
  held.open();
  const aLog = await waitForAnswer('甲的第一句,甲的第二句。', 'the answer of A');
  assert.doesNotMatch(aLog, /乙/, aLog);
  assert.ok(aLog.indexOf(A) < aLog.indexOf('甲的第一句'), aLog);
  assert.doesNotMatch(aLog, /本轮结束:失败/, aLog);

  assert.deepEqual(await stored(a), { users: [A], answers: '甲的第一句,甲的第二句。', ends: ['COMPLETED'] });
  assert.deepEqual(await stored(b), { users: [B], answers: '乙的回答,说完了。', ends: ['COMPLETED'] });
});

test('a send in one conversation that returns after the translator moved to another leaves the other idle', { skip: missing || false, timeout: 120000 }, async () => {
  const A = '发出后切走';
  const held = latch();
  modelScript = [{ takes: (b) => lastUser(b).includes(A),
    answer: (res) => streamReply(res, { pieces: ['先说一半,', '再说完。'], gate: (i) => (i === 1 ? held.wait : undefined) }) }];
  const quiet = await newConversation('安静');
  const a = await newConversation('切走');
  // The send and the switch in the same moment, as a quick translator does.
  await s.execute((t, q) => {
    document.getElementById('agent-text').value = t;
    document.getElementById('agent-send').click();
    document.querySelector(`#agent-conversations li[data-id="${q}"]`).click();
  }, A, quiet);
  await until(() => modelRequests.some((r) => lastUser(r).includes(A)), 'the turn reaching the model', 60000);
  // The send button comes back once the send has returned: the quiet conversation shows no turn.
  await s.waitFor(() => !document.getElementById('agent-send').disabled, { what: 'the send returned' });
  assert.equal(await currentId(), quiet);
  assert.equal(await busyText(), '', 'the conversation moved to runs no turn');
  assert.doesNotMatch(await logText(), /先说一半/);
  held.open();
  await openConversation(a);
  await waitForAnswer('先说一半,再说完。', 'the answer of the turn sent before the switch');
});

test('a permission card waits in one conversation while another runs its turn; it is decided on return', { skip: missing || false, timeout: 180000 }, async () => {
  const A = '在甲里写文件';
  const B = '乙照常问';
  modelScript = [
    { takes: (b) => lastUser(b).includes(A) && toolMessages(b).length === 0,
      answer: (res) => streamReply(res, { toolCalls: [call('bash', { description: '写文件', command: 'echo hi > /mnt/user-data/outputs/a.txt' })] }) },
    { takes: (b) => lastUser(b).includes(A) && lastToolName(b) === 'bash', answer: (res) => streamReply(res, { pieces: ['文件写好了。'] }) },
    { takes: (b) => lastUser(b).includes(B), answer: (res) => streamReply(res, { pieces: ['乙这边正常。'] }) },
  ];
  const a = await newConversation('等批准');
  await sendText(A);
  await s.waitFor(() => document.querySelector('#agent-permissions .agent-permission .agent-decide'), { what: 'the permission card', timeout: 90000 });
  const b = await newConversation('不等');
  assert.equal(await s.execute(() => document.querySelector('#agent-permissions .agent-permission')), null, 'no card of A in B');
  await sendText(B);
  const bLog = await waitForAnswer('乙这边正常。', 'B while A waits');
  assert.doesNotMatch(bLog, /权限请求/, bLog);
  await s.waitFor((id) => { const li = document.querySelector(`#agent-conversations li[data-id="${id}"]`); return li && li.textContent.includes('等待你批准操作'); },
    { what: 'A marked waiting' }, a);
  await shot('card-waiting-elsewhere');
  await openConversation(a);
  await s.waitFor(() => document.querySelector('#agent-permissions .agent-permission .agent-decide'), { what: 'the card again' });
  await s.execute(() => {
    const c = document.querySelector('#agent-permissions .agent-permission');
    [...c.querySelectorAll('button')].find((x) => x.textContent === '全部批准').click();
    document.querySelector('#agent-permissions .agent-decide').click();
  });
  await waitForAnswer('文件写好了。', 'A after the approval', 90000);
  assert.deepEqual(await stored(b), { users: [B], answers: '乙这边正常。', ends: ['COMPLETED'] });
  assert.deepEqual((await stored(a)).ends, ['COMPLETED']);
});

test('a turn stopped mid-stream ends cancelled, and the next message is answered', { skip: missing || false, timeout: 180000 }, async () => {
  const A = '说个长的';
  const NEXT = '停下后再问';
  const held = latch();
  modelScript = [
    { takes: (b) => lastUser(b).includes(A), answer: (res) => streamReply(res, { pieces: ['开头,', '不会到这里。'], gate: (i) => (i === 1 ? held.wait : undefined) }) },
    { takes: (b) => lastUser(b).includes(NEXT), answer: (res) => streamReply(res, { pieces: ['停下后照常。'] }) },
  ];
  const a = await newConversation('中途停止');
  await sendText(A);
  await s.waitFor(() => document.getElementById('agent-log').textContent.includes('开头,'), { what: 'the first piece', timeout: 60000 });
  await s.click('#agent-cancel');
  const log = await waitForAnswer('本轮结束:已取消', 'the cancelled turn');
  assert.doesNotMatch(log, /不会到这里/);
  // What streamed before the stop is not on record, and stays shown, marked, in its turn.
  assert.match(log, /开头,已停止:以上是停止前收到的部分回答/, log);
  assert.match(log, /已停止:[^]*本轮结束:已取消/, log);
  held.open();
  await sendText(NEXT);
  const log2 = await waitForAnswer('停下后照常。', 'the turn after the stop');
  assert.doesNotMatch(log2, /不会到这里/, log2);
  assert.doesNotMatch(log2, /已停止:以上/, 'the next turn moved the conversation on');
  await shot('stopped-then-answered');
  const rows = await stored(a);
  assert.deepEqual(rows.users, [A, NEXT]);
  assert.deepEqual(rows.ends, ['CANCELLED', 'COMPLETED']);
});

test('the model cutting its stream in one conversation fails only that turn, in words; the other answers', { skip: missing || false, timeout: 180000 }, async () => {
  const A = '会被掐断';
  const B = '另一边照常';
  const aCut = latch();
  modelScript = [
    { takes: (b) => lastUser(b).includes(A), answer: (res) => streamReply(res, { pieces: ['说到一半', '断了'], gate: (i) => (i === 1 ? aCut.wait : undefined), cut: 1 }) },
    { takes: (b) => lastUser(b).includes(B), answer: (res) => streamReply(res, { pieces: ['这边没事。'] }) },
  ];
  const a = await newConversation('断流');
  await sendText(A);
  await s.waitFor(() => document.getElementById('agent-log').textContent.includes('说到一半'), { what: 'the first piece', timeout: 60000 });
  const b = await newConversation('照常');
  await sendText(B);
  aCut.open();
  await waitForAnswer('这边没事。', 'B while A is cut');
  await openConversation(a);
  const log = await waitForAnswer('本轮结束:', 'the cut turn', 120000);
  await shot('stream-cut');
  assert.doesNotMatch(log, /这边没事/);
  // What the page says of it is a sentence, not only a code.
  const end = log.slice(log.indexOf('本轮结束:'));
  assert.match(end, /本轮结束:[^(]*[\u4e00-\u9fff]/, end);
  // The sidecar's own answer for the failed call is in English and carries the error: the page
  // says it in a sentence, and keeps those as its detail.
  const said = await s.execute(() => { const e = document.querySelector('#agent-log .agent-msg.failed > .msg.error'); return e && e.textContent; });
  assert.match(said || '', /^模型/, said);
  assert.deepEqual(await stored(b), { users: [B], answers: '这边没事。', ends: ['COMPLETED'] });
});

test('a malformed tool call of the model ends its turn without harm, and the next turn of that conversation is answered', { skip: missing || false, timeout: 180000 }, async () => {
  const A = '坏的工具调用';
  const NEXT = '坏调用之后';
  modelScript = [
    { takes: (b) => lastUser(b).includes(A),
      answer: (res) => streamReply(res, { toolCalls: [{ id: 'call_bad1', name: 'ls', args: '{"path": "/mnt/user-data/out' }], rawArgs: true }) },
    { takes: (b) => lastUser(b).includes(NEXT), answer: (res) => streamReply(res, { pieces: ['这次正常。'] }) },
  ];
  const a = await newConversation('坏调用');
  await s.click('#agent-full-access');
  await s.waitFor(() => document.getElementById('agent-full-access').checked, { what: 'full access on' });
  await sendText(A);
  const log = await waitForAnswer('本轮结束:', 'the malformed call turn', 120000);
  await shot('malformed-call');
  assert.match(log, /本轮结束:完成/, log);
  await sendText(NEXT);
  await waitForAnswer('这次正常。', 'the turn after the malformed call');
  // The call that never ran goes back to the model answered, so that a strict back end takes it.
  const next = modelRequests.filter((r) => lastUser(r).includes(NEXT)).pop();
  const calls = next.messages.flatMap((m) => m.tool_calls || []).map((c) => c.id);
  const answered = new Set(toolMessages(next).map((m) => m.tool_call_id));
  for (const id of calls) assert.ok(answered.has(id), 'call ' + id + ' answered in ' + JSON.stringify(next.messages.slice(-4)));
  assert.deepEqual((await stored(a)).users, [A, NEXT]);
});

// A conversation of more messages than the program answers when no page size is asked (50), made
// through the real road: the page shows each answer after its own question, the oldest too. Each
// turn costs seconds in the sanitized build, so the conversation is not made longer than that
// needs; the reading back page by page is the Node tests' to pin.
const LONG_TURNS = Number(process.env.LINVO_E2E_LONG_TURNS || 30);
test('a conversation of many turns opens with every question before its answer, the oldest too', { skip: missing || false, timeout: 400000 }, async () => {
  modelScript = [{ takes: (b) => /^第\d+问$/.test(lastUser(b).replace(/[\s\S]*BEGIN USER INPUT ---\n/, '').split('\n')[0]),
    answer: (res, b) => { const n = /第(\d+)问/.exec(lastUser(b))[1]; return streamReply(res, { pieces: [`第${n}答。`] }); } }];
  const long = await newConversation('长会话');
  // The turns go through the program's own send command, each once the one before has ended;
  // the page's poll would add its seconds to each. The last is sent in the page.
  for (let n = 1; n < LONG_TURNS; n++) {
    const sent = await s.invoke('pet_send_message', { conversationId: long, text: `第${n}问` });
    assert.ok(!sent.rejected, JSON.stringify(sent));
    await until(async () => (await s.invoke('pet_conversation_busy', { conversationId: long })).value === false, 'turn ' + n + ' to end', 90000);
  }
  await sendText(`第${LONG_TURNS}问`);
  await waitForAnswer(`第${LONG_TURNS}答。`, 'the last answer', 90000);
  await newConversation('换一个');
  await openConversation(long);
  await s.waitFor((n) => document.getElementById('agent-log').textContent.includes(`第${n}答。`), { what: 'the long conversation shown' }, LONG_TURNS);
  // Scrolled to the top, the oldest exchange is there, question before answer.
  await s.execute(() => { document.getElementById('agent-log-view').scrollTop = 0; });
  const order = await s.waitFor(() => {
    const users = [...document.querySelectorAll('#agent-log .agent-msg.user')].map((e) => e.textContent);
    return users.includes('第1问') && [...document.getElementById('agent-log').children].map((e) => e.textContent);
  }, { what: 'the oldest question shown' }).catch(async (e) => {
    await shot('long-top');
    throw e;
  });
  const at = (t) => order.findIndex((x) => x.includes(t));
  for (let n = 1; n <= LONG_TURNS; n++) assert.ok(at(`第${n}问`) >= 0 && at(`第${n}问`) < at(`第${n}答。`), 'turn ' + n);
  await shot('long-top');
});

// A conversation cleared after a turn with a tool step: the next turn shows only itself, in the
// page, in what the program reads back, after a switch to another conversation and back, and in
// the run log (the thread of the sidecar goes on past the clear, so its snapshots still hold the
// cleared turn).
test('a cleared turn does not come back with the next turn, in the page or the run log', { skip: missing || false, timeout: 180000 }, async () => {
  const A = '清空前看目录';
  const NEXT = '清空后再问';
  modelScript = [
    { takes: (b) => lastUser(b).includes(A) && lastToolName(b) !== 'ls',
      answer: (res) => streamReply(res, { toolCalls: [call('ls', { description: '看目录', path: '/mnt/user-data/outputs' })] }) },
    { takes: (b) => lastUser(b).includes(A) && lastToolName(b) === 'ls', answer: (res) => streamReply(res, { pieces: ['清空前的回答。'] }) },
    { takes: (b) => lastUser(b).includes(NEXT), answer: (res) => streamReply(res, { pieces: ['清空后的回答。'] }) },
  ];
  const a = await newConversation('清空再问');
  await s.click('#agent-full-access');
  await s.waitFor(() => document.getElementById('agent-full-access').checked, { what: 'full access on' });
  await sendText(A);
  await waitForAnswer('清空前的回答。', 'the turn before the clear', 120000);
  await s.execute(() => { window.confirm = () => true; });
  await s.click('#agent-clear');
  await s.waitFor(() => document.getElementById('agent-log').textContent.includes('还没有消息。'), { what: 'the log cleared' });
  await sendText(NEXT);
  const log = await waitForAnswer('清空后的回答。', 'the turn after the clear', 120000);
  await shot('after-clear');
  const cleared = /清空前|看目录|\bls\b/;
  assert.doesNotMatch(log, cleared, log);
  const rows = await stored(a);
  assert.deepEqual(rows, { users: [NEXT], answers: '清空后的回答。', ends: ['COMPLETED'] });
  await newConversation('清空后换一个');
  await openConversation(a);
  const again = await waitForAnswer('清空后的回答。', 'the cleared conversation opened again');
  assert.doesNotMatch(again, cleared, again);
  // The run log's entries of the new turn: its answer and its ends, no tool step.
  const items = (await s.invoke('pet_list_timeline', { conversationId: a })).value || [];
  const turn = items.find((i) => i.kind === 'assistant_delta').executionId;
  const logged = JSON.parse((await s.invoke('export_run_logs', { runId: turn, redacted: false })).value);
  assert.ok(logged.some((e) => JSON.stringify(e).includes('assistant_delta')), JSON.stringify(logged));
  assert.ok(!logged.some((e) => JSON.stringify(e).includes('tool_activity')), JSON.stringify(logged));
});

// A title the translator typed is theirs: the conversation keeps it, and the sidecar asks the
// title model nothing for it (a call the translator would pay for, its answer thrown away), in
// its first turn or after. A conversation under the default title gets the model's title after
// its first turn, as ever, and no title request after that.
test('a typed title is kept and costs no title request; a default title gets the model\'s', { skip: missing || false, timeout: 180000 }, async () => {
  const TYPED = ['起了名的第一问', '起了名的第二问'];
  const UNNAMED = ['没起名的第一问', '没起名的第二问'];
  modelScript = [...TYPED, ...UNNAMED].map((q) => ({ takes: (b) => lastUser(b).includes(q), answer: (res) => streamReply(res, { pieces: [q + '的回答。'] }) }));
  const asked = (q) => titleAsks.filter((t) => t.includes(q)).length;

  const typed = await newConversation('译者起的名');
  for (const q of TYPED) {
    await sendText(q);
    await waitForAnswer(q + '的回答。', 'the answer to ' + q);
  }
  for (const q of TYPED) assert.equal(asked(q), 0, 'a title request for ' + q + ': ' + JSON.stringify(titleAsks));
  assert.equal(await s.execute(() => document.getElementById('agent-title').textContent), '译者起的名');
  const listed = ((await s.invoke('pet_list_conversations', {})).value || []).find((c) => c.id === typed);
  assert.deepEqual([listed.title, listed.titleSource], ['译者起的名', 'MANUAL']);

  await newConversation('新会话');
  await sendText(UNNAMED[0]);
  await waitForAnswer(UNNAMED[0] + '的回答。', 'the first answer under the default title');
  await s.waitFor(() => document.getElementById('agent-title').textContent === '标题', { what: 'the model\'s title', timeout: 30000 });
  assert.equal(asked(UNNAMED[0]), 1, JSON.stringify(titleAsks));
  await sendText(UNNAMED[1]);
  await waitForAnswer(UNNAMED[1] + '的回答。', 'the second answer under the model\'s title');
  assert.equal(asked(UNNAMED[1]), 0, JSON.stringify(titleAsks));
});

// The window closes while a turn runs in one conversation and a second streams in another: the
// program starts again with both conversations as stored, each interrupted turn said in words.
test('closing the window mid-turn in two conversations, the program starts again with both, their interrupted turns said', { skip: missing || false, timeout: 240000 }, async () => {
  const A = '关窗时甲在说';
  const B = '关窗时乙在说';
  const heldA = latch();
  const heldB = latch();
  modelScript = [
    { takes: (b) => lastUser(b).includes(A), answer: (res) => streamReply(res, { pieces: ['甲说了一半,', '甲没说完'], gate: (i) => (i === 1 ? heldA.wait : undefined) }) },
    { takes: (b) => lastUser(b).includes(B), answer: (res) => streamReply(res, { pieces: ['乙说了一半,', '乙没说完'], gate: (i) => (i === 1 ? heldB.wait : undefined) }) },
  ];
  const a = await newConversation('关窗甲');
  await sendText(A);
  await s.waitFor(() => document.getElementById('agent-log').textContent.includes('甲说了一半,'), { what: 'A streaming', timeout: 60000 });
  const b = await newConversation('关窗乙');
  await sendText(B);
  await s.waitFor(() => document.getElementById('agent-log').textContent.includes('乙说了一半,'), { what: 'B streaming', timeout: 60000 });
  const pid = programPid(driver, app);
  assert.ok(pid, 'the program is found');
  await s.execute(() => { setTimeout(() => window.close(), 0); }).catch(() => {});
  await until(() => processEnded(pid), 'the program to end', 60000);
  heldA.open();
  heldB.open();
  await stopProgram();

  await startProgram();
  await openAgentPage().catch(async () => { await signIn(s); await openAgentPage(); });
  // The runtime's status and the conversation list are two calls: the list may come after.
  const listed = (x, y) => { const ids = [...document.querySelectorAll('#agent-conversations li')].map((li) => li.dataset.id); return ids.includes(x) && ids.includes(y); };
  await s.waitFor(listed, { what: 'both conversations listed' }, a, b).catch(() => {});
  const titles = await s.execute(() => [...document.querySelectorAll('#agent-conversations li')].map((li) => li.dataset.id));
  assert.ok(titles.includes(a) && titles.includes(b), JSON.stringify(titles));
  for (const [id, q] of [[a, A], [b, B]]) {
    await openConversation(id);
    const log = await s.waitFor((t) => { const l = document.getElementById('agent-log').textContent; return l.includes(t) && /本轮结束/.test(l) && l; },
      { what: 'the interrupted turn of ' + q, timeout: 60000 }, q).catch(async (e) => { await shot('restart-' + id); throw e; });
    await shot('restart-' + (id === a ? 'a' : 'b'));
    assert.doesNotMatch(log, id === a ? /乙/ : /甲/, log);
    // The exit stops waiting while both turns still run: they are left to the recovery at the
    // next start, and the sidecar is killed, not stopped in order (which would store its runs as
    // interrupted, read back as a cancel nobody made). The sidecar that starts again closes the
    // runs its killed self left as failed, so the turn fails with the run's own error, every time.
    assert.match(log, /本轮结束:失败:运行出错\(error\)/, log);
    assert.doesNotMatch(log, /已取消/, log);
    assert.deepEqual((await stored(id)).users, [q]);
    assert.equal(await busyText(), '');
  }
});
