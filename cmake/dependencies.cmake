# Every outside library the project links, found in one place. Modules link the targets or
# variables defined here and never look for a library themselves.
find_package(Threads REQUIRED)
find_package(absl REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(PkgConfig REQUIRED)

# libdeflate: whole-buffer gzip where speed matters.
find_library(RZ_LIBDEFLATE deflate REQUIRED)
find_path(RZ_LIBDEFLATE_INCLUDE libdeflate.h REQUIRED)
add_library(rz_dep_libdeflate INTERFACE)
target_link_libraries(rz_dep_libdeflate INTERFACE ${RZ_LIBDEFLATE})
target_include_directories(rz_dep_libdeflate INTERFACE ${RZ_LIBDEFLATE_INCLUDE})

# cpp-httplib: Debian ships it as a compiled library (built with OpenSSL, zlib and Brotli),
# so its defines must match wherever it is included; the test stand-ins use it.
find_library(RZ_HTTPLIB_LIB cpp-httplib REQUIRED)
pkg_check_modules(RZ_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# pugixml: S3 error documents.
find_library(RZ_PUGIXML_LIB pugixml)

if(RZ_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(RZ_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
