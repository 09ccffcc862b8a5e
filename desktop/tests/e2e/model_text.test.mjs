// A model's answers that hold "<" and "&" as the characters they mean, in the real window on the
// real files: a batch's translations saved, and a review's suggestions accepted and written as
// tracked changes; each file read back by an XML reader of its own (Python's), which must find
// the text the model meant. And the review of a file with tracked changes is sent each target as
// the translator reads it, not its revision marks. The provider is a small OpenAI-compatible
// server on loopback.
// Needs: LINVO_APP, LINVO_REALWORLD_DIR and python3 (skips without them).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdirSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { makeHome, homeEnv, removeHome } from './home.mjs';
import { fakeCloud } from './fake_cloud.mjs';
import { openDocument, answerConfirms, saveDocument, snapshot, startWindow, writeTrackedChanges } from './steps.mjs';

const app = process.env.LINVO_APP;
const realworld = process.env.LINVO_REALWORLD_DIR;
const out = process.env.LINVO_E2E_OUT || join(tmpdir(), 'linvo-e2e-artifacts');
const real = (name) => (realworld && existsSync(join(realworld, name)) ? join(realworld, name) : null);
const spelling = real('Configuring_Spelling_Checker.doc.sdlxliff');
const tracked = real('ChangeTracking_Trados_1.sdlxliff');
const python = spawnSync('python3', ['-c', 'import xml.etree.ElementTree']).status === 0;
const missing = !app ? 'LINVO_APP is not set' : !spelling || !tracked ? 'the real-world files are absent' : !python ? 'python3 is not installed' : '';

const ownKey = 'sk-e2e-text-' + randomBytes(12).toString('hex');

let driver;
let s;
let home;
let provider;
let cloud;

// The segments a request asks for: of a translation batch (its JSON list), or of a review batch
// (its "[mid] lang: text" lines, the source's then the target's).
function batchOf(user) {
  const lead = '返回以 mid 为键的译文 JSON:\n';
  if (user.includes(lead)) return { kind: 'translate', segs: JSON.parse(user.slice(user.lastIndexOf(lead) + lead.length)) };
  const segs = [];
  for (const m of user.matchAll(/^\[([^\]\n]+)\] [^:\n]+: (.*)$/gm)) {
    const seg = segs.find((x) => x.mid === m[1]);
    if (seg) seg.tgt = m[2];
    else segs.push({ mid: m[1], src: m[2] });
  }
  return { kind: 'review', segs };
}

// An OpenAI-compatible provider on loopback: each request is answered by `answer(batch)`, the
// text of the model's reply. Keeps what it was sent.
function fakeProvider() {
  const p = { seen: [], answer: () => '' };
  p.server = createServer((req, res) => {
    let data = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { data += c; });
    req.on('end', () => {
      if (req.method !== 'POST' || req.url !== '/v1/chat/completions') { res.writeHead(404); return res.end(); }
      const user = JSON.parse(data).messages.find((m) => m.role === 'user').content;
      const batch = batchOf(user);
      p.seen.push({ user, batch });
      const content = p.answer(batch);
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content }, finish_reason: 'stop' }] }));
    });
  });
  return new Promise((resolve) => p.server.listen(0, '127.0.0.1', () => { p.url = `http://127.0.0.1:${p.server.address().port}`; resolve(p); }));
}

