#!/usr/bin/env bash
# Builds the installer on its sample payload, runs it twice into a fresh
# scratch HOME (a first installation, then a reinstallation) and shows what it
# did: exit status, installed tree, the two records and the log. The machine's
# own HOME is never used.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=out/demo
echo "Building $build/launcher-installer ..."
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
if ! buildOutput=$(cmake --build "$build" --target launcher-installer 2>&1); then
  echo "$buildOutput"
  exit 1
fi
installer="$PWD/$build/launcher-installer"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/installer-demo-XXXXXX")
home="$scratch/home"
mkdir "$home"
support="$home/Library/Application Support/Orvessa"
prefs="$home/Library/Preferences/Orvessa"
log="$prefs/launcher-v2/logs/launcher-installer.log"

heading() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# Runs the installer with nothing of this shell's environment but HOME.
run() {
  local status=0
  echo "\$ HOME=$home $(basename "$installer") $*"
  env -i HOME="$home" "$installer" "$@" || status=$?
  echo "exit status: $status"
}

heading "The version line"
run -v

heading "First installation"
run
lines_before=$(wc -l < "$log")

heading "Installed under ~/Library/Application Support/Orvessa (mode, path, link target)"
(cd "$support" && find . -mindepth 1 -maxdepth 1 -printf '%M  %p\n' | sort -k2)
launcher=$(cd "$support" && ls -d launcher-v2.*)
echo
echo "$launcher: $(find "$support/$launcher" -mindepth 1 -type d | wc -l) directories, $(find "$support/$launcher" -type f | wc -l) files, $(find "$support/$launcher" -type l | wc -l) symbolic links; the first of each:"
(cd "$support/$launcher" && {
  find . -mindepth 1 -type d -printf '%M  %p\n' | sort -k2 | sed -n 1,4p
  find . -type f -printf '%M  %p\n' | sort -k2 | sed -n 1,4p
  find . -type l -printf '%M  %p -> %l\n' | sort -k2 | sed -n 1,4p
})

heading "The records (bytes between the brackets, no line break)"
printf '%s  launcherpath  [%s]\n' "$(stat -c %A "$prefs/launcherpath")" "$(cat "$prefs/launcherpath")"
if [ -e "$support/beta_branch" ]; then
  printf '%s  beta_branch   [%s]\n' "$(stat -c %A "$support/beta_branch")" "$(cat "$support/beta_branch")"
else
  echo "beta_branch: not written (this build follows no beta branch)"
fi

heading "The log: $log"
# The colour sequences are part of the file's lines; cat -v shows them as ^[.
head -n 8 "$log" | cat -v
echo "... $((lines_before - 12)) more progress lines ..."
tail -n 4 "$log" | cat -v

heading "Second installation of the same version"
run
echo "The second run's log lines, progress lines left out:"
tail -n +"$((lines_before + 1))" "$log" | grep -v -E 'created: ' | cat -v

echo
echo "(scratch HOME kept at $home)"
