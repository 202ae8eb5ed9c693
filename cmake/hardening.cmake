# The updater runs as root and reads files from removable media, so every build carries the
# protections Debian's packages get from dpkg-buildflags with hardening=+all: stack
# protector, fortified C library calls, read-only relocations bound at start, and a
# position-independent executable.
add_compile_options(-fstack-protector-strong)
# The fortified calls need optimisation; a Debug build would only warn about it.
add_compile_definitions("$<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>")
add_link_options(LINKER:-z,relro,-z,now)

include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
