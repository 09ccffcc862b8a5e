// The page's turns between slices of long work, over a stand-in message channel: the engine runs
// every message already posted in one go, so turns asked for at once must go one message at a
// time, or two slices of work (the counts beside a file check) would run back to back without
// the page answering input between them.
import { test } from 'node:test';
import assert from 'node:assert/strict';

// Messages posted and not yet delivered; `deliver()` hands the first one over, as the engine
// would in a task of its own.
const posted = [];
let port1 = null;
globalThis.MessageChannel = class {
  constructor() {
    this.port1 = { onmessage: null };
    this.port2 = { postMessage: (m) => posted.push(m) };
    port1 = this.port1;
  }
};
async function deliver() {
  posted.shift();
  port1.onmessage({ data: 0 });
  await new Promise((r) => setImmediate(r)); // the turn's own code runs
}

const { nextTask } = await import('../../frontend/slices.js');

test('turns asked for at once are given one message at a time, in the order asked', async () => {
  // Each case: how many turns are asked for at once, and how many more each given turn asks for.
  const cases = [
    { label: 'one turn', asked: 1, more: 0 },
    { label: 'three at once', asked: 3, more: 0 },
    { label: 'two at once, each asking for another when given', asked: 2, more: 1 },
  ];
  for (const c of cases) {
    const given = [];
    let left = c.asked * (1 + c.more);
    const ask = (name, again) => nextTask().then(() => {
      given.push(name);
      if (again) ask(name + "'", again - 1);
    });
    for (let n = 0; n < c.asked; n++) ask(String(n), c.more);
    while (left > 0) {
      assert.equal(posted.length, 1, `${c.label}: one message in flight, ${given.length} given`);
      await deliver();
      left--;
    }
    assert.equal(posted.length, 0, c.label);
    const firsts = Array.from({ length: c.asked }, (_, n) => String(n));
    assert.deepEqual(given.slice(0, c.asked), firsts, c.label);
    assert.equal(given.length, c.asked * (1 + c.more), c.label);
  }
});
