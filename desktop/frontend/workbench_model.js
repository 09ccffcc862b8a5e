// The workbench page's state, apart from the page so that it can be tested without a window: the
// open document, the editor's undo steps, drafts, the checks' and the review's findings, the model
// jobs, and which replies are still wanted. It talks to the program only through the bridge it is
// given, and reads time only from the clock it is given; workbench_page.js draws it.
import { DocumentModel, jsonTextBytes, draftEditBytes, heldChangesMids, similarity, memoryQuery, checkTextSegments, checkTagSegments, mergeCheckFindings, explainBrokenPatterns, findingTotals, explainError, cloudStopText, engineGate, channelLabel } from './model.js';
import { acceptedText, settledMarkup, taglessText, tokenize, markupProblem, markupProblemText, missingTags, modelMarkup } from './markup.js';
import { memoryLookup, memoryBlock } from './memory.js';
import { Slicer } from './slices.js';

export const RECENT_MAX = 10;
// Typing within this long is one undo step.
export const TYPING_STEP_MS = 600;
// Arrow keys move the selection many times a second: the memory is asked once the selection
// has rested this long, for the segment then selected.
export const MEMORY_SETTLE_MS = 150;
// A long list draws this many rows at a time, and a button below it the next: a check of a large
// document against a large termbase finds tens of thousands of findings (each an item of the
// report), and a termbase read from a memory holds a hundred thousand terms (each a row of inputs).
export const LIST_PAGE = 200;
// A check's lists are made this many segments between two looks at the clock.
export const CHECK_STEP = 1000;

// The label of the button that draws the next page of a list, `left` rows not drawn yet.
export function moreText(left) {
  return `再显示 ${Math.min(left, LIST_PAGE)} 条(另有 ${left} 条未显示)`;
}

// Which reply each view still wants. A view (the selected segment's side panel, a search, a page)
// takes a ticket before it asks, and draws a reply only while that ticket is still the view's
// latest: a reply that arrives after a newer request for the same view was made is dropped.
export class Requests {
  #latest = new Map();

  begin(view) {
    const ticket = (this.#latest.get(view) || 0) + 1;
    this.#latest.set(view, ticket);
    return ticket;
  }

  wanted(view, ticket) {
    return this.#latest.get(view) === ticket;
  }
}

// The document's draft is written on one lane: at most one write is out at a time, since the
// program writes each with fsync on the lane its quick commands share. A change while one is out
// marks the draft due, and `write` is called again the moment the one out answers, so that it
// builds the latest state (with a newer revision) once for any number of changes meanwhile.
// `write` reports its own failure; it never throws.
export class DraftLane {
  constructor(write) {
    this.write = write;
    this.due = false;
    this.running = null;
  }

  // Asks for a write of the state as it is now. Resolves once a write begun after the call has
  // answered.
  request() {
    this.due = true;
    if (!this.running) this.running = this.#drain();
    return this.running;
  }

  // Resolves once no write is out or due.
  settled() {
    return this.running || Promise.resolve();
  }

  async #drain() {
    try {
      while (this.due) {
        this.due = false;
        await this.write();
      }
    } finally {
      this.running = null;
    }
  }
}

// Runs `run` once for every request made before the next frame (`schedule(fn)` runs fn after
// it): what many events in a row ask for, such as the grid drawn again for each batch of a job
// whose engine answers at once, is done once a frame. Done for each event, a 3,000-segment
// job's batches held the page for seconds, the job bar's cancel among what waited.
export class FrameGate {
  constructor(run, schedule) {
    this.run = run;
    this.schedule = schedule;
    this.due = false;
  }

  request() {
    if (this.due) return;
    this.due = true;
    this.schedule(() => {
      this.due = false;
      this.run();
    });
  }
}

// The page's word when a draft write fails; the translator's edits are then only in the window.
export const DRAFT_NOT_KEPT = '草稿未能保存(修改仍在窗口中,请尽快保存文件):';

// The program's bound on a draft's compact JSON, in bytes; a larger one it refuses unwritten.
export const DRAFT_MAX_BYTES = 5242880;
const DRAFT_TOO_LARGE = '草稿超尺寸上限(';

// Whether a draft write's failure (`raw`, its text) was the program's refusal of its size.
export function draftTooLarge(raw) {
  return typeof raw === 'string' && raw.startsWith(DRAFT_TOO_LARGE);
}

// The word as a translation starts whose translations would take the document's draft past the
// bound (`bytes`, the measure the page expects): from then on nothing keeps them but a save.
export function draftOverBoundText(bytes) {
  const mb = (n) => (n / 1048576).toFixed(1);
  return `注意:这次翻译完成后,本文件的草稿预计约 ${mb(bytes)} MB,超过草稿上限 ${mb(DRAFT_MAX_BYTES)} MB,` +
    '草稿将无法保存:译文只在窗口中,程序意外退出时会丢失。请在翻译过程中和结束后及时保存文件。';
}

// A job's closing word (`said`: {text, kind}) with the failure of the draft write that ended last
// (`refusal`, its raw text; none when the draft was written): the closing word takes the place
// of the failure's message, which must not go with it, since nothing but a save keeps the
// job's translations then.
export function withDraftRefusal(said, refusal) {
  if (!refusal) return said;
  return { ...said, text: said.text + '\n' + DRAFT_NOT_KEPT + explainError(refusal), kind: 'error' };
}

// The line of the question before another document is opened, when the open one's draft could
// not be written (`refusal`, the raw text).
export function unkeptDraftText(name, refusal) {
  return `${name} 的草稿未能保存(${explainError(refusal)}):打开另一个文件后,它未保存的修改和译文都不会保留;请先保存文件。`;
}

// What a translation stopped for the open of another document says of that document's draft.
export function leftDraftText(name, refusal) {
  if (!refusal) return `${name} 的译文已存入草稿,重新打开它时可以恢复。`;
  return `${name} 的译文未能存入草稿,没有保留:` + explainError(refusal);
}

const ENDS = { done: '完成', cancelled: '已取消', terminated: '已中止', error: '出错' };
// The review's warning for a batch answer in which no JSON object was found.
const REVIEW_NO_OBJECT = '二审输出中未找到任何 JSON 对象,已忽略';
const SCOPE_NAMES = { untranslated: '未翻译的句段', drafts: '未翻译和草稿句段', selection: '当前句段', all: '全部句段' };

// The document line's counts, as the translator reads them. Segments with a target are "有译文",
// not 已翻译: that is the grid's name of one confirmation level, and the two would disagree.
export function countsText(c) {
  const pct = c.total ? Math.floor((100 * c.translated) / c.total) : 0;
  return {
    pct,
    text: `${c.total} 句段 · ${c.words} 字词 · 有译文 ${c.translated}(${c.wordsTranslated} 字词)· 已确认 ${c.confirmed} · 锁定 ${c.locked}` +
      (c.edited ? ` · 未保存 ${c.edited}` : '') + (c.withFindings ? ` · 有问题 ${c.withFindings}` : ''),
  };
}

// The section line: only a patent-like file (a section heading, or claims found) has one. The
// translator's corrections count as found: a file whose claims were all set by hand has one too.
export function sectionsText(report) {
  if (!report.available || !(report.hasTitleEvidence || report.claimsCount > 0 || report.overridden > 0)) return '';
  return `章节:权利要求 ${report.claimsCount} · 说明书 ${report.specCount}` +
    (report.overridden ? ` · 手动更正 ${report.overridden}` : '') +
    (report.anomalyCodes && report.anomalyCodes.length ? ' · 需核对' : '');
}

// The two sections a segment can be put in, as the translator reads them.
// Their keys, as the section detection, the section override file and the rules' scopes write
// them. The description (说明书) is keyed by the short form of its patent name, as the engine's
// `kDescriptionSection` keys it: rule libraries, side files and the rule assistant's answers
// store that key, so its spelling stays.
export const DESCRIPTION = 'spec';
export const CLAIMS = 'claims';
export const SECTION_NAMES = { [DESCRIPTION]: '说明书', [CLAIMS]: '权利要求' };
const isSection = (section) => Object.prototype.hasOwnProperty.call(SECTION_NAMES, section);

// The corrections of the document's section override file (load_section_override) that hold for
// the document now: mid -> DESCRIPTION | CLAIMS. They were made for the segments the file's
// fingerprint names (their mids and source texts, segmentsPairs); once the document's segments
// are others, the same mids may be other sentences, so a file made for other segments corrects
// nothing and `stale` says so. A file without a fingerprint names no segments and is taken as
// made for these.
export function sectionOverridesOf(file, fingerprint) {
  const f = file && typeof file === 'object' ? file : {};
  const all = f.overrides && typeof f.overrides === 'object' ? f.overrides : {};
  const overrides = {};
  for (const [mid, section] of Object.entries(all)) if (isSection(section)) overrides[mid] = section;
  const count = Object.keys(overrides).length;
  if (f.fingerprint && fingerprint && f.fingerprint !== fingerprint) return { overrides: {}, stale: count > 0, confirmed: false };
  return { overrides, stale: false, confirmed: f.confirmed === true };
}

// The pairs the section override file's fingerprint is made of (draft_fingerprint of them): each
// segment's mid and source text, in order. The targets are left out, so that translating and
// saving keep the corrections; another version of the source (segments added, dropped or
// rewritten) gives another fingerprint.
export function segmentsPairs(segments) {
  return segments.map((s) => [String(s.mid), s.plain !== undefined ? s.plain : s.src || '']);
}

// The detection's report with the translator's corrections over its verdicts: a corrected
// verdict takes the chosen section (reason "override", high confidence), the counts follow, and
// `overridden` counts the verdicts corrected. A report that could not be made (a claims pattern
// that cannot be used) stays as it is: its split is unknown, and so is what a correction of a
// few segments would leave for the rest.
export function withSectionOverrides(report, overrides) {
  if (!report || report.available === false || !Array.isArray(report.verdicts)) return report;
  const own = overrides || {};
  let overridden = 0;
  let claimsCount = 0;
  const verdicts = report.verdicts.map((v) => {
    const section = v && Object.prototype.hasOwnProperty.call(own, v.mid) ? own[v.mid] : null;
    const out = section ? (overridden++, { ...v, section, confidence: 'high', reason: 'override', detected: v.section }) : v;
    if (out && out.section === CLAIMS) claimsCount++;
    return out;
  });
  return { ...report, verdicts, claimsCount, specCount: verdicts.length - claimsCount, overridden };
}

// The section override file to write once the segment `mid` is put in `section` (DESCRIPTION,
// CLAIMS, or null to follow the detection again): the corrections that hold, with this one,
// under the document's fingerprint. A stale file's corrections are not carried over.
export function sectionOverrideFileWith(held, mid, section, fingerprint) {
  const overrides = { ...((held && held.overrides) || {}) };
  if (isSection(section)) overrides[mid] = section;
  else delete overrides[mid];
  return { fingerprint: fingerprint || '', overrides, confirmed: !!(held && held.confirmed) };
}

// What the checks take from the chosen rule libraries, which arrive as [{id, name,
// claimsSourceRegex, recommendedConsistency}] in the order they were chosen.
//
// The claims pattern: the section detection takes one. When several chosen libraries carry
// different ones, the first in the chosen order is used and the others are named, so that the
// translator sees which split the scoped rules follow (a union of patterns would hide a pattern
// that cannot be used behind one that can). A pattern of only white space counts as none, as it
// does for the detection itself.
export function claimsPatternOf(libs) {
  const carrying = (libs || []).filter((l) => typeof l.claimsSourceRegex === 'string' && l.claimsSourceRegex.trim());
  if (!carrying.length) return { pattern: null, from: '', unused: [] };
  const first = carrying[0];
  const unused = carrying.filter((l) => l.claimsSourceRegex !== first.claimsSourceRegex).map((l) => l.name || l.id);
  return { pattern: first.claimsSourceRegex, from: first.name || first.id, unused };
}

