// A translator's patent job at its real size, walked through the real window: a generated patent
// of a few thousand segments in the shape real CAT files have (paragraphs of several segments,
// inline tags and placeholders, locked, confirmed and draft segments, comments), a memory of
// 100k pairs built from an earlier delivery and the same pairs read from a TMX, the real TMX too,
// a termbase of 3,000 terms read from a table; then the roads one after another as the translator
// takes them: open, the memory's offers, the batch translation of everything untranslated (some
// answers malformed, one batch failing with a 500), the mechanical check with the terms, a review
// whose suggestions are all accepted, save, tracked changes, the report and the target exported,
// close and reopen. Only the model is faked, on 127.0.0.1.
// Each road is timed from its click until the page shows its result, and the window is watched
// meanwhile: the page's own thread (a chain of timers notes every stretch it was held) and the
// window's (each poll of the driver crosses it). After every write an independent XML reader
// (xmllint, else python3's minidom) reads the file, and the targets it holds are compared with
// the page's.
// Run by hand (it joins no test run and measures no goal of bench/README.md):
//   xvfb-run -a -s '-screen 0 1280x900x24' node bench/patent_walk.mjs <app> [segments] [memory pairs] [terms]
// Prints one JSON object per road and a closing summary; exits 1 when a road failed.
import { readFileSync, writeFileSync, existsSync, copyFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createServer } from 'node:http';
import { spawnSync } from 'node:child_process';
import { makeHome, homeEnv, removeHome } from '../desktop/tests/e2e/home.mjs';
import { answerConfirms, openDocument, startWindow, stopWindow, clearShown } from '../desktop/tests/e2e/steps.mjs';
import { xlsx } from '../desktop/tests/e2e/xlsx.mjs';
import { batchOf, withTags } from '../desktop/tests/e2e/chat_request.mjs';

const app = process.argv[2];
const SEGMENTS = Number(process.argv[3] || 3000);
const PAIRS = Number(process.argv[4] || 100000);
const TERMS = Number(process.argv[5] || 3000);
// The files written by real CAT tools are found where the tree's tests find them, beside the
// source folder (or where LINVO_REALWORLD_DIR says); the step that reads them is left out when
// they are absent.
const realworld = process.env.LINVO_REALWORLD_DIR || join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'shared', 'realworld');
const realTmx = join(realworld, 'XuanZang.tmx');
if (!app) {
  console.error('usage: node bench/patent_walk.mjs <app> [segments] [memory pairs] [terms]');
  process.exit(2);
}

// ---------------------------------------------------------------------------------------------
// The generated job

// A small deterministic generator, so that two runs walk the same job.
let seed = 20261221;
const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
const pick = (list) => list[Math.floor(rnd() * list.length)];

const ADJ = [['第一', 'first'], ['第二', 'second'], ['上', 'upper'], ['下', 'lower'], ['左', 'left'], ['右', 'right'], ['内', 'inner'],
  ['外', 'outer'], ['前', 'front'], ['后', 'rear'], ['弹性', 'elastic'], ['固定', 'fixed'], ['活动', 'movable'], ['导电', 'conductive'],
  ['绝缘', 'insulating'], ['密封', 'sealing'], ['支撑', 'supporting'], ['驱动', 'driving'], ['传动', 'transmission'], ['散热', 'heat-dissipating']];
const MAT = [['', ''], ['螺纹', 'threaded '], ['金属', 'metal '], ['塑料', 'plastic '], ['环形', 'annular ']];
const NOUN = [['连接件', 'connector'], ['壳体', 'housing'], ['底座', 'base'], ['支架', 'bracket'], ['轴套', 'sleeve'], ['齿轮', 'gear'],
  ['弹簧', 'spring'], ['垫片', 'gasket'], ['卡扣', 'buckle'], ['滑块', 'slider'], ['导轨', 'guide rail'], ['转轴', 'rotating shaft'],
  ['端盖', 'end cover'], ['凸台', 'boss'], ['凹槽', 'groove'], ['通孔', 'through hole'], ['电机', 'motor'], ['传感器', 'sensor'],
  ['控制器', 'controller'], ['电路板', 'circuit board'], ['线缆', 'cable'], ['插头', 'plug'], ['插座', 'socket'], ['阀门', 'valve'],
  ['叶片', 'blade'], ['管道', 'pipe'], ['喷嘴', 'nozzle'], ['把手', 'handle'], ['面板', 'panel'], ['框架', 'frame']];
const TERM_LIST = [];
for (const [a, ae] of ADJ) for (const [m, me] of MAT) for (const [n, ne] of NOUN) TERM_LIST.push([a + m + n, `${ae} ${me}${ne}`]);
const TERMS_USED = TERM_LIST.slice(0, TERMS);

