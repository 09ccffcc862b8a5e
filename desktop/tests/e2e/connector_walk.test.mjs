// The companion agent's model calls when the maker's cloud misbehaves, through the real programs
// (`app`, its connector worker and the `kestrum-sidecar` beside it; only the cloud and its model
// are faked on 127.0.0.1): the cloud taking no connections, failing, refusing, cutting or holding
// its stream, answering a title past the connector's bound, its access token running out with a
// renewal that works and one that does not, and the worker killed mid-call. Each time the page
// says in words how the turn ended, the billing ledger holds each call once, settled as far as the
// cloud's answer allows, and the next turn of the same conversation is answered.
// Needs: LINVO_APP and python3 with its sqlite3 module (the test skips without them).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { lastUser } from './chat_request.mjs';
import { signIn } from './fake_cloud.mjs';
import { connectorPid, processEnded, snapshot, until } from './steps.mjs';
import * as page from './agent_page.mjs';
import { lockHolder, holderMissing } from './second_writer.mjs';

const app = process.env.LINVO_APP;
const missing = !app ? 'LINVO_APP is not set' : holderMissing();

let modelScript = [];
// What the program's own request for a conversation's title is answered with.
let titleOf = () => '连接器';
const walk = page.scriptedWalk('conn', (b) => titleOf(b), () => modelScript, 'call_c');
const { reply, requests: modelRequests } = walk;
const w = page.walkWindow(app, 'connector-walk', 'linvo-connector-walk-', walk, missing);
const s = w.s;

const says = (text) => (b) => lastUser(b).includes(text);
// The agent's own calls for `text` among the cloud's requests (the conversation's title, a call
// without tools, is asked with the first message too).
const agentCalls = (list, text) => list.filter((b) => (b.tools || []).length && says(text)(b));
const json = (res, status, body, headers = {}) => { res.writeHead(status, { 'content-type': 'application/json', ...headers }); res.end(JSON.stringify(body)); };

// Every model call the ledger holds, with its attempts: {id: {state, hold, usage, attempts}};
// read through `kept` when given, else through a reader of its own.
async function ledger(kept) {
  const holder = kept || lockHolder(join(w.place.dataDir, 'agent.sqlite'));
  try {
    const calls = await holder.query('SELECT logical_call_id, state, hold_state, usage_json IS NOT NULL FROM logical_model_call');
    const attempts = await holder.query('SELECT logical_call_id, attempt_no, state, outcome, error_code FROM model_call_attempt ORDER BY logical_call_id, attempt_no');
    const out = {};
    for (const [id, state, hold, usage] of calls) out[id] = { state, hold, usage: !!usage, attempts: [] };
    for (const [id, no, state, outcome, code] of attempts) out[id].attempts.push([no, state, outcome, code]);
    return out;
  } finally {
    if (!kept) holder.close();
  }
}

// A held call that the program's reconcile settled from the cloud's receipt.
const reconciled = (c) => c.state === 'SETTLED' && c.hold === 'SETTLED' && c.usage && c.attempts.every((a) => a[1] === 'SETTLED');
// A call in flight that its worker's end handed to the reconcile.
const swept = (c) => c.state === 'USAGE_UNKNOWN' && c.hold === 'ACTIVE' && c.attempts.every((a) => a[3] === 'connector_stopped');

// The calls that `step` added to the ledger, each as it stands once the step is over. What was
// there before stays as it was, but for a held call that the reconcile settled meanwhile, or one
// in flight that the cloud ended or whose worker ended.
async function callsOf(step) {
  const before = await ledger();
  await step();
  const after = await ledger();
  for (const [id, c] of Object.entries(before)) {
    if (c.state === 'USAGE_UNKNOWN' && reconciled(after[id])) continue;
    if (c.state === 'DISPATCHING' && after[id].state !== 'DISPATCHING') continue;
    assert.deepEqual(after[id], c, 'an earlier call changed: ' + id);
  }
  return Object.fromEntries(Object.entries(after).filter(([id]) => !before[id]));
}

