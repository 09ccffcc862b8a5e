// The pages beside the workbench: libraries, the translation memory, engines and keys, the run
// log; and the page's own choices, kept under "ui" in the settings document.
import { invoke, call, errorText, isMissing, missingText, showMessage, showError, clearMessage } from './bridge.js';
import { el, $, clear, renderTokens, oneAtATime } from './dom.js';
import { tokenize } from './markup.js';
import { renderAccount } from './account.js';
import { updateNoticeText } from './account_text.js';
import { renderAgent } from './agent_panel.js';
import { openMemoryMining } from './mining_page.js';
import { engineGate, isMissingFile, isNotAFile, modelJobEngines, channelLabel, logKindLabel, explainError, hostPathText, fileName, primaryLanguage, pairApplies, pairText, tmxFileLanguages, tmxRequest, readableTmxPairs, languagesMatch, sheetLanguageProblem, sheetFileProblem, textTargetProblem, importedSheet, presetWarningText, rebuildResultText, importReportText, rebuildQuestion, rebuildingText, unlinkedSourcesText, memorySourceProblem, sourceProblemText, memoryPageText, memoryPageOffset, logResultText, logLabelText, runLogMatches, runLogWriteFailureText, positiveCount, ruleErrorText, compilePatternError, MAX_TOKENS_MAX, TM_SEARCH_MAX_BYTES, TM_SEARCH_TOO_LONG } from './model.js';
import { Requests, promptlibReplaces, applyPromptlib, promptlibOf, docChoice, LIST_PAGE, moreText } from './workbench_model.js';
import { distillCard } from './corrections_page.js';
import { sourceKey } from './mining.js';
import { nextTask } from './slices.js';
import { addRowsInSlices, nextFrame } from './row_slices.js';

// ---------------------------------------------------------------------------------------------
// Settings

let settingsCache = null;
// The text the settings file holds, as far as the page knows: what it read, or what it last
// wrote. A save that was refused puts the page's copy back to it.
let settingsStored = '{}';
// True when the stored settings are there but not a JSON object the page can read: the page then
// works from nothing and never writes over them, for a write would lose every setting in them.
let settingsUnreadable = false;
export const SETTINGS_UNREADABLE = '设置文件 settings.json 无法使用(读取失败或不是有效的 JSON),为免覆盖其中的设置,本次更改未保存。请修正或删除该文件(在程序的数据文件夹中)后重新启动程序。';
// Said at start, before any change was asked for.
export const SETTINGS_UNREADABLE_AT_START = '设置文件 settings.json 无法使用(读取失败或不是有效的 JSON):本次运行不使用其中的设置(引擎、所选的库和各项要求都按未设置处理),为免覆盖它,此后的更改也不会保存。请修正或删除该文件(在程序的数据文件夹中)后重新启动程序。';

const isRecord = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const texts = (v) => Array.isArray(v) && v.every((x) => typeof x === 'string');
// The page's choices under "ui", each with the type the page reads it as. A value of another type
// (a settings file edited by hand: a termbase id where a list belongs, a number for a text) is
// read as absent, as if it were not set: read as it stands, a text was walked letter by letter as
// a list of ids, and a list call on an object failed the drawing of the page that made it.
const UI_KINDS = {
  termbases: texts, rulelibs: texts, recentDocuments: texts,
  engine: isRecord,
  batchSize: (v) => typeof v === 'number',
  translateInstructions: (v) => typeof v === 'string',
  reviewInstructions: (v) => typeof v === 'string',
  rulesText: (v) => typeof v === 'string',
  promptlib: (v) => typeof v === 'string',
  updateDismissed: (v) => typeof v === 'string',
  styleEnabled: (v) => typeof v === 'boolean',
};
const ENGINE_KINDS = {
  kind: (v) => typeof v === 'string', provider: (v) => typeof v === 'string', model: (v) => typeof v === 'string',
  command: (v) => typeof v === 'string', args: (v) => typeof v === 'string', maxTokens: (v) => typeof v === 'number',
};

function dropMistyped(record, kinds) {
  for (const [key, fits] of Object.entries(kinds)) if (key in record && !fits(record[key])) delete record[key];
}

// The settings document `value` as the page reads it (changed in place): a "ui" that is no object
// is none, and its members of the wrong type are absent. Members the page does not know stay.
export function readableSettings(value) {
  if (!isRecord(value)) return value;
  if ('ui' in value && !isRecord(value.ui)) delete value.ui;
  if (value.ui) {
    dropMistyped(value.ui, UI_KINDS);
    if (value.ui.engine) dropMistyped(value.ui.engine, ENGINE_KINDS);
  }
  return value;
}

export async function settings() {
  if (settingsCache) return settingsCache;
  let text = null;
  try {
    text = await invoke('load_settings');
  } catch { /* no settings: start from nothing */ }
  let value = {};
  if (typeof text === 'string' && text.trim()) {
    try {
      const v = JSON.parse(text);
      if (isRecord(v)) value = readableSettings(v);
      else settingsUnreadable = true;
    } catch {
      settingsUnreadable = true;
    }
  }
  // Two first reads at once keep to one copy: the pages hold on to the one they were given.
  if (settingsCache) return settingsCache;
  // The choices are always there: a page that takes them as `s.ui || {}` would otherwise change
  // an object that no save writes, and be told that its change was saved.
  if (!isRecord(value.ui)) value.ui = {};
  settingsCache = value;
  settingsStored = JSON.stringify(value);
  return value;
}

// `target` made equal to `source` in place, so that a page holding `target`, or an object inside
// it, holds the settings as they are again. A part of the document the source lacks ("ui", made
// on first use) is emptied, not dropped: a page holding it would go on changing an object that its
// next save no longer writes.
function putBack(target, source, top = true) {
  for (const key of Object.keys(target)) {
    if (key in source) continue;
    if (top && isRecord(target[key])) putBack(target[key], {}, false);
    else delete target[key];
  }
  for (const [key, v] of Object.entries(source)) {
    if (isRecord(target[key]) && isRecord(v)) putBack(target[key], v, false);
    else target[key] = v;
  }
}

// Stores `value` as the settings. Answers whether it was stored. A save that was refused (the
// stored settings cannot be used, or the write failed) changes nothing: the page's copy, which its
// callers changed in place before asking, goes back to what the file holds, so that a change the
// translator was told is not saved does not work for the rest of the session either.
export async function saveSettings(value, where, opts) {
  const before = settingsCache;
  settingsCache = value;
  let saved = false;
  if (settingsUnreadable) {
    if (where && !(opts && opts.background)) showMessage(where, SETTINGS_UNREADABLE, 'error');
  } else {
    const json = JSON.stringify(value);
    saved = (await call('save_settings', { json }, where, opts)) !== undefined;
    if (saved) settingsStored = json;
  }
  if (!saved) {
    const kept = before || value;
    putBack(kept, JSON.parse(settingsStored));
    if (kept !== value && isRecord(value)) putBack(value, JSON.parse(settingsStored));
    settingsCache = kept;
  }
  return saved;
}

async function ui() {
  const s = await settings();
  if (!isRecord(s.ui)) s.ui = {};
  return s.ui;
}

// The engine the jobs use, as its descriptor; null when none is chosen.
export function engineDescriptor(s) {
  const e = s.ui && s.ui.engine;
  if (!e || !e.kind) return null;
  const maxTokens = positiveCount(e.maxTokens, 4096, MAX_TOKENS_MAX);
  // A model left blank is the provider's default: sent as an empty name, the provider refused
  // every batch as naming no model.
  if (e.kind === 'api') return { kind: 'api', provider: e.provider || 'anthropic', ...(e.model ? { model: e.model } : {}), maxTokens };
  if (e.kind === 'cloud') return { kind: 'cloud', model: e.model || '', maxTokens };
  if (e.kind === 'acp') {
    return { kind: 'acp', command: e.command || '', args: (e.args || '').split(/\s+/).filter(Boolean), shareSession: true };
  }
  return null;
}

// The engine form's "最大输出" and "每批句段" as typed: {tokens, size}, or {refusal} naming each
// field whose text is no whole number in its range. An empty field takes the default; white
// space around a number is no part of it. Refused here, before a job sends a number that an
// engine would refuse, or the page would save another number than the one the translator sees.
export function engineCounts(tokensText, batchText) {
  const read = (text, fallback, max) => {
    const t = String(text ?? '').trim();
    if (t === '') return fallback;
    return /^[0-9]+$/.test(t) ? positiveCount(t, null, max) : null;
  };
  const fields = [['最大输出', tokensText, 4096, MAX_TOKENS_MAX, ` 1 到 ${MAX_TOKENS_MAX} 之间的整数`],
    ['每批句段', batchText, 10, Number.MAX_SAFE_INTEGER, '不小于 1 的整数']];
  const got = fields.map(([, text, fallback, max]) => read(text, fallback, max));
  const bad = fields.filter((_, i) => got[i] === null).map(([name, text, , , range]) => `“${name}”须为${range},所填的“${String(text).trim()}”不是`);
  if (bad.length) return { refusal: `未保存:${bad.join(';')}。` };
  return { tokens: got[0], size: got[1] };
}

// Starts the chosen local agent ahead of the first job, so that the first batch does not wait
// for the program to start; a command that cannot start is said now, not at the first job.
export async function warmAgent(engine, where) {
  if (!engine || engine.kind !== 'acp' || !engine.command) return;
  showMessage(where, `正在启动本地智能体 ${engine.command} …`, 'info');
  try {
    await invoke('acp_warmup', { command: engine.command, args: engine.args });
  } catch (err) {
    return showError(where, '本地智能体未能启动(翻译和审校将无法使用它):', err, 'acp_warmup');
  }
  showMessage(where, '本地智能体已启动,随时可用。', 'ok');
}

// At start-up, the local agent chosen on an earlier day is started too; only a failure is said.
// Settings that cannot be used choose no engine at all, and that is what the line says then: the
// translator would otherwise learn it only from a first save refused, or from libraries and
// instructions that are gone without a word.
export async function warmChosenAgent(where) {
  const s = await settings();
  if (settingsUnreadable) return showMessage(where, SETTINGS_UNREADABLE_AT_START, 'error');
  const engine = engineDescriptor(s);
  if (!engine || engine.kind !== 'acp' || !engine.command) return;
  try {
    await invoke('acp_warmup', { command: engine.command, args: engine.args });
  } catch (err) {
    showError(where, '所选的本地智能体未能启动(翻译和审校将无法使用它,请在“模型与密钥”中检查):', err, 'acp_warmup');
  }
}

// Asks the cloud once whether a newer version is out, and says so in `where`. The check is a
// courtesy: a start without the network, or a cloud that cannot answer, says nothing. A newer
// version the translator dismissed is not offered again; the next one is.
export async function checkForUpdate(where) {
  const u = await ui();
  let notice;
  try {
    notice = await invoke('check_update', { dismissed: u.updateDismissed || null });
  } catch {
    notice = null;
  }
  const said = updateNoticeText(notice);
  // `data-checked` says that the check has ended: what it found, or "quiet" when nothing is said.
  where.dataset.checked = said ? notice.gate : 'quiet';
  if (!said) return;
  const actions = notice.gate === 'available' ? [{ label: '不再提醒此版本', run: async () => {
    u.updateDismissed = notice.latest;
    clearMessage(where);
    await saveSettings(await settings(), null);
  } }] : [];
  showMessage(where, said.text, said.kind, { actions });
}

// ---------------------------------------------------------------------------------------------
// The assets chosen for the checks and the jobs

let assetsCache = null;

export function resetAssets() {
  assetsCache = null;
}

// The chosen libraries for the open document: a termbase of another language pair is left out
// (and named in `skippedTermbases`). `choice` ({termbases, rulelibs}, see docChoice) names the
// libraries the document uses; without it, the global choices.
export async function selectedAssets(choice = null) {
  const langs = documentLanguages();
  const u = choice ? { termbases: choice.termbases, rulelibs: choice.rulelibs } : await ui();
  const key = JSON.stringify([langs.source, langs.target, u.termbases || [], u.rulelibs || []]);
  if (assetsCache && assetsCache.key === key) return assetsCache;
  // `ruleLibs`: each chosen rule library's name, claims pattern and recommended consistency
  // settings, in the order chosen (the checks pick from them: claimsPatternOf, consistencyOf).
  // `unread`: the chosen libraries that could not be read, as the libraries page names them
  // (the reason is shown there), which a check or a job must not pass over in silence.
  const out = { key, rulelibIds: JSON.stringify(u.rulelibs || []), terms: [], forbidden: [], requiredPatterns: [], reviewOnlyRules: [], variantAllowed: [], ruleLibs: [], unread: [], skippedTermbases: [] };
  for (const id of u.termbases || []) {
    try {
      const a = await invoke('load_asset', { layer: 'lib', name: id, filePath: null });
      if (!a) continue;
      if (pairApplies(a, langs) === 'no') {
        out.skippedTermbases.push(`“${a.name || id}”(${pairText(a.sourceLang, a.targetLang)})`);
        continue;
      }
      if (Array.isArray(a.terms)) out.terms.push(...a.terms);
    } catch { out.unread.push(`术语库 ${id}`); }
  }
  for (const { id, lib, error } of await readRuleLibs(u)) {
    if (error) {
      out.unread.push(`规则库 ${id}`);
      continue;
    }
    out.forbidden.push(...(lib.forbidden || []));
    out.requiredPatterns.push(...(lib.requiredPatterns || []));
    out.reviewOnlyRules.push(...(lib.reviewOnlyRules || []));
    out.variantAllowed.push(...(lib.variantAllowed || []));
    out.ruleLibs.push(ruleLibChoice(id, lib));
  }
  assetsCache = out;
  return out;
}

