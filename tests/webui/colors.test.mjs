// The stream colours the live page and the report share.
import { test } from "node:test";
import assert from "node:assert/strict";
import { STREAM_COLORS, AGGREGATE_COLOR, streamColor, streamDash } from "../../webui/src/colors.js";

test("ten stream colours and the aggregate's, each pair told apart", () => {
  const colours = STREAM_COLORS.concat([AGGREGATE_COLOR]);
  assert.equal(new Set(colours).size, 11);
  // CIE76 distance in L*a*b*: under 20, two lines are easily taken for one.
  const lab = (hex) => {
    const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255)
      .map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    const xyz = [(0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047, 0.2126 * r + 0.7152 * g + 0.0722 * b,
      (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883].map((t) => (t > 0.008856 ? Math.cbrt(t) : 7.787 * t + 16 / 116));
    return [116 * xyz[1] - 16, 500 * (xyz[0] - xyz[1]), 200 * (xyz[1] - xyz[2])];
  };
  for (let i = 0; i < colours.length; i++) {
    for (let j = i + 1; j < colours.length; j++) {
      const [a, b] = [lab(colours[i]), lab(colours[j])];
      const distance = Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
      assert.ok(distance >= 20, `${colours[i]} and ${colours[j]} are ${distance.toFixed(1)} apart`);
    }
  }
});

test("streams from the 11th on repeat the colours, each ten with a dash of their own", () => {
  const cases = [[0, "#1f77b4", ""], [9, "#17becf", ""], [10, "#1f77b4", "6 3"], [21, "#ff7f0e", "2 2"],
    [39, "#17becf", "8 3 2 3"], [40, "#1f77b4", ""]];
  for (const [stream, colour, dash] of cases) assert.deepEqual([streamColor(stream), streamDash(stream)], [colour, dash], String(stream));
});
