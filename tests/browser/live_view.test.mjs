// What a person sees in the live view while real senders stream into it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { networkInterfaces } from "node:os";
import { YUX, startReceiver, runSender, launchBrowser, waitFor, sleep, reportLines, count, installSceneReaders }
  from "./live_view_harness.mjs";

const HEADER = "streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns\n";
let receiver, browser, page;
const requested = [];
const consoleErrors = [];

before(async () => {
  receiver = await startReceiver();
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1000, height: 1100 }, acceptDownloads: true });
  page.on("request", (request) => requested.push(new URL(request.url()).pathname));
  page.on("console", (message) => { if (message.type() === "error") consoleErrors.push(message.text()); });
  await installSceneReaders(page);
  await page.goto(receiver.url);
  await waitFor(() => receiver.out === HEADER, 10000, "the page's receiver");
});

after(async () => {
  await browser?.close();
  await receiver?.stop();
});

const text = (id) => page.locator(`#${id}`).textContent();
// The points of a series' line as the plot drew it last.
const pointsOf = (id) => page.evaluate((seriesId) => plotPointCount(seriesId), id);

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

test("the favicon is part of the page: no request for it, no console error", async () => {
  assert.match(await page.locator('link[rel="icon"]').getAttribute("href"), /^data:image\/svg\+xml,/);
  assert.deepEqual(requested.filter((path) => path !== "/" && path !== "/events"), []);
  assert.deepEqual(consoleErrors, []);
});

