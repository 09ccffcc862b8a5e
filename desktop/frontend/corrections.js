// The road from a reviewer's corrections to rules, without the page: the mined candidates and what
// their counts say, the items a model groups, the groups and rule drafts the page keeps beside the
// document, and the rules they add to a rule library. No DOM; tested under Node.
import { CLAIMS, DESCRIPTION } from './workbench_model.js';

// A MergeItem's id and freq are unsigned 32-bit numbers: a larger count is sent as the largest.
const U32_MAX = 4294967295;

// The page's own format of the ".correctiongroups.json" side file. A file of another version, or
// none (the program answers null), reads as no saved work.
export const GROUPS_FILE_VERSION = 1;

// What the mining found, in words: the candidates, those of little value (not chosen at first),
// and how well the two versions lined up. Only a change whose old or new wording holds a Chinese
// character is a candidate: a file of another target language gives none, and is told so.
export function minedReportText(result) {
  const cands = (result && result.cands) || [];
  const r = (result && result.report) || {};
  if (!cands.length) {
    const lined = lineUpText(r);
    return `两个版本之间没有找到含汉字的译文改动(只统计原译或改后写法中有汉字的改动)。${lined}`;
  }
  const low = Number(r.lowValue) || 0;
  const lowText = low ? `其中 ${low} 条只改了标点、数字或单个字符,价值较低,默认不选。` : '';
  return `找到 ${cands.length} 条译文改动候选(相同的改动已合并计数)。${lowText}${lineUpText(r)}`;
}

function lineUpText(r) {
  const parts = [];
  if (r.origOnly) parts.push(`${r.origOnly} 个句段只在一审版本中`);
  if (r.finalOnly) parts.push(`${r.finalOnly} 个句段只在终稿中`);
  if (r.srcMismatch) parts.push(`${r.srcMismatch} 个句段两版的原文不同`);
  if (!parts.length) return '两个版本的句段一一对应。';
  return `${parts.join(',')}:这些句段没有比较,请确认选的是同一文件的两个版本。`;
}

// The mined candidates as the page keeps them: each with an id (its place, from 1) and whether the
// translator chose it; one of little value is not chosen at first.
export function candidatesOf(result) {
  return ((result && result.cands) || []).map((c, n) => ({
    id: n + 1, old: String(c.old ?? ''), new: String(c.new ?? ''), freq: Number(c.freq) || 0,
    sample: String(c.sample ?? ''), lowValue: !!c.lowValue, chosen: !c.lowValue,
  }));
}

// The chosen candidates as the items the model groups.
export function mergeItemsOf(cands) {
  return cands.filter((c) => c.chosen).map((c) => ({ id: c.id, old: c.old, new: c.new, freq: Math.min(Math.max(0, Math.floor(c.freq)), U32_MAX) }));
}

const KINDS = new Set(['term', 'typo', 'style']);

export const KIND_NAMES = { term: '术语', typo: '错别字', style: '风格' };

// The model's groups as the page keeps them: {groups, notes}. The model is asked to put each
// candidate in one group at most and to invent none, and nothing holds it to that: an id that
// names no candidate sent is left out, and so is one that an earlier group already holds; the
// notes say so, with the model's own report lines.
export function groupsFromMerge(result, cands) {
  const sent = new Set(cands.filter((c) => c.chosen).map((c) => c.id));
  const taken = new Set();
  let unknown = 0;
  let repeated = 0;
  const groups = [];
  for (const g of (result && result.groups) || []) {
    const members = [];
    for (const id of g.memberIds || []) {
      if (!sent.has(id)) { unknown++; continue; }
      if (taken.has(id)) { repeated++; continue; }
      taken.add(id);
      members.push(id);
    }
    if (!members.length && !(g.coreOld || g.reprOld)) continue;
    groups.push(normalGroup({ ...g, memberIds: members }));
  }
  const notes = ((result && result.report) || []).map(String);
  if (unknown) notes.push(`模型给出的 ${unknown} 个编号不在所发的候选中,已略去。`);
  if (repeated) notes.push(`${repeated} 个候选被模型归入了不止一组,只留在第一组。`);
  const left = [...sent].filter((id) => !taken.has(id)).length;
  if (left) notes.push(`${left} 条候选没有归入任何组。`);
  return { groups, notes };
}

// A group with every field of its kind: texts as texts, a kind the page knows ("style" else).
export function normalGroup(g = {}) {
  const text = (v) => (typeof v === 'string' ? v : '');
  return {
    name: text(g.name), kind: KINDS.has(g.kind) ? g.kind : 'style', reprOld: text(g.reprOld), reprNew: text(g.reprNew),
    coreOld: text(g.coreOld), coreNew: text(g.coreNew),
    memberIds: Array.isArray(g.memberIds) ? g.memberIds.filter((x) => Number.isInteger(x)) : [], note: text(g.note),
    chosen: g.chosen !== false,
  };
}

