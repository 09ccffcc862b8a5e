// The workbench page: open a document, edit and confirm its segments, run the checks and the
// model jobs, save and export. Everything goes through the program's named commands.
import { invoke, listen, call, errorText, isMissing, missingText, showMessage, clearMessage } from './bridge.js';
import { el, $, clear, renderTokens } from './dom.js';
import { editorParts, buildMarkup, tagSkeleton, missingTags, tokenize, acceptedText, hasTrackedChanges } from './markup.js';
import { DocumentModel, similarity, memoryQuery, termHits, findingLabel, logKindLabel, channelLabel, engineGate } from './model.js';
import { Grid } from './grid.js';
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
  verify: null, // the check of the file made when it opened
  channel: '',
  sideFor: null, // {i, rev}: what the side panel shows
  sideRev: 0, // bumped whenever what the side panel shows may have changed
  history: { undo: [], redo: [] }, // the editor's own undo steps (markup snapshots)
};

let grid;

function workMsg(text, kind = 'info') {
  showMessage($('#work-msg'), text, kind);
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
    workMsg(`打开失败:${isMissing(err, 'open_sdlxliff_document') ? missingText('open_sdlxliff_document') : errorText(err)}${why}`, 'error');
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
  showDocInfo();
  rememberRecent(path);
  state.fingerprint = (await call('file_fingerprint', { path })) || '';
  await verifyOnOpen(model);
  offerDraft(path);
  detectSections(model);
}

// The file is checked as it opens: a file that is not well-formed (cut short, broken markup) says
// so at once, and a save into it asks first.
async function verifyOnOpen(model) {
  let report;
  try {
    report = await invoke('verify_file', { path: model.path });
  } catch (err) {
    if (state.model === model) showMessage($('#doc-warn'), '无法检查文件:' + errorText(err), 'error');
    return;
  }
  if (state.model !== model) return;
  state.verify = report;
  if (!report.wellFormed) {
    showMessage($('#doc-warn'), '警告:此文件不是格式完整的 XML(可能被截断或已损坏)。可以查看,但保存前请先核对原文件。', 'error');
  } else if (!report.passed) {
    const parts = [];
    if (!report.revIntegrityOk) parts.push('修订标记不完整');
    if ((report.tagMismatch || []).length) parts.push(`${report.tagMismatch.length} 个句段的标签与备份不一致`);
    if ((report.lockedChanged || []).length) parts.push(`${report.lockedChanged.length} 个锁定句段与备份不一致`);
    showMessage($('#doc-warn'), '注意:文件检查未通过:' + parts.join(';') + '。', 'info');
  }
}

function showDocInfo() {
  const m = state.model;
  $('#doc-info').hidden = false;
  $('#doc-path').textContent = m.path;
  $('#doc-langs').textContent = `${m.sourceLanguage || '?'} → ${m.targetLanguage || '?'}`;
  const c = m.counts();
  const pct = c.total ? Math.floor((100 * c.translated) / c.total) : 0;
  $('#doc-counts').textContent = `${c.total} 句段 · ${c.words} 字词 · 已翻译 ${c.translated}(${c.wordsTranslated} 字词)· 已确认 ${c.confirmed} · 锁定 ${c.locked}` +
    (c.edited ? ` · 未保存 ${c.edited}` : '') + (c.withFindings ? ` · 有问题 ${c.withFindings}` : '');
  $('#doc-progress').max = Math.max(1, c.total);
  $('#doc-progress').value = c.translated;
  $('#doc-progress').title = `进度 ${pct}%`;
  $('#doc-pct').textContent = `${pct}%`;
}

