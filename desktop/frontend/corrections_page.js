// The road from a reviewer's corrections to rules, drawn: the two versions of the open document,
// the corrections mined from them, their grouping through a model, the groups and rule drafts
// kept beside the document, and the rules added to a rule library; and, on the libraries page,
// rules distilled from a style guide, a term list and client feedback. The state and its texts
// are corrections.js's.
import { invoke, call, errorText, showMessage, showError, clearMessage } from './bridge.js';
import { el, $, clear, keepTabInside, focusBack } from './dom.js';
import { engineGate, modelJobEngines, fileName, sheetFileProblem, importedSheet } from './model.js';
import { settings, engineDescriptor, releaseChannel, resetAssets } from './pages.js';
import { docChoice } from './workbench_model.js';
import {
  minedReportText, candidatesOf, mergeItemsOf, groupsFromMerge, normalGroup, groupOfCandidates, groupsFileOf, groupsFileState,
  draftOfGroup, draftsOf, nextDraftId, draftProblem, ruleOfDraft, libraryWith, isRevisionConflict, addFailedText, addedText,
  distillChoices, distillReportText, KIND_NAMES, DRAFT_TYPES, SCOPES, DISTILL_SECTIONS,
} from './corrections.js';

let workbench = null;
let box = null; // the dialog, made at its first opening
const parts = {};
// The open road: the document it belongs to and what it holds (see groupsFileState), the drafts.
let state = null;
// The drafts the translator unticked, by id: the table is drawn again whenever a draft's type
// changes or one is deleted, and a box drawn from nothing would come back ticked.
let unpicked = new Set();
// A grouping or a distillation under way is known by its turn: one cancelled or replaced is
// dropped when its answer comes (the commands themselves run to their end).
let mergeTurn = 0;
let distillTurn = 0;
// The side files' writes, one after another, so that an earlier state never lands last.
let writes = Promise.resolve();
// The rule libraries the open document's checks use.
let usedLibs = new Set();
// The chosen rule library as the dialog read it ({id, lib}): the drafts are added to it at its
// revision, so that a library written elsewhere since (the assistant commits into libraries too)
// is refused, not overwritten.
let libRead = null;

// options.workbench: the workbench's model, the open document is read from it.
export function setupCorrections(options = {}) {
  workbench = options.workbench || null;
  const open = $('#corrections-open');
  if (open) open.addEventListener('click', openCorrections);
}

function button(text, onclick, attrs = {}) {
  return el('button', { type: 'button', text, onclick, ...attrs });
}

function makeBox() {
  const field = (id, placeholder) => el('input', { id, placeholder, size: '60', class: 'corr-path' });
  parts.orig = field('corr-orig', '一审版本(审校前)的 SDLXLIFF 文件');
  parts.final = field('corr-final', '终稿(审校后)的 SDLXLIFF 文件');
  parts.msg = el('p', { id: 'corr-msg', class: 'msg', hidden: true });
  parts.report = el('p', { id: 'corr-report', class: 'hint' });
  parts.cands = el('div', { id: 'corr-cands' });
  parts.mergeMsg = el('p', { id: 'corr-merge-msg', class: 'msg', hidden: true });
  parts.merge = button('智能归组', mergeChosen, { id: 'corr-merge', title: '把所选改动交给模型,按同一意图归组' });
  parts.mergeCancel = button('取消归组', cancelMerge, { id: 'corr-merge-cancel', hidden: true });
  parts.groups = el('div', { id: 'corr-groups' });
  parts.notes = el('p', { id: 'corr-notes', class: 'hint', hidden: true });
  parts.drafts = el('div', { id: 'corr-drafts' });
  parts.lib = el('select', { id: 'corr-lib', onchange: () => readLibrary() });
  parts.libInfo = el('span', { id: 'corr-lib-info', class: 'hint' });
  parts.addMsg = el('p', { id: 'corr-add-msg', class: 'msg', hidden: true });
  box = el('div', { id: 'corrections', class: 'help', role: 'dialog', 'aria-label': '客户改动转规则', hidden: true },
    el('div', { class: 'help-box corrections-box' },
      el('h2', { text: '客户改动 → 规则' }),
      el('p', { class: 'hint', text: '比较同一文件的一审版本和审校后的终稿,找出审校者的改动;把同一意图的改动归组,生成规则草稿,再加入规则库,之后的机械检查就会按它检查。分组和草稿保存在文件旁的 .correctiongroups.json 和 .ruledrafts.json 中。' }),
      el('div', { class: 'corr-versions' },
        el('label', { for: 'corr-orig', text: '一审版本' }), parts.orig, button('选择…', () => pickVersion(parts.orig, '选择一审版本')),
        el('label', { for: 'corr-final', text: '终稿' }), parts.final, button('选择…', () => pickVersion(parts.final, '选择终稿'))),
      el('div', { class: 'bar' }, button('找出改动', mine, { id: 'corr-mine' })),
      parts.msg,
      el('h3', { text: '改动候选' }), parts.report, parts.cands,
      el('div', { class: 'bar' }, parts.merge, ' ', parts.mergeCancel, ' ',
        button('把所选合为一组', groupByHand, { id: 'corr-group-hand', title: '不用模型,把所选改动放进一个新组' })),
      parts.mergeMsg,
      el('h3', { text: '改动分组' }), parts.notes, parts.groups,
      el('div', { class: 'bar' }, button('由所选分组生成规则草稿', draftChosen, { id: 'corr-draft' })),
      el('h3', { text: '规则草稿' }), parts.drafts,
      el('div', { class: 'bar' }, el('label', { for: 'corr-lib', text: '加入规则库 ' }), parts.lib, ' ',
        button('把所选草稿加入规则库', addChosenDrafts, { id: 'corr-add' }), ' ', parts.libInfo),
      parts.addMsg,
      el('div', { class: 'bar' }, button('关闭(Esc)', closeCorrections, { id: 'corr-close' }))));
  // Keys pressed while the dialog is shown are its own, wherever the focus is (a click on its
  // text leaves it on the page): the workbench behind (Enter edits, the arrows move the grid)
  // does not take them, and Esc closes the dialog.
  document.addEventListener('keydown', (ev) => {
    if (box.hidden) return;
    if (ev.key === 'Escape') {
      ev.preventDefault();
      closeCorrections();
    }
    keepTabInside(box, ev);
    ev.stopImmediatePropagation();
  }, true);
  document.body.appendChild(box);
}

