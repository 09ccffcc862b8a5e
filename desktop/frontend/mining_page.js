// The term mining dialog: candidates mined from the open document or from a memory's pairs,
// locally or through the chosen model engine, picked, edited and added to a termbase; and the
// menu of the document's saved queries beside the search. The pure parts are in mining.js.
import { invoke, call, errorText, showMessage, showError, clearMessage } from './bridge.js';
import { el, $, clear, keepTabInside, focusBack } from './dom.js';
import { pairApplies, pairText, fileName } from './model.js';
import { docChoice } from './workbench_model.js';
import { settings, saveSettings, engineDescriptor, resetAssets, releaseChannel, newLibraryId } from './pages.js';
import { showWorkAgain } from './workbench_page.js';
import { localSidesTurned, miningPairs, memoryMiningPairs, memoryMiningLimit, memoryFileChoice, candidateRows, kindLabel, termbaseMark, termsWithPicked, addedText, miningEngineRefusal, minedText,
  savedQueries, queriesWith, queriesWithout, queryText } from './mining.js';

const NEW_TERMBASE = '\u0000new';

let wb = null; // the workbench's model
let box = null; // the dialog's parts
// What the dialog mines: {doc} the open document, or {memory: {sourceLang, targetLang,
// sourceFile}} a memory's pairs of one language pair (of one source file when it is named).
let origin = null;
// What the dialog was last opened for: while a run goes on it keeps showing the run's origin, and
// moves here once the run ends with nothing to show.
let asked = null;
// {origin, rows, picked (Set of row ids), mode}: the last run's candidates, kept for what they
// were mined from while the dialog mines it (and, for a document, while it stays open).
let mined = null;
let run = 0; // the run under way, by number: a run stopped or replaced drops its answer
let running = false;
let shownTerms = []; // the chosen termbase's terms, as read for the marks
let openedFrom = null; // the control that had the focus when the dialog opened

// Wires the dialog to the "更多" menu's button and the saved queries to the filter bar.
export function setupMining(workbench) {
  wb = workbench;
  const open = $('#mine-open');
  if (open) open.addEventListener('click', openMining);
  setupQueries();
}

function build() {
  const p = {};
  p.title = el('h2', { id: 'mine-title', text: '术语挖掘' });
  p.local = el('button', { type: 'button', id: 'mine-local', text: '本地挖掘', title: '从括注的英文(如“半导体(semiconductor)”)和短句段中找术语,不调用模型', onclick: () => mine('local') });
  p.llm = el('button', { type: 'button', id: 'mine-llm', text: '用模型挖掘', title: '用“模型与密钥”中选择的引擎从原文和译文中找术语', onclick: () => mine('llm') });
  p.stop = el('button', { type: 'button', id: 'mine-stop', text: '停止等待', hidden: true, onclick: stopWaiting });
  p.msg = el('p', { id: 'mine-msg', class: 'msg', hidden: true });
  p.all = el('input', { type: 'checkbox', id: 'mine-all', onchange: () => pickAll(p.all.checked) });
  p.count = el('span', { id: 'mine-count', class: 'hint' });
  p.body = el('tbody');
  p.table = el('table', { class: 'list mine-table', id: 'mine-table' },
    el('thead', {}, el('tr', {}, el('th', {}, p.all), ['原文术语', '译文', '次数', '来源', '出处与例句', '术语库中'].map((h) => el('th', { text: h })))), p.body);
  p.termbase = el('select', { id: 'mine-termbase', onchange: termbaseChosen });
  p.newName = el('input', { id: 'mine-new-name', placeholder: '新术语库的名称', hidden: true });
  p.add = el('button', { type: 'button', id: 'mine-add', text: '加入所选候选', onclick: addPicked });
  p.addMsg = el('p', { id: 'mine-add-msg', class: 'msg', hidden: true });
  p.close = el('button', { type: 'button', id: 'mine-close', text: '关闭(Esc)', onclick: closeMining });
  p.hint = el('p', { class: 'hint', id: 'mine-hint' });
  p.root = el('div', { id: 'mining', class: 'help', role: 'dialog', 'aria-label': '术语挖掘', hidden: true },
    el('div', { class: 'help-box mining-box' }, p.title, p.hint,
      el('div', { class: 'bar' }, p.local, ' ', p.llm, ' ', p.stop), p.msg,
      el('div', { class: 'mine-list' }, p.table), p.count,
      el('div', { class: 'bar' }, '加入术语库 ', p.termbase, ' ', p.newName, ' ', p.add), p.addMsg, p.close));
  document.body.appendChild(p.root);
  // Keys typed in the dialog are its own: the grid behind it does not move, and Esc closes it.
  document.addEventListener('keydown', (ev) => {
    if (p.root.hidden) return;
    if (ev.key === 'Escape') {
      ev.preventDefault();
      closeMining();
    }
    // The new termbase's name, typed, is taken with Enter as by the add button.
    if (ev.key === 'Enter' && ev.target === p.newName) {
      ev.preventDefault();
      addPicked();
    }
    keepTabInside(p.root, ev);
    ev.stopImmediatePropagation();
  }, true);
  return p;
}

