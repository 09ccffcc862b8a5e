// The road from a reviewer's corrections to rules, in the real window on a real file: a copy of
// the file edited and saved in the page is the final version, its pristine copy the earlier one;
// the corrections between them are mined, grouped through a model (once cancelled), kept beside
// the document and read again, made into rule drafts and added to a rule library (once refused
// by a revision conflict, with nothing written); the next check finds the new rules. And on the
// libraries page a style guide read from a file is distilled into rules of the same library.
// The model is a small OpenAI-compatible provider on loopback.
// Needs: LINVO_APP and LINVO_REALWORLD_DIR (the road skips without them).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createServer } from 'node:http';
import { makeHome, homeEnv, removeHome } from './home.mjs';
import { Keys } from './webdriver.mjs';
import { openDocument, retypeTarget, saveDocument, snapshot, startWindow, clickInMenu, until, answerConfirms } from './steps.mjs';

const app = process.env.LINVO_APP;
const realworld = process.env.LINVO_REALWORLD_DIR;
const out = process.env.LINVO_E2E_OUT || join(tmpdir(), 'linvo-e2e-artifacts');
const trackedFile = realworld && join(realworld, 'ChangeTracking_Trados_1.sdlxliff');
const spellingFile = realworld && join(realworld, 'Configuring_Spelling_Checker.doc.sdlxliff');
const missing = !app ? 'LINVO_APP is not set' : ![trackedFile, spellingFile].every((f) => f && existsSync(f)) ? 'the real-world files are absent' : '';

let driver;
let s;
let home;
let provider;
let doc;
let libId;

// The model: it groups every correction of a merge prompt into one group named after the first,
// and answers a distillation with a fixed draft. While `held` it keeps its answer until `release()`.
function fakeProvider() {
  const p = { prompts: [], held: false, waiting: [], failNext: false };
  p.release = () => { for (const go of p.waiting.splice(0)) go(); };
  p.server = createServer((req, res) => {
    let data = '';
    req.setEncoding('utf8'); // a piece may end inside a character: the decoder carries it over
    req.on('data', (c) => { data += c; });
    req.on('end', () => {
      const reply = (status, v) => { res.writeHead(status, { 'content-type': 'application/json' }); res.end(JSON.stringify(v)); };
      if (req.method !== 'POST' || req.url !== '/v1/chat/completions') return reply(404, { error: { message: 'not found' } });
      const user = JSON.parse(data).messages.find((m) => m.role === 'user').content;
      p.prompts.push(user);
      if (p.failNext) {
        p.failNext = false;
        return reply(503, { error: { message: 'overloaded' } });
      }
      let answer;
      if (user.startsWith('你在归并')) {
        const items = [...user.matchAll(/^\[(\d+)\] (.*) → (.*) ×(\d+)$/gm)].map((m) => ({ id: Number(m[1]), old: m[2], new: m[3] }));
        answer = { groups: [{ name: items[0].new, kind: 'term', reprOld: items[0].old, reprNew: items[0].new, coreOld: items[0].old, coreNew: items[0].new,
          memberIds: items.map((x) => x.id), note: '同一术语' }], report: [] };
      } else {
        answer = {
          termMap: [{ source: 'Paragraph', target: '段落', scope: 'all', note: '术语表' }],
          forbidden: [{ term: 'CHANGE TRACKING', note: '指南:标题要译出', isRegex: false, scope: 'all' }],
          reviewOnly: [{ label: '语气', text: '使用书面语' }],
          consistency: { enabled: true, minVariantsToFlag: 2, ignoreSourceShorterThan: 3 },
        };
      }
      const send = () => reply(200, { choices: [{ message: { role: 'assistant', content: '好的:\n' + JSON.stringify(answer) }, finish_reason: 'stop' }] });
      if (p.held) p.waiting.push(send); else send();
    });
  });
  return new Promise((resolve) => p.server.listen(0, '127.0.0.1', () => { p.url = `http://127.0.0.1:${p.server.address().port}`; resolve(p); }));
}

