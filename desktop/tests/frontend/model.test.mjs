// The open document as the page keeps it: saves carry every translation, drafts come back,
// filters and search select the right segments.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import {
  DocumentModel, similarity, memoryQuery, termHits, confLabel, explainError, ruleErrorText, foreignFileText, fixesFailure, checkTextSegments, checkTagSegments,
  mergeCheckFindings, findingTotals, findingDetails, findingLabel, reportRows, reportTsv, reportHtml, pairApplies, languagesMatch, tmxLanguages,
  tmxFileLanguages, TMX_LIST_MAX_BYTES, tmxRequest, readableTmxPairs, importText, sheetLanguageProblem, readOpenReply, readListReply,
  emptyKindText, notSdlxliffRefusal, keptAsideText, sheetFileProblem, textTargetProblem, importedSheet, presetWarningText, rebuildResultText, importReportText, rebuildQuestion, unlinkedSourcesText, startText, memorySourceProblem, sourceProblemText, memoryPageText, memoryPageOffset, logResultText, logLabelText, agentLogStep, runLogMatches, positiveCount, MAX_TOKENS_MAX, explainBrokenPatterns,
} from '../../frontend/model.js';

function doc() {
  return new DocumentModel('/d/a.sdlxliff', [
    { mid: '1', locked: false, conf: 'Translated', src: 'Hello', plain: 'Hello', tgt: '你好', tgt_plain: '你好' },
    { mid: '2', locked: true, conf: 'ApprovedSignOff', src: 'Fixed', plain: 'Fixed', tgt: '固定', tgt_plain: '固定' },
    { mid: '3', locked: false, conf: null, src: '<g id="1">Empty</g>', plain: 'Empty', tgt: '', tgt_plain: '' },
  ]);
}

test('a save carries every translation, the changed levels and the unlocked segments', () => {
  const m = doc();
  m.setTarget('3', '<g id="1">空</g>', 'Translated');
  m.unlocked.add('2');
  assert.deepEqual(m.saveArgs(), {
    path: '/d/a.sdlxliff',
    trans: { 1: '你好', 2: '固定', 3: '<g id="1">空</g>' },
    confMap: { 3: 'Translated' },
    unlockedMids: ['2'],
  });
  m.committed();
  assert.equal(m.dirty(), false);
  assert.equal(m.segments[2].tgt_plain, '空');
  assert.equal(m.segments[1].locked, false);
});

test('a save marks written only what it sent; edits made while it ran stay edits', () => {
  const m = doc();
  m.setTarget('1', '您好', 'ApprovedTranslation');
  m.setTarget('3', '<g id="1">空</g>', 'Translated');
  m.unlocked.add('2');
  const sent = m.unsaved();
  const args = m.saveArgs();
  // While the save runs: segment 1 edited again, segment 3 taken back to the text the file held,
  // a segment edited that the save did not carry.
  m.setTarget('1', '你们好');
  m.setTarget('3', '');
  m.setTarget('2', '固定的');
  m.committed(sent);
  assert.deepEqual(args.trans, { 1: '您好', 2: '固定', 3: '<g id="1">空</g>' });
  // The file holds what was sent...
  assert.equal(m.segments[0].tgt, '您好');
  assert.equal(m.segments[0].conf, 'ApprovedTranslation');
  assert.equal(m.segments[2].tgt_plain, '空');
  assert.equal(m.segments[1].locked, false);
  assert.equal(m.unlocked.size, 0);
  // ...and the page still shows, as edits of it, what the translator typed since.
  assert.equal(m.dirty(), true);
  assert.deepEqual([...m.edits.keys()].sort(), ['1', '2', '3']);
  assert.equal(m.target(m.segments[0]), '你们好');
  assert.equal(m.conf(m.segments[0]), 'ApprovedTranslation');
  assert.equal(m.target(m.segments[2]), '');
  assert.equal(m.target(m.segments[1]), '固定的');
  assert.deepEqual(m.saveArgs().trans, { 1: '你们好', 2: '固定的', 3: '' });
  // A save with nothing done meanwhile leaves nothing unsaved.
  const again = m.unsaved();
  m.committed(again);
  assert.equal(m.dirty(), false);
  assert.equal(m.segments[2].tgt, '');
});

test('a cleared translation is carried as an empty target, in its own save and every later one', () => {
  // The save rebuilds the file from its first-saved copy: a segment left out of the map gets that
  // copy's text back.
  // A segment only read empty (3) is left out: its target may hold text the open does not read
  // (a target with attributes, an earlier marker of a repeated mid), which an empty one would blank.
  const m = doc();
  m.setTarget('1', '', 'Translated');
  assert.deepEqual(m.saveArgs().trans, { 1: '', 2: '固定' });
  m.committed(m.unsaved());
  assert.equal(m.dirty(), false);
  assert.equal(m.segments[0].tgt, '');
  m.setTarget('2', '固定的');
  assert.deepEqual(m.saveArgs().trans, { 1: '', 2: '固定的' });
  // Translated again, then cleared again by hand: carried as the text the file is to hold.
  m.setTarget('1', '又有了');
  m.committed(m.unsaved());
  assert.deepEqual(m.saveArgs().trans, { 1: '又有了', 2: '固定的' });
  m.setTarget('1', '');
  assert.deepEqual(m.saveArgs().trans, { 1: '', 2: '固定的' });
  // A segment read without any target text is left out: the save takes only texts.
  const bare = new DocumentModel('/d/b.sdlxliff', [{ mid: '7', locked: false, conf: null, src: 'x', plain: 'x' }]);
  assert.deepEqual(bare.saveArgs().trans, {});
});

test('setting a target back to what the file holds is no edit', () => {
  const m = doc();
  m.setTarget('1', '您好');
  assert.equal(m.dirty(), true);
  m.setTarget('1', '你好');
  assert.equal(m.dirty(), false);
});

test('a draft restores its entries and skips mids the document does not have', () => {
  const m = doc();
  m.setTarget('3', '空');
  const entries = m.draftEntries(42);
  assert.deepEqual(entries, [{ mid: '3', target: '空', ts: 42 }]);
  const fresh = doc();
  assert.equal(fresh.restoreDraft([...entries, { mid: '99', target: 'x', ts: 1 }]), 1);
  assert.equal(fresh.target(fresh.segments[2]), '空');
});

test('a restored draft keeps each segment\'s confirmation level', () => {
  const m = doc();
  m.setTarget('3', '空', 'Translated');
  m.setTarget('1', '您好', 'Draft');
  const entries = m.draftEntries(7);
  // Still the side file's three fields per entry.
  for (const e of entries) assert.deepEqual(Object.keys(e), ['mid', 'target', 'ts']);
  const fresh = doc();
  assert.equal(fresh.draftCount(entries), 2);
  assert.equal(fresh.restoreDraft(entries), 2);
  assert.deepEqual([fresh.conf(fresh.segments[0]), fresh.conf(fresh.segments[2])], ['Draft', 'Translated']);
  // A draft written before levels were kept restores its texts with the levels the file has.
  const old = doc();
  assert.equal(old.restoreDraft([{ mid: '1', target: '您好', ts: 1 }]), 1);
  assert.equal(old.conf(old.segments[0]), 'Translated');
  // A level entry naming no known level is ignored.
  const odd = doc();
  odd.restoreDraft([{ mid: '1', target: '您好', ts: 1 }, { mid: '\u0001level:1', target: 'Bogus', ts: 1 }]);
  assert.equal(odd.conf(odd.segments[0]), 'Translated');
});

test('the confirmed segments can be told apart by level', () => {
  const m = doc();
  m.setTarget('3', '空', 'Draft');
  assert.deepEqual(m.levelsInUse(), ['Draft', 'Translated', 'ApprovedSignOff']);
  // The counts come the same in steps as at once.
  const steps = m.countSteps(1);
  let r = steps.next();
  let yielded = 0;
  while (!r.done) { yielded++; r = steps.next(); }
  assert.equal(yielded, 2);
  assert.deepEqual(r.value, m.counts());
  const cases = [['level:Translated', [0]], ['level:ApprovedSignOff', [1]], ['level:Draft', [2]], ['level:RejectedSignOff', []]];
  for (const [filter, out] of cases) assert.deepEqual(m.view({ filter }), out, filter);
});

test('the counts make the index by mid as its first use would, and only when they get to the end', () => {
  const segs = () => [{ mid: 'a', src: 'x' }, { mid: 'b', src: 'y' }, { mid: 'a', src: 'z' }, { mid: 'c', src: '' }];
  const whole = new DocumentModel('', segs()).index;
  // Counted to the end (a later duplicate mid wins, as on first use).
  const m = new DocumentModel('', segs());
  m.counts();
  assert.deepEqual([...m.indexByMid], [...whole]);
  // A count left halfway leaves nothing half made; one asked for meanwhile is whole.
  for (const stopAfter of [0, 1, 2]) {
    const half = new DocumentModel('', segs());
    const steps = half.countSteps(1);
    for (let n = 0; n <= stopAfter; n++) steps.next();
    assert.equal(half.indexByMid, null, `stopped after ${stopAfter}`);
    assert.deepEqual([...half.index], [...whole]);
    while (!steps.next().done) { /* the count goes on beside the index made meanwhile */ }
    assert.deepEqual([...half.index], [...whole]);
  }
});

test('the index made in steps is the index of its first use, made once', () => {
  const segs = () => [{ mid: 'a', src: 'x' }, { mid: 'b', src: 'y' }, { mid: 'a', src: 'z' }, { mid: 'c', src: '' }];
  const whole = new DocumentModel('', segs()).index;
  const cases = [
    { slice: 1, yields: 3 },
    { slice: 2, yields: 1 },
    { slice: 5000, yields: 0 },
  ];
  for (const c of cases) {
    const m = new DocumentModel('', segs());
    const steps = m.indexSteps(c.slice);
    let r = steps.next();
    let yields = 0;
    while (!r.done) {
      assert.equal(m.indexByMid, null, 'nothing half made is kept');
      yields++;
      r = steps.next();
    }
    assert.equal(yields, c.yields, `slices of ${c.slice}`);
    assert.deepEqual([...r.value], [...whole], `slices of ${c.slice}`);
    assert.equal(m.index, r.value, 'the index made in steps is the one kept');
    // Once made, the steps answer it at once.
    const again = m.indexSteps(1).next();
    assert.equal(again.done, true);
    assert.equal(again.value, r.value);
  }
});

test('the counts and a lookup by mid under way at once make the index once between them', () => {
  const segs = () => ['m-a', 'm-b', 'm-a', 'm-c', 'm-d'].map((mid, i) => ({ mid, src: 'x' + i }));
  const whole = new DocumentModel('', segs()).index;
  // Each case: which walk takes the next step, in turn, until both are done.
  const cases = [
    { label: 'the counts first', order: 'cccccciiiiii' },
    { label: 'the lookup first', order: 'iiiiiicccccc' },
    { label: 'in turns', order: 'cicicicicicici' },
    { label: 'the lookup ahead', order: 'iicicicciiccc' },
  ];
  for (const c of cases) {
    const m = new DocumentModel('', segs());
    const walks = { c: m.countSteps(1), i: m.indexSteps(1) };
    const made = [];
    const set = Map.prototype.set;
    Map.prototype.set = function (k, v) {
      if (typeof k === 'string' && k.startsWith('m-')) made.push(k);
      return set.call(this, k, v);
    };
    let counts;
    let index;
    try {
      for (const w of c.order) {
        const r = walks[w].next();
        if (r.done && w === 'c' && counts === undefined) counts = r.value;
        if (r.done && w === 'i' && index === undefined) index = r.value;
      }
    } finally {
      Map.prototype.set = set;
    }
    assert.deepEqual(made, ['m-a', 'm-b', 'm-a', 'm-c', 'm-d'], c.label);
    assert.deepEqual([...index], [...whole], c.label);
    assert.equal(m.index, index, c.label);
    assert.deepEqual(counts, new DocumentModel('', segs()).counts(), c.label);
  }
});

