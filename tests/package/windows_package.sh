#!/usr/bin/env bash
# The Windows packages: CPack makes the zip and the NSIS installer from a Windows build, and both
# must hold the program as built (stripped, as CPack installs it) and the run-time folder's WSGI
# script. The installer is a 32-bit program, which the 64-bit Wine here cannot run, so 7-Zip
# reads it back instead. The program must need no DLL but Windows' own: nothing goes beside it.
# Usage: windows_package.sh <build folder> <strip> <objdump>
set -euo pipefail
build=$(cd "$1" && pwd)
strip=$2
objdump=$3
source=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Whether two strip runs on a program gave the same but for what strip writes anew: the time
# stamp (4 bytes, 8 into the PE header that the DOS header's e_lfanew names) and the checksum
# that covers it (4 bytes, 64 into the optional header that follows the 24 of the PE header).
same_program() {
  [[ $(stat -c %s "$1") == $(stat -c %s "$2") ]] || return 1
  local header
  header=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  # cmp counts bytes from 1, and fails when it finds a difference.
  { cmp -l "$1" "$2" || true; } | awk -v stamp=$((header + 9)) -v sum=$((header + 89)) \
    '($1 < stamp || $1 > stamp + 3) && ($1 < sum || $1 > sum + 3) { differs = 1 } END { exit differs }'
}

status=0
program="$build/src/shell/tamso-server.exe"
if "$objdump" -p "$program" | grep -i "DLL Name: lib"; then
  echo "FAIL: the program needs a DLL of the compiler's or a library's"
  status=1
fi
"$strip" -o "$work/tamso-server.exe" "$program"

cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >/dev/null
for kind in zip exe; do
  package=$(find "$work/packages" -maxdepth 1 -name "tamso-server-*-windows-x64.$kind")
  if [[ -z $package ]]; then
    echo "FAIL: no .$kind package"
    status=1
    continue
  fi
  7zz x -y -o"$work/$kind" "$package" >/dev/null
  for file in tamso-server.exe runtimes/python/tamso_wsgi.py; do
    found=$(find "$work/$kind" -path "*/$file" | head -n 1)
    expected="$work/tamso-server.exe"
    [[ $file == *.py ]] && expected="$source/resources/runtimes/python/tamso_wsgi.py"
    if [[ -z $found ]] || ! same_program "$found" "$expected"; then
      echo "FAIL: $(basename "$package") does not hold $file as built"
      status=1
    fi
  done
  echo "$(basename "$package"): $(stat -c %s "$package") bytes"
done
exit $status