function sameOrigin(a, b) {
  if (!a || !b) return false;
  if (a.doc || b.doc) return a.doc === b.doc;
  return a.memory.sourceLang === b.memory.sourceLang && a.memory.targetLang === b.memory.targetLang
    && (a.memory.sourceFile || null) === (b.memory.sourceFile || null);
}

// The origin's languages, as the mining and the termbases take them.
function originLanguages(o) {
  return o.doc ? wb.languages() : { source: o.memory.sourceLang, target: o.memory.targetLang };
}

// How the dialog and the added terms' notes name the origin.
function originName(o) {
  if (o.doc) return fileName(o.doc.path);
  const pair = `记忆库 ${o.memory.sourceLang} → ${o.memory.targetLang}`;
  return o.memory.sourceFile ? `${pair}(${fileName(o.memory.sourceFile)})` : pair;
}

async function openMining() {
  if (!wb.doc) return;
  await openFor({ doc: wb.doc });
}

// The dialog over the memory's pairs of one language pair (`sourceFile`: only the pairs that
// file brought), from the memory page.
export async function openMemoryMining({ sourceLang, targetLang, sourceFile = null }) {
  await openFor({ memory: { sourceLang, targetLang, sourceFile } });
}

async function openFor(o) {
  if (!box) box = build();
  if (box.root.hidden) openedFrom = document.activeElement;
  asked = o;
  // A run under way goes on mining what it was asked: the dialog keeps showing that.
  if (!running) origin = o;
  showOrigin();
  clearMessage(box.addMsg);
  if (!running) clearMessage(box.msg);
  box.root.hidden = false;
  drawRows();
  // The focus is in the dialog as it shows, not only once the termbases are read.
  (running ? box.stop : box.local).focus({ preventScroll: true });
  await fillTermbases();
}

// The dialog's title and hint name what it mines; the candidates of another origin are let go.
function showOrigin() {
  if (mined && !sameOrigin(mined.origin, origin)) mined = null;
  box.title.textContent = `术语挖掘:${originName(origin)}`;
  box.hint.textContent = origin.doc
    ? '从当前文件的原文和译文中找术语候选。勾选要保留的候选,可先修改,再加入一个术语库;已在该术语库中的候选会标出。'
    : '从记忆库的句对中找术语候选,使用次数多的句对分量更重。勾选要保留的候选,可先修改,再加入一个术语库;已在该术语库中的候选会标出。';
}

// A run that ended with nothing to show (stopped, failed, or its document closed) hands the
// dialog to what it was opened for since; a document closed since gives way to the one open.
// Without this the dialog kept a closed document, and its buttons did nothing at all.
async function settleOrigin() {
  let next = asked;
  if (next && next.doc && !wb.isOpen(next.doc)) next = wb.doc ? { doc: wb.doc } : null;
  if (!next || sameOrigin(next, origin)) return;
  origin = next;
  showOrigin();
  drawRows();
  await fillTermbases();
}

// The side panel behind is drawn again: terms added here are among its terms now.
function closeMining() {
  if (!box || box.root.hidden) return;
  box.root.hidden = true;
  if (origin && origin.doc) showWorkAgain();
  focusBack(openedFrom, '#page-work:not([hidden]) #grid .grid-scroll');
}