test("text is readable: contrast of at least 4.5:1 against its background", async () => {
  // Each text's colour as the browser computes it, with the background it is drawn on.
  const colours = await page.evaluate(() => {
    const computed = (parent, className, tag = "span") => {
      const element = document.createElement(tag);
      element.className = className;
      document.querySelector(parent).appendChild(element);
      const colour = getComputedStyle(element).color;
      element.remove();
      return colour;
    };
    const probe = document.createElement("span");
    probe.style.color = legendFontColor;
    document.body.appendChild(probe);
    const axis = getComputedStyle(probe).color;
    probe.remove();
    return [
      ["axis labels", axis, "rgb(255, 255, 255)"],
      ["page text", getComputedStyle(document.body).color, "rgb(255, 238, 255)"],
      ["legend chips", computed(".legend", "chip", "button"), "rgb(238, 204, 255)"],
      ["dialog labels", getComputedStyle(document.querySelector("#settings .row > span:first-child")).color,
        "rgb(238, 221, 255)"],
      ["address badge", getComputedStyle(document.querySelector(".addr")).color, "rgb(136, 255, 204)"],
      ["receiver state", getComputedStyle(document.querySelector("#receiver-state")).color, "rgb(255, 255, 255)"],
    ];
  });
  const luminance = (text) => {
    const [r, g, b] = text.match(/\d+/g).slice(0, 3).map((v) => Number(v) / 255)
      .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  for (const [what, fore, back] of colours) {
    const [light, dark] = [luminance(fore), luminance(back)].sort((x, y) => y - x);
    const ratio = (light + 0.05) / (dark + 0.05);
    assert.ok(ratio >= 4.5, `${what}: ${fore} on ${back} is ${ratio.toFixed(2)}:1`);
  }
});

test("the header says where and how the receiver listens, that a port is busy, and that the page is cut off", async () => {
  const badge = page.locator("header .addr");
  const state = page.locator("#receiver-state");
  await waitFor(async () => (await badge.textContent()) !== "--", 5000, "the receiver's address");
  assert.equal(await badge.textContent(), `127.0.0.1:${receiver.streamPort()}`);
  assert.notEqual(receiver.streamPort(), 0);
  assert.equal(await state.textContent(), "listening, 60 fps, queue depth 1, 1 stream");
  // A second receiver's page, whose receiver finds that port taken, shows
  // it does not listen, and why in the tooltip.
  const other = await startReceiver(["--fps", "60", "--initial-queue-depth", "1",
    "--listen", `127.0.0.1:${receiver.streamPort()}`]);
  try {
    const otherPage = await browser.newPage();
    await otherPage.goto(other.url);
    const otherBadge = otherPage.locator("header .addr");
    const otherState = otherPage.locator("#receiver-state");
    await waitFor(async () => /Address already in use/.test(await otherBadge.getAttribute("title") ?? ""), 5000,
      "the busy port's report");
    assert.equal(await otherBadge.textContent(), "--");
    assert.match(await otherBadge.getAttribute("title"), /^Problems!\n/);
    assert.equal(await otherState.textContent(), `not listening: another program holds port ${receiver.streamPort()}`);
    assert.match(await otherState.getAttribute("title"), /Address already in use/);
    // Its program is gone: the page says it is cut off.
    other.child.kill("SIGKILL");
    await waitFor(async () => (await otherState.textContent()).startsWith("disconnected"), 5000, "disconnected");
    assert.equal(await otherState.getAttribute("class"), "receiver-state gone");
    await otherPage.close();
  } finally {
    await other.stop();
  }
  // On a wildcard the badge names this machine's addresses a sender can use.
  const wildcard = await startReceiver(["--fps", "60", "--initial-queue-depth", "1", "--listen", "0.0.0.0:0"]);
  try {
    const wildPage = await browser.newPage();
    await wildPage.goto(wildcard.url);
    const wildBadge = wildPage.locator("header .addr");
    await waitFor(async () => (await wildBadge.textContent()) !== "--", 5000, "the wildcard receiver's address");
    const port = wildcard.streamPort();
    const mine = Object.values(networkInterfaces()).flat()
      .filter((a) => a.family === "IPv4" && !a.internal).map((a) => `${a.address}:${port}`);
    if (mine.length === 0) {
      assert.equal(await wildBadge.textContent(), `0.0.0.0:${port}`);
    } else {
      const title = await wildBadge.getAttribute("title");
      assert.ok(title.startsWith(`listening on 0.0.0.0:${port}; senders reach it at:\n`), title);
      assert.deepEqual(title.split("\n").slice(1).sort(), [...mine].sort());
      const shown = (await wildBadge.textContent()).replace(/ \+\d+$/, "").split(", ");
      assert.ok(shown.every((address) => mine.includes(address)), shown.join(", "));
      assert.match(wildcard.err, new RegExp(`^Senders reach it at .*:${port}\n`, "m"));
    }
    await wildPage.close();
  } finally {
    await wildcard.stop();
  }
});

const held = (name, stream) => page.evaluate(([n, s]) =>
  Array.from({ length: globalThis[n][s].length }, (_, i) => globalThis[n][s].get(i)), [name, stream]);
// A plot's box: its legend, popup and titles around the canvas.
const container = (plot) => page.locator(`#${plot}`).locator("xpath=ancestor::div[contains(@class, 'plot-container')]");
const chips = (plot) => container(plot).locator(".legend .chip");

test("one stream: figures, table and plot agree with the report lines", async () => {
  assert.equal(await runSender(receiver.streamPort(), 30), 0);
  await waitFor(async () => (await text("frame-num")) === "30", 10000, "30 frames on the page");
  assert.equal(await page.title(), "Yux, 1-streams");
  // Standard output's writer comes by every 50 ms: the last line may reach
  // the pipe after the page has shown its frame.
  await waitFor(() => reportLines(receiver.out).length >= 30, 5000, "30 report lines");
  const lines = reportLines(receiver.out);
  assert.equal(lines.length, 30);
  // The figures come from the events, whose times precede the lines' by the
  // hand-over: compare with loose bounds, sizes exactly.
  const events = { delays: await held("g_frame_delays", 0), times: await held("g_frame_times", 0),
    sizes: await held("g_frame_sizes", 0),
    statuses: await page.evaluate(() => Array.from({ length: g_frame_delays[0].length }, (_, i) => g_frame_statuses[0].get(i))) };
  assert.deepEqual(events.sizes, lines.map((l) => l.size));
  events.delays.forEach((delay, i) => assert.ok(delay <= lines[i].delay, `frame ${i + 1} delay`));
  assert.match(await text("average-throughput"), /^\d+\.\d+$/);
  assert.match(await text("frame-num-time"), /^over the past [0-9.]+(ms|s)$/);
  assert.equal(await pointsOf("frame-delay-series-0"), 30);
  assert.equal(await chips("frame-delay-plot").count(), 1);
  // The table: one row, 30 frames, as many ONTIME and DELAYED as the CSV
  // says and its longest run of DELAYED, and (brought up to date at most
  // once a second) the link's largest delay: of the DELAYED frames the page
  // received, 0 when all were ONTIME.
  const row = page.locator("#stream-figures tbody tr");
  const linkDelays = events.delays.map((d, i) => (events.statuses[i] === "DELAYED" ? d : 0));
  const maxDelay = await page.evaluate((ns) => formatDurationToString(ns), Math.max(...linkDelays));
  await waitFor(async () => (await row.locator("td").nth(8).textContent()) === maxDelay, 5000, "the table's figures");
  assert.equal(await row.count(), 1);
  const cells = await row.locator("td").allTextContents();
  let longest = 0;
  lines.reduce((run, l) => { run = l.status === "DELAYED" ? run + 1 : 0; longest = Math.max(longest, run); return run; }, 0);
  const delayed = lines.filter((l) => l.status === "DELAYED").length;
  assert.deepEqual([cells[0], cells[2], cells[3], cells[4], cells[5]],
    ["0", "30", String(30 - delayed), String(delayed), String(longest)]);
  // Throughput: one stream has no aggregate drawn over it; the stream
  // ended, so its last second is drawn too: 30 frames at 60 fps from a
  // stream that began within second 0 or 1 of the receiver's clock.
  await waitFor(async () => (await pointsOf("frame-size-series-0")) >= 1, 5000, "the stream's seconds");
  assert.equal(await pointsOf("frame-size-aggregate"), 0);
  const seconds = await page.evaluate(() => {
    const series = g_frame_sizes_second[0];
    return Array.from({ length: series.length }, (_, i) => series.get(i)).filter((v) => v === v).length;
  });
  assert.equal(await pointsOf("frame-size-series-0"), seconds);
  const legend = await container("frame-size-plot").locator(".legend").textContent();
  assert.match(legend, /^⯀ 0 127\.0\.0\.1:\d+$/);
  // A yux sender's frames carried send times: on one machine, one clock,
  // a one-way delay of at least 0 and well under a second; every DELAYED
  // frame has its cause.
  const sent = await page.locator("#stream-send-times tbody tr").locator("td").allTextContents();
  const events30 = await page.evaluate(() => ({ owds: Array.from(g_send_times[0].owds.subarray(0, g_send_times[0].length)),
    causes: g_send_times[0].causes }));
  assert.equal(sent[2], "30");
  assert.equal(events30.owds.length, 30);
  assert.ok(events30.owds.every((owd) => owd >= 0 && owd < 1e9), JSON.stringify(events30.owds));
  assert.equal(sent[3], await page.evaluate((ns) => formatSignedDurationToString(ns), Math.min(...events30.owds)));
  assert.equal(sent.slice(10).reduce((sum, c) => sum + Number(c), 0), delayed);
});

test("dragging opens the popup at the CSV's frame number; its close button removes the highlight", async () => {
  const plot = page.locator("#frame-delay-plot");
  const box = await plot.boundingBox();
  // Frame 30, the last, where the plot's own scale puts it (its axis runs
  // on to the round 31).
  const at30 = await page.evaluate(() => g_scenes.get("frame-delay-plot").geometry.toScreenCoordinates([30, 0])[0] /
    PLOT_WIDTH);
  await page.mouse.move(box.x + box.width * at30, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * at30 - 0.5, box.y + box.height / 2);
  const popup = container("frame-delay-plot").locator(".plot-popup");
  assert.equal(await popup.isVisible(), true);
  assert.equal(await popup.locator(".head").textContent(), "frame # =\u00a030");
  assert.equal(await popup.locator(".row").count(), 1);
  assert.match(await popup.locator(".row").textContent(), /^delay\[⯀\] =\u00a0[0-9.e+]+(ns|µs|ms|s)$/);
  const highlight = () => page.evaluate(() => plotView("frame-delay-plot").highlight);
  assert.equal(await highlight(), 30);
  // Inside the SVG but left of the plot area (its left margin holds the labels).
  await page.mouse.move(box.x + box.width * 0.03, box.y + box.height / 2);
  assert.equal(await popup.isVisible(), false, "hidden left of the plot area");
  await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2);
  await page.mouse.up();
  assert.equal(await popup.isVisible(), true);
  await popup.locator(".popup-close").click();
  assert.equal(await popup.isVisible(), false, "hidden by its close button");
  assert.equal(await highlight(), null);
  // The x axis is labelled in frame numbers, from 1 to 30: its lines stand at 5, 10, ... 30.
  assert.deepEqual(await page.evaluate(() => plotLabels("frame-delay-plot", "x")), ["5", "10", "15", "20", "25", "30"]);
});

