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
  // On the page: under one of the page sections (the stand-ins' roots).
  get isConnected() {
    let n = this;
    while (n.parentNode) n = n.parentNode;
    return n.tagName === 'SECTION' && /^page-/.test(n.id || '');
  }
  get children() { return this.childNodes.filter((c) => c.tagName !== '#text'); }
  get lastChild() { return this.childNodes[this.childNodes.length - 1] || null; }
  get options() { return this.children.filter((c) => c.tagName === 'OPTION'); }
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
  focus() { this.focused = true; }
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

const pageIds = ['work', 'libs', 'memory', 'logs'];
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
const { setupPages, recommendedConsistencyFrom, memorySearchTooLong, replyLanguages, halfTermsProblem } = await import('../../frontend/pages.js');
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

  // A termbase that names no target language is asked which one to read; the language read
  // becomes its own, saved and shown, so that it no longer applies to every document.
  const open_ = await open('open', 'en-US', '');
  const picked = await importInto(open_);
  assert.equal(picked.asked.length, 1);
  assert.match(picked.asked[0], /^文件中的语言:en-US、de。术语库未设目标语言/);
  assert.deepEqual(picked.read, [{ path: file, srcLang: 'en', tgtLang: 'de' }]);
  assert.deepEqual(picked.saved.map((a) => [a.sourceLang, a.targetLang]), [['en-US', 'de']]);
  assert.equal(open_.all((e) => e.attrs.id === 'termbase-target')[0].value, 'de');
  assert.match(picked.said, /新增 1 条。术语库的语言对已设为 en-US → de\(只用于该语言对的文件\)。$/);

  for (const k of ['load_settings', 'plugin:dialog|open', 'tmx_file_size', 'read_text_file', 'save_asset', 'read_tmx_pairs', 'load_asset']) delete bridge.now[k];
  bridge.now.list_termbases = [];
  delete globalThis.prompt;
});

// The bytes of `text` as a stream, cut every `piece` bytes (and once at `cut`).
function replyStream(text, piece = 1 << 20, cut = 0) {
  const bytes = new TextEncoder().encode(text);
  const at = [...new Set([0, cut, ...Array.from({ length: Math.ceil(bytes.length / piece) }, (_, i) => i * piece), bytes.length])]
    .filter((x) => x >= 0 && x <= bytes.length).sort((a, b) => a - b);
  return new ReadableStream({
    start(ctl) {
      for (let i = 1; i < at.length; i++) ctl.enqueue(bytes.slice(at[i - 1], at[i]));
      ctl.close();
    },
  });
}

const openReply = (source, target, segments = []) =>
  JSON.stringify({ segments, sourceLanguage: source, targetLanguage: target });

test('a document\'s languages are read from the end of its open\'s reply, however the reply is cut', async () => {
  const many = Array.from({ length: 3000 }, (_, i) => ({ mid: String(i), src: `原文 "${i}" \\ 紧固装置`, tgt: 'fastening device', locked: true }));
  const cases = [
    ['a short reply in one piece', openReply('zh-CN', 'en-US'), 1 << 20, 0, { source: 'zh-CN', target: 'en-US' }],
    ['cut inside the languages', openReply('zh-CN', 'en-US'), 1 << 20, openReply('zh-CN', 'en-US').length - 20, { source: 'zh-CN', target: 'en-US' }],
    ['a long reply in small pieces', openReply('de-DE', 'zh-TW', many), 4096, 0, { source: 'de-DE', target: 'zh-TW' }],
    ['languages not declared', openReply(null, null, many), 10000, 0, { source: '', target: '' }],
    ['a read-only document', openReply('en', 'fr').slice(0, -1) + ',"readOnly":true}', 7, 0, { source: 'en', target: 'fr' }],
    ['a file that is not SDLXLIFF', openReply(null, null).slice(0, -1) + ',"notSdlxliff":"xliff2","readOnly":true}', 5, 0, { source: '', target: '' }],
    ['a language with a quote in it', openReply('x"y', 'en'), 3, 0, { source: 'x"y', target: 'en' }],
    ['a reply laid out otherwise', '{"segments":[]}', 1 << 20, 0, null],
  ];
  for (const [name, text, piece, cut, want] of cases) assert.deepEqual(await replyLanguages(replyStream(text, piece, cut)), want, name);
});

// The walk registered a zh-CN → en-US file under en-US → fr-FR and read "已重建:写入 51 条。": the
// en-US → fr-FR memory then held Chinese → English.
test('a memory source of another language pair is refused, naming the file\'s languages; one that declares none is registered with a word; a path with no file is refused', async () => {
  const replies = {
    '/d/xuanzang.sdlxliff': openReply('zh-CN', 'en-US'),
    '/d/plain.sdlxliff': openReply(null, null),
    '/d/half.sdlxliff': openReply('zh-CN', null),
  };
  const invoke = bridge.invoke;
  bridge.invoke = async function (name, args, options) {
    if (name === 'open_sdlxliff_document') {
      this.calls.push({ name, args });
      assert.deepEqual(options, { stream: true });
      if (args.path === '/d/locked.sdlxliff') throw '读取失败: Permission denied (os error 13)';
      if (args.path === '/d/folder') throw 'READ_FAILED:/d/folder: not a regular file';
      if (!(args.path in replies)) throw '读取失败: No such file or directory (os error 2)';
      return replyStream(replies[args.path], 16);
    }
    return invoke.call(this, name, args);
  };
  Object.assign(bridge.now, {
    tm_observe_source: null, tm_rebuild_confirm: { written: 51, skippedFiles: [], filteredSegs: 0 },
    tm_rebuild_preview: { token: 't', readableFiles: 1, missing: [], candidatePairs: 51, filteredSegs: 0, estimatedAfterDedup: 51 },
  });
  const overview = bridge.now.tm_overview;
  bridge.now.tm_overview = { ...overview, pairCount: 51 };
  // Each case: the file, the pair typed, whether the file is registered (and the memory rebuilt,
  // which the page then says), and what the page says at the end.
  const cases = [
    ['/d/xuanzang.sdlxliff', 'en-US', 'fr-FR', false, /^xuanzang\.sdlxliff 的语言对是 zh-CN → en-US,与所填的 en-US → fr-FR 不符,未登记。.*请把语言对改为文件的 zh-CN → en-US 后再登记/],
    ['/d/xuanzang.sdlxliff', 'en-US', 'zh-CN', false, /^xuanzang\.sdlxliff 的语言对是 zh-CN → en-US,与所填的 en-US → zh-CN 不符/],
    ['/d/xuanzang.sdlxliff', 'zh-TW', 'en-US', false, /^xuanzang\.sdlxliff 的语言对是 zh-CN → en-US,与所填的 zh-TW → en-US 不符/],
    // The open document's languages are its own, not read again.
    ['/d/claims.sdlxliff', 'en-US', 'fr-FR', false, /^claims\.sdlxliff 的语言对是 de-DE → zh-CN,与所填的 en-US → fr-FR 不符/],
    ['/d/half.sdlxliff', 'de-DE', 'en-US', false, /^half\.sdlxliff 的语言对是 zh-CN → \?,与所填的 de-DE → en-US 不符/],
    // Compared as termbases are: a region of the same language is the language.
    ['/d/xuanzang.sdlxliff', 'zh-cn', 'en-GB', true, /^已重建:写入 51 条。$/],
    ['/d/claims.sdlxliff', 'de', 'zh-Hans', true, /^已重建:写入 51 条。$/],
    ['/d/plain.sdlxliff', 'en-US', 'fr-FR', true, /^plain\.sdlxliff 没有声明原文语言\(source-language\)和译文语言\(target-language\),无法核对.*已按所填的语言对登记。\n已重建:写入 51 条。$/],
    ['/d/half.sdlxliff', 'zh-CN', 'fr-FR', true, /^half\.sdlxliff 没有声明译文语言\(target-language\),无法核对.*\n已重建:写入 51 条。$/],
    // A file there that cannot be read is registered as before: the rebuild says why.
    ['/d/locked.sdlxliff', 'en-US', 'fr-FR', true, /^已重建:写入 51 条。$/],
    // A path with no file at it (typed wrong) would stay registered for good: it is refused.
    ['/d/gone.sdlxliff', 'en-US', 'fr-FR', false, /^找不到文件 \/d\/gone\.sdlxliff,未登记。/],
    // So is a folder's path: nothing a rebuild could read from.
    ['/d/folder', 'en-US', 'fr-FR', false, /^\/d\/folder 不是文件\(可能是文件夹\),未登记。/],
  ];
  for (const [file, sourceLang, targetLang, registered, want] of cases) {
    const label = `${file} as ${sourceLang} → ${targetLang}`;
    tab('memory').fire('click');
    for (let i = 0; i < 20 && !pages.memory.all((e) => e.attrs.id === 'tm-register').length; i++) await settle();
    const field = (id) => pages.memory.all((e) => e.attrs.id === id)[0];
    field('tm-source-path').value = file;
    field('tm-source-lang').value = sourceLang;
    field('tm-target-lang').value = targetLang;
    const from = bridge.calls.length;
    field('tm-register').fire('click');
    for (let i = 0; i < 60; i++) await settle();
    const calls = bridge.calls.slice(from).map((c) => c.name);
    const said = pages.memory.querySelectorAll('.card').find((c) => c.firstChild.textContent === '登记记忆来源').msg.textContent;
    assert.equal(calls.includes('open_sdlxliff_document'), file !== '/d/claims.sdlxliff', `${label}: the file read for its languages`);
    assert.equal(calls.includes('tm_observe_source'), registered, `${label}: registered`);
    assert.equal(calls.includes('tm_rebuild_confirm'), registered, `${label}: rebuilt`);
    assert.match(said, want, label);
  }
  bridge.invoke = invoke;
  bridge.now.tm_overview = overview;
  for (const k of ['tm_observe_source', 'tm_rebuild_preview', 'tm_rebuild_confirm']) delete bridge.now[k];
});