function setRunning(on) {
  running = on;
  box.local.disabled = box.llm.disabled = on;
  box.stop.hidden = !on;
}

// The open document's segments as plain texts, in order.
function plainSegments(doc) {
  return doc.segments.map((s) => ({ source: doc.plainSource(s), target: doc.plainTarget(s) }));
}

// How many pairs the memory origin holds, and the language pair's source files; undefined when
// the memory could not be read (the message says why).
async function memorySize(m) {
  const at = { sourceLang: m.sourceLang, targetLang: m.targetLang };
  let name = 'tm_source_files';
  try {
    const files = await invoke(name, at);
    const file = m.sourceFile && (files || []).find((f) => f.sourceFile === m.sourceFile);
    name = 'tm_overview';
    // A file the list no longer names is counted by its dump.
    const count = m.sourceFile ? (file ? file.count : 0) : (await invoke(name, at)).pairCount;
    return { count, files: files || [] };
  } catch (err) {
    showError(box.msg, '读取记忆库失败:', err, name);
    return undefined;
  }
}

// A memory too large for one run is said in words, with its source files that fit offered to
// be mined in its place (in the same way, `mode`).
function showLimit(limit, m, mode) {
  showMessage(box.msg, limit.text, 'error', { actions: limit.files.map((f) => ({ label: memoryFileChoice(f), run: async () => {
    if (running) return;
    await openFor({ memory: { sourceLang: m.sourceLang, targetLang: m.targetLang, sourceFile: f.sourceFile } });
    mine(mode);
  } })) });
}

// The pairs of the origin, or undefined when they could not be read or are more than one run
// takes (the message says why).
async function originPairs(o, mode) {
  const langs = originLanguages(o);
  if (o.doc) return miningPairs(plainSegments(o.doc), langs, mode);
  // Counted before they are asked for: the dump hands over every pair at once.
  const size = await memorySize(o.memory);
  if (!size) return undefined;
  const limit = memoryMiningLimit(o.memory, size.count, size.files);
  if (limit) {
    showLimit(limit, o.memory, mode);
    return undefined;
  }
  let rows;
  try {
    rows = await invoke('tm_dump_pairs', { sourceLang: o.memory.sourceLang, targetLang: o.memory.targetLang, sourceFile: o.memory.sourceFile });
  } catch (err) {
    showError(box.msg, '读取记忆库失败:', err, 'tm_dump_pairs');
    return undefined;
  }
  // Pairs added since they were counted still count: a run past the bound is refused, not cut.
  const grown = memoryMiningLimit(o.memory, Array.isArray(rows) ? rows.length : 0, size.files);
  if (grown) {
    showLimit(grown, o.memory, mode);
    return undefined;
  }
  return memoryMiningPairs(rows, langs, mode);
}

