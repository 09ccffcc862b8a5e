// The companion agent through the real programs: the window's `app` starts its model-connector
// worker, its MCP endpoint and the real `kestrum-sidecar` of the same build; only the maker's
// cloud is faked here, on 127.0.0.1 (its login, and the model calls the connector forwards, which
// a small script answers as a model would: streamed chat-completion chunks, tool calls and all).
// Needs: LINVO_APP (the test skips without it). LINVO_E2E_DEBUG=1 prints the program's agent
// log lines and the model requests the cloud saw.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import { Driver } from './webdriver.mjs';

const app = process.env.LINVO_APP;
const out = process.env.LINVO_E2E_OUT || join(tmpdir(), 'linvo-e2e-artifacts');
const missing = !app ? 'LINVO_APP is not set' : '';

let driver;
let s;
let home;
let cloud;
let dataDir;

async function shot(name) {
  await s.invoke('plugin:automation|snapshot', { path: join(out, 'agent-real-' + name + '.png') });
}

function accessToken() {
  const b64 = (v) => Buffer.from(JSON.stringify(v)).toString('base64url');
  return `${b64({ alg: 'EdDSA' })}.${b64({ exp: Math.floor(Date.now() / 1000) + 3600, sub: 'u-7' })}.sig`;
}

// ---- the model: each request is answered by the first step of the script that takes it ----

const chunkOf = (delta, finish = null) => ({
  id: 'chatcmpl-e2e', object: 'chat.completion.chunk', created: 1700000000, model: 'linvo-agent-v1',
  choices: [{ index: 0, delta, finish_reason: finish }],
});
const usage = { prompt_tokens: 120, completion_tokens: 12, total_tokens: 132, prompt_tokens_details: { cached_tokens: 0 } };

// A streamed reply: `pieces` are the content deltas; `gate(i)` (optional) is awaited before piece i.
async function streamReply(res, { pieces = [], toolCalls = [], gate } = {}) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'x-linvo-request-id': 'up-' + Date.now() });
  const send = (v) => res.write('data: ' + JSON.stringify(v) + '\n\n');
  send(chunkOf({ role: 'assistant', content: '' }));
  for (let i = 0; i < pieces.length; i++) {
    if (gate) await gate(i);
    send(chunkOf({ content: pieces[i] }));
  }
  toolCalls.forEach((c, i) => send(chunkOf({ tool_calls: [{ index: i, id: c.id, type: 'function',
    function: { name: c.name, arguments: JSON.stringify(c.args) } }] })));
  send(chunkOf({}, toolCalls.length ? 'tool_calls' : 'stop'));
  send({ ...chunkOf({}), choices: [], usage });
  res.write('data: [DONE]\n\n');
  res.end();
}

const modelRequests = [];
const textOf = (m) => (typeof m.content === 'string' ? m.content : (m.content || []).map((p) => p.text || '').join(''));
let modelScript = [];

function fakeCloud() {
  const token = accessToken();
  const server = createServer((req, res) => {
    let data = '';
    req.on('data', (c) => { data += c; });
    req.on('end', async () => {
      const body = data ? JSON.parse(data) : {};
      const reply = (status, v) => { res.writeHead(status, { 'content-type': 'application/json' }); res.end(JSON.stringify(v)); };
      if (req.url === '/v1/auth/sms/challenge') return reply(200, { challenge_id: 'ch-1', pow_prefix: 'p:' + body.phone, pow_bits: 1 });
      if (req.url === '/v1/auth/sms/send') {
        const d = createHash('sha256').update(`p:${body.phone}:${body.pow_nonce}`).digest();
        return d[0] < 128 ? reply(200, { challenge_id: 'ch-1', resend_after: 30 }) : reply(403, { code: 'pow_required' });
      }
      if (req.url === '/v1/auth/login') {
        if (body.code !== '123456') return reply(400, { code: 'sms_code_invalid', message: '验证码错误' });
        return reply(200, { access_token: token, refresh_token: 'ref-1', user: { id: 'u-7', phone_masked: '138****0000' } });
      }
      if (req.headers.authorization !== 'Bearer ' + token) return reply(401, { code: 'unauthorized' });
      if (req.url === '/v1/me') return reply(200, { id: 'u-7', phone_masked: '138****0000' });
      if (req.url === '/v1/me/wallet') return reply(200, { balance: 12.5 });
      if (req.url === '/v1/chat/completions') {
        modelRequests.push(body);
        const step = modelScript.find((st) => st.takes(body));
        if (!step) return streamReply(res, { pieces: ['(脚本外的请求)'] });
        return step.answer(res, body);
      }
      if (process.env.LINVO_E2E_DEBUG) console.error('cloud: unhandled ' + req.method + ' ' + req.url + ' ' + data.slice(0, 300));
      return reply(404, { code: 'not_found' });
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, url: `http://127.0.0.1:${server.address().port}` })));
}

