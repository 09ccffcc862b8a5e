// The run-log screen as a translator meets it, in the real window on a real file: after a check, a
// translation through a model and a call the provider refused, its list, counts, details, exports
// with and without redaction and its clear; then a log past its bound, torn by a killed program,
// made of garbage, or that cannot be written, each met by a new start on the same data folder;
// last, the agent page's timeline through the real programs (`app`, its worker and the
// `kestrum-sidecar` beside it) over tool calls, an approval, a question, a cancel, a failure, a
// sidecar killed and the program started again. The translation model is a small
// OpenAI-compatible server on loopback; the agent's model and the maker's cloud are faked there too.
// Needs: LINVO_APP and LINVO_REALWORLD_DIR (skips without them).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, readFileSync, writeFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { makeHome, homeEnv, removeHome } from './home.mjs';
import { openDocument, answerConfirms, startWindow, stopWindow, until, snapshot, processEnded } from './steps.mjs';
import { signIn } from './fake_cloud.mjs';
import { allText, textOf, toolMessages, lastToolName } from './chat_request.mjs';
import { agentHome, leaveAgentHome, scriptedWalk, openAgentPage, sendText, waitForAnswer, newConversation, selectConversation, decideCard } from './agent_page.mjs';

const app = process.env.LINVO_APP;
const realworld = process.env.LINVO_REALWORLD_DIR;
const realFile = realworld && existsSync(join(realworld, 'Configuring_Spelling_Checker.doc.sdlxliff'))
  ? join(realworld, 'Configuring_Spelling_Checker.doc.sdlxliff') : null;
const missing = !app ? 'LINVO_APP is not set' : !realFile ? 'the real-world files are absent' : '';

// Made up for this run, so that finding one anywhere is no accident.
const ownKey = 'sk-runlog-walk-' + randomBytes(12).toString('hex');
const echoedToken = 'tok-' + randomBytes(16).toString('hex');

let win = null;
let home;
let env;
let dataDir;
let provider;
const logs = [];
const s = () => win.s;

// An OpenAI-compatible provider on loopback: each request is answered by the next step of
// `script` ((res, mids) => void), or with every segment translated as "FR(<mid>)".
function fakeProvider() {
  const p = { calls: 0, script: [] };
  p.server = createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      p.calls++;
      const user = JSON.parse(body).messages.find((m) => m.role === 'user').content;
      const lead = '返回以 mid 为键的译文 JSON:\n';
      const mids = user.includes(lead) ? JSON.parse(user.slice(user.lastIndexOf(lead) + lead.length)).map((x) => x.mid) : [];
      const step = p.script.shift() || ((r) => reply(r, 200, { choices: [{ message: { role: 'assistant', content:
        JSON.stringify(Object.fromEntries(mids.map((m) => [m, `FR(${m})`]))) }, finish_reason: 'stop' }] }));
      step(res, mids);
    });
  });
  return new Promise((resolve) => p.server.listen(0, '127.0.0.1', () => { p.url = `http://127.0.0.1:${p.server.address().port}`; resolve(p); }));
}

function reply(res, status, body) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
}

const logPath = () => join(dataDir, 'run-logs.jsonl');
const fileLines = () => (existsSync(logPath()) ? readFileSync(logPath(), 'utf8').split('\n').filter((l) => l.trim()) : []);

async function start() {
  win = await startWindow(app, env);
}

async function stop() {
  if (win) await stopWindow(win, logs);
  win = null;
}

// The run-log screen drawn afresh: its counts line, its rows (time | kind | label | duration |
// result), the message of its card and whether it says it is empty.
async function logScreen() {
  await s().click('#tabs button[data-page="work"]');
  await s().execute(() => document.getElementById('page-logs').replaceChildren());
  await s().click('#tabs button[data-page="logs"]');
  await s().waitFor(() => document.getElementById('page-logs').dataset.drawn === 'true', { what: 'the run log drawn', timeout: 30000 });
  return s().execute(() => {
    const page = document.getElementById('page-logs');
    const msg = page.querySelector('.card > .msg');
    return {
      stats: (page.querySelector('.card > p:not(.msg):not(.empty)') || {}).textContent || '',
      notes: [...page.querySelectorAll('.card > p.msg, .card > p.note')].filter((p) => !p.hidden).map((p) => p.textContent).join('\n'),
      rows: [...page.querySelectorAll('table.list tbody tr')].map((r) => [...r.children].slice(0, 5).map((c) => c.textContent)),
      empty: !!page.querySelector('.empty'),
      msg: msg && !msg.hidden ? msg.textContent : '',
      text: page.textContent,
    };
  });
}