async function mine(mode) {
  if (!origin || running) return;
  if (origin.doc && !wb.isOpen(origin.doc)) {
    await settleOrigin();
    if (!origin.doc || !wb.isOpen(origin.doc)) return showMessage(box.msg, '此窗口的文件已关闭:请先在工作台打开一个文件。', 'error');
  }
  const o = origin;
  const fromMemory = !o.doc;
  const unit = fromMemory ? '句对' : '句段';
  const langs = originLanguages(o);
  clearMessage(box.addMsg);
  let engine = null;
  if (mode === 'llm') {
    engine = engineDescriptor(await settings());
    const refused = miningEngineRefusal(engine, await releaseChannel());
    if (refused) return showMessage(box.msg, refused, 'error');
  }
  const ticket = ++run;
  setRunning(true);
  if (fromMemory) showMessage(box.msg, '正在读取记忆库…', 'info');
  const pairs = await originPairs(o, mode);
  if (ticket !== run) return;
  if (pairs === undefined) {
    setRunning(false);
    return settleOrigin();
  }
  if (!pairs.length) {
    setRunning(false);
    return showMessage(box.msg, minedText(mode, 0, 0, fromMemory), 'info');
  }
  // Every pair of a memory goes to the model, in as many calls as it takes: said before it is sent.
  if (mode === 'llm' && fromMemory && !confirm(`将把记忆库中的 ${pairs.length} 个句对发送给所选模型找术语,句对多时会调用模型多次。继续?`)) {
    setRunning(false);
    return clearMessage(box.msg);
  }
  showMessage(box.msg, mode === 'local' ? `正在从 ${pairs.length} 个${unit}中挖掘…` : `正在请模型从 ${pairs.length} 个${unit}中找术语…(可以关闭此窗口,结果会留在这里)`, 'info');
  let found;
  try {
    found = mode === 'local' ? await invoke('mine_candidates', { pairs })
      : await invoke('mine_terms_llm', { srcLang: langs.source, tgtLang: langs.target, pairs, engine });
  } catch (err) {
    if (ticket !== run) return;
    setRunning(false);
    const unread = mode === 'llm' ? unreadableMiningText(err, pairs.length, unit) : null;
    if (unread) showMessage(box.msg, unread.text, 'error', { detail: unread.detail });
    else showError(box.msg, mode === 'local' ? '本地挖掘失败:' : '模型挖掘失败:', err, mode === 'local' ? 'mine_candidates' : 'mine_terms_llm');
    return settleOrigin();
  }
  if (ticket !== run) {
    // Stopped: the answer that came after all is left unread.
    box.root.dataset.dropped = String((Number(box.root.dataset.dropped) || 0) + 1);
    return;
  }
  setRunning(false);
  if (o.doc && !wb.isOpen(o.doc)) {
    showMessage(box.msg, `挖掘结果未显示:${fileName(o.doc.path)} 已关闭,已打开另一个文件。请重新挖掘。`, 'info');
    return settleOrigin();
  }
  const rows = candidateRows(found, { turned: mode === 'local' && localSidesTurned(langs), pairs });
  mined = { origin: o, rows, picked: new Set(), mode };
  origin = o;
  showMessage(box.msg, minedText(mode, rows.length, pairs.length, fromMemory), rows.length ? 'ok' : 'info');
  drawRows();
}

// A model mining that found nothing while answers of the model could not be read fails with
// "TERM_MINING_UNREADABLE:<unreadable>/<batches>:<the reader's text>": the model was not heard,
// which is no "no candidates". Answers {text, detail} for `pairs` pairs (`unit` names them), or
// null for any other failure.
export function unreadableMiningText(err, pairs, unit = '句段') {
  const raw = errorText(err);
  const m = /^TERM_MINING_UNREADABLE:(\d+)\/(\d+):/.exec(raw);
  if (!m) return null;
  const [unread, batches] = [Number(m[1]), Number(m[2])];
  const NOT_JSON = '的回答无法读取(不是所要求的 JSON 格式)';
  const what = batches <= 1 ? `模型对 ${pairs} 个${unit}${NOT_JSON}`
    : unread >= batches ? `${pairs} 个${unit}分 ${batches} 批发给模型,每一批${NOT_JSON}`
      : `${pairs} 个${unit}分 ${batches} 批发给模型,其中 ${unread} 批${NOT_JSON},其余批次没有给出术语候选`;
  return { text: `模型挖掘没有得到结果:${what}。这不表示其中没有术语;请重试,或换用其他模型。`, detail: raw };
}

// The model's mining cannot be called back once sent: the page stops waiting for it, and its
// answer is dropped when it comes.
function stopWaiting() {
  if (!running) return;
  run++;
  setRunning(false);
  showMessage(box.msg, '已停止等待:模型的回答到达后不会显示。已发出的请求仍会在模型一侧完成。', 'info');
  settleOrigin();
}

function drawRows() {
  clear(box.body);
  const rows = mined ? mined.rows : [];
  for (const row of rows) box.body.appendChild(rowLine(row));
  box.all.checked = rows.length > 0 && mined.picked.size === rows.length;
  box.all.disabled = !rows.length;
  showCount();
  markRows();
}

