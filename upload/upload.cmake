# zavo-upload, the file upload agent.
if(TARGET zavo_agent_link)
  zavo_program(zavo-upload SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cc
               DEPS zavo_upload_client zavo_upload_flagparse zavo_agent_link zavo_process)
endif()
