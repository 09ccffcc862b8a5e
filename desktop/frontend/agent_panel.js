// The assistant page: conversations with the companion agent, its live answer, its questions and
// permission requests, and the review and commit of its drafts. The state lives in
// agent_model.js; this file only draws it. Every text the agent or the model wrote goes in as a
// text node.
import { invoke, listen } from './bridge.js';
import { el, clear } from './dom.js';
import {
  AgentPanelModel, SKILLS, THINKING, streamText, permissionItemView, countdownText,
  clarificationAnswer, agentErrorText, phaseLabel, runtimeNotice, batchStateLabel, draftStateLabel, itemDecisionLabel, badgeLabel,
  conflictLabel, toolPhaseLabel, terminalText, attemptText, planStateLabel, canPrepareCommit, canCancelCohort, libraryLabel, proposalLines, artifactSaveErrorText, AGENT_SWITCH_TEXT, ATTACH_TEXT,
  ATTACH_EXTENSIONS, unseenPlansText, stagedFileCard, intakeCardView, egressSummary, egressText, receiptDetailText, receiptKindLabel, receiptResultText, precheckSummaryText, modelFailureText,
  itemsPagerText, revisionLimitText, recordText, validationText, endedStreamText, AGENT_ENABLE_TEXT,
} from './agent_model.js';

const TICK_MS = 1000;
const POLL_EVERY_TICKS = 2;
// The beat of the watch for a turn's end, which reads only the busy flag (see watchEnd); the poll
// reads the record every POLL_EVERY_TICKS ticks.
const END_WATCH_MS = 250;

let model = null;
let page = null;
let timer = 0;
let endWatch = 0;
let ticks = 0;
const choices = new Map(); // batchId -> Map(itemIndex -> {decision, message})
// The task picked in the message box belongs to the conversation it was picked in: the program
// keeps none with the conversation, and one carried into another conversation sent a turn of a
// kind the translator had not chosen there.
const skillChoices = new Map(); // conversationId -> index into SKILLS
const parts = {};

// The work page keeps the chosen libraries as it read them for its checks and prompts; a commit
// wrote into one of them, so it reads them again. Loaded when needed: the pages module loads
// this one.
function librariesChanged() {
  import('./pages.js').then((p) => p.resetAssets()).catch(() => {});
}

// options.settings: the page's copy of the settings document ({load, save}), so that the agent
// switch and the other pages never write over each other's changes.
export async function renderAgent(target, options = {}) {
  page = target;
  if (!model) {
    model = new AgentPanelModel({ invoke, listen }, { settings: options.settings || null, librariesChanged });
    model.onChange(redraw);
  }
  build();
  if (!timer) timer = setInterval(onTick, TICK_MS);
  if (!endWatch) endWatch = setInterval(onEndWatch, END_WATCH_MS);
  await model.start();
  if (!model.currentId && model.conversations.length) await model.select(model.conversations[0].id);
  else if (model.currentId) await Promise.all([model.refresh(), model.loadBatches()]);
  redraw('all');
}

function onTick() {
  if (!page || page.hidden || !model) return;
  model.tick();
  ticks += 1;
  if (ticks % POLL_EVERY_TICKS === 0) model.poll();
}

function onEndWatch() {
  if (!page || page.hidden || !model) return;
  model.watchEnd();
}

function msgBox(id) {
  return el('p', { id, class: 'msg error', hidden: true });
}

function setError(node, text) {
  node.textContent = text || '';
  node.hidden = !text;
}

// ---------------------------------------------------------------------------------------------
// Layout

function build() {
  clear(page);
  parts.status = el('p', { id: 'agent-status', class: 'agent-status' });
  parts.convError = msgBox('agent-conv-msg');
  parts.list = el('ul', { id: 'agent-conversations', class: 'agent-convs' });
  const newTitle = el('input', { id: 'agent-new-title', placeholder: '新会话标题(可选)' });
  const newButton = el('button', { id: 'agent-new', type: 'button', text: '新建会话', onclick: async () => {
    // Off while the conversation is being made, as 发送 is while a message is handed over: a
    // second click made a second conversation.
    if (newButton.disabled) return;
    const title = newTitle.value.trim();
    newButton.disabled = true;
    const c = await model.create(title || undefined);
    newButton.disabled = false;
    // The box is emptied only of the title just used: one typed while the conversation was
    // being made (the next one's) stays, and so does one the conversation could not take.
    if (c && !model.errors.conversations && newTitle.value.trim() === title) newTitle.value = '';
  } });
  const left = el('aside', { class: 'agent-left' },
    el('h2', { text: '会话' }),
    el('div', { class: 'agent-new' }, newTitle, newButton),
    parts.status, switchBox(), parts.convError, parts.list);

  parts.title = el('h2', { id: 'agent-title' });
  parts.fullAccess = el('input', { id: 'agent-full-access', type: 'checkbox', onchange: (e) => model.setFullAccess(e.target.checked) });
  parts.busy = el('span', { id: 'agent-busy', class: 'agent-busy' });
  parts.head = el('div', { class: 'agent-head' }, parts.title,
    el('button', { id: 'agent-rename', type: 'button', text: '重命名', onclick: onRename }),
    el('label', { title: '完全访问:列出、查找和读取文件无需逐次批准' }, parts.fullAccess, ' 完全访问'),
    el('button', { id: 'agent-clear', type: 'button', text: '清空记录', onclick: onClear }),
    el('button', { id: 'agent-archive', type: 'button', text: '归档', onclick: onArchive }),
    parts.busy);
  parts.shell = el('div', { id: 'agent-shell', class: 'agent-shell' });
  parts.logError = msgBox('agent-log-msg');
  // The log's entries sit in a box of their own inside the scrolled box. Whatever changes around
  // the log (a card shown below it, the busy note in the head, the conversation list redrawn) has
  // the web view lay the scrolled box out again, and it then laid out again every child it holds,
  // each entry's lines among them: a forced layout grew with the conversation, some 4 ms a read at
  // 1,300 entries. Holding one child, the scrolled box lays out that one box, whose width has not
  // changed, so its entries are only walked past, not laid out. The entries' box has no padding,
  // border or margin of its own, so that the entries' margins meet as they did and the log is laid
  // out to the pixel as before. (Content-visibility on the entries made each read slower, not
  // faster, in this web view: a conversation of 3,600 entries took over half a second a read.)
  parts.log = el('div', { id: 'agent-log', class: 'agent-log-entries' });
  parts.logView = el('div', { id: 'agent-log-view', class: 'agent-log' }, parts.log);
  parts.logView.addEventListener('scroll', noteLogScroll);
  for (const input of ['wheel', 'keydown', 'mousedown', 'touchstart']) parts.logView.addEventListener(input, noteLogInput, { passive: true });
  // A new view stands at its top: its first draw follows the conversation to its end.
  ownLogScroll = null;
  logInput = false;
  logShows = undefined;
  parts.question = el('div', { id: 'agent-question' });
  parts.permissions = el('div', { id: 'agent-permissions' });

  parts.text = el('textarea', { id: 'agent-text', rows: 3, placeholder: '给助手发消息(Ctrl+Enter 发送)' });
  parts.text.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); onSend(); }
  });
  parts.skill = el('select', { id: 'agent-skill', title: '本轮的任务',
    onchange: () => { if (model.currentId) skillChoices.set(model.currentId, parts.skill.value); } },
    SKILLS.map((s, i) => el('option', { value: String(i), text: s.label })));
  parts.thinking = el('select', { id: 'agent-thinking', title: '模型是否先思考再回答' },
    THINKING.map((t, i) => el('option', { value: String(i), text: t.label })));
  parts.send = el('button', { id: 'agent-send', type: 'button', text: '发送', onclick: onSend });
  parts.cancel = el('button', { id: 'agent-cancel', type: 'button', text: '停止', onclick: () => model.cancel() });
  parts.sendError = msgBox('agent-send-msg');
  parts.attach = el('button', { id: 'agent-attach', type: 'button', text: '附上文件…', title: ATTACH_TEXT, onclick: onAttach });
  parts.attachments = el('ul', { id: 'agent-attachments', class: 'agent-attachments' });
  parts.attachError = msgBox('agent-attach-msg');
  const compose = el('div', { class: 'agent-compose' }, parts.attachments, parts.attachError, parts.text,
    el('div', { class: 'agent-compose-bar' }, parts.attach, parts.skill, parts.thinking, parts.send, parts.cancel), parts.sendError,
    el('p', { id: 'agent-attach-hint', class: 'hint', text: ATTACH_TEXT }));
  // The agent's question and permission requests stay above the message box, scrolling on their
  // own, so that the box and the conversation remain in reach.
  parts.chat = el('section', { class: 'agent-chat' }, parts.head, parts.shell, parts.logError, parts.logView,
    el('div', { class: 'agent-prompts' }, parts.question, parts.permissions), compose);

  parts.draftsError = msgBox('agent-drafts-msg');
  parts.drafts = el('div', { id: 'agent-drafts' });
  parts.draft = el('div', { id: 'agent-draft' });
  parts.materials = el('div', { id: 'agent-materials' });
  const right = el('aside', { class: 'agent-right' },
    el('h2', {}, '草稿 ', el('button', { id: 'agent-drafts-refresh', type: 'button', text: '刷新', onclick: () => model.loadDrafts() })),
    parts.draftsError, parts.drafts, parts.draft,
    el('h2', {}, '资料与用量 ', el('button', { id: 'agent-materials-refresh', type: 'button', text: '刷新', onclick: () => model.loadMaterials() })),
    parts.materials);

  page.appendChild(el('div', { class: 'agent' }, left, parts.chat, right));
}

