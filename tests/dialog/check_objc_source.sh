#!/usr/bin/env bash
# Compiles the macOS error box's Objective-C++ source against GNUstep's AppKit
# headers, so that a misspelt selector or a wrong type fails here although the
# source is only built on macOS.
# Usage: check_objc_source.sh CLANGXX SOURCE INCLUDE_DIR...
set -euo pipefail
clangxx=$1 source=$2
shift 2
includes=()
for dir in "$@"; do includes+=("-I$dir"); done
# gnustep-config's dependency-file flags make no sense for a syntax check.
read -r -a objcFlags <<< "$(gnustep-config --objc-flags | sed -e 's/-MMD//g' -e 's/-MP//g')"
exec "$clangxx" -x objective-c++ -std=c++20 -fobjc-runtime=gcc "${objcFlags[@]}" \
  -isystem "$(gcc -print-file-name=include)" "${includes[@]}" \
  -fsyntax-only -Wall -Wextra -Werror "$source"
