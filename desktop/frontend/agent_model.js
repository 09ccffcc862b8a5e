// The assistant panel's state, apart from the page so that it can be tested without a window:
// conversations, the live stream, the timeline, questions, permission batches and draft review.
// It talks to the program only through the `pet_` commands and their events, over the bridge it
// is given, and reads time only from the clock it is given.

import { hostPathText, AGENT_ENABLE_TEXT } from './model.js';

// The kinds of turn the message box offers. The program maps the label itself; a plain chat
// sends no label at all.
export const SKILLS = [
  { label: '对话', value: null },
  { label: '挖术语', value: '挖术语' },
  { label: '蒸馏规则', value: '蒸馏规则' },
];

// Whether the model thinks before it answers: unset leaves the program's own default.
export const THINKING = [
  { label: '思考:默认', value: null },
  { label: '思考:开启', value: true },
  { label: '思考:关闭', value: false },
];

// A permission batch is answered within 90 seconds of being raised, or it expires.
export const PERMISSION_TTL_MS = 90000;

// The most messages the program answers in one read.
const MESSAGE_PAGE = 200;
// The longest conversation title the program's rename takes, in characters.
export const TITLE_MAX_CHARS = 32;

const PHASES = {
  DORMANT: '未启动', STARTING: '正在启动', RECOVERING: '正在恢复', READY: '就绪', DRAINING: '正在停止',
  STOPPED: '已停止', FAILED: '失败', DEGRADED: '降级运行',
};
export function phaseLabel(phase) {
  return PHASES[phase] || String(phase || '未知');
}

// What the status line tells the translator about an unexpected stop of the assistant and its
// restart. `crash` is what the page saw of it: 'stopped' after it read DEGRADED, 'restarted'
// once a later read found the runtime READY again, 'refused' once the program declined a restart
// because the assistant stopped too often within a minute. A stopped runtime is started again by
// the next message the translator sends, so that is what the sentence asks for, unless the
// program has just refused to.
export function runtimeNotice(status, crash) {
  if (!status || status.enabled !== true) return '';
  if (crash === 'refused' && (status.phase === 'DEGRADED' || status.phase === 'FAILED')) return RESTART_REFUSED_TEXT;
  switch (status.phase) {
    case 'DEGRADED':
      return '助手意外停止。发送下一条消息时会自动重新启动;若刚才的回答中断,请重新发送。';
    case 'FAILED':
      return '助手未能启动。发送下一条消息时会再次尝试;若一再失败,请稍后再试或重启应用。';
    case 'STARTING':
    case 'RECOVERING':
      return crash ? '助手意外停止,正在重新启动…' : '';
    case 'READY':
      return crash === 'restarted' ? '助手已在意外停止后重新启动。若中断的回答没有完成,请重新发送该消息。' : '';
    default:
      return '';
  }
}

const RESTART_REFUSED_TEXT = '助手一分钟内多次意外停止,灵沃暂不再自动重新启动它:请过一分钟再发送,或重启灵沃。';
const RESTART_BUDGET_CODE = 'KESTRUM_SIDECAR_RESTART_BUDGET_EXHAUSTED';

const BATCH_STATES = {
  PENDING: '等待决定', READY: '已决定', CLAIMED: '正在继续', RESUMED: '已继续', CANCELLED: '已取消',
};
export function batchStateLabel(state) {
  return BATCH_STATES[state] || String(state || '');
}

const DRAFT_STATES = {
  OPEN: '审核中', COMMITTING: '提交中', PARTIAL: '部分提交', COMMITTED: '已提交', ARCHIVED: '已归档', SUPERSEDED: '已被取代',
};
export function draftStateLabel(state) {
  return DRAFT_STATES[state] || String(state || '');
}

// A commit plan's state as the store spells it, in the panel's words.
const PLAN_STATES = { ACTIVE: '待提交', CONSUMED: '已提交', SUPERSEDED: '已被取代', WITHDRAWN: '已撤回' };
export function planStateLabel(state) {
  return PLAN_STATES[state] || String(state || '');
}

// A library as the translator named it on the libraries page; its id only when the page does not
// know it (deleted since, or the lists could not be read).
export function libraryLabel(names, id) {
  const name = names && names.get(String(id ?? ''));
  return name ? `「${name}」` : String(id ?? '');
}

// What a proposal of the assistant would change, one sentence per operation of its patch, in
// the translator's words; null when the patch cannot be read (the page shows it as it is). An
// item is named by its source text and an added set by the file it was read from, when the page
// knows them (`items`: item key to source; `sources`: artifact id to source label): a key or an
// artifact id tells the translator nothing of what would change.
const SELECTOR_WORDS = { term_default: '术语条目', rules_default: '规则条目' };
export function proposalLines(patchText, names, { items, sources } = {}) {
  let patch;
  try {
    patch = typeof patchText === 'string' ? JSON.parse(patchText) : patchText;
  } catch {
    return null;
  }
  if (!patch || !Array.isArray(patch.ops)) return null;
  const item = (op) => {
    const src = op.item_key && items && items.get(String(op.item_key));
    return src ? `条目「${src}」` : op.item_key ? `条目 ${op.item_key}` : op.group ? `分组「${op.group}」` : '';
  };
  // Candidates the assistant made itself have no file: their source is not named.
  const from = (id) => {
    const label = sources && sources.get(String(id ?? ''));
    return label ? `从「${label}」` : '';
  };
  const into = (who, op) => (op.library_id ? `${who}写入 ${libraryLabel(names, op.library_id)}` : `${who}不再指定目标库`);
  return patch.ops.map((op) => {
    switch (op && op.op) {
      case 'set_decision': return `${item(op) || '条目'}:${itemDecisionLabel(op.decision)}`;
      case 'edit_item': return `修改${item(op) || '条目'}` + (op.target !== undefined ? `:译文改为「${op.target}」` : '');
      case 'assign_library': return into(item(op) || '全部条目', op);
      case 'assign_target': return into(typeof op.selector === 'string' ? (SELECTOR_WORDS[op.selector] || op.selector) : '所选条目', op);
      case 'drop_group': return `拒绝分组「${op.group ?? ''}」的全部条目`;
      case 'set_kind': return `${item(op) || '条目'}改为 ${op.kind ?? ''} 类`;
      case 'add_items': return `${from(op.source_artifact_id)}新增候选条目`;
      default: return `其他修改(${op && op.op})`;
    }
  });
}

// Whether the draft's commit can be prepared: an OPEN draft, or a COMMITTING one of which no plan
// the page holds is still live. The program sets such a draft back to OPEN and opens a new cohort,
// which is how a plan superseded by a changed library is rebuilt; a COMMITTING draft that still
// has a live plan the page has not seen is refused by the program (DRAFT_COMMITTING,
// worded below).
export function canPrepareCommit(state, plans) {
  if (state === 'OPEN') return true;
  return state === 'COMMITTING' && !(plans || []).some((p) => p.state === 'ACTIVE');
}

// Whether the commit under way can still be withdrawn: the program refuses once any library of
// the cohort has been written (a retried cohort always has one), and then only the approvals of
// the plans still waiting carry it on.
export function canCancelCohort(state, plans, written) {
  return state === 'COMMITTING' && !written && !(plans || []).some((p) => p.state === 'CONSUMED');
}

// A COMMITTING draft whose plans the page does not hold: they were prepared before the page was
// opened (the program was closed or died since), and no command lists them again, so they cannot
// be approved from here. Withdrawing the commit and preparing it anew is the way on; '' otherwise.
export function unseenPlansText(state, plans) {
  if (state !== 'COMMITTING' || (plans || []).length) return '';
  return '这份草稿的提交计划是在本页打开之前准备的,本页无法列出,也就不能在此审批。要继续提交,请先「撤回提交」,再重新「准备提交」。';
}

// An interrupted library write is taken over by the background check only two minutes after it
// began (so that a write still under way is never written a second time), and that check runs
// every half minute: what the translator waits for, and until when.
export const TAKEOVER_MS = 120000;
// The turn's end is watched for between the polls from this long after the last sign of the turn
// (text streamed, a permission batch, the message handed over) until END_WATCH_WINDOW_MS after it:
// a turn ends soon after its last text or its resumed run, and one that waits on a tool or a
// decision is left to the poll.
export const END_WATCH_QUIET_MS = 200;
export const END_WATCH_WINDOW_MS = 4000;
export const RECONCILE_EVERY_MS = 30000;
export function interruptedWriteText(settlesBy, now) {
  if (now >= settlesBy) return '它已到可接管的时间,可按「立即核对未决提交」马上查明。';
  return `后台预计在 ${new Date(settlesBy).toLocaleTimeString('zh-CN', { hour12: false })} 前查明并处理,本页随后自动更新。`;
}

const ITEM_DECISIONS = { accepted: '已接受', rejected: '已拒绝', pending: '待定' };
export function itemDecisionLabel(d) {
  return ITEM_DECISIONS[d] || String(d || '待定');
}

// The review desk shows a draft's active items a page at a time: a terms draft holds up to 5,000
// items, and drawing them all (five buttons each) on every decision held the window for seconds.
export const ITEMS_PAGE = 200;

// The page `index` (from 0, held within the pages there are) of the active items of a draft:
// {rows, index, pages, total, from, to}, `from` and `to` counted from 1 as the pager says them.
export function itemsPage(items, index, size = ITEMS_PAGE) {
  const active = (items || []).filter((it) => it && (it.lifecycle === undefined || it.lifecycle === 'active'));
  const pages = Math.max(1, Math.ceil(active.length / size));
  const at = Math.min(Math.max(0, Math.floor(Number(index) || 0)), pages - 1);
  const rows = active.slice(at * size, (at + 1) * size);
  return { rows, index: at, pages, total: active.length, from: rows.length ? at * size + 1 : 0, to: at * size + rows.length };
}

// A draft keeps at most 500 revisions, and each decision taken on the desk is one: near the end
// the desk says how many are left and how to go on, before a refusal says it.
export const DRAFT_REVISIONS_MAX = 500;
export function revisionLimitText(meta) {
  const rev = Number(meta && meta.currentRevision);
  if (!meta || meta.state !== 'OPEN' || !Number.isFinite(rev) || rev < DRAFT_REVISIONS_MAX - 50) return '';
  const left = Math.max(0, DRAFT_REVISIONS_MAX - rev);
  return left === 0
    ? `这份草稿已修订 ${rev} 次,达到上限 ${DRAFT_REVISIONS_MAX},不能再改动。`
    : `这份草稿已修订 ${rev} 次,最多 ${DRAFT_REVISIONS_MAX} 次:还能再改 ${left} 次。每个决定算一次,余下的条目请用「接受本页待定项」「拒绝本页待定项」按页决定。`;
}

// The pager's line: where the shown rows stand among all the items, and how many are decided.
export function itemsPagerText(p, decided) {
  return `第 ${p.index + 1} / ${p.pages} 页 · 第 ${p.from}–${p.to} 项,共 ${p.total} 项 · 已决定 ${decided}`;
}

const BADGES = { supported: '有出处', unsupported: '无出处', attested: '已证实', recheck: '需复核', none: '未核对' };
export function badgeLabel(b) {
  return BADGES[b] || String(b || '未核对');
}

const CONFLICTS = {
  FORBIDDEN_EXISTS: '禁用词已存在',
  REVIEW_RULE_DUPLICATE: '审阅规则重复',
  SAME_SOURCE_DIFFERENT_TARGET: '同一原文已有不同译文',
  DUPLICATE_PAIR: '术语对已存在',
  TARGET_HITS_FORBIDDEN: '译文含禁用词',
};
export function conflictLabel(kind) {
  return CONFLICTS[kind] || String(kind || '');
}

