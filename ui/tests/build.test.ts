// Builds the pages the way the application's build does and checks what the security policy
// ("default-src 'self'") will let them do.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const uiRoot = resolve(import.meta.dirname, '..');
const pageNames = ['index.html', 'dictation.html', 'acknowledgements.html'];
let outDir = '';

beforeAll(() => {
  outDir = mkdtempSync(join(tmpdir(), 'corvel-ui-build-'));
  // Without the test runner's variables, so the configuration is the production one.
  const env = Object.fromEntries(Object.entries(process.env).filter(([key]) => !key.startsWith('VITEST')));
  execFileSync(process.execPath, ['node_modules/vite/bin/vite.js', 'build', '--outDir', outDir, '--emptyOutDir', '--logLevel', 'error'], {
    cwd: uiRoot,
    env: { ...env, NODE_ENV: 'production' },
    stdio: 'pipe',
  });
}, 120_000);

afterAll(() => {
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

function builtPage(name: string): Document {
  return new DOMParser().parseFromString(readFileSync(join(outDir, name), 'utf8'), 'text/html');
}

describe.each(pageNames)('built %s', (name) => {
  it('carries no inline script, style or event attribute', () => {
    const page = builtPage(name);

    expect([...page.querySelectorAll('script:not([src])')].map((script) => script.outerHTML)).toEqual([]);
    expect(page.querySelectorAll('style, [style]').length).toBe(0);
    const eventAttributes = [...page.querySelectorAll('*')].flatMap((element) =>
      element.getAttributeNames().filter((attribute) => attribute.startsWith('on')),
    );
    expect(eventAttributes).toEqual([]);
  });

  it('loads only files of its own that the build wrote', () => {
    const page = builtPage(name);
    const addresses = [...page.querySelectorAll('script[src], link[href]')].map(
      (element) => element.getAttribute('src') ?? element.getAttribute('href') ?? '',
    );

    for (const address of addresses) {
      expect(address).toMatch(/^\/[\w./-]+$/);
      expect(existsSync(join(outDir, address)), address).toBe(true);
    }
  });
});

it('loads the page scripts as external modules', () => {
  for (const name of ['index.html', 'dictation.html', 'acknowledgements.html']) {
    const scripts = [...builtPage(name).querySelectorAll('script')];
    expect(scripts.length, name).toBe(1);
    expect(scripts[0].getAttribute('type'), name).toBe('module');
  }
});

it("gives the acknowledgements page its own style sheet and of the main page's code only the stored theme", () => {
  const page = builtPage('acknowledgements.html');
  const preloaded = [...page.querySelectorAll('link[rel="modulepreload"]')].map((link) => link.getAttribute('href'));

  expect(preloaded).toEqual([expect.stringMatching(/^\/assets\/storedTheme-[\w-]+\.js$/)]);
  expect(page.querySelectorAll('link[rel="stylesheet"]').length).toBe(1);
});

it('inlines no asset as a data: address', () => {
  const assets = readdirSync(join(outDir, 'assets'));
  const inlined = assets.filter((file) => /\burl\(\s*['"]?data:/.test(readFileSync(join(outDir, 'assets', file), 'utf8')));

  expect(inlined).toEqual([]);
});

it('gives no element an inline style from the page scripts either', () => {
  // The policy has no 'unsafe-inline' for styles: a style attribute in a template would be dropped.
  const scripts = readdirSync(join(outDir, 'assets')).filter((file) => file.endsWith('.js'));
  const styled = scripts.filter((file) => /\sstyle=|setAttribute\(\s*["']style["']/.test(readFileSync(join(outDir, 'assets', file), 'utf8')));

  expect(styled).toEqual([]);
});
