// The assistant page drawn into a small stand-in document: agent and model text lands as text,
// never as markup, the permission prompt shows scope and the agent's own words, and its
// buttons send the decisions the translator picked.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Text, PageElement as Element } from './stand_in_dom.mjs';

// Just enough of a document for the panel: elements, text nodes, attributes, events and a
// class selector (the shared stand-in's page element).
globalThis.document = { createElement: (t) => new Element(t), createTextNode: (t) => new Text(t) };
// The test drives the clock itself: the page's timers are kept by their period.
const intervals = new Map();
globalThis.setInterval = (fn, ms) => { intervals.set(ms, fn); return intervals.size; };

class Bridge {
  constructor(replies) { this.replies = replies; this.calls = []; this.handlers = new Map(); }
  async invoke(name, args) {
    this.calls.push({ name, args });
    if (!(name in this.replies)) throw `Command ${name} not found`;
    const r = this.replies[name];
    return typeof r === 'function' ? r(args) : structuredClone(r);
  }
  listen(event, cb) { this.handlers.set(event, cb); }
}

const EVIL = '<img src=x onerror="alert(1)">';
const bridge = new Bridge({
  pet_status: { enabled: true, owner: 'KESTRUM2', epoch: 1, admission: 'ACTIVE', phase: 'READY' },
  pet_list_conversations: [{ id: 'c1', title: EVIL, createdAt: 1, updatedAt: 1, archivedAt: null, eventHwm: 0, titleSource: 'MODEL', fullAccess: false }],
  pet_list_messages: [{ id: 'm1', conversationId: 'c1', eventSeq: 1, role: 'user', createdAt: 1, body: '你好', contentHash: 'h' }],
  pet_list_timeline: [
    { eventId: 't1', conversationId: 'c1', executionId: 'e1', attemptNo: 1, anchorSeq: 1, kind: 'assistant_delta', delta: EVIL, replace: true },
    { eventId: 't2', conversationId: 'c1', executionId: 'e1', attemptNo: 1, anchorSeq: 1, kind: 'tool_activity', activity: { tool: 'bash', phase: 'started', ok: true } },
  ],
  pet_open_clarification: { requestId: 'r1', source: 'ask', question: '哪一个?', inputMode: 'options', options: [{ id: 'o1', label: '甲', value: 'a' }] },
  pet_conversation_busy: true,
  pet_list_permission_batches: [{
    eventId: 'permission-batch:b1:1', batchId: 'b1', conversationId: 'c1', executionId: 'e1', ownerEpoch: 1, state: 'PENDING',
    revision: 1, createdAt: 1, expiresAt: 2, remainingMs: 45000,
    items: [{ itemIndex: 0, toolName: 'bash', effect: EVIL, effectSource: 'model', scope: 'rm -rf /mnt/x', scopeTruncated: false, risk: 'R2', decision: null }],
  }],
  pet_decide_permission_batch: (a) => ({ eventId: 'x', batchId: 'b1', conversationId: 'c1', executionId: 'e1', ownerEpoch: 1, state: 'READY',
    revision: 2, createdAt: 1, expiresAt: 2, remainingMs: 0, items: [{ itemIndex: 0, toolName: 'bash', effect: '', effectSource: 'model', scope: 's', risk: 'R2', decision: a.decisions[0].decision }] }),
  pet_submit_clarification: null,
  pet_list_drafts: [{ draftId: 'd1', kind: 'terms', state: 'OPEN', progressDecided: 0, progressTotal: 1, pendingProposalCount: 0 }],
  pet_get_draft: { meta: { draftId: 'd1', conversationId: 'c1', kind: 'terms', state: 'OPEN', currentRevision: 2 },
    items: [{ itemKey: 'k1', source: EVIL, target: '电池', decision: 'pending', lifecycle: 'active', evidenceBadge: 'none' }], assignments: {}, proposals: [] },
  pet_apply_patch: 3,
  pet_precheck_commit: { draftId: 'd1', checkedItems: 1, unassignedItems: 0, unavailableLibraries: ['rl-gone'],
    conflicts: [{ kind: 'FORBIDDEN_EXISTS', itemKey: 'k1', itemType: 'forbidden_term', targetLibraryId: 'rl-1', incoming: '电池', existing: '电池' }] },
  list_termbases: [],
  list_rulelibs: [{ id: 'rl-1', name: '客户规则' }],
  pet_receipts: [],
  'plugin:dialog|open': '/home/u/terms.xlsx',
  pet_stage_file: (a) => ({ handle: '0123456789abcdef0123456789abcdef', conversationId: a.conversationId, segmentId: null,
    displayName: EVIL + '.xlsx', stagingPath: '/s/x.bin', size: 10, contentHash: 'b'.repeat(64), state: 'SEALED', refcount: 0, sealedViewPath: null }),
  pet_list_intake_cards: [{ artifactId: 'a1', artifactKind: 'units', ingestKind: 'glossary', sourceLabel: EVIL, rows: 2, contentHash: 'h',
    intakeId: 'i', supersedesArtifactId: null, supersededBy: null, createdAt: 1, complete: true, verificationStatus: null }],
  pet_egress_log: [],
  pet_list_receipts: [],
  pet_artifact_preview: [{ source: EVIL, target: '电池', extra: null }],
});
globalThis.window = { __LINVO__: bridge };