const shown = (id) => s.execute((x) => { const m = document.getElementById(x); return m && !m.hidden ? m.textContent : ''; }, id);
const waitShown = (id, re, what) => s.waitFor((x, r) => {
  const m = document.getElementById(x);
  return m && !m.hidden && new RegExp(r).test(m.textContent) && m.textContent;
}, { what }, id, re.source);
const sideFile = (suffix) => (existsSync(doc + suffix) ? JSON.parse(readFileSync(doc + suffix, 'utf8')) : undefined);
const library = async () => (await s.invoke('load_rulelib', { id: libId })).value.lib;

// Whether the page's layout of the element `css` and what it holds fits: no text cut off at the
// right of its box, no box past the window's right edge.
const overflowing = (css) => s.execute((sel) => {
  const root = document.querySelector(sel);
  const bad = [];
  for (const e of [root, ...root.querySelectorAll('*')]) {
    if (e.closest('.corr-scroll') && e !== e.closest('.corr-scroll')) continue;
    const r = e.getBoundingClientRect();
    if (r.width && r.right > window.innerWidth + 1) bad.push(`${e.tagName}.${e.className} right ${Math.round(r.right)}`);
  }
  return bad.slice(0, 5);
}, css);

before(async () => {
  if (missing) return;
  mkdirSync(out, { recursive: true });
  provider = await fakeProvider();
  home = makeHome('linvo-corrections-');
  const env = homeEnv(home, 'http://127.0.0.1:9', { LINVO_CHANNEL: 'dev', LINVO_DEEPSEEK_BASE_URL: provider.url });
  ({ driver, s } = await startWindow(app, env));
  // The provider engine with the translator's own key, and a rule library the checks use.
  await s.click('#tabs button[data-page="engines"]');
  await s.waitFor(() => document.getElementById('engine-kind'), { what: 'the engine form' });
  await s.execute(() => {
    const kind = document.getElementById('engine-kind');
    kind.value = 'api';
    kind.dispatchEvent(new Event('change'));
    kind.closest('.form').querySelectorAll('select')[1].value = 'deepseek';
    document.getElementById('engine-model').value = 'deepseek-chat';
  });
  await s.click('#engine-save');
  await s.waitFor(() => document.getElementById('engine-msg').textContent === '已保存。', { what: 'the engine saved' });
  assert.deepEqual(await s.invoke('byok_set', { provider: 'deepseek', key: 'sk-e2e-corrections' }), { value: null });
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.getElementById('page-libs').dataset.drawn === 'true', { what: 'the libraries page' });
  await s.execute(() => {
    const card = [...document.querySelectorAll('#page-libs .card')].find((c) => c.querySelector('h2').textContent === '规则库');
    card.querySelector('.create-name').value = '审校规则';
    card.querySelector('.create-button').click();
  });
  libId = await s.waitFor(() => { const e = document.querySelector('.lib-editor'); return e && e.dataset.id; }, { what: 'the new rule library' });
});

after(async () => {
  if (s) await s.close();
  if (driver) driver.stop();
  if (provider) provider.server.close();
  removeHome(home);
});

