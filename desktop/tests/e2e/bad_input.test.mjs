// A hurried translator's mistakes and the broken files of a working day, in the real window: a file
// of the wrong XLIFF or of none, opened, saved and checked, a report saved over the document, a model name left blank or mistyped,
// double clicks (translate, a new termbase, a rule library's save, a memory rebuild), a TMX and memory sources saved in
// another encoding, a preset named at length. Each is said in Chinese with
// what to do, nothing wrong is written or sent twice, and the window goes on working after it.
// The own-key provider is faked on 127.0.0.1 (the "dev" channel lets the program use it).
// Needs: LINVO_APP (skips without it).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { makeHome, homeEnv, removeHome } from './home.mjs';
import { openDocument, startWindow, stopWindow, chineseDocument, clearShown, clickByText, watchMessages, messagesShown, snapshot, saveEngineForm } from './steps.mjs';

const app = process.env.LINVO_APP;
const missing = !app ? 'LINVO_APP is not set' : '';

let w;
let s;
let home;
let provider;

// An OpenAI-compatible provider on loopback: every translation batch answered with "EN(<mid>)",
// or, while `refuse` is set, refused as a provider refuses a model it does not know. Keeps the
// model and the mids of each request.
function fakeProvider() {
  const p = { seen: [], refuse: false };
  p.server = createServer((req, res) => {
    let data = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { data += c; });
    req.on('end', () => {
      const body = JSON.parse(data);
      const user = body.messages.find((m) => m.role === 'user').content;
      let segs = [];
      try { segs = JSON.parse(user.slice(user.lastIndexOf('\n[') + 1)); } catch { /* not a translation batch */ }
      p.seen.push({ model: body.model, mids: segs.map((x) => x.mid) });
      if (p.refuse) {
        res.writeHead(400, { 'content-type': 'application/json' });
        return res.end(JSON.stringify({ error: { message: 'Model Not Exist', type: 'invalid_request_error' } }));
      }
      const content = JSON.stringify(Object.fromEntries(segs.map((x) => [x.mid, `EN(${x.mid})`])));
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content }, finish_reason: 'stop' }] }));
    });
  });
  return new Promise((resolve) => p.server.listen(0, '127.0.0.1', () => { p.url = `http://127.0.0.1:${p.server.address().port}`; resolve(p); }));
}

// Saves the engine form with the own-key DeepSeek engine, the model field holding `model` and the
// translation instructions `instructions`.
async function saveEngine(model, instructions = '') {
  await saveEngineForm(s, (m, t) => {
    const kind = document.getElementById('engine-kind');
    kind.value = 'api';
    kind.dispatchEvent(new Event('change'));
    kind.closest('.form').querySelectorAll('select')[1].value = 'deepseek';
    document.getElementById('engine-model').value = m;
    document.getElementById('engine-translate-instructions').value = t;
  }, model, instructions);
  await s.click('#tabs button[data-page="work"]');
}

// Counts the page's calls still out (window.__out), so that a step can wait until every call a
// click made, a second one's too, has been answered; `uncountCalls` puts the bridge back.
const countCalls = () => s.execute(() => {
  const bridge = window.__LINVO__;
  const inner = bridge.invoke;
  window.__out = 0;
  window.__inner = inner;
  bridge.invoke = (...a) => {
    window.__out++;
    const p = Promise.resolve(inner.apply(bridge, a));
    p.finally(() => { window.__out--; }).catch(() => {});
    return p;
  };
});
const uncountCalls = () => s.execute(() => { window.__LINVO__.invoke = window.__inner; });

// Clicks translate (twice at once when `twice`) and answers the page's closing word of the job.
async function translateAll({ twice = false } = {}) {
  await clearShown(s, 'work-msg');
  await s.execute((two) => {
    document.getElementById('job-scope').value = 'all';
    const b = document.getElementById('translate');
    b.click();
    if (two) b.click();
  }, twice);
  return s.waitFor(() => {
    const m = document.getElementById('work-msg');
    return document.getElementById('job').hidden && !m.hidden && /^翻译/.test(m.textContent) && m.textContent;
  }, { what: 'the translation to end', timeout: 60000 });
}

