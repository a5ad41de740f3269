# Joins a page of webui/ and the ES modules its one
# <script type="module" src="src/NAME.js"></script> imports (from
# webui/src/, relative imports "./x.js" only) into one self-contained page:
# an import map names every module "yux/x.js" and gives it as a data: URL,
# and an inline module imports the entry. Modules keep their semantics (one
# instance each, strict, deferred); the page needs no file but itself.
# Usage: cmake -DINPUT=page.html -DSOURCES=webui/src -DOUTPUT=joined.html -P join_modules.cmake
cmake_minimum_required(VERSION 3.25)
file(READ "${INPUT}" page)
set(entry_pattern "<script type=\"module\" src=\"src/([a-z_]+\\.js)\"></script>")
string(REGEX MATCHALL "${entry_pattern}" entries "${page}")
list(LENGTH entries entry_count)
if(NOT entry_count EQUAL 1)
  message(FATAL_ERROR "${INPUT}: one <script type=\"module\" src=\"src/NAME.js\"> expected, found ${entry_count}")
endif()
string(REGEX REPLACE "${entry_pattern}" "\\1" entry "${entries}")

# The modules the entry reaches, each once, in the order they were met.
set(pending ${entry})
set(joined)
set(imports "")
while(pending)
  list(POP_FRONT pending name)
  if(name IN_LIST joined)
    continue()
  endif()
  list(APPEND joined ${name})
  if(NOT EXISTS "${SOURCES}/${name}")
    message(FATAL_ERROR "${INPUT}: module ${name} is not in ${SOURCES}")
  endif()
  file(READ "${SOURCES}/${name}" text)
  # The server fills its placeholders into the page's markup only: a
  # module's text reaches the browser encoded.
  string(FIND "${text}" "$$$" placeholder)
  if(NOT placeholder EQUAL -1)
    message(FATAL_ERROR "${SOURCES}/${name}: a placeholder belongs in the page's markup, not in a module")
  endif()
  string(REGEX MATCHALL "from \"\\./[a-z_]+\\.js\"" used "${text}")
  foreach(use IN LISTS used)
    string(REGEX REPLACE "from \"\\./([a-z_]+\\.js)\"" "\\1" dependency "${use}")
    list(APPEND pending ${dependency})
  endforeach()
  # Relative specifiers do not resolve against a data: URL: modules import
  # each other by the import map's names.
  string(REGEX REPLACE "from \"\\./([a-z_]+\\.js)\"" "from \"yux/\\1\"" text "${text}")
  # Percent-encoded where a URL inside a JSON string inside a <script>
  # needs it: the URL's own escape and fragment, JSON's quote and escape,
  # line breaks and tabs (which a URL drops) and what could end the element.
  string(REPLACE "%" "%25" text "${text}")
  string(REPLACE "#" "%23" text "${text}")
  string(REPLACE "\"" "%22" text "${text}")
  string(REPLACE "\\" "%5C" text "${text}")
  string(REPLACE "\n" "%0A" text "${text}")
  string(REPLACE "\r" "%0D" text "${text}")
  string(REPLACE "\t" "%09" text "${text}")
  string(REPLACE "<" "%3C" text "${text}")
  string(REPLACE ">" "%3E" text "${text}")
  if(imports STREQUAL "")
    string(APPEND imports "\n")
  else()
    string(APPEND imports ",\n")
  endif()
  string(APPEND imports "  \"yux/${name}\": \"data:text/javascript;charset=utf-8,${text}\"")
endwhile()

string(REGEX REPLACE "${entry_pattern}"
  "<script type=\"importmap\">{\"imports\": {${imports}\n}}</script>\n<script type=\"module\">import \"yux/\\1\";</script>"
  page "${page}")
file(WRITE "${OUTPUT}.tmp" "${page}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
