// How the live page and the run report write numbers: tables of worked values.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as format from "../../webui/src/format.js";

test("the live page's formatters: four significant digits, the unit apart", () => {
  const cases = [
    ["formatDuration", 5, ["5.0", "ns"]],
    ["formatDuration", 999, ["999", "ns"]],
    ["formatDuration", 1234, ["1.234", "µs"]],
    ["formatDuration", 33333333, ["33.33", "ms"]],
    ["formatDuration", 1000000000, ["1.000", "s"]],
    ["formatDuration", 12345000000000, ["1.235e+4", "s"]],
    ["formatDurationToString", 33333333, "33.33ms"],
    ["formatSize", 100, ["800", "b"]],
    ["formatSize", 1250, ["10.00", "Kb"]],
    ["formatSize", 1250000000, ["10.00", "Gb"]],
    ["formatThroughputToString", 1250000, "10.00Mb/s"],
    ["formatSeconds", 3, "3s"],
    ["formatId", 7, 7],
  ];
  for (const [name, argument, expected] of cases) assert.deepEqual(format[name](argument), expected, `${name}(${argument})`);
});

test("the report's formatters: at most four digits, trailing zeros off, a space before the unit, – when unknown", () => {
  const cases = [
    ["durationText", 0, "0 ns"],
    ["durationText", 999, "999 ns"],
    ["durationText", 1000, "1 µs"],
    ["durationText", 25912345, "25.91 ms"],
    ["durationText", 1500000000, "1.5 s"],
    // A negative duration (a clock difference) keeps its unit by its size.
    ["durationText", -2500000, "-2.5 ms"],
    ["durationText", null, "–"],
    ["durationText", undefined, "–"],
    ["rateText", 4096000, "4.096 Mbit/s"],
    ["rateText", 999, "999 bit/s"],
    ["rateText", 12345678901, "12.35 Gbit/s"],
    ["rateText", null, "–"],
    ["percentText", 0.006666666, "0.6667 %"],
    ["percentText", 0, "0 %"],
    // Large values round too: four significant digits, written out.
    ["fewDigits", 123456, "123500"],
  ];
  for (const [name, argument, expected] of cases) assert.equal(format[name](argument), expected, `${name}(${argument})`);
});

test("escapeHtml: markup characters become text", () => {
  assert.equal(format.escapeHtml(`</script><a href="x" title='y'>&`),
    "&lt;/script&gt;&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;");
  assert.equal(format.escapeHtml(42), "42");
});
