// The frame the engine holds: one read, or the difference of two.
#include "expose_frame.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

expose_frame::expose_frame(dsp_image_memory& raw)
    : raw_(raw), difference_(new std::int32_t[MAX_DUAL_PIXELS]) {}

std::int32_t expose_frame::value(std::size_t i) const {
    if (i >= pixels()) return 0;
    if (wide()) return signed_pixels()[i];
    return raw_.pixel(i);
}

void expose_frame::unsigned_pixels(std::span<std::uint16_t> out) const {
    if (kind_ != expose_frame_kind::single || wide()) return;
    const std::size_t n = std::min(out.size(), pixels());
    for (std::size_t i = 0; i < n; ++i)
        out[i] = raw_.pixel(i);
}

std::span<const std::int32_t> expose_frame::signed_pixels() const {
    if (coadds_ > 1 && sum_) return {sum_.get(), pixels()};
    if (kind_ != expose_frame_kind::dual) return {};
    return {difference_.get(), pixels()};
}

void expose_frame::data_at(std::size_t at, std::span<unsigned char> out) const {
    const auto total = static_cast<std::size_t>(data_bytes());
    const std::size_t n = at < total ? std::min(out.size(), total - at) : 0;
    if (kind_ == expose_frame_kind::single && !wide() && n > 0) {
        // The raw memory is already most significant byte first: the sign
        // bit of each high byte flipped gives the value less 32768. Eight
        // bytes at a time in one pass: a save is bound by this copy.
        const unsigned char* from = raw_.bytes().data() + at;
        unsigned char pattern[8];
        for (std::size_t b = 0; b < 8; ++b)
            pattern[b] = (at + b) % 2 == 0 ? 0x80 : 0;
        std::uint64_t mask = 0;
        std::memcpy(&mask, pattern, 8);
        std::size_t k = 0;
        for (; k + 8 <= n; k += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, from + k, 8);
            word ^= mask;
            std::memcpy(out.data() + k, &word, 8);
        }
        for (; k < n; ++k)
            out[k] = static_cast<unsigned char>(from[k] ^ pattern[k % 8]);
    } else if (wide() && n > 0) {
        const std::int32_t* values = signed_pixels().data();
        std::size_t k = 0;
        auto byte_of = [values](std::size_t b) {
            const auto v = static_cast<std::uint32_t>(values[b / 4]);
            return static_cast<unsigned char>(v >> (8 * (3 - b % 4)));
        };
        for (; k < n && (at + k) % 4 != 0; ++k)
            out[k] = byte_of(at + k);
        for (; k + 4 <= n; k += 4) {
            const auto v = static_cast<std::uint32_t>(values[(at + k) / 4]);
            out[k] = static_cast<unsigned char>(v >> 24);
            out[k + 1] = static_cast<unsigned char>(v >> 16);
            out[k + 2] = static_cast<unsigned char>(v >> 8);
            out[k + 3] = static_cast<unsigned char>(v);
        }
        for (; k < n; ++k)
            out[k] = byte_of(at + k);
    }
    const std::size_t filled = kind_ == expose_frame_kind::none ? 0 : n;
    if (filled < out.size()) std::memset(out.data() + filled, 0, out.size() - filled);
}

bool expose_frame::take_single(int columns, int rows) {
    forget();
    if (columns <= 0 || rows <= 0) return false;
    const auto n = static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows);
    // Only a whole read of this size is a frame.
    if (n > MAX_SINGLE_PIXELS || raw_.image_dual() || raw_.image_bytes() != 2 * n) return false;
    kind_ = expose_frame_kind::single;
    columns_ = columns;
    rows_ = rows;
    return true;
}

