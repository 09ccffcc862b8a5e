// The translation memory's block as a translation job builds it for its prompt, made on the page
// from pairs the memory listed: the same normalisation, similarity ratio, threshold, number of
// hits, order, labels and budget, so that the prompt preview shows the block the job would send.
// Pure functions, no DOM.

// The block's first line, exactly as the job writes it (ASCII brackets, commas and colon).
export const TM_BLOCK_HEADER = '翻译记忆参考(相似句的既往译法,仅供表达与一致性参考,不得覆盖术语/规则):';
// The block never reaches this many characters, header and line feeds included.
export const TM_BLOCK_BUDGET = 8000;
// A fuzzy hit within this much below the threshold still counts.
const RATIO_TOLERANCE = 1e-9;

// The one normalisation under which the memory stores and looks up a source: white space (as
// Unicode defines it) off both ends, every run inside one space.
export function tmNormalize(text) {
  return String(text || '').replace(/^\p{White_Space}+|\p{White_Space}+$/gu, '').replace(/\p{White_Space}+/gu, ' ');
}

// The longest block a[alo..ahi) and b[blo..bhi) share, the earliest in a, then in b, of equal
// ones: [i, j, size]. `b2j` maps each element of b to its ascending positions.
function longestMatch(a, b, b2j, alo, ahi, blo, bhi) {
  let besti = alo;
  let bestj = blo;
  let best = 0;
  let lengths = new Map();
  for (let i = alo; i < ahi; i++) {
    const next = new Map();
    for (const j of b2j.get(a[i]) || []) {
      if (j < blo) continue;
      if (j >= bhi) break;
      const k = (lengths.get(j - 1) || 0) + 1;
      next.set(j, k);
      if (k > best) {
        besti = i - k + 1;
        bestj = j - k + 1;
        best = k;
      }
    }
    lengths = next;
  }
  while (besti > alo && bestj > blo && a[besti - 1] === b[bestj - 1]) {
    besti--;
    bestj--;
    best++;
  }
  while (besti + best < ahi && bestj + best < bhi && a[besti + best] === b[bestj + best]) best++;
  return [besti, bestj, best];
}

// The similarity ratio of two sequences, 2M / (|a| + |b|) with M the elements of their common
// blocks found longest first (1 when both are empty).
export function diffRatio(a, b) {
  if (!a.length && !b.length) return 1;
  const b2j = new Map();
  b.forEach((x, j) => {
    if (!b2j.has(x)) b2j.set(x, []);
    b2j.get(x).push(j);
  });
  let matched = 0;
  const stack = [[0, a.length, 0, b.length]];
  while (stack.length) {
    const [alo, ahi, blo, bhi] = stack.pop();
    const [i, j, k] = longestMatch(a, b, b2j, alo, ahi, blo, bhi);
    if (!k) continue;
    matched += k;
    if (alo < i && blo < j) stack.push([alo, i, blo, j]);
    if (i + k < ahi && j + k < bhi) stack.push([i + k, ahi, j + k, bhi]);
  }
  return (2 * matched) / (a.length + b.length);
}

// The upper bound of diffRatio from the elements' counts alone.
export function quickRatio(a, b) {
  if (!a.length && !b.length) return 1;
  const avail = new Map();
  for (const x of b) avail.set(x, (avail.get(x) || 0) + 1);
  let matches = 0;
  for (const x of a) {
    const n = avail.get(x) || 0;
    avail.set(x, n - 1);
    if (n > 0) matches++;
  }
  return (2 * matches) / (a.length + b.length);
}

// The memory's hits for a segment's source `plain` among `pairs` (TmPairRecord: srcRaw, tgt,
// lastSeenSeq, id), as the job's lookup ranks them: the exact hit (the latest seen, then the
// greatest id) first, then the fuzzy hits of at least `threshold`, best first and the latest
// seen of equal ones, up to `topK` hits with the exact one (which stays even for 0). A fuzzy
// pair whose target is the exact hit's is no second hit. [{srcRaw, tgt, score, lastSeenSeq, exact}].
export function memoryLookup(plain, pairs, { threshold, topK }) {
  const q = tmNormalize(plain);
  if (!q) return [];
  const latestFirst = [...pairs].sort((x, y) => (y.lastSeenSeq || 0) - (x.lastSeenSeq || 0));
  let exact = null;
  for (const p of latestFirst) {
    if (tmNormalize(p.srcRaw) !== q) continue;
    if (!exact || (p.lastSeenSeq || 0) > (exact.lastSeenSeq || 0) || ((p.lastSeenSeq || 0) === (exact.lastSeenSeq || 0) && (p.id || 0) > (exact.id || 0))) exact = p;
  }
  const a = [...q];
  const fuzzy = [];
  for (const p of latestFirst) {
    if (exact && p.tgt === exact.tgt) continue;
    const b = [...tmNormalize(p.srcRaw)];
    if (threshold > quickRatio(a, b)) continue;
    const score = diffRatio(a, b);
    if (score + RATIO_TOLERANCE >= threshold) fuzzy.push({ srcRaw: p.srcRaw, tgt: p.tgt, score, lastSeenSeq: p.lastSeenSeq || 0, exact: false });
  }
  fuzzy.sort((x, y) => y.score - x.score || y.lastSeenSeq - x.lastSeenSeq);
  const hits = exact ? [{ srcRaw: exact.srcRaw, tgt: exact.tgt, score: 1, lastSeenSeq: exact.lastSeenSeq || 0, exact: true }] : [];
  for (const h of fuzzy) {
    if (hits.length >= topK) break;
    hits.push(h);
  }
  return hits;
}

// "精确", or "相似" and the score in whole percent (halves away from zero).
export function memoryLabel(hit) {
  return hit.exact ? '精确' : `相似${Math.round(hit.score * 100)}%`;
}

// The block of a batch: `found` is [{mid, hits}] in batch order. Exact hits first, then by score
// and the latest seen (ties keep batch order); lines are added while the block stays under the
// budget, and the first that does not fit ends it. '' when nothing was found.
export function memoryBlock(found) {
  const entries = [];
  for (const { mid, hits } of found) {
    for (const h of hits) entries.push({ ...h, line: `[mid ${mid}] ${memoryLabel(h)}: ${h.srcRaw} \u2192 ${h.tgt}` });
  }
  if (!entries.length) return '';
  entries.sort((x, y) => (x.exact !== y.exact ? (x.exact ? -1 : 1) : y.score - x.score || y.lastSeenSeq - x.lastSeenSeq));
  let block = TM_BLOCK_HEADER;
  let chars = [...block].length;
  for (const e of entries) {
    const n = [...e.line].length;
    if (chars + n >= TM_BLOCK_BUDGET) break;
    block += '\n' + e.line;
    chars += 1 + n;
  }
  return block;
}
