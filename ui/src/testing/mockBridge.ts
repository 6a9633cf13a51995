// A stand-in for the shell's window.__corvel__ in page tests: per-command handlers, a record of
// every call, and events that tests emit to the page's listeners.

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface RecordedCall {
  command: string;
  args: Record<string, unknown>;
}

export interface MockBridge {
  /** Every invoke, in order. */
  readonly calls: RecordedCall[];
  /** Sets or replaces the handler of one command. */
  handle(command: string, handler: CommandHandler): void;
  /** The arguments of each call of one command, in order. */
  callsOf(command: string): Record<string, unknown>[];
  /** Delivers a payload to every current listener of the event. */
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  /** Removes the fake from window. */
  uninstall(): void;
}

/** The address the fake returns for a local file, so tests can predict it. */
export function mockFileSrc(path: string, kind: CorvelFileKind): string {
  return `corvel-test://${kind}/${encodeURIComponent(path)}`;
}

// Everything crosses the real bridge as JSON text; the fake does the same so that a page relying on
// undefined fields, dates or class instances fails here too.
function throughJson(value: unknown): unknown {
  return value === undefined ? null : JSON.parse(JSON.stringify(value));
}

// Like the real shell: a command without a handler fails, and every failure is an Error whose
// message is the plain text.
function failure(reason: unknown): Error {
  return reason instanceof Error ? reason : new Error(String(reason));
}

export function installMockBridge(handlers: Record<string, CommandHandler> = {}): MockBridge {
  const commandHandlers = new Map(Object.entries(handlers));
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const calls: RecordedCall[] = [];

  const fake: CorvelShell = {
    async invoke(command, args) {
      const sent = throughJson(args) as Record<string, unknown>;
      calls.push({ command, args: sent });
      const handler = commandHandlers.get(command);
      if (!handler) throw new Error(`Unknown command: ${command}`);
      try {
        return throughJson(await handler(sent));
      } catch (reason) {
        throw failure(reason);
      }
    },
    async listen(event, handler) {
      // A wrapper per registration, so registering one function twice needs two unlistens.
      const registration = (payload: unknown) => handler(payload);
      const set = listeners.get(event) ?? new Set();
      set.add(registration);
      listeners.set(event, set);
      return () => {
        set.delete(registration);
      };
    },
    convertFileSrc: mockFileSrc,
  };
  window.__corvel__ = fake;

  return {
    calls,
    handle(command, handler) {
      commandHandlers.set(command, handler);
    },
    callsOf(command) {
      return calls.filter((call) => call.command === command).map((call) => call.args);
    },
    emit(event, payload) {
      for (const listener of [...(listeners.get(event) ?? [])]) listener(throughJson(payload));
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    uninstall() {
      if (window.__corvel__ === fake) delete window.__corvel__;
    },
  };
}