// The walk pasted "玄奘" 100000 times into the memory's search and read the database's words.
test('a memory search text past the memory\'s limit is refused in words before it is asked, and the rows before go', async () => {
  const cases = [
    ['a'.repeat(49998), false], ['a'.repeat(49999), true], [` ${'a'.repeat(49998)}\n\u3000`, false],
    ['玄'.repeat(16666), false], ['玄'.repeat(16667), true], ['😀'.repeat(12499), false], ['😀'.repeat(12500), true],
    ['', false], [null, false],
  ];
  for (const [query, want] of cases) assert.equal(memorySearchTooLong(query), want, `${query && query.length} ${query && query.slice(0, 1)}`);

  const { card, rows, frame, done, shown } = await heldPairCard();
  try {
    bridge.take('tm_list_pairs').resolve({ total: 1, items: memoryItems(1, 'old') });
    for (let n = 0; n < 50 && rows.dataset.drawn !== 'true'; n++) await frame();
    assert.equal(shown().length, 1);
    const q = card.querySelector('input');
    q.value = '玄奘'.repeat(100000);
    q.fire('change');
    for (let n = 0; n < 5; n++) await frame();
    assert.ok(!bridge.held.some((h) => h.name === 'tm_list_pairs'), 'the search was asked of the program');
    assert.equal(card.msg.textContent, '搜索文字过长,未搜索:记忆库的搜索文字最多 49998 字节(UTF-8),约 16666 个汉字或 49998 个英文字母。请缩短后再搜索。');
    assert.deepEqual([shown().length, rows.dataset.drawn], [0, 'true']);
    // A shorter one is searched, and the word goes.
    q.value = '玄奘';
    q.fire('change');
    await settle();
    bridge.take('tm_list_pairs').resolve({ total: 1, items: memoryItems(1, '玄奘') });
    await settle();
    for (let n = 0; n < 50 && rows.dataset.drawn !== 'true'; n++) await frame();
    assert.deepEqual([shown().length, card.msg.hidden], [1, true]);
  } finally {
    await done();
  }
});

// Opens termbase `lib`'s editor on the libraries page and imports a TMX there as the translator
// does; answers the import's message and the index of the first call the import made.
async function importTmxInto(lib) {
  tab('libs').fire('click');
  for (let i = 0; i < 20 && !pages.libs.all((e) => e.dataset.lib === lib).length; i++) await settle();
  pages.libs.all((e) => e.dataset.lib === lib)[0].byText('BUTTON', '编辑')[0].fire('click');
  let editor;
  for (let i = 0; i < 20 && !editor; i++) { await settle(); editor = pages.libs.all((e) => e.attrs.id === 'import-tmx').length && pages.libs.querySelector('.lib-editor'); }
  const from = bridge.calls.length;
  editor.all((e) => e.attrs.id === 'import-tmx')[0].fire('click');
  const msg = editor.all((e) => e.attrs.id === 'import-msg')[0];
  for (let i = 0; i < 40 && (msg.hidden || /^正在/.test(msg.textContent)); i++) await settle();
  for (let i = 0; i < 10; i++) await settle();
  return { msg, from };
}

