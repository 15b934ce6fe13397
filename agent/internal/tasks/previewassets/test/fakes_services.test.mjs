// Push tokens, tracking, store review and background tasks.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadGuest, scriptedSheet, frame } from './stubs/guest.mjs';

function previews(os, answers = []) {
  const { createPreviews } = loadGuest()('fakes/previews.js');
  const s = scriptedSheet(answers);
  return { p: createPreviews({ os, sheet: s.sheet }), shown: s.shown };
}

function withFetch(t) {
  const original = globalThis.fetch;
  const calls = [];
  // Like the browser's fetch, it must be called on the window.
  globalThis.fetch = async function (input) {
    if (this !== undefined && this !== globalThis) throw new TypeError('Illegal invocation');
    calls.push(typeof input === 'string' ? input : input.url);
    return 'network';
  };
  t.after(() => { globalThis.fetch = original; });
  return calls;
}

test('push tokens: iOS repeats the persona hash, Android names the persona', async (t) => {
  withFetch(t);
  const ios = previews('ios').p;
  assert.equal(await ios.get('expo', 'ExpoPushTokenManager').getDevicePushTokenAsync(), 'a1826cdb'.repeat(8));
  const android = previews('android').p;
  assert.equal(await android.get('expo', 'ExpoPushTokenManager').getDevicePushTokenAsync(), 'quenlor-preview:preview-885548a');
});

test('the first token request makes Expo push-token requests answer locally', async (t) => {
  const network = withFetch(t);
  const { p } = previews('ios');
  const before = await fetch('https://exp.host/--/api/v2/push/getExpoPushToken', { method: 'POST' });
  assert.equal(before, 'network', 'fetch is left alone until a token is asked for');
  const manager = p.get('expo', 'ExpoPushTokenManager');
  await manager.getDevicePushTokenAsync();
  await manager.getDevicePushTokenAsync();

  const local = [
    'https://exp.host/--/api/v2/push/getExpoPushToken',
    { url: 'https://exp.host/--/api/v2/push/getExpoPushToken?x=1' },
    'https://proxy.example/push/v2/getExpoPushToken',
  ];
  for (const input of local) {
    const answer = await fetch(input, { method: 'POST', body: '{}' });
    assert.equal(answer.status, 200);
    assert.deepEqual(await answer.json(), { data: { expoPushToken: 'ExponentPushToken[quenlor-preview-preview-885548a]' } });
  }
  const passed = [
    'https://exp.host/--/api/v2/pushy/getExpoPushToken',
    'https://exp.host/getExpoPushToken/push',
    'https://exp.host/--/api/v2/push/send?q=getExpoPushToken',
    'https://example.com/data.json',
  ];
  for (const url of passed) assert.equal(await fetch(url), 'network', url);
  const api = { fetch: globalThis.fetch };
  assert.equal(await api.fetch('https://example.com/data.json'), 'network', 'called on the window whatever the receiver');
  network.pop();
  assert.deepEqual(network, ['https://exp.host/--/api/v2/push/getExpoPushToken', ...passed]);
});

test("getDevicePushTokenAsync: the device OS and token; concurrent calls share one request", async (t) => {
  withFetch(t);
  const load = loadGuest({ globals: { __QUENLOR_FRAME__: frame('android') } });
  const getToken = load('fakes/web/expo-notifications/getDevicePushTokenAsync.js').default;
  const manager = load('fakes/web/expo-notifications/PushTokenManager.js').default;
  const runtime = load('fakes/runtime.js');
  assert.equal(manager, runtime.expoModule('ExpoPushTokenManager'), 'the file hands out the runtime fake');

  const real = manager.getDevicePushTokenAsync;
  let calls = 0;
  let release;
  manager.getDevicePushTokenAsync = () => {
    calls += 1;
    return new Promise((resolve) => { release = () => resolve(real()); });
  };
  const a = getToken();
  const b = getToken();
  // Let the shared request reach the manager.
  const deadline = Date.now() + 30000;
  while (!release) {
    assert.ok(Date.now() < deadline, 'the token request never reached the manager');
    await new Promise((r) => setImmediate(r));
  }
  release();
  const [ta, tb] = await Promise.all([a, b]);
  assert.equal(calls, 1);
  assert.deepEqual(ta, { type: 'android', data: 'quenlor-preview:preview-885548a' });
  assert.deepEqual(tb, ta);

  // Once settled, the next call asks again; a failure is not kept either.
  manager.getDevicePushTokenAsync = () => { calls += 1; return Promise.reject(new Error('boom')); };
  await assert.rejects(getToken(), /boom/);
  manager.getDevicePushTokenAsync = () => { calls += 1; return real(); };
  assert.deepEqual(await getToken(), ta);
  assert.equal(calls, 3);
});

