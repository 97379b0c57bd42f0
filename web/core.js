// The core (korvan-core.wasm) as the page calls it: texts and bytes in and out of its memory.
// Loaded once by the start-up; every other module reads `core` and `catalogue` from here.

export let core = null;
export let catalogue = [];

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
        checkValue: (item, value) =>
            withText(value, (p) => json(module._korvan_check_value(item, p))),
        cellShown: (value) => withText(value, (p) => text(module._korvan_cell_shown(p))),
        validateEscaped: (value) =>
            withText(value, (p) => module._korvan_validate_escaped(p)),
        readEscaped: (value) => withText(value, (p) => json(module._korvan_read_escaped(p))),
        formatLine: (template, args) =>
            withText(template, (t) => withText(JSON.stringify(args),
                (a) => text(module._korvan_format_line(t, a)))),
        paneStamp: () => text(module._korvan_pane_stamp()),
        setTemplate: (template, translation) => withText(template,
            (t) => withText(translation, (r) => module._korvan_set_template(t, r))),
        setCodePage: (name) => withText(name, (p) => module._korvan_set_code_page(p)) !== 0,
        codePage: () => text(module._korvan_code_page()),
        writeTimeoutMs: (count, baud) => module._korvan_write_timeout_ms(count, baud),
        parseDecimal: (value) => withText(value, (p) => module._korvan_parse_decimal(p)),
    };
}

// Loads the module (korvan-core.js, a classic script run before the page's modules) with
// `host` as the session's view.
export async function loadCore(host) {
    core = wrapCore(await globalThis.createKorvanCore({ korvanHost: host }));
}

// templates: [[a session template, its text in the page's language], ...], handed to the
// core before it starts so that the lines it formats for the page are in that language.
export function startCore(templates) {
    for (const [template, translation] of templates) core.setTemplate(template, translation);
    core.start();
    catalogue = core.catalogue();
}
