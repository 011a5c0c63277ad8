import { describe, expect, it } from 'vitest';
import { inviteCode } from './invite';

describe('invite links', () => {
  it.each([
    ['https://orvantide.com/i/ABC_12-x', 'ABC_12-x'],
    ['orvantide://i/CODE9', 'CODE9'],
    ['orvantide:/i/CODE9', 'CODE9'],
    ['https://orvantide.com/start?ref=Friend', 'Friend'],
    ['https://orvantide.com/i/' + 'a'.repeat(64), 'a'.repeat(64)],
    ['https://orvantide.com/i/' + 'a'.repeat(65), null],
    ['https://orvantide.com/i/bad%20code', null],
    ['https://orvantide.com/?ref=<script>', null],
    ['https://orvantide.com/x/y', null],
    ['not a link', null],
  ])('%s -> %s', (link, code) => expect(inviteCode(link)).toBe(code));
});