test('corrections between two versions become groups, drafts and rules that the next check applies', { skip: missing || false }, async () => {
  // Without a document the dialog says what it needs.
  await s.click('#tabs button[data-page="work"]');
  await clickInMenu(s, '#corrections-open');
  assert.match(await shown('corr-msg'), /^请先在工作台打开一个文件/);
  assert.equal(await s.execute(() => document.getElementById('corr-report').textContent), '尚未比较。');
  await s.click('#corr-close');

  // The final version: a copy of the real file whose segment 3 the reviewer corrected in the page.
  doc = join(home, 'docs', 'tracked.sdlxliff');
  writeFileSync(doc, readFileSync(trackedFile));
  await openDocument(s, doc);
  await retypeTarget(s, '3', '段落 #2 INSERTED.');
  await saveDocument(s);
  assert.ok(existsSync(doc + '.orig.bak'), 'the first save kept the pristine copy');

  // The dialog offers the pristine copy as the earlier version and the document as the final one.
  await clickInMenu(s, '#corrections-open');
  await s.waitFor(() => document.getElementById('corrections').dataset.loaded === 'true', { what: 'the corrections dialog' });
  assert.deepEqual(await s.execute(() => [document.getElementById('corr-orig').value, document.getElementById('corr-final').value]), [doc + '.orig.bak', doc]);
  // A version that is not there is said in words, and nothing is mined.
  await s.execute((p) => { document.getElementById('corr-orig').value = p; }, doc + '.gone.sdlxliff');
  await s.click('#corr-mine');
  const gone = await waitShown('corr-msg', /没有找出改动/, 'the missing version');
  assert.match(gone, /^没有找出改动:找不到文件/);
  assert.equal(await s.execute(() => document.getElementById('corr-report').textContent), '尚未比较。');
  assert.equal(sideFile('.correctiongroups.json'), undefined, 'nothing is kept of a mining that failed');
  await s.execute((p) => { document.getElementById('corr-orig').value = p; }, doc + '.orig.bak');
  await s.click('#corr-mine');
  const report = await s.waitFor(() => { const t = document.getElementById('corr-report').textContent; return /找到|没有找到/.test(t) && t; }, { what: 'the mining' });
  assert.match(report, /^找到 1 条译文改动候选/);
  assert.match(report, /一一对应/);
  const cands = await s.execute(() => [...document.querySelectorAll('#corr-cands tbody tr')].map((tr) => [...tr.querySelectorAll('td')].slice(2, 5).map((td) => td.textContent)));
  assert.deepEqual(cands, [['PARAGRAPH', '段落', '1']]);
  assert.equal(sideFile('.correctiongroups.json').cands.length, 1, 'the candidates are kept beside the document');
  await snapshot(s, 'corrections-mined');
  assert.deepEqual(await overflowing('#corrections .help-box'), []);

  // A grouping cancelled while the model thinks: its late answer changes nothing.
  provider.held = true;
  await s.click('#corr-merge');
  const turn = await s.execute(() => document.getElementById('corrections').dataset.mergeTurn);
  await until(() => provider.waiting.length === 1, 'the merge prompt');
  assert.match(await shown('corr-merge-msg'), /正在请模型归组 1 条改动/);
  await s.click('#corr-merge-cancel');
  assert.match(await shown('corr-merge-msg'), /已取消归组/);
  provider.held = false;
  provider.release();
  await s.waitFor((n) => document.getElementById('corrections').dataset.mergeEnded === n, { what: 'the cancelled merge to end' }, turn);
  assert.equal(await s.execute(() => document.querySelectorAll('#corr-groups tbody tr').length), 0);
  const prompt = provider.prompts.at(-1);
  assert.match(prompt, /输入候选\(共 1 条\):\n\[1\] PARAGRAPH → 段落 ×1\n$/);

  await s.click('#corr-merge');
  await waitShown('corr-merge-msg', /模型归出 1 个分组/, 'the groups');
  // The translator renames the group; the name is kept in the side file.
  await s.execute(() => {
    const name = document.querySelector('#corr-groups tbody tr [data-field="name"]');
    name.value = '段落(术语)';
    name.dispatchEvent(new Event('change'));
  });
  await until(() => { const g = sideFile('.correctiongroups.json'); return g && g.groups.length === 1 && g.groups[0].name === '段落(术语)'; }, 'the renamed group saved');
  assert.equal(await s.execute(() => document.querySelector('#corr-cands tbody tr td:last-child').textContent), '段落(术语)');
  assert.deepEqual(sideFile('.correctiongroups.json').groups[0].memberIds, [1]);

  // Closed and opened again, the dialog reads what the side file keeps.
  await s.click('#corr-close');
  await clickInMenu(s, '#corrections-open');
  await s.waitFor(() => document.getElementById('corrections').dataset.loaded === 'true', { what: 'the dialog again' });
  assert.equal(await s.execute(() => document.querySelector('#corr-groups tbody tr [data-field="name"]').value), '段落(术语)');
  assert.match(await shown('corr-msg'), /已读入上次保存的 1 条改动候选和 1 个分组/);

  // Four drafts of the group: one stays a forbidden term, one becomes a required pattern (the
  // term's mapping), one is dropped, and one is unticked before the others' edits draw the table
  // again: it stays a draft and is not added.
  for (let n = 0; n < 4; n++) await s.click('#corr-draft');
  await s.waitFor(() => document.querySelectorAll('#corr-drafts tbody tr').length === 4, { what: 'the drafts' });
  await s.execute(() => {
    const pick = document.querySelectorAll('#corr-drafts tbody tr')[3].querySelector('.draft-pick');
    pick.checked = false;
    pick.dispatchEvent(new Event('change'));
  });
  assert.deepEqual(await s.execute(() => document.querySelector('#corr-drafts tbody tr [data-field="term"]').value), 'PARAGRAPH');
  await s.execute(() => {
    const rows = () => document.querySelectorAll('#corr-drafts tbody tr');
    const type = rows()[1].querySelector('[data-field="type"]');
    type.value = 'required';
    type.dispatchEvent(new Event('change'));
    const when = rows()[1].querySelector('[data-field="whenSource"]');
    when.value = 'Paragraph';
    const label = rows()[1].querySelector('[data-field="label"]');
    label.value = '段落(术语)';
    label.dispatchEvent(new Event('input'));
    label.dispatchEvent(new Event('change'));
    when.dispatchEvent(new Event('input'));
    when.dispatchEvent(new Event('change'));
    [...rows()[2].querySelectorAll('button')].find((b) => b.textContent === '删除').click();
  });
  await until(() => { const d = sideFile('.ruledrafts.json'); return d && d.drafts.length === 3 && d.drafts[1].whenSource === 'Paragraph'; }, 'the drafts saved');
  assert.deepEqual(await s.execute(() => [...document.querySelectorAll('#corr-drafts .draft-pick')].map((b) => b.checked)), [true, true, false]);
  await snapshot(s, 'corrections-drafts');
  assert.deepEqual(await overflowing('#corrections .help-box'), []);

  // The library written elsewhere after the dialog read it: nothing of the batch lands.
  assert.equal(await s.execute(() => document.getElementById('corr-lib').value), libId);
  assert.equal(await s.execute(() => document.getElementById('corr-lib').selectedOptions[0].textContent), '审校规则(本文件检查使用)');
  const read = await library();
  assert.equal((await s.invoke('save_rulelib', { id: libId, lib: { ...read, description: '另处修改' }, expectedRevision: read.revision })).value, read.revision + 1);
  const revBefore = read.revision;
  await s.click('#corr-add');
  const refused = await waitShown('corr-add-msg', /没有写入/, 'the conflict');
  assert.match(refused, /“审校规则”在读取之后已被另处修改/);
  const afterConflict = await library();
  assert.deepEqual([afterConflict.revision, afterConflict.description, afterConflict.forbidden, afterConflict.requiredPatterns],
    [revBefore + 1, '另处修改', [], []]);
  assert.equal(sideFile('.ruledrafts.json').drafts.length, 3, 'the drafts stay');
  await snapshot(s, 'corrections-conflict');

  await s.click('#corr-add');
  const added = await waitShown('corr-add-msg', /已把/, 'the rules added');
  assert.match(added, /^已把 2 条规则加入规则库“审校规则”\(修订 \d+\)。/);
  const lib = await library();
  assert.equal(lib.description, '另处修改', 'the write elsewhere is kept');
  assert.deepEqual(lib.forbidden.map((f) => [f.term, f.isRegex]), [['PARAGRAPH', false]]);
  assert.match(lib.forbidden[0].note, /应改为“段落”/);
  assert.deepEqual(lib.requiredPatterns.map((r) => [r.whenSource, r.requireTarget, r.label, r.whenSourceIsRegex, r.requireTargetIsRegex]), [['Paragraph', '段落', '段落(术语)', false, false]]);
  await until(() => { const d = sideFile('.ruledrafts.json'); return d && d.drafts.length === 1; }, 'the drafts taken');
  assert.equal(await s.execute(() => document.querySelectorAll('#corr-drafts tbody tr').length), 1, 'the unticked draft stays');

  // The next check applies the new rules: the old wording where it is still written, and the
  // term's rendering where the source names it.
  await s.press('\uE00C');
  assert.equal(await s.execute(() => document.getElementById('corrections').hidden), true);
  await s.execute(() => { document.getElementById('report-msg').hidden = true; });
  await s.click('#check');
  await s.waitFor(() => { const m = document.getElementById('report-msg'); return !m.hidden && /^(通过|未通过)/.test(m.textContent); }, { what: 'the check' });
  const found = await s.execute(() => [...document.querySelectorAll('#report .item')].map((x) => [x.dataset.mid, x.textContent]));
  const at = (mid, word) => found.some(([m, t]) => m === mid && t.includes(word));
  assert.ok(at('4', 'PARAGRAPH'), JSON.stringify(found));
  for (const mid of ['2', '4', '5']) assert.ok(at(mid, '段落'), `${mid}: ${JSON.stringify(found)}`);
  assert.ok(!at('3', '段落'), JSON.stringify(found));
  await snapshot(s, 'corrections-checked');
});

