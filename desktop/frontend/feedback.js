// The feedback form of the account screen: a category, the text, optionally the run log
// (redacted) and screenshots the translator picks; sent with submit_feedback, which reads the
// pictures through the program's path guards.
import { invoke, errorText, showMessage, clearMessage } from './bridge.js';
import { el, clear } from './dom.js';
import { accountErrorText, feedbackFailureText, isSignedOut, FEEDBACK_CATEGORIES, FEEDBACK_LOGS_NOTE, FEEDBACK_BODY_MAX, feedbackProblem, feedbackSentText } from './account_text.js';

const MAX_SHOTS = 5;

// The form as the translator left it: the account screen is drawn anew on a sign-in again (an
// ended session offers it after a failed send), and a written feedback must not go with it.
let draft = { category: '', body: '', logs: false, shots: [] };

// `signIn` draws the account screen again (an expired session offers the login there).
export function feedbackCard(signIn) {
  const msg = el('p', { id: 'feedback-msg', class: 'msg', hidden: true });
  const category = el('select', { id: 'feedback-category' }, el('option', { value: '', text: '(请选择)' }),
    FEEDBACK_CATEGORIES.map(([v, n]) => el('option', { value: v, text: n })));
  const body = el('textarea', { id: 'feedback-body', rows: '5', maxlength: String(FEEDBACK_BODY_MAX), placeholder: '遇到了什么问题,或有什么建议?问题请写明操作步骤。' });
  const logs = el('input', { id: 'feedback-logs', type: 'checkbox' });
  const shots = [...draft.shots];
  const keep = () => { draft = { category: category.value, body: body.value, logs: logs.checked, shots: [...shots] }; };
  category.value = draft.category;
  body.value = draft.body;
  logs.checked = draft.logs;
  for (const x of [category, logs]) x.addEventListener('change', keep);
  body.addEventListener('input', keep);
  const shotList = el('ul', { id: 'feedback-shots', class: 'plain-list' });
  const drawShots = () => {
    clear(shotList);
    shots.forEach((p, i) => shotList.appendChild(el('li', {}, el('span', { class: 'path', text: p }), ' ',
      el('button', { type: 'button', text: '移除', onclick: () => { shots.splice(i, 1); drawShots(); } }))));
    add.disabled = shots.length >= MAX_SHOTS;
    keep();
  };
  const add = el('button', { id: 'feedback-add-shot', type: 'button', text: '添加截图…', onclick: async () => {
    let path;
    try {
      path = await invoke('plugin:dialog|open', { title: '选择截图', filters: [{ name: '图片', extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp'] }] });
    } catch (err) {
      showMessage(msg, '无法打开文件选择:' + errorText(err), 'error');
      return;
    }
    if (typeof path !== 'string' || !path || shots.includes(path)) return;
    shots.push(path);
    drawShots();
  } });
  const send = el('button', { id: 'feedback-send', type: 'button', text: '提交反馈' });
  send.addEventListener('click', async () => {
    clearMessage(msg);
    const problem = feedbackProblem({ category: category.value, body: body.value });
    if (problem) { showMessage(msg, problem, 'error'); return; }
    send.disabled = true;
    send.textContent = '提交中…';
    try {
      const r = await invoke('submit_feedback', { category: category.value, body: body.value.trim(), includeLogs: logs.checked, screenshots: [...shots] });
      body.value = '';
      shots.length = 0;
      drawShots();
      showMessage(msg, feedbackSentText(r), 'ok');
    } catch (err) {
      const text = errorText(err);
      const said = feedbackFailureText(text, shots);
      showMessage(msg, '反馈未提交:' + said, 'error',
        { actions: isSignedOut(text) ? [{ label: '重新登录', run: signIn }] : [], detail: said === accountErrorText(text) ? '' : text });
    } finally {
      send.disabled = false;
      send.textContent = '提交反馈';
    }
  });
  const c = el('div', { id: 'feedback', class: 'card' }, el('h2', { text: '意见反馈' }), msg,
    el('div', { class: 'form' },
      el('label', { text: '类型' }), category,
      el('label', { text: '内容' }), body,
      el('label', { text: '截图' }), el('div', {}, shotList, add, el('span', { class: 'hint', text: ` 最多 ${MAX_SHOTS} 张,图片文件会随反馈上传。` })),
      el('label', { text: '运行日志' }), el('div', {}, el('label', { class: 'check' }, logs, ' 附上运行日志(脱敏)'),
        el('p', { id: 'feedback-logs-note', class: 'hint', text: FEEDBACK_LOGS_NOTE }))),
    send);
  drawShots();
  return c;
}
