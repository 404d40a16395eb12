# Shell-style file name patterns, shared by the settings checks and the feature.
zavo_library(zavo_upload_glob SOURCES ${CMAKE_CURRENT_LIST_DIR}/glob.cc DEPS zavo_base)

# The AutoUploadable feature of zavo-upload: operations, uploads and their states, archives, periodic runs.
zavo_library(zavo_upload_client SOURCES ${CMAKE_CURRENT_LIST_DIR}/archive.cc
             ${CMAKE_CURRENT_LIST_DIR}/periodic_executor.cc ${CMAKE_CURRENT_LIST_DIR}/upload_status.cc
             ${CMAKE_CURRENT_LIST_DIR}/status_events.cc ${CMAKE_CURRENT_LIST_DIR}/uploads.cc
             ${CMAKE_CURRENT_LIST_DIR}/autouploadable.cc ${CMAKE_CURRENT_LIST_DIR}/file_upload.cc
             DEPS zavo_base zavo_env zavo_log zavo_agent zavo_upload_uploaders zavo_upload_glob zavo_upload_flagparse zavo_ditto nlohmann_json::nlohmann_json fmt::fmt Threads::Threads ${CMAKE_DL_LIBS})
# libarchive is loaded when the first archive is written; only its headers are used here.
target_include_directories(zavo_upload_client PRIVATE $<TARGET_PROPERTY:PkgConfig::LIBARCHIVE,INTERFACE_INCLUDE_DIRECTORIES>)
zavo_test(upload_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/archive_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/periodic_executor_test.cc ${CMAKE_CURRENT_LIST_DIR}/uploads_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/glob_test.cc
          DEPS zavo_upload_client zavo_testing zavo_testing_upload)
zavo_test(upload_feature_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/feature_test.cc
          DEPS zavo_upload_client zavo_testing zavo_testing_upload LABELS integration)
# The feature works once per operation or upload; an archive's bytes go through libarchive and zlib.
zavo_compile_for_size(zavo_upload_glob zavo_upload_client)
