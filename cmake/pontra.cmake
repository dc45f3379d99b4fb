# Each library exposes only its own tree: its include root is a folder in the build tree holding one link to
# its source folder, so `crypto` cannot see `engine` and `engine` cannot see `shell` even by accident.
function(pontra_include_root target folder)
  set(root ${CMAKE_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# pontra_engine_module(<name> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# One static library per engine folder, `pontra_engine_<name>`; `pontra_engine` links them all. Splitting the engine
# keeps a broken folder from stopping the build of the others and keeps each test's link small.
function(pontra_engine_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target pontra_engine_${name})
  add_library(${target} STATIC ${M_SOURCES})
  pontra_include_root(${target} engine)
  target_link_libraries(${target} PUBLIC pontra_crypto fmt::fmt Threads::Threads ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  target_include_directories(${target} SYSTEM PUBLIC ${Boost_INCLUDE_DIRS})
  target_link_libraries(pontra_engine INTERFACE ${target})
  pontra_precompile(${target})
endfunction()

# Precompiled headers: the standard library and fmt for every library, GoogleTest as well for the tests. Each set is
# compiled once, in a small target of its own, and reused by every target of its kind (a header per target would cost
# more than it saves on the many small test executables). Only outside headers are listed, so the generated header
# reads the same in every checkout and the compiler cache keeps working.
option(PONTRA_PCH "Use precompiled headers" ON)
set(PONTRA_PCH_COMMON
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <deque> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <set> <span> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>)

# pontra_pch_base(<name> <link targets...> HEADERS <headers...>): the target whose precompiled header others reuse.
function(pontra_pch_base name)
  cmake_parse_arguments(P "" "" "LIBS;HEADERS" ${ARGN})
  set(src ${CMAKE_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// The precompiled header's own unit; it defines nothing.\n")
  endif()
  add_library(${name} STATIC ${src})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  if(PONTRA_PCH)
    target_precompile_headers(${name} PRIVATE ${P_HEADERS})
  endif()
endfunction()

# pontra_precompile(<target> [<base>]): <target> uses the precompiled header of <base> (default pontra_pch_common).
function(pontra_precompile target)
  set(base pontra_pch_common)
  if(ARGC GREATER 1)
    set(base ${ARGV1})
  endif()
  if(PONTRA_PCH)
    target_precompile_headers(${target} REUSE_FROM ${base})
  endif()
endfunction()
