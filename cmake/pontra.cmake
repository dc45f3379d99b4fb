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
  target_compile_definitions(${target} PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
  target_include_directories(${target} SYSTEM PUBLIC ${Boost_INCLUDE_DIRS})
  target_link_libraries(pontra_engine INTERFACE ${target})
endfunction()
