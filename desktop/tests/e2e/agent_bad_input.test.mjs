// A hurried translator's mistakes and broken inputs on the assistant page, through the real
// programs (`app`, its connector worker, its MCP endpoint and the `kestrum-sidecar` beside it;
// only the maker's cloud and its model are faked on 127.0.0.1): files the agent cannot take, a
// file gone before it is attached, an empty message, a message sent twice at one press, a message
// and an archive while a turn runs, a model that answers nothing, a very long message and a
// message sent right after a stop. Each is said in Chinese or passes without harm, and the agent
// goes on answering after it.
// Needs: LINVO_APP (the test skips without it).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { lastUser } from './chat_request.mjs';
import { until } from './steps.mjs';
import * as page from './agent_page.mjs';

const app = process.env.LINVO_APP;
const missing = !app ? 'LINVO_APP is not set' : '';

let modelScript = [];
const walk = page.scriptedWalk('bad', '忙乱', () => modelScript, 'call_bad');
const { reply, requests: modelRequests } = walk;
const w = page.walkWindow(app, 'agent-bad-input', 'linvo-agent-bad-', walk, missing);
const s = w.s;

const CHINESE = /[\u4e00-\u9fff]/;

// Sends `text` in a new conversation `title`, the model answering `first` and then holding its
// second piece until the test opens the gate it answers; `next` is answered with `answer` at once.
// Waits until the page shows the turn running.
async function heldTurn(title, text, [first, rest], next, answer) {
  const id = await page.newConversation(s(), title);
  let open;
  const wait = new Promise((r) => { open = r; });
  modelScript = [
    { takes: (b) => lastUser(b).includes(text), answer: (res) => reply(res, { pieces: [first, rest], gate: (i) => (i === 1 ? wait : undefined) }) },
    { takes: (b) => lastUser(b).includes(next), answer: (res) => reply(res, { pieces: [answer] }) },
  ];
  await page.sendText(s(), text);
  // Running, and its message handed over: until then the send button is off, and a press of it
  // does nothing.
  await s().waitFor((x) => document.getElementById('agent-log').textContent.includes(x) && document.getElementById('agent-busy').textContent !== ''
    && !document.getElementById('agent-send').disabled, { what: 'the turn running', timeout: 90000 }, first);
  return { id, open };
}

// The translator's messages the conversation shows, oldest first.
const userMessages = () => s().execute(() => [...document.querySelectorAll('#agent-log .agent-msg.user')].map((m) => m.textContent));
// The model's requests whose last user message holds `text`.
const asked = (text) => modelRequests.filter((b) => (b.tools || []).length && lastUser(b).includes(text)).length;
// What the page says in the message box `id`, or '' while it is hidden.
const said = (id) => s().execute((x) => { const m = document.getElementById(x); return m && !m.hidden ? m.textContent : ''; }, id);

// Chooses `path` in the program's open dialog behind 附上文件… and waits until the page has either
// drawn a card more or said why not; answers {cards, error}.
async function attach(path) {
  const before = await s().execute(() => document.querySelectorAll('#agent-attachments .agent-attachment').length);
  await s().execute(() => { const m = document.getElementById('agent-attach-msg'); m.textContent = ''; m.hidden = true; });
  await s().invoke('plugin:automation|answer_dialog', { path });
  await s().click('#agent-attach');
  return s().waitFor((n) => {
    const cards = document.querySelectorAll('#agent-attachments .agent-attachment').length;
    const m = document.getElementById('agent-attach-msg');
    const error = m && !m.hidden ? m.textContent : '';
    return (cards !== n || error) && !document.getElementById('agent-attach').disabled && { cards, error };
  }, { what: 'the page answering the attachment of ' + path }, before);
}