// One patent sentence: its source with inline tags (a bold run, a superscript placeholder), its
// English, the terms it names.
function sentence(n, kind) {
  const t = [pick(TERMS_USED), pick(TERMS_USED), pick(TERMS_USED)];
  const g = `pt${1 + (n % 7)}`;
  if (kind === 'claim') {
    return { src: `根据权利要求${1 + (n % 20)}所述的<g id="${g}">${t[0][0]}</g>,其特征在于,所述${t[1][0]}与所述${t[2][0]}连接<x id="x${n}"/>。`,
      en: `The ${t[0][1]} according to claim ${1 + (n % 20)}, wherein the ${t[1][1]} is connected to the ${t[2][1]}.`, terms: t };
  }
  const v = n % 3;
  if (v === 0) {
    return { src: `在本实施例中,所述<g id="${g}">${t[0][0]}</g>设置于所述${t[1][0]}的一侧,用于支撑所述${t[2][0]}。`,
      en: `In this embodiment, the ${t[0][1]} is arranged on one side of the ${t[1][1]} to support the ${t[2][1]}.`, terms: t };
  }
  if (v === 1) {
    return { src: `如图${1 + (n % 12)}所示,${t[0][0]}通过${t[1][0]}固定在${t[2][0]}上<x id="x${n}"/>。`,
      en: `As shown in FIG. ${1 + (n % 12)}, the ${t[0][1]} is fixed on the ${t[2][1]} by the ${t[1][1]}.`, terms: t };
  }
  return { src: `所述${t[0][0]}的长度为${10 + (n % 90)}mm,所述${t[1][0]}的宽度为${5 + (n % 40)}mm。`,
    en: `The length of the ${t[0][1]} is ${10 + (n % 90)} mm, and the width of the ${t[1][1]} is ${5 + (n % 40)} mm.`, terms: t };
}

const xmlEsc = (t) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const plain = (t) => t.replace(/<[^>]+>/g, '');
// The English target of a generated source, its tags where the source has them.
const taggedEnglish = (s) => {
  let en = s.en;
  const g = /<g id="([^"]+)">([^<]*)<\/g>/.exec(s.src);
  if (g) en = en.replace(s.terms[0][1], `<g id="${g[1]}">${s.terms[0][1]}</g>`);
  const x = /<x id="[^"]+"\/>/.exec(s.src);
  if (x) en = en.replace(/\.$/, x[0] + '.');
  return en;
};

// The patent: paragraphs of one to four segments; of the segments a tenth locked and signed off,
// a fifth translated from the memory, a few drafts, the rest empty; a comment on every 97th.
function patent(n) {
  const head = '<?xml version="1.0" encoding="utf-8"?><xliff xmlns:sdl="http://sdl.com/FileTypes/SdlXliff/1.0" version="1.2" sdl:version="1.0" xmlns="urn:oasis:names:tc:xliff:document:1.2">';
  const comments = [];
  const units = [];
  const segs = [];
  let mid = 0;
  let para = 0;
  while (mid < n) {
    para++;
    const k = Math.min(n - mid, 1 + Math.floor(rnd() * 4));
    const kind = mid > n * 0.8 ? 'claim' : 'desc';
    const ss = [];
    for (let i = 0; i < k; i++) ss.push({ mid: String(++mid), ...sentence(mid, kind) });
    const srcs = [];
    const tgts = [];
    const defs = [];
    for (const s of ss) {
      const r = Number(s.mid) % 20;
      const state = r < 2 ? 'locked' : r < 6 ? 'tm' : r === 6 ? 'draft' : 'empty';
      s.state = state;
      let tgt = state === 'empty' ? '' : taggedEnglish(s);
      if (state === 'draft') tgt = tgt.replace(/^The /, 'A ');
      s.tgt = tgt;
      let srcMrk = `<mrk mtype="seg" mid="${s.mid}">${s.src}</mrk>`;
      if (Number(s.mid) % 97 === 0) {
        const cid = `c${s.mid}-0000-4000-8000-000000000000`;
        comments.push(`<cmt-def id="${cid}"><Comments><Comment severity="Medium" user="reviewer" date="2026-12-01T09:00:00.000+08:00" version="1.0">请核对附图标记 ${s.mid}</Comment></Comments></cmt-def>`);
        srcMrk = `<mrk mtype="seg" mid="${s.mid}"><mrk mtype="x-sdl-comment" sdl:cid="${cid}">${s.src}</mrk></mrk>`;
      }
      srcs.push(srcMrk);
      tgts.push(`<mrk mtype="seg" mid="${s.mid}">${tgt}</mrk>`);
      defs.push(state === 'locked' ? `<sdl:seg id="${s.mid}" locked="true" conf="ApprovedSignOff" origin="tm" percent="100"/>`
        : state === 'tm' ? `<sdl:seg id="${s.mid}" conf="Translated" origin="tm" origin-system="Patents zh-en" percent="${100 - (Number(s.mid) % 3) * 7}"/>`
          : state === 'draft' ? `<sdl:seg id="${s.mid}" conf="Draft" origin="interactive"/>` : `<sdl:seg id="${s.mid}"/>`);
      segs.push(s);
    }
    units.push(`<trans-unit id="p${para}-0000-4000-8000-${String(para).padStart(12, '0')}"><source>${ss.map((s) => s.src).join('')}</source>`
      + `<seg-source>${srcs.join('')}</seg-source><target>${tgts.join('')}</target><sdl:seg-defs>${defs.join('')}</sdl:seg-defs></trans-unit>`);
    // Between paragraphs, the paragraph number a patent carries, not for translation.
    units.push(`<trans-unit id="n${para}-0000-4000-8000-${String(para).padStart(12, '0')}" translate="no"><source><x id="num${para}"/></source></trans-unit>`);
  }
  const tags = [1, 2, 3, 4, 5, 6, 7].map((i) => `<tag id="pt${i}"><bpt name="cf" word-end="false">&lt;cf bold="on"&gt;</bpt><ept name="cf" word-end="false">&lt;/cf&gt;</ept><fmt id="${i}" /></tag>`).join('');
  const text = head + `<doc-info xmlns="http://sdl.com/FileTypes/SdlXliff/1.0"><cmt-defs>${comments.join('')}</cmt-defs></doc-info>`
    + '<file original="C:\\patents\\CN2026-0001.docx" source-language="zh-CN" datatype="x-sdlfilterframework2" target-language="en-US">'
    + `<header><tag-defs xmlns="http://sdl.com/FileTypes/SdlXliff/1.0">${tags}</tag-defs></header><body>`
    + units.join('') + '</body></file></xliff>';
  return { text, segs };
}

