// The account screen as the translator uses it, in the real window against a fake cloud on
// loopback: the old clear-text keys leave the settings at start (and the page says so when they
// cannot); signed out, the login and the front end's version and update check; signed in, the
// devices (this one marked, a removal asked first), the usage page by page, the price lists, and
// feedback with the redacted run log and a picked screenshot; a cloud that refuses, a session
// that has ended and a cloud that is gone, each said in words; a newer front-end bundle installed
// while the window runs offered with a restart, which starts the program again.
// Needs: LINVO_APP.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync, readlinkSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { makeHome, homeEnv, removeHome } from './home.mjs';
import { fakeCloud, accountRecords, signIn } from './fake_cloud.mjs';
import { answerConfirms, snapshot, startWindow, stopWindow, programPid, processEnded, until } from './steps.mjs';

const app = process.env.LINVO_APP;
const missing = !app ? 'LINVO_APP is not set' : '';

let cloud;
let records;
// What the cloud answers the front end's check: {status, body}.
let feAnswer = { status: 503, body: { code: 'maintenance' } };
const homes = [];

before(async () => {
  if (missing) return;
  records = accountRecords();
  cloud = await fakeCloud((req, body, reply, res) => {
    if (req.method === 'GET' && req.url.startsWith('/v1/frontend/latest?')) {
      reply(feAnswer.status, feAnswer.body);
      return true;
    }
    return records.more(req, body, reply, res);
  });
});

after(() => {
  if (cloud && cloud.server.listening) {
    cloud.server.closeAllConnections();
    cloud.server.close();
  }
  for (const h of homes) removeHome(h);
});

function newHome(prefix) {
  const h = makeHome(prefix);
  homes.push(h);
  return h;
}

const dataDir = (home) => join(home, 'data', 'com.linvo.translation');

function writeSettings(home, value) {
  mkdirSync(dataDir(home), { recursive: true });
  writeFileSync(join(dataDir(home), 'settings.json'), JSON.stringify(value));
}

async function withWindow(env, fn) {
  const { driver, s } = await startWindow(app, env);
  try {
    return await fn(s, driver);
  } finally {
    await stopWindow({ driver, s });
  }
}

// Shows the account page and waits until its drawing has ended.
async function showAccount(s) {
  await s.click('#tabs button[data-page="account"]');
  await s.waitFor(() => document.getElementById('page-account').dataset.drawn, { what: 'the account page drawn' });
}

// The account page's elements that reach past the window or are cut off inside their box.
function overflowing(s) {
  return s.execute(() => {
    const out = [];
    for (const e of document.querySelectorAll('#page-account *')) {
      if (!e.getClientRects().length) continue;
      const r = e.getBoundingClientRect();
      const cut = ['TABLE', 'BUTTON', 'P', 'LABEL', 'TD', 'TH'].includes(e.tagName) && e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== 'visible';
      if (r.right > window.innerWidth + 1 || cut) out.push(`${e.tagName}#${e.id}.${e.className}: ${e.textContent.slice(0, 40)}`);
    }
    if (document.documentElement.scrollWidth > window.innerWidth + 1) out.push('the page scrolls sideways');
    return out;
  });
}

const text = (s, css) => s.execute((c) => { const e = document.querySelector(c); return e && !e.hidden ? e.textContent : null; }, css);
const waitText = (s, css, re, what) => s.waitFor((c, src) => {
  const e = document.querySelector(c);
  return e && !e.hidden && new RegExp(src).test(e.textContent) && e.textContent;
}, { what }, css, re.source);

