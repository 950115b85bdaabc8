# Shared steps of the scripts in scripts/; sourced from the repository root.

# Installs the given apt packages (none given: nothing to do).
apt_install() {
    [ $# -gt 0 ] || return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$@" >/dev/null
}

# Copies the Python package (sources, stubs and the py.typed marker) with the
# module built in the directory $1 to $2/morvane, for PYTHONPATH=$2.
stage_package() {
    local build=$1 root=$2
    rm -rf "$root"
    mkdir -p "$root/morvane"
    cp -r python/morvane/. "$root/morvane/"
    find "$root/morvane" -name __pycache__ -prune -exec rm -rf {} +
    cp "$build"/_core*.so "$root/morvane/"
}
