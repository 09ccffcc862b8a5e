// Steps on the workbench page that several test files take, each waiting for the page's event.
import { readFileSync, readdirSync, readlinkSync, realpathSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Driver, Keys } from './webdriver.mjs';

// Puts the segment `mid` in `section` (a section key of the page's model, or '' for the
// detection) in the side panel. The panel of a selection is drawn a frame after it: the one still
// shown may be the row's before, so the wait is for the panel of the row selected.
export async function pickSection(s, mid, section) {
  const row = await s.execute((m) => {
    const i = window.linvoWorkbench.model.index.get(m);
    window.linvoWorkbench.grid.selectIndex(i);
    return i;
  }, mid);
  await s.waitFor((r) => window.linvoWorkbench.sideRow === r && !!document.querySelector('#side-section select') && !document.getElementById('side-section-head').hidden,
    { what: 'the segment\'s section in the side panel' }, row);
  await s.execute((v) => { const x = document.querySelector('#side-section select'); x.value = v; x.dispatchEvent(new Event('change')); }, section);
}

// Opens `path` through the work page's open button, the file dialog answered with it; waits until
// its rows are shown or the page says the open failed.
export async function openDocument(s, path, { timeout = 30000 } = {}) {
  await s.invoke('plugin:automation|answer_dialog', { path });
  await s.click('#tabs button[data-page="work"]');
  await s.click('#open');
  await s.waitFor((p) => {
    const m = window.linvoWorkbench.model;
    const msg = document.getElementById('work-msg');
    // The document's buttons are enabled a task after its rows are drawn: a click before then
    // would fall on a disabled button and do nothing.
    const ready = m && m.path === p && document.querySelectorAll('#grid .row').length > 0 && !document.getElementById('check').disabled;
    return ready || (!msg.hidden && /打开失败/.test(msg.textContent));
  }, { what: 'the document open', timeout }, path);
}

// Clicks the toolbar action `css` that sits in its "更多" menu, opening the menu first.
export async function clickInMenu(s, css) {
  await s.execute(() => { document.getElementById('more').open = true; });
  await s.click(css);
}

// Clicks the first enabled element of `selector` whose text is `text`; false when there is none.
export function clickByText(s, selector, text) {
  return s.execute((sel, t) => {
    const b = [...document.querySelectorAll(sel)].find((x) => x.textContent === t && !x.disabled);
    if (!b) return false;
    b.click();
    return true;
  }, selector, text);
}

// Opens the editor on the segment `mid`.
export async function editSegment(s, mid) {
  await s.execute((m) => window.linvoWorkbench.grid.selectIndex(window.linvoWorkbench.model.index.get(m)), mid);
  await s.execute(() => document.getElementById('grid').querySelector('.grid-scroll').focus());
  await s.press(Keys.enter);
  await s.waitFor(() => !document.getElementById('editor').hidden, { what: 'the editor' });
}

// Opens the editor on the segment `mid`, replaces its translation with `text` and applies it.
export async function retypeTarget(s, mid, text) {
  await editSegment(s, mid);
  await s.execute(() => { document.getElementById('editor-tgt').textContent = ''; });
  await s.type('#editor-tgt', text);
  await s.click('#ed-apply');
}

// Takes the message element `id` away, so that a wait after it reads only what the page says
// next: a word left there by an earlier step (an earlier save's "已保存。") would pass the wait
// before the step now under way has ended, since the window answers while a command runs.
export function clearShown(s, id) {
  return s.execute((x) => { const m = document.getElementById(x); m.hidden = true; m.textContent = ''; }, id);
}

// Saves the open document and waits for the page to say it is saved.
export async function saveDocument(s) {
  await clearShown(s, 'work-msg');
  await s.click('#save');
  await s.waitFor(() => { const m = document.getElementById('work-msg'); return !m.hidden && m.textContent === '已保存。'; }, { what: 'the save' });
}

