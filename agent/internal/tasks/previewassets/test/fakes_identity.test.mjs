// The preview identity and the sign-in fakes (Apple and Google).
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadGuest, scriptedSheet, decodeJwt } from './stubs/guest.mjs';

function previews(os, answers = [], id) {
  const load = loadGuest();
  const { createPreviews } = load('fakes/previews.js');
  const s = scriptedSheet(answers);
  const p = createPreviews({ os, id, sheet: s.sheet, host: 'This preview' });
  return { p, shown: s.shown, lib: load('fakes/previews.js') };
}

test('identity: persona id from the djb2 hash of the sanitised id, and the fake UUID', () => {
  const { lib } = previews('ios');
  const cases = [
    // id given, id used, persona id, UUID
    [undefined, 'default', 'preview-885548a', 'A1826CDB-192F-E642-192F-E643192FE644'],
    ['', 'default', 'preview-885548a', 'A1826CDB-192F-E642-192F-E643192FE644'],
    ['a b/c', 'a_b_c', 'preview-f100e89', null],
  ];
  for (const [given, id, persona, uuid] of cases) {
    const ident = lib.identity(given);
    assert.equal(ident.id, id);
    assert.equal(ident.personaId, persona);
    assert.equal(ident.name, 'Preview User');
    assert.equal(ident.givenName, 'Preview');
    assert.equal(ident.familyName, 'User');
    assert.match(ident.email, /@example\.com$/);
    const u = lib.fakeUuid(ident);
    assert.match(u, /^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$/);
    if (uuid) assert.equal(u, uuid);
  }
  // Hashes wrap at 2^32 rather than growing into doubles.
  assert.ok(lib.djb2('x'.repeat(1000)) < 2 ** 32);
  assert.equal(lib.djb2(''), 5381);
});

test('fake tokens are unsigned JWTs with iat, exp an hour later and quenlor_preview', () => {
  const { lib } = previews('ios');
  const before = Math.floor(Date.now() / 1000);
  const token = lib.fakeJwt({ sub: 'someone', nonce: 'n\u00e9\u{1F600}?>>' });
  const after = Math.floor(Date.now() / 1000);
  const { header, claims, signature } = decodeJwt(token);
  assert.deepEqual(header, { alg: 'none', typ: 'JWT' });
  assert.equal(signature, '');
  assert.equal(claims.sub, 'someone');
  assert.equal(claims.nonce, 'n\u00e9\u{1F600}?>>');
  assert.equal(claims.quenlor_preview, true);
  assert.ok(claims.iat >= before && claims.iat <= after);
  assert.equal(claims.exp, claims.iat + 3600);
});

test('Apple sign-in: prompt, credential, refresh without prompt, sign-out, credential state', async () => {
  const { p, shown } = previews('ios', [1]);
  const apple = p.get('expo', 'ExpoAppleAuthentication', () => ({ realOnly: () => 'real' }));
  assert.equal(await apple.isAvailableAsync(), true);
  assert.equal(apple.realOnly(), 'real', 'members the fake lacks come from the real module');

  const cred = await apple.requestAsync({ requestedOperation: 1, requestedScopes: [0, 1], nonce: 'abc', state: 'st' });
  assert.equal(shown.length, 1);
  assert.equal(shown[0].title, 'Sign in with Apple (preview)');
  assert.deepEqual(shown[0].buttons, ['Cancel', 'Continue']);
  assert.equal(shown[0].cancel, 0);
  assert.equal(shown[0].message,
    "This preview fakes this sign-in. The real one only works in your app's own build (the Install or " +
    'Emulators screen in Quenlor).\n\nAsk your Quenlor chat to help set up the real one.\n\nContinue as Preview User?');
  assert.equal(cred.user, '000000.' + p.identity.personaId + '.0000');
  assert.equal(cred.state, 'st');
  assert.equal(cred.fullName.givenName, 'Preview');
  assert.equal(cred.fullName.familyName, 'User');
  assert.equal(cred.email, p.identity.email);
  assert.equal(cred.realUserStatus, 2);
  assert.match(cred.authorizationCode, /^quenlor-preview-[0-9a-z]+$/);
  const { claims } = decodeJwt(cred.identityToken);
  assert.equal(claims.aud, 'quenlor.run-app.preview');
  assert.equal(claims.nonce, 'abc');
  assert.match(claims.iss, /apple\.com/);
  assert.equal(await apple.getCredentialStateAsync(cred.user), 1);
  assert.equal(await apple.getCredentialStateAsync('000000.other.0000'), 2);

  // Scopes not asked for stay null.
  const refreshed = await apple.requestAsync({ requestedOperation: 2, requestedScopes: [] });
  assert.equal(shown.length, 1, 'a refresh while signed in shows no prompt');
  assert.equal(refreshed.user, cred.user);
  assert.equal(refreshed.fullName, null);
  assert.equal(refreshed.email, null);

  const out = await apple.requestAsync({ requestedOperation: 3 });
  assert.ok(Object.values(out).every((v) => v === null), JSON.stringify(out));
  assert.equal(await apple.getCredentialStateAsync(cred.user), 2);
});