// Sends `text` and waits for its turn's end; answers the turn's part of the log. `meanwhile` runs
// once the text is sent.
async function turn(text, what, { timeout = 120000, meanwhile } = {}) {
  await page.sendText(s(), text);
  if (meanwhile) await meanwhile();
  const log = await s().waitFor((t) => {
    const l = document.getElementById('agent-log').textContent;
    const mine = l.slice(l.lastIndexOf(t));
    return document.getElementById('agent-busy').textContent === '' && /本轮结束/.test(mine) && mine;
  }, { what, timeout }, text).catch(async (e) => {
    await snapshot(s(), 'connector-walk-failed-' + what.replace(/\W+/g, '-'));
    throw new Error(e.message + '\n' + await s().execute(() => document.getElementById('agent-log').textContent));
  });
  await snapshot(s(), 'connector-walk-' + what.replace(/\W+/g, '-'));
  return log;
}

// The calls among `calls` that the cloud's answer did not settle in full (the conversation's title
// is a call of its own, settled in full when the cloud answers it); a held one among them may
// have been settled since by the reconcile.
const unsettled = (calls) => Object.values(calls).filter((c) => !(c.state === 'SETTLED' && c.attempts.every((a) => a[2] === 'RESPONSE_COMPLETE')));
// Whether `c` is held as `state`/`hold` with attempts `attempts` (each [state, outcome, error
// code]); a call held with its usage unknown may have been settled by the reconcile meanwhile.
const heldAs = (c, state, hold, attempts) => (state === 'USAGE_UNKNOWN' && reconciled(c))
  || (c.state === state && c.hold === hold && c.attempts.every((a) => attempts.some((x) => JSON.stringify(x) === JSON.stringify(a.slice(1)))));

// After a failed turn the same conversation goes on: its next turn is answered and billed in full.
// `what` names the step in English, for its pictures.
async function nextTurnAnswered(mark, what) {
  const answer = mark + '之后照常回答。';
  modelScript = [{ takes: says(mark + '之后'), answer: (res) => reply(res, { pieces: [answer] }) }, ...modelScript];
  const calls = await callsOf(async () => {
    const log = await turn(mark + '之后', what + ' next turn');
    assert.ok(log.includes(answer), log);
    assert.match(log, /本轮结束:完成/, log);
  });
  assert.deepEqual(unsettled(calls), [], JSON.stringify(calls));
}

// The cloud's failures that come back as an answer: what the page says, how the call is held.
const refusals = [
  // A failure of the cloud itself may have cost something: the call stays held, not released.
  { mark: '云端出错', what: 'cloud failing', answer: (res) => json(res, 500, { error: { code: 'internal', message: 'boom' } }),
    held: { state: 'USAGE_UNKNOWN', hold: 'ACTIVE' }, attempt: ['USAGE_UNKNOWN', 'HTTP_ERROR', null] },
  // Too many requests costs nothing: the call is released.
  { mark: '请求太多', what: 'too many requests', answer: (res) => json(res, 429, { error: { code: 'rate_limited', message: 'slow down' } }, { 'retry-after': '1' }),
    held: { state: 'RETRYABLE', hold: 'RELEASED' }, attempt: ['FAILED_NOT_SENT', 'DEFINITELY_NOT_SENT', 'http_429_not_charged'] },
  // A stream cut mid-way may have cost something: held, and not sent twice.
  // The cut comes once the first piece has reached the page, so the stream had begun.
  { mark: '中途断流', what: 'stream cut', midway: '说到一半,', answer: (res, gate) => reply(res, { pieces: ['说到一半,', '没说完'], gate: (i) => (i === 1 ? gate : undefined), cut: 1 }),
    held: { state: 'USAGE_UNKNOWN', hold: 'ACTIVE' }, attempt: ['USAGE_UNKNOWN', 'STREAM_DROPPED', 'stream_drop'] },
];