const { renderAgent, TEST_logDrawnWhole, TEST_forgetStreams } = await import('../../frontend/agent_panel.js');

const flush = () => new Promise((r) => setTimeout(r, 0));

test('the page draws agent text as text and sends the decisions picked on the prompt', async () => {
  const page = new Element('section');
  await renderAgent(page);
  for (let i = 0; i < 5; i++) await flush();

  // Nothing turned into an element: the hostile text stays text wherever it is shown.
  assert.equal(page.all((e) => e.tagName === 'IMG').length, 0);
  assert.equal(page.byId('agent-title').textContent, EVIL);
  assert.ok(page.textContent.includes('你好'));
  assert.ok(page.textContent.includes('工具 bash · 开始'));

  // The prompt: countdown, scope always shown, the effect marked as the agent's own words.
  const card = page.all((e) => e.dataset.batch === 'b1' && e.className.includes('agent-permission'))[0];
  assert.ok(card, 'permission card shown');
  assert.equal(card.querySelectorAll('.agent-countdown')[0].textContent, '剩余 45 秒');
  assert.ok(card.textContent.includes('rm -rf /mnt/x'));
  assert.ok(card.querySelectorAll('.effect')[0].textContent.startsWith('智能体自述(未经核实):'));

  // The list marks the conversation whose request waits, until it is decided.
  assert.equal(page.byId('agent-conversations').querySelectorAll('.agent-conv-waiting').length, 1);

  // Submitting with no choice sends nothing; picking reject with a reason sends it.
  card.byText('BUTTON', '提交决定')[0].fire('click');
  await flush();
  assert.equal(bridge.calls.filter((c) => c.name === 'pet_decide_permission_batch').length, 0);
  const card2 = page.all((e) => e.dataset.batch === 'b1' && e.className.includes('agent-permission'))[0];
  const reject = card2.all((e) => e.tagName === 'INPUT' && e.attrs.type === 'radio' && e.attrs.value === 'reject')[0];
  reject.fire('change');
  const reason = card2.querySelectorAll('.agent-reject-reason')[0];
  reason.value = '别删';
  reason.fire('input');
  card2.byText('BUTTON', '提交决定')[0].fire('click');
  for (let i = 0; i < 3; i++) await flush();
  const sent = bridge.calls.filter((c) => c.name === 'pet_decide_permission_batch');
  assert.deepEqual(sent.map((c) => c.args.decisions), [[{ itemIndex: 0, decision: { type: 'reject', message: '别删' } }]]);
  assert.equal(page.byId('agent-conversations').querySelectorAll('.agent-conv-waiting').length, 0);

  // The question's option answers with its id.
  page.byText('BUTTON', '甲')[0].fire('click');
  await flush();
  const ans = bridge.calls.filter((c) => c.name === 'pet_submit_clarification').map((c) => c.args.answer);
  assert.deepEqual(ans, [{ requestId: 'r1', source: 'ask', responseKind: 'option', value: 'a', optionId: 'o1', readable: '甲' }]);

  // Draft review: open, accept an item.
  page.byText('BUTTON', '审核')[0].fire('click');
  for (let i = 0; i < 3; i++) await flush();
  const row = page.all((e) => e.dataset.item === 'k1')[0];
  assert.ok(row.textContent.includes(EVIL));
  row.byText('BUTTON', '接受')[0].fire('click');
  for (let i = 0; i < 3; i++) await flush();
  const patches = bridge.calls.filter((c) => c.name === 'pet_apply_patch').map((c) => c.args.patch);
  assert.deepEqual(patches, [{ ops: [{ op: 'set_decision', item_key: 'k1', decision: 'accepted' }] }]);
  assert.equal(page.all((e) => e.tagName === 'IMG').length, 0);
  // The check before the commit names the clashing item by its source and the library by its
  // name, as the translator knows them, not by their keys; a library it could not find keeps its id.
  page.byText('BUTTON', '提交前检查')[0].fire('click');
  for (let i = 0; i < 3; i++) await flush();
  const precheck = page.querySelectorAll('.agent-precheck')[0];
  const conflict = precheck.all((e) => e.tagName === 'TR')[1];
  assert.deepEqual(conflict.childNodes.map((c) => c.textContent), ['禁用词已存在', EVIL, '「客户规则」', '电池', '电池']);
  assert.ok(precheck.textContent.includes('无法读取的库:rl-gone'));
  assert.equal(page.all((e) => e.tagName === 'IMG').length, 0);

  // The switch shows the agent on, with what it does.
  assert.equal(page.byId('agent-enabled').checked, true);
  assert.match(page.byId('agent-switch-text').textContent, /重启灵沃/);

  // A file picked in the dialog is staged and shown by its name, as text.
  page.byId('agent-attach').fire('click');
  for (let i = 0; i < 3; i++) await flush();
  const dialog = bridge.calls.filter((c) => c.name === 'plugin:dialog|open')[0].args;
  assert.ok(dialog.filters[0].extensions.includes('xlsx'));
  assert.deepEqual(bridge.calls.filter((c) => c.name === 'pet_stage_file').map((c) => c.args), [{ conversationId: 'c1', path: '/home/u/terms.xlsx' }]);
  const attached = page.querySelectorAll('.agent-attachment');
  assert.equal(attached.length, 1);
  assert.ok(attached[0].textContent.startsWith(EVIL + '.xlsx'));

  // The intake card and its preview rows, as text.
  const intake = page.byId('agent-intake');
  assert.ok(intake.textContent.includes(EVIL));
  intake.querySelectorAll('.agent-preview')[0].fire('click');
  for (let i = 0; i < 3; i++) await flush();
  assert.deepEqual(bridge.calls.filter((c) => c.name === 'pet_artifact_preview').map((c) => c.args), [{ conversationId: 'c1', artifactId: 'a1' }]);
  assert.ok(page.querySelectorAll('.agent-preview-rows')[0].textContent.includes('电池'));
  // One row shown of the two the dataset holds: the preview says it is a cut.
  assert.equal(page.querySelectorAll('.agent-preview-cut')[0].textContent, '仅预览前 1 行,共 2 行。');
  assert.equal(page.all((e) => e.tagName === 'IMG').length, 0);
});

