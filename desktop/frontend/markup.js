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
// or an entity are escaped, everything else is kept.
export function escapeText(s) {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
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
// `tag` and `open` are {raw, label} as the chips show them.
export function markupProblem(markup) {
  const stack = [];
  const re = /<[^<>]*>/g;
  let m;
  while ((m = re.exec(markup)) !== null) {
    const raw = m[0];
    if (!/^<\/?[A-Za-z_]/.test(raw)) continue;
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
