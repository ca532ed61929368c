// The simulated cryostat.
#include "sim_cryostat.h"

#include <algorithm>
#include <cmath>

temperature_calibration sim_cryostat::calibration() {
    return {{80.0f, -25.0f, 1.0f}, 3, 0.9f, 1.2f, 10000.0f, 0};
}

void sim_cryostat::advance(std::int64_t now_ms) {
    if (t_ms_ < 0 || now_ms <= t_ms_) {
        if (t_ms_ < 0) t_ms_ = now_ms;
        return;
    }
    // One-second steps: the heater eases in over its time constant and
    // never changes the array faster than it can.
    constexpr double TAU_S = 20.0;
    const double most_per_s = HEATER_K_PER_MIN / 60.0;
    while (t_ms_ < now_ms) {
        const double dt = std::min<double>(1000.0, static_cast<double>(now_ms - t_ms_)) / 1000.0;
        if (warm_) {
            k_ += WARM_K_PER_MIN / 60.0 * dt;
        } else {
            const double want = (target_k_ - k_) / TAU_S;
            k_ += std::clamp(want, -most_per_s, most_per_s) * dt;
        }
        t_ms_ += static_cast<std::int64_t>(dt * 1000.0);
    }
}

double sim_cryostat::kelvin(std::int64_t now_ms) {
    advance(now_ms);
    return k_;
}

int sim_cryostat::reading(std::int64_t now_ms) {
    advance(now_ms);
    // A little noise, the same for the same seed and tenth of a second.
    std::uint32_t h = seed_ * 2654435761u ^ static_cast<std::uint32_t>(now_ms / 100);
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    const double noise = (static_cast<double>(h % 2001) / 1000.0 - 1.0) * NOISE_K;
    const double want = k_ + noise;
    // The reading whose temperature is nearest: the fit falls as the
    // reading rises, over the whole range of the calibration.
    const temperature_calibration& cal = cal_;
    int lo = static_cast<int>(std::ceil(cal.zl * cal.gain)) + cal.offset;
    int hi = static_cast<int>(std::floor(cal.zu * cal.gain)) + cal.offset;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (cal.kelvin(mid) > want)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo > 0 && std::fabs(cal.kelvin(lo - 1) - want) < std::fabs(cal.kelvin(lo) - want)) --lo;
    return lo;
}

void sim_cryostat::write_setpoint(int adu, std::int64_t now_ms) {
    advance(now_ms);
    setpoint_adu_ = adu;
    const double k = adu > 0 ? cal_.kelvin(adu) : REST_K;
    target_k_ = std::isfinite(k) ? k : REST_K;
}

void sim_cryostat::set_warm(bool on, std::int64_t now_ms) {
    advance(now_ms);
    warm_ = on;
}
