// The translator's files around a document, in the real window: side files the page could not
// read are kept when a save replaces them, and the page says where; every table kind the termbase
// import and the rule distillation read, with the broken and empty ones refused in words and
// nothing imported from them; a preset carried to a fresh data folder and used by a batch; the
// section corrections of the real file across a restart, and a stale one refused in words.
// The model is the scripted local agent, answering each prompt with the next line of a replies file.
// Needs: LINVO_APP, LINVO_FAKE_ACP_AGENT and LINVO_REALWORLD_DIR (the roads of the real file skip without it).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, existsSync, readdirSync, rmSync, mkdirSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeHome, homeEnv, removeHome } from './home.mjs';
import { openDocument, answerConfirms, snapshot, startWindow, stopWindow, until, chineseDocument, scriptAnswers, chooseLocalAgent, pickSection as pickSectionIn } from './steps.mjs';
import { xlsx as xlsxBytes } from './xlsx.mjs';

const app = process.env.LINVO_APP;
const agent = process.env.LINVO_FAKE_ACP_AGENT;
const realworld = process.env.LINVO_REALWORLD_DIR;
const realDoc = realworld && join(realworld, 'Configuring_Spelling_Checker.doc.sdlxliff');
const sheets = join(dirname(fileURLToPath(import.meta.url)), '..', 'fixtures', 'sheets');
const missing = !app ? 'LINVO_APP is not set' : !agent || !existsSync(agent) ? 'the scripted agent is not built' : '';
const noReal = missing || (!realDoc || !existsSync(realDoc) ? 'the real-world files are absent' : '');

let win;
let s;
let home;
const homes = [];
let agentLog;
let replies;
const logs = [];

// The agent's answers from now on, one per prompt in turn.
const answers = (...list) => scriptAnswers(replies, ...list);

