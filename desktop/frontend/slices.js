// Long work of the page (an open's reply read, a document counted, a large argument written) goes
// in slices: it runs until it has held the page's thread for part of a frame, then lets input and
// drawing through before it goes on. No DOM here.

// How long one slice holds the thread: a key pressed meanwhile is answered within a frame.
export const SLICE_MS = 8;
// How long one slice holds it while a key or a click waits for the frame that answers it: that
// frame is painted once the slice running when it is due has ended.
export const ANSWER_SLICE_MS = 2;

// Whether input noted (see noteInput) still waits for its frame to be painted.
let answering = false;

// Notes input (a key, a click) the page answers: slices are short until the next frame has been
// painted. Waiting for that frame instead of working on held the work back a frame a key, and an
// open under a held key took more than twice as long.
export function noteInput() {
  if (answering || typeof requestAnimationFrame !== 'function') return;
  answering = true;
  afterFrame(() => { answering = false; });
}

// Runs `fn` once, in a task after the next frame has been painted, or after `boundMs` when no
// frame comes first: a minimised or hidden window paints none, and what waits for its frame (a
// confirm's draft above all) must not wait for the window to be shown again.
export function afterFrame(fn, boundMs = 100) {
  let ran = false;
  const run = () => {
    if (ran) return;
    ran = true;
    fn();
  };
  const timer = setTimeout(run, boundMs);
  requestAnimationFrame(() => nextTask().then(() => { clearTimeout(timer); run(); }));
}

// Resolves in a task of its own, once what waits for the thread (input, a frame) has had its
// turn. A message to a channel of its own is not held back the way a chain of timers is (4 ms
// each once they nest). One message is in flight at a time: the engine runs every message posted
// before it starts in one go, so two works waiting at once (the counts beside a file check) each
// got their slice back to back, and input waited for both.
let channel = null;
const turns = [];
// Under Node (the page's tests) an open port keeps the process alive: only while a turn waits.
function hold(on) {
  const port = channel.port1;
  if (typeof port.ref === 'function') (on ? port.ref() : port.unref());
}

export function nextTask() {
  if (typeof MessageChannel !== 'function') return new Promise((r) => setTimeout(r, 0));
  if (!channel) {
    channel = new MessageChannel();
    channel.port1.onmessage = () => {
      const go = turns.shift();
      if (turns.length) channel.port2.postMessage(0);
      else hold(false);
      go();
    };
  }
  return new Promise((r) => {
    if (!turns.length) {
      hold(true);
      channel.port2.postMessage(0);
    }
    turns.push(r);
  });
}

export class Slicer {
  // `now`: the clock (ms); `turn()`: a promise that settles once the page has had its turn.
  constructor({ budgetMs = SLICE_MS, now = () => performance.now(), turn = nextTask } = {}) {
    this.budgetMs = budgetMs;
    this.now = now;
    this.turn = turn;
    this.start = now();
    this.waiting = null; // the turn a pause waits for
  }

  // Called between steps of the work: true, after the page has had its turn, when the slice has
  // used its time; false at once otherwise. Works under way at once over one slicer (a check's
  // argument written while its next list is made) share it: a pause while another waits for the
  // page's turn waits for that one, and they go on in the same slice. A turn of its own for each
  // ran their slices back to back, and input waited for both.
  pause() {
    if (this.waiting) return this.waiting;
    if (this.left() > 0) return Promise.resolve(false);
    this.waiting = Promise.resolve(this.turn()).finally(() => { this.waiting = null; }).then(() => {
      this.start = this.now();
      return true;
    });
    return this.waiting;
  }

  // The time (ms) this slice has left before a pause gives the page its turn: work in steps of a
  // size it chooses (an open's reply read by runs) makes its next step fit in it, so that the
  // slice ends near its time instead of a whole step beyond it.
  left() {
    return (answering ? Math.min(this.budgetMs, ANSWER_SLICE_MS) : this.budgetMs) - (this.now() - this.start);
  }

  // The next pause gives the page its turn whatever the time spent (something was drawn).
  spent() {
    this.start = -Infinity;
  }
}

