// The built-in front end: shows the program's version and release channel, and the segments of
// an SDLXLIFF document the user opens.
(function () {
  'use strict';
  var L = window.__LINVO__;
  var $ = function (id) { return document.getElementById(id); };

  function text(value) {
    return typeof value === 'string' ? value : JSON.stringify(value);
  }

  function showError(message) {
    var s = $('status');
    s.textContent = text(message);
    s.hidden = false;
  }

  function clearError() {
    $('status').hidden = true;
    $('status').textContent = '';
  }

  function cell(row, value, cls) {
    var td = document.createElement('td');
    td.textContent = value == null ? '' : String(value);
    if (cls) td.className = cls;
    row.appendChild(td);
  }

  function showSegments(segments) {
    var body = $('segments').querySelector('tbody');
    body.textContent = '';
    segments.forEach(function (seg, i) {
      var tr = document.createElement('tr');
      if (seg.locked) tr.className = 'locked';
      cell(tr, i + 1, 'n');
      cell(tr, seg.plain);
      cell(tr, seg.tgt_plain);
      cell(tr, (seg.locked ? '锁定 ' : '') + (seg.conf || ''), 's');
      body.appendChild(tr);
    });
    $('segments').hidden = segments.length === 0;
    $('empty').hidden = segments.length !== 0;
    if (segments.length === 0) $('empty').textContent = '文件中没有句段。';
  }

  function openPath(path) {
    clearError();
    $('doc').textContent = path;
    return L.invoke('open_sdlxliff', { path: path })
      .then(function (segments) { showSegments(Array.isArray(segments) ? segments : []); })
      .catch(function (err) { showError(err); });
  }

  function pickAndOpen() {
    var button = $('open');
    button.disabled = true;
    L.invoke('plugin:dialog|open', {
      title: '打开 SDLXLIFF 文件',
      filters: [{ name: 'SDLXLIFF', extensions: ['sdlxliff'] }]
    })
      .then(function (path) { if (path) return openPath(path); })
      .catch(function (err) { showError(err); })
      .then(function () { button.disabled = false; });
  }

  window.linvoOpenPath = openPath;

  document.addEventListener('DOMContentLoaded', function () {
    $('open').addEventListener('click', pickAndOpen);
    L.invoke('client_version').then(function (v) { $('version').textContent = v; }, showError);
    L.invoke('release_channel').then(function (v) { $('channel').textContent = v; }, showError);
  });
})();
