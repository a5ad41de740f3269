// What a person sees in the live view while real senders stream into it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startReceiver, runSender, launchBrowser, waitFor, sleep, reportLines, count } from "./live_view_harness.mjs";

const HEADER = "streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns\n";
let receiver, browser, page;

before(async () => {
  receiver = await startReceiver();
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1000, height: 1100 } });
  await page.goto(receiver.url);
  await waitFor(() => receiver.out === HEADER, 10000, "the page's receiver");
});

after(async () => {
  await browser?.close();
  await receiver?.stop();
});

const text = (id) => page.locator(`#${id}`).textContent();
const pointsOf = async (id) => {
  const d = await page.locator(`#${id}`).getAttribute("d");
  return d ? d.slice(1).trim().split(/\s+/).length / 2 : 0;
};

test("before any frame every figure shows --", async () => {
  assert.equal(await page.title(), "Yux");
  for (const id of ["frame-num", "frame-num-time", "average-throughput", "average-delay"]) {
    assert.equal(await text(id), "--");
  }
  assert.equal(await text("average-throughput-unit"), "Mbps");
  assert.equal(await text("average-delay-unit"), "ms");
  assert.equal(await page.locator(".legend .chip").count(), 0);
  assert.match(await page.locator("header .title").textContent(), /Yux\s+receiver\s+1\.5\.1/);
});

test("the Connect to badge shows where this page's receiver listens", async () => {
  const badge = page.locator("header .addr");
  await waitFor(async () => (await badge.textContent()) !== "--", 5000, "the receiver's address");
  assert.equal(await badge.textContent(), `127.0.0.1:${receiver.streamPort()}`);
  assert.notEqual(receiver.streamPort(), 0);
  // A second receiver's page, whose receiver finds that port taken, shows
  // it does not listen, and why in the tooltip.
  const other = await startReceiver(["--fps", "60", "--initial-queue-depth", "1",
    "--listen", `127.0.0.1:${receiver.streamPort()}`]);
  try {
    const otherPage = await browser.newPage();
    await otherPage.goto(other.url);
    const otherBadge = otherPage.locator("header .addr");
    await waitFor(async () => /Address already in use/.test(await otherBadge.getAttribute("title") ?? ""), 5000,
      "the busy port's report");
    assert.equal(await otherBadge.textContent(), "--");
    assert.match(await otherBadge.getAttribute("title"), /^Problems!\n/);
    await otherPage.close();
  } finally {
    await other.stop();
  }
});

test("one stream: figures and plot agree with the report lines", async () => {
  assert.equal(await runSender(receiver.streamPort(), 30), 0);
  await waitFor(async () => (await text("frame-num")) === "30", 10000, "30 frames on the page");
  assert.equal(await page.title(), "Yux, 1-streams");
  const lines = reportLines(receiver.out);
  assert.equal(lines.length, 30);
  // The figures come from the events, whose times precede the lines' by the
  // hand-over: compare with loose bounds, sizes exactly.
  const events = await page.evaluate(() => ({
    delays: g_frame_delays[0], times: g_frame_times[0], sizes: g_frame_sizes[0],
  }));
  assert.deepEqual(events.sizes, lines.map((l) => l.size));
  events.delays.forEach((delay, i) => assert.ok(delay <= lines[i].delay, `frame ${i + 1} delay`));
  const span = Math.max(...events.times) - Math.min(...events.times);
  const bits = events.sizes.reduce((a, b) => a + b, 0) * 8;
  assert.equal(await text("average-throughput"), (bits / (span / 1e9) / 1e6).toPrecision(4));
  const meanDelay = events.delays.reduce((a, b) => a + b, 0) / events.delays.length;
  const shown = await page.evaluate((ns) => formatDuration(ns), meanDelay);
  assert.equal(await text("average-delay"), shown[0]);
  assert.equal(await text("average-delay-unit"), shown[1]);
  assert.match(await text("frame-num-time"), /^over the past [0-9.]+(ms|s)$/);
  assert.equal(await pointsOf("frame-delay-series-0"), 30);
  assert.equal(await page.locator("#frame-delay-plot").locator("xpath=..").locator(".legend .chip").count(), 1);
  // Throughput: the stream's seconds and the aggregate in the next path.
  assert.ok(await pointsOf("frame-size-series-0") >= 1);
  assert.equal(await pointsOf("frame-size-series-1"), await pointsOf("frame-size-series-0"));
  const legend = await page.locator("#frame-size-plot").locator("xpath=..").locator(".legend").textContent();
  assert.match(legend, /127\.0\.0\.1:\d+ .*Aggregate/);
});