test('the task picked in the message box stays with its conversation and is not carried into another', async () => {
  bridge.replies.pet_list_conversations = [...bridge.replies.pet_list_conversations,
    { id: 'c2', title: '另一个', createdAt: 1, updatedAt: 1, archivedAt: null, eventHwm: 0, titleSource: 'USER', fullAccess: false }];
  bridge.replies.pet_send_message = null;
  const page = new Element('section');
  await renderAgent(page);
  for (let i = 0; i < 5; i++) await flush();
  const sendIn = async (id) => {
    const li = page.byId('agent-conversations').all((e) => e.dataset.id === id)[0];
    li.fire('click');
    for (let i = 0; i < 5; i++) await flush();
    page.byId('agent-text').value = '说点什么';
    page.byId('agent-send').fire('click');
    for (let i = 0; i < 5; i++) await flush();
  };
  await sendIn('c1');
  const skill = page.byId('agent-skill');
  skill.value = '2';
  skill.fire('change');
  await sendIn('c1');
  await sendIn('c2');
  assert.equal(page.byId('agent-skill').value, '0');
  await sendIn('c1');
  assert.equal(page.byId('agent-skill').value, '2');
  const sent = bridge.calls.filter((c) => c.name === 'pet_send_message').map((c) => [c.args.conversationId, c.args.skill ?? null]);
  assert.deepEqual(sent, [['c1', null], ['c1', '蒸馏规则'], ['c2', null], ['c1', '蒸馏规则']]);
});

test('a streamed fragment redraws the live text alone; the record\'s entries are drawn again once they change', async () => {
  const page = new Element('section');
  await renderAgent(page);
  for (let i = 0; i < 5; i++) await flush();
  const log = page.byId('agent-log');
  // A fragment is drawn at the next frame (a task here).
  const emit = async (seq, text, executionId = 'e9') => {
    bridge.handlers.get('pet-stream-delta')(
      { conversationId: 'c1', executionId, attemptNo: 1, messageKey: 'k-' + executionId, channel: 'content', delta: text, seq });
    await flush();
  };
  // A turn's first fragment makes it live, which the record's entries depend on.
  await emit(0, '正在');
  const question = log.all((e) => e.className.includes('agent-msg user'))[0];
  assert.equal(question.textContent, '你好');
  await emit(1, '查');
  const live = () => log.querySelectorAll('.live').map((e) => e.textContent);
  assert.deepEqual(live(), ['正在查']);
  assert.equal(question.parentNode, log, 'the record stays as drawn');

  // A burst of fragments, as a long reply streams them, lays the log out once, not once each:
  // every draw reads its scroll height, which makes the engine lay out the whole text.
  let layouts = 0;
  const view = page.byId('agent-log-view');
  Object.defineProperty(view, 'scrollHeight', { configurable: true, get: () => { layouts += 1; return 0; } });
  for (let i = 2; i < 202; i++) bridge.handlers.get('pet-stream-delta')(
    { conversationId: 'c1', executionId: 'e9', attemptNo: 1, messageKey: 'k-e9', channel: 'content', delta: '。', seq: i });
  await flush();
  assert.ok(layouts <= 2, `the log was laid out ${layouts} times for 200 fragments`);
  assert.deepEqual(live(), ['正在查' + '。'.repeat(200)], 'every fragment of the burst is shown');
  delete view.scrollHeight;

  // Another turn streaming changes which timeline items the record leaves to the stream: those
  // leave the log, the rest stays as drawn.
  await emit(0, '另一', 'e1');
  assert.equal(question.parentNode, log);
  assert.deepEqual(live(), ['正在查' + '。'.repeat(200), '另一']);
  assert.ok(!log.textContent.includes(EVIL), 'the streamed turn\'s recorded text gives way to its stream');
});