let openedFrom = null; // the control that had the focus when the dialog opened

function closeCorrections() {
  if (!box || box.hidden) return;
  box.hidden = true;
  focusBack(openedFrom, '#page-work:not([hidden]) #grid .grid-scroll');
}

// The road belongs to an open document: its groups and drafts are kept beside it. Without one,
// each of its buttons says so beside itself, in place of doing nothing.
const NO_DOCUMENT_TEXT = '请先在工作台打开一个文件(审校后的终稿或其一审版本)。';

// Opens the road for the open document: its saved groups and drafts read again from its side files.
export async function openCorrections() {
  if (!box) makeBox();
  const doc = workbench && workbench.doc;
  if (box.hidden) openedFrom = document.activeElement;
  box.hidden = false;
  for (const m of [parts.msg, parts.mergeMsg, parts.addMsg]) clearMessage(m);
  if (!doc) {
    state = null;
    drawAll();
    showMessage(parts.msg, NO_DOCUMENT_TEXT, 'info');
    return;
  }
  const path = doc.path;
  // A grouping of this document still under way keeps the road as it is: its answer lands in it.
  if (state && state.path === path && !parts.mergeCancel.hidden) return;
  delete box.dataset.loaded;
  const saved = groupsFileState(await invoke('load_correction_groups', { path }).catch(() => null));
  const drafts = draftsOf(await invoke('load_rule_drafts', { path }).catch(() => null));
  if (!workbench.doc || workbench.doc.path !== path) return;
  state = { path, ...(saved || { origPath: '', finalPath: '', report: null, cands: [], groups: [], notes: [] }), drafts };
  unpicked = new Set();
  // The earlier version the workbench keeps: the first-pass baseline a review makes, else the
  // pristine copy of the first save.
  parts.orig.value = state.origPath;
  parts.final.value = state.finalPath || path;
  if (!state.origPath) {
    for (const suffix of ['.firstpass.bak', '.orig.bak']) {
      if (await fileReads(path + suffix)) { parts.orig.value = path + suffix; break; }
    }
  }
  drawAll();
  await fillLibraries();
  if (saved) showMessage(parts.msg, `已读入上次保存的 ${state.cands.length} 条改动候选和 ${state.groups.length} 个分组。`, 'info');
  box.dataset.loaded = 'true';
  $('#corr-mine').focus({ preventScroll: true });
}

async function fileReads(path) {
  try {
    return !!(await invoke('file_fingerprint', { path }));
  } catch {
    return false;
  }
}

async function pickVersion(input, title) {
  // The versions are the open document's: a file chosen without one would be put back by the
  // next opening of the road, so nothing is asked for.
  if (!state) return showMessage(parts.msg, NO_DOCUMENT_TEXT, 'info');
  const path = await call('plugin:dialog|open', { title, filters: [{ name: 'SDLXLIFF', extensions: ['sdlxliff', 'bak'] }] }, parts.msg);
  if (path) input.value = path;
}