// The earlier delivery the memory is built from: `n` locked pairs, a third of the patent's
// untranslated sources among them word for word, the rest sentences of the same kind.
function earlierDelivery(n, segs) {
  const pairs = [];
  const fresh = segs.filter((s) => s.state === 'empty');
  for (let i = 0; i < fresh.length && pairs.length < n; i += 3) pairs.push([fresh[i].src, taggedEnglish(fresh[i])]);
  for (let i = 0; pairs.length < n; i++) {
    const s = sentence(100000 + i, i % 5 ? 'desc' : 'claim');
    pairs.push([s.src.replace(/x(\d+)"/, `y${i}"`), taggedEnglish(s).replace(/x(\d+)"/, `y${i}"`)]);
  }
  const units = pairs.map(([src, tgt], i) => `<trans-unit id="m${i}"><source>${src}</source><seg-source><mrk mtype="seg" mid="${i + 1}">${src}</mrk></seg-source>`
    + `<target><mrk mtype="seg" mid="${i + 1}">${tgt}</mrk></target><sdl:seg-defs><sdl:seg id="${i + 1}" locked="true" conf="ApprovedSignOff"/></sdl:seg-defs></trans-unit>\n`);
  const sdlxliff = '<?xml version="1.0" encoding="utf-8"?>\n<xliff xmlns:sdl="http://sdl.com/FileTypes/SdlXliff/1.0" xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2" sdl:version="1.0">\n'
    + '<file original="earlier.docx" datatype="x-sdlfilterframework2" source-language="zh-CN" target-language="en-US"><body>\n' + units.join('') + '</body></file></xliff>\n';
  const tus = pairs.map(([src, tgt], i) => `<tu tuid="${i + 1}" creationid="translator"><tuv xml:lang="zh-CN"><seg>${xmlEsc(plain(src))}</seg></tuv>`
    + `<tuv xml:lang="en-US"><seg>${xmlEsc(plain(tgt))}</seg></tuv></tu>\n`);
  const tmx = '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header creationtool="walk" creationtoolversion="1" datatype="PlainText" segtype="sentence" adminlang="en-US" srclang="zh-CN" o-tmf="walk"/>\n<body>\n'
    + tus.join('') + '</body></tmx>\n';
  // The generator repeats a sentence now and then: the memory keeps a repeated pair once.
  return { sdlxliff, tmx, distinct: new Set(pairs.map(([a, b]) => `${plain(a)}\u0000${plain(b)}`)).size };
}

// ---------------------------------------------------------------------------------------------
// The fake model

// The segments a request asks for and its kind: a translation batch, a review batch or a
// termbase import chunk (a table's "source\ttarget" lines, as pairs or as raw text).
function asked(body) {
  const batch = batchOf(body);
  const raw = batch.user.startsWith('下面是已确定的 ') ? batch.user.slice(batch.user.indexOf('\n\n') + 2)
    : batch.user.startsWith('你是术语库规范化助手') ? batch.user.slice(batch.user.indexOf('原始文本:\n') + 5) : null;
  if (raw !== null) return { kind: 'import', rows: raw.split('\n').map((l) => l.split('\t')).filter((r) => r.length === 2 && r[0].trim()) };
  return batch;
}

// Answers a translation batch with the English of each source, save for a few batches: every
// 7th answers with prose around its JSON, every 11th leaves its last segment out, every 13th is
// not JSON at all, and the 5th fails with a 500. A review suggests a change to every third
// segment of its batch, in JSON Lines, the 4th review batch with one line broken.
function fakeModel(english) {
  const p = { seen: [], counts: { translate: 0, review: 0, import: 0 }, gave: {}, failed: [], malformed: [], termMissed: [] };
  p.server = createServer((req, res) => {
    let data = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { data += c; });
    req.on('end', () => {
      const reply = (status, content) => {
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(status === 200 ? { choices: [{ message: { role: 'assistant', content }, finish_reason: 'stop' }] } : { error: { message: content } }));
      };
      if (req.method !== 'POST' || req.url !== '/v1/chat/completions') return reply(404, 'not found');
      const batch = asked(data);
      const n = ++p.counts[batch.kind];
      if (process.env.PATENT_WALK_DUMP && n === 1) writeFileSync(`${process.env.PATENT_WALK_DUMP}.${batch.kind}.json`, data);
      p.seen.push({ kind: batch.kind, n, size: (batch.mids || batch.rows).length, at: Date.now() });
      if (batch.kind === 'import') {
        return reply(200, JSON.stringify({ terms: batch.rows.map(([source, target]) => ({ source, target, forms: [source], targetForms: [target], note: '' })) }));
      }
      if (batch.kind === 'translate') {
        if (!p.healthy && n === 5) {
          p.failed.push(...batch.mids);
          return reply(500, 'upstream overloaded');
        }
        const map = {};
        for (const mid of batch.mids) {
          let en = english.get(plain(batch.src[mid])) || `EN ${mid}`;
          // Every 17th segment misses its first term: the check with the terms must find it.
          if (Number(mid) % 17 === 0) {
            en = en.replace(/^(The |In this embodiment, the |As shown in FIG\. \d+, the )([a-z- ]+?)( according| is| by)/, '$1component$3');
            p.termMissed.push(mid);
          }
          map[mid] = p.gave[mid] = withTags(en, batch.src[mid]);
        }
        if (!p.healthy && n % 13 === 0) {
          p.malformed.push(...batch.mids);
          for (const mid of batch.mids) delete p.gave[mid];
          return reply(200, '抱歉,我无法完成这个请求。');
        }
        if (!p.healthy && n % 11 === 0) {
          const last = batch.mids[batch.mids.length - 1];
          p.malformed.push(last);
          delete map[last];
          delete p.gave[last];
        }
        const json = JSON.stringify(map);
        return reply(200, n % 7 === 0 ? `好的,以下是译文:\n\`\`\`json\n${json}\n\`\`\`\n请查收。` : json);
      }
      const lines = [];
      batch.mids.forEach((mid, i) => {
        if (i % 3) return;
        const t = batch.tgt[mid] || '';
        lines.push(JSON.stringify({ mid, severity: 'suggestion', rule: '用词', issue: '冠词可改', suggestion: p.gave['revu ' + mid] = t.replace(/^The /, 'The said ') || 'x' }));
      });
      if (n === 4 && lines.length) lines[0] = lines[0].slice(0, -5);
      return reply(200, lines.join('\n'));
    });
  });
  return new Promise((resolve) => p.server.listen(0, '127.0.0.1', () => { p.url = `http://127.0.0.1:${p.server.address().port}`; resolve(p); }));
}

// ---------------------------------------------------------------------------------------------
// Watching the window

let s;
let win;
const results = [];
const faults = [];

// Runs one road: `start` (the click), then polls `done` (run in the page, answering a truthy
// value once the page shows the result) until it answers or `timeout` passes. Meanwhile the
// page's thread is watched by a chain of timers, and every poll's round trip (which crosses the
// window's thread) is timed.
async function road(name, start, done, { timeout = 600000, args = [] } = {}) {
  const r = { road: name };
  try {
    await s.execute(() => {
      const w = window.__watch = { holds: [], last: performance.now(), on: true };
      (function beat() {
        const now = performance.now();
        if (now - w.last > 100) w.holds.push(Math.round(now - w.last));
        w.last = now;
        if (w.on) setTimeout(beat, 10);
      })();
    });
    const t0 = Date.now();
    await start();
    const asks = [];
    let value;
    for (;;) {
      const a0 = Date.now();
      value = await s.execute(done, ...args);
      asks.push(Date.now() - a0);
      if (value) break;
      if (Date.now() - t0 > timeout) throw new Error(`no result within ${timeout / 1000} s`);
      await new Promise((res) => setTimeout(res, 50));
    }
    r.ms = Date.now() - t0;
    const holds = await s.execute(() => { window.__watch.on = false; return window.__watch.holds; });
    asks.sort((a, b) => a - b);
    r.pageHeldMaxMs = holds.length ? Math.max(...holds) : 0;
    r.pageHeldOver1s = holds.filter((h) => h > 1000).length;
    r.windowAskMaxMs = asks[asks.length - 1];
    r.said = typeof value === 'string' ? value.slice(0, 400) : value;
    if (r.pageHeldMaxMs > 1000 || r.windowAskMaxMs > 1000) faults.push(`${name}: the window was held ${Math.max(r.pageHeldMaxMs, r.windowAskMaxMs)} ms`);
  } catch (e) {
    r.error = String(e && e.message || e).slice(0, 600);
    faults.push(`${name}: ${r.error}`);
  }
  results.push(r);
  console.log(JSON.stringify(r));
  return r;
}

const problem = (what) => { faults.push(what); console.log(JSON.stringify({ fault: what })); };

// What an XML reader says of the file: '' when well-formed.
function xmlComplaint(path) {
  for (const [cmd, args] of [['xmllint', ['--noout', '--huge', path]],
    ['python3', ['-c', 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])', path]]]) {
    const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 1 << 26 });
    if (r.error && r.error.code === 'ENOENT') continue;
    return r.status === 0 ? '' : `${cmd}: ${(r.stderr || r.stdout || String(r.status)).slice(0, 400)}`;
  }
  return 'no XML reader';
}