// The cloud does not take connections at all: the call is sent once more at once, and released,
// since nothing reached the cloud; the page says so in words, and once the cloud is back the
// conversation goes on.
test('a cloud that refuses connections ends the turn in words with the call released, and the next turn is answered once it is back', { skip: missing || false, timeout: 300000 }, async () => {
  const MARK = '云端关门';
  const { cloud } = w.place;
  const port = cloud.server.address().port;
  await page.newConversation(s(), '关门');
  await new Promise((r) => { cloud.server.close(r); cloud.server.closeAllConnections(); });
  let log;
  let calls;
  try {
    calls = await callsOf(async () => { log = await turn(MARK, 'cloud refusing connections'); });
  } finally {
    await new Promise((r) => cloud.server.listen(port, '127.0.0.1', r));
  }
  assert.match(log, /本轮结束:失败:[\u4e00-\u9fff]/, log);
  const main = unsettled(calls);
  assert.ok(main.length >= 1, JSON.stringify(calls));
  for (const c of main) {
    assert.ok(heldAs(c, 'RETRYABLE', 'RELEASED', [['FAILED_NOT_SENT', 'DEFINITELY_NOT_SENT', 'connect']]), JSON.stringify(calls));
    assert.deepEqual(c.attempts.map((a) => a[0]), [1, 2], JSON.stringify(calls));
  }
  await nextTurnAnswered(MARK, 'cloud back');
});

test('the cloud failing, refusing or cutting its stream ends the turn in words; each call is billed once and held as far as it may have cost; the next turn is answered', { skip: missing || false, timeout: 600000 }, async () => {
  await page.newConversation(s(), '连接器');
  for (const r of refusals) {
    let go;
    const gate = new Promise((g) => { go = g; });
    modelScript = [{ takes: says(r.mark), answer: (res) => r.answer(res, gate) }];
    const sent = modelRequests.length;
    let log;
    const calls = await callsOf(async () => {
      log = await turn(r.mark, r.what, { meanwhile: async () => {
        if (r.midway) await s().waitFor((m) => document.getElementById('agent-log').textContent.includes(m), { what: 'the first piece', timeout: 60000 }, r.midway);
        go();
      } });
    });
    assert.match(log, /本轮结束:失败:[\u4e00-\u9fff]/, r.mark + ': ' + log);
    const main = unsettled(calls);
    // Whatever the sidecar's own retries (refused before the cloud once a call is held), each
    // request the cloud saw is one attempt in the ledger, and no call is left in flight.
    assert.ok(main.length >= 1, r.mark + ': ' + JSON.stringify(calls));
    for (const c of main) assert.ok(heldAs(c, r.held.state, r.held.hold, [r.attempt]), r.mark + ': ' + JSON.stringify(calls));
    const asked = agentCalls(modelRequests.slice(sent), r.mark).length;
    const attempts = main.reduce((n, c) => n + c.attempts.length, 0);
    assert.equal(asked, attempts, r.mark + ': each request the cloud saw is one attempt in the ledger');
    await nextTurnAnswered(r.mark, r.what);
  }
});

// The translator stops a turn whose stream the cloud holds after its first piece: the turn ends
// cancelled at once, the next turn is answered meanwhile, and the call the agent left is still
// billed as the cloud finishes it, once, with its whole usage.
test('a stream the cloud holds is stopped by the translator; the next turn is answered, and the left call is settled once the cloud ends it', { skip: missing || false, timeout: 300000 }, async () => {
  const MARK = '云端不动';
  let open;
  const held = new Promise((r) => { open = r; });
  let reached = false;
  modelScript = [{ takes: says(MARK), answer: (res) => reply(res, { pieces: ['先说一句,', '后面的'], gate: (i) => (i === 1 ? (reached = true, held) : undefined) }) }];
  await page.newConversation(s(), '停住的流');
  const before = await ledger();
  await page.sendText(s(), MARK);
  await s().waitFor(() => document.getElementById('agent-log').textContent.includes('先说一句,'), { what: 'the first piece', timeout: 60000 });
  assert.ok(reached);
  await s().click('#agent-cancel');
  await page.waitForAnswer(s(), '本轮结束:已取消', 'the stopped turn');
  const left = () => ledger().then((l) => Object.entries(l).filter(([id, c]) => !before[id] && c.state !== 'SETTLED'));
  // While the cloud holds the stream the call stays open: its cost is not known yet.
  const open1 = await left();
  assert.deepEqual(open1.map(([, c]) => [c.state, c.hold]), [['DISPATCHING', 'RESERVED']], JSON.stringify(open1));
  await nextTurnAnswered(MARK, 'stream held');
  open();
  // The cloud ends the stream with its usage: the connector read it to its end for the bill.
  const id = open1[0][0];
  let settled;
  const reader = lockHolder(join(w.place.dataDir, 'agent.sqlite'));
  try {
    await until(async () => { settled = (await ledger(reader))[id]; return settled.state !== 'DISPATCHING'; }, 'the left call settled', 60000);
  } finally {
    reader.close();
  }
  assert.deepEqual(settled, { state: 'SETTLED', hold: 'SETTLED', usage: true, attempts: [[1, 'SETTLED', 'RESPONSE_COMPLETE', null]] });
});

