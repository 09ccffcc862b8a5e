// The workbench page: open a document, edit and confirm its segments, run the checks and the
// model jobs, save and export. The state lives in workbench_model.js; this file draws it and
// sends the translator's actions through the program's named commands.
import { invoke, invokeSliced, listen, call, errorText, showMessage, showError, clearMessage } from './bridge.js';
import { el, $, clear, renderTokens, oneAtATime } from './dom.js';
import { editorParts, buildMarkup, tagSkeleton, missingTags, tokenize, hasTrackedChanges, markupProblem, markupProblemText } from './markup.js';
import { termHits, findingLabel, channelLabel, foreignFileText, confLabel, fixesFailure, findingDetails, reportRows, reportTsv, reportHtml, textTargetProblem, DocumentModel, everyIndex, readOpenReply, readListReply, isMissingFile, emptyKindText, notSdlxliffRefusal, unreadSegmentsText, positiveCount, startText, fileName } from './model.js';
import { WorkbenchModel, countsText, sectionsText, recentAfterOpen, recentWithout, nothingToWriteText, jobCountsText, moreText,
  claimsPatternOf, sectionsNotice, docChoice, withPromptlib, withTermOverrides, termKey, overridesWith,
  settingsForm, settingsPatch, TERM_SCOPES, ownChoiceText, SECTION_NAMES, SECTION_OVERRIDES_STALE, sectionOverridesOf,
  segmentsPairs, sectionOverrideFileWith, unreadLibrariesText, DESCRIPTION, CLAIMS, DraftLane, FrameGate,
  DRAFT_NOT_KEPT, DRAFT_MAX_BYTES, draftOverBoundText, withDraftRefusal, leftDraftText, unkeptDraftText } from './workbench_model.js';
import { Grid } from './grid.js';
import { isSignedOut } from './account_text.js';
import { settings, saveSettings, selectedAssets, chosenRuleLibs, engineDescriptor, resetAssets, patternError } from './pages.js';
import { Slicer, nextTask, noteInput, afterFrame } from './slices.js';

const DRAFT_DELAY_MS = 800;
// What the grid lays out once as the page starts: Chinese and Latin text with tags and a level.
const WARM_UP_SEGMENT = {
  mid: '1', src: '第1项所述的<g id="1">装置</g>,其特征在于<x id="2"/>。', tgt: 'The <g id="1">device</g> of claim 1<x id="2"/>.',
  conf: 'Translated', percent: 100, origin: 'tm',
};

// The steps of an open or a check, marked on the page's clock (the bench places the stretches in
// which the page's thread was held against them).
function mark(name) {
  if (typeof performance.mark === 'function') performance.mark(name);
}
// The counts read this many segments between two looks at the clock.
const COUNT_STEP = 250;
// Segments looked up by mid between two looks at the clock.
const LOOKUP_STEP = 2000;
// The controls that act on the open document.
const DOCUMENT_BUTTONS = ['save', 'export', 'check', 'applyFixes', 'translate', 'review', 'preview', 'docSettingsOpen', 'mineOpen'];
// The buttons that write into the document itself: off for a file that cannot be written, which
// the save would refuse only after the translator's work.
const WRITING_BUTTONS = ['save', 'applyFixes'];

// Whether document button `b` may be on while `m` is the open document.
function documentButtonOn(b, m) {
  return !!m && !(m.readOnly && WRITING_BUTTONS.includes(b)) && !wb.jobHolds(b);
}

// What a writing button's title says while the open file is read-only: a greyed button says
// nothing by itself of why.
const READ_ONLY_BUTTON_TITLE = '此文件是只读的,不能写入:请去掉文件的只读属性(或复制一份可写的文件)后重新打开。';

// Turns the document buttons on or off for `m` (see documentButtonOn); the writing buttons say in
// their titles when a read-only file is why they are off, and have their own titles back after.
function setDocumentButtons(m) {
  for (const b of DOCUMENT_BUTTONS) {
    parts[b].disabled = !documentButtonOn(b, m);
    if (!WRITING_BUTTONS.includes(b)) continue;
    if (parts[b].dataset.ownTitle === undefined) parts[b].dataset.ownTitle = parts[b].title || '';
    parts[b].title = m && m.readOnly ? READ_ONLY_BUTTON_TITLE : parts[b].dataset.ownTitle;
  }
}

// The page's elements, found once when the page starts (index.html holds every one of them).
const PART_IDS = [
  'channel', 'status', 'page-work', 'open', 'recent', 'save', 'export', 'check', 'check-untranslated', 'apply-fixes',
  'job-scope', 'translate', 'review', 'help-open', 'doc-info', 'doc-path', 'doc-langs', 'doc-readonly', 'doc-counts', 'doc-progress',
  'doc-pct', 'doc-sections', 'doc-own', 'doc-warn', 'sections-msg', 'draft-offer', 'draft-text', 'draft-restore', 'draft-discard', 'job',
  'job-label', 'job-progress', 'job-counts', 'job-cancel', 'work-msg', 'fixes-summary', 'filter', 'match-filter',
  'search-src', 'search-tgt', 'view-count', 'grid', 'empty', 'editor', 'editor-src', 'editor-tgt', 'ed-confirm',
  'ed-apply', 'ed-undo', 'ed-redo', 'ed-tags', 'ed-copy', 'ed-cancel', 'ed-note', 'side-handle', 'side',
  'side-matches', 'side-terms', 'side-findings', 'side-section', 'side-section-head', 'report-msg', 'report', 'help', 'help-close',
  'preview', 'prompt-preview', 'preview-title', 'preview-text', 'preview-close', 'more', 'mine-open',
  'doc-settings-open', 'doc-settings', 'doc-settings-form', 'doc-settings-msg', 'doc-settings-save', 'doc-settings-close',
];
const parts = {}; // 'doc-warn' as parts.docWarn

function findParts() {
  for (const id of PART_IDS) parts[id.replace(/-(\w)/g, (_, c) => c.toUpperCase())] = $('#' + id);
}

let wb; // the page's WorkbenchModel
let grid;
let draftTimer = 0;
// A draft asked for by a confirm, built in a task after the frame that shows the confirm.
let draftFramed = false;
// The grid shows the leading rows of a document still arriving: it answers no input, and the
// document's controls wait, until the whole document is the open one.
let leading = null; // {emptyHidden}: what to put back should the open fail
let documentWrites = 0; // writes of the document under way (see holdDocumentButtons)

// `routine` notices (a confirm, its undo) never replace an error the translator has not dismissed.
function workMsg(text, kind = 'info', opts = {}) {
  const where = parts.workMsg;
  if (opts.routine && !where.hidden && where.dataset.kind === 'error') return;
  showMessage(where, text, kind, opts);
}

// Buttons that take the translator to each of the segments at model indexes `list` (a few).
function jumpActions(list, max = 3) {
  return list.slice(0, max).map((i) => ({ label: `跳到句段 #${i + 1}`, run: () => jumpTo(wb.doc.segments[i].mid) }));
}

// ---------------------------------------------------------------------------------------------
// Opening

async function pickAndOpen() {
  const path = await call('plugin:dialog|open', {
    title: '打开 SDLXLIFF 文件',
    filters: [{ name: 'SDLXLIFF', extensions: ['sdlxliff'] }],
  }, parts.workMsg);
  if (path) await openPath(path);
}

// What opening another document would cost the translator, in one question: a job under way on
// the open one (stopped first, so that the batches it brought land in this document and its draft,
// not in a document no longer shown), its unsaved edits (kept in its draft), and the review's
// findings not yet written (no file holds them: they go with the document). null when nothing.
function leaveQuestion() {
  const m = wb.doc;
  if (!m) return null;
  const name = fileName(m.path);
  const job = wb.job && wb.job.doc === m ? wb.job.kind : '';
  const pending = wb.reviewFindings.filter((f) => f.decision === 'pending').length;
  const accepted = wb.reviewFindings.filter((f) => f.decision === 'accepted').length;
  const dirty = m.dirty();
  // A draft that could not be written keeps nothing: the edits go with the document.
  const refused = draftRefusalOf(m);
  const unkept = refused && (dirty || job === 'translate');
  if (dirty && !job && !pending && !accepted && !unkept) return '当前文件有未保存的修改,仍要打开另一个文件吗?(修改已存入草稿)';
  const lines = [];
  if (job === 'translate') lines.push(`正在翻译 ${name}:打开另一个文件将立即停止这次翻译(正在翻译的一批随之中止,不写入)` + (unkept ? '。' : `,已收到的译文保留在 ${name} 的草稿中。`));
  else if (job === 'review') lines.push(`正在审校 ${name}:打开另一个文件将停止这次审校,它的审校意见不会保留。`);
  if (dirty && job !== 'translate' && !unkept) lines.push(`${name} 有未保存的修改(已存入草稿)。`);
  if (unkept) lines.push(unkeptDraftText(name, refused));
  const undecided = [pending ? `${pending} 条未决定` : '', accepted ? `${accepted} 条已采纳、尚未写入修订` : ''].filter(Boolean).join('、');
  if (undecided) lines.push(`${name} 的审校意见中有 ${undecided};打开另一个文件后这些意见不会保留(采纳的建议可先用“写入修订”写入文件)。`);
  return lines.length ? lines.join('\n') + '\n仍要打开另一个文件吗?' : null;
}

// Stops the job under way on the open document and waits for its end. The cancel goes at once:
// the program sends no batch after it, and the batches answered before it stay in the document
// and its draft. Waiting for the batch under way to come back first let the program send the
// next one meanwhile, which a model bills and the cancel then threw away. A cancel that reaches
// the program before the job is registered stops nothing: it is sent again until the job has
// ended.
async function stopJobBeforeOpen() {
  const job = wb.job;
  job.leaving = {};
  const name = fileName(job.doc.path);
  workMsg(`正在停止 ${name} 的${job.kind === 'translate' ? '翻译' : '审校'}…`, 'info');
  while (wb.job === job) {
    await call('cancel_job', { jobId: job.id }, parts.workMsg, { background: true });
    await Promise.race([jobEnded, new Promise((r) => setTimeout(r, 1000))]);
  }
  return job.leaving.word || null;
}

let leaving = false; // an open waiting for the job it stopped
// From a job's stop for an open until that open ends, the document buttons stay off: the job's
// end would give them back on the document being left, and a job started then would write its
// batches into a document no longer shown.
let buttonsHeldForOpen = false;

