# Warning and sanitizer flags shared by every target of the project.
add_library(hmx_flags INTERFACE)
target_compile_options(hmx_flags INTERFACE
  -Wall -Wextra -Wshadow -Wformat=2 -Wno-format-nonliteral
  $<$<BOOL:${HMX_WERROR}>:-Werror>)
target_compile_definitions(hmx_flags INTERFACE _GNU_SOURCE _FILE_OFFSET_BITS=64)
# GCC before 14 reports false -Wrestrict overlaps inside libstdc++'s std::string at -O3 (GCC bug
# 105651): not a finding of this code, and it would stop a Release build with -Werror.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 14)
  target_compile_options(hmx_flags INTERFACE $<$<CONFIG:Release>:-Wno-restrict>)
endif()

if(HMX_HARDEN)
  # What a distribution builds with: fortified libc calls, stack protector and clash protection,
  # control-flow protection, format checks, and a read-only relocation table bound at start-up.
  target_compile_options(hmx_flags INTERFACE
    -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection
    -fcf-protection -Wformat -Werror=format-security)
  target_link_options(hmx_flags INTERFACE -Wl,-z,relro -Wl,-z,now)
endif()

if(HMX_SANITIZE)
  set(HMX_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_compile_options(hmx_flags INTERFACE ${HMX_SAN_FLAGS})
  target_link_options(hmx_flags INTERFACE ${HMX_SAN_FLAGS})
  # GCC's flow analysis gives false "maybe uninitialized" reports inside the standard library
  # (std::regex, std::optional) once the sanitizers instrument the code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(hmx_flags INTERFACE -Wno-maybe-uninitialized)
  endif()
endif()

if(HMX_FUZZ)
  # Fuzz builds: the libraries get the coverage and sanitizer instrumentation too, so that
  # libFuzzer is guided by, and the sanitizers check, the code under test (not only the target).
  target_compile_options(hmx_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                                             -fno-omit-frame-pointer)
  target_link_options(hmx_flags INTERFACE -fsanitize=address,undefined)
endif()

# hmx_add_tool(NAME SOURCES... LIBS ...): a command-line program installed to bin/.
function(hmx_add_tool name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE hmx_flags ${T_LIBS})
  # Every tool lands in one folder (build/<preset>/bin), so tools find each other beside themselves.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()
