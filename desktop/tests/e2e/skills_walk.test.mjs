// The agent's skills and the record of what a turn changed in its folders, as a translator meets
// them through the real programs (`app`, its connector worker, its MCP endpoint and the
// `kestrum-sidecar` beside it; only the maker's cloud and its model are faked on 127.0.0.1): a
// slash command in the chat hands the skill's text to the model once, a skill that is missing or
// switched off is answered in words without a model call, the model looks a skill up by name;
// every run that changed the conversation's folders leaves one record of it in the sidecar's
// database, with what it created, changed and deleted and nothing of a file that looks secret,
// and no run leaves its copies of the conversation's texts behind; a skill archive is reviewed
// without being unpacked.
// Needs: LINVO_APP, and the sqlite3 program for reading that record (those tests skip without).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { appendFileSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { allText, answerOf, lastToolName, textOf, toolMessages } from './chat_request.mjs';
import { snapshot, until } from './steps.mjs';
import { zip } from './xlsx.mjs';
import * as page from './agent_page.mjs';

const app = process.env.LINVO_APP;
const missing = !app ? 'LINVO_APP is not set' : '';
const noSqlite = (() => {
  try { execFileSync('sqlite3', ['-version']); return ''; } catch { return 'the sqlite3 program is not installed'; }
})();

// The programs' temporary folder is one of this file's own, so that what a run leaves there can be
// told from what other programs on the machine leave.
const scratch = mkdtempSync(join(tmpdir(), 'linvo-skills-walk-tmp-'));
process.env.TMPDIR = scratch;
// The copies of the conversation's texts a run keeps while it runs, still there.
const runCopiesLeft = () => readdirSync(scratch).filter((n) => n.startsWith('kestrum-workspace-changes-'));

let modelScript = [];
const walk = page.scriptedWalk('skills-walk', '技能', () => modelScript, 'call_w');
const { reply, requests: modelRequests, call } = walk;
const w = page.walkWindow(app, 'skills-walk', 'linvo-skills-walk-', walk, missing);
const s = w.s;
// Registered after the window's own hook, so that the programs have stopped writing into the
// folder before it goes: removing it while they still ran failed the hook, and the window was
// then never stopped.
after(() => rmSync(scratch, { recursive: true, force: true }));

// The agent's requests of a turn marked `mark` (the program's own title requests have no tools).
const turnRequests = (mark) => modelRequests.filter((b) => (b.tools || []).length && allText(b).includes(mark));
const toolNames = (b) => (b.tools || []).map((t) => t.function.name);
const ACTIVATION = '<slash_skill_activation>';

