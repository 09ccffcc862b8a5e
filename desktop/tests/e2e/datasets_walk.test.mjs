// The files a translator hands to the companion agent and the datasets the agent makes of them,
// through the real programs (`app`, its connector worker, its MCP endpoint and the
// `kestrum-sidecar` beside it); only the maker's cloud and its model are faked on 127.0.0.1.
// Files of every kind the page takes are copied for the agent byte for byte, the same file twice
// under a second name, a file of another kind refused in words; the agent's intake files that
// cannot be read (empty, not UTF-8, too large, too many rows, broken lines) are refused in words
// with nothing stored; a dataset ingested again after a change replaces the old one and retires
// its draft, two identical ingests at once giving one artifact; and a sealed copy changed or
// removed underneath stops the next turn that names it, in words.
// Needs: LINVO_APP, python3 with its sqlite3 module (the tests skip without); the real-world
// files of LINVO_REALWORLD_DIR join the first test when present.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync, appendFileSync, rmSync } from 'node:fs';
import { join, basename } from 'node:path';
import { textOf, allText, toolMessages, answerOf, field, unwrap } from './chat_request.mjs';
import { INTAKE_ROOT } from './rule_road.mjs';
import { snapshot } from './steps.mjs';
import * as page from './agent_page.mjs';
import { queryOnce, holderMissing } from './second_writer.mjs';
import { filesNamed } from './home.mjs';
import { xlsx } from './xlsx.mjs';

const app = process.env.LINVO_APP;
const realworld = process.env.LINVO_REALWORLD_DIR;
const missing = !app ? 'LINVO_APP is not set' : holderMissing();

let modelScript = [];
const walk = page.scriptedWalk('datasets', '数据集', () => modelScript, 'call_d');
const { reply, call } = walk;
const w = page.walkWindow(app, 'datasets-walk', 'linvo-datasets-', walk, missing);
const s = w.s;

// ---- the model's turns ----

// The request's messages after the translator's message that holds `marker`, or null. The first
// such message: a turn resumed after a permission card carries the message again.
function afterMarker(b, marker) {
  const i = b.messages.findIndex((m) => m.role === 'user' && textOf(m).includes(marker));
  return i < 0 ? null : b.messages.slice(i + 1);
}

// One turn of the model on the message holding `marker`: its requests get the tool calls of
// `steps` in turn (each made from the request it answers, one call or a list of calls made at
// once), then the closing answer `said`.
function turn(marker, steps, said) {
  return [{
    takes: (b) => afterMarker(b, marker) !== null,
    answer: (res, b) => {
      const done = afterMarker(b, marker).filter((m) => m.role === 'assistant' && (m.tool_calls || []).length).length;
      if (done < steps.length) return reply(res, { toolCalls: [].concat(steps[done](b)) });
      return reply(res, { pieces: [said] });
    },
  }];
}