const RISKS = { R1: '低风险', R2: '高风险' };
export function riskLabel(r) {
  return RISKS[r] || String(r || '');
}

// How a turn ended, as the record spells the execution's final state.
const TERMINAL_STATES = { COMPLETED: '完成', FAILED: '失败', CANCELLED: '已取消', UNKNOWN: '状态不明' };
export function terminalLabel(s) {
  return TERMINAL_STATES[s] || String(s || '');
}

// Why a turn failed, as the record names it: the run's status at the end (the stream lost, the
// program gone) or the execution's own failure. The code stays beside the sentence so that
// support can find it.
const TERMINAL_ERRORS = {
  stream_disconnected: '与助手的连接中断',
  stream_protocol_error: '助手的回复无法读取',
  app_shutdown: '灵沃在本轮进行中退出',
  missing: '助手找不到这次运行',
  error: '运行出错',
  timeout: '运行超时',
  EXECUTION_FAILED: '运行失败',
  // A run that itself ended well or stopped at a permission request, in a turn the program then
  // failed (the same request repeated, or too many resumes): the run's status is no reason, and
  // "失败(success)" read as a contradiction.
  success: '灵沃停止了本轮,没有再继续,原因见回执',
  interrupted: '灵沃停止了本轮,没有再继续,原因见回执',
};
// `reason`, when given, is why the turn was stopped before anything reached the model (see
// blockedTurnReasons): the run's own code says only that it failed.
export function terminalText(item, reason) {
  if (reason) return `本轮结束:${terminalLabel(item.state)}:${reason}`;
  const code = item.error_code ? String(item.error_code) : '';
  const why = TERMINAL_ERRORS[code];
  return `本轮结束:${terminalLabel(item.state)}` + (code ? (why ? `:${why}(${code})` : `(${code})`) : '');
}

// A model call that failed for good leaves the sidecar's own answer in the conversation, in
// English, with the error beside it: the page says it in the translator's words, and keeps the
// sidecar's text and the error for support. The sidecar's answers are fixed texts, one per kind
// of failure, so their openings tell the kind.
const MODEL_FAILURES = [
  ['The configured LLM provider rejected the request because the account is out of quota', '模型服务拒绝了请求:账户额度已用尽、无法计费或用量受限。请检查云端账户后再试。'],
  ['The configured LLM provider rejected the request because authentication', '模型服务拒绝了请求:登录或访问权限无效。请重新登录云端账户后再试。'],
  ["The model's streaming response was interrupted", '模型的回复在完成前中断了。这通常是单次回复或工具调用太大:请让助手把工作分成更小的步骤,或缩短要求的输出,然后再试。'],
  ['The configured LLM provider is temporarily unavailable', '模型服务暂时不可用,已重试多次。请稍候再继续对话。'],
  ['The configured LLM provider is currently unavailable due to continuous failures', '模型服务连续失败,灵沃暂停了对它的调用。请稍候再试。'],
];
// A request past the model connector's size bound is refused with status 413 before it reaches
// the cloud: the same turn sent again is refused again, so the page says what to change instead
// of asking for another try.
const TOO_LARGE_TEXT = '这一轮要发给模型的请求太大,超过了单次请求 2 MiB 的上限,没有发出;原样再发送也不会成功。' +
  '请把长内容分成几段发送,或存成文本文件作为附件附上;若这个会话的记录已经很长,请新建会话继续。';
export function modelFailureText(item) {
  const text = String(item.delta || '');
  const detail = [text, String(item.errorDetail || '')].filter(Boolean).join('\n');
  const found = MODEL_FAILURES.find(([opening]) => text.startsWith(opening));
  if (found) return { sentence: found[1], detail };
  if (/\bError code: 413\b/.test(detail)) return { sentence: TOO_LARGE_TEXT, detail };
  return { sentence: '模型调用失败,本轮没有完成。请稍后再发送一次。', detail };
}

// The model connector takes a request of at most 2 MiB. A turn's request carries the message
// twice, each time as a JSON string: as the message itself, and quoted whole as the turn's
// objective in the reminder that goes with every model call of the turn (so that the objective
// outlives a summary of the conversation). Beside them go the system prompt, the tools and the
// turn's own marks, some 26 KB for a short message; the headroom leaves room for them and for a
// short conversation's earlier turns.
export const MODEL_REQUEST_LIMIT = 2097152;
const REQUEST_HEADROOM = 128 * 1024;

function utf8Length(text) {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c < 0xdc00 && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) { n += 4; i++; }
    else n += 3;
  }
  return n;
}

// The bytes that `text` takes in a turn's request to the model (see above).
export function messageRequestBytes(text) {
  const once = JSON.stringify(String(text));
  return utf8Length(once) + utf8Length(JSON.stringify(once));
}

// The earlier messages that go with every request of a turn: the sidecar condenses a long
// conversation into a summary but keeps its last 10 messages as they are, so the last 10 the page
// holds (questions and answers) are in the request whatever the summary.
const HISTORY_KEPT = 10;

// The bytes that the conversation's recent messages (`history`: their bodies, oldest first) take
// in a turn's request: each once, as a JSON string.
export function historyRequestBytes(history) {
  let n = 0;
  for (const body of (history || []).slice(-HISTORY_KEPT)) {
    if (typeof body === 'string') n += utf8Length(JSON.stringify(body));
  }
  return n;
}

// Why `text` cannot be sent as one message, or '' when it can: a message that cannot fit in the
// request is refused before anything is recorded, since the model would never receive it. The
// request carries the conversation's recent messages too (`history`, see historyRequestBytes): a
// message that fits alone may not fit beside them, and the way on is then a new conversation.
export function messageTooLongText(text, history = []) {
  const bytes = messageRequestBytes(text);
  const earlier = historyRequestBytes(history);
  const room = MODEL_REQUEST_LIMIT - REQUEST_HEADROOM;
  if (bytes + earlier <= room) return '';
  const mb = (n) => (n / 1048576).toFixed(1);
  if (bytes <= room) {
    return `这条消息没有发送:它发给模型时要占约 ${mb(bytes)} MiB,而本会话最近的记录每次也要一起发送,约占 ${mb(earlier)} MiB,` +
      '合起来超过了每次请求 2 MiB 的上限,原样发送不会成功。请新建会话再发送,或把内容分成几段发送,或存成文本文件作为附件附上。';
  }
  const chars = [...String(text)].length;
  const fits = Math.floor(chars * (room / bytes) / 1000) * 1000;
  return `这条消息太长,没有发送:发给模型时它要占约 ${mb(bytes)} MiB(消息原文和助手对本轮目标的引述各一份),` +
    `而每次请求最多 2 MiB,原样发送不会成功。请把内容分成几段发送(这样的文字每段约 ${fits} 字以内),或存成文本文件作为附件附上。`;
}

// Why an attempt started: a first attempt needs no word; a resume or a recovery does. A resume
// follows the translator's decision on a permission card, which may be a refusal as well as an
// approval, and the attempt does not carry which: its word must hold for both.
const ATTEMPT_PHASES = { started: '开始', interrupted: '中断', finished: '结束' };
const ATTEMPT_REASONS = { INITIAL: '', PERMISSION_RESUME: '决定后继续', RECOVERY: '恢复' };
export function attemptText(item) {
  const phase = ATTEMPT_PHASES[item.phase] || String(item.phase || '');
  const reason = item.reason in ATTEMPT_REASONS ? ATTEMPT_REASONS[item.reason] : String(item.reason || '');
  return `第 ${item.attemptNo} 次尝试 · ${phase}${reason ? ':' + reason : ''}`;
}

// The program reports every tool result that did not succeed as "denied": a refusal of the
// translator and a tool that failed on an error alike, so the step says it did not succeed, not
// that someone refused it; its result tells which.
const TOOL_PHASES = { started: '开始', finished: '完成', denied: '未成功', interrupted: '已中断' };
export function toolPhaseLabel(p) {
  return TOOL_PHASES[p] || String(p || '');
}

const ATTACH_LIMIT_TEXT = '128 MiB';

// How the assistant is switched on, in the same words wherever the page says it is off: the
// status line above the switch and the refusal of a command alike. The program refuses every
// command of the assistant once the switch is off, at once; switched on again, it takes them in
// the same run when the assistant was started with this run of the program, and after a restart
// otherwise.
export { AGENT_ENABLE_TEXT };

// What the translator reads for a failed command. The program's texts are passed through; a few
// codes get a sentence of their own, with the code kept so that support can find it.
const ERROR_TEXTS = [
  ['PET_AGENT_DISABLED', `助手未启用:${AGENT_ENABLE_TEXT}`],
  ['KESTRUM_SIDECAR_LAUNCH_UNRESOLVED', '助手刚刚开启,重启灵沃后才能运行。'],
  ['LIMIT_EXCEEDED:', `文件超过 ${ATTACH_LIMIT_TEXT},不能附上。`],
  ['HOST_PATH_IN_LINVO_TREE', '不能附上灵沃自己的数据文件,请另存一份再附上。'],
  ['HOST_PATH_SENSITIVE_SURFACE', '出于安全考虑,不能附上这类文件(登录配置、密钥、启动脚本等)。'],
  ['SOURCE_REJECTED:', '只能附上普通文件:不接受文件夹和快捷方式(符号链接)。'],
  ['SOURCE_UNREADABLE:', '文件读不出来,请确认它还在并且可以打开。'],
  // The file was chosen, then moved or deleted before the program looked at it: its path no
  // longer resolves, and the system's own words for that are not the page's language.
  ['读取失败:', '文件读不出来,请确认它还在并且可以打开。'],
  ['CONVERSATION_BUSY: 上一条还在回复中', '助手还在回复上一条消息:请等它答完,或点「停止」后再发送。'],
  ['CONVERSATION_BUSY: 运行中任务不能清空', '助手还在回复本会话,记录现在不能清空:请等它答完,或点「停止」后再清空。'],
  ['CONVERSATION_BUSY: 运行中任务不能归档', '助手还在回复本会话,现在不能归档:请等它答完,或点「停止」后再归档。'],
  ['CONVERSATION_NOT_FOUND_OR_ARCHIVED', '这个会话已经归档(或已不存在),已从列表中移除。'],
  ['CAPABILITY_DENIED: 未知 file_handle', '这个文件不属于本会话,或已过期,请重新附上。'],
  ['PET_PROFILE_BUSY', '助手已在另一个工作台窗口中运行。'],
  ['AGENT_RUNTIME_RETRY:', '助手运行时正在切换,请稍后重试。'],
  ['KESTRUM_CLOUD_SESSION_REQUIRED', '请先登录云端账户。'],
  [RESTART_BUDGET_CODE, '助手一分钟内多次意外停止,暂不再自动重新启动:请过一分钟再试,或重启灵沃。'],
  ['KESTRUM_RUNTIME_NOT_READY', '助手运行时尚未就绪,请稍后重试。'],
  ['TITLE_LENGTH_INVALID', '标题须为 1 到 32 个字符。'],
  ['PERMISSION_BATCH_EXPIRED', '这批请求已过期,未执行的操作已被拒绝。'],
  ['PERMISSION_BATCH_STALE_REVISION', '这批请求已有变化,请查看最新状态后再决定。'],
  ['REVISION_CONFLICT', '草稿已被修改,请刷新后重试。'],
  // Each decision on the desk is a revision of the draft, and a draft keeps at most 500: past
  // them nothing of it can change, and the translator needs the way on, not only the code.
  ['DRAFT_LIMIT_EXCEEDED: 修订数', '这份草稿的修改次数已达上限(最多 500 次修订),不能再改动。要继续审核,请让助手用同一份数据重新建一份草稿,并用「接受本页待定项」「拒绝本页待定项」按页决定。'],
  ['DRAFT_LIMIT_EXCEEDED: 条目数', '一份草稿最多 5000 条,这次改动会超出上限,没有保存。'],
  ['CAS_CONFLICT', '目标库在审批期间已被修改(例如在资源库页上编辑过),本次没有写入任何内容;这份计划已作废,请重新「准备提交」并审批。'],
  ['ATTEMPT_EXPIRED', '审批已过期,请重新申请审批。'],
  // Both refusals meet a commit cut off earlier as often as a writer at work: they say which
  // way is open, not only that the draft is busy.
  ['DRAFT_COMMITTING', '这份草稿还有未完成的提交计划(可能是本页打开之前准备的,本页看不到),不能再准备一次:请先「撤回提交」,再重新「准备提交」。'],
  ['COHORT_BUSY', '这份草稿有一次写入尚未结束(多半是灵沃上次关闭或意外退出时中断的),暂时不能撤回或放弃。为免重复写入,后台要等这次写入开始两分钟后才接管,查明它是否已写入库:已写入的补记为已提交,未写入的回滚后即可撤回或重新提交。'],
];
// ---------------------------------------------------------------------------------------------
// The agent switch and attachments