// Clicks "write tracked changes" and waits until the file at `path` is written and opened again;
// answers the summary, or the refusal shown instead ('refused: ' and the page's words).
export async function writeTrackedChanges(s, path) {
  await s.execute(() => {
    for (const id of ['fixes-summary', 'work-msg']) document.getElementById(id).hidden = true;
    window.__written = window.linvoWorkbench.model;
  });
  await s.click('#apply-fixes');
  const said = await s.waitFor(() => {
    const f = document.getElementById('fixes-summary');
    const m = document.getElementById('work-msg');
    if (!m.hidden && /写入修订(失败|未完成)|没有可写入/.test(m.textContent)) return 'refused: ' + m.textContent;
    return !f.hidden && f.textContent;
  }, { what: 'the tracked changes written', timeout: 30000 });
  if (said.startsWith('refused: ')) return said;
  await s.waitFor((p) => {
    const m = window.linvoWorkbench.model;
    return m && m !== window.__written && m.path === p && document.querySelectorAll('#grid .row').length > 0
      && !document.getElementById('check').disabled;
  }, { what: 'the written file opened again' }, path);
  return said;
}

// The page's confirmation questions are answered `yes` by the test; the questions are kept in
// window.__asked.
export async function answerConfirms(s, yes) {
  await s.execute((y) => {
    window.__asked = [];
    window.confirm = (q) => { window.__asked.push(q); return y; };
  }, yes);
}

// A PNG of the window as the translator sees it, kept among the run's artefacts as `name`.png.
export async function snapshot(s, name) {
  const out = process.env.LINVO_E2E_OUT || join(tmpdir(), 'linvo-e2e-artifacts');
  await s.invoke('plugin:automation|snapshot', { path: join(out, name + '.png') });
}

// Starts the program `app` with its automation on, in the environment `env`, through a driver of
// its own, and waits until its page is ready: {driver, s}. A window that does not start stops
// its driver.
export async function startWindow(app, env) {
  const driver = await Driver.start({ env });
  driver.program = app;
  try {
    const s = await driver.session(app, ['--automation']);
    await s.setScriptTimeout(60000);
    await s.waitFor(() => document.body && document.body.dataset.ready === 'true', { what: 'the page to be ready' });
    return { driver, s };
  } catch (e) {
    driver.stop();
    throw e;
  }
}

// Closes the window startWindow opened, stops its driver, its log kept in `logs`, and waits until
// the program has ended. The program outlives its window for a while (it stops its agent runtime
// and ends the writes still queued): a program started meanwhile on the same data folder would meet
// it as a second window, and a file written meanwhile could be written over by it.
export async function stopWindow({ driver, s }, logs = []) {
  const pid = driver ? programPid(driver, driver.program || process.env.LINVO_APP) : null;
  if (s) await s.close();
  if (driver) {
    logs.push(driver.log);
    driver.stop();
  }
  if (pid) await until(() => processEnded(pid), 'the program to end after its window closed', 60000);
}

// Keeps every text the message element `id` shows from now on, in turn; messagesShown answers them.
export async function watchMessages(s, id) {
  await s.execute((x) => {
    const m = document.getElementById(x);
    const said = (window.__shown ||= {})[x] = [];
    new MutationObserver(() => { if (!m.hidden && said[said.length - 1] !== m.textContent) said.push(m.textContent); })
      .observe(m, { childList: true, characterData: true, subtree: true, attributes: true });
  }, id);
}

export function messagesShown(s, id) {
  return s.execute((x) => (window.__shown || {})[x] || [], id);
}

// The pid of the program `app` that `driver` started (its child running the program file).
export function programPid(driver, app) {
  const want = realpathSync(app);
  const found = children(driver.proc.pid).find((c) => c.exe === want);
  return found ? found.pid : null;
}

