// The workbench page: open a document, edit and confirm its segments, run the checks and the
// model jobs, save and export. Everything goes through the program's named commands.
import { invoke, listen, call, errorText, isMissing, missingText, showMessage, showError, clearMessage } from './bridge.js';
import { el, $, clear, renderTokens } from './dom.js';
import { editorParts, buildMarkup, tagSkeleton, missingTags, tokenize, acceptedText, hasTrackedChanges, markupProblem, markupProblemText } from './markup.js';
import { DocumentModel, similarity, memoryQuery, termHits, findingLabel, logKindLabel, channelLabel, engineGate, foreignFileText, confLabel, fixesFailure, explainError, checkSegments, mergeCheckFindings, findingTotals, findingDetails, reportRows, reportTsv, reportHtml } from './model.js';
import { Grid } from './grid.js';
import { isSignedOut } from './account_text.js';
import { setupPages, settings, saveSettings, selectedAssets, engineDescriptor } from './pages.js';

const DRAFT_DELAY_MS = 800;
const RECENT_MAX = 10;

const state = {
  model: null,
  fingerprint: '',
  editing: -1, // model index of the segment in the editor
  editorInitial: '', // the editor's markup when it was opened
  draftTimer: 0,
  draftRevision: 0,
  job: null, // {id, kind}
  report: null,
  reviewFindings: [],
  ignored: new Set(), // fingerprints of the findings the translator set aside (the document's ignore file)
  checkTexts: new Map(), // mid -> {src, tgt}: the texts the last check read
  showIgnored: false,
  verify: null, // the check of the file made when it opened
  channel: '',
  sideFor: null, // {i, rev}: what the side panel shows
  sideRev: 0, // bumped whenever what the side panel shows may have changed
  history: { undo: [], redo: [] }, // the editor's own undo steps (markup snapshots)
  matches: [], // the memory matches the side panel shows, in order (Ctrl+1 … inserts them)
};

let grid;

// `routine` notices (a confirm, its undo) never replace an error the translator has not dismissed.
function workMsg(text, kind = 'info', opts = {}) {
  const where = $('#work-msg');
  if (opts.routine && !where.hidden && where.dataset.kind === 'error') return;
  showMessage(where, text, kind, opts);
}

// "句段 #12(mid 34)" for the segment at model index i.
function segName(i) {
  const seg = state.model && state.model.segments[i];
  return seg ? `句段 #${i + 1}(mid ${seg.mid})` : `句段 #${i + 1}`;
}

// Buttons that take the translator to each of the segments at model indexes `list` (a few).
function jumpActions(list, max = 3) {
  return list.slice(0, max).map((i) => ({ label: `跳到句段 #${i + 1}`, run: () => jumpTo(state.model.segments[i].mid) }));
}

// ---------------------------------------------------------------------------------------------
// Opening

async function pickAndOpen() {
  const path = await call('plugin:dialog|open', {
    title: '打开 SDLXLIFF 文件',
    filters: [{ name: 'SDLXLIFF', extensions: ['sdlxliff'] }],
  }, $('#work-msg'));
  if (path) await openPath(path);
}

async function openPath(path) {
  if (state.model && state.model.dirty() && !confirm('当前文件有未保存的修改,仍要打开另一个文件吗?(修改已存入草稿)')) return;
  clearMessage($('#work-msg'));
  const foreign = foreignFileText(path);
  if (foreign) return workMsg(`没有打开 ${path}:${foreign}`, 'info');
  $('#open').disabled = true;
  workMsg('正在打开 ' + path + ' …');
  // Let the message paint before the window waits for the document.
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  let doc;
  try {
    doc = await invoke('open_sdlxliff_document', { path });
  } catch (err) {
    $('#open').disabled = false;
    let why = '';
    try {
      const v = await invoke('verify_file', { path });
      if (v && !v.wellFormed) why = '\n此文件不是格式完整的 XML(可能被截断或已损坏)。';
    } catch { /* the open's own failure says enough */ }
    showError($('#work-msg'), '打开失败:', err, 'open_sdlxliff_document');
    if (why) $('#work-msg').insertBefore(document.createTextNode(why), $('#work-msg').childNodes[1] || null);
    return;
  }
  $('#open').disabled = false;
  clearMessage($('#work-msg'));
  const model = new DocumentModel(path, doc.segments || [], {
    sourceLanguage: doc.sourceLanguage, targetLanguage: doc.targetLanguage,
  });
  state.model = model;
  state.editing = -1;
  state.report = null;
  state.reviewFindings = [];
  state.ignored = new Set();
  state.checkTexts = new Map();
  state.verify = null;
  state.sideFor = null;
  window.linvoWorkbench.model = model;
  $('#editor').hidden = true;
  // A new document starts with no filter, search, report or fixes summary of the last one.
  $('#filter').value = 'all';
  $('#match-filter').value = 'any';
  $('#search-src').value = '';
  $('#search-tgt').value = '';
  clearMessage($('#report-msg'));
  clearMessage($('#fixes-summary'));
  clearMessage($('#doc-warn'));
  grid.setModel(model, model.view(currentFilter()));
  $('#view-count').textContent = `显示 ${grid.view.length} / ${model.segments.length}`;
  $('#empty').hidden = model.segments.length !== 0;
  $('#empty').textContent = model.segments.length ? '' : '文件中没有句段。';
  for (const id of ['#save', '#export', '#check', '#apply-fixes', '#translate', '#review']) $(id).disabled = false;
  clear($('#report'));
  // The counts read every segment: they follow once the first rows are on screen.
  $('#doc-info').hidden = false;
  $('#doc-path').textContent = model.path;
  $('#doc-counts').textContent = '正在统计…';
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  if (state.model !== model) return;
  // What follows the first rows, each step timed (the bench reads the times): the counts run in
  // slices beside the commands.
  const times = {};
  const timed = async (name, work) => {
    const t0 = performance.now();
    const v = await work;
    times[name] = Math.round(performance.now() - t0);
    return v;
  };
  const counted = timed('counts', showDocInfo());
  rememberRecent(path);
  state.fingerprint = (await timed('fingerprint', call('file_fingerprint', { path }))) || '';
  const ignored = await timed('ignoreList', call('load_mech_ignore', { path }));
  if (state.model !== model) return;
  state.ignored = new Set(Array.isArray(ignored) ? ignored : []);
  await timed('verify', verifyOnOpen(model));
  await timed('draft', offerDraft(path));
  // The section detection sends every segment: it waits for the counts to be done.
  await counted;
  if (state.model === model) await timed('sections', detectSections(model));
  if (state.model === model) window.linvoWorkbench.openSettled = { path, times };
}

