// The unit that makes the shared precompiled header of the libraries, tools and benchmarks.
