# The updater runs against an HTTPS server of its own on 127.0.0.1 (python3, a test certificate
# authority made with openssl) and signatures made with minisign at test time.
target_link_libraries(${target_name} PRIVATE tallowmere_app)
target_compile_definitions(${target_name} PRIVATE
  TALLOWMERE_UPDATER_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}")
