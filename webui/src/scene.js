// What a live plot shows, as a scene in drawing units: its scales, the grid
// of each axis and one line per shown series. The canvases on the page, a
// saved SVG and a saved PNG are all drawn from a scene. Pure: no page.
import {plotGridStep, gridLines, roundCeiling, plotXRange} from "./figures.js";
import {PLOT_BLOCK} from "./series.js";
import {STREAM_COLORS, AGGREGATE_COLOR, GRID_COLOR, LEGEND_FONT_COLOR} from "./colors.js";
import {escapeHtml} from "./format.js";

export const AGGREGATE_SERIES_ID = "frame-size-aggregate";
// A plot is PLOT_WIDTH × PLOT_HEIGHT drawing units at any size on screen.
export const PLOT_WIDTH = 100;
export const PLOT_HEIGHT = 40;
const PLOT_TEXT_OFFSET = 1;
export const PLOT_FONT_SIZE = 2;
// Width of one label character in drawing units (the label font at size 2).
const PLOT_CHAR_WIDTH = 1.1;
export const PLOT_FONT_FAMILY = "'Inter', 'Segoe UI', Arial, sans-serif";
export const PLOT_FONT_WEIGHT = 300;
// Series lines, in hundredths of a unit (the points' own scale).
export const SERIES_STROKE_WIDTH = 30;

export function seriesColor(seriesId) {
  if (seriesId === AGGREGATE_SERIES_ID) return AGGREGATE_COLOR;
  return STREAM_COLORS[Number(seriesId.slice(seriesId.lastIndexOf("-") + 1)) % STREAM_COLORS.length];
}

// What a plot shows: the x of a series' entry 0, how many of a series'
// entries are drawn, whether the whole run starts at the first entry held
// rather than at entry 0, the window (null: all), the hidden streams, the
// highlighted x (null: none) and where in its series set the aggregate is
// (-1: none).
export function plotView() {
  return {firstX: 0, drawnLength: function (series) { return series.length; }, fromFirstEntry: false, window: null,
    hidden: new Set(), highlight: null, aggregateAt: -1};
}

// A plot's scales: x from plotXRange, y up to the round value at or above
// the highest value shown, so that both stay while the run goes on and a
// draw adds only what is new.
export function plotGeometry(view, seriesSet, yFormatter) {
  var lastX = -Infinity, startX = Infinity;
  for (var k = 0; k < seriesSet.length; k++) {
    var series = seriesSet[k];
    if (!series || view.hidden.has(k)) continue;
    var length = view.drawnLength(series);
    if (!(length > 0)) continue;
    lastX = Math.max(lastX, view.firstX + length - 1);
    startX = Math.min(startX, view.firstX + (view.fromFirstEntry ? Math.min(series.first, length - 1) : 0));
  }
  if (!(lastX >= view.firstX)) lastX = startX = view.firstX;
  var range = plotXRange(startX, lastX, view.window);
  var minX = range.minX, maxX = range.maxX, endX = range.endX;
  var highest = 0, e = {};
  for (var s = 0; s < seriesSet.length; s++) {
    var set = seriesSet[s];
    if (!set || view.hidden.has(s)) continue;
    set.extremes(minX - view.firstX, Math.min(endX - view.firstX + 1, view.drawnLength(set)), e);
    if (e.max > highest) highest = e.max;
  }
  var maxY = roundCeiling(highest);
  var plotMargin = {left: 2 * 0.75 * String(yFormatter(maxY)).length, right: 4, top: 4, bottom: 4};
  var width = PLOT_WIDTH, height = PLOT_HEIGHT;
  var usableWidth = width - plotMargin.left - plotMargin.right;
  var usableHeight = height - plotMargin.top - plotMargin.bottom;
  var scaleX = usableWidth / (maxX - minX);
  var scaleY = usableHeight / maxY;
  return {
    width: width, height: height, plotMargin: plotMargin,
    usableWidth: usableWidth, usableHeight: usableHeight,
    minX: minX, maxX: maxX, endX: endX, maxY: maxY, scaleX: scaleX, scaleY: scaleY, firstX: view.firstX,
    toScreenCoordinates: function (point) {
      return [plotMargin.left + (point[0] - minX) * scaleX, plotMargin.top + usableHeight - point[1] * scaleY];
    },
    approximateXMagnitude: plotGridStep(maxX - minX),
    approximateYMagnitude: plotGridStep(maxY),
    textOffset: PLOT_TEXT_OFFSET, fontSize: PLOT_FONT_SIZE,
  };
}