// The chosen rule libraries as the section detection reads them (see selectedAssets' ruleLibs),
// without the termbases: a document's open asks for these only. `choice` as for selectedAssets.
export async function chosenRuleLibs(choice = null) {
  const u = choice ? { rulelibs: choice.rulelibs } : await ui();
  if (assetsCache && assetsCache.rulelibIds === JSON.stringify(u.rulelibs || [])) return assetsCache.ruleLibs;
  return (await readRuleLibs(u)).filter((r) => !r.error).map((r) => ruleLibChoice(r.id, r.lib));
}

// Each chosen rule library read, in the order chosen: {id, lib} or {id, error}; one that is not
// there any more is left out.
async function readRuleLibs(u) {
  const out = [];
  for (const id of u.rulelibs || []) {
    try {
      const r = await invoke('load_rulelib', { id });
      if (r && r.lib) out.push({ id, lib: r.lib });
    } catch (err) { out.push({ id, error: errorText(err) }); }
  }
  return out;
}

function ruleLibChoice(id, lib) {
  return { id, name: lib.name || id, claimsSourceRegex: lib.claimsSourceRegex || '', recommendedConsistency: lib.recommendedConsistency || null };
}

async function toggleChoice(key, id, on, where) {
  const u = await ui();
  const list = new Set(u[key] || []);
  if (on) list.add(id); else list.delete(id);
  u[key] = [...list];
  assetsCache = null;
  await saveSettings(await settings(), where);
}

// ---------------------------------------------------------------------------------------------
// Page switching

const loaders = {};
let workbench = null; // the workbench's model: the open document is read from it
// A page drawn again, or a search made again, drops what the earlier one had still to draw.
const requests = new Requests();

// options.workbench: the workbench's model; options.onWorkShown: called when the work page is
// shown again.
export function setupPages(options = {}) {
  workbench = options.workbench || null;
  if (options.onWorkShown) loaders.work = () => options.onWorkShown();
  for (const b of document.querySelectorAll('#tabs button')) {
    b.addEventListener('click', () => showPage(b.dataset.page));
  }
  loaders.libs = renderLibraries;
  loaders.memory = renderMemory;
  loaders.engines = renderEngines;
  // The agent switch lives in the settings document the other pages write too: one copy of it.
  loaders.agent = (page) => renderAgent(page, { settings: { load: settings, save: (v) => saveSettings(v, null) } });
  loaders.logs = renderLogs;
  loaders.account = renderAccount;
}

function showPage(name) {
  for (const b of document.querySelectorAll('#tabs button')) b.classList.toggle('active', b.dataset.page === name);
  for (const p of document.querySelectorAll('.page')) p.hidden = p.id !== 'page-' + name;
  // `data-drawn` says when the page's latest drawing has ended: "true", or "failed" when its
  // loader failed (a test reads what the page shows then).
  const page = $('#page-' + name);
  if (!page) return;
  const turn = String((Number(page.dataset.drawTurn) || 0) + 1);
  page.dataset.drawTurn = turn;
  delete page.dataset.drawn;
  const ended = (how) => () => { if (page.dataset.drawTurn === turn) page.dataset.drawn = how; };
  if (!loaders[name]) return ended('true')();
  let pending;
  try {
    pending = loaders[name](page);
  } catch (err) {
    ended('failed')();
    throw err;
  }
  Promise.resolve(pending).then(ended('true'), (err) => {
    ended('failed')();
    throw err;
  });
}

// Starts drawing `page` again: answers whether that drawing is still the page's latest, so that
// an earlier one that is still waiting for a reply stops instead of drawing over it.
function drawing(page) {
  const view = 'page:' + page.id;
  const ticket = requests.begin(view);
  return () => requests.wanted(view, ticket);
}

function card(title, ...children) {
  const msg = el('p', { class: 'msg', hidden: true });
  const c = el('div', { class: 'card' }, el('h2', { text: title }), msg, ...children);
  c.msg = msg;
  return c;
}

function table(headers, rows) {
  return el('table', { class: 'list' }, el('thead', {}, el('tr', {}, headers.map((h) => el('th', { text: h })))),
    el('tbody', {}, rows));
}

function button(text, onclick) {
  return el('button', { type: 'button', text, onclick });
}

// A list command's value, or a message in the card when it failed.
async function listed(c, name, args) {
  try {
    return await invoke(name, args);
  } catch (err) {
    showError(c.msg, '', err, name);
    return null;
  }
}

// ---------------------------------------------------------------------------------------------
// Libraries

// `note`: {on: 'promptlibs' or 'presets', text}, a word for that card once it is drawn again.
async function renderLibraries(page, note = null) {
  const still = drawing(page);
  clear(page);
  const u = await ui();
  if (!still()) return;
  const tb = card('术语库');
  const rl = card('规则库');
  const pl = card('提示词库');
  pl.id = 'promptlibs';
  const pr = card('预设');
  // Rules distilled into a library: its row in the list follows the write.
  const distilled = distillCard({ onSaved: (id, lib, rev) => {
    const row = page.querySelector(`tr[data-rulelib="${id}"]`);
    if (!row) return;
    row.children[3].textContent = String((lib.forbidden || []).length + (lib.requiredPatterns || []).length + (lib.reviewOnlyRules || []).length);
    row.children[4].textContent = String(rev);
  } });
  page.append(tb, rl, distilled, pl, pr);
  librariesShown = { page, termbases: tb };
  if (importNote) {
    const say = importNote;
    importNote = null;
    say(tb.msg);
  }
  if (note && note.on === 'promptlibs') showMessage(pl.msg, note.text, 'ok');
  if (note && note.on === 'presets') showMessage(pr.msg, note.text, 'ok');
  // The choices here are the global ones: a document with its own choice of a kind keeps to its
  // own, which the translator would not guess from these boxes.
  const doc = workbench && workbench.doc;
  const own = doc ? docChoice(u, workbench.termSettings).own : {};
  for (const [c, mine, what] of [[tb, own.termbases, '术语库'], [rl, own.rulelibs, '规则库'], [pl, own.promptlib, '提示词库']]) {
    if (mine) c.appendChild(el('p', { class: 'empty own-choice', text: `当前文件 ${fileName(doc.path)} 有自己选择的${what}(见工作台的“本文件设置”),这里的选择对它不生效。` }));
  }

  // A library the checks and jobs can use: chosen by a box, deleted with its choice.
  const chosen = (c, key, kind, deleteCommand, lib, cells) => el('tr', {},
    el('td', {}, el('input', { type: 'checkbox', checked: (u[key] || []).includes(lib.id),
      onchange: (e) => toggleChoice(key, lib.id, e.target.checked, c.msg) })),
    cells.map((text) => el('td', { text: String(text) })),
    el('td', {}, button('删除', async () => {
      if (!confirm(`删除${kind}“${lib.name}”?`)) return;
      if ((await call(deleteCommand, { id: lib.id }, c.msg)) !== undefined) {
        await toggleChoice(key, lib.id, false, c.msg);
        renderLibraries(page);
      }
    })));

  const termbases = (await listed(tb, 'list_termbases')) || [];
  if (!still()) return;
  // The list names no languages: each termbase is read for its pair.
  const langs = documentLanguages();
  const pairs = await Promise.all(termbases.map((t) => invoke('load_asset', { layer: 'lib', name: t.id, filePath: null }).catch(() => null)));
  if (!still()) return;
  tb.appendChild(table(['使用', '名称', '语言对', '条目', ''],
    termbases.map((t, n) => {
      const a = pairs[n] || {};
      const fit = pairApplies(a, langs);
      const pair = pairText(a.sourceLang, a.targetLang) + (fit === 'no' ? '(与当前文件不符,不使用)' : '');
      const row = withEdit(chosen(tb, 'termbases', '术语库', 'delete_termbase', t, [listedName(t), pair, t.count]), () => editTermbase(page, t.id));
      row.dataset.lib = t.id;
      row.children[3].className = 'count';
      if (fit === 'no') row.classList.add('other-pair');
      return row;
    })));
  if (!termbases.length) tb.appendChild(el('p', { class: 'empty', text: '没有术语库。' }));
  const newSrc = el('input', { class: 'create-source', placeholder: '源语言,如 zh-CN', value: langs.source, size: '10' });
  const newTgt = el('input', { class: 'create-target', placeholder: '目标语言,如 en-US', value: langs.target, size: '10' });
  tb.appendChild(createForm('新建术语库', '术语库', tb.msg, async (name) => {
    const id = newLibraryId('tb');
    const asset = { name, description: '', sourceLang: newSrc.value.trim(), targetLang: newTgt.value.trim(), terms: [] };
    if ((await call('save_asset', { layer: 'lib', name: id, filePath: null, asset }, tb.msg)) === undefined) return;
    await toggleChoice('termbases', id, true, tb.msg);
    await renderLibraries(page);
    editTermbase(page, id);
  }, [el('span', { text: ' 语言对 ' }), newSrc, ' → ', newTgt]));

  const rulelibs = (await listed(rl, 'list_rulelibs')) || [];
  if (!still()) return;
  rl.appendChild(table(['使用', '名称', '说明', '规则', '修订', ''],
    rulelibs.map((r) => {
      const row = withEdit(chosen(rl, 'rulelibs', '规则库', 'delete_rulelib', r, [listedName(r), r.description, r.count, r.revision]),
        () => editRulelib(page, r.id));
      row.dataset.rulelib = r.id;
      return row;
    })));
  if (!rulelibs.length) rl.appendChild(el('p', { class: 'empty', text: '没有规则库。' }));
  rl.appendChild(createForm('新建规则库', '规则库', rl.msg, async (name) => {
    const id = newLibraryId('rl');
    const lib = { schemaVersion: 1, revision: 0, name, description: '', forbidden: [], requiredPatterns: [], reviewOnlyRules: [], variantAllowed: [] };
    if ((await call('save_rulelib', { id, lib, expectedRevision: 0 }, rl.msg)) === undefined) return;
    await toggleChoice('rulelibs', id, true, rl.msg);
    await renderLibraries(page);
    editRulelib(page, id);
  }));

  // A library the open document has chosen for itself: deleting it stops that document's jobs
  // until another is chosen, which the translator is told before, not after.
  const promptlibDeleteQuestion = (p) => {
    const asked = `删除提示词库“${p.name}”?`;
    const open = workbench && workbench.doc;
    if (!open || docChoice(u, workbench.termSettings).promptlib !== p.id) return asked;
    return asked + `\n当前文件 ${fileName(open.path)} 在“本文件设置”中选用了这个提示词库:删除后,它的翻译、审校和提示词预览将无法进行,直到在“本文件设置”中改选。`;
  };
  const promptlibs = (await listed(pl, 'list_promptlibs')) || [];
  if (workbench) workbench.notePromptlibs(promptlibs);
  if (!still()) return;
  // A prompt library is the texts the jobs send: applying one puts its instructions and rules
  // where the engines page keeps them (the jobs and the preview read them there), after asking
  // when that would replace other text.
  const applyLib = async (p) => {
    const loaded = await call('load_promptlib', { id: p.id }, pl.msg);
    if (loaded === undefined) return;
    if (!loaded) return showMessage(pl.msg, `提示词库“${p.name}”已不存在。`, 'error');
    const lib = loaded.lib || {};
    if (promptlibReplaces(u, lib) && !confirm(`用提示词库“${lib.name || p.name}”替换现有的翻译要求、审校要求和附加规则?`)) return;
    applyPromptlib(u, lib, p.id);
    if (await saveSettings(await settings(), pl.msg)) {
      await renderLibraries(page, { on: 'promptlibs', text: `已应用提示词库“${lib.name || p.name}”:翻译和审校使用它的要求和规则(可在“模型与密钥”页查看和修改)。` });
    }
  };
  // The current texts written over a library, from the revision the list read: a library saved
  // elsewhere meanwhile is refused with the conflict, not overwritten.
  const updateLib = async (p) => {
    if (!confirm(`用现有的翻译要求、审校要求和附加规则覆盖提示词库“${p.name}”?`)) return;
    const lib = promptlibOf(u, p.name, p.description);
    if ((await call('save_promptlib', { id: p.id, lib, expectedRevision: p.revision }, pl.msg)) === undefined) return;
    u.promptlib = p.id;
    await saveSettings(await settings(), pl.msg);
    await renderLibraries(page, { on: 'promptlibs', text: `提示词库“${p.name}”已更新为现有的要求和规则。` });
  };
  pl.appendChild(table(['名称', '说明', '修订', ''], promptlibs.map((p) => el('tr', { dataset: { promptlib: p.id }, class: u.promptlib === p.id ? 'applied' : '' },
    el('td', { text: p.name + (u.promptlib === p.id ? '(已应用)' : '') }), el('td', { text: p.description }), el('td', { text: String(p.revision) }),
    el('td', {}, button('应用', () => applyLib(p)), ' ', button('用现有要求更新', () => updateLib(p)), ' ', button('删除', async () => {
      if (!confirm(promptlibDeleteQuestion(p))) return;
      if ((await call('delete_promptlib', { id: p.id, expectedRevision: p.revision }, pl.msg)) === undefined) return;
      if (u.promptlib === p.id) {
        delete u.promptlib;
        await saveSettings(await settings(), pl.msg);
      }
      renderLibraries(page);
    }))))));
  if (!promptlibs.length) pl.appendChild(el('p', { class: 'empty', text: '没有提示词库。' }));
  // A double click made two libraries of the one name, as the termbase and rule-library creates did.
  const savePromptlib = button('把现有要求存为提示词库…', () => oneAtATime(savePromptlib, async () => {
    const name = prompt('提示词库名称');
    if (name === null) return;
    if (!name.trim()) return showMessage(pl.msg, '未保存:提示词库需要名称。', 'error');
    const id = newLibraryId('pl');
    // A new library starts at revision 0: the save refuses it if that id was taken meanwhile.
    if ((await call('save_promptlib', { id, lib: promptlibOf(u, name.trim()), expectedRevision: 0 }, pl.msg)) === undefined) return;
    u.promptlib = id;
    await saveSettings(await settings(), pl.msg);
    await renderLibraries(page, { on: 'promptlibs', text: `已存为提示词库“${name.trim()}”。` });
  }));
  pl.appendChild(savePromptlib);
  const templates = await listed(pl, 'default_templates');
  if (!still()) return;
  if (templates) {
    pl.appendChild(el('details', {}, el('summary', { text: `内置提示词模板(版本 ${templates.contractVersion})` }),
      el('pre', { class: 'detail', text: templates.translate }), el('pre', { class: 'detail', text: templates.review })));
  }

  const presets = await listed(pr, 'list_presets');
  if (!still()) return;
  const list = (presets && presets.presets) || [];
  pr.appendChild(table(['名称', ''], list.map((p) => el('tr', { dataset: { preset: p.name } }, el('td', { text: p.name }),
    el('td', {}, button('应用', async () => {
      // A preset is the pair of instructions the jobs send: applying it replaces the pair kept
      // on the engines page, after asking when that pair holds other text.
      const same = (u.translateInstructions || '') === p.translateInstructions && (u.reviewInstructions || '') === p.reviewInstructions;
      const blank = !(u.translateInstructions || '').trim() && !(u.reviewInstructions || '').trim();
      if (!same && !blank && !confirm(`用预设“${p.name}”替换现有的翻译要求和审校要求?`)) return;
      u.translateInstructions = p.translateInstructions;
      u.reviewInstructions = p.reviewInstructions;
      if (!same) delete u.promptlib;
      if (await saveSettings(await settings(), pr.msg)) showMessage(pr.msg, `已应用预设“${p.name}”:翻译和审校使用它的要求(可在“模型与密钥”页查看)。`, 'ok');
    }), ' ', button('导出…', async () => {
      if ((await call('export_preset', { name: p.name }, pr.msg)) === true) showMessage(pr.msg, `预设“${p.name}”已导出。`, 'ok');
    }), ' ', button('重命名', async () => {
      const name = prompt('新名称', p.name);
      if (name && name !== p.name && (await call('rename_preset', { oldName: p.name, newName: name }, pr.msg)) !== undefined) renderLibraries(page);
    }), ' ', button('删除', async () => {
      if (confirm(`删除预设“${p.name}”?`) && (await call('delete_preset', { name: p.name }, pr.msg)) !== undefined) renderLibraries(page);
    }))))));
  if (presets && !list.length) pr.appendChild(el('p', { class: 'empty', text: '没有预设。' }));
  for (const w of (presets && presets.warnings) || []) pr.appendChild(el('p', { class: 'msg error', text: presetWarningText(w) }));
  pr.append(button('把现有要求存为预设…', async () => {
    const name = prompt('预设名称');
    if (name === null) return;
    const preset = { name, translateInstructions: u.translateInstructions || '', reviewInstructions: u.reviewInstructions || '' };
    if ((await call('save_preset', { preset }, pr.msg)) !== undefined) renderLibraries(page);
  }), ' ');
  pr.appendChild(button('导入预设文件…', async () => {
    const path = await call('plugin:dialog|open', { title: '导入预设', filters: [{ name: '预设', extensions: ['qzprompt', 'json'] }] }, pr.msg);
    if (!path) return;
    const preset = await call('read_preset_file', { path }, pr.msg);
    if (!preset) return;
    // A preset is kept under its name: an import of a name already kept replaces that preset's
    // instructions, which the translator is asked about first.
    const kept = list.find((p) => p.name.trim() === preset.name);
    const differs = kept && (kept.translateInstructions !== preset.translateInstructions || kept.reviewInstructions !== preset.reviewInstructions);
    if (differs && !confirm(`已有同名预设“${preset.name}”,要求与导入的不同。用导入的内容替换它吗?`)) {
      return showMessage(pr.msg, `未导入:预设“${preset.name}”保持原样。需要两者都保留时,请先把现有的预设重命名,再导入。`, 'info');
    }
    if ((await call('save_preset', { preset }, pr.msg)) === undefined) return;
    const replaced = differs ? ',替换了原有的同名预设' : '';
    await renderLibraries(page, { on: 'presets', text: `已从 ${fileName(path)} 导入预设“${preset.name}”${replaced}。点“应用”即可让翻译和审校使用它的要求。` });
  }));
}

