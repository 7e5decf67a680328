# The tool kit's libraries as imported targets:
#   tandrel::brotli  tandrel::zlib  tandrel::lz4  tandrel::lzma
#   tandrel::bz2     tandrel::zstd  tandrel::pcre2 (8-bit)  tandrel::ext2fs
#   tandrel::mbedcrypto (Mbed TLS's RSA, PEM and SHA-512)
#
# A native (64-bit Linux) build links Debian's -dev packages. MinGW and 32-bit
# Linux builds link the static copies that scripts/setup.sh makes under
# .deps/<target>, named by absolute path so that no library of another
# architecture can be picked up. A build on Windows itself (MSYS2, Visual
# Studio) looks for static libraries on its system and goes on without the
# ones it lacks, which only the tool kit needs.
include_guard(GLOBAL)

get_filename_component(TANDREL_DEPS_DIR "${CMAKE_CURRENT_LIST_DIR}/../.deps" ABSOLUTE)

if(CMAKE_HOST_WIN32)
    set(TANDREL_KIT_TARGET windows-host)
elseif(WIN32)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(TANDREL_KIT_TARGET x86_64-w64-mingw32)
    else()
        set(TANDREL_KIT_TARGET i686-w64-mingw32)
    endif()
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(TANDREL_KIT_TARGET i686-linux-gnu)
else()
    set(TANDREL_KIT_TARGET native)
endif()

# Defines tandrel::NAME from HEADER (checked to exist) and LIBS (in link order),
# found in PREFIX/{include,lib} when PREFIX is given and on the system otherwise.
function(tandrel_kit_library name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX;HEADER" "LIBS;DEFINITIONS")
    set(paths)
    if(arg_PREFIX)
        set(include_dir ${arg_PREFIX}/include)
        if(NOT EXISTS ${include_dir}/${arg_HEADER})
            message(FATAL_ERROR "${include_dir}/${arg_HEADER} is missing: run scripts/setup.sh")
        endif()
        foreach(lib IN LISTS arg_LIBS)
            set(path ${arg_PREFIX}/lib/lib${lib}.a)
            if(NOT EXISTS ${path})
                message(FATAL_ERROR "${path} is missing: run scripts/setup.sh")
            endif()
            list(APPEND paths ${path})
        endforeach()
    else()
        find_path(TANDREL_KIT_${name}_INCLUDE_DIR ${arg_HEADER})
        set(include_dir ${TANDREL_KIT_${name}_INCLUDE_DIR})
        set(missing)
        if(NOT include_dir)
            set(missing ${arg_HEADER})
        endif()
        foreach(lib IN LISTS arg_LIBS)
            if(WIN32)
                # The program links statically: prefer lib${lib}.a to an import library.
                find_library(TANDREL_KIT_${lib}_LIBRARY NAMES lib${lib}.a ${lib})
            else()
                find_library(TANDREL_KIT_${lib}_LIBRARY ${lib})
            endif()
            if(NOT TANDREL_KIT_${lib}_LIBRARY)
                list(APPEND missing ${lib})
            endif()
            list(APPEND paths ${TANDREL_KIT_${lib}_LIBRARY})
        endforeach()
        if(missing AND TANDREL_KIT_TARGET STREQUAL "windows-host")
            message(WARNING "tandrel::${name} left out, not found: ${missing}")
            return()
        elseif(missing)
            message(FATAL_ERROR "tandrel::${name}: not found: ${missing}; run scripts/setup.sh")
        endif()
    endif()
    add_library(tandrel::${name} INTERFACE IMPORTED)
    set_target_properties(tandrel::${name} PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${include_dir}"
        INTERFACE_LINK_LIBRARIES "${paths}"
        INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINITIONS}")
endfunction()

if(TANDREL_KIT_TARGET MATCHES "native|windows-host")
    set(kit_prefix)
    set(zlib_prefix)
else()
    set(kit_prefix PREFIX ${TANDREL_DEPS_DIR}/${TANDREL_KIT_TARGET})
    if(WIN32)
        # libz-mingw-w64-dev
        set(zlib_prefix PREFIX /usr/${TANDREL_KIT_TARGET})
    else()
        set(zlib_prefix ${kit_prefix})
    endif()
endif()

# Definitions the static builds' headers need: without them the Windows
# headers declare DLL imports.
set(lzma_definitions)
set(pcre2_definitions PCRE2_CODE_UNIT_WIDTH=8)
if(kit_prefix OR WIN32)
    set(lzma_definitions LZMA_API_STATIC)
    list(APPEND pcre2_definitions PCRE2_STATIC)
endif()
# ext2fs.h includes <sys/types.h> (for dev_t and mode_t) only when told to.
set(ext2fs_definitions HAVE_SYS_TYPES_H=1)

tandrel_kit_library(brotli ${kit_prefix} HEADER brotli/decode.h
                    LIBS brotlienc brotlidec brotlicommon)
tandrel_kit_library(zlib ${zlib_prefix} HEADER zlib.h LIBS z)
tandrel_kit_library(lz4 ${kit_prefix} HEADER lz4frame.h LIBS lz4)
tandrel_kit_library(lzma ${kit_prefix} HEADER lzma.h LIBS lzma DEFINITIONS ${lzma_definitions})
tandrel_kit_library(bz2 ${kit_prefix} HEADER bzlib.h LIBS bz2)
tandrel_kit_library(zstd ${kit_prefix} HEADER zstd.h LIBS zstd)
tandrel_kit_library(pcre2 ${kit_prefix} HEADER pcre2.h LIBS pcre2-8
                    DEFINITIONS ${pcre2_definitions})
tandrel_kit_library(ext2fs ${kit_prefix} HEADER ext2fs/ext2fs.h
                    LIBS ext2fs e2p uuid com_err DEFINITIONS ${ext2fs_definitions})
tandrel_kit_library(mbedcrypto ${kit_prefix} HEADER mbedtls/rsa.h LIBS mbedcrypto)

unset(kit_prefix)
unset(zlib_prefix)
unset(lzma_definitions)
unset(pcre2_definitions)
unset(ext2fs_definitions)
