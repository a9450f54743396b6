# Completion of a 20-line receipt against a bare SQLite transaction (bench/sales.sh).
add_executable(sale_bench ${CMAKE_CURRENT_LIST_DIR}/sale_bench.cpp)
target_link_libraries(sale_bench PRIVATE zk_benchlib zk_gateway zk_catalog zk_sqlitedb SQLite::SQLite3 fmt::fmt)
