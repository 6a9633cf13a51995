import { describe, expect, it } from 'vitest';
import { parseToolCalls, stripToolCalls } from './toolCalls';

const json = (value: unknown) => `<tool_call>${JSON.stringify(value)}</tool_call>`;

describe('parseToolCalls', () => {
  it.each([
    ['JSON call', json({ name: 'execute_command', arguments: { command: 'ls' } }), [{ name: 'execute_command', arguments: { command: 'ls' } }]],
    ['JSON call across lines, padded', '<tool_call>\n  {"name":"a","arguments":{}}\n</tool_call>', [{ name: 'a', arguments: {}, raw: '{"name":"a","arguments":{}}' }]],
    ['JSON without a name', json({ arguments: { x: 1 } }), [{ name: 'unknown', arguments: { x: 1 } }]],
    ['JSON with an empty name and no arguments', json({ name: '' }), [{ name: 'unknown', arguments: {} }]],
    ['not JSON', '<tool_call>not json</tool_call>', [{ name: 'parse_error', arguments: { raw: 'not json' }, raw: 'not json' }]],
    ['JSON that is not an object', '<tool_call>null</tool_call>', [{ name: 'parse_error', arguments: { raw: 'null' } }]],
    ['function call with escaped text and a number', '<start_function_call>call:run{cmd:<escape>ls -la<escape>,n:3}<end_function_call>', [{ name: 'run', arguments: { cmd: 'ls -la', n: 3 } }]],
    ['function call without arguments', '<|tool_call>call:run{}<tool_call|>', [{ name: 'run', arguments: {} }]],
    ['function call without "call:"', '<|tool_call>run{}<tool_call|>', [{ name: 'parse_error', arguments: { raw: 'run{}' } }]],
    ['function call whose brace is not last', '<|tool_call>call:run{a:1} extra<tool_call|>', [{ name: 'parse_error' }]],
    ['either closing ends either opening', '<|tool_call>call:a{}<end_function_call><start_function_call>call:b{}<tool_call|>', [{ name: 'a' }, { name: 'b' }]],
    ['quote delimiter holding commas and colons', '<|tool_call>call:w{path:<|"|>/a,b:c<|"|>,mode:x}<tool_call|>', [{ name: 'w', arguments: { path: '/a,b:c', mode: 'x' } }]],
    ['unclosed delimiter stops reading', '<|tool_call>call:w{a:1,b:<escape>open}<tool_call|>', [{ name: 'w', arguments: { a: 1 } }]],
    ['key without a colon stops reading', '<|tool_call>call:w{a:1,dangling}<tool_call|>', [{ name: 'w', arguments: { a: 1 } }]],
    ['unfinished call (still streaming)', 'text <tool_call>{"name":"x"', []],
    ['JSON calls come before function calls', '<|tool_call>call:second{}<tool_call|> then ' + json({ name: 'first' }), [{ name: 'first' }, { name: 'second' }]],
  ])('%s', (_label, text, expected) => {
    const calls = parseToolCalls(text);
    expect(calls).toHaveLength(expected.length);
    calls.forEach((call, i) => expect(call).toMatchObject(expected[i]));
  });

  it.each([
    ['', 0],
    ['  ', 0],
    ['42', 42],
    [' -1.5e3 ', -1500],
    ['+.5', 0.5],
    ['Infinity', Infinity],
    ['0x1F', 31],
    ['0o17', 15],
    ['0b101', 5],
    ['12px', '12px'],
    ['NaN', 'NaN'],
    [' ls', ' ls'],
    ['true', 'true'],
  ])('plain value %j reads as %j', (value, expected) => {
    const [call] = parseToolCalls(`<|tool_call>call:f{v:${value}}<tool_call|>`);
    expect(call.arguments.v).toEqual(expected);
  });
});

describe('stripToolCalls', () => {
  it.each([
    ['complete block in the middle', 'Sure.' + json({ name: 'x' }) + ' Done', 'Sure. Done'],
    ['call still streaming', 'Let me check <tool_call>{"name": "execute', 'Let me check'],
    ['function forms', 'A<|tool_call>call:x{}<tool_call|>B<start_function_call>call:y{}<end_function_call>C', 'ABC'],
    ['function form still streaming', 'Look: <start_function_call>call:run{cmd:', 'Look:'],
    ['only a call', json({ name: 'x' }), ''],
    ['mixed closings are not removed as a block', 'a <|tool_call>call:x{}<end_function_call> b', 'a'],
    ['text without markup', '  plain answer \n', 'plain answer'],
  ])('%s', (_label, text, expected) => {
    expect(stripToolCalls(text)).toBe(expected);
  });
});