// What each change of the model redraws; anything else redraws the whole page. A streamed
// fragment redraws only the conversation, so that typing in a prompt is not interrupted.
const DRAW = {
  clock: () => [drawClock],
  stream: () => [drawHead, drawLog],
  shell: () => [drawShell],
  status: () => [drawStatus, drawSwitch],
  switch: () => [drawStatus, drawSwitch, drawConversations, drawHead],
  attach: () => [drawAttachments],
  materials: () => [drawMaterials],
  conversations: () => [drawConversations, drawHead],
  permissions: () => [drawConversations, drawHead, drawPermissions],
  send: () => [drawHead, drawSendError],
  // A failed read of the busy flag (the watch reads it every beat for a few seconds after a turn's
  // last sign) shows nowhere: redrawing the page for it would take the answer being typed with it.
  busy: () => [drawHead],
  drafts: () => [drawDrafts],
  draft: () => [drawDrafts, drawDraft],
};
const DRAFT_AREAS = ['validation', 'precheck', 'commit', 'draft-load', 'receipts'];
const MATERIAL_AREAS = ['intake', 'egress', 'receipt-events', 'quota', 'reconcile'];

// A streamed fragment's redraw waits for the next frame, and the fragments that come before it
// share it: drawing the log lays it out (its scroll height is read), and a long reply of a thousand
// fragments laid out its whole text once per fragment, holding the window for minutes.
// A hidden window paints no frame: there the draw comes after a tenth of a second.
let streamDrawPending = false;
function drawStreamSoon() {
  if (streamDrawPending) return;
  streamDrawPending = true;
  let timer = null;
  const run = () => {
    if (!streamDrawPending) return;
    streamDrawPending = false;
    clearTimeout(timer);
    redrawNow('stream');
  };
  timer = setTimeout(run, typeof requestAnimationFrame === 'function' ? 100 : 0);
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(run);
}

function redraw(what) {
  if (what === 'stream') drawStreamSoon();
  else redrawNow(what);
}

function redrawNow(what) {
  if (!page || !parts.list) return;
  let key = what;
  if (typeof what === 'string' && what.startsWith('permission:')) key = 'permissions';
  else if (typeof what === 'string' && (what.startsWith('plan:') || DRAFT_AREAS.includes(what))) key = 'draft';
  else if (typeof what === 'string' && (what.startsWith('preview:') || MATERIAL_AREAS.includes(what))) key = 'materials';
  const fns = DRAW[key] ? DRAW[key]() : [drawStatus, drawSwitch, drawConversations, drawHead, drawShell, drawLog, drawQuestion,
    drawPermissions, drawSendError, drawAttachments, drawDrafts, drawDraft, drawMaterials];
  const marks = globalThis.__linvoAgentMarks;
  if (Array.isArray(marks)) TEST_timed(marks, what, fns);
  else for (const fn of fns) fn();
}

// Under the walks' flag (`__linvoAgentMarks`, a list the walk set on the page), each draw notes
// [what changed, the draw, its milliseconds, when it ended]: where the page's time in a turn goes.
function TEST_timed(marks, what, fns) {
  for (const fn of fns) {
    const t = performance.now();
    fn();
    const end = performance.now();
    marks.push([String(what), fn.name, end - t, end]);
  }
}

function drawSendError() {
  setError(parts.sendError, model.errors.send);
}

function drawStatus() {
  const s = model.status;
  if (model.errors.status) {
    parts.status.textContent = '状态不可用:' + model.errors.status;
  } else if (!s) {
    parts.status.textContent = '正在查询助手状态…';
  } else if (s.enabled === false) {
    parts.status.textContent = '助手未启用。' + (model.restartNeeded ? '' : AGENT_ENABLE_TEXT);
  } else {
    parts.status.textContent = `运行时:${phaseLabel(s.phase)}` + (s.admission && s.admission !== 'ACTIVE' ? `(${s.admission})` : '')
      + (s.recoveryFailureCount ? `,恢复失败 ${s.recoveryFailureCount} 次` : '');
    const notice = runtimeNotice(s, model.crash);
    if (notice) parts.status.textContent += '。' + notice;
    parts.status.title = s.lastRecoveryError || '';
  }
}

