// The rule library and the check's edges walked by a translator, in the real window on the real
// files: the patterns she may not use refused in Chinese where she previews and where she saves,
// naming the rule, with the library left as it was; a pattern that passes but cannot be evaluated
// on a segment reported as an error of that rule on that segment; tags missing, doubled and
// moved in a target; and numbers written another way in a target, a fixed one's finding gone
// once the segment is checked again.
// Needs: LINVO_APP and LINVO_REALWORLD_DIR (the walks skip without them).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { makeHome, homeEnv, removeHome } from './home.mjs';
import { answerConfirms, chineseDocument, openDocument, retypeTarget, snapshot, startWindow, stopWindow } from './steps.mjs';

const app = process.env.LINVO_APP;
const realworld = process.env.LINVO_REALWORLD_DIR;
const manual = realworld && join(realworld, 'Configuring_Spelling_Checker.doc.sdlxliff');
const tracked = realworld && join(realworld, 'ChangeTracking_Trados_1.sdlxliff');
const missing = !app ? 'LINVO_APP is not set'
  : !manual || !existsSync(manual) || !existsSync(tracked) ? 'the real-world files are absent' : '';

let win = null;
let s = null;
let home = null;
const logs = [];

async function start() {
  if (!home) home = makeHome('linvo-rules-walk-');
  win = await startWindow(app, homeEnv(home, 'http://127.0.0.1:9'));
  s = win.s;
  await answerConfirms(s, true);
}

after(async () => {
  await stopWindow(win || {}, logs);
  removeHome(home);
});

// A copy of the real file `from` as `name` in the documents folder, after `edit`.
function copyOf(from, name, edit = (t) => t) {
  const path = join(home, 'docs', name);
  writeFileSync(path, edit(readFileSync(from, 'utf8')));
  return path;
}

async function librariesPage() {
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.getElementById('page-libs').dataset.drawn === 'true', { what: 'the libraries' });
}

// A new rule library made in its editor, chosen for the checks: its id.
async function newLibrary(name) {
  await librariesPage();
  await s.execute((n) => {
    const c = [...document.querySelectorAll('#page-libs .card')].find((x) => x.querySelector('h2').textContent === '规则库');
    c.querySelector('.create-name').value = n;
    c.querySelector('.create-button').click();
  }, name);
  await s.waitFor((n) => (document.querySelector('.lib-editor .rulelib-head')?.textContent || '').startsWith(n), { what: 'the new library\'s editor' }, name);
  const id = await s.execute(() => document.querySelector('.lib-editor').dataset.id);
  await s.execute((x) => { const b = document.querySelector(`#page-libs tr[data-rulelib="${x}"] input[type="checkbox"]`); if (!b.checked) b.click(); }, id);
  return id;
}

// Fills in `fields` of row `n` of the editor's table under `heading` ("禁用词" or "必含规则").
async function setRow(heading, n, fields) {
  await s.execute((h, i, f) => {
    const title = [...document.querySelectorAll('.lib-editor h3')].find((x) => x.textContent === h);
    const row = title.nextElementSibling.querySelector(`tr[data-row="${i}"]`);
    for (const [k, v] of Object.entries(f)) {
      const input = row.querySelector(`input[data-field="${k}"]`);
      if (input.type === 'checkbox') input.checked = v; else input.value = v;
      input.dispatchEvent(new Event('change'));
    }
  }, heading, n, fields);
}

// Adds a row to the table under `heading` and fills in `fields`: the row's number.
async function addRow(heading, fields) {
  const n = await s.execute((h) => {
    const box = [...document.querySelectorAll('.lib-editor h3')].find((x) => x.textContent === h).nextElementSibling;
    [...box.querySelectorAll('button')].find((b) => b.textContent === '添加一条').click();
    return [...box.querySelectorAll('tr[data-row]')].at(-1).dataset.row;
  }, heading);
  await setRow(heading, n, fields);
  return n;
}

// The row's preview, as the page words it.
async function preview(heading, n) {
  await s.execute((h, i) => {
    const title = [...document.querySelectorAll('.lib-editor h3')].find((x) => x.textContent === h);
    const row = title.nextElementSibling.querySelector(`tr[data-row="${i}"]`);
    row.querySelector('[data-preview]').hidden = true;
    [...row.querySelectorAll('button')].find((b) => b.textContent === '预览').click();
  }, heading, n);
  return s.waitFor((h, i) => {
    const title = [...document.querySelectorAll('.lib-editor h3')].find((x) => x.textContent === h);
    const m = title.nextElementSibling.querySelector(`tr[data-row="${i}"] [data-preview]`);
    return m && !m.hidden && m.firstChild.textContent;
  }, { what: 'the preview' }, heading, n);
}