// ---------------------------------------------------------------------------------------------
// Translation memory

async function renderMemory(page, done) {
  const still = drawing(page);
  clear(page);
  const c = card('翻译记忆库');
  page.appendChild(c);
  const sources = sourcesCard(page);
  page.appendChild(sources);
  if (done) showMessage(sources.msg, done, 'ok');
  const list = el('div');
  const notesBox = el('div');
  c.append(list, notesBox);
  let relists = 0;
  // Listed again after a delete, a clear or a rebuild made on this page: the counts shown are
  // the memory's, not those of when the page was drawn.
  const relist = async () => {
    const turn = ++relists;
    const stats = await listed(c, 'tm_stats');
    if (!still()) return;
    const pairs = await listed(c, 'tm_language_pairs');
    if (!still()) return;
    clear(list);
    // A memory that could not be read is not an empty one: its failure, said above, stands alone.
    if (!pairs) return;
    if (stats) list.appendChild(el('p', { text: `共 ${stats.count} 条` }));
    list.appendChild(table(['语言对', '条目', '来源文件', ''], pairs.map((p) => el('tr', {},
      el('td', { text: `${p.sourceLang} → ${p.targetLang}` }), el('td', { text: String(p.pairCount) }),
      el('td', { text: String(p.registeredSources) }),
      el('td', {}, button('查看', () => renderPair(page, p, relist)), ' ',
        button('挖掘术语…', () => openMemoryMining({ sourceLang: p.sourceLang, targetLang: p.targetLang })), ' ',
        button('重建…', async () => { if (await rebuild(c, p)) relist(); }), ' ',
        button('清空…', () => clearPair(c, p, relist)))))));
    if (!pairs.length) list.appendChild(el('p', { class: 'empty', text: '记忆库为空。' }));
    // A registered source without pairs is said: after a rebuild cut short the counts alone
    // would not tell that the memory is the one from before it. Said under the list, which does
    // not wait for it (a pair's linked sources are counted over every link of its pairs, most of
    // a second at a million), and only by the latest listing, so that no two add their notes.
    const notes = [];
    for (const p of pairs) {
      const overview = await listed(c, 'tm_overview', { sourceLang: p.sourceLang, targetLang: p.targetLang });
      if (!still() || turn !== relists) return;
      const note = unlinkedSourcesText(p, overview);
      if (note) notes.push(el('p', { class: 'msg info tm-unlinked', text: note }));
    }
    clear(notesBox);
    notesBox.append(...notes);
  };
  await relist();
}

// The memory's texts are stored as the document's markup: shown as the workbench shows it (tags
// as chips, entities as the characters they stand for).
function markupCell(markup) {
  return renderTokens(el('td'), tokenize(markup || ''));
}

// The memory list's orders, as the list command names them, and its page size.
const MEMORY_SORTS = [['lastSeenSeq', '最近出现'], ['createdSeq', '加入先后'], ['len', '原文长度'], ['useCount', '使用次数']];
const MEMORY_PAGE = 100;

async function renderPair(page, p, relist) {
  // One pair's card at a time: viewing another replaces it.
  for (const old of page.querySelectorAll('.pair-card')) old.remove();
  const c = card(`${p.sourceLang} → ${p.targetLang}`);
  c.classList.add('pair-card');
  page.appendChild(c);
  const q = el('input', { type: 'search', placeholder: '搜索原文或译文' });
  // The list is read a page at a time, in the order chosen: a memory of more pairs than a page
  // holds is read to its last pair by the pages.
  const sortBy = el('select', { class: 'tm-sort' }, MEMORY_SORTS.map(([v, n]) => el('option', { value: v, text: n })));
  const sortDir = el('select', { class: 'tm-sort-dir' }, el('option', { value: 'desc', text: '降序' }), el('option', { value: 'asc', text: '升序' }));
  let offset = 0;
  const rows = el('div', { class: 'tm-rows' });
  const files = el('div');
  // The answers drawn: an answer still drawing its rows stops once a later one is drawn.
  let answers = 0;
  // A source is told by its file's name; the whole path, long in most folders, is its tooltip.
  const pairRow = (it) => el('tr', {},
    markupCell(it.srcRaw), markupCell(it.tgt), el('td', { class: 'tm-file', text: fileName(it.sourceFile), title: it.sourceFile || '' }),
    el('td', { text: String(it.useCount) }),
    el('td', {}, button('删除', async () => {
      if ((await call('tm_delete_pair', { sourceLang: p.sourceLang, targetLang: p.targetLang, id: it.id }, c.msg)) === undefined) return;
      load();
      loadFiles();
      relist();
    })));
  // A search answered after a newer one was asked is dropped: the rows are the newest search's.
  // The rows are drawn a slice at a time (a page of them at once held the page's thread for two
  // or three frames, most of it their table's layout), from the next frame on; the answer drawn
  // before stays whole until then. `data-drawn` says that every row of the latest answer is in.
  const load = async () => {
    const ticket = requests.begin('memory-search');
    const args = { sourceLang: p.sourceLang, targetLang: p.targetLang, query: q.value || null, sourceFile: null,
      limit: MEMORY_PAGE, offset, sortBy: sortBy.value, sortDir: sortDir.value };
    // What the card says is of the latest search.
    clearMessage(c.msg);
    // A search text past the memory's limit is refused here, in words, with no rows: the rows of
    // the search before would pass for its hits, and none for "no hit".
    if (memorySearchTooLong(args.query)) {
      ++answers;
      clear(rows);
      rows.style.minHeight = '';
      showMessage(c.msg, TM_SEARCH_TOO_LONG, 'error');
      rows.dataset.drawn = 'true';
      return;
    }
    let res = await listed(c, 'tm_list_pairs', args);
    if (!requests.wanted('memory-search', ticket)) return;
    // A delete that emptied the last page shows the page before it.
    const back = res ? memoryPageOffset(offset, res.total, MEMORY_PAGE) : offset;
    if (res && back !== offset) {
      offset = back;
      res = await listed(c, 'tm_list_pairs', { ...args, offset });
      if (!requests.wanted('memory-search', ticket)) return;
    }
    const answer = ++answers;
    const latest = () => answer === answers;
    delete rows.dataset.drawn;
    await nextFrame();
    if (!latest()) return;
    // The box keeps the height of the rows before until its own are all in: a page whose height
    // changed at each slice made the window's paint after each some four milliseconds longer.
    const before = rows.offsetHeight;
    rows.style.minHeight = before ? `${before}px` : '';
    clear(rows);
    if (!res) {
      rows.style.minHeight = '';
      rows.dataset.drawn = 'true';
      return;
    }
    const turn = (to) => () => { offset = to; load(); };
    rows.appendChild(el('p', { class: 'tm-page' }, memoryPageText(res.total, offset, res.items.length), ' ',
      el('button', { type: 'button', class: 'tm-prev', text: '上一页', disabled: offset === 0, onclick: turn(Math.max(0, offset - MEMORY_PAGE)) }), ' ',
      el('button', { type: 'button', class: 'tm-next', text: '下一页', disabled: offset + res.items.length >= res.total, onclick: turn(offset + MEMORY_PAGE) })));
    const list = rows.appendChild(table(['原文', '译文', '来源', '使用', ''], []));
    const body = list.lastChild;
    const items = res.items;
    if (await addRowsInSlices(items.length, { add: (i) => body.appendChild(pairRow(items[i])), layout: () => void body.offsetHeight, still: latest })) {
      rows.style.minHeight = '';
      rows.dataset.drawn = 'true';
    }
  };
  const fromStart = () => { offset = 0; load(); };
  const loadFiles = async () => {
    const sources = await listed(c, 'tm_source_files', { sourceLang: p.sourceLang, targetLang: p.targetLang });
    clear(files);
    if (!Array.isArray(sources)) return;
    files.appendChild(el('h3', { text: '来源文件' }));
    files.appendChild(table(['文件', '条目', ''], sources.map((s) => el('tr', {}, el('td', { text: s.sourceFile }), el('td', { text: String(s.count) }),
      el('td', {}, button('挖掘术语…', () => openMemoryMining({ sourceLang: p.sourceLang, targetLang: p.targetLang, sourceFile: s.sourceFile })), ' ',
        button('删除此来源的条目', async () => {
        if (!confirm(`删除来自 ${s.sourceFile} 的全部条目?`)) return;
        // The command counts the links to the file it removed, inside its own transaction: a pair
        // another source also gave loses its link to the file and stays.
        const links = await call('tm_delete_by_source', { sourceLang: p.sourceLang, targetLang: p.targetLang, sourceFile: s.sourceFile }, c.msg);
        if (links === undefined) return;
        // Said on the page drawn again, so that what went stands beside the new counts.
        renderMemory(page, deletedSourceText(s.sourceFile, p, links));
      }))))));
  };
  q.addEventListener('change', fromStart);
  sortBy.addEventListener('change', fromStart);
  sortDir.addEventListener('change', fromStart);
  c.append(el('div', { class: 'bar' }, q, ' 排序 ', sortBy, ' ', sortDir), rows, files);
  // The rows do not wait for the source files' counts, which read every link of the pair's
  // pairs (most of a second at a million pairs); each has its own place in the card.
  load();
  await loadFiles();
}