test('a style guide read from a file is distilled into rules chosen for the library', { skip: missing || false }, async () => {
  const guide = join(home, 'docs', 'guide.txt');
  writeFileSync(guide, '标题一律译出,不保留英文。\nParagraph 译为“段落”。\n');
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.getElementById('page-libs').dataset.drawn === 'true' && document.getElementById('distill'), { what: 'the distill card' });
  await s.invoke('plugin:automation|answer_dialog', { path: guide });
  await s.execute(() => [...document.querySelectorAll('#distill button')].find((b) => b.textContent === '从文件读取…').click());
  await waitShown('distill-msg', /已读入 guide\.txt/, 'the guide read');
  assert.equal(await s.execute(() => document.getElementById('distill-guide').value), readFileSync(guide, 'utf8'));
  await s.execute(() => { document.getElementById('distill-terms').value = 'Paragraph = 段落'; });

  // A model that fails is said in words, and nothing is offered.
  provider.failNext = true;
  await s.click('#distill-run');
  const failed = await waitShown('distill-msg', /提炼失败/, 'the failure');
  assert.match(failed, /^提炼失败:模型服务暂时不可用/);
  assert.equal(await s.execute(() => document.querySelectorAll('.distill-pick').length), 0);

  await s.click('#distill-run');
  const summary = await s.waitFor(() => { const e = document.getElementById('distill-summary'); return e && e.textContent; }, { what: 'the draft' });
  assert.match(summary, /术语\(原文→译文\) 1 条、禁用词 1 条、仅供审校的规则 1 条、译法一致性检查 1 条/);
  const prompt = provider.prompts.at(-1);
  assert.ok(prompt.includes('【风格指南】\n标题一律译出') && prompt.includes('【术语表(source = target)】\nParagraph = 段落\n'), prompt);
  await snapshot(s, 'corrections-distilled');
  assert.deepEqual(await overflowing('#distill'), []);

  // The consistency settings are left out; the term is the library's already.
  const revBefore = (await library()).revision;
  await s.execute(() => {
    const picks = [...document.querySelectorAll('.distill-pick')];
    picks[picks.length - 1].checked = false;
  });
  await s.waitFor((id) => { const l = document.getElementById('distill-lib'); return l && [...l.options].some((o) => o.value === id); }, { what: 'the libraries to add to' }, libId);
  await s.execute((id) => { document.getElementById('distill-lib').value = id; }, libId);
  await s.click('#distill-add');
  const added = await waitShown('distill-add-msg', /已把/, 'the distilled rules added');
  assert.match(added, /^已把 2 条规则加入规则库“审校规则”\(修订 \d+\),1 条规则库中已有,未重复加入。/);
  const lib = await library();
  assert.equal(lib.revision, revBefore + 1);
  assert.deepEqual(lib.forbidden.map((f) => f.term), ['PARAGRAPH', 'CHANGE TRACKING']);
  assert.equal(lib.requiredPatterns.length, 1);
  assert.deepEqual(lib.reviewOnlyRules.map((r) => r.label), ['语气']);
  assert.equal(lib.recommendedConsistency ?? null, null);
  // The library's row in the list follows the write.
  assert.equal(await s.execute((id) => document.querySelector(`tr[data-rulelib="${id}"]`).children[4].textContent, libId), String(lib.revision));
});

