// zscale display range and the conversion to display values.
#include "zscale.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr int ZS_MIN_NPIXELS = 5;
constexpr double ZS_MAX_REJECT = 0.5;
constexpr float ZS_KREJ = 2.5f;
constexpr int ZS_MAX_ITERATIONS = 5;
constexpr double ZS_GROW_FRACTION = 0.01;

constexpr std::int16_t GOOD_PIXEL = 0;
constexpr std::int16_t BAD_PIXEL = 1;
constexpr std::int16_t REJECT_PIXEL = 2;

// Element e of a line, converted to float by the element code. memcpy keeps
// the read legal whatever the alignment of the caller's buffer.
template <typename T> float element(const std::byte* line, int e) {
    T v;
    std::memcpy(&v, line + static_cast<std::size_t>(e) * sizeof(T), sizeof(T));
    return static_cast<float>(v);
}

template <typename T> void convert_elements(const std::byte* line, int step, std::span<float> out) {
    for (std::size_t k = 0; k < out.size(); ++k)
        out[k] = element<T>(line, static_cast<int>(k) * step);
}

// Elements 0, step, 2 step, ... of a line, converted to float by the element code.
void convert_line(const std::byte* line, int datatype, std::span<float> out, int step = 1) {
    switch (datatype) {
    case ZS_INT8:
        return convert_elements<std::int8_t>(line, step, out);
    case ZS_INT16:
        return convert_elements<std::int16_t>(line, step, out);
    case ZS_UINT16:
        return convert_elements<std::uint16_t>(line, step, out);
    case ZS_INT32:
        return convert_elements<std::int32_t>(line, step, out);
    case ZS_FLOAT:
        return convert_elements<float>(line, step, out);
    case ZS_DOUBLE:
        return convert_elements<double>(line, step, out);
    default:
        std::fill(out.begin(), out.end(), 0.f);
    }
}

// Lines of nx elements that the span holds in full, at most ny.
int usable_lines(std::span<const std::byte> image, int nx, int ny, int datatype) {
    const std::size_t es = zs_element_size(datatype);
    if (nx <= 0 || ny <= 0 || es == 0) return 0;
    const std::size_t line_bytes = es * static_cast<std::size_t>(nx);
    return static_cast<int>(std::min<std::size_t>(ny, image.size() / line_bytes));
}

// Range of an image too small to sample: its smallest and largest value.
void whole_range(std::span<const std::byte> image, int nx, int ny, int datatype, float& z1,
                 float& z2) {
    z1 = z2 = 0.f;
    const int lines = usable_lines(image, nx, ny, datatype);
    const std::size_t line_bytes = zs_element_size(datatype) * static_cast<std::size_t>(nx);
    bool any = false;
    std::vector<float> row(lines > 0 ? nx : 0);
    for (int l = 0; l < lines; ++l) {
        convert_line(image.data() + l * line_bytes, datatype, row);
        for (float v : row) {
            if (std::isnan(v)) continue;
            if (!any || v < z1) z1 = v;
            if (!any || v > z2) z2 = v;
            any = true;
        }
    }
}

} // namespace

std::size_t zs_element_size(int datatype) {
    switch (datatype) {
    case ZS_INT8:
        return 1;
    case ZS_INT16:
    case ZS_UINT16:
        return 2;
    case ZS_INT32:
        return 4;
    case ZS_FLOAT:
        return 4;
    case ZS_DOUBLE:
        return 8;
    default:
        return 0;
    }
}