async function openPath(path, { afterWrite = false } = {}) {
  if (leaving) {
    workMsg(`正在停止任务以打开另一个文件;停止后请再选 ${fileName(path)}。`, 'info');
    return;
  }
  // A file that is not opened asks nothing and stops nothing.
  const foreign = foreignFileText(path);
  if (foreign) return workMsg(`没有打开 ${path}:${foreign}`, 'info');
  // The reopen after a write of tracked changes keeps the findings not written (see applyFixes).
  const question = afterWrite ? null : leaveQuestion();
  if (question && !confirm(question)) return;
  let carried = null; // what the stopped job said, shown once the other document is open
  if (!afterWrite && wb.job && wb.job.doc === wb.doc) {
    leaving = true;
    buttonsHeldForOpen = true;
    parts.open.disabled = true;
    for (const b of DOCUMENT_BUTTONS) parts[b].disabled = true;
    try {
      carried = await stopJobBeforeOpen();
    } finally {
      leaving = false;
      parts.open.disabled = false;
    }
  }
  clearMessage(parts.workMsg);
  await flushDraft();
  // The stopped job's word says what became of the left document's draft, written by now.
  if (carried && carried.name) {
    const refused = draftRefusal && draftRefusal.path === carried.path ? draftRefusal.text : null;
    carried = { text: carried.text + '\n' + leftDraftText(carried.name, refused), kind: refused ? 'error' : carried.kind };
  }
  // Segment ids repeat across documents: an unlock offered in this one is none of the next one's.
  unlockOffered = null;
  const ticket = wb.beginOpen();
  parts.open.disabled = true;
  workMsg('正在打开 ' + path + ' …');
  // Let the message paint before the window waits for the document.
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  // The file's fingerprint is read before its text: another program that writes the file while
  // it is being read or drawn changes what the save compares with, so the save asks first. Read
  // after the rows, it named the other program's file and the save wrote over its changes.
  const atOpen = (await call('file_fingerprint', { path })) || '';
  let doc;
  try {
    // The reply is read a run of segments at a time and its first run drawn at once; the page
    // answers input between slices of the reading. A later open stops this one's reading.
    const reply = await invoke('open_sdlxliff_document', { path }, { stream: true });
    const slicer = new Slicer();
    // The first run's rows are drawn in a slice of their own: its parse and their first layout
    // together would hold the page's thread for several frames.
    let lead = null;
    doc = await readOpenReply(reply, {
      room: () => slicer.left(),
      leading: (segs) => {
        lead = segs;
        slicer.spent();
      },
      pause: async () => {
        if ((await slicer.pause()) && !wb.openWanted(ticket)) throw new Error('a later open took over');
        if (!lead) return;
        const segs = lead;
        lead = null;
        mark('open:leading');
        showLeadingRows(ticket, segs);
        mark('open:leading drawn');
        slicer.spent(); // the rows are painted at the next pause
      },
    });
  } catch (err) {
    // A later open has taken over: what this one says is no longer wanted.
    if (!wb.openWanted(ticket)) return;
    endLeadingRows(true);
    if (buttonsHeldForOpen) {
      buttonsHeldForOpen = false;
      setDocumentButtons(wb.doc);
    }
    parts.open.disabled = false;
    let why = '';
    try {
      const v = await invoke('verify_file', { path });
      if (v && !v.wellFormed) why = '\n此文件不是格式完整的 XML(可能被截断或已损坏)。';
    } catch { /* the open's own failure says enough */ }
    showError(parts.workMsg, '打开失败:', err, 'open_sdlxliff_document');
    if (why) parts.workMsg.insertBefore(document.createTextNode(why), parts.workMsg.childNodes[1] || null);
    // A file that is gone leaves the recent list, which would offer it again and again.
    if (isMissingFile(errorText(err))) forgetRecent(path);
    return;
  }
  mark('open:read');
  // The reply's last run was parsed in this task. What follows goes in tasks of their own, each
  // within a frame or near it, with input and a frame between them: the view (a new document
  // starts with no filter or search, so its view is every segment), the model and the rows in
  // sight, the document's line, then its controls.
  await nextTask();
  if (!wb.openWanted(ticket)) return;
  const every = everyIndex(doc.segments.length);
  await nextTask();
  if (!wb.openWanted(ticket)) return;
  // Edits made in the former document while this one was read may have a draft waiting.
  await flushDraft();
  if (!wb.openWanted(ticket)) return;
  const shownLeading = !!leading;
  endLeadingRows(false);
  const model = wb.open(path, doc);
  window.linvoWorkbench.model = model;
  parts.editor.hidden = true;
  // A new document starts with no filter, search, report or fixes summary of the last one.
  parts.filter.value = 'all';
  parts.matchFilter.value = 'any';
  parts.searchSrc.value = '';
  parts.searchTgt.value = '';
  clearMessage(parts.reportMsg);
  clearMessage(parts.fixesSummary);
  // The last document's draft offer goes too: its restore would write that document's drafts
  // into this one's segments of the same ids.
  parts.draftOffer.hidden = true;
  clearMessage(parts.docWarn);
  clearMessage(parts.sectionsMsg);
  parts.docSections.textContent = '';
  parts.docOwn.textContent = '';
  mark('open:model');
  // The filters were put back above: `every` is the view they give. The rows beyond sight
  // follow from the next frame on, a slice at a time.
  grid.setModel(model, every, { inSightOnly: true });
  mark('open:grid');
  parts.viewCount.textContent = `显示 ${grid.view.length} / ${model.segments.length}`;
  parts.empty.hidden = model.segments.length !== 0;
  parts.empty.textContent = model.segments.length ? '' : '文件中没有句段。';
  // The leading rows in sight were the document's own: the frame after the model changes little
  // of them. The document line that moves the grid follows in a frame of its own: its layout and
  // paint of the whole window in the model's frame held the page's thread 25-38 ms.
  if (shownLeading) {
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    if (!wb.isOpen(model)) return;
  }
  mark('open:line');
  // A later open begun during that frame keeps its own opening message and its button held.
  if (wb.openWanted(ticket)) {
    parts.open.disabled = false;
    if (carried) workMsg(carried.text, carried.kind);
    else clearMessage(parts.workMsg);
  }
  // The document line takes its room in this task, as the opening message gives up its own: the
  // grid moves once.
  parts.docInfo.hidden = false;
  parts.docPath.textContent = model.path;
  parts.docLangs.textContent = `${model.sourceLanguage || '?'} → ${model.targetLanguage || '?'}`;
  parts.docReadonly.hidden = !model.readOnly;
  parts.docCounts.textContent = '正在统计…';
  if (!model.segments.length) sayWhyEmpty(model);
  await nextTask();
  if (!wb.isOpen(model)) return;
  mark('open:controls');
  // A later open that draws its leading rows meanwhile holds the controls until it ends.
  buttonsHeldForOpen = false;
  if (!leading) setDocumentButtons(model);
  const openNotes = [];
  if (model.readOnly) {
    openNotes.push('此文件是只读的:可以翻译和修改(修改保存在草稿中),但不能保存或写入修订到此文件。' +
      '要保存,请去掉文件的只读属性后重新打开;也可以用“导出”另存一份。');
  }
  const unread = unreadSegmentsText(model.unreadSegments);
  if (unread) openNotes.push(unread);
  if (openNotes.length) workMsg(openNotes.join('\n'), unread ? 'error' : 'info');
  clear(parts.report);
  // The counts read every segment: they follow once the first rows are on screen.
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  if (!wb.isOpen(model)) return;
  // What follows the first rows, each step timed (the bench reads the times): the counts run in
  // slices beside the commands.
  const times = {};
  const timed = async (name, work) => {
    const t0 = performance.now();
    mark('open:' + name);
    const v = await work;
    times[name] = Math.round(performance.now() - t0);
    mark('open:' + name + ' done');
    return v;
  };
  const counted = timed('counts', showDocInfo());
  rememberRecent(path);
  if (wb.isOpen(model)) wb.fingerprint = atOpen;
  const ignored = await timed('ignoreList', call('load_mech_ignore', { path }));
  if (!wb.isOpen(model)) return;
  wb.ignored = new Set(Array.isArray(ignored) ? ignored : []);
  await timed('verify', verifyOnOpen(model));
  await timed('draft', offerDraft(path));
  // The section detection sends every segment: it waits for the counts to be done.
  await counted;
  if (wb.isOpen(model)) {
    await timed('sections', (async () => {
      const choice = await docChoiceNow(model, true);
      return sectionsReady(model, await chosenRuleLibs(choice).catch(() => []));
    })());
  }
  if (wb.isOpen(model)) window.linvoWorkbench.openSettled = { path, times };
}

// The first rows of a document whose reply is still being read. The document open until now
// stays the page's (the editor, commands and drafts work on it) until the whole reply is read,
// so the grid answers nothing meanwhile.
// The rows are drawn a slice of a frame at a time, those in sight first.
function showLeadingRows(ticket, segs) {
  if (!wb.openWanted(ticket) || wb.editing >= 0) return;
  if (!leading) leading = { emptyHidden: parts.empty.hidden };
  for (const b of DOCUMENT_BUTTONS) parts[b].disabled = true;
  parts.empty.hidden = true;
  const shown = new DocumentModel('', segs);
  grid.setModel(shown, shown.view(), { inSightOnly: true, inSlices: true });
}

// The leading rows give way: to the whole document (it is drawn next), or, when the open
// failed, back to the document open before (if any).
function endLeadingRows(failed) {
  if (!leading) return;
  const was = leading;
  leading = null;
  if (!failed) return;
  parts.empty.hidden = was.emptyHidden;
  const m = wb.doc;
  setDocumentButtons(m);
  grid.setModel(m || new DocumentModel('', []), m ? m.view(currentFilter()) : []);
}

// The file is checked as it opens: a file that is not well-formed (cut short, broken markup) says
// so at once, and a save into it asks first.
async function verifyOnOpen(model) {
  // The report can name half of a large document's segments (when their targets are empty): it
  // is read a run of them at a time, and the segments it names are found in slices.
  const slicer = new Slicer();
  let report;
  try {
    const reply = await invoke('verify_file', { path: model.path }, { stream: true });
    report = await readListReply(reply, 'tagMismatch', { pause: () => slicer.pause(), room: () => slicer.left() });
  } catch (err) {
    if (wb.isOpen(model)) showError(parts.docWarn, '无法检查文件:', err, 'verify_file');
    return;
  }
  if (!wb.isOpen(model)) return;
  wb.verify = report;
  const steps = wb.verifyNoticeSteps(report, LOOKUP_STEP);
  let step = steps.next();
  while (!step.done) {
    if ((await slicer.pause()) && !wb.isOpen(model)) return;
    step = steps.next();
  }
  clearMessage(parts.docWarn);
  const notice = step.value;
  if (!notice) return;
  if (notice.error) showMessage(parts.docWarn, notice.text, 'error');
  else showMessage(parts.docWarn, notice.text, 'info', { actions: jumpActions(notice.rows) });
}

// The 已确认 filter's levels: one choice for each level the document uses (a chosen one stays).
function fillLevels(levels) {
  const sel = parts.filter;
  const chosen = sel.value;
  const have = [...sel.querySelectorAll('option[data-level]')].map((o) => o.dataset.level);
  if (have.join() === levels.join()) return;
  for (const o of [...sel.querySelectorAll('option[data-level]')]) if (o.value !== chosen) o.remove();
  const at = sel.querySelector('option[value="confirmed"]').nextSibling;
  for (const c of levels) {
    if (sel.querySelector(`option[data-level="${c}"]`)) continue;
    sel.insertBefore(el('option', { value: 'level:' + c, dataset: { level: c }, text: '\u3000' + confLabel(c) }), at);
  }
}

// The document line. Its counts read every segment: on a large document they are made in slices
// between which the page answers input, and a request while one is under way is served by one
// more pass after it.
let countRun = null; // {model, again}

function showDocInfo() {
  const m = wb.doc;
  parts.docInfo.hidden = false;
  parts.docPath.textContent = m.path;
  parts.docLangs.textContent = `${m.sourceLanguage || '?'} → ${m.targetLanguage || '?'}`;
  parts.docReadonly.hidden = !m.readOnly;
  if (countRun && countRun.model === m) {
    countRun.again = true;
    return countRun.done;
  }
  const run = { model: m, again: false };
  countRun = run;
  run.done = (async () => {
    let c;
    const slicer = new Slicer();
    do {
      run.again = false;
      const steps = m.countSteps(COUNT_STEP);
      let r = steps.next();
      while (!r.done) {
        if ((await slicer.pause()) && !wb.isOpen(m)) return null;
        r = steps.next();
      }
      c = r.value;
    } while (run.again);
    if (countRun === run) countRun = null;
    if (!wb.isOpen(m)) return null;
    drawCounts(c);
    return c;
  })();
  return run.done;
}

function drawCounts(c) {
  const { pct, text } = countsText(c);
  parts.docCounts.textContent = text;
  parts.docProgress.max = Math.max(1, c.total);
  parts.docProgress.value = c.translated;
  parts.docProgress.title = `进度 ${pct}%`;
  parts.docPct.textContent = `${pct}%`;
  fillLevels(c.levels);
}

// The sections the scoped rules follow: detected with the claims pattern of the chosen rule
// libraries, and again once that choice changed (a library chosen, dropped or edited). A check
// waits for the detection under way.
function sectionsReady(model, ruleLibs) {
  const claims = claimsPatternOf(ruleLibs);
  const key = JSON.stringify(claims);
  const run = wb.sectionsRun;
  if (run && run.model === model && run.key === key) return run.done;
  const next = { model, key };
  wb.sectionsRun = next;
  next.done = detectSections(model, claims, () => wb.isOpen(model) && wb.sectionsRun === next);
  return next.done;
}

// `current()` says whether this detection is still the open document's latest.
async function detectSections(model, claims, current) {
  // The translator's corrections are read beside the detection, not after it.
  const corrections = sectionFileReady(model);
  // Every segment goes: the list and its text are made in slices.
  const slicer = new Slicer();
  const pause = () => slicer.pause();
  const segs = [];
  for (const s of model.segments) {
    segs.push({ mid: s.mid, src: s.plain });
    if (segs.length % COUNT_STEP === 0) await pause();
  }
  if (!wb.isOpen(model)) return;
  // Its reply holds a verdict for every segment: read in slices too.
  let report;
  try {
    mark('open:sections listed');
    const reply = await invokeSliced('detect_sections', { segs, claimsSourceRegex: claims.pattern }, pause, { stream: true });
    mark('open:sections answered');
    report = await readListReply(reply, 'verdicts', { pause, room: () => slicer.left() });
  } catch {
    report = null; // the document line simply has no sections, and the scoped rules do not run
  }
  // The translator's corrections go over the verdicts, for the checks and the document line.
  await corrections;
  if (!current()) return;
  const shown = wb.applySections(report);
  parts.docSections.textContent = shown ? sectionsText(shown) : '';
  const compileError = report && (report.anomalyCodes || []).includes('customInvalid') ? await patternError(claims.pattern) : '';
  if (!current()) return;
  const said = sectionsNotice(report, claims, compileError, wb.sectionFile && wb.sectionFile.stale);
  if (said) showMessage(parts.sectionsMsg, said, 'error');
  else clearMessage(parts.sectionsMsg);
}

// The document's section override file, read once for each open: the corrections hold only
// for the segments they were made for (sectionOverridesOf). The segments' fingerprint is a pass
// over every segment and a call the window waits for (some 200 ms of held keys on a document of
// 100k segments), so it is asked only when the file holds corrections to judge, and otherwise
// when a correction is first written. Neither command fails; a fingerprint that cannot be had
// applies no stale check.
function sectionFileReady(model) {
  if (wb.sectionFileRead && wb.sectionFileRead.model === model) return wb.sectionFileRead.done;
  const read = { model };
  wb.sectionFileRead = read;
  read.done = (async () => {
    const file = await invoke('load_section_override', { path: model.path }).catch(() => null);
    if (!wb.isOpen(model)) return;
    const judged = file && file.fingerprint && file.overrides && Object.keys(file.overrides).length;
    const fingerprint = judged ? await segmentsFingerprint(model) : '';
    if (!wb.isOpen(model)) return;
    wb.sectionFile = { ...sectionOverridesOf(file, fingerprint), fingerprint };
  })();
  return read.done;
}

