// Steps on the assistant page that the agent's window tests take through the real programs, each
// waiting for the page's event. `s` is the page's WebDriver session.
import { before, after } from 'node:test';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { fakeCloud, signIn } from './fake_cloud.mjs';
import { filesNamed, makeHome, realSidecarEnv, removeHome } from './home.mjs';
import { clickByText, snapshot, startWindow, stopWindow } from './steps.mjs';
import { modelReplies, scriptedModel } from './model_stream.mjs';

// A fresh home named from `prefix` for a program with the companion agent switched on, and the
// maker's cloud on 127.0.0.1, whose model `answerModel` answers: {home, dataDir, env, cloud}.
export async function agentHome(prefix, answerModel) {
  const cloud = await fakeCloud(answerModel);
  const home = makeHome(prefix, ['data', 'config', 'cache', 'state']);
  const dataDir = join(home, 'data', 'com.linvo.translation');
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ state: { petAgentEnabled: true } }));
  return { home, dataDir, env: realSidecarEnv(home, cloud.url), cloud };
}

// Leaves the run's traces among the artefacts as `name`-program.log (the program's logs, one per
// start) and `name`-model-requests.json, stops the cloud and removes the home (kept with
// LINVO_E2E_KEEP). `place` is what agentHome answered, or nothing when the file was skipped.
export function leaveAgentHome(name, place, logs, modelRequests) {
  if (!place) return;
  const out = process.env.LINVO_E2E_OUT || join(tmpdir(), 'linvo-e2e-artifacts');
  mkdirSync(out, { recursive: true });
  writeFileSync(join(out, name + '-program.log'), logs.join('\n=== restart ===\n'));
  writeFileSync(join(out, name + '-model-requests.json'), JSON.stringify(modelRequests, null, 1));
  place.cloud.server.close();
  if (!process.env.LINVO_E2E_KEEP) removeHome(place.home);
}

// The paths below the home's "state" folder (the sidecar's) for which `take(path, entry)` says
// yes, at most `depth` folders down; a folder that is taken is not entered.
export function findInState(home, take, depth = 8) {
  const found = [];
  const walkDir = (dir, level) => {
    if (level > depth) return;
    let entries = [];
    try { entries = readdirSync(dir, { withFileTypes: true }); } catch { return; }
    for (const e of entries) {
      const p = join(dir, e.name);
      if (take(p, e)) found.push(p);
      else if (e.isDirectory()) walkDir(p, level + 1);
    }
  };
  walkDir(join(home, 'state'), 0);
  return found;
}

// The host folder of `/mnt/user-data/<sub>` of the one conversation whose user data holds the
// file `made` (a path below "user-data", as 'outputs/glossary.md').
export function threadFolder(home, sub, made) {
  const found = findInState(home, (p, e) => e.isDirectory() && e.name === 'user-data' && existsSync(join(p, made)));
  if (found.length !== 1) throw new Error(`${found.length} conversations hold ${made}: ${JSON.stringify(found)}`);
  return join(found[0], sub);
}

// A walk's scripted model: replies marked `tag`, conversations titled `title` (a text, or a
// function of the title request's body), each request kept in `requests` and answered by the
// first step of `script()` that takes it. `call` makes a tool call
// whose id starts with `callPrefix`. {replies, reply, requests, answerModel, call}
export function scriptedWalk(tag, title, script, callPrefix) {
  const replies = modelReplies(tag);
  const requests = [];
  let seq = 0;
  return {
    replies,
    reply: replies.stream,
    requests,
    answerModel: scriptedModel(replies, { title: typeof title === 'function' ? title : () => title, script, requests }),
    call: (name, args) => ({ id: callPrefix + (++seq), name, args }),
  };
}

// One window for a file's tests: before them a fresh agent home named from `prefix`, the program
// started in it, signed in and on the assistant page; after them stopped, its traces kept as
// `name`. Nothing starts when `missing` says why not. {s(), place, logs}
export function walkWindow(app, name, prefix, walk, missing) {
  const w = { win: null, place: null, logs: [], s: () => w.win.s };
  before(async () => {
    if (missing) return;
    w.place = await agentHome(prefix, walk.answerModel);
    w.win = await startWindow(app, w.place.env);
    await signIn(w.s());
    await openAgentPage(w.s());
  });
  after(async () => {
    if (w.win) await stopWindow(w.win, w.logs);
    leaveAgentHome(name, w.place, w.logs, walk.requests);
  });
  return w;
}

// Opens the assistant page and waits until it says the runtime is ready.
export async function openAgentPage(s) {
  await s.click('#tabs button[data-page="agent"]');
  await s.waitFor(() => /运行时:就绪/.test(document.getElementById('agent-status').textContent), { what: 'the runtime ready', timeout: 120000 })
    .catch(async (e) => { throw new Error(e.message + ' / status: ' + await s.execute(() => document.getElementById('agent-status').textContent)); });
}

