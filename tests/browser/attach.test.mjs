// Pages attach to the one receiver of a `yux receiver`: it listens before
// any page is open, every page shows the same run, and settings applied in
// one page restart it for all of them.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startReceiver, runSender, launchBrowser, waitFor, count } from "./live_view_harness.mjs";

const HEADER = "streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns\n";
let receiver, browser;

before(async () => {
  receiver = await startReceiver(["--fps", "60", "--initial-queue-depth", "1", "--streams", "3"]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await receiver?.stop();
});

const text = (page, id) => page.locator(`#${id}`).textContent();
const openPage = async () => {
  const page = await browser.newPage({ viewport: { width: 1000, height: 900 } });
  await page.goto(receiver.url);
  await waitFor(async () => (await text(page, "receiver-state")).startsWith("listening"), 5000, "the receiver's state");
  return page;
};

test("a sender before any page is received, and the page opened afterwards shows its run", async () => {
  await waitFor(() => receiver.streamPort() !== 0, 10000, "the receiver listening");
  assert.equal(receiver.out, HEADER);
  assert.equal(await runSender(receiver.streamPort(), 15), 0);
  const page = await openPage();
  await waitFor(async () => (await text(page, "frame-num")) === "15", 5000, "the run's 15 frames");
  assert.equal(await page.title(), "Yux, 1-streams");
  assert.equal(await page.locator("#stream-figures tbody tr").count(), 1);
  assert.equal(await page.locator("#missed-events").isHidden(), true);
  await page.close();
});

test("two pages show one receiver; Apply in one restarts it, and the other follows", async () => {
  const [first, second] = [await openPage(), await openPage()];
  try {
    for (const page of [first, second]) {
      assert.equal(await text(page, "receiver-state"), "listening, 60 fps, queue depth 1, 3 streams");
      assert.equal(await page.locator("header .addr").textContent(), `127.0.0.1:${receiver.streamPort()}`);
      // The first test's stream is this run's too.
      await waitFor(async () => (await text(page, "frame-num")) === "15", 5000, "the earlier stream");
    }
    assert.equal(await runSender(receiver.streamPort(), 20), 0);
    for (const page of [first, second]) {
      await waitFor(async () => (await page.title()) === "Yux, 2-streams", 5000, "the second stream on each page");
      await waitFor(async () => (await text(page, "frame-num")) === "20", 5000, "its 20 frames");
    }

    // Apply in the first page.
    await first.click("button.settings");
    await first.fill("#settingsFps", "50");
    await first.fill("#settingsQueueDepth", "2");
    await first.fill("#settingsStreams", "9");
    await first.fill("#settingsTag", "lab2,");
    await first.click("#settings .main-action");
    await waitFor(() => count(receiver.out, HEADER) === 2, 5000, "the restarted receiver");
    for (const page of [first, second]) {
      await waitFor(async () => (await text(page, "receiver-state")) === "listening, 50 fps, queue depth 2, 9 streams",
        5000, "the new state on each page");
      assert.equal(await text(page, "frame-num"), "--");
      assert.equal(await page.title(), "Yux");
    }
    // The other page's dialog opens with the settings the first applied.
    await second.click("button.settings");
    assert.deepEqual([await second.inputValue("#settingsFps"), await second.inputValue("#settingsQueueDepth"),
      await second.inputValue("#settingsStreams"), await second.inputValue("#settingsTag")], ["50", "2", "9", "lab2,"]);
    await second.click("#settings .btn:not(.main-action)");
    // One settings message in all: the cancelled dialog sent none (a page
    // also says when it is hidden or shown, in messages of its own).
    assert.equal(count(receiver.out, 'received message: Text(Utf8Bytes(b"{\\"fps\\"'), 1);

    // The new run's frames reach both; a page that goes stops nothing.
    assert.equal(await runSender(receiver.streamPort(), 10), 0);
    for (const page of [first, second]) {
      await waitFor(async () => (await text(page, "frame-num")) === "10", 5000, "the new run's frames");
    }
    await second.close();
    assert.equal(await runSender(receiver.streamPort(), 12), 0);
    await waitFor(async () => (await text(first, "frame-num")) === "12", 5000, "a stream after the other page left");
    assert.equal(count(receiver.out, HEADER), 2);
    // The last lines may reach the pipe after the page showed their frames.
    await waitFor(() => count(receiver.out, "\nlab2,1,") >= 12, 5000, "the stream's 12 report lines");
    assert.equal(count(receiver.out, "\nlab2,1,"), 12);
  } finally {
    await first.close();
    if (!second.isClosed()) await second.close();
  }
});
