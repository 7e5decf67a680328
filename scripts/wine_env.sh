# The project's Wine settings, sourced by the scripts that run Windows
# programs: 64-bit Wine only and the prefix inside the build tree (unless
# WINEPREFIX names another). Every Wine command after this acts on that
# prefix, not on ~/.wine. Expects $root.
export WINEPREFIX="${WINEPREFIX:-$root/build/wineprefix}"
export WINELOADER=/usr/lib/wine/wine64
export WINESERVER=/usr/lib/wine/wineserver64
export WINEDLLOVERRIDES="mscoree=;mshtml="
export WINEDEBUG="${WINEDEBUG:--all}"

# Ends the prefix's Wine server and every program still running in it.
end_wine_server() {
    "$WINESERVER" -k 2>/dev/null || true
}

# True while a Wine server runs for the prefix. A server works in a folder
# named after the device and inode of its prefix.
wine_server_running() {
    [ -d "$WINEPREFIX" ] || return 1
    local device inode folder pid
    read -r device inode < <(stat -c '%d %i' "$WINEPREFIX")
    folder=$(printf 'server-%x-%x' "$device" "$inode")
    for pid in $(pgrep -x wineserver64; pgrep -x wineserver); do
        [[ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" == */"$folder" ]] && return 0
    done
    return 1
}
