// The account screen's texts: what the translator reads for each failure of an account call,
// and when the screen offers the login form.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { accountErrorText, isSignedOut, isUnreachable, phoneValid, accountName, walletText, updateNoticeText,
  timeText, deviceRows, removeDeviceQuestion, usagePage, pricingTable, feedbackProblem, feedbackSentText, feedbackFailureText,
  runningBundle, bundleText, bundleReady, bundleCheckText, bundleCheckError } from '../../frontend/account_text.js';

test('a failure reads as the cloud message, else a text for its code, else as it came', () => {
  const cases = [
    ['CLOUD_ACCOUNT_ERROR:400:sms_code_invalid:验证码错误', '验证码错误'],
    ['CLOUD_ACCOUNT_ERROR:400:sms_code_invalid', '验证码错误。'],
    ['CLOUD_ACCOUNT_ERROR:401:unauthorized', '尚未登录,或登录已过期,请重新登录。'],
    ['CLOUD_ACCOUNT_ERROR:401:install_proof_invalid', '此设备的登录凭据已失效,请重新登录。'],
    // The detail of a network failure is the client's own, not a message for the translator.
    ['CLOUD_ACCOUNT_ERROR:0:network_error:网络请求失败: connect: refused', '无法连接云服务,请检查网络后重试。'],
    ['CLOUD_ACCOUNT_ERROR:0:credstore:keyring get: locked', '无法读写系统密钥库,登录信息无法保存。'],
    ['CLOUD_ACCOUNT_ERROR:429:rate_limited:请求过于频繁: 稍后再试', '请求过于频繁: 稍后再试'],
    ['CLOUD_ACCOUNT_ERROR:503:maintenance', '云服务错误(maintenance)'],
    ['CLOUD_ACCOUNT_ERROR:500:http_error:  ', '云服务错误(http_error)'],
    ['host evil.test 不在 HTTPS allowlist', 'host evil.test 不在 HTTPS allowlist'],
  ];
  for (const [text, want] of cases) assert.equal(accountErrorText(text), want, text);
});

test('only a 401 means nobody is signed in', () => {
  assert.equal(isSignedOut('CLOUD_ACCOUNT_ERROR:401:unauthorized'), true);
  assert.equal(isSignedOut('CLOUD_ACCOUNT_ERROR:401:session_revoked'), true);
  assert.equal(isSignedOut('CLOUD_ACCOUNT_ERROR:0:network_error'), false);
  assert.equal(isSignedOut('CLOUD_ACCOUNT_ERROR:4010:x'), false);
  // An unreachable cloud says nothing of the login: the screen asks again instead of a login form.
  for (const [text, want] of [['CLOUD_ACCOUNT_ERROR:0:network_error', true], ['CLOUD_ACCOUNT_ERROR:0:network_error:timeout', true],
    ['CLOUD_ACCOUNT_ERROR:401:unauthorized', false], ['CLOUD_ACCOUNT_ERROR:0:network_errors', false], [null, false]]) assert.equal(isUnreachable(text), want, text);
  assert.equal(isSignedOut(undefined), false);
});

test('phone numbers and account names', () => {
  for (const [phone, ok] of [['13800000000', true], [' 13800000000 ', true], ['1380000000', false],
    ['23800000000', false], ['1380000000a', false], ['', false]]) assert.equal(phoneValid(phone), ok, phone);
  assert.equal(accountName({ id: 'u-7', phone_masked: '138****0000' }), '138****0000');
  assert.equal(accountName({ id: 'u-7' }), 'u-7');
  assert.equal(accountName(null), '');
});

test('the balance is shown as the cloud gave it, and a reply of another shape says it was not understood', () => {
  const unknown = '不可用(云服务的应答无法识别,请稍后重试。)';
  for (const [reply, text] of [[{ balance: 12.5 }, '12.5'], [{ balance: 0 }, '0'], [{ balance: '3.20' }, '3.20'],
    [{ balance: null }, unknown], [{ balance: { amount: 1 } }, unknown], [{ wallet: 5 }, unknown], [null, unknown],
    ['12', unknown], [{ balance: '' }, unknown], [{ balance: 'abc' }, unknown]]) assert.equal(walletText(reply), text, JSON.stringify(reply));
});

