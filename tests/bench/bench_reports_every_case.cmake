# Runs quillore_bench on tiny cases and checks its report: exit status 0 and
# a row of figures for each solver and device count. (Steps this small may
# be too quick to time apart, so the figures themselves are not checked.)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(
  COMMAND "${BENCH}" --size3 64x16x16 --size2 64x64 --steps 1,4 --repeats 1 --copy-mib 8 --nvcc none
          --work "${WORK}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "quillore_bench ended with ${status}\n${out}\n${err}")
endif()
# case, devices, then the figures (a failed run shows "failed" instead)
set(number "([0-9]+\\.[0-9]+|inf)")
foreach(row "3d 64x16x16 +1 " "3d 64x16x16 +4 " "2d 64x64 +1 " "2d 64x64 +4 ")
  if(NOT out MATCHES "${row}+${number} +${number} +${number} +${number} +${number} +${number}")
    message(FATAL_ERROR "no report row matching '${row}'\n${out}")
  endif()
endforeach()
foreach(line "3d 64x16x16: 4 devices run at ${number} of the 1-device rate"
             "2d 64x64: 4 devices run at ${number} of the 1-device rate")
  if(NOT out MATCHES "${line}")
    message(FATAL_ERROR "no line matching '${line}'\n${out}")
  endif()
endforeach()
