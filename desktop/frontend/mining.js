// Term mining over the open document or a memory's pairs, and the document's saved queries,
// without the page: the
// pairs the mining commands are sent, their candidates as the translator reads and picks them,
// the terms a termbase takes from them, and the saved-query file's contents. No DOM here.
import { primaryLanguage, engineGate, modelJobEngines, channelLabel, fileName } from './model.js';
import { acceptedText, tokenize } from './markup.js';

// The local miner reads its pairs one way round: "src" the English side, "tgt" the Chinese side,
// where the Chinese term and its parenthesised English gloss are looked for. A document from
// Chinese has its sides turned for it; every other document is sent as it stands (a short source
// with a short translation is a candidate in any pair of languages).
export function localSidesTurned(langs) {
  const { source, target } = langs || {};
  return primaryLanguage(source) === 'zh' && primaryLanguage(target) !== 'zh';
}

// The pairs one mining run is sent: one per segment, in document order, named "#n" by the
// segment's number (the candidates carry these as where they were found) and weighing 1 each,
// unless a segment brings its own `provenance` and `weight`.
// `segments` is [{source, target}] as read (plain texts); `mode` is 'local' or 'llm'. A local
// pair needs the side its miner searches (the Chinese one when the sides are turned, else the
// translation); a model's pair needs both sides, as it only proposes what both contain.
export function miningPairs(segments, langs, mode) {
  const turned = mode === 'local' && localSidesTurned(langs);
  const out = [];
  segments.forEach((s, i) => {
    const source = String((s && s.source) || '');
    const target = String((s && s.target) || '');
    const src = turned ? target : source;
    const tgt = turned ? source : target;
    if (!tgt.trim()) return;
    if (mode !== 'local' && !src.trim()) return;
    out.push({ src, tgt, provenance: s.provenance ?? '#' + (i + 1), weight: s.weight ?? 1 });
  });
  return out;
}

// Where a candidate mined from the memory was found, as its row shows it.
export const MEMORY_PROVENANCE = '记忆库';

// The pairs of a memory's dump (rows of [source markup, target markup, use count], as
// `tm_dump_pairs` answers) as one mining run is sent: the texts as a reader sees them, each pair
// weighing its use count (a pair never used weighs 1 in the miner, as every pair does at least).
export function memoryMiningPairs(rows, langs, mode) {
  const segments = (Array.isArray(rows) ? rows : []).map((r) => ({
    source: acceptedText(tokenize(String((r && r[0]) || ''))),
    target: acceptedText(tokenize(String((r && r[1]) || ''))),
    provenance: MEMORY_PROVENANCE,
    weight: Math.max(0, Math.floor(Number(r && r[2]) || 0)),
  }));
  return miningPairs(segments, langs, mode);
}

// The most pairs of a memory one mining run takes in. The memory hands over every pair it holds
// for the language pair (or the file) at once: the page reads that reply, turns each pair into
// the texts a reader sees and sends them all again, on its one thread, and draws every candidate
// in one table; a model is sent them all, a couple of dozen pairs a call at the default output
// size. Measured on a release build with pairs of patent sentences (about 100 characters a side):
// 100,000 pairs are 35 MB each way, 3 s from the click to the result with the page held for over
// a second in one piece, and about 4,000 model calls; 20,000 pairs are a fifth of that, and about
// 800 calls, which the translator is asked to confirm. Past the bound one source file at a time
// is mined.
export const MEMORY_MINING_MAX_PAIRS = 20000;

function pairsOfMemoryText({ sourceLang, targetLang, sourceFile }) {
  const pair = `记忆库 ${sourceLang} → ${targetLang}`;
  return sourceFile ? `${pair} 中来自 ${fileName(sourceFile)} 的句对` : `${pair} 的句对`;
}

// Why the pairs of `memory` ({sourceLang, targetLang, sourceFile}), `count` of them, are too
// many for one run, and which of `files` (the memory's source files as `tm_source_files` lists
// them, [{sourceFile, count}], most pairs first) could be mined instead: {text, files} with the
// files that fit, largest first (at most `offer` of them), or null when the pairs fit.
export function memoryMiningLimit(memory, count, files = [], offer = 5) {
  const n = Number(count) || 0;
  if (n <= MEMORY_MINING_MAX_PAIRS) return null;
  const fit = (Array.isArray(files) ? files : [])
    .filter((f) => f && f.sourceFile && f.sourceFile !== memory.sourceFile && Number(f.count) > 0 && Number(f.count) <= MEMORY_MINING_MAX_PAIRS)
    .slice(0, offer);
  const lead = `未挖掘:${pairsOfMemoryText(memory)}有 ${n} 个,超过一次挖掘能处理的 ${MEMORY_MINING_MAX_PAIRS} 个。`;
  const what = fit.length ? '请改为挖掘一个来源文件的句对:'
    : memory.sourceFile ? '请在工作台打开一个较小的文件,从“更多”菜单挖掘它的术语。'
      : `没有句对不超过 ${MEMORY_MINING_MAX_PAIRS} 个的来源文件:请在工作台打开一个文件,从“更多”菜单挖掘它的术语。`;
  return { text: lead + what, files: fit };
}

