# The baseline server of the gateway benchmark (bench/gateway.sh).
add_executable(minimal_beast ${CMAKE_CURRENT_LIST_DIR}/minimal_beast.cpp)
target_link_libraries(minimal_beast PRIVATE Boost::headers Threads::Threads)
