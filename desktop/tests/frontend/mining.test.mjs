import { test } from 'node:test';
import assert from 'node:assert/strict';
import { localSidesTurned, miningPairs, memoryMiningPairs, MEMORY_PROVENANCE, MEMORY_MINING_MAX_PAIRS, memoryMiningLimit, memoryFileChoice, candidateRows, provenanceNumbers, termbaseMark, termsWithPicked, addedText, miningEngineRefusal, minedText,
  savedQueries, queriesWith, queriesWithout, queryText } from '../../frontend/mining.js';

const segs = [
  { source: '所述半导体（semiconductor）层', target: 'the semiconductor layer' },
  { source: '基板', target: '' },
  { source: '', target: 'orphan' },
  { source: '栅极', target: 'gate' },
];

test('the local miner gets the English side as src and the Chinese side as tgt, whichever the document translates from', () => {
  for (const [langs, turned] of [
    [{ source: 'zh-CN', target: 'en-US' }, true],
    [{ source: 'en-US', target: 'zh-CN' }, false],
    [{ source: 'en-US', target: 'fr-FR' }, false],
    [{ source: 'zh-CN', target: 'zh-TW' }, false],
    [{ source: '', target: '' }, false],
  ]) assert.equal(localSidesTurned(langs), turned, JSON.stringify(langs));
  // From Chinese: turned, named by segment number, weight 1; a segment without the Chinese side is left out.
  assert.deepEqual(miningPairs(segs, { source: 'zh-CN', target: 'en-US' }, 'local'), [
    { src: 'the semiconductor layer', tgt: '所述半导体（semiconductor）层', provenance: '#1', weight: 1 },
    { src: '', tgt: '基板', provenance: '#2', weight: 1 },
    { src: 'gate', tgt: '栅极', provenance: '#4', weight: 1 },
  ]);
  // Into Chinese: as it stands, an untranslated segment has nothing to search.
  assert.deepEqual(miningPairs([{ source: 'gate', target: '栅极' }, { source: 'layer', target: '' }], { source: 'en', target: 'zh' }, 'local'),
    [{ src: 'gate', tgt: '栅极', provenance: '#1', weight: 1 }]);
});

test('the model is sent the document\'s own direction, and only segments with both sides', () => {
  assert.deepEqual(miningPairs(segs, { source: 'zh-CN', target: 'en-US' }, 'llm').map((p) => [p.src, p.tgt, p.provenance]), [
    ['所述半导体（semiconductor）层', 'the semiconductor layer', '#1'],
    ['栅极', 'gate', '#4'],
  ]);
});

test('a memory\'s pairs are mined as a reader sees them, each weighing its use count', () => {
  // Rows as tm_dump_pairs answers them: the stored markup of both sides and the use count.
  const rows = [
    ['所述<g id="1">半导体</g>（semiconductor）层', 'the <g id="1">semiconductor</g> layer', 5],
    ['栅极&amp;源极', 'gate &amp; source', 0],
    ['基板', '', 3],
    ['<x id="2"/>', 'text only on one side', 2],
  ];
  assert.deepEqual(memoryMiningPairs(rows, { source: 'zh-CN', target: 'en-US' }, 'local'), [
    { src: 'the semiconductor layer', tgt: '所述半导体（semiconductor）层', provenance: MEMORY_PROVENANCE, weight: 5 },
    { src: 'gate & source', tgt: '栅极&源极', provenance: MEMORY_PROVENANCE, weight: 0 },
    { src: '', tgt: '基板', provenance: MEMORY_PROVENANCE, weight: 3 },
  ]);
  // The model gets the memory's own direction, and only pairs with both sides.
  assert.deepEqual(memoryMiningPairs(rows, { source: 'zh-CN', target: 'en-US' }, 'llm').map((p) => [p.src, p.tgt, p.weight]), [
    ['所述半导体（semiconductor）层', 'the semiconductor layer', 5],
    ['栅极&源极', 'gate & source', 0],
  ]);
  assert.deepEqual(memoryMiningPairs(null, { source: 'en', target: 'zh' }, 'local'), []);
  assert.match(minedText('local', 0, 0, true), /^本地挖掘未进行:记忆库中没有可挖掘的句对。$/);
  assert.match(minedText('local', 2, 7, true), /从 7 个句对中找到 2 条术语候选/);
});

