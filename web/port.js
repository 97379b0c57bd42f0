// The port: Web Serial, read by the page and fed to the core; what happens to it told to the
// core, which decides what it means.
import { core } from './core.js';
import { arg, pageText } from './texts.js';
import { ui } from './ui.js';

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

// The chosen port's name, '' when none is chosen.
export function chosenPortName() {
    const index = Number(ui.port.value);
    return ui.port.value !== '' && grantedPorts[index] ? portName(grantedPorts[index], index) : '';
}

export async function refreshPorts(select) {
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

export async function openPort(name, baud) {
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

export function writePort(bytes) {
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

export function closePort() {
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

export async function requestPort() {
    try {
        const port = await navigator.serial.requestPort();
        await refreshPorts(port);
    } catch {
        // The user closed the chooser: nothing changes.
    }
}

// The serial ports coming and going: the list follows while no port is in use, and the
// port of the exchange going is the exchange's port lost.
export function watchPorts(isIdle) {
    navigator.serial.addEventListener('connect', () => {
        if (isIdle()) refreshPorts();
    });
    navigator.serial.addEventListener('disconnect', (event) => {
        const current = link;
        if (current && event.target === current.port) lose(current, 'Unplugged');
        if (isIdle()) refreshPorts();
    });
}
