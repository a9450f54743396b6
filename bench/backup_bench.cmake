# The encrypted snapshot and the restore drill of a large store (bench/backup.sh).
add_executable(backup_bench ${CMAKE_CURRENT_LIST_DIR}/backup_bench.cpp)
target_link_libraries(backup_bench PRIVATE zk_cloud zk_catalog zk_sqlitedb fmt::fmt)
