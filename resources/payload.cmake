# add_payload_library(<target> PAYLOAD_DIR <dir> | ARCHIVES <file>...
#                     [CHECK ON|OFF] [WHOLE_PAYLOAD] [EXCLUDE_FROM_ALL])
#
# A static library holding an archive store: every NAME.zip becomes the
# catalogue entry "resources/NAME.zip", checked against the entry form (unless
# CHECK is OFF) and compressed into one gzip member, carried with the
# archive's tail (its size and last bytes, from where its central directory is
# read), so that the installer can extract it while it decodes it. A NAME.zip.gz is that
# member handed over already made: with CHECK on it is decoded and checked
# just the same (exactly one gzip member whose CRC-32 and length hold, then
# the archive it holds), and embedded byte for byte with its tail; with CHECK
# off it is embedded unchecked and without a tail, as the tests' damaged
# members are: the installer decodes such an archive whole before it extracts
# it.
# WHOLE_PAYLOAD marks an installer's own payload: with CHECK on, its names
# must also give each archive role exactly one archive (the arm64 launcher may
# be absent), by the rule the installer sorts its catalogue with.
# PAYLOAD_DIR takes the folder's archives as payload_folder_archives lists
# them (at configure time; adding or removing a file reconfigures); ARCHIVES
# names the files, which may be outputs of custom commands. A member is
# rebuilt when its archive changes, and only then; the members go into the
# read-only data with .incbin, each launcher only into the slices its machines
# run. The calling directory must have enabled the ASM language.

# payload_folder_archives(<dir> <outVar>): every NAME.zip and NAME.zip.gz
# directly in the folder, sorted. A symbolic link is followed: the file it
# leads to is embedded under the link's name, as a folder of links to built
# archives would want. A name that is, or leads to, no file (a folder, a link
# that leads nowhere) stops the configuration: it can only be a mistake.
function(payload_folder_archives dir outVar)
  # Script mode (the listing's test) has no configuration to redo.
  set(configureDepends CONFIGURE_DEPENDS)
  if(CMAKE_SCRIPT_MODE_FILE)
    set(configureDepends)
  endif()
  file(GLOB found ${configureDepends} LIST_DIRECTORIES true "${dir}/*.zip" "${dir}/*.zip.gz")
  list(SORT found)
  foreach(path IN LISTS found)
    if(IS_SYMLINK "${path}" AND NOT EXISTS "${path}")
      message(FATAL_ERROR "Payload archive ${path} is a symbolic link that leads nowhere")
    elseif(IS_DIRECTORY "${path}")
      message(FATAL_ERROR "Payload archive ${path} is a folder, not a file")
    endif()
  endforeach()
  set(${outVar} "${found}" PARENT_SCOPE)
endfunction()

function(add_payload_library target)
  if(NOT CMAKE_ASM_COMPILE_OBJECT)
    message(FATAL_ERROR "add_payload_library(${target}): call enable_language(ASM) in this directory first")
  endif()
  cmake_parse_arguments(ARG "EXCLUDE_FROM_ALL;WHOLE_PAYLOAD" "PAYLOAD_DIR;CHECK" "ARCHIVES" ${ARGN})
  if(NOT DEFINED ARG_CHECK)
    set(ARG_CHECK ON)
  endif()
  set(archives ${ARG_ARCHIVES})
  if(ARG_PAYLOAD_DIR)
    get_filename_component(payloadDir "${ARG_PAYLOAD_DIR}" ABSOLUTE)
    if(NOT IS_DIRECTORY "${payloadDir}")
      message(FATAL_ERROR "Payload folder ${payloadDir} does not exist")
    endif()
    payload_folder_archives("${payloadDir}" archives)
  endif()
  if(NOT archives)
    message(FATAL_ERROR "No payload archive (NAME.zip or NAME.zip.gz) for ${target} ${ARG_PAYLOAD_DIR}")
  endif()

  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${target}-payload)
  set(checkOption)
  set(rolesOption)
  if(ARG_CHECK)
    set(checkOption --check)
    if(ARG_WHOLE_PAYLOAD)
      set(rolesOption --check-roles)
    endif()
  endif()
  set(catalogueNames)
  set(entries)
  set(tailOptions)
  set(members)
  foreach(archive IN LISTS archives)
    get_filename_component(fileName "${archive}" NAME)
    string(REGEX REPLACE "\\.gz$" "" zipName "${fileName}")
    if("resources/${zipName}" IN_LIST catalogueNames)
      message(FATAL_ERROR "Payload archive ${zipName} is given both as .zip and as .zip.gz")
    endif()
    if(fileName MATCHES "\\.gz$" AND NOT ARG_CHECK)
      set(member "${archive}")
    else()
      # The archive's tail goes beside its member, so that the installer knows
      # the archive's directory before it decodes the member.
      set(member "${generated}/${zipName}.gz")
      set(tail "${generated}/${zipName}.tail")
      set(comment "Packing payload archive ${fileName}")
      if(fileName MATCHES "\\.gz$")
        set(comment "Checking payload member ${fileName}")
      endif()
      add_custom_command(OUTPUT "${member}" "${tail}"
        COMMAND payload-pack member ${checkOption} "${archive}" "${member}" "${tail}"
        DEPENDS "${archive}" payload-pack
        COMMENT "${comment}"
        VERBATIM)
      list(APPEND tailOptions --tail "resources/${zipName}=${tail}")
      list(APPEND members "${tail}")
    endif()
    list(APPEND catalogueNames "resources/${zipName}")
    list(APPEND entries "resources/${zipName}=${member}")
    list(APPEND members "${member}")
  endforeach()

  add_custom_command(OUTPUT ${generated}/payload.S ${generated}/bindata.cpp
    COMMAND payload-pack catalogue ${rolesOption} ${tailOptions} ${generated}/payload.S ${generated}/bindata.cpp ${entries}
    DEPENDS payload-pack
    COMMENT "Generating the archive catalogue of ${target}"
    VERBATIM)
  # .incbin is invisible to the compiler's dependency scan.
  set_source_files_properties(${generated}/payload.S PROPERTIES OBJECT_DEPENDS "${members}")

  set(exclude)
  if(ARG_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  add_library(${target} STATIC ${exclude}
    ${PROJECT_SOURCE_DIR}/resources/resources.cpp ${generated}/bindata.cpp ${generated}/payload.S)
  # The generated catalogue includes the store's private header.
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/resources)
  target_link_libraries(${target} PUBLIC resources_api PRIVATE ISAL::ISAL project_warnings)
  # Each slice of the executable carries the archives its machines need
  # (platform/slice.h); with the check on, an arm64 slice without its launcher
  # stops the build.
  target_link_libraries(${target} PRIVATE platform_slice)
  if(ARG_CHECK)
    target_compile_definitions(${target} PRIVATE PAYLOAD_CHECKED)
  endif()
endfunction()
