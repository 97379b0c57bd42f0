// The page: the window's job in a browser. The exchange, the catalogue, the parameter files and
// every check are the core's (korvan-core.wasm); this script is the view and the port.
'use strict';

(() => {
    const BAUD_RATES = ['115200', '57600', '38400', '19200', '9600', '4800', '2400', '1200'];
    // As the window's pane: at 500 lines a second the last 40 s.
    const MAX_LOG_LINES = 20000;
    const STORE = {
        baud: 'korvan.baudRate',
        verify: 'korvan.verifyAfterSave',
        codePage: 'korvan.codePage',
    };

    const $ = (selector) => document.querySelector(selector);
    const ui = {
        noSerial: $('#no-serial'),
        portRequest: $('#port-request'),
        port: $('#port'),
        baud: $('#baud'),
        connect: $('#connect'),
        save: $('#save'),
        exportButton: $('#export'),
        importButton: $('#import'),
        importFile: $('#import-file'),
        verify: $('#verify'),
        codePage: $('#code-page'),
        grid: $('#grid'),
        gridBody: $('#grid tbody'),
        cellProblem: $('#cell-problem'),
        log: $('#log'),
        announce: $('#announce'),
        logSave: $('#log-save'),
        escapeEditor: $('#escape-editor'),
        escapeForm: $('#escape-form'),
        escapeText: $('#escape-text'),
        escapeReading: $('#escape-reading'),
        escapeError: $('#escape-error'),
        escapeOk: $('#escape-ok'),
        escapeCancel: $('#escape-cancel'),
    };

    // ---- Language: the window's rule, the window's translations.

    // Whether the user's languages, most wanted first, put English before Chinese.
    function prefersEnglish(languages) {
        for (const tag of languages || []) {
            const language = String(tag).split(/[-_]/)[0].toLowerCase();
            if (language === 'en') return true;
            if (language === 'zh' || language === 'c' || language === 'posix') return false;
        }
        return false;
    }

    const english = prefersEnglish(navigator.languages || [navigator.language]);
    const dictionary = globalThis.KORVAN_DICTIONARY || {};

    function tr(context, text) {
        if (!english) return text;
        const texts = dictionary[context];
        return (texts && texts[text]) || text;
    }
    const pageText = (text) => tr('WebPage', text);

    // %1 ... %9 filled in; %% is a percent sign.
    function arg(template, ...args) {
        return template.replace(/%([1-9%])/g, (whole, which) =>
            which === '%' ? '%' : String(args[Number(which) - 1] ?? ''));
    }

    function applyTexts() {
        document.documentElement.lang = english ? 'en' : 'zh-CN';
        for (const element of document.querySelectorAll('[data-text]')) {
            element.textContent = tr(element.dataset.context || 'WebPage', element.dataset.text);
        }
        for (const element of document.querySelectorAll('[data-text-aria-label]')) {
            element.setAttribute('aria-label',
                tr(element.dataset.context || 'WebPage', element.dataset.textAriaLabel));
        }
        for (const element of document.querySelectorAll('[data-title]')) {
            element.title = tr(element.dataset.context || 'WebPage', element.dataset.title);
        }
    }

    // ---- The log pane.

    let droppedNotice = null;
    // Lines wait here for the next frame, so that a stream of trace lines costs one layout
    // a frame rather than one a line.
    let pendingLines = [];
    let flushRequested = false;

    function appendLogLine(text) {
        pendingLines.push(core.paneStamp() + text);
        // A hidden tab gets no frames: what waits is bounded as the pane is.
        if (pendingLines.length >= 2 * MAX_LOG_LINES) {
            pendingLines = pendingLines.slice(-MAX_LOG_LINES);
            showDroppedNotice();
        }
        if (!flushRequested) {
            flushRequested = true;
            requestAnimationFrame(flushLogLines);
        }
    }

    function showDroppedNotice() {
        if (droppedNotice) return;
        droppedNotice = document.createElement('div');
        droppedNotice.className = 'notice';
        droppedNotice.textContent = arg(
            pageText('（页面只保留最近 %1 行日志，更早的已删去；要保留日志，请按“保存日志…”）'),
            MAX_LOG_LINES);
        ui.log.insertBefore(droppedNotice, ui.log.firstChild);
    }

    function flushLogLines() {
        flushRequested = false;
        const pane = ui.log;
        const following = pane.scrollTop + pane.clientHeight >= pane.scrollHeight - 4;
        const shown = pane.childElementCount - (droppedNotice ? 1 : 0);
        let lines = pendingLines;
        pendingLines = [];
        if (lines.length > MAX_LOG_LINES) {
            lines = lines.slice(-MAX_LOG_LINES);
            showDroppedNotice();
        }
        const excess = shown + lines.length - MAX_LOG_LINES;
        if (excess > 0) {
            showDroppedNotice();
            // The oldest lines go in one block.
            const oldest = document.createRange();
            oldest.setStartAfter(droppedNotice);
            if (excess >= shown) {
                oldest.setEndAfter(pane.lastChild);
            } else {
                oldest.setEndBefore(pane.children[excess + 1]);
            }
            oldest.deleteContents();
        }
        const fragment = document.createDocumentFragment();
        for (const text of lines) {
            const line = document.createElement('div');
            line.textContent = text;
            fragment.appendChild(line);
        }
        pane.appendChild(fragment);
        if (following) pane.scrollTop = pane.scrollHeight;
    }

    // The pane as it will be: lines still waiting for a frame go in now.
    function logLinesNow() {
        if (pendingLines.length > 0) flushLogLines();
        return Array.from(ui.log.children, (line) => line.textContent);
    }

    const windowText = (text) => tr('CKorvanDlg', text);

    // A catalogue term (a label, a choice, "key（label）" or "index=choice") in the page's
    // language; null when the piece is no such term.
    function catalogueTerm(piece) {
        for (const item of catalogue) {
            if (piece === item.label) return tr('Catalogue', item.label);
            for (const option of item.options) {
                if (piece === option) return tr('Catalogue', option);
                const equals = piece.indexOf('=');
                if (equals >= 0 && piece.slice(equals + 1) === option) {
                    return piece.slice(0, equals + 1) + tr('Catalogue', option);
                }
            }
            const labelled = '（' + item.label + '）';
            if (piece.length > labelled.length && piece.endsWith(labelled)) {
                return arg(windowText('%1（%2）'), piece.slice(0, -labelled.length),
                    tr('Catalogue', item.label));
            }
        }
        return null;
    }

    // An argument the session marks as the catalogue's words, or a list of them joined by "、".
    function catalogueTerms(argument) {
        const terms = [];
        for (const piece of argument.split('、')) {
            const term = catalogueTerm(piece);
            if (term === null) return argument;
            terms.push(term);
        }
        return terms.join(windowText('、'));
    }

    // A line of the core's: its template in the page's language, the catalogue's words among
    // its arguments too; every other argument (the unit's trace lines and values, port names,
    // file contents) as it is.
    function logSessionLine(line) {
        const args = line.args.map((text, i) =>
            i < 32 && (line.terms & (1 << i)) !== 0 ? catalogueTerms(text) : text);
        const text = core.formatLine(tr('ConfigurationSession', line.template), args);
        appendLogLine(text);
        // A screen reader hears the exchange's steps, not the unit's stream of trace lines.
        if (line.template !== '%1') ui.announce.textContent = text;
    }

    // ---- The core.

    let core = null;
    let catalogue = [];

    function wrapCore(module) {
        const withText = (text, use) => {
            const size = module.lengthBytesUTF8(text) + 1;
            const pointer = module._malloc(size);
            try {
                module.stringToUTF8(text, pointer, size);
                return use(pointer);
            } finally {
                module._free(pointer);
            }
        };
        const withBytes = (bytes, use) => {
            const pointer = module._malloc(Math.max(1, bytes.length));
            try {
                module.HEAPU8.set(bytes, pointer);
                return use(pointer, bytes.length);
            } finally {
                module._free(pointer);
            }
        };
        const text = (pointer) => module.UTF8ToString(pointer);
        const json = (pointer) => JSON.parse(module.UTF8ToString(pointer));
        return {
            start: () => module._korvan_start(),
            catalogue: () => json(module._korvan_catalogue()),
            connect: (port, baud) =>
                withText(port, (p) => withText(baud, (b) => module._korvan_connect(p, b))),
            tick: () => module._korvan_tick(),
            save: () => module._korvan_save(),
            setVerify: (on) => module._korvan_set_verify(on ? 1 : 0),
            feed: (bytes) => withBytes(bytes, (p, n) => module._korvan_feed(p, n)),
            openFailed: (name) => withText(name, (p) => module._korvan_open_failed(p)),
            portLost: (name) => withText(name, (p) => module._korvan_port_lost(p)),
            state: () => text(module._korvan_state()),
            value: (item) => text(module._korvan_value(item)),
            setValue: (item, value) =>
                withText(value, (p) => module._korvan_set_value(item, p)),
            changedItems: () => json(module._korvan_changed_items()),
            exportFile: () => text(module._korvan_export()),
            importFile: (bytes) => withBytes(bytes, (p, n) => json(module._korvan_import(p, n))),
            checkLine: (value) => withText(value, (p) => json(module._korvan_check_line(p))),
            validateEscaped: (value) =>
                withText(value, (p) => module._korvan_validate_escaped(p)),
            readEscaped: (value) => withText(value, (p) => json(module._korvan_read_escaped(p))),
            formatLine: (template, args) =>
                withText(template, (t) => withText(JSON.stringify(args),
                    (a) => text(module._korvan_format_line(t, a)))),
            paneStamp: () => text(module._korvan_pane_stamp()),
            setCodePage: (name) => withText(name, (p) => module._korvan_set_code_page(p)) !== 0,
            codePage: () => text(module._korvan_code_page()),
            writeTimeoutMs: (count, baud) => module._korvan_write_timeout_ms(count, baud),
            parseDecimal: (value) => withText(value, (p) => module._korvan_parse_decimal(p)),
        };
    }

    // ---- The port: Web Serial, read by the page and fed to the core.

    let grantedPorts = [];
    // The open of the current exchange: {port, baud, writer, reader, dead}.
    let link = null;
    // The close of the last exchange, which the next open waits for.
    let closing = Promise.resolve();

    // The port's name as the session's lines take it: "1（USB 1a86:7523）", since their
    // templates already say "串口 %1" (in English "Port %1").
    function portName(port, index) {
        const info = typeof port.getInfo === 'function' ? port.getInfo() : {};
        const hex = (n) => Number(n).toString(16).padStart(4, '0');
        const number = String(index + 1);
        return info && info.usbVendorId !== undefined
            ? arg(pageText('%1（USB %2:%3）'), number, hex(info.usbVendorId), hex(info.usbProductId ?? 0))
            : number;
    }

    function portLabel(port, index) {
        return arg(pageText('串口 %1'), portName(port, index));
    }

    async function refreshPorts(select) {
        if (!('serial' in navigator)) return;
        let ports = [];
        try {
            ports = await navigator.serial.getPorts();
        } catch {
            ports = [];
        }
        const chosen = select !== undefined ? select : grantedPorts[Number(ui.port.value)];
        grantedPorts = ports;
        ui.port.replaceChildren(...ports.map((port, index) => {
            const option = document.createElement('option');
            option.value = String(index);
            option.textContent = portLabel(port, index);
            return option;
        }));
        const keep = ports.indexOf(chosen);
        if (keep >= 0) ui.port.value = String(keep);
    }

    function openErrorName(error) {
        switch (error && error.name) {
            case 'InvalidStateError':
                return 'Busy';
            case 'NotFoundError':
                return 'NoSuchDevice';
            case 'SecurityError':
            case 'NotAllowedError':
                return 'PermissionDenied';
            default:
                return 'Other';
        }
    }

    function lose(current, reason) {
        if (current.dead) return;
        core.portLost(reason);
    }

    async function readLoop(current) {
        const { port } = current;
        while (!current.dead && port.readable) {
            const reader = port.readable.getReader();
            current.reader = reader;
            try {
                for (;;) {
                    const { value, done } = await reader.read();
                    if (current.dead) return;
                    if (done) {
                        lose(current, 'Unplugged');
                        return;
                    }
                    if (value && value.length) core.feed(value);
                }
            } catch (error) {
                if (current.dead) return;
                // A line error (break, framing, parity, overrun) costs the bytes of the moment;
                // the port reads on with a new stream.
                const lineError = ['BreakError', 'FramingError', 'ParityError',
                    'BufferOverrunError'].includes(error && error.name);
                if (!lineError) {
                    lose(current, error && error.name === 'NetworkError' ? 'Unplugged' : 'Failed');
                    return;
                }
            } finally {
                try {
                    reader.releaseLock();
                } catch {
                    // Released by the close already.
                }
            }
        }
        if (!current.dead) lose(current, 'Unplugged');
    }

    async function openPort(name, baud) {
        const current = { port: grantedPorts[Number(ui.port.value)] || null, baud, writer: null,
            reader: null, dead: false };
        link = current;
        await closing;
        if (current.dead) return;
        if (!current.port) {
            core.openFailed('NoSuchDevice');
            return;
        }
        try {
            // 8N1 without flow control, as the window opens a port; a buffer that holds a
            // largest frame whole.
            await current.port.open({ baudRate: baud, dataBits: 8, stopBits: 1, parity: 'none',
                flowControl: 'none', bufferSize: 4096 });
        } catch (error) {
            if (!current.dead) core.openFailed(openErrorName(error));
            return;
        }
        if (current.dead) {
            await current.port.close().catch(() => {});
            return;
        }
        current.writer = current.port.writable.getWriter();
        readLoop(current);
    }

    function writePort(bytes) {
        const current = link;
        if (!current || current.dead || !current.writer) return false;
        // A write the driver does not finish within the bound is a stalled port, as the
        // window's channel counts it.
        const timer = setTimeout(() => lose(current, 'WriteStalled'),
            core.writeTimeoutMs(bytes.length, current.baud));
        current.writer.write(bytes).then(() => clearTimeout(timer), () => {
            clearTimeout(timer);
            lose(current, 'Failed');
        });
        return true;
    }

    function closePort() {
        const current = link;
        link = null;
        if (!current) return;
        current.dead = true;
        closing = (async () => {
            // Unsent bytes are dropped, so that the close never waits on a stalled driver.
            if (current.reader) {
                await current.reader.cancel().catch(() => {});
                // The port closes only once its streams are free.
                try {
                    current.reader.releaseLock();
                } catch {
                    // Released by the read loop already.
                }
            }
            if (current.writer) {
                await current.writer.abort().catch(() => {});
                try {
                    current.writer.releaseLock();
                } catch {
                    // Already released.
                }
            }
            if (current.writer || current.reader) await current.port.close().catch(() => {});
        })();
    }

    // ---- The grid: the core's value column shown, edited through the core's checks.

    const rows = [];

    function optionLabel(option) {
        return tr('Catalogue', option);
    }

    function showProblem(text) {
        ui.cellProblem.textContent = text;
    }

    // Why the unit could not take a text as it stands, in the window's words; '' when it can.
    function lineTextProblem(value) {
        const check = core.checkLine(value);
        if (check.problem === 'TooLong') {
            return arg(tr('CGridCell', '内容有%1字节，设备最多收%2字节！'), check.bytes, check.limit);
        }
        if (check.problem === 'NotInCodePage') {
            return arg(tr('CGridCell', '第%1个字符“%2”无法用 %3 编码发给设备！'), check.position,
                check.character, check.codePage);
        }
        return '';
    }

    function numberProblem(item, value) {
        const whole = /^[0-9]+$/.test(value) ? Number(value) : NaN;
        if (Number.isInteger(whole) && whole >= item.min && whole <= item.max) return '';
        return arg(pageText('%1应为 %2 到 %3 之间的整数。'), tr('Catalogue', item.label), item.min,
            item.max);
    }

    function escapedProblem(value) {
        const position = core.validateEscaped(value);
        if (position !== 0) return arg(tr('CCustomEditDialog', '第%1个字符处有误！'), position);
        return lineTextProblem(value);
    }

    function problemOf(row, value) {
        switch (row.item.kind) {
            case 'number':
                return numberProblem(row.item, value);
            case 'escaped':
                return escapedProblem(value);
            case 'text':
                return lineTextProblem(value);
            default:
                return '';
        }
    }

    // Takes a value into the core's column; a value the unit could not take stays out, as the
    // window's editors keep it out, and the cell shows the column's value again.
    function takeValue(row, value) {
        const problem = problemOf(row, value);
        if (problem) {
            // Said below the grid; the cell goes back to the value it had.
            showProblem(problem);
            row.editor.setCustomValidity('');
            showValue(row);
            return false;
        }
        row.editor.setCustomValidity('');
        showProblem('');
        core.setValue(row.index, value);
        updateChangeMarks();
        return true;
    }

    function showValue(row) {
        const value = core.value(row.index);
        const editor = row.editor;
        if (row.item.kind === 'choice') {
            // A value that is none of the choices (a unit's own) is shown as it is.
            const extra = editor.querySelector('option.extra');
            if (!row.item.options.includes(value)) {
                const option = extra || document.createElement('option');
                option.className = 'extra';
                option.value = value;
                option.textContent = value;
                if (!extra) editor.appendChild(option);
            } else if (extra) {
                extra.remove();
            }
        }
        editor.value = value;
    }

    function refreshGrid() {
        for (const row of rows) {
            if (document.activeElement !== row.editor || row.item.kind === 'choice') {
                showValue(row);
            }
        }
        updateChangeMarks();
    }

    function updateChangeMarks() {
        const changed = new Set(core.changedItems());
        for (const row of rows) {
            const on = changed.has(row.index);
            row.tr.classList.toggle('changed', on);
            row.mark.textContent = on ? '✎' : '';
        }
    }

    function buildGrid() {
        for (const [index, item] of catalogue.entries()) {
            const tr_ = document.createElement('tr');
            tr_.dataset.key = item.key;
            tr_.style.backgroundColor = item.colour;
            const mark = document.createElement('td');
            mark.className = 'mark';
            const label = document.createElement('td');
            label.className = 'label';
            label.textContent = tr('Catalogue', item.label);
            label.id = `label-${item.key}`;
            const cell = document.createElement('td');
            cell.className = 'value';
            const explanation = document.createElement('td');
            explanation.className = 'explanation';
            explanation.textContent = tr('Catalogue', item.explanation);
            explanation.id = `explanation-${item.key}`;

            let editor;
            if (item.kind === 'choice') {
                editor = document.createElement('select');
                for (const option of item.options) {
                    const element = document.createElement('option');
                    element.value = option;
                    element.textContent = optionLabel(option);
                    editor.appendChild(element);
                }
            } else {
                editor = document.createElement('input');
                editor.autocomplete = 'off';
                editor.spellcheck = false;
                if (item.kind === 'number') {
                    editor.type = 'number';
                    editor.min = String(item.min);
                    editor.max = String(item.max);
                    editor.step = '1';
                } else {
                    editor.type = 'text';
                }
            }
            editor.className = 'editor';
            editor.setAttribute('aria-labelledby', label.id);
            editor.setAttribute('aria-describedby', explanation.id);
            cell.appendChild(editor);
            const row = { index, item, tr: tr_, editor, mark };
            if (item.kind === 'escaped') {
                const button = document.createElement('button');
                button.type = 'button';
                button.className = 'edit-escaped';
                button.textContent = '…';
                button.title = tr('CGridCellCustom', '编辑内容');
                button.setAttribute('aria-label',
                    `${tr('CGridCellCustom', '编辑内容')}: ${tr('Catalogue', item.label)}`);
                button.addEventListener('click', () => openEscapeEditor(row));
                cell.appendChild(button);
                // As the window's cell: never edited in place; a click or Enter opens the editor.
                editor.readOnly = true;
                editor.addEventListener('click', () => openEscapeEditor(row));
                editor.addEventListener('keydown', (event) => {
                    if (event.key === 'Enter' || event.key === 'F2' || event.key === ' ') {
                        event.preventDefault();
                        openEscapeEditor(row);
                    }
                });
            }
            editor.addEventListener('change', () => takeValue(row, editor.value));
            if (item.kind !== 'choice') {
                // Told while typing, as the window's editor tells it in its tip.
                editor.addEventListener('input', () => {
                    const problem = problemOf(row, editor.value);
                    editor.setCustomValidity(problem);
                    showProblem(problem);
                });
            }
            tr_.append(mark, label, cell, explanation);
            ui.gridBody.appendChild(tr_);
            rows.push(row);
        }
        refreshGrid();
    }

    // ---- The escaped-text editor.

    let escapeRow = null;

    function showReading() {
        const value = ui.escapeText.value;
        const names = {
            backslash: '\\',
            cr: '⟨CR⟩',
            lf: '⟨LF⟩',
            serial: `⟨${tr('CCustomEditDialog', '序列号')}⟩`,
            imsi: '⟨IMSI⟩',
            ccid: '⟨CCID⟩',
        };
        const reading = core.readEscaped(value).map((piece) => {
            if (piece.kind === 'text') return piece.text;
            if (piece.kind === 'byte') {
                return `⟨0x${piece.byte.toString(16).toUpperCase().padStart(2, '0')}⟩`;
            }
            return names[piece.kind];
        }).join('');
        const position = core.validateEscaped(value);
        ui.escapeReading.textContent = position === 0
            ? reading
            : `${reading} ${arg(tr('CCustomEditDialog', '第%1个字符处有误！'), position)}`;
    }

    function openEscapeEditor(row) {
        escapeRow = row;
        ui.escapeText.value = core.value(row.index);
        ui.escapeError.textContent = '';
        showReading();
        ui.escapeEditor.showModal();
        ui.escapeText.focus();
    }

    function acceptEscapeEditor() {
        const value = ui.escapeText.value;
        const position = core.validateEscaped(value);
        const problem = position !== 0
            ? arg(tr('CCustomEditDialog', '第%1个字符处有误！'), position)
            : lineTextProblem(value);
        if (problem) {
            ui.escapeError.textContent = problem;
            ui.escapeText.focus();
            return;
        }
        ui.escapeError.textContent = '';
        if (escapeRow) {
            takeValue(escapeRow, value);
            showValue(escapeRow);
        }
        ui.escapeEditor.close();
    }

    function setUpEscapeEditor() {
        ui.escapeText.addEventListener('input', () => {
            ui.escapeError.textContent = '';
            showReading();
        });
        for (const button of document.querySelectorAll('.wildcard')) {
            // The focus stays in the text, so the user types on after a wildcard.
            button.addEventListener('mousedown', (event) => event.preventDefault());
            button.addEventListener('click', () => {
                const input = ui.escapeText;
                const start = input.selectionStart ?? input.value.length;
                const end = input.selectionEnd ?? start;
                input.setRangeText(button.dataset.insert, start, end, 'end');
                input.focus();
                showReading();
            });
        }
        ui.escapeForm.addEventListener('submit', (event) => {
            event.preventDefault();
            acceptEscapeEditor();
        });
        ui.escapeOk.addEventListener('click', (event) => {
            event.preventDefault();
            acceptEscapeEditor();
        });
        ui.escapeCancel.addEventListener('click', () => ui.escapeEditor.close());
        // However it closes (OK, Cancel, Esc), the focus goes back to the row's value.
        ui.escapeEditor.addEventListener('close', () => {
            if (escapeRow) escapeRow.editor.focus();
            escapeRow = null;
        });
    }

    // ---- Files: parameter files and the log, downloaded and picked.

    function download(name, text, type) {
        const url = URL.createObjectURL(new Blob([text], { type }));
        const anchor = document.createElement('a');
        anchor.href = url;
        anchor.download = name;
        anchor.hidden = true;
        document.body.appendChild(anchor);
        anchor.click();
        anchor.remove();
        setTimeout(() => URL.revokeObjectURL(url), 60000);
    }

    function onExport() {
        if (ui.exportButton.disabled) return;
        const serial = core.value(0).trim();
        // A serial number is the unit's; characters no file system takes are left out.
        const base = serial.replace(/[\\/:*?"<>|\u0000-\u001f]/g, '_') || 'korvan';
        const name = `${base}.json`;
        download(name, core.exportFile(), 'application/json');
        appendLogLine(arg(windowText('参数已导出到 %1'), name));
    }

    async function onImportFile() {
        const file = ui.importFile.files && ui.importFile.files[0];
        ui.importFile.value = '';
        if (!file || ui.importButton.disabled) return;
        let bytes;
        try {
            bytes = new Uint8Array(await file.arrayBuffer());
        } catch (error) {
            appendLogLine(arg(windowText('无法读取参数文件 %1：%2'), file.name,
                (error && error.message) || String(error)));
            return;
        }
        const result = core.importFile(bytes);
        if (!result.ok) {
            logSessionLine(result.line);
            return;
        }
        refreshGrid();
        appendLogLine(arg(windowText('已从 %1 导入 %2 项参数，按“保存参数”写入设备。'), file.name,
            result.count));
        if (result.serial && result.serial !== core.value(0)) {
            appendLogLine(arg(windowText('参数文件来自序列号 %1 的设备；序列号属于设备本身，没有导入。'),
                result.serial));
        }
    }

    function logFileName() {
        const now = new Date();
        const two = (n) => String(n).padStart(2, '0');
        return `korvan-${now.getFullYear()}${two(now.getMonth() + 1)}${two(now.getDate())}-` +
            `${two(now.getHours())}${two(now.getMinutes())}${two(now.getSeconds())}.log`;
    }

    function onSaveLog() {
        const lines = logLinesNow();
        const name = logFileName();
        download(name, lines.length ? `${lines.join('\n')}\n` : '', 'text/plain;charset=utf-8');
        appendLogLine(arg(windowText('日志已保存到 %1'), name));
    }

    // ---- The session's view.

    let timer = 0;
    let state = 'Idle';

    function makeHost() {
        return {
            log: logSessionLine,
            setConnectEnabled: (on) => {
                ui.connect.disabled = !on;
            },
            setSaveEnabled: (on) => {
                ui.save.disabled = !on;
                // An import lands only on a unit that has reported, so that Save can write it.
                ui.importButton.disabled = !on;
            },
            startTimer: (periodMs) => {
                clearInterval(timer);
                timer = setInterval(() => core.tick(), periodMs);
            },
            stopTimer: () => {
                clearInterval(timer);
                timer = 0;
            },
            stateChanged: (name) => {
                state = name;
                document.body.dataset.state = name;
                // The port list and the code page stay still while a port is in use.
                ui.codePage.disabled = name !== 'Idle';
                ui.port.disabled = name !== 'Idle';
                ui.portRequest.disabled = name !== 'Idle';
                ui.baud.disabled = name !== 'Idle';
                if (name === 'Idle') refreshPorts();
            },
            reportedValuesChanged: () => {
                ui.exportButton.disabled = false;
                updateChangeMarks();
            },
            exchangeEnded: (outcome) => {
                document.body.dataset.outcome = outcome;
            },
            unitReported: () => {},
            saveRefused: () => {},
            refreshGrid,
            openPort: (name, baud) => {
                openPort(name, baud);
            },
            closePort,
            write: writePort,
        };
    }

    function onConnect() {
        if (ui.connect.disabled) return;
        document.body.dataset.outcome = '';
        const index = Number(ui.port.value);
        const name = ui.port.value !== '' && grantedPorts[index] ? portName(grantedPorts[index], index) : '';
        localStorage.setItem(STORE.baud, ui.baud.value);
        core.connect(name, ui.baud.value);
    }

    function onSave() {
        if (ui.save.disabled) return;
        // A value still being typed goes into the column first, as the window's button takes
        // the focus before it saves.
        const active = document.activeElement;
        if (active && active.classList && active.classList.contains('editor')) {
            active.blur();
        }
        core.save();
    }

    async function onRequestPort() {
        try {
            const port = await navigator.serial.requestPort();
            await refreshPorts(port);
        } catch {
            // The user closed the chooser: nothing changes.
        }
    }

    function setUpControls() {
        for (const rate of BAUD_RATES) {
            const option = document.createElement('option');
            option.value = rate;
            option.textContent = rate;
            ui.baud.appendChild(option);
        }
        const baud = localStorage.getItem(STORE.baud);
        ui.baud.value = BAUD_RATES.includes(baud) ? baud : BAUD_RATES[0];

        ui.verify.checked = localStorage.getItem(STORE.verify) !== '0';
        core.setVerify(ui.verify.checked);
        ui.verify.addEventListener('change', () => {
            core.setVerify(ui.verify.checked);
            localStorage.setItem(STORE.verify, ui.verify.checked ? '1' : '0');
        });

        // The unit speaks the code page of the PC that set it up; most units are configured
        // from Chinese Windows PCs (GBK), so that is the first choice until the user picks.
        const remembered = localStorage.getItem(STORE.codePage);
        const codePage = remembered === 'UTF-8' || remembered === 'GBK' ? remembered : 'GBK';
        if (core.setCodePage(codePage)) ui.codePage.value = codePage;
        ui.codePage.addEventListener('change', () => {
            if (core.setCodePage(ui.codePage.value)) {
                localStorage.setItem(STORE.codePage, ui.codePage.value);
            } else {
                ui.codePage.value = core.codePage();
            }
        });

        ui.connect.addEventListener('click', onConnect);
        ui.save.addEventListener('click', onSave);
        ui.exportButton.addEventListener('click', onExport);
        ui.importButton.addEventListener('click', () => {
            if (!ui.importButton.disabled) ui.importFile.click();
        });
        ui.importFile.addEventListener('change', onImportFile);
        ui.logSave.addEventListener('click', onSaveLog);
        ui.portRequest.addEventListener('click', onRequestPort);

        document.addEventListener('keydown', (event) => {
            if (ui.escapeEditor.open) return;
            const plain = !event.ctrlKey && !event.altKey && !event.metaKey && !event.shiftKey;
            if (plain && event.key === 'F5') {
                event.preventDefault();
                ui.connect.focus();
                onConnect();
            } else if (plain && event.key === 'F6') {
                event.preventDefault();
                ui.save.focus();
                onSave();
            } else if (event.ctrlKey && !event.altKey && !event.shiftKey &&
                       (event.key === 's' || event.key === 'S')) {
                event.preventDefault();
                onExport();
            } else if (event.ctrlKey && !event.altKey && !event.shiftKey &&
                       (event.key === 'o' || event.key === 'O')) {
                event.preventDefault();
                if (!ui.importButton.disabled) ui.importFile.click();
            }
        });

        // Leaving while a save or its verify runs, or with edits not yet saved, is asked first.
        window.addEventListener('beforeunload', (event) => {
            if (state === 'Saving' || state === 'Verifying' || core.changedItems().length > 0) {
                event.preventDefault();
                event.returnValue = '';
            }
        });

        if ('serial' in navigator) {
            navigator.serial.addEventListener('connect', () => {
                if (state === 'Idle') refreshPorts();
            });
            navigator.serial.addEventListener('disconnect', (event) => {
                const current = link;
                if (current && event.target === current.port) lose(current, 'Unplugged');
                if (state === 'Idle') refreshPorts();
            });
        }
    }

    function registerServiceWorker() {
        if (!('serviceWorker' in navigator)) return;
        navigator.serviceWorker.register('sw.js', { scope: './' }).catch(() => {
            // Without it the page works as long as it is online.
        });
    }

    async function main() {
        applyTexts();
        registerServiceWorker();
        const hasSerial = 'serial' in navigator;
        if (!hasSerial) {
            ui.noSerial.textContent = pageText(
                '这个浏览器不能打开串口。请在电脑上用 Chrome、Edge、Opera 等基于 Chromium 的浏览器（89 版以上）打开本页。');
            ui.noSerial.hidden = false;
        }
        let module;
        try {
            module = await globalThis.createKorvanCore({ korvanHost: makeHost() });
        } catch (error) {
            ui.noSerial.textContent = arg(pageText('无法载入程序核心：%1'),
                (error && error.message) || String(error));
            ui.noSerial.hidden = false;
            return;
        }
        core = wrapCore(module);
        core.start();
        catalogue = core.catalogue();
        setUpControls();
        setUpEscapeEditor();
        buildGrid();
        document.body.dataset.state = core.state();
        document.body.dataset.outcome = '';
        if (hasSerial) {
            await refreshPorts();
        } else {
            for (const control of [ui.portRequest, ui.port, ui.connect]) control.disabled = true;
        }
        document.body.dataset.ready = '1';
    }

    main();
})();
