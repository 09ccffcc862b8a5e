// The files that pass between the translator and the companion agent, through the real programs
// (`app`, its connector worker and the `kestrum-sidecar` beside it; only the maker's cloud and its
// model are faked on 127.0.0.1): a file the agent made, saved where the translator chooses and
// refused in words where it may not go; and a file over the attachment limit refused in words.
// Needs: LINVO_APP (the test skips without it).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, openSync, ftruncateSync, closeSync } from 'node:fs';
import { join } from 'node:path';
import { signIn } from './fake_cloud.mjs';
import { allText, lastToolName, toolMessages } from './chat_request.mjs';
import { startWindow, stopWindow, snapshot } from './steps.mjs';
import { modelReplies, scriptedModel } from './model_stream.mjs';
import * as page from './agent_page.mjs';

const app = process.env.LINVO_APP;
const missing = !app ? 'LINVO_APP is not set' : '';

let win = null;
let place;
const logs = [];
const s = () => win.s;

const replies = modelReplies('files');
const reply = replies.stream;
const modelRequests = [];
let modelScript = [];
const answerModel = scriptedModel(replies, { title: () => '文件', script: () => modelScript, requests: modelRequests });
let callSeq = 0;
const call = (name, args) => ({ id: 'call_f' + (++callSeq), name, args });

before(async () => {
  if (missing) return;
  place = await page.agentHome('linvo-agent-files-', answerModel);
  win = await startWindow(app, place.env);
  await signIn(s());
  await page.openAgentPage(s());
});

after(async () => {
  if (win) await stopWindow(win, logs);
  page.leaveAgentHome('agent-files', place, logs, modelRequests);
});

const OUTPUT = '/mnt/user-data/outputs/terms-list.txt';

// Saves the agent's file `path` through its 另存为… button, the dialog answered with `dest`;
// answers what the page then says below it.
async function saveAs(path, dest) {
  await s().invoke('plugin:automation|answer_dialog', { path: dest });
  // What the page said of an earlier save goes first, so that only this save's answer is read.
  await s().execute((p) => {
    const li = [...document.querySelectorAll('#agent-shell li')].find((x) => x.querySelector('.path').textContent === p);
    li.querySelector('.agent-artifact-out').replaceChildren();
    li.querySelector('button:nth-of-type(2)').click();
  }, path);
  return s().waitFor((p) => {
    const li = [...document.querySelectorAll('#agent-shell li')].find((x) => x.querySelector('.path').textContent === p);
    const m = li && li.querySelector('.agent-artifact-out .msg');
    return m && m.textContent;
  }, { what: 'the save of ' + path }, path);
}

test('a file the agent made is saved where the translator chooses, and refused in words inside the program\'s own folder', { skip: missing || false, timeout: 240000 }, async () => {
  const MARK = '把术语清单写成文件';
  modelScript = [
    { takes: (b) => allText(b).includes(MARK) && toolMessages(b).length === 0,
      answer: (res) => reply(res, { toolCalls: [call('bash', { description: '写术语清单', command: `printf 'substrate\\t衬底\\nwafer\\t晶圆\\n' > ${OUTPUT}` })] }) },
    { takes: (b) => allText(b).includes(MARK) && lastToolName(b) === 'bash', answer: (res) => reply(res, { toolCalls: [call('present_files', { filepaths: [OUTPUT] })] }) },
    { takes: (b) => allText(b).includes(MARK) && lastToolName(b) === 'present_files', answer: (res) => reply(res, { pieces: ['清单已写好,可以另存。'] }) },
  ];
  await page.newConversation(s(), '产出文件');
  await page.sendText(s(), MARK);
  await page.decideCard(s(), '全部批准');
  await page.waitForAnswer(s(), '清单已写好,可以另存。', 'the file turn', 120000);
  await s().waitFor((p) => [...document.querySelectorAll('#agent-shell li .path')].some((x) => x.textContent === p), { what: 'the file listed', timeout: 30000 }, OUTPUT);

  const docs = join(place.home, 'docs');
  mkdirSync(docs, { recursive: true });
  const dest = join(docs, '术语清单.txt');
  const saved = await saveAs(OUTPUT, dest);
  assert.match(saved, /^已保存到 /, saved);
  assert.equal(readFileSync(dest, 'utf8'), 'substrate\t衬底\nwafer\t晶圆\n');

  // The termbases folder is the program's own: a file dropped there is refused in words of a save.
  const tbDir = join(place.dataDir, 'assets', 'termbases');
  mkdirSync(tbDir, { recursive: true });
  const refused = await saveAs(OUTPUT, join(tbDir, 'terms-list.txt'));
  await snapshot(s(), 'agent-files-save-refused');
  assert.match(refused, /^不能保存到灵沃自己的数据文件夹里/, refused);
  assert.equal(existsSync(join(tbDir, 'terms-list.txt')), false);
});

test('a file over the attachment limit is refused in words before anything is copied', { skip: missing || false, timeout: 120000 }, async () => {
  const big = join(place.home, 'huge-glossary.txt');
  const fd = openSync(big, 'w');
  ftruncateSync(fd, 128 * 1024 * 1024 + 1);
  closeSync(fd);
  await s().invoke('plugin:automation|answer_dialog', { path: big });
  await s().click('#agent-attach');
  const said = await s().waitFor(() => { const m = document.getElementById('agent-attach-msg'); return m && !m.hidden && m.textContent; }, { what: 'the refusal', timeout: 30000 });
  assert.match(said, /^文件超过 128 MiB,不能附上。/, said);
  assert.equal(await s().execute(() => document.querySelectorAll('#agent-attachments .agent-attachment').length), 0);
});
