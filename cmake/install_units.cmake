# Lays down the programs' units in lib/systemd/system below the install's prefix, each naming the
# programs below that prefix. Run by cmake --install (also with --prefix) with ZAVO_UNITS_IN (the
# templates), ZAVO_UNITS_OUT (a directory of the build) and ZAVO_PROGRAMS set.
# Each install fills the templates in a directory of its own, removed after it: installs of one build at
# once (into other DESTDIRs, with other prefixes) wrote the same files under one another, and one could
# fail ("No such file or directory") or lay down units that name another install's prefix.
string(RANDOM LENGTH 16 ALPHABET 0123456789abcdef tag)
set(dir "${ZAVO_UNITS_OUT}/install-${tag}")
set(ZAVO_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(program IN LISTS ZAVO_PROGRAMS)
  configure_file("${ZAVO_UNITS_IN}/${program}.service.in" "${dir}/${program}.service" @ONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
       FILES "${dir}/${program}.service")
endforeach()
file(REMOVE_RECURSE "${dir}")
