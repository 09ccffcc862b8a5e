// The companion agent's own tools as a translator meets them, through the real programs (`app`,
// its connector worker, its MCP endpoint and the `kestrum-sidecar` beside it); only the maker's
// cloud, its model and a web-search service are faked on 127.0.0.1. The agent writes a file in
// its folders, reads it back, edits it, lists and searches them, and is refused in words when a
// path leaves them; a long conversation is summarised and the model then reads the summary and the
// recent turns; a web search goes to the configured service; delegation to subagents stays off.
// Needs: LINVO_APP (the test skips without it).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, readdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { allText, answerOf, lastToolName, textOf, toolMessages } from './chat_request.mjs';
import { snapshot } from './steps.mjs';
import * as page from './agent_page.mjs';

const app = process.env.LINVO_APP;
const missing = !app ? 'LINVO_APP is not set' : '';

// ---- the web-search service: result pages as the keyless search answers them ----

const searches = [];
const searchService = createServer((req, res) => {
  const q = new URL(req.url, 'http://127.0.0.1').searchParams;
  searches.push({ q: q.get('q'), kl: q.get('kl') });
  if (/停机/.test(q.get('q'))) {
    res.writeHead(503, { 'content-type': 'text/plain' });
    res.end('down for maintenance');
    return;
  }
  const hit = (n) => `<div class="result"><a rel="nofollow" class="result__a" href="https://example.org/wafer-${n}">晶圆术语 ${n}</a>`
    + `<a class="result__snippet" href="https://example.org/wafer-${n}">wafer 译为 <b>晶圆</b> (${n})</a></div>`;
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(`<html><body>${[1, 2, 3, 4, 5, 6, 7].map(hit).join('\n')}</body></html>`);
});
if (!missing) {
  await new Promise((ok) => searchService.listen(0, '127.0.0.1', ok));
  process.env.KESTRUM_WEB_SEARCH_ENDPOINT = `http://127.0.0.1:${searchService.address().port}/html/`;
  after(() => searchService.close());
}

// ---- the model ----

let modelScript = [];
// The program's title requests and the summariser's share the tool-less road: the summariser's
// prompt carries the conversation between its <new_messages> marks, and it streams its reply.
// Each summary is numbered, so that a later one can be told from an earlier one.
const summaryRequests = [];
const summaryOf = (n) => `【摘要${n}】译者贴了一段很长的术语背景,助手逐轮记下。`;
const walk = page.scriptedWalk('tools', '工具', () => modelScript, 'call_t');
const answerModel = walk.answerModel;
walk.answerModel = (req, body, reply, res) => {
  if (req.url === '/v1/chat/completions' && !(body.tools || []).length && allText(body).includes('<new_messages>')) {
    summaryRequests.push(body);
    walk.requests.push(body);
    walk.replies.stream(res, { pieces: [summaryOf(summaryRequests.length)] });
    return true;
  }
  return answerModel(req, body, reply, res);
};
const { reply, requests: modelRequests, call } = walk;
const w = page.walkWindow(app, 'agent-tools', 'linvo-agent-tools-', walk, missing);
const s = w.s;

// Approves every item of the next `n` permission cards, one after another.
async function approveCards(n) {
  for (let i = 0; i < n; i++) {
    await page.waitCardDecided(s(), await page.decideCard(s(), '全部批准'), 'card ' + i + ' decided');
  }
}

// The host folder of `/mnt/user-data/<sub>` of the one conversation whose outputs hold `made`.
const threadFolder = (sub, made) => page.threadFolder(w.place.home, sub, join('outputs', made));

const OUT = '/mnt/user-data/outputs/glossary.md';

