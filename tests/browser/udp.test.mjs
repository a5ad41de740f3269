// UDP streams in the live view and in the HTML report: LOST frames shown
// beside ONTIME and DELAYED ones.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createSocket } from "node:dgram";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startReceiver, launchBrowser, waitFor } from "./live_view_harness.mjs";
import { recording, analyze } from "./report_fixture.mjs";

let browser, dir;

before(async () => {
  browser = await launchBrowser();
  dir = mkdtempSync(join(tmpdir(), "yux-udp-"));
});

after(async () => {
  await browser?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// FNV-1a over bytes, as the datagram header's check value.
function fnv1a(bytes) {
  let hash = 2166136261;
  for (const b of bytes) hash = Math.imul(hash ^ b, 16777619) >>> 0;
  return hash;
}

// One datagram of stream 0xC0FFEE: a frame's packet of 1000 bytes, or the
// end marker when packet is null (then frame counts the frames sent).
function datagram(sequence, frame, packet, count) {
  const end = packet === null;
  const bytes = Buffer.alloc(end ? 40 : 1040, 0x5a);
  bytes.write("YUXU", 0, "latin1");
  bytes[4] = 1;
  bytes[5] = end ? 1 : 0;
  bytes.writeUInt16LE(end ? 0 : 1000, 6);
  bytes.writeUInt32LE(0xc0ffee, 8);
  bytes.writeUInt32LE(sequence, 12);
  bytes.writeUInt32LE(frame, 16);
  bytes.writeUInt16LE(end ? 0 : packet, 20);
  bytes.writeUInt16LE(end ? 0 : count, 22);
  bytes.writeUInt32LE(end ? 0 : 1000 * count, 24);
  bytes.writeBigUInt64LE(0n, 28);
  bytes.writeUInt32LE(fnv1a(bytes.subarray(0, 36)), 36);
  return bytes;
}

async function sendAll(port, datagrams) {
  const socket = createSocket("udp4");
  for (const d of datagrams) {
    await new Promise((resolve, reject) => socket.send(d, port, "127.0.0.1", (e) => (e ? reject(e) : resolve())));
  }
  socket.close();
}

test("a UDP stream's LOST frame is counted in the page's table and saved with its status", async () => {
  // 5 fps, frames of two packets sent at once: frame 2 misses its second
  // packet and is given up 300 ms after the player reached it.
  const receiver = await startReceiver(["--udp", "--fps", "5", "--initial-queue-depth", "1", "--loss-after", "300ms"]);
  const page = await browser.newPage({ acceptDownloads: true });
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  try {
    await page.goto(receiver.url);
    const port = await waitFor(() => receiver.streamPort(), 10000, "the UDP port");
    await sendAll(port, [datagram(0, 1, 0, 2), datagram(1, 1, 1, 2), datagram(2, 2, 0, 2), datagram(4, 3, 0, 2),
      datagram(5, 3, 1, 2), datagram(6, 3, null), datagram(6, 3, null)]);
    await waitFor(() => /^0,ONTIME,3,/m.test(receiver.out), 10000, "the stream's last line");
    assert.match(receiver.out, /^0,LOST,2,2000,/m);
    const row = page.locator("#stream-figures tbody tr");
    // frames, ONTIME, DELAYED, longest run of them, and LOST, the last column.
    await waitFor(async () => (await row.locator("td").nth(9).textContent()) === "1", 5000, "the LOST count");
    const cells = await row.locator("td").allTextContents();
    assert.deepEqual([cells[2], cells[3], cells[4], cells[5], cells[9]], ["3", "2", "0", "1", "1"]);
    const statuses = await page.evaluate(() => [0, 1, 2].map((i) => g_frame_statuses[0].get(i)));
    assert.deepEqual(statuses, ["ONTIME", "LOST", "ONTIME"]);
    // The saved CSV says LOST as the receiver's line does.
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#save-csv")]);
    const saved = readFileSync(await download.path(), "utf8");
    assert.match(saved, /^0,127\.0\.0\.1:\d+,LOST,2,2000,/m);
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
    await receiver.stop();
  }
});

test("the report marks LOST frames apart from DELAYED ones and counts them in its table", async () => {
  // One stream of 120 frames at 60 fps: frame 30 came 40 ms late; frames
  // 70 and 71 are recorded as LOST.
  const { text } = recording([{ frames: 120, late: (n) => (n === 30 ? 40e6 : 0) }]);
  const lost = new Set([70, 71]);
  const lines = text.split("\n").map((line) => {
    const f = line.split(",");
    return f.length >= 6 && lost.has(Number(f[2])) ? [f[0], "LOST", ...f.slice(2)].join(",") : line;
  });
  const run = analyze(dir, "lost", lines.join("\n"), ["--fps", "60"]);
  assert.equal(run.status, 0, run.out + run.err);
  const json = JSON.parse(readFileSync(run.json, "utf8"));
  assert.equal(json.streams[0].lost, 2);
  const page = await browser.newPage({ viewport: { width: 1240, height: 900 } });
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  try {
    await page.goto(`file://${run.html}`);
    await page.waitForSelector("body[data-drawn]");
    const scope = 'section.stream[data-stream="0"] svg.delay-plot';
    const marked = async (cls) => page.$$eval(`${scope} .${cls}`, (ms) => ms.map((m) => Number(m.dataset.frame)));
    assert.deepEqual(await marked("lost-mark"), [70, 71]);
    assert.ok(!(await marked("delayed-mark")).some((frame) => lost.has(frame)));
    assert.ok((await marked("delayed-mark")).includes(30));
    const cell = await page.$eval('#summary tr[data-stream="0"] td[data-field="lost"]', (td) => td.textContent);
    assert.equal(cell, "2");
    assert.match(await page.locator("#all-plots").textContent(), /crosses: LOST frames/);
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
  }
});
