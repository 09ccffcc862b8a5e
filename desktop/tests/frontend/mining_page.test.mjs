// The term mining dialog's words for a model mining whose answers could not be read: a failure of
// the model's answer, never "no candidates".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Text, PageElement as Element } from './stand_in_dom.mjs';

globalThis.document = {
  createElement: (t) => new Element(t), createTextNode: (t) => new Text(t), querySelector: () => null, querySelectorAll: () => [],
  addEventListener() {}, body: new Element('body'),
};
globalThis.window = { __LINVO__: { invoke: async (name) => { throw `Command ${name} not found`; }, listen() {} } };

const { unreadableMiningText } = await import('../../frontend/mining_page.js');

test('a mining whose answers could not be read says so, with how many batches, and never that nothing was found', () => {
  const cases = [
    // [the command's failure, pairs, unit, what the words must say]
    ['TERM_MINING_UNREADABLE:1/1:未找到 JSON 对象', 14, '句段', /^模型挖掘没有得到结果:模型对 14 个句段的回答无法读取/],
    ['TERM_MINING_UNREADABLE:3/3:JSON 解析失败: expected value', 300, '句对', /300 个句对分 3 批发给模型,每一批的回答无法读取/],
    ['TERM_MINING_UNREADABLE:1/2:未找到 JSON 对象', 120, '句段', /分 2 批发给模型,其中 1 批的回答无法读取.*其余批次没有给出术语候选/],
  ];
  for (const [raw, pairs, unit, words] of cases) {
    const said = unreadableMiningText(raw, pairs, unit);
    assert.ok(said, raw);
    assert.match(said.text, words);
    assert.doesNotMatch(said.text, /没有找到术语候选|JSON 对象|expected/);
    assert.equal(said.detail, raw);
  }
  // Any other failure is the page's usual one.
  for (const other of ['anthropic 500 Internal Server Error: down', '挖掘/辅助功能暂不支持云引擎,请在设置改用 API/本地引擎', new Error('x')]) {
    assert.equal(unreadableMiningText(other, 3), null);
  }
});