// A draft of thousands of terms: the desk draws one page of rows, says where it stands, turns
// pages, and decides the shown page's pending items with one patch.
test('a large draft is drawn a page of rows at a time, and the page\'s pending items are decided with one click', async () => {
  const items = Array.from({ length: 5000 }, (_, i) => ({ itemKey: 'k' + i, source: 'term ' + i, target: '术语' + i,
    decision: i === 200 ? 'rejected' : 'pending', lifecycle: 'active', evidenceBadge: 'none' }));
  bridge.replies.pet_get_draft = { meta: { draftId: 'd1', conversationId: 'c1', kind: 'terms', state: 'OPEN', currentRevision: 2 }, items, assignments: {}, proposals: [] };
  bridge.calls.length = 0;
  const page = new Element('section');
  await renderAgent(page);
  for (let i = 0; i < 5; i++) await flush();
  page.byText('BUTTON', '审核')[0].fire('click');
  for (let i = 0; i < 3; i++) await flush();
  const rows = () => page.all((e) => e.dataset.item !== undefined && e.tagName === 'TR');
  const pager = () => page.querySelectorAll('.agent-items-pager')[0];
  assert.equal(rows().length, 200);
  assert.equal(pager().childNodes[0].textContent, '第 1 / 25 页 · 第 1–200 项,共 5000 项 · 已决定 1');
  assert.ok(pager().byText('BUTTON', '上一页')[0].disabled);
  pager().byText('BUTTON', '下一页')[0].fire('click');
  assert.deepEqual([rows()[0].dataset.item, rows().at(-1).dataset.item], ['k200', 'k399']);
  page.querySelectorAll('.agent-items-bar')[0].byText('BUTTON', '接受本页待定项')[0].fire('click');
  for (let i = 0; i < 3; i++) await flush();
  const patches = bridge.calls.filter((c) => c.name === 'pet_apply_patch').map((c) => c.args.patch.ops);
  assert.equal(patches.length, 1);
  assert.deepEqual([patches[0].length, patches[0][0].item_key, patches[0].at(-1).item_key], [199, 'k201', 'k399']);
  // The desk stays on the page it was on after the draft is read again.
  assert.equal(rows()[0].dataset.item, 'k200');
  pager().byText('BUTTON', '末页')[0].fire('click');
  assert.deepEqual([rows().length, rows()[0].dataset.item], [200, 'k4800']);
  assert.ok(pager().byText('BUTTON', '下一页')[0].disabled);
});

// ---------------------------------------------------------------------------------------------
// The log drawn by its changes

// A conversation as the program records it: each turn a question, its answer (not shown: the
// timeline carries it), and the timeline of its run. `tools` steps of a tool each start and end.
function recordedTurn(k, { tools = 1, failed = false } = {}) {
  const run = 'run-' + k;
  const at = { conversationId: 'c1', executionId: run, attemptNo: 1, anchorSeq: 2 * k + 1 };
  const timeline = [
    { ...at, eventId: run + ':attempt', kind: 'attempt_boundary', phase: 'started', reason: 'INITIAL' },
    { ...at, eventId: run + ':think', kind: 'reasoning', text: '想一想 ' + k },
  ];
  for (let t = 0; t < tools; t++) {
    timeline.push({ ...at, eventId: `${run}:tool${t}:start`, kind: 'tool_activity', activity: { tool: 'read_file', phase: 'started', ok: true, brief: 'a.txt' } });
    timeline.push({ ...at, eventId: `${run}:tool${t}:end`, kind: 'tool_activity', activity: { tool: 'read_file', phase: 'finished', ok: true, result: '第 ' + t + ' 行' } });
  }
  timeline.push(failed
    ? { ...at, eventId: run + ':text', kind: 'assistant_delta', delta: 'The configured LLM provider is temporarily unavailable', errorDetail: 'HTTP 503', replace: true }
    : { ...at, eventId: run + ':text', kind: 'assistant_delta', delta: '答 ' + k, replace: true });
  timeline.push({ ...at, eventId: run + ':end', kind: 'terminal', state: failed ? 'FAILED' : 'SUCCEEDED', ...(failed ? { error_code: 'EXECUTION_FAILED' } : {}) });
  const messages = [
    { id: 'u' + k, conversationId: 'c1', eventSeq: 2 * k + 1, role: 'user', createdAt: k, body: '问题 ' + k, contentHash: 'h' },
    { id: 'a' + k, conversationId: 'c1', eventSeq: 2 * k + 2, role: 'assistant', createdAt: k, body: '答 ' + k, contentHash: 'h' },
  ];
  return { run, messages, timeline };
}