test('a TMX of Simplified Chinese is not read into a Traditional termbase; the file\'s own Traditional variant is', async () => {
  const file = '/d/XuanZang.tmx';
  const tmxOf = (...langs) => `<tmx><body><tu>${langs.map((l) => `<tuv xml:lang="${l}"><seg>${l}</seg></tuv>`).join('')}</tu></body></tmx>`;
  Object.assign(bridge.now, { load_settings: '{}', 'plugin:dialog|open': file, save_asset: null, read_tmx_pairs: [['Xuanzang', '玄奘']] });
  globalThis.prompt = () => null;
  const cases = [
    // The termbase's pair, the file's languages, what is read (null: nothing) and said.
    [['en-US', 'zh-TW'], ['en-US', 'zh-cn'], null, /^文件中的语言:en-US、zh-cn。其中没有术语库的目标语言 zh-TW,未导入。/],
    [['zh-HK', 'en-US'], ['zh-CN', 'en-US'], null, /其中没有术语库的源语言 zh-HK,未导入。/],
    [['en-US', 'zh-TW'], ['en-US', 'zh-cn', 'zh-Hant'], { srcLang: 'en', tgtLang: 'zh-Hant' }, /读到 1 对 en-US → zh-TW,新增 1 条。$/],
    [['en-US', 'zh-CN'], ['en-US', 'zh-TW', 'zh-cn'], { srcLang: 'en', tgtLang: 'zh-cn' }, /读到 1 对 en-US → zh-CN,新增 1 条。$/],
    [['en-US', 'zh'], ['en-US', 'zh-TW'], { srcLang: 'en', tgtLang: 'zh' }, /读到 1 对 en-US → zh,新增 1 条。$/],
  ];
  for (const [[sourceLang, targetLang], langs, read, said] of cases) {
    const label = `${sourceLang} → ${targetLang} from ${langs}`;
    const tmx = tmxOf(...langs);
    Object.assign(bridge.now, { tmx_file_size: tmx.length, read_text_file: tmx,
      list_termbases: [{ id: 'tw', name: 'tw', count: 0, sourceLang, targetLang }], load_asset: { name: 'tw', sourceLang, targetLang, terms: [] } });
    const { msg, from } = await importTmxInto('tw');
    const asked = bridge.calls.slice(from).filter((c) => c.name === 'read_tmx_pairs').map(({ args }) => ({ srcLang: args.srcLang, tgtLang: args.tgtLang }));
    assert.deepEqual(asked, read ? [read] : [], label);
    assert.match(msg.textContent, said, label);
  }
  for (const k of ['load_settings', 'plugin:dialog|open', 'tmx_file_size', 'read_text_file', 'save_asset', 'read_tmx_pairs', 'load_asset']) delete bridge.now[k];
  bridge.now.list_termbases = [];
  delete globalThis.prompt;
});

test('a large TMX whose languages are not listed is read for Chinese of either script only when the translator says its pairs are of the termbase\'s', async () => {
  const file = '/d/big.tmx';
  Object.assign(bridge.now, { load_settings: '{}', 'plugin:dialog|open': file, save_asset: null, tmx_file_size: (4 << 20) + 1,
    list_termbases: [{ id: 'big', name: 'big', count: 0, sourceLang: 'en-US', targetLang: 'zh-TW' }],
    load_asset: { name: 'big', sourceLang: 'en-US', targetLang: 'zh-TW', terms: [] } });
  const invoke = bridge.invoke;
  bridge.invoke = async function (name, args) {
    if (name !== 'read_tmx_pairs') return invoke.call(this, name, args);
    this.calls.push({ name, args });
    return args.tgtLang === 'zh' ? [['Xuanzang', '玄奘'], ['sutra', '經']] : [];
  };
  const questions = [];
  for (const answer of [true, false]) {
    globalThis.confirm = (q) => { questions.push(q); return answer; };
    const { msg, from } = await importTmxInto('big');
    const calls = bridge.calls.slice(from);
    assert.deepEqual(calls.filter((c) => c.name === 'read_tmx_pairs').map((c) => c.args.tgtLang), ['zh-TW', 'zh'], String(answer));
    assert.equal(questions.at(-1), '此文件较大,其中的语言未列出:按 zh-TW 读到 0 对,按不分简繁的中文读到 2 对。这些是zh-TW(繁体中文)吗?确定则导入,取消则不导入。');
    if (answer) {
      assert.match(msg.textContent, /^读到 2 对 en-US → zh-TW,新增 2 条。$/);
      assert.equal(calls.filter((c) => c.name === 'save_asset').length, 1);
    } else {
      assert.match(msg.textContent, /^读到 0 对 en-US → zh-TW。此文件较大/);
      assert.equal(calls.filter((c) => c.name === 'save_asset').length, 0);
    }
  }
  bridge.invoke = invoke;
  globalThis.confirm = () => true;
  for (const k of ['load_settings', 'plugin:dialog|open', 'tmx_file_size', 'save_asset', 'load_asset']) delete bridge.now[k];
  bridge.now.list_termbases = [];
});

// The walk saved a row without a target ("已保存 3 条术语。") beside a count of 4 that held a blank row.
test('a termbase with a row that has only one side is not saved, and names the rows; a save counts what it saved, the blank rows gone', async () => {
  assert.equal(halfTermsProblem([{ source: '螺栓', target: 'bolt' }, { source: ' ', target: '' }]), '');
  assert.equal(halfTermsProblem(Array.from({ length: 7 }, (_, i) => ({ source: `词${i}`, target: ' ' }))),
    '术语库未保存:第 1 条“词0”没有译文;第 2 条“词1”没有译文;第 3 条“词2”没有译文;第 4 条“词3”没有译文;第 5 条“词4”没有译文;另有 2 条。请补上,或删除这些行后再保存(原文和译文都为空的行保存时略去)。');
  Object.assign(bridge.now, {
    load_settings: '{}', save_asset: null,
    list_termbases: [{ id: 'half', name: '半', count: 4, sourceLang: 'zh-CN', targetLang: 'en-US' }],
    load_asset: { name: '半', sourceLang: 'zh-CN', targetLang: 'en-US', terms: [
      { source: '螺栓', target: 'bolt' }, { source: '垫圈', target: '' }, { source: '', target: '' }, { source: '', target: 'nut' }] },
  });
  tab('libs').fire('click');
  for (let i = 0; i < 20 && !pages.libs.all((e) => e.dataset.lib === 'half').length; i++) await settle();
  pages.libs.all((e) => e.dataset.lib === 'half')[0].byText('BUTTON', '编辑')[0].fire('click');
  let editor;
  for (let i = 0; i < 20 && !editor; i++) { await settle(); editor = pages.libs.querySelector('.lib-editor'); if (editor && !editor.querySelector('tr')) editor = null; }
  const count = () => editor.all((e) => e.tagName === 'P' && /条术语$/.test(e.textContent))[0].textContent;
  const said = () => editor.msg.textContent;
  const saves = () => bridge.calls.filter((c) => c.name === 'save_asset');
  const save = async () => {
    editor.byText('BUTTON', '保存术语库')[0].fire('click');
    for (let i = 0; i < 10; i++) await settle();
  };
  const before = saves().length;
  await save();
  assert.equal(said(), '术语库未保存:第 2 条“垫圈”没有译文;第 4 条(译文“nut”)没有原文。请补上,或删除这些行后再保存(原文和译文都为空的行保存时略去)。');
  assert.equal(saves().length, before, 'saved');
  // Filled in and deleted: the save keeps the two terms, and the editor and its count follow.
  const target = editor.querySelector('tr[data-row="1"]').querySelector('input[data-field="target"]');
  target.value = 'washer';
  target.fire('change');
  editor.querySelector('tr[data-row="3"]').byText('BUTTON', '删除')[0].fire('click');
  assert.equal(count(), '半:3 条术语');
  await save();
  assert.equal(saves().length, before + 1);
  assert.deepEqual(saves().at(-1).args.asset.terms.map((t) => `${t.source}=${t.target}`), ['螺栓=bolt', '垫圈=washer']);
  assert.equal(said(), '已保存 2 条术语。');
  assert.equal(count(), '半:2 条术语');
  assert.equal(editor.querySelectorAll('tbody tr').length, 2);
  for (const k of ['load_settings', 'save_asset', 'load_asset']) delete bridge.now[k];
  bridge.now.list_termbases = [];
});