// One axis' grid: its lines, each with its label (null when left out), in
// drawing units.
export function gridScene(axis, g, labelOf) {
  var m = g.plotMargin, overshoot = g.textOffset / 2, toScreen = g.toScreenCoordinates;
  var out = [];
  if (axis === "y") {
    // Labels stack vertically: one line of text each.
    var ys = gridLines(0, g.maxY, g.approximateYMagnitude, g.scaleY, labelOf, function () { return g.fontSize; });
    ys.forEach(function (line) {
      var sy = toScreen([g.minX, line.at])[1];
      out.push({x1: m.left - overshoot, y1: sy, x2: m.left + g.usableWidth + overshoot, y2: sy,
        label: line.label === null ? null :
          {x: m.left - g.textOffset, y: sy, text: String(line.label), anchor: "end", baseline: "middle"}});
    });
  } else {
    var xs = gridLines(g.minX, g.maxX, g.approximateXMagnitude, g.scaleX, labelOf,
      function (label) { return (String(label).length + 1) * PLOT_CHAR_WIDTH; });
    xs.forEach(function (line) {
      var sx = toScreen([line.at, 0])[0];
      out.push({x1: sx, y1: m.top - overshoot, x2: sx, y2: m.top + g.usableHeight + overshoot,
        label: line.label === null ? null :
          {x: sx, y: m.top + g.usableHeight + g.textOffset, text: String(line.label), anchor: "middle",
            baseline: "hanging"}});
    });
  }
  return out;
}


// A scene of geometry g without lines yet: its grid, y labelled by
// yFormatter, x by the number itself.
export function plotScene(g, yFormatter) {
  return {geometry: g, hlines: gridScene("y", g, yFormatter), vlines: gridScene("x", g, function (x) { return x; }),
    series: []};
}

// A series' line as drawn so far: its points (x, y, x, y, ... in
// hundredths of a unit) and where the next draw goes on: the next entry,
// or the last pixel column (which may still fill) and where its points
// start.
export function SeriesLine(id, label) {
  this.id = id;
  this.label = label;
  this.color = seriesColor(id);
  this.points = [];
  this.next = -1;
  this.column = -1;
  this.columnAt = 0;
}

// Adds to a line the series' entries that came since, up to drawnLength:
// each entry a point while a pixel column holds at most two; otherwise per
// column its lowest and highest entry in index order, so that spikes stay
// visible however many frames share a column. The last column is done
// again the next time, as it may have filled further. Returns where in the
// points the line changed (their length when it did not).
export function extendLine(line, series, g, drawnLength, columns) {
  var from = Math.max(0, g.minX - g.firstX), to = Math.min(drawnLength, g.endX - g.firstX + 1);
  var points = line.points;
  // The mapping of toScreenCoordinates, in whole hundredths of a unit
  // (finer than a pixel).
  var x0 = 100 * (g.plotMargin.left + (g.firstX - g.minX) * g.scaleX), y0 = 100 * (g.plotMargin.top + g.usableHeight);
  var sx = 100 * g.scaleX, sy = 100 * g.scaleY;
  var add = function (i, value) {
    points.push((x0 + i * sx + 0.5) | 0, (y0 - value * sy + 0.5) | 0);
  };
  var perColumn = (g.maxX - g.minX) / columns;
  if (perColumn <= 2) {
    var changed = points.length, i = Math.max(from, line.next);
    for (; i < to; i++) {
      var v = series.get(i);
      if (v === v) add(i, v);
    }
    line.next = Math.max(line.next, i);
    return changed;
  }
  var base = g.minX - g.firstX;
  // With several blocks to a column, columns end on block boundaries, so
  // that their extremes come from the block summaries alone.
  var snap = perColumn >= 2 * PLOT_BLOCK ? PLOT_BLOCK : 1;
  var edge = function (c) { return Math.round((base + c * perColumn) / snap) * snap; };
  var c = Math.max(0, Math.floor((from - base) / perColumn) - 1);
  var redone = [];
  if (line.column >= 0) {
    c = line.column;
    redone = points.splice(line.columnAt);
  }
  var start = points.length, e = {};
  for (; c < columns && edge(c) < to; c++) {
    line.column = c;
    line.columnAt = points.length;
    series.extremes(Math.max(edge(c), from), Math.min(edge(c + 1), to), e);
    if (e.minAt < 0) continue;
    if (e.minAt === e.maxAt) add(e.minAt, e.min);
    else if (e.minAt < e.maxAt) { add(e.minAt, e.min); add(e.maxAt, e.max); }
    else { add(e.maxAt, e.max); add(e.minAt, e.min); }
  }
  // A last column that came out the same changes nothing.
  var same = 0;
  while (same < redone.length && start + same < points.length && points[start + same] === redone[same]) same++;
  return start + (same & ~1);
}



// A plot as a figure that stands alone: a title, the plot, the titles of
// its axes and a legend of the lines it shows, without the highlight of a
// popup. In drawing units; a PNG has EXPORT_PIXELS_PER_UNIT pixels a unit.
export const EXPORT_PIXELS_PER_UNIT = 10;
export const EXPORT_LEFT = 5;
export const EXPORT_TOP = 6;
const EXPORT_LEGEND_COLUMNS = 3;
const EXPORT_LEGEND_ROW = 3;
export const EXPORT_TITLE_SIZE = 2.6;

