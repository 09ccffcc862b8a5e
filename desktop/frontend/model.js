// The open document as the page keeps it: segments as read, the translator's edits, findings,
// filters and search. No DOM here.
import { tokenize, acceptedText } from './markup.js';

// Confirmation levels of the document format, with the names the translator sees.
export const CONF_LABELS = {
  Draft: '草稿',
  Translated: '已翻译',
  RejectedTranslation: '翻译被拒',
  ApprovedTranslation: '翻译已批准',
  RejectedSignOff: '签发被拒',
  ApprovedSignOff: '已签发',
};

export function confLabel(conf) {
  if (!conf) return '未翻译';
  return CONF_LABELS[conf] || conf;
}

export class DocumentModel {
  constructor(path, segments, { sourceLanguage = null, targetLanguage = null } = {}) {
    this.path = path;
    this.segments = segments;
    this.sourceLanguage = sourceLanguage;
    this.targetLanguage = targetLanguage;
    this.edits = new Map(); // mid -> {tgt, conf}
    this.unlocked = new Set();
    this.findings = new Map(); // mid -> [finding]
    this.index = new Map(segments.map((s, i) => [s.mid, i]));
    this.tokenCache = new Map();
  }

  target(seg) {
    const e = this.edits.get(seg.mid);
    return e ? e.tgt : seg.tgt;
  }

  conf(seg) {
    const e = this.edits.get(seg.mid);
    return e && e.conf !== undefined ? e.conf : seg.conf;
  }

  locked(seg) {
    return seg.locked && !this.unlocked.has(seg.mid);
  }

  edited(seg) {
    return this.edits.has(seg.mid);
  }

  // Tokens of a markup text, kept while the text is the same (rows are drawn many times).
  tokens(markup) {
    let t = this.tokenCache.get(markup);
    if (!t) {
      t = tokenize(markup);
      if (this.tokenCache.size > 4000) this.tokenCache.clear();
      this.tokenCache.set(markup, t);
    }
    return t;
  }

  setTarget(mid, tgt, conf) {
    const seg = this.segments[this.index.get(mid)];
    if (!seg) return;
    const prev = this.edits.get(mid) || {};
    const next = { tgt, conf: conf !== undefined ? conf : prev.conf };
    if (next.tgt === seg.tgt && (next.conf === undefined || next.conf === seg.conf)) this.edits.delete(mid);
    else this.edits.set(mid, next);
  }

  dirty() {
    return this.edits.size > 0 || this.unlocked.size > 0;
  }

  // The arguments of a save: every translation the saved file is to hold, the confirmation
  // levels that changed, and the segments the translator unlocked.
  saveArgs() {
    const trans = {};
    const confMap = {};
    for (const seg of this.segments) {
      const tgt = this.target(seg);
      if (tgt) trans[seg.mid] = tgt;
      const e = this.edits.get(seg.mid);
      if (e && e.conf) confMap[seg.mid] = e.conf;
    }
    return { path: this.path, trans, confMap, unlockedMids: [...this.unlocked] };
  }

  // Marks the edits as written: what is in the file now is what the page shows.
  committed() {
    for (const [mid, e] of this.edits) {
      const seg = this.segments[this.index.get(mid)];
      seg.tgt = e.tgt;
      seg.tgt_plain = acceptedText(tokenize(e.tgt));
      if (e.conf) seg.conf = e.conf;
    }
    for (const mid of this.unlocked) {
      const seg = this.segments[this.index.get(mid)];
      if (seg) seg.locked = false;
    }
    this.edits.clear();
    this.unlocked.clear();
  }

  // The draft of unsaved edits, in the side file's form.
  draftEntries(now = Date.now()) {
    return [...this.edits].map(([mid, e]) => ({ mid, target: e.tgt, ts: now }));
  }

  // Puts the entries of a draft back as edits; answers how many applied (unknown mids are skipped).
  restoreDraft(entries) {
    let n = 0;
    for (const d of entries || []) {
      if (!this.index.has(d.mid)) continue;
      this.setTarget(d.mid, d.target);
      n++;
    }
    return n;
  }

  setFindings(findings) {
    this.findings.clear();
    for (const f of findings) {
      if (!this.findings.has(f.mid)) this.findings.set(f.mid, []);
      this.findings.get(f.mid).push(f);
    }
  }

  plainTarget(seg) {
    return this.edits.has(seg.mid) ? acceptedText(this.tokens(this.target(seg))) : seg.tgt_plain;
  }

  // Indexes of the segments that pass the filter and the search, in document order.
  view({ filter = 'all', source = '', target = '' } = {}) {
    const fs = source.toLowerCase();
    const ft = target.toLowerCase();
    const out = [];
    for (let i = 0; i < this.segments.length; i++) {
      const seg = this.segments[i];
      if (filter === 'untranslated' && this.plainTarget(seg).trim() !== '') continue;
      if (filter === 'findings' && !this.findings.has(seg.mid)) continue;
      if (filter === 'locked' && !this.locked(seg)) continue;
      if (filter === 'edited' && !this.edits.has(seg.mid)) continue;
      if (fs && seg.plain.toLowerCase().indexOf(fs) < 0) continue;
      if (ft && this.plainTarget(seg).toLowerCase().indexOf(ft) < 0) continue;
      out.push(i);
    }
    return out;
  }

  counts() {
    let translated = 0;
    let locked = 0;
    for (const seg of this.segments) {
      if (this.plainTarget(seg).trim() !== '') translated++;
      if (this.locked(seg)) locked++;
    }
    return { total: this.segments.length, translated, locked, edited: this.edits.size, withFindings: this.findings.size };
  }
}

// A similarity of two texts from 0 to 100, over character bigrams (Dice): close to what a
// translator reads as a fuzzy match, and cheap enough to score a page of memory entries.
export function similarity(a, b) {
  a = a.toLowerCase().replace(/\s+/g, ' ').trim();
  b = b.toLowerCase().replace(/\s+/g, ' ').trim();
  if (a === b) return 100;
  if (a.length < 2 || b.length < 2) return 0;
  const grams = new Map();
  for (let i = 0; i < a.length - 1; i++) {
    const g = a.slice(i, i + 2);
    grams.set(g, (grams.get(g) || 0) + 1);
  }
  let hit = 0;
  for (let i = 0; i < b.length - 1; i++) {
    const g = b.slice(i, i + 2);
    const n = grams.get(g) || 0;
    if (n > 0) {
      hit++;
      grams.set(g, n - 1);
    }
  }
  return Math.floor((200 * hit) / (a.length - 1 + b.length - 1));
}

// A short, telling piece of a source text to look the memory up with: its longest run of word
// characters (Han characters included), at most `max` characters.
export function memoryQuery(plain, max = 12) {
  const runs = plain.match(/[\p{L}\p{N}][\p{L}\p{N}\-]*/gu) || [];
  let best = '';
  for (const r of runs) if (r.length > best.length) best = r;
  return best.slice(0, max);
}

// Term entries whose source (or a further form) occurs in the segment's source text.
export function termHits(plain, terms) {
  const text = plain.toLowerCase();
  const hits = [];
  for (const t of terms) {
    if (t.sourceIsRegex) {
      try {
        if (new RegExp(t.source, 'iu').test(plain)) hits.push(t);
      } catch { /* a pattern the page cannot read is the checks' business */ }
      continue;
    }
    const forms = [t.source, ...(t.forms || [])].filter((f) => f && f.trim());
    if (forms.some((f) => text.indexOf(f.toLowerCase()) >= 0)) hits.push(t);
  }
  return hits;
}