// Whether the memory would refuse `query` as its search text: its UTF-8 bytes, without the white
// space at its ends (which the memory trims), past TM_SEARCH_MAX_BYTES.
export function memorySearchTooLong(query) {
  const t = String(query ?? '').replace(/^\p{White_Space}+|\p{White_Space}+$/gu, '');
  // A UTF-16 unit is at most three bytes of UTF-8: a text of few units is short without its bytes.
  if (t.length * 3 <= TM_SEARCH_MAX_BYTES) return false;
  return new TextEncoder().encode(t).length > TM_SEARCH_MAX_BYTES;
}

// The memory page tells of its last step only: a card's word of a step before (a source's pairs
// deleted, a rebuild, a registration refused) goes once another card tells of a newer one.
function othersQuiet(c) {
  for (const other of c.parentNode ? c.parentNode.querySelectorAll('.card') : []) {
    if (other !== c && other.msg) clearMessage(other.msg);
  }
}
function sayAlone(c, text, kind) {
  othersQuiet(c);
  showMessage(c.msg, text, kind);
}

// What deleting a source file's pairs did: `links` the links to the file removed.
export function deletedSourceText(file, p, links) {
  return `已去掉 ${p.sourceLang} → ${p.targetLang} 记忆与 ${file} 的 ${links} 条关联:只来自此文件的条目已一并删除,别的来源也有的条目保留。`;
}

// The one turn of each language pair's memory: a rebuild, a clear, or a source's registration
// with its rebuild, from whichever card it is asked (see oneAtATime). A second one while the first
// runs would find the first's check stale, or ask its question again.
const pairTurns = new Map();
function pairTurn(p) {
  const key = `${p.sourceLang}\u0000${p.targetLang}`;
  if (!pairTurns.has(key)) pairTurns.set(key, { dataset: {} });
  return pairTurns.get(key);
}

function clearPair(c, p, relist) {
  return oneAtATime(pairTurn(p), () => clearAsked(c, p, relist));
}

async function clearAsked(c, p, relist) {
  const preview = await call('tm_clear_preview', { sourceLang: p.sourceLang, targetLang: p.targetLang }, c.msg);
  if (!preview || !confirm(`将删除 ${preview.count} 条 ${p.sourceLang} → ${p.targetLang} 记忆,确定?`)) return;
  const r = await call('tm_clear_confirm', { token: preview.token }, c.msg);
  if (r === undefined) return;
  // The cleared pair's rows are gone: its card would still offer them.
  for (const old of c.parentNode ? c.parentNode.querySelectorAll('.pair-card') : []) {
    if (old.querySelector('h2').textContent === `${p.sourceLang} → ${p.targetLang}`) old.remove();
  }
  // Said once the counts are listed again, so that "cleared" never stands beside the old count.
  await relist();
  sayAlone(c, '已清空。', 'ok');
}

// A language pair's count of pairs, or undefined when it cannot be read: the counts a rebuild
// gives are still true then; only the comparison goes unsaid.
async function memoryPairCount(p) {
  try {
    return (await invoke('tm_overview', { sourceLang: p.sourceLang, targetLang: p.targetLang })).pairCount;
  } catch {
    return undefined;
  }
}

function rebuild(c, p) {
  return oneAtATime(pairTurn(p), () => rebuildAsked(c, p));
}

async function rebuildAsked(c, p) {
  const preview = await call('tm_rebuild_preview', { sourceLang: p.sourceLang, targetLang: p.targetLang }, c.msg);
  if (!preview) return;
  const pairCount = () => memoryPairCount(p);
  if (!confirm(rebuildQuestion(preview, await pairCount()))) return false;
  // Said while it runs, for a large memory takes minutes; the card's buttons wait for it, so that
  // no second rebuild or clear is asked of the pair meanwhile.
  const held = [...c.querySelectorAll('button')].filter((b) => !b.disabled);
  for (const b of held) b.disabled = true;
  sayAlone(c, rebuildingText(p, preview), 'info');
  let r;
  try {
    r = await invoke('tm_rebuild_confirm', { token: preview.token });
  } catch (err) {
    othersQuiet(c);
    showError(c.msg, '重建失败:', err, 'tm_rebuild_confirm');
    return false;
  } finally {
    for (const b of held) b.disabled = false;
  }
  if (!r) return false;
  const skipped = (r.skippedFiles || []).map((f) => `${f.path}:${sourceProblemText(f.reason)}`).join('\n');
  const stored = await pairCount();
  sayAlone(c, rebuildResultText(r, stored) + (skipped ? '\n未能读取:\n' + skipped : ''), skipped ? 'error' : 'ok');
  return true;
}

// ---------------------------------------------------------------------------------------------
// Engines and keys

const PROVIDERS = [['anthropic', 'Anthropic'], ['deepseek', 'DeepSeek']];

// Where a configured key is kept: the desktop keyring only when the store really is one.
function keyPlace(status) {
  if (status.source !== 'keyring') return '环境变量';
  return status.store === 'secret-service' ? '系统密钥库' : '本机仅本人可读的文件';
}

let channelCache = null;
export async function releaseChannel() {
  if (channelCache === null) {
    try {
      channelCache = await invoke('release_channel');
    } catch {
      channelCache = 'cloud-only-beta';
    }
  }
  return channelCache;
}

// The longest own key taken in. The services' keys are about a hundred characters; the key
// travels in a request header, and a far longer one is a paste gone wrong that the service
// refuses only later, as a header too large (431).
export const OWN_KEY_MAX_CHARS = 1024;

// Why a key (trimmed as the page saves it) cannot be sent in a request header, in words: a key
// is printable ASCII with no space inside; '' when it can.
export function ownKeyProblem(key) {
  const text = String(key);
  if (/[\r\n]/.test(text)) return '密钥中有换行。请只复制密钥那一行后重新粘贴。';
  if (/[ \t\u3000\u00a0]/.test(text)) return '密钥中间有空格。请检查复制的内容(密钥不含空格)后重新粘贴。';
  if (/[^\x21-\x7e]/.test(text)) return '密钥中有英文字母、数字和常用符号以外的字符(例如中文或全角字符),请求无法携带。请从服务的控制台重新复制密钥。';
  if (text.length > OWN_KEY_MAX_CHARS) return `密钥过长(${text.length} 个字符,最多 ${OWN_KEY_MAX_CHARS} 个),可能粘贴了多余的内容。请只粘贴密钥本身。`;
  return '';
}

