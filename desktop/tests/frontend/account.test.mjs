// The account screen's texts: what the translator reads for each failure of an account call,
// and when the screen offers the login form.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { accountErrorText, isSignedOut, isUnreachable, phoneValid, accountName, walletText, updateNoticeText } from '../../frontend/account_text.js';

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
