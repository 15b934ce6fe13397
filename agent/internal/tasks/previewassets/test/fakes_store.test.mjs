// The fake store behind ExpoIap and the RnIap nitro object.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadGuest, scriptedSheet } from './stubs/guest.mjs';

const CANCEL = 0, FAIL = 1, BUY = 2;

function previews(os, answers = []) {
  const { createPreviews } = loadGuest()('fakes/previews.js');
  const s = scriptedSheet(answers);
  return { p: createPreviews({ os, sheet: s.sheet }), shown: s.shown };
}

test('products: titles, prices and the store-style fields of each platform', async () => {
  const titles = [
    ['pro.monthly_plan-v2', 'Pro Monthly Plan V2'],
    ['coins', 'Coins'],
    ['a..b', 'A B'],
  ];
  for (const [sku, title] of titles) assert.equal(previews('ios').p.store.title(sku), title);

  const ios = previews('ios').p.get('expo', 'ExpoIap');
  const [one] = await ios.fetchProducts({ skus: ['remove_ads'], type: 'inapp' });
  assert.equal(one.title, 'Remove Ads');
  assert.equal(one.price, 0.99);
  assert.equal(one.displayPrice, '$0.99');
  assert.equal(one.currency, 'USD');
  assert.equal(one.typeIOS, 'non-consumable');
  const [sub] = await ios.fetchProducts({ skus: ['pro.monthly'], type: 'subs' });
  assert.equal(sub.price, 4.99);
  assert.equal(sub.displayPrice, '$4.99');
  assert.equal(sub.typeIOS, 'auto-renewable-subscription');
  assert.equal(sub.subscriptionPeriodUnitIOS, 'month');
  assert.equal(sub.subscriptionPeriodNumberIOS, 1);
  assert.equal(sub.subscriptionGroupIdIOS, 'quenlor-preview');

  const android = previews('android').p.get('nitro', 'RnIap');
  const [aone, asub] = [...await android.fetchProducts(['gems'], 'inapp'), ...await android.fetchProducts(['vip'], 'subs')];
  assert.equal(aone.oneTimePurchaseOfferDetailsAndroid.formattedPrice, '$0.99');
  assert.equal(aone.oneTimePurchaseOfferDetailsAndroid.priceAmountMicros, '990000');
  assert.equal(aone.subscriptionOfferDetailsAndroid, undefined);
  const [offer] = asub.subscriptionOfferDetailsAndroid;
  assert.equal(asub.subscriptionOfferDetailsAndroid.length, 1);
  assert.equal(offer.basePlanId, 'preview');
  assert.equal(offer.offerToken, 'quenlor-preview-offer:vip');
  assert.equal(offer.pricingPhases.pricingPhaseList[0].billingPeriod, 'P1M');
  assert.equal(offer.pricingPhases.pricingPhaseList[0].formattedPrice, '$4.99');
});

