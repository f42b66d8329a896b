# The deployment settings that are baked into the binary, checked when configuring: the program
# compares pages and its main window's address with them, so a value in a form it cannot compare
# would build a shell whose comparisons silently fail.

# The application identifier: a reverse-domain name of 18 characters. It names the shell's own
# folders (joined onto the user's configuration, data, cache and runtime folders) and files, so
# anything but labels of letters, digits and hyphens separated by dots, a slash or a ".." say,
# would put them elsewhere.
function(velmora_check_app_id app_id)
  string(LENGTH "${app_id}" _length)
  if(NOT _length EQUAL 18)
    message(FATAL_ERROR "VELMORA_APP_ID must be 18 characters, got '${app_id}'")
  endif()
  if(NOT app_id MATCHES "^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$")
    message(FATAL_ERROR "VELMORA_APP_ID must be a reverse-domain name (labels of letters, digits "
      "and hyphens, separated by dots), got '${app_id}'")
  endif()
endfunction()

# The built-in platform URL: https, a host, an optional port, and nothing after it (no path, no
# trailing slash, no query or fragment): a path or slash is taken as written into the page
# patterns and the main window's comparison. Letter case, the default port and leading zeros in
# the port are not refused: the URL parser reads them away on both sides of every comparison.
function(velmora_check_platform_url url)
  set(_form "https://host[:port] with nothing after the host or port (no path, no trailing slash)")
  if(NOT url MATCHES "^https://([A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?)(:([0-9]+))?$")
    message(FATAL_ERROR "VELMORA_PLATFORM_URL must be ${_form}, got '${url}'")
  endif()
  if(DEFINED CMAKE_MATCH_4 AND NOT CMAKE_MATCH_4 STREQUAL "")
    if(CMAKE_MATCH_4 GREATER 65535 OR CMAKE_MATCH_4 LESS 1)
      message(FATAL_ERROR "VELMORA_PLATFORM_URL has no valid port, got '${url}'")
    endif()
  endif()
endfunction()
