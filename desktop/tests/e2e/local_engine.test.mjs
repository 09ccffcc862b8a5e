// A local agent over ACP as the engine of the workbench, in the real window: a batch translated and
// reviewed through it; a translation and a review stopped half-way, the held agent ended and the
// rest translated afterwards; the agent ending in the middle of a batch, for good and once, said
// in words that name the agent. And the termbase road it serves as the model: a glossary from a
// spreadsheet made here and one from a text file, a check against them, and findings that go
// once the translator fixes the targets.
// The agent is the scripted one, answering each prompt with the next line of a replies file.
// Needs: LINVO_APP and LINVO_FAKE_ACP_AGENT (skips without them).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { makeHome, homeEnv, removeHome } from './home.mjs';
import { openDocument, answerConfirms, snapshot, startWindow, stopWindow, watchMessages, messagesShown, retypeTarget, editSegment,
  processEnded, until, chineseDocument, scriptAnswers, chooseLocalAgent } from './steps.mjs';
import { Keys } from './webdriver.mjs';
import { xlsx as xlsxBytes } from './xlsx.mjs';

const app = process.env.LINVO_APP;
const agent = process.env.LINVO_FAKE_ACP_AGENT;
const missing = !app ? 'LINVO_APP is not set' : !agent || !existsSync(agent) ? 'the scripted agent is not built' : '';

let win;
let s;
let home;
let agentLog;
let replies;
const logs = [];

// The agent's answers from now on, one per prompt in turn: a translation batch's as {mid: text},
// a review batch's as its findings, each a JSON line.
const answers = (...list) => scriptAnswers(replies, ...list);
const translations = (...mids) => mids.map((m) => ({ [m]: `EN${m}` }));
const findings = (...mids) => mids.map((m) => JSON.stringify({ mid: m, severity: 'warning', rule: '漏译', issue: '少了一词', suggestion: `EN${m} fixed` }));