// The consistency check's settings when the document's policy asks for "recommended" and no
// chosen library recommends any: those the settings record itself defaults to.
export const DEFAULT_CONSISTENCY = { enabled: true, minVariantsToFlag: 2, ignoreSourceShorterThan: 3 };

// The consistency check's settings for a check, or null for none. The document's own policy
// (`execPolicy` of its settings file) comes first when it spells the settings out; otherwise the
// first chosen library that recommends settings gives them. With no recommendation the check
// runs only when the document's policy asks for the recommended settings: a library that
// recommends none, and a document that asks for none, have chosen no consistency check.
export function consistencyOf(libs, execPolicy) {
  const own = execPolicy && typeof execPolicy === 'object' ? execPolicy.consistency : undefined;
  if (own && typeof own === 'object') return { ...DEFAULT_CONSISTENCY, ...own };
  const lib = (libs || []).find((l) => l.recommendedConsistency && typeof l.recommendedConsistency === 'object');
  if (lib) return { ...DEFAULT_CONSISTENCY, ...lib.recommendedConsistency };
  return own === 'recommended' ? { ...DEFAULT_CONSISTENCY } : null;
}

// The section detection's reply as the checks read it: the set of claims mids, or null when the
// detection could not be made (no reply, or a claims pattern that cannot be used). Without it
// the scoped rules are not run (the check counts them as skipped), rather than every segment
// being taken for the description.
export function claimsOf(report) {
  if (!report || report.available === false || !Array.isArray(report.verdicts)) return null;
  const claims = new Set();
  for (const v of report.verdicts) if (v && v.section === CLAIMS) claims.add(v.mid);
  return claims;
}

// The section map a check of `segs` sends: mid -> "claims" for its claims segments. The check
// takes a segment the map does not name for the description, and looks only at the sections of
// the segments it is given, so naming only these segments' claims gives the same result as
// naming every verdict, at a fraction of the size. null (no map) when `claims` is.
export function sectionMapFor(claims, segs) {
  if (!claims) return null;
  const map = {};
  for (const s of segs) if (claims.has(s.mid)) map[s.mid] = CLAIMS;
  return map;
}

// What the page says about the sections the checks follow, beside the document line; '' when
// there is nothing to say. `claims` is claimsPatternOf's answer, `compileError` the words for a
// pattern that does not compile (when known).
export function sectionsNotice(report, claims, compileError = '', staleOverrides = false) {
  const said = [];
  const lib = claims && claims.from ? `规则库“${claims.from}”的权利要求识别正则` : '权利要求识别正则';
  const codes = (report && report.anomalyCodes) || [];
  const unused = `限定“权利要求”或“说明书”范围的规则不会检查。`;
  if (report && report.available === false && codes.includes('customInvalid')) {
    said.push(`${lib}无法使用${compileError ? `:${compileError}` : '。'}本文件的章节未能识别,${unused}`);
  } else if (report && report.available === false && codes.includes('customZeroHit')) {
    said.push(`${lib}在本文件中没有命中任何句段,章节未能识别:${unused}`);
  }
  if (claims && claims.unused.length) {
    said.push(`所选规则库${claims.unused.map((n) => `“${n}”`).join('、')}另有不同的权利要求识别正则,未使用;章节按“${claims.from}”的识别。`);
  }
  if (staleOverrides) said.push(SECTION_OVERRIDES_STALE);
  return said.join('');
}

// The words for a section override file made for another version of the document's segments.
export const SECTION_OVERRIDES_STALE = '本文件的章节更正是对其另一版本的句段做的,未使用;在侧栏重新设定句段的章节后替换。';

// ---------------------------------------------------------------------------------------------
// The open document's own settings (its side file, read by load_term_settings)

// A settings file's library list as the page reads it: texts only.
function idList(x) {
  return Array.isArray(x) ? x.filter((v) => typeof v === 'string' && v) : [];
}

// What the open document uses, from its settings file `ts` over the page's global choices `u`
// ("ui"): a list the file leaves empty, and a member it leaves unset, follow the global choice,
// so a document without a side file works as every document did before one was chosen.
// `tmSourceFiles` null searches every source of the pair; a list (even an empty one, which a
// file may hold) searches only those. `own` says which choices are the file's.
export function docChoice(u, ts) {
  const f = ts && typeof ts === 'object' ? ts : {};
  const g = u && typeof u === 'object' ? u : {};
  const termbases = idList(f.libraries);
  const rulelibs = idList(f.ruleLibraries);
  const promptlib = typeof f.promptTemplateId === 'string' && f.promptTemplateId ? f.promptTemplateId : null;
  const sources = Array.isArray(f.tmSourceFiles) ? f.tmSourceFiles.filter((v) => typeof v === 'string') : null;
  const overrides = f.overrides && typeof f.overrides === 'object' && !Array.isArray(f.overrides) ? f.overrides : {};
  return {
    termbases: termbases.length ? termbases : idList(g.termbases),
    rulelibs: rulelibs.length ? rulelibs : idList(g.rulelibs),
    promptlib,
    tmEnabled: f.tmEnabled !== false,
    tmSourceFiles: f.tmEnabled === false ? null : sources,
    overrides,
    own: { termbases: termbases.length > 0, rulelibs: rulelibs.length > 0, promptlib: !!promptlib, tm: typeof f.tmEnabled === 'boolean' || !!sources },
  };
}

// What a check or a job says of the chosen libraries `unread` (["术语库 id", ...]) that could
// not be read: their terms and rules were not used, and where to mend that.
export function unreadLibrariesText(unread) {
  return `未能读取所选的${unread.join('、')},其中的术语和规则未被使用。请在“资源库”页查看原因,修正或删除该库,或不再选用它(本文件自选的在“本文件设置”中改选)后重试。`;
}

// The document line's word on the choices that are the document's own (docChoice's `own`, and
// whether its file sets a consistency policy): '' when it follows every global choice.
export function ownChoiceText(choice, execPolicy) {
  const o = (choice && choice.own) || {};
  const named = [o.termbases && '术语库', o.rulelibs && '规则库', o.promptlib && '提示词库', o.tm && '记忆库', execPolicy && '一致性检查'].filter(Boolean);
  return named.length ? `本文件自选:${named.join('、')}` : '';
}

// The memory lookup a job of the document sends.
export function tmQueryOf(choice) {
  return { enabled: choice.tmEnabled, threshold: 0.75, topK: 3, sourceFiles: choice.tmEnabled ? choice.tmSourceFiles : null };
}

// The choices `u` with the texts of the document's prompt library `lib` in place of the global
// ones, for the jobs and the prompt preview; `u` itself is left as it is.
export function withPromptlib(u, lib, id) {
  const out = { ...(u || {}) };
  applyPromptlib(out, lib, id);
  return out;
}

// The key under which the settings file keeps a term's own setting: its source text, as the
// termbase holds it (the same source in two termbases takes the same setting).
export function termKey(term) {
  return String((term && term.source) || '');
}

// The scopes a term's own setting may give, as the checks read them ("" and "all": the whole
// document).
export const TERM_SCOPES = ['', DESCRIPTION, CLAIMS];

// The terms with the document's own settings `overrides` (term key -> {enforce, scope}) in place
// of the termbase's: an enforced term's miss is an error, another's a warning, and a scoped term
// is checked in its section only. A term without an entry is left as the termbase has it.
export function withTermOverrides(terms, overrides) {
  const o = overrides || {};
  if (!Object.keys(o).length) return terms;
  return (terms || []).map((t) => {
    const own = Object.prototype.hasOwnProperty.call(o, termKey(t)) ? o[termKey(t)] : null;
    if (!own || typeof own !== 'object') return t;
    return { ...t, enforce: own.enforce === true, scope: own.scope === 'all' ? '' : String(own.scope || '') };
  });
}

// The overrides map with the term key `key` given `setting` ({enforce, scope}), or taken back to
// the termbase's when `setting` is null.
export function overridesWith(overrides, key, setting) {
  const out = { ...(overrides || {}) };
  if (setting) out[key] = { enforce: setting.enforce === true, scope: setting.scope || '' };
  else delete out[key];
  return out;
}

// The consistency policy the settings panel offers, as the file's `execPolicy` holds it: 'unset'
// (the chosen rule libraries decide), 'recommended', 'off', or 'custom' with its numbers.
export function policyForm(execPolicy) {
  const c = execPolicy && typeof execPolicy === 'object' ? execPolicy.consistency : undefined;
  if (c === 'recommended') return { kind: 'recommended', ...DEFAULT_CONSISTENCY };
  if (c && typeof c === 'object') {
    const v = { ...DEFAULT_CONSISTENCY, ...c };
    return { kind: v.enabled === false ? 'off' : 'custom', minVariantsToFlag: v.minVariantsToFlag, ignoreSourceShorterThan: v.ignoreSourceShorterThan };
  }
  return { kind: 'unset', ...DEFAULT_CONSISTENCY };
}

// The `execPolicy` the panel's form `p` stands for; null (cleared) for 'unset'.
export function policyOfForm(p) {
  if (!p || p.kind === 'unset') return null;
  if (p.kind === 'recommended') return { consistency: 'recommended' };
  const whole = (x, d) => (Number.isInteger(Number(x)) && Number(x) >= 0 ? Number(x) : d);
  return { consistency: { enabled: p.kind !== 'off', minVariantsToFlag: whole(p.minVariantsToFlag, DEFAULT_CONSISTENCY.minVariantsToFlag),
    ignoreSourceShorterThan: whole(p.ignoreSourceShorterThan, DEFAULT_CONSISTENCY.ignoreSourceShorterThan) } };
}

// The panel's form over the stored settings `ts`: what it shows.
export function settingsForm(ts) {
  const f = ts && typeof ts === 'object' ? ts : {};
  return {
    libraries: idList(f.libraries), ruleLibraries: idList(f.ruleLibraries),
    promptTemplateId: typeof f.promptTemplateId === 'string' && f.promptTemplateId ? f.promptTemplateId : null,
    tm: f.tmEnabled === true ? 'on' : f.tmEnabled === false ? 'off' : 'unset',
    tmSourceFiles: Array.isArray(f.tmSourceFiles) ? f.tmSourceFiles.filter((v) => typeof v === 'string') : null,
    policy: policyForm(f.execPolicy),
  };
}

// The one patch (update_file_asset_settings) that writes what the form `form` changed from the
// stored settings `ts`: a member the translator did not change is absent, so a change another
// client made to it meanwhile stays; "跟随全局" clears a member (null) or empties a list. The
// document's fingerprint goes with every write: it records which version of the file the
// settings were last made on. {} when nothing changed.
export function settingsPatch(ts, form, fingerprint = '') {
  const was = settingsForm(ts);
  const patch = {};
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  if (!same(was.libraries, form.libraries)) patch.libraries = [...form.libraries];
  if (!same(was.ruleLibraries, form.ruleLibraries)) patch.ruleLibraries = [...form.ruleLibraries];
  if (was.promptTemplateId !== form.promptTemplateId) patch.promptTemplateId = form.promptTemplateId || null;
  if (was.tm !== form.tm) patch.tmEnabled = form.tm === 'unset' ? null : form.tm === 'on';
  const sources = form.tm === 'off' ? was.tmSourceFiles : form.tmSourceFiles;
  if (!same(was.tmSourceFiles, sources)) patch.tmSourceFiles = sources && sources.length ? [...sources] : null;
  if (!same(policyOfForm(was.policy), policyOfForm(form.policy))) patch.execPolicy = policyOfForm(form.policy);
  if (Object.keys(patch).length && fingerprint) patch.fingerprint = fingerprint;
  return patch;
}