// ---------------------------------------------------------------------------------------------
// The agent switch

function switchBox() {
  parts.enabled = el('input', { id: 'agent-enabled', type: 'checkbox', onchange: async (e) => {
    e.target.disabled = true;
    await model.setAgentEnabled(e.target.checked);
    e.target.disabled = false;
  } });
  parts.switchMsg = el('p', { id: 'agent-switch-msg', class: 'msg', hidden: true });
  parts.restart = el('button', { id: 'agent-restart', type: 'button', text: '立即重启灵沃', hidden: true,
    onclick: () => model.restartApp() });
  return el('div', { id: 'agent-switch', class: 'agent-switch' },
    el('label', {}, parts.enabled, ' 启用助手'),
    el('p', { id: 'agent-switch-text', class: 'hint', text: AGENT_SWITCH_TEXT }),
    parts.switchMsg, parts.restart);
}

function drawSwitch() {
  const s = model.status;
  parts.enabled.checked = !!(s && s.enabled === true);
  const err = model.errors.switch;
  const note = model.notices.switch;
  parts.switchMsg.textContent = err || note || '';
  parts.switchMsg.className = 'msg ' + (err ? 'error' : 'ok');
  parts.switchMsg.hidden = !err && !note;
  parts.restart.hidden = !model.restartNeeded;
}

function drawConversations() {
  setError(parts.convError, model.errors.conversations);
  clear(parts.list);
  const waiting = model.waitingConversations();
  for (const c of model.conversations) {
    const li = el('li', { class: c.id === model.currentId ? 'active' : '', dataset: { id: c.id }, onclick: () => model.select(c.id) },
      el('div', { class: 'agent-conv-title', text: c.title || '(无标题)' }),
      c.firstUserSummary ? el('div', { class: 'agent-conv-summary', text: c.firstUserSummary }) : null,
      waiting.has(c.id) ? el('div', { class: 'agent-conv-waiting', text: '等待你批准操作' }) : null);
    parts.list.appendChild(li);
  }
  if (!model.conversations.length) parts.list.appendChild(el('li', { class: 'empty', text: '还没有会话。' }));
}

function drawHead() {
  const c = model.current();
  parts.chat.hidden = !c;
  if (!c) return;
  parts.title.textContent = c.title || '(无标题)';
  parts.fullAccess.checked = !!c.fullAccess;
  parts.skill.value = skillChoices.get(c.id) || '0';
  parts.busy.textContent = model.busy ? '助手正在回复…' : '';
  parts.cancel.disabled = !model.busy;
}

function drawShell() {
  clear(parts.shell);
  const s = model.shell.get(model.currentId);
  if (!s) return;
  if (Array.isArray(s.todos) && s.todos.length) {
    parts.shell.appendChild(el('div', { class: 'agent-todos' }, el('b', { text: '待办' }),
      el('ul', {}, s.todos.map((t) => el('li', { class: 'todo-' + String(t.status || '') }, todoMark(t.status), ' ', String(t.content || ''))))));
  }
  if (Array.isArray(s.artifacts) && s.artifacts.length) {
    parts.shell.appendChild(el('div', { class: 'agent-artifacts' }, el('b', { text: '产出文件' }),
      el('ul', {}, s.artifacts.map((p) => artifactRow(String(p))))));
  }
}

function todoMark(status) {
  return status === 'completed' ? '☑' : status === 'in_progress' ? '▶' : '☐';
}

function artifactRow(path) {
  const out = el('div', { class: 'agent-artifact-out' });
  const show = (text, kind = 'info') => { clear(out); out.appendChild(el('p', { class: 'msg ' + kind, text })); };
  return el('li', {}, el('span', { class: 'path', text: path }), ' ',
    el('button', { type: 'button', text: '预览', onclick: async () => {
      try {
        const r = await invoke('pet_preview_artifact', { conversationId: model.currentId, path });
        clear(out);
        out.appendChild(el('pre', { class: 'detail', text: r.text + (r.truncated ? '\n…(仅显示开头)' : '') }));
      } catch (e) { show(agentErrorText(typeof e === 'string' ? e : String(e && e.message || e)), 'error'); }
    } }),
    el('button', { type: 'button', text: '另存为…', onclick: async () => {
      try {
        const ticket = await invoke('pet_prepare_artifact_save', { conversationId: model.currentId, path });
        if (!ticket) return;
        await invoke('pet_save_artifact', { conversationId: model.currentId, path, token: ticket.token });
        show('已保存到 ' + ticket.destination, 'ok');
      } catch (e) { show(artifactSaveErrorText(typeof e === 'string' ? e : String(e && e.message || e)), 'error'); }
    } }), out);
}

// ---------------------------------------------------------------------------------------------
// The conversation

// The record's entries are drawn again only when what they are made from has changed: while a
// turn streams, each fragment redraws its live messages alone, for a long conversation holds
// a thousand nodes and more.
function sameSource(a, b) {
  return !!a && !!b && a.messages === b.messages && a.timeline === b.timeline && a.liveKey === b.liveKey && a.blockedKey === b.blockedKey;
}

// Whether the log follows its end: the next draw brings it there. The translator decides it by
// scrolling (within 40 px of the end follows, further up reads on undisturbed); the page's own
// scroll to the end, and a view made smaller beneath it (a card shown below the log), leave it as
// it was. Measured before each draw instead, a card's height counted as the translator having
// scrolled up, and a conversation's answers went on out of sight from its first card on; the
// read also made the web view lay the log out before every draw.
let logFollows = true;
// Where the page's own scroll to the end left the view, while its scroll event is still to come
// (that event is not the translator's); null when none is.
let ownLogScroll = null;
// Input on the view that may scroll it (a wheel, a key, the scroll bar taken, a touch) has come
// and its scroll event not yet: the view may stand elsewhere than the last event said, and the
// next draw reads where.
let logInput = false;
// The conversation the view shows: another one shown is followed to its end.
let logShows;

function logAtEnd(view) {
  return view.scrollHeight - view.scrollTop - view.clientHeight < 40;
}

function noteLogInput() {
  logInput = true;
}

function noteLogScroll() {
  const view = parts.logView;
  const own = ownLogScroll;
  ownLogScroll = null;
  logInput = false;
  if (own !== null && view.scrollTop === own) return;
  logFollows = logAtEnd(view);
}

