// The night's temperature log: one CSV line per reading,
// "time,adu,kelvin,setpoint_kelvin" (time in ISO 8601 UTC), in a file per
// night that starts at local noon. Each line is written as it comes, so a
// crash loses at most the line being written.
#pragma once

#include "temperature_monitor.h"

#include <cstdint>
#include <string>

class temperature_night_log {
  public:
    // Files go into `directory`, made when missing.
    explicit temperature_night_log(std::string directory);
    temperature_night_log(const temperature_night_log&) = delete;
    temperature_night_log& operator=(const temperature_night_log&) = delete;
    ~temperature_night_log();

    // Appends the sample's line to its night's file; false with the reason.
    bool append(const temperature_sample& sample, std::string& why);
    // The file a reading at `wall_ms` (Unix time) goes to.
    std::string path_for(std::int64_t wall_ms) const;
    // "temperature-YYYY-MM-DD.csv", the local date of the noon that began
    // the night of `wall_ms`.
    static std::string night_name(std::int64_t wall_ms);
    // The line of a sample, without its newline.
    static std::string line(const temperature_sample& sample);

  private:
    std::string directory_;
    std::string open_path_;
    int fd_ = -1;
};

// Where the night's logs go: $XDG_DATA_HOME/velkor, else ~/.local/share/velkor;
// empty when neither is known.
std::string temperature_log_directory();
