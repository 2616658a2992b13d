import { test } from 'node:test';
import assert from 'node:assert/strict';
import { tokenFromSearch, withoutToken } from '../src/lib/launch_token.js';

test('the token is read from the address and taken out of it', () => {
  assert.equal(tokenFromSearch('?token=abcDEF123_-'), 'abcDEF123_-');
  assert.equal(tokenFromSearch('?a=1&token=xyz'), 'xyz');
  for (const none of ['', '?token=', '?token=a%20b', '?tok=xyz', '?token=<script>']) assert.equal(tokenFromSearch(none), null, none);
  assert.equal(withoutToken('http://127.0.0.1:5/?token=abc'), '/');
  assert.equal(withoutToken('http://127.0.0.1:5/x?a=1&token=abc#h'), '/x?a=1#h');
  assert.equal(withoutToken('http://127.0.0.1:5/x?a=1'), 'http://127.0.0.1:5/x?a=1');
});