test('ExpoIap purchase on iOS: the Apple SKU, the prompt, the purchase and its event', async () => {
  const { p, shown } = previews('ios', [BUY, BUY]);
  const iap = p.get('expo', 'ExpoIap');
  assert.equal(await iap.initConnection(), true);
  const events = [];
  iap.addListener('purchase-updated', (x) => events.push(['updated', x]));
  iap.addListener('purchase-error', (x) => events.push(['error', x]));

  const bought = await iap.requestPurchase({ request: { ios: { sku: 'pro.monthly' }, android: { skus: ['other'] } }, type: 'subs' });
  assert.equal(shown[0].title, 'Buy Pro Monthly (preview)');
  assert.deepEqual(shown[0].buttons, ['Cancel', 'Fail', 'Buy']);
  assert.equal(shown[0].cancel, 0);
  assert.equal(shown[0].message,
    "This preview fakes purchases, so you won't be charged. Real purchases only work in your app's own build " +
    '(the Install or Emulators screen in Quenlor).\n\nAsk your Quenlor chat to help set up the real one.');
  assert.equal(Array.isArray(bought), false);
  assert.equal(bought.productId, 'pro.monthly');
  assert.match(bought.id, /^quenlor-preview-[0-9a-z]+-\d+$/);
  assert.equal(bought.transactionId, bought.id);
  assert.equal(bought.purchaseToken, bought.id);
  assert.equal(bought.purchaseState, 'purchased');
  assert.equal(bought.store, 'apple');
  assert.equal(bought.environmentIOS, 'Xcode');
  const days = (bought.expirationDateIOS - bought.transactionDate) / 86400000;
  assert.equal(days, 30);
  assert.deepEqual(events, [['updated', bought]]);

  // A new purchase of the same product replaces the older one.
  const again = await iap.requestPurchase({ request: { ios: { sku: 'pro.monthly' } }, type: 'subs' });
  assert.notEqual(again.id, bought.id);
  assert.deepEqual((await iap.getAvailablePurchases()).map((x) => x.id), [again.id]);
  const active = await iap.getActiveSubscriptions(['pro.monthly']);
  assert.equal(active.length, 1);
  assert.equal(active[0].productId, 'pro.monthly');
  assert.equal(active[0].isActive, true);
  assert.deepEqual(await iap.getActiveSubscriptions(['something.else']), []);
  assert.equal(await iap.getStorefront(), 'USA');
  assert.deepEqual(await iap.getAppOwnership(), { status: 'licensed', storeId: 'apple' });
});

test('failed and cancelled purchases: answers, events and listeners on both platforms and libraries', async () => {
  const failed = { code: 'service-error', responseCode: 6, message: 'Simulated purchase failure (Run App preview).' };
  const cancelled = { code: 'user-cancelled', responseCode: 1, message: 'Purchase cancelled.' };
  const cases = [
    // os, library, sheet answer, expected answer, expected error
    ['ios', 'ExpoIap', FAIL, null, failed],
    ['ios', 'ExpoIap', CANCEL, null, cancelled],
    ['ios', 'ExpoIap', -1, null, cancelled],
    ['android', 'ExpoIap', FAIL, [], failed],
    ['android', 'ExpoIap', CANCEL, [], cancelled],
    ['ios', 'RnIap', FAIL, null, failed],
    ['android', 'RnIap', CANCEL, null, cancelled],
    ['android', 'RnIap', FAIL, null, failed],
  ];
  for (const [os, lib, answer, expected, error] of cases) {
    const { p } = previews(os, [answer]);
    const errors = [];
    const updates = [];
    let store;
    if (lib === 'ExpoIap') {
      store = p.get('expo', 'ExpoIap');
      store.addListener('purchase-error', (e) => errors.push(e));
      store.addListener('purchase-updated', (e) => updates.push(e));
    } else {
      store = p.get('nitro', 'RnIap');
      store.addPurchaseErrorListener((e) => errors.push(e));
      store.addPurchaseUpdatedListener((e) => updates.push(e));
    }
    const got = await store.requestPurchase({ ios: { sku: 'gems' }, android: { skus: ['gems'] } });
    const label = `${os} ${lib} ${answer}`;
    assert.deepEqual(got, expected, label);
    assert.equal(errors.length, 1, label);
    assert.deepEqual({ code: errors[0].code, responseCode: errors[0].responseCode, message: errors[0].message }, error, label);
    assert.deepEqual(updates, [], label);
    assert.deepEqual(await store.getAvailablePurchases(), [], label);
  }
});