// The fingerprint of the open document's segments that a section override file is written for.
function segmentsFingerprint(model) {
  const slicer = new Slicer();
  return invokeSliced('draft_fingerprint', { pairs: segmentsPairs(model.segments) }, () => slicer.pause()).catch(() => '');
}

// The segment's section, chosen in the side panel: written to the section override file at once
// and followed by the next check (and by the document line now). "" follows the detection again.
function sectionSelect(model, seg, at) {
  const select = el('select', { class: 'section-setting', title: '此句段属于说明书还是权利要求(限定章节的规则按此检查)' },
    el('option', { value: '', text: `按识别(${SECTION_NAMES[at.detected] || at.detected}${at.suspect ? ',存疑' : ''})` }),
    ...Object.entries(SECTION_NAMES).map(([v, n]) => el('option', { value: v, text: n })));
  select.value = at.overridden ? at.section : '';
  select.addEventListener('change', async () => {
    await sectionFileReady(model);
    if (!wb.isOpen(model)) return;
    const held = wb.sectionFile && !wb.sectionFile.stale ? wb.sectionFile : null;
    const fingerprint = (wb.sectionFile && wb.sectionFile.fingerprint) || await segmentsFingerprint(model);
    if (!wb.isOpen(model)) return;
    const file = sectionOverrideFileWith(held, seg.mid, select.value || null, fingerprint);
    if ((await call('save_section_override', { path: model.path, file }, parts.workMsg)) === undefined) return;
    if (!wb.isOpen(model)) return;
    wb.sectionFile = { overrides: file.overrides, stale: false, confirmed: file.confirmed, fingerprint };
    const shown = wb.applySections();
    parts.docSections.textContent = shown ? sectionsText(shown) : '';
    if (parts.sectionsMsg.textContent.includes(SECTION_OVERRIDES_STALE)) clearMessage(parts.sectionsMsg);
    wb.sideChanged();
    const i = model.index.get(seg.mid);
    workMsg(`${wb.segName(i)}:${select.value ? '归入' + SECTION_NAMES[select.value] : '按自动识别的章节'}。重新检查后生效。`, 'ok');
  });
  return select;
}

async function rememberRecent(path) {
  const s = await settings();
  const ui = s.ui && typeof s.ui === 'object' ? s.ui : {};
  ui.recentDocuments = recentAfterOpen(ui.recentDocuments, path);
  s.ui = ui;
  await saveSettings(s, parts.workMsg, { background: true });
  fillRecent(ui.recentDocuments);
}

async function forgetRecent(path) {
  const s = await settings();
  const ui = s.ui && typeof s.ui === 'object' ? s.ui : {};
  if (!Array.isArray(ui.recentDocuments) || !ui.recentDocuments.includes(path)) return;
  ui.recentDocuments = recentWithout(ui.recentDocuments, path);
  s.ui = ui;
  await saveSettings(s, parts.workMsg, { background: true });
  fillRecent(ui.recentDocuments);
}

// A document with no segment: a file of another kind is named as such (wb.emptyKind).
function sayWhyEmpty(model) {
  parts.empty.textContent = emptyKindText(wb.emptyKind(model));
}

// Why the open document `m`, which has no segment, is not saved or checked (`step`,
// notSdlxliffRefusal): it is a file of another kind, in which nothing can be written or checked.
// '' when it may be.
function notSdlxliffWord(m, step) {
  return notSdlxliffRefusal(wb.emptyKind(m), step);
}

function fillRecent(list) {
  const sel = parts.recent;
  clear(sel);
  sel.appendChild(el('option', { value: '', text: '最近的文件' }));
  for (const p of list || []) sel.appendChild(el('option', { value: p, text: p }));
}

// ---------------------------------------------------------------------------------------------
// Drafts: unsaved edits go to the document's draft a moment after each change, and come back
// after a crash when the document is still the one they were made on.

function scheduleDraft() {
  clearTimeout(draftTimer);
  draftTimer = setTimeout(saveDraftNow, DRAFT_DELAY_MS);
}

// What the editor holds and has not applied, for the draft; null when it is what the editor
// opened with, or markup that could not be applied (a draft of it would bring back a target that
// no save could write).
function typedEntry() {
  const m = wb.doc;
  if (!m || wb.editing < 0 || parts.editor.hidden) return null;
  const markup = readEditor();
  if (markup === wb.editorInitial || markupProblem(markup)) return null;
  return { mid: m.segments[wb.editing].mid, target: markup };
}

// A draft waiting to be written belongs to the document open now: it is written before another
// document takes the page, or its timer would fall on that one (whose draft, when the page holds
// no edits of it yet, it would clear before the open offers it). So is a write due on the lane.
async function flushDraft() {
  if (draftTimer || draftFramed) await saveDraftNow();
  else await drafts.settled();
}

// Asks for the draft of what the page holds now; resolves once it is written.
function saveDraftNow() {
  clearTimeout(draftTimer);
  draftTimer = 0;
  draftFramed = false;
  return drafts.request();
}

// The draft of a confirm: asked for in a task after the frame that shows the confirm, so that the
// whole draft is not built and sent inside the key's own task. A close meanwhile still finds it
// waiting (see flushDraft).
function saveDraftAfterFrame() {
  if (draftFramed) return;
  clearTimeout(draftTimer);
  draftTimer = 0;
  draftFramed = true;
  afterFrame(() => {
    if (draftFramed) saveDraftNow();
  });
}

// One write on the draft lane: the draft of what the page holds when it runs.
async function writeDraft() {
  const m = wb.doc;
  if (!m) return;
  const typed = typedEntry();
  // Edits taken back to what the file holds leave no draft behind.
  if (!m.dirty() && !typed) {
    await call('clear_draft', { path: m.path });
    if (draftRefusalOf(m)) draftRefusal = null;
    wb.draftWriteEnded(null);
    return;
  }
  // A draft the program would refuse for its size again is neither made nor sent; the refusal
  // stays what the page says of the draft.
  if (wb.draftHeldBack(typed)) {
    window.linvoWorkbench.draftsHeldBack = (window.linvoWorkbench.draftsHeldBack || 0) + 1;
    return;
  }
  const file = wb.draftFile(typed);
  // A background write: it never clears what the translator is reading, and says so only when it fails.
  try {
    await invoke('save_draft', { path: m.path, file });
    if (draftRefusalOf(m)) draftRefusal = null;
    if (wb.isOpen(m)) wb.draftWriteEnded(null);
    window.linvoWorkbench.draftsWritten = (window.linvoWorkbench.draftsWritten || 0) + 1;
  } catch (err) {
    draftRefusal = { path: m.path, text: errorText(err) };
    if (wb.isOpen(m)) wb.draftWriteEnded(draftRefusal.text);
    showError(parts.workMsg, DRAFT_NOT_KEPT, err, 'save_draft');
  }
}
// Why the draft write that ended last failed ({path, text}: the document and the raw text), or
// null when it was written: the words that close a job, or that ask about leaving the document,
// must not hide it. It is the document's it was written for, never the next one's.
let draftRefusal = null;
function draftRefusalOf(m) {
  return draftRefusal && m && draftRefusal.path === m.path ? draftRefusal.text : null;
}
const drafts = new DraftLane(writeDraft);

async function offerDraft(path) {
  const draft = await call('load_draft', { path });
  const offer = parts.draftOffer;
  offer.hidden = true;
  const text = wb.draftOffer(draft, path);
  // The file holds the whole draft found: a leftover, written over with what the page holds now
  // (cleared when that is nothing). A clear alone would remove the draft of an edit made while
  // the open ran, written after the draft found was read.
  if (text === '') return void saveDraftNow();
  if (!text) return;
  parts.draftText.textContent = text;
  offer.hidden = false;
  // The draft is this document's: restored only into it, never into one opened since.
  const doc = wb.doc;
  parts.draftRestore.onclick = () => {
    offer.hidden = true;
    if (!wb.isOpen(doc)) return;
    const n = doc.restoreDraft(draft.drafts);
    refresh();
    workMsg(`已恢复 ${n} 条草稿译文,保存后写入文件。`, 'ok');
  };
  parts.draftDiscard.onclick = async () => {
    offer.hidden = true;
    await call('clear_draft', { path }, parts.workMsg, { background: true });
  };
}

// ---------------------------------------------------------------------------------------------
// The grid, filters and the current segment

function currentFilter() {
  return { filter: parts.filter.value, match: parts.matchFilter.value, source: parts.searchSrc.value, target: parts.searchTgt.value };
}

function applyFilter() {
  if (!wb.doc) return;
  grid.setView(wb.doc.view(currentFilter()), grid.selectedIndex());
  parts.viewCount.textContent = `显示 ${grid.view.length} / ${wb.doc.segments.length}`;
}

// `side` false: the caller draws the side panel itself (after the frame, see showSideAfterFrame).
// `findingsOnly`: only the findings changed (a report drawn anew): a row drawn already that would
// be drawn the same stays, and the document line's counts, which read no finding, are not made
// again. Every row in sight remade and the counts' pass over the document after a check held a
// 100k document's page for a frame and more.
function refresh(side = true, { findingsOnly = false } = {}) {
  if (!wb.doc) return;
  wb.sideChanged();
  grid.draw(findingsOnly);
  if (!findingsOnly) showDocInfo();
  if (side) showSide(grid.selectedIndex());
}

// The side panel is drawn once for each selection (and again only after what it shows changed);
// a lookup that answers after the selection moved on is dropped.
function showSide(i) {
  const ticket = wb.sideTicket(i);
  if (ticket === null) return undefined;
  const done = drawSide(i, ticket);
  wb.drawingSide(ticket, done);
  return done;
}

async function drawSide(i, ticket) {
  const m = wb.doc;
  window.linvoWorkbench.sideRenders = (window.linvoWorkbench.sideRenders || 0) + 1;
  window.linvoWorkbench.sideRow = i;
  const matches = clear(parts.sideMatches);
  clear(parts.sideSection);
  parts.sideSectionHead.hidden = true;
  const terms = clear(parts.sideTerms);
  const finds = clear(parts.sideFindings);
  if (!m || i < 0) return;
  const seg = m.segments[i];
  if (seg.percent !== undefined) {
    matches.appendChild(el('div', { class: 'item' }, el('span', { class: 'score', text: seg.percent + '%' }),
      `文件中的匹配${seg.origin ? '(' + seg.origin + ')' : ''}`));
  }
  for (const f of m.findings.get(seg.mid) || []) finds.appendChild(findingItem(f, false));
  if (!finds.firstChild) finds.appendChild(el('div', { class: 'item empty', text: '无' }));
  // The unlock offered for this segment stays when its panel is drawn after the offer (the panel
  // of a selection comes a frame after it, and Enter may come first); another row's panel drops it.
  if (unlockOffered === seg.mid && m.locked(seg)) showUnlock(seg);
  else unlockOffered = null;
  const choice = await docChoiceNow(m);
  const assets = await docAssets(choice);
  if (!wb.sideWanted(ticket)) return;
  const plain = m.plainSource(seg);
  const hits = termHits(plain, assets.terms, m.sourceLanguage);
  // A term's own setting sits beside its item, not in it: the item reads as the term alone.
  for (const t of hits) {
    terms.appendChild(el('div', { class: 'item' }, el('b', { text: t.source }), ' → ', t.target || '', t.note ? ` (${t.note})` : ''));
    terms.appendChild(el('div', { class: 'term-own', dataset: { term: termKey(t) } }, termSettingSelect(m, t, choice.overrides)));
  }
  if (!hits.length && (assets.terms.length || !assets.skippedTermbases.length)) {
    terms.appendChild(el('div', { class: 'item empty', text: assets.terms.length ? '无术语命中' : '未选择术语库(在“资源库”或“本文件设置”中选择)' }));
  }
  if (assets.skippedTermbases.length) {
    terms.appendChild(el('div', { class: 'item empty', text: `未使用语言对不符的术语库:${assets.skippedTermbases.join('、')}` }));
  }
  // The segment's section, when a detection was made: the translator corrects it here.
  const section = clear(parts.sideSection);
  const at = wb.sectionOf(seg.mid);
  parts.sideSectionHead.hidden = !at;
  if (at) section.appendChild(el('div', { class: 'section-own' }, sectionSelect(m, seg, at)));
  await memoryMatches(seg, matches, ticket, choice);
}

// The words of a term's own setting in this document: its miss an error or a warning, in the
// whole document or one section.
const TERM_SCOPE_NAMES = { '': '全文', [DESCRIPTION]: '仅说明书', [CLAIMS]: '仅权利要求' };
const TERM_SETTING_OPTIONS = [['', '按术语库'], ...[true, false].flatMap((enforce) => TERM_SCOPES.map((scope) =>
  [JSON.stringify({ enforce, scope }), `${enforce ? '必须使用(错误)' : '提示(警告)'} · ${TERM_SCOPE_NAMES[scope]}`]))];

// The term's setting in this document, chosen from the side panel: written into the settings
// file's overrides at once, and read by the next check and job.
function termSettingSelect(model, term, overrides) {
  const key = termKey(term);
  const own = Object.prototype.hasOwnProperty.call(overrides, key) ? overrides[key] : null;
  const value = own ? JSON.stringify({ enforce: own.enforce === true, scope: own.scope === 'all' ? '' : own.scope || '' }) : '';
  const select = el('select', { class: 'term-setting', title: '此术语在本文件中的检查方式' },
    TERM_SETTING_OPTIONS.map(([v, n]) => el('option', { value: v, text: n })));
  select.value = value;
  select.addEventListener('change', async () => {
    const current = await docChoiceNow(model, true);
    if (!wb.isOpen(model)) return;
    const next = overridesWith(current.overrides, key, select.value ? JSON.parse(select.value) : null);
    const written = await call('update_file_asset_settings', { path: model.path, patch: { overrides: next, ...(wb.fingerprint ? { fingerprint: wb.fingerprint } : {}) } }, parts.workMsg);
    if (written === undefined) return;
    if (wb.isOpen(model)) wb.setTermSettings(written);
    wb.sideChanged();
    workMsg(`术语“${term.source}”在本文件中:${select.value ? select.selectedOptions[0].textContent : '按术语库的设置'}。重新检查后生效。`, 'ok');
  });
  return select;
}