// The program's answers for a record: read in pages as the program answers them, and a new copy
// at every read, as the bridge gives.
function answerRecord({ messages, timeline, busy, receipts = [] }) {
  bridge.replies.pet_list_messages = ({ beforeSeq, limit }) => {
    const below = messages.filter((m) => beforeSeq === undefined || m.eventSeq < beforeSeq);
    return structuredClone(below.slice(Math.max(0, below.length - limit)));
  };
  bridge.replies.pet_list_timeline = timeline;
  bridge.replies.pet_conversation_busy = busy;
  bridge.replies.pet_list_receipts = receipts;
}

const settle = async () => { for (let i = 0; i < 12; i++) await flush(); };
// Two ticks of the page clock make one poll of a running turn (and find its end).
const pollTick = async () => { intervals.get(1000)(); intervals.get(1000)(); await settle(); };
let streamSeq = 0;
const streamed = async (run, text, channel = 'content') => {
  bridge.handlers.get('pet-stream-delta')(
    { conversationId: 'c1', executionId: run, attemptNo: 1, messageKey: 'k-' + run, channel, delta: text, seq: streamSeq++ });
  await settle();
};
const sendTurn = async (page, text) => {
  page.byId('agent-text').value = text;
  page.byId('agent-send').fire('click');
  await settle();
};

// The log's tree as it would read on the page: tags, attributes, data, what is hidden, text.
function tree(n) {
  if (!(n instanceof Element)) return n.data;
  return { tag: n.tagName, attrs: n.attrs, dataset: n.dataset, hidden: n.hidden, children: n.childNodes.map(tree) };
}
const nodesUnder = (n, out = new Set()) => { out.add(n); for (const c of n.childNodes) nodesUnder(c, out); return out; };

// Opens c1 on a new page with nothing streaming from the tests before.
async function openFresh(record) {
  answerRecord({ ...record, busy: false });
  bridge.replies.pet_send_message = null;
  const page = new Element('section');
  await renderAgent(page);
  TEST_forgetStreams();
  // The receipts too: a stopped turn's reason from a test before would change at the turn's end.
  page.byId('agent-materials-refresh').fire('click');
  await settle();
  return page;
}