// What the agent read: each line {pid, in}.
function agentLines() {
  if (!existsSync(agentLog)) return [];
  return readFileSync(agentLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}
// The pid of the agent that was sent a prompt holding `marker`, once one was.
const promptedPid = (marker) => until(() => {
  const l = agentLines().find((x) => x.in.method === 'session/prompt' && JSON.stringify(x.in.params.prompt).includes(marker));
  return l && l.pid;
}, `a prompt holding ${marker}`);

// A new document under `name` of `pairs`, opened, with every segment in the jobs' scope `scope`.
async function openNew(name, pairs, scope) {
  const path = join(home, 'docs', name);
  chineseDocument(path, pairs);
  await openDocument(s, path);
  await s.execute((x) => { document.getElementById('job-scope').value = x; }, scope);
  return path;
}

const targets = () => s.execute(() => { const m = window.linvoWorkbench.model; return m.segments.map((x) => m.target(x)); });

// Starts the job of button `css` ('#translate', '#review'); answers every text the work page showed
// until the job's closing one (`word`: "翻译" or "审校").
async function runJob(css, word) {
  await watchMessages(s, 'work-msg');
  await s.click(css);
  return endOf(word);
}
// The closing text must be one shown since the watch began: the job before may have closed with a
// text of the same word, still standing while the new job has not yet begun.
async function endOf(word) {
  await s.waitFor((w) => {
    const m = document.getElementById('work-msg');
    const said = (window.__shown || {})['work-msg'] || [];
    return !m.hidden && new RegExp('^' + w).test(m.textContent) && said.includes(m.textContent) && document.getElementById('job').hidden;
  }, { what: `the ${word} job to end`, timeout: 60000 }, word);
  return messagesShown(s, 'work-msg');
}

before(async () => {
  if (missing) return;
  home = makeHome('linvo-local-engine-');
  agentLog = join(home, 'agent.jsonl');
  replies = join(home, 'replies.txt');
  const env = homeEnv(home, 'http://127.0.0.1:9');
  delete env.LINVO_CHANNEL; // the default channel: a local agent is one of its engines
  win = await startWindow(app, env);
  s = win.s;
  // Opening another document drops the unsaved translations of the one before: yes.
  await answerConfirms(s, true);
  // One segment a batch: a job of three segments is three batches, and one can be stopped in its middle.
  await chooseLocalAgent(s, agent, `--log=${agentLog} --replies=${replies}`, { batch: 1 });
});

after(async () => {
  await stopWindow(win || {}, logs);
  removeHome(home);
});

test('a batch is translated and then reviewed through the local agent', { skip: missing || false }, async () => {
  await openNew('plain.sdlxliff', [['第一段文字。', ''], ['第二段文字。', ''], ['第三段文字。', '']], 'untranslated');
  answers(...translations('1', '2', '3'));
  assert.deepEqual(await runJob('#translate', '翻译'), ['翻译完成:写入 3 条译文(未保存)。']);
  assert.deepEqual(await targets(), ['EN1', 'EN2', 'EN3']);
  answers(...findings('1', '2', '3'));
  await s.execute(() => { document.getElementById('job-scope').value = 'all'; });
  const said = await runJob('#review', '审校');
  assert.match(said.at(-1), /^审校完成:3 条意见。/);
  assert.deepEqual(await s.execute(() => [...document.querySelectorAll('#report .item')].filter((x) => x.querySelector('.decide')).map((x) => x.dataset.mid)),
    ['1', '2', '3']);
});

test('a translation stopped half-way keeps what came, ends the agent it held, and the rest is translated afterwards', { skip: missing || false }, async () => {
  const hold = join(home, 'hold-translate');
  await openNew('stopped.sdlxliff', [['停止前一段。', ''], [`停止中间段[[hold:${hold}]]。`, ''], ['停止后一段。', '']], 'untranslated');
  answers(...translations('1', '2', '3'));
  await watchMessages(s, 'work-msg');
  await s.click('#translate');
  const held = await promptedPid('hold-translate');
  await s.click('#job-cancel');
  const said = await endOf('翻译');
  assert.match(said.at(-1), /^翻译已取消:写入 1 条译文\(未保存\)。\n2 个句段未完成,未改动。/);
  assert.deepEqual(await targets(), ['EN1', '', '']);
  // The agent stopped in its answer does not live on: left running, it would answer later into
  // the pipe of no one, or be handed to the next job in the middle of its old turn.
  await until(() => processEnded(held), 'the held agent to end');
  writeFileSync(hold, '');
  answers(...translations('2', '3'));
  assert.deepEqual(await runJob('#translate', '翻译'), ['翻译完成:写入 2 条译文(未保存)。']);
  assert.deepEqual(await targets(), ['EN1', 'EN2', 'EN3']);
});

test('a review stopped half-way keeps the findings that came and ends the agent it held', { skip: missing || false }, async () => {
  const hold = join(home, 'hold-review');
  await openNew('review-stopped.sdlxliff', [['停审前。', 'Before.'], [`停审中[[hold:${hold}]]。`, 'Middle.'], ['停审后。', 'After.']], 'all');
  answers(...findings('1', '2', '3'));
  await watchMessages(s, 'work-msg');
  await s.click('#review');
  const held = await promptedPid('hold-review');
  await s.click('#job-cancel');
  const said = await endOf('审校');
  assert.match(said.at(-1), /^审校已取消:1 条意见。/);
  assert.deepEqual(await s.execute(() => [...document.querySelectorAll('#report .item')].filter((x) => x.querySelector('.decide')).map((x) => x.dataset.mid)), ['1']);
  await until(() => processEnded(held), 'the held agent to end');
  writeFileSync(hold, '');
});

// Opens `path` by the toolbar as the translator does, without waiting for it to open (a question
// may come first, or a job may be stopped before it).
async function startOpen(path) {
  await s.invoke('plugin:automation|answer_dialog', { path });
  await s.click('#tabs button[data-page="work"]');
  await s.click('#open');
}
const asked = () => s.execute(() => window.__asked);
const reviewItems = () => s.execute(() => [...document.querySelectorAll('#report .item')].filter((x) => x.querySelector('.decide')).map((x) => x.dataset.mid));
const workText = () => s.execute(() => { const m = document.getElementById('work-msg'); return m.hidden || !m.firstChild ? '' : m.firstChild.textContent; });

test('another file opened during a translation: the translation is stopped at once, no batch is sent after the answer, the batches answered stay in its own draft, and the other file is told which file it was', { skip: missing || false }, async () => {
  const hold = join(home, 'hold-leave');
  // The last batch is held for good: the stop comes while it is under way.
  const never = join(home, 'hold-leave-never');
  const a2 = await openNew('a2.sdlxliff', [['离开前一段。', ''], [`离开中间段[[hold:${hold}]]。`, ''], [`离开后一段[[hold:${never}]]。`, '']], 'untranslated');
  const b = join(home, 'docs', 'b.sdlxliff');
  chineseDocument(b, [['另一文件一段。', ''], ['另一文件二段。', '']]);
  answers(...translations('1', '2', '3'));
  await answerConfirms(s, true);
  await s.click('#translate');
  await promptedPid('hold-leave');
  // A write of tracked changes opens the file again: not while the job runs.
  await s.click('#apply-fixes');
  assert.equal(await workText(), '正在翻译:写入修订会重新打开文件,请等任务结束(或取消它)后再写入修订。');
  await startOpen(b);
  await s.waitFor(() => window.__asked.length === 1, { what: 'the question before the open' });
  assert.deepEqual(await asked(), ['正在翻译 a2.sdlxliff:打开另一个文件将立即停止这次翻译(正在翻译的一批随之中止,不写入),已收到的译文保留在 a2.sdlxliff 的草稿中。\n仍要打开另一个文件吗?']);
  // The cancel goes with the answer: the batch under way stops with it, and the next one, which
  // a model would bill, is never sent.
  assert.match(await workText(), /^正在停止 a2.sdlxliff 的翻译/);
  // From the stop until the other file is open, no job can be started on the file being left:
  // its end used to give the buttons back on it.
  assert.deepEqual(await s.execute(() => ['translate', 'review'].map((id) => document.getElementById(id).disabled)), [true, true]);
  await s.execute((p) => {
    window.__startableWhileLeaving = [];
    for (const id of ['translate', 'review']) {
      const button = document.getElementById(id);
      new MutationObserver(() => {
        if (!button.disabled && window.linvoWorkbench.model.path !== p) window.__startableWhileLeaving.push(id);
      }).observe(button, { attributes: true, attributeFilter: ['disabled'] });
    }
  }, b);
  writeFileSync(hold, '');
  await s.waitFor((p) => window.linvoWorkbench.model.path === p && document.getElementById('job').hidden && !document.getElementById('check').disabled,
    { what: 'the other file open', timeout: 60000 }, b);
  assert.deepEqual(await s.execute(() => window.__startableWhileLeaving), []);
  assert.deepEqual(await targets(), ['', '']);
  assert.equal(await workText(), 'a2.sdlxliff:翻译已取消:写入 1 条译文(未保存)。\n2 个句段未完成,未改动。\na2.sdlxliff 的译文已存入草稿,重新打开它时可以恢复。');
  assert.ok(!agentLines().some((x) => x.in.method === 'session/prompt' && JSON.stringify(x.in.params.prompt).includes('hold-leave-never')),
    'no batch is sent after the translator answered');
  // The batch answered before the stop is in a2's draft, offered when it is opened again.
  await openDocument(s, a2);
  await s.waitFor(() => !document.getElementById('draft-offer').hidden, { what: 'the draft offer' });
  assert.match(await s.execute(() => document.getElementById('draft-text').textContent), /^发现 1 条未保存的译文/);
  await s.click('#draft-restore');
  assert.deepEqual(await targets(), ['EN1', '', '']);
});

test('another file opened during a review stops it first, says so, and draws no findings of the first file over the other', { skip: missing || false }, async () => {
  const hold = join(home, 'hold-leave-review');
  await openNew('ra.sdlxliff', [['审离前。', 'Before.'], [`审离中[[hold:${hold}]]。`, 'Middle.'], ['审离后。', 'After.']], 'all');
  const rb = join(home, 'docs', 'rb.sdlxliff');
  chineseDocument(rb, [['另一审一段。', 'One.'], ['另一审二段。', 'Two.']]);
  answers(...findings('1', '2', '3'));
  await answerConfirms(s, true);
  await s.click('#review');
  await promptedPid('hold-leave-review');
  await startOpen(rb);
  await s.waitFor(() => window.__asked.length === 1, { what: 'the question before the open' });
  assert.deepEqual(await asked(), ['正在审校 ra.sdlxliff:打开另一个文件将停止这次审校,它的审校意见不会保留。\n仍要打开另一个文件吗?']);
  writeFileSync(hold, '');
  await s.waitFor((p) => window.linvoWorkbench.model.path === p && document.getElementById('job').hidden && !document.getElementById('check').disabled,
    { what: 'the other file open', timeout: 60000 }, rb);
  assert.equal(await workText(), '已停止 ra.sdlxliff 的审校,它的审校意见未保留。');
  assert.deepEqual(await reviewItems(), []);
});

test('findings of a finished review not yet written are not dropped by an open without a question', { skip: missing || false }, async () => {
  const ra = await openNew('rc.sdlxliff', [['审决一。', 'One.'], ['审决二。', 'Two.'], ['审决三。', 'Three.']], 'all');
  answers(...findings('1', '2', '3'));
  await runJob('#review', '审校');
  await s.execute(() => document.querySelector('#report .item .accept').click());
  const rd = join(home, 'docs', 'rd.sdlxliff');
  chineseDocument(rd, [['另一决一。', 'One.']]);
  await answerConfirms(s, false);
  await startOpen(rd);
  await s.waitFor(() => window.__asked.length === 1, { what: 'the question before the open' });
  assert.deepEqual(await asked(), ['rc.sdlxliff 的审校意见中有 2 条未决定、1 条已采纳、尚未写入修订;打开另一个文件后这些意见不会保留(采纳的建议可先用“写入修订”写入文件)。\n仍要打开另一个文件吗?']);
  // A "no" keeps the document and its findings as they were.
  assert.equal(await s.execute(() => window.linvoWorkbench.model.path), ra);
  assert.deepEqual(await reviewItems(), ['1', '2', '3']);
  await answerConfirms(s, true);
  await openDocument(s, rd);
  // (The report goes a task after the rows of the new document are drawn.)
  await s.waitFor(() => !document.querySelector('#report .item .decide'), { what: 'the first file\'s findings gone' });
  assert.deepEqual(await asked(), ['rc.sdlxliff 的审校意见中有 2 条未决定、1 条已采纳、尚未写入修订;打开另一个文件后这些意见不会保留(采纳的建议可先用“写入修订”写入文件)。\n仍要打开另一个文件吗?']);
});

// Saves the engine form with the agent's arguments `args` (the command stays the scripted agent).
async function agentArgs(args) {
  await s.click('#tabs button[data-page="engines"]');
  await s.waitFor(() => document.getElementById('page-engines').dataset.drawn === 'true', { what: 'the engine form' });
  await s.execute((a) => { document.getElementById('engine-args').value = a; document.getElementById('engine-msg').textContent = ''; }, args);
  await s.click('#engine-save');
  await s.waitFor(() => document.getElementById('engine-msg').textContent === '已保存。', { what: 'the engine saved' });
}

test('a translation or a review right after the agent is saved waits for the agent still starting, starts no second one, and a cancel ends it at once', { skip: missing || false }, async () => {
  const startedBefore = agentLines().length;
  // An agent that never answers "initialize" (within the five minutes the start is given).
  await agentArgs(`--log=${agentLog} --replies=${replies} --init-sleep=600000`);
  // Until `n` agents have been asked to start since this test began (the form's warm-up is the first).
  const asked = (n) => until(() => agentLines().slice(startedBefore).filter((l) => l.in.method === 'initialize').length >= n, `agent ${n} asked to start`)
    .catch(async (e) => { throw new Error(`${e.message}; the page says: ${JSON.stringify(await messagesShown(s, 'work-msg'))}; the agents read: ${JSON.stringify(agentLines().slice(startedBefore))}`); });
  // The job waits for the agent without a word to the page, and a cancel sent before the program
  // has registered the job finds none to stop: it is sent again until the job has ended.
  const stopWaitingJob = () => until(async () => {
    if (await s.execute(() => document.getElementById('job').hidden)) return true;
    await s.execute(() => document.getElementById('job-cancel').click());
    return false;
  }, 'the job to end on its cancel');
  try {
    await openNew('starting.sdlxliff', [['启动中的一段。', ''], ['启动中的二段。', '']], 'untranslated');
    // The form's warm-up is starting the agent: the job waits for that one rather than start a
    // second process beside it, which lived on until the program ended.
    await asked(1);
    await watchMessages(s, 'work-msg');
    await s.click('#translate');
    await stopWaitingJob();
    const said = await endOf('翻译');
    assert.match(said.at(-1), /^翻译已取消:写入 0 条译文\(未保存\)。\n2 个句段未完成,未改动。/);
    assert.deepEqual(await targets(), ['', '']);

    await openNew('starting-review.sdlxliff', [['启动中的一段。', 'One.'], ['启动中的二段。', 'Two.']], 'all');
    await watchMessages(s, 'work-msg');
    await s.click('#review');
    await stopWaitingJob();
    assert.match((await endOf('审校')).at(-1), /^审校已取消:0 条意见。/);
    assert.equal(agentLines().slice(startedBefore).filter((l) => l.in.method === 'initialize').length, 1, 'one agent started');
  } finally {
    // The agents left starting are this test's: ended here rather than left to sleep on.
    for (const pid of new Set(agentLines().slice(startedBefore).map((l) => l.pid))) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* ended already */ }
    }
    await agentArgs(`--log=${agentLog} --replies=${replies}`);
  }
});

