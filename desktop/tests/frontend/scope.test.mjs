// What a translation run takes and what the page compares: confirmed work is only touched when
// the translator chose so, and every search sees the text a reader sees.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DocumentModel, wordCount, engineGate, findingLabel } from '../../frontend/model.js';

function doc() {
  return new DocumentModel('/d/a.sdlxliff', [
    { mid: '1', locked: false, conf: 'Translated', src: 'Confirmed', plain: 'Confirmed', tgt: '已确认', tgt_plain: '已确认', percent: 100 },
    { mid: '2', locked: false, conf: 'Draft', src: 'Drafted', plain: 'Drafted', tgt: '草稿', tgt_plain: '草稿', percent: 80 },
    { mid: '3', locked: false, conf: null, src: 'Empty', plain: 'Empty', tgt: '', tgt_plain: '' },
    { mid: '4', locked: true, conf: null, src: 'Locked', plain: 'Locked', tgt: '', tgt_plain: '' },
    // Tracked deletion and an entity: the raw plain text holds both, the reader sees neither.
    { mid: '5', locked: false, conf: 'ApprovedTranslation', src: 'A &amp; B<mrk mtype="x-sdl-deleted">gone</mrk> C',
      plain: 'A &amp; Bgone C', tgt: 'x<mrk mtype="x-sdl-deleted">old</mrk>new', tgt_plain: 'xoldnew' },
  ]);
}

test('each scope takes its segments, never locked ones, and counts the confirmed it would replace', () => {
  const cases = [
    { scope: 'untranslated', mids: ['3'], confirmed: 0 },
    { scope: 'drafts', mids: ['2', '3'], confirmed: 0 },
    { scope: 'all', mids: ['1', '2', '3', '5'], confirmed: 2 },
    { scope: 'selection', selected: 0, mids: ['1'], confirmed: 1 },
    { scope: 'selection', selected: 3, mids: [], confirmed: 0 },
    { scope: 'selection', selected: -1, mids: [], confirmed: 0 },
    { scope: 'nonsense', mids: [], confirmed: 0 },
  ];
  for (const c of cases) {
    const r = doc().jobTargets(c.scope, { selected: c.selected });
    assert.deepEqual({ mids: r.segs.map((s) => s.mid), confirmed: r.confirmed }, { mids: c.mids, confirmed: c.confirmed }, JSON.stringify(c));
  }
});

test('an edit moves a segment between scopes: a confirmed edit is protected, a cleared target is not', () => {
  const m = doc();
  m.setTarget('3', '新', 'Translated');
  m.setTarget('2', '');
  assert.deepEqual(m.jobTargets('untranslated').segs.map((s) => s.mid), ['2']);
  assert.deepEqual(m.jobTargets('drafts').segs.map((s) => s.mid), ['2']);
  m.unlocked.add('4');
  assert.deepEqual(m.jobTargets('untranslated').segs.map((s) => s.mid), ['2', '4']);
});

test('filters by state and by match band, and searches over the accepted text', () => {
  const cases = [
    { q: { filter: 'untranslated' }, mids: ['3', '4'] },
    { q: { filter: 'draft' }, mids: ['2'] },
    { q: { filter: 'confirmed' }, mids: ['1', '5'] },
    { q: { match: 'exact' }, mids: ['1'] },
    { q: { match: 'fuzzy' }, mids: ['2'] },
    { q: { match: 'none' }, mids: ['3', '4', '5'] },
    { q: { filter: 'confirmed', match: 'none' }, mids: ['5'] },
    { q: { source: 'a & b c' }, mids: ['5'] },
    { q: { source: 'gone' }, mids: [] },
    { q: { source: '&amp;' }, mids: [] },
    { q: { target: 'xnew' }, mids: ['5'] },
    { q: { target: 'old' }, mids: [] },
  ];
  const m = doc();
  for (const c of cases) {
    assert.deepEqual(m.view(c.q).map((i) => m.segments[i].mid), c.mids, JSON.stringify(c.q));
  }
});

test('counts give words and progress as the translator reads them', () => {
  const m = doc();
  const c = m.counts();
  assert.deepEqual({ total: c.total, translated: c.translated, confirmed: c.confirmed, locked: c.locked },
    { total: 5, translated: 3, confirmed: 2, locked: 1 });
  // "A & B C": three words; the deleted "gone" is not counted.
  assert.equal(c.words, 1 + 1 + 1 + 1 + 3);
  assert.equal(c.wordsTranslated, 1 + 1 + 3);
  const words = [
    ['', 0], ['fastening device', 2], ['权利要求', 4], ['claim-1 of x.y', 3], ['第1项 claim', 4], ['  ,;  ', 0],
  ];
  for (const [text, n] of words) assert.equal(wordCount(text), n, text);
});

test('the release channel refuses own-key engines outside dev, and labels are in Chinese', () => {
  const cases = [
    ['cloud-only-beta', 'api', 'translate', true], ['dev', 'api', 'translate', false],
    ['cloud-only-beta', 'cloud', 'translate', false], ['cloud-only-beta', 'acp', 'translate', false],
    ['dev', 'cloud', 'parse', true], ['', 'api', 'translate', true],
  ];
  for (const [channel, kind, job, refused] of cases) assert.equal(!!engineGate(channel, kind, job), refused, `${channel} ${kind} ${job}`);
  // An import refused the cloud is pointed at the engines the channel runs, own keys on dev only.
  assert.equal(engineGate('dev', 'cloud', 'parse'), '导入资源不支持云服务引擎,请选择自有密钥或本地智能体');
  assert.equal(engineGate('cloud-only-beta', 'cloud', 'parse'), '导入资源不支持云服务引擎,请选择本地智能体');
  assert.equal(findingLabel({ kind: 'tag', subkind: 'missing' }), '标签 / 缺失');
  assert.equal(findingLabel({ kind: 'date-ish', subkind: '' }), 'date-ish');
});
