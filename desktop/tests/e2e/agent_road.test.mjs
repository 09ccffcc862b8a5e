// The companion agent's whole road through the real programs, as a translator walks it: a real
// file corrected and saved on the work page, the agent asked to learn a rule from the correction,
// its draft reviewed and committed into the rule library the document already uses (edited on
// the libraries page meanwhile), and the next check of the document finding what the new rule
// says. Only the maker's cloud and the model are faked, on 127.0.0.1.
// Needs: LINVO_APP and LINVO_REALWORLD_DIR (the test skips without them).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, copyFileSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Keys } from './webdriver.mjs';
import { fakeCloud, signIn } from './fake_cloud.mjs';
import { realSidecarEnv, removeHome } from './home.mjs';
import { textOf, allText, toolMessages, lastToolName, unwrap, answerOf, field } from './chat_request.mjs';
import { ruleDraftScript } from './rule_road.mjs';
import { openDocument, editSegment, clickInMenu, clickByText, startWindow, stopWindow, snapshot, until, clearShown } from './steps.mjs';
import { modelReplies, scriptedModel } from './model_stream.mjs';
import { decideCard, waitCardDecided } from './agent_page.mjs';

const app = process.env.LINVO_APP;
const real = process.env.LINVO_REALWORLD_DIR && join(process.env.LINVO_REALWORLD_DIR, 'Configuring_Spelling_Checker.doc.sdlxliff');
const skip = !app ? 'LINVO_APP is not set' : !(real && existsSync(real)) ? 'the real files are not there' : false;

let driver;
let s;
let home;
let cloud;
let dataDir;
let programEnv;
const logs = [];

// ---- the model: each request is answered by the first step of the script that takes it ----

const replies = modelReplies('road');
const streamReply = replies.stream;
let callSeq = 0;
const call = (name, args) => ({ id: 'call_road_' + (++callSeq), name, args });

const modelRequests = [];
let modelScript = [];
const answerModel = scriptedModel(replies, { title: () => '修改学习', script: () => modelScript, requests: modelRequests });

async function startProgram() {
  ({ driver, s } = await startWindow(app, programEnv));
}
async function stopProgram() {
  await stopWindow({ driver, s }, logs);
  s = null;
  driver = null;
}

const shot = (name) => snapshot(s, 'agent-road-' + name);
const clickText = (selector, text) => clickByText(s, selector, text);

before(async () => {
  if (skip) return;
  cloud = await fakeCloud(answerModel);
  home = mkdtempSync(join(tmpdir(), 'linvo-agent-road-'));
  for (const d of ['data', 'config', 'cache', 'state', 'docs']) mkdirSync(join(home, d));
  dataDir = join(home, 'data', 'com.linvo.translation');
  // The sidecar is the one the build laid beside the program: no override.
  programEnv = realSidecarEnv(home, cloud.url);
  await startProgram();
});

after(async () => {
  await stopProgram();
  const out = process.env.LINVO_E2E_OUT || join(tmpdir(), 'linvo-e2e-artifacts');
  mkdirSync(out, { recursive: true });
  writeFileSync(join(out, 'agent-road-program.log'), logs.join('\n=== restart ===\n'));
  writeFileSync(join(out, 'agent-road-model-requests.json'), JSON.stringify(modelRequests, null, 1));
  if (cloud) cloud.server.close();
  // The sidecar may still be writing into the home as it ends after the window.
  if (!process.env.LINVO_E2E_KEEP) removeHome(home);
});

// The segment the translator corrects, the wording refused, the wording wanted, and a segment
// that still holds the refused wording.
const CORRECTED = '3';
const STILL = '4';
const REFUSED = 'cliquez';
const WANTED = 'sélectionnez';
// How the corrected segment reads in the file.
const CORRECTED_TEXT = WANTED + ' <g id="pt5">';
const LIB = '客户规则';
let libId;
let doc;

