// The frame the engine holds after a read-out: its kind, its size and its
// pixels, as a FITS reader gets them from the file written from it. The
// file writer, the display and the driver's upload all read the frame
// through this one view, so none of them guesses the signedness again.
//
// A single frame is the controller's unsigned 16-bit counts, read into the
// raw image memory and stored with BZERO 32768. A dual-image frame is the
// signal read minus the reset read: -65535..65535, which needs 32 bits, so
// the difference goes into a buffer of the frame's own (the raw memory
// keeps both reads). Coadds: the reads of N exposures (singles or
// differences) added into a 32-bit sum of the frame's own, saved as
// BITPIX 32 with BZERO 0. No Qt here.
#pragma once

#include "dsp_image.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

enum class expose_frame_kind { none, single, dual };

class expose_frame {
  public:
    // The largest dual frame in pixels: both reads fit the raw memory, and
    // the difference fits the frame's own buffer.
    static constexpr std::size_t MAX_DUAL_PIXELS = EXPDATA_DUAL_FRAME_BYTES / 2;
    // The largest single frame in pixels.
    static constexpr std::size_t MAX_SINGLE_PIXELS = EXPDATA_BYTES / 2;

    // `raw` is the image memory the transfer reads into; it must outlive the
    // frame.
    explicit expose_frame(dsp_image_memory& raw);
    expose_frame(const expose_frame&) = delete;
    expose_frame& operator=(const expose_frame&) = delete;

    dsp_image_memory& raw() { return raw_; }
    const dsp_image_memory& raw() const { return raw_; }

    // What one read is (single, or the difference of two); a coadded frame
    // keeps the kind of its reads.
    expose_frame_kind kind() const { return kind_; }
    // The exposures added into the frame: 1 for a frame of one exposure.
    int coadds() const { return coadds_; }
    // 32-bit values: a difference, or a sum of coadds.
    bool wide() const { return kind_ == expose_frame_kind::dual || coadds_ > 1; }
    bool empty() const { return kind_ == expose_frame_kind::none; }
    int columns() const { return columns_; }
    int rows() const { return rows_; }
    std::size_t pixels() const {
        return static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_);
    }
    // The file's structure, decided by the frame alone.
    int bitpix() const { return wide() ? 32 : 16; }
    int bzero() const { return wide() ? 0 : 32768; }
    // Bytes of the FITS data area (without the padding to whole blocks).
    long long data_bytes() const { return static_cast<long long>(pixels()) * (bitpix() / 8); }

    // Pixel i (row-major, first row first) as a FITS reader gets it.
    std::int32_t value(std::size_t i) const;
    // A single frame's counts in host order: out[i] for i below the shorter
    // length. Nothing for a wide frame.
    void unsigned_pixels(std::span<std::uint16_t> out) const;
    // A wide frame's 32-bit values (a dual frame's differences, or the sum
    // of coadds); empty for a single frame of one exposure.
    std::span<const std::int32_t> signed_pixels() const;
    // Bytes [at, at + out.size()) of the FITS data area: the stored values,
    // most significant byte first (16-bit with the sign bit flipped for
    // BZERO 32768, or 32-bit two's complement). Bytes past the data are 0.
    void data_at(std::size_t at, std::span<unsigned char> out) const;

    // After a whole read: the raw memory holds one read (single), or the
    // reset read followed by the signal read (dual), each columns x rows.
    // False (and the frame empty) when the raw memory holds no whole read
    // (or pair of reads) of that size.
    bool take_single(int columns, int rows);
    bool take_dual(int columns, int rows);
    // The frame holds nothing (a failed or aborted read).
    void forget();

    // Coadds: `start_sum` empties the sum; after each whole read taken as
    // above, `add_to_sum` adds its values in and marks in `saturated` (a
    // byte a pixel, sized on first use) the pixels whose read (a dual
    // frame's signal read) is at or above `level`, in the same pass (false,
    // nothing added, for a read of another kind or size than the first; the
    // marks are cleared with the first read). `take_sum` makes
    // the frame the sum of the reads added (false when none was; one read
    // leaves the frame as that read).
    void start_sum();
    bool add_to_sum(int level, std::vector<std::uint8_t>& saturated);
    int reads_summed() const { return summed_; }
    bool take_sum();
    // The distinct pixels saturated in the sum's reads, counted as they
    // were added (the raw memory keeps only the last read); -1 when none
    // was recorded.
    void record_saturated(long pixels) { saturated_ = pixels; }
    long recorded_saturated() const { return coadds_ > 1 ? saturated_ : -1; }

  private:
    dsp_image_memory& raw_;
    // Allocated once, left untouched (and so unpaged) until a dual frame.
    std::unique_ptr<std::int32_t[]> difference_;
    // The coadds' sum: allocated at the first sum.
    std::unique_ptr<std::int32_t[]> sum_;
    expose_frame_kind kind_ = expose_frame_kind::none;
    int columns_ = 0;
    int rows_ = 0;
    int coadds_ = 1;
    long saturated_ = -1;
    // What the sum holds: reads added, and their kind and size.
    int summed_ = 0;
    expose_frame_kind sum_kind_ = expose_frame_kind::none;
    int sum_columns_ = 0;
    int sum_rows_ = 0;
};
