// The tool-call markup a model may write into its answer. The pages only show these calls; they
// never run them.

export interface ToolCall {
  name: string;
  arguments: Record<string, unknown>;
  /** The markup's inner text, trimmed. */
  raw: string;
}

export type ToolArgument = string | number;

const JSON_BLOCK = /<tool_call>([\s\S]*?)<\/tool_call>/g;
// Either opening may be closed by either closing tag.
const FUNCTION_BLOCK = /(?:<\|tool_call>|<start_function_call>)([\s\S]*?)(?:<tool_call\|>|<end_function_call>)/g;
const FUNCTION_SHAPE = /^call:(\w+)\{([\s\S]*)\}$/;
const VALUE_DELIMITERS = ['<escape>', '<|"|>'];

// Complete blocks are removed pair by pair; here each opening only closes with its own tag.
const PAIRS: [open: string, close: string][] = [
  ['<tool_call>', '</tool_call>'],
  ['<|tool_call>', '<tool_call|>'],
  ['<start_function_call>', '<end_function_call>'],
];

function parseError(raw: string): ToolCall {
  return { name: 'parse_error', arguments: { raw }, raw };
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function parseJsonCall(raw: string): ToolCall {
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return parseError(raw);
  }
  // A JSON value that is not an object (a number, null, a list) names no call.
  if (!isPlainObject(parsed)) return parseError(raw);
  const name = typeof parsed.name === 'string' && parsed.name !== '' ? parsed.name : 'unknown';
  const args = isPlainObject(parsed.arguments) ? parsed.arguments : {};
  return { name, arguments: args, raw };
}

// Plain values become numbers the way the model's own tooling reads them: blank is 0, decimals,
// Infinity and 0x/0o/0b integers; anything else stays text as written.
function plainValue(text: string): ToolArgument {
  const number = Number(text);
  return Number.isNaN(number) ? text : number;
}

export function parseFunctionBody(body: string): Record<string, ToolArgument> {
  const args: Record<string, ToolArgument> = {};
  let pos = 0;
  while (pos < body.length) {
    const colon = body.indexOf(':', pos);
    if (colon < 0) break;
    const key = body.slice(pos, colon).trim();
    const start = colon + 1;
    const delimiter = VALUE_DELIMITERS.find((d) => body.startsWith(d, start));
    if (delimiter) {
      const valueStart = start + delimiter.length;
      const end = body.indexOf(delimiter, valueStart);
      if (end < 0) break;
      args[key] = body.slice(valueStart, end);
      pos = end + delimiter.length;
      if (body[pos] === ',') pos += 1;
    } else {
      const comma = body.indexOf(',', start);
      const end = comma < 0 ? body.length : comma;
      args[key] = plainValue(body.slice(start, end));
      pos = end + 1;
    }
  }
  return args;
}

function parseFunctionCall(raw: string): ToolCall {
  const shape = FUNCTION_SHAPE.exec(raw);
  if (!shape) return parseError(raw);
  return { name: shape[1], arguments: parseFunctionBody(shape[2]), raw };
}

/** Every complete call in the text: the JSON form first, then the function form, each in text order. */
export function parseToolCalls(text: string): ToolCall[] {
  const calls: ToolCall[] = [];
  for (const match of text.matchAll(JSON_BLOCK)) calls.push(parseJsonCall(match[1].trim()));
  for (const match of text.matchAll(FUNCTION_BLOCK)) calls.push(parseFunctionCall(match[1].trim()));
  return calls;
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

const PAIR_BLOCKS = PAIRS.map(
  ([open, close]) => new RegExp(`${escapeRegExp(open)}[\\s\\S]*?${escapeRegExp(close)}`, 'g'),
);

/** The answer without its call markup; a call still being streamed is cut off where it begins. */
export function stripToolCalls(text: string): string {
  let result = text;
  for (const block of PAIR_BLOCKS) result = result.replace(block, '');
  for (const [open, close] of PAIRS) {
    const last = result.lastIndexOf(open);
    if (last >= 0 && result.indexOf(close, last) < 0) result = result.slice(0, last);
  }
  return result.trim();
}