// The check of the open document: its closing line and, for each forbidden-term finding of
// `term`, the segment it is on.
async function check(term) {
  await s.click('#tabs button[data-page="work"]');
  await s.execute(() => { document.getElementById('report-msg').hidden = true; });
  await s.click('#check');
  await s.waitFor(() => { const m = document.getElementById('report-msg'); return !m.hidden && /通过/.test(m.textContent); }, { what: 'the check' });
  return s.execute((w) => ({
    totals: document.getElementById('report-msg').textContent,
    forbidden: [...document.querySelectorAll('#report .item')].filter((i) => /禁用词$/.test(i.firstChild.textContent)
      && [...i.querySelectorAll('.kv')].some((kv) => kv.textContent.replace(/^禁用词[:：]/, '') === w)).map((i) => i.dataset.mid),
  }), term);
}

async function openLibraries() {
  await s.click('#tabs button[data-page="libs"]');
  await s.waitFor(() => document.getElementById('page-libs').dataset.drawn === 'true', { what: 'the libraries' });
}

test('the agent is switched on and, after a restart and a sign-in, ready', { skip, timeout: 180000 }, async () => {
  await s.click('#tabs button[data-page="agent"]');
  await s.waitFor(() => document.getElementById('agent-enabled'), { what: 'the agent switch' });
  await s.click('#agent-enabled');
  await s.waitFor(() => { const m = document.getElementById('agent-switch-msg'); return m && !m.hidden && m.textContent; }, { what: 'the switch notice' });
  await stopProgram();
  await startProgram();
  await signIn(s);
  await s.click('#tabs button[data-page="agent"]');
  await s.waitFor(() => /运行时:就绪/.test(document.getElementById('agent-status').textContent), { what: 'the runtime ready', timeout: 90000 });
});

test('the translator corrects a segment of a real file and saves; the client\'s rule library is chosen for the document', { skip, timeout: 120000 }, async () => {
  doc = join(home, 'docs', 'spelling.sdlxliff');
  // The shared real files are read-only; the translator's copy is hers to write.
  copyFileSync(real, doc);
  chmodSync(doc, 0o644);
  await openLibraries();
  await s.execute((name) => {
    const c = [...document.querySelectorAll('#page-libs .card')].find((x) => x.querySelector('h2').textContent === '规则库');
    c.querySelector('.create-name').value = name;
    c.querySelector('.create-button').click();
  }, LIB);
  await s.waitFor(() => document.querySelector('.lib-editor .rulelib-head'), { what: 'the rule library editor' });
  libId = await s.waitFor(() => { const r = document.querySelector('#page-libs tr[data-rulelib]'); return r && r.dataset.rulelib; }, { what: 'the library listed' });
  await s.execute((id) => { const b = document.querySelector(`#page-libs tr[data-rulelib="${id}"] input[type="checkbox"]`); b.checked = true; b.dispatchEvent(new Event('change')); }, libId);
  await until(async () => JSON.stringify((await s.invoke('load_settings')).value).includes(libId), 'the library chosen');

  await openDocument(s, doc);
  // The check before: nothing says the refused wording is refused.
  assert.deepEqual((await check(REFUSED)).forbidden, []);
  await editSegment(s, CORRECTED);
  const before = await s.execute(() => document.getElementById('editor-tgt').textContent);
  assert.ok(before.includes(REFUSED), before);
  await s.execute((from, to) => {
    const box = document.getElementById('editor-tgt');
    for (const n of box.childNodes) if (n.nodeType === Node.TEXT_NODE) n.textContent = n.textContent.replace(from + ' sur', to);
    box.dispatchEvent(new Event('input', { bubbles: true }));
  }, REFUSED, WANTED);
  await s.press(Keys.enter, { ctrl: true });
  await s.waitFor((mid, w) => { const m = window.linvoWorkbench.model; return m.plainTarget(m.segments[m.index.get(mid)]).includes(w); },
    { what: 'the corrected target' }, CORRECTED, WANTED);
  await clearShown(s, 'work-msg');
  await s.click('#save');
  await s.waitFor(() => { const m = document.getElementById('work-msg'); return !m.hidden && m.textContent === '已保存。'; }, { what: 'the save' })
    .catch(async (e) => { await shot('save-failed'); throw new Error(e.message + ' / ' + await s.execute(() => document.getElementById('work-msg').textContent)); });
  assert.ok(readFileSync(doc, 'utf8').includes(CORRECTED_TEXT));
});