test('a model list\'s failures are worded as the same key\'s job failures are, with advice that fits a list', () => {
  // The list's own texts are Chinese, so they went through as they came: a bare status beside the
  // review's words for the same 429, and a time-out told to make batches smaller.
  const cases = [
    ['读取模型目录失败（HTTP 429）', /^读取模型目录失败:模型服务繁忙或密钥的额度已用完\(429\)/, explainError('anthropic 429 {}')],
    ['读取模型目录失败（HTTP 402）', /^读取模型目录失败:模型服务的余额不足\(402\)/],
    ['读取模型目录失败（HTTP 503）', /^读取模型目录失败:模型服务暂时不可用/],
    ['读取模型目录失败（HTTP 431）', /^读取模型目录失败:请求头过大\(431\),多半是保存的密钥过长.*重新粘贴密钥/],
    ['读取模型目录失败（HTTP 400）', /^读取模型目录失败:模型服务不接受这次请求/],
    ['读取模型目录失败（HTTP 404）', /^读取模型目录失败:模型服务不接受这次请求/],
    ['读取模型目录失败：Timeout was reached', /^读取模型目录失败:模型服务在限定时间内没有回答/],
    ['读取模型目录失败：Operation timed out after 15001 milliseconds', /^读取模型目录失败:模型服务在限定时间内没有回答/],
    ['读取模型目录失败：Could not resolve host: api.deepseek.com', /^读取模型目录失败:找不到模型服务的地址/],
    ['读取模型目录失败：Couldn\'t connect to server', /^读取模型目录失败:无法连接模型服务/],
    ['API Key 未通过验证，请检查后重试', /^模型服务拒绝了密钥.*重新保存该服务的密钥/],
  ];
  for (const [raw, want, same] of cases) {
    const said = explainError(raw);
    assert.match(said, want, raw);
    assert.doesNotMatch(said, /每批句段/, raw);
    if (same) assert.ok(said.endsWith(same.replace(/^[^(]*\(429\)/, '')), `${raw}: ${said} / ${same}`);
  }
});

test('a rule preview\'s pattern failure is said in Chinese, naming the pattern and the refused form', () => {
  const cases = [
    ['正则无效: REGEX_COMPILE:missing closing parenthesis at offset 1', /^正则无效:正则表达式写法有误/],
    ['源文正则无效: REGEX_UNSUPPORTED:look-around', /^源文正则无效:不支持环视\(\(\?=…\)/],
    ['译文正则无效: REGEX_UNSUPPORTED:back-reference', /^译文正则无效:不支持反向引用/],
    ['正则无效: REGEX_UNSUPPORTED:something new', /^正则无效:不支持这种写法\(something new\)/],
    ['正则无效: REGEX_UNSUPPORTED:verb', /^正则无效:不支持控制动词/],
    ['正则无效: REGEX_UNSUPPORTED:\\C', /^正则无效:不支持单字节匹配/],
    ['正则无效: REGEX_LIMIT:match limit exceeded: (a+)+$', /^正则无效:匹配太复杂/],
    // Texts of another form are left as they came.
    ['规则解析失败: missing field `term`', /^规则解析失败: missing field `term`$/],
    ['未知规则类型: x', /^未知规则类型: x$/],
  ];
  for (const [raw, want] of cases) assert.match(ruleErrorText(raw), want, raw);
  for (const [raw] of cases.slice(0, 7)) assert.doesNotMatch(ruleErrorText(raw), /REGEX_|offset|look-around|verb/, raw);
});

test('a rule preview\'s limit failure names the segment it failed on, by its number in the document', () => {
  const raw = '正则无效: REGEX_LIMIT:match limit exceeded: (a+)+$\n句段: m7';
  const rowOf = (mid) => ({ m7: 8 })[mid] || '';
  assert.match(ruleErrorText(raw, rowOf), /^正则无效:在句段 #8 上匹配太复杂,超出了限制。/);
  // A segment the open document no longer holds is still said to be one, without a number.
  assert.match(ruleErrorText(raw.replace('m7', 'gone'), rowOf), /^正则无效:在某一句段上匹配太复杂/);
  for (const r of [rowOf, undefined]) assert.doesNotMatch(ruleErrorText(raw, r), /句段: |REGEX_|m7/);
});

test('failure texts become Chinese with what to do; foreign files say where they belong', () => {
  const cases = [
    ['stream did not contain valid UTF-8', /UTF-8 编码/],
    // A glossary table in GBK or UTF-16, read as text for an import: no word of SDLXLIFF.
    ['读取文件失败: stream did not contain valid UTF-8', /^表格文件不是 UTF-8 编码.*另存为 UTF-8 编码的 CSV/],
    // A damaged workbook, or one named for another kind: the readers' own words stay in the details.
    ['打开表格失败: zip: Not a zip archive', /^表格文件无法打开:它不是有效的表格文件/],
    ['打开表格失败: xls: not a compound file', /^表格文件无法打开/],
    ['读取工作表 术语表 失败: no sheet named 术语表', /^表格中没有所输入名称的工作表。.*\*ALL\*/],
    ['读取工作表  失败: no sheet named ', /^表格中没有所输入名称的工作表/],
    ['读取失败: No such file or directory (os error 2)', /找不到文件/],
    // A folder where a file was chosen (a recent entry that is a folder now).
    ['not a regular file', /^所选的不是文件/],
    ['READ_FAILED:/d/x.sdlxliff: not a regular file', /^所选的不是文件/],
    ['HOST_PATH_PARENT_UNRESOLVED: 目标目录不可解析(No such file or directory)', /^要写入的文件夹不存在/],
    // A side file (a saved query, the document's settings) beside a file on a read-only disk.
    ['Read-only file system', /^文件所在的文件夹是只读的.*请把文件复制到可以写入的文件夹/],
    ['保存查询失败: Read-only file system (os error 30)', /^文件所在的文件夹是只读的/],
    ['SAVE_NOT_WELL_FORMED: end tag does not match', /标签不成对/],
    ['batch 3: cloud[401] Unauthorized', /账户/],
    // A local agent whose command cannot be started names the command, never the document.
    ['spawn /opt/agent/bin/run: No such file or directory', /^无法启动本地智能体:.*“本地命令”/],
    ['全部 5 段翻译失败:spawn : Permission denied', /^无法启动本地智能体/],
    // Arguments too long for the system (E2BIG) are no wrong command.
    ['spawn /usr/bin/agent: Argument list too long', /^无法启动本地智能体:“命令参数”太长/],
    ['全部 2 段翻译失败:spawn agent: Argument list too long (os error 7)', /^无法启动本地智能体:“命令参数”太长.*缩短“命令参数”/],
    // A local agent that started and then failed a batch is named, with what to do.
    ['agent stdout closed before response', /^本地智能体没有回答就退出了.*请重试/],
    ['批审校失败:agent stdout closed before response', /^本地智能体没有回答就退出了/],
    ['batch 2: agent stdout closed before response', /^第 2 批失败:本地智能体没有回答就退出了/],
    // A local agent's answer that is not UTF-8 is no file of the translator's.
    ['全部 5 段翻译失败:stream did not contain valid UTF-8', /^本地智能体的回答不是 UTF-8.*“本地命令”/],
    ['批审校失败:stream did not contain valid UTF-8', /^本地智能体的回答不是 UTF-8/],
    ['batch 3: stream did not contain valid UTF-8', /^第 3 批失败:本地智能体的回答不是 UTF-8/],
    // Its own error may quote words of the general entries (a time-out, a refused permission).
    ['acp error: {"code":-32000,"message":"Permission denied: login timed out"}', /^本地智能体拒绝了这次请求.*“详情”/],
    ['全部 3 段翻译失败:acp error: null', /^本地智能体拒绝了这次请求/],
    ['no sessionId', /^本地智能体没有按 ACP 协议应答/],
    ['全部 6 段翻译失败:line longer than 67108864 bytes', /^本地智能体的回答过大.*“每批句段”/],
    ['batch 1: no stdout', /^第 1 批失败:本地智能体没有按 ACP 协议应答/],
    ['本地 agent 初始化超时', /^本地智能体启动后没有在限定时间内完成初始化/],
    ['全部 4 段翻译失败:本地 agent 响应超时', /^本地智能体在限定时间内没有回答.*“每批句段”/],
    // No reply from the cloud: its code is no text for a translator, and it stands for a cloud
    // that took the request and went silent as much as for one out of reach.
    ['全部 13 段翻译失败:cloud[0] NetworkError', /^没有收到云服务的回答:无法连接云服务,或云服务在限定时间内没有回答。请检查网络/],
    ['二审失败:批审校失败:cloud[0] NetworkError', /^没有收到云服务的回答:.*限定时间内没有回答/],
    // The cloud's batch failures by their code, whatever the status.
    ['全部 6 段翻译失败:cloud[413] PayloadTooLarge', /^这一批内容超出了云端服务.*“每批句段”/],
    ['batch 2: cloud[400] PayloadInvalid', /^第 2 批失败:云端服务不接受这次请求的内容/],
    ['批审校失败:cloud[503] UpstreamBusy', /^云端服务繁忙/],
    ['全部 1 段翻译失败:cloud[504] UpstreamTimeout', /^云端的模型在限定时间内没有回答/],
    ['全部 1 段翻译失败:cloud[409] RequestAlreadyRunning', /^同一批请求仍在云端处理中/],
    ['全部 1 段翻译失败:cloud[410] ResultExpired', /^云端的结果已过期/],
    ['全部 3 段翻译失败:cloud[200] Unknown', /^云端服务的回答无法读取/],
    // An own-key provider's refusals point at the key, never at the account.
    ['全部 1 段翻译失败:deepseek 401 Unauthorized: {"error":{"message":"Incorrect API key provided: [REDACTED]"}}', /^模型服务拒绝了密钥\(401\).*“模型与密钥”/],
    ['batch 2: anthropic 403 Forbidden: "{}"', /^第 2 批失败:模型服务拒绝了请求\(403\)/],
    ['batch 1: deepseek 403 Forbidden: {"error":"Permission denied for this model"}', /^第 1 批失败:模型服务拒绝了请求\(403\)/],
    ['deepseek 402 Payment Required: {"error":{"message":"Insufficient Balance"}}', /^模型服务的余额不足\(402\)/],
    ['deepseek 429 Too Many Requests: ""', /^模型服务繁忙或密钥的额度已用完/],
    ['anthropic 529 <unknown status code>: ""', /^模型服务暂时不可用/],
    // A model name the provider does not know points at the engines screen's field.
    ['全部 1 段翻译失败:deepseek 400 Bad Request: {"error":{"message":"Model Not Exist","type":"invalid_request_error"}}', /^模型服务找不到所填的模型.*“模型与密钥”中核对“模型”/],
    ['batch 1: anthropic 404 Not Found: {"type":"error","error":{"type":"not_found_error","message":"model: claude-x"}}', /^第 1 批失败:模型服务找不到所填的模型/],
    ['deepseek 400 Bad Request: {"error":{"message":"This model\'s maximum context length is 65536 tokens"}}', /^模型服务不接受这次请求\(400\)/],
    // A missing key sends the translator to the tab by its name.
    ['请在“模型与服务”中填写 DeepSeek API Key', /^还没有 DeepSeek 的密钥:请在“模型与密钥”页/],
    ['全部 3 段翻译失败:请在“模型与服务”中填写 API Key', /^还没有 Anthropic 的密钥:请在“模型与密钥”页/],
    ['该模型服务尚未启用，请先在“模型与服务”中完成配置', /^所选的模型服务不可用:请在“模型与密钥”中/],
    // A service that answers, but not as a model service: neither the reader's words nor the body.
    ['全部 13 段翻译失败:resp json: expected value at line 1 column 1 -- <html>gateway</html>', /^模型服务的回答无法读取/],
    ['全部 13 段翻译失败:no JSON object', /^模型的回答不是所要求的格式/],
    // The provider's connection failing under the call: the library's words are no text for a translator.
    ['全部 1 段翻译失败:body: Transferred a partial file: transfer closed with 3932 bytes remaining to read', /^模型服务的回答没有传完.*请重试/],
    ['batch 2: body: response body larger than 262144 bytes', /^第 2 批失败:模型服务的回答过大.*“每批句段”/],
    ['全部 4 段翻译失败:request: redirect to another origin refused (http://127.0.0.1:4242)', /^模型服务把请求转到了别的地址.*“模型与密钥”/],
    ['批审校失败:request: too many redirects', /^模型服务把请求转到了别的地址/],
    ['全部 1 段翻译失败:request: Empty reply from server', /^与模型服务的连接中途断开/],
    ['全部 1 段翻译失败:request: Could not resolve host: api.deepseek.com', /^找不到模型服务的地址/],
    ['全部 1 段翻译失败:request: SSL certificate problem: certificate has expired', /^无法与模型服务建立安全连接/],
    ['全部 4 段翻译失败:响应被输出上限截断,请在设置里调小批大小后重试', /^模型的回答超出了输出上限.*“模型与密钥”中减小“每批句段”/],
    // Behind a job's Chinese lead, a cause the page does not know is not passed off as explained.
    ['全部 2 段翻译失败:request: Some new library failure', /无法识别/],
    ['二审失败:批审校失败:body: Some new library failure', /无法识别/],
    ['全部 2 段翻译失败:模型响应未包含本批任何一段的译文', /^模型响应未包含本批任何一段的译文$/],
    ['batch 2: json parse: expected value at line 1 column 2', /^第 2 批失败:模型的回答不是所要求的格式/],
    ['全部 2 段翻译失败:malformed braces', /^模型的回答不是所要求的格式/],
    ['PET_AGENT_DISABLED', /助手未启用/],
    ['CALL_ARGUMENTS_TOO_LARGE:the arguments pass 536870912 bytes', /数据过大/],
    ['invalid args `conversationId` for command `pet_list_timeline`', /内部传参/],
    ['request aborted', /中断/],
    // A provider gone silent names the setting that keeps a batch short, as the engines screen calls it.
    ['全部 1 段翻译失败:request: Timeout was reached: Operation too slow. Less than 1 bytes/sec transferred the last 300 seconds', /^请求超时.*“模型与密钥”中减小“每批句段”/],
    ['{"writeFailures":2}', /未能写入/],
    ['batch 4: request aborted', /^第 4 批失败:请求已中断/],
    ['{"code":"X","detail":{"a":1}}', /无法识别/],
    // Written against the copy a first review keeps: the page's button is named, not the copy.
    ['缺少 first-pass 基线,请先运行二审', /^此文件还没有审校过.*请先点“审校”运行一次审校/],
    // A workbook with nothing to import is refused in words that say what to do.
    ['所选工作表为空', /^所选的工作表中没有内容.*未导入/],
    ['表格无工作表', /^表格文件中没有工作表,未导入/],
    // The document's own settings file is broken: what it is, that nothing was saved, what to do.
    ['文件资产设置 JSON 解析失败,拒绝覆盖: expected value at line 1 column 1', /^本文件的设置文件.*\.termsettings\.json.*这次未保存。请修复该文件,或删除它/],
    // An unreadable side file that could not be moved aside: nothing was saved, and why.
    ['SIDE_FILE_KEEP_FAILED:/d/a.sdlxliff.queries.json 无法读取,另存其原内容失败,为免覆盖未保存: Permission denied', /^文件旁保存的旧记录无法读取.*这次未保存/],
    // A preset's name longer than a file's name may be: a shorter name, not a report to the maker.
    ['File name too long', /^名称过长.*请换一个较短的名称/],
    // A memory search past the memory's limit: too long, and how long it may be; never "no hit".
    ['LIKE or GLOB pattern too complex', /^搜索文字过长,未搜索:记忆库的搜索文字最多 49998 字节.*约 16666 个汉字/],
    // The path guard's refusals in plain words, not its code and its words for its own folders.
    ['HOST_PATH_IN_LINVO_TREE: 路径落在灵沃自己管的目录内(术语库/规则库/提示词库、账本、技能策略面只能经灵沃 UI 审批写入,不走文件读写)',
      /^这个位置在灵沃自己的数据文件夹里.*请换一个位置/],
    ['HOST_PATH_IN_LINVO_TREE: 目标是灵沃随文数据(`.draft.json`:术语/规则绑定、机械忽略集、范围改判、校验基线等),只能经灵沃自己的命令写,不走通用文件读写',
      /^这个文件名的结尾.*请换一个文件名/],
    ['HOST_PATH_IN_LINVO_TREE: 目的地是软链(可能指向灵沃自管面),直写会写穿,拒绝', /^所选的文件是一个链接/],
    ['HOST_PATH_IN_LINVO_TREE: 目的地不是常规文件,拒绝写入', /^所选的不是普通文件/],
    ['HOST_PATH_IN_LINVO_TREE: 解析后的路径不是合法 UTF-8,拒绝继续', /^文件的名称或路径中有无法识别的字符/],
    ['HOST_PATH_SENSITIVE_SURFACE: 这条路径经过系统敏感目录「.ssh」', /^出于安全考虑,不能在这个位置读写文件/],
    // A switched-off agent is named by the switch the agent page has, as that page says it.
    ['PET_AGENT_DISABLED: agent disabled', /^助手未启用。勾选助手页左侧的「启用助手」即可开启/],
  ];
  for (const [raw, want] of cases) assert.match(explainError(raw), want, raw);
  for (const [raw] of cases.filter(([raw]) => raw.startsWith('HOST_PATH_'))) assert.doesNotMatch(explainError(raw), /HOST_PATH|灵沃 UI|自管面/, raw);
  for (const raw of cases.map((c) => c[0])) assert.doesNotMatch(explainError(raw), /^[\x00-\x7f]+$/, raw);
  // The page named is the one whose button reads such a file: the memory page has none for a TMX.
  assert.match(foreignFileText('/x/memory.TMX'), /“资源库”页.*“从 TMX 导入…”/);
  for (const f of ['/x/terms.xlsx', '/x/terms.xls', '/x/terms.csv']) assert.match(foreignFileText(f), /“资源库”页.*“从表格导入…”/, f);
  // No button reads a TBX: the translator is told how to bring its terms in through a sheet.
  assert.match(foreignFileText('/x/terms.tbx'), /不能直接读入.*导出为表格.*“从表格导入…”/);
  assert.match(foreignFileText('/x/a.sdlxliff.orig.bak'), /备份/);
  assert.match(foreignFileText('/x/a.sdlxliff.queries.json.corrupt.1767225600000000000'), /^这是工作台另存的一份无法读取的附属文件/);
  assert.equal(foreignFileText('/x/a.sdlxliff'), '');
});

test('a side file moved aside before a save is named by what it held and where its content went', () => {
  const cases = [
    ['/d/a.sdlxliff.queries.json', /^“已保存的查询”文件 a\.sdlxliff\.queries\.json 无法读取/],
    ['/d/a.sdlxliff.ruledrafts.json', /^“规则草稿”文件/],
    ['/d/a.sdlxliff.correctiongroups.json', /^“修正分组”文件/],
    ['/d/a.sdlxliff.mechignore.json', /^“机检忽略清单”文件/],
    ['/d/a.sdlxliff.sectionoverride.json', /^“章节划分修正”文件/],
    ['/d/a.sdlxliff.other.json', /^文件旁的记录文件/],
  ];
  for (const [sideFile, want] of cases) {
    const text = keptAsideText({ path: '/d/a.sdlxliff', sideFile, keptAs: sideFile + '.corrupt.1767225600000000000' });
    assert.match(text, want, sideFile);
    assert.ok(text.includes(`另存为:${sideFile}.corrupt.1767225600000000000。`), text);
  }
});

test('a table an import cannot use is refused before the model is asked: a binary workbook, a file of blank lines', () => {
  for (const p of ['/d/terms.xlsb', '/d/TERMS.XLSB']) assert.match(sheetFileProblem(p), /^xlsb.*另存为 xlsx/, p);
  for (const p of ['/d/terms.xlsx', '/d/terms.xls', '/d/terms.ods', '/d/terms.csv', '/d/xlsb.txt']) assert.equal(sheetFileProblem(p), '', p);
  // A file of the byte-order mark alone is what a text editor saves for an empty UTF-8 file.
  for (const sheet of [{ text: '', rows: 0 }, { text: ' \n\t\n', rows: 0 }, { text: '\uFEFF', rows: 1 }, { text: '\uFEFF \n', rows: 1 }, null]) {
    const { problem } = importedSheet(sheet, '/d/empty.csv');
    assert.match(problem, /^empty\.csv 中没有内容.*未导入。请确认选的是术语表文件/, JSON.stringify(sheet));
  }
  assert.match(importedSheet({ text: '', rows: 0 }, '/d/guide.txt', '风格指南').problem, /^guide\.txt 中没有内容.*请确认选的是风格指南文件/);
  // A table with rows is taken without the mark a spreadsheet program saved it with.
  assert.deepEqual(importedSheet({ text: '\uFEFF术语\tterm\n', rows: 1 }, '/d/t.csv'), { text: '术语\tterm\n', problem: '' });
  assert.deepEqual(importedSheet({ text: '术语\tterm\n', rows: 1 }, '/d/t.csv'), { text: '术语\tterm\n', problem: '' });
});

test('a preset file the list leaves out is named, with why and what to do', () => {
  assert.equal(presetWarningText('专利-1a2b3c4d: 空名或无指令内容'),
    '预设文件“专利-1a2b3c4d.qzprompt”无法使用,未列出:它没有名称,或两段要求都是空的。请在数据文件夹的 presets 中修复或删除它。(空名或无指令内容)');
  assert.match(presetWarningText('x-00000000: expected value at line 1 column 1'), /^预设文件“x-00000000\.qzprompt”无法使用,未列出:它已损坏或不是预设文件。/);
  assert.match(presetWarningText('odd'), /^有一个预设文件无法使用,未列出。\(odd\)$/);
});

test('a document with no segment says whether the file is an SDLXLIFF file at all, and one that is not is neither saved nor checked', () => {
  const empty = '文件中没有句段。';
  // [what the open named the file, the open's word]
  const cases = [
    ['', empty],
    ['text', /不是 SDLXLIFF 文件\(其中没有 XLIFF 内容\)/],
    ['xml', /不是 SDLXLIFF 文件\(它是 XML,但没有 <xliff> 根元素\)/],
    // An XLIFF 2 file has units the reader does not look for: it is named, not called empty.
    ['xliff2', /^此文件是 XLIFF 2 文件,不是 SDLXLIFF 文件/],
  ];
  for (const [kind, want] of cases) {
    const at = kind || 'SDLXLIFF';
    if (typeof want === 'string') assert.equal(emptyKindText(kind), want, at);
    else assert.match(emptyKindText(kind), want, at);
    // An SDLXLIFF document without segments saves and checks as any other; a file of another kind
    // is refused with the same name the open gave it, and says what to open instead.
    const save = notSdlxliffRefusal(kind, 'save');
    const check = notSdlxliffRefusal(kind, 'check');
    if (!kind) {
      assert.deepEqual([save, check], ['', ''], at);
      continue;
    }
    const named = emptyKindText(kind).replace(/,(没有可翻译的|程序读不到其中的)句段。.*$/, '');
    assert.equal(save.startsWith('未保存,文件未改动:' + named + ','), true, `${at}: ${save}`);
    assert.equal(check.startsWith('未检查:' + named + ','), true, `${at}: ${check}`);
    for (const said of [save, check]) assert.match(said, /请打开 CAT 工具导出的 \.sdlxliff 文件。$/, at);
  }
});

test('a run-log entry of a check that found errors did not pass; one that could not run failed; an agent step says what it came to', () => {
  const cases = [
    [{ kind: 'agent', ok: false, error: 'TOOL_FAILED', searchText: 'tool_activity bash' }, '工具未成功'],
    [{ kind: 'agent', ok: false, error: 'PERMISSION_CANCELLED', searchText: 'permission_interrupt' }, '权限请求已取消'],
    [{ kind: 'agent', ok: false, error: 'ATTEMPT_FAILED', searchText: 'attempt_boundary' }, '本次尝试失败'],
    [{ kind: 'agent', ok: false, error: 'EXECUTION_FAILED', searchText: 'terminal' }, '本轮失败'],
    [{ kind: 'agent', ok: false, error: 'error', searchText: 'terminal' }, '本轮失败(error)'],
    [{ kind: 'agent', ok: false, error: null, searchText: 'terminal' }, '已取消'],
    [{ kind: 'agent', ok: true, error: null, searchText: 'terminal' }, '成功'],
    [{ kind: 'agent', ok: false, error: null, label: 'tool_activity #1', searchText: 'tool_activity terminal' }, '失败'],
    // A code that names a member every object has is still a code of its own.
    [{ kind: 'agent', ok: false, error: 'constructor', searchText: 'terminal' }, '本轮失败(constructor)'],
    [{ kind: 'agent', ok: false, error: '__proto__', searchText: 'terminal' }, '本轮失败(__proto__)'],
    [{ kind: 'mechanical', ok: true, error: null }, '通过'],
    [{ kind: 'mechanical', ok: false, error: null }, '未通过'],
    [{ kind: 'mechanical', ok: false, error: 'request aborted' }, /中断/],
    [{ kind: 'modelCall', ok: true }, '成功'],
    [{ kind: 'modelCall', ok: false, error: null }, '失败'],
  ];
  for (const [entry, want] of cases) {
    if (typeof want === 'string') assert.equal(logResultText(entry), want, JSON.stringify(entry));
    else assert.match(logResultText(entry), want, JSON.stringify(entry));
  }
});

test('a run-log row of an agent step names the step in words, its tool too; other labels stay', () => {
  const cases = [
    [{ kind: 'agent', label: 'tool_activity #2', searchText: 'tool_activity bash' }, '工具 bash · 第 2 次尝试'],
    [{ kind: 'agent', label: 'terminal #1', searchText: 'terminal' }, '本轮结束 · 第 1 次尝试'],
    [{ kind: 'agent', label: 'permission_interrupt #1', searchText: 'permission_interrupt' }, '权限请求 · 第 1 次尝试'],
    [{ kind: 'agent', label: 'something_new #1', searchText: 'something_new' }, 'something_new #1'],
    [{ kind: 'agent', label: 'constructor #1', searchText: 'constructor' }, 'constructor #1'],
    [{ kind: 'agent', label: 'tool_activity', searchText: 'tool_activity bash' }, 'tool_activity'],
    [{ kind: 'mechanical', label: 'terminal #1', searchText: '' }, 'terminal #1'],
    [{ kind: 'translate', label: '翻译 第 2 批', searchText: 'x' }, '翻译 第 2 批'],
  ];
  for (const [entry, want] of cases) assert.equal(logLabelText(entry), want, JSON.stringify(entry));
});

test('an agent summary\'s step, attempt and tool are read from its label and search text', () => {
  const cases = [
    [{ kind: 'agent', label: 'tool_activity #2', searchText: 'tool_activity bash' }, { kind: 'tool_activity', attempt: 2, tool: 'bash' }],
    [{ kind: 'agent', label: 'tool_activity #1', searchText: 'tool_activity mcp__linvo__read segments' },
      { kind: 'tool_activity', attempt: 1, tool: 'mcp__linvo__read segments' }],
    [{ kind: 'agent', label: 'terminal #3', searchText: 'terminal' }, { kind: 'terminal', attempt: 3, tool: '' }],
    // A label that gives no attempt: the kind is the search text's.
    [{ kind: 'agent', label: 'odd', searchText: 'terminal' }, { kind: 'terminal', attempt: null, tool: '' }],
    [{ kind: 'agent', searchText: '' }, { kind: '', attempt: null, tool: '' }],
    // The search text of another step names no tool of this one.
    [{ kind: 'agent', label: 'recovery #1', searchText: 'tool_activity bash' }, { kind: 'recovery', attempt: 1, tool: '' }],
    [{ kind: 'mechanical', label: 'terminal #1', searchText: 'terminal' }, null],
  ];
  for (const [entry, want] of cases) assert.deepEqual(agentLogStep(entry), want, JSON.stringify(entry));
});

test('the run-log filter keeps the entries of the kind, the result and the text asked for', () => {
  const logs = [
    { id: '1', runId: 'r1', kind: 'translate', label: 'batch 2', ok: true, error: null, searchText: 'Translate the segments of Spelling' },
    { id: '3', runId: 'r1', kind: 'translate', label: 'batch 4', ok: false, error: 'deepseek 401 Unauthorized', searchText: 'Translate …' },
    { id: '5', runId: 'r2', kind: 'review', label: '二审 5', ok: true, error: null, searchText: '审校以下句段' },
    { id: '6', runId: 'c1', kind: 'mechanical', label: '机械检查', ok: false, error: null, searchText: '12 14' },
    { id: 'agent:e1', runId: 't1', kind: 'agent', label: 'tool', ok: true, error: null, searchText: 'tool_call read_file' },
  ];
  const ids = (f) => logs.filter((l) => runLogMatches(l, f)).map((l) => l.id);
  const cases = [
    [{}, ['1', '3', '5', '6', 'agent:e1']],
    [{ kind: 'translate' }, ['1', '3']],
    [{ failedOnly: true }, ['3', '6']],
    [{ kind: 'mechanical', failedOnly: true }, ['6']],
    [{ text: 'SPELLING' }, ['1']],
    [{ text: ' 14 ' }, ['6']],
    [{ text: '401' }, ['3']],
    [{ text: 'r2' }, ['5']],
    [{ text: 'read_file', kind: 'agent' }, ['agent:e1']],
    [{ text: '   ' }, ['1', '3', '5', '6', 'agent:e1']],
    [{ text: 'nothing like it' }, []],
  ];
  for (const [f, want] of cases) assert.deepEqual(ids(f), want, JSON.stringify(f));
});

test('a typed count is a whole number of at least 1, else the fallback', () => {
  const cases = [['12', 12], [8, 8], ['1', 1], ['0', 10], ['-5', 10], ['2.5', 10], ['', 10], ['abc', 10], [undefined, 10], [null, 10]];
  for (const [v, want] of cases) assert.equal(positiveCount(v, 10), want, String(v));
  assert.equal(positiveCount('4294967295', 4096, MAX_TOKENS_MAX), 4294967295);
  assert.equal(positiveCount('4294967296', 4096, MAX_TOKENS_MAX), 4096);
});

test('before a file is open the work page says how to begin, and what an engine is needed for while none runs', () => {
  const open = '尚未打开文件。点“打开…”选择一个 SDLXLIFF 文件。';
  for (const [engine, channel] of [[{ kind: 'cloud' }, 'cloud-only-beta'], [{ kind: 'acp' }, 'cloud-only-beta'], [{ kind: 'api' }, 'dev']]) {
    assert.equal(startText(engine, channel), open, JSON.stringify([engine, channel]));
  }
  assert.equal(startText(null, 'cloud-only-beta'), open + '还没有选择翻译引擎:翻译和审校前请在“模型与密钥”中选择引擎(云服务(需在“账户”页登录)或本地智能体);打开、编辑、检查和保存不需要引擎。');
  assert.match(startText(null, 'dev'), /选择引擎\(云服务、自有密钥或本地智能体\)/);
  // An own key chosen on a channel that refuses it is said as refused, not as missing.
  assert.match(startText({ kind: 'api' }, 'cloud-only-beta'), /^尚未打开文件。.*所选引擎在当前渠道\(云端测试版\)不可用:本版本仅支持灵沃托管模型。翻译和审校前请在“模型与密钥”中选择引擎/);
});

test('a registered source without pairs in the memory is said, with what may have left it out', () => {
  const pair = { sourceLang: 'en-US', targetLang: 'zh-CN' };
  for (const overview of [{ registeredSources: 2, linkedSources: 2 }, { registeredSources: 0, linkedSources: 0 }, null,
    // Pairs of a source registered for another pair only (a confirmed segment's file) count as linked.
    { registeredSources: 1, linkedSources: 3 }]) assert.equal(unlinkedSourcesText(pair, overview), '', JSON.stringify(overview));
  assert.equal(unlinkedSourcesText(pair, { registeredSources: 2, linkedSources: 1 }),
    'en-US → zh-CN:登记的 2 个来源文件中有 1 个在记忆中没有条目。可能是登记后还没有重建,或上次重建没有完成(例如程序在重建中退出;记忆保持重建前的内容),或文件中没有已锁定的句段,或它的条目已被删除。点“重建…”可再读入。');
});

test('before a rebuild the translator is told which sources cannot be read and that their pairs will go', () => {
  const gone = { path: '/d/old.sdlxliff', reason: '读取失败: No such file or directory' };
  const q = rebuildQuestion({ readableFiles: 0, missing: [gone], estimatedAfterDedup: 0 }, 13);
  assert.match(q, /^从 0 个来源文件重建,预计 0 条。\n1 个来源文件未能读取,它们的条目将从记忆中删除:\n\/d\/old\.sdlxliff:文件不存在/);
  assert.match(q, /记忆现有 13 条,重建后将减少约 13 条。\n确定\?$/);
  assert.doesNotMatch(q, /No such file/);
  // Nothing lost, nothing said of it; a count that could not be read is left out.
  assert.equal(rebuildQuestion({ readableFiles: 2, missing: [], estimatedAfterDedup: 40 }, 40), '从 2 个来源文件重建,预计 40 条。\n确定?');
  assert.equal(rebuildQuestion({ readableFiles: 2, missing: [], estimatedAfterDedup: 40 }, undefined), '从 2 个来源文件重建,预计 40 条。\n确定?');
  for (const [reason, want] of [['读取失败: Permission denied', '没有读取权限'], ['读取失败: Is a directory', '这是文件夹,不是文件'],
    ['读取失败: read file: not a regular file', '这不是普通文件(可能是文件夹)'],
    ['读取失败: read file: invalid UTF-8 at byte offset 322', '文件不是 UTF-8 编码的文本(可能是 GBK 或 UTF-16),无法读取。请在原工具中另存为 UTF-8 后重新登记'],
    ['HOST_PATH_PROTECTED: 不允许读取此位置', 'HOST_PATH_PROTECTED: 不允许读取此位置']]) assert.equal(sourceProblemText(reason), want);
  // The rebuild's closing word blames the unread file, not the segments of the files.
  const r = { written: 0, filteredSegs: 0, skippedFiles: [gone] };
  assert.equal(rebuildResultText(r, 0), '已重建:写入 0 条。1 个来源文件未能读取,其中的条目已不在记忆中。');
  assert.equal(rebuildResultText({ ...r, written: 5 }), '已重建:写入 5 条。1 个来源文件未能读取,其中的条目已不在记忆中。');
});

test('a report or a log export is not written over a bilingual file or an asset chosen in the save dialog', () => {
  const cases = [
    ['/w/客户/device.sdlxliff', /^未保存:所选的“device\.sdlxliff”是双语文件或资源文件\(\.sdlxliff\),保存会用检查报告把它整个覆盖/],
    ['C:\\w\\Memory.TMX', /“Memory\.TMX”.*\(\.tmx\)/],
    ['/w/terms.xlsx', /\(\.xlsx\)/],
    ['/w/device.sdlxliff.orig.bak', /\(\.bak\)/],
    ['/w/device.qa.tsv', ''],
    ['/w/device.qa.html', ''],
    ['/w/run-logs.json', ''],
    ['/w/notes', ''],
    ['/w/sdlxliff', ''],
  ];
  for (const [path, want] of cases) {
    if (typeof want === 'string') assert.equal(textTargetProblem(path, '检查报告'), want, path);
    else assert.match(textTargetProblem(path, '检查报告'), want, path);
  }
});

test('a file the memory cannot read is refused as a memory source, with where it belongs', () => {
  assert.match(memorySourceProblem('/w/XuanZang.tmx'), /^不能登记为记忆来源.*“从 TMX 导入…”/);
  assert.match(memorySourceProblem('/w/terms.xlsx'), /^不能登记为记忆来源.*“从表格导入…”/);
  for (const ok of ['/w/a.sdlxliff', '/w/A.SDLXLIFF', '/w/a.xlf']) assert.equal(memorySourceProblem(ok), '', ok);
});

test('an import through a model says what it left out: failed batches, conflicting and empty entries', () => {
  const cases = [
    [{ mode: 'prose', imported: 0, chunks: 6, failedChunks: 3, dropped: 0, truncations: 0, conflicts: [] },
      '3 / 6 批未能识别(模型调用失败或答复无法读取),其中的内容未导入,可再导入一次。'],
    [{ chunks: 2, failedChunks: 0, dropped: 4, conflicts: ['弹簧: spring ≠ coil'] }, '1 条的原文已有另一译文,未导入;4 条缺少原文或译文,已略去。'],
    [{ chunks: 2, failedChunks: 0, dropped: 0, truncations: 1, conflicts: [] }, ''],
    [undefined, ''],
  ];
  for (const [report, want] of cases) assert.equal(importReportText(report), want, JSON.stringify(report));
});

test('the memory list names the pairs its page shows, and a page emptied by deletes falls back to the last one', () => {
  const texts = [
    [[51, 0, 51], '共 51 条'],
    [[0, 0, 0], '共 0 条'],
    [[153, 0, 100], '共 153 条,显示第 1–100 条'],
    [[153, 100, 53], '共 153 条,显示第 101–153 条'],
    [[200, 100, 100], '共 200 条,显示第 101–200 条'],
  ];
  for (const [args, want] of texts) assert.equal(memoryPageText(...args), want, JSON.stringify(args));
  const offsets = [[[100, 101, 100], 100], [[100, 100, 100], 0], [[200, 150, 100], 100], [[100, 0, 100], 0], [[0, 5, 100], 0], [[100, 250, 100], 100]];
  for (const [args, want] of offsets) assert.equal(memoryPageOffset(...args), want, JSON.stringify(args));
});

test('a rebuild that wrote fewer pairs than the files hold says why', () => {
  const cases = [
    [{ written: 0, filteredSegs: 3, skippedFiles: [] }, /^已重建:写入 0 条。来源文件中 3 个有译文的句段未写入:记忆只收锁定.*请在 CAT 工具中锁定/],
    [{ written: 5, filteredSegs: 2 }, /^已重建:写入 5 条。另有 2 个有译文的句段未写入/],
    [{ written: 0, filteredSegs: 0 }, /^已重建:写入 0 条。来源文件中没有锁定且有译文的句段。$/],
  ];
  for (const [r, want] of cases) assert.match(rebuildResultText(r), want, JSON.stringify(r));
  assert.equal(rebuildResultText({ written: 4, filteredSegs: 0 }), '已重建:写入 4 条。');
  // The memory holds fewer pairs than were written when a pair came twice: that is said.
  const merged = [
    [{ written: 14, filteredSegs: 0 }, 13, '已重建:记忆现有 13 条(写入 14 个句段,原文和译文都相同的 1 个合并入已有的条目)。'],
    [{ written: 14, filteredSegs: 0 }, 14, '已重建:写入 14 条。'],
    [{ written: 14, filteredSegs: 0 }, undefined, '已重建:写入 14 条。'],
  ];
  for (const [r, stored, want] of merged) assert.equal(rebuildResultText(r, stored), want, String(stored));
  assert.match(rebuildResultText({ written: 5, filteredSegs: 2 }, 3), /^已重建:记忆现有 3 条.*另有 2 个有译文的句段未写入/);
});

test('a refused write of tracked changes names its segments', () => {
  const segs = [
    { row: 6, mid: '7', src: '<g id="1">a</g>', tgt: 'a', locked: false }, // its tags deleted
    { row: 2, mid: '3', src: 'b', tgt: '乙', locked: false },
    // A comment's mark in the source is no tag the target must carry.
    { row: 3, mid: '4', src: '<mrk mtype="x-sdl-comment" sdl:cid="c2">d</mrk>', tgt: '丁', locked: false },
  ];
  const r = fixesFailure('应用后校验未通过,未写回:良构true 标签1 锁定0 修订true', segs);
  assert.deepEqual(r.rows, [6]);
  assert.match(r.text, /#7/);
  assert.doesNotMatch(r.text, /良构|true/);
  assert.equal(fixesFailure('缺少 first-pass 基线,请先运行二审', segs), null);
  // The file is verified whole: segments the write did not touch whose targets lack their
  // sources' tags (two untranslated, one translated without its tag) are named by their rows,
  // never left for the translator to look for among the segments the write changed.
  const others = [
    { row: 0, mid: '1', src: 'c', tgt: 'c' },
    { row: 11, mid: '12', src: '底座<x id="x12"/>', tgt: '' },
    { row: 4, mid: '5', src: '<g id="pt1">外壳</g>', tgt: '' },
    { row: 8, mid: '9', src: '<g id="pt2">螺孔</g>', tgt: 'hole' },
    // A comment's mark is no inline tag, and a tag moved or quoted otherwise is the same tag.
    { row: 9, mid: '10', src: '<mrk mtype="x-sdl-comment" sdl:cid="c1">注</mrk><x id="3"/>', tgt: 'Note<x id=\'3\'/>' },
  ];
  const untouched = fixesFailure('应用后校验未通过,未写回:良构true 标签3 锁定0 修订true', [segs[1]], others);
  assert.deepEqual(untouched.rows, [4, 8, 11]);
  assert.match(untouched.text, /有 3 个句段的标签与原文不一致\(不在本次修改中:#5、#9、#12,其中 2 个尚未翻译\)/);
  assert.match(untouched.text, /请先翻译这些句段,或用“插入原文标签”补齐标签并保存,然后再写入修订。$/);
  assert.doesNotMatch(untouched.text, /请检查本次修改的句段/);
  // Both kinds at once: the write's own first, then the others.
  const both = fixesFailure('应用后校验未通过,未写回:良构true 标签4 锁定0 修订true', segs, others);
  assert.deepEqual(both.rows, [4, 6, 8, 11]);
  assert.match(both.text, /\(本次修改中:#7;不在本次修改中:#5、#9、#12,其中 2 个尚未翻译\)/);
  // Each kind named gets its advice: the write's own suggestions rejected, the others translated.
  assert.match(both.text, /拒绝相应的审校建议/);
  assert.match(both.text, /请先翻译这些句段/);
  // All the mismatches among the write's own: the others are not searched.
  assert.deepEqual(fixesFailure('应用后校验未通过,未写回:良构true 标签1 锁定0 修订true', segs, others).rows, [6]);
  // A fix whose tags are only out of order keeps its ids, so the engine does not count it: a
  // count of one is then an untouched segment, which is named beside the fix.
  const reordered = { row: 5, mid: '6', src: '<g id="1">a</g><g id="2">b</g>', tgt: '<g id="2">乙</g><g id="1">甲', locked: false };
  const order = fixesFailure('应用后校验未通过,未写回:良构true 标签1 锁定0 修订true', [reordered], [others[1]]);
  assert.deepEqual(order.rows, [5, 11]);
  assert.match(order.text, /\(本次修改中:#6;不在本次修改中:#12,其中 1 个尚未翻译\)/);
  assert.match(order.text, /拒绝相应的审校建议/);
  assert.match(order.text, /请先翻译这些句段/);
  // Segments that hold tracked changes already are named by their rows, the way out is said.
  // Fixes that drop a tag the file's target holds are skipped by the write, which verifies the
  // file's own targets there: the refusal's one segment is the saved one outside the fixes.
  const skippedFixes = [
    { row: 6, mid: '7', src: '<g id="pt7">甲</g>', tgt: 'A', was: '<g id="pt7">a</g>', locked: false },
    { row: 7, mid: '8', src: '<g id="pt8">乙</g>', tgt: 'B', was: '<g id="pt8">b</g>', locked: false },
  ];
  const saved = [{ row: 4, mid: '5', src: '<g id="pt11">壳</g>', tgt: 'shell' }, { row: 0, mid: '1', src: 'c', tgt: 'c' }];
  const skippedWrite = fixesFailure('应用后校验未通过,未写回:良构true 标签1 锁定0 修订true', skippedFixes, saved);
  assert.deepEqual(skippedWrite.rows, [4]);
  assert.match(skippedWrite.text, /有 1 个句段的标签与原文不一致\(不在本次修改中:#5\)/);
  assert.doesNotMatch(skippedWrite.text, /本次修改中:#7/);
  assert.match(skippedWrite.text, /另有 #7、#8 的修改增删或移动了内联标签,修订无法标出,写入时会跳过。$/);
  // A skipped fix whose file target itself lacks the tag is that culprit, named as the file holds it.
  const keptBad = fixesFailure('应用后校验未通过,未写回:良构true 标签1 锁定0 修订true',
    [{ row: 2, mid: '3', src: '<x id="1"/>丙', tgt: '<x id="1"/>C<x id="9"/>', was: 'c', locked: false }], []);
  assert.deepEqual(keptBad.rows, [2]);
  assert.match(keptBad.text, /不在本次修改中:#3/);
  const held = fixesFailure('基线异常:这些段已含跟踪修订 ["3", "7"]', segs);
  assert.deepEqual(held.rows, [2, 6]);
  assert.match(held.text, /句段 #3、#7 在文件中已有未处理的修订/);
  assert.match(held.text, /拒绝这些句段的审校建议/);
  assert.doesNotMatch(held.text, /基线|\[/);
});

test('filters and search select segments in document order', () => {
  const m = doc();
  m.setFindings([{ mid: '1', kind: 'term' }, { mid: '1', kind: 'tag' }]);
  m.setTarget('2', '改');
  const cases = [
    { q: { filter: 'all' }, out: [0, 1, 2] },
    { q: { filter: 'untranslated' }, out: [2] },
    { q: { filter: 'findings' }, out: [0] },
    { q: { filter: 'locked' }, out: [1] },
    { q: { filter: 'edited' }, out: [1] },
    { q: { source: 'EMPTY' }, out: [2] },
    { q: { target: '改' }, out: [1] },
    { q: { target: '固定' }, out: [] },
    { q: { filter: 'untranslated', source: 'hello' }, out: [] },
    { q: {}, out: [0, 1, 2] },
    { q: { filter: 'all', match: 'any', source: '', target: '' }, out: [0, 1, 2] },
    { q: { match: 'none' }, out: [0, 1, 2] },
  ];
  for (const c of cases) assert.deepEqual(m.view(c.q), c.out, JSON.stringify(c.q));
  assert.equal(m.findings.get('1').length, 2);
});

test('similarity, memory query, term hits and level names', () => {
  assert.equal(similarity('abc', 'ABC'), 100);
  assert.ok(similarity('the quick brown fox', 'the quick brown dog') > 70);
  assert.ok(similarity('the quick brown fox', 'lorem ipsum') < 20);
  assert.equal(similarity('a', 'b'), 0);
  assert.equal(memoryQuery('一种 半导体装置的制造方法, and more'), '半导体装置的制造方法');
  assert.equal(memoryQuery('   '), '');
  const terms = [
    { source: 'Wafer', target: '晶圆', forms: ['wafers'] }, { source: 'die', target: '裸片' },
    { source: 'sub\\w+', target: '衬底', sourceIsRegex: true }, { source: '(', target: '坏', sourceIsRegex: true },
  ];
  assert.deepEqual(termHits('Two wafers on the substrate', terms).map((t) => t.target), ['晶圆', '衬底']);
  // The side panel lists the terms the prompt and the check find: whole words in a language of
  // spaced words (any case, but a form in capitals as written), text as written in Chinese.
  const found = [
    { plain: 'Configuring the Spelling Checker', lang: 'en-US', terms: [{ source: 'Spell' }, { source: 'spelling checker' }], out: ['spelling checker'] },
    { plain: 'Use a USB-C cable; the usb port', lang: 'en', terms: [{ source: 'USB' }, { source: 'Port' }], out: ['USB', 'Port'] },
    { plain: 'the usb port', lang: 'en', terms: [{ source: 'USB' }], out: [] },
    { plain: 'Sub-pixels', lang: 'en', terms: [{ source: 'sub\\w+', sourceIsRegex: true }, { source: 'pixel' }], out: [] },
    { plain: '一种半导体装置', lang: 'zh-CN', terms: [{ source: '半导体' }, { source: '导体' }], out: ['半导体', '导体'] },
    { plain: 'a die and a die', lang: 'en', terms: [{ source: 'die', target: '1' }, { source: 'die', target: '2' }], out: ['die'] },
  ];
  for (const c of found) assert.deepEqual(termHits(c.plain, c.terms, c.lang).map((t) => t.source), c.out, c.plain);
  assert.equal(confLabel(null), '未翻译');
  assert.equal(confLabel('Translated'), '已翻译');
  assert.equal(confLabel('Custom'), 'Custom');
});

test('segments are found by mid, a repeated mid at its last place', () => {
  const m = new DocumentModel('/d/b.sdlxliff', [
    { mid: 'a', src: 'A', tgt: '' }, { mid: 'b', src: 'B', tgt: '' }, { mid: 'a', src: 'A2', tgt: '' },
  ]);
  const cases = [['a', 2], ['b', 1], ['zz', undefined]];
  for (const [mid, at] of cases) assert.equal(m.index.get(mid), at, mid);
  assert.equal(m.index, m.index, 'the index is built once');
  m.setTarget('a', '甲');
  assert.equal(m.target(m.segments[2]), '甲');
  assert.equal(m.edits.size, 1);
});

test('the check reads text for numbers and terms, markup for tags, and leaves untranslated segments out', () => {
  const m = new DocumentModel('/d/c.sdlxliff', [
    { mid: '1', src: 'Step <x id="ph7"/> of 3', plain: 'Step  of 3', tgt: '第 3 步<x id="ph7"/>', tgt_plain: '第 3 步', conf: 'Translated' },
    { mid: '2', src: 'Two wafers', plain: 'Two wafers', tgt: '', tgt_plain: '', conf: null },
    { mid: '3', src: 'plain', plain: 'plain', tgt: '平', tgt_plain: '平', conf: 'Draft' },
  ]);
  const run = checkTextSegments(m, m.segments);
  assert.deepEqual(run.text, [{ mid: '1', src: 'Step  of 3', tgt: '第 3 步' }, { mid: '3', src: 'plain', tgt: '平' }]);
  assert.deepEqual(checkTagSegments(m, run.checked), [{ mid: '1', src: '<x id="ph7"/>', tgt: '<x id="ph7"/>' }]);
  assert.equal(run.skipped, 1);
  assert.equal(checkTextSegments(m, m.segments, { includeUntranslated: true }).text.length, 3);
  const merged = mergeCheckFindings(
    { findings: [{ mid: '1', kind: 'term', fingerprint: 'a' }] },
    { findings: [{ mid: '1', kind: 'integer', fingerprint: 'b' }, { mid: '1', kind: 'tag', subkind: 'missing', fingerprint: 'c' }] });
  assert.deepEqual(merged.map((f) => f.fingerprint), ['a', 'c']);
});

test('the tag run reads a target as it reads: a tracked deletion\'s tags are gone, an insertion\'s are there', () => {
  const del = (t) => `<mrk mtype="x-sdl-deleted" sdl:revid="d">${t}</mrk>`;
  const ins = (t) => `<mrk mtype="x-sdl-added" sdl:revid="a">${t}</mrk>`;
  // As a desktop tool writes a moved phrase: its tags deleted at one place and inserted at another.
  const cases = [
    ['moved', `${del('<g id="2">P</g> #3 ')}with ${ins(', <g id="2">P</g> #3')}.`, '<g id="2"></g>'],
    ['deleted only', `${del('<g id="2">P</g>')} #3`, ''],
    ['inserted only', `#3 ${ins('<x id="5"/>')}`, '<x id="5"/>'],
  ];
  for (const [name, tgt, tags] of cases) {
    const m = new DocumentModel('/d/t.sdlxliff', [{ mid: '1', src: '<g id="2">P</g> #3 with', tgt, conf: 'Translated' }]);
    assert.deepEqual(checkTagSegments(m, m.segments), [{ mid: '1', src: '<g id="2"></g>', tgt: tags }], name);
  }
});

test('findings read under their own labels; ignored ones count for nothing; the report files hold every row', () => {
  const f = [
    { mid: '1', kind: 'forbidden', severity: 'error', source: '应该', actual: '口语,请用“应当”', side: 'tgt', spanStart: 3, spanEnd: 5, fingerprint: 'forbidden::1::0' },
    { mid: '1', kind: 'required', severity: 'error', source: '权利要求', expected: 'claim', side: 'src', spanStart: 0, spanEnd: 4, fingerprint: 'required:权利要求:1:0' },
    { mid: '2', kind: 'term', severity: 'warning', source: 'wafer', expected: '晶圆', actual: '(未体现)', side: 'src', fingerprint: 'term::2:晶圆:0' },
  ];
  assert.deepEqual(findingDetails(f[0], '', '本装置应该有'), [['禁用词', '应该'], ['译文中', '应该'], ['说明', '口语,请用“应当”']]);
  assert.deepEqual(findingDetails(f[1], '权利要求1所述', ''), [['规则', '权利要求'], ['原文中', '权利要求'], ['译文应含', 'claim']]);
  // A rule whose pattern took no part says why in Chinese and what to do, never the library's words
  // nor the pattern twice as if it were the rule's note.
  const limit = { mid: '4', kind: 'forbidden', subkind: 'regex_invalid', severity: 'error', source: '(a+)+$', expected: 'match limit exceeded', actual: '(a+)+$' };
  const [pattern, why] = findingDetails(limit, '', 'aaaa');
  assert.deepEqual(pattern, ['正则', '(a+)+$']);
  assert.ok(why[1].startsWith('在本句上匹配太复杂(超出匹配次数限制),本句未按此规则检查。'), why[1]);
  const broken = findingDetails({ ...limit, kind: 'required', expected: '', mid: '' });
  assert.deepEqual(broken.map(([k]) => k), ['正则', '原因']);
  assert.match(broken[1][1], /写法有误或含不支持的写法,此规则未参与检查。请在“资源库”中改正/);
  // A tag is named as its chip in the segment shows it; a target whose tags do not pair says so.
  const tags = [
    [{ kind: 'tag', subkind: 'missing', source: '<g id="pt6">', expected: '1', actual: '0' }, [['标签', 'pt6(<g id="pt6">)'], ['原文中', '1 个'], ['译文中', '0 个']]],
    [{ kind: 'tag', subkind: 'extra', source: '<x id="5"/>', expected: '0', actual: '1' }, [['标签', 'x5(<x id="5"/>)'], ['原文中', '0 个'], ['译文中', '1 个']]],
  ];
  for (const [finding, want] of tags) assert.deepEqual(findingDetails(finding), want, finding.source);
  const nesting = findingDetails({ kind: 'tag', subkind: 'nesting', source: '<g>' });
  assert.deepEqual(nesting[0], ['标签', '成对标签']);
  assert.match(nesting[1][1], /^译文中成对标签的开始和结束没有配对/);
  // A unit is named as a translator names it, not by the check's key.
  const unit = { mid: '3', kind: 'unit', subkind: 'length_mm', severity: 'warning', source: '5', expected: 'length_mm', actual: '(缺失)', unitFamily: 'length_mm' };
  assert.equal(findingLabel(unit), '单位 / 毫米(mm)');
  assert.deepEqual(findingDetails(unit), [['原文', '5 毫米(mm)'], ['译文中', '没有同值同单位的写法(应为 5 毫米(mm))']]);
  const ignored = new Set(['forbidden::1::0']);
  assert.deepEqual(findingTotals(f, ignored), { errors: 1, warnings: 1, ignored: 1, passed: false });
  const rows = reportRows(f, ignored, (mid) => Number(mid), () => ({ src: '权利要求1所述', tgt: '本装置应该有' }));
  const tsv = reportTsv(rows).trim().split('\n');
  assert.equal(tsv.length, 4);
  assert.equal(tsv[1].split('\t')[5], '已忽略');
  const html = reportHtml([{ ...rows[0], details: '<b>&' }], '报告');
  assert.match(html, /&lt;b&gt;&amp;/);
  assert.doesNotMatch(html, /<b>&/);
});

// The walk imported XuanZang.tmx (zh-cn only) into an en-US → zh-TW termbase without a word, and a
// zh-CN termbase applied to zh-TW documents.
test('Chinese in Simplified and in Traditional characters are two languages; a bare zh is either, and other languages keep to their primary language', () => {
  const cases = [
    ['zh-CN', 'zh-TW', false], ['zh-cn', 'zh-HK', false], ['zh-SG', 'zh-MO', false], ['zh-Hans', 'zh-Hant', false],
    ['zh_CN', 'zh-Hant-TW', false], ['zh-Hans-HK', 'zh-HK', false],
    ['zh-CN', 'zh-Hans', true], ['zh-SG', 'zh-cn', true], ['zh-TW', 'zh-Hant-HK', true], ['zh-hk', 'ZH_TW', true], ['zh-Hans-HK', 'zh-CN', true],
    ['zh', 'zh-TW', true], ['zh', 'zh-CN', true], ['zh-CN', 'zh', true],
    ['en-US', 'en-GB', true], ['pt-BR', 'pt-PT', true], ['sr-Latn', 'sr-Cyrl', true], ['zh-TW', 'ja-JP', false], ['', 'zh', false],
  ];
  for (const [a, b, want] of cases) {
    assert.equal(languagesMatch(a, b), want, `${a} / ${b}`);
    assert.equal(languagesMatch(b, a), want, `${b} / ${a}`);
  }
  const doc = { source: 'en-US', target: 'zh-TW' };
  assert.equal(pairApplies({ sourceLang: 'en', targetLang: 'zh-CN' }, doc), 'no');
  assert.equal(pairApplies({ sourceLang: 'en', targetLang: 'zh-Hant' }, doc), 'yes');
  assert.equal(pairApplies({ sourceLang: 'en', targetLang: 'zh' }, doc), 'yes');
});

test('termbases apply by primary language; TMX and sheet languages are read', () => {
  const doc = { source: 'zh-CN', target: 'en-US' };
  const cases = [
    [{ sourceLang: 'zh-cn', targetLang: 'en' }, 'yes'],
    [{ sourceLang: 'zh', targetLang: 'en-GB' }, 'yes'],
    [{ sourceLang: 'en-US', targetLang: 'zh-CN' }, 'no'], // the other direction
    [{ sourceLang: 'zh-CN', targetLang: 'de-DE' }, 'no'],
    [{ sourceLang: '', targetLang: '' }, 'unknown'],
    [{}, 'unknown'],
  ];
  for (const [asset, want] of cases) assert.equal(pairApplies(asset, doc), want, JSON.stringify(asset));
  assert.equal(pairApplies({ sourceLang: 'zh', targetLang: 'en' }, { source: '', target: '' }), 'unknown');
  assert.equal(languagesMatch('EN_us', 'en'), true);
  assert.equal(languagesMatch('', ''), false);
  assert.deepEqual(tmxLanguages('<tu><tuv xml:lang="EN-US"><seg>a</seg></tuv><tuv lang="zh-CN"><seg>甲</seg></tuv></tu><tu><tuv xml:lang="en-us"><seg>b</seg></tuv></tu>'), ['EN-US', 'zh-CN']);
  // The reader is asked for the primary language, but for a Chinese code that names its script:
  // then for the file's own variant of that script, or for the code as written.
  for (const [code, held, want] of [
    ['en-US', ['en-GB', 'zh-CN'], 'en'],
    ['zh', ['zh-TW', 'en-US'], 'zh'],
    ['zh-CN', null, 'zh-CN'],
    ['zh-CN', ['en-US', 'zh-cn'], 'zh-cn'],
    ['zh-CN', ['zh_CN', 'zh-CN'], 'zh-CN'],
    ['zh-TW', ['zh-cn', 'zh-HK'], 'zh-HK'],
    ['zh-TW', ['zh-cn'], 'zh-TW'],
    ['zh-Hant', ['zh-TW'], 'zh-TW'],
    ['zh-CN', ['zh', 'zh-Hans'], 'zh-Hans'],
    ['zh-CN', ['zh', 'zh-TW'], 'zh'],
  ]) assert.equal(tmxRequest(code, held), want, `${code} of ${held}`);
  // A pair the reader could not decode is mojibake: left out, and the import says so.
  const whole = [['装置', 'device'], ['方法', 'method']];
  assert.deepEqual(readableTmxPairs(whole), { readable: whole, garbled: 0, said: '' });
  assert.deepEqual(readableTmxPairs([]), { readable: [], garbled: 0, said: '' });
  const some = readableTmxPairs([['装置', 'device'], ['\uFFFD\uFFFD', 'method'], ['x', 'dev\uFFFDce']]);
  assert.deepEqual([some.readable, some.garbled], [[['装置', 'device']], 2]);
  assert.match(some.said, /^另有 2 对含有无法解码的字符/);
  const none = readableTmxPairs([['װ\uFFFD', 'device']]);
  assert.deepEqual([none.readable, none.garbled], [[], 1]);
  assert.match(none.said, /^此 TMX 文件的文字无法解码.*未导入。请在原工具中另存为 UTF-8 编码的 TMX 后再导入。$/);
  assert.equal(sheetLanguageProblem('天线\tantenna', 'zh-CN', 'en-US'), '');
  assert.match(sheetLanguageProblem('antenna\tAntenne', 'zh-CN', 'en-US'), /源语言.zh-CN./);
  assert.match(sheetLanguageProblem('天线\t天線', 'zh-CN', 'en-US'), /目标语言.en-US./);
  assert.equal(sheetLanguageProblem('x', '', ''), '');
  // A glossary saved as UTF-8 text with a byte-order mark: its first term starts at its first letter.
  assert.equal(importText('\uFEFF天线\tantenna\n基板\tsubstrate\n'), '天线\tantenna\n基板\tsubstrate\n');
  assert.equal(importText('天线\tantenna\uFEFF'), '天线\tantenna\uFEFF');
});

// The bytes of `text` as a stream of pieces cut at `cuts` (byte offsets).
function streamOf(text, cuts = []) {
  const bytes = new TextEncoder().encode(text);
  const at = [0, ...cuts.filter((c) => c > 0 && c < bytes.length), bytes.length];
  let i = 0;
  return new ReadableStream({
    pull(c) {
      if (i + 1 < at.length) c.enqueue(bytes.slice(at[i], at[++i]));
      else c.close();
    },
  });
}

// What the former road gave: the whole text parsed at once (or its failure).
function parsedWhole(text) {
  try {
    return { value: JSON.parse(text) };
  } catch (e) {
    return { error: e.constructor };
  }
}

async function readBoth(text, cuts, opts, key) {
  try {
    return { value: await (key ? readListReply(streamOf(text, cuts), key, opts) : readOpenReply(streamOf(text, cuts), opts)) };
  } catch (e) {
    return { error: e.constructor };
  }
}

test('an open reply read a run at a time as it arrives is the value of the whole text parsed at once', async () => {
  // Texts a scanner of the reply could lose its place in: quotes, backslashes, braces and
  // brackets inside strings, escapes, characters beyond the basic plane (four UTF-8 bytes that a
  // piece may cut), nested values.
  const segments = [
    { mid: '1', src: 'a "quoted" {brace} [bracket] \\ back', plain: 'x', tgt: '', conf: null, locked: false },
    { mid: '2', src: '<g id="1">紧固</g> \u2028 😀 \\"', plain: '紧固', tgt: 'end\\', conf: 'Translated', locked: true, percent: 100 },
    { mid: '3', src: '}]},{"mid":"fake"', plain: '', tgt: '\\\\', origin: 'tm', nested: { a: [1, { b: '}' }] } },
    { mid: '4', src: '', plain: '', tgt: '' },
  ];
  const reply = JSON.stringify({ segments, sourceLanguage: 'zh-CN', targetLanguage: null });
  const size = new TextEncoder().encode(reply).length;
  for (const run of [1, 40, 1 << 19]) {
    for (let cut = 0; cut <= size; cut++) {
      const shown = [];
      let pauses = 0;
      const got = await readOpenReply(streamOf(reply, [cut, cut + 7]), {
        firstRun: run, run, leading: (s) => shown.push(s), pause: async () => { pauses++; },
      });
      assert.deepEqual(got, JSON.parse(reply), `cut ${cut}, run ${run}`);
      // The first run is shown once, and it is the start of the document.
      assert.equal(shown.length, 1);
      assert.deepEqual(shown[0], segments.slice(0, shown[0].length));
      if (run === 1) assert.equal(shown[0].length, 1);
      if (run === 1) assert.ok(pauses >= segments.length - 1);
    }
  }
  // A long reply in pieces of many sizes, some longer than a run and some far shorter: the
  // bytes not yet parsed are kept in one buffer that grows and is used again as runs are parsed.
  const many = JSON.stringify({
    segments: Array.from({ length: 3000 }, (_, i) => ({ mid: String(i), src: `第${i}项<g id="${i}">紧固</g>${'x'.repeat(i % 97)}`, tgt: i % 3 ? '' : '😀 "t"' })),
    sourceLanguage: 'zh-CN',
  });
  const manySize = new TextEncoder().encode(many).length;
  for (const [pieceMax, run] of [[70000, 1 << 17], [300, 1 << 12], [9000, 500], [manySize, 1 << 14]]) {
    const cuts = [];
    for (let at = 0, k = 1; at < manySize; k++) cuts.push(at += 1 + ((k * 7919) % pieceMax));
    const got = await readOpenReply(streamOf(many, cuts), { firstRun: run, run, pause: async () => {} });
    assert.deepEqual(got, JSON.parse(many), `pieces up to ${pieceMax}, run ${run}`);
  }
  // Texts laid out otherwise, and texts that do not parse: the same value, or the same failure.
  const others = [
    '{"segments":[]}', '{"segments":[],"sourceLanguage":"en"}', '{"segments":[1,{"a":2},"x"]}', '{"segments":[{"a":1},{"b":[]}]}',
    '{"segments":[{"a":1}],"segments":[{"b":2}]}', '{"items":[{"a":1}]}', ' {"segments":[{"a":1}]}', '{"segments": [{"a":1}]}',
    '{"segments":[{"a":1} , {"b":2} ]}', '[{"mid":"1"}]', '"text"', 'null',
    '{"segments":[{"a":1},]}', '{"segments":[{"a":1}', '{"segments":[{"a":1}]', '{"segments":[{"a":1}]}x', '{"segments":[{"a":"\\"}]}',
    '{"segments":[{"a":1}{"b":2}]}', '{"segments":[{"a":1}],}', '',
    // Spaces JSON does not allow between items, and a byte order mark there: the whole text
    // fails to parse, so the reading fails too.
    '{"segments":[{"a":1},\u00a0{"b":2}]}', '{"segments":[{"a":1},{"b":2}\u00a0]}', '{"segments":[{"a":1},\ufeff{"b":2}]}',
    '{"segments":[\ufeff{"a":1}]}', '{"segments":[{"a":1}\u2028,{"b":2}]}', '{"segments":[{"a":1}]\ufeff,"b":1}',
  ];
  for (const text of others) {
    for (const run of [1, 1 << 19]) {
      for (const cuts of [[], [1], [14], [15, 16, 17]]) {
        assert.deepEqual(await readBoth(text, cuts, { firstRun: run, run }), parsedWhole(text), `${text} ${cuts} ${run}`);
      }
    }
  }
});

test('a reply whose long list comes after other members is read a run at a time, and is the value of the whole text', async () => {
  const verdicts = [
    { mid: '1', section: 'claims', reason: 'a "verdicts":[ inside a text' },
    { mid: '2', section: 'description', reason: '\\"verdicts":[1]' },
    { mid: '3', section: 'claims', reason: '😀 }]' },
  ];
  // Members before the list that a scan for it could take for it: the name inside texts, deeper
  // in the value, as a value, and once with a value that is no list.
  const before = { anomalyCodes: ['"verdicts":['], available: true, deeper: { verdicts: [9] }, mode: 'verdicts', x: [{ verdicts: [] }] };
  const texts = [
    JSON.stringify({ ...before, verdicts, specCount: 2 }),
    JSON.stringify({ verdicts, claimsCount: 1 }),
    JSON.stringify({ ...before, verdicts }),
    '{"verdicts":1,"verdicts":[{"mid":"1"},{"mid":"2"}],"n":0}',
    '{"a":[1,2],"verdicts":[{"mid":"1"}],"verdicts":[{"mid":"9"}]}',
    '{"a":"\\\\","verdicts":[{"mid":"1"}],"b":"\\""}',
  ];
  for (const text of texts) {
    const size = new TextEncoder().encode(text).length;
    for (const run of [1, 1 << 19]) {
      for (let cut = 0; cut <= size; cut++) {
        let pauses = 0;
        const got = await readListReply(streamOf(text, [cut, cut + 3]), 'verdicts', { firstRun: run, run, pause: async () => { pauses++; } });
        assert.deepEqual(got, JSON.parse(text), `${text} cut ${cut}`);
        if (run === 1 && text === texts[0]) assert.ok(pauses >= verdicts.length - 1, 'read a run at a time');
      }
    }
  }
  // Without the list as a member of its own, or not parsing: the same value, or the same failure.
  const farOn = JSON.stringify({ head: 'x'.repeat(70000), verdicts: [{ mid: '1' }] });
  for (const text of ['{"deeper":{"verdicts":[1]}}', '["verdicts",[1]]', '{"verdicts" :[1]}', '{"verdicts":[1],}', '{"a":1,"verdicts":[1]', farOn]) {
    let pauses = 0;
    assert.deepEqual(await readBoth(text, [5, 40000], { firstRun: 1, run: 1, pause: async () => { pauses++; } }, 'verdicts'), parsedWhole(text), text.slice(0, 40));
    // A list that starts only after the members looked through is parsed whole, not by runs.
    if (text === farOn) assert.equal(pauses, 0);
  }
});

test('a list of texts, numbers and literals is read a run at a time too, and is the value of the whole text', async () => {
  // A file check's report: the mids it names, with texts a scan could take for an item's end.
  const mids = ['1', '3,5', 'a "q" ]', '\\', '😀', '', '}', '7'];
  const texts = [
    JSON.stringify({ passed: false, wellFormed: true, revIntegrityOk: true, tagMismatch: mids, lockedChanged: ['9'] }),
    JSON.stringify({ tagMismatch: [1, -2.5e3, true, null, 'x', { a: [1, ','] }, [2, 3], 'y'] }),
    '{"tagMismatch":[ "1" , 2 ,"3" ],"n":1}',
    '{"tagMismatch":["1"]}',
    '{"tagMismatch":[]}',
  ];
  for (const text of texts) {
    const size = new TextEncoder().encode(text).length;
    for (const run of [1, 1 << 19]) {
      for (let cut = 0; cut <= size; cut++) {
        let pauses = 0;
        const got = await readListReply(streamOf(text, [cut, cut + 3]), 'tagMismatch', { firstRun: run, run, pause: async () => { pauses++; } });
        assert.deepEqual(got, JSON.parse(text), `${text} cut ${cut}`);
        if (run === 1 && text === texts[0]) assert.ok(pauses >= mids.length - 1, 'read a run at a time');
      }
    }
  }
  for (const text of ['{"tagMismatch":["1",]}', '{"tagMismatch":[,"1"]}', '{"tagMismatch":["1" "2"]}', '{"tagMismatch":["1",,"2"]}', '{"tagMismatch":[1 2]}']) {
    for (const run of [1, 1 << 19]) {
      assert.deepEqual(await readBoth(text, [5, 17], { firstRun: run, run }, 'tagMismatch'), parsedWhole(text), text);
    }
  }
});

test('an open reply read by runs cut to the room of the slice is the same value, and its runs follow the room', async () => {
  // About 400 KB of segments of about 100 bytes, in pieces of 16 KB as the window hands them over.
  const segments = Array.from({ length: 4000 }, (_, i) => ({ mid: String(i), src: `第${i}项<g id="${i}">紧固装置</g>`, tgt: i % 2 ? `the device ${i} "q"` : '' }));
  const reply = JSON.stringify({ segments, sourceLanguage: 'zh-CN' });
  const size = new TextEncoder().encode(reply).length;
  const cuts = [];
  for (let at = 16384; at < size; at += 16384) cuts.push(at);
  const run = 1 << 16;
  const read = async (room) => {
    // A clock that ticks at each reading: every run is timed as taking some time.
    let clock = 0;
    const sizes = [];
    const got = await readOpenReply(streamOf(reply, cuts), {
      firstRun: 1 << 12, run, room, now: () => clock++, leading: (s) => sizes.push(s.length),
      pause: async () => { sizes.push(0); },
    });
    return { got, runs: sizes.length };
  };
  const roomy = await read(() => Infinity);
  const full = await read(null);
  const none = await read(() => 0);
  const some = await read(() => 1);
  // A room between the bounds: runs shorter than the longest, longer than the shortest.
  const mid = await read(() => 5);
  for (const r of [roomy, full, none, some, mid]) assert.deepEqual(r.got, JSON.parse(reply));
  // Room for any run: the runs are as long as they may be, as with no room said.
  assert.equal(roomy.runs, full.runs);
  assert.ok(full.runs <= Math.ceil(size / run) + 1, `${full.runs} runs`);
  // No room left: each run is the shortest one, 8 KiB of whole segments.
  assert.ok(none.runs >= Math.floor(size / (8192 + 200)) && none.runs <= Math.ceil(size / 8192) + 1, `${none.runs} runs`);
  assert.ok(some.runs > full.runs && some.runs <= none.runs, `${some.runs} runs`);
  assert.ok(mid.runs > full.runs && mid.runs < none.runs, `${mid.runs} runs`);
});

test('an open reply stops being read when its pause says so, and lets its stream go', async () => {
  const reply = JSON.stringify({ segments: Array.from({ length: 50 }, (_, i) => ({ mid: String(i), src: 'x'.repeat(i) })) });
  let cancelled = false;
  const bytes = new TextEncoder().encode(reply);
  let sent = 0;
  const stream = new ReadableStream({
    pull(c) {
      if (sent >= bytes.length) return c.close();
      c.enqueue(bytes.slice(sent, sent + 64));
      sent += 64;
    },
    cancel() { cancelled = true; },
  }, { highWaterMark: 0 });
  let pauses = 0;
  const stale = new Error('a later open took over');
  await assert.rejects(readOpenReply(stream, { firstRun: 1, run: 1, pause: async () => { if (++pauses === 3) throw stale; } }), (e) => e === stale);
  assert.equal(cancelled, true);
  assert.ok(sent < bytes.length, 'the rest of the reply was never asked for');
});

test('a TMX file\'s languages are listed from its text only when it is small; a large one is never read by the page', async () => {
  // The real memory the import is made for, when it is there (never kept in the tree).
  const realDir = process.env.LINVO_REALWORLD_DIR || fileURLToPath(new URL('../../../../shared/realworld', import.meta.url));
  const realTmx = `${realDir}/XuanZang.tmx`;
  const small = '<tmx><body><tu><tuv xml:lang="en"><seg>a</seg></tuv><tuv xml:lang="zh-cn"><seg>甲</seg></tuv></tu></body></tmx>';
  const cases = [
    { what: 'a small file', size: small.length, text: small, want: ['en', 'zh-cn'], reads: 1 },
    { what: 'one just at the bound', size: TMX_LIST_MAX_BYTES, text: small, want: ['en', 'zh-cn'], reads: 1 },
    { what: 'one past the bound', size: TMX_LIST_MAX_BYTES + 1, text: small, want: null, reads: 0 },
    { what: 'one whose text is not UTF-8 (a UTF-16 memory)', size: 200, text: () => { throw '读取失败: stream did not contain valid UTF-8'; }, want: null, reads: 1 },
    { what: 'one with no variants', size: 10, text: '<tmx/>', want: [], reads: 1 },
  ];
  if (existsSync(realTmx)) {
    cases.push({ what: 'the real memory', size: statSync(realTmx).size, text: readFileSync(realTmx, 'utf8'), want: ['de', 'en', 'es', 'it', 'ko', 'zh-cn'], reads: 1 });
  }
  for (const c of cases) {
    const calls = [];
    const invoke = async (name, args) => {
      calls.push(name);
      assert.deepEqual(args, { path: '/m.tmx' }, c.what);
      if (name === 'tmx_file_size') return c.size;
      if (name === 'read_text_file') return typeof c.text === 'function' ? c.text() : c.text;
      throw `Command ${name} not found`;
    };
    assert.deepEqual(await tmxFileLanguages(invoke, '/m.tmx'), c.want, c.what);
    assert.equal(calls.filter((n) => n === 'read_text_file').length, c.reads, c.what);
  }
  // The file's size cannot be had (the guard refuses it, it is gone): the import says so.
  await assert.rejects(tmxFileLanguages(async () => { throw '读取文件信息失败: No such file or directory'; }, '/m.tmx'), /读取文件信息失败/);
});

test('a check\'s finding of a pattern that does not compile says why in Chinese, as the preview does; each pattern is asked once', async () => {
  const asked = [];
  const replies = { '(?<=a)b': '正则无效: REGEX_UNSUPPORTED:look-around', '(x': '正则无效: REGEX_COMPILE:missing closing parenthesis at offset 2' };
  const invoke = async (name, args) => {
    assert.equal(name, 'preview_rule');
    asked.push(args.rule.term);
    if (args.rule.term === 'down') throw new Error('bridge gone');
    return { sourceHits: 0, violations: 0, sampleMids: [], error: replies[args.rule.term] || '' };
  };
  const broken = (kind, source) => ({ mid: '', kind, subkind: 'regex_invalid', severity: 'error', source, expected: '', actual: source });
  const limit = { mid: '4', kind: 'forbidden', subkind: 'regex_invalid', severity: 'error', source: '(a+)+$', expected: 'match limit exceeded', actual: '(a+)+$' };
  const findings = [broken('term', '(?<=a)b'), broken('forbidden', '(x'), broken('required', '(?<=a)b'), limit, broken('term', 'down')];
  await explainBrokenPatterns(findings, invoke);
  assert.deepEqual(asked, ['(?<=a)b', '(x', 'down']);
  const why = findings.map((f) => findingDetails(f).find(([k]) => k === '原因')[1]);
  assert.match(why[0], /^不支持环视\(\(\?=…\)[^]*此规则未参与检查。请在“资源库”中改正它。$/);
  assert.match(why[1], /^正则表达式写法有误[^]*此规则未参与检查/);
  assert.equal(why[2], why[0]);
  assert.match(why[3], /^在本句上匹配太复杂/);
  // Where the compiler cannot be asked, the finding still says the rule took no part.
  assert.match(why[4], /写法有误或含不支持的写法,此规则未参与检查/);
  for (const w of why) assert.doesNotMatch(w, /REGEX_|look-around|offset/);
  // The report files carry the same reason.
  const rows = reportRows(findings.slice(0, 1), new Set(), () => '', () => ({}));
  assert.match(rows[0].details, /原因:不支持环视/);
});