// Opens a new document of two untranslated segments, `name` in the test's documents folder.
async function freshDocument(name) {
  const doc = join(home, 'docs', name);
  chineseDocument(doc, [['一种装置。', ''], ['一种方法。', '']]);
  await openDocument(s, doc);
  return doc;
}

const targets = () => s.execute(() => { const m = window.linvoWorkbench.model; return m.segments.map((x) => m.target(x)); });

// The message a card of the libraries page shows once it has said something other than "正在…".
const libsSaid = (id) => s.waitFor((x) => {
  const m = document.getElementById(x);
  return m && !m.hidden && !/^正在/.test(m.textContent) && m.textContent;
}, { what: `the word in #${id}`, timeout: 30000 }, id);

before(async () => {
  if (missing) return;
  provider = await fakeProvider();
  home = makeHome('linvo-bad-input-');
  const env = homeEnv(home, 'http://127.0.0.1:9', { LINVO_CHANNEL: 'dev', LINVO_DEEPSEEK_BASE_URL: provider.url });
  w = await startWindow(app, env);
  s = w.s;
  assert.deepEqual(await s.invoke('byok_set', { provider: 'deepseek', key: 'sk-bad-input-e2e' }), { value: null });
  await s.execute(() => { window.confirm = () => true; });
});

after(async () => {
  if (w) await stopWindow(w);
  if (provider) {
    provider.server.closeAllConnections();
    provider.server.close();
  }
  removeHome(home);
});

test('an XLIFF 2 file is named as such, not called a document without segments, and a document opens after it', { skip: missing || false }, async () => {
  const x2 = join(home, 'docs', 'exported.sdlxliff');
  writeFileSync(x2, '<?xml version="1.0" encoding="UTF-8"?>\n<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" version="2.0" srcLang="zh-CN" trgLang="en-US">' +
    '<file id="f1"><unit id="1"><segment><source>一种装置。</source><target>A device.</target></segment></unit></file></xliff>\n');
  // It opens with no row: the wait is for the word on it, not for rows.
  await s.invoke('plugin:automation|answer_dialog', { path: x2 });
  await s.click('#tabs button[data-page="work"]');
  await s.click('#open');
  const said = await s.waitFor(() => { const e = document.getElementById('empty'); return !e.hidden && /XLIFF 2/.test(e.textContent) && e.textContent; },
    { what: 'the word on an XLIFF 2 file' });
  assert.match(said, /^此文件是 XLIFF 2 文件,不是 SDLXLIFF 文件.*请在 CAT 工具中导出 \.sdlxliff 文件后再打开。$/);
  await snapshot(s, 'bad-input-xliff2');
  await freshDocument('device.sdlxliff');
  assert.equal(await s.execute(() => document.getElementById('empty').hidden), true);
  assert.deepEqual(await targets(), ['', '']);
});

