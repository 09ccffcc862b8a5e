// The workbench page's model over a fake bridge and an injected clock: replies that come back
// after a newer request for the same view are dropped, the editor's undo steps, drafts, the
// report and its fixes, and the jobs' events and outcomes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  WorkbenchModel, Requests, CHECK_STEP, MEMORY_SETTLE_MS, TYPING_STEP_MS, countsText, sectionsText, recentAfterOpen, fixesSummaryText, nothingToWriteText, jobCountsText, RECENT_MAX, LIST_PAGE,
  claimsPatternOf, consistencyOf, claimsOf, sectionMapFor, sectionsNotice, DEFAULT_CONSISTENCY,
  sectionOverridesOf, withSectionOverrides, sectionOverrideFileWith, segmentsPairs, SECTION_OVERRIDES_STALE, DraftLane, FrameGate, DRAFT_NOT_KEPT, withDraftRefusal, leftDraftText, unkeptDraftText,
  DRAFT_MAX_BYTES, draftTooLarge, draftOverBoundText,
  STYLE_REFS_MAX, styleNotes, promptlibReplaces, applyPromptlib, promptlibOf, DESCRIPTION,
  docChoice, ownChoiceText, tmQueryOf, withPromptlib, withTermOverrides, overridesWith, policyForm, policyOfForm, settingsForm, settingsPatch, unreadLibrariesText,
} from '../../frontend/workbench_model.js';
import { markupProblem, markupProblemText } from '../../frontend/markup.js';
import { explainError, heldChangesMids, CONF_LABELS, findingDetails, findingLabel, checkTextSegments, checkTagSegments, readOpenReply, unreadSegmentsText } from '../../frontend/model.js';
import { jsonPiecesInSlices, concatBytes } from '../../frontend/slices.js';
import { memoryLookup, memoryBlock, memoryLabel, diffRatio, quickRatio, TM_BLOCK_HEADER, TM_BLOCK_BUDGET } from '../../frontend/memory.js';

// Answers each command with a promise the test settles itself, so that replies can come back in
// any order; records every call.
class HeldBridge {
  constructor() {
    this.calls = [];
  }
  invoke(name, args) {
    return new Promise((resolve, reject) => this.calls.push({ name, args, resolve, reject }));
  }
  callsOf(name) {
    return this.calls.filter((c) => c.name === name);
  }
}

// Answers commands from a table (a value, or a function of the arguments).
class TableBridge {
  constructor(replies) {
    this.replies = replies;
    this.calls = [];
  }
  async invoke(name, args) {
    this.calls.push({ name, args });
    if (!(name in this.replies)) throw `Command ${name} not found`;
    const r = this.replies[name];
    return typeof r === 'function' ? r(args) : structuredClone(r);
  }
}

function clock(start = 1_000_000) {
  const c = { t: start, now: () => c.t };
  return c;
}

// A sleep the test ends itself: the settle wait of a memory lookup, one per call.
function heldSleep() {
  const waits = [];
  const sleep = (ms) => new Promise((r) => waits.push({ ms, go: r }));
  return { sleep, waits };
}

const SEGMENTS = [
  { mid: '1', locked: false, conf: 'Translated', src: 'fastening device', plain: 'fastening device', tgt: '紧固装置', tgt_plain: '紧固装置' },
  { mid: '2', locked: false, conf: null, src: 'locking <g id="1">ring</g>', plain: 'locking ring', tgt: '', tgt_plain: '' },
  { mid: '3', locked: true, conf: 'ApprovedSignOff', src: 'spring', plain: 'spring', tgt: '弹簧', tgt_plain: '弹簧' },
];

function opened(bridge = new TableBridge({}), opts = {}) {
  const wb = new WorkbenchModel(bridge, opts);
  wb.open('/d/a.sdlxliff', { segments: structuredClone(SEGMENTS), sourceLanguage: 'en-US', targetLanguage: 'zh-CN' });
  return wb;
}

const settle = () => new Promise((r) => setImmediate(r));

// The calls of `name` once `n` of them are made (or the page's work has settled without them):
// the page makes a call's arguments between turns of its own.
async function callsMade(bridge, name, n) {
  for (let turn = 0; turn < 100 && bridge.callsOf(name).length < n; turn++) await settle();
  return bridge.callsOf(name);
}

test('a view draws only the reply of its latest request; other views keep theirs', () => {
  const r = new Requests();
  const s1 = r.begin('selection');
  const q1 = r.begin('search');
  const s2 = r.begin('selection');
  assert.equal(r.wanted('selection', s1), false);
  assert.equal(r.wanted('selection', s2), true);
  assert.equal(r.wanted('search', q1), true);
  assert.equal(r.wanted('page:page-libs', 1), false);
});

test('a memory lookup answered after the selection moved on is dropped; the newest one is drawn', async () => {
  const bridge = new HeldBridge();
  const { sleep, waits } = heldSleep();
  const wb = opened(bridge, { sleep });
  const first = wb.sideTicket(0);
  const firstReply = wb.memoryMatches(wb.doc.segments[0], first);
  waits.shift().go();
  await settle();
  const second = wb.sideTicket(1);
  const secondReply = wb.memoryMatches(wb.doc.segments[1], second);
  assert.equal(waits[0].ms, MEMORY_SETTLE_MS);
  waits.shift().go();
  await settle();
  const [a, b] = bridge.callsOf('tm_list_pairs');
  assert.equal(a.args.query.length > 0 && b.args.query.length > 0, true);
  // The newer selection's reply comes first, the older one's after it.
  b.resolve({ items: [{ srcRaw: 'locking ring', tgt: '锁环' }, { srcRaw: 'unrelated words here', tgt: 'x' }] });
  a.resolve({ items: [{ srcRaw: 'fastening device', tgt: '紧固装置' }] });
  assert.equal(await firstReply, null);
  assert.deepEqual((await secondReply).map((x) => [x.pair.tgt, x.score]), [['锁环', 100]]);
});

test('the matches asked for while the panel\'s memory lookup is under way are those it brings, for the newest drawing', async () => {
  const bridge = new HeldBridge();
  const { sleep, waits } = heldSleep();
  const wb = opened(bridge, { sleep });
  // The page's drawing of the panel: the lookup, then its matches in order.
  const draw = (i) => {
    const ticket = wb.sideTicket(i);
    const done = (async () => {
      for (const x of (await wb.memoryMatches(wb.doc.segments[i], ticket)) || []) wb.matches.push(x.pair.tgt);
    })();
    wb.drawingSide(ticket, done);
  };
  const answer = async (items) => {
    waits.shift().go();
    await settle();
    bridge.callsOf('tm_list_pairs').at(-1).resolve({ items });
    await settle();
  };
  // Nothing under way: the matches as they stand.
  assert.deepEqual(await wb.settledMatches(), []);
  draw(1);
  let got = null;
  const asked = wb.settledMatches().then((m) => { got = [...m]; });
  await settle();
  assert.equal(got, null, 'no answer before the memory has');
  await answer([{ srcRaw: 'locking ring', tgt: '锁环' }]);
  await asked;
  assert.deepEqual(got, ['锁环']);
  // A drawing made unwanted while it is waited for gives way to the newer one (the same row drawn
  // again after what the panel shows changed).
  wb.sideChanged();
  draw(1);
  const older = wb.settledMatches();
  wb.sideChanged();
  draw(1);
  const before = bridge.callsOf('tm_list_pairs').length;
  // The older one's settle wait ends: it asks nothing, and the wait goes on for the newer one.
  waits.shift().go();
  await settle();
  assert.equal(bridge.callsOf('tm_list_pairs').length, before);
  await answer([{ srcRaw: 'locking ring', tgt: '锁圈' }]);
  assert.deepEqual(await older, ['锁圈']);
});

test('a selection that moves on during the settle wait asks the memory nothing', async () => {
  const bridge = new HeldBridge();
  const { sleep, waits } = heldSleep();
  const wb = opened(bridge, { sleep });
  const cases = [
    { name: 'a newer ticket', stale: () => wb.sideTicket(1), still: () => true },
    { name: 'the grid selected another row', stale: () => {}, still: () => false },
  ];
  for (const c of cases) {
    wb.sideFor = null;
    const t = wb.sideTicket(0);
    const reply = wb.memoryMatches(wb.doc.segments[0], t, c.still);
    c.stale();
    waits.shift().go();
    assert.equal(await reply, null, c.name);
  }
  assert.equal(bridge.callsOf('tm_list_pairs').length, 0);
});

test('the side panel is drawn once per selection until what it shows changed, and again for a new document', () => {
  const wb = opened();
  const t = wb.sideTicket(0);
  assert.notEqual(t, null);
  assert.equal(wb.sideTicket(0), null);
  wb.sideChanged();
  const again = wb.sideTicket(0);
  assert.notEqual(again, null);
  assert.equal(wb.sideWanted(t), false);
  wb.open('/d/b.sdlxliff', { segments: structuredClone(SEGMENTS) });
  assert.notEqual(wb.sideTicket(0), null);
});

test('a selection left on the row the panel shows keeps the panel and its matches; a move away empties them', () => {
  // A filter, a search keystroke or an arrow at either end of the list selects the same row once
  // more: the memory is not asked again, and Ctrl+1 … still inserts the matches shown.
  const wb = opened();
  assert.equal(wb.selectionAt(0), true);
  assert.notEqual(wb.sideTicket(0), null);
  const shown = [{ pair: { tgtRaw: '紧固装置' }, score: 90 }];
  wb.matches = shown;
  for (let k = 0; k < 3; k++) assert.equal(wb.selectionAt(0), false, `the same row, ${k}`);
  assert.equal(wb.matches, shown);
  assert.equal(wb.sideTicket(0), null);
  // Away and back: the matches are gone meanwhile, and the panel is drawn anew on the return.
  assert.equal(wb.selectionAt(1), true);
  assert.deepEqual(wb.matches, []);
  assert.equal(wb.selectionAt(0), true);
  assert.notEqual(wb.sideTicket(0), null);
  // What the panel shows changed (a confirm, a check): the same row is drawn again.
  wb.sideChanged();
  assert.equal(wb.selectionAt(0), true);
  // Another document's first row is not the row the panel shows.
  wb.sideTicket(0);
  wb.open('/d/b.sdlxliff', { segments: structuredClone(SEGMENTS) });
  assert.equal(wb.selectionAt(0), true);
});

test('the draft lane has one write out at a time, and writes the latest state once after it for any changes meanwhile', async () => {
  const out = [];
  let state = 0;
  const lane = new DraftLane(() => new Promise((resolve) => out.push({ wrote: state, resolve })));
  let firstDone = false;
  const first = lane.request().then(() => { firstDone = true; });
  await settle();
  assert.deepEqual(out.map((w) => w.wrote), [0]);
  // Three changes while the write is out: none goes out beside it.
  const later = [];
  for (state = 1; state <= 3; state++) later.push(lane.request());
  state = 3;
  await settle();
  assert.equal(out.length, 1);
  assert.equal(firstDone, false);
  out[0].resolve();
  await settle();
  // The moment it answers, one write of the state as it is then.
  assert.deepEqual(out.map((w) => w.wrote), [0, 3]);
  // A request waits for the write begun after it, not for the one out when it was made.
  let laterDone = false;
  Promise.all(later).then(() => { laterDone = true; });
  await settle();
  assert.equal(laterDone, false);
  out[1].resolve();
  await Promise.all([first, ...later]);
  assert.equal(out.length, 2);
  await lane.settled();
  // Idle again: the next request goes out at once.
  state = 4;
  const next = lane.request();
  await settle();
  assert.deepEqual(out.map((w) => w.wrote), [0, 3, 4]);
  let settledDone = false;
  lane.settled().then(() => { settledDone = true; });
  await settle();
  assert.equal(settledDone, false);
  out[2].resolve();
  await next;
  await settle();
  assert.equal(settledDone, true);
});

test('a job whose batches come faster than frames draws the grid once a frame, and drafts every batch in the write after the one out', async () => {
  // The page's wiring of a batch: its results into the document, the draft asked for, the grid
  // asked to be drawn.
  const frames = [];
  let draws = 0;
  const grid = new FrameGate(() => { draws++; }, (fn) => frames.push(fn));
  const received = [];
  const writes = [];
  const lane = new DraftLane(() => new Promise((resolve) => writes.push({ holds: received.length, resolve })));
  const batch = (n) => {
    for (let k = 0; k < n; k++) {
      received.push(received.length);
      void lane.request();
      grid.request();
    }
  };
  const nextFrame = () => frames.splice(0).forEach((fn) => fn());
  batch(300);
  assert.equal(draws, 0);
  assert.equal(frames.length, 1);
  nextFrame();
  assert.equal(draws, 1);
  // One write out, begun with the first batch; none beside it.
  await settle();
  assert.deepEqual(writes.map((w) => w.holds), [1]);
  // The write after it holds every batch that came while it was out.
  writes[0].resolve();
  await settle();
  assert.deepEqual(writes.map((w) => w.holds), [1, 300]);
  // Batches in the next frame: drawn once more, written once more after the write out.
  batch(5);
  nextFrame();
  assert.equal(draws, 2);
  writes[1].resolve();
  await settle();
  assert.deepEqual(writes.map((w) => w.holds), [1, 300, 305]);
  writes[2].resolve();
  await lane.settled();
  nextFrame();
  assert.equal(draws, 2);
});

test('a job keeps only what it uses of its segments: a translation their text and level, a review their edits', () => {
  const wb = opened();
  wb.doc.setTarget('2', '锁环');
  wb.startJob('translate', wb.doc.segments);
  assert.deepEqual([...wb.job.held.keys()], ['1', '2', '3']);
  assert.equal(wb.job.edits, null);
  assert.equal(wb.job.targets, undefined);
  wb.endJob();
  wb.startJob('review', wb.doc.segments);
  assert.equal(wb.job.held, null);
  assert.equal(wb.job.targets, undefined);
  assert.deepEqual([...wb.job.edits], [['1', undefined], ['2', wb.doc.edits.get('2')], ['3', undefined]]);
  wb.endJob();
});

test('the end of a translation counts only the segments it changed beyond what its batches drafted', () => {
  const cases = [
    { what: 'every batch came as the end brings it', batches: [{ 1: '紧固件' }, { 2: '锁环' }], end: { 1: '紧固件', 2: '锁环' }, want: 0 },
    { what: 'a batch event missed', batches: [{ 1: '紧固件' }], end: { 1: '紧固件', 2: '锁环' }, want: 1 },
    { what: 'no batch event', batches: [], end: { 1: '紧固件', 2: '锁环' }, want: 2 },
    { what: 'nothing translated', batches: [], end: {}, want: 0 },
  ];
  for (const c of cases) {
    const wb = opened();
    wb.startJob('translate', wb.doc.segments.slice(0, 2));
    for (const b of c.batches) wb.writeDrafts(b);
    wb.translationDone({ status: 'done', result: c.end }, wb.doc.segments.slice(0, 2));
    assert.equal(wb.draftedLast, c.want, c.what);
    wb.endJob();
  }
});

test('opening a document drops the last one: its state, and the work still under way for it', () => {
  const wb = opened();
  const old = wb.doc;
  wb.fingerprint = 'fp';
  wb.ignored = new Set(['x']);
  wb.report = { findings: [{ mid: '1' }] };
  wb.reviewFindings = [{ mid: '1', decision: 'pending' }];
  wb.checkTexts.set('1', { src: 'a', tgt: 'b' });
  wb.verify = { wellFormed: false };
  wb.beginEdit(1, '<g id="1"></g>');
  const doc = wb.open('/d/b.sdlxliff', { segments: [], sourceLanguage: 'de-DE' });
  assert.equal(wb.isOpen(old), false);
  assert.equal(wb.isOpen(doc), true);
  assert.deepEqual({ fp: wb.fingerprint, ignored: wb.ignored.size, report: wb.report, review: wb.reviewFindings.length,
    texts: wb.checkTexts.size, verify: wb.verify, editing: wb.editing },
  { fp: '', ignored: 0, report: null, review: 0, texts: 0, verify: null, editing: -1 });
  assert.deepEqual(wb.languages(), { source: 'de-DE', target: '' });
  assert.deepEqual(new WorkbenchModel({}).languages(), { source: '', target: '' });
  assert.deepEqual(new WorkbenchModel({}).previewSegments(), []);
  // Of two opens under way, only the one asked for last is still wanted, whichever answers
  // first; the side panel's requests are a view of their own.
  const first = wb.beginOpen();
  const side = wb.sideTicket(0);
  const second = wb.beginOpen();
  assert.deepEqual([wb.openWanted(first), wb.openWanted(second), wb.sideWanted(side)], [false, true, true]);
});

// The reply's text of an open that left segments out, as the program writes it (the count after
// the segments): the opened document keeps the count and the page names it; a reply without it,
// or with a count that is no count, leaves a document that says nothing.
test('an open that left segments out of the list says how many, and a whole one says nothing', async () => {
  const replyOf = (member) => '{"segments":[{"mid":"1","locked":false,"conf":null,"tag":false,"src":"a","plain":"a","tgt":"","tgt_plain":""}]' +
    member + ',"sourceLanguage":"zh-CN","targetLanguage":"en-US"}';
  const cases = [
    { what: 'two left out', member: ',"unreadSegments":2', unread: 2 },
    { what: 'none left out', member: '', unread: 0 },
    { what: 'a count that is no number', member: ',"unreadSegments":"2"', unread: 0 },
    { what: 'a negative count', member: ',"unreadSegments":-1', unread: 0 },
  ];
  for (const c of cases) {
    const text = replyOf(c.member);
    const bytes = new TextEncoder().encode(text);
    const stream = new ReadableStream({ pull(ctl) { ctl.enqueue(bytes); ctl.close(); } });
    const reply = await readOpenReply(stream, { pause: async () => {} });
    const doc = new WorkbenchModel({}).open('/d/a.sdlxliff', reply);
    assert.equal(doc.segments.length, 1, c.what);
    assert.equal(doc.unreadSegments, c.unread, c.what);
    const said = unreadSegmentsText(doc.unreadSegments);
    if (c.unread) {
      assert.match(said, new RegExp(`^此文件中有 ${c.unread} 个句段的编号\\(mid\\)不是数字`), c.what);
      assert.match(said, /保存时不会翻译这些句段,并按此文件第一次用灵沃保存时的样子写回它们/, c.what);
    } else {
      assert.equal(said, '', c.what);
    }
  }
});