// What the switch does, in the words the page shows beside it.
export const AGENT_SWITCH_TEXT = '启用后,你可以在本页与助手对话:它能挖术语、蒸馏规则、读你附上的表格和文本,'
  + '并把草稿交你审核后写入术语库或规则库。对话内容会发送给云端模型,按用量计费;需要登录云端账户。'
  + '关闭即刻生效:本页随即不能再与助手对话,助手在后台的进程到重启灵沃时退出。开启在重启灵沃后生效。';

// The settings document with the agent switch set; everything else in it is kept as it was.
export function settingsWithAgent(value, on) {
  const next = value && typeof value === 'object' && !Array.isArray(value) ? { ...value } : {};
  const state = next.state && typeof next.state === 'object' && !Array.isArray(next.state) ? { ...next.state } : {};
  state.petAgentEnabled = on === true;
  next.state = state;
  return next;
}

// What a translator can attach to a message: a spreadsheet, a translation memory (TMX, the
// bilingual file a translator most often has to mine terms from), a bilingual SDLXLIFF (whose
// tracked changes are the reviser's corrections that rules are distilled from) or a text file,
// copied once into the agent's own staging area, sealed and kept for this conversation for 72 hours.
export const ATTACH_EXTENSIONS = ['xlsx', 'xlsm', 'xls', 'ods', 'tmx', 'sdlxliff', 'csv', 'tsv', 'txt', 'md'];
export const ATTACH_MAX_BYTES = 134217728;
export const ATTACH_TEXT = `可附上表格、双语文件或文本文件(${ATTACH_EXTENSIONS.join('、')}),每个不超过 ${ATTACH_LIMIT_TEXT}。`
  + '文件会复制一份密封保存,只供本会话使用,72 小时后自动清除;之后原文件的改动不会被助手看到。';

