// The assistant panel's model over a fake bridge: streamed text in order and once, permission
// batches counted down on an injected clock, and the decisions and commits it sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  AgentPanelModel, StreamLog, streamText, batchDeadline, countdownText, decisionVector, permissionItemView,
  conversationEntries, clarificationAnswer, agentErrorText, artifactSaveErrorText, PERMISSION_TTL_MS, batchTimedOut,
  terminalLabel, terminalText, blockedTurnReasons, modelFailureText, receiptKindLabel, receiptResultText, precheckSummaryText, attemptText, toolPhaseLabel, planStateLabel, canPrepareCommit, canCancelCohort, unseenPlansText, interruptedWriteText, libraryLabel, proposalLines, settingsWithAgent, messageWithAttachments, attachRefusal,
  stagedFileCard, intakeCardView, egressSummary, egressText, receiptDetailText, quotaAmounts, reconcileSummaryText, reconcileEventText, runtimeNotice,
  itemsPagerText, revisionLimitText, END_WATCH_QUIET_MS, END_WATCH_WINDOW_MS, keepUnchanged,
  recordText, sameRecord, messageTooLongText, MODEL_REQUEST_LIMIT, validationText, endedStreamText, AGENT_ENABLE_TEXT, AGENT_SWITCH_TEXT,
} from '../../frontend/agent_model.js';

// Answers commands from a table (a value, or a function of the arguments; a thrown value
// rejects), records every call, and lets the test raise events.
class FakeBridge {
  constructor(replies = {}) {
    this.replies = replies;
    this.calls = [];
    this.handlers = new Map();
  }
  async invoke(name, args) {
    this.calls.push({ name, args });
    if (!(name in this.replies)) throw `Command ${name} not found`;
    const r = this.replies[name];
    return typeof r === 'function' ? r(args) : structuredClone(r);
  }
  listen(event, cb) {
    this.handlers.set(event, cb);
  }
  emit(event, payload) {
    this.handlers.get(event)(payload);
  }
  callsOf(name) {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }
}

function clock(start = 1_000_000) {
  const c = { t: start, now: () => c.t };
  return c;
}

const CONV = { id: 'c1', title: '新会话', createdAt: 1, updatedAt: 1, archivedAt: null, eventHwm: 0, titleSource: 'DEFAULT', fullAccess: false };

function baseReplies(extra = {}) {
  return {
    pet_status: { enabled: true, owner: 'KESTRUM2', epoch: 3, admission: 'ACTIVE', phase: 'READY' },
    pet_list_conversations: [CONV],
    pet_create_conversation: (a) => ({ ...CONV, id: 'c2', title: a.title ?? '新会话' }),
    pet_list_messages: [],
    pet_list_timeline: [],
    pet_open_clarification: null,
    pet_conversation_busy: false,
    pet_list_permission_batches: [],
    pet_list_drafts: [],
    pet_receipts: [],
    pet_list_intake_cards: [],
    pet_egress_log: [],
    pet_list_receipts: [],
    ...extra,
  };
}

function delta(seq, text, { channel = 'content', messageKey = 'm1', executionId = 'e1', attemptNo = 1, conversationId = 'c1' } = {}) {
  return { conversationId, executionId, attemptNo, messageKey, channel, delta: text, seq };
}

test('deltas join in seq order per message, reasoning apart, and a repeated seq is dropped', () => {
  const cases = [
    { name: 'in order', seqs: [[0, 'a'], [1, 'b'], [2, 'c']], content: 'abc' },
    { name: 'out of order', seqs: [[2, 'c'], [0, 'a'], [1, 'b']], content: 'abc' },
    { name: 'repeats dropped', seqs: [[0, 'a'], [1, 'b'], [1, 'b'], [0, 'a'], [2, 'c']], content: 'abc' },
    { name: 'a repeat with other text keeps the first', seqs: [[0, 'a'], [0, 'X'], [1, 'b']], content: 'ab' },
  ];
  for (const c of cases) {
    const log = new StreamLog();
    for (const [seq, text] of c.seqs) log.apply(delta(seq, text));
    const [m] = log.forConversation('c1');
    assert.equal(streamText(m), c.content, c.name);
  }

  const log = new StreamLog();
  log.apply(delta(0, '想一想', { channel: 'reasoning' }));
  log.apply(delta(1, '答', {}));
  log.apply(delta(3, '案', {}));
  log.apply(delta(2, '再想', { channel: 'reasoning' }));
  // A second message of the same attempt and a message of another attempt stay apart; a seq
  // counts per attempt, so attempt 2's seq 0 is no repeat.
  log.apply(delta(4, '第二条', { messageKey: 'm2' }));
  log.apply(delta(0, '重试', { attemptNo: 2 }));
  assert.equal(log.apply(delta(1, '重复', { messageKey: 'm2' })), null, 'seq 1 of attempt 1 was seen already');
  const ms = log.forConversation('c1');
  assert.deepEqual(ms.map((m) => [m.attemptNo, m.messageKey, streamText(m), streamText(m, 'reasoning')]), [
    [1, 'm1', '答案', '想一想再想'],
    [2, 'm1', '重试', ''],
    [1, 'm2', '第二条', ''],
  ]);
  assert.deepEqual(log.forConversation('other'), []);
  assert.equal(log.apply({ seq: 'x', delta: 'a' }), null);
});

test('the model follows deltas of the open conversation and drops the stream once the turn is on record', async () => {
  const bridge = new FakeBridge(baseReplies());
  const m = new AgentPanelModel(bridge);
  const seen = [];
  m.onChange((w) => seen.push(w));
  await m.start();
  await m.select('c1');
  seen.length = 0;
  bridge.emit('pet-stream-delta', delta(1, '好'));
  bridge.emit('pet-stream-delta', delta(0, '你'));
  bridge.emit('pet-stream-delta', delta(0, '你'));
  bridge.emit('pet-stream-delta', delta(0, '别处', { conversationId: 'c9', executionId: 'e9' }));
  assert.deepEqual(seen, ['stream', 'stream']);
  assert.equal(streamText(m.stream.forConversation('c1')[0]), '你好');
  assert.equal(m.busy, true);

  bridge.replies.pet_list_timeline = [
    { eventId: 'x', conversationId: 'c1', executionId: 'e1', attemptNo: 1, anchorSeq: 1, kind: 'terminal', state: 'SUCCEEDED' },
  ];
  await m.poll();
  assert.equal(m.busy, false);
  assert.deepEqual(m.stream.forConversation('c1'), []);
});

// The record keeps a turn's text only once a model call completed it: what a stopped or failed
// turn had streamed stays on the page, marked, until the conversation moves on.
test('a stopped or cut-off turn keeps the text it streamed until the next turn', async () => {
  const terminal = (state, executionId = 'e1') => ({ eventId: 'end-' + executionId, executionId, anchorSeq: 1, kind: 'terminal', state });
  const cases = [
    { name: 'stopped', timeline: [terminal('CANCELLED')], ended: 'stopped' },
    { name: 'failed', timeline: [terminal('FAILED')], ended: 'cut' },
    { name: 'idle with no end on record', timeline: [], ended: 'cut' },
    { name: 'completed', timeline: [terminal('COMPLETED')], ended: null },
    { name: 'stopped, its text on record', timeline: [{ eventId: 'a', executionId: 'e1', anchorSeq: 1, kind: 'assistant_delta', delta: '正在查找术语' }, terminal('CANCELLED')], ended: null },
  ];
  for (const c of cases) {
    const bridge = new FakeBridge(baseReplies({ pet_conversation_busy: true, pet_cancel: { cancelled: true }, pet_send_message: {} }));
    const m = new AgentPanelModel(bridge);
    await m.start();
    await m.select('c1');
    bridge.emit('pet-stream-delta', delta(0, '正在查找'));
    bridge.emit('pet-stream-delta', delta(1, '术语'));
    bridge.replies.pet_conversation_busy = false;
    bridge.replies.pet_list_timeline = c.timeline;
    await m.cancel();
    const held = m.stream.forConversation('c1');
    if (c.ended === null) {
      assert.deepEqual(held, [], c.name);
      continue;
    }
    assert.equal(held.length, 1, c.name);
    assert.equal(streamText(held[0]), '正在查找术语', c.name);
    assert.equal(held[0].ended, c.ended, c.name);
    assert.match(endedStreamText(held[0].ended), c.ended === 'stopped' ? /^已停止/ : /^回答中断/, c.name);
    // Not live: the record's entries of the turn are not held back for it.
    assert.equal(m.entriesSource().live.size, 0, c.name);
    await m.poll();
    await m.refresh();
    assert.equal(m.stream.forConversation('c1').length, 1, c.name + ': kept across reads');
    await m.send('再试一次');
    assert.deepEqual(m.stream.forConversation('c1'), [], c.name + ': the next turn moves on');
  }

  // A new turn that streams moves the conversation on as well.
  const bridge = new FakeBridge(baseReplies({ pet_list_timeline: [terminal('CANCELLED')] }));
  const m = new AgentPanelModel(bridge);
  await m.start();
  await m.select('c1');
  bridge.emit('pet-stream-delta', delta(0, '半句'));
  await m.refresh();
  assert.equal(m.stream.forConversation('c1')[0].ended, 'stopped');
  bridge.emit('pet-stream-delta', delta(0, '新的', { executionId: 'e2' }));
  assert.deepEqual(m.stream.forConversation('c1').map((x) => x.executionId), ['e2']);
});

test('while a turn runs, a tool step on record shows before the turn ends, beside the stream', async () => {
  const bridge = new FakeBridge(baseReplies({ pet_conversation_busy: true }));
  const m = new AgentPanelModel(bridge);
  await m.start();
  await m.select('c1');
  bridge.emit('pet-stream-delta', delta(0, '先查一下'));
  const seen = [];
  m.onChange((w) => seen.push(w));
  await m.poll();
  assert.deepEqual(seen, []); // nothing new on record: nothing redrawn

  bridge.replies.pet_list_timeline = [
    { eventId: 'a', executionId: 'e1', anchorSeq: 1, kind: 'assistant_delta', delta: '先查一下' },
    { eventId: 't', executionId: 'e1', anchorSeq: 1, kind: 'tool_activity', activity: { tool: 'bash', phase: 'started', ok: true } },
  ];
  await m.poll();
  assert.deepEqual(seen, ['stream']);
  assert.equal(m.busy, true);
  // The running tool shows; the text is still the stream's, not twice.
  assert.deepEqual(m.entries().map((e) => e.item.eventId), ['t']);
  assert.equal(streamText(m.stream.forConversation('c1')[0]), '先查一下');
});

test('a running turn\'s record is read by one poll at a time, and not while its text streams', async () => {
  const bridge = new FakeBridge(baseReplies({ pet_conversation_busy: true }));
  const m = new AgentPanelModel(bridge);
  await m.start();
  await m.select('c1');
  const reads = () => bridge.callsOf('pet_list_timeline').length;
  const before = reads();
  await Promise.all([m.poll(), m.poll(), m.poll()]);
  assert.equal(reads(), before + 1, 'polls that come while one runs are not doubled');
  bridge.emit('pet-stream-delta', delta(0, '先'));
  await m.poll();
  assert.equal(reads(), before + 1, 'text streamed since the last poll');
  await m.poll();
  assert.equal(reads(), before + 2, 'the stream paused: the record is read');
});

test('a turn\'s end is watched for by its busy flag alone after the turn\'s last sign, and taken once when the watch and the poll both find it', async () => {
  const c = clock();
  const bridge = new FakeBridge(baseReplies({ pet_conversation_busy: true }));
  const m = new AgentPanelModel(bridge, { now: c.now });
  await m.start();
  await m.select('c1');
  const count = () => Object.fromEntries(['pet_conversation_busy', 'pet_list_timeline', 'pet_list_messages', 'pet_status'].map((n) => [n, bridge.callsOf(n).length]));
  const busyReads = () => bridge.callsOf('pet_conversation_busy').length;
  let before = count();
  await m.watchEnd();
  assert.deepEqual(count(), before, 'no sign of the turn yet: left to the poll');

  bridge.emit('pet-stream-delta', delta(0, '先'));
  await m.watchEnd();
  assert.equal(busyReads(), before.pet_conversation_busy, 'text has just streamed');
  c.t += END_WATCH_QUIET_MS;
  await m.watchEnd();
  await m.watchEnd();
  assert.deepEqual(count(), { ...before, pet_conversation_busy: before.pet_conversation_busy + 2 }, 'only the flag is read');
  c.t += END_WATCH_WINDOW_MS;
  await m.watchEnd();
  assert.equal(busyReads(), before.pet_conversation_busy + 2, 'a turn quiet this long (a tool, a decision) is left to the poll');
  // A batch told again is most often the resumed run's end: read at once.
  bridge.emit('pet-permission-batch', { eventId: 'permission-batch:b1:3', conversationId: 'c1', batch: batch({ state: 'RESUMED', revision: 3 }) });
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(busyReads(), before.pet_conversation_busy + 3);
  assert.equal(m.busy, true);

  // The turn ends: the watch and a poll under way at once read the record once between them.
  c.t += END_WATCH_QUIET_MS;
  bridge.replies.pet_conversation_busy = false;
  bridge.replies.pet_list_messages = [{ eventSeq: 2, role: 'assistant', body: '好了' }];
  before = count();
  await Promise.all([m.watchEnd(), m.poll(), m.watchEnd()]);
  const after = count();
  assert.equal(after.pet_list_messages - before.pet_list_messages, 1, 'the record read once');
  assert.equal(m.busy, false);
  assert.deepEqual(m.messages.map((x) => x.body), ['好了']);

  // With no turn running the watch reads nothing.
  before = count();
  await m.watchEnd();
  assert.deepEqual(count(), before);
});

// The page draws the record again only when the source of its entries differs; a source that
// stayed the same while its entries changed would leave the conversation showing the old ones.
test('the entries\' source stays the same for a fragment of a live turn and changes with what changes the entries', async () => {
  const bridge = new FakeBridge(baseReplies({ pet_conversation_busy: true }));
  const m = new AgentPanelModel(bridge);
  await m.start();
  await m.select('c1');
  const same = (a, b) => a.messages === b.messages && a.timeline === b.timeline && a.liveKey === b.liveKey;
  const idsOf = (source) => m.entries(source).map((e) => (e.type === 'message' ? e.message.body : e.item.eventId));
  bridge.emit('pet-stream-delta', delta(0, '先'));
  const first = m.entriesSource();
  bridge.emit('pet-stream-delta', delta(1, '查'));
  assert.ok(same(first, m.entriesSource()), 'a fragment of the same turn');
  assert.deepEqual(idsOf(m.entriesSource()), idsOf(first));
  bridge.emit('pet-stream-delta', delta(0, '另一轮', { executionId: 'e2', messageKey: 'm2' }));
  assert.ok(!same(first, m.entriesSource()), 'a second turn begins to stream');
  const second = m.entriesSource();
  bridge.replies.pet_list_timeline = [
    { eventId: 't', executionId: 'e1', anchorSeq: 1, kind: 'tool_activity', activity: { tool: 'bash', phase: 'started', ok: true } },
  ];
  await m.poll(); // text streamed since the last poll: the record is read at the next one
  assert.ok(same(second, m.entriesSource()));
  await m.poll();
  assert.ok(!same(second, m.entriesSource()), 'the timeline read again with more in it');
  assert.deepEqual(idsOf(m.entriesSource()), ['t']);
});

// A record read again is what the program answered, with the objects already held standing in
// for the records that did not change: the page reuses what it drew of those.
test('a list read again keeps the held objects of the records that did not change, and the held list when none did', () => {
  const r = (id, text) => ({ eventId: id, executionId: 'e1', anchorSeq: 1, kind: 'reasoning', text });
  const recovery = { executionId: 'e1', anchorSeq: 1, kind: 'recovery', gap_state: 'RESUMED' };
  const held = [r('a', '1'), r('b', '2'), r('c', '3'), recovery];
  const cases = [
    { what: 'the same records', fresh: [r('a', '1'), r('b', '2'), r('c', '3'), recovery], kept: [0, 1, 2, 3], whole: true },
    { what: 'one added at the end', fresh: [r('a', '1'), r('b', '2'), r('c', '3'), recovery, r('d', '4')], kept: [0, 1, 2, 3, -1] },
    { what: 'one changed', fresh: [r('a', '1'), r('b', '2+'), r('c', '3'), recovery], kept: [0, -1, 2, 3] },
    // Found by their ids; a record with none only at its own place.
    { what: 'one gone', fresh: [r('a', '1'), r('c', '3'), recovery], kept: [0, 2, -1] },
    { what: 'one come before', fresh: [r('z', '0'), r('a', '1'), r('b', '2'), r('c', '3'), recovery], kept: [-1, 0, 1, 2, -1] },
    { what: 'two swapped', fresh: [r('b', '2'), r('a', '1'), r('c', '3'), recovery], kept: [1, 0, 2, 3] },
    { what: 'an id seen twice', fresh: [r('a', '1'), r('a', '1'), r('c', '3'), recovery], kept: [0, 0, 2, 3] },
    { what: 'a held id with another content', fresh: [r('c', '1'), r('b', '2'), r('a', '3'), recovery], kept: [-1, 1, -1, 3] },
    { what: 'nothing', fresh: [], kept: [] },
  ];
  for (const c of cases) {
    const fresh = structuredClone(c.fresh);
    const out = keepUnchanged(held, fresh, (x) => x.eventId);
    assert.deepEqual(out, fresh, c.what);
    assert.equal(out === held, !!c.whole, c.what);
    assert.deepEqual(out.map((x) => held.indexOf(x)), c.kept, c.what);
  }
});