test('F3 and F4 find the next row to confirm or with a finding, after the selection and in view order', () => {
  const wb = opened();
  wb.doc.setFindings([{ mid: '1' }, { mid: '3' }]);
  const cases = [
    // [view, pos, kind, want]
    [[0, 1, 2], -1, 'unconfirmed', 1], // 0 is confirmed, 1 has no target yet
    [[0, 1, 2], 1, 'unconfirmed', -1], // 2 is locked
    [[2, 1, 0], -1, 'unconfirmed', 1],
    [[0, 1, 2], -1, 'finding', 0],
    [[0, 1, 2], 0, 'finding', 2],
    [[0, 1, 2], 2, 'finding', -1],
    [[], -1, 'finding', -1],
  ];
  for (const [view, pos, kind, want] of cases) assert.equal(wb.nextRow(view, pos, kind), want, JSON.stringify([view, pos, kind]));
  // A draft is still to confirm once its lock is lifted.
  wb.doc.setTarget('3', '弹簧', 'Draft');
  assert.equal(wb.nextRow([0, 1, 2], 1, 'unconfirmed'), -1);
  wb.doc.unlocked.add('3');
  assert.equal(wb.nextRow([0, 1, 2], 1, 'unconfirmed'), 2);
  // What a filter hides is counted, so that "none after" is not read as none in the document.
  wb.doc.unlocked.delete('3');
  const hidden = [
    // [view, kind, want]
    [[0, 1, 2], 'unconfirmed', 0],
    [[0], 'unconfirmed', 1], // 1 is hidden, 2 is locked
    [[], 'unconfirmed', 1],
    [[1], 'finding', 2],
    [[2, 0], 'finding', 0],
  ];
  for (const [view, kind, want] of hidden) assert.equal(wb.hiddenRows(view, kind), want, JSON.stringify([view, kind]));
});

test('the rule preview reads the targets as edited', () => {
  const wb = opened();
  wb.doc.setTarget('2', '<g id="1">环</g>');
  assert.deepEqual(wb.previewSegments().map((s) => s.tgt), ['紧固装置', '<g id="1">环</g>', '弹簧']);
});

test('typing within a moment is one undo step; the page\'s own changes are steps of their own', () => {
  const c = clock();
  const wb = opened(undefined, { now: c.now });
  wb.beginEdit(0, '');
  wb.recordEdit('a', true);
  c.t += 100;
  wb.recordEdit('ab', true);
  c.t += TYPING_STEP_MS;
  wb.recordEdit('abc', true); // a pause: a new step
  wb.recordEdit('abc<x/>', false); // inserted tags
  assert.equal(wb.undoRedo('abc<x/>', true), 'abc');
  assert.equal(wb.undoRedo('abc', true), 'ab');
  assert.equal(wb.undoRedo('ab', true), '');
  assert.equal(wb.undoRedo('', true), null);
  assert.equal(wb.undoRedo('', false), 'ab');
  // A change after an undo drops what could be redone.
  wb.recordEdit('abz', true);
  assert.equal(wb.undoRedo('abz', false), null);
  assert.equal(wb.undoRedo('abz', true), 'ab');
});

test('a kept target can be taken back to what it was, an edit or the file\'s own', () => {
  const wb = opened();
  const seg = wb.doc.segments[1];
  const undoFirst = wb.keepTarget(seg, '<g id="1">环</g>', false);
  assert.equal(wb.doc.conf(seg), null);
  const undoConfirm = wb.keepTarget(seg, '<g id="1">锁环</g>', true);
  assert.equal(wb.doc.conf(seg), 'Translated');
  undoConfirm();
  assert.equal(wb.doc.target(seg), '<g id="1">环</g>');
  undoFirst();
  assert.equal(wb.doc.edited(seg), false);
});

test('draft files carry rising revisions, and an offer says when the file changed after the draft', () => {
  const c = clock(5000);
  const wb = opened(undefined, { now: c.now });
  wb.fingerprint = 'fp1';
  wb.doc.setTarget('2', '<g id="1">环</g>');
  const a = wb.draftFile();
  const b = wb.draftFile(); // the same millisecond
  assert.equal(a.revision, 5000);
  assert.equal(b.revision, 5001);
  assert.equal(a.fingerprint, 'fp1');
  assert.equal(a.version, 1);
  assert.deepEqual(a.drafts.map((d) => d.mid), ['2']);
  const cases = [
    { draft: { fingerprint: 'fp1', drafts: a.drafts }, text: '发现 1 条未保存的译文(草稿)。要恢复吗?' },
    { draft: { fingerprint: 'old', drafts: a.drafts }, text: '发现 1 条未保存的译文(草稿),文件在草稿之后已被修改,请核对。要恢复吗?' },
    { draft: { fingerprint: 'fp1', drafts: [] }, text: null },
    { draft: null, text: null },
    { draft: { fingerprint: 'fp1', drafts: a.drafts }, path: '/d/other.sdlxliff', text: null },
    // Left by a save that ended as the window closed: the file holds every entry, text and level.
    { draft: { fingerprint: 'old', drafts: [{ mid: '1', target: '紧固装置', ts: 1 }, { mid: '\u0001level:1', target: 'Translated', ts: 1 }] }, text: '' },
    { draft: { fingerprint: 'old', drafts: [{ mid: '1', target: '紧固装置', ts: 1 }] }, text: '' },
    // The same text at another level is still the translator's.
    { draft: { fingerprint: 'fp1', drafts: [{ mid: '1', target: '紧固装置', ts: 1 }, { mid: '\u0001level:1', target: 'Draft', ts: 1 }] },
      text: '发现 1 条未保存的译文(草稿)。要恢复吗?' },
  ];
  for (const x of cases) assert.equal(wb.draftOffer(x.draft, x.path || '/d/a.sdlxliff'), x.text, JSON.stringify(x.draft));
  // A draft written by an earlier session with a later clock keeps the revisions rising.
  wb.draftOffer({ drafts: a.drafts, revision: 9999 }, '/d/a.sdlxliff');
  assert.equal(wb.draftFile().revision, 10000);
});

test('a draft holds what the editor has not applied yet, in place of the segment\'s kept text', () => {
  const wb = opened();
  wb.doc.setTarget('2', '<g id="1">环</g>', 'Translated');
  const LEVEL2 = '\u0001level:2'; // the level of segment 2 rides in an entry of its own
  const cases = [
    { typed: null, want: [['2', '<g id="1">环</g>'], [LEVEL2, 'Translated']] },
    { typed: { mid: '2', target: '<g id="1">锁环</g>' }, want: [['2', '<g id="1">锁环</g>'], [LEVEL2, 'Translated']] },
    { typed: { mid: '1', target: '底座' }, want: [['2', '<g id="1">环</g>'], [LEVEL2, 'Translated'], ['1', '底座']] },
  ];
  for (const x of cases) {
    const got = wb.draftFile(x.typed).drafts.map((d) => [d.mid, d.target]);
    assert.deepEqual(got, x.want, JSON.stringify(x.typed));
  }
  // The typed text is the draft's only: the document's own edit is left as it was.
  assert.equal(wb.doc.target(wb.doc.segments[1]), '<g id="1">环</g>');
});

// The bytes of a draft as it goes to the program, which measures its bound on the same text.
const draftJsonBytes = (file) => new TextEncoder().encode(JSON.stringify(file)).length;

test('a draft is measured without being made, to the byte of its JSON', () => {
  const texts = [
    '', 'ring', '紧固装置', '<g id="1">环</g>', 'back\\slash "quoted"', 'line\nbreak\ttab\r\f\b',
    'level \u0001 and \u001f controls', 'ümlaut ©', 'emoji 😀 pair', 'lone \ud800 high', 'lone \udc00 low', 'end high \ud83d',
  ];
  for (const text of texts) {
    for (const conf of [undefined, 'Draft']) {
      for (const typed of [null, { mid: '2', target: text + '!' }, { mid: '1', target: text }]) {
        const wb = opened();
        wb.fingerprint = 'fp "1"';
        wb.doc.setTarget('2', text, conf);
        wb.doc.setTarget('3', text + text, 'Translated');
        const measured = wb.draftBytes(typed);
        assert.equal(measured, draftJsonBytes(wb.draftFile(typed)), JSON.stringify({ text, conf, typed }));
      }
    }
  }
  // The share kept for an edit is the edit's own: a change is measured anew, one taken back no more.
  const wb = opened();
  const cases = [['2', 'first'], ['2', '第二个更长的译文'], ['1', '紧固装置'], ['3', '']];
  for (const [mid, text] of cases) {
    wb.doc.setTarget(mid, text, 'Draft');
    assert.equal(wb.draftBytes(), draftJsonBytes(wb.draftFile()), `${mid}: ${text}`);
  }
  // Edits put back or dropped as they are (an undone review write) count as much as typed ones.
  const direct = [() => wb.doc.edits.delete('2'), () => wb.doc.edits.set('2', { tgt: 'put back', conf: 'Translated' }),
    () => wb.doc.edits.clear(), () => wb.doc.edits.set('1', { tgt: 'after the clear' })];
  for (const change of direct) {
    change();
    assert.equal(wb.draftBytes(), draftJsonBytes(wb.draftFile()), String(change));
  }
});

test('a draft refused for its size is not made again until one could fit, or another document is open', () => {
  const refusal = '草稿超尺寸上限(6291558 > 5242880 字节),未写';
  assert.equal(draftTooLarge(refusal), true);
  for (const other of ['写草稿失败: No space left on device', 'HOST_PATH_IN_LINVO_TREE: x', null, undefined]) assert.equal(draftTooLarge(other), false);
  const big = 'x'.repeat(DRAFT_MAX_BYTES / 2);
  const wb = opened();
  wb.doc.setTarget('1', big);
  wb.doc.setTarget('2', big);
  // Over the bound, but never refused: it is sent, for the program to judge.
  assert.equal(wb.draftHeldBack(), false);
  wb.draftWriteEnded('写草稿失败: No space left on device');
  assert.equal(wb.draftHeldBack(), false);
  wb.draftWriteEnded(refusal);
  assert.equal(wb.draftHeldBack(), true);
  // Grown by more batches, still held back; shrunk under the bound, sent again.
  wb.doc.setTarget('3', 'more', 'Draft');
  assert.equal(wb.draftHeldBack(), true);
  wb.doc.setTarget('2', 'short');
  assert.ok(wb.draftBytes() <= DRAFT_MAX_BYTES);
  assert.equal(wb.draftHeldBack(), false);
  // What the editor holds counts: typed past the bound again, held back again.
  assert.equal(wb.draftHeldBack({ mid: '2', target: big }), true);
  // A draft exactly at the bound passes the program's measure, so it is sent.
  const at = wb.draftBytes({ mid: '2', target: '' });
  assert.equal(wb.draftHeldBack({ mid: '2', target: 'y'.repeat(DRAFT_MAX_BYTES - at) }), false);
  assert.equal(wb.draftHeldBack({ mid: '2', target: 'y'.repeat(DRAFT_MAX_BYTES - at + 1) }), true);
  // A draft written lifts it.
  wb.doc.setTarget('2', big);
  wb.draftWriteEnded(null);
  assert.equal(wb.draftHeldBack(), false);
  // Another document starts with nothing held back, however large its draft.
  wb.draftWriteEnded(refusal);
  wb.open('/d/b.sdlxliff', { segments: structuredClone(SEGMENTS) });
  wb.doc.setTarget('1', big);
  wb.doc.setTarget('2', big);
  assert.equal(wb.draftHeldBack(), false);
});

test('a translation whose texts would take the draft past the bound is known before it starts', () => {
  const c = clock(1735430400000);
  // Sources of the length a model's text would have; the level each translation gets rides along.
  const segments = Array.from({ length: 40 }, (_, n) => ({ mid: String(n + 1), locked: false, conf: null, src: `第${n}项 "x"\\` + '权'.repeat(n * 7), plain: '', tgt: '', tgt_plain: '' }));
  const wb = new WorkbenchModel(new TableBridge({}), { now: c.now });
  wb.open('/d/a.sdlxliff', { segments: structuredClone(segments) });
  wb.fingerprint = 'fp';
  wb.doc.setTarget('3', 'kept by the translator', 'Translated');
  const segs = wb.doc.segments.slice(1, 30);
  const expected = wb.draftBytesAfterTranslating(segs);
  for (const seg of segs) if (!wb.doc.edits.has(seg.mid)) wb.doc.setTarget(seg.mid, seg.src, 'Draft');
  assert.equal(expected, draftJsonBytes(wb.draftFile()));
  const text = draftOverBoundText(6 * 1048576 + 300000);
  assert.match(text, /约 6\.3 MB/);
  assert.match(text, /上限 5\.0 MB/);
  assert.match(text, /及时保存/);
});

test('the open-time check names the segments to look at, at most eight by row', () => {
  const segments = Array.from({ length: 12 }, (_, n) => ({ mid: `m${n}`, src: 's', plain: 's', tgt: '', tgt_plain: '' }));
  const wb = new WorkbenchModel({});
  wb.open('/d/a.sdlxliff', { segments });
  const mids = segments.map((s) => s.mid);
  const cases = [
    { report: { wellFormed: true, passed: true }, want: null },
    { report: { wellFormed: false, passed: false }, want: { error: true, rows: [] } },
    {
      report: { wellFormed: true, passed: false, revIntegrityOk: true, tagMismatch: [...mids.slice(0, 10), 'gone'], lockedChanged: ['m11'] },
      want: { error: false, rows: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11] },
      text: '注意:文件检查未通过:11 个句段的译文标签与原文不一致(#1、#2、#3、#4、#5、#6、#7、#8 等 10 个),请打开这些句段,用“插入原文标签”补齐后保存;1 个锁定句段的内容与原文件不同(#12)。',
    },
    // The check lists mids in text order; the notice names rows, and the page jumps to them, in
    // the document's order.
    {
      report: { wellFormed: true, passed: false, revIntegrityOk: true, tagMismatch: ['m10', 'm11', 'm2', 'm3'], lockedChanged: [] },
      want: { error: false, rows: [2, 3, 10, 11] },
      text: '注意:文件检查未通过:4 个句段的译文标签与原文不一致(#3、#4、#11、#12),请打开这些句段,用“插入原文标签”补齐后保存。',
    },
    { report: { wellFormed: true, passed: false, revIntegrityOk: false }, want: { error: false, rows: [] },
      text: '注意:文件检查未通过:修订标记不完整(有修订的开始或结束标记缺失),请在原 CAT 工具中核对修订。' },
  ];
  for (const c of cases) {
    const n = wb.verifyNotice(c.report);
    assert.deepEqual(n && { error: n.error, rows: n.rows }, c.want, JSON.stringify(c.report));
    if (c.text) assert.equal(n.text, c.text);
    // Made in slices of a few lookups (a fresh document each time, so its index is made in them
    // too), the notice is the same.
    for (const slice of [1, 3, 5000]) {
      const fresh = new WorkbenchModel({});
      fresh.open('/d/a.sdlxliff', { segments });
      const steps = fresh.verifyNoticeSteps(c.report, slice);
      let r = steps.next();
      let yields = 0;
      while (!r.done) { yields++; r = steps.next(); }
      assert.deepEqual(r.value, n, `${JSON.stringify(c.report)} in slices of ${slice}`);
      if (slice === 1 && c.want && c.want.rows.length) assert.ok(yields >= segments.length, `${yields} steps`);
    }
  }
  wb.verify = { wellFormed: false };
  assert.equal(wb.savingNeedsConsent(), true);
  wb.verify = { wellFormed: true, passed: false };
  assert.equal(wb.savingNeedsConsent(), false);
});

test('a document with no segment is of the kind its open named, whatever its size, and no file is read again to tell it', () => {
  // [what, the open's reply, kind]
  const cases = [
    ['plain text', { notSdlxliff: 'text' }, 'text'],
    ['an XLIFF 2 file', { notSdlxliff: 'xliff2' }, 'xliff2'],
    ['XML of another root', { notSdlxliff: 'xml' }, 'xml'],
    ['an SDLXLIFF file without segments', { sourceLanguage: 'zh-CN', targetLanguage: 'en-US' }, ''],
    ['a document with segments', { segments: structuredClone(SEGMENTS) }, ''],
    ['a kind that is no text', { notSdlxliff: 1 }, ''],
  ];
  for (const [what, reply, kind] of cases) {
    const bridge = new TableBridge({});
    const wb = new WorkbenchModel(bridge);
    const doc = wb.open('/d/a.sdlxliff', { segments: [], ...reply });
    assert.equal(wb.emptyKind(doc), kind, what);
    assert.deepEqual(bridge.calls, [], what);
  }
});