test('a file that is not SDLXLIFF is neither saved nor checked, each says why, and nothing is written beside it; an SDLXLIFF file without segments still saves', { skip: missing || false }, async () => {
  const sdlxliff = '<?xml version="1.0" encoding="utf-8"?>\n<xliff xmlns:sdl="http://sdl.com/FileTypes/SdlXliff/1.0" xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2" sdl:version="1.0">\n' +
    '<file original="device.docx" datatype="x-sdlfilterframework2" source-language="zh-CN" target-language="en-US"><body>\n</body></file></xliff>\n';
  // [file name, its text, what it is called, the words of its save and check]
  const cases = [
    ['items.sdlxliff', '<?xml version="1.0" encoding="UTF-8"?>\n<root><item>一种装置。</item></root>\n', '此文件不是 SDLXLIFF 文件(它是 XML,但没有 <xliff> 根元素)'],
    ['notes.sdlxliff', 'meeting notes, not a bilingual file\n', '此文件不是 SDLXLIFF 文件(其中没有 XLIFF 内容)'],
    // However large: the open tells the kind from the text it read.
    ['minutes.sdlxliff', 'meeting notes, not a bilingual file\n'.repeat(150000), '此文件不是 SDLXLIFF 文件(其中没有 XLIFF 内容)'],
    ['units.sdlxliff', '<?xml version="1.0" encoding="UTF-8"?>\n<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" version="2.0" srcLang="zh-CN" trgLang="en-US">' +
      '<file id="f1"><unit id="1"><segment><source>一种装置。</source><target>A device.</target></segment></unit></file></xliff>\n', '此文件是 XLIFF 2 文件,不是 SDLXLIFF 文件(XLIFF 1.2)'],
    ['empty.sdlxliff', sdlxliff, '', '已保存。', '通过:错误 0,警告 0'],
  ];
  const what = '。请打开 CAT 工具导出的 .sdlxliff 文件。';
  const said = (id) => s.waitFor((x) => {
    const m = document.getElementById(x);
    return !m.hidden && !/^正在/.test(m.textContent) && m.textContent;
  }, { what: `the word in #${id}` }, id);
  for (const [name, text, called, saved = `未保存,文件未改动:${called},其中没有程序能写入译文的句段${what}`,
    checked = `未检查:${called},其中没有可检查的句段${what}`] of cases) {
    const dir = join(home, 'docs', name.replace('.sdlxliff', ''));
    mkdirSync(dir);
    const doc = join(dir, name);
    writeFileSync(doc, text);
    await s.invoke('plugin:automation|answer_dialog', { path: doc });
    await s.click('#tabs button[data-page="work"]');
    await s.click('#open');
    // It opens with no row: the wait is for its word, and for the buttons of the open document.
    const shown = await s.waitFor((p, c) => {
      const m = window.linvoWorkbench.model;
      const e = document.getElementById('empty');
      return m && m.path === p && !document.getElementById('save').disabled && !e.hidden && (c ? e.textContent.startsWith(c) : e.textContent === '文件中没有句段。') && e.textContent;
    }, { what: `${name} open` }, doc, called);
    assert.ok(shown, name);
    await clearShown(s, 'work-msg');
    await s.click('#save');
    assert.equal(await said('work-msg'), saved, name);
    await clearShown(s, 'report-msg');
    await s.click('#check');
    assert.equal((await said('report-msg')).replace(/保存报告.*$/, '').trim(), checked, name);
    await snapshot(s, 'bad-input-' + name.replace('.sdlxliff', ''));
    if (called) {
      assert.deepEqual(readdirSync(dir), [name], `${name}: a file was written beside it`);
      assert.equal(readFileSync(doc, 'utf8'), text, name);
    } else {
      // An SDLXLIFF document is saved as any other: from its pristine copy, made at its first save.
      assert.deepEqual(readdirSync(dir).sort(), [name, name + '.orig.bak'], name);
    }
  }
});

test('a check report saved in haste over the open document is refused, and the document is left whole; a report file is written', { skip: missing || false }, async () => {
  const doc = await freshDocument('report-over.sdlxliff');
  await clearShown(s, 'report-msg');
  await s.click('#check');
  await s.waitFor(() => [...document.querySelectorAll('#report-msg .msg-action')].some((b) => /TSV/.test(b.textContent)), { what: 'the check report' });
  const saveReportAs = async (path) => {
    await s.invoke('plugin:automation|answer_dialog', { path });
    await clearShown(s, 'work-msg');
    await s.execute(() => [...document.querySelectorAll('#report-msg .msg-action')].find((b) => /TSV/.test(b.textContent)).click());
    return s.waitFor(() => { const m = document.getElementById('work-msg'); return !m.hidden && m.textContent; }, { what: 'the report\'s word' });
  };
  const before = readFileSync(doc, 'utf8');
  const refused = await saveReportAs(doc);
  assert.match(refused, /^未保存:所选的“report-over\.sdlxliff”是双语文件或资源文件\(\.sdlxliff\),保存会用检查报告把它整个覆盖/);
  assert.equal(readFileSync(doc, 'utf8'), before, 'the document was written over');
  const tsv = join(home, 'docs', 'report-over.qa.tsv');
  assert.equal(await saveReportAs(tsv), '检查报告已保存到 ' + tsv);
  assert.match(readFileSync(tsv, 'utf8'), /^句段\tmid\t/);
});

