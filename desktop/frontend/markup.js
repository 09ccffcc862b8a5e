// Segment markup as the document holds it (inline tags, entities, tracked-change markers) turned
// into tokens the page can show, and the translator's typed text turned back into markup.
// No DOM here: every function is pure, so the rules can be checked outside the window.

const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };

// Decodes the five XML entities and numeric character references; anything else stays as written.
export function decodeEntities(s) {
  if (s.indexOf('&') < 0) return s;
  return s.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|[a-zA-Z]+);/g, (all, name) => {
    if (name[0] === '#') {
      const cp = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return cp >= 0 && cp <= 0x10ffff ? String.fromCodePoint(cp) : all;
    }
    return Object.prototype.hasOwnProperty.call(ENTITIES, name) ? ENTITIES[name] : all;
  });
}

// What a translator types becomes element content: the three characters that would start markup
// or an entity are escaped, a character XML cannot hold (a control character pasted in) is
// dropped, everything else is kept.
export function escapeText(s) {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    // eslint-disable-next-line no-control-regex
    .replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\ufffe\uffff]|[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, '');
}

// Whether XML can hold the code point `c` at all: not even a reference can write the others.
function xmlChar(c) {
  return c === 0x9 || c === 0xa || c === 0xd || (c >= 0x20 && c <= 0xd7ff) || (c >= 0xe000 && c <= 0xfffd) || (c >= 0x10000 && c <= 0x10ffff);
}

// The reference "&...;" that starts `s` at `at`, when it is one a segment may hold: one of the
// five predefined entities (no document declares others) or a character XML can hold; else null.
const REFERENCE = /&(#x[0-9a-fA-F]+|#[0-9]+|[A-Za-z][A-Za-z0-9]*);/y;
function referenceAt(s, at) {
  REFERENCE.lastIndex = at;
  const m = REFERENCE.exec(s);
  if (!m) return null;
  const name = m[1];
  if (name[0] !== '#') return Object.prototype.hasOwnProperty.call(ENTITIES, name) ? m[0] : null;
  const cp = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
  return xmlChar(cp) ? m[0] : null;
}

// A start, end or empty-element tag as XML writes one: a name, then attributes with quoted values.
const NAME = '[\\p{L}_:][\\p{L}\\p{N}_:.\\-\\u00B7\\p{Mn}]*';
const STRICT_TAG = new RegExp(`<(?:/${NAME}\\s*|${NAME}(?:\\s+${NAME}\\s*=\\s*(?:"[^"<>]*"|'[^'<>]*'))*\\s*/?)>`, 'uy');

// The first character of the text `s` (a run between tags) that XML content cannot hold as it
// stands, or null: an '&' that starts no allowed reference, a '<' that starts no comment,
// processing instruction or CDATA section, the '>' of "]]>", or a character XML has no place for.
// {char, at} (`at` its offset in `s`).
// eslint-disable-next-line no-control-regex
const MAYBE_FAULT = /[&<\u0000-\u0008\u000b\u000c\u000e-\u001f\ud800-\udfff\ufffe\uffff]|]]>/;
function textFault(s) {
  // A save checks every edited target first: most text holds none of these at all.
  if (!MAYBE_FAULT.test(s)) return null;
  for (let i = 0; i < s.length;) {
    const c = s.codePointAt(i);
    const len = c > 0xffff ? 2 : 1;
    if (c === 0x26) {
      const ref = referenceAt(s, i);
      if (!ref) return { char: '&', at: i };
      i += ref.length;
      continue;
    }
    if (c === 0x3c) {
      const ends = s.startsWith('<!--', i) ? '-->' : s.startsWith('<![CDATA[', i) ? ']]>' : s.startsWith('<?', i) ? '?>' : null;
      const end = ends ? s.indexOf(ends, i + 2) : -1;
      if (end < 0) return { char: '<', at: i };
      i = end + ends.length;
      continue;
    }
    if (c === 0x3e && s.startsWith(']]>', i - 2)) return { char: '>', at: i };
    if (!xmlChar(c)) return { char: String.fromCodePoint(c), at: i };
    i += len;
  }
  return null;
}

