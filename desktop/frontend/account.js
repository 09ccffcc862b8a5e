// The cloud account screen: who is signed in, and the SMS login when nobody is; for a signed-in
// account its devices, usage and the price list, and the feedback form; and, signed in or not,
// which front end the window runs. It works only through the account commands (auth_me,
// auth_sms_code, auth_login, auth_logout, get_wallet, auth_devices, auth_remove_device,
// get_usage, get_pricing) and those of feedback.js and updates.js.
import { invoke, errorText, showMessage, clearMessage } from './bridge.js';
import { el, clear } from './dom.js';
import { AGREEMENT_VERSION, SIGN_IN_ENDED_TEXT, accountErrorText, isSignedOut, isUnreachable, phoneValid, accountName, walletText,
  deviceRows, removeDeviceQuestion, usagePage, pricingTable } from './account_text.js';
import { feedbackCard } from './feedback.js';
import { bundleCard, bundleNoted } from './updates.js';

let resendTimer = null;
// Whether this window has shown an account signed in since the last sign-in or sign-out made on
// this screen: a drawing that then finds nobody signed in was ended elsewhere (the cloud refused
// to renew the session, or it was ended on another device), and says so rather than showing the
// login form as if nobody had signed in.
let signedInShown = false;
// A drawing of the screen started later wins: an earlier one still waiting for the cloud stops.
let drawTurn = 0;

export async function renderAccount(page) {
  const turn = ++drawTurn;
  clear(page);
  if (resendTimer) { clearInterval(resendTimer); resendTimer = null; }
  const msg = el('p', { id: 'account-msg', class: 'msg', hidden: true });
  const body = el('div', { id: 'account-body' }, el('p', { text: '正在查询登录状态…' }));
  const c = el('div', { class: 'card' }, el('h2', { text: '云端账户' }), msg, body);
  page.appendChild(c);
  const more = el('div', { id: 'account-more' });
  page.appendChild(more);
  await bundleNoted();
  if (turn !== drawTurn) return;
  page.appendChild(bundleCard());
  let me;
  try {
    me = await invoke('auth_me');
  } catch (err) {
    if (turn !== drawTurn) return;
    const text = errorText(err);
    clear(body);
    if (isUnreachable(text)) {
      showMessage(msg, accountErrorText(text), 'error', { actions: [{ label: '重试', run: () => renderAccount(page) }] });
      body.appendChild(el('p', { id: 'account-unknown', text: '连不上云服务,暂时无法确认登录状态。网络恢复后请点“重试”。' }));
      return;
    }
    if (!isSignedOut(text)) showMessage(msg, accountErrorText(text), 'error');
    else if (signedInShown) showMessage(msg, SIGN_IN_ENDED_TEXT, 'error');
    body.appendChild(loginForm(page, msg));
    body.appendChild(el('p', { id: 'account-signed-out-note', class: 'hint', text: '登录后可查看本账户的设备、用量和价格,并提交反馈。' }));
    return;
  }
  if (turn !== drawTurn) return;
  signedInShown = true;
  clear(body);
  body.appendChild(signedIn(page, msg, me));
  const again = () => renderAccount(page);
  const pricing = pricingCard(again);
  more.appendChild(devicesCard(again));
  more.appendChild(usageCard(again, pricing));
  more.appendChild(pricing);
  more.appendChild(feedbackCard(again));
}

function card(id, title) {
  const msg = el('p', { id: id + '-msg', class: 'msg', hidden: true });
  const body = el('div', { id: id + '-body' }, el('p', { class: 'hint', text: '正在读取…' }));
  const c = el('div', { id, class: 'card' }, el('h2', { text: title }), msg, body);
  c.msg = msg;
  c.body = body;
  return c;
}

// A failed account call in a card: an expired session offers the login again, any other failure
// (a cloud under maintenance, a network gone) the call again through `retry`.
function cardError(c, err, signIn, lead = '', retry = null) {
  const text = errorText(err);
  const actions = isSignedOut(text) ? [{ label: '重新登录', run: signIn }] : retry ? [{ label: '重试', run: retry }] : [];
  showMessage(c.msg, lead + accountErrorText(text), 'error', { actions });
}