test('candidates read in the document\'s direction, with their segments in number order', () => {
  const local = { sourceDisplay: 'semiconductor', sourceKey: 'semiconductor', target: '半导体', kind: 'gloss', confidence: 3, freq: 4,
    provenance: ['#10', '#2', '#3', 'tm'], sampleSrc: 'the semiconductor layer', sampleTgt: '所述半导体（semiconductor）层' };
  const [turned] = candidateRows([local], { turned: true });
  assert.deepEqual(turned, { id: 0, source: '半导体', target: 'semiconductor', kind: 'gloss', freq: 4, confidence: 3, segments: [2, 3, 10],
    elsewhere: ['tm'], sampleSource: '所述半导体（semiconductor）层', sampleTarget: 'the semiconductor layer' });
  const [straight] = candidateRows([{ ...local, sourceDisplay: '' }]);
  assert.equal(straight.source, 'semiconductor', 'the key stands in for an empty display');
  assert.equal(straight.target, '半导体');
  assert.deepEqual(candidateRows(null), []);
  // A model's candidate is placed in the segment its samples begin.
  const pairs = [{ src: '栅极形成', tgt: 'a gate', provenance: '#1', weight: 1 }, { src: '漏电极'.repeat(30), tgt: 'drain electrode', provenance: '#4', weight: 1 }];
  const llm = { sourceDisplay: '漏电极', sourceKey: '漏电极', target: 'drain electrode', kind: 'llm', confidence: 1, freq: 1, provenance: ['llm'],
    sampleSrc: '漏电极'.repeat(20), sampleTgt: 'drain electrode' };
  assert.deepEqual(candidateRows([llm], { pairs }).map((r) => [r.segments, r.elsewhere]), [[[4], []]]);
  assert.deepEqual(candidateRows([{ ...llm, sampleTgt: 'other' }], { pairs }).map((r) => [r.segments, r.elsewhere]), [[[], []]]);
  assert.deepEqual(provenanceNumbers(['llm']), { numbers: [], other: ['llm'] });
});

test('a candidate is marked by what the termbase holds of its source', () => {
  const terms = [{ source: 'Gate  Electrode', target: '栅电极' }, { source: 'gate electrode', target: '栅极电极' }, { source: 'g.*', target: 'x', sourceIsRegex: true }];
  for (const [row, want] of [
    [{ source: ' gate electrode ', target: '栅电极' }, { mark: 'same', targets: [] }],
    [{ source: 'gate electrode', target: '门电极' }, { mark: 'other', targets: ['栅电极', '栅极电极'] }],
    [{ source: 'g.*', target: 'x' }, { mark: 'new', targets: [] }],
    [{ source: 'drain', target: '漏极' }, { mark: 'new', targets: [] }],
  ]) assert.deepEqual(termbaseMark(row, terms), want, row.source);
});

test('picked rows are added once, after the terms already there', () => {
  const terms = [{ source: 'gate', target: '栅极', note: 'kept', forms: ['gates'] }];
  const rows = [{ source: 'Gate', target: '栅极' }, { source: ' drain ', target: ' 漏极 ' }, { source: 'drain', target: '漏极' }, { source: 'source', target: '' }];
  const r = termsWithPicked(terms, rows, '术语挖掘:a.sdlxliff');
  assert.deepEqual(r.terms, [terms[0], { source: 'drain', target: '漏极', forms: [], targetForms: [], note: '术语挖掘:a.sdlxliff', enforce: false, scope: '', sourceIsRegex: false }]);
  assert.deepEqual([r.added, r.held, r.blank], [1, 2, 1]);
  assert.equal(terms.length, 1, 'the termbase read is not changed in place');
  assert.equal(addedText('器件', r), '已加入术语库“器件”1 条术语。2 条已在术语库中,未重复加入。1 条缺原文或译文,未加入。');
});

test('a memory of more pairs than one run takes is refused in words, offering its source files that fit', () => {
  const max = MEMORY_MINING_MAX_PAIRS;
  const whole = { sourceLang: 'zh-CN', targetLang: 'en-US', sourceFile: null };
  const files = [
    { sourceFile: '/docs/big.sdlxliff', count: max + 5 },
    { sourceFile: '/docs/a.sdlxliff', count: max },
    { sourceFile: 'C:\\docs\\b.sdlxliff', count: 12 },
    { sourceFile: '/docs/empty.sdlxliff', count: 0 },
  ];
  // At the bound and below: mined as asked.
  for (const n of [0, 1, max]) assert.equal(memoryMiningLimit(whole, n, files), null, String(n));
  const over = memoryMiningLimit(whole, max + 1, files);
  assert.equal(over.text, `未挖掘:记忆库 zh-CN → en-US 的句对有 ${max + 1} 个,超过一次挖掘能处理的 ${max} 个。请改为挖掘一个来源文件的句对:`);
  // Only files within the bound and with pairs are offered, in the list's order.
  assert.deepEqual(over.files.map((f) => f.sourceFile), ['/docs/a.sdlxliff', 'C:\\docs\\b.sdlxliff']);
  assert.deepEqual(over.files.map(memoryFileChoice), [`a.sdlxliff(${max} 个句对)`, 'b.sdlxliff(12 个句对)']);
  assert.equal(memoryMiningLimit(whole, max + 1, files, 1).files.length, 1);
  // A file too large itself is named, and not offered again.
  const big = memoryMiningLimit({ ...whole, sourceFile: '/docs/big.sdlxliff' }, max + 5, files.slice(0, 1));
  assert.equal(big.text, `未挖掘:记忆库 zh-CN → en-US 中来自 big.sdlxliff 的句对有 ${max + 5} 个,超过一次挖掘能处理的 ${max} 个。请在工作台打开一个较小的文件,从“更多”菜单挖掘它的术语。`);
  assert.deepEqual(big.files, []);
  // No file fits: said so, with the road that is left.
  assert.match(memoryMiningLimit(whole, max * 3, files.slice(0, 1)).text, new RegExp(`没有句对不超过 ${max} 个的来源文件:请在工作台打开一个文件`));
  assert.deepEqual(memoryMiningLimit(whole, max * 3, undefined).files, []);
});