// A command of the program through the page's bridge: {value} or {rejected}.
const invoke = (name, args) => s().invoke(name, args);
// The value of a command of the program in the window `sess`; a refusal fails the test.
async function valueOf(sess, name, args) {
  const r = await sess.invoke(name, args);
  assert.ok(!('rejected' in r), `${name}: ${JSON.stringify(r.rejected)}`);
  return r.value;
}

// Runs the page's translation of the whole document to its end; what the work page says then.
async function translateAll() {
  await s().execute(() => {
    document.getElementById('job-scope').value = 'all';
    const m = document.getElementById('work-msg');
    m.textContent = '';
    m.hidden = true;
  });
  await answerConfirms(s(), true);
  await s().click('#translate');
  return s().waitFor(() => {
    const m = document.getElementById('work-msg');
    return document.getElementById('job').hidden && !m.hidden && m.textContent.startsWith('翻译') && { text: m.textContent, kind: m.dataset.kind || '' };
  }, { what: 'the translation to end', timeout: 90000 });
}

let copies = 0;
async function openCopy() {
  await s().execute(() => { window.confirm = () => true; });
  const doc = join(home, 'docs', `spelling-${++copies}.sdlxliff`);
  copyFileSync(realFile, doc);
  chmodSync(doc, 0o644); // the real file is read-only, and a copy of it would open so
  await openDocument(s(), doc);
  return doc;
}

async function check() {
  await s().execute(() => { const m = document.getElementById('report-msg'); m.textContent = ''; m.hidden = true; });
  await s().click('#check');
  await s().waitFor(() => { const m = document.getElementById('report-msg'); return !m.hidden && /错误 \d+|通过/.test(m.textContent); },
    { what: 'the check report', timeout: 60000 });
}

// A check through the bridge, as the page makes one: one entry in the log, of the segment `mid`.
const quickCheck = (mid) => invoke('mechanical_check', { segs: [{ mid, src: '第 5 个螺栓', tgt: 'the bolt' }], sourceLang: 'zh-CN', targetLang: 'en-US',
  terms: [], forbidden: [], requiredPatterns: [] });

before(async () => {
  if (missing) return;
  provider = await fakeProvider();
  home = makeHome('linvo-runlog-walk-');
  dataDir = join(home, 'data', 'com.linvo.translation');
  env = homeEnv(home, 'http://127.0.0.1:9', { LINVO_CHANNEL: 'dev', LINVO_DEEPSEEK_BASE_URL: provider.url });
  await start();
  assert.deepEqual(await s().invoke('byok_set', { provider: 'deepseek', key: ownKey }), { value: null });
  await s().click('#tabs button[data-page="engines"]');
  await s().waitFor(() => document.getElementById('page-engines').dataset.drawn === 'true', { what: 'the engine form' });
  await s().execute(() => {
    const select = document.getElementById('engine-kind');
    select.value = 'api';
    select.dispatchEvent(new Event('change'));
    select.closest('.form').querySelectorAll('select')[1].value = 'deepseek';
    document.getElementById('engine-batch').value = '8';
  });
  await s().click('#engine-save');
  await s().waitFor(() => document.getElementById('engine-msg').textContent === '已保存。', { what: 'the engine saved' });
});

after(async () => {
  await stop();
  if (provider) provider.server.close();
  if (home && existsSync(logPath())) spawnSync('chattr', ['-i', logPath()]);
  if (!process.env.LINVO_E2E_KEEP) removeHome(home);
  if (logs.length) console.log('# program log:\n' + logs.join('\n=== restart ===\n').split('\n').slice(-40).map((l) => '# ' + l).join('\n'));
});