function drawLog() {
  setError(parts.logError, model.errors.conversation || model.errors.timeline);
  // Under the walks' flag the log's steps are noted apart: the draw, and the scroll to its end
  // (the page laid out for it).
  const marks = Array.isArray(globalThis.__linvoAgentMarks) ? globalThis.__linvoAgentMarks : null;
  const t1 = marks ? performance.now() : 0;
  if (logShows !== model.currentId) {
    logShows = model.currentId;
    logFollows = true;
  } else if (logInput) {
    logFollows = logAtEnd(parts.logView);
  }
  drawLogInto(parts.log, model.entriesSource());
  const t2 = marks ? performance.now() : 0;
  if (logFollows) {
    const view = parts.logView;
    const from = view.scrollTop;
    view.scrollTop = view.scrollHeight;
    if (view.scrollTop !== from) ownLogScroll = view.scrollTop;
  }
  if (marks) {
    const t3 = performance.now();
    marks.push(['log', 'draw', t2 - t1, t2], ['log', 'scroll', t3 - t2, t3]);
  }
}

// The log holds the record's entries (log.drawn, in order), then the live messages and the
// empty note (log.tail), which are drawn afresh each time. The text a stopped or cut-off turn
// streamed stands in its turn, before the line that says how the turn ended; the tail's nodes
// leave the log before the record's entries are brought up to date.
function drawLogInto(log, source) {
  for (const n of log.tail || []) n.remove();
  if (!sameSource(log.drawnFrom, source)) {
    log.drawn = drawEntries(log, log.drawn || [], model.entries(source));
    log.drawnFrom = source;
  }
  const tail = [];
  const ends = new Map();
  for (const d of log.drawn) if (d.record && d.record.kind === 'terminal') ends.set(d.record.executionId, d.node);
  for (const m of model.stream.forConversation(model.currentId)) {
    const reasoning = streamText(m, 'reasoning');
    const ended = endedStreamText(m.ended);
    const node = el('div', { class: 'agent-msg assistant ' + (ended ? 'ended' : 'live') },
      reasoning ? el('details', { class: 'agent-reasoning' }, el('summary', { text: '思考过程' }), el('div', { text: reasoning })) : null,
      el('div', { class: 'agent-text', text: streamText(m) }),
      ended ? el('p', { class: 'msg info agent-ended', text: ended }) : null);
    tail.push({ node, before: ended ? ends.get(m.executionId) || null : null });
  }
  if (!log.drawn.length && !tail.length) tail.push({ node: el('p', { class: 'empty', text: '还没有消息。' }), before: null });
  for (const { node, before } of tail) log.insertBefore(node, before);
  log.tail = tail.map((t) => t.node);
}

// Brings the log's record nodes (`drawn`, each {key, shows, node}) to `entries`, and answers what
// it drew: a turn's end reads the whole record again, and clearing and drawing a conversation of
// a hundred turns again at each one grew a turn's cost in the web process with the conversation.
// An entry whose key was drawn showing the same keeps its node; new and changed entries get new
// nodes, and the nodes of gone ones leave. The log's children must be the drawn nodes alone.
function drawEntries(log, drawn, entries) {
  // The entries that begin the record as they began it at the last draw (the very same records,
  // and a turn's end showing the same reason) are the same entries under the same keys: their
  // place in the order and what came before them are the same. A turn's end adds to the end of
  // a long record, and only what follows them is looked at entry by entry.
  let same = 0;
  while (same < drawn.length && same < entries.length && sameEntry(drawn[same], entries[same])) same += 1;
  const counts = new Map();
  for (let i = 0; i < same; i++) counts.set(drawn[i].base, (counts.get(drawn[i].base) || 0) + 1);
  const held = new Map();
  for (let i = same; i < drawn.length; i++) held.set(drawn[i].key, drawn[i]);
  const next = drawn.slice(0, same);
  for (let i = same; i < entries.length; i++) {
    const e = entries[i];
    const shows = entryShows(e);
    // An entry with no id of its own is known by what it shows; equal ones by their order.
    const base = entryId(e) ?? e.type + ' showing ' + shows;
    const n = counts.get(base) || 0;
    counts.set(base, n + 1);
    const key = base + '#' + n;
    const old = held.get(key);
    if (old && old.shows === shows) {
      held.delete(key);
      next.push(old);
    } else {
      next.push({ key, base, shows, record: entryRecord(e), node: null, entry: e });
    }
  }
  for (const gone of held.values()) gone.node.remove();
  // Invariant: the children before `at` are the nodes of next[0..i), in order; those of the
  // entries kept from the start are the log's first children already.
  let at = same ? next[same - 1].node.nextSibling : log.firstChild;
  for (let i = same; i < next.length; i++) {
    const d = next[i];
    if (!d.node) {
      d.node = d.entry.type === 'message' ? userMessage(d.entry.message) : timelineItem(d.entry.item);
      delete d.entry;
    }
    if (d.node === at) at = at.nextSibling;
    else log.insertBefore(d.node, at);
  }
  return next;
}

function entryRecord(e) {
  return e.type === 'message' ? e.message : e.item;
}

// Whether an entry drawn last time stands for this one: the same record (records are never
// changed in place, so it shows the same), and for a turn's end the same reason beside it.
function sameEntry(d, e) {
  if (d.record !== entryRecord(e)) return false;
  return e.type !== 'item' || e.item.kind !== 'terminal' || d.shows === entryShows(e);
}

function entryId(e) {
  const id = e.type === 'message' ? e.message.id : e.item.eventId;
  return id === undefined || id === null ? null : (e.type === 'message' ? 'message:' : 'item:') + String(id);
}

// What an entry's node is drawn from: a message shows its body, a timeline item the whole item,
// and a turn's end also why the turn was stopped. An unchanged record gives the very text it gave
// before (recordText keeps it with the object), which compares at once.
function entryShows(e) {
  if (e.type === 'message') return String(e.message.body);
  const it = e.item;
  if (it.kind !== 'terminal') return recordText(it);
  return recordText(it) + '\u0000' + (model.blockedTurns().reasons.get(String(it.executionId)) ?? '');
}

// Forgets every streamed message the page holds, as a page opened afresh holds none: the text a
// test streamed without putting its turn on record would otherwise stay as a cut-off answer.
export function TEST_forgetStreams() {
  if (!model) return;
  for (const id of new Set([...model.stream.messages.values()].map((m) => m.conversationId))) model.stream.dropConversation(id);
  redraw('conversation');
}

// The log as a whole draw of the current source gives it, in a node of its own: what the
// drawing of changes alone must match.
export function TEST_logDrawnWhole() {
  const log = el('div', { id: 'agent-log', class: 'agent-log-entries' });
  drawLogInto(log, model.entriesSource());
  return log;
}

function userMessage(m) {
  return el('div', { class: 'agent-msg user' }, el('div', { class: 'agent-text', text: String(m.body) }));
}

