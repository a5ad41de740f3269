// The HTML report in headless Chromium: reports of recorded fixture runs
// (`yux analyze --html` beside `--json`) and of a headless receiver's run.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { YUX, launchBrowser, runSender, waitFor } from "./live_view_harness.mjs";
import { recording, analyze, PERIOD_NS } from "./report_fixture.mjs";

const MS = 1e6;
let browser, dir;

before(async () => {
  browser = await launchBrowser();
  dir = mkdtempSync(join(tmpdir(), "yux-report-"));
});

after(async () => {
  await browser?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// Opens a report file; fails on any console error or uncaught exception.
async function open(path) {
  const page = await browser.newPage({ viewport: { width: 1240, height: 900 } });
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error" || m.type() === "warning") problems.push(m.text()); });
  page.on("pageerror", (e) => problems.push(e.message));
  // Nothing but the file itself may be fetched.
  await page.route((url) => !url.href.startsWith("file:"), (route) => { problems.push(`fetch ${route.request().url()}`); route.abort(); });
  await page.goto(`file://${path}`);
  await page.waitForSelector("body[data-drawn]");
  return { page, problems };
}

// "25.91 ms", "4.096 Mbit/s", "0.6667 %": the number in the unit's base (ns, bit/s, share).
function shownValue(text) {
  const m = /^(-?[\d.e+-]+) ?(ns|µs|ms|s|bit\/s|kbit\/s|Mbit\/s|Gbit\/s|%)?$/.exec(text);
  assert.ok(m, `a shown value: '${text}'`);
  const scale = { ns: 1, "µs": 1e3, ms: 1e6, s: 1e9, "bit/s": 1, "kbit/s": 1e3, "Mbit/s": 1e6, "Gbit/s": 1e9, "%": 0.01 }[m[2]] ?? 1;
  return Number(m[1]) * scale;
}

// The summary table and the marks against the JSON document, stream by stream.
async function checkFiguresShown(page, json) {
  const rows = await page.$$eval("#summary tr[data-stream]", (trs) => trs.map((tr) => ({
    stream: Number(tr.dataset.stream),
    cells: [...tr.querySelectorAll("td[data-field]")].map((td) => [td.dataset.field, td.dataset.value, td.textContent]),
  })));
  assert.equal(rows.length, json.streams.length);
  for (const [i, row] of rows.entries()) {
    const stream = json.streams[i];
    assert.equal(row.stream, stream.stream);
    for (const [field, value, text] of row.cells) {
      if (field === "source") {
        assert.equal(text, stream.source ?? "–");
        continue;
      }
      assert.deepEqual(JSON.parse(value), stream[field], `stream ${stream.stream} ${field}`);
      if (stream[field] === null) {
        assert.equal(text, "–");
      } else {
        // Shown to 4 significant digits.
        const shown = shownValue(text);
        assert.ok(Math.abs(shown - stream[field]) <= Math.abs(stream[field]) * 5e-4 + 1e-9,
          `stream ${stream.stream} ${field}: '${text}' shows ${stream[field]}`);
      }
    }
  }
  const settings = await page.$$eval("table.settings td[data-field]", (tds) => tds.map((td) => [td.dataset.field, td.dataset.value]));
  for (const [field, value] of settings) assert.deepEqual(JSON.parse(value), json.settings[field], field);
  assert.equal(await page.$eval(".verdict", (v) => v.dataset.value), String(json.verdict.pass));
  assert.deepEqual(await page.$$eval(".violations li", (li) => li.map((l) => l.textContent)), json.verdict.violations);

  for (const stream of json.streams) {
    const section = `section.stream[data-stream="${stream.stream}"]`;
    const marks = await page.$$eval(`${section} .percentile-mark`, (gs) => gs.map((g) => [g.dataset.mark, Number(g.dataset.value)]));
    assert.deepEqual(marks, [["p50", stream.delay_p50_ns], ["p99", stream.delay_p99_ns], ["max", stream.delay_max_ns]]);
    if (stream.buffer) {
      const depths = await page.$$eval(`${section} .depth-mark`, (gs) => gs.map((g) => [g.dataset.mark, Number(g.dataset.value)]));
      assert.deepEqual(depths, [["zero", stream.depth_for_zero_delayed], ["half-percent", stream.depth_for_half_percent_delayed]]);
      const points = await page.$$eval(`${section} .buffer-point`, (cs) => cs.map((c) => [Number(c.dataset.depth), Number(c.dataset.value)]));
      assert.deepEqual(points, stream.buffer.map((r) => [r.depth, r.delayed]));
    }
  }
}

// Where a plot draws x, from the scale it states on its element.
async function xScale(page, selector) {
  return page.$eval(selector, (svg) => {
    const d = svg.dataset;
    return { min: Number(d.xMin), max: Number(d.xMax), from: Number(d.pxFrom), to: Number(d.pxTo), log: d.xLog === "1" };
  });
}

function pixelOf(scale, x) {
  const f = scale.log ? (Math.log10(x) - Math.log10(scale.min)) / (Math.log10(scale.max) - Math.log10(scale.min))
    : (x - scale.min) / (scale.max - scale.min);
  return scale.from + f * (scale.to - scale.from);
}

// The frame lines of a recording: [stream, status, frame, size, time, delay].
function frameLines(text) {
  return text.split("\n").filter((l) => /,(ONTIME|DELAYED),/.test(l)).map((l) => {
    const f = l.split(",");
    return { stream: Number(f[0]), status: f[1], frame: Number(f[2]), time: Number(f[4]), delay: Number(f[5]) };
  });
}

// Two streams: stream 0 has a 60 ms stall at frame 100, one of 400 ms (a
// freeze) at frame 250 and three late frames from 400; stream 1 one stall.
function twoStreams(arrivals = true) {
  return recording([
    { frames: 600, late: (n) => (n === 100 ? 60 * MS : n === 250 ? 400 * MS : n >= 400 && n <= 402 ? 30 * MS : 0) },
    { frames: 300, late: (n) => (n === 50 ? 40 * MS : 0) },
  ], { arrivals });
}

test("a report of two streams shows the JSON's figures, its plots and the DELAYED frames where they are", async () => {
  const { text, classes } = twoStreams();
  const run = analyze(dir, "two", text, ["--max-delayed", "0.5%"]);
  assert.equal(run.status, 3, run.out + run.err);
  const json = JSON.parse(readFileSync(run.json, "utf8"));
  const { page, problems } = await open(run.html);
  try {
    assert.equal(await page.title(), "Yux run report");
    for (const scope of ["#all-plots", 'section.stream[data-stream="0"]', 'section.stream[data-stream="1"]']) {
      for (const kind of ["delay-plot", "cdf-plot", "throughput-plot", "buffer-plot"]) {
        assert.equal(await page.locator(`${scope} svg.${kind}`).count(), 1, `${scope} ${kind}`);
      }
    }
    await checkFiguresShown(page, json);

    // Every DELAYED frame of the fixture is marked, at its time and delay.
    const lines = frameLines(text);
    for (const stream of [0, 1]) {
      const expected = lines.filter((l) => l.stream === stream && l.status === "DELAYED");
      assert.deepEqual(expected.map((l) => l.frame),
        classes[stream].flatMap((c, i) => (c === "DELAYED" ? [i + 1] : [])));
      assert.ok(expected.length >= 1);
      for (const scope of ["#all-plots", `section.stream[data-stream="${stream}"]`]) {
        const scale = await xScale(page, `${scope} svg.delay-plot`);
        const marks = await page.$$eval(`${scope} svg.delay-plot .delayed-mark[data-stream="${stream}"]`,
          (cs) => cs.map((c) => ({ frame: Number(c.dataset.frame), cx: Number(c.getAttribute("cx")) })));
        assert.deepEqual(marks.map((m) => m.frame), expected.map((l) => l.frame), `${scope} stream ${stream}`);
        for (const [i, mark] of marks.entries()) {
          assert.ok(Math.abs(mark.cx - pixelOf(scale, expected[i].time / 1e9)) < 0.01, `frame ${mark.frame} at ${mark.cx}`);
        }
      }
    }
    // The 400 ms stall froze stream 0 once, from frame 249 to frame 250.
    assert.equal(json.streams[0].freeze_count, 1);
    const freezes = await page.$$eval('section.stream[data-stream="0"] .freeze',
      (rs) => rs.map((r) => [Number(r.dataset.startNs), Number(r.dataset.endNs)]));
    const frame = (n) => lines.find((l) => l.stream === 0 && l.frame === n).time;
    assert.deepEqual(freezes, [[frame(249), frame(250)]]);
    // The CDF's marks sit at the JSON's percentiles.
    const cdf = await xScale(page, 'section.stream[data-stream="1"] svg.cdf-plot');
    const p99 = await page.$eval('section.stream[data-stream="1"] .percentile-mark[data-mark="p99"] line', (l) => Number(l.getAttribute("x1")));
    // A percentile of 0 (most frames were there in time) sits at the axis' start.
    assert.ok(Math.abs(p99 - pixelOf(cdf, Math.max(json.streams[1].delay_p99_ns, cdf.min))) < 0.06);
    // Stream 1's first second: frame 1 of 40,000 bytes and 59 of 8,000.
    const seconds = await page.$$eval('section.stream[data-stream="1"] .throughput-point',
      (cs) => cs.map((c) => [Number(c.dataset.second), Number(c.dataset.value)]));
    assert.equal(seconds.length, 5);  // 300 frames, 40 ms of stall: 5.04 s
    assert.deepEqual(seconds[0], [0, 4096000]);
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
  }
});

test("a run without arrival times says why it has no buffer curve", async () => {
  const run = analyze(dir, "plain", twoStreams(false).text);
  assert.equal(run.status, 0, run.out + run.err);
  const json = JSON.parse(readFileSync(run.json, "utf8"));
  const { page, problems } = await open(run.html);
  try {
    assert.equal(await page.locator("svg.buffer-plot").count(), 0);
    assert.equal(await page.locator(".buffer-absent").count(), 3);
    assert.match(await page.locator("#all-plots .buffer-absent").textContent(), /--arrivals/);
    assert.equal(await page.locator("svg.delay-plot").count(), 3);
    assert.equal(await page.locator(".verdict.unchecked").textContent(), "(no threshold was given)");
    await checkFiguresShown(page, json);
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
  }
});

test("twelve streams: a section, a legend entry and a line each, the palette repeating with dashes", async () => {
  const streams = [];
  for (let k = 0; k < 12; k++) streams.push({ frames: 120 + 10 * k, late: (n) => (n === 30 + k ? 50 * MS : 0) });
  const { text } = recording(streams, { tag: "lab," });
  const run = analyze(dir, "twelve", text, ["--max-freezes", "0"]);
  assert.equal(run.status, 0, run.out + run.err);
  const json = JSON.parse(readFileSync(run.json, "utf8"));
  const { page, problems } = await open(run.html);
  try {
    assert.equal(await page.title(), "Yux run report, lab,");
    assert.equal(await page.locator("section.stream").count(), 12);
    assert.equal(await page.locator("#legend > span").count(), 12);
    const lines = await page.$$eval("#all-plots svg.delay-plot .delay-line", (ps) => ps.map((p) =>
      [Number(p.dataset.stream), p.getAttribute("stroke"), p.getAttribute("stroke-dasharray")]));
    assert.equal(lines.length, 12);
    assert.equal(await page.locator(".verdict.unchecked").textContent(), "(no threshold broken)");
    assert.deepEqual(lines[0], [0, "#1f77b4", null]);
    assert.deepEqual(lines[9], [9, "#17becf", null]);
    assert.deepEqual(lines[10], [10, "#1f77b4", "6 3"]);
    assert.deepEqual(lines[11], [11, "#ff7f0e", "6 3"]);
    await checkFiguresShown(page, json);
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
  }
});

test("a tag cannot end the page's data: it is shown as text", async () => {
  const tag = "</script><script>window.broken=1</script><!--";
  const { text } = recording([{ frames: 30 }], { tag });
  const run = analyze(dir, "tag", text);
  assert.equal(run.status, 0, run.out + run.err);
  const { page, problems } = await open(run.html);
  try {
    assert.equal(await page.title(), `Yux run report, ${tag}`);
    assert.equal(await page.evaluate(() => window.broken), undefined);
    // Half a second: no complete second to plot.
    assert.equal(await page.locator("#all-plots .throughput-absent").count(), 1);
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
  }
});

test("a headless receiver writes the report of its run", async () => {
  const html = join(dir, "live.html");
  const jsonPath = join(dir, "live.json");
  const child = spawn(YUX, ["receiver", "--fps", "60", "--initial-queue-depth", "2", "--headless", "--arrivals",
    "--listen", "127.0.0.1:0", "--html", html, "--json", jsonPath]);
  let err = "";
  child.stderr.on("data", (d) => { err += d; });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const port = await waitFor(() => Number(/Listening on .*:(\d+)\n/.exec(err)?.[1] ?? 0), 10000, "the port");
  assert.equal(await runSender(port, 90), 0);
  assert.equal(await exited, 0, err);
  const json = JSON.parse(readFileSync(jsonPath, "utf8"));
  const { page, problems } = await open(html);
  try {
    assert.equal(await page.locator("#source").textContent(), "headless receiver");
    assert.equal(await page.locator("#recorded-at").count(), 0);
    assert.match(await page.locator("#written-at").textContent(), /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.match(await page.locator("#origin").textContent(), /run ended \S+ \(when this report was written\)/);
    assert.equal(json.streams[0].frames, 90);
    assert.equal(await page.locator("svg.delay-plot").count(), 2);
    assert.equal(await page.locator('section.stream[data-stream="0"] svg.buffer-plot').count(), 1);
    await checkFiguresShown(page, json);
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
  }
});

// Send times: frames 100-102 of stream 0 wait in a queue (their one-way
// delay rises 40 ms), frames 200-202 leave 40 ms late; stream 1's frames
// carried none. The one-way delay is plotted under the delay plot of the
// streams that have it, and a bar shows the JSON's causes.
function withSendTimes() {
  const base = recording([
    { frames: 300, late: (n) => (n === 100 || n === 200 ? 40 * MS : 0) },
    { frames: 120 },
  ]);
  const lines = base.text.split("\n");
  lines[0] += ",frame_write_start_wall_ns,frame_owd_ns,frame_owd_var_ns,frame_send_late_ns,tcp_retransmissions," +
    "tcp_notsent_bytes,tcp_rtt_us,frame_cause";
  // How late frame n of stream 0 arrived against its slot: arrivals never go back.
  const excess = [];
  let arrival = 0;
  for (let n = 1; n <= 300; n++) {
    arrival = Math.max(arrival, (n - 1) * PERIOD_NS + (n === 100 || n === 200 ? 40 * MS : 0));
    excess[n] = arrival - (n - 1) * PERIOD_NS;
  }
  const OWD = 5 * MS;
  const out = lines.map((line) => {
    const f = line.split(",");
    if (f.length < 7 || !/^(ONTIME|DELAYED)$/.test(f[1])) return line;
    if (f[0] === "1") return line + ",,,,,,,,";
    const n = Number(f[2]);
    const senderLate = n >= 200 && n <= 202 ? excess[n] : 0;
    const owd = OWD + excess[n] - senderLate;
    const cause = f[1] === "DELAYED" ? (senderLate > 0 ? "sender" : "queue") : "";
    return `${line},${1e15 + (n - 1) * PERIOD_NS + senderLate},${owd},${owd - OWD},${senderLate},0,0,120,${cause}`;
  });
  return out.join("\n");
}

test("a run with send times plots the one-way delay under the delay and a bar of the DELAYED frames' causes", async () => {
  const text = withSendTimes();
  const run = analyze(dir, "sent", text);
  assert.equal(run.status, 0, run.out + run.err);
  const json = JSON.parse(readFileSync(run.json, "utf8"));
  const sent = json.streams[0].send_times;
  assert.equal(json.streams[1].send_times, null);
  assert.equal(sent.owd_max_ns, 45 * MS);
  assert.ok(sent.delayed_by.queue >= 1 && sent.delayed_by.sender >= 1, JSON.stringify(sent));
  const { page, problems } = await open(run.html);
  try {
    const section0 = 'section.stream[data-stream="0"]';
    const section1 = 'section.stream[data-stream="1"]';
    assert.deepEqual(await page.$$eval(`${section0} figure`, (fs) => fs.map((f) => f.className)),
      ["delay with-owd", "owd", "causes", "cdf", "throughput", "buffer"]);
    assert.deepEqual(await page.$$eval(`${section1} figure`, (fs) => fs.map((f) => f.className)),
      ["delay", "cdf", "throughput", "buffer"]);
    // The owd plot is as wide as the delay plot and lies below it.
    const box = async (sel) => page.locator(sel).boundingBox();
    const delayBox = await box(`${section0} figure.delay`), owdBox = await box(`${section0} figure.owd`);
    assert.ok(owdBox.y >= delayBox.y + delayBox.height - 1 && Math.abs(owdBox.x - delayBox.x) < 1, JSON.stringify([delayBox, owdBox]));
    for (const scope of ["#all-plots", section0]) {
      assert.deepEqual(await page.$$eval(`${scope} .owd-line`, (ps) => ps.map((p) => p.dataset.stream)), ["0"]);
      // The highest point of the line is the JSON's largest one-way delay.
      const top = await page.$eval(`${scope} .owd-line`, (p) =>
        Math.min(...p.getAttribute("d").split(/[ML]/).filter(Boolean).map((xy) => Number(xy.split(" ")[1]))));
      const y = await page.$eval(`${scope} svg.owd-plot`, (svg) => {
        const d = svg.dataset;
        return { min: Number(d.yMin), max: Number(d.yMax), from: Number(d.pyFrom), to: Number(d.pyTo) };
      });
      const expected = y.from + (sent.owd_max_ns - y.min) / (y.max - y.min) * (y.to - y.from);
      assert.ok(Math.abs(top - expected) < 0.06, `${scope}: ${top} against ${expected}`);
      const bars = await page.$$eval(`${scope} .cause-bar`, (gs) => gs.map((g) => ({
        stream: g.dataset.stream, total: Number(g.dataset.total),
        causes: [...g.querySelectorAll("rect.cause")].map((r) => [r.dataset.cause, Number(r.dataset.value)]) })));
      assert.deepEqual(bars, [{ stream: "0", total: json.streams[0].delayed,
        causes: Object.entries(sent.delayed_by).filter(([, v]) => v > 0)
          .sort((a, b) => ["sender", "retransmission", "queue", "receiver"].indexOf(a[0]) - ["sender", "retransmission", "queue", "receiver"].indexOf(b[0])) }]);
    }
    // The send-time table: only stream 0, each figure the JSON's, shown to 4 digits.
    const cells = await page.$$eval("#send-times tr[data-stream]", (trs) => trs.map((tr) => [tr.dataset.stream,
      [...tr.querySelectorAll("td[data-field]")].map((td) => [td.dataset.field, JSON.parse(td.dataset.value), td.textContent])]));
    assert.deepEqual(cells.map((c) => c[0]), ["0"]);
    assert.equal(cells[0][1].length, 16);
    for (const [field, value, text] of cells[0][1]) {
      const expected = field.startsWith("delayed_by.") ? sent.delayed_by[field.slice(11)] : sent[field];
      assert.equal(value, expected, field);
      const ns = field.endsWith("_us") ? expected * 1000 : expected;
      assert.ok(Math.abs(shownValue(text) - ns) <= Math.abs(ns) * 5e-4 + 1e-9, `${field}: '${text}' shows ${expected}`);
    }
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
  }
  // Without send times the report has neither.
  const plain = analyze(dir, "plain", twoStreams().text);
  const { page: other } = await open(plain.html);
  try {
    assert.equal(await other.locator("svg.owd-plot, svg.cause-plot").count(), 0);
    assert.equal(await other.locator("#send-times-wrap").isHidden(), true);
  } finally {
    await other.close();
  }
});