test('old clear-text keys leave the settings at start; when the key store refuses them the page says they stayed', { skip: missing || false }, async () => {
  const home = newHome('linvo-keys-');
  writeSettings(home, { anthropicKey: 'sk-ant-old-1234', deepseekKey: 'sk-ds-old-5678', ui: { batchSize: 7 } });
  await withWindow(homeEnv(home, cloud.url), async (s) => {
    const kept = JSON.parse(readFileSync(join(dataDir(home), 'settings.json'), 'utf8'));
    assert.deepEqual(kept, { ui: { batchSize: 7 } });
    assert.deepEqual((await s.invoke('byok_status', { provider: 'anthropic' })).value, { configured: true, source: 'keyring', suffix: '1234', store: 'files' });
    assert.deepEqual((await s.invoke('byok_status', { provider: 'deepseek' })).value, { configured: true, source: 'keyring', suffix: '5678', store: 'files' });
    assert.equal(await text(s, '#status'), null);
    // The page's own run answers true now that nothing is left to move.
    assert.deepEqual(await s.invoke('byok_migrate'), { value: true });
  });

  // A key store that cannot be written (its folder is a file): the keys stay, and the window says so.
  const stuck = newHome('linvo-keys-stuck-');
  // The local agent chosen then cannot start either: both are said, neither over the other.
  const settingsStuck = { deepseekKey: 'sk-ds-old-5678', ui: { engine: { kind: 'acp', command: join(stuck, 'no-such-agent') } } };
  writeSettings(stuck, settingsStuck);
  writeFileSync(join(dataDir(stuck), 'credentials'), 'not a folder');
  await withWindow(homeEnv(stuck, cloud.url), async (s) => {
    const said = await waitText(s, '#status', /未能移入系统密钥库/, 'the migration failure said');
    assert.match(said, /^旧版本保存在设置文件中的模型密钥未能移入系统密钥库:密钥仍以明文留在 settings\.json 中。/);
    await waitText(s, '#status-agent', /未能启动/, 'the agent failure said');
    assert.equal(await text(s, '#status'), said, 'the key warning stays');
    await snapshot(s, 'account-keys-stayed');
    assert.deepEqual(JSON.parse(readFileSync(join(dataDir(stuck), 'settings.json'), 'utf8')), settingsStuck);
  });
});

test('signed out: the login, the version and the front-end check, failing and then answered', { skip: missing || false }, async () => {
  const home = newHome('linvo-account-out-');
  await withWindow(homeEnv(home, cloud.url), async (s) => {
    await showAccount(s);
    assert.ok(await text(s, '#account-login'));
    assert.equal(await text(s, '#account-signed-out-note'), '登录后可查看本账户的设备、用量和价格,并提交反馈。');
    assert.equal(await text(s, '#account-devices'), null);
    assert.equal(await text(s, '#feedback'), null);
    assert.equal(await text(s, '#bundle-state'), '内置界面');
    await waitText(s, '#bundle-client-version', /^\d/, 'the version');
    assert.equal(await text(s, '#bundle-restart'), null);

    feAnswer = { status: 503, body: { code: 'maintenance' } };
    await s.click('#bundle-check');
    assert.equal(await waitText(s, '#bundle-msg', /./, 'the failed check'), '暂时无法检查界面更新(云服务应答 503),请稍后重试。');
    feAnswer = { status: 200, body: { version: 2 } };
    await s.click('#bundle-check');
    assert.equal(await waitText(s, '#bundle-msg', /第 2 版/, 'the answered check'), '云端有新的界面包第 2 版(当前:内置界面)。界面包下载安装后,重启程序即可使用。');
    assert.deepEqual(await overflowing(s), []);
    await snapshot(s, 'account-signed-out');
  });
});