function saveGroups() {
  if (!state) return writes;
  const { path } = state;
  const data = groupsFileOf(state);
  writes = writes.then(() => call('save_correction_groups', { path, data }, parts.msg, { background: true }));
  return writes;
}

function saveDrafts() {
  if (!state) return writes;
  const { path } = state;
  const data = { drafts: state.drafts };
  writes = writes.then(() => call('save_rule_drafts', { path, data }, parts.addMsg, { background: true }));
  return writes;
}

// ---------------------------------------------------------------------------------------------
// Mining

async function mine() {
  // Without a document there is nowhere to keep what is found: the button says so, as the
  // opening did, in place of doing nothing.
  if (!state) return showMessage(parts.msg, NO_DOCUMENT_TEXT, 'info');
  const origPath = parts.orig.value.trim();
  const finalPath = parts.final.value.trim();
  if (!origPath || !finalPath) return showMessage(parts.msg, '需要一审版本和终稿两个文件。', 'error');
  if (origPath === finalPath) return showMessage(parts.msg, '一审版本和终稿是同一个文件:请选择审校前的版本作为一审版本。', 'error');
  if (state.groups.length && !confirm(`重新找出改动会替换现有的 ${state.cands.length} 条候选和 ${state.groups.length} 个分组(规则草稿不受影响),确定?`)) return;
  showMessage(parts.msg, `正在比较 ${fileName(origPath)} 和 ${fileName(finalPath)}…`, 'info');
  let r;
  try {
    r = await invoke('mine_corrections', { origPath, finalPath });
  } catch (err) {
    return showError(parts.msg, '没有找出改动:', err, 'mine_corrections');
  }
  Object.assign(state, { origPath, finalPath, report: r.report, cands: candidatesOf(r), groups: [], notes: [] });
  clearMessage(parts.msg);
  drawAll();
  await saveGroups();
}

function drawCandidates() {
  clear(parts.cands);
  if (!state || !state.report) {
    parts.report.textContent = '尚未比较。';
    return;
  }
  parts.report.textContent = minedReportText({ cands: state.cands, report: state.report });
  if (!state.cands.length) return;
  const all = el('input', { type: 'checkbox', title: '全选', checked: state.cands.every((c) => c.chosen), onchange: (e) => {
    for (const c of state.cands) c.chosen = e.target.checked;
    drawCandidates();
    saveGroups();
  } });
  const inGroup = new Map();
  for (const g of state.groups) for (const id of g.memberIds) inGroup.set(id, g.name);
  const rows = state.cands.map((c) => el('tr', { dataset: { cand: String(c.id) }, class: c.lowValue ? 'low-value' : '' },
    el('td', {}, el('input', { type: 'checkbox', checked: c.chosen, onchange: (e) => { c.chosen = e.target.checked; saveGroups(); } })),
    el('td', { class: 'num', text: String(c.id) }),
    el('td', { class: 'corr-old', text: c.old }), el('td', { class: 'corr-new', text: c.new }),
    el('td', { class: 'num', text: String(c.freq) }),
    el('td', { class: 'corr-sample', text: c.sample, title: c.sample }),
    el('td', { class: 'corr-in', text: inGroup.get(c.id) || '' })));
  parts.cands.appendChild(el('div', { class: 'corr-scroll' }, el('table', { class: 'list corr-table' },
    el('thead', {}, el('tr', {}, el('th', {}, all), ['#', '原译', '改为', '次数', '原文示例', '分组'].map((h) => el('th', { text: h })))),
    el('tbody', {}, rows))));
}

// ---------------------------------------------------------------------------------------------
// Grouping

// A grouping or a distillation whose answer the program could not read comes back as a success
// that holds nothing but the reader's one line: the line that no object was found, or the
// command's prefix and the JSON reader's words (one wrong item fails the whole answer). That is
// no answer with nothing in it: the translator is told the answer could not be read, and what
// was kept stays. Answers {text, detail} (the translator's words, the reader's line), or null.
const NO_JSON_OBJECT = '未从模型输出中找到 JSON 对象';
export const MERGE_UNREAD_PREFIX = '合并 JSON 解析失败:';
export const DISTILL_UNREAD_PREFIX = '规则 JSON 解析失败:';

export function unreadableAnswer(result, prefix) {
  if (!result || typeof result !== 'object') return null;
  const report = Array.isArray(result.report) ? result.report : [];
  if (report.length !== 1 || typeof report[0] !== 'string') return null;
  const held = Object.entries(result).some(([k, v]) => k !== 'report' && v !== null && v !== undefined &&
    !(Array.isArray(v) && !v.length));
  if (held) return null;
  const line = report[0];
  if (line === NO_JSON_OBJECT) {
    return { text: '模型的回答中没有所要求的 JSON 对象(它可能只回答了一段文字)。请重试,或换用其他模型。', detail: line };
  }
  if (!line.startsWith(prefix)) return null;
  return { text: `模型的回答不是所要求的格式:${readerWords(line.slice(prefix.length))},整个回答都未采用。请重试,或换用其他模型。`, detail: line };
}