function timelineItem(it) {
  switch (it.kind) {
    case 'assistant_delta': {
      if (!it.errorDetail) {
        return el('div', { class: 'agent-msg assistant', dataset: { event: it.eventId } }, el('div', { class: 'agent-text', text: String(it.delta || '') }));
      }
      const failure = modelFailureText(it);
      return el('div', { class: 'agent-msg assistant failed', dataset: { event: it.eventId } },
        el('p', { class: 'msg error', text: failure.sentence }),
        el('details', {}, el('summary', { text: '详情' }), el('pre', { class: 'detail', text: failure.detail })));
    }
    case 'reasoning':
      return el('details', { class: 'agent-reasoning' }, el('summary', { text: '思考过程' }), el('div', { text: String(it.text || '') }));
    case 'tool_activity': {
      const a = it.activity || {};
      return el('div', { class: 'agent-tool' + (a.ok === false ? ' failed' : '') },
        el('span', { text: `工具 ${String(a.tool || '')} · ${toolPhaseLabel(a.phase)}` }),
        a.brief ? el('span', { class: 'brief', text: ' ' + String(a.brief) }) : null,
        a.result ? el('details', {}, el('summary', { text: '结果' }), el('pre', { class: 'detail', text: String(a.result) })) : null);
    }
    case 'permission_interrupt': {
      const b = it.batch || {};
      return el('div', { class: 'agent-event', text: `权限请求(${(b.items || []).length} 项):${batchStateLabel(b.state)}` });
    }
    case 'attempt_boundary':
      return el('div', { class: 'agent-event', text: attemptText(it) });
    case 'recovery':
      return el('div', { class: 'agent-event', text: `已恢复中断的运行(${String(it.gap_state || '')})` });
    case 'terminal':
      return el('div', { class: 'agent-event', text: terminalText(it, model.blockedTurns().reasons.get(String(it.executionId))) });
    default:
      return el('div', { class: 'agent-event', text: String(it.kind || '') });
  }
}

async function onSend() {
  // The button is off while a send is handed over; Ctrl+Enter pressed again in that time sent the
  // text a second time, which the program refused as busy beside the turn the first one started.
  if (parts.send.disabled) return;
  const text = parts.text.value;
  if (!text.trim() && !model.attachments.length) return;
  parts.send.disabled = true;
  const ok = await model.send(text, SKILLS[Number(parts.skill.value)].value, THINKING[Number(parts.thinking.value)].value);
  parts.send.disabled = false;
  if (ok) parts.text.value = '';
  redraw('conversation');
}

// The file comes from the program's own open dialog; the program checks it again before it
// copies it.
async function onAttach() {
  let path = null;
  try {
    path = await invoke('plugin:dialog|open', { title: '附上文件', filters: [{ name: '表格、双语文件或文本', extensions: ATTACH_EXTENSIONS }] });
  } catch (e) {
    setError(parts.attachError, agentErrorText(typeof e === 'string' ? e : String(e && e.message || e)));
    return;
  }
  if (typeof path !== 'string' || !path) return;
  parts.attach.disabled = true;
  await model.attachFile(path);
  parts.attach.disabled = false;
}

function drawAttachments() {
  setError(parts.attachError, model.errors.attach);
  clear(parts.attachments);
  for (const f of model.attachments) {
    const c = stagedFileCard(f);
    parts.attachments.appendChild(el('li', { class: 'agent-attachment', dataset: { handle: c.handle } },
      el('span', { class: 'name', text: c.name }), ' ',
      el('span', { class: 'meta', text: `${c.size} · ${c.sealed ? '已密封' : '未密封'}${c.digest ? ' · SHA-256 ' + c.digest + '…' : ''}` }), ' ',
      el('button', { type: 'button', class: 'agent-attachment-remove', text: '移除', onclick: () => model.removeAttachment(c.handle) })));
  }
}

async function onRename() {
  const c = model.current();
  if (!c) return;
  const t = prompt('新的会话标题(1 到 32 个字符)', c.title || '');
  if (t !== null) await model.rename(t);
}

async function onClear() {
  if (confirm('清空此会话的记录?会话本身保留。')) await model.clearHistory();
}

async function onArchive() {
  if (confirm('归档此会话?归档后不能再发送消息。')) await model.archive();
}

// ---------------------------------------------------------------------------------------------
// The agent's question

function drawQuestion() {
  clear(parts.question);
  const q = model.clarification;
  const err = model.errors.clarification;
  if (!q) {
    if (err) parts.question.appendChild(el('p', { class: 'msg error', text: err }));
    return;
  }
  const box = el('div', { class: 'card agent-question' }, el('h3', { text: '助手在问' }), el('p', { class: 'agent-text', text: String(q.question || '') }));
  const thinking = () => THINKING[Number(parts.thinking.value)].value;
  if (Array.isArray(q.options) && q.options.length) {
    box.appendChild(el('div', { class: 'agent-options' }, q.options.map((o) => el('button', {
      type: 'button', text: String(o.label || o.value || ''), onclick: () => model.answer(clarificationAnswer(q, { option: o }), thinking()),
    }))));
  }
  const input = el('input', { id: 'agent-answer', placeholder: '输入回答' });
  box.appendChild(el('div', {}, input, ' ', el('button', { id: 'agent-answer-send', type: 'button', text: '回答', onclick: () => {
    if (input.value.trim()) model.answer(clarificationAnswer(q, { text: input.value }), thinking());
  } })));
  if (err) box.appendChild(el('p', { class: 'msg error', text: err }));
  parts.question.appendChild(box);
}

// ---------------------------------------------------------------------------------------------
// Permission requests

function choiceFor(batchId) {
  if (!choices.has(batchId)) choices.set(batchId, new Map());
  return choices.get(batchId);
}

function drawPermissions() {
  clear(parts.permissions);
  if (model.errors.permissions) parts.permissions.appendChild(el('p', { class: 'msg error', text: model.errors.permissions }));
  // Waiting batches always show; a decided one while its run goes on, or while its refusal is
  // still to be read.
  for (const shown of model.batchesShown()) {
    const b = shown.batch;
    const live = b.state === 'PENDING' || ((b.state === 'READY' || b.state === 'CLAIMED') && model.busy);
    if (!live && !model.errors['permission:' + b.batchId]) continue;
    parts.permissions.appendChild(batchCard(shown, b.state === 'PENDING' && !shown.expired));
  }
}