// The turn's intake token: the last one the program injected (the earlier ones are spent).
const tokenOf = (b) => [...allText(b).matchAll(/intake_token:\s*([A-Za-z0-9_-]+)/g)].at(-1)[1];
const intakeDir = (b) => `${INTAKE_ROOT}/${tokenOf(b)}`;
// The path the program gave the agent for the attached file of handle `h`.
const uploadOf = (b, h) => { const m = new RegExp(`file_handle: ${h}\\s*\\n\\s*Path: (\\S+)`).exec(allText(b)); return m && m[1]; };
const ingest = (b, kind, file, label, extra = {}) => call('linvo-cat_dataset_ingest', { kind, intake_path: `${tokenOf(b)}/${file}`, source_label: label, ...extra });
// Every answer the tool `name` gave in the turn on `marker`, in order, as the model reads it.
const answersOf = (b, marker, name) => {
  const turnMessages = afterMarker(b, marker);
  const ids = new Set(turnMessages.flatMap((m) => m.tool_calls || []).filter((c) => c.function.name === name).map((c) => c.id));
  return toolMessages({ messages: turnMessages }).filter((m) => ids.has(m.tool_call_id)).map((m) => unwrap(textOf(m)));
};
// The error text of a refused tool call's answer: its code and message as the program wrote them.
const errorText = (said) => {
  const m = /"error":\{"code":"([^"]*)","message":"((?:[^"\\]|\\.)*)"/.exec(said);
  if (!m) return said;
  const message = JSON.parse(`"${m[2]}"`);
  return message.startsWith(m[1]) ? message : `${m[1]}: ${message}`;
};
// A shell line that writes `rows` (objects, one JSON line each) as the intake file `name`: under
// a temporary name first, renamed when complete, as the agent is told to.
const putRows = (b, name, rows) => {
  const dir = intakeDir(b);
  const quoted = rows.map((r) => "'" + JSON.stringify(r).replace(/'/g, "'\\''") + "'").join(' ');
  return `mkdir -p ${dir} && printf '%s\\n' ${quoted} > ${dir}/${name}.tmp && mv ${dir}/${name}.tmp ${dir}/${name}`;
};

// The requests of the model's last turn on `marker`, the last one first.
const lastRequest = (marker) => walk.requests.filter((b) => (b.tools || []).length && afterMarker(b, marker)).at(-1);

// ---- the page and the program's files ----

const agentRows = (sql) => queryOnce(join(w.place.dataDir, 'agent.sqlite'), sql);

// The agent's uploads folder of the conversation on this machine (where the program copies the
// attached files), found by the copy named `name`.
// A pattern for a file named exactly `name`.
const exactly = (name) => new RegExp('^' + name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$');
const uploadsHolding = (name) => filesNamed(join(w.place.home, 'state'), exactly(name))
  .filter((p) => p.includes('/uploads/'));

const attach = (path) => page.attachFile(s(), path);

// A turn the model answers with `said` at once; answers its last request.
async function answeredTurn(mark, said, what) {
  modelScript = turn(mark, [], said);
  await page.sendText(s(), mark);
  await page.waitForAnswer(s(), said, what);
  return lastRequest(mark);
}

async function fullAccessConversation(title) {
  const id = await page.newConversation(s(), title);
  await s().click('#agent-full-access');
  await s().waitFor(() => document.getElementById('agent-full-access').checked, { what: 'full access on' });
  return id;
}

// ---- the files of each kind ----

test('files of every kind the page takes reach the agent byte for byte, the same file twice under a second name, another kind refused in words', { skip: missing || false, timeout: 300000 }, async () => {
  const docs = join(w.place.home, 'docs');
  mkdirSync(docs, { recursive: true });
  const files = {
    'glossary.csv': Buffer.from('\uFEFFsource,target\r\nsubstrate,衬底\r\n"gate, top",顶栅\r\n'),
    'glossary.tsv': Buffer.from('source\ttarget\nwafer\t晶圆\n'),
    'notes.txt': Buffer.from('客户反馈:「衬底」不要译成「基底」。\n'),
    'terms.xlsx': xlsx([['source', 'target'], ['etch', '刻蚀'], ['', '空原文'], ['drain', '']]),
    // A text file of another code page, as an old tool writes it: the agent gets its bytes.
    'gbk-notes.txt': Buffer.from([0xbf, 0xcd, 0xbb, 0xa7, 0x0a]),
    'empty.txt': Buffer.alloc(0),
  };
  for (const name of ['XuanZang.tmx', 'ChangeTracking_Trados_1.sdlxliff']) {
    if (realworld && existsSync(join(realworld, name))) files[name] = readFileSync(join(realworld, name));
  }
  for (const [name, bytes] of Object.entries(files)) writeFileSync(join(docs, name), bytes);

  await fullAccessConversation('各类文件');
  const stagedBefore = (await agentRows('SELECT COUNT(*) FROM staged_file'))[0][0];
  // A file of a kind the agent cannot read is refused before anything is copied.
  writeFileSync(join(docs, 'report.pdf'), '%PDF-1.4\n');
  const refused = await attach(join(docs, 'report.pdf'));
  assert.match(refused.refused || '', /^只能附上表格、双语文件或文本文件\(xlsx、/, JSON.stringify(refused));
  assert.equal((await agentRows('SELECT COUNT(*) FROM staged_file'))[0][0], stagedBefore, 'nothing staged for the refused file');

  const handles = {};
  for (const name of Object.keys(files)) {
    const got = await attach(join(docs, name));
    assert.ok(got.handle, name + ': ' + JSON.stringify(got));
    handles[name] = got.handle;
  }
  const b = await answeredTurn('这些文件都读一下', '文件都收到了。', 'the turn with every file');
  await snapshot(s(), 'datasets-every-kind');

  // Each file is named to the agent with its own path, and the copy there is the file as sent.
  for (const [name, bytes] of Object.entries(files)) {
    assert.equal(uploadOf(b, handles[name]), `/mnt/user-data/uploads/${name}`, name);
    const [copy] = uploadsHolding(name);
    assert.ok(copy, 'the copy of ' + name);
    assert.deepEqual(readFileSync(copy), bytes, name);
  }

  // The same file once more in the next message: a second copy beside the first, named apart,
  // and the agent told the second name for the new handle.
  const again = await attach(join(docs, 'glossary.csv'));
  assert.ok(again.handle && again.handle !== handles['glossary.csv'], JSON.stringify(again));
  const b2 = await answeredTurn('再看一次这张表', '第二份也收到了。', 'the turn with the file again');
  assert.equal(uploadOf(b2, again.handle), '/mnt/user-data/uploads/glossary-1.csv');
  assert.deepEqual(readFileSync(uploadsHolding('glossary-1.csv')[0]), files['glossary.csv']);
  assert.deepEqual(readFileSync(uploadsHolding('glossary.csv')[0]), files['glossary.csv'], 'the first copy is left as it was');
});

// ---- intake files the ingest refuses ----

test('intake files that cannot be read are refused to the agent in words, and nothing of them is stored', { skip: missing || false, timeout: 300000 }, async () => {
  const conversation = await fullAccessConversation('读不了的数据');
  const MARK = '把这几份数据都入境试试';
  const SAID = '这几份都没能入境。';
  const unit = JSON.stringify({ src: 'substrate', tgt: '衬底' });
  // One shell step writes every file (one permission card), then one ingest each.
  const cases = [
    ['empty.ready.jsonl', 'bilingual_units', /^INGEST_EMPTY: 没有有效数据行$/],
    ['blank.ready.jsonl', 'bilingual_units', /^INGEST_EMPTY: 没有有效数据行$/],
    ['latin1.ready.jsonl', 'bilingual_units', /^INGEST_NOT_UTF8: 文件必须是合法 UTF-8$/],
    ['huge.ready.jsonl', 'bilingual_units', /^INGEST_LIMIT_EXCEEDED: 文件 33554433 字节超过上限 33554432$/],
    ['rows.ready.jsonl', 'bilingual_units', /^INGEST_LIMIT_EXCEEDED: 行数超过上限 50000$/],
    ['broken.ready.jsonl', 'bilingual_units', /^INGEST_ROW_INVALID: line 2 field -: /],
    // An artifact's kind in place of an ingest kind: refused by the endpoint before the ingest.
    ['units.ready.jsonl', 'units', /^PARAM_INVALID: 当前仅支持术语提取与规则蒸馏所需的数据类型$/],
    ['missing.ready.jsonl', 'bilingual_units', /^INGEST_FILE_LOST: /],
  ];
  const write = (b) => {
    const d = intakeDir(b);
    return call('bash', { description: '写入几份数据', command: [
      `mkdir -p ${d}`,
      `: > ${d}/empty.ready.jsonl`,
      `printf '\\n  \\n\\343\\200\\200\\n' > ${d}/blank.ready.jsonl`,
      `printf '{"src":"caf\\351","tgt":"x"}\\n' > ${d}/latin1.ready.jsonl`,
      `truncate -s 33554433 ${d}/huge.ready.jsonl`,
      `yes '${unit}' | head -n 50001 > ${d}/rows.ready.jsonl`,
      `printf '%s\\n' '${unit}' '{"src":"wafer",' > ${d}/broken.ready.jsonl`,
      `printf '%s\\n' '${unit}' > ${d}/units.ready.jsonl`,
    ].join(' && ') });
  };
  modelScript = turn(MARK, [write, ...cases.map(([file, kind]) => (b) => ingest(b, kind, file, file))], SAID);
  await page.sendText(s(), MARK);
  await page.decideCard(s(), '全部批准');
  await page.waitForAnswer(s(), SAID, 'the refused ingests', 240000);

  const said = answersOf(lastRequest(MARK), MARK, 'linvo-cat_dataset_ingest');
  assert.equal(said.length, cases.length, JSON.stringify(said));
  cases.forEach(([file, , want], i) => assert.match(errorText(said[i]), want, file + ': ' + said[i]));
  assert.deepEqual(await agentRows(`SELECT COUNT(*) FROM artifact WHERE conversation_id = '${conversation}'`), [[0]]);
  assert.deepEqual(await agentRows(`SELECT COUNT(*) FROM receipt_event WHERE conversation_id = '${conversation}' AND kind = 'ARTIFACT_INGESTED'`), [[0]]);
  // The agent's files are left as it wrote them.
  const token = tokenOf(lastRequest(MARK));
  const [dir] = filesNamed(join(w.place.home, 'state'), /^empty\.ready\.jsonl$/).map((p) => join(p, '..')).filter((p) => p.endsWith(token));
  assert.ok(dir, 'the intake folder on this machine');
  assert.deepEqual(readdirSync(dir).sort(), cases.map(([f]) => f).filter((f) => f !== 'missing.ready.jsonl').sort());
});

// ---- a dataset ingested again ----

test('a dataset ingested again after a change replaces the old one and retires its draft; two identical ingests at once give one artifact', { skip: missing || false, timeout: 300000 }, async () => {
  const conversation = await fullAccessConversation('再次入境');
  const v1 = [{ term_src: 'substrate', term_tgt: '基底', origins: ['imported'] }, { term_src: 'wafer', term_tgt: '晶圆', origins: ['imported'] }];
  const v2 = [{ term_src: 'substrate', term_tgt: '衬底', origins: ['imported'] }, { term_src: 'wafer', term_tgt: '晶圆', origins: ['imported'] }];
  const MARK1 = '先把术语表入境并建草稿';
  const SAID1 = '草稿已建好。';
  modelScript = turn(MARK1, [
    (b) => call('bash', { description: '写入术语', command: putRows(b, 'terms.ready.jsonl', v1) }),
    (b) => ingest(b, 'term_candidates', 'terms.ready.jsonl', 'terms.xlsx'),
    (b) => call('linvo-cat_draft_create', { kind: 'terms', source_artifact_id: field(answerOf(b, 'linvo-cat_dataset_ingest'), 'artifactId') }),
  ], SAID1);
  await page.sendText(s(), MARK1);
  await page.decideCard(s(), '全部批准');
  await page.waitForAnswer(s(), SAID1, 'the first ingest');
  const first = field(answerOf(lastRequest(MARK1), 'linvo-cat_dataset_ingest'), 'artifactId');
  const draft = field(answerOf(lastRequest(MARK1), 'linvo-cat_draft_create'), 'draftId');
  assert.ok(first && draft);

  // The translator changed the sheet: the agent hands in the new rows as replacing the old ones,
  // twice at once, as a model that repeats a call does; then a third version on the same old one.
  const MARK2 = '表改过了,重新入境替换旧的';
  const SAID2 = '已替换。';
  const replacing = (b) => ingest(b, 'term_candidates', 'terms.ready.jsonl', 'terms.xlsx', { supersedes_artifact_id: first });
  modelScript = turn(MARK2, [
    (b) => call('bash', { description: '写入改过的术语', command: putRows(b, 'terms.ready.jsonl', v2) + ' && ' + putRows(b, 'terms3.ready.jsonl', v1.slice(1)) }),
    (b) => [replacing(b), replacing(b)],
    (b) => ingest(b, 'term_candidates', 'terms3.ready.jsonl', 'terms.xlsx', { supersedes_artifact_id: first }),
  ], SAID2);
  await page.sendText(s(), MARK2);
  await page.decideCard(s(), '全部批准');
  await page.waitForAnswer(s(), SAID2, 'the replacing ingests');
  const said = answersOf(lastRequest(MARK2), MARK2, 'linvo-cat_dataset_ingest');
  assert.equal(said.length, 3, JSON.stringify(said));
  const [x, y] = said.slice(0, 2).map((t) => { try { return JSON.parse(t); } catch { return { text: t }; } });
  assert.ok(x.ok && y.ok, JSON.stringify(said));
  assert.equal(x.artifactId, y.artifactId);
  assert.deepEqual([x.idempotent, y.idempotent].sort(), [false, true]);
  assert.match(errorText(said[2]), new RegExp(`^SUPERSEDES_NOT_LEAF: artifact ${first} 已被替代`), said[2]);

  assert.deepEqual(await agentRows(`SELECT state FROM draft WHERE id = '${draft}'`), [['SUPERSEDED']]);
  assert.deepEqual(await agentRows(`SELECT COUNT(*) FROM artifact_provenance WHERE supersedes_artifact_id = '${first}'`), [[1]]);
  assert.deepEqual(await agentRows(`SELECT COUNT(*) FROM receipt_event WHERE conversation_id = '${conversation}' AND kind = 'ARTIFACT_INGESTED'`), [[2]]);
  // The page says the old draft was replaced.
  await s().click('#agent-drafts-refresh');
  const listed = await s().waitFor(() => { const t = document.getElementById('agent-drafts').textContent; return /已被取代/.test(t) && t; },
    { what: 'the replaced draft listed' })
    .catch(async (e) => { throw new Error(e.message + ' / ' + await s().execute(() => document.getElementById('agent-drafts').textContent)); });
  assert.match(listed, /已被取代/);
});

// ---- a real translation memory made into a dataset ----

const tmxPairs = page.tmxPairs;

const spilled = (said) => page.wholeToolAnswer(w.place.home, said);

const realTmx = realworld && join(realworld, 'XuanZang.tmx');
test('a real translation memory read by the agent becomes units whose profile, sample and candidates the agent gets', { skip: missing || (!realTmx || !existsSync(realTmx) ? 'the real-world files are absent' : false), timeout: 300000 }, async () => {
  const conversation = await fullAccessConversation('真实记忆库');
  const got = await attach(realTmx);
  assert.ok(got.handle, JSON.stringify(got));
  const expected = tmxPairs(readFileSync(realTmx, 'utf8'));
  const MARK = '把这份记忆库整理成双语句对并看看概况';
  const SAID = '概况和样本都看过了。';
  const units = (b) => tmxPairs(answerOf(b, 'read_file'));
  const unitsId = (b) => field(answersOf(b, MARK, 'linvo-cat_dataset_ingest')[0], 'artifactId');
  modelScript = turn(MARK, [
    (b) => call('read_file', { description: '读取记忆库', path: uploadOf(b, got.handle) }),
    (b) => call('bash', { description: '写入句对', command: putRows(b, 'units.ready.jsonl', units(b)) }),
    (b) => ingest(b, 'bilingual_units', 'units.ready.jsonl', 'XuanZang.tmx'),
    (b) => [call('linvo-cat_dataset_profile', { artifact_id: unitsId(b) }), call('linvo-cat_dataset_sample', { artifact_id: unitsId(b) }),
      call('linvo-cat_dataset_sample', { artifact_id: unitsId(b) })],
    (b) => call('linvo-cat_candidates_mine', { artifact_id: unitsId(b) }),
  ], SAID);
  await page.sendText(s(), MARK);
  await page.decideCard(s(), '全部批准');
  await page.waitForAnswer(s(), SAID, 'the memory made into a dataset', 240000);

  const b = lastRequest(MARK);
  assert.equal(units(b).length, expected.length, 'the agent read every unit of the file');
  const [ingested] = answersOf(b, MARK, 'linvo-cat_dataset_ingest').map((t) => JSON.parse(t));
  assert.equal(ingested.rows, expected.length, JSON.stringify(ingested));
  const profile = JSON.parse(spilled(answersOf(b, MARK, 'linvo-cat_dataset_profile')[0]));
  assert.equal(profile.profile.rows, expected.length, JSON.stringify(profile));
  assert.equal(profile.profile.srcCjkRatio, 0);
  assert.ok(profile.profile.tgtCjkRatio > 0.5, JSON.stringify(profile.profile));
  // The sample is the same whenever it is asked, and each unit in it is one of the file's.
  const samples = answersOf(b, MARK, 'linvo-cat_dataset_sample').map(spilled);
  assert.equal(samples.length, 2);
  assert.equal(samples[0], samples[1]);
  const sample = JSON.parse(samples[0]);
  assert.ok(sample.ok, samples[0]);
  const known = new Set(expected.map((u) => u.src + '\t' + u.tgt));
  for (const [stratum, list] of Object.entries(sample.strata)) {
    for (const u of list) assert.ok(known.has(u.source + '\t' + u.target), stratum + ': ' + JSON.stringify(u));
  }
  assert.ok(sample.strata.random.length > 0, samples[0]);
  const mined = JSON.parse(spilled(answersOf(b, MARK, 'linvo-cat_candidates_mine')[0]));
  assert.ok(mined.ok, JSON.stringify(mined));
  assert.equal(mined.pairsUsed, expected.length, JSON.stringify(mined));
  // The ingest sealed the units under the file's name, with its receipt.
  assert.deepEqual(await agentRows(`SELECT p.source_label, p.rows FROM artifact_provenance p JOIN artifact a ON a.id = p.artifact_id WHERE a.conversation_id = '${conversation}'`),
    [['XuanZang.tmx', expected.length]]);
});

// ---- sealed copies changed or removed underneath ----

test('a sealed copy changed or removed underneath stops the next turn naming it, in words, and is refused as a source of a dataset', { skip: missing || false, timeout: 300000 }, async () => {
  const conversation = await fullAccessConversation('被改动的附件');
  const docs = join(w.place.home, 'docs');
  mkdirSync(docs, { recursive: true });
  writeFileSync(join(docs, 'feedback.txt'), '客户反馈:「衬底」不要译成「基底」。\n');
  writeFileSync(join(docs, 'style.txt'), '风格:数字用半角。\n');
  const a = await attach(join(docs, 'feedback.txt'));
  const c = await attach(join(docs, 'style.txt'));
  assert.ok(a.handle && c.handle);
  // The translator's own file goes before the message is sent: the sealed copy is what is sent.
  const feedback = readFileSync(join(docs, 'feedback.txt'));
  rmSync(join(docs, 'feedback.txt'));
  const b = await answeredTurn('看看这两份反馈', '收到。', 'the turn with the two files');
  assert.equal(uploadOf(b, a.handle), '/mnt/user-data/uploads/feedback.txt');
  assert.deepEqual(readFileSync(uploadsHolding('feedback.txt')[0]), feedback);

  // Something of this machine changes the one sealed copy and removes the other.
  const [[changedPath]] = await agentRows(`SELECT staging_path FROM staged_file WHERE handle = '${a.handle}'`);
  const [[removedPath]] = await agentRows(`SELECT staging_path FROM staged_file WHERE handle = '${c.handle}'`);
  appendFileSync(changedPath, '(改)');
  rmSync(removedPath);

  // The agent names the changed copy as the source of a dataset: refused to it in words.
  const MARK2 = '把第一份反馈整理成规则来源';
  const SAID2 = '来源文件对不上,没有入境。';
  modelScript = turn(MARK2, [
    (b) => call('bash', { description: '写入来源', command: putRows(b, 'doc.ready.jsonl', [{ text: '「衬底」不要译成「基底」。', pos: 1, source_file_handle: a.handle, source_pos: 1 }]) }),
    (b) => ingest(b, 'rule_source_doc', 'doc.ready.jsonl', 'feedback.txt', { source_role: 'client_feedback', source_file_handles: [a.handle] }),
  ], SAID2);
  await page.sendText(s(), MARK2);
  await page.decideCard(s(), '全部批准');
  await page.waitForAnswer(s(), SAID2, 'the ingest from the changed copy');
  assert.equal(errorText(answerOf(lastRequest(MARK2), 'linvo-cat_dataset_ingest')), 'INGEST_STAGED_HANDLE_INVALID: STAGING_HASH_MISMATCH: staging 文件被篡改');
  assert.deepEqual(await agentRows(`SELECT COUNT(*) FROM artifact WHERE conversation_id = '${conversation}'`), [[0]]);

  // The translator sends the earlier message again, attachment lines and all: each file is
  // stopped before the model, and the page says why and what to do.
  for (const [name, handle] of [['feedback.txt', a.handle], ['style.txt', c.handle]]) {
    const turns = () => walk.requests.filter((b) => (b.tools || []).length).length;
    const before = turns();
    const stops = () => s().execute(() => document.getElementById('agent-log').textContent.split('附件没能准备好').length);
    const stopsBefore = await stops();
    await page.sendText(s(), `再看一次\n\n[附件] ${name} file_handle=${handle}`);
    const stopped = await s().waitFor((n) => {
      const log = document.getElementById('agent-log').textContent;
      return document.getElementById('agent-busy').textContent === '' && log.split('附件没能准备好').length > n && log.slice(log.lastIndexOf('附件没能准备好') - 20);
    }, { what: 'the stopped turn of ' + name, timeout: 120000 }, stopsBefore)
      .catch(async (e) => { throw new Error(e.message + ' / ' + await s().execute(() => document.getElementById('agent-log').textContent)); });
    await snapshot(s(), 'datasets-changed-' + basename(name, '.txt'));
    assert.match(stopped, /请重新(上传|附上)/, stopped);
    assert.equal(turns(), before, 'nothing was sent to the model for ' + name);
  }
});