function devicesCard(signIn) {
  const c = card('account-devices', '登录的设备');
  const draw = async () => {
    let reply;
    try {
      reply = await invoke('auth_devices');
    } catch (err) {
      clear(c.body);
      cardError(c, err, signIn, '设备列表不可用:', () => { clearMessage(c.msg); draw(); });
      return;
    }
    clear(c.body);
    const rows = deviceRows(reply);
    if (!rows) { showMessage(c.msg, '设备列表不可用:' + accountErrorText('CLOUD_ACCOUNT_ERROR:200:bad_response'), 'error'); return; }
    if (!rows.length) { c.body.appendChild(el('p', { class: 'empty', text: '没有登录的设备。' })); return; }
    c.body.appendChild(el('table', { class: 'list' },
      el('thead', {}, el('tr', {}, ['设备', '平台', '最近使用', ''].map((h) => el('th', { text: h })))),
      el('tbody', {}, rows.map((d) => el('tr', { dataset: { device: d.id } },
        el('td', {}, d.name, d.current ? el('span', { class: 'tag-current', text: '本机' }) : null),
        el('td', { text: d.platform }), el('td', { text: d.lastSeen }),
        el('td', {}, el('button', { type: 'button', class: 'device-remove', text: '移除', onclick: async (e) => {
          if (!confirm(removeDeviceQuestion(d))) return;
          e.target.disabled = true;
          clearMessage(c.msg);
          try {
            await invoke('auth_remove_device', { id: d.id });
          } catch (err) {
            e.target.disabled = false;
            cardError(c, err, signIn, '未能移除设备:');
            return;
          }
          // This device removed, its login ends here too, as the question said; a logout that
          // fails leaves a session the cloud no longer honours, which the screen then finds.
          if (d.current) {
            // Ended here, as asked: the login form after it needs no word of an ended sign-in.
            signedInShown = false;
            try { await invoke('auth_logout'); } catch { /* the screen asks the cloud again below */ }
            return signIn();
          }
          showMessage(c.msg, `已移除设备“${d.name}”。`, 'ok');
          draw();
        } })))))));
  };
  draw();
  return c;
}

function usageCard(signIn, pricing) {
  const c = card('account-usage', '用量记录');
  const tbody = el('tbody');
  const more = el('button', { type: 'button', id: 'usage-more', text: '加载更多', hidden: true });
  let next = null;
  let shown = 0;
  const load = async (cursor) => {
    more.disabled = true;
    let reply;
    try {
      reply = await invoke('get_usage', { cursor });
    } catch (err) {
      more.disabled = false;
      if (!shown) clear(c.body);
      cardError(c, err, signIn, '用量记录不可用:', () => { clearMessage(c.msg); load(cursor); });
      return;
    }
    const p = usagePage(reply, cursor);
    if (!p) {
      more.disabled = false;
      if (!shown) clear(c.body);
      showMessage(c.msg, '用量记录不可用:' + accountErrorText('CLOUD_ACCOUNT_ERROR:200:bad_response'), 'error');
      return;
    }
    clearMessage(c.msg);
    if (!shown) {
      clear(c.body);
      c.body.appendChild(el('table', { class: 'list' },
        el('thead', {}, el('tr', {}, ['时间', '用途', '点数', '计价'].map((h) => el('th', { text: h })))), tbody));
      c.body.appendChild(el('p', { id: 'usage-count', class: 'hint' }));
      c.body.appendChild(more);
    }
    for (const r of p.rows) {
      tbody.appendChild(el('tr', {}, el('td', { text: r.time }), el('td', { text: r.what }), el('td', { class: 'num', text: r.amount }),
        el('td', {}, r.priceVersion ? el('button', { type: 'button', class: 'usage-price', text: r.priceVersion, title: '查看这条记录所用的价格',
          onclick: () => pricing.show(r.priceVersion) }) : '—')));
    }
    shown += p.rows.length;
    next = p.next;
    more.hidden = !next;
    more.disabled = false;
    c.body.querySelector('#usage-count').textContent = shown
      ? `已显示 ${shown} 条${next ? ',还有更早的记录' : ',已是全部'}。` : '还没有用量记录。';
  };
  more.addEventListener('click', () => { if (next) load(next); });
  load(null);
  return c;
}

// The price list, the current one or that of one version (`show(version)`).
function pricingCard(signIn) {
  const c = card('account-pricing', '价格');
  c.show = async (priceVersion = null) => {
    let reply;
    try {
      reply = await invoke('get_pricing', { priceVersion });
    } catch (err) {
      clear(c.body);
      cardError(c, err, signIn, '价格不可用:', () => { clearMessage(c.msg); c.show(priceVersion); });
      return;
    }
    const t = pricingTable(reply);
    clear(c.body);
    if (!t) { showMessage(c.msg, '价格不可用:' + accountErrorText('CLOUD_ACCOUNT_ERROR:200:bad_response'), 'error'); return; }
    clearMessage(c.msg);
    c.body.appendChild(el('p', { id: 'pricing-version', text: (priceVersion ? '历史价格' : '当前价格') + (t.version ? `(价格版本 ${t.version})` : '') }));
    if (!t.rows.length) c.body.appendChild(el('p', { class: 'empty', text: '价格表为空。' }));
    else c.body.appendChild(el('table', { class: 'list' }, el('thead', {}, el('tr', {}, ['项目', '单位', '点数'].map((h) => el('th', { text: h })))),
      el('tbody', {}, t.rows.map((r) => el('tr', {}, el('td', { text: r.name }), el('td', { text: r.unit }), el('td', { class: 'num', text: r.price }))))));
    if (priceVersion) c.body.appendChild(el('button', { type: 'button', id: 'pricing-current', text: '查看当前价格', onclick: () => c.show(null) }));
  };
  c.show(null);
  return c;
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
        signedInShown = false;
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