function rowLine(row) {
  const pick = el('input', { type: 'checkbox', class: 'mine-pick', checked: mined.picked.has(row.id), onchange: () => {
    if (pick.checked) mined.picked.add(row.id); else mined.picked.delete(row.id);
    box.all.checked = mined.picked.size === mined.rows.length;
    showCount();
  } });
  const edit = (key) => el('input', { class: 'mine-' + key, value: row[key], onchange: (ev) => {
    row[key] = ev.target.value;
    markRows();
  } });
  const where = row.segments.slice(0, 6).map((n) => '#' + n).join(' ') + (row.segments.length > 6 ? ` 等 ${row.segments.length} 处` : '');
  const sample = row.sampleSource || row.sampleTarget ? `${row.sampleSource} ⇄ ${row.sampleTarget}` : '';
  return el('tr', { dataset: { row: String(row.id) } }, el('td', {}, pick), el('td', {}, edit('source')), el('td', {}, edit('target')),
    el('td', { class: 'num', text: String(row.freq) }), el('td', { class: 'mine-kind', text: kindLabel(row.kind) }),
    el('td', { class: 'mine-where' }, el('span', { text: [where, ...row.elsewhere].filter(Boolean).join(' ') }), sample ? el('div', { class: 'hint', text: sample }) : null),
    el('td', { class: 'mine-mark' }));
}

function pickAll(on) {
  if (!mined) return;
  mined.picked = on ? new Set(mined.rows.map((r) => r.id)) : new Set();
  for (const b of box.body.querySelectorAll('.mine-pick')) b.checked = on;
  showCount();
}

function showCount() {
  const n = mined ? mined.rows.length : 0;
  box.count.textContent = n ? `共 ${n} 条候选,已选 ${mined.picked.size} 条` : '';
  box.add.disabled = !n || !mined.picked.size;
}

// The termbases a document of this pair can take (one of another pair is not offered), and a new one.
async function fillTermbases() {
  const keep = box.termbase.value;
  let list = [];
  try {
    list = await invoke('list_termbases');
  } catch (err) {
    showError(box.addMsg, '读取术语库列表失败:', err, 'list_termbases');
  }
  const langs = originLanguages(origin);
  const assets = await Promise.all((list || []).map((t) => invoke('load_asset', { layer: 'lib', name: t.id, filePath: null }).catch(() => null)));
  clear(box.termbase);
  (list || []).forEach((t, n) => {
    const a = assets[n];
    if (!a || pairApplies(a, langs) === 'no') return;
    box.termbase.appendChild(el('option', { value: t.id, text: `${t.name}(${pairText(a.sourceLang, a.targetLang)},${(a.terms || []).length} 条)` }));
  });
  box.termbase.appendChild(el('option', { value: NEW_TERMBASE, text: '新建术语库…' }));
  if ([...box.termbase.options].some((o) => o.value === keep)) box.termbase.value = keep;
  await termbaseChosen();
}

async function termbaseChosen() {
  const id = box.termbase.value;
  box.newName.hidden = id !== NEW_TERMBASE;
  shownTerms = [];
  if (id && id !== NEW_TERMBASE) {
    try {
      const a = await invoke('load_asset', { layer: 'lib', name: id, filePath: null });
      if (box.termbase.value !== id) return;
      shownTerms = (a && a.terms) || [];
    } catch (err) {
      showError(box.addMsg, '读取术语库失败:', err, 'load_asset');
    }
  }
  markRows();
}

// Each row says what the chosen termbase holds of it.
function markRows() {
  if (!mined) return;
  for (const tr of box.body.querySelectorAll('tr[data-row]')) {
    const row = mined.rows[Number(tr.dataset.row)];
    const { mark, targets } = termbaseMark(row, shownTerms);
    const cell = tr.querySelector('.mine-mark');
    cell.textContent = mark === 'same' ? '已在术语库' : mark === 'other' ? `译为 ${targets.join('、')}` : '';
    tr.dataset.mark = mark;
  }
}

