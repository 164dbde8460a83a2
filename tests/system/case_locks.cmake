# Read by CTest after the discovered cases of system_sandbox_tests. Every case takes turns on a resource, and like
# all such cases starts first (tests/CMakeLists.txt). The agent's log soak cases run containers of the local test
# image, never the registry's, so they take turns on a lock of their own: their chain runs beside the registry
# image's instead of lengthening it, and one soak at a time keeps the load they run under what it was.
set(soak_cases NumberedOutputSurvives OutputWrittenWhileARestarted TerminalOutputWithoutLineFeeds)
list(JOIN soak_cases "|" soak_pattern)
foreach(test IN LISTS system_sandbox_tests_TESTS)
  if(test MATCHES "^ReleaseBuilds/AgentInSandbox\\.(${soak_pattern})")
    set(lock agent-log-soak)
  else()
    set(lock test-registry-image)
  endif()
  set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK ${lock} COST 1900)
endforeach()
