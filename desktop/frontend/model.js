// The open document as the page keeps it: segments as read, the translator's edits, findings,
// filters and search. No DOM here.
import { tokenize, acceptedText, markupProblem, tagsOnly, settledMarkup, taglessText, tagSkeleton } from './markup.js';
import { concatBytes } from './slices.js';

// How the translator switches the companion agent on; the agent page and every refusal of a
// switched-off agent say it in the same words.
export const AGENT_ENABLE_TEXT = '勾选本页左侧的「启用助手」即可开启;勾选后若仍不能使用,请重启灵沃。';

// Confirmation levels of the document format, with the names the translator sees.
export const CONF_LABELS = {
  Draft: '草稿',
  Translated: '已翻译',
  RejectedTranslation: '翻译被拒',
  ApprovedTranslation: '翻译已批准',
  RejectedSignOff: '签发被拒',
  ApprovedSignOff: '已签发',
};

const DRAFT_LEVEL = '\u0001level:';
// One draft entry's bytes besides its texts and time stamp: {"mid":,"target":,"ts":}
const DRAFT_ENTRY_BYTES = 24;
// The characters below U+0020 that a JSON string writes as a backslash and one letter.
const SHORT_ESCAPES = new Set([0x08, 0x09, 0x0a, 0x0c, 0x0d]);

// The bytes of the draft entries of one edit (draftEntries: its text's, and its level's when it
// has one) with a time stamp of `ts` digits, the comma between the two counted.
export function draftEditBytes(mid, target, conf, ts) {
  const text = DRAFT_ENTRY_BYTES + jsonTextBytes(mid) + jsonTextBytes(target) + ts;
  return conf ? text + 1 + DRAFT_ENTRY_BYTES + jsonTextBytes(DRAFT_LEVEL + mid) + jsonTextBytes(conf) + ts : text;
}

// The bytes of `text` as a JSON string in UTF-8, quotes and escapes counted: JSON.stringify and
// the program's writer escape alike (the quote, the backslash, the characters below U+0020; a
// lone surrogate only JSON.stringify can meet, as \uXXXX).
export function jsonTextBytes(text) {
  let n = 2;
  const s = String(text);
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x80) n += c === 0x22 || c === 0x5c ? 2 : c >= 0x20 ? 1 : SHORT_ESCAPES.has(c) ? 2 : 6;
    else if (c < 0x800) n += 2;
    else if (c < 0xd800 || c > 0xdfff) n += 3;
    else if (c < 0xdc00 && i + 1 < s.length && (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 4;
      i++;
    } else n += 6;
  }
  return n;
}

export function confLabel(conf) {
  if (!conf) return '未翻译';
  return CONF_LABELS[conf] || conf;
}

// The view of every one of `n` segments, as a document opens: the indexes 0 to n-1.
export function everyIndex(n) {
  const out = [];
  for (let i = 0; i < n; i++) out.push(i);
  return out;
}

// A document's edits (mid -> {tgt, conf}) that remember which mids changed since the draft's
// measure last looked (DocumentModel.draftEntriesBytes), whatever road the change took.
class EditMap extends Map {
  constructor() {
    super();
    this.changed = new Set();
    this.cleared = false;
  }

  set(mid, edit) {
    this.changed.add(mid);
    return super.set(mid, edit);
  }

  delete(mid) {
    this.changed.add(mid);
    return super.delete(mid);
  }

  clear() {
    this.changed.clear();
    this.cleared = true;
    super.clear();
  }
}

export class DocumentModel {
  // `readOnly`: the file cannot be written (the open said so); its edits go to drafts only.
  // `notSdlxliff`: what a file without segments is when it is not SDLXLIFF at all (the open said
  // so; emptyKindText), '' otherwise.
  // `unreadSegments`: how many segments of the file the open left out (their mid is not digits).
  constructor(path, segments, { sourceLanguage = null, targetLanguage = null, readOnly = false, notSdlxliff = '', unreadSegments = 0 } = {}) {
    this.path = path;
    this.segments = segments;
    this.readOnly = readOnly;
    this.notSdlxliff = notSdlxliff;
    this.unreadSegments = unreadSegments;
    this.sourceLanguage = sourceLanguage;
    this.targetLanguage = targetLanguage;
    this.edits = new EditMap(); // mid -> {tgt, conf}
    // Segments whose translation a save of this page wrote empty (see saveArgs).
    this.emptiedMids = new Set();
    this.unlocked = new Set();
    this.findings = new Map(); // mid -> [finding]
    this.indexByMid = null; // built on first use: the first rows need no lookup by mid
    this.tokenCache = new Map();
    // The bytes of the draft's entries, by edit and in all, without their time stamps (draftEntriesBytes).
    this.draftSum = { shares: new Map(), bytes: 0, entries: 0 };
  }

  // Model index by mid (a later duplicate mid wins).
  get index() {
    if (!this.indexByMid) {
      const steps = this.indexSteps(Infinity);
      let r = steps.next();
      while (!r.done) r = steps.next();
    }
    return this.indexByMid;
  }

  // The same made in steps of `slice` segments (the generator yields between steps, and returns
  // the index): a page that needs it at once on a large document makes it between input.
  *indexSteps(slice = 5000) {
    while (!this.indexByMid) {
      this.indexUpTo(this.indexMade().next + slice);
      if (!this.indexByMid) yield this.indexPart.next;
    }
    return this.indexByMid;
  }

  // The index by mid as far as it is made. Every walk that makes it (the counts, a lookup by mid)
  // goes on from where the others got to, so that two of them under way at once make it once.
  indexMade() {
    if (!this.indexPart) this.indexPart = { index: new Map(), next: 0 };
    return this.indexPart;
  }

