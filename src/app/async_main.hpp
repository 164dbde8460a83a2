#pragma once

namespace tarnoki::app {

// Builds the runtime (one worker thread per CPU) and runs the start-up on the calling thread; never returns.
[[noreturn]] void start_main_runtime();

}  // namespace tarnoki::app