function batchCard(shown, pending) {
  const { batch } = shown;
  const chosen = choiceFor(batch.batchId);
  const card = el('div', { class: 'card agent-permission', dataset: { batch: batch.batchId } },
    el('h3', {}, '权限请求 ', el('span', { class: 'agent-countdown', dataset: { batch: batch.batchId },
      text: pending ? countdownText(shown.remainingMs) : shown.expired || shown.timedOut ? '已过期' : batchStateLabel(batch.state) })));
  for (const raw of batch.items || []) {
    const v = permissionItemView(raw);
    const c = chosen.get(v.index) || {};
    const reason = el('input', { class: 'agent-reject-reason', placeholder: '拒绝理由(可选)', value: c.message || '',
      oninput: (e) => { chosen.set(v.index, { decision: 'reject', message: e.target.value }); } });
    reason.hidden = c.decision !== 'reject';
    card.appendChild(el('div', { class: 'agent-permission-item risk-' + String(raw.risk || '') },
      el('div', {}, el('b', { text: v.tool }), ' ', el('span', { class: 'risk', text: v.risk })),
      el('div', { class: v.effectFromModel ? 'effect model' : 'effect' }, el('span', { class: 'label', text: v.effectLabel }), v.effect),
      el('div', { class: 'scope-label', text: '范围:' + (v.scopeTruncated ? '(过长,仅显示开头)' : '') }),
      el('pre', { class: 'detail scope' + (v.scopeMissing ? ' missing' : ''), text: v.scope }),
      v.decision ? el('div', { class: 'decision ' + v.decision, text: v.decision === 'approve' ? '已批准' : '已拒绝' })
        : pending ? el('div', { class: 'decide' },
          radio(batch.batchId, v.index, 'approve', '批准', c.decision === 'approve', chosen, reason),
          radio(batch.batchId, v.index, 'reject', '拒绝', c.decision === 'reject', chosen, reason), reason) : null));
  }
  if (pending) {
    const all = (d) => () => { for (const it of batch.items || []) chosen.set(it.itemIndex, { decision: d, message: '' }); drawPermissions(); };
    card.appendChild(el('div', { class: 'agent-permission-bar' },
      el('button', { type: 'button', text: '全部批准', onclick: all('approve') }),
      el('button', { type: 'button', text: '全部拒绝', onclick: all('reject') }),
      el('button', { type: 'button', class: 'agent-decide', text: '提交决定', onclick: async () => {
        const r = await model.decide(batch.batchId, chosen);
        if (r) choices.delete(batch.batchId);
      } })));
  }
  const err = model.errors['permission:' + batch.batchId];
  if (err) card.appendChild(el('p', { class: 'msg error', text: err }));
  return card;
}

function radio(batchId, index, value, label, checked, chosen, reason) {
  const input = el('input', { type: 'radio', name: `perm-${batchId}-${index}`, value, checked, onchange: () => {
    const prev = chosen.get(index) || {};
    chosen.set(index, { decision: value, message: value === 'reject' ? prev.message || '' : '' });
    reason.hidden = value !== 'reject';
  } });
  return el('label', {}, input, ' ' + label, ' ');
}

function drawClock() {
  const byId = new Map(model.batchesShown().map((s) => [s.batch.batchId, s]));
  for (const span of parts.permissions.querySelectorAll('.agent-countdown')) {
    const s = byId.get(span.dataset.batch);
    if (s && s.batch.state === 'PENDING') span.textContent = countdownText(s.remainingMs);
  }
  for (const span of parts.draft.querySelectorAll('.agent-approval-countdown')) {
    span.textContent = countdownText(Number(span.dataset.expires) - model.now());
  }
}

// ---------------------------------------------------------------------------------------------
// Drafts

function drawDrafts() {
  setError(parts.draftsError, model.errors.drafts);
  clear(parts.drafts);
  if (!model.currentId) return;
  if (!model.drafts.length) { parts.drafts.appendChild(el('p', { class: 'empty', text: '此会话还没有草稿。' })); return; }
  parts.drafts.appendChild(el('table', { class: 'list' },
    el('tr', {}, ['类型', '状态', '进度', '提议', ''].map((h) => el('th', { text: h }))),
    model.drafts.map((d) => el('tr', { class: model.draft && model.draft.meta.draftId === d.draftId ? 'active' : '' },
      el('td', { text: d.kind === 'rules' ? '规则' : d.kind === 'terms' ? '术语' : String(d.kind || '') }),
      el('td', { text: draftStateLabel(d.state) + (d.partialM ? ` ${d.partialN}/${d.partialM}` : '') }),
      el('td', { text: `${d.progressDecided ?? 0}/${d.progressTotal ?? 0}` }),
      el('td', { text: String(d.pendingProposalCount ?? 0) }),
      el('td', {}, el('button', { type: 'button', text: '审核', onclick: () => model.openDraft(d.draftId) }))))));
}

function drawDraft() {
  clear(parts.draft);
  const v = model.draft;
  const loadErr = model.errors['draft-load'];
  if (!v) { if (loadErr) parts.draft.appendChild(el('p', { class: 'msg error', text: loadErr })); return; }
  const meta = v.meta;
  const box = el('div', { class: 'card agent-draft' },
    el('h3', { text: `草稿 · ${draftStateLabel(meta.state)} · 修订 ${meta.currentRevision}` }));
  if (loadErr) box.appendChild(el('p', { class: 'msg error', text: loadErr }));
  if (model.errors.draft) box.appendChild(el('p', { class: 'msg error', text: model.errors.draft }));
  const nearLimit = revisionLimitText(meta);
  if (nearLimit) box.appendChild(el('p', { class: 'msg agent-revision-limit', text: nearLimit }));
  const open = meta.state === 'OPEN';

  box.appendChild(itemsPager(open));
  box.appendChild(el('table', { class: 'list agent-items' },
    el('tr', {}, ['原文', '译文 / 内容', '出处', '决定', ''].map((h) => el('th', { text: h }))),
    model.itemsPage().rows.map((it) => itemRow(it, open))));

  if (Array.isArray(v.proposals) && v.proposals.length) {
    box.appendChild(el('h4', { text: '助手的修改提议' }));
    for (const p of v.proposals) {
      box.appendChild(el('div', { class: 'agent-proposal' },
        proposalView(p.patch),
        el('button', { type: 'button', text: '采纳', disabled: !open || p.patch === null, onclick: () => model.applyProposal(p.proposalId) }), ' ',
        el('button', { type: 'button', text: '拒绝', disabled: !open, onclick: () => model.rejectProposal(p.proposalId) })));
    }
  }

  const bar = el('div', { class: 'agent-draft-bar' },
    el('button', { type: 'button', text: '校验', onclick: () => model.validate() }),
    el('button', { type: 'button', text: '提交前检查', onclick: () => model.runPrecheck() }),
    el('button', { type: 'button', text: '准备提交', disabled: !canPrepareCommit(meta.state, model.plans), onclick: () => model.prepareCommit() }));
  if (canCancelCohort(meta.state, model.plans, model.cohortWritten)) bar.appendChild(el('button', { type: 'button', text: '撤回提交', onclick: () => model.cohort('cancel') }));
  if (meta.state === 'PARTIAL') {
    bar.appendChild(el('button', { type: 'button', text: '重试未完成部分', onclick: () => model.cohort('retry') }));
    bar.appendChild(el('button', { type: 'button', text: '放弃未完成部分', onclick: () => { if (confirm('放弃后草稿将归档。继续?')) model.cohort('abandon'); } }));
  }
  box.appendChild(bar);
  const unseen = unseenPlansText(meta.state, model.plans);
  if (unseen) box.appendChild(el('p', { class: 'msg agent-unseen-plans', text: unseen }));
  for (const area of ['validation', 'precheck', 'commit']) {
    if (model.errors[area]) box.appendChild(el('p', { class: 'msg error', text: model.errors[area] }));
  }
  if (model.validation) box.appendChild(validationView(model.validation));
  if (model.precheck) box.appendChild(precheckView(model.precheck));
  for (const plan of model.plans) box.appendChild(planView(plan));
  box.appendChild(receiptsView());
  parts.draft.appendChild(box);
}