  // Makes the index up to model index `end` (exclusive); once it holds every segment it is the
  // document's.
  indexUpTo(end) {
    if (this.indexByMid) return;
    const part = this.indexMade();
    const segs = this.segments;
    for (end = Math.min(end, segs.length); part.next < end; part.next++) part.index.set(segs[part.next].mid, part.next);
    if (part.next >= segs.length) {
      this.indexByMid = part.index;
      this.indexPart = null;
    }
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
  // levels that changed, and the segments the translator unlocked. The save rebuilds the file
  // from its copy as first saved, so a translation the translator cleared is sent empty, in its
  // own save and every later one: left out, the segment would get back the text that copy holds
  // while the page called it saved. A segment only read empty is left out: the open reads no
  // text from a target with attributes, and for a mid repeated it reads the last marker's, while
  // the save writes into all of them.
  saveArgs() {
    const trans = {};
    const confMap = {};
    for (const seg of this.segments) {
      const tgt = this.target(seg);
      if (tgt || (tgt === '' && (this.edits.has(seg.mid) || this.emptiedMids.has(seg.mid)))) trans[seg.mid] = tgt;
      const e = this.edits.get(seg.mid);
      if (e && e.conf) confMap[seg.mid] = e.conf;
    }
    return { path: this.path, trans, confMap, unlockedMids: [...this.unlocked] };
  }

  // What a save started now writes: the edits and unlocks as they stand (taken with saveArgs).
  unsaved() {
    return { edits: new Map(this.edits), unlocked: new Set(this.unlocked) };
  }

  // Marks what a save wrote (`sent`, from unsaved(); every edit when none is given) as written:
  // what is in the file now is what the page shows. An edit made while the save was under way is
  // not in the file and stays an edit; one taken back to the text the file held before stays an
  // edit of the written one.
  committed(sent = { edits: this.edits, unlocked: this.unlocked }) {
    for (const [mid, e] of sent.edits) {
      const seg = this.segments[this.index.get(mid)];
      const before = { tgt: seg.tgt, conf: seg.conf };
      const now = this.edits.get(mid);
      seg.tgt = e.tgt;
      seg.tgt_plain = acceptedText(tokenize(e.tgt));
      if (e.tgt === '') this.emptiedMids.add(mid);
      else this.emptiedMids.delete(mid);
      if (e.conf) seg.conf = e.conf;
      if (now === e) this.edits.delete(mid);
      else this.setTarget(mid, now ? now.tgt : before.tgt, now ? now.conf : before.conf);
    }
    for (const mid of sent.unlocked) {
      const seg = this.segments[this.index.get(mid)];
      if (seg) seg.locked = false;
      this.unlocked.delete(mid);
    }
  }

  // The draft of unsaved edits, in the side file's form. An edit's confirmation level rides in an
  // entry of its own, whose mid starts with a character no document mid can hold (XML 1.0 allows
  // no U+0001), so that an older page reading the draft skips it as an unknown segment.
  draftEntries(now = Date.now()) {
    const out = [];
    for (const [mid, e] of this.edits) {
      out.push({ mid, target: e.tgt, ts: now });
      if (e.conf) out.push({ mid: DRAFT_LEVEL + mid, target: e.conf, ts: now });
    }
    return out;
  }

  // The bytes of draftEntries(now) in compact JSON with the commas between them, with `typed`
  // ({mid, target}) standing as WorkbenchModel.draftFile puts it. The sum is kept and brought up
  // to date by the edits changed since the last measure, so that a measure taken for every batch
  // of a large job costs the batch's segments, not a walk over every edit.
  draftEntriesBytes(typed = null, now = Date.now()) {
    const sum = this.draftSum;
    const edits = this.edits;
    if (edits.cleared) {
      sum.shares.clear();
      sum.bytes = sum.entries = 0;
      edits.cleared = false;
    }
    for (const mid of edits.changed) {
      const was = sum.shares.get(mid);
      if (was) {
        sum.bytes -= was.bytes;
        sum.entries -= was.entries;
        sum.shares.delete(mid);
      }
      const e = edits.get(mid);
      if (!e) continue;
      const share = { bytes: draftEditBytes(mid, e.tgt, e.conf, 0), target: jsonTextBytes(e.tgt), entries: e.conf ? 2 : 1 };
      sum.shares.set(mid, share);
      sum.bytes += share.bytes;
      sum.entries += share.entries;
    }
    edits.changed.clear();
    const ts = String(now).length;
    let bytes = sum.bytes + sum.entries * ts;
    let count = sum.shares.size;
    if (typed) {
      const kept = sum.shares.get(typed.mid);
      if (kept) bytes += jsonTextBytes(typed.target) - kept.target;
      else {
        bytes += draftEditBytes(typed.mid, typed.target, null, ts);
        count++;
      }
    }
    return bytes + Math.max(0, count - 1);
  }

  // The number of segments a draft holds (its level entries not counted).
  draftCount(entries) {
    return (entries || []).filter((d) => !String(d.mid).startsWith(DRAFT_LEVEL)).length;
  }

  // Whether a draft's entries would change anything in the document as the file holds it. A save
  // that ended as the window closed leaves its draft behind, the page gone before it could clear
  // it: every entry is then what the file holds, and there is nothing to bring back.
  draftChangesFile(entries) {
    const levels = new Map();
    for (const d of entries || []) {
      const mid = String(d.mid);
      if (mid.startsWith(DRAFT_LEVEL)) levels.set(mid.slice(DRAFT_LEVEL.length), d.target);
    }
    return (entries || []).some((d) => {
      const mid = String(d.mid);
      if (mid.startsWith(DRAFT_LEVEL)) return false;
      if (!this.index.has(mid)) return true;
      const seg = this.segments[this.index.get(mid)];
      return d.target !== seg.tgt || (levels.has(mid) && levels.get(mid) !== seg.conf);
    });
  }

  // Puts the entries of a draft back as edits, each with the level it had; answers how many
  // applied (unknown mids are skipped).
  restoreDraft(entries) {
    const levels = new Map();
    for (const d of entries || []) {
      const mid = String(d.mid);
      if (mid.startsWith(DRAFT_LEVEL) && CONF_LABELS[d.target]) levels.set(mid.slice(DRAFT_LEVEL.length), d.target);
    }
    let n = 0;
    for (const d of entries || []) {
      if (String(d.mid).startsWith(DRAFT_LEVEL) || !this.index.has(d.mid)) continue;
      this.setTarget(d.mid, d.target, levels.get(d.mid));
      n++;
    }
    return n;
  }

  // The confirmation levels the document's translated segments hold (with the edits), in the
  // format's order.
  levelsInUse() {
    return this.counts().levels;
  }

  setFindings(findings) {
    this.findings.clear();
    for (const f of findings) {
      if (!this.findings.has(f.mid)) this.findings.set(f.mid, []);
      this.findings.get(f.mid).push(f);
    }
  }

  // The source as a reader sees it: tracked deletions left out, tags dropped, entities decoded.
  // Searches, term hits and memory lookups compare this text, never the raw markup.
  plainSource(seg) {
    if (seg._ps === undefined || seg._psOf !== seg.src) {
      seg._ps = readable(seg.src || '', seg.plain);
      seg._psOf = seg.src;
    }
    return seg._ps;
  }

  plainTarget(seg) {
    if (this.edits.has(seg.mid)) return acceptedText(this.tokens(this.target(seg)));
    if (seg._pt === undefined || seg._ptOf !== seg.tgt) {
      seg._pt = readable(seg.tgt || '', seg.tgt_plain);
      seg._ptOf = seg.tgt;
    }
    return seg._pt;
  }

  // A segment's state as the filters and the job scopes see it.
  status(seg) {
    if (this.plainTarget(seg).trim() === '') return 'untranslated';
    return isConfirmed(this.conf(seg)) ? 'confirmed' : 'draft';
  }

  // The segments a translation run takes for `scope`, locked ones never:
  //   untranslated  no target yet (the default: nothing written is touched)
  //   drafts        no target, or a target that is not confirmed
  //   selection     the selected segment
  //   all           every segment
  // `confirmed` counts the confirmed translations the run would replace, so the page can ask first.
  jobTargets(scope, { selected = -1 } = {}) {
    const segs = [];
    let confirmed = 0;
    const take = (seg) => {
      if (this.locked(seg)) return;
      const st = this.status(seg);
      if (scope === 'untranslated' && st !== 'untranslated') return;
      if (scope === 'drafts' && st === 'confirmed') return;
      if (st === 'confirmed') confirmed++;
      segs.push(seg);
    };
    if (scope === 'selection') {
      if (selected >= 0 && selected < this.segments.length) take(this.segments[selected]);
    } else if (scope === 'untranslated' || scope === 'drafts' || scope === 'all') {
      for (const seg of this.segments) take(seg);
    }
    return { segs, confirmed };
  }

  // Indexes of the segments that pass the filters and the search, in document order. `filter` is
  // a state ('all', 'untranslated', 'draft', 'confirmed', 'findings', 'locked', 'edited'); `match`
  // a band of the file's match score ('any', 'exact' 100, 'fuzzy' below 100, 'none' no score).
  view({ filter = 'all', match = 'any', source = '', target = '' } = {}) {
    const fs = source.toLowerCase();
    const ft = target.toLowerCase();
    const out = [];
    if (filter === 'all' && match === 'any' && !fs && !ft) return everyIndex(this.segments.length);
    for (let i = 0; i < this.segments.length; i++) {
      const seg = this.segments[i];
      if (filter === 'untranslated' || filter === 'draft' || filter === 'confirmed') {
        if (this.status(seg) !== filter) continue;
      }
      if (filter.startsWith('level:') && (this.status(seg) === 'untranslated' || this.conf(seg) !== filter.slice(6))) continue;
      if (filter === 'findings' && !this.findings.has(seg.mid)) continue;
      if (filter === 'locked' && !this.locked(seg)) continue;
      if (filter === 'edited' && !this.edits.has(seg.mid)) continue;
      if (match !== 'any') {
        const p = seg.percent;
        if (match === 'exact' && p !== 100) continue;
        if (match === 'fuzzy' && !(p !== undefined && p !== null && p < 100)) continue;
        if (match === 'none' && p !== undefined && p !== null) continue;
      }
      if (fs && this.plainSource(seg).toLowerCase().indexOf(fs) < 0) continue;
      if (ft && this.plainTarget(seg).toLowerCase().indexOf(ft) < 0) continue;
      out.push(i);
    }
    return out;
  }

  counts() {
    const steps = this.countSteps(Infinity);
    let r = steps.next();
    while (!r.done) r = steps.next();
    return r.value;
  }

  // The counts in steps of `slice` segments: the generator yields between steps (so that a page
  // can let input through) and returns the counts, with the confirmation levels in use. The first
  // pass also makes the index by mid, which would otherwise be made at once on its first use.
  *countSteps(slice = 5000) {
    let translated = 0;
    let confirmed = 0;
    let locked = 0;
    let words = 0;
    let wordsTranslated = 0;
    const levels = new Set();
    const segs = this.segments;
    for (let i = 0; i < segs.length; i++) {
      if (i && i % slice === 0) yield i;
      const seg = segs[i];
      this.indexUpTo(i + 1);
      if (seg._wc === undefined || seg._wcOf !== seg.src) {
        seg._wc = wordCount(this.plainSource(seg));
        seg._wcOf = seg.src;
      }
      const w = seg._wc;
      words += w;
      const st = this.status(seg);
      if (st !== 'untranslated') {
        translated++;
        wordsTranslated += w;
        const c = this.conf(seg);
        if (c) levels.add(c);
      }
      if (st === 'confirmed') confirmed++;
      if (this.locked(seg)) locked++;
    }
    this.indexUpTo(segs.length);
    return {
      total: segs.length, translated, confirmed, locked, words, wordsTranslated,
      edited: this.edits.size, withFindings: this.findings.size,
      levels: Object.keys(CONF_LABELS).filter((c) => levels.has(c)),
    };
  }

}

// What the page says as a document opens whose file holds `n` segments the program could not
// read (their mid is missing or not digits), '' when it holds none: the list and its counts are
// then not the whole file, and the translator must not take them for it. A save rebuilds the file
// from its first-saved copy, which gives those segments back as that copy holds them.
export function unreadSegmentsText(n) {
  if (!(n > 0)) return '';
  return `此文件中有 ${n} 个句段的编号(mid)不是数字,程序读不到,未列在下面,句段数和字数也不含它们;` +
    '保存时不会翻译这些句段,并按此文件第一次用灵沃保存时的样子写回它们:在其他工具中对它们所做的修改会被覆盖。';
}

// The reply of open_sdlxliff_document read from a stream of its JSON text's UTF-8 bytes
// ('{"segments":[{…},{…},…],"sourceLanguage":…}'). The segments are parsed a run of whole ones
// at a time as the bytes arrive, with `pause()` awaited after each run (the page answers input
// meanwhile; a pause that throws ends the reading), and `leading(segments)` is given the first
// run as soon as it is read. With `room()` (the time in ms the caller's slice has left, see
// Slicer.left) each later run is cut to what fits in that time at the rate the runs before it
// were read, between MIN_RUN_BYTES and `run`; `now()` is the clock they are timed by. The value
// is the one a parse of the whole text gives; a text laid out otherwise, or one that does not
// parse, is parsed whole (and fails as that parse fails).
export function readOpenReply(stream, options) {
  return readListReply(stream, 'segments', options);
}

// Any reply whose long list is the member `key` of its object ('{…,"key":[…],…}', written
// without spaces, the members before it short), read as readOpenReply reads the segments.
const FIRST_RUN_BYTES = 1 << 16;
// The members before the list are looked through this far; a reply whose list does not start
// within it is parsed whole.
const HEAD_BYTES = 1 << 16;
// A run is parsed at once: small enough to fit in a slice of the page's work on a loaded machine.
const RUN_BYTES = 1 << 17;
// The smallest run cut to a slice's room: a parse of a few dozen segments, whose own cost in
// calls stays small beside what it reads.
const MIN_RUN_BYTES = 1 << 13;

export async function readListReply(stream, key, {
  leading = null, pause = null, room = null, now = () => performance.now(), firstRun = FIRST_RUN_BYTES, run = RUN_BYTES,
} = {}) {
  const reader = stream.getReader();
  const pieces = [];
  let ended = false;
  const next = async () => {
    const x = await reader.read();
    if (x.done) ended = true;
    else pieces.push(x.value);
    return x.done ? null : x.value;
  };
  try {
    const value = await readLaidOut(next, key, { leading, pause, room, now, firstRun, run });
    if (value !== undefined) return value;
    while (!ended) await next();
    return JSON.parse(new TextDecoder().decode(concatBytes(pieces)));
  } finally {
    if (!ended) reader.cancel().catch(() => {});
  }
}

// Scans `bytes` from `from` for the ends of the list's items (JSON text as UTF-8: no byte of a
// multi-byte character is one of the marks looked for), `state` carrying the scan from one call
// to the next. Answers the position just after the first item end at or beyond `want` (`last`
// is the last item end already known), the position after the list's own end (with
// state.depth -1), or -1 when the bytes ran out first (the last item end is then in state.end).
function scanSegments(bytes, from, state, last, want) {
  let { depth, inString, escaped, scalar } = state;
  let end = last;
  let i = from;
  const n = bytes.length;
  let at = -1;
  while (i < n) {
    const c = bytes[i++];
    if (inString) {
      if (escaped) escaped = false;
      else if (c === 0x5c) escaped = true;
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) {
      inString = true;
      if (depth === 0) scalar = true;
    } else if (c === 0x7b || c === 0x5b) {
      depth++;
    } else if (c === 0x7d || c === 0x5d) {
      if (depth === 0) {
        // An item that is a text, a number or a literal (the mids of a file check) ends at the
        // list's end, or at its comma below; an object or a list at its own closing bracket.
        if (scalar) end = i - 1;
        depth = -1;
        at = i;
        break;
      }
      if (--depth === 0) {
        end = i;
        if (end >= want) {
          at = i;
          break;
        }
      }
    } else if (depth === 0) {
      if (c !== 0x2c) {
        if (c > 0x20) scalar = true;
      } else if (scalar) {
        scalar = false;
        end = i - 1;
        if (end >= want) {
          at = i;
          break;
        }
      }
    }
  }
  state.depth = depth;
  state.inString = inString;
  state.escaped = escaped;
  state.scalar = scalar;
  state.end = end;
  return at;
}

// Scans `bytes` from `from` for `lead` (the bytes of '"key":[') starting a member of the
// top-level object, `state` carrying the scan from one call to the next. Answers the position
// of the lead, or -1 when the bytes ran out first (state.at is where to go on).
function scanLead(bytes, from, state, lead) {
  let { depth, inString, escaped } = state;
  let i = from;
  let at = -1;
  const n = bytes.length;
  while (i < n) {
    const c = bytes[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c === 0x5c) escaped = true;
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) {
      if (depth === 1) {
        if (n - i < lead.length) break; // not all of it here yet: looked at again with more
        let k = 1;
        while (k < lead.length && bytes[i + k] === lead[k]) k++;
        if (k === lead.length) {
          at = i;
          break;
        }
      }
      inString = true;
    } else if (c === 0x7b || c === 0x5b) {
      depth++;
    } else if (c === 0x7d || c === 0x5d) {
      depth--;
    }
    i++;
  }
  state.depth = depth;
  state.inString = inString;
  state.escaped = escaped;
  state.at = i;
  return at;
}

// The whitespace JSON allows between values.
function isJsonSpace(c) {
  return c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;
}

// The reading by runs; undefined when the text is not laid out so (or a run does not parse),
// for the caller to parse it whole.
async function readLaidOut(next, key, { leading, pause, room, now, firstRun, run }) {
  const decoder = new TextDecoder();
  // Within the text a byte order mark is a character (which no JSON value may hold between its
  // items), not a mark to drop: the whole text's parse refuses it there.
  const within = new TextDecoder('utf-8', { ignoreBOM: true });
  const segments = [];
  let buf = new Uint8Array(0); // the bytes from the first one not yet parsed
  let scan = 0; // where the scan goes on in buf
  let end = 0; // in buf, just after the last whole segment scanned
  let runs = 0;
  let tail = null; // the bytes after the list, once it has ended
  const more = async () => {
    const piece = await next();
    if (!piece) return false;
    if (tail) tail.push(piece);
    else buf = buf.length ? concatBytes([buf, piece]) : piece;
    return true;
  };
  // The members before the list are kept as text, to be read with those after it.
  const member = JSON.stringify(key) + ':';
  const lead = new TextEncoder().encode(member + '[');
  const leadState = { depth: 0, inString: false, escaped: false, at: 0 };
  let head;
  for (;;) {
    const at = scanLead(buf, leadState.at, leadState, lead);
    if (at > HEAD_BYTES) return undefined;
    if (at >= 0) {
      head = decoder.decode(buf.subarray(0, at));
      buf = buf.subarray(at + lead.length);
      break;
    }
    if (buf.length > HEAD_BYTES || !(await more())) return undefined;
  }
  // A run of a fixed size outlasted the slice it began in by up to that run's time (several ms on
  // a loaded machine), and a key pressed meanwhile waited for it: with `room`, the next run is
  // as long as the time left allows at the rate (ms a byte) of the runs read so far, their
  // scans and parses; only the time spent here counts, not the waits for bytes. The rate is
  // over all of them: the page's clock may tick by whole milliseconds, which a run alone can be
  // shorter than.
  let spent = 0;
  let parsed = 0;
  const nextRun = () => {
    if (!room || !spent) return run;
    return Math.min(run, Math.max(MIN_RUN_BYTES, Math.floor(room() * parsed / spent)));
  };
  let want = firstRun;
  // Parses the whole segments scanned so far; false when they do not parse as list items.
  const flush = () => {
    const t0 = now();
    let from = 0;
    if (runs) {
      // A later run begins at the comma after the item before it.
      while (from < end && isJsonSpace(buf[from])) from++;
      if (from >= end || buf[from] !== 0x2c) return false;
      from++;
    }
    let items;
    try {
      items = JSON.parse('[' + within.decode(buf.subarray(from, end)) + ']');
    } catch {
      return false;
    }
    for (const it of items) segments.push(it);
    spent += now() - t0;
    parsed += end;
    buf = buf.subarray(end);
    scan -= end;
    end = 0;
    runs++;
    if (runs === 1 && leading && segments.length) leading(segments.slice());
    return true;
  };
  const state = { depth: 0, inString: false, escaped: false, scalar: false };
  for (;;) {
    while (!tail) {
      const t0 = now();
      const at = scanSegments(buf, scan, state, end, want);
      spent += now() - t0;
      end = state.end;
      if (at < 0) {
        scan = buf.length;
        break;
      }
      scan = at;
      if (state.depth < 0) {
        // The list's end: what follows is read whole with the rest of the reply.
        if (end && !flush()) return undefined;
        for (let i = 0; i < scan - 1; i++) if (!isJsonSpace(buf[i])) return undefined;
        tail = [buf.subarray(scan)];
        break;
      }
      if (!flush()) return undefined;
      if (pause) await pause();
      want = nextRun();
    }
    if (!(await more())) break;
  }
  if (!tail) return undefined;
  // The other members, read as the whole text reads them; a later member of the same name wins.
  let rest;
  try {
    rest = JSON.parse(head + member + '0' + within.decode(concatBytes(tail)));
  } catch {
    return undefined;
  }
  if (rest && rest[key] === 0) rest[key] = segments;
  return rest;
}

