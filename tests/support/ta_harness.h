// Runs the TA in the test process: its initialiser, TA_CreateEntryPoint and
// one session, then requests through TA_InvokeCommandEntryPoint as frames.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kmclient.h"

namespace testing_ta {

// Starts the TA once per process (idempotent).
void start_ta();

// Invokes the entry point with explicit buffers and parameter types; returns
// the TEE result.
uint32_t invoke_raw(uint32_t param_types, void *in, size_t in_size, void *out, size_t out_size);

// Sends a whole frame and returns the answer frame (8 bytes + its length).
kmc::Bytes roundtrip_frame(const kmc::Bytes &frame);

// A client bound to the in-process TA.
kmc::Client &client();

// Console lines the TA printed since the last call (and clears them).
std::vector<std::string> take_console();

// Path of the km-host binary of this build.
std::string km_host_path();

}  // namespace testing_ta