test('files the agent cannot take are refused in Chinese with what to do; the ones it can go out with the message', { skip: missing || false, timeout: 150000 }, async () => {
  const dir = join(w.place.home, 'docs');
  mkdirSync(dir, { recursive: true });
  const empty = join(dir, '空白.txt');
  writeFileSync(empty, '');
  const binary = join(dir, '像表格的二进制.csv');
  writeFileSync(binary, Buffer.from([0x00, 0xff, 0xfe, 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00]));
  const gbk = join(dir, '术语GBK.csv');
  // "源文,译文\n晶圆,wafer\n" in GBK.
  writeFileSync(gbk, Buffer.from([0xd4, 0xb4, 0xce, 0xc4, 0x2c, 0xd2, 0xeb, 0xce, 0xc4, 0x0a, 0xbe, 0xa7, 0xd4, 0xb2, 0x2c, 0x77, 0x61, 0x66, 0x65, 0x72, 0x0a]));
  const gone = join(dir, '刚删掉的.csv');
  writeFileSync(gone, 'a,b\n');
  rmSync(gone);
  const folder = join(dir, '其实是文件夹.csv');
  mkdirSync(folder);
  const program = join(dir, '工具.exe');
  writeFileSync(program, 'MZ');

  await page.newConversation(s(), '附件');
  // Each refusal names what went wrong and what to do, in the page's language.
  for (const [path, what] of [[program, /只能附上/], [gone, /请确认它还在/], [folder, /只能附上普通文件/]]) {
    const r = await attach(path);
    assert.equal(r.cards, 0, path);
    assert.match(r.error, CHINESE, r.error);
    assert.match(r.error, what, r.error);
  }
  // The empty file, the binary and the GBK sheet are staged as they are; the agent reads them
  // with its own tools and says what it finds.
  for (const [i, path] of [empty, binary, gbk].entries()) {
    const r = await attach(path);
    assert.equal(r.error, '', path);
    assert.equal(r.cards, i + 1, path);
  }
  const TEXT = '看看这三个文件';
  modelScript = [{ takes: (b) => lastUser(b).includes(TEXT), answer: (res) => reply(res, { pieces: ['三个文件都收到了。'] }) }];
  await page.sendText(s(), TEXT);
  await page.waitForAnswer(s(), '三个文件都收到了。', 'the answer on the attached files');
  const sent = lastUserOf(TEXT);
  for (const name of ['空白.txt', '像表格的二进制.csv', '术语GBK.csv']) assert.ok(sent.includes(name), sent);
  assert.equal(await s().execute(() => document.querySelectorAll('#agent-attachments .agent-attachment').length), 0);
});

const lastUserOf = (text) => lastUser(modelRequests.filter((b) => (b.tools || []).length && lastUser(b).includes(text)).pop());

test('an empty message sends nothing; a double press sends once, with no error said beside the running turn', { skip: missing || false, timeout: 150000 }, async () => {
  await page.newConversation(s(), '连按');
  const before = modelRequests.length;
  await page.sendText(s(), '   \n  ');
  await s().waitFor(() => !document.getElementById('agent-send').disabled, { what: 'the send button back' });
  assert.deepEqual(await userMessages(), []);
  assert.equal(modelRequests.length, before);

  // Ctrl+Enter pressed twice before the first press was answered, then the button clicked twice.
  const KEYS = '连按两次回车';
  const CLICKS = '连点两次发送';
  modelScript = [
    { takes: (b) => lastUser(b).includes(KEYS), answer: (res) => reply(res, { pieces: ['回车只算一次。'] }) },
    { takes: (b) => lastUser(b).includes(CLICKS), answer: (res) => reply(res, { pieces: ['点击只算一次。'] }) },
  ];
  await s().execute((t) => {
    const box = document.getElementById('agent-text');
    box.value = t;
    for (let i = 0; i < 2; i++) box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true, cancelable: true }));
  }, KEYS);
  await page.waitForAnswer(s(), '回车只算一次。', 'the answer to the double press');
  assert.equal(await said('agent-send-msg'), '');
  await s().execute((t) => {
    document.getElementById('agent-text').value = t;
    const b = document.getElementById('agent-send');
    b.click();
    b.click();
  }, CLICKS);
  await page.waitForAnswer(s(), '点击只算一次。', 'the answer to the double click');
  assert.equal(await said('agent-send-msg'), '');
  assert.deepEqual(await userMessages(), [KEYS, CLICKS]);
  assert.equal(asked(KEYS), 1);
  assert.equal(asked(CLICKS), 1);
});

test('a message and an archive while a turn runs are refused in Chinese, the typed text kept; after the turn both go through', { skip: missing || false, timeout: 150000 }, async () => {
  const LONG = '先慢慢说';
  const EARLY = '等不及又发一条';
  const { id, open } = await heldTurn('抢着发', LONG, ['慢慢说,', '说完了。'], EARLY, '这条也收到了。');

  await page.sendText(s(), EARLY);
  const refusal = await s().waitFor(() => { const m = document.getElementById('agent-send-msg'); return !m.hidden && m.textContent; }, { what: 'the send refused' });
  assert.match(refusal, /请等它答完/, refusal);
  assert.equal(await s().execute(() => document.getElementById('agent-text').value), EARLY, 'the typed message is kept');

  await s().execute(() => { window.confirm = () => true; document.getElementById('agent-archive').click(); });
  const busy = await s().waitFor(() => { const m = document.getElementById('agent-conv-msg'); return !m.hidden && m.textContent; }, { what: 'the archive refused' });
  assert.match(busy, /运行中任务不能归档/, busy);
  assert.equal(await s().execute(() => document.querySelector('#agent-conversations li.active').dataset.id), id);

  open();
  await page.waitForAnswer(s(), '说完了。', 'the running turn ending');
  await s().click('#agent-send');
  await page.waitForAnswer(s(), '这条也收到了。', 'the message sent again after the turn');
  assert.deepEqual(await userMessages(), [LONG, EARLY]);
  assert.equal(asked(EARLY), 1);
  await s().execute(() => document.getElementById('agent-archive').click());
  await s().waitFor((x) => !document.querySelector(`#agent-conversations li[data-id="${x}"]`), { what: 'the conversation archived' }, id);
});