async function memoryMatches(seg, box, ticket, choice) {
  const m = wb.doc;
  if (!choice.tmEnabled) {
    box.appendChild(el('div', { class: 'item empty', text: '本文件不使用记忆库(见“本文件设置”)' }));
    return;
  }
  let scored;
  try {
    scored = await wb.memoryMatches(seg, ticket, () => grid.selectedIndex() === m.index.get(seg.mid), choice);
  } catch (err) {
    box.appendChild(el('div', { class: 'item msg error', text: '记忆库查询失败:' + errorText(err) }));
    return;
  }
  if (!scored) return;
  for (const { pair: p, score } of scored) {
    const item = el('div', { class: 'item link tm-match', title: '点击填入译文' }, el('span', { class: 'score', text: score + '%' }),
      el('span', { class: 'tm-source', text: '来源:' + (p.sourceFile ? fileName(p.sourceFile) : '未知') , title: p.sourceFile || '' }),
      renderTokens(el('div'), tokenize(p.srcRaw || '')), renderTokens(el('div', { class: 'tm-tgt' }), tokenize(p.tgt || '')));
    const use = () => {
      if (m.locked(seg)) return;
      openEditor(m.index.get(seg.mid), p.tgt || '');
    };
    item.tabIndex = 0;
    item.title = `点击或按 Enter 填入译文(Ctrl+${wb.matches.length + 1})`;
    item.addEventListener('click', use);
    item.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); use(); } });
    wb.matches.push(p.tgt || '');
    box.appendChild(item);
  }
  if (!scored.length && !box.firstChild) box.appendChild(el('div', { class: 'item empty', text: '记忆库中无相近的条目' }));
}

function findingItem(f, link) {
  const text = findingLabel(f);
  const t = wb.checkTexts.get(f.mid) || {};
  const details = findingDetails(f, t.src, t.tgt);
  const ignored = wb.ignoredFinding(f);
  const row = wb.doc.index.get(f.mid);
  const item = el('div', { class: 'item' + (link ? ' link' : '') + (ignored ? ' ignored' : ''), dataset: { mid: f.mid, fingerprint: f.fingerprint || '' } },
    el('span', { class: 'sev-' + (f.severity || ''), text: (link && row !== undefined ? `#${row + 1} ` : '') + (text || f.rule || '问题') }),
    ignored ? el('span', { class: 'ignored-mark', text: ' (已忽略)' }) : null,
    details.length ? el('div', { class: 'detail-rows' }, ...details.map(([k, v]) => el('span', { class: 'kv' }, el('b', { text: k + ':' }), String(v)))) : null);
  if (f.fingerprint && f.kind !== 'review') {
    item.appendChild(el('button', { type: 'button', class: 'ignore', text: ignored ? '取消忽略' : '忽略',
      title: ignored ? '重新计入此问题' : '此问题不需处理:不再计入(记在文档旁的忽略清单中)',
      onclick: (ev) => { ev.stopPropagation(); setIgnored(f, !ignored); } }));
  }
  if (link) {
    item.tabIndex = 0;
    item.addEventListener('click', () => jumpTo(f.mid));
    item.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' && ev.target === item) { ev.preventDefault(); jumpTo(f.mid); } });
  }
  return item;
}

async function setIgnored(f, on) {
  const m = wb.doc;
  const next = wb.ignoredWith(f, on);
  try {
    await invoke('save_mech_ignore', { path: m.path, fingerprints: [...next] });
  } catch (err) {
    return showError(parts.reportMsg, '忽略清单未能保存:', err, 'save_mech_ignore');
  }
  if (!wb.isOpen(m)) return;
  wb.ignored = next;
  showTotals();
  showReport();
}

function jumpTo(mid) {
  const i = wb.doc.index.get(mid);
  if (i === undefined) return;
  if (!grid.selectIndex(i)) {
    parts.filter.value = 'all';
    parts.searchSrc.value = '';
    parts.searchTgt.value = '';
    applyFilter();
    grid.selectIndex(i);
  }
  grid.scroller.focus();
}

// ---------------------------------------------------------------------------------------------
// The editor. The target is shown as text with the segment's tags as chips that cannot be
// typed into; reading it back escapes the typed text and writes every chip's tag as it was read.

function openEditor(i, replacement) {
  const m = wb.doc;
  if (!m || i < 0) return;
  const seg = m.segments[i];
  if (m.locked(seg)) {
    workMsg('该句段已锁定。可在“问题”面板上方用“解锁”后再编辑。', 'info');
    showUnlock(seg);
    return;
  }
  parts.editor.hidden = false;
  renderTokens(clear(parts.editorSrc), m.tokens(seg.src));
  let markup = replacement !== undefined ? replacement : m.target(seg);
  if (!markup && replacement === undefined) markup = tagSkeleton(seg.src).join('');
  // Opened with a memory match, the editor holds a change of the target: applied as it stands it
  // replaces the target, and dropped it asks first, as typed text does. It is compared with the
  // target it replaces, read back as the editor reads it.
  let before = null;
  if (replacement !== undefined) {
    fillEditor(m.target(seg));
    before = readEditor();
  }
  fillEditor(markup);
  wb.beginEdit(i, readEditor());
  if (before !== null) wb.editorInitial = before;
  parts.edNote.textContent = hasTrackedChanges(m.tokens(m.target(seg))) ? '此译文含修订:编辑后按修订后的文本保存。' : '';
  // The editor, filled, takes its room from the grid: the row being edited is scrolled back into
  // sight, or a row low in the grid is hidden behind the editor it is edited in.
  const pos = grid.view[grid.pos] === i ? grid.pos : grid.view.indexOf(i);
  if (pos >= 0 && grid.ensureVisible(pos)) grid.update();
  const box = parts.editorTgt;
  box.focus();
  placeCaretAtEnd(box);
}

let unlockOffered = null;  // the segment whose unlock the side panel offers
function showUnlock(seg) {
  unlockOffered = seg.mid;
  const box = parts.sideFindings;
  const b = el('button', { type: 'button', text: '解锁此句段' });
  b.addEventListener('click', () => {
    wb.doc.unlocked.add(seg.mid);
    clearMessage(parts.workMsg);
    refresh();
    openEditor(wb.doc.index.get(seg.mid));
  });
  box.insertBefore(b, box.firstChild);
}

function fillEditor(markup) {
  const box = clear(parts.editorTgt);
  for (const p of editorParts(markup)) {
    if (p.tag !== undefined) {
      const chip = el('span', { class: 'chip ' + p.kind, contenteditable: 'false', title: p.tag, text: p.label });
      chip.dataset.tag = p.tag;
      box.appendChild(chip);
    } else {
      box.appendChild(document.createTextNode(p.text));
    }
  }
}

function readEditor() {
  const pieces = [];
  const walk = (node) => {
    for (const n of node.childNodes) {
      if (n.nodeType === Node.TEXT_NODE) pieces.push({ text: n.nodeValue });
      else if (n.nodeType === Node.ELEMENT_NODE) {
        if (n.dataset && n.dataset.tag !== undefined) pieces.push({ tag: n.dataset.tag });
        else if (n.nodeName === 'BR') pieces.push({ text: '\n' });
        else walk(n);
      }
    }
  };
  walk(parts.editorTgt);
  // The editor keeps a trailing line break of its own after the last chip; it is not content.
  while (pieces.length && pieces[pieces.length - 1].text === '\n') pieces.pop();
  return buildMarkup(pieces);
}

// The editor's undo steps are kept by the model; the page tells it of every change.
function recordEdit(typing) {
  wb.recordEdit(readEditor(), typing);
}

function undoRedo(back) {
  const markup = wb.undoRedo(readEditor(), back);
  if (markup === null) return;
  fillEditor(markup);
  const box = parts.editorTgt;
  box.focus();
  placeCaretAtEnd(box);
}

function placeCaretAtEnd(box) {
  const r = document.createRange();
  r.selectNodeContents(box);
  r.collapse(false);
  const s = getSelection();
  s.removeAllRanges();
  s.addRange(r);
}

function insertAtCaret(node) {
  const box = parts.editorTgt;
  const s = getSelection();
  if (!s.rangeCount || !box.contains(s.anchorNode)) placeCaretAtEnd(box);
  const r = getSelection().getRangeAt(0);
  r.deleteContents();
  r.insertNode(node);
  r.setStartAfter(node);
  r.collapse(true);
  s.removeAllRanges();
  s.addRange(r);
}

// Keeps what the editor holds; `confirm` also sets the segment to translated and moves on.
// `draft` false: the caller settles the draft itself (a save writes the file instead).
function commitEditor({ confirm, draft = true }) {
  const m = wb.doc;
  const i = wb.editing;
  if (!m || i < 0) return;
  const seg = m.segments[i];
  const markup = readEditor();
  // An editor left as it was opened changes nothing (a new target starts as the source's tags).
  if (!confirm && markup === wb.editorInitial) {
    closeEditor();
    return true;
  }
  // Markup that would not be well-formed never reaches the document: every later save would fail.
  const broken = markupProblem(markup);
  if (broken) {
    workMsg(`${wb.segName(i)} 未${confirm ? '确认' : '应用'}:${markupProblemText(broken)}`, 'error');
    parts.editorTgt.focus();
    return false;
  }
  const lost = missingTags(seg.src, markup);
  const takeBack = wb.keepTarget(seg, markup, confirm);
  closeEditor();
  // A segment confirmed or applied is drafted at once, not after the typing pause: the window
  // closed right after it would otherwise lose it (see onBatchResult). A confirm's draft waits
  // for the frame that shows it. So does the side panel, drawn once for the row selected then:
  // drawn here, a confirm's panel would show the confirmed segment for a frame before the move,
  // and be drawn again for the next one.
  if (draft && confirm) saveDraftAfterFrame();
  else if (draft) void saveDraftNow();
  refresh(false);
  showSideAfterFrame();
  const lostText = lost.length ? `${wb.segName(i)} 的译文缺少原文中的 ${lost.length} 个标签。` : '';
  if (!confirm) {
    if (lostText) workMsg(lostText, 'error', { actions: jumpActions([i]) });
    // An applied edit changes the target as a confirm does: the report must not go on showing
    // findings of the text it replaced.
    recheckSegment(seg);
    return true;
  }
  // The confirm can be taken back: the segment returns to what it was before.
  const undo = {
    label: '撤销确认', run: () => {
      takeBack();
      scheduleDraft();
      refresh();
      workMsg(`已撤销 ${wb.segName(i)} 的确认。`, 'info', { routine: true });
      recheckSegment(seg);
    },
  };
  const pos = grid.pos;
  grid.move(1);
  const last = grid.pos === pos;
  const said = lostText || `已确认 ${wb.segName(i)}。`;
  workMsg(said + (last ? '这是列表中的最后一个句段。' : ''), lostText ? 'error' : 'ok',
    { actions: [undo, ...(lostText ? jumpActions([i]) : [])], routine: !lostText });
  if (!last) openEditor(grid.selectedIndex());
  recheckSegment(seg);
  return true;
}

// Esc or 取消 with typed text asks before the text is dropped.
function cancelEditor() {
  if (wb.editing >= 0 && readEditor() !== wb.editorInitial && !confirm('放弃编辑器中输入的内容?')) {
    parts.editorTgt.focus();
    return;
  }
  const dropped = typedEntry();
  closeEditor();
  // The draft held the dropped text: it is written again without it.
  if (dropped) scheduleDraft();
}

function closeEditor() {
  wb.endEdit();
  parts.editor.hidden = true;
  grid.scroller.focus();
}

// ---------------------------------------------------------------------------------------------
// Save, export, tracked-change fixes

// A save into a file that did not check as well-formed when it opened asks first.
async function saveIntoBrokenFileAllowed() {
  if (!wb.savingNeedsConsent()) return true;
  return confirm('此文件打开时检查为格式不完整(可能被截断)。仍要写入吗?');
}

// While a write of the document is under way (it runs beside the page), the other commands on
// the document wait: a review started meanwhile would take the text before the write as its
// first pass. Gives back the buttons it took.
function holdDocumentButtons() {
  const held = DOCUMENT_BUTTONS.filter((b) => !parts[b].disabled);
  for (const b of held) parts[b].disabled = true;
  documentWrites++;
  let released = false;
  return () => {
    if (released) return;
    released = true;
    documentWrites--;
    // The rows of another document being opened keep every button off until they give way.
    if (leading) return;
    for (const b of held) parts[b].disabled = false;
  };
}

