// Colours of the live page and the run report: a stream has the same colour
// in both.

// Ten colours told apart at a glance, no two of one hue, one per stream
// number; the aggregate has a colour of its own whatever the number of
// streams.
export const STREAM_COLORS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f",
  "#bcbd22", "#17becf"];
export const AGGREGATE_COLOR = "#000000";
// Streams from the 11th on repeat the colours with dashes (where a line can
// be dashed: the report's plots).
export const DASHES = ["", "6 3", "2 2", "8 3 2 3"];

// The live page's plots.
export const GRID_COLOR = "#edf";
export const LEGEND_FONT_COLOR = "#92e";
export const HIGHLIGHT_COLOR = "#a2f";
// The report's plots, on white paper.
export const REPORT_GRID_COLOR = "#ddd";

export function streamColor(stream) { return STREAM_COLORS[stream % STREAM_COLORS.length]; }

export function streamDash(stream) { return DASHES[Math.floor(stream / STREAM_COLORS.length) % DASHES.length]; }
