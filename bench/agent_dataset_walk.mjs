// The companion agent's dataset road walked by hand at the size a patent translator brings, through
// the real programs (`app`, its connector worker, its MCP endpoint and the `kestrum-sidecar` beside
// it; only the maker's cloud and its model are faked on 127.0.0.1): a spreadsheet of 5,000 term
// pairs attached and sealed, read by the agent into term candidates, ingested with its profile and
// sample, made into a terms draft of all 5,000 items with the termbase proposed; the translator's
// review in the page (the whole list page by page, a few single decisions, whole pages accepted,
// some rejected), the program closed half way and the review met again as left; the commit, its
// receipt and the termbase read back (exactly the accepted terms). And the real translation memory
// XuanZang.tmx (LINVO_REALWORLD_DIR) read into units, profiled, sampled and mined into a draft.
// Each step is judged as the translator meets it: everything shown and kept, a limit said as an
// error, the window answering (a timer in the page: the longest wait between its ticks).
// Run (from a build folder with app and kestrum-sidecar built):
//   LINVO_REALWORLD_DIR=/work/shared/realworld LINVO_E2E_TIMEOUT=3600 sh ../../desktop/tests/e2e/run.sh desktop/app /tmp/walk-out \
//      ../../desktop/tests/fixtures/two_segments.sdlxliff ../../bench/agent_dataset_walk.mjs
// LINVO_WALK_ROWS (default 5000) sets the sheet's size. Figures are printed as "# figure ..." lines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { allText, answerOf, field, textOf, toolMessages, unwrap } from '../desktop/tests/e2e/chat_request.mjs';
import { INTAKE_ROOT } from '../desktop/tests/e2e/rule_road.mjs';
import { clickByText, processEnded, programPid, snapshot, startWindow, stopWindow, until } from '../desktop/tests/e2e/steps.mjs';
import { holderMissing, queryOnce } from '../desktop/tests/e2e/second_writer.mjs';
import { xlsx } from '../desktop/tests/e2e/xlsx.mjs';
import * as page from '../desktop/tests/e2e/agent_page.mjs';

const app = process.env.LINVO_APP;
const realworld = process.env.LINVO_REALWORLD_DIR;
const missing = !app ? 'LINVO_APP is not set' : holderMissing();
const ROWS = Number(process.env.LINVO_WALK_ROWS || 5000);

let modelScript = [];
const walk = page.scriptedWalk('dataset', '数据集', () => modelScript, 'call_w');
const { reply, call } = walk;
const w = page.walkWindow(app, 'agent-dataset', 'linvo-agent-dataset-', walk, missing);
const s = w.s;

const figure = (name, value) => console.log(`# figure ${name} ${typeof value === 'number' ? value : JSON.stringify(value)}`);

const startProbe = () => page.startDeafProbe(s());
const readProbe = () => page.readDeafProbe(s());
// Times `body`, printing `name`_ms and the window's longest deaf gap as `name`_probe.
async function timed(name, body) {
  await startProbe();
  const t0 = Date.now();
  const v = await body();
  figure(name + '_ms', Date.now() - t0);
  figure(name + '_probe', await readProbe());
  return v;
}

// ---- the model's turns ----

// The request's messages after the translator's message that holds `marker`, or null.
function afterMarker(b, marker) {
  const i = b.messages.findIndex((m) => m.role === 'user' && textOf(m).includes(marker));
  return i < 0 ? null : b.messages.slice(i + 1);
}

// One turn on the message holding `marker`: the tool calls of `steps` in turn, then `said`.
// `times` gets the moment of each of the model's answers, so that the time between two of them
// is the time its tool calls took (with the program's own steps around them).
function turn(marker, steps, said, times = []) {
  return [{
    takes: (b) => afterMarker(b, marker) !== null,
    answer: (res, b) => {
      const done = afterMarker(b, marker).filter((m) => m.role === 'assistant' && (m.tool_calls || []).length).length;
      times[done] = Date.now();
      if (done < steps.length) return reply(res, { toolCalls: [].concat(steps[done](b)) });
      return reply(res, { pieces: [said] });
    },
  }];
}
// The time each step of a turn took, by the names given, from the moments `turn` kept.
const stepTimes = (times, names) => Object.fromEntries(names.map((n, i) => [n, times[i + 1] - times[i]]));

