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

// What the account screen says when a sign-in it showed has ended without a sign-out there.
export const SIGN_IN_ENDED_TEXT = '登录已结束:云服务不再接受本机的这次登录(登录已过期、在别处退出,或本设备已被移除)。请重新登录。';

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

// ---------------------------------------------------------------------------------------------
// Devices, usage and pricing. The cloud's records are read as they come (snake_case, with the
// camelCase spellings taken too); a member that is missing is shown as "—", never guessed.

// A time as the screen shows it: ISO text, or a number of seconds (or milliseconds) since 1970.
export function timeText(v) {
  if (v === null || v === undefined || v === '') return '—';
  let d;
  if (typeof v === 'number' && Number.isFinite(v)) d = new Date(v < 1e12 ? v * 1000 : v);
  else if (typeof v === 'string') d = new Date(v);
  if (!d || Number.isNaN(d.getTime())) return typeof v === 'string' ? v : '—';
  return d.toLocaleString('zh-CN', { hour12: false });
}

function pick(o, ...keys) {
  for (const k of keys) if (o[k] !== undefined && o[k] !== null && o[k] !== '') return o[k];
  return undefined;
}

function listOf(reply, ...keys) {
  if (Array.isArray(reply)) return reply;
  if (reply && typeof reply === 'object') {
    for (const k of keys) if (Array.isArray(reply[k])) return reply[k];
  }
  return null;
}

// The devices reply (a list, or an object holding it under "devices" or "items") as rows
// {id, name, platform, lastSeen, current}; null when the reply is of another shape. `current` is
// true only where the record says so: this program keeps no device id of its own to compare.
export function deviceRows(reply) {
  const list = listOf(reply, 'devices', 'items');
  if (!list) return null;
  return list.filter((d) => d && typeof d === 'object' && (typeof d.id === 'string' || typeof d.id === 'number')).map((d) => ({
    id: String(d.id),
    name: String(pick(d, 'device_name', 'deviceName', 'name') ?? '(未命名设备)'),
    platform: String(pick(d, 'platform') ?? '—'),
    lastSeen: timeText(pick(d, 'last_seen_at', 'lastSeenAt', 'last_active_at', 'lastActiveAt', 'last_seen', 'created_at', 'createdAt')),
    current: d.current === true || d.is_current === true || d.isCurrent === true,
  }));
}

// The question asked before a device is removed.
export function removeDeviceQuestion(d) {
  return d.current
    ? `移除本机“${d.name}”?移除后本机将退出登录,需要重新登录。`
    : `移除设备“${d.name}”(${d.platform})?该设备将退出登录。`;
}

function amountText(v) {
  if (typeof v === 'number' && Number.isFinite(v)) return String(v);
  if (typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v))) return v.trim();
  return '—';
}

// One page of the usage reply: {rows: [{time, what, amount, priceVersion}], next} where `next` is
// the cursor of the following page or null on the last (`sent`: the cursor the page was asked
// with); null when the reply is of another shape.
export function usagePage(reply, sent = null) {
  const list = listOf(reply, 'items', 'usage', 'records');
  if (!list) return null;
  const next = reply && !Array.isArray(reply) ? pick(reply, 'next_cursor', 'nextCursor', 'cursor') : undefined;
  const rows = list.filter((u) => u && typeof u === 'object').map((u) => {
    const what = [pick(u, 'kind', 'type', 'description'), pick(u, 'model')].filter((x) => typeof x === 'string').join(' · ');
    const tokens = pick(u, 'tokens', 'total_tokens', 'totalTokens');
    return {
      time: timeText(pick(u, 'created_at', 'createdAt', 'ts', 'time')),
      what: (what || '—') + (typeof tokens === 'number' ? `(${tokens} tokens)` : ''),
      amount: amountText(pick(u, 'amount', 'cost', 'cost_points', 'costPoints', 'points')),
      priceVersion: typeof pick(u, 'price_version', 'priceVersion') === 'string' ? pick(u, 'price_version', 'priceVersion') : null,
    };
  });
  // A next page named by the cursor just sent would be the same page again, click after click.
  return { rows, next: typeof next === 'string' && next && next !== sent ? next : null };
}

// The pricing reply: {version, rows: [{name, unit, price}]}; null when of another shape.
export function pricingTable(reply) {
  const list = listOf(reply, 'items', 'prices', 'models');
  if (!list) return null;
  const version = reply && !Array.isArray(reply) ? pick(reply, 'price_version', 'priceVersion', 'version') : undefined;
  return {
    version: typeof version === 'string' || typeof version === 'number' ? String(version) : null,
    rows: list.filter((p) => p && typeof p === 'object').map((p) => ({
      name: String(pick(p, 'display_name', 'displayName', 'name', 'model') ?? '—'),
      unit: String(pick(p, 'unit') ?? '—'),
      price: amountText(pick(p, 'price', 'unit_price', 'unitPrice', 'points')),
    })),
  };
}

// ---------------------------------------------------------------------------------------------
// Feedback

export const FEEDBACK_CATEGORIES = [['bug', '问题或故障'], ['suggestion', '建议'], ['other', '其他']];

