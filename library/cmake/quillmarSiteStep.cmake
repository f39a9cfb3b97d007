# The build steps of quillmar_add_site, run with cmake -P. Each makes its
# output under a temporary name and renames it into place, so a failed step
# leaves nothing that a later build takes as up to date.
#
#   QUILLMAR_STEP=archive: QUILLMAR_LINK links QUILLMAR_FOLDER into a new
#     file QUILLMAR_ARCHIVE, its progress lines going to QUILLMAR_LOG.
#   QUILLMAR_STEP=carry: QUILLMAR_PROGRAM gets QUILLMAR_ARCHIVE in its .qsite
#     section (QUILLMAR_FORMAT ELF or PE) or at its end (append).

cmake_minimum_required(VERSION 3.20)

function(fail)
  list(JOIN ARGV "" text)
  message(FATAL_ERROR "quillmar_add_site: ${text}")
endfunction()

if(QUILLMAR_STEP STREQUAL "archive")
  set(temporary "${QUILLMAR_ARCHIVE}.tmp")
  # The linker appends, so it must start from no file at all.
  file(REMOVE "${QUILLMAR_ARCHIVE}" "${temporary}")
  execute_process(COMMAND "${QUILLMAR_LINK}" "${QUILLMAR_FOLDER}" "${temporary}"
                  OUTPUT_FILE "${QUILLMAR_LOG}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(REMOVE "${temporary}")
    # The linker reports on standard output, after its progress lines.
    file(STRINGS "${QUILLMAR_LOG}" lines)
    list(POP_BACK lines reason)
    fail("cannot link ${QUILLMAR_FOLDER}: ${reason} (status ${status}, the whole output is in ${QUILLMAR_LOG})")
  endif()
  file(RENAME "${temporary}" "${QUILLMAR_ARCHIVE}")
  return()
endif()

if(NOT QUILLMAR_STEP STREQUAL "carry")
  fail("unknown step ${QUILLMAR_STEP}")
endif()

set(temporary "${QUILLMAR_PROGRAM}.qsite.tmp")
file(REMOVE "${temporary}")
# Until the site is in, the linked program must not count as built.
function(give_up)
  file(REMOVE "${temporary}" "${QUILLMAR_PROGRAM}")
  fail(${ARGV})
endfunction()

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(STRIP "${err}" err)
    give_up("${QUILLMAR_PROGRAM}: ${ARGV0} failed: ${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

if(QUILLMAR_FORMAT STREQUAL "ELF")
  # A section without the alloc flag is never loaded, and strip keeps it.
  run("${QUILLMAR_OBJCOPY}" --add-section ".qsite=${QUILLMAR_ARCHIVE}" "${QUILLMAR_PROGRAM}" "${temporary}")
elseif(QUILLMAR_FORMAT STREQUAL "PE")
  # objcopy puts a new PE section at address 0, below the image, where the
  # loader refuses it: it goes right after the image instead.
  run("${QUILLMAR_OBJDUMP}" -p "${QUILLMAR_PROGRAM}")
  set(headers "${run_output}")
  foreach(field ImageBase SizeOfImage)
    if(NOT headers MATCHES "\n${field}[ \t]+([0-9a-fA-F]+)")
      give_up("${QUILLMAR_PROGRAM}: objdump shows no ${field}")
    endif()
    set(${field} "0x${CMAKE_MATCH_1}")
  endforeach()
  math(EXPR address "${ImageBase} + ${SizeOfImage}" OUTPUT_FORMAT HEXADECIMAL)
  file(SIZE "${QUILLMAR_ARCHIVE}" size)
  if(headers MATCHES "\nMagic[ \t]+010b" AND size GREATER QUILLMAR_PE32_SITE_LIMIT)
    give_up("${QUILLMAR_PROGRAM}: a site of ${size} bytes is too large for a 32-bit Windows program, which "
            "carries at most ${QUILLMAR_PE32_SITE_LIMIT}")
  endif()
  run("${QUILLMAR_OBJCOPY}" --add-section ".qsite=${QUILLMAR_ARCHIVE}" --change-section-address ".qsite=${address}"
      "${QUILLMAR_PROGRAM}" "${temporary}")
else()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E cat "${QUILLMAR_PROGRAM}" "${QUILLMAR_ARCHIVE}"
                  OUTPUT_FILE "${temporary}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    give_up("${QUILLMAR_PROGRAM}: cannot append the site")
  endif()
  file(CHMOD "${temporary}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
       WORLD_EXECUTE)
endif()
file(RENAME "${temporary}" "${QUILLMAR_PROGRAM}")