// The recent documents after `path` was opened: newest first, each once, at most RECENT_MAX.
export function recentAfterOpen(list, path) {
  const rest = Array.isArray(list) ? list.filter((p) => p !== path) : [];
  return [path, ...rest].slice(0, RECENT_MAX);
}

// The recent documents once `path` was found missing: without it.
export function recentWithout(list, path) {
  return Array.isArray(list) ? list.filter((p) => p !== path) : [];
}

// What a summary of a file write says: the applied fixes, then every other count that is not zero.
// `fresh` (the mids new in this write, see writeFixes) leaves out of the applied ones the fixes
// the write only carried again: the document held them before it.
export function fixesSummaryText(r, fresh) {
  const n = (x) => (Array.isArray(x) ? x.length : Number(x) || 0);
  const isNew = Array.isArray(fresh) ? new Set(fresh) : null;
  const applied = isNew && Array.isArray(r.applied) ? r.applied.filter((mid) => isNew.has(mid)) : r.applied;
  return `已写入修订 ${n(applied)} 条` + [['跳过', r.skipped], ['已存在', r.already], ['锁定未写', r.droppedLocked],
    ['原文已变、未写', r.droppedStale]].filter(([, v]) => n(v)).map(([k, v]) => `,${k} ${n(v)} 条`).join('') + '。';
}

// How many confirmed segments a translation job is given as style references at most. The job
// compares every reference with each segment of every batch to pick the two it quotes; past a
// few thousand that comparison costs more than the next reference can add. A list cut here is
// reported back as cut.
export const STYLE_REFS_MAX = 2000;

// A text without the Unicode white space at its ends, as the translation job keys a segment's
// source (String.prototype.trim takes a different set of characters).
function trimmedKey(text) {
  return String(text || '').replace(/^\p{White_Space}+|\p{White_Space}+$/gu, '');
}

// The mids of the segments of `segs` (the job's, in its order) that the translation `r` left
// unfinished: every member of a failed batch's unit, and every segment whose unit the job never
// reached (it names only the first segment of each unit of the same source).
export function unfinishedMids(r, segs = []) {
  const out = new Set();
  for (const e of r.ledger || []) {
    if (e.outcome !== 'failed') continue;
    const members = Array.isArray(e.memberMids) && e.memberMids.length ? e.memberMids : [e.representativeMid];
    for (const mid of members) if (mid !== undefined && mid !== null) out.add(String(mid));
  }
  const unreached = new Set(r.unprocessedRepresentativeMids || []);
  if (unreached.size) {
    const first = new Map();
    for (const s of segs) {
      const key = trimmedKey(s.src);
      if (!first.has(key)) first.set(key, s.mid);
      if (unreached.has(first.get(key))) out.add(s.mid);
    }
    for (const mid of unreached) out.add(mid);
  }
  return [...out];
}

// "(13 种原文,原文相同的只译一次)" when the segments `mids` of the job's `segs` hold fewer
// sources than segments, as the job keys them; '' otherwise.
function sourcesOf(mids, segs) {
  const want = new Set(mids.map(String));
  const sources = new Set(segs.filter((s) => want.has(String(s.mid))).map((s) => trimmedKey(s.src)));
  return sources.size && sources.size < want.size ? `(${sources.size} 种原文,原文相同的只译一次)` : '';
}

// What a translation reports back of its style references, in the translator's words: the
// job's warnings, and the confirmed translations that use none of a term's renderings.
export function styleNotes(r) {
  const notes = (r.styleWarnings || []).filter((w) => typeof w === 'string' && w).map((w) => '风格参考:' + w);
  const div = (r.styleDivergences || []).filter((d) => d && d.termSource);
  if (div.length) {
    const named = div.slice(0, 3).map((d) => `“${d.termSource}”术语库译为“${d.termbaseTarget}”(mid ${(d.lockedMids || []).join('、')})`).join(';');
    notes.push(`作为风格参考的已确认译文有 ${div.length} 个术语未用术语库的译法:${named}` + (div.length > 3 ? ' 等' : '') + '。请核对这些已确认译文。');
  }
  const meta = r.styleRefMeta;
  if (meta && meta.truncated) notes.push(`风格参考只取了本文件 ${meta.usedRefs} 条已确认译文(共 ${meta.totalRefs} 条)。`);
  return notes;
}

// The texts a prompt library holds for the jobs, as the page keeps them in its choices ("ui"):
// its two instructions, and its rules as the rules text the jobs send.
const PROMPT_TEXTS = [['translateInstructions', 'translateInstructions'], ['reviewInstructions', 'reviewInstructions'], ['rules', 'rulesText']];

// Whether applying the prompt library `lib` replaces text of `u` that is neither blank nor the
// library's own: the page asks first then.
export function promptlibReplaces(u, lib) {
  return PROMPT_TEXTS.some(([from, to]) => {
    const have = (u && u[to]) || '';
    return have.trim() !== '' && have !== ((lib && lib[from]) || '');
  });
}

// Puts the texts of the prompt library `lib` (stored as `id`) into the choices `u`.
export function applyPromptlib(u, lib, id) {
  for (const [from, to] of PROMPT_TEXTS) u[to] = (lib && typeof lib[from] === 'string') ? lib[from] : '';
  u.promptlib = id;
}

// A new prompt library named `name` holding the texts of `u`.
export function promptlibOf(u, name, description = '') {
  const lib = { schemaVersion: 1, revision: 0, name, description };
  for (const [from, to] of PROMPT_TEXTS) lib[from] = (u && u[to]) || '';
  return lib;
}

// A segment's text and level in `m`, as one comparable key.
function heldKey(m, seg) {
  return `${m.conf(seg) || ''}\u0000${m.target(seg)}`;
}

function hasChangeMarks(markup) {
  return !!markup && (markup.indexOf('x-sdl-added') >= 0 || markup.indexOf('x-sdl-deleted') >= 0);
}

// A pause between the steps of one piece of work: the page answers input once a slice has held
// its thread for its time.
function slicerPause() {
  const slicer = new Slicer();
  return () => slicer.pause();
}

// `step(part)` over `list` CHECK_STEP items at a time, `pause()` awaited between the parts, each
// answer gathered into `into` by `gather(into, answer)`; answers `into`.
async function inSteps(list, step, pause, into, gather = () => {}) {
  for (let i = 0; i < list.length; i += CHECK_STEP) {
    if (i) await pause();
    gather(into, step(list.length <= CHECK_STEP ? list : list.slice(i, i + CHECK_STEP)));
  }
  return into;
}

export class WorkbenchModel {
  // bridge: {invoke, invokeSliced?} (bridge.js's calls of those names; without invokeSliced the
  // arguments go at once); options.now: the clock; options.sleep(ms): a promise that settles
  // after ms; options.random: the source of the random part of job ids.
  constructor(bridge, { now = () => Date.now(), sleep = (ms) => new Promise((r) => setTimeout(r, ms)), random = Math.random } = {}) {
    this.bridge = bridge;
    this.now = now;
    this.sleep = sleep;
    this.random = random;
    this.requests = new Requests();
    // The prompt libraries' names by id, as the lists the pages read gave them: a library deleted
    // since is still named by its name where a job says it is gone (see promptlibLabel).
    this.promptlibNames = new Map();
    this.doc = null;
    this.channel = '';
    this.draftRevision = 0;
    this.job = null; // {id, kind, doc}: doc is the document the job was started on
    this.showIgnored = false;
    // path -> Map mid -> {before}: the segments whose tracked changes this program wrote into each
    // document (before: found by the first-pass baseline, of an earlier session). A write takes
    // back the changes of the earlier ones that it does not carry, so each carries these again;
    // they outlast the reopen that follows a write.
    this.ownChanges = new Map();
    // path -> mids whose tracked changes were compared with the first-pass baseline this session.
    this.checkedMarks = new Map();
    this.reset();
  }

  // What belongs to one open document.
  reset() {
    this.fingerprint = '';
    this.editing = -1; // model index of the segment in the editor
    this.editorInitial = ''; // the editor's markup when it was opened
    this.history = { undo: [], redo: [], current: '', at: 0, typing: false };
    this.report = null;
    this.reviewFindings = [];
    this.ignored = new Set(); // fingerprints of the findings the translator set aside (the document's ignore file)
    this.checkTexts = new Map(); // mid -> {src, tgt, ...}: the texts the last check read
    this.verify = null; // the check of the file made when it opened
    this.sideFor = null; // {i, rev, doc}: what the side panel shows
    this.sideRev = 0; // bumped whenever what the side panel shows may have changed
    this.draftedLast = 0; // how many segments the last translation's end changed (see writeDrafts)
    this.draftOversize = null; // {doc}: the program refused this document's draft for its size (draftHeldBack)
    this.matches = []; // the memory matches the side panel shows, in order (Ctrl+1 … inserts them)
    this.sideDrawing = null; // {ticket, done}: the side panel's drawing under way, its memory lookup in it
    this.reportLimit = LIST_PAGE; // how many of the report's findings are drawn
    this.claims = null; // the claims mids the section detection found (claimsOf), null when none was made
    this.sectionsRun = null; // {pattern, done}: the detection made (or under way) for the open document
    this.sectionReport = null; // the detection's own report for the open document (before the corrections)
    this.sectionFile = null; // {overrides, stale, confirmed, fingerprint}: the corrections that hold (sectionOverridesOf)
    this.sectionFileRead = null; // the reading of the section override file, under way or done
    this.execPolicy = undefined; // the document's policy from its settings file, once read
    this.termSettings = null; // the document's settings file (load_term_settings), once read
  }

  // The document's settings file as read (or written) now: its consistency policy goes to the
  // checks with it.
  setTermSettings(ts) {
    this.termSettings = ts && typeof ts === 'object' ? ts : null;
    this.execPolicy = (this.termSettings && this.termSettings.execPolicy) || null;
  }

  // A ticket for an open asked for now: the reply of an earlier open that answers later (and the
  // leading rows of its reply) is no longer wanted.
  beginOpen() {
    return this.requests.begin('open');
  }

  openWanted(ticket) {
    return this.requests.wanted('open', ticket);
  }

  // The document `reply` of open_sdlxliff_document becomes the open one; what the last one had
  // (editor, report, findings, ignore list) goes with it.
  open(path, reply) {
    this.reset();
    this.doc = new DocumentModel(path, reply.segments || [], {
      sourceLanguage: reply.sourceLanguage, targetLanguage: reply.targetLanguage, readOnly: reply.readOnly === true,
      notSdlxliff: typeof reply.notSdlxliff === 'string' ? reply.notSdlxliff : '',
      unreadSegments: Number.isSafeInteger(reply.unreadSegments) && reply.unreadSegments > 0 ? reply.unreadSegments : 0,
    });
    return this.doc;
  }

  // What the open document `doc` is when it opened with no segment, so that the page names a file
  // of another kind and neither saves nor checks it: 'xliff2', 'xml' or 'text' (emptyKindText), as
  // the open told it from the text it read, whatever the file's size; '' for a document with
  // segments, or an SDLXLIFF one without.
  emptyKind(doc) {
    return doc.segments.length ? '' : doc.notSdlxliff;
  }

