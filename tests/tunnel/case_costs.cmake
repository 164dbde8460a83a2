# Read by CTest after the discovered cases of tunnel_loop_tests. The reader at four megabits per second keeps its case
# waiting most of a minute: started among the first (tests/CMakeLists.txt), it waits beside the others, not after them.
foreach(test IN LISTS tunnel_loop_tests_TESTS)
  if(test STREQUAL "WriterTaskTest.ALargeReplyGoesThroughAProducerThatReadsAtFourMegabitsPerSecond")
    set_tests_properties("${test}" PROPERTIES COST 600)
  endif()
endforeach()