async function renderEngines(page) {
  const still = drawing(page);
  clear(page);
  const u = await ui();
  if (!still()) return;
  const e = u.engine || {};
  const c = card('翻译与审校引擎');
  c.msg.id = 'engine-msg';
  // Drawn before any change was asked for: what the settings are now, not a change refused.
  if (settingsUnreadable) showMessage(c.msg, SETTINGS_UNREADABLE_AT_START, 'error');
  const kind = el('select', { id: 'engine-kind' }, el('option', { value: '', text: '(未选择)' }), el('option', { value: 'api', text: '自有密钥(模型服务 API)' }),
    el('option', { value: 'cloud', text: '云服务' }), el('option', { value: 'acp', text: '本地智能体(ACP)' }));
  kind.value = e.kind || '';
  // Engines the release channel refuses are shown as unavailable, with the reason, before any job.
  const channel = await releaseChannel();
  if (!still()) return;
  const gate = el('p', { class: 'gate', id: 'engine-gate', hidden: true });
  for (const o of kind.options) {
    const why = o.value && engineGate(channel, o.value);
    if (why) {
      o.disabled = true;
      o.textContent += `(不可用:${why})`;
    }
  }
  const showGate = () => {
    const why = kind.value && engineGate(channel, kind.value);
    gate.hidden = !why;
    gate.textContent = why ? `当前渠道(${channelLabel(channel)})不可用此引擎:${why}` : '';
  };
  kind.addEventListener('change', showGate);
  showGate();
  const provider = el('select', {}, PROVIDERS.map(([v, n]) => el('option', { value: v, text: n })));
  provider.value = e.provider || 'anthropic';
  const model = el('input', { id: 'engine-model', value: e.model || '', placeholder: '模型名(留空用该服务的默认模型)', list: 'engine-models' });
  // The models the saved key of the chosen service reaches, offered as choices of the field.
  const models = el('datalist', { id: 'engine-models' });
  const listModels = el('button', { type: 'button', id: 'engine-list-models', text: '列出可用模型', onclick: async () => {
    const name = provider.options[provider.selectedIndex].textContent;
    const ids = await call('provider_list_models', { provider: provider.value }, c.msg);
    if (ids === undefined) return;
    clear(models);
    for (const id of ids) models.appendChild(el('option', { value: id }));
    showMessage(c.msg, ids.length ? `${name} 的密钥可用 ${ids.length} 个模型:${ids.join('、')}。可在“模型”中选择。` : `${name} 没有列出可用的模型。`, ids.length ? 'ok' : 'info');
  } });
  // Text fields, not number ones: a number field hands the page '' for "abc" or " 7 ", which then
  // saved as the default without a word.
  const maxTokens = el('input', { id: 'engine-max-tokens', inputmode: 'numeric', value: String(e.maxTokens || 4096) });
  const command = el('input', { id: 'engine-command', value: e.command || '', placeholder: '命令' });
  const args = el('input', { id: 'engine-args', value: e.args || '', placeholder: '参数(以空格分隔)' });
  const batch = el('input', { id: 'engine-batch', inputmode: 'numeric', value: String(u.batchSize || 10) });
  const ti = el('textarea', { rows: '3', id: 'engine-translate-instructions' });
  ti.value = u.translateInstructions || '';
  const ri = el('textarea', { rows: '3', id: 'engine-review-instructions' });
  ri.value = u.reviewInstructions || '';
  const rules = el('textarea', { rows: '3', id: 'engine-rules' });
  rules.value = u.rulesText || '';
  // On unless turned off: a translation quotes the file's confirmed translations to the model.
  const style = el('input', { type: 'checkbox', id: 'engine-style', checked: u.styleEnabled !== false });
  c.appendChild(el('div', { class: 'form' },
    el('label', { text: '引擎' }), kind, el('label', { text: '模型服务' }), provider, el('label', { text: '模型' }), el('div', { class: 'field-with-button' }, model, listModels, models),
    el('label', { text: '最大输出' }), maxTokens, el('label', { text: '本地命令' }), command, el('label', { text: '命令参数' }), args,
    el('label', { text: '每批句段' }), batch, el('label', { text: '翻译要求' }), ti, el('label', { text: '审校要求' }), ri,
    el('label', { text: '附加规则' }), rules,
    el('label', { text: '风格参考' }), el('label', { class: 'check' }, style, ' 翻译时附上本文件已确认的译文,供模型参照术语与风格')));
  c.appendChild(gate);
  c.appendChild(el('button', { type: 'button', id: 'engine-save', text: '保存', onclick: async () => {
    const why = kind.value && engineGate(channel, kind.value);
    if (why) return showMessage(c.msg, `未保存:此引擎在当前渠道不可用(${why})。`, 'error');
    const counts = engineCounts(maxTokens.value, batch.value);
    if (counts.refusal) return showMessage(c.msg, counts.refusal, 'error');
    const { tokens, size } = counts;
    maxTokens.value = String(tokens);
    batch.value = String(size);
    // A local agent is started by its command: without one, every job would fail to start it.
    if (kind.value === 'acp' && !command.value.trim()) return showMessage(c.msg, '未保存:本地智能体需要填写“本地命令”(智能体程序的路径或命令名)。', 'error');
    u.engine = { kind: kind.value, provider: provider.value, model: model.value.trim(), maxTokens: tokens,
      command: command.value.trim(), args: args.value };
    u.batchSize = size;
    // Texts changed here are no longer the applied prompt library's.
    if (ti.value !== (u.translateInstructions || '') || ri.value !== (u.reviewInstructions || '') || rules.value !== (u.rulesText || '')) delete u.promptlib;
    u.translateInstructions = ti.value;
    u.reviewInstructions = ri.value;
    u.rulesText = rules.value;
    u.styleEnabled = style.checked;
    if (await saveSettings(await settings(), c.msg)) {
      showMessage(c.msg, '已保存。', 'ok');
      if (kind.value === 'acp') warmAgent(engineDescriptor(await settings()), warm);
      else clearMessage(warm);
    }
  } }));
  const warm = el('p', { class: 'msg', id: 'engine-warm', hidden: true });
  c.appendChild(warm);
  page.appendChild(c);

  const k = card('自有密钥');
  page.appendChild(k);
  // A channel that runs no own-key engine uses no own key: none is taken in, in the words the
  // engine's choice gives; one stored before can still be removed.
  const keyGate = engineGate(channel, 'api');
  if (keyGate) k.appendChild(el('p', { class: 'gate', id: 'key-gate', text: `当前渠道(${channelLabel(channel)})不可用自有密钥:${keyGate}。已保存的密钥仍可删除。` }));
  for (const [id, name] of PROVIDERS) {
    const status = el('span', { class: 'key-status' });
    const input = el('input', { type: 'password', autocomplete: 'off', placeholder: keyGate ? `不可用:${keyGate}` : '粘贴新密钥', disabled: !!keyGate });
    // A saved key is removed by storing a blank one; a key read from the environment is not the
    // program's to remove, so the button is offered only for the stored one.
    const remove = button('删除密钥', async () => {
      if (!confirm(`删除已保存的 ${name} 密钥?删除后用此服务翻译和审校前需重新保存密钥。`)) return;
      if ((await call('byok_set', { provider: id, key: '' }, k.msg)) !== undefined) showMessage(k.msg, `${name} 密钥已删除。`, 'ok');
      show();
    });
    remove.hidden = true;
    // A single-line field drops the line breaks of a paste: two keys pasted with the line between
    // them were saved as one key joined, which the service then refused. The paste is read as it
    // came (trimmed, as a save trims it) and refused in the words a save would use.
    input.addEventListener('paste', (ev) => {
      const pasted = ev.clipboardData ? ev.clipboardData.getData('text') : '';
      const problem = pasted.trim() && ownKeyProblem(pasted.trim());
      if (!problem) return;
      ev.preventDefault();
      showMessage(k.msg, `未粘贴 ${name} 密钥:${problem}`, 'error');
    });
    const show = async () => {
      try {
        const s = await invoke('byok_status', { provider: id });
        status.textContent = s.configured
          ? `已配置(${keyPlace(s)}${s.suffix ? ',末四位 …' + s.suffix : ''})` : '未配置';
        remove.hidden = !(s.configured && s.source === 'keyring');
      } catch (err) { status.textContent = '状态不可用:' + errorText(err); }
    };
    k.appendChild(el('div', { class: 'form', dataset: { provider: id } }, el('label', { text: name }), el('div', {}, status, ' ', input, ' ',
      Object.assign(button('保存密钥', async () => {
        const key = input.value.trim();
        input.value = ''; // the key never stays in the page
        if (keyGate) return showMessage(k.msg, `未保存:当前渠道不可用自有密钥(${keyGate})。`, 'error');
        if (!key) return showMessage(k.msg, `未保存:请先在 ${name} 一栏粘贴密钥。要删除已保存的密钥,请点“删除密钥”。`, 'error');
        const problem = ownKeyProblem(key);
        if (problem) return showMessage(k.msg, `未保存 ${name} 密钥:${problem}`, 'error');
        if ((await call('byok_set', { provider: id, key }, k.msg)) !== undefined) showMessage(k.msg, `${name} 密钥已保存。`, 'ok');
        show();
      }), { disabled: !!keyGate, title: keyGate ? `不可用:${keyGate}` : '' }), ' ', remove)));
    show();
  }
}

// ---------------------------------------------------------------------------------------------
// Run log

async function renderLogs(page) {
  const still = drawing(page);
  clear(page);
  const c = card('运行日志');
  page.appendChild(c);
  const stats = await listed(c, 'run_log_stats');
  if (!still()) return;
  const STAT_NAMES = { count: '条数', total: '条数', bytes: '大小(字节)', sizeBytes: '大小(字节)', writeFailures: '写入失败次数', oldestTs: '最早', newestTs: '最新' };
  // Figures as figures; anything nested is left to the details, not printed as JSON.
  if (stats) c.appendChild(el('p', { text: Object.entries(stats).filter(([, v]) => v === null || typeof v !== 'object')
    .map(([k, v]) => `${STAT_NAMES[k] || k}:${/Ts$/.test(k) && v ? new Date(v).toLocaleString('zh-CN') : v ?? '—'}`).join(' · ') }));
  // A line the file did not take is still listed for this session only: said in words, with what
  // to look at, rather than left as a figure among the counts.
  if (stats && stats.writeFailures > 0) c.appendChild(el('p', { class: 'msg error', id: 'log-write-failures', text: runLogWriteFailureText(stats.writeFailures) }));
  const detail = el('pre', { class: 'detail', hidden: true });
  const logs = (await listed(c, 'get_run_logs')) || [];
  if (!still()) return;
  c.appendChild(el('div', {}, button('导出(脱敏)…', () => exportLogs(c, null)), ' ',
    button('清空日志', async () => {
      if (confirm('清空全部运行日志?全部记录会从本机删除,无法恢复;需要保留的请先导出。') && (await call('clear_run_logs', {}, c.msg)) !== undefined) renderLogs(page);
    })));
  // The list comes newest first; the filter hides rows, the list itself is read once. A step of a
  // conversation has no duration of its own (it is recorded as 0), so none is shown for it.
  const kinds = [...new Set(logs.map((l) => l.kind))];
  const kindSel = el('select', { id: 'log-kind' }, el('option', { value: '', text: '全部类型' }),
    kinds.map((k) => el('option', { value: k, text: logKindLabel(k) })));
  const failedSel = el('select', { id: 'log-result' }, el('option', { value: '', text: '全部结果' }), el('option', { value: 'failed', text: '仅失败或未通过' }));
  const search = el('input', { id: 'log-search', type: 'search', placeholder: '搜索说明、提示词开头或句段' });
  const shown = el('span', { id: 'log-shown' });
  const rows = logs.map((l) => el('tr', {},
    el('td', { text: new Date(l.ts).toLocaleString('zh-CN') }), el('td', { text: logKindLabel(l.kind), title: l.kind }), el('td', { text: logLabelText(l), title: l.label }),
    el('td', { class: 'duration', text: l.kind === 'agent' ? '—' : `${l.durationMs} ms` }), el('td', { class: l.ok ? '' : 'sev-error', text: logResultText(l), title: l.error || '' }),
    el('td', {}, button('详情', async () => {
      const d = await call('get_run_log_detail', { id: l.id }, c.msg);
      if (d === undefined) return;
      // A row drawn before the log was cleared (or the record dropped) names nothing any more.
      if (d === null) {
        detail.hidden = true;
        return showMessage(c.msg, GONE_RECORD_TEXT, 'error');
      }
      detail.textContent = JSON.stringify(d, null, 2);
      detail.hidden = false;
    }), ' ', button('导出', () => exportLogs(c, l.runId)))));
  const applyFilter = () => {
    const f = { kind: kindSel.value, failedOnly: failedSel.value === 'failed', text: search.value };
    let n = 0;
    logs.forEach((l, i) => { rows[i].hidden = !runLogMatches(l, f); if (!rows[i].hidden) n++; });
    shown.textContent = `显示 ${n} / ${logs.length} 条`;
  };
  for (const x of [kindSel, failedSel]) x.addEventListener('change', applyFilter);
  search.addEventListener('input', applyFilter);
  if (logs.length) c.appendChild(el('div', { class: 'bar' }, kindSel, ' ', failedSel, ' ', search, ' ', shown));
  c.appendChild(table(['时间', '类型', '说明', '耗时', '结果', ''], rows));
  applyFilter();
  if (!logs.length) c.appendChild(el('p', { class: 'empty', text: '没有记录。' }));
  c.appendChild(detail);
}

// A row drawn before the log was cleared: its record is no longer there to show or export.
const GONE_RECORD_TEXT = '这条记录已不在运行日志中(日志可能已被清空),无法查看。请重新打开“运行日志”页查看现有的记录。';
const GONE_RUN_TEXT = '这条记录已不在运行日志中(日志可能已被清空),未导出。请重新打开“运行日志”页查看现有的记录。';

// The export is one JSON array of the entries (of one run, or of all), so it is offered as a
// .json file; an export that selects no entry writes no file.
async function exportLogs(c, runId) {
  const r = await call('export_run_logs', { runId, redacted: true }, c.msg);
  if (r === undefined) return;
  const text = typeof r === 'string' ? r : JSON.stringify(r, null, 2);
  // The store answers with nothing when it could not be asked.
  if (!text.trim()) return showMessage(c.msg, '运行日志暂时无法读取,未导出。请稍后再试。', 'error');
  if (/^\s*\[\s*\]\s*$/.test(text)) {
    return showMessage(c.msg, runId === null ? '运行日志中没有记录,未导出。' : GONE_RUN_TEXT, 'error');
  }
  const path = await call('plugin:dialog|save', { title: '导出运行日志', defaultPath: 'run-logs.json', filters: [{ name: 'JSON', extensions: ['json'] }] }, c.msg);
  if (!path) return;
  const kept = textTargetProblem(path, '运行日志');
  if (kept) return showMessage(c.msg, kept, 'error');
  try {
    await invoke('write_text_file', { path, content: text });
  } catch (err) {
    // A place the program keeps for itself is refused in the words of every save there.
    const raw = errorText(err);
    const place = hostPathText(raw, { saving: true });
    return place ? showMessage(c.msg, place, 'error', { detail: raw }) : showError(c.msg, '', err, 'write_text_file');
  }
  showMessage(c.msg, '已导出到 ' + path, 'ok');
}

// ---------------------------------------------------------------------------------------------
// Editing termbases and rule libraries

// A library whose file cannot be read is listed with the reason (it can still be deleted).
function listedName(lib) {
  return lib.error ? `${lib.name}(无法读取:${lib.error})` : lib.name;
}

function withEdit(row, onEdit) {
  row.lastChild.appendChild(document.createTextNode(' '));
  row.lastChild.appendChild(button('编辑', onEdit));
  return row;
}

// `what` names the library ("术语库"), and `where` is where a refusal is said.
function createForm(label, what, where, create, extras = []) {
  const name = el('input', { placeholder: '名称', class: 'create-name' });
  const form = el('div', { class: 'create' }, name, ...extras, ' ', el('button', { type: 'button', class: 'create-button', text: label, onclick: async () => {
    const n = name.value.trim();
    // The focus alone moved without a word: the click seemed to do nothing.
    if (!n) {
      showMessage(where, `未新建:${what}需要名称。请在“${label}”旁的名称框中填写后再点。`, 'error');
      return name.focus();
    }
    // A double click made two libraries of the one name: terms went into one, the other was chosen.
    await oneAtATime(form, () => create(n));
  } }));
  return form;
}