// The prompts the agent was sent so far, as JSON texts.
function prompts() {
  if (!existsSync(agentLog)) return [];
  return readFileSync(agentLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .filter((l) => l.in.method === 'session/prompt').map((l) => JSON.stringify(l.in.params.prompt));
}

// Starts the window on `dataHome` with the scripted agent as its engine.
async function start(dataHome) {
  const env = homeEnv(dataHome, 'http://127.0.0.1:9');
  delete env.LINVO_CHANNEL; // the default channel: a local agent is one of its engines
  win = await startWindow(app, env);
  s = win.s;
  await answerConfirms(s, true);
  await chooseLocalAgent(s, agent, `--log=${agentLog} --replies=${replies}`);
}

async function stop() {
  await stopWindow(win || {}, logs);
  win = null;
  s = null;
}

// A fresh copy of the real document under `name`; `edit` may change its text first.
function realCopy(name, edit = (t) => t) {
  const path = join(home, 'docs', name);
  writeFileSync(path, edit(readFileSync(realDoc, 'utf8')));
  return path;
}

// The files beside `path` that hold a side file's content kept aside.
const keptBeside = (path) => readdirSync(dirname(path)).filter((n) => n.startsWith(path.replace(/^.*\//, '') + '.') && n.includes('.corrupt.'));

// The notice of a side file kept aside, once the page shows it.
const keptNotice = () => s.waitFor(() => { const m = document.getElementById('status-kept'); return !m.hidden && m.textContent; },
  { what: 'the notice of a side file kept aside' });

async function check() {
  await s.click('#tabs button[data-page="work"]');
  await s.execute(() => { document.getElementById('report-msg').textContent = ''; });
  await s.click('#check');
  await s.waitFor(() => /^(未)?通过|错误 \d+/.test(document.getElementById('report-msg').textContent), { what: 'the check report' });
}

before(async () => {
  if (missing) return;
  home = makeHome('linvo-files-walk-');
  homes.push(home);
  agentLog = join(home, 'agent.jsonl');
  replies = join(home, 'replies.txt');
  await start(home);
});

after(async () => {
  await stop();
  for (const h of homes) removeHome(h);
});

test('side files the page could not read are kept beside the document when a save replaces them, and the page says where', { skip: noReal || false }, async () => {
  // A number changed in one target gives the check a finding to dismiss.
  const doc = realCopy('kept.sdlxliff', (t) => t.replace('Win95 ou Q4', 'Win96 ou Q4'));
  // The translator's dismissed findings and section corrections, cut short by a crash or
  // mangled by a sync tool: the loads give nothing for them.
  const ignoreBytes = '["4c7b2f0e1a9d3c55","9e0f';
  const sectionBytes = '{"fingerprint":"0123456789abcdef","overrides":{"1":"claims","2":"cla';
  writeFileSync(doc + '.mechignore.json', ignoreBytes);
  writeFileSync(doc + '.sectionoverride.json', sectionBytes);
  await openDocument(s, doc);
  await check();
  const fp = await s.execute(() => [...window.linvoWorkbench.model.findings.values()].flat().map((f) => f.fingerprint)[0]);
  assert.ok(fp, 'the real file has a finding to dismiss');
  await s.execute((f) => document.querySelector(`#report .item[data-fingerprint="${f}"] .ignore`).click(), fp);
  await s.waitFor(() => /已忽略 1/.test(document.getElementById('report-msg').textContent), { what: 'the ignored count' });
  const said = await keptNotice();
  const [ignoreKept] = keptBeside(doc + '.mechignore.json');
  assert.ok(ignoreKept, readdirSync(join(home, 'docs')).join(' '));
  assert.equal(readFileSync(join(home, 'docs', ignoreKept), 'utf8'), ignoreBytes);
  assert.deepEqual(JSON.parse(readFileSync(doc + '.mechignore.json', 'utf8')), [fp]);
  assert.match(said, /^“机检忽略清单”文件 kept\.sdlxliff\.mechignore\.json 无法读取/);
  assert.ok(said.includes(join(home, 'docs', ignoreKept)), said);
  await snapshot(s, 'files-walk-kept-aside');

  // The section corrections: a segment put among the claims in the side panel. The notice names
  // both files moved aside.
  await s.execute(() => window.linvoWorkbench.grid.selectIndex(0));
  // The panel of a selection is drawn a frame after it: the one still shown may be the row's before.
  await s.waitFor(() => window.linvoWorkbench.sideRow === 0 && !!document.querySelector('#side-section select') && !document.getElementById('side-section-head').hidden,
    { what: 'the segment\'s section in the side panel' });
  await s.execute(() => { const x = document.querySelector('#side-section select'); x.value = 'claims'; x.dispatchEvent(new Event('change')); });
  const both = await s.waitFor(() => { const m = document.getElementById('status-kept'); return /章节划分修正/.test(m.textContent) && m.textContent; },
    { what: 'the notice naming the second file' });
  assert.match(both, /^“机检忽略清单”文件 kept\.sdlxliff\.mechignore\.json 无法读取.*\n“章节划分修正”文件 kept\.sdlxliff\.sectionoverride\.json 无法读取/s);
  const [sectionKept] = keptBeside(doc + '.sectionoverride.json');
  assert.equal(readFileSync(join(home, 'docs', sectionKept), 'utf8'), sectionBytes);
  assert.equal(Object.keys(JSON.parse(readFileSync(doc + '.sectionoverride.json', 'utf8')).overrides).length, 1);
  // The files written now read: the next saves keep nothing more aside.
  await s.execute(() => { const m = document.getElementById('status-kept'); m.hidden = true; m.textContent = ''; });
  await s.execute(() => { const x = document.querySelector('#side-section select'); x.value = ''; x.dispatchEvent(new Event('change')); });
  await until(() => Object.keys(JSON.parse(readFileSync(doc + '.sectionoverride.json', 'utf8')).overrides).length === 0, 'the correction taken back');
  assert.equal(keptBeside(doc + '.sectionoverride.json').length, 1);
  assert.equal(await s.execute(() => document.getElementById('status-kept').hidden), true);
});

// The tables of one glossary in every kind the imports read, written here; `ok` ones are read,
// the others refused with the words `refused`.
function glossaryFiles() {
  const dir = join(home, 'tables');
  execFileSync('mkdir', ['-p', dir]);
  const rows = [['中文', '英文'], ['散热器', 'heat sink'], ['外壳', 'housing']];
  const text = rows.map((r) => r.join(',')).join('\r\n') + '\r\n';
  const at = (name, bytes) => { const p = join(dir, name); writeFileSync(p, bytes); return p; };
  const gbk = execFileSync('iconv', ['-f', 'UTF-8', '-t', 'GBK'], { input: text });
  assert.equal(gbk.length, Buffer.byteLength(text) - [...text].filter((c) => c >= '\u4e00').length, 'ideographs of two bytes each, not three');
  return [
    { kind: 'xlsx', path: at('g.xlsx', xlsxBytes(rows)), ok: 3 },
    { kind: 'xls', path: join(sheets, 'terms.xls'), sheet: '术语', ok: 6, marker: '半导体衬底' },
    { kind: 'ods', path: join(sheets, 'terms.ods'), sheet: '术语', ok: 6, marker: '半导体衬底' },
    { kind: 'csv UTF-8', path: at('g.csv', text), ok: 3 },
    { kind: 'csv UTF-8 with BOM', path: at('g-bom.csv', '\uFEFF' + text), ok: 3 },
    { kind: 'tsv', path: at('g.tsv', rows.map((r) => r.join('\t')).join('\n') + '\n'), ok: 3 },
    { kind: 'txt', path: at('g.txt', rows.slice(1).map((r) => r.join(' = ')).join('\n')), ok: 2 },
    { kind: 'csv GBK', path: at('g-gbk.csv', gbk), refused: /^表格文件不是 UTF-8 编码的文本.*另存为 UTF-8 编码的 CSV/ },
    { kind: 'txt UTF-16', path: at('g-utf16.txt', Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(text, 'utf16le')])),
      refused: /^表格文件不是 UTF-8 编码的文本/ },
    { kind: 'empty csv', path: at('empty.csv', ''), refused: /^empty\.csv 中没有内容.*未导入。请确认选的是术语表文件/,
      distill: /^empty\.csv 中没有内容.*未导入。请确认选的是风格指南文件/ },
    { kind: 'blank-line txt', path: at('blank.txt', '\n  \n\t\n'), refused: /^blank\.txt 中没有内容/ },
    { kind: 'txt of a byte-order mark alone', path: at('bom-only.txt', '\uFEFF'), refused: /^bom-only\.txt 中没有内容/ },
    { kind: 'workbook of blank rows', path: at('blank.xlsx', xlsxBytes([['', ' '], ['  ']])), refused: /^所选的工作表中没有内容/ },
    { kind: 'broken xlsx', path: at('broken.xlsx', xlsxBytes(rows).subarray(0, 200)), refused: /^表格文件无法打开/ },
    { kind: 'xlsb', path: at('g.xlsb', xlsxBytes(rows)), refused: /^xlsb\(Excel 二进制工作簿\)格式无法读取/ },
  ];
}

test('every table kind reaches a termbase and the rule distillation, whose libraries check a document, and a broken or empty one is refused with nothing imported', { skip: missing || false }, async () => {
  const doc = join(home, 'docs', 'tables.sdlxliff');
  chineseDocument(doc, [['该散热器连接到外壳。', 'The heat spreader is connected to the shell.'], ['一种半导体衬底。', 'A semiconductor wafer.']]);
  await openDocument(s, doc);
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.querySelector('#page-libs .create-name'), { what: 'the libraries' });
  await s.execute(() => { document.querySelector('#page-libs .create-name').value = '表格术语'; });
  await s.click('#page-libs .create-button');
  await s.waitFor(() => document.getElementById('import-sheet'), { what: 'the termbase editor' });
  const termRows = () => s.execute(() => [...document.querySelectorAll('.lib-editor tbody tr')]
    .map((r) => r.querySelector('input[data-field="source"]').value).filter(Boolean));
  const term = (source, target) => ({ source, target, forms: [], targetForms: [], note: '' });
  const importMsg = () => s.waitFor(() => { const m = document.getElementById('import-msg'); return m && !m.hidden && !/^正在/.test(m.textContent) && m.textContent; },
    { what: 'the import', timeout: 30000 });
  for (const f of glossaryFiles()) {
    await s.execute(() => { const m = document.getElementById('import-msg'); m.hidden = true; m.textContent = ''; });
    await s.execute((sheet) => { window.prompt = () => sheet; }, f.sheet || '');
    const sent = prompts().length;
    const had = await termRows();
    // Each accepted table gives one new term of its own kind, as the model's answer.
    answers({ terms: [term('散热器', 'heat sink'), term('外壳', 'housing'), term(`术语-${f.kind}`, `term ${f.kind}`)], rules: '' });
    await s.invoke('plugin:automation|answer_dialog', { path: f.path });
    await s.click('#import-sheet');
    const said = await importMsg();
    const name = f.path.replace(/^.*\//, '');
    if (f.ok) {
      assert.match(said, new RegExp(`^从 ${name.replace(/\./g, '\\.')} 导入 \\d+ 条新术语\\(读到 ${f.ok} 行\\)。`), f.kind);
      const prompt = prompts().at(-1);
      assert.equal(prompts().length, sent + 1, f.kind);
      assert.ok(prompt.includes(f.marker || '散热器'), `${f.kind}: ${prompt.slice(0, 300)}`);
      assert.ok(!prompt.includes('\\ufeff') && !prompt.includes('\uFEFF'), `${f.kind}: the byte-order mark reached the model`);
      assert.ok((await termRows()).includes(`术语-${f.kind}`), f.kind);
    } else {
      assert.match(said, f.refused, `${f.kind}: ${said}`);
      assert.equal(await s.execute(() => document.getElementById('import-msg').dataset.kind), 'error', f.kind);
      assert.equal(prompts().length, sent, `${f.kind}: the model was asked`);
      assert.deepEqual(await termRows(), had, `${f.kind}: something was imported`);
    }
  }
  await snapshot(s, 'files-walk-tables-imported');
  const saved = await s.execute(() => document.getElementById('termbase-msg').textContent);
  assert.match(saved, /^已保存 \d+ 条术语。$/);

  // An import whose termbase cannot be saved (its file's name taken by a folder) says the terms are
  // not kept, never that they were imported; once the way is clear, the editor's save keeps them.
  const { id } = (await s.invoke('list_termbases')).value.find((t) => t.name === '表格术语');
  const file = join(home, 'data', 'com.linvo.translation', 'assets', 'termbases', id + '.json');
  const kept = readFileSync(file);
  rmSync(file);
  mkdirSync(file);
  const late = join(home, 'tables', 'late.csv');
  writeFileSync(late, '风扇,fan\n');
  answers({ terms: [term('风扇', 'fan')], rules: '' });
  await s.execute(() => { const m = document.getElementById('import-msg'); m.hidden = true; m.textContent = ''; });
  await s.invoke('plugin:automation|answer_dialog', { path: late });
  await s.click('#import-sheet');
  const unsaved = await importMsg();
  assert.match(unsaved, /^已读到 1 条新术语并列在上方,但术语库未能保存.*请处理后点“保存术语库”。$/);
  assert.equal(await s.execute(() => document.getElementById('import-msg').dataset.kind), 'error');
  rmSync(file, { recursive: true });
  writeFileSync(file, kept);
  await s.execute(() => [...document.querySelectorAll('.lib-editor button')].find((b) => b.textContent === '保存术语库').click());
  await s.waitFor(() => /^已保存 \d+ 条术语。$/.test(document.getElementById('termbase-msg').textContent), { what: 'the termbase saved' });
  assert.ok(JSON.parse(readFileSync(file, 'utf8')).terms.some((t) => t.source === '风扇'));

  await check();
  const termFindings = await s.execute(() => (window.linvoWorkbench.model.findings.get('1') || []).filter((f) => f.kind === 'term').length);
  assert.equal(termFindings, 2, 'both terms of the tables are checked on the first segment');

  // The rule distillation reads the same tables into its text fields: the readable ones whole and
  // without a byte-order mark, the others refused in the import's words (the file asked for is the
  // style guide), the field left as it was.
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.getElementById('distill-guide'), { what: 'the distillation card' });
  for (const f of glossaryFiles()) {
    await s.execute(() => { const m = document.getElementById('distill-msg'); m.hidden = true; m.textContent = ''; document.getElementById('distill-guide').value = 'before'; });
    await s.invoke('plugin:automation|answer_dialog', { path: f.path });
    await s.execute(() => document.getElementById('distill-guide').nextElementSibling.click());
    const said = await s.waitFor(() => { const m = document.getElementById('distill-msg'); return !m.hidden && m.textContent; }, { what: 'the distillation read' });
    const kind = await s.execute(() => document.getElementById('distill-msg').dataset.kind);
    const field = await s.execute(() => document.getElementById('distill-guide').value);
    if (f.ok) {
      assert.match(said, /^已读入 /, f.kind);
      assert.equal(kind, 'ok', f.kind);
      assert.ok(field.includes(f.marker || '散热器'), `${f.kind}: ${field.slice(0, 200)}`);
      assert.ok(!field.includes('\uFEFF'), `${f.kind}: the byte-order mark is in the field`);
    } else {
      assert.match(said, f.distill || f.refused, `${f.kind}: ${said}`);
      assert.equal(kind, 'error', f.kind);
      assert.equal(field, 'before', f.kind);
    }
  }

  // A table read there is distilled into a new rule library, whose forbidden term the check finds.
  await s.execute(() => {
    const c = [...document.querySelectorAll('#page-libs .card')].find((x) => x.querySelector('h2').textContent === '规则库');
    c.querySelector('.create-name').value = '表格规则';
    c.querySelector('.create-button').click();
  });
  await s.waitFor(() => document.querySelector('.lib-editor .rulelib-head'), { what: 'the rule library editor' });
  const { id: libId } = (await s.invoke('list_rulelibs')).value.find((l) => l.name === '表格规则');
  await s.waitFor(() => document.getElementById('distill-terms'), { what: 'the distillation card' });
  await s.invoke('plugin:automation|answer_dialog', { path: join(home, 'tables', 'g.csv') });
  await s.execute(() => { document.getElementById('distill-guide').value = ''; document.getElementById('distill-terms').nextElementSibling.click(); });
  await s.waitFor(() => /外壳/.test(document.getElementById('distill-terms').value), { what: 'the table in the distillation' });
  answers('好的:\n' + JSON.stringify({ termMap: [], forbidden: [{ term: 'shell', note: '外壳译 housing', isRegex: false, scope: 'all' }], reviewOnly: [] }));
  const sent = prompts().length;
  await s.click('#distill-run');
  await s.waitFor(() => { const e = document.getElementById('distill-summary'); return e && e.textContent; }, { what: 'the draft', timeout: 30000 });
  assert.ok(prompts().slice(sent).join('').includes('外壳'), 'the table reached the model');
  await s.waitFor((id) => { const l = document.getElementById('distill-lib'); return l && [...l.options].some((o) => o.value === id); }, { what: 'the libraries to add to' }, libId);
  await s.execute((id) => { document.getElementById('distill-lib').value = id; }, libId);
  await s.click('#distill-add');
  await s.waitFor(() => { const m = document.getElementById('distill-add-msg'); return !m.hidden && /已把/.test(m.textContent); }, { what: 'the rules added' });
  await check();
  const forbidden = await s.execute(() => (window.linvoWorkbench.model.findings.get('1') || []).filter((f) => f.kind === 'forbidden').length);
  assert.equal(forbidden, 1, 'the distilled forbidden term is checked');
});

// The preset card of the libraries page, drawn.
async function presetCard() {
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.getElementById('page-libs').dataset.drawn === 'true', { what: 'the libraries' });
  await s.execute(() => {
    window.__presets = () => [...document.querySelectorAll('#page-libs .card')].find((x) => x.querySelector('h2').textContent === '预设');
  });
}
// Clicks the button `label` of the preset card, or of its preset `row`.
const pressPreset = (label, row) => s.execute((l, r) => {
  const within = r ? window.__presets().querySelector(`tr[data-preset="${r}"]`) : window.__presets();
  [...within.querySelectorAll('button')].find((b) => b.textContent === l).click();
}, label, row);
const presetSays = (re) => s.waitFor((src) => {
  const m = window.__presets() && window.__presets().querySelector('.msg');
  return m && !m.hidden && new RegExp(src).test(m.textContent) && m.textContent;
}, { what: 'the preset card saying ' + re }, re.source);
const presetListed = (name) => s.waitFor((n) => !!(window.__presets() && window.__presets().querySelector(`tr[data-preset="${n}"]`)),
  { what: 'the preset ' + name }, name);

