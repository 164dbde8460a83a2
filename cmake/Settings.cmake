# Built-in settings: the one place that holds the values the agent is shipped with.
# They are compiled into src/core/settings.cpp; components receive them by parameter.
set(VELKORA_API_BASE_URL "https://api.velkora.io" CACHE STRING "Cloud API base URL")
set(VELKORA_CONSUMER_BASE_URL "wss://consumer.velkora.io" CACHE STRING "Publish/subscribe consumer base URL")
set(VELKORA_PRODUCER_BASE_URL "wss://producer.velkora.io" CACHE STRING "Publish/subscribe producer base URL")
set(VELKORA_UPGRADE_CHECK_BASE_URL "https://updates.velkora.io" CACHE STRING "Update-check base URL")
set(VELKORA_DOCKER_HUB_SERVER_ADDRESS "https://index.docker.io/v1/" CACHE STRING "Docker Hub registry address")
set(VELKORA_DEVICE_ID_KEY "vk8Rq2" CACHE STRING "Key of the device identifier's keyed hash (6 ASCII characters)")
string(LENGTH "${VELKORA_DEVICE_ID_KEY}" _key_length)
if(NOT _key_length EQUAL 6)
  message(FATAL_ERROR "VELKORA_DEVICE_ID_KEY must be 6 characters long")
endif()

# The public half of the release-signing key (Ed25519, PEM): the self-update installs only releases signed with the
# private half, which never enters the repository (packaging/README.md).
set(VELKORA_RELEASE_SIGNING_KEY_FILE "${PROJECT_SOURCE_DIR}/packaging/release-signing.pub" CACHE FILEPATH
    "Release-signing public key (Ed25519, PEM)")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VELKORA_RELEASE_SIGNING_KEY_FILE}")
file(READ "${VELKORA_RELEASE_SIGNING_KEY_FILE}" VELKORA_RELEASE_SIGNING_KEY)
string(STRIP "${VELKORA_RELEASE_SIGNING_KEY}" VELKORA_RELEASE_SIGNING_KEY)
if(NOT VELKORA_RELEASE_SIGNING_KEY MATCHES "^-----BEGIN PUBLIC KEY-----\n[A-Za-z0-9+/=\n]+\n-----END PUBLIC KEY-----$")
  message(FATAL_ERROR "${VELKORA_RELEASE_SIGNING_KEY_FILE} is not a PEM public key")
endif()
