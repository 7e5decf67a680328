# temporary until the deps land
if(NOT WIN32)
  add_library(tandrel::brotli INTERFACE IMPORTED)
  set_target_properties(tandrel::brotli PROPERTIES INTERFACE_LINK_LIBRARIES "brotlienc;brotlidec;brotlicommon")
  add_library(tandrel::zlib INTERFACE IMPORTED)
  set_target_properties(tandrel::zlib PROPERTIES INTERFACE_LINK_LIBRARIES "z")
endif()
