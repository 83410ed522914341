#include "audio/band_rms.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include <fftw3.h>

namespace murvex::audio::band_rms {

namespace {

struct FloatBuffer {
    explicit FloatBuffer(std::size_t n) : data(fftwf_alloc_real(std::max<std::size_t>(n, 1))) {
        if (!data) throw std::bad_alloc();
    }
    ~FloatBuffer() { fftwf_free(data); }
    FloatBuffer(const FloatBuffer&) = delete;
    FloatBuffer& operator=(const FloatBuffer&) = delete;
    float* data;
};

struct ComplexBuffer {
    explicit ComplexBuffer(std::size_t n) : data(fftwf_alloc_complex(std::max<std::size_t>(n, 1))) {
        if (!data) throw std::bad_alloc();
    }
    ~ComplexBuffer() { fftwf_free(data); }
    ComplexBuffer(const ComplexBuffer&) = delete;
    ComplexBuffer& operator=(const ComplexBuffer&) = delete;
    fftwf_complex* data;
};

// The FFTW planner keeps global state: every plan is made and destroyed under
// this lock. Executing a plan on arrays of our own is safe on any thread.
std::mutex& planner_mutex() {
    static auto* mu = new std::mutex;
    return *mu;
}

struct Plan {
    int n = 0;
    std::vector<float> window;
    std::vector<bool> mask;  // n / 2 + 1 bins
    double norm = 0.0;
    fftwf_plan fft = nullptr;  // never destroyed: plans live as long as the process
};

Plan* build_plan(int n) {
    auto plan = std::make_unique<Plan>();
    plan->n = n;
    plan->window.resize(static_cast<std::size_t>(n));
    if (n == 1) {
        plan->window[0] = 1.0f;
    } else {
        // The symmetric form (denominator n - 1): both ends are 0.
        for (int j = 0; j < n; ++j)
            plan->window[static_cast<std::size_t>(j)] =
                static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * j / (n - 1)));
    }
    // The order of operations decides which bins land exactly on the edges.
    const double d = 1.0 / SAMPLE_RATE;
    const double spacing = 1.0 / (n * d);
    const int bins = n / 2 + 1;
    plan->mask.resize(static_cast<std::size_t>(bins));
    for (int k = 0; k < bins; ++k) {
        const double f = k * spacing;
        plan->mask[static_cast<std::size_t>(k)] = f >= BAND_LO && f <= BAND_HI;
    }
    double sum = 0.0;
    for (float w : plan->window) sum += static_cast<double>(w) * static_cast<double>(w);
    const double nn = static_cast<double>(n);
    plan->norm = sum / nn * nn * nn;
    if (!(plan->norm > 0.0)) plan->norm = std::numeric_limits<double>::quiet_NaN();

    FloatBuffer in(static_cast<std::size_t>(n));
    ComplexBuffer out(static_cast<std::size_t>(bins));
    {
        std::lock_guard lock(planner_mutex());
        plan->fft = fftwf_plan_dft_r2c_1d(n, in.data, out.data, FFTW_ESTIMATE);
    }
    if (!plan->fft) throw std::runtime_error("FFTW could not plan a transform of " + std::to_string(n));
    return plan.release();
}

struct PlanCache {
    std::shared_mutex mu;
    std::map<int, const Plan*> plans;
};

PlanCache& cache() {
    static auto* c = new PlanCache;
    return *c;
}

const Plan& plan_for(int n) {
    auto& c = cache();
    {
        std::shared_lock lock(c.mu);
        auto it = c.plans.find(n);
        if (it != c.plans.end()) return *it->second;
    }
    std::unique_lock lock(c.mu);
    auto it = c.plans.find(n);
    if (it != c.plans.end()) return *it->second;
    const Plan* plan = build_plan(n);
    c.plans.emplace(n, plan);
    return *plan;
}

double slice_level(const float* samples, int n) {
    const Plan& plan = plan_for(n);
    FloatBuffer in(static_cast<std::size_t>(n));
    ComplexBuffer out(plan.mask.size());
    for (int j = 0; j < n; ++j) in.data[j] = samples[j] * plan.window[static_cast<std::size_t>(j)];
    fftwf_execute_dft_r2c(plan.fft, in.data, out.data);
    float power = 0.0f;
    for (std::size_t m = 0; m < plan.mask.size(); ++m) {
        if (!plan.mask[m]) continue;
        power += out.data[m][0] * out.data[m][0] + out.data[m][1] * out.data[m][1];
    }
    // Doubling counts each in-band bin's negative-frequency twin.
    return std::sqrt(2.0 * static_cast<double>(power) / plan.norm);
}

}  // namespace

std::vector<double> band_sub_rms(std::span<const float> block, int bins) {
    const auto n = static_cast<long long>(block.size());
    if (bins < 1 || bins > n)
        throw std::invalid_argument("band_sub_rms: " + std::to_string(bins) + " slices of a block of " +
                                    std::to_string(n) + " samples");
    const long long step = std::max(1LL, n / bins);
    std::vector<double> levels;
    levels.reserve(static_cast<std::size_t>(bins));
    for (int k = 0; k < bins; ++k) {
        const long long begin = k * step;
        const long long end = (k == bins - 1) ? n : begin + step;
        levels.push_back(slice_level(block.data() + begin, static_cast<int>(end - begin)));
    }
    return levels;
}

namespace detail {
std::vector<int> planned_lengths() {
    auto& c = cache();
    std::shared_lock lock(c.mu);
    std::vector<int> out;
    for (const auto& [n, plan] : c.plans) out.push_back(n);
    return out;
}
}  // namespace detail

}  // namespace murvex::audio::band_rms