test('a preset exported on one data folder is imported on a fresh one, and its batch sends the preset\'s instructions', { skip: missing || false }, async () => {
  const made = join(home, 'docs', 'made.qzprompt');
  writeFileSync(made, JSON.stringify({ name: '专利译法', translateInstructions: '权利要求用“其特征在于”。PRESET-MARK-T', reviewInstructions: '核对术语。PRESET-MARK-R' }));
  await presetCard();
  await s.invoke('plugin:automation|answer_dialog', { path: made });
  await pressPreset('导入预设文件…');
  await presetListed('专利译法');
  const carried = join(home, 'carried.qzprompt');
  await s.invoke('plugin:automation|answer_dialog', { path: carried });
  await pressPreset('导出…', '专利译法');
  await presetSays(/已导出/);
  const exported = readFileSync(carried, 'utf8');
  assert.equal(JSON.parse(exported).translateInstructions, '权利要求用“其特征在于”。PRESET-MARK-T');

  // Another translator's machine: a data folder of its own, with nothing in it.
  await stop();
  home = makeHome('linvo-files-walk-fresh-');
  homes.push(home);
  await start(home);
  assert.deepEqual((await s.invoke('list_presets')).value, { presets: [], warnings: [] });
  await presetCard();
  await s.invoke('plugin:automation|answer_dialog', { path: carried });
  await pressPreset('导入预设文件…');
  await presetListed('专利译法');
  // A file of the same name with other instructions: asked first, and a "no" keeps the preset.
  const other = join(home, 'docs', 'other.qzprompt');
  writeFileSync(other, JSON.stringify({ name: ' 专利译法 ', translateInstructions: '别的要求。', reviewInstructions: '' }));
  await answerConfirms(s, false);
  await s.invoke('plugin:automation|answer_dialog', { path: other });
  await pressPreset('导入预设文件…');
  assert.match(await presetSays(/^未导入/), /^未导入:预设“专利译法”保持原样。/);
  assert.deepEqual(await s.execute(() => window.__asked), ['已有同名预设“专利译法”,要求与导入的不同。用导入的内容替换它吗?']);
  assert.equal(readFileSync(join(home, 'data', 'com.linvo.translation', 'presets', readdirSync(join(home, 'data', 'com.linvo.translation', 'presets'))[0]), 'utf8'),
    exported, 'the imported preset is stored as exported');
  await answerConfirms(s, true);
  await pressPreset('应用', '专利译法');
  await presetSays(/^已应用预设“专利译法”/);

  const doc = join(home, 'docs', 'preset.sdlxliff');
  chineseDocument(doc, [['一种散热装置。', ''], ['其包括外壳。', '']]);
  await openDocument(s, doc);
  await s.execute(() => { document.getElementById('job-scope').value = 'untranslated'; });
  answers({ 1: 'A heat dissipation device.', 2: 'It comprises a housing.' });
  const sent = prompts().length;
  await s.click('#translate');
  await s.waitFor(() => { const m = document.getElementById('work-msg'); return !m.hidden && /^翻译/.test(m.textContent) && document.getElementById('job').hidden; },
    { what: 'the translation to end', timeout: 60000 });
  const batch = prompts().slice(sent);
  assert.equal(batch.length, 1);
  assert.ok(batch[0].includes('PRESET-MARK-T'), batch[0].slice(0, 600));
  assert.ok(!batch[0].includes('别的要求'), 'the preset refused was not used');
  assert.deepEqual(await s.execute(() => { const m = window.linvoWorkbench.model; return m.segments.map((x) => m.target(x)); }),
    ['A heat dissipation device.', 'It comprises a housing.']);
});