// Text a model answered for a segment, as target markup. The model is shown the segment's markup
// and answers in kind, so its tags and references are kept as markup; but it writes "<" and "&"
// as the characters it means as often ("x < 5 & y"), and those would make the file unwritable.
// Every '&' that starts no allowed reference and every '<' that starts no tag is escaped, and so
// is every '>' outside a tag, as the editor writes typed text; a character XML cannot hold is
// dropped. A tag stays a tag (one that does not pair or is foreign to the segment is the caller's
// to refuse), unless `literals` (markup of the segment: its source, its target) hold the same
// text as text: "List<String>" copied from a source that reads so is text, not an element.
export function modelMarkup(text, literals = []) {
  const s = String(text);
  let plain = null;
  let out = '';
  for (let i = 0; i < s.length;) {
    const c = s.codePointAt(i);
    if (c === 0x3c) {
      STRICT_TAG.lastIndex = i;
      const m = STRICT_TAG.exec(s);
      if (m) {
        if (plain === null) plain = literals.map((x) => textOf(x || ''));
        if (!plain.some((p) => p.includes(m[0]))) {
          out += m[0];
          i += m[0].length;
          continue;
        }
      }
      out += '&lt;';
      i++;
      continue;
    }
    if (c === 0x26) {
      const ref = referenceAt(s, i);
      out += ref || '&amp;';
      i += ref ? ref.length : 1;
      continue;
    }
    const len = c > 0xffff ? 2 : 1;
    if (c === 0x3e) out += '&gt;';
    else if (xmlChar(c)) out += s.slice(i, i + len);
    i += len;
  }
  return out;
}

// The decoded text of markup, tags left out.
function textOf(markup) {
  let s = '';
  for (const t of tokenize(markup)) if (t.type === 'text') s += t.text;
  return s;
}

function attr(tag, name) {
  const m = new RegExp('\\s' + name + '\\s*=\\s*("([^"]*)"|\'([^\']*)\')').exec(tag);
  return m ? decodeEntities(m[2] !== undefined ? m[2] : m[3]) : null;
}

function tagInfo(raw) {
  const close = raw.startsWith('</');
  const empty = !close && raw.endsWith('/>');
  const m = /^<\/?\s*([^\s/>]+)/.exec(raw);
  const name = m ? m[1] : '';
  return { close, empty, name, local: name.replace(/^.*:/, '') };
}

function isTrackedChange(info, raw) {
  if (info.local !== 'mrk' || info.close || info.empty) return null;
  const t = attr(raw, 'mtype');
  if (t === 'x-sdl-added') return 'ins';
  if (t === 'x-sdl-deleted') return 'del';
  return null;
}

// Splits markup into tokens, in order:
//   {type:'text', text, change}          decoded text; change is 'ins', 'del' or null
//   {type:'tag', raw, kind, name, id, label, change}
//                                        kind 'open' | 'close' | 'empty'; label is what the chip shows
// The tracked-change markers themselves produce no token: their content carries `change`.
// A '<' that starts no well-formed tag is text.
export function tokenize(markup) {
  const out = [];
  const stack = []; // for every open element: the change it starts, or undefined
  let change = null;
  const re = /<[^<>]*>/g;
  let last = 0;
  let m;
  const pushText = (s) => {
    if (!s) return;
    const text = decodeEntities(s);
    const prev = out[out.length - 1];
    if (prev && prev.type === 'text' && prev.change === change) prev.text += text;
    else out.push({ type: 'text', text, change });
  };
  while ((m = re.exec(markup)) !== null) {
    const raw = m[0];
    if (!/^<\/?[A-Za-z_]/.test(raw)) continue; // comments, processing instructions: text
    pushText(markup.slice(last, m.index));
    last = m.index + raw.length;
    const info = tagInfo(raw);
    const tc = isTrackedChange(info, raw);
    if (tc) {
      stack.push({ change: tc, prev: change });
      change = tc;
      continue;
    }
    if (info.close && info.local === 'mrk' && stack.length && stack[stack.length - 1].change) {
      change = stack.pop().prev;
      continue;
    }
    const id = info.close ? null : attr(raw, 'id');
    // A closing tag's chip names the element it closes by that element's id.
    const closes = info.close && stack.length ? stack.pop() : null;
    if (!info.close && !info.empty) stack.push({ change: null, prev: change, id });
    const kind = info.close ? 'close' : info.empty ? 'empty' : 'open';
    const label = chipLabel(info, kind, info.close ? (closes && closes.id) || null : id);
    out.push({ type: 'tag', raw, kind, name: info.name, id, label, change });
  }
  pushText(markup.slice(last));
  return out;
}

