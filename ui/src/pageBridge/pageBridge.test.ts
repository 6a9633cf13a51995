import { describe, expect, it, vi } from 'vitest';
import { createPageBridge, installPageBridge, type BridgePort } from './pageBridge';

const addresses = { mediaBase: 'http://127.0.0.1:9/token/', imageBase: 'corvel-file://localhost/' };

// The shell's handler: answers each message as the core would, and keeps what it was sent.
function fakePort() {
  const sent: { command: string; args: Record<string, unknown> }[] = [];
  let nextId = 1;
  const port: BridgePort = {
    postMessage: (message: string) => {
      const parsed = JSON.parse(message);
      sent.push(parsed);
      const ok = parsed.command === 'plugin:event|listen' ? nextId++ : null;
      return Promise.resolve(JSON.stringify({ ok }));
    },
  };
  return { port, sent, commands: () => sent.map((message) => message.command) };
}

// A bridge with one listener of `event`, and what that listener received.
async function listening(event = 'update') {
  const shell = fakePort();
  const bridge = createPageBridge(shell.port, addresses);
  const received: Record<string, unknown>[] = [];
  const unlisten = await bridge.listen(event, (payload) => received.push(payload as Record<string, unknown>));
  // Delivers `payload` whole as number `sequence`, or as its change of number `base`.
  const deliver = (payload: object, sequence: number, kept?: Record<string, number>, base?: number) =>
    bridge.__dispatch(event, JSON.stringify(payload), String(sequence), kept ? JSON.stringify(kept) : '', String(base ?? ''));
  return { shell, bridge, received, unlisten, deliver };
}