const tokenOf = (b) => [...allText(b).matchAll(/intake_token:\s*([A-Za-z0-9_-]+)/g)].at(-1)[1];
const intakeDir = (b) => `${INTAKE_ROOT}/${tokenOf(b)}`;
const uploadOf = (b, h) => { const m = new RegExp(`file_handle: ${h}\\s*\\n\\s*Path: (\\S+)`).exec(allText(b)); return m && m[1]; };
const answersOf = (b, marker, name) => {
  const turnMessages = afterMarker(b, marker);
  const ids = new Set(turnMessages.flatMap((m) => m.tool_calls || []).filter((c) => c.function.name === name).map((c) => c.id));
  return toolMessages({ messages: turnMessages }).filter((m) => ids.has(m.tool_call_id)).map((m) => unwrap(textOf(m)));
};
const lastRequest = (marker) => walk.requests.filter((b) => (b.tools || []).length && afterMarker(b, marker)).at(-1);
const spilled = (said) => page.wholeToolAnswer(w.place.home, said);
const agentRows = (sql) => queryOnce(join(w.place.dataDir, 'agent.sqlite'), sql);

// The shell step of an agent that reads a sheet: the rows of the first sheet after its heading,
// as term candidates (or, with UNIT_ROW, bilingual units), one JSON line each, written under a
// temporary name and renamed. The closing tags are matched as "<.row>": the shell refuses a
// command naming what reads as an absolute path outside the agent's folders, and "</row>" reads
// as one ("Unsafe absolute paths in command: /row, /t").
const TERM_ROW = "{'term_src': r[0], 'term_tgt': r[1], 'origins': ['imported']}";
const UNIT_ROW = "{'src': r[0], 'tgt': r[1]}";
const sheetToRows = (b, upload, name, row = TERM_ROW) => {
  const dir = intakeDir(b);
  return call('bash', { description: '把表格整理成数据行', command: `mkdir -p ${dir} && python3 - <<'PY'
import html, json, re, zipfile
sheet = zipfile.ZipFile('${upload}').read('xl/worksheets/sheet1.xml').decode('utf-8')
rows = [[html.unescape(t) for t in re.findall(r'<t>(.*?)<.t>', r, re.S)] for r in re.findall(r'<row[^>]*>(.*?)<.row>', sheet, re.S)]
with open('${dir}/${name}.tmp', 'w', encoding='utf-8') as out:
    for r in rows[1:]:
        out.write(json.dumps(${row}, ensure_ascii=False) + '\\n')
PY
mv ${dir}/${name}.tmp ${dir}/${name}` });
};

// ---- the page ----

const attach = (path) => page.attachFile(s(), path, 300000);

async function fullAccessConversation(title) {
  const id = await page.newConversation(s(), title);
  await s().click('#agent-full-access');
  await s().waitFor(() => document.getElementById('agent-full-access').checked, { what: 'full access on' });
  return id;
}

// What the open draft shows: its heading, the page line, the sources of the shown rows and
// their decisions, and any error said in it.
const shownDraft = () => s().execute(() => {
  const box = document.getElementById('agent-draft');
  const rows = [...box.querySelectorAll('.agent-items tr[data-item]')];
  const pager = box.querySelector('.agent-items-pager');
  const errors = [...box.querySelectorAll('.msg.error')].map((m) => m.textContent);
  return { heading: (box.querySelector('h3') || {}).textContent || '', pager: pager ? pager.textContent : null,
    sources: rows.map((r) => r.firstChild.textContent), decisions: rows.map((r) => r.querySelector('td.decision').className.replace('decision ', '')), errors };
});
const pagerButton = (label) => s().execute((l) => {
  const b = [...document.querySelectorAll('#agent-draft .agent-items-pager button')].find((x) => x.textContent === l);
  return b ? !b.disabled : null;
}, label);
// Clicks the pager's `label` button and waits until the rows shown changed from `before`.
async function turnPage(label, before) {
  await clickByText(s(), '#agent-draft .agent-items-pager button', label);
  return s().waitFor((first) => {
    const r = document.querySelector('#agent-draft .agent-items tr[data-item]');
    return r && r.firstChild.textContent !== first && r.firstChild.textContent;
  }, { what: 'the page ' + label, timeout: 120000 }, before);
}
// Clicks the bar button `label` of the open draft's list and waits for the revision to move on.
async function barAction(label) {
  const rev = Number(/修订 (\d+)/.exec((await shownDraft()).heading)[1]);
  assert.ok(await clickByText(s(), '#agent-draft .agent-items-bar button', label), 'the button ' + label);
  await s().waitFor((r) => {
    const box = document.getElementById('agent-draft');
    const h = box.querySelector('h3');
    const m = h && /修订 (\d+)/.exec(h.textContent);
    return (m && Number(m[1]) > r) || ([...box.querySelectorAll('.msg.error')].map((x) => x.textContent).join(' ') || false);
  }, { what: 'the decision ' + label, timeout: 300000 }, rev);
  return shownDraft();
}

