# The Windows build's build-time tools (tools/) run on the build machine: a
# project of their own, made with the build machine's compiler and libraries
# (Brotli, OpenSSL, zlib), whose programs the build then calls by path.
include(ExternalProject)
set(quorvel_host_tools_dir ${PROJECT_BINARY_DIR}/host-tools)
set(QUORVEL_ASSET_PACKER ${quorvel_host_tools_dir}/quorvel_asset_packer)
set(QUORVEL_ICON_PACKER ${quorvel_host_tools_dir}/quorvel_icon_packer)
ExternalProject_Add(quorvel_host_tools
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/tools
  BINARY_DIR ${quorvel_host_tools_dir}
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
  INSTALL_COMMAND ""
  # Its own build knows when its programs are out of date.
  BUILD_ALWAYS TRUE
  BUILD_BYPRODUCTS ${QUORVEL_ASSET_PACKER} ${QUORVEL_ICON_PACKER})