test('a slash command hands the skill to the model once, the model looks skills up by name, and a missing or switched-off skill is said without a model call', { skip: missing || false, timeout: 300000 }, async () => {
  const MARK = '按技能整理这份术语';
  const catSkill = readFileSync(new URL('../../../sidecar/linvo_kestrum/resources/skills/linvo-cat/SKILL.md', import.meta.url), 'utf8');
  modelScript = [
    { takes: (b) => allText(b).includes(MARK) && toolMessages(b).length === 0,
      answer: (res) => reply(res, { toolCalls: [call('describe_skill', { name: 'select:linvo-cat, linvo-pet, nope' })] }) },
    { takes: (b) => allText(b).includes(MARK) && lastToolName(b) === 'describe_skill',
      answer: (res) => reply(res, { pieces: ['已按技能说明开始整理。'] }) },
  ];
  await page.newConversation(s(), '技能激活');
  await page.sendText(s(), '/linvo-cat ' + MARK);
  const log = await page.waitForAnswer(s(), '已按技能说明开始整理。', 'the slash turn');
  await snapshot(s(), 'skills-walk-slash');

  const [first, second] = turnRequests(MARK);
  assert.ok(first && second, 'the model was called twice in the turn');
  // The first call carries the whole SKILL.md (escaped as the activation shows it) just before
  // the translator's message, with the task text the command was followed by.
  const shown = first.messages.map(textOf).find((t) => t.startsWith(ACTIVATION));
  assert.ok(shown, 'the activation reaches the model');
  const escaped = (t) => t.replaceAll('&', '&amp;').replaceAll('<', '&lt;').replaceAll('>', '&gt;');
  assert.ok(shown.includes(`<skill_content encoding="xml-escaped">\n${escaped(catSkill)}\n</skill_content>`), shown);
  // (The program adds the turn's intake note after the translator's words.)
  assert.ok(shown.includes(`<user_request>\n${MARK}\n`), shown);
  assert.match(shown, /<skill name="linvo-cat" category="public" path="\/mnt\/skills\/public\/linvo-cat\/SKILL\.md" sha256="[0-9a-f]{64}" editable="false">/);
  // Later calls of the same run go without it; the translator never sees it.
  assert.ok(!allText(second).includes(ACTIVATION));
  assert.ok(!log.includes('slash_skill_activation') && !log.includes('Linvo CAT assets'), log);
  // The built-in skills declare no tools of their own, so the slash skill restricts nothing.
  assert.ok(['describe_skill', 'read_file', 'write_file', 'bash'].every((n) => toolNames(first).includes(n)), JSON.stringify(toolNames(first)));
  // The prompt lists the enabled skill by name only; the switched-off one is neither listed nor
  // found, and a name that matches nothing is passed over.
  assert.ok(allText(first).includes('<skill_index>\nlinvo-cat\n</skill_index>'), 'the skill index of the prompt');
  assert.equal(answerOf(second, 'describe_skill'), '## Skill: linvo-cat\n'
    + "- Description: Work with the translator's CAT assets (terms, client changes, rules, drafts) through the linvo-cat tools of the desktop workbench. [built-in]\n"
    + '- Allowed tools: (all)\n- Location: /mnt/skills/public/linvo-cat/SKILL.md');

  // A skill that is not there and one that is switched off: said in words, the turn ends, and the
  // model is never asked.
  for (const [command, said] of [
    ['/nope-skill 试试这个', 'Skill `/nope-skill` is not installed.'],
    ['/linvo-pet 陪我聊聊', 'Skill `/linvo-pet` is installed but disabled. Enable it before using slash activation.'],
  ]) {
    const before = modelRequests.length;
    await page.sendText(s(), command);
    await page.waitForAnswer(s(), said, 'the answer to ' + command);
    assert.deepEqual(modelRequests.slice(before).filter((b) => (b.tools || []).length), [], command);
  }
  // A reserved word is no skill: the text goes to the model as it is.
  modelScript = [{ takes: (b) => allText(b).includes('/help 这是什么'), answer: (res) => reply(res, { pieces: ['这是助手。'] }) }];
  await page.sendText(s(), '/help 这是什么');
  await page.waitForAnswer(s(), '这是助手。', 'the reserved word');
  assert.ok(!allText(turnRequests('/help 这是什么').at(-1)).includes(ACTIVATION));
  await snapshot(s(), 'skills-walk-unknown');
});

// ---- what a turn changed in its folders ----

// The sidecar's database file in the home's state folder.
function sidecarDatabase() {
  const found = page.findInState(w.place.home, (p, e) => e.isFile() && e.name === 'kestrum.db', 6);
  assert.equal(found.length, 1, JSON.stringify(found));
  return found[0];
}

// The "workspace_changes" events recorded so far, oldest first: {run, content, payload}.
function workspaceEvents() {
  const out = execFileSync('sqlite3', ['-readonly', '-json', sidecarDatabase(),
    "SELECT run_id, content, category, event_metadata FROM run_events WHERE event_type = 'workspace_changes' ORDER BY id"]).toString();
  return (out.trim() ? JSON.parse(out) : []).map((r) => ({ run: r.run_id, content: r.content, category: r.category,
    payload: JSON.parse(r.event_metadata).workspace_changes }));
}

const approveCard = async () => {
  await page.waitCardDecided(s(), await page.decideCard(s(), '全部批准'), 'the card decided');
};

// The tools called in a request since the translator's message marked `mark` (the program's
// later notes of the turn repeat its words).
const toolsSince = (b, mark) => {
  const at = b.messages.findIndex((m) => m.role === 'user' && textOf(m).includes(mark));
  return b.messages.slice(at + 1).flatMap((m) => m.tool_calls || []).map((c) => c.function.name);
};