// ---- the spreadsheet of term pairs ----

const NOUNS = [['substrate', '衬底'], ['wafer', '晶圆'], ['gate electrode', '栅电极'], ['drain region', '漏区'], ['source region', '源区'],
  ['insulating layer', '绝缘层'], ['etch stop layer', '刻蚀停止层'], ['photoresist', '光刻胶'], ['dielectric film', '介电膜'], ['via hole', '通孔'],
  ['bonding pad', '焊盘'], ['heat sink', '散热器'], ['lead frame', '引线框架'], ['spacer', '间隔物'], ['trench', '沟槽'],
  ['channel layer', '沟道层'], ['buffer layer', '缓冲层'], ['passivation layer', '钝化层'], ['seed layer', '籽晶层'], ['barrier layer', '阻挡层'],
  ['interconnect', '互连'], ['capacitor', '电容器'], ['resistor', '电阻器'], ['inductor', '电感器'], ['sensor', '传感器']];
const MODS = [['first', '第一'], ['second', '第二'], ['upper', '上'], ['lower', '下'], ['inner', '内'], ['outer', '外'], ['thin', '薄'], ['thick', '厚'],
  ['doped', '掺杂'], ['oxidized', '氧化'], ['annular', '环形'], ['planar', '平面'], ['flexible', '柔性'], ['transparent', '透明'], ['conductive', '导电'],
  ['porous', '多孔'], ['sacrificial', '牺牲'], ['auxiliary', '辅助'], ['peripheral', '外围'], ['central', '中央']];
// `n` distinct term pairs, English to Chinese.
function termPairs(n) {
  const pairs = [];
  for (let i = 0; pairs.length < n; i++) {
    const [noun, zhNoun] = NOUNS[i % NOUNS.length];
    const [mod, zhMod] = MODS[Math.floor(i / NOUNS.length) % MODS.length];
    const k = Math.floor(i / (NOUNS.length * MODS.length));
    pairs.push(k ? [`${mod} ${noun} ${k}`, `${zhMod}${zhNoun}${k}`] : [`${mod} ${noun}`, `${zhMod}${zhNoun}`]);
  }
  return pairs;
}

const TB = 'tbpatent';
const TB_NAME = '专利术语';
const tbPath = () => join(w.place.dataDir, 'assets', 'termbases', TB + '.json');
const pairsOf = (path) => JSON.parse(readFileSync(path, 'utf8')).terms.map((t) => [t.source, t.target]);
const sheet = { pairs: termPairs(ROWS), conversation: null, draft: null, rejected: new Set() };

const walkTest = (name, body) => test(name, { skip: missing || false, timeout: 3600000 }, body);

