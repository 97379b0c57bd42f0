// The tests' navigator.serial: the Web Serial interface, its bytes carried over a WebSocket to
// serial_bridge.mjs. installSerialStandIn runs inside the page (page.evaluateOnNewDocument), so
// it must not use anything from this module's scope.
export function installSerialStandIn(config) {
    const { bridgeUrl, ports: portInfos = [{}], granted = false } = config;

    class SerialStandIn extends EventTarget {
        constructor() {
            super();
            this.onconnect = null;
            this.ondisconnect = null;
        }
        async requestPort(options = {}) {
            if (!navigator.userActivation?.isActive) {
                throw new DOMException(
                    "Failed to execute 'requestPort' on 'Serial': Must be handling a user gesture to show a permission request.",
                    'SecurityError',
                );
            }
            const filters = options.filters ?? [];
            const chosen = ports.find(
                (p) =>
                    p.plugged &&
                    (filters.length === 0 ||
                        filters.some(
                            (f) =>
                                (f.usbVendorId === undefined || f.usbVendorId === p.info.usbVendorId) &&
                                (f.usbProductId === undefined || f.usbProductId === p.info.usbProductId),
                        )),
            );
            if (!chosen) throw new DOMException('No port selected by the user.', 'NotFoundError');
            chosen.granted = true;
            return chosen.port;
        }
        async getPorts() {
            return ports.filter((p) => p.granted && p.plugged).map((p) => p.port);
        }
        dispatchFromPort(port, type) {
            const event = new Event(type);
            Object.defineProperty(event, 'target', { value: port });
            this.dispatchEvent(event);
            this[`on${type}`]?.call(this, event);
        }
    }

    class SerialPortStandIn extends EventTarget {
        #entry;
        #state = 'closed';
        #ws = null;
        #readable = null;
        #readController = null;
        #writable = null;
        #writeController = null;
        #pending = [];
        #fatal = false;
        constructor(entry) {
            super();
            this.#entry = entry;
            this.onconnect = null;
            this.ondisconnect = null;
        }
        get connected() {
            return this.#entry.plugged;
        }
        getInfo() {
            return { ...this.#entry.info };
        }
        get readable() {
            if (this.#readable || this.#state !== 'opened' || this.#fatal) return this.#readable;
            this.#readable = new ReadableStream({
                start: (controller) => {
                    this.#readController = controller;
                    for (const chunk of this.#pending.splice(0)) controller.enqueue(chunk);
                },
                cancel: () => {
                    this.#readable = null;
                    this.#readController = null;
                },
            });
            return this.#readable;
        }
        get writable() {
            if (this.#writable || this.#state !== 'opened' || this.#fatal) return this.#writable;
            this.#writable = new WritableStream({
                start: (controller) => {
                    this.#writeController = controller;
                },
                write: (chunk) => {
                    if (!ArrayBuffer.isView(chunk) && !(chunk instanceof ArrayBuffer)) {
                        throw new TypeError('Can only write ArrayBuffer or ArrayBufferView chunks.');
                    }
                    const bytes = ArrayBuffer.isView(chunk)
                        ? new Uint8Array(chunk.buffer, chunk.byteOffset, chunk.byteLength).slice()
                        : new Uint8Array(chunk).slice();
                    if (this.#ws?.readyState !== WebSocket.OPEN) {
                        throw new DOMException('The device has been lost.', 'NetworkError');
                    }
                    this.#ws.send(bytes);
                },
                close: () => {
                    this.#writable = null;
                    this.#writeController = null;
                },
                abort: () => {
                    this.#writable = null;
                    this.#writeController = null;
                },
            });
            return this.#writable;
        }
        async open(options) {
            const baudRate = options?.baudRate;
            if (typeof baudRate !== 'number' || !(baudRate > 0)) {
                throw new TypeError(
                    "Failed to execute 'open' on 'SerialPort': Failed to read the 'baudRate' property from 'SerialOptions': Required member is undefined.",
                );
            }
            if (this.#state !== 'closed') {
                throw new DOMException('The port is already open.', 'InvalidStateError');
            }
            if (!this.#entry.plugged || this.#entry.forgotten) {
                throw new DOMException('Failed to open serial port.', 'NetworkError');
            }
            this.#state = 'opening';
            const url = `${bridgeUrl}?baud=${baudRate}&port=${this.#entry.index}`;
            let ws;
            try {
                ws = await new Promise((resolve, reject) => {
                    const socket = new WebSocket(url);
                    socket.binaryType = 'arraybuffer';
                    socket.onmessage = (event) => {
                        if (event.data === 'open') resolve(socket);
                    };
                    socket.onclose = () => reject(new DOMException('Failed to open serial port.', 'NetworkError'));
                });
            } catch (error) {
                this.#state = 'closed';
                throw error;
            }
            this.#ws = ws;
            this.#state = 'opened';
            this.#fatal = false;
            this.#pending = [];
            this.#entry.openCount += 1;
            this.#entry.lastBaud = baudRate;
            ws.onmessage = (event) => {
                if (typeof event.data === 'string') return;
                const chunk = new Uint8Array(event.data);
                if (this.#readController) this.#readController.enqueue(chunk);
                else this.#pending.push(chunk);
            };
            ws.onclose = (event) => {
                if (this.#ws !== ws) return;
                this.#lose();
            };
        }
        #lose() {
            const error = new DOMException('The device has been lost.', 'NetworkError');
            this.#fatal = true;
            this.#ws = null;
            this.#readController?.error(error);
            this.#readController = null;
            this.#readable = null;
            this.#writeController?.error(error);
            this.#writeController = null;
            this.#writable = null;
            this.#unplug();
        }
        #unplug() {
            this.#entry.plugged = false;
            const event = new Event('disconnect', { bubbles: true });
            this.dispatchEvent(event);
            this.ondisconnect?.call(this, event);
            serial.dispatchFromPort(this, 'disconnect');
        }
        replug() {
            this.#entry.plugged = true;
            const event = new Event('connect', { bubbles: true });
            this.dispatchEvent(event);
            this.onconnect?.call(this, event);
            serial.dispatchFromPort(this, 'connect');
        }
        async close() {
            if (this.#state === 'closed' && !this.#fatal) {
                throw new DOMException('The port is already closed.', 'InvalidStateError');
            }
            if (this.#readable?.locked || this.#writable?.locked) {
                throw new TypeError("Failed to execute 'close' on 'SerialPort': Cannot cancel a locked stream");
            }
            await this.#readable?.cancel();
            await this.#writable?.abort();
            this.#readable = null;
            this.#writable = null;
            this.#readController = null;
            this.#writeController = null;
            const ws = this.#ws;
            this.#ws = null;
            this.#state = 'closed';
            this.#fatal = false;
            this.#entry.closeCount += 1;
            if (ws) {
                ws.onclose = null;
                ws.close(1000);
            }
        }
        async forget() {
            if (this.#state !== 'closed') await this.close().catch(() => {});
            this.#entry.granted = false;
            this.#entry.forgotten = true;
        }
    }

    const ports = portInfos.map((info, index) => {
        const entry = {
            index,
            info,
            granted,
            plugged: true,
            forgotten: false,
            openCount: 0,
            closeCount: 0,
            lastBaud: 0,
        };
        entry.port = new SerialPortStandIn(entry);
        return entry;
    });
    const serial = new SerialStandIn();
    Object.defineProperty(Navigator.prototype, 'serial', {
        configurable: true,
        enumerable: true,
        get: () => serial,
    });
    // For the tests only: what the ports saw, and plugging a lost port back in.
    Object.defineProperty(window, '__serialStandIn', {
        value: {
            ports: () =>
                ports.map(({ index, granted, plugged, openCount, closeCount, lastBaud }) => ({
                    index,
                    granted,
                    plugged,
                    openCount,
                    closeCount,
                    lastBaud,
                })),
            replug: (index) => ports[index].port.replug(),
        },
    });
}

// A browser without Web Serial, whatever Chromium was started with.
export function removeSerial() {
    delete Navigator.prototype.serial;
    delete navigator.serial;
}
