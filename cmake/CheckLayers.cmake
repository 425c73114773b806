# Fails when a module under src/ includes a module above it in the layer order.
#
#   cmake -DSOURCE_DIR=<tree> -DLAYERS=<layers> [-DDESKTOP=<layers>] -P CheckLayers.cmake
#
# LAYERS lists the layers lowest first, separated by ","; the modules of one layer are
# separated by "|" and may not include one another. A module may include its own
# headers and those of any lower layer. DESKTOP lists the desktop folders' layers in the
# same form (a folder such as platform/desktop is a module of its own): they sit above
# every core layer. cli/ and helpers/ may include any core module but no desktop one. A
# folder under src/ in no layer is an error, so a new module must be given its place.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "," ";" layers "${LAYERS}")
string(REPLACE "," ";" desktop_layers "${DESKTOP}")

set(rank 0)
foreach(layer IN LISTS layers)
  string(REPLACE "|" ";" modules "${layer}")
  foreach(module IN LISTS modules)
    set(rank_of_${module} ${rank})
  endforeach()
  math(EXPR rank "${rank} + 1")
endforeach()
set(desktop "")
foreach(layer IN LISTS desktop_layers)
  string(REPLACE "|" ";" folders "${layer}")
  foreach(folder IN LISTS folders)
    set(rank_of_${folder} ${rank})
    list(APPEND desktop ${folder})
  endforeach()
  math(EXPR rank "${rank} + 1")
endforeach()
set(rank_of_program ${rank})

# The module of a path relative to src/ ("audio/capture.hpp" -> "audio",
# "platform/desktop/shell.hpp" -> "platform/desktop").
function(module_of relative out)
  foreach(folder IN LISTS desktop)
    if(relative MATCHES "^${folder}/")
      set(${out} ${folder} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  string(REGEX MATCH "^[^/]+" first "${relative}")
  set(${out} ${first} PARENT_SCOPE)
endfunction()

set(problems "")
file(GLOB src_folders LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*)

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/*.hpp ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h
     ${SOURCE_DIR}/cli/*.hpp ${SOURCE_DIR}/cli/*.cpp ${SOURCE_DIR}/helpers/*.hpp ${SOURCE_DIR}/helpers/*.cpp)
foreach(file IN LISTS files)
  if(file MATCHES "^src/(.*)$")
    module_of("${CMAKE_MATCH_1}" from)
    if(NOT DEFINED rank_of_${from})
      list(APPEND problems "${file}: module `${from}` has no place in the layer order")
      continue()
    endif()
    set(from_rank ${rank_of_${from}})
  else()
    # The command-line program and the helper programs sit above the core, beside the desktop.
    set(from program)
    set(from_rank ${rank_of_program})
  endif()
  file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+/[^\"]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" included "${line}")
    string(REGEX MATCH "^[^/]+" first "${included}")
    if(NOT first IN_LIST src_folders)
      continue()  # not one of ours under src/ (a relative or a test support include)
    endif()
    module_of("${included}" to)
    if(to STREQUAL from)
      continue()
    endif()
    if(NOT DEFINED rank_of_${to})
      list(APPEND problems "${file}: includes ${included}, whose module `${to}` has no place in the layer order")
    elseif(from STREQUAL "program" AND to IN_LIST desktop)
      list(APPEND problems "${file}: includes the desktop header ${included}")
    elseif(NOT from STREQUAL "program" AND NOT rank_of_${to} LESS from_rank)
      list(APPEND problems "${file}: module `${from}` includes ${included} from `${to}`, which is not below it")
    endif()
  endforeach()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "layer order broken:\n  ${text}\nlayers, lowest first: ${LAYERS}, then ${DESKTOP}")
endif()
list(LENGTH files count)
message(STATUS "layer order holds over ${count} files")
