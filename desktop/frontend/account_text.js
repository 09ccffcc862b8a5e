// The account screen's texts, apart from the page so that they can be tested without a window.

// The version of the user agreement that a login accepts.
export const AGREEMENT_VERSION = '2024-01';

// What the translator reads for a failed account call. The program's texts have the form
// CLOUD_ACCOUNT_ERROR:<status>:<code>[:<the cloud's message>]; the cloud's own message wins,
// then a text for the codes the screen knows, then the text as it came.
const CODE_TEXTS = {
  unauthorized: '尚未登录,或登录已过期,请重新登录。',
  session_revoked: '登录已失效,请重新登录。',
  install_proof_invalid: '此设备的登录凭据已失效,请重新登录。',
  network_error: '无法连接云服务,请检查网络后重试。',
  bad_response: '云服务的应答无法识别,请稍后重试。',
  credstore: '无法读写系统密钥库,登录信息无法保存。',
  pow_unsolvable: '验证挑战无法完成,请稍后重试。',
  sms_code_invalid: '验证码错误。',
};

export function accountErrorText(text) {
  const m = /^CLOUD_ACCOUNT_ERROR:(\d+):([^:]*)(?::(.*))?$/s.exec(typeof text === 'string' ? text : '');
  if (!m) return typeof text === 'string' ? text : String(text);
  const [, , code, message] = m;
  if (message && message.trim() && code !== 'network_error' && code !== 'credstore') return message.trim();
  return CODE_TEXTS[code] || `云服务错误(${code || '未知'})`;
}

// True when the failure means "nobody is logged in", so the screen offers the login form.
export function isSignedOut(text) {
  return typeof text === 'string' && /^CLOUD_ACCOUNT_ERROR:401:/.test(text);
}

// True when the cloud could not be reached at all: whether anyone is logged in is then unknown,
// so the screen offers to ask again rather than a login form that reads as "logged out".
export function isUnreachable(text) {
  return typeof text === 'string' && /^CLOUD_ACCOUNT_ERROR:\d+:network_error(?::|$)/.test(text);
}

// A plausible mainland mobile number: the login form checks it before asking for a code.
export function phoneValid(phone) {
  return /^1\d{10}$/.test(String(phone).trim());
}

// The account as the screen names it.
export function accountName(me) {
  if (!me || typeof me !== 'object') return '';
  return me.phone_masked || me.phoneMasked || me.id || '';
}

// The balance line for the wallet reply: a number, or a number written as text, as it came; any
// other reply says the cloud's answer was not understood rather than showing it raw.
export function walletText(w) {
  const b = w && typeof w === 'object' ? w.balance : undefined;
  if ((typeof b === 'number' && Number.isFinite(b)) || (typeof b === 'string' && b.trim() !== '' && Number.isFinite(Number(b)))) return String(b);
  return '不可用(' + CODE_TEXTS.bad_response + ')';
}

// What the window says of the update check's notice ({gate, current, latest, download_url,
// soft_notice_visible}): {text, kind}, or null when there is nothing to say (this version is
// current, or the newer one was dismissed). A required update is said even when dismissed: the
// cloud no longer serves this version.
export function updateNoticeText(n) {
  if (!n || typeof n !== 'object') return null;
  const where = typeof n.download_url === 'string' && n.download_url.trim() ? `下载地址:${n.download_url.trim()}` : '';
  const latest = typeof n.latest === 'string' && n.latest.trim() ? n.latest.trim() : '';
  if (n.gate === 'required') {
    return { text: `此版本(${n.current})已不能使用云服务,请更新到${latest ? ` ${latest}` : '最新版本'}。${where}`, kind: 'error' };
  }
  if (n.gate === 'available' && n.soft_notice_visible && latest) {
    return { text: `有新版本 ${latest} 可用(当前 ${n.current})。${where}`, kind: 'info' };
  }
  return null;
}