test('Android purchases: the first SKU, a one-element list, acknowledge vs consume', async () => {
  const { p, shown } = previews('android', [BUY, BUY, BUY]);
  const rn = p.get('nitro', 'RnIap');
  const seen = [];
  rn.addPurchaseUpdatedListener((x) => seen.push(x.productId));
  // RnIap takes the SKU from the Google part of the request.
  const list = await rn.requestPurchase({ request: { ios: { sku: 'apple.sku' }, google: { skus: ['gold.pack', 'x'] } }, type: 'inapp' });
  assert.equal(shown[0].title, 'Buy Gold Pack (preview)');
  assert.equal(list.length, 1);
  const [gold] = list;
  assert.equal(gold.productId, 'gold.pack');
  assert.equal(gold.store, 'google');
  assert.equal(gold.purchaseStateAndroid, 1);
  assert.equal(gold.isAcknowledgedAndroid, false);
  assert.equal(gold.packageNameAndroid, 'quenlor.run-app.preview');
  assert.deepEqual(seen, ['gold.pack']);

  // Finishing a non-consumable acknowledges and keeps it.
  assert.equal(await rn.finishTransaction({ android: { purchaseToken: gold.purchaseToken, isConsumable: false } }), true);
  const [kept] = await rn.getAvailablePurchases();
  assert.equal(kept.id, gold.id);
  assert.equal(kept.isAcknowledgedAndroid, true);

  const [coins] = await rn.requestPurchase({ android: { skus: ['coins'] } });
  const [vip] = await rn.requestPurchase({ android: { skus: ['vip'] }, type: 'subs' });
  assert.deepEqual((await rn.getAvailablePurchases({ type: 'subs' })).map((x) => x.productId), ['vip']);
  assert.deepEqual((await rn.getAvailablePurchases({ type: 'inapp' })).map((x) => x.productId).sort(), ['coins', 'gold.pack']);
  // Finishing a consumable removes it.
  await rn.finishTransaction({ purchase: coins, isConsumable: true });
  assert.deepEqual((await rn.getAvailablePurchases()).map((x) => x.productId).sort(), ['gold.pack', 'vip']);
  assert.deepEqual((await rn.getActiveSubscriptions()).map((x) => x.productId), ['vip']);
  assert.equal(vip.isAutoRenewing, true);
  assert.deepEqual(JSON.parse(await rn.getAppOwnership()), { status: 'licensed', storeId: 'play' });
});

test('ExpoIap on Android: the first SKU of the request and consume/acknowledge calls', async () => {
  const { p } = previews('android', [BUY]);
  const iap = p.get('expo', 'ExpoIap');
  const list = await iap.requestPurchase({ request: { skus: ['hearts', 'later'] } });
  assert.deepEqual(list.map((x) => x.productId), ['hearts']);
  await iap.acknowledgePurchaseAndroid(list[0].purchaseToken);
  assert.equal((await iap.getAvailablePurchases())[0].isAcknowledgedAndroid, true);
  await iap.consumePurchaseAndroid(list[0].purchaseToken);
  assert.deepEqual(await iap.getAvailablePurchases(), []);
});

test('iOS finishing never acknowledges, and consumables still go', async () => {
  const { p } = previews('ios', [BUY, BUY]);
  const iap = p.get('expo', 'ExpoIap');
  const a = await iap.requestPurchase({ request: { ios: { sku: 'a' } } });
  const b = await iap.requestPurchase({ request: { ios: { sku: 'b' } } });
  await iap.finishTransaction({ purchase: a, isConsumable: false });
  await iap.finishTransaction(b, true);
  const left = await iap.getAvailablePurchases();
  assert.deepEqual(left.map((x) => x.productId), ['a']);
  assert.equal(left[0].isAcknowledgedAndroid, undefined);
  assert.equal(left[0].expirationDateIOS, undefined, 'one-time products do not expire');
  assert.equal(await iap.restorePurchases(), undefined);
});

test('a request naming no SKU for the platform shows no prompt and fails', async () => {
  const cases = [['ios', { request: { android: { skus: ['only.android'] } } }], ['android', { request: { ios: { sku: 'only.ios' } } }]];
  for (const [os, req] of cases) {
    const { p, shown } = previews(os, []);
    const iap = p.get('expo', 'ExpoIap');
    const errors = [];
    iap.addListener('purchase-error', (e) => errors.push(e));
    const got = await iap.requestPurchase(req);
    assert.deepEqual(got, os === 'android' ? [] : null);
    assert.equal(shown.length, 0);
    assert.equal(errors.length, 1);
    assert.equal(errors[0].code, 'developer-error');
  }
});