function chipLabel(info, kind, id) {
  if (kind === 'close') return '/' + (info.local === 'g' ? '' : info.local) + (id || '');
  const base = info.local === 'g' ? '' : info.local === 'x' ? 'x' : info.local;
  return id ? base + id : base || info.local;
}

// The plain text the document's segment list gives for markup: every tag removed, entities and
// the words of tracked deletions left as written. A tracked-change write compares the base of a
// fix with this text of the file's segment, so a base must be this text, not the one a reader sees.
export function taglessText(markup) {
  return (markup || '').replace(/<[^>]+>/g, '');
}

// The markup with its tracked changes settled: `drop` ('del' to accept them, 'ins' to reject
// them) names the changes dropped with what they hold; the other changes' markers are dropped and
// what they hold is kept; every other tag and entity stays as written.
export function settledMarkup(markup, drop) {
  if (!markup || markup.indexOf('x-sdl-') < 0) return markup || '';
  let out = '';
  const stack = []; // for every open element: the change it starts, or null
  let dropping = 0;
  const re = /<[^<>]*>/g;
  let last = 0;
  let m;
  while ((m = re.exec(markup)) !== null) {
    const raw = m[0];
    if (!/^<\/?[A-Za-z_]/.test(raw)) continue; // comments, processing instructions: text
    if (!dropping) out += markup.slice(last, m.index);
    last = m.index + raw.length;
    const info = tagInfo(raw);
    const tc = isTrackedChange(info, raw);
    if (tc) {
      stack.push(tc);
      if (tc === drop) dropping++;
      continue;
    }
    if (info.close && info.local === 'mrk' && stack.length && stack[stack.length - 1]) {
      if (stack.pop() === drop) dropping--;
      continue;
    }
    if (info.close) stack.pop();
    else if (!info.empty) stack.push(null);
    if (!dropping) out += raw;
  }
  if (!dropping) out += markup.slice(last);
  return out;
}

// The text a reader sees: deletions dropped, tags dropped.
export function acceptedText(tokens) {
  let s = '';
  for (const t of tokens) if (t.type === 'text' && t.change !== 'del') s += t.text;
  return s;
}

export function hasTrackedChanges(tokens) {
  return tokens.some((t) => t.change === 'ins' || t.change === 'del');
}

// The tags of a markup text, as raw strings in order (the skeleton a new target starts from).
export function tagSkeleton(markup) {
  return tokenize(markup).filter((t) => t.type === 'tag' && t.change !== 'del').map((t) => t.raw);
}

// Rebuilds target markup from what the editor holds: a list of parts, each either
// {text: 'typed text'} or {tag: 'raw tag as read'}. Typed text is escaped; tags are written back
// exactly as they were read, so the segment's tags stay in place.
export function buildMarkup(parts) {
  let s = '';
  for (const p of parts) {
    if (p.tag !== undefined) s += p.tag;
    else if (p.text) s += escapeText(p.text);
  }
  return s;
}

// Editor parts for existing markup: deletions are dropped and insertions become ordinary text,
// so that editing a target with tracked changes edits the text as it reads.
export function editorParts(markup) {
  const parts = [];
  for (const t of tokenize(markup)) {
    if (t.change === 'del') continue;
    if (t.type === 'text') {
      const prev = parts[parts.length - 1];
      if (prev && prev.text !== undefined) prev.text += t.text;
      else parts.push({ text: t.text });
    } else {
      parts.push({ tag: t.raw, label: t.label, kind: t.kind });
    }
  }
  return parts;
}

// Tags of `source` missing from `target` (by raw text, counted), in source order.
export function missingTags(source, target) {
  const have = new Map();
  for (const raw of tagSkeleton(target)) have.set(raw, (have.get(raw) || 0) + 1);
  const missing = [];
  for (const raw of tagSkeleton(source)) {
    const n = have.get(raw) || 0;
    if (n > 0) have.set(raw, n - 1);
    else missing.push(raw);
  }
  return missing;
}

