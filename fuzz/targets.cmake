# The fuzz targets (fuzz/targets.hpp lists the same names): each is fuzz/<name>.cpp, with its seeds in
# fuzz/corpus/<name>. The fuzz tree links each into a libFuzzer executable; the test build replays the corpora.
set(VELKORA_FUZZ_TARGETS
  json_record websocket http_response chunked_decoder pull_response docker_log_stream docker_pull_progress
  zip_archive zip_decoders dns_message rfc3339 config_yaml web_http1 web_http2)
set(VELKORA_FUZZ_SUPPORT_SOURCES ${CMAKE_CURRENT_LIST_DIR}/loopback.cpp ${CMAKE_CURRENT_LIST_DIR}/web_peer.cpp)
# What the targets link: the agent's libraries that hold the parsers.
set(VELKORA_FUZZ_LIBS velkora_web velkora_command velkora_tunnel velkora_deploy velkora_logs velkora_core
  velkora_ws velkora_docker velkora_dns)
