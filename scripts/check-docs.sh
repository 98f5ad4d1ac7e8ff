#!/usr/bin/env bash
# Keeps the README and docs/ honest where a script can: every file or folder of
# the repository they name exists, every script a command line runs is there
# and executable, every preset they use is defined, and every link to another
# page leads to one. Prints each broken reference; status 1 if there is any.
set -euo pipefail
cd "$(dirname "$0")/.."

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

exit "$status"