async function saveLibrary() {
  await s.execute(() => {
    document.querySelector('.lib-editor > .msg').hidden = true;
    [...document.querySelectorAll('.lib-editor button')].find((b) => b.textContent === '保存规则库').click();
  });
  return s.waitFor(() => { const m = document.querySelector('.lib-editor > .msg'); return !m.hidden && m.firstChild.textContent; }, { what: 'the library saved or refused' });
}

// Checks the open document: the totals line and the report's items as the translator reads them.
async function check() {
  await s.click('#tabs button[data-page="work"]');
  await s.execute(() => { document.getElementById('report-msg').hidden = true; });
  await s.click('#check');
  await s.waitFor(() => { const m = document.getElementById('report-msg'); return !m.hidden && /通过/.test(m.textContent); }, { what: 'the check' });
  return readReport();
}

function readReport() {
  return s.execute(() => ({
    totals: document.getElementById('report-msg').textContent,
    items: [...document.querySelectorAll('#report .item')].map((i) => ({
      mid: i.dataset.mid, head: i.firstChild.textContent,
      kv: Object.fromEntries([...i.querySelectorAll('.kv')].map((kv) => [kv.firstChild.textContent.replace(/[:：]$/, ''), kv.lastChild.textContent])),
    })),
  }));
}

test('patterns the checks cannot use are refused in Chinese where they are previewed and saved, naming the rule; one that cannot be evaluated on a segment is an error of that rule there', { skip: missing || false }, async () => {
  await start();
  const doc = copyOf(manual, 'manual.sdlxliff');
  await openDocument(s, doc);
  const id = await newLibrary('E2E 正则');
  const before = (await s.invoke('load_rulelib', { id })).value.lib;
  const row = await addRow('禁用词', { term: 'x', isRegex: true });

  const refused = [
    ['(?<=le )menu', '不支持环视'],
    ['(\\w)\\1', '不支持反向引用'],
    ['a++', '不支持占有量词'],
    ['(?>Options)', '不支持原子组'],
    ['(\\((?R)?\\))', '不支持递归'],
    ['(*SKIP)Options', '不支持控制动词'],
    ['x(?<*x)Options', '不支持环视'],
    ['(Options', '正则表达式写法有误'],
  ];
  for (const [pattern, want] of refused) {
    await setRow('禁用词', row, { term: pattern });
    const said = await preview('禁用词', row);
    assert.ok(said.startsWith('正则无效:' + want), `${pattern}: ${said}`);
    assert.doesNotMatch(said, /REGEX_|look-around|verb|offset/, pattern);
    const saving = await saveLibrary();
    assert.ok(saving.startsWith(`规则库未保存:禁用词第 1 条“${pattern}”:${want}`), `${pattern}: ${saving}`);
    const stored = (await s.invoke('load_rulelib', { id })).value.lib;
    assert.deepEqual([stored.revision, stored.forbidden], [before.revision, before.forbidden], pattern);
  }
  // A required pattern's target side names that side; the literal forbidden term beside it is not
  // saved alone either.
  await setRow('禁用词', row, { term: 'Options', isRegex: false });
  const req = await addRow('必含规则', { label: '菜单', whenSource: 'menu', whenSourceIsRegex: false, requireTarget: '(?!x)menu', requireTargetIsRegex: true });
  assert.equal(req, '0');
  const saving = await saveLibrary();
  assert.match(saving, /^规则库未保存:必含规则第 1 条“菜单”的译文正则:不支持环视/);
  assert.deepEqual((await s.invoke('load_rulelib', { id })).value.lib.forbidden, before.forbidden);
  await snapshot(s, 'rules-01-pattern-refused');

  // A pattern the gate lets through, which cannot be evaluated on the targets that end in a stop:
  // the check does not pass, and says which rule and which segment went unchecked.
  await setRow('必含规则', req, { requireTarget: 'menu', requireTargetIsRegex: false });
  await setRow('禁用词', row, { term: '(\\w+\\s?)+$', isRegex: true });
  assert.match(await saveLibrary(), /^已保存/);
  // Its preview names the first segment the pattern could not be evaluated on.
  const previewed = await preview('禁用词', row);
  assert.match(previewed, /^正则无效:在句段 #\d+ 上匹配太复杂/, previewed);
  const seen = await check();
  assert.match(seen.totals, /未通过/);
  const limit = seen.items.filter((i) => /^#\d+ 禁用词 \/ 正则无效$/.test(i.head));
  assert.ok(limit.length > 0, JSON.stringify(seen.items.slice(0, 5)));
  assert.equal(/#(\d+)/.exec(previewed)[1], /^#(\d+)/.exec(limit[0].head)[1], 'the preview and the check name the same first segment');
  assert.equal(new Set(limit.map((i) => i.mid)).size, limit.length, 'one finding a segment');
  const targets = await s.execute(() => { const m = window.linvoWorkbench.model; return Object.fromEntries(m.segments.map((x) => [x.mid, m.plainTarget(x)])); });
  for (const f of limit) {
    assert.equal(f.kv['正则'], '(\\w+\\s?)+$');
    assert.ok(f.kv['原因'].startsWith('在本句上匹配太复杂(超出匹配次数限制),本句未按此规则检查。'), f.kv['原因']);
    // A segment the pattern cannot be evaluated on: its target does not end in a word.
    assert.match(targets[f.mid], /[^\p{L}\p{N}_\s]$/u, f.mid);
  }
  await s.execute((mid) => document.querySelector(`#report .item[data-mid="${mid}"]`).click(), limit[0].mid);
  await s.waitFor((mid) => { const w = window.linvoWorkbench; return w.model.segments[w.grid.selectedIndex()].mid === mid; }, { what: 'the unchecked segment selected' }, limit[0].mid);
  await snapshot(s, 'rules-02-pattern-limit');
  // Set aside for the walks after this one.
  await librariesPage();
  await s.execute((x) => { const b = document.querySelector(`#page-libs tr[data-rulelib="${x}"] input[type="checkbox"]`); if (b.checked) b.click(); }, id);
});

test('a target missing a tag, holding one twice or with its tags in another order: each difference named by its tag and counts', { skip: missing || false }, async () => {
  const doc = copyOf(manual, 'tags.sdlxliff', (t) => t
    // 3: the third tag left out.
    .replace('pour afficher la fenêtre des <g id="pt6">Options</g>.', 'pour afficher la fenêtre des Options.')
    // 4: the two tags in the other order, as French may put them.
    .replace('Dans la fenêtre des <g id="pt8">Options</g>, cliquez sur l\'onglet <g id="pt9">Vérification orthographique et grammaticale</g>.',
      'Dans l\'onglet <g id="pt9">Vérification orthographique et grammaticale</g> de la fenêtre des <g id="pt8">Options</g>, cliquez.')
    // 5: the tag twice.
    .replace('<g id="pt11">Orthographe</g>, sélectionnez', '<g id="pt11">Orthographe</g> (<g id="pt11">Orthographe</g>), sélectionnez'));
  await openDocument(s, doc);
  const seen = await check();
  const tags = seen.items.filter((i) => /标签/.test(i.head));
  assert.deepEqual(tags.map((i) => [i.mid, i.head.replace(/^#\d+ /, ''), i.kv['标签'], i.kv['原文中'], i.kv['译文中']]), [
    ['3', '标签 / 缺失', 'pt6(<g id="pt6">)', '1 个', '0 个'],
    ['5', '标签 / 多余', 'pt11(<g id="pt11">)', '1 个', '2 个'],
  ]);
  await snapshot(s, 'rules-03-tags');
});

test('numbers written another way in the target: separators and Chinese numerals pass, a changed unit or decimal is found on its segment, and a fixed one is gone at the next check', { skip: missing || false }, async () => {
  // The real file's numbers: one written as a Chinese numeral, one changed.
  const doc = copyOf(tracked, 'numbers.sdlxliff');
  await openDocument(s, doc);
  const mids = await s.execute(() => window.linvoWorkbench.model.segments.filter((x) => /#[12]\./.test(x.plain)).map((x) => x.mid));
  assert.deepEqual(mids, ['2', '3']);
  await retypeTarget(s, '2', 'PARAGRAPH #一.');
  await retypeTarget(s, '3', 'PARAGRAPH #3.');
  let seen = await check();
  let numbers = seen.items.filter((i) => /^#\d+ 数字/.test(i.head)).map((i) => [i.mid, i.kv['原文'], i.kv['应为']]);
  assert.deepEqual(numbers, [['3', '2', '2']]);
  // Fixed: the recheck that follows the edit takes the finding away.
  await retypeTarget(s, '3', 'PARAGRAPH #2.');
  await s.waitFor(() => ![...document.querySelectorAll('#report .item')].some((i) => i.dataset.mid === '3' && /数字/.test(i.firstChild.textContent)),
    { what: 'the fixed segment\'s finding gone' });
  seen = await check();
  assert.deepEqual(seen.items.filter((i) => /^#\d+ 数字/.test(i.head)), []);

  // A patent's numbers in Chinese, rendered in English.
  const zh = join(home, 'docs', 'numbers-zh.sdlxliff');
  chineseDocument(zh, [
    ['共有 2023 个单元。', 'There are 2,023 cells.'],
    ['设有二十五个孔。', 'It has 25 holes.'],
    ['长度为 5 mm。', 'The length is 5 cm.'],
    ['厚度为 1.5 毫米。', 'The thickness is 1.50 mm.'],
    ['温度为 10-20 度。', 'The temperature is 10 to 20 degrees.'],
  ]);
  await openDocument(s, zh);
  seen = await check();
  numbers = seen.items.filter((i) => /^#\d+ (数字|单位)/.test(i.head)).map((i) => [i.mid, i.head.replace(/^#\d+ /, ''), i.kv['原文'], i.kv['应为']]);
  assert.deepEqual(numbers.map(([mid]) => mid).sort(), ['3', '4'], JSON.stringify(numbers));
  assert.ok(numbers.some(([mid, head, source]) => mid === '3' && head === '单位 / 毫米(mm)' && source === '5 毫米(mm)'), JSON.stringify(numbers));
  assert.ok(numbers.some(([mid, head, source]) => mid === '4' && /小数/.test(head) && source === '1.5'), JSON.stringify(numbers));
  await snapshot(s, 'rules-04-numbers');
});

test('a required pattern on the real file: its findings point at the segments and the words that call for it, and one fixed goes at the next check', { skip: missing || false }, async () => {
  const doc = copyOf(manual, 'required.sdlxliff');
  await openDocument(s, doc);
  const id = await newLibrary('E2E 必含');
  await addRow('必含规则', { label: '对话框', whenSource: 'dialog box', whenSourceIsRegex: false, requireTarget: 'boîte de dialogue', requireTargetIsRegex: false });
  assert.match(await saveLibrary(), /^已保存/);
  const required = (r) => r.items.filter((i) => /^#\d+ 必含规则$/.test(i.head)).map((i) => [i.mid, i.kv['规则'], i.kv['原文中'], i.kv['译文应含']]);
  let seen = await check();
  // 12 says it already; 3 and 4 call it a window.
  assert.deepEqual(required(seen), [['3', '对话框', 'dialog box', 'boîte de dialogue'], ['4', '对话框', 'dialog box', 'boîte de dialogue']]);
  await retypeTarget(s, '4', 'Dans la boîte de dialogue Options, cliquez sur l\'onglet Vérification orthographique et grammaticale.');
  await s.waitFor(() => ![...document.querySelectorAll('#report .item')].some((i) => i.dataset.mid === '4' && /必含规则/.test(i.firstChild.textContent)),
    { what: 'the fixed segment\'s finding gone' });
  seen = await check();
  assert.deepEqual(required(seen).map(([mid]) => mid), ['3']);
  await snapshot(s, 'rules-05-required');
  await librariesPage();
  await s.execute((x) => { const b = document.querySelector(`#page-libs tr[data-rulelib="${x}"] input[type="checkbox"]`); if (b.checked) b.click(); }, id);
});

test('a termbase term whose source pattern the checks refuse is not saved: the editor names its row, and nothing is written', { skip: missing || false }, async () => {
  await librariesPage();
  await s.execute(() => {
    const c = [...document.querySelectorAll('#page-libs .card')].find((x) => x.querySelector('h2').textContent === '术语库');
    c.querySelector('.create-name').value = 'E2E 术语正则';
    c.querySelector('.create-button').click();
  });
  await s.waitFor(() => !!document.getElementById('termbase-msg') && !!document.querySelector('.lib-editor tbody'), { what: 'the new termbase\'s editor' });
  const id = await s.execute(() => document.querySelector('.lib-editor').dataset.id);
  const before = (await s.invoke('load_asset', { layer: 'lib', name: id, filePath: null })).value;
  // A blank row first, then the refused pattern: the refusal counts the editor's rows.
  await s.execute(() => {
    const add = [...document.querySelectorAll('.lib-editor button')].find((b) => b.textContent === '添加一条');
    add.click();
    add.click();
    const row = document.querySelector('.lib-editor tr[data-row="1"]');
    const set = (k, v) => { const i = row.querySelector(`input[data-field="${k}"]`); if (i.type === 'checkbox') i.checked = v; else i.value = v; i.dispatchEvent(new Event('change')); };
    set('source', '(?<=le )menu');
    set('target', '菜单');
    set('sourceIsRegex', true);
    document.getElementById('termbase-msg').hidden = true;
    [...document.querySelectorAll('.lib-editor button')].find((b) => b.textContent === '保存术语库').click();
  });
  const said = await s.waitFor(() => { const m = document.getElementById('termbase-msg'); return !m.hidden && m.textContent; }, { what: 'the save\'s answer' });
  assert.ok(said.startsWith('术语库未保存:术语第 2 条“(?<=le )menu”的原文正则:不支持环视'), said);
  assert.doesNotMatch(said, /REGEX_|look-around/);
  assert.deepEqual((await s.invoke('load_asset', { layer: 'lib', name: id, filePath: null })).value.terms, before.terms);
});
