#pragma once

namespace tarnoki::app {

// Builds the multi-threaded runtime and runs the start-up on the calling thread; never returns.
[[noreturn]] void start_main_runtime();

}  // namespace tarnoki::app