// Records as the program sends them, and small changes of them: a value, a key, the keys' order,
// an item more or less, one kind of value for another. Seeded, so that a failure is found again.
function recordPairs(seed, count) {
  let x = seed;
  const rand = (n) => { x = (x * 1103515245 + 12345) % 2147483648; return x % n; };
  const leaves = [0, -0, 1, 1.5, -2, 1e21, '', '0', 'a', '晶圆', 'a\u0000b', '\ud83d\ude00', null, true, false];
  const value = (depth) => {
    const k = rand(depth > 2 ? 1 : 4);
    if (k === 0) return leaves[rand(leaves.length)];
    if (k === 1) return Array.from({ length: rand(4) }, () => value(depth + 1));
    const o = {};
    for (let i = rand(5); i > 0; i--) o[['id', 'kind', 'batch', 'items', '0', '10', 'a', '__proto__'][rand(8)]] = value(depth + 1);
    return o;
  };
  const change = (v) => {
    if (v === null || typeof v !== 'object') return leaves[rand(leaves.length)];
    if (Array.isArray(v)) {
      const a = [...v];
      const r = rand(3);
      if (r === 0 || !a.length) a.push(value(2));
      else if (r === 1) a.pop();
      else { const i = rand(a.length); a[i] = change(a[i]); }
      return a;
    }
    const keys = Object.keys(v);
    const r = rand(4);
    if (r === 0 || !keys.length) return { ...v, extra: value(2) };
    if (r === 1) return Object.fromEntries(Object.entries(v).reverse());
    if (r === 2) { const o = { ...v }; delete o[keys[rand(keys.length)]]; return o; }
    const k = keys[rand(keys.length)];
    return { ...v, [k]: change(v[k]) };
  };
  const pairs = [];
  for (let i = 0; i < count; i++) {
    const a = JSON.parse(JSON.stringify(value(0)));
    // Half the pairs equal as written (each side read on its own), half changed in one place.
    pairs.push([a, JSON.parse(JSON.stringify(rand(2) ? a : change(a)))]);
  }
  return pairs;
}

// The comparison held and read records went through before: their texts.
const sameText = (a, b) => recordText(a) === recordText(b);

test('two records compare equal exactly when their texts are the same', () => {
  const cases = [
    ['equal objects', { a: 1, b: [1, { c: '晶圆' }] }, { a: 1, b: [1, { c: '晶圆' }] }],
    ['keys in another order', { a: 1, b: 2 }, { b: 2, a: 1 }],
    ['a key more', { a: 1 }, { a: 1, b: null }],
    ['null and a missing key', { a: null }, {}],
    ['an array and an object of its items', [1], { 0: 1 }],
    ['zero and minus zero', { n: 0 }, JSON.parse('{"n":-0}')],
    ['a number and its text', { n: 1 }, { n: '1' }],
    ['false and null', [false], [null]],
    ['an empty array and an empty object', [], {}],
    ['a longer array', [1, 2], [1, 2, 3]],
    ['integer keys first, as written', JSON.parse('{"b":1,"2":2}'), JSON.parse('{"2":2,"b":1}')],
    ['a deep change', { x: { y: { z: [1, 2, { w: 'a' }] } } }, { x: { y: { z: [1, 2, { w: 'b' }] } } }],
    ['the same object', recordPairs(7, 1)[0][0], null],
  ];
  for (const [what, a, b0] of cases) {
    const b = b0 === null ? a : b0;
    assert.equal(sameRecord(a, b), sameText(a, b), what);
    assert.equal(sameRecord(b, a), sameText(b, a), what + ', the other way');
  }
  let equal = 0;
  for (const [a, b] of recordPairs(12345, 3000)) {
    assert.equal(sameRecord(a, b), sameText(a, b), JSON.stringify([a, b]));
    if (sameText(a, b)) equal += 1;
  }
  assert.ok(equal > 0 && equal < 3000, 'both answers were met');
});

test('a list read again keeps the same objects as comparing the records\' texts kept', () => {
  // keepUnchanged as it compared before: the held and the fresh record written out.
  const former = (held, fresh, idOf) => keepUnchanged(held, fresh, idOf, sameText);
  const pairs = recordPairs(99, 2400);
  for (let round = 0; round < 200; round++) {
    const slice = pairs.slice(round * 12, round * 12 + 12);
    const held = slice.map(([a], i) => (a && typeof a === 'object' && !Array.isArray(a) ? { eventId: 'e' + (i % 7), ...a } : a));
    const fresh = slice.map(([, b], i) => (b && typeof b === 'object' && !Array.isArray(b) ? { eventId: 'e' + ((i + round) % 7), ...b } : b));
    // Read again as it was, read again with one change each, and in another order.
    for (const list of [JSON.parse(JSON.stringify(held)), fresh, [...fresh].reverse(), fresh.slice(1)]) {
      const now = keepUnchanged(held, list, (x) => x.eventId);
      const was = former(held, list, (x) => x.eventId);
      assert.equal(now === held, was === held, 'round ' + round);
      assert.equal(now.length, was.length);
      now.forEach((x, i) => assert.equal(x, was[i], `round ${round}, record ${i}`));
    }
  }
});

test('a turn\'s end keeps the held messages and timeline items that did not change, and the lists when the record did not', async () => {
  const question = { id: 'm1', role: 'user', eventSeq: 1, body: '问' };
  const step = { eventId: 't', executionId: 'e1', anchorSeq: 1, kind: 'tool_activity', activity: { tool: 'bash', phase: 'started' } };
  const bridge = new FakeBridge(baseReplies({ pet_conversation_busy: true, pet_list_messages: [question], pet_list_timeline: [step] }));
  const m = new AgentPanelModel(bridge);
  await m.start();
  await m.select('c1');
  const [heldQuestion, heldStep] = [m.messages[0], m.timeline[0]];
  const source = m.entriesSource();
  await m.refresh();
  assert.equal(m.entriesSource().messages, source.messages, 'the same record read again');
  assert.equal(m.entriesSource().timeline, source.timeline);

  bridge.replies.pet_list_messages = [question, { id: 'm2', role: 'assistant', eventSeq: 2, body: '答' }];
  bridge.replies.pet_list_timeline = [{ ...step, activity: { ...step.activity, phase: 'finished' } },
    { eventId: 'x', executionId: 'e1', anchorSeq: 1, kind: 'terminal', state: 'SUCCEEDED' }];
  bridge.replies.pet_conversation_busy = false;
  await m.poll();
  assert.equal(m.busy, false);
  assert.deepEqual([m.messages, m.timeline], [bridge.replies.pet_list_messages, bridge.replies.pet_list_timeline]);
  assert.equal(m.messages[0], heldQuestion);
  assert.notEqual(m.timeline[0], heldStep, 'the step changed');
});

test('a batch counts down from its remaining time on the page clock, capped at 90 s', () => {
  const cases = [
    { batch: { state: 'PENDING', remainingMs: 90000 }, at: 5000, deadline: 95000 },
    { batch: { state: 'PENDING', remainingMs: 12345 }, at: 0, deadline: 12345 },
    { batch: { state: 'PENDING', remainingMs: 500000 }, at: 0, deadline: PERMISSION_TTL_MS },
    { batch: { state: 'PENDING', remainingMs: -5 }, at: 7, deadline: 7 },
    { batch: { state: 'READY', remainingMs: 90000 }, at: 7, deadline: 7 },
  ];
  for (const c of cases) assert.equal(batchDeadline(c.batch, c.at), c.deadline, JSON.stringify(c));
  assert.equal(countdownText(90000), '剩余 90 秒');
  assert.equal(countdownText(1), '剩余 1 秒');
  assert.equal(countdownText(0), '已过期');
});

function batch(over = {}) {
  return {
    eventId: 'permission-batch:b1:1', batchId: 'b1', conversationId: 'c1', executionId: 'e1', ownerEpoch: 3,
    state: 'PENDING', revision: 1, createdAt: 10, expiresAt: 90010, remainingMs: 90000,
    items: [
      { itemIndex: 0, toolName: 'bash', effect: '列出文件', effectSource: 'model', scope: 'command: ls /mnt', scopeTruncated: false, risk: 'R1', decision: null },
      { itemIndex: 1, toolName: 'write_file', effect: '写入文件', effectSource: 'linvo', scope: '', scopeTruncated: false, risk: 'R2', decision: null },
    ],
    ...over,
  };
}

test('a permission request raised in a conversation the translator is not reading marks that conversation until it is decided or runs out', async () => {
  const c = clock(0);
  const bridge = new FakeBridge(baseReplies({ pet_list_conversations: [CONV, { ...CONV, id: 'c2' }] }));
  const m = new AgentPanelModel(bridge, { now: c.now });
  const seen = [];
  m.onChange((w) => seen.push(w));
  await m.start();
  await m.select('c1');
  seen.length = 0;
  bridge.emit('pet-permission-batch', { eventId: 'permission-batch:b2:1', conversationId: 'c2', batch: batch({ batchId: 'b2', conversationId: 'c2' }) });
  assert.deepEqual(seen, ['conversations']);
  assert.deepEqual([...m.waitingConversations()], ['c2']);
  c.t += 90000;
  assert.deepEqual([...m.waitingConversations()], [], 'a request that ran out waits no more');
  c.t = 0;
  bridge.emit('pet-permission-batch', { eventId: 'permission-batch:b2:2', conversationId: 'c2', batch: batch({ batchId: 'b2', conversationId: 'c2', state: 'READY', revision: 2 }) });
  assert.deepEqual([...m.waitingConversations()], []);
});

test('a batch told again as the page holds it draws nothing again; a changed copy does, and a told batch still hastens the end read', async () => {
  const c = clock();
  const bridge = new FakeBridge(baseReplies({ pet_conversation_busy: true }));
  const m = new AgentPanelModel(bridge, { now: c.now });
  const seen = [];
  m.onChange((w) => seen.push(w));
  await m.start();
  await m.select('c1');
  const resumed = (over = {}) => batch({ state: 'RESUMED', revision: 3, remainingMs: 0, ...over });
  bridge.emit('pet-permission-batch', { eventId: 'permission-batch:b1:3', conversationId: 'c1', batch: resumed() });
  bridge.emit('pet-permission-batch', { eventId: 'permission-batch:b2:1', conversationId: 'c1', batch: resumed({ batchId: 'b2', revision: 1 }) });
  await new Promise((r) => setTimeout(r, 0));
  seen.length = 0;
  const busyReads = () => bridge.callsOf('pet_conversation_busy').length;
  const before = busyReads();
  // The end of a resume tells both again, unchanged: nothing to draw, but the turn's end is read.
  bridge.emit('pet-permission-batch', { eventId: 'permission-batch:b1:3', conversationId: 'c1', batch: resumed() });
  bridge.emit('pet-permission-batch', { eventId: 'permission-batch:b2:1', conversationId: 'c1', batch: resumed({ batchId: 'b2', revision: 1 }) });
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(seen.filter((w) => w === 'permissions'), []);
  assert.equal(busyReads(), before + 1, 'the told batches read the busy flag once');
  // A copy that differs in anything is taken and drawn.
  bridge.emit('pet-permission-batch', { eventId: 'permission-batch:b2:2', conversationId: 'c1', batch: resumed({ batchId: 'b2', revision: 2, state: 'CANCELLED' }) });
  assert.deepEqual(seen.filter((w) => w === 'permissions'), ['permissions']);
  assert.equal(m.batches.get('b2').batch.state, 'CANCELLED');
  await new Promise((r) => setTimeout(r, 0));

  // A changed batch told while the turn runs: the busy flag is asked for before the page draws
  // the batch, so that the read is under way while it draws; the same one read as before.
  const asked = [];
  m.onChange((w) => { if (w === 'permissions') asked.push(busyReads()); });
  const reads = busyReads();
  bridge.emit('pet-permission-batch', { eventId: 'permission-batch:b3:1', conversationId: 'c1', batch: resumed({ batchId: 'b3', revision: 1 }) });
  assert.deepEqual(asked, [reads + 1]);
  bridge.emit('pet-permission-batch', { eventId: 'permission-batch:b3:2', conversationId: 'c1', batch: resumed({ batchId: 'b3', revision: 2 }) });
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(busyReads(), reads + 1, 'one read for the batches told together');
  assert.equal(m.batches.get('b3').batch.revision, 2);
});

test('a decision goes out as approve and reject in item order with the revision and epoch shown', async () => {
  const c = clock();
  const bridge = new FakeBridge(baseReplies({
    pet_decide_permission_batch: (a) => ({ ...batch(), state: 'READY', revision: 2, remainingMs: 0,
      items: batch().items.map((it, i) => ({ ...it, decision: a.decisions[i].decision })) }),
  }));
  const m = new AgentPanelModel(bridge, { now: c.now });
  await m.start();
  await m.select('c1');
  bridge.emit('pet-permission-batch', { eventId: 'permission-batch:b1:1', conversationId: 'c1', batch: batch() });
  assert.equal(m.batchesShown()[0].remainingMs, 90000);

  // A choice missing for one item sends nothing.
  assert.equal(await m.decide('b1', { 0: 'approve' }), undefined);
  assert.equal(bridge.callsOf('pet_decide_permission_batch').length, 0);
  assert.match(m.errors['permission:b1'], /每一项/);

  c.t += 30000;
  assert.equal(m.batchesShown()[0].remainingMs, 60000);
  const r = await m.decide('b1', new Map([[1, { decision: 'reject', message: '不要写' }], [0, 'approve']]));
  assert.deepEqual(bridge.callsOf('pet_decide_permission_batch'), [{
    conversationId: 'c1', batchId: 'b1', expectedRevision: 1, expectedOwnerEpoch: 3,
    decisions: [
      { itemIndex: 0, decision: { type: 'approve' } },
      { itemIndex: 1, decision: { type: 'reject', message: '不要写' } },
    ],
  }]);
  assert.equal(r.state, 'READY');
  const shown = m.batchesShown();
  assert.equal(shown.length, 1);
  assert.equal(shown[0].batch.revision, 2);
  assert.equal(shown[0].remainingMs, 0);

  // An older copy arriving late does not undo the decision.
  bridge.emit('pet-permission-batch', { eventId: 'permission-batch:b1:1', conversationId: 'c1', batch: batch() });
  assert.equal(m.batchesShown()[0].batch.state, 'READY');
});

test('a batch whose time ran out is not sent; the tick reads it again from the program', async () => {
  const c = clock();
  const bridge = new FakeBridge(baseReplies({ pet_decide_permission_batch: () => { throw 'unexpected'; } }));
  const m = new AgentPanelModel(bridge, { now: c.now });
  await m.start();
  await m.select('c1');
  bridge.emit('pet-permission-batch', { eventId: 'e', conversationId: 'c1', batch: batch({ remainingMs: 20000 }) });
  c.t += 19999;
  await m.tick();
  assert.equal(bridge.callsOf('pet_list_permission_batches').length, 1, 'not yet due');
  assert.equal(m.batchesShown()[0].remainingMs, 1);
  c.t += 1;
  assert.equal(m.batchesShown()[0].expired, true);
  bridge.replies.pet_list_permission_batches = [batch({ state: 'READY', revision: 2, remainingMs: 0,
    items: batch().items.map((it) => ({ ...it, decision: { type: 'reject', message: 'PERMISSION_EXPIRED' } })) })];
  assert.equal(await m.decide('b1', { 0: 'approve', 1: 'approve' }), undefined);
  assert.equal(bridge.callsOf('pet_decide_permission_batch').length, 0);
  assert.match(m.errors['permission:b1'], /过期/);
  assert.equal(m.batchesShown()[0].batch.state, 'READY');
  assert.equal(m.batchesShown()[0].expired, false);
  // Decided by the clock, not by the translator: it still reads as run out.
  assert.equal(m.batchesShown()[0].timedOut, true);
});

