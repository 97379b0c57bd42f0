// The page: the window's job in a browser. The exchange, the catalogue, the parameter files and
// every check are the core's (korvan-core.wasm); the page's modules are the view and the port.
// This one starts the page: the session's view, the controls and the keys.
import { core, loadCore, startCore } from './core.js';
import { onExport, onImportFile, onSaveLog } from './files.js';
import { buildGrid, refreshGrid, setUpEscapeEditor, updateChangeMarks } from './grid.js';
import { appendLogLine, logCoreLine, logSessionLine, setUpLogPane } from './log-pane.js';
import {
    chosenPortName, closePort, openPort, refreshPorts, requestPort, watchPorts, writePort,
} from './port.js';
import { applyTexts, arg, pageText, sessionTemplates } from './texts.js';
import { ui } from './ui.js';

const BAUD_RATES = ['115200', '57600', '38400', '19200', '9600', '4800', '2400', '1200'];
const STORE = {
    baud: 'korvan.baudRate',
    verify: 'korvan.verifyAfterSave',
    codePage: 'korvan.codePage',
};

let timer = 0;
let state = 'Idle';

function makeHost() {
    return {
        line: logCoreLine,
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
    localStorage.setItem(STORE.baud, ui.baud.value);
    core.connect(chosenPortName(), ui.baud.value);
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
    ui.portRequest.addEventListener('click', requestPort);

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

    if ('serial' in navigator) watchPorts(() => state === 'Idle');
}

// A new version that the worker fetched and checked while this page was open takes over the
// worker, but this page keeps the version it opened with (the worker holds it there); the log
// says that the next load brings the new one. A first visit's worker taking over is no news.
let newVersionReady = false;
let pageReady = false;

function tellNewVersion() {
    if (!newVersionReady || !pageReady) return;
    appendLogLine(pageText('本页的新版本已下载并校验，重新载入本页后使用。'));
    newVersionReady = false;
}

function registerServiceWorker() {
    if (!('serviceWorker' in navigator)) return;
    const openedWith = navigator.serviceWorker.controller;
    navigator.serviceWorker.addEventListener('controllerchange', () => {
        if (openedWith === null || navigator.serviceWorker.controller === openedWith) return;
        newVersionReady = true;
        tellNewVersion();
    });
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
    try {
        await loadCore(makeHost());
    } catch (error) {
        ui.noSerial.textContent = arg(pageText('无法载入程序核心：%1'),
            (error && error.message) || String(error));
        ui.noSerial.hidden = false;
        return;
    }
    setUpLogPane();
    startCore(sessionTemplates());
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
    pageReady = true;
    tellNewVersion();
}

main();
