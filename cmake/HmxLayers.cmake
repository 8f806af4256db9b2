# The layers core <- sdk <- sched <- updater <- tools, enforced by the build:
#   - at configure time, a library or program that links a target of a layer to its right fails
#     the configuration (the layer of a target is the top folder it is defined in; tests/ and
#     bench/ sit above everything), as does one that puts another target's src/ folder on its
#     include path; a library's private headers (its *_private_headers target) are reached by
#     tests and benchmarks only;
#   - at build time, scripts/check-layers.py fails the build on a source that includes a header
#     of a layer to its right, another target's private header, or (from a public header) a
#     header that is not public.

set(HMX_LAYER_core 0)
set(HMX_LAYER_sdk 1)
set(HMX_LAYER_sched 2)
set(HMX_LAYER_updater 3)
set(HMX_LAYER_tools 4)
set(HMX_LAYER_tests 5)
set(HMX_LAYER_bench 5)

# The layer of a target of the project in `out` (empty for imported or top-level targets).
function(hmx_layer_of target out)
  set(${out} "" PARENT_SCOPE)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(imported ${target} IMPORTED)
  if(imported)
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  string(REGEX MATCH "^[^/]+" top "${rel}")
  if(DEFINED HMX_LAYER_${top})
    set(${out} ${HMX_LAYER_${top}} PARENT_SCOPE)
  endif()
endfunction()

function(hmx_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    hmx_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The values of a target's PROPERTY and INTERFACE_PROPERTY (an interface library has only the
# latter) in `out`.
function(hmx_own_and_interface target property out)
  set(values "")
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(own ${target} ${property})
    if(own)
      list(APPEND values ${own})
    endif()
  endif()
  get_target_property(iface ${target} INTERFACE_${property})
  if(iface)
    list(APPEND values ${iface})
  endif()
  set(${out} ${values} PARENT_SCOPE)
endfunction()

function(hmx_check_layers)
  hmx_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(problems "")
  foreach(target ${targets})
    hmx_layer_of(${target} layer)
    if(layer STREQUAL "")
      continue()
    endif()
    hmx_own_and_interface(${target} LINK_LIBRARIES links)
    list(TRANSFORM links REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1")
    list(REMOVE_DUPLICATES links)
    foreach(dep ${links})
      hmx_layer_of(${dep} depLayer)
      if(NOT depLayer STREQUAL "" AND depLayer GREATER layer)
        string(APPEND problems "\n  ${target} links ${dep}, a target of a layer to its right")
      endif()
    endforeach()
    get_target_property(srcdir ${target} SOURCE_DIR)
    hmx_own_and_interface(${target} INCLUDE_DIRECTORIES dirs)
    foreach(inc ${dirs})
      if(inc MATCHES "^${PROJECT_SOURCE_DIR}/(.*/)?src$" AND NOT inc STREQUAL "${srcdir}/src")
        string(APPEND problems "\n  ${target} puts ${inc} (another target's sources) on its include path")
      endif()
    endforeach()
  endforeach()
  # A library's private headers (a *_private_headers target) are for tests and benchmarks only.
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(direct ${target} LINK_LIBRARIES)
    get_target_property(dir ${target} SOURCE_DIR)
    foreach(dep ${direct})
      if(dep MATCHES "_private_headers$" AND NOT dir MATCHES "^${PROJECT_SOURCE_DIR}/(tests|bench)(/|$)")
        string(APPEND problems "\n  ${target} links ${dep} (for tests and benchmarks only)")
      endif()
    endforeach()
  endforeach()
  if(problems)
    message(FATAL_ERROR "The layers core <- sdk <- sched <- updater <- tools are crossed:${problems}")
  endif()
endfunction()

cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL hmx_check_layers)

# The include check of every build.
find_program(HMX_PYTHON NAMES python3 REQUIRED)
file(GLOB_RECURSE HMX_LAYERED_SOURCES CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/core/*.h ${PROJECT_SOURCE_DIR}/core/*.cpp
     ${PROJECT_SOURCE_DIR}/sdk/*.h ${PROJECT_SOURCE_DIR}/sdk/*.cpp
     ${PROJECT_SOURCE_DIR}/sched/*.h ${PROJECT_SOURCE_DIR}/sched/*.cpp
     ${PROJECT_SOURCE_DIR}/updater/*.h ${PROJECT_SOURCE_DIR}/updater/*.cpp
     ${PROJECT_SOURCE_DIR}/tools/*.h ${PROJECT_SOURCE_DIR}/tools/*.cpp)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/layers.stamp
  COMMAND ${HMX_PYTHON} ${PROJECT_SOURCE_DIR}/scripts/check-layers.py ${PROJECT_SOURCE_DIR}
          ${PROJECT_BINARY_DIR}/layers.stamp
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/check-layers.py ${HMX_LAYERED_SOURCES}
  COMMENT "Checking the includes against the layers"
  VERBATIM)
add_custom_target(hmx_check_layers ALL DEPENDS ${PROJECT_BINARY_DIR}/layers.stamp)
