# The cloud heartbeat's store-side time on the bench store (bench/heartbeat.sh).
add_executable(heartbeat_bench ${CMAKE_CURRENT_LIST_DIR}/heartbeat_bench.cpp)
target_link_libraries(heartbeat_bench PRIVATE zk_benchlib zk_cloud zk_catalog zk_sqlitedb fmt::fmt)