// The JSON reader's words ("missing field `whenSource` at line 1 column 186") as the translator
// reads them; the words themselves stay behind 详情.
const VALUE_KINDS = [[/^(?:string|char)\b/, '文字'], [/^(?:integer|floating point|u8|u16|u32|u64|i32|i64|f64|number)\b/, '数字'],
  [/^boolean\b/, '真假值'], [/^(?:a )?(?:sequence|list|array)\b/, '列表'], [/^(?:a )?(?:map|struct|object)\b/, '对象'],
  [/^(?:null|unit)\b/, '空值(null)']];
function valueKind(text) {
  const t = String(text).trim().replace(/^(?:an?|the) /, '');
  const hit = VALUE_KINDS.find(([re]) => re.test(t));
  return hit ? hit[1] : '其他';
}
function readerWords(raw) {
  const text = String(raw).replace(/ at line \d+ column \d+\s*$/, '');
  let m = /^missing field `([^`]*)`/.exec(text);
  if (m) return `有一项缺少“${m[1]}”`;
  m = /^duplicate field `([^`]*)`/.exec(text);
  if (m) return `有一项的“${m[1]}”出现了两次`;
  m = /^invalid (?:type|value): (.*), expected (.*)$/.exec(text);
  if (m) return `有一项的值类型不对(应为${valueKind(m[2])},给的是${valueKind(m[1])})`;
  return '其中的 JSON 无法按所要求的结构读取';
}

// The engine the road's model calls use, or a word on why there is none.
async function assistEngine() {
  const engine = engineDescriptor(await settings());
  const channel = await releaseChannel();
  if (!engine) return { refusal: `需要模型引擎:请先在“模型与密钥”中选择${modelJobEngines(channel)}。` };
  if (engine.kind === 'cloud') return { refusal: `归组和提炼规则不支持云服务引擎:请在“模型与密钥”中改用${modelJobEngines(channel)}。` };
  const why = engineGate(channel, engine.kind);
  if (why) return { refusal: `所选引擎在当前版本不可用:${why}。` };
  return { engine };
}

async function mergeChosen() {
  if (!state) return showMessage(parts.mergeMsg, NO_DOCUMENT_TEXT, 'info');
  const items = mergeItemsOf(state.cands);
  if (!items.length) return showMessage(parts.mergeMsg, '请先勾选要归组的改动候选。', 'info');
  const { engine, refusal } = await assistEngine();
  if (refusal) return showMessage(parts.mergeMsg, refusal, 'error');
  if (state.groups.length && !confirm(`智能归组会替换现有的 ${state.groups.length} 个分组,确定?`)) return;
  const turn = ++mergeTurn;
  box.dataset.mergeTurn = String(turn);
  let doc = state;
  parts.merge.disabled = true;
  parts.mergeCancel.hidden = false;
  showMessage(parts.mergeMsg, `正在请模型归组 ${items.length} 条改动…`, 'info');
  let r;
  let failed = null;
  try {
    r = await invoke('merge_corrections', { items, engine });
  } catch (err) {
    failed = err;
  }
  // `data-merge-ended`: the turn of the latest grouping whose answer came, taken or dropped.
  box.dataset.mergeEnded = String(turn);
  if (turn !== mergeTurn) return;
  endMerge();
  // The dialog read its document's side file again meanwhile: the answer lands in what it shows
  // when that still holds the candidates that were grouped.
  if (state !== doc && state && state.path === doc.path && sameCandidates(state.cands, doc.cands)) doc = state;
  if (state !== doc) return keepElsewhere(doc, r, failed);
  if (failed) return showError(parts.mergeMsg, '归组失败,现有分组未改动:', failed, 'merge_corrections');
  const unread = unreadableAnswer(r, MERGE_UNREAD_PREFIX);
  if (unread) return showMessage(parts.mergeMsg, '归组失败,现有分组未改动:' + unread.text, 'error', { detail: unread.detail });
  const { groups, notes } = groupsFromMerge(r, state.cands);
  state.groups = groups;
  state.notes = notes;
  drawAll();
  await saveGroups();
  showMessage(parts.mergeMsg, groups.length ? `模型归出 ${groups.length} 个分组。请核对并修改,再勾选要生成规则草稿的分组。` : '模型没有归出分组。', groups.length ? 'ok' : 'info');
}

function sameCandidates(a, b) {
  return a.length === b.length && a.every((c, n) => c.id === b[n].id && c.old === b[n].old && c.new === b[n].new);
}

// A grouping whose answer came after the dialog moved to another document: the model's groups
// are kept in their own document's side file (the translator waited for them, and that road is
// read from it when opened again), and the dialog says so.
async function keepElsewhere(doc, r, failed) {
  const name = fileName(doc.path);
  if (failed) return showError(parts.mergeMsg, `${name} 的智能归组失败,其分组未改动:`, failed, 'merge_corrections');
  const unread = unreadableAnswer(r, MERGE_UNREAD_PREFIX);
  if (unread) return showMessage(parts.mergeMsg, `${name} 的智能归组失败,其分组未改动:` + unread.text, 'error', { detail: unread.detail });
  const { groups, notes } = groupsFromMerge(r, doc.cands);
  doc.groups = groups;
  doc.notes = notes;
  const data = groupsFileOf(doc);
  writes = writes.then(() => call('save_correction_groups', { path: doc.path, data }, parts.mergeMsg, { background: true }));
  if ((await writes) === undefined) return;
  showMessage(parts.mergeMsg, `${name} 的智能归组已完成:模型归出 ${groups.length} 个分组,已保存在该文件旁。在工作台打开该文件后再打开此窗口即可查看。`, 'info');
}

function endMerge() {
  parts.merge.disabled = false;
  parts.mergeCancel.hidden = true;
}

function cancelMerge() {
  mergeTurn++;
  endMerge();
  showMessage(parts.mergeMsg, '已取消归组:现有分组未改动,模型稍后的回答不会采用。', 'info');
}

function groupByHand() {
  if (!state) return showMessage(parts.mergeMsg, NO_DOCUMENT_TEXT, 'info');
  const g = groupOfCandidates(state.cands);
  if (!g) return showMessage(parts.mergeMsg, '请先勾选要合为一组的改动候选。', 'info');
  const taken = new Set(g.memberIds);
  for (const other of state.groups) other.memberIds = other.memberIds.filter((id) => !taken.has(id));
  state.groups.push(g);
  drawAll();
  saveGroups();
}

function drawGroups() {
  clear(parts.groups);
  if (!state || !state.groups.length) {
    parts.groups.appendChild(el('p', { class: 'empty', text: state && state.cands.length ? '还没有分组:勾选改动后点“智能归组”或“把所选合为一组”。' : '还没有分组。' }));
    return;
  }
  const byId = new Map(state.cands.map((c) => [c.id, c]));
  const input = (g, key, attrs = {}) => el('input', { value: g[key], dataset: { field: key }, ...attrs, onchange: (e) => {
    g[key] = e.target.value;
    // The candidates name their group.
    if (key === 'name') drawCandidates();
    saveGroups();
  } });
  const rows = state.groups.map((g, n) => {
    const kind = el('select', { dataset: { field: 'kind' }, onchange: (e) => { g.kind = e.target.value; saveGroups(); } },
      Object.entries(KIND_NAMES).map(([v, t]) => el('option', { value: v, text: t, selected: g.kind === v })));
    const members = g.memberIds.map((id) => byId.get(id)).filter(Boolean).map((c) => `${c.old} → ${c.new} ×${c.freq}`);
    return el('tr', { dataset: { group: String(n) } },
      el('td', {}, el('input', { type: 'checkbox', checked: g.chosen, onchange: (e) => { g.chosen = e.target.checked; saveGroups(); } })),
      el('td', {}, input(g, 'name')), el('td', {}, kind), el('td', {}, input(g, 'coreOld')), el('td', {}, input(g, 'coreNew')),
      el('td', { class: 'corr-members', title: members.join('\n'), text: members.length ? `${members.length} 条:${members.join(';')}` : '—' }),
      el('td', {}, input(g, 'note')),
      el('td', {}, button('删除', () => { state.groups.splice(n, 1); drawAll(); saveGroups(); })));
  });
  parts.groups.appendChild(el('div', { class: 'corr-scroll' }, el('table', { class: 'list corr-table corr-edit' },
    el('thead', {}, el('tr', {}, ['', '名称', '类型', '原写法', '新写法', '包含的改动', '说明', ''].map((h) => el('th', { text: h })))),
    el('tbody', {}, rows))));
}

// ---------------------------------------------------------------------------------------------
// Rule drafts

function draftChosen() {
  if (!state) return showMessage(parts.addMsg, NO_DOCUMENT_TEXT, 'info');
  const chosen = state.groups.filter((g) => g.chosen);
  if (!chosen.length) return showMessage(parts.addMsg, '请先勾选要生成规则草稿的分组。', 'info');
  for (const g of chosen) state.drafts.push(draftOfGroup(g, nextDraftId(state.drafts)));
  drawDrafts();
  saveDrafts();
  showMessage(parts.addMsg, `已生成 ${chosen.length} 条规则草稿:请核对后勾选,加入规则库。`, 'ok');
}

function drawDrafts() {
  clear(parts.drafts);
  if (!state || !state.drafts.length) {
    parts.drafts.appendChild(el('p', { class: 'empty', text: '没有规则草稿。' }));
    return;
  }
  const rows = state.drafts.map((d, n) => {
    const problem = el('span', { class: 'note', text: draftProblem(d) });
    const text = (key, attrs = {}) => el('input', { value: d[key], title: d[key], dataset: { field: key }, ...attrs, oninput: (e) => {
      d[key] = e.target.value;
      e.target.title = e.target.value;
      problem.textContent = draftProblem(d);
    }, onchange: () => saveDrafts() });
    const term = text('term', { disabled: d.type !== 'forbidden' });
    const when = text('whenSource', { disabled: d.type !== 'required', placeholder: d.type === 'required' ? '原文中的词' : '' });
    const type = el('select', { dataset: { field: 'type' }, onchange: (e) => { d.type = e.target.value; drawDrafts(); saveDrafts(); } },
      Object.entries(DRAFT_TYPES).map(([v, t]) => el('option', { value: v, text: t, selected: d.type === v })));
    const scope = el('select', { dataset: { field: 'scope' }, onchange: (e) => { d.scope = e.target.value; saveDrafts(); } },
      Object.entries(SCOPES).map(([v, t]) => el('option', { value: v, text: t, selected: d.scope === v })));
    return el('tr', { dataset: { draft: d.id } },
      el('td', {}, el('input', { type: 'checkbox', class: 'draft-pick', checked: !unpicked.has(d.id), onchange: (e) => {
        if (e.target.checked) unpicked.delete(d.id); else unpicked.add(d.id);
      } })),
      el('td', {}, type), el('td', {}, term), el('td', {}, when), el('td', {}, text('requireTarget', { disabled: d.type !== 'required' })),
      el('td', {}, text(d.type === 'forbidden' ? 'note' : 'label')), el('td', {}, scope),
      el('td', {}, button('删除', () => { state.drafts.splice(n, 1); drawDrafts(); saveDrafts(); }), problem));
  });
  parts.drafts.appendChild(el('div', { class: 'corr-scroll' }, el('table', { class: 'list corr-table corr-edit' },
    el('thead', {}, el('tr', {}, ['', '类型', '禁用词', '原文包含', '译文须含', '备注或名称', '范围', ''].map((h) => el('th', { text: h })))),
    el('tbody', {}, rows))));
}

// The rule libraries to add to, the ones the open document's checks use first.
async function fillLibraries() {
  clear(parts.lib);
  let libs = [];
  try {
    libs = (await invoke('list_rulelibs')) || [];
  } catch (err) {
    showError(parts.addMsg, '规则库列表无法读取:', err, 'list_rulelibs');
  }
  const s = await settings();
  const used = new Set(docChoice(s.ui || {}, workbench && workbench.termSettings).rulelibs);
  usedLibs = used;
  libs = libs.filter((l) => !l.error);
  libs.sort((a, b) => Number(used.has(b.id)) - Number(used.has(a.id)));
  for (const l of libs) parts.lib.appendChild(el('option', { value: l.id, dataset: { name: l.name }, text: l.name + (used.has(l.id) ? '(本文件检查使用)' : '') }));
  if (!libs.length) parts.lib.appendChild(el('option', { value: '', text: '(没有规则库:请先在“资源库”页新建)' }));
  await readLibrary();
}

async function readLibrary() {
  const id = parts.lib.value;
  libRead = null;
  parts.libInfo.textContent = '';
  if (!id) return;
  let loaded = null;
  try {
    loaded = await invoke('load_rulelib', { id });
  } catch (err) {
    parts.libInfo.textContent = `无法读取:${errorText(err)}`;
    return;
  }
  if (parts.lib.value !== id || !loaded || !loaded.lib) return;
  libRead = { id, lib: loaded.lib };
  showLibrary();
}

function showLibrary() {
  const l = libRead.lib;
  parts.libInfo.textContent = `修订 ${l.revision}:禁用词 ${(l.forbidden || []).length} 条、必含规则 ${(l.requiredPatterns || []).length} 条`;
}

async function addChosenDrafts() {
  if (!state) return showMessage(parts.addMsg, NO_DOCUMENT_TEXT, 'info');
  const picked = state.drafts.filter((d) => !unpicked.has(d.id));
  if (!picked.length) return showMessage(parts.addMsg, '请先勾选要加入规则库的草稿。', 'info');
  const bad = picked.find((d) => draftProblem(d));
  if (bad) return showMessage(parts.addMsg, `未加入:草稿“${bad.note || bad.term || bad.id}”${draftProblem(bad)}。`, 'error');
  const id = parts.lib.value;
  if (!id) return showMessage(parts.addMsg, '请先在“资源库”页新建一个规则库。', 'error');
  const name = parts.lib.selectedOptions[0].dataset.name;
  const seen = libRead && libRead.id === id ? libRead.lib : null;
  const done = await addRules(id, name, picked.map(ruleOfDraft), parts.addMsg, seen);
  parts.addMsg.scrollIntoView({ block: 'nearest' });
  if (!done) {
    // Read again, so that the next add starts from the library as it is now.
    if (seen) await readLibrary();
    return;
  }
  libRead = { id, lib: { ...done.lib, revision: done.revision } };
  showLibrary();
  // The drafts are gone once they are rules: the library holds them now.
  const gone = new Set(picked.map((d) => d.id));
  state.drafts = state.drafts.filter((d) => !gone.has(d.id));
  drawDrafts();
  await saveDrafts();
  if (!usedLibs.has(id)) parts.addMsg.appendChild(document.createTextNode(' 此规则库未被本文件的检查选用:请在“资源库”页勾选它(或在“本文件设置”中选用)。'));
}

// Adds `additions` to rule library `id` and writes it back at the revision read, and says how it
// went in `where`: {lib, revision} once written, null when nothing was. The library is `seen`
// (as read before) or read now. A library written elsewhere since it was read is refused by the
// save as a whole: no rule of the batch lands, and the translator is asked to add again.
export async function addRules(id, name, additions, where, seen = null) {
  let loaded = seen ? { lib: seen } : null;
  try {
    if (!loaded) loaded = await invoke('load_rulelib', { id });
  } catch (err) {
    showError(where, `规则库“${name}”无法读取,未加入:`, err, 'load_rulelib');
    return null;
  }
  if (!loaded || !loaded.lib) {
    showMessage(where, `规则库“${name}”已不存在,未加入。`, 'error');
    return null;
  }
  const { lib, added, already } = libraryWith(loaded.lib, additions);
  if (!added) {
    showMessage(where, `所选的 ${already} 条规则在规则库“${name}”中都已有,未改动。`, 'info');
    return { lib: loaded.lib, revision: loaded.lib.revision };
  }
  let revision;
  try {
    revision = await invoke('save_rulelib', { id, lib, expectedRevision: loaded.lib.revision });
  } catch (err) {
    if (isRevisionConflict(errorText(err))) showMessage(where, addFailedText(name, errorText(err)), 'error', { detail: errorText(err) });
    else showError(where, addFailedText(name, errorText(err)), err, 'save_rulelib');
    return null;
  }
  resetAssets();
  showMessage(where, addedText(name, added, already, revision), 'ok');
  return { lib, revision };
}

function drawAll() {
  drawCandidates();
  drawGroups();
  drawDrafts();
  const notes = (state && state.groups.length && state.notes) || [];
  parts.notes.hidden = !notes.length;
  parts.notes.textContent = notes.length ? `模型的说明:${notes.join(' ')}` : '';
}

// ---------------------------------------------------------------------------------------------
// Rules distilled from a style guide (the libraries page)

// The card of the libraries page. `onSaved(id, lib, revision)` is told of a library written.
export function distillCard({ onSaved = () => {} } = {}) {
  const msg = el('p', { class: 'msg', id: 'distill-msg', hidden: true });
  const area = (id, placeholder) => {
    const t = el('textarea', { id, rows: '4', placeholder });
    return t;
  };
  const guide = area('distill-guide', '风格指南原文');
  const terms = area('distill-terms', '术语表,每行“原文 = 译文”');
  const feedback = area('distill-feedback', '客户反馈或 QA 意见');
  // A file read into a field as the termbase import reads a table: a binary workbook and a file
  // with nothing in it are refused in words, and the field keeps what it held.
  const fromFile = (target, title, what) => button('从文件读取…', async () => {
    const path = await call('plugin:dialog|open', { title, filters: [{ name: '文本或表格', extensions: ['txt', 'md', 'csv', 'tsv', 'xlsx', 'xlsm', 'xls', 'ods'] }] }, msg);
    if (!path) return;
    const unreadable = sheetFileProblem(path);
    if (unreadable) return showMessage(msg, unreadable, 'error');
    const r = await call('read_sheet_text', { path, sheet: '*ALL*' }, msg);
    if (!r) return;
    const read = importedSheet(r, path, what);
    if (read.problem) return showMessage(msg, read.problem, 'error');
    target.value = read.text;
    showMessage(msg, `已读入 ${fileName(path)}(${r.rows} 行)。`, 'ok');
  });
  const result = el('div', { id: 'distill-result' });
  const lib = el('select', { id: 'distill-lib' });
  const addMsg = el('p', { class: 'msg', id: 'distill-add-msg', hidden: true });
  const run = button('提炼规则', null, { id: 'distill-run' });
  const stop = button('取消', null, { id: 'distill-cancel', hidden: true });
  let choices = [];
  const ended = () => { run.disabled = false; stop.hidden = true; };
  stop.addEventListener('click', () => {
    distillTurn++;
    ended();
    showMessage(msg, '已取消提炼:模型稍后的回答不会采用。', 'info');
  });
  const fill = async () => {
    clear(lib);
    const libs = ((await invoke('list_rulelibs').catch(() => [])) || []).filter((l) => !l.error);
    for (const l of libs) lib.appendChild(el('option', { value: l.id, text: l.name }));
    if (!libs.length) lib.appendChild(el('option', { value: '', text: '(没有规则库:请先在上方新建)' }));
  };
  const draw = (draft) => {
    clear(result);
    choices = distillChoices(draft);
    result.appendChild(el('p', { class: 'hint', id: 'distill-summary', text: distillReportText(draft, choices) }));
    if (!choices.length) return;
    for (const [section, title] of Object.entries(DISTILL_SECTIONS)) {
      const mine = choices.map((c, n) => [c, n]).filter(([c]) => c.section === section);
      if (!mine.length) continue;
      result.appendChild(el('h3', { text: title }));
      result.appendChild(el('ul', { class: 'distill-list' }, mine.map(([c, n]) => el('li', {},
        el('label', {}, el('input', { type: 'checkbox', class: 'distill-pick', dataset: { n: String(n) }, checked: true }), ' ', c.text)))));
    }
    result.append(el('div', { class: 'bar' }, el('label', { for: 'distill-lib', text: '加入规则库 ' }), lib, ' ',
      button('把所选加入规则库', async () => {
        const picked = [...result.querySelectorAll('.distill-pick')].filter((x) => x.checked).map((x) => choices[Number(x.dataset.n)]);
        if (!picked.length) return showMessage(addMsg, '请先勾选要加入的条目。', 'info');
        if (!lib.value) return showMessage(addMsg, '请先新建一个规则库。', 'error');
        const done = await addRules(lib.value, lib.selectedOptions[0].textContent, picked, addMsg);
        addMsg.scrollIntoView({ block: 'nearest' });
        if (done) onSaved(lib.value, done.lib, done.revision);
      }, { id: 'distill-add' })), addMsg);
    fill();
  };
  run.addEventListener('click', async () => {
    if (!guide.value.trim() && !terms.value.trim() && !feedback.value.trim()) return showMessage(msg, '请先填入或读入风格指南、术语表或客户反馈。', 'info');
    const { engine, refusal } = await assistEngine();
    if (refusal) return showMessage(msg, refusal, 'error');
    const turn = ++distillTurn;
    run.disabled = true;
    stop.hidden = false;
    showMessage(msg, '正在请模型提炼规则…', 'info');
    let draft;
    let failed = null;
    try {
      draft = await invoke('distill_rules', { styleGuide: guide.value, termsFlat: terms.value, clientFeedback: feedback.value, engine });
    } catch (err) {
      failed = err;
    }
    if (turn !== distillTurn) return;
    ended();
    if (failed) return showError(msg, '提炼失败:', failed, 'distill_rules');
    // An answer that did not read leaves the rules drawn from an earlier one where they are.
    const unread = unreadableAnswer(draft, DISTILL_UNREAD_PREFIX);
    if (unread) return showMessage(msg, '提炼失败:' + unread.text, 'error', { detail: unread.detail });
    clearMessage(msg);
    draw(draft);
    result.scrollIntoView({ block: 'start' });
  });
  const c = el('div', { class: 'card', id: 'distill' }, el('h2', { text: '从风格指南提炼规则' }), msg,
    el('p', { class: 'hint', text: '模型把风格指南、术语表和客户反馈整理成可检查的规则草稿;逐条核对后,把所选的加入一个规则库。' }),
    el('div', { class: 'distill-inputs' },
      el('label', { for: 'distill-guide', text: '风格指南' }), guide, fromFile(guide, '选择风格指南', '风格指南'),
      el('label', { for: 'distill-terms', text: '术语表' }), terms, fromFile(terms, '选择术语表', '术语表'),
      el('label', { for: 'distill-feedback', text: '客户反馈' }), feedback, fromFile(feedback, '选择客户反馈', '客户反馈')),
    el('div', { class: 'bar' }, run, ' ', stop), result);
  return c;
}
