zavo_library(zavo_cipher SOURCES ${CMAKE_CURRENT_LIST_DIR}/cipher.cc DEPS zavo_base zavo_env zavo_settings_file zavo_tls zavo_openssl)
# Deciphers credentials at start-up.
zavo_compile_for_size(zavo_cipher)
zavo_test(cipher_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cipher_test.cc DEPS zavo_cipher zavo_env_testing zavo_process)