// The first reason `markup` would not be well-formed element content, or null when it is:
//   {kind: 'unclosed', tag}         an opening tag that nothing closes
//   {kind: 'unopened', tag}         a closing tag that closes nothing open
//   {kind: 'mismatch', tag, open}   a closing tag of another element than the one open
//   {kind: 'text', char, near}      a character the text cannot hold as it stands (a bare '&' or
//                                   '<', see textFault); `near` is the text around it
// `tag` and `open` are {raw, label} as the chips show them.
export function markupProblem(markup) {
  const stack = [];
  const re = /<[^<>]*>/g;
  let m;
  let last = 0;
  const gap = (end) => {
    const f = textFault(markup.slice(last, end));
    if (!f) return null;
    const at = last + f.at;
    return { kind: 'text', char: f.char, near: markup.slice(Math.max(0, at - 12), at + 13) };
  };
  while ((m = re.exec(markup)) !== null) {
    const raw = m[0];
    if (!/^<\/?[A-Za-z_]/.test(raw)) continue;
    const bad = gap(m.index);
    if (bad) return bad;
    last = m.index + raw.length;
    const info = tagInfo(raw);
    if (info.empty) continue;
    if (!info.close) {
      const id = attr(raw, 'id');
      stack.push({ raw, name: info.name, label: chipLabel(info, 'open', id), id });
      continue;
    }
    const top = stack.pop();
    if (!top) return { kind: 'unopened', tag: { raw, label: chipLabel(info, 'close', null) } };
    if (top.name !== info.name) {
      return { kind: 'mismatch', tag: { raw, label: chipLabel(info, 'close', null) }, open: { raw: top.raw, label: top.label } };
    }
  }
  const bad = gap(markup.length);
  if (bad) return bad;
  if (stack.length) {
    const t = stack[stack.length - 1];
    return { kind: 'unclosed', tag: { raw: t.raw, label: t.label } };
  }
  return null;
}

// The problem of markupProblem as the translator reads it, naming the tag by its chip.
export function markupProblemText(p) {
  if (!p) return '';
  const chip = (t) => `[${t.label || t.raw}]`;
  if (p.kind === 'text') {
    const what = p.char === '&' ? '“&”后面不是可识别的字符引用(单独的“&”应写作 &amp;)' : p.char === '<' ? '“<”不是标签的开头(单独的“<”应写作 &lt;)' :
      p.char === '>' ? '出现了“]]>”(其中的“>”应写作 &gt;)' : `含有 XML 不能容纳的字符 U+${p.char.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}`;
    return `译文在“${p.near}”处${what}。打开编辑器确认该句段即可改正(编辑器按文字写入)。`;
  }
  if (p.kind === 'unclosed') return `标签 ${chip(p.tag)} 没有配对的结束标签(结束标签可能被删掉了)。请用“插入原文标签”补回,或把开始标签也删掉。`;
  if (p.kind === 'unopened') return `结束标签 ${chip(p.tag)} 前面没有对应的开始标签(开始标签可能被删掉了)。请用“插入原文标签”补回,或把结束标签也删掉。`;
  return `结束标签 ${chip(p.tag)} 与开始标签 ${chip(p.open)} 不配对。请调整标签的顺序。`;
}

// Only the tags of markup, in order: what a count of tags reads, without the text between them.
// A tag is what /<[^<>]*>/g matches: a '<', no '<' or '>', then a '>'. Walked by hand: a check of
// a whole document asks this of every segment, and the matches' lists cost more than the walk.
export function tagsOnly(markup) {
  const s = markup || '';
  const n = s.length;
  let out = '';
  let at = s.indexOf('<');
  while (at >= 0) {
    let j = at + 1;
    while (j < n && s.charCodeAt(j) !== 0x3c && s.charCodeAt(j) !== 0x3e) j++;
    if (j >= n) break;
    if (s.charCodeAt(j) === 0x3c) {
      at = j; // a tag can only start at this '<'
    } else {
      out += s.slice(at, j + 1);
      at = s.indexOf('<', j + 1);
    }
  }
  return out;
}