// The processes whose parent is `pid`, with their executables.
export function children(pid) {
  const found = [];
  for (const p of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const parent = Number(readFileSync(`/proc/${p}/stat`, 'utf8').replace(/^.*\) /s, '').split(' ')[1]);
      if (parent === pid) found.push({ pid: Number(p), exe: readlinkSync(`/proc/${p}/exe`) });
    } catch { /* gone, or not ours to read */ }
  }
  return found;
}

// The connector worker of the program the driver started: the program's child running the
// program file with the worker switch; 0 when there is none.
export function connectorPid(driver, app) {
  const want = realpathSync(app);
  // A child may end between the listing and this read: it is then not the worker.
  const isWorker = (pid) => {
    try { return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').includes('--linvo-model-connector-worker'); } catch { return false; }
  };
  const w = children(programPid(driver, app)).find((c) => c.exe === want && isWorker(c.pid));
  return w ? w.pid : 0;
}

// Whether the process has ended (gone, or a zombie its parent has not reaped yet).
export function processEnded(pid) {
  try {
    return readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '')[0] === 'Z';
  } catch {
    return true;
  }
}

// Waits for `cond` (a node-side test) with a deadline; `what` names it in the failure.
export async function until(cond, what, timeout = 30000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// A Chinese document at `path` of the segments `pairs` [source, target]; a segment given a target
// is a translated one.
export function chineseDocument(path, pairs) {
  const unit = (id, [src, tgt]) => `<trans-unit id="u${id}"><source>${src}</source><seg-source><mrk mtype="seg" mid="${id}">${src}</mrk></seg-source>` +
    `<target><mrk mtype="seg" mid="${id}">${tgt}</mrk></target><sdl:seg-defs><sdl:seg id="${id}"${tgt ? ' conf="Translated"' : ''}/></sdl:seg-defs></trans-unit>\n`;
  writeFileSync(path, '<?xml version="1.0" encoding="utf-8"?>\n<xliff xmlns:sdl="http://sdl.com/FileTypes/SdlXliff/1.0" xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2" sdl:version="1.0">\n' +
    '<file original="device.docx" datatype="x-sdlfilterframework2" source-language="zh-CN" target-language="en-US"><body>\n' +
    pairs.map((p, i) => unit(i + 1, p)).join('') + '</body></file></xliff>\n');
}

// The scripted agent's answers from now on, one per prompt in turn, written to its `replies` file:
// a text as it is, anything else as its JSON.
export function scriptAnswers(replies, ...list) {
  writeFileSync(replies, list.map((a) => JSON.stringify(typeof a === 'string' ? a : JSON.stringify(a))).join('\n') + '\n');
  writeFileSync(replies + '.next', '0');
}

// Opens the engines page, fills its form by `fill` (run in the page with `args`) and saves it,
// waiting for this save's own word (the word of an earlier save is cleared first).
export async function saveEngineForm(s, fill, ...args) {
  await s.click('#tabs button[data-page="engines"]');
  await s.waitFor(() => document.getElementById('page-engines').dataset.drawn === 'true', { what: 'the engine form' });
  await s.execute(fill, ...args);
  await s.execute(() => { document.getElementById('engine-msg').textContent = ''; });
  await s.click('#engine-save');
  await s.waitFor(() => document.getElementById('engine-msg').textContent === '已保存。', { what: 'the engine saved' });
}

// Chooses the local agent `command` with `args` as the engine on the engines page and saves it;
// `batch` (when given) is the number of segments a batch.
export async function chooseLocalAgent(s, command, args, { batch } = {}) {
  await saveEngineForm(s, (cmd, a, n) => {
    document.getElementById('engine-kind').value = 'acp';
    document.getElementById('engine-kind').dispatchEvent(new Event('change'));
    document.getElementById('engine-command').value = cmd;
    document.getElementById('engine-args').value = a;
    if (n) document.getElementById('engine-batch').value = String(n);
  }, command, args, batch || 0);
}