// How a source file offered in place of a whole memory is named on its button.
export function memoryFileChoice(file) {
  return `${fileName(file.sourceFile)}(${Number(file.count) || 0} 个句对)`;
}

const KIND_LABELS = { gloss: '括注', short_seg: '短句段', llm: '模型' };

export function kindLabel(kind) {
  return KIND_LABELS[kind] || kind || '';
}

// The segment numbers of a candidate's provenance, in number order ("#10" sorts before "#2" as
// text); entries that name no segment are kept after them as they are.
export function provenanceNumbers(provenance) {
  const list = Array.isArray(provenance) ? provenance : [];
  const numbers = [];
  const other = [];
  for (const p of list) {
    const m = /^#(\d+)$/.exec(String(p));
    if (m) numbers.push(Number(m[1])); else other.push(String(p));
  }
  numbers.sort((a, b) => a - b);
  return { numbers, other };
}

// The segment of `pairs` (as sent) a model's candidate was found in: its samples are the first
// characters of that pair's two sides. Null when no pair begins so.
function sampledSegment(c, pairs) {
  const src = String(c.sampleSrc || '');
  const tgt = String(c.sampleTgt || '');
  if (!src && !tgt) return null;
  const p = pairs.find((x) => x.src.startsWith(src) && x.tgt.startsWith(tgt));
  const m = p && /^#(\d+)$/.exec(p.provenance);
  return m ? Number(m[1]) : null;
}

// The candidates as rows in the document's direction: `source` in the document's source
// language, `target` in its target language. The local miner's candidates of a turned document
// have their sides turned back. A model's candidates name no segment ("llm" says only who found
// them): their segment is the one of `pairs` (the pairs sent) their samples come from.
export function candidateRows(candidates, { turned = false, pairs = [] } = {}) {
  return (Array.isArray(candidates) ? candidates : []).map((c, n) => {
    const display = String(c.sourceDisplay || c.sourceKey || '');
    const other = String(c.target || '');
    let { numbers, other: elsewhere } = provenanceNumbers(c.provenance);
    if (c.kind === 'llm') {
      elsewhere = elsewhere.filter((p) => p !== 'llm');
      const at = numbers.length ? null : sampledSegment(c, pairs);
      if (at) numbers = [at];
    }
    return {
      id: n,
      source: turned ? other : display,
      target: turned ? display : other,
      kind: String(c.kind || ''),
      freq: Number(c.freq) || 0,
      confidence: Number(c.confidence) || 0,
      segments: numbers,
      elsewhere,
      sampleSource: String((turned ? c.sampleTgt : c.sampleSrc) || ''),
      sampleTarget: String((turned ? c.sampleSrc : c.sampleTgt) || ''),
    };
  });
}

// A term's source as the termbase compares it: trimmed, inner white space as one space, lower
// case (as the program's term key, for the texts a page meets).
export function sourceKey(text) {
  return String(text ?? '').trim().replace(/\s+/g, ' ').toLowerCase();
}

// What the termbase already says about a row: 'same' (the term is there with this translation),
// 'other' (the source is there with another translation: `targets` names them) or 'new'.
export function termbaseMark(row, terms) {
  const key = sourceKey(row.source);
  const target = String(row.target || '').trim();
  const targets = [];
  for (const t of Array.isArray(terms) ? terms : []) {
    if (!t || t.sourceIsRegex || sourceKey(t.source) !== key) continue;
    const tt = String(t.target || '').trim();
    if (tt === target) return { mark: 'same', targets: [] };
    if (tt && !targets.includes(tt)) targets.push(tt);
  }
  return targets.length ? { mark: 'other', targets } : { mark: 'new', targets: [] };
}

// A picked row as a termbase's term. `note` says where it came from.
export function termOf(row, note) {
  return { source: String(row.source || '').trim(), target: String(row.target || '').trim(), forms: [], targetForms: [], note: note || '',
    enforce: false, scope: '', sourceIsRegex: false };
}

// The termbase's terms with the picked rows added: a row without a source or a translation, and
// one the termbase already holds with the same translation (or that was picked twice), is left
// out and counted. The terms already there are kept as they are, in their order.
export function termsWithPicked(terms, rows, note) {
  const out = Array.isArray(terms) ? terms.slice() : [];
  let added = 0;
  let held = 0;
  let blank = 0;
  for (const row of rows) {
    const t = termOf(row, note);
    if (!t.source || !t.target) { blank++; continue; }
    if (termbaseMark(t, out).mark === 'same') { held++; continue; }
    out.push(t);
    added++;
  }
  return { terms: out, added, held, blank };
}

