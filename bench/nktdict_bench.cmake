# The national dictionary reads over a generated dictionary (see docs/performance.md).
add_executable(nktdict_bench ${CMAKE_CURRENT_LIST_DIR}/nktdict_bench.cpp)
target_link_libraries(nktdict_bench PRIVATE zk_gateway zk_catalog zk_sqlitedb zk_net fmt::fmt)
