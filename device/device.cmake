# What a device needs beside the programs, laid down by cmake --install: the local broker's settings
# and ACL, the set-up step that gives each program its broker user, a sample settings file per program,
# one systemd unit per program, the connector's message mapper configuration with its .proto file, and
# the directories the programs expect to find. /etc paths are absolute; the rest follow the prefix.
# The programs as they ship and nothing else (`--target zavo_programs`): what a build for running the
# end-to-end tests against another build's programs needs (ZAVO_TEST_PROGRAM_DIR, testing/paths.h).
add_custom_target(zavo_programs)
add_dependencies(zavo_programs ${ZAVO_PROGRAMS})
list(JOIN ZAVO_PROGRAMS " " programs)
set_property(SOURCE ${PROJECT_SOURCE_DIR}/testing/paths.cc APPEND PROPERTY COMPILE_DEFINITIONS
             "ZAVO_SHIPPED_PROGRAMS=\"${programs}\"")

# The broker (Debian's mosquitto reads /etc/mosquitto/conf.d/); its password file is the set-up step's.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/broker/zavo.conf DESTINATION /etc/mosquitto/conf.d)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/broker/zavo.acl DESTINATION /etc/mosquitto)
# The broker's unit makes its socket directory and the socket open to the suite's group: a drop-in in
# /etc beside the broker's settings, which need it and outlast the package's removal with it.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/broker/mosquitto.service.conf
        DESTINATION /etc/systemd/system/mosquitto.service.d RENAME zavo.conf)
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/zavo-setup-broker DESTINATION sbin)
# The connector's unit runs it as root before each start (the firmware's tables for its dmidecode).
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/zavo-dmi-tables DESTINATION lib/zavo)
# ... and as its user before each start, a random wait that spreads a fleet's restarts.
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/zavo-start-delay DESTINATION lib/zavo)
# The package's postinst runs it when zavo-software's own task upgrades the suite.
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/zavo-restart-after-task DESTINATION lib/zavo)
foreach(program IN LISTS ZAVO_PROGRAMS)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/settings/${program}.json DESTINATION share/zavo/settings)
endforeach()

# The connector's default messageMapperConfig, ../../resources/zavo-message-mapper.json, is taken from
# its working directory, and so are the .proto files the mapper names: its unit runs it in
# share/zavo-connector/resources/protobuf, where both resolve. The example mapper configuration stands
# in for the one the device's vendor ships.
install(FILES ${PROJECT_SOURCE_DIR}/connector/resources/examples/zavo-message-mapper.json
        DESTINATION share/zavo-connector/resources)
install(FILES ${PROJECT_SOURCE_DIR}/connector/resources/examples/telemetry.proto
        DESTINATION share/zavo-connector/resources/protobuf)

# Directories that belong to the installation: the connector's identity file lives in /etc/zavo-connector
# (it is not created by the program), the suite's cipher pass phrase file in /etc/zavo, zavo-config's
# copies and backups below /etc/zavo-config. The state of zavo-config and zavo-software (/var/lib) is
# made by systemd from their units.
foreach(dir /etc/zavo /etc/zavo-connector /etc/zavo-config/download /etc/zavo-config/backup)
  install(DIRECTORY DESTINATION ${dir})
endforeach()

# The system users of the programs that run without root, and the directories they share with the
# others and the broker (the broker's socket, the logs' directories), with their owners: systemd-sysusers and
# systemd-tmpfiles read them from lib/sysusers.d and lib/tmpfiles.d below the prefix (a package runs
# both once it is installed).
install(FILES ${CMAKE_CURRENT_LIST_DIR}/sysusers/zavo.conf DESTINATION lib/sysusers.d)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tmpfiles/zavo.conf DESTINATION lib/tmpfiles.d)

# The units name the programs below the prefix the install runs with (also cmake --install --prefix) and
# go to lib/systemd/system there, where systemd looks for the units of /usr and /usr/local.
install(CODE "set(ZAVO_UNITS_IN \"${CMAKE_CURRENT_LIST_DIR}/systemd\")
set(ZAVO_UNITS_OUT \"${PROJECT_BINARY_DIR}/device/systemd\")
set(ZAVO_PROGRAMS \"${ZAVO_PROGRAMS}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install_units.cmake)

# Installs the whole build into a temporary DESTDIR and checks what it laid down; talks to real mosquitto
# for the ACL.
zavo_test(device_install_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/install_test.cc
          DEPS zavo_testing zavo_base nlohmann_json::nlohmann_json LABELS integration TIMEOUT 180)
add_dependencies(device_install_test ${ZAVO_PROGRAMS})
# The fuzzing build has no shared library: its layers are static ones of their own.
if(TARGET zavo_platform)
  add_dependencies(device_install_test zavo_platform)
endif()
zavo_test(device_broker_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/broker_test.cc
          DEPS zavo_testing_suite LABELS integration TIMEOUT 180)
add_dependencies(device_broker_test zavo-connector)
zavo_test(device_broker_restart_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/broker_restart_test.cc
          DEPS zavo_testing_suite LABELS integration TIMEOUT 240)
add_dependencies(device_broker_restart_test ${ZAVO_PROGRAMS})
zavo_test(device_journal_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/journal_test.cc
          DEPS zavo_testing LABELS integration TIMEOUT 120)
add_dependencies(device_journal_test ${ZAVO_PROGRAMS})