test('the run log\'s rows left from before a clear say that their record is gone and export nothing; the export is offered as .json and a refused place is said in plain words', async () => {
  const entry = { id: 'e1', runId: 'r1', kind: 'mechanical', label: '检查', ts: 1700000000000, durationMs: 12, ok: true, error: null, type: 'mechanical', searchText: '' };
  Object.assign(bridge.now, { run_log_stats: { bytes: 10, count: 1, writeFailures: 0 }, get_run_logs: [entry] });
  tab('logs').fire('click');
  for (let i = 0; i < 20 && !pages.logs.querySelector('tbody tr'); i++) await settle();
  const card = pages.logs.querySelector('.card');
  const row = card.querySelector('tbody tr');
  const click = async (where, label) => {
    const from = bridge.calls.length;
    where.byText('BUTTON', label)[0].fire('click');
    for (let i = 0; i < 10; i++) await settle();
    return bridge.calls.slice(from);
  };
  // The log was cleared meanwhile: the record is asked for and is not there.
  Object.assign(bridge.now, { get_run_log_detail: null, export_run_logs: '[]', 'plugin:dialog|save': '/d/out.json', write_text_file: null });
  await click(row, '详情');
  assert.match(card.msg.textContent, /^这条记录已不在运行日志中\(日志可能已被清空\),无法查看。/);
  assert.ok(!card.querySelector('pre.detail').textContent.includes('null'), 'the detail shows null');
  let calls = await click(row, '导出');
  assert.deepEqual(calls.map((c) => c.name), ['export_run_logs']);
  assert.equal(calls[0].args.runId, 'r1');
  assert.match(card.msg.textContent, /^这条记录已不在运行日志中\(日志可能已被清空\),未导出。/);
  calls = await click(card, '导出(脱敏)…');
  assert.deepEqual(calls.map((c) => c.name), ['export_run_logs']);
  assert.equal(card.msg.textContent, '运行日志中没有记录,未导出。');

  // A log with entries: saved where the translator chose, as the JSON array it is.
  bridge.now.export_run_logs = '[\n  {\n    "id": "e1"\n  }\n]';
  calls = await click(card, '导出(脱敏)…');
  const dialog = calls.find((c) => c.name === 'plugin:dialog|save').args;
  assert.deepEqual([dialog.defaultPath, dialog.filters.flatMap((f) => f.extensions)], ['run-logs.json', ['json']]);
  assert.deepEqual(calls.find((c) => c.name === 'write_text_file').args, { path: '/d/out.json', content: bridge.now.export_run_logs });
  assert.equal(card.msg.textContent, '已导出到 /d/out.json');
  // Into the program's data folder: the words of a save, as the assistant's saves say it.
  delete bridge.now.write_text_file;
  card.byText('BUTTON', '导出(脱敏)…')[0].fire('click');
  for (let i = 0; i < 10 && !bridge.held.some((h) => h.name === 'write_text_file'); i++) await settle();
  bridge.take('write_text_file').reject('HOST_PATH_IN_LINVO_TREE: 路径落在灵沃自己管的目录内(术语库/规则库/提示词库、账本、技能策略面只能经灵沃 UI 审批写入,不走文件读写)');
  for (let i = 0; i < 5; i++) await settle();
  assert.equal(card.msg.firstChild.textContent, '不能保存到灵沃自己的数据文件夹里(术语库、规则库等只能经灵沃的页面修改),请换一个位置。');
  for (const k of ['run_log_stats', 'get_run_logs', 'get_run_log_detail', 'export_run_logs', 'plugin:dialog|save']) delete bridge.now[k];
});

// The walk deleted a source's pairs, then rebuilt: "已去掉 … 49 条关联…" stood under "已重建:写入 51 条。".
test('the memory page says its last step only: a rebuild\'s word takes the place of the deletion\'s before it', async () => {
  Object.assign(bridge.now, {
    tm_source_files: [{ sourceFile: '/d/claims.sdlxliff', count: 3 }], tm_list_pairs: { total: 0, items: [] }, tm_delete_by_source: 49,
    tm_rebuild_preview: { token: 't', readableFiles: 1, missing: [], candidatePairs: 51, filteredSegs: 0, estimatedAfterDedup: 51 },
    tm_rebuild_confirm: { written: 51, skippedFiles: [], filteredSegs: 0 },
  });
  const overview = bridge.now.tm_overview;
  bridge.now.tm_overview = { ...overview, pairCount: 51 };
  tab('memory').fire('click');
  await settle();
  pages.memory.byText('BUTTON', '查看')[0].fire('click');
  let del;
  for (let i = 0; i < 20 && !del; i++) { await settle(); del = pages.memory.byText('BUTTON', '删除此来源的条目')[0]; }
  del.fire('click');
  const shown = () => pages.memory.querySelectorAll('.card').map((c) => c.msg).filter((m) => m && !m.hidden && m.textContent).map((m) => m.textContent);
  for (let i = 0; i < 20 && !shown().some((t) => t.startsWith('已去掉')); i++) await settle();
  assert.deepEqual(shown().map((t) => t.slice(0, 3)), ['已去掉']);
  let rebuild;
  for (let i = 0; i < 20 && !rebuild; i++) { await settle(); rebuild = pages.memory.byText('BUTTON', '重建…')[0]; }
  rebuild.fire('click');
  for (let i = 0; i < 30 && !shown().some((t) => t.startsWith('已重建')); i++) await settle();
  assert.deepEqual(shown(), ['已重建:写入 51 条。']);
  bridge.now.tm_overview = overview;
  bridge.now.tm_source_files = [];
  for (const k of ['tm_list_pairs', 'tm_delete_by_source', 'tm_rebuild_preview', 'tm_rebuild_confirm']) delete bridge.now[k];
});
test('the engine form reads its numbers as typed: white space around them goes, anything else that is no whole number in range is refused by name', async () => {
  const { engineCounts } = await import('../../frontend/pages.js');
  const cases = [
    [['', ''], { tokens: 4096, size: 10 }],
    [[' 2048 ', '   7  '], { tokens: 2048, size: 7 }],
    [['4096', 'abc'], /^未保存:“每批句段”须为不小于 1 的整数,所填的“abc”不是。$/],
    [['4096', '0'], /“每批句段”.*“0”不是/],
    [['4096', '2.5'], /“每批句段”.*“2.5”不是/],
    [['4294967296', '10'], /^未保存:“最大输出”须为 1 到 4294967295 之间的整数,所填的“4294967296”不是。$/],
    [['-1', 'x'], /“最大输出”.*“-1”不是;“每批句段”.*“x”不是。$/],
    [['0x10', '1e2'], /“0x10”.*“1e2”/],
  ];
  for (const [[tokens, batch], want] of cases) {
    const got = engineCounts(tokens, batch);
    if (want instanceof RegExp) assert.match(got.refusal, want, `${tokens} / ${batch}`);
    else assert.deepEqual(got, want, `${tokens} / ${batch}`);
  }
});

