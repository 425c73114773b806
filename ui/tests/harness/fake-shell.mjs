// The fake shell: installed into every test page before its scripts run, it provides window.__TALLOWMERE__
// as the native bridge does, answers from the test's tables and records every call in window.__fakeShell.
// This function is serialised by Playwright: it must not use anything from its module.

export function installFakeShell(config) {
  const state = {
    label: config.label,
    commands: config.commands ?? {},
    calls: [],
    pending: [],
    listeners: new Map(),
    heldListens: [],
    holdListens: new Set(config.holdListens ?? []),
    focusHandlers: new Set(),
    dragDropHandlers: new Set(),
    windowCalls: [],
    dialogs: {
      open: [...(config.dialogs?.open ?? [])],
      save: [...(config.dialogs?.save ?? [])],
      message: [...(config.dialogs?.message ?? [])],
    },
    dialogCalls: [],
    clipboard: [],
    processCalls: [],
    updater: config.updater ?? null,
    updaterCalls: [],
    forward: Boolean(config.forward),
    nextId: 1,
  };

  const report = (kind, detail) => {
    try {
      window.__fakeShellReport?.(kind, detail);
    } catch {
      /* the page is going away */
    }
  };
  document.addEventListener('securitypolicyviolation', (e) =>
    report('csp', `${e.violatedDirective} blocked ${e.blockedURI || 'inline'}`),
  );

  function nextAnswer(cmd) {
    const entry = state.commands[cmd];
    if (Array.isArray(entry)) return entry.length > 1 ? entry.shift() : entry[0];
    return entry;
  }

  // The native bridge answers in a task of its own (a message from the application), never in the
  // task of the call. A message channel is one that the page clock leaves alone.
  const tasks = [];
  const channel = new MessageChannel();
  channel.port1.onmessage = () => tasks.shift()();
  function later(task) {
    tasks.push(task);
    channel.port2.postMessage(null);
  }

  // As in the web view of the program, a page may write the clipboard itself only while it handles
  // the user's input: the activation ends with the input event's task.
  let userActivation = false;
  for (const type of ['click', 'mousedown', 'mouseup', 'pointerdown', 'pointerup', 'keydown', 'keyup']) {
    window.addEventListener(
      type,
      (e) => {
        if (!e.isTrusted) return;
        userActivation = true;
        later(() => {
          userActivation = false;
        });
      },
      true,
    );
  }

  function settle(call, answer, resolve, reject) {
    call.settled = 'error' in answer ? 'rejected' : 'resolved';
    if ('error' in answer) reject(answer.error);
    else resolve(answer.value === undefined ? null : structuredClone(answer.value));
  }

  function invoke(cmd, args) {
    const call = { id: state.nextId++, cmd, args: args === undefined ? undefined : structuredClone(args) };
    state.calls.push(call);
    return new Promise((resolve, reject) => {
      const answer = nextAnswer(cmd);
      if (answer === undefined && state.forward) {
        window.__fakeShellHost(cmd, args ?? null).then(
          (reply) => settle(call, reply.ok ? { value: reply.value } : { error: reply.error }, resolve, reject),
          (error) => reject(String(error)),
        );
        return;
      }
      if (answer === undefined) {
        call.settled = 'rejected';
        report('unanswered', cmd);
        reject(`fake shell: no answer for command ${cmd}`);
        return;
      }
      if (answer.deferred) {
        call.settled = 'pending';
        state.pending.push({ call, resolve, reject });
        return;
      }
      later(() => settle(call, answer, resolve, reject));
    });
  }

  function addListener(event, handler) {
    let set = state.listeners.get(event);
    if (!set) state.listeners.set(event, (set = new Set()));
    const entry = { handler };
    set.add(entry);
    return () => set.delete(entry);
  }

  function listen(event, handler) {
    const unlisten = addListener(event, handler);
    if (state.holdListens.has(event)) {
      return new Promise((resolve) => state.heldListens.push({ event, release: () => resolve(unlisten) }));
    }
    return Promise.resolve(unlisten);
  }

  function dispatch(event, payload) {
    for (const entry of [...(state.listeners.get(event) ?? [])]) entry.handler({ event, payload: structuredClone(payload) });
  }

  const recordWindow = (op, ...args) => {
    state.windowCalls.push({ op, args });
    return Promise.resolve();
  };

  function nextDialog(kind, fallback) {
    const queue = state.dialogs[kind];
    return queue.length ? queue.shift() : fallback;
  }

  const bridge = {
    invoke,
    listen,
    dispatch,
    window: {
      hide: () => recordWindow('hide'),
      show: () => recordWindow('show'),
      setSize: (w, h) => recordWindow('setSize', w, h),
      setPosition: (x, y) => recordWindow('setPosition', x, y),
      setAlwaysOnTop: (b) => recordWindow('setAlwaysOnTop', b),
      startDragging: () => recordWindow('startDragging'),
      onFocusChanged: (cb) => {
        const entry = { cb };
        state.focusHandlers.add(entry);
        return Promise.resolve(() => state.focusHandlers.delete(entry));
      },
      onDragDrop: (cb) => {
        const entry = { cb };
        state.dragDropHandlers.add(entry);
        return Promise.resolve(() => state.dragDropHandlers.delete(entry));
      },
    },
    dialog: {
      open: (options) => {
        state.dialogCalls.push({ kind: 'open', options: options ?? null });
        return Promise.resolve(nextDialog('open', null));
      },
      save: (options) => {
        state.dialogCalls.push({ kind: 'save', options: options ?? null });
        return Promise.resolve(nextDialog('save', null));
      },
      message: (text, options) => {
        state.dialogCalls.push({ kind: 'message', text, options: options ?? null });
        return Promise.resolve(nextDialog('message', false));
      },
    },
    convertFileSrc: (path) => `asset://localhost/${encodeURIComponent(path)}`,
    app: { version: config.version ?? '0.1.2', name: 'Tallowmere' },
    process: {
      exit: (code) => {
        state.processCalls.push({ op: 'exit', code: code ?? 0 });
        return Promise.resolve();
      },
      relaunch: () => {
        state.processCalls.push({ op: 'relaunch' });
        return Promise.resolve();
      },
    },
    updater: {
      check: () => {
        state.updaterCalls.push({ op: 'check' });
        const script = state.updater;
        if (script?.checkError) return Promise.reject(script.checkError);
        if (!script?.version) return Promise.resolve(null);
        return Promise.resolve({
          version: script.version,
          notes: script.notes ?? null,
          downloadAndInstall: async (onEvent) => {
            state.updaterCalls.push({ op: 'downloadAndInstall' });
            for (const event of script.events ?? []) onEvent?.(structuredClone(event));
            if (script.installError) throw script.installError;
          },
        });
      },
    },
    // The shell's clipboard operation, granted to the five windows.
    clipboard: {
      writeText: (text) =>
        new Promise((resolve) =>
          later(() => {
            state.clipboard.push({ via: 'native', text: String(text) });
            resolve();
          }),
        ),
    },
  };

  // The web view's own clipboard: refused outside the user's input, or always with webClipboard: 'refuse'.
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: {
      writeText: (text) => {
        if (config.webClipboard === 'refuse' || !userActivation) {
          return Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));
        }
        state.clipboard.push({ via: 'web', text: String(text) });
        return Promise.resolve();
      },
    },
  });

  // Test-side controls, reached through page.evaluate by the harness.
  window.__fakeShell = {
    state,
    calls: (cmd) =>
      state.calls.filter((c) => cmd === undefined || c.cmd === cmd).map(({ id, cmd, args, settled }) => ({ id, cmd, args, settled })),
    setAnswer: (cmd, answer) => {
      state.commands[cmd] = answer;
    },
    settle: (cmd, answer, which) => {
      const matching = state.pending.filter((p) => p.call.cmd === cmd);
      if (!matching.length) throw new Error(`no pending call of ${cmd}`);
      const target = which === 'newest' ? matching[matching.length - 1] : matching[0];
      state.pending.splice(state.pending.indexOf(target), 1);
      settle(target.call, answer, target.resolve, target.reject);
    },
    pendingCount: (cmd) => state.pending.filter((p) => cmd === undefined || p.call.cmd === cmd).length,
    emit: dispatch,
    listenerCount: (event) => state.listeners.get(event)?.size ?? 0,
    heldListenCount: (event) => state.heldListens.filter((h) => h.event === event).length,
    releaseListens: (event) => {
      const release = state.heldListens.filter((h) => event === undefined || h.event === event);
      state.heldListens = state.heldListens.filter((h) => !release.includes(h));
      state.holdListens.delete(event);
      if (event === undefined) state.holdListens.clear();
      for (const h of release) h.release();
    },
    focus: (focused) => {
      for (const entry of [...state.focusHandlers]) entry.cb(focused);
    },
    dragDrop: (event) => {
      for (const entry of [...state.dragDropHandlers]) entry.cb(structuredClone(event));
    },
    queueDialog: (kind, answer) => state.dialogs[kind].push(answer),
  };

  Object.defineProperty(window, '__TALLOWMERE__', { value: bridge, writable: false, configurable: false });
}
