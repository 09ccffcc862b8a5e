// The workbench page: open a document, edit and confirm its segments, run the checks and the
// model jobs, save and export. Everything goes through the program's named commands.
import { invoke, listen, call, errorText, isMissing, missingText, showMessage, clearMessage } from './bridge.js';
import { el, $, clear, renderTokens } from './dom.js';
import { editorParts, buildMarkup, tagSkeleton, missingTags, tokenize, acceptedText, hasTrackedChanges } from './markup.js';
import { DocumentModel, similarity, memoryQuery, termHits } from './model.js';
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
    workMsg(`打开失败:${isMissing(err, 'open_sdlxliff_document') ? missingText('open_sdlxliff_document') : errorText(err)}`, 'error');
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
  window.linvoWorkbench.model = model;
  $('#editor').hidden = true;
  grid.setModel(model, model.view(currentFilter()));
  $('#empty').hidden = model.segments.length !== 0;
  $('#empty').textContent = model.segments.length ? '' : '文件中没有句段。';
  for (const id of ['#save', '#export', '#check', '#apply-fixes', '#translate', '#review']) $(id).disabled = false;
  clear($('#report'));
  showDocInfo();
  rememberRecent(path);
  state.fingerprint = (await call('file_fingerprint', { path })) || '';
  offerDraft(path);
  detectSections(model);
}

function showDocInfo() {
  const m = state.model;
  $('#doc-info').hidden = false;
  $('#doc-path').textContent = m.path;
  $('#doc-langs').textContent = `${m.sourceLanguage || '?'} → ${m.targetLanguage || '?'}`;
  const c = m.counts();
  $('#doc-counts').textContent = `${c.total} 句段 · 已翻译 ${c.translated} · 锁定 ${c.locked}` +
    (c.edited ? ` · 未保存 ${c.edited}` : '') + (c.withFindings ? ` · 有问题 ${c.withFindings}` : '');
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
  return { filter: $('#filter').value, source: $('#search-src').value, target: $('#search-tgt').value };
}

function applyFilter() {
  if (!state.model) return;
  grid.setView(state.model.view(currentFilter()), grid.selectedIndex());
  $('#view-count').textContent = `显示 ${grid.view.length} / ${state.model.segments.length}`;
}

function refresh() {
  if (!state.model) return;
  grid.draw();
  showDocInfo();
  showSide(grid.selectedIndex());
}

async function showSide(i) {
  const m = state.model;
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
  const hits = termHits(seg.plain, assets.terms);
  for (const t of hits) terms.appendChild(el('div', { class: 'item' }, el('b', { text: t.source }), ' → ', t.target || '', t.note ? ` (${t.note})` : ''));
  if (!hits.length) terms.appendChild(el('div', { class: 'item empty', text: assets.terms.length ? '无术语命中' : '未选择术语库(在“资源库”中选择)' }));
  await memoryMatches(seg, matches);
}