  // Whether `doc` is still the open document: work for one that was replaced is dropped.
  isOpen(doc) {
    return !!doc && this.doc === doc;
  }

  // The open document's languages, empty when none is open.
  languages() {
    const m = this.doc;
    return { source: (m && m.sourceLanguage) || '', target: (m && m.targetLanguage) || '' };
  }

  // The open document's segments as the rule preview reads them.
  previewSegments() {
    const m = this.doc;
    if (!m) return [];
    return m.segments.map((s) => ({ mid: s.mid, src: s.src, tgt: m.target(s) }));
  }

  // The section the segment `mid` is in as the checks take it: {section, detected, overridden,
  // suspect (the detection was not sure)}, or null when no detection was made.
  sectionOf(mid) {
    const r = this.sectionReport;
    if (!r || r.available === false || !Array.isArray(r.verdicts)) return null;
    const v = r.verdicts.find((x) => x && x.mid === mid);
    if (!v) return null;
    const own = this.sectionFile && this.sectionFile.overrides[mid];
    return { section: own || v.section, detected: v.section, overridden: !!own, suspect: v.confidence === 'low' };
  }

  // The detection's report `report` (or the last one, when undefined) with the corrections that
  // hold: the claims the checks follow are set from it, and it is answered for the document line.
  applySections(report) {
    if (report !== undefined) this.sectionReport = report;
    const r = withSectionOverrides(this.sectionReport, this.sectionFile && this.sectionFile.overrides);
    this.claims = claimsOf(r);
    return r;
  }

  // The section map the rule preview sends with previewSegments().
  previewSectionMap() {
    return this.doc ? sectionMapFor(this.claims, this.doc.segments) : null;
  }

  // "句段 #12(mid 34)" for the segment at model index i.
  segName(i) {
    const seg = this.doc && this.doc.segments[i];
    return seg ? `句段 #${i + 1}(mid ${seg.mid})` : `句段 #${i + 1}`;
  }

  // The position in `view` (model indexes in grid order) after `pos` of the next segment still to
  // confirm (kind 'unconfirmed': not locked, not confirmed) or with a finding (kind 'finding');
  // -1 when there is none.
  nextRow(view, pos, kind) {
    const m = this.doc;
    const want = this.rowWanted(kind);
    for (let p = pos + 1; p < view.length; p++) if (want(m.segments[view[p]])) return p;
    return -1;
  }

  // How many segments of `kind` (as for nextRow) the filtered `view` leaves out: a search that
  // finds none in the view must not read as none in the document.
  hiddenRows(view, kind) {
    const m = this.doc;
    if (view.length >= m.segments.length) return 0;
    const shown = new Set(view);
    const want = this.rowWanted(kind);
    let n = 0;
    m.segments.forEach((seg, i) => { if (!shown.has(i) && want(seg)) n++; });
    return n;
  }

  rowWanted(kind) {
    const m = this.doc;
    return kind === 'finding' ? (seg) => m.findings.has(seg.mid) : (seg) => !m.locked(seg) && m.status(seg) !== 'confirmed';
  }

  // ---------------------------------------------------------------------------------------------
  // The check made as the file opens

  // What the open-time check says: null when it passed, else {error, text, rows} (rows: the model
  // indexes of the segments it names).
  verifyNotice(report) {
    const steps = this.verifyNoticeSteps(report, Infinity);
    let r = steps.next();
    while (!r.done) r = steps.next();
    return r.value;
  }

  // The same in steps of `slice` segments looked up (the generator yields between steps): a file
  // check can name half of a large document's segments.
  *verifyNoticeSteps(report, slice = 5000) {
    if (report.wellFormed && report.passed) return null;
    if (!report.wellFormed) {
      return { error: true, text: '警告:此文件不是格式完整的 XML(可能被截断或已损坏)。可以查看,但保存前请先核对原文件。', rows: [] };
    }
    const index = yield* this.doc.indexSteps(slice);
    const rows = function* (mids) {
      const out = [];
      for (let k = 0; k < mids.length; k++) {
        if (k && k % slice === 0) yield k;
        const i = index.get(mids[k]);
        if (i !== undefined) out.push(i);
      }
      // The check lists mids in text order ("10" before "3"): named and jumped to in the
      // document's order.
      return out.sort((a, b) => a - b);
    };
    const named = (r) => r.slice(0, 8).map((i) => '#' + (i + 1)).join('、') + (r.length > 8 ? ` 等 ${r.length} 个` : '');
    const parts = [];
    const tags = report.tagMismatch || [];
    const locked = report.lockedChanged || [];
    const tagRows = yield* rows(tags);
    const lockedRows = yield* rows(locked);
    if (!report.revIntegrityOk) parts.push('修订标记不完整(有修订的开始或结束标记缺失),请在原 CAT 工具中核对修订');
    if (tags.length) parts.push(`${tags.length} 个句段的译文标签与原文不一致(${named(tagRows)}),请打开这些句段,用“插入原文标签”补齐后保存`);
    if (locked.length) parts.push(`${locked.length} 个锁定句段的内容与原文件不同(${named(lockedRows)})`);
    return { error: false, text: '注意:文件检查未通过:' + parts.join(';') + '。', rows: [...tagRows, ...lockedRows] };
  }

  // True when the file's fingerprint `now` is not the one the page read it at (or last wrote it
  // at): another program wrote the file meanwhile, and a save, which writes every target as the
  // page holds it, would drop that program's changes. An unknown fingerprint is no change.
  changedOnDisk(now) {
    return !!(this.fingerprint && now && now !== this.fingerprint);
  }

  // A save into a file that did not check as well-formed when it opened asks first.
  savingNeedsConsent() {
    return !!this.verify && !this.verify.wellFormed;
  }

  // ---------------------------------------------------------------------------------------------
  // Drafts: unsaved edits go to the document's draft a moment after each change, and come back
  // after a crash when the document is still the one they were made on.

  // The draft file of the open document's edits; each write carries a higher revision. `typed`
  // ({mid, target}) is what the editor holds and has not applied yet: it stands as that segment's
  // text (its level stays the edit's or the file's), so that a crash while typing loses nothing.
  draftFile(typed = null) {
    this.draftRevision = Math.max(this.draftRevision + 1, this.now());
    const drafts = this.doc.draftEntries();
    if (typed) {
      const kept = drafts.find((d) => d.mid === typed.mid);
      if (kept) kept.target = typed.target;
      else drafts.push({ mid: typed.mid, target: typed.target, ts: Date.now() });
    }
    return { fingerprint: this.fingerprint, drafts, version: 1, revision: this.draftRevision };
  }

  // The bytes of the draft that draftFile(typed) would make now, in the compact JSON the program
  // measures against its bound, without making it.
  draftBytes(typed = null) {
    const revision = Math.max(this.draftRevision + 1, this.now());
    const fingerprint = typeof this.fingerprint === 'string' ? this.fingerprint : '';
    // {"fingerprint":,"drafts":[],"version":1,"revision":}
    return 52 + jsonTextBytes(fingerprint) + this.doc.draftEntriesBytes(typed) + String(revision).length;
  }

  // What became of a draft write of the open document: `raw`, the failure's text, or null when it
  // was written. A refusal of its size holds the drafts after it back (draftHeldBack).
  draftWriteEnded(raw) {
    this.draftOversize = draftTooLarge(raw) ? { doc: this.doc } : null;
  }

  // True when the draft of what the page holds now is not to be made and sent: the program refused
  // this document's draft for its size, and this one is larger than the bound too. Made for every
  // batch of a large job (its entries, then megabytes of JSON on the page's thread), such a draft
  // held the window each time only to be refused again; the refusal already said so, and the
  // job's closing word says it again. Edits that shrink it under the bound, or another document,
  // send again.
  draftHeldBack(typed = null) {
    const o = this.draftOversize;
    if (!o || o.doc !== this.doc) return false;
    return this.draftBytes(typed) > DRAFT_MAX_BYTES;
  }

  // The bytes the draft would reach once a translation of `segs` has brought a text for each,
  // each text taken as long as its source (a model's text is rarely much shorter), with the level
  // the job gives it; the segments edited already keep their share.
  draftBytesAfterTranslating(segs) {
    const m = this.doc;
    const ts = String(this.now()).length;
    let bytes = this.draftBytes();
    for (const seg of segs) {
      if (!m.edits.has(seg.mid)) bytes += 1 + draftEditBytes(seg.mid, seg.src || '', 'Draft', ts);
    }
    return bytes;
  }

  // What the offer of a found draft says: null when there is nothing to offer for `path`, '' when
  // the file already holds all of the draft (a leftover the page clears).
  draftOffer(draft, path) {
    if (!draft || !Array.isArray(draft.drafts) || !draft.drafts.length || this.doc?.path !== path) return null;
    this.draftRevision = Math.max(this.draftRevision, draft.revision || 0);
    if (!this.doc.draftChangesFile(draft.drafts)) return '';
    const stale = draft.fingerprint && this.fingerprint && draft.fingerprint !== this.fingerprint;
    const count = this.doc.draftCount(draft.drafts);
    return `发现 ${count} 条未保存的译文(草稿)` + (stale ? ',文件在草稿之后已被修改,请核对。' : '。') + '要恢复吗?';
  }

  // ---------------------------------------------------------------------------------------------
  // The editor's undo steps: what it held before each change. Typing within a moment is one step;
  // the page's own changes (copy source, insert tags) are steps of their own.

  beginEdit(i, markup) {
    this.editing = i;
    this.editorInitial = markup;
    this.history = { undo: [], redo: [], current: markup, at: 0, typing: false };
  }

  endEdit() {
    this.editing = -1;
  }

  recordEdit(markup, typing) {
    const h = this.history;
    if (markup === h.current) return;
    const t = this.now();
    if (!(typing && h.typing && t - h.at < TYPING_STEP_MS && h.undo.length)) h.undo.push(h.current);
    h.current = markup;
    h.redo = [];
    h.at = t;
    h.typing = typing;
  }

  // One step back (or forward) from what the editor holds now; the markup to show, or null when
  // there is no step to take.
  undoRedo(markup, back) {
    const h = this.history;
    this.recordEdit(markup, false);
    const from = back ? h.undo : h.redo;
    if (!from.length) return null;
    (back ? h.redo : h.undo).push(h.current);
    h.current = from.pop();
    h.typing = false;
    return h.current;
  }

  // What the editor holds written into `seg` (with `confirm` as translated); answers a function
  // that takes the segment back to what it was before.
  keepTarget(seg, markup, confirm) {
    const m = this.doc;
    // The edit itself is put back, not a copy: a review's suggestion knows the edit it read by it
    // (see fixes).
    const before = m.edits.get(seg.mid) || null;
    m.setTarget(seg.mid, markup, confirm ? 'Translated' : undefined);
    return () => {
      if (before) m.edits.set(seg.mid, before); else m.edits.delete(seg.mid);
    };
  }

  // ---------------------------------------------------------------------------------------------
  // The side panel of the selected segment

  // Whatever the side panel shows may have changed: it is drawn again at the next selection.
  sideChanged() {
    this.sideRev++;
  }

