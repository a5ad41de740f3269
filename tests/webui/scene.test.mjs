// A live plot's scene: scales, grid, lines and the SVG figure, without a page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Series } from "../../webui/src/series.js";
import { plotView, plotGeometry, plotScene, SeriesLine, extendLine, exportLayout, plotAsSvg }
  from "../../webui/src/scene.js";
import { formatDurationToString } from "../../webui/src/format.js";

const seriesOf = (values) => {
  const series = new Series();
  values.forEach((v, i) => { if (v !== undefined) series.setOrAdd(i, v); });
  return series;
};
// A plot's scene with the lines of set drawn on `columns` pixel columns.
const sceneOf = (view, set, columns = 900) => {
  const g = plotGeometry(view, set, formatDurationToString);
  const scene = plotScene(g, formatDurationToString);
  set.forEach((series, k) => {
    const line = new SeriesLine(`frame-size-series-${k}`, `${k} 10.0.0.1:1`);
    extendLine(line, series, g, view.drawnLength(series), columns);
    scene.series.push(line);
  });
  return scene;
};
const labels = (lines) => lines.filter((l) => l.label).map((l) => l.label.text);

test("geometry and grid: the y axis reaches the round value at or above the highest", () => {
  // Frame numbers from 1, as the delay plot has them.
  const view = plotView();
  view.firstX = 1;
  const scene = sceneOf(view, [seriesOf([1, 37, 2])]);
  const g = scene.geometry;
  // 37 rises to 40: "40ns" has 4 characters, a left margin of 6.
  assert.deepEqual([g.maxY, g.plotMargin.left, g.usableWidth], [40, 6, 90]);
  // Entry 2 is frame 3, two frames after the first: a span of 2.
  assert.equal(g.maxX, 3);
  assert.deepEqual(labels(scene.hlines), ["0.0ns", "5.0ns", "10ns", "15ns", "20ns", "25ns", "30ns", "35ns", "40ns"]);
  assert.equal(scene.hlines.length, 9);
});

test("a single point, an all-zero series, missing entries and no series draw without NaN", () => {
  const view = plotView();
  view.fromFirstEntry = true;
  const figures = [[5], [0, 0, 0], [1, undefined, 3], null].map((values) => {
    const layout = exportLayout(sceneOf(view, values ? [seriesOf(values)] : []), { title: "T", xTitle: "X", yTitle: "Y" });
    return plotAsSvg(layout);
  });
  for (const markup of figures) assert.doesNotMatch(markup, /NaN|Infinity/);
  // The missing entry is left out: two points.
  assert.match(figures[2], /id="frame-size-series-0" d="M\S+ \S+ \S+ \S+"/);
  // A single point is a dot: its point twice.
  assert.match(figures[0], /id="frame-size-series-0" d="M(\S+ \S+) \1"/);
});

test("a long line keeps each pixel column's lowest and highest entry, in order, and grows by its new columns", () => {
  // 1000 entries on 10 columns: 100 entries each. A spike at entry 250 and a
  // dip at 730 survive; a column holds at most its two extremes.
  const values = Array.from({ length: 1000 }, (_, i) => (i === 250 ? 90 : i === 730 ? 1 : 10));
  const series = seriesOf(values);
  const view = plotView();
  const g = plotGeometry(view, [series], formatDurationToString);
  const line = new SeriesLine("frame-delay-series-0", "0");
  extendLine(line, series, g, 600, 10);
  const ys = (points) => points.filter((_, i) => i % 2 === 1);
  const atPoints = line.points.length;
  // The spike is in, as the highest point; no column gave more than two points.
  assert.equal(Math.min(...ys(line.points)), Math.round(100 * g.toScreenCoordinates([0, 90])[1]));
  assert.ok(atPoints <= 2 * 7, `${atPoints / 2} points`);
  // The rest comes: the dip is added, and the line changed only from its last column on.
  const changedAt = extendLine(line, series, g, 1000, 10);
  assert.ok(changedAt >= atPoints - 4 && changedAt <= atPoints, `changed at ${changedAt} of ${atPoints}`);
  assert.equal(Math.max(...ys(line.points)), Math.round(100 * g.toScreenCoordinates([0, 1])[1]));
  // Nothing new: nothing changes.
  assert.equal(extendLine(line, series, g, 1000, 10), line.points.length);
});

test("a figure's layout: a legend row per three lines under the plot", () => {
  const view = plotView();
  const cases = [[0, 52], [1, 55], [3, 55], [4, 58]];
  for (const [lines, height] of cases) {
    const layout = exportLayout(sceneOf(view, Array.from({ length: lines }, () => seriesOf([1, 2]))),
      { title: "T", xTitle: "X", yTitle: "Y" });
    assert.deepEqual([layout.width, layout.height], [105, height], `${lines} lines`);
  }
  assert.equal(exportLayout(null, { title: "T", xTitle: "X", yTitle: "Y" }).legend.length, 0);
});