test('a model name left blank is the provider\'s default; one it does not know is said with where to mend it, and nothing is written', { skip: missing || false }, async () => {
  await saveEngine('  ');
  await freshDocument('blank-model.sdlxliff');
  const done = await translateAll();
  assert.match(done, /^翻译完成:写入 2 条译文/);
  assert.equal(provider.seen.at(-1).model, 'deepseek-v4-flash', 'a blank name is sent as the default model');
  assert.deepEqual(await targets(), ['EN(1)', 'EN(2)']);

  await saveEngine('deepseek-chatt');
  await s.execute(() => { for (const x of window.linvoWorkbench.model.segments) window.linvoWorkbench.model.setTarget(x.mid, '', null); });
  provider.refuse = true;
  const refused = await translateAll();
  provider.refuse = false;
  assert.equal(provider.seen.at(-1).model, 'deepseek-chatt');
  assert.match(refused, /^翻译出错:写入 0 条译文/);
  assert.match(refused, /模型服务找不到所填的模型.*“模型与密钥”中核对“模型”/);
  assert.doesNotMatch(refused, /无法识别/);
  assert.deepEqual(await targets(), ['', '']);
  await saveEngine('', '译文使用专利用语。');
});

test('a double click on translate sends each batch once and ends with one word', { skip: missing || false }, async () => {
  await freshDocument('double-click.sdlxliff');
  await watchMessages(s, 'work-msg');
  const sent = provider.seen.length;
  await countCalls();
  const done = await translateAll({ twice: true });
  assert.match(done, /^翻译完成:写入 2 条译文/);
  // A second job, had it been started, has sent its batch and said its end by the time every
  // call of the page is answered.
  await s.waitFor(() => window.__out === 0, { what: 'the calls of the clicks to be answered' });
  await uncountCalls();
  await s.execute(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  assert.deepEqual(provider.seen.slice(sent).map((x) => x.mids), [['1', '2']], 'the batch was sent once');
  const shown = (await messagesShown(s, 'work-msg')).filter((m) => !/^正在/.test(m));
  assert.deepEqual(shown.filter((m) => /^翻译/.test(m)), [done], JSON.stringify(shown));
  assert.deepEqual(await targets(), ['EN(1)', 'EN(2)']);
});

test('a termbase created with a double click is one; a TMX file in GBK is refused for it with what to do, not imported as mojibake; the same file in UTF-8 is imported', { skip: missing || false }, async () => {
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.querySelector('#page-libs .create-name'), { what: 'the libraries' });
  // Created with a double click, in haste: one termbase of the name.
  await s.execute(() => {
    document.querySelector('#page-libs .create-name').value = '客户 "A/B" 术语';
    const b = document.querySelector('#page-libs .create-button');
    b.click();
    b.click();
  });
  await s.waitFor(() => document.getElementById('import-tmx'), { what: 'the termbase editor' });
  const rows = () => s.execute(() => [...document.querySelectorAll('.lib-editor tbody tr')]
    .map((r) => `${r.querySelector('input[data-field="source"]').value}=${r.querySelector('input[data-field="target"]').value}`).filter((t) => t !== '='));
  const tmx = (encoding) => `<?xml version="1.0" encoding="${encoding}"?>\n<tmx version="1.4"><header srclang="zh-CN" datatype="plaintext" segtype="phrase" adminlang="en" creationtool="t" creationtoolversion="1" o-tmf="t"/><body>\n` +
    '<tu><tuv xml:lang="zh-CN"><seg>散热器</seg></tuv><tuv xml:lang="en-US"><seg>heat sink</seg></tuv></tu>\n' +
    '<tu><tuv xml:lang="zh-CN"><seg>外壳</seg></tuv><tuv xml:lang="en-US"><seg>housing</seg></tuv></tu>\n</body></tmx>\n';
  const dir = join(home, 'tmx');
  mkdirSync(dir);
  const gbk = join(dir, 'glossary-gbk.tmx');
  writeFileSync(gbk, execFileSync('iconv', ['-f', 'UTF-8', '-t', 'GBK'], { input: tmx('GBK') }));
  const utf8 = join(dir, 'glossary.tmx');
  writeFileSync(utf8, tmx('UTF-8'));
  const had = await rows();
  const importTmx = async (path) => {
    await clearShown(s, 'import-msg');
    await s.invoke('plugin:automation|answer_dialog', { path });
    await s.click('#import-tmx');
    return libsSaid('import-msg');
  };
  const refused = await importTmx(gbk);
  assert.match(refused, /^此 TMX 文件的文字无法解码.*可能是 GBK.*未导入。请在原工具中另存为 UTF-8 编码的 TMX 后再导入。$/);
  assert.equal(await s.execute(() => document.getElementById('import-msg').dataset.kind), 'error');
  assert.deepEqual(await rows(), had, 'mojibake reached the termbase');
  const named = (await s.invoke('list_termbases')).value.filter((t) => t.name === '客户 "A/B" 术语');
  assert.equal(named.length, 1, JSON.stringify(named));
  const { id } = named[0];
  const stored = JSON.parse(readFileSync(join(home, 'data', 'com.linvo.translation', 'assets', 'termbases', id + '.json'), 'utf8'));
  assert.ok(!JSON.stringify(stored).includes('\uFFFD'), JSON.stringify(stored));

  const taken = await importTmx(utf8);
  assert.match(taken, /读到 2 对 zh-CN → en-US,新增 2 条。$/);
  assert.deepEqual((await rows()).slice(-2), ['散热器=heat sink', '外壳=housing']);
});