test('server registration: the fake UUID and the kept registration info', async () => {
  const load = loadGuest({ globals: { __QUENLOR_FRAME__: frame('ios') } });
  const reg = load('fakes/web/expo-notifications/ServerRegistrationModule.js').default;
  assert.equal(await reg.getInstallationIdAsync(), 'A1826CDB-192F-E642-192F-E643192FE644');
  assert.equal(await reg.getRegistrationInfoAsync(), null);
  await reg.setRegistrationInfoAsync('{"a":1}');
  assert.equal(await reg.getRegistrationInfoAsync(), '{"a":1}');
});

test('tracking: undetermined, then the prompt decides granted or denied once', async () => {
  const cases = [[1, 'granted', true], [0, 'denied', false], [-1, 'denied', false]];
  for (const [answer, status, granted] of cases) {
    const { p, shown } = previews('ios', [answer]);
    const tt = p.get('expo', 'ExpoTrackingTransparency');
    assert.equal((await tt.getPermissionsAsync()).status, 'undetermined');
    assert.equal(tt.getAdvertisingId(), '00000000-0000-0000-0000-000000000000');
    const got = await tt.requestPermissionsAsync();
    assert.equal(got.status, status);
    assert.equal(got.granted, granted);
    assert.equal(shown[0].title, 'Allow this app to track your activity? (preview)');
    assert.deepEqual(shown[0].buttons, ['Ask App Not to Track', 'Allow']);
    assert.equal(shown[0].cancel, 0);
    assert.equal(shown[0].message,
      "This preview fakes the App Tracking Transparency prompt; the real one appears in your app's own build " +
      '(the Install or Emulators screen in Quenlor).\n\nAsk your Quenlor chat to help set up the real one.');
    assert.equal((await tt.requestTrackingPermissionsAsync()).status, status, 'asked only once');
    assert.equal(shown.length, 1);
    assert.equal(tt.getAdvertisingId(), granted ? 'A1826CDB-192F-E642-192F-E643192FE644' : '00000000-0000-0000-0000-000000000000');
  }
});

test('store review: the store name by platform, and null whatever is tapped', async () => {
  for (const [os, store] of [['ios', 'App Store'], ['android', 'Google Play']]) {
    for (const answer of [0, 1, -1]) {
      const { p, shown } = previews(os, [answer]);
      const review = p.get('expo', 'ExpoStoreReview');
      assert.equal(await review.isAvailableAsync(), true);
      assert.equal(await review.requestReview(), null);
      assert.equal(shown[0].title, 'Enjoying this app? (preview)');
      assert.deepEqual(shown[0].buttons, ['Not Now', 'Rate']);
      assert.equal(shown[0].cancel, 0);
      assert.equal(shown[0].message, `This preview fakes the ${store} review prompt. The real one rates your published ` +
        "app, from your app's own build.\n\nAsk your Quenlor chat to help set up the real one.");
    }
  }
});

