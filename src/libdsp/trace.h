// The wire trace: one line per driver operation, appended to a file.
#pragma once

#include "dsp_driver.h"

#include <memory>

// Wraps `driver` so that every operation is traced into `path`; when the
// file cannot be opened the driver is returned unwrapped.
std::unique_ptr<dsp_driver> dsp_trace_wrap(std::unique_ptr<dsp_driver> driver, const char* path);