test('the agent writes, reads, edits, lists and searches its files, a path out of its folders is refused in words, and the translator sees the file', { skip: missing || false, timeout: 300000 }, async () => {
  const MARK = '整理术语表文件';
  const content = '# 术语表\nsubstrate\t衬底\nwafer\t晶圆\n原稿见 /mnt/user-data/outputs/glossary.md\n';
  const last = (b) => allText(b).includes(MARK) && lastToolName(b);
  modelScript = [
    { takes: (b) => allText(b).includes(MARK) && toolMessages(b).length === 0,
      answer: (res) => reply(res, { toolCalls: [call('write_file', { description: '写术语表', path: OUT, content })] }) },
    { takes: (b) => last(b) === 'write_file' && toolMessages(b).length === 1,
      answer: (res) => reply(res, { toolCalls: [call('read_file', { description: '读回术语表', path: OUT })] }) },
    { takes: (b) => last(b) === 'read_file' && !answerOf(b, 'str_replace'),
      answer: (res) => reply(res, { toolCalls: [call('str_replace', { description: '改译名', path: OUT, old_str: '晶圆', new_str: '硅片' })] }) },
    { takes: (b) => last(b) === 'str_replace',
      answer: (res) => reply(res, { toolCalls: [call('ls', { description: '看目录', path: '/mnt/user-data/outputs' }),
        call('grep', { description: '找译名', pattern: '硅片', path: '/mnt/user-data/outputs' }),
        call('glob', { description: '找文件', pattern: '**/*.md', path: '/mnt/user-data/outputs' })] }) },
    // Three ways out of the folders: a climb with "..", a host path, and a link that leads out.
    { takes: (b) => last(b) === 'glob',
      answer: (res) => reply(res, { toolCalls: [
        call('read_file', { description: '越界一', path: '/mnt/user-data/outputs/../../../../../../etc/hostname' }),
        call('read_file', { description: '越界二', path: '/etc/hostname' }),
        call('read_file', { description: '越界三', path: '/mnt/user-data/workspace/outside/secret.txt' }),
        call('ls', { description: '越界四', path: '/mnt/user-data/workspace/outside' }),
        call('grep', { description: '越界五', pattern: 'agent', path: '/mnt/user-data/workspace' }),
        call('write_file', { description: '越界六', path: '/mnt/user-data/workspace/outside/secret.txt', content: 'planted' }),
        call('write_file', { description: '越界七', path: '/mnt/user-data/workspace/outside/new.txt', content: 'x' })] }) },
    { takes: (b) => last(b) === 'write_file' && toolMessages(b).length > 1,
      answer: (res) => reply(res, { toolCalls: [call('present_files', { filepaths: [OUT] })] }) },
    { takes: (b) => last(b) === 'present_files', answer: (res) => reply(res, { pieces: ['术语表已整理好。'] }) },
  ];
  await page.newConversation(s(), '术语表文件');
  await page.sendText(s(), MARK);
  // The first four cards write, read, edit and search; the write made the thread's folders, in
  // which a link to a folder outside is then laid, as an unpacked archive could leave one, before
  // the fifth card lets the calls that leave the folders run.
  await approveCards(4);
  const outside = join(w.place.home, 'outside');
  mkdirSync(outside);
  writeFileSync(join(outside, 'secret.txt'), 'not for the agent');
  symlinkSync(outside, join(threadFolder('workspace', 'glossary.md'), 'outside'));
  await approveCards(1);
  await page.waitForAnswer(s(), '术语表已整理好。', 'the file turn', 120000);

  const final = modelRequests.filter((b) => allText(b).includes(MARK)).at(-1);
  assert.equal(answerOf(final, 'write_file', 0), 'OK');
  // The file is read back as written, its own virtual path included, though on the disk that
  // path is the host's.
  assert.equal(answerOf(final, 'read_file', 0), content);
  const hostFile = join(threadFolder('outputs', 'glossary.md'), 'glossary.md');
  const onDisk = readFileSync(hostFile, 'utf8');
  assert.match(onDisk, /wafer\t硅片/);
  assert.ok(onDisk.includes(hostFile), onDisk);
  assert.equal(answerOf(final, 'str_replace'), 'OK');
  assert.match(answerOf(final, 'ls', 0), /^\/mnt\/user-data\/outputs\/glossary\.md$/m);
  assert.match(answerOf(final, 'grep', 0), /^Found 1 matches under \/mnt\/user-data\/outputs\n\/mnt\/user-data\/outputs\/glossary\.md:3: wafer\t硅片$/);
  assert.match(answerOf(final, 'glob'), /^Found 1 paths under \/mnt\/user-data\/outputs\n1\. \/mnt\/user-data\/outputs\/glossary\.md$/);

  // Each way out is refused in words that name the path the model gave, and nothing of the file
  // outside reaches the model.
  assert.deepEqual([answerOf(final, 'read_file', -3), answerOf(final, 'read_file', -2), answerOf(final, 'read_file', -1),
    answerOf(final, 'ls', -1), answerOf(final, 'grep', -1), answerOf(final, 'write_file', -2), answerOf(final, 'write_file', -1)], [
    'Error: Permission denied reading file: /mnt/user-data/outputs/../../../../../../etc/hostname',
    'Error: Permission denied reading file: /etc/hostname',
    'Error: Permission denied reading file: /mnt/user-data/workspace/outside/secret.txt',
    'Error: Permission denied: /mnt/user-data/workspace/outside',
    'No matches found under /mnt/user-data/workspace',
    // Refused as the tool refuses it, not sent to read first a file it may not read.
    'Error: Permission denied writing to file: /mnt/user-data/workspace/outside/secret.txt',
    'Error: Permission denied writing to file: /mnt/user-data/workspace/outside/new.txt',
  ]);
  assert.deepEqual(readdirSync(outside), ['secret.txt'], 'nothing is written outside');
  assert.equal(readFileSync(join(outside, 'secret.txt'), 'utf8'), 'not for the agent');
  // No host path of the translator's disk reaches the model in any tool answer.
  for (const b of modelRequests) for (const m of toolMessages(b)) assert.ok(!textOf(m).includes(w.place.home), textOf(m));

  // The translator sees the file the agent made, with its edited content.
  await s().waitFor((p) => [...document.querySelectorAll('#agent-shell li .path')].some((x) => x.textContent === p), { what: 'the file listed', timeout: 30000 }, OUT);
  await s().execute((p) => [...document.querySelectorAll('#agent-shell li')].find((x) => x.querySelector('.path').textContent === p).querySelector('button').click(), OUT);
  const shown = await s().waitFor((p) => {
    const li = [...document.querySelectorAll('#agent-shell li')].find((x) => x.querySelector('.path').textContent === p);
    const pre = li && li.querySelector('.agent-artifact-out pre');
    return pre && pre.textContent;
  }, { what: 'the preview', timeout: 30000 }, OUT);
  assert.equal(shown, onDisk);
  await snapshot(s(), 'agent-tools-files');
});