  // The selection is now on row `i` (a move, or the same row once more, as a filter, a search
  // or a key at either end of the list leaves it): true when the panel must be drawn for it.
  // Moved away from the row the panel shows, Ctrl+1 … inserts no match of that row, and coming
  // back draws the panel anew; left on it, the panel and its matches stand, and the memory is
  // not asked again.
  selectionAt(i) {
    const f = this.sideFor;
    if (f && f.i === i && f.rev === this.sideRev && f.doc === this.doc) return false;
    if (this.matches.length) {
      this.matches = [];
      this.sideChanged();
    }
    return true;
  }

  // A ticket for drawing the side panel of row `i`, or null when the panel already shows it.
  // Every new ticket makes the replies of the earlier ones unwanted.
  sideTicket(i) {
    const m = this.doc;
    const f = this.sideFor;
    if (f && f.i === i && f.rev === this.sideRev && f.doc === m) return null;
    this.sideFor = { i, rev: this.sideRev, doc: m };
    this.matches = [];
    return this.requests.begin('selection');
  }

  sideWanted(ticket) {
    return this.requests.wanted('selection', ticket);
  }

  // The side panel's drawing under `ticket` has begun; `done` settles once it is drawn, its
  // memory matches with it.
  drawingSide(ticket, done) {
    const d = { ticket, done: Promise.resolve(done).then(() => {}, () => {}) };
    this.sideDrawing = d;
    d.done.then(() => {
      if (this.sideDrawing === d) this.sideDrawing = null;
    });
  }

  // The memory matches of the row the side panel is drawn for, once the drawing under way for it
  // has answered: Ctrl+1 … pressed as the editor opens would otherwise find none while the memory
  // is still being asked. A drawing made unwanted by a newer one is not waited for; the newer one is.
  async settledMatches() {
    for (let d = this.sideDrawing; d && this.sideWanted(d.ticket); d = this.sideDrawing) await d.done;
    return this.matches;
  }

  // The memory's entries close to `seg`'s source, best first: [{pair, score}]; null when there is
  // nothing to ask (no query, no languages) or the answer is no longer wanted (the selection moved
  // on, or `stillSelected` says so). The memory is asked once the selection has rested. Throws the
  // command's failure. `choice` (docChoice) says whether the document uses the memory and which
  // of its sources: the panel shows what the document's jobs would be given.
  async memoryMatches(seg, ticket, stillSelected = () => true, choice = null) {
    const m = this.doc;
    const plain = m.plainSource(seg);
    const q = memoryQuery(plain);
    if (!q || !m.sourceLanguage || !m.targetLanguage) return null;
    if (choice && !choice.tmEnabled) return null;
    const sources = choice && Array.isArray(choice.tmSourceFiles) ? new Set(choice.tmSourceFiles) : null;
    if (sources && !sources.size) return [];
    await this.sleep(MEMORY_SETTLE_MS);
    if (!this.sideWanted(ticket) || !stillSelected()) return null;
    const pairs = await this.memoryPairs(q, sources, 50, 'useCount');
    if (!this.sideWanted(ticket) || !stillSelected()) return null;
    return pairs.map((p) => ({ pair: p, score: similarity(plain, acceptedText(tokenize(p.srcRaw || ''))) }))
      .filter((x) => x.score >= 50).sort((a, b) => b.score - a.score).slice(0, 5);
  }

  // The memory's pairs of the open document's language pair that hold the text `q`, from the
  // sources `sources` (a Set; null: every source), each source asked on its own: a page of every
  // source together, filtered afterwards, left out the chosen sources' pairs that the others
  // crowded out of it, and a pair listed under another of its sources. A pair of two chosen
  // sources comes once.
  async memoryPairs(q, sources, limit, sortBy) {
    const m = this.doc;
    const ask = (sourceFile) => this.bridge.invoke('tm_list_pairs', {
      sourceLang: m.sourceLanguage, targetLang: m.targetLanguage, query: q, sourceFile, limit, offset: 0, sortBy, sortDir: 'desc',
    });
    const pages = await Promise.all(sources ? [...sources].map(ask) : [ask(null)]);
    const seen = new Set();
    const out = [];
    for (const page of pages) {
      for (const p of (page && page.items) || []) {
        if (p.id !== undefined && seen.has(p.id)) continue;
        seen.add(p.id);
        out.push(p);
      }
    }
    return out;
  }

  // The memory block a translation of `seg` would send (the job's TmQuery for the document's
  // choice, tmQueryOf), for the prompt preview: '' when the document uses no memory or nothing
  // is found. The job's lookup weighs every stored pair of a near length; the page can list only
  // the pairs that hold the segment's telling piece (memoryQuery), the latest seen first, and
  // ranks those as the job does. An exact hit is always among them. Throws the command's failure.
  async previewMemoryBlock(seg, choice) {
    const m = this.doc;
    const query = tmQueryOf(choice || docChoice({}, null));
    const plain = m.plainSource(seg);
    const q = memoryQuery(plain);
    if (!query.enabled || !q || !m.sourceLanguage || !m.targetLanguage) return '';
    const sources = Array.isArray(query.sourceFiles) ? new Set(query.sourceFiles) : null;
    if (sources && !sources.size) return '';
    const pairs = await this.memoryPairs(q, sources, 200, 'lastSeenSeq');
    return memoryBlock([{ mid: seg.mid, hits: memoryLookup(plain, pairs, query) }]);
  }

  // ---------------------------------------------------------------------------------------------
  // Checks, review findings and the ignore list

  // Checks `segs` in the two runs (text, then tags) and answers the merged findings. `assets` are
  // the chosen libraries; the texts each finding was made on are kept for the report. The scoped
  // rules follow the sections detected for the document (this.claims), and the consistency
  // check the settings the document and the chosen libraries give (consistencyOf).
  // A whole document's runs are made CHECK_STEP segments at a time and their arguments written in
  // slices (the bridge's invokeSliced, where it has one), `pause()` awaited between the steps: made
  // at once, the two lists and their JSON text (megabytes of it for 100k segments) held the page's
  // thread for several frames. What each run is sent is the same either way.
  async check(segs, assets, { includeUntranslated = false, pause = slicerPause() } = {}) {
    const m = this.doc;
    const args = {
      sourceLang: m.sourceLanguage || '', targetLang: m.targetLanguage || '', terms: assets.terms,
      forbidden: assets.forbidden, requiredPatterns: assets.requiredPatterns,
      consistency: consistencyOf(assets.ruleLibs, this.execPolicy), variantAllowed: assets.variantAllowed,
    };
    const run = await inSteps(segs, (part) => checkTextSegments(m, part, { includeUntranslated }), pause,
      { text: [], checked: [], skipped: 0 }, (all, r) => {
        all.text.push(...r.text);
        all.checked.push(...r.checked);
        all.skipped += r.skipped;
      });
    const claims = this.claims;
    const sectionMap = claims && await inSteps(run.text, (part) => sectionMapFor(claims, part), pause, {}, (all, r) => Object.assign(all, r));
    // The two runs are independent: both are under way at once (their arguments travel, and
    // each is checked, beside the other), and their findings are merged in the same order. The
    // text run, the longer, is written first and checked while the tag run's list is made and
    // written; the texts are kept once both have left (made beside the writing, they held back
    // the run that was written meanwhile). The tag run has no rule a section or the consistency
    // settings could change.
    const textRun = this.sendSliced('mechanical_check', { ...args, segs: run.text, sectionMap }, pause);
    await textRun.written;
    const tags = await inSteps(run.checked, (part) => checkTagSegments(m, part), pause, [], (all, r) => { all.push(...r); });
    const tagRun = tags.length ? this.sendSliced('mechanical_check', {
      ...args, segs: tags, terms: [], forbidden: [], requiredPatterns: [], variantAllowed: [], consistency: null,
    }, pause) : null;
    if (tagRun) await tagRun.written;
    await inSteps(run.text, (part) => { for (const x of part) this.checkTexts.set(x.mid, x); }, pause);
    const [textReport, tagReport] = await Promise.all([textRun.reply, tagRun && tagRun.reply]);
    const findings = await explainBrokenPatterns(mergeCheckFindings(textReport, tagReport), (name, a) => this.bridge.invoke(name, a));
    return {
      findings, skipped: run.skipped, otherPair: assets.skippedTermbases, unread: assets.unread || [],
      scopedSkipped: Number((textReport && textReport.scopedSkipped) || 0),
    };
  }

  // The call `name` with its arguments written in slices, `pause()` awaited between them, where
  // the bridge can (its invokeSliced); at once through its invoke otherwise. The command gets the
  // same text either way. Answers {reply, written}: `written` settles once the arguments are
  // written (or the call has failed), `reply` as the call does.
  sendSliced(name, args, pause) {
    let done;
    const written = new Promise((resolve) => { done = resolve; });
    let reply;
    if (typeof this.bridge.invokeSliced === 'function') reply = this.bridge.invokeSliced(name, args, pause, { written: done });
    else {
      reply = this.bridge.invoke(name, args);
      done();
    }
    // A failure is answered by `reply` where it is awaited.
    const settled = reply.then(() => {}, () => {});
    return { reply, written: Promise.race([written, settled]) };
  }

  // A segment checked again: its findings in the report are the new ones. A consistency finding
  // compares the segment with the others, which a check of one segment cannot: the segment keeps
  // the one it had until the next whole check.
  mergeRecheck(mid, findings) {
    const kept = (f) => f.mid !== mid || f.kind === 'consistency';
    this.report.findings = [...this.report.findings.filter(kept), ...findings.filter((f) => f.mid === mid && f.kind !== 'consistency')];
  }

  ignoredFinding(f) {
    return !!(f.fingerprint && this.ignored.has(f.fingerprint));
  }

  // Every finding of the report and the review, those listed (not ignored), and those that still
  // mark their segment as having a problem: a review suggestion the translator rejected is
  // settled, so it stays listed (it can be taken back) but no longer counts.
  findingsShown() {
    const all = [...(this.report?.findings || []), ...this.reviewFindings];
    const live = all.filter((f) => !this.ignoredFinding(f));
    return { all, live, open: live.filter((f) => !(f.kind === 'review' && f.decision === 'rejected')) };
  }

  // The findings of `list` the report draws, and how many more wait behind its "more" button.
  // A new check's report is drawn from its first page again.
  setReport(report) {
    this.report = report;
    this.reportLimit = LIST_PAGE;
  }

  reportPage(list) {
    return { shown: list.slice(0, this.reportLimit), more: Math.max(0, list.length - this.reportLimit) };
  }

  showMoreReport() {
    this.reportLimit += LIST_PAGE;
  }

  // The ignore list with `f` set aside (or counted again).
  ignoredWith(f, on) {
    const next = new Set(this.ignored);
    if (on) next.add(f.fingerprint); else next.delete(f.fingerprint);
    return next;
  }

  // The report's totals line: {text, passed}; null when there is no report.
  totalsLine() {
    const r = this.report;
    if (!r) return null;
    const t = findingTotals(r.findings, this.ignored);
    const extra = [t.ignored ? `已忽略 ${t.ignored}` : '', r.skipped ? `未检查未翻译句段 ${r.skipped}` : '',
      r.scopedSkipped ? `未检查的限定范围规则 ${r.scopedSkipped} 条` : '',
      (r.otherPair || []).length ? `未使用语言对不符的术语库 ${r.otherPair.join('、')}` : ''].filter(Boolean);
    // A chosen library that could not be read left its terms or rules unchecked: no pass.
    const unread = r.unread || [];
    const passed = t.passed && !unread.length;
    return { passed, text: `${passed ? '通过' : '未通过'}:错误 ${t.errors},警告 ${t.warnings}` + (extra.length ? `(${extra.join(',')})` : '') +
      (unread.length ? '。' + unreadLibrariesText(unread) : '') };
  }

