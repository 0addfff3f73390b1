# The Debian packages that building, testing and simulating need, and the
# installation of those missing. Sourced by .ci/run, scripts/test and
# scripts/simulate; this is the one package list.
tarvo_packages=(cmake ninja-build g++ binutils libgtest-dev libgmock-dev pkgconf doxygen libcli11-dev nlohmann-json3-dev
  clang-14 libfuzzer-14-dev gcovr valgrind snmpd snmp libsnmp-dev libmnl-dev iproute2 iputils-ping
  g++-i686-linux-gnu g++-powerpc-linux-gnu g++-s390x-linux-gnu qemu-user googletest
  abigail-tools cppcheck clang-tidy-14 clang-format-14)

# Installs the packages of the list that are not installed yet.
tarvo_install_missing() {
  local missing=() pkg
  for pkg in "${tarvo_packages[@]}"; do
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
