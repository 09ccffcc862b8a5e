// The assistant page drawn into a small stand-in document: agent and model text lands as text,
// never as markup, the permission prompt shows scope and the agent's own words, and its
// buttons send the decisions the translator picked.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Text, Element as BaseElement } from './stand_in_dom.mjs';

// Just enough of a document for the panel: elements, text nodes, attributes, events and a
// class selector. There is no HTML parser here, so any markup the panel tried to inject would
// show up as an innerHTML write and fail the test.
class Element extends BaseElement {
  constructor(tag) {
    super(tag);
    this.handlers = {};
    this.hidden = false;
    this.value = '';
    this.checked = false;
    this.disabled = false;
    this.scrollTop = 0; this.scrollHeight = 0; this.clientHeight = 0;
  }
  get classList() { return { toggle: () => {}, contains: (c) => this.className.split(/\s+/).includes(c) }; }
  setAttribute(k, v) {
    this.attrs[k] = v;
    if (k === 'hidden') this.hidden = true;
    if (k === 'checked') this.checked = true;
    if (k === 'disabled') this.disabled = true;
    if (k === 'value') this.value = v;
  }
  addEventListener(ev, fn) { (this.handlers[ev] ||= []).push(fn); }
  fire(ev, extra = {}) { for (const fn of this.handlers[ev] || []) fn({ target: this, preventDefault() {}, ...extra }); }
  set innerHTML(_) { throw new Error('innerHTML written'); }
  all(pred, out = []) {
    for (const c of this.childNodes) if (c instanceof Element) { if (pred(c)) out.push(c); c.all(pred, out); }
    return out;
  }
  querySelectorAll(sel) {
    assert.match(sel, /^\.[\w-]+$/);
    return this.all((e) => e.classList.contains(sel.slice(1)));
  }
  byId(id) { return this.all((e) => e.attrs.id === id)[0]; }
  byText(tag, text) { return this.all((e) => e.tagName === tag && e.textContent === text); }
}

globalThis.document = { createElement: (t) => new Element(t), createTextNode: (t) => new Text(t) };
globalThis.setInterval = () => 1; // the test drives the clock itself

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

const { renderAgent } = await import('../../frontend/agent_panel.js');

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

test('a streamed fragment redraws the live text alone; the record is drawn again once it changes', async () => {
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
  Object.defineProperty(log, 'scrollHeight', { configurable: true, get: () => { layouts += 1; return 0; } });
  for (let i = 2; i < 202; i++) bridge.handlers.get('pet-stream-delta')(
    { conversationId: 'c1', executionId: 'e9', attemptNo: 1, messageKey: 'k-e9', channel: 'content', delta: '。', seq: i });
  await flush();
  assert.ok(layouts <= 2, `the log was laid out ${layouts} times for 200 fragments`);
  assert.deepEqual(live(), ['正在查' + '。'.repeat(200)], 'every fragment of the burst is shown');
  delete log.scrollHeight;

  // Another turn streaming changes which timeline items the record leaves to the stream.
  await emit(0, '另一', 'e1');
  assert.equal(question.parentNode, null);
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
