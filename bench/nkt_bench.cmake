# The plan and time of the by-name own-products query (bench/nkt.sh).
add_executable(nkt_plan ${CMAKE_CURRENT_LIST_DIR}/nkt_plan.cpp)
target_link_libraries(nkt_plan PRIVATE zk_catalog zk_sqlitedb)
