# Shared by the build scripts: the compiler cache lives outside the checkout so a fresh clone reuses objects.
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/pontra-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
mkdir -p "$CCACHE_DIR" 2>/dev/null || export CCACHE_DIR="$HOME/.cache/pontra-ccache"
jobs=$(nproc)
# Debug information does not go into the cache key as the build folder, so a clone in another folder hits the cache.
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