test('a check sends the text run and the tag run, keeps the texts it read, and a recheck replaces one segment\'s findings', async () => {
  const checks = [];
  const bridge = new TableBridge({
    mechanical_check: (a) => {
      checks.push(a);
      return { findings: a.segs.map((s) => ({ mid: s.mid, severity: 'error', kind: a.terms.length ? 'term' : 'tag', fingerprint: `${s.mid}-${checks.length}` })) };
    },
  });
  const wb = opened(bridge);
  const assets = { terms: [{ source: 'spring', target: '弹簧' }], forbidden: [], requiredPatterns: [], variantAllowed: [], skippedTermbases: ['“其他”'] };
  const run = await wb.check(wb.doc.segments, assets, { includeUntranslated: false });
  assert.equal(checks[0].sourceLang, 'en-US');
  assert.equal(checks[0].consistency, null);
  assert.ok(!('skippedTermbases' in checks[0]));
  if (checks.length > 1) assert.deepEqual(checks[1].terms, []);
  assert.deepEqual(run.otherPair, ['“其他”']);
  assert.ok(wb.checkTexts.has('1'));
  wb.report = { findings: run.findings, skipped: run.skipped, otherPair: run.otherPair };
  const others = wb.report.findings.filter((f) => f.mid !== '1').length;
  wb.mergeRecheck('1', [{ mid: '1', severity: 'warning', fingerprint: 'new' }, { mid: '2', fingerprint: 'stray' }]);
  assert.deepEqual(wb.report.findings.filter((f) => f.mid === '1').map((f) => f.fingerprint), ['new']);
  assert.equal(wb.report.findings.filter((f) => f.mid !== '1').length, others);
});

test('a check sends the detected claims as its section map and the chosen consistency settings, in its text run only', async () => {
  const checks = [];
  const bridge = new TableBridge({
    mechanical_check: (a) => {
      checks.push(a);
      const findings = a.consistency ? a.segs.map((x) => ({ mid: x.mid, kind: 'consistency', severity: 'warning', source: 'spring', actual: '弹簧 / 簧片', fingerprint: `consistency:spring:${x.mid}` })) : [];
      return { findings, scopedSkipped: a.sectionMap ? 0 : 2 };
    },
  });
  const wb = opened(bridge);
  wb.doc.setTarget('1', '紧固<g id="1">装置</g>');
  const libs = [{ id: 'a', name: '甲', claimsSourceRegex: '', recommendedConsistency: { enabled: true, minVariantsToFlag: 3 } }];
  const assets = { terms: [], forbidden: [{ term: '所述', scope: 'claims' }], requiredPatterns: [], variantAllowed: [], skippedTermbases: [], ruleLibs: libs };
  // No detection made yet (or none could be): no map, and the check says how many rules it left.
  let run = await wb.check(wb.doc.segments, assets, { includeUntranslated: true });
  assert.equal(checks[0].sectionMap, null);
  assert.equal(run.scopedSkipped, 2);
  wb.setReport({ findings: run.findings, scopedSkipped: run.scopedSkipped });
  assert.match(wb.totalsLine().text, /未检查的限定范围规则 2 条/);
  // The detection found mid 3 to be claims: the map names it, and only for the segments checked.
  wb.claims = claimsOf({ available: true, verdicts: [{ mid: '1', section: DESCRIPTION }, { mid: '2', section: DESCRIPTION }, { mid: '3', section: 'claims' }] });
  checks.length = 0;
  run = await wb.check(wb.doc.segments, assets, { includeUntranslated: true });
  const [text, tags] = checks;
  assert.deepEqual(text.sectionMap, { 3: 'claims' });
  assert.deepEqual(text.consistency, { ...DEFAULT_CONSISTENCY, minVariantsToFlag: 3 });
  assert.equal(tags.consistency, null);
  assert.ok(!('sectionMap' in tags) || tags.sectionMap === undefined);
  checks.length = 0;
  await wb.check([wb.doc.segments[0]], assets, { includeUntranslated: true });
  assert.deepEqual(checks[0].sectionMap, {});
  // A consistency finding reads in Chinese and names every rendering; a recheck of its segment
  // alone cannot judge it again and keeps it.
  const c = run.findings.find((f) => f.kind === 'consistency' && f.mid === '1');
  assert.equal(findingLabel(c), '一致性');
  assert.deepEqual(findingDetails(c), [['原文', 'spring'], ['各句译法', '弹簧 / 簧片']]);
  wb.setReport({ findings: run.findings });
  wb.mergeRecheck('1', [{ mid: '1', kind: 'term', severity: 'error', fingerprint: 't' }]);
  assert.deepEqual(wb.report.findings.filter((f) => f.mid === '1').map((f) => f.kind).sort(), ['consistency', 'term']);
  // The preview sends the same map over the whole document; a new document has none until its
  // own detection.
  assert.deepEqual(wb.previewSectionMap(), { 3: 'claims' });
  wb.open('/d/b.sdlxliff', { segments: structuredClone(SEGMENTS) });
  assert.equal(wb.previewSectionMap(), null);
});

test('the translator\'s section corrections go over the verdicts for the checks and the document line, only for the segments they were made for', async () => {
  const report = { available: true, mode: 'builtin', hasTitleEvidence: false, anomalyCodes: ['claimsZero'], claimsCount: 0, specCount: 3,
    verdicts: ['1', '2', '3'].map((mid) => ({ mid, section: DESCRIPTION, confidence: 'high', reason: 'default-' + DESCRIPTION })) };
  // Which corrections of a file hold: only a description or claims section, its key in the stored case, and only under the document's fingerprint.
  const files = [
    ['no file', null, 'fp', { overrides: {}, stale: false, confirmed: false }],
    ['made for these segments', { fingerprint: 'fp', overrides: { 3: 'claims', 2: 'Claims' }, confirmed: true }, 'fp', { overrides: { 3: 'claims' }, stale: false, confirmed: true }],
    ['made for other segments', { fingerprint: 'old', overrides: { 3: 'claims' }, confirmed: true }, 'fp', { overrides: {}, stale: true, confirmed: false }],
    ['no fingerprint names none', { fingerprint: '', overrides: { 1: 'claims' } }, 'fp', { overrides: { 1: 'claims' }, stale: false, confirmed: false }],
    ['the document\'s fingerprint unknown', { fingerprint: 'old', overrides: { 1: 'claims' } }, '', { overrides: { 1: 'claims' }, stale: false, confirmed: false }],
  ];
  for (const [name, file, fp, want] of files) assert.deepEqual(sectionOverridesOf(file, fp), want, name);
  // Over the verdicts: the counts and the line follow, a report that could not be made stays.
  const shown = withSectionOverrides(report, { 3: 'claims', 9: 'claims' });
  assert.deepEqual(shown.verdicts.map((v) => v.section), [DESCRIPTION, DESCRIPTION, 'claims']);
  assert.deepEqual([shown.claimsCount, shown.specCount, shown.overridden, shown.verdicts[2].detected], [1, 2, 1, DESCRIPTION]);
  assert.equal(report.verdicts[2].section, DESCRIPTION);
  assert.equal(sectionsText(report), '');
  assert.equal(sectionsText(shown), '章节:权利要求 1 · 说明书 2 · 手动更正 1 · 需核对');
  const unusable = { available: false, verdicts: [{ mid: '1', section: DESCRIPTION }] };
  assert.equal(withSectionOverrides(unusable, { 1: 'claims' }), unusable);
  // The model: the claims the checks send follow the corrections, and what the side panel shows.
  const checks = [];
  const wb = opened(new TableBridge({ mechanical_check: (a) => { checks.push(a); return { findings: [] }; } }));
  wb.sectionFile = { ...sectionOverridesOf({ fingerprint: 'fp', overrides: { 2: 'claims' } }, 'fp'), fingerprint: 'fp' };
  wb.applySections({ ...report, verdicts: report.verdicts.map((v) => (v.mid === '3' ? { ...v, section: 'claims' } : v.mid === '1' ? { ...v, confidence: 'low' } : v)) });
  assert.deepEqual(wb.previewSectionMap(), { 2: 'claims', 3: 'claims' });
  assert.deepEqual(wb.sectionOf('2'), { section: 'claims', detected: DESCRIPTION, overridden: true, suspect: false });
  assert.deepEqual(wb.sectionOf('3'), { section: 'claims', detected: 'claims', overridden: false, suspect: false });
  assert.equal(wb.sectionOf('1').suspect, true);
  await wb.check(wb.doc.segments, { terms: [], forbidden: [], requiredPatterns: [], variantAllowed: [], skippedTermbases: [], ruleLibs: [] }, { includeUntranslated: true });
  assert.deepEqual(checks[0].sectionMap, { 2: 'claims', 3: 'claims' });
  // Setting a section writes the corrections that hold with it; following the detection again drops it.
  const put = sectionOverrideFileWith(wb.sectionFile, '1', 'claims', 'fp');
  assert.deepEqual(put, { fingerprint: 'fp', overrides: { 2: 'claims', 1: 'claims' }, confirmed: false });
  assert.deepEqual(sectionOverrideFileWith(put, '2', null, 'fp').overrides, { 1: 'claims' });
  assert.deepEqual(sectionOverrideFileWith(null, '1', DESCRIPTION, 'new'), { fingerprint: 'new', overrides: { 1: DESCRIPTION }, confirmed: false });
  wb.sectionFile = { ...put, stale: false };
  assert.equal(wb.applySections().claimsCount, 3);
  // The fingerprint reads the mids and sources, not the targets; a new document drops it all.
  assert.deepEqual(segmentsPairs([{ mid: 7, plain: 'a', src: '<g>a</g>' }]), [['7', 'a']]);
  assert.equal(sectionsNotice({ available: true, anomalyCodes: [] }, null, '', true), SECTION_OVERRIDES_STALE);
  wb.open('/d/b.sdlxliff', { segments: structuredClone(SEGMENTS) });
  assert.equal(wb.sectionOf('1'), null);
  assert.equal(wb.sectionFile, null);
});

test('the claims pattern, the consistency settings and the section notice follow the chosen libraries', () => {
  const lib = (id, claimsSourceRegex = '', recommendedConsistency = null) => ({ id, name: `库${id}`, claimsSourceRegex, recommendedConsistency });
  const patterns = [
    [[], { pattern: null, from: '', unused: [] }],
    [[lib('a', '  '), lib('b')], { pattern: null, from: '', unused: [] }],
    [[lib('a'), lib('b', '^\\d+\\.'), lib('c', '^\\d+\\.')], { pattern: '^\\d+\\.', from: '库b', unused: [] }],
    [[lib('a', 'X'), lib('b', 'Y'), lib('c', 'X')], { pattern: 'X', from: '库a', unused: ['库b'] }],
  ];
  for (const [libs, want] of patterns) assert.deepEqual(claimsPatternOf(libs), want, JSON.stringify(libs));
  const off = { enabled: false, minVariantsToFlag: 2, ignoreSourceShorterThan: 3 };
  const settings = [
    ['none chosen', [], undefined, null],
    ['a library recommends none', [lib('a')], null, null],
    ['the first recommending library', [lib('a'), lib('b', '', { minVariantsToFlag: 4 }), lib('c', '', off)], null, { ...DEFAULT_CONSISTENCY, minVariantsToFlag: 4 }],
    ['the document spells its own out', [lib('a', '', off)], { consistency: { ignoreSourceShorterThan: 0 } }, { ...DEFAULT_CONSISTENCY, ignoreSourceShorterThan: 0 }],
    ['recommended, from the library', [lib('a', '', off)], { consistency: 'recommended' }, off],
    ['recommended, none recommends', [lib('a')], { consistency: 'recommended' }, DEFAULT_CONSISTENCY],
  ];
  for (const [name, libs, policy, want] of settings) assert.deepEqual(consistencyOf(libs, policy), want, name);
  // A detection that could not be made gives no map, whatever its verdicts say.
  assert.equal(claimsOf({ available: false, verdicts: [{ mid: '1', section: 'claims' }] }), null);
  assert.equal(claimsOf(null), null);
  assert.equal(sectionMapFor(null, [{ mid: '1' }]), null);
  const notices = [
    ['builtin', { available: true, mode: 'builtin', anomalyCodes: ['claimsZero'] }, claimsPatternOf([]), '', ''],
    ['invalid', { available: false, anomalyCodes: ['customInvalid'] }, claimsPatternOf([lib('a', '(')]), '括号不成对。',
      '规则库“库a”的权利要求识别正则无法使用:括号不成对。本文件的章节未能识别,限定“权利要求”或“说明书”范围的规则不会检查。'],
    ['no hit', { available: false, anomalyCodes: ['customZeroHit'] }, claimsPatternOf([lib('a', 'Z')]), '',
      '规则库“库a”的权利要求识别正则在本文件中没有命中任何句段,章节未能识别:限定“权利要求”或“说明书”范围的规则不会检查。'],
    ['two patterns', { available: true, mode: 'custom', anomalyCodes: [] }, claimsPatternOf([lib('a', 'X'), lib('b', 'Y')]), '',
      '所选规则库“库b”另有不同的权利要求识别正则,未使用;章节按“库a”的识别。'],
  ];
  for (const [name, report, claims, err, want] of notices) assert.equal(sectionsNotice(report, claims, err), want, name);
});

test('a check has both runs under way at once and merges their findings in one order, whichever answers first', async () => {
  const assets = { terms: [], forbidden: [], requiredPatterns: [], variantAllowed: [], skippedTermbases: [] };
  const text = { findings: [{ mid: '1', kind: 'number', severity: 'error' }, { mid: '1', kind: 'tag', severity: 'error' }] };
  const tags = { findings: [{ mid: '2', kind: 'tag', severity: 'error' }, { mid: '2', kind: 'number', severity: 'warning' }] };
  const merged = [{ mid: '1', kind: 'number', severity: 'error' }, { mid: '2', kind: 'tag', severity: 'error' }];
  for (const order of [['text', 'tags'], ['tags', 'text']]) {
    const bridge = new HeldBridge();
    const wb = opened(bridge);
    // The translated segment with tags needs a target with a tag for the tag run to take it.
    wb.doc.setTarget('1', '紧固<g id="1">装置</g>');
    const done = wb.check(wb.doc.segments, assets);
    const calls = await callsMade(bridge, 'mechanical_check', 2);
    assert.equal(calls.length, 2, 'the tag run starts before the text run has answered');
    const [textCall, tagCall] = calls;
    assert.ok(textCall.args.segs.every((s) => !s.tgt.includes('<')));
    assert.ok(tagCall.args.segs.some((s) => s.tgt.includes('<')));
    for (const which of order) (which === 'text' ? textCall : tagCall).resolve(structuredClone(which === 'text' ? text : tags));
    assert.deepEqual((await done).findings, merged, order.join(' then '));
  }
  // A run that fails fails the check, whichever of the two it is.
  for (const failing of [0, 1]) {
    const bridge = new HeldBridge();
    const wb = opened(bridge);
    wb.doc.setTarget('1', '紧固<g id="1">装置</g>');
    const done = wb.check(wb.doc.segments, assets);
    const calls = await callsMade(bridge, 'mechanical_check', 2);
    calls[failing].reject('CHECK_FAILED:x');
    calls[1 - failing].resolve({ findings: [] });
    await assert.rejects(done, (e) => e === 'CHECK_FAILED:x');
  }
});

// A document of several check steps (and of more items than a piece of the sliced JSON text):
// mids in text and number forms, translated and untranslated segments, with and without tags, a
// tracked deletion, an edit, and every third of them in the claims.
function largeDocument(n) {
  const segments = [];
  for (let i = 1; i <= n; i++) {
    const mid = i % 4 ? String(i) : `u${i}`;
    const src = i % 3 ? `第${i}项所述的<g id="${i}">装置</g>。` : `第${i}项 "引" \\ 装置。`;
    const tgt = i % 5 === 0 ? '' : i % 7 === 0 ? `device <mrk mtype="x-sdl-deleted">old <x id="d${i}"/></mrk>of claim ${i}` : `the <g id="${i}">device</g> of claim ${i}`;
    segments.push({ mid, locked: false, conf: tgt ? 'Translated' : null, src, plain: src.replace(/<[^>]*>/g, ''), tgt, tgt_plain: tgt.replace(/<[^>]*>/g, '') });
  }
  return segments;
}

// The two runs' arguments as the check made them before its steps: each list made whole at once.
function formerCheckArgs(wb, assets, includeUntranslated) {
  const m = wb.doc;
  const args = {
    sourceLang: m.sourceLanguage || '', targetLang: m.targetLanguage || '', terms: assets.terms,
    forbidden: assets.forbidden, requiredPatterns: assets.requiredPatterns,
    consistency: consistencyOf(assets.ruleLibs, wb.execPolicy), variantAllowed: assets.variantAllowed,
  };
  const run = checkTextSegments(m, m.segments, { includeUntranslated });
  const out = [{ ...args, segs: run.text, sectionMap: sectionMapFor(wb.claims, run.text) }];
  const tags = checkTagSegments(m, run.checked);
  if (tags.length) out.push({ ...args, segs: tags, terms: [], forbidden: [], requiredPatterns: [], variantAllowed: [], consistency: null });
  return out;
}