test("a legend entry hides and shows its stream", async () => {
  const chip = chips("frame-delay-plot").first();
  await chip.click();
  await waitFor(async () => (await pointsOf("frame-delay-series-0")) === 0, 5000, "the stream hidden");
  assert.match(await chip.getAttribute("class"), /\boff\b/);
  await chips("frame-delay-plot").first().click();
  await waitFor(async () => (await pointsOf("frame-delay-series-0")) === 30, 5000, "the stream shown again");
});

test("the canvas shows what the plot drew: the stream's colour along its line, none once it is hidden", async () => {
  // Pixels of stream 0's colour (#1f77b4) on the delay plot's canvas.
  const coloured = () => page.evaluate(() => {
    const canvas = document.getElementById("frame-delay-plot");
    const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    let n = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i] === 0x1f && data[i + 1] === 0x77 && data[i + 2] === 0xb4 && data[i + 3] === 255) n++;
    }
    return n;
  });
  assert.ok(await coloured() > 500, "the line is drawn");
  await chips("frame-delay-plot").first().click();
  await waitFor(async () => (await coloured()) === 0, 5000, "the hidden stream's line gone");
  await chips("frame-delay-plot").first().click();
  await waitFor(async () => (await coloured()) > 500, 5000, "the line back");
});

test("a receiver that has taken its streams says it ended, and the page keeps what it shows", async () => {
  // This receiver takes one stream (the command line's --streams 1).
  const state = page.locator("#receiver-state");
  await waitFor(async () => (await state.textContent()).startsWith("ended"), 5000, "the ended state");
  assert.equal(await state.textContent(), "ended: 1 stream ended; Apply in the settings listens again");
  assert.equal(await page.locator("header .addr").textContent(), "--");
  assert.equal(await text("frame-num"), "30");
  assert.equal(await pointsOf("frame-delay-series-0"), 30);
});

