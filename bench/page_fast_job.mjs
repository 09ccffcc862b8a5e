// A translation of a generated document through an engine that answers at once, in the real
// window: the time from the click to the job's closing word, the frames the page paints meanwhile
// (the longest stretch without one, and how many stretches went over 100 ms), and, in a second
// run, the job bar's cancel pressed once a number of batches have been asked for: how long the
// click waits for its answer, how long until the job has ended, and how many batches the program
// sent in all. The engine is the cloud's, on loopback, answering each batch as it comes. With a
// document given, that file is translated instead (every segment, the question before overwriting
// confirmed ones answered yes). A large job's draft passes its bound: the drafts written and those
// held back (not sent, since the program would refuse them) are counted, and the stretches over
// 50 ms too, which is what a draft made and sent for nothing held the page for.
// Usage (under a display, e.g. xvfb-run): node bench/page_fast_job.mjs <app> [segments] [batches before the cancel] [document]
// Prints one JSON object of the measures.
import { mkdirSync, writeFileSync, copyFileSync } from 'node:fs';
import { join } from 'node:path';
import { chineseDocument, openDocument, answerConfirms, clearShown, startWindow, stopWindow, until } from '../desktop/tests/e2e/steps.mjs';
import { makeHome, homeEnv, removeHome } from '../desktop/tests/e2e/home.mjs';
import { fakeCloud, signIn } from '../desktop/tests/e2e/fake_cloud.mjs';

const app = process.argv[2];
const count = Number(process.argv[3] || 3000);
const cancelAfter = Number(process.argv[4] || 60);
const given = process.argv[5] || '';
if (!app) {
  console.error('usage: node bench/page_fast_job.mjs <app> [segments] [batches before the cancel] [document]');
  process.exit(2);
}

const sent = [];
const cloud = await fakeCloud((req, body, reply) => {
  if (req.method !== 'POST' || req.url !== '/v1/linvo/translate') return false;
  sent.push(Date.now());
  const user = body.messages.find((m) => m.role === 'user').content;
  const batch = JSON.parse(user.slice(user.lastIndexOf('\n[') + 1));
  reply(200, { content: JSON.stringify(Object.fromEntries(batch.map((x) => [x.mid, `EN(${x.src})`]))), usage: { in: 1 }, cost_points: 1 });
  return true;
});

// The closing word of the translation, once the job bar is gone.
const closingWord = (s) => s.waitFor(() => {
  const m = document.getElementById('work-msg');
  return !m.hidden && /^翻译/.test(m.textContent) && document.getElementById('job').hidden && m.textContent.split('\n')[0];
}, { what: 'the closing word', timeout: 300000 });

async function run(cancel) {
  const home = makeHome('linvo-bench-job-');
  const dir = join(home, 'data', 'com.linvo.translation');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'settings.json'), JSON.stringify({ ui: { engine: { kind: 'cloud', provider: 'anthropic', model: '', maxTokens: 4096 }, batchSize: 10 } }));
  const w = await startWindow(app, homeEnv(home, cloud.url));
  const s = w.s;
  try {
    await s.click('#tabs button[data-page="account"]');
    await s.waitFor(() => document.getElementById('account-login') || document.getElementById('account-logout'), { what: 'the account page' });
    if (await s.execute(() => !!document.getElementById('account-login'))) await signIn(s);
    await s.click('#tabs button[data-page="work"]');
    const doc = join(home, 'docs', 'job.sdlxliff');
    if (given) {
      mkdirSync(join(home, 'docs'), { recursive: true });
      copyFileSync(given, doc);
    } else {
      chineseDocument(doc, Array.from({ length: count }, (_, i) => [`第${i + 1}项权利要求所述的组合物,其特征在于成分${i}。`, '']));
    }
    await answerConfirms(s, true);
    await openDocument(s, doc, { timeout: 120000 });
    await clearShown(s, 'work-msg');
    await s.execute(() => {
      const g = window.__gaps = [];
      let last = performance.now();
      const tick = (t) => { if (t - last > 50) g.push(t - last); last = t; requestAnimationFrame(tick); };
      requestAnimationFrame(tick);
    });
    const before = sent.length;
    if (given) await s.execute(() => { document.getElementById('job-scope').value = 'all'; });
    const t0 = Date.now();
    await s.click('#translate');
    const out = {};
    if (cancel) {
      await until(() => sent.length >= before + cancelAfter, 'the batches before the cancel', 120000);
      const t1 = Date.now();
      // A page held until every batch has come finds no job bar left to click.
      out.cancelClicked = await s.click('#job-cancel').then(() => true, () => false);
      out.cancelClickMs = Date.now() - t1;
      out.word = await closingWord(s);
      out.cancelToEndMs = Date.now() - t1;
      out.batchesSent = sent.length - before;
    } else {
      out.word = await closingWord(s);
      out.jobMs = Date.now() - t0;
      const gaps = await s.execute(() => window.__gaps);
      out.longestWithoutFrameMs = Math.round(Math.max(0, ...gaps));
      out.stretchesOver100Ms = gaps.filter((g) => g > 100).length;
      out.stretchesOver50Ms = gaps.length;
      out.msInStretchesOver50Ms = Math.round(gaps.reduce((a, b) => a + b, 0));
      out.batchesSent = sent.length - before;
      out.drafts = await s.execute(() => ({ written: window.linvoWorkbench.draftsWritten || 0, heldBack: window.linvoWorkbench.draftsHeldBack || 0 }));
    }
    return out;
  } finally {
    await stopWindow(w);
    removeHome(home);
  }
}

const result = { ...(given ? { document: given } : { segments: count }), job: await run(false), cancelled: await run(true) };
cloud.server.close();
console.log(JSON.stringify(result));
process.exit(0);
