// Where two pieces of one transcript meet, as the core joins them: a blank between words of
// scripts written with blanks, none where either side is Han, kana, Thai, Lao, Khmer or Myanmar
// (or already a blank).
const WITHOUT_BLANKS =
  /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Thai}\p{Script=Lao}\p{Script=Khmer}\p{Script=Myanmar}\u3000-\u303f\uff00-\uffef]/u;

function needsBlankBetween(before: string, after: string): boolean {
  // Two code units hold any last or first character.
  const last = Array.from(before.slice(-2)).pop();
  const first = Array.from(after.slice(0, 2))[0];
  if (last === undefined || first === undefined) return false;
  return !(/\s/.test(last) || /\s/.test(first) || WITHOUT_BLANKS.test(last) || WITHOUT_BLANKS.test(first));
}

export function joinTexts(before: string, after: string): string {
  return needsBlankBetween(before, after) ? `${before} ${after}` : before + after;
}
