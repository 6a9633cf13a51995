import { describe, expect, it } from 'vitest';
import { joinTexts } from './textJoin';

// The pages join as the core does: the same cases as the core's seam tests.
describe('joinTexts', () => {
  it.each([
    ['ผมชอบกิน', 'ข้าวผัดมาก', 'ผมชอบกินข้าวผัดมาก'],
    ['ไปไหนมาฯ', 'สวัสดี', 'ไปไหนมาฯสวัสดี'],
    ['ຂ້ອຍມັກ', 'ກິນເຂົ້າ', 'ຂ້ອຍມັກກິນເຂົ້າ'],
    ['ខ្ញុំចូលចិត្ត', 'ញ៉ាំបាយ', 'ខ្ញុំចូលចិត្តញ៉ាំបាយ'],
    ['ខ្ញុំទៅផ្សារ។', 'គាត់នៅផ្ទះ', 'ខ្ញុំទៅផ្សារ។គាត់នៅផ្ទះ'],
    ['ကျွန်တော်', 'ထမင်းစားတယ်', 'ကျွန်တော်ထမင်းစားတယ်'],
    ['သွားမယ်။', 'နောက်မှတွေ့မယ်', 'သွားမယ်။နောက်မှတွေ့မယ်'],
    ['Version 2', 'ภาษาไทย', 'Version 2ภาษาไทย'],
    ['ภาษาไทย', 'OK', 'ภาษาไทยOK'],
    ['会議開始', '了', '会議開始了'],
    ['Hello', 'world', 'Hello world'],
    ['ends ', 'next', 'ends next'],
    ['', 'First.', 'First.'],
  ])('%s + %s', (before, after, joined) => {
    expect(joinTexts(before, after)).toBe(joined);
  });
});