int floatCompare(float a, float b) {
    const double d = static_cast<double>(a) - static_cast<double>(b);
    return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

void subSample(std::span<const float> a, std::span<float> b, int npix, int step) {
    std::size_t ipix = 0;
    for (int i = 0; i < npix && i < static_cast<int>(b.size()) && ipix < a.size(); ++i) {
        b[i] = a[ipix];
        ipix += static_cast<std::size_t>(step);
    }
}

int sampleImage(std::span<const std::byte> image, int datatype, std::vector<float>& sample, int nx,
                int ny, int opt_size, int len_stdline) {
    sample.clear();
    // Only whole lines count; a short buffer is a shorter image, never a read past it.
    ny = usable_lines(image, nx, ny, datatype);
    if (nx <= 0 || ny <= 0) return 0;

    const int opt_npix_per_line = std::max(1, std::min(nx, len_stdline));
    const int col_step = std::max(2, (nx + opt_npix_per_line - 1) / opt_npix_per_line);
    const int npix_per_line = std::max(1, (nx + col_step - 1) / col_step);
    const int min_nlines_in_sample = std::max(1, len_stdline > 0 ? opt_size / len_stdline : 1);
    const int opt_nlines_in_sample = std::max(
        min_nlines_in_sample, std::min(ny, (opt_size + npix_per_line - 1) / npix_per_line));
    const int line_step = std::max(2, ny / opt_nlines_in_sample);
    const int max_nlines_in_sample = (ny + line_step - 1) / line_step;
    const std::size_t capacity =
        static_cast<std::size_t>(npix_per_line) * static_cast<std::size_t>(max_nlines_in_sample);

    sample.resize(capacity);
    const std::size_t line_bytes = zs_element_size(datatype) * static_cast<std::size_t>(nx);
    std::size_t npix = 0;
    for (int line = (line_step + 1) / 2; line < ny; line += line_step) {
        if (npix + npix_per_line > capacity) break;
        // Only the values taken: those of a whole converted row at columns
        // 0, S, 2S, ..., as subSample would take them.
        convert_line(image.data() + static_cast<std::size_t>(line - 1) * line_bytes, datatype,
                     std::span<float>(sample).subspan(npix, npix_per_line), col_step);
        npix += npix_per_line;
    }
    sample.resize(npix);
    return static_cast<int>(npix);
}

void flattenData(std::span<const float> data, std::span<float> flat, std::span<const float> x,
                 int npix, float z0, float dz) {
    for (int i = 0; i < npix; ++i)
        flat[i] = static_cast<float>(static_cast<double>(data[i]) -
                                     (static_cast<double>(x[i]) * dz + static_cast<double>(z0)));
}

int computeSigma(std::span<const float> a, std::span<const std::int16_t> badpix, int npix,
                 float& mean, float& sigma) {
    double sum = 0.0, sumsq = 0.0;
    long long ngoodpix = 0;
    for (int i = 0; i < npix; ++i) {
        if (badpix[i] != GOOD_PIXEL) continue;
        const double v = a[i];
        sum += v;
        sumsq += v * v;
        ++ngoodpix;
    }
    if (ngoodpix == 0) {
        mean = 0.f;
        sigma = 0.f;
    } else if (ngoodpix == 1) {
        mean = static_cast<float>(sum);
        sigma = 0.f;
    } else {
        mean = static_cast<float>(sum / static_cast<double>(ngoodpix));
        const long long m_m1 = ngoodpix * (ngoodpix - 1); // integer product
        const double t = sumsq / static_cast<double>(ngoodpix - 1) - sum * sum / m_m1;
        sigma = t < 0 ? 0.f : static_cast<float>(std::sqrt(t));
    }
    return static_cast<int>(ngoodpix);
}

int rejectPixels(std::span<const float> data, std::span<const float> flat,
                 std::span<const float> normx, std::span<std::int16_t> badpix, int npix,
                 double& sumxsqr, double& sumxz, double& sumx, double& sumz, float threshold,
                 int ngrow) {
    int ngoodpix = npix;
    const double lcut = -static_cast<double>(threshold);
    const double hcut = threshold;
    for (int i = 0; i < npix; ++i) {
        if (badpix[i] == BAD_PIXEL) {
            --ngoodpix;
            continue;
        }
        const double residual = flat[i];
        if (residual >= lcut && residual <= hcut) continue;
        // Reject this value and grow the rejection over its neighbours.
        const int lo = std::max(0, i - ngrow);
        const int hi = std::min(npix, i + ngrow);
        for (int j = lo; j < hi; ++j) {
            if (badpix[j] == BAD_PIXEL) continue;
            if (j <= i) {
                const double x = normx[j];
                const double z = data[j];
                sumxsqr -= x * x;
                sumxz -= z * x;
                sumx -= x;
                sumz -= z;
                badpix[j] = BAD_PIXEL;
                --ngoodpix;
            } else {
                badpix[j] = REJECT_PIXEL;
            }
        }
    }
    return ngoodpix;
}

int fitLine(std::span<const float> data, float& zstart, float& zslope, float krej, int ngrow,
            int maxiter) {
    const int npix = static_cast<int>(data.size());
    if (npix <= 0) return 0;
    if (npix == 1) {
        zstart = data[0];
        zslope = 0.f;
        return 1;
    }

    const float xscale = static_cast<float>(2.0 / (npix - 1));
    std::vector<float> flat(npix), normx(npix);
    std::vector<std::int16_t> badpix(npix, GOOD_PIXEL);

    double sumxsqr = 0.0, sumxz = 0.0, sumx = 0.0, sumz = 0.0;
    for (int i = 0; i < npix; ++i) {
        normx[i] = static_cast<float>(static_cast<double>(i) * xscale - 1.0);
        const double x = normx[i];
        const double z = data[i];
        sumxsqr += x * x;
        sumxz += z * x;
        sumz += z;
    }
    float z0 = static_cast<float>(sumz / npix);
    float dz = static_cast<float>(sumxz / sumxsqr);

    int ngoodpix = npix;
    const int minpix = std::max(ZS_MIN_NPIXELS, static_cast<int>(npix * ZS_MAX_REJECT));

    for (int niter = 0; niter < maxiter; ++niter) {
        const int last_ngoodpix = ngoodpix;
        flattenData(data, flat, normx, npix, z0, dz);
        float mean = 0.f, sigma = 0.f;
        computeSigma(flat, badpix, npix, mean, sigma);
        const float threshold = static_cast<float>(static_cast<double>(sigma) * krej);
        ngoodpix = rejectPixels(data, flat, normx, badpix, npix, sumxsqr, sumxz, sumx, sumz,
                                threshold, ngrow);
        if (ngoodpix > 0) {
            const double rowrat = sumx / sumxsqr;
            z0 = static_cast<float>((sumz - rowrat * sumxz) / (ngoodpix - rowrat * sumx));
            dz = static_cast<float>((sumxz - static_cast<double>(z0) * sumx) / sumxsqr);
        }
        if (ngoodpix >= last_ngoodpix || ngoodpix < minpix) break;
    }

    zstart = static_cast<float>(static_cast<double>(z0) - static_cast<double>(dz));
    zslope = static_cast<float>(static_cast<double>(dz) * xscale);
    return ngoodpix;
}

void zscale(std::span<const std::byte> image, int nx, int ny, int datatype, float& z1, float& z2,
            float contrast, int opt_size, int len_stdline) {
    std::vector<float> sample;
    sampleImage(image, datatype, sample, nx, ny, opt_size, len_stdline);
    std::erase_if(sample, [](float v) { return std::isnan(v); });
    const int npix = static_cast<int>(sample.size());
    if (npix == 0) {
        whole_range(image, nx, ny, datatype, z1, z2);
        return;
    }

    const int center_pixel = std::max(1, (npix + 1) / 2);
    // floatCompare's order: for values that are numbers, the sign of their
    // difference in double is that of a - b, so the plain order sorts alike.
    std::sort(sample.begin(), sample.end());

    const float zmin = sample.front();
    const float zmax = sample.back();
    float median;
    if (npix % 2 == 1 || center_pixel >= npix)
        median = sample[center_pixel - 1];
    else
        median = static_cast<float>(
            (static_cast<double>(sample[center_pixel - 1]) + sample[center_pixel]) * 0.5);

    const int minpix = std::max(ZS_MIN_NPIXELS, static_cast<int>(npix * ZS_MAX_REJECT));
    const int ngrow = std::max(1, static_cast<int>(npix * ZS_GROW_FRACTION + 0.5));
    float zstart = 0.f, zslope = 0.f;
    const int ngoodpix = fitLine(sample, zstart, zslope, ZS_KREJ, ngrow, ZS_MAX_ITERATIONS);

    if (ngoodpix < minpix) {
        z1 = zmin;
        z2 = zmax;
    } else {
        if (contrast > 0) zslope = static_cast<float>(static_cast<double>(zslope) / contrast);
        z1 = static_cast<float>(
            std::max<double>(zmin, median - static_cast<double>(center_pixel - 1) * zslope));
        z2 = static_cast<float>(
            std::min<double>(zmax, median + static_cast<double>(npix - center_pixel) * zslope));
        // Only rounding in the fit (a flat sample, float pixels of extreme size) can turn
        // the slope of a sorted sample negative; its range would be upside down.
        if (z1 > z2) {
            z1 = zmin;
            z2 = zmax;
        }
    }
}

void zscale(std::span<const std::uint16_t> image, int nx, int ny, float& z1, float& z2,
            float contrast, int opt_size, int len_stdline) {
    zscale(std::as_bytes(image), nx, ny, ZS_UINT16, z1, z2, contrast, opt_size, len_stdline);
}

void zscale(std::span<const std::int32_t> image, int nx, int ny, float& z1, float& z2,
            float contrast, int opt_size, int len_stdline) {
    zscale(std::as_bytes(image), nx, ny, ZS_INT32, z1, z2, contrast, opt_size, len_stdline);
}

namespace {
// int() of a float, held inside the int range (beyond it the cast is undefined).
int truncate_to_int(float z) {
    if (std::isnan(z)) return 0;
    if (z >= 2147483647.0f) return std::numeric_limits<int>::max();
    if (z <= -2147483648.0f) return std::numeric_limits<int>::min();
    return static_cast<int>(z);
}
} // namespace

display_scale display_scale_for(float z1, float z2) {
    display_scale s;
    s.t1 = truncate_to_int(z1);
    const int t2 = truncate_to_int(z2);
    s.factor = s.t1 == t2 ? 0.f : static_cast<float>(200.0 / (static_cast<double>(z2) - z1));
    return s;
}

std::uint8_t display_value(const display_scale& s, std::uint16_t pixel) {
    // Clamp in double: int() of a value beyond the int range is undefined.
    const double v = static_cast<double>(s.factor) * (static_cast<double>(pixel) - s.t1);
    if (v > 200.0) return 200;
    if (!(v >= 1.0)) return 1;
    return static_cast<std::uint8_t>(static_cast<int>(v));
}

std::uint8_t display_value(const display_scale& s, std::int32_t pixel) {
    const double v = static_cast<double>(s.factor) * (static_cast<double>(pixel) - s.t1);
    if (v > 200.0) return 200;
    if (!(v >= 1.0)) return 1;
    return static_cast<std::uint8_t>(static_cast<int>(v));
}

void display_table(const display_scale& s, std::span<std::uint8_t, 65536> table) {
    if (!(s.factor >= 0.f)) {
        for (std::size_t p = 0; p < table.size(); ++p)
            table[p] = display_value(s, static_cast<std::uint16_t>(p));
        return;
    }
    // With a factor of 0 or more the values never fall as the pixel grows:
    // a run whose ends agree is one value throughout, so about 200 runs
    // are found by halving instead of 65,536 values computed.
    struct run {
        std::uint32_t lo, hi; // inclusive
        std::uint8_t vlo, vhi;
    };
    std::array<run, 64> stack{};
    std::size_t top = 0;
    stack[top++] = {0, 65535, display_value(s, 0), display_value(s, 65535)};
    while (top > 0) {
        const run r = stack[--top];
        if (r.vlo == r.vhi) {
            std::memset(table.data() + r.lo, r.vlo, r.hi - r.lo + 1);
            continue;
        }
        table[r.lo] = r.vlo;
        table[r.hi] = r.vhi;
        if (r.hi - r.lo < 2) continue;
        const std::uint32_t mid = r.lo + (r.hi - r.lo) / 2;
        const std::uint8_t vmid = display_value(s, static_cast<std::uint16_t>(mid));
        // Depth first: at most 17 levels, two runs each.
        stack[top++] = {mid, r.hi, vmid, r.vhi};
        stack[top++] = {r.lo, mid, r.vlo, vmid};
    }
}

void display_values(float z1, float z2, std::span<const std::uint16_t> in,
                    std::span<std::uint8_t> out) {
    const display_scale s = display_scale_for(z1, z2);
    const std::size_t n = std::min(in.size(), out.size());
    for (std::size_t i = 0; i < n; ++i)
        out[i] = display_value(s, in[i]);
}

namespace {

// Pixels converted by arithmetic go in blocks of this many: a fixed count
// that the compiler turns into vector code without a scalar tail.
constexpr std::size_t ARITH_BLOCK = 64;

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
// One copy of the conversion per vector width, chosen when the program starts.
#define VELKOR_VECTOR_CLONES                                                                       \
    __attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))
