# The plain C++ core as one static library, morvane_core_lib, shared by the
# extension module, the core tests and the fuzz targets; and morvane_warnings,
# the warning flags every library of the project compiles with. No Python here.
get_filename_component(MORVANE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

add_library(morvane_warnings INTERFACE)
target_compile_options(morvane_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)

find_package(ICU REQUIRED COMPONENTS uc)
find_package(absl REQUIRED CONFIG)
find_library(ZSTD_STATIC NAMES libzstd.a)
find_library(ZSTD_SHARED NAMES zstd REQUIRED)
# The static library is linked only when it was built position-independent
# (Debian's is not): the core ends up in a shared module.
if(ZSTD_STATIC)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-fPIC -shared")
  set(CMAKE_REQUIRED_LIBRARIES ${ZSTD_STATIC})
  check_cxx_source_compiles("#include <zstd.h>
int f() { return (int)ZSTD_compressBound(1) + (int)ZSTD_compress2(ZSTD_createCCtx(), 0, 0, 0, 0); }
int main() { return f(); }" ZSTD_STATIC_IS_PIC)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LIBRARIES)
  if(NOT ZSTD_STATIC_IS_PIC)
    set(ZSTD_STATIC "")
  endif()
endif()

file(GLOB_RECURSE MORVANE_CORE_SOURCES CONFIGURE_DEPENDS
  ${MORVANE_ROOT}/src/utils/*.cpp ${MORVANE_ROOT}/src/core/*.cpp ${MORVANE_ROOT}/src/serialization/*.cpp
  ${MORVANE_ROOT}/src/hashing/*.cpp ${MORVANE_ROOT}/src/translator/*.cpp ${MORVANE_ROOT}/src/transformations/*.cpp)

add_library(morvane_core_lib STATIC ${MORVANE_CORE_SOURCES})
target_compile_features(morvane_core_lib PUBLIC cxx_std_20)
set_target_properties(morvane_core_lib PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(morvane_core_lib PUBLIC ${MORVANE_ROOT}/src)
target_link_libraries(morvane_core_lib PUBLIC ICU::uc absl::flat_hash_map PRIVATE morvane_warnings)
if(ZSTD_STATIC)
  target_link_libraries(morvane_core_lib PUBLIC ${ZSTD_STATIC})
else()
  target_link_libraries(morvane_core_lib PUBLIC ${ZSTD_SHARED})
endif()