test('the log drawn step by step by its changes reads as a whole draw of the same record at every step', async () => {
  const page = await openFresh({ messages: [], timeline: [] });
  const log = page.byId('agent-log');
  const sameAsWhole = (step) => assert.deepEqual(tree(log).children, tree(TEST_logDrawnWhole()).children, step);
  sameAsWhole('an empty conversation');
  assert.deepEqual(log.childNodes.map((n) => n.className), ['empty']);

  const messages = [];
  const timeline = [];
  let receipts = [];
  const record = (busy) => answerRecord({ messages: [...messages], timeline: [...timeline], busy, receipts });

  // A turn: its question on record, its text streaming, its steps read by the poll while it runs.
  const one = recordedTurn(1);
  messages.push(one.messages[0]);
  record(true);
  await sendTurn(page, '问题 1');
  sameAsWhole('the question sent');
  await streamed(one.run, '想', 'reasoning');
  await streamed(one.run, '答');
  sameAsWhole('the answer streaming');
  assert.equal(log.querySelectorAll('.live').length, 1);
  timeline.push(...one.timeline.slice(0, 3)); // the attempt, its reasoning (streamed), a tool started
  record(true);
  await pollTick(); // text streamed since the last poll: the record waits for the next
  await pollTick();
  sameAsWhole('a tool started while the answer streams');
  const attempt = log.all((e) => e.textContent.startsWith('第 1 次尝试'))[0];
  const started = log.querySelectorAll('.agent-tool')[0];
  assert.ok(started.textContent.includes('开始'));
  // The step's record is rewritten as it ends: one entry's content changes in place.
  timeline[2] = { ...timeline[2], activity: { ...timeline[2].activity, phase: 'finished', result: '三行' } };
  record(true);
  await pollTick();
  sameAsWhole('the tool\'s entry changed');
  assert.equal(started.parentNode, null, 'the changed entry is drawn again');
  assert.equal(attempt.parentNode, log, 'the entry before it stays as drawn');
  // The turn ends: the stream gives way to the record, which shows the reasoning and the text.
  timeline.push(...one.timeline.slice(3));
  messages.push(one.messages[1]);
  record(false);
  await pollTick();
  sameAsWhole('the turn\'s end');
  assert.equal(log.querySelectorAll('.live').length, 0);
  assert.ok(log.textContent.includes('答 1') && log.textContent.includes('想一想 1'));

  // A turn whose model call failed, stopped for a reason the receipts give, which changes.
  const two = recordedTurn(2, { failed: true });
  messages.push(two.messages[0]);
  record(true);
  await sendTurn(page, '问题 2');
  await streamed(two.run, '部分');
  sameAsWhole('the second turn streaming');
  timeline.push(...two.timeline);
  receipts = [{ id: 'r1', kind: 'TURN_BLOCKED_BEFORE_DISPATCH', refId: two.run, occurredAt: 1, detail: { executionId: two.run, message: '附件已过期' } }];
  record(false);
  await pollTick();
  sameAsWhole('a failed model call and a stopped turn');
  assert.equal(log.all((e) => e.className === 'agent-msg assistant failed').length, 1);
  assert.ok(log.textContent.includes('附件已过期'));
  const firstEnd = log.all((e) => e.textContent.startsWith('本轮结束'))[0];
  receipts = [{ ...receipts[0], detail: { executionId: two.run, message: '附件已更改' } }];
  record(false);
  page.byId('agent-materials-refresh').fire('click');
  await settle();
  sameAsWhole('the stopped turn\'s reason changed');
  assert.ok(log.textContent.includes('附件已更改') && !log.textContent.includes('附件已过期'));
  assert.equal(firstEnd.parentNode, log, 'the first turn\'s end, whose reason did not change, stays as drawn');

  // Entries with no id of their own: two alike, and a question the program sent without its id.
  const three = recordedTurn(3);
  const recovery = { conversationId: 'c1', executionId: three.run, anchorSeq: 7, kind: 'recovery', gap_state: 'RESUMED' };
  messages.push({ ...three.messages[0], id: undefined });
  timeline.push(recovery, { ...recovery }, ...three.timeline);
  record(false);
  await sendTurn(page, '问题 3');
  sameAsWhole('entries without ids');
  const recoveries = () => log.all((e) => e.textContent.startsWith('已恢复中断的运行'));
  const [keptRecovery] = recoveries();
  assert.equal(recoveries().length, 2);

  // Entries gone: one of the two alike, and a tool step of the first turn; one comes in among
  // the first turn's entries.
  timeline.splice(timeline.indexOf(recovery), 1);
  timeline.splice(timeline.findIndex((it) => it.eventId === 'run-1:tool0:start'), 1);
  timeline.splice(2, 0, { conversationId: 'c1', executionId: one.run, anchorSeq: 3, eventId: 'late', kind: 'permission_interrupt', batch: { state: 'DECIDED', items: [{}] } });
  record(false);
  await sendTurn(page, '问题 3');
  sameAsWhole('entries removed and one inserted');
  assert.equal(recoveries().length, 1);
  assert.equal(recoveries()[0], keptRecovery, 'the remaining one of two alike keeps its node');

  // Another conversation and back: every entry leaves, and comes again.
  bridge.replies.pet_list_conversations = [...bridge.replies.pet_list_conversations.filter((c) => c.id !== 'c3'),
    { id: 'c3', title: '空的', createdAt: 1, updatedAt: 1, archivedAt: null, eventHwm: 0, titleSource: 'USER', fullAccess: false }];
  await renderAgent(page);
  await settle();
  const go = async (id) => { page.byId('agent-conversations').all((e) => e.dataset.id === id)[0].fire('click'); await settle(); };
  answerRecord({ messages: [], timeline: [], busy: false });
  await go('c3');
  const emptyLog = page.byId('agent-log');
  assert.deepEqual(tree(emptyLog).children, tree(TEST_logDrawnWhole()).children, 'another conversation');
  assert.deepEqual(emptyLog.childNodes.map((n) => n.className), ['empty']);
  record(false);
  await go('c1');
  assert.deepEqual(tree(emptyLog).children, tree(TEST_logDrawnWhole()).children, 'the conversation again');
});