const pickSection = (mid, section) => pickSectionIn(s, mid, section);
const docSections = () => s.execute(() => document.getElementById('doc-sections').textContent);
const sectionsMsg = () => s.execute(() => { const m = document.getElementById('sections-msg'); return m.hidden ? '' : m.textContent; });

test('the real files\' section corrections hold across a restart, and a correction made for another version is refused in words', { skip: noReal || false }, async () => {
  const docs = ['Configuring_Spelling_Checker.doc.sdlxliff', 'ChangeTracking_Trados_1.sdlxliff'].map((n) => {
    const path = join(home, 'docs', 'sections-' + n);
    writeFileSync(path, readFileSync(join(realworld, n)));
    return path;
  });
  const moved = {};
  for (const doc of docs) {
    await openDocument(s, doc);
    // The detection is made by a check; the side panel then offers each segment's section.
    await check();
    moved[doc] = await s.execute(() => window.linvoWorkbench.model.segments.at(-1).mid);
    await pickSection(moved[doc], 'claims');
    await s.waitFor(() => /手动更正 1/.test(document.getElementById('doc-sections').textContent), { what: 'the document line counting the correction' });
    assert.match(await docSections(), /^章节:权利要求 1 · 说明书 \d+ · 手动更正 1/);
    assert.deepEqual(JSON.parse(readFileSync(doc + '.sectionoverride.json', 'utf8')).overrides, { [moved[doc]]: 'claims' });
  }
  await snapshot(s, 'files-walk-section-corrected');

  // The program closed and started again on the same data folder: each file reads its correction back.
  await stop();
  await start(home);
  for (const doc of docs) {
    await openDocument(s, doc);
    await check();
    await s.waitFor(() => /手动更正 1/.test(document.getElementById('doc-sections').textContent), { what: 'the correction read back', timeout: 30000 });
    assert.equal(await sectionsMsg(), '');
  }

  // Another version of the first file, its second sentence rewritten: the correction was made for
  // other segments and is not used, and the page says so.
  const [doc] = docs;
  writeFileSync(doc, readFileSync(doc, 'utf8').replaceAll('To configure the spelling checker:', 'To set up the spelling checker:'));
  await openDocument(s, doc);
  await check();
  await s.waitFor(() => !document.getElementById('sections-msg').hidden, { what: 'the sections notice', timeout: 30000 });
  assert.match(await sectionsMsg(), /本文件的章节更正是对其另一版本的句段做的,未使用;在侧栏重新设定句段的章节后替换。/);
  assert.doesNotMatch(await docSections(), /手动更正/);
  await snapshot(s, 'files-walk-section-stale');
  // A correction made now replaces the stale file, and the notice goes.
  await pickSection(moved[doc], 'claims');
  await s.waitFor(() => /手动更正 1/.test(document.getElementById('doc-sections').textContent), { what: 'the new correction' });
  assert.doesNotMatch(await sectionsMsg(), /另一版本/);
  assert.equal(keptBeside(doc + '.sectionoverride.json').length, 0, 'a readable file is replaced, not kept aside');
});