// The cloud refuses the worker's access token. With a renewal that works, the same attempt goes
// again with the new token and the translator sees only the answer; with the session ended at
// the cloud, the turn ends in words, nothing is billed, and after signing in again the
// conversation goes on.
test('an access token the cloud refuses is renewed and the call sent again unseen; a session the cloud ended fails the turn in words, unbilled, until the translator signs in again', { skip: missing || false, timeout: 400000 }, async () => {
  const { cloud } = w.place;
  const unauthorized = (res) => json(res, 401, { error: { code: 'unauthorized', message: 'token expired' } });
  const RENEWED = '令牌过期';
  let refused = 0;
  const heads = [];
  modelScript = [{ takes: says(RENEWED), answer: (res) => {
    const h = res.req.headers;
    heads.push({ auth: h.authorization, key: h['idempotency-key'], call: h['x-linvo-logical-call-id'], no: h['x-linvo-attempt-no'] });
    if (refused++ === 0) { cloud.expire(); return unauthorized(res); }
    return reply(res, { pieces: ['换了令牌照常回答。'] });
  } }];
  await page.newConversation(s(), '令牌');
  const sent = modelRequests.length;
  const renewed = await callsOf(async () => {
    const log = await turn(RENEWED, 'renewed token');
    assert.ok(log.includes('换了令牌照常回答。'), log);
    assert.match(log, /本轮结束:完成/, log);
  });
  // Sent twice, billed once: one attempt, settled with its usage.
  assert.equal(agentCalls(modelRequests.slice(sent), RENEWED).length, 2);
  const main = Object.values(renewed).filter((c) => c.attempts.length);
  assert.deepEqual(unsettled(renewed), [], JSON.stringify(renewed));
  assert.ok(main.every((c) => c.attempts.length === 1), JSON.stringify(renewed));
  // The same attempt went again, only its token renewed; neither token reached the program's log.
  assert.equal(heads.length, 2);
  assert.notEqual(heads[0].auth, heads[1].auth);
  assert.deepEqual(heads.map(({ key, call, no }) => [key, call, no]), [0, 1].map(() => [heads[0].key, heads[0].call, '1']));
  // The log comes through a pipe: its line is awaited, not taken as read at the turn's end.
  await until(() => w.win.driver.log.includes('MODEL_CONNECTOR_ACCESS_EXPIRED_RETRY:' + heads[0].call + ':attempt=1'), 'the resend logged');
  const said = w.win.driver.log;
  for (const { auth } of heads) assert.ok(!said.includes(auth.slice('Bearer '.length)), 'an access token is in the log');

  const ENDED = '会话结束';
  modelScript = [{ takes: says(ENDED), answer: (res) => { cloud.expire(true); return unauthorized(res); } }];
  let log;
  const ended = await callsOf(async () => { log = await turn(ENDED, 'ended session'); });
  assert.match(log, /本轮结束:失败:[\u4e00-\u9fff]/, log);
  for (const c of unsettled(ended)) assert.ok(heldAs(c, 'RETRYABLE', 'RELEASED', [['FAILED_NOT_SENT', 'DEFINITELY_NOT_SENT', 'http_401_not_charged']]), JSON.stringify(ended));
  assert.ok(unsettled(ended).length >= 1, JSON.stringify(ended));

  // Signed in again, the conversation goes on with the new session's token.
  const conversation = await s().execute(() => document.querySelector('#agent-conversations li.active').dataset.id);
  await signIn(s());
  await page.openAgentPage(s());
  await page.selectConversation(s(), conversation);
  await nextTurnAnswered(ENDED, 'signed in again');
});