// Where the shown page stands among the draft's items, the way to the others, and the decision
// of the page's pending items at once.
function itemsPager(open) {
  const p = model.itemsPage();
  const active = ((model.draft && model.draft.items) || []).filter((it) => it.lifecycle === undefined || it.lifecycle === 'active');
  const decided = active.filter((it) => it.decision === 'accepted' || it.decision === 'rejected').length;
  const pending = p.rows.some((it) => (it.decision || 'pending') === 'pending');
  const go = (label, index, disabled) => el('button', { type: 'button', text: label, disabled, onclick: () => model.showItemsPage(index) });
  return el('div', { class: 'agent-items-head' },
    el('div', { class: 'agent-items-pager' },
      el('span', { text: itemsPagerText(p, decided) }), ' ',
      go('首页', 0, p.index === 0), go('上一页', p.index - 1, p.index === 0),
      go('下一页', p.index + 1, p.index >= p.pages - 1), go('末页', p.pages - 1, p.index >= p.pages - 1)),
    el('div', { class: 'agent-items-bar' },
      el('button', { type: 'button', text: '接受本页待定项', disabled: !open || !pending, onclick: () => model.decidePendingOnPage('accepted') }),
      el('button', { type: 'button', text: '拒绝本页待定项', disabled: !open || !pending, onclick: () => model.decidePendingOnPage('rejected') })));
}

function itemRow(it, open) {
  const v2 = it.v2 && typeof it.v2 === 'object' ? it.v2 : null;
  const body = v2 ? (v2.rule_text || v2.term || v2.new || it.target || '') : it.target;
  const set = (d) => () => model.setItemDecision(it.itemKey, d);
  return el('tr', { dataset: { item: String(it.itemKey) } },
    el('td', { text: String(it.source ?? '') }),
    el('td', {}, String(body ?? ''), it.note ? el('div', { class: 'tm-source', text: String(it.note) }) : null),
    el('td', { title: it.evidenceReason ? String(it.evidenceReason) : '' }, badgeLabel(it.evidenceBadge), ' ',
      el('button', { type: 'button', text: '核对', disabled: !open, onclick: () => model.verifyItem(it.itemKey) })),
    el('td', { class: 'decision ' + String(it.decision || 'pending'), text: itemDecisionLabel(it.decision) }),
    el('td', { class: 'decide' },
      el('button', { type: 'button', text: '接受', disabled: !open || it.decision === 'accepted', onclick: set('accepted') }),
      el('button', { type: 'button', text: '拒绝', disabled: !open || it.decision === 'rejected', onclick: set('rejected') }),
      el('button', { type: 'button', text: '待定', disabled: !open || it.decision === 'pending', onclick: set('pending') }),
      v2 ? null : el('button', { type: 'button', text: '改译文', disabled: !open, onclick: () => {
        const t = prompt('新的译文', String(it.target ?? ''));
        if (t !== null && t !== it.target) model.editItem(it.itemKey, { target: t });
      } })));
}

// A proposal in sentences, its patch behind them; a patch that cannot be read is shown as it is.
function proposalView(patch) {
  if (patch === null) return el('pre', { class: 'detail', text: '(内容已清除)' });
  const items = new Map(((model.draft && model.draft.items) || []).filter((it) => it.source).map((it) => [String(it.itemKey), String(it.source)]));
  const sources = new Map(model.intakeCards.filter((c) => c.sourceLabel).map((c) => [String(c.artifactId), String(c.sourceLabel)]));
  const lines = proposalLines(patch, model.libraryNames, { items, sources });
  if (!lines) return el('pre', { class: 'detail', text: prettyPatch(patch) });
  return el('div', {}, el('ul', { class: 'agent-proposal-ops' }, lines.map((l) => el('li', { text: l }))),
    el('details', {}, el('summary', { text: '修改内容(原文)' }), el('pre', { class: 'detail', text: prettyPatch(patch) })));
}

function prettyPatch(text) {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return String(text);
  }
}

function validationView(r) {
  const v = validationText(r, model.validatedState);
  return el('div', { class: 'agent-validation ' + (v.ok ? 'ok' : 'warn') }, el('b', { text: v.headline }), v.counts,
    v.note ? el('div', { text: v.note }) : null);
}

// A conflict names the item by its source text and the library by the name the translator gave
// it: an item key or a library id tells her nothing of which term clashes where.
function precheckView(r) {
  const sources = new Map(((model.draft && model.draft.items) || []).filter((it) => it.source).map((it) => [String(it.itemKey), String(it.source)]));
  const library = (id) => libraryLabel(model.libraryNames, id);
  const box = el('div', { class: 'agent-precheck' },
    el('div', { text: `已检查 ${r.checkedItems} 项,未指定库 ${r.unassignedItems} 项` }),
    (r.unavailableLibraries || []).length ? el('div', { class: 'msg error', text: '无法读取的库:' + r.unavailableLibraries.map(library).join('、') }) : null);
  if (!(r.conflicts || []).length) {
    box.appendChild(el('div', { class: Number(r.checkedItems) ? 'msg ok' : 'msg', text: precheckSummaryText(r) }));
    return box;
  }
  box.appendChild(el('table', { class: 'list' },
    el('tr', {}, ['冲突', '条目', '库', '草稿中', '库中已有'].map((h) => el('th', { text: h }))),
    r.conflicts.map((c) => el('tr', {},
      el('td', { text: conflictLabel(c.kind) }),
      el('td', { text: sources.get(String(c.itemKey ?? '')) ?? String(c.itemKey ?? '') }),
      el('td', { text: library(c.targetLibraryId) }),
      el('td', { text: String(c.incoming ?? '') }),
      el('td', {}, String(c.existing ?? ''), c.existingNote ? el('div', { class: 'tm-source', text: String(c.existingNote) }) : null)))));
  return box;
}

function planView(plan) {
  const a = model.approvals.get(plan.planId);
  const done = model.commits.get(plan.planId);
  const box = el('div', { class: 'agent-plan', dataset: { plan: plan.planId } },
    el('div', { title: String(plan.libraryId ?? ''), text: `提交计划:库 ${libraryLabel(model.libraryNames, plan.libraryId)}${Number.isFinite(plan.itemCount) ? `,${plan.itemCount} 项` : ''}(${planStateLabel(plan.state)})` }));
  if (done) {
    box.appendChild(el('div', { class: 'msg ok', text: (done.replayed ? '此前已提交,' : '已提交,') + '操作 ' + done.operationId }));
  } else if (a) {
    box.appendChild(el('div', {}, `审批:${a.items} 项写入 ${libraryLabel(model.libraryNames, a.libraryId)} `,
      el('span', { class: 'agent-approval-countdown', dataset: { expires: String(a.expiresAt) }, text: countdownText(Number(a.expiresAt) - model.now()) }), ' ',
      el('button', { type: 'button', class: 'agent-approve', text: '批准并提交', onclick: () => model.approve(plan.planId) })));
  } else if (plan.state === 'ACTIVE' || plan.state === undefined) {
    box.appendChild(el('button', { type: 'button', text: '申请审批', onclick: () => model.requestApproval(plan.planId) }));
  }
  const err = model.errors['plan:' + plan.planId];
  if (err) box.appendChild(el('p', { class: 'msg error', text: err }));
  return box;
}

