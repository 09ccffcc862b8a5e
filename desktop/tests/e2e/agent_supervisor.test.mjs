// The companion agent's supervision through the real programs, as the translator meets it: the
// sidecar dying again and again until the restart budget is spent, the program started again on
// the same data folder, a second program on that folder, and the connector worker killed in the
// middle of a model call. Only the maker's cloud (and the model behind it) is faked, on 127.0.0.1.
// Needs: LINVO_APP (the test skips without it).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, readlinkSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { fakeCloud, signIn } from './fake_cloud.mjs';
import { makeHome, realSidecarEnv, removeHome } from './home.mjs';
import { startWindow, programPid, processEnded, until, connectorPid as workerOf } from './steps.mjs';
import { modelReplies, scriptedModel } from './model_stream.mjs';
import { lastUser } from './chat_request.mjs';

const app = process.env.LINVO_APP;
const out = process.env.LINVO_E2E_OUT || join(tmpdir(), 'linvo-e2e-artifacts');
const missing = !app ? 'LINVO_APP is not set' : '';

let home;
let cloud;
let env;
let win; // {driver, s}
const logs = [];

// A streamed answer; `gate(i)` (optional) is awaited before piece i.
const replies = modelReplies('sup');
const streamReply = (res, pieces, gate) => replies.stream(res, { pieces, gate });

// Each model request is answered by the first rule that takes it; others get a plain answer
// that echoes the mark 【...】 of the translator's last message (the program adds its own blocks
// to that message).
let rules = [];
const answerModel = scriptedModel(replies, { title: () => '监督', script: () => rules,
  fallback: (res, body) => streamReply(res, ['收到:' + ((/【([^】]+)】/.exec(lastUser(body)) || [])[1] || '?')]) });

const s = () => win.s;
async function shot(name) {
  await s().invoke('plugin:automation|snapshot', { path: join(out, 'agent-supervisor-' + name + '.png') });
}
const status = () => s().execute(() => document.getElementById('agent-status').textContent);

async function openAgentPage() {
  await s().click('#tabs button[data-page="agent"]');
  await s().waitFor(() => document.getElementById('agent-enabled'), { what: 'the agent page' });
}

async function newConversation(title) {
  await s().execute((t) => { document.getElementById('agent-new-title').value = t; }, title);
  await s().click('#agent-new');
  await s().waitFor((t) => document.getElementById('agent-title').textContent === t, { what: 'the conversation ' + title }, title);
}

async function send(text) {
  await s().execute((t) => { document.getElementById('agent-text').value = t; }, text);
  await s().click('#agent-send');
}

// Waits until the page is idle and shows `text` in its log or its messages; answers all it shows.
async function waitShown(text, what, timeout = 90000) {
  return s().waitFor((t) => {
    const all = document.getElementById('page-agent').textContent;
    return document.getElementById('agent-busy').textContent === '' && all.includes(t) && all;
  }, { what, timeout }, text).catch(async (e) => {
    await shot('failed-' + what.replace(/\W+/g, '-'));
    throw new Error(e.message + ' / status: ' + await status());
  });
}

const lockFile = () => join(home, 'state', 'linvo-sidecar.lock');
const sidecarPid = () => { try { return Number(readFileSync(lockFile(), 'utf8').trim()) || 0; } catch { return 0; } };

async function startProgram() {
  win = await startWindow(app, env);
}

async function stopProgram() {
  if (!win) return;
  const pid = programPid(win.driver, app);
  await win.s.execute(() => { setTimeout(() => window.close(), 0); }).catch(() => {});
  if (pid) await until(() => processEnded(pid), 'the program to end', 60000);
  await win.s.close().catch(() => {});
  logs.push(win.driver.log);
  win.driver.stop();
  win = null;
}

before(async () => {
  if (missing) return;
  cloud = await fakeCloud(answerModel);
  mkdirSync(out, { recursive: true });
  home = makeHome('linvo-agent-sup-', ['data', 'config', 'cache', 'state']);
  env = realSidecarEnv(home, cloud.url);
  // The agent switched on before the first start, as the settings keep it.
  const dataDir = join(home, 'data', 'com.linvo.translation');
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ state: { petAgentEnabled: true } }));
  await startProgram();
  await signIn(s());
  await openAgentPage();
  await s().waitFor(() => /运行时:就绪/.test(document.getElementById('agent-status').textContent), { what: 'the runtime ready', timeout: 120000 });
});

after(async () => {
  await stopProgram().catch(() => {});
  writeFileSync(join(out, 'agent-supervisor-program.log'), logs.join('\n=== restart ===\n'));
  if (cloud) cloud.server.close();
  if (!process.env.LINVO_E2E_KEEP) removeHome(home);
});

