# Sourced by build.sh and test.sh from the checkout's top folder: the compiler cache's settings.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR="$PWD"
# A checkout at another path (CI clones afresh) shares the cache: the working directory stays out
# of the hash (with it, every object of a new clone missed; debug information may then name the
# folder an object was first built in, which nothing reads).
export CCACHE_NOHASHDIR=1