test('Apple sign-in: cancel and dismiss throw ERR_REQUEST_CANCELED; refresh when signed out prompts', async () => {
  for (const answer of [0, -1]) {
    const { p, shown } = previews('ios', [answer]);
    const apple = p.get('expo', 'ExpoAppleAuthentication');
    await assert.rejects(apple.requestAsync({ requestedOperation: 2 }), (e) => {
      assert.equal(e.code, 'ERR_REQUEST_CANCELED');
      assert.equal(e.message, 'The user canceled the authorization attempt.');
      return true;
    });
    assert.equal(shown.length, 1);
  }
});

test('Apple sign-in is an iOS fake only', () => {
  const { p } = previews('android');
  assert.equal(p.get('expo', 'ExpoAppleAuthentication'), undefined);
  assert.equal(p.get('expo', 'ExpoTrackingTransparency'), undefined);
});

test('Google sign-in constants follow the platform', () => {
  const table = [
    ['android', '12501', '4'],
    ['ios', '-5', '-4'],
  ];
  for (const [os, cancelled, required] of table) {
    const { p } = previews(os);
    const g = p.get('native', 'RNGoogleSignin');
    for (const c of [g, g.getConstants()]) {
      assert.equal(c.SIGN_IN_CANCELLED, cancelled);
      assert.equal(c.SIGN_IN_REQUIRED, required);
      assert.equal(c.IN_PROGRESS, 'ASYNC_OP_IN_PROGRESS');
      assert.equal(c.BUTTON_SIZE_ICON, 2);
      assert.equal(c.BUTTON_SIZE_STANDARD, 0);
      assert.equal(c.BUTTON_SIZE_WIDE, 1);
    }
  }
});

test('Google sign-in: signed out, sign in, tokens, scopes, sign out', async () => {
  for (const os of ['android', 'ios']) {
    const { p, shown } = previews(os, [0, 1]);
    const g = p.get('native', 'RNGoogleSignin');
    const required = os === 'android' ? '4' : '-4';
    const isRequired = (e) => e.code === required && e.message === 'No user is signed in (Run App preview).';
    await assert.rejects(g.signInSilently(), isRequired);
    await assert.rejects(g.getTokens(), isRequired);
    await assert.rejects(g.addScopes({ scopes: ['x'] }), isRequired);

    g.configure({ webClientId: 'web-123.apps', scopes: ['calendar', 'email'], offlineAccess: true });
    await assert.rejects(g.signIn({}), (e) =>
      e.code === (os === 'android' ? '12501' : '-5') && e.message === 'The user canceled the sign in request.');
    const user = await g.signIn({});
    assert.equal(shown[1].title, 'Sign in with Google (preview)');
    assert.deepEqual(shown[1].buttons, ['Cancel', 'Continue']);
    assert.match(shown[1].message, /^This preview fakes this sign-in\..*Continue as Preview User\?$/s);
    assert.equal(user.user.id, p.identity.personaId);
    assert.equal(user.user.email, p.identity.email);
    assert.equal(user.user.name, 'Preview User');
    assert.deepEqual(user.scopes, ['openid', 'email', 'profile', 'calendar']);
    assert.match(user.serverAuthCode, /^quenlor-preview-/);
    const { claims } = decodeJwt(user.idToken);
    assert.equal(claims.aud, 'web-123.apps');
    assert.equal(claims.email_verified, true);
    assert.equal(claims.email, p.identity.email);
    assert.match(claims.iss, /accounts\.google\.com/);

    assert.equal((await g.signInSilently()).user.id, p.identity.personaId);
    const tokens = await g.getTokens();
    assert.equal(tokens.idToken, user.idToken);
    assert.ok(tokens.accessToken);
    const added = await g.addScopes({ scopes: ['drive', 'calendar'] });
    if (os === 'android') assert.equal(added, true);
    else assert.deepEqual(added.scopes, ['openid', 'email', 'profile', 'calendar', 'drive']);
    assert.deepEqual(g.getCurrentUser().scopes, ['openid', 'email', 'profile', 'calendar', 'drive']);

    await g.signOut();
    await assert.rejects(g.signInSilently(), isRequired);
  }
});

test('Google sign-in: audience falls back to the iOS client id, then the preview audience; no offline code', async () => {
  const cases = [[{ iosClientId: 'ios-1' }, 'ios-1'], [{}, 'quenlor.run-app.preview']];
  for (const [config, aud] of cases) {
    const { p } = previews('ios', [1]);
    const g = p.get('native', 'RNGoogleSignin');
    g.configure(config);
    const user = await g.signIn();
    assert.equal(decodeJwt(user.idToken).claims.aud, aud);
    assert.equal(user.serverAuthCode, null);
    await g.revokeAccess();
    await assert.rejects(g.getTokens());
  }
});

test('purchases are hidden and the sandbox marker is present', () => {
  const { p } = previews('ios');
  assert.equal(p.hidden('native', 'RNPurchases'), true);
  assert.equal(p.get('native', 'RNPurchases', () => ({ real: true })), undefined);
  assert.deepEqual({ ...p.get('native', 'QuenlorSandbox') }, { quenlorRunApp: true });
});