test('an agent that ends in the middle of a batch: the others are translated and reviewed, and the page says the agent ended', { skip: missing || false }, async () => {
  // It ends on the second segment each time it is asked, the retries with it.
  await openNew('dies.sdlxliff', [['死前一段。', ''], ['死在此段[[exit]]。', ''], ['死后一段。', '']], 'untranslated');
  answers(...translations('1', '3'));
  const said = (await runJob('#translate', '翻译')).at(-1);
  assert.match(said, /^翻译部分完成:写入 2 条译文\(未保存\)。另有 1 个句段\(#\d+\)未能翻译,未改动:本地智能体没有回答就退出了/);
  assert.doesNotMatch(said, /无法识别/);
  assert.deepEqual(await targets(), ['EN1', '', 'EN3']);
  await snapshot(s, 'local-engine-agent-ended');

  await openNew('dies-review.sdlxliff', [['审前。', 'Before.'], ['审死[[exit]]。', 'Dies.'], ['审后。', 'After.']], 'all');
  answers(...findings('1', '3'));
  const reviewed = (await runJob('#review', '审校')).at(-1);
  assert.match(reviewed, /^审校部分完成:2 条意见。/);
  assert.match(reviewed, /有 1 批未能审校,其中的句段没有意见:本地智能体没有回答就退出了/);
  assert.doesNotMatch(reviewed, /无法识别/);

  // Ending once, it is started again and the batch goes through on the new process.
  const once = join(home, 'ended-once');
  await openNew('dies-once.sdlxliff', [['一次前。', ''], [`一次死[[exit-once:${once}]]。`, ''], ['一次后。', '']], 'untranslated');
  answers(...translations('1', '2', '3'));
  assert.deepEqual(await runJob('#translate', '翻译'), ['翻译完成:写入 3 条译文(未保存)。']);
  assert.deepEqual(await targets(), ['EN1', 'EN2', 'EN3']);
});

test('a glossary from a spreadsheet and one from a text file check a document; a fixed target\'s findings go', { skip: missing || false }, async () => {
  const xlsx = join(home, 'glossary.xlsx');
  writeFileSync(xlsx, xlsxBytes([['中文', '英文'], ['半导体衬底', 'semiconductor substrate'], ['权利要求', 'claim']]));
  const txt = join(home, 'glossary.txt');
  writeFileSync(txt, '散热器\theat sink\n外壳\thousing\n');
  await openNew('terms.sdlxliff', [['一种半导体衬底。', 'A semiconductor wafer.'], ['该散热器连接到外壳。', 'The heat spreader is connected to the shell.'],
    ['根据权利要求所述的装置。', 'The device according to the claim.']], 'all');
  // The agent reads each table's text as the model would, and answers with its terms.
  const term = (source, target) => ({ source, target, forms: [], targetForms: [], note: '' });
  answers({ terms: [term('半导体衬底', 'semiconductor substrate'), term('权利要求', 'claim')], rules: '' },
    { terms: [term('散热器', 'heat sink'), term('外壳', 'housing')], rules: '' });
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.querySelector('#page-libs .create-name'), { what: 'the libraries' });
  await s.execute(() => { document.querySelector('#page-libs .create-name').value = '散热术语'; });
  await s.click('#page-libs .create-button');
  await s.waitFor(() => document.getElementById('import-sheet'), { what: 'the termbase editor' });
  for (const [file, rows] of [[xlsx, 3], [txt, 2]]) {
    await s.invoke('plugin:automation|answer_dialog', { path: file });
    await watchMessages(s, 'import-msg');
    await s.click('#import-sheet');
    const said = await s.waitFor(() => { const m = document.getElementById('import-msg'); return m && !m.hidden && !/^正在/.test(m.textContent) && m.textContent; },
      { what: 'the import', timeout: 30000 });
    const name = file.replace(/^.*\//, '');
    assert.equal(said, `从 ${name} 导入 2 条新术语(读到 ${rows} 行)。`);
    assert.deepEqual(await messagesShown(s, 'import-msg'), [`正在识别 ${rows} 行(zh-CN → en-US)…`, said]);
    // The table's rows reached the agent as text.
    const sent = agentLines().filter((l) => l.in.method === 'session/prompt').map((l) => JSON.stringify(l.in.params.prompt)).at(-1);
    assert.ok(sent.includes(rows === 3 ? '半导体衬底' : '散热器'), sent.slice(0, 400));
  }
  await s.waitFor(() => /^已保存 4 条术语。$/.test(document.getElementById('termbase-msg').textContent), { what: 'the termbase saved' });

  await s.click('#tabs button[data-page="work"]');
  await s.click('#check');
  await s.waitFor(() => /^(未)?通过/.test(document.getElementById('report-msg').textContent), { what: 'the check report' });
  const termFindings = () => s.execute(() => {
    const m = window.linvoWorkbench.model;
    return Object.fromEntries(m.segments.map((x) => [x.mid, (m.findings.get(x.mid) || []).filter((f) => f.kind === 'term').length]));
  });
  const reported = () => s.execute(() => [...document.querySelectorAll('#report .item')].map((x) => x.dataset.mid + ':' + x.textContent)
    .filter((x) => /术语/.test(x)).map((x) => x.split(':')[0]));
  assert.deepEqual(await termFindings(), { 1: 1, 2: 2, 3: 0 });
  assert.deepEqual(await reported(), ['1', '2', '2']);
  await snapshot(s, 'local-engine-terms-checked');

  // Fixed and applied (not confirmed): the report follows the new target at once.
  await retypeTarget(s, '1', 'A semiconductor substrate.');
  await s.waitFor(() => (window.linvoWorkbench.model.findings.get('1') || []).every((f) => f.kind !== 'term'), { what: 'the first finding gone' });
  assert.deepEqual(await termFindings(), { 1: 0, 2: 2, 3: 0 });
  assert.deepEqual(await reported(), ['2', '2']);
  // Fixed and confirmed by keyboard.
  await editSegment(s, '2');
  await s.execute(() => { document.getElementById('editor-tgt').textContent = ''; });
  await s.type('#editor-tgt', 'The heat sink is connected to the housing.');
  await s.press(Keys.enter, { ctrl: true });
  await s.waitFor(() => (window.linvoWorkbench.model.findings.get('2') || []).every((f) => f.kind !== 'term'), { what: 'the second segment\'s findings gone' });
  assert.deepEqual(await reported(), []);
  assert.deepEqual(await termFindings(), { 1: 0, 2: 0, 3: 0 });
  await snapshot(s, 'local-engine-terms-fixed');
  // The confirm taken back: the old target returns, and its findings with it.
  await s.execute(() => [...document.querySelectorAll('#work-msg .msg-action')].find((b) => b.textContent === '撤销确认').click());
  await s.waitFor(() => (window.linvoWorkbench.model.findings.get('2') || []).filter((f) => f.kind === 'term').length === 2,
    { what: 'the second segment\'s findings back with its old target' });
  assert.deepEqual(await reported(), ['2', '2']);
});