// The targets of the file at `path` as an XML reader reads them: mid -> the text of its segment
// mark with tracked deletions left out (the text a reader sees once the changes are accepted).
// Fails when the file is not well-formed XML.
function readTargets(path) {
  const script = `
import json, sys
import xml.etree.ElementTree as ET
local = lambda e: e.tag.rsplit('}', 1)[-1]
def text(e):
    s = e.text or ''
    for c in e:
        if not (local(c) == 'mrk' and c.get('mtype') == 'x-sdl-deleted'):
            s += text(c)
        s += c.tail or ''
    return s
out = {}
for t in ET.parse(sys.argv[1]).getroot().iter():
    if local(t) == 'target':
        for m in t.iter():
            if local(m) == 'mrk' and m.get('mtype') == 'seg':
                out[m.get('mid')] = text(m)
print(json.dumps(out, ensure_ascii=False))
`;
  const r = spawnSync('python3', ['-c', script, path], { encoding: 'utf8' });
  assert.equal(r.status, 0, `the file is not read as XML: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

const shown = (id) => s.execute((x) => {
  const m = document.getElementById(x);
  return m.hidden ? null : { text: m.firstChild ? m.firstChild.textContent : '', kind: m.dataset.kind || '' };
}, id);

// Runs the page's translation (or review) of every segment to its end: what the page says then.
async function runJob(button) {
  await s.execute(() => {
    document.getElementById('job-scope').value = 'all';
    const m = document.getElementById('work-msg');
    m.textContent = '';
    m.hidden = true;
  });
  await answerConfirms(s, true);
  await s.click(button);
  const head = button === '#translate' ? '翻译' : '审校';
  await s.waitFor((h) => {
    const m = document.getElementById('work-msg');
    return document.getElementById('job').hidden && !m.hidden && m.textContent.startsWith(h);
  }, { what: `the ${head} to end`, timeout: 60000 }, head);
  return shown('work-msg');
}

// Opens a fresh writable copy of the real file `file`.
let copies = 0;
async function openCopy(file) {
  await s.execute(() => { window.confirm = () => true; });
  const doc = join(home, 'docs', `text-${++copies}.sdlxliff`);
  copyFileSync(file, doc);
  chmodSync(doc, 0o644); // the real file is read-only, and a copy of it would open so
  await openDocument(s, doc);
  return doc;
}

const segments = () => s.execute(() => {
  const m = window.linvoWorkbench.model;
  return m.segments.map((x) => ({ mid: x.mid, src: x.src, tgt: m.target(x), locked: !!x.locked }));
});

before(async () => {
  if (missing) return;
  mkdirSync(out, { recursive: true });
  provider = await fakeProvider();
  cloud = await fakeCloud(() => false);
  home = makeHome('linvo-model-text-');
  ({ driver, s } = await startWindow(app, homeEnv(home, cloud.url, { LINVO_CHANNEL: 'dev', LINVO_DEEPSEEK_BASE_URL: provider.url })));
  assert.deepEqual(await s.invoke('byok_set', { provider: 'deepseek', key: ownKey }), { value: null });
  await s.click('#tabs button[data-page="engines"]');
  await s.waitFor(() => document.getElementById('page-engines').dataset.drawn === 'true', { what: 'the engine form' });
  await s.execute(() => {
    const select = document.getElementById('engine-kind');
    select.value = 'api';
    select.dispatchEvent(new Event('change'));
    select.closest('.form').querySelectorAll('select')[1].value = 'deepseek';
  });
  await s.click('#engine-save');
  await s.waitFor(() => document.getElementById('engine-msg').textContent === '已保存。', { what: 'the engine saved' });
  await s.click('#tabs button[data-page="work"]');
});

after(async () => {
  if (provider) {
    provider.server.closeAllConnections();
    provider.server.close();
  }
  if (cloud && cloud.server.listening) {
    cloud.server.closeAllConnections();
    cloud.server.close();
  }
  if (s) await s.close();
  if (driver) driver.stop();
  removeHome(home);
});

// What the model means for a segment without tags, by its source (a job sends a repeated source
// once, and the answer stands for each segment of it): one text or the other, numbered.
const given = new Map();
const meant = (src) => {
  if (!given.has(src)) given.set(src, given.size % 2 ? `Valeur x < 5 & y > 2 (${given.size})` : `Orthographe & grammaire <${given.size}>`);
  return given.get(src);
};

test('a batch\'s translations holding "<" and "&" are written as text, checked, saved, and read back as the model meant them', { skip: missing || false }, async () => {
  const doc = await openCopy(spelling);
  const segs = await segments();
  const plain = segs.filter((x) => !x.locked && !x.src.includes('<'));
  assert.ok(plain.length >= 2, 'the file has segments without tags');
  // Segments with tags keep theirs; those without are answered with "<" and "&".
  provider.answer = (b) => JSON.stringify(Object.fromEntries(b.segs.map((x) => [x.mid, x.src.includes('<') ? x.src : meant(x.src)])));
  const said = await runJob('#translate');
  assert.match(said.text, /^翻译完成:写入 \d+ 条译文\(未保存\)。$/, said.text);
  assert.equal(said.kind, 'ok');
  const drafted = Object.fromEntries((await segments()).map((x) => [x.mid, x.tgt]));
  for (const x of plain) assert.equal(drafted[x.mid], meant(x.src).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;'), x.mid);
  // The check passes what the save then writes.
  await s.execute(() => { const m = document.getElementById('work-msg'); m.hidden = true; m.textContent = ''; });
  await saveDocument(s);
  await snapshot(s, 'model-text-translated');
  const saved = readTargets(doc);
  for (const x of plain) assert.equal(saved[x.mid], meant(x.src), `segment ${x.mid} as saved`);
});

test('accepted review suggestions holding "<" and "&" are written as tracked changes, and the file reads back as the reviewer meant', { skip: missing || false }, async () => {
  const doc = await openCopy(spelling);
  const segs = await segments();
  // The first two sources without tags get one suggestion each; a repetition of either is given
  // the same by the review itself.
  const picked = [...new Set(segs.filter((x) => !x.locked && !x.src.includes('<') && x.tgt.trim()).map((x) => x.src))].slice(0, 2);
  assert.equal(picked.length, 2, 'the file has translated segments without tags');
  const plain = segs.filter((x) => picked.includes(x.src)).map((x) => x.mid);
  const bySrc = Object.fromEntries(segs.map((x) => [x.mid, x.src]));
  provider.answer = (b) => b.kind !== 'review' ? '{}' : b.segs.filter((x) => picked.includes(bySrc[x.mid]))
    .map((x) => JSON.stringify({ mid: x.mid, severity: 'warning', rule: '术语', issue: '建议修改', suggestion: meant(bySrc[x.mid]) })).join('\n');
  const reviewed = await runJob('#review');
  assert.match(reviewed.text, new RegExp(`^审校完成:${plain.length} 条意见。`), reviewed.text);
  for (const mid of plain) {
    assert.equal(await s.execute((m) => {
      const item = [...document.querySelectorAll('#report .item')].find((x) => x.querySelector('.decide') && x.dataset.mid === m);
      item.querySelector('.accept').click();
      return item.querySelector('.decision').textContent;
    }, mid), '已采纳');
  }
  const said = await writeTrackedChanges(s, doc);
  assert.equal(said, `已写入修订 ${plain.length} 条。`);
  await snapshot(s, 'model-text-reviewed');
  const written = readTargets(doc);
  for (const mid of plain) assert.equal(written[mid], meant(bySrc[mid]), `segment ${mid} as written`);
  // The page opened the written file again, and shows the same text.
  const shownAfter = await s.execute(() => {
    const m = window.linvoWorkbench.model;
    return Object.fromEntries(m.segments.map((x) => [x.mid, m.plainTarget(x)]));
  });
  for (const mid of plain) assert.equal(shownAfter[mid], meant(bySrc[mid]), `segment ${mid} as shown`);
});

test('a file with tracked changes is reviewed as the translator reads it, without its revision marks', { skip: missing || false }, async () => {
  await openCopy(tracked);
  const segs = await segments();
  const marked = segs.filter((x) => /x-sdl-(deleted|added)/.test(x.tgt));
  assert.ok(marked.length > 0, 'the file holds tracked changes');
  const seen = provider.seen.length;
  provider.answer = () => '';
  const reviewed = await runJob('#review');
  assert.match(reviewed.text, /^审校完成/, reviewed.text);
  const sent = provider.seen.slice(seen).filter((x) => x.batch.kind === 'review');
  assert.ok(sent.length > 0);
  for (const r of sent) assert.doesNotMatch(r.user, /x-sdl-|sdl:revid/);
  // Each target line reads as the page shows the segment.
  const lines = Object.fromEntries(sent.flatMap((r) => r.batch.segs.map((x) => [x.mid, x.tgt])));
  const readable = await s.execute(() => {
    const m = window.linvoWorkbench.model;
    return Object.fromEntries(m.segments.map((x) => [x.mid, m.plainTarget(x)]));
  });
  const ENT = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };
  const norm = (t) => t.replace(/<[^>]+>/g, '').replace(/&(amp|lt|gt|quot|apos);/g, (a, n) => ENT[n]).replace(/\s+/g, ' ').trim();
  let compared = 0;
  for (const seg of marked) {
    if (lines[seg.mid] === undefined) continue;
    assert.equal(norm(lines[seg.mid]), norm(readable[seg.mid]), seg.mid);
    compared++;
  }
  assert.ok(compared > 0, 'no segment with tracked changes was sent');
});
