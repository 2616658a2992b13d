import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connView, isSignedOut, tunnelFromHealth, tunnelAfterMessage, problemKey, problemText } from '../src/net/conn_view.js';

// Keys read as themselves, parameters shown after them.
const t = (key, params) => (params ? `${key}(${JSON.stringify(params)})` : key);

test('the indicator: state, label and one tooltip line per side that is down', () => {
  const cases = [
    // [clientUp, tunnel, clientProblem, tunnelProblem] → [state, label, title]
    [[true, 'ok'], ['ok', 'conn.online', 'conn.ok']],
    [[true, 'unknown'], ['unknown', 'conn.checking', 'conn.status_title']],
    [[true, 'bad'], ['bad', 'conn.offline', 'conn.tunnel: conn.tunnel_title']],
    [[false, 'ok'], ['bad', 'conn.offline', 'conn.client: conn.client_title']],
    [[false, 'bad', problemKey('common.not_connected'), problemKey('status.cloud_tunnel_reconnect')],
      ['bad', 'conn.offline', 'conn.client: common.not_connected\nconn.tunnel: status.cloud_tunnel_reconnect']],
    [[false, 'unknown', problemKey('status.disconnected_reconnect', { seconds: 8 })],
      ['bad', 'conn.offline', 'conn.client: status.disconnected_reconnect({"seconds":8})']],
    [[false, 'unknown', problemText('session expired')], ['bad', 'conn.offline', 'conn.client: session expired']],
    // The desktop's backend has ended: whatever else is known, it says so.
    [[true, 'ok', null, null, true], ['bad', 'conn.offline', 'conn.backend_gone']],
    [[false, 'bad', problemKey('common.not_connected'), null, true], ['bad', 'conn.offline', 'conn.backend_gone']],
  ];
  for (const [[clientUp, tunnelState, clientProblem, tunnelProblem, backendGone], want] of cases) {
    const v = connView({ clientUp, tunnelState, clientProblem, tunnelProblem, backendGone }, t);
    assert.deepEqual([v.state, v.label, v.title], want, JSON.stringify([clientUp, tunnelState]));
    assert.equal(v.signIn, false);
  }
});

test('signed out reads "Signed out" with the sign-in; a lost connection stays "Offline" whoever is signed in', () => {
  const cases = [
    // [clientUp, tunnel, backendGone, signedOut] → [state, label, offers the sign-in]
    [[true, 'bad', false, true], ['signed-out', 'conn.signed_out', true]],
    [[true, 'unknown', false, true], ['signed-out', 'conn.signed_out', true]],
    [[true, 'ok', false, true], ['signed-out', 'conn.signed_out', true]],
    [[false, 'bad', false, true], ['bad', 'conn.offline', false]],
    [[false, 'unknown', false, true], ['bad', 'conn.offline', false]],
    [[true, 'ok', true, true], ['bad', 'conn.offline', false]],
    [[true, 'bad', false, false], ['bad', 'conn.offline', false]],
  ];
  for (const [[clientUp, tunnelState, backendGone, signedOut], want] of cases) {
    const v = connView({ clientUp, tunnelState, clientProblem: null, tunnelProblem: null, backendGone, signedOut }, t);
    assert.deepEqual([v.state, v.label, v.signIn], want, JSON.stringify([clientUp, tunnelState, backendGone, signedOut]));
  }
  assert.equal(connView({ clientUp: true, tunnelState: 'bad', signedOut: true }, t).title, 'conn.signed_out_title');

  // Who counts as signed out: the sign-in block once it knows, else the
  // backend's own word through /health.
  const anon = problemKey('status.auth_required_reconnect');
  const who = [
    [{ known: true, signedIn: false }, 'unknown', null, true],
    [{ known: true, signedIn: false }, 'bad', problemKey('status.cloud_tunnel_reconnect'), true],
    // The tunnel's own notice that it is up: a user is signed in on the backend.
    [{ known: true, signedIn: false }, 'ok', null, false],
    [{ known: true, signedIn: true }, 'bad', anon, false],
    [{ known: false, signedIn: false }, 'bad', anon, true],
    [undefined, 'bad', anon, true],
    [{ known: false }, 'bad', problemKey('status.cloud_tunnel_reconnect'), false],
    [{ known: false }, 'unknown', anon, false],
    [undefined, 'ok', null, false],
  ];
  for (const [auth, tunnelState, problem, want] of who) {
    assert.equal(isSignedOut(auth, tunnelState, problem), want, JSON.stringify([auth, tunnelState, problem]));
  }
});

test('the tunnel from /health: pong, stream freshness, the start grace and the first connection', () => {
  const now = 1_000_000;
  const stale = { streamFresh: false, nowSec: now };
  const fresh = { streamFresh: true, nowSec: now };
  const cases = [
    [null, stale, 'bad', undefined],
    [{ ok: true }, stale, 'unknown', null],
    [{ auth_anonymous: true, tunnel_stats: { up: true, last_pong_age: 1 } }, stale, 'bad', problemKey('status.auth_required_reconnect')],
    [{ tunnel_stats: { up: true, last_pong_age: 25 } }, stale, 'ok', null],
    [{ tunnel_stats: { up: true, last_pong_age: 26 } }, fresh, 'ok', null],
    // Connected 10 s ago without a pong yet: still checking; 60 s ago: down.
    [{ tunnel_stats: { up: true, connected_at: now - 10 } }, stale, 'unknown', undefined],
    [{ tunnel_stats: { up: true, connected_at: now - 60 } }, stale, 'bad', problemKey('status.cloud_tunnel_reconnect')],
    [{ tunnel_stats: { up: true, last_pong_age: '3' } }, stale, 'bad', problemKey('status.cloud_tunnel_reconnect')],
    [{ tunnel_stats: { up: false, attempt: 1 } }, stale, 'unknown', null],
    [{ tunnel_stats: { up: false, attempt: 2, reconnects: 1 } }, stale, 'bad', undefined],
    [{ tunnel_stats: { up: false, attempt: 1, connected_at: now - 5 } }, stale, 'bad', undefined],
    [{ tunnel_stats: { up: false, attempt: 0 } }, stale, 'bad', undefined],
  ];
  for (const [body, ctx, tunnel, problem] of cases) {
    assert.deepEqual(tunnelFromHealth(body, ctx), { tunnel, problem }, JSON.stringify(body));
  }
});

test('a stream message lifts only an unanswered /health, and only to checking', () => {
  const cases = [
    // [tunnel state, bad because the backend did not answer] → after a message
    ['bad', true, 'unknown'],
    // Signed out, or a tunnel reported down: a chat event changes nothing.
    ['bad', false, 'bad'],
    ['unknown', true, 'unknown'],
    ['unknown', false, 'unknown'],
    ['ok', false, 'ok'],
  ];
  for (const [tunnelState, backendUnreachable, want] of cases) {
    assert.equal(tunnelAfterMessage(tunnelState, { backendUnreachable }), want, JSON.stringify([tunnelState, backendUnreachable]));
  }
  // No combination turns into online.
  for (const s of ['bad', 'unknown']) for (const u of [true, false]) assert.notEqual(tunnelAfterMessage(s, { backendUnreachable: u }), 'ok');
});