bool wide_vectors() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#else
#define VELKOR_VECTOR_CLONES
// Elsewhere the table is the known quantity.
bool wide_vectors() {
    return false;
}
#endif

// The display value by arithmetic: the distance above t1, held within
// 0..dmax, times the factor, truncated and held within 1..200. In double
// precision the product is exact (24-bit factor, distance below 2^24), as
// display_value computes it; in single precision it is rounded.
template <typename Real>
[[gnu::always_inline]] inline void blocks_of(const std::uint16_t* __restrict in,
                                             std::uint8_t* __restrict out, std::size_t nblocks,
                                             int t1, int dmax, Real factor) {
    for (std::size_t b = 0; b < nblocks; ++b) {
        const std::uint16_t* __restrict a = in + b * ARITH_BLOCK;
        std::uint8_t* __restrict o = out + b * ARITH_BLOCK;
        for (std::size_t k = 0; k < ARITH_BLOCK; ++k) {
            const int d = std::min(std::max(static_cast<int>(a[k]) - t1, 0), dmax);
            const int v = static_cast<int>(static_cast<Real>(d) * factor);
            o[k] = static_cast<std::uint8_t>(std::min(std::max(v, 1), 200));
        }
    }
}

VELKOR_VECTOR_CLONES
void float_blocks(const std::uint16_t* in, std::uint8_t* out, std::size_t nblocks, int t1, int dmax,
                  float factor) {
    blocks_of<float>(in, out, nblocks, t1, dmax, factor);
}