export async function sendText(s, text) {
  await s.execute((t) => { document.getElementById('agent-text').value = t; }, text);
  await s.click('#agent-send');
}

// Waits until the turn has ended with `text` in the log after the last message the translator
// sent (the turn's own part of the log: the same text from an earlier turn does not count);
// answers the whole log's text. A failure keeps a picture of the window and says what the page
// showed.
export async function waitForAnswer(s, text, what, timeout = 90000) {
  return s.waitFor((t) => {
    const log = document.getElementById('agent-log');
    if (document.getElementById('agent-busy').textContent !== '') return false;
    const asked = [...log.children].filter((n) => n.classList.contains('agent-msg') && n.classList.contains('user')).pop();
    let turn = '';
    for (let n = asked ? asked.nextElementSibling : log.firstElementChild; n; n = n.nextElementSibling) turn += n.textContent;
    return turn.includes(t) && log.textContent;
  }, { what, timeout }, text).catch(async (e) => {
    await snapshot(s, 'agent-failed-' + what.replace(/\W+/g, '-'));
    const page = await s.execute(() => ({ log: document.getElementById('agent-log').textContent, busy: document.getElementById('agent-busy').textContent,
      cards: document.getElementById('agent-permissions').textContent, status: document.getElementById('agent-status').textContent }));
    throw new Error(e.message + '\n' + JSON.stringify(page, null, 1));
  });
}

// Starts a new conversation `title`; answers its id.
export async function newConversation(s, title) {
  await s.execute((t) => { document.getElementById('agent-new-title').value = t; }, title);
  await s.click('#agent-new');
  await s.waitFor((t) => document.getElementById('agent-title').textContent === t, { what: 'the conversation ' + title }, title);
  return s.execute(() => document.querySelector('#agent-conversations li.active').dataset.id);
}

// Selects the listed conversation `id` and waits until it is the one shown.
export async function selectConversation(s, id) {
  await s.waitFor((x) => document.querySelector(`#agent-conversations li[data-id="${x}"]`), { what: 'the conversation listed', timeout: 30000 }, id);
  await s.execute((x) => document.querySelector(`#agent-conversations li[data-id="${x}"]`).click(), id);
  await s.waitFor((x) => { const a = document.querySelector('#agent-conversations li.active'); return a && a.dataset.id === x; }, { what: 'the conversation ' + id }, id)
    .catch(async (e) => { throw new Error(e.message + ' / ' + await s.execute(() => document.getElementById('agent-conversations').textContent)); });
}

// Decides the card of the current conversation that waits for a decision: every item approved or
// refused (`all` is the button's label), then sent; answers the card's batch. A card is followed
// by its batch, never by its place: the card decided before still shows while its run goes on,
// and the next batch's card can come before a poll sees the decided one settle.
export async function decideCard(s, all) {
  await s.waitFor(() => document.querySelector('#agent-permissions .agent-permission .agent-decide'), { what: 'the permission card', timeout: 90000 });
  return s.execute((label) => {
    const batch = document.querySelector('#agent-permissions .agent-decide').closest('.agent-permission').dataset.batch;
    const card = () => document.querySelector(`#agent-permissions .agent-permission[data-batch="${batch}"]`);
    [...card().querySelectorAll('button')].find((b) => b.textContent === label).click();
    // The choice draws the cards anew: the decision is sent from the card as drawn now.
    card().querySelector('.agent-decide').click();
    return batch;
  }, all);
}

// Waits until the card of `batch` no longer waits for a decision (`what` names it in a timeout).
export function waitCardDecided(s, batch, what) {
  return s.waitFor((b) => !document.querySelector(`#agent-permissions .agent-permission[data-batch="${b}"] .agent-decide`),
    { what, timeout: 30000 }, batch);
}

// Opens the conversation's draft for review and waits for its `items` items and `proposals`.
export async function openDraft(s, items, proposals) {
  await s.click('#agent-drafts-refresh');
  await s.waitFor(() => [...document.querySelectorAll('#agent-drafts button')].some((b) => b.textContent === '审核'), { what: 'the draft listed' });
  if (!(await clickByText(s, '#agent-drafts button', '审核'))) throw new Error('the draft has no review button');
  await s.waitFor((n, m) => document.querySelectorAll('#agent-draft .agent-items tr').length === n + 1 && document.querySelectorAll('#agent-draft .agent-proposal').length === m,
    { what: `the ${items} items and ${proposals} proposals` }, items, proposals);
}

// The item rows of the open draft whose source is `src`, in the desk's order: each its key, text
// and decision's class. A draft may hold two items of one source (two targets of one term).
export const itemRowsOf = (s, src) => s.execute((t) => [...document.querySelectorAll('#agent-draft .agent-items tr')]
  .filter((x) => x.dataset.item !== undefined && x.firstChild.textContent === t)
  .map((r) => ({ key: r.dataset.item, text: r.textContent, decision: r.querySelector('td.decision').className })), src);

