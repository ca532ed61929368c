// Automatic display range (zscale): a regular sample of the image is sorted
// and a straight line fitted to it with iterative k-sigma rejection; the
// range is centred on the sample median, its width set by the slope divided
// by the contrast. Pure computation, no state between calls.
//
// Arithmetic: every expression is evaluated in double precision from its
// single-precision operands and rounded to single precision where it is
// stored into a float; conversions to int truncate toward zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Element codes of the image (FITS BITPIX style).
inline constexpr int ZS_INT8 = 8;
inline constexpr int ZS_INT16 = 16;
inline constexpr int ZS_INT32 = 32;
inline constexpr int ZS_FLOAT = -32;
inline constexpr int ZS_DOUBLE = -64;
// The camera's unsigned 16-bit counts (no BITPIX of its own: FITS keeps
// them as 16 with BZERO 32768).
inline constexpr int ZS_UINT16 = 20;

// The display's parameters.
inline constexpr float ZS_CONTRAST = 0.25f;
inline constexpr int ZS_SAMPLE_SIZE = 600;
inline constexpr int ZS_LINE_LENGTH = 120;

// Size in bytes of one element of the given code, 0 for an unknown code.
std::size_t zs_element_size(int datatype);

// Display range of an image of nx columns and ny lines held in host byte
// order as elements of `datatype`. Code 16 reads the camera's unsigned
// pixels as signed, so values of 32768 and above enter the sample negative.
// Lines that the span does not hold in full are treated as absent.
//
// Empty sample (fewer than two lines, no columns, or an unknown code): there
// is no median to centre on, so the range is the smallest and largest pixel
// the image holds (its one line), or z1 = z2 = 0 when it holds none. Values
// that are not a number (float codes) are dropped from the sample before it
// is sorted. Should rounding in the fit give z1 > z2 (a flat sample, or float
// pixels of extreme size), the range is the sample's smallest and largest
// value.
void zscale(std::span<const std::byte> image, int nx, int ny, int datatype, float& z1, float& z2,
            float contrast, int opt_size, int len_stdline);
// The display's call on a single frame: the camera's unsigned counts, read
// as a FITS reader of the file reads them (0..65535).
void zscale(std::span<const std::uint16_t> image, int nx, int ny, float& z1, float& z2,
            float contrast = ZS_CONTRAST, int opt_size = ZS_SAMPLE_SIZE,
            int len_stdline = ZS_LINE_LENGTH);
// The display's call on a dual frame: the signed differences.
void zscale(std::span<const std::int32_t> image, int nx, int ny, float& z1, float& z2,
            float contrast = ZS_CONTRAST, int opt_size = ZS_SAMPLE_SIZE,
            int len_stdline = ZS_LINE_LENGTH);

// Fills `sample` (resized here) with every S-th value of a few lines spread
// evenly over the image; returns the number of values.
int sampleImage(std::span<const std::byte> image, int datatype, std::vector<float>& sample, int nx,
                int ny, int opt_size, int len_stdline);

// Copies npix values of `a`, taken every `step`, into b[0..npix-1].
void subSample(std::span<const float> a, std::span<float> b, int npix, int step);

// Fits z = a + b*x to the sorted sample; returns the number of values kept.
// zstart is the line's value at position 0, zslope its slope per position.
int fitLine(std::span<const float> data, float& zstart, float& zslope, float krej, int ngrow,
            int maxiter);

// flat[i] = data[i] - (x[i] * dz + z0)
void flattenData(std::span<const float> data, std::span<float> flat, std::span<const float> x,
                 int npix, float z0, float dz);

// Mean and sigma of the values flagged 0 (good); returns their count.
int computeSigma(std::span<const float> a, std::span<const std::int16_t> badpix, int npix,
                 float& mean, float& sigma);

// Rejects values beyond +-threshold, with their neighbours within ngrow,
// from the running sums; returns the number of good values.
int rejectPixels(std::span<const float> data, std::span<const float> flat,
                 std::span<const float> normx, std::span<std::int16_t> badpix, int npix,
                 double& sumxsqr, double& sumxz, double& sumx, double& sumz, float threshold,
                 int ngrow);

// -1, 0 or 1 as a is below, equal to or above b.
int floatCompare(float a, float b);

// Conversion of camera pixels to display values 1..200 for the range z1..z2.
struct display_scale {
    int t1 = 0;         // int(z1)
    float factor = 0.f; // 0 when int(z1) == int(z2), else 200 / (z2 - z1)
};
display_scale display_scale_for(float z1, float z2);
std::uint8_t display_value(const display_scale& s, std::uint16_t pixel);
std::uint8_t display_value(const display_scale& s, std::int32_t pixel);
// The display value of every 16-bit pixel: table[p] == display_value(s, p).
void display_table(const display_scale& s, std::span<std::uint8_t, 65536> table);
// out[i] = display value of in[i]; out must be at least as long as in.
void display_values(float z1, float z2, std::span<const std::uint16_t> in,
                    std::span<std::uint8_t> out);

// Rows of camera pixels to display values, each equal to display_value.
// Pixels go through the table of every 16-bit value or, on processors whose
// vector units convert faster than they look up (AVX2 and wider), through
// arithmetic that is used only after it gave the display value of every one
// of the 65,536 pixel values of this scale.
class display_converter {
  public:
    enum class method { table, float_arithmetic, double_arithmetic };
    // `allow_arithmetic` false keeps to the table (for tests and benchmarks).
    explicit display_converter(const display_scale& s, bool allow_arithmetic = true);
    // out[i] = display value of in[i], for i below the shorter length.
    void convert(std::span<const std::uint16_t> in, std::span<std::uint8_t> out) const;
    // Signed 32-bit pixels, by the formula of display_value.
    void convert(std::span<const std::int32_t> in, std::span<std::uint8_t> out) const;
    method used() const { return method_; }

  private:
    bool agrees_with(const display_scale& s) const;

    display_scale scale_;
    std::vector<std::uint8_t> table_; // for the table method only
    method method_ = method::table;
    int t1_ = 0;   // int(z1)
    int dmax_ = 0; // pixels this far above t1 and beyond show as 200
    float factor_ = 0.f;
};