async function save() {
  const m = wb.doc;
  if (!m) return;
  // Nothing of a file that is not SDLXLIFF is written: a save would say "saved" of it, and leave
  // a pristine copy beside it, while no segment of it can hold a translation.
  const refused = !m.segments.length && notSdlxliffWord(m, 'save');
  if (refused) return void workMsg(refused, 'error');
  // The edit applied here is not drafted first: the save writes it into the file, whose clear of
  // the draft would follow at once. A save that does not write it drafts it instead.
  if (wb.editing >= 0 && !commitEditor({ confirm: false, draft: false })) return;
  let settled = false;
  try {
    settled = await saveApplied(m);
  } finally {
    if (!settled && wb.isOpen(m)) void saveDraftNow();
  }
}

// The save of `m` once no edit is left in the editor; true when it settled the draft (written
// the file and cleared the draft, or drafted the edits made meanwhile).
async function saveApplied(m) {
  if (!(await saveIntoBrokenFileAllowed())) return void workMsg('未保存:文件格式不完整。修改仍在草稿中。', 'info');
  if (wb.changedOnDisk(await call('file_fingerprint', { path: m.path })) &&
      !confirm('文件在打开后已被其他程序修改。保存会用窗口中的译文覆盖那些修改。仍要保存吗?')) {
    await saveDraftNow();
    workMsg('未保存:文件在打开后已被其他程序修改。重新打开文件可看到那些修改;你的修改仍在草稿中。', 'info');
    return true;
  }
  // A target whose tags do not pair would make the whole file unwritable: it is named first.
  const broken = wb.brokenTargets();
  if (broken.length) return void saveRefused(broken, '');
  // The page keeps answering while the save is under way: only what it sent is marked saved.
  const sent = m.unsaved();
  const release = holdDocumentButtons();
  try {
    try {
      // The translations of a large document are some megabytes of JSON: written in slices and
      // handed over a piece at a time, so that the page answers meanwhile (the text is the same).
      const slicer = new Slicer();
      await invokeSliced('save_plain', m.saveArgs(), () => slicer.pause());
    } finally {
      // The file is written: the other commands may go on; the save itself waits for its end.
      release();
      parts.save.disabled = true;
    }
    m.committed(sent);
    clearTimeout(draftTimer);
    draftTimer = 0;
    draftFramed = false;
    // Edits made meanwhile keep their draft, which names the written file's fingerprint (a draft
    // naming the file before the save would be offered after a crash as older than the file).
    // With nothing to keep, the clear (on the draft lane, after any write still out) and the
    // fingerprint are asked for at once.
    if (m.dirty()) {
      const written = await call('file_fingerprint', { path: m.path });
      if (wb.isOpen(m)) wb.fingerprint = written || '';
      await saveDraftNow();
    } else {
      const [, written] = await Promise.all([
        saveDraftNow(),
        call('file_fingerprint', { path: m.path }),
      ]);
      if (wb.isOpen(m)) wb.fingerprint = written || '';
    }
    workMsg('已保存。', 'ok');
    // The open-time check is made again: a save that mended its findings clears the warning.
    if (wb.verify && !wb.verify.passed) await verifyOnOpen(m);
    // A file written on the translator's word while it was not well-formed is still not: the
    // save wrote the targets, but no other tool may read the file, which "saved" alone hides.
    if (wb.isOpen(m) && wb.verify && !wb.verify.wellFormed) {
      workMsg('已写入译文,但文件仍不是格式完整的 XML(打开时即已不完整,保存无法补全),其他工具可能无法读取。', 'error');
    }
    return true;
  } catch (err) {
    const named = wb.brokenTargets(true);
    if (named.length) saveRefused(named, errorText(err));
    else showError(parts.workMsg, '保存失败:', err, 'save_plain');
    return false;
  } finally {
    parts.save.disabled = false;
    refresh();
  }
}

function saveRefused(broken, raw) {
  const first = broken[0];
  const more = broken.length > 1 ? `(另有 ${broken.length - 1} 个句段也是如此)` : '';
  const what = first.p.kind === 'text' ? '的译文含有不能原样写入文件的字符' : '的译文标签不成对';
  workMsg(`保存失败,文件未改动:${wb.segName(first.i)} ${what}:${markupProblemText(first.p)}${more}`, 'error',
    { actions: jumpActions(broken.map((b) => b.i)), detail: raw });
}

async function exportTarget() {
  const m = wb.doc;
  const outPath = await call('plugin:dialog|save', {
    title: '导出译文文件', defaultPath: m.path.replace(/\.sdlxliff$/i, '') + '.export.sdlxliff',
    filters: [{ name: 'SDLXLIFF', extensions: ['sdlxliff'] }],
  }, parts.workMsg);
  if (!outPath) return;
  // The note on unsaved edits is part of the closing message: said before the export, it was
  // cleared by the call and replaced by its word at once.
  const unsaved = m.dirty() ? '\n注意:导出的是文件中已保存的内容,未保存的修改不在其中。' : '';
  const r = await call('export_target', { path: m.path, outPath }, parts.workMsg);
  if (r !== undefined) workMsg('已导出到 ' + outPath + unsaved, unsaved ? 'info' : 'ok');
}

// The fixes of the review (and the translator's own edits) written into the file as tracked
// changes against the first-pass text.
async function applyFixes() {
  const m = wb.doc;
  // The write opens the file again: the batches of a job still under way would land in the
  // document it replaces, which is no longer shown or drafted.
  if (wb.job) return workMsg(`正在${wb.job.kind === 'review' ? '审校' : '翻译'}:写入修订会重新打开文件,请等任务结束(或取消它)后再写入修订。`, 'info');
  const first = wb.fixes();
  if (first.pending && !confirm(`还有 ${first.pending} 条审校建议未决定(未决定的不写入),继续写入?`)) return;
  if (!first.fresh.length) {
    // An accepted suggestion left out is named with its reason, or "nothing to write" reads as
    // if it had been written before.
    if (first.refused.length) workMsg(nothingToWriteText(first.refused, (mids) => wb.rowList(mids)), 'error', { actions: jumpActions(first.refused.map((x) => m.index.get(x.mid)).filter((i) => i !== undefined)) });
    else workMsg('没有可写入的修改。', 'info');
    return;
  }
  if (!(await saveIntoBrokenFileAllowed())) return;
  let written;
  const release = holdDocumentButtons();
  try {
    written = await wb.writeFixes();
  } catch (e) {
    if (!e || (e.baseline === undefined && !e.fixes)) {
      showError(parts.workMsg, '写入修订失败:', e, 'apply_fixes');
      return;
    }
    if (e.baseline !== undefined) {
      showError(parts.workMsg, '写入修订失败:无法读取 first-pass 基线,文件未改动。', e.baseline, 'open_sdlxliff');
      return;
    }
    const raw = errorText(e.error);
    const segs = Object.entries(e.fixes).map(([mid, f]) => {
      const seg = m.segments[m.index.get(mid)];
      return seg ? { row: m.index.get(mid), mid, src: seg.src, tgt: f.target, was: seg.tgt, locked: !!seg.locked } : null;
    }).filter(Boolean);
    const others = m.segments.filter((seg) => !Object.hasOwn(e.fixes, seg.mid)).map((seg) => ({ row: m.index.get(seg.mid), mid: seg.mid, src: seg.src, tgt: seg.tgt }));
    const why = fixesFailure(raw, segs, others);
    if (why) workMsg(why.text, 'error', { actions: jumpActions(why.rows), detail: raw });
    else showError(parts.workMsg, '写入修订失败:', e.error, 'apply_fixes');
    return;
  } finally {
    release();
  }
  if (!written) return;
  const { r, fixes, fresh, refused } = written;
  wb.fixesWritten(m.path, fixes, r);
  // Another document opened meanwhile stays open as it is.
  if (wb.doc !== m) return;
  // Suggestions not written (undecided, rejected) are still the translator's after the reopen.
  const kept = wb.keptAfterWrite(r, refused);
  const unwritten = wb.editsNotWritten(r);
  // "Skipped" alone leaves the translator thinking those edits are gone or in the file: they are
  // neither, and a plain save is what writes them.
  const skipped = new Set(Array.isArray(r.skipped) ? r.skipped : []);
  const skippedKept = unwritten.filter((e) => skipped.has(e.mid)).length;
  const summary = wb.fixesSummary(r, fresh, refused, skippedKept ? `跳过的 ${skippedKept} 处修改无法标为修订,仍在窗口中、尚未保存(“保存”可直接写入)。` : '');
  const levels = wb.levelsOfWritten(r);
  await openPathAfterWrite(m.path);
  if (kept.length && wb.doc && wb.doc.path === m.path) {
    wb.reviewFindings = kept;
    showReport();
  }
  // Edits the write did not take are not lost with the reopen: they stay, unsaved, with a draft,
  // asked for at once (the write cleared the one before; see onBatchResult).
  if (unwritten.length && wb.doc && wb.doc.path === m.path) {
    for (const e of unwritten) {
      if (e.unlocked) wb.doc.unlocked.add(e.mid);
      wb.doc.setTarget(e.mid, e.tgt, e.conf);
    }
    refresh();
  }
  const levelled = wb.doc && wb.doc.path === m.path && wb.restoreLevels(levels);
  if (levelled) refresh();
  if (levelled || (unwritten.length && wb.doc && wb.doc.path === m.path)) void saveDraftNow();
  // The summary stays on screen after the reopen (which clears the last document's messages).
  showMessage(parts.fixesSummary, summary, skipped.size || (refused && refused.length) ? 'error' : 'ok');
}

async function openPathAfterWrite(path) {
  // The written edits' draft is cleared, not flushed: a draft still waiting would otherwise be
  // written by the reopen after the clear, naming the file before the write.
  clearTimeout(draftTimer);
  draftTimer = 0;
  draftFramed = false;
  wb.doc.edits.clear();
  // A write still out on the draft lane would land after the clear.
  await drafts.settled();
  await call('clear_draft', { path });
  await openPath(path, { afterWrite: true });
}

// ---------------------------------------------------------------------------------------------
// The open document's own settings ("本文件设置")

let settingsShown = null; // {model, stored, read}: the panel's document, its settings as read, and a reader of its form

async function openDocSettings() {
  const m = wb.doc;
  if (!m) return;
  clearMessage(parts.docSettingsMsg);
  const form = clear(parts.docSettingsForm);
  form.appendChild(el('p', { class: 'note', text: '正在读取…' }));
  parts.docSettings.hidden = false;
  const list = (name, args) => invoke(name, args).then((v) => (Array.isArray(v) ? v : []), () => []);
  const [stored, termbases, rulelibs, promptlibs, sources] = await Promise.all([
    invoke('load_term_settings', { path: m.path }).catch(() => null), list('list_termbases'), list('list_rulelibs'), list('list_promptlibs'),
    m.sourceLanguage && m.targetLanguage ? list('tm_source_files', { sourceLang: m.sourceLanguage, targetLang: m.targetLanguage }) : Promise.resolve([]),
  ]);
  wb.notePromptlibs(promptlibs);
  if (!wb.isOpen(m) || parts.docSettings.hidden) return;
  wb.setTermSettings(stored);
  const f = settingsForm(stored);
  clear(form);
  const boxes = (name, items, chosen) => {
    // A library the file names that is not there any more stays listed, so that it can be taken off.
    const known = new Set(items.map((x) => x.id));
    const all = [...items, ...chosen.filter((id) => !known.has(id)).map((id) => ({ id, name: `${id}(不存在)` }))];
    const set = el('fieldset', { dataset: { choice: name } }, el('legend', { text: { libraries: '术语库', ruleLibraries: '规则库' }[name] }));
    if (!all.length) set.appendChild(el('span', { class: 'note', text: '没有可选的库(在“资源库”页新建)。' }));
    for (const x of all) {
      set.appendChild(el('label', {}, el('input', { type: 'checkbox', value: x.id, checked: chosen.includes(x.id) }), ' ', x.name || x.id));
    }
    set.appendChild(el('div', { class: 'note', text: '都不勾选:跟随全局(“资源库”页的“使用”)。' }));
    return set;
  };
  const promptSel = el('select', { id: 'doc-promptlib' }, el('option', { value: '', text: '跟随全局' }),
    promptlibs.map((p) => el('option', { value: p.id, text: p.name || p.id })),
    f.promptTemplateId && !promptlibs.some((p) => p.id === f.promptTemplateId) ? el('option', { value: f.promptTemplateId, text: `${f.promptTemplateId}(不存在)` }) : null);
  promptSel.value = f.promptTemplateId || '';
  const tmSel = el('select', { id: 'doc-tm' }, el('option', { value: 'unset', text: '跟随全局(使用)' }), el('option', { value: 'on', text: '使用' }), el('option', { value: 'off', text: '不使用' }));
  tmSel.value = f.tm;
  const sourceNames = [...sources.map((x) => x.sourceFile), ...(f.tmSourceFiles || []).filter((x) => !sources.some((y) => y.sourceFile === x))];
  const sourceSet = el('div', { id: 'doc-tm-sources' }, sourceNames.map((name) => el('label', { title: name },
    el('input', { type: 'checkbox', value: name, checked: !!(f.tmSourceFiles && f.tmSourceFiles.includes(name)) }), ' ', fileName(name))));
  if (!sourceNames.length) sourceSet.appendChild(el('span', { class: 'note', text: '此语言对的记忆库还没有来源文件。' }));
  const policySel = el('select', { id: 'doc-policy' }, el('option', { value: 'unset', text: '跟随规则库' }), el('option', { value: 'recommended', text: '推荐设置' }),
    el('option', { value: 'custom', text: '自定义' }), el('option', { value: 'off', text: '不检查' }));
  policySel.value = f.policy.kind;
  const minVariants = el('input', { id: 'doc-policy-min', type: 'number', min: '2', step: '1', value: String(f.policy.minVariantsToFlag), style: 'width:4rem' });
  const shorter = el('input', { id: 'doc-policy-short', type: 'number', min: '0', step: '1', value: String(f.policy.ignoreSourceShorterThan), style: 'width:4rem' });
  const custom = el('span', {}, ' 译法至少 ', minVariants, ' 种时提示,忽略短于 ', shorter, ' 个字符的原文');
  const showCustom = () => { custom.hidden = policySel.value !== 'custom'; };
  policySel.addEventListener('change', showCustom);
  showCustom();
  form.append(boxes('libraries', termbases, f.libraries), boxes('ruleLibraries', rulelibs, f.ruleLibraries),
    el('fieldset', {}, el('legend', { text: '提示词库' }), promptSel, el('div', { class: 'note', text: '翻译、审校和提示词预览使用它的要求和附加规则。' })),
    el('fieldset', {}, el('legend', { text: '记忆库' }), tmSel, el('div', { class: 'note', text: '来源(都不勾选:此语言对的全部来源):' }), sourceSet),
    el('fieldset', {}, el('legend', { text: '一致性检查' }), policySel, custom));
  const checked = (name) => [...form.querySelectorAll(`fieldset[data-choice="${name}"] input:checked`)].map((x) => x.value);
  settingsShown = {
    model: m, stored,
    read: () => ({
      libraries: checked('libraries'), ruleLibraries: checked('ruleLibraries'), promptTemplateId: promptSel.value || null, tm: tmSel.value,
      tmSourceFiles: [...sourceSet.querySelectorAll('input:checked')].map((x) => x.value),
      policy: { kind: policySel.value, minVariantsToFlag: minVariants.value, ignoreSourceShorterThan: shorter.value },
    }),
  };
  parts.docSettings.dataset.ready = 'true';
  parts.docSettingsSave.focus({ preventScroll: true });
}