// The first item row of the open draft whose source is `src` (itemRowsOf), or undefined.
export const itemRowOf = async (s, src) => (await itemRowsOf(s, src))[0];

// Takes the decision `label` ("接受" or "拒绝") on the item of key `key` and waits for it drawn.
export async function decideItemByKey(s, key, label, what = key) {
  await s.execute((k, l) => [...document.querySelectorAll(`#agent-draft .agent-items tr[data-item="${k}"] button`)].find((b) => b.textContent === l).click(), key, label);
  await s.waitFor((k, want) => { const r = document.querySelector(`#agent-draft .agent-items tr[data-item="${k}"] td.decision`); return r && r.classList.contains(want); },
    { what: `${what} ${label}` }, key, label === '接受' ? 'accepted' : 'rejected');
}

// Takes the decision `label` on the (first) item of source `src` and waits for it.
export async function decideItem(s, src, label) {
  const row = await itemRowOf(s, src);
  if (!row) throw new Error('the draft has no item of source ' + src);
  await decideItemByKey(s, row.key, label, src);
}

// Accepts every item of the open draft still open to it, one at a time, each decision waited for
// as it is drawn: a click before the last one was drawn falls on the same item again, a patch of
// a revision the draft has already left.
// Items are found by their keys: two items of one source would send the first one's row again.
export async function acceptAllItems(s) {
  for (;;) {
    const next = await s.execute(() => {
      const b = [...document.querySelectorAll('#agent-draft .agent-items button')].find((x) => x.textContent === '接受' && !x.disabled);
      const r = b && b.closest('tr');
      return r ? { key: r.dataset.item, src: r.firstChild.textContent } : null;
    });
    if (next === null) return;
    await decideItemByKey(s, next.key, '接受', next.src);
  }
}

// The open draft's heading ("草稿 · 状态 · 修订 n").
// Attaches the file `path` through the page's button (the program's open dialog answered with it);
// answers the new card's handle ({handle}) once it is sealed, or the refusal the page says
// ({refused}).
export async function attachFile(s, path, timeout = 30000) {
  const before = await s.execute(() => document.querySelectorAll('#agent-attachments .agent-attachment').length);
  await s.execute(() => { const m = document.getElementById('agent-attach-msg'); m.hidden = true; m.textContent = ''; });
  await s.invoke('plugin:automation|answer_dialog', { path });
  await s.click('#agent-attach');
  return s.waitFor((n) => {
    const m = document.getElementById('agent-attach-msg');
    if (m && !m.hidden && m.textContent) return { refused: m.textContent };
    const cards = [...document.querySelectorAll('#agent-attachments .agent-attachment')];
    return cards.length === n + 1 && /已密封/.test(cards[n].textContent) && { handle: cards[n].dataset.handle };
  }, { what: 'the attached file ' + path, timeout }, before);
}

// A tool's whole answer, from what the model was given (`said`): a long answer reaches the model
// as a synopsis naming the file in the agent's outputs where the whole of it was saved, which is
// read here from the program's state folder under `home`.
export function wholeToolAnswer(home, said) {
  const m = /^\[Full \S+ output saved to (\S+) /.exec(said);
  if (!m) return said;
  const name = basename(m[1]);
  const [file] = filesNamed(join(home, 'state'), new RegExp('^' + name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$'));
  if (!file) throw new Error('the saved answer ' + m[1] + ' is not in the state folder');
  return readFileSync(file, 'utf8');
}

// The English and Chinese segments of each unit of a TMX text, in order; units lacking one are left out.
export function tmxPairs(text) {
  const unescape = (t) => t.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&amp;/g, '&');
  return [...text.matchAll(/<tu[\s>][\s\S]*?<\/tu>/g)].map(([tu]) => {
    const seg = (lang) => { const m = new RegExp(`<tuv xml:lang="${lang}">\\s*<seg>([\\s\\S]*?)</seg>`, 'i').exec(tu); return m && unescape(m[1]); };
    return { src: seg('en'), tgt: seg('zh-cn') };
  }).filter((u) => u.src && u.tgt);
}

// A timer in the page ticking every 50 ms; the longest gap between two ticks (readDeafProbe's
// maxGapMs) is how long the window was deaf to the translator.
export async function startDeafProbe(s) {
  await s.execute(() => {
    clearInterval(window.__probeTimer);
    window.__probe = { last: performance.now(), max: 0, ticks: 0 };
    window.__probeTimer = setInterval(() => {
      const now = performance.now();
      window.__probe.max = Math.max(window.__probe.max, now - window.__probe.last);
      window.__probe.last = now;
      window.__probe.ticks++;
    }, 50);
  });
}
export const readDeafProbe = (s) => s.execute(() => ({ maxGapMs: Math.round(window.__probe.max), ticks: window.__probe.ticks }));

export const draftHeading = (s) => s.execute(() => { const h = document.querySelector('#agent-draft h3'); return h ? h.textContent : ''; });
