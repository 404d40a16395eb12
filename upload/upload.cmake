# zavo-upload, the file upload agent.
if(TARGET zavo_agent_link)
  zavo_program(zavo-upload SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cc
               DEPS zavo_upload_client zavo_upload_flagparse zavo_agent_link zavo_process)
endif()
if(TARGET zavo-upload)
  zavo_test(upload_program_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_test.cc
            DEPS zavo_testing zavo_testing_upload LABELS integration TIMEOUT 120)
  add_dependencies(upload_program_test zavo-upload)
endif()
if(TARGET zavo-upload AND TARGET zavo-connector)
  zavo_test(upload_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_test.cc
            DEPS zavo_testing_suite zavo_testing_upload zavo_testing LABELS integration TIMEOUT 180)
  add_dependencies(upload_e2e_test zavo-upload zavo-connector)
endif()