// Library ids are [A-Za-z0-9_-]{1,64}; the name the translator gives is kept in the library.
export function newLibraryId(prefix) {
  return `${prefix}-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
}

function openModel() {
  return (workbench && workbench.doc) || null;
}

function documentLanguages() {
  return workbench ? workbench.languages() : { source: '', target: '' };
}

// The words for a pattern that does not compile or that the checks refuse (see the model's).
export function patternError(pattern) {
  return compilePatternError(invoke, pattern);
}

// The first of `patterns` ([what the translator calls it, pattern]) that the checks could not use,
// as the translator is told it (which rule, what is wrong, that nothing was saved; `store` names
// the library), or '' when every one compiles. A library saved with such a rule would only say so
// at the next check, as an error of the rule.
async function patternProblem(store, patterns) {
  for (const [name, pattern] of patterns) {
    const why = await patternError(pattern);
    if (why) return `${store}未保存:${name}:${why}`;
  }
  return '';
}

// A rule library's patterns, numbered as the editor's rows are, the blank ones (which a save
// leaves out) among them. The claims pattern is not among them: the section line of every check
// says what becomes of one that does not compile.
function libraryPatternProblem(lib) {
  const patterns = [];
  lib.forbidden.forEach((row, n) => {
    const f = clean(row, FORBIDDEN_FIELDS);
    if (f.term.trim() && f.isRegex && !f.builtinId) patterns.push([`禁用词第 ${n + 1} 条“${f.term}”`, f.term]);
  });
  lib.requiredPatterns.forEach((row, n) => {
    const r = clean(row, REQUIRED_FIELDS);
    if (!r.whenSource.trim()) return;
    const name = `必含规则第 ${n + 1} 条“${r.label.trim() ? r.label : r.whenSource}”`;
    if (r.whenSourceIsRegex) patterns.push([`${name}的原文正则`, r.whenSource]);
    if (r.requireTargetIsRegex) patterns.push([`${name}的译文正则`, r.requireTarget]);
  });
  return patternProblem('规则库', patterns);
}

// Why a termbase may not be saved as its editor holds it: the rows, numbered as the editor's are,
// that have a source but no target or a target but no source ('' when none has). A save would
// keep the one as a term that every check demands nothing of, and drop the other unsaid.
export function halfTermsProblem(terms) {
  const half = [];
  terms.forEach((t, n) => {
    const source = String(t.source ?? '').trim();
    const target = String(t.target ?? '').trim();
    if (source && !target) half.push(`第 ${n + 1} 条“${source}”没有译文`);
    else if (!source && target) half.push(`第 ${n + 1} 条(译文“${target}”)没有原文`);
  });
  if (!half.length) return '';
  const named = half.length > 5 ? `${half.slice(0, 5).join(';')};另有 ${half.length - 5} 条` : half.join(';');
  return `术语库未保存:${named}。请补上,或删除这些行后再保存(原文和译文都为空的行保存时略去)。`;
}

// A termbase's source patterns, numbered as the editor's rows are (blank rows among them).
export function termbasePatternProblem(terms) {
  const patterns = [];
  terms.forEach((row, n) => {
    const t = clean(row, TERM_FIELDS);
    if (t.source.trim() && t.sourceIsRegex) patterns.push([`术语第 ${n + 1} 条“${t.source}”的原文正则`, t.source]);
  });
  return patternProblem('术语库', patterns);
}

// Runs one rule over the open document and shows the result (or the rule's error) in `where`.
async function previewRule(kind, rule, where) {
  const m = openModel();
  if (!m) return showMessage(where, '先在工作台打开一个文件才能预览规则。', 'info');
  const r = await call('preview_rule', { kind, rule, segs: workbench.previewSegments(), sourceLang: m.sourceLanguage || '',
    targetLang: m.targetLanguage || '', sectionMap: workbench.previewSectionMap() }, where);
  if (!r) return;
  if (r.error) {
    const said = ruleErrorText(r.error, (mid) => (m.index.has(mid) ? m.index.get(mid) + 1 : ''));
    return showMessage(where, said, 'error', { detail: said === r.error ? '' : r.error });
  }
  const sample = (r.sampleMids || []).map((mid) => '#' + ((m.index.get(mid) ?? -1) + 1)).join(' ');
  showMessage(where, `原文命中 ${r.sourceHits} · 违反 ${r.violations}` + (sample ? ` · 示例 ${sample}` : ''), r.violations ? 'error' : 'ok');
}

// An editable table of records: one input per field, a preview and a delete per row, an add below.
// `changed` is called once a row was added or deleted (the rows are drawn again then). Of the
// records `passes` lets through, a page is drawn at a time, and a button below appends the next:
// a termbase read from a memory holds a hundred thousand terms, whose rows drawn at once held the
// window for minutes, and drawn again at each page held it longer with every page. A row added
// here that `passes` lets through is drawn past the page as well, so that it can be filled in.
// `passes()` is asked once per drawing for the test of a record (a search read once, not once a
// record). The element's `redraw` draws the first page again (after the test changed), and its
// `shown` is how many records the last drawing's test let through.
function recordTable(records, fields, kind, makeBlank, changed = () => {}, passes = () => () => true) {
  const body = el('tbody');
  const more = el('button', { type: 'button', class: 'record-more', hidden: true });
  const added = new Set();
  let limit = LIST_PAGE;
  let pass = () => true;
  let resume = 0; // the index of the first record that passes past the pages drawn
  let left = 0; // records that pass, past the pages, not drawn
  let past = []; // rows added past the pages ({n, tr}, in record order), drawn below them
  const row = (rec, n) => {
    const result = el('p', { class: 'msg', hidden: true, dataset: { preview: 'result' } });
    const cells = fields.map(([key, , type]) => {
      const input = type === 'bool'
        ? el('input', { type: 'checkbox', checked: rec[key] === undefined ? boolDefault(key) : !!rec[key] })
        : el('input', { value: rec[key] === undefined ? '' : String(rec[key]) });
      input.dataset.field = key;
      input.addEventListener('change', () => {
        rec[key] = type === 'bool' ? input.checked : input.value;
        result.hidden = true;
      });
      return el('td', {}, input);
    });
    return el('tr', { dataset: { row: String(n) } }, cells,
      el('td', {}, button('预览', () => previewRule(kind, clean(rec, fields), result)), ' ',
        button('删除', () => { records.splice(n, 1); added.delete(rec); draw(); changed(); }), result));
  };
  const showMore = () => {
    more.hidden = !left;
    more.textContent = moreText(left);
  };
  const draw = () => {
    clear(body);
    pass = passes();
    holder.shown = 0;
    resume = records.length;
    left = 0;
    past = [];
    let drawn = 0;
    records.forEach((rec, n) => {
      if (!pass(rec)) return;
      holder.shown++;
      if (drawn < limit) {
        drawn++;
        body.appendChild(row(rec, n));
        return;
      }
      if (resume === records.length) resume = n;
      if (!added.has(rec)) {
        left++;
        return;
      }
      const tr = row(rec, n);
      past.push({ n, tr });
      body.appendChild(tr);
    });
    showMore();
  };
  // The next page goes between the rows drawn and the rows added past them, in record order;
  // the rows drawn stay as they are.
  more.addEventListener('click', () => {
    limit += LIST_PAGE;
    let drawn = 0;
    let n = resume;
    for (; n < records.length && drawn < LIST_PAGE; n++) {
      const rec = records[n];
      if (added.has(rec) || !pass(rec)) continue; // an added row is drawn already
      while (past.length && past[0].n < n) body.appendChild(past.shift().tr);
      body.appendChild(row(rec, n));
      drawn++;
    }
    while (n < records.length && (added.has(records[n]) || !pass(records[n]))) n++;
    resume = n;
    left = n < records.length ? Math.max(0, left - drawn) : 0;
    for (const p of past) body.appendChild(p.tr);
    past = past.filter((p) => p.n > resume);
    showMore();
  });
  const t = table([...fields.map(([, label]) => label), ''], []);
  t.replaceChild(body, t.querySelector('tbody'));
  const holder = el('div', {}, t, more, button('添加一条', () => {
    const rec = makeBlank();
    records.push(rec);
    added.add(rec);
    draw();
    changed();
  }));
  draw();
  holder.redraw = () => { limit = LIST_PAGE; draw(); };
  return holder;
}

// The two pattern flags of a required pattern are true when absent; every other flag is false.
function boolDefault(key) {
  return key === 'whenSourceIsRegex' || key === 'requireTargetIsRegex';
}

// A record as the commands read it: booleans as booleans, texts as texts.
function clean(rec, fields) {
  const out = { ...rec };
  for (const [key, , type] of fields) {
    if (type === 'bool') out[key] = out[key] === undefined ? boolDefault(key) : !!out[key];
    else out[key] = out[key] === undefined || out[key] === null ? '' : String(out[key]);
  }
  return out;
}

const TERM_FIELDS = [['source', '原文术语'], ['target', '译文'], ['note', '备注'], ['enforce', '强制', 'bool'], ['sourceIsRegex', '正则', 'bool']];
const FORBIDDEN_FIELDS = [['term', '禁用词'], ['note', '备注'], ['isRegex', '正则', 'bool'], ['scope', '范围']];
const REQUIRED_FIELDS = [['label', '名称'], ['whenSource', '原文包含'], ['requireTarget', '译文须含'], ['whenSourceIsRegex', '原文为正则', 'bool'],
  ['requireTargetIsRegex', '译文为正则', 'bool'], ['scope', '范围']];

function editorCard(page, title) {
  const old = page.querySelector('.lib-editor');
  if (old) old.remove();
  const c = card(title);
  c.classList.add('lib-editor');
  page.insertBefore(c, page.firstChild);
  c.scrollIntoView();
  return c;
}

async function editTermbase(page, id) {
  const c = editorCard(page, '编辑术语库');
  c.msg.id = 'termbase-msg';
  c.dataset.id = id;
  const asset = await listed(c, 'load_asset', { layer: 'lib', name: id, filePath: null });
  if (!asset) {
    if (!c.msg.hidden) return;
    return showMessage(c.msg, '术语库文件不存在或无法读取。', 'error');
  }
  asset.terms = (asset.terms || []).map((t) => ({ ...t }));
  const terms = asset.terms;
  const holder = el('div');
  // The termbase's language pair: seen and set here; only a document of the same pair uses it.
  const srcLang = el('input', { id: 'termbase-source', value: asset.sourceLang || '', placeholder: 'zh-CN', size: '10' });
  const tgtLang = el('input', { id: 'termbase-target', value: asset.targetLang || '', placeholder: 'en-US', size: '10' });
  const fit = el('span', { class: 'note' });
  const showFit = () => {
    asset.sourceLang = srcLang.value.trim();
    asset.targetLang = tgtLang.value.trim();
    const d = documentLanguages();
    fit.textContent = pairApplies(asset, d) === 'no' ? `与当前文件(${pairText(d.source, d.target)})不符,检查和翻译不使用此术语库。` : '';
  };
  srcLang.addEventListener('input', showFit);
  tgtLang.addEventListener('input', showFit);
  showFit();
  const count = el('p');
  const search = el('input', { type: 'search', id: 'termbase-search', placeholder: '搜索原文或译文' });
  // The search is read once a drawing; a row just added (still blank) stays in sight for the
  // translator to fill in.
  const passes = () => {
    const q = search.value.trim().toLowerCase();
    if (!q) return () => true;
    return (t) => (!(t.source || '').trim() && !(t.target || '').trim()) ||
      `${t.source || ''}\u0000${t.target || ''}\u0000${(t.forms || []).join(' ')}`.toLowerCase().includes(q);
  };
  // The count is the drawing's own: the terms are not walked again for it.
  const showCount = () => {
    const q = search.value.trim();
    count.textContent = q ? `${asset.name || id}:显示 ${rows.shown} / ${terms.length} 条术语` : `${asset.name || id}:${terms.length} 条术语`;
  };
  let rows = null;
  search.addEventListener('input', () => {
    if (rows) rows.redraw();
    showCount();
  });
  const redraw = () => {
    clear(holder);
    // Rows drawn again keep to the search, and the count follows them.
    rows = recordTable(terms, TERM_FIELDS, 'term', () => ({ source: '', target: '', forms: [], targetForms: [], note: '', enforce: false, scope: '', sourceIsRegex: false }),
      showCount, passes);
    holder.appendChild(rows);
    showCount();
  };
  redraw();
  const save = async () => {
    showFit();
    const half = halfTermsProblem(terms);
    if (half) {
      showMessage(c.msg, half, 'error');
      return false;
    }
    const bad = await termbasePatternProblem(terms);
    if (bad) {
      showMessage(c.msg, bad, 'error');
      return false;
    }
    asset.terms = terms.filter((t) => (t.source || '').trim()).map((t) => clean(t, TERM_FIELDS))
      .map((t) => ({ forms: [], targetForms: [], scope: '', ...t }));
    await nextTask(); // the termbase's text for the save is made in a task of its own
    if ((await call('save_asset', { layer: 'lib', name: id, filePath: null, asset }, c.msg)) === undefined) return false;
    resetAssets();
    // The list above follows: its count and pair are the saved ones.
    const row = page.querySelector(`tr[data-lib="${id}"]`);
    if (row) {
      row.querySelector('td.count').textContent = String(asset.terms.length);
      row.children[2].textContent = pairText(asset.sourceLang, asset.targetLang);
    }
    // The blank rows the save left out leave the editor too: its count is then the saved one.
    if (asset.terms.length !== terms.length) {
      const kept = terms.filter((t) => (t.source || '').trim());
      terms.splice(0, terms.length, ...kept);
      redraw();
    } else {
      showCount();
    }
    showMessage(c.msg, `已保存 ${asset.terms.length} 条术语。`, 'ok');
    return true;
  };
  // A termbase without a language pair takes the one its import read (the sides it leaves open).
  const imported = async (pair) => {
    if (pair && !srcLang.value.trim()) srcLang.value = pair.sourceLang || '';
    if (pair && !tgtLang.value.trim()) tgtLang.value = pair.targetLang || '';
    redraw();
    return save();
  };
  const importMsg = el('p', { class: 'msg import-msg', id: 'import-msg', hidden: true });
  c.append(el('div', { class: 'bar' }, '语言对 ', srcLang, ' → ', tgtLang, ' ', fit), el('div', { class: 'bar' }, search), count, holder,
    el('div', { class: 'bar' }, button('保存术语库', save), ' ',
      el('button', { type: 'button', id: 'import-sheet', text: '从表格导入…', onclick: () => { showFit(); importSheet(asset, terms, importMsg, imported); } }), ' ',
      el('button', { type: 'button', id: 'import-tmx', text: '从 TMX 导入…', onclick: () => { showFit(); importTmx(asset, terms, importMsg, imported); } })), importMsg);
}

// An import whose terms reached the editor while the termbase's save failed (its message stands
// above): the terms are not kept until a save goes through.
function unsavedImportText(added) {
  return `已读到 ${added} 条新术语并列在上方,但术语库未能保存(原因见上方的消息),这些术语尚未存入术语库。请处理后点“保存术语库”。`;
}

// `incoming` terms added to `terms` in place: {added, conflicts}. A pair already there is not
// added again. With `oneTarget` (a glossary's import), a term whose source the termbase already
// translates otherwise is refused as the import refuses two translations within one answer, and
// named in `conflicts` the same way ("source: held vs new"): a second translation would have the
// checks demand both. Sources compare as the termbase's keys do: trimmed, inner white space as
// one space, lower case; patterns are not compared.
function mergeTerms(terms, incoming, { oneTarget = false } = {}) {
  const have = new Set(terms.map((t) => `${t.source}\u0000${t.target}`));
  const held = new Map();
  if (oneTarget) {
    for (const t of terms) {
      const target = String(t.target ?? '').trim();
      if (!t.sourceIsRegex && target && !held.has(sourceKey(t.source))) held.set(sourceKey(t.source), target);
    }
  }
  let added = 0;
  const conflicts = [];
  for (const t of incoming) {
    if (!t || !(t.source || '').trim()) continue;
    const key = `${t.source}\u0000${t.target}`;
    if (have.has(key)) continue;
    if (oneTarget && !t.sourceIsRegex) {
      const target = String(t.target ?? '').trim();
      const there = held.get(sourceKey(t.source));
      if (there !== undefined && there === target) continue;
      if (there !== undefined) {
        conflicts.push(`${t.source}: ${there} vs ${target}`);
        continue;
      }
      if (target) held.set(sourceKey(t.source), target);
    }
    have.add(key);
    terms.push({ forms: [], targetForms: [], note: '', enforce: false, scope: '', sourceIsRegex: false, ...t });
    added++;
  }
  return { added, conflicts };
}

// An import whose every batch failed names no cause ("检查 API Key / 网络 / 文件内容"): the
// model calls it made, in the run log, tell the translator which. Answers {text, detail}, or null
// when the failure is another or the log says nothing of the calls.
const IMPORT_ALL_FAILED = '导入失败:所有块都未成功(检查 API Key / 网络 / 文件内容)';
async function importFailureCause(err, started) {
  const raw = errorText(err);
  if (raw !== IMPORT_ALL_FAILED) return null;
  let logs;
  try {
    logs = await invoke('get_run_logs');
  } catch {
    return null;
  }
  // The clocks are the machine's own; a second's grace for the millisecond the log rounds to.
  const calls = (Array.isArray(logs) ? logs : []).filter((l) => l && l.kind === 'assetImport' && Number(l.ts) >= started - 1000);
  if (!calls.length) return null;
  const failed = calls.filter((l) => !l.ok);
  const answered = calls.length - failed.length;
  if (!failed.length) {
    return { text: `导入失败:模型回答了全部 ${calls.length} 批,但回答都无法读取(不是所要求的 JSON 格式),没有导入任何术语。密钥和网络没有问题;请重试,或换用其他模型。`, detail: raw };
  }
  const first = String(failed[failed.length - 1].error || '');
  const unread = answered ? `另有 ${answered} 批模型回答了,但回答无法读取。` : '';
  return { text: `导入失败:${failed.length} / ${calls.length} 批的模型调用失败:${explainError(first)}${unread}`, detail: `${raw}\n${first}` };
}

// The libraries page as last drawn ({page, termbases: its termbase card}), and the last word of
// an import that ended once its editor was gone (the translator went to another page meanwhile,
// and the page was drawn again on the way back): said in the termbase card when it is drawn.
let librariesShown = null;
let importNote = null;

// Says an import's end (`say(element)`) where the translator sees it: in the editor's message
// while that is in sight; else in the termbase card of the libraries page in sight, or, the page
// not in sight (it is drawn again when the translator comes back), in that card once drawn.
function sayImportEnd(where, say) {
  if (inSight(where)) return say(where);
  const shown = librariesShown;
  if (shown && inSight(shown.termbases.msg)) return say(shown.termbases.msg);
  importNote = say;
}

// An element (a message, itself perhaps hidden until it says something) on the page, with no
// hidden part or page around it.
function inSight(node) {
  if (node.isConnected === false) return false;
  for (let n = node.parentNode; n && n !== document.body; n = n.parentNode) if (n.hidden) return false;
  return true;
}

// A glossary in a spreadsheet (or a text table): its sheet read as text, turned into terms by the
// asset import, and merged into the termbase.
async function importSheet(asset, terms, where, done) {
  const path = await call('plugin:dialog|open', { title: '选择术语表', filters: [{ name: '表格', extensions: ['xlsx', 'xlsm', 'xls', 'ods', 'csv', 'tsv', 'txt'] }] }, where);
  if (!path) return;
  const unreadable = sheetFileProblem(path);
  if (unreadable) return showMessage(where, unreadable, 'error');
  const sheets = await call('list_sheets', { path }, where);
  if (sheets === undefined) return;
  let sheet = null;
  if (sheets.length > 1) {
    const pick = prompt(`选择工作表(${sheets.join('、')};输入 *ALL* 读取全部)`, sheets[0]);
    if (pick === null) return;
    sheet = pick;
  }
  const text = await call('read_sheet_text', { path, sheet }, where);
  if (!text) return;
  const read = importedSheet(text, path);
  if (read.problem) return showMessage(where, read.problem, 'error');
  text.text = read.text;
  const s = await settings();
  const engine = engineDescriptor(s);
  const channel = await releaseChannel();
  if (!engine) return showMessage(where, `导入需要引擎:请先在“模型与密钥”中选择${modelJobEngines(channel)}。`, 'error');
  const why = engineGate(channel, engine.kind, 'parse');
  if (why) return showMessage(where, why, 'error');
  const langs = documentLanguages();
  const src = asset.sourceLang || langs.source;
  const tgt = asset.targetLang || langs.target;
  const misfit = sheetLanguageProblem(text.text, src, tgt);
  if (misfit) {
    showMessage(where, misfit, 'error');
    if (!confirm(misfit + '\n仍要导入吗?')) return;
  }
  showMessage(where, `正在识别 ${text.rows} 行(${pairText(src, tgt)})…`, 'info');
  // The model takes a while: the translator may have left the editor when the answer comes.
  let r;
  const started = Date.now();
  try {
    r = await invoke('parse_asset', { sourceLang: src, targetLang: tgt, raw: text.text, engine });
  } catch (err) {
    const cause = await importFailureCause(err, started);
    return sayImportEnd(where, (at) => {
      const lead = at === where ? '' : `术语库“${asset.name || ''}”从 ${fileName(path)} 导入:`;
      if (cause) showMessage(at, lead + cause.text, 'error', { detail: cause.detail });
      else showError(at, lead, err, 'parse_asset');
    });
  }
  const merged = mergeTerms(terms, (r.asset && r.asset.terms) || [], { oneTarget: true });
  const added = merged.added;
  const report = { ...(r.report || {}), conflicts: [...((r.report && r.report.conflicts) || []), ...merged.conflicts] };
  // As a TMX import's: the pair the terms were read for becomes the termbase's where it has none.
  const set = src && tgt ? pairSetText(asset, src, tgt) : '';
  if (!(await done(src && tgt ? { sourceLang: src, targetLang: tgt } : null))) {
    return sayImportEnd(where, (at) => showMessage(at, unsavedImportText(added), 'error'));
  }
  const left = importReportText(report);
  const ended = `从 ${fileName(path)} 导入 ${added} 条新术语(读到 ${text.rows} 行)。${set}${left}`;
  sayImportEnd(where, (at) => showMessage(at, where === at ? ended : `术语库“${asset.name || ''}”:${ended}`,
    report.failedChunks ? 'error' : 'ok', { detail: report.conflicts.join('\n') }));
}

// The pairs of a TMX file for the termbase's languages, as terms.
async function importTmx(asset, terms, where, done) {
  const path = await call('plugin:dialog|open', { title: '选择 TMX 文件', filters: [{ name: 'TMX', extensions: ['tmx'] }] }, where);
  if (!path) return;
  // A large memory takes a while to read: the translator sees that it is being read (the reads
  // leave the message standing).
  showMessage(where, `正在读取 ${fileName(path)}…`, 'info');
  const langs = documentLanguages();
  let src = asset.sourceLang || langs.source;
  let tgt = asset.targetLang || langs.target;
  // The file's own languages (a small file's): shown, and picked from when the termbase's are
  // not among them. A large file's are not listed: the termbase's are read, or the translator's.
  let held;
  try {
    held = await tmxFileLanguages(invoke, path);
  } catch (e) {
    return showError(where, '', e, 'tmx_file_size');
  }
  if (held && !held.length) return showMessage(where, '此 TMX 文件中没有可读的语言变体(tuv 的 lang 属性)。请确认文件是 TMX。', 'error');
  const listed = held ? `文件中的语言:${held.join('、')}。` : '';
  // A language the termbase names is the one read: another language's terms in it would be
  // taken for its own, and every check of its documents would then demand them. A file without
  // it is refused; the translator who means to keep another language changes the pair above
  // first, knowingly. Only a side the termbase leaves open is asked for.
  const named = { source: asset.sourceLang, target: asset.targetLang };
  const absent = held ? [['源语言', named.source], ['目标语言', named.target]]
    .filter(([, want]) => want && !held.some((l) => languagesMatch(l, want))) : [];
  if (absent.length) {
    const which = absent.map(([side, want]) => `${side} ${want}`).join('和');
    return showMessage(where, `${listed}其中没有术语库的${which},未导入。术语库的语言对是 ${pairText(named.source, named.target)};` +
      '若要读入文件中的其他语言,请先在上方改好语言对(此术语库将只用于该语言对的文件),再导入。', 'error');
  }
  const pick = (want, side) => {
    if (want && (!held || held.some((l) => languagesMatch(l, want)))) return want;
    const answer = prompt(`${listed}术语库未设${side}${want ? `,当前文件的${side}(${want})不在其中` : ''},请输入要读取的${side}:`, held ? held[0] : '');
    return answer === null ? null : answer.trim();
  };
  // A language not given ends the import: nothing is being read any more.
  src = pick(src, '源语言');
  if (!src) return clearMessage(where);
  tgt = pick(tgt, '目标语言');
  if (!tgt) return clearMessage(where);
  // The primary language is asked for, so that en-GB is read for en-US and zh-cn for zh-CN; a
  // Chinese one in its script (the file's own variant of it), so that zh-CN is not read for zh-TW.
  const asked = { srcLang: tmxRequest(src, held), tgtLang: tmxRequest(tgt, held) };
  let pairs = await call('read_tmx_pairs', { path, ...asked }, where, { background: true });
  if (pairs === undefined) return;
  // A large file's languages are not listed, and its Chinese may be written otherwise (zh_CN,
  // zh-Hans, a bare zh): read for Chinese of either script, its pairs are taken only once the
  // translator says they are of the termbase's.
  const loose = { srcLang: primaryLanguage(src), tgtLang: primaryLanguage(tgt) };
  if (!held && !pairs.length && (loose.srcLang !== asked.srcLang || loose.tgtLang !== asked.tgtLang)) {
    const either = await call('read_tmx_pairs', { path, ...loose }, where, { background: true });
    if (either === undefined) return;
    const chinese = [[src, asked.srcLang], [tgt, asked.tgtLang]].filter(([code, request]) => request !== primaryLanguage(code)).map(([code]) => code);
    if (either.length && confirm(`此文件较大,其中的语言未列出:按 ${chinese.join('、')} 读到 0 对,按不分简繁的中文读到 ${either.length} 对。` +
      `这些是${chinese.map((c) => `${c}(${chineseScriptName(c)})`).join('、')}吗?确定则导入,取消则不导入。`)) pairs = either;
  }
  const { readable, said } = readableTmxPairs(pairs);
  if (!readable.length && said) return showMessage(where, said, 'error');
  if (!held && !pairs.length) {
    return showMessage(where, `读到 0 对 ${src} → ${tgt}。此文件较大(或不是 UTF-8 文本),其中的语言未列出:请核对术语库的语言对是否在文件中。`, 'error');
  }
  // A memory of a hundred thousand pairs holds the page's thread for a while at each step (its
  // reply read, the pairs merged, the rows drawn and the termbase's text made for its save): the
  // window answers between the steps, not only once the import has ended.
  await nextTask();
  const { added } = mergeTerms(terms, readable.map(([source, target]) => ({ source, target })));
  await nextTask();
  // The pair read becomes the termbase's where it names none: left without, the termbase would
  // apply to the documents of every pair.
  const set = pairSetText(asset, src, tgt);
  if (!(await done({ sourceLang: src, targetLang: tgt }))) return showMessage(where, unsavedImportText(added), 'error');
  showMessage(where, `${listed}读到 ${readable.length} 对 ${src} → ${tgt},新增 ${added} 条。${set}${said}`, said ? 'error' : 'ok');
}

// The script a Chinese code names, in the translator's words.
function chineseScriptName(code) {
  return languagesMatch(code, 'zh-Hans') ? '简体中文' : '繁体中文';
}

// What an import of `src` → `tgt` sets of the termbase's own pair (the sides it leaves open), in
// words, or '' when it names both.
function pairSetText(asset, src, tgt) {
  if (asset.sourceLang && asset.targetLang) return '';
  return `术语库的语言对已设为 ${pairText(asset.sourceLang || src, asset.targetLang || tgt)}(只用于该语言对的文件)。`;
}

async function editRulelib(page, id) {
  const c = editorCard(page, '编辑规则库');
  c.dataset.id = id;
  const loaded = await listed(c, 'load_rulelib', { id });
  if (!loaded) {
    if (!c.msg.hidden) return;
    return showMessage(c.msg, '规则库文件不存在。', 'error');
  }
  const lib = loaded.lib;
  lib.forbidden = (lib.forbidden || []).map((x) => ({ ...x }));
  lib.requiredPatterns = (lib.requiredPatterns || []).map((x) => ({ ...x }));
  const head = el('p', { class: 'rulelib-head', text: `${lib.name || id} · 修订 ${lib.revision}` });
  // What the checks of a document take from the library besides its rules: the pattern that tells
  // the claims from the description, and the consistency check it recommends.
  const had = lib.recommendedConsistency || null;
  const field = (key, attrs) => el('input', { ...attrs, dataset: { field: key } });
  const claimsInput = field('claimsSourceRegex', { value: lib.claimsSourceRegex || '', size: '40', placeholder: '留空则按标题和权利要求用语识别' });
  const consOn = field('consistencyEnabled', { type: 'checkbox', checked: !!had && had.enabled !== false });
  const consMin = field('minVariantsToFlag', { value: String(had ? had.minVariantsToFlag ?? 2 : 2), size: '3' });
  const consShort = field('ignoreSourceShorterThan', { value: String(had ? had.ignoreSourceShorterThan ?? 3 : 3), size: '3' });
  c.append(head,
    el('div', { class: 'rulelib-sections' }, el('label', { text: '权利要求识别(原文正则) ' }), claimsInput),
    el('div', { class: 'rulelib-consistency' }, el('label', {}, consOn, ' 建议检查译法一致性:同一原文至少 '), consMin,
      ' 种译法时提示,忽略短于 ', consShort, ' 个字符的原文'),
    el('h3', { text: '禁用词' }),
    recordTable(lib.forbidden, FORBIDDEN_FIELDS, 'forbidden', () => ({ term: '', note: '', isRegex: false, scope: '' })),
    el('h3', { text: '必含规则' }),
    recordTable(lib.requiredPatterns, REQUIRED_FIELDS, 'required', () => ({ whenSource: '', requireTarget: '', label: '', scope: '', whenSourceIsRegex: false, requireTargetIsRegex: false })),
    // A double click saved once and then failed its second save as a revision conflict.
    button('保存规则库', () => oneAtATime(c, async () => {
      const cons = recommendedConsistencyFrom(consOn.checked, consMin.value, consShort.value, had);
      if (cons.error) return showMessage(c.msg, cons.error, 'error');
      const out = { ...lib, claimsSourceRegex: claimsInput.value, recommendedConsistency: cons.value,
        forbidden: lib.forbidden.filter((f) => (f.term || '').trim()).map((f) => clean(f, FORBIDDEN_FIELDS)),
        requiredPatterns: lib.requiredPatterns.filter((r) => (r.whenSource || '').trim()).map((r) => clean(r, REQUIRED_FIELDS)) };
      const bad = await libraryPatternProblem(lib);
      if (bad) return showMessage(c.msg, bad, 'error');
      const rev = await call('save_rulelib', { id, lib: out, expectedRevision: lib.revision }, c.msg);
      if (rev === undefined) return;
      lib.revision = rev;
      resetAssets();
      // The editor's line and the list above follow: their count and revision are the saved ones.
      head.textContent = `${lib.name || id} · 修订 ${rev}`;
      const row = page.querySelector(`tr[data-rulelib="${id}"]`);
      if (row) {
        row.children[3].textContent = String(out.forbidden.length + out.requiredPatterns.length + (out.reviewOnlyRules || []).length);
        row.children[4].textContent = String(rev);
      }
      showMessage(c.msg, `已保存(修订 ${rev})。`, 'ok');
    })));
}

// The consistency settings a library recommends, from its editor: {value} (null for none) or
// {error}. A library that recommended settings and is switched off keeps them, switched off; one
// that recommended none stays without.
export function recommendedConsistencyFrom(on, min, short, had) {
  const count = (text, what) => {
    const t = String(text ?? '').trim();
    return /^\d{1,10}$/.test(t) && Number(t) <= 0xffffffff ? { n: Number(t) } : { error: `${what}须为不小于 0 的整数。` };
  };
  if (!on && !had) return { value: null };
  const a = count(min, '一致性检查的译法种数');
  if (a.error) return a;
  const b = count(short, '一致性检查忽略的原文长度');
  if (b.error) return b;
  return { value: { enabled: !!on, minVariantsToFlag: a.n, ignoreSourceShorterThan: b.n } };
}

// ---------------------------------------------------------------------------------------------
// Memory sources

// Registers documents as sources of the memory for a language pair, then rebuilds it from them.
function sourcesCard(page) {
  const c = card('登记记忆来源');
  c.msg.id = 'tm-source-msg';
  const langs = documentLanguages();
  const m = openModel();
  const path = el('input', { id: 'tm-source-path', value: m ? m.path : '', placeholder: 'SDLXLIFF 文件路径', size: '60' });
  const src = el('input', { id: 'tm-source-lang', value: langs.source, placeholder: '原文语言', size: '8' });
  const tgt = el('input', { id: 'tm-target-lang', value: langs.target, placeholder: '译文语言', size: '8' });
  c.append(el('p', { class: 'hint', text: '登记后“重建”从登记的文件中读入已锁定句段的译文。' }),
    el('div', {}, path, ' ', button('选择文件…', async () => {
      const p = await call('plugin:dialog|open', { title: '选择来源文件', filters: [{ name: 'SDLXLIFF', extensions: ['sdlxliff'] }] }, c.msg);
      if (p) path.value = p;
    }), ' ', src, ' → ', tgt, ' ',
    el('button', { type: 'button', id: 'tm-register', text: '登记并重建…', onclick: async () => {
      const p = { sourceLang: src.value.trim(), targetLang: tgt.value.trim() };
      const file = path.value.trim();
      if (!file || !p.sourceLang || !p.targetLang) return sayAlone(c, '需要文件路径和语言对。', 'error');
      const foreign = memorySourceProblem(file);
      if (foreign) return sayAlone(c, foreign, 'error');
      // The registration and its rebuild are one turn: a second click's registration, landing
      // after the first's check, made that check stale.
      await oneAtATime(pairTurn(p), async () => {
        // The memory keeps a language pair's translations apart from every other's: a document of
        // another pair registered under this one would fill it with that pair's texts.
        othersQuiet(c);
        clearMessage(c.msg);
        const declared = await declaredLanguages(file);
        // A path typed wrong would stay registered for good (a registration is not taken back),
        // and every rebuild of the pair would then name it as a file it could not read.
        if (declared && declared.missing) return showMessage(c.msg, sourceMissingText(file), 'error');
        if (declared && declared.notFile) return showMessage(c.msg, sourceNotAFileText(file), 'error');
        const fit = sourceLanguagesFit(declared, p, fileName(file));
        if (fit.refused) return showMessage(c.msg, fit.refused, 'error');
        if ((await call('tm_observe_source', { ...p, sourceFile: file, authorized: true }, c.msg)) === undefined) return;
        // The word on languages not declared is said with the rebuild's, or alone when none came.
        if (await rebuildAsked(c, p)) await renderMemory(page, [fit.note, c.msg.textContent].filter(Boolean).join('\n'));
        else if (fit.note && !c.msg.textContent) showMessage(c.msg, fit.note, 'info');
      });
    } })));
  return c;
}

// The languages the document at `path` declares (its first file element's source-language and
// target-language), as its open reads them: {source, target}, '' for a side it does not declare;
// {missing: true} when there is no file at the path; {notFile: true} when the path is a folder
// (or another thing that is no file); null when it cannot be read otherwise (the rebuild then
// says why). The open document's are known; another is read as it would be opened,
// and its reply ends with its languages: only that end is kept.
async function declaredLanguages(path) {
  const m = openModel();
  if (m && m.path === path) return { source: m.sourceLanguage || '', target: m.targetLanguage || '' };
  try {
    return await replyLanguages(await invoke('open_sdlxliff_document', { path }, { stream: true }));
  } catch (err) {
    const text = errorText(err);
    if (isMissingFile(text)) return { missing: true };
    return isNotAFile(text) ? { notFile: true } : null;
  }
}

// The languages at the end of open_sdlxliff_document's reply (a stream of its JSON text's UTF-8
// bytes, '…],"sourceLanguage":…,"targetLanguage":…}', the kind of a file that is not SDLXLIFF and
// the read-only mark after them when the open names them), or null when the reply ends otherwise.
const REPLY_TAIL_BYTES = 1 << 16;
export async function replyLanguages(stream) {
  const reader = stream.getReader();
  let tail = new Uint8Array(0);
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    const joined = new Uint8Array(tail.length + value.length);
    joined.set(tail);
    joined.set(value, tail.length);
    tail = joined.length > REPLY_TAIL_BYTES ? joined.slice(joined.length - REPLY_TAIL_BYTES) : joined;
  }
  const text = new TextDecoder().decode(tail);
  const lang = '(null|"(?:[^"\\\\]|\\\\.)*")';
  const m = new RegExp(`,"sourceLanguage":${lang},"targetLanguage":${lang}(?:,"notSdlxliff":"[a-z0-9]+")?(?:,"readOnly":true)?\\}\\s*$`).exec(text);
  if (!m) return null;
  return { source: JSON.parse(m[1]) || '', target: JSON.parse(m[2]) || '' };
}

// What the registration says of a path that is a folder (or another thing that is no file).
function sourceNotAFileText(path) {
  return `${path} 不是文件(可能是文件夹),未登记。请选择一个 SDLXLIFF 文件后再登记。`;
}

// What the registration says of a path with no file at it.
function sourceMissingText(path) {
  return `找不到文件 ${path},未登记。请检查路径是否写对(或用“选择文件…”选择文件)后再登记。`;
}

// Whether a document declaring `langs` ({source, target}, or null when they are not known) may
// be a source of the memory's pair `p`, compared as termbases are: {refused} names the file's
// languages when a side it declares is another language; {note} says that a side it does not
// declare could not be compared (it is registered, as the translator asked).
function sourceLanguagesFit(langs, p, name) {
  if (!langs) return {};
  const { source, target } = langs;
  const off = (declared, typed) => declared && !languagesMatch(declared, typed);
  if (off(source, p.sourceLang) || off(target, p.targetLang)) {
    return { refused: `${name} 的语言对是 ${pairText(source, target)},与所填的 ${pairText(p.sourceLang, p.targetLang)} 不符,未登记。` +
      `记忆按语言对存放译文:请把语言对改为文件的 ${pairText(source || p.sourceLang, target || p.targetLang)} 后再登记,或选择 ${pairText(p.sourceLang, p.targetLang)} 的文件。` };
  }
  if (source && target) return {};
  const missing = [!source && '原文语言(source-language)', !target && '译文语言(target-language)'].filter(Boolean).join('和');
  return { note: `${name} 没有声明${missing},无法核对它是否为 ${pairText(p.sourceLang, p.targetLang)} 的文件;已按所填的语言对登记。` };
}
