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
  querySelector: () => null,
  querySelectorAll: () => [],
  addEventListener() {},
  body,
  activeElement: null,
};

class Bridge {
  constructor() { this.calls = []; }
  async invoke(name, args) {
    this.calls.push({ name, args });
    throw `Command ${name} not found`;
  }
  listen() {}
}
const bridge = new Bridge();
globalThis.window = { __LINVO__: bridge };

const { setupCorrections, openCorrections } = await import('../../frontend/corrections_page.js');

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
