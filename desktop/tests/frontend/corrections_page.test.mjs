// The road from a reviewer's corrections to rules, drawn into a small stand-in document: without
// an open document its buttons say why nothing happens, in place of doing nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Text, PageElement as Element } from './stand_in_dom.mjs';

// Just enough of a document for the dialog: elements, text nodes, attributes and events (the
// shared stand-in's page element).
const body = new Element('body');
globalThis.document = {
  createElement: (t) => new Element(t),
  createTextNode: (t) => new Text(t),
  // An id is found in the body: the dialog puts the focus back on its own buttons.
  querySelector: (sel) => (/^#[\w-]+$/.test(sel) ? body.byId(sel.slice(1)) || null : null),
  querySelectorAll: () => [],
  addEventListener() {},
  body,
  activeElement: null,
};

// Commands answered from `now`; any other is not part of this build.
// What the road's drawing asks of an element beyond the shared stand-in's.
Object.assign(Element.prototype, {
  append(...kids) { for (const k of kids) this.appendChild(typeof k === 'string' ? new Text(k) : k); },
  focus() {},
  scrollIntoView() {},
});

class Bridge {
  constructor() { this.calls = []; this.now = {}; }
  async invoke(name, args) {
    this.calls.push({ name, args });
    if (name in this.now) return structuredClone(this.now[name]);
    throw `Command ${name} not found`;
  }
  listen() {}
}
const bridge = new Bridge();
globalThis.window = { __LINVO__: bridge };

const { setupCorrections, openCorrections, distillCard } = await import('../../frontend/corrections_page.js');

const NO_DOCUMENT = '请先在工作台打开一个文件(审校后的终稿或其一审版本)。';

test('finding the corrections without an open document says why, and asks nothing of the program', async () => {
  setupCorrections({ workbench: { doc: null } });
  await openCorrections();
  const msg = body.byId('corr-msg');
  assert.equal(msg.hidden, false);
  assert.equal(msg.textContent, NO_DOCUMENT);
  // The word gone (dismissed, or another message shown and cleared since), the button says it
  // again, whatever the version fields hold.
  for (const [orig, final] of [['', ''], ['/d/a.firstpass.sdlxliff', '/d/a.sdlxliff']]) {
    while (msg.firstChild) msg.removeChild(msg.firstChild);
    msg.hidden = true;
    body.byId('corr-orig').value = orig;
    body.byId('corr-final').value = final;
    const mine = body.all((e) => e.attrs.id === 'corr-mine')[0];
    await mine.fire('click');
    assert.equal(msg.hidden, false, `${orig} ${final}`);
    assert.equal(msg.textContent, NO_DOCUMENT, `${orig} ${final}`);
    assert.equal(body.byId('corr-report').textContent, '尚未比较。');
  }
  assert.deepEqual(bridge.calls.map((c) => c.name).filter((n) => n === 'mine_corrections'), []);
});

test('every button of the road says why without an open document, beside itself, and asks nothing of the program', async () => {
  setupCorrections({ workbench: { doc: null } });
  await openCorrections();
  const pickers = body.byText('BUTTON', '选择…');
  assert.equal(pickers.length, 2);
  // [the button, the message it speaks in]
  const presses = [
    [pickers[0], 'corr-msg'], [pickers[1], 'corr-msg'], [body.byId('corr-mine'), 'corr-msg'],
    [body.byId('corr-merge'), 'corr-merge-msg'], [body.byId('corr-group-hand'), 'corr-merge-msg'],
    [body.byId('corr-draft'), 'corr-add-msg'], [body.byId('corr-add'), 'corr-add-msg'],
  ];
  const asked = bridge.calls.length;
  for (const [b, id] of presses) {
    const msg = body.byId(id);
    for (const m of ['corr-msg', 'corr-merge-msg', 'corr-add-msg'].map((x) => body.byId(x))) {
      while (m.firstChild) m.removeChild(m.firstChild);
      m.hidden = true;
    }
    await b.fire('click');
    assert.equal(msg.hidden, false, b.textContent);
    assert.equal(msg.textContent, NO_DOCUMENT, b.textContent);
  }
  assert.deepEqual(bridge.calls.slice(asked), []);
  // Nothing was drawn as found, grouped or drafted.
  assert.equal(body.byId('corr-report').textContent, '尚未比较。');
  assert.equal(body.byId('corr-groups').textContent, '还没有分组。');
  assert.equal(body.byId('corr-drafts').textContent, '没有规则草稿。');
});

// A document whose side file holds one group of its one chosen candidate, and a local engine.
const DOC = '/d/a.sdlxliff';
const GROUP = { name: '外壳', kind: 'term', reprOld: '壳体', reprNew: '外壳', coreOld: '壳体', coreNew: '外壳', memberIds: [1], note: '' };
function answerWith(merge) {
  bridge.now = {
    load_settings: JSON.stringify({ ui: { engine: { kind: 'acp', command: 'agent' } } }), release_channel: 'dev',
    load_correction_groups: { version: 1, origPath: '/d/a.firstpass.bak', finalPath: DOC, report: { pairs: 1 },
      cands: [{ id: 1, old: '壳体', new: '外壳', freq: 2, sample: '', chosen: true }], groups: [GROUP], notes: [] },
    load_rule_drafts: { drafts: [] }, list_rulelibs: [], save_correction_groups: null, merge_corrections: merge,
  };
}
// The message's own words, without its details toggle, and the raw text behind that toggle.
const said = (msg) => msg.childNodes.filter((n) => n instanceof Text).map((n) => n.data).join('');
const detail = (msg) => { const d = msg.all((e) => e.tagName === 'CODE')[0]; return d ? d.textContent : ''; };

test('a grouping answer the program could not read leaves the saved groups as they are, and says so', async () => {
  globalThis.confirm = () => true;
  const cases = [
    // [the command's answer, what the translator is told after the lead, kept for 详情]
    [{ groups: [], report: ['未从模型输出中找到 JSON 对象'] }, /没有所要求的 JSON 对象/, '未从模型输出中找到 JSON 对象'],
    [{ groups: [], report: ['合并 JSON 解析失败:invalid type: string "1", expected u32 at line 1 column 40'] },
      /不是所要求的格式:有一项的值类型不对\(应为数字,给的是文字\)/, 'invalid type: string "1", expected u32'],
    [{ groups: [], report: ['合并 JSON 解析失败:missing field `name` at line 1 column 12'] }, /有一项缺少“name”/, 'missing field `name`'],
  ];
  for (const [answer, words, raw] of cases) {
    answerWith(answer);
    setupCorrections({ workbench: { doc: { path: DOC }, termSettings: null } });
    await openCorrections();
    const asked = bridge.calls.length;
    await body.byId('corr-merge').fire('click');
    const msg = body.byId('corr-merge-msg');
    const text = said(msg);
    assert.ok(text.startsWith('归组失败,现有分组未改动:'), text);
    assert.match(text, words);
    assert.doesNotMatch(text, /invalid|missing|expected/);
    assert.ok(detail(msg).includes(raw), detail(msg));
    assert.deepEqual(bridge.calls.slice(asked).filter((c) => c.name === 'save_correction_groups'), [], answer.report[0]);
    assert.ok(body.byId('corr-groups').textContent.includes('外壳'), answer.report[0]);
  }
  // A grouping that reads is taken and kept beside the document, as before.
  answerWith({ groups: [{ ...GROUP, name: '壳体改外壳' }], report: [] });
  await openCorrections();
  const asked = bridge.calls.length;
  await body.byId('corr-merge').fire('click');
  const saves = bridge.calls.slice(asked).filter((c) => c.name === 'save_correction_groups');
  assert.equal(saves.length, 1);
  assert.deepEqual(saves[0].args.data.groups.map((g) => g.name), ['壳体改外壳']);
  assert.match(said(body.byId('corr-merge-msg')), /模型归出 1 个分组/);
});

test('a distillation answer that did not read is a failure in the translator\'s words, the reader\'s behind 详情', async () => {
  const draftOf = (report, extra = {}) => ({ termMap: [], forbidden: [], requiredPatterns: [], consistency: null, variantAllowed: [],
    reviewOnly: [], report, ...extra });
  bridge.now.distill_rules = draftOf([], { reviewOnly: [{ label: '数字', text: '数字用阿拉伯数字' }] });
  const card = distillCard();
  body.appendChild(card);
  card.byId('distill-guide').value = '数字用阿拉伯数字。';
  await card.byId('distill-run').fire('click');
  assert.match(card.byId('distill-summary').textContent, /模型给出/);
  const cases = [
    [draftOf(['规则 JSON 解析失败:missing field `whenSource` at line 1 column 186']), /有一项缺少“whenSource”/],
    [draftOf(['未从模型输出中找到 JSON 对象']), /没有所要求的 JSON 对象/],
  ];
  for (const [answer, words] of cases) {
    bridge.now.distill_rules = answer;
    await card.byId('distill-run').fire('click');
    const msg = card.byId('distill-msg');
    const text = said(msg);
    assert.ok(text.startsWith('提炼失败:'), text);
    assert.match(text, words);
    assert.doesNotMatch(text, /missing|JSON 解析失败/);
    assert.equal(detail(msg), answer.report[0]);
    // The rules of the earlier answer stay drawn.
    assert.match(card.byId('distill-summary').textContent, /模型给出/);
  }
  // The model's own report line beside rules it gave is its note, not a failure.
  bridge.now.distill_rules = draftOf(['未从模型输出中找到 JSON 对象'], { termMap: [{ source: 'housing', target: '外壳' }] });
  await card.byId('distill-run').fire('click');
  assert.equal(card.byId('distill-msg').hidden, true);
});
