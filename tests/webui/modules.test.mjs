// The pages' modules as a whole: a helper is written once, in one module,
// and shared by import (the report repeats none of the page's); state lives
// in objects, not in module-level variables.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";

const SOURCES = new URL("../../webui/src/", import.meta.url);
const modules = readdirSync(SOURCES).filter((name) => name.endsWith(".js"))
  .map((name) => ({ name, text: readFileSync(new URL(name, SOURCES), "utf8") }));

test("no name is defined at the top of two modules", () => {
  const definedIn = new Map();
  for (const { name, text } of modules) {
    for (const m of text.matchAll(/^(?:export )?(?:function|const|let|var|class) ([A-Za-z_$][\w$]*)/gm)) {
      definedIn.set(m[1], [...(definedIn.get(m[1]) ?? []), name]);
    }
  }
  assert.ok(modules.length >= 2 && definedIn.size > 20, "the modules are read");
  const twice = [...definedIn].filter(([, files]) => files.length > 1).map(([id, files]) => `${id}: ${files.join(", ")}`);
  assert.deepEqual(twice, []);
});

test("no module keeps a variable of its own at its top", () => {
  const variables = modules.flatMap(({ name, text }) =>
    [...text.matchAll(/^(?:export )?(?:let|var) ([A-Za-z_$][\w$]*)/gm)].map((m) => `${name}: ${m[1]}`));
  assert.deepEqual(variables, []);
});