test('a model that answers nothing ends its turn without a hang, and the next message is answered', { skip: missing || false, timeout: 150000 }, async () => {
  await page.newConversation(s(), '空回答');
  const NOTHING = '这次模型什么也不说';
  const AFTER = '再问一次';
  modelScript = [
    { takes: (b) => lastUser(b).includes(NOTHING), answer: (res) => reply(res, { pieces: [] }) },
    { takes: (b) => lastUser(b).includes(AFTER), answer: (res) => reply(res, { pieces: ['这次有话说。'] }) },
  ];
  await page.sendText(s(), NOTHING);
  await page.waitForAnswer(s(), '本轮结束', 'the end of the silent turn');
  await until(async () => asked(NOTHING) >= 1, 'the model asked');
  await page.sendText(s(), AFTER);
  const log = await page.waitForAnswer(s(), '这次有话说。', 'the answer after the silent turn');
  assert.ok(log.indexOf(NOTHING) < log.indexOf(AFTER), log);
});

test('a very long message reaches the model whole and is answered', { skip: missing || false, timeout: 150000 }, async () => {
  await page.newConversation(s(), '长消息');
  const LONG = '很长的消息' + '术语表里的每一行都要核对,'.repeat(20000) + '到此为止';
  modelScript = [{ takes: (b) => lastUser(b).includes('到此为止'), answer: (res) => reply(res, { pieces: ['长消息读完了。'] }) }];
  await page.sendText(s(), LONG);
  await page.waitForAnswer(s(), '长消息读完了。', 'the answer to the long message');
  assert.equal(await said('agent-send-msg'), '');
  assert.ok(lastUserOf('到此为止').includes(LONG), 'the message reached the model cut');
  assert.deepEqual(await userMessages(), [LONG]);
});

// The stop reaches the sidecar while the message is on its way: the turn may still be live when the
// message arrives, which the program refuses as busy; either way nothing is lost and the message
// is answered once the stopped turn has ended.
test('a message sent right after the stop is taken, or refused in words with the text kept, and then answered once', { skip: missing || false, timeout: 150000 }, async () => {
  const A = '说个没完';
  const NEXT = '停了马上再问';
  const { open } = await heldTurn('停了就发', A, ['开头,', '不会到这里。'], NEXT, '停下后马上照常。');
  await s().execute((x) => {
    // A refusal made for the running turn is taken down once that turn has ended: every text the
    // line shows is noted as it comes, so that one shown between two looks is not missed.
    window.__sendRefusals = [];
    const line = document.getElementById('agent-send-msg');
    new MutationObserver(() => {
      if (!line.hidden && line.textContent) window.__sendRefusals.push({ text: line.textContent, kept: document.getElementById('agent-text').value });
    }).observe(line, { attributes: true, childList: true, characterData: true, subtree: true });
    document.getElementById('agent-cancel').click();
    document.getElementById('agent-text').value = x;
    document.getElementById('agent-send').click();
  }, NEXT);
  const r = await s().waitFor(() => {
    const [first] = window.__sendRefusals;
    if (first) return { refused: first.text, kept: first.kept };
    return document.getElementById('agent-log').textContent.includes('停下后马上照常。') && { refused: '' };
  }, { what: 'the message after the stop taken or refused', timeout: 90000 });
  if (r.refused) {
    assert.match(r.refused, /请等它答完/, r.refused);
    assert.equal(r.kept, NEXT);
    await page.waitForAnswer(s(), '本轮结束:已取消', 'the stopped turn ended');
    await s().click('#agent-send');
  }
  const log = await page.waitForAnswer(s(), '停下后马上照常。', 'the answer after the stop');
  open();
  assert.doesNotMatch(log, /不会到这里/, log);
  assert.deepEqual(await userMessages(), [A, NEXT]);
  assert.equal(asked(NEXT), 1);
});