test("saving: the frames the page holds as CSV, a plot as SVG and PNG", async () => {
  const [csv] = await Promise.all([page.waitForEvent("download"), page.click("#save-csv")]);
  assert.equal(csv.suggestedFilename(), "yux-frames.csv");
  const rows = readFileSync(await csv.path(), "utf8").trimEnd().split("\n");
  assert.equal(rows[0], "stream,source,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns");
  assert.equal(rows.length, 31);
  const lines = reportLines(receiver.out);
  rows.slice(1).forEach((row, i) => {
    const [stream, source, status, number, size] = row.split(",");
    assert.deepEqual([stream, status, number, size],
      ["0", lines[i].status, String(lines[i].frame), String(lines[i].size)]);
    assert.match(source, /^127\.0\.0\.1:\d+$/);
  });
  // yux analyze reads the file back: the stream's 30 frames, classed as the receiver printed them.
  const analyzed = spawnSync(YUX, ["analyze", await csv.path()], { encoding: "utf8" });
  assert.equal(analyzed.status, 0, analyzed.stdout + analyzed.stderr);
  const delayed = lines.filter((line) => line.status === "DELAYED").length;
  assert.match(analyzed.stdout, new RegExp(`^0,SUMMARY,frames=30,ontime=${30 - delayed},delayed=${delayed},`));
  // A popup's highlight is the page's, not the figure's.
  await page.evaluate(() => linePlotRenderHighlight("frame-delay-plot", 10));
  const [svg] = await Promise.all([page.waitForEvent("download"), page.click("#save-delay-svg")]);
  const markup = readFileSync(await svg.path(), "utf8");
  assert.match(markup, /^<\?xml[^>]*>\n<svg [^>]*xmlns="http:\/\/www\.w3\.org\/2000\/svg"/);
  assert.match(markup, /id="frame-delay-series-0" d="M[^"]+"/);
  // The same plot: its points and axis labels.
  const d = markup.match(/id="frame-delay-series-0" d="M([^"]+)"/)[1];
  assert.equal(d.trim().split(/\s+/).length / 2, 30);
  // It stands alone: a title, both axes' titles, a legend naming the stream
  // by its number and source in its colour; no highlight.
  const texts = (cls) => [...markup.matchAll(new RegExp(`<text [^>]*class="${cls}"[^>]*>([^<]*)<`, "g"))].map((m) => m[1]);
  assert.deepEqual(texts("title"), ["Frame delay per frame number"]);
  assert.deepEqual(texts("axis-title"), ["Frame Delay", "Frame Number"]);
  const legend = markup.match(/<g class="legend">(.*?)<\/g>/)[1];
  assert.match(legend, /^<rect [^>]*fill="#1f77b4"><\/rect><text [^>]*>0 127\.0\.0\.1:\d+<\/text>$/);
  assert.doesNotMatch(markup, /stroke-dasharray|#a2f/);
  const vlines = markup.match(/<g class="vlines">(.*?)<\/g>/)[1];
  assert.deepEqual([...vlines.matchAll(/<text [^>]*>([^<]*)</g)].map((m) => m[1]), ["5", "10", "15", "20", "25", "30"]);
  const [png] = await Promise.all([page.waitForEvent("download"), page.click("#save-delay-png")]);
  assert.equal(png.suggestedFilename(), "yux-frame-delay.png");
  const bytes = readFileSync(await png.path());
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  // IHDR: width and height: 10 pixels a unit of the figure, 105 wide; 40
  // of plot under a title of 6, its axis title, and one row of legend: 55.
  assert.deepEqual([bytes.readUInt32BE(16), bytes.readUInt32BE(20)], [1050, 550]);
  await page.evaluate(() => linePlotRenderHighlight("frame-delay-plot", null));
});

