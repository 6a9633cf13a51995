# Our own code builds without warnings; third-party headers come in as system includes.
function(corvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror=return-type)
endfunction()