test("dragging opens the popup and its close button removes the highlight", async () => {
  const plot = page.locator("#frame-delay-plot");
  const box = await plot.boundingBox();
  await page.mouse.move(box.x + box.width * 0.8, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.7, box.y + box.height / 2);
  const popup = page.locator("#frame-delay-plot").locator("xpath=..").locator(".plot-popup");
  assert.equal(await popup.isVisible(), true);
  assert.match(await popup.locator(".head").textContent(), /^frame # =\u00a0\d+$/);
  assert.equal(await popup.locator(".row").count(), 1);
  assert.match(await popup.locator(".row").textContent(), /^delay\[⯀\] =\u00a0[0-9.e+]+(ns|µs|ms|s)$/);
  assert.equal(await plot.locator(".vhighlight line").count(), 1);
  // Left of the plot area: the popup hides.
  // Inside the SVG but left of the plot area (its left margin holds the labels).
  await page.mouse.move(box.x + box.width * 0.03, box.y + box.height / 2);
  assert.equal(await popup.isVisible(), false, "hidden left of the plot area");
  await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2);
  await page.mouse.up();
  assert.equal(await popup.isVisible(), true);
  await popup.locator(".popup-close").click();
  assert.equal(await popup.isVisible(), false, "hidden by its close button");
  assert.equal(await plot.locator(".vhighlight line").count(), 0);
});

test("the settings dialog: cancel, close and refused values send nothing", async () => {
  const before = count(receiver.out, "received message");
  await page.click("button.settings");
  await page.click("#settings .btn:not(.main-action)");
  assert.equal(await page.locator("#settings").isVisible(), false);
  await page.click("button.settings");
  await page.fill("#settingsFps", "500");
  await page.click("#settings .popup-close");
  assert.equal(await page.locator("#settings").isVisible(), false);
  for (const fps of ["0", "500"]) {
    await page.click("button.settings");
    await page.fill("#settingsFps", fps);
    await page.click("#settings .main-action");
    // The form check keeps the dialog open and sends nothing.
    assert.equal(await page.locator("#settings").isVisible(), true);
    await page.click("#settings .popup-close");
  }
  await sleep(200);
  assert.equal(count(receiver.out, "received message"), before);
});

test("apply restarts the receiver; two streams show as two", async () => {
  await page.click("button.settings");
  await page.fill("#settingsFps", "50");
  await page.fill("#settingsQueueDepth", "");
  await page.click("#settings .main-action");
  await waitFor(() => count(receiver.out, HEADER) === 2, 5000, "a restarted receiver");
  // The restarted receiver listens on a port of its own, which the badge shows.
  await waitFor(async () => (await page.locator("header .addr").textContent()) === `127.0.0.1:${receiver.streamPort()}`,
    5000, "the new address in the badge");
  assert.match(receiver.out, /received message: Text\(Utf8Bytes\(b"\{\\"fps\\":50,\\"initial_queue_depth\\":1,\\"streams\\":9,\\"tag\\":\\"\\"\}"\)\)\n/);
  const senders = await Promise.all([runSender(receiver.streamPort(), 20), runSender(receiver.streamPort(), 20)]);
  assert.deepEqual(senders, [0, 0]);
  await waitFor(async () => (await page.title()) === "Yux, 2-streams", 10000, "two streams");
  await waitFor(async () => (await pointsOf("frame-delay-series-1")) === 20, 10000, "stream 1's points");
  // Stream 0's first 20 frames add to the first run's values: still 30 points.
  assert.equal(await pointsOf("frame-delay-series-0"), 30);
  const throughputLegend = page.locator("#frame-size-plot").locator("xpath=..").locator(".legend .chip");
  assert.equal(await throughputLegend.count(), 3);
  assert.match(await throughputLegend.nth(2).textContent(), /Aggregate/);
  assert.equal(await page.locator("#frame-delay-plot").locator("xpath=..").locator(".legend .chip").count(), 2);
});