async function detectSections(model) {
  const segs = model.segments.map((s) => ({ mid: s.mid, src: s.plain }));
  const report = await call('detect_sections', { segs, claimsSourceRegex: null });
  if (!report || state.model !== model) return;
  if (!report.available) {
    $('#doc-sections').textContent = '章节:无法判断';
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
  await saveSettings(s, $('#work-msg'));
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
  if (!m.dirty()) return;
  state.draftRevision = Math.max(state.draftRevision + 1, Date.now());
  const file = { fingerprint: state.fingerprint, drafts: m.draftEntries(), version: 1, revision: state.draftRevision };
  await call('save_draft', { path: m.path, file }, $('#work-msg'));
}

async function offerDraft(path) {
  const draft = await call('load_draft', { path });
  const offer = $('#draft-offer');
  offer.hidden = true;
  if (!draft || !Array.isArray(draft.drafts) || !draft.drafts.length || state.model?.path !== path) return;
  state.draftRevision = Math.max(state.draftRevision, draft.revision || 0);
  const stale = draft.fingerprint && state.fingerprint && draft.fingerprint !== state.fingerprint;
  $('#draft-text').textContent = `发现 ${draft.drafts.length} 条未保存的译文(草稿)` +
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
    await call('clear_draft', { path }, $('#work-msg'));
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
  if (!hits.length) terms.appendChild(el('div', { class: 'item empty', text: assets.terms.length ? '无术语命中' : '未选择术语库(在“资源库”中选择)' }));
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
    item.addEventListener('click', () => {
      if (m.locked(seg)) return;
      openEditor(m.index.get(seg.mid), p.tgt || '');
    });
    box.appendChild(item);
  }
  if (!scored.length && !box.firstChild) box.appendChild(el('div', { class: 'item empty', text: '记忆库中无相近的条目' }));
}

function findingItem(f, link) {
  const text = findingLabel(f);
  const detail = [f.source && `原文:${f.source}`, f.expected && `应为:${f.expected}`, f.actual && `实际:${f.actual}`,
    f.issue, f.suggestion && `建议:${f.suggestion}`].filter(Boolean).join(' · ');
  const item = el('div', { class: 'item' + (link ? ' link' : ''), dataset: { mid: f.mid } },
    el('span', { class: 'sev-' + (f.severity || ''), text: (link ? `#${(state.model.index.get(f.mid) ?? -1) + 1} ` : '') + (text || f.rule || '问题') }),
    detail ? el('div', { text: detail }) : null);
  if (link) item.addEventListener('click', () => jumpTo(f.mid));
  return item;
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
    return;
  }
  const lost = missingTags(seg.src, markup);
  m.setTarget(seg.mid, markup, confirm ? 'Translated' : undefined);
  if (lost.length) workMsg(`句段 #${i + 1} 的译文缺少原文中的 ${lost.length} 个标签。`, 'error');
  scheduleDraft();
  closeEditor();
  refresh();
  if (confirm) {
    grid.move(1);
    openEditor(grid.selectedIndex());
  }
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
  if (state.editing >= 0) commitEditor({ confirm: false });
  if (!(await saveIntoBrokenFileAllowed())) return workMsg('未保存:文件格式不完整。修改仍在草稿中。', 'info');
  const btn = $('#save');
  btn.disabled = true;
  try {
    await invoke('save_plain', m.saveArgs());
    m.committed();
    clearTimeout(state.draftTimer);
    await call('clear_draft', { path: m.path });
    state.fingerprint = (await call('file_fingerprint', { path: m.path })) || '';
    workMsg('已保存。', 'ok');
  } catch (err) {
    workMsg('保存失败:' + errorText(err), 'error');
  } finally {
    btn.disabled = false;
    refresh();
  }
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
  const r = await call('apply_fixes', { path: m.path, fixes }, $('#work-msg'));
  if (!r) return;
  const summary = `已写入修订:${r.applied} 条;跳过 ${r.skipped},已存在 ${r.already},锁定未写 ${r.droppedLocked},过期 ${r.droppedStale}。`;
  await openPathAfterWrite(m.path);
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