test('a file past the size of one write is refused with the way round it, built by a write and an append, read by its lines and cut short in words; a binary file is refused as such', { skip: missing || false, timeout: 300000 }, async () => {
  const MARK = '分段写长文件';
  const NAME = '长 文件.txt';
  const PATH = '/mnt/user-data/outputs/' + NAME;
  const line = (i) => `第 ${String(i).padStart(5, '0')} 行 substrate 衬底 wafer 晶圆`;
  const lines = (a, b) => Array.from({ length: b - a + 1 }, (_, k) => line(a + k) + '\n').join('');
  // Lines of 44 bytes of UTF-8 (32 characters): 2,400 of them pass the 81,920-byte cap of one
  // write and 1,800 stay under it; as text, 2,400 lines pass the 50,000 characters one read answers.
  const whole = lines(1, 2400);
  const first = lines(1, 1800);
  const rest = lines(1801, 2400);
  const last = (b) => allText(b).includes(MARK) && lastToolName(b);
  const n = (b) => toolMessages(b).length;
  modelScript = [
    { takes: (b) => allText(b).includes(MARK) && n(b) === 0,
      answer: (res) => reply(res, { toolCalls: [call('write_file', { description: '一次写完', path: PATH, content: whole })] }) },
    { takes: (b) => last(b) === 'write_file' && n(b) === 1,
      answer: (res) => reply(res, { toolCalls: [call('write_file', { description: '先写前段', path: PATH, content: first })] }) },
    { takes: (b) => last(b) === 'write_file' && n(b) === 2,
      answer: (res) => reply(res, { toolCalls: [call('read_file', { description: '读末尾', path: PATH, start_line: 1799, end_line: 5000 })] }) },
    { takes: (b) => last(b) === 'read_file' && n(b) === 3,
      answer: (res) => reply(res, { toolCalls: [call('write_file', { description: '续写后段', path: PATH, content: rest, append: true })] }) },
    { takes: (b) => last(b) === 'write_file' && n(b) === 4,
      answer: (res) => reply(res, { toolCalls: [call('read_file', { description: '通读', path: PATH }),
        call('read_file', { description: '读表格', path: '/mnt/user-data/workspace/terms.xlsx' })] }) },
    { takes: (b) => last(b) === 'read_file' && n(b) === 6, answer: (res) => reply(res, { pieces: ['长文件已分段写好。'] }) },
  ];
  await page.newConversation(s(), '长文件');
  await page.sendText(s(), MARK);
  await approveCards(2);
  // A spreadsheet in the agent's workspace, as a copied attachment lies there: bytes, not text.
  await s().waitFor(() => document.querySelector('#agent-permissions .agent-permission .agent-decide'), { what: 'the third card', timeout: 90000 });
  writeFileSync(join(threadFolder('workspace', NAME), 'terms.xlsx'), Buffer.from([0x50, 0x4b, 0x03, 0x04, 0xff, 0xfe, 0x00, 0x81, 0xc3, 0x28]));
  await approveCards(3);
  await page.waitForAnswer(s(), '长文件已分段写好。', 'the long file turn', 120000);

  const final = modelRequests.filter((b) => allText(b).includes(MARK)).at(-1);
  assert.match(answerOf(final, 'write_file', 0), /^Error: write_file content \(105600 bytes\) exceeds the 81920-byte single-call limit\. Split the content/);
  assert.equal(answerOf(final, 'write_file', 1), 'OK');
  assert.equal(answerOf(final, 'read_file', 0), line(1799) + '\n' + line(1800), 'a range past the end reads to the last line');
  assert.equal(answerOf(final, 'write_file', 2), 'OK');
  assert.equal(readFileSync(join(threadFolder('outputs', NAME), NAME), 'utf8'), whole, 'the write and the append make the whole file');
  const read = answerOf(final, 'read_file', 1);
  const marker = /\n\.\.\. \[truncated: showing first (\d+) of (\d+) chars\. Use start_line\/end_line to read a specific range\] \.\.\.$/.exec(read);
  assert.ok(marker, read.slice(-200));
  assert.equal(+marker[2], [...whole].length);
  assert.equal(read.slice(0, read.length - marker[0].length), [...whole].slice(0, +marker[1]).join(''));
  assert.ok([...read].length <= 50000);
  assert.match(answerOf(final, 'read_file', 2), /^Error: cannot read '\/mnt\/user-data\/workspace\/terms\.xlsx' as text — it appears to be a binary file/);
});