const byPath = (payload) => Object.fromEntries(payload.files.map((f) => [f.path.replace('/mnt/user-data/', ''), f]));

test('each run that changed the conversation\'s folders is recorded once: what it created, changed and deleted, not what changed outside it, and nothing of a secret-looking file', { skip: missing || noSqlite || false, timeout: 300000 }, async () => {
  const WRITE = '把笔记写进文件夹';
  const EDIT = '改一下笔记再删掉总结';
  const SECRET = 'sk-live-do-not-record-7f3a';
  modelScript = [
    // The editing turn's requests hold the writing turn too: its steps come first.
    // The notes changed on the disk since the agent wrote them: it reads them before it edits.
    { takes: (b) => allText(b).includes(EDIT) && toolsSince(b, EDIT).length === 0,
      answer: (res) => reply(res, { toolCalls: [call('read_file', { description: '读笔记', path: '/mnt/user-data/workspace/notes.md' })] }) },
    { takes: (b) => allText(b).includes(EDIT) && toolsSince(b, EDIT).at(-1) === 'read_file',
      answer: (res) => reply(res, { toolCalls: [
        call('str_replace', { description: '改译名', path: '/mnt/user-data/workspace/notes.md', old_str: 'die 芯片', new_str: 'die 裸片' }),
        call('bash', { description: '删总结', command: 'rm /mnt/user-data/outputs/summary.md' })] }) },
    { takes: (b) => allText(b).includes(EDIT) && toolsSince(b, EDIT).includes('bash'),
      answer: (res) => reply(res, { pieces: ['笔记改好了,总结已删。'] }) },
    { takes: (b) => allText(b).includes(WRITE) && toolMessages(b).length === 0,
      answer: (res) => reply(res, { toolCalls: [
        call('write_file', { description: '写笔记', path: '/mnt/user-data/workspace/notes.md', content: 'wafer 晶圆\nsubstrate 衬底\ndie 芯片\n' }),
        call('write_file', { description: '写总结', path: '/mnt/user-data/outputs/summary.md', content: '三个术语\n' }),
        call('write_file', { description: '存密钥', path: '/mnt/user-data/workspace/api_token.txt', content: SECRET })] }) },
    { takes: (b) => allText(b).includes(WRITE) && lastToolName(b) === 'write_file', answer: (res) => reply(res, { pieces: ['笔记写好了。'] }) },
  ];
  await page.newConversation(s(), '文件记录');
  await page.sendText(s(), WRITE);
  await approveCard();
  await page.waitForAnswer(s(), '笔记写好了。', 'the writing turn', 120000);

  // The run stopped at the card changed nothing and left no record; the run the approval resumed
  // left one, as soon as it ended. A run's copies go only once its recording is done, so with none
  // left every record it will write is there, and a late duplicate would be counted.
  const recorded = () => runCopiesLeft().length === 0 && workspaceEvents();
  const first = await until(recorded, 'the first record', 60000);
  assert.equal(first.length, 1, JSON.stringify(first));
  const [made] = first;
  assert.equal(made.category, 'workspace');
  assert.equal(made.content, '3 files changed +4 -0');
  assert.deepEqual(made.payload.summary, { created: 3, modified: 0, deleted: 0, additions: 4, deletions: 0, truncated: false });
  const a = byPath(made.payload);
  assert.deepEqual(Object.keys(a).sort(), ['outputs/summary.md', 'workspace/api_token.txt', 'workspace/notes.md']);
  assert.equal(a['workspace/notes.md'].status, 'created');
  assert.equal(a['workspace/notes.md'].root, 'workspace');
  assert.equal(a['workspace/notes.md'].diff, '--- a/mnt/user-data/workspace/notes.md\n+++ b/mnt/user-data/workspace/notes.md\n'
    + '@@ -0,0 +1,3 @@\n+wafer 晶圆\n+substrate 衬底\n+die 芯片');
  assert.equal(a['outputs/summary.md'].root, 'outputs');
  assert.match(a['outputs/summary.md'].sha256_after, /^[0-9a-f]{64}$/);
  // The secret-looking file is listed by name only: never read, hashed or shown.
  assert.deepEqual([a['workspace/api_token.txt'].sensitive, a['workspace/api_token.txt'].diff_unavailable_reason,
    a['workspace/api_token.txt'].sha256_after, a['workspace/api_token.txt'].diff], [true, 'sensitive', null, '']);
  assert.ok(!JSON.stringify(made).includes(SECRET), 'the secret stays out of the record');

  // Between the turns the translator edits the notes and adds a file of their own: that is not
  // the next turn's doing.
  const workspace = page.threadFolder(w.place.home, 'workspace', 'workspace/notes.md');
  appendFileSync(join(workspace, 'notes.md'), 'chip 芯片\n');
  writeFileSync(join(workspace, 'mine.md'), '译者自己的文件\n');

  await page.sendText(s(), EDIT);
  await approveCard();
  await approveCard();
  await page.waitForAnswer(s(), '笔记改好了,总结已删。', 'the editing turn', 120000);
  const both = await until(() => workspaceEvents().length >= 2 && recorded(), 'the second record', 60000);
  assert.equal(both.length, 2, JSON.stringify(both.map((e) => e.content)));
  const changed = both[1];
  assert.notEqual(changed.run, made.run);
  assert.equal(changed.content, '2 files changed +1 -2');
  const b = byPath(changed.payload);
  assert.deepEqual(Object.keys(b).sort(), ['outputs/summary.md', 'workspace/notes.md']);
  assert.equal(b['workspace/notes.md'].status, 'modified');
  // The translator's own line is context of the turn's change, not part of it.
  assert.equal(b['workspace/notes.md'].diff, '--- a/mnt/user-data/workspace/notes.md\n+++ b/mnt/user-data/workspace/notes.md\n'
    + '@@ -1,4 +1,4 @@\n wafer 晶圆\n substrate 衬底\n-die 芯片\n+die 裸片\n chip 芯片');
  assert.deepEqual([b['outputs/summary.md'].status, b['outputs/summary.md'].size_after, b['outputs/summary.md'].sha256_after,
    b['outputs/summary.md'].deletions], ['deleted', null, null, 1]);
  assert.equal(b['outputs/summary.md'].sha256_before, a['outputs/summary.md'].sha256_after);
  await snapshot(s(), 'skills-walk-workspace');
});