// The file is checked as it opens: a file that is not well-formed (cut short, broken markup) says
// so at once, and a save into it asks first.
async function verifyOnOpen(model) {
  let report;
  try {
    report = await invoke('verify_file', { path: model.path });
  } catch (err) {
    if (state.model === model) showError($('#doc-warn'), '无法检查文件:', err, 'verify_file');
    return;
  }
  if (state.model !== model) return;
  state.verify = report;
  clearMessage($('#doc-warn'));
  if (!report.wellFormed) {
    showMessage($('#doc-warn'), '警告:此文件不是格式完整的 XML(可能被截断或已损坏)。可以查看,但保存前请先核对原文件。', 'error');
  } else if (!report.passed) {
    const parts = [];
    const rows = (mids) => mids.map((mid) => model.index.get(mid)).filter((i) => i !== undefined);
    const named = (mids) => {
      const r = rows(mids);
      return r.slice(0, 8).map((i) => '#' + (i + 1)).join('、') + (r.length > 8 ? ` 等 ${r.length} 个` : '');
    };
    const tags = report.tagMismatch || [];
    const locked = report.lockedChanged || [];
    if (!report.revIntegrityOk) parts.push('修订标记不完整(有修订的开始或结束标记缺失),请在原 CAT 工具中核对修订');
    if (tags.length) parts.push(`${tags.length} 个句段的译文标签与原文不一致(${named(tags)}),请打开这些句段,用“插入原文标签”补齐后保存`);
    if (locked.length) parts.push(`${locked.length} 个锁定句段的内容与原文件不同(${named(locked)})`);
    showMessage($('#doc-warn'), '注意:文件检查未通过:' + parts.join(';') + '。', 'info', { actions: jumpActions(rows([...tags, ...locked])) });
  }
}

// The 已确认 filter's levels: one choice for each level the document uses (a chosen one stays).
function fillLevels(levels) {
  const sel = $('#filter');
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
  const m = state.model;
  $('#doc-info').hidden = false;
  $('#doc-path').textContent = m.path;
  $('#doc-langs').textContent = `${m.sourceLanguage || '?'} → ${m.targetLanguage || '?'}`;
  if (countRun && countRun.model === m) {
    countRun.again = true;
    return countRun.done;
  }
  const run = { model: m, again: false };
  countRun = run;
  run.done = (async () => {
    let c;
    do {
      run.again = false;
      const steps = m.countSteps(4000);
      let r = steps.next();
      while (!r.done) {
        await new Promise((go) => setTimeout(go, 0));
        if (state.model !== m) return null;
        r = steps.next();
      }
      c = r.value;
    } while (run.again);
    if (countRun === run) countRun = null;
    if (state.model !== m) return null;
    drawCounts(c);
    return c;
  })();
  return run.done;
}

function drawCounts(c) {
  const pct = c.total ? Math.floor((100 * c.translated) / c.total) : 0;
  $('#doc-counts').textContent = `${c.total} 句段 · ${c.words} 字词 · 已翻译 ${c.translated}(${c.wordsTranslated} 字词)· 已确认 ${c.confirmed} · 锁定 ${c.locked}` +
    (c.edited ? ` · 未保存 ${c.edited}` : '') + (c.withFindings ? ` · 有问题 ${c.withFindings}` : '');
  $('#doc-progress').max = Math.max(1, c.total);
  $('#doc-progress').value = c.translated;
  $('#doc-progress').title = `进度 ${pct}%`;
  $('#doc-pct').textContent = `${pct}%`;
  fillLevels(c.levels);
}

async function detectSections(model) {
  const segs = model.segments.map((s) => ({ mid: s.mid, src: s.plain }));
  const report = await call('detect_sections', { segs, claimsSourceRegex: null });
  if (!report || state.model !== model) return;
  // Only a patent-like file (a section heading, or claims found) has a section line.
  if (!report.available || !(report.hasTitleEvidence || report.claimsCount > 0)) {
    $('#doc-sections').textContent = '';
    return;
  }
  $('#doc-sections').textContent = `章节:权利要求 ${report.claimsCount} · 说明书 ${report.specCount}` +
    (report.anomalyCodes && report.anomalyCodes.length ? ' · 需核对' : '');
}

async function rememberRecent(path) {
  const s = await settings();
  const ui = s.ui && typeof s.ui === 'object' ? s.ui : {};
  const list = Array.isArray(ui.recentDocuments) ? ui.recentDocuments.filter((p) => p !== path) : [];
  list.unshift(path);
  ui.recentDocuments = list.slice(0, RECENT_MAX);
  s.ui = ui;
  await saveSettings(s, $('#work-msg'), { background: true });
  fillRecent(ui.recentDocuments);
}

function fillRecent(list) {
  const sel = $('#recent');
  clear(sel);
  sel.appendChild(el('option', { value: '', text: '最近的文件' }));
  for (const p of list || []) sel.appendChild(el('option', { value: p, text: p }));
}

// ---------------------------------------------------------------------------------------------
// Drafts: unsaved edits go to the document's draft a moment after each change, and come back
// after a crash when the document is still the one they were made on.

function scheduleDraft() {
  clearTimeout(state.draftTimer);
  state.draftTimer = setTimeout(saveDraftNow, DRAFT_DELAY_MS);
}

async function saveDraftNow() {
  const m = state.model;
  if (!m) return;
  clearTimeout(state.draftTimer);
  // Edits taken back to what the file holds leave no draft behind.
  if (!m.dirty()) return void call('clear_draft', { path: m.path });
  state.draftRevision = Math.max(state.draftRevision + 1, Date.now());
  const file = { fingerprint: state.fingerprint, drafts: m.draftEntries(), version: 1, revision: state.draftRevision };
  // A background write: it never clears what the translator is reading, and says so only when it fails.
  try {
    await invoke('save_draft', { path: m.path, file });
    window.linvoWorkbench.draftsWritten = (window.linvoWorkbench.draftsWritten || 0) + 1;
  } catch (err) {
    showError($('#work-msg'), '草稿未能保存(修改仍在窗口中,请尽快保存文件):', err, 'save_draft');
  }
}