describe('the page bridge', () => {
  it('sends a command with its arguments and resolves with the reply\'s value', async () => {
    const shell = fakePort();
    const bridge = createPageBridge(
      { postMessage: (message) => shell.port.postMessage(message).then(() => JSON.stringify({ ok: { seconds: 1.5 } })) },
      addresses,
    );
    await expect(bridge.invoke('get_file_info', { filePath: '/tmp/a.wav' })).resolves.toEqual({ seconds: 1.5 });
    await bridge.invoke('get_version', undefined as unknown as Record<string, unknown>);
    expect(shell.sent).toEqual([
      { command: 'get_file_info', args: { filePath: '/tmp/a.wav' } },
      { command: 'get_version', args: {} },
    ]);
  });

  it('rejects arguments that are not JSON with an Error, sending nothing', async () => {
    const shell = fakePort();
    const bridge = createPageBridge(shell.port, addresses);
    await expect(bridge.invoke('x', { size: 1n })).rejects.toBeInstanceOf(Error);
    expect(shell.sent).toEqual([]);
  });

  it('gives each listener its own event until it stops listening, past a listener that throws', async () => {
    const { shell, bridge, received, unlisten, deliver } = await listening();
    const failing = vi.spyOn(console, 'error').mockImplementation(() => {});
    await bridge.listen('update', () => {
      throw new Error('a broken view');
    });
    bridge.__dispatch('other', '{"a":1}', '1', '', '');
    deliver({ a: 2 }, 1);
    expect(received).toEqual([{ a: 2 }]);
    expect(failing).toHaveBeenCalledOnce();
    unlisten();
    unlisten();
    deliver({ a: 3 }, 2);
    expect(received).toEqual([{ a: 2 }]);
    expect(shell.sent.filter((message) => message.command === 'plugin:event|unlisten')).toEqual([
      { command: 'plugin:event|unlisten', args: { event: 'update', id: 1 } },
    ]);
    failing.mockRestore();
    await expect(bridge.listen('update', 'no function' as unknown as () => void)).rejects.toBeInstanceOf(TypeError);
  });

  it('rebuilds a text from the part it kept, and says how much of it is as before', async () => {
    const { bridge, received, deliver } = await listening();
    let text = 'eins 😀';
    deliver({ text, done: false }, 1);
    // Growing past the bridge's own end of 4096 units, and redone shorter now and then.
    for (let i = 1; i < 30; i++) {
      const kept = i % 4 === 3 ? text.length - 300 : text.length;
      const rest = ` ${String.fromCharCode(97 + (i % 26)).repeat(500)}`;
      text = text.slice(0, kept) + rest;
      deliver({ text: rest, done: i === 29 }, i + 1, { text: kept }, i);
      const payload = received[i];
      expect(payload).toEqual({ text, done: i === 29 });
      expect(bridge.unchangedLength(payload, 'text')).toBe(kept);
      for (const from of [0, kept - 1, kept, text.length - 10, text.length]) {
        expect(bridge.textFrom(payload, 'text', from)).toBe(text.slice(from));
      }
    }
    expect(bridge.unchangedLength(received[0], 'text')).toBe(0);
    expect(bridge.textFrom(received[0], 'text', 2)).toBe('ns 😀');
  });

  it('gives a list read after later changes its own items, and tells the items a list shares with the one before', async () => {
    const { received, bridge, deliver } = await listening();
    deliver({ segments: ['a', 'b'] }, 1);
    deliver({ segments: ['c'] }, 2, { segments: 2 }, 1); // a b c
    deliver({ segments: ['x', 'y'] }, 3, { segments: 1 }, 2); // a x y
    deliver({ segments: [] }, 4, { segments: 2 }, 3); // a x
    // The latest, read right after the one before it was read: its first items are those very ones.
    const third = received[2].segments as unknown[];
    const fourth = received[3].segments as unknown[];
    expect(third).toEqual(['a', 'x', 'y']);
    expect(fourth).toEqual(['a', 'x']);
    expect(bridge.unchangedItems(fourth, third)).toBe(2);
    // Read late, after the changes that followed it: as it was.
    expect(received[1].segments).toEqual(['a', 'b', 'c']);
    expect(bridge.unchangedItems(received[1].segments as unknown[], third)).toBe(0);
    expect(bridge.unchangedItems(third, received[0].segments as unknown[])).toBe(0);
    // A page that sets the member has its own value.
    received[3].segments = ['mine'];
    expect(received[3].segments).toEqual(['mine']);
    expect(Object.keys(received[3])).toEqual(['segments']);
  });

  it('asks for the whole payload again at a change of one it never got', async () => {
    const { shell, received, deliver } = await listening();
    deliver({ text: 'first' }, 1);
    deliver({ text: ' more' }, 3, { text: 5 }, 2);
    deliver({ text: ' again' }, 4, { text: 5 }, 3);
    expect(received).toEqual([{ text: 'first' }]);
    expect(shell.sent.filter((message) => message.command === 'plugin:event|deliver_again')).toEqual([
      { command: 'plugin:event|deliver_again', args: { event: 'update' } },
      { command: 'plugin:event|deliver_again', args: { event: 'update' } },
    ]);
    deliver({ text: 'whole' }, 5);
    deliver({ text: '!' }, 6, { text: 5 }, 5);
    expect(received.map((payload) => payload.text)).toEqual(['first', 'whole', 'whole!']);
  });

  it('turns a file path into an address of its kind', () => {
    const bridge = createPageBridge(fakePort().port, addresses);
    expect(bridge.convertFileSrc('/tmp/a b/ü.wav', 'audio')).toBe('http://127.0.0.1:9/token/%2Ftmp%2Fa%20b%2F%C3%BC.wav');
    expect(bridge.convertFileSrc('/tmp/p.png', 'image')).toBe('corvel-file://localhost/%2Ftmp%2Fp.png');
    expect((bridge.convertFileSrc as (path: string) => string)('/tmp/p.png')).toBe('corvel-file://localhost/%2Ftmp%2Fp.png');
    expect(() => bridge.convertFileSrc('/tmp/p', 'video' as CorvelFileKind)).toThrow('Unknown file kind: video');
  });

  it('is installed once, frozen and out of sight of the window\'s keys', () => {
    const port = fakePort().port;
    const target = { webkit: { messageHandlers: { corvel: port } } } as unknown as Window;
    installPageBridge(target, addresses);
    const installed = target.__corvel__;
    expect(Object.isFrozen(installed)).toBe(true);
    expect(Object.keys(target)).toEqual(['webkit']);
    installPageBridge(target, { mediaBase: 'elsewhere/', imageBase: 'elsewhere/' });
    expect(target.__corvel__).toBe(installed);
    expect(target.__corvel__?.convertFileSrc('a', 'audio')).toBe('http://127.0.0.1:9/token/a');
  });
});