test('a French file\'s corrections are not candidates, and the dialog says why', { skip: missing || false }, async () => {
  const french = join(home, 'docs', 'spelling.sdlxliff');
  writeFileSync(french, readFileSync(spellingFile));
  await openDocument(s, french);
  await retypeTarget(s, '1', 'Configurer le correcteur orthographique');
  await saveDocument(s);
  await clickInMenu(s, '#corrections-open');
  await s.waitFor(() => document.getElementById('corrections').dataset.loaded === 'true', { what: 'the corrections dialog' });
  // The road of the other document is not this one's.
  assert.equal(await s.execute(() => document.querySelectorAll('#corr-groups tbody tr').length), 0);
  assert.equal(await s.execute(() => document.getElementById('corr-orig').value), french + '.orig.bak');
  await s.click('#corr-mine');
  const report = await s.waitFor(() => { const t = document.getElementById('corr-report').textContent; return /找到/.test(t) && t; }, { what: 'the mining' });
  assert.equal(report, '两个版本之间没有找到含汉字的译文改动(只统计原译或改后写法中有汉字的改动)。两个版本的句段一一对应。');
  await s.click('#corr-close');
});

test('a grouping whose answer comes after another file was opened is kept beside its own file', { skip: missing || false }, async () => {
  // Back on the first file, whose side file keeps one candidate and its renamed group.
  await openDocument(s, doc);
  await clickInMenu(s, '#corrections-open');
  await s.waitFor(() => document.getElementById('corrections').dataset.loaded === 'true', { what: 'the corrections dialog' });
  await answerConfirms(s, true);
  provider.held = true;
  await s.click('#corr-merge');
  const turn = await s.execute(() => document.getElementById('corrections').dataset.mergeTurn);
  await until(() => provider.waiting.length === 1, 'the merge prompt');
  // The translator moves on to the French file while the model thinks.
  await s.click('#corr-close');
  const french = join(home, 'docs', 'spelling.sdlxliff');
  await openDocument(s, french);
  await clickInMenu(s, '#corrections-open');
  await s.waitFor(() => document.getElementById('corrections').dataset.loaded === 'true', { what: 'the dialog on the French file' });
  provider.held = false;
  provider.release();
  await s.waitFor((n) => document.getElementById('corrections').dataset.mergeEnded === n, { what: 'the merge to end' }, turn);
  const said = await waitShown('corr-merge-msg', /智能归组已完成/, 'the word on the other file');
  assert.equal(said, 'tracked.sdlxliff 的智能归组已完成:模型归出 1 个分组,已保存在该文件旁。在工作台打开该文件后再打开此窗口即可查看。');
  // The French road shows nothing of it; the first file's side file holds the model's group.
  assert.equal(await s.execute(() => document.querySelectorAll('#corr-groups tbody tr').length), 0);
  await until(() => { const g = sideFile('.correctiongroups.json'); return g && g.groups.length === 1 && g.groups[0].name === '段落'; }, 'the groups kept beside the first file');
  assert.equal(sideFile('.correctiongroups.json').cands.length, 1);
  await s.click('#corr-close');
  await openDocument(s, doc);
  await clickInMenu(s, '#corrections-open');
  await s.waitFor(() => document.getElementById('corrections').dataset.loaded === 'true', { what: 'the dialog on the first file again' });
  assert.equal(await s.execute(() => document.querySelector('#corr-groups tbody tr [data-field="name"]').value), '段落');
  await s.click('#corr-close');
});

test('keys pressed over the dialog are its own, wherever the focus fell', { skip: missing || false }, async () => {
  await clickInMenu(s, '#corrections-open');
  await s.waitFor(() => document.getElementById('corrections').dataset.loaded === 'true', { what: 'the corrections dialog' });
  // A click on the dialog's text leaves the focus on the page itself.
  await s.execute(() => document.activeElement.blur());
  await s.press(Keys.enter);
  await s.press(Keys.down);
  assert.deepEqual(await s.execute(() => [document.getElementById('editor').hidden, document.getElementById('corrections').hidden]), [true, false],
    'the grid behind did not take the keys');
  // Tab past the last control comes back to the first: the keyboard does not leave the dialog
  // for the page behind it.
  await s.execute(() => document.getElementById('corr-close').focus());
  await s.press(Keys.tab);
  assert.equal(await s.execute(() => document.activeElement.id), 'corr-orig');
  await s.press(Keys.escape);
  assert.equal(await s.execute(() => document.getElementById('corrections').hidden), true, 'Esc closes the dialog');
  assert.equal(await s.execute(() => document.activeElement.className), 'grid-scroll', 'the keys go to the grid again');
});