test('a large check sends each run the same JSON text as when its lists were made at once, in slices where the bridge can, and the same findings', async () => {
  const n = 2 * CHECK_STEP + 2100;
  const assets = { terms: [{ source: '装置', target: 'device' }], forbidden: [], requiredPatterns: [], variantAllowed: [], skippedTermbases: [],
    ruleLibs: [{ id: 'a', name: '甲', recommendedConsistency: { enabled: true } }] };
  // Findings that follow what each run was sent, so that a run sent otherwise answers otherwise.
  const reply = (a) => ({ findings: a.segs.filter((x, i) => i % 500 === 0).map((x) => ({ mid: x.mid, kind: a.terms.length ? 'term' : 'tag', severity: 'error',
    fingerprint: `${x.mid}:${x.tgt.length}:${a.sectionMap ? a.sectionMap[x.mid] || '' : '-'}` })), scopedSkipped: a.sectionMap ? 0 : 1 });
  // A bridge without the sliced call, and the sliced road as bridge.js takes it: the arguments
  // written as JSON pieces with the pauses between them, and the command given their text.
  class PlainBridge {
    calls = [];
    async invoke(name, args) {
      this.calls.push({ name, road: 'plain', text: JSON.stringify(args) });
      return reply(args);
    }
  }
  class SlicedBridge extends PlainBridge {
    pauses = 0;
    async invokeSliced(name, args, pause, { written } = {}) {
      const pieces = await jsonPiecesInSlices(args, async () => { this.pauses++; return pause(); }, 1 << 16);
      if (written) written();
      const text = new TextDecoder().decode(concatBytes(pieces));
      this.calls.push({ name, road: 'sliced', text, pieces: pieces.length });
      return reply(JSON.parse(text));
    }
  }
  for (const claimed of [false, true]) {
    for (const includeUntranslated of [false, true]) {
      const name = `${claimed ? 'claims detected' : 'no detection'}, ${includeUntranslated ? 'with' : 'without'} untranslated`;
      const runs = [];
      for (const bridge of [new SlicedBridge(), new PlainBridge()]) {
        const wb = new WorkbenchModel(bridge);
        wb.open('/d/large.sdlxliff', { segments: largeDocument(n), sourceLanguage: 'zh-CN', targetLanguage: 'en-US' });
        wb.doc.setTarget('9', 'an <g id="9">edited</g> device');
        if (claimed) wb.claims = new Set(wb.doc.segments.filter((x, i) => i % 3 === 0).map((x) => x.mid));
        let steps = 0;
        const result = await wb.check(wb.doc.segments, assets, { includeUntranslated, pause: async () => { steps++; return false; } });
        const former = formerCheckArgs(wb, assets, includeUntranslated).map((a) => JSON.stringify(a));
        assert.deepEqual(bridge.calls.map((c) => c.text), former, name);
        runs.push({ bridge, steps, result, texts: [...wb.checkTexts] });
      }
      const [sliced, plain] = runs;
      assert.deepEqual(sliced.bridge.calls.map((c) => c.road), ['sliced', 'sliced'], name);
      assert.ok(sliced.bridge.calls[0].pieces > 1 && sliced.bridge.pauses > 0, `${name}: the text run's JSON is written in pieces`);
      assert.deepEqual(plain.bridge.calls.map((c) => c.road), ['plain', 'plain'], name);
      assert.ok(plain.steps > 0, `${name}: the lists are made in steps without a sliced call too`);
      assert.deepEqual(sliced.result, plain.result, name);
      assert.ok(sliced.result.findings.length > 0);
      assert.deepEqual(sliced.texts, plain.texts, name);
      assert.equal(sliced.texts.length, includeUntranslated ? n : n - Math.floor(n / 5), name);
    }
  }
});

test('the report draws its findings a page at a time, in their order, until a new check or document', () => {
  const wb = opened();
  const list = Array.from({ length: 2 * LIST_PAGE + 50 }, (_, i) => ({ mid: String(i) }));
  const pages = [];
  for (;;) {
    const { shown, more } = wb.reportPage(list);
    pages.push([shown.length, more]);
    assert.deepEqual(shown, list.slice(0, shown.length));
    if (!more) break;
    wb.showMoreReport();
  }
  assert.deepEqual(pages, [[LIST_PAGE, LIST_PAGE + 50], [2 * LIST_PAGE, 50], [list.length, 0]]);
  assert.deepEqual(wb.reportPage(list.slice(0, 3)), { shown: list.slice(0, 3), more: 0 });
  // A new check's report starts from its first page again.
  wb.setReport({ findings: list });
  assert.equal(wb.report.findings, list);
  assert.equal(wb.reportPage(list).shown.length, LIST_PAGE);
  wb.showMoreReport();
  wb.open('/d/b.sdlxliff', { segments: [] });
  assert.equal(wb.reportPage(list).shown.length, LIST_PAGE);
});

test('a check whose chosen termbase or rule library could not be read does not pass, and says which and where to mend it', async () => {
  const bridge = new TableBridge({ mechanical_check: () => ({ findings: [], scopedSkipped: 0 }) });
  const wb = opened(bridge);
  const assets = { terms: [], forbidden: [], requiredPatterns: [], variantAllowed: [], skippedTermbases: [], ruleLibs: [], unread: ['术语库 tb-bad', '规则库 rl-bad'] };
  const run = await wb.check(wb.doc.segments, assets, { includeUntranslated: true });
  wb.setReport({ findings: run.findings, skipped: run.skipped, otherPair: run.otherPair, unread: run.unread });
  const line = wb.totalsLine();
  assert.equal(line.passed, false);
  assert.equal(line.text, '未通过:错误 0,警告 0。' + unreadLibrariesText(['术语库 tb-bad', '规则库 rl-bad']));
  assert.match(line.text, /未能读取所选的术语库 tb-bad、规则库 rl-bad,其中的术语和规则未被使用。请在“资源库”页/);
  // Every library read: the same clean check passes.
  const clean = await wb.check(wb.doc.segments, { ...assets, unread: [] }, { includeUntranslated: true });
  wb.setReport({ findings: clean.findings, skipped: clean.skipped, otherPair: clean.otherPair, unread: clean.unread });
  assert.deepEqual(wb.totalsLine(), { passed: true, text: '通过:错误 0,警告 0' });
});

test('ignored findings count for nothing and the totals line says what was left out', () => {
  const wb = opened();
  assert.equal(wb.totalsLine(), null);
  wb.report = { findings: [
    { mid: '1', severity: 'error', fingerprint: 'a' }, { mid: '2', severity: 'warning', fingerprint: 'b' },
  ], skipped: 2, otherPair: ['“甲”', '“乙”'] };
  wb.reviewFindings = [{ mid: '1', kind: 'review', decision: 'pending', suggestion: 'x' }];
  assert.equal(wb.totalsLine().text, '未通过:错误 1,警告 1(未检查未翻译句段 2,未使用语言对不符的术语库 “甲”、“乙”)');
  wb.ignored = wb.ignoredWith({ fingerprint: 'a' }, true);
  const line = wb.totalsLine();
  assert.equal(line.text, '通过:错误 0,警告 1(已忽略 1,未检查未翻译句段 2,未使用语言对不符的术语库 “甲”、“乙”)');
  assert.equal(line.passed, true);
  const shown = wb.findingsShown();
  assert.deepEqual([shown.all.length, shown.live.length], [3, 2]);
  wb.ignored = wb.ignoredWith({ fingerprint: 'a' }, false);
  assert.equal(wb.findingsShown().live.length, 3);
  // A rejected suggestion stays listed, to be taken back, but its segment no longer has a problem.
  wb.reviewFindings[0].decision = 'rejected';
  const after = wb.findingsShown();
  assert.deepEqual([after.live.length, after.open.map((f) => f.mid)], [3, ['1', '2']]);
});

test('a write carries the edits and the accepted suggestions, and keeps what it did not write', () => {
  const wb = opened();
  wb.doc.setTarget('1', '紧固件');
  wb.reviewFindings = [
    { mid: '1', decision: 'accepted', suggestion: '不写:已有编辑' },
    { mid: '2', decision: 'accepted', suggestion: '<g id="1">锁环</g>', baseTarget: '' },
    { mid: '3', decision: 'pending', suggestion: '弹簧件' },
    { mid: '3', decision: 'rejected', suggestion: '簧' },
    { mid: '2', decision: 'none' },
  ];
  const { fixes, pending } = wb.fixes();
  assert.equal(pending, 1);
  assert.deepEqual(fixes, {
    1: { target: '紧固件', baseTarget: '紧固装置' },
    2: { target: '<g id="1">锁环</g>', baseTarget: '' },
  });
  const kept = wb.keptAfterWrite({ applied: ['1'] });
  assert.deepEqual(kept.map((f) => [f.mid, f.decision]), [['2', 'accepted'], ['3', 'pending'], ['3', 'rejected'], ['2', 'none']]);
  assert.equal(fixesSummaryText({ applied: ['1', '2'], skipped: 0, already: 1, droppedLocked: ['3'], droppedStale: 2 }),
    '已写入修订 2 条,已存在 1 条,锁定未写 1 条,原文已变、未写 2 条。');
});

test('an accepted suggestion replaces the unsaved translation its review read, not an edit made after the review', () => {
  // The unsaved translation of a batch, reviewed as it stands: the suggestion the translator
  // accepts is what the write must carry, or the page says "accepted" and writes the draft. An
  // edit after the review is the translator's last word, even one that comes back to the
  // reviewed text; a confirm taken back returns the edit the review read.
  const cases = [
    { what: 'untouched since the review', after: null, want: '紧固件(审)' },
    { what: 'edited after the review', after: (wb) => wb.doc.setTarget('1', '紧固件(手改)'), want: '紧固件(手改)' },
    { what: 'edited after and back to the reviewed text', after: (wb) => { wb.doc.setTarget('1', '紧固件(手改)'); wb.doc.setTarget('1', '紧固件'); }, want: '紧固件' },
    { what: 'confirmed as it stands after the review', after: (wb) => wb.keepTarget(wb.doc.segments[0], '紧固件', true), want: '紧固件' },
    { what: 'a confirm after the review taken back', after: (wb) => wb.keepTarget(wb.doc.segments[0], '紧固件(手改)', true)(), want: '紧固件(审)' },
  ];
  for (const c of cases) {
    const wb = opened();
    wb.doc.setTarget('1', '紧固件');
    wb.startJob('review', wb.doc.segments.filter((s) => s.mid === '1'));
    // The review names as its base the text it read, which the file never held.
    wb.reviewDone({ status: 'done', findings: [{ mid: '1', severity: 'warning', suggestion: '紧固件(审)', baseTarget: '紧固件' }] });
    wb.endJob();
    if (c.after) c.after(wb);
    wb.reviewFindings[0].decision = 'accepted';
    assert.deepEqual(wb.fixes().fixes, { 1: { target: c.want, baseTarget: '紧固装置' } }, c.what);
  }
});

test('fixes and reviewed segments carry the plain target as the segment list gives it', () => {
  // A tracked-change write compares the base of each fix with the file's plain target (tags
  // removed, entities and deleted words as written): a base read any other way makes the write
  // drop the fix as changed since the review.
  const cases = [
    { mid: 'tags', tgt: '<g id="1">Outils</g> et <x id="2"/>options', plain: 'Outils et options' },
    { mid: 'entity', tgt: 'Win95 &amp; Q4', plain: 'Win95 &amp; Q4' },
    { mid: 'deleted', tgt: 'A<mrk mtype="x-sdl-deleted" sdl:revid="r1">old </mrk>new', plain: 'Aold new' },
    { mid: 'bare', tgt: '紧固装置', plain: '紧固装置' },
  ];
  const segments = cases.map((c) => ({ mid: c.mid, src: 's', plain: 's', tgt: c.tgt, tgt_plain: c.plain }));
  const wb = new WorkbenchModel({});
  wb.open('/d/a.sdlxliff', { segments: [...segments, { mid: 'suggested', src: 's', plain: 's', tgt: '<g id="3">Q4</g> &lt;', tgt_plain: 'Q4 &lt;' }] });
  const reviewed = wb.reviewArgs('j', wb.doc.segments, { engine: null, batchSize: 10, assets: { terms: [], reviewOnlyRules: [] }, rules: '', s: {} });
  for (const c of cases) wb.doc.setTarget(c.mid, 'neu');
  wb.reviewFindings = [{ mid: 'suggested', decision: 'accepted', suggestion: '<g id="3">Q4</g> (revu)' }];
  const { fixes } = wb.fixes();
  for (const c of [...cases, { mid: 'suggested', plain: 'Q4 &lt;' }]) {
    assert.equal(fixes[c.mid].baseTarget, c.plain, c.mid);
    assert.equal(reviewed.segs.find((x) => x.mid === c.mid).tgtPlain, c.plain, c.mid);
  }
});

test('the edits a write did not apply are kept for the document opened again', () => {
  const wb = opened();
  wb.doc.setTarget('1', '紧固件', 'Translated');
  wb.doc.setTarget('2', '锁环');
  // The locked segment was unlocked to be edited.
  wb.doc.unlocked.add('3');
  wb.doc.setTarget('3', '弹簧件');
  for (const [r, kept] of [
    [{ applied: ['1', '2', '3'] }, []],
    [{ applied: ['1', '3'], droppedStale: ['2'] }, [{ mid: '2', tgt: '锁环', conf: undefined, unlocked: false }]],
    [{ applied: ['2'], droppedLocked: ['3'], droppedStale: ['1'] }, [{ mid: '1', tgt: '紧固件', conf: 'Translated', unlocked: false },
      { mid: '3', tgt: '弹簧件', conf: undefined, unlocked: true }]],
  ]) assert.deepEqual(wb.editsNotWritten(r), kept, JSON.stringify(r));
});

test('the level of an edit a write applied stays the translator\'s after the document is opened again', () => {
  const wb = opened();
  wb.doc.setTarget('2', '锁环', 'Translated'); // confirmed, not saved
  wb.doc.setTarget('1', '紧固件'); // an edit without a level of its own
  const levels = wb.levelsOfWritten({ applied: ['1', '2'] });
  assert.deepEqual(levels, [{ mid: '2', conf: 'Translated' }]);
  // The file opened again holds the write's tracked change, at the level it had before.
  const changed = '<mrk mtype="x-sdl-added" sdl:revid="r1">锁环</mrk>';
  wb.open('/d/a.sdlxliff', { segments: structuredClone(SEGMENTS).map((x) => (x.mid === '2' ? { ...x, tgt: changed } : x)) });
  assert.equal(wb.restoreLevels(levels), 1);
  const seg = wb.doc.segments[1];
  assert.deepEqual([wb.doc.target(seg), wb.doc.conf(seg)], [changed, 'Translated']);
  assert.deepEqual(wb.doc.saveArgs().confMap, { 2: 'Translated' });
  // A level the file holds already leaves no edit behind.
  wb.open('/d/a.sdlxliff', { segments: structuredClone(SEGMENTS).map((x) => (x.mid === '2' ? { ...x, conf: 'Translated' } : x)) });
  assert.equal(wb.restoreLevels(levels), 0);
  assert.equal(wb.doc.dirty(), false);
});

test('a write carries the fixes the last write put into the document, also after the document was opened again', () => {
  // A write takes back the earlier writes' changes it does not carry: the first write's fixes
  // must travel with the second, each based on the text before it.
  const wb = opened();
  wb.doc.setTarget('1', '紧固件');
  wb.reviewFindings = [{ mid: '2', decision: 'accepted', suggestion: '锁环', baseTarget: '' }];
  const first = wb.fixes().fixes;
  wb.fixesWritten('/d/a.sdlxliff', first, { applied: ['1', '2'] });
  // Opened again from the written file, whose targets now hold the tracked changes.
  wb.open('/d/a.sdlxliff', { segments: [
    { ...SEGMENTS[0], tgt: '紧固<mrk mtype="x-sdl-deleted" sdl:revid="r1">装置</mrk><mrk mtype="x-sdl-added" sdl:revid="r2">件</mrk>' },
    { ...SEGMENTS[1], tgt: '<mrk mtype="x-sdl-added" sdl:revid="r3">锁环</mrk>' }, SEGMENTS[2]] });
  const cases = [
    ['nothing new: the first write again', () => {}, { 1: { target: '紧固件', baseTarget: '紧固装置' }, 2: { target: '锁环', baseTarget: '' } }],
    ['a segment the first write changed, edited again, keeps its first base', () => wb.doc.setTarget('1', '紧固元件'),
      { 1: { target: '紧固元件', baseTarget: '紧固装置' }, 2: { target: '锁环', baseTarget: '' } }],
    ['a new suggestion for it too', () => { wb.doc.edits.clear(); wb.reviewFindings = [{ mid: '2', decision: 'accepted', suggestion: '锁紧环', baseTarget: '锁环' }]; },
      { 1: { target: '紧固件', baseTarget: '紧固装置' }, 2: { target: '锁紧环', baseTarget: '' } }],
  ];
  for (const [what, step, want] of cases) {
    step();
    assert.deepEqual(wb.fixes().fixes, want, what);
  }
  // What a write did not apply is not carried; another document carries nothing of this one.
  wb.fixesWritten('/d/a.sdlxliff', wb.fixes().fixes, { applied: ['2'], droppedStale: ['1'] });
  wb.reviewFindings = [];
  // Opened again from the file that write left: 1 as before the first write, 2 with its new change.
  wb.open('/d/a.sdlxliff', { segments: [{ ...SEGMENTS[0] }, { ...SEGMENTS[1], tgt: '<mrk mtype="x-sdl-added" sdl:revid="r4">锁紧环</mrk>' }, { ...SEGMENTS[2] }] });
  assert.deepEqual(wb.fixes().fixes, { 2: { target: '锁紧环', baseTarget: '' } });
  wb.open('/d/b.sdlxliff', { segments: structuredClone(SEGMENTS) });
  assert.deepEqual(wb.fixes().fixes, {});
});