async function offerDraft(path) {
  const draft = await call('load_draft', { path });
  const offer = $('#draft-offer');
  offer.hidden = true;
  if (!draft || !Array.isArray(draft.drafts) || !draft.drafts.length || state.model?.path !== path) return;
  state.draftRevision = Math.max(state.draftRevision, draft.revision || 0);
  const stale = draft.fingerprint && state.fingerprint && draft.fingerprint !== state.fingerprint;
  const count = state.model.draftCount(draft.drafts);
  $('#draft-text').textContent = `发现 ${count} 条未保存的译文(草稿)` +
    (stale ? ',文件在草稿之后已被修改,请核对。' : '。') + '要恢复吗?';
  offer.hidden = false;
  $('#draft-restore').onclick = () => {
    const n = state.model.restoreDraft(draft.drafts);
    offer.hidden = true;
    refresh();
    workMsg(`已恢复 ${n} 条草稿译文,保存后写入文件。`, 'ok');
  };
  $('#draft-discard').onclick = async () => {
    offer.hidden = true;
    await call('clear_draft', { path }, $('#work-msg'), { background: true });
  };
}

// ---------------------------------------------------------------------------------------------
// The grid, filters and the current segment

function currentFilter() {
  return { filter: $('#filter').value, match: $('#match-filter').value, source: $('#search-src').value, target: $('#search-tgt').value };
}

function applyFilter() {
  if (!state.model) return;
  grid.setView(state.model.view(currentFilter()), grid.selectedIndex());
  $('#view-count').textContent = `显示 ${grid.view.length} / ${state.model.segments.length}`;
}

function refresh() {
  if (!state.model) return;
  state.sideRev++;
  grid.draw();
  showDocInfo();
  showSide(grid.selectedIndex());
}

// The side panel is drawn once for each selection (and again only after what it shows changed);
// a lookup that answers after the selection moved on is dropped.
async function showSide(i) {
  const m = state.model;
  if (state.sideFor && state.sideFor.i === i && state.sideFor.rev === state.sideRev && state.sideFor.model === m) return;
  const mine = { i, rev: state.sideRev, model: m };
  state.sideFor = mine;
  window.linvoWorkbench.sideRenders = (window.linvoWorkbench.sideRenders || 0) + 1;
  const matches = clear($('#side-matches'));
  state.matches = [];
  const terms = clear($('#side-terms'));
  const finds = clear($('#side-findings'));
  if (!m || i < 0) return;
  const seg = m.segments[i];
  if (seg.percent !== undefined) {
    matches.appendChild(el('div', { class: 'item' }, el('span', { class: 'score', text: seg.percent + '%' }),
      `文件中的匹配${seg.origin ? '(' + seg.origin + ')' : ''}`));
  }
  for (const f of m.findings.get(seg.mid) || []) finds.appendChild(findingItem(f, false));
  if (!finds.firstChild) finds.appendChild(el('div', { class: 'item empty', text: '无' }));
  const assets = await selectedAssets();
  if (state.sideFor !== mine) return;
  const plain = m.plainSource(seg);
  const hits = termHits(plain, assets.terms);
  for (const t of hits) terms.appendChild(el('div', { class: 'item' }, el('b', { text: t.source }), ' → ', t.target || '', t.note ? ` (${t.note})` : ''));
  if (!hits.length && (assets.terms.length || !assets.skippedTermbases.length)) {
    terms.appendChild(el('div', { class: 'item empty', text: assets.terms.length ? '无术语命中' : '未选择术语库(在“资源库”中选择)' }));
  }
  if (assets.skippedTermbases.length) {
    terms.appendChild(el('div', { class: 'item empty', text: `未使用语言对不符的术语库:${assets.skippedTermbases.join('、')}` }));
  }
  await memoryMatches(seg, matches, mine);
}

const MEMORY_SETTLE_MS = 150;

async function memoryMatches(seg, box, mine) {
  const m = state.model;
  const plain = m.plainSource(seg);
  const q = memoryQuery(plain);
  if (!q || !m.sourceLanguage || !m.targetLanguage) return;
  // Arrow keys move the selection many times a second: the memory is asked once the selection
  // has rested, for the segment then selected, not for every segment passed on the way.
  await new Promise((r) => setTimeout(r, MEMORY_SETTLE_MS));
  if (state.sideFor !== mine || grid.selectedIndex() !== m.index.get(seg.mid)) return;
  let page;
  try {
    page = await invoke('tm_list_pairs', {
      sourceLang: m.sourceLanguage, targetLang: m.targetLanguage, query: q, sourceFile: null,
      limit: 50, offset: 0, sortBy: 'useCount', sortDir: 'desc',
    });
  } catch (err) {
    box.appendChild(el('div', { class: 'item msg error', text: '记忆库查询失败:' + errorText(err) }));
    return;
  }
  if (state.sideFor !== mine || grid.selectedIndex() !== m.index.get(seg.mid)) return;
  const scored = (page.items || []).map((p) => ({ p, score: similarity(plain, acceptedText(tokenize(p.srcRaw || ''))) }))
    .filter((x) => x.score >= 50).sort((a, b) => b.score - a.score).slice(0, 5);
  for (const { p, score } of scored) {
    const item = el('div', { class: 'item link tm-match', title: '点击填入译文' }, el('span', { class: 'score', text: score + '%' }),
      el('span', { class: 'tm-source', text: '来源:' + (p.sourceFile ? p.sourceFile.replace(/^.*[\\/]/, '') : '未知') , title: p.sourceFile || '' }),
      renderTokens(el('div'), tokenize(p.srcRaw || '')), renderTokens(el('div', { class: 'tm-tgt' }), tokenize(p.tgt || '')));
    const use = () => {
      if (m.locked(seg)) return;
      openEditor(m.index.get(seg.mid), p.tgt || '');
    };
    item.tabIndex = 0;
    item.title = `点击或按 Enter 填入译文(Ctrl+${state.matches.length + 1})`;
    item.addEventListener('click', use);
    item.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); use(); } });
    state.matches.push(p.tgt || '');
    box.appendChild(item);
  }
  if (!scored.length && !box.firstChild) box.appendChild(el('div', { class: 'item empty', text: '记忆库中无相近的条目' }));
}