test('the update notice: a newer version is offered until dismissed, a required one always, nothing else is said', () => {
  const n = (gate, more = {}) => ({ gate, current: '0.1.0', latest: '0.2.0', download_url: null, soft_notice_visible: gate === 'available', ...more });
  const cases = [
    [n('available'), { text: '有新版本 0.2.0 可用(当前 0.1.0)。', kind: 'info' }],
    [n('available', { download_url: ' https://x.invalid/a.exe ' }), { text: '有新版本 0.2.0 可用(当前 0.1.0)。下载地址:https://x.invalid/a.exe', kind: 'info' }],
    [n('available', { soft_notice_visible: false }), null],
    [n('available', { latest: null }), null],
    [n('required', { soft_notice_visible: false }), { text: '此版本(0.1.0)已不能使用云服务,请更新到 0.2.0。', kind: 'error' }],
    [n('required', { latest: null }), { text: '此版本(0.1.0)已不能使用云服务,请更新到最新版本。', kind: 'error' }],
    [n('compatible', { latest: '0.1.0' }), null],
    [n('checking'), null],
    [null, null],
  ];
  for (const [notice, want] of cases) assert.deepEqual(updateNoticeText(notice), want, JSON.stringify(notice));
});

test('devices: the list in either wrapping, the current device only where the record says so, other shapes refused', () => {
  const t = '2026-12-20T08:00:00Z';
  const rows = deviceRows({ devices: [
    { id: 'd-1', device_name: '灵沃翻译工作台', platform: 'Linux', last_seen_at: t, current: true },
    { id: 7, name: '办公室', is_current: false },
    { id: 'd-3', deviceName: '笔记本', isCurrent: 'yes' },
    { name: 'no id' }, null] });
  assert.deepEqual(rows, [
    { id: 'd-1', name: '灵沃翻译工作台', platform: 'Linux', lastSeen: timeText(t), current: true },
    { id: '7', name: '办公室', platform: '—', lastSeen: '—', current: false },
    // Only a JSON true marks this device: a text "yes" is no such mark.
    { id: 'd-3', name: '笔记本', platform: '—', lastSeen: '—', current: false },
  ]);
  assert.deepEqual(deviceRows([{ id: 'x', name: 'a', current: true }]).map((d) => d.current), [true]);
  assert.deepEqual(deviceRows({ items: [] }), []);
  for (const bad of [null, {}, { devices: 'd-1' }, 'x', 3]) assert.equal(deviceRows(bad), null, JSON.stringify(bad));
  // Removing this device says it signs this window out.
  assert.match(removeDeviceQuestion(rows[0]), /^移除本机“灵沃翻译工作台”\?移除后本机将退出登录/);
  assert.equal(removeDeviceQuestion(rows[1]), '移除设备“办公室”(—)?该设备将退出登录。');
});

test('times: ISO texts, seconds and milliseconds since 1970 read alike; what is no time stays as it came', () => {
  const ms = Date.UTC(2026, 11, 20, 8, 0, 0);
  assert.equal(timeText(ms / 1000), timeText(ms));
  assert.equal(timeText('2026-12-20T08:00:00Z'), timeText(ms));
  for (const [v, want] of [[null, '—'], [undefined, '—'], ['', '—'], ['昨天', '昨天'], [Number.NaN, '—'], [{}, '—']]) assert.equal(timeText(v), want, String(v));
});

test('usage pages: rows, the cursor of the next page, and the last page without one', () => {
  const p = usagePage({ items: [
    { created_at: 1766217600, kind: 'translate', model: 'linvo-std', tokens: 1200, cost_points: 3, price_version: 'p-2' },
    { ts: '2026-12-19T08:00:00Z', amount: '0.50' },
    { amount: 'much' }], next_cursor: 'c-2' });
  assert.deepEqual(p.rows, [
    { time: timeText(1766217600), what: 'translate · linvo-std(1200 tokens)', amount: '3', priceVersion: 'p-2' },
    { time: timeText('2026-12-19T08:00:00Z'), what: '—', amount: '0.50', priceVersion: null },
    { time: '—', what: '—', amount: '—', priceVersion: null },
  ]);
  assert.equal(p.next, 'c-2');
  for (const last of [{ items: [], next_cursor: null }, { items: [], nextCursor: '' }, []]) assert.equal(usagePage(last).next, null, JSON.stringify(last));
  // A reply that names the cursor it was asked with as the next one ends the list.
  assert.equal(usagePage({ items: [], cursor: 'c2' }, 'c2').next, null);
  assert.equal(usagePage({ items: [], cursor: 'c3' }, 'c2').next, 'c3');
  for (const bad of [null, { next_cursor: 'c' }, 'x']) assert.equal(usagePage(bad), null, JSON.stringify(bad));
});

test('pricing: the version and the rows as the cloud gave them', () => {
  assert.deepEqual(pricingTable({ price_version: '2026-12', items: [{ model: 'linvo-std', unit: '千字', price: 0.5 }, { name: '审校', points: '2' }] }),
    { version: '2026-12', rows: [{ name: 'linvo-std', unit: '千字', price: '0.5' }, { name: '审校', unit: '—', price: '2' }] });
  assert.deepEqual(pricingTable([]), { version: null, rows: [] });
  assert.equal(pricingTable({ price_version: 'v' }), null);
});

