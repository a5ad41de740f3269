// The build's join of a page and its modules (cmake/join_modules.cmake):
// run on small pages of modules whose texts hold every character the
// encoding must carry, and on pages it must refuse.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const SCRIPT = new URL("../../cmake/join_modules.cmake", import.meta.url).pathname;
let dir;

before(() => { dir = mkdtempSync(join(tmpdir(), "yux-join-")); });
after(() => rmSync(dir, { recursive: true, force: true }));

// Joins page (with modules {name: text}) in a folder of its own; returns
// cmake's status, its error output and the joined page.
function joinPage(name, page, modules) {
  const root = join(dir, name), sources = join(root, "src");
  mkdirSync(sources, { recursive: true });
  writeFileSync(join(root, "page.html"), page);
  for (const [file, text] of Object.entries(modules)) writeFileSync(join(sources, file), text);
  const out = join(root, "joined.html");
  const run = spawnSync("cmake", [`-DINPUT=${join(root, "page.html")}`, `-DSOURCES=${sources}`, `-DOUTPUT=${out}`,
    "-P", SCRIPT], { encoding: "utf8" });
  // cmake wraps its messages' lines.
  return { status: run.status, err: run.stderr.replace(/\s+/g, " "), page: run.status === 0 ? readFileSync(out, "utf8") : "" };
}

// The import map's modules, decoded as the browser reads their data: URLs.
function modulesOf(page) {
  const map = JSON.parse(/<script type="importmap">(.*?)<\/script>/s.exec(page)[1]);
  return Object.fromEntries(Object.entries(map.imports).map(([name, url]) => {
    assert.match(url, /^data:text\/javascript;charset=utf-8,/);
    // A URL loses its tabs and line breaks, and ends at a #: none may be left raw.
    assert.doesNotMatch(url, /[\t\n\r#"\\<>]/, name);
    return [name, decodeURIComponent(url.slice(url.indexOf(",") + 1))];
  }));
}

const PAGE = '<!DOCTYPE html>\n<body data-x="$$$VERSION$$$">\n<script type="module" src="src/main.js"></script>\n</body>\n';

test("every module the entry reaches, once, its text carried whole and its imports renamed", () => {
  const awkward = 'export const TEXT = "100% #1f77b4 \\"quoted\\" \\\\ </script><!-- & ;semi;colons; ünï ⯀\\t";\n' +
    "export const LINES = `a\nb\tc`;\n";
  const joined = joinPage("whole", PAGE, {
    "main.js": 'import { TEXT } from "./text.js";\nimport { twice } from "./twice.js";\nexport const OUT = twice(TEXT);\n',
    "twice.js": 'import { TEXT } from "./text.js";\nexport function twice(t) { return t + TEXT; }\n',
    "text.js": awkward,
    "unused.js": "export const NOT_JOINED = 1;\n",
  });
  assert.equal(joined.status, 0, joined.err);
  assert.deepEqual(modulesOf(joined.page), {
    "yux/main.js": 'import { TEXT } from "yux/text.js";\nimport { twice } from "yux/twice.js";\nexport const OUT = twice(TEXT);\n',
    "yux/text.js": awkward,
    "yux/twice.js": 'import { TEXT } from "yux/text.js";\nexport function twice(t) { return t + TEXT; }\n',
  });
  // The markup around it stays as it was, placeholders included; the entry
  // is imported by its name.
  assert.match(joined.page, /^<!DOCTYPE html>\n<body data-x="\$\$\$VERSION\$\$\$">\n<script type="importmap">/);
  assert.match(joined.page, /<\/script>\n<script type="module">import "yux\/main.js";<\/script>\n<\/body>\n$/);
  assert.equal(joined.page.split("</script>").length - 1, 2);
});

test("pages and modules the join refuses, naming what is wrong", () => {
  const cases = [
    ["no entry", "<body></body>", {}, /one <script type="module" src="src\/NAME\.js"> expected, found 0/],
    ["two entries", PAGE + PAGE.slice(PAGE.indexOf("<script")), { "main.js": "" }, /expected, found 2/],
    ["a missing module", PAGE, { "main.js": 'import { x } from "./gone.js";\n' }, /module gone\.js is not in/],
    ["a placeholder in a module", PAGE, { "main.js": 'const address = "$$$WEBSERVER_ADDRESS$$$";\n' },
      /main\.js: a placeholder belongs in the page's markup/],
  ];
  for (const [name, page, modules, message] of cases) {
    const joined = joinPage(name.replace(/ /g, "-"), page, modules);
    assert.notEqual(joined.status, 0, name);
    assert.match(joined.err, message, name);
  }
});
