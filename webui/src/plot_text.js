// The markup around a live plot: its legend's chips and its popup's rows.
// Pure: text in, text out.
import {STREAM_COLORS, AGGREGATE_COLOR} from "./colors.js";
import {escapeHtml} from "./format.js";

const CLOSE_ICON = '<svg viewBox="0 0 12.7 12.7"><use href="#icon-close"/></svg>';

function chipColor(k, aggregateAt) {
  return k === aggregateAt ? AGGREGATE_COLOR : STREAM_COLORS[k % STREAM_COLORS.length];
}

// A legend entry's name: the stream's number, as the table has it, and its
// source; the aggregate by its name.
export function legendLabel(k, name, aggregateAt) {
  return k === aggregateAt ? String(name) : k + " " + name;
}

// Legend chips are buttons: a click hides or shows the stream. names[k]:
// series k's name (undefined: no chip).
export function legendMarkup(names, hidden, aggregateAt) {
  const chips = [];
  for (let k = 0; k < names.length; k++) {
    if (names[k] === undefined) continue;
    chips.push('<button type="button" class="chip' + (hidden.has(k) ? " off" : "") + '" data-series="' + k +
      '" title="Hide or show"><span style="color: ' + chipColor(k, aggregateAt) + '">\u2bc0</span> ' +
      (k === aggregateAt ? "" : '<b class="stream-number">' + k + "</b> ") + escapeHtml(names[k]) + "</button>");
  }
  return chips.join(" ");
}

// The popup at x: every shown series' value there, highest first. rows:
// [{k, value}]; symbols: {x, y}, the popup's names of its axes.
export function popupMarkup(x, rows, symbols, xFormatter, yFormatter, aggregateAt) {
  const sorted = rows.slice().sort(function (a, b) { return b.value - a.value; });
  let html = '<button class="popup-close" title="Close">' + CLOSE_ICON + '</button><div class="head">' +
    escapeHtml(symbols.x) + " =\u00a0" + escapeHtml(xFormatter(x)) + "</div>";
  for (const row of sorted) {
    html += '<div class="row"><span>' + escapeHtml(symbols.y) + '[<span style="color: ' +
      chipColor(row.k, aggregateAt) + '">\u2bc0</span>] =\u00a0</span><span>' +
      escapeHtml(yFormatter(row.value)) + "</span></div>";
  }
  return html;
}