async function memoryMatches(seg, box) {
  const m = state.model;
  const q = memoryQuery(seg.plain);
  if (!q || !m.sourceLanguage || !m.targetLanguage) return;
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
  if (grid.selectedIndex() !== m.index.get(seg.mid)) return;
  const scored = (page.items || []).map((p) => ({ p, score: similarity(seg.plain, acceptedText(tokenize(p.srcRaw || ''))) }))
    .filter((x) => x.score >= 50).sort((a, b) => b.score - a.score).slice(0, 5);
  for (const { p, score } of scored) {
    const item = el('div', { class: 'item link', title: '点击填入译文' }, el('span', { class: 'score', text: score + '%' }),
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
  const text = [f.kind, f.subkind].filter(Boolean).join(' / ');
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

async function save() {
  const m = state.model;
  if (!m) return;
  if (state.editing >= 0) commitEditor({ confirm: false });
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
  for (const f of state.reviewFindings || []) {
    if (f.accepted && f.suggestion && !fixes[f.mid]) fixes[f.mid] = { target: f.suggestion, baseTarget: f.baseTarget || '' };
  }
  if (!Object.keys(fixes).length) {
    workMsg('没有可写入的修改。', 'info');
    return;
  }
  const r = await call('apply_fixes', { path: m.path, fixes }, $('#work-msg'));
  if (!r) return;
  workMsg(`已写入修订:${r.applied} 条;跳过 ${r.skipped},已存在 ${r.already},锁定未写 ${r.droppedLocked},过期 ${r.droppedStale}。`, 'ok');
  await openPathAfterWrite(m.path);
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
  m.setFindings(report.findings || []);
  showMessage(msg, `${report.passed ? '通过' : '未通过'}:错误 ${report.errors},警告 ${report.warnings}`, report.passed ? 'ok' : 'error');
  const box = clear($('#report'));
  for (const f of report.findings || []) box.appendChild(findingItem(f, true));
  refresh();
}

// ---------------------------------------------------------------------------------------------
// Translation and review jobs

function jobSegments() {
  const m = state.model;
  const scope = $('#job-scope').value;
  let idx;
  if (scope === 'current') idx = grid.selectedIndex() >= 0 ? [grid.selectedIndex()] : [];
  else if (scope === 'all') idx = m.segments.map((_, i) => i);
  else idx = grid.view;
  return idx.map((i) => m.segments[i]).filter((s) => !m.locked(s));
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

async function translate() {
  const m = state.model;
  const segs = jobSegments();
  if (!segs.length) return workMsg('没有可翻译的句段(锁定的句段不翻译)。', 'info');
  const c = await jobCommonArgs();
  if (!c.engine) return workMsg('请先在“模型与密钥”中选择翻译引擎。', 'error');
  await runJob('translate', '翻译', 'translate_batch', `翻译 ${segs.length} 个句段`, (jobId) => ({
    jobId, segs: segs.map((s) => ({ mid: s.mid, src: s.src, plain: s.plain })),
    sourceLang: m.sourceLanguage || '', targetLang: m.targetLanguage || '', engine: c.engine, batchSize: c.batchSize,
    terms: c.assets.terms, rules: c.rules, translateInstructions: (c.s.ui || {}).translateInstructions || '',
    tmQuery: { enabled: true, threshold: 0.75, topK: 3, sourceFiles: [] }, styleRefs: [], styleEnabled: false,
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
  const segs = jobSegments().filter((s) => m.plainTarget(s).trim());
  if (!segs.length) return workMsg('没有可审校的句段(需要有译文)。', 'info');
  const c = await jobCommonArgs();
  if (!c.engine) return workMsg('请先在“模型与密钥”中选择审校引擎。', 'error');
  await runJob('review', '审校', 'run_review', `审校 ${segs.length} 个句段`, (jobId) => ({
    jobId, path: m.path, segs: segs.map((s) => ({ mid: s.mid, src: s.src, tgt: m.target(s), tgtPlain: m.plainTarget(s) })),
    sourceLang: m.sourceLanguage || '', targetLang: m.targetLanguage || '', engine: c.engine, batchSize: c.batchSize,
    terms: c.assets.terms, rules: c.rules, reviewInstructions: (c.s.ui || {}).reviewInstructions || '',
    reviewOnly: c.assets.reviewOnlyRules,
  }), (r) => {
    state.reviewFindings = (r.findings || []).map((f) => ({ ...f, kind: 'review', accepted: !!f.suggestion }));
    const merged = [...(state.report?.findings || []), ...state.reviewFindings];
    m.setFindings(merged);
    const box = clear($('#report'));
    for (const f of merged) box.appendChild(findingItem(f, true));
    workMsg(`审校结束(${r.status}):${state.reviewFindings.length} 条意见。“写入修订”把带建议的意见以修订形式写入文件。`, 'ok');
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
    if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) {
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
  $('#search-src').addEventListener('input', applyFilter);
  $('#search-tgt').addEventListener('input', applyFilter);
  $('#ed-confirm').addEventListener('click', () => commitEditor({ confirm: true }));
  $('#ed-apply').addEventListener('click', () => commitEditor({ confirm: false }));
  $('#ed-cancel').addEventListener('click', closeEditor);
  $('#ed-copy').addEventListener('click', () => fillEditor(state.model.segments[state.editing].src));
  $('#ed-tags').addEventListener('click', () => {
    const seg = state.model.segments[state.editing];
    for (const raw of missingTags(seg.src, readEditor())) {
      const t = tokenize(raw)[0];
      const chip = el('span', { class: 'chip ' + t.kind, contenteditable: 'false', title: raw, text: t.label });
      chip.dataset.tag = raw;
      insertAtCaret(chip);
    }
  });
  // Pasted content arrives as plain text only.
  $('#editor-tgt').addEventListener('paste', (ev) => {
    ev.preventDefault();
    const text = ev.clipboardData ? ev.clipboardData.getData('text/plain') : '';
    if (text) insertAtCaret(document.createTextNode(text.replace(/\r?\n/g, ' ')));
  });
  $('#editor-tgt').addEventListener('drop', (ev) => ev.preventDefault());
  document.addEventListener('keydown', onKey);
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
  invoke('release_channel').then((v) => { $('#channel').textContent = v; }, (e) => showMessage($('#status'), errorText(e), 'error'));
  const s = await settings();
  fillRecent(s.ui && s.ui.recentDocuments);
  document.body.dataset.ready = 'true';
});
