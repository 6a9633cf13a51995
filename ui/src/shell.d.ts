// What the C++ shell injects into every page before the page's own scripts run.

/** Which address a local file needs: audio plays only from the shell's loopback media server. */
type CorvelFileKind = 'audio' | 'image';

interface CorvelShell {
  /**
   * Calls an application command or a framework operation ("plugin:dialog|open") with one object of
   * named arguments. Resolves with the parsed JSON result (null when there is none); rejects with an
   * Error whose message is exactly the core's error text.
   */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /**
   * Registers a handler for a named core event; the handler receives the parsed JSON payload.
   * Resolves with a function that ends this one registration.
   */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  /** Turns a local file path into an address the web view may load. */
  convertFileSrc(path: string, kind: CorvelFileKind): string;
  /**
   * How many leading UTF-16 units a text member of an event payload has in common with that
   * member of the same event's payload before; 0 when the payload came whole.
   */
  unchangedLength?(payload: object, member: string): number;
  /** A text member of an event payload from `from` on, without reading what comes before. */
  textFrom?(payload: object, member: string, from: number): string;
  /**
   * How many leading items a list of an event payload has that are the very items of `before`,
   * when the list was rebuilt from that list of the payload before; 0 otherwise.
   */
  unchangedItems?(list: readonly unknown[], before: readonly unknown[]): number;
}

interface Window {
  __corvel__?: CorvelShell;
}
