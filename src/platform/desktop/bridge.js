// Injected at document start into every page of the program: the one global object
// through which pages reach native code. Replies come back as {ok, value | error};
// a failure rejects with the plain error text.
(() => {
  "use strict";
  if (window.__TALLOWMERE__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tallowmere;
  const identity = /*IDENTITY*/ { name: "", version: "" };
  let nextCall = 1;
  let nextListener = 1;
  const listeners = new Map();

  // A call travels as its JSON text: the native side copies one string per message and
  // reads it off its main thread. A text longer than one message may be (the copy takes
  // the main thread about 10 ns a character) goes in parts, "\x01{call}:{index}\n" and
  // text, the last part marked "\x02", each sent once the one before is taken.
  const kMessageLength = 1 << 18;  // page_call::kMaxMessageLength
  const kPartText = kMessageLength - 64;
  let nextLongCall = 1;
  const post = (text) =>
    channel.postMessage(text).then(
      (reply) => {
        if (reply && reply.ok === true) return reply.value === undefined ? null : reply.value;
        throw reply && typeof reply.error === "string" ? reply.error : "the application sent no answer";
      },
      (error) => {
        throw typeof error === "string" ? error : String((error && error.message) || error);
      });
  // `left` is called once the last part has gone, or the call has failed before it.
  const postInParts = async (text, left) => {
    const call = nextLongCall++;
    try {
      for (let at = 0, index = 0; ; index++) {
        let end = Math.min(at + kPartText, text.length);
        // Never between the two halves of a character outside the basic plane.
        const code = text.charCodeAt(end - 1);
        if (end < text.length && code >= 0xd800 && code <= 0xdbff) end -= 1;
        const last = end === text.length;
        const part = (last ? "\x02" : "\x01") + call + ":" + index + "\n" + text.slice(at, end);
        if (last) return post(part);
        await post(part);
        at = end;
      }
    } finally {
      left();
    }
  };
  // Calls start natively in the order the page made them: while a long call is going
  // out part by part, the calls made after it wait until its last part has gone, then
  // go in their own order. `tail` settles once every call queued so far has gone;
  // null while none waits.
  let tail = null;
  const send = (message) => {
    if (!channel) return Promise.reject("the application bridge is not available");
    let text;
    try {
      text = JSON.stringify(message);
    } catch (error) {
      return Promise.reject(String((error && error.message) || error));
    }
    const long = text.length > kMessageLength;
    if (tail === null && !long) return post(text);
    let left;
    const gone = new Promise((resolve) => {
      left = resolve;
    });
    const before = tail || Promise.resolve();
    tail = gone;
    gone.then(() => {
      if (tail === gone) tail = null;
    });
    return before.then(() => {
      if (long) return postInParts(text, left);
      try {
        return post(text);
      } finally {
        left();
      }
    });
  };
  const invoke = (cmd, args) => send({ id: nextCall++, cmd: String(cmd), args: args === undefined ? null : args });
  const operation = (op, args) => send({ id: nextCall++, op, args: args === undefined ? null : args });

  const subscribe = async (event, handler) => {
    await operation("event:listen", { event });
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => {
      const set = listeners.get(event);
      if (!set || !set.delete(id)) return;
      if (set.size === 0) listeners.delete(event);
      operation("event:unlisten", { event }).catch(() => {});
    };
  };

  const dispatch = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of [...set.values()]) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };

  const bridge = {
    invoke,
    listen: (event, handler) => subscribe(String(event), handler),
    dispatch,
    window: {
      hide: () => operation("window:hide").then(() => {}),
      show: () => operation("window:show").then(() => {}),
      setSize: (width, height) => operation("window:set-size", { width, height }).then(() => {}),
      setPosition: (x, y) => operation("window:set-position", { x, y }).then(() => {}),
      setAlwaysOnTop: (onTop) => operation("window:set-always-on-top", { onTop: !!onTop }).then(() => {}),
      startDragging: () => operation("window:start-dragging").then(() => {}),
      isVisible: () => operation("window:is-visible"),
      isFocused: () => operation("window:is-focused"),
      close: () => operation("window:close").then(() => {}),
      onFocusChanged: (handler) => subscribe("tallowmere://focus-changed", (e) => handler(e.payload === true)),
      onDragDrop: (handler) => subscribe("tallowmere://drag-drop", (e) => handler(e.payload)),
    },
    dialog: {
      open: (options) => operation("dialog:open", options || {}),
      save: (options) => operation("dialog:save", options || {}),
      message: (text, options) => operation("dialog:message", Object.assign({}, options || {}, { text: String(text) })),
    },
    convertFileSrc: (path) => "asset://localhost/" + encodeURIComponent(String(path)),
    app: Object.freeze({ name: identity.name, version: identity.version }),
    process: {
      exit: (code) => operation("process:exit", { code: code === undefined ? 0 : code }).then(() => {}),
      relaunch: () => operation("process:restart").then(() => {}),
    },
    updater: {
      // null, or the update on offer; its progress arrives as events of this page.
      check: () =>
        operation("updater:check").then((update) =>
          update
            ? Object.assign({}, update, {
                downloadAndInstall: async (onEvent) => {
                  const stop = onEvent ? await subscribe("tallowmere://updater-progress", (e) => onEvent(e.payload)) : null;
                  try {
                    await operation("updater:download-and-install");
                  } finally {
                    if (stop) stop();
                  }
                },
              })
            : null),
    },
    // The native clipboard: a web view lets a page write the clipboard only while it
    // handles the user's click, which an awaited command has long left.
    clipboard: {
      writeText: (text) => operation("clipboard:write-text", { text: String(text) }).then(() => {}),
    },
  };
  Object.defineProperty(window, "__TALLOWMERE__", { value: Object.freeze(bridge), writable: false, configurable: false });
})();