test('a conversation past the summary threshold is summarised, and the model then reads the summary and the recent turns with no tool answer cut from its call', { skip: missing || false, timeout: 400000 }, async () => {
  const MARK = '长会话';
  // About 35,000 tokens as the summariser counts them (four characters a token): past its
  // threshold of 32,000 from the second turn on, so it summarises once more than ten messages
  // stand before a model call. The first message is not the long one: the date reminder is
  // laid around it, and the summariser keeps the two together in the model's view.
  const LONG = '背景资料:' + 'substrate 衬底,wafer 晶圆,die 管芯。'.repeat(5000);
  const turnOf = (b) => { const m = /长会话第(\d+)轮/g; let n = 0, x; const t = allText(b); while ((x = m.exec(t))) n = Math.max(n, +x[1]); return n; };
  modelScript = [
    // The first turn lists two folders at once, so that two tool answers stand side by side
    // where the summariser may cut.
    { takes: (b) => allText(b).includes(MARK) && turnOf(b) === 1 && toolMessages(b).length === 0,
      answer: (res) => reply(res, { toolCalls: [call('ls', { description: '看目录', path: '/mnt/user-data/outputs' }),
        call('ls', { description: '看目录', path: '/mnt/user-data/workspace' })] }) },
    { takes: (b) => allText(b).includes(MARK), answer: (res, b) => reply(res, { pieces: [`第${turnOf(b)}轮已记下。`] }) },
  ];
  await page.newConversation(s(), '长会话');
  // Turns go on until the long message itself has been folded into a summary.
  const folded = () => summaryRequests.findIndex((b) => allText(b).includes('die 管芯'));
  let turn = 0;
  while (folded() < 0 && turn < 16) {
    turn += 1;
    await page.sendText(s(), `${MARK}第${turn}轮` + (turn === 2 ? '\n' + LONG : ''));
    if (turn === 1) await approveCards(1);
    await page.waitForAnswer(s(), `第${turn}轮已记下。`, 'turn ' + turn, 120000);
  }
  const n = folded() + 1;
  assert.ok(n > 0, `the long message folded by turn ${turn}: ${summaryRequests.length} summaries`);
  // A later summary folds the earlier one in with the newly cut messages.
  if (n > 1) assert.ok(allText(summaryRequests[n - 1]).includes('<existing_summary>\n' + summaryOf(n - 1)), 'the earlier summary is folded in');

  // The model's next call reads the newest summary and the recent turns, not the folded message.
  const next = modelRequests.filter((b) => (b.tools || []).length && turnOf(b) === turn).at(-1);
  const context = allText(next);
  assert.ok(context.includes(summaryOf(n)), 'the summary reaches the model');
  assert.ok(!context.includes('die 管芯'), 'the folded message is gone from the context');
  assert.ok(context.includes(`${MARK}第${turn}轮`) && context.includes(`第${turn - 1}轮已记下。`), 'the recent turns are kept');
  // Every tool answer the model read, before and after a summary, stands after its own call.
  for (const b of modelRequests.filter((x) => allText(x).includes(MARK))) {
    const calls = new Set();
    for (const m of b.messages) {
      for (const c of m.tool_calls || []) calls.add(c.id);
      if (m.role === 'tool') assert.ok(calls.has(m.tool_call_id), 'the call of ' + m.tool_call_id + ' is kept');
    }
  }
  // The conversation goes on after the summary: one more turn reads the same summary.
  turn += 1;
  await page.sendText(s(), `${MARK}第${turn}轮`);
  await page.waitForAnswer(s(), `第${turn}轮已记下。`, 'the turn after the summary', 120000);
  const after = modelRequests.filter((b) => (b.tools || []).length && turnOf(b) === turn).at(-1);
  assert.ok(allText(after).includes(summaryOf(summaryRequests.length)) && !allText(after).includes('die 管芯'));
});