test('only the expiry decision marks a decided batch as timed out', () => {
  const decided = (decision) => batch({ state: 'READY', items: batch().items.map((it) => ({ ...it, decision })) });
  const cases = [
    ['expired', decided({ type: 'reject', message: 'PERMISSION_EXPIRED' }), true],
    ['rejected by the translator', decided({ type: 'reject', message: '不要' }), false],
    ['approved', decided({ type: 'approve' }), false],
    ['still waiting', batch(), false],
    ['no items', batch({ state: 'CANCELLED', items: [] }), false],
  ];
  for (const [name, b, want] of cases) assert.equal(batchTimedOut(b), want, name);
});

test('a refused decision reads the batch again and shows the refusal', async () => {
  const bridge = new FakeBridge(baseReplies({
    pet_decide_permission_batch: () => { throw 'PERMISSION_BATCH_STALE_REVISION:expected=1,current=2'; },
  }));
  const m = new AgentPanelModel(bridge, { now: () => 0 });
  await m.start();
  await m.select('c1');
  m.onPermissionBatch({ batch: batch() });
  await m.decide('b1', ['approve', 'reject']);
  assert.match(m.errors['permission:b1'], /PERMISSION_BATCH_STALE_REVISION:expected=1,current=2/);
  assert.equal(bridge.callsOf('pet_list_permission_batches').length, 2);
});

test('a permission item always shows its scope and marks the model\'s own description', () => {
  const [a, b] = batch().items.map(permissionItemView);
  assert.equal(a.effectFromModel, true);
  assert.match(a.effectLabel, /智能体自述/);
  assert.equal(a.scope, 'command: ls /mnt');
  assert.equal(b.effectFromModel, false);
  assert.equal(b.scopeMissing, true);
  assert.match(b.scope, /范围/);
  // An unknown source counts as the model's.
  assert.equal(permissionItemView({ itemIndex: 0, effect: 'x', scope: 's' }).effectFromModel, true);
  assert.equal(permissionItemView({ ...batch().items[0], decision: { type: 'reject', message: 'm' } }).decision, 'reject');
});

test('send, answer and cancel carry the arguments the commands read', async () => {
  const bridge = new FakeBridge(baseReplies({
    pet_send_message: null, pet_submit_clarification: null,
    pet_cancel: { cancelled: true, billedCallsInFlight: 1 },
  }));
  const m = new AgentPanelModel(bridge);
  await m.start();
  await m.select('c1');
  assert.equal(await m.send('   '), false);
  await m.send('你好');
  await m.send('找术语', '挖术语', true);
  await m.send('x', null, false);
  assert.deepEqual(bridge.callsOf('pet_send_message'), [
    { conversationId: 'c1', text: '你好' },
    { conversationId: 'c1', text: '找术语', skill: '挖术语', thinkingEnabled: true },
    { conversationId: 'c1', text: 'x', thinkingEnabled: false },
  ]);
  assert.equal(m.busy, true);

  const req = { requestId: 'r1', source: 'ask_clarification', question: '哪个?', inputMode: 'options', options: [{ id: 'o2', label: '第二个', value: 'two' }] };
  await m.answer(clarificationAnswer(req, { option: req.options[0] }));
  await m.answer(clarificationAnswer(req, { text: '自己写的' }));
  assert.deepEqual(bridge.callsOf('pet_submit_clarification').map((a) => a.answer), [
    { requestId: 'r1', source: 'ask_clarification', responseKind: 'option', value: 'two', optionId: 'o2', readable: '第二个' },
    { requestId: 'r1', source: 'ask_clarification', responseKind: 'text', value: '自己写的', optionId: null, readable: null },
  ]);
  bridge.replies.pet_list_permission_batches = [batch()];
  await m.loadBatches();
  bridge.replies.pet_list_permission_batches = [batch({ state: 'CANCELLED', revision: 2 })];
  assert.deepEqual(await m.cancel(), { cancelled: true, billedCallsInFlight: 1 });
  // The batch the cancel ended is no longer shown as waiting.
  assert.deepEqual(m.batchesShown().map((b) => b.batch.state), ['CANCELLED']);

  bridge.replies.pet_send_message = () => { throw 'CONVERSATION_BUSY: 上一条还在回复中:e1'; };
  m.busy = false;
  assert.equal(await m.send('再来'), false);
  assert.equal(m.errors.send, '助手还在回复上一条消息:请等它答完,或点「停止」后再发送。(CONVERSATION_BUSY: 上一条还在回复中:e1)');
  assert.equal(m.busy, false);
});

test('the first message of a new conversation shows as its summary in the list without a reload', async () => {
  const bridge = new FakeBridge(baseReplies({ pet_send_message: null }));
  const m = new AgentPanelModel(bridge);
  await m.start();
  await m.create();
  // The program writes the summary from the first user message: the list read after the send has it.
  bridge.replies.pet_list_conversations = [{ ...CONV, id: 'c2', firstUserSummary: '你好' }, CONV];
  const reads = bridge.callsOf('pet_list_conversations').length;
  await m.send('你好');
  assert.equal(m.current().firstUserSummary, '你好');
  await m.send('再问一句');
  assert.equal(bridge.callsOf('pet_list_conversations').length, reads + 1, 'read once, for the first message only');
});

test('archiving the open conversation opens the next one, and the last one leaves none open', async () => {
  const other = { ...CONV, id: 'c2', title: '另一个' };
  const bridge = new FakeBridge(baseReplies({ pet_list_conversations: [CONV, other], pet_archive_conversation: null }));
  const m = new AgentPanelModel(bridge);
  await m.start();
  await m.select('c1');
  assert.equal(await m.archive(), true);
  assert.deepEqual(bridge.callsOf('pet_archive_conversation'), [{ conversationId: 'c1' }]);
  assert.deepEqual([m.currentId, m.conversations.map((c) => c.id)], ['c2', ['c2']]);
  assert.deepEqual(bridge.callsOf('pet_list_messages').at(-1).conversationId, 'c2');
  assert.equal(await m.archive(), true);
  assert.deepEqual([m.currentId, m.conversations], [null, []]);
});

test('a title typed for a new conversation is set as the translator\'s, so that the model\'s title after the first turn does not replace it', async () => {
  // The program's rules: a created title is a default one; a rename by the user marks it as
  // theirs (and a rename to the title held changes nothing); the model's title replaces only a
  // title that is not the user's.
  const held = new Map();
  const store = {
    pet_create_conversation: (a) => {
      const c = { ...CONV, id: `c${held.size + 2}`, title: a.title ?? '新会话', titleSource: 'DEFAULT' };
      held.set(c.id, c);
      return c;
    },
    pet_rename_conversation: ({ conversationId, newTitle }) => {
      const c = held.get(conversationId);
      const t = newTitle.trim();
      if (![...t].length || [...t].length > 32) throw 'TITLE_LENGTH_INVALID';
      if (t !== c.title) Object.assign(c, { title: t, titleSource: 'MANUAL' });
      return { ...c };
    },
  };
  const modelRetitle = (id, title) => {
    const c = held.get(id);
    if (c.titleSource !== 'MANUAL') Object.assign(c, { title, titleSource: 'AUTO' });
    return { ...c };
  };
  const cases = [
    { typed: '真实文件', title: '真实文件', source: 'MANUAL', after: '真实文件' },
    { typed: '  真实文件  ', title: '真实文件', source: 'MANUAL', after: '真实文件' },
    { typed: undefined, title: '新会话', source: 'DEFAULT', after: '模型的标题' },
    { typed: '字'.repeat(32), title: '字'.repeat(32), source: 'MANUAL', after: '字'.repeat(32) },
  ];
  for (const k of cases) {
    const bridge = new FakeBridge(baseReplies(store));
    const m = new AgentPanelModel(bridge);
    await m.start();
    const c = await m.create(k.typed);
    assert.ok(c, JSON.stringify(k));
    assert.deepEqual([c.title, c.titleSource, m.current().title, m.current().titleSource], [k.title, k.source, k.title, k.source], JSON.stringify(k));
    assert.deepEqual(bridge.callsOf('pet_create_conversation'), [{}], 'the conversation is made once, under the default title');
    assert.equal(m.errors.conversations, undefined);
    // The first turn ends with the model's title for the conversation.
    bridge.emit('pet-conversation-updated', modelRetitle(c.id, '模型的标题'));
    assert.equal(m.current().title, k.after, JSON.stringify(k));
  }

  // A title longer than the rename takes is refused before a conversation is made.
  const bridge = new FakeBridge(baseReplies(store));
  const m = new AgentPanelModel(bridge);
  await m.start();
  assert.equal(await m.create('字'.repeat(33)), undefined);
  assert.deepEqual(bridge.callsOf('pet_create_conversation'), []);
  assert.equal(m.errors.conversations, '会话标题最多 32 个字符(这个有 33 个),会话未创建:请改短后再新建。');
  // A rename that fails leaves the conversation made under the default title, and says why.
  bridge.replies.pet_rename_conversation = () => { throw 'CONVERSATION_NOT_FOUND'; };
  const made = await m.create('专利');
  assert.deepEqual([made.title, made.titleSource, m.currentId], ['新会话', 'DEFAULT', made.id]);
  assert.match(m.errors.conversations, /CONVERSATION_NOT_FOUND/);
});

// Two quick clicks on 新建会话 make one conversation, as two on 发送 send one message; a click
// after it is made makes the next.
test('a second create while one is under way makes no second conversation', async () => {
  const bridge = new FakeBridge(baseReplies());
  const m = new AgentPanelModel(bridge);
  await m.start();
  const [a, b] = await Promise.all([m.create('专利'), m.create('专利')]);
  assert.equal(a, b);
  assert.equal(bridge.callsOf('pet_create_conversation').length, 1);
  assert.deepEqual(m.conversations.map((c) => c.id), ['c2', 'c1']);
  await m.create();
  assert.equal(bridge.callsOf('pet_create_conversation').length, 2);
});

test('clearing a conversation\'s record takes its first message out of the list at once', async () => {
  const bridge = new FakeBridge(baseReplies({
    pet_list_conversations: [{ ...CONV, firstUserSummary: '旧的问题' }],
    pet_clear_conversation: 3,
  }));
  const m = new AgentPanelModel(bridge);
  await m.start();
  await m.select('c1');
  assert.equal(m.current().firstUserSummary, '旧的问题');
  bridge.replies.pet_list_conversations = [{ ...CONV }];
  assert.equal(await m.clearHistory(), 3);
  assert.equal(m.current().firstUserSummary, undefined);
});

// Clearing or archiving during a turn is refused in words, and the refusal goes once the turn
// has ended; an archive that finds the conversation archived already takes it out of the list.
test('refusals of a running turn are worded and go when it ends; a second archive makes no error of the first', async () => {
  const cases = [
    { act: (m) => m.clearHistory(), code: 'CONVERSATION_BUSY: 运行中任务不能清空', text: /^助手还在回复本会话,记录现在不能清空/ },
    { act: (m) => m.archive(), code: 'CONVERSATION_BUSY: 运行中任务不能归档', text: /^助手还在回复本会话,现在不能归档/ },
  ];
  for (const c of cases) {
    const bridge = new FakeBridge(baseReplies({
      pet_conversation_busy: true,
      pet_clear_conversation: () => { throw c.code; },
      pet_archive_conversation: () => { throw c.code; },
    }));
    const m = new AgentPanelModel(bridge);
    await m.start();
    await m.select('c1');
    await c.act(m);
    assert.match(m.errors.conversations, c.text, c.code);
    await m.refresh();
    assert.match(m.errors.conversations, c.text, c.code + ': the turn still runs');
    bridge.replies.pet_conversation_busy = false;
    await m.poll();
    assert.equal(m.errors.conversations, undefined, c.code + ': the turn ended');
  }

  const bridge = new FakeBridge(baseReplies({
    pet_list_conversations: [CONV, { ...CONV, id: 'c2' }],
    pet_archive_conversation: () => null,
  }));
  const m = new AgentPanelModel(bridge);
  await m.start();
  await m.select('c1');
  const [a, b] = await Promise.all([m.archive(), m.archive()]);
  assert.deepEqual([a, b], [true, true]);
  assert.equal(bridge.callsOf('pet_archive_conversation').length, 1);
  assert.deepEqual([m.currentId, m.errors.conversations], ['c2', undefined]);
  // Archived from elsewhere before this page knew: it leaves the list, and the page says why.
  bridge.replies.pet_archive_conversation = () => { throw 'CONVERSATION_NOT_FOUND_OR_ARCHIVED'; };
  assert.equal(await m.archive(), false);
  assert.deepEqual(m.conversations, []);
  assert.ok(m.errors.conversations.startsWith('这个会话已经归档(或已不存在),已从列表中移除。'), m.errors.conversations);
});

test('conversation events: retitles update the list, an archived one leaves it, shell state merges', async () => {
  const bridge = new FakeBridge(baseReplies({ pet_rename_conversation: (a) => ({ ...CONV, id: a.conversationId, title: a.newTitle, titleSource: 'MANUAL' }) }));
  const m = new AgentPanelModel(bridge);
  await m.start();
  await m.create('专利');
  assert.equal(m.currentId, 'c2');
  bridge.emit('pet-conversation-updated', { ...CONV, title: '电池专利' });
  assert.deepEqual(m.conversations.map((c) => [c.id, c.title]), [['c2', '专利'], ['c1', '电池专利']]);
  bridge.emit('pet-conversation-updated', { ...CONV, archivedAt: 5 });
  assert.deepEqual(m.conversations.map((c) => c.id), ['c2']);
  bridge.emit('pet-shell-state', { conversationId: 'c2', todos: [{ content: '读文件', status: 'in_progress' }] });
  bridge.emit('pet-shell-state', { conversationId: 'c2', title: 'T', artifacts: ['/mnt/user-data/outputs/a.md'] });
  assert.deepEqual(m.shell.get('c2'), { todos: [{ content: '读文件', status: 'in_progress' }], title: 'T', artifacts: ['/mnt/user-data/outputs/a.md'] });
});

test('a disabled agent loads nothing further; failures read in Chinese with the code kept', async () => {
  const bridge = new FakeBridge(baseReplies({ pet_status: { enabled: false, phase: 'DORMANT' } }));
  const m = new AgentPanelModel(bridge);
  await m.start();
  assert.equal(bridge.callsOf('pet_list_conversations').length, 0);
  assert.equal(agentErrorText('AGENT_RUNTIME_RETRY:CLOSED:KESTRUM2@12'), '助手运行时正在切换,请稍后重试。(AGENT_RUNTIME_RETRY:CLOSED:KESTRUM2@12)');
  assert.equal(agentErrorText('CAPABILITY_DENIED: 未知 draft_id'), 'CAPABILITY_DENIED: 未知 draft_id');
  assert.match(agentErrorText('DRAFT_LIMIT_EXCEEDED: 修订数 501 超上限 500'), /^这份草稿的修改次数已达上限.*按页决定。\(DRAFT_LIMIT_EXCEEDED: 修订数 501 超上限 500\)$/);
  assert.match(agentErrorText('DRAFT_LIMIT_EXCEEDED: 条目数 5001 超上限 5000'), /^一份草稿最多 5000 条.*\(DRAFT_LIMIT_EXCEEDED: 条目数 5001 超上限 5000\)$/);
  assert.equal(agentErrorText('Command pet_cancel not found'), '此功能在当前版本中不可用(命令 pet_cancel 未提供)。');
  // A chosen file gone before it was staged fails in the path's resolution, in the system's words.
  assert.equal(agentErrorText('读取失败: No such file or directory'), '文件读不出来,请确认它还在并且可以打开。(读取失败: No such file or directory)');
});

test('user messages and timeline items interleave by anchor', () => {
  const entries = conversationEntries(
    [{ id: 'm1', role: 'user', eventSeq: 1, body: '一' }, { id: 'm2', role: 'assistant', eventSeq: 2, body: 'x' },
      { id: 'm3', role: 'user', eventSeq: 5, body: '二' }, { id: 'm4', role: 'user', eventSeq: 6, body: null }],
    [{ eventId: 'a', anchorSeq: 5, kind: 'assistant_delta' }, { eventId: 'b', anchorSeq: 1, kind: 'reasoning' },
      { eventId: 'c', anchorSeq: 1, kind: 'assistant_delta' }],
  );
  assert.deepEqual(entries.map((e) => (e.type === 'message' ? e.message.id : e.item.eventId)), ['m1', 'b', 'c', 'm3', 'a']);
});

// The walk saw a turn end on 请审核 beside a drafts list that still said 此会话还没有草稿: the
// draft the turn made was listed only once the translator pressed 刷新.
test('the end of a turn lists the drafts it made', async () => {
  const bridge = new FakeBridge(baseReplies({ pet_conversation_busy: true }));
  const m = new AgentPanelModel(bridge);
  await m.start();
  await m.select('c1');
  m.busy = true;
  await m.poll();
  assert.deepEqual(m.drafts, []);
  bridge.replies.pet_list_drafts = [{ draftId: 'd1', kind: 'rules', state: 'OPEN' }];
  bridge.replies.pet_conversation_busy = false;
  await m.poll();
  assert.deepEqual(m.drafts.map((d) => d.draftId), ['d1']);
});