test('background tasks run through the task-manager listeners and finish without the real module', async () => {
  const realCalls = [];
  const realManager = {
    addListener: (name) => { realCalls.push(['addListener', name]); return { remove: () => realCalls.push(['remove', name]) }; },
    isTaskRegisteredAsync: async (name) => name === 'native-task',
    getRegisteredTasksAsync: async () => [{ taskName: 'native-task', taskType: 'location', options: {} }],
    notifyTaskFinishedAsync: async (name, response) => { realCalls.push(['notify', name, response.eventId]); },
    realOnly: () => 'real',
  };
  const { p } = previews('ios');
  const bg = p.get('expo', 'ExpoBackgroundTask');
  const tm = p.get('expo', 'ExpoTaskManager', () => realManager);
  assert.equal(await bg.getStatusAsync(), 2);
  assert.equal(tm.realOnly(), 'real');
  assert.equal(tm.EVENT_NAME, 'TaskManager.executeTask');

  assert.equal(await bg.triggerTaskWorkerForTestingAsync(), false, 'nothing registered, nothing ran');

  // The task manager's own event listener, the way expo-task-manager installs it.
  const ran = [];
  const sub = tm.addListener('TaskManager.executeTask', async ({ executionInfo }) => {
    ran.push(executionInfo.taskName + ' ' + executionInfo.eventId);
    await tm.notifyTaskFinishedAsync(executionInfo.taskName, { eventId: executionInfo.eventId, result: 1 });
  });
  assert.equal(await bg.triggerTaskWorkerForTestingAsync(), false, 'a listener but no task');

  await bg.registerTaskAsync('sync', { minimumInterval: 15 });
  await bg.registerTaskAsync('upload');
  assert.equal(await tm.isTaskRegisteredAsync('sync'), true);
  assert.equal(await tm.isTaskRegisteredAsync('native-task'), true);
  assert.equal(await tm.isTaskRegisteredAsync('other'), false);
  assert.deepEqual(await tm.getTaskOptionsAsync('sync'), { minimumInterval: 15 });
  assert.deepEqual((await tm.getRegisteredTasksAsync()).map((x) => x.taskName), ['native-task', 'sync', 'upload']);

  assert.equal(await bg.triggerTaskWorkerForTestingAsync(), true);
  assert.deepEqual(ran.sort(), ['sync quenlor-preview-1', 'upload quenlor-preview-2']);
  // Preview events are acknowledged by the fake; others still reach the real module.
  assert.deepEqual(realCalls.filter((c) => c[0] === 'notify'), []);
  await tm.notifyTaskFinishedAsync('native-task', { eventId: 'native-9' });
  assert.deepEqual(realCalls.filter((c) => c[0] === 'notify'), [['notify', 'native-task', 'native-9']]);

  await bg.unregisterTaskAsync('upload');
  ran.length = 0;
  assert.equal(await bg.triggerTaskWorkerForTestingAsync(), true);
  assert.deepEqual(ran, ['sync quenlor-preview-3']);

  sub.remove();
  assert.deepEqual(realCalls.filter((c) => c[0] !== 'notify'), [['addListener', 'TaskManager.executeTask'], ['remove', 'TaskManager.executeTask']]);
  assert.equal(await bg.triggerTaskWorkerForTestingAsync(), false, 'no listener left');
});

test('a failing background task is reported and does not stop the others', async (t) => {
  const warnings = [];
  const { createPreviews } = loadGuest()('fakes/previews.js');
  const p = createPreviews({ os: 'android', warn: (m) => warnings.push(m) });
  const bg = p.get('expo', 'ExpoBackgroundTask');
  const tm = p.get('expo', 'ExpoTaskManager');
  const ran = [];
  tm.addListener('TaskManager.executeTask', ({ executionInfo }) => {
    if (executionInfo.taskName === 'bad') throw new Error('task broke');
    ran.push(executionInfo.taskName);
  });
  await bg.registerTaskAsync('bad');
  await bg.registerTaskAsync('good');
  assert.equal(await bg.triggerTaskWorkerForTestingAsync(), true);
  assert.deepEqual(ran, ['good']);
  assert.equal(warnings.length, 1);
  assert.match(warnings[0], /bad.*task broke/);
});
