// The pages beside the workbench drawn into a small stand-in document over a bridge whose replies
// the test releases in any order: a page drawn again, or a search made again, shows only what the
// newest request answered; and the open document is read from the workbench's model.
import { test } from 'node:test';
import assert from 'node:assert/strict';

// Elements with just what the pages use: children, text, attributes, classes, events, and
// lookups by class (".x") among the descendants.
class Item {
  constructor(tag) {
    this.tagName = tag ? tag.toUpperCase() : '#text';
    this.childNodes = [];
    this.parentNode = null;
    this.attrs = {};
    this.dataset = {};
    this.handlers = {};
    this.classes = new Set();
    this.hidden = false;
    this.value = '';
    this.data = '';
    this.style = {};
  }
  get firstChild() { return this.childNodes[0] || null; }
  get children() { return this.childNodes.filter((c) => c.tagName !== '#text'); }
  get lastChild() { return this.childNodes[this.childNodes.length - 1] || null; }
  appendChild(c) {
    if (c.parentNode) c.parentNode.removeChild(c);
    c.parentNode = this;
    this.childNodes.push(c);
    return c;
  }
  append(...cs) { for (const c of cs) this.appendChild(typeof c === 'string' ? text(c) : c); }
  insertBefore(c, ref) {
    this.appendChild(c);
    this.childNodes.pop();
    const at = ref ? this.childNodes.indexOf(ref) : -1;
    this.childNodes.splice(at < 0 ? this.childNodes.length : at, 0, c);
    return c;
  }
  removeChild(c) { this.childNodes.splice(this.childNodes.indexOf(c), 1); c.parentNode = null; return c; }
  replaceChild(c, old) { this.insertBefore(c, old); return this.removeChild(old); }
  remove() { if (this.parentNode) this.parentNode.removeChild(this); }
  get textContent() { return this.tagName === '#text' ? this.data : this.childNodes.map((c) => c.textContent).join(''); }
  set textContent(t) { this.childNodes = []; if (t !== '') this.appendChild(text(String(t))); }
  set className(v) { this.classes = new Set(String(v).split(/\s+/).filter(Boolean)); }
  get className() { return [...this.classes].join(' '); }
  get classList() {
    return { add: (c) => this.classes.add(c), contains: (c) => this.classes.has(c), toggle: (c, on) => (on ? this.classes.add(c) : this.classes.delete(c)) };
  }
  setAttribute(k, v) { this.attrs[k] = v; if (k === 'value') this.value = v; }
  addEventListener(ev, fn) { (this.handlers[ev] ||= []).push(fn); }
  fire(ev) { for (const fn of this.handlers[ev] || []) fn({ target: this, preventDefault() {}, stopPropagation() {} }); }
  scrollIntoView() {}
  all(pred, out = []) {
    for (const c of this.children) { if (pred(c)) out.push(c); c.all(pred, out); }
    return out;
  }
  // Descendant parts of a tag, a class and a data attribute (with or without its value).
  querySelectorAll(sel) {
    let found = [this];
    for (const part of sel.trim().split(/\s+/)) {
      const m = /^(\w+)?(?:\.([\w-]+))?(?:\[data-([\w-]+)(?:="([^"]*)")?\])?$/.exec(part);
      assert.ok(m, `no stand-in for the selector ${sel}`);
      const key = m[3] && m[3].replace(/-(\w)/g, (_, c) => c.toUpperCase());
      const fits = (e) => (!m[1] || e.tagName === m[1].toUpperCase()) && (!m[2] || e.classes.has(m[2]))
        && (!key || (key in e.dataset && (m[4] === undefined || e.dataset[key] === m[4])));
      found = [...new Set(found.flatMap((f) => f.all(fits)))];
    }
    return found;
  }
  querySelector(sel) { return this.querySelectorAll(sel)[0] || null; }
  byText(tag, t) { return this.all((e) => e.tagName === tag && e.textContent === t); }
}
const text = (t) => Object.assign(new Item(null), { data: t });

const pageIds = ['work', 'libs', 'memory'];
const tabs = pageIds.map((name) => Object.assign(new Item('button'), { dataset: { page: name } }));
const pages = Object.fromEntries(pageIds.map((name) => [name, Object.assign(new Item('section'), { id: 'page-' + name })]));
globalThis.document = {
  createElement: (t) => new Item(t),
  createTextNode: text,
  querySelectorAll: (sel) => (sel === '#tabs button' ? tabs : sel === '.page' ? Object.values(pages) : []),
  querySelector: (sel) => Object.values(pages).find((p) => '#' + p.id === sel) || null,
};
globalThis.confirm = () => true;

// Commands answered at once from `now`, or held until the test releases them, in any order.
class HeldBridge {
  constructor(now) { this.now = now; this.held = []; this.calls = []; }
  async invoke(name, args) {
    this.calls.push({ name, args });
    if (name in this.now) return structuredClone(this.now[name]);
    return new Promise((resolve, reject) => this.held.push({ name, args, resolve, reject }));
  }
  listen() {}
  take(name) {
    const i = this.held.findIndex((h) => h.name === name);
    assert.ok(i >= 0, `${name} was asked`);
    return this.held.splice(i, 1)[0];
  }
}

const bridge = new HeldBridge({
  list_termbases: [], list_rulelibs: [], list_promptlibs: [], default_templates: null, list_presets: { presets: [] },
  tm_stats: { count: 2 }, tm_language_pairs: [{ sourceLang: 'en-US', targetLang: 'zh-CN', pairCount: 2, registeredSources: 1 }],
  tm_overview: { pairCount: 2, registeredSources: 1, linkedSources: 1 }, tm_source_files: [], release_channel: 'dev',
});
globalThis.window = { __LINVO__: bridge };
const { setupPages, recommendedConsistencyFrom } = await import('../../frontend/pages.js');
const { WorkbenchModel } = await import('../../frontend/workbench_model.js');

const settle = () => new Promise((r) => setImmediate(r));
const workbench = new WorkbenchModel(bridge);
let workShown = 0;
setupPages({ workbench, onWorkShown: () => { workShown++; } });
const tab = (name) => tabs.find((t) => t.dataset.page === name);

test('a page drawn twice while its first drawing waits shows its cards once', async () => {
  tab('libs').fire('click');
  tab('libs').fire('click');
  await settle();
  // Both drawings wait for the settings; the first to be asked answers last.
  const [first, second] = [bridge.take('load_settings'), bridge.take('load_settings')];
  second.resolve('{}');
  await settle();
  first.resolve('{}');
  await settle();
  assert.equal(pages.libs.byText('H2', '术语库').length, 1);
  assert.equal(pages.libs.byText('H2', '预设').length, 1);
  // An empty card says it is empty, as the termbase and rule cards do.
  for (const said of ['没有术语库。', '没有规则库。', '没有提示词库。', '没有预设。']) assert.equal(pages.libs.byText('P', said).length, 1, said);
});

test('a memory search answered after a newer one was made is dropped', async () => {
  tab('memory').fire('click');
  await settle();
  pages.memory.byText('BUTTON', '查看')[0].fire('click');
  await settle();
  const card = pages.memory.querySelector('.pair-card');
  const q = card.querySelector('input');
  q.value = 'spring';
  q.fire('change');
  await settle();
  const [all, spring] = [bridge.take('tm_list_pairs'), bridge.take('tm_list_pairs')];
  assert.deepEqual([all.args.query, spring.args.query], [null, 'spring']);
  const rows = (items) => ({ total: items.length, items: items.map(([srcRaw, tgt], id) => ({ id, srcRaw, tgt, sourceFile: '', useCount: 0 })) });
  spring.resolve(rows([['spring', '弹簧']]));
  await settle();
  all.resolve(rows([['fastening device', '紧固装置'], ['spring', '弹簧']]));
  await settle();
  const cells = card.querySelectorAll('td').map((td) => td.textContent);
  assert.ok(cells.includes('弹簧'));
  assert.ok(!cells.includes('紧固装置'), 'the older search drew over the newer one');
});

test('the memory page offers the open document\'s path and languages', async () => {
  workbench.open('/d/claims.sdlxliff', { segments: [], sourceLanguage: 'de-DE', targetLanguage: 'zh-CN' });
  tab('memory').fire('click');
  await settle();
  const inputs = pages.memory.querySelectorAll('input').filter((i) => ['tm-source-path', 'tm-source-lang', 'tm-target-lang'].includes(i.attrs.id));
  assert.deepEqual(inputs.map((i) => i.value), ['/d/claims.sdlxliff', 'de-DE', 'zh-CN']);
});

test('a memory that cannot be read says so in words, and is not drawn as an empty memory', async () => {
  const answered = { tm_stats: bridge.now.tm_stats, tm_language_pairs: bridge.now.tm_language_pairs };
  delete bridge.now.tm_stats;
  delete bridge.now.tm_language_pairs;
  tab('memory').fire('click');
  await settle();
  const said = '记忆库文件 /d/tm.sqlite 无法读取:它已损坏,或不是记忆库文件;文件未改动。';
  bridge.take('tm_stats').reject(said);
  await settle();
  bridge.take('tm_language_pairs').reject(said);
  await settle();
  const card = pages.memory.querySelector('.card');
  assert.ok(card.textContent.includes(said), card.textContent);
  assert.equal(pages.memory.byText('P', '记忆库为空。').length, 0);
  assert.equal(pages.memory.byText('BUTTON', '清空…').length, 0);
  Object.assign(bridge.now, answered);
});

test('coming back to the work page from another tells the workbench, which draws its side panel again', async () => {
  // A termbase chosen or a memory rebuilt on the pages beside changes what the panel of the
  // selected segment shows, though the selection never moved.
  const before = workShown;
  tab('memory').fire('click');
  await settle();
  assert.equal(workShown, before, 'another page is no return to the work page');
  tab('work').fire('click');
  assert.equal(workShown, before + 1);
  assert.equal(pages.work.hidden, false);
  assert.equal(pages.memory.hidden, true);
});

test('the consistency settings a rule library\'s editor gives: none kept none, switched off kept with its numbers, bad numbers refused', () => {
  const had = { enabled: true, minVariantsToFlag: 4, ignoreSourceShorterThan: 5 };
  const cases = [
    ['off, none before', [false, '2', '3', null], { value: null }],
    ['on', [true, ' 3 ', '0', null], { value: { enabled: true, minVariantsToFlag: 3, ignoreSourceShorterThan: 0 } }],
    ['off, kept switched off', [false, '4', '5', had], { value: { ...had, enabled: false } }],
    ['a count that is no whole number', [true, '2.5', '3', null], { error: '一致性检查的译法种数须为不小于 0 的整数。' }],
    ['a length below zero', [true, '2', '-1', had], { error: '一致性检查忽略的原文长度须为不小于 0 的整数。' }],
    ['beyond 32 bits', [true, '4294967296', '3', null], { error: '一致性检查的译法种数须为不小于 0 的整数。' }],
  ];
  for (const [name, args, want] of cases) assert.deepEqual(recommendedConsistencyFrom(...args), want, name);
});

test('settings the page cannot read are never written over; an empty file or a readable one is', async () => {
  // Each case reads the stored text afresh, in a module instance of its own.
  const cases = [
    ['a comma too many', '{"ui": {"batchSize": 7,}}', false],
    ['an array', '[1, 2]', false],
    ['a bare number', '7', false],
    ['an empty file', '', true],
    ['white space alone', ' \n', true],
    ['an object', '{"ui": {"batchSize": 7}}', true],
  ];
  bridge.now.save_settings = null;
  for (const [n, [name, stored, writes]] of cases.entries()) {
    bridge.now.load_settings = stored;
    const page = await import(`../../frontend/pages.js?settings-case=${n}`);
    const s = await page.settings();
    s.ui = { ...(s.ui || {}), batchSize: 9 };
    const where = new Item('p');
    const before = bridge.calls.length;
    const saved = await page.saveSettings(s, where);
    const asked = bridge.calls.slice(before).filter((c) => c.name === 'save_settings');
    assert.equal(saved, writes, name);
    assert.equal(asked.length, writes ? 1 : 0, name);
    if (writes) assert.equal(JSON.parse(asked[0].args.json).ui.batchSize, 9, name);
    else assert.equal(where.firstChild.textContent, page.SETTINGS_UNREADABLE, name);
    // A save the page makes by itself is refused without a word.
    const quiet = new Item('p');
    quiet.hidden = true;
    if (!writes) assert.deepEqual([await page.saveSettings(s, quiet, { background: true }), quiet.hidden], [false, true], name);
  }
  delete bridge.now.load_settings;
  delete bridge.now.save_settings;
});

test('a termbase with a source pattern the checks refuse is not saved, and the refusal names the editor\'s row', async () => {
  const refusal = '正则无效: REGEX_UNSUPPORTED:look-around';
  bridge.now.load_settings = '{}';
  bridge.now.list_termbases = [{ id: 'tb1', name: '术语', count: 3, sourceLang: '', targetLang: '' }];
  bridge.now.load_asset = { name: '术语', sourceLang: '', targetLang: '', terms: [
    { source: '', target: '' }, { source: '(菜单', target: 'menu' }, { source: '选项', target: 'option', sourceIsRegex: true },
    { source: '(?<=左)键', target: 'key', sourceIsRegex: true },
  ] };
  bridge.now.save_asset = null;
  tab('libs').fire('click');
  for (let i = 0; i < 20 && !pages.libs.querySelector('tr'); i++) await settle();
  const row = pages.libs.all((e) => e.dataset.lib === 'tb1')[0];
  assert.ok(row, 'the termbase is listed');
  row.byText('BUTTON', '编辑')[0].fire('click');
  let save;
  for (let i = 0; i < 20 && !save; i++) { await settle(); save = pages.libs.byText('BUTTON', '保存术语库')[0]; }
  assert.ok(save, 'the editor is drawn');
  const before = bridge.calls.length;
  save.fire('click');
  // The literal "(菜单" is never compiled; "选项" compiles; the look-around is refused.
  const asked = [];
  for (let i = 0; i < 20 && asked.length < 2; i++) {
    await settle();
    const h = bridge.held.find((x) => x.name === 'preview_rule');
    if (!h) continue;
    bridge.take('preview_rule');
    asked.push(h.args.rule.term);
    h.resolve({ sourceHits: 0, violations: 0, sampleMids: [], error: h.args.rule.term.startsWith('(?<=') ? refusal : '' });
  }
  for (let i = 0; i < 5; i++) await settle();
  assert.deepEqual(asked, ['选项', '(?<=左)键']);
  const said = pages.libs.querySelector('.lib-editor').msg || pages.libs.all((e) => e.id === 'termbase-msg')[0];
  assert.match(said.textContent, /^术语库未保存:术语第 4 条“\(\?<=左\)键”的原文正则:不支持环视/);
  assert.equal(bridge.calls.slice(before).filter((c) => c.name === 'save_asset').length, 0, 'nothing written');
  for (const k of ['load_settings', 'list_termbases', 'load_asset', 'save_asset']) delete bridge.now[k];
  bridge.now.list_termbases = [];
});

test('a termbase read from a large memory draws its rows a page at a time: the search finds a term past the first page, and a row added stays in sight', async () => {
  const terms = Array.from({ length: 1000 }, (_, i) => ({ source: `术语${i}`, target: `term ${i}` }));
  bridge.now.load_settings = '{}';
  bridge.now.list_termbases = [{ id: 'big', name: '大记忆', count: terms.length, sourceLang: 'zh-CN', targetLang: 'en-US' }];
  bridge.now.load_asset = { name: '大记忆', sourceLang: 'zh-CN', targetLang: 'en-US', terms };
  tab('libs').fire('click');
  for (let i = 0; i < 20 && !pages.libs.all((e) => e.dataset.lib === 'big').length; i++) await settle();
  pages.libs.all((e) => e.dataset.lib === 'big')[0].byText('BUTTON', '编辑')[0].fire('click');
  let editor;
  for (let i = 0; i < 20 && !editor; i++) { await settle(); editor = pages.libs.querySelector('.lib-editor'); if (editor && !editor.querySelector('tr')) editor = null; }
  assert.ok(editor, 'the editor is drawn');
  const drawn = () => editor.querySelectorAll('tbody tr').map((tr) => tr.querySelector('input').value);
  const count = () => editor.all((e) => e.tagName === 'P' && /条术语$/.test(e.textContent))[0].textContent;
  const more = () => editor.querySelector('button.record-more');
  assert.equal(drawn().length, 200);
  assert.equal(count(), '大记忆:1000 条术语');
  assert.equal(more().textContent, '再显示 200 条(另有 800 条未显示)');
  // The next page is appended: the rows drawn stay the elements they were.
  const first = editor.querySelectorAll('tbody tr')[0];
  more().fire('click');
  assert.equal(drawn().length, 400);
  assert.equal(drawn()[399], '术语399');
  assert.equal(editor.querySelectorAll('tbody tr')[0], first, 'the first page is not drawn again');
  assert.equal(more().textContent, '再显示 200 条(另有 600 条未显示)');

  // A keystroke reads the search once for the drawing (and once for the count), not once a term.
  const searchBox = editor.all((e) => e.attrs.id === 'termbase-search')[0];
  let typed = 'zzz';
  let asked = 0;
  Object.defineProperty(searchBox, 'value', { configurable: true, get: () => { asked++; return typed; }, set: (v) => { typed = v; } });
  searchBox.fire('input');
  assert.ok(asked <= 3, `the search was read ${asked} times for one keystroke`);
  assert.equal(count(), '大记忆:显示 0 / 1000 条术语');

  const search = editor.all((e) => e.attrs.id === 'termbase-search')[0];
  search.value = 'term 987';
  search.fire('input');
  assert.deepEqual(drawn(), ['术语987']);
  assert.equal(count(), '大记忆:显示 1 / 1000 条术语');
  assert.equal(more().hidden, true);
  search.value = '术语9';
  search.fire('input');
  assert.equal(drawn().length, 111);

  // A row added while the search shows a few lands at the end of a thousand, and is drawn.
  editor.byText('BUTTON', '添加一条')[0].fire('click');
  assert.equal(drawn().length, 112);
  assert.equal(drawn()[111], '');
  assert.equal(count(), '大记忆:显示 112 / 1001 条术语');
  search.value = '';
  search.fire('input');
  assert.equal(drawn().length, 201);
  assert.equal(drawn()[200], '', 'the added row stays in sight past the first page');
  // Pages appended after it keep the record order: the added row stays last.
  more().fire('click');
  assert.equal(drawn().length, 401);
  assert.deepEqual([drawn()[199], drawn()[200], drawn()[399], drawn()[400]], ['术语199', '术语200', '术语399', '']);
  assert.equal(more().textContent, '再显示 200 条(另有 600 条未显示)');
  for (let i = 0; i < 3; i++) more().fire('click');
  assert.equal(drawn().length, 1001);
  assert.deepEqual([drawn()[999], drawn()[1000]], ['术语999', '']);
  assert.equal(more().hidden, true);
  search.value = '';
  search.fire('input');
  // Filled in, the added row keeps to the search like any other.
  const input = editor.querySelectorAll('tbody tr').at(-1).querySelector('input');
  input.value = '螺栓';
  input.fire('change');
  search.value = '术语9';
  search.fire('input');
  assert.equal(drawn().length, 111);
  search.value = '螺栓';
  search.fire('input');
  assert.deepEqual(drawn(), ['螺栓']);
  for (const k of ['load_settings', 'list_termbases', 'load_asset']) delete bridge.now[k];
  bridge.now.list_termbases = [];
});

test('deleting a source file\'s pairs says how many links of which file went, on the page drawn again', async () => {
  bridge.now.tm_source_files = [{ sourceFile: '/d/claims.sdlxliff', count: 3 }];
  bridge.now.tm_list_pairs = { total: 0, items: [] };
  bridge.now.tm_delete_by_source = 1;
  const overview = bridge.now.tm_overview;
  // Another writer adds pairs while the delete runs: the pair's count rises from 2 to 5, and only
  // the command's own count of the links it removed tells what went.
  const invoke = bridge.invoke;
  bridge.invoke = async function (name, args) {
    const r = await invoke.call(this, name, args);
    if (name === 'tm_delete_by_source') this.now.tm_overview = { ...overview, pairCount: 5 };
    return r;
  };
  tab('memory').fire('click');
  await settle();
  pages.memory.byText('BUTTON', '查看')[0].fire('click');
  let del;
  for (let i = 0; i < 20 && !del; i++) { await settle(); del = pages.memory.byText('BUTTON', '删除此来源的条目')[0]; }
  assert.ok(del, 'the source is listed');
  del.fire('click');
  const said = '已去掉 en-US → zh-CN 记忆与 /d/claims.sdlxliff 的 1 条关联:只来自此文件的条目已一并删除,别的来源也有的条目保留。';
  for (let i = 0; i < 20 && !pages.memory.byText('P', said).length; i++) await settle();
  assert.equal(pages.memory.byText('P', said).length, 1, pages.memory.textContent);
  assert.deepEqual(bridge.calls.filter((c) => c.name === 'tm_delete_by_source').map((c) => c.args),
    [{ sourceLang: 'en-US', targetLang: 'zh-CN', sourceFile: '/d/claims.sdlxliff' }]);
  bridge.invoke = invoke;
  bridge.now.tm_overview = overview;
  bridge.now.tm_source_files = [];
  delete bridge.now.tm_list_pairs;
  delete bridge.now.tm_delete_by_source;
});

test('a pair\'s rows are drawn while its source files are still counted, and the card ends as it did with the counts first', async () => {
  const files = bridge.now.tm_source_files;
  delete bridge.now.tm_source_files;
  // Calls left unanswered by the tests before are no part of this one.
  bridge.held = bridge.held.filter((h) => h.name !== 'tm_list_pairs' && h.name !== 'tm_source_files');
  const rows = { total: 1, items: [{ id: 1, srcRaw: '紧固装置', tgt: 'fastening device', sourceFile: '/d/claims.sdlxliff', useCount: 2 }] };
  const counted = [{ sourceFile: '/d/claims.sdlxliff', count: 1 }];
  const shown = (card) => card.querySelectorAll('td').map((td) => td.textContent);
  const ends = [];
  for (const countsFirst of [true, false]) {
    tab('memory').fire('click');
    await settle();
    pages.memory.byText('BUTTON', '查看')[0].fire('click');
    await settle();
    const card = pages.memory.querySelector('.pair-card');
    if (countsFirst) {
      bridge.take('tm_source_files').resolve(counted);
      await settle();
      bridge.take('tm_list_pairs').resolve(rows);
    } else {
      bridge.take('tm_list_pairs').resolve(rows);
      await settle();
      assert.ok(shown(card).includes('fastening device'), 'the rows waited for the counts');
      assert.ok(!shown(card).includes('/d/claims.sdlxliff'));
      bridge.take('tm_source_files').resolve(counted);
    }
    await settle();
    ends.push(card.textContent);
  }
  assert.ok(ends[0].includes('fastening device') && ends[0].includes('/d/claims.sdlxliff'), ends[0]);
  assert.equal(ends[1], ends[0]);
  bridge.now.tm_source_files = files;
});

// The pair card viewed anew with the list's answers held, and the page's frames handed out by the
// test (a stand-in requestAnimationFrame, removed again by `done`).
async function heldPairCard() {
  bridge.held = bridge.held.filter((h) => h.name !== 'tm_list_pairs');
  const frames = [];
  globalThis.requestAnimationFrame = (cb) => frames.push(cb);
  tab('memory').fire('click');
  await settle();
  pages.memory.byText('BUTTON', '查看')[0].fire('click');
  await settle();
  const card = pages.memory.querySelector('.pair-card');
  const rows = card.querySelector('.tm-rows');
  // Hands out the frames asked for so far, then lets what they started run.
  const frame = async () => {
    for (const cb of frames.splice(0)) cb();
    for (let k = 0; k < 3; k++) await settle();
  };
  // Hands them out and lets only the frame's own callbacks end: the page's tasks after it wait.
  const frameOnly = async () => {
    for (const cb of frames.splice(0)) cb();
    await micro();
  };
  const done = async () => {
    for (let n = 0; n < 50 && frames.length; n++) await frame();
    delete globalThis.requestAnimationFrame;
  };
  const shown = () => rows.querySelectorAll('tbody tr').map((tr) => tr.children.map((td) => td.textContent));
  return { card, rows, frame, frameOnly, done, shown };
}

// Lets the promises settled so far go on, without a task of the page's running meanwhile.
async function micro() {
  for (let k = 0; k < 50; k++) await Promise.resolve();
}

const memoryItems = (n, text) => Array.from({ length: n }, (_, i) => ({ id: i + 1, srcRaw: `${text}原文${i}`, tgt: `${text} target ${i}`,
  sourceFile: i % 3 ? `/docs/${text}/file${i % 3}.sdlxliff` : null, useCount: i % 5 }));

test('a page of memory rows is drawn into one table, its first slice in the next frame and the rest after it: every row in order, then the word that all are in', async () => {
  const { rows, frame, frameOnly, done, shown } = await heldPairCard();
  try {
    const items = memoryItems(100, 'a');
    bridge.take('tm_list_pairs').resolve({ total: 250, items });
    await settle();
    assert.equal(rows.dataset.drawn, undefined);
    assert.equal(shown().length, 0, 'nothing is drawn before the frame');
    await frameOnly();
    const first = shown().length;
    assert.ok(first > 0 && first < items.length && rows.dataset.drawn === undefined, `the frame drew ${first} rows`);
    for (let frames = 0; rows.dataset.drawn !== 'true' && frames < 50; frames++) await frame();
    assert.equal(rows.dataset.drawn, 'true');
    assert.equal(rows.querySelectorAll('table').length, 1);
    assert.equal(rows.querySelector('.tm-page').firstChild.textContent, '共 250 条,显示第 1–100 条');
    // The rows are those the list answered, in its order: texts, the file's name (its path the
    // tooltip), the use count and a delete button each.
    assert.deepEqual(shown(), items.map((it) => [it.srcRaw, it.tgt, it.sourceFile ? it.sourceFile.replace(/^.*\//, '') : '', String(it.useCount), '删除']));
    assert.deepEqual(rows.querySelectorAll('td.tm-file').map((td) => td.attrs.title), items.map((it) => it.sourceFile || ''));
    assert.equal(rows.querySelectorAll('tbody button').length, items.length);
  } finally {
    await done();
  }
});

test('while an answer draws its rows, their box keeps the height of the rows before it, and gives it up once they are all in or the answer failed', async () => {
  // Each case: the later answer (rows, or a failure).
  for (const later of [60, null]) {
    const { card, rows, frame, frameOnly, done } = await heldPairCard();
    try {
      bridge.take('tm_list_pairs').resolve({ total: 100, items: memoryItems(100, 'old') });
      for (let n = 0; n < 50 && rows.dataset.drawn !== 'true'; n++) await frame();
      assert.equal(rows.style.minHeight, '');
      Object.defineProperty(rows, 'offsetHeight', { get: () => 480, configurable: true });
      const q = card.querySelector('input');
      q.value = 'new';
      q.fire('change');
      await micro();
      const asked = bridge.take('tm_list_pairs');
      if (later === null) asked.reject('TM_QUERY:the memory could not be read');
      else asked.resolve({ total: later, items: memoryItems(later, 'new') });
      await micro();
      await frameOnly();
      if (later !== null) {
        assert.equal(rows.dataset.drawn, undefined, `${later}: under way`);
        assert.equal(rows.style.minHeight, '480px', `${later}: the height kept meanwhile`);
      }
      for (let n = 0; n < 50 && rows.dataset.drawn !== 'true'; n++) await frame();
      assert.equal(rows.dataset.drawn, 'true', String(later));
      assert.equal(rows.style.minHeight, '', `${later}: the height given up`);
    } finally {
      delete rows.offsetHeight;
      await done();
    }
  }
});

test('an answer drawn while an earlier one still draws its rows replaces them whole, and the earlier one draws no more', async () => {
  // Each case: the later answer (rows, or a failure: no rows), whether it comes before the earlier
  // answer's first frame, and whether the earlier draw's next slice or the later answer's frame
  // comes first.
  const cases = [
    { label: 'a later page answered before the earlier one drew a row', later: 3, laterFirst: true, beforeFirstFrame: true },
    { label: 'a later page, drawn first', later: 3, laterFirst: true },
    { label: 'a later page, the earlier slice first', later: 3, laterFirst: false },
    { label: 'a later page of many rows', later: 60, laterFirst: true },
    { label: 'a later search that failed', later: null, laterFirst: true },
  ];
  for (const c of cases) {
    const { card, rows, frame, frameOnly, done, shown } = await heldPairCard();
    try {
      bridge.take('tm_list_pairs').resolve({ total: 100, items: memoryItems(100, 'old') });
      await settle();
      // The earlier answer's own rows, wherever they are: they stop growing once it is replaced.
      let earlier = null;
      if (!c.beforeFirstFrame) {
        await frameOnly();
        const partly = shown().length;
        assert.ok(partly > 0 && partly < 100 && rows.dataset.drawn === undefined, `${c.label}: the earlier answer is under way (${partly} rows)`);
        earlier = rows.querySelectorAll('tbody')[0];
      }
      const q = card.querySelector('input');
      q.value = 'new';
      q.fire('change');
      await micro();
      const asked = bridge.take('tm_list_pairs');
      if (c.laterFirst) {
        if (c.later === null) asked.reject('TM_QUERY:the memory could not be read');
        else asked.resolve({ total: c.later, items: memoryItems(c.later, 'new') });
        await micro();
      } else {
        // The earlier draw's next slices, then the later answer.
        await settle();
        asked.resolve({ total: c.later, items: memoryItems(c.later, 'new') });
        await micro();
      }
      // From the later answer on, the rows said to be all in are its own, whole.
      const earlierRows = earlier && earlier.childNodes.length;
      const want = memoryItems(c.later || 0, 'new').map((it) => it.srcRaw);
      for (let n = 0; n < 20; n++) {
        if (rows.dataset.drawn === 'true') assert.deepEqual(shown().map((r) => r[0]), want, `${c.label}: at frame ${n}`);
        await frame();
      }
      assert.equal(rows.dataset.drawn, 'true', c.label);
      if (earlier) assert.equal(earlier.childNodes.length, earlierRows, `${c.label}: the earlier answer draws no more`);
      assert.deepEqual(shown().map((r) => r[0]), want, c.label);
      assert.equal(rows.querySelectorAll('table').length, c.later === null ? 0 : 1, c.label);
      if (c.later === null) assert.ok(!card.msg.hidden, `${c.label}: the failure is said`);
    } finally {
      await done();
    }
  }
});


test('a TMX read into a termbase keeps to the termbase\'s language pair: a file without its target language is refused, and the pair changed above first reads the other language', async () => {
  const file = '/d/XuanZang.tmx';
  const tmx = '<tmx><body><tu><tuv xml:lang="en-US"><seg>Introduction</seg></tuv><tuv xml:lang="de"><seg>Einführung</seg></tuv></tu></body></tmx>';
  const asked = [];
  globalThis.prompt = (q) => { asked.push(q); return 'de'; };
  Object.assign(bridge.now, {
    load_settings: '{}', 'plugin:dialog|open': file, tmx_file_size: tmx.length, read_text_file: tmx, save_asset: null,
    read_tmx_pairs: [['Introduction', 'Einführung']],
  });
  const open = async (id, sourceLang, targetLang) => {
    bridge.now.list_termbases = [{ id, name: id, count: 0, sourceLang, targetLang }];
    bridge.now.load_asset = { name: id, sourceLang, targetLang, terms: [] };
    tab('libs').fire('click');
    for (let i = 0; i < 20 && !pages.libs.all((e) => e.dataset.lib === id).length; i++) await settle();
    pages.libs.all((e) => e.dataset.lib === id)[0].byText('BUTTON', '编辑')[0].fire('click');
    let editor;
    for (let i = 0; i < 20 && !editor; i++) { await settle(); editor = pages.libs.all((e) => e.attrs.id === 'import-tmx').length && pages.libs.querySelector('.lib-editor'); }
    assert.ok(editor, 'the editor is drawn');
    return editor;
  };
  const importInto = async (editor) => {
    const from = bridge.calls.length;
    asked.length = 0;
    editor.all((e) => e.attrs.id === 'import-tmx')[0].fire('click');
    const msg = editor.all((e) => e.attrs.id === 'import-msg')[0];
    for (let i = 0; i < 40 && (msg.hidden || /^正在/.test(msg.textContent)); i++) await settle();
    for (let i = 0; i < 10; i++) await settle();
    const calls = bridge.calls.slice(from);
    return { said: msg.textContent, asked: [...asked], read: calls.filter((c) => c.name === 'read_tmx_pairs').map((c) => c.args),
      saved: calls.filter((c) => c.name === 'save_asset').map((c) => c.args.asset) };
  };

  // The termbase is en-US → fr-FR and the file holds English and German: no German is read into it.
  const french = await open('fr', 'en-US', 'fr-FR');
  const refused = await importInto(french);
  assert.match(refused.said, /^文件中的语言:en-US、de。其中没有术语库的目标语言 fr-FR,未导入。术语库的语言对是 en-US → fr-FR;/);
  assert.deepEqual(refused.asked, [], 'the translator was asked to read another language into the termbase');
  assert.deepEqual(refused.read, []);
  assert.deepEqual(refused.saved, [], 'the termbase was written');

  // The translator sets the target to German above: the import reads German, and the termbase is
  // saved as the en-US → de one it now holds.
  const target = french.all((e) => e.attrs.id === 'termbase-target')[0];
  target.value = 'de';
  target.fire('input');
  const taken = await importInto(french);
  assert.match(taken.said, /读到 1 对 en-US → de,新增 1 条。$/);
  assert.deepEqual(taken.read, [{ path: file, srcLang: 'en', tgtLang: 'de' }]);
  assert.equal(taken.saved.length, 1);
  assert.deepEqual([taken.saved[0].sourceLang, taken.saved[0].targetLang], ['en-US', 'de']);
  assert.deepEqual(taken.saved[0].terms.map((t) => `${t.source}=${t.target}`), ['Introduction=Einführung']);

  // A termbase that names no target language is asked which one to read.
  const open_ = await open('open', 'en-US', '');
  const picked = await importInto(open_);
  assert.equal(picked.asked.length, 1);
  assert.match(picked.asked[0], /^文件中的语言:en-US、de。术语库未设目标语言/);
  assert.deepEqual(picked.read, [{ path: file, srcLang: 'en', tgtLang: 'de' }]);

  for (const k of ['load_settings', 'plugin:dialog|open', 'tmx_file_size', 'read_text_file', 'save_asset', 'read_tmx_pairs', 'load_asset']) delete bridge.now[k];
  bridge.now.list_termbases = [];
  delete globalThis.prompt;
});
