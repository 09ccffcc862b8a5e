// A small client of the W3C WebDriver HTTP protocol, enough to drive the workbench window through
// WebKitWebDriver: start the driver, open a session on the program started with --automation,
// run scripts in the page, find and click elements, type keys, take screenshots.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export const Keys = {
  enter: '\uE007', up: '\uE013', down: '\uE015', escape: '\uE00C', control: '\uE009', tab: '\uE004',
};

// A free loopback port, found by binding port 0.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

class WebDriverError extends Error {
  constructor(method, path, status, body) {
    const v = body && body.value;
    super(`${method} ${path} -> ${status}: ${v && v.error ? `${v.error}: ${v.message}` : JSON.stringify(body)}`);
    this.code = v && v.error;
  }
}

export class Driver {
  constructor(proc, base) {
    this.proc = proc;
    this.base = base;
    this.log = '';
    proc.stdout.on('data', (d) => { this.log += d; });
    proc.stderr.on('data', (d) => { this.log += d; });
  }

  // Starts WebKitWebDriver on a free loopback port with `env` and waits until it answers.
  static async start({ binary = 'WebKitWebDriver', env = process.env } = {}) {
    const port = await freePort();
    const proc = spawn(binary, [`--port=${port}`, '--host=127.0.0.1'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const driver = new Driver(proc, `http://127.0.0.1:${port}`);
    const deadline = Date.now() + 10000;
    for (;;) {
      try {
        const r = await fetch(`${driver.base}/status`);
        if (r.ok) return driver;
      } catch { /* not listening yet */ }
      if (proc.exitCode !== null) throw new Error(`WebKitWebDriver ended: ${driver.log}`);
      if (Date.now() > deadline) throw new Error(`WebKitWebDriver did not answer: ${driver.log}`);
      await sleep(50);
    }
  }

  async request(method, path, body) {
    const r = await fetch(this.base + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    const json = text ? JSON.parse(text) : {};
    if (!r.ok) throw new WebDriverError(method, path, r.status, json);
    return json.value;
  }

  // Opens a session on `binary` started with `args`.
  async session(binary, args) {
    const value = await this.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    return new Session(this, value.sessionId);
  }

  // Stops the driver without waiting on it: its pipes are let go so that a driver stuck on a
  // browser that will not quit cannot keep the test run alive.
  stop() {
    if (this.proc.exitCode === null) this.proc.kill('SIGTERM');
    this.proc.stdout.destroy();
    this.proc.stderr.destroy();
    this.proc.unref();
  }
}

export class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }

  // How long a script may run before the driver gives up on it, in milliseconds.
  setScriptTimeout(ms) {
    return this.req('POST', '/timeouts', { script: ms });
  }

  req(method, path, body) { return this.driver.request(method, `/session/${this.id}${path}`, body); }

  // Runs `fn` (a function or its source) in the page with `args`; answers its return value.
  execute(fn, ...args) {
    return this.req('POST', '/execute/sync', { script: `return (${fn}).apply(null, arguments);`, args });
  }

  // Runs an async function in the page; answers what its promise resolves with. A rejection
  // comes back as {rejected: value} so that a test can look at the page's error text.
  executeAsync(fn, ...args) {
    const script = `var args = Array.prototype.slice.call(arguments, 0, -1);
      var done = arguments[arguments.length - 1];
      Promise.resolve().then(function () { return (${fn}).apply(null, args); })
        .then(function (v) { done({ value: v === undefined ? null : v }); },
              function (e) { done({ rejected: e instanceof Error ? String(e) : e }); });`;
    return this.req('POST', '/execute/async', { script, args });
  }

  // The page's own command call, exactly as the front end makes it.
  invoke(name, args = {}) {
    return this.executeAsync((n, a) => window.__LINVO__.invoke(n, a), name, args);
  }

  // Polls `fn` in the page until it answers something true; fails after `timeout` ms. The bound
  // only says when to give up: a sync command runs off the window's thread, so the polls go on
  // while it works and its whole time counts against the bound, and on a loaded two-core machine
  // under the sanitizers a command that commits to a database or starts a child takes well over
  // ten seconds. Waits that pass are no slower for it.
  async waitFor(fn, { timeout = 30000, what = String(fn) } = {}, ...args) {
    const deadline = Date.now() + timeout;
    let last;
    for (;;) {
      try {
        last = await this.execute(fn, ...args);
        if (last) return last;
      } catch (e) { last = e; }
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last: ${last}`);
      await sleep(50);
    }
  }

  async find(css) {
    const v = await this.req('POST', '/element', { using: 'css selector', value: css });
    return v[ELEMENT];
  }

  async click(css) {
    const id = await this.find(css);
    await this.req('POST', `/element/${id}/click`, {});
  }

  async type(css, text) {
    const id = await this.find(css);
    await this.req('POST', `/element/${id}/value`, { text });
  }

  // Presses `key` (a Keys value or a character), with Control held when `ctrl`.
  async press(key, { ctrl = false } = {}) {
    const actions = [];
    if (ctrl) actions.push({ type: 'keyDown', value: Keys.control });
    actions.push({ type: 'keyDown', value: key }, { type: 'keyUp', value: key });
    if (ctrl) actions.push({ type: 'keyUp', value: Keys.control });
    await this.req('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.req('DELETE', '/actions');
  }

  // Ends the session; a browser that does not go within `ms` is left to stop() and the display's end.
  async close(ms = 15000) {
    const gone = this.req('DELETE', '').catch(() => { /* the browser may be gone already */ });
    await Promise.race([gone, sleep(ms, undefined, { ref: false })]);
  }
}