// The agent reads the saved file, words the correction as a rule source, quotes the refused
// wording from it as a forbidden-term candidate and proposes the document's rule library.
function learnScript(marker) {
  const LINE = `译者把「${REFUSED}」改为「${WANTED}」。`;
  // The model words the correction only from what it read of the corrected segment.
  return ruleDraftScript({ reply: streamReply, call, marker, fileName: 'spelling.sdlxliff', term: REFUSED, libId,
    lineOf: (read) => (read.includes(CORRECTED_TEXT) ? LINE : '(没有读到改过的句段)'),
    sourceLabel: 'spelling.sdlxliff', sourceRole: 'client_feedback', intakeFile: 'corrections.ready.jsonl',
    said: '已根据你的修改整理出规则草稿,请审核。', steps: { read: '读取译者改过的文件', write: '整理修改' } });
}

// The buttons of the open draft that do not lie within the drafts column: the walk saw an
// item's 接受 and 拒绝 pushed out of sight, past its edge, in a window of 1280 pixels.
const buttonsOutside = () => s.execute(() => {
  const column = document.querySelector('.agent-right').getBoundingClientRect();
  return [...document.querySelectorAll('#agent-draft button')].map((b) => [b.textContent, b.getBoundingClientRect()])
    .filter(([, r]) => r.width && (r.left < column.left - 0.5 || r.right > column.right + 0.5))
    .map(([text, r]) => `${text} ${Math.round(r.left)}-${Math.round(r.right)} / ${Math.round(column.left)}-${Math.round(column.right)}`);
});

const planMessage = () => s.waitFor(() => { const m = document.querySelector('#agent-draft .agent-plan .msg'); return m && m.textContent; }, { what: 'the commit\'s word' });