test('a write\'s summary counts the fixes new in it, not the earlier writes\' fixes it carries again', async () => {
  // The write answers every fix it put into the file as applied, the carried ones too (it takes
  // back those it does not carry), but the document held those before.
  const marked = '紧固<mrk mtype="x-sdl-deleted" sdl:revid="r1">装置</mrk><mrk mtype="x-sdl-added" sdl:revid="r2">件</mrk>';
  const cases = [
    { what: 'one new edit beside a carried fix', step: (wb) => wb.doc.setTarget('2', '锁环'), fresh: ['2'], said: '已写入修订 1 条。' },
    { what: 'the carried segment edited again', step: (wb) => wb.doc.setTarget('1', '紧固元件'), fresh: ['1'], said: '已写入修订 1 条。' },
    { what: 'a suggestion the document already holds', step: (wb) => { wb.reviewFindings = [{ mid: '1', decision: 'accepted', suggestion: '紧固件' }]; },
      fresh: [], said: '已写入修订 0 条。' },
    { what: 'a new edit the write drops as locked', step: (wb) => { wb.doc.unlocked.add('3'); wb.doc.setTarget('3', '簧'); }, fresh: ['3'],
      reply: { applied: ['1'], droppedLocked: ['3'] }, said: '已写入修订 0 条,锁定未写 1 条。' },
  ];
  for (const c of cases) {
    const bridge = new TableBridge({ apply_fixes: c.reply || ((a) => ({ applied: Object.keys(a.fixes) })) });
    const wb = opened(bridge);
    wb.fixesWritten('/d/a.sdlxliff', { 1: {} }, { applied: ['1'] });
    wb.open('/d/a.sdlxliff', { segments: [{ ...SEGMENTS[0], tgt: marked }, { ...SEGMENTS[1] }, { ...SEGMENTS[2] }] });
    c.step(wb);
    const { r, fresh } = await wb.writeFixes();
    assert.deepEqual(Object.keys(bridge.calls.at(-1).args.fixes).filter((mid) => mid === '1'), ['1'], c.what);
    assert.deepEqual(fresh, c.fresh, c.what);
    assert.equal(fixesSummaryText(r, fresh), c.said, c.what);
  }
});

test('the tracked changes an earlier session wrote travel with the next write; another tool\'s stay where they are', async () => {
  // The write takes back this program's earlier changes it does not carry; after a restart the
  // page tells them from another tool's by the first-pass baseline, which holds the other tool's.
  const foreign = '弹<mrk mtype="x-sdl-added" sdl:revid="t1">簧</mrk>';
  const baseline = [
    { mid: '1', tgt: '紧固装置', tgt_plain: '紧固装置' },
    { mid: '2', tgt: '', tgt_plain: '' },
    { mid: '3', tgt: foreign, tgt_plain: '弹簧' },
  ];
  const bridge = new TableBridge({ open_sdlxliff: baseline, apply_fixes: (a) => ({ applied: Object.keys(a.fixes) }) });
  const wb = new WorkbenchModel(bridge);
  wb.open('/d/a.sdlxliff', { segments: [
    { ...SEGMENTS[0], tgt: '紧固<mrk mtype="x-sdl-deleted" sdl:revid="r1">装置</mrk><mrk mtype="x-sdl-added" sdl:revid="r2">件</mrk>' },
    { ...SEGMENTS[1], tgt: '<g id="1"><mrk mtype="x-sdl-added" sdl:revid="r3">锁环</mrk></g>' },
    { ...SEGMENTS[2], tgt: foreign }] });
  assert.equal(wb.needsBaseline(), true);
  wb.doc.setTarget('1', '紧固元件');
  const { r, fixes } = await wb.writeFixes();
  assert.deepEqual(bridge.calls.map((c) => [c.name, c.args.path]), [['open_sdlxliff', '/d/a.sdlxliff.firstpass.bak'], ['apply_fixes', '/d/a.sdlxliff']]);
  // An edit of such a segment is based on the text before the earlier write.
  assert.deepEqual(fixes, {
    1: { target: '紧固元件', baseTarget: '紧固装置' },
    2: { target: '<g id="1">锁环</g>', baseTarget: '', before: true },
  });
  wb.fixesWritten('/d/a.sdlxliff', fixes, r);
  // Each segment was compared once: the baseline is not read again for them.
  assert.equal(wb.needsBaseline(), false);
  wb.open('/d/b.sdlxliff', { segments: structuredClone(SEGMENTS) });
  assert.equal(wb.needsBaseline(), false);
  // A baseline that cannot be read stops the write; one that is not there is the write's to say.
  const refusing = (text) => new WorkbenchModel(new TableBridge({ open_sdlxliff: () => { throw text; }, apply_fixes: () => { throw '缺少 first-pass 基线,请先运行二审'; } }));
  for (const [text, want] of [['OUT_OF_MEMORY', { baseline: 'OUT_OF_MEMORY' }], ['file not found: /d/a.sdlxliff.firstpass.bak', { error: '缺少 first-pass 基线,请先运行二审', fixes: {} }]]) {
    const w = refusing(text);
    w.open('/d/a.sdlxliff', { segments: [{ ...SEGMENTS[0], tgt: '<mrk mtype="x-sdl-added" sdl:revid="r">a</mrk>' }] });
    await assert.rejects(w.writeFixes(), (e) => { assert.deepEqual(e, want); return true; });
  }
});

test('a change taken back since the write is not carried, and one of another tool the write refuses is written without', async () => {
  const wb = opened();
  wb.doc.setTarget('1', '紧固件');
  wb.fixesWritten('/d/a.sdlxliff', wb.fixes().fixes, { applied: ['1'] });
  const marked = '紧固<mrk mtype="x-sdl-deleted" sdl:revid="r1">装置</mrk><mrk mtype="x-sdl-added" sdl:revid="r2">件</mrk>';
  wb.open('/d/a.sdlxliff', { segments: [{ ...SEGMENTS[0], tgt: marked }, { ...SEGMENTS[1] }, { ...SEGMENTS[2] }] });
  assert.deepEqual(wb.fixes(), { fixes: { 1: { target: '紧固件', baseTarget: '紧固装置' } }, pending: 0, fresh: [], refused: [] });
  // Half of it taken back in another tool: what is left is carried, not the whole.
  wb.open('/d/a.sdlxliff', { segments: [{ ...SEGMENTS[0], tgt: '紧固装置<mrk mtype="x-sdl-added" sdl:revid="r2">件</mrk>' }, { ...SEGMENTS[1] }, { ...SEGMENTS[2] }] });
  assert.deepEqual(wb.fixes().fixes, { 1: { target: '紧固装置件', baseTarget: '紧固装置' } });
  // Edited back to the text before and saved: the next write carries nothing for it.
  wb.doc.setTarget('1', '紧固装置');
  wb.doc.committed();
  assert.deepEqual(wb.fixes(), { fixes: {}, pending: 0, fresh: [], refused: [] });

  // A segment another tool changed after the review looks like an earlier write to the baseline;
  // the write refuses it as holding changes, and is made once more without it.
  const other = '<mrk mtype="x-sdl-deleted" sdl:revid="t1">锁</mrk>环';
  const inserted = '弹簧<mrk mtype="x-sdl-added" sdl:revid="t2">片</mrk>';
  const sent = [];
  const bridge = new TableBridge({
    open_sdlxliff: SEGMENTS,
    apply_fixes: (a) => {
      sent.push(Object.keys(a.fixes).sort());
      if (a.fixes[2]) throw '基线异常:这些段已含跟踪修订 ["2"]';
      return { applied: Object.keys(a.fixes).filter((mid) => mid !== '3'), droppedStale: ['3'] };
    },
  });
  const w = new WorkbenchModel(bridge);
  w.open('/d/a.sdlxliff', { segments: [{ ...SEGMENTS[0], tgt: marked }, { ...SEGMENTS[1], tgt: other }, { ...SEGMENTS[2], tgt: inserted }] });
  w.fixesWritten('/d/a.sdlxliff', { 1: {} }, { applied: ['1'] });
  w.doc.setTarget('1', '紧固元件');
  const { r, fixes } = await w.writeFixes();
  assert.deepEqual(sent, [['1', '2', '3'], ['1', '3']]);
  assert.deepEqual(Object.keys(fixes).sort(), ['1', '3']);
  // The other tool's segment dropped as changed since is not the translator's to hear of.
  assert.deepEqual(r.droppedStale, []);
  w.fixesWritten('/d/a.sdlxliff', fixes, r);
  assert.equal(w.needsBaseline(), false);

  // A refusal naming a segment the translator changed is not made again.
  const again = new WorkbenchModel(new TableBridge({ open_sdlxliff: SEGMENTS, apply_fixes: () => { throw '基线异常:这些段已含跟踪修订 ["2"]'; } }));
  again.open('/d/a.sdlxliff', { segments: [{ ...SEGMENTS[0] }, { ...SEGMENTS[1], tgt: other }, { ...SEGMENTS[2] }] });
  again.doc.setTarget('2', '环');
  await assert.rejects(again.writeFixes(), (e) => { assert.deepEqual(Object.keys(e.fixes), ['2']); return true; });
  assert.equal(again.bridge.calls.filter((c) => c.name === 'apply_fixes').length, 1);
  assert.deepEqual(heldChangesMids('应用后校验未通过'), null);
});

test('targets whose tags do not pair are named in row order, edited ones or all', () => {
  const wb = new WorkbenchModel({});
  wb.open('/d/a.sdlxliff', { segments: [
    { mid: 'a', src: 's', plain: 's', tgt: '<g id="1">open', tgt_plain: 'open' },
    { mid: 'b', src: 's', plain: 's', tgt: 'fine', tgt_plain: 'fine' },
    { mid: 'c', src: 's', plain: 's', tgt: 'fine', tgt_plain: 'fine' },
  ] });
  wb.doc.setTarget('c', 'x</g>');
  wb.doc.setTarget('b', 'still fine');
  assert.deepEqual(wb.brokenTargets().map((b) => b.i), [2]);
  assert.deepEqual(wb.brokenTargets(true).map((b) => b.i), [0, 2]);
});

test('job events count only for the job under way, and its translations land as drafts', () => {
  const c = clock(36 ** 3);
  const wb = opened(undefined, { now: c.now, random: () => 0.5 });
  assert.equal(wb.ownsJobEvent({ jobId: 'x' }), false);
  const id = wb.startJob('translate');
  assert.match(id, /^translate-1000-i$/);
  assert.equal(wb.ownsJobEvent({ jobId: id }), true);
  assert.equal(wb.ownsJobEvent({ jobId: 'other' }), false);
  assert.equal(wb.ownsJobEvent(null), false);
  assert.equal(wb.writeDrafts({ 2: '<g id="1">环</g>', nope: 'x' }), 1);
  assert.equal(wb.doc.conf(wb.doc.segments[1]), 'Draft');
  wb.endJob();
  assert.equal(wb.ownsJobEvent({ jobId: id }), false);
});

test('a job\'s progress says it counts repeated segments once, when it does', () => {
  const wb = opened();
  wb.startJob('translate', 14);
  const cases = [
    [{ done: 6, total: 13 }, wb.job, '6 / 13 种原文(共 14 个句段,原文相同的只译一次)'],
    [{ done: 6, total: 13, failed: 1 }, { kind: 'review', segments: 14 }, '6 / 13 组(共 14 个句段,原文和译文都相同的只审一次),失败 1'],
    [{ done: 6, total: 14 }, wb.job, '6 / 14'],
    [{ done: 0, total: 0 }, wb.job, '0 / 0'],
    [{ done: 2, total: 3, currentBatch: 1, totalBatches: 2 }, null, '2 / 3 · 批次 1/2'],
  ];
  for (const [p, job, want] of cases) assert.equal(jobCountsText(p, job), want, JSON.stringify(p));
});

test('a job\'s translations and findings never land in a document opened while it ran', () => {
  const wb = opened();
  const started = wb.doc;
  wb.startJob('translate');
  const later = wb.open('/d/b.sdlxliff', { segments: structuredClone(SEGMENTS) });
  // The document opened meanwhile gets its buttons, but no second job while this one runs.
  assert.deepEqual(['translate', 'review', 'save', 'check'].map((b) => wb.jobHolds(b)), [true, true, false, false]);
  const said = wb.translationDone({ status: 'done', result: { 2: '环' } });
  assert.equal(said.text, '翻译完成:写入 1 条译文(未保存)。');
  assert.equal(later.dirty(), false);
  assert.equal(started.target(started.segments[1]), '环');
  wb.endJob();
  assert.equal(wb.jobHolds('translate'), false);
  wb.startJob('review');
  wb.open('/d/c.sdlxliff', { segments: structuredClone(SEGMENTS) });
  assert.match(wb.reviewDone({ status: 'done', findings: [{ mid: '1', suggestion: 'x' }] }).text, /^审校完成:1 条意见。/);
  assert.deepEqual(wb.reviewFindings, []);
});

test('a job\'s closing word carries a draft that could not be written, and never calls it kept', () => {
  const refusal = '草稿超尺寸上限(6000000 > 5242880 字节),未写';
  const wb = opened();
  const done = wb.translationDone({ status: 'done', result: { 2: '环' } });
  assert.deepEqual(withDraftRefusal(done, null), done);
  const shown = withDraftRefusal(done, refusal);
  assert.equal(shown.kind, 'error');
  assert.ok(shown.text.startsWith(done.text + '\n' + DRAFT_NOT_KEPT), shown.text);
  assert.ok(shown.text.includes(explainError(refusal)), shown.text);
  // Stopped for another document's open: what became of the left one's draft.
  assert.match(leftDraftText('a.sdlxliff', null), /已存入草稿/);
  for (const text of [leftDraftText('a.sdlxliff', refusal), unkeptDraftText('a.sdlxliff', refusal)]) {
    assert.ok(text.includes(explainError(refusal)), text);
    assert.doesNotMatch(text, /已存入草稿|可以恢复/);
  }
});

test('what a finished translation or review says', () => {
  const cases = [
    { r: { status: 'done', result: { 2: '环' } }, want: { text: '翻译完成:写入 1 条译文(未保存)。', kind: 'ok', detail: '' } },
    { r: { status: 'cancelled', result: {}, terminalMessage: 'user' }, want: { text: '翻译已取消:写入 0 条译文(未保存)。', kind: 'info', detail: 'user' } },
    // A text the page cannot explain is shown in its own words, the raw one behind the details.
    { r: { status: 'error', result: {}, errorMessage: 'boom' }, want: {
      text: '翻译出错:写入 0 条译文(未保存)。\n' + explainError('boom'), kind: 'error', detail: explainError('boom') === 'boom' ? '' : 'boom' } },
    { r: { status: 'odd' }, want: { text: '翻译odd:写入 0 条译文(未保存)。', kind: 'error', detail: '' } },
    // Batches that failed in a run that went on: their segments (every member of a group) are named.
    { r: { status: 'done', result: { 2: '环' }, ledger: [
      { outcome: 'success', representativeMid: '2', memberMids: ['2'], translation: '环' },
      { outcome: 'failed', representativeMid: '1', memberMids: ['1', '3'], reason: '模型响应缺少该段译文' }] },
    want: { text: '翻译部分完成:写入 1 条译文(未保存)。另有 2 个句段(#1、#3)未能翻译,未改动:' + explainError('模型响应缺少该段译文'), kind: 'error',
      detail: explainError('模型响应缺少该段译文') === '模型响应缺少该段译文' ? '' : '模型响应缺少该段译文', retry: ['1', '3'] } },
    { r: { status: 'done', result: {}, ledger: [{ outcome: 'failed', representativeMid: '1', memberMids: ['1'] }] },
      want: { text: '翻译失败:写入 0 条译文(未保存)。另有 1 个句段(#1)未能翻译,未改动。', kind: 'error', detail: '', retry: ['1'] } },
    // The batch under way when the translator cancels fails by the cancel: no failure to report,
    // but what is left is said, and can be taken again.
    { r: { status: 'cancelled', result: { 2: '环' }, ledger: [{ outcome: 'failed', representativeMid: '1', memberMids: ['1'], reason: 'request aborted' }] },
      want: { text: '翻译已取消:写入 1 条译文(未保存)。\n1 个句段未完成,未改动。', kind: 'info', detail: '', retry: ['1'] } },
  ];
  for (const c of cases) assert.deepEqual(opened().translationDone(c.r), c.want, c.r.status);
  const wb = opened();
  const said = wb.reviewDone({ status: 'terminated', findings: [{ mid: '1', suggestion: 'x' }, { mid: '2' }] });
  assert.equal(said.kind, 'error');
  assert.match(said.text, /^审校已中止:2 条意见。/);
  assert.deepEqual(wb.reviewFindings.map((f) => [f.kind, f.decision]), [['review', 'pending'], ['review', 'none']]);
});