test('feedback: a category and a text are needed, the text within its length; the ticket is named when given', () => {
  const cases = [
    [{ category: 'bug', body: '保存后崩溃' }, null],
    [{ category: '', body: 'x' }, '请选择反馈类型。'],
    [{ category: 'praise', body: 'x' }, '请选择反馈类型。'],
    [{ category: 'other', body: '  \n ' }, '请填写反馈内容。'],
    [{ category: 'other', body: '字'.repeat(5000) }, null],
    [{ category: 'other', body: '字'.repeat(5001) }, '反馈内容不能超过 5000 字。'],
  ];
  for (const [f, want] of cases) assert.equal(feedbackProblem(f), want, JSON.stringify(f).slice(0, 60));
  assert.equal(feedbackSentText({ ticket_id: 't-9' }), '反馈已提交,编号 t-9。谢谢!');
  assert.equal(feedbackSentText(null), '反馈已提交。谢谢!');
});

test('feedback: a screenshot the program will not read is named with what to do; other failures read as the account\'s', () => {
  const shots = ['/home/u/桌面/a.png', '/home/u/big.png'];
  const cases = [
    // The guard's texts name no path: the only picture is the one meant, of two none is named.
    ['HOST_PATH_IN_LINVO_TREE: 路径落在灵沃自己管的目录内(…)', ['/x/own.png'], '截图“own.png”在灵沃自己的数据文件夹中,不能附上:请把图片另存到别处(如桌面或文档文件夹),移除它后重新添加。'],
    ['HOST_PATH_IN_LINVO_TREE: 路径落在灵沃自己管的目录内(…)', shots, '所选截图中有一张在灵沃自己的数据文件夹中,不能附上:请把图片另存到别处(如桌面或文档文件夹),移除它后重新添加。'],
    ['HOST_PATH_SENSITIVE_SURFACE: 这条路径经过系统敏感目录「.ssh」', ['/home/u/.ssh/k.png'], '截图“k.png”所在的位置涉及密钥、凭据或启动脚本等敏感文件,不能附上:请把图片另存到桌面或文档文件夹,移除它后重新添加。'],
    // A read's failure names its file: that one of several is said.
    ['FILE_TOO_LARGE:/home/u/big.png: more than 10485760 bytes', shots, '截图“big.png”超过 10 MB,不能附上:请缩小或裁剪图片,移除它后重新添加。'],
    ['READ_FAILED:/home/u/桌面/a.png: No such file or directory', shots, '截图“a.png”读不出来(可能已被移动、改名或删除):请移除它后重新添加。'],
    ['HOST_PATH_NO_NAME: …', ['/a.png'], '截图“a.png”的位置无法读取:请把图片另存到桌面或文档文件夹,移除它后重新添加。'],
    ['CLOUD_ACCOUNT_ERROR:503:maintenance:云服务维护中', shots, '云服务维护中'],
  ];
  for (const [text, picked, want] of cases) assert.equal(feedbackFailureText(text, picked), want, text);
});

test('the front-end bundle: what the window runs, when a restart brings a newer one, and the check in words', () => {
  const active = (v) => ({ mode: 'active', bundleVersion: v });
  assert.deepEqual(runningBundle('localhost', active(3)), { mode: 'embedded' });
  assert.deepEqual(runningBundle('linvofe.localhost', active(3)), active(3));
  assert.deepEqual(runningBundle('linvofe.localhost', null), active(null));
  assert.equal(bundleText({ mode: 'embedded' }), '内置界面');
  assert.equal(bundleText(active(4)), '界面包第 4 版');
  const ready = [
    [{ mode: 'embedded' }, { mode: 'embedded' }, false],
    [{ mode: 'embedded' }, active(4), true],
    [active(4), active(4), false],
    [active(4), active(5), true],
    // A bundle that no longer verifies falls back to the built-in page at the next start: no offer.
    [active(4), { mode: 'embedded' }, false],
    [active(4), null, false],
  ];
  for (const [running, installed, want] of ready) assert.equal(bundleReady(running, installed), want, JSON.stringify([running, installed]));
  assert.deepEqual(bundleCheckText({ available: true, current: null, latest: 5 }),
    { text: '云端有新的界面包第 5 版(当前:内置界面)。界面包下载安装后,重启程序即可使用。', kind: 'info' });
  assert.deepEqual(bundleCheckText({ available: false, current: 5, latest: 5 }), { text: '界面已是最新(当前:第 5 版)。', kind: 'ok' });
  assert.equal(bundleCheckText({ available: true }).kind, 'error');
  for (const [err, want] of [['UPDATE_CHECK_BAD_REPLY:404', '暂时无法检查界面更新(云服务应答 404),请稍后重试。'],
    ['网络请求失败: Couldn\'t connect to server', '无法连接云服务,请检查网络后重试。'],
    ['host x 不在 HTTPS allowlist', 'host x 不在 HTTPS allowlist']]) assert.equal(bundleCheckError(err), want, err);
});
