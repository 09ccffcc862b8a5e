// The update check as the translator meets it, in the real window: a newer version offered by the
// cloud is said in the window with its download address, and once dismissed it is not offered at
// the next start; a cloud that cannot answer the check leaves the window quiet.
// Needs: LINVO_APP.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { makeHome, homeEnv, removeHome } from './home.mjs';
import { fakeCloud } from './fake_cloud.mjs';
import { snapshot, startWindow, stopWindow, until } from './steps.mjs';

const app = process.env.LINVO_APP;
const missing = !app ? 'LINVO_APP is not set' : '';

let home;
let cloud;
// What the cloud answers the update check: {status, body}; the checks it was asked, in turn.
let answer = null;
const asked = [];

before(async () => {
  if (missing) return;
  cloud = await fakeCloud((req, body, reply) => {
    if (req.method !== 'GET' || !req.url.startsWith('/v1/client/update?')) return false;
    asked.push(req.url);
    reply(answer.status, answer.body);
    return true;
  });
  home = makeHome('linvo-update-');
});

after(() => {
  if (cloud) cloud.server.close();
  removeHome(home);
});

// Starts the window on the home, waits until its update check has ended, and answers what the
// window says of it: {checked, kind, text}; the window is closed again.
async function startAndLook(name) {
  const { driver, s } = await startWindow(app, homeEnv(home, cloud.url));
  try {
    const seen = await s.waitFor(() => {
      const m = document.getElementById('update');
      return m.dataset.checked && { checked: m.dataset.checked, kind: m.hidden ? '' : m.dataset.kind, text: m.hidden ? '' : m.textContent };
    }, { what: 'the update check' });
    if (seen.text) await snapshot(s, name);
    if (seen.checked === 'available') {
      await s.execute(() => [...document.querySelectorAll('#update button')].find((b) => b.textContent === '不再提醒此版本').click());
      await s.waitFor(() => document.getElementById('update').hidden, { what: 'the notice dismissed' });
      // The dismissal is kept in the settings before the window is closed.
      await until(async () => (JSON.parse((await s.invoke('load_settings')).value || '{}').ui || {}).updateDismissed, 'the dismissal kept');
    }
    return seen;
  } finally {
    await stopWindow({ driver, s });
  }
}

test('a newer version is offered once, its dismissal survives a restart, and a failing check or no newer version says nothing', { skip: missing || false }, async () => {
  answer = { status: 200, body: { latest: '9.9.0', download_url: 'https://example.invalid/linvo-9.9.0.exe' } };
  const offered = await startAndLook('update-offered');
  assert.deepEqual(offered, { checked: 'available', kind: 'info', text: '有新版本 9.9.0 可用(当前 0.1.0)。下载地址:https://example.invalid/linvo-9.9.0.exe 不再提醒此版本' });
  const kept = JSON.parse(readFileSync(join(home, 'data', 'com.linvo.translation', 'settings.json'), 'utf8'));
  assert.equal(kept.ui.updateDismissed, '9.9.0');

  // The same version at the next start: not offered again.
  assert.deepEqual(await startAndLook('update-dismissed'), { checked: 'quiet', kind: '', text: '' });
  // A cloud that fails the check: nothing is said, and the window works on.
  answer = { status: 503, body: { code: 'maintenance' } };
  assert.deepEqual(await startAndLook('update-failed'), { checked: 'quiet', kind: '', text: '' });
  // The cloud's newest is the version running: nothing to offer.
  answer = { status: 200, body: { latest: '0.1.0', download_url: 'https://example.invalid/linvo-0.1.0.exe' } };
  assert.deepEqual(await startAndLook('update-none'), { checked: 'quiet', kind: '', text: '' });
  assert.equal(asked.length, 4);
  assert.ok(asked.every((u) => /[?&]current=0\.1\.0(&|$)/.test(u)), asked.join('\n'));
});