async function sendText(text) {
  await s.execute((t) => { document.getElementById('agent-text').value = t; }, text);
  await s.click('#agent-send');
}

async function waitForAnswer(text, what, timeout = 60000) {
  return s.waitFor((t) => {
    const log = document.getElementById('agent-log');
    return document.getElementById('agent-busy').textContent === '' && log.textContent.includes(t) && log.textContent;
  }, { what, timeout }, text);
}

async function newConversation(title) {
  await s.execute((t) => { document.getElementById('agent-new-title').value = t; }, title);
  await s.click('#agent-new');
  await s.waitFor((t) => document.getElementById('agent-title').textContent === t, { what: 'the conversation ' + title }, title);
}

before(async () => {
  if (missing) return;
  cloud = await fakeCloud();
  mkdirSync(out, { recursive: true });
  home = mkdtempSync(join(tmpdir(), 'linvo-agent-real-'));
  for (const d of ['data', 'config', 'cache', 'state']) mkdirSync(join(home, d));
  dataDir = join(home, 'data', 'com.linvo.translation');
  mkdirSync(dataDir);
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ state: { petAgentEnabled: true } }));
  const env = {
    ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'), WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    LINVO_SERVER_URL: cloud.url, DBUS_SESSION_BUS_ADDRESS: 'unix:path=' + join(home, 'no-bus'),
    LINVO_KESTRUM_RUNTIME_STATE_DIR: join(home, 'state'),
  };
  for (const k of ['LINVO_KESTRUM_SIDECAR_ARGUMENTS_JSON', 'LINVO_KESTRUM_PREFER_PACKAGED', 'FAKE_SIDECAR_MODE']) delete env[k];
  if (process.env.LINVO_E2E_SIDECAR) env.LINVO_KESTRUM_SIDECAR_EXECUTABLE = process.env.LINVO_E2E_SIDECAR;
  else delete env.LINVO_KESTRUM_SIDECAR_EXECUTABLE;
  driver = await Driver.start({ env });
  s = await driver.session(app, ['--automation']);
  await s.setScriptTimeout(60000);
  await s.waitFor(() => document.body && document.body.dataset.ready === 'true', { what: 'the page to be ready' });

  await s.click('#tabs button[data-page="account"]');
  await s.waitFor(() => document.getElementById('account-login'), { what: 'the login form' });
  await s.type('#login-phone', '13800000000');
  await s.click('#login-send');
  await s.waitFor(() => document.getElementById('account-msg').textContent === '验证码已发送。', { what: 'the code sent', timeout: 20000 });
  await s.click('#login-agree');
  await s.type('#login-code', '123456');
  await s.click('#login-submit');
  await s.waitFor(() => { const n = document.getElementById('account-name'); return n && n.textContent === '138****0000'; }, { what: 'the signed-in account' });

  await s.execute(() => {
    window.__deltas = [];
    window.__LINVO__.listen('pet-stream-delta', (d) => { window.__deltas.push(d); });
  });
  await s.click('#tabs button[data-page="agent"]');
});

after(async () => {
  if (process.env.LINVO_E2E_DEBUG && driver) console.error(driver.log.split('\n').filter((l) => /kestrum|DRIVER|PERMISSION|MCP|sidecar/i.test(l)).join('\n'));
  if (process.env.LINVO_E2E_DEBUG) console.error(JSON.stringify(modelRequests.map((r) => ({ tools: (r.tools || []).map((t) => t.function && t.function.name), last: r.messages && r.messages.slice(-1) })), null, 1));
  if (s) await s.close();
  if (driver) driver.stop();
  if (cloud) cloud.server.close();
  if (home && !process.env.LINVO_E2E_KEEP) rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
});