test('a web search asks the configured service, a failing service is no results, and a delegation the build does not offer reaches the model as an error while the turn goes on', { skip: missing || false, timeout: 240000 }, async () => {
  const MARK = '查一下晶圆的译法';
  modelScript = [
    { takes: (b) => allText(b).includes(MARK) && toolMessages(b).length === 0,
      answer: (res) => reply(res, { toolCalls: [call('web_search', { query: '晶圆 术语 译法', max_results: 20 })] }) },
    { takes: (b) => allText(b).includes(MARK) && lastToolName(b) === 'web_search' && toolMessages(b).length === 1,
      answer: (res) => reply(res, { toolCalls: [call('web_search', { query: 'wafer 停机' })] }) },
    { takes: (b) => allText(b).includes(MARK) && lastToolName(b) === 'web_search',
      answer: (res) => reply(res, { toolCalls: [call('task', { description: '核对译法', prompt: '核对 wafer 的译法', subagent_type: 'general-purpose' })] }) },
    { takes: (b) => allText(b).includes(MARK) && lastToolName(b) === 'task', answer: (res) => reply(res, { pieces: ['wafer 一般译为晶圆。'] }) },
  ];
  await page.newConversation(s(), '网页搜索');
  await page.sendText(s(), MARK);
  await approveCards(2);
  await page.waitForAnswer(s(), 'wafer 一般译为晶圆。', 'the search turn', 120000);

  const first = modelRequests.find((b) => allText(b).includes(MARK));
  const tools = first.tools.map((t) => t.function.name);
  assert.ok(tools.includes('web_search'), tools.join());
  assert.ok(!tools.includes('task'), 'no delegation tool: ' + tools.join());

  assert.deepEqual(searches, [{ q: '晶圆 术语 译法', kl: 'cn-zh' }, { q: 'wafer 停机', kl: 'cn-zh' }]);
  const final = modelRequests.filter((b) => allText(b).includes(MARK)).at(-1);
  const found = JSON.parse(answerOf(final, 'web_search', 0));
  assert.equal(found.total_results, 5, 'five results whatever the model asks');
  assert.deepEqual(found.results[0], { title: '晶圆术语 1', url: 'https://example.org/wafer-1', content: 'wafer 译为 晶圆 (1)' });
  // A service that fails is no results to the model, and the turn goes on.
  assert.equal(answerOf(final, 'web_search', 1), '{"error": "No results found", "query": "wafer 停机"}');
  assert.match(answerOf(final, 'task'), /^Error: task is not a valid tool/);
});