test('the agent learns a rule from the correction; a library edited meanwhile stops the commit in words, and the next plan commits without losing the edit', { skip, timeout: 300000 }, async () => {
  const MARK = '从我刚才的修改里学一条规则';
  modelScript = learnScript(MARK);
  await s.click('#tabs button[data-page="agent"]');
  await s.execute((t) => { document.getElementById('agent-new-title').value = t; }, '学修改');
  await s.click('#agent-new');
  await s.waitFor(() => document.getElementById('agent-title').textContent === '学修改', { what: 'the conversation' });
  await s.click('#agent-full-access');
  await s.waitFor(() => document.getElementById('agent-full-access').checked, { what: 'full access on' });
  await s.invoke('plugin:automation|answer_dialog', { path: doc });
  await s.click('#agent-attach');
  await s.waitFor(() => document.querySelector('#agent-attachments .agent-attachment'), { what: 'the attached file card' });
  await s.execute((t) => { document.getElementById('agent-text').value = t; }, MARK);
  await s.click('#agent-send');
  for (let i = 0; i < 2; i++) {
    await s.waitFor(() => document.querySelector('#agent-permissions .agent-permission .agent-decide'), { what: 'permission card ' + i, timeout: 90000 });
    await shot('permission-' + i);
    await waitCardDecided(s, await decideCard(s, '全部批准'), 'card ' + i + ' decided');
  }
  await s.waitFor(() => document.getElementById('agent-busy').textContent === '' && document.getElementById('agent-log').textContent.includes('请审核'),
    { what: 'the learning turn', timeout: 120000 });
  const last = modelRequests.filter((r) => allText(r).includes(MARK) && lastToolName(r) === 'linvo-cat_draft_propose_patch').pop();
  assert.ok(last, 'the model saw the proposal answered');
  for (const m of toolMessages(last)) assert.doesNotMatch(unwrap(textOf(m)), /^Error|"ok":\s*false/, textOf(m));
  await shot('learned');

  // The draft the turn made is listed without a refresh.
  await s.waitFor(() => {
    const r = [...document.querySelectorAll('#agent-drafts tr')].find((x) => /规则/.test(x.textContent));
    return r && [...r.querySelectorAll('button')].some((b) => b.textContent === '审核');
  }, { what: 'the rule draft listed' });
  await s.execute(() => {
    const r = [...document.querySelectorAll('#agent-drafts tr')].find((x) => /规则/.test(x.textContent));
    [...r.querySelectorAll('button')].find((b) => b.textContent === '审核').click();
  });
  await s.waitFor(() => document.querySelectorAll('#agent-draft .agent-items tr').length > 1, { what: 'the draft items' });
  await s.waitFor(() => document.querySelector('#agent-draft .agent-proposal'), { what: 'the proposal' });
  assert.deepEqual(await buttonsOutside(), []);
  // The proposal says what it would change, and where.
  await s.waitFor((want) => document.querySelector('#agent-draft .agent-proposal-ops')?.textContent === want,
    { what: 'the proposal in words' }, `规则条目写入 「${LIB}」`);
  assert.ok(await clickText('#agent-draft .agent-proposal button', '采纳'));
  await s.waitFor(() => !document.querySelector('#agent-draft .agent-proposal'), { what: 'the proposal applied' });
  assert.ok(await clickText('#agent-draft .agent-items button', '接受'));
  await s.waitFor(() => document.querySelectorAll('#agent-draft .agent-items td.decision.accepted').length === 1, { what: 'the item accepted' });
  assert.ok(await clickText('#agent-draft .agent-draft-bar button', '准备提交'));
  await s.waitFor(() => document.querySelector('#agent-draft .agent-plan'), { what: 'the commit plan' });
  assert.ok(await clickText('#agent-draft .agent-plan button', '申请审批'));
  await s.waitFor(() => document.querySelector('#agent-draft .agent-plan .agent-approve'), { what: 'the approval' });
  await shot('approval');
  // The plan and the approval name the library as she named it.
  const plan = await s.execute(() => document.querySelector('#agent-draft .agent-plan').textContent);
  assert.match(plan, new RegExp(`提交计划:库 「${LIB}」.*审批:1 项写入 「${LIB}」`), plan);
  assert.ok(!plan.includes(libId), plan);

  // Meanwhile the translator adds a term of her own to the library on the libraries page.
  await openLibraries();
  await s.execute((id) => [...document.querySelectorAll(`#page-libs tr[data-rulelib="${id}"] button`)].find((b) => b.textContent === '编辑').click(), libId);
  await s.waitFor(() => document.querySelector('.lib-editor .rulelib-head'), { what: 'the rule library editor' });
  await s.execute(() => [...document.querySelectorAll('.lib-editor button')].find((b) => b.textContent === '添加一条').click());
  await s.execute(() => {
    const term = [...document.querySelectorAll('.lib-editor input[data-field="term"]')].at(-1);
    term.value = 'onglet';
    term.dispatchEvent(new Event('change'));
    [...document.querySelectorAll('.lib-editor button')].find((b) => b.textContent === '保存规则库').click();
  });
  await s.waitFor(() => { const m = document.querySelector('.lib-editor > .msg'); return !m.hidden && /已保存/.test(m.textContent); }, { what: 'the library saved' });
  const libPath = join(dataDir, 'rulelibs', libId + '.json');
  const edited = JSON.parse(readFileSync(libPath, 'utf8'));
  // She checks the document with it before she goes back to the agent: the check reads the
  // library as it is now.
  assert.deepEqual((await check('onglet')).forbidden, [STILL]);

  await s.click('#tabs button[data-page="agent"]');
  await s.waitFor(() => document.querySelector('#agent-draft .agent-plan .agent-approve'), { what: 'the approval still there' })
    .catch(async (e) => { await shot('back-on-agent'); throw e; });
  await s.click('#agent-draft .agent-plan .agent-approve');
  const refused = await s.waitFor(() => { const m = document.querySelector('#agent-draft .agent-plan .msg.error'); return m && m.textContent; }, { what: 'the refused commit' });
  await shot('conflict');
  const kept = JSON.parse(readFileSync(libPath, 'utf8'));
  assert.deepEqual(kept, edited, 'the refused commit wrote nothing');
  assert.match(refused, /^目标库在审批期间已被修改.*没有写入任何内容/, refused);

  // A new plan over the library as it is now commits.
  assert.ok(await clickText('#agent-draft .agent-draft-bar button', '准备提交'));
  await s.waitFor(() => [...document.querySelectorAll('#agent-draft .agent-plan button')].some((b) => b.textContent === '申请审批'), { what: 'the new plan' });
  assert.ok(await clickText('#agent-draft .agent-plan button', '申请审批'));
  await s.waitFor(() => document.querySelector('#agent-draft .agent-plan .agent-approve'), { what: 'the new approval' });
  await s.click('#agent-draft .agent-plan .agent-approve');
  const done = await s.waitFor(() => { const m = document.querySelector('#agent-draft .agent-plan .msg.ok'); return m && m.textContent; }, { what: 'the commit' });
  assert.match(done, /^已提交,操作 /, done);
  await shot('committed');
  const lib = JSON.parse(readFileSync(libPath, 'utf8'));
  assert.deepEqual(lib.forbidden.map((f) => f.term).sort(), [REFUSED, 'onglet'].sort(), JSON.stringify(lib));
  assert.equal(lib.revision, edited.revision + 1, JSON.stringify(lib));
  const op = done.replace(/^已提交,操作 /, '').trim();
  const entry = (lib.assetOperations || []).find((e) => JSON.stringify(e).includes(op));
  assert.ok(entry, JSON.stringify(lib.assetOperations));
  // The commit kept everything else the library holds as she left it.
  const rest = (l) => ({ ...l, forbidden: undefined, revision: undefined, assetOperations: undefined });
  assert.deepEqual(rest(lib), rest(edited));
  const receipt = await s.waitFor(() => { const r = document.querySelector('#agent-draft .agent-receipts table tr:nth-child(2)'); return r && r.textContent; }, { what: 'the receipt' });
  assert.ok(receipt.includes(`「${LIB}」`), receipt);

  // The libraries page shows the library as the commit left it: its row and its editor.
  await openLibraries();
  const row = await s.execute((id) => [...document.querySelector(`#page-libs tr[data-rulelib="${id}"]`).children].map((td) => td.textContent), libId);
  assert.deepEqual(row.slice(1, 5), [LIB, '', '2', String(lib.revision)], JSON.stringify(row));
  await s.execute((id) => [...document.querySelectorAll(`#page-libs tr[data-rulelib="${id}"] button`)].find((b) => b.textContent === '编辑').click(), libId);
  const shown = await s.waitFor(() => { const h = document.querySelector('.lib-editor .rulelib-head'); return h && {
    head: h.textContent, terms: [...document.querySelectorAll('.lib-editor input[data-field="term"]')].map((x) => x.value) }; }, { what: 'the rule library editor' });
  assert.deepEqual(shown, { head: `${LIB} · 修订 ${lib.revision}`, terms: ['onglet', REFUSED] });
});

