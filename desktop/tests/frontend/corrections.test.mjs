// The road from a reviewer's corrections to rules, without the page: what the mining's counts say,
// the items sent to the model and the groups read back from it, the side files the page keeps,
// the rules of the drafts and of a distillation, and a library with rules added.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  minedReportText, candidatesOf, mergeItemsOf, groupsFromMerge, groupOfCandidates, groupsFileOf, groupsFileState,
  draftOfGroup, draftsOf, nextDraftId, draftProblem, ruleOfDraft, libraryWith, isRevisionConflict, addFailedText,
  distillChoices, distillReportText,
} from '../../frontend/corrections.js';
import { DESCRIPTION } from '../../frontend/workbench_model.js';

const mined = {
  cands: [
    { old: '装置', new: '设备', freq: 3, sample: 'The device of claim 1', lowValue: false },
    { old: ',', new: '、', freq: 5, sample: 'a, b', lowValue: true },
    { old: '其特征在于', new: '其特征是', freq: 4294967299, sample: 'characterized in that', lowValue: false },
  ],
  report: { origOnly: 0, finalOnly: 2, srcMismatch: 1, lowValue: 1 },
};

test('the mining is said in words: candidates, those of little value, and segments that did not line up', () => {
  const cases = [
    [mined, ['找到 3 条译文改动候选', '其中 1 条只改了标点', '2 个句段只在终稿中', '1 个句段两版的原文不同', '同一文件的两个版本']],
    [{ cands: [], report: { origOnly: 0, finalOnly: 0, srcMismatch: 0, lowValue: 0 } }, ['没有找到含汉字的译文改动', '一一对应']],
    [{ cands: [], report: { origOnly: 7, finalOnly: 0, srcMismatch: 0, lowValue: 0 } }, ['没有找到含汉字的译文改动', '7 个句段只在一审版本中']],
  ];
  for (const [result, words] of cases) {
    const said = minedReportText(result);
    for (const w of words) assert.ok(said.includes(w), `${said} lacks ${w}`);
  }
  assert.ok(!minedReportText(mined).includes('一一对应'));
});

test('the chosen candidates go to the model with ids from 1, and a count past 32 bits as the largest', () => {
  const cands = candidatesOf(mined);
  assert.deepEqual(cands.map((c) => [c.id, c.chosen]), [[1, true], [2, false], [3, true]]);
  assert.deepEqual(mergeItemsOf(cands), [
    { id: 1, old: '装置', new: '设备', freq: 3 },
    { id: 3, old: '其特征在于', new: '其特征是', freq: 4294967295 },
  ]);
});

test('the model\'s groups keep only the ids sent, each in its first group, and say what was left out', () => {
  const cands = candidatesOf(mined);
  const reply = {
    groups: [
      { name: '设备', kind: 'term', reprOld: '装置', reprNew: '设备', coreOld: '装置', coreNew: '设备', memberIds: [1, 1, 2, 9], note: '术语' },
      { name: '重复', kind: 'odd', memberIds: [1] },
      { name: '特征', kind: 'style', coreOld: '在于', coreNew: '是', memberIds: [3] },
    ],
    report: ['ok'],
  };
  const { groups, notes } = groupsFromMerge(reply, cands);
  // Id 2 was not sent (it was not chosen), 9 names nothing; the second group held only a taken id.
  assert.deepEqual(groups.map((g) => [g.name, g.kind, g.memberIds]), [['设备', 'term', [1]], ['特征', 'style', [3]]]);
  assert.equal(notes[0], 'ok');
  assert.ok(notes.some((n) => n.includes('2 个编号不在所发的候选中')), notes.join('|'));
  assert.ok(notes.some((n) => n.includes('2 个候选被模型归入了不止一组')), notes.join('|'));
  assert.deepEqual(groupsFromMerge({}, cands), { groups: [], notes: ['2 条候选没有归入任何组。'] });
  const byHand = groupOfCandidates(cands);
  assert.deepEqual([byHand.coreOld, byHand.coreNew, byHand.memberIds], ['装置', '设备', [1, 3]]);
  assert.equal(groupOfCandidates(cands.map((c) => ({ ...c, chosen: false }))), null);
});

