#!/usr/bin/env bash
# Installs what the build needs and this machine lacks (Debian packages).
# Usage: scripts/deps.sh [test] [fuzz] [windows] [python]
#   (none)   what the libraries and programs need: cmake, g++, ninja
#   test     also what the suites need: GoogleTest, Google Benchmark, clang
#            (the second compiler), pkg-config, make, readelf, dpkg-shlibdeps,
#            and jq and zsh for the command line's JSON and completion tests
#   fuzz     also clang and its fuzzing runtime
#   windows  also the mingw-w64 cross compiler, Wine and GoogleTest's sources
#   python   also pybind11 and pytest for the system's /usr/bin/python3
#            (-DHLXPIPE_BUILD_PYTHON=ON)
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

have_cmd cmake || need+=(cmake)
have_cmd g++ || need+=(g++)
have_cmd ninja || need+=(ninja-build)
for extra in "$@"; do
  case "$extra" in
    test)
      # The second compiler of the Release builds, and what the examples
      # are built with against the installed package and the .deb.
      have_cmd clang++ || need+=(clang)
      have_cmd pkg-config || need+=(pkgconf)
      have_cmd make || need+=(make)
      have_cmd readelf || need+=(binutils)
      have_cmd dpkg-shlibdeps || need+=(dpkg-dev)
      have_pkg libgtest-dev || need+=(libgtest-dev)
      have_pkg libgmock-dev || need+=(libgmock-dev)
      have_pkg libbenchmark-dev || need+=(libbenchmark-dev)
      have_cmd jq || need+=(jq)
      have_cmd zsh || need+=(zsh)
      ;;
    fuzz)
      have_cmd clang++ || need+=(clang)
      ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-dev)
      ;;
    windows)
      have_cmd x86_64-w64-mingw32-g++-posix || need+=(g++-mingw-w64-x86-64-posix)
      have_pkg wine64 || need+=(wine64)
      have_pkg wine || need+=(wine)
      [ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
      ;;
    python)
      have_pkg python3-dev || need+=(python3-dev)
      have_pkg pybind11-dev || need+=(pybind11-dev)
      have_pkg python3-pybind11 || need+=(python3-pybind11)
      have_pkg python3-pytest || need+=(python3-pytest)
      ;;
    *) echo "deps.sh: unknown extra '$extra'" >&2; exit 2 ;;
  esac
done

if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  # A machine that cannot install goes on with what it has: the build falls
  # back to make without ninja and skips fuzzing without clang; a missing
  # compiler or test library then fails the build with a clear message.
  if ! { $sudo_cmd apt-get update -qq && \
         DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${need[@]}"; }; then
    echo "warning: could not install ${need[*]}" >&2
  fi
fi