// The plain text of every segment's target in the file, read by python's DOM (an independent
// reader): deletions of tracked changes left out.
function fileTargets(path) {
  const py = `
import sys, json, xml.dom.minidom
d = xml.dom.minidom.parse(sys.argv[1])
def text(n):
    out = []
    for c in n.childNodes:
        if c.nodeType == c.TEXT_NODE: out.append(c.data)
        elif c.nodeType == c.ELEMENT_NODE:
            if c.localName == 'mrk' and c.getAttribute('mtype') == 'x-sdl-deleted': continue
            out.append(text(c))
    return ''.join(out)
res = {}
for t in d.getElementsByTagName('target'):
    for m in t.getElementsByTagName('mrk'):
        if m.getAttribute('mtype') == 'seg': res[m.getAttribute('mid')] = text(m)
print(json.dumps(res))`;
  const r = spawnSync('python3', ['-c', py, path], { encoding: 'utf8', maxBuffer: 1 << 28 });
  if (r.status !== 0) return null;
  return JSON.parse(r.stdout);
}

const pageTargets = () => s.execute(() => {
  const m = window.linvoWorkbench.model;
  return Object.fromEntries(m.segments.map((x) => [x.mid, m.plainTarget(x)]));
});

// The file read after a write: well-formed, and holding every target the page shows.
async function fileAgrees(path, what) {
  const complaint = xmlComplaint(path);
  if (complaint) return problem(`${what}: the XML reader refuses the file: ${complaint}`);
  const file = fileTargets(path);
  const shown = await pageTargets();
  const differ = Object.keys(shown).filter((mid) => (file[mid] ?? '') !== shown[mid]);
  console.log(JSON.stringify({ check: what, segments: Object.keys(shown).length, differ: differ.length, first: differ.slice(0, 3).map((m) => [m, shown[m], file[m]]) }));
  if (differ.length) problem(`${what}: ${differ.length} targets in the file differ from the page's`);
}