test('a run stopped at its card, one stopped mid-stream and one resumed after another conversation ran leave no copy of the conversation\'s texts behind', { skip: missing || false, timeout: 300000 }, async () => {
  const CARD = '写个文件等我批准';
  const STREAM = '慢慢说一段';
  const LATER = '回头再批准';
  const OTHER = '另一边照常问';
  let open;
  const held = new Promise((ok) => { open = ok; });
  const write = (name) => (res) => reply(res, { toolCalls: [call('bash', { description: '写文件', command: `echo 第一条权利要求 > /mnt/user-data/workspace/${name}` })] });
  modelScript = [
    { takes: (b) => allText(b).includes(LATER) && toolsSince(b, LATER).length === 0, answer: write('later.md') },
    { takes: (b) => allText(b).includes(LATER) && toolsSince(b, LATER).includes('bash'), answer: (res) => reply(res, { pieces: ['批准后写好了。'] }) },
    { takes: (b) => allText(b).includes(OTHER), answer: (res) => reply(res, { pieces: ['这边正常。'] }) },
    { takes: (b) => allText(b).includes(STREAM), answer: (res) => reply(res, { pieces: ['开头,', '不会到这里。'], gate: (i) => (i === 1 ? held : undefined) }) },
    { takes: (b) => allText(b).includes(CARD) && toolsSince(b, CARD).length === 0, answer: write('card.md') },
  ];
  // A run that waits on its card, stopped; in the same conversation one stopped mid-stream.
  await page.newConversation(s(), '停下的回合');
  await page.sendText(s(), CARD);
  await s().waitFor(() => document.querySelector('#agent-permissions .agent-permission .agent-decide') && !document.getElementById('agent-cancel').disabled,
    { what: 'the card, the turn running', timeout: 90000 });
  await s().click('#agent-cancel');
  await page.waitForAnswer(s(), '本轮结束:已取消', 'the turn stopped at its card');
  await page.sendText(s(), STREAM);
  await s().waitFor(() => document.getElementById('agent-log').textContent.includes('开头,') && !document.getElementById('agent-cancel').disabled,
    { what: 'the first piece', timeout: 90000 });
  await s().click('#agent-cancel');
  await s().waitFor(() => document.getElementById('agent-log').textContent.split('本轮结束:已取消').length === 3, { what: 'the second turn stopped', timeout: 60000 });
  open();

  // A card left waiting while another conversation runs a turn, approved on return.
  const waiting = await page.newConversation(s(), '回头批准');
  await page.sendText(s(), LATER);
  await s().waitFor(() => document.querySelector('#agent-permissions .agent-permission .agent-decide'), { what: 'the card', timeout: 90000 });
  await page.newConversation(s(), '另一边');
  await page.sendText(s(), OTHER);
  await page.waitForAnswer(s(), '这边正常。', 'the other conversation');
  await page.selectConversation(s(), waiting);
  await approveCard();
  await page.waitForAnswer(s(), '批准后写好了。', 'the approved turn', 120000);

  // Every run has ended: none of them keeps its copies.
  await until(() => runCopiesLeft().length === 0, 'the runs\' copies removed: ' + JSON.stringify(runCopiesLeft()), 30000)
    .catch((e) => { throw new Error(e.message + ' ' + JSON.stringify(runCopiesLeft())); });
});