// The cloud answers the title of a new conversation with a reply past the connector's bound on a
// reply read whole: the title call fails, and is held, since the cloud answered; the
// conversation's title is cut from the translator's words, as for any failed title, and its turn
// is answered.
test('a title reply past its size bound fails only the title; the call is held as answered, and the turn is answered', { skip: missing || false, timeout: 300000 }, async () => {
  const MARK = '超长标题';
  titleOf = (b) => (lastUser(b).includes(MARK) ? '长'.repeat(6 * 1024 * 1024) : '连接器');
  modelScript = [{ takes: says(MARK), answer: (res) => reply(res, { pieces: ['标题太长也照常回答。'] }) }];
  // Under its default title: a title the translator typed would be kept whatever the cloud said.
  await page.newConversation(s(), '新会话');
  let log;
  const calls = await callsOf(async () => { log = await turn(MARK, 'oversized title'); });
  assert.ok(log.includes('标题太长也照常回答。'), log);
  assert.match(log, /本轮结束:完成/, log);
  const held = unsettled(calls);
  assert.equal(held.length, 1, JSON.stringify(calls));
  assert.ok(heldAs(held[0], 'USAGE_UNKNOWN', 'ACTIVE', [['USAGE_UNKNOWN', 'STREAM_DROPPED', 'response_too_large']]), JSON.stringify(calls));
  assert.equal(held[0].attempts.length, 1, JSON.stringify(calls));
  // A title the cloud could not give is cut from the translator's words, as for any failed title.
  assert.equal(await s().execute(() => document.getElementById('agent-title').textContent), MARK);
  titleOf = () => '连接器';
});

// The connector worker dies in the middle of a streamed call: the turn ends in words, the
// program starts a worker again for the next turn, and the call the dead worker could not settle
// is not left in flight: it is held for the reconcile, which settles it from the cloud's receipt.
test('the connector worker killed mid-call ends the turn in words; the next turn is answered, and the call it left is held and then settled from the receipt', { skip: missing || false, timeout: 480000 }, async () => {
  const MARK = '切断连接器';
  let open;
  const held = new Promise((r) => { open = r; });
  modelScript = [{ takes: says(MARK), answer: (res) => reply(res, { pieces: ['前半句,', '后半句。'], gate: (i) => (i === 1 ? held : undefined) }) }];
  await page.newConversation(s(), '切断');
  const before = await ledger();
  let log;
  try {
    log = await turn(MARK, 'worker killed', { meanwhile: async () => {
      await s().waitFor(() => document.getElementById('agent-log').textContent.includes('前半句,'), { what: 'the first piece', timeout: 60000 });
      const worker = connectorPid(w.win.driver, app);
      assert.ok(worker > 0, 'the connector worker is found');
      process.kill(worker, 'SIGKILL');
      await until(() => processEnded(worker), 'the worker to end');
    } });
  } finally {
    open();
  }
  assert.match(log, /本轮结束:失败:[\u4e00-\u9fff]/, log);
  const left = (await ledger().then((l) => Object.keys(l))).filter((id) => !before[id]);
  await nextTurnAnswered(MARK, 'worker started again');
  // The dead worker's call, held until the reconcile settles it from the cloud's receipt (the
  // reconcile looks once a minute).
  const reader = lockHolder(join(w.place.dataDir, 'agent.sqlite'));
  try {
    const now = await ledger(reader);
    const cut = left.filter((id) => now[id].attempts.some((a) => a[3] === 'connector_stopped' || a[2] === 'LATE_SETTLEMENT'));
    // The main call, and the title's too when it was still under way.
    assert.ok(cut.length >= 1, JSON.stringify(left.map((id) => now[id])));
    for (const id of cut) assert.ok(swept(now[id]) || reconciled(now[id]), JSON.stringify(now[id]));
    // No call the dead worker made is left in flight: each was held for the reconcile, or had ended.
    for (const id of left) assert.ok(now[id].state !== 'DISPATCHING' && now[id].hold !== 'RESERVED', JSON.stringify(now[id]));
    await until(async () => { const l = await ledger(reader); return cut.every((id) => reconciled(l[id])); }, 'the left calls settled from the receipt', 180000);
  } finally {
    reader.close();
  }
});
