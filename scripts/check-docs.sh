#!/usr/bin/env bash
# Keeps the README and docs/ honest where a script can: every file or folder of
# the repository they name exists, every script a command line runs is there
# and executable, every preset they use is defined, every link to another
# page leads to one, the README's build options are the ones the build
# defines, with their defaults, and every option, environment variable and
# preset the README and docs/release.md name exists. Given a native build, also the README's exit
# statuses, against runs of its installer, each with a scratch HOME of its
# own. Prints each broken claim; status 1 if there is any.
# Usage: scripts/check-docs.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-}

pages=(README.md docs/*.md)
status=0
broken() {
  echo "check-docs.sh: $1: $2" >&2
  status=1
}

# The repository's own top-level folders: a name starting with one of them
# is a path in the repository (build outputs live under out/ and are not).
top='(main|cfg|platform|resources|assets|installer|rollback|fsutils|containment|log|libs|dialogs|common|tools|cmake|tests|fuzz|bench|scripts|docs|\.ci)/'

for page in "${pages[@]}"; do
  # Names in backticks and link targets, one per line.
  names=$( { grep -o '`[^`]*`' "$page" | tr -d '`' || true; grep -o '](\([^)#]*\)' "$page" | sed 's/^](//' || true; } | sort -u)
  while IFS= read -r name; do
    [ -n "$name" ] || continue
    # Only plain repository paths: no placeholders, globs, variables or spaces.
    case "$name" in *'<'*|*'*'*|*'$'*|*' '*|*'...'*|*'…'*) continue ;; esac
    if [[ "$name" =~ ^testsupport/ ]]; then
      [ -e "tests/support/include/$name" ] || broken "$page" "no tests/support/include/$name"
    elif [[ "$name" =~ ^$top ]]; then
      [ -e "${name%/}" ] || broken "$page" "no $name"
    elif [[ "$name" == *.md ]]; then
      [ -e "$(dirname "$page")/$name" ] || broken "$page" "no page $name"
    fi
  done <<<"$names"

  # Command lines in indented code blocks that run one of the repository's
  # scripts, and the presets any line uses.
  while IFS= read -r line; do
    for word in $line; do
      if [[ "$word" =~ ^(scripts|bench|fuzz)/[A-Za-z0-9_.-]+\.(sh|py)$ ]]; then
        [ -x "$word" ] || broken "$page" "$word is not an executable script"
      fi
    done
  done < <(grep -E '^    ' "$page" || true)
  while IFS= read -r preset; do
    grep -q "\"name\": \"$preset\"" CMakePresets.json || broken "$page" "no preset $preset"
  done < <(grep -oE -- '--preset [A-Za-z0-9_-]+' "$page" | awk '{print $2}' | sort -u)
done

# The README's build options, "`NAME` (`default`..." or "`NAME` (empty...",
# against the option() and cache settings of the CMakeLists.txt files and
# cmake/ modules (the tests' aside).
readmeOptions=$(awk '/^Build options:/ {on = 1} on && /^$/ {exit} on' README.md | tr '\n' ' ' |
                grep -oE '`[A-Z_]+` \((`[^`]*`|empty)' | sed -E 's/^`([A-Z_]+)` \(`?([^`]*)`?$/\1 \2/; s/ empty$/ /' || true)
[ -n "$readmeOptions" ] || broken README.md "no build options found after \"Build options:\""
definitions=$(find . -path ./out -prune -o -path ./tests -prune -o \( -name CMakeLists.txt -o -name '*.cmake' \) -print |
              sort | while read -r file; do
                sed -nE -e "s#^ *option\(([A-Z_]+) \"([^\"\\\\]|\\\\.)*\" (ON|OFF)\).*#\1|\3|option|${file#./}#p" \
                        -e "s#^ *set\(([A-Z_]+) \"([^\"]*)\" CACHE .*#\1|\2|cache|${file#./}#p" "$file"
              done)
defaultOf() {  # prints the default the build gives the option, or fails
  case $1 in
    # CMake's own, which include(CTest) defines
    BUILD_TESTING) grep -q '^include(CTest)' CMakeLists.txt && echo ON ;;
    # The slices' rule on a Mac, for an unset value (cmake/Architectures.cmake)
    CMAKE_OSX_ARCHITECTURES)
      local rule
      rule=$(mktemp)
      printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'include(cmake/Architectures.cmake)' 'executable_architectures("" TRUE slices problem)' \
                     'message("${slices}")' >"$rule"
      cmake -P "$rule" 2>&1
      rm -f "$rule" ;;
    *) awk -F'|' -v name="$1" '$1 == name {print $2; found = 1; exit} END {exit !found}' <<<"$definitions" ;;
  esac
}
while read -r name value; do
  [ -n "$name" ] || continue
  if ! defined=$(defaultOf "$name"); then
    broken README.md "build option $name is defined nowhere in the build"
  elif [ "$defined" != "$value" ]; then
    broken README.md "build option $name: the README's default is \"$value\", the build's \"$defined\""
  fi
done <<<"$readmeOptions"
# Every option() and every cache setting of a CMakeLists.txt is in the README
# (the cmake/ modules' are the toolchains' and pinned sources' own).
while IFS='|' read -r name value kind file; do
  [ "$kind" = option ] || [[ "$file" == *CMakeLists.txt ]] || continue
  grep -q "^$name " <<<"$readmeOptions" || broken README.md "build option $name ($file) is not among the build options"
done <<<"$definitions"

# Every build option, environment variable and preset that the README and
# docs/release.md name exists: an option is defined by the build (option() or
# a cache setting, in CMakeLists.txt or cmake/) or is CMake's own; a variable
# is read somewhere in the tree (getenv, $ENV{...}, or a script's $NAME); a
# preset is among CMakePresets.json's names, as those of the README's preset
# table are too.
cmakeVariables=$(cmake --help-variable-list)
for page in README.md docs/release.md; do
  names=$( { grep -oE -- '-D[A-Z_][A-Z0-9_]*=' "$page" | sed 's/^-D//; s/=$//'
             grep -oE '`[A-Z][A-Z0-9_]{2,}(=[^`]*)?`' "$page" | tr -d '`' | sed 's/=.*//'
             grep -E '^    ' "$page" | grep -oE '(^|[ ;(])[A-Z][A-Z0-9_]+=|\$\{?[A-Z][A-Z0-9_]+' |
               sed -E 's/^[ ;(]//; s/=$//; s/^\$\{?//'; } | sort -u || true)
  while IFS= read -r name; do
    # Values; the shell's own folder; what Apple's compilers read.
    case "$name" in ""|ON|OFF|PWD|MACOSX_DEPLOYMENT_TARGET) continue ;; esac
    if awk -F'|' -v name="$name" '$1 == name {found = 1} END {exit !found}' <<<"$definitions" ||
       grep -qx "$name" <<<"$cmakeVariables" ||
       { [ "$name" = BUILD_TESTING ] && grep -q '^include(CTest)' CMakeLists.txt; }; then
      continue
    fi
    if grep -rqE --exclude='*.md' --exclude-dir=out --exclude-dir=.git \
         "getenv\(\"$name\"\)|ENV\{$name\}|\\$\{?$name([^A-Za-z0-9_]|\$)" .; then
      continue
    fi
    broken "$page" "$name is neither a build option nor an environment variable anything here reads"
  done <<<"$names"
