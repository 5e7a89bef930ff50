# lapwright_embed(TARGET <lib> NAMESPACE <ns> FILES <name>=<path> ...)
# Turns each file (or several joined with "+", in that order) into a constant
# std::string_view holding its bytes exactly, so hashes computed in the
# program match what a page really contains.
function(lapwright_embed)
  cmake_parse_arguments(E "" "TARGET;NAMESPACE;HEADER" "FILES" ${ARGN})
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/embedded")
  set(header "${out_dir}/${E_HEADER}")
  set(deps "")
  set(args "")
  foreach(entry IN LISTS E_FILES)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 name)
    list(GET pair 1 path)
    # name=a+b+c joins the files in that order into one constant.
    string(REPLACE "+" ";" parts "${path}")
    set(joined "")
    foreach(part IN LISTS parts)
      get_filename_component(abs "${part}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      list(APPEND deps "${abs}")
      if(joined STREQUAL "")
        set(joined "${abs}")
      else()
        string(APPEND joined "+${abs}")
      endif()
    endforeach()
    list(APPEND args "${name}=${joined}")
  endforeach()
  add_custom_command(
    OUTPUT "${header}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${header} -DNAMESPACE=${E_NAMESPACE} "-DENTRIES=${args}"
            -P "${PROJECT_SOURCE_DIR}/cmake/EmbedGenerate.cmake"
    DEPENDS ${deps} "${PROJECT_SOURCE_DIR}/cmake/EmbedGenerate.cmake"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE "${header}")
  target_include_directories(${E_TARGET} PRIVATE "${out_dir}")
endfunction()
