// The web log in the browser: follows the log by asking the server for what came after the
// lines it has, turns the log's colour sequences into styled text (text nodes only, so a line
// holding markup stays text), filters like the window's Logs tab and reconnects when the program
// goes away and comes back.
'use strict';

(() => {
  const logBox = document.getElementById('log');
  const filterBox = document.getElementById('filter');
  const countBox = document.getElementById('count');
  const autoBox = document.getElementById('autoscroll');
  const statusBox = document.getElementById('status');
  const maxRows = Number(document.body.dataset.maxLines) || 4999;

  const kPollMs = 1000;
  const kHiddenPollMs = 5000;  // a tab in the background asks less often
  const kMaxRetryMs = 5000;

  // Control sequences: ESC [ parameters intermediates final. Only SGR (final "m") styles text;
  // every other one, and any other control byte but tab, is dropped.
  const kCsi = /\x1b\[([0-?]*)[ -/]*([@-~])/g;
  const kControls = /[\x00-\x08\x0b-\x1f\x7f]/g;
  // The Logs tab colours a row by the first of these it finds in the raw line, in this order.
  const kLevels = [['ERROR', 'lv-error'], ['WARN', 'lv-warn'], ['INFO', 'lv-info'],
                   ['FATAL', 'lv-fatal']];

  let cursor = '';      // where the next read starts, as the server named it
  let needle = '';      // the filter, ASCII letters lowered
  let matches = 0;
  let updates = 0;      // replies that brought lines

  // ASCII letters only, as the Logs tab compares them.
  const lowerAscii = (s) => s.replace(/[A-Z]+/g, (m) => m.toLowerCase());

  function rowClass(raw) {
    for (const [word, cls] of kLevels) {
      if (raw.includes(word)) return 'row ' + cls;
    }
    return 'row';
  }

  // Applies the SGR parameters `params` to `style` ({fg, bg, bold}).
  function applySgr(style, params) {
    const codes = params === '' ? [0] : params.split(/[;:]/).map((p) => (p === '' ? 0 : Number(p)));
    for (let i = 0; i < codes.length; i++) {
      const n = codes[i];
      if (n === 0) {
        style.fg = style.bg = null;
        style.bold = false;
      } else if (n === 1) {
        style.bold = true;
      } else if (n === 22) {
        style.bold = false;
      } else if (n >= 30 && n <= 37) {
        style.fg = n - 30;
      } else if (n >= 90 && n <= 97) {
        style.fg = n - 90 + 8;
      } else if (n === 39) {
        style.fg = null;
      } else if (n >= 40 && n <= 47) {
        style.bg = n - 40;
      } else if (n >= 100 && n <= 107) {
        style.bg = n - 100 + 8;
      } else if (n === 49) {
        style.bg = null;
      } else if (n === 38 || n === 48) {
        // 256-colour and true-colour forms are outside the palette: skip their arguments.
        i += codes[i + 1] === 5 ? 2 : codes[i + 1] === 2 ? 4 : 1;
      }
    }
  }

  // One log line as a row; row.key holds its text without sequences, lowered, for the filter.
  function makeRow(raw) {
    const row = document.createElement('div');
    row.className = rowClass(raw);
    const style = { fg: null, bg: null, bold: false };
    let shown = '';
    const emit = (piece) => {
      const text = piece.replace(kControls, '');
      if (text === '') return;
      shown += text;
      if (style.fg === null && style.bg === null && !style.bold) {
        row.append(text);
        return;
      }
      const span = document.createElement('span');
      const classes = [];
      if (style.fg !== null) classes.push('f' + style.fg);
      if (style.bg !== null) classes.push('g' + style.bg);
      if (style.bold) classes.push('b');
      span.className = classes.join(' ');
      span.textContent = text;
      row.append(span);
    };
    let last = 0;
    for (const m of raw.matchAll(kCsi)) {
      emit(raw.slice(last, m.index));
      last = m.index + m[0].length;
      if (m[2] === 'm') applySgr(style, m[1]);
    }
    emit(raw.slice(last));
    if (shown === '') row.append('\n');  // an empty line keeps its height and copies as a line
    row.key = lowerAscii(shown);
    return row;
  }

  const isMatch = (row) => row.key !== undefined && row.key.includes(needle);

  function showCount() {
    countBox.textContent =
        needle === '' ? '' : matches + (matches === 1 ? ' matching line' : ' matching lines');
  }

  const atBottom = () => logBox.scrollTop + logBox.clientHeight >= logBox.scrollHeight - 4;

  function addRows(rows) {
    if (rows.length === 0) return;
    const follow = autoBox.checked && atBottom();
    const batch = document.createDocumentFragment();
    for (const row of rows) {
      if (needle !== '') {
        if (isMatch(row)) {
          matches++;
        } else {
          row.classList.add('hidden');
        }
      }
      batch.append(row);
    }
    logBox.append(batch);
    // The page keeps as many lines as the log does.
    while (logBox.childElementCount > maxRows) {
      const gone = logBox.firstElementChild;
      if (needle !== '' && isMatch(gone)) matches--;
      gone.remove();
    }
    showCount();
    if (follow) logBox.scrollTop = logBox.scrollHeight;
  }

  function markRow(text) {
    const row = document.createElement('div');
    row.className = 'mark';
    row.textContent = text;
    return row;
  }

  function applyFilter() {
    needle = lowerAscii(filterBox.value);
    matches = 0;
    for (const row of logBox.children) {
      const hide = needle !== '' && !isMatch(row);
      if (needle !== '' && !hide) matches++;
      row.classList.toggle('hidden', hide);
    }
    showCount();
  }

  function setStatus(text, cls) {
    statusBox.textContent = text;
    statusBox.className = 'status ' + cls;
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function follow() {
    let failures = 0;
    for (;;) {
      let wait = document.hidden ? kHiddenPollMs : kPollMs;
      try {
        const reply = await fetch('/.keldo/live?at=' + encodeURIComponent(cursor),
                                  { cache: 'no-store', headers: { Accept: 'text/plain' } });
        if (!reply.ok) throw new Error('HTTP ' + reply.status);
        const text = await reply.text();
        const start = reply.headers.get('X-Log-Start');
        cursor = reply.headers.get('X-Log-Next') || '';
        const rows = [];
        if (start === 'restart') {
          rows.push(markRow('The program restarted; its new log follows.'));
        } else if (start === 'gap') {
          rows.push(markRow('Lines left the log before this page could show them.'));
        }
        const lines = text.split('\n');
        lines.pop();  // every line ends with "\n"
        for (const line of lines) rows.push(makeRow(line));
        if (lines.length > 0) logBox.dataset.updates = String(++updates);
        addRows(rows);
        if (reply.headers.get('X-Log-More') === '1') wait = 0;
        failures = 0;
        setStatus('Live', 'live');
      } catch (e) {
        failures++;
        wait = Math.min(kPollMs * 2 ** (failures - 1), kMaxRetryMs);
        setStatus('Connection lost, reconnecting\u2026', 'lost');
      }
      await sleep(wait);
    }
  }

  filterBox.addEventListener('input', applyFilter);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && filterBox.value !== '') {
      filterBox.value = '';
      applyFilter();
    }
  });
  autoBox.addEventListener('change', () => {
    if (autoBox.checked) logBox.scrollTop = logBox.scrollHeight;
  });
  follow();
})();
