// Files: parameter files and the log, downloaded and picked.
import { core } from './core.js';
import { refreshGrid } from './grid.js';
import { appendLogLine, logLinesNow, logSessionLine } from './log-pane.js';
import { arg, windowText } from './texts.js';
import { ui } from './ui.js';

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

export function onExport() {
    if (ui.exportButton.disabled) return;
    const serial = core.value(0).trim();
    // A serial number is the unit's; characters no file system takes are left out.
    const base = serial.replace(/[\\/:*?"<>|\u0000-\u001f]/g, '_') || 'korvan';
    const name = `${base}.json`;
    download(name, core.exportFile(), 'application/json');
    appendLogLine(arg(windowText('参数已导出到 %1'), name));
}

export async function onImportFile() {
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
    // The file's serial number, as the core shows a file's text.
    if (result.serialLine) logSessionLine(result.serialLine);
}

function logFileName() {
    const now = new Date();
    const two = (n) => String(n).padStart(2, '0');
    return `korvan-${now.getFullYear()}${two(now.getMonth() + 1)}${two(now.getDate())}-` +
        `${two(now.getHours())}${two(now.getMinutes())}${two(now.getSeconds())}.log`;
}

export function onSaveLog() {
    const lines = logLinesNow();
    const name = logFileName();
    download(name, lines.length ? `${lines.join('\n')}\n` : '', 'text/plain;charset=utf-8');
    appendLogLine(arg(windowText('日志已保存到 %1'), name));
}