function findingItem(f, link) {
  const text = findingLabel(f);
  const t = state.checkTexts.get(f.mid) || {};
  const details = findingDetails(f, t.src, t.tgt);
  const ignored = !!(f.fingerprint && state.ignored.has(f.fingerprint));
  const row = state.model.index.get(f.mid);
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
  const m = state.model;
  const next = new Set(state.ignored);
  if (on) next.add(f.fingerprint); else next.delete(f.fingerprint);
  try {
    await invoke('save_mech_ignore', { path: m.path, fingerprints: [...next] });
  } catch (err) {
    return showError($('#report-msg'), '忽略清单未能保存:', err, 'save_mech_ignore');
  }
  if (state.model !== m) return;
  state.ignored = next;
  showTotals();
  showReport();
}

function jumpTo(mid) {
  const i = state.model.index.get(mid);
  if (i === undefined) return;
  if (!grid.selectIndex(i)) {
    $('#filter').value = 'all';
    $('#search-src').value = '';
    $('#search-tgt').value = '';
    applyFilter();
    grid.selectIndex(i);
  }
  grid.scroller.focus();
}

// ---------------------------------------------------------------------------------------------
// The editor. The target is shown as text with the segment's tags as chips that cannot be
// typed into; reading it back escapes the typed text and writes every chip's tag as it was read.

function openEditor(i, replacement) {
  const m = state.model;
  if (!m || i < 0) return;
  const seg = m.segments[i];
  if (m.locked(seg)) {
    workMsg('该句段已锁定。可在“问题”面板上方用“解锁”后再编辑。', 'info');
    showUnlock(seg);
    return;
  }
  state.editing = i;
  $('#editor').hidden = false;
  renderTokens(clear($('#editor-src')), m.tokens(seg.src));
  let markup = replacement !== undefined ? replacement : m.target(seg);
  if (!markup && replacement === undefined) markup = tagSkeleton(seg.src).join('');
  fillEditor(markup);
  state.editorInitial = readEditor();
  state.history = { undo: [], redo: [], current: state.editorInitial, at: 0 };
  $('#ed-note').textContent = hasTrackedChanges(m.tokens(m.target(seg))) ? '此译文含修订:编辑后按修订后的文本保存。' : '';
  const box = $('#editor-tgt');
  box.focus();
  placeCaretAtEnd(box);
}

function showUnlock(seg) {
  const box = $('#side-findings');
  const b = el('button', { type: 'button', text: '解锁此句段' });
  b.addEventListener('click', () => {
    state.model.unlocked.add(seg.mid);
    clearMessage($('#work-msg'));
    refresh();
    openEditor(state.model.index.get(seg.mid));
  });
  box.insertBefore(b, box.firstChild);
}

function fillEditor(markup) {
  const box = clear($('#editor-tgt'));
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
  const parts = [];
  const walk = (node) => {
    for (const n of node.childNodes) {
      if (n.nodeType === Node.TEXT_NODE) parts.push({ text: n.nodeValue });
      else if (n.nodeType === Node.ELEMENT_NODE) {
        if (n.dataset && n.dataset.tag !== undefined) parts.push({ tag: n.dataset.tag });
        else if (n.nodeName === 'BR') parts.push({ text: '\n' });
        else walk(n);
      }
    }
  };
  walk($('#editor-tgt'));
  // The editor keeps a trailing line break of its own after the last chip; it is not content.
  while (parts.length && parts[parts.length - 1].text === '\n') parts.pop();
  return buildMarkup(parts);
}

// The editor's undo steps: what it held before each change. Typing within a moment is one step;
// the page's own changes (copy source, insert tags) are steps of their own.
function recordEdit(typing) {
  const h = state.history;
  const now = readEditor();
  if (now === h.current) return;
  const t = Date.now();
  if (!(typing && h.typing && t - h.at < 600 && h.undo.length)) h.undo.push(h.current);
  h.current = now;
  h.redo = [];
  h.at = t;
  h.typing = typing;
}