// What goes to the cloud with "附上运行日志", said before the translator ticks it.
export const FEEDBACK_LOGS_NOTE = '勾选后,本机运行日志的全部条目会随反馈发送:每次模型调用(翻译、审校、术语提取等)的时间、所用模型、'
  + '发给模型的提示词(含句段原文和译文)和模型的回复,机械检查的报告,助手的运行事件,以及出错信息。'
  + '密钥、登录令牌等敏感字段在发送前替换为 [REDACTED]。';

export const FEEDBACK_BODY_MAX = 5000;

// Why the feedback cannot be sent as it stands, or null.
export function feedbackProblem({ category, body }) {
  if (!FEEDBACK_CATEGORIES.some(([v]) => v === category)) return '请选择反馈类型。';
  const text = typeof body === 'string' ? body.trim() : '';
  if (!text) return '请填写反馈内容。';
  if ([...text].length > FEEDBACK_BODY_MAX) return `反馈内容不能超过 ${FEEDBACK_BODY_MAX} 字。`;
  return null;
}

// Why a feedback was not sent, in words. A screenshot the program would not read (inside its own
// folder, a sensitive place, too large, gone) is named with what to do; `shots` are the picked
// paths, the one whose path the failure names, else the only one. Other failures read as the
// account's do.
const SHOT_FAILURES = [
  [/^HOST_PATH_IN_LINVO_TREE\b/, '在灵沃自己的数据文件夹中,不能附上:请把图片另存到别处(如桌面或文档文件夹),移除它后重新添加。'],
  [/^HOST_PATH_SENSITIVE_SURFACE\b/, '所在的位置涉及密钥、凭据或启动脚本等敏感文件,不能附上:请把图片另存到桌面或文档文件夹,移除它后重新添加。'],
  [/^FILE_TOO_LARGE\b/, '超过 10 MB,不能附上:请缩小或裁剪图片,移除它后重新添加。'],
  [/^READ_FAILED\b/, '读不出来(可能已被移动、改名或删除):请移除它后重新添加。'],
  [/^HOST_PATH_/, '的位置无法读取:请把图片另存到桌面或文档文件夹,移除它后重新添加。'],
];

export function feedbackFailureText(text, shots = []) {
  const t = typeof text === 'string' ? text : String(text);
  const hit = SHOT_FAILURES.find(([re]) => re.test(t));
  if (!hit) return accountErrorText(t);
  const list = Array.isArray(shots) ? shots : [];
  const path = list.find((p) => p && t.includes(p)) || (list.length === 1 ? list[0] : '');
  const name = String(path).replace(/^.*[\\/]/, '');
  return (name ? `截图“${name}”` : '所选截图中有一张') + hit[1];
}

// The word after a sent feedback: its ticket id when the cloud gave one.
export function feedbackSentText(reply) {
  const id = reply && typeof reply === 'object' ? pick(reply, 'id', 'ticket_id', 'ticketId', 'feedback_id') : undefined;
  return typeof id === 'string' || typeof id === 'number' ? `反馈已提交,编号 ${id}。谢谢!` : '反馈已提交。谢谢!';
}

// ---------------------------------------------------------------------------------------------
// The front-end bundle

// What the window runs: the built-in page, or a downloaded bundle (served under its own host).
export function runningBundle(host, stateAtLoad) {
  if (!/^linvofe\./.test(String(host || ''))) return { mode: 'embedded' };
  return stateAtLoad && stateAtLoad.mode === 'active' ? { mode: 'active', bundleVersion: stateAtLoad.bundleVersion } : { mode: 'active', bundleVersion: null };
}

export function bundleText(state) {
  if (!state || state.mode !== 'active') return '内置界面';
  return state.bundleVersion === null || state.bundleVersion === undefined ? '已下载的界面包' : `界面包第 ${state.bundleVersion} 版`;
}

// True when the installed bundle is not the one the window runs: a restart brings it up.
export function bundleReady(running, installed) {
  if (!installed || installed.mode !== 'active') return false;
  return !running || running.mode !== 'active' || running.bundleVersion !== installed.bundleVersion;
}

// What the window says of the front-end check ({available, current, latest}).
export function bundleCheckText(r) {
  if (!r || typeof r !== 'object' || typeof r.latest !== 'number') return { text: '界面更新检查的应答无法识别,请稍后重试。', kind: 'error' };
  const now = r.current === null || r.current === undefined ? '内置界面' : `第 ${r.current} 版`;
  if (r.available) return { text: `云端有新的界面包第 ${r.latest} 版(当前:${now})。界面包下载安装后,重启程序即可使用。`, kind: 'info' };
  return { text: `界面已是最新(当前:${now})。`, kind: 'ok' };
}

// A failed front-end check in words.
export function bundleCheckError(text) {
  const t = typeof text === 'string' ? text : String(text);
  const m = /^UPDATE_CHECK_BAD_REPLY:(\d+)/.exec(t);
  if (m) return `暂时无法检查界面更新(云服务应答 ${m[1]}),请稍后重试。`;
  if (/^网络请求失败|^读响应体失败/.test(t)) return CODE_TEXTS.network_error;
  return accountErrorText(t);
}

// The words for a key migration at start that answered false.
export const KEY_MIGRATION_FAILED = '旧版本保存在设置文件中的模型密钥未能移入系统密钥库:密钥仍以明文留在 settings.json 中。'
  + '下次启动时会再次尝试移动;也可以在“模型与密钥”页重新保存密钥。';