test('the groups file reads back what the page wrote, and anything else as no saved work', () => {
  const state = { origPath: '/d/a.sdlxliff.orig.bak', finalPath: '/d/a.sdlxliff', report: mined.report, cands: candidatesOf(mined),
    groups: groupsFromMerge({ groups: [{ name: 'g', kind: 'typo', coreOld: 'a', coreNew: 'b', memberIds: [1] }] }, candidatesOf(mined)).groups,
    notes: ['n'] };
  const back = groupsFileState(JSON.parse(JSON.stringify(groupsFileOf(state))));
  assert.deepEqual(back, state);
  for (const v of [null, [], 'x', {}, { version: 2, cands: [] }]) assert.equal(groupsFileState(v), null, JSON.stringify(v));
  assert.deepEqual(groupsFileState({ version: 1, cands: [{ id: 'x' }, null, { id: 2, old: 'a' }], groups: [null, { kind: 'term' }] }).cands.map((c) => c.id), [2]);
});

test('a group\'s draft forbids the old wording and names the new; the drafts file reads tolerantly', () => {
  const d = draftOfGroup({ name: '设备', coreOld: ' 装置 ', coreNew: '设备', reprOld: 'x', reprNew: 'y', note: '客户要求' }, 'd1');
  assert.deepEqual(ruleOfDraft(d), { key: 'forbidden', rule: { term: '装置', note: '应改为“设备”(设备:客户要求)', isRegex: false, scope: '' } });
  assert.equal(draftOfGroup({ reprOld: '甲', reprNew: '乙' }, 'd2').term, '甲');
  const req = { ...d, type: 'required', whenSource: ' device ' };
  assert.deepEqual(ruleOfDraft(req), { key: 'requiredPatterns', rule: { whenSource: 'device', requireTarget: '设备', label: '设备', scope: '',
    whenSourceIsRegex: false, requireTargetIsRegex: false } });
  const problems = [
    [d, ''], [{ ...d, term: '  ' }, '禁用词为空'], [req, ''], [{ ...req, whenSource: '' }, '原文包含'], [{ ...req, requireTarget: ' ' }, '译文须含'],
  ];
  for (const [draft, word] of problems) {
    const said = draftProblem(draft);
    assert.ok(word ? said.includes(word) : said === '', `${JSON.stringify(draft)}: ${said}`);
  }
  for (const v of [null, { drafts: null }, { drafts: 'x' }, []]) assert.deepEqual(draftsOf(v), []);
  const read = draftsOf({ drafts: [{ id: 'd1', type: 'required', term: 3, whenSource: 'a' }, null, { type: 'odd' }] });
  assert.deepEqual(read.map((x) => [x.id, x.type, x.term, x.whenSource]), [['d1', 'required', '', 'a'], ['d2', 'forbidden', '', '']]);
  assert.equal(nextDraftId([{ id: 'd2' }, { id: 'd3' }]), 'd4');
  assert.equal(nextDraftId([{ id: 'd1' }]), 'd2');
});