// The layout of a scene (null: nothing drawn yet) as a figure, its texts
// being {title, xTitle, yTitle}.
export function exportLayout(scene, texts) {
  var lines = scene ? scene.series : [];
  var legendTop = EXPORT_TOP + PLOT_HEIGHT + 5;
  var rows = Math.ceil(lines.length / EXPORT_LEGEND_COLUMNS);
  var columnWidth = (PLOT_WIDTH + EXPORT_LEFT) / EXPORT_LEGEND_COLUMNS;
  return {
    width: PLOT_WIDTH + EXPORT_LEFT,
    height: legendTop + rows * EXPORT_LEGEND_ROW + 1,
    scene: scene,
    title: {text: texts.title, x: (PLOT_WIDTH + EXPORT_LEFT) / 2, y: EXPORT_TOP / 2},
    xTitle: {text: texts.xTitle, x: EXPORT_LEFT + PLOT_WIDTH / 2, y: EXPORT_TOP + PLOT_HEIGHT + 1.5},
    yTitle: {text: texts.yTitle, x: 2, y: EXPORT_TOP + PLOT_HEIGHT / 2},
    legend: lines.map(function (line, i) {
      return {color: line.color, text: line.label, x: 1 + (i % EXPORT_LEGEND_COLUMNS) * columnWidth,
        y: legendTop + Math.floor(i / EXPORT_LEGEND_COLUMNS) * EXPORT_LEGEND_ROW};
    }),
  };
}

// A figure's layout as a standalone SVG document.
export function plotAsSvg(layout) {
  var scene = layout.scene;
  var font = 'fill="' + LEGEND_FONT_COLOR + '" font-family="' + PLOT_FONT_FAMILY.replace(/"/g, "'") +
    '" font-weight="' + PLOT_FONT_WEIGHT + '"';
  var text = function (t, size, extra) {
    return '<text x="' + t.x + '" y="' + t.y + '" font-size="' + size + '" ' + font + " " + extra + ">" +
      escapeHtml(t.text) + "</text>";
  };
  var svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ' + layout.width + " " + layout.height +
    '" width="' + layout.width * EXPORT_PIXELS_PER_UNIT + '" height="' + layout.height * EXPORT_PIXELS_PER_UNIT +
    '"><rect width="' + layout.width + '" height="' + layout.height + '" fill="white"></rect>';
  svg += text(layout.title, EXPORT_TITLE_SIZE, 'class="title" text-anchor="middle" dominant-baseline="middle"');
  svg += text(layout.yTitle, PLOT_FONT_SIZE, 'class="axis-title" text-anchor="middle" dominant-baseline="middle" ' +
    'transform="rotate(-90 ' + layout.yTitle.x + " " + layout.yTitle.y + ')"');
  svg += text(layout.xTitle, PLOT_FONT_SIZE, 'class="axis-title" text-anchor="middle" dominant-baseline="hanging"');
  svg += '<g class="plot" transform="translate(' + EXPORT_LEFT + " " + EXPORT_TOP + ')">';
  if (scene) {
    [["vlines", scene.vlines], ["hlines", scene.hlines]].forEach(function (group) {
      svg += '<g class="' + group[0] + '">';
      group[1].forEach(function (line) {
        svg += '<line x1="' + line.x1 + '" y1="' + line.y1 + '" x2="' + line.x2 + '" y2="' + line.y2 +
          '" stroke-width="0.2" stroke="' + GRID_COLOR + '"></line>';
        if (line.label) {
          svg += '<text x="' + line.label.x + '" y="' + line.label.y + '" text-anchor="' + line.label.anchor +
            '" dominant-baseline="' + line.label.baseline + '" font-size="' + PLOT_FONT_SIZE + '" ' + font + ">" +
            escapeHtml(line.label.text) + "</text>";
        }
      });
      svg += "</g>";
    });
    scene.series.forEach(function (line) {
      var p = line.points, d = "";
      for (var i = 0; i < p.length; i += 2) d += (i ? " " : "M") + p[i] + " " + p[i + 1];
      if (p.length === 2) d += " " + p[0] + " " + p[1];
      svg += '<path id="' + line.id + '" d="' + d + '" stroke="' + line.color + '" stroke-width="' +
        SERIES_STROKE_WIDTH + '" transform="scale(0.01)" stroke-linejoin="round" stroke-linecap="round" ' +
        'fill="none"></path>';
    });
  }
  svg += '</g><g class="legend">';
  layout.legend.forEach(function (item) {
    svg += '<rect x="' + item.x + '" y="' + (item.y - 0.8) + '" width="1.6" height="1.6" fill="' + item.color +
      '"></rect>' + text({x: item.x + 2.4, y: item.y, text: item.text}, PLOT_FONT_SIZE, 'dominant-baseline="middle"');
  });
  return '<?xml version="1.0" encoding="UTF-8"?>\n' + svg + "</g></svg>\n";
}