test('a job the cloud stopped says why, and a review that left batches unread says so', () => {
  // Each terminal code is explained when the cloud sent no message of its own; a Chinese
  // message of the cloud wins, an English one does not reach the translator.
  const stops = [
    [{ terminalCode: 'quota_insufficient' }, /余额不足.*“账户”页/],
    [{ terminalCode: 'session_revoked' }, /重新登录/],
    [{ terminalCode: 'account_banned' }, /停用/],
    [{ terminalCode: 'cloud_suspended' }, /暂停/],
    [{ terminalCode: 'client_update_required' }, /更新/],
    [{ terminalCode: 'bad_server_url' }, /地址/],
    [{ terminalCode: 'quota_insufficient', terminalMessage: '余额不足,请充值' }, /^余额不足,请充值$/],
    [{ terminalCode: 'quota_insufficient', terminalMessage: 'insufficient balance' }, /^云端账户余额不足/],
    [{ terminalCode: 'something_new' }, /something_new/],
  ];
  for (const [r, want] of stops) {
    const t = opened().translationDone({ status: 'terminated', result: {}, ...r });
    assert.equal(t.kind, 'error');
    const [head, why] = t.text.split('\n');
    assert.equal(head, '翻译已中止:写入 0 条译文(未保存)。', JSON.stringify(r));
    assert.match(why || '', want, JSON.stringify(r));
    // The batch the cloud stopped on failed too: the stop alone says why.
    const v = opened().reviewDone({ status: 'terminated', findings: [], warnings: ['批审校失败:cloud[402] QuotaInsufficient'], ...r });
    const lines = v.text.split('\n');
    assert.equal(lines.length, 2, v.text);
    assert.equal(lines[0], '审校已中止:0 条意见。', JSON.stringify(r));
    assert.match(lines[1], want, JSON.stringify(r));
  }
  // A review that ends "done" with a batch failed and a reply fragment unread.
  const wb = opened();
  const said = wb.reviewDone({ status: 'done', findings: [{ mid: '1', suggestion: 'x' }],
    warnings: ['批审校失败:cloud[429] RateLimited', 'JSON 片段解析失败,已忽略:{"mid":'] });
  assert.equal(said.kind, 'error');
  assert.deepEqual(said.text.split('\n'), ['审校部分完成:1 条意见。逐条“采纳”或“拒绝”建议后,用“写入修订”把采纳的建议以修订形式写入文件。',
    '有 1 批未能审校,其中的句段没有意见:' + explainError('cloud[429] RateLimited'), '模型的回答有 1 处未能使用,已忽略(见“详情”)。']);
  assert.equal(said.detail, '批审校失败:cloud[429] RateLimited\nJSON 片段解析失败,已忽略:{"mid":');
  // The batch under way when the translator cancels fails by the cancel: no failure to report,
  // nor one behind the details, where a cloud's call cut short read as a network fault. A batch
  // that failed before the cancel is still named there.
  assert.deepEqual(opened().reviewDone({ status: 'cancelled', findings: [], warnings: ['批审校失败:cloud[0] NetworkError'] }),
    { text: '审校已取消:0 条意见。', kind: 'ok', detail: '' });
  assert.equal(opened().reviewDone({ status: 'cancelled', findings: [],
    warnings: ['批审校失败:cloud[429] RateLimited', 'JSON 片段解析失败,已忽略:{"mid":', '批审校失败:cloud[0] NetworkError'] }).detail,
  '批审校失败:cloud[429] RateLimited\nJSON 片段解析失败,已忽略:{"mid":');
  // A batch answered without any object: its segments are not passed off as reviewed.
  const words = opened().reviewDone({ status: 'done', findings: [], warnings: ['二审输出中未找到任何 JSON 对象,已忽略', '发现的 mid=x 不在送审段中,已忽略'] });
  assert.equal(words.kind, 'error');
  assert.deepEqual(words.text.split('\n'), ['审校部分完成:0 条意见。',
    '有 1 批的回答不是所要求的格式(其中没有可读的意见),这些批的句段可能未审校。需要时请重新审校,或换用其他模型。',
    '模型的回答有 1 处未能使用,已忽略(见“详情”)。']);
  // With nothing found, there is nothing to accept or reject.
  assert.deepEqual(opened().reviewDone({ status: 'done', findings: [], warnings: [] }), { text: '审校完成:0 条意见。', kind: 'ok', detail: '' });
});

