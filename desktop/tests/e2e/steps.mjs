// Steps on the workbench page that several test files take, each waiting for the page's event.
import { Keys } from './webdriver.mjs';

// Opens `path` through the work page's open button, the file dialog answered with it; waits until
// its rows are shown or the page says the open failed.
export async function openDocument(s, path, { timeout = 20000 } = {}) {
  await s.invoke('plugin:automation|answer_dialog', { path });
  await s.click('#tabs button[data-page="work"]');
  await s.click('#open');
  await s.waitFor((p) => {
    const m = window.linvoWorkbench.model;
    const msg = document.getElementById('work-msg');
    return (m && m.path === p && document.querySelectorAll('#grid .row').length > 0) || (!msg.hidden && /打开失败/.test(msg.textContent));
  }, { what: 'the document open', timeout }, path);
}

// Opens the editor on the segment `mid`.
export async function editSegment(s, mid) {
  await s.execute((m) => window.linvoWorkbench.grid.selectIndex(window.linvoWorkbench.model.index.get(m)), mid);
  await s.execute(() => document.getElementById('grid').querySelector('.grid-scroll').focus());
  await s.press(Keys.enter);
  await s.waitFor(() => !document.getElementById('editor').hidden, { what: 'the editor' });
}

// The page's confirmation questions are answered `yes` by the test; the questions are kept in
// window.__asked.
export async function answerConfirms(s, yes) {
  await s.execute((y) => {
    window.__asked = [];
    window.confirm = (q) => { window.__asked.push(q); return y; };
  }, yes);
}