test('after a check, a translation and a refused call, the run log lists, counts, shows, exports and clears what was done', { skip: missing || false }, async () => {
  await openCopy();
  await check();
  const callsBefore = provider.calls;
  const done = await translateAll();
  assert.match(done.text, /^翻译完成/, JSON.stringify(done));
  const translateCalls = provider.calls - callsBefore;
  assert.ok(translateCalls >= 2, `${translateCalls} batches`);

  // The provider refuses the key and quotes the request's header and key back, as some do.
  await openCopy();
  provider.script = [(res) => reply(res, 401, { error: { message: `Authorization: Bearer ${echoedToken} rejected; "api_key": "${ownKey}"`, type: 'invalid_request_error' } })];
  const refused = await translateAll();
  assert.equal(refused.kind, 'error', JSON.stringify(refused));
  const callsAll = provider.calls - callsBefore;

  const shown = await until(async () => { const l = await logScreen(); return l.rows.length >= 1 + callsAll && l; }, 'every call listed');
  await snapshot(s(), 'runlog-walk-list');
  // Newest first: the model calls, then the check; one call refused, said in Chinese.
  const kind = shown.rows[0][1];
  assert.ok(shown.rows.every(([time]) => time && !/1970/.test(time)), JSON.stringify(shown.rows));
  assert.ok(shown.rows.slice(0, callsAll).every((r) => r[1] === kind), JSON.stringify(shown.rows));
  const checks = shown.rows.slice(callsAll);
  assert.ok(checks.length >= 1 && checks.every((r) => r[1] !== kind), JSON.stringify(shown.rows));
  const refusedRows = shown.rows.slice(0, callsAll).filter((r) => r[4] !== '成功');
  assert.equal(refusedRows.length, 1, JSON.stringify(shown.rows));
  assert.match(refusedRows[0][4], /[\u4e00-\u9fff]/, `the refused call's result says in Chinese what went wrong: ${refusedRows[0][4]}`);
  assert.doesNotMatch(refusedRows[0][4], /无法识别/, refusedRows[0][4]);
  // The counts match the list and the file.
  const stats = (await invoke('run_log_stats', {})).value;
  assert.equal(stats.count, shown.rows.length);
  await until(() => fileLines().length === stats.count, 'every entry written');
  assert.equal(stats.bytes, statSync(logPath()).size);
  assert.match(shown.stats, new RegExp(`条数:${stats.count}`), shown.stats);

  // An entry's detail: the prompt holds the document's segments, the reply the model's answer.
  const list = (await invoke('get_run_logs', {})).value;
  const ok = list.find((l) => l.type === 'llm' && l.ok);
  await s().execute((id) => {
    const row = [...document.querySelectorAll('#page-logs table.list tbody tr')][id];
    [...row.querySelectorAll('button')].find((b) => b.textContent === '详情').click();
  }, list.indexOf(ok));
  const detail = JSON.parse(await s().waitFor(() => { const d = document.querySelector('#page-logs pre.detail'); return !d.hidden && d.textContent; }, { what: 'the detail' }));
  assert.equal(detail.id, ok.id);
  assert.equal(detail.payload.engine.provider, 'deepseek');
  assert.match(detail.payload.response.text.text, /FR\(/);
  assert.ok(detail.payload.prompt.user.text.includes(ok.searchText), ok.searchText);

  // Exported through the page (redacted) and through the command without redaction: neither holds
  // the key or the token in the clear, and the refused call is there with its reason.
  const exported = join(home, 'docs', 'run-log-export.json');
  await s().invoke('plugin:automation|answer_dialog', { path: exported });
  await s().execute(() => [...document.querySelectorAll('#page-logs button')].find((b) => b.textContent.startsWith('导出(脱敏)')).click());
  await s().waitFor((p) => document.querySelector('#page-logs .card > .msg').textContent.includes('已导出到 ' + p), { what: 'the export' }, exported);
  const redacted = readFileSync(exported, 'utf8');
  const plain = (await invoke('export_run_logs', { runId: null, redacted: false })).value;
  for (const [name, text] of [['redacted', redacted], ['plain', plain]]) {
    const entries = JSON.parse(text);
    assert.equal(entries.length, stats.count, name);
    assert.ok(!text.includes(ownKey), `${name} export holds the key`);
    assert.ok(!text.includes(echoedToken), `${name} export holds the token`);
    const failed = entries.find((e) => e.ok === false && e.kind === ok.kind);
    assert.ok(failed && failed.error, name);
  }
  const onePlain = (await invoke('export_run_logs', { runId: ok.runId, redacted: false })).value;
  assert.ok(JSON.parse(onePlain).every((e) => e.runId === ok.runId));

  // Clear asks first: a no keeps everything, a yes empties the screen, the counts and the file.
  await answerConfirms(s(), false);
  await s().execute(() => [...document.querySelectorAll('#page-logs button')].find((b) => b.textContent === '清空日志').click());
  assert.equal((await invoke('run_log_stats', {})).value.count, stats.count);
  const asked = await s().execute(() => window.__asked);
  assert.equal(asked.length, 1);
  assert.match(asked[0], /无法恢复/, 'the question says the clear cannot be taken back');
  await answerConfirms(s(), true);
  await s().execute(() => [...document.querySelectorAll('#page-logs button')].find((b) => b.textContent === '清空日志').click());
  await s().waitFor(() => !!document.querySelector('#page-logs .empty'), { what: 'the emptied list' });
  const after = await logScreen();
  assert.ok(after.empty && after.rows.length === 0, JSON.stringify(after));
  assert.equal((await invoke('run_log_stats', {})).value.count, 0);
  assert.equal(existsSync(logPath()), false);
});

// Every entry of the log through the command: {count, writeFailures, list}.
async function held() {
  const stats = (await invoke('run_log_stats', {})).value;
  return { ...stats, list: (await invoke('get_run_logs', {})).value };
}

test('a log past its bound, torn by a killed program, made of garbage or that cannot be written: the next start says what it can, loses nothing it keeps, and the log goes on', { skip: missing || false }, async () => {
  // One entry the program wrote, as the model of the file's lines.
  assert.ok((await quickCheck('tpl')).value, 'the check answered');
  const model = JSON.parse(await until(() => fileLines()[0], 'the check written'));
  await stop();

  // 600 entries of earlier runs, a broken line and a line that is not UTF-8 among them, and the
  // last line cut short where the program was killed while it wrote it.
  const old = (i) => JSON.stringify({ ...model, id: String(i), runId: `old-${i}`, label: `旧记录 ${i}`, ts: 1760000000000 + i * 1000 });
  const lines = [];
  for (let i = 1; i <= 600; i++) {
    lines.push(old(i));
    if (i === 300) lines.push('{"id":"broken","runId":');
  }
  const torn = old(601);
  writeFileSync(logPath(), Buffer.concat([Buffer.from(lines.join('\n') + '\n'), Buffer.from([0xff, 0xfe, 0x41, 0x0a]), Buffer.from(torn.slice(0, torn.length / 2))]));
  await start();
  let l = await logScreen();
  assert.equal(l.rows.length, 600, l.stats);
  assert.equal(l.rows[0][2], '旧记录 600');
  assert.equal(l.msg, '');

  // 64 more make a compaction due: the newest 500 stay, in the file too, which now reads whole.
  for (let i = 0; i < 64; i++) assert.ok((await quickCheck(`n${i}`)).value, `check ${i}`);
  const bounded = await until(async () => { const h = await held(); return h.count === 500 && h; }, 'the log cut to its bound');
  assert.equal(bounded.list.at(-1).label, '旧记录 165', 'the oldest kept');
  assert.equal(bounded.list.filter((x) => x.kind === 'mechanical' && !x.label.startsWith('旧记录')).length, 64);
  const ids = bounded.list.map((x) => x.id);
  assert.equal(new Set(ids).size, ids.length, 'an id given twice');
  const written = fileLines();
  assert.equal(written.length, 500);
  for (const line of written) JSON.parse(line);
  assert.equal(bounded.bytes, statSync(logPath()).size);

  // The next start reads back the same list, and the log goes on after it.
  await stop();
  await start();
  let h = await held();
  assert.deepEqual(h.list.map((x) => x.id), ids);
  assert.ok((await quickCheck('after-restart')).value);
  h = await until(async () => { const x = await held(); return x.count === 501 && x; }, 'the entry after the restart');
  assert.equal(new Set(h.list.map((x) => x.id)).size, 501, 'the new entry took an id of an earlier run');

  // A file of garbage: an empty log, no crash, no message; the next entry is kept and read back.
  await stop();
  writeFileSync(logPath(), randomBytes(4096));
  await start();
  l = await logScreen();
  assert.ok(l.empty && l.rows.length === 0 && l.msg === '', JSON.stringify(l));
  assert.ok((await quickCheck('on-garbage')).value);
  await until(async () => (await held()).count === 1, 'the entry on the garbage');
  await stop();
  await start();
  l = await logScreen();
  assert.equal(l.rows.length, 1, JSON.stringify(l));

  // A file the program cannot write: what it holds is listed; a new entry is listed for this
  // session, and the screen says in Chinese that it was not written and what to look at.
  await stop();
  const root = process.getuid && process.getuid() === 0;
  const locked = root ? spawnSync('chattr', ['+i', logPath()]).status === 0 : (chmodSync(logPath(), 0o444), true);
  if (locked) {
    await start();
    assert.ok((await quickCheck('read-only')).value);
    h = await until(async () => { const x = await held(); return x.count === 2 && x; }, 'the entry not written');
    assert.equal(h.writeFailures, 1);
    l = await logScreen();
    assert.equal(l.rows.length, 2);
    assert.match(l.notes, /未能写入/, JSON.stringify(l));
    assert.match(l.notes, /run-logs\.jsonl/, JSON.stringify(l));
    assert.match(l.notes, /只读|权限/, JSON.stringify(l));
    await snapshot(s(), 'runlog-walk-read-only');
    await stop();
    if (root) spawnSync('chattr', ['-i', logPath()]);
    else chmodSync(logPath(), 0o600);
    // Writable again, the log goes on: the next entry reaches the file.
    await start();
    assert.ok((await quickCheck('writable-again')).value);
    await until(() => fileLines().some((x) => x.includes('writable-again')), 'the entry written once the file is writable');
    l = await logScreen();
    assert.equal(l.notes, '', 'no warning once the file takes its lines');
  } else {
    console.log('# the file could not be made read-only here: its case is left out');
    await start();
  }
});

// ---- the conversation timeline of the agent page, through the real sidecar ----

const SAY = { look: '我先看一下输出目录,', look2: '再写文件。', wrote: '文件写好了,', wrote2: '在输出目录里。',
  asked: '“衬底”译作哪个词?', answered: '那就用 substrate。', held: '一段会被停下的回答', killed: '先说一句,', after: '重新启动后照常回答。' };
// The translator's last message in a model request (the program's own authority note aside).
const lastUser = (b) => textOf(b.messages.filter((m) => m.role === 'user' && !textOf(m).startsWith('<linvo_execution_authority>')).pop() || {});
let hold = [];
const agentWalk = scriptedWalk('rlw', '时间线', () => [
  { takes: (b) => lastUser(b).includes('写个文件') && toolMessages(b).length === 0,
    answer: (res) => agentWalk.reply(res, { pieces: [SAY.look, SAY.look2], toolCalls: [agentWalk.call('bash', { description: '写文件', command: 'echo hi > /mnt/user-data/outputs/a.txt' })] }) },
  { takes: (b) => lastUser(b).includes('写个文件') && lastToolName(b) === 'bash',
    answer: (res) => agentWalk.reply(res, { pieces: [SAY.wrote, SAY.wrote2] }) },
  { takes: (b) => lastUser(b).includes('问我一下') && lastToolName(b) !== 'ask_clarification',
    answer: (res) => agentWalk.reply(res, { toolCalls: [agentWalk.call('ask_clarification', { question: SAY.asked, clarification_type: 'approach_choice', options: ['substrate', 'base'] })] }) },
  { takes: (b) => allText(b).includes('问我一下') && /substrate/.test(lastUser(b) + textOf(b.messages.at(-1))),
    answer: (res) => agentWalk.reply(res, { pieces: [SAY.answered] }) },
  { takes: (b) => lastUser(b).includes(SAY.held),
    answer: (res) => agentWalk.reply(res, { pieces: ['停下之前', '这句不会到。'], gate: (i) => (i === 1 ? new Promise((r) => hold.push(r)) : undefined) }) },
  { takes: (b) => lastUser(b).includes('被打断'),
    answer: (res) => agentWalk.reply(res, { pieces: [SAY.killed, '没说完。'], gate: (i) => (i === 1 ? new Promise((r) => hold.push(r)) : undefined) }) },
  { takes: (b) => lastUser(b).includes('打断之后'), answer: (res) => agentWalk.reply(res, { pieces: [SAY.after] }) },
], 'call_rlw');

const occurrences = (text, part) => text.split(part).length - 1;

test('the agent page\'s timeline: tool calls, an approval, a question, a cancel, a failure and a sidecar restart, then the program restarted', { skip: missing || false, timeout: 480000 }, async () => {
  await stop();
  const place = await agentHome('linvo-runlog-agent-', agentWalk.answerModel);
  const agentLogs = [];
  let w = null;
  const a = () => w.s;
  const timeline = (id) => valueOf(a(), 'pet_list_timeline', { conversationId: id });
  const logText = () => a().execute(() => document.getElementById('agent-log').textContent);
  // The program started again on the same home and the conversation `id` opened in it.
  const reopen = async (id) => {
    w = await startWindow(app, { ...place.env, ASAN_OPTIONS: 'detect_leaks=0' });
    await a().click('#tabs button[data-page="account"]');
    // The session is kept in the home; should it not be, the translator signs in again.
    const account = await a().waitFor(() => (document.getElementById('account-login') ? 'out' : document.getElementById('account-name') ? 'in' : false),
      { what: 'the account page' });
    if (account === 'out') await signIn(a());
    await openAgentPage(a());
    await selectConversation(a(), id);
    return w;
  };
  try {
    w = await startWindow(app, { ...place.env, ASAN_OPTIONS: 'detect_leaks=0' });
    await signIn(a());
    await openAgentPage(a());
    const id = await newConversation(a(), '时间线');

    // A tool call that asks for approval, approved: one text before it, one after, each once.
    await sendText(a(), '写个文件');
    await decideCard(a(), '全部批准');
    let log = await waitForAnswer(a(), SAY.wrote + SAY.wrote2, 'the answer after the approval');
    assert.equal(occurrences(log, SAY.look + SAY.look2), 1, log);
    assert.equal(occurrences(log, SAY.wrote + SAY.wrote2), 1, log);
    assert.ok(log.indexOf('写个文件') < log.indexOf(SAY.look) && log.indexOf(SAY.look) < log.indexOf('工具 bash') &&
      log.indexOf('工具 bash') < log.indexOf(SAY.wrote), log);
    let items = await timeline(id);
    const tools = items.filter((x) => x.kind === 'tool_activity');
    assert.equal(tools.length, 1, JSON.stringify(tools));
    assert.equal(tools[0].activity.phase, 'finished');
    assert.ok(items.some((x) => x.kind === 'permission_interrupt'));
    assert.equal(items.filter((x) => x.kind === 'terminal').length, 1);

    // A question of the agent: shown until it is answered, then not, and the turn goes on.
    await sendText(a(), '问我一下');
    await a().waitFor((q) => document.getElementById('agent-question').textContent.includes(q), { what: 'the question shown', timeout: 90000 }, SAY.asked);
    const asked = await valueOf(a(), 'pet_open_clarification', { conversationId: id });
    assert.equal(asked && asked.question, SAY.asked, JSON.stringify(asked));
    // The program closed while the question waits: the next start asks it again.
    await stopWindow(w, agentLogs);
    w = null;
    w = await reopen(id);
    await a().waitFor((q) => document.getElementById('agent-question').textContent.includes(q), { what: 'the question after the restart', timeout: 60000 }, SAY.asked);
    await a().execute(() => [...document.querySelectorAll('#agent-question button')].find((b) => b.textContent === 'substrate').click());
    log = await waitForAnswer(a(), SAY.answered, 'the answer to the question');
    await a().waitFor(() => !document.querySelector('#agent-question .agent-question'), { what: 'the question gone' });
    assert.equal(await valueOf(a(), 'pet_open_clarification', { conversationId: id }), null);

    // A turn stopped mid-stream ends cancelled.
    await sendText(a(), SAY.held);
    await a().waitFor(() => document.getElementById('agent-log').textContent.includes('停下之前'), { what: 'the first piece', timeout: 90000 });
    await a().click('#agent-cancel');
    await waitForAnswer(a(), '本轮结束:已取消', 'the cancelled turn');

    // The sidecar killed mid-turn: that turn fails in words, and the next one starts it again.
    await sendText(a(), '会被打断');
    await a().waitFor((t) => document.getElementById('agent-log').textContent.includes(t), { what: 'the piece before the kill', timeout: 90000 }, SAY.killed);
    const lock = join(place.home, 'state', 'linvo-sidecar.lock');
    const sidecar = Number(readFileSync(lock, 'utf8').trim());
    process.kill(sidecar, 'SIGKILL');
    await until(() => processEnded(sidecar), 'the sidecar to end');
    await waitForAnswer(a(), '本轮结束:失败', 'the failed turn');
    for (const r of hold.splice(0)) r();
    await sendText(a(), '打断之后');
    log = await waitForAnswer(a(), SAY.after, 'the answer after the sidecar restart', 120000);
    for (const said of [SAY.look + SAY.look2, SAY.wrote + SAY.wrote2, SAY.answered, SAY.after]) assert.equal(occurrences(log, said), 1, `${said} in ${log}`);
    assert.equal(occurrences(log, '这句不会到'), 0, log);
    items = await timeline(id);
    const ends = items.filter((x) => x.kind === 'terminal').map((x) => x.state);
    // The question's answer may run as a turn of its own: the completed ones are three or more.
    assert.equal(ends.filter((x) => x === 'CANCELLED').length, 1, JSON.stringify(ends));
    assert.equal(ends.filter((x) => x === 'FAILED').length, 1, JSON.stringify(ends));
    assert.ok(ends.filter((x) => x === 'COMPLETED').length >= 3, JSON.stringify(ends));
    const before = JSON.stringify(items);
    const shownBefore = log;

    // Mirrored into the run log once: a second listing adds nothing; no key, token or phone in it.
    const count = async () => (await valueOf(a(), 'get_run_logs', {})).filter((x) => x.id.startsWith('agent:')).length;
    const mirrored = await count();
    assert.ok(mirrored >= items.length, `${mirrored} of ${items.length}`);
    await timeline(id);
    assert.equal(await count(), mirrored);
    // On the run-log screen each mirrored step says what it came to, the stopped turn as stopped.
    await a().click('#tabs button[data-page="logs"]');
    const agentRows = await a().waitFor(() => {
      const rows = [...document.querySelectorAll('#page-logs table.list tbody tr')].map((r) => [...r.children].slice(0, 5).map((c) => c.textContent));
      return document.getElementById('page-logs').dataset.drawn === 'true' && rows.length && rows;
    }, { what: 'the run log of the conversation' });
    assert.ok(agentRows.every((r) => !/无法识别/.test(r[4]) && r[3] === '—'), JSON.stringify(agentRows));
    assert.ok(agentRows.some((r) => r[4] === '已取消'), JSON.stringify(agentRows));
    assert.ok(agentRows.some((r) => /^本轮失败/.test(r[4])), JSON.stringify(agentRows));
    assert.ok(agentRows.some((r) => /^工具 bash · 第 \d 次尝试$/.test(r[2])) && agentRows.some((r) => r[2] === '本轮结束 · 第 1 次尝试'), JSON.stringify(agentRows));
    await a().click('#tabs button[data-page="agent"]');
    const plain = await valueOf(a(), 'export_run_logs', { runId: null, redacted: false });
    for (const secret of ['eyJhbGciOiJFZERTQSJ9.', 'ref-1', '13800000000']) assert.ok(!plain.includes(secret), `the run log holds ${secret}`);

    // The program started again: the conversation reads as it did, item for item.
    await stopWindow(w, agentLogs);
    w = null;
    w = await reopen(id);
    await a().waitFor((t) => document.getElementById('agent-log').textContent.includes(t), { what: 'the conversation read again', timeout: 60000 }, SAY.after);
    assert.equal(JSON.stringify(await timeline(id)), before);
    assert.equal(await count(), mirrored, 'the steps mirrored again after the restart');
    assert.equal(await logText(), shownBefore);
    assert.equal(await a().execute(() => document.getElementById('agent-question').textContent), '');
    await snapshot(a(), 'runlog-walk-timeline');
  } finally {
    if (w) await stopWindow(w, agentLogs);
    leaveAgentHome('runlog-walk-agent', place, agentLogs, agentWalk.requests);
  }
});