  // Segments whose target markup would not be well-formed: the edited ones, or with `all` every
  // one; [{i, p}] in row order.
  brokenTargets(all = false) {
    const m = this.doc;
    const out = [];
    const test = (seg) => {
      const p = markupProblem(m.target(seg) || '');
      if (p) out.push({ i: m.index.get(seg.mid), p });
    };
    if (all) for (const seg of m.segments) test(seg);
    else for (const mid of m.edits.keys()) test(m.segments[m.index.get(mid)]);
    return out.sort((a, b) => a.i - b.i);
  }

  // The fixes earlier writes put into the open document, as it holds them now: each segment's
  // changes accepted against the same changes rejected, so that a change taken back since, in
  // full or in part (edited back and saved, rejected in another tool), is not written in again.
  carriedFixes() {
    const m = this.doc;
    const own = this.ownChanges.get(m.path);
    const carried = {};
    if (!own) return carried;
    for (const [mid, { before }] of own) {
      const seg = m.segments[m.index.get(mid)];
      if (!seg || !hasChangeMarks(seg.tgt)) continue;
      carried[mid] = { target: settledMarkup(seg.tgt, 'del'), baseTarget: taglessText(settledMarkup(seg.tgt, 'ins')) };
      if (before) carried[mid].before = true;
    }
    return carried;
  }

  // The tracked changes a write puts into the file: the translator's edits, the accepted review
  // suggestions and the fixes earlier writes put there, each against the text before any of them
  // (the write takes back this program's earlier changes that it does not carry); how many
  // suggestions are undecided; the mids of the fixes that are new, not only carried; and the
  // accepted suggestions left out as no file could hold them ({mid, reason} each, see
  // suggestionMarkup).
  fixes() {
    const m = this.doc;
    const written = this.carriedFixes();
    // A segment changed by an earlier write is based on the text before that change.
    const baseOf = (mid) => {
      if (written[mid]) return written[mid].baseTarget;
      const seg = m.segments[m.index.get(mid)];
      return seg ? taglessText(seg.tgt) : '';
    };
    const fixes = {};
    for (const [mid, e] of m.edits) fixes[mid] = { target: e.tgt, baseTarget: baseOf(mid) };
    const pending = this.reviewFindings.filter((f) => f.decision === 'pending').length;
    // An edit made after the review is the translator's last word over the suggestion, even one
    // that comes back to the reviewed text; the very edit the review itself read (an unsaved
    // translation, reviewed as it stands) is what the suggestion corrects, so the accepted
    // suggestion takes its place, written against the edit's base (the file's text: the reviewed
    // text was never written). Every change of a target is a new edit, and taking a confirm back
    // puts back the edit it replaced, so the edit itself tells which of the two it is.
    const edited = new Set(m.edits.keys());
    const refused = [];
    // A segment takes one suggestion per write: the first accepted one in the report. Another
    // accepted for the same segment is named as not written and stays accepted (the `finding`
    // keeps it for keptAfterWrite), so the translator can choose it for the next write.
    const suggested = new Set();
    for (const f of this.reviewFindings) {
      if (f.decision !== 'accepted' || !f.suggestion) continue;
      if (suggested.has(f.mid)) {
        refused.push({ mid: f.mid, reason: SAME_SEGMENT_WRITTEN, advice: SAME_SEGMENT_ADVICE, finding: f });
        continue;
      }
      const over = edited.has(f.mid) && f.reviewedEdit !== undefined && f.reviewedEdit === m.edits.get(f.mid);
      if (fixes[f.mid] && !over) continue;
      const seg = m.index.has(f.mid) ? m.segments[m.index.get(f.mid)] : null;
      const s = seg ? suggestionMarkup(m, seg, f.suggestion) : { markup: f.suggestion };
      if (s.reason) {
        refused.push({ mid: f.mid, reason: s.reason });
        continue;
      }
      if (over) edited.delete(f.mid);
      suggested.add(f.mid);
      fixes[f.mid] = { target: s.markup, baseTarget: over ? fixes[f.mid].baseTarget : written[f.mid] ? written[f.mid].baseTarget : f.baseTarget || baseOf(f.mid) };
    }
    const fresh = Object.keys(fixes);
    for (const [mid, f] of Object.entries(written)) if (!fixes[mid]) fixes[mid] = f;
    return { fixes, pending, fresh, refused };
  }

  // True when the document holds tracked changes of which the page does not know whether this
  // program wrote them: that is read from the first-pass baseline (see writtenBefore).
  needsBaseline() {
    const m = this.doc;
    const own = this.ownChanges.get(m.path);
    const checked = this.checkedMarks.get(m.path);
    return m.segments.some((seg) => !(own && own.has(seg.mid)) && !(checked && checked.has(seg.mid)) && hasChangeMarks(seg.tgt));
  }

  // Takes the tracked changes an earlier session wrote into the document as this program's: a
  // segment holding tracked changes whose target is not the one of the first-pass baseline
  // (`baseline`: Map mid -> the baseline's segment) got them after the review began; a segment as
  // the baseline holds it keeps changes of another tool, which no write takes back. Changes
  // another tool made after the review began look the same here; the write tells them apart
  // (see writeFixes).
  writtenBefore(baseline) {
    const m = this.doc;
    const own = new Map(this.ownChanges.get(m.path) || []);
    const checked = this.checkedMarks.get(m.path) || new Set();
    for (const seg of m.segments) {
      if (own.has(seg.mid) || checked.has(seg.mid) || !hasChangeMarks(seg.tgt)) continue;
      checked.add(seg.mid);
      const kept = baseline.get(seg.mid);
      if (kept && kept.tgt !== seg.tgt) own.set(seg.mid, { before: true });
    }
    this.checkedMarks.set(m.path, checked);
    this.ownChanges.set(m.path, own);
  }

  // Writes the tracked changes of the open document (see fixes) through the bridge's
  // "apply_fixes": the changes of an earlier session are found by the first-pass baseline first.
  // Segments writtenBefore took for this program's that the write refuses as holding changes it
  // did not take back are another tool's: the same fixes are written once more without them.
  // Those the write drops as changed since are another tool's too, and are not counted as the
  // translator's. Answers {r, fixes, fresh} (the result, the fixes sent and the mids of those new
  // in this write: neither carried nor asking for the change the document holds already), null
  // when another document was opened meanwhile, or throws {baseline: error} or {error, fixes}.
  // The accepted suggestions fixes() left out come back as `refused`.
  async writeFixes() {
    const m = this.doc;
    if (this.needsBaseline()) {
      let segs = null;
      try {
        segs = await this.bridge.invoke('open_sdlxliff', { path: m.path + '.firstpass.bak' });
      } catch (err) {
        // With no baseline the write says so itself, as it needs one.
        if (!/^file not found: /.test(typeof err === 'string' ? err : String((err && err.message) || err))) throw { baseline: err };
      }
      if (this.doc !== m) return null;
      if (Array.isArray(segs)) this.writtenBefore(new Map(segs.map((x) => [x.mid, x])));
    }
    const { fixes: all, fresh, refused } = this.fixes();
    const carried = this.carriedFixes();
    const renewed = fresh.filter((mid) => !(carried[mid] && carried[mid].target === all[mid].target));
    let fixes = all;
    const own = this.ownChanges.get(m.path) || new Map();
    const foreign = (mid) => !fresh.includes(mid) && own.has(mid) && own.get(mid).before;
    for (let attempt = 0; ; attempt++) {
      let r;
      try {
        r = await this.bridge.invoke('apply_fixes', { path: m.path, fixes });
      } catch (error) {
        const held = attempt === 0 ? heldChangesMids(typeof error === 'string' ? error : String((error && error.message) || error)) : null;
        if (!held || !held.length || !held.every(foreign)) throw { error, fixes };
        for (const mid of held) own.delete(mid);
        fixes = Object.fromEntries(Object.entries(fixes).filter(([mid]) => !held.includes(mid)));
        continue;
      }
      if (Array.isArray(r.droppedStale)) r = { ...r, droppedStale: r.droppedStale.filter((mid) => !foreign(mid)) };
      return { r, fixes, fresh: renewed, refused };
    }
  }

  // Keeps the segments of the fixes `sent` to the document at `path` that the write `r` applied
  // as this program's, for its later writes to carry.
  fixesWritten(path, sent, r) {
    const applied = new Set(Array.isArray(r.applied) ? r.applied : []);
    this.ownChanges.set(path, new Map(Object.keys(sent).filter((mid) => applied.has(mid)).map((mid) => [mid, { before: false }])));
  }

  // What the page says of a write `r` (see fixesSummaryText), with the segments it could not
  // write named and why: those the write skipped (it marks a change of text, never one of an
  // inline tag) and the accepted suggestions no file could hold (`refused`, see fixes), which
  // stay accepted for the translator to reword. `said` is what the page adds to the first line.
  fixesSummary(r, fresh, refused = [], said = '') {
    const skipped = Array.isArray(r.skipped) ? r.skipped : [];
    const lines = [
      skipped.length ? `跳过的 ${this.rowList(skipped)}:修改增删、移动或改动了内联标签,修订只能标出文字的改动。` : '',
      ...refusedFixesLines(refused, (mids) => this.rowList(mids)),
    ].filter(Boolean);
    return fixesSummaryText(r, fresh) + said + lines.map((x) => '\n' + x).join('');
  }

  // The review suggestions still the translator's after a write: the undecided and rejected ones,
  // accepted ones the write did not apply, and those `refused` (see fixes) as another suggestion
  // of their segment was written in their place.
  keptAfterWrite(r, refused = []) {
    const written = new Set(Array.isArray(r.applied) ? r.applied : []);
    const passedOver = new Set(refused.map((x) => x.finding).filter(Boolean));
    return this.reviewFindings.filter((f) => f.decision !== 'accepted' || !written.has(f.mid) || passedOver.has(f));
  }

  // The translator's edits a write did not apply (dropped as locked or as changed since the
  // review, or skipped): {mid, tgt, conf, unlocked} each, to stay the translator's after the file
  // is opened again, with the unlock that let a locked segment be edited.
  editsNotWritten(r) {
    const written = new Set(Array.isArray(r.applied) ? r.applied : []);
    return [...this.doc.edits].filter(([mid]) => !written.has(mid))
      .map(([mid, e]) => ({ mid, tgt: e.tgt, conf: e.conf, unlocked: this.doc.unlocked.has(mid) }));
  }

  // The confirmation levels of the edits a write did apply: the write carries their text as a
  // tracked change but never a level, so a level the translator set and had not saved would be
  // lost with the reopen. {mid, conf} each; restoreLevels puts them back.
  levelsOfWritten(r) {
    const written = new Set(Array.isArray(r.applied) ? r.applied : []);
    return [...this.doc.edits].filter(([mid, e]) => written.has(mid) && e.conf !== undefined).map(([mid, e]) => ({ mid, conf: e.conf }));
  }

  // Sets `levels` (from levelsOfWritten) on the document opened again, as unsaved edits of the
  // level alone, where the file holds another; how many were set.
  restoreLevels(levels) {
    const m = this.doc;
    let n = 0;
    for (const { mid, conf } of levels) {
      const seg = m.segments[m.index.get(mid)];
      if (!seg || seg.conf === conf || m.edited(seg)) continue;
      m.setTarget(mid, seg.tgt, conf);
      n++;
    }
    return n;
  }

  // ---------------------------------------------------------------------------------------------
  // Translation and review jobs