test('rules added to a library skip those it holds, and leave the library read unchanged', () => {
  const lib = { schemaVersion: 1, revision: 4, name: 'L', forbidden: [{ term: '装置', note: 'old', isRegex: false, scope: '' }],
    requiredPatterns: [{ whenSource: 'device', requireTarget: '设备', label: '', scope: '' }], reviewOnlyRules: [], variantAllowed: ['x'] };
  const before = JSON.stringify(lib);
  const { lib: out, added, already } = libraryWith(lib, [
    { key: 'forbidden', rule: { term: '装置', note: 'another note', isRegex: false, scope: '' } },
    { key: 'forbidden', rule: { term: '装置', note: '', isRegex: false, scope: 'claims' } },
    { key: 'requiredPatterns', rule: { whenSource: 'device', requireTarget: '设备', label: 'l', scope: '', whenSourceIsRegex: true, requireTargetIsRegex: true } },
    { key: 'requiredPatterns', rule: { whenSource: 'device', requireTarget: '设备', label: 'l', scope: '', whenSourceIsRegex: false, requireTargetIsRegex: false } },
    { key: 'variantAllowed', rule: 'x' },
    { key: 'variantAllowed', rule: 'y' },
    { key: 'reviewOnlyRules', rule: { label: 'r', text: 't' } },
    { key: 'recommendedConsistency', rule: { enabled: true, minVariantsToFlag: 2, ignoreSourceShorterThan: 3 } },
  ]);
  assert.equal(JSON.stringify(lib), before);
  assert.deepEqual([added, already], [5, 3]);
  assert.deepEqual(out.forbidden.map((f) => f.scope), ['', 'claims']);
  assert.equal(out.requiredPatterns.length, 2);
  assert.deepEqual(out.variantAllowed, ['x', 'y']);
  assert.equal(out.revision, 4);
  assert.equal(out.recommendedConsistency.minVariantsToFlag, 2);
  // A library of an older writer, without some lists.
  assert.deepEqual(libraryWith({ name: 'bare' }, [{ key: 'forbidden', rule: { term: 'a' } }]).lib.requiredPatterns, []);
});

test('a revision conflict is told as nothing written, another failure as the library left unchanged', () => {
  const conflict = '修订冲突:盘上 revision=5,期望 4;未覆盖,请重新加载后再改';
  assert.ok(isRevisionConflict(conflict));
  assert.ok(isRevisionConflict('写入规则库失败:' + conflict), 'the word after a prefix');
  assert.ok(!isRevisionConflict('Permission denied'));
  assert.match(addFailedText('L', conflict), /没有写入任何规则/);
  assert.match(addFailedText('L', 'Permission denied'), /规则库未改动/);
});

test('a distilled draft offers each of its parts, a term as a literal required pattern', () => {
  const draft = {
    termMap: [{ source: 'claim', target: '权利要求', scope: 'all', note: '指南 2.1', sourceIsRegex: false }, { source: ' ', target: 'x' }],
    forbidden: [{ term: '本发明的', note: '客户不喜欢', isRegex: false, scope: 'claims' }],
    requiredPatterns: [{ whenSource: 'wherein', requireTarget: '其中', label: '', scope: DESCRIPTION }],
    consistency: { enabled: true, minVariantsToFlag: 2, ignoreSourceShorterThan: 3 },
    variantAllowed: ['said'], reviewOnly: [{ label: '语气', text: '用书面语' }], report: [],
  };
  const choices = distillChoices(draft);
  assert.deepEqual(choices.map((c) => [c.section, c.key]), [['term', 'requiredPatterns'], ['forbidden', 'forbidden'], ['required', 'requiredPatterns'],
    ['reviewOnly', 'reviewOnlyRules'], ['variant', 'variantAllowed'], ['consistency', 'recommendedConsistency']]);
  assert.deepEqual(choices[0].rule, { whenSource: 'claim', requireTarget: '权利要求', label: '术语:claim → 权利要求', scope: '', whenSourceIsRegex: false, requireTargetIsRegex: false });
  assert.equal(choices[1].rule.scope, 'claims');
  assert.match(distillReportText(draft, choices), /术语\(原文→译文\) 1 条、禁用词 1 条/);
  const empty = { termMap: [], forbidden: [], requiredPatterns: [], consistency: null, variantAllowed: [], reviewOnly: [], report: ['规则 JSON 解析失败:x'] };
  assert.deepEqual(distillChoices(empty), []);
  assert.match(distillReportText(empty, []), /没有给出可用的规则。规则 JSON 解析失败/);
});
