# Builds each probe of the layer walls (tests/CMakeLists.txt): every one is a
# file of a layer that includes a header it must not see, and must fail to
# build, for that header's absence and nothing else.
#   cmake -DBUILD_DIR=... -DPROBES="target=header;..." -P layer_walls.cmake
set(failures 0)
foreach(probe IN LISTS PROBES)
  string(REPLACE "=" ";" parts "${probe}")
  list(GET parts 0 target)
  list(GET parts 1 header)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REPLACE "." "\\." header_pattern "${header}")
  if(status EQUAL 0)
    message(SEND_ERROR "${target}: the include of ${header} built; the wall is gone")
    math(EXPR failures "${failures} + 1")
  elseif(NOT output MATCHES "${header_pattern}: No such file or directory|'${header_pattern}' file not found")
    message(SEND_ERROR "${target}: failed, but not for want of ${header}:\n${output}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "${target}: ${header} not found, as it must be")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layer walls do not hold")
endif()