function undoRedo(back) {
  const h = state.history;
  recordEdit(false);
  const from = back ? h.undo : h.redo;
  if (!from.length) return;
  (back ? h.redo : h.undo).push(h.current);
  h.current = from.pop();
  h.typing = false;
  fillEditor(h.current);
  const box = $('#editor-tgt');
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
  const box = $('#editor-tgt');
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
function commitEditor({ confirm }) {
  const m = state.model;
  const i = state.editing;
  if (!m || i < 0) return;
  const seg = m.segments[i];
  const markup = readEditor();
  // An editor left as it was opened changes nothing (a new target starts as the source's tags).
  if (!confirm && markup === state.editorInitial) {
    closeEditor();
    return true;
  }
  // Markup that would not be well-formed never reaches the document: every later save would fail.
  const broken = markupProblem(markup);
  if (broken) {
    workMsg(`${segName(i)} 未${confirm ? '确认' : '应用'}:${markupProblemText(broken)}`, 'error');
    $('#editor-tgt').focus();
    return false;
  }
  const lost = missingTags(seg.src, markup);
  const before = m.edits.has(seg.mid) ? { ...m.edits.get(seg.mid) } : null;
  m.setTarget(seg.mid, markup, confirm ? 'Translated' : undefined);
  scheduleDraft();
  closeEditor();
  refresh();
  const lostText = lost.length ? `${segName(i)} 的译文缺少原文中的 ${lost.length} 个标签。` : '';
  if (!confirm) {
    if (lostText) workMsg(lostText, 'error', { actions: jumpActions([i]) });
    return true;
  }
  // The confirm can be taken back: the segment returns to what it was before.
  const undo = {
    label: '撤销确认', run: () => {
      if (before) m.edits.set(seg.mid, before); else m.edits.delete(seg.mid);
      scheduleDraft();
      refresh();
      workMsg(`已撤销 ${segName(i)} 的确认。`, 'info', { routine: true });
    },
  };
  const pos = grid.pos;
  grid.move(1);
  const last = grid.pos === pos;
  const said = lostText || `已确认 ${segName(i)}。`;
  workMsg(said + (last ? '这是列表中的最后一个句段。' : ''), lostText ? 'error' : 'ok',
    { actions: [undo, ...(lostText ? jumpActions([i]) : [])], routine: !lostText });
  if (!last) openEditor(grid.selectedIndex());
  recheckSegment(seg);
  return true;
}

// Esc or 取消 with typed text asks before the text is dropped.
function cancelEditor() {
  if (state.editing >= 0 && readEditor() !== state.editorInitial && !confirm('放弃编辑器中输入的内容?')) {
    $('#editor-tgt').focus();
    return;
  }
  closeEditor();
}

function closeEditor() {
  state.editing = -1;
  $('#editor').hidden = true;
  grid.scroller.focus();
}

// ---------------------------------------------------------------------------------------------
// Save, export, tracked-change fixes

// A save into a file that did not check as well-formed when it opened asks first.
async function saveIntoBrokenFileAllowed() {
  if (!state.verify || state.verify.wellFormed) return true;
  return confirm('此文件打开时检查为格式不完整(可能被截断)。仍要写入吗?');
}

async function save() {
  const m = state.model;
  if (!m) return;
  if (state.editing >= 0 && !commitEditor({ confirm: false })) return;
  if (!(await saveIntoBrokenFileAllowed())) return workMsg('未保存:文件格式不完整。修改仍在草稿中。', 'info');
  // A target whose tags do not pair would make the whole file unwritable: it is named first.
  const broken = brokenTargets(m);
  if (broken.length) return saveRefused(broken, '');
  const btn = $('#save');
  btn.disabled = true;
  try {
    await invoke('save_plain', m.saveArgs());
    m.committed();
    clearTimeout(state.draftTimer);
    await call('clear_draft', { path: m.path });
    state.fingerprint = (await call('file_fingerprint', { path: m.path })) || '';
    workMsg('已保存。', 'ok');
    // The open-time check is made again: a save that mended its findings clears the warning.
    if (state.verify && !state.verify.passed) await verifyOnOpen(m);
  } catch (err) {
    const named = brokenTargets(m, true);
    if (named.length) saveRefused(named, errorText(err));
    else showError($('#work-msg'), '保存失败:', err, 'save_plain');
  } finally {
    btn.disabled = false;
    refresh();
  }
}

// Segments whose target markup would not be well-formed: the edited ones, or with `all` every one.
function brokenTargets(m, all = false) {
  const out = [];
  const test = (seg) => {
    const p = markupProblem(m.target(seg) || '');
    if (p) out.push({ i: m.index.get(seg.mid), p });
  };
  if (all) for (const seg of m.segments) test(seg);
  else for (const mid of m.edits.keys()) test(m.segments[m.index.get(mid)]);
  return out.sort((a, b) => a.i - b.i);
}

function saveRefused(broken, raw) {
  const first = broken[0];
  const more = broken.length > 1 ? `(另有 ${broken.length - 1} 个句段也是如此)` : '';
  workMsg(`保存失败,文件未改动:${segName(first.i)} 的译文标签不成对:${markupProblemText(first.p)}${more}`, 'error',
    { actions: jumpActions(broken.map((b) => b.i)), detail: raw });
}

async function exportTarget() {
  const m = state.model;
  const outPath = await call('plugin:dialog|save', {
    title: '导出译文文件', defaultPath: m.path.replace(/\.sdlxliff$/i, '') + '.export.sdlxliff',
    filters: [{ name: 'SDLXLIFF', extensions: ['sdlxliff'] }],
  }, $('#work-msg'));
  if (!outPath) return;
  if (m.dirty()) workMsg('注意:导出的是文件中已保存的内容,未保存的修改不在其中。', 'info');
  const r = await call('export_target', { path: m.path, outPath }, $('#work-msg'));
  if (r !== undefined) workMsg('已导出到 ' + outPath, 'ok');
}

// The fixes of the review (and the translator's own edits) written into the file as tracked
// changes against the first-pass text.
async function applyFixes() {
  const m = state.model;
  const fixes = {};
  for (const [mid, e] of m.edits) {
    const seg = m.segments[m.index.get(mid)];
    fixes[mid] = { target: e.tgt, baseTarget: seg.tgt };
  }
  const pending = (state.reviewFindings || []).filter((f) => f.decision === 'pending').length;
  if (pending && !confirm(`还有 ${pending} 条审校建议未决定(未决定的不写入),继续写入?`)) return;
  for (const f of state.reviewFindings || []) {
    if (f.decision !== 'accepted' || !f.suggestion || fixes[f.mid]) continue;
    const seg = m.segments[m.index.get(f.mid)];
    fixes[f.mid] = { target: f.suggestion, baseTarget: f.baseTarget || (seg ? seg.tgt : '') };
  }
  if (!Object.keys(fixes).length) {
    workMsg('没有可写入的修改。', 'info');
    return;
  }
  if (!(await saveIntoBrokenFileAllowed())) return;
  let r;
  try {
    r = await invoke('apply_fixes', { path: m.path, fixes });
  } catch (err) {
    const raw = errorText(err);
    const segs = Object.entries(fixes).map(([mid, f]) => {
      const seg = m.segments[m.index.get(mid)];
      return seg ? { row: m.index.get(mid), mid, src: seg.src, tgt: f.target, locked: !!seg.locked } : null;
    }).filter(Boolean);
    const why = fixesFailure(raw, segs);
    if (why) workMsg(why.text, 'error', { actions: jumpActions(why.rows), detail: raw });
    else showError($('#work-msg'), '写入修订失败:', err, 'apply_fixes');
    return;
  }
  const n = (x) => (Array.isArray(x) ? x.length : Number(x) || 0);
  const summary = `已写入修订 ${n(r.applied)} 条` + [['跳过', r.skipped], ['已存在', r.already], ['锁定未写', r.droppedLocked],
    ['原文已变、未写', r.droppedStale]].filter(([, v]) => n(v)).map(([k, v]) => `,${k} ${n(v)} 条`).join('') + '。';
  // Suggestions not written (undecided, rejected) are still the translator's after the reopen.
  const written = new Set(Array.isArray(r.applied) ? r.applied : []);
  const kept = (state.reviewFindings || []).filter((f) => f.decision !== 'accepted' || !written.has(f.mid));
  await openPathAfterWrite(m.path);
  if (kept.length && state.model && state.model.path === m.path) {
    state.reviewFindings = kept;
    showReport();
  }
  // The summary stays on screen after the reopen (which clears the last document's messages).
  showMessage($('#fixes-summary'), summary, 'ok');
}

async function openPathAfterWrite(path) {
  state.model.edits.clear();
  await call('clear_draft', { path });
  await openPath(path);
}

// ---------------------------------------------------------------------------------------------
// Mechanical checks

// The check's arguments besides the segments: the chosen assets and the languages.
async function checkArgs(m) {
  const assets = await selectedAssets();
  return {
    sourceLang: m.sourceLanguage || '', targetLang: m.targetLanguage || '', terms: assets.terms,
    forbidden: assets.forbidden, requiredPatterns: assets.requiredPatterns, consistency: null,
    variantAllowed: assets.variantAllowed, skippedTermbases: assets.skippedTermbases,
  };
}

// Checks `segs` in the two runs (text, then tags) and answers the merged findings.
async function checkRuns(m, segs) {
  const args = await checkArgs(m);
  const parts = checkSegments(m, segs, { includeUntranslated: $('#check-untranslated').checked });
  for (const x of parts.text) state.checkTexts.set(x.mid, { src: x.src, tgt: x.tgt });
  const otherPair = args.skippedTermbases;
  delete args.skippedTermbases;
  const textReport = await invoke('mechanical_check', { ...args, segs: parts.text });
  const tagReport = parts.tags.length ? await invoke('mechanical_check', {
    ...args, segs: parts.tags, terms: [], forbidden: [], requiredPatterns: [], variantAllowed: [],
  }) : null;
  return { findings: mergeCheckFindings(textReport, tagReport), skipped: parts.skipped, otherPair };
}

async function runChecks() {
  const m = state.model;
  const msg = $('#report-msg');
  $('#check').disabled = true;
  showMessage(msg, '正在检查…', 'info');
  let run;
  try {
    state.checkTexts = new Map();
    run = await checkRuns(m, m.segments);
  } catch (err) {
    showError(msg, '检查失败:', err, 'mechanical_check');
    return;
  } finally {
    $('#check').disabled = false;
  }
  if (state.model !== m) return;
  state.report = { findings: run.findings, skipped: run.skipped, otherPair: run.otherPair };
  showTotals();
  showReport();
}

// A confirmed segment is checked again at once when a report is on screen.
async function recheckSegment(seg) {
  const m = state.model;
  if (!state.report || !m) return;
  let run;
  try {
    run = await checkRuns(m, [seg]);
  } catch (err) {
    return showError($('#report-msg'), `${segName(m.index.get(seg.mid))} 未能重新检查:`, err, 'mechanical_check');
  }
  if (state.model !== m || !state.report) return;
  state.report.findings = [...state.report.findings.filter((f) => f.mid !== seg.mid), ...run.findings.filter((f) => f.mid === seg.mid)];
  showTotals();
  showReport();
}

function showTotals() {
  if (!state.report) return;
  const t = findingTotals(state.report.findings, state.ignored);
  const extra = [t.ignored ? `已忽略 ${t.ignored}` : '', state.report.skipped ? `未检查未翻译句段 ${state.report.skipped}` : '',
    (state.report.otherPair || []).length ? `未使用语言对不符的术语库 ${state.report.otherPair.join('、')}` : ''].filter(Boolean);
  showMessage($('#report-msg'), `${t.passed ? '通过' : '未通过'}:错误 ${t.errors},警告 ${t.warnings}` + (extra.length ? `(${extra.join(',')})` : ''),
    t.passed ? 'ok' : 'error', { actions: [
      { label: '保存报告(TSV)', run: () => saveReport('tsv') }, { label: '保存报告(HTML)', run: () => saveReport('html') },
    ] });
  // A report is no error to dismiss: its totals stay with the report.
  const x = $('#report-msg').querySelector('.msg-dismiss');
  if (x) x.remove();
}

async function saveReport(kind) {
  const m = state.model;
  const outPath = await call('plugin:dialog|save', {
    title: '保存检查报告', defaultPath: m.path.replace(/\.sdlxliff$/i, '') + '.qa.' + kind,
    filters: [{ name: kind === 'tsv' ? 'TSV' : 'HTML', extensions: [kind] }],
  }, $('#work-msg'));
  if (!outPath) return;
  const rows = reportRows([...(state.report?.findings || []), ...state.reviewFindings], state.ignored,
    (mid) => { const i = m.index.get(mid); return i === undefined ? '' : i + 1; }, (mid) => state.checkTexts.get(mid));
  const name = m.path.replace(/^.*[\\/]/, '');
  const content = kind === 'tsv' ? reportTsv(rows) : reportHtml(rows, `检查报告:${name}`);
  const ok = await call('write_text_file', { path: outPath, content }, $('#work-msg'));
  if (ok !== undefined) workMsg('检查报告已保存到 ' + outPath, 'ok');
}

// The report: the checks' findings, then the review's, each suggestion with its accept and reject.
// Ignored findings count for nothing and are listed only when asked for.
function showReport() {
  const m = state.model;
  const all = [...(state.report?.findings || []), ...state.reviewFindings];
  const live = all.filter((f) => !(f.fingerprint && state.ignored.has(f.fingerprint)));
  m.setFindings(live);
  const box = clear($('#report'));
  const nIgnored = all.length - live.length;
  if (nIgnored) {
    const toggle = el('label', { class: 'show-ignored' }, el('input', { type: 'checkbox', id: 'show-ignored' }), ` 显示已忽略的 ${nIgnored} 条`);
    toggle.firstChild.checked = state.showIgnored;
    toggle.firstChild.addEventListener('change', (e) => { state.showIgnored = e.target.checked; showReport(); });
    box.appendChild(toggle);
  }
  for (const f of state.showIgnored ? all : live) {
    const item = findingItem(f, true);
    if (f.kind === 'review' && f.suggestion) item.appendChild(decisionBar(f));
    box.appendChild(item);
  }
  refresh();
}

function decisionBar(f) {
  const label = { pending: '未决定', accepted: '已采纳', rejected: '已拒绝' };
  const state_ = el('span', { class: 'decision ' + f.decision, text: label[f.decision] });
  const set = (d) => (ev) => {
    ev.stopPropagation();
    f.decision = d;
    state_.textContent = label[d];
    state_.className = 'decision ' + d;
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

// The segments a review takes: the chosen scope's, but translated ones only count.
function reviewSegments() {
  const m = state.model;
  const scope = $('#job-scope').value;
  const { segs } = m.jobTargets(scope === 'untranslated' ? 'all' : scope, { selected: grid.selectedIndex() });
  return segs.filter((s) => m.plainTarget(s).trim());
}

function startJob(kind, label) {
  const id = `${kind}-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
  state.job = { id, kind };
  $('#job').hidden = false;
  $('#job-label').textContent = label;
  $('#job-progress').value = 0;
  $('#job-progress').max = 1;
  $('#job-counts').textContent = '准备中…';
  $('#translate').disabled = $('#review').disabled = true;
  return id;
}

function endJob() {
  state.job = null;
  $('#job').hidden = true;
  $('#translate').disabled = $('#review').disabled = !state.model;
}

function onJobProgress(p) {
  if (!state.job || !p || p.jobId !== state.job.id) return;
  $('#job-progress').max = Math.max(1, p.total || 0);
  $('#job-progress').value = p.done || 0;
  $('#job-counts').textContent = `${p.done || 0} / ${p.total || 0}` + (p.failed ? `,失败 ${p.failed}` : '') +
    (p.totalBatches ? ` · 批次 ${p.currentBatch || 0}/${p.totalBatches}` : '');
}

// A batch's translations arrive before the job ends: shown at once as drafts.
function onBatchResult(p) {
  if (!state.job || !p || p.jobId !== state.job.id || !state.model) return;
  const m = state.model;
  for (const [mid, text] of Object.entries(p.results || {})) if (m.index.has(mid)) m.setTarget(mid, text, 'Draft');
  refresh();
}

function onTranslationProgress(p) {
  if (!state.job || !p || p.jobId !== state.job.id) return;
  const phase = p.phase === 'parsing' ? '解析中' : '请求中';
  $('#job-label').textContent = `翻译 · 批次 ${(p.batchSeq || 0) + 1}/${p.totalBatches || 0} ${phase}`;
}

function onReviewFindings(p) {
  if (!state.job || !p || p.jobId !== state.job.id) return;
  $('#job-label').textContent = `审校 · 已有 ${(p.findings || []).length} 条意见`;
}

async function jobCommonArgs() {
  const s = await settings();
  const assets = await selectedAssets();
  const engine = engineDescriptor(s);
  const ui = s.ui || {};
  return { s, assets, engine, batchSize: Number(ui.batchSize) || 10, rules: ui.rulesText || '' };
}

// Runs one model job: the progress bar and cancel while it runs, a readable failure after.
async function runJob(kind, title, command, label, args, done) {
  const jobId = startJob(kind, label);
  try {
    done(await invoke(command, args(jobId)));
  } catch (err) {
    showError($('#work-msg'), `${title}失败:`, err, command);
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

const SCOPE_NAMES = { untranslated: '未翻译的句段', drafts: '未翻译和草稿句段', selection: '当前句段', all: '全部句段' };

async function translate() {
  const m = state.model;
  const scope = $('#job-scope').value;
  const { segs, confirmed } = m.jobTargets(scope, { selected: grid.selectedIndex() });
  if (!segs.length) return workMsg(`范围“${SCOPE_NAMES[scope] || scope}”中没有可翻译的句段(锁定的句段不翻译)。`, 'info');
  const c = await jobCommonArgs();
  if (!c.engine) return workMsg('请先在“模型与密钥”中选择翻译引擎。', 'error');
  const refused = engineGate(state.channel, c.engine.kind);
  if (refused) return workMsg(`所选引擎在当前渠道(${channelLabel(state.channel)})不可用:${refused}。请在“模型与密钥”中改选。`, 'error');
  if (await cloudSignInMissing(c.engine, '翻译')) return;
  if (confirmed && !confirm(`此次翻译将覆盖 ${confirmed} 条已确认的译文(共 ${segs.length} 个句段),确定继续?`)) {
    return workMsg('已取消:已确认的译文未改动。', 'info');
  }
  await runJob('translate', '翻译', 'translate_batch', `翻译 ${segs.length} 个句段`, (jobId) => ({
    jobId, segs: segs.map((s) => ({ mid: s.mid, src: s.src, plain: m.plainSource(s) })),
    sourceLang: m.sourceLanguage || '', targetLang: m.targetLanguage || '', engine: c.engine, batchSize: c.batchSize,
    terms: c.assets.terms, rules: c.rules, translateInstructions: (c.s.ui || {}).translateInstructions || '',
    // No list of sources: the lookup then searches every registered source of the language pair
    // (an empty list would search none).
    tmQuery: { enabled: true, threshold: 0.75, topK: 3, sourceFiles: null }, styleRefs: [], styleEnabled: false,
    styleRefsTruncated: false, styleRefsTotal: 0, styleRefsTaggedSkipped: false,
  }), (r) => {
    let n = 0;
    for (const [mid, text] of Object.entries(r.result || {})) {
      if (!m.index.has(mid)) continue;
      m.setTarget(mid, text, 'Draft');
      n++;
    }
    scheduleDraft();
    const end = { done: '完成', cancelled: '已取消', terminated: '已中止', error: '出错' }[r.status] || r.status;
    const why = r.errorMessage || r.terminalMessage;
    // A run the translator cancelled is no failure.
    const kind = r.status === 'done' ? 'ok' : r.status === 'cancelled' ? 'info' : 'error';
    workMsg(`翻译${end}:写入 ${n} 条译文(未保存)。` + (why && r.status !== 'cancelled' ? '\n' + explainError(why) : ''), kind,
      { detail: why && explainError(why) !== why ? why : '' });
  });
}

async function review() {
  const m = state.model;
  const segs = reviewSegments();
  if (!segs.length) return workMsg('没有可审校的句段(需要有译文)。', 'info');
  const c = await jobCommonArgs();
  if (!c.engine) return workMsg('请先在“模型与密钥”中选择审校引擎。', 'error');
  const refused = engineGate(state.channel, c.engine.kind);
  if (refused) return workMsg(`所选引擎在当前渠道(${channelLabel(state.channel)})不可用:${refused}。请在“模型与密钥”中改选。`, 'error');
  if (await cloudSignInMissing(c.engine, '审校')) return;
  await runJob('review', '审校', 'run_review', `审校 ${segs.length} 个句段`, (jobId) => ({
    jobId, path: m.path, segs: segs.map((s) => ({ mid: s.mid, src: s.src, tgt: m.target(s), tgtPlain: m.plainTarget(s) })),
    sourceLang: m.sourceLanguage || '', targetLang: m.targetLanguage || '', engine: c.engine, batchSize: c.batchSize,
    terms: c.assets.terms, rules: c.rules, reviewInstructions: (c.s.ui || {}).reviewInstructions || '',
    reviewOnly: c.assets.reviewOnlyRules,
  }), (r) => {
    // Every suggestion waits for the translator's accept or reject before anything is written.
    state.reviewFindings = (r.findings || []).map((f) => ({ ...f, kind: 'review', decision: f.suggestion ? 'pending' : 'none' }));
    showReport();
    const end = { done: '完成', cancelled: '已取消', terminated: '已中止', error: '出错' }[r.status] || r.status;
    workMsg(`审校${end}:${state.reviewFindings.length} 条意见。逐条“采纳”或“拒绝”建议后,用“写入修订”把采纳的建议以修订形式写入文件。`,
      r.status === 'done' || r.status === 'cancelled' ? 'ok' : 'error');
  });
}

async function cancelJob() {
  if (!state.job) return;
  const r = await call('cancel_job', { jobId: state.job.id }, $('#work-msg'));
  if (r !== undefined) $('#job-counts').textContent += ' · 正在取消…';
}

// ---------------------------------------------------------------------------------------------
// Keyboard

// The next row of the view after the selection that `want` accepts; false when there is none.
function selectNext(want, none) {
  const m = state.model;
  const view = grid.view;
  for (let p = grid.pos + 1; p < view.length; p++) {
    if (want(m.segments[view[p]])) {
      grid.select(p);
      return true;
    }
  }
  workMsg(none, 'info');
  return false;
}

function nextUnconfirmed() {
  const m = state.model;
  if (state.editing >= 0 && !commitEditor({ confirm: false })) return;
  if (selectNext((seg) => !m.locked(seg) && m.status(seg) !== 'confirmed', '后面没有未确认的句段了。')) openEditor(grid.selectedIndex());
}

function nextFinding() {
  const m = state.model;
  if (state.editing >= 0 && !commitEditor({ confirm: false })) return;
  selectNext((seg) => m.findings.has(seg.mid), state.report ? '后面没有有问题的句段了。' : '还没有检查报告:请先运行“机械检查”。');
  grid.scroller.focus();
}

function insertMatch(n) {
  const text = state.matches[n];
  if (text === undefined) return workMsg(`没有第 ${n + 1} 条匹配。`, 'info');
  const i = grid.selectedIndex();
  if (state.editing >= 0 && state.editing === i) {
    recordEdit(false);
    fillEditor(text);
    recordEdit(false);
    placeCaretAtEnd($('#editor-tgt'));
  } else {
    openEditor(i, text);
  }
}

function copySource() {
  if (state.editing < 0) return;
  recordEdit(false);
  fillEditor(state.model.segments[state.editing].src);
  recordEdit(false);
}

function toggleHelp(show = $('#help').hidden) {
  $('#help').hidden = !show;
  if (show) $('#help-close').focus();
}

function onKey(ev) {
  const inEditor = ev.target && ev.target.id === 'editor-tgt';
  const ctrl = ev.ctrlKey || ev.metaKey;
  if (!$('#help').hidden && (ev.key === 'Escape' || ev.key === 'F1')) {
    ev.preventDefault();
    return toggleHelp(false);
  }
  if (ev.key === 'F1') {
    ev.preventDefault();
    return toggleHelp(true);
  }
  if (ctrl && (ev.key === 's' || ev.key === 'S')) {
    ev.preventDefault();
    if (state.model) save();
    return;
  }
  if (state.model && !$('#page-work').hidden) {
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
  if (!state.model || $('#page-work').hidden) return;
  const t = ev.target && ev.target.tagName;
  if (t === 'INPUT' || t === 'SELECT' || t === 'TEXTAREA') return;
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

function wire() {
  grid = new Grid($('#grid'), {
    onSelect: (i) => {
      // An edit that cannot be kept holds the selection on its segment until it is mended.
      if (state.editing >= 0 && state.editing !== i && !commitEditor({ confirm: false })) {
        grid.selectIndex(state.editing);
        return;
      }
      showSide(i);
    },
    onOpen: () => openEditor(grid.selectedIndex()),
  });
  window.linvoWorkbench = { grid, model: null, openPath };
  $('#open').addEventListener('click', pickAndOpen);
  $('#recent').addEventListener('change', (e) => { const p = e.target.value; e.target.value = ''; if (p) openPath(p); });
  $('#save').addEventListener('click', save);
  $('#export').addEventListener('click', exportTarget);
  $('#check').addEventListener('click', runChecks);
  $('#apply-fixes').addEventListener('click', applyFixes);
  $('#translate').addEventListener('click', translate);
  $('#review').addEventListener('click', review);
  $('#job-cancel').addEventListener('click', cancelJob);
  $('#filter').addEventListener('change', applyFilter);
  $('#match-filter').addEventListener('change', applyFilter);
  $('#search-src').addEventListener('input', applyFilter);
  $('#search-tgt').addEventListener('input', applyFilter);
  $('#ed-confirm').addEventListener('click', () => commitEditor({ confirm: true }));
  $('#ed-apply').addEventListener('click', () => commitEditor({ confirm: false }));
  $('#ed-cancel').addEventListener('click', cancelEditor);
  $('#ed-copy').addEventListener('click', copySource);
  $('#help-open').addEventListener('click', () => toggleHelp(true));
  $('#help-close').addEventListener('click', () => toggleHelp(false));
  $('#ed-undo').addEventListener('click', () => undoRedo(true));
  $('#ed-redo').addEventListener('click', () => undoRedo(false));
  $('#editor-tgt').addEventListener('input', () => recordEdit(true));
  $('#ed-tags').addEventListener('click', () => {
    const seg = state.model.segments[state.editing];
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
  $('#editor-tgt').addEventListener('paste', (ev) => {
    ev.preventDefault();
    const text = ev.clipboardData ? ev.clipboardData.getData('text/plain') : '';
    if (text) {
      recordEdit(false);
      insertAtCaret(document.createTextNode(text.replace(/\r?\n/g, ' ')));
      recordEdit(false);
    }
  });
  $('#editor-tgt').addEventListener('drop', (ev) => ev.preventDefault());
  document.addEventListener('keydown', onKey);
  // The side panel's width follows a drag of its edge; the grid takes the rest of the window.
  $('#side-handle').addEventListener('pointerdown', (ev) => {
    const handle = ev.currentTarget;
    handle.setPointerCapture(ev.pointerId);
    const right = $('#side').getBoundingClientRect().right;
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
  window.addEventListener('beforeunload', () => { if (state.model && state.model.dirty()) saveDraftNow(); });
}

document.addEventListener('DOMContentLoaded', async () => {
  wire();
  setupPages();
  invoke('client_version').then((v) => { $('#version').textContent = v; }, (e) => showMessage($('#status'), errorText(e), 'error'));
  try {
    state.channel = await invoke('release_channel');
    $('#channel').textContent = channelLabel(state.channel);
    $('#channel').title = state.channel;
  } catch (e) {
    showMessage($('#status'), errorText(e), 'error');
  }
  const s = await settings();
  fillRecent(s.ui && s.ui.recentDocuments);
  document.body.dataset.ready = 'true';
});
