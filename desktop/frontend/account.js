// The cloud account screen: who is signed in, and the SMS login when nobody is. It works only
// through the account commands (auth_me, auth_sms_code, auth_login, auth_logout, get_wallet).
import { invoke, errorText, showMessage, clearMessage } from './bridge.js';
import { el, clear } from './dom.js';
import { AGREEMENT_VERSION, accountErrorText, isSignedOut, isUnreachable, phoneValid, accountName, walletText } from './account_text.js';

let resendTimer = null;

export async function renderAccount(page) {
  clear(page);
  if (resendTimer) { clearInterval(resendTimer); resendTimer = null; }
  const msg = el('p', { id: 'account-msg', class: 'msg', hidden: true });
  const body = el('div', { id: 'account-body' }, el('p', { text: '正在查询登录状态…' }));
  const c = el('div', { class: 'card' }, el('h2', { text: '云端账户' }), msg, body);
  page.appendChild(c);
  let me;
  try {
    me = await invoke('auth_me');
  } catch (err) {
    const text = errorText(err);
    clear(body);
    if (isUnreachable(text)) {
      showMessage(msg, accountErrorText(text), 'error', { actions: [{ label: '重试', run: () => renderAccount(page) }] });
      body.appendChild(el('p', { id: 'account-unknown', text: '连不上云服务,暂时无法确认登录状态。网络恢复后请点“重试”。' }));
      return;
    }
    if (!isSignedOut(text)) showMessage(msg, accountErrorText(text), 'error');
    body.appendChild(loginForm(page, msg));
    return;
  }
  clear(body);
  body.appendChild(signedIn(page, msg, me));
}

function signedIn(page, msg, me) {
  const wallet = el('span', { id: 'account-wallet', text: '…' });
  const box = el('div', { id: 'account-signed-in' },
    el('p', {}, '已登录:', el('b', { id: 'account-name', text: accountName(me) || '(未知账户)' })),
    el('p', {}, '余额:', wallet),
    el('button', { id: 'account-logout', type: 'button', text: '退出登录', onclick: async (e) => {
      e.target.disabled = true;
      try {
        await invoke('auth_logout');
        renderAccount(page);
      } catch (err) {
        e.target.disabled = false;
        showMessage(msg, accountErrorText(errorText(err)), 'error');
      }
    } }));
  invoke('get_wallet').then((w) => {
    wallet.textContent = walletText(w);
  }, (err) => { wallet.textContent = '不可用(' + accountErrorText(errorText(err)) + ')'; });
  return box;
}

function loginForm(page, msg) {
  let challengeId = '';
  const phone = el('input', { id: 'login-phone', type: 'tel', autocomplete: 'tel', placeholder: '手机号' });
  const code = el('input', { id: 'login-code', inputmode: 'numeric', autocomplete: 'one-time-code', placeholder: '短信验证码' });
  const agree = el('input', { id: 'login-agree', type: 'checkbox' });
  const send = el('button', { id: 'login-send', type: 'button', text: '获取验证码' });
  const submit = el('button', { id: 'login-submit', type: 'button', text: '登录' });

  send.addEventListener('click', async () => {
    clearMessage(msg);
    if (!phoneValid(phone.value)) { showMessage(msg, '请输入 11 位手机号。', 'error'); return; }
    send.disabled = true;
    send.textContent = '发送中…';
    try {
      const r = await invoke('auth_sms_code', { phone: phone.value.trim() });
      challengeId = r.challengeId;
      showMessage(msg, '验证码已发送。', 'ok');
      countdown(send, Number(r.resendAfter) || 60);
    } catch (err) {
      send.disabled = false;
      send.textContent = '获取验证码';
      showMessage(msg, accountErrorText(errorText(err)), 'error');
    }
  });

  submit.addEventListener('click', async () => {
    clearMessage(msg);
    if (!challengeId) { showMessage(msg, '请先获取验证码。', 'error'); return; }
    if (!code.value.trim()) { showMessage(msg, '请输入验证码。', 'error'); return; }
    if (!agree.checked) { showMessage(msg, '请先阅读并同意用户协议。', 'error'); return; }
    submit.disabled = true;
    try {
      await invoke('auth_login', {
        phone: phone.value.trim(), code: code.value.trim(), challengeId,
        deviceName: '灵沃翻译工作台', platform: navigator.platform || 'desktop', agreementVersion: AGREEMENT_VERSION,
      });
      code.value = '';
      renderAccount(page);
    } catch (err) {
      submit.disabled = false;
      showMessage(msg, accountErrorText(errorText(err)), 'error');
    }
  });

  return el('div', { id: 'account-login', class: 'form' },
    el('label', { text: '手机号' }), phone,
    el('label', { text: '验证码' }), el('div', {}, code, ' ', send),
    el('label', { text: '' }), el('label', {}, agree, ' 我已阅读并同意《用户协议》与《隐私政策》'),
    el('label', { text: '' }), el('div', {}, submit));
}

function countdown(button, seconds) {
  let left = seconds;
  const tick = () => {
    if (left <= 0 || !button.isConnected) {
      clearInterval(resendTimer);
      resendTimer = null;
      button.disabled = false;
      button.textContent = '重新获取';
      return;
    }
    button.textContent = `${left} 秒后重发`;
    left -= 1;
  };
  tick();
  resendTimer = setInterval(tick, 1000);
}
