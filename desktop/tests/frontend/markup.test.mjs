// The page's markup rules: what the translator sees of a segment, and what a typed target becomes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  tokenize, acceptedText, settledMarkup, markupProblem, markupProblemText, escapeText, decodeEntities, buildMarkup, editorParts, missingTags, tagSkeleton, modelMarkup,
  tagsOnly,
} from '../../frontend/markup.js';

const shape = (tokens) => tokens.map((t) => (t.type === 'text' ? `${t.change || ''}"${t.text}"` : `${t.change || ''}[${t.kind}:${t.label}]`));

test('segment markup becomes text, chips and tracked changes', () => {
  const cases = [
    { in: 'plain &amp; simple', out: ['"plain & simple"'] },
    { in: 'a <g id="1">bold</g> b', out: ['"a "', '[open:1]', '"bold"', '[close:/1]', '" b"'] },
    { in: 'x<x id="7"/>y', out: ['"x"', '[empty:x7]', '"y"'] },
    { in: '&lt;g id="1"&gt; is text', out: ['"<g id="1"> is text"'] },
    { in: 'a<mrk mtype="x-sdl-added" sdl:revid="r1">new</mrk><mrk mtype="x-sdl-deleted" sdl:revid="r2">old</mrk>b',
      out: ['"a"', 'ins"new"', 'del"old"', '"b"'] },
    { in: '<mrk mtype="x-sdl-added" sdl:revid="r"><g id="2">in</g></mrk>', out: ['ins[open:2]', 'ins"in"', 'ins[close:/2]'] },
    { in: '<mrk mtype="x-sdl-comment" sdl:cid="c">noted</mrk>', out: ['[open:mrk]', '"noted"', '[close:/mrk]'] },
    { in: '1 < 2 and 3 > 2', out: ['"1 < 2 and 3 > 2"'] },
    { in: '&#x4E2D;&#25991; &unknown;', out: ['"中文 &unknown;"'] },
    { in: '', out: [] },
  ];
  for (const c of cases) assert.deepEqual(shape(tokenize(c.in)), c.out, c.in);
});

test('the accepted text drops deletions and tags', () => {
  const t = tokenize('a<mrk mtype="x-sdl-deleted">gone</mrk><g id="1">b</g><mrk mtype="x-sdl-added">c</mrk>');
  assert.equal(acceptedText(t), 'abc');
});

test('tracked changes settled: accepted or rejected, with the tags and entities as written', () => {
  const cases = [
    ['a<mrk mtype="x-sdl-deleted" sdl:revid="r1">gone</mrk><g id="1">b &amp; c</g><mrk mtype="x-sdl-added" sdl:revid="r2">d</mrk>',
      'a<g id="1">b &amp; c</g>d', 'agone<g id="1">b &amp; c</g>'],
    ['<mrk mtype="x-sdl-added" sdl:revid="r"><g id="2">in &quot;x&quot;</g></mrk>', '<g id="2">in &quot;x&quot;</g>', ''],
    ['<mrk mtype="x-sdl-deleted" sdl:revid="r"><g id="3">old <x id="4"/></g></mrk>kept', 'kept', '<g id="3">old <x id="4"/></g>kept'],
    ['<mrk mtype="x-sdl-comment" sdl:cid="c">noted</mrk> 1 < 2', '<mrk mtype="x-sdl-comment" sdl:cid="c">noted</mrk> 1 < 2',
      '<mrk mtype="x-sdl-comment" sdl:cid="c">noted</mrk> 1 < 2'],
    ['plain', 'plain', 'plain'],
    ['', '', ''],
  ];
  for (const [markup, accepted, rejected] of cases) {
    assert.equal(settledMarkup(markup, 'del'), accepted, markup);
    assert.equal(settledMarkup(markup, 'ins'), rejected, markup);
    assert.equal(acceptedText(tokenize(settledMarkup(markup, 'del'))), acceptedText(tokenize(markup)), markup);
  }
});

test('typed text is escaped and tags are written back exactly as read', () => {
  const src = '<g id="1" ctype="x-bold">粗体</g> &amp; <x id="2"/>';
  const parts = editorParts(src).map((p) => (p.tag !== undefined ? { tag: p.tag } : { text: p.text === '粗体' ? 'a<b>&c' : p.text }));
  assert.equal(buildMarkup(parts), '<g id="1" ctype="x-bold">a&lt;b&gt;&amp;c</g> &amp; <x id="2"/>');
  assert.equal(escapeText('<&>"\''), '&lt;&amp;&gt;"\'');
  assert.equal(decodeEntities(escapeText('x < y & z > w')), 'x < y & z > w');
});

test('editing a target with tracked changes edits the text as it reads', () => {
  const parts = editorParts('keep<mrk mtype="x-sdl-deleted">drop</mrk><mrk mtype="x-sdl-added"> new</mrk>');
  assert.deepEqual(parts, [{ text: 'keep new' }]);
});

test('missing tags are found by count, in source order', () => {
  const src = '<g id="1">a</g><g id="2">b</g><x id="3"/>';
  const cases = [
    { tgt: src, missing: [] },
    { tgt: '<g id="2">b</g>', missing: ['<g id="1">', '</g>', '<x id="3"/>'] },
    { tgt: '', missing: tagSkeleton(src) },
    { tgt: '<x id="3"/><g id="1"><g id="2"></g></g>', missing: [] },
  ];
  for (const c of cases) assert.deepEqual(missingTags(src, c.tgt), c.missing, c.tgt);
});