test("the settings dialog: cancel, close and refused values send nothing", async () => {
  const before = count(receiver.out, "received message");
  await page.click("button.settings");
  // It opens with what the receiver runs with, and says what Apply does.
  assert.equal(await page.inputValue("#settingsFps"), "60");
  assert.equal(await page.inputValue("#settingsQueueDepth"), "1");
  assert.equal(await page.inputValue("#settingsStreams"), "1");
  assert.equal(await page.inputValue("#settingsTag"), "");
  assert.match(await page.locator("#settings .warning").textContent(), /restarting ends the running streams/);
  await page.click("#settings .btn:not(.main-action)");
  assert.equal(await page.locator("#settings").isVisible(), false);
  await page.click("button.settings");
  await page.fill("#settingsFps", "500");
  await page.click("#settings .popup-close");
  assert.equal(await page.locator("#settings").isVisible(), false);
  for (const fps of ["0", "500", "1e2", "2.5"]) {
    await page.click("button.settings");
    await page.fill("#settingsFps", fps);
    await page.click("#settings .main-action");
    // The form check keeps the dialog open and sends nothing.
    assert.equal(await page.locator("#settings").isVisible(), true, `fps ${fps}`);
    await page.click("#settings .popup-close");
  }
  await page.click("button.settings");
  await page.fill("#settingsStreams", "2.5");
  await page.click("#settings .main-action");
  assert.equal(await page.locator("#settings").isVisible(), true, "streams 2.5");
  await page.click("#settings .popup-close");
  // Enter in a field with a refused value sends nothing either.
  await page.click("button.settings");
  await page.fill("#settingsFps", "1e2");
  await page.press("#settingsFps", "Enter");
  assert.equal(await page.locator("#settings").isVisible(), true);
  await page.click("#settings .popup-close");
  await sleep(200);
  assert.equal(count(receiver.out, "received message"), before);
});

