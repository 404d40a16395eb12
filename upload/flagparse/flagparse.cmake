# The settings of zavo-upload: defaults, settings file, flags and the start-up checks.
zavo_library(zavo_upload_flagparse SOURCES ${CMAKE_CURRENT_LIST_DIR}/config.cc
             DEPS zavo_agent zavo_base zavo_flags zavo_settings zavo_settings_file zavo_log zavo_upload_glob fmt::fmt)
zavo_compile_for_size(zavo_upload_flagparse)
