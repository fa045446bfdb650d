# Builds the script runtime: Debian's upstream Lua 5.1.5 tarball, extracted into
# the build tree, patched with our series (no fuzz, so drift fails loudly) and
# compiled as C++ so that script errors unwind native frames.

set(LUA_SOURCE_TARBALL "${PROJECT_SOURCE_DIR}/third_party_src/lua5.1/lua5.1_5.1.5.orig.tar.gz"
    CACHE FILEPATH "Upstream Lua 5.1.5 tarball fetched by scripts/setup.sh")
set(LUA_TARBALL_SHA256 "2640fc56a795f29d28ef15e13c34a47e223960b0240e8cb0a82d9b0738695333")
set(LUA_PATCH_DIR "${PROJECT_SOURCE_DIR}/patches/lua5.1")
set(LUA_SRC_ROOT "${CMAKE_BINARY_DIR}/lua-5.1.5")

if(NOT EXISTS "${LUA_SOURCE_TARBALL}")
  message(FATAL_ERROR "Lua source missing: run scripts/setup.sh (expected ${LUA_SOURCE_TARBALL})")
endif()
file(SHA256 "${LUA_SOURCE_TARBALL}" _lua_sha)
if(NOT _lua_sha STREQUAL LUA_TARBALL_SHA256)
  message(FATAL_ERROR "Lua tarball checksum mismatch: ${_lua_sha}")
endif()

file(STRINGS "${LUA_PATCH_DIR}/series" _lua_series REGEX "^[^#].*")
set(_lua_patch_files)
set(_lua_stamp_text "${_lua_sha}")
foreach(p IN LISTS _lua_series)
  list(APPEND _lua_patch_files "${LUA_PATCH_DIR}/${p}")
  file(SHA256 "${LUA_PATCH_DIR}/${p}" _h)
  string(APPEND _lua_stamp_text ";${p}=${_h}")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${LUA_PATCH_DIR}/series" ${_lua_patch_files})

# Re-extract whenever the tarball or any patch changes.
set(_lua_stamp "${LUA_SRC_ROOT}/.patched")
set(_lua_old_stamp "")
if(EXISTS "${_lua_stamp}")
  file(READ "${_lua_stamp}" _lua_old_stamp)
endif()
if(NOT _lua_old_stamp STREQUAL _lua_stamp_text)
  file(REMOVE_RECURSE "${LUA_SRC_ROOT}")
  file(ARCHIVE_EXTRACT INPUT "${LUA_SOURCE_TARBALL}" DESTINATION "${CMAKE_BINARY_DIR}")
  foreach(p IN LISTS _lua_patch_files)
    execute_process(COMMAND patch -p1 --fuzz=0 --no-backup-if-mismatch -i "${p}"
                    WORKING_DIRECTORY "${LUA_SRC_ROOT}"
                    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "Lua patch ${p} does not apply cleanly:\n${_out}")
    endif()
  endforeach()
  file(WRITE "${_lua_stamp}" "${_lua_stamp_text}")
endif()

set(_lua_core lapi lcode ldebug ldo ldump lfunc lgc llex lmem lobject lopcodes
    lparser lstate lstring ltable ltm lundump lvm lzio
    lauxlib lbaselib ldblib liolib lmathlib loslib ltablib lstrlib loadlib linit)
set(_lua_srcs)
foreach(f IN LISTS _lua_core)
  list(APPEND _lua_srcs "${LUA_SRC_ROOT}/src/${f}.c")
endforeach()
set_source_files_properties(${_lua_srcs} PROPERTIES LANGUAGE CXX)

# The host hooks (lua_aux) and the state pool (lua_alloc) are ours: compiled
# with the project's warnings and linked into the runtime, which calls them.
add_library(lua_aux OBJECT ${PROJECT_SOURCE_DIR}/common/lua/lua_aux.cpp
            ${PROJECT_SOURCE_DIR}/common/lua/lua_alloc.cpp)
target_include_directories(lua_aux PUBLIC "${LUA_SRC_ROOT}/src" "${PROJECT_SOURCE_DIR}/include")
target_compile_options(lua_aux PRIVATE ${CLUSTER_WARNINGS})

add_library(lua51 STATIC ${_lua_srcs} $<TARGET_OBJECTS:lua_aux>)
target_include_directories(lua51 PUBLIC "${LUA_SRC_ROOT}/src" "${PROJECT_SOURCE_DIR}/include")
# Upstream code is compiled as published; our warnings policy covers our code.
target_compile_options(lua51 PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-w>)
target_link_libraries(lua51 PUBLIC m)
