# The uploaders of zavo-upload: one file to an HTTP(S) endpoint, as a raw body or a multipart form.
zavo_library(zavo_upload_uploaders SOURCES ${CMAKE_CURRENT_LIST_DIR}/file.cc ${CMAKE_CURRENT_LIST_DIR}/uploader.cc
             DEPS zavo_base zavo_http zavo_log zavo_tls zavo_openssl fmt::fmt)
# A transfer's bytes go through the HTTP client, the file and OpenSSL's digest.
zavo_compile_for_size(zavo_upload_uploaders)
zavo_test(upload_uploaders_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/uploader_test.cc
          DEPS zavo_upload_uploaders zavo_testing zavo_testing_upload LABELS integration)
