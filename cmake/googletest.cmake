# tandrel_googletest() makes GTest::gtest and GTest::gtest_main available.
# A native build uses Debian's libgtest-dev; a cross build (native32) compiles
# the sources Debian installs under /usr/src/googletest with its own compiler.
include_guard(GLOBAL)

function(tandrel_googletest)
    if(TARGET GTest::gtest_main)
        return()
    endif()
    if(NOT CMAKE_CROSSCOMPILING)
        find_package(GTest REQUIRED)
        return()
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    if(WIN32)
        set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
    endif()
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # GoogleTest's own build names its targets GTest::gtest and GTest::gtest_main too.
endfunction()