// The extension of a path's last component, lower case; '' when it has none.
export function fileExtension(path) {
  const name = String(path || '').split(/[\\/]/).pop();
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

// Why a chosen file is not sent for staging at all, or null. The program checks everything
// again (size, links, protected places); this only spares the round trip for a wrong kind.
export function attachRefusal(path) {
  if (!ATTACH_EXTENSIONS.includes(fileExtension(path))) {
    return `只能附上表格、双语文件或文本文件(${ATTACH_EXTENSIONS.join('、')})。`;
  }
  return null;
}

export function byteSizeText(n) {
  const v = Number(n) || 0;
  if (v < 1024) return `${v} B`;
  if (v < 1024 * 1024) return `${(v / 1024).toFixed(1)} KiB`;
  return `${(v / 1024 / 1024).toFixed(1)} MiB`;
}

// The card of a staged file as the page shows it before the message goes out.
export function stagedFileCard(f) {
  return {
    handle: String(f.handle || ''),
    name: String(f.displayName || '文件'),
    size: byteSizeText(f.size),
    digest: f.contentHash ? String(f.contentHash).slice(0, 12) : '',
    sealed: f.state === 'SEALED' || f.state === 'PINNED',
  };
}

// The message as sent: the translator's text, then one line per attached file naming it by its
// handle, which is how the turn finds the sealed copies.
export function messageWithAttachments(text, files) {
  const body = String(text || '');
  if (!files || !files.length) return body;
  const lines = files.map((f) => `[附件] ${String(f.displayName || '文件')} file_handle=${f.handle}`);
  return (body.trim() ? body + '\n\n' : '') + lines.join('\n');
}

const INGEST_KINDS = {
  bilingual_units: '双语句对', correction_pairs: '修改前后对照', glossary: '术语表', grid: '表格',
  term_candidates: '术语候选', rule_candidates: '规则候选', correction_candidates: '修改候选', rule_source_doc: '规则来源文本',
};
export function ingestKindLabel(k) {
  return INGEST_KINDS[k] || String(k || '');
}

// The outcome of the check of a candidate table against its own verification summary.
const VERIFICATION_STATES = {
  not_applicable: '无需核对', not_reported: '未报告核对', completed: '已核对', partial: '部分核对', summary_mismatch: '核对摘要不符',
};

// One intake card: where an artifact the agent took in came from, and whether a newer one
// replaced it.
export function intakeCardView(c) {
  return {
    artifactId: String(c.artifactId || ''),
    source: String(c.sourceLabel || ''),
    kind: ingestKindLabel(c.ingestKind),
    rows: Number(c.rows) || 0,
    complete: c.complete === true,
    verification: c.verificationStatus === null || c.verificationStatus === undefined ? ''
      : VERIFICATION_STATES[c.verificationStatus] || String(c.verificationStatus),
    superseded: typeof c.supersededBy === 'string' && c.supersededBy !== '',
  };
}

// The conversation's model egress in short: how many calls sent content, how many characters.
export function egressSummary(entries) {
  const list = Array.isArray(entries) ? entries : [];
  let chars = 0;
  let unknown = 0;
  for (const e of list) {
    chars += Number(e.requestChars) || 0;
    if (e.state === 'UNKNOWN') unknown += 1;
  }
  return { calls: list.length, chars, unknown };
}

// What a receipt event records, in the panel's words; a kind this page does not know is shown
// as the store spells it.
const RECEIPT_KINDS = {
  ARTIFACT_INGESTED: '读入资料',
  DRAFT_CREATED: '生成草稿',
  DRAFT_COMMITTED: '草稿已写入库',
  TURN_BLOCKED_BEFORE_DISPATCH: '本轮未能发给助手',
  AGENT_PROGRESS_GUARD: '助手反复重试无进展,已停止',
  MODEL_CALL_CANCELLED_BILLED: '已取消的模型调用仍计费',
};
export function receiptKindLabel(kind) {
  return RECEIPT_KINDS[kind] || String(kind || '');
}

// What a commit did to its library, from its summary receipt's detail: the write's counts, as
// termbases and rule libraries both report them; '' when the detail holds none.
export function receiptResultText(detail) {
  if (!detail || typeof detail !== 'object') return '';
  const n = (k) => (Number.isSafeInteger(detail[k]) ? detail[k] : null);
  if (n('added') === null && n('updated') === null && n('skipped') === null) return '';
  return `新增 ${n('added') ?? 0},更新 ${n('updated') ?? 0},未变 ${n('skipped') ?? 0}`;
}

// The readiness check as the desk says it: {ok, headline, note, counts}, `note` only when the
// headline needs a why. A source with two accepted targets bound for one termbase holds the
// commit back in words: the termbase keeps one entry per source, so the commit would leave only
// the last target. `state` is the draft's state when the check was read: the check counts the
// items whatever the state, so a draft already committed, or one that can no longer be, is named
// for what it is rather than "可以提交".
export function validationText(r, state) {
  const counts = ` 共 ${r.total} 项:接受 ${r.accepted},待定 ${r.pending},拒绝 ${r.rejected};`
    + `译文为空 ${r.emptyTarget},原文重复 ${r.duplicateSource},未指定库 ${r.unassignedLibrary}`;
  if (state === 'COMMITTED') return { ok: true, headline: '已提交:这份草稿已写入库,无需再提交', counts };
  if (state === 'ARCHIVED' || state === 'SUPERSEDED') {
    return { ok: false, headline: `${draftStateLabel(state)}:这份草稿不能再提交`, counts };
  }
  if (!r.commitReady) return { ok: false, headline: '尚不能提交', counts };
  const dup = Number(r.duplicateSource) || 0;
  if (dup > 0) {
    return {
      ok: false,
      headline: '提交前请处理原文重复',
      note: `有 ${dup} 个原文接受了不止一个译文。同一术语库中一个原文只留一条,提交后只会留下其中最后一个译文,其余的会丢失:请每个原文只接受一个译文,或把它们分到不同的库。`,
      counts,
    };
  }
  return { ok: true, headline: '可以提交', counts };
}

// What the precheck found, in one sentence. Only rule and correction items are held against
// their libraries: a term draft's items are never checked, and its commit gives a term already
// in the termbase the draft's target, so "no conflict" would promise what was not looked at.
export function precheckSummaryText(r) {
  if (!r) return '';
  if (!Number(r.checkedItems)) return '没有可对照库检查的条目:术语草稿的条目不做此检查;提交后,库中已有的同一原文会改用草稿中的译文。';
  return '没有冲突。';
}

// A receipt event's detail as the panel shows it: the store keeps it as a JSON value, most
// often an object, which is shown as its JSON text rather than as "[object Object]".
export function receiptDetailText(detail) {
  if (detail === null || detail === undefined) return '';
  if (typeof detail === 'string') return detail;
  // What the agent took in, in the words of its intake card rather than as the record's JSON.
  if (typeof detail.kind === 'string' && Number.isSafeInteger(detail.rows)) return `${ingestKindLabel(detail.kind)} ${detail.rows} 行`;
  // So do a new draft and a settled commit.
  if (Number.isSafeInteger(detail.items) && 'sourceArtifactId' in detail) return `${detail.items} 项`;
  if (Number.isSafeInteger(detail.n) && Number.isSafeInteger(detail.m) && Array.isArray(detail.libraries)) {
    return `已写入 ${detail.n}/${detail.m} 个库:` + detail.libraries.map((l) => String(l && l.libraryId)).join('、');
  }
  // A receipt that words its own reason (a turn blocked before it reached the model, the stop of
  // a turn that repeated itself) is read in those words, not as the record's JSON around them.
  if (typeof detail.message === 'string' && detail.message) return detail.message;
  return JSON.stringify(detail);
}

// The egress audit in one sentence. It holds what was booked into it, which is not every model
// call of the turns (the program books none of its own): with nothing booked, "called the model 0
// times" would be false, and so would an empty audit read as nothing sent.
export function egressText(sum) {
  if (!sum.calls) return '本会话没有发往模型内容的审计记录。这不表示没有调用模型:对话照常发给云端模型、按用量计费,只是不在这里逐次列出。';
  return `本会话已调用模型 ${sum.calls} 次,共发送 ${sum.chars} 个字符` + (sum.unknown ? `;其中 ${sum.unknown} 次结果不明` : '') + '。';
}

// Whether a reconciliation settled anything: committed, rolled back or handed over.
function reconcileSettled(r) {
  return (Number(r.committed) || 0) + (Number(r.aborted) || 0) + (Number(r.escalated) || 0) > 0;
}

export function reconcileSummaryText(r) {
  return `核对完成:已提交 ${r.committed ?? 0},已回滚 ${r.aborted ?? 0},延后 ${r.deferred ?? 0},`
    + `需人工处理 ${r.escalated ?? 0},取消待续 ${r.outboxCancelled ?? 0}。`;
}

// What a background reconciliation did, as the loop's event counts it (it leaves out what it
// only put off); the parts with nothing to tell are left out.
export function reconcileEventText(p) {
  const n = (k) => (Number.isSafeInteger(p[k]) && p[k] > 0 ? p[k] : 0);
  const parts = [];
  if (n('committed')) parts.push(`已写入库并补记回执 ${n('committed')} 个`);
  if (n('aborted')) parts.push(`未写入库、已回滚 ${n('aborted')} 个(撤回提交后可重新提交)`);
  if (n('escalated')) parts.push(`需人工处理 ${n('escalated')} 个`);
  if (n('outboxCancelled')) parts.push(`无法继续的待批准操作已取消 ${n('outboxCancelled')} 个`);
  return '后台核对了中断的提交:' + (parts.length ? parts.join(';') : '没有变化') + '。';
}

// A quota extension as the two whole amounts the command takes; null when neither adds anything.
export function quotaAmounts(calls, chars) {
  const whole = (v) => {
    const n = Number(String(v ?? '').trim() || 0);
    return Number.isSafeInteger(n) && n > 0 ? n : 0;
  };
  const addCalls = whole(calls);
  const addChars = whole(chars);
  return addCalls || addChars ? { addCalls, addChars } : null;
}

// Why a file the agent made could not be saved where the translator chose: the program's path
// guard words its refusals for files taken in, and "cannot attach" would misread a save. The
// words are those of every save the pages make.
export function artifactSaveErrorText(text) {
  const t = typeof text === 'string' ? text : String(text);
  const said = hostPathText(t, { saving: true });
  return said ? `${said}(${t})` : agentErrorText(t);
}

export function agentErrorText(text) {
  const t = typeof text === 'string' ? text : String(text);
  const missing = /^Command (\S+) not found$/.exec(t);
  if (missing) return `此功能在当前版本中不可用(命令 ${missing[1]} 未提供)。`;
  const limit = stagingLimitText(t);
  if (limit) return limit;
  for (const [code, sentence] of ERROR_TEXTS) {
    if (t.startsWith(code)) return `${sentence}(${t})`;
  }
  return t;
}

// A staging limit is reported with its measures as JSON, which the translator cannot read: only
// the code and the limit's type stay beside the sentence.
function stagingLimitText(t) {
  const prefix = 'LIMIT_EXCEEDED: ';
  if (!t.startsWith(prefix)) return '';
  let limit = null;
  try {
    limit = JSON.parse(t.slice(prefix.length));
  } catch {
    return '';
  }
  if (!limit || typeof limit !== 'object') return '';
  const type = String(limit.limitType ?? '');
  if (type !== 'file_bytes') return `附上的文件超出了限制(LIMIT_EXCEEDED: ${type})`;
  return `文件超过 ${ATTACH_LIMIT_TEXT},不能附上。(LIMIT_EXCEEDED: ${type})`;
}

function errText(err) {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}

// ---------------------------------------------------------------------------------------------
// The live stream

// The fragments of streamed messages. A fragment's seq counts within its run attempt across both
// channels, so a seq seen twice in one attempt is a repeat and is dropped; fragments that arrive
// out of order take their place by seq. Reasoning is kept apart from the message text.
export class StreamLog {
  constructor() {
    this.messages = new Map(); // key -> message
    this.seen = new Set(); // executionId \u0000 attemptNo \u0000 seq
  }

  static key(d) {
    return [d.conversationId, d.executionId, d.attemptNo, d.messageKey].join('\u0000');
  }

  // Answers the message the fragment went to, or null for a repeat or a malformed fragment.
  apply(d) {
    if (!d || typeof d !== 'object' || typeof d.delta !== 'string' || !Number.isFinite(Number(d.seq))) return null;
    const seq = Number(d.seq);
    const seenKey = [d.executionId, d.attemptNo, seq].join('\u0000');
    if (this.seen.has(seenKey)) return null;
    this.seen.add(seenKey);
    const key = StreamLog.key(d);
    let m = this.messages.get(key);
    if (!m) {
      m = {
        key, conversationId: d.conversationId, executionId: d.executionId, attemptNo: d.attemptNo,
        messageKey: d.messageKey, firstSeq: seq, content: [], reasoning: [],
      };
      this.messages.set(key, m);
    }
    m.firstSeq = Math.min(m.firstSeq, seq);
    const list = d.channel === 'reasoning' ? m.reasoning : m.content;
    let i = list.length;
    while (i > 0 && list[i - 1].seq > seq) i -= 1;
    list.splice(i, 0, { seq, text: d.delta });
    return m;
  }

  // A conversation's streamed messages in the order they began.
  forConversation(conversationId) {
    return [...this.messages.values()].filter((m) => m.conversationId === conversationId)
      .sort((a, b) => a.firstSeq - b.firstSeq);
  }

  // Executions of the conversation whose text streams on the page: those still running.
  liveExecutions(conversationId) {
    return new Set(this.forConversation(conversationId).filter((m) => !m.ended).map((m) => m.executionId));
  }

  dropConversation(conversationId) {
    for (const [k, m] of this.messages) if (m.conversationId === conversationId) this.messages.delete(k);
  }

  // Settles the streamed messages of the conversation's ended turns against the record read
  // again (`timeline`). The record keeps a turn's text once a model call has completed it, so it
  // holds every answer of a turn that completed, but not the text a turn had streamed when it was
  // stopped or failed: such a message is kept, marked `ended` 'stopped' (the turn was cancelled)
  // or 'cut' (it failed or its end is unknown), until the conversation moves on (dropEnded);
  // every other message of an ended turn, and one whose text the record holds, is forgotten.
  // `idle`: no turn of the conversation runs, so all of its turns have ended, on record or not.
  settle(conversationId, timeline, idle = false) {
    const ends = new Map();
    const recorded = new Map();
    for (const it of timeline || []) {
      if (it.kind === 'terminal') ends.set(it.executionId, it.state);
      else if (it.kind === 'assistant_delta') recorded.set(it.executionId, (recorded.get(it.executionId) || '') + '\n' + String(it.delta || ''));
    }
    for (const [k, m] of this.messages) {
      if (m.conversationId !== conversationId) continue;
      const end = ends.get(m.executionId);
      if (end === undefined && !idle) continue;
      const text = streamText(m).trim();
      const lost = end === undefined || end === 'CANCELLED' || end === 'FAILED' || end === 'UNKNOWN';
      if (!lost || !text || (recorded.get(m.executionId) || '').includes(text)) this.messages.delete(k);
      else m.ended = end === 'CANCELLED' ? 'stopped' : 'cut';
    }
  }

  // Forgets the kept text of the conversation's stopped and cut-off turns: a new turn began.
  dropEnded(conversationId) {
    for (const [k, m] of this.messages) if (m.conversationId === conversationId && m.ended) this.messages.delete(k);
  }
}

// The mark under the text a stopped or cut-off turn had streamed (StreamLog.settle): the record
// keeps none of it, so the page says it is a part and will not be there after a restart.
export function endedStreamText(ended) {
  if (ended === 'stopped') return '已停止:以上是停止前收到的部分回答,未存入会话记录。';
  if (ended === 'cut') return '回答中断:以上是中断前收到的部分回答,未存入会话记录。';
  return '';
}

export function streamText(message, channel = 'content') {
  return (channel === 'reasoning' ? message.reasoning : message.content).map((p) => p.text).join('');
}

// ---------------------------------------------------------------------------------------------
// Permission prompts

// When a batch stops taking decisions, on the page's clock: the batch's own remaining time from
// when the page received it, never more than the 90 seconds a batch lives. Only a PENDING batch
// has a deadline.
export function batchDeadline(batch, receivedAt) {
  if (!batch || batch.state !== 'PENDING') return receivedAt;
  const left = Math.max(0, Math.min(Number(batch.remainingMs) || 0, PERMISSION_TTL_MS));
  return receivedAt + left;
}

// True for a batch the program refused because its time ran out: its items carry the expiry
// decision rather than the translator's. Such a batch has been decided, but not by anyone.
export function batchTimedOut(batch) {
  if (!batch || batch.state === 'PENDING') return false;
  return (batch.items || []).some((it) => it.decision && it.decision.type === 'reject' && it.decision.message === 'PERMISSION_EXPIRED');
}

export function countdownText(ms) {
  const s = Math.max(0, Math.ceil(ms / 1000));
  return s > 0 ? `剩余 ${s} 秒` : '已过期';
}

// One item as the prompt shows it. The scope is always shown, and a warning stands in when the
// program found none; an effect written by the model is marked as the agent's own words, since
// nothing checked it against what the call does.
export function permissionItemView(item) {
  const scope = typeof item.scope === 'string' ? item.scope : '';
  const fromModel = item.effectSource !== 'linvo';
  return {
    index: item.itemIndex,
    tool: String(item.toolName || ''),
    effect: String(item.effect || ''),
    effectFromModel: fromModel,
    effectLabel: fromModel ? '智能体自述(未经核实):' : '操作:',
    scope: scope.trim() ? scope : '(未能确定此操作的范围,批准前请谨慎核对)',
    scopeMissing: !scope.trim(),
    scopeTruncated: !!item.scopeTruncated,
    risk: riskLabel(item.risk),
    decision: decisionName(item.decision),
  };
}

function decisionName(d) {
  if (!d || typeof d !== 'object') return null;
  return d.type === 'approve' || d.type === 'reject' ? d.type : null;
}

// The decision vector for a batch: one decision per item, in item order. `choices` maps an item
// index to "approve", "reject", or {decision: "reject", message}. Answers null unless every item
// has a choice.
export function decisionVector(batch, choices) {
  const items = [...(batch.items || [])].sort((a, b) => a.itemIndex - b.itemIndex);
  const out = [];
  for (const it of items) {
    const c = choices instanceof Map ? choices.get(it.itemIndex) : choices[it.itemIndex];
    const name = typeof c === 'string' ? c : c && c.decision;
    if (name === 'approve') out.push({ itemIndex: it.itemIndex, decision: { type: 'approve' } });
    else if (name === 'reject') {
      out.push({ itemIndex: it.itemIndex, decision: { type: 'reject', message: (c && typeof c === 'object' && c.message) || '' } });
    } else return null;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The conversation as shown

// User messages and timeline items in one order: each item follows the event it is anchored to;
// items of one anchor keep the timeline's order.
// Text and reasoning of executions in `live` are left out: the stream on the page shows them
// until the turn has ended, and showing both would repeat the answer.
export function conversationEntries(messages, timeline, live = new Set()) {
  const out = [];
  for (const m of messages || []) {
    if (m.role !== 'user' || m.body === null || m.body === undefined) continue;
    out.push({ type: 'message', seq: Number(m.eventSeq) || 0, rank: 0, n: out.length, message: m });
  }
  (timeline || []).forEach((item, n) => {
    if (live.has(item.executionId) && (item.kind === 'assistant_delta' || item.kind === 'reasoning')) return;
    out.push({ type: 'item', seq: Number(item.anchorSeq) || 0, rank: 1, n, item });
  });
  out.sort((a, b) => a.seq - b.seq || a.rank - b.rank || a.n - b.n);
  return out;
}

// A record the program sent (a message, a timeline item) written out once per object: the lists
// are replaced when read again, never changed in place, so an object's text never goes stale.
const recordTexts = new WeakMap();
export function recordText(record) {
  if (record === null || typeof record !== 'object') return JSON.stringify(record);
  let text = recordTexts.get(record);
  if (text === undefined) {
    text = JSON.stringify(record);
    recordTexts.set(record, text);
  }
  return text;
}

// Whether two values read from the program write out as the same JSON text (recordText), found
// without writing either: arrays item by item, objects key by key in their order, as the text has
// them. For values as JSON.parse makes them (no undefined, functions or toJSON) the answer is that
// of comparing the texts. A turn's end reads the whole conversation again, some 1,300 records at
// the 100th turn and nearly all of them equal to those held: writing each fresh one out to compare
// took about twice as long in the page as this walk over both.
export function sameRecord(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  const list = Array.isArray(a);
  if (list !== Array.isArray(b)) return false;
  if (list) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameRecord(a[i], b[i])) return false;
    return true;
  }
  const keys = Object.keys(a);
  const others = Object.keys(b);
  if (keys.length !== others.length) return false;
  for (let i = 0; i < keys.length; i++) {
    const k = keys[i];
    if (k !== others[i] || !sameRecord(a[k], b[k])) return false;
  }
  return true;
}

// A list read again, with each record equal to one already held given as the held object, and
// the held list itself when nothing changed. The page tells an unchanged list by its identity and
// reuses what it drew of an unchanged record, so that a turn's end, which reads the whole record
// again, redraws only its own entries. A record is matched to the held one at its place, else to
// the held one of its id (`idOf`), and compared with it as sameRecord does: no text is written
// (`same` stands in for that comparison in the tests).
export function keepUnchanged(held, fresh, idOf, same = sameRecord) {
  if (!Array.isArray(held) || !Array.isArray(fresh)) return fresh;
  const idAt = (r) => (r && typeof r === 'object' ? idOf(r) : undefined);
  let byId = null;
  let unchanged = held.length === fresh.length;
  const out = fresh.map((record, i) => {
    let old = held[i];
    const id = idAt(record);
    if (id !== undefined && idAt(old) !== id) {
      byId ??= new Map(held.filter((h) => idAt(h) !== undefined).map((h) => [idAt(h), h]));
      old = byId.get(id);
    }
    if (old !== undefined && same(old, record)) {
      if (old !== held[i]) unchanged = false;
      return old;
    }
    unchanged = false;
    return record;
  });
  return unchanged ? held : out;
}

const messageId = (m) => m.id;
const timelineId = (item) => item.eventId;

// Why a turn was stopped before anything reached the model, by execution id: the program records
// it as a receipt (an attached file that could not be prepared, expired or changed), while the
// turn's end in the timeline only says that it failed.
export function blockedTurnReasons(events) {
  const out = new Map();
  for (const e of events || []) {
    if (!e || e.kind !== 'TURN_BLOCKED_BEFORE_DISPATCH') continue;
    const d = e.detail && typeof e.detail === 'object' ? e.detail : {};
    const id = typeof d.executionId === 'string' && d.executionId ? d.executionId : e.refId;
    if (id && typeof d.message === 'string' && d.message) out.set(String(id), d.message);
  }
  return out;
}

// Executions the timeline has finished with: their streamed fragments are no longer needed.
export function finishedExecutions(timeline) {
  const ids = new Set();
  for (const it of timeline || []) if (it.kind === 'terminal') ids.add(it.executionId);
  return ids;
}

// The clarification answer record for a request: a typed text or a chosen option.
export function clarificationAnswer(request, { text, option } = {}) {
  if (option) {
    return {
      requestId: request.requestId, source: request.source, responseKind: 'option',
      value: String(option.value ?? option.label ?? ''), optionId: String(option.id), readable: String(option.label ?? option.value ?? ''),
    };
  }
  return { requestId: request.requestId, source: request.source, responseKind: 'text', value: String(text ?? ''), optionId: null, readable: null };
}

// ---------------------------------------------------------------------------------------------
// The panel's model

export class AgentPanelModel {
  // bridge: {invoke(name, args) -> Promise, listen(event, cb)}; now: () => Unix ms; settings:
  // {load() -> document object, save(document) -> true when written}, the page's one copy of the
  // settings document (by default read and written through the settings commands).
  // `librariesChanged` is called once a commit has written into a termbase or rule library, so
  // that what the other pages hold of the libraries is read again.
  constructor(bridge, { now = () => Date.now(), settings = null, librariesChanged = () => {} } = {}) {
    this.bridge = bridge;
    this.now = now;
    this.librariesChanged = librariesChanged;
    this.libraryNames = new Map(); // library id -> the name the translator gave it
    this.settings = settings || {
      load: async () => {
        const text = await bridge.invoke('load_settings');
        try {
          return typeof text === 'string' ? JSON.parse(text) : {};
        } catch {
          return null; // unreadable: never overwritten by the switch
        }
      },
      save: async (value) => (await bridge.invoke('save_settings', { json: JSON.stringify(value) }), true),
    };
    this.restartNeeded = false; // the switch changed in this run of the program
    this.attachments = []; // staged files that go with the next message
    this.intakeCards = [];
    this.egress = [];
    this.receiptEvents = [];
    this.previews = new Map(); // artifactId -> rows
    this.notices = {}; // area -> a sentence of success
    this.listeners = new Set();
    this.status = null;
    this.crash = null; // what was seen of an unexpected stop of the runtime: see runtimeNotice
    this.conversations = [];
    this.currentId = null;
    this.messages = [];
    this.timeline = [];
    this.stream = new StreamLog();
    this.shell = new Map(); // conversationId -> {title, todos, artifacts}
    this.clarification = null;
    this.batches = new Map(); // batchId -> {batch, receivedAt, deadline}
    this.busy = false;
    this.endRead = null; // the read of the busy flag under way: see readEnd
    this.lastTurnSignAt = -Infinity; // see END_WATCH_QUIET_MS
    this.drafts = [];
    this.draft = null; // DraftView
    this.itemsPageIndex = 0; // the page of the draft's items the desk shows
    this.validation = null;
    this.validatedState = null; // the draft's state when the validation was read
    this.precheck = null;
    this.precheckedOn = null; // the draft's {revision, state} when the precheck was read
    this.plans = [];
    this.approving = new Map(); // planId -> the approval on its way
    this.cohortWritten = false; // a library of the draft's current cohort is known to be written
    // An interrupted write began in an earlier run, before this page opened, or with an approval
    // sent from it: no later than the later of the two, which bounds when the background check
    // takes it over.
    this.startedAt = now();
    this.lastWriteAt = 0;
    this.interruptedBy = null; // when the interrupted write the program refused over is settled
    this.approvals = new Map(); // planId -> challenge
    this.commits = new Map(); // planId -> commit result
    this.receipts = [];
    this.errors = {}; // area -> text
    this.failures = {}; // area -> the program's own text of the failure shown in errors
    this.subscribed = false;
  }

  onChange(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  changed(what) {
    for (const fn of this.listeners) fn(what);
  }

  // Runs one command for an area of the panel: its failure is kept as that area's error and the
  // call answers undefined.
  async run(area, name, args) {
    delete this.errors[area];
    delete this.failures[area];
    try {
      return await this.bridge.invoke(name, args);
    } catch (err) {
      const text = errText(err);
      if (text.startsWith(RESTART_BUDGET_CODE)) {
        this.crash = 'refused';
        this.changed('status');
      }
      this.failures[area] = text;
      this.errors[area] = agentErrorText(text);
      this.changed(area);
      return undefined;
    }
  }

  subscribe() {
    if (this.subscribed) return;
    this.subscribed = true;
    this.bridge.listen('pet-stream-delta', (p) => this.onDelta(p));
    this.bridge.listen('pet-shell-state', (p) => this.onShellState(p));
    this.bridge.listen('pet-conversation-updated', (p) => this.onConversationUpdated(p));
    this.bridge.listen('pet-permission-batch', (p) => this.onPermissionBatch(p));
    this.bridge.listen('pet-reconcile', (p) => this.onReconcile(p));
  }

  // Every read of the status passes here, so that a stop seen in one read and the restart seen
  // in a later one are told apart from a runtime that simply came up.
  setStatus(status) {
    if (status === undefined) return;
    this.status = status;
    if (!status || status.enabled !== true) this.crash = null;
    else if (status.phase === 'DEGRADED') this.crash = this.crash === 'refused' ? 'refused' : 'stopped';
    else if (status.phase === 'READY' && (this.crash === 'stopped' || this.crash === 'refused')) this.crash = 'restarted';
  }

  async start() {
    this.subscribe();
    this.setStatus(await this.run('status', 'pet_status'));
    this.changed('status');
    if (this.status && this.status.enabled === false) return;
    await this.loadConversations();
  }

  // ---- conversations ----

  async loadConversations() {
    const list = await this.run('conversations', 'pet_list_conversations');
    if (Array.isArray(list)) this.conversations = list;
    this.changed('conversations');
  }

  // A title the translator types for a new conversation is theirs: the program stores a created
  // conversation's title as a default, which the model's own title replaces after the first turn,
  // so the typed one is set by the rename that marks a title as the user's. The conversation is
  // made with the default title (a rename to the title a conversation already holds changes
  // nothing), and a title the rename would refuse is refused before anything is made.
  // A second click while one conversation is being made is the same request, as a second 发送
  // while a message is handed over is: it answers the conversation under way, and makes none.
  create(title) {
    if (!this.creating) this.creating = this.createOnce(title).finally(() => { this.creating = null; });
    return this.creating;
  }

  async createOnce(title) {
    const typed = (title || '').trim();
    if (typed && [...typed].length > TITLE_MAX_CHARS) {
      this.errors.conversations = `会话标题最多 ${TITLE_MAX_CHARS} 个字符(这个有 ${[...typed].length} 个),会话未创建:请改短后再新建。`;
      this.changed('conversations');
      return undefined;
    }
    let c = await this.run('conversations', 'pet_create_conversation', {});
    if (!c) return undefined;
    let unnamed;
    if (typed && typed !== c.title) {
      // A failed rename leaves the conversation made, under the default title, and says why
      // (past the opening of the conversation, which starts with no errors).
      const named = await this.run('conversations', 'pet_rename_conversation', { conversationId: c.id, newTitle: typed });
      if (named) c = named;
      else unnamed = this.errors.conversations;
    }
    this.conversations = [c, ...this.conversations.filter((x) => x.id !== c.id)];
    this.changed('conversations');
    await this.select(c.id);
    if (unnamed) {
      this.errors.conversations = unnamed;
      this.changed('conversations');
    }
    return c;
  }

  current() {
    return this.conversations.find((c) => c.id === this.currentId) || null;
  }

  async select(id) {
    this.currentId = id;
    this.streamedSincePoll = false;
    this.messages = [];
    this.timeline = [];
    this.attachments = [];
    this.intakeCards = [];
    this.egress = [];
    this.receiptEvents = [];
    this.previews = new Map();
    this.notices = {};
    this.clarification = null;
    this.busy = false;
    this.drafts = [];
    this.closeDraft();
    this.receipts = [];
    this.errors = {};
    this.failures = {};
    this.changed('conversation');
    if (!id) return;
    await Promise.all([this.refresh(), this.loadBatches(), this.loadDrafts(), this.loadReceipts(), this.loadMaterials()]);
  }

  // What the conversation shows: user messages and the timeline, with the text of a turn still
  // streaming taken from the stream.
  entries(source = this.entriesSource()) {
    return conversationEntries(source.messages, source.timeline, source.live);
  }

  // What `entries()` is made from. The messages and the timeline are never changed in place, and
  // a list read again that holds what the held one does is not taken (keepUnchanged), so two
  // sources with the same lists and the same live executions (`liveKey`) give the same entries:
  // a streamed fragment of a turn already live, or a poll that found nothing new, leaves them as
  // they were, and the page need not draw the record again for it.
  entriesSource() {
    const live = this.stream.liveExecutions(this.currentId);
    for (const id of finishedExecutions(this.timeline)) live.delete(id);
    // The reasons of stopped turns are drawn at their ends: the log is drawn again when they change.
    const blockedKey = this.blockedTurns().key;
    return { messages: this.messages, timeline: this.timeline, live, liveKey: JSON.stringify([...live].sort()), blockedKey };
  }

  // Why turns of the current conversation were stopped before they reached the model
  // (blockedTurnReasons), with the text that tells two sets apart: made again only when the
  // receipts are, which are replaced whole when read again, never for a streamed fragment.
  blockedTurns() {
    if (!this.blocked || this.blocked.from !== this.receiptEvents) {
      const reasons = blockedTurnReasons(this.receiptEvents);
      this.blocked = { from: this.receiptEvents, reasons, key: JSON.stringify([...reasons]) };
    }
    return this.blocked;
  }

  // Messages, timeline, open question and busy flag of the current conversation.
  async refresh() {
    const id = this.currentId;
    if (!id) return;
    // Under the walks' flag (see the panel's draws) the moment the timeline is answered is noted.
    const marks = globalThis.__linvoAgentMarks;
    const noted = (read) => (Array.isArray(marks) ? read.then((v) => (marks.push(['refresh', 'timeline answered', 0, performance.now()]), v)) : read);
    // The busy flag is read before the record: a turn that ends between the two reads is then
    // taken as running, and read again, where read the other way round its streamed text would
    // be taken for one the record lacks (stopped or cut off) while the record holds it.
    const busy = await this.run('busy', 'pet_conversation_busy', { conversationId: id });
    const [messages, timeline, clarification, status] = await Promise.all([
      this.readMessages(id),
      noted(this.run('timeline', 'pet_list_timeline', { conversationId: id })),
      this.run('clarification', 'pet_open_clarification', { conversationId: id }),
      // The runtime starts with the first turn and may stop or fail later: the status line is
      // read again with the conversation, not only when the page opens.
      this.run('status', 'pet_status'),
    ]);
    this.setStatus(status);
    if (this.currentId !== id) return;
    const began = Array.isArray(marks) ? performance.now() : 0;
    if (Array.isArray(messages)) this.messages = keepUnchanged(this.messages, messages, messageId);
    if (Array.isArray(timeline)) this.timeline = keepUnchanged(this.timeline, timeline, timelineId);
    // Under the walks' flag (see the panel's draws): the comparison of the record read again.
    if (Array.isArray(marks)) marks.push(['refresh', 'keepUnchanged', performance.now() - began, performance.now()]);
    if (clarification !== undefined) this.clarification = clarification;
    if (busy !== undefined) this.busy = busy === true;
    if (busy === false) this.dropBusyRefusals();
    // An ended turn's text is the record's, save what a stopped or failed turn streamed.
    if (Array.isArray(timeline) || busy === false) this.stream.settle(id, this.timeline, busy === false);
    this.changed('conversation');
  }

  // No turn runs: what was refused because one ran (清空记录, 归档, 发送) can be done now, and
  // the refusal would say otherwise.
  dropBusyRefusals() {
    for (const [area, text] of Object.entries(this.failures)) {
      if (!text.startsWith('CONVERSATION_BUSY')) continue;
      delete this.failures[area];
      // Only while the area still shows that refusal: a sentence set over it since stays.
      if (this.errors[area] !== agentErrorText(text)) continue;
      delete this.errors[area];
      this.changed(area);
    }
  }

  // Every visible message of the conversation, oldest first, or undefined when a read failed.
  // The program answers the newest page only; the timeline comes whole, so the messages are read
  // back to the start too, page by page, or the older answers stood without their questions.
  async readMessages(id) {
    const all = [];
    let before = null;
    for (;;) {
      const args = { conversationId: id, limit: MESSAGE_PAGE };
      if (before !== null) args.beforeSeq = before;
      const page = await this.run('conversation', 'pet_list_messages', args);
      if (!Array.isArray(page)) return undefined;
      all.unshift(...page);
      if (page.length < MESSAGE_PAGE) return all;
      const oldest = Math.min(...page.map((m) => Number(m.eventSeq)));
      // A page that does not reach further back would be asked for again and again.
      if (!Number.isSafeInteger(oldest) || (before !== null && oldest >= before)) return all;
      before = oldest;
    }
  }

  // Called on a timer while a turn runs: once the turn has ended, the record replaces the stream.
  // A poll still under way when the timer fires again is not doubled: the timeline read grows with
  // the conversation, and in a long one overlapping reads queued behind each other.
  async poll() {
    if (this.polling) return;
    this.polling = true;
    try {
      await this.pollOnce();
    } finally {
      this.polling = false;
    }
  }

  // Called often while a turn runs, between the polls: only the busy flag is read (a read of the
  // run ledger, a few milliseconds), so that the page takes the turn's end within a fraction of a
  // second. At the poll alone a turn that had ended looked busy for up to two seconds more, its
  // answer shown but the box held. Read only in the window after the turn's last sign: not while
  // text streams, nor four times a second through a tool's minutes or a decision's wait.
  async watchEnd() {
    if (!this.currentId || !this.busy || this.endRead) return;
    const quiet = this.now() - this.lastTurnSignAt;
    if (quiet < END_WATCH_QUIET_MS || quiet > END_WATCH_WINDOW_MS) return;
    await this.readEnd();
  }

  turnSign() {
    this.lastTurnSignAt = this.now();
  }

  // One read of the busy flag at a time, shared by the poll and the watch: two reads that both
  // found the end would read the record twice. Gives 'ended' once the record has been read again,
  // 'busy' while the turn runs, and undefined when nothing was read.
  readEnd() {
    if (!this.endRead) this.endRead = this.readEndOnce().finally(() => { this.endRead = null; });
    return this.endRead;
  }

  async readEndOnce() {
    if (!this.currentId || !this.busy) return undefined;
    const id = this.currentId;
    const busy = await this.run('busy', 'pet_conversation_busy', { conversationId: id });
    if (this.currentId !== id || busy === undefined) return undefined;
    if (busy === true) return 'busy';
    // The turn's end: what it took in and what it sent out are on record now, and so are the
    // drafts it made.
    await Promise.all([this.refresh(), this.loadMaterials(), this.loadDrafts()]);
    return 'ended';
  }

  async pollOnce() {
    // The status of an enabled agent is read at every poll, so that the status line follows the
    // runtime without a reload: on its way up (the sign-in lets the start-up task start it) or
    // down, stopped unexpectedly or failed to start (DEGRADED, FAILED: the next message starts it
    // again), and the restart. A ready runtime is read too, with or without a turn running: the
    // program's exit watch marks a dead sidecar within seconds, also between turns, and the page
    // said 就绪 over it until the next message. The read is cheap: it only reads, through no gate.
    if (this.status && this.status.enabled === true) {
      const status = await this.run('status', 'pet_status');
      if (status !== undefined && JSON.stringify(status) !== JSON.stringify(this.status)) {
        this.setStatus(status);
        this.changed('status');
      }
    }
    const id = this.currentId;
    if ((await this.readEnd()) !== 'busy' || this.currentId !== id) return;
    // A tool can run for minutes with no text streaming: its step is on record once it starts,
    // so the record is read again to show what runs. Only the conversation is redrawn, so that
    // typing in a prompt is not interrupted. While text streams the stream itself shows what runs,
    // and the record is read at the first poll after it pauses.
    const streamed = this.streamedSincePoll;
    this.streamedSincePoll = false;
    if (streamed) return;
    const timeline = await this.run('timeline', 'pet_list_timeline', { conversationId: id });
    if (this.currentId !== id || !Array.isArray(timeline)) return;
    const kept = keepUnchanged(this.timeline, timeline, timelineId);
    if (kept === this.timeline) return;
    this.timeline = kept;
    this.stream.settle(id, kept);
    this.changed('stream');
  }

  async rename(newTitle) {
    const c = await this.run('conversations', 'pet_rename_conversation', { conversationId: this.currentId, newTitle });
    if (c) this.onConversationUpdated(c);
    return c;
  }

  async setFullAccess(enabled) {
    const c = await this.run('conversations', 'pet_set_conversation_full_access', { conversationId: this.currentId, enabled });
    if (c) this.onConversationUpdated(c);
    return c;
  }

  // A second click while the archive is under way is the same request: sent again, it was
  // refused as archived already, over the archive the first click made.
  archive() {
    if (!this.archiving) this.archiving = this.archiveOnce().finally(() => { this.archiving = null; });
    return this.archiving;
  }

  async archiveOnce() {
    const id = this.currentId;
    const r = await this.run('conversations', 'pet_archive_conversation', { conversationId: id });
    // Archived already (from another window, or before the page knew): it leaves the list as an
    // archive takes it, and the page says so.
    const gone = r === undefined && String(this.failures.conversations || '').startsWith('CONVERSATION_NOT_FOUND_OR_ARCHIVED')
      ? this.errors.conversations : undefined;
    if (r === undefined && !gone) return false;
    this.conversations = this.conversations.filter((c) => c.id !== id);
    // The page goes on with the next conversation, as it opens on the first one: with none
    // selected it showed an empty page the translator had to find a way out of.
    await this.select(this.conversations.length ? this.conversations[0].id : null);
    if (gone) this.errors.conversations = gone;
    this.changed('conversations');
    return !gone;
  }

  async clearHistory() {
    const id = this.currentId;
    const n = await this.run('conversations', 'pet_clear_conversation', { conversationId: id });
    if (n === undefined) return undefined;
    this.stream.dropConversation(id);
    // The list's summary is the first visible user message, which the clear has hidden: the list
    // is read again, or it showed the cleared message until the next one.
    await Promise.all([this.refresh(), this.loadConversations()]);
    return n;
  }

  // ---- turns ----

  async send(text, skill = null, thinking = null) {
    const id = this.currentId;
    const files = this.attachments;
    if (!id || (!String(text).trim() && !files.length)) return false;
    const args = { conversationId: id, text: messageWithAttachments(text, files) };
    const tooLong = messageTooLongText(args.text, this.messages.map((m) => m.body));
    if (tooLong) {
      this.errors.send = tooLong;
      this.changed('send');
      return false;
    }
    if (skill) args.skill = skill;
    if (thinking === true || thinking === false) args.thinkingEnabled = thinking;
    const r = await this.run('send', 'pet_send_message', args);
    if (r === undefined && this.errors.send) return false;
    this.stream.dropEnded(id);
    // The list's summary is the first user message, and no event tells of it: the first message
    // of a conversation reads the list again, else it showed only after a reload.
    const c = this.conversations.find((x) => x.id === id);
    const summaryMissing = c && !c.firstUserSummary;
    // The translator may have opened another conversation while the turn was handed over: the
    // turn runs in its own conversation, and the one open now keeps its own state.
    if (this.currentId === id) {
      this.attachments = [];
      this.busy = true;
      await this.refresh();
    }
    if (summaryMissing) await this.loadConversations();
    if (this.currentId !== id) return true;
    this.busy = true; // the turn was handed over: it runs until a poll finds it ended
    this.turnSign();
    this.changed('conversation');
    return true;
  }

  async answer(answer, thinking = null) {
    const id = this.currentId;
    const args = { conversationId: id, answer };
    if (thinking === true || thinking === false) args.thinkingEnabled = thinking;
    const r = await this.run('clarification', 'pet_submit_clarification', args);
    if (r === undefined && this.errors.clarification) return false;
    this.stream.dropEnded(id);
    if (this.currentId !== id) return true;
    this.clarification = null;
    this.busy = true;
    this.turnSign();
    this.changed('conversation');
    return true;
  }

  // The cancel sends no event: the batches it cancelled are read again, or their cards would
  // stay up with their buttons as if still waiting for a decision.
  async cancel() {
    const r = await this.run('send', 'pet_cancel', { conversationId: this.currentId });
    if (r) await Promise.all([this.refresh(), this.loadBatches()]);
    return r;
  }

  // ---- events ----

  onDelta(d) {
    const m = this.stream.apply(d);
    // A turn that streams has moved the conversation on from the one stopped before it.
    if (m && !m.ended) {
      for (const other of this.stream.forConversation(m.conversationId)) {
        if (other.ended && other.executionId !== m.executionId) {
          this.stream.dropEnded(m.conversationId);
          break;
        }
      }
    }
    if (m && m.conversationId === this.currentId) {
      this.busy = true;
      this.streamedSincePoll = true;
      this.turnSign();
      this.changed('stream');
    }
  }

  onShellState(s) {
    if (!s || typeof s.conversationId !== 'string') return;
    const prev = this.shell.get(s.conversationId) || {};
    const next = { ...prev };
    for (const k of ['title', 'todos', 'artifacts']) if (s[k] !== undefined) next[k] = s[k];
    this.shell.set(s.conversationId, next);
    if (s.conversationId === this.currentId) this.changed('shell');
  }

  onConversationUpdated(c) {
    if (!c || typeof c.id !== 'string') return;
    if (c.archivedAt !== null && c.archivedAt !== undefined) {
      this.conversations = this.conversations.filter((x) => x.id !== c.id);
    } else {
      const i = this.conversations.findIndex((x) => x.id === c.id);
      if (i >= 0) this.conversations[i] = { ...this.conversations[i], ...c };
      else this.conversations.unshift(c);
    }
    this.changed('conversations');
  }

  onPermissionBatch(e) {
    const batch = e && e.batch;
    if (!batch || typeof batch.batchId !== 'string') return;
    // A batch is told again once the run it resumed has been followed to its end, which is most
    // often the end of the turn: the flag is read at once rather than at the watch's next beat,
    // and before the batch is drawn, so that the read is on its way while the page draws.
    if (batch.conversationId === this.currentId && this.busy) {
      this.turnSign();
      if (!this.endRead) void this.readEnd();
    }
    // The end of a resume tells every batch of the conversation again, most of them as the page
    // holds them already: in a conversation of a hundred turns some two hundred a resume, each of
    // which drew the requests again. A copy that equals the held one changes nothing shown.
    const had = this.batches.get(batch.batchId);
    if (!had || !sameRecord(had.batch, batch)) {
      this.putBatch(batch);
      // A request raised in a conversation the translator is not reading marks it in the list.
      this.changed(batch.conversationId === this.currentId ? 'permissions' : 'conversations');
    }
  }

  // ---- permissions ----

  // Keeps the newer of two copies of a batch; a copy carries its deadline on the page's clock.
  putBatch(batch) {
    const had = this.batches.get(batch.batchId);
    if (had && Number(had.batch.revision) > Number(batch.revision)) return;
    const receivedAt = this.now();
    this.batches.set(batch.batchId, { batch, receivedAt, deadline: batchDeadline(batch, receivedAt) });
  }

  async loadBatches() {
    const id = this.currentId;
    const list = await this.run('permissions', 'pet_list_permission_batches', { conversationId: id });
    if (!Array.isArray(list) || this.currentId !== id) return;
    for (const b of list) this.putBatch(b);
    this.changed('permissions');
  }

  // The conversations with a permission request still waiting for a decision: the list marks
  // them, so that a request raised in a turn the translator is not reading does not run out its
  // 90 seconds unseen.
  waitingConversations() {
    const now = this.now();
    const ids = new Set();
    for (const x of this.batches.values()) if (x.batch.state === 'PENDING' && now < x.deadline) ids.add(x.batch.conversationId);
    return ids;
  }

  // The current conversation's batches, oldest first, each with the time it has left.
  batchesShown() {
    const now = this.now();
    return [...this.batches.values()]
      .filter((x) => x.batch.conversationId === this.currentId)
      .sort((a, b) => Number(a.batch.createdAt) - Number(b.batch.createdAt) || (a.batch.batchId < b.batch.batchId ? -1 : 1))
      .map((x) => ({
        batch: x.batch,
        remainingMs: x.batch.state === 'PENDING' ? Math.max(0, x.deadline - now) : 0,
        expired: x.batch.state === 'PENDING' && now >= x.deadline,
        timedOut: batchTimedOut(x.batch),
      }));
  }

  // Called each second by the panel: a batch whose time ran out is read again, so the page shows
  // what the program recorded for it (the program expires it on that read).
  async tick() {
    const due = this.batchesShown().some((b) => b.expired);
    this.changed('clock');
    if (due) await this.loadBatches();
  }

  // Sends one decision per item. Nothing is sent for a batch that has run out of time or lacks a
  // choice for some item.
  async decide(batchId, choices) {
    const entry = this.batches.get(batchId);
    if (!entry) return undefined;
    const area = 'permission:' + batchId;
    const { batch } = entry;
    if (batch.state !== 'PENDING') {
      this.errors[area] = '这批请求已不再等待决定。';
      this.changed('permissions');
      return undefined;
    }
    if (this.now() >= entry.deadline) {
      this.errors[area] = '这批请求已过期,未执行的操作已被拒绝。';
      this.changed('permissions');
      await this.loadBatches();
      return undefined;
    }
    const decisions = decisionVector(batch, choices);
    if (!decisions) {
      this.errors[area] = '请对每一项操作做出决定。';
      this.changed('permissions');
      return undefined;
    }
    const r = await this.run(area, 'pet_decide_permission_batch', {
      conversationId: batch.conversationId, batchId: batch.batchId,
      expectedRevision: batch.revision, expectedOwnerEpoch: batch.ownerEpoch, decisions,
    });
    if (r && r.batchId) {
      this.putBatch(r);
      if (batch.conversationId === this.currentId) this.busy = true;
    } else if (this.errors[area]) {
      await this.loadBatches();
    }
    this.changed('permissions');
    return r;
  }

  // ---- the switch ----

  // Writes the switch into the settings document. The program reads it at start-up, so the
  // page then asks for a restart.
  async setAgentEnabled(on) {
    delete this.errors.switch;
    delete this.notices.switch;
    try {
      const current = await this.settings.load();
      if (current === null) {
        this.errors.switch = '设置文件无法读取,未作改动。';
      } else if (await this.settings.save(settingsWithAgent(current, on))) {
        this.restartNeeded = true;
        this.notices.switch = on ? '已启用助手。重启灵沃后助手即可使用。'
          : '已停用助手:本页从现在起不能再与助手对话;助手在后台的进程到重启灵沃时退出。';
      } else {
        this.errors.switch = '设置未能保存。';
      }
    } catch (err) {
      this.errors.switch = agentErrorText(errText(err));
    }
    const status = await this.run('status', 'pet_status');
    this.setStatus(status);
    // Switched off and on again in one run of the program: the assistant it started still runs,
    // and takes the next message without a restart.
    if (on && !this.errors.switch && status && status.enabled === true && status.phase === 'READY') {
      this.restartNeeded = false;
      this.notices.switch = '已启用助手,现在即可使用。';
    }
    this.changed('switch');
    if (this.status && this.status.enabled === true && !this.conversations.length) await this.loadConversations();
    return !this.errors.switch;
  }

  async restartApp() {
    return this.run('switch', 'fe_restart');
  }

  // ---- attachments ----

  async attachFile(path) {
    delete this.errors.attach;
    if (!path) return undefined;
    if (!this.currentId) {
      this.errors.attach = '请先选择或新建一个会话,再附上文件。';
      this.changed('attach');
      return undefined;
    }
    const refusal = attachRefusal(path);
    if (refusal) {
      this.errors.attach = refusal;
      this.changed('attach');
      return undefined;
    }
    const id = this.currentId;
    const f = await this.run('attach', 'pet_stage_file', { conversationId: id, path });
    if (f && f.handle && this.currentId === id && !this.attachments.some((a) => a.handle === f.handle)) {
      this.attachments = [...this.attachments, f];
    }
    this.changed('attach');
    return f;
  }

  removeAttachment(handle) {
    this.attachments = this.attachments.filter((a) => a.handle !== handle);
    this.changed('attach');
  }

  // ---- what the agent took in and sent out ----

  async loadMaterials() {
    const id = this.currentId;
    if (!id) return;
    const [cards, egress, events] = await Promise.all([
      this.run('intake', 'pet_list_intake_cards', { conversationId: id }),
      this.run('egress', 'pet_egress_log', { conversationId: id }),
      this.run('receipt-events', 'pet_list_receipts', { conversationId: id }),
    ]);
    if (this.currentId !== id) return;
    if (Array.isArray(cards)) this.intakeCards = cards;
    if (Array.isArray(egress)) this.egress = egress;
    if (Array.isArray(events)) {
      const before = this.blockedTurns().key;
      this.receiptEvents = events;
      // A stopped turn's reason is shown at its end in the log, which is drawn apart.
      if (this.blockedTurns().key !== before) this.changed('conversation');
    }
    this.changed('materials');
  }

  async previewArtifact(artifactId) {
    const area = 'preview:' + artifactId;
    const rows = await this.run(area, 'pet_artifact_preview', { conversationId: this.currentId, artifactId });
    if (Array.isArray(rows)) this.previews.set(artifactId, rows);
    this.changed('materials');
    return rows;
  }

  async extendQuota(calls, chars) {
    delete this.notices.quota;
    const amounts = quotaAmounts(calls, chars);
    if (!amounts) {
      this.errors.quota = '请填写要增加的调用次数或字符数(正整数)。';
      this.changed('materials');
      return undefined;
    }
    const r = await this.run('quota', 'pet_extend_quota', { conversationId: this.currentId, ...amounts });
    if (!this.errors.quota) this.notices.quota = `已为本会话增加 ${amounts.addCalls} 次调用、${amounts.addChars} 个字符的额度。`;
    this.changed('materials');
    return r;
  }

  // The background reconciliation settled commits cut off earlier (the program's death between
  // a write and its receipt): the draft, its receipts and the list are only read when the
  // translator acts, so without a new read a settled commit would stand as 提交中 on the page.
  async onReconcile(p) {
    if (!p || typeof p !== 'object') return;
    this.notices.reconcile = reconcileEventText(p);
    if (Number(p.committed) > 0) this.librariesChanged();
    // The interrupted write this page waits for is most likely among those settled: no "not yet"
    // is said of it any more.
    if (reconcileSettled(p)) this.interruptedBy = null;
    this.changed('materials');
    if (!this.currentId) return;
    await Promise.all([this.loadReceipts(), this.draft ? this.reloadDraft() : this.loadDrafts()]);
  }

  async reconcileNow() {
    delete this.notices.reconcile;
    const r = await this.run('reconcile', 'pet_reconcile_now', {});
    if (r) this.notices.reconcile = reconcileSummaryText(r);
    // Before its takeover time an interrupted write is not looked at: "nothing found" would read
    // as if there were nothing to wait for.
    if (r && reconcileSettled(r)) this.interruptedBy = null;
    if (r && this.interruptedBy !== null && this.now() < this.interruptedBy) {
      this.notices.reconcile += '上次中断的写入开始还不满两分钟,这次核对不会接管它;' + interruptedWriteText(this.interruptedBy, this.now());
    }
    // A commit the reconciliation found landed has written its library.
    if (r && Number(r.committed) > 0) this.librariesChanged();
    this.changed('materials');
    if (r && this.draft) await this.reloadDraft();
    return r;
  }

  // ---- drafts ----

  async loadDrafts() {
    const id = this.currentId;
    if (!id) {
      this.errors.drafts = '请先选择或新建一个会话,草稿属于会话。';
      this.changed('drafts');
      return;
    }
    const list = await this.run('drafts', 'pet_list_drafts', { conversationId: id });
    if (Array.isArray(list) && this.currentId === id) this.drafts = list;
    this.changed('drafts');
  }

  closeDraft() {
    this.draft = null;
    this.validation = null;
    this.validatedState = null;
    this.precheck = null;
    this.precheckedOn = null;
    this.plans = [];
    this.cohortWritten = false;
    this.interruptedBy = null;
    this.approvals = new Map();
    this.commits = new Map();
  }

  // The names of the termbases and rule libraries, for the plans, approvals and receipts that
  // name a library by its id. A list that cannot be read leaves its ids as they are.
  async loadLibraryNames() {
    const lists = await Promise.all(['list_termbases', 'list_rulelibs'].map((name) => this.bridge.invoke(name).catch(() => null)));
    const names = new Map();
    for (const list of lists) for (const lib of Array.isArray(list) ? list : []) if (lib && lib.id && lib.name) names.set(String(lib.id), String(lib.name));
    this.libraryNames = names;
    this.changed('draft');
  }

  async openDraft(draftId) {
    const keep = this.draft && this.draft.meta && this.draft.meta.draftId === draftId;
    if (!keep) {
      this.closeDraft();
      this.itemsPageIndex = 0;
      this.loadLibraryNames();
    }
    // Reading has an area of its own, so that the reload after a refused write keeps the refusal.
    const v = await this.run('draft-load', 'pet_get_draft', { conversationId: this.currentId, draftId });
    if (v) {
      // A verdict speaks of the revision and state it was read on: once the draft moved on (a new
      // revision, or committed), it would stand as a stale 尚不能提交 beside it.
      const meta = v.meta || {};
      if (this.validation && (Number(this.validation.revision) !== Number(meta.currentRevision) || meta.state !== this.validatedState)) {
        this.validation = null;
      }
      // So does a precheck: its conflicts are those of the items as they were then.
      const on = this.precheckedOn;
      if (this.precheck && on && (Number(on.revision) !== Number(meta.currentRevision) || on.state !== meta.state)) {
        this.precheck = null;
      }
      this.draft = v;
      if (meta.state !== 'COMMITTING') this.interruptedBy = null;
    }
    this.changed('draft');
    return v;
  }

  draftArgs() {
    return { conversationId: this.currentId, draftId: this.draft.meta.draftId };
  }

  async reloadDraft() {
    if (!this.draft) return;
    await Promise.all([this.openDraft(this.draft.meta.draftId), this.loadDrafts()]);
  }

  // One item's decision, as a patch of the revision the desk shows.
  async setItemDecision(itemKey, decision) {
    return this.setItemDecisions([itemKey], decision);
  }

  // The same decision on several items, as one patch and so one revision of the draft: a draft
  // keeps at most 500 revisions, and deciding 5,000 items one by one ran into that limit at the
  // 500th. Nothing is sent for an empty list.
  async setItemDecisions(itemKeys, decision) {
    return this.patchDraft(() => itemKeys.map((k) => ({ op: 'set_decision', item_key: k, decision })));
  }

  // Patches of the open draft run one after another, each on the revision the one before it left:
  // a second click while a patch was under way sent the same revision again and was refused as a
  // conflict, which the desk then showed over decisions that had all been taken. `ops()` is read
  // when the patch's turn comes; nothing is sent for an empty list, nor once another draft is open.
  patchDraft(ops) {
    if (!this.draft) return Promise.resolve(undefined);
    const draftId = this.draft.meta.draftId;
    const job = async () => {
      if (!this.draft || this.draft.meta.draftId !== draftId) return undefined;
      const list = ops();
      if (!list.length) return undefined;
      const r = await this.run('draft', 'pet_apply_patch', {
        ...this.draftArgs(), expectedRevision: this.draft.meta.currentRevision, patch: { ops: list },
      });
      await this.reloadDraft();
      return r;
    };
    const next = (this.draftPatches || Promise.resolve()).then(job);
    this.draftPatches = next.catch(() => undefined);
    return next;
  }

  // The shown page of the open draft's items (itemsPage), and turning to another.
  itemsPage() {
    return itemsPage(this.draft ? this.draft.items : [], this.itemsPageIndex);
  }

  showItemsPage(index) {
    this.itemsPageIndex = itemsPage(this.draft ? this.draft.items : [], index).index;
    this.changed('draft');
  }

  // Decides the items of the shown page still pending: a decision the translator took herself on
  // one of them is left as she took it.
  // The page is the one shown at the click; an item decided meanwhile (a second click, a patch
  // still under way) is left as it was decided.
  async decidePendingOnPage(decision) {
    const pending = (it) => (it.decision || 'pending') === 'pending';
    const keys = new Set(this.itemsPage().rows.filter(pending).map((it) => String(it.itemKey)));
    const active = (it) => it && (it.lifecycle === undefined || it.lifecycle === 'active');
    return this.patchDraft(() => (this.draft.items || [])
      .filter((it) => active(it) && pending(it) && keys.delete(String(it.itemKey)))
      .map((it) => ({ op: 'set_decision', item_key: String(it.itemKey), decision })));
  }

  // The translator's own edit of an item's fields (target, note, ...), as a patch of the shown
  // revision.
  async editItem(itemKey, fields) {
    return this.patchDraft(() => [{ op: 'edit_item', item_key: itemKey, ...fields }]);
  }

  async applyProposal(proposalId) {
    const r = await this.run('draft', 'pet_apply_proposal', { conversationId: this.currentId, proposalId });
    await this.reloadDraft();
    return r;
  }

  async rejectProposal(proposalId) {
    const r = await this.run('draft', 'pet_reject_proposal', { conversationId: this.currentId, proposalId });
    await this.reloadDraft();
    return r;
  }

  async validate() {
    const r = await this.run('validation', 'pet_validate_draft', this.draftArgs());
    if (r) {
      this.validation = r;
      this.validatedState = this.draft.meta.state;
    }
    this.changed('draft');
    return r;
  }

  async verifyItem(itemKey) {
    const r = await this.run('draft', 'pet_verify_item', { ...this.draftArgs(), revision: this.draft.meta.currentRevision, itemKey });
    await this.reloadDraft();
    return r;
  }

  async runPrecheck() {
    const r = await this.run('precheck', 'pet_precheck_commit', this.draftArgs());
    if (r) {
      this.precheck = r;
      const meta = this.draft.meta || {};
      this.precheckedOn = { revision: meta.currentRevision, state: meta.state };
    }
    this.changed('draft');
    return r;
  }

  async prepareCommit() {
    const [r] = await Promise.all([this.run('commit', 'pet_prepare_commit', this.draftArgs()), this.loadLibraryNames()]);
    if (Array.isArray(r)) { this.plans = r; this.cohortWritten = false; }
    await this.reloadDraft();
    return r;
  }

  async cohort(action) {
    const name = { retry: 'pet_draft_retry_cohort', cancel: 'pet_draft_cancel_cohort', abandon: 'pet_draft_abandon_cohort' }[action];
    if (!name) return undefined;
    const r = await this.run('commit', name, this.draftArgs());
    if (action === 'retry' && Array.isArray(r)) { this.plans = r.map((p) => this.retriedPlan(p)); this.cohortWritten = true; }
    if (action === 'cancel' && r !== undefined) { this.plans = []; this.cohortWritten = false; }
    // The page may not have seen the write (it was reopened since): the refusal tells it.
    if (action === 'cancel' && String(this.errors.commit || '').includes('COHORT_HAS_COMMITS')) this.cohortWritten = true;
    // A write still unsettled: the translator is told until when, not only that it is busy. The
    // panel drew the refusal as it came; it is told again now, before the draft's reload waits.
    if (String(this.errors.commit || '').includes('COHORT_BUSY')) {
      this.interruptedBy = Math.max(this.startedAt, this.lastWriteAt) + TAKEOVER_MS + RECONCILE_EVERY_MS;
      this.errors.commit += interruptedWriteText(this.interruptedBy, this.now());
      this.changed('commit');
    }
    // Abandoning withdraws the plans still waiting: none of them can be approved any more.
    if (action === 'abandon' && r !== undefined) this.plans = this.plans.map((p) => (p.state === 'ACTIVE' ? { ...p, state: 'WITHDRAWN' } : p));
    await this.reloadDraft();
    return r;
  }

  // A plan a retry offers again comes back without its item count (the program sends 0 for it):
  // the count the page had for that plan stands, or none at all rather than a false 0.
  retriedPlan(p) {
    if (!p.reused) return p;
    const was = this.plans.find((q) => q.planId === p.planId);
    return { ...p, itemCount: was ? was.itemCount : null };
  }

  async requestApproval(planId) {
    const area = 'plan:' + planId;
    const r = await this.run(area, 'pet_request_approval', { conversationId: this.currentId, planId });
    if (r) this.approvals.set(planId, r);
    // A plan retired by the refusal may have moved the draft on (a cohort with a library written
    // is left partly committed, to be retried or abandoned): the draft is read again.
    if (this.noteSuperseded(planId, area)) await this.reloadDraft();
    this.changed('draft');
    return r;
  }

  // Grants the approval with the challenge it came with; a challenge past its expiry is not sent.
  // A second click while the first is on its way waits for the first: sent again, the granted
  // challenge was answered with the commit already made, and the page said 此前已提交 of the
  // translator's own commit.
  approve(planId) {
    const running = this.approving.get(planId);
    if (running) return running;
    const once = this.approveOnce(planId).finally(() => this.approving.delete(planId));
    this.approving.set(planId, once);
    return once;
  }

  async approveOnce(planId) {
    const area = 'plan:' + planId;
    const a = this.approvals.get(planId);
    if (!a) return undefined;
    if (this.now() >= Number(a.expiresAt)) {
      this.errors[area] = '审批已过期,请重新申请审批。';
      this.approvals.delete(planId);
      this.changed('draft');
      return undefined;
    }
    this.lastWriteAt = this.now();
    const r = await this.run(area, 'pet_approve_commit', {
      conversationId: this.currentId, attemptId: a.attemptId, challenge: a.challenge, planHash: a.planHash,
    });
    if (r) {
      this.commits.set(planId, r);
      // The commit used the plan up; the summary from the preparation no longer says so.
      if (r.ok !== false) {
        this.plans = this.plans.map((p) => (p.planId === planId ? { ...p, state: 'CONSUMED' } : p));
        this.cohortWritten = true;
        this.librariesChanged();
      }
    }
    this.noteSuperseded(planId, area);
    await Promise.all([this.loadReceipts(), this.reloadDraft()]);
    return r;
  }

  // A refusal as superseded means the program has retired the plan: it reads so, and the draft
  // can be prepared anew. A commit refused because the library changed since the plan was made
  // retires the plan as well; the code stands first, or in brackets behind its sentence.
  noteSuperseded(planId, area) {
    if (!/(^|\()(PLAN_SUPERSEDED|CAS_CONFLICT)/.test(String(this.errors[area] || ''))) return false;
    this.plans = this.plans.map((p) => (p.planId === planId ? { ...p, state: 'SUPERSEDED' } : p));
    this.approvals.delete(planId);
    this.changed('draft');
    return true;
  }

  async loadReceipts() {
    const id = this.currentId;
    const r = await this.run('receipts', 'pet_receipts', { conversationId: id });
    if (Array.isArray(r) && this.currentId === id) this.receipts = r;
    this.changed('receipts');
    return r;
  }
}