test('a plain turn reaches the model with the desktop tools and its answer streams into the page', { skip: missing || false, timeout: 180000 }, async () => {
  const PIECES = ['好的,', '这段权利要求', '已经', '译完。'];
  let seenInPage = 0;
  modelScript = [{
    takes: (b) => b.messages.some((m) => m.role === 'user' && textOf(m).includes('打个招呼')),
    answer: (res) => streamReply(res, { pieces: PIECES, gate: async (i) => {
      // Each piece goes out only once the page has shown the one before it.
      const deadline = Date.now() + 30000;
      while (seenInPage < i && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    } }),
  }];
  await newConversation('真实的回合');
  await s.execute(() => { window.__deltas = []; });
  await sendText('打个招呼');
  for (let i = 0; i < PIECES.length; i++) {
    await s.waitFor((n) => window.__deltas.filter((d) => d.channel === 'content').length > n, { what: 'delta ' + i, timeout: 60000 }, i);
    seenInPage = i + 1;
  }
  await waitForAnswer(PIECES.join(''), 'the answer');
  await shot('plain');
  const first = modelRequests.find((r) => r.messages.some((m) => m.role === 'user' && textOf(m).includes('打个招呼')));
  const tools = (first.tools || []).map((t) => t.function.name);
  assert.ok(tools.some((n) => n.startsWith('linvo-cat_')), JSON.stringify(tools));
});

// ---- the term-mining task: the scripted model works the linvo-cat tools as the skill says ----

const INTAKE_ROOT = '/mnt/user-data/outputs/linvo-intake';
const toolMessages = (b) => b.messages.filter((m) => m.role === 'tool');
const lastTool = (b) => { const t = toolMessages(b); return t.length ? t[t.length - 1] : null; };
const lastToolName = (b) => {
  const t = lastTool(b);
  if (!t) return null;
  for (const m of b.messages) for (const c of m.tool_calls || []) if (c.id === t.tool_call_id) return c.function.name;
  return null;
};
const allText = (b) => b.messages.map(textOf).join('\n');
const field = (text, name) => { const m = new RegExp(`"${name}"\\s*:\\s*"([^"]+)"`).exec(text); return m && m[1]; };
let callSeq = 0;
const call = (name, args) => ({ id: 'call_' + (++callSeq), name, args });

function miningScript(marker) {
  const mine = (b) => allText(b).includes(marker);
  const token = (b) => { const m = /intake_token:\s*([A-Za-z0-9_-]+)/.exec(allText(b)); return m && m[1]; };
  const upload = (b) => { const m = /^\s*Path: (\S+)$/m.exec(allText(b)); return m && m[1]; };
  return [
    // Reads the attached sheet first (a read passes by itself in a full-access conversation).
    { takes: (b) => mine(b) && toolMessages(b).length === 0,
      answer: (res, b) => streamReply(res, { pieces: ['先看看附件。'], toolCalls: [call('read_file', { description: '读取附件', path: upload(b) })] }) },
    // Turns its rows into the normalized lines and hands them over in the turn's intake folder.
    { takes: (b) => mine(b) && lastToolName(b) === 'read_file',
      answer: (res, b) => {
        const rows = textOf(lastTool(b)).split('\n').map((l) => l.replace(/^\s*\d+\s*[|\t]?\s*/, '').trim())
          .filter((l) => /^[a-z]+,/.test(l)).map((l) => l.split(','));
        const lines = rows.map(([src, tgt]) => JSON.stringify({ term_src: src, term_tgt: tgt, origins: ['imported'] })).join('\n');
        const dir = `${INTAKE_ROOT}/${token(b)}`;
        const command = `mkdir -p ${dir} && printf '%s\\n' '${lines.replace(/\n/g, "' '")}' > ${dir}/terms.jsonl.tmp && mv ${dir}/terms.jsonl.tmp ${dir}/terms.ready.jsonl`;
        return streamReply(res, { toolCalls: [call('bash', { description: '写入归一术语行', command })] });
      } },
    { takes: (b) => mine(b) && lastToolName(b) === 'bash',
      answer: (res, b) => streamReply(res, { toolCalls: [call('linvo-cat_dataset_ingest',
        { kind: 'term_candidates', intake_path: `${token(b)}/terms.ready.jsonl`, source_label: 'glossary.csv' })] }) },
    { takes: (b) => mine(b) && lastToolName(b) === 'linvo-cat_dataset_ingest',
      answer: (res, b) => streamReply(res, { toolCalls: [call('linvo-cat_dataset_profile', { artifact_id: field(textOf(lastTool(b)), 'artifactId') })] }) },
    { takes: (b) => mine(b) && lastToolName(b) === 'linvo-cat_dataset_profile',
      answer: (res, b) => streamReply(res, { toolCalls: [call('linvo-cat_dataset_sample', { artifact_id: field(allText(b), 'artifactId') })] }) },
    { takes: (b) => mine(b) && lastToolName(b) === 'linvo-cat_dataset_sample',
      answer: (res, b) => streamReply(res, { toolCalls: [call('linvo-cat_draft_create', { kind: 'terms', source_artifact_id: field(allText(b), 'artifactId') })] }) },
    { takes: (b) => mine(b) && lastToolName(b) === 'linvo-cat_draft_create',
      answer: (res) => streamReply(res, { pieces: ['术语草稿已生成,', '请审核。'] }) },
  ];
}