function closeDocSettings() {
  parts.docSettings.hidden = true;
  delete parts.docSettings.dataset.ready;
  settingsShown = null;
}

// Writes what the translator changed in the panel, as one patch; the checks, jobs and side panel
// read the written settings from then on.
async function saveDocSettings() {
  const shown = settingsShown;
  if (!shown || !wb.isOpen(shown.model)) return;
  const patch = settingsPatch(shown.stored, shown.read(), wb.fingerprint);
  if (!Object.keys(patch).length) return showMessage(parts.docSettingsMsg, '没有改动。', 'info');
  parts.docSettingsSave.disabled = true;
  clearMessage(parts.docSettingsMsg);
  let written;
  try {
    written = await invoke('update_file_asset_settings', { path: shown.model.path, patch });
  } catch (err) {
    return showError(parts.docSettingsMsg, '本文件设置未能保存:', err, 'update_file_asset_settings');
  } finally {
    parts.docSettingsSave.disabled = false;
  }
  if (settingsShown !== shown) return;
  shown.stored = written;
  if (wb.isOpen(shown.model)) {
    wb.setTermSettings(written);
    resetAssets();
    wb.sideChanged();
    // The sections follow the claims pattern of the rule libraries the document now uses.
    chosenRuleLibs(await docChoiceNow(shown.model)).then((libs) => sectionsReady(shown.model, libs), () => {});
  }
  showMessage(parts.docSettingsMsg, '已保存本文件设置。重新检查、翻译和审校时使用。', 'ok');
}

// ---------------------------------------------------------------------------------------------
// Mechanical checks

// Checks `segs` of the open document with the chosen assets.
// The scoped rules wait for the document's sections, and the consistency settings read the
// document's own policy (its settings file, which another client or the assistant may change).
async function checkRuns(segs) {
  const m = wb.doc;
  const assets = await docAssets(await docChoiceNow(m, true));
  await sectionsReady(m, assets.ruleLibs);
  return wb.check(segs, assets, { includeUntranslated: parts.checkUntranslated.checked });
}

// What the open document uses (docChoice): its settings file over the global choices. The file
// is read again when `reload`: another client or the assistant may have changed it since.
async function docChoiceNow(model, reload = false) {
  if (reload || !wb.termSettings) {
    const ts = await invoke('load_term_settings', { path: model.path }).catch(() => null);
    if (wb.isOpen(model)) wb.setTermSettings(ts);
  }
  const s = await settings();
  const choice = docChoice(s.ui, wb.isOpen(model) ? wb.termSettings : null);
  if (wb.isOpen(model)) parts.docOwn.textContent = ownChoiceText(choice, wb.execPolicy);
  return choice;
}

// The libraries `choice` names, read, with the document's own settings of its terms.
async function docAssets(choice) {
  const assets = await selectedAssets(choice);
  return { ...assets, terms: withTermOverrides(assets.terms, choice.overrides) };
}

async function runChecks() {
  const m = wb.doc;
  const msg = parts.reportMsg;
  // A check of a file that is not SDLXLIFF would read nothing and call that a pass.
  const refused = !m.segments.length && notSdlxliffWord(m, 'check');
  if (refused) return void showMessage(msg, refused, 'error');
  parts.check.disabled = true;
  showMessage(msg, '正在检查…', 'info');
  let run;
  try {
    wb.checkTexts = new Map();
    mark('check:start');
    run = await checkRuns(m.segments);
  } catch (err) {
    showError(msg, '检查失败:', err, 'mechanical_check');
    return;
  } finally {
    parts.check.disabled = false;
  }
  mark('check:answered');
  if (!wb.isOpen(m)) return;
  wb.setReport({ findings: run.findings, skipped: run.skipped, otherPair: run.otherPair, scopedSkipped: run.scopedSkipped, unread: run.unread });
  showTotals();
  showReport();
  mark('check:drawn');
}

// An edited segment is checked again at once when a report is on screen. Only the latest check
// of a segment is merged: an apply and a quick confirm after it may answer out of order.
const recheckTickets = new Map();
async function recheckSegment(seg) {
  const m = wb.doc;
  if (!wb.report || !m) return;
  const ticket = (recheckTickets.get(seg.mid) || 0) + 1;
  recheckTickets.set(seg.mid, ticket);
  let run;
  try {
    run = await checkRuns([seg]);
  } catch (err) {
    if (recheckTickets.get(seg.mid) !== ticket) return;
    return showError(parts.reportMsg, `${wb.segName(m.index.get(seg.mid))} 未能重新检查:`, err, 'mechanical_check');
  }
  if (recheckTickets.get(seg.mid) !== ticket || !wb.isOpen(m) || !wb.report) return;
  wb.mergeRecheck(seg.mid, run.findings);
  showTotals();
  showReport();
}

function showTotals() {
  const t = wb.totalsLine();
  if (!t) return;
  showMessage(parts.reportMsg, t.text, t.passed ? 'ok' : 'error', { actions: [
      { label: '保存报告(TSV)', run: () => saveReport('tsv') }, { label: '保存报告(HTML)', run: () => saveReport('html') },
    ] });
  // A report is no error to dismiss: its totals stay with the report.
  const x = parts.reportMsg.querySelector('.msg-dismiss');
  if (x) x.remove();
}

async function saveReport(kind) {
  const m = wb.doc;
  const outPath = await call('plugin:dialog|save', {
    title: '保存检查报告', defaultPath: m.path.replace(/\.sdlxliff$/i, '') + '.qa.' + kind,
    filters: [{ name: kind === 'tsv' ? 'TSV' : 'HTML', extensions: [kind] }],
  }, parts.workMsg);
  if (!outPath) return;
  const kept = textTargetProblem(outPath, '检查报告');
  if (kept) return workMsg(kept, 'error');
  const rows = reportRows(wb.findingsShown().all, wb.ignored,
    (mid) => { const i = m.index.get(mid); return i === undefined ? '' : i + 1; }, (mid) => wb.checkTexts.get(mid));
  const name = fileName(m.path);
  const content = kind === 'tsv' ? reportTsv(rows) : reportHtml(rows, `检查报告:${name}`);
  const ok = await call('write_text_file', { path: outPath, content }, parts.workMsg);
  if (ok !== undefined) workMsg('检查报告已保存到 ' + outPath, 'ok');
}

// The report: the checks' findings, then the review's, each suggestion with its accept and reject.
// Ignored findings count for nothing and are listed only when asked for.
function showReport() {
  const m = wb.doc;
  const { all, live, open } = wb.findingsShown();
  m.setFindings(open);
  const box = clear(parts.report);
  const nIgnored = all.length - live.length;
  if (nIgnored) {
    const toggle = el('label', { class: 'show-ignored' }, el('input', { type: 'checkbox', id: 'show-ignored' }), ` 显示已忽略的 ${nIgnored} 条`);
    toggle.firstChild.checked = wb.showIgnored;
    toggle.firstChild.addEventListener('change', (e) => { wb.showIgnored = e.target.checked; showReport(); });
    box.appendChild(toggle);
  }
  const list = wb.showIgnored ? all : live;
  const { shown, more } = wb.reportPage(list);
  appendFindings(box, shown);
  if (more) box.appendChild(reportMore(box, list, shown.length, more));
  refresh(true, { findingsOnly: true });
}

function appendFindings(box, findings) {
  for (const f of findings) {
    const item = findingItem(f, true);
    if (f.kind === 'review' && f.suggestion) item.appendChild(decisionBar(f));
    box.appendChild(item);
  }
}

// The button under the report's `drawn` items of `list` that draws its next page below them. Only
// the new page is drawn: a report of a few thousand findings drawn whole again at each page held
// the window for seconds. (A change of the findings draws the report anew, this button with it.)
function reportMore(box, list, drawn, more) {
  const next = el('button', { type: 'button', class: 'report-more', text: moreText(more) });
  next.addEventListener('click', () => {
    wb.showMoreReport();
    next.remove();
    const page = wb.reportPage(list);
    appendFindings(box, page.shown.slice(drawn));
    if (page.more) box.appendChild(reportMore(box, list, page.shown.length, page.more));
  });
  return next;
}

function decisionBar(f) {
  const label = { pending: '未决定', accepted: '已采纳', rejected: '已拒绝' };
  const state_ = el('span', { class: 'decision ' + f.decision, text: label[f.decision] });
  const set = (d) => (ev) => {
    ev.stopPropagation();
    f.decision = d;
    state_.textContent = label[d];
    state_.className = 'decision ' + d;
    wb.doc.setFindings(wb.findingsShown().open);
    refresh();
  };
  // The suggestion can be reworded before it is accepted.
  const edit = (ev) => {
    ev.stopPropagation();
    const next = prompt('修改建议的译文:', f.suggestion);
    if (next === null || next === f.suggestion) return;
    f.suggestion = next;
    showReport();
  };
  return el('div', { class: 'decide' }, state_, ' ',
    el('button', { type: 'button', class: 'accept', text: '采纳', onclick: set('accepted') }), ' ',
    el('button', { type: 'button', class: 'reject', text: '拒绝', onclick: set('rejected') }), ' ',
    el('button', { type: 'button', class: 'edit', text: '修改', onclick: edit }));
}

// ---------------------------------------------------------------------------------------------
// Translation and review jobs

// Settles when the job under way ends (see stopJobBeforeOpen).
let jobEnded = Promise.resolve();
let endedNow = () => {};

function startJob(kind, label, segments) {
  const id = wb.startJob(kind, segments);
  jobEnded = new Promise((r) => { endedNow = r; });
  parts.job.hidden = false;
  parts.jobLabel.textContent = label;
  parts.jobProgress.value = 0;
  parts.jobProgress.max = 1;
  parts.jobCounts.textContent = '准备中…';
  parts.translate.disabled = parts.review.disabled = true;
  return id;
}

function endJob() {
  wb.endJob();
  endedNow();
  parts.job.hidden = true;
  parts.translate.disabled = parts.review.disabled = !wb.doc || documentWrites > 0 || buttonsHeldForOpen;
}

function onJobProgress(p) {
  if (!wb.ownsJobEvent(p)) return;
  parts.jobProgress.max = Math.max(1, p.total || 0);
  parts.jobProgress.value = p.done || 0;
  parts.jobCounts.textContent = jobCountsText(p, wb.job);
}

// A batch's translations arrive before the job ends: shown as drafts, and kept in the
// document's draft, so that a program ended before the job does not lose the batches it received.
// The draft is asked for at once, not after the typing pause: a window closed a moment after the
// batch was shown ends the program without a word to the page, and only a write already asked
// for is waited for. Batches that come while a write is out are written together after it. The
// grid shows them at the next frame, once for all the batches that came before it.
function onBatchResult(p) {
  if (!wb.ownsJobEvent(p) || !wb.doc) return;
  wb.writeDrafts(p.results);
  if (wb.isOpen(wb.job.doc)) void saveDraftNow();
  batchesShown.request();
}
// The side panel stays as drawn: a batch brings nothing it shows (terms, matches, findings), and
// drawn again each frame its memory lookup, which waits for the selection to rest, never answered
// while the job ran, leaving Ctrl+1 … without matches.
const batchesShown = new FrameGate(() => refresh(false), (fn) => afterFrame(fn));

function onTranslationProgress(p) {
  if (!wb.ownsJobEvent(p)) return;
  const phase = p.phase === 'parsing' ? '解析中' : '请求中';
  parts.jobLabel.textContent = `翻译 · 批次 ${(p.batchSeq || 0) + 1}/${p.totalBatches || 0} ${phase}`;
}