test('a target whose tags do not pair is caught, naming the tag', () => {
  const cases = [
    { in: 'a <g id="1">b</g> c<x id="2"/>', out: null },
    { in: '<g id="1"><g id="2">x</g></g>', out: null },
    { in: 'a <g id="1">b c', out: 'unclosed:1' }, // the closing tag deleted
    { in: 'a b</g> c', out: 'unopened:/' }, // the opening tag deleted
    { in: '<g id="1"><g id="2">x</g>', out: 'unclosed:1' },
    { in: '<g id="1"><mrk mtype="x-sdl-comment">x</g></mrk>', out: 'mismatch:/' },
    { in: '1 &lt; 2 <!-- note --> ok', out: null },
    { in: '', out: null },
  ];
  for (const c of cases) {
    const p = markupProblem(c.in);
    assert.equal(p && `${p.kind}:${p.tag.label}`, c.out, c.in);
    if (p) assert.match(markupProblemText(p), new RegExp(`\\[${p.tag.label}\\]`));
  }
});

test('only the tags of markup are kept, a tag being a < with no < or > before its >', () => {
  const cases = [
    ['', ''], [undefined, ''], [null, ''], ['plain text', ''],
    ['第<g id="1">紧固</g>装置<x id="x1"/>。', '<g id="1"></g><x id="x1"/>'],
    ['a<b', ''], ['<<a>', '<a>'], ['<a<b>c>', '<b>'], ['>x<', ''], ['<>', '<>'], ['x<y>>z<', '<y>'],
    ['<a>b<c', '<a>'], ['<<<>>>', '<>'], ['<\n>', '<\n>'], ['a<b>c<d>e', '<b><d>'], ['&lt;<ph/>&gt;', '<ph/>'],
  ];
  for (const [markup, tags] of cases) assert.equal(tagsOnly(markup), tags, String(markup));
});

test('a model\'s answer becomes markup: its tags and references stay, a bare "<", "&" or ">" is the character it reads as', () => {
  // Source markup the answer may quote as text: "List<String>" there is text, not an element.
  const src = 'Use <g id="1">List&lt;String&gt;</g> when x &lt; 5';
  const cases = [
    { in: 'Valeur x < 5 & y > 2 (2)', out: 'Valeur x &lt; 5 &amp; y &gt; 2 (2)' },
    { in: 'Orthographe & grammaire', out: 'Orthographe &amp; grammaire' },
    { in: 'Win95 &amp; Q4 &lt;1&gt; &#x4E2D;&#20013;', out: 'Win95 &amp; Q4 &lt;1&gt; &#x4E2D;&#20013;' },
    { in: '<g id="1">环</g><x id="2"/>', out: '<g id="1">环</g><x id="2"/>' },
    { in: '当 a<b 时', out: '当 a&lt;b 时' },
    { in: 'a<b and c>d', out: 'a&lt;b and c&gt;d' }, // a name with a word after it is no tag
    { in: 'y > 2 ]]> z', out: 'y &gt; 2 ]]&gt; z' },
    { in: '使用 <g id="1">List<String></g>', out: '使用 <g id="1">List&lt;String&gt;</g>' },
    { in: '<b>粗</b>', out: '<b>粗</b>' }, // a tag stays a tag: the caller refuses one foreign to the segment
    { in: '&nbsp;&copy;&#0;&#xD800;&;& amp;', out: '&amp;nbsp;&amp;copy;&amp;#0;&amp;#xD800;&amp;;&amp; amp;' },
    { in: 'a\u0001b\u000bc\ufffe\td\n😀', out: 'abc\td\n😀' },
    { in: '<!-- x --> <?pi?>', out: '&lt;!-- x --&gt; &lt;?pi?&gt;' },
    { in: '', out: '' },
  ];
  for (const c of cases) {
    const got = modelMarkup(c.in, [src]);
    assert.equal(got, c.out, c.in);
    // Whatever it is, no file is made unwritable by its text.
    const p = markupProblem(got);
    assert.ok(!p || p.kind !== 'text', c.in);
  }
});

test('text a file cannot hold as it stands is caught beside the tags, naming where it is', () => {
  const cases = [
    { in: 'Valeur x < 5 & y', out: 'text:<' },
    { in: 'Orthographe & grammaire', out: 'text:&' },
    { in: '<g id="1">a & b</g>', out: 'text:&' },
    { in: 'a &nbsp; b', out: 'text:&' },
    { in: 'a &#0; b', out: 'text:&' },
    { in: 'x ]]> y', out: 'text:>' },
    { in: 'a\u0007b', out: 'text:\u0007' },
    { in: 'x <y', out: 'text:<' },
    { in: 'y > 2 &amp; &lt; &#x41; &#65; &quot;&apos;', out: null },
    { in: '1 &lt; 2 <!-- note --> <![CDATA[a < b]]> <?pi x?> ok', out: null },
    { in: 'a <!-- open', out: 'text:<' },
    // A tag that does not pair is named before text further on.
    { in: '<g id="1">a', out: 'unclosed' },
    { in: 'a & <g id="1">b', out: 'text:&' },
  ];
  for (const c of cases) {
    const p = markupProblem(c.in);
    assert.equal(p && (p.kind === 'text' ? `text:${p.char}` : p.kind), c.out, c.in);
    if (p && p.kind === 'text') assert.ok(markupProblemText(p).includes(p.near) && c.in.includes(p.near), c.in);
  }
  // The editor writes typed text so that it never is one.
  for (const typed of ['Valeur x < 5 & y > 2', 'a &nbsp; b ]]>', 'bell\u0007', 'x <y']) {
    assert.equal(markupProblem(buildMarkup([{ text: typed }])), null, typed);
  }
  assert.equal(escapeText('a\u0001b\ud800c😀'), 'abc😀');
});