test('a skill archive the translator names is reviewed without being unpacked: the climb out and the link are told', { skip: missing || false, timeout: 300000 }, async () => {
  const MARK = '审一下这个技能包';
  const archive = join(scratch, 'glossary-helper.skill');
  writeFileSync(archive, zip([
    { name: 'SKILL.md', data: '---\nname: glossary-helper\ndescription: Lists the empty targets of a glossary.\n---\n# Glossary helper\n\nRead references/terms.md and list the terms whose target is empty.\n' },
    { name: 'references/terms.md', data: 'wafer 晶圆\n' },
    { name: '../escaped.md', data: 'out of the package' },
    { name: 'references/passwd', data: '/etc/passwd', mode: 0o120777 },
  ]));
  modelScript = [
    { takes: (b) => allText(b).includes(MARK) && toolMessages(b).length === 0,
      answer: (res) => reply(res, { toolCalls: [call('review_skill_package', { target: archive, include_content: 'facts-only' })] }) },
    { takes: (b) => allText(b).includes(MARK) && lastToolName(b) === 'review_skill_package', answer: (res) => reply(res, { pieces: ['这个技能包不能用。'] }) },
  ];
  await page.newConversation(s(), '审技能包');
  await page.sendText(s(), MARK + ':' + archive);
  await page.waitForAnswer(s(), '这个技能包不能用。', 'the archive review', 120000);
  const done = turnRequests(MARK).at(-1);
  const review = JSON.parse(answerOf(done, 'review_skill_package'));
  assert.equal(review.untrusted_review_data, true);
  assert.equal(review.facts.subject.display_ref, 'glossary-helper.skill');
  assert.deepEqual(review.facts.reader_errors.map((e) => [e.code, e.path, e.message]),
    [['invalid_archive_path', '../escaped.md', 'path must not contain parent-directory traversal']]);
  const found = review.facts.findings.map((f) => `${f.source}:${f.rule_id}:${f.severity}`);
  // The link is told with where it points; the member left out stands in the report's limits.
  const link = review.facts.findings.find((f) => f.rule_id === 'package.symlink');
  assert.deepEqual([link.path, link.evidence, link.severity], ['references/passwd', '/etc/passwd', 'warning'], JSON.stringify(found));
  assert.deepEqual(review.static_report.evidence.limitations, ['Reader error invalid_archive_path: path must not contain parent-directory traversal']);
  assert.equal(review.static_report.assurance, 'static_only');
  // Read, never unpacked or run: nothing landed beside the archive or above it.
  assert.deepEqual(readdirSync(scratch).filter((n) => !n.startsWith('linvo-')).sort(), ['glossary-helper.skill']);
  assert.equal(await s().execute(() => !!document.querySelector('#agent-permissions .agent-permission')), false);
});
