# The Debian packages that building, testing and simulating need, and the
# installation of those missing. Sourced by .ci/run, scripts/test and
# scripts/simulate; this is the one package list.

# What host/run-stack and host/bench/run need: the build (the stack builds the
# simulator too), Net-SNMP, libmnl and the namespace tools.
tarvo_stack_packages=(cmake ninja-build g++ pkgconf libcli11-dev nlohmann-json3-dev
  snmpd snmp libsnmp-dev libmnl-dev iproute2 iputils-ping)
tarvo_packages=("${tarvo_stack_packages[@]}" binutils libgtest-dev libgmock-dev doxygen
  clang-14 libfuzzer-14-dev gcovr valgrind
  g++-i686-linux-gnu g++-powerpc-linux-gnu g++-s390x-linux-gnu qemu-user googletest
  abigail-tools cppcheck clang-tidy-14 clang-format-14
  dpkg-dev debhelper lintian help2man)

# Installs the packages of the list that are not installed yet: the given
# ones (for example "${tarvo_stack_packages[@]}"), or the whole list.
tarvo_install_missing() {
  local missing=() pkg wanted=("$@")
  [ "${#wanted[@]}" -gt 0 ] || wanted=("${tarvo_packages[@]}")
  for pkg in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
  fi
}