function onReviewFindings(p) {
  if (!wb.ownsJobEvent(p)) return;
  parts.jobLabel.textContent = `审校 · 已有 ${(p.findings || []).length} 条意见`;
}

// The settings, libraries, engine and texts a job of the open document sends: its own prompt
// library's texts when its settings file names one. {refusal} when that library cannot be read:
// a job with the global texts instead would not be the one the translator chose.
async function jobCommonArgs() {
  const s0 = await settings();
  const choice = await docChoiceNow(wb.doc, true);
  const assets = await docAssets(choice);
  // Nor would a job without the terms or rules of a chosen library it cannot read.
  if (assets.unread.length) return { refusal: unreadLibrariesText(assets.unread) };
  const engine = engineDescriptor(s0);
  let ui = s0.ui || {};
  if (choice.promptlib) {
    let loaded;
    try {
      loaded = await invoke('load_promptlib', { id: choice.promptlib });
    } catch (err) {
      return { refusal: `本文件选用的提示词库${wb.promptlibLabel(choice.promptlib)}无法读取:${errorText(err)}` };
    }
    if (!loaded || !loaded.lib) return { refusal: `本文件选用的提示词库${wb.promptlibLabel(choice.promptlib)}已不存在,请在“本文件设置”中改选。` };
    ui = withPromptlib(ui, loaded.lib, choice.promptlib);
  }
  const s = { ...s0, ui };
  // Style references go with a translation unless the translator turned them off on the engines
  // page: quoting the file's confirmed translations is how a job keeps to them.
  return { s, assets, choice, engine, batchSize: positiveCount(ui.batchSize, 10), rules: ui.rulesText || '', styleEnabled: ui.styleEnabled !== false };
}

// Runs one model job: the progress bar and cancel while it runs, a readable failure after.
// `segments`: their number, or (a translation) the segments themselves, so that what the
// translator changes meanwhile is kept (see WorkbenchModel.writeDrafts).
async function runJob(kind, title, command, label, segments, args, done) {
  const jobId = startJob(kind, label, segments);
  try {
    done(await invoke(command, args(jobId)));
  } catch (err) {
    showError(parts.workMsg, `${title}失败:`, err, command);
  } finally {
    endJob();
    refresh();
  }
}

// The cloud engine needs a signed-in account: asked before a job, not found out batch by batch.
async function cloudSignInMissing(engine, title) {
  if (!engine || engine.kind !== 'cloud') return false;
  try {
    await invoke('auth_me');
    return false;
  } catch (err) {
    if (!isSignedOut(errorText(err))) return false; // the job's own failure will say what is wrong
    workMsg(`${title}未开始:所选的云端引擎需要先登录账户。`, 'error', { actions: [
      { label: '去“账户”页登录', run: () => document.querySelector('#tabs button[data-page="account"]').click() }] });
    return true;
  }
}

// From a click until its job holds the buttons, the job is being made ready (its settings and
// libraries read, the account asked): a second click meanwhile started a second job over the same
// segments, sent and paid for twice, and the first to end took the job away from the other, whose
// end then failed. One job at a time, from the first click on; the job bar holds the turn.
async function oneJobAtATime(start) {
  if (wb.job) return;
  await oneAtATime(parts.job, start);
}

// Translates the segments of the job scope, or with `retry` ({mids, snapshot}) exactly those
// segments: the ones a run before left unfinished, as they were then.
function translate(retry = null) {
  return oneJobAtATime(() => translateNow(retry));
}

async function translateNow(retry) {
  const { segs, confirmed, refusal, changed } = retry ? wb.retryTargets(retry.mids, retry.snapshot) : wb.translateTargets(parts.jobScope.value, grid.selectedIndex());
  if (refusal) return workMsg(refusal, 'info');
  const c = await jobCommonArgs();
  if (c.refusal) return workMsg(c.refusal, 'error');
  const refused = wb.engineRefusal(c.engine, '翻译');
  if (refused) return workMsg(refused, 'error');
  if (await cloudSignInMissing(c.engine, '翻译')) return;
  if (confirmed && !confirm(`此次翻译将覆盖 ${confirmed} 条已确认的译文(共 ${segs.length} 个句段),确定继续?`)) {
    return workMsg('已取消:已确认的译文未改动。', 'info');
  }
  // A job whose translations cannot be kept in the draft says so as it starts, not only once the
  // first draft past the bound has been refused: the translator then saves as the job goes.
  const draftBytes = wb.draftBytesAfterTranslating(segs);
  if (draftBytes > DRAFT_MAX_BYTES) workMsg(draftOverBoundText(draftBytes), 'error');
  await runJob('translate', '翻译', 'translate_batch', `翻译 ${segs.length} 个句段`, segs, (jobId) => wb.translateArgs(jobId, segs, c), (r) => {
    const job = wb.job;
    const path = job.doc.path;
    const said = wb.translationDone(r, segs);
    const retry = said.retry && { mids: said.retry, snapshot: wb.retrySnapshot(said.retry) };
    // The batches drafted what they brought; only an end that changed more writes again.
    if (wb.draftedLast && wb.isOpen(job.doc)) void saveDraftNow();
    // Stopped for the open of another document: said there, naming this one.
    if (job.leaving) {
      const name = fileName(path);
      job.leaving.word = { text: `${name}:${said.text}`, kind: said.kind === 'error' ? 'error' : 'info', name, path: job.doc.path };
      return;
    }
    // The retry runs on the file the job ran on (opened again after a write, it holds the same
    // segments), never on another one opened since.
    const actions = said.retry ? [{ label: '重试未完成的句段', run: () => {
      if (!wb.doc || wb.doc.path !== path) return workMsg('未重试:已打开另一个文件。', 'info');
      if (wb.job) return workMsg('未重试:另一个任务正在进行。', 'info');
      translate(retry);
    } }] : [];
    const kept = changed ? `\n另有 ${changed} 个句段在上次翻译后已改动,未重试。` : '';
    // Said once the draft of the last batches is written: a draft that could not be written is
    // part of the word, which would otherwise cover the failure's own message.
    const doc = job.doc;
    void drafts.settled().then(() => {
      // A job started meanwhile has the line now: this word would cover it.
      if (!wb.isOpen(doc) || wb.job) return;
      const shown = withDraftRefusal({ text: said.text + kept, kind: said.kind }, draftRefusalOf(doc));
      workMsg(shown.text, shown.kind, { detail: said.detail, actions });
    });
  });
}

function review() {
  return oneJobAtATime(reviewNow);
}

async function reviewNow() {
  const segs = wb.reviewTargets(parts.jobScope.value, grid.selectedIndex());
  if (!segs.length) return workMsg('没有可审校的句段(需要有译文)。', 'info');
  const c = await jobCommonArgs();
  if (c.refusal) return workMsg(c.refusal, 'error');
  const refused = wb.engineRefusal(c.engine, '审校');
  if (refused) return workMsg(refused, 'error');
  if (await cloudSignInMissing(c.engine, '审校')) return;
  await runJob('review', '审校', 'run_review', `审校 ${segs.length} 个句段`, segs, (jobId) => wb.reviewArgs(jobId, segs, c), (r) => {
    const job = wb.job;
    if (job.leaving) {
      job.leaving.word = { text: `已停止 ${fileName(job.doc.path)} 的审校,它的审校意见未保留。`, kind: 'info' };
      return;
    }
    const said = wb.reviewDone(r);
    showReport();
    workMsg(said.text, said.kind, { detail: said.detail });
  });
}

// Shows, without calling a model, the prompts a translation and a review of the selected
// segment (else the first one) would send, with the instructions, rules and style references
// the jobs use now.
async function previewPrompt() {
  if (!wb.doc || !wb.doc.segments.length) return;
  const doc = wb.doc;
  const i = Math.max(0, grid.selectedIndex());
  const seg = doc.segments[i];
  const c = await jobCommonArgs();
  if (c.refusal) return workMsg(c.refusal, 'error');
  const modes = [['translate', '翻译'], ...(doc.plainTarget(seg).trim() ? [['review', '审校']] : [])];
  // The memory block the translation would carry; a memory that cannot be read leaves it out,
  // as the job does, and says so.
  let tmBlock = '';
  let tmFailed = '';
  try {
    tmBlock = await wb.previewMemoryBlock(seg, c.choice);
  } catch (err) {
    tmFailed = errorText(err);
  }
  if (!wb.isOpen(doc)) return;
  const texts = [];
  for (const [mode, name] of modes) {
    let p;
    try {
      p = await invoke('preview_prompt', { input: wb.previewInput(mode, seg, c, tmBlock) });
    } catch (err) {
      return showError(parts.workMsg, '预览提示词失败:', err, 'preview_prompt');
    }
    if (!wb.isOpen(doc)) return;
    texts.push(`【${name}提示词】\n` + (p.fullText || '') + (p.effectiveInstructionsNote ? `\n\n(注:${p.effectiveInstructionsNote})` : '') +
      (mode === 'translate' && tmFailed ? `\n\n(注:记忆库查询失败,未含记忆库参考:${tmFailed})` : ''));
  }
  parts.previewTitle.textContent = `提示词预览:${wb.segName(i)}`;
  parts.previewText.textContent = texts.join('\n\n');
  parts.promptPreview.hidden = false;
  // Read from its top: the style block and the instructions come first.
  parts.previewClose.focus({ preventScroll: true });
  parts.previewText.parentElement.scrollTop = 0;
}

async function cancelJob() {
  if (!wb.job) return;
  const r = await call('cancel_job', { jobId: wb.job.id }, parts.workMsg);
  if (r !== undefined) parts.jobCounts.textContent += ' · 正在取消…';
}

// ---------------------------------------------------------------------------------------------
// Keyboard

// Selects the next row of the view after the selection of `kind` (see WorkbenchModel.nextRow);
// false, with `none` said, when there is none.
function selectNext(kind, none) {
  const p = wb.nextRow(grid.view, grid.pos, kind);
  if (p < 0) {
    const hidden = wb.doc ? wb.hiddenRows(grid.view, kind) : 0;
    const what = kind === 'finding' ? '有问题的句段' : '未确认的句段';
    workMsg(none + (hidden ? `当前筛选之外还有 ${hidden} 个${what}:把筛选改为“全部句段”并清空搜索即可看到。` : ''), 'info');
    return false;
  }
  grid.select(p);
  return true;
}

function nextUnconfirmed() {
  if (wb.editing >= 0 && !commitEditor({ confirm: false })) return;
  if (selectNext('unconfirmed', '后面没有未确认的句段了。')) openEditor(grid.selectedIndex());
}

function nextFinding() {
  if (wb.editing >= 0 && !commitEditor({ confirm: false })) return;
  selectNext('finding', wb.report ? '后面没有有问题的句段了。' : '还没有检查报告:请先运行“机械检查”。');
  grid.scroller.focus();
}

// Ctrl+1 … pressed before the panel's memory lookup has answered waits for it. What the
// translator did meanwhile wins: a move to another row, or the editor changed, takes no match.
async function insertMatch(n) {
  if (wb.matches[n] === undefined) {
    const at = { row: grid.selectedIndex(), editing: wb.editing, typed: wb.editing >= 0 ? readEditor() : null, doc: wb.doc };
    // The panel of a new selection is drawn after the frame that shows it.
    for (let k = 0; sideDue && k < 10; k++) await new Promise((r) => afterFrame(r));
    await wb.settledMatches();
    if (wb.doc !== at.doc || grid.selectedIndex() !== at.row || wb.editing !== at.editing ||
        (at.editing >= 0 && readEditor() !== at.typed)) return;
  }
  const text = wb.matches[n];
  if (text === undefined) return workMsg(`没有第 ${n + 1} 条匹配。`, 'info');
  const i = grid.selectedIndex();
  if (wb.editing >= 0 && wb.editing === i) {
    recordEdit(false);
    fillEditor(text);
    recordEdit(false);
    placeCaretAtEnd(parts.editorTgt);
  } else {
    openEditor(i, text);
  }
}

function copySource() {
  if (wb.editing < 0) return;
  recordEdit(false);
  fillEditor(wb.doc.segments[wb.editing].src);
  recordEdit(false);
}

function toggleHelp(show = parts.help.hidden) {
  parts.help.hidden = !show;
  if (show) parts.helpClose.focus();
}

