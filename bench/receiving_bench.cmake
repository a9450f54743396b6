# The receiving drafts and supply approval (see docs/performance.md).
add_executable(receiving_bench ${CMAKE_CURRENT_LIST_DIR}/receiving_bench.cpp)
target_link_libraries(receiving_bench PRIVATE zk_receiving zk_net)
add_executable(supply_bench ${CMAKE_CURRENT_LIST_DIR}/supply_bench.cpp)
target_link_libraries(supply_bench PRIVATE zk_catalog zk_sqlitedb)
# Scans into the scan-receiving session by four devices over HTTP.
add_executable(session_bench ${CMAKE_CURRENT_LIST_DIR}/session_bench.cpp)
target_link_libraries(session_bench PRIVATE zk_gateway zk_catalog zk_sqlitedb zk_net)
# The product import of a 20 000-row spreadsheet (same set-up).
add_executable(import_bench ${CMAKE_CURRENT_LIST_DIR}/import_bench.cpp)
target_include_directories(import_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(import_bench PRIVATE ZK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(import_bench PRIVATE zk_gateway zk_catalog zk_sqlitedb zk_net)
target_include_directories(session_bench PRIVATE ${CMAKE_SOURCE_DIR})