// A hundred turns of over ten entries each: the turn's end draws the turn's own entries and
// leaves every node of the turns before it where it was.
// The record keeps none of what a stopped turn streamed: the text stays in its turn, marked, before
// the line of the turn's end, until the next question.
test('a stopped turn keeps its streamed text in its turn, marked, until the next question', async () => {
  const page = await openFresh({ messages: [], timeline: [] });
  const log = page.byId('agent-log');
  const run = 'run-stopped';
  const at = { conversationId: 'c1', executionId: run, attemptNo: 1, anchorSeq: 1 };
  const question = { id: 'q-stopped', conversationId: 'c1', eventSeq: 1, role: 'user', createdAt: 1, body: '说个长的', contentHash: 'h' };
  answerRecord({ messages: [question], timeline: [], busy: true });
  await sendTurn(page, '说个长的');
  await streamed(run, '开头,');
  answerRecord({ messages: [question], busy: false, timeline: [
    { ...at, eventId: run + ':attempt', kind: 'attempt_boundary', phase: 'started', reason: 'INITIAL' },
    { ...at, eventId: run + ':end', kind: 'terminal', state: 'CANCELLED' },
  ] });
  await pollTick();
  const kept = log.querySelectorAll('.ended');
  assert.equal(kept.length, 1);
  assert.match(kept[0].textContent, /^开头,已停止:以上是停止前收到的部分回答/);
  const end = log.all((e) => e.className === 'agent-event' && e.textContent.startsWith('本轮结束'))[0];
  assert.equal(kept[0].nextSibling, end, 'in its turn, before the line of its end');
  assert.deepEqual(tree(log).children, tree(TEST_logDrawnWhole()).children);
  await sendTurn(page, '再来');
  assert.equal(log.querySelectorAll('.ended').length, 0, 'the next question moves the conversation on');
});

test('a turn\'s end in a long conversation keeps the nodes of the entries before it and draws its own', async () => {
  const turns = Array.from({ length: 100 }, (_, k) => recordedTurn(k, { tools: 3, failed: k % 17 === 5 }));
  const messages = turns.flatMap((t) => t.messages);
  const timeline = turns.flatMap((t) => t.timeline);
  const page = await openFresh({ messages, timeline });
  const log = page.byId('agent-log');
  assert.ok(log.childNodes.length > 1000, `${log.childNodes.length} entries drawn`);

  const next = recordedTurn(100, { tools: 3 });
  answerRecord({ messages: [...messages, next.messages[0]], timeline, busy: true });
  await sendTurn(page, '问题 100');
  await streamed(next.run, '答');
  const before = log.childNodes.filter((n) => !n.className.includes('live'));
  const nodesBefore = nodesUnder(log);

  answerRecord({ messages: [...messages, ...next.messages], timeline: [...timeline, ...next.timeline], busy: false });
  await pollTick();
  assert.deepEqual(tree(log).children, tree(TEST_logDrawnWhole()).children);
  const after = log.childNodes;
  assert.ok(before.every((n, i) => after[i] === n), 'the entries before the turn\'s end keep their nodes, in place');
  assert.equal(after.length, before.length + next.timeline.length);
  // The nodes new in the log are those of the turn's own entries, and nothing else.
  const created = [...nodesUnder(log)].filter((n) => !nodesBefore.has(n));
  const ofTurn = after.slice(before.length).reduce((sum, n) => sum + nodesUnder(n).size, 0);
  assert.equal(created.length, ofTurn);

  // A poll that finds the same record leaves the log's source as it was: nothing is drawn.
  answerRecord({ messages: [...messages, ...next.messages], timeline: [...timeline, ...next.timeline], busy: false });
  const source = log.drawnFrom;
  await sendTurn(page, '问题 101');
  assert.equal(log.drawnFrom, source);
  assert.ok(after.every((n, i) => log.childNodes[i] === n));
});

