# The Debian packages that building, testing and simulating need, and the
# installation of those missing. Sourced by .ci/run, scripts/test and
# scripts/simulate; this is the one package list.

# What scripts/simulate needs: the Release build of tarvo-sim.
tarvo_sim_packages=(cmake ninja-build g++ libcli11-dev nlohmann-json3-dev)
# What host/run-stack and host/bench/run need: the build (the stack builds the
# simulator too), Net-SNMP, libmnl and the namespace tools.
tarvo_stack_packages=("${tarvo_sim_packages[@]}" pkgconf
  snmpd snmp libsnmp-dev libmnl-dev iproute2 iputils-ping)
tarvo_packages=("${tarvo_stack_packages[@]}" binutils libgtest-dev libgmock-dev doxygen
  clang-14 libfuzzer-14-dev gcovr valgrind
  g++-i686-linux-gnu g++-powerpc-linux-gnu g++-s390x-linux-gnu qemu-user googletest
  abigail-tools cppcheck clang-tidy-14 clang-format-14
  dpkg-dev debhelper lintian blhc autopkgtest help2man)

# How long to wait for another package manager's dpkg lock, in seconds.
tarvo_dpkg_lock_wait="${TARVO_DPKG_LOCK_WAIT:-600}"

# Runs apt-get with the given arguments, waiting while another package manager
# (another apt, an unattended upgrade) holds the dpkg or apt lists lock: apt's
# own wait covers the dpkg lock of an install, and a run that still fails on a
# lock is tried again, up to tarvo_dpkg_lock_wait seconds in all; then it
# fails with a message that says so.
tarvo_apt_get() {
  local deadline=$(( $(date +%s) + tarvo_dpkg_lock_wait )) out rc left sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  while :; do
    left=$(( deadline - $(date +%s) ))
    [ "$left" -gt 0 ] || left=1
    rc=0
    out="$(DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout="$left" "$@" 2>&1)" ||
      rc=$?
    if [ "$rc" -eq 0 ]; then
      [ -z "$out" ] || printf '%s\n' "$out"
      return 0
    fi
    if ! grep -qE 'Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock' <<<"$out"; then
      printf '%s\n' "$out" >&2
      return "$rc"
    fi
    if [ "$(date +%s)" -ge "$deadline" ]; then
      printf '%s\n' "$out" >&2
      echo "another package manager held the dpkg lock for more than ${tarvo_dpkg_lock_wait} s" \
        "(TARVO_DPKG_LOCK_WAIT): let it finish, then run this again" >&2
      return 1
    fi
    left=$(( deadline - $(date +%s) ))
    echo "waiting for another package manager's dpkg lock (${left} s more at most) ..." >&2
    sleep $(( left < 5 ? (left < 1 ? 1 : left) : 5 ))
  done
}

# Installs the packages of the list that are not installed yet: the given
# ones (for example "${tarvo_sim_packages[@]}"), or the whole list.
tarvo_install_missing() {
  local missing=() pkg wanted=("$@")
  [ "${#wanted[@]}" -gt 0 ] || wanted=("${tarvo_packages[@]}")
  for pkg in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing: ${missing[*]}" >&2
    tarvo_apt_get update -qq
    tarvo_apt_get install -y -qq "${missing[@]}"
  fi
}
