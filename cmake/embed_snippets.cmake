# Run as `cmake -DDIR=<folder> -DOUT=<header> -P embed_snippets.cmake`: writes
# a header holding every DIR/*.py, byte for byte, as a NUL-terminated char array
# named after the file, in namespace mv::py::snippets.
if(NOT DIR OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DDIR=<folder> -DOUT=<header> -P embed_snippets.cmake")
endif()

file(GLOB sources "${DIR}/*.py")
list(SORT sources)

get_filename_component(dir_name "${DIR}" NAME)
set(text "// Generated from ${dir_name}/*.py by embed_snippets.cmake; do not edit.\n#pragma once\n\nnamespace mv::py::snippets {\n")
foreach(source IN LISTS sources)
  get_filename_component(name "${source}" NAME_WE)
  if(NOT name MATCHES "^[a-z_][a-z0-9_]*$")
    message(FATAL_ERROR "${source}: the file name must be a C++ identifier")
  endif()
  file(READ "${source}" hex HEX)
  # 16 bytes a line, each as '\xNN'
  string(REGEX REPLACE "(................................)" "\\1\n    " bytes "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
  string(APPEND text "\n// ${name}.py\ninline constexpr char ${name}[] = {\n    ${bytes}'\\0'};\n")
endforeach()
string(APPEND text "\n}  // namespace mv::py::snippets\n")
file(WRITE "${OUT}" "${text}")
