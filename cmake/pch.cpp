// The precompiled headers are built from this empty source (cmake/zk.cmake).