// One group made by hand from the chosen candidates: its core is the first one's change.
export function groupOfCandidates(cands) {
  const chosen = cands.filter((c) => c.chosen);
  if (!chosen.length) return null;
  const first = chosen[0];
  return normalGroup({ name: `${first.old} → ${first.new}`, kind: 'style', reprOld: first.old, reprNew: first.new,
    coreOld: first.old, coreNew: first.new, memberIds: chosen.map((c) => c.id), note: '' });
}

// The ".correctiongroups.json" document of the page's state.
export function groupsFileOf(state) {
  return {
    version: GROUPS_FILE_VERSION, origPath: state.origPath || '', finalPath: state.finalPath || '',
    report: state.report || null, cands: state.cands || [], groups: state.groups || [], notes: state.notes || [],
  };
}

// The page's state from a ".correctiongroups.json" document; null when it holds none the page
// wrote (a missing or broken file is null from the program already).
export function groupsFileState(value) {
  if (!value || typeof value !== 'object' || value.version !== GROUPS_FILE_VERSION) return null;
  const cands = Array.isArray(value.cands) ? value.cands.filter((c) => c && Number.isInteger(c.id)).map((c) => ({
    id: c.id, old: String(c.old ?? ''), new: String(c.new ?? ''), freq: Number(c.freq) || 0, sample: String(c.sample ?? ''),
    lowValue: !!c.lowValue, chosen: !!c.chosen,
  })) : [];
  return {
    origPath: String(value.origPath || ''), finalPath: String(value.finalPath || ''),
    report: value.report && typeof value.report === 'object' ? value.report : null, cands,
    groups: Array.isArray(value.groups) ? value.groups.filter((g) => g && typeof g === 'object').map(normalGroup) : [],
    notes: Array.isArray(value.notes) ? value.notes.map(String) : [],
  };
}

// ---------------------------------------------------------------------------------------------
// Rule drafts

// A draft is one rule to be: "forbidden" (the old wording must not appear again) or "required"
// (when the source holds a word, the target must hold the new wording; a term mapping).
export const DRAFT_TYPES = { forbidden: '禁用词', required: '必含规则' };

// The draft of one group: the old wording forbidden, the note saying what replaces it; as a
// required pattern its label is the group's name.
export function draftOfGroup(g, id) {
  const oldText = (g.coreOld || g.reprOld || '').trim();
  const newText = (g.coreNew || g.reprNew || '').trim();
  const why = [g.name, g.note].filter((x) => x && x.trim()).join(':');
  return {
    id, type: 'forbidden', term: oldText, note: `应改为“${newText}”${why ? `(${why})` : ''}`,
    whenSource: '', requireTarget: newText, label: g.name || `${oldText} → ${newText}`, scope: '', from: g.name || '',
  };
}

// The drafts of a ".ruledrafts.json" document (null, a default or a broken one: none).
export function draftsOf(value) {
  const list = value && typeof value === 'object' && Array.isArray(value.drafts) ? value.drafts : [];
  const text = (v) => (typeof v === 'string' ? v : '');
  return list.filter((d) => d && typeof d === 'object').map((d, n) => ({
    id: text(d.id) || `d${n + 1}`, type: d.type === 'required' ? 'required' : 'forbidden', term: text(d.term), note: text(d.note),
    whenSource: text(d.whenSource), requireTarget: text(d.requireTarget), label: text(d.label), scope: text(d.scope), from: text(d.from),
  }));
}

// A new draft id, unlike those of `drafts`.
export function nextDraftId(drafts) {
  let n = drafts.length + 1;
  const have = new Set(drafts.map((d) => d.id));
  while (have.has(`d${n}`)) n++;
  return `d${n}`;
}

export const SCOPES = { '': '全文', [CLAIMS]: '权利要求', [DESCRIPTION]: '说明书' };

// What keeps a draft from being a rule, in words; '' when nothing does.
export function draftProblem(d) {
  if (d.type === 'forbidden') return d.term.trim() ? '' : '禁用词为空';
  if (!d.whenSource.trim()) return '必含规则需要填写“原文包含”';
  if (!d.requireTarget.trim()) return '必含规则需要填写“译文须含”';
  return '';
}

// The rule of a draft as the rule library holds it: {key, rule}. Both sides are literal texts: a
// reviewer's wording is no pattern.
export function ruleOfDraft(d) {
  if (d.type === 'forbidden') return { key: 'forbidden', rule: { term: d.term.trim(), note: d.note, isRegex: false, scope: d.scope } };
  return { key: 'requiredPatterns', rule: { whenSource: d.whenSource.trim(), requireTarget: d.requireTarget.trim(), label: d.label || d.from,
    scope: d.scope, whenSourceIsRegex: false, requireTargetIsRegex: false } };
}

// ---------------------------------------------------------------------------------------------
// Into a rule library

// The members of a rule that say what it checks: a rule equal in these is the library's already.
const SAME = {
  forbidden: (r) => [r.term, !!r.isRegex, r.scope || ''],
  requiredPatterns: (r) => [r.whenSource, r.requireTarget, r.whenSourceIsRegex !== false, r.requireTargetIsRegex !== false, r.scope || ''],
  reviewOnlyRules: (r) => [r.label, r.text],
  variantAllowed: (r) => [r],
};