test('back on the work page, the next check with the chosen library finds the refused wording where it is still used', { skip, timeout: 120000 }, async () => {
  const seen = await check(REFUSED);
  await shot('checked');
  assert.deepEqual(seen.forbidden, [STILL], JSON.stringify(seen));
});

// The agent words the correction as a term pair for the termbase the document uses.
function termScript(marker, tbId) {
  const mine = (b) => allText(b).includes(marker);
  const token = (b) => { const m = /intake_token:\s*([A-Za-z0-9_-]+)/.exec(allText(b)); return m && m[1]; };
  const asked = (b) => b.messages.filter((m) => m.role === 'user' && textOf(m).includes(marker)).length;
  // This turn's calls only: the earlier turn's come along in every request.
  const turnCalls = (b) => {
    let i = b.messages.length - 1;
    while (i >= 0 && !(b.messages[i].role === 'user' && textOf(b.messages[i]).includes(marker) && !textOf(b.messages[i]).startsWith('<linvo_execution_authority>'))) i--;
    return b.messages.slice(i + 1).flatMap((m) => m.tool_calls || []).map((c) => c.function.name);
  };
  const row = JSON.stringify({ term_src: TERM_SRC, term_tgt: WANTED, origins: ['imported'] });
  return [
    { takes: (b) => mine(b) && asked(b) && turnCalls(b).length === 0,
      answer: (res, b) => {
        const dir = `/mnt/user-data/outputs/linvo-intake/${token(b)}`;
        return streamReply(res, { toolCalls: [call('bash', { description: '写术语候选',
          command: `mkdir -p ${dir} && printf '%s\\n' '${row}' > ${dir}/terms.tmp && mv ${dir}/terms.tmp ${dir}/terms.ready.jsonl` })] });
      } },
    { takes: (b) => mine(b) && turnCalls(b).length === 1,
      answer: (res, b) => streamReply(res, { toolCalls: [call('linvo-cat_dataset_ingest', { kind: 'term_candidates',
        intake_path: `${token(b)}/terms.ready.jsonl`, source_label: 'spelling.sdlxliff' })] }) },
    { takes: (b) => mine(b) && turnCalls(b).length === 2,
      answer: (res, b) => streamReply(res, { toolCalls: [call('linvo-cat_draft_create', { kind: 'terms', source_artifact_id: field(answerOf(b, 'linvo-cat_dataset_ingest'), 'artifactId') })] }) },
    { takes: (b) => mine(b) && turnCalls(b).length === 3,
      answer: (res, b) => {
        const made = answerOf(b, 'linvo-cat_draft_create');
        const revision = Number((/"revision"\s*:\s*(\d+)/.exec(made) || [])[1] || 1);
        return streamReply(res, { toolCalls: [call('linvo-cat_draft_propose_patch', { draft_id: field(made, 'draftId'), expected_revision: revision,
          patch: { ops: [{ op: 'assign_library', library_id: tbId }] } })] });
      } },
    { takes: (b) => mine(b) && turnCalls(b).length === 4, answer: (res) => streamReply(res, { pieces: ['术语草稿已生成,请审核。'] }) },
  ];
}