test('a turn still streaming shows its text once: from the stream, not also from the timeline', async () => {
  const bridge = new FakeBridge(baseReplies({
    pet_conversation_busy: true,
    pet_list_messages: [{ id: 'm1', role: 'user', eventSeq: 1, body: '问' }],
    pet_list_timeline: [
      { eventId: 'a', executionId: 'e1', anchorSeq: 1, kind: 'assistant_delta', delta: '你' },
      { eventId: 't', executionId: 'e1', anchorSeq: 1, kind: 'tool_activity', activity: { tool: 'bash', phase: 'started' } },
      { eventId: 'old', executionId: 'e0', anchorSeq: 0, kind: 'assistant_delta', delta: '早先' },
    ],
  }));
  const m = new AgentPanelModel(bridge);
  await m.start();
  await m.select('c1');
  const ids = () => m.entries().map((e) => (e.type === 'message' ? e.message.id : e.item.eventId));
  assert.deepEqual(ids(), ['old', 'm1', 'a', 't']);
  bridge.emit('pet-stream-delta', delta(0, '你'));
  assert.deepEqual(ids(), ['old', 'm1', 't']);
  // The turn ended without a terminal item on record: the stream still goes, the record stays.
  bridge.replies.pet_conversation_busy = false;
  await m.poll();
  assert.deepEqual(m.stream.forConversation('c1'), []);
  assert.deepEqual(ids(), ['old', 'm1', 'a', 't']);
});

// The program answers the newest messages only, a page at a time, below the sequence asked for.
function pagedMessages(all) {
  return ({ beforeSeq, limit = 50 }) => {
    const below = all.filter((m) => beforeSeq === undefined || m.eventSeq < beforeSeq);
    return below.slice(Math.max(0, below.length - Math.min(limit, 200)));
  };
}

test('a conversation longer than a page shows every question, the oldest too, each before its answer', async () => {
  const turns = 450;
  const messages = Array.from({ length: turns }, (_, i) => ({ id: 'm' + i, role: 'user', eventSeq: 2 * i + 1, body: '问' + i }));
  const timeline = messages.map((m, i) => ({ eventId: 'a' + i, executionId: 'e' + i, anchorSeq: m.eventSeq, kind: 'assistant_delta', delta: '答' + i }));
  const bridge = new FakeBridge(baseReplies({ pet_list_messages: pagedMessages(messages), pet_list_timeline: timeline }));
  const m = new AgentPanelModel(bridge);
  await m.start();
  await m.select('c1');
  const shown = m.entries().map((e) => (e.type === 'message' ? e.message.body : e.item.delta));
  assert.deepEqual(shown, messages.flatMap((x, i) => [x.body, '答' + i]));
  assert.deepEqual(bridge.callsOf('pet_list_messages').map((a) => a.beforeSeq), [undefined, 501, 101]);

  // A conversation of one short page is one read; a page that does not reach back stops the reads.
  for (const [what, reply, reads] of [
    ['short', pagedMessages(messages.slice(0, 3)), 1],
    ['stuck', () => messages.slice(0, 200), 2],
  ]) {
    bridge.calls = [];
    bridge.replies.pet_list_messages = reply;
    await m.refresh();
    assert.equal(bridge.callsOf('pet_list_messages').length, reads, what);
  }
  // A page that fails keeps what was shown, with the error.
  bridge.replies.pet_list_messages = pagedMessages(messages);
  await m.refresh();
  bridge.replies.pet_list_messages = ({ beforeSeq }) => { if (beforeSeq !== undefined) throw 'AGENT_DB_BUSY'; return messages.slice(-200); };
  await m.refresh();
  assert.equal(m.messages.length, turns);
  assert.equal(m.errors.conversation, 'AGENT_DB_BUSY');
});

test('a send, an answer or a decision that returns after the translator opened another conversation leaves that one idle', async () => {
  const other = { ...CONV, id: 'c2', title: '另一个' };
  let release;
  const held = () => new Promise((r) => { release = r; });
  const bridge = new FakeBridge(baseReplies({
    pet_list_conversations: [CONV, other],
    pet_conversation_busy: (a) => a.conversationId === 'c1',
    pet_send_message: held, pet_submit_clarification: held,
    pet_decide_permission_batch: () => held().then(() => batch({ state: 'READY', revision: 2 })),
  }));
  const m = new AgentPanelModel(bridge);
  await m.start();
  const req = { requestId: 'r1', source: 'ask_clarification', question: '哪个?' };
  bridge.replies.pet_list_permission_batches = [batch()];
  for (const [what, act] of [
    ['send', () => m.send('你好')],
    ['answer', () => m.answer(clarificationAnswer(req, { text: '这个' }))],
    ['decide', () => m.decide('b1', new Map([[0, 'approve'], [1, 'approve']]))],
  ]) {
    await m.select('c1');
    const pending = act();
    await new Promise((r) => setImmediate(r));
    await m.select('c2');
    release(null);
    assert.notEqual(await pending, false, what);
    assert.equal(m.currentId, 'c2', what);
    assert.equal(m.busy, false, what + ': the conversation opened runs no turn');
  }
  // The first message's summary is read for its own conversation all the same.
  assert.ok(bridge.callsOf('pet_list_conversations').length >= 2);
});

test('a model call that failed for good is said in the translator\'s words, the sidecar\'s text and the error kept as detail', () => {
  const cases = [
    ['The configured LLM provider is temporarily unavailable after multiple retries. Please wait a moment and continue the conversation.', /暂时不可用/],
    ["The model's streaming response was interrupted before it could finish. This usually happens when a single response or tool call is very large — please ask", /中断/],
    ['The configured LLM provider rejected the request because the account is out of quota, billing is unavailable, or usage is restricted. Please fix', /额度/],
    ['The configured LLM provider rejected the request because authentication or access is invalid. Please check the provider credentials and try again.', /登录/],
    ['The configured LLM provider is currently unavailable due to continuous failures. Circuit breaker is engaged to protect the system.', /连续失败/],
    ['LLM request failed: MODEL_STREAM_INCOMPLETE:the stream ended before its last chunk', /^模型调用失败/],
  ];
  for (const [delta, sentence] of cases) {
    const t = modelFailureText({ kind: 'assistant_delta', delta, errorDetail: 'MODEL_CALL_FAILED:HTTP_CONNECT_FAILED:Connection refused' });
    assert.match(t.sentence, sentence, delta);
    assert.doesNotMatch(t.sentence, /[A-Za-z]/, delta);
    assert.equal(t.detail, delta + '\nMODEL_CALL_FAILED:HTTP_CONNECT_FAILED:Connection refused');
  }
  // A request past the connector's size bound is refused before the cloud: sent again it is
  // refused again, so the words say what to change, not to try later.
  const refused = 'MODEL_HTTP_ERROR:Error code: 413 - request body over the connector\'s limit of 2097152 bytes';
  const t = modelFailureText({ kind: 'assistant_delta', delta: 'LLM request failed: ' + refused, errorDetail: refused });
  assert.match(t.sentence, /^这一轮要发给模型的请求太大,超过了单次请求 2 MiB 的上限,没有发出;原样再发送也不会成功。请把长内容分成几段发送/);
  assert.doesNotMatch(t.sentence, /稍后/);
  assert.equal(t.detail, 'LLM request failed: ' + refused + '\n' + refused);
  // A 413 of the cloud's own, relayed as it stands, is the same: the request is too large.
  assert.match(modelFailureText({ delta: 'LLM request failed: MODEL_HTTP_ERROR:Error code: 413 - {"error":{"code":"payload_too_large"}}' }).sentence, /请求太大/);
  assert.match(modelFailureText({ delta: 'LLM request failed: MODEL_HTTP_ERROR:Error code: 4130 - x' }).sentence, /^模型调用失败.*稍后/);
});

test('a message the model connector could not take is refused before it is sent, in words that say how to send it', async () => {
  const bridge = new FakeBridge(baseReplies({ pet_send_message: null }));
  const m = new AgentPanelModel(bridge);
  await m.start();
  await m.select('c1');
  // The message goes to the model twice (itself, and quoted whole as the turn's objective), each
  // time as a JSON string, so a line break or a quote takes two bytes in each.
  const cases = [
    { what: 'a short message', text: '这份文件有几段?', sent: true },
    { what: 'the walker\'s paste of 480,002 characters (1.4 MB)', text: '大段' + '专利说明书文字。'.repeat(60000), sent: false },
    { what: 'a long Chinese text of 300,000 characters (0.9 MB)', text: '专'.repeat(300000), sent: true },
    { what: 'ASCII text near the bound', text: 'a'.repeat(900000), sent: true },
    { what: 'ASCII text past the bound', text: 'a'.repeat(1000000), sent: false },
    { what: 'line breaks, which are written as two bytes', text: '\n'.repeat(600000), sent: false },
  ];
  for (const k of cases) {
    const before = bridge.callsOf('pet_send_message').length;
    m.busy = false;
    const ok = await m.send(k.text);
    assert.equal(ok, k.sent, k.what);
    assert.equal(bridge.callsOf('pet_send_message').length - before, k.sent ? 1 : 0, k.what);
    if (k.sent) {
      assert.equal(m.errors.send, undefined, k.what);
    } else {
      assert.match(m.errors.send, /^这条消息太长,没有发送:发给模型时它要占约 \d+\.\d MiB.*每次请求最多 2 MiB,原样发送不会成功。请把内容分成几段发送\(这样的文字每段约 \d+ 字以内\),或存成文本文件作为附件附上。$/, k.what);
    }
  }
  // What the refusal names as a part that fits does fit.
  const paste = '专利说明书文字。'.repeat(60000);
  const fits = Number(/每段约 (\d+) 字/.exec(messageTooLongText(paste))[1]);
  assert.ok(fits > 100000, String(fits));
  assert.equal(messageTooLongText(paste.slice(0, fits)), '');
  assert.ok(MODEL_REQUEST_LIMIT === 2 * 1024 * 1024);
});

// The request carries the conversation's last messages beside the new one: a message that fits
// alone is refused in a conversation whose recent record leaves it no room, with the way on.
test('the length check counts the recent messages that go with the new one', async () => {
  const long = '专'.repeat(300000); // 0.9 MB, 1.7 MiB in a request: it fits alone
  const small = (n) => Array.from({ length: n }, (_, i) => ({ id: 's' + i, role: i % 2 ? 'assistant' : 'user', eventSeq: i + 2, body: '短' }));
  const cases = [
    { what: 'no history', messages: [], sent: true },
    { what: 'a long message among the last ten', messages: [{ id: 'big', role: 'user', eventSeq: 1, body: long }, ...small(9)], sent: false },
    { what: 'a long message before the last ten', messages: [{ id: 'big', role: 'user', eventSeq: 1, body: long }, ...small(10)], sent: true },
    { what: 'a purged body', messages: [{ id: 'big', role: 'user', eventSeq: 1, body: null }], sent: true },
  ];
  for (const k of cases) {
    const bridge = new FakeBridge(baseReplies({ pet_send_message: null, pet_list_messages: k.messages }));
    const m = new AgentPanelModel(bridge);
    await m.start();
    await m.select('c1');
    assert.equal(await m.send(long), k.sent, k.what);
    assert.equal(bridge.callsOf('pet_send_message').length, k.sent ? 1 : 0, k.what);
    if (!k.sent) assert.match(m.errors.send, /^这条消息没有发送:.*本会话最近的记录每次也要一起发送,约占 0\.9 MiB.*请新建会话再发送/, k.what);
  }
});

const DRAFT = {
  meta: { draftId: 'd1', conversationId: 'c1', kind: 'terms', state: 'OPEN', currentRevision: 4 },
  items: [{ itemKey: 'k1', source: 'battery', target: '电池', decision: 'pending', lifecycle: 'active', evidenceBadge: 'none' }],
  assignments: { __default__: 'tb1' },
  proposals: [{ proposalId: 'p1', expectedRevision: 4, patch: '{"ops":[]}', createdAt: 1 }],
};

test('draft review: decisions as patches of the shown revision, then precheck, approval and commit', async () => {
  const c = clock(1000);
  const bridge = new FakeBridge(baseReplies({
    pet_list_drafts: [{ draftId: 'd1', state: 'OPEN' }],
    pet_get_draft: DRAFT,
    pet_apply_patch: 5,
    pet_apply_proposal: 5,
    pet_reject_proposal: null,
    pet_validate_draft: { revision: 4, total: 1, accepted: 1, pending: 0, rejected: 0, emptyTarget: 0, duplicateSource: 0, unassignedLibrary: 0, commitReady: true },
    pet_precheck_commit: { draftId: 'd1', checkedItems: 1, unassignedItems: 0, unavailableLibraries: [], conflicts: [] },
    pet_prepare_commit: [{ planId: 'pl1', planHash: 'h1', libraryId: 'tb1', itemCount: 1, state: 'ACTIVE' }],
    pet_request_approval: { attemptId: 'at1', challenge: 'ch1', plan: 'pl1', planHash: 'h1', expiresAt: 1000 + 300000, items: 1, libraryId: 'tb1', validation: {} },
    pet_approve_commit: { ok: true, operationId: 'op1', libraryId: 'tb1', result: {}, beforeDigest: 'a', afterDigest: 'b' },
    pet_receipts: [{ operationId: 'op1', libraryId: 'tb1', beforeDigest: 'a', afterDigest: 'b', detail: null, createdAt: 2 }],
  }));
  const m = new AgentPanelModel(bridge, { now: c.now });
  await m.start();
  await m.select('c1');
  await m.openDraft('d1');
  await m.setItemDecision('k1', 'accepted');
  await m.setItemDecision('k1', 'rejected');
  assert.deepEqual(bridge.callsOf('pet_apply_patch').slice(0, 2), ['accepted', 'rejected'].map((decision) => ({
    conversationId: 'c1', draftId: 'd1', expectedRevision: 4,
    patch: { ops: [{ op: 'set_decision', item_key: 'k1', decision }] },
  })));
  await m.editItem('k1', { target: '蓄电池' });
  assert.deepEqual(bridge.callsOf('pet_apply_patch')[2].patch, { ops: [{ op: 'edit_item', item_key: 'k1', target: '蓄电池' }] });
  await m.applyProposal('p1');
  await m.rejectProposal('p1');
  assert.deepEqual(bridge.callsOf('pet_apply_proposal'), [{ conversationId: 'c1', proposalId: 'p1' }]);
  assert.equal((await m.validate()).commitReady, true);
  assert.equal((await m.runPrecheck()).checkedItems, 1);
  // "No conflict" only over items that were held against a library: a term draft's are never.
  const none = { draftId: 'd1', unassignedItems: 0, unavailableLibraries: [], conflicts: [] };
  assert.equal(precheckSummaryText({ ...none, checkedItems: 1 }), '没有冲突。');
  assert.match(precheckSummaryText({ ...none, checkedItems: 0 }), /^没有可对照库检查的条目:术语草稿的条目不做此检查/);
  await m.prepareCommit();
  assert.deepEqual(m.plans.map((p) => p.planId), ['pl1']);

  // Approving without a challenge sends nothing; a challenge past its expiry is not sent either.
  assert.equal(await m.approve('pl1'), undefined);
  await m.requestApproval('pl1');
  c.t += 300000;
  assert.equal(await m.approve('pl1'), undefined);
  assert.equal(bridge.callsOf('pet_approve_commit').length, 0);
  assert.match(m.errors['plan:pl1'], /过期/);

  c.t = 2000;
  await m.requestApproval('pl1');
  // A double click on 批准并提交 sends the challenge once; both clicks see the one commit.
  const [r, again] = await Promise.all([m.approve('pl1'), m.approve('pl1')]);
  assert.equal(r.operationId, 'op1');
  assert.equal(again, r);
  assert.deepEqual(bridge.callsOf('pet_approve_commit'), [{ conversationId: 'c1', attemptId: 'at1', challenge: 'ch1', planHash: 'h1' }]);
  assert.deepEqual(m.receipts.map((x) => x.operationId), ['op1']);
  // The plan reads as used up once committed, in the panel's words.
  assert.deepEqual(m.plans.map((p) => planStateLabel(p.state)), ['已提交']);
  assert.equal(planStateLabel('ACTIVE'), '待提交');
});