test('deleting a prompt library the open document chose for itself warns of it first, and a job names the library it lost', async () => {
  // Asked only "删除提示词库“库D”?", the translator learned of the document's choice from the next
  // translation, which named the library by its id alone.
  bridge.now.list_promptlibs = [{ id: 'pl-d', name: '库D', description: '', revision: 1 }, { id: 'pl-e', name: '库E', description: '', revision: 1 }];
  bridge.now.delete_promptlib = null;
  workbench.open('/d/claims.sdlxliff', { segments: [], sourceLanguage: 'en-US', targetLanguage: 'zh-CN' });
  workbench.setTermSettings({ promptTemplateId: 'pl-d' });
  const asked = [];
  globalThis.confirm = (q) => { asked.push(q); return false; };
  try {
    tab('libs').fire('click');
    let rows = [];
    for (let i = 0; i < 20 && rows.length < 2; i++) { await settle(); rows = pages.libs.querySelectorAll('tr[data-promptlib]'); }
    const del = (id) => rows.find((r) => r.dataset.promptlib === id).byText('BUTTON', '删除')[0];
    del('pl-e').fire('click');
    del('pl-d').fire('click');
    await settle();
    assert.deepEqual(asked[0], '删除提示词库“库E”?');
    assert.match(asked[1], /^删除提示词库“库D”\?\n当前文件 claims\.sdlxliff 在“本文件设置”中选用了这个提示词库:删除后,它的翻译、审校和提示词预览将无法进行/);
    assert.equal(bridge.calls.filter((c) => c.name === 'delete_promptlib').length, 0, 'nothing deleted when the translator says no');
    // Once gone from the lists, the library is still named by the name they gave.
    assert.equal(workbench.promptlibLabel('pl-d'), '“库D”');
    assert.equal(workbench.promptlibLabel('pl-unknown'), 'pl-unknown');
  } finally {
    globalThis.confirm = () => true;
    workbench.setTermSettings(null);
    bridge.now.list_promptlibs = [];
    delete bridge.now.delete_promptlib;
  }
});

test('a key a request header cannot carry is refused on the page in words; a key in the bound is kept as trimmed', async () => {
  // Saved as pasted, such a key failed only at the next request: raw UTF-8 in a header, or a
  // header the service refused as too large (431).
  const { ownKeyProblem, OWN_KEY_MAX_CHARS } = await import('../../frontend/pages.js');
  const cases = [
    ['sk-ant-api03-AbC_d-1234', ''],
    ['x'.repeat(OWN_KEY_MAX_CHARS), ''],
    ['sk-密钥中文', /中文或全角字符/],
    ['ｓｋ－ａｂｃ', /中文或全角字符/],
    ['sk-ab\u200bcd', /英文字母、数字和常用符号以外的字符/],
    ['sk-ab cd', /中间有空格/],
    ['sk-ab\tcd', /中间有空格/],
    ['sk-ab\u3000cd', /中间有空格/],
    ['sk-ab\ncd', /换行/],
    ['sk-ab\r\ncd', /换行/],
    ['x'.repeat(200000), /密钥过长\(200000 个字符,最多 1024 个\)/],
  ];
  for (const [key, want] of cases) {
    if (want === '') assert.equal(ownKeyProblem(key), '', JSON.stringify(key.slice(0, 40)));
    else assert.match(ownKeyProblem(key), want, JSON.stringify(key.slice(0, 40)));
  }
});

test('on a channel without own-key engines the key card takes in no key, says why as the engine choice does, and still removes a stored one', async () => {
  // A fresh instance of the page's module, as the channel is read once per session.
  bridge.now.release_channel = 'cloud-only-beta';
  bridge.now.load_settings = '{}';
  bridge.now.byok_status = { configured: true, source: 'keyring', suffix: 'abcd' };
  bridge.now.byok_set = null;
  const engines = Object.assign(new Item('section'), { id: 'page-engines' });
  const engTab = Object.assign(new Item('button'), { dataset: { page: 'engines' } });
  const doc = globalThis.document;
  globalThis.document = { ...doc,
    querySelectorAll: (sel) => (sel === '#tabs button' ? [engTab] : sel === '.page' ? [engines] : []),
    querySelector: (sel) => (sel === '#page-engines' ? engines : null) };
  try {
    const fresh = await import('../../frontend/pages.js?channel=cloud-only-beta');
    fresh.setupPages({ workbench });
    engTab.fire('click');
    let cards = [];
    for (let i = 0; i < 40 && !engines.querySelectorAll('div[data-provider]').length; i++) await settle();
    cards = engines.querySelectorAll('div[data-provider]');
    assert.equal(cards.length, 2);
    const engineOption = engines.all((e) => e.tagName === 'OPTION' && e.attrs.value === 'api')[0];
    const why = /不可用:本版本仅支持灵沃托管模型/;
    assert.match(engineOption.textContent, why);
    const gate = engines.all((e) => e.attrs.id === 'key-gate')[0];
    assert.match(gate.textContent, /^当前渠道\(.*\)不可用自有密钥:本版本仅支持灵沃托管模型。已保存的密钥仍可删除。$/);
    const deepseek = cards.find((c) => c.dataset.provider === 'deepseek');
    const input = deepseek.all((e) => e.tagName === 'INPUT')[0];
    assert.equal(input.attrs.disabled, '');
    const save = deepseek.byText('BUTTON', '保存密钥')[0];
    assert.equal(save.disabled, true);
    assert.match(save.title, why);
    // A click that reaches the button anyway stores nothing.
    input.value = 'sk-chan-test-1234';
    save.fire('click');
    await settle();
    assert.equal(bridge.calls.filter((c) => c.name === 'byok_set').length, 0);
    // The stored key can still go.
    const remove = deepseek.byText('BUTTON', '删除密钥')[0];
    assert.equal(remove.hidden, false);
    remove.fire('click');
    for (let i = 0; i < 20 && !bridge.calls.some((c) => c.name === 'byok_set'); i++) await settle();
    assert.deepEqual(bridge.calls.filter((c) => c.name === 'byok_set').map((c) => c.args), [{ provider: 'deepseek', key: '' }]);
  } finally {
    globalThis.document = doc;
    bridge.now.release_channel = 'dev';
    for (const name of ['load_settings', 'byok_status', 'byok_set']) delete bridge.now[name];
  }
});

// A fresh instance of the page's module (its settings read anew from `stored`), drawing into pages
// of its own: {page, pages, tab(name)}; `done()` puts the shared document back.
async function freshPages(instance, stored, names) {
  bridge.now.load_settings = stored;
  const own = Object.fromEntries(names.map((name) => [name, Object.assign(new Item('section'), { id: 'page-' + name })]));
  const ownTabs = names.map((name) => Object.assign(new Item('button'), { dataset: { page: name } }));
  const doc = globalThis.document;
  globalThis.document = { ...doc,
    querySelectorAll: (sel) => (sel === '#tabs button' ? ownTabs : sel === '.page' ? Object.values(own) : []),
    querySelector: (sel) => Object.values(own).find((p) => '#' + p.id === sel) || null };
  const page = await import(`../../frontend/pages.js?${instance}`);
  page.setupPages({ workbench });
  return {
    page, pages: own, tab: (name) => ownTabs.find((t) => t.dataset.page === name),
    done: () => { globalThis.document = doc; delete bridge.now.load_settings; },
  };
}

const drawnOnce = async (section) => {
  for (let i = 0; i < 60 && !section.dataset.drawn; i++) await settle();
  return section.dataset.drawn;
};

