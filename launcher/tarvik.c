/* The tarvik command: main() is resolved from libtarvik_swig. */
