// The page's one way to the program: named commands through window.__LINVO__, and events.
import { explainError } from './model.js';
import { BODY_PIECE_BYTES, jsonPiecesInSlices, nextTask } from './slices.js';

const L = window.__LINVO__;

// `options.stream`: a call that succeeds is answered with a ReadableStream of its reply's JSON
// text (UTF-8 bytes), which arrives as the caller reads it.
export function invoke(name, args, options) {
  return L.invoke(name, args === undefined ? {} : args, options);
}

// A call whose large arguments are written as JSON in slices, `pause()` awaited between them, so
// that the page answers input meanwhile, and handed over a piece at a time, each piece in a task
// of its own; the command gets the text invoke would send. `options` as for invoke, and
// `options.written()`, called once the arguments are written. The pieces go on their way as they
// are cut, beside the writing of the next ones: handed over only once all were written, a check's
// two bodies crossed after their writing instead of during it.
export async function invokeSliced(name, args, pause, { written, ...options } = {}) {
  const feed = new PieceFeed();
  let call = null;
  let rest;
  try {
    rest = await jsonPiecesInSlices(args, pause, BODY_PIECE_BYTES, (piece) => {
      if (feed.stopped) throw feed.stopped;
      // A piece cut before the end: the arguments are large, and their handing over begins.
      if (!call) {
        call = L.invoke(name, feed, { ...options, json: true, pause: nextTask });
        // Its answer may come while the writing goes on (refused): it is awaited at the end.
        call.catch(() => {});
      }
      feed.push(piece);
    });
  } catch (err) {
    if (!call) throw err;
    // The call answers: refused as too large (the writing was stopped), or with the error.
    if (err !== feed.stopped) feed.fail(err);
    if (written) written();
    return call;
  }
  if (written) written();
  if (!call) return L.invoke(name, rest, { ...options, json: true, pause: nextTask });
  feed.end(rest);
  return call;
}

// The pieces of a body being written, for the shell's invoke to read as they come: next()
// answers a promise of the next one ({value, done} as an async iterator's, and `last` once it is
// known to be the last), return() tells the writer to stop (the program refused the call).
class PieceFeed {
  constructor() {
    this.queue = [];
    this.ended = false;
    this.error = null;
    this.wanting = null;
    this.stopped = null;
  }

  push(piece) {
    this.queue.push(piece);
    this.wake();
  }

  // The last pieces, and the end: the last of them goes as the last, its count told.
  end(last = []) {
    this.queue.push(...last);
    this.ended = true;
    this.wake();
  }

  fail(err) {
    this.error = err;
    this.wake();
  }

  wake() {
    const w = this.wanting;
    if (!w) return;
    this.wanting = null;
    this.next().then(w.resolve, w.reject);
  }

  next() {
    if (this.queue.length) {
      const value = this.queue.shift();
      return Promise.resolve({ value, done: false, last: this.ended && !this.queue.length && !this.error });
    }
    if (this.error) return Promise.reject(this.error);
    if (this.ended) return Promise.resolve({ value: undefined, done: true });
    return new Promise((resolve, reject) => { this.wanting = { resolve, reject }; });
  }

  return() {
    this.stopped = this.stopped || new Error('stopped');
    this.queue = [];
    return Promise.resolve({ value: undefined, done: true });
  }
}

export function listen(event, callback) {
  return L.listen(event, callback);
}

// A rejection as the translator reads it: texts as they came, anything else as JSON.
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}

// True when the command is not part of this build.
export function isMissing(err, name) {
  return err === `Command ${name} not found`;
}

export function missingText(name) {
  return `此功能在当前版本中不可用(命令 ${name} 未提供)。`;
}

// Calls a command and shows its failure in `where` (an element that gets the message as text);
// answers the value, or undefined after a failure. A call the translator started clears `where`
// first; a background call (`{ background: true }`: drafts, settings the page keeps by itself)
// leaves what is shown alone and speaks only when it fails.
export async function call(name, args, where, { background = false } = {}) {
  if (where && !background) clearMessage(where);
  try {
    return await invoke(name, args);
  } catch (err) {
    if (where) showError(where, '', err, name);
    return undefined;
  }
}

// Shows a failure: `lead` (what failed, e.g. "保存失败:") and what the translator can do about
// it, with the program's own text behind a details toggle.
export function showError(where, lead, err, name, opts = {}) {
  const raw = errorText(err);
  const text = name && isMissing(err, name) ? missingText(name) : explainError(raw);
  showMessage(where, lead + text, 'error', { ...opts, detail: text === raw ? '' : raw });
}

// A message stays until the page replaces it or the translator dismisses it. `actions` are
// buttons beside it ({label, run}); `detail` is the raw text behind a toggle.
export function showMessage(where, text, kind = 'info', { actions = [], detail = '' } = {}) {
  while (where.firstChild) where.removeChild(where.firstChild);
  where.appendChild(document.createTextNode(text));
  for (const a of actions) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'msg-action';
    b.textContent = a.label;
    b.addEventListener('click', a.run);
    where.appendChild(document.createTextNode(' '));
    where.appendChild(b);
  }
  if (detail) {
    const d = document.createElement('details');
    d.className = 'msg-detail';
    const sum = document.createElement('summary');
    sum.textContent = '详情';
    const pre = document.createElement('code');
    pre.textContent = detail;
    d.appendChild(sum);
    d.appendChild(pre);
    where.appendChild(d);
  }
  if (kind === 'error') {
    const x = document.createElement('button');
    x.type = 'button';
    x.className = 'msg-dismiss';
    x.title = '关闭此消息';
    x.setAttribute('aria-label', '关闭此消息');
    // The cross is drawn by the style sheet: the message's text stays what it says.
    x.addEventListener('click', () => clearMessage(where));
    where.appendChild(x);
  }
  where.className = 'msg ' + kind;
  where.dataset.kind = kind;
  where.hidden = false;
}

export function clearMessage(where) {
  while (where.firstChild) where.removeChild(where.firstChild);
  where.hidden = true;
  delete where.dataset.kind;
}