test('signed in: devices, usage by page, prices, feedback; a refusing cloud, an ended session and a gone cloud in words', { skip: missing || false }, async () => {
  const home = newHome('linvo-account-in-');
  const shot = join(home, 'docs', 'shot.png');
  const png = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');
  writeFileSync(shot, png);
  // A picture inside the program's own folder, which no feedback may read.
  mkdirSync(dataDir(home), { recursive: true });
  writeFileSync(join(dataDir(home), 'own.png'), png);
  await withWindow(homeEnv(home, cloud.url), async (s) => {
    await signIn(s);
    await s.waitFor(() => document.querySelectorAll('#account-devices tbody tr').length === 2
      && document.querySelectorAll('#account-usage tbody tr').length === 2 && document.querySelector('#pricing-version'), { what: 'the account records' });
    const devices = () => s.execute(() => [...document.querySelectorAll('#account-devices tbody tr')].map((r) => [...r.cells].slice(0, 2).map((c) => c.textContent)));
    assert.deepEqual(await devices(), [['灵沃翻译工作台本机', 'Linux'], ['办公室电脑', 'Windows']]);
    assert.equal(await text(s, '#usage-count'), '已显示 2 条,还有更早的记录。');
    assert.equal(await text(s, '#pricing-version'), '当前价格(价格版本 2026-12)');
    assert.deepEqual(await overflowing(s), []);
    await snapshot(s, 'account-signed-in');

    // A removal is asked first: answered no, the device stays; yes, it goes.
    await answerConfirms(s, false);
    await s.click('#account-devices tr[data-device="d-office"] .device-remove');
    assert.deepEqual(await s.execute(() => window.__asked), ['移除设备“办公室电脑”(Windows)?该设备将退出登录。']);
    assert.equal(records.devices.length, 2);
    await answerConfirms(s, true);
    await s.click('#account-devices tr[data-device="d-office"] .device-remove');
    assert.equal(await waitText(s, '#account-devices-msg', /已移除/, 'the removal'), '已移除设备“办公室电脑”。');
    await s.waitFor(() => document.querySelectorAll('#account-devices tbody tr').length === 1, { what: 'the list without it' });
    assert.deepEqual(records.devices.map((d) => d.id), ['d-this']);

    // The next usage page, then no more; an older record's prices.
    await s.click('#usage-more');
    await s.waitFor(() => document.querySelectorAll('#account-usage tbody tr').length === 3, { what: 'the second page' });
    assert.equal(await text(s, '#usage-count'), '已显示 3 条,已是全部。');
    assert.equal(await text(s, '#usage-more'), null);
    assert.ok(records.asked.includes('GET /v1/me/usage?cursor=2'), records.asked.join('\n'));
    await s.execute(() => [...document.querySelectorAll('#account-usage .usage-price')].find((b) => b.textContent === '2026-11').click());
    assert.equal(await waitText(s, '#pricing-version', /历史/, 'the older prices'), '历史价格(价格版本 2026-11)');
    assert.ok(records.asked.includes('GET /v1/pricing?price_version=2026-11'), records.asked.join('\n'));

    // Feedback with the run log and a picked screenshot: the picture goes, the path does not.
    assert.match(await text(s, '#feedback-logs-note'), /提示词\(含句段原文和译文\).*\[REDACTED\]/);
    await s.execute(() => { document.getElementById('feedback-category').value = 'bug'; });
    await s.type('#feedback-body', '导出后文件打不开');
    await s.click('#feedback-logs');
    await s.invoke('plugin:automation|answer_dialog', { path: shot });
    await s.click('#feedback-add-shot');
    await waitText(s, '#feedback-shots', /shot\.png/, 'the screenshot listed');
    await snapshot(s, 'account-feedback');
    await s.click('#feedback-send');
    assert.equal(await waitText(s, '#feedback-msg', /提交/, 'the feedback sent'), '反馈已提交,编号 fb-1。谢谢!');
    assert.equal(records.feedback.length, 1);
    const sent = records.feedback[0];
    assert.equal(sent.category, 'bug');
    assert.equal(sent.body, '导出后文件打不开');
    assert.equal(typeof sent.logs, 'string');
    assert.deepEqual(sent.screenshots, [{ name: 'shot.png', content_base64: png.toString('base64') }]);
    assert.ok(!JSON.stringify(sent).includes(home), 'no local path is sent');

    // A screenshot from the program's own folder is refused, and nothing is sent.
    await s.type('#feedback-body', '再试一次');
    await s.invoke('plugin:automation|answer_dialog', { path: join(dataDir(home), 'own.png') });
    await s.click('#feedback-add-shot');
    await waitText(s, '#feedback-shots', /own\.png/, 'the second pick listed');
    await s.click('#feedback-send');
    assert.ok((await waitText(s, '#feedback-msg', /未提交/, 'the refusal'))
      .startsWith('反馈未提交:截图“own.png”在灵沃自己的数据文件夹中,不能附上:请把图片另存到别处(如桌面或文档文件夹),移除它后重新添加。详情HOST_PATH_IN_LINVO_TREE'));
    assert.equal(records.feedback.length, 1);
    // As the message says, the picture is taken off; the text stays for the next try.
    await s.click('#feedback-shots button');
    assert.equal(await s.execute(() => document.querySelectorAll('#feedback-shots li').length), 0);

    // The cloud refuses the account's records: each card says so with the cloud's words.
    records.refuse = { status: 503, body: { code: 'maintenance', message: '云服务维护中,请稍后再试' } };
    await showAccount(s);
    assert.equal(await waitText(s, '#account-devices-msg', /./, 'the devices refused'), '设备列表不可用:云服务维护中,请稍后再试 重试');
    assert.equal(await waitText(s, '#account-usage-msg', /./, 'the usage refused'), '用量记录不可用:云服务维护中,请稍后再试 重试');
    assert.equal(await waitText(s, '#account-pricing-msg', /./, 'the prices refused'), '价格不可用:云服务维护中,请稍后再试 重试');
    assert.deepEqual(await overflowing(s), []);
    await snapshot(s, 'account-cloud-refused');
    records.refuse = null;
    // The maintenance over, each card is asked again from its own message.
    for (const card of ['account-devices', 'account-usage', 'account-pricing']) {
      await s.execute((id) => [...document.querySelectorAll(`#${id}-msg button`)].find((b) => b.textContent === '重试').click(), card);
    }
    await s.waitFor(() => document.querySelector('#account-devices tr[data-device="d-this"]') && document.getElementById('usage-count')
      && document.getElementById('pricing-version'), { what: 'the cards asked again' });
    assert.deepEqual(await s.execute(() => ['account-devices-msg', 'account-usage-msg', 'account-pricing-msg'].map((id) => document.getElementById(id).hidden)), [true, true, true]);

    // The session ends at the cloud: the feedback says to sign in again and offers it.
    cloud.expire(true);
    await s.execute(() => { document.getElementById('feedback-category').value = 'other'; });
    await s.type('#feedback-body', '登录过期了吗');
    await s.click('#feedback-send');
    assert.match(await waitText(s, '#feedback-msg', /未提交/, 'the ended session'), /^反馈未提交:.*请重新登录。/);
    await s.execute(() => [...document.querySelectorAll('#feedback-msg button')].find((b) => b.textContent === '重新登录').click());
    await s.waitFor(() => document.getElementById('account-login'), { what: 'the login form again' });
    // The login form after an ended session says why it is back, not as if nobody had signed in.
    assert.equal(await waitText(s, '#account-msg', /./, 'the word of the ended sign-in'),
      '登录已结束:云服务不再接受本机的这次登录(登录已过期、在别处退出,或本设备已被移除)。请重新登录。');

    // Signed in again, the feedback written before is still there to send.
    await signIn(s);
    await s.waitFor(() => document.getElementById('feedback-body'), { what: 'the feedback form again' });
    assert.deepEqual(await s.execute(() => [document.getElementById('feedback-category').value, document.getElementById('feedback-body').value]),
      ['other', '再试一次登录过期了吗']);

    // This device removed: its login ends, as the question said.
    await s.waitFor(() => document.querySelector('#account-devices tr[data-device="d-this"]'), { what: 'this device listed' });
    await answerConfirms(s, true);
    await s.click('#account-devices tr[data-device="d-this"] .device-remove');
    await s.waitFor(() => document.getElementById('account-login'), { what: 'the login form after removing this device' });
    // Ended here, as asked: no word of an ended sign-in.
    assert.equal(await s.execute(() => document.getElementById('account-msg').hidden), true);
    assert.deepEqual(await s.execute(() => window.__asked), ['移除本机“灵沃翻译工作台”?移除后本机将退出登录,需要重新登录。']);
    assert.deepEqual(records.devices, []);
    assert.equal((await s.invoke('auth_me')).rejected, 'CLOUD_ACCOUNT_ERROR:401:unauthorized');

    // Signed in again, the cloud gone altogether: whether anyone is signed in is unknown, and the
    // check says why.
    await signIn(s);
    cloud.server.closeAllConnections();
    await new Promise((r) => cloud.server.close(r));
    await showAccount(s);
    await s.waitFor(() => document.getElementById('account-unknown'), { what: 'the unknown login', timeout: 30000 });
    await s.click('#bundle-check');
    assert.equal(await waitText(s, '#bundle-msg', /./, 'the check without a cloud'), '无法连接云服务,请检查网络后重试。');
    await snapshot(s, 'account-cloud-gone');
  });
});