test('a translation that came back empty or with broken tags is not written: it is named, said why, and offered again', () => {
  const wb = new WorkbenchModel(new TableBridge({}));
  wb.open('/d/t.sdlxliff', { segments: [
    { mid: '1', conf: 'Translated', src: 'gear', plain: 'gear', tgt: '齿轮', tgt_plain: '齿轮' },
    { mid: '2', conf: null, src: 'On the <g id="4">Tools</g> menu', plain: 'On the Tools menu', tgt: '', tgt_plain: '' },
    { mid: '3', conf: null, src: 'shaft', plain: 'shaft', tgt: '', tgt_plain: '' },
    { mid: '4', conf: null, src: ' ', plain: ' ', tgt: '', tgt_plain: '' },
    { mid: '5', conf: null, src: 'the <x id="7"/> key', plain: 'the  key', tgt: '', tgt_plain: '' },
    { mid: '6', conf: null, src: 'the <x id="8"/> pin', plain: 'the  pin', tgt: '', tgt_plain: '' },
  ], sourceLanguage: 'en-US', targetLanguage: 'zh-CN' });
  const segs = wb.doc.segments.slice(0, 4);
  wb.startJob('translate', segs.length);
  // As each batch arrives: the usable ones are written, the others left as they were. A tag the
  // source lacks is refused; one the translation leaves out is written (the checks name it).
  const refused = [];
  const results = { 1: '  ', 2: '在<g id="4">工具菜单', 3: '轴', 4: '', 5: '<x id="9"/> 键', 6: '销' };
  assert.equal(wb.writeDrafts(results, refused), 3);
  assert.deepEqual(refused.map((x) => [x.mid, x.reason]), [['1', '模型返回的译文为空'],
    ['2', '模型返回的译文标签不成对(写入后文件将无法保存),请重试或手动翻译'], ['5', '模型返回的译文含有原文中没有的标签,请重试或手动翻译']]);
  assert.deepEqual(wb.doc.segments.map((x) => wb.doc.target(x)), ['齿轮', '', '轴', '', '', '销']);
  delete results[5];
  delete results[6];
  // A blank source may well have a blank translation.
  assert.equal(wb.doc.conf(segs[3]), 'Draft');
  const said = wb.translationDone({ status: 'done', result: results, ledger: [
    { outcome: 'success', representativeMid: '1', memberMids: ['1'], translation: '  ' },
    { outcome: 'success', representativeMid: '2', memberMids: ['2'], translation: results[2] },
    { outcome: 'success', representativeMid: '3', memberMids: ['3'], translation: '轴' }] }, segs);
  assert.equal(said.kind, 'error');
  assert.match(said.text, /^翻译部分完成:写入 2 条译文\(未保存\)。另有 2 个句段\(#1、#2\)未能翻译,未改动:模型返回的译文为空;模型返回的译文标签不成对/);
  assert.deepEqual(said.retry, ['1', '2']);
  assert.deepEqual(segs.map((x) => wb.doc.target(x)), ['齿轮', '', '轴', '']);
  // With a failed batch besides, both causes are said.
  const both = wb.translationDone({ status: 'done', result: { 1: '' }, ledger: [
    { outcome: 'failed', representativeMid: '3', memberMids: ['3'], reason: '模型响应缺少该段译文' }] }, segs);
  assert.match(both.text, /另有 2 个句段\(#1、#3\)未能翻译,未改动:模型响应缺少该段译文;模型返回的译文为空$/);
  assert.deepEqual(both.retry.sort(), ['1', '3']);
  wb.endJob();
});

test('a segment the translator changes while the job runs keeps the translator\'s text, and the end says so', () => {
  const wb = new WorkbenchModel(new TableBridge({}));
  wb.open('/d/e.sdlxliff', { segments: structuredClone(REPEATS), sourceLanguage: 'en-US', targetLanguage: 'zh-CN' });
  const segs = wb.doc.segments.slice(0, 3);
  wb.startJob('translate', segs);
  assert.equal(wb.job.segments, 3);
  // The first batch arrives; then the translator retypes one of its segments and writes another
  // that the job has not reached yet.
  assert.equal(wb.writeDrafts({ 1: '齿轮', 3: '齿轮' }), 2);
  wb.doc.setTarget('1', '我的齿轮', 'Translated');
  wb.doc.setTarget('2', '我的轴', 'Translated');
  assert.equal(wb.writeDrafts({ 2: '轴' }), 0);
  const said = wb.translationDone({ status: 'done', result: { 1: '齿轮', 2: '轴', 3: '齿轮' } }, segs);
  assert.deepEqual(segs.map((x) => wb.doc.target(x)), ['我的齿轮', '我的轴', '齿轮']);
  assert.equal(said.text, '翻译完成:写入 1 条译文(未保存)。\n2 个句段(#1、#2)在翻译期间已被改动,保留了你的译文。');
  assert.equal(said.retry, undefined);
  wb.endJob();
  // Without the segments, a job writes as before.
  wb.startJob('translate', 1);
  assert.equal(wb.writeDrafts({ 1: '齿轮' }), 1);
  wb.endJob();
});

// Segments of one source (after trimming) are one unit of the job, named by its first mid.
const REPEATS = [
  { mid: '1', conf: null, src: 'gear', plain: 'gear', tgt: '', tgt_plain: '' },
  { mid: '2', conf: null, src: 'shaft', plain: 'shaft', tgt: '', tgt_plain: '' },
  { mid: '3', conf: null, src: ' gear\u00a0', plain: ' gear\u00a0', tgt: '', tgt_plain: '' },
  { mid: '4', conf: null, src: 'hub', plain: 'hub', tgt: '', tgt_plain: '' },
  { mid: '5', conf: null, src: 'hub', plain: 'hub', tgt: '', tgt_plain: '' },
  { mid: '6', conf: null, src: 'bolt', plain: 'bolt', tgt: '', tgt_plain: '' },
  { mid: '7', locked: true, conf: null, src: 'nut', plain: 'nut', tgt: '', tgt_plain: '' },
];

test('a translation answered in part offers exactly its unfinished segments again, repeats and all', () => {
  const wb = new WorkbenchModel(new TableBridge({}));
  wb.open('/d/r.sdlxliff', { segments: structuredClone(REPEATS), sourceLanguage: 'en-US', targetLanguage: 'zh-CN' });
  const segs = wb.doc.segments.slice(0, 6);
  const cases = [
    // A batch failed in a run that went on: its unit's members, nothing else.
    { r: { status: 'done', result: { 2: '轴', 4: '毂', 5: '毂', 6: '螺栓' }, ledger: [{ outcome: 'failed', representativeMid: '1', memberMids: ['1', '3'], reason: 'x' }] },
      retry: ['1', '3'], line: /^翻译部分完成:写入 4 条译文\(未保存\)。另有 2 个句段\(#1、#3\)未能翻译,未改动/ },
    // A stop after the first batch: the units never reached bring their repeats (a source that
    // differs only by white space at its ends, "\u00a0" too, is the same unit).
    { r: { status: 'terminated', terminalCode: 'quota_insufficient', result: { 2: '轴' }, unprocessedRepresentativeMids: ['1', '4', '6'],
      ledger: [{ outcome: 'success', representativeMid: '2', memberMids: ['2'] }] },
      retry: ['1', '3', '4', '5', '6'], line: /\n5 个句段\(3 种原文,原文相同的只译一次\)未完成,未改动。/ },
    // A cancel: the failed batch under way and the rest.
    { r: { status: 'cancelled', result: {}, unprocessedRepresentativeMids: ['6'], ledger: [{ outcome: 'failed', representativeMid: '4', memberMids: ['4', '5'] }] },
      retry: ['4', '5', '6'], line: /^翻译已取消:写入 0 条译文\(未保存\)。\n3 个句段\(2 种原文,原文相同的只译一次\)未完成,未改动。$/ },
    // Every batch failed: the job's own count is of sources ("全部 4 段"), the page's of segments,
    // and the two are said together.
    { r: { status: 'error', errorMessage: '全部 4 段翻译失败:agent stdout closed before response', result: {},
      ledger: [['1', '3'], ['2'], ['4', '5'], ['6']].map((m) => ({ outcome: 'failed', representativeMid: m[0], memberMids: m })) },
      retry: ['1', '3', '2', '4', '5', '6'], line: /\n6 个句段\(4 种原文,原文相同的只译一次\)未完成,未改动。/ },
    { r: { status: 'done', result: { 1: 'a' } }, retry: undefined, line: /^翻译完成:写入 1 条译文\(未保存\)。$/ },
  ];
  for (const c of cases) {
    const said = wb.translationDone(c.r, segs);
    assert.deepEqual(said.retry, c.retry, c.r.status);
    assert.match(said.text, c.line, c.r.status);
  }
  // The retry takes those segments of the open document, locked ones never, and asks before it
  // replaces a confirmed translation as a scope does.
  wb.doc.setTarget('5', '毂', 'Translated');
  assert.deepEqual(wb.retryTargets(['1', '3', '5', '7', 'gone']).segs.map((s) => s.mid), ['1', '3', '5']);
  assert.equal(wb.retryTargets(['1', '3', '5']).confirmed, 1);
  assert.match(wb.retryTargets(['7', 'gone']).refusal, /^没有可重试的句段/);
  // A segment the translator wrote after the run is not taken again: the retry's draft would
  // replace the translator's text.
  const snapshot = wb.retrySnapshot(['1', '3', '5']);
  wb.doc.setTarget('3', '齿轮', 'Draft');
  const again = wb.retryTargets(['1', '3', '5'], snapshot);
  assert.deepEqual([again.segs.map((s) => s.mid), again.changed], [['1', '5'], 1]);
  wb.doc.setTarget('1', '齿轮', 'Draft');
  wb.doc.setTarget('5', '毂', 'Draft');
  assert.equal(wb.retryTargets(['1', '3', '5'], snapshot).refusal, '没有可重试的句段:3 个已在此后改动过,未重试。');
});

test('a translation quotes the file\'s confirmed translations as style references, unless turned off', () => {
  const wb = opened();
  const c = { engine: { kind: 'cloud' }, batchSize: 10, assets: { terms: [] }, rules: 'R', s: { ui: {} }, styleEnabled: true };
  // Mid 1 is confirmed (Translated), mid 3 signed off and locked: both the file's authority. The
  // segment being translated is no reference of itself.
  wb.doc.setTarget('2', '锁<g id="1">环</g>', 'Translated');
  let args = wb.translateArgs('j', [wb.doc.segments[0]], c);
  assert.deepEqual(args.styleRefs, [{ mid: '2', srcPlain: 'locking ring', tgtPlain: '锁环' }, { mid: '3', srcPlain: 'spring', tgtPlain: '弹簧' }]);
  assert.deepEqual([args.styleEnabled, args.styleRefsTruncated, args.styleRefsTotal, args.styleRefsTaggedSkipped], [true, false, 2, false]);
  assert.equal(args.rules, 'R');
  // A draft is no confirmed translation.
  wb.doc.setTarget('2', '锁环', 'Draft');
  assert.deepEqual(wb.translateArgs('j', [wb.doc.segments[0]], c).styleRefs.map((r) => r.mid), ['3']);
  args = wb.translateArgs('j', [wb.doc.segments[0]], { ...c, styleEnabled: false });
  assert.deepEqual([args.styleRefs, args.styleEnabled, args.styleRefsTotal], [[], false, 0]);
  // A list past the cap is cut and says so.
  const many = Array.from({ length: STYLE_REFS_MAX + 2 }, (_, n) => ({ mid: String(n + 1), conf: 'Translated', src: `s${n}`, plain: `s${n}`, tgt: `t${n}`, tgt_plain: `t${n}` }));
  const big = new WorkbenchModel(new TableBridge({}));
  big.open('/d/big.sdlxliff', { segments: many });
  const cut = big.styleRefs(new Set(['1']));
  assert.deepEqual([cut.styleRefs.length, cut.styleRefsTotal, cut.styleRefsTruncated], [STYLE_REFS_MAX, STYLE_REFS_MAX + 1, true]);
  // The preview carries the same references and the texts the jobs send.
  const p = wb.previewInput('translate', wb.doc.segments[1], { ...c, s: { ui: { translateInstructions: 'T', reviewInstructions: 'V' } } });
  assert.deepEqual([p.mode, p.seg.plain, p.styleEnabled, p.styleRefs.map((r) => r.mid), p.rules, p.translateInstructions, p.reviewInstructions],
    ['translate', 'locking ring', true, ['1', '3'], 'R', 'T', 'V']);
  assert.deepEqual(wb.previewInput('review', wb.doc.segments[0], c).styleRefs, []);
});

test('what a translation reports of its style references is said in words', () => {
  const r = { status: 'done', result: { 2: '环' }, styleWarnings: ['自定义翻译指令的标点规则可能与本文件已确认译文惯例(全角)冲突,已以自定义指令为准'],
    styleDivergences: [{ termSource: 'spring', termbaseTarget: '弹簧', lockedMids: ['3', '9'] }],
    styleRefMeta: { truncated: true, totalRefs: 2500, usedRefs: 2000, taggedSkipped: false, punctConflict: null } };
  assert.deepEqual(opened().translationDone(r).text.split('\n'), [
    '翻译完成:写入 1 条译文(未保存)。',
    '风格参考:自定义翻译指令的标点规则可能与本文件已确认译文惯例(全角)冲突,已以自定义指令为准',
    '作为风格参考的已确认译文有 1 个术语未用术语库的译法:“spring”术语库译为“弹簧”(mid 3、9)。请核对这些已确认译文。',
    '风格参考只取了本文件 2000 条已确认译文(共 2500 条)。',
  ]);
  assert.deepEqual(styleNotes({ styleRefMeta: { truncated: false, totalRefs: 3, usedRefs: 3 } }), []);
});

test('a prompt library applied asks before replacing other text, and the current texts make a new one', () => {
  const lib = { name: '专利', translateInstructions: 'T1', reviewInstructions: 'V1', rules: 'R1' };
  const cases = [
    [{}, false],
    [{ translateInstructions: '  ', rulesText: '' }, false],
    [{ translateInstructions: 'T1', reviewInstructions: 'V1', rulesText: 'R1' }, false],
    [{ rulesText: 'mine' }, true],
    [{ reviewInstructions: 'other' }, true],
  ];
  for (const [u, asks] of cases) assert.equal(promptlibReplaces(u, lib), asks, JSON.stringify(u));
  const u = { translateInstructions: 'old', engine: { kind: 'cloud' } };
  applyPromptlib(u, lib, 'pl-1');
  assert.deepEqual(u, { translateInstructions: 'T1', reviewInstructions: 'V1', rulesText: 'R1', promptlib: 'pl-1', engine: { kind: 'cloud' } });
  // The rules a job sends are the library's.
  const wb = opened();
  const args = wb.translateArgs('j', [wb.doc.segments[1]], { engine: null, batchSize: 1, assets: { terms: [] }, rules: u.rulesText, s: { ui: u } });
  assert.deepEqual([args.translateInstructions, args.rules], ['T1', 'R1']);
  assert.deepEqual(promptlibOf({ translateInstructions: 'a', rulesText: 'c' }, '新库'),
    { schemaVersion: 1, revision: 0, name: '新库', description: '', translateInstructions: 'a', reviewInstructions: '', rules: 'c' });
});

test('a job needs an engine the release channel allows and segments in its scope', () => {
  const wb = opened();
  wb.channel = 'cloud-only-beta';
  assert.equal(wb.engineRefusal(null, '翻译'), '请先在“模型与密钥”中选择翻译引擎。');
  assert.match(wb.engineRefusal({ kind: 'api' }, '审校'), /^所选引擎在当前渠道(.+)不可用:.+。请在“模型与密钥”中改选。$/);
  assert.equal(wb.engineRefusal({ kind: 'cloud' }, '翻译'), '');
  assert.deepEqual(wb.translateTargets('untranslated', -1).segs.map((s) => s.mid), ['2']);
  assert.equal(wb.translateTargets('selection', 2).refusal, '范围“当前句段”中没有可翻译的句段(锁定的句段不翻译)。');
  assert.equal(wb.translateTargets('whatever', 0).refusal, '范围“whatever”中没有可翻译的句段(锁定的句段不翻译)。');
  // A review takes translated segments only, and "untranslated" means every one.
  assert.deepEqual(wb.reviewTargets('untranslated', -1).map((s) => s.mid), ['1']);
  const args = wb.translateArgs('j', wb.translateTargets('all', -1).segs, {
    engine: { kind: 'cloud' }, batchSize: 10, assets: { terms: [] }, rules: '', s: { ui: { translateInstructions: 'be brief' } },
  });
  assert.deepEqual(args.segs.map((s) => s.plain), ['fastening device', 'locking ring']);
  assert.equal(args.tmQuery.sourceFiles, null);
  assert.equal(args.translateInstructions, 'be brief');
});

test('the document line, the section line and the recent list', () => {
  assert.deepEqual(countsText({ total: 3, words: 9, translated: 2, wordsTranslated: 5, confirmed: 1, locked: 1, edited: 0, withFindings: 2 }), {
    pct: 66, text: '3 句段 · 9 字词 · 有译文 2(5 字词)· 已确认 1 · 锁定 1 · 有问题 2',
  });
  // The grid names each row by its level: no count may borrow a level's name for something else.
  const line = countsText({ total: 3, words: 9, translated: 2, wordsTranslated: 5, confirmed: 1, locked: 1, edited: 1, withFindings: 1 }).text;
  for (const label of Object.values(CONF_LABELS)) assert.ok(!line.includes(label), `${label} in ${line}`);
  assert.equal(countsText({ total: 0, translated: 0 }).pct, 0);
  const sections = [
    [{ available: false, claimsCount: 3 }, ''],
    [{ available: true, hasTitleEvidence: false, claimsCount: 0 }, ''],
    [{ available: true, hasTitleEvidence: true, claimsCount: 0, specCount: 4 }, '章节:权利要求 0 · 说明书 4'],
    [{ available: true, claimsCount: 2, specCount: 1, anomalyCodes: ['X'] }, '章节:权利要求 2 · 说明书 1 · 需核对'],
  ];
  for (const [r, text] of sections) assert.equal(sectionsText(r), text, JSON.stringify(r));
  const many = Array.from({ length: RECENT_MAX + 3 }, (_, n) => `/d/${n}`);
  assert.deepEqual(recentAfterOpen(many, '/d/5').slice(0, 3), ['/d/5', '/d/0', '/d/1']);
  assert.equal(recentAfterOpen(many, '/d/new').length, RECENT_MAX);
  assert.deepEqual(recentAfterOpen(undefined, '/d/a'), ['/d/a']);
});

// The settings file as load_term_settings answers it for a document that has none.
const NO_FILE = { fingerprint: '', legacyMigrated: false, libMigrated: false, libraries: [], overrides: {}, ruleLibraries: [], ruleLibMigrated: false, promptLibMigrated: false };

test('a document uses its own libraries, prompt library and memory where its settings file names them, and the global choices elsewhere', () => {
  const u = { termbases: ['tb-g'], rulelibs: ['rl-g'], promptlib: 'pl-g' };
  const cases = [
    ['no side file', null, { termbases: ['tb-g'], rulelibs: ['rl-g'], promptlib: null, tmEnabled: true, tmSourceFiles: null }],
    ['the default file', NO_FILE, { termbases: ['tb-g'], rulelibs: ['rl-g'], promptlib: null, tmEnabled: true, tmSourceFiles: null }],
    ['its own termbase only', { ...NO_FILE, libraries: ['tb-1'] }, { termbases: ['tb-1'], rulelibs: ['rl-g'], promptlib: null, tmEnabled: true, tmSourceFiles: null }],
    ['its own rule libraries and prompt library', { ...NO_FILE, ruleLibraries: ['rl-1', 'rl-2'], promptTemplateId: 'pl-1' },
      { termbases: ['tb-g'], rulelibs: ['rl-1', 'rl-2'], promptlib: 'pl-1', tmEnabled: true, tmSourceFiles: null }],
    ['memory off: its sources do not matter', { ...NO_FILE, tmEnabled: false, tmSourceFiles: ['a.tmx'] }, { termbases: ['tb-g'], rulelibs: ['rl-g'], promptlib: null, tmEnabled: false, tmSourceFiles: null }],
    ['memory from two sources', { ...NO_FILE, tmSourceFiles: ['a.tmx', 'b.tmx'] }, { termbases: ['tb-g'], rulelibs: ['rl-g'], promptlib: null, tmEnabled: true, tmSourceFiles: ['a.tmx', 'b.tmx'] }],
    // A list the file holds empty is a choice of no source, which is not "every source".
    ['an empty list of sources', { ...NO_FILE, tmEnabled: true, tmSourceFiles: [] }, { termbases: ['tb-g'], rulelibs: ['rl-g'], promptlib: null, tmEnabled: true, tmSourceFiles: [] }],
    ['an empty prompt library id', { ...NO_FILE, promptTemplateId: '' }, { termbases: ['tb-g'], rulelibs: ['rl-g'], promptlib: null, tmEnabled: true, tmSourceFiles: null }],
  ];
  for (const [name, ts, want] of cases) {
    const c = docChoice(u, ts);
    assert.deepEqual({ termbases: c.termbases, rulelibs: c.rulelibs, promptlib: c.promptlib, tmEnabled: c.tmEnabled, tmSourceFiles: c.tmSourceFiles }, want, name);
  }
  assert.deepEqual(docChoice({}, null).termbases, []);
  assert.deepEqual(docChoice(u, { ...NO_FILE, libraries: ['tb-1'], tmEnabled: false }).own, { termbases: true, rulelibs: false, promptlib: false, tm: true });
  assert.equal(ownChoiceText(docChoice(u, { ...NO_FILE, libraries: ['tb-1'], tmEnabled: false }), null), '本文件自选:术语库、记忆库');
  assert.equal(ownChoiceText(docChoice(u, NO_FILE), { consistency: 'recommended' }), '本文件自选:一致性检查');
  assert.equal(ownChoiceText(docChoice(u, NO_FILE), null), '');

  // The jobs' memory lookup follows the document's choice.
  assert.deepEqual(tmQueryOf(docChoice(u, null)), { enabled: true, threshold: 0.75, topK: 3, sourceFiles: null });
  assert.deepEqual(tmQueryOf(docChoice(u, { tmEnabled: false })), { enabled: false, threshold: 0.75, topK: 3, sourceFiles: null });
  const wb = opened();
  const args = wb.translateArgs('j', [wb.doc.segments[1]], { engine: null, batchSize: 1, assets: { terms: [] }, rules: '', s: { ui: {} },
    choice: docChoice(u, { tmSourceFiles: ['a.tmx'] }) });
  assert.deepEqual(args.tmQuery, { enabled: true, threshold: 0.75, topK: 3, sourceFiles: ['a.tmx'] });

  // The document's prompt library's texts stand in for the global ones, which stay as they are.
  const g = { translateInstructions: 'global', rulesText: 'g-rules', engine: { kind: 'cloud' } };
  const own = withPromptlib(g, { translateInstructions: 'own', reviewInstructions: 'own review', rules: 'own rules' }, 'pl-1');
  assert.deepEqual(own, { translateInstructions: 'own', reviewInstructions: 'own review', rulesText: 'own rules', promptlib: 'pl-1', engine: { kind: 'cloud' } });
  assert.equal(g.translateInstructions, 'global');
});

test('a term\'s own setting in the document decides its severity and section; other terms keep the termbase\'s', () => {
  const terms = [
    { source: 'device', target: '装置', enforce: false, scope: '' },
    { source: 'ring', target: '环', enforce: true, scope: 'claims' },
    { source: 'bolt', target: '螺栓', enforce: true, scope: '' },
  ];
  const overrides = { device: { enforce: true, scope: 'claims' }, ring: { enforce: false, scope: '' }, bolt: { enforce: false, scope: 'all' }, absent: { enforce: true, scope: '' } };
  assert.deepEqual(withTermOverrides(terms, overrides), [
    { source: 'device', target: '装置', enforce: true, scope: 'claims' },
    { source: 'ring', target: '环', enforce: false, scope: '' },
    { source: 'bolt', target: '螺栓', enforce: false, scope: '' },
  ]);
  assert.equal(withTermOverrides(terms, {}), terms);
  // A key of the object's own prototype is no setting.
  assert.deepEqual(withTermOverrides([{ source: 'constructor', target: 'x', enforce: true, scope: DESCRIPTION }], { device: { enforce: false, scope: '' } }),
    [{ source: 'constructor', target: 'x', enforce: true, scope: DESCRIPTION }]);
  // Set and taken back from the side panel, the map as a whole (the patch replaces it).
  const set = overridesWith({ ring: { enforce: true, scope: '' } }, 'device', { enforce: true, scope: DESCRIPTION });
  assert.deepEqual(set, { ring: { enforce: true, scope: '' }, device: { enforce: true, scope: DESCRIPTION } });
  assert.deepEqual(overridesWith(set, 'ring', null), { device: { enforce: true, scope: DESCRIPTION } });
});

test('the settings panel writes one patch of what the translator changed, and "跟随全局" clears the member', () => {
  const stored = { ...NO_FILE, libraries: ['tb-1'], tmEnabled: false, execPolicy: { consistency: 'recommended' }, overrides: { a: { enforce: true, scope: '' } } };
  const form = () => settingsForm(stored);
  assert.deepEqual(form(), { libraries: ['tb-1'], ruleLibraries: [], promptTemplateId: null, tm: 'off', tmSourceFiles: null,
    policy: { kind: 'recommended', enabled: true, minVariantsToFlag: 2, ignoreSourceShorterThan: 3 } });
  const cases = [
    ['nothing changed', (f) => f, {}],
    ['a rule library chosen', (f) => ({ ...f, ruleLibraries: ['rl-1'] }), { ruleLibraries: ['rl-1'], fingerprint: '12:34' }],
    ['the termbases back to the global choice', (f) => ({ ...f, libraries: [] }), { libraries: [], fingerprint: '12:34' }],
    ['a prompt library chosen', (f) => ({ ...f, promptTemplateId: 'pl-1' }), { promptTemplateId: 'pl-1', fingerprint: '12:34' }],
    ['memory back to the global choice', (f) => ({ ...f, tm: 'unset' }), { tmEnabled: null, fingerprint: '12:34' }],
    ['memory on from one source', (f) => ({ ...f, tm: 'on', tmSourceFiles: ['a.tmx'] }), { tmEnabled: true, tmSourceFiles: ['a.tmx'], fingerprint: '12:34' }],
    // Sources ticked while the memory stays off are not the document's choice.
    ['sources ticked with the memory off', (f) => ({ ...f, tmSourceFiles: ['a.tmx'] }), {}],
    ['the policy back to the libraries', (f) => ({ ...f, policy: { kind: 'unset' } }), { execPolicy: null, fingerprint: '12:34' }],
    ['the check turned off', (f) => ({ ...f, policy: { kind: 'off', minVariantsToFlag: '2', ignoreSourceShorterThan: '3' } }),
      { execPolicy: { consistency: { enabled: false, minVariantsToFlag: 2, ignoreSourceShorterThan: 3 } }, fingerprint: '12:34' }],
    ['own numbers, one of them not a whole number', (f) => ({ ...f, policy: { kind: 'custom', minVariantsToFlag: '3', ignoreSourceShorterThan: 'x' } }),
      { execPolicy: { consistency: { enabled: true, minVariantsToFlag: 3, ignoreSourceShorterThan: 3 } }, fingerprint: '12:34' }],
  ];
  for (const [name, change, want] of cases) assert.deepEqual(settingsPatch(stored, change(form()), '12:34'), want, name);
  // The overrides and the migration flags are never part of the panel's patch: the side panel
  // writes the overrides, and the flags keep their stored values.
  for (const [, change] of cases) {
    const p = settingsPatch(stored, change(form()), '12:34');
    for (const k of ['overrides', 'legacyMigrated', 'libMigrated', 'ruleLibMigrated', 'promptLibMigrated', 'tmContributionEnabled']) assert.ok(!(k in p), k);
  }
  // A document without a side file: a source chosen with the memory following the global choice.
  assert.deepEqual(settingsPatch(NO_FILE, { ...settingsForm(NO_FILE), tmSourceFiles: ['a.tmx', 'b.tmx'] }, ''), { tmSourceFiles: ['a.tmx', 'b.tmx'] });
  // The policy forms read back what they wrote.
  for (const kind of ['unset', 'recommended', 'off', 'custom']) {
    const p = { kind, minVariantsToFlag: 4, ignoreSourceShorterThan: 1 };
    assert.equal(policyForm(policyOfForm(p)).kind, kind, kind);
  }
});

test('the match panel asks the memory only when the document uses it, and shows only its chosen sources, each asked on its own', async () => {
  const items = [{ id: 1, srcRaw: 'locking ring', tgt: '锁环', sourceFile: 'a.tmx' }, { id: 2, srcRaw: 'locking ring', tgt: '锁圈', sourceFile: 'b.tmx' },
    { id: 3, srcRaw: 'locking ring', tgt: '锁箍', sourceFile: 'c.tmx' }];
  // The memory as tm_list_pairs answers: a source's own pairs, at most `limit` of them.
  const listing = (all) => (a) => ({ items: all.filter((p) => a.sourceFile === null || p.sourceFile === a.sourceFile).slice(0, a.limit) });
  const cases = [
    ['every source', null, [null], ['锁环', '锁圈', '锁箍']],
    ['one source: asked of it', ['b.tmx'], ['b.tmx'], ['锁圈']],
    ['two sources: asked of each', ['a.tmx', 'c.tmx'], ['a.tmx', 'c.tmx'], ['锁环', '锁箍']],
  ];
  for (const [name, sources, asked, want] of cases) {
    const bridge = new TableBridge({ tm_list_pairs: listing(items) });
    const wb = opened(bridge, { sleep: async () => {} });
    const seg = wb.doc.segments[1];
    const got = await wb.memoryMatches(seg, wb.sideTicket(1), () => true, docChoice({}, { tmSourceFiles: sources }));
    assert.deepEqual(got.map((x) => x.pair.tgt).sort(), [...want].sort(), name);
    assert.deepEqual(bridge.calls.map((c) => c.args.sourceFile), asked, name);
  }
  // A source with many pairs of the text does not crowd another chosen source out of the panel,
  // and a pair of both sources comes once.
  const crowd = [...Array.from({ length: 60 }, (_, i) => ({ id: 100 + i, srcRaw: `locking ring ${i}`, tgt: `锁环${i}`, sourceFile: 'a.tmx' })),
    { id: 9, srcRaw: 'locking ring', tgt: '锁扣', sourceFile: 'c.tmx' }, { id: 100, srcRaw: 'locking ring 0', tgt: '锁环0', sourceFile: 'c.tmx' }];
  const wb = opened(new TableBridge({ tm_list_pairs: listing(crowd) }), { sleep: async () => {} });
  const got = await wb.memoryMatches(wb.doc.segments[1], wb.sideTicket(1), () => true, docChoice({}, { tmSourceFiles: ['a.tmx', 'c.tmx'] }));
  assert.equal(got[0].pair.tgt, '锁扣');
  assert.equal(got.filter((x) => x.pair.id === 100).length, got.some((x) => x.pair.id === 100) ? 1 : 0);
  for (const [name, ts] of [['memory off', { tmEnabled: false }], ['no source chosen', { tmSourceFiles: [] }]]) {
    const bridge = new TableBridge({ tm_list_pairs: { items } });
    const wb = opened(bridge, { sleep: async () => {} });
    const got = await wb.memoryMatches(wb.doc.segments[1], wb.sideTicket(1), () => true, docChoice({}, ts));
    assert.ok(!got || !got.length, name);
    assert.equal(bridge.calls.length, 0, name);
  }
});

test('the prompt preview carries the memory block the translation job builds: its hits, order, labels and header', async () => {
  // The job's own case (its reference block over these pairs, threshold 0.6, five hits): the
  // page's road gives the same text.
  const pairs = [
    { id: 1, srcRaw: 'abcdefgh', tgt: 'exact old', lastSeenSeq: 1 },
    { id: 2, srcRaw: 'abcdefgx', tgt: 'fuzzy new', lastSeenSeq: 9 },
    { id: 3, srcRaw: 'xyz', tgt: 'exact second', lastSeenSeq: 2 },
    { id: 4, srcRaw: 'xyw', tgt: 'fuzzy low', lastSeenSeq: 5 },
  ];
  const q = { threshold: 0.6, topK: 5 };
  assert.equal(memoryBlock([{ mid: '7', hits: memoryLookup('xyz', pairs, q) }, { mid: '8', hits: memoryLookup('abcdefgh', pairs, q) }]),
    TM_BLOCK_HEADER + '\n[mid 7] 精确: xyz \u2192 exact second\n[mid 8] 精确: abcdefgh \u2192 exact old' +
    '\n[mid 8] 相似88%: abcdefgx \u2192 fuzzy new\n[mid 7] 相似67%: xyw \u2192 fuzzy low');
  assert.equal([...TM_BLOCK_HEADER].length, 38);
  // The lookup's edge cases as the job has them.
  const lookups = [
    ['white space only finds nothing', '  \u3000 ', pairs, q, []],
    ['a source that differs in white space only is exact', ' xyz\u00a0', pairs, q, ['精确 exact second', '相似67% fuzzy low']],
    ['no room beside the exact hit', 'xyz', pairs, { threshold: 0.6, topK: 1 }, ['精确 exact second']],
    ['the exact hit stays with no room at all', 'xyz', pairs, { threshold: 0.6, topK: 0 }, ['精确 exact second']],
    ['the latest of two exact sources; the other is 100% similar', 'ab', [{ id: 1, srcRaw: 'ab', tgt: 'A', lastSeenSeq: 3 }, { id: 2, srcRaw: 'a  b', tgt: 'B', lastSeenSeq: 1 }, { id: 3, srcRaw: 'ab', tgt: 'C', lastSeenSeq: 2 }],
      { threshold: 0.9, topK: 3 }, ['精确 A', '相似100% C']],
    ['a fuzzy pair with the exact target is no hit', 'abcd', [{ id: 1, srcRaw: 'abcd', tgt: 'T', lastSeenSeq: 1 }, { id: 2, srcRaw: 'abce', tgt: 'T', lastSeenSeq: 2 }],
      { threshold: 0.5, topK: 3 }, ['精确 T']],
    ['halves round away from zero', 'abcdefgh', [{ id: 1, srcRaw: 'abcdefgx', tgt: 'x', lastSeenSeq: 1 }, { id: 2, srcRaw: 'abcdeXYZ', tgt: 'y', lastSeenSeq: 1 }],
      { threshold: 0.6, topK: 3 }, ['相似88% x', '相似63% y']],
    ['below the threshold', 'abcdefgh', [{ id: 1, srcRaw: 'abcdeXYZ', tgt: 'y', lastSeenSeq: 1 }], { threshold: 0.75, topK: 3 }, []],
  ];
  for (const [name, plain, ps, query, want] of lookups) {
    assert.deepEqual(memoryLookup(plain, ps, query).map((h) => `${memoryLabel(h)} ${h.tgt}`), want, name);
  }
  // The ratio is the longest-blocks-first one, not a count of shared characters.
  assert.equal(diffRatio([...'abxcd'], [...'abcd']), 8 / 9);
  assert.equal(diffRatio([...'ab'], [...'ba']), 0.5);
  assert.equal(quickRatio([...'ab'], [...'ba']), 1);
  // The budget: the first line that does not fit ends the block.
  const long = (n) => ({ srcRaw: 'x', tgt: 'y'.repeat(n), score: 0.9, lastSeenSeq: 1, exact: false });
  const block = memoryBlock([{ mid: '1', hits: [long(7900), long(100), long(1)] }]);
  assert.equal(block.split('\n').length, 2);
  assert.ok([...block].length < TM_BLOCK_BUDGET);
  // Over the bridge: the document's memory choice as the job's query, each chosen source asked,
  // the block in the translation's preview only.
  const bridge = new TableBridge({ tm_list_pairs: (a) => ({ items: a.sourceFile === 'b.tmx' ? [{ id: 5, srcRaw: 'locking  ring', tgt: '锁环', lastSeenSeq: 4, sourceFile: 'b.tmx' }] : [] }) });
  const wb = opened(bridge);
  const seg = wb.doc.segments[1];
  const tm = await wb.previewMemoryBlock(seg, docChoice({}, { tmEnabled: true, tmSourceFiles: ['a.tmx', 'b.tmx'] }));
  assert.equal(tm, TM_BLOCK_HEADER + '\n[mid 2] 精确: locking  ring \u2192 锁环');
  assert.deepEqual(bridge.calls.map((c) => [c.args.sourceFile, c.args.sortBy]), [['a.tmx', 'lastSeenSeq'], ['b.tmx', 'lastSeenSeq']]);
  const c = { s: { ui: {} }, assets: { terms: [] }, rules: '', styleEnabled: false };
  assert.deepEqual([wb.previewInput('translate', seg, c, tm).tmBlock, wb.previewInput('translate', seg, c, tm).tmEnabled], [tm, true]);
  assert.deepEqual([wb.previewInput('review', seg, c, tm).tmBlock, wb.previewInput('review', seg, c, tm).tmEnabled], ['', false]);
  assert.equal(wb.previewInput('translate', seg, c).tmEnabled, false);
  assert.equal(await wb.previewMemoryBlock(seg, docChoice({}, { tmEnabled: false })), '');
  assert.equal(await wb.previewMemoryBlock(seg, docChoice({}, { tmSourceFiles: [] })), '');
  assert.equal(bridge.calls.length, 2);
});

test('a model\'s answer is written as the text it reads as on both roads, or refused for its segment by name', async () => {
  // The same answers as a batch's translation (into an empty target) and as an accepted review
  // suggestion (over the segment's target): a bare "<" or "&" is escaped as the editor escapes
  // typed text; broken or foreign tags are refused for that segment with the reason.
  const src = 'Set <g id="1">x</g> below 5 &amp; above 2';
  const tgt = 'Réglez <g id="1">x</g> sous 5';
  const cases = [
    { what: 'bare < and &', answer: 'Valeur <g id="1">x</g> < 5 & y > 2', out: 'Valeur <g id="1">x</g> &lt; 5 &amp; y &gt; 2' },
    { what: 'bare &', answer: 'Orthographe & <g id="1">x</g>', out: 'Orthographe &amp; <g id="1">x</g>' },
    { what: '&amp; already escaped', answer: '<g id="1">x</g> 5 &amp; 2', out: '<g id="1">x</g> 5 &amp; 2' },
    { what: 'a real tag pair', answer: 'Réglez <g id="1">x</g> au-dessous de 5', out: 'Réglez <g id="1">x</g> au-dessous de 5' },
    { what: '< before a letter', answer: '<g id="1">x</g> si a<b', out: '<g id="1">x</g> si a&lt;b' },
    { what: '> alone', answer: '<g id="1">x</g> > 2', out: '<g id="1">x</g> &gt; 2' },
    { what: 'a tag that does not pair', answer: 'Réglez <g id="1">x sous 5', draft: /标签不成对/, fix: /^建议的译文标签不成对:标签 \[1\] 没有配对的结束标签/ },
    { what: 'a tag the segment lacks', answer: '<b>Réglez</b> <g id="1">x</g>', draft: /原文中没有的标签/, fix: /该句段中没有的标签/ },
    // A revision mark is the tracked-change writer's: a model's stands for a change nobody made,
    // and a foreign tag inside a mark of deletion is not compared as the text's own.
    { what: 'a revision mark the model wrote', answer: 'Réglez <g id="1">x</g> <mrk mtype="x-sdl-added">maintenant</mrk>', draft: /含有修订标记/, fix: /含有修订标记/ },
    { what: 'a foreign tag inside a mark of deletion', answer: 'Réglez <g id="1">x</g><mrk sdl:revid="r1" mtype=\'x-sdl-deleted\'><x id="99"/></mrk>', draft: /含有修订标记/, fix: /含有修订标记/ },
  ];
  const segments = cases.map((c, i) => ({ mid: String(i + 1), conf: null, src, plain: 'Set x below 5 &amp; above 2', tgt: '', tgt_plain: '' }));

  // The translation road.
  const wb = new WorkbenchModel(new TableBridge({}));
  wb.open('/d/t.sdlxliff', { segments: structuredClone(segments) });
  const refused = [];
  wb.writeDrafts(Object.fromEntries(cases.map((c, i) => [String(i + 1), c.answer])), refused);
  for (const [i, c] of cases.entries()) {
    const seg = wb.doc.segments[i];
    const why = refused.find((x) => x.mid === seg.mid);
    if (c.out) {
      assert.deepEqual([wb.doc.target(seg), wb.doc.conf(seg), why], [c.out, 'Draft', undefined], c.what);
      assert.equal(markupProblem(wb.doc.target(seg)), null, c.what);
    } else {
      assert.equal(wb.doc.target(seg), '', c.what);
      assert.match(why.reason, c.draft, c.what);
    }
  }
  assert.match(wb.translationDone({ status: 'done', result: {} }).text, /^翻译完成:写入 0 条译文/);

  // The review road: each suggestion accepted, then written.
  const bridge = new TableBridge({ apply_fixes: (a) => ({ applied: Object.keys(a.fixes), skipped: [] }) });
  const rv = new WorkbenchModel(bridge);
  rv.open('/d/r.sdlxliff', { segments: segments.map((x) => ({ ...x, tgt, tgt_plain: 'Réglez x sous 5' })) });
  rv.reviewFindings = cases.map((c, i) => ({ mid: String(i + 1), kind: 'review', decision: 'accepted', suggestion: c.answer, baseTarget: 'Réglez x sous 5' }));
  const { r, fixes, refused: left } = await rv.writeFixes();
  for (const [i, c] of cases.entries()) {
    const mid = String(i + 1);
    if (c.out) assert.deepEqual(fixes[mid], { target: c.out, baseTarget: 'Réglez x sous 5' }, c.what);
    else {
      assert.equal(fixes[mid], undefined, c.what);
      assert.match(left.find((x) => x.mid === mid).reason, c.fix, c.what);
    }
  }
  assert.deepEqual(bridge.calls.at(-1).args.fixes, fixes);
  // The summary names the suggestions left out, by row and reason; they stay accepted.
  const said = rv.fixesSummary(r, Object.keys(fixes), left).split('\n');
  assert.equal(said[0], '已写入修订 6 条。');
  assert.match(said[1], /^未写入采纳的建议 #7:建议的译文标签不成对/);
  assert.match(said[2], /^未写入采纳的建议 #8:建议的译文含有该句段中没有的标签/);
  assert.match(said[3], /^未写入采纳的建议 #9、#10:建议的译文含有修订标记/);
  assert.deepEqual(rv.keptAfterWrite(r).map((f) => [f.mid, f.decision]), [['7', 'accepted'], ['8', 'accepted'], ['9', 'accepted'], ['10', 'accepted']]);
});

test('a second accepted suggestion of a segment is named as not written and stays accepted for the next write', async () => {
  // One segment takes one suggestion per write; a second one accepted for it vanished from the
  // summary and from the report, though the translator had accepted it.
  const bridge = new TableBridge({ apply_fixes: (a) => ({ applied: Object.keys(a.fixes), skipped: [] }) });
  const wb = opened(bridge);
  wb.reviewFindings = [
    { mid: '1', kind: 'review', decision: 'accepted', suggestion: '紧固件(甲)', baseTarget: '紧固装置' },
    { mid: '1', kind: 'review', decision: 'accepted', suggestion: '紧固件(乙)', baseTarget: '紧固装置' },
    { mid: '2', kind: 'review', decision: 'accepted', suggestion: '锁环', baseTarget: '' },
  ];
  const second = wb.reviewFindings[1];
  const { r, fixes, fresh, refused } = await wb.writeFixes();
  assert.deepEqual(Object.keys(fixes).sort(), ['1', '2']);
  assert.equal(fixes[1].target, '紧固件(甲)');
  assert.deepEqual(refused.map((x) => x.mid), ['1']);
  const said = wb.fixesSummary(r, fresh, refused).split('\n');
  assert.equal(said[0], '已写入修订 2 条。');
  assert.equal(said.length, 2);
  assert.match(said[1], /^未写入采纳的建议 #1:同一句段已写入另一条采纳的建议;它仍为已采纳,再次“写入修订”即以它替换/);
  // The one passed over stays accepted; those written leave the report.
  assert.deepEqual(wb.keptAfterWrite(r, refused), [second]);
  assert.equal(second.decision, 'accepted');
});

test('a review of a read-only file says its suggestions cannot be written and what lets them be, not to use a button that is off', () => {
  const cases = [
    { what: 'a writable file', readOnly: false, findings: [{ mid: '1', suggestion: 'x' }], want: /用“写入修订”把采纳的建议以修订形式写入文件。$/ },
    { what: 'a read-only file', readOnly: true, findings: [{ mid: '1', suggestion: 'x' }], want: /^审校完成:1 条意见。此文件是只读的,“写入修订”和“保存”不可用,建议只能查看。要把建议写入文件,请去掉文件的只读属性/ },
    { what: 'a read-only file without findings', readOnly: true, findings: [], want: /^审校完成:0 条意见。$/ },
  ];
  for (const c of cases) {
    const wb = new WorkbenchModel(new TableBridge({}));
    wb.open('/d/a.sdlxliff', { segments: structuredClone(SEGMENTS), readOnly: c.readOnly });
    wb.startJob('review', wb.doc.segments);
    const said = wb.reviewDone({ status: 'done', findings: c.findings }).text;
    wb.endJob();
    assert.match(said, c.want, c.what);
    if (c.readOnly) assert.doesNotMatch(said, /用“写入修订”把/, c.what);
  }
});

test('a write says which fixes it skipped and why, and a write left with only refused suggestions says so', () => {
  const wb = opened();
  const said = wb.fixesSummary({ applied: ['1'], skipped: ['2', '3'] }, ['1', '2', '3'], [], '(页面的话)').split('\n');
  assert.deepEqual(said, ['已写入修订 1 条,跳过 2 条。(页面的话)', '跳过的 #2、#3:修改增删、移动或改动了内联标签,修订只能标出文字的改动。']);
  wb.reviewFindings = [{ mid: '2', decision: 'accepted', suggestion: '<g id="1">锁环' }];
  const { fresh, refused } = wb.fixes();
  assert.deepEqual(fresh, []);
  assert.deepEqual(nothingToWriteText(refused, (mids) => wb.rowList(mids)).split('\n').map((x) => x.replace(/:.*/, '')),
    ['没有可写入的修改。', '未写入采纳的建议 #2']);
});

test('the review is given each target as the translator reads it, and the plain target its fixes are based on', () => {
  // A target with tracked changes: a reviewer shown the raw marks judges words no reader sees and
  // copies the marks into its fix; the base stays the file's plain target, deleted words and all.
  const cases = [
    { tgt: '<mrk mtype="x-sdl-deleted" sdl:revid="58776bb4">PARAGRAPH </mrk>#1.', shown: '#1.', plain: 'PARAGRAPH #1.' },
    { tgt: 'A<mrk sdl:revid="r2" mtype="x-sdl-added">B</mrk> <g id="1">C</g>', shown: 'AB <g id="1">C</g>', plain: 'AB C' },
    { tgt: 'x &amp; <mrk mtype="x-sdl-comment">y</mrk>', shown: 'x &amp; <mrk mtype="x-sdl-comment">y</mrk>', plain: 'x &amp; y' },
  ];
  const wb = new WorkbenchModel({});
  wb.open('/d/a.sdlxliff', { segments: cases.map((c, i) => ({ mid: String(i + 1), src: 's', plain: 's', tgt: c.tgt, tgt_plain: c.plain })) });
  const c0 = { engine: null, batchSize: 10, assets: { terms: [], reviewOnlyRules: [] }, rules: '', s: {} };
  const { segs } = wb.reviewArgs('j', wb.doc.segments, c0);
  for (const [i, c] of cases.entries()) {
    assert.deepEqual(segs[i], { mid: String(i + 1), src: 's', tgt: c.shown, tgtPlain: c.plain }, c.tgt);
    // The preview shows what the job is sent.
    const p = wb.previewInput('review', wb.doc.segments[i], c0);
    assert.deepEqual([p.target, p.targetPlain], [c.shown, c.plain], c.tgt);
  }
});

test('a target drafted before with a bare "&" or "<" is named before the save, not by the file\'s refusal after it', () => {
  // A draft written by an earlier version holds the model's text as it came.
  const wb = opened();
  wb.doc.setTarget('1', 'Valeur x < 5 & y > 2');
  wb.doc.setTarget('2', '<g id="1">环</g> &amp; 轴');
  const broken = wb.brokenTargets();
  assert.deepEqual(broken.map((b) => [b.i, b.p.kind, b.p.char]), [[0, 'text', '<']]);
  assert.match(markupProblemText(broken[0].p), /“Valeur x < 5 & y > 2”/);
});
