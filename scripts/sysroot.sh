# Sourced by the cross stages: Debian packages of another architecture, or
# Debian source packages, fetched by apt run against a private state folder.
# That apt sees only the architecture it is given and nothing installed; it
# reads the host's sources and keys and changes nothing of the host's (its
# dpkg architectures, packages, lists and cache stay as they were).

# install_host_packages PACKAGE...: the host tools a cross stage needs
# (compilers, qemu-user), installed on the host when any is missing.
install_host_packages() {
  local missing=() package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "already installed: $*"
    return 0
  fi
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update || return
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

# private_apt ROOT ARCH APT-ARGUMENTS...: apt-get with its state, cache and
# (empty) dpkg status under ROOT. Its apt.conf (init_private_apt) clears the
# host's hooks, which would refresh the host's catalogue or clean its cache.
private_apt() {
  local root=$1 arch=$2
  shift 2
  apt-get -c "$root/apt.conf" -o Dir::State="$root/state" \
    -o Dir::State::status="$root/state/status" \
    -o Dir::Cache="$root/cache" -o Dir::Etc::sourceparts="$root/sources.list.d" \
    -o Dir::Etc::sourcelist=/dev/null \
    -o APT::Architecture="$arch" -o APT::Architectures::="$arch" \
    -o Debug::NoLocking=1 -o APT::Sandbox::User=root "$@"
}

# init_private_apt ROOT ARCH: a new, empty state under ROOT whose sources are
# the host's, binary and source alike, and its package lists.
init_private_apt() {
  local root=$1 arch=$2 file
  rm -rf "$root"
  mkdir -p "$root/state/lists/partial" "$root/cache/archives/partial" "$root/sources.list.d"
  : >"$root/state/status"
  printf '#clear %s;\n' APT::Update::Pre-Invoke APT::Update::Post-Invoke \
    APT::Update::Post-Invoke-Success DPkg::Pre-Invoke DPkg::Post-Invoke >"$root/apt.conf"
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    sed -E 's/^Types:.*/Types: deb deb-src/' "$file" >"$root/sources.list.d/$(basename "$file")"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -nE 's/^deb (.*)/deb \1\ndeb-src \1/p' /etc/apt/sources.list >"$root/sources.list.d/host.list"
  fi
  private_apt "$root" "$arch" update
}

# make_sysroot ARCH SYSROOT APT_ROOT SKIPPED PACKAGES...: downloads PACKAGES
# of ARCH with what they depend on and unpacks them (dpkg -x) into SYSROOT,
# but for the packages named in SKIPPED (a space-separated list: what the
# cross compiler brings itself). A sysroot made from the same list is kept
# (SYSROOT_NEW=1 makes it again). Runs where set -e may not hold: every
# failure returns at once, before .packages marks the sysroot complete.
make_sysroot() {
  local arch=$1 sysroot=$2 apt_root=$3 skipped=" $4 "
  shift 4
  local wanted="$arch: $*"
  if [ "${SYSROOT_NEW:-0}" != 1 ] && [ -f "$sysroot/.packages" ] &&
    [ "$(cat "$sysroot/.packages")" = "$wanted" ]; then
    echo "kept from an earlier run: $sysroot ($(wc -l <"$sysroot/.debs") packages)"
    return 0
  fi
  rm -rf "$sysroot"
  mkdir -p "$sysroot"
  init_private_apt "$apt_root" "$arch" || return
  private_apt "$apt_root" "$arch" install --download-only -y --no-install-recommends "$@" || return
  local deb name bytes=0
  : >"$sysroot/.debs"
  for deb in "$apt_root"/cache/archives/*.deb; do
    name=$(basename "$deb")
    name=${name%%_*}
    case "$skipped" in *" $name "*) continue ;; esac
    dpkg -x "$deb" "$sysroot" || return
    basename "$deb" >>"$sysroot/.debs"
    bytes=$((bytes + $(stat -c %s "$deb")))
  done
  echo "$wanted" >"$sysroot/.packages"
  echo "unpacked $(wc -l <"$sysroot/.debs") packages ($((bytes / 1048576)) MiB of .deb files) into $sysroot"
}

# fetch_source PACKAGE DEST APT_ROOT: Debian's source package PACKAGE (the
# version the host's sources carry), unpacked with its Debian patches into
# DEST. Kept when DEST already holds it.
fetch_source() {
  local package=$1 dest=$2 apt_root=$3
  if [ -f "$dest/.source" ]; then
    echo "kept from an earlier run: $dest ($(cat "$dest/.source"))"
    return 0
  fi
  if [ ! -f "$apt_root/state/status" ]; then
    init_private_apt "$apt_root" amd64 || return
  fi
  local download="$apt_root/source/$package"
  rm -rf "$download" "$dest"
  mkdir -p "$download"
  (cd "$download" && private_apt "$apt_root" amd64 source --download-only "$package") || return
  local dsc
  dsc=$(ls "$download"/*.dsc | head -n 1)
  [ -n "$dsc" ] || return
  dpkg-source --no-check -x "$dsc" "$dest" || return
  basename "$dsc" >"$dest/.source"
}

# host_package_state: the host's dpkg architectures and every package with
# its version and state, one line each; a stage records it before its work
# and compares after it (check_host_package_state), so that a stage that
# changed the host's packages fails.
host_package_state() {
  dpkg --print-architecture
  dpkg --print-foreign-architectures
  dpkg-query -W -f='${Package}:${Architecture} ${Version} ${db:Status-Abbrev}\n' | sort
}

# check_host_package_state FILE: fails, naming the lines that differ, when
# the host's package state is not the one recorded in FILE.
check_host_package_state() {
  local recorded=$1
  if ! diff <(cat "$recorded") <(host_package_state); then
    echo "the host's dpkg architectures or packages changed during the stage (< before, > after)"
    return 1
  fi
  echo "unchanged: $(wc -l <"$recorded") lines of dpkg state"
}