// A front-end bundle as the publisher signs it: one slot with `files`, its activation record.
function installBundle(home, privateKey, { generation, slot, version, files }) {
  const root = join(dataDir(home), 'frontend', 'bundles');
  const dir = join(root, `slot-${slot}`);
  mkdirSync(dir, { recursive: true });
  const hex = (b) => createHash('sha256').update(b).digest('hex');
  let tree = '';
  for (const name of Object.keys(files).sort()) {
    writeFileSync(join(dir, name), files[name]);
    tree += `${name}\0${hex(Buffer.from(files[name]))}\n`;
  }
  const digest = 'sha256:' + hex(tree);
  const message = `linvofe-bundle\nversion=${version}\nentry=index.html\ndigest=${digest}\n`;
  const signature = sign(null, Buffer.from(message), privateKey).toString('hex');
  writeFileSync(join(root, `activation-${generation}.json`), JSON.stringify({ generation, slot, version, entry: 'index.html', digest, signature }));
}

// Programs running the file `app` in `home` (read from their environment), by pid.
function programsIn(home) {
  const want = realpathSync(app);
  const out = [];
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) !== want || processEnded(Number(pid))) continue;
      if (readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes('HOME=' + home)) out.push(Number(pid));
    } catch { /* gone, or not ours to read */ }
  }
  return out;
}