test('a rule library saved with a double click is saved once, and no conflict is said', { skip: missing || false }, async () => {
  await s.click('#tabs button[data-page="work"]');
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.querySelectorAll('#page-libs .create-name').length >= 2, { what: 'the libraries' });
  await s.execute(() => {
    document.querySelectorAll('#page-libs .create-name')[1].value = '专利 规则';
    document.querySelectorAll('#page-libs .create-button')[1].click();
  });
  await s.waitFor(() => /^专利 规则 · 修订 1$/.test(document.querySelector('.lib-editor .rulelib-head')?.textContent || ''), { what: 'the library\'s editor' });
  await s.execute(() => { document.querySelector('.lib-editor .msg').id = 'rulelib-msg'; });
  await watchMessages(s, 'rulelib-msg');
  // The page's calls still out are counted: a second save, had it gone out with the first, is
  // answered by the time none is left.
  await countCalls();
  await s.execute(() => {
    const b = [...document.querySelectorAll('.lib-editor button')].find((x) => x.textContent === '保存规则库');
    b.click();
    b.click();
  });
  await s.waitFor(() => window.__out === 0 && !document.getElementById('rulelib-msg').hidden, { what: 'the save to end' });
  await uncountCalls();
  await s.execute(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  assert.deepEqual(await messagesShown(s, 'rulelib-msg'), ['已保存(修订 2)。']);
  const lib = (await s.invoke('list_rulelibs')).value.find((l) => l.name === '专利 规则');
  assert.equal(lib.revision, 2);
});

