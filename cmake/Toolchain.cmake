# Compiler flags shared by every target of the project.
# Designated initializers leave members out on purpose; g++ 12 would warn about each one.
# g++ 12 also reports coroutine frames as freed by a mismatched operator delete, which they are not.
add_compile_options(-Wall -Wextra -Wno-psabi -Wno-missing-field-initializers -Wno-mismatched-new-delete)
# 64-bit time and file offsets also on 32-bit targets; a no-op on 64-bit ones.
add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
# Asio and Beast are compiled once, in velkora_asio.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)

if(VELKORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The undefined-behaviour checks' static data would cost a position-independent test executable some four million
  # relocations, applied again at every start of every case; and lld links these executables several times faster
  # than the default linker.
  add_link_options(-no-pie)
  find_program(VELKORA_LLD ld.lld)
  if(VELKORA_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Every object of the fuzz tree feeds the fuzzer's coverage; only the targets link the fuzzer itself.
if(VELKORA_FUZZ)
  # clang 14 cannot place the function-type check's data beside the split parts of a coroutine.
  add_compile_options(-fsanitize=fuzzer-no-link -fno-sanitize=function)
endif()

# Optimised for size: the agent mostly waits on the network, and the device's storage and memory are small.
set(CMAKE_CXX_FLAGS_RELEASE "-Os -DNDEBUG")

# The static build links only the agent fully static (src/app); its tree may also hold the tests, which link the
# same libraries and archives into ordinary executables.
if(VELKORA_STATIC)
  add_compile_options(-ffunction-sections -fdata-sections)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()

# Link-time optimisation of the static agent. Where the tree also holds the tests, the objects carry their ordinary
# code as well, and the tests link that without optimising again.
option(VELKORA_LTO "Optimise the static agent at link time" ON)
if(VELKORA_STATIC AND VELKORA_LTO)
  add_compile_options(-flto=auto)
  if(VELKORA_TESTS)
    # The tests link the objects' ordinary code. The archives' index also lists the intermediate code's symbols, some
    # of which that code does not define; where a link line names an archive twice, the linker takes such a member
    # again, and the same member's definitions would count as duplicates (the native build still reports real ones).
    add_compile_options(-ffat-lto-objects)
    add_link_options(-fno-lto -fno-use-linker-plugin -Wl,--allow-multiple-definition)
  else()
    # Objects with intermediate code only: the archives' index comes from the compiler's plugin.
    set(CMAKE_AR ${CMAKE_CXX_COMPILER_AR})
    set(CMAKE_RANLIB ${CMAKE_CXX_COMPILER_RANLIB})
  endif()
  # g++ 12 names coroutine frames after temporaries that differ between translation units, and would report each
  # frame of a coroutine template as an ODR violation.
  set(VELKORA_AGENT_LINK_OPTIONS -flto=auto -fuse-linker-plugin -Wno-odr)
endif()

option(VELKORA_WERROR "Treat compiler warnings as errors" OFF)
if(VELKORA_WERROR)
  add_compile_options(-Werror)
endif()
