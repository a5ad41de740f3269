// The settings dialog's fields read into the message a receiver takes.

// A field's whole number: digits only ("1e2" and "2.5" are refused), or
// fallback when it is empty or 0. Undefined when refused.
export function settingsInteger(text, fallback) {
  const trimmed = String(text).trim();
  if (trimmed === "") return fallback;
  if (!/^[0-9]+$/.test(trimmed)) return undefined;
  const value = Number(trimmed);
  return value ? value : fallback;
}

// The settings of the dialog's texts ({fps, depth, streams, tag}): every
// setting the receiver runs with, so that Apply changes only what the
// dialog shows changed; or, when a field is refused, the names of the
// refused fields in the dialog's order (settings: null).
export function settingsMessage(texts) {
  const fps = settingsInteger(texts.fps, 30);
  const depth = settingsInteger(texts.depth, 1);
  // 0 is a setting of its own here (no limit); only an empty field falls back.
  const streams = String(texts.streams).trim() === "" ? 9 : settingsInteger(texts.streams, 0);
  const refused = [["fps", fps], ["depth", depth], ["streams", streams]]
    .filter((pair) => pair[1] === undefined).map((pair) => pair[0]);
  if (refused.length > 0) return {settings: null, refused: refused};
  return {settings: {fps: fps, initial_queue_depth: depth, streams: streams, tag: texts.tag}, refused: []};
}