test('a newer front-end bundle installed while the window runs is offered with a restart, which starts the program again', { skip: missing || false }, async () => {
  const home = newHome('linvo-account-fe-');
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const pub = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('hex');
  await withWindow(homeEnv(home, cloud.url, { LINVO_FE_UPDATE_PUBKEY: pub }), async (s, driver) => {
    await showAccount(s);
    assert.equal(await text(s, '#bundle-state'), '内置界面');
    assert.equal(await text(s, '#bundle-restart'), null);
    // A bundle signed by another key is refused: nothing is activated and no restart offered;
    // the next one the publisher signs is taken.
    const forger = generateKeyPairSync('ed25519').privateKey;
    installBundle(home, forger, { generation: 1, slot: 1, version: 4, files: { 'index.html': '<!doctype html><title>灵沃</title><p>伪造</p>' } });
    assert.deepEqual((await s.invoke('fe_update_state')).value, { mode: 'embedded' });
    await showAccount(s);
    await waitText(s, '#bundle-client-version', /^\d/, 'the version');
    await s.waitFor(() => document.getElementById('bundle-state') && document.getElementById('bundle-ready').hidden, { what: 'the bundle looked at' });
    assert.equal(await text(s, '#bundle-restart'), null);
    installBundle(home, privateKey, { generation: 2, slot: 0, version: 3, files: { 'index.html': '<!doctype html><title>灵沃</title><p>新界面</p>' } });
    assert.deepEqual((await s.invoke('fe_update_state')).value, { mode: 'active', bundleVersion: 3 });
    await showAccount(s);
    assert.equal(await waitText(s, '#bundle-ready', /已安装/, 'the restart offered'), '界面包第 3 版已安装,重启程序后生效(当前窗口仍是内置界面)。');
    assert.ok(await text(s, '#bundle-restart'));
    assert.deepEqual(await overflowing(s), []);
    await snapshot(s, 'account-bundle-ready');

    // Declined, nothing happens; accepted, the program ends and starts again without arguments.
    const first = programPid(driver, app);
    assert.ok(first);
    await answerConfirms(s, false);
    await s.click('#bundle-restart');
    assert.deepEqual(await s.execute(() => window.__asked), ['重启程序以使用新界面?未保存的修改请先保存;正在运行的任务会被停止。']);
    assert.equal(processEnded(first), false);
    await answerConfirms(s, true);
    s.click('#bundle-restart').catch(() => { /* the window may go before the click is answered */ });
    await until(() => processEnded(first), 'the program to end', 30000);
    const again = await until(() => programsIn(home).filter((p) => p !== first)[0], 'the program started again', 30000);
    try {
      assert.deepEqual(readFileSync(`/proc/${again}/cmdline`, 'latin1').split('\0').filter(Boolean).slice(1), []);
    } finally {
      process.kill(again, 'SIGTERM');
    }
  });
});