VELKOR_VECTOR_CLONES
void double_blocks(const std::uint16_t* in, std::uint8_t* out, std::size_t nblocks, int t1,
                   int dmax, float factor) {
    blocks_of<double>(in, out, nblocks, t1, dmax, factor);
}

} // namespace

display_converter::display_converter(const display_scale& s, bool allow_arithmetic) : scale_(s) {
    // The formulas keep within the int range for a factor up to 2^20 and a
    // range that starts within 2^23 of zero; other scales use the table.
    if (allow_arithmetic && wide_vectors() && s.factor > 0.f && s.factor <= 1048576.f &&
        s.t1 >= -(1 << 23) && s.t1 <= (1 << 23)) {
        t1_ = s.t1;
        factor_ = s.factor;
        // Pixels at least 201 / factor above t1 show as 200 whatever their value.
        dmax_ = static_cast<int>(std::min(65535.0 - t1_, std::ceil(201.0 / factor_) + 1.0));
        // A formula is taken only when it gives every pixel value exactly
        // the display value: single precision, the faster, unless its
        // rounding puts a pixel across a step; else double precision.
        for (const method m : {method::float_arithmetic, method::double_arithmetic}) {
            method_ = m;
            if (agrees_with(s)) return;
        }
    }
    method_ = method::table;
    table_.resize(65536);
    display_table(s, std::span<std::uint8_t, 65536>(table_.data(), 65536));
}