// The accepted text of markup. The document's own plain text (tags stripped) is that text already
// when the markup holds no entity and no tracked deletion, which is most segments: the markup is
// read only for the others.
function readable(markup, plain) {
  if (typeof plain === 'string' && markup.indexOf('&') < 0 && markup.indexOf('x-sdl-deleted') < 0) return plain;
  return acceptedText(tokenize(markup));
}

// Levels that mean a translator or reviewer settled the translation.
export function isConfirmed(conf) {
  return !!conf && conf !== 'Draft';
}

// Words as translators count them: each Han, kana or Hangul character is one word, every other run
// of letters or digits is one word.
let WORD_RE = null;
export function wordCount(text) {
  let n = 0;
  const cjk = '\\p{Script=Han}\\p{Script=Hiragana}\\p{Script=Katakana}\\p{Script=Hangul}';
  const re = WORD_RE || (WORD_RE = new RegExp(`[${cjk}]|(?:(?![${cjk}])[\\p{L}\\p{N}])+(?:['’\\-.](?:(?![${cjk}])[\\p{L}\\p{N}])+)*`, 'gu'));
  re.lastIndex = 0;
  // test() steps through the matches as exec() does, without making a match object for each.
  while (re.test(text)) n++;
  return n;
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

// Whether words of `lang` (a code or a name) stand apart by spaces: Chinese, Japanese and Korean
// do not, and a term is found inside their text as it is written.
export function spaceDelimited(lang) {
  if (/chinese|japanese|korean/i.test(String(lang || ''))) return false;
  const primary = primaryLanguage(lang);
  return !(primary.startsWith('zh') || CJK_LANGS.has(primary));
}

const WORD_CHAR = /[\p{Alphabetic}\p{N}_]/u;

// A form whose letters are all capitals ("CPU", "USB-C") names that and nothing else.
function allCaps(form) {
  const cased = [...form].filter((c) => c.toLowerCase() !== c.toUpperCase());
  return cased.length > 0 && cased.every((c) => c === c.toUpperCase());
}

function containsWholeWord(text, word, caseSensitive) {
  const t = [...(caseSensitive ? text : text.toLowerCase())];
  const w = [...(caseSensitive ? word : word.toLowerCase())];
  if (!w.length || w.length > t.length) return false;
  for (let i = 0; i + w.length <= t.length; i++) {
    if (!w.every((c, k) => t[i + k] === c)) continue;
    const before = i > 0 && WORD_CHAR.test(t[i - 1]);
    const after = i + w.length < t.length && WORD_CHAR.test(t[i + w.length]);
    if (!before && !after) return true;
  }
  return false;
}

// Term entries whose source (or a further form) occurs in the segment's source text, found as
// the checks and the prompt find them: in a language of spaced words a form is a whole word,
// matched in any case unless it is all capitals; a pattern is matched as written; a second entry
// of the same source is not listed again.
export function termHits(plain, terms, lang = '') {
  const spaced = spaceDelimited(lang);
  const hits = [];
  const sources = new Set();
  for (const t of terms) {
    if (sources.has(t.source)) continue;
    let hit = false;
    if (t.sourceIsRegex) {
      try {
        hit = new RegExp(t.source, 'u').test(plain);
      } catch { /* a pattern the page cannot read is the checks' business */ }
    } else {
      const forms = [t.source, ...(t.forms || [])].filter((f) => f && f.trim());
      hit = forms.some((f) => (spaced ? containsWholeWord(plain, f, allCaps(f)) : plain.includes(f)));
    }
    if (!hit) continue;
    sources.add(t.source);
    hits.push(t);
  }
  return hits;
}

// Names the translator reads for the kinds of finding, run-log entries and release channels.
const FINDING_KINDS = {
  term: '术语', forbidden: '禁用词', required: '必含规则', tag: '标签', divergence: '术语译法不一',
  consistency: '一致性', number: '数字', unit: '单位', review: '审校意见',
};
const FINDING_SUBKINDS = {
  regex_invalid: '正则无效', missing: '缺失', extra: '多余', nesting: '嵌套错误', dominant: '有主流译法',
  nodominant: '无主流译法', integer: '整数', decimal: '小数', date: '日期', time: '时间', range: '范围',
  version: '版本号', identifier: '编号', alnum: '字母数字编号',
};
const LOG_KINDS = {
  translate: '翻译', review: '审校', mechanical: '机械检查', termMine: '术语挖掘', correctionMerge: '修改归并',
  distill: '规则提炼', agent: '智能体', assetImport: '资源导入', parseAsset: '资源导入', modelCall: '模型调用',
};
const CHANNELS = { dev: '开发版', 'cloud-only-beta': '云端测试版' };

// The units the number check compares, as a translator names them (the check's keys are its own).
const UNIT_NAMES = {
  celsius: '摄氏度(℃)', percent: '百分比(%)', pa: '帕(Pa)', kelvin: '开尔文(K)', volt: '伏(V)', mvolt: '毫伏(mV)',
  kvolt: '千伏(kV)', amp: '安(A)', mamp: '毫安(mA)', watt: '瓦(W)', kwatt: '千瓦(kW)', ohm: '欧(Ω)', db: '分贝(dB)',
  length_m: '米(m)', length_mm: '毫米(mm)', length_cm: '厘米(cm)', length_km: '千米(km)', length_um: '微米(μm)',
  length_nm: '纳米(nm)', time_s: '秒(s)', time_ms: '毫秒(ms)', time_ns: '纳秒(ns)', freq_hz: '赫兹(Hz)',
  freq_khz: '千赫(kHz)', freq_mhz: '兆赫(MHz)', freq_ghz: '吉赫(GHz)',
};

function unitName(key) {
  return UNIT_NAMES[key] || key || '';
}

export function findingLabel(f) {
  const kind = FINDING_KINDS[f.kind] || f.kind || '';
  const sub = f.kind === 'unit' ? unitName(f.subkind) : f.subkind ? FINDING_SUBKINDS[f.subkind] || f.subkind : '';
  return [kind, sub].filter(Boolean).join(' / ') || f.rule || '问题';
}

export function logKindLabel(kind) {
  return LOG_KINDS[kind] || kind || '';
}

// The result column of a run-log entry. A check's entry is not ok when the check found errors:
// the check ran, and did not pass; "失败" would say it could not run.
export function logResultText(entry) {
  const check = entry.kind === 'mechanical';
  if (entry.ok) return check ? '通过' : '成功';
  if (entry.kind === 'agent') return agentLogResultText(entry);
  if (entry.error) return explainError(entry.error);
  return check ? '未通过' : '失败';
}

// An agent entry mirrors one step of a conversation: its code says what the step came to, which is
// no failure of the program to explain. A turn's end without a code is one the translator stopped
// (a failed one always carries its code).
const AGENT_LOG_RESULTS = { TOOL_FAILED: '工具未成功', PERMISSION_CANCELLED: '权限请求已取消', ATTEMPT_FAILED: '本次尝试失败', EXECUTION_FAILED: '本轮失败' };
function agentLogResultText(entry) {
  const code = String(entry.error || '');
  if (!code) return agentLogStep(entry).kind === 'terminal' ? '已取消' : '失败';
  return Object.hasOwn(AGENT_LOG_RESULTS, code) ? AGENT_LOG_RESULTS[code] : `本轮失败(${code})`;
}

// What an agent entry's summary says of its step: its kind, its attempt's number (null when the
// label does not give it) and its tool's name ('' when none). The summary's members are fixed and
// none of them holds these, so they are read back from the two texts that carry them: the label is
// the kind and the attempt ("tool_activity #2"), the search text the kind and the tool's name
// joined by a blank ("tool_activity bash"). null for an entry of another kind.
export function agentLogStep(entry) {
  if (entry.kind !== 'agent') return null;
  const [, searchKind, tool] = /^(\S*)\s*(.*)$/s.exec(String(entry.searchText ?? ''));
  const m = /^([a-z_]+) #(\d+)$/.exec(String(entry.label ?? ''));
  if (!m) return { kind: searchKind, attempt: null, tool };
  return { kind: m[1], attempt: Number(m[2]), tool: m[1] === searchKind ? tool : '' };
}

// What the run-log screen says when the file did not take some of its writes since the program
// started: those entries are listed now and gone after a restart.
export function runLogWriteFailureText(count) {
  return `运行日志文件 run-logs.jsonl 有 ${count} 次未能写入:这些记录本次仍可查看和导出,但重启灵沃后不会保留。` +
    '请检查数据文件夹中的 run-logs.jsonl 是否只读或没有写入权限,以及磁盘是否已满;导出可先保存现有记录。';
}

// The label a run-log row shows. An agent entry's label is its step's kind word and attempt
// ("tool_activity #1"), which is said in words, with the tool's name where the step has one.
const AGENT_STEPS = { assistant_delta: '助手回复', reasoning: '思考过程', tool_activity: '工具', permission_interrupt: '权限请求',
  attempt_boundary: '尝试开始或结束', recovery: '恢复运行', terminal: '本轮结束' };
export function logLabelText(entry) {
  const label = String(entry.label ?? '');
  const step = agentLogStep(entry);
  if (!step || step.attempt === null || !Object.hasOwn(AGENT_STEPS, step.kind)) return label;
  const tool = step.kind === 'tool_activity' ? step.tool : '';
  return `${AGENT_STEPS[step.kind]}${tool ? ' ' + tool : ''} · 第 ${step.attempt} 次尝试`;
}

// Whether a run-log summary is shown under the page's filter: its kind (all when empty), only the
// entries that did not succeed, and a text found, letter case aside, in its label, its search
// text (a model call's prompt opening, a check's segments, an agent event), its run or its error.
export function runLogMatches(entry, { kind = '', failedOnly = false, text = '' } = {}) {
  if (kind && entry.kind !== kind) return false;
  if (failedOnly && entry.ok) return false;
  const q = String(text || '').trim().toLowerCase();
  if (!q) return true;
  return [entry.label, logLabelText(entry), entry.searchText, entry.runId, entry.error].some((x) => String(x ?? '').toLowerCase().includes(q));
}

// A count the translator types (a batch size, an output bound): a whole number from 1 to `max`, or
// `fallback` for anything else (empty, zero, negative, a fraction, too large, not a number).
export function positiveCount(value, fallback, max = Number.MAX_SAFE_INTEGER) {
  const n = Number(value);
  return Number.isInteger(n) && n >= 1 && n <= max ? n : fallback;
}

// The engine descriptor's output bound is an unsigned 32-bit integer.
export const MAX_TOKENS_MAX = 4294967295;

export function channelLabel(channel) {
  return CHANNELS[channel] || channel || '';
}

// Why the release channel refuses an engine kind for a job, or '' when it may run. The cloud-only
// channel offers no own-key provider engines: the jobs would be refused by the key resolution.
export function engineGate(channel, kind, job = 'translate') {
  if (kind === 'api' && channel !== 'dev') return '本版本仅支持灵沃托管模型';
  if (job === 'parse' && kind === 'cloud') return `导入资源不支持云服务引擎,请选择${modelJobEngines(channel)}`;
  return '';
}

// The engines that the model jobs besides translation and review (an import, a mining, the
// grouping of corrections) can run on in the channel, as the page names them to choose from: the
// cloud serves none of those jobs, and own keys only the dev channel's.
export function modelJobEngines(channel) {
  return channel === 'dev' ? '自有密钥或本地智能体' : '本地智能体';
}

// What the work page says while no file is open: how to open one and, while no engine the
// channel runs is chosen, that translating and reviewing need one and the rest does not.
export function startText(engine, channel) {
  const open = '尚未打开文件。点“打开…”选择一个 SDLXLIFF 文件。';
  const why = engine ? engineGate(channel, engine.kind) : '';
  if (engine && !why) return open;
  const kinds = channel === 'dev' ? '云服务、自有密钥或本地智能体' : '云服务(需在“账户”页登录)或本地智能体';
  const lead = engine ? `所选引擎在当前渠道(${channelLabel(channel)})不可用:${why}。` : '还没有选择翻译引擎:';
  return `${open}${lead}翻译和审校前请在“模型与密钥”中选择引擎(${kinds});打开、编辑、检查和保存不需要引擎。`;
}

// The last part of a path, as the page names a file to the translator.
export function fileName(path) {
  return String(path || '').replace(/^.*[\\/]/, '');
}

// A preset file the list leaves out (list_presets' warning "<file name>: <reason>"), as the
// translator reads it: which file, why, and what to do.
export function presetWarningText(warning) {
  const w = String(warning ?? '');
  const m = /^(.*?): ([\s\S]*)$/.exec(w);
  if (!m) return `有一个预设文件无法使用,未列出。(${w})`;
  const why = m[2] === '空名或无指令内容' ? '它没有名称,或两段要求都是空的' : '它已损坏或不是预设文件';
  return `预设文件“${m[1]}.qzprompt”无法使用,未列出:${why}。请在数据文件夹的 presets 中修复或删除它。(${m[2]})`;
}

// What each of a document's side files holds, as the translator names it.
const SIDE_FILE_KINDS = [
  ['.queries.json', '已保存的查询'],
  ['.ruledrafts.json', '规则草稿'],
  ['.correctiongroups.json', '修正分组'],
  ['.mechignore.json', '机检忽略清单'],
  ['.sectionoverride.json', '章节划分修正'],
];

// The notice for a side file that could not be read and was moved aside before a save replaced it
// (the event "side-file-kept-aside"): what it held, and where its content is now.
export function keptAsideText({ sideFile, keptAs } = {}) {
  const name = String(sideFile || '');
  const kind = SIDE_FILE_KINDS.find(([suffix]) => name.endsWith(suffix));
  const what = kind ? `“${kind[1]}”文件` : '文件旁的记录文件';
  return `${what} ${fileName(name)} 无法读取(内容已损坏或不是本程序能读的格式),页面按空白显示。` +
    `为免新的保存覆盖它,其原内容已另存为:${keptAs}。需要时可打开此文件取回内容。`;
}

// A failure text that says the file is not there.
const MISSING_FILE = /No such file or directory|os error 2\b|ENOENT/i;

export function isMissingFile(raw) {
  return MISSING_FILE.test(String(raw ?? ''));
}

// Whether a failure's text (`raw`) says the path is no regular file (a folder, a device).
const NOT_A_FILE = /not a regular file|Is a directory|os error 21\b|EISDIR/i;
export function isNotAFile(raw) {
  return NOT_A_FILE.test(String(raw ?? ''));
}

const NOT_UTF8 = /stream did not contain valid UTF-8/;
const JOB_FAILURE = /(?:段翻译失败|批审校失败)[:：]/;
const AGENT_NOT_UTF8 = '本地智能体的回答不是 UTF-8 编码的文本,无法读取。请确认“本地命令”是支持 ACP 的智能体程序;若它可以设置输出编码,请设为 UTF-8 后重试。';

// Why the program's path guard refused a place, in the translator's words, or '' for another
// failure: its own words name its folders and policies. A place inside the program's data folder
// (or on a sensitive one) is refused for a read as for a write; `saving` says it of a save. The
// other refusals under the same code come from a write only.
const HOST_PATH_TEXTS = [
  [/^HOST_PATH_IN_LINVO_TREE: 目标是灵沃随文数据/, () => '这个文件名的结尾(如 .draft.json、.termsettings.json)是灵沃放在文件旁的记录文件所用的,不能用它保存。请换一个文件名。'],
  [/^HOST_PATH_IN_LINVO_TREE: 目的地是软链/, () => '所选的文件是一个链接(符号链接),为免写到它所指的别处,未保存。请另选一个文件名。'],
  [/^HOST_PATH_IN_LINVO_TREE: 目的地不是常规文件/, () => '所选的不是普通文件(可能是文件夹或设备),无法读写。请选择一个普通文件。'],
  [/^HOST_PATH_IN_LINVO_TREE: 目的地状态不可读/, () => '无法查看所选位置上已有的文件(没有权限或无法访问),未保存。请换一个位置。'],
  [/^HOST_PATH_IN_LINVO_TREE: (?:目标文件名不可读|解析后的路径不是合法 UTF-8)/, () => '文件的名称或路径中有无法识别的字符(不是有效的 UTF-8),无法读写。请换一个只含常见字符的名称或文件夹。'],
  [/^HOST_PATH_IN_LINVO_TREE\b/, (saving) => (saving ? '不能保存到灵沃自己的数据文件夹里(术语库、规则库等只能经灵沃的页面修改),请换一个位置。'
    : '这个位置在灵沃自己的数据文件夹里(术语库、规则库等只能经灵沃的页面修改),不能在这里读写文件。请换一个位置,如桌面或文档文件夹。')],
  [/^HOST_PATH_SENSITIVE_SURFACE\b/, (saving) => (saving ? '出于安全考虑,不能保存到这个位置(登录配置、密钥、启动脚本等所在处),请换一个位置。'
    : '出于安全考虑,不能在这个位置读写文件(登录配置、密钥、启动脚本等所在处)。请换一个位置,如桌面或文档文件夹。')],
];
export function hostPathText(raw, { saving = false } = {}) {
  const text = String(raw ?? '');
  const found = HOST_PATH_TEXTS.find(([re]) => re.test(text));
  return found ? found[1](saving) : '';
}

// The memory's search text becomes a LIKE pattern between two "%", which the memory takes up to
// 50000 bytes of UTF-8 (tm_open_db's limit): a search text of at most this many bytes is searched.
export const TM_SEARCH_MAX_BYTES = 49998;
export const TM_SEARCH_TOO_LONG = `搜索文字过长,未搜索:记忆库的搜索文字最多 ${TM_SEARCH_MAX_BYTES} 字节(UTF-8),` +
  `约 ${Math.floor(TM_SEARCH_MAX_BYTES / 3)} 个汉字或 ${TM_SEARCH_MAX_BYTES} 个英文字母。请缩短后再搜索。`;

// A cloud call that got no reply: no connection, or no answer within the time a call waits.
const CLOUD_NO_REPLY_TEXT = '没有收到云服务的回答:无法连接云服务,或云服务在限定时间内没有回答。请检查网络后重试;网络正常时请稍候再试。';

// What the program's failure texts mean to a translator, and what to do. Each entry: a test of
// the raw text and the Chinese text shown in its place (the raw text stays behind a toggle).
const ERROR_TEXTS = [
  // A model service reached with the translator's own key answers for that key, not the account;
  // first, since its reply's quoted body can hold any of the words the entries below look for.
  [/\b(?:anthropic|deepseek) 401\b/, '模型服务拒绝了密钥(401):密钥可能有误、已过期或已停用。请在“模型与密钥”中重新保存该服务的密钥后再试。'],
  [/\b(?:anthropic|deepseek) 403\b/, '模型服务拒绝了请求(403):密钥可能没有使用此模型的权限。请在“模型与密钥”中核对模型名和密钥。'],
  [/\b(?:anthropic|deepseek) 402\b/, '模型服务的余额不足(402)。请在模型服务的网站上充值或查看额度后再试。'],
  // Anthropic says a spent balance as a 400 of its own words, before the catch-all 400 below.
  [/\banthropic 400\b[\s\S]*credit balance/i, '模型服务的余额不足。请在模型服务的网站上充值或查看额度后再试。'],
  [/\b(?:anthropic|deepseek) 429\b/, '模型服务繁忙或密钥的额度已用完(429)。请稍候再试,或在模型服务的网站上查看额度。'],
  [/\b(?:anthropic|deepseek) 5\d\d\b/, '模型服务暂时不可用。请稍候再试。'],
  // A model name mistyped on the engines screen: the provider names no fault of the program's.
  [/\b(?:anthropic|deepseek) (?:400|404)\b[\s\S]*(?:Model Not Exist|model_not_found|not_found_error|does not exist)/i,
    '模型服务找不到所填的模型(模型名可能有误,或密钥无权使用它)。请在“模型与密钥”中核对“模型”(可点“列出可用模型”,或留空用该服务的默认模型)后重试。'],
  [/\b(?:anthropic|deepseek) 400\b/, '模型服务不接受这次请求(400),原因见“详情”。请核对“模型与密钥”中的模型名和“最大输出”后重试。'],
  // The model list read with an own key ("列出可用模型"): the words of a review with the same key,
  // and advice that fits a list, which has no batch to make smaller. Before the general entries
  // below, whose words (a time-out) the HTTP client's description can hold.
  [/^读取模型目录失败[（(]HTTP 429[）)]/, '读取模型目录失败:模型服务繁忙或密钥的额度已用完(429)。请稍候再试,或在模型服务的网站上查看额度。'],
  [/^读取模型目录失败[（(]HTTP 402[）)]/, '读取模型目录失败:模型服务的余额不足(402)。请在模型服务的网站上充值或查看额度后再试。'],
  // The key is the one long header the list sends: a header too large is a key pasted with more.
  [/^读取模型目录失败[（(]HTTP 431[）)]/, '读取模型目录失败:请求头过大(431),多半是保存的密钥过长或带有多余的内容。请在“模型与密钥”的“自有密钥”中重新粘贴密钥并保存后再试。'],
  [/^读取模型目录失败[（(]HTTP (5\d\d)[）)]/, '读取模型目录失败:模型服务暂时不可用(服务出错)。请稍候再试。'],
  [/^读取模型目录失败[（(]HTTP \d+[）)]/, '读取模型目录失败:模型服务不接受这次请求(状态码见“详情”)。请稍候再试;若仍出现,可直接在“模型”中填写模型名。'],
  [/^读取模型目录失败[：:][\s\S]*(?:timed? ?out|Timeout)/i, '读取模型目录失败:模型服务在限定时间内没有回答。请检查网络或代理设置后再试。'],
  [/^读取模型目录失败[：:][\s\S]*Could(?:n't| not) resolve/, '读取模型目录失败:找不到模型服务的地址(域名解析失败)。请检查网络连接或代理设置后再试。'],
  [/^读取模型目录失败[：:]/, '读取模型目录失败:无法连接模型服务(原因见“详情”)。请检查网络或代理设置后再试。'],
  [/^API Key 未通过验证/, '模型服务拒绝了密钥:密钥可能有误、已过期或已停用。请在“模型与密钥”中重新保存该服务的密钥后再试。'],
  // The program's own texts for a missing key name the screen "模型与服务"; its tab reads “模型与密钥”.
  [/请在“模型与服务”中填写 DeepSeek API Key/, '还没有 DeepSeek 的密钥:请在“模型与密钥”页的“自有密钥”中粘贴 DeepSeek 的密钥并保存后再试。'],
  [/请在“模型与服务”中填写 API Key/, '还没有 Anthropic 的密钥:请在“模型与密钥”页的“自有密钥”中粘贴 Anthropic 的密钥并保存后再试。'],
  [/该模型服务尚未启用/, '所选的模型服务不可用:请在“模型与密钥”中选择 Anthropic 或 DeepSeek 后再试。'],
  // The service answered, but not as a model service does (a gateway's page, a cut body): the
  // reader's words and the quoted body are no text for a translator.
  [/\bresp json: /, '模型服务的回答无法读取(不是模型服务的格式):服务地址可能有误,或服务暂时出错。请稍候再试;若仍出现,请核对“模型与密钥”中的设置。'],
  // The provider's own words name a setting the engines screen calls otherwise.
  [/响应被输出上限截断/, '模型的回答超出了输出上限,被截断,未写入。请在“模型与密钥”中减小“每批句段”(或加大“最大输出”)后重试。'],
  // The provider's connection failed under the request or the reply (the HTTP client's words after
  // "request: " or "body: "): what happened and what helps, not the library's text.
  [/(?:^|[:：]\s*)body: (?:Transferred a partial file|Failure when receiving data|Recv failure)/, '模型服务的回答没有传完(连接中途断开),未写入。请重试;若反复出现,请检查网络或代理设置。'],
  [/(?:^|[:：]\s*)body: response body larger than \d+ bytes/, '模型服务的回答过大(超出程序允许的大小),未写入。请在“模型与密钥”中减小“每批句段”后重试。'],
  // The key goes only to the address the translator chose: a redirect elsewhere is not followed.
  [/(?:^|[:：]\s*)request: (?:redirect to |too many redirects)/, '模型服务把请求转到了别的地址,为保护密钥,程序没有跟随,请求未完成。请核对“模型与密钥”中的服务地址或网络代理后再试。'],
  [/(?:^|[:：]\s*)request: (?:Empty reply from server|Failure when receiving data|Recv failure|Send failure)/, '与模型服务的连接中途断开,没有收到回答。请重试;若反复出现,请检查网络或代理设置。'],
  [/(?:^|[:：]\s*)request: Could(?:n't| not) resolve/, '找不到模型服务的地址(域名解析失败)。请检查网络连接或代理设置后再试。'],
  [/(?:^|[:：]\s*)request: SSL/, '无法与模型服务建立安全连接(证书或加密连接出错)。请检查系统时间、网络或代理设置后再试。'],
  // The model answered in words rather than with the translations asked for.
  [/(?:^|[:：]\s*)(?:no JSON object|malformed braces|json parse: )/, '模型的回答不是所要求的格式(其中没有可读的译文),这些句段未写入。请重试,或换用其他模型。'],
  // A table read as text (a csv or txt glossary) is not a document: the translator is told to save
  // it again as UTF-8 or as a sheet, not to check that it is an SDLXLIFF file.
  [/^读取文件失败: stream did not contain valid UTF-8/,
    '表格文件不是 UTF-8 编码的文本(可能是 GBK 或 UTF-16),无法读取。请在原工具中另存为 UTF-8 编码的 CSV/TXT,或另存为 xlsx 表格后再导入。'],
  [/stream did not contain valid UTF-8|not valid UTF-8|invalid utf-?8/i,
    '文件不是 UTF-8 编码的文本,无法读取。请确认选的是 SDLXLIFF 文件;若是其他工具导出的文件,请在原工具中另存为 UTF-8 后再打开。'],
  // A write whose folder is not there: the system's words name a missing file, but the file is
  // the one to be made.
  // A sheet name typed at the import's question that the workbook does not have.
  [/^读取工作表 [\s\S]* 失败: no sheet named /, '表格中没有所输入名称的工作表。请再导入一次,输入列出的工作表名之一(或输入 *ALL* 读取全部)。'],
  // A workbook without a sheet, or whose chosen sheets hold only blank rows: nothing to import.
  [/^表格无工作表$/, '表格文件中没有工作表,未导入。请在原工具中检查文件,另存为 xlsx 后再导入。'],
  [/^所选工作表为空$/, '所选的工作表中没有内容(只有空行),未导入。请选择有术语的工作表,或检查表格后再导入。'],
  // A workbook whose container cannot be read: a damaged file, or one whose extension is not its kind.
  [/^打开表格失败: (?:zip: |xls: |compound file: )/, '表格文件无法打开:它不是有效的表格文件(可能已损坏,或扩展名与实际格式不符)。请在原工具中重新另存为 xlsx 后再导入。'],
  // The document's own settings file does not parse: the settings writers refuse to replace it.
  [/^文件资产设置 JSON 解析失败/, '本文件的设置文件(与文件同名、以 .termsettings.json 结尾,在文件旁边)已损坏,无法读取。为免覆盖其中的设置,这次未保存。请修复该文件,或删除它(本文件的设置随之恢复为默认)后再试。'],
  // A document's side file that cannot be read is moved aside before a save replaces it; when
  // even that fails, nothing was written, and the old file is still where it was.
  [/^SIDE_FILE_KEEP_FAILED:/, '文件旁保存的旧记录无法读取,且无法把它另存到同一文件夹(文件夹可能只读或磁盘已满)。为免覆盖它,这次未保存。请检查文件夹的权限和磁盘空间后再试。'],
  [/HOST_PATH_PARENT_UNRESOLVED|HOST_PATH_NO_PARENT/, '要写入的文件夹不存在或无法访问,未写入。请选择一个已有的文件夹。'],
  // SQLite's refusal of a search text past the memory's limit: no "no hit".
  [/LIKE or GLOB pattern too complex/, TM_SEARCH_TOO_LONG],
  // The system refused to start the local agent for the length of its arguments (E2BIG): the
  // command itself is fine, the "命令参数" are what to shorten.
  [/(?:^|[:：])\s*spawn [^\n]*:[^\n]*(?:Argument list too long|\bE2BIG\b|os error 7\b)/,
    '无法启动本地智能体:“命令参数”太长,超出了系统对一条命令的长度限制。请在“模型与密钥”中缩短“命令参数”(较长的内容可放进文件,参数中只写文件的路径)后重试。'],
  // The local agent's command could not be started: the command is wrong, not the document.
  [/(?:^|[:：])\s*spawn [^\n]*:/, '无法启动本地智能体:所填的命令找不到或不能运行。请在“模型与密钥”中核对“本地命令”。'],
  // The local agent started, but failed the batch: it ended before answering, refused the request
  // or did not speak the protocol. Before the general entries below, whose words (a time-out, a
  // refused permission) the agent's own error can quote.
  [/agent stdout closed before response/, '本地智能体没有回答就退出了(它的进程已结束)。请重试;若反复出现,请在“模型与密钥”中核对“本地命令”和“命令参数”,或查看智能体自己的日志。'],
  [/(?:^|[:：]\s*)line longer than \d+ bytes/, '本地智能体的回答过大(一行超出了程序允许的大小),未写入。请在“模型与密钥”中减小“每批句段”后重试。'],
  [/(?:^|[:：]\s*)acp error: /, '本地智能体拒绝了这次请求(它返回了错误,原文见“详情”)。请按智能体给出的原因处理(例如先登录或配置智能体)后重试。'],
  [/(?:^|[:：]\s*)(?:no sessionId|no stdin|no stdout)\s*$/, '本地智能体没有按 ACP 协议应答,无法与它通信。请确认“本地命令”是支持 ACP 的智能体程序。'],
  [/本地 agent 初始化超时/, '本地智能体启动后没有在限定时间内完成初始化。请确认“本地命令”是支持 ACP 的智能体程序,且它运行时不需要先登录或输入。'],
  [/本地 agent 响应超时/, '本地智能体在限定时间内没有回答。请重试;翻译或审校时也可在“模型与密钥”中减小“每批句段”。'],
  [MISSING_FILE, '找不到文件:它可能已被移动、改名或删除。请重新选择文件。'],
  [/Permission denied|os error 13\b|EACCES/i, '没有读写此文件的权限。请检查文件权限,或把文件复制到自己的文件夹后再试。'],
  // The file's folder lies on a disk or share mounted read-only: no permission of the file helps.
  [/Read-only file system|os error 30\b|EROFS/i, '文件所在的文件夹是只读的(只读的磁盘、光盘或共享),无法写入,未保存。请把文件复制到可以写入的文件夹,从那里打开后再试。'],
  [NOT_A_FILE, '所选的不是文件(可能是文件夹),无法读取。请选择一个文件。'],
  [/CALL_ARGUMENTS_TOO_LARGE/, '要交给程序的数据过大(超过程序一次能收下的大小),操作未执行。请拆分文件或分批处理后再试。'],
  // Tracked changes are written against the file as it was before its first review, which a
  // review keeps: the program's words name neither the page's button nor that copy.
  [/缺少 first-pass 基线/, '此文件还没有审校过,而修订要以第一次审校前的文件为底稿写入。请先点“审校”运行一次审校,再写入修订。'],
  [/SAVE_NOT_WELL_FORMED/, '保存的内容不是格式完整的 XML(某个句段的标签不成对,或含有未转义的“<”“&”),文件未改动。请修正该句段后再保存。'],
  // The cloud's codes that fail a batch without ending the job: each says what helps, whatever
  // status it came with (before the entries by status below).
  [/cloud\[\d+\] PayloadTooLarge/, '这一批内容超出了云端服务一次能接收的大小。请在“模型与密钥”中减小“每批句段”后重试。'],
  [/cloud\[\d+\] PayloadInvalid/, '云端服务不接受这次请求的内容。请重试;若仍出现,请更新程序或把“详情”中的内容报告给我们。'],
  [/cloud\[\d+\] (?:UpstreamBusy|RateLimited)/, '云端服务繁忙(请求过多)。请稍候再试。'],
  [/cloud\[\d+\] UpstreamTimeout/, '云端的模型在限定时间内没有回答。请稍后重试,或在“模型与密钥”中减小“每批句段”。'],
  [/cloud\[\d+\] RequestAlreadyRunning/, '同一批请求仍在云端处理中。请稍候片刻再试。'],
  [/cloud\[\d+\] ResultExpired/, '云端的结果已过期,未能取回。请重新运行。'],
  // A reply of the cloud's that is not what it answers with: a gateway's page, a cut body.
  [/cloud\[2\d\d\] Unknown/, '云端服务的回答无法读取。请稍候再试;若仍出现,请更新程序或联系支持。'],
  // No reply came from the cloud at all: the one code covers a failed connection and a cloud that
  // took the request and went silent, so the words name both, not only the first.
  [/cloud\[0\] NetworkError/, CLOUD_NO_REPLY_TEXT],
  [/cloud\[401\]|Unauthorized/, '云端服务需要登录:请在“账户”页登录后重试。'],
  [/cloud\[403\]|Forbidden/, '云端服务拒绝了请求:账户可能没有此功能的权限。请在“账户”页核对账户状态。'],
  [/cloud\[(429)\]|Too Many Requests/, '云端服务繁忙(请求过多)。请稍候再试。'],
  [/cloud\[5\d\d\]/, '云端服务暂时不可用。请稍候再试;若持续出现,请联系支持。'],
  [/PET_AGENT_DISABLED/, `助手未启用。${AGENT_ENABLE_TEXT.replace('本页', '助手页')}`],
  [/PET_PROFILE_BUSY/, '另一个灵沃窗口正在使用助手。请先关闭另一个窗口。'],
  [/invalid args? `?(\w+)`?/i, '程序内部传参有误,操作未执行。请重试;若仍出现,请把“详情”中的内容报告给我们。'],
  [/request aborted|aborted/i, '请求已中断(已取消或连接断开)。需要时请重新运行。'],
  [/timed? ?out|deadline/i, '请求超时:模型或服务在限定时间内没有回答。请稍后重试;翻译或审校时也可在“模型与密钥”中减小“每批句段”。'],
  [/connection refused|os error 111\b|ECONNREFUSED/i, '无法连接到服务:它可能没有运行。请检查“模型与密钥”中的引擎设置。'],
  [/No space left|os error 28\b/i, '磁盘已满,无法写入。请腾出空间后再试。'],
  // A name made the file's name (a preset's, say) past what the file system takes: no fault of
  // the program's to report, but a shorter name to choose.
  [/File name too long|os error 36\b|ENAMETOOLONG/i, '名称过长,超出了系统允许的文件名长度,未保存。请换一个较短的名称(或选路径较短的文件夹)后再试。'],
  [/writeFailures/, '有结果未能写入(写入失败)。请在“详情”中查看失败的条目,处理后重新运行。'],
];

// Why the cloud stopped a whole job (its terminal code), as the translator reads it. The cloud's
// own message wins when it is in Chinese, as on the account screen; a code without one is
// explained here, for a job that stops without a word reads as a fault of the program.
const CLOUD_STOPS = {
  session_revoked: '云端登录已失效:请在“账户”页重新登录后再试。',
  account_banned: '云端账户已被停用,无法使用云服务。请联系客服。',
  cloud_suspended: '云服务已暂停,暂时无法使用。请稍后再试。',
  quota_insufficient: '云端账户余额不足:请在“账户”页查看余额,充值后再试。',
  client_update_required: '云服务要求更新程序:此版本已不能使用云服务。请更新后再试。',
  bad_server_url: '云服务地址无效,无法连接云服务。请检查云服务地址的设置。',
};

export function cloudStopText(code, message) {
  if (typeof message === 'string' && /[\u4e00-\u9fff]/.test(message)) return message.trim();
  return CLOUD_STOPS[code] || (code ? `云服务中止了任务(${code})。` : '');
}

// A failure text as the translator reads it: the known ones explained, a Chinese one as it came,
// anything else (English codes, JSON) replaced by a general text.
export function explainError(raw, { inJob = false } = {}) {
  const text = String(raw ?? '');
  // A job's failure names its batch first ("batch 3: …"): the batch in Chinese, then the cause.
  const batch = /^\s*batch (\d+)\s*[:：]\s*([\s\S]*)$/i.exec(text);
  if (batch) return `第 ${batch[1]} 批失败:` + explainError(batch[2], { inJob: true });
  // A whole job's failure leads with its own words ("全部 3 段翻译失败:", "二审失败:批审校失败:"),
  // which the page says in its own way: the cause after them is what needs explaining, or the
  // Chinese lead lets a library's English text through as if it were already explained.
  const lead = /^\s*(?:全部 \d+ 段翻译失败|二审失败|批审校失败)\s*[:：]\s*([\s\S]*\S[\s\S]*)$/.exec(text);
  if (lead) return explainError(lead[1], { inJob: true });
  // Within a translation or a review the text that is not UTF-8 is the local agent's answer, not
  // a file the translator chose.
  if ((inJob || JOB_FAILURE.test(text)) && NOT_UTF8.test(text)) return AGENT_NOT_UTF8;
  for (const [re, say] of ERROR_TEXTS) if (re.test(text)) return say;
  const place = hostPathText(text);
  if (place) return place;
  if (/[\u4e00-\u9fff]/.test(text) && !/^\s*[{[]/.test(text)) return text;
  return '操作未完成,程序返回了无法识别的错误。请重试;若仍出现,请把“详情”中的内容报告给我们。';
}

// A rule preview's failure as the translator reads it. The program says which pattern of the rule
// failed ("正则无效: ", "源文正则无效: ", "译文正则无效: ") and then the pattern library's own
// words or code; those are put in Chinese, the rest of the text stays as it came.
const REGEX_FEATURES = {
  'look-around': '环视((?=…)、(?!…)、(?<=…)、(?<!…))',
  'back-reference': '反向引用(如 \\1、\\k<名>)',
  'possessive quantifier': '占有量词(如 a++、a*+)',
  'atomic group': '原子组((?>…))',
  recursion: '递归((?R)、(?1))',
  callout: '回调((?C…))',
  conditional: '条件组((?(…)…))',
  verb: '控制动词(如 (*FAIL)、(*SKIP))',
  '\\C': '单字节匹配(\\C)',
};

// A pattern that failed on a segment ends with "\n句段: <mid>"; `rowOf(mid)` gives its number
// (from 1) in the open document, or nothing when it is not there.
export function ruleErrorText(raw, rowOf = () => '') {
  let text = String(raw ?? '');
  const at = text.lastIndexOf('\n句段: ');
  let where = '';
  if (at >= 0) {
    const row = rowOf(text.slice(at + '\n句段: '.length));
    where = row ? `在句段 #${row} 上` : '在某一句段上';
    text = text.slice(0, at);
  }
  const m = /^((?:源文|译文)?正则无效)\s*[:：]\s*(REGEX_[A-Z_]+):\s*([\s\S]*)$/.exec(text);
  if (!m) return text;
  const [, lead, code, detail] = m;
  if (code === 'REGEX_UNSUPPORTED') {
    return `${lead}:不支持${REGEX_FEATURES[detail.trim()] || `这种写法(${detail.trim()})`}。请改用不含这种写法的正则表达式。`;
  }
  if (code === 'REGEX_LIMIT') return `${lead}:${where}匹配太复杂,超出了限制。请把正则表达式写得更具体些。`;
  return `${lead}:正则表达式写法有误(例如括号不成对、转义不完整或量词放错位置)。请检查后再试。`;
}

// The words for a pattern that does not compile or that the checks refuse, ending in a full stop;
// '' when it may be used (or the program cannot tell). The section detection and a check's
// finding say only that a pattern does not compile, and a library's save says nothing of its
// patterns: the rule preview's compiler (asked through `invoke`, the bridge's) says why.
export async function compilePatternError(invoke, pattern) {
  try {
    const r = await invoke('preview_rule', { kind: 'forbidden', rule: { term: pattern, isRegex: true }, segs: [],
      sourceLang: '', targetLang: '', sectionMap: null });
    const said = r && r.error ? ruleErrorText(r.error).replace(/^正则无效\s*[:：]\s*/, '') : '';
    return said && !/[。.]$/.test(said) ? said + '。' : said;
  } catch {
    return '';
  }
}

// The reasons of the patterns a check found not to compile, put on their findings as `reason`:
// the check keeps no compile error, and without it the translator would have to preview each
// rule to learn what is wrong. Each pattern is asked once.
export async function explainBrokenPatterns(findings, invoke) {
  const reasons = new Map();
  for (const f of findings) {
    if (f.subkind !== 'regex_invalid' || f.expected || f.mid) continue;
    if (!reasons.has(f.source)) reasons.set(f.source, await compilePatternError(invoke, f.source));
    if (reasons.get(f.source)) f.reason = reasons.get(f.source);
  }
  return findings;
}

// What a file that is not an SDLXLIFF document is, when one is opened as a document, and where
// it belongs; '' for every other file.
export function foreignFileText(path) {
  // A side file or draft that could not be read, moved aside before a save replaced it.
  if (/\.json\.corrupt\.\d+$/.test(path || '')) {
    return '这是工作台另存的一份无法读取的附属文件(或草稿),不是文档。需要其中的内容时,请用文本编辑器打开它;要翻译的请打开同名的 .sdlxliff 文件。';
  }
  const ext = (/\.([^./\\]+)$/.exec(path || '') || [])[1];
  const kinds = {
    tmx: '这是翻译记忆交换文件(TMX),不是待翻译的文档。请在“资源库”页编辑(或新建)一个术语库,用“从 TMX 导入…”读入它的句对。',
    xlsx: '这是 Excel 表格(可能是术语表)。请在“资源库”页编辑(或新建)一个术语库,用“从表格导入…”导入它。',
    xls: '这是 Excel 表格(可能是术语表)。请在“资源库”页编辑(或新建)一个术语库,用“从表格导入…”导入它。',
    csv: '这是表格文本(可能是术语表)。请在“资源库”页编辑(或新建)一个术语库,用“从表格导入…”导入它。',
    tbx: '这是术语交换文件(TBX),不是待翻译的文档,工作台也不能直接读入它。请在术语工具中把它导出为表格(xlsx 或 csv),再在“资源库”页的术语库中用“从表格导入…”导入。',
    docx: '这是 Word 文档。请先在 CAT 工具中把它转成 SDLXLIFF,再在这里打开。',
    bak: '这是工作台自动保存的备份文件,不是要翻译的文档。请打开与它同名、不带 .bak 的 .sdlxliff 文件。',
    json: '这是工作台放在文档旁边的附属文件(草稿、忽略清单等),不是文档。请打开同名的 .sdlxliff 文件。',
  };
  return kinds[(ext || '').toLowerCase()] || '';
}

// Why the page's own text (a check report, an export of the run log: `what`) may not be written
// over `outPath`, or '' when it may. The file chosen in the save dialog is replaced whole, and a
// bilingual file or a translator's asset chosen there in haste (the dialog lists the folder's
// files beside the name it offers) would be lost under the text.
const KEPT_KINDS = new Set(['sdlxliff', 'xlf', 'xliff', 'tmx', 'tbx', 'xlsx', 'xlsm', 'xls', 'ods', 'docx', 'doc', 'bak', 'qzprompt']);
export function textTargetProblem(outPath, what) {
  const name = fileName(outPath);
  const ext = ((/\.([^.]+)$/.exec(name) || [])[1] || '').toLowerCase();
  if (!KEPT_KINDS.has(ext)) return '';
  return `未保存:所选的“${name}”是双语文件或资源文件(.${ext}),保存会用${what}把它整个覆盖,其中的内容将丢失。请另选一个文件名后再保存。`;
}

// Why a table chosen for an import cannot be read, before anything is read, or '' when it may be:
// a binary workbook (xlsb) is no workbook the reader knows, and read as text it would be called
// a text in another encoding.
export function sheetFileProblem(path) {
  if (/\.xlsb$/i.test(String(path || ''))) return 'xlsb(Excel 二进制工作簿)格式无法读取,未导入。请在 Excel 中把它另存为 xlsx 后再导入。';
  return '';
}

// A table read for an import (read_sheet_text's {text, rows}): its text without the byte-order
// mark, and why it gives nothing to import, '' when it holds rows. An empty text file, or one of
// blank lines or of the mark alone, reads as no rows, and taken on it would be reported as read or
// imported while giving nothing. `what` names the file the translator was asked for.
export function importedSheet(sheet, path, what = '术语表') {
  const text = importText(sheet && sheet.text);
  const problem = sheet && sheet.rows > 0 && text.trim() ? ''
    : `${fileName(path)} 中没有内容(没有非空的行),未导入。请确认选的是${what}文件,或在原工具中检查后另存再导入。`;
  return { text, problem };
}

// Why `path` cannot be a source of the memory, or '' when it may be: the memory reads the locked
// segments of SDLXLIFF documents, and a file of another known kind would be counted as read while
// giving nothing (a TMX's pairs go into a termbase instead).
export function memorySourceProblem(path) {
  const foreign = foreignFileText(path);
  return foreign ? `不能登记为记忆来源(记忆只读入 SDLXLIFF 文件中锁定句段的译文)。${foreign}` : '';
}

// What each kind of file that is not SDLXLIFF is called, by the kind the open names (notSdlxliff of
// its reply).
const NOT_SDLXLIFF = {
  xliff2: '此文件是 XLIFF 2 文件,不是 SDLXLIFF 文件(XLIFF 1.2)',
  xml: '此文件不是 SDLXLIFF 文件(它是 XML,但没有 <xliff> 根元素)',
  text: '此文件不是 SDLXLIFF 文件(其中没有 XLIFF 内容)',
};

// What the page says of an open that found no segment, given what the open named the file
// (notSdlxliff of its reply, '' when it named nothing): a file that is not XLIFF at all is named as
// such, for nothing of it can be translated here, rather than passed off as an empty document;
// "no segments" would say of an XLIFF 2 file that its translations are missing.
export function emptyKindText(kind) {
  if (kind === 'xliff2') return NOT_SDLXLIFF.xliff2 + ',程序读不到其中的句段。请在 CAT 工具中导出 .sdlxliff 文件后再打开。';
  if (!kind) return '文件中没有句段。';
  return NOT_SDLXLIFF[kind] + ',没有可翻译的句段。请打开 CAT 工具导出的 .sdlxliff 文件。';
}

// What a save ('save') or a check ('check') of an open file that is not SDLXLIFF (of `kind`,
// as the open named it) says in place of running, '' for an SDLXLIFF document: the save has no
// segment to write into it (and would only leave a copy of it beside it), and a check of nothing
// would read as a pass.
export function notSdlxliffRefusal(kind, step) {
  if (!NOT_SDLXLIFF[kind]) return '';
  const what = step === 'save' ? '未保存,文件未改动:' : '未检查:';
  const none = step === 'save' ? '其中没有程序能写入译文的句段' : '其中没有可检查的句段';
  return `${what}${NOT_SDLXLIFF[kind]},${none}。请打开 CAT 工具导出的 .sdlxliff 文件。`;
}

// The memory list's heading for a page of `shown` pairs starting at `offset` among `total`: the
// whole count, and which of them are shown when they are not all on the page.
export function memoryPageText(total, offset, shown) {
  if (!shown || shown >= total) return `共 ${total} 条`;
  return `共 ${total} 条,显示第 ${offset + 1}–${offset + shown} 条`;
}

// The offset of the page to show once the list holds `total` pairs: the same page, or the last
// one when a delete emptied it (a page past the end would show no row beside a count of many).
export function memoryPageOffset(offset, total, size) {
  if (offset < total || total <= 0) return total <= 0 ? 0 : offset;
  return Math.floor((total - 1) / size) * size;
}

// Why a memory source could not be read, as the translator can act on it: the system's words for
// the common cases put in Chinese, any other reason as it came.
export function sourceProblemText(reason) {
  const text = String(reason || '');
  const known = [[/No such file or directory/, '文件不存在(可能已移动、改名或删除)'], [/Permission denied/, '没有读取权限'],
    [/Is a directory/, '这是文件夹,不是文件'], [/not a regular file/, '这不是普通文件(可能是文件夹)'],
    [/invalid UTF-8|not valid UTF-8|did not contain valid UTF-8/i, '文件不是 UTF-8 编码的文本(可能是 GBK 或 UTF-16),无法读取。请在原工具中另存为 UTF-8 后重新登记']];
  for (const [re, said] of known) if (re.test(text)) return said;
  return text;
}

// The question asked before a rebuild: the pairs of the language pair are replaced by those read
// from the sources now, so the pairs of a source that cannot be read are lost, and that is said.
// `current` is the pair count the memory holds, when it could be read.
export function rebuildQuestion(preview, current) {
  const missing = (preview && preview.missing) || [];
  const estimate = Number(preview && preview.estimatedAfterDedup) || 0;
  let text = `从 ${Number(preview && preview.readableFiles) || 0} 个来源文件重建,预计 ${estimate} 条。`;
  if (missing.length) {
    text += `\n${missing.length} 个来源文件未能读取,它们的条目将从记忆中删除:\n` +
      missing.map((f) => `${f.path}:${sourceProblemText(f.reason)}`).join('\n');
  }
  if (Number.isInteger(current) && current > estimate) text += `\n记忆现有 ${current} 条,重建后将减少约 ${current - estimate} 条。`;
  return text + '\n确定?';
}

// What the memory page says of a language pair whose registered sources are not all in the
// memory (`overview` as tm_overview answers): a rebuild that never ran, or one cut short (the
// program ended while it wrote: its transaction leaves the pairs as they were before it), a
// file without locked segments, or a source whose pairs were deleted (it stays registered).
// '' when every registered source has pairs.
export function unlinkedSourcesText(pair, overview) {
  const registered = Number(overview && overview.registeredSources) || 0;
  const linked = Number(overview && overview.linkedSources) || 0;
  if (registered <= linked) return '';
  return `${pair.sourceLang} → ${pair.targetLang}:登记的 ${registered} 个来源文件中有 ${registered - linked} 个在记忆中没有条目。` +
    '可能是登记后还没有重建,或上次重建没有完成(例如程序在重建中退出;记忆保持重建前的内容),或文件中没有已锁定的句段,或它的条目已被删除。点“重建…”可再读入。';
}

// What the memory page says while a rebuild it asked for runs: every pair is written again in one
// transaction, which takes minutes for a large memory (about 100,000 pairs a minute and a half).
export function rebuildingText(pair, preview) {
  const files = Number(preview && preview.readableFiles) || 0;
  const estimate = Number(preview && preview.estimatedAfterDedup) || 0;
  return `正在重建 ${pair.sourceLang} → ${pair.targetLang} 的记忆:从 ${files} 个来源文件写入约 ${estimate} 条。条目多时需要几分钟,请稍候;完成后这里会显示结果。`;
}

// What an import through a model left out, from its report ({chunks, failedChunks, dropped,
// conflicts, ...}): '' when nothing was. The import succeeds when one batch did, so a batch the
// model failed or answered unreadably is lost without this word.
export function importReportText(report) {
  if (!report || typeof report !== 'object') return '';
  const parts = [];
  const failed = Number(report.failedChunks) || 0;
  if (failed) parts.push(`${failed} / ${Math.max(Number(report.chunks) || 0, failed)} 批未能识别(模型调用失败或答复无法读取),其中的内容未导入,可再导入一次`);
  const conflicts = Array.isArray(report.conflicts) ? report.conflicts.length : 0;
  if (conflicts) parts.push(`${conflicts} 条的原文已有另一译文,未导入`);
  const dropped = Number(report.dropped) || 0;
  if (dropped) parts.push(`${dropped} 条缺少原文或译文,已略去`);
  return parts.length ? parts.join(';') + '。' : '';
}

// What a memory rebuild says: the pairs written and, when the source files held translated
// segments that were not written, why (only locked segments with source and target go in).
// `stored` is the pair count read after the rebuild, when it could be read: the rebuild counts
// every segment it wrote, repeats of one pair too, and the confirm asked about the pairs kept,
// so a repeat is named as merged rather than left to read as one pair too many.
export function rebuildResultText(r, stored) {
  const written = Number(r && r.written) || 0;
  const filtered = Number(r && r.filteredSegs) || 0;
  const kept = Number.isInteger(stored) && stored >= 0 && stored < written ? stored : null;
  let text = kept === null ? `已重建:写入 ${written} 条。` :
    `已重建:记忆现有 ${kept} 条(写入 ${written} 个句段,原文和译文都相同的 ${written - kept} 个合并入已有的条目)。`;
  // A file that could not be read is named by the caller: its segments are not the reason.
  const unread = ((r && r.skippedFiles) || []).length;
  if (unread) text += `${unread} 个来源文件未能读取,其中的条目已不在记忆中。`;
  if (filtered) {
    text += `${written ? '另有' : '来源文件中'} ${filtered} 个有译文的句段未写入:记忆只收锁定且原文、译文都不为空的句段。` +
      (written ? '' : '请在 CAT 工具中锁定已审定的句段后再重建。');
  } else if (!written && !unread) {
    text += '来源文件中没有锁定且有译文的句段。';
  }
  return text;
}

// The mids a write refused as holding tracked changes already, or null for another text.
export function heldChangesMids(raw) {
  const m = /基线异常:这些段已含跟踪修订 (\[.*\])/.exec(raw || '');
  if (!m) return null;
  try {
    const mids = JSON.parse(m[1]);
    return Array.isArray(mids) ? mids.map(String) : null;
  } catch {
    return null;
  }
}

// A write refused because segments it would change hold tracked changes already (written into
// the file before the review, by another tool): which rows, and what the translator can do.
function heldChangesFailure(raw, segs) {
  const mids = heldChangesMids(raw);
  if (!mids) return null;
  const rows = segs.filter((x) => mids.includes(x.mid)).map((x) => x.row).sort((a, b) => a - b);
  const named = rows.length ? rows.map((r) => '#' + (r + 1)).join('、') : mids.join('、');
  return { text: `写入修订未完成,文件未改动:句段 ${named} 在文件中已有未处理的修订,不能再写入新的修订。` +
    '请拒绝这些句段的审校建议(或放弃对它们的编辑)后再写入;这些句段的修改可在原来的工具中接受或拒绝已有修订后再做。', rows };
}

// The ids of the inline tags (g, x, bx, ex, ph, it) of `markup` once its tracked deletions are
// dropped, sorted: what the check of a written file compares between a source and its target.
// This mirrors the engine's rule (`inline_ids` in engine/src/verify_scan.cpp) and must keep to it:
// the refusal carries only counts, so the page finds the segments behind a count by judging them
// the way the engine did, and a rule of its own would name segments the engine never counted.
function inlineTagIds(markup) {
  const ids = [];
  for (const raw of tagSkeleton(markup || '')) {
    const m = /^<(?:g|x|bx|ex|ph|it)\b[^>]*?\bid=(?:"([^"]*)"|'([^']*)')/.exec(raw);
    if (m) ids.push(m[1] ?? m[2]);
  }
  return JSON.stringify(ids.sort());
}

// Why a write of tracked changes was refused, from the refusal text and the fixes sent
// ({row, mid, src, tgt, locked, was}: `was` the segment's target in the file, when known): {text,
// rows} naming the segments and what to do, or null when the text is not the verification's
// refusal. `others` are the document's other segments (same fields): the written file is verified
// whole, so a segment the write did not touch whose target lacks its source's tags (an
// untranslated one, above all) refuses the write as well, and only its row tells the translator
// where to look.
export function fixesFailure(raw, segs, others = []) {
  const held = heldChangesFailure(raw, segs);
  if (held) return held;
  const m = /应用后校验未通过[^:]*:\s*良构(\w+)\s*标签(\d+)\s*锁定(\d+)\s*修订(\w+)/.exec(raw || '');
  if (!m) return null;
  const [, wf, tags, locked, rev] = m;
  const rows = new Set();
  const say = [];
  const list = (rs) => rs.slice(0, 8).map((r) => '#' + (r + 1)).join('、') + (rs.length > 8 ? ` 等 ${rs.length} 个` : '');
  // Segments are judged as the file's check judges them: by the ids of their inline tags.
  const tagsDiffer = (x) => inlineTagIds(x.src) !== inlineTagIds(x.tgt);
  // A fix that adds, drops or moves an inline tag is skipped by the write (a tracked change marks
  // text only): the written file keeps that segment's own target, which is what is verified.
  const skips = (x) => x.was !== undefined && tagSkeleton(x.was || '').join('') !== tagSkeleton(x.tgt || '').join('');
  const applied = segs.filter((x) => !skips(x));
  const skipped = segs.filter(skips).sort((a, b) => a.row - b.row);
  const badTags = applied.filter((x) => markupProblem(x.tgt || '') || tagsDiffer(x)).map((x) => x.row).sort((a, b) => a - b);
  // A fix whose tags are only out of order (ids equal) is named, but the engine's count holds
  // only the segments whose ids differ: a count larger than those of the write is made up of
  // segments it did not change, the skipped fixes' among them as the file holds them.
  const counted = applied.filter(tagsDiffer).length;
  const untouched = [...others, ...skipped.map((x) => ({ ...x, tgt: x.was }))];
  const outside = Number(tags) > counted ? untouched.filter(tagsDiffer).sort((a, b) => a.row - b.row) : [];
  if (wf !== 'true') say.push('写入后的文件不是格式完整的 XML');
  if (Number(tags) > 0) {
    const untranslated = outside.filter((x) => !taglessText(x.tgt).trim()).length;
    const named = [];
    if (badTags.length) named.push(`本次修改中:${list(badTags)}`);
    if (outside.length) named.push(`不在本次修改中:${list(outside.map((x) => x.row))}${untranslated ? `,其中 ${untranslated} 个尚未翻译` : ''}`);
    say.push(`有 ${tags} 个句段的标签与原文不一致` + (named.length ? `(${named.join(';')})` : ''));
    badTags.forEach((r) => rows.add(r));
    outside.forEach((x) => rows.add(x.row));
  }
  if (Number(locked) > 0) {
    const lk = segs.filter((x) => x.locked).map((x) => x.row).sort((a, b) => a - b);
    say.push(`有 ${locked} 个锁定句段会被改动` + (lk.length ? `(${list(lk)})` : ''));
    lk.forEach((r) => rows.add(r));
  }
  if (rev !== 'true') say.push('修订标记不完整');
  // Each kind of segment named gets its own advice: the write's own are mended or their
  // suggestions rejected, the others translated or given their tags first.
  const own = rows.size > outside.length;
  const todo = [];
  if (own) todo.push(outside.length ? '本次修改中的句段:请打开核对标签(可用“插入原文标签”补齐),或拒绝相应的审校建议。'
    : '请打开这些句段核对标签(可用“插入原文标签”补齐),或拒绝相应的审校建议,然后再写入修订。');
  if (outside.length) todo.push(own ? '不在本次修改中的句段:写入修订时整个文件都要通过标签检查,请先翻译这些句段,或用“插入原文标签”补齐标签并保存,然后再写入修订。'
    : '写入修订时整个文件都要通过标签检查:请先翻译这些句段,或用“插入原文标签”补齐标签并保存,然后再写入修订。');
  if (!todo.length) todo.push('请检查本次修改的句段的标签后再试。');
  // The fixes the write would skip are no cause of the refusal; unsaid, the translator would take
  // them for written (or for the cause).
  const skippedText = skipped.length ? `另有 ${list(skipped.map((x) => x.row))} 的修改增删或移动了内联标签,修订无法标出,写入时会跳过。` : '';
  return { text: `写入修订未完成,文件未改动:${say.join(';') || '写入后的校验未通过'}。${todo.join('')}${skippedText}`, rows: [...rows].sort((a, b) => a - b) };
}

// ---------------------------------------------------------------------------------------------
// The mechanical check as the page runs it. The check reads the texts it is given as they are: the
// numbers, terms and rules are checked on the text a reader sees (so a tag id such as "ph7" is no
// number), the tags on the markup's tags, in a second run given only the segments that hold tags.

// The text run's segments for `segs` (all, or the one just confirmed), and the document's
// segments it checks (the tag run's are among them). Untranslated segments are left out unless
// asked for: a missing translation is no finding.
export function checkTextSegments(m, segs, { includeUntranslated = false } = {}) {
  const text = [];
  const checked = [];
  let skipped = 0;
  for (const s of segs) {
    const plainTgt = m.plainTarget(s);
    if (!includeUntranslated && !plainTgt.trim()) {
      skipped++;
      continue;
    }
    text.push({ mid: s.mid, src: m.plainSource(s), tgt: plainTgt });
    checked.push(s);
  }
  return { text, checked, skipped };
}

// The tag run's segments among those the text run checks. The tag run reads the tags alone: they
// are all its findings are kept for, and short texts keep the run cheap on a large document.
// A target is read with its tracked changes accepted, as the text run reads it: the tags of a
// deleted phrase are no longer in the translation, so they count neither as extra nor as nested.
export function checkTagSegments(m, checked) {
  const tags = [];
  for (const s of checked) {
    const tgt = m.target(s) || '';
    if ((s.src || '').indexOf('<') >= 0 || tgt.indexOf('<') >= 0) tags.push({ mid: s.mid, src: tagsOnly(s.src), tgt: tagsOnly(settledMarkup(tgt, 'del')) });
  }
  return tags;
}

// The findings of the two runs as one list: the text run's (its tag findings cannot occur), then
// only the tag findings of the markup run (its other findings read markup, not text).
export function mergeCheckFindings(textReport, tagReport) {
  const a = ((textReport && textReport.findings) || []).filter((f) => f.kind !== 'tag');
  const b = ((tagReport && tagReport.findings) || []).filter((f) => f.kind === 'tag');
  return [...a, ...b];
}

// Totals of the findings that are not ignored.
export function findingTotals(findings, ignored) {
  let errors = 0;
  let warnings = 0;
  let skippedIgnored = 0;
  for (const f of findings) {
    if (f.fingerprint && ignored.has(f.fingerprint)) skippedIgnored++;
    else if (f.severity === 'error') errors++;
    else warnings++;
  }
  return { errors, warnings, ignored: skippedIgnored, passed: errors === 0 };
}

function charSlice(text, start, end) {
  if (!text || !(end > start)) return '';
  return Array.from(text).slice(start, end).join('');
}

// A finding's particulars under the labels of its kind: [[label, value], ...], empty values left
// out. `src` and `tgt` are the texts the check read (the spans point into them).
// Why a rule's pattern took no part in the check, and what to do. A pattern that could not be
// evaluated carries the library's reason and the segment it failed on; one that did not compile
// (or is refused) carries neither.
const LIMIT_REASONS = {
  'match limit exceeded': '超出匹配次数限制', 'depth limit exceeded': '超出递归深度限制',
  'heap limit exceeded': '超出内存限制', 'JIT stack limit exceeded': '超出栈限制', 'out of memory': '内存不足',
};

function regexInvalidReason(f) {
  if (!f.expected && f.reason) return `${f.reason}此规则未参与检查。请在“资源库”中改正它。`;
  if (!f.expected) return '正则表达式写法有误或含不支持的写法,此规则未参与检查。请在“资源库”中改正它(可用“预览”查看原因)。';
  const why = LIMIT_REASONS[f.expected] || '无法求值';
  return `在本句上匹配太复杂(${why}),本句未按此规则检查。请把正则表达式写得更具体些。`;
}

// A tag of a finding as its chip in the segment shows it ("pt6", "x5"), with its markup after it.
function tagChip(raw) {
  const t = tokenize(String(raw || '')).find((x) => x.type === 'tag');
  return t && t.label ? `${t.label}(${raw})` : String(raw || '');
}

const TAG_NESTING_TEXT = '译文中成对标签的开始和结束没有配对(结束标签在开始标签之前,或标签未结束)。请在编辑器中调整标签位置,或用“插入原文标签”重新放入。';

export function findingDetails(f, src = '', tgt = '') {
  const hit = f.side === 'tgt' ? charSlice(tgt, f.spanStart, f.spanEnd) : charSlice(src, f.spanStart, f.spanEnd);
  let rows;
  if (f.subkind === 'regex_invalid') rows = [['正则', f.source], ['原因', regexInvalidReason(f)]];
  else if (f.kind === 'forbidden') rows = [['禁用词', f.source], ['译文中', hit], ['说明', f.actual]];
  else if (f.kind === 'required') rows = [['规则', f.source], ['原文中', hit], ['译文应含', f.expected]];
  else if (f.kind === 'term') rows = [['术语', f.source], ['应译为', f.expected], ['译文中', f.actual]];
  else if (f.kind === 'unit') rows = [['原文', `${f.source} ${unitName(f.expected)}`], ['译文中', `没有同值同单位的写法(应为 ${f.source} ${unitName(f.expected)})`]];
  else if (f.kind === 'tag' && f.subkind === 'nesting') rows = [['标签', '成对标签'], ['说明', TAG_NESTING_TEXT]];
  else if (f.kind === 'tag') rows = [['标签', tagChip(f.source)], ['原文中', f.expected && `${f.expected} 个`], ['译文中', f.actual && `${f.actual} 个`]];
  else if (f.kind === 'review') rows = [['意见', f.issue], ['建议', f.suggestion]];
  else if (f.kind === 'divergence') rows = [['原文', f.source], ['主流译法', f.expected], ['本句译法', f.actual]];
  // A consistency finding names every rendering of its source in the document, not this
  // segment's own (the segment's target is beside it).
  else if (f.kind === 'consistency') rows = [['原文', f.source], ['各句译法', f.actual]];
  else rows = [['原文', f.source], ['应为', f.expected], ['实际', f.actual]];
  return rows.filter(([, v]) => v !== undefined && v !== null && String(v) !== '');
}

const SEVERITY = { error: '错误', warning: '警告' };

// The check report as text files: one row per finding with its segment number.
// `rowOf(mid)` is the segment's number (from 1) or '', `textsOf(mid)` its checked {src, tgt}.
export function reportRows(findings, ignored, rowOf, textsOf) {
  return findings.map((f) => {
    const t = textsOf(f.mid) || {};
    return {
      row: rowOf(f.mid), mid: f.mid || '', severity: SEVERITY[f.severity] || f.severity || '', kind: findingLabel(f),
      details: findingDetails(f, t.src, t.tgt).map(([k, v]) => `${k}:${v}`).join(';'),
      ignored: f.fingerprint && ignored.has(f.fingerprint) ? '已忽略' : '',
    };
  });
}

const REPORT_HEAD = ['句段', 'mid', '级别', '类别', '详情', '状态'];

export function reportTsv(rows) {
  const cell = (v) => String(v ?? '').replace(/[\t\r\n]+/g, ' ');
  return [REPORT_HEAD, ...rows.map((r) => [r.row, r.mid, r.severity, r.kind, r.details, r.ignored])]
    .map((r) => r.map(cell).join('\t')).join('\n') + '\n';
}

export function reportHtml(rows, title) {
  const esc = (v) => String(v ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  const tr = (cells, tag) => '<tr>' + cells.map((c) => `<${tag}>${esc(c)}</${tag}>`).join('') + '</tr>';
  return '<!doctype html>\n<html lang="zh-CN"><head><meta charset="utf-8"><title>' + esc(title) + '</title>' +
    '<style>body{font-family:sans-serif}table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 6px;text-align:left;vertical-align:top}</style>' +
    '</head><body><h1>' + esc(title) + '</h1>\n<table>\n' + tr(REPORT_HEAD, 'th') + '\n' +
    rows.map((r) => tr([r.row, r.mid, r.severity, r.kind, r.details, r.ignored], 'td')).join('\n') + '\n</table></body></html>\n';
}

// ---------------------------------------------------------------------------------------------
// Languages of termbases, memories and documents

// The primary language of a code ("zh-CN" -> "zh", "EN_us" -> "en"), lower-cased; '' for none.
export function primaryLanguage(code) {
  return String(code || '').trim().toLowerCase().split(/[-_]/)[0].replace(/\*+$/, '');
}

// The text of a glossary read for the import: without the byte-order mark that a sheet saved as
// UTF-8 text by a spreadsheet program begins with, which would otherwise stay on the first term's
// source as an invisible character, and that term would never be found in a document.
export function importText(text) {
  return String(text ?? '').replace(/^\uFEFF/, '');
}

// The script a Chinese code names: 'hans' (Simplified: zh-CN, zh-SG, zh-MY, zh-Hans…), 'hant'
// (Traditional: zh-TW, zh-HK, zh-MO, zh-Hant…), or '' when it names neither (a bare "zh"). A
// script subtag wins over the region: zh-Hans-HK is Simplified as written in Hong Kong.
const SIMPLIFIED_REGIONS = new Set(['cn', 'sg', 'my']);
const TRADITIONAL_REGIONS = new Set(['tw', 'hk', 'mo']);
function chineseScript(code) {
  const tags = String(code || '').trim().toLowerCase().split(/[-_]/).slice(1);
  if (tags.includes('hans')) return 'hans';
  if (tags.includes('hant')) return 'hant';
  if (tags.some((t) => SIMPLIFIED_REGIONS.has(t))) return 'hans';
  if (tags.some((t) => TRADITIONAL_REGIONS.has(t))) return 'hant';
  return '';
}

// Two codes name the same language when their primary languages agree: "en" and "en-US",
// "zh-cn" and "zh-CN" do; a code that is missing matches nothing. Chinese in Simplified and in
// Traditional characters are two languages to a translator (a term of one is no term of the
// other), so zh-CN and zh-TW do not match; a Chinese code that names no script matches either.
export function languagesMatch(a, b) {
  const x = primaryLanguage(a);
  if (!x || x !== primaryLanguage(b)) return false;
  if (x !== 'zh') return true;
  const [sa, sb] = [chineseScript(a), chineseScript(b)];
  return !sa || !sb || sa === sb;
}

// Whether a termbase applies to a document: 'yes', 'no', or 'unknown' when either side names no
// language pair (such a termbase is used, and shown as having no pair).
export function pairApplies(asset, doc) {
  const { sourceLang, targetLang } = asset || {};
  if (!sourceLang || !targetLang || !doc || !doc.source || !doc.target) return 'unknown';
  return languagesMatch(sourceLang, doc.source) && languagesMatch(targetLang, doc.target) ? 'yes' : 'no';
}

export function pairText(source, target) {
  return source || target ? `${source || '?'} → ${target || '?'}` : '未设语言对';
}

// The languages of a TMX file's variants, in the order first met, each once (as written).
export function tmxLanguages(text) {
  const seen = new Map();
  const re = /<tuv[^>]*?\blang="([^"]+)"/gi;
  let m;
  while ((m = re.exec(text || '')) !== null) {
    const v = m[1].trim();
    if (v && !seen.has(v.toLowerCase())) seen.set(v.toLowerCase(), v);
  }
  return [...seen.values()];
}

// The page reads a TMX file's text to list its languages only up to this size: a larger memory
// is read by the program alone (read_tmx_pairs), for the languages the translator names.
export const TMX_LIST_MAX_BYTES = 4 << 20;

// The languages of the TMX file at `path` (see tmxLanguages), through `invoke` (the bridge's):
// null when they are not listed, as the file is larger than TMX_LIST_MAX_BYTES or its text cannot
// be read as UTF-8 (the program's reader still reads a file with a UTF-16 byte-order mark, and
// says itself why a file cannot be read). Throws what tmx_file_size throws.
export async function tmxFileLanguages(invoke, path) {
  const size = await invoke('tmx_file_size', { path });
  if (!(Number(size) <= TMX_LIST_MAX_BYTES)) return null;
  let text;
  try {
    text = await invoke('read_text_file', { path });
  } catch {
    return null;
  }
  return tmxLanguages(text);
}

// The pairs of a TMX file that can be taken into a termbase, and how many cannot: the program's
// reader puts U+FFFD for bytes that are no UTF-8 (a file saved as GBK, say), and such a pair is
// mojibake, which a termbase would keep and every check would then look for. `said` is what the
// page adds to its import word ('' when every pair is whole).
export function readableTmxPairs(pairs) {
  const readable = (pairs || []).filter(([a, b]) => !`${a}${b}`.includes('\uFFFD'));
  const garbled = (pairs || []).length - readable.length;
  const said = !garbled ? ''
    : !readable.length ? `此 TMX 文件的文字无法解码(它不是 UTF-8 或带字节顺序标记的 UTF-16 编码,可能是 GBK),读到的 ${garbled} 对都是乱码,未导入。请在原工具中另存为 UTF-8 编码的 TMX 后再导入。`
      : `另有 ${garbled} 对含有无法解码的字符(文件中有不是 UTF-8 编码的文字),未导入。`;
  return { readable, garbled, said };
}

// The TMX reader's request for a language: its primary language, so that a file holding "en-GB"
// is read for a termbase of "en-US" (the reader matches a request and any region under it). A
// Chinese code that names its script asks for no bare "zh", which would read the other script's
// variants as well: it asks for the file's own variant that matches it (`held`, the file's
// languages when they are listed; one that names the script before a bare "zh"), or else for the
// code itself.
export function tmxRequest(code, held = null) {
  const primary = primaryLanguage(code);
  if (primary !== 'zh' || !chineseScript(code)) return primary;
  const own = (held || []).filter((l) => languagesMatch(l, code));
  const same = own.find((l) => l.trim().toLowerCase() === String(code).trim().toLowerCase());
  return (same || own.find((l) => chineseScript(l)) || own[0] || String(code)).trim();
}

const CJK_LANGS = new Set(['zh', 'ja', 'ko']);
const CJK_RE = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/u;
const LATIN_RE = /\p{Script=Latin}/u;

// Why a glossary's text does not fit the termbase's languages, or '' when it may: a side in a
// Chinese, Japanese or Korean language needs such characters in the text, a side in another
// language needs Latin letters. Only a plain misfit is reported; a fit is not proved.
export function sheetLanguageProblem(text, source, target) {
  const need = (lang) => (CJK_LANGS.has(primaryLanguage(lang)) ? 'cjk' : primaryLanguage(lang) ? 'latin' : '');
  const hasCjk = CJK_RE.test(text || '');
  const hasLatin = LATIN_RE.test(text || '');
  for (const [side, lang] of [['源语言', source], ['目标语言', target]]) {
    const n = need(lang);
    if (n === 'cjk' && !hasCjk) return `表格中没有中日韩文字,与术语库的${side}(${lang})不符。请核对术语库的语言对或所选的表格。`;
    if (n === 'latin' && !hasLatin) return `表格中没有拉丁字母的文字,与术语库的${side}(${lang})不符。请核对术语库的语言对或所选的表格。`;
  }
  return '';
}