bool expose_frame::take_dual(int columns, int rows) {
    forget();
    if (columns <= 0 || rows <= 0) return false;
    const auto n = static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows);
    if (n > MAX_DUAL_PIXELS || !raw_.image_dual() || raw_.image_bytes() != 2 * n) return false;
    // Reset read first, signal read behind it; the difference is exact.
    const std::span<const unsigned char> bytes = raw_.bytes();
    const unsigned char* reset = bytes.data();
    const unsigned char* signal = bytes.data() + 2 * n;
    std::int32_t* d = difference_.get();
    for (std::size_t i = 0; i < n; ++i) {
        const int r = (reset[2 * i] << 8) | reset[2 * i + 1];
        const int s = (signal[2 * i] << 8) | signal[2 * i + 1];
        d[i] = s - r;
    }
    kind_ = expose_frame_kind::dual;
    columns_ = columns;
    rows_ = rows;
    return true;
}

void expose_frame::forget() {
    kind_ = expose_frame_kind::none;
    columns_ = rows_ = 0;
    coadds_ = 1;
    saturated_ = -1;
}

void expose_frame::start_sum() {
    summed_ = 0;
    sum_kind_ = expose_frame_kind::none;
    sum_columns_ = sum_rows_ = 0;
}

namespace {

// Pixel i of a read, most significant byte first.
inline std::int32_t read_pixel(const unsigned char* read, std::size_t i) {
    std::uint16_t v = 0;
    std::memcpy(&v, read + 2 * i, 2);
    return __builtin_bswap16(v);
}

// sum[i] (+)= add(i) and mark[i] |= read(i) >= level, in one pass the
// compiler can vectorise: the read is in the cache once.
template <bool First, typename Add>
void add_pass(std::int32_t* sum, std::uint8_t* mark, const unsigned char* read, std::size_t n,
              int level, Add add) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t v = read_pixel(read, i);
        if constexpr (First)
            sum[i] = add(i, v);
        else
            sum[i] += add(i, v);
        mark[i] |= static_cast<std::uint8_t>(v >= level);
    }
}

} // namespace

bool expose_frame::add_to_sum(int level, std::vector<std::uint8_t>& saturated) {
    if (empty() || coadds_ != 1) return false;
    if (summed_ > 0 && (kind_ != sum_kind_ || columns_ != sum_columns_ || rows_ != sum_rows_))
        return false;
    if (!sum_) sum_.reset(new std::int32_t[MAX_SINGLE_PIXELS]);
    const std::size_t n = pixels();
    if (summed_ == 0 || saturated.size() != n) saturated.assign(n, 0);
    std::int32_t* sum = sum_.get();
    std::uint8_t* mark = saturated.data();
    // At most 1000 reads of at most 65535 counts: the sum stays far inside
    // 32 bits. A dual frame adds its differences; its signal read, behind
    // the reset read, is the one that saturates.
    if (kind_ == expose_frame_kind::dual) {
        const std::int32_t* d = difference_.get();
        const auto diff = [d](std::size_t i, std::int32_t) { return d[i]; };
        const unsigned char* signal = raw_.bytes().data() + 2 * n;
        if (summed_ == 0)
            add_pass<true>(sum, mark, signal, n, level, diff);
        else
            add_pass<false>(sum, mark, signal, n, level, diff);
    } else {
        const auto self = [](std::size_t, std::int32_t v) { return v; };
        const unsigned char* read = raw_.bytes().data();
        if (summed_ == 0)
            add_pass<true>(sum, mark, read, n, level, self);
        else
            add_pass<false>(sum, mark, read, n, level, self);
    }
    if (summed_ == 0) {
        sum_kind_ = kind_;
        sum_columns_ = columns_;
        sum_rows_ = rows_;
    }
    ++summed_;
    return true;
}

bool expose_frame::take_sum() {
    // One read added: the frame is that read, still in place.
    if (summed_ == 1) return !empty();
    if (summed_ == 0) return false;
    kind_ = sum_kind_;
    columns_ = sum_columns_;
    rows_ = sum_rows_;
    coadds_ = summed_;
    return true;
}