// The log's entries sit in a box inside the scrolled one. A turn's end follows the log to its end
// when the translator was there (within 40 px of it), and leaves the log where it was when the
// translator had scrolled up to read; the scroll is the scrolled box's, never the entries' box's.
// A card shown below the log makes its view smaller without the translator scrolling, and the
// page's own scroll's event may come after it: the log goes on following its end. The
// translator's scroll, its event still to come, is not undone by a draw; a view made anew (the
// tab shown again) follows its conversation to its end.
test('a turn\'s end scrolls the log\'s view to its end only when the translator was at its end', async () => {
  const turns = Array.from({ length: 3 }, (_, k) => recordedTurn(k));
  let messages = turns.flatMap((t) => t.messages);
  let timeline = turns.flatMap((t) => t.timeline);
  let page = await openFresh({ messages, timeline });
  const view = page.byId('agent-log-view');
  const log = page.byId('agent-log');
  assert.equal(log.parentNode, view, 'the entries are drawn inside the scrolled box');
  // The stand-in lays nothing out; its view scrolls as far as its height and the part in sight
  // allow, as the engine's does.
  let top = 0;
  Object.defineProperty(view, 'scrollTop', { configurable: true, get: () => top,
    set: (v) => { top = Math.max(0, Math.min(v, view.scrollHeight - view.clientHeight)); } });
  const turnEnds = async (k) => {
    const next = recordedTurn(k);
    messages = [...messages, ...next.messages];
    timeline = [...timeline, ...next.timeline];
    answerRecord({ messages, timeline, busy: false });
    await sendTurn(page, '问题 ' + k);
    assert.ok(page.byId('agent-log').textContent.includes('答 ' + k), 'turn ' + k + ' drawn');
  };
  // The translator scrolls (the view 1000 px high, 200 in sight, so 800 is its end).
  for (const [k, scrollTop, end] of [[3, 761, 800], [4, 759, null], [5, 100, null], [6, 800, 800]]) {
    Object.assign(view, { scrollHeight: 1000, clientHeight: 200 });
    view.scrollTop = scrollTop;
    view.fire('scroll');
    await turnEnds(k);
    assert.equal(view.scrollTop, end ?? scrollTop, `turn ${k} from ${scrollTop}`);
    assert.equal(log.scrollTop, 0, 'the entries\' box is not scrolled');
  }
  // The next answer makes the log 1100 px high and the page scrolls to its end; then a card
  // below the log takes 100 px of its view before that scroll's event comes.
  view.scrollHeight = 1100;
  await turnEnds(7);
  assert.equal(view.scrollTop, 900, 'the log follows its end');
  view.clientHeight = 100;
  view.fire('scroll');
  view.scrollHeight = 1200;
  await turnEnds(8);
  assert.equal(view.scrollTop, 1100, 'the log follows its end under a card');
  // The translator turns the wheel up; a turn ends before the scroll's event comes.
  view.fire('wheel');
  view.scrollTop = 400;
  view.scrollHeight = 1300;
  await turnEnds(9);
  assert.equal(view.scrollTop, 400, 'the translator\'s scroll stands');
  view.fire('scroll');
  await turnEnds(10);
  assert.equal(view.scrollTop, 400, 'the log stays where the translator reads');
  // The tab shown again makes the view anew, at its top: it follows the conversation's end.
  page = await openFresh({ messages, timeline });
  const again = page.byId('agent-log-view');
  Object.assign(again, { scrollHeight: 1400, clientHeight: 200 });
  await turnEnds(11);
  assert.equal(again.scrollTop, 1400, 'a view made anew follows its end');
});

// The record changed at random between reads (entries added at the end and among the others,
// changed, gone, doubled, a turn's stop reason changed): drawn step by step, the log reads as a
// whole draw at every step, and keeps exactly the nodes the rule it has always had keeps, the
// node of every entry whose key was drawn last time showing the same, however far into the
// record the first change stands.
test('a log drawn again keeps the nodes of the entries drawn before showing the same, wherever the record changed', async () => {
  let x = 2024;
  const rand = (n) => { x = (x * 1103515245 + 12345) % 2147483648; return x % n; };
  const turns = Array.from({ length: 12 }, (_, k) => recordedTurn(k, { tools: 1 + (k % 3), failed: k % 5 === 4 }));
  let messages = turns.flatMap((t) => t.messages);
  let timeline = turns.flatMap((t) => t.timeline);
  let receipts = [];
  const page = await openFresh({ messages, timeline });
  const log = page.byId('agent-log');
  let made = 0;
  for (let step = 0; step < 60; step++) {
    const what = rand(6);
    const at = rand(timeline.length + 1);
    timeline = [...timeline];
    if (what === 0) timeline.push({ conversationId: 'c1', executionId: 'run-x', anchorSeq: 99, eventId: 'new' + made++, kind: 'recovery', gap_state: 'X' });
    else if (what === 1) timeline.splice(at, 0, { ...timeline[Math.min(at, timeline.length - 1)], eventId: 'in' + made++ });
    else if (what === 2 && timeline.length) timeline[at % timeline.length] = { ...timeline[at % timeline.length], text: 'changed ' + made++ };
    else if (what === 3 && timeline.length > 1) timeline.splice(at % timeline.length, 1);
    else if (what === 4 && timeline.length) {
      // Two alike with no id, known by their order: one among the others, one at the end.
      const alike = { ...timeline[at % timeline.length], eventId: undefined };
      timeline.splice(at, 0, alike);
      timeline.push({ ...alike });
    }
    else {
      const end = timeline.filter((it) => it.kind === 'terminal')[rand(12)];
      receipts = end ? [{ id: 'r' + made, kind: 'TURN_BLOCKED_BEFORE_DISPATCH', refId: end.executionId, occurredAt: 1, detail: { executionId: end.executionId, message: '原因 ' + made++ } }] : [];
    }
    if (rand(4) === 0) messages = [...messages.slice(0, -1)];
    const before = new Map((log.drawn || []).map((d) => [d.key, d]));
    answerRecord({ messages, timeline, busy: false, receipts });
    page.byId('agent-materials-refresh').fire('click');
    await sendTurn(page, '问题 ' + step);
    assert.deepEqual(tree(log).children, tree(TEST_logDrawnWhole()).children, 'step ' + step);
    for (const d of log.drawn) {
      const was = before.get(d.key);
      const kept = !!was && was.shows === d.shows;
      assert.equal(d.node === (was && was.node), kept, `step ${step}, ${d.key}`);
    }
  }
});