function digestHead(d) {
  return d ? String(d).slice(0, 8) : '—';
}

function receiptsView() {
  const box = el('div', { class: 'agent-receipts' }, el('h4', {}, '提交回执 ',
    el('button', { type: 'button', text: '刷新', onclick: () => model.loadReceipts() })));
  if (model.errors.receipts) box.appendChild(el('p', { class: 'msg error', text: model.errors.receipts }));
  if (!model.receipts.length) { box.appendChild(el('p', { class: 'empty', text: '暂无回执。' })); return box; }
  box.appendChild(el('table', { class: 'list' },
    el('tr', {}, ['时间', '库', '结果', '操作', '修订'].map((h) => el('th', { text: h }))),
    model.receipts.map((r) => el('tr', {},
      el('td', { text: new Date(Number(r.createdAt)).toLocaleString('zh-CN') }),
      el('td', { title: String(r.libraryId ?? ''), text: libraryLabel(model.libraryNames, r.libraryId) }),
      el('td', { text: receiptResultText(r.detail) }),
      el('td', { text: String(r.operationId ?? '') }),
      // The library's state tokens: their heads tell two revisions apart, the whole is the tooltip.
      el('td', { title: `${r.beforeDigest ?? '—'} → ${r.afterDigest ?? '—'}`,
        text: `${digestHead(r.beforeDigest)} → ${digestHead(r.afterDigest)}` })))));
  return box;
}

// ---------------------------------------------------------------------------------------------
// What the agent took in and sent out

function notice(id, area) {
  const err = model.errors[area];
  const ok = model.notices[area];
  if (!err && !ok) return null;
  return el('p', { id, class: 'msg ' + (err ? 'error' : 'ok'), text: err || ok });
}

function drawMaterials() {
  clear(parts.materials);
  if (!model.currentId) return;
  const box = el('div', { class: 'card agent-materials' });

  box.appendChild(el('h4', { text: '助手读入的资料' }));
  if (model.errors.intake) box.appendChild(el('p', { class: 'msg error', text: model.errors.intake }));
  if (!model.intakeCards.length) {
    box.appendChild(el('p', { id: 'agent-intake-empty', class: 'empty', text: '助手还没有读入资料。' }));
  } else {
    const rows = [];
    for (const raw of model.intakeCards) {
      const v = intakeCardView(raw);
      const err = model.errors['preview:' + v.artifactId];
      const preview = model.previews.get(v.artifactId);
      rows.push(el('tr', { class: 'agent-intake-card' + (v.superseded ? ' superseded' : ''), dataset: { artifact: v.artifactId } },
        el('td', { text: v.source }),
        el('td', { text: v.kind }),
        el('td', { text: `${v.rows} 行${v.complete ? '' : '(不完整)'}` }),
        el('td', { text: v.superseded ? '已被新版本取代' : v.verification || '' }),
        el('td', {}, el('button', { type: 'button', class: 'agent-preview', dataset: { artifact: v.artifactId }, text: '预览',
          onclick: () => model.previewArtifact(v.artifactId) }))));
      if (err || preview) {
        rows.push(el('tr', { class: 'agent-preview-rows', dataset: { artifact: v.artifactId } }, el('td', { colspan: '5' },
          err ? el('p', { class: 'msg error', text: err })
            : el('table', { class: 'list' }, preview.map((r) => el('tr', {},
              el('td', { text: String(r.source ?? '') }), el('td', { text: String(r.target ?? '') }),
              el('td', { text: r.extra === null || r.extra === undefined ? '' : typeof r.extra === 'string' ? r.extra : JSON.stringify(r.extra) })))),
          // The preview holds the first rows only: of a sheet of 5,000 it says so, not as if whole.
          !err && Number(v.rows) > preview.length ? el('p', { class: 'agent-preview-cut', text: `仅预览前 ${preview.length} 行,共 ${v.rows} 行。` }) : null)));
      }
    }
    box.appendChild(el('table', { id: 'agent-intake', class: 'list' },
      el('tr', {}, ['来源', '类型', '规模', '状态', ''].map((h) => el('th', { text: h }))), rows));
  }

  box.appendChild(el('h4', { text: '发往模型的内容' }));
  if (model.errors.egress) box.appendChild(el('p', { class: 'msg error', text: model.errors.egress }));
  const sum = egressSummary(model.egress);
  box.appendChild(el('p', { id: 'agent-egress', text: egressText(sum) }));
  const calls = el('input', { id: 'agent-quota-calls', type: 'number', min: '0', step: '1', placeholder: '调用次数' });
  const chars = el('input', { id: 'agent-quota-chars', type: 'number', min: '0', step: '1', placeholder: '字符数' });
  box.appendChild(el('div', { class: 'agent-quota' }, '增加本会话额度:', calls, ' ', chars, ' ',
    el('button', { id: 'agent-quota-add', type: 'button', text: '增加', onclick: () => model.extendQuota(calls.value, chars.value) })));
  const q = notice('agent-quota-msg', 'quota');
  if (q) box.appendChild(q);

  box.appendChild(el('h4', { text: '回执' }));
  if (model.errors['receipt-events']) box.appendChild(el('p', { class: 'msg error', text: model.errors['receipt-events'] }));
  if (!model.receiptEvents.length) {
    box.appendChild(el('p', { class: 'empty', text: '暂无回执事件。' }));
  } else {
    box.appendChild(el('ul', { id: 'agent-receipt-events' }, model.receiptEvents.map((r) => el('li', { dataset: { receipt: String(r.id ?? '') } },
      el('span', { class: 'time', text: new Date(Number(r.occurredAt)).toLocaleString('zh-CN') }), ' ',
      el('b', { title: String(r.kind ?? ''), text: receiptKindLabel(r.kind) }), ' ', receiptDetailText(r.detail)))));
  }

  box.appendChild(el('div', { class: 'agent-reconcile' },
    el('button', { id: 'agent-reconcile', type: 'button', text: '立即核对未决提交', title: '不等后台的定时核对,马上查明中断的提交是否已写入库',
      onclick: () => model.reconcileNow() })));
  const r = notice('agent-reconcile-msg', 'reconcile');
  if (r) box.appendChild(r);
  parts.materials.appendChild(box);
}
