# Shared part of the MinGW-w64 toolchain files.
set(CMAKE_C_COMPILER ${TANDREL_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TANDREL_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${TANDREL_TRIPLE}-windres)
# The set-up step's static libraries, as a plain absolute path: a path with
# ".." in it would reach the compile commands of the first configure only.
cmake_path(SET TANDREL_DEPS_ROOT NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../.deps/${TANDREL_TRIPLE}")
set(CMAKE_FIND_ROOT_PATH /usr/${TANDREL_TRIPLE} ${TANDREL_DEPS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