// A draft of 5,000 terms is reviewed a page at a time, and a page's pending items are decided in
// one patch: the draft keeps at most 500 revisions, so one patch per item stopped the review at
// the 500th decision.
test('a large draft is shown page by page, and a page\'s pending items are decided as one patch that leaves the translator\'s own decisions', async () => {
  const items = Array.from({ length: 450 }, (_, i) => ({ itemKey: 'k' + i, source: 'term ' + i, target: '术语' + i, lifecycle: 'active',
    decision: i === 1 ? 'rejected' : i === 2 ? 'accepted' : 'pending' }));
  // A superseded item is not shown, nor counted, nor decided.
  items.splice(3, 0, { itemKey: 'old', source: 'term old', target: '旧', lifecycle: 'superseded', decision: 'pending' });
  const draft = { ...DRAFT, meta: { ...DRAFT.meta, currentRevision: 7 }, items, proposals: [] };
  const bridge = new FakeBridge(baseReplies({ pet_list_drafts: [{ draftId: 'd1', state: 'OPEN' }], pet_get_draft: draft, pet_apply_patch: 8 }));
  const m = new AgentPanelModel(bridge, { now: () => 0 });
  await m.start();
  await m.select('c1');
  await m.openDraft('d1');

  const cases = [
    { ask: 0, index: 0, from: 1, to: 200, first: 'k0' },
    { ask: 2, index: 2, from: 401, to: 450, first: 'k400' },
    { ask: 9, index: 2, from: 401, to: 450, first: 'k400' },
    { ask: -1, index: 0, from: 1, to: 200, first: 'k0' },
    { ask: 1, index: 1, from: 201, to: 400, first: 'k200' },
  ];
  for (const c of cases) {
    m.showItemsPage(c.ask);
    const p = m.itemsPage();
    assert.deepEqual([p.index, p.pages, p.total, p.from, p.to, p.rows[0].itemKey], [c.index, 3, 450, c.from, c.to, c.first], JSON.stringify(c));
  }
  assert.equal(itemsPagerText(m.itemsPage(), 2), '第 2 / 3 页 · 第 201–400 项,共 450 项 · 已决定 2');

  // The first page: its 198 pending items accepted in one patch of the shown revision; the
  // rejected and accepted items, and the superseded one, are not in it.
  m.showItemsPage(0);
  await m.decidePendingOnPage('accepted');
  const [patch] = bridge.callsOf('pet_apply_patch');
  assert.equal(patch.expectedRevision, 7);
  const keys = patch.patch.ops.map((o) => o.item_key);
  assert.equal(keys.length, 198);
  assert.ok(patch.patch.ops.every((o) => o.op === 'set_decision' && o.decision === 'accepted'));
  assert.ok(!keys.includes('k1') && !keys.includes('k2') && !keys.includes('old') && !keys.includes('k200'));
  assert.deepEqual([keys[0], keys.at(-1)], ['k0', 'k199']);
  // The page stays where it was after the reload; a page with nothing pending sends nothing.
  m.showItemsPage(2);
  await m.openDraft('d1');
  assert.equal(m.itemsPage().index, 2);
  bridge.replies.pet_get_draft = { ...draft, items: items.map((it) => ({ ...it, decision: 'accepted' })) };
  await m.openDraft('d1');
  await m.decidePendingOnPage('rejected');
  assert.equal(bridge.callsOf('pet_apply_patch').length, 1);
  // A second click while the page's patch is under way waits for it and finds nothing pending;
  // a row decided meanwhile goes out on the revision the page's patch left, and no conflict is said.
  let revision = 8;
  let release;
  const held = new Promise((r) => { release = r; });
  bridge.replies.pet_get_draft = () => ({ ...draft, meta: { ...draft.meta, currentRevision: revision }, items: decidedItems });
  let decidedItems = items;
  bridge.replies.pet_apply_patch = async (a) => {
    if (a.expectedRevision !== revision) throw `REVISION_CONFLICT: expected ${a.expectedRevision}, current ${revision}`;
    if (revision === 8) await held;
    const set = new Map(a.patch.ops.map((o) => [o.item_key, o.decision]));
    decidedItems = decidedItems.map((it) => (set.has(String(it.itemKey)) ? { ...it, decision: set.get(String(it.itemKey)) } : it));
    return ++revision;
  };
  await m.openDraft('d1');
  m.showItemsPage(0);
  const before = bridge.callsOf('pet_apply_patch').length;
  const clicks = [m.decidePendingOnPage('accepted'), m.decidePendingOnPage('accepted'), m.setItemDecision('k1', 'pending')];
  release();
  await Promise.all(clicks);
  const sent = bridge.callsOf('pet_apply_patch').slice(before);
  assert.deepEqual(sent.map((a) => [a.expectedRevision, a.patch.ops.length]), [[8, 198], [9, 1]]);
  assert.equal(m.errors.draft || '', '', 'no conflict said');
  assert.equal(m.draft.meta.currentRevision, 10);
  // Near the draft's 500 revisions the desk says how many are left, and at them that none is.
  const limits = [
    [{ state: 'OPEN', currentRevision: 449 }, ''],
    [{ state: 'OPEN', currentRevision: 450 }, /^这份草稿已修订 450 次,最多 500 次:还能再改 50 次。/],
    [{ state: 'OPEN', currentRevision: 499 }, /还能再改 1 次。/],
    [{ state: 'OPEN', currentRevision: 500 }, /^这份草稿已修订 500 次,达到上限 500,不能再改动。$/],
    [{ state: 'COMMITTED', currentRevision: 499 }, ''],
    [null, ''],
  ];
  for (const [meta, want] of limits) {
    if (want === '') assert.equal(revisionLimitText(meta), '', JSON.stringify(meta));
    else assert.match(revisionLimitText(meta), want, JSON.stringify(meta));
  }
  // Another draft opens on its first page.
  bridge.replies.pet_get_draft = { ...draft, meta: { ...draft.meta, draftId: 'd2' } };
  await m.openDraft('d2');
  assert.equal(m.itemsPage().index, 0);
});

// A plan refused because its library changed is retired by the program, which tells the
// translator to rebuild it: the walk found the rebuild button disabled on the COMMITTING draft
// and the retired plan still offered for approval. An abandoned commit's waiting plans are
// withdrawn and read so.
test('a superseded plan reads so and the commit can be prepared anew; an abandon withdraws the waiting plans', async () => {
  const plan = (id, state = 'ACTIVE') => ({ planId: id, planHash: 'h-' + id, libraryId: 'tb1', itemCount: 1, state });
  let prepared = 0;
  const bridge = new FakeBridge(baseReplies({
    pet_list_drafts: [{ draftId: 'd1', state: 'COMMITTING' }],
    pet_get_draft: { ...DRAFT, meta: { ...DRAFT.meta, state: 'COMMITTING' } },
    pet_prepare_commit: () => [plan('pl' + (++prepared))],
    pet_request_approval: () => { throw 'PLAN_SUPERSEDED: 目标库内容已变化,请重建计划后再审批'; },
    pet_draft_abandon_cohort: [1, 2],
  }));
  const m = new AgentPanelModel(bridge, { now: () => 0 });
  await m.start();
  await m.select('c1');
  await m.openDraft('d1');
  await m.prepareCommit();
  assert.equal(canPrepareCommit('COMMITTING', m.plans), false, 'a live plan waits');
  await m.requestApproval('pl1');
  assert.deepEqual(m.plans.map((p) => p.state), ['SUPERSEDED']);
  assert.match(m.errors['plan:pl1'], /^PLAN_SUPERSEDED/);
  assert.equal(canPrepareCommit('COMMITTING', m.plans), true, 'nothing live: the rebuild is offered');
  await m.prepareCommit();
  assert.deepEqual(m.plans.map((p) => [p.planId, p.state]), [['pl2', 'ACTIVE']]);

  const cases = [
    { state: 'OPEN', plans: [], can: true },
    { state: 'COMMITTING', plans: [], can: true },
    { state: 'COMMITTING', plans: [plan('a', 'CONSUMED'), plan('b', 'WITHDRAWN')], can: true },
    { state: 'PARTIAL', plans: [plan('a', 'CONSUMED')], can: false },
    { state: 'COMMITTED', plans: [], can: false },
  ];
  for (const c of cases) assert.equal(canPrepareCommit(c.state, c.plans), c.can, c.state + ' ' + JSON.stringify(c.plans.map((p) => p.state)));

  m.plans = [plan('a', 'CONSUMED'), plan('b')];
  bridge.replies.pet_get_draft = { ...DRAFT, meta: { ...DRAFT.meta, state: 'ARCHIVED' } };
  assert.deepEqual(await m.cohort('abandon'), [1, 2]);
  assert.deepEqual(m.plans.map((p) => planStateLabel(p.state)), ['已提交', '已撤回']);
});