test('memory sources in another encoding are said in Chinese, a folder is refused before it is registered, the readable one is in the memory, and a double click rebuilds once', { skip: missing || false }, async () => {
  const dir = join(home, 'sources');
  mkdirSync(dir);
  const locked = (path) => {
    chineseDocument(path, [['一种装置。', 'A device.'], ['一种方法。', 'A method.']]);
    return readFileSync(path, 'utf8').replace(/conf="Translated"/g, 'conf="Translated" locked="true"');
  };
  const good = join(dir, 'good.sdlxliff');
  writeFileSync(good, locked(good));
  const gbk = join(dir, 'gbk.sdlxliff');
  writeFileSync(gbk, execFileSync('iconv', ['-f', 'UTF-8', '-t', 'GBK'], { input: locked(gbk) }));
  const folder = join(dir, 'folder.sdlxliff');
  mkdirSync(folder);
  await s.execute(() => { window.__asked = []; window.confirm = (q) => { window.__asked.push(q); return true; }; });
  let said = '';
  for (const path of [gbk, folder, good]) {
    // The form is filled once a drawing of the page has ended: one filled while the page still
    // drew (on a loaded machine), or before the rebuild before it drew the page again after its
    // word, was replaced by an empty one, whose click said only that a path was needed.
    await s.click('#tabs button[data-page="memory"]');
    await s.waitFor(() => document.getElementById('page-memory').dataset.drawn === 'true' && document.getElementById('tm-register'), { what: 'the sources form' });
    await clearShown(s, 'tm-source-msg');
    await s.execute((p) => {
      document.getElementById('tm-source-path').value = p;
      document.getElementById('tm-source-lang').value = 'zh-CN';
      document.getElementById('tm-target-lang').value = 'en-US';
    }, path);
    await watchMessages(s, 'tm-source-msg');
    // The last one double-clicked, in haste: one rebuild, asked once, and no failure said.
    await s.execute((twice) => { const b = document.getElementById('tm-register'); b.click(); if (twice) b.click(); }, path === good);
    // A folder would stay registered for good, named by every rebuild: it is refused at once.
    const end = path === folder ? /不是文件\(可能是文件夹\),未登记/ : /^已重建/;
    said = await s.waitFor((e) => { const m = document.getElementById('tm-source-msg'); return m && !m.hidden && new RegExp(e).test(m.textContent) && m.textContent; },
      { what: path === folder ? 'the folder refused' : 'the rebuild', timeout: 30000 }, end.source);
  }
  assert.match(said, /^已重建:写入 2 条。1 个来源文件未能读取/);
  const shown = await messagesShown(s, 'tm-source-msg');
  assert.ok(!shown.some((m) => /失败/.test(m)), JSON.stringify(shown));
  assert.equal(await s.execute(() => window.__asked.length), 2, 'a rebuild was asked for twice, or for the folder');
  await s.execute(() => { window.confirm = () => true; });
  const lines = said.split('\n');
  assert.ok(lines.includes(`${gbk}:文件不是 UTF-8 编码的文本(可能是 GBK 或 UTF-16),无法读取。请在原工具中另存为 UTF-8 后重新登记`), said);
  assert.ok(!said.includes(folder), said);
  assert.doesNotMatch(said, /invalid UTF-8|not a regular file/);
});

test('a preset named longer than a file name may be is refused in Chinese, and a short name is kept', { skip: missing || false }, async () => {
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => [...document.querySelectorAll('#page-libs button')].some((b) => b.textContent === '把现有要求存为预设…'), { what: 'the presets' });
  const saveAs = async (name) => {
    await s.execute((n) => { window.prompt = () => n; }, name);
    await s.execute(() => {
      const b = [...document.querySelectorAll('#page-libs button')].find((x) => x.textContent === '把现有要求存为预设…');
      b.closest('.card').querySelector('.msg').hidden = true;
    });
    assert.ok(await clickByText(s, '#page-libs button', '把现有要求存为预设…'));
  };
  // Ninety Chinese characters: 270 bytes in a file name, which the file system does not take.
  await saveAs('权利要求书'.repeat(18));
  const said = await s.waitFor(() => {
    const b = [...document.querySelectorAll('#page-libs button')].find((x) => x.textContent === '把现有要求存为预设…');
    const m = b && b.closest('.card').querySelector('.msg');
    return m && !m.hidden && m.textContent;
  }, { what: 'the refused preset' });
  assert.match(said, /^名称过长,超出了系统允许的文件名长度,未保存。请换一个较短的名称/);
  await saveAs('权利要求书');
  await s.waitFor(() => !!document.querySelector('#page-libs tr[data-preset="权利要求书"]'), { what: 'the preset listed' });
  assert.deepEqual((await s.invoke('list_presets')).value.presets.map((p) => p.name), ['权利要求书']);
});