// The picked rows go into the chosen termbase. The termbase is read again just before the write,
// so that terms saved to it since the dialog read it are kept.
async function addPicked() {
  if (!mined || !mined.picked.size) return;
  clearMessage(box.addMsg);
  const rows = mined.rows.filter((r) => mined.picked.has(r.id));
  const langs = originLanguages(mined.origin);
  let id = box.termbase.value;
  let asset;
  let created = false;
  if (id === NEW_TERMBASE) {
    const name = box.newName.value.trim();
    if (!name) {
      box.newName.focus();
      return showMessage(box.addMsg, '请填写新术语库的名称。', 'error');
    }
    id = newLibraryId('tb');
    asset = { name, description: '', sourceLang: langs.source, targetLang: langs.target, terms: [] };
    created = true;
  } else {
    try {
      asset = await invoke('load_asset', { layer: 'lib', name: id, filePath: null });
    } catch (err) {
      return showError(box.addMsg, '未加入:术语库无法读取:', err, 'load_asset');
    }
    if (!asset) return showMessage(box.addMsg, '未加入:这个术语库已不存在,请重新选择。', 'error');
  }
  const r = termsWithPicked(asset.terms, rows, `术语挖掘:${originName(mined.origin)}`);
  if (!r.added) return showMessage(box.addMsg, addedText(asset.name || id, r), 'info');
  const saved = { ...asset, terms: r.terms };
  if ((await call('save_asset', { layer: 'lib', name: id, filePath: null, asset: saved }, box.addMsg)) === undefined) return;
  resetAssets();
  wb.sideChanged();
  const said = addedText(asset.name || id, r);
  const use = await putInUse(id, created, mined.origin);
  // The settings could not be written: their failure is what the message says.
  if (use.kind === 'error') return;
  if (created) {
    await fillTermbases();
    box.termbase.value = id;
    box.newName.value = '';
  }
  await termbaseChosen();
  showMessage(box.addMsg, said + use.text, use.kind, { actions: use.actions });
}

// Whether the checks and jobs of the open document use the termbase: a new one is put in use as
// the libraries page does; for another the translator is told, and offered to put it in use.
async function putInUse(id, created, from) {
  const s = await settings();
  if (!s.ui || typeof s.ui !== 'object') s.ui = {};
  // Terms mined from the memory are for every document: the global choice is the one asked.
  const choice = docChoice(s.ui, from && from.doc ? wb.termSettings : null);
  if (choice.termbases.includes(id)) return { text: '', kind: 'ok', actions: [] };
  if (choice.own.termbases) return { text: '本文件在“本文件设置”中自选了术语库,此术语库不在其中:要在检查中使用,请在“本文件设置”中勾选它。', kind: 'info', actions: [] };
  const choose = async () => {
    const u = (await settings()).ui || {};
    u.termbases = [...new Set([...(u.termbases || []), id])];
    resetAssets();
    wb.sideChanged();
    return saveSettings(await settings(), box.addMsg, { background: true });
  };
  if (created) {
    if (!(await choose())) return { text: '', kind: 'error', actions: [] };
    return { text: '新术语库已用于检查和翻译。', kind: 'ok', actions: [] };
  }
  return { text: '此术语库尚未用于检查和翻译。', kind: 'info', actions: [{ label: '用于检查和翻译', run: async () => {
    if (await choose()) showMessage(box.addMsg, '此术语库已用于检查和翻译。', 'ok');
  } }] };
}

// ---------------------------------------------------------------------------------------------
// Saved queries: the filter bar's state kept by name in the document's ".queries.json".

let queries = null; // {doc, list, fingerprint, stale}

function setupQueries() {
  const menu = $('#queries');
  if (!menu) return;
  menu.addEventListener('toggle', () => { if (menu.open) showQueries(); });
  $('#query-save').addEventListener('click', saveQuery);
  $('#query-name').addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); saveQuery(); } });
}

// The menu stays open while another file is opened: a list drawn for the file before is not
// applied to this one, nor deleted in silence. It is drawn again for the open file, and said.
function listOfClosedFile() {
  if (!queries || wb.isOpen(queries.doc)) return false;
  showQueries().then(() => showMessage($('#query-msg'), '已打开另一个文件:列表已换成此文件保存的查询,请重新选择。', 'info'));
  return true;
}

function filterState() {
  return { filter: $('#filter').value, match: $('#match-filter').value, source: $('#search-src').value, target: $('#search-tgt').value };
}