// The library edited on the libraries page between the approval and its grant: the program
// refuses the commit, writes nothing and retires the plan. The walk saw the raw code, the retired
// plan still offered for approval and the rebuild disabled, so the translator had no way on.
test('a commit refused because the library changed meanwhile says so in words, retires its plan and offers the rebuild', async () => {
  let prepared = 0;
  const bridge = new FakeBridge(baseReplies({
    pet_list_drafts: [{ draftId: 'd1', state: 'COMMITTING' }],
    pet_get_draft: { ...DRAFT, meta: { ...DRAFT.meta, state: 'COMMITTING' } },
    pet_prepare_commit: () => [{ planId: 'pl' + (++prepared), planHash: 'h', libraryId: 'rl1', itemCount: 1, state: 'ACTIVE' }],
    pet_request_approval: { attemptId: 'at1', challenge: 'ch1', planHash: 'h', expiresAt: 300000, items: 1, libraryId: 'rl1' },
    pet_approve_commit: () => { throw 'CAS_CONFLICT: 目标库已被修改;计划已作废,请重建后重新审批'; },
  }));
  let reread = 0;
  const m = new AgentPanelModel(bridge, { now: () => 0, librariesChanged: () => { reread++; } });
  await m.start();
  await m.select('c1');
  await m.openDraft('d1');
  await m.prepareCommit();
  await m.requestApproval('pl1');
  assert.equal(await m.approve('pl1'), undefined);
  assert.equal(reread, 0, 'nothing was written');
  const said = m.errors['plan:pl1'];
  assert.match(said, /^目标库在审批期间已被修改.*没有写入任何内容.*重新「准备提交」/, said);
  assert.match(said, /\(CAS_CONFLICT:/, 'the code stays for support');
  assert.deepEqual(m.plans.map((p) => planStateLabel(p.state)), ['已被取代']);
  assert.equal(m.approvals.has('pl1'), false, 'the retired plan is not offered for approval');
  assert.equal(canPrepareCommit('COMMITTING', m.plans), true);
  await m.prepareCommit();
  assert.deepEqual(m.plans.map((p) => [p.planId, p.state]), [['pl2', 'ACTIVE']]);

  // The commit that lands has the other pages read their libraries again: the walk saw the work
  // page's next check and prompt go on with the library as it was before the commit.
  bridge.replies.pet_approve_commit = { ok: true, operationId: 'op2', libraryId: 'rl1', result: {}, beforeDigest: '2', afterDigest: '3' };
  await m.requestApproval('pl2');
  assert.equal((await m.approve('pl2')).operationId, 'op2');
  assert.equal(reread, 1);
  // So does a commit the reconciliation finds landed, and only then.
  for (const [committed, after] of [[0, 1], [2, 2]]) {
    bridge.replies.pet_reconcile_now = { committed, aborted: 0, deferred: 0, escalated: 0, outboxCancelled: 0 };
    await m.reconcileNow();
    assert.equal(reread, after, 'reconciled ' + committed);
  }
});

// A commit cut off by the program's death is settled by the background reconciliation after the
// next start: the walk saw the open draft stand as 提交中 beside a termbase already holding its
// terms, until the translator happened to click something.
test('a background reconciliation reads the open draft, its receipts and the libraries again and says what it settled', async () => {
  let state = 'COMMITTING';
  const bridge = new FakeBridge(baseReplies({
    pet_list_drafts: () => [{ draftId: 'd1', state }],
    pet_get_draft: () => ({ ...DRAFT, meta: { ...DRAFT.meta, state } }),
    pet_receipts: () => (state === 'COMMITTED' ? [{ receiptId: 'r1', kind: 'summary' }] : []),
  }));
  let reread = 0;
  const m = new AgentPanelModel(bridge, { now: () => 0, librariesChanged: () => { reread++; } });
  await m.start();
  await m.select('c1');
  await m.openDraft('d1');
  state = 'COMMITTED';
  await bridge.handlers.get('pet-reconcile')({ committed: 1, aborted: 0, escalated: 0, outboxCancelled: 0 });
  assert.equal(m.draft.meta.state, 'COMMITTED');
  assert.deepEqual(m.drafts.map((d) => d.state), ['COMMITTED']);
  assert.equal(m.receipts.length, 1);
  assert.equal(reread, 1, 'the written library is read again');
  assert.equal(m.notices.reconcile, '后台核对了中断的提交:已写入库并补记回执 1 个。');
  // A rollback writes no library.
  await bridge.handlers.get('pet-reconcile')({ committed: 0, aborted: 1, escalated: 0, outboxCancelled: 0 });
  assert.equal(reread, 1);
  assert.match(m.notices.reconcile, /未写入库、已回滚 1 个/);
  // Without a conversation there is nothing to read; the sentence still stands.
  await m.select(null);
  const calls = bridge.calls.length;
  await bridge.handlers.get('pet-reconcile')({ committed: 0, aborted: 0, escalated: 2, outboxCancelled: 0 });
  assert.equal(bridge.calls.length, calls);
  assert.equal(m.notices.reconcile, '后台核对了中断的提交:需人工处理 2 个。');
});

// A retired plan beside a written library leaves the draft partly committed, so that the rest can
// be retried or abandoned: the walk saw the page keep 提交中 with neither button after the refusal.
test('an approval refused because the library changed reads the draft again, which the program may have moved on', async () => {
  let state = 'COMMITTING';
  const bridge = new FakeBridge(baseReplies({
    pet_list_drafts: () => [{ draftId: 'd1', state }],
    pet_get_draft: () => ({ ...DRAFT, meta: { ...DRAFT.meta, state } }),
    pet_draft_retry_cohort: [{ planId: 'pl2', planHash: 'h2', libraryId: 'tb2', itemCount: 1, state: 'ACTIVE', reused: false }],
    pet_request_approval: () => { state = 'PARTIAL'; throw 'PLAN_SUPERSEDED: 目标库内容已变化,请重建计划后再审批'; },
  }));
  const m = new AgentPanelModel(bridge, { now: () => 0 });
  await m.start();
  await m.select('c1');
  await m.openDraft('d1');
  await m.cohort('retry');
  assert.equal(await m.requestApproval('pl2'), undefined);
  assert.match(m.errors['plan:pl2'], /^PLAN_SUPERSEDED/);
  assert.deepEqual(m.plans.map((p) => p.state), ['SUPERSEDED']);
  assert.equal(m.draft.meta.state, 'PARTIAL', 'the draft as the program left it');
  // A refusal that retires nothing leaves the draft unread.
  bridge.replies.pet_request_approval = () => { throw 'RECONCILE_PENDING: 有待对账的写入操作,完成对账前不能发起新审批'; };
  const reads = bridge.callsOf('pet_get_draft').length;
  await m.requestApproval('pl2');
  assert.equal(bridge.callsOf('pet_get_draft').length, reads);
});

// The walk saved a file of the agent's into the termbases folder and read "不能附上灵沃自己的数据文件":
// a save is refused in words of a save; other refusals read as everywhere else.
test('a refused save of an agent\'s file says where it may not go, in the words of a save', () => {
  for (const [text, want] of [
    ['HOST_PATH_IN_LINVO_TREE: 路径落在灵沃自身目录内', /^不能保存到灵沃自己的数据文件夹里.*请换一个位置。\(HOST_PATH_IN_LINVO_TREE: /],
    ['HOST_PATH_SENSITIVE_SURFACE: 这条路径经过系统敏感目录「.ssh」', /^出于安全考虑,不能保存到这个位置.*\(HOST_PATH_SENSITIVE_SURFACE: /],
    ['ARTIFACT_SAVE_GRANT_DENIED: 凭证已过期,请重新选择保存位置', /^ARTIFACT_SAVE_GRANT_DENIED: 凭证已过期/],
    ['Command pet_save_artifact not found', /^此功能在当前版本中不可用/],
  ]) {
    assert.match(artifactSaveErrorText(text), want, text);
    assert.doesNotMatch(artifactSaveErrorText(text), /附上/, text);
  }
});

test('the background reconciliation is told in a sentence of what it did', () => {
  for (const [p, want] of [
    [{ committed: 2, aborted: 1, escalated: 1, outboxCancelled: 3 },
      '后台核对了中断的提交:已写入库并补记回执 2 个;未写入库、已回滚 1 个(撤回提交后可重新提交);需人工处理 1 个;无法继续的待批准操作已取消 3 个。'],
    [{ committed: 0, aborted: 0, escalated: 0, outboxCancelled: 1 }, '后台核对了中断的提交:无法继续的待批准操作已取消 1 个。'],
    [{ committed: -1, aborted: 'x' }, '后台核对了中断的提交:没有变化。'],
  ]) assert.equal(reconcileEventText(p), want, JSON.stringify(p));
});

// The plan, the approval and the receipt name the library the translator approves a write into:
// the walk saw only its generated id there ("rl-mxvj…"), beside a library she had named.
test('a library is named as the translator named it, and by its id only when the page does not know it', async () => {
  const bridge = new FakeBridge(baseReplies({
    pet_list_drafts: [{ draftId: 'd1', state: 'OPEN' }],
    pet_get_draft: DRAFT,
    pet_prepare_commit: [{ planId: 'pl1', planHash: 'h', libraryId: 'rl-2', itemCount: 1, state: 'ACTIVE' }],
    list_termbases: [{ id: 'tb-1', name: '客户术语', count: 0 }],
    list_rulelibs: [{ id: 'rl-1', name: '客户规则' }],
  }));
  const m = new AgentPanelModel(bridge, { now: () => 0 });
  await m.start();
  await m.select('c1');
  await m.openDraft('d1');
  await m.loadLibraryNames();
  assert.deepEqual(['tb-1', 'rl-1', 'gone', null].map((id) => libraryLabel(m.libraryNames, id)), ['「客户术语」', '「客户规则」', 'gone', '']);
  // A library made on the libraries page since the draft was opened is known by the commit's plan.
  bridge.replies.list_rulelibs = [{ id: 'rl-1', name: '客户规则' }, { id: 'rl-2', name: '新规则' }];
  await m.prepareCommit();
  assert.equal(libraryLabel(m.libraryNames, m.plans[0].libraryId), '「新规则」');
  // Lists that cannot be read leave the ids.
  delete bridge.replies.list_termbases;
  delete bridge.replies.list_rulelibs;
  await m.loadLibraryNames();
  assert.equal(libraryLabel(m.libraryNames, 'rl-2'), 'rl-2');
  assert.deepEqual(m.errors, {});
});

// The walk saw the assistant's proposal only as its patch ("op": "assign_target", "selector":
// "rules_default", a library id): the translator adopts it on sentences now.
test('a proposal reads as what it would change, in the translator\'s words', () => {
  const names = new Map([['rl-1', '客户规则'], ['tb-1', '客户术语']]);
  const cases = [
    [{ op: 'assign_target', selector: 'rules_default', library_id: 'rl-1' }, '规则条目写入 「客户规则」'],
    [{ op: 'assign_target', selector: { item_type: 'review_rule' }, library_id: 'rl-1' }, '所选条目写入 「客户规则」'],
    [{ op: 'assign_library', library_id: 'tb-1' }, '全部条目写入 「客户术语」'],
    [{ op: 'assign_library', group: 'g1', library_id: 'tb-gone' }, '分组「g1」写入 tb-gone'],
    [{ op: 'assign_library', item_key: 'k1' }, '条目 k1不再指定目标库'],
    [{ op: 'set_decision', item_key: 'k1', decision: 'accepted' }, '条目 k1:已接受'],
    [{ op: 'edit_item', item_key: 'k1', target: '蓄电池' }, '修改条目 k1:译文改为「蓄电池」'],
    [{ op: 'drop_group', group: 'g1' }, '拒绝分组「g1」的全部条目'],
    // Candidates with no file the page knows (the assistant's own): no id in their place.
    [{ op: 'add_items', source_artifact_id: 'art-9' }, '新增候选条目'],
    [{ op: 'add_items' }, '新增候选条目'],
    [{ op: 'rename_all' }, '其他修改(rename_all)'],
  ];
  for (const [op, want] of cases) assert.deepEqual(proposalLines(JSON.stringify({ ops: [op] }), names), [want], JSON.stringify(op));
  // The walk saw "修改条目 3f9c…:译文改为「硅片」": the item is named by its source when the page
  // knows it, and an added set by the file it came from.
  const known = { items: new Map([['k1', 'wafer']]), sources: new Map([['art-9', 'terms.xlsx']]) };
  const named = [
    [{ op: 'edit_item', item_key: 'k1', target: '硅片' }, '修改条目「wafer」:译文改为「硅片」'],
    [{ op: 'set_decision', item_key: 'k1', decision: 'rejected' }, '条目「wafer」:已拒绝'],
    [{ op: 'edit_item', item_key: 'k2', target: '硅片' }, '修改条目 k2:译文改为「硅片」'],
    [{ op: 'add_items', source_artifact_id: 'art-9' }, '从「terms.xlsx」新增候选条目'],
  ];
  for (const [op, want] of named) assert.deepEqual(proposalLines(JSON.stringify({ ops: [op] }), names, known), [want], JSON.stringify(op));
  for (const bad of ['{', '{"ops":1}', 'null']) assert.equal(proposalLines(bad, names), null, bad);
});

// A retry offers a still-waiting plan again with item count 0 in its summary: the walk saw a
// one-item plan read 0 项 after the retry, and its commit then add the item.
test('a plan a retry offers again keeps the item count the page had for it, and a fresh one its own', async () => {
  const bridge = new FakeBridge(baseReplies({
    pet_list_drafts: [{ draftId: 'd1', state: 'PARTIAL' }],
    pet_get_draft: { ...DRAFT, meta: { ...DRAFT.meta, state: 'PARTIAL' } },
    pet_draft_retry_cohort: [
      { planId: 'pl2', planHash: 'h2', libraryId: 'rlB', itemCount: 0, state: 'ACTIVE', expectedDigest: '', reused: true },
      { planId: 'pl9', planHash: 'h9', libraryId: 'rlC', itemCount: 0, state: 'ACTIVE', expectedDigest: '', reused: true },
      { planId: 'pl3', planHash: 'h3', libraryId: 'rlD', itemCount: 2, state: 'ACTIVE', expectedDigest: 'd', reused: false },
    ],
  }));
  const m = new AgentPanelModel(bridge, { now: () => 0 });
  await m.start();
  await m.select('c1');
  await m.openDraft('d1');
  m.plans = [{ planId: 'pl1', libraryId: 'rlA', itemCount: 1, state: 'CONSUMED' }, { planId: 'pl2', libraryId: 'rlB', itemCount: 1, state: 'ACTIVE' }];
  await m.cohort('retry');
  assert.deepEqual(m.plans.map((p) => [p.planId, p.itemCount]), [['pl2', 1], ['pl9', null], ['pl3', 2]]);
});

// A draft left COMMITTING by a commit the program's death cut off, met after the restart: the walk
// saw the page offer its preparation and withdrawal only to be refused as "being written" and
// "busy", with no word of why nothing moved for two minutes, and 立即核对 report nothing at all.
test('a commit cut off earlier is met after the restart with words on what the page cannot show, what it waits for and until when', async () => {
  const c = clock(1_000_000);
  const committing = { ...DRAFT, meta: { ...DRAFT.meta, state: 'COMMITTING' } };
  const nothing = { committed: 0, aborted: 0, deferred: 0, escalated: 0, outboxCancelled: 0 };
  const bridge = new FakeBridge(baseReplies({
    pet_list_drafts: [{ draftId: 'd1', state: 'COMMITTING' }],
    pet_get_draft: committing,
    pet_prepare_commit: () => { throw 'DRAFT_COMMITTING: 草稿正在写入中,暂不可编辑'; },
    pet_draft_cancel_cohort: () => { throw 'COHORT_BUSY: 有执行中的写入操作,请等待其完成或对账后再操作'; },
    pet_reconcile_now: nothing,
  }));
  const m = new AgentPanelModel(bridge, { now: c.now });
  await m.start();
  await m.select('c1');
  c.t += 10_000;
  await m.openDraft('d1');
  // The plans were prepared by the earlier run: the page says it cannot list them, and the way on.
  assert.match(unseenPlansText(m.draft.meta.state, m.plans), /本页无法列出.*请先「撤回提交」,再重新「准备提交」/);
  assert.equal(unseenPlansText('COMMITTING', [{ planId: 'p', state: 'ACTIVE' }]), '', 'plans the page holds are shown instead');
  assert.equal(unseenPlansText('OPEN', []), '');

  await m.prepareCommit();
  assert.match(m.errors.commit, /^这份草稿还有未完成的提交计划.*请先「撤回提交」/, m.errors.commit);
  assert.match(m.errors.commit, /\(DRAFT_COMMITTING:/, 'the code stays for support');

  // The write it was cut off in began before this run: taken over two minutes after this run
  // began at the latest, by the half-minute check after that.
  const by = 1_000_000 + 120_000 + 30_000;
  // The panel draws the error as it is told of it: the last word it is told holds the time.
  const drawn = [];
  const stop = m.onChange((w) => { if (w === 'commit') drawn.push(m.errors.commit); });
  await m.cohort('cancel');
  stop();
  const busy = m.errors.commit;
  assert.match(busy, /^这份草稿有一次写入尚未结束.*两分钟后才接管/, busy);
  assert.ok(busy.endsWith(interruptedWriteText(by, c.t)), busy);
  assert.equal(drawn[drawn.length - 1], busy, 'the panel is told of the refusal with its time');
  assert.match(interruptedWriteText(by, c.t), /^后台预计在 \d{2}:\d{2}:\d{2} 前查明/);

  // Checking at once finds nothing to do yet, and says why rather than only "nothing".
  await m.reconcileNow();
  assert.match(m.notices.reconcile, /^核对完成:已提交 0.*不满两分钟,这次核对不会接管它;后台预计在/, m.notices.reconcile);
  c.t = by;
  await m.reconcileNow();
  assert.equal(m.notices.reconcile, reconcileSummaryText(nothing), 'past the bound no promise is made');
  assert.match(interruptedWriteText(by, by), /立即核对未决提交/);

  // A background pass that settled a write is taken to have settled this one.
  c.t = by - 60_000;
  await m.cohort('cancel');
  bridge.emit('pet-reconcile', { committed: 0, aborted: 1, escalated: 0, outboxCancelled: 0 });
  await new Promise((r) => setImmediate(r));
  assert.equal(m.interruptedBy, null);
  await m.reconcileNow();
  assert.equal(m.notices.reconcile, reconcileSummaryText(nothing));
  c.t = by;

  // A write approved from this page moves the bound on from its own start.
  m.approvals.set('pl1', { attemptId: 'a', challenge: 'ch', planHash: 'h', expiresAt: c.t + 300_000 });
  bridge.replies.pet_approve_commit = () => { throw 'TAKEN_OVER: 该操作已被对账接管,请稍候查看对账结果'; };
  await m.approve('pl1');
  await m.cohort('cancel');
  assert.equal(m.interruptedBy, c.t + 150_000);

  // Once the check has settled it and the draft is open again, nothing is promised any more.
  bridge.replies.pet_get_draft = DRAFT;
  bridge.replies.pet_draft_cancel_cohort = [0, 1];
  await m.cohort('cancel');
  assert.equal(m.interruptedBy, null);
  await m.reconcileNow();
  assert.equal(m.notices.reconcile, reconcileSummaryText(nothing));
});

// Once a library of the cohort is written the program refuses to withdraw the commit
// (COHORT_HAS_COMMITS): the walk saw 撤回提交 still offered on the COMMITTING draft a retry left.
test('withdrawing the commit is offered only while no library of the cohort is written', async () => {
  const plan = (id, state = 'ACTIVE') => ({ planId: id, planHash: 'h-' + id, libraryId: 'tb1', itemCount: 1, state });
  const cases = [
    { state: 'COMMITTING', plans: [plan('a')], written: false, can: true },
    { state: 'COMMITTING', plans: [], written: false, can: true },
    { state: 'COMMITTING', plans: [plan('a', 'CONSUMED'), plan('b')], written: false, can: false },
    { state: 'COMMITTING', plans: [plan('b')], written: true, can: false },
    { state: 'PARTIAL', plans: [plan('b')], written: false, can: false },
    { state: 'OPEN', plans: [], written: false, can: false },
  ];
  for (const c of cases) assert.equal(canCancelCohort(c.state, c.plans, c.written), c.can, JSON.stringify(c));

  const committing = { ...DRAFT, meta: { ...DRAFT.meta, state: 'COMMITTING' } };
  const bridge = new FakeBridge(baseReplies({
    pet_list_drafts: [{ draftId: 'd1', state: 'PARTIAL' }],
    pet_get_draft: { ...DRAFT, meta: { ...DRAFT.meta, state: 'PARTIAL' } },
    pet_draft_retry_cohort: () => { bridge.replies.pet_get_draft = committing; return [plan('pl2')]; },
    pet_draft_cancel_cohort: () => { throw 'COHORT_HAS_COMMITS: 已有库写入成功,不能取消——请用「部分写入」的重试/放弃处理'; },
  }));
  const m = new AgentPanelModel(bridge, { now: () => 0 });
  await m.start();
  await m.select('c1');
  await m.openDraft('d1');
  await m.cohort('retry');
  assert.equal(m.draft.meta.state, 'COMMITTING');
  assert.equal(canCancelCohort(m.draft.meta.state, m.plans, m.cohortWritten), false, 'after a retry');
  assert.deepEqual(m.plans.map((p) => [p.planId, p.state]), [['pl2', 'ACTIVE']], 'the waiting plan stays to approve');

  // Reopened, the page no longer knows of the write: the refusal tells it, and the offer goes.
  m.closeDraft();
  await m.openDraft('d1');
  assert.equal(canCancelCohort(m.draft.meta.state, m.plans, m.cohortWritten), true);
  await m.cohort('cancel');
  assert.match(m.errors.commit, /COHORT_HAS_COMMITS/);
  assert.equal(canCancelCohort(m.draft.meta.state, m.plans, m.cohortWritten), false);
});

// A verdict read on one revision and state of a draft: the walk saw 尚不能提交 stay beside a
// draft that had since been committed.
test('a validation verdict and a precheck stay while the draft is as they were read, and go once it moves on', async () => {
  const bridge = new FakeBridge(baseReplies({
    pet_list_drafts: [{ draftId: 'd1', state: 'OPEN' }],
    pet_get_draft: DRAFT,
    pet_validate_draft: { revision: 4, total: 1, accepted: 0, pending: 1, rejected: 0, emptyTarget: 0, duplicateSource: 0, unassignedLibrary: 0, commitReady: false },
    pet_precheck_commit: { checkedItems: 1, unassignedItems: 0, conflicts: [] },
  }));
  const m = new AgentPanelModel(bridge, { now: () => 0 });
  await m.start();
  await m.select('c1');
  await m.openDraft('d1');
  await m.validate();
  await m.runPrecheck();
  await m.reloadDraft();
  assert.equal(m.validation.commitReady, false, 'same revision and state: kept');
  assert.equal(m.precheck.checkedItems, 1, 'same revision and state: precheck kept');
  const moved = [
    { name: 'committed at the same revision', meta: { state: 'COMMITTED' } },
    { name: 'a new revision', meta: { currentRevision: 5 } },
  ];
  for (const c of moved) {
    bridge.replies.pet_get_draft = DRAFT;
    await m.reloadDraft();
    await m.validate();
    await m.runPrecheck();
    assert.ok(m.validation && m.precheck, c.name);
    bridge.replies.pet_get_draft = { ...DRAFT, meta: { ...DRAFT.meta, ...c.meta } };
    await m.reloadDraft();
    assert.equal(m.validation, null, c.name);
    assert.equal(m.precheck, null, c.name);
  }
});

test('a refused patch keeps the refusal beside the draft', async () => {
  const bridge = new FakeBridge(baseReplies({
    pet_get_draft: DRAFT,
    pet_apply_patch: () => { throw 'REVISION_CONFLICT: expected 4, current 5'; },
  }));
  const m = new AgentPanelModel(bridge);
  await m.start();
  await m.select('c1');
  await m.openDraft('d1');
  await m.setItemDecision('k1', 'accepted');
  // The reload after the failure must not wipe the error the translator needs to see.
  assert.match(m.errors.draft || '', /REVISION_CONFLICT/);
});

// A turn naming an attached file that has expired (or changed) is stopped before the model and
// the reason kept as a receipt: the walk saw its end read only 运行失败(EXECUTION_FAILED) in the log.
test('a turn stopped before the model ends in the log with the reason its receipt keeps', async () => {
  const WHY = '本回合有 1 个附件没能准备好(文件可能已过期、被改动或不属于本会话),已阻断本回合、未向模型发送,也未产生费用。请重新上传该文件后再发一次。';
  const receipts = [
    { id: 1, kind: 'TURN_BLOCKED_BEFORE_DISPATCH', refId: 'e2', anchorSeq: 3, occurredAt: 5, detail: { code: 'ATTACHMENT_STAGE_FAILED', executionId: 'e2', message: WHY } },
    { id: 2, kind: 'DRAFT_CREATED', refId: 'd1', anchorSeq: 4, occurredAt: 6, detail: { items: 1, sourceArtifactId: 'a1' } },
    { id: 3, kind: 'TURN_BLOCKED_BEFORE_DISPATCH', refId: 'e3', anchorSeq: 5, occurredAt: 7, detail: null },
  ];
  assert.deepEqual([...blockedTurnReasons(receipts)], [['e2', WHY]]);
  assert.equal(terminalText({ state: 'FAILED', error_code: 'EXECUTION_FAILED' }, WHY), '本轮结束:失败:' + WHY);
  assert.equal(terminalText({ state: 'FAILED', error_code: 'EXECUTION_FAILED' }), '本轮结束:失败:运行失败(EXECUTION_FAILED)');

  // The receipt is read after the turn's end was drawn: the log is drawn again with it.
  const timeline = [{ eventId: 't', conversationId: 'c1', executionId: 'e2', attemptNo: 1, anchorSeq: 3, kind: 'terminal', state: 'FAILED', error_code: 'EXECUTION_FAILED' }];
  const bridge = new FakeBridge(baseReplies({ pet_list_timeline: timeline, pet_list_receipts: [] }));
  const m = new AgentPanelModel(bridge, { now: () => 0 });
  await m.start();
  await m.select('c1');
  const first = m.entriesSource();
  const seen = [];
  m.onChange((w) => seen.push(w));
  bridge.replies.pet_list_receipts = receipts;
  await m.loadMaterials();
  assert.ok(seen.includes('conversation'), JSON.stringify(seen));
  assert.notEqual(m.entriesSource().blockedKey, first.blockedKey);
  seen.length = 0;
  await m.loadMaterials();
  assert.ok(!seen.includes('conversation'), 'nothing new: the log is left as drawn');
  // A streamed fragment leaves the receipts as they are: the reasons are not made again for it,
  // and stay what the receipts say.
  const made = m.blockedTurns();
  assert.deepEqual([...made.reasons], [['e2', WHY]]);
  assert.ok(m.stream.apply({ conversationId: 'c1', executionId: 'e9', attemptNo: 1, messageKey: 'k', seq: 1, delta: '片段' }));
  assert.equal(m.blockedTurns(), made, 'the same reasons, not built again');
  assert.equal(m.entriesSource().blockedKey, made.key);
  // Receipts read again are new: the reasons follow them.
  bridge.replies.pet_list_receipts = receipts.slice(1);
  await m.loadMaterials();
  assert.notEqual(m.blockedTurns(), made);
  assert.deepEqual([...m.blockedTurns().reasons], []);
});

test('turn ends and attempt boundaries read in Chinese for every state and reason the record writes', () => {
  for (const [state, text] of [['COMPLETED', '完成'], ['FAILED', '失败'], ['CANCELLED', '已取消']]) assert.equal(terminalLabel(state), text, state);
  // A failed turn says why in words, the record's code beside them; an unknown code stays as it is.
  for (const [item, text] of [
    [{ state: 'COMPLETED', error_code: null }, '本轮结束:完成'],
    [{ state: 'FAILED', error_code: 'stream_disconnected' }, '本轮结束:失败:与助手的连接中断(stream_disconnected)'],
    [{ state: 'FAILED', error_code: 'app_shutdown' }, '本轮结束:失败:灵沃在本轮进行中退出(app_shutdown)'],
    [{ state: 'FAILED', error_code: 'SOMETHING_NEW' }, '本轮结束:失败(SOMETHING_NEW)'],
    // The program stopped a turn whose last run had gone well (the same request asked again and again).
    [{ state: 'FAILED', error_code: 'success' }, '本轮结束:失败:灵沃停止了本轮,没有再继续,原因见回执(success)'],
    [{ state: 'FAILED', error_code: 'interrupted' }, '本轮结束:失败:灵沃停止了本轮,没有再继续,原因见回执(interrupted)'],
  ]) assert.equal(terminalText(item), text, JSON.stringify(item));
  const cases = [
    [{ attemptNo: 1, phase: 'started', reason: 'INITIAL' }, '第 1 次尝试 · 开始'],
    // The resume comes after a refusal as well as after an approval: its word must not claim either.
    [{ attemptNo: 2, phase: 'started', reason: 'PERMISSION_RESUME' }, '第 2 次尝试 · 开始:决定后继续'],
    [{ attemptNo: 2, phase: 'finished', reason: 'PERMISSION_RESUME' }, '第 2 次尝试 · 结束:决定后继续'],
    [{ attemptNo: 3, phase: 'finished', reason: 'RECOVERY' }, '第 3 次尝试 · 结束:恢复'],
    [{ attemptNo: 1, phase: 'interrupted', reason: 'INITIAL' }, '第 1 次尝试 · 中断'],
  ];
  for (const [item, text] of cases) assert.equal(attemptText(item), text, JSON.stringify(item));
  // A tool that failed on an error comes as "denied" too: its step must not read as refused.
  for (const [phase, text] of [['started', '开始'], ['finished', '完成'], ['denied', '未成功'], ['interrupted', '已中断']]) {
    assert.equal(toolPhaseLabel(phase), text, phase);
  }
});

test('the runtime status is read again with the conversation', async () => {
  const bridge = new FakeBridge(baseReplies({ pet_status: { enabled: true, owner: 'KESTRUM2', epoch: 3, admission: 'CLOSED', phase: 'DORMANT' } }));
  const m = new AgentPanelModel(bridge, { now: () => 0 });
  await m.start();
  await m.select('c1');
  bridge.replies.pet_status = { enabled: true, owner: 'KESTRUM2', epoch: 4, admission: 'ACTIVE', phase: 'READY' };
  await m.refresh();
  assert.equal(m.status.phase, 'READY');
  assert.equal(m.status.admission, 'ACTIVE');
});

test('a runtime that is not ready yet is read again by the poll, and told only when it changed', async () => {
  const bridge = new FakeBridge(baseReplies({ pet_status: { enabled: true, owner: 'KESTRUM2', epoch: 3, admission: 'CLOSED', phase: 'DORMANT' } }));
  const m = new AgentPanelModel(bridge, { now: () => 0 });
  const seen = [];
  m.onChange((what) => { if (what === 'status') seen.push(m.status.phase); });
  await m.start();
  await m.poll();
  bridge.replies.pet_status = { enabled: true, owner: 'KESTRUM2', epoch: 4, admission: 'ACTIVE', phase: 'READY' };
  await m.poll();
  await m.poll();
  assert.equal(m.status.phase, 'READY');
  assert.deepEqual(seen, ['DORMANT', 'READY']);
  assert.equal(bridge.callsOf('pet_status').length, 4, 'read at start and by every poll');
});

const STOPPED_TEXT = '助手意外停止。发送下一条消息时会自动重新启动;若刚才的回答中断,请重新发送。';
const RESTARTING_TEXT = '助手意外停止,正在重新启动…';
const RESTARTED_TEXT = '助手已在意外停止后重新启动。若中断的回答没有完成,请重新发送该消息。';
const FAILED_TEXT = '助手未能启动。发送下一条消息时会再次尝试;若一再失败,请稍后再试或重启应用。';

test('the status line says when the assistant stopped unexpectedly, is being restarted and was restarted', () => {
  const on = (phase) => ({ enabled: true, phase });
  const cases = [
    [on('DEGRADED'), null, STOPPED_TEXT],
    [on('DEGRADED'), 'restarted', STOPPED_TEXT],
    [on('FAILED'), null, FAILED_TEXT],
    [on('STARTING'), 'stopped', RESTARTING_TEXT],
    [on('RECOVERING'), 'stopped', RESTARTING_TEXT],
    [on('READY'), 'restarted', RESTARTED_TEXT],
    // A runtime that merely comes up, or is up, has nothing to tell.
    [on('STARTING'), null, ''],
    [on('READY'), null, ''],
    [on('DORMANT'), null, ''],
    [{ enabled: false, phase: 'DORMANT' }, 'stopped', ''],
    [null, null, ''],
  ];
  for (const [status, crash, text] of cases) assert.equal(runtimeNotice(status, crash), text, JSON.stringify([status, crash]));
});

test('a runtime that stopped unexpectedly is read again until it is up, and then the page says it was restarted', async () => {
  const bridge = new FakeBridge(baseReplies());
  const m = new AgentPanelModel(bridge, { now: () => 0 });
  await m.start();
  await m.select('c1');
  assert.equal(runtimeNotice(m.status, m.crash), '');
  // The sidecar died: the turn's end brings the status in with the conversation.
  bridge.replies.pet_status = { enabled: true, owner: 'KESTRUM2', epoch: 3, admission: 'ACTIVE', phase: 'DEGRADED' };
  await m.refresh();
  assert.equal(runtimeNotice(m.status, m.crash), STOPPED_TEXT);
  const reads = bridge.callsOf('pet_status').length;
  await m.poll();
  assert.equal(bridge.callsOf('pet_status').length, reads + 1, 'a stopped runtime is read again by the poll');
  // The next message starts it again.
  bridge.replies.pet_status = { enabled: true, owner: 'KESTRUM2', epoch: 4, admission: 'CLOSED', phase: 'STARTING' };
  await m.poll();
  assert.equal(runtimeNotice(m.status, m.crash), RESTARTING_TEXT);
  bridge.replies.pet_status = { enabled: true, owner: 'KESTRUM2', epoch: 4, admission: 'ACTIVE', phase: 'READY' };
  await m.poll();
  assert.equal(m.status.phase, 'READY');
  assert.equal(runtimeNotice(m.status, m.crash), RESTARTED_TEXT);
  await m.poll();
  assert.equal(bridge.callsOf('pet_status').length, reads + 4, 'a ready runtime is read on, so that a later stop is seen');
  // A second stop is told again, not taken for the first one's restart.
  bridge.replies.pet_status = { enabled: true, owner: 'KESTRUM2', epoch: 4, admission: 'ACTIVE', phase: 'DEGRADED' };
  await m.refresh();
  assert.equal(runtimeNotice(m.status, m.crash), STOPPED_TEXT);
});

// The sidecar killed mid-turn: the turn fails on the lost stream and is on record at once, while
// the program marks the runtime stopped only at its next look for the sidecar's exit.
test('a ready runtime is read at every poll, so that a stop seen after a turn, or with none running, is told', async () => {
  const bridge = new FakeBridge(baseReplies({ pet_conversation_busy: true }));
  const m = new AgentPanelModel(bridge, { now: () => 0 });
  await m.start();
  await m.select('c1');
  await m.poll();
  const reads = bridge.callsOf('pet_status').length;
  bridge.replies.pet_conversation_busy = false;
  await m.poll(); // the turn's end, read with the runtime still ready
  assert.equal(m.busy, false);
  assert.equal(runtimeNotice(m.status, m.crash), '');
  bridge.replies.pet_status = { enabled: true, owner: 'KESTRUM2', epoch: 3, admission: 'ACTIVE', phase: 'DEGRADED' };
  await m.poll();
  assert.equal(runtimeNotice(m.status, m.crash), STOPPED_TEXT);

  // The sidecar dies long after the last turn, with none running: the poll tells it.
  bridge.replies.pet_status = { enabled: true, owner: 'KESTRUM2', epoch: 3, admission: 'ACTIVE', phase: 'READY' };
  await m.select('c1');
  for (let i = 0; i < 8; i++) await m.poll();
  assert.equal(m.busy, false);
  assert.equal(runtimeNotice(m.status, m.crash), RESTARTED_TEXT);
  bridge.replies.pet_status = { enabled: true, owner: 'KESTRUM2', epoch: 3, admission: 'ACTIVE', phase: 'DEGRADED' };
  await m.poll();
  assert.equal(runtimeNotice(m.status, m.crash), STOPPED_TEXT);
  assert.ok(bridge.callsOf('pet_status').length > reads);
});

// The sidecar killed while a permission card waits: the turn runs on, and the status line must
// not say 就绪 until the card is decided.
test('while a turn runs, the status is read at each poll, so that a stop is told while the turn waits', async () => {
  const bridge = new FakeBridge(baseReplies({ pet_conversation_busy: true }));
  const m = new AgentPanelModel(bridge, { now: () => 0 });
  await m.start();
  await m.select('c1');
  assert.equal(m.busy, true);
  bridge.replies.pet_status = { enabled: true, owner: 'KESTRUM2', epoch: 3, admission: 'ACTIVE', phase: 'DEGRADED' };
  await m.poll();
  assert.equal(m.busy, true);
  assert.equal(runtimeNotice(m.status, m.crash), STOPPED_TEXT);
});

test('a runtime that failed to start is read again by the poll and told as such', async () => {
  const bridge = new FakeBridge(baseReplies({ pet_status: { enabled: true, owner: 'KESTRUM2', epoch: 3, admission: 'ACTIVE', phase: 'FAILED' } }));
  const m = new AgentPanelModel(bridge, { now: () => 0 });
  await m.start();
  assert.equal(runtimeNotice(m.status, m.crash), FAILED_TEXT);
  await m.poll();
  assert.equal(bridge.callsOf('pet_status').length, 2);
  bridge.replies.pet_status = { enabled: true, owner: 'KESTRUM2', epoch: 4, admission: 'ACTIVE', phase: 'READY' };
  await m.poll();
  assert.equal(m.status.phase, 'READY');
  assert.equal(runtimeNotice(m.status, m.crash), '', 'a start that came up after a failed one is no restart after a stop');
});

// The assistant stopped a fourth time within a minute: the program refuses the restart the status
// line promised. The line must say so, until a later read finds the runtime up again.
test('a restart the program refuses after too many stops is told in the status line, not promised again', async () => {
  const REFUSED = 'KESTRUM_SIDECAR_RESTART_BUDGET_EXHAUSTED: sidecar 一分钟内重启超过 3 次,请稍后重试或重启应用';
  const degraded = { enabled: true, owner: 'KESTRUM2', epoch: 3, admission: 'ACTIVE', phase: 'DEGRADED' };
  const bridge = new FakeBridge(baseReplies({ pet_status: degraded, pet_send_message: () => { throw REFUSED; } }));
  const m = new AgentPanelModel(bridge, { now: () => 0 });
  await m.start();
  await m.select('c1');
  assert.equal(runtimeNotice(m.status, m.crash), STOPPED_TEXT);
  assert.equal(await m.send('再试一次'), false);
  assert.match(m.errors.send, /^助手一分钟内多次意外停止/);
  assert.ok(m.errors.send.includes(REFUSED), m.errors.send);
  const refused = runtimeNotice(m.status, m.crash);
  assert.doesNotMatch(refused, /自动重新启动;/, refused);
  assert.match(refused, /重启灵沃/);
  await m.poll();
  assert.equal(runtimeNotice(m.status, m.crash), refused, 'a later read of the stopped runtime keeps it');
  bridge.replies.pet_status = { ...degraded, phase: 'READY' };
  await m.poll();
  assert.equal(runtimeNotice(m.status, m.crash), RESTARTED_TEXT);
});

// ---- the switch, attachments and what the agent took in ----

test('the switch writes petAgentEnabled into the settings document, keeps the rest, and asks for a restart', async () => {
  const cases = [
    { name: 'off to on', doc: { ui: { engine: { kind: 'api' } } }, on: true },
    { name: 'other state kept', doc: { state: { petTheme: 'dark', petAgentEnabled: false } }, on: true },
    { name: 'on to off', doc: { state: { petAgentEnabled: true } }, on: false },
    { name: 'no document yet', doc: {}, on: true },
  ];
  for (const c of cases) {
    let saved = null;
    const bridge = new FakeBridge(baseReplies({ pet_status: () => ({ enabled: saved ? saved.state.petAgentEnabled : false, phase: 'DORMANT' }) }));
    const m = new AgentPanelModel(bridge, { settings: { load: async () => structuredClone(c.doc), save: async (v) => { saved = v; return true; } } });
    await m.start();
    assert.equal(await m.setAgentEnabled(c.on), true, c.name);
    assert.deepEqual(saved, settingsWithAgent(c.doc, c.on), c.name);
    assert.equal(saved.state.petAgentEnabled, c.on, c.name);
    for (const k of Object.keys(c.doc)) if (k !== 'state') assert.deepEqual(saved[k], c.doc[k], c.name);
    assert.equal(m.restartNeeded, true, c.name);
    assert.match(m.notices.switch, /重启灵沃/, c.name);
    // Switched on, the conversations are read at once.
    assert.equal(bridge.callsOf('pet_list_conversations').length, c.on ? 1 : 0, c.name);
  }
  assert.deepEqual(settingsWithAgent({ state: { a: 1 } }, true), { state: { a: 1, petAgentEnabled: true } });

  // What the switch says matches what the program then does: switched off, every command is
  // refused at once while the assistant's process runs on until the restart; switched on again in
  // the same run, the assistant still running takes the next message. The status line and the
  // refusal say the same of how to switch it on.
  {
    let enabled = true;
    const bridge = new FakeBridge(baseReplies({
      pet_status: () => ({ enabled, phase: 'READY' }),
      pet_send_message: () => { if (!enabled) throw 'PET_AGENT_DISABLED'; return null; },
    }));
    const m = new AgentPanelModel(bridge, { settings: { load: async () => ({}), save: async (v) => { enabled = v.state.petAgentEnabled; return true; } } });
    await m.start();
    await m.select('c1');
    await m.setAgentEnabled(false);
    assert.match(m.notices.switch, /^已停用助手:本页从现在起不能再与助手对话;助手在后台的进程到重启灵沃时退出。$/);
    assert.match(AGENT_SWITCH_TEXT, /关闭即刻生效/);
    assert.equal(await m.send('还在吗'), false);
    assert.equal(m.errors.send, `助手未启用:${AGENT_ENABLE_TEXT}(PET_AGENT_DISABLED)`);
    assert.doesNotMatch(AGENT_ENABLE_TEXT, /上方|下方/);
    await m.setAgentEnabled(true);
    assert.deepEqual([m.notices.switch, m.restartNeeded], ['已启用助手,现在即可使用。', false]);
    assert.equal(await m.send('还在吗'), true);
  }
  assert.equal(settingsWithAgent({ state: { petAgentEnabled: true } }, 'yes').state.petAgentEnabled, false);

  // Without a page copy the settings commands carry it; a document that cannot be read is left alone.
  const bridge = new FakeBridge(baseReplies({ load_settings: '{"ui":{"x":1}}', save_settings: null }));
  const m = new AgentPanelModel(bridge);
  assert.equal(await m.setAgentEnabled(true), true);
  assert.deepEqual(JSON.parse(bridge.callsOf('save_settings')[0].json), { ui: { x: 1 }, state: { petAgentEnabled: true } });
  const broken = new FakeBridge(baseReplies({ load_settings: '{broken', save_settings: null }));
  const b = new AgentPanelModel(broken);
  assert.equal(await b.setAgentEnabled(true), false);
  assert.equal(broken.callsOf('save_settings').length, 0);
  assert.equal(b.errors.switch, '设置文件无法读取,未作改动。');
});

test('drafts without a conversation read as a sentence and send nothing', async () => {
  const bridge = new FakeBridge(baseReplies({ pet_list_conversations: [] }));
  const m = new AgentPanelModel(bridge);
  await m.start();
  await m.loadDrafts();
  assert.equal(bridge.callsOf('pet_list_drafts').length, 0);
  assert.equal(m.errors.drafts, '请先选择或新建一个会话,草稿属于会话。');
  assert.equal(await m.attachFile('/home/u/terms.xlsx'), undefined);
  assert.equal(bridge.callsOf('pet_stage_file').length, 0);
  assert.match(m.errors.attach, /请先选择或新建一个会话/);
});

const STAGED = {
  handle: '0123456789abcdef0123456789abcdef', conversationId: 'c1', segmentId: null, displayName: '术语表.xlsx',
  stagingPath: '/data/agent-staging/0123456789abcdef0123456789abcdef.bin', size: 2048,
  contentHash: 'a'.repeat(64), state: 'SEALED', refcount: 0, sealedViewPath: null,
};

test('an attached file is staged, shown as its card, and goes out once with the next message by its handle', async () => {
  const bridge = new FakeBridge(baseReplies({
    pet_stage_file: (a) => {
      if (a.path.endsWith('big.csv')) throw 'LIMIT_EXCEEDED: {"limitType":"file_bytes","processed":0,"lastPos":null,"total":134217729,"detail":null}';
      if (a.path.includes('/.ssh/')) throw 'HOST_PATH_SENSITIVE_SURFACE: ~/.ssh';
      return STAGED;
    },
    pet_send_message: null,
  }));
  const m = new AgentPanelModel(bridge);
  await m.start();
  await m.select('c1');

  // A wrong kind is refused on the page; the program's refusals read as sentences.
  const refusals = [
    { path: '/home/u/photo.png', text: /只能附上表格、双语文件或文本文件/, staged: false },
    { path: '/home/u/big.csv', text: /^文件超过 128 MiB,不能附上。\(LIMIT_EXCEEDED: file_bytes\)$/, staged: true },
    { path: '/home/u/.ssh/keys.txt', text: /^出于安全考虑,不能附上这类文件/, staged: true },
  ];
  for (const r of refusals) {
    const before = bridge.callsOf('pet_stage_file').length;
    assert.equal(await m.attachFile(r.path), undefined, r.path);
    assert.match(m.errors.attach, r.text, r.path);
    assert.equal(bridge.callsOf('pet_stage_file').length - before, r.staged ? 1 : 0, r.path);
  }
  assert.equal(attachRefusal('/x/Terms.XLSX'), null);
  assert.equal(attachRefusal('/x/XuanZang.tmx'), null); // a translation memory is a dataset too
  assert.equal(attachRefusal('/x/ChangeTracking.sdlxliff'), null); // its tracked changes are corrections
  assert.equal(attachRefusal('/x/notes'), attachRefusal('/x/a.exe'));

  await m.attachFile('/home/u/术语表.xlsx');
  await m.attachFile('/home/u/术语表.xlsx'); // the same sealed copy is listed once
  assert.equal(m.errors.attach, undefined);
  assert.deepEqual(bridge.callsOf('pet_stage_file').at(-1), { conversationId: 'c1', path: '/home/u/术语表.xlsx' });
  assert.deepEqual(m.attachments.map(stagedFileCard), [{ handle: STAGED.handle, name: '术语表.xlsx', size: '2.0 KiB', digest: 'aaaaaaaaaaaa', sealed: true }]);

  assert.equal(await m.send('把这张表里的术语挖出来', '挖术语'), true);
  const sent = bridge.callsOf('pet_send_message')[0];
  assert.equal(sent.text, `把这张表里的术语挖出来\n\n[附件] 术语表.xlsx file_handle=${STAGED.handle}`);
  assert.equal(sent.skill, '挖术语');
  assert.deepEqual(m.attachments, []);

  // A file alone is a message too; a removed one is not sent.
  await m.attachFile('/home/u/术语表.xlsx');
  m.removeAttachment(STAGED.handle);
  assert.equal(await m.send('  '), false);
  await m.attachFile('/home/u/术语表.xlsx');
  assert.equal(await m.send(''), true);
  assert.equal(bridge.callsOf('pet_send_message')[1].text, `[附件] 术语表.xlsx file_handle=${STAGED.handle}`);
  assert.equal(messageWithAttachments('x', []), 'x');
});

test('intake cards, egress, receipt events, preview, quota and reconcile-now go to their commands', async () => {
  const card = {
    artifactId: 'a1', artifactKind: 'units', ingestKind: 'glossary', sourceLabel: '术语表.xlsx', rows: 12,
    contentHash: 'h', intakeId: 'i1', supersedesArtifactId: null, supersededBy: 'a2', createdAt: 5, complete: true,
    verificationStatus: null,
  };
  const egress = [
    { artifactIds: '[]', callSeq: 1, createdAt: 1, id: 'e1', provider: 'cloud', requestChars: 1200, requestHash: 'x', sourceCount: 0, state: 'ACKED' },
    { artifactIds: '["a1"]', callSeq: 2, createdAt: 2, id: 'e2', provider: 'cloud', requestChars: 300, requestHash: 'y', sourceCount: 1, state: 'UNKNOWN' },
  ];
  const bridge = new FakeBridge(baseReplies({
    pet_list_intake_cards: [card],
    pet_egress_log: egress,
    pet_list_receipts: [{ id: 'r1', kind: 'TURN_BLOCKED_BEFORE_DISPATCH', refId: 'x', anchorSeq: 3, occurredAt: 9, detail: '本回合有 1 个附件没能准备好' }],
    pet_artifact_preview: [{ source: 'claim', target: '权利要求', extra: null }],
    pet_extend_quota: null,
    pet_reconcile_now: { committed: 1, aborted: 0, deferred: 2, escalated: 0, outboxCancelled: 3 },
  }));
  const m = new AgentPanelModel(bridge);
  await m.start();
  await m.select('c1');
  for (const name of ['pet_list_intake_cards', 'pet_egress_log', 'pet_list_receipts']) {
    assert.deepEqual(bridge.callsOf(name), [{ conversationId: 'c1' }], name);
  }
  assert.deepEqual(m.intakeCards.map(intakeCardView), [{ artifactId: 'a1', source: '术语表.xlsx', kind: '术语表', rows: 12, complete: true, verification: '', superseded: true }]);
  // The walk saw a rule-candidate card read not_reported.
  assert.deepEqual(['not_reported', 'completed', 'later_state'].map((v) => intakeCardView({ verificationStatus: v }).verification), ['未报告核对', '已核对', 'later_state']);
  assert.deepEqual(egressSummary(m.egress), { calls: 2, chars: 1500, unknown: 1 });
  assert.equal(egressText(egressSummary(m.egress)), '本会话已调用模型 2 次,共发送 1500 个字符;其中 1 次结果不明。');
  assert.match(egressText(egressSummary([])), /^本会话没有发往模型内容的审计记录。这不表示没有调用模型/);
  assert.equal(m.receiptEvents[0].kind, 'TURN_BLOCKED_BEFORE_DISPATCH');
  // A summary receipt says what its commit did; a detail without the write's counts says nothing.
  for (const [detail, want] of [[{ added: 2, updated: 1, skipped: 0, items: 3 }, '新增 2,更新 1,未变 0'],
    [{ added: 1, forbiddenAdded: 1, skipped: 1, updated: 0 }, '新增 1,更新 0,未变 1'], [null, ''], [{ note: 'x' }, ''], ['text', '']]) {
    assert.equal(receiptResultText(detail), want, JSON.stringify(detail));
  }
  for (const [kind, label] of [['TURN_BLOCKED_BEFORE_DISPATCH', '本轮未能发给助手'], ['DRAFT_COMMITTED', '草稿已写入库'],
    ['MODEL_CALL_CANCELLED_BILLED', '已取消的模型调用仍计费'], ['SOMETHING_NEW', 'SOMETHING_NEW']]) assert.equal(receiptKindLabel(kind), label, kind);
  // The store's details are JSON values: a text as it is, an object as its JSON text.
  for (const [detail, want] of [['本回合有 1 个附件没能准备好', '本回合有 1 个附件没能准备好'], [null, ''],
    [{ reason: 'EXECUTION_CANCELLED', callOrdinal: 1 }, '{"reason":"EXECUTION_CANCELLED","callOrdinal":1}'],
    // The walk saw an ingest's receipt as raw JSON running out of the panel.
    [{ kind: 'bilingual_units', rows: 51, supersedes: null, verificationStatus: null }, '双语句对 51 行'],
    [{ kind: 'term_candidates', rows: 2 }, '术语候选 2 行'],
    [{ sourceArtifactId: 'a1', items: 2 }, '2 项'],
    [{ libraries: [{ consumed: 1, libraryId: 'rlA', total: 1 }, { consumed: 1, libraryId: 'rlB', total: 1 }], m: 2, n: 2 }, '已写入 2/2 个库:rlA、rlB'],
    // A turn blocked before it reached the model, and one stopped for asking the same thing again
    // and again: their own sentences, not their JSON.
    [{ code: 'ATTACHMENT_STAGE_FAILED', executionId: 'e2', message: '本回合有 1 个附件没能准备好,已阻断本回合。' }, '本回合有 1 个附件没能准备好,已阻断本回合。'],
    [{ code: 'AGENT_PROGRESS_GUARD', executionId: 'e1', message: '执行因连续重复同一操作或恢复次数达到上限而停止；已完成产物仍保留。', reason: 'REPEATED_PERMISSION_SUBJECT' },
      '执行因连续重复同一操作或恢复次数达到上限而停止；已完成产物仍保留。']]) {
    assert.equal(receiptDetailText(detail), want);
  }

  await m.previewArtifact('a1');
  assert.deepEqual(bridge.callsOf('pet_artifact_preview'), [{ conversationId: 'c1', artifactId: 'a1' }]);
  assert.equal(m.previews.get('a1')[0].target, '权利要求');

  const amounts = [
    { calls: '5', chars: '-100', want: { addCalls: 5, addChars: 0 } },
    { calls: '', chars: '20000', want: { addCalls: 0, addChars: 20000 } },
    { calls: '1.5', chars: 'x', want: null },
    { calls: '0', chars: '', want: null },
  ];
  for (const a of amounts) assert.deepEqual(quotaAmounts(a.calls, a.chars), a.want, `${a.calls}/${a.chars}`);
  await m.extendQuota('0', '');
  assert.equal(bridge.callsOf('pet_extend_quota').length, 0);
  assert.match(m.errors.quota, /正整数/);
  await m.extendQuota('5', '');
  assert.deepEqual(bridge.callsOf('pet_extend_quota'), [{ conversationId: 'c1', addCalls: 5, addChars: 0 }]);
  assert.equal(m.errors.quota, undefined);
  assert.match(m.notices.quota, /增加 5 次调用/);

  await m.reconcileNow();
  assert.deepEqual(bridge.callsOf('pet_reconcile_now'), [{}]);
  assert.equal(m.notices.reconcile, reconcileSummaryText({ committed: 1, aborted: 0, deferred: 2, escalated: 0, outboxCancelled: 3 }));

  // The end of a turn reads them again.
  m.busy = true;
  await m.poll();
  assert.equal(bridge.callsOf('pet_list_intake_cards').length, 2);
});

// The readiness check's headline: what the draft is (a committed one is not "可以提交"), and a
// source with two accepted targets for one termbase, whose commit would keep only the last one,
// holds the commit back in words.
test('the readiness check says what a commit would do', () => {
  const ready = { revision: 3, total: 2, accepted: 2, pending: 0, rejected: 0, emptyTarget: 0, duplicateSource: 0, unassignedLibrary: 0, commitReady: true };
  const cases = [
    { r: ready, state: 'OPEN', ok: true, headline: /^可以提交$/ },
    { r: { ...ready, pending: 1, commitReady: false }, state: 'OPEN', ok: false, headline: /^尚不能提交$/ },
    { r: { ...ready, duplicateSource: 1 }, state: 'OPEN', ok: false, headline: /原文重复/, note: /有 1 个原文接受了不止一个译文.*只会留下其中最后一个译文/ },
    { r: ready, state: 'COMMITTED', ok: true, headline: /^已提交/ },
    { r: { ...ready, duplicateSource: 1 }, state: 'COMMITTED', ok: true, headline: /^已提交/ },
    { r: ready, state: 'ARCHIVED', ok: false, headline: /^已归档:这份草稿不能再提交$/ },
  ];
  for (const c of cases) {
    const v = validationText(c.r, c.state);
    const trace = JSON.stringify(c.r) + ' ' + c.state;
    assert.equal(v.ok, c.ok, trace);
    assert.match(v.headline, c.headline, trace);
    if (c.note) assert.match(v.note, c.note, trace);
    else assert.equal(v.note, undefined, trace);
    assert.match(v.counts, new RegExp(`原文重复 ${c.r.duplicateSource},`), trace);
  }
});

// A turn that ends while the page reads the conversation: the busy flag is read before the record,
// so a flag that says the turn ended comes with a record that holds its end, and the text streamed
// for it is never taken for one the record lacks.
test('the busy flag is read before the record, so a turn ending meanwhile is not marked cut off', async () => {
  const ended = [
    { eventId: 'a', executionId: 'e1', anchorSeq: 1, kind: 'assistant_delta', delta: '答完了' },
    { eventId: 'z', executionId: 'e1', anchorSeq: 2, kind: 'terminal', state: 'COMPLETED' },
  ];
  let turnEnded = false;
  const bridge = new FakeBridge(baseReplies({
    pet_conversation_busy: () => !turnEnded,
    pet_list_timeline: () => (turnEnded ? ended : []),
  }));
  const m = new AgentPanelModel(bridge);
  await m.start();
  await m.select('c1');
  bridge.emit('pet-stream-delta', delta(0, '答完了'));
  // The turn ends during the read: at the first command the page sends for it.
  const invoke = bridge.invoke.bind(bridge);
  bridge.invoke = async (name, args) => {
    const r = invoke(name, args);
    if (name === 'pet_conversation_busy' || name === 'pet_list_timeline') turnEnded = true;
    return r;
  };
  await m.refresh();
  const order = bridge.calls.map((c) => c.name).filter((n) => n === 'pet_conversation_busy' || n === 'pet_list_timeline');
  assert.deepEqual(order.slice(-2), ['pet_conversation_busy', 'pet_list_timeline']);
  // Read as running (the flag came first), and the stream is not said to be cut off.
  assert.equal(m.busy, true);
  assert.doesNotMatch(JSON.stringify(m.entries()), /回答中断|已停止/);
});