walkTest(`a sheet of ${ROWS} term pairs attached, ingested and drafted whole`, async () => {
  mkdirSync(join(w.place.dataDir, 'assets', 'termbases'), { recursive: true });
  writeFileSync(tbPath(), JSON.stringify({ id: TB, name: TB_NAME, terms: [{ source: 'claim', target: '权利要求' }] }));
  const docs = join(w.place.home, 'docs');
  mkdirSync(docs, { recursive: true });
  const file = join(docs, `terms-${ROWS}.xlsx`);
  writeFileSync(file, xlsx([['English', '中文'], ...sheet.pairs]));
  figure('sheet_bytes', readFileSync(file).length);

  sheet.conversation = await fullAccessConversation('五千条术语');
  const got = await timed('sheet_attach', () => attach(file));
  assert.ok(got.handle, JSON.stringify(got));

  const MARK = '把这张术语表入库前整理成草稿,目标是专利术语库';
  const SAID = '五千条术语的草稿已建好,请审核。';
  const artifactOf = (b) => field(answersOf(b, MARK, 'linvo-cat_dataset_ingest')[0], 'artifactId');
  const draftOf = (b) => field(answersOf(b, MARK, 'linvo-cat_draft_create')[0], 'draftId');
  const times = [];
  modelScript = turn(MARK, [
    (b) => sheetToRows(b, uploadOf(b, got.handle), 'terms.ready.jsonl'),
    (b) => call('linvo-cat_dataset_ingest', { kind: 'term_candidates', intake_path: `${tokenOf(b)}/terms.ready.jsonl`, source_label: basename(file) }),
    (b) => [call('linvo-cat_dataset_profile', { artifact_id: artifactOf(b) }), call('linvo-cat_dataset_sample', { artifact_id: artifactOf(b) })],
    (b) => call('linvo-cat_draft_create', { kind: 'terms', source_artifact_id: artifactOf(b) }),
    (b) => call('linvo-cat_draft_snapshot', { draft_id: draftOf(b) }),
    (b) => call('linvo-cat_draft_propose_patch', { draft_id: draftOf(b), expected_revision: 1, patch: { ops: [{ op: 'assign_library', library_id: TB }] } }),
  ], SAID, times);
  await timed('sheet_turn', async () => {
    await page.sendText(s(), MARK);
    await page.decideCard(s(), '全部批准');
    await page.waitForAnswer(s(), SAID, 'the sheet drafted', 1200000);
  });
  figure('sheet_steps_ms', stepTimes(times, ['shell_and_card', 'ingest', 'profile_and_sample', 'draft_create', 'draft_snapshot', 'propose_patch']));
  const b = lastRequest(MARK);
  const ingested = JSON.parse(answersOf(b, MARK, 'linvo-cat_dataset_ingest')[0]);
  figure('sheet_ingest', { rows: ingested.rows, idempotent: ingested.idempotent });
  assert.equal(ingested.rows, ROWS, JSON.stringify(ingested));
  const profile = JSON.parse(spilled(answersOf(b, MARK, 'linvo-cat_dataset_profile')[0]));
  assert.equal(profile.profile.rows, ROWS, JSON.stringify(profile).slice(0, 500));
  // The sample reads units; term candidates are refused to the agent as an error, in words.
  const sample = answersOf(b, MARK, 'linvo-cat_dataset_sample')[0];
  figure('sheet_sample_said', sample.slice(0, 200));
  assert.match(sample, /^Error: .*"ok":false/, sample.slice(0, 300));
  const made = JSON.parse(answersOf(b, MARK, 'linvo-cat_draft_create')[0]);
  figure('sheet_draft_items', made.items);
  assert.equal(made.items, ROWS, JSON.stringify(made));
  sheet.draft = made.draftId;
  const snap = answersOf(b, MARK, 'linvo-cat_draft_snapshot')[0];
  figure('sheet_snapshot_seen_chars', snap.length);
  // The snapshot comes a page at a time: it says the whole count and where the next page starts.
  const first = JSON.parse(spilled(snap));
  figure('sheet_snapshot_page', { items: first.items.length, total: first.total, more: !!first.nextCursor });
  assert.equal(first.total, ROWS);
  assert.ok(first.items.length === ROWS || first.nextCursor, 'a cut snapshot says where it goes on');
  const proposed = answersOf(b, MARK, 'linvo-cat_draft_propose_patch')[0];
  assert.match(proposed, /proposalId/, proposed);
  // The intake card says the dataset's size, and its preview says it shows the first rows only.
  const card = await s().waitFor((label) => {
    const r = [...document.querySelectorAll('#agent-intake tr.agent-intake-card')].find((x) => x.firstChild.textContent.includes(label));
    return r && r.textContent;
  }, { what: 'the intake card', timeout: 120000 }, basename(file));
  figure('sheet_intake_card', card);
  assert.match(card, new RegExp(`${ROWS} 行`), card);
  await s().execute((label) => [...document.querySelectorAll('#agent-intake tr.agent-intake-card')].find((x) => x.firstChild.textContent.includes(label)).querySelector('.agent-preview').click(), basename(file));
  const cut = await s().waitFor(() => { const p = document.querySelector('#agent-intake .agent-preview-cut'); return p && p.textContent; }, { what: 'the preview said as a cut', timeout: 60000 });
  figure('sheet_preview', cut);
  assert.match(cut, new RegExp(`^仅预览前 \\d+ 行,共 ${ROWS} 行。$`), cut);
  // The draft holds every row of the sheet, as written.
  const items = await agentRows(`SELECT COUNT(*) FROM draft_item WHERE draft_id = '${sheet.draft}' AND revision = 1`);
  assert.deepEqual(items, [[ROWS]]);
});