bool display_converter::agrees_with(const display_scale& s) const {
    // Both the display value and the formula never fall as the pixel grows
    // (a positive factor): they agree everywhere when they agree from the
    // last pixel that shows as 1 to the first that shows as 200.
    auto first_at_least = [&s](int v) {
        int lo = 0, hi = 65536; // the answer lies in [lo, hi]; 65536: none
        while (lo < hi) {
            const int mid = lo + (hi - lo) / 2;
            if (display_value(s, static_cast<std::uint16_t>(mid)) >= v)
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo;
    };
    const int from = std::max(0, first_at_least(2) - 1);
    const int to = std::min(65535, first_at_least(200));
    std::array<std::uint16_t, 4096> in{};
    std::array<std::uint8_t, 4096> out{};
    for (int base = from; base <= to; base += static_cast<int>(in.size())) {
        const std::size_t n =
            std::min<std::size_t>(in.size(), static_cast<std::size_t>(to - base) + 1);
        for (std::size_t k = 0; k < n; ++k)
            in[k] = static_cast<std::uint16_t>(base + static_cast<int>(k));
        convert(std::span(in).first(n), out);
        for (std::size_t k = 0; k < n; ++k)
            if (out[k] != display_value(s, in[k])) return false;
    }
    return true;
}

void display_converter::convert(std::span<const std::int32_t> in,
                                std::span<std::uint8_t> out) const {
    // Signed 32-bit frames (dual images) are at most a few million pixels:
    // the exact formula, pixel by pixel.
    const std::size_t n = std::min(in.size(), out.size());
    for (std::size_t i = 0; i < n; ++i)
        out[i] = display_value(scale_, in[i]);
}

void display_converter::convert(std::span<const std::uint16_t> in,
                                std::span<std::uint8_t> out) const {
    const std::size_t n = std::min(in.size(), out.size());
    if (method_ == method::table) {
        const std::uint16_t* __restrict src = in.data();
        std::uint8_t* __restrict dst = out.data();
        const std::uint8_t* __restrict table = table_.data();
        for (std::size_t i = 0; i < n; ++i)
            dst[i] = table[src[i]];
        return;
    }
    const auto blocks = method_ == method::float_arithmetic ? float_blocks : double_blocks;
    const std::size_t whole = n / ARITH_BLOCK;
    blocks(in.data(), out.data(), whole, t1_, dmax_, factor_);
    const std::size_t done = whole * ARITH_BLOCK;
    if (done == n) return;
    // The tail goes through the same block code, so every pixel meets the
    // arithmetic that was checked.
    std::array<std::uint16_t, ARITH_BLOCK> a{};
    std::array<std::uint8_t, ARITH_BLOCK> o{};
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(done),
              in.begin() + static_cast<std::ptrdiff_t>(n), a.begin());
    blocks(a.data(), o.data(), 1, t1_, dmax_, factor_);
    std::copy(o.begin(), o.begin() + static_cast<std::ptrdiff_t>(n - done),
              out.begin() + static_cast<std::ptrdiff_t>(done));
}