async function runChecks() {
  const m = state.model;
  const msg = $('#report-msg');
  const assets = await selectedAssets();
  const segs = m.segments.map((s) => ({ mid: s.mid, src: s.src, tgt: m.target(s) }));
  $('#check').disabled = true;
  showMessage(msg, '正在检查…', 'info');
  let report;
  try {
    report = await invoke('mechanical_check', {
      segs, sourceLang: m.sourceLanguage || '', targetLang: m.targetLanguage || '', terms: assets.terms,
      forbidden: assets.forbidden, requiredPatterns: assets.requiredPatterns, consistency: null,
      variantAllowed: assets.variantAllowed,
    });
  } catch (err) {
    showMessage(msg, '检查失败:' + (isMissing(err, 'mechanical_check') ? missingText('mechanical_check') : errorText(err)), 'error');
    return;
  } finally {
    $('#check').disabled = false;
  }
  state.report = report;
  showMessage(msg, `${report.passed ? '通过' : '未通过'}:错误 ${report.errors},警告 ${report.warnings}`, report.passed ? 'ok' : 'error');
  showReport();
}

// The report: the checks' findings, then the review's, each suggestion with its accept and reject.
function showReport() {
  const m = state.model;
  const merged = [...(state.report?.findings || []), ...state.reviewFindings];
  m.setFindings(merged);
  const box = clear($('#report'));
  for (const f of merged) {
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
  return el('div', { class: 'decide' }, state_, ' ',
    el('button', { type: 'button', class: 'accept', text: '采纳', onclick: set('accepted') }), ' ',
    el('button', { type: 'button', class: 'reject', text: '拒绝', onclick: set('rejected') }));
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
    workMsg(`${title}失败:` + (isMissing(err, command) ? missingText(command) : errorText(err)), 'error');
  } finally {
    endJob();
    refresh();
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
    workMsg(`翻译${end}:写入 ${n} 条译文(未保存)。` + (why ? '\n' + why : ''), r.status === 'done' ? 'ok' : 'error');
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
    workMsg(`审校${end}:${state.reviewFindings.length} 条意见。逐条“采纳”或“拒绝”建议后,用“写入修订”把采纳的建议以修订形式写入文件。`, 'ok');
  });
}

async function cancelJob() {
  if (!state.job) return;
  const r = await call('cancel_job', { jobId: state.job.id }, $('#work-msg'));
  if (r !== undefined) $('#job-counts').textContent += ' · 正在取消…';
}

// ---------------------------------------------------------------------------------------------
// Keyboard

function onKey(ev) {
  const inEditor = ev.target && ev.target.id === 'editor-tgt';
  if ((ev.ctrlKey || ev.metaKey) && (ev.key === 's' || ev.key === 'S')) {
    ev.preventDefault();
    if (state.model) save();
    return;
  }
  if (inEditor) {
    const k = ev.key.toLowerCase();
    if ((ev.ctrlKey || ev.metaKey) && (k === 'z' || k === 'y')) {
      ev.preventDefault();
      undoRedo(k === 'z' && !ev.shiftKey);
    } else if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) {
      ev.preventDefault();
      commitEditor({ confirm: true });
    } else if (ev.key === 'Enter') {
      ev.preventDefault(); // one segment, one paragraph
    } else if (ev.key === 'Escape') {
      ev.preventDefault();
      closeEditor();
    }
    return;
  }
  if (!state.model || $('#page-work').hidden) return;
  const t = ev.target && ev.target.tagName;
  if (t === 'INPUT' || t === 'SELECT' || t === 'TEXTAREA') return;
  if (ev.key === 'ArrowDown') { ev.preventDefault(); grid.move(1); }
  else if (ev.key === 'ArrowUp') { ev.preventDefault(); grid.move(-1); }
  else if (ev.key === 'PageDown') { ev.preventDefault(); grid.move(10); }
  else if (ev.key === 'PageUp') { ev.preventDefault(); grid.move(-10); }
  else if (ev.key === 'Enter') { ev.preventDefault(); openEditor(grid.selectedIndex()); }
}

// ---------------------------------------------------------------------------------------------

function wire() {
  grid = new Grid($('#grid'), {
    onSelect: (i) => { if (state.editing >= 0 && state.editing !== i) commitEditor({ confirm: false }); showSide(i); },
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
  $('#ed-cancel').addEventListener('click', closeEditor);
  $('#ed-copy').addEventListener('click', () => {
    recordEdit(false);
    fillEditor(state.model.segments[state.editing].src);
    recordEdit(false);
  });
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
