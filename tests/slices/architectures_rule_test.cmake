# The rule for the executable's slices over a table of CMAKE_OSX_ARCHITECTURES
# values, on Apple platforms and elsewhere, run in script mode:
#   cmake -DMODULE=<source>/cmake/Architectures.cmake -P architectures_rule_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${MODULE})

set(failures "")
macro(compare what got expected)
  if(NOT "${got}" STREQUAL "${expected}")
    string(APPEND failures "  ${what}: got \"${got}\", expected \"${expected}\"\n")
  endif()
endmacro()

# expect(<requested> <apple> <slices> <definitions> <line>): one row; the line
# is what configure prints after "The installer's slices: ".
function(expect requested platform slices definitions line)
  set(row "CMAKE_OSX_ARCHITECTURES=\"${requested}\" on ${platform}")
  set(apple FALSE)
  if(platform STREQUAL "Apple")
    set(apple TRUE)
  endif()
  executable_architectures("${requested}" ${apple} architectures problem)
  compare("${row}, problem" "${problem}" "")
  compare("${row}, slices" "${architectures}" "${slices}")
  slice_definitions("${architectures}" ${apple} got)
  compare("${row}, definitions" "${got}" "${definitions}")
  describe_executable_architectures("${requested}" "${architectures}" ${apple} "" got)
  compare("${row}, configure's line" "${got}" "The installer's slices: ${line}")
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

set(withArm64 PLATFORM_WITH_ARM64_SLICE)

# On a Mac, unset means x86_64 whatever the build machine is: an empty value
# would build an Apple-silicon Mac's own arm64 slice alone.
expect("" Apple "x86_64" "" "x86_64 only, the default (CMAKE_OSX_ARCHITECTURES is unset)")
expect("x86_64" Apple "x86_64" "" "x86_64 only")
expect("arm64" Apple "arm64" "${withArm64}" "arm64 only")
expect("x86_64;arm64" Apple "x86_64;arm64" "${withArm64}" "x86_64 and arm64 (a universal executable)")
# Elsewhere every compile is for the build machine: the value only says which
# slice the build stands in for.
expect("" Linux "" "" "no Apple platform: this build stands in for the x86_64 executable")
expect("x86_64" Linux "x86_64" "" "no Apple platform: this build stands in for the x86_64 executable")
expect("arm64" Linux "arm64" "${withArm64};PLATFORM_STANDIN_ARM64_SLICE"
       "no Apple platform: this build stands in for the arm64 slice")
expect("x86_64;arm64" Linux "x86_64;arm64" "${withArm64}"
       "no Apple platform: this build stands in for the x86_64 slice of a universal executable")

# Values the installer cannot be built for stop the configuration.
function(refused requested expectedProblem)
  executable_architectures("${requested}" TRUE architectures problem)
  compare("refused \"${requested}\"" "${problem}" "${expectedProblem}")
  compare("refused \"${requested}\", slices" "${architectures}" "")
  set(failures "${failures}" PARENT_SCOPE)
endfunction()
set(unknown "the installer is built for x86_64, arm64 or both")
refused("i386" "names \"i386\"; ${unknown}")
refused("arm64e" "names \"arm64e\"; ${unknown}")
refused("x86_64;ppc" "names \"ppc\"; ${unknown}")
refused("arm64;arm64" "names arm64 twice")

# A Zig build compiles one slice of the set and says which.
describe_executable_architectures("x86_64;arm64" "x86_64;arm64" TRUE arm64 line)
compare("the Zig build of the arm64 slice" "${line}"
        "The installer's slices: x86_64 and arm64 (a universal executable); this build compiles the arm64 slice, which llvm-lipo merges with the other")

# What the top-level CMakeLists.txt runs: on a Mac the unset value becomes the
# compiler's x86_64; elsewhere it stays unset, for the build machine.
function(apply apple requested expectedVariable)
  set(APPLE ${apple})
  set(CMAKE_OSX_ARCHITECTURES "${requested}")
  apply_executable_architectures()
  compare("applied \"${requested}\" on APPLE=${apple}, CMAKE_OSX_ARCHITECTURES" "${CMAKE_OSX_ARCHITECTURES}"
          "${expectedVariable}")
  set(failures "${failures}" PARENT_SCOPE)
endfunction()
apply(1 "" "x86_64")
apply(1 "x86_64;arm64" "x86_64;arm64")
apply("" "" "")
apply("" "arm64" "arm64")

if(failures)
  message(FATAL_ERROR "The slices' rule gave:\n${failures}")
endif()