done
while IFS= read -r preset; do
  grep -q "\"name\": \"$preset\"" CMakePresets.json || broken README.md "the preset table names $preset, which is no preset"
done < <(awk '/^\| Preset \|/ {on = 1; next} on && !/^\|/ {exit} on && !/^\|---/' README.md |
         awk -F'|' '{print $2}' | grep -oE '`[^`]+`' | tr -d '`')

# The README's exit statuses against runs of the built installer: every
# command-line option it shows or that its usage lists, help included, a run
# without HOME, a bad command line, a run that fails and cleans up, and, when
# that variant is built, a damaged payload. Each run has a fresh scratch HOME
# and nothing else of this environment: never the real HOME.
if [ -n "$build" ]; then
  installer=$build/launcher-installer
  rows=$(awk '/^\| Exit status \| When \|/ {on = 1; next} on && !/^\|/ {exit} on && !/^\|---/' README.md)
  [ -n "$rows" ] || broken README.md "no exit status table"
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  # run <executable> <home: fresh, none or blocked> [ARG...]: the exit status,
  # standard output in $scratch/out and error in $scratch/err.
  run() {
    local executable=$1 home=$2 env=(PATH=/usr/bin:/bin)
    shift 2
    if [ "$home" != none ]; then
      env+=(HOME="$(mktemp -d "$scratch/home.XXXXXX")")
      # The installation directory cannot be made under a file.
      if [ "$home" = blocked ]; then
        mkdir "${env[1]#HOME=}/Library" && touch "${env[1]#HOME=}/Library/Application Support"
      fi
    fi
    local status=0
    env -i "${env[@]}" "$executable" "$@" >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
    echo "$status"
  }
  # expect <what> <text of its row> <status>: the row that holds the text
  # gives the status the run must have had.
  expect() {
    local row
    row=$(awk -F'|' -v text="$2" 'index($3, text) {gsub(/ /, "", $2); print $2; exit}' <<<"$rows")
    if [ -z "$row" ]; then
      broken README.md "the exit status table does not say what $1 does (it exits $3)"
    elif [ "$row" != "$3" ]; then
      broken README.md "the exit status table gives $row for $1, which exits $3"
    fi
  }

  options=$( { grep -oE '`-[a-z-]+`' <<<"$rows" | tr -d '`'; echo -h; echo -help
               run "$installer" fresh -h >/dev/null; sed -nE 's/^  (-[a-z-]+).*/\1/p' "$scratch/err"; } | sort -u)
  for option in $options; do
    expect "\"$option\"" "\`$option\`" "$(run "$installer" fresh "$option")"
  done
  version=$(grep -oE '`Launcher [^`]*`' <<<"$rows" | head -n 1 | tr -d '`' || true)
  run "$installer" fresh -v >/dev/null
  [ -z "$version" ] || [ "$(cat "$scratch/out")" = "$version" ] ||
    broken README.md "the exit status table shows \"$version\" for -v, which prints \"$(cat "$scratch/out")\""
  expect "an installation" "installed" "$(run "$installer" fresh)"
  expect "a run without HOME" "\`HOME\` is not set" "$(run "$installer" none)"
  expect "a bad command line" "an option it does not define" "$(run "$installer" fresh -no-such-option)"
  expect "an installation with words after the options" "installed" "$(run "$installer" fresh install -v)"
  expect "a failure, undone" "a failure undone, with its error box" "$(run "$installer" blocked)"
  damaged=$build/variants/payload-damaged-two/launcher-installer
  if [ -x "$damaged" ]; then
    expect "a damaged payload" "the payload is damaged" "$(run "$damaged" fresh)"
    box=$(awk -F'|' 'index($3, "the payload is damaged")' <<<"$rows" | grep -oE '"[^"]+"' | head -n 1 | tr -d '"' || true)
    [ -z "$box" ] || grep -qF "$box" "$scratch/err" ||
      broken README.md "a damaged payload's box does not say \"$box\""
  else
    echo "check-docs.sh: $damaged is not built; the damaged payload's exit status is not checked" >&2
  fi
fi

exit "$status"