// The sidecar's listening sockets: those of its inodes that /proc/net/tcp lists as listening.
function listeningPorts(pid) {
  const inodes = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch { /* closed meanwhile */ }
  }
  const ports = [];
  for (const f of ['tcp', 'tcp6']) {
    for (const line of readFileSync(`/proc/${pid}/net/${f}`, 'utf8').split('\n').slice(1)) {
      const c = line.trim().split(/\s+/);
      if (c.length > 9 && c[3] === '0A' && inodes.has(c[9])) ports.push(c[1]);
    }
  }
  return ports;
}

test('the sidecar listens on its one loopback port only: no channel or scheduler of it starts', { skip: missing || false, timeout: 60000 }, async () => {
  const pid = sidecarPid();
  assert.ok(pid > 0 && !processEnded(pid));
  const ports = listeningPorts(pid);
  assert.equal(ports.length, 1, JSON.stringify(ports));
  assert.match(ports[0], /^0100007F:/, 'bound to 127.0.0.1');
  const config = readFileSync(join(home, 'state', 'config.yaml'), 'utf8');
  assert.doesNotMatch(config, /channels:\s*\n\s+enabled:\s*true/, config);
  const files = readdirSync(join(home, 'state'));
  assert.ok(!files.some((f) => /channel|schedul/i.test(f)), JSON.stringify(files));
});

// The connector worker of the program under test.
const connectorPid = () => workerOf(win.driver, app);

test('the connector worker killed in the middle of a model call ends that turn, and the next turn is answered', { skip: missing || false, timeout: 240000 }, async () => {
  const HELD = '被切断的调用';
  let hold = null;
  let reached = false;
  rules = [{ takes: (b) => lastUser(b).includes(HELD),
    answer: (res) => streamReply(res, ['前半句,', '后半句。'], (i) => (i === 1 ? new Promise((r) => { reached = true; hold = r; }) : undefined)) }];
  await newConversation('切断连接器');
  await send(HELD);
  await s().waitFor(() => document.getElementById('agent-log').textContent.includes('前半句,'), { what: 'the first piece', timeout: 60000 });
  await until(() => reached, 'the model held');
  const worker = connectorPid();
  assert.ok(worker > 0, 'the connector worker is found');
  process.kill(worker, 'SIGKILL');
  await until(() => processEnded(worker), 'the worker to end');
  const ended = await waitShown('本轮结束', 'the cut turn');
  await shot('connector-killed');
  if (hold) hold();
  assert.match(ended, /本轮结束:失败/, ended);
  rules = [];
  await send('【切断之后】');
  const next = await waitShown('收到:切断之后', 'the answer after the cut', 120000);
  assert.ok(next.includes('收到:切断之后'));
});

// A second program on the same data folder while the first runs a turn: the second may not
// take the agent, and the first's turn and its runtime go on untouched.
test('a second program on the same data folder leaves the running agent and its turn alone, and says the agent runs in the other window', { skip: missing || false, timeout: 240000 }, async () => {
  const HELD = '【第二个窗口开着】';
  let hold = null;
  rules = [{ takes: (b) => lastUser(b).includes(HELD),
    answer: (res) => streamReply(res, ['第一句,', '第二句。'], (i) => (i === 1 ? new Promise((r) => { hold = r; }) : undefined)) }];
  const first = win;
  await newConversation('两个窗口');
  await send(HELD);
  await s().waitFor(() => document.getElementById('agent-log').textContent.includes('第一句,'), { what: 'the first piece', timeout: 60000 });
  const sidecar = sidecarPid();
  let second;
  try {
    second = await startWindow(app, env);
    win = second;
    await openAgentPage();
    // The second program's own start of the agent has run its course once its page says so.
    const said = await s().waitFor(() => { const t = document.getElementById('page-agent').textContent; return t.includes('另一个工作台窗口') && t; },
      { what: 'the busy profile in the second window', timeout: 90000 });
    await shot('second-instance');
    writeFileSync(join(out, 'agent-supervisor-second-status.txt'), await status());
    assert.ok(said.includes('助手已在另一个工作台窗口中运行'), said);
  } finally {
    if (second) {
      const pid = programPid(second.driver, app);
      await second.s.execute(() => { setTimeout(() => window.close(), 0); }).catch(() => {});
      if (pid) await until(() => processEnded(pid), 'the second program to end', 60000);
      await second.s.close().catch(() => {});
      logs.push(second.driver.log);
      second.driver.stop();
    }
    win = first;
  }
  assert.equal(sidecarPid(), sidecar, 'the first program keeps its sidecar');
  assert.ok(!processEnded(sidecar));
  if (hold) hold();
  const done = await waitShown('第一句,第二句。', 'the held turn finished');
  assert.doesNotMatch(done, /本轮结束:失败/, done);
  rules = [];
  await send('【第二个窗口关了】');
  await waitShown('收到:第二个窗口关了', 'the first window answers after the second closed');
});

