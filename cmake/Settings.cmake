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