walkTest(`the ${ROWS} items reviewed in the page, page by page, across a close of the program, and committed into the termbase exactly as reviewed`, async () => {
  assert.ok(sheet.draft, 'the draft of the sheet');
  await timed('review_open', async () => {
    await s().click('#agent-drafts-refresh');
    await s().waitFor(() => [...document.querySelectorAll('#agent-drafts button')].some((x) => x.textContent === '审核'), { what: 'the draft listed', timeout: 120000 });
    await clickByText(s(), '#agent-drafts button', '审核');
    await s().waitFor(() => document.querySelectorAll('#agent-draft .agent-items tr[data-item]').length > 0, { what: 'the items shown', timeout: 300000 });
  });
  let shown = await shownDraft();
  figure('review_rows_drawn', shown.sources.length);
  figure('review_pager', shown.pager);
  // Every item is reachable in the page: the shown pages together hold each source once.
  const seen = [];
  await timed('review_walk_pages', async () => {
    seen.push(...shown.sources);
    while (await pagerButton('下一页')) {
      const first = await turnPage('下一页', shown.sources[0]);
      shown = await shownDraft();
      assert.equal(shown.sources[0], first);
      seen.push(...shown.sources);
    }
  });
  figure('review_pages', shown.pager);
  assert.deepEqual([...seen].sort(), sheet.pairs.map(([src]) => src).sort(), 'every item of the draft shown once');
  while (await pagerButton('首页')) { await turnPage('首页', shown.sources[0]); shown = await shownDraft(); }

  // The agent's proposal: the termbase for every item.
  await timed('review_adopt_proposal', async () => {
    assert.ok(await clickByText(s(), '#agent-draft .agent-proposal button', '采纳'));
    await s().waitFor(() => !document.querySelector('#agent-draft .agent-proposal'), { what: 'the proposal applied', timeout: 300000 });
  });

  // A few single decisions, each one revision of the draft.
  const single = [];
  for (const [i, label] of [[0, '拒绝'], [1, '接受'], [2, '拒绝']]) {
    const src = (await shownDraft()).sources[i];
    const t = Date.now();
    await page.decideItem(s(), src, label);
    single.push(Date.now() - t);
    if (label === '拒绝') sheet.rejected.add(src);
  }
  figure('review_single_decision_ms', single);

  // Half the pages accepted whole, then the program closed and started again.
  const half = [];
  await startProbe();
  for (let n = 0; ; n++) {
    const t = Date.now();
    shown = await barAction('接受本页待定项');
    assert.deepEqual(shown.errors, [], 'the page accepted without a refusal');
    half.push(Date.now() - t);
    assert.ok(shown.decisions.every((d) => d !== 'pending'), 'the page decided');
    if (n + 1 >= Math.ceil(pageCount(shown.pager) / 2) || !(await pagerButton('下一页'))) break;
    await turnPage('下一页', shown.sources[0]);
  }
  figure('review_accept_page_ms', { first: half[0], last: half.at(-1), max: Math.max(...half), pages: half.length });
  figure('review_accept_page_probe', await readProbe());
  const decidedBefore = await agentRows(`SELECT current_revision FROM draft WHERE id = '${sheet.draft}'`);

  // The window is new after the restart: its time is read from here, without the probe.
  const tRestart = Date.now();
  await (async () => {
    const pid = programPid(w.win.driver, app);
    await s().execute(() => { setTimeout(() => window.close(), 0); }).catch(() => {});
    await until(() => processEnded(pid), 'the program to end', 120000);
    await stopWindow(w.win, w.logs);
    w.win = null;
    w.win = await startWindow(app, w.place.env);
    await page.openAgentPage(s());
    await page.selectConversation(s(), sheet.conversation);
    await s().click('#agent-drafts-refresh');
    await s().waitFor(() => [...document.querySelectorAll('#agent-drafts button')].some((x) => x.textContent === '审核'), { what: 'the draft listed again', timeout: 120000 });
    await clickByText(s(), '#agent-drafts button', '审核');
    await s().waitFor(() => document.querySelectorAll('#agent-draft .agent-items tr[data-item]').length > 0, { what: 'the items shown again', timeout: 300000 });
  })();
  figure('review_restart_ms', Date.now() - tRestart);
  assert.deepEqual(await agentRows(`SELECT current_revision FROM draft WHERE id = '${sheet.draft}'`), decidedBefore);
  shown = await shownDraft();
  assert.deepEqual(shown.decisions.slice(0, 3), ['rejected', 'accepted', 'rejected'], 'the decisions kept across the close');

  // The rest: the pages still open accepted, one more item rejected on the last page.
  await startProbe();
  const rest = [];
  for (;;) {
    if (shown.decisions.some((d) => d === 'pending')) {
      const t = Date.now();
      shown = await barAction('接受本页待定项');
      assert.deepEqual(shown.errors, []);
      rest.push(Date.now() - t);
    }
    if (!(await pagerButton('下一页'))) break;
    await turnPage('下一页', shown.sources[0]);
    shown = await shownDraft();
  }
  figure('review_accept_rest_ms', { pages: rest.length, max: Math.max(0, ...rest) });
  figure('review_accept_rest_probe', await readProbe());
  const lastSrc = shown.sources.at(-1);
  await page.decideItem(s(), lastSrc, '拒绝');
  sheet.rejected.add(lastSrc);

  await timed('review_validate', async () => {
    assert.ok(await clickByText(s(), '#agent-draft .agent-draft-bar button', '校验'));
    await s().waitFor(() => document.querySelector('#agent-draft .agent-validation'), { what: 'the validation', timeout: 300000 });
  });
  const verdict = await s().execute(() => document.querySelector('#agent-draft .agent-validation').textContent);
  figure('review_validation', verdict);
  assert.match(verdict, new RegExp(`^可以提交 共 ${ROWS} 项:接受 ${ROWS - sheet.rejected.size},待定 0,拒绝 ${sheet.rejected.size};`), verdict);

  await timed('commit_prepare', async () => {
    assert.ok(await clickByText(s(), '#agent-draft .agent-draft-bar button', '准备提交'));
    await s().waitFor(() => document.querySelector('#agent-draft .agent-plan'), { what: 'the plan', timeout: 300000 });
  });
  const plan = await s().execute(() => document.querySelector('#agent-draft .agent-plan').textContent);
  figure('commit_plan', plan);
  assert.match(plan, new RegExp(`${TB_NAME}.*,${ROWS - sheet.rejected.size} 项`), plan);
  await timed('commit_approval', async () => {
    assert.ok(await clickByText(s(), '#agent-draft .agent-plan button', '申请审批'));
    await s().waitFor(() => document.querySelector('#agent-draft .agent-approve') || document.querySelector('#agent-draft .agent-plan .msg.error'), { what: 'the approval', timeout: 300000 });
  });
  const said = await timed('commit_write', async () => {
    await s().execute(() => document.querySelector('#agent-draft .agent-approve').click());
    return s().waitFor(() => { const m = document.querySelector('#agent-draft .agent-plan .msg.ok, #agent-draft .agent-plan .msg.error'); return m && m.textContent; },
      { what: 'the commit', timeout: 600000 });
  });
  assert.match(said, /^已提交,操作 /, said);
  const receipt = await s().waitFor(() => { const r = document.querySelector('#agent-draft .agent-receipts table tr:nth-child(2)'); return r && r.textContent; }, { what: 'the receipt', timeout: 120000 });
  figure('commit_receipt', receipt);
  assert.match(receipt, new RegExp(`新增 ${ROWS - sheet.rejected.size},更新 0,未变 0`), receipt);
  await snapshot(s(), 'agent-dataset-committed');

  // The termbase holds its own term and exactly the accepted ones, once each.
  const want = [['claim', '权利要求'], ...sheet.pairs.filter(([src]) => !sheet.rejected.has(src))].map((p) => p.join('\t')).sort();
  const got = pairsOf(tbPath()).map((p) => p.join('\t')).sort();
  figure('termbase_terms', got.length);
  // What the review left in the agent's database: each revision keeps the whole item list.
  const db = join(w.place.dataDir, 'agent.sqlite');
  const size = (p) => (existsSync(p) ? statSync(p).size : 0);
  figure('agent_db_bytes', { db: size(db), wal: size(db + '-wal'), revisions: (await agentRows(`SELECT current_revision FROM draft WHERE id = '${sheet.draft}'`))[0][0] });
  assert.deepEqual(got, want);
});