// The library with `additions` ([{key, rule}], key one of forbidden, requiredPatterns,
// reviewOnlyRules, variantAllowed, or recommendedConsistency with the settings as rule) added:
// {lib, added, already}. A rule the library holds already is not added twice. The library given
// is left as it was.
export function libraryWith(lib, additions) {
  const out = { ...lib };
  for (const key of Object.keys(SAME)) out[key] = Array.isArray(lib[key]) ? [...lib[key]] : [];
  const seen = {};
  for (const key of Object.keys(SAME)) seen[key] = new Set(out[key].map((r) => JSON.stringify(SAME[key](r))));
  let added = 0;
  let already = 0;
  for (const { key, rule } of additions) {
    if (key === 'recommendedConsistency') {
      out.recommendedConsistency = rule;
      added++;
      continue;
    }
    const k = JSON.stringify(SAME[key](rule));
    if (seen[key].has(k)) { already++; continue; }
    seen[key].add(k);
    out[key].push(rule);
    added++;
  }
  return { lib: out, added, already };
}

// A rule library's save refused because it was saved elsewhere since it was read.
export function isRevisionConflict(raw) {
  // The word may come after a prefix of the layer that passed the failure on.
  return String(raw ?? '').includes('修订冲突');
}

// What the translator reads when adding rules to a library failed: nothing was written.
export function addFailedText(libName, raw) {
  if (isRevisionConflict(raw)) {
    return `规则库“${libName}”在读取之后已被另处修改(例如资源库页或助手),为免覆盖,这次没有写入任何规则。请再点一次“加入规则库”:会重新读取规则库再加入。`;
  }
  return `规则没有加入规则库“${libName}”,规则库未改动:`;
}

// The added count in words.
export function addedText(libName, added, already, revision) {
  const dup = already ? `,${already} 条规则库中已有,未重复加入` : '';
  return `已把 ${added} 条规则加入规则库“${libName}”(修订 ${revision})${dup}。`;
}

// ---------------------------------------------------------------------------------------------
// Rules distilled from a style guide

// The parts of a DistillDraft the translator can take, each {section, text, key, rule}: a term of
// the term map becomes a required pattern of literal texts (the source term asks for its
// rendering), the rest goes where the library keeps its kind.
export function distillChoices(draft) {
  const out = [];
  const d = draft || {};
  for (const t of d.termMap || []) {
    if (!(t.source || '').trim() || !(t.target || '').trim()) continue;
    out.push({ section: 'term', text: `${t.source} → ${t.target}${t.note ? `(${t.note})` : ''}`, key: 'requiredPatterns',
      rule: { whenSource: t.source, requireTarget: t.target, label: `术语:${t.source} → ${t.target}`, scope: scopeOf(t.scope),
        whenSourceIsRegex: !!t.sourceIsRegex, requireTargetIsRegex: false } });
  }
  for (const f of d.forbidden || []) {
    out.push({ section: 'forbidden', text: `${f.term}${f.isRegex ? '(正则)' : ''}${f.note ? `:${f.note}` : ''}`, key: 'forbidden', rule: { ...f, scope: scopeOf(f.scope) } });
  }
  for (const r of d.requiredPatterns || []) {
    out.push({ section: 'required', text: `原文含 ${r.whenSource} 则译文须含 ${r.requireTarget}${r.label ? `(${r.label})` : ''}`, key: 'requiredPatterns', rule: { ...r, scope: scopeOf(r.scope) } });
  }
  for (const r of d.reviewOnly || []) {
    out.push({ section: 'reviewOnly', text: `${r.label}:${r.text}`, key: 'reviewOnlyRules', rule: r });
  }
  for (const v of d.variantAllowed || []) out.push({ section: 'variant', text: v, key: 'variantAllowed', rule: v });
  if (d.consistency) {
    const c = d.consistency;
    out.push({ section: 'consistency', text: `同一原文至少 ${c.minVariantsToFlag} 种译法时提示,忽略短于 ${c.ignoreSourceShorterThan} 个字符的原文${c.enabled === false ? '(关闭)' : ''}`,
      key: 'recommendedConsistency', rule: c });
  }
  return out;
}

// The model writes "all" for every section; the library's rules say so with an empty scope.
function scopeOf(scope) {
  return scope === CLAIMS || scope === DESCRIPTION ? scope : '';
}

export const DISTILL_SECTIONS = { term: '术语(原文→译文)', forbidden: '禁用词', required: '必含规则', reviewOnly: '仅供审校的规则', variant: '允许多种译法的原文', consistency: '译法一致性检查' };

// What the distillation gave, in words.
export function distillReportText(draft, choices) {
  const lines = ((draft && draft.report) || []).map(String);
  if (!choices.length) return `模型没有给出可用的规则。${lines.length ? lines.join(' ') : ''}`;
  const counts = {};
  for (const c of choices) counts[c.section] = (counts[c.section] || 0) + 1;
  const said = Object.entries(counts).map(([k, n]) => `${DISTILL_SECTIONS[k]} ${n} 条`).join('、');
  return `模型给出 ${said}。请逐条核对,勾选要加入规则库的条目。${lines.length ? `\n模型的说明:${lines.join(' ')}` : ''}`;
}
