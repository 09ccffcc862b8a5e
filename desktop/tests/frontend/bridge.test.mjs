// A call whose large arguments are written in slices hands them to the shell as they are written:
// the shell reads the pieces of the body while the next ones are still being made, and gets the
// very bytes JSON.stringify writes; small arguments go as a list of pieces, as before.
import { test } from 'node:test';
import assert from 'node:assert/strict';

// The shell's invoke as the page sees it: a source of pieces is read to its end (or stopped after
// `stopAfter` pieces, as when the program refuses them as too large), a list taken as it is.
const shell = {
  calls: [],
  stopAfter: Infinity,
  invoke(name, args, options) {
    const call = { name, options, pieces: [], writtenAt: [], lastSaid: [], streamed: typeof args.next === 'function' };
    this.calls.push(call);
    if (!call.streamed) {
      call.pieces = args;
      return Promise.resolve(JSON.parse(new TextDecoder().decode(concat(args))));
    }
    const stopAfter = this.stopAfter;
    return (async () => {
      for (;;) {
        const x = await args.next();
        if (x.done) break;
        call.pieces.push(x.value);
        call.writtenAt.push(written);
        call.lastSaid.push(!!x.last);
        if (call.pieces.length >= stopAfter) {
          await args.return();
          throw 'CALL_ARGUMENTS_TOO_LARGE:the arguments pass 1 bytes';
        }
      }
      return JSON.parse(new TextDecoder().decode(concat(call.pieces)));
    })();
  },
};
globalThis.window = { __LINVO__: shell };
const { invokeSliced } = await import('../../frontend/bridge.js');
const { concatBytes: concat } = await import('../../frontend/slices.js');

// Whether the arguments of the call under way have been written (its written() was called).
let written = false;
async function sliced(args, pauses = { n: 0 }) {
  written = false;
  const reply = invokeSliced('echo', args, async () => {
    pauses.n++;
    await new Promise((r) => setImmediate(r));
  }, { written: () => { written = true; } });
  return reply.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));
}

const many = (n, f) => Array.from({ length: n }, (_, i) => f(i));
// About 3 MB of JSON text: three pieces or more.
const large = { segs: many(60000, (i) => ({ mid: String(i), src: `第${i}项 😀 "q" <g id="${i}">` })) };

test('large arguments go to the shell piece by piece as they are written, the same bytes', async () => {
  shell.calls = [];
  const got = await sliced(large);
  assert.equal(got.ok, true);
  assert.deepEqual(got.v, large);
  const [call] = shell.calls;
  assert.equal(call.streamed, true);
  assert.equal(call.options.json, true);
  assert.deepEqual(concat(call.pieces), new TextEncoder().encode(JSON.stringify(large)));
  assert.ok(call.pieces.length >= 3, String(call.pieces.length));
  // The first pieces reached the shell before the writing ended; the last one says it is the last.
  assert.equal(call.writtenAt[0], false);
  assert.deepEqual(call.lastSaid, call.pieces.map((_, i) => i === call.pieces.length - 1));
  assert.equal(written, true);
});

test('small arguments go as a list of pieces once written, as a bridge without a source takes them', async () => {
  shell.calls = [];
  const small = { segs: many(10, (i) => ({ mid: String(i) })), note: '段' };
  const got = await sliced(small);
  assert.deepEqual(got, { ok: true, v: small });
  assert.equal(shell.calls[0].streamed, false);
  assert.deepEqual(concat(shell.calls[0].pieces), new TextEncoder().encode(JSON.stringify(small)));
});

test('a writing the shell stops, or one that fails, ends there and the call answers why', async () => {
  // The whole writing's pauses, to see a stopped one end early.
  const whole = { n: 0 };
  await sliced(large, whole);
  const cases = [
    { name: 'stopped after the first piece', stopAfter: 1, args: large, want: /^CALL_ARGUMENTS_TOO_LARGE/, early: true },
    { name: 'a member whose JSON throws past the first piece', stopAfter: Infinity,
      args: { segs: [...large.segs, { toJSON() { throw new Error('unwritable'); } }] }, want: /unwritable/, early: false },
  ];
  for (const c of cases) {
    shell.calls = [];
    shell.stopAfter = c.stopAfter;
    const pauses = { n: 0 };
    try {
      const got = await sliced(c.args, pauses);
      assert.equal(got.ok, false, c.name);
      assert.match(String(got.e && got.e.message ? got.e.message : got.e), c.want, c.name);
      assert.equal(shell.calls.length, 1, c.name);
      assert.ok(shell.calls[0].pieces.length >= 1, c.name);
      if (c.early) assert.ok(pauses.n < whole.n, `${c.name}: ${pauses.n} of ${whole.n} pauses`);
      assert.equal(written, true, c.name);
    } finally {
      shell.stopAfter = Infinity;
    }
  }
});