function onKey(ev) {
  const inEditor = ev.target && ev.target.id === 'editor-tgt';
  const ctrl = ev.ctrlKey || ev.metaKey;
  if (!parts.promptPreview.hidden && ev.key === 'Escape') {
    ev.preventDefault();
    parts.promptPreview.hidden = true;
    return;
  }
  if (!parts.docSettings.hidden && ev.key === 'Escape') {
    ev.preventDefault();
    return closeDocSettings();
  }
  if (!parts.docSettings.hidden) return;
  if (!parts.help.hidden && (ev.key === 'Escape' || ev.key === 'F1')) {
    ev.preventDefault();
    return toggleHelp(false);
  }
  if (ev.key === 'F1') {
    ev.preventDefault();
    return toggleHelp(true);
  }
  // While the rows of a document still arriving are shown, a key would act on the document open
  // before: keys wait for the whole document.
  if (leading) return;
  if (ctrl && (ev.key === 's' || ev.key === 'S')) {
    ev.preventDefault();
    if (wb.doc && !parts.save.disabled) save();
    return;
  }
  if (wb.doc && !parts.pageWork.hidden) {
    if (ev.key === 'F3') { ev.preventDefault(); return nextUnconfirmed(); }
    if (ev.key === 'F4') { ev.preventDefault(); return nextFinding(); }
    if (ctrl && !ev.shiftKey && !ev.altKey && /^[1-5]$/.test(ev.key)) { ev.preventDefault(); return insertMatch(Number(ev.key) - 1); }
  }
  if (inEditor) {
    const k = ev.key.toLowerCase();
    if (ctrl && (k === 'z' || k === 'y')) {
      ev.preventDefault();
      undoRedo(k === 'z' && !ev.shiftKey);
    } else if (ctrl && ev.key === 'Insert') {
      ev.preventDefault();
      copySource();
    } else if (ev.key === 'Enter' && ctrl) {
      ev.preventDefault();
      commitEditor({ confirm: true });
    } else if (ev.key === 'Enter') {
      ev.preventDefault(); // one segment, one paragraph
    } else if (ev.key === 'Escape') {
      ev.preventDefault();
      cancelEditor();
    }
    return;
  }
  if (!wb.doc || parts.pageWork.hidden) return;
  const t = ev.target && ev.target.tagName;
  if (t === 'INPUT' || t === 'SELECT' || t === 'TEXTAREA') return;
  // A button of the editor, the side panel, the report or a message, reached with Tab, takes its
  // own Enter: the grid's Enter would open the editor instead, and the button would never act.
  // The toolbar's keep the grid's Enter, for a button clicked there keeps the focus.
  if (ev.key === 'Enter' && (t === 'BUTTON' || t === 'SUMMARY') && !ev.target.closest('.toolbar')) return;
  // Items of the side panel take their own Enter.
  if (ev.target && ev.target.classList && ev.target.classList.contains('item')) return;
  if (ev.key === '?') { ev.preventDefault(); return toggleHelp(true); }
  const last = grid.view.length - 1;
  if (ev.key === 'ArrowDown') { ev.preventDefault(); grid.move(1); }
  else if (ev.key === 'ArrowUp') { ev.preventDefault(); grid.move(-1); }
  else if (ev.key === 'PageDown') { ev.preventDefault(); grid.move(10); }
  else if (ev.key === 'PageUp') { ev.preventDefault(); grid.move(-10); }
  else if (ev.key === 'Home') { ev.preventDefault(); grid.select(0); }
  else if (ev.key === 'End') { ev.preventDefault(); grid.select(last); }
  else if (ev.key === 'Enter') { ev.preventDefault(); openEditor(grid.selectedIndex()); }
}

// ---------------------------------------------------------------------------------------------

// Draws the workbench into the window's page and wires its controls; answers its model, which
// the pages beside it read the open document from.
export function startWorkbench() {
  wb = new WorkbenchModel({ invoke, invokeSliced });
  findParts();
  wire();
  grid.warmUp(new DocumentModel('', [WARM_UP_SEGMENT]));
  warmUpOpenTexts();
  warmUpOpenReading();
  return wb;
}

// The reading of an open's reply (its scan for whole segments, their parse) ran for the first
// time on a document's first run, before its first rows: a small reply of the same shape is read
// once as the page starts, so that the engine has that code ready.
function warmUpOpenReading() {
  const one = JSON.stringify(WARM_UP_SEGMENT);
  const bytes = new TextEncoder().encode(`{"segments":[${new Array(600).fill(one).join(',')}],"sourceLanguage":"zh-CN"}`);
  const reply = new ReadableStream({ start(c) { c.enqueue(bytes); c.close(); } });
  readOpenReply(reply).catch(() => {});
}

// The document line and the side panel are first shown by an open, in its tasks: their first
// layout held the page's thread 11-19 ms there (the side files' note above all; once laid out,
// the line shows in under a millisecond). A copy of each, with texts of the kinds they show, is
// laid out once out of sight as the page starts, and taken away after the next frame.
function warmUpOpenTexts() {
  const info = parts.docInfo.cloneNode(true);
  const text = (sel, t) => { const e = info.querySelector(sel); if (e) e.textContent = t; };
  text('#doc-path', '/warm/up.sdlxliff');
  text('#doc-langs', 'zh-CN → en-US');
  text('#doc-counts', '正在统计… ' + countsText({ total: 1, words: 1, translated: 1, wordsTranslated: 1, confirmed: 1, locked: 1, edited: 1, withFindings: 1 }).text);
  text('#doc-pct', '100%');
  text('#doc-sections', sectionsText({ available: true, claimsCount: 1, specCount: 1, anomalyCodes: ['x'] }));
  const side = el('div', {},
    el('div', { class: 'item' }, el('span', { class: 'score', text: '100%' }), '文件中的匹配(tm)'),
    el('div', { class: 'item' }, el('b', { text: '术语' }), ' → ', 'term'),
    el('div', { class: 'item empty', text: '无术语命中' }));
  const copies = [[info, parts.docInfo], [side, parts.sideFindings]];
  for (const [copy, beside] of copies) {
    for (const e of [copy, ...copy.querySelectorAll('[id]')]) e.removeAttribute('id');
    copy.hidden = false;
    copy.style.cssText = 'position: fixed; left: -10000px; top: 0; visibility: hidden;';
    beside.parentNode.insertBefore(copy, beside);
  }
  void document.body.offsetHeight;
  requestAnimationFrame(() => setTimeout(() => { for (const [copy] of copies) copy.remove(); }, 0));
}

// The pages beside change what the side panel shows (the chosen libraries, the memory) without
// the selection moving: coming back to the work page draws the panel again.
export async function showWorkAgain() {
  if (!wb.doc && !leading) return showNoDocument();
  if (!wb.doc || leading) return;
  wb.sideChanged();
  showSide(grid.selectedIndex());
}

// What the page shows before the first document: the release channel and the recent documents.
export async function showStartState() {
  try {
    wb.channel = await invoke('release_channel');
    parts.channel.textContent = channelLabel(wb.channel);
    parts.channel.title = wb.channel;
  } catch (e) {
    showMessage(parts.status, errorText(e), 'error');
  }
  const s = await settings();
  fillRecent(s.ui && s.ui.recentDocuments);
  await showNoDocument(s);
}

// Before the first file, the empty grid says how to begin, with the engine chosen since.
async function showNoDocument(s) {
  const engine = engineDescriptor(s || (await settings()));
  if (!wb.doc && !leading) parts.empty.textContent = startText(engine, wb.channel);
}

// The side panel of a new selection is drawn in a task after the frame that shows the selection:
// drawn in the key's own task, its repaint (the panel's whole box, in software) went into that
// frame beside the rows', and the key was answered a frame later. Keys in quick succession draw
// it once, for the selection they end on.
let sideDue = false;
function showSideAfterFrame() {
  // The selection left where it was (a filter, a search keystroke, an arrow at either end of the
  // list) keeps the panel as drawn, matches and all.
  if (!wb.selectionAt(grid.selectedIndex()) || sideDue) return;
  sideDue = true;
  afterFrame(() => {
    sideDue = false;
    if (!leading) showSide(grid.selectedIndex());
  });
}

// In a window too low for the page's lines and the grid together the page scrolls (see the style
// sheet): a move of the selection brings the grid back into sight, or the keys moved it in rows
// out of the window.
// Only a window low enough for the style's rule (max-height: 560px) lets the work page scroll:
// in any other, the page's sizes are not read, which would lay it out at every selection move.
// The query is made at the first move, once the window is there.
let lowWindow = null;
function keepGridInSight() {
  lowWindow ??= window.matchMedia('(max-height: 560px)');
  if (!lowWindow.matches) return;
  const page = parts.grid.closest('.page');
  // A page that does not scroll is never scrolled by hand either: its top would go out of reach.
  if (!page || page.scrollHeight <= page.clientHeight + 1 || getComputedStyle(page).overflowY === 'hidden') return;
  const work = parts.grid.closest('.work') || parts.grid;
  const box = work.getBoundingClientRect();
  const view = page.getBoundingClientRect();
  if (box.top < view.top || box.bottom > view.bottom + 1) work.scrollIntoView({ block: 'nearest' });
}

function wire() {
  grid = new Grid(parts.grid, {
    onSelect: (i) => {
      keepGridInSight();
      if (leading) return;
      // An edit that cannot be kept holds the selection on its segment until it is mended.
      if (wb.editing >= 0 && wb.editing !== i && !commitEditor({ confirm: false })) {
        grid.selectIndex(wb.editing);
        return;
      }
      showSideAfterFrame();
    },
    onOpen: () => { if (!leading) openEditor(grid.selectedIndex()); },
  });
  window.linvoWorkbench = { grid, model: null, openPath };
  parts.open.addEventListener('click', pickAndOpen);
  parts.recent.addEventListener('change', (e) => { const p = e.target.value; e.target.value = ''; if (p) openPath(p); });
  parts.save.addEventListener('click', save);
  parts.export.addEventListener('click', exportTarget);
  parts.check.addEventListener('click', runChecks);
  parts.applyFixes.addEventListener('click', applyFixes);
  parts.translate.addEventListener('click', () => translate());
  parts.review.addEventListener('click', review);
  parts.jobCancel.addEventListener('click', cancelJob);
  parts.filter.addEventListener('change', applyFilter);
  parts.matchFilter.addEventListener('change', applyFilter);
  parts.searchSrc.addEventListener('input', applyFilter);
  parts.searchTgt.addEventListener('input', applyFilter);
  parts.edConfirm.addEventListener('click', () => commitEditor({ confirm: true }));
  parts.edApply.addEventListener('click', () => commitEditor({ confirm: false }));
  parts.edCancel.addEventListener('click', cancelEditor);
  parts.edCopy.addEventListener('click', copySource);
  parts.helpOpen.addEventListener('click', () => toggleHelp(true));
  parts.helpClose.addEventListener('click', () => toggleHelp(false));
  parts.preview.addEventListener('click', previewPrompt);
  parts.previewClose.addEventListener('click', () => { parts.promptPreview.hidden = true; });
  parts.docSettingsOpen.addEventListener('click', openDocSettings);
  parts.docSettingsSave.addEventListener('click', saveDocSettings);
  parts.docSettingsClose.addEventListener('click', closeDocSettings);
  // A choice made in the menu closes it.
  parts.more.addEventListener('click', (ev) => { if (ev.target.closest('.menu-items button')) parts.more.open = false; });
  // Esc closes an open toolbar menu and leaves the focus on its title, as a menu does elsewhere.
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape') return;
    const menu = document.querySelector('details.menu[open]');
    if (!menu) return;
    ev.preventDefault();
    ev.stopPropagation();
    menu.open = false;
    menu.querySelector('summary').focus({ preventScroll: true });
  }, true);
  parts.edUndo.addEventListener('click', () => undoRedo(true));
  parts.edRedo.addEventListener('click', () => undoRedo(false));
  parts.editorTgt.addEventListener('input', () => {
    recordEdit(true);
    scheduleDraft();
  });
  parts.edTags.addEventListener('click', () => {
    const seg = wb.doc.segments[wb.editing];
    recordEdit(false);
    for (const raw of missingTags(seg.src, readEditor())) {
      const t = tokenize(raw)[0];
      const chip = el('span', { class: 'chip ' + t.kind, contenteditable: 'false', title: raw, text: t.label });
      chip.dataset.tag = raw;
      insertAtCaret(chip);
    }
    recordEdit(false);
  });
  // Pasted content arrives as plain text only.
  parts.editorTgt.addEventListener('paste', (ev) => {
    ev.preventDefault();
    const text = ev.clipboardData ? ev.clipboardData.getData('text/plain') : '';
    if (text) {
      recordEdit(false);
      insertAtCaret(document.createTextNode(text.replace(/\r?\n/g, ' ')));
      recordEdit(false);
    }
  });
  parts.editorTgt.addEventListener('drop', (ev) => ev.preventDefault());
  document.addEventListener('keydown', onKey);
  // Work going on in slices lets the frame that answers a key or a click be painted first.
  document.addEventListener('keydown', noteInput, true);
  document.addEventListener('pointerdown', noteInput, true);
  // The side panel's width follows a drag of its edge; the grid takes the rest of the window.
  parts.sideHandle.addEventListener('pointerdown', (ev) => {
    const handle = ev.currentTarget;
    handle.setPointerCapture(ev.pointerId);
    const right = parts.side.getBoundingClientRect().right;
    const moveTo = (e) => {
      const w = Math.max(160, Math.min(window.innerWidth * 0.6, right - e.clientX));
      document.documentElement.style.setProperty('--side-width', w + 'px');
    };
    const stop = () => {
      handle.removeEventListener('pointermove', moveTo);
      handle.removeEventListener('pointerup', stop);
    };
    handle.addEventListener('pointermove', moveTo);
    handle.addEventListener('pointerup', stop);
  });
  listen('job-progress', onJobProgress);
  listen('batch-result', onBatchResult);
  listen('translation-progress', onTranslationProgress);
  listen('review-findings', onReviewFindings);
  window.addEventListener('beforeunload', () => { void writeDraftBeforeLeaving(); });
}

// The page is about to go (unloaded, or its window closed by the program): what it holds and has
// not drafted yet, text typed in the last moments above all, goes to the draft now. Settles once
// the program has answered the write, so that a close waiting on it knows the write was taken.
// With nothing unsaved, a confirm's draft still waiting for its frame, or a write due behind one
// still out, is sent and answered all the same.
export async function writeDraftBeforeLeaving() {
  if (wb && wb.doc && (wb.doc.dirty() || typedEntry())) await saveDraftNow();
  else await flushDraft();
}