test('a sidecar that dies again and again is restarted three times a minute, then the page says why it stops, and a restart of the program recovers', {
  skip: missing || false, timeout: 300000,
}, async () => {
  await newConversation('反复崩溃');
  // Three restarts a minute are allowed (the worker's earlier end may have used one): the sidecar
  // is killed before each message until the program refuses to start it again.
  let restarts = 0;
  let refusal = null;
  for (let round = 1; round <= 4 && !refusal; round++) {
    const pid = sidecarPid();
    assert.ok(pid > 0 && !processEnded(pid), 'a sidecar runs before round ' + round);
    process.kill(pid, 'SIGKILL');
    await until(() => processEnded(pid), 'the sidecar to end');
    await s().waitFor(() => document.getElementById('agent-status').textContent.includes('助手意外停止'), { what: 'the stop in round ' + round, timeout: 30000 });
    await send('【第' + round + '次】');
    const answer = '收到:第' + round + '次';
    const shown = await s().waitFor((a) => {
      const t = document.getElementById('page-agent').textContent;
      return document.getElementById('agent-busy').textContent === '' && (t.includes(a) || t.includes('一分钟内重启超过')) && t;
    }, { what: 'the answer or the refusal in round ' + round, timeout: 120000 }, answer);
    if (shown.includes(answer)) restarts++;
    else refusal = shown;
  }
  await shot('budget-spent');
  assert.ok(refusal, 'the restarts were refused within four stops');
  assert.ok(restarts >= 1 && restarts <= 3, String(restarts));
  const line = await status();
  // The status line must not promise a restart that the program has just refused.
  assert.doesNotMatch(line, /发送下一条消息时会自动重新启动/, line);
  assert.match(line, /暂不再自动重新启动/, line);

  await stopProgram();
  await startProgram();
  await openAgentPage();
  await s().waitFor(() => /运行时:就绪/.test(document.getElementById('agent-status').textContent), { what: 'the runtime ready after the restart', timeout: 120000 })
    .catch(async (e) => { throw new Error(e.message + ' / status: ' + await status()); });
  await newConversation('重启之后');
  await send('【重启之后】');
  await waitShown('收到:重启之后', 'the answer after the program restart');
});

// The window closed while a turn streams: the program drains and stops, nothing of the agent is
// left running, and after the next start the turn is on record as ended, not as still running.
test('closing the program mid-turn leaves nothing running, and the next start shows that turn ended', { skip: missing || false, timeout: 240000 }, async () => {
  const HELD = '【关窗时还在回答】';
  let reached = false;
  rules = [{ takes: (b) => lastUser(b).includes(HELD),
    answer: (res) => streamReply(res, ['说到一半,', '没说完。'], (i) => (i === 1 ? new Promise(() => { reached = true; }) : undefined)) }];
  await newConversation('关窗');
  await send(HELD);
  await s().waitFor(() => document.getElementById('agent-log').textContent.includes('说到一半,'), { what: 'the first piece', timeout: 60000 });
  await until(() => reached, 'the model held');
  const program = programPid(win.driver, app);
  const sidecar = sidecarPid();
  const worker = connectorPid();
  assert.ok(program && sidecar && worker);
  await stopProgram();
  for (const [pid, what] of [[sidecar, 'the sidecar'], [worker, 'the connector worker']]) await until(() => processEnded(pid), what + ' to end', 30000);
  rules = [];
  await startProgram();
  await openAgentPage();
  await s().waitFor(() => /运行时:就绪/.test(document.getElementById('agent-status').textContent), { what: 'the runtime ready after the start', timeout: 120000 });
  // The runtime's status and the conversation list are two calls: the list may come after.
  await s().waitFor(() => [...document.querySelectorAll('#agent-conversations li')].some((li) => li.textContent.includes('关窗')), { what: 'the conversation listed' });
  await s().execute(() => [...document.querySelectorAll('#agent-conversations li')].find((li) => li.textContent.includes('关窗')).click());
  const shown = await waitShown('本轮结束', 'the closed turn on record');
  await shot('closed-mid-turn');
  assert.match(shown, /本轮结束:(失败|已取消|状态不明)/, shown);
  assert.equal(await s().execute(() => document.getElementById('agent-cancel').disabled), true, 'no turn runs');
  await send('【关窗之后】');
  await waitShown('收到:关窗之后', 'the answer after the start');
});
