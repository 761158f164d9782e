# Every target links keldo_warnings. -Werror comes from CMAKE_COMPILE_WARNING_AS_ERROR in the
# presets and CI, so a newer compiler never breaks a user's plain build.
add_library(keldo_warnings INTERFACE)
target_compile_options(keldo_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