  // `segments`: the number of segments the job takes, or the segments themselves, whose contents
  // are then kept (see writeDrafts).
  startJob(kind, segments = 0) {
    const id = `${kind}-${this.now().toString(36)}-${this.random().toString(36).slice(2, 8)}`;
    const list = Array.isArray(segments) ? segments : null;
    const m = this.doc;
    // A translation keeps what its segments held (their text and level), so that a segment the
    // translator changes meanwhile keeps the translator's text (see writeDrafts); a review keeps
    // the unsaved edit each of its segments held, which its suggestions correct (see fixes). Each
    // job builds only its own: the other would be a copy of every target for nothing.
    const review = kind === 'review';
    this.job = { id, kind, doc: m, segments: list ? list.length : segments,
      held: list && !review ? this.retrySnapshot(list.map((s) => s.mid)) : null,
      edits: list && m && review ? new Map(list.map((s) => [s.mid, m.edits.get(s.mid)])) : null };
    return id;
  }

  endJob() {
    this.job = null;
  }

  // Whether the button `b` ("translate", "review", ...) must stay off for a job: one model job
  // at a time. A second would take the first's place, whose translations would then be written,
  // when it ends, into whichever document is open by then.
  jobHolds(b) {
    return !!this.job && (b === 'translate' || b === 'review');
  }

  // Whether an event of a job is for the job under way (a late event of an ended one is not).
  ownsJobEvent(p) {
    return !!(this.job && p && p.jobId === this.job.id);
  }

  // Writes a job's translations {mid: text} as drafts into the document the job was started on
  // (never into one opened while it ran), leaving out mids the document does not have, the
  // translations draftMarkup refuses (each pushed as {mid, reason} onto `refused` when given),
  // and the segments the translator changed since the job took them (pushed onto `kept`): the
  // translator's own text, typed while the job ran, is never put under a draft. How many were
  // written (a translation written before, by an earlier batch's event, counts again);
  // `draftedLast` counts those of them that changed a segment.
  writeDrafts(results, refused = null, kept = null) {
    const m = (this.job && this.job.doc) || this.doc;
    const held = this.job && this.job.doc === m ? this.job.held : null;
    let n = 0;
    for (const [mid, text] of Object.entries(results || {})) {
      if (!m.index.has(mid)) continue;
      const seg = m.segments[m.index.get(mid)];
      if (held && held.has(mid) && held.get(mid) !== heldKey(m, seg)) {
        if (kept) kept.push(mid);
        continue;
      }
      const draft = draftMarkup(m, seg, text);
      if (draft.reason) {
        if (refused) refused.push({ mid, reason: draft.reason });
        continue;
      }
      const was = heldKey(m, seg);
      m.setTarget(mid, draft.markup, 'Draft');
      const now = heldKey(m, seg);
      if (held && held.has(mid)) held.set(mid, now);
      if (now !== was) this.draftedLast++;
      n++;
    }
    return n;
  }

  // Why a job of `title` cannot run on `engine`: a sentence, or '' when it can.
  engineRefusal(engine, title) {
    if (!engine) return `请先在“模型与密钥”中选择${title}引擎。`;
    const refused = engineGate(this.channel, engine.kind);
    return refused ? `所选引擎在当前渠道(${channelLabel(this.channel)})不可用:${refused}。请在“模型与密钥”中改选。` : '';
  }

  // What a translation takes in `scope`: {segs, confirmed}, or {refusal} when it takes nothing.
  translateTargets(scope, selected) {
    const t = this.doc.jobTargets(scope, { selected });
    if (!t.segs.length) return { refusal: `范围“${SCOPE_NAMES[scope] || scope}”中没有可翻译的句段(锁定的句段不翻译)。` };
    return t;
  }

  // The segments a review takes: the chosen scope's, but translated ones only count.
  reviewTargets(scope, selected) {
    const m = this.doc;
    const { segs } = m.jobTargets(scope === 'untranslated' ? 'all' : scope, { selected });
    return segs.filter((s) => m.plainTarget(s).trim());
  }

  // The confirmed translations of the open document that a translation job is given as style
  // references, and what the job reports back of them: {styleRefs, styleRefsTruncated,
  // styleRefsTotal, styleRefsTaggedSkipped}. The segments the job translates (`excluded`, mids)
  // are left out: the translator asked for a new translation of them, and the old one quoted as
  // the file's authority would bring itself back. References go as plain texts, so a tagged
  // segment is no worse a reference than another and none is skipped for its tags.
  styleRefs(excluded = new Set()) {
    const m = this.doc;
    const refs = [];
    let total = 0;
    for (const s of m.segments) {
      if (excluded.has(s.mid) || m.status(s) !== 'confirmed') continue;
      const srcPlain = m.plainSource(s);
      if (!srcPlain.trim()) continue;
      total++;
      if (refs.length < STYLE_REFS_MAX) refs.push({ mid: s.mid, srcPlain, tgtPlain: m.plainTarget(s) });
    }
    return { styleRefs: refs, styleRefsTruncated: total > refs.length, styleRefsTotal: total, styleRefsTaggedSkipped: false };
  }

  // The arguments of translate_batch; `c` holds the settings, chosen assets, engine, rules and
  // whether style references go with the job (`styleEnabled`).
  translateArgs(jobId, segs, c) {
    const m = this.doc;
    const style = c.styleEnabled ? this.styleRefs(new Set(segs.map((s) => s.mid)))
      : { styleRefs: [], styleRefsTruncated: false, styleRefsTotal: 0, styleRefsTaggedSkipped: false };
    return {
      jobId, segs: segs.map((s) => ({ mid: s.mid, src: s.src, plain: m.plainSource(s) })),
      sourceLang: m.sourceLanguage || '', targetLang: m.targetLanguage || '', engine: c.engine, batchSize: c.batchSize,
      terms: c.assets.terms, rules: c.rules, translateInstructions: (c.s.ui || {}).translateInstructions || '',
      // The document's memory choice: without a list of sources the lookup searches every
      // registered source of the language pair (an empty list would search none).
      tmQuery: tmQueryOf(c.choice || docChoice({}, null)), styleEnabled: !!c.styleEnabled, ...style,
    };
  }

  // The input of preview_prompt for the segment `seg` in `mode` ("translate" or "review"): the
  // texts, terms, style references and memory block (previewMemoryBlock) a job over that segment
  // would send; the review sends no memory block.
  previewInput(mode, seg, c, tmBlock = '') {
    const m = this.doc;
    const u = c.s.ui || {};
    const style = mode !== 'review' && c.styleEnabled ? this.styleRefs(new Set([seg.mid])).styleRefs : [];
    const reviewed = this.reviewSeg(seg);
    return {
      // The review's preview shows the segment as the review job is given it.
      mode, seg: { mid: seg.mid, src: seg.src, plain: m.plainSource(seg) }, target: reviewed.tgt, targetPlain: reviewed.tgtPlain,
      sourceLang: m.sourceLanguage || '', targetLang: m.targetLanguage || '', terms: c.assets.terms, rules: c.rules,
      translateInstructions: u.translateInstructions || '', reviewInstructions: u.reviewInstructions || '',
      reviewOnlyRules: c.assets.reviewOnlyRules || [], tmBlock: mode !== 'review' ? tmBlock : '', tmEnabled: mode !== 'review' && !!tmBlock, styleRefs: style, styleEnabled: mode !== 'review' && !!c.styleEnabled,
      engineKind: (c.engine && c.engine.kind) || '',
    };
  }

  // A segment as the review is given it: the target as the translator reads it, its tracked
  // changes settled as accepted (a deletion's words are gone, an insertion's are text), with its
  // other tags; and the plain target, the base the review's fixes are written against (see
  // taglessText), which holds a deletion's words as the file's segment list does. Shown the raw
  // revision marks, a reviewer judges words no reader sees and copies the marks into its fix.
  reviewSeg(s) {
    const t = this.doc.target(s) || '';
    return { mid: s.mid, src: s.src, tgt: settledMarkup(t, 'del'), tgtPlain: taglessText(t) };
  }

  reviewArgs(jobId, segs, c) {
    const m = this.doc;
    return {
      jobId, path: m.path, segs: segs.map((s) => this.reviewSeg(s)),
      sourceLang: m.sourceLanguage || '', targetLang: m.targetLanguage || '', engine: c.engine, batchSize: c.batchSize,
      terms: c.assets.terms, rules: c.rules, reviewInstructions: (c.s.ui || {}).reviewInstructions || '',
      reviewOnly: c.assets.reviewOnlyRules,
    };
  }

  // A finished translation of `segs` (the segments the job was given): its translations written
  // as drafts, and what the page says of it ({text, kind, detail}, and `retry`, the mids of the
  // segments the job left unfinished, when there are any).
  translationDone(r, segs = []) {
    const refused = [];
    const kept = [];
    // The batches' events drafted their translations as they came: the document's draft needs
    // writing again only when the end changed a segment they left as it was (draftedLast).
    this.draftedLast = 0;
    const n = this.writeDrafts(r.result, refused, kept);
    const stop = r.status === 'terminated' ? cloudStopText(r.terminalCode, r.terminalMessage) : '';
    const why = stop ? '' : r.errorMessage || r.terminalMessage;
    // The segments of a failed batch are left as they were: a run that finishes with some of them
    // says so, or the translator takes it for done throughout. An "error" run says all failed; in
    // a cancelled one the batch under way fails by the cancel itself.
    const failed = r.status !== 'done' ? [] : (r.ledger || []).filter((e) => e.outcome === 'failed');
    const failedMids = failed.flatMap((e) => (Array.isArray(e.memberMids) && e.memberMids.length ? e.memberMids : [e.representativeMid]));
    // Translations that came back unusable were not written either: they count with the failed ones.
    const lostMids = [...new Set([...failedMids.map(String), ...refused.map((x) => x.mid)])];
    const lost = lostMids.length;
    const reason = failed.length ? failed[failed.length - 1].reason || '' : '';
    const reasons = [...new Set([reason ? explainError(reason) : '', ...refused.map((x) => x.reason)].filter(Boolean))];
    const retry = [...new Set([...unfinishedMids(r, segs), ...refused.map((x) => x.mid)])];
    // A run the translator cancelled is no failure.
    const kind = lost ? 'error' : r.status === 'done' ? 'ok' : r.status === 'cancelled' ? 'info' : 'error';
    // A run that finished with segments it could not translate did not finish them all: its word
    // leads with that, not with "完成".
    const end = r.status === 'done' && lost ? (n ? '部分完成' : '失败') : ENDS[r.status] || r.status;
    const missed = lost ? `另有 ${lost} 个句段(${this.rowList(lostMids)})未能翻译,未改动` + (reasons.length ? ':' + reasons.join(';') : '。') : '';
    // A run that stopped early leaves segments it never sent: said with their number, which the
    // retry takes, or the translator cannot tell what is left.
    // The job counts a source sent once for all its repeats ("全部 13 段翻译失败" of 14 segments):
    // the segments are counted as the grid shows them, with their sources beside when fewer.
    const left = r.status !== 'done' && retry.length ? `${retry.length} 个句段${sourcesOf(retry, segs)}未完成,未改动。` : '';
    const yours = kept.length ? `${kept.length} 个句段(${this.rowList(kept)})在翻译期间已被改动,保留了你的译文。` : '';
    const lines = [stop || (why && r.status !== 'cancelled' ? explainError(why) : ''), left, yours, ...styleNotes(r)].filter(Boolean);
    const said = {
      text: `翻译${end}:写入 ${n} 条译文(未保存)。` + missed + lines.map((x) => '\n' + x).join(''), kind,
      detail: why && explainError(why) !== why ? why : reason && explainError(reason) !== reason ? reason : '',
    };
    if (retry.length) said.retry = retry;
    return said;
  }

