// What the companion agent's model calls cost, as a translator meets it through the real
// programs (`app`, its connector worker and the `kestrum-sidecar` beside it; only the maker's
// cloud and its model are faked on 127.0.0.1): the page's audit and quota after a few turns, and
// the cloud saying the account's quota is used up, which stops the next turn in words with the
// call not billed, and not sent twice.
// Needs: LINVO_APP and python3 with its sqlite3 module (the test skips without them).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { allText } from './chat_request.mjs';
import { snapshot } from './steps.mjs';
import * as page from './agent_page.mjs';
import { lockHolder, holderMissing } from './second_writer.mjs';

const app = process.env.LINVO_APP;
const missing = !app ? 'LINVO_APP is not set' : holderMissing();

let modelScript = [];
const walk = page.scriptedWalk('usage', '用量', () => modelScript, 'call_u');
const { reply, requests: modelRequests } = walk;
const w = page.walkWindow(app, 'agent-usage', 'linvo-agent-usage-', walk, missing);
const s = w.s;

const asks = (text) => (b) => allText(b).includes(text);
// The model calls of the conversation's turns as the billing ledger holds them.
async function ledger() {
  const holder = lockHolder(join(w.place.dataDir, 'agent.sqlite'));
  try {
    return await holder.query('SELECT c.state, c.hold_state, c.usage_json IS NOT NULL FROM logical_model_call c ORDER BY c.created_at');
  } finally {
    holder.close();
  }
}

test('after a few turns the page tells the audit and takes a quota extension; a used-up quota stops the next turn in words, the call neither billed nor sent twice', { skip: missing || false, timeout: 300000 }, async () => {
  // A later turn's request carries the earlier ones too: the latest is told apart first.
  modelScript = [
    { takes: asks('额度回来了'), answer: (res) => reply(res, { pieces: ['额度回来后照常回答。'] }) },
    { takes: asks('第三句'), answer: (res) => { res.writeHead(402, { 'content-type': 'application/json' }); res.end(JSON.stringify({ code: 'quota_insufficient', message: '余额不足' })); } },
    { takes: asks('第二句'), answer: (res) => reply(res, { pieces: ['第二句收到。'] }) },
    { takes: asks('第一句'), answer: (res) => reply(res, { pieces: ['第一句收到。'] }) },
  ];
  await page.newConversation(s(), '用量');
  await page.sendText(s(), '第一句');
  await page.waitForAnswer(s(), '第一句收到。', 'the first turn');
  await page.sendText(s(), '第二句');
  await page.waitForAnswer(s(), '第二句收到。', 'the second turn');
  // Every call of the two turns (and of the conversation's title) is billed once, with its usage.
  const settled = await ledger();
  assert.ok(settled.length >= 2, JSON.stringify(settled));
  assert.deepEqual(settled.filter(([state, hold, usage]) => state !== 'SETTLED' || hold !== 'SETTLED' || !usage), [], JSON.stringify(settled));

  // The usage area after two turns: the audit says only what was booked into it (the program
  // books no egress of its own), and the translator extends the conversation's allowance.
  await s().click('#agent-materials-refresh');
  const audit = await s().waitFor(() => { const m = document.getElementById('agent-materials'); return m && /发往模型的内容/.test(m.textContent) && m.textContent; },
    { what: 'the usage area' });
  assert.match(audit, /本会话没有发往模型内容的审计记录。这不表示没有调用模型/, audit);
  await s().execute(() => {
    document.getElementById('agent-quota-calls').value = '5';
    document.getElementById('agent-quota-chars').value = '2000';
    document.getElementById('agent-quota-add').click();
  });
  const extended = await s().waitFor(() => { const m = document.getElementById('agent-quota-msg'); return m && !m.hidden && m.textContent; }, { what: 'the quota extended' });
  assert.equal(extended, '已为本会话增加 5 次调用、2000 个字符的额度。');

  // The quota runs out at the cloud.
  const sent = modelRequests.length;
  await page.sendText(s(), '第三句');
  const ending = await s().waitFor(() => {
    const log = document.getElementById('agent-log').textContent;
    const turn = log.slice(log.lastIndexOf('第三句'));
    return document.getElementById('agent-busy').textContent === '' && /本轮结束/.test(turn) && turn;
  }, { what: 'the turn the quota stopped', timeout: 120000 });
  await snapshot(s(), 'agent-usage-quota-used-up');
    // The sentence is the translator's; the sidecar's English and the cloud's answer stay in the
  // details behind it, for support.
  assert.match(ending, /^第三句[^A-Za-z]*模型服务拒绝了请求:账户额度已用尽[^A-Za-z]*详情/, ending);
  const quotaCalls = modelRequests.slice(sent).filter(asks('第三句')).filter((b) => (b.tools || []).length);
  assert.equal(quotaCalls.length, 1, 'a refused call is not sent again');
  // The refused call is released, not billed; what was billed before stays as it was.
  const after = await ledger();
  assert.deepEqual(after.slice(0, settled.length), settled);
  assert.deepEqual(after.slice(settled.length), [['RETRYABLE', 'RELEASED', 0]], JSON.stringify(after));

  await page.sendText(s(), '额度回来了');
  await page.waitForAnswer(s(), '额度回来后照常回答。', 'the turn after the quota');
});
