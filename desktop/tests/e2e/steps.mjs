// Steps on the workbench page that several test files take, each waiting for the page's event.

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
