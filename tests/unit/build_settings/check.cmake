# cmake -DAPP_ID=... -DPLATFORM_URL=... -P check.cmake: the configure-time checks of the
# deployment settings on one pair of values.
include(${CMAKE_CURRENT_LIST_DIR}/../../../cmake/deployment.cmake)
velmora_check_app_id("${APP_ID}")
velmora_check_platform_url("${PLATFORM_URL}")