async function readQueries(doc) {
  const [value, fingerprint] = await Promise.all([
    invoke('load_queries', { path: doc.path }).catch(() => null),
    invoke('file_fingerprint', { path: doc.path }).catch(() => ''),
  ]);
  const { queries: list, stale } = savedQueries(value, fingerprint || '');
  return { doc, list, fingerprint: fingerprint || '', stale };
}

async function showQueries() {
  const msg = $('#query-msg');
  const holder = clear($('#query-list'));
  clearMessage(msg);
  const doc = wb.doc;
  if (!doc) {
    holder.appendChild(el('p', { class: 'empty', text: '先打开一个文件。' }));
    return;
  }
  queries = await readQueries(doc);
  if (!wb.isOpen(doc)) return;
  drawQueries();
}

function drawQueries() {
  const holder = clear($('#query-list'));
  const { list, stale } = queries;
  // A heads-up, not a fault: a search of the segments reads as well on the file as it is now.
  if (stale) holder.appendChild(el('p', { class: 'hint query-stale', text: '这些查询是在此文件的另一个版本上保存的(文件此后改动过),仍可使用;再次保存或删除时记为当前版本。' }));
  if (!list.length) holder.appendChild(el('p', { class: 'empty', text: '本文件还没有保存的查询。' }));
  for (const q of list) {
    holder.appendChild(el('div', { class: 'query-item', dataset: { query: q.name } },
      el('button', { type: 'button', class: 'query-use', title: queryText(q), onclick: () => useQuery(q) }, el('b', { text: q.name }), ' ', el('span', { class: 'hint', text: queryText(q) })),
      el('button', { type: 'button', class: 'query-delete', title: '删除此查询', text: '删除', onclick: () => deleteQuery(q.name) })));
  }
}

// Sets the filter bar to the query and shows its rows. A state the document does not offer (a
// confirmation level it has no segment of) is said, and the rest applied.
function useQuery(q) {
  if (listOfClosedFile()) return;
  const missed = [];
  for (const [id, value] of [['#filter', q.filter], ['#match-filter', q.match]]) {
    const s = $(id);
    if ([...s.options].some((o) => o.value === value)) s.value = value;
    else { s.value = s.options[0].value; missed.push(value); }
  }
  $('#search-src').value = q.source;
  $('#search-tgt').value = q.target;
  $('#filter').dispatchEvent(new Event('change'));
  // A query applied in part stays in sight with what was left out; one applied whole closes the menu.
  if (missed.length) return showMessage($('#query-msg'), `查询“${q.name}”的筛选 ${missed.join('、')} 在本文件中没有,已改为全部。`, 'info');
  clearMessage($('#query-msg'));
  $('#queries').open = false;
}

async function writeQueries(value) {
  const doc = queries.doc;
  if ((await call('save_queries', { path: doc.path, data: value }, $('#query-msg'))) === undefined) return false;
  queries = { doc, list: savedQueries(value, queries.fingerprint).queries, fingerprint: queries.fingerprint, stale: false };
  drawQueries();
  return true;
}

async function saveQuery() {
  const input = $('#query-name');
  const name = input.value.trim();
  const msg = $('#query-msg');
  if (!wb.doc) return showMessage(msg, '先打开一个文件。', 'info');
  if (!name) {
    input.focus();
    return showMessage(msg, '请先给查询起个名字。', 'error');
  }
  // The list and the fingerprint are read again: the file may have been written since the menu opened.
  queries = await readQueries(wb.doc);
  const had = queries.list.some((q) => q.name === name);
  if (await writeQueries(queriesWith(queries.list, name, filterState(), queries.fingerprint))) {
    input.value = '';
    showMessage(msg, had ? `已更新查询“${name}”。` : `已保存查询“${name}”。`, 'ok');
  }
}

async function deleteQuery(name) {
  if (!queries || listOfClosedFile()) return;
  queries = await readQueries(queries.doc);
  if (await writeQueries(queriesWithout(queries.list, name, queries.fingerprint))) showMessage($('#query-msg'), `已删除查询“${name}”。`, 'ok');
}