test('a category\'s terms, made a termbase, check the document that takes it and not another; a document moved to another category follows it', { skip: missing || false }, async () => {
  const term = (source, target) => ({ source, target, forms: [source], targetForms: [target], note: '', enforce: true, scope: '', sourceIsRegex: false });
  const category = (name, terms) => s.invoke('save_asset', { layer: 'category', name, filePath: null,
    asset: { name, sourceLang: 'zh-CN', targetLang: 'en-US', terms } });
  await category('机械', [term('散热器', 'heat sink')]);
  await category('电子', [term('散热器', 'radiator')]);
  await category('空的', []);
  assert.deepEqual((await s.invoke('list_categories')).value, ['机械', '电子', '空的'].sort());
  const migrated = (await s.invoke('migrate_category_termbases')).value;
  const idOf = Object.fromEntries(migrated.map((m) => [m.name, m.id]));
  assert.deepEqual(Object.keys(idOf).sort(), ['机械', '电子'].sort(), JSON.stringify(migrated));
  for (const id of Object.values(idOf)) assert.match(id, /^cat_[0-9a-f]{8}$/);
  // Once made, a category's termbase is the translator's: a second run keeps it as it is.
  await s.invoke('save_asset', { layer: 'lib', name: idOf['机械'], filePath: null,
    asset: { name: '机械', sourceLang: 'zh-CN', targetLang: 'en-US', terms: [term('散热器', 'heat sink'), term('外壳', 'housing')] } });
  await s.invoke('migrate_category_termbases');
  assert.equal((await s.invoke('load_asset', { layer: 'lib', name: idOf['机械'], filePath: null })).value.terms.length, 2);
  const listed = (await s.invoke('list_termbases')).value;
  assert.deepEqual(listed.filter((t) => t.id.startsWith('cat_')).map((t) => `${t.name}:${t.count}`).sort(), ['机械:2', '电子:1'].sort());

  const pairs = [['该散热器连接到外壳。', 'The radiator is connected to the housing.']];
  const inside = join(home, 'docs', 'in-category.sdlxliff');
  const outside = join(home, 'docs', 'outside.sdlxliff');
  chineseDocument(inside, pairs);
  chineseDocument(outside, pairs);
  await s.invoke('update_file_asset_settings', { path: inside, patch: { libraries: [idOf['机械']] } });
  const termFindings = () => s.execute(() => (window.linvoWorkbench.model.findings.get('1') || []).filter((f) => f.kind === 'term').map((f) => f.details || f.message || JSON.stringify(f)));
  await openDocument(s, inside);
  await check();
  assert.equal((await termFindings()).length, 1, 'the category\'s term is checked in the document that takes it');
  await openDocument(s, outside);
  await check();
  assert.deepEqual(await termFindings(), [], 'a document outside the category is not checked against it');

  // Moved to the other category: its term is the one used now, and the target holds it.
  await s.invoke('update_file_asset_settings', { path: inside, patch: { libraries: [idOf['电子']] } });
  await openDocument(s, inside);
  await check();
  assert.deepEqual(await termFindings(), []);
  await s.execute(() => window.linvoWorkbench.grid.selectIndex(0));
  await s.waitFor(() => /散热器 → radiator/.test(document.getElementById('side-terms').textContent), { what: 'the other category\'s term beside the segment' });
  assert.doesNotMatch(await s.execute(() => document.getElementById('side-terms').textContent), /heat sink/);
  assert.deepEqual((await s.invoke('load_term_settings', { path: inside })).value.libraries, [idOf['电子']]);
});