  // Keeps the names of a list of prompt libraries ({id, name} each) for promptlibLabel.
  notePromptlibs(list) {
    for (const p of Array.isArray(list) ? list : []) if (p && typeof p.id === 'string' && typeof p.name === 'string' && p.name.trim()) this.promptlibNames.set(p.id, p.name);
  }

  // A prompt library as the page names it: “name” when a list gave its name, else its id.
  promptlibLabel(id) {
    const name = this.promptlibNames.get(id);
    return name ? `“${name}”` : String(id);
  }

  // The segments `mids` of the job's document as the grid numbers them ("#2、#5"), in row order:
  // a few named, the rest counted.
  rowList(mids, max = 8) {
    const m = (this.job && this.job.doc) || this.doc;
    const rows = mids.map((mid) => m && m.index.get(String(mid))).filter((i) => i !== undefined).sort((a, b) => a - b);
    if (!rows.length) return mids.slice(0, max).map((x) => `mid ${x}`).join('、') + (mids.length > max ? ' 等' : '');
    return rows.slice(0, max).map((i) => '#' + (i + 1)).join('、') + (rows.length > max ? ` 等 ${rows.length} 个` : '');
  }

  // What the segments `mids` of the open document hold now, text and level (Map mid -> key): a
  // retry of them later leaves out those changed since (see retryTargets).
  retrySnapshot(mids) {
    const m = this.doc;
    const out = new Map();
    for (const mid of mids) {
      const i = m.index.get(mid);
      if (i !== undefined) out.set(mid, heldKey(m, m.segments[i]));
    }
    return out;
  }

  // The segments of the open document that a retry of `mids` translates: those still there, not
  // locked, and holding what `snapshot` (from retrySnapshot) says they held, in document order. A
  // segment the translator wrote meanwhile is the translator's: a retry would put a draft over it.
  // {segs, confirmed, changed} (changed: how many were left out so), or {refusal}.
  retryTargets(mids, snapshot = null) {
    const m = this.doc;
    const want = new Set(mids);
    let changed = 0;
    const segs = m.segments.filter((s) => {
      if (!want.has(s.mid) || m.locked(s)) return false;
      if (snapshot && snapshot.has(s.mid) && snapshot.get(s.mid) !== heldKey(m, s)) return (changed++, false);
      return true;
    });
    if (!segs.length) {
      return { refusal: changed ? `没有可重试的句段:${changed} 个已在此后改动过,未重试。` : '没有可重试的句段:它们已不在文件中,或已锁定。' };
    }
    return { segs, confirmed: segs.filter((s) => m.status(s) === 'confirmed').length, changed };
  }

  // A finished review: every suggestion waits for the translator's accept or reject before
  // anything is written. The findings belong to the document the review was started on.
  reviewDone(r) {
    const reviewed = (this.job && this.job.edits) || new Map();
    const findings = (r.findings || []).map((f) => ({ ...f, kind: 'review', decision: f.suggestion ? 'pending' : 'none', reviewedEdit: reviewed.get(f.mid) }));
    if (!this.job || this.isOpen(this.job.doc)) this.reviewFindings = findings;
    // A batch that failed, or a reply the parser could not use, leaves segments unreviewed while
    // the job still ends "done": said, or the translator takes every segment for reviewed.
    const warnings = (r.warnings || []).filter((w) => typeof w === 'string');
    // In a cancelled review the batch under way fails by the cancel itself: no failure to report.
    const failedBatches = r.status === 'cancelled' ? [] : warnings.filter((w) => w.startsWith('批审校失败:'));
    // That batch is the last one run, its failure the last word: behind the details it would read
    // as a fault of the network or the service (a cloud's call cut short says "cloud[0]
    // NetworkError"), not as the cancel it was.
    const cancelledCall = r.status === 'cancelled' && warnings.length > 0 && warnings[warnings.length - 1].startsWith('批审校失败:');
    // A batch whose answer held no object at all may have been answered in words ("all fine") or
    // not at all: its segments cannot be taken for reviewed.
    const wordsOnly = warnings.filter((w) => w === REVIEW_NO_OBJECT).length;
    const unread = warnings.filter((w) => !w.startsWith('批审校失败:') && w !== REVIEW_NO_OBJECT).length;
    // Such a run did not review every segment: its word leads with that, not with "完成".
    const end = r.status === 'done' && (failedBatches.length || wordsOnly) ? '部分完成' : ENDS[r.status] || r.status;
    const stop = r.status === 'terminated' ? cloudStopText(r.terminalCode, r.terminalMessage) : '';
    // A stop names its own cause; the batch it failed on needs no second word.
    const notes = [
      failedBatches.length && !stop ? `有 ${failedBatches.length} 批未能审校,其中的句段没有意见:` + explainError(failedBatches[failedBatches.length - 1].slice('批审校失败:'.length)) : '',
      wordsOnly ? `有 ${wordsOnly} 批的回答不是所要求的格式(其中没有可读的意见),这些批的句段可能未审校。需要时请重新审校,或换用其他模型。` : '',
      unread ? `模型的回答有 ${unread} 处未能使用,已忽略(见“详情”)。` : '',
      stop,
    ].filter(Boolean);
    // A read-only file takes no revisions: the closing word says so and what to do, rather than
    // pointing at a button that is off.
    const reviewedDoc = (this.job && this.job.doc) || this.doc;
    const next = !findings.length ? '' : reviewedDoc && reviewedDoc.readOnly ? READ_ONLY_REVIEW_TEXT
      : '逐条“采纳”或“拒绝”建议后,用“写入修订”把采纳的建议以修订形式写入文件。';
    return {
      text: `审校${end}:${findings.length} 条意见。` + next +
        notes.map((x) => '\n' + x).join(''),
      kind: (r.status === 'done' || r.status === 'cancelled') && !failedBatches.length && !wordsOnly ? 'ok' : 'error',
      detail: (cancelledCall ? warnings.slice(0, -1) : warnings).join('\n'),
    };
  }
}

// What a review of a read-only file says of its suggestions: they can be read, not written, and
// what lets them be written (the findings do not outlive the file's next open).
export const READ_ONLY_REVIEW_TEXT = '此文件是只读的,“写入修订”和“保存”不可用,建议只能查看。要把建议写入文件,请去掉文件的只读属性(或复制一份可写的文件),重新打开后再审校。';

// A model's `text` for `seg` of `m` as the target markup it is written as ({markup}, see
// modelMarkup: a bare "<" or "&" is the character it reads as), or why it is not written
// ({reason}). `held`: the markup whose tags the answer may hold and whose text it may copy as is;
// `say`: the reasons in the road's words. An empty answer for a segment with a source would wipe
// what the segment held; tags that do not pair would make every later save of the document fail,
// which the editor refuses as well; a tag the segment does not hold names nothing the file
// defines, and no editor can put one there. A revision mark is the tracked-change writer's alone:
// one a model wrote would stand for a change nobody made, with no revision behind it, and the
// words it marks deleted would vanish from the text as read. (A tag left out is written: the
// checks name it, as in the editor.)
function modelTextMarkup(m, seg, text, held, say) {
  if (typeof text !== 'string') return { reason: say.notText };
  if (!text.trim() && m.plainSource(seg).trim()) return { reason: say.empty };
  const markup = modelMarkup(text, held);
  const p = markupProblem(markup);
  if (p) return { reason: say.unpaired(p) };
  if (REVISION_MARK.test(markup)) return { reason: say.revision };
  if (missingTags(markup, held.join('')).length) return { reason: say.foreignTag };
  return { markup };
}

// An opening revision mark, whatever the order of its attributes.
const REVISION_MARK = /<mrk\b[^>]*\bmtype\s*=\s*(["'])x-sdl-(?:added|deleted)\1/;

// The translation `text` a job returned for `seg` of the document `m` (see modelTextMarkup).
export function draftMarkup(m, seg, text) {
  return modelTextMarkup(m, seg, text, [seg.src || ''], {
    notText: '模型返回的不是文本',
    empty: '模型返回的译文为空',
    unpaired: () => '模型返回的译文标签不成对(写入后文件将无法保存),请重试或手动翻译',
    revision: '模型返回的译文含有修订标记,请重试或手动翻译',
    foreignTag: '模型返回的译文含有原文中没有的标签,请重试或手动翻译',
  });
}

// An accepted review suggestion for `seg` of `m` as the target markup a write puts into the file
// ({markup}), or why no file could hold it ({reason}). The reviewer is shown the segment's markup
// and answers in kind, as a translation does; its tags must be ones the segment holds (its
// source's or its target's), or the write fails for every fix.
export function suggestionMarkup(m, seg, suggestion) {
  return modelTextMarkup(m, seg, suggestion, [seg.src || '', m.target(seg) || ''], {
    notText: '建议不是文本',
    empty: '建议的译文为空',
    unpaired: (p) => '建议的译文标签不成对:' + markupProblemText(p).replace(/。.*$/s, ''),
    revision: '建议的译文含有修订标记',
    foreignTag: '建议的译文含有该句段中没有的标签',
  });
}

// Why an accepted suggestion is left out when another one of its segment is written, and what
// the translator can do: the next write takes it in place of the one written now.
const SAME_SEGMENT_WRITTEN = '同一句段已写入另一条采纳的建议';
const SAME_SEGMENT_ADVICE = '它仍为已采纳,再次“写入修订”即以它替换已写入的那条;不需要时请改为拒绝。';

// The lines that name the accepted suggestions a write left out ({mid, reason, advice?} each),
// one per reason; `rows` names mids as the grid numbers them. A suggestion no file could hold is
// to be reworded; one passed over for another of its segment says so itself (`advice`).
function refusedFixesLines(refused, rows) {
  const by = new Map();
  for (const { mid, reason, advice } of refused) {
    const key = reason + '\n' + (advice || '');
    const line = by.get(key) || { reason, advice: advice || '请用“修改”改写建议后再写入。', mids: [] };
    if (!line.mids.includes(mid)) line.mids.push(mid);
    by.set(key, line);
  }
  return [...by.values()].map(({ reason, advice, mids }) => `未写入采纳的建议 ${rows(mids)}:${reason};${advice}`);
}

// What the page says when a write has nothing to write but accepted suggestions it left out.
export function nothingToWriteText(refused, rows) {
  return ['没有可写入的修改。', ...refusedFixesLines(refused, rows)].join('\n');
}

// The job progress line. A job counts segments of one source text (a review: of one source and
// target) once, as they are sent once; when that makes fewer than the segments of `job` ({kind,
// segments}), the line says what it counts, or its 6 / 13 beside the 7 translations written
// at the end, or beside the 14 segments named above it, reads as a contradiction.
export function jobCountsText(p, job = null) {
  const total = p.total || 0;
  const grouped = job && job.segments > total && total > 0;
  const what = !grouped ? '' : job.kind === 'review' ? ` 组(共 ${job.segments} 个句段,原文和译文都相同的只审一次)` :
    ` 种原文(共 ${job.segments} 个句段,原文相同的只译一次)`;
  return `${p.done || 0} / ${total}${what}` + (p.failed ? `,失败 ${p.failed}` : '') +
    (p.totalBatches ? ` · 批次 ${p.currentBatch || 0}/${p.totalBatches}` : '');
}
