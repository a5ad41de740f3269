# Turns a text file into a C++ source defining a std::string_view over its
# bytes, so the live page is part of the program.
# Usage: cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=symbol -DHEADER=decl.hpp -P embed_text.cmake
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
# One line of source per line of text keeps the generated file readable.
string(REPLACE "'\\x0a'," "'\\x0a',\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time; do not edit.\n"
  "#include \"${HEADER}\"\n"
  "namespace {\nconstexpr char BYTES[] = {\n${bytes}'\\0'};\n}\n"
  "const std::string_view ${NAME}(BYTES, ${byte_count});\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
