// An image file written whole or not at all: a temporary file beside the
// target takes the header and the pixels, is flushed and renamed over the
// target only once complete, then the directory is flushed. Destroyed
// before commit(), it removes the temporary file: the target stays as it
// was.
#pragma once

#include "expose_frame.h"

#include <functional>
#include <span>
#include <string>
#include <vector>

class expose_image_file {
  public:
    // Creates the temporary file for "directory/name"; is_open() tells.
    expose_image_file(const std::string& directory, const std::string& name);
    expose_image_file(const expose_image_file&) = delete;
    expose_image_file& operator=(const expose_image_file&) = delete;
    ~expose_image_file();

    bool is_open() const { return fd_ >= 0; }
    int error() const { return error_; }
    const std::string& target() const { return target_; }
    const std::string& temporary() const { return temp_; }
    // Stale temporary files of this computer that could not be removed.
    const std::vector<std::string>& stale_left() const { return stale_left_; }

    // Writes `bytes` at `offset`; false with error() set.
    bool write_at(std::span<const unsigned char> bytes, long long offset);
    // Sets the file's size (the data area zero-filled to whole blocks).
    bool resize(long long size);
    // The frame's FITS data area at `offset`, in chunks; `stop` is asked
    // between chunks and ends the write (false, error() ECANCELED). The
    // bytes written go to `written`.
    bool write_data(const expose_frame& frame, long long offset, const std::function<bool()>& stop,
                    long& written);
    // Flushes, renames over the target and flushes the directory. Each
    // flush runs on a helper thread while `stop` is asked at least every
    // 10 ms (it lets the front end's events through); when it asked to stop
    // during the file's flush, the file is not renamed (false, error()
    // ECANCELED). A null `stop` flushes on the calling thread.
    bool commit(const std::function<bool()>& stop = {});
    // As commit(), but gives the file the name `name` in its directory
    // only when no file has it: false with error() EEXIST when one has,
    // and the file may then be committed under another name.
    bool commit_new(const std::string& name, const std::function<bool()>& stop = {});

  private:
    // Flushes and closes the temporary file (once); false with error().
    bool finish(const std::function<bool()>& stop);

    std::string directory_;
    std::string target_;
    std::string temp_;
    int fd_ = -1;
    int error_ = 0;
    bool committed_ = false;
    bool finished_ = false;
    std::vector<std::string> stale_left_;
};