// ---- a sheet of sentence pairs, and one row over the draft's limit ----

// `n` distinct sentence pairs of a patent's description, English to Chinese.
function sentencePairs(n) {
  const pairs = [];
  for (let i = 0; pairs.length < n; i++) {
    const [a, za] = NOUNS[i % NOUNS.length];
    const [b, zb] = NOUNS[(i * 7 + 3) % NOUNS.length];
    const [m, zm] = MODS[Math.floor(i / NOUNS.length) % MODS.length];
    // As a Chinese patent writes a term the first time: its English in brackets after it.
    pairs.push([`In embodiment ${i + 1}, the ${m} ${a} is formed on the ${b} by deposition.`, `在实施例${i + 1}中,所述${zm}${za}(${m} ${a})通过沉积形成于所述${zb}上。`]);
  }
  return pairs;
}

walkTest(`a sheet of ${ROWS} sentence pairs read into units, profiled, sampled and mined, and a draft of one item over the limit refused in words`, async () => {
  const docs = join(w.place.home, 'docs');
  mkdirSync(docs, { recursive: true });
  const file = join(docs, `sentences-${ROWS}.xlsx`);
  const pairs = sentencePairs(ROWS);
  writeFileSync(file, xlsx([['English', '中文'], ...pairs]));
  // One row more than a draft holds, whatever the size of the walk.
  const OVER = 5001;
  const over = join(docs, `terms-${OVER}.xlsx`);
  writeFileSync(over, xlsx([['English', '中文'], ...termPairs(OVER)]));
  figure('sentences_bytes', readFileSync(file).length);
  await fullAccessConversation('五千句对');
  const got = await attach(file);
  const big = await attach(over);
  assert.ok(got.handle && big.handle, JSON.stringify([got, big]));
  const MARK = '把句对表整理成双语句对,看看概况和样本,挖出术语;另一张术语表也建草稿';
  const SAID = '句对和术语表都处理过了。';
  const idOf = (b, name, n = 0) => field(answersOf(b, MARK, name)[n], 'artifactId');
  const times = [];
  modelScript = turn(MARK, [
    (b) => [sheetToRows(b, uploadOf(b, got.handle), 'units.ready.jsonl', UNIT_ROW), sheetToRows(b, uploadOf(b, big.handle), 'over.ready.jsonl')],
    (b) => call('linvo-cat_dataset_ingest', { kind: 'bilingual_units', intake_path: `${tokenOf(b)}/units.ready.jsonl`, source_label: basename(file) }),
    (b) => [call('linvo-cat_dataset_profile', { artifact_id: idOf(b, 'linvo-cat_dataset_ingest') }), call('linvo-cat_dataset_sample', { artifact_id: idOf(b, 'linvo-cat_dataset_ingest') })],
    (b) => call('linvo-cat_candidates_mine', { artifact_id: idOf(b, 'linvo-cat_dataset_ingest') }),
    (b) => call('linvo-cat_draft_create', { kind: 'terms', source_artifact_id: idOf(b, 'linvo-cat_candidates_mine') }),
    (b) => call('linvo-cat_dataset_ingest', { kind: 'term_candidates', intake_path: `${tokenOf(b)}/over.ready.jsonl`, source_label: basename(over) }),
    (b) => call('linvo-cat_draft_create', { kind: 'terms', source_artifact_id: idOf(b, 'linvo-cat_dataset_ingest', 1) }),
  ], SAID, times);
  await timed('sentences_turn', async () => {
    await page.sendText(s(), MARK);
    await page.decideCard(s(), '全部批准');
    await page.waitForAnswer(s(), SAID, 'the sentences handled', 1200000);
  });
  figure('sentences_steps_ms', stepTimes(times, ['shell_and_card', 'ingest', 'profile_and_sample', 'mine', 'draft_create', 'ingest_over', 'draft_create_over']));
  const b = lastRequest(MARK);
  const [units, overRows] = answersOf(b, MARK, 'linvo-cat_dataset_ingest').map((t) => JSON.parse(t));
  assert.equal(units.rows, ROWS, JSON.stringify(units));
  assert.equal(overRows.rows, OVER, JSON.stringify(overRows));
  const profile = JSON.parse(spilled(answersOf(b, MARK, 'linvo-cat_dataset_profile')[0]));
  assert.equal(profile.profile.rows, ROWS);
  const sample = JSON.parse(spilled(answersOf(b, MARK, 'linvo-cat_dataset_sample')[0]));
  assert.equal(sample.total, ROWS);
  const known = new Set(pairs.map(([src, tgt]) => src + '\t' + tgt));
  for (const [stratum, list] of Object.entries(sample.strata)) for (const u of list) assert.ok(known.has(u.source + '\t' + u.target), stratum);
  const mined = JSON.parse(spilled(answersOf(b, MARK, 'linvo-cat_candidates_mine')[0]));
  figure('sentences_mined', { pairsUsed: mined.pairsUsed, candidates: mined.count });
  assert.equal(mined.pairsUsed, ROWS);
  const [minedDraft, overDraft] = answersOf(b, MARK, 'linvo-cat_draft_create');
  figure('sentences_draft', minedDraft.slice(0, 200));
  figure('over_limit_said', overDraft.slice(0, 300));
  // More candidates than a draft holds: refused to the agent with the count and the limit.
  assert.match(overDraft, new RegExp(`DRAFT_LIMIT_EXCEEDED.*条目数 ${OVER} 超上限 5000`), overDraft);
});