// Lists and maps longer than this are written in pieces of this many items.
const PIECE = 2000;
// Text is made UTF-8 once this much of it has gathered.
const ENCODE_CHARS = 1 << 16;
// The bytes are handed over in pieces of about this size: a page's request takes its body's
// bytes in one go on the page's thread (about 1.5 ms a MB here, several times that on a loaded
// machine), and one body of a whole document held it for several frames.
export const BODY_PIECE_BYTES = 1 << 20;

// The bytes of a list of byte arrays, one after another (the one array itself when alone).
export function concatBytes(list) {
  if (list.length === 1) return list[0];
  let size = 0;
  for (const b of list) size += b.byteLength;
  const all = new Uint8Array(size);
  let at = 0;
  for (const b of list) {
    all.set(b, at);
    at += b.byteLength;
  }
  return all;
}

// UTF-8 bytes gathered from pieces of text, cut into pieces of at least `pieceBytes` (the last
// one smaller); each piece cut before the end goes to `onPiece` when given, as it is cut.
class Utf8Parts {
  constructor(pieceBytes, onPiece) {
    this.encoder = new TextEncoder();
    this.pieceBytes = pieceBytes;
    this.onPiece = onPiece;
    this.pieces = [];
    this.parts = [];
    this.size = 0;
    this.text = [];
    this.chars = 0;
  }

  add(text) {
    this.text.push(text);
    this.chars += text.length;
    if (this.chars >= ENCODE_CHARS) this.encode();
  }

  encode() {
    if (!this.text.length) return;
    const bytes = this.encoder.encode(this.text.join(''));
    this.parts.push(bytes);
    this.size += bytes.byteLength;
    this.text = [];
    this.chars = 0;
    if (this.size >= this.pieceBytes) this.cut();
  }

  cut(last = false) {
    if (!this.parts.length) return;
    const piece = concatBytes(this.parts);
    this.parts = [];
    this.size = 0;
    if (this.onPiece && !last) this.onPiece(piece);
    else this.pieces.push(piece);
  }

  finish() {
    this.encode();
    this.cut(true);
    return this.pieces;
  }
}

// Objects are written member by member, lists longer than PIECE a piece at a time; anything else
// (and every item of a list) as JSON.stringify writes it.
async function write(value, out, pause) {
  if (value === null || typeof value !== 'object' || typeof value.toJSON === 'function') {
    out.add(JSON.stringify(value));
    return;
  }
  if (Array.isArray(value)) {
    if (value.length <= PIECE) {
      out.add(JSON.stringify(value));
      return;
    }
    out.add('[');
    for (let i = 0; i < value.length; i += PIECE) {
      if (i) out.add(',');
      out.add(JSON.stringify(value.slice(i, i + PIECE)).slice(1, -1));
      await pause();
    }
    out.add(']');
    return;
  }
  out.add('{');
  let written = 0;
  for (const k of Object.keys(value)) {
    const v = value[k];
    const head = (written ? ',' : '') + JSON.stringify(k) + ':';
    if (v !== null && typeof v === 'object' && typeof v.toJSON !== 'function') {
      out.add(head);
      await write(v, out, pause);
    } else {
      const text = JSON.stringify(v);
      if (text === undefined) continue; // a member JSON leaves out
      out.add(head + text);
    }
    if (++written % PIECE === 0) await pause();
  }
  out.add('}');
}

// The UTF-8 bytes of the JSON text of `value` (plain data: objects, arrays, texts, numbers,
// booleans, null), the same bytes as the text of JSON.stringify(value) made UTF-8, written a
// piece of a long list or map at a time with `pause()` awaited between the pieces, and answered
// as a list of byte pieces of at least `pieceBytes` each but the last, the text in their order.
// With `onPiece`, each piece cut while the writing goes on is given to it as it is cut (an error
// it throws ends the writing), and the answer holds only those cut at the end, after them.
export async function jsonPiecesInSlices(value, pause, pieceBytes = BODY_PIECE_BYTES, onPiece = null) {
  const out = new Utf8Parts(pieceBytes, onPiece);
  await write(value, out, pause);
  return out.finish();
}