// What the result of an add says.
export function addedText(name, { added, held, blank }) {
  const parts = [`已加入术语库“${name}”${added} 条术语。`];
  if (held) parts.push(`${held} 条已在术语库中,未重复加入。`);
  if (blank) parts.push(`${blank} 条缺原文或译文,未加入。`);
  return parts.join('');
}

// Why the model mining cannot run with this engine on this channel, or ''. The cloud engine does
// not serve the mining.
export function miningEngineRefusal(engine, channel) {
  if (!engine) return `用模型挖掘需要引擎:请先在“模型与密钥”中选择${modelJobEngines(channel)}。`;
  if (engine.kind === 'cloud') return `用模型挖掘不支持云服务引擎:请在“模型与密钥”中改选${modelJobEngines(channel)}。`;
  const why = engineGate(channel, engine.kind);
  return why ? `所选引擎在当前渠道(${channelLabel(channel)})不可用:${why}。请在“模型与密钥”中改选。` : '';
}

// What a finished run says: how many candidates, from how many segments (or, `fromMemory`, from
// how many of the memory's pairs).
export function minedText(mode, count, pairs, fromMemory = false) {
  const how = mode === 'local' ? '本地挖掘' : '模型挖掘';
  const unit = fromMemory ? '句对' : '句段';
  const where = fromMemory ? '记忆库中' : '本文件';
  if (!pairs) return `${how}未进行:${where}没有可挖掘的${unit}${mode === 'local' ? '' : '(需要原文和译文都不为空)'}。`;
  if (!count) return `${how}完成:${pairs} 个${unit}中没有找到术语候选。`;
  return `${how}完成:从 ${pairs} 个${unit}中找到 ${count} 条术语候选。勾选要加入的候选(可先修改原文和译文),再选择术语库加入。`;
}

// ---------------------------------------------------------------------------------------------
// Saved queries: the document's ".queries.json" holds {fileFingerprint, queries: [{name, filter,
// match, source, target}]}; the fingerprint is the document file's when the list was saved.

export const QUERY_DEFAULTS = { filter: 'all', match: 'any', source: '', target: '' };

function queryOf(q) {
  if (!q || typeof q !== 'object' || typeof q.name !== 'string' || !q.name.trim()) return null;
  const text = (v, d) => (typeof v === 'string' ? v : d);
  return { name: q.name.trim(), filter: text(q.filter, 'all') || 'all', match: text(q.match, 'any') || 'any', source: text(q.source, ''), target: text(q.target, '') };
}

// The saved queries of a document as read (`value` any JSON value: a file written by hand, or by
// a later version, is read for what it holds), and whether they were saved for another version
// of the file than `fingerprint` (an empty fingerprint on either side says nothing).
export function savedQueries(value, fingerprint) {
  const v = value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  const queries = (Array.isArray(v.queries) ? v.queries : []).map(queryOf).filter(Boolean);
  const savedFor = typeof v.fileFingerprint === 'string' ? v.fileFingerprint : '';
  return { queries, stale: !!savedFor && !!fingerprint && savedFor !== fingerprint && queries.length > 0 };
}

// The file's contents with the query `name` set to `query` (replacing one of that name, else
// added at the end), under the document's current fingerprint.
export function queriesWith(queries, name, query, fingerprint) {
  const q = queryOf({ ...QUERY_DEFAULTS, ...query, name });
  const list = queries.filter((x) => x.name !== (q && q.name));
  if (q) {
    const at = queries.findIndex((x) => x.name === q.name);
    list.splice(at < 0 ? list.length : at, 0, q);
  }
  return { fileFingerprint: fingerprint || '', queries: list };
}

export function queriesWithout(queries, name, fingerprint) {
  return { fileFingerprint: fingerprint || '', queries: queries.filter((x) => x.name !== name) };
}

// A query as the translator reads it in the list.
export function queryText(q) {
  const FILTERS = { all: '', untranslated: '未翻译', draft: '草稿', confirmed: '已确认', findings: '有问题', locked: '已锁定', edited: '未保存的修改' };
  const MATCHES = { any: '', exact: '100% 匹配', fuzzy: '模糊匹配', none: '无匹配' };
  const bits = [FILTERS[q.filter] ?? q.filter, MATCHES[q.match] ?? q.match,
    q.source && `原文含“${q.source}”`, q.target && `译文含“${q.target}”`].filter(Boolean);
  return bits.length ? bits.join(' · ') : '全部句段';
}
