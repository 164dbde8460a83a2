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
endif()

set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")

if(VELKORA_STATIC)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-static -Wl,--gc-sections -s)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()

option(VELKORA_WERROR "Treat compiler warnings as errors" OFF)
if(VELKORA_WERROR)
  add_compile_options(-Werror)
endif()