const TERM_SRC = 'click';

test('the agent records the correction as a term of the document\'s termbase, and the next translation prompt carries it', { skip, timeout: 300000 }, async () => {
  await openLibraries();
  await s.execute(() => {
    const c = [...document.querySelectorAll('#page-libs .card')].find((x) => x.querySelector('h2').textContent === '术语库');
    c.querySelector('.create-name').value = '客户术语';
    c.querySelector('.create-button').click();
  });
  const tbId = await s.waitFor(() => { const r = document.querySelector('#page-libs tr[data-lib]'); return r && r.dataset.lib; }, { what: 'the termbase listed' });
  await until(async () => JSON.stringify((await s.invoke('load_settings')).value).includes(tbId), 'the termbase chosen');
  // The prompt before: no term of the client's yet.
  const preview = async () => {
    await s.click('#tabs button[data-page="work"]');
    await s.execute((mid) => window.linvoWorkbench.grid.selectIndex(window.linvoWorkbench.model.index.get(mid)), STILL);
    await clickInMenu(s, '#preview');
    const text = await s.waitFor(() => !document.getElementById('prompt-preview').hidden && document.getElementById('preview-text').textContent, { what: 'the prompt preview' });
    await s.click('#preview-close');
    return text;
  };
  const termLine = `${TERM_SRC}→${WANTED}`;
  const before = await preview();
  assert.match(before, /^\s*- /m, 'the preview shows its prompt');
  assert.ok(!before.includes(termLine), 'no term before');

  const MARK = '把这条修改记进术语库';
  modelScript = termScript(MARK, tbId);
  await s.click('#tabs button[data-page="agent"]');
  await s.execute((t) => { document.getElementById('agent-text').value = t; }, MARK);
  await s.click('#agent-send');
  await s.waitFor(() => document.querySelector('#agent-permissions .agent-permission .agent-decide'), { what: 'the permission card', timeout: 90000 });
  await s.execute(() => {
    const c = document.querySelector('#agent-permissions .agent-permission');
    [...c.querySelectorAll('button')].find((b) => b.textContent === '全部批准').click();
  });
  await s.execute(() => document.querySelector('#agent-permissions .agent-decide').click());
  await s.waitFor(() => document.getElementById('agent-busy').textContent === '' && document.getElementById('agent-log').textContent.includes('术语草稿已生成'),
    { what: 'the term turn', timeout: 120000 });
  const last = modelRequests.filter((r) => allText(r).includes(MARK) && lastToolName(r) === 'linvo-cat_draft_propose_patch').pop();
  assert.ok(last, 'the model saw the proposal answered');
  for (const m of toolMessages(last).slice(-4)) assert.doesNotMatch(unwrap(textOf(m)), /^Error|"ok":\s*false/, textOf(m));

  await s.click('#agent-drafts-refresh');
  await s.waitFor(() => {
    const r = [...document.querySelectorAll('#agent-drafts tr')].find((x) => /术语/.test(x.textContent));
    return r && [...r.querySelectorAll('button')].some((b) => b.textContent === '审核');
  }, { what: 'the term draft listed' });
  await s.execute(() => {
    const r = [...document.querySelectorAll('#agent-drafts tr')].find((x) => /术语/.test(x.textContent));
    [...r.querySelectorAll('button')].find((b) => b.textContent === '审核').click();
  });
  await s.waitFor(() => document.querySelector('#agent-draft .agent-proposal'), { what: 'the proposal' });
  await s.waitFor(() => document.querySelectorAll('#agent-draft .agent-items tr').length > 1, { what: 'the term item' });
  assert.deepEqual(await buttonsOutside(), []);
  await s.waitFor(() => document.querySelector('#agent-draft .agent-proposal-ops')?.textContent === '全部条目写入 「客户术语」',
    { what: 'the term proposal in words' });
  assert.ok(await clickText('#agent-draft .agent-proposal button', '采纳'));
  await s.waitFor(() => !document.querySelector('#agent-draft .agent-proposal'), { what: 'the proposal applied' });
  assert.ok(await clickText('#agent-draft .agent-items button', '接受'));
  await s.waitFor(() => document.querySelectorAll('#agent-draft .agent-items td.decision.accepted').length === 1, { what: 'the item accepted' });
  assert.ok(await clickText('#agent-draft .agent-draft-bar button', '准备提交'));
  await s.waitFor(() => [...document.querySelectorAll('#agent-draft .agent-plan button')].some((b) => b.textContent === '申请审批'), { what: 'the plan' });
  assert.ok(await clickText('#agent-draft .agent-plan button', '申请审批'));
  await s.waitFor(() => document.querySelector('#agent-draft .agent-plan .agent-approve'), { what: 'the approval' });
  await s.click('#agent-draft .agent-plan .agent-approve');
  const done = await s.waitFor(() => { const m = document.querySelector('#agent-draft .agent-plan .msg'); return m && m.textContent; }, { what: 'the commit' });
  await shot('term-committed');
  assert.match(done, /^已提交,操作 /, done);
  const tb = JSON.parse(readFileSync(join(dataDir, 'assets', 'termbases', tbId + '.json'), 'utf8'));
  assert.deepEqual(tb.terms.map((x) => [x.source, x.target]), [[TERM_SRC, WANTED]], JSON.stringify(tb));
  assert.ok((tb.assetOperations || []).some((e) => JSON.stringify(e).includes(done.replace(/^已提交,操作 /, '').trim())), JSON.stringify(tb.assetOperations));

  const text = await preview();
  await shot('term-in-prompt');
  // Under the prompt's term heading, as the translation job sends it.
  assert.match(text, /术语.必须遵守[^\n]*源→目标/, text);
  assert.ok(text.includes(termLine), text);
});
