# The rule every build setting (LAUNCHER_VERSION, TARGET_ENV, BETA_BRANCH)
# obeys. Each becomes one element of a directory or file name under the user's
# home ("launcher-v2.<version>", "launcher-<env>", "launcherpath-<env>") and a
# raw literal in main/build_settings.cpp.in, so a release engineer's slip such
# as LAUNCHER_VERSION=2023.13/../.. would make the installer replace a folder
# of the user's: it must stop the build instead. The empty value stays valid
# (an empty LAUNCHER_VERSION is a development build).

# The delimiter that ends the generated raw literals R"setting(...)setting".
set(BUILD_SETTING_DELIMITER [=[)setting"]=])

# build_setting_problem(<value> <outVar>): what is wrong with the value, or ""
# when it may be used.
function(build_setting_problem value outVar)
  set(problem "")
  # The bytes as hex pairs, so that control characters (and a NUL, which a
  # CMake string cannot even carry) are found without raw bytes in a pattern.
  string(HEX "${value}" hex)
  string(FIND "${value}" "${BUILD_SETTING_DELIMITER}" delimiterAt)
  if(value STREQUAL "." OR value STREQUAL "..")
    set(problem "is \"${value}\"")
  elseif(value MATCHES "/")
    set(problem "holds \"/\"")
  elseif(value MATCHES "\\\\")
    set(problem "holds \"\\\"")
  elseif(hex MATCHES "^(..)*(0.|1.|7f)")
    set(problem "holds a NUL or other control character")
  elseif(NOT delimiterAt EQUAL -1)
    set(problem "holds \"${BUILD_SETTING_DELIMITER}\", which ends the generated source's literal")
  endif()
  set(${outVar} "${problem}" PARENT_SCOPE)
endfunction()

# check_build_setting(<name>): stops the configuration when the variable
# <name> breaks the rule, naming the setting and the rule.
function(check_build_setting name)
  build_setting_problem("${${name}}" problem)
  if(problem)
    message(FATAL_ERROR
      "Build setting ${name}=\"${${name}}\" ${problem}: a build setting becomes part of directory and file names, so it may "
      "hold no \"/\", \"\\\", NUL or other control character, nor \"${BUILD_SETTING_DELIMITER}\", and may not be "
      "\".\" or \"..\" (the empty value is allowed)")
  endif()
endfunction()