// ---------------------------------------------------------------------------------------------
// The walk

const home = makeHome('linvo-patent-walk-');
const logs = [];
let model;
try {
  const { text, segs } = patent(SEGMENTS);
  const english = new Map(segs.map((x) => [plain(x.src), x.en]));
  const doc = join(home, 'docs', 'CN2026-0001.sdlxliff');
  writeFileSync(doc, text);
  const earlier = earlierDelivery(PAIRS, segs);
  const earlierDoc = join(home, 'docs', 'delivered-2025.sdlxliff');
  writeFileSync(earlierDoc, earlier.sdlxliff);
  const tmx = join(home, 'docs', 'patents-2025.tmx');
  writeFileSync(tmx, earlier.tmx);
  const table = join(home, 'docs', 'patent-terms.xlsx');
  writeFileSync(table, xlsx([['中文', 'English'], ...TERMS_USED]));
  const realCopy = join(home, 'docs', 'XuanZang.tmx');
  if (existsSync(realTmx)) copyFileSync(realTmx, realCopy);
  else console.log(JSON.stringify({ skipped: `the real TMX: ${realTmx} is absent` }));
  console.log(JSON.stringify({ generated: { segments: segs.length, untranslated: segs.filter((x) => x.state === 'empty').length,
    locked: segs.filter((x) => x.state === 'locked').length, docBytes: text.length, memoryPairs: PAIRS, distinctPairs: earlier.distinct, terms: TERMS_USED.length } }));

  model = await fakeModel(english);
  const env = homeEnv(home, 'http://127.0.0.1:9', { LINVO_CHANNEL: 'dev', LINVO_DEEPSEEK_BASE_URL: model.url });
  win = await startWindow(app, env);
  s = win.s;
  await s.setScriptTimeout(600000);
  await answerConfirms(s, true);
  await s.execute(() => { window.prompt = (q, d) => d ?? ''; });

  // The engine: the provider with the translator's key, batches of 30.
  await s.click('#tabs button[data-page="engines"]');
  await s.waitFor(() => document.getElementById('page-engines').dataset.drawn === 'true', { what: 'the engine form' });
  await s.execute(() => {
    const kind = document.getElementById('engine-kind');
    kind.value = 'api';
    kind.dispatchEvent(new Event('change'));
    kind.closest('.form').querySelectorAll('select')[1].value = 'deepseek';
    document.querySelectorAll('#page-engines input[type=number]')[1].value = '30';
    document.getElementById('engine-msg').textContent = '';
  });
  await s.click('#engine-save');
  await s.waitFor(() => document.getElementById('engine-msg').textContent === '已保存。', { what: 'the engine saved' });
  await s.execute(() => { document.querySelector('#page-engines [data-provider="deepseek"] input[type=password]').value = 'sk-patent-walk-0123456789'; });
  await s.execute(() => [...document.querySelectorAll('#page-engines [data-provider="deepseek"] button')].find((b) => b.textContent === '保存密钥').click());
  await s.waitFor(() => /DeepSeek 密钥已保存/.test(document.body.textContent), { what: 'the key saved' });

  // The memory: the earlier delivery registered and the memory rebuilt from it.
  await s.click('#tabs button[data-page="memory"]');
  await s.waitFor(() => document.getElementById('page-memory').dataset.drawn === 'true' && document.getElementById('tm-register'), { what: 'the memory page' });
  await s.execute((p) => {
    document.getElementById('tm-source-path').value = p;
    document.getElementById('tm-source-lang').value = 'zh-CN';
    document.getElementById('tm-target-lang').value = 'en-US';
    document.getElementById('tm-source-msg').hidden = true;
  }, earlierDoc);
  await road('memory: register a delivery of ' + PAIRS + ' pairs and rebuild', () => s.click('#tm-register'), () => {
    const m = document.getElementById('tm-source-msg');
    return m && !m.hidden && !/^正在/.test(m.textContent) && m.textContent;
  });
  const stats = await s.invoke('tm_stats');
  console.log(JSON.stringify({ memory: stats.value }));
  if (!stats.value || stats.value.count !== earlier.distinct) problem(`memory: ${JSON.stringify(stats.value)} pairs after the rebuild, ${earlier.distinct} distinct given`);

  // The termbases: the table of terms, the generated TMX and the real one.
  const newTermbase = async (name) => {
    await s.execute(() => { delete document.getElementById('page-libs').dataset.drawn; });
    await s.click('#tabs button[data-page="libs"]');
    await s.waitFor(() => document.querySelector('#page-libs .create-name'), { what: 'the libraries', timeout: 120000 });
    await s.execute((n) => {
      document.querySelector('#page-libs .create-name').value = n;
      document.querySelector('#page-libs .create-source').value = 'zh-CN';
      document.querySelector('#page-libs .create-target').value = 'en-US';
    }, name);
    await s.click('#page-libs .create-button');
    await s.waitFor(() => document.getElementById('import-sheet'), { what: 'the termbase editor', timeout: 120000 });
    await s.execute(() => { const m = document.getElementById('import-msg'); m.hidden = true; m.textContent = ''; });
  };
  const imported = () => {
    const m = document.getElementById('import-msg');
    const saved = document.getElementById('termbase-msg');
    return m && !m.hidden && !/^正在/.test(m.textContent) && (m.dataset.kind === 'error' || /^已保存/.test(saved.textContent)) && m.textContent + ' / ' + saved.textContent;
  };
  await newTermbase('专利术语');
  await s.invoke('plugin:automation|answer_dialog', { path: table });
  const terms = await road(`termbase: import ${TERMS_USED.length} terms from a table`, () => s.click('#import-sheet'), imported);
  if (!/导入 \d+ 条新术语/.test(terms.said || '')) problem(`termbase from the table: ${terms.said}`);
  await newTermbase('专利记忆 TMX');
  await s.invoke('plugin:automation|answer_dialog', { path: tmx });
  const tmxRoad = await road(`termbase: import a TMX of ${PAIRS} pairs`, () => s.click('#import-tmx'), imported);
  if (!new RegExp(`读到 ${PAIRS} 对 zh-CN → en-US,新增 ${earlier.distinct} 条`).test(tmxRoad.said || '')) problem(`the TMX import: ${tmxRoad.said}`);
  if (existsSync(realCopy)) {
    await newTermbase('玄奘');
    await s.invoke('plugin:automation|answer_dialog', { path: realCopy });
    await road('termbase: import the real TMX', () => s.click('#import-tmx'), imported);
  }
  // The TMX termbase is the memory read as terms: the checks use the table's terms alone.
  const bases = (await s.invoke('list_termbases')).value;
  const byName = Object.fromEntries(bases.map((b) => [b.name, b.id]));
  console.log(JSON.stringify({ termbases: bases.map((b) => [b.name, b.count]) }));
  await s.execute(() => { delete document.getElementById('page-libs').dataset.drawn; });
  await road('libraries page drawn with the termbases', () => s.click('#tabs button[data-page="libs"]'),
    () => document.getElementById('page-libs').dataset.drawn === 'true' && document.querySelectorAll('#page-libs tr[data-lib]').length);
  for (const name of ['专利记忆 TMX', '玄奘']) {
    if (!byName[name]) continue;
    await s.execute((id) => {
      const box = document.querySelector(`#page-libs tr[data-lib="${id}"] input[type=checkbox]`);
      if (box && box.checked) { box.checked = false; box.dispatchEvent(new Event('change')); }
    }, byName[name]);
  }
  const chosen = await s.execute(() => [...document.querySelectorAll('#page-libs tr[data-lib] input[type=checkbox]')].map((b) => b.checked));
  console.log(JSON.stringify({ termbasesChosen: chosen }));

  // Open.
  await s.invoke('plugin:automation|answer_dialog', { path: doc });
  await s.click('#tabs button[data-page="work"]');
  await s.execute(() => { window.linvoWorkbench.openSettled = null; });
  await road('open the patent', () => s.click('#open'), (p) => {
    const m = window.linvoWorkbench.model;
    const o = window.linvoWorkbench.openSettled;
    return m && m.path === p && o && o.path === p && document.querySelectorAll('#grid .row').length > 0 && !document.getElementById('check').disabled
      && document.getElementById('doc-counts').textContent;
  }, { args: [doc] });
  const opened = await s.execute(() => window.linvoWorkbench.model.segments.length);
  if (opened !== SEGMENTS) problem(`open: ${opened} segments shown of ${SEGMENTS}`);
  const before = await pageTargets();
  for (const x of segs) if ((before[x.mid] ?? '') !== plain(x.tgt)) { problem(`open: segment ${x.mid} reads "${before[x.mid]}", the file "${plain(x.tgt)}"`); break; }

  // The memory's offers: segment after segment as the translator moves down the untranslated
  // ones, each timed until its offers are drawn.
  const fresh = segs.filter((x) => x.state === 'empty').slice(0, 60);
  const offers = [];
  let offered = 0;
  for (const x of fresh) {
    const r = await s.executeAsync((mid) => new Promise((resolve) => {
      const w = window.linvoWorkbench;
      const before = w.sideRenders || 0;
      const t0 = performance.now();
      w.grid.selectIndex(w.model.index.get(mid));
      (function wait() {
        const box = document.getElementById('side-matches');
        const drawn = (w.sideRenders || 0) > before && box.querySelector('.tm-match, .msg, .empty, .item');
        if (drawn && !/正在/.test(box.textContent)) resolve({ ms: performance.now() - t0, hit: !!box.querySelector('.tm-match'), text: box.textContent.slice(0, 200) });
        else if (performance.now() - t0 > 30000) resolve({ ms: 30000, hit: false, text: 'timeout: ' + box.textContent.slice(0, 200) });
        else setTimeout(wait, 5);
      })();
    }), x.mid);
    offers.push(r.value.ms);
    if (r.value.hit) offered++;
  }
  // A small job holds fewer than 60 untranslated segments: the figures are of those measured.
  offers.sort((a, b) => a - b);
  const asked = offers.length;
  const middle = asked ? (offers[(asked - 1) >> 1] + offers[asked >> 1]) / 2 : null;
  const lookup = { road: `memory lookup on ${asked} untranslated segments`, medianMs: middle === null ? null : Math.round(middle),
    maxMs: asked ? Math.round(offers[asked - 1]) : null, withOffer: offered };
  results.push(lookup);
  console.log(JSON.stringify(lookup));
  // A third are in the memory word for word: fewer than a quarter offered is a fault.
  if (offered * 4 < asked) problem(`memory lookup: only ${offered} of ${asked} segments got an offer (a third are in the memory word for word)`);

  // The batch translation of every untranslated segment.
  const untranslated = Object.entries(before).filter(([, t]) => !t.trim()).map(([mid]) => mid);
  await s.execute(() => { document.getElementById('job-scope').value = 'untranslated'; document.getElementById('work-msg').hidden = true; });
  const job = await road(`translate ${untranslated.length} untranslated segments in batches`, () => s.click('#translate'), () => {
    const m = document.getElementById('work-msg');
    return document.getElementById('job').hidden && !m.hidden && /^翻译/.test(m.textContent) && m.textContent;
  });
  const after = await pageTargets();
  const batches = model.seen.filter((x) => x.kind === 'translate');
  console.log(JSON.stringify({ batches: batches.length, sizes: [...new Set(batches.map((b) => b.size))], failed: model.failed.length, malformed: model.malformed.length }));
  let wrong = 0;
  let missingT = 0;
  for (const mid of untranslated) {
    const want = model.gave[mid] !== undefined ? plain(model.gave[mid]) : undefined;
    if (want === undefined) { if (after[mid]) wrong++; else missingT++; continue; }
    if (after[mid] !== want) wrong++;
  }
  for (const [mid, t] of Object.entries(before)) if (!untranslated.includes(mid) && after[mid] !== t) { problem(`translate: segment ${mid} outside the job changed`); break; }
  console.log(JSON.stringify({ translated: untranslated.length - missingT, untranslatedLeft: missingT, wrong }));
  if (wrong) problem(`translate: ${wrong} targets differ from the model's answer`);
  const leftOut = model.failed.length + model.malformed.length;
  if (missingT && !/出错|失败|未/.test(job.said || '')) problem(`translate: ${missingT} segments left untranslated, the page said "${job.said}"`);
  if (leftOut && /^翻译完成/.test(job.said || '') && !/失败|出错|未/.test(job.said)) problem(`translate: ${leftOut} segments unanswered, the page called it done: ${job.said}`);

  // The mechanical check with the terms.
  await s.execute(() => { document.getElementById('report-msg').hidden = true; });
  const checked = await road('mechanical check of the whole patent', () => s.click('#check'), () => {
    const m = document.getElementById('report-msg');
    return !m.hidden && /通过|错误|警告|失败/.test(m.textContent) && m.textContent;
  });
  const missed = model.termMissed.filter((mid) => model.gave[mid] !== undefined);
  const termFound = await s.execute((mids) => {
    const f = window.linvoWorkbench.model.findings;
    const kinds = {};
    for (const x of [...f.values()].flat()) kinds[x.kind] = (kinds[x.kind] || 0) + 1;
    return { kinds, onMissed: mids.filter((mid) => (f.get(mid) || []).some((x) => x.kind === 'term')).length };
  }, missed);
  console.log(JSON.stringify({ findings: termFound.kinds, termMissed: missed.length, termFoundOnThem: termFound.onMissed }));
  if (termFound.onMissed < missed.length) problem(`check: ${missed.length - termFound.onMissed} of ${missed.length} segments missing a term were not found`);
  if (/失败/.test(checked.said || '')) problem(`check: ${checked.said}`);

  // The review of everything, each suggestion accepted.
  await s.execute(() => { document.getElementById('job-scope').value = 'all'; document.getElementById('work-msg').hidden = true; });
  const review = await road('review of the whole patent', () => s.click('#review'), () => {
    const m = document.getElementById('work-msg');
    return document.getElementById('job').hidden && !m.hidden && /^审校/.test(m.textContent) && m.textContent;
  });
  const suggested = Object.keys(model.gave).filter((k) => k.startsWith('revu ')).length;
  console.log(JSON.stringify({ reviewBatches: model.counts.review, suggested }));
  if (review.said && !/^审校完成/.test(review.said)) problem(`review: ${review.said}`);
  const accept = await road('accept every review suggestion', async () => {
    await s.execute(() => {
      window.__accepted = 0;
      // Each click's own time (its handler draws synchronously), by kind.
      const took = window.__clickMs = { accept: [], more: [] };
      const timed = (kind, b) => { const t0 = performance.now(); b.click(); took[kind].push(Math.round(performance.now() - t0)); };
      (function next() {
        const more = document.querySelector('#report .report-more');
        const b = [...document.querySelectorAll('#report .item')].find((i) => i.querySelector('.decision.pending'));
        if (b) { timed('accept', b.querySelector('.accept')); window.__accepted++; setTimeout(next, 0); return; }
        if (more) { timed('more', more); setTimeout(next, 0); return; }
        window.__acceptDone = true;
      })();
    });
  }, () => window.__acceptDone && String(window.__accepted));
  const clicks = await s.execute(() => Object.fromEntries(Object.entries(window.__clickMs).map(([k, v]) => {
    const x = [...v].sort((a, b) => a - b);
    return [k, { clicks: x.length, medianMs: x[x.length >> 1], maxMs: x[x.length - 1], last: v.slice(-3) }];
  })));
  console.log(JSON.stringify({ accepted: accept.said, clicks }));

  // Save, then the tracked changes.
  const docBefore = readFileSync(doc, 'utf8');
  await clearShown(s, 'work-msg');
  await road('save', () => s.click('#save'), () => {
    const m = document.getElementById('work-msg');
    return !m.hidden && /保存/.test(m.textContent) && m.textContent;
  });
  if (readFileSync(doc, 'utf8') === docBefore) problem('save: the file is as it was');
  await fileAgrees(doc, 'after the save');
  const writeTracked = (name) => s.execute(() => { for (const id of ['fixes-summary', 'work-msg']) document.getElementById(id).hidden = true; window.__written = window.linvoWorkbench.model; })
    .then(() => road(name, () => s.click('#apply-fixes'), (p) => {
      const f = document.getElementById('fixes-summary');
      const m = document.getElementById('work-msg');
      if (!m.hidden && /写入修订(失败|未完成)|没有可写入/.test(m.textContent)) return 'refused: ' + m.textContent;
      const w = window.linvoWorkbench.model;
      return !f.hidden && w !== window.__written && w && w.path === p && !document.getElementById('check').disabled && f.textContent;
    }, { args: [doc] }));
  let tracked = await writeTracked('write tracked changes');
  if (/^refused: .*尚未翻译/.test(tracked.said || '')) {
    // Refused for the segments the model left untranslated: as the translator does, they are
    // translated again (the model answering well now) and saved, and the write made again.
    console.log(JSON.stringify({ refusedFirst: tracked.said.slice(0, 300) }));
    model.healthy = true;
    await s.execute(() => { document.getElementById('job-scope').value = 'untranslated'; document.getElementById('work-msg').hidden = true; });
    const again = await road('translate the segments left untranslated', () => s.click('#translate'), () => {
      const m = document.getElementById('work-msg');
      return document.getElementById('job').hidden && !m.hidden && /^翻译/.test(m.textContent) && m.textContent;
    });
    if (!/^翻译完成:写入 \d+ 条译文(\(未保存\))?。?$/.test(again.said || '')) problem(`the second translation: ${again.said}`);
    const empty = Object.values(await pageTargets()).filter((x) => !x.trim()).length;
    if (empty) problem(`after the second translation ${empty} segments are still empty`);
    await clearShown(s, 'work-msg');
    await road('save again', () => s.click('#save'), () => {
      const m = document.getElementById('work-msg');
      return !m.hidden && /保存/.test(m.textContent) && m.textContent;
    });
    await fileAgrees(doc, 'after the second save');
    tracked = await writeTracked('write tracked changes again');
  }
  if (/^refused/.test(tracked.said || '')) problem(`tracked changes: ${tracked.said}`);
  await fileAgrees(doc, 'after the tracked changes');
  if (!/^refused/.test(tracked.said || '')) {
    const written = readFileSync(doc, 'utf8');
    console.log(JSON.stringify({ trackedFile: { added: (written.match(/mtype="x-sdl-added"/g) || []).length, deleted: (written.match(/mtype="x-sdl-deleted"/g) || []).length } }));
  }

  // The report (TSV and HTML) and the target exported.
  for (const kind of ['tsv', 'html']) {
    const out = join(home, 'docs', `report.${kind}`);
    await s.invoke('plugin:automation|answer_dialog', { path: out });
    await clearShown(s, 'work-msg');
    await s.execute(() => { document.getElementById('report-msg').hidden = true; });
    await s.click('#check');
    await s.waitFor(() => { const m = document.getElementById('report-msg'); return !m.hidden && /通过|错误|警告|失败/.test(m.textContent); }, { what: 'the check', timeout: 300000 });
    await road(`save the report as ${kind}`, () => s.execute((k) => [...document.querySelectorAll('#report-msg button')].find((b) => b.textContent === `保存报告(${k.toUpperCase()})`).click(), kind),
      () => { const m = document.getElementById('work-msg'); return !m.hidden && m.textContent; });
    if (!existsSync(out)) problem(`report ${kind}: no file`);
    else console.log(JSON.stringify({ report: kind, bytes: readFileSync(out).length, lines: readFileSync(out, 'utf8').split('\n').length }));
  }
  const exported = join(home, 'docs', 'CN2026-0001.export.sdlxliff');
  await s.invoke('plugin:automation|answer_dialog', { path: exported });
  await clearShown(s, 'work-msg');
  await road('export the target file', async () => { await s.execute(() => { document.getElementById('more').open = true; }); await s.click('#export'); },
    () => { const m = document.getElementById('work-msg'); return !m.hidden && m.textContent; });
  if (existsSync(exported)) {
    const c = xmlComplaint(exported);
    if (c) problem(`export: ${c}`);
  } else problem('export: no file');

  // Closed and opened again: everything as it was left.
  const left = await pageTargets();
  const leftCounts = await s.execute(() => document.getElementById('doc-counts').textContent);
  await stopWindow(win, logs);
  win = await startWindow(app, env);
  s = win.s;
  await s.setScriptTimeout(600000);
  await answerConfirms(s, true);
  await s.invoke('plugin:automation|answer_dialog', { path: doc });
  await s.execute(() => { window.linvoWorkbench.openSettled = null; });
  await road('reopen after a restart', () => s.click('#open'), (p) => {
    const m = window.linvoWorkbench.model;
    const o = window.linvoWorkbench.openSettled;
    return m && m.path === p && o && o.path === p && document.querySelectorAll('#grid .row').length > 0 && document.getElementById('doc-counts').textContent;
  }, { args: [doc] });
  const again = await pageTargets();
  const changed = Object.keys(left).filter((mid) => again[mid] !== left[mid]);
  const againCounts = await s.execute(() => document.getElementById('doc-counts').textContent);
  console.log(JSON.stringify({ reopened: { changed: changed.length, counts: [leftCounts, againCounts], draft: await s.execute(() => { const o = document.getElementById('draft-offer'); return o.hidden ? '' : o.textContent.trim(); }) } }));
  if (changed.length) problem(`reopen: ${changed.length} targets differ from what was left, e.g. ${changed[0]}: "${left[changed[0]]}" / "${again[changed[0]]}"`);
} catch (e) {
  problem('walk stopped: ' + (e && e.stack || e));
} finally {
  await stopWindow(win || {}, logs).catch(() => {});
  if (model) model.server.close();
  if (process.env.PATENT_WALK_LOG) writeFileSync(process.env.PATENT_WALK_LOG, logs.join('\n'));
  if (!process.env.PATENT_WALK_KEEP) removeHome(home);
  else console.log(JSON.stringify({ home }));
  console.log(JSON.stringify({ summary: { faults } }));
  process.exitCode = faults.length ? 1 : 0;
}