test('a save that was refused changes nothing: the page\'s copy of the settings, changed in place by its caller, is what the file holds again', async () => {
  // The stored settings cannot be used: the engine chosen on the engines page stayed chosen for
  // the session (the work page stopped asking for one), though the translator was told it was not
  // saved.
  const garbage = await freshPages('refused=garbage', '{"ui": {"engine": {"kind": "cloud"}},, garbage', ['engines']);
  try {
    const from = bridge.calls.length;
    garbage.tab('engines').fire('click');
    assert.equal(await drawnOnce(garbage.pages.engines), 'true');
    const byId = (id) => garbage.pages.engines.all((e) => e.attrs.id === id || e.id === id)[0];
    // Drawn, before any change: the settings are not used, and no change is said refused yet.
    assert.equal(byId('engine-msg').firstChild.textContent, garbage.page.SETTINGS_UNREADABLE_AT_START);
    byId('engine-kind').value = 'cloud';
    byId('engine-save').fire('click');
    for (let i = 0; i < 20 && !byId('engine-msg').textContent.includes('未保存'); i++) await settle();
    assert.equal(byId('engine-msg').firstChild.textContent, garbage.page.SETTINGS_UNREADABLE);
    const s = await garbage.page.settings();
    assert.equal(garbage.page.engineDescriptor(s), null, 'no engine chosen for the session');
    assert.doesNotMatch(JSON.stringify(s), /cloud/, 'nothing of the change is kept');
    assert.equal(bridge.calls.slice(from).filter((c) => c.name === 'save_settings').length, 0);
  } finally {
    garbage.done();
  }

  // A write that failed: the copy is the one last written, and the objects the page holds stay
  // the ones it holds.
  const page = await import('../../frontend/pages.js?refused=write');
  bridge.now.load_settings = '{"ui": {"batchSize": 7, "rulelibs": ["rl-a"]}, "state": {"petAgentEnabled": true}}';
  const s = await page.settings();
  delete bridge.now.load_settings;
  const u = s.ui;
  const invoke = bridge.invoke;
  let failing = true;
  bridge.invoke = async function (name, args, options) {
    if (name === 'save_settings' && failing) throw 'IO_ERROR: No space left on device';
    if (name === 'save_settings') return null;
    return invoke.call(this, name, args, options);
  };
  try {
    const cases = [
      ['refused', true, (x) => { x.batchSize = 9; x.engine = { kind: 'cloud' }; x.rulelibs.push('rl-b'); }, { batchSize: 7, rulelibs: ['rl-a'] }],
      ['written', false, (x) => { x.batchSize = 8; }, { batchSize: 8, rulelibs: ['rl-a'] }],
      ['refused after one written', true, (x) => { x.batchSize = 3; delete x.rulelibs; }, { batchSize: 8, rulelibs: ['rl-a'] }],
    ];
    for (const [name, fails, change, want] of cases) {
      failing = fails;
      change(u);
      const where = new Item('p');
      assert.equal(await page.saveSettings(await page.settings(), where), !fails, name);
      const now = await page.settings();
      assert.equal(now, s, `${name}: the same copy`);
      assert.equal(now.ui, u, `${name}: the same choices`);
      assert.deepEqual(now, { ui: want, state: { petAgentEnabled: true } }, name);
    }
    // A caller that hands in a copy of its own (the agent switch) leaves the page's copy as it was.
    failing = true;
    assert.equal(await page.saveSettings({ ...s, state: { petAgentEnabled: false } }, null), false);
    assert.equal(await page.settings(), s);
    assert.deepEqual(s.state, { petAgentEnabled: true });
  } finally {
    bridge.invoke = invoke;
  }
});

test('settings that cannot be used are said at start; usable ones say nothing there', async () => {
  for (const [n, [stored, said]] of [['{"ui": 7,, x', true], ['[1]', true], ['{"ui": {}}', false], ['', false]].entries()) {
    bridge.now.load_settings = stored;
    const page = await import(`../../frontend/pages.js?start=${n}`);
    const where = Object.assign(new Item('p'), { hidden: true });
    await page.warmChosenAgent(where);
    delete bridge.now.load_settings;
    assert.equal(where.hidden, !said, stored);
    if (said) assert.equal(where.firstChild.textContent, page.SETTINGS_UNREADABLE_AT_START, stored);
  }
});

test('a choice of the wrong type in the settings is read as absent, and every page draws', async () => {
  const { readableSettings } = await import('../../frontend/pages.js');
  const cases = [
    ['lists of ids', { ui: { termbases: ['tb-1'], rulelibs: [], recentDocuments: ['/d/a.sdlxliff'] } }, { ui: { termbases: ['tb-1'], rulelibs: [], recentDocuments: ['/d/a.sdlxliff'] } }],
    ['an id where a list belongs', { ui: { termbases: 'tb-x', rulelibs: { a: 1 }, recentDocuments: [1, 2] } }, { ui: {} }],
    ['texts, numbers and flags', { ui: { translateInstructions: 42, reviewInstructions: '审', rulesText: null, batchSize: 'abc', styleEnabled: 'no', promptlib: ['x'], updateDismissed: 3 } },
      { ui: { reviewInstructions: '审' } }],
    ['an engine that is no record', { ui: { engine: 'cloud' } }, { ui: {} }],
    ['an engine\'s fields', { ui: { engine: { kind: 'acp', command: 'agent', args: 7, maxTokens: '9', model: 'm' } } }, { ui: { engine: { kind: 'acp', command: 'agent', model: 'm' } } }],
    ['choices that are no record', { ui: ['x'], state: { petAgentEnabled: true } }, { state: { petAgentEnabled: true } }],
    ['what the page does not know stays', { ui: { later: { x: 1 } }, other: 'y' }, { ui: { later: { x: 1 } }, other: 'y' }],
  ];
  for (const [name, stored, want] of cases) assert.deepEqual(readableSettings(structuredClone(stored)), want, name);

  // The libraries page stayed "failed", with no word: "(u[key] || []).includes is not a function".
  const stored = JSON.stringify({ ui: { rulelibs: { a: 1 }, termbases: 'tb-x', engine: 'cloud', translateInstructions: 42 } });
  bridge.now.list_rulelibs = [{ id: 'rl-1', name: '规则', description: '', count: 0, revision: 1 }];
  bridge.now.list_termbases = [{ id: 'tb-1', name: '术语', count: 0 }];
  bridge.now.load_asset = { name: '术语', sourceLang: '', targetLang: '', terms: [] };
  const fresh = await freshPages('wrong-types', stored, ['libs', 'engines']);
  try {
    for (const name of ['libs', 'engines']) {
      fresh.tab(name).fire('click');
      assert.equal(await drawnOnce(fresh.pages[name]), 'true', name);
    }
    const from = bridge.calls.length;
    const assets = await fresh.page.selectedAssets();
    assert.deepEqual(bridge.calls.slice(from).map((c) => c.name), [], 'no library is read for letters of a text');
    assert.deepEqual([assets.terms, assets.unread], [[], []]);
  } finally {
    fresh.done();
    bridge.now.list_rulelibs = [];
    bridge.now.list_termbases = [];
    delete bridge.now.load_asset;
  }
});