test("settings the receiver refuses are answered, and the header says why", async () => {
  const state = page.locator("#receiver-state");
  const before = await state.textContent();
  await page.evaluate(() => socket.send('{"fps":30}'));
  await waitFor(async () => (await state.textContent()).includes("(settings refused: "), 5000, "the refusal");
  assert.equal(await state.textContent(), `${before} (settings refused: missing field \`initial_queue_depth\`)`);
});

test("Enter applies; the restarted receiver's page starts afresh; two streams show as two", async () => {
  await page.click("button.settings");
  await page.fill("#settingsFps", "50");
  await page.fill("#settingsQueueDepth", "");
  await page.fill("#settingsStreams", "9");
  await page.fill("#settingsTag", "lab1,");
  await page.press("#settingsQueueDepth", "Enter");
  await waitFor(() => count(receiver.out, HEADER) === 2, 5000, "a restarted receiver");
  assert.equal(await page.locator("#settings").isVisible(), false);
  // The restarted receiver listens on a port of its own, which the badge shows.
  await waitFor(async () => (await page.locator("header .addr").textContent()) === `127.0.0.1:${receiver.streamPort()}`,
    5000, "the new address in the badge");
  assert.match(receiver.out, /received message: Text\(Utf8Bytes\(b"\{\\"fps\\":50,\\"initial_queue_depth\\":1,\\"streams\\":9,\\"tag\\":\\"lab1,\\"\}"\)\)\n/);
  assert.equal(await page.locator("#receiver-state").textContent(), "listening, 50 fps, queue depth 1, 9 streams");
  // Nothing of the old receiver is left.
  assert.equal(await text("frame-num"), "--");
  assert.equal(await page.title(), "Yux");
  assert.equal(await chips("frame-delay-plot").count(), 0);
  assert.equal(await pointsOf("frame-delay-series-0"), 0);
  const senders = await Promise.all([runSender(receiver.streamPort(), 20), runSender(receiver.streamPort(), 20)]);
  assert.deepEqual(senders, [0, 0]);
  await waitFor(async () => (await page.title()) === "Yux, 2-streams", 10000, "two streams");
  await waitFor(async () => (await pointsOf("frame-delay-series-1")) === 20, 10000, "stream 1's points");
  assert.equal(await pointsOf("frame-delay-series-0"), 20);
  assert.equal(await text("frame-num"), "20");
  assert.equal(await chips("frame-size-plot").count(), 3);
  assert.match(await chips("frame-size-plot").nth(2).textContent(), /Aggregate/);
  // The tag given in the dialog is the restarted receiver's (its last lines
  // may reach the pipe after the page showed their frames).
  await waitFor(() => count(receiver.out, "\nlab1,0,") >= 20, 5000, "stream 0's 20 report lines");
  assert.equal(count(receiver.out, "\nlab1,0,"), 20);
  assert.equal(await chips("frame-delay-plot").count(), 2);
});

test("pause freezes the drawing while frames keep arriving", async () => {
  await page.click("#pause");
  assert.equal(await page.locator("#pause").textContent(), "Resume");
  // The page asks for its frames a batch a second while paused, and as they
  // come once it draws again.
  const viewLine = (view) => `received message: Text(Utf8Bytes(b"{\\"view\\":\\"${view}\\"}"))\n`;
  await waitFor(() => receiver.out.includes(viewLine("paused")), 5000, "the paused view told");
  const port = receiver.streamPort();
  assert.equal(await runSender(port, 10), 0);
  await waitFor(() => page.evaluate(() => g_frame_delays[2]?.length === 10), 5000, "the third stream's frames stored");
  assert.equal(await page.title(), "Yux, 2-streams");
  assert.equal(await page.locator("#stream-figures tbody tr").count(), 2);
  await page.click("#pause");
  assert.equal(await page.locator("#pause").textContent(), "Pause");
  await waitFor(() => receiver.out.includes(viewLine("live")), 5000, "the live view told");
  await waitFor(async () => (await page.title()) === "Yux, 3-streams", 5000, "drawing resumed");
});
