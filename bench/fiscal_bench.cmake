# The fiscal service's store-side costs (bench/fiscal.sh).
add_executable(fiscal_bench ${CMAKE_CURRENT_LIST_DIR}/fiscal_bench.cpp)
target_link_libraries(fiscal_bench PRIVATE zk_benchlib zk_catalog zk_sqlitedb zk_legacy zk_net)