test('the choices are there in the settings however they were stored, so that a change made through them is the one saved', async () => {
  // A page that takes the choices as `s.ui || {}` changed an object no save wrote.
  bridge.now.save_settings = null;
  for (const [n, stored] of ['', '{"state": {"petAgentEnabled": true}}', '{"ui": 7}', '{"ui": ["x"]}'].entries()) {
    bridge.now.load_settings = stored;
    const page = await import(`../../frontend/pages.js?choices=${n}`);
    const u = (await page.settings()).ui || {};
    u.termbases = ['tb-1'];
    const from = bridge.calls.length;
    assert.equal(await page.saveSettings(await page.settings(), null), true, stored);
    const written = bridge.calls.slice(from).find((c) => c.name === 'save_settings');
    assert.deepEqual(JSON.parse(written.args.json).ui, { termbases: ['tb-1'] }, stored);
  }
  delete bridge.now.load_settings;
  delete bridge.now.save_settings;
});

test('a double click on saving the current texts as a prompt library makes one library', async () => {
  bridge.now.load_settings = '{}';
  bridge.now.save_settings = null;
  const asked = [];
  globalThis.prompt = (q) => { asked.push(q); return '专利提示'; };
  try {
    tab('libs').fire('click');
    let save = null;
    for (let i = 0; i < 40 && !save; i++) { await settle(); save = pages.libs.byText('BUTTON', '把现有要求存为提示词库…')[0]; }
    const from = bridge.calls.length;
    save.fire('click');
    save.fire('click');
    await settle();
    assert.equal(bridge.calls.slice(from).filter((c) => c.name === 'save_promptlib').length, 1);
    assert.equal(asked.length, 1, 'the name is asked once');
    bridge.take('save_promptlib').resolve(1);
    for (let i = 0; i < 10; i++) await settle();
    // Once the first has ended, the button (of the page drawn again) works again.
    save = pages.libs.byText('BUTTON', '把现有要求存为提示词库…')[0];
    save.fire('click');
    await settle();
    assert.equal(bridge.calls.slice(from).filter((c) => c.name === 'save_promptlib').length, 2);
    bridge.take('save_promptlib').resolve(1);
    for (let i = 0; i < 10; i++) await settle();
  } finally {
    delete globalThis.prompt;
    delete bridge.now.load_settings;
    delete bridge.now.save_settings;
  }
});

test('a library asked for without a name is not made, and the card says why', async () => {
  bridge.now.load_settings = '{}';
  try {
    tab('libs').fire('click');
    for (let i = 0; i < 40 && pages.libs.querySelectorAll('div.create').length < 2; i++) await settle();
    const cards = pages.libs.querySelectorAll('div.card');
    for (const [title, what] of [['术语库', '术语库'], ['规则库', '规则库']]) {
      const c = cards.find((x) => x.firstChild.textContent === title);
      const form = c.querySelector('div.create');
      form.querySelector('input.create-name').value = '  ';
      const from = bridge.calls.length;
      form.querySelector('button.create-button').fire('click');
      await settle();
      assert.deepEqual(bridge.calls.slice(from).map((x) => x.name), [], `${title}: nothing asked`);
      assert.equal(c.msg.hidden, false, title);
      assert.match(c.msg.textContent, new RegExp(`^未新建:${what}需要名称。`), title);
      assert.equal(form.querySelector('input.create-name').focused, true, `${title}: the name field is where to write`);
    }
  } finally {
    delete bridge.now.load_settings;
  }
});

test('a preset import that worked says what it imported, and that it replaced the one of its name', async () => {
  bridge.now.load_settings = '{}';
  const kept = { name: '专利', translateInstructions: '旧', reviewInstructions: '' };
  Object.assign(bridge.now, { list_presets: { presets: [kept], warnings: [] }, 'plugin:dialog|open': '/d/presets/专利 新.qzprompt', save_preset: null });
  const presetCard = () => pages.libs.querySelectorAll('div.card').find((x) => x.firstChild.textContent === '预设');
  try {
    const cases = [
      [{ name: '权利要求', translateInstructions: '译', reviewInstructions: '' }, /^已从 专利 新\.qzprompt 导入预设“权利要求”。/],
      [{ name: '专利', translateInstructions: '新', reviewInstructions: '' }, /^已从 专利 新\.qzprompt 导入预设“专利”,替换了原有的同名预设。/],
    ];
    for (const [preset, want] of cases) {
      bridge.now.read_preset_file = preset;
      tab('libs').fire('click');
      for (let i = 0; i < 40 && !(presetCard() && presetCard().byText('BUTTON', '导入预设文件…').length); i++) await settle();
      presetCard().byText('BUTTON', '导入预设文件…')[0].fire('click');
      for (let i = 0; i < 40 && !(presetCard() && presetCard().msg.textContent); i++) await settle();
      assert.equal(presetCard().msg.dataset.kind, 'ok', preset.name);
      assert.match(presetCard().msg.textContent, want, preset.name);
    }
  } finally {
    bridge.now.list_presets = { presets: [] };
    for (const name of ['load_settings', 'plugin:dialog|open', 'save_preset', 'read_preset_file']) delete bridge.now[name];
  }
});

test('a key pasted with a line break (two keys, or a key and more) is refused at the paste, not saved joined', async () => {
  bridge.now.byok_status = { configured: false, source: 'none', suffix: null };
  const fresh = await freshPages('paste', '{}', ['engines']);
  try {
    fresh.tab('engines').fire('click');
    assert.equal(await drawnOnce(fresh.pages.engines), 'true');
    const card = fresh.pages.engines.querySelectorAll('div.form').find((f) => f.dataset.provider === 'deepseek');
    const input = card.all((e) => e.tagName === 'INPUT')[0];
    const msg = fresh.pages.engines.querySelectorAll('div.card').find((x) => x.firstChild.textContent === '自有密钥').msg;
    const cases = [
      ['sk-abc\nsk-def', /^未粘贴 DeepSeek 密钥:密钥中有换行。/],
      ['sk-abc\r\n', null],
      ['  sk-abc  ', null],
      ['sk-ab cd', /^未粘贴 DeepSeek 密钥:密钥中间有空格。/],
    ];
    for (const [pasted, want] of cases) {
      msg.hidden = true;
      let refused = false;
      for (const fn of input.handlers.paste || []) fn({ clipboardData: { getData: (kind) => (kind === 'text' ? pasted : '') }, preventDefault: () => { refused = true; } });
      assert.equal(refused, !!want, JSON.stringify(pasted));
      if (want) assert.match(msg.textContent, want, JSON.stringify(pasted));
      else assert.equal(msg.hidden, true, JSON.stringify(pasted));
    }
  } finally {
    fresh.done();
    delete bridge.now.byok_status;
  }
});

