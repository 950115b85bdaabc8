# morvane_embed_snippets(<target> <folder>): embeds the folder's Python
# snippets into <target> as the generated header "embedded_snippets.hpp",
# rewritten whenever a snippet changes. Needs no Python at build time.
function(morvane_embed_snippets target dir)
  file(GLOB snippets CONFIGURE_DEPENDS "${dir}/*.py")
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/generated/${target}")
  set(header "${out_dir}/embedded_snippets.hpp")
  add_custom_command(
    OUTPUT "${header}"
    COMMAND "${CMAKE_COMMAND}" "-DDIR=${dir}" "-DOUT=${header}" -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_snippets.cmake"
    DEPENDS ${snippets} "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_snippets.cmake"
    COMMENT "Embedding the Python snippets of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${header}")
  target_include_directories(${target} PRIVATE "${out_dir}")
endfunction()
