# Which files of a payload folder the build takes, over folders made here,
# in script mode:
#   cmake -DMODULE=<source>/resources/payload.cmake -DSCRATCH=<dir> -P payload_folder_test.cmake
# Each folder is listed by a run of its own, since a refused one stops it.
cmake_minimum_required(VERSION 3.25)
include(${MODULE})

if(DEFINED FOLDER)  # the run that lists one folder
  payload_folder_archives("${FOLDER}" archives)
  message("listed: ${archives}")
  return()
endif()

set(failures "")
# expect(<folder> <listed> <refusal>): lists the folder; the refusal is "" when
# it must pass, else what the stopped configuration says.
function(expect folder listed refusal)
  execute_process(COMMAND ${CMAKE_COMMAND} -DMODULE=${MODULE} -DFOLDER=${folder} -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  if(refusal STREQUAL "")
    if(NOT result EQUAL 0 OR NOT output MATCHES "listed: ${listed} $")
      string(APPEND failures "  ${folder}: expected \"${listed}\", got (${result}) ${output}\n")
    endif()
  else()
    string(FIND "${output}" "${refusal}" at)
    if(result EQUAL 0 OR at EQUAL -1)
      string(APPEND failures "  ${folder}: expected a refusal \"${refusal}\", got (${result}) ${output}\n")
    endif()
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
file(WRITE ${SCRATCH}/built/arm64.zip "arm64 launcher")
file(MAKE_DIRECTORY ${SCRATCH}/built/folder.zip)

# Archives and members beside other files; a link to an archive elsewhere is
# taken under its own name.
set(good ${SCRATCH}/good)
file(WRITE ${good}/bootstrapper-v2.zip "bootstrapper")
file(WRITE ${good}/launcher-v2.zip.gz "x86_64 launcher member")
file(CREATE_LINK ../built/arm64.zip ${good}/launcher-v2-arm64.zip SYMBOLIC)
file(WRITE ${good}/notes.txt "not an archive")
file(WRITE ${good}/launcher-v2.zip.gz.sig "not an archive either")
file(MAKE_DIRECTORY ${good}/older)
expect(${good} "${good}/bootstrapper-v2.zip;${good}/launcher-v2-arm64.zip;${good}/launcher-v2.zip.gz" "")

# Names of archives that are, or lead to, no file.
file(MAKE_DIRECTORY ${SCRATCH}/dangling ${SCRATCH}/link-to-folder)
file(CREATE_LINK ../built/missing.zip ${SCRATCH}/dangling/launcher-v2.zip SYMBOLIC)
expect(${SCRATCH}/dangling "" "Payload archive ${SCRATCH}/dangling/launcher-v2.zip is a symbolic link that leads nowhere")
file(MAKE_DIRECTORY ${SCRATCH}/folder/launcher-v2.zip)
expect(${SCRATCH}/folder "" "Payload archive ${SCRATCH}/folder/launcher-v2.zip is a folder, not a file")
file(CREATE_LINK ../built/folder.zip ${SCRATCH}/link-to-folder/launcher-v2.zip.gz SYMBOLIC)
expect(${SCRATCH}/link-to-folder "" "Payload archive ${SCRATCH}/link-to-folder/launcher-v2.zip.gz is a folder, not a file")

if(failures)
  message(FATAL_ERROR "The payload folder's listing gave:\n${failures}")
endif()