// The number of pages the pager line names ("第 i / n 页 ..."), or 1 without one.
function pageCount(pager) {
  const m = /第 \d+ \/ (\d+) 页/.exec(pager || '');
  return m ? Number(m[1]) : 1;
}

// ---- the real translation memory ----

const tmxPairs = page.tmxPairs;

const realTmx = realworld && join(realworld, 'XuanZang.tmx');
test('the real translation memory read into units, profiled, sampled, mined and drafted', { skip: missing || (!realTmx || !existsSync(realTmx) ? 'the real-world files are absent' : false), timeout: 1200000 }, async () => {
  await fullAccessConversation('真实记忆库');
  const got = await timed('tmx_attach', () => attach(realTmx));
  assert.ok(got.handle, JSON.stringify(got));
  const expected = tmxPairs(readFileSync(realTmx, 'utf8'));
  figure('tmx_units', expected.length);
  const MARK = '把这份记忆库整理成句对,挖出术语候选并建草稿';
  const SAID = '记忆库的术语草稿已建好。';
  const unitsId = (b) => field(answersOf(b, MARK, 'linvo-cat_dataset_ingest')[0], 'artifactId');
  const minedId = (b) => field(answersOf(b, MARK, 'linvo-cat_candidates_mine')[0], 'artifactId');
  const dir = (b) => intakeDir(b);
  const times = [];
  modelScript = turn(MARK, [
    (b) => call('bash', { description: '把记忆库整理成句对', command: `mkdir -p ${dir(b)} && python3 - <<'PY'
import json, re, html
text = open('${uploadOf(b, got.handle)}', encoding='utf-8').read()
with open('${dir(b)}/units.tmp', 'w', encoding='utf-8') as out:
    for tu in re.findall(r'<tu[\\s>].*?<.tu>', text, re.S):
        seg = {}
        for lang, s in re.findall(r'<tuv xml:lang="([^"]+)">\\s*<seg>(.*?)<.seg>', tu, re.S | re.I):
            seg[lang.lower()] = html.unescape(s)
        if seg.get('en') and seg.get('zh-cn'):
            out.write(json.dumps({'src': seg['en'], 'tgt': seg['zh-cn']}, ensure_ascii=False) + '\\n')
PY
mv ${dir(b)}/units.tmp ${dir(b)}/units.ready.jsonl` }),
    (b) => call('linvo-cat_dataset_ingest', { kind: 'bilingual_units', intake_path: `${tokenOf(b)}/units.ready.jsonl`, source_label: 'XuanZang.tmx' }),
    (b) => [call('linvo-cat_dataset_profile', { artifact_id: unitsId(b) }), call('linvo-cat_dataset_sample', { artifact_id: unitsId(b) })],
    (b) => call('linvo-cat_candidates_mine', { artifact_id: unitsId(b) }),
    (b) => call('linvo-cat_draft_create', { kind: 'terms', source_artifact_id: minedId(b) }),
  ], SAID, times);
  await timed('tmx_turn', async () => {
    await page.sendText(s(), MARK);
    await page.decideCard(s(), '全部批准');
    await page.waitForAnswer(s(), SAID, 'the memory drafted', 600000);
  });
  figure('tmx_steps_ms', stepTimes(times, ['shell_and_card', 'ingest', 'profile_and_sample', 'mine', 'draft_create']));
  const b = lastRequest(MARK);
  const ingested = JSON.parse(answersOf(b, MARK, 'linvo-cat_dataset_ingest')[0]);
  assert.equal(ingested.rows, expected.length, JSON.stringify(ingested));
  const profile = JSON.parse(spilled(answersOf(b, MARK, 'linvo-cat_dataset_profile')[0]));
  assert.equal(profile.profile.rows, expected.length);
  const sample = JSON.parse(spilled(answersOf(b, MARK, 'linvo-cat_dataset_sample')[0]));
  assert.ok(sample.ok && sample.strata.random.length > 0, JSON.stringify(sample).slice(0, 300));
  const mined = JSON.parse(spilled(answersOf(b, MARK, 'linvo-cat_candidates_mine')[0]));
  figure('tmx_mined', { pairsUsed: mined.pairsUsed, candidates: mined.candidates ?? mined.count ?? null });
  assert.equal(mined.pairsUsed, expected.length, JSON.stringify(mined).slice(0, 500));
  const made = answersOf(b, MARK, 'linvo-cat_draft_create')[0];
  figure('tmx_draft', made.slice(0, 300));
  const draft = JSON.parse(made);
  await timed('tmx_review_open', async () => {
    await s().click('#agent-drafts-refresh');
    await s().waitFor(() => [...document.querySelectorAll('#agent-drafts button')].some((x) => x.textContent === '审核'), { what: 'the draft listed' });
    await clickByText(s(), '#agent-drafts button', '审核');
    await s().waitFor((n) => document.querySelectorAll('#agent-draft .agent-items tr[data-item]').length === Math.min(n, 200) || (n === 0), { what: 'the mined items shown', timeout: 120000 }, draft.items);
  });
  const shown = await shownDraft();
  figure('tmx_review', { items: draft.items, drawn: shown.sources.length, pager: shown.pager });
});
