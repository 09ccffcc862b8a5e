// The translator's files around a document, in the real window: side files the page could not
// read are kept when a save replaces them, and the page says where; every table kind the termbase
// import and the rule distillation read, with the broken and empty ones refused in words and
// nothing imported from them; a preset carried to a fresh data folder and used by a batch; the
// section corrections of the real file across a restart, and a stale one refused in words.
// The model is the scripted local agent, answering each prompt with the next line of a replies file.
// Needs: LINVO_APP, LINVO_FAKE_ACP_AGENT and LINVO_REALWORLD_DIR (the roads of the real file skip without it).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, existsSync, readdirSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeHome, homeEnv, removeHome } from './home.mjs';
import { openDocument, answerConfirms, snapshot, startWindow, stopWindow, until } from './steps.mjs';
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
let agentLog;
let replies;
const logs = [];

// The agent's answers from now on, one per prompt in turn, each a JSON line.
function answers(...list) {
  writeFileSync(replies, list.map((a) => JSON.stringify(typeof a === 'string' ? a : JSON.stringify(a))).join('\n') + '\n');
  writeFileSync(replies + '.next', '0');
}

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
  await s.click('#tabs button[data-page="engines"]');
  await s.waitFor(() => document.getElementById('page-engines').dataset.drawn === 'true', { what: 'the engine form' });
  await s.execute((cmd, args) => {
    document.getElementById('engine-kind').value = 'acp';
    document.getElementById('engine-kind').dispatchEvent(new Event('change'));
    document.getElementById('engine-command').value = cmd;
    document.getElementById('engine-args').value = args;
  }, agent, `--log=${agentLog} --replies=${replies}`);
  await s.click('#engine-save');
  await s.waitFor(() => document.getElementById('engine-msg').textContent === '已保存。', { what: 'the engine saved' });
}

async function stop() {
  await stopWindow(win || {}, logs);
  win = null;
  s = null;
}

// A Chinese document of `pairs` [source, target].
function chineseDocument(path, pairs) {
  const unit = (id, [src, tgt]) => `<trans-unit id="u${id}"><source>${src}</source><seg-source><mrk mtype="seg" mid="${id}">${src}</mrk></seg-source>` +
    `<target><mrk mtype="seg" mid="${id}">${tgt}</mrk></target><sdl:seg-defs><sdl:seg id="${id}"${tgt ? ' conf="Translated"' : ''}/></sdl:seg-defs></trans-unit>\n`;
  writeFileSync(path, '<?xml version="1.0" encoding="utf-8"?>\n<xliff xmlns:sdl="http://sdl.com/FileTypes/SdlXliff/1.0" xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2" sdl:version="1.0">\n' +
    '<file original="device.docx" datatype="x-sdlfilterframework2" source-language="zh-CN" target-language="en-US"><body>\n' +
    pairs.map((p, i) => unit(i + 1, p)).join('') + '</body></file></xliff>\n');
}

// A fresh copy of the real document under `name`; `edit` may change its text first.
function realCopy(name, edit = (t) => t) {
  const path = join(home, 'docs', name);
  writeFileSync(path, edit(readFileSync(realDoc, 'utf8')));
  return path;
}

// The files beside `path` that hold a side file's content kept aside.
const keptBeside = (path) => readdirSync(dirname(path)).filter((n) => n.startsWith(path.replace(/^.*\//, '') + '.') && n.includes('.unreadable-'));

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
  agentLog = join(home, 'agent.jsonl');
  replies = join(home, 'replies.txt');
  await start(home);
});

after(async () => {
  await stop();
  removeHome(home);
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

  // The section corrections: a segment put among the claims in the side panel.
  await s.execute(() => { const m = document.getElementById('status-kept'); m.hidden = true; m.textContent = ''; });
  await s.execute(() => window.linvoWorkbench.grid.selectIndex(0));
  await s.waitFor(() => !!document.querySelector('#side-section select') && !document.getElementById('side-section-head').hidden,
    { what: 'the segment\'s section in the side panel' });
  await s.execute(() => { const x = document.querySelector('#side-section select'); x.value = 'claims'; x.dispatchEvent(new Event('change')); });
  assert.match(await keptNotice(), /^“章节划分修正”文件 kept\.sdlxliff\.sectionoverride\.json 无法读取/);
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
    { kind: 'empty csv', path: at('empty.csv', ''), refused: /^empty\.csv 中没有内容.*未导入/, distill: /^已读入 empty\.csv\(0 行\)/ },
    { kind: 'blank-line txt', path: at('blank.txt', '\n  \n\t\n'), refused: /^blank\.txt 中没有内容/, distill: /^已读入 blank\.txt\(0 行\)/ },
    { kind: 'workbook of blank rows', path: at('blank.xlsx', xlsxBytes([['', ' '], ['  ']])), refused: /^所选的工作表中没有内容/ },
    { kind: 'broken xlsx', path: at('broken.xlsx', xlsxBytes(rows).subarray(0, 200)), refused: /^表格文件无法打开/ },
    { kind: 'xlsb', path: at('g.xlsb', xlsxBytes(rows)), refused: /^xlsb\(Excel 二进制工作簿\)格式无法读取/,
      distill: /^表格文件不是 UTF-8 编码的文本/ },
  ];
}

test('every table kind reaches a termbase that checks a document, and a broken or empty one is refused with nothing imported', { skip: missing || false }, async () => {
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

  await check();
  const termFindings = await s.execute(() => (window.linvoWorkbench.model.findings.get('1') || []).filter((f) => f.kind === 'term').length);
  assert.equal(termFindings, 2, 'both terms of the tables are checked on the first segment');

  // The rule distillation reads the same tables into its text fields: the readable ones whole, the
  // others refused in words, the field left as it was.
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.getElementById('distill-guide'), { what: 'the distillation card' });
  for (const f of glossaryFiles()) {
    await s.execute(() => { const m = document.getElementById('distill-msg'); m.hidden = true; m.textContent = ''; document.getElementById('distill-guide').value = 'before'; });
    await s.invoke('plugin:automation|answer_dialog', { path: f.path });
    await s.execute(() => document.getElementById('distill-guide').nextElementSibling.click());
    const said = await s.waitFor(() => { const m = document.getElementById('distill-msg'); return !m.hidden && m.textContent; }, { what: 'the distillation read' });
    const field = await s.execute(() => document.getElementById('distill-guide').value);
    if (f.ok) {
      assert.match(said, /^已读入 /, f.kind);
      assert.ok(field.includes(f.marker || '散热器'), `${f.kind}: ${field.slice(0, 200)}`);
    } else if (f.distill) {
      assert.match(said, f.distill, `${f.kind}: ${said}`);
    } else {
      assert.doesNotMatch(said, /^已读入/, `${f.kind}: ${said}`);
      assert.match(said, /[\u4e00-\u9fff]/, `${f.kind}: ${said}`);
      assert.equal(field, 'before', f.kind);
    }
  }
});