test('a glossary import refuses a second translation of a source the termbase holds, and its last word is seen on coming back to the page', async () => {
  const f = await freshPages('sheet-import', JSON.stringify({ ui: { engine: { kind: 'acp', command: 'agent' } } }), ['work', 'libs']);
  const term = (source, target) => ({ source, target, forms: [source], targetForms: [], note: '', enforce: false, scope: '', sourceIsRegex: false });
  const listedBefore = bridge.now.list_termbases;
  Object.assign(bridge.now, {
    'plugin:dialog|open': '/d/gloss.csv', list_sheets: ['gloss'], read_sheet_text: { text: '源,目标\n外壳,enclosure\n衬底,substrate\n', rows: 3 },
    save_asset: null, list_termbases: [{ id: 'tb', name: '走查术语', count: 1, sourceLang: 'zh-CN', targetLang: 'en-US' }],
    load_asset: { name: '走查术语', sourceLang: 'zh-CN', targetLang: 'en-US', terms: [term('外壳', 'housing')] },
  });
  const answer = { asset: { terms: [term('外壳 ', 'enclosure'), term('衬底', 'substrate'), term('外壳', 'housing')] },
    report: { chunks: 1, failedChunks: 0, dropped: 0, conflicts: [] } };
  const libsDrawn = async () => {
    f.tab('libs').fire('click');
    for (let i = 0; i < 40 && !f.pages.libs.all((e) => e.dataset.lib === 'tb').length; i++) await settle();
  };
  const editor = async () => {
    await libsDrawn();
    f.pages.libs.all((e) => e.dataset.lib === 'tb')[0].byText('BUTTON', '编辑')[0].fire('click');
    let c;
    for (let i = 0; i < 20 && !c; i++) { await settle(); c = f.pages.libs.all((e) => e.attrs.id === 'import-sheet').length && f.pages.libs.querySelector('.lib-editor'); }
    assert.ok(c, 'the editor is drawn');
    return c;
  };
  const saved = (from) => bridge.calls.slice(from).filter((c) => c.name === 'save_asset').map((c) => c.args.asset.terms.map((t) => `${t.source}=${t.target}`));
  try {
    // In the editor: the other translation is refused and named, as one within an answer is.
    let c = await editor();
    let from = bridge.calls.length;
    c.all((e) => e.attrs.id === 'import-sheet')[0].fire('click');
    for (let i = 0; i < 40 && !bridge.held.some((h) => h.name === 'parse_asset'); i++) await settle();
    bridge.take('parse_asset').resolve(structuredClone(answer));
    const msg = c.all((e) => e.attrs.id === 'import-msg')[0];
    for (let i = 0; i < 40 && /^正在|^$/.test(msg.textContent); i++) await settle();
    assert.match(msg.textContent, /^从 gloss\.csv 导入 1 条新术语\(读到 3 行\)。1 条的原文已有另一译文,未导入。/);
    assert.ok(msg.textContent.includes('外壳 : housing vs enclosure'), msg.textContent);
    assert.deepEqual(saved(from), [['外壳=housing', '衬底=substrate']]);

    // The translator goes to another page while the model answers, and comes back before or
    // after the answer: the import's last word is in the termbase card drawn on the way back.
    for (const answered of ['while away', 'after coming back']) {
      bridge.now.load_asset.terms = [term('外壳', 'housing')];
      c = await editor();
      from = bridge.calls.length;
      c.all((e) => e.attrs.id === 'import-sheet')[0].fire('click');
      for (let i = 0; i < 40 && !bridge.held.some((h) => h.name === 'parse_asset'); i++) await settle();
      f.tab('work').fire('click');
      await settle();
      if (answered === 'while away') bridge.take('parse_asset').resolve(structuredClone(answer));
      for (let i = 0; i < 10; i++) await settle();
      await libsDrawn();
      if (answered !== 'while away') bridge.take('parse_asset').resolve(structuredClone(answer));
      for (let i = 0; i < 20; i++) await settle();
      assert.equal(f.pages.libs.querySelector('.lib-editor'), null, answered);
      const shown = f.pages.libs.children[0].msg;
      assert.equal(shown.hidden, false, answered);
      assert.match(shown.textContent, /^术语库“走查术语”:从 gloss\.csv 导入 1 条新术语/, answered);
      assert.deepEqual(saved(from), [['外壳=housing', '衬底=substrate']], answered);
    }
  } finally {
    for (const k of ['plugin:dialog|open', 'list_sheets', 'read_sheet_text', 'save_asset', 'load_asset']) delete bridge.now[k];
    bridge.now.list_termbases = listedBefore;
    f.done();
  }
});

test('a glossary import whose every batch failed says why from the model calls it made, not "check the key or the network"', async () => {
  const f = await freshPages('sheet-import-failed', JSON.stringify({ ui: { engine: { kind: 'acp', command: 'agent' } } }), ['libs']);
  const listedBefore = bridge.now.list_termbases;
  Object.assign(bridge.now, {
    'plugin:dialog|open': '/d/gloss.csv', list_sheets: ['gloss'], read_sheet_text: { text: '外壳 指的是 housing\n', rows: 1 },
    save_asset: null, list_termbases: [{ id: 'tb', name: '走查术语', count: 0, sourceLang: 'zh-CN', targetLang: 'en-US' }],
    load_asset: { name: '走查术语', sourceLang: 'zh-CN', targetLang: 'en-US', terms: [] },
  });
  const ALL_FAILED = '导入失败:所有块都未成功(检查 API Key / 网络 / 文件内容)';
  const call = (ok, error = null) => ({ id: 'x', runId: 'assetImport-1', kind: 'assetImport', label: '资产导入', ts: Date.now(), durationMs: 5, ok, error });
  const cases = [
    // [the run log's entries, newest first; what the translator is told]
    [[call(true)], /^导入失败:模型回答了全部 1 批,但回答都无法读取\(不是所要求的 JSON 格式\)/],
    [[call(true), call(false, 'request: Could not resolve host: api.example')], /^导入失败:1 \/ 2 批的模型调用失败:找不到模型服务的地址.*另有 1 批模型回答了,但回答无法读取。$/],
    // Calls of another time say nothing of this import: the usual words.
    [[{ ...call(true), ts: Date.now() - 3600e3 }], new RegExp('^' + ALL_FAILED.replace(/[()]/g, '\\$&'))],
  ];
  try {
    f.tab('libs').fire('click');
    for (let i = 0; i < 40 && !f.pages.libs.all((e) => e.dataset.lib === 'tb').length; i++) await settle();
    f.pages.libs.all((e) => e.dataset.lib === 'tb')[0].byText('BUTTON', '编辑')[0].fire('click');
    let c;
    for (let i = 0; i < 20 && !c; i++) { await settle(); c = f.pages.libs.all((e) => e.attrs.id === 'import-sheet').length && f.pages.libs.querySelector('.lib-editor'); }
    for (const [logs, words] of cases) {
      bridge.now.get_run_logs = logs;
      c.all((e) => e.attrs.id === 'import-sheet')[0].fire('click');
      for (let i = 0; i < 40 && !bridge.held.some((h) => h.name === 'parse_asset'); i++) await settle();
      bridge.take('parse_asset').reject(ALL_FAILED);
      const msg = c.all((e) => e.attrs.id === 'import-msg')[0];
      for (let i = 0; i < 40 && /^正在|^$/.test(msg.textContent); i++) await settle();
      assert.match(msg.childNodes[0].textContent, words);
    }
  } finally {
    for (const k of ['plugin:dialog|open', 'list_sheets', 'read_sheet_text', 'save_asset', 'load_asset', 'get_run_logs']) delete bridge.now[k];
    bridge.now.list_termbases = listedBefore;
    f.done();
  }
});
