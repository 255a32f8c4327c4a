# Warnings for every target of the project (third-party headers are included as system headers).
add_library(ulmo_warnings INTERFACE)
target_compile_options(ulmo_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align
  -Wimplicit-fallthrough -Wformat=2)
if(ULMO_WERROR)
  target_compile_options(ulmo_warnings INTERFACE -Werror)
endif()
