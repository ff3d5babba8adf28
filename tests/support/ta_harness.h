// Runs the TA in the test process: its initialiser, TA_CreateEntryPoint and
// one session, then requests through TA_InvokeCommandEntryPoint as frames.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/kmclient.h"

namespace testing_ta {

// Keys the in-process TA uses unless a test overrides the settings.
constexpr const char *kTestRootKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char *kTestGatekeeperKey = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
constexpr const char *kTestWrapKey = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf";

// Starts the TA once per process (idempotent).
void start_ta();

// Invokes the entry point with explicit buffers and parameter types; returns
// the TEE result.
uint32_t invoke_raw(uint32_t param_types, void *in, size_t in_size, void *out, size_t out_size);

// Sends a whole frame and returns the answer frame (8 bytes + its length).
kmc::Bytes roundtrip_frame(const kmc::Bytes &frame);

// Invokes the entry point with a frame as the platform delivers it (a
// MEMREF_INPUT of exactly the frame, a zero-filled 102408-byte
// MEMREF_OUTPUT); returns the whole output buffer as the TA left it.
kmc::Bytes invoke_frame(kmc::Bytes &frame);

// A client bound to the in-process TA.
kmc::Client &client();

// Console lines the TA printed since the last call (and clears them).
std::vector<std::string> take_console();

// Configures the TA (command 15) with the platform's default boot state;
// returns the answer's err.
int64_t configure(uint32_t os_version = 140000, uint32_t os_patchlevel = 202612);

// Path of the km-host binary of this build.
std::string km_host_path();
// Path of km-host-seams: km-host with the crypto module's test seams (it
// reads the setting fips_fault).
std::string km_host_seams_path();

}  // namespace testing_ta