test('the model mining refuses the cloud engine, a missing one and one the channel refuses, in words', () => {
  assert.match(miningEngineRefusal(null, 'dev'), /请先在“模型与密钥”中选择/);
  assert.match(miningEngineRefusal({ kind: 'cloud' }, 'dev'), /不支持云服务引擎:请在“模型与密钥”中改选自有密钥或本地智能体。$/);
  // Outside dev no own key can be chosen: the refusal offers only what the channel runs.
  assert.match(miningEngineRefusal({ kind: 'cloud' }, 'cloud-only-beta'), /不支持云服务引擎:请在“模型与密钥”中改选本地智能体。$/);
  assert.match(miningEngineRefusal(null, 'cloud-only-beta'), /请先在“模型与密钥”中选择本地智能体。$/);
  assert.match(miningEngineRefusal({ kind: 'api', provider: 'deepseek' }, 'cloud-only-beta'), /不可用:本版本仅支持灵沃托管模型/);
  assert.equal(miningEngineRefusal({ kind: 'api', provider: 'deepseek' }, 'dev'), '');
  assert.equal(miningEngineRefusal({ kind: 'acp', command: 'agent' }, 'cloud-only-beta'), '');
  assert.match(minedText('llm', 0, 0), /需要原文和译文都不为空/);
  assert.match(minedText('local', 0, 3), /3 个句段中没有找到/);
  assert.match(minedText('local', 2, 3), /^本地挖掘完成:从 3 个句段中找到 2 条术语候选/);
});

test('saved queries are read for what they hold, and a list saved for another version of the file is told', () => {
  const q = { name: '未译权利要求', filter: 'untranslated', match: 'any', source: '权利要求', target: '' };
  for (const [value, fp, want] of [
    [{ fileFingerprint: '', queries: [] }, '10:1', { queries: [], stale: false }],
    [null, '10:1', { queries: [], stale: false }],
    [42, '10:1', { queries: [], stale: false }],
    [{ fileFingerprint: '10:1', queries: [q] }, '10:1', { queries: [q], stale: false }],
    [{ fileFingerprint: '9:1', queries: [q] }, '10:1', { queries: [q], stale: true }],
    [{ fileFingerprint: '9:1', queries: [] }, '10:1', { queries: [], stale: false }],
    [{ fileFingerprint: '', queries: [q] }, '10:1', { queries: [q], stale: false }],
    // Entries without a name are dropped; missing fields take the filter bar's defaults.
    [{ queries: [{ name: '' }, { filter: 'draft' }, 'x', { name: ' 草稿 ', filter: 'draft' }] }, '', { queries: [{ name: '草稿', filter: 'draft', match: 'any', source: '', target: '' }], stale: false }],
  ]) assert.deepEqual(savedQueries(value, fp), want, JSON.stringify(value));
});

test('a query saved under a name it has replaces that one in place; deleting keeps the rest; both carry the current fingerprint', () => {
  const a = { name: 'a', filter: 'all', match: 'any', source: 'x', target: '' };
  const b = { name: 'b', filter: 'draft', match: 'exact', source: '', target: 'y' };
  const replaced = queriesWith([a, b], 'a', { filter: 'findings', source: 'z' }, '12:3');
  assert.deepEqual(replaced, { fileFingerprint: '12:3', queries: [{ name: 'a', filter: 'findings', match: 'any', source: 'z', target: '' }, b] });
  assert.deepEqual(queriesWith([a], ' c ', { filter: 'all', match: 'none', source: '', target: '' }, '').queries.map((x) => x.name), ['a', 'c']);
  assert.deepEqual(queriesWithout([a, b], 'a', '12:3'), { fileFingerprint: '12:3', queries: [b] });
  // What a saved file reads back as is what was saved.
  assert.deepEqual(savedQueries(replaced, '12:3').queries, replaced.queries);
  assert.equal(queryText(b), '草稿 · 100% 匹配 · 译文含“y”');
  assert.equal(queryText({ filter: 'all', match: 'any', source: '', target: '' }), '全部句段');
});
