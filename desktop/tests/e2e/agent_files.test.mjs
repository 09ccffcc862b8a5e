// The files that pass between the translator and the companion agent, through the real programs
// (`app`, its connector worker and the `kestrum-sidecar` beside it; only the maker's cloud and its
// model are faked on 127.0.0.1): a file the agent made, saved where the translator chooses and
// refused in words where it may not go; a file over the attachment limit refused in words; and a
// file attached more than 72 hours ago, cleared at the next start with nothing of it left.
// Needs: LINVO_APP, and python3 with its sqlite3 module for the expiry (that test skips without).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync, openSync, ftruncateSync, closeSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join, dirname } from 'node:path';
import { allText, lastToolName, toolMessages } from './chat_request.mjs';
import { startWindow, stopWindow, snapshot, programPid, processEnded, until } from './steps.mjs';
import * as page from './agent_page.mjs';
import { queryOnce, holderMissing } from './second_writer.mjs';
import { filesNamed } from './home.mjs';

const app = process.env.LINVO_APP;
const missing = !app ? 'LINVO_APP is not set' : '';

let modelScript = [];
const walk = page.scriptedWalk('files', '文件', () => modelScript, 'call_f');
const { reply, requests: modelRequests, call } = walk;
const w = page.walkWindow(app, 'agent-files', 'linvo-agent-files-', walk, missing);
const s = w.s;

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

  const docs = join(w.place.home, 'docs');
  mkdirSync(docs, { recursive: true });
  const dest = join(docs, '术语清单.txt');
  const saved = await saveAs(OUTPUT, dest);
  assert.match(saved, /^已保存到 /, saved);
  assert.equal(readFileSync(dest, 'utf8'), 'substrate\t衬底\nwafer\t晶圆\n');

  // The termbases folder is the program's own: a file dropped there is refused in words of a save.
  const tbDir = join(w.place.dataDir, 'assets', 'termbases');
  mkdirSync(tbDir, { recursive: true });
  const refused = await saveAs(OUTPUT, join(tbDir, 'terms-list.txt'));
  await snapshot(s(), 'agent-files-save-refused');
  assert.match(refused, /^不能保存到灵沃自己的数据文件夹里/, refused);
  assert.equal(existsSync(join(tbDir, 'terms-list.txt')), false);
});

test('a file over the attachment limit is refused in words before anything is copied', { skip: missing || false, timeout: 120000 }, async () => {
  const big = join(w.place.home, 'huge-glossary.txt');
  const fd = openSync(big, 'w');
  ftruncateSync(fd, 128 * 1024 * 1024 + 1);
  closeSync(fd);
  await s().invoke('plugin:automation|answer_dialog', { path: big });
  await s().click('#agent-attach');
  const said = await s().waitFor(() => { const m = document.getElementById('agent-attach-msg'); return m && !m.hidden && m.textContent; }, { what: 'the refusal', timeout: 30000 });
  assert.match(said, /^文件超过 128 MiB,不能附上。/, said);
  assert.equal(await s().execute(() => document.querySelectorAll('#agent-attachments .agent-attachment').length), 0);
});

// ---- a staged file past its expiry ----

const agentRows = (sql) => queryOnce(join(w.place.dataDir, 'agent.sqlite'), sql);

// The file's expiry put in the past while the program is closed, as three days away would: the
// program itself sets no clock a test could move.
function expire(handle) {
  execFileSync('python3', ['-c', 'import sqlite3, sys\nc = sqlite3.connect(sys.argv[1], timeout=30)\n'
    + 'c.execute("UPDATE staged_file SET expires_at = 1 WHERE handle = ?", (sys.argv[2],))\nc.commit()',
  join(w.place.dataDir, 'agent.sqlite'), handle]);
}

test('a file attached more than 72 hours ago is cleared at the next start with nothing of it left, and a message naming it again is stopped in words before the model', { skip: missing || holderMissing() || false, timeout: 400000 }, async () => {
  const MARK = '看看这张表';
  const ANSWER = '表已收到。';
  modelScript = [{ takes: (b) => allText(b).includes(MARK) && toolMessages(b).length === 0, answer: (res) => reply(res, { pieces: [ANSWER] }) }];
  const conversation = await page.newConversation(s(), '过期的附件');
  const sheet = join(w.place.home, 'expiring-glossary.csv');
  writeFileSync(sheet, 'source,target\nsubstrate,衬底\n');
  await s().invoke('plugin:automation|answer_dialog', { path: sheet });
  await s().click('#agent-attach');
  await s().waitFor(() => { const a = document.querySelector('#agent-attachments .agent-attachment'); return a && /已密封/.test(a.textContent); },
    { what: 'the attached file card' });
  await page.sendText(s(), MARK);
  await page.waitForAnswer(s(), ANSWER, 'the turn with the file');

  const [[handle, stagingPath, state]] = await agentRows("SELECT handle, staging_path, state FROM staged_file WHERE display_name = 'expiring-glossary.csv'");
  assert.equal(state, 'SEALED');
  // What the program keeps of the file: its sealed copy and view, named by its handle, and the
  // copy the turn placed in the agent's uploads, named as the translator's file.
  const kept = () => [...filesNamed(dirname(stagingPath), new RegExp('^' + handle)), ...filesNamed(join(w.place.home, 'state'), /^expiring-glossary/)];
  assert.ok(existsSync(stagingPath), stagingPath);
  assert.ok(filesNamed(join(w.place.home, 'state'), /^expiring-glossary/).length > 0, 'the turn had its upload copy');

  const pid = programPid(w.win.driver, app);
  await s().execute(() => { setTimeout(() => window.close(), 0); }).catch(() => {});
  await until(() => processEnded(pid), 'the program to end', 60000);
  await stopWindow(w.win, w.logs);
  w.win = null;
  expire(handle);

  // The first housekeeping of the next start releases it.
  w.win = await startWindow(app, w.place.env);
  await page.openAgentPage(s());
  await until(async () => (await agentRows(`SELECT state FROM staged_file WHERE handle = '${handle}'`))[0][0] === 'DELETED', 'the expired file released', 120000);
  await until(() => kept().length === 0, 'nothing of the file left', 120000)
    .catch((e) => { throw new Error(e.message + ': ' + JSON.stringify(kept())); });
  assert.deepEqual(filesNamed(w.place.home, /^expiring-glossary/), [sheet], 'only the translator\'s own file is left');

  // The translator sends the earlier message again, attachment line and all: the turn is stopped
  // before the model, and the page says why and what to do.
  await page.selectConversation(s(), conversation);
  const turns = () => modelRequests.filter((b) => (b.tools || []).length).length;
  const before = turns();
  await page.sendText(s(), `${MARK}\n\n[附件] expiring-glossary.csv file_handle=${handle}`);
  const said = await s().waitFor(() => {
    const log = document.getElementById('agent-log').textContent;
    return document.getElementById('agent-busy').textContent === '' && /附件没能准备好/.test(log) && log.slice(log.lastIndexOf('附件没能准备好') - 20);
  }, { what: 'the stopped turn', timeout: 120000 })
    .catch(async (e) => { throw new Error(e.message + ' / ' + await s().execute(() => document.getElementById('agent-log').textContent)); });
  await snapshot(s(), 'agent-files-expired-attachment');
  assert.match(said, /已过期.*请重新上传/, said);
  assert.equal(turns(), before, 'nothing was sent to the model');
  assert.deepEqual(kept(), [], 'the stopped turn copied nothing');
});
